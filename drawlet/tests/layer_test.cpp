// Layers: grid dots, placement, z-order, hit order, selection, handles and
// dragging, checked on a view without a window (a recording surface stands
// in where the window matters).
#include <gtest/gtest.h>

#include <memory>

#include "fixtures.h"

using namespace drawlet;
using namespace fixtures;

namespace {

// Gives each test a view of its own without a window, and short helpers to add sprites, reach a
// canvas layer and read the composed bitmap. The surface is attached only by the tests that call
// SetSurface, those that check cursors or outlines.
struct LayerTest : ::testing::Test {
    std::unique_ptr<RecordingView> view = std::make_unique<RecordingView>();
    FakeSurface surface;
    // Pictures the sprites point at; they outlive the view.
    std::vector<std::vector<uint8_t>> pictures;

    // Makes the pixel data for one sprite and keeps it in the fixture, since sprites point at the
    // bytes. The reserve keeps returned references valid for the first 64 pictures. Past that the
    // outer vector reallocates and moves its elements: the byte buffers keep their addresses, so
    // sprites are unaffected, but a reference held by a test would dangle.
    const std::vector<uint8_t>& Picture(int w, int h, uint32_t rgb) {
        pictures.reserve(64);
        pictures.push_back(Solid(w, h, rgb));
        return pictures.back();
    }
    // Hands the new sprite to the view's layer; the returned pointer is for checks, not for
    // deleting. A position of (0, 0) lets the layer choose a cell, so tests that need a known
    // place pass another one. It uses EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    CSprite* Add(int w, int h, uint32_t rgb, int x, int y, WORD layer = 4) {
        CSprite* s = MakeSprite(Picture(w, h, rgb), x, y);
        EXPECT_TRUE(view->AddSprite(s, layer));
        return s;
    }
    // The cast gives null when the id names no layer or one of another kind, so the tests use it
    // with layers that hold sprites and wires.
    CCanvasGLayer* Canvas(WORD id = 4) { return dynamic_cast<CCanvasGLayer*>(view->GetLayer(id)); }
    // Reads the view's composed bitmap, which changes only when something is rendered; tests call
    // Render or rely on an operation that re-renders by itself.
    COLORREF Pixel(int x, int y) { return view->GetDIB()->GetPixelColor(x, y); }
};

} // namespace

// With a spacing of 10 and a clip starting at x = 5, the dot at (0, 0) must stay away while (10,
// 0) is drawn. The white pixel at (15, 10) shows that there is no dot halfway between two grid
// points.
TEST(GridLayer, DotsAtGridPointsInsideTheClipOnly) {
    CDIB target;
    target.Create(35, 25, bitmark::DIB_RGB24);
    CGridGLayer grid;
    EXPECT_FALSE(grid.Render(&target, nullptr)) << "disabled: draws nothing";
    EXPECT_EQ(target.GetPixelColor(0, 0), RGB(255, 255, 255));
    grid.Enable(true);
    grid.SetGridSpace(CPoint(10, 10));
    CRect clip(5, 0, 35, 25);
    EXPECT_TRUE(grid.Render(&target, &clip));
    EXPECT_EQ(target.GetPixelColor(0, 0), RGB(255, 255, 255)) << "left of the clip";
    for (CPoint p : {CPoint(10, 0), CPoint(20, 0), CPoint(30, 10), CPoint(10, 20)})
        EXPECT_EQ(target.GetPixelColor(p.x, p.y), RGB(0, 0, 0)) << p.x << "," << p.y;
    EXPECT_EQ(target.GetPixelColor(11, 0), RGB(255, 255, 255));
    EXPECT_EQ(target.GetPixelColor(15, 10), RGB(255, 255, 255));

    CDIB pal;
    pal.Create(12, 12, bitmark::DIB_PAL8);
    // A spacing of zero or less could not step across the target, so the layer raises it to 1 in
    // each direction.
    grid.SetGridSpace(CPoint(0, -4));
    CPoint space;
    grid.GetGridSpace(space);
    EXPECT_EQ(space, CPoint(1, 1)) << "spacings below 1 become 1";
    grid.SetGridSpace(CPoint(5, 5));
    grid.Render(&pal, nullptr);
    EXPECT_EQ(*pal.GetPixelAddress(5, 10), 0) << "palette index 0";
    EXPECT_NE(*pal.GetPixelAddress(6, 10), 0);
}

// A 32-pixel sprite is centred in a cell of 40, which leaves 4 on each side. The canvas is 800 x
// 600, so there are 20 columns and 15 rows. The 300th sprite lands in column 19, row 14, at 19 *
// 40 + 4 = 764 and 14 * 40 + 4 = 564, and the next one starts over on top of the first.
TEST_F(LayerTest, PlacementFillsCellsRowByRow) {
    CSprite* a = Add(32, 32, Hex(1, 1, 1), 0, 0);
    CSprite* b = Add(32, 32, Hex(1, 1, 1), 0, 0);
    EXPECT_EQ(CPoint(a->GetX(), a->GetY()), CPoint(4, 4)) << "cells of 40 x 40";
    EXPECT_EQ(CPoint(b->GetX(), b->GetY()), CPoint(44, 4));
    EXPECT_EQ(Canvas()->GetCellSize(), CSize(32, 32));
    // 20 cells fill the 800-pixel row; the 21st wraps.
    CSprite* last = nullptr;
    for (int i = 2; i < 21; ++i)
        last = Add(32, 32, Hex(1, 1, 1), 0, 0);
    EXPECT_EQ(CPoint(last->GetX(), last->GetY()), CPoint(4, 44));
    // Past the bottom (15 rows of 40): back to the first cell.
    for (int i = 21; i < 20 * 15; ++i)
        last = Add(32, 32, Hex(1, 1, 1), 0, 0);
    EXPECT_EQ(CPoint(last->GetX(), last->GetY()), CPoint(764, 564));
    last = Add(32, 32, Hex(1, 1, 1), 0, 0);
    EXPECT_EQ(CPoint(last->GetX(), last->GetY()), CPoint(4, 4));
}

// A given position is kept as far as the sprite still fits: x is limited to 800 - 32 = 768, y to
// 600 - 20 = 580, and negative values become 0. A sprite wider than the canvas cannot fit at any
// x, so it is scaled down instead.
TEST_F(LayerTest, PlacementKeepsSpritesInsideAndShrinksWideOnes) {
    CSprite* edge = Add(32, 32, Hex(1, 1, 1), 790, 10);
    EXPECT_EQ(edge->GetX(), 768);
    EXPECT_EQ(edge->GetY(), 10);
    CSprite* low = Add(20, 20, Hex(1, 1, 1), -5, 590);
    EXPECT_EQ(CPoint(low->GetX(), low->GetY()), CPoint(0, 580));
    CSprite* wide = Add(900, 20, Hex(1, 1, 1), 50, 50);
    EXPECT_EQ(wide->GetX(), 0);
    EXPECT_EQ(wide->GetWidth(), 800) << "shrunk to the view's width";
}

// The average of 10 and 30 is 20, and the cells come out at 30 x 30. The first sprite is centred
// in the first cell at (30 - 10) / 2 = 10; the second fills its cell exactly and starts at x = 30.
TEST_F(LayerTest, AutoArrangeUsesTheAverageCell) {
    CSprite* a = Add(10, 10, Hex(1, 1, 1), 300, 300);
    CSprite* b = Add(30, 30, Hex(1, 1, 1), 100, 100);
    Canvas()->AutoArrangeSprites();
    EXPECT_EQ(Canvas()->GetCellSize(), CSize(20, 20));
    // Cells of 30 x 30, walked from the tail (the first added).
    EXPECT_EQ(CPoint(a->GetX(), a->GetY()), CPoint(10, 10));
    EXPECT_EQ(CPoint(b->GetX(), b->GetY()), CPoint(30, 0));
}

// The sprites overlap from (15, 15) to (29, 29), so the pixel at (17, 17) shows which one is on
// top. After the first Render there is no further call to it: a successful reorder has to redraw
// the bitmap itself. A false answer means there was nothing to move, or no such object or layer.
TEST_F(LayerTest, ZOrderHeadIsOnTop) {
    CSprite* red = Add(20, 20, Hex(255, 0, 0), 10, 10);
    CSprite* blue = Add(20, 20, Hex(0, 0, 255), 15, 15);
    view->Render(nullptr);
    EXPECT_EQ(Pixel(17, 17), RGB(0, 0, 255)) << "the last added is on top";
    EXPECT_FALSE(view->BringForward(blue, 4)) << "already the topmost";
    EXPECT_FALSE(view->BringToFront(blue, 4));
    EXPECT_FALSE(view->BringToBack(red, 4));
    EXPECT_TRUE(view->BringForward(red, 4));
    EXPECT_EQ(Pixel(17, 17), RGB(255, 0, 0));
    EXPECT_TRUE(view->BringBackward(red, 4));
    EXPECT_EQ(Pixel(17, 17), RGB(0, 0, 255));
    EXPECT_TRUE(view->BringToBack(blue, 4));
    EXPECT_EQ(Pixel(17, 17), RGB(255, 0, 0));
    EXPECT_FALSE(view->BringForward(nullptr, 4));
    EXPECT_FALSE(view->BringForward(red, 9)) << "no such layer";

    // The list is walked from the topmost sprite down, so after the last reorder red comes before
    // blue, and the call past the tail answers false.
    POSITION pos;
    CSprite* s;
    ASSERT_TRUE(Canvas()->GetHeadSpritePosition(pos));
    ASSERT_TRUE(Canvas()->GetNextSprite(s, pos));
    EXPECT_EQ(s, red);
    ASSERT_TRUE(Canvas()->GetNextSprite(s, pos));
    EXPECT_EQ(s, blue);
    EXPECT_FALSE(Canvas()->GetNextSprite(s, pos));
}

// The wire covers y = 49 to 51 and the sprite (90, 40) to (109, 59), so they cross at (95, 50).
// Within one layer sprites are drawn over wires, and the hit test follows the same order, so what
// the user sees on top is what gets selected.
TEST_F(LayerTest, WiresLieBelowSpritesAndASpriteWinsTheHit) {
    CLine* line = MakeLine({CPoint(0, 50), CPoint(200, 50)}, 3, RGB(0, 160, 0));
    ASSERT_TRUE(view->AddWire(line, 4));
    CSprite* sprite = Add(20, 20, Hex(255, 0, 0), 90, 40);
    view->Render(nullptr);
    EXPECT_EQ(Pixel(50, 50), RGB(0, 160, 0));
    EXPECT_EQ(Pixel(50, 49), RGB(0, 160, 0)) << "three pixels wide";
    EXPECT_EQ(Pixel(50, 52), RGB(255, 255, 255));
    EXPECT_EQ(Pixel(95, 50), RGB(255, 0, 0)) << "the sprite covers the wire";
    // Only the wire, sprite and background colours may occur around the wire. A blended edge pixel
    // would be a fourth colour, and so would count here.
    int fringe = 0;
    for (int x = 0; x < 200; ++x)
        for (int y = 45; y < 56; ++y) {
            COLORREF c = Pixel(x, y);
            if (c != RGB(0, 160, 0) && c != RGB(255, 0, 0) && c != RGB(255, 255, 255))
                ++fringe;
        }
    EXPECT_EQ(fringe, 0) << "wires are drawn without antialiasing";

    WORD id = 0;
    // HitTest also selects what it finds, which is why the selected object is read after each
    // call.
    ASSERT_TRUE(Canvas()->HitTest(0, CPoint(95, 50), id));
    EXPECT_EQ(Canvas()->GetSelectedGObject(), sprite);
    ASSERT_TRUE(Canvas()->HitTest(0, CPoint(150, 51), id));
    EXPECT_EQ(Canvas()->GetSelectedGObject(), line);
}

TEST_F(LayerTest, WireTouchingTheCanvasEdgeIsRedrawnInPlace) {
    // The line's box starts left of and above the canvas (its tolerance), so
    // the areas re-rendered for it do too.
    CLine* line = MakeLine({CPoint(0, 0), CPoint(0, 100)}, 1, RGB(0, 0, 0));
    ASSERT_TRUE(view->AddWire(line, 4));
    CRect box = line->GetRect();
    EXPECT_LT(box.left, 0);
    // Passes the box with its negative left and top as it is. The wire must still be drawn at x =
    // 0; a drawing origin taken from the unclipped box would move it to the right and blacken one
    // of the pixels checked below.
    ASSERT_TRUE(Canvas()->RenderWire(&box));
    view->Render(nullptr);
    EXPECT_EQ(Pixel(0, 50), RGB(0, 0, 0));
    EXPECT_EQ(Pixel(2, 50), RGB(255, 255, 255)) << "not shifted by the clip's offset";
    EXPECT_EQ(Pixel(1, 50), RGB(255, 255, 255));
    // The wire passes through the canvas's top-left pixel; what lies below
    // still shows around it.
    view->ShowGrid(true);
    view->Render(nullptr);
    EXPECT_EQ(Pixel(10, 10), RGB(0, 0, 0)) << "a grid dot below the wire layer";
    EXPECT_EQ(Pixel(11, 10), RGB(255, 255, 255));
}

// An object shows its selection in one of two ways: with highlight enabled it changes its own
// picture, and with resizing enabled it gets handles. Selecting one object must undo the look of
// the previous one, and every selection is reported to the view with its layer.
TEST_F(LayerTest, SelectionShowsHandlesOrTheSelectedLook) {
    CSprite* plain = Add(20, 20, Hex(0, 0, 0), 10, 10);
    plain->EnableHighlight(true);
    CSprite* sized = Add(40, 20, Hex(0, 0, 0), 100, 100);
    sized->EnableResizeable(true);
    CTrackerGLayer* trackers = view->GetTrackerLayer();

    ASSERT_TRUE(view->SelectGObject(plain, 4));
    EXPECT_TRUE(plain->IsSelected()) << "its own selected look";
    EXPECT_EQ(trackers->GetTrackerCount(), 0);
    ASSERT_EQ(view->selectionChanges.size(), 1u);
    EXPECT_EQ(view->selectionChanges[0].object, plain);
    EXPECT_EQ(view->selectionChanges[0].layer, 4);

    ASSERT_TRUE(view->SelectGObject(sized, 4));
    EXPECT_FALSE(plain->IsSelected()) << "the previous selection is unselected";
    EXPECT_EQ(trackers->GetTrackedLayer(), Canvas());
    // Four corners plus the top and bottom middles make 6. The height of 20 is too small for
    // handles in the middle of the sides.
    EXPECT_EQ(trackers->GetTrackerCount(), 6) << "40 wide: top and bottom middles too";
    ASSERT_TRUE(view->SelectGObject(sized, 4));
    EXPECT_EQ(trackers->GetTrackerCount(), 6) << "selecting again does not add handles";
    view->Render(nullptr);
    EXPECT_EQ(Pixel(97, 97), RGB(0, 0, 0)) << "handle frame at the corner";
    EXPECT_EQ(Pixel(99, 99), RGB(255, 255, 255)) << "handle inside";

    EXPECT_TRUE(Canvas()->UnselectGObject());
    EXPECT_EQ(trackers->GetTrackerCount(), 0);
    EXPECT_FALSE(Canvas()->UnselectGObject());
    EXPECT_FALSE(Canvas()->SelectGObject(nullptr));
    CSprite stranger;
    EXPECT_FALSE(Canvas()->SelectGObject(&stranger)) << "not in this layer";
}

TEST_F(LayerTest, TheViewMayDrawTheSelectedLookItself) {
    // Returning true from OnSelectGObject tells the layer that the view has taken care of the
    // selected look, so the layer leaves the sprite unchanged.
    struct OwnLook : RecordingView {
        int asked = 0;
        bool OnSelectGObject(CGObject*, WORD, bool) override {
            ++asked;
            return true;
        }
    };
    auto own = std::make_unique<OwnLook>();
    auto bytes = Solid(10, 10, Hex(0, 0, 0));
    CSprite* s = MakeSprite(bytes, 5, 5);
    s->EnableHighlight(true);
    own->AddSprite(s, 4);
    own->SelectGObject(s, 4);
    EXPECT_EQ(own->asked, 1);
    EXPECT_FALSE(s->IsSelected()) << "the object's own look is not applied";
}

// The sprite spans (100, 100) to (140, 140). Handle 6 marks the middle of its top edge and starts
// at (117, 97), so (120, 99) is on it, while (60, 60) is off all handles. No button is down, so
// only the cursor may change.
TEST_F(LayerTest, HoveringAHandleChangesTheCursorAndLeavingRestoresIt) {
    view->SetSurface(&surface);
    CSprite* s = Add(40, 40, Hex(0, 0, 0), 100, 100);
    s->EnableResizeable(true);
    view->SelectGObject(s, 4);
    CTrackerGLayer* trackers = view->GetTrackerLayer();
    trackers->OnMouseMove(0, CPoint(140, 140)); // handle 3 spans 137..143
    EXPECT_EQ(surface.cursor, IDC_SIZENWSE);
    EXPECT_TRUE(trackers->IsCursorChanged());
    EXPECT_EQ(trackers->GetActiveTracker(), nullptr) << "hovering does not start a drag";
    trackers->OnMouseMove(0, CPoint(120, 99)); // handle 6
    EXPECT_EQ(surface.cursor, IDC_SIZENS);
    trackers->OnMouseMove(0, CPoint(60, 60));
    EXPECT_EQ(surface.cursor, IDC_ARROW);
    EXPECT_FALSE(trackers->IsCursorChanged());
}

// Removing the selected object must also clear the selection, report that with a null object,
// leave no active layer and redraw the area. Otherwise the view would go on pointing at an object
// that is no longer in it.
TEST_F(LayerTest, RemoveAndReplaceKeepListsAndSelectionRight) {
    CSprite* a = Add(10, 10, Hex(255, 0, 0), 10, 10);
    CSprite* b = Add(10, 10, Hex(0, 255, 0), 30, 10);
    view->Render(nullptr);
    EXPECT_EQ(Pixel(15, 15), RGB(255, 0, 0));
    view->SelectGObject(a, 4);
    view->selectionChanges.clear();
    ASSERT_TRUE(view->RemoveGObject(a, 4));
    ASSERT_EQ(view->selectionChanges.size(), 1u);
    EXPECT_EQ(view->selectionChanges[0].object, nullptr);
    EXPECT_EQ(view->GetActiveLayer(), nullptr);
    EXPECT_EQ(Canvas()->GetSpriteCount(), 1);
    EXPECT_EQ(Pixel(15, 15), RGB(255, 255, 255)) << "re-rendered without it";
    EXPECT_FALSE(Canvas()->RemoveGObject(nullptr));
    EXPECT_FALSE(view->RemoveGObject(b, 7)) << "no such layer";

    // The replacement takes the old one's place in the z-order and selection.
    CSprite* c = MakeSprite(Picture(10, 10, Hex(0, 0, 255)), 30, 10);
    view->SelectGObject(b, 4);
    ASSERT_TRUE(view->ReplaceGObject(c, b, 4, true));
    EXPECT_EQ(Canvas()->GetSelectedGObject(), c);
    EXPECT_EQ(Pixel(35, 15), RGB(0, 0, 255));
    EXPECT_FALSE(view->ReplaceGObject(c, c, 4, true)) << "an object cannot replace itself";
    CLine* line = MakeLine({CPoint(0, 0), CPoint(5, 5)});
    EXPECT_FALSE(view->ReplaceGObject(line, c, 4, false)) << "a wire only replaces a wire";
    // A refused object stays with the caller, so the test deletes the line itself; c was accepted
    // and is left to the layer.
    delete line;
}

TEST_F(LayerTest, SpriteWithoutSourceAsksTheViewToChangeItsType) {
    auto& bytes = Picture(8, 8, Hex(0, 0, 0));
    CSprite* s = MakeSprite(bytes, 10, 10);
    view->AddSprite(s, 4);
    // Drops the sprite's own bytes, so the type change can succeed only if the view lends some.
    // The loan is for the one rebuild: the view is told once to release it, and the sprite must
    // not keep the pointer.
    s->SetSource(nullptr, 0);
    view->source = bytes;
    ASSERT_TRUE(view->SetDIBType(bitmark::DIB_PAL8, 4));
    EXPECT_EQ(s->GetDIBType(), bitmark::DIB_PAL8);
    EXPECT_EQ(view->sourcesReleased, 1);
    EXPECT_EQ(s->GetMemorySource(), nullptr) << "the borrowed source is given back";
}

// The press at (105, 105) grips the sprite 5 pixels in from its corner, and that offset is kept: a
// move to (125, 115) gives (120, 110). At (905, 105) the sprite would start at 900, so it is held
// at 800 - 20 = 780. The position changes during the drag, while the screen shows one outline that
// is replaced on each move and erased on release.
TEST_F(LayerTest, DragWithoutAnimationShowsAnOutlineUntilRelease) {
    view->SetSurface(&surface);
    CSprite* s = Add(20, 20, Hex(0, 0, 0), 100, 100);
    CCanvasGLayer* canvas = Canvas();
    canvas->OnLButtonDown(MK_LBUTTON, CPoint(105, 105));
    EXPECT_EQ(canvas->GetSelectedGObject(), s);
    canvas->OnMouseMove(MK_LBUTTON, CPoint(125, 115));
    EXPECT_EQ(CPoint(s->GetX(), s->GetY()), CPoint(120, 110));
    ASSERT_EQ(view->GetFocusOutlines().size(), 1u);
    EXPECT_EQ(view->GetFocusOutlines()[0].GetShapes()[0].points[0], CPoint(120, 110));
    canvas->OnMouseMove(MK_LBUTTON, CPoint(905, 105)); // kept inside the canvas
    EXPECT_EQ(s->GetX(), 780);
    ASSERT_EQ(view->GetFocusOutlines().size(), 1u) << "the old outline was erased";
    canvas->OnLButtonUp(0, CPoint(905, 105));
    EXPECT_TRUE(view->GetFocusOutlines().empty());
    // Renders the areas that the drag marked as dirty; both the old and the new place have to be
    // among them for the two checks below to hold.
    view->RenderAndDrawDirtyList();
    EXPECT_EQ(Pixel(105, 105), RGB(255, 255, 255)) << "old place cleared";
    EXPECT_EQ(Pixel(785, 105), RGB(0, 0, 0));
}

TEST_F(LayerTest, AnimatedDragRedrawsAsItGoesAndMovesTheHandles) {
    CSprite* s = Add(40, 40, Hex(0, 0, 0), 100, 100);
    s->EnableResizeable(true);
    CCanvasGLayer* canvas = Canvas();
    canvas->EnableAnimate(true);
    canvas->OnLButtonDown(MK_LBUTTON, CPoint(110, 110));
    CPoint handle;
    // The press has already selected the sprite and so created its handles, which is why a
    // position can be read before the first move.
    ASSERT_TRUE(view->GetTrackerLayer()->GetTrackerPosition(0, handle));
    canvas->OnMouseMove(MK_LBUTTON, CPoint(130, 120));
    EXPECT_TRUE(view->GetFocusOutlines().empty()) << "no outline: the picture itself moves";
    EXPECT_FALSE(view->GetDirtyList().empty());
    CPoint moved;
    view->GetTrackerLayer()->GetTrackerPosition(0, moved);
    // The mouse moved by (20, 10), and the handle must follow by the same amount or it would no
    // longer sit on the sprite's corner.
    EXPECT_EQ(moved, CPoint(handle.x + 20, handle.y + 10));
    view->RenderAndDrawDirtyList();
    EXPECT_EQ(Pixel(125, 115), RGB(0, 0, 0));
    EXPECT_EQ(Pixel(105, 105), RGB(255, 255, 255));
}
