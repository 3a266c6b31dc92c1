#pragma once
// The library's own worker thread and timer thread: a thread that waits on a
// set of handles and on its message queue, and its variant that also runs a
// queue of one-shot timers keyed by pointer, number and owner. corvel32 keeps
// its own copy (loopkit's classes of the same names live in the same process);
// only the timer core is shared, linked statically.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/base.h"
#include "platform/kernel.h"
#include "platform/message.h"
#include "handles.h"
#include "loopkit/timercore.h"

namespace corvel32 {

class CHandler {
public:
    virtual ~CHandler() = default;
    // entry points at the signalled handle's place in the handle set;
    // non-zero when the handler recognised and served it.
    virtual int OnHandle(plat::HANDLE* entry) {
        (void)entry;
        return 0;
    }
};

class CWThread {
public:
    // The quit message: WM_USER with wParam and lParam 1024.
    static constexpr plat::UINT kQuitMessage = plat::WM_USER;
    static constexpr plat::WPARAM kQuitParam = 1024;
    // At most this many handles, the internal one included.
    static constexpr plat::DWORD kMaxHandles = 63;

    CWThread();
    virtual ~CWThread();
    CWThread(const CWThread&) = delete;
    CWThread& operator=(const CWThread&) = delete;

    // Starts the worker; 1 when it runs.
    virtual int Create();
    // Stops the worker (30 quit messages, 100 ms apart) and frees the sets.
    // Called on the worker itself, it only asks Run to end.
    virtual void Destroy();
    // First step on the worker.
    virtual void Init() {}
    // The wait loop.
    virtual void Run();
    // Sets the wait timeout before each wait.
    virtual void CalcTimeout() {}
    // A message taken from the queue; non-zero when handled.
    virtual int ProcessMsg(plat::MSG* msg) {
        (void)msg;
        return 0;
    }
    virtual int ProcessHandle(unsigned long index);
    virtual void ProcessTimeout() {}
    // Last step on the worker.
    virtual unsigned long Exit();
    // Posts the quit message up to attempts times, waiting 100 ms for the
    // worker each time; a worker that does not end is abandoned, and the
    // object may be freed: the worker keeps its share of State and, once the
    // call it is stuck in returns, leaves without calling into the object.
    virtual void TerminateThread(int attempts);

    int AddHandle(plat::HANDLE handle, CHandler* handler);
    int RemoveHandle(plat::HANDLE handle);
    plat::DWORD GetThreadID() const { return m_dwThreadId.load(std::memory_order_acquire); }
    // Posts to the worker; attempt i is followed by a pause of 2i + 1 ms when
    // it fails. Non-zero when posted.
    int PostThreadMessageA(plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam,
                           unsigned long retries);

protected:
    void CopyHandles();
    static plat::DWORD ThreadMain(void* start);
    bool OnWorker() const { return GetThreadID() == plat::GetCurrentThreadId(); }
    // The worker did not stop and was left running.
    bool Abandoned() const { return m_state->abandoned.load(); }

    // What the worker's loop touches between its calls into the object,
    // owned by the object and its worker together.
    struct State {
        State();
        ~State();
        State(const State&) = delete;
        State& operator=(const State&) = delete;
        // Closes the internal event and empties both sets.
        void Free();

        plat::CRITICAL_SECTION lock;
        // The set the next wait takes over; empty while there is none.
        std::vector<plat::HANDLE> pendingHandles;
        std::vector<CHandler*> pendingHandlers;
        bool pending = false;
        // The set the worker waits on; entry 0 is the internal event that
        // tells it of a new set.
        std::vector<plat::HANDLE> currentHandles;
        std::vector<CHandler*> currentHandlers;
        std::atomic<bool> stop{false};      // Destroy on the worker: Run ends
        std::atomic<bool> abandoned{false}; // no more calls into the object
        CWThread* object = nullptr;
    };

    const std::shared_ptr<State> m_state;
    plat::HANDLE m_hThread = nullptr;
    std::atomic<plat::DWORD> m_dwThreadId{0}; // cleared by the worker as it ends
    plat::DWORD m_dwWaitTimeout = plat::INFINITE;
    // The state's lock and current set.
    plat::CRITICAL_SECTION& m_lock;
    std::vector<plat::HANDLE>& m_currentHandles;

private:
    // Removes handles closed while still in the set (a failed wait).
    void DropInvalidHandles();
    // Runs edit on the pending handle set under the lock (false: nothing
    // changed, answer 0), then puts the new set in force: at once on the
    // worker itself, else at the worker's next wake-up.
    template <class F> int ChangeHandles(F edit);
};

class CTimer : public CWThread {
public:
    static constexpr uint32_t kExpiryLimit = 5000;   // callbacks per pass
    static constexpr size_t kPendingLimit = 1024000; // timers queued at once
    static constexpr uint32_t kSlackMs = 100;        // due this soon: run in the same pass
    static constexpr uint32_t kKeyBuckets = 1023;    // the key indexes' smallest size

    // Null: the monotonic clock.
    explicit CTimer(const loopkit::TimerClock* clock = nullptr);
    ~CTimer() override;

    int Create() override;
    void Destroy() override;
    void CalcTimeout() override;
    int ProcessHandle(unsigned long index) override;
    void ProcessTimeout() override;

    // A one-shot timer; 0 when 1,024,000 are pending or memory runs out.
    int AddTimerDesc(loopkit::TimerCallback callback, void* user, void* keyPtr,
                     unsigned long keyNum, unsigned long delay, void* owner);
    // Mode 1 by key pointer, mode 2 by key number (through the index); any
    // other mode removes nothing. With an owner, only its timers. Every
    // removed user value is appended to *users (in due order), for the caller
    // to release. Always 1.
    int RemoveTimerDesc(unsigned long mode, void* keyPtr, unsigned long keyNum,
                        std::vector<void*>* users, void* owner);
    size_t PendingCount();

protected:
    // The event that wakes the worker for a new head timer.
    virtual plat::HANDLE MakeTimerEvent();

    plat::HANDLE m_hTimerEvent = nullptr;
    // The queue's own lock, apart from the worker's set: every request adds
    // a timer and every reply removes one, so it must cost little.
    CShortLock m_queueLock;
    loopkit::TimerCore m_queue;
    uint64_t m_nextWakeMs = 0; // when the worker's wait ends at the latest (under m_queueLock)
};

} // namespace corvel32
