/*
 * Runs the scheduler with its real worker thread, so the checks wait for results instead of
 * expecting them at once. Test threads hand events to OnEvent, the worker counts them and has the
 * messengers send the urgent ones, and a recording viewer receives status lines. What the worker
 * has done is read back through the core's counter under the core's lock. The scheduler is created
 * before it is fed, and destroyed while any sinks and messengers still exist.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/event.h"
#include "reports/reportscheduler.h"
#include "reports_test_util.h"

using plat::DWORD;
using reports::CEventMessenger;
using reports::CReportScheduler;

namespace {

constexpr auto kDeadline = std::chrono::seconds(30);

using reportstest::RecordingViewer;

// Adds up batch entries, not batches, so two critical events sent in one batch still count as two.
// The counter is atomic because sending and checking happen on different threads.
class SentMessenger final : public CEventMessenger {
public:
    std::atomic<int> urgent{0};
    int GetState(int& s) override {
        s = 0;
        return 1;
    }
    int SendReports(reports::CReportBatch& batch) override {
        urgent += batch.GetCount();
        return 1;
    }
};

class ReportSchedulerTest : public reportstest::ReportsTest {
protected:
    CProperty* Event(DWORD code, const char* source) {
        CProperty* e = nullptr;
        EXPECT_EQ(BuildEvent(e, code, DWORD(time(nullptr)), 0, "m", source), 1);
        return e;
    }
    // Sums every bucket and event class of counter 0 while holding the core's lock, so the worker
    // cannot change the counts in mid-sum. A null counter gives 0.
    DWORD Counted(CReportScheduler& s) {
        std::lock_guard<std::recursive_mutex> held(s.Core().Lock());
        const reports::CPeriodCounter* c = s.Core().Maker().Counter(0);
        DWORD total = 0;
        for (DWORD k = 0; c && k < c->BucketCount(); ++k)
            for (int i = 0; i < reports::kEventClassCount; ++i)
                total += c->Count(k, i);
        return total;
    }
    bool WaitCounted(CReportScheduler& s, DWORD n) {
        auto end = std::chrono::steady_clock::now() + kDeadline;
        // The match is exact: a count that overshoots n does not satisfy it and ends in false at
        // the deadline.
        while (Counted(s) != n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::yield();
        }
        return true;
    }
};

// Several threads hand events over at once; every one is counted, the
// critical ones are sent as urgent reports, and a failing urgent template
// reaches the viewers as a status line.
TEST_F(ReportSchedulerTest, EventsFromSeveralThreads) {
    CReportScheduler s;
    SentMessenger mail, web;
    mail.Create(&s.Core().Lock(), CEventMessenger::KindMail, DefaultTemplate(""));
    web.Create(&s.Core().Lock(), CEventMessenger::KindWeb, DefaultTemplate(""));
    web.SetUrgentOptions(0x1001, dir + "/none.htm", 0);
    web.SetName("Web Messanger");
    s.AddMessenger(&mail);
    s.AddMessenger(&web);
    RecordingViewer viewer;
    ASSERT_EQ(s.AddSink(&viewer), 1);
    ASSERT_EQ(s.Create(false), 1);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // In each thread i = 0, 50, ..., 450 gives 10 critical events; four threads make
                // 40 urgent entries out of 2000 events.
                CProperty* e = Event(i % 50 == 0 ? 512 : 128, "src");
                s.OnEvent(e); // the caller keeps its event
                delete e;
            }
            (void)t;
        });
    }
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(WaitCounted(s, 2000));
    EXPECT_EQ(mail.urgent.load(), 40);
    ASSERT_TRUE(viewer.WaitFor("Failed to create urgent report using template file"));
    s.Destroy();
    EXPECT_EQ(s.RemoveSink(&viewer), 1);
}

// A full queue drops and counts; the viewers hear of it once per overflow.
TEST_F(ReportSchedulerTest, BoundedQueueCountsDrops) {
    CReportScheduler s(reports::SystemReportClock::Get(), nullptr, 1);
    RecordingViewer viewer;
    s.AddSink(&viewer);
    ASSERT_EQ(s.Create(false), 1);
    {
        // The worker blocks on the lock with at most one batch taken.
        std::lock_guard<std::recursive_mutex> held(s.Core().Lock());
        for (int i = 0; i < 10; ++i) {
            CProperty* e = Event(32, "x");
            s.OnEvent(e);
            delete e;
        }
        // One event can be with the blocked worker and one in the queue of length 1, so at least
        // 10 - 2 = 8 are dropped.
        EXPECT_GE(s.GetDroppedEventCount(), 8u);
    }
    ASSERT_TRUE(viewer.WaitFor("Report queue full"));
    EXPECT_EQ(Counted(s) + s.GetDroppedEventCount(), 10u);
    EXPECT_EQ(viewer.Count("Report queue full"), 1u);
    s.Destroy();
}

// Closing with copies still queued frees them and joins the worker.
TEST_F(ReportSchedulerTest, DestroyWithEventsInFlight) {
    for (int round = 0; round < 3; ++round) {
        CReportScheduler s;
        ASSERT_EQ(s.Create(false), 1);
        std::atomic<bool> go{true};
        std::thread feeder([&] {
            while (go.load()) {
                CProperty* e = Event(256, "f");
                s.OnEvent(e);
                delete e;
            }
        });
        std::this_thread::yield();
        // The feeder is stopped and joined before Destroy, so OnEvent does not run alongside it;
        // copies it queued may still be waiting.
        go = false;
        feeder.join();
        s.Destroy();
        CProperty* e = Event(256, "late");
        s.OnEvent(e); // no worker: nothing happens
        delete e;
    }
}

} // namespace
