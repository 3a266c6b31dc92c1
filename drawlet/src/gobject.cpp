/*
 * Holds the shapes of a focus outline as window-independent data and gives drawable objects their
 * default behaviour. An outline gathers point runs and ellipses in m_shapes, and its bounds are
 * worked out from them on demand. The object hooks accept their calls and do nothing or return a
 * fixed answer, while position is plain stored state.
 */
#include "drawlet/gobject.h"

#include <algorithm>
#include <climits>

namespace drawlet {

void CFocusOutline::Polyline(const CPoint* points, int count) {
    if (!points || count < 1)
        return;
    CFocusShape shape;
    shape.points.assign(points, points + count);
    m_shapes.push_back(std::move(shape));
}

void CFocusOutline::Ellipse(const CRect& rect) {
    CFocusShape shape;
    shape.ellipse = true;
    shape.rect = rect;
    m_shapes.push_back(std::move(shape));
}

// The extremes start inverted, so an outline that added no point still has l > r and yields a
// default rectangle. Right and bottom grow by two because they are exclusive: a lone point (5,5)
// gives (4,4,7,7), three pixels each way.
CRect CFocusOutline::GetBounds() const {
    int l = INT_MAX, t = INT_MAX, r = INT_MIN, b = INT_MIN;
    auto add = [&](int x, int y) {
        l = std::min(l, x);
        t = std::min(t, y);
        r = std::max(r, x);
        b = std::max(b, y);
    };
    for (const CFocusShape& s : m_shapes) {
        if (s.ellipse) {
            CRect n = s.rect;
            n.NormalizeRect();
            add(n.left, n.top);
            add(n.right, n.bottom);
        } else {
            for (const CPoint& p : s.points)
                add(p.x, p.y);
        }
    }
    if (l > r)
        return CRect();
    // The pen is one pixel wide around the path.
    return CRect(l - 1, t - 1, r + 2, b + 2);
}

CGObject::~CGObject() = default;

bool CGObject::AddTrackers(CTrackerGLayer*) {
    return false;
}
bool CGObject::DrawFocus(CGView*) {
    return false;
}
void CGObject::EnableHighlight(bool) {}
void CGObject::EnableResizable(bool) {}
void CGObject::GetRect(CRect*) const {}
void CGObject::OnTrackerLButtonDown(UINT, CPoint, WORD, CTrackerGLayer*) {}
void CGObject::OnTrackerLButtonUp(UINT, CPoint, WORD, CTrackerGLayer*) {}
void CGObject::OnTrackerMouseMove(UINT, CPoint, WORD, CTrackerGLayer*) {}
HCURSOR CGObject::OnTrackerSetCursor(WORD) const {
    return 0;
}
bool CGObject::SelectObject(bool, bool) {
    return true;
}

void CGObject::SetPosition(CPoint point) {
    m_x = point.x;
    m_y = point.y;
}

void CGObject::SetPosition(int x, int y) {
    m_x = x;
    m_y = y;
}

bool CGObject::SetSize(CSize) {
    return false;
}

// Handles 0 to 3 are corners, paired by diagonal, and 4 to 7 are edges. An id outside 0 to 7 gives
// 0, meaning no cursor.
HCURSOR BoxHandleCursor(WORD trackerId) {
    switch (trackerId) {
    case 0:
    case 3:
        return IDC_SIZENWSE;
    case 1:
    case 2:
        return IDC_SIZENESW;
    case 4:
    case 5:
        return IDC_SIZEWE;
    case 6:
    case 7:
        return IDC_SIZENS;
    default:
        return 0;
    }
}

} // namespace drawlet
