#pragma once
// The report runs of a workspace: counting events, the minute tick that
// makes the daily, weekly and monthly reports, and the urgent timers. This
// part runs on whatever thread drives it, under its one lock; the timers go
// to a queue behind an interface (the worker's timer queue in the product,
// a queue moved by hand in tests).
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/types.h"
#include "reports/messenger.h"
#include "reports/reportclock.h"
#include "reports/reportmaker.h"
#include "treeval/property.h"

namespace reports {

class ReportTimerQueue {
public:
    virtual int AddTimer(void (*callback)(void*), void* user, void* keyPtr, unsigned long keyNum,
                         uint64_t delayMs) = 0;
    virtual void RemoveTimer(void* keyPtr, unsigned long keyNum) = 0;

protected:
    ~ReportTimerQueue() = default;
};

class CReportSchedulerCore : public ReportStatusPoster {
public:
    static constexpr uint64_t kPeriodMs = 60000;
    static constexpr uint64_t kUrgentRecheckMs = 100;

    CReportSchedulerCore(const ReportClock& clock, ReportTimerQueue& timers);
    virtual ~CReportSchedulerCore() = default;

    // Standard periods from now and the minute tick.
    void Start();
    // Cancels the timers and clears the counts.
    void Stop();
    // The messenger's index is its position; it shares the lock.
    void AddMessenger(CEventMessenger* messenger);
    void RemoveMessengers();
    // Asks every messenger to end a wait on its peer; takes no lock (the
    // list only changes while the worker is stopped).
    void StopMessengers();

    // Counts the event and offers it to the messengers as urgent; the caller
    // keeps its event.
    void HandleEvent(const CProperty* event);
    void RunPeriodTick();
    void RunUrgentTimer(CEventMessenger* messenger);
    int RunPeriodicReports(CReportBatch& batch, CEventMessenger& messenger, plat::DWORD now);

    // Builds the status event and hands it to the status handler (which
    // takes it); without a handler it is deleted.
    int PostEvent(bool ok, const std::string& text, const std::string& source) override;
    void SetStatusHandler(std::function<void(CProperty*)> handler);

    std::recursive_mutex& Lock() { return m_lock; }
    CEventReportMaker& Maker() { return m_maker; }

private:
    static void OnPeriodTimer(void* user);
    static void OnUrgentTimer(void* user);

    const ReportClock& m_clock;
    ReportTimerQueue& m_timers;
    std::recursive_mutex m_lock;
    std::vector<CEventMessenger*> m_messengers;
    CEventReportMaker m_maker;
    std::function<void(CProperty*)> m_status;
};

} // namespace reports
