#pragma once
// The map windows: the map frame (one open submap: the map view on the left,
// the "Properties" tab with the property pane on the right), the map object
// frame (the picture of an object that has a window of its own), and the
// functions that open them, keep their state in the submaps and carry the
// worker messages 1026 and 1027 to them. GUI thread only.
#include <wx/aui/aui.h>
#include <wx/aui/tabmdi.h>

#include <optional>
#include <utility>

#include "maps/childframe.h"
#include "maps/maphost.h"
#include "maps/mapobject.h"

class wxNotebook;
class wxSplitterWindow;
class CAttrPane;
class CMapDoc;
class CSubmap;
class CValue;

namespace drawlet {
class CGView;
class CSprite;
} // namespace drawlet

namespace maps {

class CMapView;

// What a map window needs to open more map windows.
struct MapWindowContext {
    wxAuiMDIParentFrame* parent = nullptr;
    IMapHost* host = nullptr;
    IItemBitmaps* bitmaps = nullptr;
    MapViewOptions options;
};

// The property pane's edit hand-over: (submap key, object id, node, value).
using PaneChangeFn = int (*)(plat::WORD, plat::DWORD, CProperty*, CValue*);

class HV_EXPORT CMapFrame : public CAuiChildFrame {
public:
    enum {
        ID_PROPERTY_VIEW = 32782,
        ID_PROPERTY_EDIT_FRAME = 33160,
        ID_MAP_VIEW = 1,
        ID_PANE = 2,
    };

    explicit CMapFrame(const MapWindowContext& context);
    ~CMapFrame() override;

    // Makes the window with its view, tabs and pane; false when the
    // splitter cannot be made.
    bool Create(const wxString& title);

    void ShowPropertyPane();
    void HidePropertyPane();
    bool IsPaneShown() const;
    // The pane shows the tree of that object (0: the submap's own).
    void ShowObjectProperties(plat::DWORD id);
    // The map view's column width; 0 (no output) while the pane is hidden.
    int GetSplitterWidth(int& width) const;
    int SetSplitterWidth(int width);
    int RestorePaneLayout(int nameWidth, int valueWidth, int showEditForm);
    // The window's state into the submap the view shows.
    void SaveState();
    // The title becomes the submap's name.
    void UpdateTitle();
    // The window is closing: the view and the pane let go of the submap.
    void Unlink();

    CMapView* GetView() const { return m_pView; }
    CAttrPane* GetPane() const { return m_pPane; }
    wxSplitterWindow* GetSplitter() const { return m_pSplitter; }
    wxNotebook* GetTabs() const { return m_pTabs; }
    const MapWindowContext& GetContext() const { return m_context; }
    // The read-only and lock-position options when they change while the
    // window is open: the view, the pane and the pane's edits follow.
    void SetAccess(bool readOnly, bool lockPositions);

    // Commands as their menu items run them; the update state (enabled, checked).
    bool RunCommand(int id);
    std::pair<bool, bool> QueryCommand(int id) const;

    // Set while the map view restores the pane layout of a new window: a
    // resize then leaves the splitter alone.
    int m_bRestoring = 0;
    // Where the pane's edits go; the default applies them to the local map.
    static PaneChangeFn s_pfnPaneChange;

private:
    void OnSize(wxSizeEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnCommand(wxCommandEvent& event);
    void OnUpdateCommand(wxUpdateUIEvent& event);
    void LayoutClient(const wxSize& size);

    MapWindowContext m_context;
    wxSplitterWindow* m_pSplitter = nullptr;
    wxNotebook* m_pTabs = nullptr;
    CMapView* m_pView = nullptr;
    CAttrPane* m_pPane = nullptr;
    int m_nLastWidth = 0;           // the splitter's width at the last layout
    int m_nHiddenLeft = 0;          // the map view's column when the pane was hidden
    int m_nPaneWidth = 0;           // the pane's width at its last size
    bool m_bPaneLayoutKept = false; // column widths came from the submap
    int m_nKeptColumns[2] = {0, 0}; // those widths, till the pane has room for them
};

// The window of a map object that has one: the picture its component
// carries, on layer 100 of a plain graphic view. Its title is always the
// object's name.
class HV_EXPORT CMapObjectFrame : public CAuiChildFrame, public IObjectWindow {
public:
    CMapObjectFrame(wxAuiMDIParentFrame* parent, CMapObject* object);
    ~CMapObjectFrame() override;

    // Whatever title is set, the frame shows the object's name.
    void SetTitle(const wxString& title) override;
    // The object goes first: the frame forgets it and closes later.
    void OnObjectGone() override;

    // Decodes the component's picture (in memory) and shows it; false when
    // there is none or it cannot be read, leaving the window as it was.
    bool RefreshPicture();

    CMapObject* GetObject() const { return m_pObject; }
    drawlet::CGView* GetView() const { return m_pView; }
    drawlet::CSprite* GetPicture() const { return m_pPicture; }

private:
    void OnClose(wxCloseEvent& event);
    void OnSize(wxSizeEvent& event);

    CMapObject* m_pObject;
    std::string m_strTitle;
    drawlet::CGView* m_pView = nullptr;
    drawlet::CSprite* m_pPicture = nullptr;
};

// Whether a map object of category 4 (not a submap) has a window of its
// own: its component begins with a node named "Window" (any case) that is
// neither read-only nor editable.
HV_EXPORT bool HasObjectWindow(const CMapObject* object, plat::DWORD id);

// Opens the submap's map window, or activates it when it is open; restores
// the pane, its layout and the selection the submap kept. Null without a
// submap or when the window cannot be made.
HV_EXPORT CMapFrame* OpenMapWindow(const MapWindowContext& context, CSubmap* submap);
// Records the open window's state into the submap and closes it (close =
// 1), or only forgets the window (0). 0 when no window is open.
HV_EXPORT int SaveMapWindowState(CSubmap* submap, int close);
// Opens the object's own window (or raises it): null when it has none.
HV_EXPORT CMapObjectFrame* OpenObjectWindow(wxAuiMDIParentFrame* parent, CMapObject* object,
                                            plat::DWORD id);
// Opens what a double click on child `id` of the view's submap opens.
HV_EXPORT void OpenMapObject(CMapFrame* frame, plat::DWORD id);
// The map frame that shows the submap, or null.
HV_EXPORT CMapFrame* MapFrameOf(const CSubmap* submap);

// The map settings of the options, applied to every open map window.
HV_EXPORT void ApplyMapOptions(const MapViewOptions& options);

// Worker message 1027 on the GUI thread: the pane and the object's own
// window show the object afresh. 0 when the submap is unknown.
HV_EXPORT int OnMapObjectWindow(CMapDoc* document, plat::WORD submapKey, plat::DWORD id);

// The default pane edit of a local map: the submap (found through the open
// map windows) sets the property, the view rebuilds the object.
HV_EXPORT int ApplyPaneChange(plat::WORD submapKey, plat::DWORD id, CProperty* property,
                              CValue* value);

} // namespace maps
