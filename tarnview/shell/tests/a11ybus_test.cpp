// When the start leaves GTK's accessibility bridge out: only where no bus
// can be reached, so that accessibility keeps working wherever one exists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "a11ybus.h"

namespace {

namespace fs = std::filesystem;

// Each case starts from a baseline where no lookup can succeed: a display is set, and the runtime
// folder and both PATH folders are private and empty. The members are public because the case
// table's lambdas reach them through an A11yBusTest reference.
class A11yBusTest : public ::testing::Test {
public:
    void SetUp() override {
        // The skip returns before m_dir is set, so TearDown has nothing to delete.
        if (access("/usr/bin/dbus-launch", X_OK) == 0)
            GTEST_SKIP() << "dbus-launch is installed: a bus can always be started here";
        // mkdtemp writes the final name over the X's, so this must be a writable array.
        char tmpl[] = "/tmp/a11ybus-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        fs::create_directories(m_dir + "/run");
        fs::create_directories(m_dir + "/bin");
        fs::create_directories(m_dir + "/other");
        // SetUp also runs between cases, so values such as noAtBridge from the previous case must
        // be dropped here.
        m_env = {};
        m_env.display = ":99";
        m_env.runtimeDir = m_dir + "/run";
        m_env.pathSet = true;
        m_env.path = m_dir + "/bin:" + m_dir + "/other";
    }
    void TearDown() override {
        if (!m_dir.empty())
            fs::remove_all(m_dir);
    }
    void Plant(const std::string& file, mode_t mode) {
        std::ofstream(m_dir + "/" + file) << "#!/bin/sh\n";
        // A file made by ofstream has no execute bit, so the mode is set explicitly; 0755 against
        // 0644 decides whether a planted dbus-launch counts.
        chmod((m_dir + "/" + file).c_str(), mode);
    }
    std::string m_dir;
    shell::BusLookupEnv m_env;
};

TEST_F(A11yBusTest, BridgeIsLeftOutOnlyWhenEveryLookupFails) {
    struct Case {
        const char* what;
        // Runs after SetUp, on the fresh folder and environment.
        std::function<void(A11yBusTest&, shell::BusLookupEnv&)> change;
        bool rootAnnounces;
        bool leftOut;
    };
    const Case cases[] = {
        {"nothing reachable", [](A11yBusTest&, shell::BusLookupEnv&) {}, false, true},
        {"root window announces a bus", [](A11yBusTest&, shell::BusLookupEnv&) {}, true, false},
        {"NO_AT_BRIDGE already set",
         [](A11yBusTest&, shell::BusLookupEnv& e) { e.noAtBridge = "0"; }, false, false},
        {"AT_SPI_BUS_ADDRESS given",
         [](A11yBusTest&, shell::BusLookupEnv& e) { e.atSpiAddress = "unix:path=/x"; }, false,
         false},
        {"session bus address given",
         [](A11yBusTest&, shell::BusLookupEnv& e) { e.sessionAddress = "unix:path=/x"; }, false,
         false},
        {"session bus socket in the runtime folder",
         [](A11yBusTest& t, shell::BusLookupEnv&) { t.Plant("run/bus", 0600); }, false, false},
        {"dbus-launch later on PATH",
         [](A11yBusTest& t, shell::BusLookupEnv&) { t.Plant("other/dbus-launch", 0755); }, false,
         false},
        {"a dbus-launch that cannot run",
         [](A11yBusTest& t, shell::BusLookupEnv&) { t.Plant("bin/dbus-launch", 0644); }, false,
         true},
        {"dbus-launch in the current folder by an empty PATH entry",
         [](A11yBusTest& t, shell::BusLookupEnv& e) {
             t.Plant("other/dbus-launch", 0755);
             // "bin::" leaves out the "other" folder, so the planted program can be found only
             // through the empty entries, which mean the current folder.
             e.path = t.m_dir + "/bin::";
             fs::current_path(t.m_dir + "/other");
         },
         false, false},
        {"Wayland display", [](A11yBusTest&, shell::BusLookupEnv& e) { e.wayland = "wayland-0"; },
         false, false},
        {"no display", [](A11yBusTest&, shell::BusLookupEnv& e) { e.display.clear(); }, false,
         false},
    };
    const fs::path cwd = fs::current_path();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // gtest has already run SetUp once, so that folder is removed before a new one is made;
        // gtest's own TearDown removes the last.
        TearDown();
        SetUp();
        c.change(*this, m_env);
        int asked = 0;
        EXPECT_EQ(shell::NoAccessibilityBusReachable(m_env,
                                                     [&] {
                                                         ++asked;
                                                         return c.rootAnnounces;
                                                     }),
                  c.leftOut);
        // The display is asked only when everything else found nothing.
        EXPECT_LE(asked, 1);
        // Here something other than the root window kept the bridge, so the callback must not have
        // run at all.
        if (!c.leftOut && !c.rootAnnounces) {
            EXPECT_EQ(asked, 0);
        }
        // One case moves into its temporary folder, which the next TearDown deletes.
        fs::current_path(cwd);
    }
}

} // namespace
