#pragma once
// The main window: menus, toolbars, docking bars, status bar, and the start
// and stop of the client-side engine (event manager, options, plug-ins).
// Worker threads reach it through its message window (GetSafeHwnd) with
// PostMessage; everything here runs on the GUI thread.
#include <wx/aui/aui.h>
#include <wx/aui/tabmdi.h>
#include <wx/gauge.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "maps/mapedit.h"
#include "maps/maphost.h"
#include "platform/types.h"
#include "shellmodel.h"

class CExplorerView;
class CTvWorkspace;
class CEventBar;
class wxTreeCtrl;
class wxDialog;
class wxStaticText;
class wxButton;
class CMapDoc;
namespace maps {
class CMapFrame;
}

// Posts 1028 with 4 and an owned copy of the text to the frame's window;
// the copy is freed here when the post fails (the frame frees it otherwise,
// also when its window goes before the message is handled).
bool PostModulesError(plat::HWND frame, const std::string& text);

// Stops and deletes the client module manager (the frame may be gone).
int DestroyClientModuleManager(int save);

class CMainFrame : public wxAuiMDIParentFrame,
                   public maps::IMapHost,
                   public maps::IItemBitmaps,
                   public maps::IMapEditHost {
public:
    // Pane names of the bars; each its own (the event and report bars
    // shared one id in the past and could not be told apart).
    static constexpr const char* kWorkspaceBar = "WorkspaceBar";
    static constexpr const char* kModuleBar = "ModuleBar";
    static constexpr const char* kEventBar = "EventBar";
    static constexpr const char* kReportBar = "ReportBar";
    static constexpr const char* kStatisticBar = "StatisticBar";
    static const std::vector<std::string>& PaneNames();

    CMainFrame();
    ~CMainFrame() override;
    // The creation sequence; false ends start-up.
    bool OnCreate();
    // Asked before OnCreate: the plug-ins start in StartModules instead.
    void DeferModuleStart() { m_bModuleStartDeferred = true; }
    void StartModules();

    // --- bars ---
    bool IsBarVisible(const char* name);
    void ShowControlBar(const char* name, bool show, bool delay);
    wxAuiManager& GetAuiManager() { return m_mgr; }
    // Event viewers held by the event and report bars (later: their tabs).
    int m_nEventViewers = 0;
    int m_nReportViewers = 0;

    // --- commands ---
    // Runs a command as its menu item would; true when something handled it.
    bool RunCommand(int id);
    // The update state of a command (enabled, checked).
    std::pair<bool, bool> QueryCommand(int id);

    // --- modules ---
    int CreateModuleManager(int load);
    int DestroyModuleManager(int save);
    int BuildModuleMenus();
    int InstallModule();
    int InstallModulePath(const std::string& path, int ownThread);
    int RemoveModule(plat::WORD moduleId);
    const shell::ModuleMenus& GetModuleMenus() const { return m_moduleMenus; }
    static std::array<uint32_t, shell::kComponentCommandCount> ComponentCommands;

    // --- properties ---
    void ShowProperties(bool local);

    // --- worker messages and states ---
    plat::HWND GetSafeHwnd() const { return m_hWnd; }
    plat::LRESULT OnWorkerMessage(plat::UINT msg, plat::WPARAM wParam, plat::LPARAM lParam);
    void OnConnectionState(int state);
    void OnUpdateFrameTitle(bool addToTitle = true);
    std::function<void(const std::string&)> m_onErrorBox; // tests answer message boxes
    int m_nModuleMenuBuilds = 0;

    // --- status bar ---
    using wxAuiMDIParentFrame::SetStatusText;
    void SetStatusText(const std::string& text) override;
    void SetStatusText(const char* text) { SetStatusText(std::string(text)); }
    void SetMapStatus(int x, int y, int controls, int total) override;
    void SetTreeStatus(int count) override;
    void SetEventCounts(int total, int critical);
    void ResetStatusPanes() override;
    int ShowProgress(const std::string& label, int low, int high) override;
    void SetProgress(int pos) override;
    void HideProgress() override;
    int GetTextWidth(wxWindow* window, const std::string& text);
    int GetStatusMode() const { return m_nStatusMode; }
    wxGauge* GetProgress() const { return m_pProgress; }

    // --- map windows (mapwindows.cpp) ---
    void AddEventSource(CSubmap* parent, plat::DWORD id, plat::WORD parentKey) override;
    void RemoveEventSource(CMapObject* object, plat::DWORD id, plat::WORD parentKey) override;
    void RenameEventSource(plat::DWORD id, plat::WORD parentKey) override;
    void UpdateObjectName(plat::DWORD id, plat::WORD submapKey) override;
    bool GetItemBitmap(plat::WORD module, plat::WORD item, std::vector<plat::BYTE>& bits) override;
    // maps::IMapEditHost (mapwindows.cpp).
    wxMenu* CreateAddMenu() override;
    plat::DWORD GetComponentEntry(int command) override;
    void OpenMapWindow(CSubmap* submap) override;
    void ShowMapProperties() override;
    void FindInMap(maps::CMapView* view) override;
    // Opens (or brings forward) the map window of a submap of the document.
    maps::CMapFrame* OpenMapWindow(CMapDoc* doc, plat::WORD submapKey);
    // The map windows' settings from the options.
    maps::MapViewOptions GetMapOptions() const;
    // Messages 1026 and 1027 (submap key, object id).
    void OnMapObjectStatus(plat::WORD submapKey, plat::DWORD id);
    void OnMapObjectWindow(plat::WORD submapKey, plat::DWORD id);
    maps::MapHostHooks m_mapHooks;
    // The active map window's commands (the property pane's).
    bool RunMapCommand(int id);
    std::pair<bool, bool> QueryMapCommand(int id);
    // The Add menu's entries as a new popup (the caller owns it).
    wxMenu* BuildAddMenu();

    // --- transaction progress ---
    int ShowTransactionProgress(const std::string& caption, const std::string& text,
                                plat::HWND notify);
    int SetTransactionText(const std::string& text, int reserved, bool closeButton);
    int EndTransactionProgress();
    bool IsTransactionOpen() const { return m_pTransaction != nullptr; }
    std::string GetTransactionText() const;

    // --- layout kept in the settings ---
    void SaveBars();
    void LoadBars(); // the caller lays the bars out afterwards
    void SavePlacement();
    bool RestorePlacement();

    CExplorerView* GetExplorerView() const { return m_pExplorer; }
    CTvWorkspace* GetWorkspaceBar() const { return m_pWorkspace; }
    CEventBar* GetEventBar() const { return m_pEventBar; }
    wxTreeCtrl* GetModuleTree() const { return m_pModuleTree; }
    bool IsClosing() const { return m_bClosing; }
    plat::DWORD m_dwGuiThreadId = 0;
    // Splash texts of the creation steps, in order (the splash comes later).
    std::vector<std::string> m_splashTexts;

protected:
    bool TryBefore(wxEvent& event) override;

private:
    void BuildMenus();
    void BuildToolbars();
    void BuildBars();
    void BindCommands();
    bool AskFocusedWindow(wxUpdateUIEvent& e);
    void OnClose(wxCloseEvent& event);
    void CloseChildren(bool all);
    void RefreshModuleTree();
    void SetSplashStatus(const std::string& text) { m_splashTexts.push_back(text); }
    void CreateMessageWindow();
    void DestroyMessageWindow();
    void ApplyToolbarChoice(bool toolTips);

    wxAuiManager m_mgr;
    plat::HWND m_hWnd = nullptr;
    int m_nStatusMode = 0;
    wxGauge* m_pProgress = nullptr;
    bool m_bClosing = false;
    bool m_bModuleStartDeferred = false;
    plat::HWND m_hNotifyWnd = nullptr;
    int m_bSavedReadOnly = 0;
    int m_bToolTips = 1;
    int m_bCoolLook = 1;
    wxDialog* m_pTransaction = nullptr;
    wxStaticText* m_pTransactionText = nullptr;
    wxButton* m_pTransactionButton = nullptr;
    CExplorerView* m_pExplorer = nullptr;
    CTvWorkspace* m_pWorkspace = nullptr;
    CEventBar* m_pEventBar = nullptr;
    wxTreeCtrl* m_pModuleTree = nullptr;
    shell::ModuleMenus m_moduleMenus;
    bool m_bRouting = false;
    int m_progressLow = 0;
    wxRect m_normalRect;
};
