#pragma once
// The application object: start-up and shut-down, the folders, and the one
// open workspace's life cycle. The workspace document comes from a factory
// that the workspace code installs; without one no workspace can be opened.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shellmodel.h"

class CMainFrame;
class CEventMng;
class wxFileHistory;

// What the shell needs of the open workspace document.
class IWorkspaceDoc {
public:
    virtual ~IWorkspaceDoc() = default;
    virtual bool IsModified() const = 0;
    virtual void SetModified(bool modified) = 0;
    // Asks to save a modified document: false when the user cancelled.
    virtual bool SaveModified() = 0;
    virtual bool OnOpenDocument(const std::string& path) = 0;
    // Writes the map and both workspace files: true only when all were written.
    virtual bool SaveWorkspace() = 0;
    virtual void MarkSaved() = 0;
    virtual void CloseMap() = 0;
    virtual std::string GetWorkspaceName() const = 0;
    virtual bool IsRemote() const = 0;
    // Takes the bars' records into the workspace's options before the bars
    // are emptied at close.
    virtual void KeepBarRecords() {}
    // The file a failed save could not write and why.
    virtual std::string GetSaveError() const { return {}; }
    // The Map options into the open map views.
    virtual void ApplyMapOptions() {}
    // The display's colours changed.
    virtual void OnSysColorChange() {}
};

class CMainApp {
public:
    // Start-up after wxWidgets is up: settings key, folders, main frame,
    // stored placement, then the command line's file or the Welcome choice.
    bool InitInstance(const std::string& programPath, const std::string& file, bool splash);
    int ExitInstance();

    // Folders from the program's path; made on disk (log, working, template).
    void SetupFolders(const std::string& programPath);
    bool OpenDocumentFile(const std::string& path);
    IWorkspaceDoc* OpenWorkspace(const std::string& path);
    bool CloseWorkspace(bool force);
    bool FindLastWorkspace(std::string& display, std::string& path) const;
    void OnFileSave();
    // The recent-file list (recentfiles.cpp): kept in the settings, shown in
    // the File menu's "Recent &Files" popup, commands 57616 and on.
    void LoadRecentFileList();
    void SaveRecentFileList();
    void AddToRecentFileList(const std::string& path);
    // Opens entry index; a file that is gone or fails to open leaves the list.
    bool OnOpenRecentFile(int index);

    bool IsWorkspaceOpen() const { return m_pMapDoc != nullptr; }
    // The "read only workspace" option: 1 on, 0 off, -1 when it cannot be read.
    int ReadOnlyOption() const;

    std::unique_ptr<IWorkspaceDoc> m_pMapDoc;
    std::function<std::unique_ptr<IWorkspaceDoc>()> m_workspaceFactory;
    std::string m_strInstallDir;
    std::string m_strModuleDir;
    std::string m_strWorkingDir;
    std::vector<std::string> m_recentFiles; // newest first, at most 4
    // Each step of the workspace close and open sequences, for tests.
    std::function<void(const std::string&)> m_trace;

    // The event bar's part of a workspace's open (also of one made by the
    // new-workspace commands).
    void OnWorkspaceOpened(bool isNew);

private:
    // The event bar's part of a workspace's close.
    void OnWorkspaceClosing();
    void Trace(const std::string& step) {
        if (m_trace)
            m_trace(step);
    }
};

CMainApp& Application();
extern std::string TemplateDir;
extern std::string LogDir;
CMainFrame* MainFrame();
// Start-up sets it; tests that build a frame of their own set it too.
void SetMainFrame(CMainFrame* frame);
extern CEventMng* EventManager;
// A remote workspace is linked (the engine link comes later: never yet).
bool IsRemoteWorkspace();
std::string EngineName();
// The plug-ins built beside the program that a first start installs.
std::vector<std::string> BundledPlugIns(const std::string& moduleDir);
// On a first start (no settings file yet) lists the bundled plug-ins in the
// "Module" section; returns how many.
int SeedModuleSection(const std::string& moduleDir, bool firstStart);
bool IsFirstStart();
