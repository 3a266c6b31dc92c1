#pragma once
// The engine's message router as the engine's managers use it: a table of
// one handler per service (indexed by the service number, entry 0 unused)
// and Send, which hands an outgoing message to the engine connection, the
// handler of the session service. Receiving (Dispatch with its access table)
// belongs to the remote engine link.
#include <atomic>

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
    // when the handler goes away. 0 for a service outside 1..9.
    int SetHandler(plat::DWORD service, CServiceHandler* handler);
    CServiceHandler* GetHandler(plat::DWORD service) const;

    // Passes an outgoing message, whatever its service, to the handler of
    // service 4 (the engine connection) and gives its result. Without one
    // the message is deleted and 0 returned. The callee owns the message.
    virtual int Send(plat::DWORD connectionId, CEngineSession* session, CProperty* message);

private:
    // Read on other threads than the one that registers.
    std::atomic<CServiceHandler*> m_handlers[kServiceSlots];
};

// The program's router.
extern CMessageRouter MessageRouter;

// A new empty message whose id is (type << 16) | service; the caller owns it.
// Null when memory runs out.
CProperty* CreateEngineMessage(plat::WORD type, plat::WORD service);
// The high and the low 16 bits of the message id; 0 for no message.
plat::WORD GetMessageType(const CProperty* message);
plat::WORD GetMessageService(const CProperty* message);
