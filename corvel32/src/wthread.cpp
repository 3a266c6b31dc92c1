#include "wthread.h"

#include <algorithm>

namespace corvel32 {

namespace {

// Wakes the worker for posted, timer and sent input.
constexpr plat::DWORD kWakeMask = plat::QS_POSTMESSAGE | plat::QS_TIMER | plat::QS_SENDMESSAGE;

constexpr loopkit::TimerLimits kTimerLimits{CTimer::kPendingLimit, CTimer::kExpiryLimit,
                                            CTimer::kSlackMs, CTimer::kKeyBuckets};

struct CsLock {
    plat::CRITICAL_SECTION* cs;
    void lock() { plat::EnterCriticalSection(cs); }
    void unlock() { plat::LeaveCriticalSection(cs); }
};

} // namespace

CWThread::CWThread() {
    plat::InitializeCriticalSection(&m_lock);
}

CWThread::~CWThread() {
    Destroy();
    plat::DeleteCriticalSection(&m_lock);
}

int CWThread::Create() {
    if (m_bAbandoned)
        return 0; // the old worker may still use the sets
    m_bPending = false;
    m_pendingHandles.clear();
    m_pendingHandlers.clear();
    m_dwWaitTimeout = plat::INFINITE;
    plat::HANDLE changed = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    if (!changed)
        return 0;
    m_currentHandles.assign(1, changed);
    m_currentHandlers.assign(1, nullptr);
    plat::DWORD id = 0;
    m_hThread = plat::CreateThread(nullptr, 0, ThreadMain, this, 0, &id);
    if (!m_hThread) {
        plat::CloseHandle(changed);
        m_currentHandles.clear();
        m_currentHandlers.clear();
        return 0;
    }
    m_dwThreadId = id;
    return 1;
}

void CWThread::Destroy() {
    if (m_hThread) {
        TerminateThread(30);
        if (m_hThread) {
            plat::CloseHandle(m_hThread);
            m_hThread = nullptr;
        }
        m_dwThreadId = 0;
    }
    if (m_bAbandoned)
        return; // a worker that may still wake keeps its sets and events
    if (!m_currentHandles.empty())
        plat::CloseHandle(m_currentHandles[0]);
    m_currentHandles.clear();
    m_currentHandlers.clear();
    m_pendingHandles.clear();
    m_pendingHandlers.clear();
    m_bPending = false;
}

plat::DWORD CWThread::ThreadMain(void* object) {
    auto* self = static_cast<CWThread*>(object);
    self->Init();
    self->Run();
    return static_cast<plat::DWORD>(self->Exit());
}

void CWThread::Run() {
    for (;;) {
        CalcTimeout();
        // Timers that are due run even while messages keep arriving: a wait
        // with input queued never times out.
        if (m_dwWaitTimeout == 0) {
            ProcessTimeout();
            CalcTimeout();
        }
        auto count = static_cast<plat::DWORD>(m_currentHandles.size());
        plat::DWORD r = plat::MsgWaitForMultipleObjects(count, m_currentHandles.data(), plat::FALSE,
                                                        m_dwWaitTimeout, kWakeMask);
        if (r == plat::WAIT_FAILED)
            continue;
        if (r == plat::WAIT_TIMEOUT) {
            ProcessTimeout();
            continue;
        }
        if (r == plat::WAIT_OBJECT_0 + count) {
            plat::MSG msg;
            while (plat::PeekMessage(&msg, nullptr, 0, 0, plat::PM_REMOVE)) {
                if (msg.message == kQuitMessage && msg.wParam == kQuitParam &&
                    msg.lParam == static_cast<plat::LPARAM>(kQuitParam))
                    return;
                if (!ProcessMsg(&msg))
                    plat::DispatchMessage(&msg);
            }
            continue;
        }
        if (r < plat::WAIT_OBJECT_0 + count)
            ProcessHandle(r - plat::WAIT_OBJECT_0);
    }
}

unsigned long CWThread::Exit() {
    m_dwThreadId = 0;
    return 0;
}

void CWThread::TerminateThread(int attempts) {
    plat::DWORD id = GetThreadID();
    for (int i = 0; i < attempts; ++i) {
        plat::PostThreadMessage(id, kQuitMessage, kQuitParam,
                                static_cast<plat::LPARAM>(kQuitParam));
        plat::DWORD r = plat::WaitForSingleObject(m_hThread, 100);
        if (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED)
            return;
    }
    // No thread is killed: the platform abandons it (a test build aborts).
    m_bAbandoned = true;
    plat::TerminateThread(m_hThread, 0xFFFFFFFFu);
    plat::CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId = 0;
}

int CWThread::ProcessHandle(unsigned long index) {
    if (index == 0) {
        CopyHandles();
        return 1;
    }
    if (index >= m_currentHandlers.size() || !m_currentHandlers[index])
        return 0;
    m_currentHandlers[index]->OnHandle(&m_currentHandles[index]);
    return 1;
}

void CWThread::CopyHandles() {
    plat::CriticalSectionLock lock(&m_lock);
    if (!m_bPending)
        return;
    m_currentHandles.swap(m_pendingHandles);
    m_currentHandlers.swap(m_pendingHandlers);
    m_pendingHandles.clear();
    m_pendingHandlers.clear();
    m_bPending = false;
}

template <class F> int CWThread::ChangeHandles(F edit) {
    plat::HANDLE changed;
    {
        plat::CriticalSectionLock lock(&m_lock);
        if (m_currentHandles.empty())
            return 0; // not created
        if (!edit())
            return 0;
        changed = m_currentHandles[0];
        if (plat::GetCurrentThreadId() == GetThreadID()) {
            CopyHandles();
            return 1;
        }
    }
    plat::SetEvent(changed);
    return 1;
}

int CWThread::AddHandle(plat::HANDLE handle, CHandler* handler) {
    return ChangeHandles([&] {
        if (!m_bPending) {
            m_pendingHandles = m_currentHandles;
            m_pendingHandlers = m_currentHandlers;
        }
        if (m_pendingHandles.size() >= kMaxHandles) {
            if (!m_bPending) {
                m_pendingHandles.clear();
                m_pendingHandlers.clear();
            }
            return false;
        }
        m_pendingHandles.push_back(handle);
        m_pendingHandlers.push_back(handler);
        m_bPending = true;
        return true;
    });
}

int CWThread::RemoveHandle(plat::HANDLE handle) {
    return ChangeHandles([&] {
        const std::vector<plat::HANDLE>& from = m_bPending ? m_pendingHandles : m_currentHandles;
        auto it = std::find(from.begin() + 1, from.end(), handle);
        if (it == from.end())
            return false;
        size_t i = static_cast<size_t>(it - from.begin());
        if (!m_bPending) {
            m_pendingHandles = m_currentHandles;
            m_pendingHandlers = m_currentHandlers;
            m_bPending = true;
        }
        m_pendingHandles.erase(m_pendingHandles.begin() + static_cast<ptrdiff_t>(i));
        m_pendingHandlers.erase(m_pendingHandlers.begin() + static_cast<ptrdiff_t>(i));
        return true;
    });
}

int CWThread::PostThreadMessageA(plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam,
                                 unsigned long retries) {
    plat::BOOL ok = plat::FALSE;
    for (unsigned long i = 0; i <= retries; ++i) {
        ok = plat::PostThreadMessage(GetThreadID(), msg, wParam, lParam);
        if (ok)
            break;
        plat::Sleep(static_cast<plat::DWORD>(2 * i + 1));
    }
    return ok;
}

// ------------------------------------------------------------------ timer

CTimer::CTimer(const loopkit::TimerClock* clock) : m_queue(kTimerLimits, clock) {}

CTimer::~CTimer() {
    CTimer::Destroy();
}

int CTimer::Create() {
    {
        plat::CriticalSectionLock lock(&m_lock);
        m_queue.SetLimits(kTimerLimits);
        m_queue.Clear();
        m_nextWakeMs = 0;
    }
    int r = CWThread::Create();
    if (!r)
        return 0;
    m_hTimerEvent = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    if (m_hTimerEvent)
        AddHandle(m_hTimerEvent, nullptr);
    return r;
}

void CTimer::Destroy() {
    CWThread::Destroy();
    if (m_bAbandoned)
        return; // the worker may still use the event and the queue
    if (m_hTimerEvent) {
        plat::CloseHandle(m_hTimerEvent);
        m_hTimerEvent = nullptr;
    }
    plat::CriticalSectionLock lock(&m_lock);
    m_queue.Clear();
}

void CTimer::CalcTimeout() {
    plat::CriticalSectionLock lock(&m_lock);
    m_dwWaitTimeout = m_queue.Timeout();
    m_nextWakeMs = m_dwWaitTimeout == loopkit::TimerCore::kInfinite
                       ? UINT64_MAX
                       : m_queue.Now() + m_dwWaitTimeout;
}

int CTimer::ProcessHandle(unsigned long index) {
    return !CWThread::ProcessHandle(index);
}

void CTimer::ProcessTimeout() {
    CsLock lock{&m_lock};
    lock.lock();
    // A timer that a callback adds joins this pass when it falls due within
    // the slack, as the timers already queued do.
    m_queue.RunPass(lock, loopkit::TimerCore::LateAdds::ThisPass);
    lock.unlock();
}

int CTimer::AddTimerDesc(loopkit::TimerCallback callback, void* user, void* keyPtr,
                         unsigned long keyNum, unsigned long delay, void* owner) {
    bool head = false;
    bool ok;
    {
        plat::CriticalSectionLock lock(&m_lock);
        ok = m_queue.Add(callback, user, keyPtr, keyNum, delay, owner, &head);
        // Only a timer due before the worker's wait ends needs a wake-up.
        head = head && m_queue.HeadDue() < m_nextWakeMs;
    }
    if (head && m_hTimerEvent)
        plat::SetEvent(m_hTimerEvent); // the worker's wait must end sooner
    return ok ? 1 : 0;
}

int CTimer::RemoveTimerDesc(unsigned long mode, void* keyPtr, unsigned long keyNum,
                            std::vector<void*>* users, void* owner) {
    loopkit::TimerCore::Match match;
    if (mode == 1)
        match = loopkit::TimerCore::Match::KeyPtr;
    else if (mode == 2)
        match = loopkit::TimerCore::Match::KeyNum;
    else
        return 1;
    bool head = false;
    {
        plat::CriticalSectionLock lock(&m_lock);
        m_queue.Remove(match, keyPtr, keyNum, owner, users, &head);
    }
    // A removed head needs no wake-up: the worker's wait ends at the old due
    // time at the latest and finds the new head then (every reply removes
    // one, and a wake each would cost a system call and a switch).
    (void)head;
    return 1;
}

size_t CTimer::PendingCount() {
    plat::CriticalSectionLock lock(&m_lock);
    return m_queue.Count();
}

} // namespace corvel32
