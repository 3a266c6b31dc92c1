#pragma once
// The workspace bar: the tabs "System" (the explorer tree) and "Map" (the
// tree of all maps), and the event-sources window it keeps hidden until its
// frame shows it. The rest of the program reaches the three views through
// the bar's operations, which keep them in step with the map document.
#include <wx/notebook.h>
#include <wx/panel.h>

#include <functional>

#include "maps/allmapview.h"
#include "platform/types.h"

class CExplorerView;
class CMapDoc;
class CMapObject;
class CSubmap;

// What the bar asks of the event-sources window; the window itself is
// made elsewhere and handed to the bar (AttachEventSources).
class IEventSourceViews {
public:
    virtual ~IEventSourceViews() = default;
    virtual void FillSources(CMapDoc* document) = 0;
    virtual void ClearSources() = 0;
    virtual void AddObject(CSubmap* parent, plat::DWORD id, plat::WORD submapKey) = 0;
    virtual void RemoveObject(CMapObject* object, plat::DWORD id, plat::WORD submapKey) = 0;
    // Re-reads the object's name (after the map tree found it changed).
    virtual void UpdateObjectName(plat::DWORD id, plat::WORD submapKey) = 0;
    virtual void RefreshImages() = 0;
};

class CTvWorkspace : public wxPanel, private maps::IMapTreeHost {
public:
    explicit CTvWorkspace(wxWindow* parent, wxWindowID id = wxID_ANY);
    ~CTvWorkspace() override;

    // The document to show (not owned): the trees are filled from it.
    int FillViews(CMapDoc* document);
    // Empties the trees; call before the document goes.
    int ClearViews();
    // `parent` is the submap that holds the new object.
    int AddObject(CSubmap* parent, plat::DWORD id, plat::WORD submapKey);
    int RemoveObject(CMapObject* object, plat::DWORD id, plat::WORD submapKey);
    int UpdateObjectName(plat::DWORD id, plat::WORD submapKey);
    int GetMapItemCount() const;
    int RefreshImages();
    int SetEngineState(int state);
    int SetEventManagerState(int state);
    int SetMessengerState(int messenger, int state);
    int RefreshEventSources();

    // The event-sources window and its views (not owned); the bar keeps
    // the window hidden. Null detaches.
    void AttachEventSources(IEventSourceViews* views, wxWindow* window);
    // The window is made when first needed (a workspace's trees are filled
    // or the window is asked for), not at start-up: `make` attaches it.
    void SetEventSourcesMaker(std::function<void()> make) { m_makeEventSources = std::move(make); }
    wxWindow* GetEventSourceWindow();

    // The context menu of the active tab's tree (wxDefaultPosition: the
    // keyboard's).
    void ShowContextMenu(const wxPoint& screen);
    // The menu it shows: the active tab's tree's (null: none); the caller
    // deletes it.
    wxMenu* BuildContextMenu();
    // Commands go to the tree that has the focus: true when handled.
    bool RouteCommand(wxCommandEvent& event);

    CExplorerView* GetExplorerView() const { return m_pExplorer; }
    maps::CAllMapView* GetAllMapView() const { return m_pAllMap; }
    wxNotebook* GetTabs() const { return m_pTabs; }
    // The map windows' part of the tree's commands (open, go to, edit);
    // null: the tree's own fallbacks.
    void SetMapCommands(maps::IMapTreeHost* commands) { m_pMapCommands = commands; }

private:
    // maps::IMapTreeHost
    void SetTreeStatus(int count) override;
    void ResetStatusPanes() override;
    bool IsEditable() override;
    void RemoveEventSource(CMapObject* object, plat::DWORD id, plat::WORD parentKey) override;
    void RenameEventSource(plat::DWORD id, plat::WORD parentKey) override;
    bool IsRemote() override;
    void RequestDelete(plat::WORD parentKey, plat::DWORD id) override;
    void OpenMapWindow(CSubmap* submap) override;
    void GoToObject(CSubmap* parent, plat::DWORD id) override;
    bool RemoveInOpenView(CSubmap* parent, plat::DWORD id) override;
    bool RenameInOpenView(CSubmap* submap, plat::DWORD id, const std::string& name) override;
    bool CopyMapObject(plat::DWORD id, CSubmap* parent) override;
    void PasteMapObject(CSubmap* submap) override;
    bool CanPaste() override;
    void AddComponentToSubmap(CSubmap* submap, plat::WORD module, plat::WORD item) override;
    bool AddMenuEntry(int command, plat::WORD& module, plat::WORD& item) override;
    void AddImageObject(CSubmap* submap) override;
    void AddTextObject(CSubmap* submap) override;
    void ShowFind() override;
    wxMenu* BuildAddMenu() override;

    wxNotebook* m_pTabs = nullptr;
    CExplorerView* m_pExplorer = nullptr;
    maps::CAllMapView* m_pAllMap = nullptr;
    wxWindow* m_pEventSourceWnd = nullptr;
    IEventSourceViews* m_pEventSources = nullptr;
    std::function<void()> m_makeEventSources;
    maps::IMapTreeHost* m_pMapCommands = nullptr;
    CMapDoc* m_pDoc = nullptr;
};
