// The workspace bar in the main frame (under Xvfb): its two tabs, filling
// and emptying the trees from a map document, the operations the rest of
// the program calls, the hook of the event-sources window, the state icons,
// and a screenshot of the Map tab.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <wx/menu.h>
#include <wx/textctrl.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "engine/modulemng.h"
#include "engine/registry.h"
#include "explorerview.h"
#include "ids.h"
#include "mainframe.h"
#include "maps/mapdoc.h"
#include "workspacebar.h"

using hvtest::WaitFor;
using plat::DWORD;
using plat::WORD;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_workspacebar_test"));

// Falls back to the current folder when the variable is unset and ends in a slash, so callers
// append a bare name: unset gives "./", and then "./tarnview".
std::string BinDir() {
    const char* bin = std::getenv("HALVERN_TEST_BIN");
    return std::string(bin ? bin : ".") + "/";
}

// Records what the bar asks of the event-sources window.
struct Sources : IEventSourceViews {
    // One entry per call, in call order. Tests compare the whole list, so a missing, extra or
    // misplaced call fails alike.
    std::vector<std::string> calls;
    // A null document gets its own text, so a fill without a map cannot pass for a real one.
    void FillSources(CMapDoc* d) override { calls.push_back(d ? "fill" : "fill-none"); }
    void ClearSources() override { calls.push_back("clear"); }
    void AddObject(CSubmap*, DWORD id, WORD) override {
        calls.push_back("add " + std::to_string(id));
    }
    void RemoveObject(CMapObject*, DWORD id, WORD) override {
        calls.push_back("remove " + std::to_string(id));
    }
    void UpdateObjectName(DWORD id, WORD) override {
        calls.push_back("name " + std::to_string(id));
    }
    void RefreshImages() override { calls.push_back("images"); }
};

// The frame and its bar are shared by the whole suite, while gtest builds a new fixture, and so a
// new document, for each test. What a test changes in the frame carries over to the next one,
// which is why tests that switch to the Map tab go back to tab 0 at their end.
class Bar : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Settings left by an earlier run are removed before the registry key is set and the frame
        // is created, so that they cannot shape the frame under test.
        if (const char* cfg = std::getenv("HALVERN_CONFIG_DIR"))
            std::filesystem::remove_all(std::string(cfg) + "/tarnview");
        RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
        Application().SetupFolders(BinDir() + "tarnview");
        frame = new CMainFrame;
        SetMainFrame(frame);
        ASSERT_TRUE(frame->OnCreate());
        frame->SetSize(900, 600);
        frame->Show();
        WaitFor([] { return frame->IsShownOnScreen(); });
    }
    static void TearDownTestSuite() {
        // A forced close cannot be vetoed. The module manager is taken down through the frame
        // before the yields below, which give wxWidgets the chance to finish deferred work such as
        // deleting closed windows.
        frame->Close(true);
        frame->DestroyModuleManager(0);
        SetMainFrame(nullptr);
        for (int i = 0; i < 10; ++i)
            wxTheApp->Yield(true);
    }
    void SetUp() override {
        bar = frame->GetWorkspaceBar();
        ASSERT_NE(bar, nullptr);
        // The document is new in each test, so it has to be initialised before its root submap can
        // be named.
        ASSERT_EQ(doc.InitMap(ModuleManager), 1);
        doc.GetRootSubmap()->SetName("Head office");
    }
    void TearDown() override {
        // The trees and the event sources are emptied while the document still lives; it is
        // destroyed with the fixture, after this method.
        bar->ClearViews();
        bar->AttachEventSources(nullptr, nullptr);
    }
    // Changes the document only. The trees learn of the object through Open(), or through
    // bar->AddObject() once they are filled. The returned id is looked up in the same submap.
    DWORD Add(CSubmap* in, WORD module, WORD item, const std::string& name, DWORD status = 0) {
        DWORD id = 0;
        EXPECT_EQ(in->CreateChildAt(module, item, 10, 10, id), 1);
        CMapObject* o = nullptr;
        EXPECT_TRUE(in->LookupChild(o, id));
        o->SetName(name);
        o->SetStatus(status);
        return id;
    }
    CMapObject* Obj(CSubmap* in, DWORD id) {
        CMapObject* o = nullptr;
        EXPECT_TRUE(in->LookupChild(o, id));
        return o;
    }
    // As the open workspace does: fill, then announce the root's children.
    void Open() {
        bar->FillViews(&doc);
        CSubmap* root = doc.GetRootSubmap();
        CSubmap::Position p{};
        root->GetFirstChildPosition(4, p);
        WORD index = 0;
        CMapObject* child = nullptr;
        // The ids are gathered first, so the walk over the children has ended before AddObject()
        // runs for them.
        std::vector<DWORD> ids;
        while (root->GetNextChild(p, index, child)) {
            DWORD id = 0;
            child->GetId(id);
            ids.push_back(id);
        }
        for (DWORD id : ids)
            bar->AddObject(root, id, 0);
    }
    // Gives the labels of the direct children only, in tree order, so a comparison checks the
    // sorting as well as the contents.
    std::vector<std::string> Texts(const wxTreeItemId& parent) {
        std::vector<std::string> out;
        wxTreeItemIdValue cookie;
        auto* t = bar->GetAllMapView();
        for (auto c = t->GetFirstChild(parent, cookie); c.IsOk();
             c = t->GetNextChild(parent, cookie))
            out.push_back(t->GetItemText(c).utf8_string());
        return out;
    }

    static inline CMainFrame* frame = nullptr;
    // Belongs to the frame and is fetched again in SetUp(); the fixture never deletes it.
    CTvWorkspace* bar = nullptr;
    CMapDoc doc;
};

TEST_F(Bar, TabsSystemAndMapInTheWorkspacePane) {
    EXPECT_EQ(frame->GetAuiManager().GetPane(CMainFrame::kWorkspaceBar).window, bar);
    ASSERT_EQ(bar->GetTabs()->GetPageCount(), 2u);
    EXPECT_EQ(bar->GetTabs()->GetPageText(0), "System");
    EXPECT_EQ(bar->GetTabs()->GetPageText(1), "Map");
    EXPECT_EQ(bar->GetTabs()->GetPage(0), bar->GetExplorerView());
    EXPECT_EQ(bar->GetTabs()->GetPage(1), bar->GetAllMapView());
    // Holds in any test order only because the other tests put the selection back to the first
    // tab.
    EXPECT_EQ(bar->GetTabs()->GetSelection(), 0);
    EXPECT_EQ(frame->GetExplorerView(), bar->GetExplorerView());
    // The tabs take clicks: idle-time UI updates leave them enabled.
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_TRUE(bar->IsThisEnabled());
    EXPECT_TRUE(bar->GetTabs()->IsEnabled());
    // No workspace: "Empty" alone.
    EXPECT_EQ(bar->GetAllMapView()->GetItemText(bar->GetAllMapView()->GetRootItem()), "Empty");
    // The "Empty" placeholder counts as an item, hence 1 and not 0.
    EXPECT_EQ(bar->GetMapItemCount(), 1);
}

TEST_F(Bar, FillClearAndTheOperationsKeepBothTreesInStep) {
    Sources sources;
    auto* window = new wxWindow(frame, wxID_ANY);
    bar->AttachEventSources(&sources, window);
    // A new wxWindow starts out shown, so it is the attaching that hid it.
    EXPECT_FALSE(window->IsShown());
    const DWORD b = Add(doc.GetRootSubmap(), 512, 0, "Branch");
    // The cast relies on module 512, item 0 making a submap.
    auto* branch = static_cast<CSubmap*>(Obj(doc.GetRootSubmap(), b));
    Add(branch, 512, 0, "Lab");
    Open();
    auto* tree = bar->GetAllMapView();
    EXPECT_EQ(tree->GetItemText(tree->GetRootItem()), "Head office");
    // Head office, Branch and Lab make 3. Open() announces only the root's children, so Lab came
    // into the tree with FillViews().
    EXPECT_EQ(bar->GetMapItemCount(), 3);
    // The System tab shows the local workspace's engine parts.
    EXPECT_EQ(bar->GetExplorerView()->Model().Roots()[0].text, "Local");
    // Added objects go to both trees; renames re-sort the map tree and
    // reach the event sources only when the name changed.
    WORD key = 0;
    // The key tells the bar which submap holds the object; for children of the root the tests pass
    // 0.
    branch->GetSubmapKey(key);
    const DWORD z = Add(branch, 512, 0, "zulu");
    bar->AddObject(branch, z, key);
    const DWORD a = Add(branch, 512, 0, "alpha");
    bar->AddObject(branch, a, key);
    const wxTreeItemId branchItem(branch->m_hMapTreeItem);
    // The order ignores case: by character codes "Lab" would come before "alpha".
    EXPECT_EQ(Texts(branchItem), (std::vector<std::string>{"alpha", "Lab", "zulu"}));
    // The document is renamed first and the bar told afterwards. The second call below is for an
    // object whose name is unchanged, so it leaves no "name" entry in the log.
    Obj(branch, z)->SetName("Access");
    bar->UpdateObjectName(z, key);
    bar->UpdateObjectName(a, key);
    EXPECT_EQ(Texts(branchItem), (std::vector<std::string>{"Access", "alpha", "Lab"}));
    bar->RemoveObject(Obj(branch, a), a, key);
    EXPECT_EQ(Texts(branchItem), (std::vector<std::string>{"Access", "Lab"}));
    // The 3 items from the fill, plus zulu and alpha, less the removed alpha, give 4.
    EXPECT_EQ(bar->GetMapItemCount(), 4);
    bar->RefreshEventSources();
    bar->RefreshImages();
    // Lab has no "add", since it was never announced, and there is one "name" for two update
    // calls. RefreshEventSources() accounts for the "clear" and "fill" pair near the end.
    EXPECT_EQ(sources.calls, (std::vector<std::string>{
                                 "fill", "add " + std::to_string(b), "add " + std::to_string(z),
                                 "add " + std::to_string(a), "name " + std::to_string(z),
                                 "remove " + std::to_string(a), "clear", "fill", "images"}));
    bar->ClearViews();
    EXPECT_EQ(bar->GetMapItemCount(), 1);
    EXPECT_EQ(sources.calls.back(), "clear");
    EXPECT_EQ(bar->GetExplorerView()->Model().Roots()[0].children.size(), 1u);
    // The recorder is a local and is gone before TearDown() runs, whose ClearViews() would still
    // call it if it stayed attached.
    bar->AttachEventSources(nullptr, nullptr);
    window->Destroy();
}

TEST_F(Bar, StateIconsGoToTheSystemTree) {
    Open();
    // A local workspace has no engine node: the image is kept only.
    EXPECT_EQ(bar->SetEngineState(2), 0);
    EXPECT_EQ(bar->SetEventManagerState(1), 1);
    EXPECT_EQ(bar->SetMessengerState(1, 0), 1);
    EXPECT_EQ(bar->SetMessengerState(5, 0), 0);
}

TEST_F(Bar, FrameCommandsReachTheFocusedMapTreeAndItsCountShows) {
    const DWORD dev = Add(doc.GetRootSubmap(), 512, 0, "dev");
    Add(doc.GetRootSubmap(), 512, 0, "other");
    Open();
    bar->GetTabs()->SetSelection(1);
    auto* tree = bar->GetAllMapView();
    // Xvfb without a window manager gives no window the focus: the tree
    // is told as GTK would tell it.
    auto focus = [&](wxEventType type) {
        wxFocusEvent e(type, tree->GetId());
        e.SetEventObject(tree);
        tree->ProcessWindowEvent(e);
    };
    focus(wxEVT_SET_FOCUS);
    ASSERT_TRUE(tree->HasFocusFlag());
    // The status bar shows the tree's item count while it has the focus.
    EXPECT_EQ(frame->GetStatusMode(), 2);
    // The delete command works on the selected item, so the selection has to come before the
    // event.
    ASSERT_EQ(tree->SelectItem(wxTreeItemId(Obj(doc.GetRootSubmap(), dev)->m_hMapTreeItem)), 1);
    wxCommandEvent del(wxEVT_MENU, WxId(ID_EDIT_DELETE));
    del.SetEventObject(frame);
    EXPECT_TRUE(frame->ProcessWindowEvent(del));
    CMapObject* gone = nullptr;
    // The command removes the object from the document, not just its item from the tree.
    EXPECT_FALSE(doc.GetRootSubmap()->LookupChild(gone, dev));
    EXPECT_EQ(Texts(tree->GetRootItem()), std::vector<std::string>{"other"});
    // The root, dev and other were 3 items; without dev 2 remain, the number the status pane shows
    // too.
    EXPECT_EQ(bar->GetMapItemCount(), 2);
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(1), " Ctl 2");
    // Without the focus the command is not the tree's.
    focus(wxEVT_KILL_FOCUS);
    EXPECT_EQ(frame->GetStatusMode(), 0);
    // This id belongs to the new object "kept", not to the one named "other" above.
    const DWORD other = Add(doc.GetRootSubmap(), 512, 0, "kept");
    bar->AddObject(doc.GetRootSubmap(), other, 0);
    ASSERT_EQ(tree->SelectItem(wxTreeItemId(Obj(doc.GetRootSubmap(), other)->m_hMapTreeItem)), 1);
    // The result is not checked; what counts is that the object is still in the document.
    frame->ProcessWindowEvent(del);
    EXPECT_TRUE(doc.GetRootSubmap()->LookupChild(gone, other));
    // While a name is edited, the editing commands (Ctrl+Delete, Ctrl+C ...)
    // work on the edit control, not on the map.
    focus(wxEVT_SET_FOCUS);
    ASSERT_TRUE(tree->RunCommand(maps::CMD_RENAME));
    // The tree loses its focus flag while the edit control is open, so the next delete must find
    // its way by the open editor alone.
    focus(wxEVT_KILL_FOCUS);
    wxTextCtrl* edit = tree->GetEditControl();
    ASSERT_NE(edit, nullptr);
    edit->SetValue("kept");
    // The selection covers "ke", so deleting it leaves "pt".
    edit->SetSelection(0, 2);
    EXPECT_TRUE(frame->ProcessWindowEvent(del));
    EXPECT_EQ(edit->GetValue(), "pt");
    EXPECT_TRUE(doc.GetRootSubmap()->LookupChild(gone, other));
    // Passing true discards the edit, so the object keeps the name "kept" although the control
    // held "pt". The control may go away later, hence the wait.
    tree->EndEditLabel(tree->GetFocusedItem(), true);
    EXPECT_TRUE(WaitFor([&] { return tree->GetEditControl() == nullptr; }));
    EXPECT_EQ(Obj(doc.GetRootSubmap(), other)->GetName(), "kept");
    bar->GetTabs()->SetSelection(0);
}

TEST_F(Bar, ContextMenuIsTheActiveTabsTree) {
    const DWORD dev = Add(doc.GetRootSubmap(), 512, 1, "dev");
    Open();
    auto* tree = bar->GetAllMapView();
    ASSERT_EQ(tree->SelectItem(wxTreeItemId(Obj(doc.GetRootSubmap(), dev)->m_hMapTreeItem)), 1);
    // System: the selected node's menu ("Local": Local Properties).
    auto* explorer = bar->GetExplorerView();
    wxTreeItemIdValue cookie;
    explorer->SelectItem(explorer->GetFirstChild(explorer->GetRootItem(), cookie));
    // The caller owns the menu it gets, so the smart pointer frees it.
    std::unique_ptr<wxMenu> menu(bar->BuildContextMenu());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetId(), WxId(32802));
    // Map: the map tree's menu for its caret item.
    bar->GetTabs()->SetSelection(1);
    // The same call now follows the newly selected tab; reset() frees the first menu.
    menu.reset(bar->BuildContextMenu());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabel(), "&Go to Object");
    bar->GetTabs()->SetSelection(0);
}

TEST_F(Bar, MapTabScreenshot) {
    const char* names[] = {"core-router", "mail", "web", "dns", "backup", "printer"};
    const DWORD statuses[] = {40, 100, 200, 300, 600, 0};
    // The module manager is shared by the suite, so the module is installed only if none is loaded
    // yet.
    if (ModuleManager->GetPlugInCount() == 0) {
        ASSERT_TRUE(frame->InstallModulePath(BinDir() + "rikosh.brx", 0));
    }
    const DWORD rikosh = ModuleManager->GetPlugInCount() > 0
                             ? GetModuleId(ModuleManager->GetModuleDescription(0))
                             : 512;
    // Names and statuses pair up by index: "core-router" gets 40 and "printer" gets 0.
    for (int i = 0; i < 6; ++i)
        Add(doc.GetRootSubmap(), static_cast<WORD>(rikosh), 0, names[i], statuses[i]);
    const DWORD b = Add(doc.GetRootSubmap(), 512, 0, "Branch office", 40);
    Add(static_cast<CSubmap*>(Obj(doc.GetRootSubmap(), b)), static_cast<WORD>(rikosh), 0,
        "branch-gw", 600);
    // Everything is in the document by now, so one fill brings in the nested "branch-gw" as well.
    Open();
    bar->GetTabs()->SetSelection(1);
    // Lets the tab switch and the painting happen before the picture is taken.
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    // Checks only that the picture could be saved; nothing compares its contents.
    ASSERT_TRUE(hvtest::GtkScreenshot(bar).SaveFile(
        hvtest::ScreenshotDir() + "/tarnview_workspacebar_map.png", wxBITMAP_TYPE_PNG));
    bar->GetTabs()->SetSelection(0);
}

} // namespace
