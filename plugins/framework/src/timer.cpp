#include "framework/timer.h"

#include <cstdio>

#include "framework/clock.h"

using namespace plat;

namespace {

// A request carried to the window's thread by RunOnWindowThread.
constexpr UINT kRunMessage = WM_APP + 0x3A5;
// Asks the window's thread to start the tick for an entry scheduled elsewhere.
constexpr UINT kStartTickMessage = WM_APP + 0x3A6;
struct RunRequest {
    void (*fn)(void*);
    void* arg;
};

} // namespace

CTimerList::CTimerList() {
    m_lastReal = BrxGetClock()->GetTickCount64();
    m_dwGuard = kGuard;
}

CTimerList::~CTimerList() {
    Destroy();
}

bool CTimerList::Create(HINSTANCE instance) {
    m_hInstance = instance;
    WNDCLASS wc{};
    wc.lpfnWndProc = &CTimerList::WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    if (RegisterClass(&wc) != 0)
        m_bClassRegistered = true;
    else if (GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return false;
    char title[128];
    snprintf(title, sizeof title, "%s:%08x:%08x", kWindowTitle,
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(this)),
             static_cast<unsigned>(BrxGetClock()->Time()));
    HWND hwnd =
        CreateWindowEx(0, kClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                       CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (hwnd == nullptr)
        return false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_hWnd = hwnd;
        m_dwThread = GetCurrentThreadId();
    }
    SetWindowLongPtr(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    if (SetTimer(m_hWnd, kTimerId, kTickPeriod, nullptr) == 0)
        return false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_bTicking = true;
        SyncLocked();
    }
    return true;
}

void CTimerList::Destroy() {
    m_dwGuard = 0;
    HWND hwnd;
    {
        std::lock_guard<std::mutex> g(m_lock);
        hwnd = m_hWnd;
        m_hWnd = nullptr;
        m_bTicking = false;
    }
    if (hwnd != nullptr) {
        SetWindowLongPtr(hwnd, GWLP_USERDATA, 0);
        KillTimer(hwnd, kTimerId);
        DestroyWindow(hwnd);
    }
    if (m_bClassRegistered) {
        UnregisterClass(kClassName, m_hInstance);
        m_bClassRegistered = false;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.clear();
    m_byOwner.clear();
    m_spareEntries.clear();
    m_spareOwners.clear();
}

ULONGLONG CTimerList::SyncLocked() {
    const ULONGLONG real = BrxGetClock()->GetTickCount64();
    ULONGLONG elapsed = real > m_lastReal ? real - m_lastReal : 0;
    if (elapsed > kStallLimit)
        elapsed = kTickPeriod;
    m_listNow += elapsed;
    m_lastReal = real;
    return m_listNow;
}

namespace {
constexpr size_t kSpareNodes = 256;
} // namespace

bool CTimerList::Schedule(BrxTimerCallback callback, void* userData, const void* owner, int key,
                          DWORD delayMs) {
    try {
        std::lock_guard<std::mutex> g(m_lock);
        const ULONGLONG start = BrxGetClock()->GetTickCount64();
        ULONGLONG due;
        if (m_firingThread != 0 && m_firingThread == GetCurrentThreadId()) {
            // From a callback: counted from the firing entry's due time, so
            // repeating work keeps its phase; 0 waits for the next tick.
            due = delayMs == 0 ? m_tickNow : m_firingDue + delayMs;
        } else {
            due = SyncLocked() + delayMs;
        }
        const Due d{due, m_nextSeq++};
        const Entry e{kGuard, start, callback, userData, owner, key};
        if (!m_spareEntries.empty()) {
            Entries::node_type node = std::move(m_spareEntries.back());
            m_spareEntries.pop_back();
            node.key() = d;
            node.mapped() = e;
            m_entries.insert(std::move(node));
        } else {
            m_entries.emplace(d, e);
        }
        try {
            if (!m_spareOwners.empty()) {
                Owners::node_type node = std::move(m_spareOwners.back());
                m_spareOwners.pop_back();
                node.key() = owner;
                node.mapped() = d;
                m_byOwner.insert(std::move(node));
            } else {
                m_byOwner.emplace(owner, d);
            }
        } catch (...) {
            m_entries.erase(d);
            throw;
        }
        StartTickingLocked();
        return true;
    } catch (...) {
        return false;
    }
}

void CTimerList::UnlinkLocked(Entries::iterator it) {
    if (it == m_entries.end())
        return;
    const Due d = it->first;
    auto range = m_byOwner.equal_range(it->second.owner);
    for (auto o = range.first; o != range.second; ++o) {
        if (o->second.time == d.time && o->second.seq == d.seq) {
            auto node = m_byOwner.extract(o);
            if (m_spareOwners.size() < kSpareNodes)
                m_spareOwners.push_back(std::move(node));
            break;
        }
    }
    auto node = m_entries.extract(it);
    if (m_spareEntries.size() < kSpareNodes)
        m_spareEntries.push_back(std::move(node));
}

DWORD CTimerList::Cancel(int matchBy, const void* owner, int key, void** userData) {
    if (userData != nullptr)
        *userData = nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    Entries::iterator it = m_entries.end();
    if (matchBy == kMatchOwner) {
        // The owner's first entry in firing order.
        auto range = m_byOwner.equal_range(owner);
        const Due* first = nullptr;
        for (auto o = range.first; o != range.second; ++o)
            if (first == nullptr || o->second < *first)
                first = &o->second;
        if (first != nullptr)
            it = m_entries.find(*first);
    } else if (matchBy == kMatchKey) {
        for (it = m_entries.begin(); it != m_entries.end() && it->second.key != key; ++it) {
        }
    }
    if (it == m_entries.end())
        return 0;
    if (userData != nullptr)
        *userData = it->second.userData;
    const ULONGLONG now = BrxGetClock()->GetTickCount64();
    const ULONGLONG since = now > it->second.start ? now - it->second.start : 0;
    UnlinkLocked(it);
    return static_cast<DWORD>(since);
}

void CTimerList::Tick() {
    std::unique_lock<std::mutex> g(m_lock);
    if (m_firingThread != 0)
        return; // a callback that pumps messages does not tick again
    const ULONGLONG now = SyncLocked();
    const ULONGLONG firstNewSeq = m_nextSeq;
    m_tickNow = now;
    while (!m_entries.empty()) {
        auto it = m_entries.begin();
        const Due d = it->first;
        if (d.time > now)
            break;
        // Entries scheduled during this tick fire in it only when they are
        // due before its time; the rest wait for the next tick.
        if (d.seq >= firstNewSeq && d.time >= now)
            break;
        const Entry e = it->second;
        UnlinkLocked(it);
        if (e.guard != kGuard)
            continue;
        m_firingThread = GetCurrentThreadId();
        m_firingDue = d.time;
        g.unlock();
        try {
            e.callback(e.userData);
        } catch (...) {
            // A callback's failure stays with it.
        }
        g.lock();
        m_firingThread = 0;
    }
}

void CTimerList::StartTickingLocked() {
    if (m_bTicking || m_hWnd == nullptr)
        return;
    m_bTicking = true;
    if (GetCurrentThreadId() == m_dwThread)
        SetTimer(m_hWnd, kTimerId, kTickPeriod, nullptr);
    else
        PostMessage(m_hWnd, kStartTickMessage, 0, 0);
}

void CTimerList::StopTickingWhenIdle() {
    std::lock_guard<std::mutex> g(m_lock);
    if (!m_entries.empty() || m_hWnd == nullptr)
        return;
    KillTimer(m_hWnd, kTimerId);
    m_bTicking = false;
}

void CTimerList::StartTickingOnWindow() {
    std::lock_guard<std::mutex> g(m_lock);
    if (m_bTicking && m_hWnd != nullptr)
        SetTimer(m_hWnd, kTimerId, kTickPeriod, nullptr);
}

bool CTimerList::IsTicking() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_bTicking;
}

size_t CTimerList::GetCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_entries.size();
}

LRESULT CTimerList::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_TIMER: {
        auto* self = reinterpret_cast<CTimerList*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
        if (self != nullptr && self->IsValid()) {
            self->Tick();
            self->StopTickingWhenIdle();
        }
        return 0;
    }
    case kStartTickMessage: {
        auto* self = reinterpret_cast<CTimerList*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
        if (self != nullptr && self->IsValid())
            self->StartTickingOnWindow();
        return 0;
    }
    case kRunMessage: {
        auto* req = reinterpret_cast<RunRequest*>(lParam);
        if (req != nullptr)
            req->fn(req->arg);
        return 1;
    }
    case WM_CREATE:
    case WM_DESTROY:
        return 0;
    default:
        return DefWindowProc(hwnd, msg, wParam, lParam);
    }
}

bool CTimerList::RunOnWindow(HWND window, void (*fn)(void*), void* arg) {
    const DWORD thread = GetWindowThreadProcessId(window, nullptr);
    if (thread == 0)
        return false;
    if (thread == GetCurrentThreadId()) {
        fn(arg);
        return true;
    }
    RunRequest req{fn, arg};
    return SendMessage(window, kRunMessage, 0, reinterpret_cast<LPARAM>(&req)) == 1;
}
