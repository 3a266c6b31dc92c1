// What an operator meets first in the shell (under Xvfb): the About box, the Properties
// sheet opened and closed from the frame, and the New Workspace dialog and
// wizard page laid out without clipped texts or squeezed buttons.
#include <gtest/gtest.h>
#include <testing/wxtest.h>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/propdlg.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/textctrl.h>
#include <wx/timer.h>

#include "aboutdlg.h"
#include "controls.h"
#include "dialogs.h"
#include "ids.h"
#include "shellframe_fixture.h"
#include "workspacedlg.h"

using hvtest::WaitFor;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_ux_test"));

class ShellUx : public ::testing::Test {
protected:
    static void SetUpTestSuite() { frame = shelltest::StartMainFrame(); }
    static void TearDownTestSuite() {
        shelltest::StopMainFrame(frame);
        for (int i = 0; i < 10; ++i)
            wxTheApp->Yield(true);
    }
    static CMainFrame* frame;
};
CMainFrame* ShellUx::frame = nullptr;

// The open modal About box, if any.
CAboutDlg* OpenAbout() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* about = dynamic_cast<CAboutDlg*>(w); about && about->IsModal())
            return about;
    return nullptr;
}

// The open modal Properties sheet, if any.
wxPropertySheetDialog* OpenSheet() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* sheet = dynamic_cast<wxPropertySheetDialog*>(w); sheet && sheet->IsModal())
            return sheet;
    return nullptr;
}

TEST_F(ShellUx, PropertiesSheetClosesWithEveryPage) {
    ASSERT_NE(frame, nullptr);
    // Each button closes the sheet, which lets go of all its pages, the
    // Event Viewers page among them, and the program goes on.
    for (int button : {wxID_CANCEL, wxID_OK}) {
        std::vector<wxString> titles;
        wxTimer closer;
        closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
            wxPropertySheetDialog* sheet = OpenSheet();
            if (sheet == nullptr)
                return;
            closer.Stop();
            for (size_t i = 0; i < sheet->GetBookCtrl()->GetPageCount(); ++i)
                titles.push_back(sheet->GetBookCtrl()->GetPageText(i));
            wxCommandEvent click(wxEVT_BUTTON, button);
            click.SetEventObject(sheet->FindWindow(button));
            sheet->FindWindow(button)->GetEventHandler()->ProcessEvent(click);
        });
        closer.Start(50);
        frame->RunCommand(ID_TOOLS_LOCAL_PROPERTIES);
        closer.Stop();
        EXPECT_EQ(OpenSheet(), nullptr);
        EXPECT_EQ(titles, (std::vector<wxString>{"General", "Map", "Event Viewers"})) << button;
    }
    EXPECT_TRUE(frame->IsShown());
}

TEST_F(ShellUx, NewWorkspaceDescriptionsFitTheirBox) {
    CNewWorkspaceDlg dlg(frame);
    auto* list = dynamic_cast<wxListCtrl*>(dlg.FindWindow(CNewWorkspaceDlg::IDC_WORKSPACE_LIST));
    auto* text = dlg.FindWindow(CNewWorkspaceDlg::IDC_DESCRIPTION);
    ASSERT_TRUE(list && text);
    for (long item : {0L, 1L}) {
        list->SetItemState(item, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        ASSERT_FALSE(dlg.GetDescription().empty());
        EXPECT_GE(text->GetSize().x, text->GetTextExtent(dlg.GetDescription()).x)
            << dlg.GetDescription();
    }
}

TEST_F(ShellUx, WizardBrowseButtonIsAsTallAsTheLocation) {
    CWizardSheet sheet(frame);
    CWorkspacePage page(&sheet, "/tmp");
    page.Layout();
    wxWindow* browse = page.FindWindow(CWorkspacePage::IDC_BROWSE);
    wxWindow* location = page.FindWindow(CWorkspacePage::IDC_LOCATION);
    ASSERT_TRUE(browse && location);
    EXPECT_GE(browse->GetSize().x, 30);
    EXPECT_EQ(browse->GetSize().y, location->GetSize().y);
}

TEST_F(ShellUx, StatusPanesShowTheirWholeTexts) {
    wxStatusBar* bar = frame->GetStatusBar();
    ASSERT_NE(bar, nullptr);
    // Each layout's last pane shares its room with the size grip; texts
    // as wide as the panes' samples fit whole.
    auto whole = [&](int panes) {
        EXPECT_EQ(bar->GetFieldsCount(), panes);
        bar->Refresh();
        bar->Update();
        wxTheApp->Yield(true);
        for (int i = 1; i < panes; ++i)
            EXPECT_FALSE(bar->GetField(i).IsEllipsized()) << bar->GetStatusText(i);
    };
    frame->SetTreeStatus(1000);
    whole(2);
    frame->SetMapStatus(1000, 1000, 1000, 1000);
    whole(4);
    frame->ResetStatusPanes();
}

TEST_F(ShellUx, AboutBoxAlwaysOpensFromHelp) {
    EXPECT_TRUE(frame->QueryCommand(ID_APP_ABOUT).first);
    wxString title, version, link;
    wxTimer closer;
    closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        CAboutDlg* about = OpenAbout();
        if (about == nullptr)
            return;
        closer.Stop();
        title = about->FindWindow(CAboutDlg::IDC_TITLE)->GetLabel();
        version = about->FindWindow(CAboutDlg::IDC_VERSION)->GetLabel();
        link = about->GetLink()->GetTarget();
        about->EndModal(wxID_OK);
    });
    closer.Start(50);
    EXPECT_TRUE(frame->RunCommand(ID_APP_ABOUT));
    closer.Stop();
    EXPECT_EQ(title, "Tarnview Dezo");
    EXPECT_EQ(version, "1.5  Build 506");
    EXPECT_FALSE(link.empty());
}

} // namespace
