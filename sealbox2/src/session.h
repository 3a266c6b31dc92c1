#pragma once
// The sessions behind the module's handles.
#include <cstdint>
#include <string>
#include <vector>

#include "bignum.h"
#include "sealbox2/sealbox2.h"

namespace sealbox2 {

constexpr uint32_t kGuardWord = 0xFEA44139;

class CCryptSession {
public:
    explicit CCryptSession(uint32_t type) : m_type(type) {}
    virtual ~CCryptSession() { m_guard = 0; }
    CCryptSession(const CCryptSession&) = delete;
    CCryptSession& operator=(const CCryptSession&) = delete;

    // An operation reports failure only through error; one that a type does
    // not implement is a successful call with no effect.
    virtual bool Encrypt(SCryptParam*, uint32_t&) { return false; }
    virtual bool Decrypt(SCryptParam*, uint32_t&) { return false; }
    virtual bool Keygen(SCryptParam*, uint32_t&) { return false; }

    uint32_t Type() const { return m_type; }
    uint32_t m_guard = kGuardWord;

private:
    uint32_t m_type;
};

// Output buffers go to the caller, who frees them with HvCryptFreeDescriptor
// (free). Throws std::bad_alloc when none can be had.
unsigned char* AllocOutput(size_t length);

class CDigestSession : public CCryptSession {
public:
    CDigestSession() : CCryptSession(HV_CRYPT_DIGEST) {}
    bool Encrypt(SCryptParam* block, uint32_t& error) override;
};

class CRandomSession : public CCryptSession {
public:
    CRandomSession() : CCryptSession(HV_CRYPT_RANDOM) {}
    uint32_t GetPRandBytes(int count, unsigned char** out);
};

struct BlowfishState; // OpenSSL's key schedule and our chaining state

class CBlowfishSession : public CCryptSession {
public:
    explicit CBlowfishSession(uint32_t mode);
    ~CBlowfishSession() override;
    bool Encrypt(SCryptParam* block, uint32_t& error) override;
    bool Decrypt(SCryptParam* block, uint32_t& error) override;
    // Tests start a stream from a published IV.
    void SetIvForTest(const unsigned char iv[8]);

private:
    bool Run(SCryptParam* block, uint32_t& error, bool encrypt);
    uint32_t m_mode;
    BlowfishState* m_state;
};

// One stream of Blowfish CFB64 from a zero IV, as key rings protect x.
void BlowfishCfb64(const unsigned char key[16], const unsigned char* in, unsigned char* out,
                   size_t length, bool encrypt);

// A key: p, g, y and, when known, x; what a ring record holds.
struct KeyRecord {
    std::string name;
    uint8_t flags = 0;
    uint8_t prefix = 0x21;
    CBigNumber p, g, y, x;
};

class CPublicKeySession : public CCryptSession {
public:
    CPublicKeySession() : CCryptSession(HV_CRYPT_PUBLIC_KEY) {}
    ~CPublicKeySession() override;
    bool Encrypt(SCryptParam* block, uint32_t& error) override;
    bool Decrypt(SCryptParam* block, uint32_t& error) override;
    bool Keygen(SCryptParam* block, uint32_t& error) override;
    uint32_t CopyKey(const SCryptParam* block);
    uint32_t RemoveKey(const SCryptParam* block);
    uint32_t KeysInfo(const char* file, SCryptKeyInfo** out);
    static void FreeKeyList(SCryptKeyInfo* list);

private:
    uint32_t LoadKey(const SCryptParam* block, bool withPrivate);
    void SetDigest(const char* passPhrase);

    KeyRecord m_key;
    bool m_hasKey = false;
    bool m_hasPrivate = false;
    CBigNumber m_q;
    unsigned char m_digest[16] = {};
};

} // namespace sealbox2
