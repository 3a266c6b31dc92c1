#include "clientoptions.h"

#include "app.h"
#include "engine/modulemng.h"

CClientOptionsMng::CClientOptionsMng() {
    m_mapPage.m_apply = [this] { return ApplyMapPage(); };
    m_mapPage.m_readOnly = [] {
        return Application().IsWorkspaceOpen() && Application().ReadOnlyOption() != 0;
    };
    m_generalPage.m_apply = [this] { return ApplyGeneralPage(); };
    m_generalPage.m_enables = [] {
        return shell::GeneralPageEnables(Application().IsWorkspaceOpen(), IsRemoteWorkspace(),
                                         Application().ReadOnlyOption());
    };
}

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
    if (!GetDelayObjectActivation(delay, ms) || delay != p.m_bDelayActivation ||
        ms != p.m_nDelayTime) {
        SetDelayObjectActivation(p.m_bDelayActivation, p.m_nDelayTime);
        changed = true;
    }
    if (!changed)
        return 0;
    // The "General" section stays with this program, local or remote.
    if (ModuleManager != nullptr)
        ModuleManager->SetActivationDelay(p.m_bDelayActivation ? p.m_nDelayTime : 0);
    p.SetModified(false);
    return 1;
}

void CClientOptionsMng::UpdateGeneralPage() {
    CGeneralPage& p = m_generalPage;
    GetSaveWorkspaceOnClose(p.m_bSaveOnClose);
    GetShowWelcomeScreen(p.m_bShowWelcome);
    GetReadOnlyWorkspace(p.m_bReadOnly);
    GetShowConnectDialog(p.m_bShowConnectDlg);
    int delay = p.m_bDelayActivation;
    plat::DWORD ms = p.m_nDelayTime;
    GetDelayObjectActivation(delay, ms);
    p.m_bDelayActivation = delay;
    p.m_nDelayTime = ms;
}

void CClientOptionsMng::UpdatePages() {
    UpdateGeneralPage();
    UpdateMapPage();
}

void CClientOptionsMng::OnOptionsChanged(unsigned section) {
    if (section == SectionGeneral)
        UpdateGeneralPage();
    else if (section == SectionMap)
        UpdateMapPage();
}

void CClientOptionsMng::ApplyLocalSection(unsigned) {}
