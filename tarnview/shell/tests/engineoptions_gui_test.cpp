// What applying the engine's option pages does in the program: a local
// Event Manager apply reopens the event log (or shows why it cannot), and
// the engine General page's Save goes to the engine with its progress text.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "clientoptions.h"
#include "dialogs.h"
#include "engine/eventmng.h"
#include "engine/router.h"
#include "shellframe_fixture.h"
#include "treeval/property.h"

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_engineoptions_test"));

class EngineOptions : public ::testing::Test {
protected:
    static void SetUpTestSuite() { frame = shelltest::StartMainFrame(); }
    static void TearDownTestSuite() { shelltest::StopMainFrame(frame); }
    static void Save(wxWindow* w, const std::string& name) {
        for (int i = 0; i < 20; ++i)
            wxTheApp->Yield(true);
        w->Raise();
        ASSERT_TRUE(hvtest::GtkScreenshot(w).SaveFile(hvtest::ScreenshotDir() + "/" + name,
                                                      wxBITMAP_TYPE_PNG));
    }
    static void Type(wxWindow* panel, int id, const std::string& text) {
        auto* t = wxDynamicCast(panel->FindWindow(id), wxTextCtrl);
        ASSERT_NE(t, nullptr) << id;
        t->SetValue(wxString::FromUTF8(text));
    }
    static void Check(wxWindow* panel, int id, bool on) {
        auto* c = wxDynamicCast(panel->FindWindow(id), wxCheckBox);
        ASSERT_NE(c, nullptr) << id;
        c->SetValue(on);
        wxCommandEvent e(wxEVT_CHECKBOX, id);
        e.SetEventObject(c);
        e.SetInt(on ? 1 : 0);
        c->GetEventHandler()->ProcessEvent(e);
    }
    static inline CMainFrame* frame = nullptr;
};

TEST_F(EngineOptions, LocalApplyReopensTheEventLog) {
    CClientOptionsMng* options = ClientOptions();
    ASSERT_NE(options, nullptr);
    ASSERT_NE(EventManager, nullptr);
    char tmpl[] = "/tmp/tvevpageXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = std::string(tmpl) + "/";

    options->UpdateEventMngPage();
    CPropertiesDlg sheet("Properties", frame);
    sheet.AddPage(&options->m_eventMngPage);
    sheet.Build();
    sheet.Show();
    wxWindow* panel = options->m_eventMngPage.GetPanel();
    ASSERT_NE(panel, nullptr);

    Type(panel, CEventMngPage::IDC_FILE_NAME, "plant");
    Type(panel, CEventMngPage::IDC_LOCATION, dir);
    Check(panel, CEventMngPage::IDC_SAVE_TO_FILE, true);
    ASSERT_TRUE(sheet.Apply());
    EXPECT_EQ(EventManager->IsLogEnabled(), 1);
    EXPECT_TRUE(std::filesystem::exists(dir + "plant.tlg"));
    std::string name;
    EventManager->GetLogFileName(name);
    EXPECT_EQ(name, dir + "plant.tlg");

    // Another name: the log moves to it at once.
    Type(panel, CEventMngPage::IDC_FILE_NAME, "second");
    ASSERT_TRUE(sheet.Apply());
    EXPECT_TRUE(std::filesystem::exists(dir + "second.tlg"));
    EventManager->GetLogFileName(name);
    EXPECT_EQ(name, dir + "second.tlg");

    // Saving without a name cannot be done: the status line says why.
    Type(panel, CEventMngPage::IDC_FILE_NAME, "");
    ASSERT_TRUE(sheet.Apply());
    EXPECT_EQ(EventManager->GetLastError(), 3u);
    int save = 0;
    options->GetSaveEventsToFile(save);
    EXPECT_EQ(save, 1);
    EXPECT_TRUE(
        wxDynamicCast(panel->FindWindow(CEventMngPage::IDC_SAVE_TO_FILE), wxCheckBox)->GetValue());
    auto* status = panel->FindWindow(CEventMngPage::IDC_STATUS);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->GetLabel().utf8_string().rfind("Event manager error. ", 0), 0u)
        << status->GetLabel().utf8_string();
    // The whole text, also where the line cuts it.
    EXPECT_EQ(status->GetToolTipText(), status->GetLabel());
    Save(&sheet, "tarnview_event_manager_page_error.png");

    // Not saved: the log closes and the error goes.
    Check(panel, CEventMngPage::IDC_SAVE_TO_FILE, false);
    ASSERT_TRUE(sheet.Apply());
    EXPECT_EQ(EventManager->IsLogEnabled(), 0);
    EXPECT_EQ(EventManager->GetLastError(), 0u);
    sheet.Hide();
    std::filesystem::remove_all(dir);
}

// What the link would carry: the router's session entry stands in for it.
TEST_F(EngineOptions, SaveAsksTheEngineWithProgress) {
    struct Outbox : CServiceHandler {
        int Send(plat::DWORD, CEngineSession*, CProperty* m) override {
            messages.push_back(m);
            return 1;
        }
        std::vector<CProperty*> messages;
    } outbox;
    CServiceHandler* before = MessageRouter.GetHandler(ServiceSession);
    ASSERT_EQ(MessageRouter.SetHandler(ServiceSession, &outbox), 1);
    EXPECT_EQ(ClientOptions()->m_remoteOptions.SaveRemoteWorkspace(), 1);
    ASSERT_EQ(outbox.messages.size(), 1u);
    EXPECT_EQ(GetMessageType(outbox.messages[0]), 21);
    EXPECT_EQ(outbox.messages[0]->GetId() & 0xFFFF, plat::DWORD(ServiceMap));
    EXPECT_TRUE(frame->IsTransactionOpen());
    EXPECT_EQ(frame->GetTransactionText(), "Saving remote engine workspace...");
    frame->EndTransactionProgress();

    // With no linked workspace, the page's Save sends nothing.
    ClientOptions()->m_engineGeneralPage.m_saveNow();
    EXPECT_EQ(outbox.messages.size(), 1u);
    MessageRouter.SetHandler(ServiceSession, before);
    for (CProperty* m : outbox.messages)
        delete m;
}

} // namespace
