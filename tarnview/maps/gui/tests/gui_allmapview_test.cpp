// The tree of all maps in a real window (under Xvfb): filled from a map
// document, names in their sorted places, renames that move items, images
// that follow the status, Find over the tree, the commands' rules, and a
// screenshot.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "maps/allmapview.h"
#include "maps_fixture.h"
#include "testing/wxtest.h"

using namespace mapstest;
using maps::CAllMapView;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(
    new hvtest::WxEnvironment("tvmapsgui_gui_allmapview_test", true));

// Answers as the workspace bar does when no map window is open: removal and
// renames go back into the tree.
struct Host : maps::IMapTreeHost {
    CAllMapView* tree = nullptr;
    bool editable = true;
    std::vector<int> statuses;
    int resets = 0;
    std::vector<DWORD> removed, renamed, opened;
    std::vector<std::pair<WORD, WORD>> dropped;
    void SetTreeStatus(int count) override { statuses.push_back(count); }
    void ResetStatusPanes() override { ++resets; }
    bool IsEditable() override { return editable; }
    void RemoveEventSource(CMapObject* object, DWORD id, WORD) override {
        removed.push_back(id);
        tree->DeleteItem(wxTreeItemId(object->m_hMapTreeItem));
    }
    void RenameEventSource(DWORD id, WORD key) override {
        renamed.push_back(id);
        int changed = 0;
        tree->RenameItem(id, key, changed);
    }
    void OpenMapWindow(CSubmap* submap) override {
        DWORD id = 0;
        submap->GetId(id);
        opened.push_back(id);
    }
    void AddComponentToSubmap(CSubmap*, WORD module, WORD item) override {
        dropped.emplace_back(module, item);
    }
    // An open map window renames through its view (its title follows).
    CSubmap* openMap = nullptr;
    std::vector<std::pair<DWORD, std::string>> viewRenames;
    bool RenameInOpenView(CSubmap* submap, DWORD id, const std::string& name) override {
        if (submap != openMap)
            return false;
        viewRenames.emplace_back(id, name);
        CMapObject* o = submap;
        if (id != 0 && !submap->LookupChild(o, id))
            return false;
        o->SetName(name);
        return true;
    }
    wxMenu* BuildAddMenu() override { return new wxMenu; }
};

class AllMapViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(doc.InitMap(&env.m), 1);
        plugIn = static_cast<WORD>(env.RegisterWithoutLibrary("Plug"));
        frame = new wxFrame(nullptr, wxID_ANY, "Map tree", wxDefaultPosition, wxSize(260, 420));
        tree = new CAllMapView(&host, frame);
        host.tree = tree;
        // Item 0 of the plug-in and of the interactive module have small
        // bitmaps; item 1 of the plug-in none.
        tree->SetBitmapSource([this] {
            std::vector<maps::ModuleBitmaps> m(2);
            m[0].module = 512;
            m[0].items.push_back(
                fixtures::Icon(16, 16, fixtures::Hex(255, 0, 255), fixtures::Hex(200, 160, 60)));
            m[1].module = plugIn;
            m[1].items.push_back(
                fixtures::Icon(16, 16, fixtures::Hex(255, 0, 255), fixtures::Hex(60, 60, 60)));
            m[1].items.emplace_back();
            return m;
        });
        frame->Show();
    }
    void TearDown() override {
        tree->SetDocument(nullptr);
        frame->Destroy();
        wxTheApp->Yield(true);
    }
    CSubmap* Root() { return doc.GetRootSubmap(); }
    CMapObject* Obj(CSubmap* in, DWORD id) {
        CMapObject* o = nullptr;
        EXPECT_TRUE(in->LookupChild(o, id));
        return o;
    }
    DWORD Add(CSubmap* in, WORD module, WORD item, const std::string& name) {
        DWORD id = 0;
        EXPECT_EQ(in->CreateChildAt(module, item, 10, 10, id), 1);
        Obj(in, id)->SetName(name);
        return id;
    }
    // As the workspace bar fills the tree: the root, then every child.
    void Fill() {
        tree->SetDocument(&doc);
        tree->RefreshImages();
        tree->Fill();
        CSubmap::Position p{};
        Root()->GetFirstChildPosition(4, p);
        WORD index = 0;
        CMapObject* child = nullptr;
        std::vector<DWORD> ids;
        while (Root()->GetNextChild(p, index, child)) {
            DWORD id = 0;
            child->GetId(id);
            ids.push_back(id);
        }
        for (DWORD id : ids)
            tree->AddObjectItem(tree->GetRootItem(), id, 0);
    }
    // "name(child, child)" of an item and its children.
    std::string Shape(const wxTreeItemId& item) {
        std::string s = tree->GetItemText(item).utf8_string();
        wxTreeItemIdValue cookie;
        wxTreeItemId c = tree->GetFirstChild(item, cookie);
        if (!c.IsOk())
            return s;
        s += "(";
        for (bool first = true; c.IsOk(); c = tree->GetNextChild(item, cookie), first = false)
            s += (first ? "" : ", ") + Shape(c);
        return s + ")";
    }
    wxTreeItemId ItemOf(CSubmap* in, DWORD id) { return wxTreeItemId(Obj(in, id)->m_hMapTreeItem); }

    MapsEnv env;
    CMapDoc doc;
    WORD plugIn = 0;
    Host host;
    wxFrame* frame = nullptr;
    CAllMapView* tree = nullptr;
};

TEST_F(AllMapViewTest, FilledFromTheDocumentSortedWithSubmapsAndWithoutStaticItems) {
    EXPECT_EQ(Shape(tree->GetRootItem()), "Empty");
    EXPECT_EQ(tree->GetItemCountShown(), 0);
    Root()->SetName("Network");
    Add(Root(), plugIn, 0, "beta");
    Add(Root(), plugIn, 0, "Alpha");
    Add(Root(), 513, 0, "a text");
    Add(Root(), 513, 5, "an ellipse");
    const DWORD branch = Add(Root(), 512, 0, "Branch");
    auto* sub = static_cast<CSubmap*>(Obj(Root(), branch));
    Add(sub, plugIn, 1, "printer");
    Add(sub, plugIn, 0, "Gateway");
    Add(sub, 513, 6, "a line");
    Add(Root(), plugIn, 0, "alpha");
    Fill();
    EXPECT_EQ(Shape(tree->GetRootItem()), "Network(alpha, Alpha, beta, Branch(Gateway, printer))");
    EXPECT_EQ(tree->GetItemCountShown(), 7);
    EXPECT_EQ(tree->GetCount(), 7u);
    // A new object goes to its place; a submap added later brings its
    // children; the empty tree after Clear.
    tree->AddObjectItem(tree->GetRootItem(), Add(Root(), plugIn, 0, "ALPHA"), 0);
    EXPECT_EQ(Shape(tree->GetRootItem()),
              "Network(ALPHA, alpha, Alpha, beta, Branch(Gateway, printer))");
    EXPECT_EQ(tree->AddObjectItem(tree->GetRootItem(), Add(Root(), 513, 0, "text"), 0), 0);
    EXPECT_EQ(tree->AddObjectItem(wxTreeItemId(), Add(Root(), plugIn, 0, "x"), 0), 0);
    tree->Clear();
    EXPECT_EQ(Shape(tree->GetRootItem()), "Empty");
    EXPECT_EQ(tree->GetItemCountShown(), 0);
    EXPECT_EQ(Obj(Root(), branch)->m_hMapTreeItem, nullptr);
}

TEST_F(AllMapViewTest, RenameMovesTheItemAndKeepsItCurrent) {
    const DWORD a = Add(Root(), plugIn, 0, "Alpha");
    const DWORD router = Add(Root(), plugIn, 0, "Router");
    Add(Root(), plugIn, 0, "Switch");
    Fill();
    ASSERT_EQ(tree->SelectItem(ItemOf(Root(), router)), 1);
    // Same place in another case.
    tree->EndRename(ItemOf(Root(), router), false, "router");
    EXPECT_EQ(Shape(tree->GetRootItem()), "Submap0(Alpha, router, Switch)");
    EXPECT_EQ(tree->GetCurrentItem(), ItemOf(Root(), router));
    // After every sibling: to the end, still current and selected.
    tree->EndRename(ItemOf(Root(), router), false, "zebra");
    EXPECT_EQ(Shape(tree->GetRootItem()), "Submap0(Alpha, Switch, zebra)");
    EXPECT_EQ(tree->GetCurrentItem(), ItemOf(Root(), router));
    EXPECT_EQ(tree->GetFocusedItem(), ItemOf(Root(), router));
    EXPECT_TRUE(doc.IsModified());
    // With the map window open the rename goes through its view: a child
    // through its parent's view, a map through its own (id 0).
    host.openMap = Root();
    tree->EndRename(ItemOf(Root(), router), false, "yak");
    tree->EndRename(tree->GetRootItem(), false, "Head office");
    EXPECT_EQ(host.viewRenames,
              (std::vector<std::pair<DWORD, std::string>>{{router, "yak"}, {0, "Head office"}}));
    EXPECT_EQ(Shape(tree->GetRootItem()), "Head office(Alpha, Switch, yak)");
    host.openMap = nullptr;
    // A cancelled edit re-reads the name and changes nothing.
    tree->EndRename(ItemOf(Root(), a), true, "ignored");
    EXPECT_EQ(Obj(Root(), a)->GetName(), "Alpha");
    EXPECT_EQ(host.renamed.size(), 5u);
    // A read-only workspace refuses the rename.
    host.editable = false;
    EXPECT_FALSE(tree->QueryCommand(maps::CMD_RENAME).second);
    tree->EndRename(ItemOf(Root(), a), false, "changed");
    EXPECT_EQ(Obj(Root(), a)->GetName(), "Alpha");
}

TEST_F(AllMapViewTest, RenameInPlaceThroughTheEditControl) {
    Add(Root(), plugIn, 0, "Alpha");
    const DWORD router = Add(Root(), plugIn, 0, "Router");
    Fill();
    ASSERT_EQ(tree->SelectItem(ItemOf(Root(), router)), 1);
    ASSERT_TRUE(tree->RunCommand(maps::CMD_RENAME));
    wxTextCtrl* edit = tree->GetEditControl();
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(tree->HasFlag(wxTR_EDIT_LABELS));
    edit->SetValue("aardvark");
    wxKeyEvent enter(wxEVT_CHAR);
    enter.m_keyCode = WXK_RETURN;
    edit->ProcessWindowEvent(enter);
    ASSERT_TRUE(hvtest::WaitFor([&] { return Obj(Root(), router)->GetName() == "aardvark"; }));
    EXPECT_TRUE(hvtest::WaitFor([&] { return !host.renamed.empty(); }));
    // The tree's text is only what the rename path wrote: re-sorted.
    EXPECT_EQ(Shape(tree->GetRootItem()), "Submap0(aardvark, Alpha)");
    EXPECT_FALSE(tree->HasFlag(wxTR_EDIT_LABELS));
}

TEST_F(AllMapViewTest, TheImageFollowsTheStatus) {
    const DWORD dev = Add(Root(), plugIn, 0, "dev");
    const DWORD other = Add(Root(), plugIn, 1, "no bitmap");
    Fill();
    // Two plain images, six of the interactive module, then the plug-in's.
    ASSERT_EQ(tree->ModuleImages().at(512), 2);
    ASSERT_EQ(tree->ModuleImages().at(plugIn), 8);
    EXPECT_EQ(tree->GetImageList()->GetImageCount(), 14);
    EXPECT_EQ(tree->GetItemImage(ItemOf(Root(), dev)), 8 + 5); // status 0
    const struct {
        DWORD status;
        int variant;
    } cases[] = {{40, 0}, {100, 1}, {200, 2}, {300, 3}, {512, 4}, {0x400 | 600, 4}, {10, 5}};
    for (const auto& c : cases) {
        Obj(Root(), dev)->SetStatus(c.status);
        int changed = 0;
        ASSERT_EQ(tree->RenameItem(dev, 0, changed), 1);
        EXPECT_EQ(changed, 0);
        EXPECT_EQ(tree->GetItemImage(ItemOf(Root(), dev)), 8 + c.variant) << c.status;
    }
    // The root map shows its module's images; an item without a small
    // bitmap shows image 0, not the next item's or one past the list.
    EXPECT_EQ(tree->GetItemImage(tree->GetRootItem()), 2 + 5);
    EXPECT_EQ(tree->GetItemImage(ItemOf(Root(), other)), 0);
    // Without bitmaps of the plug-in its objects take image 0.
    tree->SetBitmapSource([] { return std::vector<maps::ModuleBitmaps>(); });
    tree->RefreshImages();
    EXPECT_EQ(tree->GetItemImage(ItemOf(Root(), dev)), 0);
    // The image of the critical variant carries the red overlay.
    tree->SetBitmapSource([this] {
        std::vector<maps::ModuleBitmaps> m(1);
        m[0].module = plugIn;
        m[0].items.push_back(
            fixtures::Icon(16, 16, fixtures::Hex(255, 0, 255), fixtures::Hex(60, 60, 60)));
        return m;
    });
    tree->RefreshImages();
    Obj(Root(), dev)->SetStatus(512);
    int changed = 0;
    tree->RenameItem(dev, 0, changed);
    const wxImage critical =
        tree->GetImageList()->GetBitmap(tree->GetItemImage(ItemOf(Root(), dev))).ConvertToImage();
    EXPECT_EQ(critical.GetRed(12, 12), 255);
    EXPECT_EQ(critical.GetGreen(12, 12), 0);
}

TEST_F(AllMapViewTest, FindNextGivesSuccessiveMatchesUntilReset) {
    const DWORD r1 = Add(Root(), plugIn, 0, "router-1");
    const DWORD branch = Add(Root(), 512, 0, "Branch");
    auto* sub = static_cast<CSubmap*>(Obj(Root(), branch));
    const DWORD r2 = Add(sub, plugIn, 0, "Router-2");
    Obj(sub, r2)->SetStatus(512);
    Fill();
    wxTreeItemId item;
    CMapObject* object = nullptr;
    ASSERT_TRUE(tree->FindNext("ROUTER", maps::FIND_SUBMAPS, 0, true, false, item, object));
    EXPECT_EQ(item, ItemOf(Root(), r1));
    EXPECT_EQ(object, Obj(Root(), r1));
    ASSERT_TRUE(tree->FindNext("ROUTER", maps::FIND_SUBMAPS, 0, true, true, item, object));
    EXPECT_EQ(item, ItemOf(sub, r2));
    EXPECT_FALSE(tree->FindNext("ROUTER", maps::FIND_SUBMAPS, 0, true, true, item, object));
    tree->ResetSearch();
    ASSERT_TRUE(tree->FindNext("router", maps::FIND_SUBMAPS | maps::FIND_STATUS, 512, true, false,
                               item, object));
    EXPECT_EQ(item, ItemOf(sub, r2));
    EXPECT_EQ(tree->SelectItem(item), 1);
    EXPECT_EQ(tree->GetCurrentItem(), item);
}

TEST_F(AllMapViewTest, CommandsDeleteAndDrops) {
    const DWORD dev = Add(Root(), plugIn, 0, "dev");
    const DWORD branch = Add(Root(), 512, 0, "Branch");
    Fill();
    // Nothing on the root map but Open Map; Paste needs the clipboard.
    ASSERT_EQ(tree->SelectItem(tree->GetRootItem()), 1);
    EXPECT_FALSE(tree->QueryCommand(maps::CMD_DELETE).second);
    EXPECT_FALSE(tree->QueryCommand(maps::CMD_COPY).second);
    EXPECT_FALSE(tree->QueryCommand(maps::CMD_PASTE).second);
    EXPECT_TRUE(tree->QueryCommand(maps::CMD_ADD_TEXT).second);
    EXPECT_TRUE(tree->RunCommand(maps::CMD_OPEN_MAP));
    EXPECT_EQ(host.opened, std::vector<DWORD>{kRootObjectId});
    // The menu of a map has Open Map, of an object Go to Object.
    std::unique_ptr<wxMenu> menu(tree->BuildContextMenu());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabel(), "&Open Map");
    EXPECT_EQ(menu->GetMenuItemCount(), 10u);
    EXPECT_EQ(menu->FindItemByPosition(7)->GetItemLabel(), "&Add");
    EXPECT_EQ(menu->FindItemByPosition(8)->GetItemLabel(), "&Find...");
    ASSERT_EQ(tree->SelectItem(ItemOf(Root(), dev)), 1);
    menu.reset(tree->BuildContextMenu());
    EXPECT_EQ(menu->FindItemByPosition(0)->GetItemLabel(), "&Go to Object");
    EXPECT_TRUE(menu->IsEnabled(maps::CMD_DELETE - maps::kTreeCommandOffset));
    // Delete: the object goes from the map and from the tree.
    EXPECT_TRUE(tree->RunCommand(maps::CMD_DELETE));
    EXPECT_EQ(host.removed, std::vector<DWORD>{dev});
    CMapObject* gone = nullptr;
    EXPECT_FALSE(Root()->LookupChild(gone, dev));
    EXPECT_EQ(Shape(tree->GetRootItem()), "Submap0(Branch)");
    EXPECT_EQ(tree->GetItemCountShown(), 2);
    // Components drop on maps only, and not while read-only.
    EXPECT_TRUE(tree->DropComponent(ItemOf(Root(), branch), static_cast<DWORD>(plugIn) << 16));
    EXPECT_FALSE(tree->DropComponent(wxTreeItemId(), 0));
    host.editable = false;
    EXPECT_FALSE(tree->DropComponent(ItemOf(Root(), branch), static_cast<DWORD>(plugIn) << 16));
    EXPECT_EQ(host.dropped.size(), 1u);
    EXPECT_FALSE(tree->QueryCommand(maps::CMD_ADD_TEXT).second);
}

TEST_F(AllMapViewTest, Screenshot) {
    Root()->SetName("Head office");
    const char* names[] = {"core-router", "mail", "web", "dns", "backup", "printer"};
    const DWORD statuses[] = {40, 100, 200, 300, 600, 0};
    for (int i = 0; i < 6; ++i)
        Obj(Root(), Add(Root(), plugIn, 0, names[i]))->SetStatus(statuses[i]);
    auto* sub = static_cast<CSubmap*>(Obj(Root(), Add(Root(), 512, 0, "Branch office")));
    Obj(sub, Add(sub, plugIn, 0, "branch-gw"))->SetStatus(600);
    Fill();
    tree->SelectItem(tree->GetRootItem());
    ASSERT_TRUE(hvtest::GtkScreenshot(frame).SaveFile(
        hvtest::ScreenshotDir() + "/tvmaps_allmapview.png", wxBITMAP_TYPE_PNG));
}

} // namespace
