#pragma once
// The layers a view draws, bottom to top by id: the grid (dots at the grid
// points), canvas layers that own sprites and wires, and the tracker layer
// (the resize handles around the selected object of another layer).
#include "drawlet/sprite.h"
#include "drawlet/wire.h"

namespace drawlet {

class HV_EXPORT CGLayer {
public:
    CGLayer() = default;
    virtual ~CGLayer();
    CGLayer(const CGLayer&) = delete;
    CGLayer& operator=(const CGLayer&) = delete;

    virtual bool AddSprite(CSprite* sprite);
    virtual bool AddWire(CWire* wire);
    virtual bool AddTrackers();
    virtual CDIBType GetDIBType() const { return m_nType; }
    virtual CGObject* GetSelectedGObject() const { return nullptr; }
    virtual WORD GetId() const { return m_wId; }
    virtual bool HitTest(UINT flags, CPoint point, WORD& id);
    virtual void OnKillFocus() {}
    virtual void OnLButtonDown(UINT flags, CPoint point);
    virtual void OnLButtonUp(UINT flags, CPoint point);
    virtual void OnMouseMove(UINT flags, CPoint point);
    virtual void OnSetFocus() {}
    virtual void OnTrackerLButtonDown(UINT flags, CPoint point, WORD trackerId);
    virtual void OnTrackerLButtonUp(UINT flags, CPoint point, WORD trackerId);
    virtual void OnTrackerMouseMove(UINT flags, CPoint point, WORD trackerId);
    virtual bool OnTrackerSetCursor(WORD trackerId);
    virtual bool RemoveGObject(CGObject* object);
    virtual bool Render(CDIB* target, const CRect* clip);
    virtual bool SetId(WORD id);
    virtual bool SelectGObject(CGObject* object);
    virtual bool SetDIBType(CDIBType type);
    virtual bool SetGView(CGView* view);
    virtual bool SetSize(CSize size);
    virtual bool UnselectGObject();

    CGView* GetGView() const { return m_pView; }

protected:
    CGView* m_pView = nullptr;
    CDIBType m_nType = bitmark::DIB_NONE;
    WORD m_wId = 0;
};

class HV_EXPORT CGridGLayer : public CGLayer {
public:
    bool Render(CDIB* target, const CRect* clip) override;
    virtual void Enable(bool enable) { m_bEnabled = enable; }

    // A spacing of 0 or below becomes 1.
    void SetGridSpace(CPoint space);
    void GetGridSpace(CPoint& space) const { space = CPoint(m_nSpaceX, m_nSpaceY); }
    bool IsEnabled() const { return m_bEnabled; }

protected:
    int m_nSpaceX = 10;
    int m_nSpaceY = 10;
    bool m_bEnabled = false;
};

// A resize handle: the 6 x 6 handle picture, converted in place when the
// view's bitmap type changes.
class HV_EXPORT CTracker : public CSprite {
public:
    int SetDIBType(CDIBType type) override;
};

// Resource id of the handle picture in the library's own bitmaps.
inline constexpr UINT IDB_TRACKER = 12288;
// The module handle under which the library registers its bitmaps.
HV_EXPORT HINSTANCE GetDrawletModule();

class HV_EXPORT CTrackerGLayer : public CGLayer {
public:
    ~CTrackerGLayer() override;

    bool HitTest(UINT flags, CPoint point, WORD& id) override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonUp(UINT flags, CPoint point) override;
    void OnMouseMove(UINT flags, CPoint point) override;
    bool Render(CDIB* target, const CRect* clip) override;
    bool UnselectGObject() override;

    virtual bool AddTracker(WORD id, CPoint position);
    virtual bool SetTrackerPosition(WORD id, CPoint position);
    virtual bool Hide();
    virtual bool Show();
    virtual CTracker* FindTracker(WORD id) const;
    virtual bool RemoveAllTrackers();
    virtual bool UpdateDirtyRegion();

    int GetTrackerDimension();
    bool GetTrackerPosition(WORD id, CPoint& position) const;
    bool BeginTrack(CGLayer* layer);
    void EndTrack();
    void MoveTrack(CPoint offset);

    CGLayer* GetTrackedLayer() const { return m_pTrackedLayer; }
    CTracker* GetActiveTracker() const { return m_pActiveTracker; }
    int GetTrackerCount() const { return m_trackers.GetCount(); }
    bool IsCursorChanged() const { return m_bCursorChanged; }

protected:
    CGLayer* m_pTrackedLayer = nullptr;
    int m_nGrabX = 0;
    int m_nGrabY = 0;
    int m_nTrackerDimension = 0;
    bool m_bCursorChanged = false;
    CTracker* m_pActiveTracker = nullptr;
    CTypedPtrList<CTracker*> m_trackers;
};

class HV_EXPORT CCanvasGLayer : public CGLayer {
public:
    ~CCanvasGLayer() override;

    bool AddSprite(CSprite* sprite) override { return AddSprite(sprite, nullptr); }
    bool AddWire(CWire* wire) override { return AddWire(wire, nullptr); }
    bool AddTrackers() override;
    CGObject* GetSelectedGObject() const override { return m_pSelection; }
    bool HitTest(UINT flags, CPoint point, WORD& id) override;
    void OnKillFocus() override;
    void OnLButtonDown(UINT flags, CPoint point) override;
    void OnLButtonUp(UINT flags, CPoint point) override;
    void OnMouseMove(UINT flags, CPoint point) override;
    void OnSetFocus() override;
    void OnTrackerLButtonDown(UINT flags, CPoint point, WORD trackerId) override;
    void OnTrackerLButtonUp(UINT flags, CPoint point, WORD trackerId) override;
    void OnTrackerMouseMove(UINT flags, CPoint point, WORD trackerId) override;
    bool OnTrackerSetCursor(WORD trackerId) override;
    bool RemoveGObject(CGObject* object) override;
    bool Render(CDIB* target, const CRect* clip) override;
    bool SelectGObject(CGObject* object) override;
    bool SetDIBType(CDIBType type) override;
    bool SetGView(CGView* view) override;
    bool SetSize(CSize size) override;
    bool UnselectGObject() override;

    // With a position the object replaces the element there; without one it
    // goes to the head (on top).
    virtual bool AddSprite(CSprite* sprite, POSITION position);
    virtual bool AddWire(CWire* wire, POSITION position);
    virtual bool EnableAnimate(bool enable);
    virtual bool FindGObject(CGObject* object, POSITION& position) const;
    virtual bool GetHeadSpritePosition(POSITION& position) const;
    virtual bool GetTailSpritePosition(POSITION& position) const;
    virtual bool GetNextSprite(CSprite*& sprite, POSITION& position) const;
    virtual bool GetPrevSprite(CSprite*& sprite, POSITION& position) const;
    virtual bool GetHeadWirePosition(POSITION& position) const;
    virtual bool GetNextWire(CWire*& wire, POSITION& position) const;
    virtual bool GetPrevWire(CWire*& wire, POSITION& position) const;
    virtual bool RenderWire(const CRect* clip);
    virtual bool ReplaceGObject(CGObject* newObject, CGObject* oldObject, bool deleteOld);

    bool BringForward(CGObject* object);
    bool BringBackward(CGObject* object);
    bool BringToFront(CGObject* object);
    bool BringToBack(CGObject* object);
    void AutoArrangeSprites();

    int GetSpriteCount() const { return m_sprites.GetCount(); }
    int GetWireCount() const { return m_wires.GetCount(); }
    const CDIB& GetWireBitmap() const { return m_wireBitmap; }
    CSize GetCellSize() const { return CSize(m_nCellWidth, m_nCellHeight); }
    bool IsAnimated() const { return m_bAnimate; }

protected:
    // The sprite that contains a graphic object, or NULL for a wire or none.
    static CSprite* SpriteOf(CGObject* object);
    // Places a sprite whose position is (0, 0) in the next free cell.
    void PlaceInCell(CSprite* sprite, int cellW, int cellH, CSize canvas);
    void MarkDirty(const CRect& rect);
    void RenderAndDraw();
    bool MoveInList(CGObject* object, int how);
    // Shows the selected object as selected: tracker handles for a
    // resizeable one (rebuilt when it is tracked already), else the view's
    // or the object's own selection mark. No redraw.
    void ShowSelection(CGObject* object);

    CTypedPtrList<CSprite*> m_sprites;
    CTypedPtrList<CWire*> m_wires;
    CGObject* m_pSelection = nullptr;
    int m_nGrabX = 0;
    int m_nGrabY = 0;
    CTrackerGLayer* m_pTrackerLayer = nullptr;
    bool m_bAnimate = false;
    bool m_bFirstMove = false;
    bool m_bMoved = false;
    CRect m_rcDragStart;
    CDIB m_wireBitmap;
    int m_nCellWidth = 0;
    int m_nCellHeight = 0;
    int m_nColumn = 0;
    int m_nRow = 0;
};

} // namespace drawlet
