#pragma once
// The edit form beside the view's tree: the selected node's name, its value
// in an edit box (blue as loaded, black once typed into) and "&Apply". Its
// left edge is the splitter between the tree and the form.
#include <wx/button.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

class CAttrPane;
class CPropEditForm;

// The value box: hands the up and down arrows to the tree.
class CValueEdit : public wxTextCtrl {
public:
    CValueEdit(CPropEditForm* form, wxWindow* parent, const wxPoint& pos, const wxSize& size);
    void SetTextColour(const wxColour& colour);

private:
    void OnKeyDown(wxKeyEvent& event);
    void OnFocus(wxFocusEvent& event);

    CPropEditForm* m_pForm;
    wxColour m_colour;
};

class CPropEditForm : public wxPanel {
public:
    CPropEditForm(CAttrPane* view, wxWindowID id);

    // Shows the view's form state; load: it came from a load (the box may
    // take the focus).
    void ShowState(bool load);
    void Apply();
    CAttrPane* GetView() const { return m_pView; }
    // Lays the controls out for a form `width` pixels wide.
    void FitControls(int width);

private:
    friend class CValueEdit;

    void OnText(wxCommandEvent& event);
    void OnButton(wxCommandEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnCaptureLost(wxMouseCaptureLostEvent& event);
    void OnFocus(wxFocusEvent& event);

    wxButton* m_pApply;
    wxStaticText* m_pLabel;
    CAttrPane* m_pView;
    bool m_bDrag = false;
    wxPoint m_ptLast;
    CValueEdit* m_pValueEdit;
    int m_nMargin = 0;    // left and right of the controls
    int m_nFullWidth = 0; // the box's width where there is room
};
