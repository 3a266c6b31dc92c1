/*
 * Renders a chart of keyed point series into the sprite's own bitmap, as lines or as bars. Setters
 * that change something the picture shows store it and call Update, which has CreateChart lay out
 * the margins and scales and repaint everything. Two pictures of the same size are painted:
 * labels, border and caption on one, grid, ticks and data on the other, whose plot area is then
 * copied over the first. The order within a build matters: layout sets the plot rectangle and
 * scales, the frame code derives the tick steps from them, and the bar code takes its widths from
 * those steps.
 */
#include "drawlet/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "raster.h"
#include "util.h"

namespace drawlet {

// The frame and the data of a chart are drawn on two pictures of the
// chart's size; this keeps the drawing state (font, colours, alignment,
// pen, brush) the way the chart code sets it up.
class CChartDC {
public:
    enum Align { Left, Center, Right };

    CChartDC(int width, int height, COLORREF background)
        : m_raster(width, height, background), m_brush(background) {}

    bool IsOk() const { return m_raster.IsOk(); }
    const wxImage& Finish() { return m_raster.Finish(); }

    // Needed before any text is measured or drawn, since both use whichever font was selected
    // last.
    void SelectFont(const std::string& face, int height) {
        m_font = detail::PixelFont(face, height);
    }
    CSize GetTextExtent(const std::string& text) {
        return detail::TextExtent(m_raster.GC(), m_font, text);
    }
    // The font's cell height (ascent and descent).
    int GetCellHeight() { return GetTextExtent("X").cy; }
    void SetTextColor(COLORREF c) { m_text = c; }
    void SetTextAlign(Align a) { m_align = a; }
    // Alignment shifts only the left edge: a text 31 pixels wide, centred at x = 100, starts at
    // 100 - 15 = 85. In every mode y is passed on unchanged.
    void TextOut(int x, int y, const std::string& text) {
        int w = GetTextExtent(text).cx;
        int left = m_align == Center ? x - w / 2 : m_align == Right ? x - w : x;
        detail::DrawText(m_raster.GC(), m_font, text, left, y, m_text);
    }
    void SetPen(int width, COLORREF colour) {
        m_penWidth = width;
        m_pen = colour;
    }
    void SetBrush(COLORREF colour) { m_brush = colour; }
    void Line(int x0, int y0, int x1, int y1) {
        detail::StrokeLine(m_raster.GC(), CPoint(x0, y0), CPoint(x1, y1), m_penWidth, m_pen);
    }
    void Polyline(const std::vector<CPoint>& points) {
        detail::StrokePolyline(m_raster.GC(), points, m_penWidth, m_pen);
    }
    // Filled with the brush and outlined with the pen.
    void Rectangle(const CRect& r) {
        detail::FillRect(m_raster.GC(), r, m_brush);
        detail::StrokeRect(m_raster.GC(), r, m_penWidth, m_pen);
    }
    void OutlineRect(const CRect& r) { detail::StrokeRect(m_raster.GC(), r, m_penWidth, m_pen); }
    // Takes its own colour and leaves the pen alone, unlike OutlineRect.
    void FrameRect(const CRect& r, COLORREF colour) { detail::FrameRect(m_raster.GC(), r, colour); }

private:
    detail::CRaster m_raster;
    wxFont m_font;
    COLORREF m_text = 0;
    Align m_align = Left;
    int m_penWidth = 1;
    COLORREF m_pen = 0;
    COLORREF m_brush;
};

namespace {
constexpr int kFrameFontStart = 16;
constexpr int kCaptionFontStart = 26;

// Float to pixel, truncating; values far outside any picture are held at a
// distance that still draws off the picture.
int Trunc(double v) {
    // Written as a negated comparison so that NaN also ends here; converting NaN or an
    // out-of-range double to int would be undefined.
    if (!(v > -1e6))
        return -1000000;
    if (v > 1e6)
        return 1000000;
    return static_cast<int>(v);
}

// Width per character and width of a label.
void MeasureLabel(CChartDC* dc, const std::string& text, double* perChar, int* width) {
    // The average character width serves as the unit for gaps beside a label and for choosing a
    // smaller font. An empty text gives 0 rather than a division by zero.
    int w = dc->GetTextExtent(text).cx;
    *perChar = text.empty() ? 0 : static_cast<double>(w) / static_cast<double>(text.size());
    *width = w;
}
} // namespace

CChartDataDesc::CChartDataDesc(const SChartDataDesc& desc)
    : m_color(desc.color), m_bDrawLines(desc.drawLines), m_bAutoPen(desc.autoPen),
      m_nPenWidth(desc.penWidth) {
    // Room for 1024 points up front, so that smaller data sets never reallocate.
    m_points.reserve(1024);
}

// Only the wanted size is set here; nothing is painted until Create or a setter starts a build.
CChartSprite::CChartSprite() {
    m_nWantedWidth = 100;
    m_nWantedHeight = 100;
    m_bResizeable = true;
}

// The series objects are owned through the raw pointers in m_series, so they are freed here or in
// RemoveDataDesc.
CChartSprite::~CChartSprite() {
    for (auto& s : m_series)
        delete s.second;
}

std::string CChartSprite::FormatLabel(float value) {
    // The largest float has 39 digits before the point, so sign, decimals and terminator still fit
    // in 64 characters.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%0.1f", static_cast<double>(value));
    return buf;
}

// The pointer stays owned by the chart and is valid until RemoveDataDesc is called for the key or
// the chart is destroyed. An unknown key gives NULL.
const CChartDataDesc* CChartSprite::GetDataDesc(WORD key) const {
    auto it = m_series.find(key);
    return it == m_series.end() ? nullptr : it->second;
}

// A key already in use is refused, not replaced. No build is started, so the series first counts
// at the next one, for example after SetData.
bool CChartSprite::AddDataDesc(WORD key, const SChartDataDesc* desc) {
    if (!desc || m_series.count(key))
        return false;
    m_series[key] = new CChartDataDesc(*desc);
    return true;
}

bool CChartSprite::RemoveDataDesc(WORD key) {
    auto it = m_series.find(key);
    if (it == m_series.end())
        return false;
    delete it->second;
    m_series.erase(it);
    // The removed series may have been the longest, so the number of bar slots is counted again
    // before the rebuild.
    m_nLargestSeries = static_cast<int>(GetDataCount());
    Update();
    return true;
}

DWORD CChartSprite::GetDataCount() const {
    size_t largest = 0;
    for (auto& s : m_series)
        largest = std::max(largest, s.second->m_points.size());
    return static_cast<DWORD>(largest);
}

// The points are copied, so the caller may free its array afterwards. NULL is accepted only with a
// count of 0, which empties the series; an unknown key fails.
bool CChartSprite::SetData(WORD key, const SChartPoint* points, DWORD count) {
    auto it = m_series.find(key);
    if (it == m_series.end() || (!points && count))
        return false;
    std::vector<SChartPoint>& buffer = it->second->m_points;
    if (buffer.capacity() < count)
        buffer.reserve(count);
    buffer.assign(points, points + count);
    // This maximum is the number of slots DrawFrameBar divides the plot into.
    if (m_nLargestSeries < static_cast<int>(count))
        m_nLargestSeries = static_cast<int>(count);
    Update();
    return true;
}

bool CChartSprite::SetRange(const CRange& x, const CRange& y) {
    bool changed = false;
    if (x != m_xRange)
        m_xRange = x, changed = true;
    if (y != m_yRange)
        m_yRange = y, changed = true;
    // One rebuild covers both axes, and setting the ranges already in force costs none.
    if (changed)
        Update();
    return true;
}

bool CChartSprite::GetRange(CRange& x, CRange& y) const {
    x = m_xRange;
    y = m_yRange;
    return true;
}

bool CChartSprite::GetTickLabel(CTickLabel& x, CTickLabel& y) const {
    x = m_nXTickLabel;
    y = m_nYTickLabel;
    return true;
}

bool CChartSprite::SetTickLabel(CTickLabel x, CTickLabel y) {
    bool changed = x != m_nXTickLabel || y != m_nYTickLabel;
    m_nXTickLabel = x;
    m_nYTickLabel = y;
    if (changed)
        Update();
    return true;
}

bool CChartSprite::SetGrid(bool grid) {
    if (grid != m_bGrid) {
        m_bGrid = grid;
        Update();
    }
    return true;
}

bool CChartSprite::SetCaption(const std::string& caption) {
    if (caption != m_strCaption) {
        m_strCaption = caption;
        Update();
    }
    return true;
}

bool CChartSprite::Create(CType type) {
    return CreateChart(type);
}

bool CChartSprite::SetSize(CSize size) {
    if (size == CSize(m_nWantedWidth, m_nWantedHeight))
        return true;
    // A size no picture can have is refused; the chart keeps its own.
    if (size.cx < 1 || size.cy < 1 || size.cx > bitmark::DIB_MAX_SIDE ||
        size.cy > bitmark::DIB_MAX_SIDE)
        return false;
    m_nWantedWidth = size.cx;
    m_nWantedHeight = size.cy;
    return Update();
}

bool CChartSprite::Update() {
    detail::CWaitCursor wait;
    CreateChart(m_nChartType);
    // The build creates a fresh bitmap, so the conversion to the wanted type is repeated after it.
    // The qualified call goes straight to CDIB and bypasses the virtual SetDIBType.
    CDIB::SetDIBType(m_nWantedType);
    return true;
}

// Pen width for series with an automatic pen, from the smaller of the two scales in pixels per
// unit: a scale of 0.3 gives 2 pixels, 1.0 or more gives 4.
int CChartSprite::CalcPenSize() const {
    float s = std::min(m_fXScale, m_fYScale);
    if (s < 0.125f)
        return 1;
    if (s < 0.5f)
        return 2;
    if (s < 1.0f)
        return 3;
    return 4;
}

// Lowers the frame font when x labels would crowd their slot, and sets the label offset to half
// the result. It reads m_nXTickStep, so the caller must set that first. The height is never
// raised, so the bottom margin already laid out still suffices.
int CChartSprite::CalcFrameFontSize(CChartDC* dc, int slotWidth, int) {
    int h = m_nFrameFontHeight, result = h;
    if (m_nXTickLabel && dc) {
        double c1, c2;
        int w1, w2;
        MeasureLabel(dc, FormatLabel((m_rcPlot.left + m_nXTickStep / 2) / m_fXScale), &c1, &w1);
        MeasureLabel(dc, FormatLabel(m_rcPlot.right / m_fXScale), &c2, &w2);
        double c = std::max(c1, c2);
        int L = w2 == 0 ? 1 : w2;
        // A label may take up half its slot. With a slot of 30, a label 30 wide and 6 pixels per
        // character, 60 > 30, so the height tried is 4 * 30 * 6 / 60 = 12.
        if (2 * L > slotWidth) {
            int height = std::max(Trunc(4.0 * slotWidth * c / (2.0 * L)), 1);
            // A throwaway one-pixel picture measures the candidate font without disturbing the
            // font selected in dc.
            CChartDC probe(1, 1, 0xFFFFFF);
            probe.SelectFont(m_strFrameFontName, height);
            result = std::min(h, probe.GetCellHeight());
        }
    }
    m_nXLabelOffset = std::max(result / 2, 1);
    return result;
}

bool CChartSprite::CreateChart(CType type) {
    // Stored before the size check, so later updates use the new type even if this build is
    // refused.
    m_nChartType = type;
    int W = m_nWantedWidth, H = m_nWantedHeight;
    if (W < 1 || H < 1 || W > bitmark::DIB_MAX_SIDE || H > bitmark::DIB_MAX_SIDE)
        return false;
    CChartDC frame(W, H, m_crBackground), data(W, H, m_crBackground);
    if (!frame.IsOk() || !data.IsOk())
        return false;
    frame.SetBrush(m_crBackground);
    data.SetBrush(m_crBackground);
    frame.FrameRect(CRect(0, 0, W, H), m_crBorder);

    // Font heights start from their defaults on every build, so a chart that
    // grows again gets its larger fonts back.
    int e = kFrameFontStart;
    if (m_nXTickLabel)
        e = std::min(e, Trunc(0.1 * H));
    e = std::max(e, 1);

    // left becomes the plot's left edge and g the font height the y labels ended up with.
    int left, g;
    if (m_nYTickLabel) {
        frame.SelectFont(m_strFrameFontName, e);
        double c1, c2;
        int w1, L;
        MeasureLabel(&frame, FormatLabel(m_yRange.GetMin()), &c1, &w1);
        MeasureLabel(&frame, FormatLabel(m_yRange.GetMax()), &c2, &L);
        double c = std::max(c1, c2);
        if (L == 0)
            L = 1;
        // Labels and their gaps may use 30% of the width before the font is reduced. With W = 100,
        // a label 30 wide and 6 per character, 24 + 30 = 54 exceeds 30; 6 pixels remain for text,
        // giving a height of 4 * 6 * 6 / 30 = 4.8, cut to 4. The labels are then measured again,
        // because the margin must follow the font really used.
        int A = Trunc(0.3 * W);
        if (Trunc(4 * c + L) > A) {
            int o = std::max(Trunc(A - 4 * c), 1);
            frame.SelectFont(m_strFrameFontName, std::max(Trunc(4.0 * o * c / L), 1));
            g = frame.GetCellHeight();
            MeasureLabel(&frame, FormatLabel(m_yRange.GetMin()), &c1, &w1);
            MeasureLabel(&frame, FormatLabel(m_yRange.GetMax()), &c2, &L);
            c = std::max(c1, c2);
        } else {
            g = e;
        }
        left = Trunc(4 * c + L);
        // Half of the 4 * c gap: the labels end two character widths left of the plot, with the
        // other two before the picture's edge.
        m_nYLabelOffset = Trunc(2 * c);
    } else {
        left = std::min(7, Trunc(0.1 * W));
        g = e;
    }
    // The x labels share this font, so it is capped by the height limit e as well.
    m_nFrameFontHeight = std::max(std::min(g, e), 1);

    // The right margin is 8 pixels, or a tenth of the width on pictures narrower than 80: W = 100
    // gives 92, W = 50 gives 45.
    int right = std::max(W - 8, Trunc(0.9 * W));

    int top;
    int k = kCaptionFontStart;
    if (!m_strCaption.empty()) {
        k = std::max(std::min(k, Trunc(0.1 * H)), 1);
        frame.SelectFont(m_strCaptionFontName, k);
        double c;
        int L;
        MeasureLabel(&frame, m_strCaption, &c, &L);
        if (L == 0)
            L = 1;
        if (Trunc(L + 4 * c) > W) {
            int o = std::max(Trunc(W - 4 * c), 1);
            frame.SelectFont(m_strCaptionFontName, std::max(Trunc(4.0 * o * c / L), 1));
            k = frame.GetCellHeight();
        }
        // With H = 100 the caption height starts at 10 and, if the text fits, top is 10 + 10 = 20.
        // DrawCaption starts the text at 5, leaving about 5 pixels above and below.
        top = std::min(14, k) + k;
    } else {
        top = std::min(7, Trunc(0.1 * H));
    }
    m_nCaptionFontHeight = k;

    int bottom;
    if (m_nXTickLabel) {
        // Two font heights: one for the label, and half of one as the gap on either side of it.
        bottom = H - 2 * m_nFrameFontHeight;
        m_nXLabelOffset = std::max(m_nFrameFontHeight / 2, 1);
    } else {
        bottom = std::max(H - 8, Trunc(0.9 * H));
    }
    m_rcPlot = CRect(left, top, right, bottom);
    // Pixels per unit. GetDif never returns 0, so equal range ends do not divide by zero.
    m_fXScale = static_cast<float>(right - left) / m_xRange.GetDif();
    m_fYScale = static_cast<float>(bottom - top) / m_yRange.GetDif();

    // Must precede DrawData, which paints over the grid and, for bars, needs the tick step set
    // here.
    DrawFrame(&frame, &data, nullptr);
    DrawData(&data);
    frame.SetPen(m_nPenWidth, m_crFrame);
    frame.Rectangle(m_rcPlot);

    // Frame, border, labels and caption from the frame picture; the plot
    // area (with its outline) from the data picture.
    if (!CDIB::Create(frame.Finish()))
        return false;
    CDIB plot;
    plot.Create(data.Finish());
    // The right and bottom edges of m_rcPlot belong to the plot, hence the + 1. Copying only this
    // area also cuts off curves and bars that run past the plot.
    plot.CopyBits(this, m_rcPlot.left, m_rcPlot.top, m_rcPlot.Width() + 1, m_rcPlot.Height() + 1,
                  m_rcPlot.left, m_rcPlot.top, bitmark::TRANS_NONE);
    return true;
}

void CChartSprite::DrawFrame(CChartDC* frame, CChartDC* data, const CRect* clip) {
    CRect meet;
    if (!m_bOutline || (clip && !meet.IntersectRect(*clip, m_rcPlot)))
        return;
    // Lines (ticks, grid) go into the plot picture; text lies outside the
    // plot and goes into the frame picture.
    frame->SelectFont(m_strFrameFontName, m_nFrameFontHeight);
    frame->SetTextColor(m_crFrame);
    frame->SetTextAlign(CChartDC::Center);
    data->SetPen(m_nPenWidth, m_crFrame);
    // Any other type gets no axes, but still its caption and, from DrawData, the outline.
    if (m_nChartType == 0)
        DrawFrameLineDot(frame, data, clip);
    else if (m_nChartType == 1)
        DrawFrameBar(frame, data, clip);
    frame->SetTextAlign(CChartDC::Left);
    if (!m_strCaption.empty())
        DrawCaption(frame);
}

void CChartSprite::DrawCaption(CChartDC* dc) {
    dc->SelectFont(m_strCaptionFontName, m_nCaptionFontHeight);
    dc->SetTextColor(m_crCaption);
    dc->SetTextAlign(CChartDC::Center);
    // Centred on the whole picture, not on the plot, which the y labels push to the right.
    dc->TextOut(m_nWantedWidth / 2, std::min(7, m_nCaptionFontHeight / 2), m_strCaption);
}

namespace {
// The vertical axis, the same for line and bar charts.
void DrawYAxis(CChartDC* frame, CChartDC* data, const CRect& plot, int step, float scale, float min,
               bool grid, bool labels, int labelOffset, int fontHeight, int pen,
               const std::function<std::string(float)>& format) {
    // Walks up from the bottom edge, with every fifth tick long and labelled. The step must be
    // positive or the loop would not end; both callers keep it at 2 or more.
    frame->SetTextAlign(CChartDC::Right);
    float v = min;
    int n = 0;
    for (int y = plot.bottom; y >= plot.top; y -= step, v += step / scale, ++n) {
        if (n % 5 != 0) {
            data->Line(plot.left, y, plot.left + 2 * pen, y);
            continue;
        }
        // A grid line is drawn only if another step fits above it, so none crowds the top edge; a
        // long tick stands there instead.
        if (grid && y - step >= plot.top)
            data->Line(plot.left, y, plot.right, y);
        else
            data->Line(plot.left, y, plot.left + 4 * pen, y);
        // Raised by half the font height, so that the label is centred on its tick.
        if (labels)
            frame->TextOut(plot.left - labelOffset, y - fontHeight / 2, format(v));
    }
}
} // namespace

void CChartSprite::DrawFrameLineDot(CChartDC* frame, CChartDC* data, const CRect*) {
    CRect outer = m_rcPlot;
    outer.InflateRect(1, 1);
    data->Rectangle(outer);
    const CRect& p = m_rcPlot;
    // Ticks are 10 pixels apart, or half the plot if that is less. The floor of 2 keeps the loops
    // advancing even when the margins leave no plot at all.
    m_nXTickStep = std::max(std::min(10, (p.right - p.left) / 2), 2);
    m_nYTickStep = std::max(std::min(10, (p.bottom - p.top) / 2), 2);
    // Only every fifth tick has a label, so a label's slot is five steps wide.
    int f = CalcFrameFontSize(frame, 5 * m_nXTickStep, 5 * m_nYTickStep);
    if (f != m_nFrameFontHeight) {
        m_nFrameFontHeight = f;
        frame->SelectFont(m_strFrameFontName, f);
    }
    if (!m_bTicks)
        return;
    int pen = m_nPenWidth;
    float v = m_xRange.GetMin();
    int n = 0;
    for (int x = p.left; x <= p.right; x += m_nXTickStep, v += m_nXTickStep / m_fXScale, ++n) {
        if (n % 5 != 0) {
            data->Line(x, p.bottom, x, p.bottom - 2 * pen);
            continue;
        }
        // The last long tick gets neither grid line nor label when no further step fits, since a
        // centred label there would stick out past the plot.
        bool further = x + m_nXTickStep <= p.right;
        if (m_bGrid && further)
            data->Line(x, p.bottom, x, p.top);
        else
            data->Line(x, p.bottom, x, p.bottom - 4 * pen);
        if (m_nXTickLabel && further)
            frame->TextOut(x, p.bottom + m_nXLabelOffset, FormatLabel(v));
    }
    DrawYAxis(frame, data, p, m_nYTickStep, m_fYScale, m_yRange.GetMin(), m_bGrid,
              m_nYTickLabel != 0, m_nYLabelOffset, m_nFrameFontHeight, pen, FormatLabel);
}

void CChartSprite::DrawFrameBar(CChartDC* frame, CChartDC* data, const CRect*) {
    CRect outer = m_rcPlot;
    outer.InflateRect(1, 1);
    data->Rectangle(outer);
    const CRect& p = m_rcPlot;
    int slots = m_nLargestSeries ? m_nLargestSeries : 1;
    int series = static_cast<int>(m_series.size());
    // One slot per point of the longest series. The minimum guarantees 3-pixel bars: two series
    // need 3 * 2 + 6 = 12, which DrawDataBar divides by 2 + 2. Slots that no longer fit run off
    // the right edge.
    m_nXTickStep = std::max((p.right - p.left) / slots, 3 * series + 6);
    m_nYTickStep = std::max(std::min(10, (p.bottom - p.top) / 2), 2);
    int f = CalcFrameFontSize(frame, m_nXTickStep, m_nYTickStep);
    if (f != m_nFrameFontHeight) {
        m_nFrameFontHeight = f;
        frame->SelectFont(m_strFrameFontName, f);
    }
    if (!m_bTicks)
        return;
    int pen = m_nPenWidth;
    int slot = 0;
    // Ticks stand in the middle of the slots, under the group of bars, and show the point's index;
    // the x range plays no part.
    for (int x = p.left + m_nXTickStep / 2; x <= p.right; x += m_nXTickStep, ++slot) {
        data->Line(x, p.bottom, x, p.bottom - 4 * pen);
        if (m_nXTickLabel)
            frame->TextOut(x, p.bottom + m_nXLabelOffset, FormatLabel(static_cast<float>(slot)));
    }
    DrawYAxis(frame, data, p, m_nYTickStep, m_fYScale, m_yRange.GetMin(), m_bGrid,
              m_nYTickLabel != 0, m_nYLabelOffset, m_nFrameFontHeight, pen, FormatLabel);
}

void CChartSprite::DrawData(CChartDC* dc) {
    DWORD n = 0;
    for (auto& s : m_series) {
        if (m_nChartType == 0)
            DrawDataLineDot(dc, s.second);
        else if (m_nChartType == 1)
            DrawDataBar(dc, s.second, n);
        // Series without points are counted too, so the other bars keep their places.
        ++n;
    }
    // Drawn last, so that the data does not cover the plot's edge.
    if (m_bOutline) {
        dc->SetPen(m_nPenWidth, m_crFrame);
        dc->OutlineRect(m_rcPlot);
    }
}

void CChartSprite::DrawDataLineDot(CChartDC* dc, CChartDataDesc* series) {
    if (!series || series->m_points.empty() || !series->m_bDrawLines)
        return;
    dc->SetPen(series->m_bAutoPen ? CalcPenSize() : series->m_nPenWidth, series->m_color);
    std::vector<CPoint> points;
    points.reserve(series->m_points.size());
    // Rows grow downwards, so y is subtracted from the bottom edge. With an x range of 0 to 100 on
    // a plot 200 wide the scale is 2, and x = 25 lands 50 pixels from the left edge.
    for (const SChartPoint& pt : series->m_points)
        points.emplace_back(Trunc((pt.x - m_xRange.GetMin()) * m_fXScale) + m_rcPlot.left,
                            m_rcPlot.bottom - Trunc((pt.y - m_yRange.GetMin()) * m_fYScale));
    dc->Polyline(points);
}

void CChartSprite::DrawDataBar(CChartDC* dc, CChartDataDesc* series, DWORD index) {
    if (!series || series->m_points.empty())
        return;
    dc->SetPen(1, m_crFrame);
    dc->SetBrush(series->m_color);
    int count = static_cast<int>(m_series.size());
    // Two shares more than there are series, leaving one bar width free at each end of the slot.
    int b = m_nXTickStep / (count + 2);
    float ymin = m_yRange.GetMin(), ymax = m_yRange.GetMax();
    // The row the bars grow from: the zero line if the range spans it, otherwise the plot edge
    // nearest zero. A range of -10 to 10 on 100 pixels has scale 5, so the base lies 50 above the
    // bottom.
    int base;
    if (ymin >= 0 && ymax >= 0)
        base = m_rcPlot.bottom;
    else if (ymin < 0 && ymax < 0)
        base = m_rcPlot.top;
    else
        base = m_rcPlot.bottom - Trunc(-ymin * m_fYScale);
    for (size_t j = 0; j < series->m_points.size(); ++j) {
        // Bars fill the slot from right to left. With a step of 40 and two series b is 10: index 0
        // starts at 20 and index 1 at 10 within the slot.
        int x = Trunc(static_cast<double>(j) * m_nXTickStep + m_rcPlot.left + m_nXTickStep -
                      static_cast<double>(b) * (index + 2));
        int y = m_rcPlot.bottom - Trunc((series->m_points[j].y - ymin) * m_fYScale);
        // A value below the base gives a y beneath it, so the two are sorted to keep top above
        // bottom. The extra pixel lets neighbouring bars overlap by one column.
        dc->Rectangle(CRect(x, std::min(base, y), x + b + 1, std::max(base, y)));
    }
    dc->SetBrush(m_crBackground);
}

} // namespace drawlet
