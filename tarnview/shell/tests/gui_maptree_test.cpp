// The tree of all maps in the main frame, driven as its users drive it (on a
// display of its own, with xdotool): a double click on a map opens its
// window, on an object goes to it in its map; the context menu's commands;
// Copy, Cut and Paste of map objects between maps whose windows are open or
// closed; Image... and Text... into a map; Find over the tree.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>
#include <testing/xdrive.h>

#include <wx/checkbox.h>
#include <wx/combobox.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/fontdlg.h>
#include <wx/menu.h>
#include <wx/notebook.h>
#include <wx/timer.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "engine/modulemng.h"
#include "engine/registry.h"
#include "eventviewui.h"
#include "mainframe.h"
#include "maps/allmapview.h"
#include "maps/mapdoc.h"
#include "maps/mapedit.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "maps_fixture.h"
#include "shellframe_fixture.h"
#include "workspacebar.h"

using hvtest::WaitFor;
using maps::CAllMapView;
using plat::DWORD;
using plat::WORD;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_gui_maptree_test"));

class MapTree : public ::testing::Test {
protected:
    static void SetUpTestSuite() { frame = shelltest::StartMainFrame(); }
    static void TearDownTestSuite() { shelltest::StopMainFrame(frame); }
    void SetUp() override {
        ASSERT_EQ(doc.InitMap(ModuleManager), 1);
        service.SetDocument(&doc);
        MessageRouter.SetHandler(ServiceMap, &service);
        if (ModuleManager->GetPlugInCount() == 0) {
            ASSERT_TRUE(frame->InstallModulePath(shelltest::BinDir() + "rikosh.brx", 0));
        }
        rikosh = static_cast<WORD>(GetModuleId(ModuleManager->GetModuleDescription(0)));
        Root()->SetName("Head office");
        coreId = Add(Root(), rikosh, 0, "core-router");
        branchId = Add(Root(), 512, 0, "Branch office");
        gatewayId = Add(Branch(), rikosh, 0, "branch-gw");
        bar = frame->GetWorkspaceBar();
        ASSERT_NE(bar, nullptr);
        tree = bar->GetAllMapView();
        // As an opened workspace fills the bar: the root, then its children.
        bar->FillViews(&doc);
        for (DWORD id : {coreId, branchId})
            bar->AddObject(Root(), id, 0);
        bar->GetTabs()->SetSelection(1);
        tree->ExpandAll();
        ASSERT_TRUE(WaitFor([&] { return tree->IsShownOnScreen(); }));
        Settle();
    }
    void TearDown() override {
        maps::SetDialogRunner(nullptr);
        // The windows close before their map goes, as the workspace does.
        maps::SaveMapWindowState(Branch(), 1);
        maps::SaveMapWindowState(Root(), 1);
        bar->ClearViews();
        bar->GetTabs()->SetSelection(0);
        Settle();
        MessageRouter.SetHandler(ServiceMap, nullptr);
        service.SetDocument(nullptr);
    }
    static void Settle() {
        for (int i = 0; i < 20; ++i)
            wxTheApp->Yield(true);
    }
    CSubmap* Root() { return doc.GetRootSubmap(); }
    CSubmap* Branch() { return static_cast<CSubmap*>(Obj(Root(), branchId)); }
    CMapObject* Obj(CSubmap* in, DWORD id) {
        CMapObject* o = nullptr;
        return in != nullptr && in->LookupChild(o, id) ? o : nullptr;
    }
    DWORD Add(CSubmap* in, WORD module, WORD item, const std::string& name) {
        DWORD id = 0;
        EXPECT_EQ(in->CreateChildAt(module, item, 120, 90, id), 1);
        Obj(in, id)->SetName(name);
        return id;
    }
    std::vector<DWORD> Children(CSubmap* s) { return mapstest::ChildIds(s); }
    DWORD NewestChild(CSubmap* s, const std::vector<DWORD>& before) {
        return mapstest::NewChildId(s, before);
    }
    wxTreeItemId ItemOf(CMapObject* object) {
        return object != nullptr ? wxTreeItemId(object->m_hMapTreeItem) : wxTreeItemId();
    }
    // The texts below an item.
    std::vector<std::string> Texts(const wxTreeItemId& parent) {
        std::vector<std::string> out;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = tree->GetFirstChild(parent, cookie); c.IsOk();
             c = tree->GetNextChild(parent, cookie))
            out.push_back(tree->GetItemText(c).utf8_string());
        return out;
    }
    // The middle of an item's label on the screen.
    wxPoint ScreenPoint(CMapObject* object) {
        wxRect rect;
        EXPECT_TRUE(tree->GetBoundingRect(ItemOf(object), rect, true));
        return tree->ClientToScreen(wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2));
    }
    void Xdotool(const std::string& actions) { hvtest::RunWhileServing("xdotool " + actions); }
    void DoubleClick(CMapObject* object) {
        const wxPoint p = ScreenPoint(object);
        char command[160];
        std::snprintf(command, sizeof command, "mousemove %d %d sleep 0.2 click --repeat 2 1", p.x,
                      p.y);
        Xdotool(command);
    }
    maps::CMapFrame* Active() { return dynamic_cast<maps::CMapFrame*>(frame->GetActiveChild()); }
    // The tree's command as the frame's menu and keys raise it while the
    // tree has the focus.
    bool Command(int command, CMapObject* on) {
        tree->SelectItem(ItemOf(on));
        tree->SetFocus();
        wxFocusEvent focus(wxEVT_SET_FOCUS, tree->GetId());
        tree->GetEventHandler()->ProcessEvent(focus);
        return tree->RouteCommand(command - maps::kTreeCommandOffset);
    }
    void Screenshot(const std::string& name) {
        Settle();
        ASSERT_TRUE(hvtest::GtkScreenshot(frame).SaveFile(hvtest::ScreenshotDir() + "/" + name,
                                                          wxBITMAP_TYPE_PNG));
    }

    static CMainFrame* frame;
    CMapDoc doc;
    mapstest::TestMapService service;
    CTvWorkspace* bar = nullptr;
    CAllMapView* tree = nullptr;
    WORD rikosh = 0;
    DWORD coreId = 0, branchId = 0, gatewayId = 0;
};
CMainFrame* MapTree::frame = nullptr;

TEST_F(MapTree, DoubleClicksOpenAMapAndGoToAnObjectInItsMap) {
    if (!hvtest::HaveXdotool())
        GTEST_SKIP() << "xdotool is not installed";
    // The bar takes clicks: the frame's command updates leave its own
    // windows alone.
    frame->UpdateWindowUI(wxUPDATE_UI_RECURSE);
    EXPECT_TRUE(bar->IsThisEnabled());
    EXPECT_TRUE(bar->GetTabs()->IsThisEnabled());
    // A map item: its window opens and is the active one.
    DoubleClick(Branch());
    ASSERT_TRUE(WaitFor([&] { return maps::MapFrameOf(Branch()) != nullptr; }));
    EXPECT_EQ(Active(), maps::MapFrameOf(Branch()));
    EXPECT_EQ(Active()->GetTitle(), "Branch office");
    EXPECT_EQ(maps::MapFrameOf(Root()), nullptr);

    // An object of the root map: the root's window opens with the object
    // selected and its view focused.
    DoubleClick(Obj(Root(), coreId));
    ASSERT_TRUE(WaitFor([&] { return maps::MapFrameOf(Root()) != nullptr; }));
    maps::CMapFrame* root = maps::MapFrameOf(Root());
    EXPECT_EQ(Active(), root);
    EXPECT_EQ(root->GetView()->GetSelectedObject(), coreId);
    EXPECT_TRUE(gtk_widget_is_focus(root->GetView()->GetConnectWidget()));
    Screenshot("tarnview_maptree_goto.png");

    // An object in the submap: its window, open already, comes to the front.
    DoubleClick(Obj(Branch(), gatewayId));
    ASSERT_TRUE(WaitFor([&] { return Active() == maps::MapFrameOf(Branch()); }));
    EXPECT_EQ(Active()->GetView()->GetSelectedObject(), gatewayId);
    EXPECT_TRUE(gtk_widget_is_focus(Active()->GetView()->GetConnectWidget()));
}

// The same commands as the menu and the keys raise them while the tree has
// the focus: Open Map on a map's item, Go to Object on an object's; each
// only where the context menu offers it.
TEST_F(MapTree, OpenMapAndGoToObjectAsCommands) {
    ASSERT_TRUE(Command(maps::CMD_OPEN_MAP, Branch()));
    ASSERT_NE(maps::MapFrameOf(Branch()), nullptr);
    EXPECT_EQ(Active(), maps::MapFrameOf(Branch()));
    EXPECT_FALSE(Command(maps::CMD_OPEN_MAP, Obj(Root(), coreId)));
    EXPECT_EQ(maps::MapFrameOf(Root()), nullptr);
    ASSERT_TRUE(Command(maps::CMD_GO_TO_OBJECT, Obj(Root(), coreId)));
    ASSERT_NE(maps::MapFrameOf(Root()), nullptr);
    EXPECT_EQ(Active(), maps::MapFrameOf(Root()));
    EXPECT_EQ(Active()->GetView()->GetSelectedObject(), coreId);
    std::unique_ptr<wxMenu> menu(tree->BuildContextMenu());
    ASSERT_NE(menu, nullptr);
    EXPECT_NE(menu->FindItem(maps::CMD_GO_TO_OBJECT - maps::kTreeCommandOffset), nullptr);
    EXPECT_EQ(menu->FindItem(maps::CMD_OPEN_MAP - maps::kTreeCommandOffset), nullptr);
    // The popup's items stay as the tree rules, whatever the frame's
    // update of its own commands says.
    menu->UpdateUI(tree->GetEventHandler());
    EXPECT_TRUE(menu->IsEnabled(maps::CMD_GO_TO_OBJECT - maps::kTreeCommandOffset));
    EXPECT_TRUE(menu->IsEnabled(maps::CMD_FIND - maps::kTreeCommandOffset));
    EXPECT_TRUE(menu->IsEnabled(maps::CMD_COPY - maps::kTreeCommandOffset));
}

TEST_F(MapTree, CopyCutAndPasteBetweenMapsWithWindowsClosedAndOpen) {
    // Copied from the root map, pasted into the branch whose window is
    // closed: a new object there, listed in its sorted place.
    ASSERT_TRUE(Command(maps::CMD_COPY, Obj(Root(), coreId)));
    EXPECT_TRUE(maps::ClipboardHasMapObject());
    std::vector<DWORD> before = Children(Branch());
    ASSERT_TRUE(Command(maps::CMD_PASTE, Branch()));
    const DWORD pasted = NewestChild(Branch(), before);
    ASSERT_NE(pasted, 0u);
    EXPECT_EQ(Obj(Branch(), pasted)->GetName(), "core-router");
    EXPECT_EQ(Texts(ItemOf(Branch())), (std::vector<std::string>{"branch-gw", "core-router"}));
    EXPECT_EQ(Children(Root()).size(), 2u);

    // With the branch's window open the pasted object shows there, centred
    // on its stored place, and is selected.
    maps::CMapFrame* window = frame->OpenMapWindow(&doc, [&] {
        WORD key = 0;
        Branch()->GetSubmapKey(key);
        return key;
    }());
    ASSERT_NE(window, nullptr);
    before = Children(Branch());
    ASSERT_TRUE(Command(maps::CMD_PASTE, Branch()));
    const DWORD second = NewestChild(Branch(), before);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(window->GetView()->GetSelectedObject(), second);
    drawlet::CGObject* g = window->GetView()->GetObjectGraphic(second);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GetX() + g->GetWidth() / 2, 120);
    EXPECT_EQ(g->GetY() + g->GetHeight() / 2, 90);
    EXPECT_EQ(Texts(ItemOf(Branch())).size(), 3u);

    // Cut: the object leaves its map and the tree, and pastes back.
    ASSERT_TRUE(Command(maps::CMD_CUT, Obj(Branch(), gatewayId)));
    EXPECT_EQ(Obj(Branch(), gatewayId), nullptr);
    EXPECT_EQ(Texts(ItemOf(Branch())), (std::vector<std::string>{"core-router", "core-router"}));
    before = Children(Root());
    ASSERT_TRUE(Command(maps::CMD_PASTE, Root()));
    const DWORD back = NewestChild(Root(), before);
    ASSERT_NE(back, 0u);
    EXPECT_EQ(Obj(Root(), back)->GetName(), "branch-gw");
    EXPECT_EQ(Texts(ItemOf(Root())),
              (std::vector<std::string>{"Branch office", "branch-gw", "core-router"}));
    // The root map is neither copied nor cut; Paste needs a map item.
    EXPECT_FALSE(Command(maps::CMD_COPY, Root()));
    EXPECT_FALSE(Command(maps::CMD_CUT, Root()));
    EXPECT_FALSE(Command(maps::CMD_PASTE, Obj(Root(), coreId)));
    Screenshot("tarnview_maptree_paste.png");
}

TEST_F(MapTree, ImageAndTextGoIntoTheMapOfTheItem) {
    const std::string folder = std::string(std::getenv("HALVERN_CONFIG_DIR")) + "/pictures";
    std::filesystem::create_directories(folder);
    wxImage picture(40, 24);
    picture.SetRGB(wxRect(0, 0, 40, 24), 0, 120, 230);
    ASSERT_TRUE(picture.SaveFile(folder + "/logo.bmp", wxBITMAP_TYPE_BMP));
    std::vector<std::string> dialogs;
    maps::SetDialogRunner([&](wxDialog& dialog) {
        if (auto* file = dynamic_cast<wxFileDialog*>(&dialog)) {
            dialogs.push_back("file");
            file->SetPath(wxString::FromUTF8(folder + "/logo.bmp"));
            // GTK's chooser takes the name once it has read the folder.
            file->Show();
            EXPECT_TRUE(WaitFor([&] { return !file->GetPath().empty(); }));
            file->Hide();
        } else if (auto* font = dynamic_cast<wxFontDialog*>(&dialog)) {
            dialogs.push_back("font");
            font->GetFontData().SetChosenFont(wxFont(wxFontInfo(14).FaceName("Sans").Bold()));
            font->GetFontData().SetColour(wxColour(10, 20, 30));
        }
        return wxID_OK;
    });
    // Into the branch, whose window is closed.
    std::vector<DWORD> before = Children(Branch());
    ASSERT_TRUE(Command(maps::CMD_ADD_IMAGE, Branch()));
    const DWORD image = NewestChild(Branch(), before);
    ASSERT_NE(image, 0u);
    std::string path;
    int transparent = 1, w = 0, h = 0;
    Obj(Branch(), image)->GetBitmapInfo(path, transparent, w, h);
    EXPECT_EQ(path, folder + "/logo.bmp");
    EXPECT_EQ(transparent, 0);
    // Not listed: the tree shows maps and watched objects only.
    EXPECT_EQ(Texts(ItemOf(Branch())), std::vector<std::string>{"branch-gw"});

    // Into the root, whose window is open: there it is selected.
    maps::CMapFrame* window = frame->OpenMapWindow(&doc, 0);
    ASSERT_NE(window, nullptr);
    before = Children(Root());
    ASSERT_TRUE(Command(maps::CMD_ADD_TEXT, Root()));
    const DWORD text = NewestChild(Root(), before);
    ASSERT_NE(text, 0u);
    std::string face, summary;
    DWORD style = 0;
    int size = 0;
    COLORREF colour = 0;
    Obj(Root(), text)->GetTextInfo(face, style, size, colour, summary);
    EXPECT_EQ(face, "Sans");
    EXPECT_EQ(style, 2u); // read back as [Bold]
    EXPECT_EQ(size, 14);
    EXPECT_EQ(window->GetView()->GetSelectedObject(), text);
    EXPECT_EQ(dialogs, (std::vector<std::string>{"file", "font"}));
    // Neither on an object, nor when the chooser is cancelled.
    EXPECT_FALSE(Command(maps::CMD_ADD_TEXT, Obj(Root(), coreId)));
    maps::SetDialogRunner([](wxDialog&) { return wxID_CANCEL; });
    before = Children(Root());
    EXPECT_TRUE(Command(maps::CMD_ADD_IMAGE, Root()));
    EXPECT_EQ(Children(Root()), before);
    Screenshot("tarnview_maptree_text.png");
}

TEST_F(MapTree, FindSearchesTheTreeAndSelectsWhatItFinds) {
    // The dialog runs modally: it is worked from a timer, as its user
    // would, and photographed.
    std::vector<std::string> found;
    int step = 0;
    wxTimer driver;
    driver.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        CFindDlg* dlg = nullptr;
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* d = dynamic_cast<CFindDlg*>(w); d != nullptr && d->IsModal())
                dlg = d;
        if (dlg == nullptr)
            return;
        auto* submaps = wxDynamicCast(dlg->FindWindow(CFindDlg::IDC_SUBMAPS), wxCheckBox);
        auto* whole = wxDynamicCast(dlg->FindWindow(CFindDlg::IDC_WHOLE), wxCheckBox);
        auto press = [&](int id) {
            wxCommandEvent click(wxEVT_BUTTON, id);
            click.SetEventObject(dlg->FindWindow(id));
            dlg->GetEventHandler()->ProcessEvent(click);
            found.push_back(tree->GetItemText(tree->GetFocusedItem()).utf8_string());
        };
        switch (step++) {
        case 0:
            // "Include submaps" is offered for the tree.
            EXPECT_TRUE(submaps->IsShown());
            submaps->SetValue(true);
            whole->SetValue(false);
            dlg->GetNameBox()->SetValue("BRANCH");
            break;
        case 1:
            press(CFindDlg::IDC_NEXT);
            break;
        case 2:
            press(CFindDlg::IDC_NEXT);
            ASSERT_TRUE(hvtest::GtkScreenshot(dlg).SaveFile(
                hvtest::ScreenshotDir() + "/tarnview_maptree_find.png", wxBITMAP_TYPE_PNG));
            break;
        case 3:
            // No third one: a repeated search says so on the status bar.
            press(CFindDlg::IDC_NEXT);
            break;
        default:
            driver.Stop();
            dlg->CloseDialog();
        }
    });
    driver.Start(100);
    ASSERT_TRUE(Command(maps::CMD_FIND, Root()));
    driver.Stop();
    // Both matches in turn, below the root and inside the branch; the
    // last one stays selected.
    EXPECT_EQ(found, (std::vector<std::string>{"Branch office", "branch-gw", "branch-gw"}));
    EXPECT_EQ(tree->GetCurrentItem(), ItemOf(Obj(Branch(), gatewayId)));
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Passed the end of the map.");
    Screenshot("tarnview_maptree_found.png");
}

} // namespace
