// The whole report road against real peers: the event manager logs to a
// folder on disk, several threads post events, the scheduler counts them as
// its sink on a worker whose timers run on a moved clock; aiosmtpd receives
// the mails (read back by Python's email package), the web folder gets its
// four files, and headless Chromium renders them.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/event.h"
#include "engine/eventmng.h"
#include "loopkit/timercore.h"
#include "platform/base.h"
#include "reports/mailmessenger.h"
#include "reports/reportscheduler.h"
#include "reports/webmessenger.h"
#include "reports_test_util.h"
#include "testing/smtp.h"

using plat::DWORD;
namespace fs = std::filesystem;

namespace {

// One hand-moved time for the calendar and the worker's timers.
class MovedClock final : public reports::ReportClock, public loopkit::TimerClock {
public:
    DWORD Now() const override { return m_now.load(); }
    DWORD TickMs() const override { return DWORD(m_ms.load()); }
    uint64_t NowMs() const override { return m_ms.load(); }
    void Advance(DWORD seconds) {
        m_now += seconds;
        m_ms += uint64_t(seconds) * 1000;
    }

private:
    std::atomic<DWORD> m_now{reportstest::kStart};
    std::atomic<uint64_t> m_ms{5000};
};

class MovedScheduler final : public reports::CReportScheduler {
public:
    explicit MovedScheduler(MovedClock& clock) : CReportScheduler(clock, &clock) {}
    // After the clock moved: the worker looks at its timers again.
    void Wake() {
        plat::CriticalSectionLock held(&m_csLock);
        plat::SetEvent(m_hTimerEvent);
    }
};

std::string Shell(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        pclose(p);
    }
    return out;
}

// "To\tSubject" of every mail the sink holds, each checked by Python's email
// package first.
std::vector<std::string> CheckedMails(const hvtest::SmtpSink& sink, const std::string& dir) {
    std::vector<std::string> out;
    int i = 0;
    for (const hvtest::SinkEvent& e : sink.Events()) {
        if (e.kind != "message")
            continue;
        std::string file = dir + "/mail" + std::to_string(i++) + ".eml";
        std::ofstream(file, std::ios::binary) << e.data;
        std::string summary =
            Shell("/usr/bin/python3 '" HV_MAILCHECK "' '" + file + "' '" + dir + "'");
        EXPECT_EQ(summary.rfind("defects 0\n", 0), 0u) << summary << e.data;
        EXPECT_NE(summary.find("part 0 text/"), std::string::npos) << summary;
        std::string subject;
        size_t at = e.data.find("\nSubject: ");
        if (at != std::string::npos)
            subject = e.data.substr(at + 10, e.data.find('\r', at + 10) - at - 10);
        for (const std::string& to : e.rcpts)
            out.push_back(to + "\t" + subject);
    }
    return out;
}

class LiveRunTest : public reportstest::ReportsTest {};

TEST_F(LiveRunTest, EventLogToMailAndWeb) {
    auto sink = std::make_unique<hvtest::SmtpSink>();
    ASSERT_TRUE(sink->Ok()) << sink->Error();
    const std::string www = dir + "/www";
    fs::create_directory(www);
    // A link planted where the daily report goes must be replaced, not followed.
    std::ofstream(dir + "/outside.txt") << "keep";
    fs::create_symlink(dir + "/outside.txt", www + "/DailyReport.htm");

    MovedClock clock;
    CEventMng manager;
    ASSERT_EQ(manager.Create(), 1);
    const std::string log = dir + "/Tarnview.tlg";
    ASSERT_EQ(manager.SetLogFileName(log.c_str()), 1);
    manager.SetLogFileSize(64 * 1024);
    ASSERT_EQ(manager.EnableLog(1), 1);

    MovedScheduler scheduler(clock);
    scheduler.SetEventManager(&manager);
    reportstest::RecordingViewer viewer;
    scheduler.AddSink(&viewer);
    SSMTPTimeouts t;
    t.connect = 5000;
    t.waitRound = 5000;
    t.waitRounds = 2;
    reports::CMailMessenger mail(clock, t);
    mail.Create(&scheduler.Core().Lock(), DefaultTemplate(""));
    mail.Mail().SetEnabled(1);
    mail.Mail().SetServer("127.0.0.1", std::to_string(sink->Port()));
    mail.Mail().SetRecipients(
        {{"A", "a@example.org", 0x1, 0, ""}, {"B", "b@example.org", 0xF, 0, ""}});
    reports::CWWWMessenger web(clock);
    web.Create(&scheduler.Core().Lock(), DefaultTemplate(""));
    web.Web().SetEnabled(1);
    web.Web().SetFolder(www);
    ASSERT_EQ(web.Web().Open(), 1);
    scheduler.AddMessenger(&mail);
    scheduler.AddMessenger(&web);
    ASSERT_EQ(scheduler.Create(false), 1);

    reportstest::PostEventsFromThreads(manager);
    ASSERT_TRUE(reportstest::WaitFor([&] {
        return reportstest::CountedInFirstHour(scheduler) == 600;
    })) << reportstest::CountedInFirstHour(scheduler);
    struct Replay final : CEventSink {
        int OnEvent(CProperty*) override { return ++events, 1; }
        int events = 0;
    } replay;
    EXPECT_EQ(manager.ReloadEvents(&replay, 0xFFFFFFFF, 0, 0xFFFFFFFF), 1);
    EXPECT_EQ(replay.events, 600);
    EXPECT_GT(fs::file_size(log), 600u);

    // The critical event: an urgent mail to B and the urgent page, at once.
    ASSERT_TRUE(sink->WaitFor("message", 1));
    ASSERT_TRUE(viewer.WaitFor("send to 'b@example.org'"));

    // A day and a minute pass on both clocks: the worker's minute tick makes
    // the daily report.
    clock.Advance(86460);
    scheduler.Wake();
    ASSERT_TRUE(sink->WaitFor("message", 3));
    ASSERT_TRUE(reportstest::WaitFor(
        [&] { return fs::is_regular_file(fs::symlink_status(www + "/DailyReport.htm")); }));
    EXPECT_EQ(reportstest::ReadFile(dir + "/outside.txt"), "keep");
    const std::string daily = reportstest::ReadFile(www + "/DailyReport.htm");

    // Four weeks on: weekly and monthly in one batch (and a daily one).
    clock.Advance(29 * 86400);
    scheduler.Wake();
    ASSERT_TRUE(sink->WaitFor("message", 7));
    ASSERT_TRUE(reportstest::WaitFor([&] {
        return fs::exists(www + "/WeeklyReport.htm") && fs::exists(www + "/MonthlyReport.htm");
    }));
    std::vector<std::string> mails = CheckedMails(*sink, dir);
    std::map<std::string, int> byRecipient;
    for (const auto& m : mails)
        ++byRecipient[m.substr(0, m.find('\t'))];
    EXPECT_EQ(byRecipient["a@example.org"], 2) << ::testing::PrintToString(mails);
    EXPECT_EQ(byRecipient["b@example.org"], 5) << ::testing::PrintToString(mails);

    for (const char* name :
         {"DailyReport.htm", "WeeklyReport.htm", "MonthlyReport.htm", "UrgentReport.htm"}) {
        struct stat st {};
        ASSERT_EQ(lstat((www + "/" + name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
        std::string bytes = reportstest::ReadFile(www + "/" + name);
        ASSERT_FALSE(bytes.empty()) << name;
        EXPECT_EQ(bytes.back(), '\0') << name;
        EXPECT_EQ(bytes.find('#'), std::string::npos) << name;
    }
    EXPECT_NE(daily.find("<tr><td>0</td><td>0</td><td>0</td><td>299</td><td>300</td><td>1</td>"),
              std::string::npos)
        << daily;

    // The pages as a browser renders them: the counts, the source as text.
    const std::string chromium = "/usr/bin/chromium";
    const std::string flags = " --headless --no-sandbox --disable-gpu --no-first-run"
                              " --user-data-dir='" +
                              dir + "/chromium' ";
    std::string dom = access(chromium.c_str(), X_OK) == 0
                          ? Shell("timeout 120 " + chromium + flags + "--dump-dom 'file://" + www +
                                  "/UrgentReport.htm' 2>/dev/null")
                          : "";
    if (dom.find("<html") == std::string::npos) {
        std::printf("[  SKIPPED ] headless Chromium did not start\n");
    } else {
        EXPECT_NE(dom.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << dom;
        EXPECT_EQ(dom.find("<b>x</b>"), std::string::npos) << dom;
        EXPECT_EQ(dom.find('#'), std::string::npos) << dom;
        std::string monthlyDom = Shell("timeout 120 " + chromium + flags + "--dump-dom 'file://" +
                                       www + "/MonthlyReport.htm' 2>/dev/null");
        EXPECT_NE(monthlyDom.find("<td>299</td><td>300</td><td>1</td>"), std::string::npos)
            << monthlyDom;
        EXPECT_EQ(monthlyDom.find('#'), std::string::npos) << monthlyDom;
        // The screenshot stays in the working folder for a look by eye.
        const std::string png = (fs::current_path() / "tvreports-liverun-monthly.png").string();
        fs::remove(png);
        Shell("timeout 120 " + chromium + flags + "--window-size=800,600 --screenshot='" + png +
              "' 'file://" + www + "/MonthlyReport.htm' 2>/dev/null");
        EXPECT_GT(fs::exists(png) ? fs::file_size(png) : 0u, 1000u);
    }

    // The server is down for one run: a failure event; the next run delivers.
    const uint16_t port = sink->Port();
    // A period ends strictly after its length: a day and a minute each time.
    sink.reset();
    clock.Advance(86460);
    scheduler.Wake();
    EXPECT_TRUE(viewer.WaitFor("Failed to connect SMTP server '127.0.0.1' port '" +
                               std::to_string(port) + "'."))
        << ::testing::PrintToString(viewer.lines);
    sink = std::make_unique<hvtest::SmtpSink>(false, port);
    ASSERT_TRUE(sink->Ok()) << sink->Error();
    clock.Advance(86460);
    scheduler.Wake();
    EXPECT_TRUE(sink->WaitFor("message", 2)); // A's and B's daily reports

    scheduler.Destroy();
    scheduler.RemoveSink(&viewer);
    manager.Destroy();
}

} // namespace
