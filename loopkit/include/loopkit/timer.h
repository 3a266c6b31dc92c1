#pragma once
// A worker thread that also runs a queue of one-shot timers. Any thread adds a
// timer (callback, argument, two keys, delay); the worker calls the callback
// once the delay has passed and forgets the timer. A timer that repeats adds
// itself again from its callback. The keys let a caller cancel its timers
// without keeping them.
#include <vector>

#include "loopkit/timercore.h"
#include "loopkit/wthread.h"
#include "platform/export.h"

class HV_EXPORT CTimer : public CWThread {
public:
    // Most callbacks in one pass, most timers queued, and how soon after a
    // pass starts a timer may be due to run in it.
    static constexpr size_t kExpiryLimit = 50;
    static constexpr size_t kPendingLimit = 5000;
    static constexpr uint32_t kSlackMs = 100;
    // Modes of RemoveTimerDesc: match the key pointer, or the key number.
    static constexpr unsigned long kByKeyPtr = 1;
    static constexpr unsigned long kByKeyNum = 2;

    // clock: where due times are read (tests move their own); null for the
    // monotonic clock.
    explicit CTimer(const loopkit::TimerClock* clock = nullptr);
    ~CTimer() override;

    // Empties the queue, starts the worker and adds the timer event to its
    // set. 1 when the worker runs.
    int Create() override;
    // Stops the worker, closes the timer event and drops the queued timers
    // without running them.
    void Destroy() override;

    // Queues a one-shot call of callback(user) on the worker `delay` ms from
    // now, after every timer already due at that moment. A null callback only
    // expires. 1 when queued; 0 at kPendingLimit queued timers or when memory
    // runs out (the caller keeps its user value then).
    int AddTimerDesc(void (*callback)(void*), void* user, void* keyPtr, unsigned long keyNum,
                     unsigned long delay);
    // Cancels every queued timer with both keys; their callbacks never run.
    // Always 1.
    int RemoveTimerDesc(void* keyPtr, unsigned long keyNum);
    // Cancels every queued timer whose key pointer (mode kByKeyPtr) or key
    // number (mode kByKeyNum) matches; any other mode cancels nothing. *user
    // receives the user value of the last one due among them (untouched when
    // none matched): use the form below to get every one back. Always 1.
    int RemoveTimerDesc(unsigned long mode, void* keyPtr, unsigned long keyNum, void** user);
    // As above, appending every cancelled timer's user value to `users`, in
    // due order, so that the caller can release what each one carries.
    int RemoveTimerDesc(unsigned long mode, void* keyPtr, unsigned long keyNum,
                        std::vector<void*>& users);

protected:
    // Runs the due timers first when there are any (so that a worker kept
    // busy by messages still runs them), then sets the wait to the next one.
    void CalcTimeout() override;
    // The negation of the base: 1 for the timer event, 0 otherwise.
    int ProcessHandle(unsigned long index) override;
    // Runs one pass of due timers.
    void ProcessTimeout() override;

    // Under m_csLock. Callbacks run on the worker without it.
    void RunTimerPass();
    // Signalled when the first timer due changes, so that the worker
    // recomputes its wait.
    plat::HANDLE m_hTimerEvent = nullptr;
    // The queue; guarded by m_csLock.
    loopkit::TimerCore m_Timers;

private:
    int Remove(unsigned long mode, void* keyPtr, unsigned long keyNum, std::vector<void*>* users);
    void Poke(bool headChanged);
};
