#pragma once
// The handler of the engine's map service (router entry 2) while a
// workspace is open. The module threads find the open document through it
// (IMapService) under EngineLock; messages of the remote engine that arrive
// on another thread are queued under the same lock and drained on the GUI
// thread after one wake-up.
#include <deque>
#include <functional>
#include <thread>

#include "engine/mapservice.h"
#include "engine/servicehandler.h"
#include "platform/types.h"

class CClientMapDoc;
class CProperty;
class CEngineSession;

class CClientMapService : public CServiceHandler, public IMapService {
public:
    // Made on the GUI thread: the thread whose messages are handled at once.
    CClientMapService();
    // Deletes every queued message.
    ~CClientMapService() override;

    // Set by the opener; cleared under EngineLock before the document goes,
    // so that no module thread reaches it afterwards.
    void SetDocument(CClientMapDoc* doc);
    IMapDocument* GetMapDocument() override; // EngineLock held by the caller
    // Posts the GUI thread's wake-up (main-window message 1029).
    std::function<void()> m_wake;

    // Without a document the message is deleted (0). Off the GUI thread it
    // is queued, and the wake-up posted when the queue was empty; on the GUI
    // thread it is handled and deleted. 1.
    int OnMessage(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;
    // On the GUI thread: hands every queued message to OnMessage. 0 without
    // a document, else 1.
    int ProcessQueuedMessages();
    size_t GetQueuedCount();
    // Messages handled on the GUI thread so far.
    size_t GetHandledCount() const { return m_nHandled; }

private:
    struct QueuedItem {
        CProperty* message;
        plat::DWORD connectionId;
        CEngineSession* session;
    };
    void Handle(CProperty* message);

    CClientMapDoc* m_pDoc = nullptr; // under EngineLock
    std::deque<QueuedItem> m_queue;  // under EngineLock
    std::thread::id m_guiThread;
    size_t m_nHandled = 0;
};
