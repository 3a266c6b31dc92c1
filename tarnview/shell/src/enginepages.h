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

// Shows the status in the line (none: empty).
void ShowPageStatus(CStaticInfo* line, const std::function<PageStatus()>& source);

// What both pages share: the changed flag (set by any edit, cleared by apply
// and cancel), the status line, and the apply through the options manager.
template <class Values> class COptionSectionPage : public CPropertyPage, public Values {
public:
    std::function<int()> m_apply;         // the options manager's apply
    std::function<bool()> m_readOnly;     // a read-only workspace
    std::function<PageStatus()> m_status; // the status line's source

    void DetachPanel() override { m_pPanel = nullptr; }
    bool OnApply() override {
        // The options manager clears the Apply state when something was
        // stored; the page then shows what was stored.
        if (this->modified && m_apply) {
            m_apply();
            UpdateControls();
        }
        this->modified = false;
        return true;
    }
    void OnCancel() override { this->modified = false; }
    // The values into the controls, without validation; the status again.
    virtual void UpdateControls() = 0;
    void UpdateStatus() { ShowPageStatus(m_pStatus, m_status); }
    wxWindow* GetPanel() const { return m_pPanel; }

protected:
    virtual void ApplyEnables() = 0;
    void Changed() {
        this->modified = true;
        SetModified(true);
    }
    // The built panel's last steps: filled, enabled again whenever shown, and
    // not modified (filling the controls is no change of the operator's).
    wxWindow* FinishPanel();

    wxWindow* m_pPanel = nullptr;
    CStaticInfo* m_pStatus = nullptr;
};

class CEventMngPage : public COptionSectionPage<EventMngPageValues> {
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

    std::function<std::string()> m_baseFolder; // for the default location

    wxString GetTitle() const override { return "Event Manager"; }
    wxWindow* CreatePanel(wxWindow* parent) override;
    bool TransferFromPanel() override;
    void UpdateControls() override;
    void SetDefaults();

private:
    void ApplyEnables() override;
};

class CEngineGeneralPage : public COptionSectionPage<EngineGeneralPageValues> {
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

    std::function<std::string()> m_workingFolder; // for the default location
    std::function<void()> m_saveNow;              // "&Save": the engine saves its workspace

    wxString GetTitle() const override { return "General"; }
    wxWindow* CreatePanel(wxWindow* parent) override;
    bool TransferFromPanel() override;
    void UpdateControls() override;
    void SetDefaults();

private:
    void ApplyEnables() override;
};
