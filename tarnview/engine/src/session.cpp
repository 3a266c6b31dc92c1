/*
 * Builds and reads the messages of the logon exchange and holds the keys and cipher contexts of
 * one session. Reset must succeed before a session key can be proposed or read, because it creates
 * the contexts that CSessionCrypt works with. SendLogonRequest makes a random session key and
 * sends it encrypted under the link key, and ReadLogonReply decrypts such a key and stores it.
 * Fields are found by position, so the order in which a sender adds children must match the
 * indexes its reader uses. Messages go out through MessageRouter.Send, which takes ownership of
 * them.
 */
#include "engine/session.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/registry.h"
#include "engine/router.h"
#include "sealbox2/sealbox2.h"
#include "treeval/property.h"

using plat::DWORD;

namespace {

constexpr uint32_t kCryptRandom = 8;
constexpr uint32_t kCryptBlowfish = 4;
constexpr uint32_t kModeCfb64 = 3;

// Returns null when the property cannot be added, so callers test the result before setting a
// value.
CProperty* AddChild(CProperty* parent) {
    CProperty* child = nullptr;
    return parent->AddProperty(child, 1) == PROP_NO_INDEX ? nullptr : child;
}

// False for a missing node or one that does not hold a boolean. Callers then use 0 instead of
// value.
bool ReadBool(const CProperty* node, int& value) {
    return node != nullptr && node->GetValue(PROP_SYNTAX_BOOLEAN, value) == 1;
}

} // namespace

// ---- CSessionCrypt ----------------------------------------------------------

CSessionCrypt::~CSessionCrypt() {
    Release();
}

// Stops at the first failure and leaves the contexts made so far for Release. The handles are
// overwritten without being destroyed, so Release must run before a second Init, as Reset does.
int CSessionCrypt::Init() {
    if (HvCryptCreate(kCryptRandom, 0, 0, &m_hRandom) != 1) {
        m_hRandom = nullptr;
        return 0;
    }
    // Encryption and decryption have separate contexts, so each direction's stream advances on its
    // own.
    if (HvCryptCreate(kCryptBlowfish, kModeCfb64, 0, &m_hEncrypt) != 1) {
        m_hEncrypt = nullptr;
        return 0;
    }
    if (HvCryptCreate(kCryptBlowfish, kModeCfb64, 0, &m_hDecrypt) != 1) {
        m_hDecrypt = nullptr;
        return 0;
    }
    return 1;
}

// Clears each handle after destroying it, so calling this again, as the destructor may, destroys
// nothing twice.
void CSessionCrypt::Release() {
    for (void** h : {&m_hRandom, &m_hEncrypt, &m_hDecrypt}) {
        if (*h != nullptr)
            HvCryptDestroy(*h);
        *h = nullptr;
    }
}

// Copies count bytes to destination, which must have room for them. Returns 0 without touching it
// when there is no random context or the library fails.
int CSessionCrypt::RandomBytes(void* destination, DWORD count) {
    if (m_hRandom == nullptr)
        return 0;
    unsigned char* out = nullptr;
    if (HvCryptGetPRandBytes(m_hRandom, static_cast<int>(count), &out) != 1 || out == nullptr)
        return 0;
    memcpy(destination, out, count);
    // The library's copy is wiped before it is freed, because these bytes become a session key.
    OPENSSL_cleanse(out, count);
    void* p = out;
    HvCryptFreeDescriptor(&p);
    return 1;
}

// Shared by both directions. On success the output buffer comes from the library and the caller
// must hand it to FreeBuffer. On failure output and outputLength are left as they were.
static int RunCipher(void* handle, bool encrypt, const void* input, DWORD inputLength,
                     const void* key, DWORD keyLength, unsigned char*& output,
                     DWORD& outputLength) {
    if (handle == nullptr)
        return 0;
    SCryptParam block;
    // Zeroed first so that the fields not set below do not hold stack contents.
    memset(&block, 0, sizeof block);
    block.size = sizeof(SCryptParam);
    block.sessionType = kCryptBlowfish;
    block.input = static_cast<const unsigned char*>(input);
    block.inputLength = inputLength;
    block.keyData = static_cast<const unsigned char*>(key);
    block.keyDataLength = keyLength;
    int r = encrypt ? HvCryptEncrypt(handle, &block) : HvCryptDecrypt(handle, &block);
    if (r != 1)
        return 0;
    output = block.output;
    outputLength = block.outputLength;
    return 1;
}

int CSessionCrypt::Encrypt(const void* input, DWORD inputLength, const void* key, DWORD keyLength,
                           unsigned char*& output, DWORD& outputLength) {
    return RunCipher(m_hEncrypt, true, input, inputLength, key, keyLength, output, outputLength);
}

int CSessionCrypt::Decrypt(const void* input, DWORD inputLength, const void* key, DWORD keyLength,
                           unsigned char*& output, DWORD& outputLength) {
    return RunCipher(m_hDecrypt, false, input, inputLength, key, keyLength, output, outputLength);
}

// The library takes the address of the pointer, and it gets that of a local copy. The caller's own
// pointer keeps its old value and must not be used again.
void CSessionCrypt::FreeBuffer(unsigned char* buffer) {
    void* p = buffer;
    if (p != nullptr)
        HvCryptFreeDescriptor(&p);
}

// ---- CEngineSession ---------------------------------------------------------

CEngineSession::CEngineSession() = default;

// Release drops the contexts and the session key but not the link key, which is therefore wiped
// here.
CEngineSession::~CEngineSession() {
    Release();
    OPENSSL_cleanse(m_LinkKey, sizeof m_LinkKey);
}

void CEngineSession::FreeSessionKey() {
    if (m_pSessionKey != nullptr) {
        // The wipe needs the length, so it comes before the free and before the length is set to
        // 0.
        OPENSSL_cleanse(m_pSessionKey, m_dwSessionKeyLength);
        free(m_pSessionKey);
    }
    m_pSessionKey = nullptr;
    m_dwSessionKeyLength = 0;
}

// Makes the session ready for a new connect: the marker lets Dispatch accept it and the level
// falls back to Logon. The link key is kept. Returns 0 if a cipher context cannot be created.
int CEngineSession::Reset() {
    // A new connect must not keep the old key or leak the old contexts.
    m_Crypt.Release();
    FreeSessionKey();
    SetMarker(kSessionMarker);
    SetState(0);
    SetAccessLevel(kLevelLogon);
    SetEncrypted(0);
    return m_Crypt.Init();
}

void CEngineSession::Release() {
    m_Crypt.Release();
    FreeSessionKey();
}

// Replaces the link key. A null key or one of another length leaves the session with no link key,
// since the old one has already been wiped.
void CEngineSession::SetLinkKey(const void* key, DWORD length) {
    OPENSSL_cleanse(m_LinkKey, sizeof m_LinkKey);
    m_bHasLinkKey = key != nullptr && length == kLinkKeyLength;
    if (m_bHasLinkKey)
        memcpy(m_LinkKey, key, kLinkKeyLength);
}

// The children are, by index, 0 the version text, 1 the protocol version, 2 the flag and 3 the key
// node, whose own child 0 holds the encrypted key. ReadLogonReply relies on these positions.
int CEngineSession::SendLogonRequest(int flag, int propose) {
    CProperty* msg = CreateEngineMessage(kMsgLogon, ServiceSession);
    if (msg == nullptr)
        return 0;
    CProperty* c = AddChild(msg);
    if (c != nullptr)
        c->SetValue(PROP_SYNTAX_OCTETS, kClientVersionText);
    c = AddChild(msg);
    if (c != nullptr)
        c->SetValue(PROP_SYNTAX_UINT32, static_cast<DWORD>(kEngineProtocolVersion));
    // The flag is also added when it is 0 but a key is proposed. Without it the key node would
    // land at index 2 instead of 3.
    if (flag != 0 || propose != 0) {
        c = AddChild(msg);
        if (c != nullptr)
            c->SetValue(PROP_SYNTAX_BOOLEAN, flag != 0 ? 1 : 0);
    }
    if (propose != 0) {
        CProperty* k = AddChild(msg);
        if (k != nullptr) {
            k->SetValue(PROP_SYNTAX_BOOLEAN, 1);
            CProperty* data = AddChild(k);
            // A new proposal replaces the session key held so far, so the old one is wiped and
            // freed first.
            FreeSessionKey();
            m_pSessionKey = static_cast<unsigned char*>(malloc(kSessionKeyLength));
            if (m_pSessionKey != nullptr) {
                m_dwSessionKeyLength = kSessionKeyLength;
                unsigned char* out = nullptr;
                DWORD outLength = 0;
                // The conditions run from left to right, so the key is filled with random bytes
                // before it is encrypted.
                if (m_Crypt.RandomBytes(m_pSessionKey, kSessionKeyLength) == 1 && m_bHasLinkKey &&
                    data != nullptr &&
                    m_Crypt.Encrypt(m_pSessionKey, kSessionKeyLength, m_LinkKey, kLinkKeyLength,
                                    out, outLength) == 1) {
                    data->SetValue(PROP_SYNTAX_BINARY, out, outLength, 1);
                    m_Crypt.FreeBuffer(out);
                }
            }
        }
    }
    return MessageRouter.Send(m_dwConnectionId, this, msg) == 1 ? 1 : 0;
}

// False means the reply cannot be used: wrong message, other protocol version or unreadable key.
// If property 2 is absent the result is true with logonNeeded 0, and encrypted stays as the caller
// set it.
bool CEngineSession::ReadLogonReply(CProperty* message, int& logonNeeded, int& encrypted) {
    if (message == nullptr || GetMessageService(message) != ServiceSession ||
        GetMessageType(message) != kMsgLogon)
        return false;
    DWORD version = 0;
    CProperty* v = message->GetProperty(1);
    if (v == nullptr || v->GetValue(PROP_SYNTAX_UINT32, version) != 1 ||
        version != kEngineProtocolVersion)
        return false;
    logonNeeded = 0;
    CProperty* need = message->GetProperty(2);
    if (need == nullptr)
        return true;
    int b = 0;
    logonNeeded = ReadBool(need, b) ? b : 0;
    encrypted = 0;
    CProperty* keyNode = message->GetProperty(3);
    if (keyNode == nullptr)
        return true;
    encrypted = ReadBool(keyNode, b) ? b : 0;
    if (encrypted != 1)
        return true;
    // Taken back to 0 until the key has been stored, so each failure below reports an unencrypted
    // session.
    encrypted = 0;
    CProperty* data = keyNode->GetProperty(0);
    plat::BYTE* bytes = nullptr;
    DWORD length = 0;
    if (data == nullptr || data->GetValue(PROP_SYNTAX_BINARY, bytes, length, 1) != 1)
        return false;
    bool ok = false;
    unsigned char* out = nullptr;
    DWORD outLength = 0;
    // The decrypt stream advances over the key whatever it holds: both ends
    // pass the same bytes through it.
    if (m_bHasLinkKey && bytes != nullptr &&
        m_Crypt.Decrypt(bytes, length, m_LinkKey, kLinkKeyLength, out, outLength) == 1) {
        // A decrypted key of another length is dropped, and the session key held before stays in
        // place.
        if (outLength == kSessionKeyLength) {
            FreeSessionKey();
            m_pSessionKey = static_cast<unsigned char*>(malloc(outLength));
            if (m_pSessionKey != nullptr) {
                memcpy(m_pSessionKey, out, outLength);
                m_dwSessionKeyLength = outLength;
                encrypted = 1;
                ok = true;
            }
        }
        // Wiped whether or not the key was accepted, because the buffer holds it in the clear.
        OPENSSL_cleanse(out, outLength);
        m_Crypt.FreeBuffer(out);
    }
    if (bytes != nullptr)
        CProperty::FreeDescriptor(bytes);
    return ok;
}

// An empty or null name or password still gets its child, just without a value, so the password
// stays at index 1, where ReadCredentials looks for it.
int CEngineSession::SendLogon(const char* user, const char* password) {
    CProperty* msg = CreateEngineMessage(kMsgCredentials, ServiceSession);
    if (msg == nullptr)
        return 0;
    CProperty* c = AddChild(msg);
    if (c != nullptr && user != nullptr && *user != 0)
        c->SetValue(PROP_SYNTAX_OCTETS, user);
    c = AddChild(msg);
    if (c != nullptr && password != nullptr && *password != 0)
        c->SetValue(PROP_SYNTAX_OCTETS, password);
    return MessageRouter.Send(m_dwConnectionId, this, msg) == 1 ? 1 : 0;
}

int CEngineSession::SendLogonRefused() {
    CProperty* msg = CreateEngineMessage(kMsgLogonRefused, ServiceSession);
    return msg != nullptr && MessageRouter.Send(m_dwConnectionId, this, msg) == 1 ? 1 : 0;
}

// A text is copied if it is not empty and fits with its terminator: a buffer of 32 takes up to 31
// characters. Otherwise the buffer is left alone and the result is still true, so callers should
// set both buffers beforehand.
bool CEngineSession::ReadCredentials(CProperty* message, char* user, size_t userSize,
                                     char* password, size_t passwordSize) {
    if (message == nullptr || GetMessageService(message) != ServiceSession ||
        GetMessageType(message) != kMsgCredentials)
        return false;
    CProperty* u = message->GetProperty(0);
    CProperty* p = message->GetProperty(1);
    char* ut = nullptr;
    char* pt = nullptr;
    if (u == nullptr || p == nullptr || u->GetValue(PROP_SYNTAX_OCTETS, ut) != 1 ||
        p->GetValue(PROP_SYNTAX_OCTETS, pt) != 1) {
        // The name may already have been read when the password fails, so its buffer is released
        // here.
        CProperty::FreeDescriptor(ut);
        return false;
    }
    auto copy = [](char* text, char* buffer, size_t size) {
        size_t n = strlen(text);
        if (n != 0 && n < size && buffer != nullptr)
            memcpy(buffer, text, n + 1);
        // Wiped before it is freed, as the text may be the password.
        OPENSSL_cleanse(text, n);
        CProperty::FreeDescriptor(text);
    };
    copy(ut, user, userSize);
    copy(pt, password, passwordSize);
    return true;
}

// Uses the same message type as SendLogon, but with a single number in place of the two texts.
int CEngineSession::SendLogonResult(DWORD access) {
    CProperty* msg = CreateEngineMessage(kMsgCredentials, ServiceSession);
    if (msg == nullptr)
        return 0;
    CProperty* c = AddChild(msg);
    if (c != nullptr)
        c->SetValue(PROP_SYNTAX_UINT32, access);
    return MessageRouter.Send(m_dwConnectionId, this, msg) == 1 ? 1 : 0;
}

int CEngineSession::SendErrorText(const char* text) {
    CProperty* msg = CreateEngineMessage(kMsgErrorText, ServiceSession);
    if (msg == nullptr)
        return 0;
    CProperty* c = AddChild(msg);
    if (c != nullptr && text != nullptr)
        c->SetValue(PROP_SYNTAX_OCTETS, text);
    return MessageRouter.Send(m_dwConnectionId, this, msg) == 1 ? 1 : 0;
}

// Reads the link key from the settings into the session. A missing key or one of the wrong length
// returns false and also clears the key the session had.
bool LoadLinkKey(CRegistrySettings& settings, CEngineSession& session) {
    std::vector<plat::BYTE> key;
    const bool ok =
        settings.ReadBinary("Engine Link", "Link Key", &key) == 1 && key.size() == kLinkKeyLength;
    session.SetLinkKey(ok ? key.data() : nullptr, ok ? kLinkKeyLength : 0);
    // The vector would free its memory with the key still in it, so it is wiped first.
    if (!key.empty())
        OPENSSL_cleanse(key.data(), key.size());
    return ok;
}
