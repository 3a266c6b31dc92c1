#pragma once
// tarnview's options manager: the engine's option store with the pages that
// edit it. Applying a page stores what changed and makes it take effect.
#include "dialogs.h"
#include "engine/optionsmng.h"
#include "enginepages.h"
#include "link/clienteventmng.h"
#include "link/optionsapply.h"
#include "link/remoteoptions.h"
#include "mappage.h"

// The router's service-3 handler: a linked engine's options pass through
// the remote half, which also takes the connect sequence's options step.
class CClientOptionsMng : public COptionsMng, public CConnectStepHandler {
public:
    CClientOptionsMng();
    ~CClientOptionsMng() override = default;

    int OnMessage(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;
    int Send(plat::DWORD connectionId, CEngineSession* session, CProperty* message) override;
    int OnConnectStep(Step step) override;

    // 0 without a page window or when nothing changed; else stores the
    // changes, applies them and clears the page's modified state: 1.
    int ApplyGeneralPage();
    void UpdateGeneralPage();
    // The same for the Map page (mappage.cpp).
    int ApplyMapPage();
    void UpdateMapPage();
    // The Event Manager page (section 1) and the engine's General page
    // (section 2): stored, then applied locally or sent to the remote engine.
    int ApplyEventMngPage();
    void UpdateEventMngPage();
    int ApplyEngineGeneralPage();
    void UpdateEngineGeneralPage();
    void UpdatePages();
    // Message 1031: the page of that section is refreshed.
    void OnOptionsChanged(unsigned section);
    // 1: the event manager reopens its log; the Map page applies its own
    // options to the open views; other sections have nothing local.
    void ApplyLocalSection(unsigned section);

    CGeneralPage m_generalPage;
    CMapPage m_mapPage;
    CEventMngPage m_eventMngPage;
    CEngineGeneralPage m_engineGeneralPage;
    // Service 3 of a remote workspace: applied sections go to the engine.
    // It shows its transactions in the main window's progress window.
    struct CShellRemoteOptions : CRemoteOptions {
        using CRemoteOptions::CRemoteOptions;
        void ShowProgress(const char* text) override;
    } m_remoteOptions;

private:
    COptionsPagesApply m_pagesApply;
};

// The event manager reopens its log as the "EventManager" options say; the
// workspace bar's Event Manager node shows the outcome. 0 without an event
// manager or on failure.
int ApplyEventMngOptions();

// The engine's OptionsManager is this program's CClientOptionsMng.
inline CClientOptionsMng* ClientOptions() {
    return static_cast<CClientOptionsMng*>(OptionsManager);
}
