#pragma once
// CAllMapView: the tree of all maps of the workspace (the workspace bar's
// "Map" tab). The root map stands at the root; below every map, sorted by
// name without regard to case, its submaps and plug-in objects. An item's
// image is its component's small bitmap in the variant of the object's
// status. Also the drag-image holder and the component tree of the
// discovery wizard.
#include <wx/imaglist.h>
#include <wx/treectrl.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "maps/maptree.h"
#include "maps/submap.h"
#include "platform/base.h"

class CMapDoc;
class wxMenu;

namespace maps {

// What the tree needs from the rest of the program: the main frame's
// status panes and event sources, the map windows and the editing
// commands of the map views. Those without a body here are answered by
// the frame; the others do nothing until map windows are there to ask.
class IMapTreeHost {
public:
    virtual ~IMapTreeHost() = default;
    virtual void SetTreeStatus(int count) = 0;
    virtual void ResetStatusPanes() = 0;
    // Editable: the workspace is not read-only.
    virtual bool IsEditable() = 0;
    virtual void RemoveEventSource(CMapObject* object, plat::DWORD id, plat::WORD parentKey) = 0;
    virtual void RenameEventSource(plat::DWORD id, plat::WORD parentKey) = 0;
    virtual bool IsRemote() { return false; }
    // Remote: the engine deletes the object.
    virtual void RequestDelete(plat::WORD /*parentKey*/, plat::DWORD /*id*/) {}
    virtual void OpenMapWindow(CSubmap* /*submap*/) {}
    // Opens the parent's map, selects the object there and focuses the view.
    virtual void GoToObject(CSubmap* /*parent*/, plat::DWORD /*id*/) {}
    // When the submap's map window is open, its view removes the child (and
    // tells the event sources): true; false when no window is open.
    virtual bool RemoveInOpenView(CSubmap* /*parent*/, plat::DWORD /*id*/) { return false; }
    // The same for a rename (id 0: the submap itself).
    virtual bool RenameInOpenView(CSubmap* /*submap*/, plat::DWORD /*id*/,
                                  const std::string& /*name*/) {
        return false;
    }
    // True when the object is on the clipboard.
    virtual bool CopyMapObject(plat::DWORD /*id*/, CSubmap* /*parent*/) { return false; }
    virtual void PasteMapObject(CSubmap* /*submap*/) {}
    // The map-object format is on the clipboard.
    virtual bool CanPaste() { return false; }
    virtual void AddComponentToSubmap(CSubmap* /*submap*/, plat::WORD /*module*/,
                                      plat::WORD /*item*/) {}
    // Command 32873 + n of the Add menu: (module, item) when entry n is used.
    virtual bool AddMenuEntry(int /*command*/, plat::WORD& /*module*/, plat::WORD& /*item*/) {
        return false;
    }
    virtual void AddImageObject(CSubmap* /*submap*/) {}
    virtual void AddTextObject(CSubmap* /*submap*/) {}
    // The Find dialog pointed at this tree, modal.
    virtual void ShowFind() {}
    // A new "&Add" popup for the context menu (owned by the caller), or null.
    virtual wxMenu* BuildAddMenu() { return nullptr; }
};

// Commands of the tree (their numbers; windows carry them minus 30000).
enum MapTreeCommand : int {
    CMD_OPEN_MAP = 32869,
    CMD_GO_TO_OBJECT = 32799,
    CMD_COPY = 57634,
    CMD_CUT = 57635,
    CMD_DELETE = 32785,
    CMD_PASTE = 57637,
    CMD_ADD_IMAGE = 32866,
    CMD_ADD_TEXT = 32872,
    CMD_ADD_FIRST = 32873,
    CMD_ADD_LAST = 33127,
    CMD_FIND = 57636,
    CMD_RENAME = 32867,
    CMD_UNDO = 57643,
};
inline constexpr int kTreeCommandOffset = 30000;

// The bitmap of one image: the bitmap, its mask colour magenta.
HV_EXPORT wxBitmap StatusOverlay(int variant);

class HV_EXPORT CAllMapView : public wxTreeCtrl, private IFindTree {
public:
    CAllMapView(IMapTreeHost* host, wxWindow* parent, wxWindowID id = wxID_ANY);
    ~CAllMapView() override;

    // The document the tree shows (not owned); null: none. Set to null (or
    // empty the tree) before the document goes: items still listed then
    // tell their objects when they go.
    void SetDocument(CMapDoc* document) { m_pDoc = document; }
    CMapDoc* GetDocument() const { return m_pDoc; }

    int Clear();
    int Fill();
    int AddObjectItem(const wxTreeItemId& parent, plat::DWORD id, plat::WORD submapKey);
    int DeleteItem(const wxTreeItemId& item);
    int RefreshImages();
    int RenameItem(plat::DWORD id, plat::WORD submapKey, int& changed);
    void ShowContextMenu(int x, int y);
    // Builds the popup the context menu shows for the caret item (null
    // without one); the caller deletes it.
    wxMenu* BuildContextMenu();

    bool FindNext(const std::string& name, int options, plat::DWORD statusMask, bool forward,
                  bool alreadyStarted, wxTreeItemId& item, CMapObject*& object);
    int SelectItem(const wxTreeItemId& item);
    // The control's own form stays reachable.
    void SelectItem(const wxTreeItemId& item, bool select) override {
        wxTreeCtrl::SelectItem(item, select);
    }
    void ResetSearch() { m_search.Reset(); }

    // The update state of a command: (known, enabled).
    std::pair<bool, bool> QueryCommand(int command);
    // Runs a command when enabled: true when it ran.
    bool RunCommand(int command);
    // Offered by the frame (wx id): only while the tree has the focus, or
    // while an item's name is edited: then the editing commands (which the
    // frame's keys also raise) go to the edit control instead.
    bool RouteCommand(int wxId);
    bool IsEditingLabel() const { return GetEditControl() != nullptr; }

    int GetItemCountShown() const { return m_nItemCount; }
    bool HasFocusFlag() const { return m_bHasFocus; }
    wxTreeItemId GetCurrentItem() const { return m_current; }
    void SetCurrentItem(const wxTreeItemId& item) { m_current = item; }
    // The object an item shows, or null.
    CMapObject* ObjectOf(const wxTreeItemId& item) const;
    // The image an object gets.
    int ImageOf(CMapObject* object) const;
    // Component images by module (first image of item 0).
    const std::unordered_map<plat::WORD, int>& ModuleImages() const { return m_moduleImages; }
    // Where the component bitmaps come from; the module manager's by default.
    void SetBitmapSource(std::function<std::vector<ModuleBitmaps>()> source) {
        m_bitmapSource = std::move(source);
    }
    // The Rename command's edit has ended with `text` (or was cancelled).
    void EndRename(const wxTreeItemId& item, bool cancelled, const std::string& text);
    // Components dropped: the drop target's calls.
    bool CanDropOn(const wxTreeItemId& item);
    bool DropComponent(const wxTreeItemId& item, plat::DWORD component);
    // The drag image of a component dragged over the tree (drags of this
    // program only: another program's drag names its component only at
    // the drop). `client` is the mouse in the tree's client coordinates.
    void BeginDragImage(const wxPoint& client);
    void MoveDragImage(const wxPoint& client);
    void EndDragImage();
    bool HasDragImage() const { return m_dragImage.IsOk(); }
    wxPoint GetDragImagePosition() const { return m_ptDrag; }

private:
    // IFindTree over the tree's items.
    Item Root() const override;
    Item FirstChild(Item item) const override;
    Item NextSibling(Item item) const override;
    Item PrevSibling(Item item) const override;
    Item Parent(Item item) const override;
    std::string Text(Item item) const override;
    bool Status(Item item, plat::DWORD& status) const override;

    CSubmap* SubmapOf(const wxTreeItemId& item) const;
    CSubmap* ParentSubmapOf(CMapObject* object) const;
    bool IsRootMap(const wxTreeItemId& item) const;
    void Forget(const wxTreeItemId& item);
    void Delete(const wxTreeItemId& item) override;
    void DeleteAllItems() override;
    void ShowCount();
    void DeleteCurrent();
    void StartRename();
    void OnPaint(wxPaintEvent& event);
    void RefreshDragImage();

    IMapTreeHost* m_pHost;
    CMapDoc* m_pDoc = nullptr;
    CMapTreeSearch m_search;
    bool m_bHasFocus = false;
    wxTreeItemId m_current;
    int m_nItemCount = 0;
    std::unordered_map<plat::WORD, int> m_moduleImages;
    // (module << 16) | item -> the item's first image.
    std::unordered_map<plat::DWORD, int> m_itemImages;
    std::function<std::vector<ModuleBitmaps>()> m_bitmapSource;
    // (module << 16) | item -> the item's small bitmap as it is, for the
    // drag image.
    std::unordered_map<plat::DWORD, wxBitmap> m_smallBitmaps;
    wxBitmap m_dragImage;
    wxPoint m_ptDrag;    // the image's top left, client coordinates
    wxPoint m_ptDragHot; // the mouse within the image
    // Each parent's children by name, in tree order, so that a place is
    // found without reading the tree's texts.
    std::unordered_map<void*, std::vector<std::pair<std::string, void*>>> m_children;
};

// Holds the image list of a drag image while a component is dragged over a
// view; the drag source owns the list.
class HV_EXPORT CImageListHolder {
public:
    wxImageList* m_pImageList = nullptr;
    // Lets go of the list without destroying it.
    void Release() { m_pImageList = nullptr; }
};

// The component tree of the discovery wizard: a selection change hands the
// caret item to the owning page.
class IComponentPage {
public:
    virtual ~IComponentPage() = default;
    virtual void OnSelectComponent(const wxTreeItemId& item) = 0;
};

class HV_EXPORT CModuleTreeCtrl : public wxTreeCtrl {
public:
    CModuleTreeCtrl(wxWindow* parent, wxWindowID id, long style);
    IComponentPage* m_pOwner = nullptr;
};

} // namespace maps
