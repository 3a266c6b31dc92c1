#include "eventhandoff.h"

#include <memory>

#include "engine/event.h"
#include "platform/base.h"
#include "platform/kernel.h"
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
    std::deque<Item> left;
    {
        // Under the lock: a thread that queues checks the window under it.
        std::lock_guard<std::mutex> lock(m_mx);
        if (plat::HWND hwnd = m_hWnd.exchange(nullptr)) {
            plat::SetWindowLongPtr(hwnd, plat::GWLP_USERDATA, 0);
            plat::DestroyWindow(hwnd);
        }
        left.swap(m_queue);
        m_bWakePosted = false;
    }
    // Never to be delivered.
    for (const Item& i : left)
        delete i.copy;
}

void CEventViewSink::SetViewerName(const std::string& name) {
    SetName(name + " (event viewer)");
}

size_t CEventViewSink::GetInFlightCount() {
    std::lock_guard<std::mutex> lock(m_mx);
    size_t n = 0;
    for (const Item& i : m_queue)
        n += i.copy != nullptr;
    return n;
}

bool CEventViewSink::Queue(const Item& item) {
    plat::HWND hwnd = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mx);
        hwnd = m_hWnd.load();
        if (hwnd == nullptr)
            return false;
        m_queue.push_back(item);
        if (m_bWakePosted)
            return true;
        m_bWakePosted = true;
    }
    // One wake-up for the whole queue. A GUI queue that is full for a
    // while is waited out; should it stay full, the items wait in order for
    // the next event's wake-up (or are freed when the view closes).
    for (int tries = 0; tries < kPostTries; ++tries) {
        if (plat::PostMessage(hwnd, kMsgEvent, 0, 0))
            return true;
        if (m_hWnd.load() != hwnd)
            return true; // closed meanwhile: Destroy freed the queue
        plat::Sleep(kPostRetryMs);
    }
    std::lock_guard<std::mutex> lock(m_mx);
    m_bWakePosted = false;
    return true;
}

void CEventViewSink::Drain() {
    std::deque<Item> items;
    bool more = false;
    plat::HWND hwnd = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mx);
        // At most kDrainBatch a turn, so that timers and input keep their
        // turns during a burst; the rest in the next turn.
        if (m_queue.size() <= kDrainBatch) {
            items.swap(m_queue);
        } else {
            const auto cut = m_queue.begin() + static_cast<std::ptrdiff_t>(kDrainBatch);
            items.assign(m_queue.begin(), cut);
            m_queue.erase(m_queue.begin(), cut);
            more = true;
        }
        m_bWakePosted = more;
        hwnd = m_hWnd.load();
    }
    if (more && (hwnd == nullptr || !plat::PostMessage(hwnd, kMsgEvent, 0, 0))) {
        std::lock_guard<std::mutex> lock(m_mx);
        m_bWakePosted = false; // the next event posts again
    }
    m_model.BeginCacheBatch();
    for (const Item& i : items) {
        if (i.copy != nullptr)
            Take(i.copy);
        else
            OnNotify(i.code);
    }
    m_model.EndCacheBatch();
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
        if (Queue({copy, 0}))
            return 1;
        delete copy; // the view is gone
        return 0;
    }
    Take(copy);
    return 1;
}

bool CEventViewSink::OnNotify(int code) {
    if (!OnGuiThread()) {
        // In the same queue as the events, so a batch stays in order.
        Queue({nullptr, code});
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
        self->Drain();
        return 1;
    }
    if (self != nullptr && msg == kMsgNotify)
        self->OnNotify(static_cast<int>(wParam));
    return plat::DefWindowProc(hwnd, msg, wParam, lParam);
}

} // namespace shell
