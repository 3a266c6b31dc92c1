#include "engine/router.h"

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
    m_handlers[service].store(handler, std::memory_order_release);
    return 1;
}

CServiceHandler* CMessageRouter::GetHandler(DWORD service) const {
    if (service == 0 || service >= kServiceSlots)
        return nullptr;
    return m_handlers[service].load(std::memory_order_acquire);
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
