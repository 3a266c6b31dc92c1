#pragma once
// The engine's message router as the engine's managers use it: a table of
// one handler per service (indexed by the service number, entry 0 unused)
// Send, which hands an outgoing message to the engine connection, the
// handler of the session service, and Dispatch, which checks a received
// message against its session and the access table and delivers it.
#include <atomic>
#include <shared_mutex>

#include "platform/types.h"

class CProperty;
class CEngineSession;
class CServiceHandler;

// The low 16 bits of a message id.
enum EngineService : plat::WORD {
    ServiceModules = 1,
    ServiceMap = 2,
    ServiceOptions = 3,
    ServiceSession = 4,
    ServiceEvents = 5,
    ServiceReports = 6,
};

class CMessageRouter {
public:
    static constexpr plat::DWORD kServiceSlots = 10;

    CMessageRouter();
    // The router owns no handler.
    virtual ~CMessageRouter();
    CMessageRouter(const CMessageRouter&) = delete;
    CMessageRouter& operator=(const CMessageRouter&) = delete;

    // The owner of a handler writes it into its service's entry, and null
    // before the handler goes away. 0 for a service outside 1..9. Returns
    // only when no other thread uses the entry's old handler any more
    // (CServiceUse), so that a handler cleared here may be deleted at once.
    // Never called while the calling thread itself uses that service.
    int SetHandler(plat::DWORD service, CServiceHandler* handler);
    // A bare read: the handler may go away at any moment on another thread.
    CServiceHandler* GetHandler(plat::DWORD service) const;

    // Passes an outgoing message, whatever its service, to the handler of
    // service 4 (the engine connection) and gives its result. Without one
    // the message is deleted and 0 returned. The callee owns the message.
    virtual int Send(plat::DWORD connectionId, CEngineSession* session, CProperty* message);
    // Delivers one received message to its service's handler when the
    // service is 1..9 and has a handler, the session is valid and the access
    // table lets the session's level have the type. The handler's OnMessage
    // runs inside a CServiceUse, so that the handler cannot be unregistered
    // and freed meanwhile. A refused message is deleted and 0 returned.
    virtual int Dispatch(plat::DWORD connectionId, CEngineSession* session, CProperty* message);

private:
    friend class CServiceUse;
    // Read on other threads than the one that registers.
    std::atomic<CServiceHandler*> m_handlers[kServiceSlots];
    // Shared while a thread uses a service's handler, exclusive while its
    // entry changes.
    mutable std::shared_mutex m_uses[kServiceSlots];
};

// The handler of one service, held for the life of this object: a thread
// that is not the handler's owner (a module thread handing events to the
// event manager) reads the entry through it, and the owner's SetHandler
// waits until the use ends. Keep a use short, and never change the entry
// of the same service while holding one.
class CServiceUse {
public:
    CServiceUse(const CMessageRouter& router, plat::DWORD service);
    ~CServiceUse();
    CServiceUse(const CServiceUse&) = delete;
    CServiceUse& operator=(const CServiceUse&) = delete;

    // The handler at the time the use began; null when there was none.
    CServiceHandler* Get() const { return m_pHandler; }

private:
    std::shared_mutex* m_pLock = nullptr;
    CServiceHandler* m_pHandler = nullptr;
};

// Highest message type, and the access table: 1 where a session of that
// level (column) may deliver that type (row).
inline constexpr plat::DWORD kMaxMessageType = 35;
extern const plat::DWORD MessageAccessTable[kMaxMessageType + 1][4];

// The program's router.
extern CMessageRouter MessageRouter;

// A new empty message whose id is (type << 16) | service; the caller owns it.
// Null when memory runs out.
CProperty* CreateEngineMessage(plat::WORD type, plat::WORD service);
// The high and the low 16 bits of the message id; 0 for no message.
plat::WORD GetMessageType(const CProperty* message);
plat::WORD GetMessageService(const CProperty* message);
