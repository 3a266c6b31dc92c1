// The worker thread: wait loop, handle set and orderly stop.
#include "loopkit/wthread.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "abandoned.h"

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

CWThread::CWThread() {
    InitializeCriticalSection(&m_csLock);
}

CWThread::~CWThread() {
    CWThread::Destroy();
    // An abandoned worker may still be inside the lock.
    if (!m_bAbandoned.load())
        DeleteCriticalSection(&m_csLock);
}

int CWThread::Create() {
    if (m_hThread || m_bAbandoned.load())
        return 0;
    {
        CriticalSectionLock lock(&m_csLock);
        FreeSets();
        m_dwTimeout = INFINITE;
        m_hChanged = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        if (!m_hChanged)
            return 0;
        try {
            m_phCurHandles = new HANDLE[1]{m_hChanged};
            m_ppCurHandlers = new CHandler* [1] { nullptr };
        } catch (const std::bad_alloc&) {
            FreeSets();
            return 0;
        }
        m_nCurCount = 1;
    }
    m_bStop.store(false);
    DWORD id = 0;
    HANDLE thread = plat::CreateThread(nullptr, 0, ThreadMain, this, 0, &id);
    if (!thread) {
        CriticalSectionLock lock(&m_csLock);
        FreeSets();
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
        m_bStop.store(true);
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
    if (m_bAbandoned.load())
        return; // everything stays for the worker that may still run
    CriticalSectionLock lock(&m_csLock);
    FreeSets();
}

void CWThread::TerminateThread(int attempts) {
    if (!m_hThread)
        return;
    if (OnWorker()) {
        m_bStop.store(true);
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
    // engine); the platform abandons it, or aborts in test runs. Whatever it
    // may still touch stays alive for the rest of the process.
    m_bAbandoned.store(true);
    plat::TerminateThread(m_hThread, 0xFFFFFFFF);
    if (TryEnterCriticalSection(&m_csLock)) {
        loopkit_detail::KeepForAbandoned({m_phCurHandles, m_ppCurHandlers, m_phPendHandles,
                                          m_ppPendHandlers, m_phRetiredHandles,
                                          m_ppRetiredHandlers});
        LeaveCriticalSection(&m_csLock);
    }
    CloseHandle(m_hThread);
    m_hThread = nullptr;
    m_dwThreadId.store(0, std::memory_order_release);
}

DWORD CWThread::ThreadMain(void* object) {
    auto* self = static_cast<CWThread*>(object);
    // Known before Init runs, so that Init's own AddHandle calls take effect at once.
    self->m_dwThreadId.store(GetCurrentThreadId(), std::memory_order_release);
    self->Init();
    self->Run();
    // Nothing of the object is touched after Exit: its owner may free it then.
    return static_cast<DWORD>(self->Exit());
}

void CWThread::Init() {}

void CWThread::Run() {
    m_bRunning.store(1);
    for (;;) {
        if (m_bStop.load(std::memory_order_relaxed))
            return;
        CalcTimeout();
        const DWORD count = m_nCurCount;
        const DWORD r =
            MsgWaitForMultipleObjects(count, m_phCurHandles, FALSE, m_dwTimeout, kWakeMask);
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
                if (!ProcessMsg(&msg))
                    DispatchMessage(&msg);
                if (m_bStop.load(std::memory_order_relaxed))
                    return;
                ++handled;
                const int limit = m_nMsgLimit.load(std::memory_order_relaxed);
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
    if (index == 0) {
        CopyHandles();
        return 1;
    }
    if (index >= m_nCurCount)
        return 0;
    CHandler* handler = m_ppCurHandlers[index];
    if (!handler)
        return 0;
    // The handler gets the address of its entry and may change the set
    // meanwhile: the set it points into lives until it returns.
    const bool outer = !m_bInHandler;
    m_bInHandler = true;
    handler->OnHandle(&m_phCurHandles[index]);
    if (outer) {
        m_bInHandler = false;
        CriticalSectionLock lock(&m_csLock);
        delete[] m_phRetiredHandles;
        delete[] m_ppRetiredHandlers;
        m_phRetiredHandles = nullptr;
        m_ppRetiredHandlers = nullptr;
    }
    return 1;
}

void CWThread::ProcessTimeout() {}

unsigned long CWThread::Exit() {
    return 0;
}

int CWThread::AddHandle(void* handle, CHandler* handler) {
    CriticalSectionLock lock(&m_csLock);
    const bool pending = m_phPendHandles != nullptr;
    const DWORD n = pending ? m_nPendCount : m_nCurCount;
    const HANDLE* handles = pending ? m_phPendHandles : m_phCurHandles;
    CHandler* const* handlers = pending ? m_ppPendHandlers : m_ppCurHandlers;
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
    delete[] m_phPendHandles;
    delete[] m_ppPendHandlers;
    m_phPendHandles = newHandles;
    m_ppPendHandlers = newHandlers;
    m_nPendCount = n + 1;
    if (OnWorker())
        CopyHandles();
    else
        SetEvent(m_hChanged);
    return 1;
}

int CWThread::RemoveHandle(void* handle) {
    CriticalSectionLock lock(&m_csLock);
    const bool pending = m_phPendHandles != nullptr;
    const DWORD n = pending ? m_nPendCount : m_nCurCount;
    const HANDLE* handles = pending ? m_phPendHandles : m_phCurHandles;
    CHandler* const* handlers = pending ? m_ppPendHandlers : m_ppCurHandlers;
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
    delete[] m_phPendHandles;
    delete[] m_ppPendHandlers;
    m_phPendHandles = newHandles;
    m_ppPendHandlers = newHandlers;
    m_nPendCount = n - 1;
    if (OnWorker())
        CopyHandles();
    else
        SetEvent(m_hChanged);
    return 1;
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
    CriticalSectionLock lock(&m_csLock);
    if (!m_phPendHandles)
        return;
    if (m_bInHandler && !m_phRetiredHandles) {
        m_phRetiredHandles = m_phCurHandles;
        m_ppRetiredHandlers = m_ppCurHandlers;
    } else {
        delete[] m_phCurHandles;
        delete[] m_ppCurHandlers;
    }
    m_phCurHandles = m_phPendHandles;
    m_ppCurHandlers = m_ppPendHandlers;
    m_nCurCount = m_nPendCount;
    m_phPendHandles = nullptr;
    m_ppPendHandlers = nullptr;
    m_nPendCount = 0;
}

void CWThread::FreeSets() {
    if (m_hChanged) {
        CloseHandle(m_hChanged);
        m_hChanged = nullptr;
    }
    delete[] m_phCurHandles;
    delete[] m_ppCurHandlers;
    delete[] m_phPendHandles;
    delete[] m_ppPendHandlers;
    delete[] m_phRetiredHandles;
    delete[] m_ppRetiredHandlers;
    m_phCurHandles = m_phPendHandles = m_phRetiredHandles = nullptr;
    m_ppCurHandlers = m_ppPendHandlers = m_ppRetiredHandlers = nullptr;
    m_nCurCount = m_nPendCount = 0;
}

// A wait fails when a handle of the set was closed while still in it. The
// worker would otherwise retry at once for ever, serving nothing, not even the
// quit message: such handles leave the set, with a word on stderr.
void CWThread::DropInvalidHandles() {
    std::vector<HANDLE> stale;
    for (DWORD i = 1; i < m_nCurCount; ++i)
        if (!GetHandleInformation(m_phCurHandles[i], nullptr))
            stale.push_back(m_phCurHandles[i]);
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
