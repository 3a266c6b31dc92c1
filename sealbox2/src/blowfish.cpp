// Blowfish through OpenSSL's BF_* calls, deprecated since OpenSSL 3.0 but
// present and free of providers; this file builds against the 1.1.0 API.
#include <openssl/blowfish.h>

#include <algorithm>
#include <cstring>

#include "session.h"

namespace sealbox2 {

namespace {
constexpr size_t kMaxKey = 72; // Blowfish uses no more key bytes than this
}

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
        BF_cfb64_encrypt(in, out, long(length), &st.schedule, st.iv, &st.num,
                         encrypt ? BF_ENCRYPT : BF_DECRYPT);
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
    BF_cfb64_encrypt(in, out, long(length), &schedule, iv, &num, encrypt ? BF_ENCRYPT : BF_DECRYPT);
    Wipe(&schedule, sizeof schedule);
}

} // namespace sealbox2
