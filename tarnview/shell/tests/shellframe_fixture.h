#pragma once
// The real main frame for a GUI test suite of the shell: made over a fresh
// settings folder, shown, and closed with its module manager.
#include <gtest/gtest.h>
#include <testing/wxtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app.h"
#include "engine/registry.h"
#include "mainframe.h"
#include "workspacedoc.h"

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

// The real frame with real workspaces in a fresh folder: the frame starts,
// any error box fails the test; the end closes the workspace without the
// save question, then the frame, and removes the folder.
inline CMainFrame* StartWorkspaceFrame(std::string& folder) {
    char name[] = "/tmp/tvshellws.XXXXXX";
    folder = mkdtemp(name) != nullptr ? name : "";
    Application().m_workspaceFactory = MakeShellWorkspace;
    CMainFrame* frame = StartMainFrame();
    if (frame != nullptr)
        frame->m_onErrorBox = [](const std::string& t) { ADD_FAILURE() << t; };
    return frame;
}

inline void StopWorkspaceFrame(CMainFrame*& frame, const std::string& folder) {
    CShellWorkspace::s_askSave = [](const std::string&) { return wxID_NO; };
    Application().CloseWorkspace(true);
    CShellWorkspace::s_askSave = nullptr;
    StopMainFrame(frame);
    Application().m_workspaceFactory = nullptr;
    std::error_code ec;
    if (!folder.empty())
        std::filesystem::remove_all(folder, ec);
}

} // namespace shelltest
