/*
 * Ties the option pages to the option store and to the parts that react when an option changes.
 * The constructor gives the pages callbacks for applying, read-only state and status, so a page
 * needs no knowledge of this class. Apply methods carry values from page to store and Update
 * methods from store to page; for the two engine pages both directions run through m_pagesApply,
 * whose hooks test for a remote workspace, send a section, or apply it locally. Messages, sends
 * and connect steps are handed on to m_remoteOptions.
 */
#include "clientoptions.h"

#include "app.h"
#include "engine/eventmng.h"
#include "engine/modulemng.h"
#include "engine/router.h"
#include "mainframe.h"
#include "workspacebar.h"

// The hooks are run when a page is applied, not here, so a workspace that becomes remote later is
// noticed without rebuilding anything.
CClientOptionsMng::CClientOptionsMng()
    : m_remoteOptions(*this, EngineConnection),
      m_pagesApply(*this, COptionsPagesApply::Hooks{
                              [] { return IsRemoteWorkspace(); },
                              [this](int section) { return m_remoteOptions.SendOptions(section); },
                              [this](unsigned section) { ApplyLocalSection(section); }}) {
    // ReadOnlyOption gives -1 when the option cannot be read; comparing with 0 makes that count as
    // read only. With no workspace open the pages stay editable.
    auto readOnly = [] {
        return Application().IsWorkspaceOpen() && Application().ReadOnlyOption() != 0;
    };
    m_eventMngPage.m_apply = [this] { return ApplyEventMngPage(); };
    m_eventMngPage.m_readOnly = readOnly;
    m_eventMngPage.m_baseFolder = [this] { return GetBaseFolder(); };
    m_eventMngPage.m_status = [] {
        PageStatus s;
        if (EventManager != nullptr) {
            s.error = EventManager->GetLastError() != 0;
            EventManager->GetStatusText(s.text);
        }
        return s;
    };
    m_engineGeneralPage.m_apply = [this] { return ApplyEngineGeneralPage(); };
    m_engineGeneralPage.m_readOnly = readOnly;
    m_engineGeneralPage.m_workingFolder = [this] { return GetBaseFolder(); };
    // "Save": the engine saves its workspace, when a map service (an open
    // workspace) takes the request to a linked engine.
    m_engineGeneralPage.m_saveNow = [this] {
        if (IsRemoteWorkspace() && MessageRouter.GetHandler(ServiceMap) != nullptr)
            m_remoteOptions.SaveRemoteWorkspace();
    };
    m_engineGeneralPage.m_status = [this] {
        PageStatus s;
        plat::DWORD error = 0;
        // A failed query is not shown as an error: the getter must succeed and also deliver a
        // nonzero code.
        s.error = GetEngineWorkspaceError(error) && error != 0;
        GetEngineWorkspaceStatus(s.text);
        return s;
    };
    m_mapPage.m_apply = [this] { return ApplyMapPage(); };
    m_mapPage.m_readOnly = [] {
        return Application().IsWorkspaceOpen() && Application().ReadOnlyOption() != 0;
    };
    m_generalPage.m_apply = [this] { return ApplyGeneralPage(); };
    // This page gets the option's raw value, -1 included, because its read-only box is enabled
    // separately from its other controls.
    m_generalPage.m_enables = [] {
        return shell::GeneralPageEnables(Application().IsWorkspaceOpen(), IsRemoteWorkspace(),
                                         Application().ReadOnlyOption());
    };
}

int CClientOptionsMng::OnMessage(plat::DWORD connectionId, CEngineSession* session,
                                 CProperty* message) {
    return m_remoteOptions.OnMessage(connectionId, session, message);
}

int CClientOptionsMng::Send(plat::DWORD connectionId, CEngineSession* session, CProperty* message) {
    return m_remoteOptions.Send(connectionId, session, message);
}

int CClientOptionsMng::OnConnectStep(Step step) {
    return m_remoteOptions.OnConnectStep(step);
}

// Writes just the options that differ from the store. A getter that fails counts as a difference,
// so a value the store cannot supply is written; v is compared only after its getter succeeded.
int CClientOptionsMng::ApplyGeneralPage() {
    CGeneralPage& p = m_generalPage;
    if (p.GetPanel() == nullptr)
        return 0;
    bool changed = false;
    int v = 0;
    if (!GetSaveWorkspaceOnClose(v) || v != p.m_bSaveOnClose) {
        SetSaveWorkspaceOnClose(p.m_bSaveOnClose);
        changed = true;
    }
    if (!GetShowWelcomeScreen(v) || v != p.m_bShowWelcome) {
        SetShowWelcomeScreen(p.m_bShowWelcome);
        changed = true;
    }
    if (!GetReadOnlyWorkspace(v) || v != p.m_bReadOnly) {
        SetReadOnlyWorkspace(p.m_bReadOnly);
        changed = true;
    }
    if (!GetShowConnectDialog(v) || v != p.m_bShowConnectDlg) {
        SetShowConnectDialog(p.m_bShowConnectDlg);
        changed = true;
    }
    int delay = 0;
    plat::DWORD ms = 0;
    // Flag and time are stored as a pair, so a change of either writes both: stored on/200 against
    // a page with on/500 writes on/500.
    if (!GetDelayObjectActivation(delay, ms) || delay != p.m_bDelayActivation ||
        ms != p.m_nDelayTime) {
        SetDelayObjectActivation(p.m_bDelayActivation, p.m_nDelayTime);
        changed = true;
    }
    // After any change, not just one of the delay, the module manager is given the delay again.
    // With the box off it gets 0, although a time of 500 stays stored.
    if (!changed)
        return 0;
    // The "General" section stays with this program, local or remote.
    if (ModuleManager != nullptr)
        ModuleManager->SetActivationDelay(p.m_bDelayActivation ? p.m_nDelayTime : 0);
    // Clearing the mark also runs the page's m_onModified, through which an open dialog updates
    // its Apply button.
    p.SetModified(false);
    return 1;
}

// Loads the page's members; CGeneralPage::CreatePanel later copies them into the controls.
void CClientOptionsMng::UpdateGeneralPage() {
    CGeneralPage& p = m_generalPage;
    GetSaveWorkspaceOnClose(p.m_bSaveOnClose);
    GetShowWelcomeScreen(p.m_bShowWelcome);
    GetReadOnlyWorkspace(p.m_bReadOnly);
    GetShowConnectDialog(p.m_bShowConnectDlg);
    // The copies start with the page's own values, so a getter that leaves its arguments untouched
    // leaves the page unchanged.
    int delay = p.m_bDelayActivation;
    plat::DWORD ms = p.m_nDelayTime;
    GetDelayObjectActivation(delay, ms);
    p.m_bDelayActivation = delay;
    p.m_nDelayTime = ms;
}

int CClientOptionsMng::ApplyEventMngPage() {
    // On 0 the modified mark stays as it was, so a page with pending edits keeps the Apply button
    // enabled.
    const int r = m_pagesApply.ApplyEventMngPage(m_eventMngPage);
    if (r != 0)
        m_eventMngPage.SetModified(false);
    return r;
}

// The members must be loaded first, since UpdateControls shows what they hold.
void CClientOptionsMng::UpdateEventMngPage() {
    m_pagesApply.UpdateEventMngPage(m_eventMngPage);
    m_eventMngPage.UpdateControls();
}

int CClientOptionsMng::ApplyEngineGeneralPage() {
    const int r = m_pagesApply.ApplyEngineGeneralPage(m_engineGeneralPage);
    if (r != 0)
        m_engineGeneralPage.SetModified(false);
    return r;
}

void CClientOptionsMng::UpdateEngineGeneralPage() {
    m_pagesApply.UpdateEngineGeneralPage(m_engineGeneralPage);
    m_engineGeneralPage.UpdateControls();
}

void CClientOptionsMng::UpdatePages() {
    UpdateGeneralPage();
    UpdateMapPage();
    UpdateEventMngPage();
    UpdateEngineGeneralPage();
}

// A section without a page here is ignored.
void CClientOptionsMng::OnOptionsChanged(unsigned section) {
    if (section == SectionGeneral)
        UpdateGeneralPage();
    else if (section == SectionMap)
        UpdateMapPage();
    else if (section == SectionEventManager)
        UpdateEventMngPage();
    else if (section == SectionSecurity)
        UpdateEngineGeneralPage();
}

// Called through the m_pagesApply hook. The result of ApplyEventMngOptions is dropped here; the
// workspace bar shows it.
void CClientOptionsMng::ApplyLocalSection(unsigned section) {
    if (section == SectionEventManager)
        ApplyEventMngOptions();
}

// Without a main frame the progress text is dropped.
void CClientOptionsMng::CShellRemoteOptions::ShowProgress(const char* text) {
    if (MainFrame() != nullptr)
        MainFrame()->ShowTransactionProgress("Transaction progress", text, nullptr);
}

int ApplyEventMngOptions() {
    // The cast gives null both when there is no event manager and when it is of another class, so
    // either case ends with 0.
    auto* events = dynamic_cast<CClientEventMng*>(EventManager);
    if (events == nullptr || OptionsManager == nullptr)
        return 0;
    const int ok = events->ApplyOptions(*OptionsManager, Application().m_strWorkingDir);
    // The bar's state runs opposite to the return value: 0 stands for success and 1 for failure.
    if (MainFrame() != nullptr && MainFrame()->GetWorkspaceBar() != nullptr)
        MainFrame()->GetWorkspaceBar()->SetEventManagerState(ok ? 0 : 1);
    return ok;
}
