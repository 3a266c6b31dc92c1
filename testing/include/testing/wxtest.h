#pragma once
// What the GUI tests share (run under xvfb-run): wxWidgets started once for
// the test program with the GUI pump, a wait that keeps the event loop running, and the
// folder where screenshots for review go.
#include <gtest/gtest.h>

#include "guipump/guipump.h"

#include <wx/app.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

namespace hvtest {

// Register with ::testing::AddGlobalTestEnvironment. name is the program
// name wxWidgets sees; with failOnWxCheck, a failed wxWidgets check fails
// the running test instead of opening a dialog.
class WxEnvironment : public ::testing::Environment {
public:
    explicit WxEnvironment(const char* name, bool failOnWxCheck = false)
        : m_name(name), m_failOnWxCheck(failOnWxCheck) {}

    void SetUp() override {
        static int argc = 1;
        static char* argv[] = {m_name.data(), nullptr};
        // A busy X server may refuse a connection for a moment: try again
        // for a few seconds before giving up. A failed start deletes the
        // application object, so each try gets a fresh one.
        bool started = false;
        for (int attempt = 0; attempt < 10 && !started; ++attempt) {
            if (attempt)
                wxMilliSleep(500);
            wxApp::SetInstance(new wxApp);
            // A failed try's error would otherwise wait for the GUI and open
            // as a dialog once a later try succeeds.
            wxLogNull quiet;
            started = wxEntryStart(argc, argv);
        }
        ASSERT_TRUE(started) << "no display: run under xvfb-run";
        ASSERT_TRUE(wxTheApp->CallOnInit());
        wxInitAllImageHandlers();
        // Worker threads reach windows through the GUI thread's queue.
        plat::guipump::InstallGuiPump();
        if (m_failOnWxCheck)
            wxSetAssertHandler([](const wxString& file, int line, const wxString& func,
                                  const wxString& cond, const wxString& msg) {
                ADD_FAILURE() << "wxWidgets check failed: " << file << ":" << line << " " << func
                              << ": " << cond << " " << msg;
            });
    }
    void TearDown() override {
        plat::guipump::RemoveGuiPump();
        wxEntryCleanup();
    }

private:
    std::string m_name;
    bool m_failOnWxCheck;
};

// <HALVERN_TEST_BIN>/../screenshots, made when missing.
inline std::string ScreenshotDir() {
    const char* bin = std::getenv("HALVERN_TEST_BIN");
    std::string dir = std::string(bin ? bin : ".") + "/../screenshots";
    mkdir(dir.c_str(), 0755);
    return dir;
}

// Waits for a condition while the event loop runs.
template <class F> bool WaitFor(F done, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        wxTheApp->Yield(true);
        wxMilliSleep(5);
    }
    return true;
}

} // namespace hvtest
