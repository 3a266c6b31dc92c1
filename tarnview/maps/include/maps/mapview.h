#pragma once
// CMapView: one submap drawn as a picture. Every child object of categories
// 2 to 4 becomes one graphic on the canvas layer of its category, kept in
// step with the object; positions and sizes the operator changes are
// written back into the objects.
#include <wx/bitmap.h>

#include <functional>
#include <map>
#include <vector>

#include "drawlet/gview.h"
#include "maps/editrules.h"
#include "maps/maphost.h"
#include "maps/submap.h"

class wxMenu;
class wxDropTarget;

namespace maps {

using plat::BYTE;
using plat::UINT;
using plat::WORD;

class HV_EXPORT CMapView : public drawlet::CGView, public IObjectWindow {
public:
    CMapView(IMapHost* host, IItemBitmaps* bitmaps, const MapViewOptions& options);
    ~CMapView() override;

    bool Create(wxWindow* parent);

    // Shows `submap` (not owned); the submap's open window becomes this view.
    void Attach(CSubmap* submap);
    CSubmap* GetSubmap() const { return m_pSubmap; }

    void AddObject(plat::DWORD id, int x, int y, int centre);
    void AddAllObjects();
    void RemoveObject(plat::DWORD id);
    bool SelectObject(plat::DWORD id);
    drawlet::CGObject* GetObjectGraphic(plat::DWORD id) const;
    int OnObjectChanged(plat::DWORD id);
    void StorePositions();

    plat::DWORD GetSelectedObject() const { return m_dwSelected; }
    int GetShownObjects() const { return m_nShownObjects; }
    int GetShownControls() const { return m_nShownControls; }
    bool IsReadOnly() const { return m_bReadOnly; }
    bool IsRebuildPending() const { return m_bRebuildPending; }

    // Applies the static objects colour option to the view and its layers.
    void ApplyStaticColour(int option);

    // drawlet callbacks
    bool GetGObjectSource(drawlet::CGObject* object, WORD layerId, const BYTE** data,
                          size_t* length) override;
    bool OnSelectionChange(drawlet::CGObject* object, WORD layerId) override;
    bool OnSelectGObject(drawlet::CGObject* object, WORD layerId, bool select) override;
    void OnSelectionMove() override;
    void OnSelectionDblClk(drawlet::CGObject* object, WORD layerId) override;
    bool ReleaseGObjectSource(const BYTE* data) override;
    bool SetSize(drawlet::CSize size) override;
    using drawlet::CGView::SetSize;

    void OnSetFocus() override;
    void OnKillFocus() override;
    void OnMouseMove(UINT flags, drawlet::CPoint point) override;
    void OnLButtonDown(UINT flags, drawlet::CPoint point) override;
    void OnLButtonUp(UINT flags, drawlet::CPoint point) override;

    // The submap goes away before the view.
    void OnObjectGone() override;

    // --- editing ---
    // Adds a component to the view's submap and shows it centred on
    // (x, y) (map coordinates). 1 with the id; 0 with id 0 on failure.
    int AddComponent(WORD module, WORD item, int x, int y, plat::DWORD& id, int activate);
    void DeleteSelected();
    // Auto Arrange (or Snap to Grid) of the controls, positions written back.
    void Arrange(bool snapToGrid);
    // Runs a command of the view as its menus and toolbars send it (the
    // command's own id); false when the view does not take it now (not
    // focused, or not one of its commands).
    bool RunCommand(int command);
    // Whether a command is enabled now, and checked.
    bool IsCommandEnabled(int command, bool* checked = nullptr);
    // The context menu for the current selection, built for this use; the
    // caller owns it.
    wxMenu* BuildContextMenu();
    // Opens the context menu at a point in screen coordinates, or for
    // (-1, -1) (the menu key) at the selected object or the window's corner.
    void ShowContextMenu(const wxPoint& screen);
    // Where the last context menu opened (map coordinates); (0, 0) outside
    // one.
    drawlet::CPoint GetContextPoint() const { return m_ptContext; }
    // A component block dropped at a point of the window: 1 when an object
    // was added.
    int DropComponent(const BYTE* data, size_t size, drawlet::CPoint client);
    // The drag of a component over the window, with the image drawn from the
    // component's small bitmap when the drag is this program's.
    bool DragEnter(drawlet::CPoint client);
    bool DragOver(drawlet::CPoint client);
    void DragLeave();
    bool HasDragImage() const { return m_dragImage.IsOk(); }
    drawlet::CPoint GetDragImagePosition() const { return m_ptDrag; }
    // The read-only flag when the workspace's option changes: a drawing
    // tool chosen before places nothing.
    void SetReadOnly(bool readOnly);
    // The "lock object position" option when it changes in an open view.
    void SetLockPositions(bool lock) { m_options.lockPositions = lock; }
    void OpenSelectedObject();
    void OnDiscoveryWizard();
    void OnDraw(wxDC& dc) override;

    // Called when the selection changes (the frame shows the object's
    // properties) and when an object asks to be opened.
    std::function<void(plat::DWORD)> onShowProperties;
    std::function<void(plat::DWORD)> onOpenObject;
    // The frame's title follows the shown submap's name.
    std::function<void(const std::string&)> onTitleChanged;
    // Renames child `id` (the shown submap itself for a low word of 0); an
    // empty name becomes the default name. 1.
    int RenameObject(plat::DWORD id, const std::string& name);
    // Called with the context menu just before it opens.
    std::function<void(wxMenu&)> onContextMenu;

private:
    bool LookUp(plat::DWORD id, CMapObject*& object) const;
    drawlet::CGObject* CreateObjectGraphic(plat::DWORD id);
    drawlet::CGObject* CreateDefaultGraphic(plat::WORD module, plat::WORD item);
    drawlet::CGObject* CreateImage(CMapObject* object);
    const std::vector<BYTE>* ItemBitmap(plat::WORD module, plat::WORD item);
    void WriteBack(CMapObject* object, drawlet::CGObject* graphic);
    void UpdateMapStatus();
    bool IsDragging(drawlet::CGObject* graphic) const;
    bool Editable() const { return !m_bReadOnly; }
    bool TakesCommands() const { return m_bHasFocus || m_bInContextMenu; }
    bool PositionsLocked() const;
    class IMapEditHost* EditHost() const;
    void BindEditing();
    drawlet::CPoint ClientToMap(drawlet::CPoint client);
    drawlet::CGObject* SelectedGraphic() const;
    bool LayerHasSprite(WORD layer) const;

    IMapHost* m_pHost;
    IItemBitmaps* m_pBitmaps;
    MapViewOptions m_options;
    plat::DWORD m_dwSelected = 0;
    CSubmap* m_pSubmap = nullptr;
    bool m_bHasFocus = false;
    bool m_bRebuildPending = false;
    bool m_bLeftDown = false; // the left button went down in this view
    drawlet::CPoint m_ptMouse;
    int m_nShownObjects = 0;
    int m_nShownControls = 0;
    bool m_bReadOnly = false;
    bool m_bInContextMenu = false;
    drawlet::CPoint m_ptContext;
    // The component image under a drag, its top-left corner in the window.
    wxBitmap m_dragImage;
    drawlet::CPoint m_ptDrag;
    drawlet::CPoint m_ptDragHot;
    // When the clipboard was last asked for a map object, and its answer.
    long long m_nClipboardChecked = 0;
    bool m_bClipboardHasObject = false;
    // Component bitmaps, copied once per item and kept while the view lives.
    std::map<plat::DWORD, std::vector<BYTE>> m_bitmaps;
};

// The open view of `submap`, or null.
HV_EXPORT CMapView* OpenViewOf(const CSubmap* submap);
// The shown children of `submap` (categories 2 to 4) by id, in category
// order and, within one, in table order.
HV_EXPORT std::vector<std::pair<plat::DWORD, CMapObject*>> ShownChildren(CSubmap* submap);

// Worker message 1026 (object changed) on the GUI thread: the open view of
// the submap with key `submapKey`, if any, rebuilds object `id`. 0 when the
// submap is unknown.
HV_EXPORT int OnMapObjectChanged(CMapDoc* document, plat::WORD submapKey, plat::DWORD id);

// Announces a new child `id` of `submap`: registers it as an event source
// and, when the submap's window is open, adds it centred on (x, y) and
// selects it. Returns 1.
HV_EXPORT int ShowAddedObject(IMapHost* host, CSubmap* submap, int x, int y, plat::DWORD id);

} // namespace maps
