/*
 * Keeps one handler for each service number and passes engine messages to them. Dispatch checks a
 * message's service, type and session, looks up the session's access level in MessageAccessTable
 * and calls the handler, while Send hands a message to the session service's handler. Both take
 * ownership of the message: it is deleted here when it is refused, and otherwise belongs to the
 * handler. Each slot has a shared lock, held through CServiceUse during a dispatch, so that
 * SetHandler cannot swap a handler in the middle of a call.
 */
#include "engine/router.h"

#include <mutex>

#include "engine/servicehandler.h"
#include "engine/session.h"
#include "treeval/property.h"

using plat::DWORD;
using plat::WORD;

CMessageRouter MessageRouter;

CMessageRouter::CMessageRouter() {
    for (auto& h : m_handlers)
        h.store(nullptr);
}

CMessageRouter::~CMessageRouter() = default;

// Waits for the slot's exclusive lock, so on return no CServiceUse still holds the previous
// handler. Calling it for a service from inside that service's dispatched OnMessage would block
// forever, as that thread holds the shared lock.
int CMessageRouter::SetHandler(DWORD service, CServiceHandler* handler) {
    if (service == 0 || service >= kServiceSlots)
        return 0;
    std::unique_lock<std::shared_mutex> lock(m_uses[service]);
    m_handlers[service].store(handler, std::memory_order_release);
    return 1;
}

// Reads the pointer without the slot's lock, so nothing keeps the handler registered after the
// return. CServiceUse gives that guarantee.
CServiceHandler* CMessageRouter::GetHandler(DWORD service) const {
    if (service == 0 || service >= kServiceSlots)
        return nullptr;
    return m_handlers[service].load(std::memory_order_acquire);
}

CServiceUse::CServiceUse(const CMessageRouter& router, DWORD service) {
    if (service == 0 || service >= CMessageRouter::kServiceSlots)
        return;
    m_pLock = &router.m_uses[service];
    // The lock comes before the load. In the other order SetHandler could replace the handler
    // between the two steps.
    m_pLock->lock_shared();
    m_pHandler = router.m_handlers[service].load(std::memory_order_acquire);
}

CServiceUse::~CServiceUse() {
    if (m_pLock != nullptr)
        m_pLock->unlock_shared();
}

// The target is the handler of ServiceSession, whatever service the message itself names.
int CMessageRouter::Send(DWORD connectionId, CEngineSession* session, CProperty* message) {
    CServiceHandler* connection = GetHandler(ServiceSession);
    if (connection == nullptr) {
        delete message;
        return 0;
    }
    return connection->Send(connectionId, session, message);
}

// Rows are message types, columns access levels (Logon, Administrator,
// User, Link).
const DWORD MessageAccessTable[kMaxMessageType + 1][4] = {
    {0, 0, 0, 1},                                                         // 0
    {1, 1, 0, 1}, {1, 1, 0, 1},                                           // 1, 2
    {1, 1, 1, 1}, {1, 1, 1, 1},                                           // 3, 4
    {0, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 1},                             // 5, 6, 7
    {0, 1, 1, 1},                                                         // 8
    {0, 1, 0, 1}, {0, 1, 0, 1},                                           // 9, 10
    {0, 0, 0, 1},                                                         // 11
    {0, 1, 1, 1}, {0, 1, 1, 1},                                           // 12, 13
    {0, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 1}, // 14-18
    {0, 1, 1, 1},                                                         // 19
    {0, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 1}, {0, 1, 0, 1},               // 20-23
    {0, 1, 1, 1}, {0, 1, 0, 1}, {0, 1, 1, 1}, {0, 1, 0, 1},               // 24-27
    {0, 1, 1, 1}, {0, 1, 0, 1}, {0, 1, 1, 1}, {0, 1, 0, 1},               // 28-31
    {0, 1, 1, 1}, {0, 1, 0, 1}, {0, 1, 1, 1}, {0, 1, 0, 1},               // 32-35
};

int CMessageRouter::Dispatch(DWORD connectionId, CEngineSession* session, CProperty* message) {
    if (message == nullptr)
        return 0;
    const DWORD service = GetMessageService(message);
    const DWORD type = GetMessageType(message);
    // The type is bounded here and the level just below, before either is used as an index into
    // the access table.
    if (service == 0 || service >= kServiceSlots || session == nullptr ||
        session->GetMarker() != kSessionMarker || type > kMaxMessageType) {
        delete message;
        return 0;
    }
    const DWORD level = session->GetAccessLevel();
    // For example, type 8 is admitted at level User because its row is {0, 1, 1, 1}, while type 5
    // with {0, 1, 0, 1} is deleted.
    if (level > kLevelLink || MessageAccessTable[type][level] != 1) {
        delete message;
        return 0;
    }
    // Stays in scope until OnMessage has returned, which keeps SetHandler waiting for that long.
    CServiceUse use(*this, service);
    CServiceHandler* handler = use.Get();
    if (handler == nullptr) {
        delete message;
        return 0;
    }
    return handler->OnMessage(connectionId, session, message);
}

// The type goes in the high 16 bits and the service in the low 16: type 2 for service 1 gives
// 0x00020001.
CProperty* CreateEngineMessage(WORD type, WORD service) {
    auto* message = new CProperty;
    if (message != nullptr)
        message->SetId(static_cast<DWORD>(type) << 16 | service);
    return message;
}

WORD GetMessageType(const CProperty* message) {
    return message != nullptr ? static_cast<WORD>(message->GetId() >> 16) : 0;
}

// A null message reads as service 0, a number that Dispatch and SetHandler refuse.
WORD GetMessageService(const CProperty* message) {
    return message != nullptr ? static_cast<WORD>(message->GetId() & 0xFFFF) : 0;
}
