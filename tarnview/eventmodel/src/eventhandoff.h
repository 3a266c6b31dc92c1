#pragma once
// The sink part of an event viewer: takes events from any thread and hands a
// copy to the viewer's model on the GUI thread. Off the GUI thread the copy
// travels as message 1025 to the viewer's message window; the copies in
// flight are tracked so that a failed post, or a viewer closing with some
// still queued, frees them.
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "engine/eventsink.h"
#include "eventmodel.h"
#include "platform/message.h"

namespace shell {

// Set by the GUI thread while a workspace is open and not closing; events
// are refused otherwise.
extern std::atomic<bool> g_bWorkspaceOpen;

class CEventViewSink : public CEventSink {
public:
    static constexpr plat::UINT kMsgEvent = plat::WM_USER + 1;  // wParam: CProperty*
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

    size_t GetInFlightCount();

private:
    static plat::LRESULT Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                              plat::LPARAM lParam);
    void Take(CProperty* copy);
    bool OnGuiThread() const;

    CEventListModel& m_model;
    // Read by posting threads; null once the view closed.
    std::atomic<plat::HWND> m_hWnd{nullptr};
    plat::DWORD m_dwGuiThread = 0;
    std::mutex m_mx;
    std::unordered_set<CProperty*> m_inFlight;
};

} // namespace shell
