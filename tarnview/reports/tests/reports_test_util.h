#pragma once
// Shared pieces of the report tests: a pinned locale and zone, a scratch
// folder for templates, a clock set by hand and a recorder of the status
// events a messenger posts.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reports/messenger.h"
#include "reports/reportclock.h"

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

// 2024-03-05 14:37:00 UTC.
inline constexpr plat::DWORD kStart = 1709649420;

} // namespace reportstest
