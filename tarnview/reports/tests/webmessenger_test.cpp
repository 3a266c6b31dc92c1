/*
 * Checks the messenger that writes reports as files into a folder, and the stored form of its
 * settings. The sending tests set a folder, send a batch and look at the bytes on disk, the
 * folder's contents and the recorded status lines. Another follows the messenger's state while the
 * folder is missing and after it comes back, and the last loads settings from whole and cut
 * images.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "platform/archive.h"
#include "platform/files.h"
#include "reports/webmessenger.h"
#include "reports_test_util.h"

using plat::DWORD;
using reports::CReportBatch;
using reports::CWWWMessenger;
using reportstest::Recorder;
namespace fs = std::filesystem;

namespace {

class WebMessengerTest : public reportstest::ReportsTest {
protected:
    void SetUp() override {
        ReportsTest::SetUp();
        web.Create(&lock, DefaultTemplate(""));
        web.SetOwner(&status);
        web.Web().SetEnabled(1);
    }
    std::string Read(const std::string& path) {
        // Binary mode keeps the trailing zero byte that the tests compare; a missing file reads as
        // an empty string.
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::recursive_mutex lock;
    CWWWMessenger web;
    Recorder status;
};

TEST_F(WebMessengerTest, FilesPerKind) {
    fs::create_directory(dir + "/site");
    // Both spellings lead to the same paths, and the second pass overwrites the files of the
    // first.
    for (std::string folder : {dir + "/site", dir + "/site/"}) {
        web.Web().SetFolder(folder);
        ASSERT_EQ(web.Web().Open(), 1);
        CReportBatch b;
        b.Add("h", "<p>daily</p>", "", "", 4);
        b.Add("h", "weekly text", "", "", 1);
        // Kind 8 gives neither a file nor a status line, hence three lines for four entries, while
        // the empty body below still gets its file.
        b.Add("h", "skipped", "", "", 8);
        b.Add("h", "", "", "", 7);
        status.lines.clear();
        web.SendReports(b);
        ASSERT_EQ(status.lines.size(), 3u);
        EXPECT_EQ(status.lines[0], "ok Web Messenger: WWW report send to the file '" + dir +
                                       "/site/DailyReport.htm'");
    }
    // A zero byte follows each body: 12 characters make 13 bytes. The length is passed because a
    // plain literal would end at that zero.
    EXPECT_EQ(Read(dir + "/site/DailyReport.htm"), std::string("<p>daily</p>\0", 13));
    EXPECT_EQ(Read(dir + "/site/WeeklyReport.htm"), std::string("weekly text\0", 12));
    EXPECT_EQ(Read(dir + "/site/UrgentReport.htm"), std::string(1, '\0'));
    struct stat st {};
    ASSERT_EQ(stat((dir + "/site/DailyReport.htm").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // Nothing else was left in the folder (no temporaries).
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/site"), fs::directory_iterator()), 3);
}

// A link planted under a report's name is replaced; its target is untouched.
TEST_F(WebMessengerTest, PlantedLinkIsReplaced) {
    Write("victim", "keep");
    fs::create_directory(dir + "/site");
    fs::create_symlink(dir + "/victim", dir + "/site/DailyReport.htm");
    web.Web().SetFolder(dir + "/site");
    CReportBatch b;
    b.Add("h", "report", "", "", 0);
    web.SendReports(b);
    // Opening the name for writing would follow the link and change victim.
    EXPECT_EQ(Read(dir + "/victim"), "keep");
    EXPECT_FALSE(fs::is_symlink(dir + "/site/DailyReport.htm"));
    EXPECT_EQ(Read(dir + "/site/DailyReport.htm"), std::string("report\0", 7));
}

TEST_F(WebMessengerTest, FailuresAndStates) {
    int state = -1;
    web.Web().SetEnabled(0);
    EXPECT_EQ(web.Web().Open(), 0);
    // Being disabled is a state, not an error: Open fails but the last error is 0.
    EXPECT_EQ(web.Web().GetLastError(), 0);
    ASSERT_EQ(web.GetState(state), 1);
    EXPECT_EQ(state, 1);

    web.Web().SetEnabled(1);
    web.Web().SetFolder(dir + "/missing");
    EXPECT_EQ(web.Web().Open(), 0);
    std::string text;
    web.Web().GetStatusText(text);
    EXPECT_EQ(text, "Web Error. No such file or directory");
    web.GetState(state);
    EXPECT_EQ(state, 2);
    // The folder comes back: the next run serves the messenger again.
    fs::create_directory(dir + "/missing");
    // GetState tries the folder again by itself, so no call to Open is needed to get from 2 back
    // to 0.
    web.GetState(state);
    EXPECT_EQ(state, 0);

    // A file that cannot be replaced: a failure line, the next entry still goes.
    fs::create_directories(dir + "/missing/DailyReport.htm/x");
    CReportBatch b;
    b.Add("h", "d", "", "", 0);
    b.Add("h", "m", "", "", 2);
    status.lines.clear();
    web.SendReports(b);
    ASSERT_EQ(status.lines.size(), 2u);
    EXPECT_EQ(status.lines[0], "failed Web Messenger: Failed to send WWW report to the file '" +
                                   dir + "/missing/DailyReport.htm'");
    EXPECT_EQ(status.lines[1].rfind("ok ", 0), 0u);
    // The two are the directory and the one written report; the failed write left no temporary
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir + "/missing"), fs::directory_iterator()), 2);
}

} // namespace

namespace {

std::vector<plat::BYTE> StoreWeb(reports::CWWWMng& w) {
    plat::CMemFile file(1024);
    {
        plat::CArchive ar(&file, plat::CArchive::store, 4096);
        w.Serialize(ar);
        // Closing flushes the archive's buffer into the memory file, which has to happen before
        // Detach takes the bytes.
        ar.Close();
    }
    return file.Detach();
}

void LoadWeb(reports::CWWWMng& w, const std::vector<plat::BYTE>& bytes, size_t size) {
    plat::CMemFile file(bytes.data(), plat::UINT(size), 0);
    plat::CArchive ar(&file, plat::CArchive::load, 4096);
    w.Serialize(ar);
    ar.Abort();
}

// u32 enabled, then the folder; on exactly when the u32 is 1; a cut image
// keeps what was read.
TEST_F(WebMessengerTest, GoldenAndCutImages) {
    web.Web().SetFolder("/srv/www");
    // Little-endian 1 in four bytes, a length byte of 8, then the eight characters.
    const std::vector<plat::BYTE> golden = {1, 0, 0, 0, 8, '/', 's', 'r', 'v', '/', 'w', 'w', 'w'};
    EXPECT_EQ(StoreWeb(web.Web()), golden);
    std::vector<plat::BYTE> two = golden;
    two[0] = 2;
    // Cut at 4, the flag is complete and the folder absent; at 8 only three of its eight
    // characters are there, and the old folder stays whole. At 2 the flag itself is cut and the
    // result is off.
    struct {
        const std::vector<plat::BYTE>* image;
        size_t size;
        int enabled;
        std::string folder;
    } cases[] = {{&golden, golden.size(), 1, "/srv/www"},
                 {&two, two.size(), 0, "/srv/www"},
                 {&golden, 4, 1, "/old"},
                 {&golden, 8, 1, "/old"},
                 {&golden, 2, 0, "/old"}};
    for (const auto& c : cases) {
        reports::CWWWMng w;
        w.Create(nullptr);
        w.SetFolder("/old");
        LoadWeb(w, *c.image, c.size);
        EXPECT_EQ(w.IsEnabled(), c.enabled) << c.size;
        EXPECT_EQ(w.GetFolder(), c.folder) << c.size;
    }
}

} // namespace
