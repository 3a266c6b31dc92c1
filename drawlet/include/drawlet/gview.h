#pragma once
// The graphic view: a scrollable, zoomable window that renders its layers
// into one off-screen bitmap through a list of dirty rectangles, routes mouse
// and keys to the layers, snaps objects to its grid, prints, and tells the
// view that derives from it about selections, moves and double clicks.
#include <wx/print.h>
#include <wx/scrolwin.h>

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "drawlet/layer.h"

namespace drawlet {

// What the view needs of its window. The view's own window answers by
// default; tests put a recording surface in its place.
class HV_EXPORT CGViewSurface {
public:
    virtual ~CGViewSurface();
    virtual bool HasWindow() = 0;
    // Window coordinates; NULL is the whole window.
    virtual void InvalidateRect(const CRect* rect, bool erase) = 0;
    virtual void UpdateWindow() = 0;
    virtual void SetCapture() = 0;
    virtual void ReleaseCapture() = 0;
    virtual void SetCursor(HCURSOR cursor) = 0;
    virtual CRect GetClientRect() = 0;
    virtual CPoint GetScrollPosition() = 0;
    virtual void ScrollToPosition(CPoint position) = 0;
    virtual void SetScrollSizes(CSize total) = 0;
};

// Print command without the print dialog.
inline constexpr int ID_FILE_PRINT_DIRECT = 0xE108;

// The zoom stays within these bounds (ZoomIn and ZoomOut stop there).
inline constexpr float ZOOM_MIN = 1.0f / 16;
inline constexpr float ZOOM_MAX = 16.0f;

class HV_EXPORT CGView : public wxScrolledCanvas {
public:
    CGView();
    ~CGView() override;

    // Makes the window; until then the view draws only into its bitmap.
    bool Create(wxWindow* parent, wxWindowID id = wxID_ANY, const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize, long style = wxHSCROLL | wxVSCROLL);

    // Layers
    bool AddLayer(CGLayer* layer, WORD id);
    CGLayer* GetLayer(WORD id) const;
    CGridGLayer* GetGridLayer() const;
    CTrackerGLayer* GetTrackerLayer() const;

    // Objects
    bool AddGObject(CGObject* object, WORD layerId);
    bool AddSprite(CSprite* sprite, WORD layerId);
    bool AddWire(CWire* wire, WORD layerId);
    bool RemoveGObject(CGObject* object, WORD layerId);
    bool ReplaceGObject(CGObject* newObject, CGObject* oldObject, WORD layerId, bool deleteOld);
    bool MoveGObject(CGObject* object, WORD layerId, CPoint position, CSize size, bool resize);
    bool SelectGObject(CGObject* object, WORD layerId);
    bool BringForward(CGObject* object, WORD layerId);
    bool BringBackward(CGObject* object, WORD layerId);
    bool BringToFront(CGObject* object, WORD layerId);
    bool BringToBack(CGObject* object, WORD layerId);
    bool AutoArrangeSprites(WORD layerId);
    bool SnapSpritesToGrid(WORD layerId);
    bool SnapToGrid(CGObject* object);
    void EnableSnapToGrid(bool enable);
    bool IsSnapToGridEnabled() const { return m_bSnapToGrid; }

    // Grid
    bool ShowGrid(bool show);
    bool SetGridSpace(CSize space);

    // Notifications to the view that derives from this one.
    virtual bool GetGObjectSource(CGObject* object, WORD layerId, const BYTE** data,
                                  size_t* length);
    virtual bool OnSelectionChange(CGObject* object, WORD layerId);
    virtual bool OnSelectGObject(CGObject* object, WORD layerId, bool select);
    virtual void OnSelectionMove();
    virtual void OnSelectionDblClk(CGObject* object, WORD layerId);
    virtual bool ReleaseGObjectSource(const BYTE* data);
    virtual bool SetSize(CSize size);
    using wxScrolledCanvas::SetSize;

    // Size, zoom and coordinates. GetSize, GetWidth and GetHeight answer the
    // zoomed canvas size (the scroll area); the canvas itself is
    // GetCanvasSize.
    using wxScrolledCanvas::GetSize;
    CSize GetSize() const;
    int GetWidth() const { return GetSize().cx; }
    int GetHeight() const { return GetSize().cy; }
    CSize GetCanvasSize() const { return CSize(m_nWidth, m_nHeight); }
    float GetZoom() const { return m_fZoom; }
    bool ZoomIn();
    bool ZoomOut();
    bool ZoomUpdate();
    bool FitToSize(CPoint& position, CSize size, bool margin);
    CRect ConvertToLocal(CRect rect);
    CPoint ConvertToLocal(CPoint point);
    bool IsPointVisible(CPoint point);
    void ScrollToVisible(CGObject* object);
    bool HaveFocus() const { return m_bFocus; }

    // Bitmap type and palette
    bool SetDIBType(CDIBType type);
    CDIBType GetDIBType() const;
    bool SetDIBType(CDIBType type, WORD layerId);
    CDIBType GetDIBType(WORD layerId) const;
    int DoRealizePalette(bool foreground);

    // Rendering
    bool Render(const CRect* clip);
    void AddDirtyRegion(const CRect* rect);
    void RenderAndDrawDirtyList();
    void EmptyDirtyList();
    bool TryToUpdate(const CRect* rect, bool render);
    void LockUpdate() { m_bLocked = true; }
    void UnlockUpdate();
    bool IsUpdateLocked() const { return m_bLocked; }
    void OnDraw(wxDC& dc) override;
    bool DrawOnScreen(wxDC* dc, const CRect* unused);
    // Draws the whole canvas centred on a page of (HORZRES, VERTRES) pixels.
    bool DrawOnPrinter(wxDC* dc, CSize page);
    // The magnification DrawOnPrinter uses for a page.
    double GetPrintFactor(CSize page) const;

    // Mouse, keys and focus (window coordinates). A view that derives from
    // this one may take these over and call them.
    virtual void OnLButtonDown(UINT flags, CPoint point);
    virtual void OnLButtonUp(UINT flags, CPoint point);
    virtual void OnMouseMove(UINT flags, CPoint point);
    // Answers whether the default window processing should follow.
    virtual bool OnRButtonDown(UINT flags, CPoint point);
    virtual void OnLButtonDblClk(UINT flags, CPoint point);
    virtual void OnKeyDown(UINT key, UINT repeat, UINT flags);
    virtual void OnSetFocus();
    virtual void OnKillFocus();
    virtual void OnInitialUpdate();

    // Printing
    virtual bool OnPreparePrinting(wxPrintDialogData* data);
    void OnFilePrint(bool prompt);
    void OnFilePrintPreview();

    // Focus outlines (see CFocusOutline): drawing one that is shown removes it.
    void ToggleFocusOutline(const CFocusOutline& outline);
    const std::vector<CFocusOutline>& GetFocusOutlines() const { return m_outlines; }

    // Sets the window's cursor (IDC_ARROW and the sizing cursors).
    void SetClassCursor(HCURSOR cursor);

    // State, for the views that derive from this one and for tests.
    CDIB* GetDIB() const { return m_pDIB.get(); }
    CGLayer* GetActiveLayer() const { return m_pActiveLayer; }
    bool IsCaptured() const { return m_bCapture; }
    const std::list<CRect>& GetDirtyList() const { return m_dirty; }
    std::vector<WORD> GetRenderOrder() const { return m_renderOrder; }
    const CRect& GetMouseDownRect() const { return m_rcMouseDown; }
    // Replaces the window for tests; NULL returns to the view's own window.
    void SetSurface(CGViewSurface* surface);
    CGViewSurface* GetSurface() const { return m_pSurface; }
    // Paints what the window shows into any device context whose origin is
    // shifted by the scroll position (what DoPrepareDC does).
    void PaintTo(wxDC& dc);

protected:
    bool HasWindow() { return m_pSurface->HasWindow(); }
    CCanvasGLayer* GetCanvasLayer(WORD id) const;
    CPoint ToCanvas(CPoint windowPoint);
    // Invalidates a canvas rectangle, converted and inflated as the dirty
    // list does.
    void InvalidateCanvasRect(CRect rect);
    void RedrawAll();
    bool HitLayers(UINT flags, CPoint point, CGLayer** hitLayer);
    // The object the mouse-down rectangle describes: the active layer's
    // selection, or for the tracker layer the selection of the tracked layer.
    CGObject* GetDragObject() const;
    void DrawOutlines(wxDC& dc);

    std::unique_ptr<CDIB> m_pDIB;
    std::unique_ptr<CDIBPal> m_pPalette;
    std::map<WORD, CGLayer*> m_layers;
    std::vector<WORD> m_renderOrder;
    bool m_bLocked = false;
    int m_nWidth = 800;
    int m_nHeight = 600;
    float m_fZoom = 1.0f;
    CGLayer* m_pActiveLayer = nullptr;
    bool m_bCapture = false;
    bool m_bFocus = false;
    bool m_bSnapToGrid = false;
    std::list<CRect> m_dirty;
    CRect m_rcMouseDown;
    std::vector<CFocusOutline> m_outlines;
    CPoint m_ptLastMouse;

private:
    class CWindowSurface;
    void BindEvents();
    CCanvasGLayer* CanvasForAdd(WORD layerId);
    void ShowAdded(CGObject* object);
    bool Restack(CGObject* object, WORD layerId, bool (CCanvasGLayer::*move)(CGObject*));
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
    std::unique_ptr<CGViewSurface> m_pOwnSurface;
    CGViewSurface* m_pSurface = nullptr;

    // Created by class name ("CGView") where views are made from templates.
    wxDECLARE_DYNAMIC_CLASS(CGView);
};

// One page: the whole canvas, centred.
class HV_EXPORT CGViewPrintout : public wxPrintout {
public:
    explicit CGViewPrintout(CGView* view, const wxString& title = "Print");
    bool OnPrintPage(int page) override;
    bool HasPage(int page) override { return page == 1; }
    void GetPageInfo(int* minPage, int* maxPage, int* pageFrom, int* pageTo) override;

private:
    CGView* m_pView;
};

} // namespace drawlet
