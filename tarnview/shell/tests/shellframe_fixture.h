#pragma once
// The real main frame for a GUI test suite of the shell: made over a fresh
// settings folder, shown, and closed with its module manager.
#include <testing/wxtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app.h"
#include "engine/registry.h"
#include "mainframe.h"

namespace shelltest {

inline std::string BinDir() {
    const char* bin = std::getenv("HALVERN_TEST_BIN");
    return std::string(bin ? bin : ".") + "/";
}

inline CMainFrame* StartMainFrame() {
    if (const char* cfg = std::getenv("HALVERN_CONFIG_DIR"))
        std::filesystem::remove_all(std::string(cfg) + "/tarnview");
    RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
    Application().SetupFolders(BinDir() + "tarnview");
    auto* frame = new CMainFrame;
    SetMainFrame(frame);
    if (!frame->OnCreate())
        return frame;
    frame->SetSize(40, 40, 1000, 700);
    frame->Show();
    hvtest::WaitFor([&] { return frame->IsShownOnScreen(); });
    return frame;
}

inline void StopMainFrame(CMainFrame*& frame) {
    if (frame != nullptr) {
        frame->Close(true);
        frame->DestroyModuleManager(0);
        frame = nullptr;
        SetMainFrame(nullptr);
    }
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
}

} // namespace shelltest
