#include "engine/router.h"

#include <mutex>

#include "engine/servicehandler.h"
#include "treeval/property.h"

using plat::DWORD;
using plat::WORD;

CMessageRouter MessageRouter;

CMessageRouter::CMessageRouter() {
    for (auto& h : m_handlers)
        h.store(nullptr);
}

CMessageRouter::~CMessageRouter() = default;

int CMessageRouter::SetHandler(DWORD service, CServiceHandler* handler) {
    if (service == 0 || service >= kServiceSlots)
        return 0;
    std::unique_lock<std::shared_mutex> lock(m_uses[service]);
    m_handlers[service].store(handler, std::memory_order_release);
    return 1;
}

CServiceHandler* CMessageRouter::GetHandler(DWORD service) const {
    if (service == 0 || service >= kServiceSlots)
        return nullptr;
    return m_handlers[service].load(std::memory_order_acquire);
}

CServiceUse::CServiceUse(const CMessageRouter& router, DWORD service) {
    if (service == 0 || service >= CMessageRouter::kServiceSlots)
        return;
    m_pLock = &router.m_uses[service];
    m_pLock->lock_shared();
    m_pHandler = router.m_handlers[service].load(std::memory_order_acquire);
}

CServiceUse::~CServiceUse() {
    if (m_pLock != nullptr)
        m_pLock->unlock_shared();
}

int CMessageRouter::Send(DWORD connectionId, CEngineSession* session, CProperty* message) {
    CServiceHandler* connection = GetHandler(ServiceSession);
    if (connection == nullptr) {
        delete message;
        return 0;
    }
    return connection->Send(connectionId, session, message);
}

CProperty* CreateEngineMessage(WORD type, WORD service) {
    auto* message = new CProperty;
    if (message != nullptr)
        message->SetId(static_cast<DWORD>(type) << 16 | service);
    return message;
}

WORD GetMessageType(const CProperty* message) {
    return message != nullptr ? static_cast<WORD>(message->GetId() >> 16) : 0;
}

WORD GetMessageService(const CProperty* message) {
    return message != nullptr ? static_cast<WORD>(message->GetId() & 0xFFFF) : 0;
}
