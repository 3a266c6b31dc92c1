#pragma once
// Shared pieces of the report tests: a pinned locale and zone, a scratch
// folder for templates, a clock set by hand and a recorder of the status
// events a messenger posts, and a report viewer that records its lines.
#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/eventsink.h"
#include "reports/messenger.h"
#include "reports/reportclock.h"
#include "reports/reportscheduler.h"

namespace reportstest {

class FixedClock final : public reports::ReportClock {
public:
    plat::DWORD now = 0;
    plat::DWORD tick = 0;
    plat::DWORD Now() const override { return now; }
    plat::DWORD TickMs() const override { return tick; }
};

// Each status event as "ok|failed <source>: <text>".
class Recorder final : public reports::ReportStatusPoster {
public:
    int PostEvent(bool ok, const std::string& text, const std::string& source) override {
        lines.push_back((ok ? "ok " : "failed ") + source + ": " + text);
        return 1;
    }
    std::vector<std::string> lines;
};

class ReportsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        std::setlocale(LC_ALL, "C");
        char pattern[] = "/tmp/tvreports-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static std::string DefaultTemplate(const std::string& name) {
        const char* d = std::getenv("HV_REPORT_TEMPLATES");
        return std::string(d ? d : "") + "/" + name;
    }

    std::string dir;
};

// A report viewer that records the status lines it gets.
class RecordingViewer : public CEventSink {
public:
    int OnEvent(CProperty* e) override {
        std::string text;
        GetEventMessage(e, text);
        std::lock_guard<std::mutex> held(m_lock);
        lines.push_back(text);
        m_cv.notify_all();
        return 1;
    }
    bool WaitFor(const std::string& part) {
        std::unique_lock<std::mutex> held(m_lock);
        return m_cv.wait_for(held, std::chrono::seconds(30), [&] {
            for (const auto& l : lines)
                if (l.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }
    size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> held(m_lock);
        size_t n = 0;
        for (const auto& l : lines)
            n += l.find(part) != std::string::npos;
        return n;
    }
    std::vector<std::string> lines;

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
};

// 2024-03-05 14:37:00 UTC.
inline constexpr plat::DWORD kStart = 1709649420;

// Three threads post 200 events each to the manager at kStart + 60: odd
// ones informational, even ones warnings, and one critical event from the
// source "<b>x</b>" in place of a warning.
inline void PostEventsFromThreads(CEventMng& manager) {
    std::vector<std::thread> threads;
    for (int n = 0; n < 3; ++n) {
        threads.emplace_back([&manager, n] {
            for (int i = 0; i < 200; ++i) {
                CProperty* e = nullptr;
                const bool odd = n == 0 && i == 7;
                plat::DWORD code = odd ? 512 : (i % 2 ? 128 : 256);
                if (BuildEvent(e, code, kStart + 60, 0, "m", odd ? "<b>x</b>" : "router"))
                    manager.AddEvent(e);
            }
        });
    }
    for (auto& th : threads)
        th.join();
}

// The events the scheduler counted in the first daily bucket.
inline plat::DWORD CountedInFirstHour(reports::CReportScheduler& scheduler) {
    std::lock_guard<std::recursive_mutex> held(scheduler.Core().Lock());
    const reports::CPeriodCounter* c = scheduler.Core().Maker().Counter(0);
    plat::DWORD n = 0;
    for (int i = 0; i < reports::kEventClassCount; ++i)
        n += c->Count(0, i);
    return n;
}

inline bool WaitFor(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace reportstest
