// The edit form: its controls, the loaded and edited states of the value
// box, Apply, and the tree-form splitter at its left edge.
#include "editform.h"

#include <algorithm>

#include "attrpane/attrpane.h"

namespace {

// The colour constants are 0xRRGGBB and each cast keeps only the low byte, so 0x0000FF gives red
// 0, green 0, blue 255.
wxColour ColourOf(plat::DWORD rgb) {
    return wxColour(static_cast<unsigned char>(rgb >> 16), static_cast<unsigned char>(rgb >> 8),
                    static_cast<unsigned char>(rgb));
}

} // namespace

// wxTE_PROCESS_ENTER makes Enter arrive as wxEVT_TEXT_ENTER, which the form binds to the same
// handler as the Apply button. m_colour starts equal to the colour set below, so the comparison in
// SetTextColour holds from the first call.
CValueEdit::CValueEdit(CPropEditForm* form, wxWindow* parent, const wxPoint& pos,
                       const wxSize& size)
    : wxTextCtrl(parent, ATTR_ID_VALUE_BOX, wxEmptyString, pos, size, wxTE_PROCESS_ENTER),
      m_pForm(form), m_colour(ColourOf(ATTR_COLOUR_LOADED)) {
    SetForegroundColour(m_colour);
    Bind(wxEVT_KEY_DOWN, &CValueEdit::OnKeyDown, this);
    Bind(wxEVT_SET_FOCUS, &CValueEdit::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CValueEdit::OnFocus, this);
}

// ShowState calls this after each keystroke, so an unchanged colour returns early and costs no
// repaint.
void CValueEdit::SetTextColour(const wxColour& colour) {
    if (colour == m_colour)
        return;
    m_colour = colour;
    SetForegroundColour(colour);
    Refresh();
}

void CValueEdit::OnKeyDown(wxKeyEvent& event) {
    int key = event.GetKeyCode();
    if (key == WXK_UP || key == WXK_DOWN) {
        // The tree moves its selection, which loads the form again.
        m_pForm->GetView()->OnKeyDownForTree(key);
        // Without Skip the native control never sees the key, so the caret stays put. The view
        // only queues the move, so the form reloads after this handler has returned.
        return;
    }
    event.Skip();
}

// Skip lets the native control do its own focus handling. The flag belongs to the view, and
// ShowState reads it to decide whether a load may take the focus.
void CValueEdit::OnFocus(wxFocusEvent& event) {
    event.Skip();
    m_pForm->GetView()->m_bFocus = event.GetEventType() == wxEVT_SET_FOCUS ? 1 : 0;
}

CPropEditForm::CPropEditForm(CAttrPane* view, wxWindowID id)
    : wxPanel(view, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      m_pView(view) {
    // The layout of the form in dialog units, made taller where the
    // platform's controls need more room.
    wxPoint labelPos = ConvertDialogToPixels(wxPoint(7, 7));
    wxSize labelSize = ConvertDialogToPixels(wxSize(140, 8));
    m_pLabel = new wxStaticText(this, ATTR_ID_NAME_LABEL, ATTR_FORM_NAME_LABEL, labelPos, labelSize,
                                wxST_NO_AUTORESIZE | wxST_ELLIPSIZE_END);
    labelSize.y = std::max(labelSize.y, m_pLabel->GetBestSize().y);
    m_pLabel->SetSize(labelSize);

    wxPoint editPos = ConvertDialogToPixels(wxPoint(7, 17));
    // Each control is pushed below the real bottom of the one above: a label at y 12 that is 17
    // high puts the box at 31 or lower.
    editPos.y = std::max(editPos.y, labelPos.y + labelSize.y + 2);
    wxSize editSize = ConvertDialogToPixels(wxSize(140, 12));
    m_pValueEdit = new CValueEdit(this, this, editPos, editSize);
    editSize.y = std::max(editSize.y, m_pValueEdit->GetBestSize().y);
    m_pValueEdit->SetSize(editSize);

    wxPoint applyPos = ConvertDialogToPixels(wxPoint(97, 37));
    applyPos.y = std::max(applyPos.y, editPos.y + editSize.y + 6);
    wxSize applySize = ConvertDialogToPixels(wxSize(50, 14));
    m_pApply = new wxButton(this, ATTR_ID_APPLY, "&Apply", applyPos, applySize);
    applySize.y = std::max(applySize.y, m_pApply->GetBestSize().y);
    applySize.x = std::max(applySize.x, m_pApply->GetBestSize().x);
    m_pApply->SetSize(applySize);
    m_pApply->Disable();
    m_pValueEdit->SetEditable(false);
    // Both values must be set before FitControls runs, here or from the size event. The width
    // passed below is the one that yields exactly m_nFullWidth.
    m_nMargin = labelPos.x;
    m_nFullWidth = editSize.x;
    FitControls(m_nMargin * 2 + m_nFullWidth);
    Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        FitControls(event.GetSize().x);
        event.Skip();
    });

    Bind(wxEVT_TEXT, &CPropEditForm::OnText, this, ATTR_ID_VALUE_BOX);
    Bind(wxEVT_TEXT_ENTER, &CPropEditForm::OnButton, this, ATTR_ID_VALUE_BOX);
    Bind(wxEVT_BUTTON, &CPropEditForm::OnButton, this, ATTR_ID_APPLY);
    Bind(wxEVT_LEFT_DOWN, &CPropEditForm::OnMouse, this);
    Bind(wxEVT_LEFT_UP, &CPropEditForm::OnMouse, this);
    Bind(wxEVT_MOTION, &CPropEditForm::OnMouse, this);
    Bind(wxEVT_LEAVE_WINDOW, &CPropEditForm::OnMouse, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &CPropEditForm::OnCaptureLost, this);
    Bind(wxEVT_SET_FOCUS, &CPropEditForm::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CPropEditForm::OnFocus, this);
}

void CPropEditForm::FitControls(int width) {
    // The layout's width where there is room; in a narrower form the label
    // and the box shrink to it (Apply stays whole, at the box's right end),
    // so that nothing runs past the form's edge.
    const int edit = std::max(std::min(m_nFullWidth, width - 2 * m_nMargin), m_pApply->GetSize().x);
    m_pLabel->SetSize(m_nMargin, m_pLabel->GetPosition().y, edit, m_pLabel->GetSize().y);
    m_pValueEdit->SetSize(m_nMargin, m_pValueEdit->GetPosition().y, edit,
                          m_pValueEdit->GetSize().y);
    // The edit width is at least Apply's, so the button never starts left of the margin. With
    // margin 10, full width 200, Apply 80 and a form 150 wide, edit is 130 and Apply starts at 60.
    m_pApply->Move(m_nMargin + edit - m_pApply->GetSize().x, m_pApply->GetPosition().y);
}

// With load false the box keeps its own text, since replacing it while the user types would
// disturb the caret.
void CPropEditForm::ShowState(bool load) {
    const CPropEditState& state = m_pView->GetForm();
    m_pLabel->SetLabelText(wxString::FromUTF8(state.m_strLabel.data(), state.m_strLabel.size()));
    if (load)
        m_pValueEdit->ChangeValue(
            wxString::FromUTF8(state.m_strValue.data(), state.m_strValue.size()));
    m_pValueEdit->SetEditable(!state.m_bBoxReadOnly);
    m_pValueEdit->SetTextColour(ColourOf(state.m_dwColour));
    m_pApply->Enable(state.m_bApplyEnabled != 0);
    // A load takes the focus only when the view's focus flag is set, so a refresh does not pull it
    // from elsewhere.
    if (load && m_pView->m_bShowEditForm && m_pView->m_bFocus) {
        m_pValueEdit->SetInsertionPointEnd();
        m_pValueEdit->ShowPosition(m_pValueEdit->GetLastPosition());
        m_pValueEdit->SetFocus();
    }
}

void CPropEditForm::OnText(wxCommandEvent&) {
    // Loads use ChangeValue, which sends no event: this is the user typing.
    m_pView->GetForm().OnTextChanged(m_pValueEdit->GetValue().utf8_string());
    ShowState(false);
}

// Enter in the box also lands here, so the check makes it do nothing while Apply is disabled.
void CPropEditForm::OnButton(wxCommandEvent&) {
    if (m_pApply->IsEnabled())
        Apply();
}

void CPropEditForm::Apply() {
    CPropEditState& state = m_pView->GetForm();
    state.m_strValue = m_pValueEdit->GetValue().utf8_string();
    // OnChange takes its text by reference, and the owner's callback may call Update, which can
    // reload m_strValue. The local copy keeps the argument unchanged.
    std::string text = state.m_strValue;
    m_pView->OnChange(state.m_pNode, text);
    m_pView->GetForm().m_bApplyEnabled = 0;
    m_pApply->Disable();
}

void CPropEditForm::OnMouse(wxMouseEvent& event) {
    wxPoint pos = event.GetPosition();
    wxEventType type = event.GetEventType();
    if (type == wxEVT_LEAVE_WINDOW) {
        if (!m_bDrag)
            SetCursor(wxNullCursor);
        return;
    }
    m_ptLast = pos;
    CAttrPane* view = m_pView;
    if (type == wxEVT_MOTION) {
        if (m_bDrag) {
            // At a width limit the move is refused and the line stays at its last valid place. The
            // form starts at the tree's width, so with a tree 200 wide a drag from x 2 to x 32
            // puts the line at 230.
            if (view->MoveFormDrag(pos.x))
                view->ShowDragLine(view->m_nTreeWidth + view->GetFormDragOffset(), GetPosition().y,
                                   GetSize().y);
            return;
        }
        bool hot = CAttrPaneLayout::InFormStrip(pos.x) && wxRect(GetClientSize()).Contains(pos);
        SetCursor(hot ? wxCursor(wxCURSOR_SIZEWE) : wxNullCursor);
        return;
    }
    if (type == wxEVT_LEFT_DOWN) {
        if (!m_bDrag && view->BeginFormDrag(pos.x)) {
            m_bDrag = true;
            // The strip is at the form's left edge, so a drag to the left leaves the form at once;
            // capture keeps the motion and release events coming here.
            CaptureMouse();
            view->ShowDragLine(view->m_nTreeWidth, GetPosition().y, GetSize().y);
            return;
        }
        event.Skip();
        return;
    }
    if (type == wxEVT_LEFT_UP && m_bDrag) {
        m_bDrag = false;
        view->HideDragLine();
        if (HasCapture())
            ReleaseMouse();
        // EndFormDrag changes the tree width that UpdateSize then lays out from, so it has to come
        // first.
        view->EndFormDrag();
        view->UpdateSize();
        view->Refresh();
        return;
    }
    event.Skip();
}

// The capture is already gone, so nothing is released here, and the tree keeps its width from
// before the drag.
void CPropEditForm::OnCaptureLost(wxMouseCaptureLostEvent&) {
    if (m_bDrag) {
        m_bDrag = false;
        m_pView->HideDragLine();
        m_pView->CancelFormDrag();
    }
}

void CPropEditForm::OnFocus(wxFocusEvent& event) {
    event.Skip();
    m_pView->m_bFocus = event.GetEventType() == wxEVT_SET_FOCUS ? 1 : 0;
}
