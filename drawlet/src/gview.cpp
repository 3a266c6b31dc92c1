/*
 * Runs a scrollable, zoomable drawing window on top of an off-screen bitmap. Layers sit in a map
 * by id and are rendered in ascending id order into that bitmap, which is then copied to the
 * window or scaled onto a printed page. Mouse input is turned from window into canvas coordinates
 * and handed to the topmost layer that is hit. Changes collect as canvas rectangles in m_dirty
 * until RenderAndDrawDirtyList renders them and invalidates the window. Invalidation, capture,
 * cursor and scrolling go through m_pSurface, so the view can also work before a window exists.
 */
#include "drawlet/gview.h"

#include <wx/dcclient.h>
#include <wx/printdlg.h>
#include <wx/toplevel.h>

#include <algorithm>
#include <cmath>

#include "util.h"

namespace drawlet {

using bitmark::DIB_NONE;
using bitmark::DIB_RGB24;
using bitmark::DIB_SCREEN8;

CGViewSurface::~CGViewSurface() = default;

wxIMPLEMENT_DYNAMIC_CLASS(CGView, wxWindow);

// ---------------------------------------------------------------- the window

class CGView::CWindowSurface : public CGViewSurface {
public:
    explicit CWindowSurface(CGView* view) : m_view(view) {}

    // The view constructor already uses the surface, long before Create makes a window. The
    // methods below therefore test the handle and do nothing, or return an empty value, while
    // there is none; SetScrollSizes is the exception.
    bool HasWindow() override { return m_view->GetHandle() != nullptr; }
    void InvalidateRect(const CRect* rect, bool erase) override {
        if (!HasWindow())
            return;
        // Null means the whole window and an empty rectangle means nothing, so the two cases must
        // stay apart.
        if (!rect)
            m_view->Refresh(erase);
        else if (!rect->IsRectEmpty())
            m_view->RefreshRect(wxRect(rect->left, rect->top, rect->Width(), rect->Height()),
                                erase);
    }
    void UpdateWindow() override {
        if (HasWindow())
            m_view->Update();
    }
    void SetCapture() override {
        // wxWidgets expects captures and releases to balance. Testing HasCapture here and in
        // ReleaseCapture keeps a repeated call, or a release after the system already took the
        // capture away, from upsetting that.
        if (HasWindow() && !m_view->HasCapture())
            m_view->CaptureMouse();
    }
    void ReleaseCapture() override {
        if (HasWindow() && m_view->HasCapture())
            m_view->ReleaseMouse();
    }
    void SetCursor(HCURSOR cursor) override {
        if (!HasWindow())
            return;
        // An id that matches no case, including the 0 that stands for no handle cursor, shows the
        // arrow.
        wxStockCursor id = wxCURSOR_ARROW;
        switch (cursor) {
        case IDC_SIZENWSE:
            id = wxCURSOR_SIZENWSE;
            break;
        case IDC_SIZENESW:
            id = wxCURSOR_SIZENESW;
            break;
        case IDC_SIZEWE:
            id = wxCURSOR_SIZEWE;
            break;
        case IDC_SIZENS:
            id = wxCURSOR_SIZENS;
            break;
        case IDC_SIZEALL:
            id = wxCURSOR_SIZING;
            break;
        default:
            break;
        }
        m_view->wxWindow::SetCursor(wxCursor(id));
    }
    CRect GetClientRect() override {
        if (!HasWindow())
            return CRect();
        wxSize s = m_view->GetClientSize();
        return CRect(0, 0, s.x, s.y);
    }
    CPoint GetScrollPosition() override {
        if (!HasWindow())
            return CPoint();
        // The unscrolled position of the window's corner is the scroll offset itself, in zoomed
        // pixels.
        wxPoint p = m_view->CalcUnscrolledPosition(wxPoint(0, 0));
        return CPoint(p.x, p.y);
    }
    void ScrollToPosition(CPoint position) override {
        // Scroll takes -1 as "leave this direction alone", so negative targets are raised to 0 to
        // mean the start of the canvas.
        if (HasWindow())
            m_view->Scroll(std::max<LONG>(position.x, 0), std::max<LONG>(position.y, 0));
    }
    void SetScrollSizes(CSize total) override {
        // One scroll unit is one pixel. ScrollToPosition and GetScrollPosition depend on this to
        // speak the same units.
        m_view->SetScrollRate(1, 1);
        m_view->SetVirtualSize(total.cx, total.cy);
    }

private:
    CGView* m_view;
};

// ---------------------------------------------------------------- construction

CGView::CGView() {
    // The surface comes first because the calls below ask it whether there is a window. The bitmap
    // must in turn exist before the layers, since AddLayer hands each new layer the view's current
    // bitmap type.
    m_pOwnSurface = std::make_unique<CWindowSurface>(this);
    m_pSurface = m_pOwnSurface.get();
    m_pDIB = std::make_unique<CDIB>();
    SetDIBType(DIB_RGB24);
    m_pDIB->Create(static_cast<int>(m_nWidth * m_fZoom), static_cast<int>(m_nHeight * m_fZoom),
                   GetDIBType());
    m_pDIB->SetDummyColorBuffer();
    auto* grid = new CGridGLayer;
    // The grid layer is present from the start but switched off; snapping can still read its
    // spacing of 10 by 10 while nothing is shown.
    grid->Enable(false);
    grid->SetGridSpace(CPoint(10, 10));
    AddLayer(grid, GRID_LAYER_ID);
    AddLayer(new CTrackerGLayer, TRACKER_LAYER_ID);
    BindEvents();
}

// Clearing the alive flag first turns the bound handlers into pass-throughs. The view owns its
// layers and deletes them here. A surface given to SetSurface must still exist at this point if a
// drag is under way, because the capture is released through it.
CGView::~CGView() {
    *m_pAlive = false;
    if (m_bCapture)
        m_pSurface->ReleaseCapture();
    // Objects of a derived view may still be called while layers go away.
    m_pActiveLayer = nullptr;
    for (auto& entry : m_layers)
        delete entry.second;
    m_layers.clear();
    m_renderOrder.clear();
    m_pPalette.reset();
    m_pDIB.reset();
    m_dirty.clear();
}

bool CGView::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size,
                    long style) {
    // The whole window is painted from the bitmap: no background erase.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    if (!wxScrolledCanvas::Create(parent, id, pos, size, style))
        return false;
    // Arrow keys select objects; they do not scroll.
    DisableKeyboardScrolling();
    m_pSurface->SetScrollSizes(GetSize());
    return true;
}

// The view does not take ownership of the given surface. Null goes back to the view's own window
// surface.
void CGView::SetSurface(CGViewSurface* surface) {
    m_pSurface = surface ? surface : m_pOwnSurface.get();
}

namespace {
UINT MouseFlags(const wxMouseEvent& e) {
    UINT f = 0;
    if (e.LeftIsDown())
        f |= MK_LBUTTON;
    if (e.RightIsDown())
        f |= MK_RBUTTON;
    if (e.MiddleIsDown())
        f |= MK_MBUTTON;
    if (e.ShiftDown())
        f |= MK_SHIFT;
    if (e.ControlDown())
        f |= MK_CONTROL;
    return f;
}
CPoint At(const wxMouseEvent& e) {
    return CPoint(e.GetX(), e.GetY());
}
} // namespace

void CGView::BindEvents() {
    // Handlers run only while the view is alive: destroying the window can
    // still deliver focus and capture events after the view's part is gone.
    std::shared_ptr<bool> alive = m_pAlive;
    // Each wrapped handler keeps its own copy of the shared pointer, so the flag can still be read
    // after m_pAlive itself is gone. The generic parameter lets one wrapper serve the different
    // event types below. A body that wants the event to travel on must call Skip itself.
    auto guard = [alive](auto body) {
        return [alive, body](auto& e) {
            if (*alive)
                body(e);
            else
                e.Skip();
        };
    };
    Bind(wxEVT_LEFT_DOWN, guard([this](wxMouseEvent& e) {
             SetFocus(); // a click gives the view the keyboard, as views do
             OnLButtonDown(MouseFlags(e), At(e));
         }));
    Bind(wxEVT_LEFT_UP, guard([this](wxMouseEvent& e) { OnLButtonUp(MouseFlags(e), At(e)); }));
    Bind(wxEVT_MOTION, guard([this](wxMouseEvent& e) { OnMouseMove(MouseFlags(e), At(e)); }));
    Bind(wxEVT_LEFT_DCLICK,
         guard([this](wxMouseEvent& e) { OnLButtonDblClk(MouseFlags(e), At(e)); }));
    Bind(wxEVT_RIGHT_DOWN, guard([this](wxMouseEvent& e) {
             SetFocus();
             // A false result means a layer was hit, and the event stops here; otherwise it goes
             // on to other handlers.
             if (OnRButtonDown(MouseFlags(e), At(e)))
                 e.Skip();
         }));
    // wxWidgets demands a handler for a lost capture. m_ptLastMouse is kept in window coordinates,
    // which is what OnLButtonUp expects, and the zero flags say that no button is held.
    Bind(wxEVT_MOUSE_CAPTURE_LOST, guard([this](wxMouseCaptureLostEvent&) {
             // The drag cannot go on: end it where the mouse was last seen.
             if (m_bCapture)
                 OnLButtonUp(0, m_ptLastMouse);
         }));
    Bind(wxEVT_MOUSEWHEEL, guard([this](wxMouseEvent& e) {
             // A reported delta of 0 would divide by zero, so 120 stands in. Example: rotation 120
             // with 3 lines per action gives 3 lines; in a client area 400 high a line is 40
             // pixels, so the view moves up by 120. Positive rotation means up or right, hence the
             // opposite signs below.
             int delta = e.GetWheelDelta() ? e.GetWheelDelta() : 120;
             int lines = e.GetWheelRotation() * e.GetLinesPerAction() / delta;
             // A line is a tenth of the page, as scroll views count it.
             CRect client = m_pSurface->GetClientRect();
             CPoint pos = m_pSurface->GetScrollPosition();
             if (e.GetWheelAxis() == wxMOUSE_WHEEL_HORIZONTAL)
                 pos.x += lines * std::max<LONG>(client.Width() / 10, 1);
             else
                 pos.y -= lines * std::max<LONG>(client.Height() / 10, 1);
             m_pSurface->ScrollToPosition(pos);
         }));
    Bind(wxEVT_KEY_DOWN, guard([this](wxKeyEvent& e) {
             UINT key;
             switch (e.GetKeyCode()) {
             case WXK_LEFT:
                 key = VK_LEFT;
                 break;
             case WXK_UP:
                 key = VK_UP;
                 break;
             case WXK_RIGHT:
                 key = VK_RIGHT;
                 break;
             case WXK_DOWN:
                 key = VK_DOWN;
                 break;
             default:
                 key = static_cast<UINT>(e.GetKeyCode());
                 break;
             }
             // The event is skipped even when the key was used, because wxWidgets produces the
             // character event only from a key-down event that was passed on.
             OnKeyDown(key, 1, 0);
             e.Skip();
         }));
    // Focus events must be skipped in both handlers, so that the native control still does its own
    // focus work.
    Bind(wxEVT_SET_FOCUS, guard([this](wxFocusEvent& e) {
             OnSetFocus();
             e.Skip();
         }));
    Bind(wxEVT_KILL_FOCUS, guard([this](wxFocusEvent& e) {
             OnKillFocus();
             e.Skip();
         }));
    Bind(wxEVT_MENU, guard([this](wxCommandEvent&) { OnFilePrint(true); }), wxID_PRINT);
    Bind(wxEVT_MENU, guard([this](wxCommandEvent&) { OnFilePrint(false); }), ID_FILE_PRINT_DIRECT);
    Bind(wxEVT_MENU, guard([this](wxCommandEvent&) { OnFilePrintPreview(); }), wxID_PREVIEW);
}

// ---------------------------------------------------------------- layers

bool CGView::AddLayer(CGLayer* layer, WORD id) {
    // On false the layer was not taken over and still belongs to the caller, as CanvasForAdd
    // relies on when it deletes it.
    if (!layer || m_layers.count(id))
        return false;
    m_layers[id] = layer;
    layer->SetDIBType(GetDIBType());
    layer->SetGView(this);
    layer->SetId(id);
    // The order list stays sorted and holds the same ids as m_layers, which is why loops over it
    // use GetLayer(id) without a null test. Adding 3 to {1, 5} gives {1, 3, 5}: layer 3 is drawn
    // over 1 and under 5.
    m_renderOrder.insert(std::upper_bound(m_renderOrder.begin(), m_renderOrder.end(), id), id);
    return true;
}

CGLayer* CGView::GetLayer(WORD id) const {
    auto it = m_layers.find(id);
    return it == m_layers.end() ? nullptr : it->second;
}

// The three typed getters return null both for a free id and for an id that holds another kind of
// layer, so one null test at the caller covers both.
CGridGLayer* CGView::GetGridLayer() const {
    return dynamic_cast<CGridGLayer*>(GetLayer(GRID_LAYER_ID));
}

CTrackerGLayer* CGView::GetTrackerLayer() const {
    return dynamic_cast<CTrackerGLayer*>(GetLayer(TRACKER_LAYER_ID));
}

CCanvasGLayer* CGView::GetCanvasLayer(WORD id) const {
    return dynamic_cast<CCanvasGLayer*>(GetLayer(id));
}

// ---------------------------------------------------------------- objects

bool CGView::AddGObject(CGObject* object, WORD layerId) {
    if (!object)
        return false;
    // The cast to CWire is unchecked, so IsWire may return true only for real CWire objects. Other
    // objects must prove to be sprites or they are refused.
    if (object->IsWire())
        return AddWire(static_cast<CWire*>(object), layerId);
    CSprite* sprite = dynamic_cast<CSprite*>(object);
    return sprite ? AddSprite(sprite, layerId) : false;
}

// The canvas layer an added object goes into, made when the id is free; NULL
// when the id holds another kind of layer.
CCanvasGLayer* CGView::CanvasForAdd(WORD layerId) {
    CGLayer* layer = GetLayer(layerId);
    if (layer)
        return dynamic_cast<CCanvasGLayer*>(layer);
    auto* canvas = new CCanvasGLayer;
    if (!AddLayer(canvas, layerId)) {
        delete canvas;
        return nullptr;
    }
    SetDIBType(GetDIBType(), layerId);
    return canvas;
}

// Paints just the new object's rectangle. While updates are locked nothing is drawn here; the full
// redraw in UnlockUpdate makes up for it.
void CGView::ShowAdded(CGObject* object) {
    if (HasWindow() && !m_bLocked) {
        CRect r = object->GetRect();
        Render(&r);
        InvalidateCanvasRect(r);
        m_pSurface->UpdateWindow();
    }
}

bool CGView::AddSprite(CSprite* sprite, WORD layerId) {
    CCanvasGLayer* canvas = sprite ? CanvasForAdd(layerId) : nullptr;
    if (!canvas)
        return false;
    // Snapping comes before ShowAdded, so the rectangle painted there is the final one.
    if (m_bSnapToGrid)
        SnapToGrid(sprite);
    canvas->AddSprite(sprite, nullptr);
    ShowAdded(sprite);
    return true;
}

bool CGView::AddWire(CWire* wire, WORD layerId) {
    CCanvasGLayer* canvas = wire ? CanvasForAdd(layerId) : nullptr;
    if (!canvas)
        return false;
    if (m_bSnapToGrid)
        SnapToGrid(wire);
    canvas->AddWire(wire, nullptr);
    ShowAdded(wire);
    return true;
}

bool CGView::RemoveGObject(CGObject* object, WORD layerId) {
    CGLayer* layer = GetLayer(layerId);
    if (!layer)
        return false;
    // The layer stops being active whichever object is removed. If a drag is running, OnLButtonUp
    // then finds no active layer and merely gives up the capture.
    if (layer == m_pActiveLayer)
        m_pActiveLayer = nullptr;
    // Nothing is removed from the tracker layer, yet the call counts as successful.
    if (layer == GetTrackerLayer())
        return true;
    CGObject* selection = layer->GetSelectedGObject();
    layer->RemoveGObject(object);
    if (object && object == selection) // compared, never used: it is deleted
        OnSelectionChange(nullptr, layerId);
    return true;
}

bool CGView::ReplaceGObject(CGObject* newObject, CGObject* oldObject, WORD layerId,
                            bool deleteOld) {
    CCanvasGLayer* canvas = GetCanvasLayer(layerId);
    return canvas ? canvas->ReplaceGObject(newObject, oldObject, deleteOld) : false;
}

bool CGView::MoveGObject(CGObject* object, WORD layerId, CPoint position, CSize size, bool resize) {
    if (!object)
        return false;
    CGLayer* layer = GetLayer(layerId);
    CCanvasGLayer* canvas = dynamic_cast<CCanvasGLayer*>(layer);
    // An id without a layer is accepted: the object is moved and its areas redrawn without a
    // canvas. An id held by a layer of another kind is refused before anything changes.
    if (layer && !canvas)
        return false;
    CRect before = object->GetRect();
    object->SetPosition(position);
    if (resize && object->IsResizeable())
        object->SetSize(size);
    CRect after = object->GetRect();
    if (before == after)
        return true;
    // Both the old and the new area need redrawing, the first to wipe the object and the second to
    // show it. Both must be recorded before the flush at the end.
    AddDirtyRegion(&before);
    if (object->IsWire() && canvas)
        canvas->RenderWire(&before);
    AddDirtyRegion(&after);
    if (object->IsWire() && canvas)
        canvas->RenderWire(&after);
    // The resize handles of the selected object follow by the shift of its top left corner: from
    // (10,10) to (25,30) they move by (15,20).
    if (m_pActiveLayer && m_pActiveLayer->GetSelectedGObject() == object && object->IsResizeable())
        if (CTrackerGLayer* trackers = GetTrackerLayer())
            trackers->MoveTrack(after.TopLeft() - before.TopLeft());
    RenderAndDrawDirtyList();
    return true;
}

bool CGView::SelectGObject(CGObject* object, WORD layerId) {
    CGLayer* layer = GetLayer(layerId);
    if (!layer)
        return false;
    if (layer != m_pActiveLayer) {
        // The tracker layer works on the selection of another layer, so making it active must not
        // clear that selection. Any other switch unselects in the old layer first.
        if (layer != GetTrackerLayer() && m_pActiveLayer)
            m_pActiveLayer->UnselectGObject();
        m_pActiveLayer = layer;
    }
    layer->SelectGObject(object);
    ScrollToVisible(object);
    // Sent last, so a derived view that reacts finds the new layer active and the object already
    // scrolled into view. A null object is passed on as "nothing selected".
    OnSelectionChange(object, layerId);
    return true;
}

// Shared body of the four stacking calls, which differ just in the canvas method they pass in.
// When that method returns false, there is no redraw and the caller gets false.
bool CGView::Restack(CGObject* object, WORD layerId, bool (CCanvasGLayer::*move)(CGObject*)) {
    CCanvasGLayer* canvas = GetCanvasLayer(layerId);
    if (!canvas || !(canvas->*move)(object))
        return false;
    RenderAndDrawDirtyList();
    return true;
}

bool CGView::BringForward(CGObject* object, WORD layerId) {
    return Restack(object, layerId, &CCanvasGLayer::BringForward);
}

bool CGView::BringBackward(CGObject* object, WORD layerId) {
    return Restack(object, layerId, &CCanvasGLayer::BringBackward);
}

bool CGView::BringToFront(CGObject* object, WORD layerId) {
    return Restack(object, layerId, &CCanvasGLayer::BringToFront);
}

bool CGView::BringToBack(CGObject* object, WORD layerId) {
    return Restack(object, layerId, &CCanvasGLayer::BringToBack);
}

bool CGView::AutoArrangeSprites(WORD layerId) {
    CCanvasGLayer* canvas = GetCanvasLayer(layerId);
    if (!canvas)
        return false;
    canvas->AutoArrangeSprites();
    if (m_bSnapToGrid)
        SnapSpritesToGrid(layerId);
    return true;
}

bool CGView::SnapSpritesToGrid(WORD layerId) {
    CCanvasGLayer* canvas = GetCanvasLayer(layerId);
    if (!canvas)
        return false;
    POSITION pos;
    CSprite* sprite;
    for (canvas->GetHeadSpritePosition(pos); canvas->GetNextSprite(sprite, pos);)
        SnapToGrid(sprite);
    return true;
}

namespace {
// The grid point nearest to v; exactly half way rounds towards the lower
// multiple's side (towards base).
int RoundToGrid(int v, int g) {
    // The division cuts towards zero, so base lies on the zero side of v and the fraction carries
    // v's sign. With g = 10, 15 stays at 10, 16 goes to 20 and -16 goes to -20. The spacing g must
    // not be 0.
    int base = (v / g) * g;
    float f = static_cast<float>(v - base) / static_cast<float>(g);
    if (std::fabs(f) > 0.5f)
        return f > 0 ? base + g : base - g;
    return base;
}

// Keeps [v, v + size] inside [0, limit) by grid steps; an object that cannot
// fit is centred on the grid line nearest the middle.
int KeepInside(int v, int size, int g, int limit) {
    // With g = 10 and limit = 100, v = 85 and size 20 end at 106, so v steps back to 75. With v =
    // -3 and size 95, one step gives 7, which ends at 103: no step fits, and the fallback gives 50
    // - 47 = 3. The spacing g must be above 0, or the loops would not advance towards the range.
    bool clash = false;
    while (v < 0) {
        v += g;
        if (v + size + 1 > limit) {
            clash = true;
            break;
        }
    }
    if (!clash)
        while (v + size + 1 > limit) {
            v -= g;
            if (v < 0) {
                clash = true;
                break;
            }
        }
    if (clash)
        v = g * ((limit / 2) / g) - size / 2;
    return v;
}
} // namespace

// Moves the object and records its old and new rectangles as dirty, but does not draw. The caller
// has to flush the dirty list or redraw everything.
bool CGView::SnapToGrid(CGObject* object) {
    CGridGLayer* grid = GetGridLayer();
    if (!object || !grid)
        return false;
    CPoint space;
    grid->GetGridSpace(space);
    int gx = space.x, gy = space.y, W = m_nWidth, H = m_nHeight;
    CRect before = object->GetRect();
    if (object->IsWire()) {
        CWire* wire = static_cast<CWire*>(object);
        std::vector<CPoint> points = wire->GetPoints();
        for (CPoint& p : points) {
            p.x = RoundToGrid(p.x, gx);
            p.y = RoundToGrid(p.y, gy);
            // Rounding moves a point by at most half a step, so for a point that started on the
            // canvas one step back is enough. With W = 105 and gx = 10, 104 stays at 100, while
            // with W = 107 the point 106 rounds to 110 and returns to 100.
            if (p.x < 0)
                p.x += gx;
            else if (p.x + 1 > W)
                p.x -= gx;
            if (p.y < 0)
                p.y += gy;
            else if (p.y + 1 > H)
                p.y -= gy;
        }
        wire->SetPoints(points);
    } else {
        int w = before.Width(), h = before.Height();
        // A sprite is aligned by its centre, not its corner. With X 12, width 15 and spacing 10,
        // the centre 12 + 7 = 19 rounds to 20 and the new X is 13. The same halved width is added
        // and taken off, so odd widths do not drift.
        int x = RoundToGrid(object->GetX() + w / 2, gx) - w / 2;
        int y = RoundToGrid(object->GetY() + h / 2, gy) - h / 2;
        object->SetPosition(KeepInside(x, w, gx, W), KeepInside(y, h, gy, H));
    }
    CRect after = object->GetRect();
    if (after != before) {
        AddDirtyRegion(&before);
        AddDirtyRegion(&after);
    }
    return true;
}

void CGView::EnableSnapToGrid(bool enable) {
    // The early return makes a repeated call free of effect; SetGridSpace has to work around it.
    // Switching off leaves objects where they are.
    if (enable == m_bSnapToGrid)
        return;
    m_bSnapToGrid = enable;
    if (!enable)
        return;
    for (WORD id : m_renderOrder) {
        CCanvasGLayer* canvas = GetCanvasLayer(id);
        if (!canvas)
            continue;
        POSITION pos;
        CSprite* sprite;
        for (canvas->GetHeadSpritePosition(pos); canvas->GetNextSprite(sprite, pos);)
            SnapToGrid(sprite);
        // Gathers the wires' bounds before and after snapping, and serves just to tell whether
        // there is anything to render. The layer's wires are then rendered once with a null
        // rectangle instead of once per wire.
        CRect changed;
        CWire* wire;
        for (canvas->GetHeadWirePosition(pos); canvas->GetNextWire(wire, pos);) {
            changed.UnionRect(changed, wire->GetRect());
            SnapToGrid(wire);
            changed.UnionRect(changed, wire->GetRect());
        }
        if (!changed.IsRectEmpty())
            canvas->RenderWire(nullptr);
    }
}

// ---------------------------------------------------------------- grid

void CGView::RedrawAll() {
    // The bitmap must be up to date before UpdateWindow, since painting copies from it.
    Render(nullptr);
    m_pSurface->InvalidateRect(nullptr, true);
    m_pSurface->UpdateWindow();
}

bool CGView::ShowGrid(bool show) {
    CGridGLayer* grid = GetGridLayer();
    // False also means that the grid already was in the wanted state, so nothing was redrawn.
    if (!grid || grid->IsEnabled() == show)
        return false;
    grid->Enable(show);
    if (!m_bLocked && HasWindow())
        RedrawAll();
    return true;
}

bool CGView::SetGridSpace(CSize space) {
    CGridGLayer* grid = GetGridLayer();
    if (!grid)
        return false;
    CPoint old;
    grid->GetGridSpace(old);
    if (old.x == space.cx && old.y == space.cy)
        return false;
    grid->SetGridSpace(CPoint(space.cx, space.cy));
    // Switching snapping off and on again gets past the early return in EnableSnapToGrid and moves
    // the objects onto the new spacing.
    if (m_bSnapToGrid) {
        EnableSnapToGrid(false);
        EnableSnapToGrid(true);
    }
    if (!m_bLocked && HasWindow())
        RedrawAll();
    return true;
}

// ---------------------------------------------------------------- notifications

bool CGView::GetGObjectSource(CGObject*, WORD, const BYTE**, size_t*) {
    return false;
}
// A hook for derived views. The calls in this class ignore the returned value, so it cannot veto a
// selection.
bool CGView::OnSelectionChange(CGObject*, WORD) {
    return false;
}
bool CGView::OnSelectGObject(CGObject*, WORD, bool) {
    return false;
}
void CGView::OnSelectionMove() {}
void CGView::OnSelectionDblClk(CGObject*, WORD) {}
bool CGView::ReleaseGObjectSource(const BYTE*) {
    return false;
}

bool CGView::SetSize(CSize size) {
    // A size the bitmap cannot have keeps the old canvas.
    if (size.cx < 1 || size.cy < 1 || size.cx > bitmark::DIB_MAX_SIDE ||
        size.cy > bitmark::DIB_MAX_SIDE)
        return false;
    // The members change after Create has succeeded, so a failure leaves the recorded size as it
    // was. The bitmap gets the unzoomed canvas size, while the scroll range below takes the zoomed
    // size from GetSize.
    CDIBType type = GetDIBType();
    if (!m_pDIB->Create(size.cx, size.cy, type))
        return false;
    m_nWidth = size.cx;
    m_nHeight = size.cy;
    m_pDIB->SetDummyColorBuffer();
    m_pSurface->SetScrollSizes(GetSize());
    for (WORD id : m_renderOrder)
        GetLayer(id)->SetSize(size);
    if (!m_bLocked && HasWindow())
        RedrawAll();
    return true;
}

// ---------------------------------------------------------------- size, zoom

CSize CGView::GetSize() const {
    return CSize(static_cast<int>(m_nWidth * m_fZoom), static_cast<int>(m_nHeight * m_fZoom));
}

// Zoom moves by factors of two, which a float holds exactly, so zooming in and out again returns
// to the same value. At the limit the zoom stays put but the window is still refreshed; the result
// says whether it was refreshed, not whether the zoom changed.
bool CGView::ZoomIn() {
    if (m_fZoom * 2 <= ZOOM_MAX)
        m_fZoom *= 2;
    return ZoomUpdate();
}

bool CGView::ZoomOut() {
    if (m_fZoom * 0.5f >= ZOOM_MIN)
        m_fZoom *= 0.5f;
    return ZoomUpdate();
}

// Nothing is rendered here: the bitmap does not depend on the zoom, so new scroll sizes and a
// repaint are enough.
bool CGView::ZoomUpdate() {
    m_pSurface->SetScrollSizes(GetSize());
    if (!HasWindow() || m_bLocked)
        return false;
    m_pSurface->InvalidateRect(nullptr, true);
    m_pSurface->UpdateWindow();
    return true;
}

// On a canvas 200 wide, an item 50 wide at x = 170 would end at 220 and is moved to 150. A
// negative x becomes 0, or with margin the item's own width, 50.
bool CGView::FitToSize(CPoint& position, CSize size, bool margin) {
    // Positions are canvas coordinates, so the bounds are the canvas's own.
    if (position.x < 0)
        position.x = margin ? size.cx : 0;
    else if (position.x + size.cx > m_nWidth)
        position.x = m_nWidth - size.cx;
    if (position.y < 0)
        position.y = margin ? size.cy : 0;
    else if (position.y + size.cy > m_nHeight)
        position.y = m_nHeight - size.cy;
    return true;
}

// Inverse of ToCanvas. The zoom is applied before the scroll offset because scroll positions count
// zoomed pixels: canvas x 30 at zoom 2 with a scroll of 20 lands at window x 40.
CRect CGView::ConvertToLocal(CRect rect) {
    if (m_fZoom != 1.0f)
        bitmark::ZoomRect(&rect, m_fZoom);
    CPoint scroll = m_pSurface->GetScrollPosition();
    rect.OffsetRect(-scroll.x, -scroll.y);
    return rect;
}

CPoint CGView::ConvertToLocal(CPoint point) {
    if (m_fZoom != 1.0f) {
        point.x = static_cast<LONG>(m_fZoom * point.x);
        point.y = static_cast<LONG>(m_fZoom * point.y);
    }
    return point - m_pSurface->GetScrollPosition();
}

// Expects a point in the zoomed canvas, not in canvas coordinates; ScrollToVisible converts before
// it asks.
bool CGView::IsPointVisible(CPoint point) {
    CRect client = m_pSurface->GetClientRect();
    client.OffsetRect(m_pSurface->GetScrollPosition());
    return client.PtInRect(point);
}

void CGView::ScrollToVisible(CGObject* object) {
    if (!object)
        return;
    // Visibility is judged in the zoomed canvas, where scroll positions live.
    CRect r = object->GetRect();
    if (m_fZoom != 1.0f)
        bitmark::ZoomRect(&r, m_fZoom);
    CPoint centre(r.left + (r.right - r.left) / 2, r.top + (r.bottom - r.top) / 2);
    // An object larger than the window fails this test in any position and is centred each time.
    // Centring puts a middle of x = 500 in a window 300 wide at scroll position 350.
    if (IsPointVisible(centre) && IsPointVisible(r.TopLeft()) && IsPointVisible(r.BottomRight()))
        return;
    CRect client = m_pSurface->GetClientRect();
    m_pSurface->ScrollToPosition(
        CPoint(centre.x - client.Width() / 2, centre.y - client.Height() / 2));
}

// ---------------------------------------------------------------- bitmap type

bool CGView::SetDIBType(CDIBType type) {
    if (m_pDIB->GetDIBType() == type)
        return true;
    CDIBType asked = type;
    int bits = CDIB::GetBitCount(type);
    bool eightBit = false;
    // A 24-bit type is kept on a screen deeper than 8 bits and otherwise replaced by DIB_SCREEN8.
    // Depths other than 8 and 24 are refused before anything changes. The layers keep their own
    // types.
    if (bits == 24) {
        if (bitmark::GetScreenBitsPixel() > 8)
            m_pDIB->SetDIBType(type);
        else
            type = DIB_SCREEN8, eightBit = true;
    } else if (bits == 8) {
        eightBit = true;
    } else {
        return false;
    }
    if (eightBit) {
        if (!m_pDIB->SetDIBType(type))
            return false;
        // Worked out from the type that was asked for, not from the 8-bit replacement: 0 stays 0,
        // the values 1, 3 and 4 become 1, and others pass through unchanged.
        int palType = asked == 0 ? 0 : (asked == 1 || asked == 3 || asked == 4) ? 1 : asked;
        if (!m_pPalette)
            m_pPalette = std::make_unique<CDIBPal>();
        m_pPalette->SetPalType(palType);
    }
    m_pDIB->SetDummyColorBuffer();
    if (HasWindow() && !m_bLocked)
        RedrawAll();
    return true;
}

CDIBType CGView::GetDIBType() const {
    return m_pDIB && !m_pDIB->IsEmpty() ? m_pDIB->GetDIBType() : DIB_NONE;
}

bool CGView::SetDIBType(CDIBType type, WORD layerId) {
    CGLayer* layer = GetLayer(layerId);
    if (!layer)
        return false;
    if (layer->GetDIBType() == type)
        return true;
    // A layer may not be deeper than the view's bitmap: asking for 24 bits in an 8-bit view gives
    // the layer the view's own type. Depths other than 8 and 24 fall through the switch and leave
    // the layer as it is, still with a result of true.
    if (CDIB::GetBitCount(type) > CDIB::GetBitCount(GetDIBType()))
        type = GetDIBType();
    switch (CDIB::GetBitCount(type)) {
    case 8:
        layer->SetDIBType(type);
        break;
    case 24:
        layer->SetDIBType(bitmark::GetScreenBitsPixel() >= 9 ? type : DIB_SCREEN8);
        break;
    default:
        break;
    }
    if (!m_bLocked) {
        Render(nullptr);
        if (HasWindow()) {
            m_pSurface->InvalidateRect(nullptr, true);
            m_pSurface->UpdateWindow();
        }
    }
    return true;
}

CDIBType CGView::GetDIBType(WORD layerId) const {
    CGLayer* layer = GetLayer(layerId);
    return layer ? layer->GetDIBType() : DIB_NONE;
}

int CGView::DoRealizePalette(bool) {
    // Displays here are true colour: there is no system palette to realize.
    return 0;
}

// ---------------------------------------------------------------- rendering

bool CGView::Render(const CRect* clip) {
    if (!m_pDIB || m_pDIB->IsEmpty())
        return false;
    CRect area = m_pDIB->GetRect();
    // An area wholly outside the bitmap needs no work and counts as success. Otherwise the clipped
    // area is wiped first and redrawn by each layer from the lowest id up. The update lock is not
    // looked at here; callers decide.
    if (clip && !area.IntersectRect(area, *clip))
        return true;
    m_pDIB->Cleanup(area);
    for (WORD id : m_renderOrder)
        GetLayer(id)->Render(m_pDIB.get(), &area);
    return true;
}

// Regions are in canvas coordinates. Just the front rectangle is tried for merging: (0,0,10,10)
// and (5,5,20,20) become (0,0,20,20), while a disjoint one goes in front. Overlaps further back
// merely cause an area to be rendered twice.
void CGView::AddDirtyRegion(const CRect* rect) {
    if (!rect)
        return;
    CRect meet;
    if (!m_dirty.empty() && meet.IntersectRect(m_dirty.front(), *rect))
        m_dirty.front().UnionRect(m_dirty.front(), *rect);
    else
        m_dirty.push_front(*rect);
}

void CGView::InvalidateCanvasRect(CRect rect) {
    if (!HasWindow() || m_bLocked)
        return;
    if (m_fZoom != 1.0f)
        bitmark::ZoomRect(&rect, m_fZoom);
    // Widens the area by the zoom plus one, cut to a whole number: 2 at zoom 1, 5 at zoom 4. This
    // covers edge pixels that rounding in the zoom could leave stale.
    int grow = static_cast<int>(m_fZoom + 1);
    rect.InflateRect(grow, grow);
    CPoint scroll = m_pSurface->GetScrollPosition();
    rect.OffsetRect(-scroll.x, -scroll.y);
    m_pSurface->InvalidateRect(&rect, true);
}

// The bitmap is brought up to date even while updates are locked; just the window part is dropped.
// The single UpdateWindow after the loop paints the gathered areas in one go.
void CGView::RenderAndDrawDirtyList() {
    while (!m_dirty.empty()) {
        CRect r = m_dirty.front();
        m_dirty.pop_front();
        Render(&r);
        InvalidateCanvasRect(r);
    }
    if (HasWindow() && !m_bLocked)
        m_pSurface->UpdateWindow();
}

void CGView::EmptyDirtyList() {
    m_dirty.clear();
}

bool CGView::TryToUpdate(const CRect* rect, bool render) {
    if (!HasWindow() || m_bLocked)
        return false;
    if (render)
        Render(rect);
    if (rect) {
        CRect local = ConvertToLocal(*rect);
        m_pSurface->InvalidateRect(&local, true);
    } else {
        m_pSurface->InvalidateRect(nullptr, true);
    }
    m_pSurface->UpdateWindow();
    return true;
}

// Invalidations made during the lock were dropped, not stored, so the whole window has to be
// redrawn.
void CGView::UnlockUpdate() {
    m_bLocked = false;
    if (HasWindow())
        RedrawAll();
}

// Outlines are painted over the bitmap and never into it, so repainting from the bitmap is enough
// to erase one.
void CGView::OnDraw(wxDC& dc) {
    DrawOnScreen(&dc, nullptr);
    DrawOutlines(dc);
}

void CGView::PaintTo(wxDC& dc) {
    OnDraw(dc);
}

bool CGView::DrawOnScreen(wxDC* dc, const CRect*) {
    if (!dc || !m_pDIB || m_pDIB->IsEmpty())
        return false;
    wxCoord cx = 0, cy = 0, cw = 0, ch = 0;
    dc->GetClippingBox(&cx, &cy, &cw, &ch);
    // A DC without a clipping region reports an empty box; its full area is then used, converted
    // to logical coordinates so that scrolling is respected.
    if (cw <= 0 || ch <= 0) {
        wxSize s = dc->GetSize();
        cx = dc->DeviceToLogicalX(0);
        cy = dc->DeviceToLogicalY(0);
        cw = s.x;
        ch = s.y;
    }
    CRect clip(cx, cy, cx + cw, cy + ch);
    int bw = m_pDIB->GetWidth(), bh = m_pDIB->GetHeight();
    double zoom = m_fZoom;
    int zw = static_cast<int>(bw * zoom), zh = static_cast<int>(bh * zoom);
    CRect visible;
    visible.IntersectRect(clip, CRect(0, 0, zw, zh));

    dc->SetPen(*wxTRANSPARENT_PEN);
    dc->SetBrush(*wxWHITE_BRUSH);
    // Since the background is not erased, the space beside and below the canvas must be filled
    // here. With a zoomed canvas 400 wide and a clip that ends at 500, the strip from 400 to 500
    // is painted white.
    if (clip.right > zw)
        dc->DrawRectangle(zw, clip.top, clip.right - zw, clip.Height());
    if (clip.bottom > zh)
        dc->DrawRectangle(clip.left, zh, clip.Width(), clip.bottom - zh);
    if (visible.IsRectEmpty())
        return true;
    // The source pixels that cover the visible area, drawn at their exact
    // zoomed place, so that window pixel X always shows canvas pixel
    // floor(X / zoom) as clicks are converted.
    int sx0 = static_cast<int>(std::floor(visible.left / zoom));
    int sy0 = static_cast<int>(std::floor(visible.top / zoom));
    int sx1 = std::min(bw, static_cast<int>(std::ceil(visible.right / zoom)));
    int sy1 = std::min(bh, static_cast<int>(std::ceil(visible.bottom / zoom)));
    int dstX = static_cast<int>(std::floor(sx0 * zoom));
    int dstY = static_cast<int>(std::floor(sy0 * zoom));
    // The source row passed to Draw counts from the bottom of the bitmap: with a height of 100,
    // rows 10 to 30 from the top start at 70.
    return m_pDIB->Draw(dc, sx0, bh - sy1, dstX, dstY, sx1 - sx0, sy1 - sy0, zoom);
}

double CGView::GetPrintFactor(CSize page) const {
    int w = m_pDIB ? m_pDIB->GetWidth() : 0, h = m_pDIB ? m_pDIB->GetHeight() : 0;
    if (w < 1 || h < 1)
        return 0;
    // Keeps 20 pixels free in each direction and prefers a whole magnification. A 300 by 200
    // bitmap on a 1000 by 800 page gets min(980 / 300, 780 / 200) = 3.
    int factor = std::min((page.cx - 20) / w, (page.cy - 20) / h);
    if (factor >= 1)
        return factor;
    // A page smaller than the canvas: shrink the canvas to fit instead of
    // printing it at magnification 0 (an empty page).
    double f =
        std::min((page.cx - 20) / static_cast<double>(w), (page.cy - 20) / static_cast<double>(h));
    // A page of 20 pixels or less leaves nothing after the margin, so the fit is tried again
    // without it.
    if (f <= 0)
        f = std::min(page.cx / static_cast<double>(w), page.cy / static_cast<double>(h));
    return f > 0 ? f : 0;
}

bool CGView::DrawOnPrinter(wxDC* dc, CSize page) {
    if (!dc || !m_pDIB || m_pDIB->IsEmpty())
        return false;
    int w = m_pDIB->GetWidth(), h = m_pDIB->GetHeight();
    double f = GetPrintFactor(page);
    if (f <= 0)
        return false;
    // Centres the scaled bitmap: 300 pixels at factor 3 on a page 1000 wide start at x = 50.
    int x = static_cast<int>((page.cx - w * f) / 2), y = static_cast<int>((page.cy - h * f) / 2);
    return m_pDIB->Draw(dc, 0, 0, x, y, w, h, f);
}

// Sending the same outline twice removes it again, so an object erases its outline by repeating it
// unchanged. Bounds are in window coordinates and go to the surface without conversion.
void CGView::ToggleFocusOutline(const CFocusOutline& outline) {
    if (outline.IsEmpty())
        return;
    auto it = std::find(m_outlines.begin(), m_outlines.end(), outline);
    if (it != m_outlines.end())
        m_outlines.erase(it);
    else
        m_outlines.push_back(outline);
    CRect bounds = outline.GetBounds();
    m_pSurface->InvalidateRect(&bounds, false);
}

void CGView::DrawOutlines(wxDC& dc) {
    if (m_outlines.empty())
        return;
    // The DC is shifted by the scroll offset, while outlines are stored in window coordinates.
    // Adding the offset cancels the shift; the zoom is not applied to them.
    CPoint scroll = m_pSurface->GetScrollPosition();
    dc.SetPen(wxPen(wxColour(GetRValue(CGObject::m_crFocusPen), GetGValue(CGObject::m_crFocusPen),
                             GetBValue(CGObject::m_crFocusPen)),
                    1));
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    for (const CFocusOutline& outline : m_outlines)
        for (const CFocusShape& shape : outline.GetShapes()) {
            if (shape.ellipse) {
                CRect r = shape.rect;
                r.NormalizeRect();
                dc.DrawEllipse(r.left + scroll.x, r.top + scroll.y, r.Width(), r.Height());
            } else if (!shape.points.empty()) {
                std::vector<wxPoint> pts;
                for (const CPoint& p : shape.points)
                    pts.emplace_back(p.x + scroll.x, p.y + scroll.y);
                // DrawLines needs at least two points, so a single one is drawn separately.
                if (pts.size() == 1)
                    dc.DrawPoint(pts[0]);
                else
                    dc.DrawLines(static_cast<int>(pts.size()), pts.data());
            }
        }
}

void CGView::SetClassCursor(HCURSOR cursor) {
    m_pSurface->SetCursor(cursor);
}

// ---------------------------------------------------------------- input

CPoint CGView::ToCanvas(CPoint point) {
    // The scroll offset is in zoomed pixels and must be added before dividing. At zoom 2 with a
    // scroll of 20, window x 40 and 41 both give canvas x 30.
    point += m_pSurface->GetScrollPosition();
    if (m_fZoom != 1.0f) {
        point.x = static_cast<LONG>(point.x / m_fZoom);
        point.y = static_cast<LONG>(point.y / m_fZoom);
    }
    return point;
}

// Walks the drawing order backwards, so the layer painted last is asked first and a click reaches
// what the user sees on top. The output pointer is written just on a hit.
bool CGView::HitLayers(UINT flags, CPoint point, CGLayer** hitLayer) {
    for (auto it = m_renderOrder.rbegin(); it != m_renderOrder.rend(); ++it) {
        CGLayer* layer = GetLayer(*it);
        WORD id = 0;
        if (layer && layer->HitTest(flags, point, id)) {
            *hitLayer = layer;
            return true;
        }
    }
    return false;
}

// While a handle is dragged the tracker layer is active, but the object that changes is the
// selection of the layer it tracks. The result may be null.
CGObject* CGView::GetDragObject() const {
    if (!m_pActiveLayer)
        return nullptr;
    CTrackerGLayer* trackers = GetTrackerLayer();
    if (m_pActiveLayer == trackers)
        return trackers->GetTrackedLayer() ? trackers->GetTrackedLayer()->GetSelectedGObject()
                                           : nullptr;
    return m_pActiveLayer->GetSelectedGObject();
}

void CGView::OnLButtonDown(UINT flags, CPoint point) {
    m_ptLastMouse = point;
    // A second press during a drag is ignored, so the drag keeps its layer and starting rectangle.
    if (m_bCapture)
        return;
    CPoint p = ToCanvas(point);
    CGLayer* hit = nullptr;
    CTrackerGLayer* trackers = GetTrackerLayer();
    if (HitLayers(flags, p, &hit)) {
        m_bCapture = true;
        m_pSurface->SetCapture();
        if (hit != m_pActiveLayer) {
            if (m_pActiveLayer && hit != trackers)
                m_pActiveLayer->UnselectGObject();
            m_pActiveLayer = hit;
        }
        hit->OnLButtonDown(flags, p);
        RenderAndDrawDirtyList();
        if (hit != trackers)
            OnSelectionChange(hit->GetSelectedGObject(), hit->GetId());
        // Remembers the rectangle at the start, after the press has made its selection.
        // OnLButtonUp compares against it to tell a drag from a plain click.
        CGObject* object = GetDragObject();
        m_rcMouseDown = object ? object->GetRect() : CRect();
    } else if (m_pActiveLayer) {
        m_pActiveLayer->UnselectGObject();
        m_pActiveLayer = nullptr;
        RenderAndDrawDirtyList();
        OnSelectionChange(nullptr, 0);
    }
}

void CGView::OnMouseMove(UINT flags, CPoint point) {
    m_ptLastMouse = point;
    if (!m_pActiveLayer)
        return;
    CPoint p = ToCanvas(point);
    if (m_bCapture) {
        m_pActiveLayer->OnMouseMove(flags, p);
        RenderAndDrawDirtyList();
    } else if (CTrackerGLayer* trackers = GetTrackerLayer()) {
        // Without a drag just the tracker layer hears of mouse moves, and this needs an active
        // layer.
        trackers->OnMouseMove(flags, p);
    }
}

void CGView::OnLButtonUp(UINT flags, CPoint point) {
    m_ptLastMouse = point;
    if (!m_bCapture)
        return;
    if (!m_pActiveLayer) {
        // The layer went away during the drag (removed by the derived view).
        m_bCapture = false;
        m_pSurface->ReleaseCapture();
        return;
    }
    CPoint p = ToCanvas(point);
    CGLayer* layer = m_pActiveLayer;
    CTrackerGLayer* trackers = GetTrackerLayer();
    CGObject* object;
    if (layer == trackers) {
        // The tracked layer is fetched before the trackers handle the release, and its object is
        // read afterwards, so the comparison below sees the finished resize.
        CGLayer* tracked = trackers->GetTrackedLayer();
        trackers->OnLButtonUp(flags, p);
        object = tracked ? tracked->GetSelectedGObject() : nullptr;
    } else {
        object = layer->GetSelectedGObject();
    }
    if (object && object->GetRect() != m_rcMouseDown) {
        if (m_bSnapToGrid)
            SnapToGrid(object);
        // During the notification the view counts as not dragging, so handlers that test
        // m_bCapture respond normally if the derived view lets events in. The flag is then
        // restored until the layer has had its own release.
        m_bCapture = false;
        OnSelectionMove();
        m_bCapture = true;
    }
    // OnSelectionMove may have removed or switched the active layer, so the old pointer is used
    // just if it is still the active one.
    if (layer != trackers && m_pActiveLayer == layer)
        layer->OnLButtonUp(flags, p);
    m_pSurface->ReleaseCapture();
    m_bCapture = false;
    // Outlines live only while the button is down; one that its object
    // could not erase (it was snapped or refused a size) goes now.
    for (const CFocusOutline& outline : m_outlines) {
        CRect bounds = outline.GetBounds();
        m_pSurface->InvalidateRect(&bounds, false);
    }
    m_outlines.clear();
    RenderAndDrawDirtyList();
}

// Returns false when a layer was hit and true when the click met nothing or a drag is running; the
// event binding uses this to decide whether to pass the event on.
bool CGView::OnRButtonDown(UINT flags, CPoint point) {
    m_ptLastMouse = point;
    if (m_bCapture)
        return true;
    CPoint p = ToCanvas(point);
    CGLayer* hit = nullptr;
    CTrackerGLayer* trackers = GetTrackerLayer();
    if (HitLayers(flags, p, &hit)) {
        if (hit != m_pActiveLayer) {
            if (m_pActiveLayer && hit != trackers)
                m_pActiveLayer->UnselectGObject();
            m_pActiveLayer = hit;
        }
        // A complete click: selects without starting a drag.
        hit->OnLButtonDown(flags, p);
        hit->OnLButtonUp(flags, p);
        RenderAndDrawDirtyList();
        if (hit != trackers)
            OnSelectionChange(hit->GetSelectedGObject(), hit->GetId());
        CGObject* object = GetDragObject();
        m_rcMouseDown = object ? object->GetRect() : CRect();
        return false;
    }
    if (m_pActiveLayer) {
        m_pActiveLayer->UnselectGObject();
        m_pActiveLayer = nullptr;
        RenderAndDrawDirtyList();
        OnSelectionChange(nullptr, 0);
    }
    return true;
}

void CGView::OnLButtonDblClk(UINT, CPoint) {
    // The first click of the pair has already selected the object and ended its capture, so the
    // selection can be reported directly.
    if (m_bCapture || !m_pActiveLayer)
        return;
    CGObject* selection = m_pActiveLayer->GetSelectedGObject();
    if (selection)
        OnSelectionDblClk(selection, m_pActiveLayer->GetId());
}

void CGView::OnKeyDown(UINT key, UINT, UINT) {
    CGLayer* layer = m_pActiveLayer;
    // With the handles active, the keys act on the layer whose object they surround.
    if (CTrackerGLayer* trackers = GetTrackerLayer(); layer && layer == trackers)
        layer = trackers->GetTrackedLayer();
    CCanvasGLayer* canvas = dynamic_cast<CCanvasGLayer*>(layer);
    if (!canvas)
        return;
    CGObject* selection = canvas->GetSelectedGObject();
    POSITION pos;
    if (!selection || !canvas->FindGObject(selection, pos))
        return;
    bool next = key == VK_RIGHT || key == VK_DOWN;
    bool prev = key == VK_LEFT || key == VK_UP;
    if (!next && !prev)
        return;
    CGObject* target = nullptr;
    // "Next" runs from the head (topmost) towards the tail; no wrap.
    if (!selection->IsWire()) {
        // The first call returns the selection itself and moves pos on; the second returns its
        // neighbour. With A, B, C and B selected, the down key reads B, then C. At either end the
        // second call fails and the selection stays. Sprites and wires are walked in separate
        // lists.
        CSprite* s = nullptr;
        if (next ? canvas->GetNextSprite(s, pos) : canvas->GetPrevSprite(s, pos))
            if (next ? canvas->GetNextSprite(s, pos) : canvas->GetPrevSprite(s, pos))
                target = s;
    } else {
        CWire* w = nullptr;
        if (next ? canvas->GetNextWire(w, pos) : canvas->GetPrevWire(w, pos))
            if (next ? canvas->GetNextWire(w, pos) : canvas->GetPrevWire(w, pos))
                target = w;
    }
    if (target)
        SelectGObject(target, canvas->GetId());
}

void CGView::OnSetFocus() {
    m_bFocus = true;
    for (auto it = m_renderOrder.rbegin(); it != m_renderOrder.rend(); ++it)
        GetLayer(*it)->OnSetFocus();
    RenderAndDrawDirtyList();
}

void CGView::OnKillFocus() {
    m_bFocus = false;
    for (auto it = m_renderOrder.rbegin(); it != m_renderOrder.rend(); ++it)
        GetLayer(*it)->OnKillFocus();
    RenderAndDrawDirtyList();
}

// Fills the bitmap and scroll range before the first paint.
void CGView::OnInitialUpdate() {
    m_pSurface->SetScrollSizes(GetSize());
    Render(nullptr);
    m_pSurface->InvalidateRect(nullptr, true);
}

// ---------------------------------------------------------------- printing

bool CGView::OnPreparePrinting(wxPrintDialogData*) {
    return true;
}

void CGView::OnFilePrint(bool prompt) {
    wxPrintDialogData data;
    if (!OnPreparePrinting(&data))
        return;
    // The printer copies the dialog data, so whatever OnPreparePrinting changes must be set before
    // this line. A false result from that hook cancels the job.
    wxPrinter printer(&data);
    CGViewPrintout printout(this);
    printer.Print(this, &printout, prompt);
}

void CGView::OnFilePrintPreview() {
    // The preview takes ownership of both printouts, one for display and one for printing from the
    // preview window, so deleting it on failure frees them too. On success the frame takes over
    // the preview.
    auto* preview = new wxPrintPreview(new CGViewPrintout(this), new CGViewPrintout(this));
    if (!preview->IsOk()) {
        delete preview;
        return;
    }
    auto* frame = new wxPreviewFrame(preview, wxGetTopLevelParent(this), "Print Preview");
    frame->Initialize();
    frame->Show();
}

// Keeps a plain pointer to the view without owning it, so the view must outlive the printout and
// any open preview.
CGViewPrintout::CGViewPrintout(CGView* view, const wxString& title)
    : wxPrintout(title), m_pView(view) {}

// There is a single page, in step with GetPageInfo. Returning false makes wxWidgets cancel the
// print job, which also happens when DrawOnPrinter has nothing to draw.
bool CGViewPrintout::OnPrintPage(int page) {
    wxDC* dc = GetDC();
    if (page != 1 || !dc || !m_pView)
        return false;
    int w = 0, h = 0;
    GetPageSizePixels(&w, &h);
    return m_pView->DrawOnPrinter(dc, CSize(w, h));
}

void CGViewPrintout::GetPageInfo(int* minPage, int* maxPage, int* pageFrom, int* pageTo) {
    *minPage = *maxPage = *pageFrom = *pageTo = 1;
}

} // namespace drawlet
