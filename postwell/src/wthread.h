#pragma once
// The library's own worker thread with a timer queue, on which each SMTP
// session runs its socket. loopkit and corvel32 carry classes of the same
// names, so this copy lives in its own namespace; only the timer core is
// shared, linked statically.
//
// What the worker touches (its handle sets, their lock, the timer queue)
// lives in a block that the worker holds a reference to, so that a worker
// that did not stop when asked and was abandoned never reaches freed memory
// through them.
//
// The worker is woken for its own news (a changed handle set, an earlier
// timer, a stop) by a thread message, not by events of its own: a worker
// whose callers registered no handles then waits on its message queue alone,
// which sleeps in the same call as its sockets.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "loopkit/timercore.h"
#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/message.h"

namespace postwell {

class CHandler {
public:
    virtual ~CHandler() = default;
    // On the worker: the handle at *entry was signalled; non-zero when it
    // was one of this handler's.
    virtual int OnHandle(plat::HANDLE* entry) = 0;
};

class CWThread {
public:
    static constexpr plat::UINT kQuitMessage = plat::WM_USER;
    static constexpr plat::WPARAM kQuitParam = 1024;
    // The worker's own wake-up: the loop looks at its handle set and timers.
    static constexpr plat::UINT kWakeMessage = plat::WM_USER;
    static constexpr plat::WPARAM kWakeParam = 1025;
    // The most handles one wait takes.
    static constexpr size_t kMaxHandles = 62;

    CWThread();
    virtual ~CWThread();
    CWThread(const CWThread&) = delete;
    CWThread& operator=(const CWThread&) = delete;

    // Starts the worker and waits until its message queue exists; 1 when it
    // runs (0 also while one runs already).
    virtual int Create();
    // Stops the worker: up to 3 quit messages, 1 s apart; one that does not
    // end is abandoned, never killed. On the worker itself it only asks the
    // loop to end.
    virtual void Destroy();

    int AddHandle(plat::HANDLE handle, CHandler* handler);
    int RemoveHandle(plat::HANDLE handle);
    plat::DWORD GetThreadID() const { return m_state->threadId.load(std::memory_order_acquire); }
    bool OnWorker() const { return GetThreadID() == plat::GetCurrentThreadId(); }
    bool Abandoned() const { return m_bAbandoned; }
    int PostThreadMessageA(plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam,
                           unsigned long retries);
    // Has the worker look at its handle set and timers again (from another
    // thread; the worker itself looks at every turn).
    void Wake();

protected:
    struct State {
        State();
        ~State();
        plat::CRITICAL_SECTION lock;
        std::vector<plat::HANDLE> handles; // the callers' handles only
        std::vector<CHandler*> handlers;
        unsigned version = 0;
        std::atomic<plat::DWORD> threadId{0};
        std::atomic<bool> stop{false};
        // Set when the owner gave up on the worker; under exitMu, so that the
        // worker either finishes Exit before the owner goes on, or never
        // touches the object again.
        std::mutex exitMu;
        bool abandoned = false;
    };

    virtual void Init() {}
    virtual void Run();
    virtual void CalcTimeout() {}
    virtual int ProcessMsg(plat::MSG*) { return 0; }
    virtual void ProcessTimeout() {}
    virtual unsigned long Exit() { return 0; }

    std::shared_ptr<State> m_state;
    plat::HANDLE m_hThread = nullptr;
    plat::DWORD m_dwTimeout = plat::INFINITE;
    bool m_bAbandoned = false;

private:
    static plat::DWORD ThreadMain(void* start);
};

class CTimer : public CWThread {
public:
    static constexpr loopkit::TimerLimits kLimits{5000, 50, 100, 0};

    explicit CTimer(const loopkit::TimerClock* clock = nullptr);
    ~CTimer() override;

    int Create() override;
    void Destroy() override;

    // A one-shot call of callback(user) on the worker after delay ms; 0 when
    // 5000 are pending or memory runs out.
    int AddTimerDesc(loopkit::TimerCallback callback, void* user, void* keyPtr,
                     unsigned long keyNum, unsigned long delay);
    // Removes every queued timer with both keys.
    void RemoveTimerDesc(void* keyPtr, unsigned long keyNum);

protected:
    void CalcTimeout() override;
    void ProcessTimeout() override;

    struct TimerState {
        explicit TimerState(const loopkit::TimerClock* clock) : queue(kLimits, clock) {}
        loopkit::TimerCore queue; // under the thread state's lock
    };
    std::shared_ptr<TimerState> m_timers;
    const loopkit::TimerClock* m_pClock;
};

} // namespace postwell
