#pragma once
// The worker thread every engine thread derives from: one thread that waits at
// once on a set of wait handles and on its own message queue, hands thread
// messages to ProcessMsg, dispatches the messages of windows created on it
// (socket notification windows), calls the handler of a signalled handle, and
// stops on the quit message.
#include <atomic>
#include <memory>

#include "platform/base.h"
#include "platform/export.h"
#include "platform/kernel.h"
#include "platform/message.h"
#include "platform/types.h"

// An object that serves one or more wait handles of a CWThread.
class HV_EXPORT CHandler {
public:
    virtual ~CHandler();
    // Called on the worker thread when a handle of this handler is signalled;
    // `handle` points at that handle's entry of the set, so that one handler
    // can tell its handles apart. Non-zero when the handle was one of its own.
    // The handler may add and remove handles meanwhile, its own included;
    // *handle stays readable until it returns.
    virtual int OnHandle(void** handle);
};

class HV_EXPORT CWThread {
public:
    // The most handles one set holds, the internal handles-changed event
    // included: the most that one wait on handles and messages accepts.
    static constexpr plat::DWORD kMaxHandles = 63;
    // The quit message: WM_USER with wParam and lParam both 1024.
    static constexpr plat::UINT kQuitMessage = plat::WM_USER;
    static constexpr plat::WPARAM kQuitParam = 1024;

    CWThread();
    // Stops the thread (Destroy). A subclass calls Destroy in its own
    // destructor, so that the thread never runs into a half-destroyed object.
    virtual ~CWThread();
    CWThread(const CWThread&) = delete;
    CWThread& operator=(const CWThread&) = delete;

    // Starts the worker: Init, Run and Exit run on it. 1 when it runs, 0 when
    // it could not start (or one already runs).
    virtual int Create();
    // Stops the worker (TerminateThread with 3 attempts) and releases the
    // handle set and the internal event; the object can be created again.
    // Called on the worker itself, it only asks Run to end.
    virtual void Destroy();

    // Adds a handle to wait on, with the handler that serves it; the worker
    // never closes or checks it. From the worker the handle is in force before
    // this returns, from another thread from the worker's next wake-up on.
    // 0 when the set already holds kMaxHandles.
    int AddHandle(void* handle, CHandler* handler);
    // Removes the first entry of the handle (never the internal event); 0 when
    // it is not in the set. Remove a handle before closing it.
    int RemoveHandle(void* handle);
    // The worker's id; 0 while no thread runs.
    plat::DWORD GetThreadID() const { return m_dwThreadId.load(std::memory_order_acquire); }
    // Posts to the worker's queue, trying again up to `retries` more times with
    // pauses of 1, 3, 5, ... ms. Non-zero when posted.
    int PostThreadMessageA(plat::UINT message, plat::WPARAM wParam, plat::LPARAM lParam,
                           unsigned long retries);

    // Stops the worker from another thread: up to `attempts` quit messages,
    // each followed by a wait of 1 s for the thread to end. A thread that did
    // not end is abandoned (never killed: it may hold locks); the object
    // cannot be created again then, and its owner may free it. What the
    // worker's loop touches (the handle sets, the internal event, the lock)
    // lives in State, which the worker owns a share of; once the call it is
    // stuck in returns, the worker leaves without calling into the object
    // again (not even Exit). What that call itself touches is its own affair.
    virtual void TerminateThread(int attempts);

protected:
    // First step on the new thread; the base does nothing.
    virtual void Init();
    // The wait loop; ends on the quit message.
    virtual void Run();
    // Sets m_dwTimeout before each wait; the base leaves it as it is.
    virtual void CalcTimeout();
    // Each message taken from the queue; non-zero when handled, otherwise the
    // message is dispatched. The base returns 0.
    virtual int ProcessMsg(plat::MSG* msg);
    // The signalled handle at `index` of the set: index 0 takes over a changed
    // set (1); any other calls its handler (1), or gives 0 when it has none.
    virtual int ProcessHandle(unsigned long index);
    // A wait timed out; the base does nothing.
    virtual void ProcessTimeout();
    // Last step on the thread; its result is the thread's exit code. A
    // subclass releases its per-thread objects and then calls the base.
    virtual unsigned long Exit();

    // Under the lock: the pending set, when there is one, becomes current.
    void CopyHandles();
    static plat::DWORD ThreadMain(void* start);
    // The worker did not stop when asked and was left running.
    bool Abandoned() const { return m_state->abandoned.load(); }
    bool OnWorker() const { return GetThreadID() == plat::GetCurrentThreadId(); }

    // What the worker's loop touches between its calls into the object. The
    // object and its running worker own it together, so that an abandoned
    // worker finds it alive after its owner freed the object.
    struct State {
        State();
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        void FreeSets();

        // Guards the pending set and the swap; recursive.
        plat::CRITICAL_SECTION lock;
        // The handles-changed event (entry 0 of the current set), kept apart
        // so that other threads signal it without reading the worker's arrays.
        plat::HANDLE changed = nullptr;
        plat::HANDLE* curHandles = nullptr;
        CHandler** curHandlers = nullptr;
        plat::DWORD curCount = 0;
        plat::HANDLE* pendHandles = nullptr;
        CHandler** pendHandlers = nullptr;
        plat::DWORD pendCount = 0;
        // While a handler runs, a replaced current set waits here until it
        // returns (its argument points into it).
        bool inHandler = false;
        plat::HANDLE* retiredHandles = nullptr;
        CHandler** retiredHandlers = nullptr;
        // -1: every queued message per wake-up; N > 0: at most N.
        std::atomic<int> msgLimit{-1};
        std::atomic<int> running{0};
        // Set by Destroy on the worker: Run ends at its next turn.
        std::atomic<bool> stop{false};
        // The worker did not stop and was left running: it calls into the
        // object no more.
        std::atomic<bool> abandoned{false};
        CWThread* object = nullptr;
    };

    const std::shared_ptr<State> m_state;
    plat::HANDLE m_hThread = nullptr;
    std::atomic<plat::DWORD> m_dwThreadId{0};
    // Milliseconds of the next wait; INFINITE when nothing is timed.
    plat::DWORD m_dwTimeout = plat::INFINITE;
    // The state's lock, message limit and running flag.
    plat::CRITICAL_SECTION& m_csLock;
    std::atomic<int>& m_nMsgLimit;
    std::atomic<int>& m_bRunning;

private:
    void InstallPending(plat::HANDLE* handles, CHandler** handlers, plat::DWORD count);
    void DropInvalidHandles();
};
