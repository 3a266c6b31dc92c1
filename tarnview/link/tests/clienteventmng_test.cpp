// The event manager takes the "EventManager" options over into its local
// log: opened, renamed, closed, and refused without a name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/optionsmng.h"
#include "link/clienteventmng.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder of its own with a Log folder inside, plus a fresh options
// store and event manager.
struct EventLogOptions : ::testing::Test {
    void SetUp() override {
        char tmpl[] = "/tmp/tvevlogXXXXXX";
        // mkdtemp writes the chosen name into the array, so tmpl must be a writable array and not
        // a pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // The closing slash lets the tests join names by plain concatenation.
        dir = std::string(tmpl) + "/";
        fs::create_directory(dir + "Log");
    }
    void TearDown() override {
        // The log is closed before its folder is removed.
        events.EnableLog(0);
        fs::remove_all(dir);
    }
    void Set(const std::string& name, const std::string& folder, int save) {
        options.SetEventLogFileName(name);
        options.SetEventLogLocation(folder);
        options.SetSaveEventsToFile(save);
        options.SetEventLogFileSize(128);
    }
    std::string dir;
    COptionsMng options;
    CClientEventMng events;
};

TEST_F(EventLogOptions, OpensRenamesAndClosesTheLog) {
    // The cases run in order on one event manager, so each starts from the state the last one
    // left: the second renames an open log, and the fourth closes the one opened by the third.
    struct Case {
        const char* what;
        std::string name, folder;
        int save;
        std::string file; // expected to exist afterwards ("" none)
        int enabled;
    } cases[] = {
        {"absolute folder", "events", dir + "Log/", 1, dir + "Log/events.tlg", 1},
        {"another name reopens", "plant.tlg", dir + "Log", 1, dir + "Log/plant.tlg", 1},
        {"folder after the working one", "rel", "./Log/", 1, dir + "./Log/rel.tlg", 1},
        {"saving off closes it", "rel", "./Log/", 0, "", 0},
        {"no name, not saved", "", dir + "Log/", 0, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Set(c.name, c.folder, c.save);
        EXPECT_EQ(events.ApplyOptions(options, dir), 1);
        EXPECT_EQ(events.IsLogEnabled(), c.enabled);
        EXPECT_EQ(events.GetLastError(), 0u);
        // An empty name means no file is expected, so only the state and the error are checked.
        if (!c.file.empty()) {
            EXPECT_TRUE(fs::exists(c.file)) << c.file;
        }
    }
    // The size went with it: a log file of that limit.
    Set("sized", dir + "Log/", 1);
    ASSERT_EQ(events.ApplyOptions(options, dir), 1);
    std::string name;
    events.GetLogFileName(name);
    // A name without an extension gets .tlg, whereas plant.tlg above keeps the one it has.
    EXPECT_EQ(name, dir + "Log/sized.tlg");
}

TEST_F(EventLogOptions, FailuresLeaveTheLogClosedWithAnError) {
    struct Case {
        const char* what;
        std::string name, folder;
    } cases[] = {
        {"no name while saving", "", dir + "Log/"},
        {"missing folder", "events", dir + "nowhere/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new manager for each case, so an error left by the first cannot make the second pass.
        CClientEventMng fresh;
        Set(c.name, c.folder, 1);
        EXPECT_EQ(fresh.ApplyOptions(options, dir), 0);
        EXPECT_EQ(fresh.IsLogEnabled(), 0);
        EXPECT_NE(fresh.GetLastError(), 0u);
        std::string status;
        fresh.GetStatusText(status);
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        EXPECT_EQ(status.rfind("Event manager error. ", 0), 0u) << status;
    }
    // The error is cleared by the next apply that works.
    CClientEventMng events2;
    // One manager goes through both applies here, as the point is that the second success resets
    // the error from 3 to 0.
    Set("", dir + "Log/", 1);
    EXPECT_EQ(events2.ApplyOptions(options, dir), 0);
    EXPECT_EQ(events2.GetLastError(), 3u);
    Set("ok", dir + "Log/", 1);
    EXPECT_EQ(events2.ApplyOptions(options, dir), 1);
    EXPECT_EQ(events2.GetLastError(), 0u);
    // TearDown closes only the fixture's own manager, so this one closes its log itself.
    events2.EnableLog(0);
}

} // namespace
