#include "framework/timer.h"

#include <cstdio>

#include "framework/clock.h"

using namespace plat;

namespace {

// A request carried to the window's thread by RunOnWindowThread.
constexpr UINT kRunMessage = WM_APP + 0x3A5;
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
    m_hWnd = CreateWindowEx(0, kClassName, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                            CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
    if (m_hWnd == nullptr)
        return false;
    m_dwThread = GetCurrentThreadId();
    SetWindowLongPtr(m_hWnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    if (SetTimer(m_hWnd, kTimerId, kTickPeriod, nullptr) == 0)
        return false;
    {
        std::lock_guard<std::mutex> g(m_lock);
        SyncLocked();
    }
    return true;
}

void CTimerList::Destroy() {
    m_dwGuard = 0;
    if (m_hWnd != nullptr) {
        SetWindowLongPtr(m_hWnd, GWLP_USERDATA, 0);
        KillTimer(m_hWnd, kTimerId);
        DestroyWindow(m_hWnd);
        m_hWnd = nullptr;
    }
    if (m_bClassRegistered) {
        UnregisterClass(kClassName, m_hInstance);
        m_bClassRegistered = false;
    }
    std::lock_guard<std::mutex> g(m_lock);
    m_entries.clear();
    m_byOwner.clear();
    m_byKey.clear();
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
        m_entries.emplace(d, Entry{kGuard, start, callback, userData, owner, key});
        try {
            m_byOwner[owner].insert(d);
            m_byKey[key].insert(d);
        } catch (...) {
            UnlinkLocked(m_entries.find(d));
            throw;
        }
        return true;
    } catch (...) {
        return false;
    }
}

void CTimerList::UnlinkLocked(std::map<Due, Entry>::iterator it) {
    if (it == m_entries.end())
        return;
    auto o = m_byOwner.find(it->second.owner);
    if (o != m_byOwner.end()) {
        o->second.erase(it->first);
        if (o->second.empty())
            m_byOwner.erase(o);
    }
    auto k = m_byKey.find(it->second.key);
    if (k != m_byKey.end()) {
        k->second.erase(it->first);
        if (k->second.empty())
            m_byKey.erase(k);
    }
    m_entries.erase(it);
}

DWORD CTimerList::Cancel(int matchBy, const void* owner, int key, void** userData) {
    if (userData != nullptr)
        *userData = nullptr;
    std::lock_guard<std::mutex> g(m_lock);
    const std::set<Due>* candidates = nullptr;
    if (matchBy == kMatchOwner) {
        auto o = m_byOwner.find(owner);
        if (o != m_byOwner.end())
            candidates = &o->second;
    } else if (matchBy == kMatchKey) {
        auto k = m_byKey.find(key);
        if (k != m_byKey.end())
            candidates = &k->second;
    }
    if (candidates == nullptr || candidates->empty())
        return 0;
    auto it = m_entries.find(*candidates->begin());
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

size_t CTimerList::GetCount() const {
    std::lock_guard<std::mutex> g(m_lock);
    return m_entries.size();
}

LRESULT CTimerList::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_TIMER: {
        auto* self = reinterpret_cast<CTimerList*>(GetWindowLongPtr(hwnd, GWLP_USERDATA));
        if (self != nullptr && self->IsValid())
            self->Tick();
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
