#pragma once
// The chart sprite: a small XY chart of keyed data series (lines or bars)
// with ticks, optional grid lines, tick labels and a caption, redrawn
// completely whenever what it shows changes.
#include <map>
#include <string>
#include <vector>

#include "drawlet/sprite.h"
#include "drawlet/wire.h"

namespace drawlet {

struct SChartDataDesc {
    COLORREF color = 0;
    BYTE drawLines = 1;
    BYTE autoPen = 0;
    int penWidth = 1;
};

struct SChartPoint {
    float x = 0;
    float y = 0;
};

// One series, owned by its chart.
class HV_EXPORT CChartDataDesc {
public:
    explicit CChartDataDesc(const SChartDataDesc& desc);

    COLORREF m_color;
    BYTE m_bDrawLines;
    BYTE m_bAutoPen;
    int m_nPenWidth;
    std::vector<SChartPoint> m_points; // capacity: the buffer; size: the points
};

class CChartDC;

class HV_EXPORT CChartSprite : public CSprite {
public:
    using CType = int;      // 0 line chart, 1 bar chart, others frame only
    using CTickLabel = int; // 0 no labels, any other value labels

    CChartSprite();
    ~CChartSprite() override;

    virtual bool AddDataDesc(WORD key, const SChartDataDesc* desc);
    virtual bool Create(CType type);
    virtual bool GetRange(CRange& x, CRange& y) const;
    virtual bool GetTickLabel(CTickLabel& x, CTickLabel& y) const;
    virtual bool RemoveDataDesc(WORD key);
    virtual bool SetCaption(const std::string& caption);
    virtual bool SetData(WORD key, const SChartPoint* points, DWORD count);
    virtual bool SetRange(const CRange& x, const CRange& y);
    virtual bool SetGrid(bool grid);
    virtual bool SetTickLabel(CTickLabel x, CTickLabel y);
    virtual int CalcFrameFontSize(CChartDC* dc, int slotWidth, int slotHeight);
    virtual bool CreateChart(CType type);
    virtual int CalcPenSize() const;
    virtual void DrawCaption(CChartDC* dc);
    virtual void DrawFrame(CChartDC* frame, CChartDC* data, const CRect* clip);
    virtual void DrawFrameLineDot(CChartDC* frame, CChartDC* data, const CRect* clip);
    virtual void DrawFrameBar(CChartDC* frame, CChartDC* data, const CRect* clip);
    virtual void DrawData(CChartDC* dc);
    virtual void DrawDataLineDot(CChartDC* dc, CChartDataDesc* series);
    virtual void DrawDataBar(CChartDC* dc, CChartDataDesc* series, DWORD index);
    virtual DWORD GetDataCount() const;

    bool SetSize(CSize size) override;
    bool Update() override;

    // Layout of the last build.
    const CRect& GetPlotRect() const { return m_rcPlot; }
    float GetXScale() const { return m_fXScale; }
    float GetYScale() const { return m_fYScale; }
    int GetXTickStep() const { return m_nXTickStep; }
    int GetYTickStep() const { return m_nYTickStep; }
    int GetFrameFontHeight() const { return m_nFrameFontHeight; }
    int GetCaptionFontHeight() const { return m_nCaptionFontHeight; }
    int GetLargestSeriesLength() const { return m_nLargestSeries; }
    CType GetChartType() const { return m_nChartType; }
    const CChartDataDesc* GetDataDesc(WORD key) const;

    // The label text of a tick value.
    static std::string FormatLabel(float value);

protected:
    CType m_nChartType = 0;
    CTickLabel m_nXTickLabel = 0;
    CTickLabel m_nYTickLabel = 0;
    COLORREF m_crBackground = 0xFFFFFF;
    COLORREF m_crFrame = 0;
    COLORREF m_crBorder = 0xC0C0C0;
    COLORREF m_crCaption = 0;
    int m_nPenWidth = 1;
    float m_fXScale = 1;
    float m_fYScale = 1;
    CRange m_xRange{0, 100};
    CRange m_yRange{0, 100};
    CRect m_rcPlot;
    int m_nXTickStep = 0;
    int m_nYTickStep = 0;
    int m_nXLabelOffset = 0;
    int m_nYLabelOffset = 0;
    int m_nLargestSeries = 0;
    bool m_bOutline = true;
    bool m_bTicks = true;
    bool m_bGrid = false;
    std::string m_strCaption;
    std::string m_strFrameFontName = "Arial";
    int m_nFrameFontHeight = 16;
    std::string m_strCaptionFontName = "Arial";
    int m_nCaptionFontHeight = 26;
    std::map<WORD, CChartDataDesc*> m_series;
};

} // namespace drawlet
