/*
 * Decides when reports are made and hands them to the messengers. HandleEvent counts each event in
 * m_maker and offers it to the messengers that take urgent events, while RunPeriodTick writes the
 * daily, weekly and monthly reports once their period is over. Both paths are driven by timers
 * whose callbacks add the timer again while there is more to do. One recursive lock guards the
 * shared state, except in StopMessengers, and outcomes leave as events through PostEvent and the
 * status handler.
 */
#include "reports/scheduler.h"

#include <algorithm>

#include "engine/event.h"

using plat::DWORD;

namespace reports {

CReportSchedulerCore::CReportSchedulerCore(const ReportClock& clock, ReportTimerQueue& timers)
    : m_clock(clock), m_timers(timers) {}

void CReportSchedulerCore::Start() {
    std::lock_guard<std::recursive_mutex> held(m_lock);
    m_maker.SetPeriods(CEventReportMaker::PeriodModeStandard, m_clock.Now(), 0);
    // The period timer is keyed by this core and id 1, the urgent timers by their messenger and id
    // 0; Stop and RemoveMessengers rely on these keys.
    m_timers.AddTimer(OnPeriodTimer, this, this, 1, kPeriodMs);
}

void CReportSchedulerCore::Stop() {
    std::lock_guard<std::recursive_mutex> held(m_lock);
    m_timers.RemoveTimer(this, 1);
    for (CEventMessenger* m : m_messengers)
        m_timers.RemoveTimer(m, 0);
    m_maker.ClearPeriods();
}

void CReportSchedulerCore::AddMessenger(CEventMessenger* messenger) {
    std::lock_guard<std::recursive_mutex> held(m_lock);
    messenger->SetOwner(this);
    m_messengers.push_back(messenger);
}

void CReportSchedulerCore::RemoveMessengers() {
    std::lock_guard<std::recursive_mutex> held(m_lock);
    // The timers carry the messenger pointer as their user data, so they are removed before the
    // list forgets it. The messengers themselves are not deleted.
    for (CEventMessenger* m : m_messengers)
        m_timers.RemoveTimer(m, 0);
    m_messengers.clear();
}

// Runs without m_lock, because RunPeriodTick holds that lock while it sends; taking it here would
// wait for the very delivery that is to be ended.
void CReportSchedulerCore::StopMessengers() {
    for (CEventMessenger* m : m_messengers)
        m->Stop();
}

void CReportSchedulerCore::HandleEvent(const CProperty* event) {
    std::lock_guard<std::recursive_mutex> held(m_lock);
    m_maker.AddEvent(event);
    for (CEventMessenger* m : m_messengers) {
        int state = -1, on = 0;
        if (!m->GetState(state) || state != 0 || !m->IsUrgentEnabled(on) || !on)
            continue;
        int n = m->AddUrgentEvent(event);
        if (n <= 0)
            continue;
        // A timer is added when nothing was sent and AddUrgentEvent returned 1. Higher results add
        // none, so a burst of events does not restart the delay.
        if (m->SendUrgentReport() == 0 && n == 1) {
            // The call yields three values, but the delay alone matters here: 30 becomes 30000 for
            // the timer.
            DWORD word = 0, delay = 0;
            std::string path;
            // Delays in 64 bits: a long delay must not wrap to a short one.
            if (m->GetUrgentOptions(word, path, delay))
                m_timers.AddTimer(OnUrgentTimer, m, m, 0, uint64_t(delay) * 1000);
        }
    }
}

void CReportSchedulerCore::OnUrgentTimer(void* user) {
    auto* m = static_cast<CEventMessenger*>(user);
    // The owner is this scheduler while the messenger is registered.
    auto* self = dynamic_cast<CReportSchedulerCore*>(m->Owner());
    if (self)
        self->RunUrgentTimer(m);
}

void CReportSchedulerCore::RunUrgentTimer(CEventMessenger* messenger) {
    std::lock_guard<std::recursive_mutex> held(m_lock);
    // The list is checked again under the lock; a messenger that has been removed gets neither a
    // send nor a new timer.
    if (std::find(m_messengers.begin(), m_messengers.end(), messenger) == m_messengers.end())
        return;
    // A result of 0 keeps the recheck going, and any other result ends it.
    if (messenger->SendUrgentReport() == 0)
        m_timers.AddTimer(OnUrgentTimer, messenger, messenger, 0, kUrgentRecheckMs);
}

void CReportSchedulerCore::OnPeriodTimer(void* user) {
    static_cast<CReportSchedulerCore*>(user)->RunPeriodTick();
}

void CReportSchedulerCore::RunPeriodTick() {
    std::lock_guard<std::recursive_mutex> held(m_lock);
    // The time is read once, so that all messengers and periods in this tick are judged by the
    // same moment.
    DWORD now = m_clock.Now();
    for (CEventMessenger* m : m_messengers) {
        int state = -1;
        if (!m->GetState(state) || state != 0)
            continue;
        CReportBatch batch;
        if (RunPeriodicReports(batch, *m, now))
            m->SendReports(batch);
    }
    // Periods restart after the loop over the messengers. Restarting earlier would leave the later
    // messengers without a report for the period that just ended.
    for (int index = 0; index < 3; ++index)
        if (m_maker.IsPeriodOver(now, index))
            m_maker.RestartPeriod(now, index);
    m_timers.AddTimer(OnPeriodTimer, this, this, 1, kPeriodMs);
}

int CReportSchedulerCore::RunPeriodicReports(CReportBatch& batch, CEventMessenger& messenger,
                                             DWORD now) {
    // RunPeriodicReports is entered with the lock already held by RunPeriodTick, which works
    // because the mutex is recursive.
    std::lock_guard<std::recursive_mutex> held(m_lock);
    static const char* const periodNames[3] = {"PeriodDaily%d.jpg", "PeriodWeekly%d.jpg",
                                               "PeriodMonthly%d.jpg"};
    static const char* const summaryNames[3] = {"SummaryDaily%d.jpg", "SummaryWeekly%d.jpg",
                                                "SummaryMonthly%d.jpg"};
    static const char* const failures[3] = {
        "Failed to create daily report using template file '%s'",
        "Failed to create weekly report using template file '%s'",
        "Failed to create monthly report using template file '%s'"};
    int result = 0;
    for (int index = 0; index < 3; ++index) {
        int on = 0;
        int read = index == 0   ? messenger.IsDailyEnabled(on)
                   : index == 1 ? messenger.IsWeeklyEnabled(on)
                                : messenger.IsMonthlyEnabled(on);
        if (!read || !on)
            continue;
        std::string periodChart = MakeChartName(periodNames[index], m_clock.TickMs());
        std::string summaryChart = MakeChartName(summaryNames[index], m_clock.TickMs());
        DWORD word = 0;
        std::string path;
        if (!m_maker.IsPeriodOver(now, index))
            continue;
        if (!(index == 0 ? messenger.GetDailyOptions(word, path)
                         : messenger.GetWeeklyMonthlyOptions(word, path)))
            continue;
        std::string subject, text;
        // The option word is split into a number above bit 8 and two switches: 0x301 gives 3, then
        // 1 for bit 0 and 0 for bit 1.
        if (m_maker.WriteReport(path, index, subject, text, periodChart, summaryChart, word >> 8,
                                word & 1, (word >> 1) & 1)) {
            result = 1;
            batch.Add(subject, text, periodChart, summaryChart, ReportKindFor(DWORD(index), path));
        } else {
            std::string msg = failures[index];
            // The path is put in by string replacement, not as a format argument, so a percent
            // sign in it stays plain text.
            msg.replace(msg.find("%s"), 2, path);
            PostEvent(false, msg, messenger.GetName());
        }
    }
    return result;
}

void CReportSchedulerCore::SetStatusHandler(std::function<void(CProperty*)> handler) {
    std::lock_guard<std::recursive_mutex> held(m_lock);
    m_status = std::move(handler);
}

// Returns 1 even if the event cannot be built. A built event passes to the handler, or is deleted
// here when none is set.
int CReportSchedulerCore::PostEvent(bool ok, const std::string& text, const std::string& source) {
    CProperty* event = nullptr;
    if (!BuildEvent(event, ok ? 32 : 512, m_clock.Now(), 0, text.c_str(), source.c_str()))
        return 1;
    if (m_status)
        m_status(event);
    else
        delete event;
    return 1;
}

} // namespace reports
