/*
 * Holds and draws sprites, wires, a dot grid and drag handles as separate layers that talk to a
 * common view. The base class supplies do-nothing defaults, so a layer overrides what it needs.
 * Lists run front to back: hit tests start at the head and drawing starts at the tail, so the
 * object seen on top is the one picked. Changes are reported to the view as dirty rectangles,
 * which show up once the view renders and draws them. Mouse events on a handle go from the tracker
 * layer to the layer it tracks, and the canvas layer hands them to its selected object. Wires are
 * cached in a bitmap that must be redrawn with RenderWire whenever a wire changes.
 */
#include "drawlet/layer.h"

#include <algorithm>

#include "drawlet/gview.h"
#include "platform/module.h"
#include "raster.h"

namespace drawlet {

using bitmark::DIB_NONE;
using bitmark::DIB_RGB24;
using bitmark::TRANS_KEY;
using bitmark::TRANS_NONE;

// ---------------------------------------------------------------- CGLayer

CGLayer::~CGLayer() = default;

bool CGLayer::AddSprite(CSprite*) {
    return false;
}
bool CGLayer::AddWire(CWire*) {
    return false;
}
bool CGLayer::AddTrackers() {
    return false;
}
bool CGLayer::HitTest(UINT, CPoint, WORD&) {
    return false;
}
void CGLayer::OnLButtonDown(UINT, CPoint) {}
void CGLayer::OnLButtonUp(UINT, CPoint) {}
void CGLayer::OnMouseMove(UINT, CPoint) {}
void CGLayer::OnTrackerLButtonDown(UINT, CPoint, WORD) {}
void CGLayer::OnTrackerLButtonUp(UINT, CPoint, WORD) {}
void CGLayer::OnTrackerMouseMove(UINT, CPoint, WORD) {}
bool CGLayer::OnTrackerSetCursor(WORD) {
    return false;
}
bool CGLayer::RemoveGObject(CGObject*) {
    return false;
}
bool CGLayer::Render(CDIB*, const CRect*) {
    return false;
}
bool CGLayer::SelectGObject(CGObject*) {
    return false;
}
bool CGLayer::SetDIBType(CDIBType) {
    return false;
}
// Reports success by default, unlike most of the defaults here, because a layer without
// size-dependent state has nothing to adjust.
bool CGLayer::SetSize(CSize) {
    return true;
}
bool CGLayer::UnselectGObject() {
    return false;
}

bool CGLayer::SetId(WORD id) {
    m_wId = id;
    return true;
}

bool CGLayer::SetGView(CGView* view) {
    m_pView = view;
    return true;
}

// ---------------------------------------------------------------- CGridGLayer

void CGridGLayer::SetGridSpace(CPoint space) {
    // Spacings below 1 become 1. Render divides by them and uses them as loop steps, so zero would
    // divide by zero and a negative step would run backwards.
    m_nSpaceX = space.x < 1 ? 1 : space.x;
    m_nSpaceY = space.y < 1 ? 1 : space.y;
}

// Returns false only when the grid is disabled or there is no bitmap to draw on. A clip that
// misses the bitmap, or a pixel size other than 1 or 3 bytes, counts as success with nothing
// drawn.
bool CGridGLayer::Render(CDIB* target, const CRect* clip) {
    if (!m_bEnabled || !target || target->IsEmpty())
        return false;
    // The qualified call takes the bitmap's own rectangle even if the target's class overrides
    // GetRect.
    CRect area = target->CDIB::GetRect();
    if (clip && !area.IntersectRect(area, *clip))
        return true;
    int bpp = target->GetBytesPerPixel();
    if (bpp != 1 && bpp != 3)
        return true;
    // area.left and area.top are not negative here.
    int x0 = (area.left + m_nSpaceX - 1) / m_nSpaceX * m_nSpaceX;
    // Rounding up keeps the dots on multiples of the spacing whatever the clip, so a partial
    // redraw hits the same dots as a full one. With a spacing of 10, a top of 13 gives (13 + 9) /
    // 10 * 10 = 20, and a top of 20 stays 20.
    int y0 = (area.top + m_nSpaceY - 1) / m_nSpaceY * m_nSpaceY;
    for (int y = y0; y < area.bottom; y += m_nSpaceY)
        for (int x = x0; x < area.right; x += m_nSpaceX) {
            BYTE* p = target->GetPixelAddress(x, y);
            for (int i = 0; i < bpp; ++i)
                p[i] = 0;
        }
    return true;
}

// ---------------------------------------------------------------- trackers

namespace {
// The handle picture: 6 x 6 pixels, 4 bits per pixel, a one-pixel black
// frame around a white 4 x 4 square.
constexpr BYTE kTrackerDib[] = {
    // BITMAPINFOHEADER: size 40, 6 x 6, 1 plane, 4 bits, no compression, 2 colours
    40, 0, 0, 0, 6, 0, 0, 0, 6, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, //
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0,  //
    // colour table: black, white
    0, 0, 0, 0, 255, 255, 255, 0,
    // rows, bottom-up, 3 bytes of pixels padded to 4
    0x00, 0x00, 0x00, 0, //
    0x01, 0x11, 0x10, 0, //
    0x01, 0x11, 0x10, 0, //
    0x01, 0x11, 0x10, 0, //
    0x01, 0x11, 0x10, 0, //
    0x00, 0x00, 0x00, 0};

const plat::RESOURCE_BITMAP kBitmaps[] = {{IDB_TRACKER, kTrackerDib, sizeof kTrackerDib}};
// The closing 1 is the number of entries in kBitmaps and has to change along with that array.
const plat::RESOURCE_TABLE kResources = {plat::RESOURCE_TABLE_VERSION, nullptr, 0, kBitmaps, 1};
} // namespace

// The static local is initialised once, so later calls return the same handle without registering
// the table again.
HINSTANCE GetDrawletModule() {
    // The library's bitmaps join the platform's resource tables on first use.
    static HINSTANCE module = plat::RegisterModuleResources(&kResources);
    return module;
}

// The wanted type is remembered only if the base class answers exactly 1. On other results the
// earlier wanted type stays, and the caller gets the result unchanged.
int CTracker::SetDIBType(CDIBType type) {
    int r = CDIB::SetDIBType(type);
    if (r == 1)
        m_nWantedType = type;
    return r;
}

CTrackerGLayer::~CTrackerGLayer() {
    RemoveAllTrackers();
}

// Loads the handle picture into a temporary tracker once and caches its width, 6 for the picture
// above. The picture is square, so the one number serves both axes. After a failed load the cache
// stays 0 and the next call tries again.
int CTrackerGLayer::GetTrackerDimension() {
    if (m_nTrackerDimension == 0) {
        CTracker probe;
        if (probe.Load(GetDrawletModule(), IDB_TRACKER))
            m_nTrackerDimension = probe.GetWidth();
    }
    return m_nTrackerDimension;
}

// The layer owns the new handle and deletes it in RemoveAllTrackers. Nothing is marked dirty here:
// BeginTrack does that for the whole set once the handles have been added. Ids are not checked for
// duplicates, and FindTracker returns the first match.
bool CTrackerGLayer::AddTracker(WORD id, CPoint position) {
    auto* tracker = new CTracker;
    tracker->Load(GetDrawletModule(), IDB_TRACKER);
    if (m_pView)
        tracker->SetDIBType(m_pView->GetDIBType());
    tracker->SetId(id);
    tracker->SetPosition(position);
    m_trackers.AddTail(tracker);
    return true;
}

CTracker* CTrackerGLayer::FindTracker(WORD id) const {
    for (POSITION pos = m_trackers.GetHeadPosition(); pos;) {
        CTracker* t = m_trackers.GetNext(pos);
        if (t->GetId() == id)
            return t;
    }
    return nullptr;
}

bool CTrackerGLayer::GetTrackerPosition(WORD id, CPoint& position) const {
    CTracker* t = FindTracker(id);
    if (!t)
        return false;
    t->GetPosition(position);
    return true;
}

// Returns false for an unknown id. A handle already at the position is left alone, which avoids a
// needless repaint.
bool CTrackerGLayer::SetTrackerPosition(WORD id, CPoint position) {
    CTracker* t = FindTracker(id);
    if (!t)
        return false;
    if (CPoint(t->GetX(), t->GetY()) == position)
        return true;
    // The old rectangle has to be taken before the move. Both places are marked, the old one to
    // wipe the handle and the new one to show it.
    CRect before = t->GetRect();
    if (m_pView)
        m_pView->AddDirtyRegion(&before);
    t->SetPosition(position);
    CRect after = t->GetRect();
    if (m_pView)
        m_pView->AddDirtyRegion(&after);
    return true;
}

// Shifts the whole set by one offset, as the canvas layer needs when an animated drag moves the
// object the handles belong to.
void CTrackerGLayer::MoveTrack(CPoint offset) {
    for (POSITION pos = m_trackers.GetHeadPosition(); pos;) {
        CTracker* t = m_trackers.GetNext(pos);
        CRect before = t->GetRect();
        if (m_pView)
            m_pView->AddDirtyRegion(&before);
        t->SetPosition(t->GetX() + offset.x, t->GetY() + offset.y);
        CRect after = t->GetRect();
        if (m_pView)
            m_pView->AddDirtyRegion(&after);
    }
}

// Marks the area under each handle without drawing. Without a view there is nothing to repaint,
// which counts as success.
bool CTrackerGLayer::UpdateDirtyRegion() {
    if (!m_pView)
        return true;
    for (POSITION pos = m_trackers.GetHeadPosition(); pos;) {
        CRect r = m_trackers.GetNext(pos)->GetRect();
        m_pView->AddDirtyRegion(&r);
    }
    return true;
}

bool CTrackerGLayer::Show() {
    return UpdateDirtyRegion();
}

// The areas must be marked before the handles are deleted, since the rectangles come from the
// handles themselves.
bool CTrackerGLayer::Hide() {
    UpdateDirtyRegion();
    return RemoveAllTrackers();
}

// GetNext moves pos on before the handle is deleted, and the list is emptied afterwards, so no
// dangling pointer stays in it.
bool CTrackerGLayer::RemoveAllTrackers() {
    for (POSITION pos = m_trackers.GetHeadPosition(); pos;)
        delete m_trackers.GetNext(pos);
    m_trackers.RemoveAll();
    m_pActiveTracker = nullptr; // it was one of them
    return true;
}

// Call this after the handles have been added: Show marks just those present at this moment. The
// given layer receives the handle events until EndTrack.
bool CTrackerGLayer::BeginTrack(CGLayer* layer) {
    if (!layer)
        return false;
    m_pTrackedLayer = layer;
    return Show();
}

// Drops the tracked layer and deletes the handles. Their areas are marked dirty but not repainted
// here, so a caller that wants them gone at once must have the view draw.
void CTrackerGLayer::EndTrack() {
    m_pTrackedLayer = nullptr;
    Hide();
    m_pActiveTracker = nullptr;
}

// Walks from tail to head so that the head handle is drawn last and lies on top, matching the
// order in which HitTest searches.
bool CTrackerGLayer::Render(CDIB* target, const CRect* clip) {
    for (POSITION pos = m_trackers.GetTailPosition(); pos;)
        m_trackers.GetPrev(pos)->Render(target, clip);
    return true;
}

// Besides reporting the id, a hit makes the handle active, and an active handle means a drag to
// OnMouseMove. A caller that merely probes must clear m_pActiveTracker again, as OnMouseMove does
// when hovering.
bool CTrackerGLayer::HitTest(UINT, CPoint point, WORD& id) {
    if (!m_pView)
        return false;
    for (POSITION pos = m_trackers.GetHeadPosition(); pos;) {
        CTracker* t = m_trackers.GetNext(pos);
        if (t->HitTest(point)) {
            m_pActiveTracker = t;
            id = t->GetId();
            return true;
        }
    }
    return false;
}

void CTrackerGLayer::OnLButtonDown(UINT flags, CPoint point) {
    if (!m_pView)
        return;
    WORD id = 0;
    // A preceding HitTest may already have chosen the handle; the search runs here only if none is
    // active.
    if (!m_pActiveTracker && !HitTest(flags, point, id))
        return;
    int d = GetTrackerDimension();
    // The grab offset is the distance from the handle's centre to the mouse, so the tracked layer
    // receives centre positions and the handle does not jump when pressed. For a 6-pixel handle at
    // x = 100 pressed at 104, the offset is 104 - 3 - 100 = 1 and the point sent is 103. A later
    // move to 110 sends 109.
    m_nGrabX = point.x - d / 2 - m_pActiveTracker->GetX();
    m_nGrabY = point.y - d / 2 - m_pActiveTracker->GetY();
    if (m_pTrackedLayer)
        m_pTrackedLayer->OnTrackerLButtonDown(flags, CPoint(point.x - m_nGrabX, point.y - m_nGrabY),
                                              m_pActiveTracker->GetId());
}

// An active handle means a drag, so the move is passed to the tracked layer and the cursor is left
// alone. Otherwise the mouse is hovering and only the cursor may change.
void CTrackerGLayer::OnMouseMove(UINT flags, CPoint point) {
    if (!m_pView)
        return;
    if (m_pActiveTracker) {
        if (m_pTrackedLayer)
            m_pTrackedLayer->OnTrackerMouseMove(
                flags, CPoint(point.x - m_nGrabX, point.y - m_nGrabY), m_pActiveTracker->GetId());
        return;
    }
    WORD id = 0;
    if (HitTest(flags, point, id)) {
        // Remembers whether the tracked layer really set a cursor, so that the arrow is restored
        // once when the mouse leaves the handles, and not on each move elsewhere.
        if (m_pTrackedLayer)
            m_bCursorChanged = m_pTrackedLayer->OnTrackerSetCursor(id);
    } else if (m_bCursorChanged) {
        m_pView->SetClassCursor(IDC_ARROW);
        m_bCursorChanged = false;
    }
    m_pActiveTracker = nullptr; // hovering does not start a drag
}

// Ends a handle drag: the cursor is restored, the tracked layer gets the final position, and the
// old handles are replaced by a fresh set.
void CTrackerGLayer::OnLButtonUp(UINT flags, CPoint point) {
    if (m_bCursorChanged) {
        if (m_pView)
            m_pView->SetClassCursor(IDC_ARROW);
        m_bCursorChanged = false;
    }
    if (m_pTrackedLayer && m_pActiveTracker)
        m_pTrackedLayer->OnTrackerLButtonUp(flags, CPoint(point.x - m_nGrabX, point.y - m_nGrabY),
                                            m_pActiveTracker->GetId());
    // EndTrack clears m_pTrackedLayer, so the layer is kept here for the rebuild. Reading it after
    // the callback also respects a callback that has ended the tracking itself.
    CGLayer* tracked = m_pTrackedLayer;
    m_pActiveTracker = nullptr;
    EndTrack();
    // The handles are rebuilt around the new shape.
    if (tracked && tracked->AddTrackers())
        BeginTrack(tracked);
}

// The tracked layer owns the selection, so it is asked to drop it. If no layer is tracked,
// leftover handles are removed and false says that nothing was unselected.
bool CTrackerGLayer::UnselectGObject() {
    if (m_pTrackedLayer) {
        m_pTrackedLayer->UnselectGObject();
        return true;
    }
    EndTrack();
    return false;
}

// ---------------------------------------------------------------- CCanvasGLayer

CCanvasGLayer::~CCanvasGLayer() {
    // The layer owns the objects in both lists. Whatever is passed to AddSprite or AddWire
    // successfully is deleted here, unless it was removed or replaced earlier.
    for (POSITION pos = m_sprites.GetHeadPosition(); pos;)
        delete m_sprites.GetNext(pos);
    for (POSITION pos = m_wires.GetHeadPosition(); pos;)
        delete m_wires.GetNext(pos);
}

CSprite* CCanvasGLayer::SpriteOf(CGObject* object) {
    return dynamic_cast<CSprite*>(object);
}

// Only records the area; the screen changes when RenderAndDraw or the view itself processes the
// dirty list. Without a view both helpers do nothing.
void CCanvasGLayer::MarkDirty(const CRect& rect) {
    if (m_pView)
        m_pView->AddDirtyRegion(&rect);
}

void CCanvasGLayer::RenderAndDraw() {
    if (m_pView)
        m_pView->RenderAndDrawDirtyList();
}

// Attaching a view sizes the wire bitmap to its canvas and draws the wires into it. The bitmap
// must exist first, because RenderWire does nothing on an empty one. If it cannot be created the
// result is false, though the view stays attached. A null view just detaches.
bool CCanvasGLayer::SetGView(CGView* view) {
    m_pView = view;
    if (!view)
        return true;
    CSize size = view->GetCanvasSize();
    if (!m_wireBitmap.Create(size.cx, size.cy, m_nType))
        return false;
    RenderWire(nullptr);
    return true;
}

// Records the type for sprites added later, then converts the wire bitmap and the sprites already
// held. The wires are redrawn from their shapes after the conversion.
bool CCanvasGLayer::SetDIBType(CDIBType type) {
    m_nType = type;
    if (!m_wireBitmap.IsEmpty())
        m_wireBitmap.SetDIBType(type);
    RenderWire(nullptr);
    for (POSITION pos = m_sprites.GetHeadPosition(); pos;) {
        CSprite* sprite = m_sprites.GetNext(pos);
        if (sprite->SetDIBType(type) || !m_pView)
            continue;
        // The sprite has no source to convert from: the view may supply one.
        const BYTE* source = nullptr;
        size_t length = 0;
        if (m_pView->GetGObjectSource(sprite, m_wId, &source, &length)) {
            // The source is lent by the view for one conversion. It is detached from the sprite
            // before being released, so the sprite is not left pointing at data it no longer may
            // use.
            sprite->SetSource(source, length);
            sprite->SetDIBType(type);
            sprite->SetSource(nullptr, 0);
            m_pView->ReleaseGObjectSource(source);
        }
    }
    return true;
}

namespace {
// Moves a sprite onto the canvas (as the view fits it, when there is one)
// and cuts it at the canvas's right and bottom edges.
void FitSprite(CSprite* sprite, CGView* view, CSize canvas) {
    CPoint p(sprite->GetX(), sprite->GetY());
    if (view)
        view->FitToSize(p, CSize(sprite->GetWidth(), sprite->GetHeight()), false);
    // Applied after the view's own fitting, so that the position is not negative even when there
    // is no view.
    p.x = std::max<LONG>(p.x, 0);
    p.y = std::max<LONG>(p.y, 0);
    sprite->SetPosition(p);
    int w = sprite->GetWidth(), h = sprite->GetHeight();
    bool shrink = false;
    // Cuts the part past the edge: on a canvas 100 wide, a sprite 20 wide at x = 90 reaches 110
    // and is reduced to 100 - 90 = 10.
    if (p.x + w > canvas.cx)
        w = canvas.cx - p.x, shrink = true;
    if (p.y + h > canvas.cy)
        h = canvas.cy - p.y, shrink = true;
    if (shrink)
        sprite->SetSize(CSize(w, h));
    sprite->SetPosition(p);
}
} // namespace

bool CCanvasGLayer::SetSize(CSize size) {
    for (POSITION pos = m_sprites.GetHeadPosition(); pos;) {
        CSprite* sprite = m_sprites.GetNext(pos);
        FitSprite(sprite, m_pView, size);
    }
    m_wireBitmap.Create(size.cx, size.cy, m_nType);
    // The wires are fitted before RenderWire, since it draws them in their current shape into the
    // newly created bitmap.
    for (POSITION pos = m_wires.GetHeadPosition(); pos;)
        m_wires.GetNext(pos)->FitToSize(size);
    RenderWire(nullptr);
    return false;
}

// Centres the sprite in the next free cell. Row and column persist between calls, so sprites added
// one by one line up after each other. With cells 40 wide, a sprite 30 wide in column 1 gets x =
// 40 + 20 - 15 = 45.
void CCanvasGLayer::PlaceInCell(CSprite* sprite, int cellW, int cellH, CSize canvas) {
    int w = sprite->GetWidth(), h = sprite->GetHeight();
    int x = m_nColumn * cellW + cellW / 2 - w / 2;
    int y = m_nRow * cellH + cellH / 2 - h / 2;
    // A sprite that would touch or pass the right edge starts a new row. On a canvas 100 wide, the
    // sprite above in column 2 would start at 85, and 85 + 30 + 1 = 116 exceeds 100, so it goes to
    // column 0 at x = 5.
    if (x + w + 1 > canvas.cx) {
        ++m_nRow;
        m_nColumn = 0;
        x = cellW / 2 - w / 2;
        y = m_nRow * cellH + cellH / 2 - h / 2;
    }
    if (y + h + 1 > canvas.cy) {
        // Later sprites overlap the first ones.
        m_nRow = m_nColumn = 0;
        x = cellW / 2 - w / 2;
        y = cellH / 2 - h / 2;
    }
    ++m_nColumn;
    sprite->SetPosition(x, y);
}

// Without a position the sprite goes to the front of the list. With one it takes over that slot,
// and the previous sprite is neither deleted nor unselected: ReplaceGObject takes care of that.
// Nothing is marked dirty here.
bool CCanvasGLayer::AddSprite(CSprite* sprite, POSITION position) {
    if (!sprite)
        return false;
    // While the layer's type is DIB_NONE, the sprite keeps its own.
    if (m_nType != DIB_NONE && sprite->GetDIBType() != m_nType)
        sprite->SetDIBType(m_nType);
    if (position)
        m_sprites.SetAt(position, sprite);
    else
        m_sprites.AddHead(sprite);
    if (!m_pView)
        return true;

    CSize canvas = m_pView->GetCanvasSize();
    CPoint grid(10, 10);
    if (CGridGLayer* g = m_pView->GetGridLayer())
        g->GetGridSpace(grid);
    // A sprite at exactly (0, 0) counts as not yet placed and gets the next cell; other positions
    // are kept, subject to the fitting below.
    if (sprite->GetX() == 0 && sprite->GetY() == 0) {
        // The first sprite placed this way sets the cell size for those that follow, until
        // AutoArrangeSprites replaces it with an average.
        if (m_nCellWidth == 0)
            m_nCellWidth = sprite->GetWidth();
        if (m_nCellHeight == 0)
            m_nCellHeight = sprite->GetHeight();
        // Takes the next grid multiple strictly above the size, which leaves some space between
        // sprites. With a grid of 10, a width of 32 gives 10 * (3 + 1) = 40, and a width of 40
        // gives 50.
        int cellW = grid.x * (m_nCellWidth / grid.x + 1);
        int cellH = grid.y * (m_nCellHeight / grid.y + 1);
        PlaceInCell(sprite, cellW, cellH, canvas);
    }
    FitSprite(sprite, m_pView, canvas);
    return true;
}

// As with AddSprite, a position means taking over a slot without deleting its wire. The wire is
// fitted before its rectangle is read, so that the area redrawn in the wire bitmap is the final
// one. The view is not told about the change.
bool CCanvasGLayer::AddWire(CWire* wire, POSITION position) {
    if (!wire)
        return false;
    if (position)
        m_wires.SetAt(position, wire);
    else
        m_wires.AddHead(wire);
    if (m_pView)
        wire->FitToSize(m_pView->GetCanvasSize());
    CRect r = wire->GetRect();
    RenderWire(&r);
    return true;
}

// Lays the sprites out afresh in cells based on their average size. Widths of 30 and 50 average
// 40, which makes cells 50 wide on a grid of 10. The walk starts at the tail, where the sprites
// added first are unless the order was changed.
void CCanvasGLayer::AutoArrangeSprites() {
    if (!m_pView || m_sprites.IsEmpty())
        return;
    CSize canvas = m_pView->GetCanvasSize();
    long sumW = 0, sumH = 0, count = 0;
    for (POSITION pos = m_sprites.GetTailPosition(); pos;) {
        CRect r = m_sprites.GetPrev(pos)->GetRect();
        sumW += r.Width();
        sumH += r.Height();
        ++count;
    }
    // A zero total gives no usable cell size, so the sprites stay where they are.
    if (sumW == 0 || sumH == 0)
        return;
    m_nCellWidth = static_cast<int>(sumW / count);
    m_nCellHeight = static_cast<int>(sumH / count);
    CPoint grid(10, 10);
    if (CGridGLayer* g = m_pView->GetGridLayer())
        g->GetGridSpace(grid);
    int cellW = grid.x * (m_nCellWidth / grid.x + 1);
    int cellH = grid.y * (m_nCellHeight / grid.y + 1);
    m_nColumn = m_nRow = 0;
    for (POSITION pos = m_sprites.GetTailPosition(); pos;)
        PlaceInCell(m_sprites.GetPrev(pos), cellW, cellH, canvas);
}

// Adds handles for the selected object but does not start tracking: on true, the caller goes on
// with BeginTrack, as the tracker layer does after a drag.
bool CCanvasGLayer::AddTrackers() {
    if (!m_pSelection || !m_pSelection->IsResizeable() || !m_pView)
        return false;
    m_pTrackerLayer = m_pView->GetTrackerLayer();
    if (!m_pTrackerLayer)
        return false;
    return m_pSelection->AddTrackers(m_pTrackerLayer);
}

// The position found belongs to either the sprite list or the wire list, and the caller must use
// it with the right one. It is null whenever the result is false.
bool CCanvasGLayer::FindGObject(CGObject* object, POSITION& position) const {
    position = nullptr;
    if (!object)
        return false;
    if (CSprite* sprite = SpriteOf(object)) {
        position = m_sprites.Find(sprite);
        if (position)
            return true;
    }
    if (object->IsWire())
        position = m_wires.Find(static_cast<CWire*>(object));
    return position != nullptr;
}

namespace {
// The element at position, and position moved towards the tail (forward) or
// the head; false once the list is walked.
template <class T>
bool Step(const CTypedPtrList<T>& list, T& item, POSITION& position, bool forward) {
    if (!position)
        return false;
    item = forward ? list.GetNext(position) : list.GetPrev(position);
    return true;
}
} // namespace

// The head is the frontmost sprite. These walkers return false with a null position on an empty
// list, and the Next and Prev calls return false once the walk has passed the last item.
bool CCanvasGLayer::GetHeadSpritePosition(POSITION& position) const {
    position = m_sprites.GetHeadPosition();
    return position != nullptr;
}

bool CCanvasGLayer::GetTailSpritePosition(POSITION& position) const {
    position = m_sprites.GetTailPosition();
    return position != nullptr;
}

bool CCanvasGLayer::GetNextSprite(CSprite*& sprite, POSITION& position) const {
    return Step(m_sprites, sprite, position, true);
}

bool CCanvasGLayer::GetPrevSprite(CSprite*& sprite, POSITION& position) const {
    return Step(m_sprites, sprite, position, false);
}

bool CCanvasGLayer::GetHeadWirePosition(POSITION& position) const {
    position = m_wires.GetHeadPosition();
    return position != nullptr;
}

bool CCanvasGLayer::GetNextWire(CWire*& wire, POSITION& position) const {
    return Step(m_wires, wire, position, true);
}

bool CCanvasGLayer::GetPrevWire(CWire*& wire, POSITION& position) const {
    return Step(m_wires, wire, position, false);
}

// Chooses how a drag looks: with animation the object itself is redrawn as it moves, without it
// only a focus outline follows the mouse.
bool CCanvasGLayer::EnableAnimate(bool enable) {
    m_bAnimate = enable;
    return true;
}

// Sprites are tested before wires because Render draws them on top. A hit replaces m_pSelection
// without showing it; OnLButtonDown does that afterwards. A miss leaves the selection as it was.
bool CCanvasGLayer::HitTest(UINT, CPoint point, WORD& id) {
    if (!m_pView)
        return false;
    CGObject* hit = nullptr;
    for (POSITION pos = m_sprites.GetHeadPosition(); pos && !hit;) {
        CSprite* s = m_sprites.GetNext(pos);
        if (s->HitTest(point))
            hit = s;
    }
    for (POSITION pos = m_wires.GetHeadPosition(); pos && !hit;) {
        CWire* w = m_wires.GetNext(pos);
        if (w->HitTest(point))
            hit = w;
    }
    if (!hit)
        return false;
    id = hit->GetId();
    // The old object must be unselected first, since UnselectGObject works on m_pSelection.
    if (m_pSelection && m_pSelection != hit)
        UnselectGObject();
    m_pSelection = hit;
    return true;
}

// Resizeable objects show their selection through handles. For the others the view is asked first,
// and the object marks itself as selected only if the view declines or is absent.
void CCanvasGLayer::ShowSelection(CGObject* object) {
    if (object->IsResizeable()) {
        m_pTrackerLayer = m_pView ? m_pView->GetTrackerLayer() : nullptr;
        if (m_pTrackerLayer) {
            // Selecting the selected object again rebuilds its handles
            // rather than adding a second set.
            if (m_pTrackerLayer->GetTrackedLayer() == this)
                m_pTrackerLayer->EndTrack();
            if (object->AddTrackers(m_pTrackerLayer))
                m_pTrackerLayer->BeginTrack(this);
        }
    } else if (!m_pView || !m_pView->OnSelectGObject(object, m_wId, true)) {
        object->SelectObject(true, m_pView && m_pView->HaveFocus());
    }
}

// Accepts only objects held by this layer. Selecting the current selection again is allowed and
// refreshes how it is shown.
bool CCanvasGLayer::SelectGObject(CGObject* object) {
    POSITION pos;
    if (!object || !FindGObject(object, pos))
        return false;
    if (m_pSelection && m_pSelection != object)
        UnselectGObject();
    m_pSelection = object;
    ShowSelection(object);
    MarkDirty(object->GetRect());
    RenderAndDraw();
    return true;
}

// For a resizeable object the handles are removed and their areas marked, but the repaint is left
// to the caller. Other objects are marked and redrawn at once.
bool CCanvasGLayer::UnselectGObject() {
    if (!m_pSelection)
        return false;
    CGObject* object = m_pSelection;
    if (object->IsResizeable()) {
        if (m_pTrackerLayer)
            m_pTrackerLayer->EndTrack();
        m_pTrackerLayer = nullptr;
    } else {
        if (!m_pView || !m_pView->OnSelectGObject(object, m_wId, false))
            object->SelectObject(false, m_pView && m_pView->HaveFocus());
        MarkDirty(object->GetRect());
        RenderAndDraw();
    }
    m_pSelection = nullptr;
    return true;
}

// The object stays selected. Only its handles go, and m_pTrackerLayer is kept so that OnSetFocus
// can build them again. An object without handles is told it is still selected, together with the
// view's current focus state.
void CCanvasGLayer::OnKillFocus() {
    if (!m_pSelection)
        return;
    if (m_pSelection->IsResizeable()) {
        if (m_pTrackerLayer)
            m_pTrackerLayer->EndTrack();
        return;
    }
    if (!m_pView || !m_pView->OnSelectGObject(m_pSelection, m_wId, true))
        m_pSelection->SelectObject(true, m_pView && m_pView->HaveFocus());
    MarkDirty(m_pSelection->GetRect());
}

// Counterpart of OnKillFocus. It adds handles without clearing earlier ones, so it relies on
// OnKillFocus having removed them.
void CCanvasGLayer::OnSetFocus() {
    if (!m_pSelection)
        return;
    if (m_pSelection->IsResizeable()) {
        if (m_pTrackerLayer && m_pSelection->AddTrackers(m_pTrackerLayer))
            m_pTrackerLayer->BeginTrack(this);
        return;
    }
    if (!m_pView || !m_pView->OnSelectGObject(m_pSelection, m_wId, true))
        m_pSelection->SelectObject(true, m_pView && m_pView->HaveFocus());
    MarkDirty(m_pSelection->GetRect());
}

// True tells the tracker layer that the cursor was changed and that it must restore the arrow
// later.
bool CCanvasGLayer::OnTrackerSetCursor(WORD trackerId) {
    if (!m_pSelection || !m_pView)
        return false;
    HCURSOR cursor = m_pSelection->OnTrackerSetCursor(trackerId);
    if (!cursor)
        return false;
    m_pView->SetClassCursor(cursor);
    return true;
}

// The three handlers below pass handle events to the selected object along with the tracker layer.
// The point is the handle's centre as corrected by the grab offset, not the raw mouse position.
void CCanvasGLayer::OnTrackerLButtonDown(UINT flags, CPoint point, WORD trackerId) {
    if (m_pSelection)
        m_pSelection->OnTrackerLButtonDown(flags, point, trackerId, m_pTrackerLayer);
}

void CCanvasGLayer::OnTrackerLButtonUp(UINT flags, CPoint point, WORD trackerId) {
    if (m_pSelection)
        m_pSelection->OnTrackerLButtonUp(flags, point, trackerId, m_pTrackerLayer);
}

void CCanvasGLayer::OnTrackerMouseMove(UINT flags, CPoint point, WORD trackerId) {
    if (m_pSelection)
        m_pSelection->OnTrackerMouseMove(flags, point, trackerId, m_pTrackerLayer);
}

// Deletes the object, so the caller's pointer is invalid after a true result.
bool CCanvasGLayer::RemoveGObject(CGObject* object) {
    POSITION pos;
    if (!object || !FindGObject(object, pos))
        return false;
    // Must come before the delete, because unselecting still calls the object and would otherwise
    // leave m_pSelection dangling.
    if (m_pSelection == object)
        UnselectGObject();
    // The rectangle is saved now, as it is needed for the repaint after the object is gone.
    CRect r = object->GetRect();
    if (CSprite* sprite = SpriteOf(object); sprite && m_sprites.Find(sprite) == pos) {
        m_sprites.RemoveAt(pos);
        delete sprite;
    } else {
        m_wires.RemoveAt(pos);
        delete object;
        // The wire is already out of the list, so redrawing its area erases it from the cached
        // bitmap and restores the wires it crossed.
        RenderWire(&r);
    }
    MarkDirty(r);
    RenderAndDraw();
    return true;
}

// Puts the new object into the old one's slot, which keeps the stacking order. Both must be wires
// or both sprites. On false the lists are unchanged and the new object still belongs to the
// caller; with deleteOld false, the old object passes back to the caller.
bool CCanvasGLayer::ReplaceGObject(CGObject* newObject, CGObject* oldObject, bool deleteOld) {
    POSITION pos;
    if (!newObject || !oldObject || newObject == oldObject ||
        newObject->IsWire() != oldObject->IsWire() || !FindGObject(oldObject, pos))
        return false;
    CSprite* newSprite = nullptr;
    if (!newObject->IsWire() && !(newSprite = SpriteOf(newObject)))
        return false;
    bool wasSelected = m_pSelection == oldObject;
    if (wasSelected)
        UnselectGObject();
    CRect oldRect = oldObject->GetRect();
    if (newObject->IsWire())
        AddWire(static_cast<CWire*>(newObject), pos);
    else
        AddSprite(newSprite, pos);
    CRect area;
    // AddWire redrew only the new wire's area. The union also covers the old wire, whose image
    // would otherwise remain in the wire bitmap.
    area.UnionRect(oldRect, newObject->GetRect());
    if (newObject->IsWire())
        RenderWire(&area);
    MarkDirty(area);
    if (deleteOld)
        delete oldObject;
    // Selection comes after the swap, since SelectGObject accepts only objects found in the lists.
    if (wasSelected)
        SelectGObject(newObject);
    RenderAndDraw();
    return true;
}

// Returns false, with nothing marked, if the object is not in the list or is already at the end it
// should move towards. Otherwise the area is marked, and drawing is left to the caller.
bool CCanvasGLayer::MoveInList(CGObject* object, int how) {
    if (!object)
        return false;
    auto move = [how](auto& list, auto item) {
        POSITION pos = list.Find(item);
        if (!pos)
            return false;
        POSITION head = list.GetHeadPosition(), tail = list.GetTailPosition();
        switch (how) {
        case 0: { // forward: one place towards the head
            if (pos == head)
                return false;
            // The neighbour is looked up before RemoveAt makes pos invalid. In a list A, B, C,
            // moving C forward finds B, removes C and inserts it before B, giving A, C, B.
            POSITION prev = pos;
            list.GetPrev(prev);
            list.RemoveAt(pos);
            list.InsertBefore(prev, item);
            return true;
        }
        case 1: { // backward
            if (pos == tail)
                return false;
            POSITION next = pos;
            list.GetNext(next);
            list.RemoveAt(pos);
            list.InsertAfter(next, item);
            return true;
        }
        case 2: // to front
            if (pos == head)
                return false;
            list.RemoveAt(pos);
            list.AddHead(item);
            return true;
        default: // to back
            if (pos == tail)
                return false;
            list.RemoveAt(pos);
            list.AddTail(item);
            return true;
        }
    };
    bool changed;
    if (object->IsWire())
        changed = move(m_wires, static_cast<CWire*>(object));
    else if (CSprite* sprite = SpriteOf(object))
        changed = move(m_sprites, sprite);
    else
        changed = false;
    if (!changed)
        return false;
    CRect r = object->GetRect();
    // The wire bitmap holds the wires already drawn over one another, so a new order shows only
    // after the area is drawn again.
    if (object->IsWire())
        RenderWire(&r);
    MarkDirty(r);
    return true;
}

bool CCanvasGLayer::BringForward(CGObject* object) {
    return MoveInList(object, 0);
}
bool CCanvasGLayer::BringBackward(CGObject* object) {
    return MoveInList(object, 1);
}
bool CCanvasGLayer::BringToFront(CGObject* object) {
    return MoveInList(object, 2);
}
bool CCanvasGLayer::BringToBack(CGObject* object) {
    return MoveInList(object, 3);
}

// Copies the cached wires first and then draws the sprites from back to front, so sprites cover
// wires. Wires are not rasterised here: a changed wire needs RenderWire beforehand.
bool CCanvasGLayer::Render(CDIB* target, const CRect* clip) {
    if (!target)
        return false;
    if (!m_wires.IsEmpty() && !m_wireBitmap.IsEmpty()) {
        // The wire bitmap's background is white. Keying on white itself,
        // rather than on the top-left pixel, keeps a wire that passes through
        // the canvas corner from turning the whole background opaque.
        CRect area = m_wireBitmap.CDIB::GetRect();
        if (!clip || area.IntersectRect(area, *clip))
            m_wireBitmap.CopyBits(target, area.left, area.top, area.Width(), area.Height(),
                                  area.left, area.top, RGB(255, 255, 255));
    }
    for (POSITION pos = m_sprites.GetTailPosition(); pos;)
        m_sprites.GetPrev(pos)->Render(target, clip);
    return true;
}

// Redraws the cached wires inside clip, or everywhere for a null clip. A missing bitmap or a clip
// outside the canvas is not an error.
bool CCanvasGLayer::RenderWire(const CRect* clip) {
    if (m_wireBitmap.IsEmpty())
        return true;
    // Cut the area to the wire bitmap first, so that the drawing shift, the
    // size and the copy position agree also for areas that start left of or
    // above the canvas.
    CRect area = m_wireBitmap.CDIB::GetRect();
    if (clip && !area.IntersectRect(area, *clip))
        return true;
    // Without wires the area is plain background: no need to rasterise
    // and convert it.
    if (m_wires.IsEmpty())
        return m_wireBitmap.Cleanup(area);
    // The raster is just as large as the area, and the wires are drawn relative to its corner. For
    // an area from (20, 10) to (50, 30) it is 30 x 20, the canvas point (25, 12) falls on (5, 2),
    // and the copy back starts at (20, 10).
    detail::CRaster raster(area.Width(), area.Height(), RGB(255, 255, 255));
    if (!raster.IsOk())
        return false;
    for (POSITION pos = m_wires.GetTailPosition(); pos;)
        m_wires.GetPrev(pos)->Render(raster.GC(), &area);
    CDIB part;
    part.Create(raster.Finish());
    part.SetDIBType(m_wireBitmap.GetDIBType());
    // The copy is opaque so that the white background overwrites what was there. A transparent
    // copy would leave traces of moved or removed wires.
    part.CopyBits(&m_wireBitmap, area.left, area.top, area.Width(), area.Height(), 0, 0,
                  TRANS_NONE);
    return true;
}

// Starts a drag. An object already selected is taken without checking the point, so picking
// another one depends on HitTest having been called first.
void CCanvasGLayer::OnLButtonDown(UINT flags, CPoint point) {
    WORD id = 0;
    if (!m_pSelection && !HitTest(flags, point, id))
        return;
    // The distance from the object's corner to the mouse is kept so that the object does not jump
    // to the pointer on the first move.
    m_nGrabX = point.x - m_pSelection->GetX();
    m_nGrabY = point.y - m_pSelection->GetY();
    // Selected as SelectGObject does, without its redraw.
    CGObject* object = m_pSelection;
    ShowSelection(object);
    if (m_bAnimate) {
        MarkDirty(object->GetRect());
    } else {
        // Pending changes are drawn before the drag begins, and the starting rectangle is kept for
        // OnLButtonUp, which must repaint the place the object left.
        RenderAndDraw();
        m_bFirstMove = true;
        m_rcDragStart = object->GetRect();
    }
}

// Moves whatever is selected without looking at the button state, so it should be called only
// while a drag is under way.
void CCanvasGLayer::OnMouseMove(UINT, CPoint point) {
    if (!m_pView || !m_pSelection)
        return;
    CGObject* object = m_pSelection;
    CRect before = object->GetRect();
    if (m_bAnimate) {
        MarkDirty(before);
    } else if (m_bFirstMove) {
        // No outline is on the screen before the first move, so a DrawFocus here would draw one
        // instead of erasing it.
        m_bFirstMove = false;
    } else {
        // Must run before SetPosition: the outline is erased by drawing it again at the same
        // place.
        object->DrawFocus(m_pView); // erases the last outline
    }
    CPoint p(point.x - m_nGrabX, point.y - m_nGrabY);
    m_pView->FitToSize(p, CSize(object->GetWidth(), object->GetHeight()), false);
    object->SetPosition(p);
    if (!m_bAnimate) {
        object->DrawFocus(m_pView);
        return;
    }
    CRect after = object->GetRect();
    MarkDirty(after);
    // The offset comes from the object's rectangles rather than from the mouse, so the handles
    // stay with the object when FitToSize has changed the position.
    if (object->IsResizeable() && m_pTrackerLayer)
        m_pTrackerLayer->MoveTrack(after.TopLeft() - before.TopLeft());
}

// Completes an outline drag. An animated drag has updated the object along the way and needs
// nothing more here.
void CCanvasGLayer::OnLButtonUp(UINT, CPoint) {
    if (!m_pView || m_bAnimate || !m_pSelection)
        return;
    CGObject* object = m_pSelection;
    CRect after = object->GetRect();
    if (object->IsWire()) {
        // Two separate redraws: the first erases the wire from where the drag began, the second
        // draws it where it ended.
        RenderWire(&m_rcDragStart);
        RenderWire(&after);
    }
    // A false m_bFirstMove means an outline is still on the screen. After a click without movement
    // there is none to erase.
    if (!m_bFirstMove) {
        object->DrawFocus(m_pView); // erases the last outline
        m_bFirstMove = true;
    }
    MarkDirty(m_rcDragStart);
    MarkDirty(after);
    // The handles were not moved during an outline drag, so the old set is dropped and a new one
    // is built around the final position.
    if (object->IsResizeable() && m_pTrackerLayer) {
        m_pTrackerLayer->EndTrack();
        if (object->AddTrackers(m_pTrackerLayer))
            m_pTrackerLayer->BeginTrack(this);
    }
}

} // namespace drawlet
