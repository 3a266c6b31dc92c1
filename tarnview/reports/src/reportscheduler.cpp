/*
 * Moves events and status messages onto the timer's worker thread, where the report core counts
 * the events and the viewers receive the status. OnEvent and QueueStatus fill two queues under
 * m_queueLock and post a thread message when a queue was empty; ProcessMsg turns that message into
 * DrainEvents or DrainStatus, which take the whole queue with one swap. Create starts the thread
 * before the core and the event source, while Destroy unregisters first, ends the thread, and
 * frees what is still queued last.
 */
#include "reports/reportscheduler.h"

#include "engine/event.h"
#include "engine/eventmng.h"

namespace reports {

CReportScheduler::CReportScheduler(const ReportClock& clock, const loopkit::TimerClock* timerClock,
                                   size_t queueLimit)
    : CTimer(timerClock), m_adapter(*this), m_core(clock, m_adapter), m_queueLimit(queueLimit) {
    SetName("Reports");
    SetAcceptInternalEvents(false);
    m_core.SetStatusHandler([this](CProperty* e) { QueueStatus(e); });
}

CReportScheduler::~CReportScheduler() {
    Destroy();
}

int CReportScheduler::Create(bool remote) {
    m_remote = remote;
    int started = CTimer::Create();
    if (!started)
        return started;
    // A remote scheduler gets the thread alone: its core is not started, it is not registered for
    // events, and OnEvent ignores what it is given.
    if (!remote) {
        m_core.Start();
        if (m_pEventMng && m_pEventMng->RegisterSink(this))
            m_registered = true;
    }
    return started;
}

void CReportScheduler::Destroy() {
    if (m_registered && m_pEventMng) {
        m_pEventMng->UnregisterSink(this);
        m_registered = false;
    }
    // End a delivery that waits on its peer, then join, so that nothing
    // runs on the counts or messengers below.
    m_core.StopMessengers();
    CTimer::Destroy();
    m_core.Stop();
    m_core.RemoveMessengers();
    std::deque<CProperty*> events, status;
    {
        std::lock_guard<std::mutex> held(m_queueLock);
        events.swap(m_events);
        status.swap(m_status);
    }
    for (CProperty* e : events)
        delete e;
    for (CProperty* e : status)
        delete e;
}

int CReportScheduler::OnEvent(CProperty* event) {
    if (!event || m_remote)
        return 1;
    // On the worker itself the event is counted at once, without a copy or a trip through the
    // queue.
    if (OnWorker()) {
        m_core.HandleEvent(event);
        return 1;
    }
    if (!GetThreadID())
        return 1;
    CProperty* copy = DuplicateEvent(event);
    if (!copy)
        return 1;
    bool wake = false;
    {
        std::lock_guard<std::mutex> held(m_queueLock);
        // With a limit of 1000, the 1001st waiting event is deleted and counted in m_dropped;
        // DrainEvents reports the loss later.
        if (m_events.size() >= m_queueLimit) {
            ++m_dropped;
            delete copy;
            return 1;
        }
        wake = m_events.empty();
        m_events.push_back(copy);
    }
    if (wake)
        PostThreadMessageA(TM_REPORT_EVENT, 0, 0, 10);
    return 1;
}

void CReportScheduler::DrainEvents() {
    for (;;) {
        std::deque<CProperty*> batch;
        {
            // The lock covers the swap alone, so OnEvent is not held up while a batch is counted.
            // Events that arrive meanwhile are taken by the next round.
            std::lock_guard<std::mutex> held(m_queueLock);
            batch.swap(m_events);
        }
        if (batch.empty())
            break;
        for (CProperty* e : batch) {
            m_core.HandleEvent(e);
            delete e;
        }
    }
    unsigned long long dropped = m_dropped.load();
    // The text gives the running total: 5 lost events and later 3 more are reported as 5 and then
    // 8.
    if (dropped != m_droppedShown) {
        m_droppedShown = dropped;
        PostEvent(false,
                  "Report queue full: " + std::to_string(dropped) + " events were not counted.",
                  GetName());
    }
}

int CReportScheduler::PostEvent(bool ok, const std::string& text, const std::string& source) {
    return m_core.PostEvent(ok, text, source);
}

// Takes ownership of the event. Unlike the event queue, this one has no size limit.
void CReportScheduler::QueueStatus(CProperty* event) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> held(m_queueLock);
        wake = m_status.empty();
        m_status.push_back(event);
    }
    // Without a worker the event waits in the queue (Destroy frees it).
    if (wake && GetThreadID())
        PostThreadMessageA(TM_REPORT_STATUS, 0, 0, 10);
}

void CReportScheduler::DrainStatus() {
    // Wait for a running report to finish, as viewers expect its outcome.
    { std::lock_guard<std::recursive_mutex> held(m_core.Lock()); }
    std::deque<CProperty*> batch;
    {
        std::lock_guard<std::mutex> held(m_queueLock);
        batch.swap(m_status);
    }
    for (CProperty* e : batch) {
        {
            // Holding the lock during the calls makes RemoveSink on another thread wait until the
            // viewers have been called.
            std::lock_guard<std::recursive_mutex> held(m_viewersLock);
            for (CEventSink* sink : m_viewers)
                sink->OnEvent(e);
        }
        delete e;
    }
}

int CReportScheduler::ProcessMsg(plat::MSG* msg) {
    if (msg->message == TM_REPORT_EVENT) {
        DrainEvents();
        return 1;
    }
    if (msg->message == TM_REPORT_STATUS) {
        DrainStatus();
        return 1;
    }
    return CTimer::ProcessMsg(msg);
}

int CReportScheduler::AddSink(CEventSink* sink) {
    std::lock_guard<std::recursive_mutex> held(m_viewersLock);
    return m_viewers.Add(sink);
}

int CReportScheduler::RemoveSink(CEventSink* sink) {
    std::lock_guard<std::recursive_mutex> held(m_viewersLock);
    return m_viewers.Remove(sink);
}

} // namespace reports
