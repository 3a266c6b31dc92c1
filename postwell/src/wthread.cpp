#include "wthread.h"

#include <algorithm>
#include <cstdio>

namespace postwell {

namespace {

constexpr plat::DWORD kWakeMask = plat::QS_POSTMESSAGE | plat::QS_TIMER | plat::QS_SENDMESSAGE;
constexpr int kMessageBatch = 256;
constexpr plat::DWORD kQuitWaitMs = 1000;

struct CsLock {
    plat::CRITICAL_SECTION* cs;
    void lock() { plat::EnterCriticalSection(cs); }
    void unlock() { plat::LeaveCriticalSection(cs); }
};

// What the new thread receives: the object, its own reference to the
// state, and the event it sets once its message queue exists.
struct StartBlock {
    CWThread* self;
    std::shared_ptr<void> keep;
    plat::HANDLE ready;
};

} // namespace

CWThread::State::State() {
    plat::InitializeCriticalSection(&lock);
}

CWThread::State::~State() {
    plat::DeleteCriticalSection(&lock);
}

CWThread::CWThread() : m_state(std::make_shared<State>()) {}

CWThread::~CWThread() {
    CWThread::Destroy();
}

int CWThread::Create() {
    if (m_hThread || m_bAbandoned)
        return 0;
    auto state = std::make_shared<State>();
    plat::HANDLE ready = plat::CreateEvent(nullptr, plat::TRUE, plat::FALSE, nullptr);
    if (!ready)
        return 0;
    m_state = state;
    m_dwTimeout = plat::INFINITE;
    auto* start = new StartBlock{this, state, ready};
    plat::DWORD id = 0;
    m_hThread = plat::CreateThread(nullptr, 0, ThreadMain, start, 0, &id);
    if (!m_hThread) {
        delete start;
        plat::CloseHandle(ready);
        return 0;
    }
    // The worker stores it too, before anything of its own runs; whichever
    // comes first, callers see the id once Create returns.
    m_state->threadId.store(id, std::memory_order_release);
    // Messages posted from now on reach the worker's queue: wake-ups and
    // requests are never lost to a queue not made yet.
    plat::HANDLE both[2] = {ready, m_hThread};
    plat::WaitForMultipleObjects(2, both, plat::FALSE, plat::INFINITE);
    plat::CloseHandle(ready);
    return 1;
}

void CWThread::Destroy() {
    if (!m_hThread)
        return;
    if (OnWorker()) {
        // The worker cannot wait for its own end: the loop ends at its next
        // turn, and a later Destroy from another thread collects it.
        m_state->stop.store(true);
        return;
    }
    m_state->stop.store(true);
    Wake();
    bool ended = false;
    for (int i = 0; i < 3 && !ended; ++i) {
        plat::PostThreadMessage(GetThreadID(), kQuitMessage, kQuitParam,
                                static_cast<plat::LPARAM>(kQuitParam));
        ended = plat::WaitForSingleObject(m_hThread, kQuitWaitMs) == plat::WAIT_OBJECT_0;
    }
    if (!ended) {
        std::lock_guard exit(m_state->exitMu);
        ended = plat::WaitForSingleObject(m_hThread, 0) == plat::WAIT_OBJECT_0;
        if (!ended)
            m_state->abandoned = true;
    }
    if (!ended) {
        // Never killed (it may hold locks); it keeps its own reference to
        // the state. The object cannot start another worker.
        m_bAbandoned = true;
        plat::TerminateThread(m_hThread, 0xFFFFFFFFu);
    }
    plat::CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_state->threadId.store(0, std::memory_order_release);
}

plat::DWORD CWThread::ThreadMain(void* start) {
    auto* block = static_cast<StartBlock*>(start);
    CWThread* self = block->self;
    std::shared_ptr<State> state = self->m_state;
    plat::HANDLE ready = block->ready;
    delete block;
    state->threadId.store(plat::GetCurrentThreadId(), std::memory_order_release);
    plat::MSG msg;
    plat::PeekMessage(&msg, nullptr, 0, 0, plat::PM_NOREMOVE); // makes the queue
    plat::SetEvent(ready);                                     // Create closes it once this returns
    self->Init();
    self->Run();
    std::lock_guard exit(state->exitMu);
    if (state->abandoned)
        return 0xFFFFFFFFu; // the object may be gone
    return static_cast<plat::DWORD>(self->Exit());
}

void CWThread::Run() {
    std::shared_ptr<State> state = m_state;
    std::vector<plat::HANDLE> handles;
    std::vector<CHandler*> handlers;
    unsigned version = ~0u;
    for (;;) {
        if (state->stop.load())
            return;
        {
            plat::CriticalSectionLock lock(&state->lock);
            if (version != state->version) {
                handles = state->handles;
                handlers = state->handlers;
                version = state->version;
            }
        }
        CalcTimeout();
        if (m_dwTimeout == 0) {
            // Due timers run even while input keeps coming.
            ProcessTimeout();
            CalcTimeout();
        }
        const auto count = static_cast<plat::DWORD>(handles.size());
        const plat::DWORD r = plat::MsgWaitForMultipleObjects(count, handles.data(), plat::FALSE,
                                                              m_dwTimeout, kWakeMask);
        if (r == plat::WAIT_FAILED) {
            // A handle closed while still in the set: it leaves the set. A
            // failure of the wait itself must not turn into a busy loop.
            bool dropped = false;
            for (plat::DWORD i = 0; i < count; ++i)
                if (!plat::GetHandleInformation(handles[i], nullptr)) {
                    std::fprintf(stderr, "postwell: a closed handle left the wait set\n");
                    RemoveHandle(handles[i]);
                    dropped = true;
                }
            if (!dropped)
                plat::Sleep(10);
            continue;
        }
        if (r == plat::WAIT_TIMEOUT) {
            ProcessTimeout();
        } else if (r == plat::WAIT_OBJECT_0 + count) {
            plat::MSG msg;
            for (int n = 0;
                 n < kMessageBatch && plat::PeekMessage(&msg, nullptr, 0, 0, plat::PM_REMOVE);
                 ++n) {
                if (msg.message == kQuitMessage && msg.wParam == kQuitParam &&
                    msg.lParam == static_cast<plat::LPARAM>(kQuitParam))
                    return;
                if (!msg.hwnd && msg.message == kWakeMessage && msg.wParam == kWakeParam)
                    continue; // the set or the timers changed: the next turn looks
                if (!ProcessMsg(&msg))
                    plat::DispatchMessage(&msg);
                if (state->stop.load())
                    return;
            }
        } else if (r < plat::WAIT_OBJECT_0 + count) {
            if (handlers[r])
                handlers[r]->OnHandle(&handles[r]);
        }
    }
}

int CWThread::AddHandle(plat::HANDLE handle, CHandler* handler) {
    std::shared_ptr<State> state = m_state;
    {
        plat::CriticalSectionLock lock(&state->lock);
        if (!handle || state->threadId.load() == 0 || state->handles.size() >= kMaxHandles)
            return 0;
        state->handles.push_back(handle);
        state->handlers.push_back(handler);
        ++state->version;
    }
    Wake();
    return 1;
}

int CWThread::RemoveHandle(plat::HANDLE handle) {
    std::shared_ptr<State> state = m_state;
    {
        plat::CriticalSectionLock lock(&state->lock);
        auto& hs = state->handles;
        auto it = std::find(hs.begin(), hs.end(), handle);
        if (it == hs.end())
            return 0;
        const auto i = it - hs.begin();
        hs.erase(it);
        state->handlers.erase(state->handlers.begin() + i);
        ++state->version;
    }
    Wake();
    return 1;
}

void CWThread::Wake() {
    // A full queue wakes the worker too; a worker that has ended needs none.
    const plat::DWORD id = GetThreadID();
    if (id != 0 && id != plat::GetCurrentThreadId())
        plat::PostThreadMessage(id, kWakeMessage, kWakeParam, 0);
}

int CWThread::PostThreadMessageA(plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam,
                                 unsigned long retries) {
    for (unsigned long i = 0;; ++i) {
        if (plat::PostThreadMessage(GetThreadID(), msg, wParam, lParam))
            return 1;
        if (i >= retries)
            return 0;
        plat::Sleep(static_cast<plat::DWORD>(2 * i + 1));
    }
}

// ------------------------------------------------------------------ timer

CTimer::CTimer(const loopkit::TimerClock* clock)
    : m_timers(std::make_shared<TimerState>(clock)), m_pClock(clock) {}

CTimer::~CTimer() {
    CTimer::Destroy();
}

int CTimer::Create() {
    if (m_hThread || m_bAbandoned)
        return 0;
    m_timers = std::make_shared<TimerState>(m_pClock);
    return CWThread::Create();
}

void CTimer::Destroy() {
    CWThread::Destroy();
    if (m_bAbandoned || OnWorker())
        return; // the worker keeps its own reference to the queue
    plat::CriticalSectionLock lock(&m_state->lock);
    m_timers->queue.Clear();
}

int CTimer::AddTimerDesc(loopkit::TimerCallback callback, void* user, void* keyPtr,
                         unsigned long keyNum, unsigned long delay) {
    std::shared_ptr<State> state = m_state;
    std::shared_ptr<TimerState> timers = m_timers;
    bool head = false;
    bool ok;
    {
        plat::CriticalSectionLock lock(&state->lock);
        ok = timers->queue.Add(callback, user, keyPtr, keyNum, delay, nullptr, &head);
    }
    if (head)
        Wake(); // the worker may sleep past the new timer
    return ok ? 1 : 0;
}

void CTimer::RemoveTimerDesc(void* keyPtr, unsigned long keyNum) {
    std::shared_ptr<State> state = m_state;
    plat::CriticalSectionLock lock(&state->lock);
    m_timers->queue.Remove(loopkit::TimerCore::Match::BothKeys, keyPtr, keyNum, nullptr, nullptr);
}

void CTimer::CalcTimeout() {
    plat::CriticalSectionLock lock(&m_state->lock);
    m_dwTimeout = m_timers->queue.Timeout();
}

void CTimer::ProcessTimeout() {
    std::shared_ptr<State> state = m_state;
    std::shared_ptr<TimerState> timers = m_timers;
    CsLock lock{&state->lock};
    lock.lock();
    timers->queue.RunPass(lock);
    lock.unlock();
}

} // namespace postwell
