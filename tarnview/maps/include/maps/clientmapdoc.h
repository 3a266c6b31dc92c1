#pragma once
// The document of an open workspace: the map document with the workspace's
// own files (".tmw", ".top"), the open, save and close sequences, the event
// sink that turns object events into status changes, and the progress of a
// map load. A plain class: the program's opener makes it and decides when
// it goes. Everything it needs of windows goes through IWorkspaceWindows, so
// it runs without a display.
#include <string>
#include <vector>

#include "maps/mapdoc.h"
#include "maps/workspace.h"
#include "maps/workspacefile.h"

class CEventMng;

// Main-window messages the document posts, from any thread.
inline constexpr plat::UINT kMsgObjectStatus = 1026; // wParam submap key, lParam object id
inline constexpr plat::UINT kMsgObjectWindow = 1027;
inline constexpr plat::UINT kMsgRemoteObjectEvent = 1032;

// What the workspace document asks of the windows around it. Every call but
// PostObjectMessage runs on the GUI thread. The defaults do nothing, so a
// caller implements only what it has.
class IWorkspaceWindows {
public:
    virtual ~IWorkspaceWindows() = default;
    virtual void SetStatusText(const std::string&) {}
    virtual void ShowProgress(const std::string&, int, int) {}
    virtual void SetProgress(int) {}
    virtual void HideProgress() {}
    // From any thread (the event manager's): a message to the main window.
    virtual void PostObjectMessage(plat::UINT, plat::WORD, plat::DWORD) {}
    virtual void ShowError(const std::string&) {}
    virtual void RefreshTitle() {}
    // The workspace bar.
    virtual void FillViews() {}
    virtual void ClearViews() {}
    // Options loaded from the options file (Map, EventManager): the pages
    // and the event log follow them.
    virtual void OptionsLoaded(bool /*map*/, bool /*eventManager*/) {}
    // The bars' records of the options file (event, report, module bar):
    // loaded into the bars that exist, and stored back from them on save.
    // Records of bars that do not exist stay as read.
    virtual void LoadBarRecords(const CWorkspaceOptionsData&) {}
    virtual void StoreBarRecords(CWorkspaceOptionsData&) {}
    // Map windows. OpenMapWindow opens (or activates) the submap's window.
    // CollectMapWindows stores the state of every open map window into its
    // submap and gives the keys of the main window's children, most recently
    // active first (0 for a window that shows no map); with close, the map
    // windows close. CloseMapWindow stores one window's state and closes it.
    virtual bool OpenMapWindow(plat::WORD) { return false; }
    virtual std::vector<plat::WORD> CollectMapWindows(bool) { return {}; }
    virtual void CloseMapWindow(plat::WORD) {}
    // A new object of a component in a submap: created, activated when
    // asked, then shown in the submap's open view (selected) and announced
    // as an event source. 1 and its id, or 0 and id 0. Without windows the
    // object is only created and activated.
    virtual int AddObject(CSubmap* submap, plat::WORD module, plat::WORD item, int x, int y,
                          plat::DWORD& id, int activate);
    // An object of submap changed (its name): the event-sources tree and
    // the submap's open view show it afresh.
    virtual void UpdateObject(CSubmap*, plat::DWORD /*id*/, plat::WORD /*parentKey*/) {}
    // The Map options into every open map view.
    virtual void ApplyMapViewOptions() {}
    // Bits per pixel of the display, and the Map page's colour list made to
    // fit it again.
    virtual int DisplayDepth() { return 24; }
    virtual void RefreshColourChoices() {}
};

class CClientMapDoc : public CMapDoc {
public:
    explicit CClientMapDoc(IWorkspaceWindows* windows = nullptr, CEventMng* events = nullptr);
    // Removes the root submap (closing its window) and so every object.
    ~CClientMapDoc() override;

    void SetWindows(IWorkspaceWindows* windows) { m_pWindows = windows ? windows : &m_noWindows; }
    void SetEventManager(CEventMng* events) { m_pEventMng = events; }

    // The path of a workspace: ".tmw" is appended unless it ends in it (any
    // case); a ".tma" path names its workspace.
    void SetPathName(const std::string& path, int addToRecent) override;
    // A workspace made by the new-workspace command: registers as event
    // sink, fills the bar and opens the root map's window.
    int OnNewDocument() override;
    // The open sequence: the workspace file, the options file, the map file,
    // then the map windows. 1 on success; on 0 the opener closes the
    // half-opened document.
    int OnOpenDocument(const std::string& path) override;
    void Serialize(plat::CArchive& ar) override;
    int RemoveSubmap(plat::WORD key) override;
    // The close sequence (save on close when the option says so, leaving the
    // event manager, emptying the bar).
    void CloseMap() override;
    int ReportProgress(plat::ULONGLONG position) override;
    // The status update on the event manager's thread: a class of 32 or up
    // goes into the object's status word and posts 1026; a lower class posts
    // 1027 (the GUI thread decides whether a window shows the object).
    // Nothing once the document is closing. Always 1.
    int OnEvent(CProperty* event) override;
    // Through the map view's add (created, activated, shown and selected).
    int AddObject(CSubmap* submap, plat::WORD module, plat::WORD item, int x, int y,
                  plat::DWORD& id, int activate) override;
    // The event-sources tree renames the object; the open view redraws it.
    // Always 1.
    int UpdateObject(CSubmap* submap, plat::DWORD id, plat::WORD parentKey) override;
    // Sets the flag; when the state changed the main window's title follows.
    // A connected remote workspace is never marked modified. GUI thread.
    void SetModifiedFlag(bool modified = true) override;
    // The Map options into every open map view, and the cached lock option.
    void ApplyMapOptions();
    // The display's colours changed: on 8 bits or less a static objects
    // colour other than halftone (0) becomes 0 and the views take it; the
    // Map page's colour list follows the display in any case.
    void OnSysColorChange();
    // The discovery wizard's import for object `id` of submap: a local
    // workspace runs the map document's import; a linked remote one would
    // hand the choices to its engine, which this version lacks (0).
    int ImportDiscovery(CSubmap* submap, plat::DWORD id, plat::WORD module, plat::WORD item,
                        int newMap, int sortByGroup, int confirm, int allowMultiple,
                        int autoArrange);

    // Writes the map file and both workspace files at path (empty: the
    // document's own path), each whole under a temporary name renamed over
    // the old one only when all three were written. 1 on success, the path
    // then the document's; 0 with the old files kept, the document left
    // modified, and the failed file's name with the system's text in
    // GetSaveError.
    int SaveAll(const std::string& path);
    // Writes both workspace files (the map file stays): 1, or 0 as SaveAll.
    // With closeWindows the map windows store their state and close.
    int SaveWorkspace(int closeWindows);
    void MarkSaved();
    const std::string& GetSaveError() const { return m_strSaveError; }

    bool IsRemote() const { return m_workspace.kind == kWorkspaceRemote; }
    // A remote workspace linked to its engine (the link comes later).
    bool IsConnectedRemote() const { return false; }
    const CWorkspaceFileData& GetWorkspaceData() const { return m_workspace; }
    void SetWorkspaceData(const CWorkspaceFileData& data) { m_workspace = data; }
    const CWorkspaceOptionsData& GetOptionsData() const { return m_options; }
    // The bars' records taken into the options now (before the bars empty).
    void KeepBarRecords() { m_pWindows->StoreBarRecords(m_options); }
    void SetWorkspaceName(const std::string& name) { m_strWorkspaceName = name; }

    // The cached "lock object position" Map option.
    int m_bLockObjectPosition = 0;

private:
    int LoadFromPath(const std::string& path);
    void ApplyOptionsRecords(bool local);
    void StoreOptionsRecords();
    void RestoreMapWindows();
    bool FillOptionsForSave(bool closeWindows);
    void CacheLockPosition();
    void Status(const std::string& text) { m_pWindows->SetStatusText(text); }

    IWorkspaceWindows m_noWindows;
    IWorkspaceWindows* m_pWindows;
    CEventMng* m_pEventMng;
    bool m_bSinkRegistered = false;
    CLoadProgress m_progress;
    bool m_bLoadError = false;
    CWorkspaceFileData m_workspace;
    CWorkspaceOptionsData m_options;
    bool m_bOptionsOpened = false;
    std::string m_strSaveError;
};
