// The Reload Events, Event Sounds and Create Event Report dialogs of an
// event viewer, and the viewer's reload from the event manager.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/filedlg.h>
#include <wx/imaglist.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include <filesystem>

#include "app.h"
#include "engine/eventmng.h"
#include "eventviewui.h"
#include "mainframe.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "workspacedoc.h"

namespace {

// Indexed by class number, both for the check lists and for the rows of the sounds dialog. The
// order must follow the class numbering behind the model's class arrays and EventClassIcon, and
// there must be at least kClasses names, or the loops read past the end.
const char* const kClassNames[] = {"OK", "Unknown", "Informational", "Warning", "Critical"};

void Warn(wxWindow* parent, const std::string& text) {
    wxMessageBox(wxString::FromUTF8(text), "Tarnview Dezo", wxOK | wxICON_WARNING, parent);
}

// The array behind checked must hold at least kClasses ints; any nonzero value ticks its row. Row
// k stands for class k, which is what lets GetInput and CCreateEventReportDlg::TryOk read the
// ticks back by index.
wxCheckListBox* ClassList(wxWindow* parent, int id, const int* checked) {
    auto* list = new wxCheckListBox(parent, id);
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k) {
        list->Append(kClassNames[k]);
        list->Check(static_cast<unsigned>(k), checked[k] != 0);
    }
    return list;
}

} // namespace

// --- Reload Events ---

CReloadEventsDlg::CReloadEventsDlg(wxWindow* parent, const shell::ReloadInput& in)
    : wxDialog(parent, wxID_ANY, "Reload Events From Event Manager") {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* dates = new wxStaticBoxSizer(wxVERTICAL, this, "Date and time");
    auto* grid = new wxFlexGridSizer(2, 4, 4);
    // The date controls are children of the static box, not of the dialog, as wxWidgets advises
    // for windows laid out by a wxStaticBoxSizer.
    wxWindow* box = dates->GetStaticBox();
    m_pFrom = new wxCheckBox(box, IDC_FROM, "&From");
    m_pFromTime = new wxTextCtrl(box, IDC_FROM_TIME, wxString::FromUTF8(in.fromText),
                                 wxDefaultPosition, wxSize(200, -1));
    m_pTo = new wxCheckBox(box, IDC_TO, "&To");
    m_pToTime = new wxTextCtrl(box, IDC_TO_TIME, wxString::FromUTF8(in.toText), wxDefaultPosition,
                               wxSize(200, -1));
    m_pFrom->SetValue(in.fromEnabled);
    m_pTo->SetValue(in.toEnabled);
    grid->Add(m_pFrom, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(m_pFromTime, 1, wxEXPAND);
    grid->Add(m_pTo, 0, wxALIGN_CENTER_VERTICAL);
    grid->Add(m_pToTime, 1, wxEXPAND);
    dates->Add(grid, 0, wxEXPAND | wxALL, 4);
    top->Add(dates, 0, wxEXPAND | wxALL, 6);
    top->Add(new wxStaticText(this, wxID_ANY, "&Events:"), 0, wxLEFT | wxRIGHT, 6);
    m_pClasses = ClassList(this, IDC_CLASSES, in.classEnabled);
    top->Add(m_pClasses, 0, wxEXPAND | wxALL, 6);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    auto* ok = new wxButton(this, wxID_OK, "OK");
    ok->SetDefault();
    buttons->Add(ok, 0, wxALL, 4);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 4);
    SetSizerAndFit(top);
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            // The handler does not call Skip, so the dialog's default OK handling stays out of it.
            // A refused entry therefore leaves the dialog open with its text intact. Cancel has no
            // handler here and keeps the default behaviour.
            if (TryOk())
                EndModal(wxID_OK);
        },
        wxID_OK);
}

// The two times are handed over as typed, even when their check box is off; judging them is left
// to m_accept.
shell::ReloadInput CReloadEventsDlg::GetInput() const {
    shell::ReloadInput in;
    in.fromEnabled = m_pFrom->GetValue();
    in.toEnabled = m_pTo->GetValue();
    in.fromText = m_pFromTime->GetValue().utf8_string();
    in.toText = m_pToTime->GetValue().utf8_string();
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k)
        in.classEnabled[k] = m_pClasses->IsChecked(static_cast<unsigned>(k)) ? 1 : 0;
    return in;
}

// Without an m_accept callback every input passes. With one, the callback decides and its error
// text is shown over the dialog.
bool CReloadEventsDlg::TryOk() {
    std::string error;
    if (m_accept && !m_accept(GetInput(), error)) {
        Warn(this, error);
        return false;
    }
    return true;
}

// The model's present settings fill the dialog, and each press of OK turns the entries into a
// request. RunReload starts after the dialog has closed with an accepted request.
void CEventView::OnReloadEvents() {
    if (EventManager == nullptr)
        return;
    CReloadEventsDlg dlg(this, shell::ReloadInputFrom(m_model));
    // Declared outside the lambda because the result of the last OK press must outlive the
    // callback that writes it.
    shell::ReloadRequest request;
    dlg.m_accept = [&](const shell::ReloadInput& in, std::string& error) {
        request = shell::ApplyReloadInput(in, m_model);
        error = request.error;
        return request.ok;
    };
    // The second test keeps a request that was not accepted from reaching the event manager.
    if (dlg.ShowModal() != wxID_OK || !request.ok)
        return;
    RunReload(request);
}

void CEventView::RunReload(const shell::ReloadRequest& request) {
    if (EventManager == nullptr)
        return;
    wxBusyCursor wait;
    // Events arriving before the batch begins are dropped: the replay
    // brings them.
    m_sink.m_bReloadPending = true;
    // The order matters: the pending flag goes up first, then the model starts its reload, and the
    // event manager is asked last, so that the replay meets a model already prepared for it.
    m_model.BeginReload();
    Flush();
    EventManager->ReloadEvents(&m_sink, request.classMask, request.from, request.to);
    // Flushes again after ReloadEvents returns, for whatever the model took in during the call.
    Flush();
}

// --- Go to Object ---

bool CEventView::GoToObjectRow(long row) {
    // Nothing without an open map document.
    auto* workspace = dynamic_cast<CShellWorkspace*>(Application().m_pMapDoc.get());
    // A dynamic_cast of a null pointer gives null, so this one test covers both no open document
    // and a document of another type.
    return workspace != nullptr && GoToObjectIn(workspace->Doc(), row);
}

// Finds the object an event row refers to and brings it up in a map window: a submap opens as its
// own window, anything else is selected in the window of its parent. Returns false as soon as a
// step fails, which can be after the window was opened.
bool CEventView::GoToObjectIn(CMapDoc& doc, long row) {
    if (row < 0 || static_cast<size_t>(row) >= m_model.GetCount() || MainFrame() == nullptr)
        return false;
    // The cookie packs two 16-bit keys, the object in the low word and its submap in the high
    // word. With 0x00030012 the object is 0x0012, the submap key is 0x0003, and the id built below
    // is 0x00120004.
    const auto cookie = static_cast<plat::DWORD>(m_model.RowView(static_cast<size_t>(row)).cookie);
    const auto object = static_cast<plat::WORD>(cookie & 0xFFFF);
    const auto submapKey = static_cast<plat::WORD>(cookie >> 16);
    // Widened before the shift: a WORD would be promoted to int, and an object key of 0x8000 or
    // more would then be shifted into the sign bit.
    const plat::DWORD id = static_cast<plat::DWORD>(object) << 16 | 4;
    CMapObject* found = nullptr;
    if (!doc.LookupObject(found, submapKey, id) || found == nullptr)
        return false;
    plat::WORD key = 0;
    if (found->IsSubmap()) {
        // A submap: its own window.
        return found->GetSubmapKey(key) != 0 && MainFrame()->OpenMapWindow(&doc, key) != nullptr;
    }
    // The looked-up submap itself is not used further; the lookup confirms that the parent key
    // names a submap of this document before a window is opened for it.
    CSubmap* parent = nullptr;
    if (found->GetParentKey(key) == 0 || !doc.LookupSubmap(key, parent))
        return false;
    maps::CMapFrame* frame = MainFrame()->OpenMapWindow(&doc, key);
    if (frame == nullptr || frame->GetView() == nullptr)
        return false;
    // Selection comes last because it needs the view of the frame just opened.
    frame->GetView()->SelectObject(id);
    return true;
}

// --- Event Sounds ---

CEventSoundsDlg::CEventSoundsDlg(wxWindow* parent, shell::CEventAlarm& alarm)
    : wxDialog(parent, wxID_ANY, "Event Sounds"), m_alarm(alarm), m_session(alarm) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    top->Add(new wxStaticText(this, wxID_ANY, "&Events:"), 0, wxLEFT | wxTOP, 6);
    m_pList = new wxListCtrl(this, IDC_LIST, wxDefaultPosition, wxSize(220, 110),
                             wxLC_REPORT | wxLC_SINGLE_SEL | wxLC_NO_HEADER);
    m_pImages = new wxImageList(16, 16, true, 5);
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k)
        m_pImages->Add(EventClassIcon(k));
    m_pList->SetImageList(m_pImages, wxIMAGE_LIST_SMALL);
    m_pList->AppendColumn("", wxLIST_FORMAT_LEFT, 200);
    // Row, label and image share the index k, so a row number can be passed to the session as a
    // class number.
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k)
        m_pList->InsertItem(k, kClassNames[k], k);
    top->Add(m_pList, 0, wxEXPAND | wxALL, 6);

    auto* sound = new wxStaticBoxSizer(wxVERTICAL, this, "Sound");
    wxWindow* box = sound->GetStaticBox();
    // wxRB_GROUP on the first button starts the group; the two buttons created after it join, so
    // one choice excludes the others.
    m_pNone =
        new wxRadioButton(box, IDC_NONE, "&None", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_pBeep = new wxRadioButton(box, IDC_BEEP, "&Beep ");
    m_pSound = new wxRadioButton(box, IDC_SOUND, "Sound");
    auto* fileRow = new wxBoxSizer(wxHORIZONTAL);
    m_pFile = new wxTextCtrl(box, IDC_FILE, "", wxDefaultPosition, wxSize(200, -1));
    // The browse button as tall as the field it fills, wide enough to hit.
    m_pBrowse =
        new wxButton(box, IDC_BROWSE, "...", wxDefaultPosition, wxSize(36, -1), wxBU_EXACTFIT);
    fileRow->Add(m_pFile, 1, wxRIGHT, 4);
    fileRow->Add(m_pBrowse, 0, wxEXPAND);
    m_pTest = new wxButton(box, IDC_TEST, "&Test");
    sound->Add(m_pNone, 0, wxALL, 2);
    sound->Add(m_pBeep, 0, wxALL, 2);
    sound->Add(m_pSound, 0, wxALL, 2);
    sound->Add(fileRow, 0, wxEXPAND | wxALL, 2);
    sound->Add(m_pTest, 0, wxALL, 2);
    top->Add(sound, 0, wxEXPAND | wxALL, 6);

    auto* delayRow = new wxBoxSizer(wxHORIZONTAL);
    delayRow->Add(new wxStaticText(this, wxID_ANY, "&Minimum delay between two sounds:"), 0,
                  wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    m_pDelay = new wxTextCtrl(this, IDC_DELAY, wxString::Format("%d", alarm.m_nMinDelay),
                              wxDefaultPosition, wxSize(60, -1));
    delayRow->Add(m_pDelay, 0, wxRIGHT, 4);
    delayRow->Add(new wxStaticText(this, wxID_ANY, "s"), 0, wxALIGN_CENTER_VERTICAL);
    top->Add(delayRow, 0, wxALL, 6);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALL, 4);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 4);
    SetSizerAndFit(top);
    // The one column (and its selection) across the whole list.
    m_pList->SetColumnWidth(0, m_pList->GetClientSize().x);

    // The first row is selected before the handlers are bound, so SelectClass does not run for it
    // and the controls are filled directly instead. ShowEntry must precede UpdateButtons, which
    // stores the controls into the session: the other way round, the blank controls would be
    // stored over the current class's setting.
    m_pList->SetItemState(m_session.GetCurrent(), wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                          wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    ShowEntry(m_session.GetCurrent());
    UpdateButtons();

    m_pList->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& e) { SelectClass(e.GetIndex()); });
    // Typing in the file field has no handler of its own; the text is picked up by the next Store,
    // at a class change, a radio click, Test or OK.
    for (wxRadioButton* r : {m_pNone, m_pBeep, m_pSound})
        r->Bind(wxEVT_RADIOBUTTON, [this](wxCommandEvent&) { UpdateButtons(); });
    m_pTest->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Test(); });
    m_pBrowse->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Browse(); });
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (TryOk())
                EndModal(wxID_OK);
        },
        wxID_OK);
}

// SetImageList leaves ownership with the caller, unlike AssignImageList, so the images are deleted
// here. The list window still exists while this body runs and is detached first, so that it never
// holds a deleted image list.
CEventSoundsDlg::~CEventSoundsDlg() {
    m_pList->SetImageList(nullptr, wxIMAGE_LIST_SMALL);
    delete m_pImages;
}

// Select comes first because Shown is read for the class it makes current. Setting radio buttons
// from code sends no event, so callers follow up with UpdateButtons to refresh the enabled state.
void CEventSoundsDlg::ShowEntry(int index) {
    m_session.Select(index);
    const shell::AlarmSetting& s = m_session.Shown();
    m_pNone->SetValue(s.kind == shell::kAlarmNone);
    m_pBeep->SetValue(s.kind == shell::kAlarmBeep);
    m_pSound->SetValue(s.kind == shell::kAlarmSound);
    m_pFile->ChangeValue(wxString::FromUTF8(s.sound));
}

// The file text is passed along whichever kind is chosen, not just for Sound.
void CEventSoundsDlg::Store() {
    const int kind = m_pSound->GetValue()  ? shell::kAlarmSound
                     : m_pBeep->GetValue() ? shell::kAlarmBeep
                                           : shell::kAlarmNone;
    m_session.Store(kind, m_pFile->GetValue().utf8_string());
}

// Storing first makes CanTest and CanBrowse answer for the controls as they stand now, not for the
// previous choice.
void CEventSoundsDlg::UpdateButtons() {
    Store();
    m_pTest->Enable(m_session.CanTest());
    m_pFile->Enable(m_session.CanBrowse());
    m_pBrowse->Enable(m_session.CanBrowse());
}

// Store has to run while the session still points at the class being left. Going from row 3 to row
// 4, the controls are stored for 3, and then ShowEntry replaces them with the setting of 4; the
// reverse order would lose the edits.
void CEventSoundsDlg::SelectClass(int index) {
    if (m_bSelecting)
        return;
    Store();
    ShowEntry(index);
    UpdateButtons();
    // The list shows the class whose choice is shown.
    const long row = m_session.GetCurrent();
    if (m_pList->GetItemState(row, wxLIST_STATE_SELECTED) == 0) {
        // SetItemState raises another selection event, which would re-enter this method; the flag
        // makes that nested call return at once.
        m_bSelecting = true;
        m_pList->SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                              wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        m_bSelecting = false;
    }
}

// Tries the choice as currently entered, before any OK, and does not consult the minimum delay. A
// beep is counted on every call, a sound when m_play reports success.
void CEventSoundsDlg::Test() {
    Store();
    const shell::AlarmSetting& s = m_session.Shown();
    if (s.kind == shell::kAlarmBeep && m_alarm.m_beep) {
        m_alarm.m_beep();
        ++shell::g_nAlarmBeeps;
    } else if (s.kind == shell::kAlarmSound && !s.sound.empty() &&
               shell::IsPlayableSoundFile(s.sound) && m_alarm.m_play) {
        // Only a regular readable file, played without waiting.
        if (m_alarm.m_play(s.sound))
            ++shell::g_nAlarmSounds;
    }
}

void CEventSoundsDlg::Browse() {
    wxFileDialog dlg(this, "Select Sound", wxString::FromUTF8(Application().m_strWorkingDir), "",
                     "Sounds (*.wav)|*.wav", wxFD_OPEN | wxFD_FILE_MUST_EXIST);
    if (dlg.ShowModal() != wxID_OK || dlg.GetPath().empty())
        return;
    ChooseSoundFile(dlg.GetPath().utf8_string());
}

// Storing at once puts the new path into the session without waiting for another control to be
// used.
void CEventSoundsDlg::ChooseSoundFile(const std::string& path) {
    m_pFile->SetValue(wxString::FromUTF8(path));
    Store();
    // The chosen file's folder becomes the working folder.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // "/snd/ding.wav" gives "/snd"; a bare "ding.wav" has an empty parent and leaves the working
    // folder as it was.
    if (!folder.empty())
        Application().m_strWorkingDir = folder;
}

// The delay is checked before Commit, so a refused number leaves the alarm untouched while the
// class choices stay in the session for the next try.
bool CEventSoundsDlg::TryOk() {
    Store();
    plat::DWORD delay = 0;
    if (!shell::ParseSoundDelay(m_pDelay->GetValue().utf8_string(), delay)) {
        Warn(this, "Please enter an integer between 0 and 2147483.");
        return false;
    }
    // The largest delay named in the warning, 2147483, fits an int, so the cast does not change
    // it.
    m_session.Commit(m_alarm, static_cast<int>(delay));
    return true;
}

// --- Create Event Report ---

CCreateEventReportDlg::CCreateEventReportDlg(wxWindow* parent, shell::CreateReportInput& input)
    : wxDialog(parent, wxID_ANY, "Create Event Report"), m_input(input) {
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* options = new wxStaticBoxSizer(wxVERTICAL, this, "Options");
    auto* period = new wxStaticBoxSizer(wxVERTICAL, options->GetStaticBox(), "Period length");
    wxWindow* box = period->GetStaticBox();
    m_pHour =
        new wxRadioButton(box, IDC_HOUR, "&Hour", wxDefaultPosition, wxDefaultSize, wxRB_GROUP);
    m_pDay = new wxRadioButton(box, IDC_DAY, "&Day");
    m_pCustom = new wxRadioButton(box, IDC_CUSTOM, "&Custom");
    auto* customRow = new wxBoxSizer(wxHORIZONTAL);
    m_pSeconds = new wxTextCtrl(box, IDC_SECONDS, wxString::FromUTF8(input.customText),
                                wxDefaultPosition, wxSize(80, -1));
    customRow->Add(m_pCustom, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 4);
    customRow->Add(m_pSeconds, 0, wxRIGHT, 4);
    customRow->Add(new wxStaticText(box, wxID_ANY, "s."), 0, wxALIGN_CENTER_VERTICAL);
    period->Add(m_pHour, 0, wxALL, 2);
    period->Add(m_pDay, 0, wxALL, 2);
    period->Add(customRow, 0, wxALL, 2);
    options->Add(period, 0, wxEXPAND | wxALL, 4);
    options->Add(new wxStaticText(options->GetStaticBox(), wxID_ANY, "&Considered Events:"), 0,
                 wxLEFT | wxRIGHT, 4);
    m_pClasses = ClassList(options->GetStaticBox(), IDC_CLASSES, input.considered);
    options->Add(m_pClasses, 0, wxEXPAND | wxALL, 4);
    top->Add(options, 0, wxEXPAND | wxALL, 6);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->Add(new wxButton(this, wxID_OK, "&Create"), 0, wxALL, 4);
    buttons->Add(new wxButton(this, wxID_CANCEL, "Cancel"), 0, wxALL, 4);
    top->Add(buttons, 0, wxALIGN_RIGHT | wxALL, 4);
    SetSizerAndFit(top);

    (input.periodChoice == 1   ? m_pDay
     : input.periodChoice == 2 ? m_pCustom
                               : m_pHour)
        ->SetValue(true);
    // Set once by hand because SetValue sends no radio event. Later changes go through the
    // handlers below, bound to all three buttons since the event comes from the button being
    // switched on: leaving Custom is reported by Hour or Day.
    m_pSeconds->Enable(m_pCustom->GetValue());
    for (wxRadioButton* r : {m_pHour, m_pDay, m_pCustom})
        r->Bind(wxEVT_RADIOBUTTON,
                [this](wxCommandEvent&) { m_pSeconds->Enable(m_pCustom->GetValue()); });
    Bind(
        wxEVT_BUTTON,
        [this](wxCommandEvent&) {
            if (TryOk())
                EndModal(wxID_OK);
        },
        wxID_OK);
}

// Works on a copy, so a refused entry leaves m_input and m_choice as they were, and an accepted
// one updates both together.
bool CCreateEventReportDlg::TryOk() {
    shell::CreateReportInput in = m_input;
    // The same numbers the constructor reads back: 0 for Hour, 1 for Day, 2 for Custom.
    in.periodChoice = m_pDay->GetValue() ? 1 : m_pCustom->GetValue() ? 2 : 0;
    in.customText = m_pSeconds->GetValue().utf8_string();
    for (int k = 0; k < shell::CEventListModel::kClasses; ++k)
        in.considered[k] = m_pClasses->IsChecked(static_cast<unsigned>(k)) ? 1 : 0;
    const shell::CreateReportChoice choice = shell::CheckCreateReportInput(in);
    if (!choice.ok) {
        Warn(this, choice.error);
        return false;
    }
    m_input = in;
    m_choice = choice;
    return true;
}
