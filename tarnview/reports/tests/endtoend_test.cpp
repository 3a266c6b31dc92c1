/*
 * Runs the chain from posted events to finished web pages on a clock set by hand. The event
 * manager is made first and given to the scheduler, the web messenger is created on the
 * scheduler's lock and added, and only then is the scheduler created. Posted events lead to the
 * urgent page; moving the clock and calling the period tick leads to the daily one.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "engine/event.h"
#include "engine/eventmng.h"
#include "reports/reportscheduler.h"
#include "reports/webmessenger.h"
#include "reports_test_util.h"

using plat::DWORD;
namespace fs = std::filesystem;

namespace {

class EndToEndTest : public reportstest::ReportsTest {};

// The event manager feeds the scheduler from several threads; critical
// events are published at once, and the daily report after the day.
TEST_F(EndToEndTest, EventManagerToWebFolder) {
    reportstest::FixedClock clock;
    clock.now = reportstest::kStart;
    CEventMng manager;
    ASSERT_EQ(manager.Create(), 1);
    reports::CReportScheduler scheduler(clock);
    scheduler.SetEventManager(&manager);
    reports::CWWWMessenger web(clock);
    web.Create(&scheduler.Core().Lock(), DefaultTemplate(""));
    web.Web().SetEnabled(1);
    web.Web().SetFolder(dir);
    ASSERT_EQ(web.Web().Open(), 1);
    scheduler.AddMessenger(&web);
    ASSERT_EQ(scheduler.Create(false), 1);

    reportstest::PostEventsFromThreads(manager);
    ASSERT_TRUE(reportstest::WaitFor([&] {
        return reportstest::CountedInFirstHour(scheduler) == 600;
    })) << reportstest::CountedInFirstHour(scheduler);
    std::string urgent = reportstest::ReadFile(dir + "/UrgentReport.htm");
    // The event's text is itself markup and must reach the page escaped, or a browser would take
    // it for tags.
    EXPECT_NE(urgent.find("<td>&lt;b&gt;x&lt;/b&gt;</td><td>Critical</td>"), std::string::npos)
        << urgent;
    EXPECT_EQ(urgent.find("<b>x</b>"), std::string::npos);

    // A day passes: the next minute tick publishes the daily report.
    clock.now = reportstest::kStart + 86460;
    // The clock moved by 86400 + 60 seconds because a period ends only after more than its length.
    scheduler.Core().RunPeriodTick();
    std::string daily = reportstest::ReadFile(dir + "/DailyReport.htm");
    ASSERT_FALSE(daily.empty());
    EXPECT_EQ(daily.back(), '\0');
    EXPECT_EQ(daily.find('#'), std::string::npos);
    // 299 + 300 + 1 gives the 600 events counted above.
    EXPECT_NE(daily.find("<tr><td>0</td><td>0</td><td>0</td><td>299</td><td>300</td><td>1</td>"),
              std::string::npos)
        << daily;
    // The scheduler is taken down while the manager it is attached to still exists.
    scheduler.Destroy();
    manager.Destroy();
}

} // namespace
