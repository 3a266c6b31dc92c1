/*
 * Tests the scheduler core on one thread, with time that moves only when a test moves it. Events
 * go straight into HandleEvent, and Advance fires due timers, whose callbacks run the period ticks
 * and the delayed urgent reports. Finished reports land in the fake messenger's list and failures
 * in the status list, where the tests read them. The timer queue refers to the clock and the core
 * to both, so they are built in that order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/event.h"
#include "reports/scheduler.h"
#include "reports_test_util.h"

using plat::DWORD;
using reports::CEventMessenger;
using reports::CReportBatch;
using reports::CReportSchedulerCore;
using reportstest::kStart;

namespace {

// A timer queue on a millisecond time moved by the test; it moves the
// report clock along (whole seconds from kStart).
class ManualTimers final : public reports::ReportTimerQueue {
public:
    explicit ManualTimers(reportstest::FixedClock& clock) : m_clock(clock) { Sync(); }

    // Stores a one-shot timer: Advance erases it before the call, so a repeating job has to add
    // itself again.
    int AddTimer(void (*cb)(void*), void* user, void* keyPtr, unsigned long keyNum,
                 uint64_t delayMs) override {
        m_timers.push_back({m_nowMs + delayMs, m_seq++, cb, user, keyPtr, keyNum});
        return 1;
    }
    void RemoveTimer(void* keyPtr, unsigned long keyNum) override {
        m_timers.erase(std::remove_if(m_timers.begin(), m_timers.end(),
                                      [&](const Timer& t) {
                                          return t.keyPtr == keyPtr && t.keyNum == keyNum;
                                      }),
                       m_timers.end());
    }
    // Fires each timer due up to and including the target, earliest first, and in order of adding
    // when due times tie. The search starts over after every callback, so a timer added by a
    // callback fires in the same call if it falls within the span; that is how one long Advance
    // runs many minute ticks.
    void Advance(uint64_t ms) {
        uint64_t target = m_nowMs + ms;
        for (;;) {
            auto next = std::min_element(m_timers.begin(), m_timers.end(),
                                         [](const Timer& a, const Timer& b) {
                                             return a.due != b.due ? a.due < b.due : a.seq < b.seq;
                                         });
            if (next == m_timers.end() || next->due > target)
                break;
            // Copied and erased before the call because the callback may add or remove timers,
            // which would invalidate the iterator.
            Timer t = *next;
            m_timers.erase(next);
            m_nowMs = std::max(m_nowMs, t.due);
            Sync();
            t.cb(t.user);
        }
        m_nowMs = target;
        Sync();
    }
    size_t Pending(void* keyPtr) const {
        return size_t(std::count_if(m_timers.begin(), m_timers.end(),
                                    [&](const Timer& t) { return t.keyPtr == keyPtr; }));
    }

private:
    struct Timer {
        uint64_t due, seq;
        void (*cb)(void*);
        void *user, *keyPtr;
        unsigned long keyNum;
    };
    void Sync() {
        // Whole seconds only: at 29999 ms the clock reads kStart + 29, while tick keeps the
        // milliseconds.
        m_clock.now = DWORD(kStart + m_nowMs / 1000);
        m_clock.tick = DWORD(m_nowMs);
    }
    reportstest::FixedClock& m_clock;
    uint64_t m_nowMs = 0;
    uint64_t m_seq = 0;
    std::vector<Timer> m_timers;
};

class FakeMessenger final : public CEventMessenger {
public:
    using CEventMessenger::CEventMessenger;
    int state = 0;
    std::vector<reports::ReportBatchEntry> sent;
    int batches = 0;

    int GetState(int& s) override {
        s = state;
        return 1;
    }
    int SendReports(CReportBatch& batch) override {
        ++batches;
        for (int i = 0; i < batch.GetCount(); ++i) {
            reports::ReportBatchEntry e;
            batch.Get(e.heading, e.body, e.periodChart, e.summaryChart, e.kind, i);
            sent.push_back(e);
        }
        return 1;
    }
    int Count(DWORD kind) const {
        return int(std::count_if(sent.begin(), sent.end(), [&](const reports::ReportBatchEntry& e) {
            return e.kind == kind;
        }));
    }
};

class SchedulerTest : public reportstest::ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        timers = std::make_unique<ManualTimers>(clock);
        core = std::make_unique<CReportSchedulerCore>(clock, *timers);
        // The handler owns the status event it receives and has to delete it.
        core->SetStatusHandler([this](CProperty* e) {
            std::string text, source;
            GetEventMessage(e, text);
            GetEventSourceName(e, source);
            status.push_back(source + ": " + text);
            delete e;
        });
        messenger = std::make_unique<FakeMessenger>(clock);
        const char* d = std::getenv("HV_REPORT_TEMPLATES");
        messenger->Create(&core->Lock(), CEventMessenger::KindMail, d ? d : "");
        messenger->SetName("Mail Messanger");
        core->AddMessenger(messenger.get());
        core->Start();
    }
    void TearDown() override {
        // The core is given a raw pointer to the messenger, which is destroyed before the core as
        // the later member, so it is taken out here first.
        core->Stop();
        core->RemoveMessengers();
        ReportsTest::TearDown();
    }
    // A time of 0 stands for the current clock time. The event stays the caller's after
    // HandleEvent, hence the delete.
    void Event(DWORD code, const char* source, DWORD time = 0) {
        CProperty* e = nullptr;
        ASSERT_EQ(BuildEvent(e, code, time ? time : clock.now, 0, "m", source), 1);
        core->HandleEvent(e);
        delete e;
    }

    reportstest::FixedClock clock;
    std::unique_ptr<ManualTimers> timers;
    std::unique_ptr<CReportSchedulerCore> core;
    std::unique_ptr<FakeMessenger> messenger;
    std::vector<std::string> status;
};

TEST_F(SchedulerTest, ThirtyOneDaysOfMinuteTicks) {
    messenger->SetUrgentEnabled(0);
    for (int day = 0; day < 31; ++day) {
        timers->Advance(43200ull * 1000);
        Event(256, "w");
        timers->Advance(43200ull * 1000);
    }
    // A period closes at the first minute tick past its end, so a daily one lasts 86460 s. The
    // 2678400 s of 31 days hold 30 of these, 4 weekly periods of 604860 s and one monthly period.
    // Daily period k, counted from 0, starts k minutes late, at most 30, so it still contains the
    // event added 12 hours into its day.
    EXPECT_EQ(messenger->Count(reports::ReportDaily), 30);
    EXPECT_EQ(messenger->Count(reports::ReportWeekly), 4);
    EXPECT_EQ(messenger->Count(reports::ReportMonthly), 1);
    EXPECT_TRUE(status.empty());
    // Every daily report saw the one warning of its day.
    for (const auto& e : messenger->sent) {
        if (e.kind == reports::ReportDaily) {
            EXPECT_NE(e.body.find("Warning 1,"), std::string::npos) << e.body;
        }
    }
}

TEST_F(SchedulerTest, PeriodEndIsStrict) {
    // Sets the clock directly and ticks by hand; an Advance would overwrite this time with the
    // timer queue's own.
    clock.now = kStart + 86400;
    core->RunPeriodTick();
    EXPECT_TRUE(messenger->sent.empty());
    clock.now = kStart + 86460;
    core->RunPeriodTick();
    ASSERT_EQ(messenger->sent.size(), 1u);
    EXPECT_EQ(messenger->sent[0].heading, "Tarnview daily event report");
    // Restarted at the tick that noticed the end.
    EXPECT_EQ(core->Maker().Counter(0)->Start(), kStart + 86460);
}

TEST_F(SchedulerTest, WeeklyAndMonthlyInOneBatch) {
    messenger->SetWeeklyMonthlyOptions(0x1F03, DefaultTemplate("DWMTemplate.htm"));
    // One minute past 30 days is beyond the end of all three periods, so a single tick puts the
    // three reports into one batch.
    clock.now = kStart + 30 * 86400 + 60;
    core->RunPeriodTick();
    EXPECT_EQ(messenger->batches, 1);
    ASSERT_EQ(messenger->sent.size(), 3u);
    EXPECT_EQ(messenger->sent[0].kind, 0u);
    EXPECT_EQ(messenger->sent[1].kind, 1u + reports::ReportHtml);
    EXPECT_EQ(messenger->sent[2].kind, 2u + reports::ReportHtml);
    EXPECT_EQ(messenger->sent[2].heading, "Tarnview monthly event report");
}

TEST_F(SchedulerTest, UrgentAfterThirtySeconds) {
    messenger->SetUrgentOptions(0x1000, DefaultTemplate("UrgentTemplate.txt"), 30);
    Event(512, "a");
    EXPECT_EQ(timers->Pending(messenger.get()), 1u);
    // The 30 s run from the first event and later ones do not restart them: 10000 + 10000 + 9999
    // ms is one short, and the last 1 ms fires the report.
    timers->Advance(10000);
    Event(512, "b");
    Event(256, "not-taken");
    timers->Advance(10000);
    Event(1023, "c"); // critical by ranges
    EXPECT_EQ(timers->Pending(messenger.get()), 1u);
    timers->Advance(9999);
    EXPECT_TRUE(messenger->sent.empty());
    timers->Advance(1);
    ASSERT_EQ(messenger->sent.size(), 1u);
    const std::string& body = messenger->sent[0].body;
    EXPECT_LT(body.find("a / Critical"), body.find("b / Critical"));
    EXPECT_LT(body.find("b / Critical"), body.find("c / Critical"));
    EXPECT_EQ(body.find("not-taken"), std::string::npos);
    EXPECT_EQ(messenger->sent[0].kind, reports::ReportUrgent);
    EXPECT_EQ(timers->Pending(messenger.get()), 0u);
}

TEST_F(SchedulerTest, UrgentImmediately) {
    Event(512, "a"); // the defaults: critical, immediately
    // With no delay the first report has gone out and its entry is cleared before this event, so
    // b's report does not mention a.
    Event(600, "b");
    ASSERT_EQ(messenger->sent.size(), 2u);
    EXPECT_NE(messenger->sent[1].body.find("b / Critical"), std::string::npos);
    EXPECT_EQ(messenger->sent[1].body.find("a / "), std::string::npos);
    EXPECT_EQ(timers->Pending(messenger.get()), 0u);
}

TEST_F(SchedulerTest, MissingTemplatesThenRetry) {
    std::string missing = dir + "/none.txt";
    messenger->SetUrgentOptions(0x1001, missing, 0);
    messenger->SetDailyOptions(0xFFFF, missing);
    // The failed report keeps its entry, so once a readable template is set the next report
    // carries both a and b.
    Event(512, "a");
    EXPECT_TRUE(messenger->sent.empty());
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0], "Mail Messanger: Failed to create urgent report using template file '" +
                             missing + "'");
    messenger->SetUrgentOptions(0x1001, DefaultTemplate("UrgentTemplate.txt"), 0);
    Event(512, "b");
    ASSERT_EQ(messenger->sent.size(), 1u);
    EXPECT_NE(messenger->sent[0].body.find("a / Critical"), std::string::npos);
    EXPECT_NE(messenger->sent[0].body.find("b / Critical"), std::string::npos);

    timers->Advance(86460ull * 1000);
    ASSERT_EQ(status.size(), 2u);
    EXPECT_EQ(status[1], "Mail Messanger: Failed to create daily report using template file '" +
                             missing + "'");
    EXPECT_EQ(core->Maker().Counter(0)->Start(), kStart + 86460); // restarted all the same
}

TEST_F(SchedulerTest, DisabledMessengerStillCounts) {
    messenger->state = 1;
    Event(512, "a");
    Event(32, "old", kStart - 3600); // clock set back: the last bucket
    // Code 512 counts in class 4 and code 32 in class 0; a time before the period's start lands in
    // bucket 23 rather than being lost.
    EXPECT_EQ(core->Maker().Counter(0)->Count(0, 4), 1u);
    EXPECT_EQ(core->Maker().Counter(0)->Count(23, 0), 1u);
    // The period still restarts and zeroes its counts, though state 1 keeps the daily report from
    // being sent.
    timers->Advance(86460ull * 1000);
    EXPECT_TRUE(messenger->sent.empty());
    EXPECT_EQ(core->Maker().Counter(0)->Start(), kStart + 86460);
    EXPECT_EQ(core->Maker().Counter(0)->Count(0, 4), 0u);
}

} // namespace
