#pragma once
// The New Workspace dialog (local or remote), the wizard sheet that the
// new-workspace commands run, and its page for the workspace's name and
// location.
#include <wx/dialog.h>
#include <wx/wizard.h>

#include <functional>
#include <string>

class wxListCtrl;
class wxListEvent;
class wxStaticText;
class wxTextCtrl;
class CStaticBitmap;

class CNewWorkspaceDlg : public wxDialog {
public:
    enum { IDD = 216, IDC_WORKSPACE_LIST = 1176, IDC_DESCRIPTION = 1177 };
    explicit CNewWorkspaceDlg(wxWindow* parent);
    // 0 local, 1 remote, -1 none.
    int m_nSelected = -1;
    wxListCtrl* GetList() const { return m_pList; }
    wxString GetDescription() const;
    bool IsOkEnabled() const;

private:
    void OnInitDialog();
    void OnSelectionChanged();
    void OnActivated(wxListEvent& event);

    wxListCtrl* m_pList = nullptr;
    wxStaticText* m_pDescription = nullptr;
};

// The workspace wizard: a wxWizard titled "Workspace Wizard" unless told
// otherwise; pages ask for its buttons with message 1136.
class CWizardSheet : public wxWizard {
public:
    static constexpr unsigned kSetWizardButtons = 1136;
    enum : unsigned { kBack = 1, kNext = 2, kFinish = 4, kDisabledFinish = 8 };
    explicit CWizardSheet(wxWindow* parent, const wxString& caption = "Workspace Wizard");
    // Message 1136 with its flags: Back and Next/Finish follow them.
    void PostWizardButtons(unsigned flags);
    void SetWizardButtons(unsigned flags);
};

class CWorkspacePage : public wxWizardPageSimple {
public:
    enum {
        IDD = 187,
        IDC_BITMAP = 1158,
        IDC_NAME = 1103,
        IDC_LOCATION = 1104,
        IDC_BROWSE = 1084,
        IDC_MAP_PROPERTIES = 1105
    };
    CWorkspacePage(CWizardSheet* sheet, const std::string& location);

    std::string m_strName;
    std::string m_strLocation;
    // The workspace file the checks accepted.
    std::string m_strPath;
    // The companion page that takes the name as its event log's (may stay
    // null).
    std::function<void(const std::string&)> m_setEventLogName;
    // Opens the Map options for editing; the button is disabled without it.
    std::function<void(wxWindow*)> m_mapProperties;
    // Message boxes of the page (tests answer them).
    static inline std::function<void(const std::string&)> s_showMessage;

    wxTextCtrl* GetNameEdit() const { return m_pName; }
    wxTextCtrl* GetLocationEdit() const { return m_pLocation; }
    // The page's checks before the wizard goes on; false stays on the page.
    bool OnWizardNext();

private:
    void OnSetActive();
    void ShowMessage(const std::string& text, long icon);

    CWizardSheet* m_pSheet;
    wxTextCtrl* m_pName = nullptr;
    wxTextCtrl* m_pLocation = nullptr;
    CStaticBitmap* m_pBitmap = nullptr;
};
