/*
 * Builds two option pages and carries their values between the page objects and the controls. Each
 * page runs the same cycle: CreatePanel makes the controls and ends in FinishPanel, which fills
 * them; an edit calls Changed; TransferFromPanel reads the controls back into the values; the base
 * class's OnApply then hands them to m_apply and refills the controls. Controls are found by id
 * below m_pPanel, so a null m_pPanel means there is nothing to read or fill. Values are filled in
 * without events and edits are reported through them, which keeps a refill from marking the page
 * as changed.
 */
#include "enginepages.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "controls.h"

namespace {

// Counted in characters, not bytes: a name of 128 letters "é" passes, and TextOf returns it as 256
// bytes of UTF-8.
constexpr int kMaxPathText = 128;

// The callback is copied into the handler, so it lives as long as the control. The text event
// comes for typing and for SetValue, but not for ChangeValue; the helpers below rely on that
// difference.
wxTextCtrl* Edit(wxWindow* parent, int id, int width, std::function<void()> changed) {
    auto* t = new wxTextCtrl(parent, id, wxEmptyString, wxDefaultPosition, wxSize(width, -1));
    t->Bind(wxEVT_TEXT, [changed](wxCommandEvent&) { changed(); });
    return t;
}

// A click sends this event; SetValue from code does not, so code that ticks a box must call
// Changed itself if the edit is to count.
wxCheckBox* Check(wxWindow* parent, int id, const char* label, std::function<void()> changed) {
    auto* c = new wxCheckBox(parent, id, label);
    c->Bind(wxEVT_CHECKBOX, [changed](wxCommandEvent&) { changed(); });
    return c;
}

// "label  [edit] [...]" in a two-column grid.
void AddRow(wxWindow* parent, wxFlexGridSizer* grid, const char* label, wxWindow* field,
            wxWindow* extra = nullptr) {
    // Two Add calls make one row of the grid. The field and its extra button share a nested sizer,
    // since a third cell would push the following rows out of step.
    grid->Add(new wxStaticText(parent, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(field, 1, wxALIGN_CENTER_VERTICAL);
    if (extra != nullptr)
        row->Add(extra, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 4);
    grid->Add(row, 1, wxEXPAND);
}

wxButton* BrowseButton(wxWindow* parent, int id, wxTextCtrl* target) {
    auto* b = new wxButton(parent, id, "...", wxDefaultPosition, wxDefaultSize, wxBU_EXACTFIT);
    b->Bind(wxEVT_BUTTON, [parent, target](wxCommandEvent&) {
        const std::string chosen =
            SelectFolder(parent, "Select location", target->GetValue().utf8_string());
        // An empty result leaves the location as it was. SetValue is used rather than ChangeValue
        // because its event marks the page as changed.
        if (!chosen.empty())
            target->SetValue(wxString::FromUTF8(chosen));
    });
    return b;
}

// The "File name:" and "Location:" [...] rows of both pages.
wxFlexGridSizer* NameAndLocation(wxWindow* box, int nameId, int locationId, int browseId,
                                 const std::function<void()>& changed) {
    // Two columns; the second takes up spare width, so the labels keep theirs. A caller may add
    // more rows, two cells at a time, as the event page does for the file size.
    auto* grid = new wxFlexGridSizer(2, 6, 8);
    grid->AddGrowableCol(1);
    auto* name = Edit(box, nameId, 220, changed);
    name->SetMaxLength(kMaxPathText);
    AddRow(box, grid, "File &name:", name);
    auto* location = Edit(box, locationId, 220, changed);
    location->SetMaxLength(kMaxPathText);
    AddRow(box, grid, "&Location:", location, BrowseButton(box, browseId, location));
    return grid;
}

CStaticInfo* StatusBox(wxWindow* panel, wxSizer* top, int id) {
    auto* info = new wxStaticBoxSizer(wxVERTICAL, panel, "Info");
    auto* status =
        new CStaticInfo(info->GetStaticBox(), id, wxEmptyString, wxDefaultPosition, wxSize(-1, 20));
    info->Add(status, 0, wxEXPAND | wxALL, 4);
    top->Add(info, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);
    return status;
}

void EnableAll(wxWindow* panel, std::initializer_list<int> ids, bool enable) {
    if (panel == nullptr)
        return;
    for (int id : ids)
        if (wxWindow* w = panel->FindWindow(id))
            w->Enable(enable);
}

std::string TextOf(wxWindow* panel, int id) {
    auto* t = wxDynamicCast(panel->FindWindow(id), wxTextCtrl);
    return t != nullptr ? t->GetValue().utf8_string() : std::string();
}

bool Checked(wxWindow* panel, int id) {
    auto* c = wxDynamicCast(panel->FindWindow(id), wxCheckBox);
    return c != nullptr && c->GetValue();
}

void SetText(wxWindow* panel, int id, const std::string& text) {
    // ChangeValue sends no text event, so filling a field does not mark the page as changed.
    if (auto* t = wxDynamicCast(panel->FindWindow(id), wxTextCtrl))
        t->ChangeValue(wxString::FromUTF8(text));
}

void SetCheck(wxWindow* panel, int id, int value) {
    if (auto* c = wxDynamicCast(panel->FindWindow(id), wxCheckBox))
        c->SetValue(value != 0);
}

// The folder with a separator at its end (the defaults add a subfolder).
std::string WithSeparator(std::string folder) {
    // "/data" becomes "/data/", "/data/" stays, and an empty folder stays empty, so the default
    // made from it is a relative path such as "Log/" and not "/Log/".
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

} // namespace

void ShowPageStatus(CStaticInfo* line, const std::function<PageStatus()>& source) {
    if (line == nullptr)
        return;
    const PageStatus s = source ? source() : PageStatus{};
    line->SetHighlight(s.error);
    line->SetLabel(wxString::FromUTF8(s.text));
    // A long error is cut at the page's edge: the whole text on hover.
    line->SetToolTip(wxString::FromUTF8(s.text));
}

// Runs last in CreatePanel, once the controls exist and m_pPanel is set. The two clearing steps
// come after the fill, so a fresh panel starts unmodified.
template <class Values> wxWindow* COptionSectionPage<Values>::FinishPanel() {
    UpdateControls();
    // The read-only state is asked again each time the page comes into view, not just once when it
    // is built; Skip passes the event on to other handlers.
    m_pPanel->Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
        if (e.IsShown())
            ApplyEnables();
        e.Skip();
    });
    ApplyEnables();
    SetModified(false);
    // Two flags are kept: SetModified drives the sheet's Apply button, while this one decides in
    // OnApply whether m_apply is called. It needs "this->" because it comes from the template
    // parameter.
    this->modified = false;
    return m_pPanel;
}

// FinishPanel is defined here and not in the header, so each value type in use has to be
// instantiated here, below the definition; a page with a new type fails to link without its own
// line.
template class COptionSectionPage<EventMngPageValues>;
template class COptionSectionPage<EngineGeneralPageValues>;

// --- Event Manager ---

wxWindow* CEventMngPage::CreatePanel(wxWindow* parent) {
    auto* panel = new wxPanel(parent);
    m_pPanel = panel;
    auto changed = [this] { Changed(); };
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* log = new wxStaticBoxSizer(wxVERTICAL, panel, "Event log");
    wxWindow* box = log->GetStaticBox();
    auto* grid = NameAndLocation(box, IDC_FILE_NAME, IDC_LOCATION, IDC_BROWSE, changed);
    auto* size = Edit(box, IDC_FILE_SIZE, 80, changed);
    auto* sizeRow = new wxBoxSizer(wxHORIZONTAL);
    sizeRow->Add(size, 0, wxALIGN_CENTER_VERTICAL);
    sizeRow->Add(new wxStaticText(box, wxID_ANY, "KB"), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
    grid->Add(new wxStaticText(box, wxID_ANY, "File &size:"), 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(sizeRow);
    log->Add(grid, 0, wxEXPAND | wxALL, 6);
    log->Add(Check(box, IDC_SAVE_TO_FILE, "&Save events to file", changed), 0, wxALL, 6);
    top->Add(log, 0, wxEXPAND | wxALL, 8);

    auto* sources = new wxStaticBoxSizer(wxVERTICAL, panel, "Event sources");
    wxWindow* sbox = sources->GetStaticBox();
    auto* all = new wxRadioButton(sbox, IDC_SOURCES_ALL, "&All objects and events",
                                  wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    auto* custom = new wxRadioButton(sbox, IDC_SOURCES_CUSTOM,
                                     "&Custom (select sources in event source window)");
    all->Bind(wxEVT_RADIOBUTTON, [changed](wxCommandEvent&) { changed(); });
    custom->Bind(wxEVT_RADIOBUTTON, [changed](wxCommandEvent&) { changed(); });
    custom->Disable(); // the sources are chosen in the event source window
    sources->Add(all, 0, wxALL, 4);
    sources->Add(custom, 0, wxALL, 4);
    top->Add(sources, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

    m_pStatus = StatusBox(panel, top, IDC_STATUS);

    auto* defaults = new wxButton(panel, IDC_DEFAULTS, "Set &default values");
    defaults->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { SetDefaults(); });
    top->Add(defaults, 0, wxALIGN_RIGHT | wxALL, 8);
    panel->SetSizer(top);
    return FinishPanel();
}

void CEventMngPage::ApplyEnables() {
    // A missing m_readOnly counts as writable. IDC_SOURCES_CUSTOM is not in the list, since
    // enabling it would undo the Disable in CreatePanel.
    const bool enable = !(m_readOnly && m_readOnly());
    EnableAll(m_pPanel,
              {IDC_SAVE_TO_FILE, IDC_FILE_NAME, IDC_LOCATION, IDC_FILE_SIZE, IDC_BROWSE,
               IDC_DEFAULTS, IDC_SOURCES_ALL},
              enable);
}

void CEventMngPage::UpdateControls() {
    if (m_pPanel == nullptr)
        return;
    SetText(m_pPanel, IDC_FILE_NAME, fileName);
    SetText(m_pPanel, IDC_LOCATION, folder);
    SetText(m_pPanel, IDC_FILE_SIZE, std::to_string(fileSize));
    SetCheck(m_pPanel, IDC_SAVE_TO_FILE, saveToFile);
    // The value 1 picks Custom and anything else picks All. Setting one button clears the other,
    // and works on the disabled one too.
    if (auto* r =
            wxDynamicCast(m_pPanel->FindWindow(sources == 1 ? IDC_SOURCES_CUSTOM : IDC_SOURCES_ALL),
                          wxRadioButton))
        r->SetValue(true);
    UpdateStatus();
}

// Changes the controls and not the stored values, which follow in TransferFromPanel; cancelling
// the sheet before that drops the defaults.
void CEventMngPage::SetDefaults() {
    if (m_pPanel == nullptr)
        return;
    SetText(m_pPanel, IDC_FILE_NAME, "");
    SetText(m_pPanel, IDC_LOCATION, WithSeparator(m_baseFolder ? m_baseFolder() : "") + "Log/");
    SetText(m_pPanel, IDC_FILE_SIZE, "64");
    SetCheck(m_pPanel, IDC_SAVE_TO_FILE, 0);
    if (auto* r = wxDynamicCast(m_pPanel->FindWindow(IDC_SOURCES_ALL), wxRadioButton))
        r->SetValue(true);
    // The setters above send no events, so the change is reported by hand.
    Changed();
}

bool CEventMngPage::TransferFromPanel() {
    if (m_pPanel == nullptr)
        return true;
    long size = 0;
    auto* sizeEdit = wxDynamicCast(m_pPanel->FindWindow(IDC_FILE_SIZE), wxTextCtrl);
    const wxString sizeText = sizeEdit ? sizeEdit->GetValue().Strip(wxString::both) : wxString();
    // Runs before any value is stored, so a refused size leaves the page's values as they were. "
    // 64 " passes after the strip; "64 KB", an empty field and -1 do not. The upper limit,
    // 2147483647, is the largest int, which makes the cast below exact.
    if (!sizeText.ToLong(&size) || size < 0 || size > 0x7FFFFFFF) {
        wxMessageBox("Please enter an integer.", "Event Manager", wxOK | wxICON_EXCLAMATION,
                     m_pPanel);
        if (sizeEdit != nullptr) {
            sizeEdit->SetFocus();
            sizeEdit->SelectAll();
        }
        return false;
    }
    fileName = TextOf(m_pPanel, IDC_FILE_NAME);
    folder = TextOf(m_pPanel, IDC_LOCATION);
    fileSize = static_cast<int>(size);
    saveToFile = Checked(m_pPanel, IDC_SAVE_TO_FILE) ? 1 : 0;
    auto* custom = wxDynamicCast(m_pPanel->FindWindow(IDC_SOURCES_CUSTOM), wxRadioButton);
    sources = custom != nullptr && custom->GetValue() ? 1 : 0;
    return true;
}

// --- the engine's General page ---

wxWindow* CEngineGeneralPage::CreatePanel(wxWindow* parent) {
    auto* panel = new wxPanel(parent);
    m_pPanel = panel;
    auto changed = [this] { Changed(); };
    auto* top = new wxBoxSizer(wxVERTICAL);

    auto* workspace = new wxStaticBoxSizer(wxVERTICAL, panel, "Workspace");
    wxWindow* box = workspace->GetStaticBox();
    auto* grid = NameAndLocation(box, IDC_FILE_NAME, IDC_LOCATION, IDC_BROWSE, changed);
    workspace->Add(grid, 0, wxEXPAND | wxALL, 6);
    workspace->Add(Check(box, IDC_SAVE_ON_CLOSE, "Save workspace on &close", changed), 0, wxALL, 6);
    top->Add(workspace, 0, wxEXPAND | wxALL, 8);

    auto* security = new wxStaticBoxSizer(wxVERTICAL, panel, "Security");
    wxWindow* sbox = security->GetStaticBox();
    security->Add(Check(sbox, IDC_USER_AUTHORIZATION, "&User authorization", changed), 0, wxALL, 4);
    security->Add(Check(sbox, IDC_ENCRYPT, "&Encrypt connection", changed), 0, wxALL, 4);
    top->Add(security, 0, wxEXPAND | wxLEFT | wxRIGHT, 8);

    m_pStatus = StatusBox(panel, top, IDC_STATUS);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* save = new wxButton(panel, IDC_SAVE_NOW, "&Save");
    // Acts at once and does not read the controls, so edits not yet applied are not passed along.
    save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (m_saveNow)
            m_saveNow();
    });
    auto* defaults = new wxButton(panel, IDC_DEFAULTS, "Set &default values");
    defaults->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { SetDefaults(); });
    buttons->Add(save, 0, wxRIGHT, 8);
    buttons->Add(defaults);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 8);
    panel->SetSizer(top);
    return FinishPanel();
}

void CEngineGeneralPage::ApplyEnables() {
    const bool enable = !(m_readOnly && m_readOnly());
    EnableAll(m_pPanel,
              {IDC_SAVE_ON_CLOSE, IDC_USER_AUTHORIZATION, IDC_ENCRYPT, IDC_FILE_NAME, IDC_LOCATION,
               IDC_DEFAULTS, IDC_BROWSE, IDC_SAVE_NOW},
              enable);
}

void CEngineGeneralPage::UpdateControls() {
    if (m_pPanel == nullptr)
        return;
    SetText(m_pPanel, IDC_FILE_NAME, workspaceName);
    SetText(m_pPanel, IDC_LOCATION, folder);
    SetCheck(m_pPanel, IDC_SAVE_ON_CLOSE, saveOnClose);
    SetCheck(m_pPanel, IDC_USER_AUTHORIZATION, userAuthorization);
    SetCheck(m_pPanel, IDC_ENCRYPT, encryptConnection);
    UpdateStatus();
}

void CEngineGeneralPage::SetDefaults() {
    if (m_pPanel == nullptr)
        return;
    SetText(m_pPanel, IDC_FILE_NAME, "TvEngine.tmw");
    SetText(m_pPanel, IDC_LOCATION,
            WithSeparator(m_workingFolder ? m_workingFolder() : "") + "Map/");
    for (int id : {IDC_SAVE_ON_CLOSE, IDC_USER_AUTHORIZATION, IDC_ENCRYPT})
        SetCheck(m_pPanel, id, 1);
    Changed();
}

bool CEngineGeneralPage::TransferFromPanel() {
    if (m_pPanel == nullptr)
        return true;
    // Nothing here is validated, so this page never keeps the sheet open.
    workspaceName = TextOf(m_pPanel, IDC_FILE_NAME);
    folder = TextOf(m_pPanel, IDC_LOCATION);
    saveOnClose = Checked(m_pPanel, IDC_SAVE_ON_CLOSE) ? 1 : 0;
    userAuthorization = Checked(m_pPanel, IDC_USER_AUTHORIZATION) ? 1 : 0;
    encryptConnection = Checked(m_pPanel, IDC_ENCRYPT) ? 1 : 0;
    return true;
}
