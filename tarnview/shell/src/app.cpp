#include "app.h"

#include <wx/app.h>
#include <wx/msgdlg.h>
#include <wx/utils.h>

#include <glib.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>

#include "clientoptions.h"
#include "controls.h"
#include "eventmodel.h"
#include "engine/eventmng.h"
#include "engine/modulemng.h"
#include "engine/registry.h"
#include "engine/router.h"
#include "eventviewui.h"
#include "mainframe.h"
#include "recentfiles.h"
#include "platform/settings.h"
#include "workspacedoc.h"

std::string TemplateDir;
std::string LogDir;
CEventMng* EventManager = nullptr;

namespace {
CMainFrame* g_mainFrame = nullptr;
constexpr plat::DWORD kRouterMapService = 2, kRouterReports = 6;

// Caches of instances that ended without removing them; a running
// instance's stay (its folder is locked, also against this sweep while this
// instance makes its own). Deleting files may wait on the file system's
// journal: the sweep runs beside the program, not before its window.
void SweepStaleCaches() {
    std::thread([] { shell::CEventListModel::RemoveStaleCaches(); }).detach();
}

// The start's last steps, once the frame is mapped: the plug-ins, before
// the frame's first drawing, then the sweep, which nothing shown waits for.
gboolean FinishStart(gpointer) {
    if (CMainFrame* f = MainFrame())
        f->StartModules();
    SweepStaleCaches();
    return G_SOURCE_REMOVE;
}
} // namespace

CMainApp& Application() {
    static CMainApp app;
    return app;
}

CMainFrame* MainFrame() {
    return g_mainFrame;
}

void SetMainFrame(CMainFrame* frame) {
    g_mainFrame = frame;
}

// A remote workspace counts while its engine link runs.
bool IsRemoteWorkspace() {
    return EngineConnection.IsRemoteWorkspace();
}

std::string EngineName() {
    return {};
}

std::vector<std::string> BundledPlugIns(const std::string& moduleDir) {
    std::vector<std::string> out;
    for (const char* name : {"rikosh.brx", "icmp.brx", "brevan.brx"}) {
        struct stat st;
        const std::string path = moduleDir + name;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
            out.push_back(path);
    }
    return out;
}

int SeedModuleSection(const std::string& moduleDir, bool firstStart) {
    // Only a first start is seeded, as an installer would have left it; a
    // user who removed every module later keeps that choice.
    if (!firstStart || !RegistrySettings.ReadString(kModuleRegistrySection, "0", "").empty())
        return 0;
    const std::vector<std::string> plugIns = BundledPlugIns(moduleDir);
    char name[32];
    for (size_t i = 0; i < plugIns.size(); ++i) {
        std::snprintf(name, sizeof name, "%zu", i);
        RegistrySettings.WriteString(kModuleRegistrySection, name, plugIns[i].c_str());
    }
    RegistrySettings.WriteString(kModuleRegistrySection, "WorkingDir", moduleDir.c_str());
    return static_cast<int>(plugIns.size());
}

bool IsFirstStart() {
    std::string path, reason;
    plat::GetSettingsFileStatus("tarnview", &path, &reason);
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) != 0;
}

void CMainApp::SetupFolders(const std::string& programPath) {
    const shell::Folders f = shell::ComputeFolders(programPath, shell::DataHome());
    m_strModuleDir = f.moduleDir;
    m_strInstallDir = f.installDir;
    m_strWorkingDir = f.workingDir;
    LogDir = f.logDir;
    TemplateDir = f.templateDir;
    std::error_code ec;
    for (const std::string& dir : {LogDir, m_strWorkingDir, TemplateDir}) {
        std::filesystem::create_directories(dir, ec);
        chmod(dir.c_str(), 0700);
    }
}

bool CMainApp::InitInstance(const std::string& programPath, const std::string& file, bool) {
    ModuleManager = nullptr;
    const bool firstStart = IsFirstStart();
    RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
    SetupFolders(programPath);
    SetShellOpenFolders({shell::FolderOf(LogDir.substr(0, LogDir.size() - 1))});
    SeedModuleSection(m_strModuleDir, firstStart);
    LoadRecentFileList();

    m_workspaceFactory = MakeShellWorkspace;
    auto* frame = new CMainFrame;
    g_mainFrame = frame;
    // With no file to open, the plug-ins start once the frame is mapped, in
    // the loop's first turn: before its first drawing, so the first picture
    // already shows their menus and tree. A file opens with them running.
    const bool deferModules = file.empty();
    if (deferModules)
        frame->DeferModuleStart();
    else
        SweepStaleCaches();
    if (!frame->OnCreate()) {
        g_mainFrame = nullptr;
        frame->Destroy();
        return false;
    }
    if (std::string v = RegistrySettings.ReadString("Settings", "WorkingDir", ""); !v.empty())
        m_strWorkingDir = v;
    if (std::string v = RegistrySettings.ReadString("Settings", "TemplateDir", ""); !v.empty())
        TemplateDir = v;
    if (std::string v = RegistrySettings.ReadString("Settings", "LogDir", ""); !v.empty())
        LogDir = v;
    SyncRecentFileMenu(frame->GetMenuBar(), m_recentFiles);
    frame->RestorePlacement();
    frame->Show();
    if (deferModules)
        // Above GDK's redraw priority; the map request is flushed as the
        // loop turn begins (GDK's event source looks for X events first).
        g_idle_add_full(G_PRIORITY_HIGH_IDLE, FinishStart, nullptr, nullptr);
    int welcome = 0;
    const int read = OptionsManager != nullptr ? ClientOptions()->GetShowWelcomeScreen(welcome) : 0;
    switch (shell::ChooseStartAction(file, read, welcome)) {
    case shell::StartAction::OpenFile:
        OpenDocumentFile(file);
        break;
    case shell::StartAction::Welcome: // the Welcome dialog comes later
    case shell::StartAction::Nothing:
        break;
    }
    return true;
}

int CMainApp::ExitInstance() {
    // The frame is gone by now; the plug-ins stop last.
    DestroyClientModuleManager(0);
    g_mainFrame = nullptr;
    SaveRecentFileList();
    return 0;
}

int CMainApp::ReadOnlyOption() const {
    if (OptionsManager == nullptr)
        return -1;
    int ro = 0;
    return ClientOptions()->GetReadOnlyWorkspace(ro) ? (ro ? 1 : 0) : -1;
}

bool CMainApp::OpenDocumentFile(const std::string& path) {
    m_strWorkingDir = shell::FolderOf(path);
    if (shell::IsWorkspacePath(path))
        return OpenWorkspace(path) != nullptr;
    Trace("event-log " + path);
    if (!OpenEventLogDocument(path, !m_trace))
        return false;
    AddToRecentFileList(path);
    return true;
}

IWorkspaceDoc* CMainApp::OpenWorkspace(const std::string& path) {
    if (!CloseWorkspace(false))
        return nullptr;
    if (!m_workspaceFactory) {
        Trace("no-workspace-support");
        if (!m_trace)
            wxMessageBox("Workspaces open in a later version of Tarnview Dezo.", "Tarnview Dezo",
                         wxOK | wxICON_INFORMATION);
        return nullptr;
    }
    m_pMapDoc = m_workspaceFactory();
    Trace("create-document");
    Trace("map-service");
    m_pMapDoc->SetModified(false);
    if (!path.empty()) {
        wxBusyCursor wait;
        Trace("open " + path);
        if (!m_pMapDoc->OnOpenDocument(path)) {
            CloseWorkspace(true);
            return nullptr;
        }
        AddToRecentFileList(path);
    }
    OnWorkspaceOpened(path.empty());
    if (MainFrame() != nullptr)
        MainFrame()->OnUpdateFrameTitle(true);
    return m_pMapDoc.get();
}

bool CMainApp::CloseWorkspace(bool force) {
    if (m_pMapDoc == nullptr)
        return true;
    if (!force && m_pMapDoc->IsModified() && !m_pMapDoc->SaveModified()) {
        Trace("close-refused");
        return false;
    }
    std::unique_ptr<wxBusyCursor> wait(wxTheApp != nullptr ? new wxBusyCursor : nullptr);
    Trace("report-manager");
    MessageRouter.SetHandler(kRouterReports, nullptr);
    const bool remote = m_pMapDoc->IsRemote();
    Trace("map-service");
    MessageRouter.SetHandler(kRouterMapService, nullptr);
    OnWorkspaceClosing();
    Trace("close-map");
    m_pMapDoc->CloseMap();
    Trace("delete-document");
    m_pMapDoc.reset();
    if (remote && MainFrame() != nullptr) {
        Trace("module-manager");
        MainFrame()->DestroyModuleManager(0);
        MainFrame()->CreateModuleManager(1);
        MainFrame()->ShowControlBar(CMainFrame::kStatisticBar, false, true);
    }
    Trace("title");
    if (MainFrame() != nullptr) {
        MainFrame()->OnUpdateFrameTitle(false);
        MainFrame()->SetStatusText("Ready");
    }
    return true;
}

bool CMainApp::FindLastWorkspace(std::string& display, std::string& path) const {
    for (const std::string& f : m_recentFiles)
        if (shell::IsWorkspacePath(f)) {
            path = f;
            display = f.substr(f.rfind('/') + 1);
            return true;
        }
    return false;
}

void CMainApp::OnFileSave() {
    if (m_pMapDoc == nullptr)
        return;
    if (MainFrame() != nullptr)
        MainFrame()->SetStatusText("Saving workspace...");
    // Saved only when every file was written; otherwise it stays modified.
    if (m_pMapDoc->SaveWorkspace()) {
        m_pMapDoc->MarkSaved();
        Trace("saved");
    } else {
        Trace("save-failed");
        if (!m_trace)
            wxMessageBox(
                wxString::FromUTF8("The workspace could not be saved; it stays modified.\n" +
                                   m_pMapDoc->GetSaveError()),
                "Tarnview Dezo", wxOK | wxICON_ERROR);
    }
    if (MainFrame() != nullptr) {
        MainFrame()->SetStatusText("Ready");
        MainFrame()->OnUpdateFrameTitle(true);
    }
}
