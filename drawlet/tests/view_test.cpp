// The graphic view's state: layers, the dirty list and what it invalidates,
// zoom and coordinates, snapping, printing arithmetic, mouse and keys. A
// recording surface stands in for the window.
#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"

using namespace drawlet;
using namespace fixtures;

namespace {

// A layer that takes every click and remembers where it arrived.
struct ProbeLayer : CGLayer {
    // Points as the view hands them over, already converted from window to canvas coordinates.
    std::vector<CPoint> downs;
    // Accepting any point routes each press to this layer, so the test can watch the coordinate
    // conversion without placing an object. The WORD reference is left unwritten.
    bool HitTest(UINT, CPoint, WORD&) override { return true; }
    void OnLButtonDown(UINT, CPoint p) override { downs.push_back(p); }
};

// Fixture for the tests below: a view on its default 800 x 600 canvas, and a surface that a test
// attaches with SetSurface when it needs to see invalidation, scrolling or capture. Tests that
// skip SetSurface exercise the view with no window behind it.
struct ViewTest : ::testing::Test {
    std::unique_ptr<RecordingView> view = std::make_unique<RecordingView>();
    FakeSurface surface;
    // Holds the encoded bytes of each picture for the length of the test, so they outlive the
    // sprites' loading.
    std::vector<std::vector<uint8_t>> pictures;

    // With room for 100 entries, push_back does not reallocate, so references such as
    // pictures.back() stay valid while further pictures are added.
    void SetUp() override { pictures.reserve(100); }
    // Makes a one-colour sprite at canvas position (x, y) and puts it on a layer, 4 unless told
    // otherwise. A refused add is recorded as a failure, but the pointer is still returned. Once
    // the add succeeds, tests do not delete the sprite.
    CSprite* Add(int w, int h, uint32_t rgb, int x, int y, WORD layer = 4) {
        pictures.push_back(Solid(w, h, rgb));
        CSprite* s = MakeSprite(pictures.back(), x, y);
        EXPECT_TRUE(view->AddSprite(s, layer));
        return s;
    }
    // Gives null both for an unused id and for a layer that is not a canvas layer, because
    // dynamic_cast passes null through.
    CCanvasGLayer* Canvas(WORD id = 4) { return dynamic_cast<CCanvasGLayer*>(view->GetLayer(id)); }
    // Reads the view's own bitmap in canvas coordinates, so zoom and scroll play no part in the
    // result.
    COLORREF Pixel(int x, int y) { return view->GetDIB()->GetPixelColor(x, y); }
};

} // namespace

TEST_F(ViewTest, NewViewHasGridAndTrackerLayersOnTheDefaultCanvas) {
    // Id 0 is the grid, drawn first, and 0xFFFE the trackers, drawn last. Ids in between are free
    // for canvas layers, which therefore end up above the grid and below the handles.
    EXPECT_EQ(view->GetRenderOrder(), (std::vector<WORD>{0, 0xFFFE}));
    ASSERT_NE(view->GetGridLayer(), nullptr);
    EXPECT_FALSE(view->GetGridLayer()->IsEnabled());
    CPoint space;
    view->GetGridLayer()->GetGridSpace(space);
    EXPECT_EQ(space, CPoint(10, 10));
    EXPECT_NE(view->GetTrackerLayer(), nullptr);
    EXPECT_EQ(view->GetCanvasSize(), CSize(800, 600));
    EXPECT_EQ(view->GetSize(), CSize(800, 600));
    EXPECT_EQ(view->GetZoom(), 1.0f);
    EXPECT_EQ(view->GetDIBType(), bitmark::DIB_RGB24);
    EXPECT_EQ(view->GetDIB()->GetSize(), CSize(800, 600));
    EXPECT_FALSE(view->HaveFocus());
    EXPECT_FALSE(view->IsSnapToGridEnabled());

    // Creation by name goes through the wxWidgets class registry and returns a bare wxObject,
    // which the caller owns. The cast confirms that the name leads to the right class.
    std::unique_ptr<wxObject> made(wxCreateDynamicObject("CGView"));
    EXPECT_NE(dynamic_cast<CGView*>(made.get()), nullptr) << "made by its class name";
}

TEST_F(ViewTest, ObjectsGoToCanvasLayersInIdOrder) {
    Add(10, 10, Hex(0, 0, 0), 5, 5, 4);
    EXPECT_NE(Canvas(4), nullptr) << "an unused id becomes a canvas layer";
    // Layer 2 is made after layer 4 yet comes before it in the render order, so the id decides the
    // order and not the time of creation.
    Add(10, 10, Hex(0, 0, 0), 5, 5, 2);
    EXPECT_EQ(view->GetRenderOrder(), (std::vector<WORD>{0, 2, 4, 0xFFFE}));
    pictures.push_back(Solid(4, 4, 0));
    // Held by a unique_ptr because both adds below are refused, and a refused object stays with
    // the caller. The line further down is accepted and so is passed as a raw pointer.
    std::unique_ptr<CSprite> s(MakeSprite(pictures.back(), 1, 1));
    EXPECT_FALSE(view->AddSprite(s.get(), 0)) << "the grid is not a canvas layer";
    EXPECT_FALSE(view->AddGObject(s.get(), 0xFFFE));
    CLine* line = MakeLine({CPoint(1, 1), CPoint(9, 9)});
    EXPECT_TRUE(view->AddGObject(line, 2)) << "a wire goes to the wire list";
    EXPECT_EQ(Canvas(2)->GetWireCount(), 1);
    // The refused layer is likewise still the test's to delete.
    auto* dup = new CCanvasGLayer;
    EXPECT_FALSE(view->AddLayer(dup, 4)) << "the id is taken";
    delete dup;
    EXPECT_EQ(view->GetDIBType(99), bitmark::DIB_NONE);
    EXPECT_EQ(view->GetLayer(99), nullptr);
}

TEST_F(ViewTest, DirtyRectanglesMergeOnlyWithTheHead) {
    // A and D overlap, as do A and C, while B touches none of the others. Adding D right after A
    // gives the union (0, 0, 12, 12).
    CRect a(0, 0, 10, 10), b(100, 100, 110, 110), c(5, 5, 20, 20), d(8, 8, 12, 12);
    view->AddDirtyRegion(&a);
    view->AddDirtyRegion(&d);
    EXPECT_EQ(view->GetDirtyList(), (std::list<CRect>{CRect(0, 0, 12, 12)})) << "overlap merges";
    view->EmptyDirtyList();
    view->AddDirtyRegion(&a);
    view->AddDirtyRegion(&b);
    view->AddDirtyRegion(&c);
    // New rectangles go to the front. When C arrives, the list is B, A; C is compared with B, does
    // not meet it, and becomes a third entry although it overlaps A further back.
    EXPECT_EQ(view->GetDirtyList(), (std::list<CRect>{c, b, a})) << "C meets A, but B is the head";
    view->EmptyDirtyList();
    EXPECT_TRUE(view->GetDirtyList().empty());
}

TEST_F(ViewTest, DirtyRectanglesAreInvalidatedGrownAndScrolled) {
    view->SetSurface(&surface);
    CRect r(10, 20, 30, 40);
    view->AddDirtyRegion(&r);
    view->RenderAndDrawDirtyList();
    ASSERT_EQ(surface.invalidated.size(), 1u);
    EXPECT_EQ(surface.invalidated[0], CRect(8, 18, 32, 42)) << "2 pixels larger at zoom 1";
    // However many rectangles are pending, a pass is expected to ask the window for a single
    // update.
    EXPECT_EQ(surface.updates, 1);

    view->ZoomIn(); // 2.0
    surface.invalidated.clear();
    surface.scroll = CPoint(5, 7);
    view->AddDirtyRegion(&r);
    // The same rectangle twice overlaps the head and merges into it, hence one invalidation below.
    view->AddDirtyRegion(&r);
    view->RenderAndDrawDirtyList();
    ASSERT_EQ(surface.invalidated.size(), 1u);
    // Canvas coordinates are multiplied by the zoom, grown by 3 pixels at zoom 2, then shifted
    // back by the scroll offset. For the left edge: 10 * 2 - 3 - 5 = 12; for the bottom: 40 * 2 +
    // 3 - 7 = 76.
    EXPECT_EQ(surface.invalidated[0], CRect(20 - 3 - 5, 40 - 3 - 7, 60 + 3 - 5, 80 + 3 - 7));

    // A new object is rendered where it lies on the canvas and invalidated
    // where it shows in the window (zoomed, scrolled).
    surface.invalidated.clear();
    // AddSprite draws and invalidates by itself, with no call to RenderAndDrawDirtyList from the
    // test.
    CSprite* sprite = Add(10, 10, Hex(255, 0, 0), 100, 100);
    ASSERT_EQ(surface.invalidated.size(), 1u);
    EXPECT_EQ(surface.invalidated[0], CRect(200 - 3 - 5, 200 - 3 - 7, 220 + 3 - 5, 220 + 3 - 7));
    EXPECT_EQ(Pixel(109, 109), RGB(255, 0, 0));

    // Locked: rendered into the bitmap, nothing asked of the window.
    view->LockUpdate();
    surface.invalidated.clear();
    int updates = surface.updates;
    // The default CSize leaves the sprite at its present size, so this is a pure move.
    EXPECT_TRUE(view->MoveGObject(sprite, 4, CPoint(200, 200), CSize(), false));
    EXPECT_TRUE(surface.invalidated.empty());
    EXPECT_EQ(surface.updates, updates);
    EXPECT_EQ(Pixel(205, 205), RGB(255, 0, 0));
    // While locked, even a forced request without a rectangle is turned down.
    EXPECT_FALSE(view->TryToUpdate(nullptr, true));
    view->UnlockUpdate();
    // The surface records a request for the whole window as (-1, -1, -1, -1). Unlocking needs it
    // because the changes made under the lock were never passed on one by one.
    EXPECT_EQ(surface.invalidated.back(), CRect(-1, -1, -1, -1)) << "one redraw of everything";
}

TEST_F(ViewTest, ZoomDoublesAndHalvesWithinBounds) {
    view->SetSurface(&surface);
    view->ZoomIn();
    view->ZoomIn();
    EXPECT_EQ(view->GetZoom(), 4.0f);
    // The scroll area is the canvas times the zoom: 800 * 4 by 600 * 4.
    EXPECT_EQ(surface.scrollSizes, CSize(3200, 2400));
    EXPECT_EQ(view->GetSize(), CSize(3200, 2400));
    EXPECT_EQ(view->GetCanvasSize(), CSize(800, 600)) << "the canvas itself keeps its size";
    // Far more steps than are needed to reach the limit, so the loop shows that further calls stay
    // there and do not overflow.
    for (int i = 0; i < 40; ++i)
        view->ZoomIn();
    EXPECT_EQ(view->GetZoom(), ZOOM_MAX);
    for (int i = 0; i < 80; ++i)
        view->ZoomOut();
    EXPECT_EQ(view->GetZoom(), ZOOM_MIN);
    // The numbers match a factor of 1/16: 800 / 16 = 50, and 600 / 16 = 37.5 with the fraction
    // dropped.
    EXPECT_EQ(view->GetSize(), CSize(50, 37));
}

TEST_F(ViewTest, WindowPointsBecomeCanvasPoints) {
    view->SetSurface(&surface);
    // Handed to the view by AddLayer, so the test keeps the pointer for reading and does not
    // delete it.
    auto* probe = new ProbeLayer;
    ASSERT_TRUE(view->AddLayer(probe, 9));
    view->ZoomIn();
    view->OnLButtonDown(MK_LBUTTON, CPoint(105, 53));
    // Each press is released before the next, so the second one starts from a fresh state rather
    // than inside a drag.
    view->OnLButtonUp(0, CPoint(105, 53));
    surface.scroll = CPoint(40, 10);
    view->OnLButtonDown(MK_LBUTTON, CPoint(105, 53));
    view->OnLButtonUp(0, CPoint(105, 53));
    ASSERT_EQ(probe->downs.size(), 2u);
    // At zoom 2 without scrolling, (105, 53) halves to (52.5, 26.5) and the fractions are dropped.
    EXPECT_EQ(probe->downs[0], CPoint(52, 26));
    // The scroll offset is added before dividing: (105 + 40) / 2 = 72.5 and (53 + 10) / 2 = 31.5.
    // Dividing first would give another point.
    EXPECT_EQ(probe->downs[1], CPoint(72, 31));

    // The way back multiplies first and subtracts the scroll offset last. Because fractions were
    // dropped on the way in, a round trip may land a pixel beside the starting point.
    EXPECT_EQ(view->ConvertToLocal(CPoint(52, 26)), CPoint(104 - 40, 52 - 10));
    EXPECT_EQ(view->ConvertToLocal(CRect(10, 10, 20, 20)),
              CRect(20 - 40, 20 - 10, 40 - 40, 40 - 10));
}

TEST_F(ViewTest, FitToSizeAndScrollToVisible) {
    view->SetSurface(&surface);
    CPoint p(-5, 590);
    // Without the margin, the size is that of an object whose top-left corner is p: x rises to 0
    // and y falls to 600 - 20 = 580, so the whole object fits.
    view->FitToSize(p, CSize(20, 20), false);
    EXPECT_EQ(p, CPoint(0, 580));
    p = CPoint(-5, -1);
    // With the last argument true, the size acts as the least distance from the edge, so (-5, -1)
    // becomes (3, 4).
    view->FitToSize(p, CSize(3, 4), true);
    EXPECT_EQ(p, CPoint(3, 4)) << "the margin keeps a point off the edge";
    view->ZoomIn();
    p = CPoint(790, 10);
    view->FitToSize(p, CSize(20, 20), false);
    // 800 - 20 = 780. Had the zoomed width of 1600 been the bound, 790 would have passed
    // unchanged.
    EXPECT_EQ(p.x, 780) << "bounds of the canvas, not of the zoomed scroll area";

    CSprite* s = Add(20, 20, 0, 500, 400);
    view->ScrollToVisible(s);
    // At zoom 2 the object sits at (1000, 800) to (1040, 840) of the scroll area.
    EXPECT_EQ(surface.scroll, CPoint(1020 - 200, 820 - 150));
    CPoint before = surface.scroll;
    view->ScrollToVisible(s);
    EXPECT_EQ(surface.scroll, before) << "already visible";
}

TEST_F(ViewTest, SnapToGridRoundsCentresAndKeepsInside) {
    struct Case {
        CPoint at;
        CSize size;
        CPoint snapped;
    };
    // The centre is what snaps, on a grid of 10. At (6, 6) the centre is (16, 16), goes to (20,
    // 20), and the corner becomes (10, 10). At (3, 3) the centre 13 goes to 10 and the corner to
    // 0. For (792, 592) the sprite ends at 790 and 590, short of the canvas edge. The 805 wide
    // sprite gets 400 - 402 = -2.
    for (Case c : {Case{{3, 3}, {20, 20}, {0, 0}}, Case{{6, 6}, {20, 20}, {10, 10}},
                   Case{{5, 5}, {20, 20}, {0, 0}}, // exactly half way: towards base
                   Case{{792, 592}, {20, 20}, {770, 570}},
                   Case{{0, 0}, {805, 20}, {-2, 0}}}) { // too wide: centred on the middle line
        // The sprite belongs to no layer; SnapToGrid works on the object it is given.
        auto s = std::make_unique<CSprite>();
        pictures.push_back(Solid(c.size.cx, c.size.cy, 0));
        s->Load(pictures.back().data(), pictures.back().size());
        s->SetPosition(c.at);
        // Emptied in each round, so that what the check below finds comes from this one snap.
        view->EmptyDirtyList();
        EXPECT_TRUE(view->SnapToGrid(s.get()));
        EXPECT_EQ(CPoint(s->GetX(), s->GetY()), c.snapped) << c.at.x << "," << c.at.y;
        // A sprite that already sits on the grid must leave the dirty list empty, or it would be
        // redrawn for nothing.
        EXPECT_EQ(view->GetDirtyList().empty(), c.at == c.snapped);
    }
    // Wires: every point to the nearest grid point, kept inside.
    std::unique_ptr<CLine> line(MakeLine({CPoint(4, 6), CPoint(798, 17)}));
    view->SnapToGrid(line.get());
    // 798 would round to 800, which is the edge, so the point steps back to 790.
    EXPECT_EQ(line->GetPoints(), (std::vector<CPoint>{CPoint(0, 10), CPoint(790, 20)}));
    EXPECT_EQ(line->GetRect(), CRect(-2, 8, 792, 22)) << "the box follows its points";
    std::unique_ptr<CEllipse> e(new CEllipse);
    e->SetPosition(CPoint(12, 13));
    e->SetSize(CSize(37, 24));
    view->SnapToGrid(e.get());
    // The two corners round separately, so the size may change: the box from (12, 13) to (49, 37)
    // becomes 40 x 30 instead of 37 x 24.
    EXPECT_EQ(e->GetRect(), CRect(10, 10, 50, 40)) << "ellipse corners on grid points";
}

TEST_F(ViewTest, SnappingAppliesToAddsAndDragsAndReSnapsOnSpacing) {
    // The centre is (46, 46), whose nearest grid point is (50, 50), so the corner will go to (40,
    // 40).
    CSprite* s = Add(20, 20, 0, 36, 36);
    view->EnableSnapToGrid(true);
    EXPECT_EQ(CPoint(s->GetX(), s->GetY()), CPoint(40, 40)) << "switching on snaps what is there";
    CSprite* t = Add(20, 20, 0, 123, 124);
    EXPECT_EQ(CPoint(t->GetX(), t->GetY()), CPoint(120, 120));
    EXPECT_TRUE(view->SetGridSpace(CSize(25, 25)));
    EXPECT_FALSE(view->SetGridSpace(CSize(25, 25))) << "unchanged";
    // The centre (50, 50) is also a multiple of 25, so this sprite stays, while the other goes
    // from centre 130 to 125 and its corner to 115.
    EXPECT_EQ(CPoint(s->GetX(), s->GetY()), CPoint(40, 40));
    EXPECT_EQ(CPoint(t->GetX(), t->GetY()), CPoint(115, 115));

    view->SetSurface(&surface);
    view->OnLButtonDown(MK_LBUTTON, CPoint(125, 125));
    // A drag by (36, 13) takes the centre from (125, 125) to (161, 138). The nearest multiples of
    // 25 are 150 and 150, which puts the corner at (140, 140).
    view->OnMouseMove(MK_LBUTTON, CPoint(161, 138));
    view->OnLButtonUp(0, CPoint(161, 138));
    EXPECT_EQ(CPoint(t->GetX(), t->GetY()), CPoint(140, 140)) << "snapped after the drag";
    EXPECT_TRUE(view->GetFocusOutlines().empty()) << "no outline left where it was snapped from";
}

TEST_F(ViewTest, PrintingCentresTheCanvasAtAnIntegerFactor) {
    // The canvas plus 20 goes 3.05 times into 2500 and 5.3 times into 3300. The smaller one
    // counts, and its fraction is dropped.
    EXPECT_EQ(view->GetPrintFactor(CSize(2500, 3300)), 3.0);
    EXPECT_EQ(view->GetPrintFactor(CSize(820, 620)), 1.0);
    // Smaller than the canvas plus 20: shrink to fit rather than print nothing.
    double f = view->GetPrintFactor(CSize(600, 800));
    // 580 / 800 = 0.725 lies within these bounds, while 600 / 800 = 0.75, with no room kept for
    // the 20, would not.
    EXPECT_GT(f, 0.7);
    EXPECT_LT(f, 0.73);
    // A page smaller than the margin of 20 must still give a positive factor, neither zero nor
    // negative.
    EXPECT_GT(view->GetPrintFactor(CSize(10, 10)), 0.0);
}

TEST_F(ViewTest, LeftDragMovesTheSelectionAndReportsIt) {
    view->SetSurface(&surface);
    CSprite* s = Add(20, 20, Hex(255, 0, 0), 100, 100);
    // Draws the whole canvas first, so the pixel checks after the drag start from a complete
    // picture.
    view->Render(nullptr);
    view->OnLButtonDown(MK_LBUTTON, CPoint(105, 105));
    EXPECT_TRUE(view->IsCaptured());
    EXPECT_TRUE(surface.captured);
    EXPECT_EQ(view->GetActiveLayer(), Canvas());
    ASSERT_EQ(view->selectionChanges.size(), 1u);
    EXPECT_EQ(view->selectionChanges[0].object, s);
    // The rectangle is the pressed object's box, not a box around the mouse point.
    EXPECT_EQ(view->GetMouseDownRect(), CRect(100, 100, 120, 120));
    view->OnMouseMove(MK_LBUTTON, CPoint(135, 125));
    // During the drag the sprite is shown as one outline, which the release must take away again.
    EXPECT_EQ(view->GetFocusOutlines().size(), 1u);
    view->OnLButtonUp(0, CPoint(135, 125));
    EXPECT_FALSE(view->IsCaptured());
    EXPECT_FALSE(surface.captured);
    EXPECT_EQ(view->moves, 1);
    // Capture ends before the move is reported, so a handler that opens a dialog or starts another
    // action does not find the mouse still held.
    EXPECT_FALSE(view->captureDuringMove) << "the flag reads false during the report";
    EXPECT_TRUE(view->GetFocusOutlines().empty());
    EXPECT_EQ(Pixel(105, 105), RGB(255, 255, 255));
    // The drag by (30, 25) puts the sprite at (130, 125), so this pixel is in its top row, and the
    // old place is back to white.
    EXPECT_EQ(Pixel(135, 125), RGB(255, 0, 0));

    // A click without a move reports no move; a click on empty canvas
    // unselects.
    view->OnLButtonDown(MK_LBUTTON, CPoint(135, 125));
    view->OnLButtonUp(0, CPoint(135, 125));
    EXPECT_EQ(view->moves, 1);
    view->OnLButtonDown(MK_LBUTTON, CPoint(400, 400));
    EXPECT_EQ(view->GetActiveLayer(), nullptr);
    EXPECT_EQ(view->selectionChanges.back().object, nullptr);
    // Unselecting is reported as well, with a null object and layer 0.
    EXPECT_EQ(view->selectionChanges.back().layer, 0);
    EXPECT_FALSE(view->IsCaptured());
}

TEST_F(ViewTest, RightClickSelectsWithoutDragAndDoubleClickReports) {
    view->SetSurface(&surface);
    CSprite* s = Add(20, 20, 0, 100, 100);
    // The return value says whether default processing should follow: false when an object was
    // hit, true on empty canvas. Either way the selection is updated.
    EXPECT_FALSE(view->OnRButtonDown(MK_RBUTTON, CPoint(110, 110))) << "handled here";
    EXPECT_FALSE(view->IsCaptured());
    EXPECT_FALSE(surface.captured);
    EXPECT_EQ(Canvas()->GetSelectedGObject(), s);
    EXPECT_EQ(view->selectionChanges.back().object, s);
    EXPECT_TRUE(view->OnRButtonDown(MK_RBUTTON, CPoint(500, 500))) << "empty: default processing";
    EXPECT_EQ(Canvas()->GetSelectedGObject(), nullptr);

    // The point lies on the sprite, yet nothing is reported, because the report is about the
    // current selection.
    view->OnLButtonDblClk(0, CPoint(110, 110));
    EXPECT_TRUE(view->doubleClicks.empty()) << "nothing selected";
    view->SelectGObject(s, 4);
    view->OnLButtonDblClk(0, CPoint(110, 110));
    ASSERT_EQ(view->doubleClicks.size(), 1u);
    EXPECT_EQ(view->doubleClicks[0].object, s);
    EXPECT_EQ(view->doubleClicks[0].layer, 4);
}

TEST_F(ViewTest, ArrowKeysWalkTheListWithoutWrapping) {
    // New objects go to the head of the list, so it reads third, second, first. Right and Down
    // walk towards the tail, Left and Up towards the head.
    CSprite* first = Add(10, 10, 0, 10, 10);
    CSprite* second = Add(10, 10, 0, 30, 10);
    CSprite* third = Add(10, 10, 0, 50, 10); // the head: topmost
    view->SelectGObject(third, 4);
    view->OnKeyDown(VK_RIGHT, 1, 0);
    EXPECT_EQ(Canvas()->GetSelectedGObject(), second);
    view->OnKeyDown(VK_DOWN, 1, 0);
    EXPECT_EQ(Canvas()->GetSelectedGObject(), first);
    view->OnKeyDown(VK_RIGHT, 1, 0);
    EXPECT_EQ(Canvas()->GetSelectedGObject(), first) << "no wrap at the tail";
    view->OnKeyDown(VK_LEFT, 1, 0);
    view->OnKeyDown(VK_UP, 1, 0);
    EXPECT_EQ(Canvas()->GetSelectedGObject(), third);
    view->OnKeyDown(VK_UP, 1, 0);
    EXPECT_EQ(Canvas()->GetSelectedGObject(), third) << "no wrap at the head";
    // Other keys leave the selection alone.
    view->OnKeyDown('A', 1, 0);
    EXPECT_EQ(Canvas()->GetSelectedGObject(), third);
}

TEST_F(ViewTest, DraggingAHandleResizesTheSprite) {
    view->SetSurface(&surface);
    CSprite* s = Add(40, 40, Hex(0, 0, 255), 100, 100);
    s->EnableResizeable(true);
    // The press below falls just outside the sprite's box, so it needs the handles that come with
    // the selection.
    view->SelectGObject(s, 4);
    // Handle 3 is centred on the bottom-right corner (140, 140).
    view->OnLButtonDown(MK_LBUTTON, CPoint(141, 141));
    // A handle wins over the canvas, and the tracker layer then receives the rest of the drag.
    EXPECT_EQ(view->GetActiveLayer(), view->GetTrackerLayer());
    EXPECT_EQ(s->GetResizeRect(), CRect(100, 100, 140, 140));
    view->OnMouseMove(MK_LBUTTON, CPoint(171, 161));
    EXPECT_EQ(view->GetFocusOutlines().size(), 1u);
    view->OnLButtonUp(0, CPoint(171, 161));
    // The corner moves by the mouse's travel of (30, 20) from (140, 140), not to the mouse itself,
    // so a press one pixel off the corner causes no jump.
    EXPECT_EQ(s->GetRect(), CRect(100, 100, 170, 160));
    EXPECT_EQ(view->moves, 1);
    EXPECT_TRUE(view->GetFocusOutlines().empty());
    CPoint p;
    ASSERT_TRUE(view->GetTrackerLayer()->GetTrackerPosition(3, p));
    // The position is the handle's top-left, 3 pixels up and left of the corner (170, 160).
    EXPECT_EQ(p, CPoint(167, 157)) << "handles rebuilt around the new shape";
    view->Render(nullptr);
    // This pixel lies outside the old box, so it is blue only if the picture was stretched to the
    // new size.
    EXPECT_EQ(Pixel(165, 150), RGB(0, 0, 255));
}

TEST_F(ViewTest, DraggingALinePointMovesIt) {
    view->SetSurface(&surface);
    CLine* line = MakeLine({CPoint(100, 100), CPoint(200, 100)}, 1, RGB(0, 0, 0));
    view->AddWire(line, 4);
    view->SelectGObject(line, 4);
    // Point handles are numbered from 100 in the order of the points, so 101 is the second point.
    // The drag by (0, 50) takes it from (200, 100) to (200, 150).
    view->OnLButtonDown(MK_LBUTTON, CPoint(201, 101)); // handle 101
    view->OnMouseMove(MK_LBUTTON, CPoint(201, 151));
    view->OnLButtonUp(0, CPoint(201, 151));
    EXPECT_EQ(line->GetPoints()[1], CPoint(200, 150));
    view->Render(nullptr);
    // (150, 125) is the middle of the new line and (150, 100) was the middle of the old one.
    EXPECT_EQ(Pixel(150, 125), RGB(0, 0, 0)) << "the wire bitmap follows";
    EXPECT_EQ(Pixel(150, 100), RGB(255, 255, 255));
}

TEST_F(ViewTest, FocusOutlinesFollowTheZoom) {
    view->SetSurface(&surface);
    view->ZoomIn();
    surface.scroll = CPoint(10, 0);
    CEllipse e;
    e.SetPosition(CPoint(100, 50));
    e.SetSize(CSize(44, 24)); // ellipse (102, 52) 40 x 20
    ASSERT_TRUE(e.DrawFocus(view.get()));
    ASSERT_EQ(view->GetFocusOutlines().size(), 1u);
    // The left edge is 102 * 2 - 10 = 194 and the top 52 * 2 = 104. The outline follows the
    // ellipse, not the bounding box around it.
    EXPECT_EQ(view->GetFocusOutlines()[0].GetShapes()[0].rect, CRect(194, 104, 274, 144));
    // Drawing focus works as a toggle, so calls must come in pairs with the shape, zoom and scroll
    // unchanged in between.
    e.DrawFocus(view.get());
    EXPECT_TRUE(view->GetFocusOutlines().empty()) << "drawn twice: erased";

    std::unique_ptr<CLine> line(MakeLine({CPoint(5, 5), CPoint(50, 5)}));
    line->DrawFocus(view.get());
    EXPECT_EQ(view->GetFocusOutlines()[0].GetShapes()[0].points,
              (std::vector<CPoint>{CPoint(0, 10), CPoint(90, 10)}));
}

TEST_F(ViewTest, MoveGObjectRedrawsBothPlacesAndMovesHandles) {
    view->SetSurface(&surface);
    CSprite* s = Add(20, 20, Hex(0, 255, 0), 10, 10);
    s->EnableResizeable(true);
    view->Render(nullptr);
    view->SelectGObject(s, 4);
    surface.invalidated.clear();
    // Moving to the same place counts as success, although nothing is redrawn.
    EXPECT_TRUE(view->MoveGObject(s, 4, CPoint(10, 10), CSize(), false));
    EXPECT_TRUE(surface.invalidated.empty()) << "unchanged: nothing drawn";
    EXPECT_TRUE(view->MoveGObject(s, 4, CPoint(300, 200), CSize(30, 30), true));
    EXPECT_EQ(s->GetRect(), CRect(300, 200, 330, 230));
    EXPECT_EQ(Pixel(15, 15), RGB(255, 255, 255));
    // At the old size of 20 the sprite would end at 320, so green here shows that the new size
    // took effect.
    EXPECT_EQ(Pixel(325, 225), RGB(0, 255, 0));
    CPoint p;
    view->GetTrackerLayer()->GetTrackerPosition(0, p);
    // Handle 0 sits on the top-left corner, 3 pixels up and left of (300, 200).
    EXPECT_EQ(p, CPoint(297, 197));
    EXPECT_FALSE(view->MoveGObject(s, 0, CPoint(1, 1), CSize(), false)) << "grid layer";
    EXPECT_FALSE(view->MoveGObject(nullptr, 4, CPoint(1, 1), CSize(), false));
}

TEST_F(ViewTest, BitmapTypesOfViewAndLayers) {
    Add(10, 10, Hex(255, 0, 0), 10, 10);
    EXPECT_TRUE(view->SetDIBType(bitmark::DIB_SCREEN8));
    EXPECT_EQ(view->GetDIBType(), bitmark::DIB_SCREEN8);
    EXPECT_FALSE(view->SetDIBType(bitmark::DIB_NONE)) << "neither 8 nor 24 bits";
    EXPECT_FALSE(view->SetDIBType(42));
    EXPECT_TRUE(view->SetDIBType(bitmark::DIB_GRAY8, 4));
    // The request succeeds but is capped at the view's own type, so callers must read the type
    // back to know what they got.
    EXPECT_TRUE(view->SetDIBType(bitmark::DIB_RGB24, 4));
    EXPECT_EQ(view->GetDIBType(4), bitmark::DIB_SCREEN8) << "no deeper than the view";
    // The view has to go to 24 bits first; its layer can then keep a grey bitmap beneath it.
    EXPECT_TRUE(view->SetDIBType(bitmark::DIB_RGB24));
    EXPECT_TRUE(view->SetDIBType(bitmark::DIB_GRAY8, 4));
    EXPECT_EQ(view->GetDIBType(4), bitmark::DIB_GRAY8);
    view->Render(nullptr);
    COLORREF c = Pixel(15, 15);
    // The sprite is pure red, so equal red and green values can come only from the conversion to
    // grey.
    EXPECT_EQ(GetRValue(c), GetGValue(c)) << "grey layer on a colour view";
    EXPECT_FALSE(view->SetDIBType(bitmark::DIB_RGB24, 77));

    // On a display of 256 colours a 24-bit request falls back to type 3.
    bitmark::SetScreenBitsPixelOverride(8);
    RecordingView small;
    EXPECT_EQ(small.GetDIBType(), bitmark::DIB_RGB24) << "no bitmap yet when first asked";
    // Goes to grey first, so that the 24-bit request is a real change of type and not a repeat of
    // the current one.
    EXPECT_TRUE(small.SetDIBType(bitmark::DIB_GRAY8));
    EXPECT_TRUE(small.SetDIBType(bitmark::DIB_RGB24));
    EXPECT_EQ(small.GetDIBType(), bitmark::DIB_SCREEN8);
    // The override is set outside any view, so it is put back to 0 before later tests run.
    bitmark::SetScreenBitsPixelOverride(0);
    EXPECT_EQ(small.DoRealizePalette(true), 0);
}

TEST_F(ViewTest, SetSizeResizesCanvasAndKeepsObjectsInside) {
    view->SetSurface(&surface);
    CSprite* s = Add(50, 50, 0, 700, 500);
    CLine* line = MakeLine({CPoint(10, 10), CPoint(750, 550)});
    view->AddWire(line, 4);
    EXPECT_TRUE(view->SetSize(CSize(400, 300)));
    EXPECT_EQ(view->GetCanvasSize(), CSize(400, 300));
    EXPECT_EQ(view->GetDIB()->GetSize(), CSize(400, 300));
    EXPECT_EQ(surface.scrollSizes, CSize(400, 300));
    // The sprite keeps its size and moves in: 400 - 50 = 350 and 300 - 50 = 250.
    EXPECT_EQ(s->GetRect(), CRect(350, 250, 400, 300));
    // A wire is not shifted as a whole; each point outside is clamped, and the edge itself is
    // allowed.
    EXPECT_EQ(line->GetPoints()[1], CPoint(400, 300));
    // The layer's wire bitmap has to change size along with the view's bitmap.
    EXPECT_EQ(Canvas()->GetWireBitmap().GetSize(), CSize(400, 300));
    // An empty side and an oversized one are both refused.
    EXPECT_FALSE(view->SetSize(CSize(0, 300)));
    EXPECT_FALSE(view->SetSize(CSize(100000, 300)));
    EXPECT_EQ(view->GetCanvasSize(), CSize(400, 300)) << "a refused size keeps the canvas";
}

TEST_F(ViewTest, FocusReachesTheLayersAndTheSelectedLook) {
    view->SetSurface(&surface);
    CSprite* s = Add(20, 20, 0, 10, 10);
    s->EnableHighlight(true);
    view->SelectGObject(s, 4);
    view->OnSetFocus();
    EXPECT_TRUE(view->HaveFocus());
    view->OnKillFocus();
    EXPECT_FALSE(view->HaveFocus());
    // Losing the focus changes how the selection looks, not the selection itself.
    EXPECT_TRUE(s->IsSelected()) << "still selected, with the unfocused look";
}
