/*
 * Ties a map document and its message service to the main window, and carries out the commands
 * that create and save workspaces. The constructor wires document, service and router together;
 * CloseMap and the destructor undo that in a fixed order, service before document. The document
 * calls back through the window methods, which forward to the main frame or to the shared hooks
 * and do nothing or fall back when those are absent. The free functions at the end build or look
 * up the workspace held by the application, and report save failures to the user.
 */
#include "workspacedoc.h"

#include <wx/app.h>
#include <wx/gdicmn.h>
#include <wx/clipbrd.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>

#include "clientoptions.h"
#include "engine/eventmng.h"
#include "eventhandoff.h"
#include "eventview.h"
#include "engine/modulemng.h"
#include "engine/optionsmng.h"
#include "engine/router.h"
#include "ids.h"
#include "mainframe.h"
#include "maps/clientmapservice.h"
#include "maps/mapedit.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "platform/message.h"
#include "workspacedlg.h"
#include "workspacewire.h"

// Built on first use and shared by all callers. Its functions start out empty, and calling an
// empty std::function throws, so callers test a hook before using it.
WorkspaceWindowHooks& WorkspaceHooks() {
    static WorkspaceWindowHooks hooks;
    return hooks;
}

CShellWorkspace::CShellWorkspace()
    : m_pDoc(std::make_unique<CClientMapDoc>(this, EventManager)),
      m_pService(std::make_unique<CClientMapService>()) {
    if (MainFrame() != nullptr)
        m_hFrame = MainFrame()->GetSafeHwnd();
    m_pDoc->InitMap(ModuleManager);
    m_pService->SetDocument(m_pDoc.get());
    // The callback captures a copy of the handle, not this, so it needs nothing from the workspace
    // when it runs. It only posts a message and leaves the queue to whoever handles it.
    const plat::HWND frame = m_hFrame;
    m_pService->m_wake = [frame] {
        if (frame != nullptr)
            plat::PostMessage(frame, WM_MAP_QUEUE, 0, 0);
    };
    // Registered last, when the service already has its document and wake callback, so the router
    // can't reach a half-prepared service.
    MessageRouter.SetHandler(ServiceMap, m_pService.get());
}

CShellWorkspace::~CShellWorkspace() {
    // Normally CloseMap has done this already.
    if (m_pService != nullptr) {
        // Clear the entry only while it is still ours. A workspace constructed before this one is
        // destroyed has already put its own service there, and that one must stay registered.
        if (MessageRouter.GetHandler(ServiceMap) == m_pService.get())
            MessageRouter.SetHandler(ServiceMap, nullptr);
        m_pService->SetDocument(nullptr);
        m_pService.reset();
    }
    // Normally CloseMap has closed them; the document must still stand then.
    if (WorkspaceHooks().collectMapWindows)
        WorkspaceHooks().collectMapWindows(*m_pDoc, true);
    // reset() sets m_pDoc to null before it deletes the document, so calls arriving from the
    // document's destructor see a null pointer. RefreshTitle and CloseMapWindow rely on this.
    m_pDoc.reset();
}

void CShellWorkspace::SetModified(bool modified) {
    m_pDoc->SetModifiedFlag(modified);
}

// True means the caller may go on, false that it must stop. Answering No also gives true, with the
// changes left unsaved; Cancel and a failed save give false.
bool CShellWorkspace::SaveModified() {
    const std::string question = "Save changes to " + m_pDoc->GetTitle() + "?";
    int answer = wxID_CANCEL;
    if (s_askSave) {
        answer = s_askSave(question);
    } else {
        const int box = wxMessageBox(wxString::FromUTF8(question), "Tarnview Dezo",
                                     wxYES_NO | wxCANCEL | wxICON_QUESTION);
        // wxMessageBox returns flags such as wxYES, while s_askSave answers with ids such as
        // wxID_YES, so the box result is translated. Whatever is neither Yes nor No counts as
        // Cancel, the answer that loses nothing.
        answer = box == wxYES ? wxID_YES : box == wxNO ? wxID_NO : wxID_CANCEL;
    }
    if (answer == wxID_CANCEL)
        return false;
    if (answer != wxID_YES)
        return true;
    if (!SaveWorkspace()) {
        ShowError("The workspace could not be saved; it stays modified.\n" +
                  m_pDoc->GetSaveError());
        return false;
    }
    return true;
}

bool CShellWorkspace::OnOpenDocument(const std::string& path) {
    return m_pDoc->OnOpenDocument(path) != 0;
}

// Unlike SaveWorkspaceAs, this neither calls MarkSaved nor shows an error; failure is only
// returned, and SaveModified turns it into a message.
bool CShellWorkspace::SaveWorkspace() {
    return m_pDoc->SaveAll(std::string()) != 0;
}

void CShellWorkspace::CloseMap() {
    // The router entry is already clear; what was queued is handled, and
    // the service lets go of the document under EngineLock before it goes.
    if (m_pService != nullptr) {
        if (MessageRouter.GetHandler(ServiceMap) == m_pService.get())
            MessageRouter.SetHandler(ServiceMap, nullptr);
        // Has to come after the router entry is cleared, so the router brings nothing new, and
        // before SetDocument(nullptr), so the queued messages still find their document.
        m_pService->ProcessQueuedMessages();
        m_pService->SetDocument(nullptr);
        m_pService.reset();
    }
    // The document is closed but not deleted: m_pDoc stays valid for the getters until the
    // destructor. A second CloseMap skips the service block, as m_pService is null by then.
    m_pDoc->CloseMap();
    // Map objects copied to the clipboard name objects of this workspace.
    if (wxTheClipboard != nullptr && wxTheClipboard->Open()) {
        // Clear only our own format, so that text or images the user copied elsewhere survive.
        // Close must follow every successful Open, or the clipboard stays locked.
        if (wxTheClipboard->IsSupported(wxDataFormat("Tarnview Map Object 1.0")))
            wxTheClipboard->Clear();
        wxTheClipboard->Close();
    }
}

std::string CShellWorkspace::GetWorkspaceName() const {
    return m_pDoc->GetWorkspaceName().empty() ? m_pDoc->GetTitle() : m_pDoc->GetWorkspaceName();
}

void CShellWorkspace::SetStatusText(const std::string& text) {
    if (MainFrame() != nullptr)
        MainFrame()->SetStatusText(text);
}

void CShellWorkspace::ShowProgress(const std::string& label, int low, int high) {
    if (MainFrame() != nullptr)
        MainFrame()->ShowProgress(label, low, high);
}

void CShellWorkspace::SetProgress(int pos) {
    if (MainFrame() != nullptr)
        MainFrame()->SetProgress(pos);
}

void CShellWorkspace::HideProgress() {
    if (MainFrame() != nullptr)
        MainFrame()->HideProgress();
}

void CShellWorkspace::PostObjectMessage(plat::UINT msg, plat::WORD key, plat::DWORD id) {
    if (m_hFrame != nullptr)
        plat::PostMessage(m_hFrame, msg, key, id);
}

// The frame's m_onErrorBox takes precedence over a real message box. With neither that handler nor
// a wxApp, the text is dropped silently.
void CShellWorkspace::ShowError(const std::string& text) {
    if (MainFrame() != nullptr && MainFrame()->m_onErrorBox)
        MainFrame()->m_onErrorBox(text);
    else if (wxTheApp != nullptr)
        wxMessageBox(wxString::FromUTF8(text), "Tarnview Dezo", wxOK | wxICON_ERROR);
}

void CShellWorkspace::RefreshTitle() {
    // Not while the document is being deleted (its map going marks it).
    if (MainFrame() != nullptr && m_pDoc != nullptr)
        MainFrame()->OnUpdateFrameTitle(true);
}

void CShellWorkspace::FillViews() {
    if (WorkspaceHooks().fillViews)
        WorkspaceHooks().fillViews(m_pDoc.get());
}

void CShellWorkspace::ClearViews() {
    if (WorkspaceHooks().fillViews)
        WorkspaceHooks().fillViews(nullptr);
}

// The first flag is ignored; only event manager options are applied here. LogDir changes only when
// a non-empty folder was read, and otherwise keeps its earlier value.
void CShellWorkspace::OptionsLoaded(bool, bool eventManager) {
    if (eventManager && OptionsManager != nullptr) {
        ApplyEventMngOptions();
        std::string folder;
        if (OptionsManager->GetEventLogLocation(folder) && !folder.empty())
            LogDir = folder;
    }
}

// Record 44 belongs to the event bar.
void CShellWorkspace::LoadBarRecords(const CWorkspaceOptionsData& options) {
    CEventBar* bar = MainFrame() != nullptr ? MainFrame()->GetEventBar() : nullptr;
    if (bar != nullptr && options.hasEventBar)
        bar->LoadRecord(options.eventBar);
}

// Once the workspace closes the bar is emptied: a save on close keeps the
// record taken just before (KeepBarRecords), not the empty bar.
void CShellWorkspace::StoreBarRecords(CWorkspaceOptionsData& options) {
    CEventBar* bar = MainFrame() != nullptr ? MainFrame()->GetEventBar() : nullptr;
    // Returning early leaves options untouched, so a record already in it survives together with
    // its hasEventBar flag.
    if (bar == nullptr || !shell::g_bWorkspaceOpen)
        return;
    options.eventBar = bar->StoreRecord();
    options.hasEventBar = true;
}

bool CShellWorkspace::OpenMapWindow(plat::WORD key) {
    return WorkspaceHooks().openMapWindow && WorkspaceHooks().openMapWindow(*m_pDoc, key);
}

std::vector<plat::WORD> CShellWorkspace::CollectMapWindows(bool close) {
    if (WorkspaceHooks().collectMapWindows)
        return WorkspaceHooks().collectMapWindows(*m_pDoc, close);
    return {};
}

void CShellWorkspace::CloseMapWindow(plat::WORD key) {
    // Not while the document is being deleted (its destructor asks).
    if (WorkspaceHooks().closeMapWindow && m_pDoc != nullptr)
        WorkspaceHooks().closeMapWindow(*m_pDoc, key);
}

// Without a main frame the base class adds the object, so the document can still be worked on with
// no windows.
int CShellWorkspace::AddObject(CSubmap* submap, plat::WORD module, plat::WORD item, int x, int y,
                               plat::DWORD& id, int activate) {
    if (MainFrame() == nullptr)
        return IWorkspaceWindows::AddObject(submap, module, item, x, y, id, activate);
    return maps::AddComponentToSubmap(MainFrame(), submap, module, item, x, y, id, activate);
}

// Two displays are brought up to date: the event sources, found by id and parentKey, and the
// submap's own window. The second step is skipped when that map isn't open.
void CShellWorkspace::UpdateObject(CSubmap* submap, plat::DWORD id, plat::WORD parentKey) {
    if (MainFrame() != nullptr)
        MainFrame()->RenameEventSource(id, parentKey);
    maps::CMapFrame* frame = maps::MapFrameOf(submap);
    if (frame != nullptr && frame->GetView() != nullptr)
        frame->GetView()->OnObjectChanged(id);
}

void CShellWorkspace::ApplyMapViewOptions() {
    if (MainFrame() != nullptr)
        maps::ApplyMapOptions(MainFrame()->GetMapOptions());
}

int CShellWorkspace::DisplayDepth() {
    return s_displayDepth ? s_displayDepth() : wxDisplayDepth();
}

void CShellWorkspace::RefreshColourChoices() {
    if (ClientOptions() != nullptr)
        ClientOptions()->m_mapPage.RefreshColourChoices();
}

std::unique_ptr<IWorkspaceDoc> MakeShellWorkspace() {
    return std::make_unique<CShellWorkspace>();
}

// --- File commands ---

void RunFileNew(wxWindow* parent) {
    CNewWorkspaceDlg dlg(parent);
    if (dlg.ShowModal() != wxID_OK)
        return;
    // Kind 0 runs the local wizard and kind 1 only shows a message; any other selection does
    // nothing.
    if (dlg.m_nSelected == 0) {
        NewLocalWorkspace(parent);
    } else if (dlg.m_nSelected == 1) {
        const char* text = "Remote workspaces need the engine link, which this version lacks.";
        if (MainFrame() != nullptr && MainFrame()->m_onErrorBox)
            MainFrame()->m_onErrorBox(text);
        else
            wxMessageBox(text, "Tarnview Dezo", wxOK | wxICON_INFORMATION, parent);
    }
}

bool NewLocalWorkspace(wxWindow* parent) {
    CMainApp& app = Application();
    // The close comes before the wizard; if it is refused, the wizard never appears.
    if (!app.CloseWorkspace(false))
        return false;
    CWizardSheet sheet(parent);
    // The sheet is the page's parent and deletes it, so there is no delete here. The page's fields
    // must be read while the sheet is still in scope.
    auto* page = new CWorkspacePage(&sheet, app.m_strWorkingDir);
    page->m_mapProperties = ShowMapOptions;
    sheet.GetPageAreaSizer()->Add(page);
    if (!sheet.RunWizard(page))
        return false;
    return CreateLocalWorkspace(page->m_strPath, page->m_strName, page->m_strLocation);
}

bool CreateLocalWorkspace(const std::string& path, const std::string& name,
                          const std::string& folder) {
    CMainApp& app = Application();
    // Repeated here because this function can also be called without the wizard.
    if (!app.CloseWorkspace(false))
        return false;
    auto ws = std::make_unique<CShellWorkspace>();
    CShellWorkspace* w = ws.get();
    std::string shown = name;
    // Drops a workspace extension from the shown name. If IsWorkspacePath accepts ".tmw",
    // "Plant.tmw" has 9 characters and is cut to 5, "Plant". The size test keeps a name of just
    // four characters from becoming empty.
    if (shown.size() > 4 && shell::IsWorkspacePath(shown.substr(shown.size() - 4)))
        shown.resize(shown.size() - 4);
    w->Doc().SetWorkspaceName(shown);
    w->Doc().SetWorkspaceFolder(folder);
    // The application takes ownership before OnNewDocument and OnWorkspaceOpened run, so code they
    // call can find the workspace there. The move hands over the same object, so w stays valid.
    app.m_pMapDoc = std::move(ws);
    w->Doc().OnNewDocument();
    // The event bar's default viewers, before the first save stores them.
    app.OnWorkspaceOpened(true);
    w->Doc().SetTitle(shown);
    bool saved = w->Doc().SaveAll(path) != 0;
    if (saved) {
        w->MarkSaved();
        app.m_strWorkingDir = shell::FolderOf(path);
        app.AddToRecentFileList(w->Doc().GetPathName());
    } else {
        // A failed save doesn't undo the creation: the workspace stays open and marked modified,
        // so a false result here doesn't mean that nothing was opened.
        w->SetModified(true);
        const std::string text = "Error saving map workspace.\n" + w->Doc().GetSaveError();
        if (MainFrame() != nullptr && MainFrame()->m_onErrorBox)
            MainFrame()->m_onErrorBox(text);
        else
            wxMessageBox(wxString::FromUTF8(text), "Tarnview Dezo", wxOK | wxICON_WARNING);
    }
    if (MainFrame() != nullptr) {
        MainFrame()->OnUpdateFrameTitle(true);
        // The save clears the status text; the new workspace is ready, as
        // an opened one says.
        MainFrame()->SetStatusText("Ready");
    }
    return saved;
}

void RunFileSaveAs(wxWindow* parent) {
    CMainApp& app = Application();
    // The cast gives null both when no workspace is open and when the open one is of another
    // class; either way there is nothing to save.
    auto* w = dynamic_cast<CShellWorkspace*>(app.m_pMapDoc.get());
    if (w == nullptr)
        return;
    wxFileDialog dlg(parent, "Save As", wxString::FromUTF8(w->Doc().GetWorkspaceFolder()),
                     wxString::FromUTF8(w->Doc().GetTitle()),
                     "Tarnview Workspace Files (*.tmw)|*.tmw;*.TMW",
                     wxFD_SAVE | wxFD_OVERWRITE_PROMPT);
    if (dlg.ShowModal() == wxID_OK)
        SaveWorkspaceAs(dlg.GetPath().utf8_string());
}

bool SaveWorkspaceAs(const std::string& path) {
    CMainApp& app = Application();
    auto* w = dynamic_cast<CShellWorkspace*>(app.m_pMapDoc.get());
    if (w == nullptr)
        return false;
    if (MainFrame() != nullptr)
        MainFrame()->SetStatusText("Saving workspace...");
    const bool saved = w->Doc().SaveAll(path) != 0;
    if (saved) {
        w->MarkSaved();
        // The path is read back from the document after the save instead of taken from the
        // argument. On failure the working folder and the recent list stay as they were.
        app.m_strWorkingDir = shell::FolderOf(w->Doc().GetPathName());
        app.AddToRecentFileList(w->Doc().GetPathName());
    } else {
        w->ShowError("The workspace could not be saved; it stays modified.\n" +
                     w->Doc().GetSaveError());
    }
    if (MainFrame() != nullptr) {
        // Runs after success and failure alike, so that "Saving workspace..." doesn't linger in
        // the status bar.
        MainFrame()->SetStatusText("Ready");
        MainFrame()->OnUpdateFrameTitle(true);
    }
    return saved;
}
