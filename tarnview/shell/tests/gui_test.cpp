// The main frame under Xvfb, driven through its commands by id: the default
// layout, bar toggles, Close All, module menus with the real rikosh plug-in,
// worker messages (also during a modal dialog), the options sheet, and a
// close that saves what the next start restores. Screenshots of every window
// go to the screenshot folder for review.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <wx/aui/tabmdi.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/menu.h>
#include <wx/testing.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/treectrl.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <memory>

#include "app.h"
#include "clientoptions.h"
#include "dialogs.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/modulemng.h"
#include "eventview.h"
#include "engine/registry.h"
#include "explorerview.h"
#include "ids.h"
#include "mainframe.h"
#include "platform/message.h"

using hvtest::ScreenshotDir;
using hvtest::WaitFor;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_gui_test"));

// The folder comes from HALVERN_TEST_BIN, or is the current directory when that is unset. The
// slash is already appended, so callers add a bare file name: "." gives "./rikosh.brx".
std::string BinDir() {
    const char* bin = std::getenv("HALVERN_TEST_BIN");
    return std::string(bin ? bin : ".") + "/";
}

// Pending events are served first, so that layout and painting settle before the picture is taken.
// A failed ASSERT here leaves this helper alone; the calling test is marked failed but goes on.
void Save(wxWindow* w, const std::string& name) {
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    w->Raise();
    ASSERT_TRUE(hvtest::GtkScreenshot(w).SaveFile(ScreenshotDir() + "/" + name, wxBITMAP_TYPE_PNG));
}

// One frame for the whole program, as the program has.
class Frame : public ::testing::Test {
protected:
    // Runs once, before the first test. The folder is emptied before the settings key is set and
    // before a frame exists, because a frame restores what an earlier one saved and
    // DefaultLayoutShowsToolbarsWorkspaceAndModulesOnly would then see that layout instead of the
    // default one.
    static void SetUpTestSuite() {
        // Every run starts as a first start: no settings from an earlier run.
        if (const char* cfg = std::getenv("HALVERN_CONFIG_DIR"))
            std::filesystem::remove_all(std::string(cfg) + "/tarnview");
        RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
        Application().SetupFolders(BinDir() + "tarnview");
        StartFrame();
    }
    // Also used by CloseSavesAndTheNextStartRestores for its second start. It deliberately leaves
    // the settings folder alone: clearing it here would remove what that test expects to find
    // restored. The frame is made known through SetMainFrame before OnCreate runs.
    static void StartFrame() {
        frame = new CMainFrame;
        SetMainFrame(frame);
        ASSERT_TRUE(frame->OnCreate());
        frame->RestorePlacement();
        frame->Show();
        WaitFor([] { return frame->IsShownOnScreen(); });
    }
    // The close is forced, so a handler cannot veto it. wx puts off the deletion of a top-level
    // window until pending events are served, which is why the module manager can still be taken
    // down through the pointer afterwards and why the loop at the end yields.
    static void TearDownTestSuite() {
        if (frame != nullptr) {
            frame->Close(true);
            frame->DestroyModuleManager(0);
            frame = nullptr;
            SetMainFrame(nullptr);
        }
        for (int i = 0; i < 10; ++i)
            wxTheApp->Yield(true);
    }
    static wxMenu* AddMenu() {
        wxMenuBar* bar = frame->GetMenuBar();
        int found = 0;
        wxMenu* menu = nullptr;
        // The loop runs over the whole bar instead of stopping at the first match, so that a
        // second "&Add" left behind by a menu rebuild is counted and fails the check below. With
        // no match the result is null.
        for (size_t i = 0; i < bar->GetMenuCount(); ++i)
            if (bar->GetMenuLabel(i) == "&Add") {
                ++found;
                menu = bar->GetMenu(i);
            }
        EXPECT_EQ(found, 1);
        EXPECT_EQ(bar->GetMenuLabel(3), "&Add");
        return menu;
    }
    // Shared by all tests of the suite, so whatever a test changes on the frame stays for the next
    // one unless it is put back. Being static, it can also be used in the lambdas that capture
    // nothing.
    static inline CMainFrame* frame = nullptr;
};

// Depends on running while the settings are still those of a first start; a test that moves or
// hides bars before it would change the result.
TEST_F(Frame, DefaultLayoutShowsToolbarsWorkspaceAndModulesOnly) {
    for (const char* tb : {"Standard", "Graphics", "ViewBar", "ToolsBar"}) {
        wxAuiPaneInfo& p = frame->GetAuiManager().GetPane(tb);
        EXPECT_TRUE(p.IsShown()) << tb;
        EXPECT_EQ(p.dock_direction, wxAUI_DOCK_TOP) << tb;
    }
    EXPECT_EQ(frame->GetAuiManager().GetPane(CMainFrame::kWorkspaceBar).dock_direction,
              wxAUI_DOCK_LEFT);
    EXPECT_TRUE(frame->IsBarVisible(CMainFrame::kWorkspaceBar));
    EXPECT_EQ(frame->GetAuiManager().GetPane(CMainFrame::kModuleBar).dock_direction,
              wxAUI_DOCK_BOTTOM);
    EXPECT_TRUE(frame->IsBarVisible(CMainFrame::kModuleBar));
    // Polled, unlike the bars below, so the hiding may take effect some events after the frame has
    // appeared.
    EXPECT_TRUE(WaitFor([] { return !frame->IsBarVisible(CMainFrame::kStatisticBar); }));
    EXPECT_FALSE(frame->IsBarVisible(CMainFrame::kEventBar));
    EXPECT_FALSE(frame->IsBarVisible(CMainFrame::kReportBar));
    EXPECT_EQ(frame->GetTitle(), "Tarnview Dezo");
    // No workspace: the explorer shows "Local" with "Module Manager".
    ASSERT_EQ(frame->GetExplorerView()->Model().Roots().size(), 1u);
    EXPECT_EQ(frame->GetExplorerView()->Model().Roots()[0].children[0].text, "Module Manager");
    Save(frame, "tarnview_frame.png");
}

TEST_F(Frame, BarCommandsToggleAndEventsNeedAViewer) {
    // QueryCommand answers with a pair: first tells whether the command is enabled, second whether
    // it is checked. For a bar command the check mark follows the bar's visibility.
    EXPECT_TRUE(frame->QueryCommand(ID_VIEW_WORKSPACE).second);
    frame->RunCommand(ID_VIEW_WORKSPACE);
    EXPECT_TRUE(WaitFor([] { return !frame->IsBarVisible(CMainFrame::kWorkspaceBar); }));
    EXPECT_FALSE(frame->QueryCommand(ID_VIEW_WORKSPACE).second);
    frame->RunCommand(ID_VIEW_WORKSPACE);
    EXPECT_TRUE(WaitFor([] { return frame->IsBarVisible(CMainFrame::kWorkspaceBar); }));
    // Events: disabled and doing nothing without a viewer tab.
    EXPECT_FALSE(frame->QueryCommand(ID_VIEW_EVENTS).first);
    frame->RunCommand(ID_VIEW_EVENTS);
    EXPECT_FALSE(frame->IsBarVisible(CMainFrame::kEventBar));
    // The count is set by hand in place of adding a real viewer tab, which is enough to enable the
    // command. It goes back to 0 below because the frame is shared.
    frame->m_nEventViewers = 1;
    frame->RunCommand(ID_VIEW_EVENTS);
    EXPECT_TRUE(frame->IsBarVisible(CMainFrame::kEventBar));
    EXPECT_TRUE(frame->QueryCommand(ID_VIEW_EVENTS).second);
    frame->RunCommand(ID_VIEW_EVENTS);
    EXPECT_FALSE(frame->IsBarVisible(CMainFrame::kEventBar));
    frame->m_nEventViewers = 0;
    // Statistics needs a connected engine.
    EXPECT_FALSE(frame->QueryCommand(ID_VIEW_STATISTICS).first);
}

TEST_F(Frame, CloseAllClosesEveryChild) {
    EXPECT_FALSE(frame->QueryCommand(ID_WINDOW_CLOSE_ALL).first);
    // The parent window owns the children, so no pointer is kept; closing a child is what removes
    // its page from the notebook.
    for (const char* title : {"first", "second", "third"})
        new wxAuiMDIChildFrame(frame, wxID_ANY, title);
    ASSERT_EQ(frame->GetNotebook()->GetPageCount(), 3u);
    EXPECT_TRUE(frame->QueryCommand(ID_WINDOW_CLOSE_ALL).first);
    frame->RunCommand(ID_WINDOW_CLOSE_ALL);
    // Waited for, since a closed child window may be deleted only when later events are served.
    EXPECT_TRUE(WaitFor([] { return frame->GetNotebook()->GetPageCount() == 0; }));
}

TEST_F(Frame, ModuleMenusFollowInstallAndRemoveOfTheRealPlugIn) {
    // Without plug-ins: Image, Text, a separator and the first built-in module.
    frame->BuildModuleMenus();
    // The second build must replace the first one's entries, not add to them: AddMenu would find
    // two menus, or the count below would exceed 4.
    frame->BuildModuleMenus();
    wxMenu* add = AddMenu();
    ASSERT_NE(add, nullptr);
    ASSERT_EQ(add->GetMenuItemCount(), 4u);
    EXPECT_EQ(add->FindItemByPosition(0)->GetItemLabel(), "&Image...");
    EXPECT_EQ(add->FindItemByPosition(1)->GetItemLabel(), "&Text...");
    EXPECT_TRUE(add->FindItemByPosition(2)->IsSeparator());
    EXPECT_TRUE(add->FindItemByPosition(3)->IsSubMenu());

    ASSERT_TRUE(frame->InstallModulePath(BinDir() + "rikosh.brx", 0));
    Save(frame, "tarnview_frame_module.png");
    // Fetched again, because an install may replace the menu object that the earlier pointer
    // refers to.
    add = AddMenu();
    // The 4 entries from before, plus a separator and the plug-in's own submenu.
    ASSERT_EQ(add->GetMenuItemCount(), 6u);
    EXPECT_TRUE(add->FindItemByPosition(4)->IsSeparator());
    wxMenu* rikosh = add->FindItemByPosition(5)->GetSubMenu();
    ASSERT_NE(rikosh, nullptr);
    EXPECT_GT(rikosh->GetMenuItemCount(), 0u);
    // Its first item adds component (module id << 16) | 0 through the table.
    const int first = CommandOf(rikosh->FindItemByPosition(0)->GetId());
    ASSERT_GE(first, shell::kFirstComponentCommand);
    // The command number is an index into the table once the first component command is
    // subtracted, so the first component command maps to entry 0. The entry packs the module id in
    // the high word and the item in the low word: module 5, item 0 would be 0x00050000.
    const uint32_t component = CMainFrame::ComponentCommands[first - shell::kFirstComponentCommand];
    EXPECT_EQ(component & 0xFFFF, 0u);
    EXPECT_TRUE(CModuleMng::IsPlugInModule(component >> 16));
    // Direct children only, since the count is not recursive: the built-in module and the plug-in
    // just installed.
    ASSERT_TRUE(frame->GetModuleTree()->GetChildrenCount(frame->GetModuleTree()->GetRootItem(),
                                                         false) == 2);

    // A second install of the same file is refused and reported.
    std::string error;
    // The hook captures a local by reference and the frame outlives this test, so it has to be
    // cleared before the function returns.
    frame->m_onErrorBox = [&](const std::string& text) { error = text; };
    EXPECT_FALSE(frame->InstallModulePath(BinDir() + "rikosh.brx", 0));
    EXPECT_NE(error.find("rikosh.brx"), std::string::npos);
    frame->m_onErrorBox = nullptr;

    // Takes the module id, which is the high word of the component. Besides testing removal this
    // puts the shared frame back: with the plug-in still present, the install in
    // CloseSavesAndTheNextStartRestores would be refused as a second one.
    ASSERT_TRUE(frame->RemoveModule(static_cast<plat::WORD>(component >> 16)));
    EXPECT_EQ(AddMenu()->GetMenuItemCount(), 4u);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Ready");
}

TEST_F(Frame, InstallModuleDialogRefusesAnEmptyPath) {
    // The dialog is shown without a modal loop and TryOk is called directly, so its answer can be
    // checked while the dialog stays open for a second attempt.
    CInstallModuleDlg dlg(frame, BinDir());
    dlg.Show();
    Save(&dlg, "tarnview_install_module.png");
    {
        // The wx test hook answers the expected message box with OK. Without it the box would wait
        // for a user; with it, the test also fails if no box appears.
        wxTEST_DIALOG(EXPECT_FALSE(dlg.TryOk()), wxExpectModal<wxMessageDialog>(wxID_OK).Describe(
                                                     "the empty path is refused with a warning"));
    }
    auto* path = wxDynamicCast(dlg.FindWindow(CInstallModuleDlg::IDC_PATH), wxTextCtrl);
    ASSERT_NE(path, nullptr);
    path->SetValue(wxString::FromUTF8(BinDir() + "rikosh.brx"));
    EXPECT_TRUE(dlg.TryOk());
    EXPECT_EQ(dlg.m_strPath, BinDir() + "rikosh.brx");
}

TEST_F(Frame, WorkerMessagesAndConnectionStatesReachTheFrame) {
    std::vector<std::string> boxes;
    frame->m_onErrorBox = [&](const std::string& text) { boxes.push_back(text); };
    // While the progress dialog is open the frame is disabled. It stays that way through states 7
    // to 13 and is enabled again when 14 ends the dialog.
    frame->ShowTransactionProgress("Connection progress", "Connecting host...", nullptr);
    ASSERT_TRUE(frame->IsTransactionOpen());
    EXPECT_FALSE(frame->IsEnabled());
    // A second show keeps the first caption and text.
    frame->ShowTransactionProgress("Other", "Other text", nullptr);
    EXPECT_EQ(frame->GetTransactionText(), "Connecting host...");

    const plat::HWND hwnd = frame->GetSafeHwnd();
    // Registering the same string yields the same message number throughout the session, so this
    // text must match the one the frame registers, character for character.
    const plat::UINT sock = plat::RegisterWindowMessage("Client Sock Message");
    std::vector<std::string> seen;
    // Keeps the two threads in step. The worker posts 7 and then spins until the main thread has
    // seen the text for 7 and raised this to 8, and so on up to 12. Without it a later state could
    // overwrite a text before it was checked.
    std::atomic<int> next{7};
    std::thread worker([&] {
        for (int state = 7; state <= 12; ++state) {
            while (next.load() != state)
                std::this_thread::yield();
            ASSERT_TRUE(plat::PostMessage(hwnd, sock, state, 0));
        }
    });
    for (int state = 7; state <= 12; ++state) {
        // The wait has to serve events on this thread, as that is where the posted message is
        // handled and the text changes.
        ASSERT_TRUE(WaitFor([&] {
            return frame->GetTransactionText() == shell::StateProgressText(state);
        })) << "state "
            << state;
        ++next;
    }
    worker.join();
    // 12 shows only the mail-messenger text; 14 ends the dialog.
    EXPECT_EQ(frame->GetTransactionText().find("web messenger options loaded"), std::string::npos);
    // These messages are posted without a handshake. The main thread is blocked in join meanwhile,
    // so they queue up and are handled in the wait that follows.
    std::thread([&] {
        plat::PostMessage(hwnd, sock, 13, 0);
        plat::PostMessage(hwnd, sock, 14, 0);
        plat::PostMessage(hwnd, sock, 3, 0); // no remote workspace: nothing
        ASSERT_TRUE(PostModulesError(hwnd, "module data failed"));
        // A window that is gone: the post fails and the text is freed here.
        EXPECT_FALSE(
            PostModulesError(reinterpret_cast<plat::HWND>(uintptr_t{0xDEAD0001}), "nobody"));
    }).join();
    // The error is posted after 13, 14 and 3, so its box doubles as the sign that those have been
    // handled; the state of the dialog and the frame can then be checked without further waiting.
    ASSERT_TRUE(WaitFor([&] { return boxes.size() == 1; }));
    EXPECT_FALSE(frame->IsTransactionOpen());
    EXPECT_TRUE(frame->IsEnabled());
    EXPECT_EQ(boxes[0], "module data failed");
    frame->m_onErrorBox = nullptr;
}

TEST_F(Frame, WorkerMessagesArriveDuringAModalDialog) {
    std::vector<std::string> boxes;
    frame->m_onErrorBox = [&](const std::string& text) { boxes.push_back(text); };
    // A baseline, not an absolute number: earlier tests have already caused builds of the menus.
    const int builds = frame->m_nModuleMenuBuilds;
    const plat::HWND hwnd = frame->GetSafeHwnd();
    wxDialog dlg(frame, wxID_ANY, "modal");
    wxTimer timer;
    std::thread worker;
    int ticks = 0;
    timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // The thread is started from the first tick, which proves that the modal loop is already
        // running when the messages are posted. Later ticks look for the results.
        if (ticks++ == 0) {
            worker = std::thread([hwnd] {
                plat::PostMessage(hwnd, WM_MODULES_LOADED, 0, 0);
                // The text travels as a raw heap pointer in the message, and the poster keeps no
                // copy of it; the receiving side has to free it.
                plat::PostMessage(hwnd, WM_MODULES_LOADED, 4,
                                  reinterpret_cast<plat::LPARAM>(new std::string("while modal")));
            });
        } else if ((boxes.size() == 1 && frame->m_nModuleMenuBuilds > builds) || ticks > 1000) {
            // Ends the dialog once both the box and a new menu build have been seen, or after 1000
            // ticks, at 10 ms each about 10 seconds, so that a lost message fails the checks below
            // instead of hanging.
            dlg.EndModal(wxID_OK);
        }
    });
    timer.Start(10);
    dlg.ShowModal();
    timer.Stop();
    // The dialog can be ended only on a tick after the one that started the thread, so by that
    // route there is a thread to join.
    worker.join();
    EXPECT_EQ(boxes, std::vector<std::string>{"while modal"});
    EXPECT_GT(frame->m_nModuleMenuBuilds, builds);
    frame->m_onErrorBox = nullptr;
}

TEST_F(Frame, LocalPropertiesGeneralPage) {
    CClientOptionsMng* options = ClientOptions();
    ASSERT_NE(options, nullptr);
    options->UpdateGeneralPage();
    CPropertiesDlg sheet("Properties", frame);
    // The page is a member of the options manager and is passed by address, so the sheet, a local
    // here, must not outlive that manager.
    sheet.AddPage(&options->m_generalPage);
    sheet.Build();
    sheet.Show();
    wxWindow* panel = options->m_generalPage.GetPanel();
    ASSERT_NE(panel, nullptr);
    // No workspace: every control, the read-only box included, is enabled.
    for (int id : {1128, 1130, 1098, 1147, 1180, 1131, 1035})
        EXPECT_TRUE(panel->FindWindow(id)->IsEnabled()) << id;
    EXPECT_FALSE(sheet.GetApplyButton()->IsEnabled());
    Save(&sheet, "tarnview_local_properties.png");

    // A delay of 1001 is refused and keeps the sheet.
    auto* delay = wxDynamicCast(panel->FindWindow(1098), wxTextCtrl);
    // The refused value stays in the box until it is replaced below; leaving it would make the
    // later Apply fail as well.
    delay->SetValue("1001");
    { wxTEST_DIALOG(EXPECT_FALSE(sheet.Apply()), wxExpectModal<wxMessageDialog>(wxID_OK)); }
    delay->SetValue("250");
    // The welcome box marks the page modified; apply stores and clears it.
    auto* welcome = wxDynamicCast(panel->FindWindow(1130), wxCheckBox);
    // Setting a check box from code raises no event in wx, so the click is built and sent by hand;
    // otherwise the page would not learn of the change. Toggling makes this work from either
    // starting state.
    welcome->SetValue(!welcome->GetValue());
    wxCommandEvent click(wxEVT_CHECKBOX, 1130);
    click.SetEventObject(welcome);
    welcome->GetEventHandler()->ProcessEvent(click);
    EXPECT_TRUE(sheet.GetApplyButton()->IsEnabled());
    const int wanted = welcome->GetValue() ? 1 : 0;
    ASSERT_TRUE(sheet.Apply());
    // Starts at -1, which is neither of the two possible results, so an output that is never
    // written cannot pass for a match.
    int show = -1, on = 0;
    plat::DWORD ms = 0;
    EXPECT_TRUE(options->GetShowWelcomeScreen(show));
    EXPECT_EQ(show, wanted);
    options->GetDelayObjectActivation(on, ms);
    EXPECT_EQ(ms, 250u);
    EXPECT_FALSE(sheet.GetApplyButton()->IsEnabled());
    // Nothing changed since: a second apply stores nothing.
    EXPECT_EQ(options->ApplyGeneralPage(), 0);
}

TEST_F(Frame, CustomizeSheetTogglesToolbars) {
    // Declared before the sheet and therefore destroyed after it, as the sheet holds a pointer to
    // this page.
    CToolbarPage page;
    CPropertiesDlg sheet("Customize", frame);
    for (const char* n : {"Standard", "Graphics", "ViewBar", "ToolsBar"})
        page.m_toolbars.push_back(
            {n, frame->GetAuiManager().GetPane(n).caption.utf8_string(), true});
    bool applied = false;
    // Records only what the page reports for entry 1, Graphics. Nothing is passed on to the frame,
    // so its real toolbars keep their state.
    page.m_apply = [&](const CToolbarPage& p) { applied = !p.m_toolbars[1].shown; };
    sheet.AddPage(&page);
    sheet.Build();
    sheet.Show();
    Save(&sheet, "tarnview_customize.png");
    page.m_toolbars[1].shown = false;
    page.OnApply();
    EXPECT_TRUE(applied);
}

// A workspace document that records what is done to it.
class RecordingWorkspace : public IWorkspaceDoc {
public:
    // The log belongs to the test and must outlive the document. The application's trace writes
    // into the same one, which lets a test check the order of application and document steps
    // together.
    explicit RecordingWorkspace(std::vector<std::string>* log) : m_log(log) {}
    bool IsModified() const override { return m_modified; }
    void SetModified(bool m) override { m_modified = m; }
    // Stands for the question whether to save. It merely records that it was asked and returns the
    // prepared answer; the modified flag is left as it is.
    bool SaveModified() override {
        m_log->push_back("doc:ask");
        return allowClose;
    }
    bool OnOpenDocument(const std::string& path) override {
        m_log->push_back("doc:open " + path);
        return openOk;
    }
    // Does not clear the modified flag even on success. The caller has to do so afterwards,
    // through MarkSaved or SetModified, and the save test relies on that separation.
    bool SaveWorkspace() override {
        m_log->push_back("doc:save");
        return saveOk;
    }
    void MarkSaved() override { m_modified = false; }
    void CloseMap() override { m_log->push_back("doc:close-map"); }
    // A fixed name, independent of the path opened, so a title with "Plant" shows that the name
    // was taken from the document.
    std::string GetWorkspaceName() const override { return "Plant"; }
    bool IsRemote() const override { return false; }
    // Static because the factory hands each document to the application, and the tests steer it
    // without a pointer to it. The values outlive a document and a test, so whoever sets one to
    // false must set it back.
    static inline bool allowClose = true, saveOk = true, openOk = true;

private:
    std::vector<std::string>* m_log;
    bool m_modified = false;
};

TEST_F(Frame, WorkspaceOpenSaveAndCloseOrder) {
    std::vector<std::string> log;
    CMainApp& app = Application();
    app.m_trace = [&](const std::string& s) { log.push_back(s); };
    // Without workspace support yet, a workspace file is refused plainly.
    EXPECT_FALSE(app.OpenDocumentFile("/tmp/x/Plant.tmw"));
    EXPECT_EQ(log, std::vector<std::string>{"no-workspace-support"});
    log.clear();
    // An event log in a folder named like a workspace is not a workspace.
    EXPECT_FALSE(app.OpenDocumentFile("/d/a.tmw.bak/x.tlg"));
    EXPECT_EQ(log, std::vector<std::string>{"event-log /d/a.tmw.bak/x.tlg"});
    log.clear();

    app.m_workspaceFactory = [&] { return std::make_unique<RecordingWorkspace>(&log); };
    // The upper-case extension is part of the test: it must be recognised like ".tmw".
    ASSERT_TRUE(app.OpenDocumentFile("/tmp/x/Plant.TMW"));
    EXPECT_EQ(log,
              (std::vector<std::string>{"create-document", "map-service", "open /tmp/x/Plant.TMW",
                                        "doc:open /tmp/x/Plant.TMW"}));
    // The folder part of the path, with its closing slash kept.
    EXPECT_EQ(app.m_strWorkingDir, "/tmp/x/");
    EXPECT_EQ(frame->GetTitle(), "Plant - Tarnview Dezo");
    app.m_pMapDoc->SetModified(true);
    // Setting the flag on this document notifies nobody, so the title has to be refreshed
    // explicitly before the star can be expected.
    frame->OnUpdateFrameTitle();
    EXPECT_EQ(frame->GetTitle(), "Plant - Tarnview Dezo *");

    // A failed save keeps the document modified.
    log.clear();
    RecordingWorkspace::saveOk = false;
    app.OnFileSave();
    EXPECT_TRUE(app.m_pMapDoc->IsModified());
    RecordingWorkspace::saveOk = true;
    app.OnFileSave();
    EXPECT_FALSE(app.m_pMapDoc->IsModified());
    EXPECT_EQ(log, (std::vector<std::string>{"doc:save", "save-failed", "doc:save", "saved"}));

    // Refusing the save question keeps everything.
    log.clear();
    app.m_pMapDoc->SetModified(true);
    RecordingWorkspace::allowClose = false;
    // An unforced close can be vetoed. The refusal comes from allowClose, and the result false
    // means that the frame and the workspace both remain.
    EXPECT_FALSE(frame->Close());
    EXPECT_TRUE(app.IsWorkspaceOpen());
    EXPECT_TRUE(frame->IsShown());
    EXPECT_EQ(log, (std::vector<std::string>{"doc:ask", "close-refused"}));
    RecordingWorkspace::allowClose = true;

    log.clear();
    ASSERT_TRUE(app.CloseWorkspace(false));
    // The question comes first, while everything can still be kept. The document is deleted only
    // after the report manager and map service steps and the closing of its map, and the title is
    // renewed last, when there is no document name left to show.
    const std::vector<std::string> order = {"doc:ask",   "report-manager", "map-service",
                                            "close-map", "doc:close-map",  "delete-document",
                                            "title"};
    EXPECT_EQ(log, order);
    EXPECT_EQ(frame->GetTitle(), "Tarnview Dezo");
    // A failed open closes the new document again.
    log.clear();
    RecordingWorkspace::openOk = false;
    EXPECT_FALSE(app.OpenDocumentFile("/tmp/x/Bad.tmw"));
    EXPECT_FALSE(app.IsWorkspaceOpen());
    RecordingWorkspace::openOk = true;
    // Both callbacks capture the local log by reference, while the application object lives on;
    // left in place they would write to a destroyed vector.
    app.m_workspaceFactory = nullptr;
    app.m_trace = nullptr;
}

TEST_F(Frame, CloseSavesAndTheNextStartRestores) {
    frame->InstallModulePath(BinDir() + "rikosh.brx", 0);
    frame->SetSize(60, 50, 900, 640);
    frame->RunCommand(ID_VIEW_MODULES); // hide the module bar
    ASSERT_TRUE(WaitFor([] { return !frame->IsBarVisible(CMainFrame::kModuleBar); }));
    ClientOptions()->SetReadOnlyWorkspace(1);
    // Taken before the close, as the frame is gone afterwards. Only the size is compared later,
    // not the position.
    const wxRect before = frame->GetRect();
    ASSERT_TRUE(frame->Close());
    frame->DestroyModuleManager(0);
    // The old pointer is dropped and events are served before the new frame is made, so that the
    // pending deletion of the old one does not fall into the second start.
    frame = nullptr;
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);

    StartFrame();
    EXPECT_EQ(frame->GetSize(), before.GetSize());
    EXPECT_FALSE(frame->IsBarVisible(CMainFrame::kModuleBar));
    EXPECT_TRUE(frame->IsBarVisible(CMainFrame::kWorkspaceBar));
    int readOnly = 0;
    EXPECT_TRUE(ClientOptions()->GetReadOnlyWorkspace(readOnly));
    EXPECT_EQ(readOnly, 1);
    // Nothing installs the plug-in after the restart, so a count of 1 means it was loaded again
    // from the saved settings.
    EXPECT_EQ(ModuleManager->GetPlugInCount(), 1u);
    EXPECT_EQ(AddMenu()->GetMenuItemCount(), 6u);
    // Read-only: Install Module is disabled.
    EXPECT_FALSE(frame->QueryCommand(ID_TOOLS_INSTALL_MODULE).first);
    // Read-only mode and the hidden module bar are undone, because the frame and its settings
    // remain in use after this test.
    ClientOptions()->SetReadOnlyWorkspace(0);
    frame->RunCommand(ID_VIEW_MODULES);
}

TEST_F(Frame, EventBarListsEventsFromOtherThreadsNewestFirst) {
    CEventBar* bar = frame->GetEventBar();
    ASSERT_NE(bar, nullptr);
    // Set by hand, with no workspace really open, and cleared again at the end of the test.
    shell::g_bWorkspaceOpen = true;
    bar->AddDefaultViewers();
    ASSERT_EQ(bar->GetViewerCount(), 2u);
    EXPECT_TRUE(WaitFor([] { return frame->IsBarVisible(CMainFrame::kEventBar); }));
    EXPECT_EQ(bar->GetPageText(0), "Current");
    EXPECT_EQ(bar->GetPageText(1), "History");
    EXPECT_EQ(bar->GetSelection(), 0);
    CEventView* current = bar->GetViewerById(0);
    CEventView* history = bar->GetViewerById(1);
    ASSERT_NE(current, nullptr);
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(current->Sink().GetName(), "Current (event viewer)");
    // "History" follows "Current": removing "Current" unforced is refused.
    EXPECT_EQ(bar->RemoveViewer(current, false), 0);
    // Event i is stamped now + i, so the times rise strictly even though all are created within
    // moments, and "newest first" has one correct answer.
    const plat::DWORD now = static_cast<plat::DWORD>(time(nullptr));
    auto post = [now](int first, int last) {
        std::thread([=] {
            const plat::DWORD codes[] = {40, 150, 300, 600};
            for (int i = first; i < last; ++i) {
                CProperty* e = nullptr;
                const std::string msg = "Event " + std::to_string(i);
                // An event is handed on only if it was built. The codes repeat every four events,
                // so event 0 gets 40, shown as "OK", and event 3 gets 600, shown as "Critical".
                if (BuildEvent(e, codes[i % 4], now + i, 0x00010002, msg.c_str(), "gateway") == 1)
                    EventManager->AddEvent(e);
            }
        }).join();
    };
    post(0, 4);
    ASSERT_TRUE(WaitFor([&] { return current->GetItemCount() == 4; }));
    EXPECT_EQ(current->GetItemText(0, 4), "Event 3");
    EXPECT_EQ(current->GetItemText(0, 0), "Critical");
    EXPECT_EQ(current->GetItemText(3, 0), "OK");
    EXPECT_EQ(current->GetItemText(0, 3), "gateway");
    // The selected row stays on its event when newer ones go in on top.
    current->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    // The list control reports the selection to the model through an event, so the model has to
    // catch up before more events are posted.
    ASSERT_TRUE(WaitFor([&] { return current->Model().m_nSelected == 1; }));
    post(4, 8);
    ASSERT_TRUE(WaitFor([&] { return current->GetItemCount() == 8; }));
    // Event 2 was in row 1, and four newer events went in above it: 1 + 4 = 5.
    EXPECT_EQ(current->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 5);
    EXPECT_EQ(current->GetItemText(5, 4), "Event 2");
    // Of the events 0 to 7, numbers 3 and 7 carry the code 600.
    EXPECT_EQ(current->Model().m_nCriticalCount, 2);
    Save(frame, "tarnview_eventbar.png");
    // Clear: the events move into "History".
    current->Refill(true);
    EXPECT_EQ(current->GetItemCount(), 0);
    EXPECT_EQ(history->Model().GetCount(), 8u);
    // The model holds the 8 events already, as the count above shows; the flush brings the list
    // control up to date before its rows are read.
    history->Flush();
    EXPECT_EQ(history->GetItemText(0, 4), "Event 7");
    bar->RemoveAllViewers();
    EXPECT_EQ(bar->GetViewerCount(), 0u);
    // Here the count returns to 0 through the removal itself, whereas
    // BarCommandsToggleAndEventsNeedAViewer sets it by hand.
    EXPECT_EQ(frame->m_nEventViewers, 0);
    EXPECT_TRUE(WaitFor([] { return !frame->IsBarVisible(CMainFrame::kEventBar); }));
    shell::g_bWorkspaceOpen = false;
}

} // namespace
