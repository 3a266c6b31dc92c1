/*
 * Paints pictures into a wxImage through a graphics context with smoothing off, and measures text
 * through the same kind of context. A CRaster owns both image and context: callers test IsOk, draw
 * on GC with the free helpers, then call Finish, which closes the context and hands out the
 * pixels. Stroking helpers add half a pixel to run through pixel centres, while fills use whole
 * coordinates. The helpers set the pen, brush or font they need on the context and leave it there.
 */
#include "raster.h"

#include <cmath>

namespace drawlet::detail {

wxColour ToColour(COLORREF c) {
    return wxColour(GetRValue(c), GetGValue(c), GetBValue(c));
}

CRaster::CRaster(int width, int height, COLORREF fill) {
    // Sizes outside 1 to DIB_MAX_SIDE leave the context null, so callers learn of the failure from
    // IsOk.
    if (width < 1 || height < 1 || width > bitmark::DIB_MAX_SIDE || height > bitmark::DIB_MAX_SIDE)
        return;
    // The false skips clearing the new pixels, since SetRGB overwrites the whole image right
    // after.
    m_image.Create(width, height, false);
    m_image.SetRGB(wxRect(0, 0, width, height), GetRValue(fill), GetGValue(fill), GetBValue(fill));
    m_gc = wxGraphicsContext::Create(m_image);
    if (m_gc) {
        // Colour keys follow: blended edge pixels would show as fringes.
        m_gc->SetAntialiasMode(wxANTIALIAS_NONE);
        m_gc->SetInterpolationQuality(wxINTERPOLATION_NONE);
    }
}

// The context draws into m_image, so it has to go before that member does. After Finish the
// pointer is null and the delete does nothing.
CRaster::~CRaster() {
    delete m_gc;
}

// wxWidgets brings the image up to date when the context is destroyed, so the pixels are complete
// only from here on. GC returns null afterwards, and the returned reference lives no longer than
// the CRaster.
const wxImage& CRaster::Finish() {
    delete m_gc;
    m_gc = nullptr;
    return m_image;
}

namespace {
wxPen SolidPen(int width, COLORREF colour) {
    // Widths below 1 become 1, as with a GDI pen of width 0.
    wxPen pen(ToColour(colour), width < 1 ? 1 : width, wxPENSTYLE_SOLID);
    pen.SetCap(wxCAP_ROUND);
    pen.SetJoin(wxJOIN_ROUND);
    return pen;
}
} // namespace

void StrokePolyline(wxGraphicsContext* gc, const std::vector<CPoint>& points, int width,
                    COLORREF colour, CPoint shift) {
    if (!gc || points.size() < 2)
        return;
    wxGraphicsPath path = gc->CreatePath();
    // Pixel 3 spans 3.0 to 4.0 and has its centre at 3.5; a one-pixel pen on whole coordinates
    // would straddle two pixels.
    path.MoveToPoint(points[0].x - shift.x + 0.5, points[0].y - shift.y + 0.5);
    for (size_t i = 1; i < points.size(); ++i)
        path.AddLineToPoint(points[i].x - shift.x + 0.5, points[i].y - shift.y + 0.5);
    gc->SetPen(SolidPen(width, colour));
    gc->StrokePath(path);
}

void StrokeLine(wxGraphicsContext* gc, CPoint a, CPoint b, int width, COLORREF colour) {
    StrokePolyline(gc, {a, b}, width, colour);
}

void StrokeEllipse(wxGraphicsContext* gc, const CRect& rect, int width, COLORREF colour) {
    if (!gc || rect.Width() < 1 || rect.Height() < 1)
        return;
    wxGraphicsPath path = gc->CreatePath();
    // Taking 1 off the size keeps a thin pen inside the rectangle: 0 to 10 gives a path from 0.5
    // to 9.5, which covers pixels 0 to 9.
    path.AddEllipse(rect.left + 0.5, rect.top + 0.5, rect.Width() - 1, rect.Height() - 1);
    gc->SetPen(SolidPen(width, colour));
    gc->StrokePath(path);
}

void FillEllipse(wxGraphicsContext* gc, const CRect& rect, COLORREF fill, int penWidth,
                 COLORREF pen) {
    if (!gc || rect.Width() < 1 || rect.Height() < 1)
        return;
    wxGraphicsPath path = gc->CreatePath();
    path.AddEllipse(rect.left + 0.5, rect.top + 0.5, rect.Width() - 1, rect.Height() - 1);
    gc->SetBrush(wxBrush(ToColour(fill)));
    gc->SetPen(SolidPen(penWidth, pen));
    gc->DrawPath(path);
}

void StrokeRect(wxGraphicsContext* gc, const CRect& rect, int width, COLORREF colour) {
    if (!gc || rect.Width() < 1 || rect.Height() < 1)
        return;
    wxGraphicsPath path = gc->CreatePath();
    path.AddRectangle(rect.left + 0.5, rect.top + 0.5, rect.Width() - 1, rect.Height() - 1);
    wxPen pen = SolidPen(width, colour);
    // Round joins would blunt the corners of a thick outline, so the shared pen is switched to
    // sharp ones.
    pen.SetJoin(wxJOIN_MITER);
    pen.SetCap(wxCAP_PROJECTING);
    gc->SetPen(pen);
    gc->StrokePath(path);
}

void FillRect(wxGraphicsContext* gc, const CRect& rect, COLORREF colour) {
    if (!gc || rect.IsRectEmpty())
        return;
    // A pen left over from an earlier stroke would add an outline beyond the filled pixels.
    gc->SetPen(wxNullPen);
    gc->SetBrush(wxBrush(ToColour(colour)));
    gc->DrawRectangle(rect.left, rect.top, rect.Width(), rect.Height());
}

void FrameRect(wxGraphicsContext* gc, const CRect& rect, COLORREF colour) {
    if (!gc || rect.IsRectEmpty())
        return;
    FillRect(gc, CRect(rect.left, rect.top, rect.right, rect.top + 1), colour);
    // Right and bottom are excluded, so for a rectangle from 0 to 10 the last row is 9, filled as
    // the strip from 9 to 10.
    FillRect(gc, CRect(rect.left, rect.bottom - 1, rect.right, rect.bottom), colour);
    FillRect(gc, CRect(rect.left, rect.top, rect.left + 1, rect.bottom), colour);
    FillRect(gc, CRect(rect.right - 1, rect.top, rect.right, rect.bottom), colour);
}

void DottedFrame(wxGraphicsContext* gc, const CRect& rect, COLORREF colour) {
    if (!gc || rect.IsRectEmpty())
        return;
    auto dot = [&](int x, int y) {
        // Parity comes from picture coordinates, not from the distance along an edge, so a corner
        // visited by both loops gets the same answer each time.
        if (((x + y) & 1) == 0)
            FillRect(gc, CRect(x, y, x + 1, y + 1), colour);
    };
    for (int x = rect.left; x < rect.right; ++x) {
        dot(x, rect.top);
        dot(x, rect.bottom - 1);
    }
    for (int y = rect.top; y < rect.bottom; ++y) {
        dot(rect.left, y);
        dot(rect.right - 1, y);
    }
}

wxFont PointFont(const std::string& face, int points, int style) {
    wxFontInfo info(points < 1 ? 1 : points);
    info.FaceName(wxString::FromUTF8(face));
    if (style & 2)
        info.Bold();
    if (style & 8)
        info.Italic();
    if (style & 16)
        info.Underlined();
    if (style & 32)
        info.Strikethrough();
    return wxFont(info);
}

wxFont PixelFont(const std::string& face, int pixelHeight) {
    // Pictures are drawn at 96 pixels per inch. Giving the size in points
    // (rather than asking wxWidgets to fit a pixel size, which measures on
    // the screen) keeps fonts usable where no display is open.
    float points = static_cast<float>(pixelHeight < 1 ? 1 : pixelHeight) * 72.0f / 96.0f;
    // A height of 16 pixels arrives here as 12 points.
    wxFontInfo info(points);
    info.FaceName(wxString::FromUTF8(face));
    return wxFont(info);
}

CSize TextExtent(wxGraphicsContext* gc, const wxFont& font, const std::string& text) {
    if (!gc)
        return CSize();
    gc->SetFont(font, *wxBLACK);
    wxDouble w = 0, h = 0, descent = 0, leading = 0;
    gc->GetTextExtent(wxString::FromUTF8(text), &w, &h, &descent, &leading);
    // Rounding up keeps the last partly covered pixel: a width of 20.2 becomes 21.
    return CSize(static_cast<int>(std::ceil(w)), static_cast<int>(std::ceil(h)));
}

void DrawText(wxGraphicsContext* gc, const wxFont& font, const std::string& text, int x, int y,
              COLORREF colour) {
    if (!gc || text.empty())
        return;
    gc->SetFont(font, ToColour(colour));
    gc->DrawText(wxString::FromUTF8(text), x, y);
}

CSize MeasureText(const wxFont& font, const std::string& text) {
    // Measuring needs a context but no drawing area, so the smallest raster will do. If no context
    // could be made, TextExtent returns its default size.
    CRaster r(1, 1, 0xFFFFFF);
    return TextExtent(r.GC(), font, text);
}

} // namespace drawlet::detail
