/*
 * Lets the user choose a local or remote workspace, then collects and checks the name and location
 * of a new one in a wizard page. The dialog leaves its choice in a public member that follows the
 * list's selection. The page listens to the wizard sheet's events: when shown it asks the sheet to
 * set the buttons, and when the user goes forward it runs its checks and vetoes the change if they
 * fail. Accepted values stay in the page's public strings for the caller, while optional callbacks
 * supply map options, the event log's name and message display.
 */
#include "workspacedlg.h"

#include <algorithm>

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/dirdlg.h>
#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "controls.h"
#include "icons.h"
#include "maps/workspace.h"

namespace {

// Indexed by list row, so the order must match the rows inserted in OnInitDialog: 0 local, 1
// remote.
const char* const kDescriptions[] = {"Creates new local workspace",
                                     "Creates new workspace for remote engine control"};

// The page's picture: a small map of three linked stations.
wxBitmap WorkspacePicture() {
    wxBitmap bmp(96, 160);
    wxMemoryDC dc(bmp);
    dc.SetBackground(wxBrush(wxColour(24, 64, 112)));
    dc.Clear();
    dc.SetPen(wxPen(wxColour(180, 220, 255), 2));
    const wxPoint nodes[] = {{48, 36}, {22, 92}, {74, 92}, {48, 136}};
    // Node 0 is joined to the other three, and two more lines join nodes 1 and 2 to node 3. The
    // lines are drawn before the boxes so that the boxes cover their ends.
    for (int i = 1; i < 4; ++i)
        dc.DrawLine(nodes[0], nodes[i]);
    dc.DrawLine(nodes[1], nodes[3]);
    dc.DrawLine(nodes[2], nodes[3]);
    dc.SetBrush(wxBrush(wxColour(0, 200, 0)));
    for (const wxPoint& p : nodes)
        dc.DrawRectangle(p.x - 8, p.y - 6, 16, 12);
    // The bitmap must be released from the memory DC before it is used elsewhere.
    dc.SelectObject(wxNullBitmap);
    return bmp;
}

} // namespace

// --- New Workspace ---

CNewWorkspaceDlg::CNewWorkspaceDlg(wxWindow* parent)
    : wxDialog(parent, IDD, "New Workspace", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, "&Workspace:"), 0, wxLEFT | wxRIGHT | wxTOP, 8);
    m_pList = new wxListCtrl(this, IDC_WORKSPACE_LIST, wxDefaultPosition, wxSize(300, 90),
                             wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_HEADER);
    top->Add(m_pList, 1, wxEXPAND | wxALL, 8);
    auto* group = new wxStaticBoxSizer(wxVERTICAL, this, "Description");
    m_pDescription = new wxStaticText(group->GetStaticBox(), IDC_DESCRIPTION, wxEmptyString,
                                      wxDefaultPosition, wxSize(280, 36));
    // Wide enough for the longest description in the dialog's font.
    int width = 280;
    for (const char* text : kDescriptions)
        width = std::max(width, m_pDescription->GetTextExtent(text).x);
    // The label is still empty when the sizer measures the dialog, so the minimum width reserves
    // room for the longer text. Without it a description chosen later could be cut off.
    m_pDescription->SetMinSize(wxSize(width, 36));
    group->Add(m_pDescription, 0, wxEXPAND | wxALL, 6);
    top->Add(group, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 8);
    SetSizerAndFit(top);
    m_pList->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { OnSelectionChanged(); });
    m_pList->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { OnSelectionChanged(); });
    m_pList->Bind(wxEVT_LIST_ITEM_ACTIVATED, &CNewWorkspaceDlg::OnActivated, this);
    // Runs after the layout, because the column width is taken from the list's final client width,
    // and after the OK button exists, because the selection handler enables or disables it.
    OnInitDialog();
    CentreOnParent();
}

void CNewWorkspaceDlg::OnInitDialog() {
    auto* images = new wxImageList(16, 16, true);
    images->Add(MakeGlyphIcon(wxColour(40, 140, 60), "L"));
    images->Add(MakeGlyphIcon(wxColour(40, 90, 170), "R"));
    // AssignImageList hands the image list to the control, which deletes it. Image 0 and image 1
    // belong to the rows of the same number.
    m_pList->AssignImageList(images, wxIMAGE_LIST_SMALL);
    m_pList->InsertColumn(0, "Name", wxLIST_FORMAT_LEFT, m_pList->GetClientSize().x);
    m_pList->InsertItem(0, "Local workspace", 0);
    m_pList->InsertItem(1, "Remote workspace", 1);
    // Nothing is selected yet, so this call leaves the description empty and OK disabled.
    OnSelectionChanged();
}

// Reads the selection from the list rather than from the event, so one handler serves both
// selecting and deselecting. GetNextItem gives -1 when no row is selected, which clears the
// description and disables OK.
void CNewWorkspaceDlg::OnSelectionChanged() {
    m_nSelected =
        static_cast<int>(m_pList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
    m_pDescription->SetLabel(m_nSelected >= 0 && m_nSelected <= 1 ? kDescriptions[m_nSelected]
                                                                  : "");
    if (wxWindow* ok = FindWindow(wxID_OK))
        ok->Enable(m_nSelected >= 0);
}

// A double click or Enter on a row accepts it at once. EndModal is valid only while the dialog
// runs modally, so a dialog shown otherwise just records the choice.
void CNewWorkspaceDlg::OnActivated(wxListEvent& event) {
    if (event.GetIndex() < 0)
        return;
    m_nSelected = static_cast<int>(event.GetIndex());
    if (IsModal())
        EndModal(wxID_OK);
}

wxString CNewWorkspaceDlg::GetDescription() const {
    return m_pDescription->GetLabel();
}

bool CNewWorkspaceDlg::IsOkEnabled() const {
    wxWindow* ok = FindWindow(wxID_OK);
    return ok != nullptr && ok->IsEnabled();
}

// --- wizard sheet ---

CWizardSheet::CWizardSheet(wxWindow* parent, const wxString& caption)
    : wxWizard(parent, wxID_ANY, caption) {}

void CWizardSheet::PostWizardButtons(unsigned flags) {
    // Queued to run after the current event, so that the wizard's own handling of a page change is
    // finished before the buttons are set. The flags are captured by value because the caller has
    // returned by then.
    CallAfter([this, flags] { SetWizardButtons(flags); });
}

void CWizardSheet::SetWizardButtons(unsigned flags) {
    if (wxWindow* back = FindWindow(wxID_BACKWARD))
        back->Enable((flags & kBack) != 0);
    // The wizard uses one button for both Next and Finish, so either flag enables it, but
    // kDisabledFinish overrides them: kNext (2) enables it, while kFinish with kDisabledFinish
    // (12) disables it. A flag that is absent disables its button, so pass the full state each
    // time.
    if (wxWindow* next = FindWindow(wxID_FORWARD))
        next->Enable((flags & (kNext | kFinish)) != 0 && (flags & kDisabledFinish) == 0);
}

// --- workspace page ---

CWorkspacePage::CWorkspacePage(CWizardSheet* sheet, const std::string& location)
    : wxWizardPageSimple(sheet), m_strLocation(location), m_pSheet(sheet) {
    SetName("Workspace Wizard - Local Workspace and Map Properties");
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_pBitmap = new CStaticBitmap(this, IDC_BITMAP, wxDefaultPosition, wxSize(96, 160));
    m_pBitmap->SetWindowStyleFlag(m_pBitmap->GetWindowStyleFlag() | wxBORDER_SUNKEN);
    row->Add(m_pBitmap, 0, wxALL, 4);
    auto* col = new wxBoxSizer(wxVERTICAL);
    col->Add(new wxStaticText(this, wxID_ANY, "Specify name and location for new workspace."), 0,
             wxBOTTOM, 10);
    col->Add(new wxStaticText(this, wxID_ANY, "&Workspace name:"));
    m_pName = new wxTextCtrl(this, IDC_NAME, wxEmptyString, wxDefaultPosition, wxSize(260, -1));
    // Limits typing to 128 characters; the real checks of the name are made in OnWizardNext.
    m_pName->SetMaxLength(128);
    col->Add(m_pName, 0, wxEXPAND | wxBOTTOM, 8);
    col->Add(new wxStaticText(this, wxID_ANY, "Workspace &location:"));
    auto* loc = new wxBoxSizer(wxHORIZONTAL);
    m_pLocation = new wxTextCtrl(this, IDC_LOCATION, wxString::FromUTF8(location));
    m_pLocation->SetMaxLength(128);
    loc->Add(m_pLocation, 1, wxEXPAND);
    auto* browse =
        new wxButton(this, IDC_BROWSE, "...", wxDefaultPosition, wxSize(36, -1), wxBU_EXACTFIT);
    loc->Add(browse, 0, wxLEFT | wxEXPAND, 4);
    col->Add(loc, 0, wxEXPAND | wxBOTTOM, 12);
    auto* map = new wxButton(this, IDC_MAP_PROPERTIES, "&Map properties...");
    map->Disable();
    col->Add(map, 0);
    row->Add(col, 1, wxEXPAND | wxALL, 6);
    SetSizerAndFit(row);

    m_pBitmap->LoadBitmap(WorkspacePicture());
    // Needs the control's client size, so it comes after the sizer has laid out the page.
    m_pBitmap->FitBitmap(m_pBitmap->GetClientSize().x, m_pBitmap->GetClientSize().y);

    browse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        // The process's current folder is never changed.
        wxDirDialog dlg(this, "Select location", m_pLocation->GetValue());
        if (dlg.ShowModal() == wxID_OK)
            m_pLocation->SetValue(dlg.GetPath());
    });
    map->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (m_mapProperties)
            m_mapProperties(this);
    });
    // The callback is normally assigned after construction, so the button's state is worked out
    // again on each UI update instead of once here.
    map->Bind(wxEVT_UPDATE_UI,
              [this](wxUpdateUIEvent& e) { e.Enable(static_cast<bool>(m_mapProperties)); });
    // The sheet receives these events for all its pages, so each handler first checks that the
    // page is this one. Skip lets the handlers of other pages see the event too.
    sheet->Bind(wxEVT_WIZARD_PAGE_SHOWN, [this](wxWizardEvent& e) {
        if (e.GetPage() == this)
            OnSetActive();
        e.Skip();
    });
    sheet->Bind(wxEVT_WIZARD_PAGE_CHANGING, [this](wxWizardEvent& e) {
        // Only going forward is checked; the user can go back with an unfinished name. The order
        // of the tests matters, since OnWizardNext shows messages and stores values.
        if (e.GetPage() == this && e.GetDirection() && !OnWizardNext())
            e.Veto();
        else
            e.Skip();
    });
}

void CWorkspacePage::OnSetActive() {
    // Leaves out kBack, so Back is disabled while this page is showing.
    m_pSheet->PostWizardButtons(CWizardSheet::kNext);
}

// When the static hook is set it replaces the message box for all pages and receives only the
// text, not the icon.
void CWorkspacePage::ShowMessage(const std::string& text, long icon) {
    if (s_showMessage)
        s_showMessage(text);
    else
        wxMessageBox(wxString::FromUTF8(text), "Workspace Wizard", wxOK | icon, this);
}

// Copies both fields into the members before checking, so after a failure they hold the rejected
// text. m_strPath and the event log's name change only on success.
bool CWorkspacePage::OnWizardNext() {
    m_strLocation = m_pLocation->GetValue().utf8_string();
    m_strName = m_pName->GetValue().utf8_string();
    const NewWorkspaceResult r = CheckNewWorkspace(m_strLocation, m_strName);
    switch (r.result) {
    case NewWorkspaceCheck::Ok:
        m_strPath = r.path;
        if (m_setEventLogName)
            m_setEventLogName(m_strName);
        return true;
    case NewWorkspaceCheck::BadName:
        ShowMessage(r.message, wxICON_WARNING);
        // A bad name or location returns the focus to its field with the text selected, ready to
        // be overtyped. The last two failures concern the resulting file rather than one field, so
        // they leave the focus alone.
        m_pName->SetFocus();
        m_pName->SelectAll();
        return false;
    case NewWorkspaceCheck::BadLocation:
        ShowMessage(r.message, wxICON_WARNING);
        m_pLocation->SetFocus();
        m_pLocation->SelectAll();
        return false;
    case NewWorkspaceCheck::Exists:
    case NewWorkspaceCheck::CannotCreate:
        ShowMessage(r.message, wxICON_WARNING);
        return false;
    }
    // Reached only for a result outside the listed cases, which keeps the user on the page.
    return false;
}
