/*
 * Checks how a report kind is derived from a path and how a batch stores entries, returns them by
 * index and deletes chart files in its destructor. The batch tests run in a scratch folder made
 * fresh by the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "reports/reportbatch.h"
#include "reports_test_util.h"

using plat::DWORD;
using reports::CReportBatch;
namespace fs = std::filesystem;

namespace {

class ReportBatchTest : public reportstest::ReportsTest {};

// The kind is the base plus 4 when ".htm" occurs in the path, in upper or lower case. In the
// fourth row the folder site.htm alone turns base 2 into 6, although the file ends in .txt.
TEST(ReportKindTest, HtmlByWholePath) {
    struct {
        const char* path;
        DWORD base, kind;
    } cases[] = {
        {"/t/DWMTemplate.txt", 0, 0},
        {"/t/DWMTemplate.htm", 0, 4},
        {"/t/Report.Html", 1, 5},
        {"/t/site.htm/DWMTemplate.txt", 2, 6},
        {"/t/UrgentTemplate.HTM", 3, 7},
        {"/t/UrgentTemplate.ht", 3, 3},
        {"", 2, 2},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reports::ReportKindFor(c.base, c.path), c.kind) << c.path;
}

TEST_F(ReportBatchTest, AddAndGet) {
    CReportBatch b;
    EXPECT_EQ(b.GetCount(), 0);
    ASSERT_EQ(b.Add("h0", "b0", "", "", 0), 1);
    ASSERT_EQ(b.Add("", "b1", "", "", 7), 1);
    EXPECT_EQ(b.GetCount(), 2);
    // Indexes 2 and -1 are out of range and must leave the outputs alone, so the fillers "x" and
    // 99 have to survive both calls.
    std::string h = "x", body = "x", p = "x", s = "x";
    DWORD kind = 99;
    EXPECT_EQ(b.Get(h, body, p, s, kind, 2), 0);
    EXPECT_EQ(b.Get(h, body, p, s, kind, -1), 0);
    EXPECT_EQ(h + body + p + s, "xxxx");
    EXPECT_EQ(kind, 99u);
    ASSERT_EQ(b.Get(h, body, p, s, kind, 1), 1);
    EXPECT_EQ(h, "");
    EXPECT_EQ(body, "b1");
    EXPECT_EQ(kind, 7u);
}

// Destroying a batch deletes its chart files in the chart folder and
// nothing anywhere else, whatever the names say.
TEST_F(ReportBatchTest, DestroyDeletesOnlyItsChartFiles) {
    std::string period = reports::MakeChartName("PeriodDaily%d.jpg", 1234);
    std::string summary = reports::MakeChartName("SummaryDaily%d.jpg", 1234);
    ASSERT_FALSE(period.empty());
    EXPECT_EQ(fs::path(period).parent_path(), reports::ChartFolder());
    EXPECT_EQ(fs::path(period).filename(), "PeriodDaily1234.jpg");
    Write("keep.jpg", "k");
    Write("PeriodWeekly1.jpg", "k");
    std::string outside = dir + "/keep.jpg";
    // Starts with the chart folder but climbs out of it again, so a mere prefix comparison would
    // take it for a chart file.
    std::string escape =
        reports::ChartFolder() + "/../" + fs::path(dir).filename().string() + "/keep.jpg";
    std::string unrelatedCwd = fs::current_path();
    // From here the bare names given to the batch resolve to real files in the scratch folder, so
    // a wrong deletion shows below.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    Write(fs::path(period).filename(), "k"); // same name, other folder
    {
        CReportBatch b;
        std::ofstream(period) << "p";
        std::ofstream(summary) << "s";
        b.Add("h", "t", period, summary, 0);
        b.Add("h", "t", outside, escape, 1);
        b.Add("h", "t", "PeriodWeekly1.jpg", fs::path(period).filename(), 2);
        b.Add("u", "t", "", "", 3);
    }
    EXPECT_FALSE(fs::exists(period));
    EXPECT_FALSE(fs::exists(summary));
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(dir + "/PeriodWeekly1.jpg"));
    EXPECT_TRUE(fs::exists(dir + "/" + fs::path(period).filename().string()));
    // Go back before TearDown removes the folder, or later tests would run from a deleted working
    // directory.
    ASSERT_EQ(chdir(unrelatedCwd.c_str()), 0);
}

} // namespace
