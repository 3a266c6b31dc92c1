// The view in a real window (under Xvfb): a map-like scene of icon, text,
// line, ellipse, picture and chart objects on several layers, painted into
// bitmaps and checked at chosen pixels, at zoom 1 and 2, scrolled, and on a
// printed page. Writes screenshots for review into the build tree.
#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/frame.h>
#include <wx/image.h>

#include <string>

#include "fixtures.h"
#include "testing/wxtest.h"

using namespace drawlet;
using namespace fixtures;
using hvtest::ScreenshotDir;
using hvtest::WaitFor;

namespace {

// The initializer runs at static initialization, so the wx environment is registered before
// RUN_ALL_TESTS and is set up ahead of the first test. GoogleTest takes ownership and deletes it;
// the variable exists only so that the call can stand at namespace scope.
const auto* g_env =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("drawlet_gui_render_test"));

// Counts drawing calls, then runs the base drawing, so a test can tell that the window was
// painted. The call names CGView directly, so an OnDraw added to RecordingView would be bypassed
// here.
class CountingView : public RecordingView {
public:
    int paints = 0;
    void OnDraw(wxDC& dc) override {
        ++paints;
        CGView::OnDraw(dc);
    }
};

// The pixel checks compare these exactly, so they must match what SetUp draws. kPicture repeats
// the Hex(230, 0, 0) of pictureBytes; change both together.
constexpr COLORREF kLine = RGB(0, 150, 0);
constexpr COLORREF kEllipse = RGB(0, 0, 220);
constexpr COLORREF kPicture = RGB(230, 0, 0);

// Builds the scene anew for each test and keeps plain pointers to its objects for the checks. The
// objects are handed to the view's layers and the view is a child of the frame, so TearDown
// destroys only the frame. Paint and PaintAll turn the view into an image, and At reads it in the
// same colour type the objects were given.
struct Scene : ::testing::Test {
    wxFrame* frame = nullptr;
    CountingView* view = nullptr;
    // The sprites rebuild their pictures from the caller's bytes, so both arrays are members: they
    // last through TearDown, which a local in SetUp would not.
    std::vector<uint8_t> iconBytes = Icon(32, 32, Hex(255, 0, 255), Hex(40, 40, 40));
    std::vector<uint8_t> pictureBytes = Solid(60, 40, Hex(230, 0, 0));
    CIconSprite* icon = nullptr;
    CFontSprite* text = nullptr;
    CSprite* picture = nullptr;
    CLine* line = nullptr;
    CEllipse* ellipse = nullptr;
    CChartSprite* chart = nullptr;

    // Adds the objects while updates are locked, and selects the picture only after the unlock and
    // the initial update. A failed ASSERT here skips the test body, but TearDown still runs, which
    // is why the frame is created first.
    void SetUp() override {
        frame = new wxFrame(nullptr, wxID_ANY, "drawlet");
        view = new CountingView;
        ASSERT_TRUE(view->Create(frame));
        frame->SetClientSize(640, 480);
        frame->Show();
        view->LockUpdate();
        ASSERT_TRUE(view->SetSize(CSize(640, 480)));
        view->ShowGrid(true);

        // Layer 2: wires.
        line = MakeLine({CPoint(20, 300), CPoint(400, 300), CPoint(500, 200)}, 3, kLine);
        ASSERT_TRUE(view->AddWire(line, 2));
        ellipse = new CEllipse;
        ellipse->SetWireLineWidth(2);
        ellipse->SetColor(kEllipse);
        ellipse->SetPosition(CPoint(300, 40));
        ellipse->SetSize(CSize(120, 80));
        ASSERT_TRUE(view->AddWire(ellipse, 2));

        // Layer 4: icon, text and a picture lying over the line.
        icon = new CIconSprite;
        icon->SetColor(RGB(0, 255, 0));
        ASSERT_TRUE(icon->Create(iconBytes.data(), iconBytes.size(), "router-1", 1));
        icon->SetPosition(60, 60);
        ASSERT_TRUE(view->AddSprite(icon, 4));
        text = new CFontSprite;
        text->SetColor(RGB(0, 0, 0));
        ASSERT_TRUE(text->Create("Core switch", "MS Sans Serif", 12, 1));
        text->SetPosition(60, 160);
        ASSERT_TRUE(view->AddSprite(text, 4));
        picture = MakeSprite(pictureBytes, 150, 280);
        picture->EnableResizeable(true);
        ASSERT_TRUE(view->AddSprite(picture, 4));

        // Layer 6: a chart.
        chart = new CChartSprite;
        SChartDataDesc series{RGB(200, 0, 200), 1, 0, 2};
        chart->AddDataDesc(1, &series);
        std::vector<SChartPoint> pts = {{0, 10}, {25, 60}, {50, 30}, {75, 90}, {100, 40}};
        // The count is passed separately from the pointer and must be changed along with the list
        // of points.
        chart->SetData(1, pts.data(), 5);
        chart->SetSize(CSize(220, 150));
        chart->SetTickLabel(1, 1);
        chart->SetCaption("Response time");
        chart->SetPosition(CPoint(410, 320));
        ASSERT_TRUE(view->AddSprite(chart, 6));

        view->UnlockUpdate();
        view->OnInitialUpdate();
        view->SelectGObject(picture, 4);
        // The new client size takes effect through window events. Without the wait Paint could
        // make a smaller bitmap, and a check such as the one at (639, 479) would read outside it.
        ASSERT_TRUE(WaitFor([&] { return view->GetClientSize().x == 640; }));
    }
    // Destroy on a top-level window defers the delete, so the Yield gives pending events a turn
    // while the picture bytes still exist; members go only after TearDown.
    void TearDown() override {
        frame->Destroy();
        wxTheApp->Yield(true);
    }

    // What the window shows, painted into an image of the client size.
    wxImage Paint() {
        wxBitmap bitmap(view->GetClientSize());
        {
            // The inner scope ends the DC before the conversion, because a bitmap should not be
            // read while it is still selected into a memory DC.
            wxMemoryDC dc(bitmap);
            // Moves the DC's origin by the scroll position, so the image starts at the canvas
            // point now in the window's top-left corner.
            view->DoPrepareDC(dc);
            view->PaintTo(dc);
        }
        return bitmap.ConvertToImage();
    }
    // The whole zoomed canvas as the window would show it unscrolled.
    wxImage PaintAll() {
        // Sized by the zoomed canvas, and painted without DoPrepareDC so that the scroll position
        // has no effect: at zoom 2 the image is 1280 x 960 even though the window shows less.
        wxBitmap bitmap(view->GetWidth(), view->GetHeight());
        {
            wxMemoryDC dc(bitmap);
            view->PaintTo(dc);
        }
        return bitmap.ConvertToImage();
    }
    static COLORREF At(const wxImage& img, int x, int y) {
        return RGB(img.GetRed(x, y), img.GetGreen(x, y), img.GetBlue(x, y));
    }
};

} // namespace

// The chosen points follow from the positions in SetUp. The line is 3 wide around y = 300, so it
// covers 299 to 301 and 302 is white. The ellipse's box is (300, 40)-(420, 120) with its centre at
// (360, 80). Background points avoid multiples of 10 in at least one coordinate, since a grid dot
// there would be black.
TEST_F(Scene, RendersObjectsOnTheirLayersAtChosenPixels) {
    wxImage img = Paint();
    img.SaveFile(ScreenshotDir() + "/drawlet_view.png", wxBITMAP_TYPE_PNG);

    EXPECT_EQ(At(img, 50, 300), kLine) << "the line";
    EXPECT_EQ(At(img, 50, 302), RGB(255, 255, 255));
    EXPECT_EQ(At(img, 360, 42), kEllipse) << "top of the ellipse outline";
    EXPECT_EQ(At(img, 302, 80), kEllipse) << "its left end";
    EXPECT_EQ(At(img, 361, 81), RGB(255, 255, 255)) << "the ellipse is not filled";
    EXPECT_EQ(At(img, 200, 300), kPicture) << "layer 4 lies over the wires of layer 2";
    EXPECT_EQ(At(img, 10, 10), RGB(0, 0, 0)) << "a grid dot";
    EXPECT_EQ(At(img, 11, 10), RGB(255, 255, 255));
    EXPECT_EQ(At(img, 0, 0), RGB(0, 0, 0)) << "the grid shows through the wire layer";

    const auto& l = icon->GetLayout();
    // The circle's centre column in canvas coordinates: sprite x, plus the circle's shift when the
    // caption is wider, plus the radius. With a diameter of 42 that is 81 plus the shift.
    int cx = 60 + l.circleOffset + l.diameter / 2;
    EXPECT_EQ(At(img, cx, 60 + l.diameter / 2), RGB(40, 40, 40)) << "icon in its circle";
    EXPECT_EQ(At(img, cx, 63), RGB(0, 255, 0)) << "circle in the status colour";
    EXPECT_EQ(At(img, 61, 61), RGB(255, 255, 255)) << "the key colour is transparent";
    EXPECT_EQ(At(img, 60 + l.rect.left, 60 + l.rect.top + 3), RGB(75, 75, 75)) << "caption frame";

    // Glyph shapes depend on the font in use, so the text is checked by a minimum count of black
    // pixels rather than at fixed points.
    int ink = 0;
    for (int y = 160; y < 160 + text->GetHeight(); ++y)
        for (int x = 60; x < 60 + text->GetWidth(); ++x)
            ink += At(img, x, y) == RGB(0, 0, 0);
    EXPECT_GT(ink, 30) << "the text";

    // Handles around the selected picture (150, 280)-(210, 320).
    EXPECT_EQ(At(img, 147, 277), RGB(0, 0, 0)) << "handle frame";
    // A handle starts 3 pixels before the point it marks, here at (147, 277), so this pixel is 2
    // in from its frame.
    EXPECT_EQ(At(img, 149, 279), RGB(255, 255, 255)) << "handle inside";
    EXPECT_EQ(At(img, 209, 319), RGB(255, 255, 255)) << "bottom-right handle over the picture";
    // The middle of the top edge is x = 150 + 60 / 2 = 180, and the handle starts 3 before it.
    EXPECT_EQ(At(img, 177, 277), RGB(0, 0, 0)) << "top middle handle (60 > 30)";

    // The chart: border, plot and its series.
    EXPECT_EQ(At(img, 410, 400), RGB(0xC0, 0xC0, 0xC0));
    int series = 0;
    for (int y = 320; y < 470; ++y)
        for (int x = 410; x < 630; ++x)
            series += At(img, x, y) == RGB(200, 0, 200);
    EXPECT_GT(series, 50);

    EXPECT_EQ(At(img, 639, 479), RGB(255, 255, 255));
}

// At zoom 2 a canvas pixel becomes a 2 x 2 block, so the test compares the block's first and last
// pixel with the unzoomed image. For (639, 479) these are (1278, 958) and (1279, 959), the last
// one being the image's corner.
TEST_F(Scene, ZoomedAndScrolledRenders) {
    wxImage one = Paint();
    view->ZoomIn();
    EXPECT_EQ(view->GetVirtualSize(), wxSize(1280, 960));
    wxImage two = PaintAll();
    ASSERT_EQ(two.GetSize(), wxSize(1280, 960));
    two.SaveFile(ScreenshotDir() + "/drawlet_view_zoom2.png", wxBITMAP_TYPE_PNG);
    const auto& l = icon->GetLayout();
    int cx = 60 + l.circleOffset + l.diameter / 2;
    for (CPoint p :
         {CPoint(50, 300), CPoint(360, 42), CPoint(200, 300), CPoint(10, 10), CPoint(147, 277),
          CPoint(149, 279), CPoint(300, 230), CPoint(cx, 63), CPoint(639, 479)}) {
        EXPECT_EQ(At(two, 2 * p.x, 2 * p.y), At(one, p.x, p.y)) << p.x << "," << p.y;
        EXPECT_EQ(At(two, 2 * p.x + 1, 2 * p.y + 1), At(one, p.x, p.y)) << p.x << "," << p.y;
    }

    view->Scroll(100, 50);
    ASSERT_TRUE(WaitFor([&] { return view->GetViewStart() == wxPoint(100, 50); }));
    wxImage scrolled = Paint();
    scrolled.SaveFile(ScreenshotDir() + "/drawlet_view_zoom2_scrolled.png", wxBITMAP_TYPE_PNG);
    for (CPoint p :
         {CPoint(302, 80), CPoint(150, 150), CPoint(cx, 63), CPoint(cx, 81), CPoint(361, 81)}) {
        // Zoom first, then scroll: (302, 80) becomes (504, 110). The scroll position counts in
        // pixels here, not in larger scroll steps.
        int x = 2 * p.x - 100, y = 2 * p.y - 50;
        ASSERT_TRUE(x >= 0 && y >= 0 && x < scrolled.GetWidth() && y < scrolled.GetHeight());
        EXPECT_EQ(At(scrolled, x, y), At(one, p.x, p.y)) << p.x << "," << p.y;
    }
    // A click lands on the canvas point under it, through zoom and scroll:
    // the left end of the ellipse.
    view->OnLButtonDown(MK_LBUTTON, CPoint(2 * 302 - 100, 2 * 80 - 50));
    view->OnLButtonUp(0, CPoint(2 * 302 - 100, 2 * 80 - 50));
    EXPECT_EQ(view->GetLayer(2)->GetSelectedGObject(), ellipse);
}

TEST_F(Scene, WindowPaintsAndMouseEventsReachTheView) {
    view->Refresh();
    EXPECT_TRUE(WaitFor([&] { return view->paints > 0; })) << "the window is painted";

    // A left click through the window's event handlers selects the icon.
    int x = 60 + icon->GetLayout().circleOffset + icon->GetLayout().diameter / 2;
    // A hand-made event carries no button state, so m_leftDown is set for the press; the release
    // event keeps its default of false. ProcessEvent runs the handlers before it returns, so the
    // capture can be checked at once.
    wxMouseEvent down(wxEVT_LEFT_DOWN);
    down.SetPosition(wxPoint(x, 70));
    down.SetEventObject(view);
    down.m_leftDown = true;
    view->GetEventHandler()->ProcessEvent(down);
    EXPECT_TRUE(view->IsCaptured());
    wxMouseEvent up(wxEVT_LEFT_UP);
    up.SetPosition(wxPoint(x, 70));
    up.SetEventObject(view);
    view->GetEventHandler()->ProcessEvent(up);
    EXPECT_FALSE(view->IsCaptured());
    EXPECT_EQ(view->GetLayer(4)->GetSelectedGObject(), icon);
    // IsCaptured is the view's own drag state, while HasCapture asks wx whether the window still
    // holds the mouse; both must be released.
    EXPECT_FALSE(view->HasCapture());
}

// The press at (180, 300) and the move to (230, 320) shift the picture by (50, 20), from (150,
// 280) to (200, 300). Losing the mouse has to finish the drag there, as a release would, with one
// recorded move and no outline left behind.
TEST_F(Scene, LosingTheMouseEndsTheDragAndAFocusedViewCanGo) {
    view->SetFocus();
    view->OnLButtonDown(MK_LBUTTON, CPoint(180, 300)); // the picture
    ASSERT_TRUE(view->IsCaptured());
    view->OnMouseMove(MK_LBUTTON, CPoint(230, 320));
    wxMouseCaptureLostEvent lost(view->GetId());
    lost.SetEventObject(view);
    view->GetEventHandler()->ProcessEvent(lost);
    EXPECT_FALSE(view->IsCaptured());
    EXPECT_EQ(picture->GetRect(), CRect(200, 300, 260, 340)) << "dropped where last seen";
    EXPECT_TRUE(view->GetFocusOutlines().empty());
    EXPECT_EQ(view->moves, 1);
    // Deleting the focused view while its window goes away.
    view->Destroy();
    wxTheApp->Yield(true);
}

TEST_F(Scene, PackedDibBecomesABitmapForImageLists) {
    wxBitmap bitmap;
    ASSERT_TRUE(bitmark::DIBToBitmap(iconBytes.data(), iconBytes.size(), &bitmap));
    EXPECT_EQ(bitmap.GetSize(), wxSize(32, 32));
    wxImage image = bitmap.ConvertToImage();
    EXPECT_EQ(At(image, 16, 16), RGB(40, 40, 40));
    // 30 bytes do not even hold the 40-byte DIB header, so the conversion must refuse them.
    EXPECT_FALSE(bitmark::DIBToBitmap(iconBytes.data(), 30, &bitmap)) << "cut short";
}

TEST_F(Scene, PrintedPageCentresTheCanvas) {
    // Prints one page into a bitmap by giving the printout its DC and page size directly, without
    // a printer. The page is cleared first because a new bitmap's content is undefined.
    auto printPage = [&](int w, int h) {
        wxBitmap page(w, h);
        {
            wxMemoryDC dc(page);
            dc.SetBackground(*wxWHITE_BRUSH);
            dc.Clear();
            CGViewPrintout printout(view);
            printout.SetDC(&dc);
            printout.SetPageSizePixels(w, h);
            EXPECT_TRUE(printout.OnPrintPage(1));
            EXPECT_FALSE(printout.HasPage(2));
        }
        return page.ConvertToImage();
    };
    wxImage one = Paint();
    // (1700 - 20) / 640 = 2 and (2200 - 20) / 480 = 4: factor 2, centred.
    wxImage page = printPage(1700, 2200);
    page.SaveFile(ScreenshotDir() + "/drawlet_print_page.png", wxBITMAP_TYPE_PNG);
    // left is (1700 - 1280) / 2 = 210 and top is (2200 - 960) / 2 = 620, so canvas point (50, 300)
    // is expected at (310, 1220).
    int left = (1700 - 640 * 2) / 2, top = (2200 - 480 * 2) / 2;
    for (CPoint p : {CPoint(50, 300), CPoint(200, 300), CPoint(360, 40)})
        EXPECT_EQ(At(page, left + 2 * p.x, top + 2 * p.y), At(one, p.x, p.y)) << p.x;
    EXPECT_EQ(At(page, left - 5, top + 600), RGB(255, 255, 255)) << "margin left of the canvas";

    // A page smaller than the canvas still shows the whole canvas, shrunk.
    wxImage small = printPage(340, 260);
    // In whole numbers (340 - 20) / 640 is 0, so the factor has to become a fraction. At one half
    // the 60 x 40 picture covers about 600 pixels; the floor of 100 leaves room for scaling and
    // for what is drawn over it.
    int ink = 0;
    for (int y = 0; y < 260; ++y)
        for (int x = 0; x < 340; ++x)
            ink += At(small, x, y) == kPicture;
    EXPECT_GT(ink, 100) << "printed at a fraction rather than as an empty page";
}
