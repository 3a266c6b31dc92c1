// The File menu's recent-file list in the main frame: filled from the
// settings, opening a workspace from it, and a file that has gone.
#include <gtest/gtest.h>
#include <testing/wxtest.h>

#include <wx/menu.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "engine/registry.h"
#include "ids.h"
#include "mainframe.h"
#include "shellmodel.h"

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_recentfiles_test"));

// A workspace that opens when its file says "ok".
class FakeWorkspace : public IWorkspaceDoc {
public:
    bool IsModified() const override { return false; }
    void SetModified(bool) override {}
    bool SaveModified() override { return true; }
    bool OnOpenDocument(const std::string& path) override {
        std::ifstream in(path);
        std::string word;
        in >> word;
        m_name = std::filesystem::path(path).stem().string();
        return word == "ok";
    }
    bool SaveWorkspace() override { return true; }
    void MarkSaved() override {}
    void CloseMap() override {}
    std::string GetWorkspaceName() const override { return m_name; }
    bool IsRemote() const override { return false; }

private:
    std::string m_name;
};

std::vector<std::string> MenuTexts(CMainFrame* frame) {
    std::vector<std::string> texts;
    wxMenu* file = frame->GetMenuBar()->GetMenu(0);
    for (wxMenuItem* item : file->GetMenuItems())
        if (item->IsSubMenu() && item->GetItemLabel() == "Recent &Files")
            for (wxMenuItem* sub : item->GetSubMenu()->GetMenuItems())
                texts.push_back(sub->GetItemLabel().utf8_string() +
                                (sub->IsEnabled() ? "" : " (grey)"));
    return texts;
}

TEST(RecentFiles, OpenFromTheListAndFilesThatHaveGone) {
    if (const char* cfg = std::getenv("HALVERN_CONFIG_DIR"))
        std::filesystem::remove_all(std::string(cfg) + "/tarnview");
    const std::string dir = ::testing::TempDir() + "recent-gui-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    const std::string plant = dir + "/plant.tmw", broken = dir + "/broken.tmw",
                      gone = dir + "/gone.tmw";
    std::ofstream(plant) << "ok";
    std::ofstream(broken) << "damaged";

    RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
    shell::SaveRecentFiles(RegistrySettings, {gone, plant, broken});
    const char* bin = std::getenv("HALVERN_TEST_BIN");
    CMainApp& app = Application();
    app.SetupFolders(std::string(bin ? bin : ".") + "/tarnview");
    app.m_workspaceFactory = [] { return std::make_unique<FakeWorkspace>(); };
    std::vector<std::string> errors;
    auto* frame = new CMainFrame;
    SetMainFrame(frame);
    ASSERT_TRUE(frame->OnCreate());
    frame->m_onErrorBox = [&](const std::string& text) { errors.push_back(text); };

    // The stored list shows in the popup, newest first, with its commands.
    app.LoadRecentFileList();
    wxMenuEvent open(wxEVT_MENU_OPEN, 0, frame->GetMenuBar()->GetMenu(0));
    frame->ProcessWindowEvent(open);
    EXPECT_EQ(MenuTexts(frame),
              (std::vector<std::string>{"&1 " + gone, "&2 " + plant, "&3 " + broken}));
    EXPECT_TRUE(frame->QueryCommand(ID_FILE_MRU_FILE1 + 2).first);
    EXPECT_FALSE(frame->QueryCommand(ID_FILE_MRU_FILE1 + 3).first);

    // A file that has gone: told so, taken off the list and the settings.
    EXPECT_TRUE(frame->RunCommand(ID_FILE_MRU_FILE1));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(gone), std::string::npos);
    EXPECT_NE(errors[0].find("no longer exists"), std::string::npos);
    EXPECT_FALSE(app.IsWorkspaceOpen());
    EXPECT_EQ(app.m_recentFiles, (std::vector<std::string>{plant, broken}));
    EXPECT_EQ(shell::LoadRecentFiles(RegistrySettings), app.m_recentFiles);
    EXPECT_EQ(MenuTexts(frame), (std::vector<std::string>{"&1 " + plant, "&2 " + broken}));

    // Opening an entry opens the workspace and puts it first (it is already).
    EXPECT_TRUE(frame->RunCommand(ID_FILE_MRU_FILE1));
    ASSERT_TRUE(app.IsWorkspaceOpen());
    EXPECT_EQ(app.m_pMapDoc->GetWorkspaceName(), "plant");
    EXPECT_EQ(app.m_strWorkingDir, dir + "/");
    EXPECT_EQ(app.m_recentFiles, (std::vector<std::string>{plant, broken}));

    // A file there that fails to open leaves the list as well; the document
    // says why, so no second message comes.
    EXPECT_TRUE(frame->RunCommand(ID_FILE_MRU_FILE1 + 1));
    EXPECT_FALSE(app.IsWorkspaceOpen());
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(app.m_recentFiles, (std::vector<std::string>{plant}));
    EXPECT_EQ(shell::LoadRecentFiles(RegistrySettings), app.m_recentFiles);

    // Moving the last entry up keeps one copy; the Last workspace is found.
    std::string display, path;
    EXPECT_TRUE(frame->RunCommand(ID_FILE_MRU_FILE1));
    EXPECT_EQ(app.m_recentFiles, (std::vector<std::string>{plant}));
    EXPECT_TRUE(app.FindLastWorkspace(display, path));
    EXPECT_EQ(display, "plant.tmw");
    EXPECT_EQ(path, plant);
    app.CloseWorkspace(true);

    // The list is empty once its last file has gone: the greyed placeholder.
    std::filesystem::remove(plant);
    EXPECT_TRUE(frame->RunCommand(ID_FILE_MRU_FILE1));
    EXPECT_TRUE(app.m_recentFiles.empty());
    EXPECT_EQ(MenuTexts(frame), (std::vector<std::string>{"Recent File (grey)"}));
    EXPECT_TRUE(shell::LoadRecentFiles(RegistrySettings).empty());

    frame->Close(true);
    frame->DestroyModuleManager(0);
    SetMainFrame(nullptr);
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
    app.m_workspaceFactory = nullptr;
    std::filesystem::remove_all(dir);
}

} // namespace
