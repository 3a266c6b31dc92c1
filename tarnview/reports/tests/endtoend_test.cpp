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

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool WaitFor(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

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

    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&manager, t] {
            for (int i = 0; i < 200; ++i) {
                CProperty* e = nullptr;
                const char* source = (t == 0 && i == 7) ? "<b>x</b>" : "router";
                DWORD code = (t == 0 && i == 7) ? 512 : (i % 2 ? 128 : 256);
                if (BuildEvent(e, code, reportstest::kStart + 60, 0, "m", source))
                    manager.AddEvent(e);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    auto counted = [&] {
        std::lock_guard<std::recursive_mutex> held(scheduler.Core().Lock());
        const reports::CPeriodCounter* c = scheduler.Core().Maker().Counter(0);
        DWORD n = 0;
        for (int i = 0; i < reports::kEventClassCount; ++i)
            n += c->Count(0, i);
        return n;
    };
    ASSERT_TRUE(WaitFor([&] { return counted() == 600; })) << counted();
    std::string urgent = Read(dir + "/UrgentReport.htm");
    EXPECT_NE(urgent.find("<td>&lt;b&gt;x&lt;/b&gt;</td><td>Critical</td>"), std::string::npos)
        << urgent;
    EXPECT_EQ(urgent.find("<b>x</b>"), std::string::npos);

    // A day passes: the next minute tick publishes the daily report.
    clock.now = reportstest::kStart + 86460;
    scheduler.Core().RunPeriodTick();
    std::string daily = Read(dir + "/DailyReport.htm");
    ASSERT_FALSE(daily.empty());
    EXPECT_EQ(daily.back(), '\0');
    EXPECT_EQ(daily.find('#'), std::string::npos);
    EXPECT_NE(daily.find("<tr><td>0</td><td>0</td><td>0</td><td>299</td><td>300</td><td>1</td>"),
              std::string::npos)
        << daily;
    scheduler.Destroy();
    manager.Destroy();
}

} // namespace
