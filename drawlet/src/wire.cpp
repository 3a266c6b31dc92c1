/*
 * Wires are the shapes drawn into a canvas layer's bitmap: open polylines and ellipses. A line
 * keeps its points and derives its box from them; an ellipse keeps its box, with the curve inset
 * by the tolerance, and mirrors the box corners into its two points. Changes to position, size or
 * line width must go through the setters, which bring both forms back in step. During a drag the
 * tracker callbacks change the shape and toggle a focus outline on the view; the bitmap is
 * rendered again only when the button is released.
 */
#include "drawlet/wire.h"

#include <algorithm>
#include <cmath>

#include "drawlet/gview.h"
#include "drawlet/layer.h"
#include "raster.h"
#include "util.h"

namespace drawlet {

// ---------------------------------------------------------------- vectors

float CVector2D::Lenght() const {
    return std::sqrt(x * x + y * y);
}
float CVector2D::Angle() const {
    // Radians from -pi to pi. Unlike a division of y by x, atan2 also copes with a vertical
    // vector, where x is 0.
    return std::atan2(y, x);
}

// Accepts the bounds in either order, so m_min is never above m_max after this call.
void CRange::Set(float a, float b) {
    m_min = std::min(a, b);
    m_max = std::max(a, b);
}

float CRange::GetDif() const {
    float d = std::trunc(std::fabs(m_max - m_min));
    return d == 0 ? 1.0f : d;
}

CRange& CRange::operator+(const CRange& o) {
    m_min += o.m_min;
    m_max += o.m_max;
    return *this;
}

// ---------------------------------------------------------------- CWire

CWire::~CWire() = default;

bool CWire::FitToSize(CSize size) {
    // Points left of or above the canvas go to its edge at 0; moving them to
    // the far edge would stretch the wire across the whole canvas.
    for (CPoint& p : m_points) {
        // Both bounds are inclusive: on a canvas 100 wide, 130 becomes 100 and -5 becomes 0. The
        // size must not be negative, because std::clamp needs its lower bound to be no greater
        // than the upper one.
        p.x = std::clamp<LONG>(p.x, 0, size.cx);
        p.y = std::clamp<LONG>(p.y, 0, size.cy);
    }
    return true;
}

// Replaces the points only by the same number of points; with another count the wire stays as it
// was.
bool CWire::SetPoints(const std::vector<CPoint>& points) {
    if (points.size() != m_points.size())
        return false;
    m_points = points;
    return true;
}

COLORREF CWire::GetColor(DWORD) const {
    return m_crColor;
}
// The plain wire has no shape of its own: it is never hit and draws nothing until a derived class
// overrides both methods.
bool CWire::HitTest(CPoint) {
    return false;
}
void CWire::Render(wxGraphicsContext*, const CRect*) {}

bool CWire::SetWireLineWidth(int width) {
    if (width < 1)
        return false;
    m_nLineWidth = width;
    // The tolerance is half the width rounded up, but at least 2, so thin lines can still be
    // grabbed: widths 1 to 4 give 2, and width 5 gives 2 + 1 = 3. Boxes are padded by it, so
    // derived classes must recompute theirs after a change.
    m_nTolerance = width <= 2 ? 2 : width / 2 + width % 2;
    return true;
}

bool CWire::SetColor(DWORD colour) {
    m_crColor = colour;
    return true;
}

namespace {
// The canvas layer a tracker layer tracks, which holds the wire bitmap.
CCanvasGLayer* TrackedCanvas(CTrackerGLayer* trackers) {
    // Null without trackers, and also when the tracked layer is of a type other than
    // CCanvasGLayer.
    return trackers ? dynamic_cast<CCanvasGLayer*>(trackers->GetTrackedLayer()) : nullptr;
}
CGView* ViewOf(CTrackerGLayer* trackers) {
    return trackers ? trackers->GetGView() : nullptr;
}

// Re-renders the wire bitmap over both rectangles and marks them dirty.
void RerenderWireAreas(CTrackerGLayer* trackers, const CRect& before, const CRect& after) {
    // The area before the change is needed as well as the one after it, or the old picture of the
    // wire would stay behind. The canvas and the view are handled separately, since either can be
    // null.
    CCanvasGLayer* canvas = TrackedCanvas(trackers);
    CGView* view = ViewOf(trackers);
    if (canvas) {
        canvas->RenderWire(&before);
        canvas->RenderWire(&after);
    }
    if (view) {
        view->AddDirtyRegion(&before);
        view->AddDirtyRegion(&after);
    }
}
} // namespace

// ---------------------------------------------------------------- CLine

bool CLine::AddPoint(CPoint point) {
    m_points.push_back(point);
    UpdateSizePosition();
    return true;
}

bool CLine::SetPoints(const std::vector<CPoint>& points) {
    if (!CWire::SetPoints(points))
        return false;
    UpdateSizePosition();
    return true;
}

// Finds the extreme coordinates. Despite its type, max holds the largest x and y, not a width and
// height; UpdateSizePosition does the subtraction.
void CLine::GetPtMinSizeMax(CPoint& min, CSize& max) const {
    max = CSize(0, 0);
    min = CPoint(65535, 65535);
    for (const CPoint& p : m_points) {
        max.cx = std::max(max.cx, p.x);
        max.cy = std::max(max.cy, p.y);
        min.x = std::min(min.x, p.x);
        min.y = std::min(min.y, p.y);
    }
}

// The box is the extent of the points padded by the tolerance on each side, which leaves room for
// the stroke. Points (10,20) and (30,25) with tolerance 2 give position (8,18) and size 24 x 9.
// Must run after each change to the points or the tolerance.
void CLine::UpdateSizePosition() {
    CPoint min;
    CSize max;
    GetPtMinSizeMax(min, max);
    int t = m_nTolerance;
    m_x = min.x - t;
    m_y = min.y - t;
    m_nWidth = max.cx - min.x + 2 * t;
    m_nHeight = max.cy - min.y + 2 * t;
}

void CLine::GetRect(CRect* rect) const {
    *rect = CRect(m_x, m_y, m_x + m_nWidth, m_y + m_nHeight);
}

// Moves the points by the distance the box corner travels: from x = 8 to x = 50 each point shifts
// by 42. The old corner has to be saved first, because UpdatePoints takes the difference from the
// new one.
void CLine::SetPosition(CPoint point) {
    CPoint old(m_x, m_y);
    m_x = point.x;
    m_y = point.y;
    UpdatePoints(old);
    UpdateSizePosition();
}

void CLine::UpdatePoints(CPoint oldPosition) {
    CPoint delta = CPoint(m_x, m_y) - oldPosition;
    for (CPoint& p : m_points)
        p += delta;
}

bool CLine::SetWireLineWidth(int width) {
    if (!CWire::SetWireLineWidth(width))
        return false;
    // The new width can change the tolerance, and with it the padding of the box.
    UpdateSizePosition();
    return true;
}

bool CLine::HitTest(CPoint point) {
    if (m_points.size() < 2)
        return false;
    // The padded box rejects distant points cheaply before the segments are measured one by one.
    if (point.x < m_x || point.x > m_x + m_nWidth || point.y < m_y || point.y > m_y + m_nHeight)
        return false;
    for (size_t i = 0; i + 1 < m_points.size(); ++i) {
        CVector2D a(m_points[i]), b(m_points[i + 1]), p(point);
        CVector2D s = b - a;
        if (s * s == 0)
            continue; // a segment of zero length is never hit
        if ((p - a).PerpProjection(s).Lenght() <= static_cast<float>(m_nTolerance))
            return true;
    }
    return false;
}

void CLine::Render(wxGraphicsContext* gc, const CRect* clip) {
    if (m_points.size() < 2)
        return;
    CRect r = GetRect(), meet;
    if (clip && !meet.IntersectRect(*clip, r))
        return;
    // The clip's top-left corner is passed as the origin, as the graphics context covers just the
    // clipped area; without a clip, canvas coordinates are used unchanged.
    detail::StrokePolyline(gc, m_points, m_nLineWidth, m_crColor,
                           clip ? clip->TopLeft() : CPoint());
}

// Needs a valid view, which DrawFocus checks before calling.
CFocusOutline CLine::MakeOutline(CGView* view) const {
    std::vector<CPoint> local;
    local.reserve(m_points.size());
    for (const CPoint& p : m_points)
        local.push_back(view->ConvertToLocal(p));
    CFocusOutline outline;
    outline.Polyline(local.data(), static_cast<int>(local.size()));
    return outline;
}

// Each call toggles the outline, so calls must pair up: button down shows it, a move hides the old
// shape and shows the new one, and button up hides it.
bool CLine::DrawFocus(CGView* view) {
    if (!view)
        return false;
    view->ToggleFocusOutline(MakeOutline(view));
    return true;
}

bool CLine::AddTrackers(CTrackerGLayer* trackers) {
    if (!trackers || m_points.size() < 2)
        return false;
    // Trackers are placed by their top-left corner; subtracting half their dimension centres them
    // on the points. The ids start at 100, and OnTrackerLButtonDown subtracts that again to find
    // the point.
    int half = trackers->GetTrackerDimension() / 2;
    for (size_t i = 0; i < m_points.size(); ++i)
        trackers->AddTracker(static_cast<WORD>(100 + i),
                             CPoint(m_points[i].x - half, m_points[i].y - half));
    return true;
}

HCURSOR CLine::OnTrackerSetCursor(WORD) const {
    return IDC_SIZEALL;
}

void CLine::OnTrackerLButtonDown(UINT, CPoint, WORD trackerId, CTrackerGLayer* trackers) {
    // Signed arithmetic makes ids below 100 negative, so they are rejected together with those
    // past the last point.
    int index = static_cast<int>(trackerId) - 100;
    if (index < 0 || index >= static_cast<int>(m_points.size()))
        return;
    m_nDragged = index;
    // Kept until the button is released, when the area the line occupied before the drag has to be
    // rendered again.
    m_rcDragStart = GetRect();
    DrawFocus(ViewOf(trackers));
}

void CLine::OnTrackerMouseMove(UINT, CPoint point, WORD, CTrackerGLayer* trackers) {
    if (m_nDragged < 0 || m_nDragged >= static_cast<int>(m_points.size()))
        return;
    CGView* view = ViewOf(trackers);
    if (view)
        view->FitToSize(point, CSize(m_nTolerance, m_nTolerance), true);
    // Must come before the point changes: the outline on screen can be removed only by toggling
    // the same shape again.
    DrawFocus(view);
    m_points[m_nDragged] = point;
    UpdateSizePosition();
    DrawFocus(view);
}

void CLine::OnTrackerLButtonUp(UINT, CPoint point, WORD, CTrackerGLayer* trackers) {
    if (m_nDragged < 0)
        return;
    CGView* view = ViewOf(trackers);
    if (view)
        view->FitToSize(point, CSize(m_nTolerance, m_nTolerance), true);
    DrawFocus(view);
    m_nDragged = -1;
    // The bitmap is left alone during the drag, so one pass over the starting and final boxes
    // brings it up to date.
    RerenderWireAreas(trackers, m_rcDragStart, GetRect());
}

// ---------------------------------------------------------------- CEllipse

CEllipse::CEllipse() {
    // The two points stand for the top-left and bottom-right corners of the outer box; the setters
    // index them directly, so both must exist from the start.
    m_points.push_back(CPoint(0, 0));
    m_points.push_back(CPoint(0, 0));
}

void CEllipse::GetRect(CRect* rect) const {
    *rect = CRect(m_x, m_y, m_x + m_nWidth, m_y + m_nHeight);
}

// Takes the corner of the outer box; the ellipse itself begins one tolerance further in. The size
// is kept, so the second point moves along.
void CEllipse::SetPosition(CPoint point) {
    int t = m_nTolerance;
    m_x = point.x;
    m_y = point.y;
    m_nEllipseLeft = m_x + t;
    m_nEllipseTop = m_y + t;
    m_points[0] = CPoint(m_x, m_y);
    m_points[1] = CPoint(m_x + m_nWidth, m_y + m_nHeight);
}

bool CEllipse::SetSize(CSize size) {
    int t = m_nTolerance;
    // A box that leaves no room between the two margins is refused and nothing changes: with
    // tolerance 2, a width of 4 fails and 5 leaves an ellipse 1 pixel wide.
    if (2 * t >= size.cx || 2 * t >= size.cy)
        return false;
    m_nWidth = size.cx;
    m_nHeight = size.cy;
    m_nEllipseWidth = size.cx - 2 * t;
    m_nEllipseHeight = size.cy - 2 * t;
    m_points[1] = CPoint(m_x + m_nWidth, m_y + m_nHeight);
    return true;
}

bool CEllipse::FitToSize(CSize size) {
    // The corner is brought inside first, then the size is cut to what remains: x = -5 and width
    // 50 on a canvas 40 wide become x = 0 and width 40. The inner std::max keeps the clamp bounds
    // in order for a negative size.
    int x = std::clamp<int>(m_x, 0, std::max<int>(size.cx, 0));
    int y = std::clamp<int>(m_y, 0, std::max<int>(size.cy, 0));
    if (x != m_x || y != m_y)
        SetPosition(CPoint(x, y));
    int w = m_nWidth, h = m_nHeight;
    if (m_x + w > size.cx)
        w = size.cx - m_x;
    if (m_y + h > size.cy)
        h = size.cy - m_y;
    if (w != m_nWidth || h != m_nHeight)
        SetSize(CSize(w, h));
    return true;
}

bool CEllipse::SetWireLineWidth(int width) {
    if (!CWire::SetWireLineWidth(width))
        return false;
    SetPosition(CPoint(m_nEllipseLeft, m_nEllipseTop));
    SetSize(CSize(m_nEllipseWidth, m_nEllipseHeight));
    return true;
}

bool CEllipse::SetPoints(const std::vector<CPoint>& points) {
    if (points.size() != 2)
        return false;
    SetPosition(points[0]);
    SetSize(CSize(points[1].x - points[0].x, points[1].y - points[0].y));
    return true;
}

bool CEllipse::HitTest(CPoint point) {
    if (point.x < m_x || point.x > m_x + m_nWidth || point.y < m_y || point.y > m_y + m_nHeight)
        return false;
    float t = static_cast<float>(m_nTolerance);
    int rx = m_nEllipseWidth / 2, ry = m_nEllipseHeight / 2;
    float dx = static_cast<float>(point.x - (m_nEllipseLeft + rx));
    float dy = static_cast<float>(point.y - (m_nEllipseTop + ry));
    auto sq = [](float v) { return v * v; };
    // A hit lies inside the ellipse grown by the tolerance and not inside the one shrunk by it.
    // With radii 20 and 10 and tolerance 2, a point 20 right of the centre gives 0.83 outside and
    // 1.23 inside, a hit; at 17 the inner value is 0.89, a miss.
    float outer = sq(dx / (rx + t)) + sq(dy / (ry + t));
    if (outer > 1)
        return false;
    // With a radius equal to the tolerance the inner ellipse is empty and the
    // divisions give infinities, which fall on the ring's side.
    float inner = sq(dx / (rx - t)) + sq(dy / (ry - t));
    if (inner < 1)
        return false;
    return true;
}

void CEllipse::Render(wxGraphicsContext* gc, const CRect* clip) {
    CRect r = GetRect(), meet;
    if (clip && !meet.IntersectRect(*clip, r))
        return;
    CRect e = GetEllipseRect();
    // The context's origin is the clip's top-left corner, so the ellipse is shifted from canvas
    // coordinates.
    if (clip)
        e.OffsetRect(-clip->left, -clip->top);
    detail::StrokeEllipse(gc, e, m_nLineWidth, m_crColor);
}

CFocusOutline CEllipse::MakeOutline(CGView* view) const {
    CFocusOutline outline;
    outline.Ellipse(view->ConvertToLocal(GetEllipseRect()));
    return outline;
}

bool CEllipse::DrawFocus(CGView* view) {
    if (!view)
        return false;
    view->ToggleFocusOutline(MakeOutline(view));
    return true;
}

bool CEllipse::AddTrackers(CTrackerGLayer* trackers) {
    if (!trackers)
        return false;
    int h2 = trackers->GetTrackerDimension() / 2;
    int l = m_nEllipseLeft, t = m_nEllipseTop, w = m_nEllipseWidth, h = m_nEllipseHeight;
    trackers->AddTracker(0, CPoint(l - h2, t - h2));
    trackers->AddTracker(1, CPoint(l + w - h2, t - h2));
    trackers->AddTracker(2, CPoint(l - h2, t + h - h2));
    trackers->AddTracker(3, CPoint(l + w - h2, t + h - h2));
    // Side handles appear only where they have room between the corner ones: with a tracker
    // dimension of 6, h2 is 3 and the width must exceed 30. The ids are those that MoveBoxHandle
    // understands.
    if (w > 10 * h2) {
        trackers->AddTracker(6, CPoint(l + w / 2 - h2, t - h2));
        trackers->AddTracker(7, CPoint(l + w / 2 - h2, t + h - h2));
    }
    if (h > 10 * h2) {
        trackers->AddTracker(4, CPoint(l - h2, t + h / 2 - h2));
        trackers->AddTracker(5, CPoint(l + w - h2, t + h / 2 - h2));
    }
    return true;
}

HCURSOR CEllipse::OnTrackerSetCursor(WORD trackerId) const {
    return BoxHandleCursor(trackerId);
}

void CEllipse::OnTrackerLButtonDown(UINT, CPoint, WORD, CTrackerGLayer* trackers) {
    m_rcDragStart = GetRect();
    // The working rectangle of the drag is the ellipse without its margins, since the handles sit
    // on that rectangle.
    m_rcResize = GetEllipseRect();
    DrawFocus(ViewOf(trackers));
}

void CEllipse::OnTrackerMouseMove(UINT, CPoint point, WORD trackerId, CTrackerGLayer* trackers) {
    CGView* view = ViewOf(trackers);
    int t = m_nTolerance;
    if (view)
        view->FitToSize(point, CSize(t, t), true);
    DrawFocus(view);
    detail::MoveBoxHandle(m_rcResize, trackerId, point);
    // Only a copy is normalized. If the left handle of 10..50 is dragged to 70, the copy reads
    // 50..70, while m_rcResize keeps left at 70, so that dragging back to 20 gives 20..50 again.
    CRect n = m_rcResize;
    n.NormalizeRect();
    SetPosition(CPoint(n.left - t, n.top - t));
    // The margins are added back because SetSize takes the outer box. A rectangle squeezed to zero
    // width or height is refused there, and the last size stays.
    SetSize(CSize(n.Width() + 2 * t, n.Height() + 2 * t));
    DrawFocus(view);
}

void CEllipse::OnTrackerLButtonUp(UINT, CPoint point, WORD, CTrackerGLayer* trackers) {
    CGView* view = ViewOf(trackers);
    if (view)
        view->FitToSize(point, CSize(m_nTolerance, m_nTolerance), true);
    DrawFocus(view);
    RerenderWireAreas(trackers, m_rcDragStart, GetRect());
}

} // namespace drawlet
