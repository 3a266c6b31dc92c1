// Map windows in a tabbed MDI frame (under Xvfb): a map with every kind of
// object, the six status colours and the property pane, photographed; an
// edit in the pane reaching the object; the worker messages 1026 and 1027;
// the pane keeping its width; the window state kept in the submap between
// openings; an object's own window with its picture.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>

#include <wx/aui/aui.h>
#include <wx/aui/tabmdi.h>
#include <wx/dcmemory.h>
#include <wx/image.h>
#include <wx/mstream.h>
#include <wx/notebook.h>
#include <wx/splitter.h>
#include <wx/weakref.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "attrpane/attrpane.h"
#include "drawlet/sprite.h"
#include "fixtures.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "maps_fixture.h"
#include "mapwindow_fixture.h"
#include "testing/wxtest.h"
#include "treeval/property.h"

using namespace mapstest;
using maps::CMapFrame;
using maps::CMapObjectFrame;
using maps::CMapView;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(
    new hvtest::WxEnvironment("tvmapsgui_gui_mapframe_test", true));

// 32 x 32 bitmaps whose inside tells the module.
struct Bitmaps : maps::IItemBitmaps {
    bool GetItemBitmap(WORD module, WORD, std::vector<plat::BYTE>& bits) override {
        const uint32_t inside = module == 512   ? fixtures::Hex(90, 60, 20)
                                : module == 513 ? fixtures::Hex(120, 0, 120)
                                                : fixtures::Hex(30, 30, 30);
        bits = fixtures::Icon(32, 32, fixtures::Hex(255, 0, 255), inside);
        return true;
    }
};

std::vector<plat::BYTE> Png(int w, int h, unsigned char r, unsigned char g, unsigned char b) {
    wxImage image(w, h);
    image.SetRGB(wxRect(0, 0, w, h), r, g, b);
    image.SetRGB(wxRect(w / 4, h / 4, w / 2, h / 2), 255, 255, 255);
    wxMemoryOutputStream out;
    EXPECT_TRUE(image.SaveFile(out, wxBITMAP_TYPE_PNG));
    std::vector<plat::BYTE> bytes(out.GetLength());
    out.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

// A camera's snapshot: a lobby with a door and a desk, as a JPEG.
std::vector<plat::BYTE> Snapshot(int w, int h) {
    wxBitmap bitmap(w, h, 24);
    {
        wxMemoryDC dc(bitmap);
        dc.GradientFillLinear(wxRect(0, 0, w, h), wxColour(200, 220, 240), wxColour(90, 100, 120),
                              wxSOUTH);
        dc.SetBrush(wxBrush(wxColour(120, 80, 40)));
        dc.DrawRectangle(w / 8, h / 3, w / 5, h * 2 / 3); // door
        dc.SetBrush(wxBrush(wxColour(180, 150, 100)));
        dc.DrawRectangle(w / 2, h * 2 / 3, w / 3, h / 6); // desk
        dc.SetTextForeground(*wxWHITE);
        dc.DrawText("CAM 1  LOBBY", 8, 6);
    }
    wxMemoryOutputStream out;
    EXPECT_TRUE(bitmap.ConvertToImage().SaveFile(out, wxBITMAP_TYPE_JPEG));
    std::vector<plat::BYTE> bytes(out.GetLength());
    out.CopyTo(bytes.data(), bytes.size());
    return bytes;
}

CProperty* AddChild(CProperty* parent, const char* name, DWORD flags) {
    CProperty* c = nullptr;
    parent->AddProperty(c, 1);
    c->SetName(name);
    c->SetFlags(flags);
    return c;
}

// The workspace document closes a submap's window before the submap goes.
class WindowedDoc : public CMapDoc {
public:
    int RemoveSubmap(WORD key) override {
        CSubmap* submap = nullptr;
        if (LookupSubmap(key, submap))
            maps::SaveMapWindowState(submap, 1);
        return CMapDoc::RemoveSubmap(key);
    }
};

class MapFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(doc.InitMap(&env.m), 1);
        plugIn = static_cast<WORD>(env.RegisterWithoutLibrary("Plug"));
        parent = new wxAuiMDIParentFrame(nullptr, wxID_ANY, "Tarnview", wxDefaultPosition,
                                         wxSize(1000, 560));
        parent->Show();
        hvtest::WaitFor([&] { return parent->IsShownOnScreen(); });
        context.parent = parent;
        context.host = &host;
        context.bitmaps = &bitmaps;
        context.options.width = 700;
        context.options.height = 420;
        Root()->SetName("Head office");
    }
    void TearDown() override {
        // The children go first, as the program closes them.
        while (wxAuiMDIChildFrame* child = parent->GetActiveChild())
            if (!child->Close(true))
                break;
        for (int i = 0; i < 10; ++i)
            wxTheApp->Yield(true);
        parent->Destroy();
        for (int i = 0; i < 10; ++i)
            wxTheApp->Yield(true);
    }
    CSubmap* Root() { return doc.GetRootSubmap(); }
    WORD RootKey() {
        WORD key = 0;
        Root()->GetSubmapKey(key);
        return key;
    }
    CMapObject* Obj(DWORD id, CSubmap* in = nullptr) {
        CMapObject* o = nullptr;
        EXPECT_TRUE((in ? in : Root())->LookupChild(o, id));
        return o;
    }
    DWORD Add(WORD module, WORD item, int x, int y, CSubmap* in = nullptr) {
        DWORD id = 0;
        EXPECT_EQ((in ? in : Root())->CreateChildAt(module, item, x, y, id), 1);
        return id;
    }
    // A device whose component opens a window of its own with that picture.
    DWORD AddWindowDevice(const std::string& name, const std::vector<plat::BYTE>& picture) {
        const DWORD plain = Add(plugIn, 0, 600, 60);
        std::unique_ptr<CProperty> tree(Obj(plain)->GetRoot()->Duplicate());
        Root()->RemoveChild(plain);
        CProperty* component = nullptr;
        tree->AddProperty(component, 1);
        component->SetName("Camera");
        AddChild(component, "Window", 0);
        AddChild(component, "Picture", 1)
            ->SetValue(PROP_SYNTAX_BINARY, picture.data(), static_cast<DWORD>(picture.size()), 1);
        DWORD id = 0;
        EXPECT_EQ(Root()->InsertFromTree(tree.get(), id, 0, 0), 1);
        Obj(id)->SetName(name);
        return id;
    }
    CMapFrame* Open(CSubmap* submap = nullptr) {
        CMapFrame* f = maps::OpenMapWindow(context, submap ? submap : Root());
        for (int i = 0; i < 20; ++i)
            wxTheApp->Yield(true);
        return f;
    }
    static int PaneWidth(CMapFrame* f) {
        return f->GetSplitter()->GetClientSize().x - f->GetSplitter()->GetSashPosition() -
               f->GetSplitter()->GetSashSize();
    }
    // The pane's row of the node with that name, by its items.
    static CProperty* PaneNode(CMapFrame* f, const std::string& name) {
        CProperty* root = f->GetPane()->GetProperty();
        for (DWORD i = 0; root != nullptr && i < root->GetPropertyArraySize(); ++i)
            if (NodeName(root->GetProperty(i)) == name)
                return root->GetProperty(i);
        return nullptr;
    }

    MapsEnv env;
    WindowedDoc doc;
    WORD plugIn = 0;
    TextHost host;
    Bitmaps bitmaps;
    wxAuiMDIParentFrame* parent = nullptr;
    maps::MapWindowContext context;
};

TEST_F(MapFrameTest, AMapWithEveryKindOpensWithItsPane) {
    const DWORD statuses[] = {0, 40, 100, 200, 300, 600};
    std::vector<DWORD> devices;
    for (int i = 0; i < 6; ++i) {
        devices.push_back(Add(plugIn, 0, 20 + 80 * i, 20));
        Obj(devices.back())->SetName("dev-" + std::to_string(statuses[i]));
        Obj(devices.back())->SetStatus(statuses[i]);
    }
    const DWORD branch = Add(512, 0, 20, 120);
    Obj(branch)->SetName("Branch office");
    const DWORD text = Add(513, 0, 120, 130);
    Obj(text)->SetName("Core network");
    Obj(text)->SetFontProperties("Sans", 2, 14, RGB(0, 0, 160));
    Add(513, 5, 300, 120);
    Add(513, 6, 380, 130);
    Add(513, 7, 420, 130);
    Add(513, 1, 20, 220);
    const DWORD camera = AddWindowDevice("Camera", Png(80, 50, 0, 120, 200));
    Obj(camera)->SetStatus(40);

    CMapFrame* f = Open();
    ASSERT_NE(f, nullptr);
    CMapView* view = f->GetView();
    EXPECT_EQ(maps::MapFrameOf(Root()), f);
    EXPECT_EQ(f->GetTitle(), "Head office");
    EXPECT_NE(std::find(host.texts.begin(), host.texts.end(), "Creating map objects..."),
              host.texts.end());
    EXPECT_EQ(view->GetShownObjects(), 13);
    EXPECT_EQ(view->GetShownControls(), 8);
    ASSERT_TRUE(f->IsPaneShown());
    EXPECT_EQ(f->GetTabs()->GetPageCount(), 1u);
    EXPECT_EQ(f->GetTabs()->GetPageText(0), "Properties");
    // Nothing selected: the pane shows the map's own tree.
    EXPECT_EQ(f->GetPane()->GetProperty(), Root()->GetRoot());

    // Selecting an object shows it in the pane.
    f->SetSplitterWidth(560);
    view->SelectObject(devices[5]);
    f->ShowObjectProperties(devices[5]);
    EXPECT_EQ(f->GetPane()->GetProperty(), Obj(devices[5])->GetRoot());
    EXPECT_EQ(f->GetPane()->GetViewId(), RootKey());
    EXPECT_EQ(f->GetPane()->GetUserValue(), devices[5]);
    // The pane's columns are divided over its real width.
    EXPECT_GT(f->GetPane()->m_nTreeWidth, 100);

    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    wxImage shot = hvtest::GtkScreenshot(parent);
    ASSERT_TRUE(shot.IsOk());
    shot.SaveFile(hvtest::ScreenshotDir() + "/tvmaps_mapframe.png", wxBITMAP_TYPE_PNG);

    // Toggling the pane by its commands; the update marks follow.
    EXPECT_EQ(f->QueryCommand(CMapFrame::ID_PROPERTY_VIEW), std::make_pair(true, true));
    EXPECT_TRUE(f->RunCommand(CMapFrame::ID_PROPERTY_VIEW));
    EXPECT_FALSE(f->IsPaneShown());
    int width = -1;
    EXPECT_EQ(f->GetSplitterWidth(width), 0);
    EXPECT_EQ(f->QueryCommand(CMapFrame::ID_PROPERTY_VIEW), std::make_pair(true, false));
    EXPECT_TRUE(f->RunCommand(CMapFrame::ID_PROPERTY_VIEW));
    EXPECT_TRUE(f->IsPaneShown());
    const bool form = f->GetPane()->GetShowEditForm() != 0;
    EXPECT_TRUE(f->RunCommand(CMapFrame::ID_PROPERTY_EDIT_FRAME));
    EXPECT_EQ(f->GetPane()->GetShowEditForm() != 0, !form);
    EXPECT_EQ(f->QueryCommand(CMapFrame::ID_PROPERTY_EDIT_FRAME).second, !form);

    // Opening it again only brings it forward.
    EXPECT_EQ(Open(), f);
    // A double click on the submap opens its own window.
    maps::OpenMapObject(f, branch);
    auto* branchMap = static_cast<CSubmap*>(Obj(branch));
    CMapFrame* second = maps::MapFrameOf(branchMap);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, f);
    EXPECT_EQ(second->GetTitle(), "Branch office");

    // The submap goes while its window is open: its state is kept in it
    // and the window closes.
    wxWeakRef<CMapFrame> gone(second);
    view->RemoveObject(branch);
    EXPECT_TRUE(hvtest::WaitFor([&] { return gone.get() == nullptr; }));
    EXPECT_EQ(maps::MapFrameOf(Root()), f);
}

TEST_F(MapFrameTest, APaneEditChangesTheObjectAndItsGraphic) {
    const DWORD device = Add(plugIn, 0, 100, 80);
    Obj(device)->SetName("router-1");
    CMapFrame* f = Open();
    CMapView* view = f->GetView();
    view->SelectObject(device);
    f->ShowObjectProperties(device);
    auto* before = view->GetObjectGraphic(device);
    ASSERT_NE(before, nullptr);

    CProperty* name = PaneNode(f, "Name");
    ASSERT_NE(name, nullptr);
    doc.SetModifiedFlag(false);
    f->GetPane()->OnChange(name, "edge-router");
    EXPECT_EQ(Obj(device)->GetName(), "edge-router");
    EXPECT_TRUE(doc.IsModified());
    // The view drew the object again, at the same place.
    auto* after = view->GetObjectGraphic(device);
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, before);
    EXPECT_EQ(after->GetX(), 100);

    // An edit of the map's own name renames the window.
    view->SelectObject(0);
    f->ShowObjectProperties(0);
    EXPECT_EQ(f->GetPane()->GetProperty(), Root()->GetRoot());
    CProperty* mapName = PaneNode(f, "Name");
    ASSERT_NE(mapName, nullptr);
    f->GetPane()->OnChange(mapName, "Campus");
    EXPECT_EQ(Root()->GetName(), "Campus");
    EXPECT_EQ(f->GetTitle(), "Campus");

    // A submap renamed in its own window: its icon in the parent's window
    // is drawn again and the workspace bar reads the name again.
    const DWORD branch = Add(512, 0, 200, 80);
    view->AddObject(branch, 0, 0, 0);
    auto* icon = view->GetObjectGraphic(branch);
    ASSERT_NE(icon, nullptr);
    CMapFrame* second = Open(static_cast<CSubmap*>(Obj(branch)));
    ASSERT_NE(second, f);
    second->ShowObjectProperties(0);
    second->GetPane()->OnChange(second->GetPane()->GetProperty()->GetProperty(MO_NAME), "Annex");
    EXPECT_EQ(second->GetTitle(), "Annex");
    EXPECT_NE(view->GetObjectGraphic(branch), icon);
    ASSERT_FALSE(host.names.empty());
    EXPECT_EQ(host.names.back(), std::make_pair(branch, RootKey()));
}

TEST_F(MapFrameTest, APaneBehindAnotherTabLetsGoOfARemovedObject) {
    const DWORD device = Add(plugIn, 0, 100, 80);
    const DWORD branch = Add(512, 0, 200, 80);
    CMapFrame* f = Open();
    f->GetView()->SelectObject(device);
    f->ShowObjectProperties(device);
    ASSERT_EQ(f->GetPane()->GetProperty(), Obj(device)->GetRoot());
    ASSERT_NE(Open(static_cast<CSubmap*>(Obj(branch))), f);
    EXPECT_FALSE(f->IsShown());
    f->GetView()->RemoveObject(device);
    EXPECT_EQ(f->GetPane()->GetProperty(), Root()->GetRoot());
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
}

TEST_F(MapFrameTest, AReadOnlyWorkspaceTakesNoPaneEdits) {
    const DWORD device = Add(plugIn, 0, 100, 80);
    Obj(device)->SetName("router-1");
    context.options.readOnly = true;
    CMapFrame* f = Open();
    EXPECT_TRUE(f->GetPane()->GetForm().m_bReadOnly);
    f->GetView()->SelectObject(device);
    f->ShowObjectProperties(device);
    doc.SetModifiedFlag(false);
    f->GetPane()->OnChange(Obj(device)->GetRoot()->GetProperty(MO_NAME), "edge-router");
    EXPECT_EQ(Obj(device)->GetName(), "router-1");
    EXPECT_FALSE(doc.IsModified());
}

TEST_F(MapFrameTest, Messages1026And1027ReachTheViewThePaneAndTheObjectWindow) {
    const DWORD device = Add(plugIn, 0, 100, 80);
    const DWORD other = Add(plugIn, 0, 200, 80);
    const DWORD camera = AddWindowDevice("Camera", Png(80, 50, 0, 120, 200));
    CMapFrame* f = Open();
    CMapView* view = f->GetView();
    view->SelectObject(device);
    f->ShowObjectProperties(device);

    // 1026: one object is drawn again, the other stays.
    auto* otherBefore = view->GetObjectGraphic(other);
    auto* before = view->GetObjectGraphic(device);
    Obj(device)->SetStatus(600);
    EXPECT_EQ(maps::OnMapObjectChanged(&doc, RootKey(), device), 1);
    auto* icon = dynamic_cast<drawlet::CIconSprite*>(view->GetObjectGraphic(device));
    ASSERT_NE(icon, nullptr);
    EXPECT_NE(static_cast<drawlet::CGObject*>(icon), before);
    EXPECT_EQ(view->GetObjectGraphic(other), otherBefore);
    DWORD colour = 0;
    icon->GetColor(colour);
    EXPECT_EQ(colour, RGB(255, 0, 0));

    // 1027 for the selected object: the pane shows the new value.
    Obj(device)->SetName("router-7");
    CProperty* nameNode = Obj(device)->GetRoot()->GetProperty(MO_NAME);
    auto shownName = [&] { return ShownValue(f->GetPane(), nameNode); };
    EXPECT_NE(shownName(), "router-7");
    EXPECT_EQ(maps::OnMapObjectWindow(&doc, RootKey(), device), 1);
    EXPECT_EQ(shownName(), "router-7");
    EXPECT_EQ(maps::OnMapObjectWindow(&doc, 0x4321, device), 0);

    // 1027 for an object with its own window: the picture is read again.
    view->SelectObject(camera);
    CMapObjectFrame* window = maps::OpenObjectWindow(parent, Obj(camera), camera);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->GetPicture(), nullptr);
    EXPECT_EQ(window->GetPicture()->GetWidth(), 80);
    const std::vector<plat::BYTE> bigger = Png(120, 90, 200, 40, 0);
    Obj(camera)->GetComponent()->GetProperty(1)->SetValue(PROP_SYNTAX_BINARY, bigger.data(),
                                                          static_cast<DWORD>(bigger.size()), 1);
    view->SelectObject(device);
    EXPECT_EQ(maps::OnMapObjectWindow(&doc, RootKey(), camera), 1);
    ASSERT_NE(window->GetPicture(), nullptr);
    EXPECT_EQ(window->GetPicture()->GetWidth(), 120);
    EXPECT_EQ(window->GetPicture()->GetHeight(), 90);
}

TEST_F(MapFrameTest, ThePaneKeepsItsWidthWhenTheWindowResizes) {
    CMapFrame* f = Open();
    ASSERT_TRUE(f->IsPaneShown());
    ASSERT_TRUE(hvtest::WaitFor([&] { return f->GetSplitter()->GetClientSize().x > 400; }));
    f->SetSplitterWidth(500);
    const int pane = PaneWidth(f);
    const int left = f->GetSplitter()->GetSashPosition();
    parent->SetSize(parent->GetSize() + wxSize(100, 0));
    ASSERT_TRUE(hvtest::WaitFor([&] { return f->GetSplitter()->GetSashPosition() != left; }));
    EXPECT_EQ(f->GetSplitter()->GetSashPosition(), left + 100);
    EXPECT_EQ(PaneWidth(f), pane);

    // A map column that would get narrower than 50 pixels stays as it was.
    f->SetSplitterWidth(60);
    const int narrow = f->GetSplitter()->GetSashPosition();
    const wxSize before = f->GetClientSize();
    parent->SetSize(parent->GetSize() - wxSize(40, 0));
    ASSERT_TRUE(hvtest::WaitFor([&] { return f->GetClientSize() != before; }));
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
    EXPECT_EQ(f->GetSplitter()->GetSashPosition(), narrow);
}

TEST_F(MapFrameTest, TheWindowStateIsKeptInTheSubmapBetweenOpenings) {
    const DWORD device = Add(plugIn, 0, 100, 80);
    CMapFrame* f = Open();
    f->GetView()->SelectObject(device);
    f->SetSplitterWidth(333);
    f->RunCommand(CMapFrame::ID_PROPERTY_EDIT_FRAME);
    const int editForm = f->GetPane()->GetShowEditForm();
    ASSERT_EQ(maps::SaveMapWindowState(Root(), 1), 1);
    EXPECT_EQ(maps::OpenViewOf(Root()), nullptr);
    EXPECT_EQ(maps::SaveMapWindowState(Root(), 1), 0);
    EXPECT_EQ(Root()->m_bPaneShown, 1);
    EXPECT_EQ(Root()->m_nSplitterWidth, 333);
    EXPECT_EQ(Root()->m_dwPaneObject, device);
    EXPECT_EQ(Root()->m_bEditForm, editForm);
    EXPECT_EQ(Root()->m_WindowPlacement.length, 44u);
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);

    // Reopened: the same width, selection and pane; the pane then hidden
    // and the window closed by the operator keeps the width saved before.
    f = Open();
    EXPECT_EQ(f->GetSplitter()->GetSashPosition(), 333);
    EXPECT_EQ(f->GetView()->GetSelectedObject(), device);
    EXPECT_EQ(f->GetPane()->GetProperty(), Obj(device)->GetRoot());
    f->RunCommand(CMapFrame::ID_PROPERTY_VIEW);
    f->Close(true);
    // Unlinked at once, though the window goes only at the next idle time.
    EXPECT_EQ(maps::OpenViewOf(Root()), nullptr);
    EXPECT_EQ(f->GetPane()->GetProperty(), nullptr);
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
    EXPECT_EQ(Root()->m_bPaneShown, 0);
    EXPECT_EQ(Root()->m_nSplitterWidth, 333);
    f = Open();
    EXPECT_FALSE(f->IsPaneShown());
}

TEST_F(MapFrameTest, AReopenedPaneGetsItsColumnsBack) {
    // As a workspace file gives them: pane shown, the edit form beside the
    // tree, and the tree's two columns.
    Root()->m_bPaneShown = 1;
    Root()->m_nSplitterWidth = 300;
    Root()->m_bEditForm = 1;
    Root()->m_nPaneColumn[0] = 90;
    Root()->m_nPaneColumn[1] = 70;
    CMapFrame* f = Open();
    ASSERT_TRUE(f->IsPaneShown());
    ASSERT_TRUE(hvtest::WaitFor([&] { return f->GetPane()->GetClientSize().x > 200; }));
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
    CAttrPane* pane = f->GetPane();
    EXPECT_EQ(pane->m_nNameWidth, 90);
    EXPECT_EQ(pane->m_nValueWidth, 70);
    EXPECT_EQ(pane->m_nTreeWidth, 160);
    EXPECT_EQ(maps::SaveMapWindowState(Root(), 1), 1);
    EXPECT_EQ(Root()->m_nPaneColumn[0], 90);
    EXPECT_EQ(Root()->m_nPaneColumn[1], 70);
}

TEST_F(MapFrameTest, AnObjectWindowShowsItsPictureUnderTheObjectsName) {
    const DWORD camera = AddWindowDevice("Lobby camera", Snapshot(320, 200));
    const DWORD plain = Add(plugIn, 0, 100, 80);
    CMapFrame* f = Open();
    EXPECT_TRUE(maps::HasObjectWindow(Obj(camera), camera));
    EXPECT_FALSE(maps::HasObjectWindow(Obj(plain), plain));
    EXPECT_EQ(maps::OpenObjectWindow(parent, Obj(plain), plain), nullptr);

    maps::OpenMapObject(f, camera);
    auto* window = dynamic_cast<CMapObjectFrame*>(Obj(camera)->m_pObjectWnd);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->GetTitle(), "Lobby camera");
    window->SetTitle("something else");
    EXPECT_EQ(window->GetTitle(), "Lobby camera");
    ASSERT_NE(window->GetPicture(), nullptr);
    EXPECT_EQ(window->GetPicture()->GetWidth(), 320);
    EXPECT_EQ(window->GetPicture()->GetHeight(), 200);
    // Opening again raises the same window.
    EXPECT_EQ(maps::OpenObjectWindow(parent, Obj(camera), camera), window);
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    wxImage shot = hvtest::GtkScreenshot(parent);
    ASSERT_TRUE(shot.IsOk());
    shot.SaveFile(hvtest::ScreenshotDir() + "/tvmaps_objectwindow.png", wxBITMAP_TYPE_PNG);

    // A picture that cannot be read leaves the window as it was.
    const plat::BYTE junk[] = {1, 2, 3, 4, 5};
    Obj(camera)->GetComponent()->GetProperty(1)->SetValue(PROP_SYNTAX_BINARY, junk, DWORD{5}, 1);
    EXPECT_FALSE(window->RefreshPicture());
    EXPECT_EQ(window->GetPicture()->GetWidth(), 320);

    // Closing stores the placement and unlinks both.
    window->Close(true);
    EXPECT_EQ(Obj(camera)->m_pObjectWnd, nullptr);
    EXPECT_EQ(Obj(camera)->m_WindowPlacement.length, 44u);
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);

    // The object goes while its window is open: the window forgets it at
    // once and closes later without touching it.
    maps::OpenMapObject(f, camera);
    window = dynamic_cast<CMapObjectFrame*>(Obj(camera)->m_pObjectWnd);
    ASSERT_NE(window, nullptr);
    f->GetView()->RemoveObject(camera);
    EXPECT_EQ(window->GetObject(), nullptr);
    EXPECT_FALSE(window->RefreshPicture());
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
}

} // namespace
