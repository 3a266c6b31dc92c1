/*
 * Paints the command pictures from vector shapes at the pixel size asked for. DrawPictograms
 * prepares one transparent strip, sets up a Painter for each square and lets Draw pick the shapes
 * by command id; the strip is then cut into bitmaps. Painter turns coordinates on a 16-unit grid
 * into pixels, and helpers such as Sheet and Plug build on it. A new picture needs both a case in
 * Draw and an entry in kPictogramIds, since HasPictogram and PictogramCommands go by that list
 * alone.
 */
#include "pictograms.h"

#include "ids.h"

#include <wx/brush.h>
#include <wx/graphics.h>
#include <wx/pen.h>
#include <wx/image.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <initializer_list>
#include <utility>

namespace {

// A palette in the spirit of the desktop's own icons: dark outlines, white
// paper, a few clear accents.
const wxColour kInk(46, 52, 54), kPaper(255, 255, 255), kPaperEdge(136, 138, 133),
    kGrey(186, 189, 182), kDarkGrey(85, 87, 83), kBlue(52, 101, 164), kLightBlue(114, 159, 207),
    kGreen(78, 154, 6), kRed(204, 0, 0), kFolder(233, 185, 110), kFolderEdge(143, 89, 2),
    kYellow(252, 233, 79), kPurple(117, 80, 123), kOrange(245, 121, 0);

// Draws on a grid of 16 units, whatever the size: edges on whole units land
// on pixel edges and strokes through half units on pixel centres, so 16 and
// 24 pixels both stay sharp.
class Painter {
public:
    // m_s is pixels per unit and m_w the basic stroke, in whole pixels and at least 1. Size 16
    // gives 1 and 1, size 24 gives 1.5 and 2.
    Painter(wxGraphicsContext* gc, double x0, int size)
        : m_gc(gc), m_x0(x0), m_s(size / 16.0), m_w(std::max(1.0, std::round(size / 16.0))) {}

    // The offset is added after snapping, so a picture looks the same wherever it stands in the
    // strip. Y needs none, as the pictures lie side by side.
    double X(double v) const { return m_x0 + Snap(v); }
    double Y(double v) const { return Snap(v); }

    // A path through grid points, filled and/or outlined.
    void Shape(std::initializer_list<std::pair<double, double>> pts, const wxColour* fill,
               const wxColour* line, bool closed = true) {
        wxGraphicsPath p = m_gc->CreatePath();
        bool first = true;
        for (const auto& [x, y] : pts) {
            if (first)
                p.MoveToPoint(X(x), Y(y));
            else
                p.AddLineToPoint(X(x), Y(y));
            first = false;
        }
        if (closed)
            p.CloseSubpath();
        Draw(p, fill, line);
    }
    // A box whose outline runs on its outermost pixels (grid edges given).
    void Box(double l, double t, double r, double b, const wxColour* fill, const wxColour* line) {
        if (fill != nullptr) {
            // The transparent pen keeps a pen left over from an earlier call from drawing a
            // border.
            m_gc->SetPen(*wxTRANSPARENT_PEN);
            m_gc->SetBrush(wxBrush(*fill));
            m_gc->DrawRectangle(m_x0 + Edge(l), Edge(t), Edge(r) - Edge(l), Edge(b) - Edge(t));
        }
        if (line != nullptr) {
            // A stroke is centred on its path, so the path moves in by half a stroke on each side
            // to stay within the box. At size 16, edges 1 and 15 put the path at 1.5 and 14.5,
            // which covers pixels 1 and 14.
            const double h = m_w / 2;
            wxGraphicsPath p = m_gc->CreatePath();
            p.AddRectangle(m_x0 + Edge(l) + h, Edge(t) + h, Edge(r) - Edge(l) - m_w,
                           Edge(b) - Edge(t) - m_w);
            Draw(p, nullptr, line);
        }
    }
    void Ellipse(double cx, double cy, double rx, double ry, const wxColour* fill,
                 const wxColour* line) {
        wxGraphicsPath p = m_gc->CreatePath();
        // Scaled but not snapped: a curve has no straight edge to align with the pixels.
        p.AddEllipse(m_x0 + cx * m_s - rx * m_s, cy * m_s - ry * m_s, 2 * rx * m_s, 2 * ry * m_s);
        Draw(p, fill, line);
    }
    void Line(double x1, double y1, double x2, double y2, const wxColour& c, double width = 1) {
        wxGraphicsPath p = m_gc->CreatePath();
        p.MoveToPoint(X(x1), Y(y1));
        p.AddLineToPoint(X(x2), Y(y2));
        // The width is a multiple of the basic stroke: 2 at size 24 gives 4 pixels. Butt caps end
        // the stroke at its end points instead of running past them.
        m_gc->SetPen(m_gc->CreatePen(wxGraphicsPenInfo(c).Width(m_w * width).Cap(wxCAP_BUTT)));
        m_gc->StrokePath(p);
    }

private:
    // Rounds to a whole pixel: at size 24, unit 3 lies at 4.5 and becomes 5.
    double Edge(double v) const { return std::round(v * m_s); }
    // A half unit becomes the edge of the whole unit below plus half a stroke, so the stroke
    // begins on a pixel edge. At size 24, 2.5 gives 3 + 1 = 4, and the two-pixel stroke covers 3
    // to 5. Comparing with 0.5 exactly works because halves have an exact binary form.
    double Snap(double v) const {
        // Half units are pixel centres of a stroke m_w wide.
        if (v - std::floor(v) == 0.5)
            return Edge(std::floor(v)) + m_w / 2;
        return Edge(v);
    }
    // The fill comes first, or it would cover the inner half of the outline.
    void Draw(const wxGraphicsPath& p, const wxColour* fill, const wxColour* line) {
        if (fill != nullptr) {
            m_gc->SetBrush(wxBrush(*fill));
            m_gc->FillPath(p);
        }
        if (line != nullptr) {
            m_gc->SetPen(m_gc->CreatePen(wxGraphicsPenInfo(*line).Width(m_w).Join(wxJOIN_MITER)));
            m_gc->StrokePath(p);
        }
    }

    // Borrowed: DrawPictograms owns the context and keeps it until the last Painter is gone.
    wxGraphicsContext* m_gc;
    double m_x0, m_s, m_w;
};

// A sheet of paper with a folded corner, its top right at (r, t).
void Sheet(Painter& p, double l, double t, double r, double b) {
    // The outline runs half a unit inside the given edges: with l = 2 and r = 14 it lies at 2.5
    // and 13.5.
    p.Shape({{l + 0.5, t + 0.5},
             {r - 3.5, t + 0.5},
             {r - 0.5, t + 3.5},
             {r - 0.5, b - 0.5},
             {l + 0.5, b - 0.5}},
            &kPaper, &kPaperEdge);
    // Left open so that only the two inner edges of the fold are stroked; its diagonal is already
    // part of the sheet's outline. Filling closes the triangle by itself.
    p.Shape({{r - 3.5, t + 0.5}, {r - 3.5, t + 3.5}, {r - 0.5, t + 3.5}}, &kGrey, &kPaperEdge,
            false);
}

// A module: a box with two plug pins.
void Plug(Painter& p, double x, double y) {
    // (x, y) is the top left of a figure 9 units wide and 13 high: 3 for the pins, 7 for the body
    // and 3 for the line below it.
    p.Line(x + 2.5, y, x + 2.5, y + 3, kDarkGrey);
    p.Line(x + 5.5, y, x + 5.5, y + 3, kDarkGrey);
    p.Box(x, y + 3, x + 9, y + 10, &kLightBlue, &kBlue);
    p.Line(x + 4.5, y + 10, x + 4.5, y + 13, kInk);
}

// Two stacked squares, the one drawn second on top.
void Stack(Painter& p, bool colouredOnTop) {
    // The squares keep their places and only the colours swap, so the blue one is either the front
    // square at the lower right or the back one at the upper left.
    const wxColour& back = colouredOnTop ? kGrey : kLightBlue;
    const wxColour& front = colouredOnTop ? kLightBlue : kGrey;
    const wxColour& backEdge = colouredOnTop ? kDarkGrey : kBlue;
    const wxColour& frontEdge = colouredOnTop ? kBlue : kDarkGrey;
    p.Box(1, 1, 11, 11, &back, &backEdge);
    p.Box(5, 5, 15, 15, &front, &frontEdge);
}

// x is the centre line of an arrow 8 units wide. It spans 1 to 9 upwards and 7 to 15 downwards,
// mirrored about the middle of the grid at 8.
void Arrow(Painter& p, double x, bool up, const wxColour& c) {
    if (up)
        p.Shape({{x, 1}, {x + 4, 5}, {x + 2, 5}, {x + 2, 9}, {x - 2, 9}, {x - 2, 5}, {x - 4, 5}},
                &c, nullptr);
    else
        p.Shape(
            {{x, 15}, {x + 4, 11}, {x + 2, 11}, {x + 2, 7}, {x - 2, 7}, {x - 2, 11}, {x - 4, 11}},
            &c, nullptr);
}

// Within a case the order of calls is the stacking order, later shapes covering earlier ones. An
// id without a case draws nothing and leaves its square transparent.
void Draw(Painter& p, int id) {
    switch (id) {
    case ID_FILE_NEW:
        Sheet(p, 2, 0, 14, 16);
        p.Shape({{12, 9}, {13, 12}, {16, 13}, {13, 14}, {12, 16}, {11, 14}, {8, 13}, {11, 12}},
                &kYellow, &kOrange);
        break;
    case ID_FILE_OPEN:
        p.Shape({{0.5, 2.5}, {5.5, 2.5}, {7.5, 4.5}, {14.5, 4.5}, {14.5, 13.5}, {0.5, 13.5}},
                &kFolder, &kFolderEdge);
        p.Shape({{3.5, 7.5}, {15.5, 7.5}, {13.5, 13.5}, {0.5, 13.5}}, &kYellow, &kFolderEdge);
        break;
    case ID_FILE_SAVE:
        p.Box(1, 1, 15, 15, &kBlue, &kInk);
        p.Box(4, 2, 12, 8, &kPaper, nullptr);
        p.Line(5, 4.5, 11, 4.5, kPaperEdge);
        p.Box(5, 11, 11, 15, &kGrey, nullptr);
        p.Box(9, 12, 10, 14, &kInk, nullptr);
        break;
    case ID_FILE_PRINT:
        p.Box(4, 1, 12, 7, &kPaper, &kPaperEdge);
        p.Box(1, 6, 15, 12, &kGrey, &kDarkGrey);
        p.Box(3, 10, 13, 15, &kPaper, &kPaperEdge);
        p.Line(5, 12.5, 11, 12.5, kPaperEdge);
        p.Box(12, 7, 14, 8, &kGreen, nullptr);
        break;
    case ID_EDIT_CUT:
        p.Line(4, 1, 10.5, 10, kDarkGrey, 2);
        p.Line(12, 1, 5.5, 10, kDarkGrey, 2);
        p.Ellipse(4, 12.5, 3.5, 3.5, &kRed, nullptr);
        p.Ellipse(12, 12.5, 3.5, 3.5, &kRed, nullptr);
        // The smaller discs turn the red ones into rings 2 units wide, 3.5 less 1.5.
        p.Ellipse(4, 12.5, 1.5, 1.5, &kPaper, nullptr);
        p.Ellipse(12, 12.5, 1.5, 1.5, &kPaper, nullptr);
        break;
    case ID_EDIT_COPY:
        Sheet(p, 1, 0, 10, 11);
        Sheet(p, 6, 5, 15, 16);
        break;
    case ID_EDIT_PASTE:
        p.Box(1, 2, 13, 16, &kFolder, &kFolderEdge);
        p.Box(4, 1, 10, 4, &kGrey, &kDarkGrey);
        Sheet(p, 6, 6, 15, 16);
        break;
    case ID_EDIT_FIND:
        // Drawn before the lens, which covers the handle's inner end.
        p.Line(9.5, 9.5, 14.5, 14.5, kInk, 2);
        p.Ellipse(6.5, 6.5, 5, 5, &kPaper, &kInk);
        p.Ellipse(6.5, 6.5, 3.5, 3.5, &kLightBlue, nullptr);
        break;
    case ID_GRAPH_LINE:
        // The line comes first so that the two boxes hide its ends.
        p.Line(3.5, 12.5, 12.5, 3.5, kInk);
        p.Box(1, 11, 5, 15, &kLightBlue, &kBlue);
        p.Box(11, 1, 15, 5, &kLightBlue, &kBlue);
        break;
    case ID_GRAPH_POLYLINE:
        p.Shape({{2.5, 13.5}, {5.5, 3.5}, {10.5, 12.5}, {13.5, 2.5}}, nullptr, &kInk, false);
        // Puts a box 3 units wide around each corner. The points repeat those of the polyline
        // above, so both lists have to change together.
        for (const auto& [x, y] : {std::pair{2.5, 13.5}, {5.5, 3.5}, {10.5, 12.5}, {13.5, 2.5}})
            p.Box(x - 1.5, y - 1.5, x + 1.5, y + 1.5, &kLightBlue, &kBlue);
        break;
    case ID_GRAPH_ELLIPSE:
        p.Ellipse(8, 8, 7, 5, &kLightBlue, &kBlue);
        break;
    case ID_GRAPH_IMAGE:
        p.Box(0, 2, 16, 14, &kLightBlue, &kDarkGrey);
        p.Shape({{1, 13}, {6, 7}, {9, 10}, {11, 8}, {15, 13}}, &kGreen, nullptr);
        p.Ellipse(11.5, 5.5, 1.5, 1.5, &kYellow, nullptr);
        break;
    case ID_GRAPH_TEXT:
        p.Shape({{2, 1},
                 {14, 1},
                 {14, 5},
                 {12, 5},
                 {11, 3},
                 {9, 3},
                 {9, 13},
                 {11, 13},
                 {11, 15},
                 {5, 15},
                 {5, 13},
                 {7, 13},
                 {7, 3},
                 {5, 3},
                 {4, 5},
                 {2, 5}},
                &kInk, nullptr);
        break;
    case ID_GRAPH_TO_FRONT:
        Stack(p, true);
        break;
    case ID_GRAPH_TO_BACK:
        Stack(p, false);
        break;
    case ID_GRAPH_FORWARD:
        // The same two boxes as for ID_GRAPH_BACKWARD, at the same places; only the drawing order
        // and the arrow differ.
        p.Box(1, 7, 9, 15, &kGrey, &kDarkGrey);
        p.Box(3, 5, 11, 13, &kLightBlue, &kBlue);
        Arrow(p, 12, true, kGreen);
        break;
    case ID_GRAPH_BACKWARD:
        p.Box(3, 5, 11, 13, &kLightBlue, &kBlue);
        p.Box(1, 7, 9, 15, &kGrey, &kDarkGrey);
        Arrow(p, 12, false, kRed);
        break;
    case ID_VIEW_WORKSPACE:
        p.Box(0, 1, 16, 15, &kPaper, &kDarkGrey);
        p.Box(1, 2, 15, 4, &kBlue, nullptr);
        p.Box(1, 4, 6, 14, &kGrey, nullptr);
        p.Line(6.5, 4, 6.5, 14, kDarkGrey);
        p.Line(2, 6.5, 5, 6.5, kBlue);
        p.Line(3, 8.5, 5, 8.5, kBlue);
        p.Line(3, 10.5, 5, 10.5, kBlue);
        break;
    case ID_VIEW_EVENTS:
    case ID_VIEW_REPORT_EVENTS: {
        // Both event pictures share the frame and the four rows. The report has wider marks, 4
        // units instead of 2, so its lines start at 7 instead of 5.
        const bool report = id == ID_VIEW_REPORT_EVENTS;
        p.Box(0, 1, 16, 15, &kPaper, &kDarkGrey);
        const wxColour* marks[] = {&kRed, &kOrange, &kGreen, &kBlue};
        for (int row = 0; row < 4; ++row) {
            // The rows begin at 3, 6, 9 and 12; the last mark ends at 14, inside the frame that
            // ends at 15.
            const double y = 3 + 3 * row;
            if (report)
                p.Box(2, y, 6, y + 2, &kPurple, nullptr);
            else
                p.Box(2, y, 4, y + 2, marks[row], nullptr);
            p.Line(report ? 7 : 5, y + 0.5, 14, y + 0.5, kDarkGrey);
        }
        break;
    }
    case ID_VIEW_MODULES:
        Plug(p, 3, 1);
        break;
    case ID_VIEW_STATISTICS:
        p.Box(2, 8, 5, 15, &kLightBlue, &kBlue);
        p.Box(6, 3, 9, 15, &kGreen, &kInk);
        p.Box(10, 6, 13, 15, &kOrange, &kFolderEdge);
        p.Line(0, 15.5, 16, 15.5, kInk);
        break;
    case ID_VIEW_PROPERTY_VIEW:
        p.Box(0, 1, 16, 15, &kPaper, &kDarkGrey);
        p.Box(1, 2, 6, 14, &kGrey, nullptr);
        for (int row = 0; row < 4; ++row) {
            // Starting on a half unit and stepping by 3 keeps each line on a half unit, where Snap
            // keeps it sharp.
            const double y = 3.5 + 3 * row;
            p.Line(2, y, 5, y, kDarkGrey);
            p.Line(8, y, 14, y, kBlue);
        }
        break;
    case ID_VIEW_PROPERTY_EDIT:
        p.Box(0, 1, 12, 15, &kPaper, &kDarkGrey);
        for (int row = 0; row < 3; ++row)
            p.Line(2, 3.5 + 3 * row, 9, 3.5 + 3 * row, kDarkGrey);
        p.Shape({{7, 13}, {14, 6}, {16, 8}, {9, 15}, {6, 16}}, &kYellow, &kFolderEdge);
        // The dark tip reuses three corners of the pencil and has to follow if the pencil is
        // moved.
        p.Shape({{7, 13}, {9, 15}, {6, 16}}, &kInk, nullptr);
        break;
    case ID_TOOLS_DISCOVERY:
        // The links are drawn first, so the three boxes cover their ends.
        p.Line(3.5, 12.5, 8.5, 3.5, kDarkGrey);
        p.Line(8.5, 3.5, 12.5, 12.5, kDarkGrey);
        p.Line(3.5, 12.5, 12.5, 12.5, kDarkGrey);
        p.Box(1, 10, 6, 15, &kLightBlue, &kBlue);
        p.Box(10, 10, 15, 15, &kLightBlue, &kBlue);
        p.Box(6, 1, 11, 6, &kGreen, &kInk);
        break;
    case ID_TOOLS_INSTALL_MODULE:
    case ID_TOOLS_REMOVE_MODULE: {
        Plug(p, 0, 1);
        const bool add = id == ID_TOOLS_INSTALL_MODULE;
        const wxColour& c = add ? kGreen : kRed;
        // This bar alone is the minus sign; the upright bar, drawn just for installing, makes it a
        // plus.
        p.Box(9, 10, 16, 13, &c, nullptr);
        if (add)
            p.Box(11, 8, 14, 15, &c, nullptr);
        break;
    }
    case ID_TOOLS_DESTROY_CONNECTION:
        p.Line(0, 8.5, 5, 8.5, kDarkGrey, 2);
        p.Line(11, 8.5, 16, 8.5, kDarkGrey, 2);
        p.Box(4, 5, 7, 12, &kGrey, &kDarkGrey);
        p.Box(9, 5, 12, 12, &kGrey, &kDarkGrey);
        p.Line(6, 1, 10, 5, kRed, 2);
        p.Line(10, 1, 6, 5, kRed, 2);
        break;
    }
}

// Has to match the cases in Draw. An id left out here is reported as having no picture although
// Draw could paint it, and one without a case gives an empty picture.
const int kPictogramIds[] = {ID_FILE_NEW,
                             ID_FILE_OPEN,
                             ID_FILE_SAVE,
                             ID_FILE_PRINT,
                             ID_EDIT_CUT,
                             ID_EDIT_COPY,
                             ID_EDIT_PASTE,
                             ID_EDIT_FIND,
                             ID_GRAPH_LINE,
                             ID_GRAPH_POLYLINE,
                             ID_GRAPH_ELLIPSE,
                             ID_GRAPH_IMAGE,
                             ID_GRAPH_TEXT,
                             ID_GRAPH_TO_FRONT,
                             ID_GRAPH_TO_BACK,
                             ID_GRAPH_FORWARD,
                             ID_GRAPH_BACKWARD,
                             ID_VIEW_WORKSPACE,
                             ID_VIEW_EVENTS,
                             ID_VIEW_REPORT_EVENTS,
                             ID_VIEW_MODULES,
                             ID_VIEW_STATISTICS,
                             ID_VIEW_PROPERTY_VIEW,
                             ID_VIEW_PROPERTY_EDIT,
                             ID_TOOLS_DISCOVERY,
                             ID_TOOLS_INSTALL_MODULE,
                             ID_TOOLS_REMOVE_MODULE,
                             ID_TOOLS_DESTROY_CONNECTION};

} // namespace

const std::vector<int>& PictogramCommands() {
    // Built at the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<int> ids(std::begin(kPictogramIds), std::end(kPictogramIds));
    return ids;
}

bool HasPictogram(int id) {
    for (int k : kPictogramIds)
        if (k == id)
            return true;
    return false;
}

std::vector<wxBitmap> DrawPictograms(const std::vector<int>& ids, int size) {
    if (ids.empty())
        return {};
    // One strip, one drawing context for all; each picture clipped to its
    // own square, with a gap, as a bitmap of its own would clip it.
    const int stride = size + 2;
    // At size 16 the stride is 18, so three pictures start at 0, 18 and 36 in a strip 54 pixels
    // wide.
    wxImage strip(stride * static_cast<int>(ids.size()), size, true);
    strip.InitAlpha();
    // InitAlpha makes a plain image opaque, so the alpha is cleared by hand; otherwise the
    // pictures would stand on black squares.
    std::fill_n(strip.GetAlpha(), strip.GetWidth() * size, 0);
    {
        // The context may hold back its drawing until it is destroyed, so this block has to end
        // before the strip is cut up.
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(strip));
        gc->SetAntialiasMode(wxANTIALIAS_DEFAULT);
        for (size_t k = 0; k < ids.size(); ++k) {
            const int x0 = stride * static_cast<int>(k);
            // Saving the state undoes the clip after each picture. Clips intersect, so without
            // PopState the second square would have nothing left to draw on.
            gc->PushState();
            gc->Clip(x0, 0, size, size);
            Painter p(gc.get(), x0, size);
            Draw(p, ids[k]);
            gc->PopState();
        }
    }
    std::vector<wxBitmap> out;
    out.reserve(ids.size());
    // Bitmap k belongs to ids[k], repeated ids included. The cut is size pixels wide and leaves
    // out the gap.
    for (size_t k = 0; k < ids.size(); ++k)
        out.emplace_back(strip.GetSubImage(wxRect(stride * static_cast<int>(k), 0, size, size)));
    return out;
}

wxBitmap DrawPictogram(int id, int size) {
    // A list of one id gives exactly one bitmap, so front is valid even for an unknown id, whose
    // picture is empty.
    return DrawPictograms({id}, size).front();
}
