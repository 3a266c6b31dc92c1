/*
 * Exchanges option sections with a remote engine. Sections that arrive replace those in the local
 * store and are announced to the window; sections that leave are copied from the store into one
 * message. The connect step for engine options asks the engine for them.
 */
#include "link/remoteoptions.h"

#include "engine/optionsmng.h"
#include "engine/router.h"
#include "treeval/property.h"

using plat::DWORD;

namespace {
constexpr DWORD kRemoteSections = 3; // Map, Event Manager, Security
}

// Takes over the message and deletes it on both paths, accepted or refused.
int CRemoteOptions::OnMessage(DWORD, CEngineSession*, CProperty* message) {
    if (message == nullptr)
        return 0;
    if (GetMessageType(message) != kMsgOptions) {
        delete message;
        return 0;
    }
    // Looks at the first three children by position and then at the id of each, so children with
    // ids 0, 3, 1, 2 yield sections 0 and 1: id 3 is refused and the fourth is not reached.
    for (DWORD i = 0; i < 3; ++i) {
        CProperty* child = message->GetProperty(i);
        if (child == nullptr || child->GetId() >= kRemoteSections)
            continue;
        // The store takes a copy; the message and its nodes go away below.
        CProperty* copy = child->Duplicate();
        DWORD id = 0;
        // A result of 1 means the store now owns the copy; otherwise it is deleted here.
        if (copy != nullptr && m_Store.ReplaceSection(copy, &id) == 1)
            m_Link.PostToWindow(kMsgOptionsChanged, id);
        else
            delete copy;
    }
    m_Link.AdvanceState(message);
    delete message;
    return 1;
}

int CRemoteOptions::Send(DWORD connectionId, CEngineSession* session, CProperty* message) {
    return MessageRouter.Send(connectionId, session, message);
}

int CRemoteOptions::OnConnectStep(Step step) {
    return step == kEngineOptions ? RequestEngineOptions() : 0;
}

int CRemoteOptions::RequestEngineOptions() {
    CProperty* m = CreateEngineMessage(kMsgOptionsRequest, ServiceOptions);
    return m != nullptr ? Send(0, &m_Link, m) : 0;
}

int CRemoteOptions::SendOptions(int section) {
    if (section >= static_cast<int>(kRemoteSections))
        return 0;
    CProperty* m = CreateEngineMessage(kMsgOptions, ServiceOptions);
    if (m == nullptr)
        return 0;
    // A negative section stands for all of them, giving 0 to 2, while section 1 gives just 1 to 1.
    const DWORD first = section < 0 ? 0 : static_cast<DWORD>(section);
    const DWORD last = section < 0 ? kRemoteSections - 1 : first;
    // The lock spans lookup and copying, so a section cannot be replaced between the two; it is
    // released before the send.
    m_Store.Lock();
    for (DWORD id = first; id <= last; ++id) {
        CProperty* node = m_Store.GetSection(id);
        CProperty* copy = node != nullptr ? node->Duplicate() : nullptr;
        if (copy == nullptr)
            continue;
        copy->SetCriticalSection(nullptr, true);
        copy->SetAutoDelete(1); // freed with the message
        copy->SetId(id);
        m->AddProperty(copy, 0);
    }
    m_Store.Unlock();
    if (m->GetPropertyArraySize() == 0) {
        delete m;
        return 0;
    }
    ShowProgress("Updating remote engine options...");
    return Send(0, &m_Link, m);
}

int CRemoteOptions::SaveRemoteWorkspace() {
    CProperty* m = CreateEngineMessage(kMsgSaveWorkspace, ServiceMap);
    if (m == nullptr)
        return 0;
    ShowProgress("Saving remote engine workspace...");
    return Send(0, &m_Link, m);
}

void CRemoteOptions::ShowProgress(const char*) {}
