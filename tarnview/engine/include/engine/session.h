#pragma once
// The per-link session record that every router and handler call carries, and
// the thin wrapper over sealbox2 that it uses for the session key exchange and
// for the frames of an encrypted link.
#include <atomic>
#include <cstddef>

#include "platform/types.h"

class CProperty;

// Access levels of a session; the client's own link always has kLevelLink.
enum AccessLevel : plat::DWORD {
    kLevelLogon = 0,
    kLevelAdministrator = 1,
    kLevelUser = 2,
    kLevelLink = 3,
};

// The protocol version both ends must speak.
inline constexpr plat::DWORD kEngineProtocolVersion = 0x10000;
// The only session key length the client accepts (the length it proposes).
inline constexpr plat::DWORD kSessionKeyLength = 16;
inline constexpr plat::DWORD kLinkKeyLength = 16;
inline constexpr plat::DWORD kSessionMarker = 0x123ac400;

// Session-service message types.
enum SessionMessage : plat::WORD {
    kMsgLogon = 1,       // request (client) and reply (engine)
    kMsgCredentials = 2, // credentials (client) and logon result (engine)
    kMsgLogonRefused = 3,
    kMsgErrorText = 4,
    kMsgClientsRequest = 5,
    kMsgClientsList = 6,
    kMsgDropClient = 7,
};

// Three sealbox2 sessions: a random source and one Blowfish CFB64 context per
// direction. Each context is one continuing stream from Init on; the key is
// passed with every call.
class CSessionCrypt {
public:
    CSessionCrypt() = default;
    ~CSessionCrypt();
    CSessionCrypt(const CSessionCrypt&) = delete;
    CSessionCrypt& operator=(const CSessionCrypt&) = delete;

    // 1 when all three contexts exist; stops at the first failure.
    int Init();
    // Destroys what exists; safe to call twice.
    void Release();
    // Exactly count bytes into destination; 0 when the module fails.
    int RandomBytes(void* destination, plat::DWORD count);
    // On 1 the output belongs to the caller, freed with FreeBuffer.
    int Encrypt(const void* input, plat::DWORD inputLength, const void* key, plat::DWORD keyLength,
                unsigned char*& output, plat::DWORD& outputLength);
    int Decrypt(const void* input, plat::DWORD inputLength, const void* key, plat::DWORD keyLength,
                unsigned char*& output, plat::DWORD& outputLength);
    void FreeBuffer(unsigned char* buffer);

private:
    void* m_hRandom = nullptr;
    void* m_hEncrypt = nullptr;
    void* m_hDecrypt = nullptr;
};

// The per-link record: connection id, access level, encryption flag, session
// key, validity marker, crypto wrapper and connection state. The session
// service's requests go out through MessageRouter.Send.
class CEngineSession {
public:
    CEngineSession();
    virtual ~CEngineSession();
    CEngineSession(const CEngineSession&) = delete;
    CEngineSession& operator=(const CEngineSession&) = delete;

    // A fresh session: marker set, state, level, flag and key cleared, new
    // crypto contexts (the old ones released first). 1 when all three exist.
    int Reset();
    // Contexts destroyed, session key wiped and freed.
    void Release();

    // Logon request (type 1); propose makes and sends a new session key.
    int SendLogonRequest(int flag, int propose);
    // The engine's logon reply; false for a wrong message, version, or a
    // session key that does not decrypt to exactly 16 bytes.
    bool ReadLogonReply(CProperty* message, int& logonNeeded, int& encrypted);
    int SendLogon(const char* user, const char* password);
    int SendLogonRefused();
    // The engine's half.
    static bool ReadCredentials(CProperty* message, char* user, size_t userSize, char* password,
                                size_t passwordSize);
    int SendLogonResult(plat::DWORD access);
    int SendErrorText(const char* text);

    // The 16-byte key shared with the engine; none is built in. Copied.
    void SetLinkKey(const void* key, plat::DWORD length);
    bool HasLinkKey() const { return m_bHasLinkKey; }

    plat::DWORD GetConnectionId() const { return m_dwConnectionId; }
    plat::DWORD GetAccessLevel() const { return m_dwAccessLevel.load(std::memory_order_acquire); }
    void SetAccessLevel(plat::DWORD level) {
        m_dwAccessLevel.store(level, std::memory_order_release);
    }
    bool IsEncrypted() const { return m_dwEncrypted.load(std::memory_order_acquire) == 1; }
    void SetEncrypted(plat::DWORD flag) { m_dwEncrypted.store(flag, std::memory_order_release); }
    plat::DWORD GetMarker() const { return m_dwMarker.load(std::memory_order_acquire); }
    void SetMarker(plat::DWORD marker) { m_dwMarker.store(marker, std::memory_order_release); }
    plat::DWORD GetState() const { return m_dwState.load(std::memory_order_acquire); }
    const unsigned char* GetSessionKey() const { return m_pSessionKey; }
    plat::DWORD GetSessionKeyLength() const { return m_dwSessionKeyLength; }
    CSessionCrypt& Crypt() { return m_Crypt; }

protected:
    void SetState(plat::DWORD state) { m_dwState.store(state, std::memory_order_release); }
    void FreeSessionKey();

    plat::DWORD m_dwConnectionId = 0;
    std::atomic<plat::DWORD> m_dwAccessLevel{0};
    std::atomic<plat::DWORD> m_dwEncrypted{0};
    unsigned char* m_pSessionKey = nullptr;
    plat::DWORD m_dwSessionKeyLength = 0;
    std::atomic<plat::DWORD> m_dwMarker{0};
    CSessionCrypt m_Crypt;
    std::atomic<plat::DWORD> m_dwState{0};
    unsigned char m_LinkKey[kLinkKeyLength] = {};
    bool m_bHasLinkKey = false;
};

class CRegistrySettings;
// The link key from the settings ("Engine Link", binary "Link Key", kept in
// the user's 0600 store). False, and no key set, unless it is exactly 16
// bytes: no key is built in.
bool LoadLinkKey(CRegistrySettings& settings, CEngineSession& session);

// The client's name and version, the first child of the logon request.
inline constexpr const char* kClientVersionText = "Tarnview Dezo v1.0";
