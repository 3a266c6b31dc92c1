#include "eventhandoff.h"

#include <memory>

#include "engine/event.h"
#include "platform/base.h"
#include "treeval/property.h"

namespace shell {

std::atomic<bool> g_bWorkspaceOpen{false};

namespace {
const char kViewWindowClass[] = "TarnviewEventView";
}

CEventViewSink::CEventViewSink(CEventListModel& model) : m_model(model) {}

CEventViewSink::~CEventViewSink() {
    Destroy();
}

bool CEventViewSink::Create() {
    static const bool registered = [] {
        plat::WNDCLASS wc{};
        wc.lpfnWndProc = Proc;
        wc.lpszClassName = kViewWindowClass;
        return plat::RegisterClass(&wc) != 0;
    }();
    if (!registered || m_hWnd.load() != nullptr)
        return false;
    m_dwGuiThread = plat::GetCurrentThreadId();
    plat::HWND hwnd = plat::CreateWindowEx(0, kViewWindowClass, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                           nullptr, nullptr);
    if (hwnd == nullptr)
        return false;
    plat::SetWindowLongPtr(hwnd, plat::GWLP_USERDATA, reinterpret_cast<plat::LONG_PTR>(this));
    m_hWnd = hwnd;
    return true;
}

void CEventViewSink::Destroy() {
    if (plat::HWND hwnd = m_hWnd.exchange(nullptr)) {
        plat::SetWindowLongPtr(hwnd, plat::GWLP_USERDATA, 0);
        plat::DestroyWindow(hwnd);
    }
    // Posts now fail; what was queued will never be delivered.
    std::unordered_set<CProperty*> left;
    {
        std::lock_guard<std::mutex> lock(m_mx);
        left.swap(m_inFlight);
    }
    for (CProperty* p : left)
        delete p;
}

void CEventViewSink::SetViewerName(const std::string& name) {
    SetName(name + " (event viewer)");
}

size_t CEventViewSink::GetInFlightCount() {
    std::lock_guard<std::mutex> lock(m_mx);
    return m_inFlight.size();
}

bool CEventViewSink::OnGuiThread() const {
    return plat::GetCurrentThreadId() == m_dwGuiThread;
}

int CEventViewSink::OnEvent(CProperty* event) {
    if (!g_bWorkspaceOpen.load(std::memory_order_acquire) || event == nullptr)
        return 0;
    CProperty* copy = DuplicateEvent(event);
    if (copy == nullptr)
        return 0;
    if (!OnGuiThread()) {
        {
            std::lock_guard<std::mutex> lock(m_mx);
            m_inFlight.insert(copy);
        }
        // A null window would post to this thread: no window, no post.
        const plat::HWND hwnd = m_hWnd.load();
        if (hwnd != nullptr &&
            plat::PostMessage(hwnd, kMsgEvent, reinterpret_cast<plat::WPARAM>(copy), 0))
            return 1;
        // Not delivered: free it unless a closing view already did.
        bool mine;
        {
            std::lock_guard<std::mutex> lock(m_mx);
            mine = m_inFlight.erase(copy) == 1;
        }
        if (mine)
            delete copy;
        return 0;
    }
    Take(copy);
    return 1;
}

bool CEventViewSink::OnNotify(int code) {
    if (!OnGuiThread()) {
        if (const plat::HWND hwnd = m_hWnd.load())
            plat::PostMessage(hwnd, kMsgNotify, static_cast<plat::WPARAM>(code), 0);
        return true;
    }
    if (code == kNotifyBatchBegin)
        m_bReloadPending = false;
    else if (code == kNotifyBatchEnd)
        m_model.m_bLoading = false;
    return true;
}

void CEventViewSink::Take(CProperty* copy) {
    std::unique_ptr<CProperty> owned(copy);
    if (m_bReloadPending)
        return;
    const bool listed = m_model.InsertEvent(copy, true);
    if (m_onInserted)
        m_onInserted(listed);
}

plat::LRESULT CEventViewSink::Proc(plat::HWND hwnd, plat::UINT msg, plat::WPARAM wParam,
                                   plat::LPARAM lParam) {
    auto* self =
        reinterpret_cast<CEventViewSink*>(plat::GetWindowLongPtr(hwnd, plat::GWLP_USERDATA));
    if (self != nullptr && msg == kMsgEvent) {
        auto* copy = reinterpret_cast<CProperty*>(wParam);
        bool mine;
        {
            std::lock_guard<std::mutex> lock(self->m_mx);
            mine = self->m_inFlight.erase(copy) == 1;
        }
        if (mine)
            self->Take(copy);
        return 1;
    }
    if (self != nullptr && msg == kMsgNotify)
        self->OnNotify(static_cast<int>(wParam));
    return plat::DefWindowProc(hwnd, msg, wParam, lParam);
}

} // namespace shell
