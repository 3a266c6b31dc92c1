/*
 * Moves the map options between three places: the controls, the page's value members and the
 * options manager. UpdateMapPage reads the manager into the members and UpdateControls shows them.
 * On the way back TransferFromPanel checks the controls and fills the members, and ApplyMapPage
 * writes what differs to the manager and hands it on to the maps of a local workspace.
 * TransferFromPanel therefore has to succeed before ApplyMapPage, or the old numbers are applied.
 */
#include "mappage.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "app.h"
#include "clientoptions.h"
#include "mainframe.h"
#include "maps/mapframe.h"

namespace {

struct Range {
    int id;
    int low, high;
};
// The order is tied to the fields array in TransferFromPanel, which pairs the two by index. A row
// moved or added here needs the same change there, or a number lands in the wrong member. It is
// also the order in which bad entries are reported.
const Range kRanges[] = {
    {CMapPage::IDC_GRID_HEIGHT, 5, 100},
    {CMapPage::IDC_MAP_HEIGHT, 200, 2048},
    {CMapPage::IDC_MAP_WIDTH, 200, 2048},
    {CMapPage::IDC_GRID_WIDTH, 5, 100},
};

} // namespace

int CMapPage::DisplayDepth() const {
    return m_displayDepth ? m_displayDepth() : wxDisplayDepth();
}

void CMapPage::FillColourChoices(wxChoice* choice) {
    choice->Clear();
    for (const std::string& text : maps::ColourChoices(DisplayDepth()))
        choice->Append(wxString::FromUTF8(text));
    // The old index is fitted to the new depth before it is used. One that still lies outside the
    // list is not selected.
    colourIndex = maps::ColourIndexForDepth(DisplayDepth(), colourIndex);
    if (colourIndex >= 0 && colourIndex < static_cast<int>(choice->GetCount()))
        choice->SetSelection(colourIndex);
}

wxWindow* CMapPage::CreatePanel(wxWindow* parent) {
    auto* panel = new wxPanel(parent);
    // Set before the controls exist: UpdateControls and ApplyEnables, called below, find them
    // through this pointer and do nothing while it is null.
    m_pPanel = panel;
    auto* top = new wxBoxSizer(wxVERTICAL);
    auto edit = [&](wxWindow* box, int id) {
        auto* t = new wxTextCtrl(box, id, wxEmptyString, wxDefaultPosition, wxSize(70, -1));
        // Typing only marks the page; the number stays in the control until TransferFromPanel has
        // checked it.
        t->Bind(wxEVT_TEXT, [this](wxCommandEvent&) { SetModified(true); });
        return t;
    };
    auto check = [&](wxWindow* box, int id, const char* text) {
        auto* c = new wxCheckBox(box, id, text);
        c->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { SetModified(true); });
        return c;
    };
    auto labelled = [&](wxWindow* box, wxSizer* sizer, const char* label, int id) {
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        row->Add(new wxStaticText(box, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
        row->Add(edit(box, id));
        sizer->Add(row, 0, wxALL, 4);
    };

    auto* size = new wxStaticBoxSizer(wxHORIZONTAL, panel, "Size");
    labelled(size->GetStaticBox(), size, "&Width:", IDC_MAP_WIDTH);
    labelled(size->GetStaticBox(), size, "&Height:", IDC_MAP_HEIGHT);
    top->Add(size, 0, wxEXPAND | wxALL, 6);

    auto* grid = new wxStaticBoxSizer(wxHORIZONTAL, panel, "Grid");
    auto* flags = new wxBoxSizer(wxVERTICAL);
    flags->Add(check(grid->GetStaticBox(), IDC_GRID_VISIBLE, "&Visible"), 0, wxALL, 4);
    flags->Add(check(grid->GetStaticBox(), IDC_SNAP_TO_GRID, "&Snap to grid"), 0, wxALL, 4);
    grid->Add(flags);
    auto* spacing = new wxStaticBoxSizer(wxHORIZONTAL, grid->GetStaticBox(), "Spacing");
    labelled(spacing->GetStaticBox(), spacing, "W&idth:", IDC_GRID_WIDTH);
    labelled(spacing->GetStaticBox(), spacing, "H&eight:", IDC_GRID_HEIGHT);
    // Inside the Grid box with room on every side, not against its edge.
    grid->Add(spacing, 0, wxLEFT | wxRIGHT | wxBOTTOM, 8);
    top->Add(grid, 0, wxEXPAND | wxLEFT | wxRIGHT, 6);

    auto* object = new wxStaticBoxSizer(wxVERTICAL, panel, "Object");
    object->Add(check(object->GetStaticBox(), IDC_LOCK_POSITION, "&Lock object position"), 0, wxALL,
                4);
    top->Add(object, 0, wxEXPAND | wxALL, 6);

    auto* colourRow = new wxBoxSizer(wxHORIZONTAL);
    colourRow->Add(new wxStaticText(panel, wxID_ANY, "Static objects &color:"), 0,
                   wxALIGN_CENTER_VERTICAL | wxRIGHT, 6);
    auto* colour = new wxChoice(panel, IDC_COLOUR);
    colour->Bind(wxEVT_CHOICE, [this, colour](wxCommandEvent&) {
        // Unlike the other fields the colour goes into its member at once, so a later rebuild of
        // the list starts from the operator's latest choice.
        colourIndex = colour->GetSelection();
        SetModified(true);
    });
    colourRow->Add(colour, 1);
    top->Add(colourRow, 0, wxEXPAND | wxLEFT | wxRIGHT, 10);

    auto* defaults = new wxButton(panel, IDC_DEFAULTS, "Set &default values");
    defaults->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { SetDefaults(); });
    top->Add(defaults, 0, wxALIGN_RIGHT | wxALL, 10);
    panel->SetSizer(top);

    // The list comes before UpdateControls, which selects a colour only if its index lies within
    // the list.
    FillColourChoices(colour);
    UpdateControls();
    // The read-only state may change while the page is hidden, so it is asked again whenever the
    // page appears. Skip passes the event on to other handlers.
    panel->Bind(wxEVT_SHOW, [this](wxShowEvent& e) {
        if (e.IsShown())
            ApplyEnables();
        e.Skip();
    });
    ApplyEnables();
    // Filling the controls is no change of the operator's.
    SetModified(false);
    return panel;
}

void CMapPage::ApplyEnables() {
    if (m_pPanel == nullptr)
        return;
    // Without a callback the page counts as writable.
    const bool enable = !(m_readOnly && m_readOnly());
    for (int id : {IDC_MAP_WIDTH, IDC_MAP_HEIGHT, IDC_GRID_VISIBLE, IDC_SNAP_TO_GRID,
                   IDC_GRID_WIDTH, IDC_GRID_HEIGHT, IDC_COLOUR, IDC_DEFAULTS, IDC_LOCK_POSITION})
        if (wxWindow* w = m_pPanel->FindWindow(id))
            w->Enable(enable);
}

void CMapPage::UpdateControls() {
    if (m_pPanel == nullptr)
        return;
    auto text = [&](int id, int v) {
        // ChangeValue sends no text event; SetValue would run the handler from CreatePanel and
        // mark the page as modified.
        if (auto* t = wxDynamicCast(m_pPanel->FindWindow(id), wxTextCtrl))
            t->ChangeValue(wxString::Format("%d", v));
    };
    auto check = [&](int id, int v) {
        if (auto* c = wxDynamicCast(m_pPanel->FindWindow(id), wxCheckBox))
            c->SetValue(v != 0);
    };
    text(IDC_MAP_WIDTH, mapWidth);
    text(IDC_MAP_HEIGHT, mapHeight);
    text(IDC_GRID_WIDTH, gridWidth);
    text(IDC_GRID_HEIGHT, gridHeight);
    check(IDC_GRID_VISIBLE, gridVisible);
    check(IDC_SNAP_TO_GRID, snapToGrid);
    check(IDC_LOCK_POSITION, lockPositions);
    if (auto* c = wxDynamicCast(m_pPanel->FindWindow(IDC_COLOUR), wxChoice))
        if (colourIndex >= 0 && colourIndex < static_cast<int>(c->GetCount()))
            c->SetSelection(colourIndex);
}

void CMapPage::RefreshColourChoices() {
    auto* c = m_pPanel ? wxDynamicCast(m_pPanel->FindWindow(IDC_COLOUR), wxChoice) : nullptr;
    // With no list to rebuild, the index alone is fitted to the depth.
    if (c == nullptr) {
        colourIndex = maps::ColourIndexForDepth(DisplayDepth(), colourIndex);
        return;
    }
    if (maps::ColourChoicesNeedRebuild(DisplayDepth(), static_cast<int>(c->GetCount())))
        FillColourChoices(c);
}

void CMapPage::SetDefaults() {
    // The cast limits the assignment to the value base, so the panel and the callbacks stay as
    // they are.
    static_cast<maps::MapPageValues&>(*this) = maps::MapPageDefaults();
    colourIndex = maps::ColourIndexForDepth(DisplayDepth(), colourIndex);
    UpdateControls();
    SetModified(true);
}

// All or nothing: the values are gathered in a copy and assigned to the page after every number
// has passed, so a refused entry leaves the members unchanged. No panel means nothing to read,
// which counts as success.
bool CMapPage::TransferFromPanel() {
    if (m_pPanel == nullptr)
        return true;
    maps::MapPageValues v = *this;
    int* fields[] = {&v.gridHeight, &v.mapHeight, &v.mapWidth, &v.gridWidth};
    for (size_t i = 0; i < std::size(kRanges); ++i) {
        auto* t = wxDynamicCast(m_pPanel->FindWindow(kRanges[i].id), wxTextCtrl);
        long value = 0;
        const wxString text = t ? t->GetValue().Strip(wxString::both) : wxString();
        // ToLong accepts the text only if all of it is a number. For a grid height, 100 with
        // spaces around it passes, while 101, 100px and an empty field are refused. A missing
        // control gives empty text and is refused too.
        const bool ok = text.ToLong(&value) && value >= kRanges[i].low && value <= kRanges[i].high;
        if (!ok) {
            const std::string message =
                wxString::Format("Please enter an integer between %d and %d.", kRanges[i].low,
                                 kRanges[i].high)
                    .utf8_string();
            if (m_onInvalid)
                m_onInvalid(message);
            else
                wxMessageBox(wxString::FromUTF8(message), "Map", wxOK | wxICON_EXCLAMATION,
                             m_pPanel);
            // The bad text is selected so that the operator can type over it. Checking stops here,
            // so a second bad field is reported at the next attempt.
            if (t) {
                t->SetFocus();
                t->SelectAll();
            }
            return false;
        }
        *fields[i] = static_cast<int>(value);
    }
    auto get = [&](int id) {
        auto* c = wxDynamicCast(m_pPanel->FindWindow(id), wxCheckBox);
        return c && c->GetValue() ? 1 : 0;
    };
    v.gridVisible = get(IDC_GRID_VISIBLE);
    v.snapToGrid = get(IDC_SNAP_TO_GRID);
    v.lockPositions = get(IDC_LOCK_POSITION);
    if (auto* c = wxDynamicCast(m_pPanel->FindWindow(IDC_COLOUR), wxChoice))
        v.colourIndex = c->GetSelection() >= 0 ? c->GetSelection() : 0;
    static_cast<maps::MapPageValues&>(*this) = v;
    return true;
}

// The result of m_apply is ignored, since 0 from it means that nothing changed and is no failure.
bool CMapPage::OnApply() {
    if (m_apply)
        m_apply();
    return true;
}

// --- the options manager's side ---

int CClientOptionsMng::ApplyMapPage() {
    CMapPage& p = m_mapPage;
    if (p.GetPanel() == nullptr)
        return 0;
    bool changed = false;
    int a = 0, b = 0;
    // Each group is written only if it differs from the manager's value, and a failed read counts
    // as a difference. With 800 by 600 stored and a width of 900 on the page, the size is written
    // and the other groups are left alone if they match.
    if (!GetMapSize(a, b) || a != p.mapWidth || b != p.mapHeight) {
        SetMapSize(p.mapWidth, p.mapHeight);
        changed = true;
    }
    if (!GetGridSpacing(a, b) || a != p.gridWidth || b != p.gridHeight) {
        SetGridSpacing(p.gridWidth, p.gridHeight);
        changed = true;
    }
    if (!GetGridFlags(a, b) || a != p.gridVisible || b != p.snapToGrid) {
        SetGridFlags(p.gridVisible, p.snapToGrid);
        changed = true;
    }
    if (!GetStaticObjectColor(a) || a != p.colourIndex) {
        SetStaticObjectColor(p.colourIndex);
        changed = true;
    }
    if (!GetLockObjectPosition(a) || a != p.lockPositions) {
        SetLockObjectPosition(p.lockPositions);
        changed = true;
    }
    if (!changed)
        return 0;
    // A local map takes the options at once; a remote engine's link comes later.
    if (!IsRemoteWorkspace()) {
        // The workspace document also keeps its cached position lock.
        if (Application().IsWorkspaceOpen())
            Application().m_pMapDoc->ApplyMapOptions();
        else if (MainFrame() != nullptr)
            maps::ApplyMapOptions(MainFrame()->GetMapOptions());
    }
    p.SetModified(false);
    return 1;
}

void CClientOptionsMng::UpdateMapPage() {
    CMapPage& p = m_mapPage;
    GetMapSize(p.mapWidth, p.mapHeight);
    GetGridSpacing(p.gridWidth, p.gridHeight);
    GetGridFlags(p.gridVisible, p.snapToGrid);
    GetStaticObjectColor(p.colourIndex);
    GetLockObjectPosition(p.lockPositions);
    // Without a panel this does nothing; CreatePanel shows the members later.
    p.UpdateControls();
}
