#include "wthread.h"

#include <algorithm>
#include <cstdio>
#include <new>

namespace corvel32 {

namespace {

// Wakes the worker for posted, timer and sent input.
constexpr plat::DWORD kWakeMask = plat::QS_POSTMESSAGE | plat::QS_TIMER | plat::QS_SENDMESSAGE;

constexpr loopkit::TimerLimits kTimerLimits{CTimer::kPendingLimit, CTimer::kExpiryLimit,
                                            CTimer::kSlackMs, CTimer::kKeyBuckets};

} // namespace

CWThread::State::State() {
    plat::InitializeCriticalSection(&lock);
}

CWThread::State::~State() {
    Free();
    plat::DeleteCriticalSection(&lock);
}

void CWThread::State::Free() {
    if (!currentHandles.empty() && currentHandles[0])
        plat::CloseHandle(currentHandles[0]);
    currentHandles.clear();
    currentHandlers.clear();
    pendingHandles.clear();
    pendingHandlers.clear();
    pending = false;
}

CWThread::CWThread()
    : m_state(std::make_shared<State>()), m_lock(m_state->lock),
      m_currentHandles(m_state->currentHandles) {
    m_state->object = this;
}

// The state goes with the last of the object and an abandoned worker.
CWThread::~CWThread() {
    Destroy();
}

int CWThread::Create() {
    if (m_hThread || Abandoned())
        return 0; // one runs, or the old worker may still run
    State& s = *m_state;
    // Held until the id is stored: the worker takes the lock before Init.
    plat::CriticalSectionLock lock(&s.lock);
    s.Free();
    s.stop = false;
    m_dwWaitTimeout = plat::INFINITE;
    plat::HANDLE changed = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    if (!changed)
        return 0;
    s.currentHandles.assign(1, changed);
    s.currentHandlers.assign(1, nullptr);
    auto* start = new (std::nothrow) std::shared_ptr<State>(m_state);
    plat::DWORD id = 0;
    m_hThread = start ? plat::CreateThread(nullptr, 0, ThreadMain, start, 0, &id) : nullptr;
    if (!m_hThread) {
        delete start;
        s.Free();
        return 0;
    }
    m_dwThreadId = id;
    return 1;
}

void CWThread::Destroy() {
    if (OnWorker()) {
        // The worker cannot wait for its own end: Run ends at its next turn,
        // and a later Destroy from another thread releases the rest.
        m_state->stop = true;
        return;
    }
    if (m_hThread) {
        TerminateThread(30);
        if (m_hThread) {
            plat::CloseHandle(m_hThread);
            m_hThread = nullptr;
        }
        m_dwThreadId = 0;
    }
    if (Abandoned())
        return; // the sets stay for the worker that may still wake
    plat::CriticalSectionLock lock(&m_lock);
    m_state->Free();
}

plat::DWORD CWThread::ThreadMain(void* start) {
    auto* share = static_cast<std::shared_ptr<State>*>(start);
    const std::shared_ptr<State> s = std::move(*share);
    delete share;
    // Every call into the object comes after a look at the abandoned flag:
    // once it is set, the object may be gone.
    { plat::CriticalSectionLock lock(&s->lock); } // Create has stored the id
    if (s->abandoned)
        return 0xFFFFFFFFu;
    CWThread* self = s->object;
    self->m_dwThreadId = plat::GetCurrentThreadId();
    self->Init();
    if (s->abandoned)
        return 0xFFFFFFFFu;
    self->Run();
    if (s->abandoned)
        return 0xFFFFFFFFu;
    return static_cast<plat::DWORD>(self->Exit());
}

void CWThread::Run() {
    // Between the calls into the object only the state is touched: an
    // abandoned worker finds it alive when its call returns, and leaves.
    const std::shared_ptr<State> s = m_state;
    const auto over = [&s] { return s->stop.load() || s->abandoned.load(); };
    for (;;) {
        if (over())
            return;
        CalcTimeout();
        if (over())
            return;
        // Timers that are due run even while messages keep arriving: a wait
        // with input queued never times out.
        if (m_dwWaitTimeout == 0) {
            ProcessTimeout();
            if (over())
                return;
            CalcTimeout();
            if (over())
                return;
        }
        const plat::DWORD timeout = m_dwWaitTimeout;
        auto count = static_cast<plat::DWORD>(s->currentHandles.size());
        plat::DWORD r = plat::MsgWaitForMultipleObjects(count, s->currentHandles.data(),
                                                        plat::FALSE, timeout, kWakeMask);
        if (over())
            return;
        if (r == plat::WAIT_FAILED) {
            DropInvalidHandles();
            continue;
        }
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
                const int processed = ProcessMsg(&msg);
                if (over())
                    return;
                if (!processed)
                    plat::DispatchMessage(&msg);
                if (over())
                    return;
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
    if (!m_hThread)
        return;
    if (OnWorker()) {
        m_state->stop = true;
        return;
    }
    plat::DWORD id = GetThreadID();
    for (int i = 0; i < attempts; ++i) {
        plat::PostThreadMessage(id, kQuitMessage, kQuitParam,
                                static_cast<plat::LPARAM>(kQuitParam));
        plat::DWORD r = plat::WaitForSingleObject(m_hThread, 100);
        if (r == plat::WAIT_OBJECT_0 || r == plat::WAIT_ABANDONED)
            return;
    }
    if (plat::WaitForSingleObject(m_hThread, 0) == plat::WAIT_OBJECT_0)
        return; // it ended after all
    // No thread is killed: the platform abandons it (a test build aborts).
    m_state->abandoned = true;
    plat::TerminateThread(m_hThread, 0xFFFFFFFFu);
    plat::CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId = 0;
}

int CWThread::ProcessHandle(unsigned long index) {
    const std::shared_ptr<State> s = m_state;
    if (index == 0) {
        CopyHandles();
        return 1;
    }
    if (index >= s->currentHandlers.size() || !s->currentHandlers[index])
        return 0;
    s->currentHandlers[index]->OnHandle(&s->currentHandles[index]);
    return 1;
}

void CWThread::CopyHandles() {
    State& s = *m_state;
    plat::CriticalSectionLock lock(&s.lock);
    if (!s.pending)
        return;
    s.currentHandles.swap(s.pendingHandles);
    s.currentHandlers.swap(s.pendingHandlers);
    s.pendingHandles.clear();
    s.pendingHandlers.clear();
    s.pending = false;
}

template <class F> int CWThread::ChangeHandles(F edit) {
    State& s = *m_state;
    plat::HANDLE changed;
    {
        plat::CriticalSectionLock lock(&s.lock);
        if (s.currentHandles.empty())
            return 0; // not created
        if (!edit(s))
            return 0;
        changed = s.currentHandles[0];
        if (OnWorker()) {
            CopyHandles();
            return 1;
        }
    }
    plat::SetEvent(changed);
    return 1;
}

int CWThread::AddHandle(plat::HANDLE handle, CHandler* handler) {
    return ChangeHandles([&](State& s) {
        if (!s.pending) {
            s.pendingHandles = s.currentHandles;
            s.pendingHandlers = s.currentHandlers;
        }
        if (s.pendingHandles.size() >= kMaxHandles) {
            if (!s.pending) {
                s.pendingHandles.clear();
                s.pendingHandlers.clear();
            }
            return false;
        }
        s.pendingHandles.push_back(handle);
        s.pendingHandlers.push_back(handler);
        s.pending = true;
        return true;
    });
}

int CWThread::RemoveHandle(plat::HANDLE handle) {
    return ChangeHandles([&](State& s) {
        const std::vector<plat::HANDLE>& from = s.pending ? s.pendingHandles : s.currentHandles;
        auto it = std::find(from.begin() + 1, from.end(), handle);
        if (it == from.end())
            return false;
        size_t i = static_cast<size_t>(it - from.begin());
        if (!s.pending) {
            s.pendingHandles = s.currentHandles;
            s.pendingHandlers = s.currentHandlers;
            s.pending = true;
        }
        s.pendingHandles.erase(s.pendingHandles.begin() + static_cast<ptrdiff_t>(i));
        s.pendingHandlers.erase(s.pendingHandlers.begin() + static_cast<ptrdiff_t>(i));
        return true;
    });
}

// A wait fails when a handle of the set was closed while still in it; retried
// at once, it would fail for ever and serve nothing. Such handles leave the
// set, with a word on stderr.
void CWThread::DropInvalidHandles() {
    std::vector<plat::HANDLE> stale;
    {
        plat::CriticalSectionLock lock(&m_state->lock);
        const std::vector<plat::HANDLE>& current = m_state->currentHandles;
        for (size_t i = 1; i < current.size(); ++i)
            if (!plat::GetHandleInformation(current[i], nullptr))
                stale.push_back(current[i]);
    }
    for (plat::HANDLE h : stale) {
        std::fprintf(stderr,
                     "corvel32: thread %u: handle %p was closed while still waited on; "
                     "removed from the set\n",
                     plat::GetCurrentThreadId(), h);
        while (RemoveHandle(h)) {
        }
    }
    if (stale.empty())
        plat::Sleep(1); // a failure of the wait itself: do not spin on it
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
    if (m_hThread || Abandoned())
        return 0;
    {
        std::lock_guard<CShortLock> lock(m_queueLock);
        m_queue.SetLimits(kTimerLimits);
        m_queue.Clear();
        m_nextWakeMs = 0;
    }
    if (!CWThread::Create())
        return 0;
    // Without its event the worker would never wake for a new head timer.
    m_hTimerEvent = MakeTimerEvent();
    if (!m_hTimerEvent || !AddHandle(m_hTimerEvent, nullptr)) {
        CTimer::Destroy();
        return 0;
    }
    return 1;
}

plat::HANDLE CTimer::MakeTimerEvent() {
    return plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
}

void CTimer::Destroy() {
    CWThread::Destroy();
    if (Abandoned() || OnWorker())
        return; // the worker may still use the event and the queue
    if (m_hTimerEvent) {
        plat::CloseHandle(m_hTimerEvent);
        m_hTimerEvent = nullptr;
    }
    std::lock_guard<CShortLock> lock(m_queueLock);
    m_queue.Clear();
}

void CTimer::CalcTimeout() {
    std::lock_guard<CShortLock> lock(m_queueLock);
    m_dwWaitTimeout = m_queue.Timeout();
    m_nextWakeMs = m_dwWaitTimeout == loopkit::TimerCore::kInfinite
                       ? UINT64_MAX
                       : m_queue.Now() + m_dwWaitTimeout;
}

int CTimer::ProcessHandle(unsigned long index) {
    return !CWThread::ProcessHandle(index);
}

void CTimer::ProcessTimeout() {
    m_queueLock.lock();
    // A timer that a callback adds joins this pass when it falls due within
    // the slack, as the timers already queued do.
    m_queue.RunPass(m_queueLock, loopkit::TimerCore::LateAdds::ThisPass);
    m_queueLock.unlock();
}

int CTimer::AddTimerDesc(loopkit::TimerCallback callback, void* user, void* keyPtr,
                         unsigned long keyNum, unsigned long delay, void* owner) {
    bool head = false;
    bool ok;
    {
        std::lock_guard<CShortLock> lock(m_queueLock);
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
    {
        std::lock_guard<CShortLock> lock(m_queueLock);
        m_queue.Remove(match, keyPtr, keyNum, owner, users);
    }
    // A removed head needs no wake-up: the worker's wait ends at the old due
    // time at the latest and finds the new head then (every reply removes
    // one, and a wake each would cost a system call and a switch).
    return 1;
}

size_t CTimer::PendingCount() {
    std::lock_guard<CShortLock> lock(m_queueLock);
    return m_queue.Count();
}

} // namespace corvel32
