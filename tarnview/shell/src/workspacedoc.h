#pragma once
// The program's open workspace: the workspace document with its map service
// (router entry 2), seen by the application through IWorkspaceDoc, and the
// File commands that make, save and save as. The map windows and the
// workspace bar are reached through WorkspaceHooks(), which their code
// fills; until then a workspace opens without map windows.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "maps/clientmapdoc.h"

class CClientMapService;
class wxWindow;

struct WorkspaceWindowHooks {
    std::function<bool(CClientMapDoc&, plat::WORD)> openMapWindow;
    // Keys of the main window's children, most recently active first (0 for
    // one that shows no map), each map window's state stored into its
    // submap first; with close, the map windows close.
    std::function<std::vector<plat::WORD>(CClientMapDoc&, bool)> collectMapWindows;
    std::function<void(CClientMapDoc&, plat::WORD)> closeMapWindow;
    // The workspace bar: filled for a document, cleared with null.
    std::function<void(CClientMapDoc*)> fillViews;
};
WorkspaceWindowHooks& WorkspaceHooks();

class CShellWorkspace : public IWorkspaceDoc, public IWorkspaceWindows {
public:
    // Makes the document on the module manager and the map service, which
    // becomes router entry 2.
    CShellWorkspace();
    ~CShellWorkspace() override;

    CClientMapDoc& Doc() { return *m_pDoc; }
    CClientMapService* Service() { return m_pService.get(); }

    // IWorkspaceDoc
    bool IsModified() const override { return m_pDoc->IsModified(); }
    void SetModified(bool modified) override;
    bool SaveModified() override;
    bool OnOpenDocument(const std::string& path) override;
    bool SaveWorkspace() override;
    void MarkSaved() override { m_pDoc->MarkSaved(); }
    void CloseMap() override;
    std::string GetWorkspaceName() const override;
    bool IsRemote() const override { return m_pDoc->IsRemote(); }
    void KeepBarRecords() override { m_pDoc->KeepBarRecords(); }
    std::string GetSaveError() const override { return m_pDoc->GetSaveError(); }
    void ApplyMapOptions() override { m_pDoc->ApplyMapOptions(); }
    void OnSysColorChange() override { m_pDoc->OnSysColorChange(); }

    // IWorkspaceWindows
    void SetStatusText(const std::string& text) override;
    void ShowProgress(const std::string& label, int low, int high) override;
    void SetProgress(int pos) override;
    void HideProgress() override;
    void PostObjectMessage(plat::UINT msg, plat::WORD key, plat::DWORD id) override;
    void ShowError(const std::string& text) override;
    void RefreshTitle() override;
    void FillViews() override;
    void ClearViews() override;
    void OptionsLoaded(bool map, bool eventManager) override;
    void LoadBarRecords(const CWorkspaceOptionsData& options) override;
    void StoreBarRecords(CWorkspaceOptionsData& options) override;
    bool OpenMapWindow(plat::WORD key) override;
    std::vector<plat::WORD> CollectMapWindows(bool close) override;
    void CloseMapWindow(plat::WORD key) override;
    int AddObject(CSubmap* submap, plat::WORD module, plat::WORD item, int x, int y,
                  plat::DWORD& id, int activate) override;
    void UpdateObject(CSubmap* submap, plat::DWORD id, plat::WORD parentKey) override;
    void ApplyMapViewOptions() override;
    int DisplayDepth() override;
    void RefreshColourChoices() override;

    // Answers the save question in tests: wxID_YES, wxID_NO or wxID_CANCEL.
    static inline std::function<int(const std::string&)> s_askSave;
    // Bits per pixel of the display in tests (else the display's own).
    static inline std::function<int()> s_displayDepth;

private:
    std::unique_ptr<CClientMapDoc> m_pDoc;
    std::unique_ptr<CClientMapService> m_pService;
    plat::HWND m_hFrame = nullptr;
};

// The workspace factory the application installs.
std::unique_ptr<IWorkspaceDoc> MakeShellWorkspace();
// File New Workspace: the New Workspace dialog, then the wizard of the
// chosen kind. The remote kind needs the engine link: refused plainly.
void RunFileNew(wxWindow* parent);
// The local branch: the wizard, then a new workspace saved where it says.
// True when a workspace was made and saved.
bool NewLocalWorkspace(wxWindow* parent);
// Makes and saves a new local workspace at the file the wizard accepted.
bool CreateLocalWorkspace(const std::string& path, const std::string& name,
                          const std::string& folder);
// File Save As: the file dialog, then SaveWorkspaceAs.
void RunFileSaveAs(wxWindow* parent);
bool SaveWorkspaceAs(const std::string& path);
