// What applying the engine's option pages does in the program: a local
// Event Manager apply reopens the event log (or shows why it cannot), and
// the engine General page's Save goes to the engine with its progress text;
// linked to the test engine, the program's options manager takes the
// engine's options over and sends applied pages back.
#include <gtest/gtest.h>
#include <testing/wxtest.h>

#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "clientoptions.h"
#include "dialogs.h"
#include "engine/eventmng.h"
#include "engine/router.h"
#include "ids.h"
#include "link_doubles.h"
#include "optionpages_fixture.h"
#include "testing/fakeengine.h"
#include "treeval/property.h"

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_engineoptions_test"));

class EngineOptions : public shelltest::OptionPagesTest {
protected:
    // Pumps the program's messages while waiting for the condition.
    static bool Wait(const std::function<bool()>& cond, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            wxTheApp->Yield(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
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
    wxWindow* panel = ShowSheet(sheet, &options->m_eventMngPage);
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

TEST_F(EngineOptions, LinkedEngineTakesPartThroughTheOptionsManager) {
    hvtest::FakeEngineOptions o;
    for (int i = 0; i < 16; ++i) {
        o.linkKey[i] = static_cast<uint8_t>(0x10 + i);
        o.sessionKey[i] = static_cast<uint8_t>(i);
    }
    hvtest::FakeEngine engine(o);
    ASSERT_TRUE(engine.Start());
    // Services 1, 2 and 6 of a remote workspace are stand-ins; 3 is the
    // program's own options manager, as the main frame registered it.
    ASSERT_EQ(MessageRouter.GetHandler(ServiceOptions), OptionsManager);
    linktest::StepDouble doubles[7];
    CServiceHandler* before[7] = {};
    for (plat::DWORD s : {1u, 2u, 6u}) {
        doubles[s].link = &EngineConnection;
        doubles[s].service = s;
        before[s] = MessageRouter.GetHandler(s);
        MessageRouter.SetHandler(s, &doubles[s]);
    }
    MessageRouter.SetHandler(ServiceSession, &EngineConnection);
    EngineConnection.SetNotifyWindow(frame->GetSafeHwnd());
    EngineConnection.SetOptionsManager(OptionsManager);
    EngineConnection.SetLinkKey(o.linkKey, 16);
    EngineConnection.SetHost("127.0.0.1", engine.Port());
    // The engine's sections replace these.
    ClientOptions()->SetEngineWorkspaceName("Before.tmw");
    EXPECT_FALSE(frame->QueryCommand(ID_TOOLS_ENGINE_PROPERTIES).first);
    ASSERT_EQ(EngineConnection.Create(), 1);
    EXPECT_TRUE(Wait([] { return EngineConnection.GetState() == 14; }, 20000));
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    EXPECT_TRUE(IsRemoteWorkspace());
    EXPECT_TRUE(frame->QueryCommand(ID_TOOLS_ENGINE_PROPERTIES).first);
    std::string name;
    ClientOptions()->GetEngineWorkspaceName(name);
    EXPECT_NE(name, "Before.tmw");

    // An applied engine General page goes to the engine, and so does Save.
    frame->EndTransactionProgress();
    ClientOptions()->UpdateEngineGeneralPage();
    CPropertiesDlg sheet("Engine Properties", frame);
    wxWindow* panel = ShowSheet(sheet, &ClientOptions()->m_engineGeneralPage);
    ASSERT_NE(panel, nullptr);
    Type(panel, CEngineGeneralPage::IDC_FILE_NAME, "Plant.tmw");
    ASSERT_TRUE(sheet.Apply());
    EXPECT_EQ(frame->GetTransactionText(), "Updating remote engine options...");
    EXPECT_TRUE(Wait(
        [&] {
            auto t = engine.Transcript();
            return !t.empty() && t.back() == "3/25";
        },
        20000));
    frame->EndTransactionProgress();
    Press(panel, CEngineGeneralPage::IDC_SAVE_NOW);
    EXPECT_EQ(frame->GetTransactionText(), "Saving remote engine workspace...");
    EXPECT_TRUE(Wait(
        [&] {
            auto t = engine.Transcript();
            return !t.empty() && t.back() == "2/21";
        },
        20000));
    for (wxWindow* w : wxTopLevelWindows)
        if (w->IsShown() && w->GetLabel() == "Transaction progress")
            Save(w, "tarnview_engine_save_progress.png");
    frame->EndTransactionProgress();
    sheet.Hide();

    EngineConnection.Destroy();
    EXPECT_FALSE(IsRemoteWorkspace());
    MessageRouter.SetHandler(ServiceSession, nullptr);
    for (plat::DWORD s : {1u, 2u, 6u})
        MessageRouter.SetHandler(s, before[s]);
    engine.Stop();
}

} // namespace
