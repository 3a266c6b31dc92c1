// The public-key session: ElGamal over a prime field with a prime-order
// subgroup, keys kept in key rings under a pass phrase.
#include <cstring>

#include "keyring.h"
#include "session.h"

namespace sealbox2 {

namespace {

constexpr int kMaxModulusBits = 63 * 32; // a ring keeps at most 63 words a number

// The callers test the name here before they use it; the limit of 255 keeps its length within one
// byte, so the & 0xFF in LoadKey changes nothing.
bool NameOk(const SCryptParam* block) {
    return block->keyName != nullptr && block->keyNameLength >= 1 && block->keyNameLength <= 255;
}

// A key that is safe to compute with: p odd (and above 3), 1 < g < p, 0 < y < p.
bool PublicPartOk(const KeyRecord& k) {
    if (!k.p.IsSet() || !k.g.IsSet() || !k.y.IsSet() || !k.p.IsOdd())
        return false;
    const CBigNumber one(1);
    return CompareMagnitude(k.p, CBigNumber(3)) > 0 && CompareMagnitude(k.g, one) > 0 &&
           CompareMagnitude(k.g, k.p) < 0 && !k.y.IsZero() && CompareMagnitude(k.y, k.p) < 0;
}

// The pass phrase opened x when g^x = y.
bool PrivatePartOk(const KeyRecord& k) {
    return k.x.IsSet() && CompareMagnitude(ModPow(k.g, k.x, k.p), k.y) == 0;
}

// length must not exceed bytes.size(). The copy belongs to the caller, so the vector can be wiped
// or dropped afterwards.
unsigned char* Output(const std::vector<unsigned char>& bytes, size_t length) {
    unsigned char* out = AllocOutput(length);
    std::memcpy(out, bytes.data(), length);
    return out;
}

// Clears the pass phrase's digest when the call ends.
struct DigestScope {
    unsigned char* digest;
    ~DigestScope() { Wipe(digest, 16); }
};

} // namespace

CPublicKeySession::~CPublicKeySession() {
    Wipe(m_digest, sizeof m_digest);
}

void CPublicKeySession::SetDigest(const char* passPhrase) {
    Md5(passPhrase, std::strlen(passPhrase), m_digest);
}

// Works on a local key and moves it into m_key only after the checks have passed, so a failed load
// leaves the session's old key in place. Returns 0 or an error code. A private load from a ring or
// from data needs SetDigest first.
uint32_t CPublicKeySession::LoadKey(const SCryptParam* block, bool withPrivate) {
    KeyRecord key;
    if (block->keySource == HV_KEY_FROM_RING || block->keySource == HV_KEY_FROM_DATA) {
        if (!NameOk(block))
            return HV_CRYPT_E_PARAMETER;
        std::vector<unsigned char> ring;
        const unsigned char* data;
        size_t length;
        if (block->keySource == HV_KEY_FROM_RING) {
            if (block->keyRingFile == nullptr || !ReadFile(block->keyRingFile, &ring))
                return HV_CRYPT_E_PARAMETER;
            data = ring.data();
            length = ring.size();
        } else {
            if (block->keyData == nullptr)
                return HV_CRYPT_E_PARAMETER;
            data = block->keyData;
            length = block->keyDataLength;
        }
        if (!ParseKey(data, length, block->keyName, block->keyNameLength & 0xFF, withPrivate,
                      m_digest, &key))
            return HV_CRYPT_E_PARAMETER;
        if (!withPrivate)
            key.x = m_key.x; // an encryption load keeps the x the session had
    } else {
        if (!m_hasKey)
            return HV_CRYPT_E_PARAMETER;
        key = m_key;
    }
    if (!PublicPartOk(key))
        return HV_CRYPT_E_PARAMETER;
    // A missing x is a parameter error; an x that does not give y is reported as a wrong pass
    // phrase. This also catches an x that an encryption load carried over to a different key.
    if (withPrivate) {
        if (!key.x.IsSet())
            return HV_CRYPT_E_PARAMETER;
        if (!PrivatePartOk(key))
            return HV_CRYPT_E_PASS_PHRASE;
    }
    if (&key != &m_key) {
        // m_q belongs to the group that p and g define; y and x play no part, so loading another
        // key of the same group keeps it.
        const bool sameKey = m_hasKey && CompareMagnitude(key.p, m_key.p) == 0 &&
                             CompareMagnitude(key.g, m_key.g) == 0;
        if (!sameKey)
            m_q.Clear();
        m_key = std::move(key);
    }
    m_hasKey = true;
    m_hasPrivate = withPrivate || m_hasPrivate;
    return 0;
}

// Forms c1 = g^k and c2 = y^k * m modulo p for a random k and packs both into one number. With p =
// 23, g = 5, y = 8, m = 7 and k = 3, c1 is 10 and c2 is 6 * 7 mod 23 = 19.
bool CPublicKeySession::Encrypt(SCryptParam* block, uint32_t& error) {
    if (block->size != sizeof(SCryptParam) ||
        (block->input == nullptr && block->inputLength != 0)) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    if ((error = LoadKey(block, false)) != 0)
        return false;
    const CBigNumber& p = m_key.p;
    CBigNumber m = CBigNumber::FromBytes(block->input, block->inputLength);
    // Textbook ElGamal: 0 would travel in the clear, and m >= p would come
    // back changed.
    if (m.IsZero() || CompareMagnitude(m, p) >= 0) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    const CBigNumber one(1);
    // k has to be fresh for each message: under one key, two messages sharing k have c2 values in
    // the same ratio as the messages.
    const CBigNumber k = RandomInRange(one, Subtract(p, one));
    const CBigNumber c1 = ModPow(m_key.g, k, p);
    const CBigNumber c2 = Mod(Multiply(ModPow(m_key.y, k, p), m), p);
    const size_t lp = p.Used();
    // c1 is below p and so fits in the lp words that the shift leaves free; the sum cannot carry
    // into c2. In the example lp is 1 and c = 19 * 2^32 + 10. Decrypt splits at the same place.
    const CBigNumber c = Add(ShiftLeft(c2, 32 * lp), c1);
    size_t length;
    std::vector<unsigned char> bytes = c.ToBytes(&length);
    block->output = Output(bytes, length);
    block->outputLength = uint32_t(length);
    return true;
}

bool CPublicKeySession::Decrypt(SCryptParam* block, uint32_t& error) {
    if (block->size != sizeof(SCryptParam) || block->passPhrase == nullptr ||
        (block->input == nullptr && block->inputLength != 0)) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    DigestScope scope{m_digest};
    SetDigest(block->passPhrase);
    if ((error = LoadKey(block, true)) != 0)
        return false;
    const CBigNumber& p = m_key.p;
    const size_t lp = p.Used();
    // The lowest lp words are c1, so shorter input cannot hold it. The test has to wait until
    // LoadKey has supplied p.
    if (block->inputLength < 4 * lp) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    const CBigNumber c = CBigNumber::FromBytes(block->input, block->inputLength);
    CBigNumber c1 = CBigNumber::FromWords(c.Words(), lp);
    c1.Normalise();
    const CBigNumber c2 = ShiftRight(c, 32 * lp);
    // c1^(p - 1 - x) with x taken modulo p - 1, so the exponent is never negative.
    const CBigNumber pMinus1 = Subtract(p, CBigNumber(1));
    // For prime p and c1 not 0, c1^(p - 1) = 1, so this power is the inverse of c1^x = y^k and
    // cancels it in c2. With x = 6 in Encrypt's example, e = 16, 10^16 mod 23 = 4 and 19 * 4 mod
    // 23 = 7.
    const CBigNumber e = Subtract(pMinus1, Mod(m_key.x, pMinus1));
    const CBigNumber m = Mod(Multiply(c2, ModPow(c1, e, p)), p);
    size_t length;
    std::vector<unsigned char> bytes = m.ToBytes(&length);
    block->output = Output(bytes, length);
    block->outputLength = uint32_t(length);
    Wipe(bytes.data(), bytes.size());
    return true;
}

bool CPublicKeySession::Keygen(SCryptParam* block, uint32_t& error) {
    if (block->size != sizeof(SCryptParam) || !NameOk(block) || block->passPhrase == nullptr ||
        block->keyRingFile == nullptr) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    // Sizes out of range are mostly adjusted, not refused, and written back to the block: 300 and
    // 400 become 512 and 256. Raising qBits last cannot break the half limit, since half of pBits
    // is by then at least 256. A modulus above 2016 bits is refused.
    int16_t pBits = block->modulusBits, qBits = block->subgroupBits;
    if (pBits < 512)
        pBits = 512;
    if (qBits > pBits / 2)
        qBits = int16_t(pBits / 2);
    if (qBits < 128)
        qBits = 128;
    block->modulusBits = pBits;
    block->subgroupBits = qBits;
    if (pBits > kMaxModulusBits) {
        error = HV_CRYPT_E_PARAMETER;
        return false;
    }
    DigestScope scope{m_digest};
    SetDigest(block->passPhrase);
    const CBigNumber start = RandomWords(size_t(qBits / 32));
    KeyRecord key;
    CBigNumber q;
    GenerateGroup(pBits, qBits, start, &key.p, &q);
    const CBigNumber one(1);
    const CBigNumber pMinus1 = Subtract(key.p, one);
    // g = h^e gives g^q = h^(p - 1) = 1, so a g above 1 has the prime q as its order. With p = 23
    // and q = 11, e is 2: h = 5 gives g = 2, while h = 22 gives 1 and is drawn again.
    const CBigNumber e = Divide(pMinus1, q);
    // h = 0 would give g = 0, which generates nothing: draw until g > 1.
    do {
        const CBigNumber h = RandomInRange(pMinus1, CBigNumber(0));
        key.g = ModPow(h, e, key.p);
    } while (CompareMagnitude(key.g, one) <= 0);
    key.x = RandomInRange(one, key.p);
    if (!key.x.IsOdd())
        key.x = Add(key.x, one);
    key.y = ModPow(key.g, key.x, key.p);
    key.name.assign(block->keyName, block->keyNameLength);
    key.flags = 3;
    // The session takes the key before the ring is written, so after a failed append it still
    // holds the new key.
    m_key = std::move(key);
    m_q = std::move(q);
    m_hasKey = m_hasPrivate = true;
    if (!AppendKey(block->keyRingFile, m_key, 3, m_digest)) {
        error = HV_CRYPT_E_FAILED;
        return false;
    }
    return true;
}

// Opens x with the pass phrase, checks it against y and appends the record to the target ring
// under the same digest. The key also becomes the session's own, even when the append fails. A
// name not found gives HV_CRYPT_E_FAILED here, where LoadKey gives HV_CRYPT_E_PARAMETER.
uint32_t CPublicKeySession::CopyKey(const SCryptParam* block) {
    if (block->size != sizeof(SCryptParam) || !NameOk(block) || block->passPhrase == nullptr ||
        block->keyRingFile == nullptr || block->targetKeyRingFile == nullptr)
        return HV_CRYPT_E_PARAMETER;
    DigestScope scope{m_digest};
    SetDigest(block->passPhrase);
    std::vector<unsigned char> ring;
    KeyRecord key;
    if (!ReadFile(block->keyRingFile, &ring) ||
        !ParseKey(ring.data(), ring.size(), block->keyName, block->keyNameLength, true, m_digest,
                  &key) ||
        !PublicPartOk(key) || !key.x.IsSet())
        return HV_CRYPT_E_FAILED;
    if (!PrivatePartOk(key))
        return HV_CRYPT_E_PASS_PHRASE;
    const uint8_t flags = key.flags;
    m_key = std::move(key);
    m_q.Clear();
    m_hasKey = m_hasPrivate = true;
    if (!AppendKey(block->targetKeyRingFile, m_key, flags, m_digest))
        return HV_CRYPT_E_FAILED;
    return 0;
}

// Needs no pass phrase and leaves m_key alone, so a session that has loaded the removed key can go
// on using it.
uint32_t CPublicKeySession::RemoveKey(const SCryptParam* block) {
    if (block->size != sizeof(SCryptParam) || !NameOk(block) || block->keyRingFile == nullptr)
        return HV_CRYPT_E_PARAMETER;
    return RemoveRecord(block->keyRingFile, block->keyName, block->keyNameLength)
               ? 0
               : HV_CRYPT_E_FAILED;
}

uint32_t CPublicKeySession::KeysInfo(const char* file, SCryptKeyInfo** out) {
    std::vector<unsigned char> ring;
    if (!ReadFile(file, &ring) || !ListKeys(ring.data(), ring.size(), out))
        return HV_CRYPT_E_FAILED;
    return 0;
}

} // namespace sealbox2
