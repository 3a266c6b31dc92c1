#pragma once
// Drawing the library's pictures: a graphics context on an image with
// antialiasing off, so that every pixel is either the background (often a
// colour key) or what was drawn, and helpers that place lines, rectangles
// and text on whole pixels.
#include <wx/brush.h>
#include <wx/font.h>
#include <wx/pen.h>
#include <wx/graphics.h>
#include <wx/image.h>

#include <string>
#include <vector>

#include "drawlet/types.h"

namespace drawlet::detail {

wxColour ToColour(COLORREF c);

class CRaster {
public:
    CRaster(int width, int height, COLORREF fill);
    ~CRaster();
    CRaster(const CRaster&) = delete;
    CRaster& operator=(const CRaster&) = delete;

    bool IsOk() const { return m_gc != nullptr; }
    wxGraphicsContext* GC() { return m_gc; }
    int GetWidth() const { return m_image.GetWidth(); }
    int GetHeight() const { return m_image.GetHeight(); }
    // Ends drawing; the image then holds the picture.
    const wxImage& Finish();

private:
    wxImage m_image;
    wxGraphicsContext* m_gc = nullptr;
};

// A polyline through the points (pixel coordinates, shifted by -shift) with a
// solid pen; lines run through the pixel centres.
void StrokePolyline(wxGraphicsContext* gc, const std::vector<CPoint>& points, int width,
                    COLORREF colour, CPoint shift = CPoint());
void StrokeLine(wxGraphicsContext* gc, CPoint a, CPoint b, int width, COLORREF colour);
// The outline of the ellipse inscribed in the rectangle (right and bottom
// excluded).
void StrokeEllipse(wxGraphicsContext* gc, const CRect& rect, int width, COLORREF colour);
// An ellipse filled with one colour and outlined with another.
void FillEllipse(wxGraphicsContext* gc, const CRect& rect, COLORREF fill, int penWidth,
                 COLORREF pen);
// A rectangle's outline drawn with a pen (GDI Rectangle without fill).
void StrokeRect(wxGraphicsContext* gc, const CRect& rect, int width, COLORREF colour);
void FillRect(wxGraphicsContext* gc, const CRect& rect, COLORREF colour);
// A one-pixel frame just inside the rectangle.
void FrameRect(wxGraphicsContext* gc, const CRect& rect, COLORREF colour);
// A dotted one-pixel frame just inside the rectangle (the focus look).
void DottedFrame(wxGraphicsContext* gc, const CRect& rect, COLORREF colour);

// Fonts: by points with style bits (2 bold, 8 italic, 16 underline, 32
// strike-out), or by pixel height.
wxFont PointFont(const std::string& face, int points, int style = 0);
wxFont PixelFont(const std::string& face, int pixelHeight);
CSize TextExtent(wxGraphicsContext* gc, const wxFont& font, const std::string& text);
// Text with its top-left corner at (x, y).
void DrawText(wxGraphicsContext* gc, const wxFont& font, const std::string& text, int x, int y,
              COLORREF colour);

// Measures text without a picture to draw on.
CSize MeasureText(const wxFont& font, const std::string& text);

} // namespace drawlet::detail
