#pragma once
// The sink part of an event viewer: takes events from any thread and hands a
// copy to the viewer's model on the GUI thread. Off the GUI thread the copy
// joins the viewer's queue, and the insertion that makes the queue non-empty
// posts one message 1025 to the viewer's message window, which takes the
// whole queue in order: a burst is neither one message per event nor lost
// when the GUI thread's message queue is full. A viewer closing with copies
// still queued frees them.
#include <atomic>
#include <functional>
#include <mutex>
#include <deque>

#include "engine/eventsink.h"
#include "eventmodel.h"
#include "platform/message.h"

namespace shell {

// Set by the GUI thread while a workspace is open and not closing; events
// are refused otherwise.
extern std::atomic<bool> g_bWorkspaceOpen;

class CEventViewSink : public CEventSink {
public:
    static constexpr plat::UINT kMsgEvent = plat::WM_USER + 1;  // the queue is not empty
    static constexpr plat::UINT kMsgNotify = plat::WM_USER + 2; // wParam: notify code

    explicit CEventViewSink(CEventListModel& model);
    ~CEventViewSink() override;

    // Makes the message window on the calling thread, which becomes the
    // viewer's GUI thread.
    bool Create();
    // Destroys the window and frees the copies still queued for it.
    void Destroy();
    plat::HWND GetWindow() const { return m_hWnd.load(); }

    // The viewer's name; the sink's becomes "<name> (event viewer)".
    void SetViewerName(const std::string& name);

    int OnEvent(CProperty* event) override;
    bool OnNotify(int code) override;

    // Called on the GUI thread after rows were taken (the view refreshes
    // once per pump turn from here).
    std::function<void(bool listed)> m_onInserted;
    // Set from a reload request until its batch begins: events arriving
    // meanwhile are dropped.
    bool m_bReloadPending = false;

    // Copies queued for the GUI thread.
    size_t GetInFlightCount();
    // Tries of a wake-up post that the GUI thread's full queue refused, and
    // the pause between them.
    static constexpr int kPostTries = 100;
    static constexpr plat::DWORD kPostRetryMs = 10;
    // The most items the GUI thread takes in one turn.
    static constexpr size_t kDrainBatch = 1024;

private:
    // One queued item: an event copy, or a notify code (copy null).
    struct Item {
        CProperty* copy;
        int code;
    };
    // Queues an item; false when the view is gone.
    bool Queue(const Item& item);
    // Takes the whole queue, on the GUI thread.
    void Drain();
    static plat::LRESULT Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                              plat::LPARAM lParam);
    void Take(CProperty* copy);
    bool OnGuiThread() const;

    CEventListModel& m_model;
    // Read by posting threads; null once the view closed.
    std::atomic<plat::HWND> m_hWnd{nullptr};
    plat::DWORD m_dwGuiThread = 0;
    std::mutex m_mx;
    std::deque<Item> m_queue;
    // A wake-up is posted and not yet taken.
    bool m_bWakePosted = false;
};

} // namespace shell
