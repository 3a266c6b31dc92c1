#pragma once
// The event report manager of a workspace: a worker with a timer queue that
// counts the events it gets as an event sink, makes the periodic and urgent
// reports through CReportSchedulerCore, and passes status events to its own
// report viewers.
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "engine/eventsink.h"
#include "loopkit/timer.h"
#include "reports/reportclock.h"
#include "reports/scheduler.h"

class CEventMng;

namespace reports {

class CReportScheduler : public CTimer, public CEventSink {
public:
    enum : plat::UINT { TM_REPORT_EVENT = 1025, TM_REPORT_STATUS = 1026 };
    static constexpr size_t kQueueLimit = 65536;

    // timerClock moves the worker's timers, clock the calendar (null/default:
    // the real ones). queueLimit bounds the events waiting for the worker.
    explicit CReportScheduler(const ReportClock& clock = SystemReportClock::Get(),
                              const loopkit::TimerClock* timerClock = nullptr,
                              size_t queueLimit = kQueueLimit);
    ~CReportScheduler() override;

    void SetEventManager(CEventMng* manager) { m_pEventMng = manager; }
    // Starts the worker; a local scheduler also counts from now, runs the
    // minute tick and registers as a sink. 1 when the worker runs.
    int Create(bool remote);
    int Create() override { return Create(false); }
    // Leaves the event manager, stops and joins the worker, then drops the
    // counts, the queued copies and the messengers.
    void Destroy() override;

    // Messengers join before Create; the scheduler does not own them.
    void AddMessenger(CEventMessenger* messenger) { m_core.AddMessenger(messenger); }

    // From the event manager's thread: a copy goes to the worker's queue;
    // never blocks. Events beyond the queue limit are counted and dropped.
    int OnEvent(CProperty* event) override;
    int PostEvent(bool ok, const std::string& text, const std::string& source);

    int AddSink(CEventSink* sink);
    // Waits for a running notification to end.
    int RemoveSink(CEventSink* sink);

    unsigned long long GetDroppedEventCount() const { return m_dropped.load(); }
    CReportSchedulerCore& Core() { return m_core; }

protected:
    int ProcessMsg(plat::MSG* msg) override;

private:
    class TimerAdapter final : public ReportTimerQueue {
    public:
        explicit TimerAdapter(CTimer& timer) : m_timer(timer) {}
        int AddTimer(void (*cb)(void*), void* user, void* keyPtr, unsigned long keyNum,
                     uint64_t delayMs) override {
            return m_timer.AddTimerDesc(cb, user, keyPtr, keyNum, delayMs);
        }
        void RemoveTimer(void* keyPtr, unsigned long keyNum) override {
            m_timer.RemoveTimerDesc(keyPtr, keyNum);
        }

    private:
        CTimer& m_timer;
    };

    void DrainEvents();
    void DrainStatus();
    void QueueStatus(CProperty* event);

    TimerAdapter m_adapter;
    CReportSchedulerCore m_core;
    CEventMng* m_pEventMng = nullptr;
    bool m_remote = false;
    bool m_registered = false;
    const size_t m_queueLimit;

    std::mutex m_queueLock;
    std::deque<CProperty*> m_events;
    std::deque<CProperty*> m_status;
    std::atomic<unsigned long long> m_dropped{0};
    unsigned long long m_droppedShown = 0;

    std::recursive_mutex m_viewersLock;
    CEventSinkList m_viewers;
};

} // namespace reports
