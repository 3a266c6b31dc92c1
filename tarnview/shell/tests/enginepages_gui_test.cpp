// The Event Manager and engine General option pages in the properties sheet:
// their controls, apply through the options manager, defaults and a refused
// size; screenshots of both.
#include <gtest/gtest.h>
#include <testing/wxtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include <string>

#include "clientoptions.h"
#include "dialogs.h"
#include "optionpages_fixture.h"

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_enginepages_test"));

using EnginePages = shelltest::OptionPagesTest;

TEST_F(EnginePages, EventManagerPageAppliesLocally) {
    CClientOptionsMng* options = ClientOptions();
    ASSERT_NE(options, nullptr);
    options->SetEventLogLocation("/tmp/tvlog/");
    options->SetEventLogFileSize(256);
    options->UpdateEventMngPage();
    CPropertiesDlg sheet("Properties", frame);
    wxWindow* panel = ShowSheet(sheet, &options->m_eventMngPage);
    ASSERT_NE(panel, nullptr);
    for (int id : {1013, 1017, 1084, 1012, 1035, 1008, 1117, 1052})
        ASSERT_NE(panel->FindWindow(id), nullptr) << id;
    // The custom choice is made in the event source window.
    EXPECT_FALSE(panel->FindWindow(1016)->IsEnabled());
    EXPECT_EQ(Text(panel, 1017), "/tmp/tvlog/");
    EXPECT_EQ(Text(panel, 1012), "256");
    EXPECT_FALSE(sheet.GetApplyButton()->IsEnabled());

    Type(panel, 1013, "events.log");
    Type(panel, 1017, "/var/log/tv");
    Click(panel, 1008);
    EXPECT_TRUE(sheet.GetApplyButton()->IsEnabled());
    Save(&sheet, "tarnview_event_manager_page.png");
    ASSERT_TRUE(sheet.Apply());
    std::string name, folder;
    int save = -1;
    options->GetEventLogFileName(name);
    options->GetEventLogLocation(folder);
    options->GetSaveEventsToFile(save);
    EXPECT_EQ(name, "events.log");
    // A local event log's folder ends in a separator; the page shows it so.
    EXPECT_EQ(folder, "/var/log/tv/");
    EXPECT_EQ(Text(panel, 1017), "/var/log/tv/");
    EXPECT_EQ(save, options->m_eventMngPage.saveToFile);
    EXPECT_FALSE(sheet.GetApplyButton()->IsEnabled());

    // A size that is no number keeps the sheet and the stored size.
    Type(panel, 1012, "lots");
    { wxTEST_DIALOG(EXPECT_FALSE(sheet.Apply()), wxExpectModal<wxMessageDialog>(wxID_OK)); }
    int size = 0;
    options->GetEventLogFileSize(size);
    EXPECT_EQ(size, 256);

    // Defaults: no name, the base folder's Log folder, 64 KB, not saved.
    Press(panel, 1035);
    EXPECT_EQ(Text(panel, 1013), "");
    EXPECT_EQ(Text(panel, 1012), "64");
    const std::string base = options->GetBaseFolder();
    EXPECT_EQ(Text(panel, 1017), (base.empty() || base.back() == '/' ? base : base + "/") + "Log/");
    EXPECT_FALSE(wxDynamicCast(panel->FindWindow(1008), wxCheckBox)->GetValue());
    EXPECT_TRUE(wxDynamicCast(panel->FindWindow(1117), wxRadioButton)->GetValue());
    EXPECT_TRUE(sheet.GetApplyButton()->IsEnabled());
    sheet.Hide();
}

TEST_F(EnginePages, EngineGeneralPageStoresSectionTwo) {
    CClientOptionsMng* options = ClientOptions();
    ASSERT_NE(options, nullptr);
    options->SetEngineWorkspaceStatus("Workspace saved.");
    options->UpdateEngineGeneralPage();
    CPropertiesDlg sheet("Engine Properties", frame);
    wxWindow* panel = ShowSheet(sheet, &options->m_engineGeneralPage, &options->m_eventMngPage);
    ASSERT_NE(panel, nullptr);
    for (int id : {1013, 1017, 1084, 1128, 1190, 1191, 1052, 1151, 1035})
        ASSERT_NE(panel->FindWindow(id), nullptr) << id;
    Save(&sheet, "tarnview_engine_general_page.png");

    // The engine's folder is a path on its host: stored as typed.
    Type(panel, 1013, "Plant.tmw");
    Type(panel, 1017, "C:\\Maps");
    Click(panel, 1190);
    ASSERT_TRUE(sheet.Apply());
    std::string name, folder;
    int auth = -1;
    options->GetEngineWorkspaceName(name);
    options->GetEngineWorkspaceLocation(folder);
    options->GetUserAuthorization(auth);
    EXPECT_EQ(name, "Plant.tmw");
    EXPECT_EQ(folder, "C:\\Maps");
    EXPECT_EQ(auth, options->m_engineGeneralPage.userAuthorization);
    EXPECT_FALSE(sheet.GetApplyButton()->IsEnabled());
    // Nothing changed since: nothing to store.
    EXPECT_EQ(options->ApplyEngineGeneralPage(), 0);

    // Defaults: TvEngine.tmw in the working folder's Map folder, all three on.
    Press(panel, 1035);
    EXPECT_EQ(Text(panel, 1013), "TvEngine.tmw");
    const std::string base = options->GetBaseFolder();
    EXPECT_EQ(Text(panel, 1017), (base.empty() || base.back() == '/' ? base : base + "/") + "Map/");
    for (int id : {1128, 1190, 1191})
        EXPECT_TRUE(wxDynamicCast(panel->FindWindow(id), wxCheckBox)->GetValue()) << id;
    sheet.Hide();
}

} // namespace
