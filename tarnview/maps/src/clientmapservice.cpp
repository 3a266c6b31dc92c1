// The map service of the open workspace: router entry 2.
#include "maps/clientmapservice.h"

#include "engine/modulemng.h"
#include "maps/clientmapdoc.h"
#include "treeval/property.h"

using plat::CriticalSectionLock;

// The thread that constructs the service is taken for the GUI thread, so it must be created there.
CClientMapService::CClientMapService() : m_guiThread(std::this_thread::get_id()) {}

CClientMapService::~CClientMapService() {
    std::deque<QueuedItem> left;
    {
        CriticalSectionLock lock(&EngineLock);
        left.swap(m_queue);
    }
    // The messages still queued belong to the service. They were swapped out under the lock and
    // are deleted after it is released.
    for (QueuedItem& item : left)
        delete item.message;
}

void CClientMapService::SetDocument(CClientMapDoc* doc) {
    CriticalSectionLock lock(&EngineLock);
    m_pDoc = doc;
}

IMapDocument* CClientMapService::GetMapDocument() {
    return m_pDoc;
}

// Takes ownership of message on every path: it is queued, handled or deleted, and the caller must
// not touch it afterwards. 0 means that no document was there to receive it.
int CClientMapService::OnMessage(plat::DWORD connectionId, CEngineSession* session,
                                 CProperty* message) {
    if (std::this_thread::get_id() != m_guiThread) {
        bool wake = false;
        {
            CriticalSectionLock lock(&EngineLock);
            if (m_pDoc != nullptr) {
                m_queue.push_back({message, connectionId, session});
                // Only the step from empty to one entry wakes the GUI thread, since
                // ProcessQueuedMessages runs until the queue is empty: three quick messages need
                // one wake. The call itself is made after the lock is released.
                wake = m_queue.size() == 1;
                message = nullptr;
            }
        }
        if (message != nullptr) {
            delete message;
            return 0;
        }
        if (wake && m_wake)
            m_wake();
        return 1;
    }
    bool haveDoc = false;
    {
        CriticalSectionLock lock(&EngineLock);
        haveDoc = m_pDoc != nullptr;
    }
    if (!haveDoc) {
        delete message;
        return 0;
    }
    Handle(message);
    return 1;
}

// Must run on the GUI thread; elsewhere OnMessage would put each message straight back into the
// queue. The lock is dropped before handling, so other threads can go on adding. Without a
// document it stops with 0 and leaves the rest queued.
int CClientMapService::ProcessQueuedMessages() {
    for (;;) {
        QueuedItem item{};
        {
            CriticalSectionLock lock(&EngineLock);
            if (m_pDoc == nullptr)
                return 0;
            if (m_queue.empty())
                return 1;
            item = m_queue.front();
            m_queue.pop_front();
        }
        OnMessage(item.connectionId, item.session, item.message);
    }
}

size_t CClientMapService::GetQueuedCount() {
    CriticalSectionLock lock(&EngineLock);
    return m_queue.size();
}

void CClientMapService::Handle(CProperty* message) {
    // The map messages of a remote engine are applied once the engine link
    // exists; until then a message has no effect.
    ++m_nHandled;
    delete message;
}
