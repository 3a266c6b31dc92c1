#pragma once
// The graphic object: an id, a position and the operations every object on a
// canvas layer answers; and the focus outline that objects draw while they
// are dragged or resized.
#include <vector>

#include "drawlet/types.h"

namespace drawlet {

// One outline shape in window coordinates: a polyline, or the outline of the
// ellipse inscribed in a rectangle.
struct CFocusShape {
    bool ellipse = false;
    std::vector<CPoint> points;
    CRect rect;
    bool operator==(const CFocusShape& o) const {
        return ellipse == o.ellipse && points == o.points && rect == o.rect;
    }
};

// What a focus outline is made of. Outlines used to be drawn with XOR on the
// window, so drawing the same one twice erased it; the view keeps them as
// state instead and toggles them the same way (CGView::ToggleFocusOutline).
class HV_EXPORT CFocusOutline {
public:
    void Polyline(const CPoint* points, int count);
    void Ellipse(const CRect& rect);
    const std::vector<CFocusShape>& GetShapes() const { return m_shapes; }
    bool IsEmpty() const { return m_shapes.empty(); }
    // The window area the outline touches (one pixel of pen included).
    CRect GetBounds() const;
    bool operator==(const CFocusOutline& o) const { return m_shapes == o.m_shapes; }

private:
    std::vector<CFocusShape> m_shapes;
};

class HV_EXPORT CGObject {
public:
    CGObject() = default;
    CGObject(const CGObject& o) = default;
    CGObject& operator=(const CGObject& o) = default;
    virtual ~CGObject();

    virtual bool AddTrackers(CTrackerGLayer* trackers);
    virtual bool DrawFocus(CGView* view);
    virtual void EnableHighlight(bool enable);
    virtual void EnableResizable(bool enable);
    virtual int GetX() const { return m_x; }
    virtual int GetY() const { return m_y; }
    // Leaves the rectangle as it was in the base.
    virtual void GetRect(CRect* rect) const;
    virtual int GetWidth() const { return 0; }
    virtual int GetHeight() const { return 0; }
    virtual WORD GetId() const { return m_wId; }
    virtual void GetPosition(CPoint& point) const { point = CPoint(m_x, m_y); }
    virtual bool IsResizeable() const { return false; }
    virtual bool IsWire() const { return false; }
    virtual void OnTrackerLButtonDown(UINT flags, CPoint point, WORD trackerId,
                                      CTrackerGLayer* trackers);
    virtual void OnTrackerLButtonUp(UINT flags, CPoint point, WORD trackerId,
                                    CTrackerGLayer* trackers);
    virtual void OnTrackerMouseMove(UINT flags, CPoint point, WORD trackerId,
                                    CTrackerGLayer* trackers);
    virtual HCURSOR OnTrackerSetCursor(WORD trackerId) const;
    virtual void SetId(WORD id) { m_wId = id; }
    virtual bool SelectObject(bool select, bool focus);
    virtual void SetPosition(CPoint point);
    virtual void SetPosition(int x, int y);
    virtual bool SetSize(CSize size);

    CRect GetRect() const {
        CRect r;
        GetRect(&r);
        return r;
    }

    // The colour of every focus outline, RGB(120, 120, 0).
    static constexpr COLORREF m_crFocusPen = RGB(120, 120, 0);

protected:
    WORD m_wId = 0;
    int m_x = 0;
    int m_y = 0;
};

// The cursor of a handle at the corners and sides of a box: 0 and 3
// north-west/south-east, 1 and 2 north-east/south-west, 4 and 5 west-east,
// 6 and 7 north-south, others none.
HV_EXPORT HCURSOR BoxHandleCursor(WORD trackerId);

} // namespace drawlet
