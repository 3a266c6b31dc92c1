#pragma once
// Wires (polylines and ellipse outlines drawn into a canvas layer's wire
// bitmap), and the small float vector and range types of the hit tests and
// charts.
#include <vector>

#include "drawlet/gobject.h"

class wxGraphicsContext;

namespace drawlet {

class HV_EXPORT CVector2D {
public:
    CVector2D() = default;
    CVector2D(float vx, float vy) : x(vx), y(vy) {}
    explicit CVector2D(CPoint p) : x(static_cast<float>(p.x)), y(static_cast<float>(p.y)) {}

    CVector2D operator*(float f) const { return CVector2D(x * f, y * f); }
    float operator*(const CVector2D& v) const { return x * v.x + y * v.y; }
    CVector2D operator/(float f) const { return CVector2D(x / f, y / f); }
    CVector2D operator+(const CVector2D& v) const { return CVector2D(x + v.x, y + v.y); }
    CVector2D operator-(const CVector2D& v) const { return CVector2D(x - v.x, y - v.y); }

    float Lenght() const;
    float Angle() const;
    CVector2D Projection(const CVector2D& v) const { return v * ((*this * v) / (v * v)); }
    CVector2D PerpProjection(const CVector2D& v) const { return *this - Projection(v); }

    float x = 0;
    float y = 0;
};

class HV_EXPORT CRange {
public:
    CRange() = default;
    CRange(float a, float b) { Set(a, b); }

    void Set(float a, float b);
    void Get(float& min, float& max) const {
        min = m_min;
        max = m_max;
    }
    float GetMin() const { return m_min; }
    float GetMax() const { return m_max; }
    // |max - min| truncated to an integer; 1 when that is 0, so it can divide.
    float GetDif() const;
    // Adds the other range to this one and answers this one.
    CRange& operator+(const CRange& o);
    bool operator!=(const CRange& o) const { return m_min != o.m_min || m_max != o.m_max; }

private:
    float m_min = 0;
    float m_max = 0;
};

class HV_EXPORT CWire : public CGObject {
public:
    CWire() = default;
    ~CWire() override;

    bool IsResizeable() const override { return true; }
    bool IsWire() const override { return true; }

    virtual int GetWireLineWidth() const { return m_nLineWidth; }
    // Keeps every point inside (0, 0) to size.
    virtual bool FitToSize(CSize size);
    virtual COLORREF GetColor(DWORD unused = 0) const;
    virtual bool HitTest(CPoint point);
    // Draws into a context whose origin is the clip's top-left corner (the
    // canvas origin without a clip).
    virtual void Render(wxGraphicsContext* gc, const CRect* clip);
    virtual bool SetWireLineWidth(int width);
    virtual bool SetColor(DWORD colour);

    int GetHitTolerance() const { return m_nTolerance; }
    // The points in the order they were added.
    const std::vector<CPoint>& GetPoints() const { return m_points; }
    // Moves the points (same number, same order) and the shape with them.
    virtual bool SetPoints(const std::vector<CPoint>& points);

protected:
    std::vector<CPoint> m_points;
    int m_nDragged = -1; // index of the point a handle moves, -1 when none
    CRect m_rcDragStart;
    int m_nWidth = 0;
    int m_nHeight = 0;
    int m_nLineWidth = 1;
    int m_nTolerance = 2;
    COLORREF m_crColor = 0;
};

class HV_EXPORT CLine : public CWire {
public:
    using CGObject::GetRect;

    bool AddTrackers(CTrackerGLayer* trackers) override;
    bool DrawFocus(CGView* view) override;
    void GetRect(CRect* rect) const override;
    int GetWidth() const override { return m_nWidth; }
    int GetHeight() const override { return m_nHeight; }
    void OnTrackerLButtonDown(UINT flags, CPoint point, WORD trackerId,
                              CTrackerGLayer* trackers) override;
    void OnTrackerLButtonUp(UINT flags, CPoint point, WORD trackerId,
                            CTrackerGLayer* trackers) override;
    void OnTrackerMouseMove(UINT flags, CPoint point, WORD trackerId,
                            CTrackerGLayer* trackers) override;
    HCURSOR OnTrackerSetCursor(WORD trackerId) const override;
    void SetPosition(CPoint point) override;
    void SetPosition(int x, int y) override { SetPosition(CPoint(x, y)); }
    bool HitTest(CPoint point) override;
    void Render(wxGraphicsContext* gc, const CRect* clip) override;
    bool SetWireLineWidth(int width) override;

    bool SetPoints(const std::vector<CPoint>& points) override;

    virtual bool AddPoint(CPoint point);
    virtual void UpdateSizePosition();

protected:
    virtual void UpdatePoints(CPoint oldPosition);
    void GetPtMinSizeMax(CPoint& min, CSize& max) const;
    CFocusOutline MakeOutline(CGView* view) const;
};

class HV_EXPORT CEllipse : public CWire {
public:
    using CGObject::GetRect;

    CEllipse();

    bool AddTrackers(CTrackerGLayer* trackers) override;
    bool DrawFocus(CGView* view) override;
    void GetRect(CRect* rect) const override;
    int GetWidth() const override { return m_nWidth; }
    int GetHeight() const override { return m_nHeight; }
    void OnTrackerLButtonDown(UINT flags, CPoint point, WORD trackerId,
                              CTrackerGLayer* trackers) override;
    void OnTrackerLButtonUp(UINT flags, CPoint point, WORD trackerId,
                            CTrackerGLayer* trackers) override;
    void OnTrackerMouseMove(UINT flags, CPoint point, WORD trackerId,
                            CTrackerGLayer* trackers) override;
    HCURSOR OnTrackerSetCursor(WORD trackerId) const override;
    void SetPosition(CPoint point) override;
    void SetPosition(int x, int y) override { SetPosition(CPoint(x, y)); }
    bool SetSize(CSize size) override;
    bool FitToSize(CSize size) override;
    bool HitTest(CPoint point) override;
    void Render(wxGraphicsContext* gc, const CRect* clip) override;
    bool SetWireLineWidth(int width) override;
    // The two points are the bounding box's top-left and bottom-right.
    bool SetPoints(const std::vector<CPoint>& points) override;

    // The ellipse itself: (left, top, width, height).
    CRect GetEllipseRect() const {
        return CRect(m_nEllipseLeft, m_nEllipseTop, m_nEllipseLeft + m_nEllipseWidth,
                     m_nEllipseTop + m_nEllipseHeight);
    }

protected:
    CFocusOutline MakeOutline(CGView* view) const;

    int m_nEllipseLeft = 0;
    int m_nEllipseTop = 0;
    int m_nEllipseWidth = 0;
    int m_nEllipseHeight = 0;
    CRect m_rcResize;
};

} // namespace drawlet
