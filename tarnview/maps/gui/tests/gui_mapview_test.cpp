// The map view in a real window (under Xvfb): a submap with every kind of
// object and all six status colours, drawn, checked and photographed; the
// centring, default sizes and nodes, image lookup, rebuild on change,
// removal and writing positions back.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>

#include <sys/stat.h>
#include <unistd.h>

#include <wx/frame.h>
#include <wx/image.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "drawlet/sprite.h"
#include "drawlet/wire.h"
#include "fixtures.h"
#include "maps/mapview.h"
#include "maps_fixture.h"
#include "testing/wxtest.h"

using namespace mapstest;
using maps::CMapView;

namespace {

// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest owns the object, so nothing here deletes it.
const auto* g_env = ::testing::AddGlobalTestEnvironment(
    new hvtest::WxEnvironment("tvmapsgui_gui_mapview_test", true));

// Ids and texts are kept in call order. Tests compare whole vectors, so an extra or repeated
// notification fails them just as a lost one does.
struct RecordingHost : maps::IMapHost {
    std::vector<std::string> texts;
    int mapStatusCalls = 0, controls = -1, objects = -1;
    std::vector<DWORD> added, removed, renamed;
    void SetStatusText(const std::string& text) override { texts.push_back(text); }
    void SetMapStatus(int, int, int c, int o) override {
        ++mapStatusCalls;
        controls = c;
        objects = o;
    }
    void ResetStatusPanes() override {}
    void AddEventSource(CSubmap*, DWORD id, WORD) override { added.push_back(id); }
    void RemoveEventSource(CMapObject*, DWORD id, WORD) override { removed.push_back(id); }
    void RenameEventSource(DWORD id, WORD) override { renamed.push_back(id); }
};

// Every item has a 32 x 32 bitmap except static item 9.
struct FakeBitmaps : maps::IItemBitmaps {
    // Counts requests rather than successes, so a test can tell whether the view asks again for an
    // item it has already fetched.
    int calls = 0;
    bool GetItemBitmap(WORD module, WORD item, std::vector<plat::BYTE>& bits) override {
        ++calls;
        // A refusal leaves bits untouched. It is the one way in these tests to get an object with
        // no graphic at all.
        if (module == 513 && item == 9)
            return false;
        const uint32_t inside = module == 512   ? fixtures::Hex(90, 60, 20)
                                : module == 513 ? fixtures::Hex(120, 0, 120)
                                                : fixtures::Hex(30, 30, 30);
        bits = fixtures::Icon(32, 32, fixtures::Hex(255, 0, 255), inside);
        return true;
    }
};

class MapViewTest : public ::testing::Test {
protected:
    // A fatal failure in here skips the test body, but TearDown still runs, which is why frame
    // starts as null.
    void SetUp() override {
        ASSERT_EQ(doc.InitMap(&env.m), 1);
        plugIn = static_cast<WORD>(env.RegisterWithoutLibrary("Plug"));
        // mkdtemp writes the final name over the X characters, so it needs a writable array, and
        // folder may be copied only after the call.
        char tmpl[] = "/tmp/tvmapsgui-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        wxImage picture(60, 40);
        picture.SetRGB(wxRect(0, 0, 60, 40), 230, 120, 0);
        ASSERT_TRUE(picture.SaveFile(folder + "/picture.png", wxBITMAP_TYPE_PNG));
        // Opening a FIFO for reading normally blocks until a writer appears, and there is none
        // here. A view that tried to load this name as a picture would hang the test instead of
        // failing it.
        ASSERT_EQ(mkfifo((folder + "/fifo.png").c_str(), 0600), 0);
    }
    void TearDown() override {
        if (frame)
            frame->Destroy();
        // Destroy only queues a top-level window for deletion. Yielding here lets that happen
        // while doc, host and bitmaps, which the view was given, still exist.
        wxTheApp->Yield(true);
        std::system(("rm -rf " + folder).c_str());
    }
    CSubmap* Root() { return doc.GetRootSubmap(); }
    CMapObject* Obj(DWORD id) {
        CMapObject* o = nullptr;
        // The ASSERT_ macros return without a value, so helpers that return something have to use
        // EXPECT_. A failed lookup is reported but does not end the test.
        EXPECT_TRUE(Root()->LookupChild(o, id));
        return o;
    }
    DWORD Add(WORD module, WORD item, int x, int y) {
        DWORD id = 0;
        EXPECT_EQ(Root()->CreateChildAt(module, item, x, y, id), 1);
        return id;
    }
    // Objects created before this call are drawn by AddAllObjects. Those created afterwards exist
    // only in the submap until the test calls AddObject or ShowAddedObject. The submap must be
    // attached before its objects can be added.
    void Open(int width = 640, int height = 400) {
        frame = new wxFrame(nullptr, wxID_ANY, "Map");
        maps::MapViewOptions options;
        options.workspaceFolder = folder;
        options.width = width;
        options.height = height;
        options.gridFlags = 1;
        options.gridSpace = 20;
        view = new CMapView(&host, &bitmaps, options);
        ASSERT_TRUE(view->Create(frame));
        frame->SetClientSize(width, height);
        frame->Show();
        view->Attach(Root());
        view->AddAllObjects();
    }

    // Members are destroyed in reverse order, so env, which InitMap was given, outlives doc.
    MapsEnv env;
    CMapDoc doc;
    WORD plugIn = 0;
    std::string folder;
    RecordingHost host;
    FakeBitmaps bitmaps;
    wxFrame* frame = nullptr;
    CMapView* view = nullptr;
};

TEST_F(MapViewTest, EveryKindIsDrawnWithItsGraphicAndStatusColour) {
    // Paired by index with the colours below: status 40 at index 1 expects green, status 600 at
    // index 5 expects red.
    const DWORD statuses[] = {0, 40, 100, 200, 300, 600};
    const COLORREF colours[] = {RGB(255, 255, 255), RGB(0, 255, 0),    RGB(0, 0, 255),
                                RGB(0, 255, 255),   RGB(243, 249, 19), RGB(255, 0, 0)};
    std::vector<DWORD> devices;
    for (int i = 0; i < 6; ++i) {
        devices.push_back(Add(plugIn, 0, 30 + 100 * i, 30));
        Obj(devices.back())->SetName("dev-" + std::to_string(statuses[i]));
        Obj(devices.back())->SetStatus(statuses[i]);
    }
    const DWORD submap = Add(512, 0, 30, 130);
    Obj(submap)->SetName("Branch office");
    const DWORD text = Add(513, 0, 150, 140);
    Obj(text)->SetName("Core network");
    Obj(text)->SetFontProperties("Sans", 2, 14, RGB(0, 0, 160));
    const DWORD ellipse = Add(513, 5, 350, 130);
    const DWORD line = Add(513, 6, 450, 140);
    const DWORD polyline = Add(513, 7, 520, 140);
    const DWORD image = Add(513, 1, 30, 240);
    // The picture is 60 x 40 and the stored size 120 x 60. The proportions differ, so a view that
    // scaled by one factor or ignored the stored size would fail.
    Obj(image)->SetBitmapProperties("picture.png", "", 0, 120, 60);
    const DWORD plain = Add(513, 1, 200, 240); // keeps the picture's own size
    Obj(plain)->SetBitmapProperties("picture.png", "", 0, 0, 0);
    const DWORD fifo = Add(513, 1, 300, 240); // refused: the default graphic
    Obj(fifo)->SetBitmapProperties("fifo.png", "", 0, 0, 0);
    const DWORD missing = Add(513, 9, 400, 240); // no bitmap: nothing drawn
    DWORD connection = 0;
    ASSERT_EQ(Root()->CreateChild(513, 3, connection), 1);

    Open();
    EXPECT_EQ(host.texts.front(), "Creating map...");
    // Six devices and the submap are controls; the connection and the item
    // without a bitmap are not shown.
    EXPECT_EQ(view->GetShownControls(), 7);
    // Sixteen objects were created. Without the connection and the item lacking a bitmap there
    // remain 6 devices, 1 submap, 1 text, 1 ellipse, 2 lines and 3 pictures, which makes 14.
    EXPECT_EQ(view->GetShownObjects(), 14);
    EXPECT_EQ(view->GetObjectGraphic(connection), nullptr);
    EXPECT_EQ(view->GetObjectGraphic(missing), nullptr);

    for (int i = 0; i < 6; ++i) {
        auto* icon = dynamic_cast<drawlet::CIconSprite*>(view->GetObjectGraphic(devices[i]));
        ASSERT_NE(icon, nullptr);
        DWORD colour = 0;
        icon->GetColor(colour);
        EXPECT_EQ(colour, colours[i]) << statuses[i];
        EXPECT_EQ(icon->GetX(), 30 + 100 * i);
    }
    EXPECT_NE(dynamic_cast<drawlet::CIconSprite*>(view->GetObjectGraphic(submap)), nullptr);
    EXPECT_NE(dynamic_cast<drawlet::CFontSprite*>(view->GetObjectGraphic(text)), nullptr);

    // An ellipse without a size is 40 x 40 and stores it.
    auto* e = dynamic_cast<drawlet::CEllipse*>(view->GetObjectGraphic(ellipse));
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->GetWidth(), 40);
    EXPECT_EQ(e->GetHeight(), 40);
    // These are read from the object, not the graphic, to prove that the default size was written
    // back to the submap.
    int w = 0, h = 0;
    Obj(ellipse)->GetWidth(w);
    Obj(ellipse)->GetHeight(h);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 40);

    // New lines get their default nodes, in the view and in the object.
    auto* l = dynamic_cast<drawlet::CLine*>(view->GetObjectGraphic(line));
    auto* p = dynamic_cast<drawlet::CLine*>(view->GetObjectGraphic(polyline));
    ASSERT_NE(l, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(l->GetPoints().size(), 2u);
    // The second node lies 40 right and 40 down of the line's position: (450 + 40, 140 + 40). The
    // polyline reaches the same offset in two steps of 20.
    EXPECT_EQ(l->GetPoints()[1], drawlet::CPoint(490, 180));
    ASSERT_EQ(p->GetPoints().size(), 3u);
    EXPECT_EQ(p->GetPoints()[1], drawlet::CPoint(540, 160));
    int lw = 0, count = 0;
    COLORREF c = 0;
    DWORD head = 0, tail = 0;
    std::vector<std::pair<int, int>> nodes;
    std::string summary;
    Obj(polyline)->GetLineInfo(lw, c, nodes, head, tail, count, summary);
    // Stored nodes are map coordinates, not offsets from the object: the first one equals the
    // polyline's own position.
    EXPECT_EQ(nodes, (std::vector<std::pair<int, int>>{{520, 140}, {540, 160}, {560, 180}}));

    // Pictures: scaled to the stored size, or their own; a FIFO is not read.
    auto* scaled = dynamic_cast<drawlet::CSprite*>(view->GetObjectGraphic(image));
    auto* own = dynamic_cast<drawlet::CSprite*>(view->GetObjectGraphic(plain));
    auto* fallback = dynamic_cast<drawlet::CSprite*>(view->GetObjectGraphic(fifo));
    ASSERT_NE(scaled, nullptr);
    ASSERT_NE(own, nullptr);
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(scaled->GetWidth(), 120);
    EXPECT_EQ(scaled->GetHeight(), 60);
    EXPECT_TRUE(scaled->IsResizeable());
    EXPECT_EQ(own->GetWidth(), 60);
    EXPECT_EQ(own->GetHeight(), 40);
    // 32 x 32 is the size of the bitmap from FakeBitmaps, so the item's default graphic has taken
    // the place of the refused file.
    EXPECT_EQ(fallback->GetWidth(), 32);
    EXPECT_FALSE(fallback->IsResizeable());

    // Selecting an object records its id.
    EXPECT_TRUE(view->SelectObject(devices[2]));
    EXPECT_EQ(view->GetSelectedObject(), devices[2]);

    // With the focus the selected caption takes the active colour.
    view->SetFocus();
    // The result is not checked, since a display that gives no focus changes only the caption's
    // colour in the picture.
    hvtest::WaitFor([&] { return view->HaveFocus(); }, 2000);
    view->SelectObject(devices[2]);
    view->Refresh();
    wxImage shot = hvtest::GtkScreenshot(frame);
    ASSERT_TRUE(shot.IsOk());
    shot.SaveFile(hvtest::ScreenshotDir() + "/tvmaps_mapview.png", wxBITMAP_TYPE_PNG);
    // The red device's disc is drawn somewhere in its icon's box.
    const drawlet::CRect box = view->GetObjectGraphic(devices[5])->GetRect();
    bool red = false;
    for (int y = box.top; y < box.bottom && !red; ++y)
        for (int x = box.left; x < box.right && !red; ++x)
            red = shot.GetRed(x, y) > 200 && shot.GetGreen(x, y) < 60 && shot.GetBlue(x, y) < 60;
    EXPECT_TRUE(red) << "no red in " << box.left << "," << box.top;
}

TEST_F(MapViewTest, AddingCentredChangingRemovingAndStoringPositions) {
    const DWORD device = Add(plugIn, 0, 100, 100);
    Open();
    ASSERT_EQ(view->GetShownObjects(), 1);

    // Centred at (10, 10), a 32-pixel-wide graphic would go negative: (0, 0).
    const DWORD added = Add(plugIn, 0, 0, 0);
    // Half of 32 is 16, and 10 - 16 gives -6, which the view raises to 0 on both axes.
    view->AddObject(added, 10, 10, 1);
    int x = -1, y = -1;
    Obj(added)->GetX(x);
    Obj(added)->GetY(y);
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    const DWORD centred = Add(plugIn, 0, 0, 0);
    EXPECT_EQ(maps::ShowAddedObject(&host, Root(), 300, 200, centred), 1);
    // Only the second object is listed: ShowAddedObject reports to the host, while the direct
    // AddObject call above did not.
    EXPECT_EQ(host.added, std::vector<DWORD>{centred});
    EXPECT_EQ(view->GetSelectedObject(), centred);
    auto* g = view->GetObjectGraphic(centred);
    Obj(centred)->GetX(x);
    // The division is a whole-number one: a graphic 33 pixels wide would also move left by 16, to
    // 284.
    EXPECT_EQ(x, 300 - g->GetWidth() / 2);
    EXPECT_EQ(g->GetX(), x);
    EXPECT_EQ(view->GetShownObjects(), 3);

    // A status change (message 1026) rebuilds the icon in the new colour at
    // the same place.
    auto* before = view->GetObjectGraphic(device);
    // 520 expects the same red that the other tests get from 600, so the colour does not depend on
    // that one value.
    Obj(device)->SetStatus(520);
    WORD rootKey = 0;
    Root()->GetSubmapKey(rootKey);
    EXPECT_EQ(maps::OpenViewOf(Root()), view);
    // The message carries a submap key, not a pointer. A key that matches no open map gives 0 and
    // leaves the icon alone.
    EXPECT_EQ(maps::OnMapObjectChanged(&doc, 0x7777, device), 0);
    EXPECT_EQ(maps::OnMapObjectChanged(&doc, rootKey, device), 1);
    auto* after = dynamic_cast<drawlet::CIconSprite*>(view->GetObjectGraphic(device));
    ASSERT_NE(after, nullptr);
    EXPECT_NE(static_cast<drawlet::CGObject*>(after), before);
    DWORD colour = 0;
    after->GetColor(colour);
    EXPECT_EQ(colour, RGB(255, 0, 0));
    EXPECT_EQ(after->GetX(), 100);
    // The host is told of a rename even though only the status changed, so it must accept such
    // calls for an unchanged name.
    EXPECT_EQ(host.renamed, std::vector<DWORD>{device});
    EXPECT_FALSE(view->IsRebuildPending());
    // The component bitmap is copied out once per item.
    EXPECT_EQ(bitmaps.calls, 1);

    // Moved graphics are written back by a map resize.
    after->SetPosition(140, 150);
    ASSERT_TRUE(view->SetSize(drawlet::CSize(700, 500)));
    Obj(device)->GetX(x);
    Obj(device)->GetY(y);
    EXPECT_EQ(x, 140);
    EXPECT_EQ(y, 150);

    // Removal takes the object out of the submap as well as the view, so the id can no longer be
    // looked up below.
    view->RemoveObject(device);
    EXPECT_EQ(host.removed, std::vector<DWORD>{device});
    EXPECT_EQ(view->GetShownObjects(), 2);
    EXPECT_EQ(view->GetShownControls(), 2);
    CMapObject* gone = nullptr;
    EXPECT_FALSE(Root()->LookupChild(gone, device));
    // Unknown ids are ignored.
    view->RemoveObject(device);
    view->AddObject(0x12340004, 0, 0, 0);
    // A change to an id that is gone still returns 1, so this result does not tell whether
    // anything was redrawn.
    EXPECT_EQ(view->OnObjectChanged(device), 1);
    EXPECT_EQ(view->GetShownObjects(), 2);
}

TEST_F(MapViewTest, AStatusChangeDuringADragShowsWhenTheDragEnds) {
    const DWORD device = Add(plugIn, 0, 100, 100);
    Open();
    auto* icon = view->GetObjectGraphic(device);
    const drawlet::CPoint inside(icon->GetX() + icon->GetWidth() / 2, icon->GetY() + 5);
    view->OnLButtonDown(0, inside);
    // Everything after this needs a drag in progress, so the test stops here if the press did not
    // hit the icon.
    ASSERT_TRUE(view->IsCaptured());
    EXPECT_EQ(view->GetSelectedObject(), device);
    view->OnMouseMove(1, drawlet::CPoint(inside.x + 30, inside.y + 20));

    Obj(device)->SetStatus(600);
    view->OnObjectChanged(device);
    EXPECT_TRUE(view->IsRebuildPending());
    // The same pointer must survive, because the drag is still moving this graphic. The new status
    // is only remembered as a pending rebuild.
    EXPECT_EQ(view->GetObjectGraphic(device), icon) << "the graphic under the mouse stays";

    view->OnLButtonUp(0, drawlet::CPoint(inside.x + 30, inside.y + 20));
    EXPECT_FALSE(view->IsRebuildPending());
    auto* rebuilt = dynamic_cast<drawlet::CIconSprite*>(view->GetObjectGraphic(device));
    ASSERT_NE(rebuilt, nullptr);
    EXPECT_NE(static_cast<drawlet::CGObject*>(rebuilt), icon);
    DWORD colour = 0;
    rebuilt->GetColor(colour);
    EXPECT_EQ(colour, RGB(255, 0, 0));
    // The moved position was written back and kept by the new graphic.
    int x = 0;
    Obj(device)->GetX(x);
    // The drag moved the pointer 30 to the right, so 100 becomes 130. The position has to be
    // stored before the rebuild, or the new icon would jump back to 100.
    EXPECT_EQ(x, 130);
    EXPECT_EQ(rebuilt->GetX(), 130);
    EXPECT_TRUE(doc.IsModified());
}

} // namespace
