/*
 * Builds the option pages, the tabbed dialog that hosts them, and a separate dialog for choosing a
 * module. A page holds its values in members: CreatePanel makes its window and fills it,
 * TransferFromPanel reads the window back, and OnApply passes the result to a callback set from
 * outside. CPropertiesDlg creates the panels once, listens to the modified marks to enable Apply,
 * and on Apply or OK reads all pages before it applies the first. It does not own the pages, which
 * must outlive it.
 */
#include "dialogs.h"

#include <wx/bookctrl.h>
#include <wx/button.h>
#include <wx/checklst.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>

// The callback runs even when the flag keeps its value, so a listener can recompute its own state
// at any call.
void CPropertyPage::SetModified(bool modified) {
    m_bModified = modified;
    if (m_onModified)
        m_onModified();
}

// --- CPropertiesDlg ---

CPropertiesDlg::CPropertiesDlg(const wxString& caption, wxWindow* parent) {
    Create(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize,
           wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER);
}

// The page objects live on while their panels are destroyed as child windows after this body. The
// m_onModified callbacks capture this dialog and would dangle if they were left set.
CPropertiesDlg::~CPropertiesDlg() {
    for (CPropertyPage* p : m_pages) {
        p->DetachPanel();
        p->m_onModified = nullptr;
    }
}

// Null when there is no Apply button, as in close-only mode; UpdateApply relies on that.
wxButton* CPropertiesDlg::GetApplyButton() const {
    return wxDynamicCast(FindWindow(wxID_APPLY), wxButton);
}

// DoModal calls this on each run; the flag keeps the pages and handlers from being added twice.
void CPropertiesDlg::Build() {
    if (m_bBuilt)
        return;
    m_bBuilt = true;
    for (CPropertyPage* p : m_pages) {
        GetBookCtrl()->AddPage(p->CreatePanel(GetBookCtrl()), p->GetTitle());
        // Set after CreatePanel, so marks made while the panel is being built do not reach the
        // dialog; the UpdateApply at the end takes account of them.
        p->m_onModified = [this] { UpdateApply(); };
    }
    if (m_bCloseOnly) {
        CreateButtons(wxCLOSE);
        // Close ends with wxID_CANCEL, so the caller of DoModal sees the same result as for
        // Cancel.
        if (wxWindow* close = FindWindow(wxID_CLOSE))
            close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { EndModal(wxID_CANCEL); });
    } else {
        CreateButtons(wxOK | wxCANCEL | wxAPPLY);
        Bind(
            wxEVT_BUTTON, [this](wxCommandEvent&) { Apply(); }, wxID_APPLY);
        // The dialog closes only when Apply succeeds, so a refused entry keeps it open for
        // correction. The handler does not call Skip, which keeps wxDialog's own OK handling from
        // closing it anyway.
        Bind(
            wxEVT_BUTTON,
            [this](wxCommandEvent&) {
                if (Apply())
                    EndModal(wxID_OK);
            },
            wxID_OK);
        Bind(
            wxEVT_BUTTON,
            [this](wxCommandEvent&) {
                for (CPropertyPage* p : m_pages)
                    p->OnCancel();
                EndModal(wxID_CANCEL);
            },
            wxID_CANCEL);
    }
    LayoutDialog();
    SetMinSize(wxSize(440, -1));
    Fit();
    UpdateApply();
}

void CPropertiesDlg::UpdateApply() {
    if (wxButton* apply = GetApplyButton()) {
        // One modified page is enough to enable the button.
        bool any = false;
        for (CPropertyPage* p : m_pages)
            any |= p->IsModified();
        apply->Enable(any);
    }
}

// Two passes, so that a bad entry on a later page stops everything before any OnApply has run. By
// then earlier pages may already have taken their controls' values into their members. A refusal
// in the second pass does not undo the pages applied before it.
bool CPropertiesDlg::Apply() {
    for (CPropertyPage* p : m_pages)
        if (!p->TransferFromPanel())
            return false;
    for (CPropertyPage* p : m_pages)
        if (!p->OnApply())
            return false;
    UpdateApply();
    return true;
}

int CPropertiesDlg::DoModal() {
    Build();
    Centre();
    return ShowModal();
}

// --- CGeneralPage ---

wxWindow* CGeneralPage::CreatePanel(wxWindow* parent) {
    auto* panel = new wxPanel(parent);
    // Set before the calls to UpdateControls and ApplyEnables below, which return at once while it
    // is null.
    m_pPanel = panel;
    auto* top = new wxBoxSizer(wxVERTICAL);
    // Controls inside a group take the static box as their parent, not the panel. FindWindow still
    // finds them because it searches children of children, and their command events travel up to
    // the panel.
    auto* ws = new wxStaticBoxSizer(wxVERTICAL, panel, "Workspace");
    ws->Add(new wxCheckBox(ws->GetStaticBox(), IDC_SAVE_ON_CLOSE, "&Save workspace on close"), 0,
            wxALL, 4);
    ws->Add(new wxCheckBox(ws->GetStaticBox(), IDC_READ_ONLY, "&Read only workspace"), 0, wxALL, 4);
    ws->Add(new wxCheckBox(ws->GetStaticBox(), IDC_SHOW_WELCOME, "Show &Welcome Screen at startup"),
            0, wxALL, 4);
    ws->Add(new wxCheckBox(ws->GetStaticBox(), IDC_SHOW_CONNECT,
                           "Show &Connect dialog when opening existing connection"),
            0, wxALL, 4);
    top->Add(ws, 0, wxEXPAND | wxALL, 8);
    auto* act = new wxStaticBoxSizer(wxVERTICAL, panel, "Object activation");
    act->Add(new wxCheckBox(act->GetStaticBox(), IDC_DELAY_ACTIVATION, "&Delay object activation"),
             0, wxALL, 4);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(act->GetStaticBox(), wxID_ANY, "Delay &time:"), 0,
             wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 4);
    row->Add(new wxTextCtrl(act->GetStaticBox(), IDC_DELAY_TIME, wxEmptyString, wxDefaultPosition,
                            wxSize(80, -1)),
             0, wxALIGN_CENTER_VERTICAL);
    row->Add(new wxStaticText(act->GetStaticBox(), wxID_ANY, "ms"), 0,
             wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    act->Add(row, 0, wxALL, 4);
    top->Add(act, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    buttons->Add(new wxButton(panel, IDC_DEFAULTS, "Set &default values"), 0);
    top->Add(buttons, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 8);
    panel->SetSizer(top);
    // Fills the controls from the members without marking the page modified, since setting a
    // checkbox from code sends no event.
    UpdateControls();
    // The four option boxes mark the page modified; the delay and its box do not.
    for (int id : {IDC_SAVE_ON_CLOSE, IDC_SHOW_WELCOME, IDC_READ_ONLY, IDC_SHOW_CONNECT})
        panel->Bind(
            wxEVT_CHECKBOX, [this](wxCommandEvent&) { SetModified(true); }, id);
    // The enabled state depends on the workspace, so it is asked for again when the page is shown,
    // for instance on a change of tab.
    panel->Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
        if (e.IsShown())
            ApplyEnables();
        e.Skip();
    });
    ApplyEnables();
    return panel;
}

void CGeneralPage::UpdateControls() {
    if (m_pPanel == nullptr)
        return;
    auto check = [&](int id, int v) {
        if (auto* c = wxDynamicCast(m_pPanel->FindWindow(id), wxCheckBox))
            c->SetValue(v != 0);
    };
    check(IDC_SAVE_ON_CLOSE, m_bSaveOnClose);
    check(IDC_SHOW_WELCOME, m_bShowWelcome);
    check(IDC_DELAY_ACTIVATION, m_bDelayActivation);
    check(IDC_READ_ONLY, m_bReadOnly);
    check(IDC_SHOW_CONNECT, m_bShowConnectDlg);
    // ChangeValue sends no text event, unlike SetValue.
    if (auto* t = wxDynamicCast(m_pPanel->FindWindow(IDC_DELAY_TIME), wxTextCtrl))
        t->ChangeValue(wxString::Format("%u", m_nDelayTime));
}

void CGeneralPage::ApplyEnables() {
    if (m_pPanel == nullptr)
        return;
    // Without a callback the defaults of GeneralEnables apply.
    const shell::GeneralEnables e = m_enables ? m_enables() : shell::GeneralEnables{};
    if (wxWindow* w = m_pPanel->FindWindow(IDC_READ_ONLY))
        w->Enable(e.readOnlyBox);
    for (int id : {IDC_SAVE_ON_CLOSE, IDC_SHOW_WELCOME, IDC_DELAY_ACTIVATION, IDC_DELAY_TIME,
                   IDC_DEFAULTS, IDC_SHOW_CONNECT})
        if (wxWindow* w = m_pPanel->FindWindow(id))
            w->Enable(e.others);
}

// Checks the delay before it touches any member, so a refused entry leaves all of the page's
// values as they were. A page whose panel does not exist has nothing to read and does not hold up
// the others.
bool CGeneralPage::TransferFromPanel() {
    if (m_pPanel == nullptr)
        return true;
    auto* delay = wxDynamicCast(m_pPanel->FindWindow(IDC_DELAY_TIME), wxTextCtrl);
    unsigned long ms = 0;
    const wxString text = delay ? delay->GetValue().Strip(wxString::both) : wxString("0");
    // ToULong must consume the whole text, so an empty box or "12a" is refused, while " 250 "
    // passes after the strip. The minus sign is tested separately because ToULong accepts one and
    // wraps the value around.
    if (!text.ToULong(&ms) || ms > shell::kMaxDelayTime || text.StartsWith("-")) {
        wxMessageBox("Please enter an integer between 0 and 1000.", "General",
                     wxOK | wxICON_EXCLAMATION, m_pPanel);
        // Puts the cursor in the box with the text selected, so that typing replaces the bad
        // entry.
        if (delay) {
            delay->SetFocus();
            delay->SelectAll();
        }
        return false;
    }
    // A checkbox that cannot be found reads as 0.
    auto get = [&](int id) {
        auto* c = wxDynamicCast(m_pPanel->FindWindow(id), wxCheckBox);
        return c && c->GetValue() ? 1 : 0;
    };
    m_bSaveOnClose = get(IDC_SAVE_ON_CLOSE);
    m_bShowWelcome = get(IDC_SHOW_WELCOME);
    m_bDelayActivation = get(IDC_DELAY_ACTIVATION);
    m_bReadOnly = get(IDC_READ_ONLY);
    m_bShowConnectDlg = get(IDC_SHOW_CONNECT);
    m_nDelayTime = static_cast<unsigned>(ms);
    return true;
}

// The callback's result is not used: CClientOptionsMng::ApplyGeneralPage returns 0 when nothing
// changed, which is no reason to keep the dialog open. That method also clears the modified mark.
bool CGeneralPage::OnApply() {
    if (m_apply)
        m_apply();
    return true;
}

// --- CInstallModuleDlg ---

CInstallModuleDlg::CInstallModuleDlg(wxWindow* parent, const std::string& startFolder)
    : wxDialog(parent, wxID_ANY, "Install Module"), m_strFolder(startFolder) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* group = new wxStaticBoxSizer(wxVERTICAL, this, "Module");
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxStaticText(group->GetStaticBox(), wxID_ANY, "File &name:"), 0,
             wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    m_pPath = new wxTextCtrl(group->GetStaticBox(), IDC_PATH, wxEmptyString, wxDefaultPosition,
                             wxSize(320, -1));
    m_pPath->SetMaxLength(128);
    row->Add(m_pPath, 1, wxALIGN_CENTER_VERTICAL);
    row->Add(
        new wxButton(group->GetStaticBox(), IDC_BROWSE, "...", wxDefaultPosition, wxSize(36, -1)),
        0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    group->Add(row, 0, wxEXPAND | wxALL, 6);
    m_pOwnThread = new wxCheckBox(group->GetStaticBox(), IDC_OWN_THREAD, "Run in a new &thread");
    group->Add(m_pOwnThread, 0, wxALL, 6);
    top->Add(group, 1, wxEXPAND | wxALL, 10);
    top->Add(CreateSeparatedButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM,
             10);
    SetSizerAndFit(top);
    Bind(wxEVT_BUTTON, &CInstallModuleDlg::OnBrowse, this, IDC_BROWSE);
    // As in CPropertiesDlg, OK closes the dialog only when the input is accepted.
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (TryOk())
                EndModal(wxID_OK);
        },
        wxID_OK);
    Centre();
}

// Refuses an empty name and tests nothing else about the path. The result members are written only
// on success, so after a refusal they keep their earlier values.
bool CInstallModuleDlg::TryOk() {
    const std::string path = m_pPath->GetValue().utf8_string();
    if (path.empty()) {
        wxMessageBox("The file name specified is not valid name for a module.", "Install Module",
                     wxOK | wxICON_WARNING, this);
        m_pPath->SetFocus();
        return false;
    }
    m_strPath = path;
    m_bOwnThread = m_pOwnThread->GetValue() ? 1 : 0;
    return true;
}

// Fills the text box, not m_strPath, so the user can still edit the name before TryOk reads it.
// Cancelling changes nothing.
void CInstallModuleDlg::OnBrowse(wxCommandEvent&) {
    wxFileDialog dlg(this, "Select Module", wxString::FromUTF8(m_strFolder), wxEmptyString,
                     "Brxgate (*.brx)|*.brx", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dlg.ShowModal() != wxID_OK || dlg.GetPath().IsEmpty())
        return;
    m_pPath->SetValue(dlg.GetPath());
    // The next browse starts in the folder of the file just chosen.
    m_strFolder = shell::FolderOf(dlg.GetPath().utf8_string());
}

// --- CToolbarPage ---

wxWindow* CToolbarPage::CreatePanel(wxWindow* parent) {
    auto* panel = new wxPanel(parent);
    m_pPanel = panel;
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(panel, wxID_ANY, "&Toolbars:"), 0, wxLEFT | wxTOP | wxRIGHT, 8);
    wxArrayString titles;
    for (const ToolbarChoice& t : m_toolbars)
        titles.Add(wxString::FromUTF8(t.title));
    // The ids 1, 2 and 3 given to the list and the two boxes are the ones TransferFromPanel looks
    // up, so both places must change together.
    auto* list = new wxCheckListBox(panel, 1, wxDefaultPosition, wxSize(220, 110), titles);
    // Row i stands for m_toolbars[i]. The vector must keep its order and size while the panel
    // exists, because TransferFromPanel reads the checks back by the same index.
    for (size_t i = 0; i < m_toolbars.size(); ++i)
        list->Check(static_cast<unsigned>(i), m_toolbars[i].shown);
    top->Add(list, 1, wxEXPAND | wxALL, 8);
    auto* tips = new wxCheckBox(panel, 2, "Show &ToolTips");
    tips->SetValue(m_bToolTips != 0);
    top->Add(tips, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    auto* cool = new wxCheckBox(panel, 3, "&Cool Look");
    cool->SetValue(m_bCoolLook != 0);
    top->Add(cool, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    panel->SetSizer(top);
    // Bound on the panel, which the events of its child controls reach, so one handler serves both
    // checkboxes. The initial checks above were set from code and send no event.
    panel->Bind(wxEVT_CHECKLISTBOX, [this](wxCommandEvent&) { SetModified(true); });
    panel->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { SetModified(true); });
    return panel;
}

// Nothing here can be invalid, so the page never stops CPropertiesDlg::Apply in its first pass.
bool CToolbarPage::TransferFromPanel() {
    if (m_pPanel == nullptr)
        return true;
    if (auto* list = wxDynamicCast(m_pPanel->FindWindow(1), wxCheckListBox))
        for (size_t i = 0; i < m_toolbars.size(); ++i)
            m_toolbars[i].shown = list->IsChecked(static_cast<unsigned>(i));
    if (auto* c = wxDynamicCast(m_pPanel->FindWindow(2), wxCheckBox))
        m_bToolTips = c->GetValue() ? 1 : 0;
    if (auto* c = wxDynamicCast(m_pPanel->FindWindow(3), wxCheckBox))
        m_bCoolLook = c->GetValue() ? 1 : 0;
    return true;
}

// Hands over the whole page so that the callback can read the toolbar list and both flags. Unlike
// CGeneralPage, this page clears its own modified mark, whether or not a callback is set.
bool CToolbarPage::OnApply() {
    if (m_apply)
        m_apply(*this);
    SetModified(false);
    return true;
}
