// The workspace under Xvfb: the New Workspace dialog and the wizard page by
// their controls, then the whole road through the main frame's commands: a
// new workspace from the dialog and the wizard, rikosh objects watching a
// UDP echo server (socat), save, close, and opening it again with its
// objects, window order and options back.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/netns.h>
#include <testing/wxtest.h>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/textctrl.h>
#include <wx/stopwatch.h>
#include <wx/timer.h>
#include <wx/wizard.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app.h"
#include "find_object.h"
#include "engine/modulemng.h"
#include "engine/optionsmng.h"
#include "engine/registry.h"
#include "engine/router.h"
#include "ids.h"
#include "eventview.h"
#include "mainframe.h"
#include "eventsourceframe.h"
#include "maps/allmapview.h"
#include "maps/clientmapservice.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "workspacebar.h"
#include "treeval/property.h"
#include "workspacedlg.h"
#include "workspacedoc.h"

using hvtest::ScreenshotDir;
using hvtest::WaitFor;
using plat::DWORD;
using plat::WORD;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_gui_workspace_test"));

// Falls back to the current directory when the variable is not set. The result ends in a slash, so
// callers append a file name directly.
std::string BinDir() {
    const char* bin = std::getenv("HALVERN_TEST_BIN");
    return std::string(bin ? bin : ".") + "/";
}

// The ASSERT inside returns only from this function, so a failed screenshot marks the test as
// failed but the caller carries on.
void Save(wxWindow* w, const std::string& name) {
    // Changed styles (a button enabled again) reach GTK on its next frame.
    w->Refresh();
    // The condition is never true, so this always runs to its 300 ms limit. It is a plain delay
    // that lets the redraw happen before the picture is taken.
    WaitFor([] { return false; }, 300);
    w->Raise();
    ASSERT_TRUE(hvtest::GtkScreenshot(w).SaveFile(ScreenshotDir() + "/" + name, wxBITMAP_TYPE_PNG));
}

// Owns one fresh directory for the length of a test. Everything the test writes below it goes when
// the object leaves scope.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // literal. When it fails the path stays empty.
        std::string t = "/tmp/tvws.XXXXXX";
        m_path = mkdtemp(t.data()) ? t : std::string();
    }
    ~TempFolder() {
        // Passing an error code picks the overload that reports a failure through it, which keeps
        // this destructor from throwing.
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    std::string operator/(const std::string& n) const { return m_path + "/" + n; }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Searches the top-level windows for the first one that is both of type T and visible. A null
// answer is normal while a dialog is still on its way, which lets a modal step return false and be
// tried again.
template <class T> T* FindShown() {
    for (wxWindow* w : wxTopLevelWindows)
        if (auto* t = dynamic_cast<T*>(w); t != nullptr && t->IsShown())
            return t;
    return nullptr;
}

// Runs steps while a modal loop runs: each tick tries the first step left,
// which answers true when it could act.
class ModalDriver : public wxTimer {
public:
    // The timer starts here but ticks only while an event loop runs, so a driver is built before
    // the blocking call it has to serve. The steps capture locals by reference, and those must
    // outlive the driver.
    explicit ModalDriver(std::vector<std::function<bool()>> steps) : m_steps(std::move(steps)) {
        Start(30);
    }
    void Notify() override {
        // A step that never finds its window fails the test instead of
        // leaving a modal dialog waiting.
        if (m_watch.Time() > 60000) {
            // After this the timer is stopped first, so the failure is reported once, and every
            // modal dialog is ended with Cancel. The blocked ShowModal or RunWizard then returns
            // and the test can finish.
            ADD_FAILURE() << "modal step " << m_next << " never ran";
            Stop();
            for (wxWindow* w : wxTopLevelWindows)
                if (auto* d = dynamic_cast<wxDialog*>(w); d != nullptr && d->IsModal())
                    d->EndModal(wxID_CANCEL);
            return;
        }
        // At most one step succeeds per tick, so the events a step causes can be handled before
        // the next step looks at the result. A step that returns false stays at m_next and is
        // tried again 30 ms later.
        if (m_next < m_steps.size() && m_steps[m_next]())
            ++m_next;
        if (m_next == m_steps.size())
            Stop();
    }
    bool Done() const { return m_next == m_steps.size(); }

private:
    std::vector<std::function<bool()>> m_steps;
    // Index of the first step that has not succeeded yet. With two steps it goes 0, 1, 2, and 2
    // means done.
    size_t m_next = 0;
    // Runs from construction and is never restarted, so the 60 seconds are one budget for all
    // steps together and not a limit for each.
    wxStopWatch m_watch;
};

// Delivers the click synchronously: the page's checks have run by the time this returns. wxWizard
// uses the same button id for Next and Finish, so this serves for both.
void PressForward(wxWizard* wizard) {
    wxWindow* next = wizard->FindWindow(wxID_FORWARD);
    ASSERT_NE(next, nullptr);
    wxCommandEvent click(wxEVT_BUTTON, wxID_FORWARD);
    // wxWizard compares the event's object with its own buttons to tell forward from back, so the
    // press would not count as Next without it.
    click.SetEventObject(next);
    next->GetEventHandler()->ProcessEvent(click);
}

// Stands in for a double click by sending the activation event straight to the list. It does not
// select the item first, and an index of -1 means the click hit no item.
void Activate(wxListCtrl* list, long index) {
    wxListEvent e(wxEVT_LIST_ITEM_ACTIVATED, list->GetId());
    e.SetEventObject(list);
    e.m_itemIndex = index;
    list->GetEventHandler()->ProcessEvent(e);
}

TEST(NewWorkspaceDialog, SelectionDescriptionOkAndDoubleClick) {
    {
        CNewWorkspaceDlg dlg(nullptr);
        // Shown modeless, so control comes back at once and the checks can run in line. The second
        // dialog below is modal and needs a ModalDriver.
        dlg.Show();
        // Nothing chosen: no description, OK disabled.
        EXPECT_EQ(dlg.m_nSelected, -1);
        EXPECT_EQ(dlg.GetDescription(), "");
        EXPECT_FALSE(dlg.IsOkEnabled());
        EXPECT_EQ(dlg.GetList()->GetItemCount(), 2);
        EXPECT_EQ(dlg.GetList()->GetItemText(0), "Local workspace");
        EXPECT_EQ(dlg.GetList()->GetItemText(1), "Remote workspace");
        Save(&dlg, "tarnview_new_workspace.png");
        dlg.GetList()->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        // The selection reaches m_nSelected through a list event, so the test waits for it instead
        // of reading it at once.
        EXPECT_TRUE(WaitFor([&] { return dlg.m_nSelected == 1; }));
        EXPECT_EQ(dlg.GetDescription(), "Creates new workspace for remote engine control");
        EXPECT_TRUE(dlg.IsOkEnabled());
        dlg.GetList()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        EXPECT_TRUE(WaitFor([&] { return dlg.m_nSelected == 0; }));
        EXPECT_EQ(dlg.GetDescription(), "Creates new local workspace");
        EXPECT_TRUE(dlg.IsOkEnabled());
        Save(&dlg, "tarnview_new_workspace_local.png");
    }
    // A double click on an item closes with OK and that choice; one on no
    // item does nothing.
    CNewWorkspaceDlg dlg(nullptr);
    // Recorded inside the modal loop, because once ShowModal has returned nothing tells whether
    // the dialog survived the first activation.
    bool stillOpen = false;
    ModalDriver drive({[&] {
                           if (!dlg.IsModal())
                               return false;
                           Activate(dlg.GetList(), -1);
                           return true;
                       },
                       [&] {
                           // Runs on a later tick than the activation with -1, so a dialog closed
                           // by that activation would no longer be modal here.
                           stillOpen = dlg.IsModal() && dlg.m_nSelected == -1;
                           Activate(dlg.GetList(), 1);
                           return true;
                       }});
    EXPECT_EQ(dlg.ShowModal(), wxID_OK);
    EXPECT_TRUE(stillOpen);
    // The test never selected an item in this dialog, so the 1 can only have come from the
    // activation event.
    EXPECT_EQ(dlg.m_nSelected, 1);
}

TEST(WorkspaceWizard, PageChecksAndFinish) {
    TempFolder dir;
    { std::ofstream(dir / "old.tmw") << "x"; }
    std::vector<std::string> messages;
    // Collects the texts that would otherwise be shown to the user. The hook is static and the
    // lambda refers to a local, so it has to be cleared before this test ends.
    CWorkspacePage::s_showMessage = [&](const std::string& m) { messages.push_back(m); };
    CWizardSheet sheet(nullptr);
    EXPECT_EQ(sheet.GetTitle(), "Workspace Wizard");
    // The sheet is the page's parent window and deletes it, so there is no delete here.
    auto* page = new CWorkspacePage(&sheet, dir.path());
    // The wizard sizes its page area by what is in this sizer, so the page has to be added before
    // the wizard runs.
    sheet.GetPageAreaSizer()->Add(page);
    std::string logName;
    page->m_setEventLogName = [&](const std::string& n) { logName = n; };

    // One attempt to go on: the input, whether the page accepts it, and the expected message. An
    // empty message means none may appear, and a null focus means the focus is not checked.
    struct Case {
        std::string location, name;
        bool goesOn;
        std::string message;
        wxWindow* focus;
    };
    // Common start of the message for a failed creation. The text of the system error follows it,
    // as in the case with a missing folder, which expects ENOENT.
    const std::string create =
        "Error creating a workspace with specified name at the specified location. ";
    // The accepted name comes last on purpose, because the check after the loop reads the
    // m_strPath that this case leaves behind.
    const Case cases[] = {
        {dir.path(), "", false, "The name specified is not valid name for a workspace.",
         page->GetNameEdit()},
        {dir.path(), "../up", false, "The name specified is not valid name for a workspace.",
         page->GetNameEdit()},
        {"", "net", false, "The location specified is not valid.", page->GetLocationEdit()},
        {dir.path(), "old", false,
         "A workspace with specified name already exists at the specified location. ", nullptr},
        {dir / "no/such", "net", false, create + strerror(ENOENT), nullptr},
        {dir.path(), "net.tmw", true, "", nullptr},
    };
    bool backDisabled = false, nextEnabled = false;
    // The first step calls the page's check directly for every case, which does not move the
    // wizard, and then presses Finish with a name that is taken. The second step sees that the
    // sheet is still open and finishes with a free name.
    ModalDriver drive({[&] {
                           if (!sheet.IsModal() || !page->IsShownOnScreen())
                               return false;
                           // The page asked for Next only.
                           for (int i = 0; i < 10; ++i)
                               wxTheApp->Yield(true);
                           backDisabled = !sheet.FindWindow(wxID_BACKWARD)->IsEnabled();
                           nextEnabled = sheet.FindWindow(wxID_FORWARD)->IsEnabled();
                           page->GetNameEdit()->SetValue("Plant");
                           Save(&sheet, "tarnview_workspace_wizard.png");
                           for (const Case& c : cases) {
                               // Cleared for each case, so messages[0] below belongs to this case
                               // and not to an earlier one.
                               messages.clear();
                               page->GetLocationEdit()->SetValue(wxString::FromUTF8(c.location));
                               page->GetNameEdit()->SetValue(wxString::FromUTF8(c.name));
                               // The focus starts on the location field, so finding it on the name
                               // field afterwards shows that the check moved it there.
                               page->GetLocationEdit()->SetFocus();
                               EXPECT_EQ(page->OnWizardNext(), c.goesOn) << c.name;
                               EXPECT_EQ(messages.empty() ? "" : messages[0], c.message) << c.name;
                               if (c.focus != nullptr) {
                                   EXPECT_TRUE(WaitFor([&] {
                                       return wxWindow::FindFocus() == c.focus;
                                   })) << c.name;
                               }
                           }
                           // Nothing was left behind by the checks.
                           EXPECT_FALSE(std::filesystem::exists(dir / "net.tmw"));
                           // The name was entered as net.tmw and the extension is not added a
                           // second time. A bare name such as Plant does get it, as the end of the
                           // test shows.
                           EXPECT_EQ(page->m_strPath, dir / "net.tmw");
                           // Finish goes through the same checks.
                           page->GetNameEdit()->SetValue("old");
                           PressForward(&sheet);
                           return true;
                       },
                       [&] {
                           EXPECT_TRUE(sheet.IsModal()); // refused: still there
                           page->GetNameEdit()->SetValue("Plant");
                           PressForward(&sheet);
                           return true;
                       }});
    // Blocks until the driver's second step finishes the wizard. A true result means it was
    // finished and not cancelled.
    EXPECT_TRUE(sheet.RunWizard(page));
    EXPECT_TRUE(backDisabled);
    EXPECT_TRUE(nextEnabled);
    EXPECT_EQ(page->m_strPath, dir / "Plant.tmw");
    EXPECT_EQ(logName, "Plant");
    // The static hook outlives this test, while the list its lambda writes to does not.
    CWorkspacePage::s_showMessage = nullptr;
}

// The whole road through the main frame.
class WorkspaceRoad : public ::testing::Test {
protected:
    // Belongs to the loopback block, all of which Linux answers locally, so no interface has to be
    // set up.
    static constexpr const char* kEcho = "127.0.26.1";

    // Old settings are deleted before the registry and the frame are set up, so nothing stored by
    // an earlier test can leak into this one.
    void SetUp() override {
        if (const char* cfg = std::getenv("HALVERN_CONFIG_DIR"))
            std::filesystem::remove_all(std::string(cfg) + "/tarnview");
        RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
        Application().SetupFolders(BinDir() + "tarnview");
        // Doc() casts the open workspace to CShellWorkspace without a check, so the factory set
        // here has to produce that type.
        Application().m_workspaceFactory = MakeShellWorkspace;
        frame = new CMainFrame;
        SetMainFrame(frame);
        ASSERT_TRUE(frame->OnCreate());
        frame->Show();
        WaitFor([&] { return frame->IsShownOnScreen(); });
        frame->m_onErrorBox = [&](const std::string& t) { errors.push_back(t); };
        real = WorkspaceHooks();
        // Tests that do not look at windows use stand-ins: a list of keys,
        // most recently opened first.
        WorkspaceHooks().openMapWindow = [&](CClientMapDoc&, WORD key) {
            // Removing the key before inserting it in front keeps each window in the list once.
            // Opening 0, 5 and 0 again leaves windows as 0, 5, while opened keeps all three calls.
            windows.erase(std::remove(windows.begin(), windows.end(), key), windows.end());
            windows.insert(windows.begin(), key);
            opened.push_back(key);
            return true;
        };
        WorkspaceHooks().collectMapWindows = [&](CClientMapDoc&, bool close) {
            // The copy is taken before the list is cleared, so the caller still gets the keys of
            // the windows it has just closed.
            std::vector<WORD> keys = windows;
            if (close)
                windows.clear();
            return keys;
        };
        // Records only whether a document was passed: true for filling the views, false for a null
        // document.
        WorkspaceHooks().fillViews = [&](CClientMapDoc* doc) { fills.push_back(doc != nullptr); };
    }
    // The workspace closes first, while the hooks and the frame it may call still exist.
    void TearDown() override {
        Application().CloseWorkspace(true);
        WorkspaceHooks() = WorkspaceWindowHooks();
        if (frame != nullptr) {
            frame->Close(true);
            // wx puts off deleting a closed frame until the event loop is idle, so the pointer can
            // still be used here. The yields below give that deletion its chance to run.
            frame->DestroyModuleManager(0);
            SetMainFrame(nullptr);
        }
        for (int i = 0; i < 10; ++i)
            wxTheApp->Yield(true);
        Application().m_workspaceFactory = nullptr;
    }

    // Needs an open workspace. The reference is good only until that workspace closes, so tests
    // call this again after reopening.
    CClientMapDoc& Doc() {
        return static_cast<CShellWorkspace*>(Application().m_pMapDoc.get())->Doc();
    }
    // Creates the child, looks it up by the id it was given, then names it. Returns null when the
    // lookup fails. EXPECT is used because a gtest ASSERT cannot stand in a function that returns
    // a value.
    CMapObject* Make(CSubmap* in, WORD module, WORD item, const std::string& name, int x, int y) {
        DWORD id = 0;
        EXPECT_EQ(in->CreateChildAt(module, item, x, y, id), 1);
        CMapObject* o = nullptr;
        in->LookupChild(o, id);
        if (o != nullptr)
            o->SetName(name);
        // The main frame hears of it as from a map view: the bar shows it.
        WORD key = 0;
        // Only tests with real windows tell the frame. The key is that of the containing submap,
        // and the name is already set, so the bar gets the object under its final name.
        if (o != nullptr && realWindows && in->GetSubmapKey(key))
            frame->AddEventSource(in, id, key);
        return o;
    }
    // The path is a list of property indexes from the component's root down: {0} is its property
    // 0, and {2, 1} is property 1 inside property 2.
    static void SetComponent(CMapObject* o, std::initializer_list<DWORD> path,
                             const CValue& value) {
        CProperty* node = o->GetComponent();
        // Once a step finds nothing the node stays null through the rest of the path, and the
        // assertion after the loop reports it.
        for (DWORD p : path)
            node = node != nullptr ? node->GetProperty(p) : nullptr;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(o->SetProperty(node, &value, 0), 1);
    }
    // The search also goes into nested submaps: the test below finds inner-echo from the root,
    // although it was made inside the site submap.
    static CMapObject* Find(CSubmap* in, const std::string& name) {
        return mapstest::FindByName(in, name);
    }
    static DWORD StatusOf(CMapObject* o) {
        // The status is read under the engine's lock, and the mask leaves only the level. The
        // tests expect 32 while the echo server answers and 512 once it has gone.
        plat::CriticalSectionLock lock(&EngineLock);
        DWORD s = 0;
        o->GetStatus(s);
        return s & kStatusLevelMask;
    }

    // The map windows in tab order (their submap keys), and the active one.
    std::vector<WORD> TabKeys() {
        std::vector<WORD> keys;
        auto* tabs = frame->GetClientWindow();
        // A closed map window remains a page until wx really deletes it, so frames already marked
        // for deletion are left out. Without a tab window the list is empty.
        for (size_t i = 0; tabs != nullptr && i < tabs->GetPageCount(); ++i)
            if (auto* m = dynamic_cast<maps::CMapFrame*>(tabs->GetPage(i));
                m != nullptr && !m->IsBeingDeleted())
                keys.push_back(KeyOf(m));
        return keys;
    }
    static WORD KeyOf(maps::CMapFrame* m) {
        // This value is returned when the frame, its view or its submap is missing. It cannot be
        // mistaken for the root, whose key is 0.
        WORD key = 0xFFFF;
        if (m != nullptr && m->GetView() != nullptr && m->GetView()->GetSubmap() != nullptr)
            m->GetView()->GetSubmap()->GetSubmapKey(key);
        return key;
    }
    // Null can mean that no submap has this key or that the submap has no window open.
    maps::CMapFrame* Window(WORD key) {
        CSubmap* submap = nullptr;
        return Doc().LookupSubmap(key, submap) ? maps::MapFrameOf(submap) : nullptr;
    }
    // The map tree's item of that name (depth first), or an invalid one.
    wxTreeItemId TreeItem(const std::string& name, wxTreeItemId from = wxTreeItemId()) {
        maps::CAllMapView* tree = frame->GetWorkspaceBar()->GetAllMapView();
        if (!from.IsOk())
            from = tree->GetRootItem();
        // An invalid item here means the tree is empty, and it is handed back as not found. If
        // several items share a name, the first in depth-first order wins.
        if (!from.IsOk() || tree->GetItemText(from).utf8_string() == name)
            return from;
        // The cookie holds the position among the children of one item, so each level of the
        // recursion needs its own.
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = tree->GetFirstChild(from, cookie); c.IsOk();
             c = tree->GetNextChild(from, cookie))
            if (wxTreeItemId found = TreeItem(name, c); found.IsOk())
                return found;
        return wxTreeItemId();
    }
    // The status variant an item's image shows (two plain images, then six
    // per component item).
    int Variant(const std::string& name) {
        wxTreeItemId item = TreeItem(name);
        const int image =
            item.IsOk() ? frame->GetWorkspaceBar()->GetAllMapView()->GetItemImage(item) : -1;
        // Images 2 to 7 give 0 to 5 and the next six start again, so image 12 gives (12 - 2) % 6 =
        // 4. A missing item or one of the two plain images gives -1.
        return image >= 2 ? (image - 2) % 6 : -1;
    }

    CMainFrame* frame = nullptr;
    WorkspaceWindowHooks real;
    // Set together with restoring the real hooks. It makes Make report new objects to the frame.
    bool realWindows = false;
    std::vector<std::string> errors;
    // The first holds the windows open now, latest first; the second logs every open call in
    // order.
    std::vector<WORD> windows, opened;
    std::vector<bool> fills;
};

TEST_F(WorkspaceRoad, NewThroughDialogAndWizardSaveCloseAndReopen) {
    hvtest::BackgroundProgram socat;
    std::string why;
    // Skipping returns from the test body, so nothing below runs without the server.
    if (!hvtest::StartUdpEcho(socat, kEcho, &why))
        GTEST_SKIP() << "no UDP echo server: " << why;
    ASSERT_TRUE(frame->InstallModulePath(BinDir() + "rikosh.brx", 0));
    WORD rikosh = 0;
    ASSERT_EQ(ModuleManager->GetPlugInCount(), 1u);
    // Tries numbers 0 to 63 until one has a description. Exactly one plug-in is loaded, so that
    // one is rikosh; 0 means none was found. The lock is taken anew on each pass.
    for (WORD n = 0; n < 64 && rikosh == 0; ++n) {
        plat::CriticalSectionLock lock(&EngineLock);
        if (ModuleManager->GetPlugInDescription(CModuleMng::ModuleIdOfNumber(n)) != nullptr)
            rikosh = static_cast<WORD>(CModuleMng::ModuleIdOfNumber(n));
    }
    ASSERT_NE(rikosh, 0);
    TempFolder dir;
    // The wizard offers this folder as the location, which the second step below checks, trailing
    // slash included.
    Application().m_strWorkingDir = dir.path() + "/";
    // The real map windows and workspace bar.
    WorkspaceHooks() = real;
    realWindows = true;
    CTvWorkspace* bar = frame->GetWorkspaceBar();

    // File > New Workspace: the dialog, a double click on "Local workspace",
    // then the wizard with name and location.
    ModalDriver drive(
        {[&] {
             auto* dlg = FindShown<CNewWorkspaceDlg>();
             if (dlg == nullptr || !dlg->IsModal())
                 return false;
             Activate(dlg->GetList(), 0);
             return true;
         },
         [&] {
             auto* sheet = FindShown<CWizardSheet>();
             if (sheet == nullptr || !sheet->IsModal())
                 return false;
             auto* name = wxDynamicCast(sheet->FindWindow(CWorkspacePage::IDC_NAME), wxTextCtrl);
             auto* location =
                 wxDynamicCast(sheet->FindWindow(CWorkspacePage::IDC_LOCATION), wxTextCtrl);
             // Returning false means the page's controls are not there yet, and the next tick
             // tries again.
             if (name == nullptr || location == nullptr)
                 return false;
             EXPECT_EQ(location->GetValue().utf8_string(), dir.path() + "/");
             name->SetValue("Plant");
             PressForward(sheet);
             return true;
         }});
    // Blocks until both the dialog and the wizard have closed, so whether the driver is done is
    // settled when it returns.
    frame->RunCommand(ID_FILE_NEW);
    ASSERT_TRUE(drive.Done());
    ASSERT_TRUE(Application().IsWorkspaceOpen()) << ::testing::PrintToString(errors);
    EXPECT_EQ(Doc().GetPathName(), dir / "Plant.tmw");
    EXPECT_TRUE(std::filesystem::exists(dir / "Plant.tma"));
    EXPECT_EQ(frame->GetTitle(), "Plant - Tarnview Dezo");
    EXPECT_EQ(TabKeys(), std::vector<WORD>{0});
    EXPECT_EQ(bar->GetMapItemCount(), 1);
    // Router entry 2 finds this document.
    {
        plat::CriticalSectionLock lock(&EngineLock);
        // The cast gives null for a missing handler as well as for one of another type, so the
        // assertion covers both.
        auto* service = dynamic_cast<IMapService*>(MessageRouter.GetHandler(ServiceMap));
        ASSERT_NE(service, nullptr);
        EXPECT_EQ(service->GetMapDocument(), &Doc());
    }

    // Objects: a rikosh device on the echo server, a text, a polyline and a
    // submap with a second device inside.
    CSubmap* root = Doc().GetRootSubmap();
    CMapObject* echo = Make(root, rikosh, 0, "echo-server", 120, 80);
    ASSERT_NE(echo, nullptr);
    CValue address, one;
    address.Set(PROP_SYNTAX_OCTETS, kEcho);
    one.Set(PROP_SYNTAX_UINT32, DWORD{1});
    SetComponent(echo, {0}, address);
    SetComponent(echo, {2, 1}, one);
    SetComponent(echo, {2, 2}, one);
    ASSERT_NE(Make(root, 513, STATIC_TEXT, "Hall 3", 20, 20), nullptr);
    ASSERT_NE(Make(root, 513, STATIC_POLYLINE, "cable", 30, 200), nullptr);
    // Item numbers count within their module: 512 with kSubmapItem makes a submap, which is what
    // allows this cast, while 513 makes the text and the line above.
    auto* site = static_cast<CSubmap*>(Make(root, 512, kSubmapItem, "Site B", 300, 90));
    ASSERT_NE(site, nullptr);
    WORD siteKey = 0;
    site->GetSubmapKey(siteKey);
    CMapObject* inner = Make(site, rikosh, 0, "inner-echo", 50, 60);
    ASSERT_NE(inner, nullptr);
    SetComponent(inner, {0}, address);
    EXPECT_EQ(echo->Activate(), 1);
    // The echo server answers: the event reaches the document through the
    // event manager and the object shows it.
    EXPECT_TRUE(WaitFor([&] { return StatusOf(echo) == 32; }, 30000));

    // Two map windows, the submap's on top, its pane hidden; the options.
    EXPECT_TRUE(TreeItem("echo-server").IsOk());
    EXPECT_TRUE(TreeItem("inner-echo").IsOk());
    maps::CMapFrame* rootWnd = Window(0);
    ASSERT_NE(rootWnd, nullptr);
    ASSERT_NE(frame->OpenMapWindow(&Doc(), siteKey), nullptr);
    maps::CMapFrame* siteWnd = Window(siteKey);
    ASSERT_NE(siteWnd, nullptr);
    EXPECT_EQ(TabKeys(), (std::vector<WORD>{0, siteKey}));
    EXPECT_EQ(frame->GetActiveChild(), siteWnd);
    DWORD innerId = 0;
    inner->GetId(innerId);
    siteWnd->GetView()->SelectObject(innerId);
    siteWnd->HidePropertyPane();
    EXPECT_FALSE(siteWnd->IsPaneShown());
    rootWnd->SetSplitterWidth(260);
    WaitFor([] { return false; }, 300);
    // The width is measured after layout instead of taken as the 260 asked for, since the layout
    // may adjust it. The reopened window is compared with this value.
    int rootWidth = 0;
    EXPECT_TRUE(rootWnd->GetSplitterWidth(rootWidth));
    EXPECT_GT(rootWidth, 0);
    // A rename in the tree: the submap's window title follows.
    bar->GetAllMapView()->EndRename(TreeItem("Site B"), false, "Site C");
    EXPECT_EQ(siteWnd->GetTitle(), "Site C");
    EXPECT_TRUE(TreeItem("Site C").IsOk());
    EXPECT_FALSE(TreeItem("Site B").IsOk());
    bar->GetTabs()->SetSelection(1);
    Save(frame, "tarnview_workspace_windows.png");
    // The event bar's viewers (record 44): "Current" and "History", one
    // renamed.
    CEventBar* events = frame->GetEventBar();
    ASSERT_NE(events, nullptr);
    ASSERT_EQ(events->GetViewerCount(), 2u);
    ASSERT_TRUE(events->RenameViewer(1, "Archive"));
    OptionsManager->SetMapSize(1500, 1100);
    OptionsManager->SetGridFlags(1, 1);
    // Set by hand, so finding the flag clear after the command shows that the save cleared it.
    Application().m_pMapDoc->SetModified(true);
    EXPECT_TRUE(frame->QueryCommand(ID_FILE_SAVE).first);
    frame->RunCommand(ID_FILE_SAVE);
    EXPECT_FALSE(Application().m_pMapDoc->IsModified());
    // gtest evaluates the streamed part only on failure, when the list is not empty, so front() is
    // never called on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    // The windows' state went into the submaps.
    EXPECT_EQ(site->m_bPaneShown, 0);
    EXPECT_EQ(site->m_dwPaneObject, innerId);
    for (const char* ext : {".tmw", ".tma", ".top"}) {
        struct stat st;
        ASSERT_EQ(stat((dir / "Plant").append(ext).c_str(), &st), 0);
        // The mask drops the file type bits. The files must be readable and writable by their
        // owner and by nobody else.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
    }

    // Close: router entry 2 goes, the bar is cleared.
    frame->RunCommand(ID_CLOSE_WORKSPACE);
    EXPECT_FALSE(Application().IsWorkspaceOpen());
    EXPECT_EQ(MessageRouter.GetHandler(ServiceMap), nullptr);
    EXPECT_TRUE(TabKeys().empty());
    // The pages themselves go later than TabKeys() says, because wx deletes the windows from the
    // event loop, so this has to wait.
    EXPECT_TRUE(WaitFor([&] { return frame->GetClientWindow()->GetPageCount() == 0; }, 5000));
    EXPECT_FALSE(TreeItem("echo-server").IsOk());
    // Values that differ from the saved ones, so reading 1500 by 1100 and both flags as 1 after
    // reopening proves that they came from the file.
    OptionsManager->SetMapSize(400, 300);
    OptionsManager->SetGridFlags(0, 0);

    // Open again: objects with names, positions and properties, the
    // windows in their order with their state, the options, and the status
    // once the objects are active again.
    ASSERT_TRUE(Application().OpenDocumentFile(dir / "Plant.tmw"))
        << ::testing::PrintToString(errors);
    ASSERT_EQ(events->GetViewerCount(), 2u);
    ASSERT_NE(events->GetViewerById(1), nullptr);
    EXPECT_EQ(events->GetViewerById(1)->GetViewerName(), "Archive");
    ASSERT_NE(events->GetViewerById(0), nullptr);
    EXPECT_EQ(events->GetViewerById(0)->GetViewerName(), "Current");
    CMapObject* echo2 = Find(Doc().GetRootSubmap(), "echo-server");
    ASSERT_NE(echo2, nullptr);
    int x = 0, y = 0;
    echo2->GetX(x);
    echo2->GetY(y);
    EXPECT_EQ(std::make_pair(x, y), std::make_pair(120, 80));
    std::string text;
    // Reads back the same property 0 that SetComponent filled through the path {0}.
    GetNodeText(echo2->GetComponent()->GetProperty(0), text);
    EXPECT_EQ(text, kEcho);
    EXPECT_NE(Find(Doc().GetRootSubmap(), "Hall 3"), nullptr);
    EXPECT_NE(Find(Doc().GetRootSubmap(), "cable"), nullptr);
    EXPECT_NE(Find(Doc().GetRootSubmap(), "inner-echo"), nullptr);
    // The windows in their order, the submap's on top with its pane hidden
    // and its object selected, the root's column width.
    EXPECT_EQ(TabKeys(), (std::vector<WORD>{0, siteKey}));
    maps::CMapFrame* rootWnd2 = Window(0);
    maps::CMapFrame* siteWnd2 = Window(siteKey);
    ASSERT_NE(rootWnd2, nullptr);
    ASSERT_NE(siteWnd2, nullptr);
    EXPECT_EQ(frame->GetActiveChild(), siteWnd2);
    EXPECT_FALSE(siteWnd2->IsPaneShown());
    EXPECT_TRUE(rootWnd2->IsPaneShown());
    EXPECT_EQ(siteWnd2->GetView()->GetSelectedObject(), innerId);
    EXPECT_EQ(siteWnd2->GetTitle(), "Site C");
    int width2 = 0;
    EXPECT_TRUE(
        WaitFor([&] { return rootWnd2->GetSplitterWidth(width2) && width2 == rootWidth; }, 5000))
        << width2 << " vs " << rootWidth;
    // The bar and its event-sources window show the objects again.
    EXPECT_TRUE(TreeItem("Site C").IsOk());
    EXPECT_TRUE(TreeItem("inner-echo").IsOk());
    auto* sources = dynamic_cast<CEventSourceFrame*>(bar->GetEventSourceWindow());
    ASSERT_NE(sources, nullptr);
    DWORD echoId = 0;
    echo2->GetId(echoId);
    EXPECT_TRUE(sources->FindItem(echoId, 0).IsOk());
    int w = 0, h = 0, grid = 0, snap = 0;
    OptionsManager->GetMapSize(w, h);
    OptionsManager->GetGridFlags(grid, snap);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(1500, 1100));
    EXPECT_EQ(std::make_pair(grid, snap), std::make_pair(1, 1));
    EXPECT_TRUE(WaitFor([&] { return StatusOf(echo2) == 32; }, 30000));
    // The tree follows the object's status with a delay of its own, so it gets a separate wait.
    // Variant 0 goes with status 32 and variant 4 with 512.
    EXPECT_TRUE(WaitFor([&] { return Variant("echo-server") == 0; }, 10000))
        << Variant("echo-server");
    // The echo server goes: critical, in the tree's colour too.
    socat.Stop();
    EXPECT_TRUE(WaitFor([&] { return StatusOf(echo2) == 512; }, 30000)) << StatusOf(echo2);
    EXPECT_TRUE(WaitFor([&] { return Variant("echo-server") == 4; }, 10000))
        << Variant("echo-server");
    bar->GetTabs()->SetSelection(1);
    Save(frame, "tarnview_workspace_reopened.png");
    frame->RunCommand(ID_CLOSE_WORKSPACE);
    EXPECT_FALSE(Application().IsWorkspaceOpen());
}

// A save that cannot write keeps the old files and says which file failed.
TEST_F(WorkspaceRoad, AFailedSaveIsShownAndKeepsTheOldFiles) {
    TempFolder dir;
    ASSERT_TRUE(CreateLocalWorkspace(dir / "Net.tmw", "Net", dir.path()));
    const auto read = [](const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    // Taken before anything changes, to be compared byte for byte after the failed save.
    const std::string oldTma = read(dir / "Net.tma"), oldTop = read(dir / "Net.top");
    // The 300 texts make the new object file far larger than the old one, so the size limit set
    // below is sure to be hit.
    for (int i = 0; i < 300; ++i)
        Make(Doc().GetRootSubmap(), 513, STATIC_TEXT, "t" + std::to_string(i), i, i);
    Application().m_pMapDoc->SetModified(true);
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Writing past the file size limit raises this signal, which ends the process by default.
    // While it is ignored, the write fails with an error the save can report.
    auto* previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, since an ordinary process can raise that again but not the
    // hard one. If the old file has 1000 bytes, writing stops at 1064.
    small.rlim_cur = oldTma.size() + 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    errors.clear();
    Application().m_trace = nullptr;
    EXPECT_FALSE(SaveWorkspaceAs(dir / "Net.tmw"));
    // The limit holds for the whole process, so it is lifted before anything else is checked. The
    // save above uses EXPECT and not ASSERT, so this line is reached even if that check fails.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(dir / "Net.tma"), std::string::npos) << errors[0];
    EXPECT_TRUE(Application().m_pMapDoc->IsModified());
    EXPECT_EQ(read(dir / "Net.tma"), oldTma);
    EXPECT_EQ(read(dir / "Net.top"), oldTop);
    // The star marks unsaved changes: the failed save left the document modified and under its old
    // name.
    EXPECT_EQ(frame->GetTitle(), "Net - Tarnview Dezo *");
    // Save As elsewhere works and moves the document there.
    ASSERT_TRUE(SaveWorkspaceAs(dir / "Copy"));
    EXPECT_EQ(Doc().GetPathName(), dir / "Copy.tmw");
    EXPECT_FALSE(Application().m_pMapDoc->IsModified());

    // The save question on close: Cancel keeps the workspace, No closes it
    // without writing.
    Application().m_pMapDoc->SetModified(true);
    const std::string copyTop = read(dir / "Copy.top");
    std::vector<std::string> asked;
    CShellWorkspace::s_askSave = [&](const std::string& q) {
        // Counted after the push, so the first question gets Cancel and every later one gets No.
        asked.push_back(q);
        return asked.size() == 1 ? wxID_CANCEL : wxID_NO;
    };
    EXPECT_FALSE(Application().CloseWorkspace(false));
    EXPECT_TRUE(Application().IsWorkspaceOpen());
    EXPECT_TRUE(Application().CloseWorkspace(false));
    EXPECT_FALSE(Application().IsWorkspaceOpen());
    // The static hook refers to the local list and must not outlive it.
    CShellWorkspace::s_askSave = nullptr;
    // One question for each of the two close calls, both with the name the document got from Save
    // As.
    EXPECT_EQ(asked, std::vector<std::string>(2, "Save changes to Copy.tmw?"));
    EXPECT_EQ(read(dir / "Copy.top"), copyTop);
}

} // namespace
