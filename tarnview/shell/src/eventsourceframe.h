#pragma once
// The "Event sources" window: the watched objects of the workspace as a
// tree, an empty "Event stations links" pane, and the class editor that
// sets, per object and per event station (sink), which event classes are
// meant for that station. It holds its own event-source document, filled
// from the map document; the host keeps the window and only hides it.
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/panel.h>
#include <wx/scrolwin.h>
#include <wx/splitter.h>
#include <wx/treectrl.h>

#include <functional>
#include <map>
#include <utility>

#include "engine/eventsource.h"
#include "platform/types.h"

class IMapDocument;
class CEventSourceFrame;

// Command "Event Sources": the window is lent to an MDI child frame titled
// "Event sources" while shown; closing that frame only hides it.
bool IsEventSourcesWindowShown();
void ShowEventSourcesWindow(bool show);
// Hidden when shown, else shown and brought to the top (a workspace must
// be open).
void RunEventSourcesCommand();

// The lower right pane: the class check list, the station tree and the
// Apply and Cancel buttons.
class CEventSourceBarView : public wxScrolledWindow {
public:
    enum { ID_CLASSES = 1005, ID_STATIONS = 1152, ID_APPLY = 1153, ID_CANCEL = 1154 };

    CEventSourceBarView(wxWindow* parent, CEventSourceFrame* frame);

    // One item per registered sink, read under the sink lock: the first at
    // the root, the others below it; the first is expanded and selected.
    void FillStations();
    void ClearStations();
    // The selected station's sink id; false when none is selected.
    bool GetSelectedStation(plat::WORD& sinkId) const;
    void EnableButtons(bool enable);
    bool AreButtonsEnabled() const { return m_bButtonsEnabled; }
    // Checks item i when enabled and bit i is set; enables or disables
    // the list.
    void ShowFlags(bool enable, plat::LONG flags);

    wxCheckListBox* GetClassList() const { return m_pClasses; }
    wxTreeCtrl* GetStationTree() const { return m_pStations; }
    wxButton* GetApplyButton() const { return m_pApply; }
    wxButton* GetCancelButton() const { return m_pCancel; }

private:
    CEventSourceFrame* m_pFrame;
    bool m_bButtonsEnabled = true;
    wxCheckListBox* m_pClasses = nullptr;
    wxTreeCtrl* m_pStations = nullptr;
    wxButton* m_pApply = nullptr;
    wxButton* m_pCancel = nullptr;
};

class CEventSourceFrame : public wxPanel {
public:
    explicit CEventSourceFrame(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~CEventSourceFrame() override;

    // --- what the workspace bar calls ---
    // Hides the window, shows the single item "Empty", empties the document.
    int ClearTree();
    // Starts the document afresh and lists the map document's root submap
    // with every watched object below it. The document must stay until
    // ClearTree.
    int FillTree(IMapDocument* document);
    int BuildImageList();
    // Adds an object (a submap with everything below it) under a parent
    // item. 0 for an object that is not watched: not category 4, not
    // found, or a static drawing (module 513).
    int AddObjectItem(const wxTreeItemId& parent, plat::DWORD id, plat::WORD submapKey);
    // The same under the item of the submap that holds the object.
    int AddObject(plat::DWORD id, plat::WORD submapKey);
    int RemoveObjectItem(const wxTreeItemId& item);
    int RemoveObject(plat::DWORD id, plat::WORD submapKey);
    int RenameObjectItem(plat::DWORD id, plat::WORD submapKey);
    // Empties the station tree and, unless leaveEmpty, fills it again.
    int ResetSinkPane(bool leaveEmpty);
    // The window's close: hidden, never destroyed.
    void HideWindow();
    // Set while a frame shows the window: hiding goes through it.
    std::function<void()> m_hideHost;

    // --- what the panes call ---
    void ShowFlags();
    void SetFlags(plat::LONG flags);
    // Lets the changes stand.
    void Apply();
    // Undoes every change since the last Apply or Cancel.
    void Cancel();

    // For tests and the bar.
    wxTreeCtrl* GetObjectTree() const { return m_pTree; }
    CEventSourceBarView* GetBarView() const { return m_pBar; }
    CEventSourceDoc& GetDocument() { return m_doc; }
    wxTreeItemId FindItem(plat::DWORD id, plat::WORD submapKey) const;
    wxSplitterWindow* GetSplitter() const { return m_pSplitter; }
    // The image of a component's items (the plain drawings 0 for a submap
    // and 1 for an object when its module brings none).
    int ImageOf(plat::WORD module, plat::WORD item, bool submap) const;

private:
    struct Node;
    // The entry an item stands for, or null.
    CEventSourceObject* EntryOf(const wxTreeItemId& item);
    // Inserts collected objects below a parent item.
    void InsertNodes(const wxTreeItemId& parent, const std::vector<Node>& nodes);
    // Drops the item and everything below it from the object-to-item map.
    void ForgetItems(const wxTreeItemId& item);
    void OnSize(wxSizeEvent& e);

    CEventSourceDoc m_doc;
    IMapDocument* m_pMapDoc = nullptr;
    wxSplitterWindow* m_pSplitter = nullptr;
    wxSplitterWindow* m_pRight = nullptr;
    wxTreeCtrl* m_pTree = nullptr;
    CEventSourceBarView* m_pBar = nullptr;
    wxImageList* m_pImages = nullptr;
    // (submap key, object id) -> the object's item.
    std::map<std::pair<plat::WORD, plat::DWORD>, wxTreeItemId> m_items;
    // Module id -> image of its first item; (module << 16 | item) -> image.
    std::map<plat::WORD, int> m_moduleImages;
    std::map<plat::DWORD, int> m_itemImages;
    bool m_bLaidOut = false;
};
