#pragma once
// The options sheet and its pages, the General page, the Install Module
// dialog and the Customize sheet's toolbar page. A page's values live in a
// page object that outlasts the sheet; its panel is built for each run.
#include <wx/checkbox.h>
#include <wx/dialog.h>
#include <wx/propdlg.h>
#include <wx/textctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "shellmodel.h"

class CPropertyPage {
public:
    virtual ~CPropertyPage() = default;
    virtual wxString GetTitle() const = 0;
    // Builds the page's panel, filled from the page's values.
    virtual wxWindow* CreatePanel(wxWindow* parent) = 0;
    // The panel is going; the page forgets it.
    virtual void DetachPanel() = 0;
    // Takes the panel's values; false (after telling the user) keeps the
    // sheet open.
    virtual bool TransferFromPanel() = 0;
    virtual bool OnApply() = 0;
    virtual void OnCancel() {}
    bool IsModified() const { return m_bModified; }
    // Marks the page modified (or not) and tells the sheet (Apply).
    void SetModified(bool modified);
    std::function<void()> m_onModified;

private:
    bool m_bModified = false;
};

class CPropertiesDlg : public wxPropertySheetDialog {
public:
    CPropertiesDlg(const wxString& caption, wxWindow* parent);
    ~CPropertiesDlg() override;
    void AddPage(CPropertyPage* page) { m_pages.push_back(page); }
    // Set before DoModal: only a "Close" button, no OK or Apply.
    int m_bCloseOnly = 0;
    int DoModal();
    // Builds the sheet's windows without running it (DoModal does this too).
    void Build();
    bool Apply();
    bool IsBuilt() const { return m_bBuilt; }
    wxButton* GetApplyButton() const;

private:
    void UpdateApply();
    std::vector<CPropertyPage*> m_pages;
    bool m_bBuilt = false;
};

// The General options page (section "General").
class CGeneralPage : public CPropertyPage {
public:
    enum ControlId {
        IDC_SAVE_ON_CLOSE = 1128,
        IDC_SHOW_WELCOME = 1130,
        IDC_DELAY_TIME = 1098,
        IDC_DELAY_ACTIVATION = 1147,
        IDC_READ_ONLY = 1180,
        IDC_SHOW_CONNECT = 1131,
        IDC_DEFAULTS = 1035,
    };
    int m_bSaveOnClose = 0;
    int m_bShowWelcome = 0;
    unsigned m_nDelayTime = 20;
    int m_bDelayActivation = 1;
    int m_bReadOnly = 0;
    int m_bShowConnectDlg = 0;

    // The enable rules' inputs, asked each time the page is shown.
    std::function<shell::GeneralEnables()> m_enables;
    // The options manager's apply; false when nothing changed.
    std::function<int()> m_apply;

    wxString GetTitle() const override { return "General"; }
    wxWindow* CreatePanel(wxWindow* parent) override;
    void DetachPanel() override { m_pPanel = nullptr; }
    bool TransferFromPanel() override;
    bool OnApply() override;
    // Writes the values into the panel's controls, when it exists.
    void UpdateControls();
    // Enables and disables the controls by the rules (on each show).
    void ApplyEnables();
    wxWindow* GetPanel() const { return m_pPanel; }

private:
    wxWindow* m_pPanel = nullptr;
};

// "Install Module": a plug-in file and whether it runs in a thread of its own.
class CInstallModuleDlg : public wxDialog {
public:
    enum { IDC_PATH = 1017, IDC_BROWSE = 1084, IDC_OWN_THREAD = 1106 };
    // startFolder: where the file dialog starts (the module manager's
    // working folder); the chosen file's folder comes back in m_strFolder.
    CInstallModuleDlg(wxWindow* parent, const std::string& startFolder);
    std::string m_strPath;
    int m_bOwnThread = 0;
    std::string m_strFolder;
    // OK: refused with a warning when the path is empty.
    bool TryOk();

private:
    void OnBrowse(wxCommandEvent&);
    wxTextCtrl* m_pPath;
    wxCheckBox* m_pOwnThread;
};

// The Customize sheet's toolbar page: which toolbars show, tooltips, cool
// look ("Large Buttons" stays hidden).
struct ToolbarChoice {
    std::string name;
    std::string title;
    bool shown;
};
class CToolbarPage : public CPropertyPage {
public:
    std::vector<ToolbarChoice> m_toolbars;
    int m_bToolTips = 1;
    int m_bCoolLook = 1;
    std::function<void(const CToolbarPage&)> m_apply;
    wxString GetTitle() const override { return "Toolbars"; }
    wxWindow* CreatePanel(wxWindow* parent) override;
    void DetachPanel() override { m_pPanel = nullptr; }
    bool TransferFromPanel() override;
    bool OnApply() override;

private:
    wxWindow* m_pPanel = nullptr;
};
