// Blowfish through OpenSSL's BF_* calls, deprecated since OpenSSL 3.0 but
// present and free of providers; this file builds against the 1.1.0 API.
#include <openssl/blowfish.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "session.h"

namespace sealbox2 {

namespace {
constexpr size_t kMaxKey = 72; // Blowfish uses no more key bytes than this

// CFB64 with the block function inlined and whole blocks handled as words:
// the same bytes as BF_cfb64_encrypt (iv and num carry the stream across
// calls the same way), without its byte loop. A decryption knows every
// ciphertext block up front, so it runs four blocks' rounds side by side.
inline uint32_t Load(const unsigned char* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline void Store(uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
inline uint32_t F(const BF_KEY& k, uint32_t x) {
    const BF_LONG* s = k.S;
    return ((s[x >> 24] + s[0x100 + ((x >> 16) & 0xff)]) ^ s[0x200 + ((x >> 8) & 0xff)]) +
           s[0x300 + (x & 0xff)];
}
// n blocks at once (l, r: big-endian halves), as BF_encrypt.
template <int N> inline void EncryptBlocks(const BF_KEY& k, uint32_t* l, uint32_t* r) {
    const BF_LONG* p = k.P;
    for (int i = 0; i < N; ++i)
        l[i] ^= p[0];
    for (int round = 1; round <= BF_ROUNDS; round += 2) {
        for (int i = 0; i < N; ++i)
            r[i] ^= p[round] ^ F(k, l[i]);
        for (int i = 0; i < N; ++i)
            l[i] ^= p[round + 1] ^ F(k, r[i]);
    }
    for (int i = 0; i < N; ++i) {
        const uint32_t t = l[i];
        l[i] = r[i] ^ p[BF_ROUNDS + 1];
        r[i] = t;
    }
}

void Cfb64(const BF_KEY& k, const unsigned char* in, unsigned char* out, size_t length,
           unsigned char iv[8], int& num, bool encrypt) {
    size_t i = 0;
    unsigned n = static_cast<unsigned>(num) & 7;
    // The rest of a block begun by an earlier call.
    for (; n != 0 && i < length; ++i, n = (n + 1) & 7) {
        const unsigned char c = in[i];
        out[i] = c ^ iv[n];
        iv[n] = encrypt ? out[i] : c;
    }
    if (n == 0 && length - i >= 8) {
        uint32_t cl = Load(iv), cr = Load(iv + 4); // the ciphertext before
        if (encrypt) {
            for (; length - i >= 8; i += 8) {
                EncryptBlocks<1>(k, &cl, &cr);
                cl ^= Load(in + i);
                cr ^= Load(in + i + 4);
                Store(cl, out + i);
                Store(cr, out + i + 4);
            }
        } else {
            for (; length - i >= 32; i += 32) {
                uint32_t l[4] = {cl, Load(in + i), Load(in + i + 8), Load(in + i + 16)};
                uint32_t r[4] = {cr, Load(in + i + 4), Load(in + i + 12), Load(in + i + 20)};
                // Read before anything is written: out may be in.
                cl = Load(in + i + 24);
                cr = Load(in + i + 28);
                EncryptBlocks<4>(k, l, r);
                for (int b = 0; b < 4; ++b) {
                    const size_t at = i + 8 * static_cast<size_t>(b);
                    const uint32_t xl = Load(in + at) ^ l[b];
                    const uint32_t xr = Load(in + at + 4) ^ r[b];
                    Store(xl, out + at);
                    Store(xr, out + at + 4);
                }
            }
            for (; length - i >= 8; i += 8) {
                uint32_t l = cl, r = cr;
                cl = Load(in + i);
                cr = Load(in + i + 4);
                EncryptBlocks<1>(k, &l, &r);
                Store(cl ^ l, out + i);
                Store(cr ^ r, out + i + 4);
            }
        }
        Store(cl, iv);
        Store(cr, iv + 4);
    }
    // A block begun here: its keystream replaces the iv, byte by byte.
    for (; i < length; ++i, n = (n + 1) & 7) {
        if (n == 0) {
            uint32_t l = Load(iv), r = Load(iv + 4);
            EncryptBlocks<1>(k, &l, &r);
            Store(l, iv);
            Store(r, iv + 4);
        }
        const unsigned char c = in[i];
        out[i] = c ^ iv[n];
        iv[n] = encrypt ? out[i] : c;
    }
    num = static_cast<int>(n);
}
} // namespace

struct BlowfishState {
    BF_KEY schedule;
    unsigned char key[kMaxKey];
    size_t keyLength = 0; // 0: no schedule yet
    unsigned char iv[8] = {};
    int num = 0;
};

CBlowfishSession::CBlowfishSession(uint32_t mode)
    : CCryptSession(HV_CRYPT_BLOWFISH), m_mode(mode), m_state(new BlowfishState) {}

CBlowfishSession::~CBlowfishSession() {
    Wipe(m_state, sizeof *m_state);
    delete m_state;
}

void CBlowfishSession::SetIvForTest(const unsigned char iv[8]) {
    std::memcpy(m_state->iv, iv, 8);
}

bool CBlowfishSession::Encrypt(SCryptParam* block, uint32_t& error) {
    return Run(block, error, true);
}

bool CBlowfishSession::Decrypt(SCryptParam* block, uint32_t& error) {
    return Run(block, error, false);
}

bool CBlowfishSession::Run(SCryptParam* block, uint32_t& error, bool encrypt) {
    if (block->size != sizeof(SCryptParam) || block->keyData == nullptr ||
        block->keyDataLength == 0 || (block->input == nullptr && block->inputLength != 0)) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    if (m_mode < HV_BF_ECB || m_mode > HV_BF_OFB64)
        return true;
    const size_t length = block->inputLength;
    if ((m_mode == HV_BF_ECB || m_mode == HV_BF_CBC) && length % 8 != 0) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    // The schedule depends on the key bytes alone: rebuild it only when they
    // change, which gives the same bytes as rebuilding it on every call.
    BlowfishState& st = *m_state;
    const size_t keyLength = std::min<size_t>(block->keyDataLength, kMaxKey);
    if (keyLength != st.keyLength || std::memcmp(st.key, block->keyData, keyLength) != 0) {
        std::memcpy(st.key, block->keyData, keyLength);
        st.keyLength = keyLength;
        BF_set_key(&st.schedule, int(keyLength), st.key);
    }
    const unsigned char* in = block->input;
    unsigned char* out = nullptr;
    size_t outLength = length;
    switch (m_mode) {
    case HV_BF_ECB:
        if (encrypt) {
            outLength = length + 8;
            out = AllocOutput(outLength);
            for (size_t i = 0; i < length; i += 8)
                BF_ecb_encrypt(in + i, out + i, &st.schedule, BF_ENCRYPT);
            // The length block: zero filler, byte 7 the data bytes it carries
            // (none, the input is whole blocks).
            unsigned char last[8] = {};
            BF_ecb_encrypt(last, out + length, &st.schedule, BF_ENCRYPT);
        } else {
            if (length == 0) {
                out = AllocOutput(0);
                outLength = 0;
                break;
            }
            unsigned char* plain = AllocOutput(length);
            for (size_t i = 0; i < length; i += 8)
                BF_ecb_encrypt(in + i, plain + i, &st.schedule, BF_DECRYPT);
            const unsigned n = plain[length - 1];
            if (n > 7) {
                Wipe(plain, length);
                free(plain);
                error = HV_CRYPT_E_FAILED;
                return false;
            }
            // The length block's n bytes follow the whole blocks.
            Wipe(plain + length - 8 + n, 8 - n);
            out = plain;
            outLength = length - 8 + n;
        }
        break;
    case HV_BF_CBC:
        out = AllocOutput(length);
        BF_cbc_encrypt(in, out, long(length), &st.schedule, st.iv,
                       encrypt ? BF_ENCRYPT : BF_DECRYPT);
        break;
    case HV_BF_CFB64:
        out = AllocOutput(length);
        Cfb64(st.schedule, in, out, length, st.iv, st.num, encrypt);
        break;
    case HV_BF_OFB64:
        out = AllocOutput(length);
        BF_ofb64_encrypt(in, out, long(length), &st.schedule, st.iv, &st.num);
        break;
    }
    block->output = out;
    block->outputLength = uint32_t(outLength);
    return true;
}

void BlowfishCfb64(const unsigned char key[16], const unsigned char* in, unsigned char* out,
                   size_t length, bool encrypt) {
    BF_KEY schedule;
    BF_set_key(&schedule, 16, key);
    unsigned char iv[8] = {};
    int num = 0;
    Cfb64(schedule, in, out, length, iv, num, encrypt);
    Wipe(&schedule, sizeof schedule);
}

} // namespace sealbox2
