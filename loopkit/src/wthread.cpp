// The worker thread: wait loop, handle set and orderly stop.
#include "loopkit/wthread.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

using namespace plat;

namespace {

// When every queued message is to be handled per wake-up, the loop still turns
// after this many, so that a queue that never runs empty (posters faster than
// the worker) leaves room for the handles and the timeouts.
constexpr int kTurnBatch = 256;

constexpr DWORD kWakeMask = QS_POSTMESSAGE | QS_TIMER | QS_SENDMESSAGE;
constexpr DWORD kQuitWaitMs = 1000;

} // namespace

CHandler::~CHandler() = default;

int CHandler::OnHandle(void**) {
    return 0;
}

CWThread::State::State() {
    InitializeCriticalSection(&lock);
}

CWThread::State::~State() {
    FreeSets();
    DeleteCriticalSection(&lock);
}

void CWThread::State::FreeSets() {
    if (changed) {
        CloseHandle(changed);
        changed = nullptr;
    }
    delete[] curHandles;
    delete[] curHandlers;
    delete[] pendHandles;
    delete[] pendHandlers;
    delete[] retiredHandles;
    delete[] retiredHandlers;
    curHandles = pendHandles = retiredHandles = nullptr;
    curHandlers = pendHandlers = retiredHandlers = nullptr;
    curCount = pendCount = 0;
}

CWThread::CWThread()
    : m_state(std::make_shared<State>()), m_csLock(m_state->lock), m_nMsgLimit(m_state->msgLimit),
      m_bRunning(m_state->running) {
    m_state->object = this;
}

// The state goes with the last of the object and an abandoned worker.
CWThread::~CWThread() {
    CWThread::Destroy();
}

int CWThread::Create() {
    if (m_hThread || Abandoned())
        return 0;
    State& s = *m_state;
    // The lock is held until the id is stored: the worker takes it before it
    // starts, so that it never runs without its id.
    CriticalSectionLock lock(&s.lock);
    s.FreeSets();
    m_dwTimeout = INFINITE;
    s.changed = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (!s.changed)
        return 0;
    try {
        s.curHandles = new HANDLE[1]{s.changed};
        s.curHandlers = new CHandler* [1] { nullptr };
    } catch (const std::bad_alloc&) {
        s.FreeSets();
        return 0;
    }
    s.curCount = 1;
    s.stop.store(false);
    auto* start = new (std::nothrow) std::shared_ptr<State>(m_state);
    if (!start) {
        s.FreeSets();
        return 0;
    }
    DWORD id = 0;
    HANDLE thread = plat::CreateThread(nullptr, 0, ThreadMain, start, 0, &id);
    if (!thread) {
        delete start;
        s.FreeSets();
        return 0;
    }
    m_hThread = thread;
    m_dwThreadId.store(id, std::memory_order_release);
    return 1;
}

void CWThread::Destroy() {
    if (OnWorker()) {
        // The worker cannot wait for its own end: let Run finish; a later
        // Destroy from another thread releases what is left.
        m_state->stop.store(true);
        return;
    }
    if (m_hThread) {
        TerminateThread(3);
        if (m_hThread) {
            CloseHandle(m_hThread);
            m_hThread = nullptr;
        }
        m_dwThreadId.store(0, std::memory_order_release);
    }
    if (Abandoned())
        return; // the sets stay for the worker that may still run
    CriticalSectionLock lock(&m_csLock);
    m_state->FreeSets();
}

void CWThread::TerminateThread(int attempts) {
    if (!m_hThread)
        return;
    if (OnWorker()) {
        m_state->stop.store(true);
        return;
    }
    m_nMsgLimit.store(-1);
    for (int i = 0; i < attempts; ++i) {
        plat::PostThreadMessage(GetThreadID(), kQuitMessage, kQuitParam, kQuitParam);
        if (WaitForSingleObject(m_hThread, kQuitWaitMs) == WAIT_OBJECT_0)
            return;
    }
    if (WaitForSingleObject(m_hThread, 0) == WAIT_OBJECT_0)
        return; // it ended after all
    // A thread that does not stop is never killed (it may hold locks of the
    // engine); the platform abandons it, or aborts in test runs. It keeps its
    // share of the state and leaves as soon as it is back in the loop.
    m_state->abandoned.store(true);
    plat::TerminateThread(m_hThread, 0xFFFFFFFF);
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId.store(0, std::memory_order_release);
}

DWORD CWThread::ThreadMain(void* start) {
    auto* share = static_cast<std::shared_ptr<State>*>(start);
    const std::shared_ptr<State> s = std::move(*share);
    delete share;
    // Every call into the object is preceded by a look at the abandoned
    // flag: once it is set, the object may be gone.
    { CriticalSectionLock lock(&s->lock); } // Create has stored the id
    if (s->abandoned.load())
        return 0xFFFFFFFF;
    CWThread* self = s->object;
    self->m_dwThreadId.store(GetCurrentThreadId(), std::memory_order_release);
    self->Init();
    if (s->abandoned.load())
        return 0xFFFFFFFF;
    self->Run();
    if (s->abandoned.load())
        return 0xFFFFFFFF;
    // Nothing of the object is touched after Exit: its owner may free it then.
    return static_cast<DWORD>(self->Exit());
}

void CWThread::Init() {}

void CWThread::Run() {
    // Between the calls into the object only the state is touched: an
    // abandoned worker finds it alive when its call returns, and leaves.
    const std::shared_ptr<State> s = m_state;
    const auto over = [&s] {
        return s->stop.load(std::memory_order_relaxed) || s->abandoned.load();
    };
    s->running.store(1);
    for (;;) {
        if (over())
            return;
        CalcTimeout();
        if (over())
            return;
        const DWORD timeout = m_dwTimeout;
        const DWORD count = s->curCount;
        const DWORD r = MsgWaitForMultipleObjects(count, s->curHandles, FALSE, timeout, kWakeMask);
        if (over())
            return;
        if (r == WAIT_FAILED) {
            DropInvalidHandles();
        } else if (r == WAIT_TIMEOUT) {
            ProcessTimeout();
        } else if (r == WAIT_OBJECT_0 + count) {
            MSG msg;
            int handled = 0;
            while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == kQuitMessage && msg.wParam == kQuitParam &&
                    msg.lParam == static_cast<LPARAM>(kQuitParam))
                    return;
                const int processed = ProcessMsg(&msg);
                if (over())
                    return;
                if (!processed)
                    DispatchMessage(&msg);
                if (over())
                    return;
                ++handled;
                const int limit = s->msgLimit.load(std::memory_order_relaxed);
                if (handled >= (limit > 0 ? limit : kTurnBatch))
                    break;
            }
        } else if (r < WAIT_OBJECT_0 + count) {
            ProcessHandle(r - WAIT_OBJECT_0);
        }
        // Anything else (an abandoned mutex): wait again.
    }
}

void CWThread::CalcTimeout() {}

int CWThread::ProcessMsg(MSG*) {
    return 0;
}

int CWThread::ProcessHandle(unsigned long index) {
    const std::shared_ptr<State> s = m_state;
    if (index == 0) {
        CopyHandles();
        return 1;
    }
    if (index >= s->curCount)
        return 0;
    CHandler* handler = s->curHandlers[index];
    if (!handler)
        return 0;
    // The handler gets the address of its entry and may change the set
    // meanwhile: the set it points into lives until it returns. After it,
    // only the state is touched (the object may be gone).
    const bool outer = !s->inHandler;
    s->inHandler = true;
    handler->OnHandle(&s->curHandles[index]);
    if (outer) {
        s->inHandler = false;
        CriticalSectionLock lock(&s->lock);
        delete[] s->retiredHandles;
        delete[] s->retiredHandlers;
        s->retiredHandles = nullptr;
        s->retiredHandlers = nullptr;
    }
    return 1;
}

void CWThread::ProcessTimeout() {}

unsigned long CWThread::Exit() {
    return 0;
}

int CWThread::AddHandle(void* handle, CHandler* handler) {
    State& s = *m_state;
    CriticalSectionLock lock(&s.lock);
    const bool pending = s.pendHandles != nullptr;
    const DWORD n = pending ? s.pendCount : s.curCount;
    const HANDLE* handles = pending ? s.pendHandles : s.curHandles;
    CHandler* const* handlers = pending ? s.pendHandlers : s.curHandlers;
    if (!handles || n >= kMaxHandles)
        return 0;
    HANDLE* newHandles = nullptr;
    CHandler** newHandlers = nullptr;
    try {
        newHandles = new HANDLE[n + 1];
        newHandlers = new CHandler*[n + 1];
    } catch (const std::bad_alloc&) {
        delete[] newHandles;
        return 0;
    }
    std::copy(handles, handles + n, newHandles);
    std::copy(handlers, handlers + n, newHandlers);
    newHandles[n] = handle;
    newHandlers[n] = handler;
    InstallPending(newHandles, newHandlers, n + 1);
    return 1;
}

int CWThread::RemoveHandle(void* handle) {
    State& s = *m_state;
    CriticalSectionLock lock(&s.lock);
    const bool pending = s.pendHandles != nullptr;
    const DWORD n = pending ? s.pendCount : s.curCount;
    const HANDLE* handles = pending ? s.pendHandles : s.curHandles;
    CHandler* const* handlers = pending ? s.pendHandlers : s.curHandlers;
    if (!handles)
        return 0;
    DWORD found = 1;
    while (found < n && handles[found] != handle)
        ++found;
    if (found >= n)
        return 0;
    HANDLE* newHandles = nullptr;
    CHandler** newHandlers = nullptr;
    try {
        newHandles = new HANDLE[n - 1];
        newHandlers = new CHandler*[n - 1];
    } catch (const std::bad_alloc&) {
        delete[] newHandles;
        return 0;
    }
    std::copy(handles, handles + found, newHandles);
    std::copy(handles + found + 1, handles + n, newHandles + found);
    std::copy(handlers, handlers + found, newHandlers);
    std::copy(handlers + found + 1, handlers + n, newHandlers + found);
    InstallPending(newHandles, newHandlers, n - 1);
    return 1;
}

// Under the lock: the new set replaces the pending one; it is in force at
// once on the worker, at the worker's next wake-up from another thread.
void CWThread::InstallPending(HANDLE* handles, CHandler** handlers, DWORD count) {
    State& s = *m_state;
    delete[] s.pendHandles;
    delete[] s.pendHandlers;
    s.pendHandles = handles;
    s.pendHandlers = handlers;
    s.pendCount = count;
    if (OnWorker())
        CopyHandles();
    else
        SetEvent(s.changed);
}

int CWThread::PostThreadMessageA(UINT message, WPARAM wParam, LPARAM lParam,
                                 unsigned long retries) {
    BOOL posted = FALSE;
    for (unsigned long i = 0;; ++i) {
        posted = plat::PostThreadMessage(GetThreadID(), message, wParam, lParam);
        if (posted)
            break;
        Sleep(static_cast<DWORD>(std::min<unsigned long>(2 * i + 1, INFINITE - 1)));
        if (i >= retries)
            break;
    }
    return posted;
}

void CWThread::CopyHandles() {
    State& s = *m_state;
    CriticalSectionLock lock(&s.lock);
    if (!s.pendHandles)
        return;
    if (s.inHandler && !s.retiredHandles) {
        s.retiredHandles = s.curHandles;
        s.retiredHandlers = s.curHandlers;
    } else {
        delete[] s.curHandles;
        delete[] s.curHandlers;
    }
    s.curHandles = s.pendHandles;
    s.curHandlers = s.pendHandlers;
    s.curCount = s.pendCount;
    s.pendHandles = nullptr;
    s.pendHandlers = nullptr;
    s.pendCount = 0;
}

// A wait fails when a handle of the set was closed while still in it. The
// worker would otherwise retry at once for ever, serving nothing, not even the
// quit message: such handles leave the set, with a word on stderr.
void CWThread::DropInvalidHandles() {
    const State& s = *m_state;
    std::vector<HANDLE> stale;
    for (DWORD i = 1; i < s.curCount; ++i)
        if (!GetHandleInformation(s.curHandles[i], nullptr))
            stale.push_back(s.curHandles[i]);
    for (HANDLE h : stale) {
        std::fprintf(stderr,
                     "loopkit: thread %u: handle %p was closed while still waited on; "
                     "removed from the set\n",
                     GetCurrentThreadId(), h);
        while (RemoveHandle(h)) {
        }
    }
    if (stale.empty())
        Sleep(1); // a failure of the wait itself: do not spin on it
}
