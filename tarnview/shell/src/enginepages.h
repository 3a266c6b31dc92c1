#pragma once
// The "Event Manager" options page (section 1) and the engine's "General"
// page (section 2). Their values live in the page objects; the options
// manager fills them and applies them (locally, or to the remote engine).
#include <functional>
#include <string>

#include "dialogs.h"
#include "link/optionsapply.h"

class CStaticInfo;

// The page's status line: a text, shown in the alert colour on an error.
struct PageStatus {
    bool error = false;
    std::string text;
};

class CEventMngPage : public CPropertyPage, public EventMngPageValues {
public:
    enum ControlId {
        IDC_SAVE_TO_FILE = 1008,
        IDC_FILE_SIZE = 1012,
        IDC_FILE_NAME = 1013,
        IDC_SOURCES_CUSTOM = 1016,
        IDC_LOCATION = 1017,
        IDC_DEFAULTS = 1035,
        IDC_STATUS = 1052,
        IDC_BROWSE = 1084,
        IDC_SOURCES_ALL = 1117,
    };

    std::function<int()> m_apply;              // the options manager's apply
    std::function<bool()> m_readOnly;          // a read-only workspace
    std::function<PageStatus()> m_status;      // the event manager's state
    std::function<std::string()> m_baseFolder; // for the default location

    wxString GetTitle() const override { return "Event Manager"; }
    wxWindow* CreatePanel(wxWindow* parent) override;
    void DetachPanel() override { m_pPanel = nullptr; }
    bool TransferFromPanel() override;
    bool OnApply() override;
    void OnCancel() override { modified = false; }
    // The values into the controls, without validation; the status again.
    void UpdateControls();
    void UpdateStatus();
    wxWindow* GetPanel() const { return m_pPanel; }
    void SetDefaults();

private:
    void Changed();
    void ApplyEnables();

    wxWindow* m_pPanel = nullptr;
    CStaticInfo* m_pStatus = nullptr;
};

class CEngineGeneralPage : public CPropertyPage, public EngineGeneralPageValues {
public:
    enum ControlId {
        IDC_FILE_NAME = 1013,
        IDC_LOCATION = 1017,
        IDC_DEFAULTS = 1035,
        IDC_STATUS = 1052,
        IDC_BROWSE = 1084,
        IDC_SAVE_ON_CLOSE = 1128,
        IDC_SAVE_NOW = 1151,
        IDC_USER_AUTHORIZATION = 1190,
        IDC_ENCRYPT = 1191,
    };

    std::function<int()> m_apply;
    std::function<bool()> m_readOnly;
    std::function<PageStatus()> m_status;         // the engine workspace's state
    std::function<std::string()> m_workingFolder; // for the default location
    std::function<void()> m_saveNow;              // "&Save": the engine saves its workspace

    wxString GetTitle() const override { return "General"; }
    wxWindow* CreatePanel(wxWindow* parent) override;
    void DetachPanel() override { m_pPanel = nullptr; }
    bool TransferFromPanel() override;
    bool OnApply() override;
    void OnCancel() override { modified = false; }
    void UpdateControls();
    void UpdateStatus();
    wxWindow* GetPanel() const { return m_pPanel; }
    void SetDefaults();

private:
    void Changed();
    void ApplyEnables();

    wxWindow* m_pPanel = nullptr;
    CStaticInfo* m_pStatus = nullptr;
};
