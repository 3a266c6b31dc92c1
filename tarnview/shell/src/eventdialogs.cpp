// The Find dialog, the event viewer's settings page, the "Event Viewers"
// page with its Add dialog, and the Event Properties dialog.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/combobox.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "app.h"
#include "engine/registry.h"
#include "eventviewui.h"
#include "mainframe.h"

namespace {

// Indexed by event class in the loops over kClasses, which also read the check boxes back by
// position; the order here must match the class numbers.
const char* const kClassNames[] = {"OK", "Unknown", "Informational", "Warning", "Critical"};
const char* const kColumnTitles[] = {"Type", "Date", "Time", "Source", "Message"};

// A check list as tall as its rows: every choice in view without scrolling
// (a check row is a little taller than a line of text).
void FitRows(wxCheckListBox* list) {
    // Counts the rows present now, so it has to run after the list is filled. With a character
    // height of 16, five rows give 5 * (16 + 8) + 6 = 126 pixels; the minimum width is kept.
    const int rows = static_cast<int>(list->GetCount());
    list->SetMinSize(wxSize(list->GetMinSize().x, rows * (list->GetCharHeight() + 8) + 6));
}

void Warn(wxWindow* parent, const std::string& text, const char* caption) {
    wxMessageBox(wxString::FromUTF8(text), caption, wxOK | wxICON_WARNING, parent);
}

// An event viewer as the Find dialog's target.
class CEventViewTarget : public IFindTarget {
public:
    // Borrows the view: it must stay alive as long as the dialog can still search through this
    // target.
    explicit CEventViewTarget(CEventView* view) : m_pView(view) {}
    bool FindNext(const std::string& name, int options, plat::DWORD statusMask, bool forward,
                  bool repeated) override {
        int row = -1;
        if (!m_pView->FindInView(name, options, statusMask, forward, repeated, &row))
            return false;
        m_pView->SelectRow(row);
        return true;
    }
    void ResetSearch() override { m_pView->ResetFindPosition(); }

private:
    CEventView* m_pView;
};

// The link icons: a plug for the event manager, a clock for history; a
// dot when others follow.
wxBitmap LinkIcon(int index) {
    // The index holds two facts: its parity picks the plug (even) or the clock (odd), and 2 or
    // more adds the dot. So 0 is a plug, 1 a clock, 2 a plug with a dot and 3 a clock with a dot.
    wxBitmap bmp(16, 16);
    wxMemoryDC dc(bmp);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    dc.SetPen(*wxBLACK_PEN);
    if (index % 2 == 0) {
        dc.SetBrush(wxBrush(wxColour(0, 120, 200)));
        dc.DrawRectangle(3, 5, 8, 7);
        dc.DrawLine(11, 8, 15, 8);
    } else {
        dc.SetBrush(wxBrush(wxColour(240, 240, 200)));
        dc.DrawEllipse(2, 2, 11, 11);
        dc.DrawLine(7, 7, 7, 4);
        dc.DrawLine(7, 7, 10, 7);
    }
    if (index >= 2) {
        dc.SetBrush(wxBrush(wxColour(210, 0, 0)));
        dc.DrawEllipse(11, 11, 5, 5);
    }
    // The bitmap has to be out of the device context before it is used elsewhere.
    dc.SelectObject(wxNullBitmap);
    return bmp;
}

wxImageList* MakeLinkImages() {
    // A picture's place in the list is its LinkIcon index, so the order of the loop matters. The
    // caller owns the result: the viewers page deletes it itself, the add dialog hands it to its
    // list control.
    auto* images = new wxImageList(16, 16, true, 4);
    for (int i = 0; i < 4; ++i)
        images->Add(LinkIcon(i));
    return images;
}

void AddLinkColumns(wxListCtrl* list, int width) {
    // The three widths add up to the whole: 420 gives 168, 84 and 168.
    list->AppendColumn("Name", wxLIST_FORMAT_LEFT, width * 2 / 5);
    list->AppendColumn("Source", wxLIST_FORMAT_LEFT, width / 5);
    list->AppendColumn("Link", wxLIST_FORMAT_LEFT, width * 2 / 5);
}

} // namespace

// --- the Find dialog's saved state ---

shell::CFindState& FindDialogState() {
    // One state serves the whole process and is read from the registry at the first call. The flag
    // is set before the read, so a missing or unreadable entry is not tried again and the state
    // keeps its defaults.
    static shell::CFindState state;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        std::vector<plat::BYTE> bytes;
        if (RegistrySettings.ReadBinary("Options", "FindDlg", &bytes) == 1)
            state.FromBytes(bytes.data(), bytes.size());
    }
    return state;
}

void SaveFindDialogState() {
    // Going through FindDialogState loads the stored state first if nothing has used it yet, so a
    // save without a search writes the old choices back rather than the defaults.
    const std::vector<plat::BYTE> bytes = FindDialogState().ToBytes();
    RegistrySettings.WriteBinary("Options", "FindDlg", bytes.data(),
                                 static_cast<plat::DWORD>(bytes.size()));
}

// --- CFindDlg ---

CFindDlg::CFindDlg(wxWindow* parent, shell::CFindState& state)
    : wxDialog(parent, wxID_ANY, "Find"), m_state(state) {
    auto* top = new wxBoxSizer(wxHORIZONTAL);
    auto* left = new wxBoxSizer(wxVERTICAL);
    left->Add(new wxStaticText(this, wxID_ANY, "Source &name:"), 0, wxALL, 4);
    m_pName = new wxComboBox(this, IDC_NAME, "", wxDefaultPosition, wxSize(240, -1));
    left->Add(m_pName, 0, wxEXPAND | wxLEFT | wxRIGHT, 4);
    auto* options = new wxStaticBoxSizer(wxVERTICAL, this, "Options");
    m_pWhole = new wxCheckBox(options->GetStaticBox(), IDC_WHOLE, "Match &whole name only");
    m_pSubmaps = new wxCheckBox(options->GetStaticBox(), IDC_SUBMAPS, "&Include submaps");
    m_pStatus = new wxCheckBox(options->GetStaticBox(), IDC_STATUS, "Match object &status");
    m_pStatusList = new wxCheckListBox(options->GetStaticBox(), IDC_STATUS_LIST);
    for (wxWindow* w : {static_cast<wxWindow*>(m_pWhole), static_cast<wxWindow*>(m_pSubmaps),
                        static_cast<wxWindow*>(m_pStatus), static_cast<wxWindow*>(m_pStatusList)})
        options->Add(w, 0, wxEXPAND | wxALL, 3);
    left->Add(options, 1, wxEXPAND | wxALL, 4);
    top->Add(left, 1, wxEXPAND);
    auto* buttons = new wxBoxSizer(wxVERTICAL);
    auto* next = new wxButton(this, IDC_NEXT, "Find &Next");
    next->SetDefault();
    buttons->Add(next, 0, wxEXPAND | wxALL, 4);
    buttons->Add(new wxButton(this, IDC_PREVIOUS, "Find &Previous"), 0, wxEXPAND | wxALL, 4);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Close"), 0, wxEXPAND | wxALL, 4);
    top->Add(buttons, 0, wxALL, 4);
    SetSizerAndFit(top);

    // Initial state: a new run, the history, the options and statuses.
    m_state.m_nDirection = 0;
    for (const std::string& h : m_state.m_history)
        m_pName->Append(wxString::FromUTF8(h));
    m_pWhole->SetValue((m_state.m_nOptions & shell::kFindWholeName) != 0);
    m_pSubmaps->SetValue((m_state.m_nOptions & shell::kFindSubmaps) != 0);
    m_pStatus->SetValue((m_state.m_nOptions & shell::kFindStatus) != 0);
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k) {
        m_pStatusList->Append(kClassNames[k]);
        m_pStatusList->Check(static_cast<unsigned>(k), m_state.m_checked[k] != 0);
    }
    FitRows(m_pStatusList);
    m_pSubmaps->Show(m_state.m_nMode == shell::CFindState::kModeTree);
    GetSizer()->SetSizeHints(this);
    ResetSearch();

    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { FindNext(true); }, IDC_NEXT);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { FindNext(false); }, IDC_PREVIOUS);
    Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { CloseDialog(); }, wxID_CANCEL);
    // Typing and picking from the list arrive as different events, and either one makes it a new
    // search. They are bound after the fill, so the setup itself does not trigger them.
    Bind(
        wxEVT_TEXT, [this](wxCommandEvent&) { ResetSearch(); }, IDC_NAME);
    Bind(
        wxEVT_COMBOBOX, [this](wxCommandEvent&) { ResetSearch(); }, IDC_NAME);
}

CFindDlg::~CFindDlg() = default;

bool CFindDlg::SetEventView(CEventView* view) {
    // A null view is refused and leaves the current target in place.
    if (view == nullptr)
        return false;
    m_state.m_nMode = shell::CFindState::kModeEvents;
    // The dialog owns this adapter, while m_pTarget is the plain pointer used for searching;
    // replacing the adapter destroys the former one, so the pointer is set again right away.
    m_ownTarget = std::make_unique<CEventViewTarget>(view);
    m_pTarget = m_ownTarget.get();
    m_pSubmaps->Show(false);
    GetSizer()->SetSizeHints(this);
    return true;
}

void CFindDlg::SetTarget(int mode, IFindTarget* target) {
    m_state.m_nMode = mode;
    // Drops an adapter left by SetEventView; m_pTarget may point at it and is overwritten next.
    // The new target stays the caller's and has to outlive its use here.
    m_ownTarget.reset();
    m_pTarget = target;
    m_pSubmaps->Show(mode == shell::CFindState::kModeTree);
    GetSizer()->SetSizeHints(this);
}

void CFindDlg::ResetSearch() {
    // The search position lives in the target and the counters in the state, so a new run has to
    // reset both. With no target just the counters go.
    if (m_pTarget != nullptr)
        m_pTarget->ResetSearch();
    m_state.ResetCounters();
}

void CFindDlg::CollectChecks() {
    m_state.SetOptions(m_pWhole->GetValue(), m_pStatus->GetValue(), m_pSubmaps->GetValue());
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k)
        m_state.m_checked[k] = m_pStatusList->IsChecked(static_cast<unsigned>(k)) ? 1 : 0;
}

// The direction test compares with the opposite way: 2 stands for backward and 1 for forward, so
// Previous and then Next resets the search, while Next twice goes on with it.
void CFindDlg::FindNext(bool forward) {
    if (CMainFrame* f = MainFrame())
        f->SetStatusText("");
    // A change of direction starts a new run from the selected row.
    if (m_state.m_nDirection == (forward ? 2 : 1))
        ResetSearch();
    // Has to come after a possible reset, because it tells the first search of a run from a
    // repeated one.
    const bool repeated = m_state.BeginFind(forward);
    const std::string name = m_pName->GetValue().utf8_string();
    if (m_state.AddToHistory(name))
        m_pName->Insert(wxString::FromUTF8(name), 0);
    // The options and the mask passed below are read from the state, so the boxes go into it
    // first.
    CollectChecks();
    if (m_pTarget != nullptr &&
        !m_pTarget->FindNext(name, m_state.m_nOptions, m_state.StatusMask(), forward, repeated)) {
        wxBell();
        const std::string text = m_state.NotFoundText(forward, repeated, name);
        // A miss on the first search of a run gets a message box; later misses, such as running
        // past the last hit, just show in the status bar.
        if (!repeated)
            Warn(this, text, "Find");
        else if (CMainFrame* f = MainFrame())
            f->SetStatusText(text);
    }
    // Runs after a hit and a miss alike, and also with no target.
    m_state.EndFind(forward);
}

void CFindDlg::CloseDialog() {
    // The choices survive the dialog; the name is not read.
    CollectChecks();
    // A dialog shown without ShowModal is hidden and not destroyed, so it can be shown again with
    // its target and list.
    if (IsModal())
        EndModal(wxID_CANCEL);
    else
        Hide();
}

// --- CEventViewPage ---

void CEventViewPage::SetEnables(int customEnabled, int sizeEnabled) {
    // Just stores the flags. CreatePanel reads the size flag while it builds the cache field, so
    // this must be called before the sheet is built.
    m_bCustomEnabled = customEnabled;
    m_bSizeEnabled = sizeEnabled;
}

wxString CEventViewPage::GetTitle() const {
    return wxString::FromUTF8(m_pView->GetViewerName());
}

wxWindow* CEventViewPage::CreatePanel(wxWindow* parent) {
    auto* panel = new wxPanel(parent);
    m_pPanel = panel;
    // The controls are filled from one EventViewPageInput, and TransferFromPanel gives the same
    // structure back to the view; a new setting needs a place in both methods.
    const shell::EventViewPageInput in =
        shell::PageInputFrom(m_pView->Model(), m_pView->m_pageData);
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* view = new wxStaticBoxSizer(wxHORIZONTAL, panel, "View");
    auto* colBox = new wxBoxSizer(wxVERTICAL);
    colBox->Add(new wxStaticText(view->GetStaticBox(), wxID_ANY, "&Columns:"));
    m_pColumns =
        new wxCheckListBox(view->GetStaticBox(), IDC_COLUMNS, wxDefaultPosition, wxSize(140, -1));
    colBox->Add(m_pColumns, 1, wxEXPAND);
    auto* classBox = new wxBoxSizer(wxVERTICAL);
    classBox->Add(new wxStaticText(view->GetStaticBox(), wxID_ANY, "&Events:"));
    m_pClasses =
        new wxCheckListBox(view->GetStaticBox(), IDC_CLASSES, wxDefaultPosition, wxSize(140, -1));
    classBox->Add(m_pClasses, 1, wxEXPAND);
    view->Add(colBox, 1, wxEXPAND | wxALL, 4);
    view->Add(classBox, 1, wxEXPAND | wxALL, 4);
    top->Add(view, 0, wxEXPAND | wxALL, 4);
    for (int k = 0; k < shell::CEventListModel::kColumnKinds; ++k) {
        m_pColumns->Append(kColumnTitles[k]);
        m_pColumns->Check(static_cast<unsigned>(k), in.shown[k] != 0);
    }
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k) {
        m_pClasses->Append(kClassNames[k]);
        m_pClasses->Check(static_cast<unsigned>(k), in.classEnabled[k] != 0);
    }
    FitRows(m_pColumns);
    FitRows(m_pClasses);

    auto* sources = new wxStaticBoxSizer(wxVERTICAL, panel, "Event sources");
    m_pAll = new wxRadioButton(sources->GetStaticBox(), IDC_SOURCE_ALL, "&All objects and events",
                               wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_pCustom = new wxRadioButton(sources->GetStaticBox(), IDC_SOURCE_CUSTOM,
                                  "&Custom (select sources in event source window)");
    (in.sourceChoice == 1 ? m_pCustom : m_pAll)->SetValue(true);
    // Sources are chosen in the event-sources window, not here.
    m_pCustom->Enable(false);
    sources->Add(m_pAll, 0, wxALL, 2);
    sources->Add(m_pCustom, 0, wxALL, 2);
    top->Add(sources, 0, wxEXPAND | wxALL, 4);

    auto* cache = new wxStaticBoxSizer(wxHORIZONTAL, panel, "Cache file");
    // The size stays text on this page: what is typed goes to ApplyPageInput unparsed, and a
    // refusal comes back as its error.
    m_pCache = new wxTextCtrl(cache->GetStaticBox(), IDC_CACHE, wxString::FromUTF8(in.cacheText));
    m_pCache->Enable(m_bSizeEnabled != 0);
    // A number's field with its unit beside it, not across the page.
    m_pCache->SetMinSize(wxSize(m_pCache->GetTextExtent("0000000000").x + 24, -1));
    cache->Add(m_pCache, 0, wxALL, 2);
    cache->Add(new wxStaticText(cache->GetStaticBox(), wxID_ANY, "KB"), 0,
               wxALIGN_CENTER_VERTICAL | wxLEFT, 6);
    top->Add(cache, 0, wxEXPAND | wxALL, 4);

    auto* dates = new wxStaticBoxSizer(wxVERTICAL, panel, "Date and time");
    auto* grid = new wxFlexGridSizer(2, 4, 4);
    m_pFrom = new wxCheckBox(dates->GetStaticBox(), IDC_FROM, "&From");
    m_pFromTime =
        new wxTextCtrl(dates->GetStaticBox(), IDC_FROM_TIME, wxString::FromUTF8(in.fromText),
                       wxDefaultPosition, wxSize(200, -1));
    m_pTo = new wxCheckBox(dates->GetStaticBox(), IDC_TO, "&To");
    m_pToTime = new wxTextCtrl(dates->GetStaticBox(), IDC_TO_TIME, wxString::FromUTF8(in.toText),
                               wxDefaultPosition, wxSize(200, -1));
    m_pFrom->SetValue(in.fromEnabled);
    m_pTo->SetValue(in.toEnabled);
    grid->Add(m_pFrom, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(m_pFromTime, 1, wxEXPAND);
    grid->Add(m_pTo, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(m_pToTime, 1, wxEXPAND);
    dates->Add(grid, 0, wxEXPAND | wxALL, 2);
    top->Add(dates, 0, wxEXPAND | wxALL, 4);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(panel, IDC_DEFAULTS, "Set &default values"), 0, wxALL, 4);
    auto* sounds = new wxButton(panel, IDC_SOUNDS, "E&vent sounds...");
    // Log files and history viewers never sound.
    sounds->Enable(m_bSoundsEditable != 0);
    // The sounds dialog is given the view's own m_alarm, not a value held by this page, and
    // closing it does not mark the page as modified.
    sounds->Bind(wxEVT_BUTTON, [this, panel](wxCommandEvent&) {
        CEventSoundsDlg dlg(panel, m_pView->m_alarm);
        dlg.ShowModal();
    });
    buttons->Add(sounds, 0, wxALL, 4);
    top->Add(buttons);
    panel->SetSizerAndFit(top);

    // Command events rise from the controls to the panel, so one handler for each event type
    // covers them all. Binding comes after the fill, so the filling leaves the page unmodified.
    const auto modified = [this](wxCommandEvent& e) {
        e.Skip();
        SetModified(true);
    };
    panel->Bind(wxEVT_CHECKLISTBOX, modified);
    panel->Bind(wxEVT_CHECKBOX, modified);
    panel->Bind(wxEVT_RADIOBUTTON, modified);
    panel->Bind(wxEVT_TEXT, modified);
    panel->Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { SetDefaults(); }, IDC_DEFAULTS);
    return panel;
}

void CEventViewPage::SetDefaults() {
    if (m_pPanel == nullptr)
        return;
    // The date fields and their boxes are not touched. As with any edit, the view changes when the
    // page is transferred.
    m_pCache->SetValue("64");
    m_pAll->SetValue(true);
    for (unsigned k = 0; k < m_pColumns->GetCount(); ++k)
        m_pColumns->Check(k, true);
    for (unsigned k = 0; k < m_pClasses->GetCount(); ++k)
        m_pClasses->Check(k, true);
    // The check boxes and the radio button send no event when set from code, so the page is marked
    // here.
    SetModified(true);
}

bool CEventViewPage::TransferFromPanel() {
    if (m_pPanel == nullptr)
        return true;
    shell::EventViewPageInput in;
    for (int k = 0; k < shell::CEventListModel::kColumnKinds; ++k)
        in.shown[k] = m_pColumns->IsChecked(static_cast<unsigned>(k)) ? 1 : 0;
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k)
        in.classEnabled[k] = m_pClasses->IsChecked(static_cast<unsigned>(k)) ? 1 : 0;
    in.fromEnabled = m_pFrom->GetValue();
    in.toEnabled = m_pTo->GetValue();
    in.fromText = m_pFromTime->GetValue().utf8_string();
    in.toText = m_pToTime->GetValue().utf8_string();
    in.cacheText = m_pCache->GetValue().utf8_string();
    in.sourceChoice = m_pCustom->GetValue() ? 1 : 0;
    // This is where the view changes: the values go straight to it and are not held in the page.
    // On refusal the modified mark stays, and false keeps the sheet open with the operator's text
    // still in the fields.
    const shell::PageApplyResult r = m_pView->ApplyPageInput(in);
    if (!r.ok) {
        Warn(m_pPanel, r.error, "Event Viewer");
        return false;
    }
    SetModified(false);
    return true;
}

// --- CEventViewersPage ---

void ShowEventViewersProperties(wxWindow* parent, CEventBar* bar) {
    if (bar == nullptr || !Application().IsWorkspaceOpen())
        return;
    // Made before the sheet: the sheet lets go of its pages when it goes.
    CEventViewersPage viewers(bar);
    CPropertiesDlg sheet("Properties", parent);
    sheet.AddPage(&viewers);
    sheet.DoModal();
}

wxWindow* CEventViewersPage::CreatePanel(wxWindow* parent) {
    auto* panel = new wxPanel(parent);
    m_pPanel = panel;
    auto* top = new wxBoxSizer(wxVERTICAL);
    m_pList = new wxListCtrl(panel, IDC_LIST, wxDefaultPosition, wxSize(420, 200),
                             wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_EDIT_LABELS | wxBORDER_SUNKEN);
    m_pImages = MakeLinkImages();
    // SetImageList leaves ownership with the page, so DetachPanel has to delete the list.
    m_pList->SetImageList(m_pImages, wxIMAGE_LIST_SMALL);
    AddLinkColumns(m_pList, 420);
    top->Add(m_pList, 1, wxEXPAND | wxALL, 6);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(panel, IDC_RENAME, "Re&name"), 0, wxALL, 4);
    buttons->Add(new wxButton(panel, IDC_REMOVE, "&Remove"), 0, wxALL, 4);
    buttons->Add(new wxButton(panel, IDC_ADD, "&Add..."), 0, wxALL, 4);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    panel->SetSizerAndFit(top);

    // Changes are refused only in a local read-only workspace.
    // A flag that cannot be read counts as set.
    m_bReadOnly = !IsRemoteWorkspace() && Application().ReadOnlyOption() != 0;
    // UpdateButtons returns early when read-only, so what is switched off here stays off.
    for (int id : {IDC_ADD, IDC_REMOVE, IDC_RENAME})
        panel->FindWindow(id)->Enable(!m_bReadOnly);
    // The order matters: the list is filled from the working copy, and the buttons depend on the
    // list's selection.
    BuildFromBar();
    FillList(m_pList);
    UpdateButtons();

    panel->Bind(
        wxEVT_BUTTON, [this](wxCommandEvent&) { OnAdd(); }, IDC_ADD);
    panel->Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            RemoveRow(
                static_cast<int>(m_pList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)));
        },
        IDC_REMOVE);
    panel->Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            const long row = m_pList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
            if (row < 0)
                return;
            // Set before EditLabel, because the begin event it raises is vetoed while this is
            // false.
            m_bRenaming = true;
            m_pList->SetFocus();
            m_pList->EditLabel(row);
        },
        IDC_RENAME);
    m_pList->Bind(wxEVT_LIST_BEGIN_LABEL_EDIT, [this](wxListEvent& e) {
        if (!m_bRenaming) {
            e.Veto();
            return;
        }
        if (wxTextCtrl* edit = m_pList->GetEditControl())
            edit->SetMaxLength(shell::CViewersWorkingCopy::kMaxName);
    });
    m_pList->Bind(wxEVT_LIST_END_LABEL_EDIT, [this](wxListEvent& e) {
        // Cleared on every ending, cancelled or not, so that the next click on a label is vetoed
        // again.
        m_bRenaming = false;
        // The refill shows the new name; the control keeps its own label.
        e.Veto();
        if (!e.IsEditCancelled())
            RenameRow(static_cast<int>(e.GetIndex()), e.GetLabel().utf8_string());
        if (m_pPanel != nullptr)
            m_pPanel->FindWindow(IDC_ADD)->SetFocus();
    });
    m_pList->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent&) { UpdateButtons(); });
    m_pList->Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { UpdateButtons(); });
    return panel;
}

void CEventViewersPage::DetachPanel() {
    // With m_pList null, later changes to the working copy still go through but skip the refill.
    // Deleting the images here pairs with the new list made in CreatePanel.
    m_pPanel = nullptr;
    m_pList = nullptr;
    delete m_pImages;
    m_pImages = nullptr;
}

void CEventViewersPage::BuildFromBar() {
    // Takes a snapshot of the bar in tab order. Edits then change the snapshot alone until
    // OnApply, so cancelling needs no undo.
    std::vector<shell::ViewerRecord> records;
    if (m_pBar != nullptr)
        for (size_t i = 0; i < m_pBar->GetPageCount(); ++i) {
            CEventView* v = m_pBar->GetViewerAt(static_cast<int>(i));
            if (v == nullptr)
                continue;
            shell::ViewerRecord r;
            r.name = v->GetViewerName();
            r.id = v->m_wViewerId;
            r.followers = static_cast<int>(v->Model().GetFollowerCount());
            r.sourceFilter = v->GetSourceFilterText();
            // A viewer counts as fed by the event manager unless its source model is found on a
            // tab. If "History" follows "Current" with id 1, its record gets connected 0 and
            // sourceId 1.
            r.connected = 1;
            if (const shell::CEventListModel* src = v->Model().GetSource())
                for (size_t j = 0; j < m_pBar->GetPageCount(); ++j)
                    if (CEventView* s = m_pBar->GetViewerAt(static_cast<int>(j));
                        s != nullptr && &s->Model() == src) {
                        r.connected = 0;
                        r.sourceId = s->m_wViewerId;
                    }
            records.push_back(r);
        }
    m_copy.Build(records);
}

void CEventViewersPage::FillList(wxListCtrl* list) const {
    // The list is a parameter so that the add dialog can show the same rows in its own control.
    // Row i is record i, which RemoveRow and RenameRow depend on; clearing the items drops the
    // selection, so the buttons need a refresh afterwards.
    list->DeleteAllItems();
    const auto& records = m_copy.Records();
    for (size_t i = 0; i < records.size(); ++i) {
        const int row = static_cast<int>(i);
        const long item =
            list->InsertItem(row, wxString::FromUTF8(records[i].name), m_copy.LinkIcon(row));
        list->SetItem(item, 1, wxString::FromUTF8(m_copy.SourceText(row)));
        list->SetItem(item, 2, wxString::FromUTF8(m_copy.LinkText(row)));
        list->SetItemData(item, records[i].id);
    }
}

void CEventViewersPage::UpdateButtons() {
    if (m_pPanel == nullptr || m_bReadOnly)
        return;
    const int row =
        static_cast<int>(m_pList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
    m_pPanel->FindWindow(IDC_REMOVE)->Enable(row >= 0 && m_copy.CanRemove(row));
    m_pPanel->FindWindow(IDC_RENAME)->Enable(row >= 0);
}

bool CEventViewersPage::AddRecord(const std::string& name, int connected, plat::WORD sourceId) {
    // Only the working copy changes here; the bar gets the viewer in OnApply.
    return Changed(m_copy.Add(name, connected, sourceId));
}

bool CEventViewersPage::RemoveRow(int row) {
    return Changed(m_copy.Remove(row));
}

bool CEventViewersPage::Changed(bool changed) {
    if (!changed)
        return false;
    SetModified(true);
    if (m_pList != nullptr) {
        FillList(m_pList);
        UpdateButtons();
    }
    return true;
}

bool CEventViewersPage::RenameRow(int row, const std::string& text) {
    const bool renamed = m_copy.Rename(row, text);
    if (renamed) {
        SetModified(true);
        if (m_pList != nullptr)
            FillList(m_pList);
    }
    UpdateButtons();
    return renamed;
}

void CEventViewersPage::OnAdd() {
    // The dialog lists the working copy, so a viewer added here and not yet applied can already be
    // chosen as a source.
    CAddEventViewerDlg dlg(m_pPanel, *this);
    if (dlg.ShowModal() == wxID_OK)
        AddRecord(dlg.m_strName, dlg.m_bConnected, dlg.m_wSourceId);
}

bool CEventViewersPage::OnApply() {
    if (m_pBar == nullptr)
        return true;
    const size_t tabsBefore = m_pBar->GetPageCount();
    // Removals come first; an id the bar no longer knows is skipped.
    for (plat::WORD id : m_copy.RemovedIds())
        if (CEventView* v = m_pBar->GetViewerById(id))
            m_pBar->RemoveViewer(v, false);
    // New viewers are added with the id they have in the working copy, so a record that names one
    // as its source still matches. Going in record order, a source listed earlier is added before
    // its follower.
    for (const shell::ViewerRecord& r : m_copy.Records()) {
        if (r.isNew)
            m_pBar->AddViewer(r.name, r.connected, r.sourceId, r.id);
        else if (CEventView* v = m_pBar->GetViewerById(r.id); v && v->GetViewerName() != r.name)
            m_pBar->RenameViewer(r.id, r.name);
    }
    // What the bar really has now, refusals included.
    BuildFromBar();
    if (m_pList != nullptr) {
        FillList(m_pList);
        UpdateButtons();
    }
    if (CMainFrame* f = MainFrame()) {
        f->m_nEventViewers = static_cast<int>(m_pBar->GetViewerCount());
        // The bar is brought up only when its first viewers arrive: 0 to 2 tabs shows it, 1 to 2
        // leaves it as it was.
        if (tabsBefore == 0 && m_pBar->GetPageCount() > 0)
            f->ShowControlBar(CMainFrame::kEventBar, true, false);
    }
    SetModified(false);
    return true;
}

// --- CAddEventViewerDlg ---

CAddEventViewerDlg::CAddEventViewerDlg(wxWindow* parent, const CEventViewersPage& page)
    : wxDialog(parent, wxID_ANY, "Add Event Viewer"), m_page(page) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, "&Name:"), 0, wxLEFT | wxTOP, 6);
    m_pName = new wxTextCtrl(this, IDC_NAME);
    m_pName->SetMaxLength(shell::CViewersWorkingCopy::kMaxName);
    top->Add(m_pName, 0, wxEXPAND | wxALL, 6);
    m_pManager = new wxRadioButton(this, IDC_MANAGER, "Event &manager", wxDefaultPosition,
                                   wxDefaultSize, wxRB_GROUP);
    m_pViewer = new wxRadioButton(this, IDC_VIEWER, "Event &viewer (history link)");
    top->Add(m_pManager, 0, wxALL, 4);
    top->Add(m_pViewer, 0, wxALL, 4);
    m_pList = new wxListCtrl(this, IDC_LIST, wxDefaultPosition, wxSize(380, 140),
                             wxLC_REPORT | wxLC_SINGLE_SEL | wxBORDER_SUNKEN);
    // AssignImageList gives the images to the control, which deletes them, so the dialog keeps no
    // pointer.
    m_pList->AssignImageList(MakeLinkImages(), wxIMAGE_LIST_SMALL);
    AddLinkColumns(m_pList, 380);
    page.FillList(m_pList);
    // Matches the choice of the event manager set further down; the list is needed just for a
    // history link.
    m_pList->Enable(false);
    top->Add(m_pList, 1, wxEXPAND | wxALL, 6);
    top->Add(CreateButtonSizer(wxOK | wxCANCEL), 0, wxEXPAND | wxALL, 6);
    SetSizerAndFit(top);
    m_pManager->SetValue(true);
    const auto link = [this](wxCommandEvent&) { m_pList->Enable(!m_pManager->GetValue()); };
    Bind(wxEVT_RADIOBUTTON, link, IDC_MANAGER);
    Bind(wxEVT_RADIOBUTTON, link, IDC_VIEWER);
    // This handler does not skip the event, so the dialog's own closing on OK is replaced and a
    // refused entry keeps it open.
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (TryOk())
                EndModal(wxID_OK);
        },
        wxID_OK);
}

bool CAddEventViewerDlg::TryOk() {
    // The result fields are to be read after true alone: a refusal may leave some of them already
    // changed.
    m_strName = m_pName->GetValue().utf8_string();
    if (m_strName.empty()) {
        Warn(this, "The name specified is not valid name for a event viewer.", "Add Event Viewer");
        return false;
    }
    m_nLink = m_pManager->GetValue() ? 0 : 1;
    // With the event manager as source, the list's selection is ignored and m_wSourceId is not
    // set.
    if (m_nLink == 0) {
        m_bConnected = 1;
        return true;
    }
    const long row = m_pList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row < 0) {
        Warn(this, "Select source event viewer in event viewers list.", "Add Event Viewer");
        return false;
    }
    const auto& records = m_page.WorkingCopy().Records();
    // The id comes from the item's data, not from the row number, and is checked against the
    // working copy before it is used as a source.
    const auto id = static_cast<plat::WORD>(m_pList->GetItemData(row));
    const bool known = std::any_of(records.begin(), records.end(),
                                   [&](const shell::ViewerRecord& r) { return r.id == id; });
    if (!known) {
        Warn(this, "Invalid data link in event viewers list.", "Add Event Viewer");
        return false;
    }
    m_bConnected = 0;
    m_wSourceId = id;
    return true;
}

// --- CEventPropertiesDlg ---

CEventPropertiesDlg::CEventPropertiesDlg(wxWindow* parent, const std::string& message,
                                         const std::string& source, const std::string& time,
                                         const std::string& type)
    : wxDialog(parent, wxID_ANY, "Event Properties") {
    auto* grid = new wxFlexGridSizer(2, 6, 6);
    grid->AddGrowableCol(1);
    // Adds one label and one read-only field, in the order of the calls below. The border of 4
    // works at the top of a multi-line field's label only; without a direction flag it has no
    // effect.
    const auto row = [&](const char* label, int id, const std::string& text, bool multi) {
        // A label stands beside its field's first line.
        grid->Add(new wxStaticText(this, wxID_ANY, label), 0,
                  multi ? wxALIGN_TOP | wxTOP : wxALIGN_CENTER_VERTICAL, 4);
        auto* edit = new wxTextCtrl(this, id, wxString::FromUTF8(text), wxDefaultPosition,
                                    wxSize(320, multi ? 70 : -1),
                                    wxTE_READONLY | (multi ? wxTE_MULTILINE : 0));
        grid->Add(edit, 1, wxEXPAND);
    };
    row("Type:", 1111, type, false);
    row("Date and time:", 1109, time, false);
    row("Source:", 1108, source, false);
    row("Message:", 1105, message, true);
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(grid, 1, wxEXPAND | wxALL, 8);
    // wxDialog closes itself on wxID_CANCEL, so the button and Escape need no handler.
    top->Add(new wxButton(this, wxID_CANCEL, "Close"), 0, wxALIGN_RIGHT | wxALL, 8);
    SetSizerAndFit(top);
}
