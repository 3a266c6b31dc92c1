// The property view's window: it holds the tree control and the edit form
// side by side and connects them with the view's logic.
#include "attrpane/attrpane.h"

#include <wx/dcclient.h>
#include <wx/settings.h>

#include "editform.h"
#include "treectrl.h"

CAttrPane::CAttrPane()
    : m_pTreeCtrl(new CPropertyTreeCtrl(this)), m_pEditForm(nullptr), m_pDragLine(nullptr) {}

CAttrPane::CAttrPane(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size)
    : CAttrPane() {
    Create(parent, id, pos, size);
}

CAttrPane::~CAttrPane() {
    // The children go while the whole view still exists (they report focus
    // changes to it as they go), then the items' records.
    CPropertyTreeCtrl* tree = m_pTreeCtrl;
    bool created = tree && tree->GetParent() != nullptr;
    m_pTreeCtrl = nullptr;
    m_pEditForm = nullptr;
    m_pDragLine = nullptr;
    DestroyChildren();
    DeleteAllItems();
    // A tree control that never became a window is not one of our children.
    if (tree && !created)
        delete tree;
}

bool CAttrPane::Create(wxWindow* parent, wxWindowID id, const wxPoint& pos, const wxSize& size) {
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    if (!wxPanel::Create(parent, id, pos, size, wxTAB_TRAVERSAL | wxBORDER_NONE))
        return false;
    long border = m_bClientEdge ? wxBORDER_SUNKEN : wxBORDER_NONE;
    if (!m_pTreeCtrl->Create(this, ATTR_ID_TREE, border))
        return false;
    m_pEditForm = new CPropEditForm(this, ATTR_ID_FORM);
    m_pTreeCtrl->SetEditForm(m_pEditForm);
    m_pEditForm->Show(m_bShowEditForm != 0);

    // The line that follows a splitter drag, above both children.
    m_pDragLine = new wxWindow(this, wxID_ANY, wxPoint(0, 0), wxSize(2, 1), wxBORDER_NONE);
    // It stands for an inverting line drawn over the window background.
    wxColour window = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    wxColour high = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNHIGHLIGHT);
    m_pDragLine->SetBackgroundColour(wxColour(
        window.Red() ^ high.Red(), window.Green() ^ high.Green(), window.Blue() ^ high.Blue()));
    if (m_pDragLine->GetBackgroundColour() == window)
        m_pDragLine->SetBackgroundColour(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT));
    m_pDragLine->Hide();

    m_bRecalcLayout = 1;
    Bind(wxEVT_SIZE, &CAttrPane::OnSize, this);
    Bind(wxEVT_SET_FOCUS, &CAttrPane::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CAttrPane::OnFocus, this);
    Bind(wxEVT_PAINT, [this](wxPaintEvent&) { wxPaintDC dc(this); });
    // The first layout waits for the first size event: the size a window
    // is created with is often a placeholder until its parent lays it out.
    return true;
}

void CAttrPane::OnSize(wxSizeEvent& event) {
    UpdateSize();
    event.Skip();
}

void CAttrPane::OnFocus(wxFocusEvent& event) {
    m_bFocus = event.GetEventType() == wxEVT_SET_FOCUS ? 1 : 0;
    event.Skip();
}

void CAttrPane::UpdateSize() {
    if (m_pTreeCtrl == nullptr || m_pEditForm == nullptr)
        return;
    wxSize client = GetClientSize();
    if (!CalcLayout(client.x, client.y))
        return;
    m_pTreeCtrl->SetSize(0, 0, m_nTreeWidth, client.y);
    m_pTreeCtrl->Show();
    if (m_bShowEditForm) {
        m_pEditForm->SetSize(m_nTreeWidth, 0, client.x - m_nTreeWidth, client.y);
        m_pEditForm->Show();
    }
    m_pTreeCtrl->Refresh();
}

void CAttrPane::SetShowEditForm(plat::BOOL show) {
    show = show ? 1 : 0;
    if (show == m_bShowEditForm)
        return;
    m_bShowEditForm = show;
    if (m_pEditForm)
        m_pEditForm->Show(show != 0);
    if (m_bFocus && m_pTreeCtrl)
        m_pTreeCtrl->SetFocus();
    m_bRecalcLayout = 1;
    UpdateSize();
    if (m_pTreeCtrl)
        m_pTreeCtrl->Refresh();
}

int CAttrPane::OnKeyDownForTree(int key, long) {
    // As a posted key: the tree handles it after the current event.
    CallAfter([this, key] {
        if (m_pTreeCtrl)
            m_pTreeCtrl->HandleKey(key);
    });
    return 1;
}

bool CAttrPane::GetItemRect(HATTRITEM item, wxRect& rect, bool textOnly) const {
    return m_pTreeCtrl && m_pTreeCtrl->GetItemRect(item, rect, textOnly);
}

HATTRITEM CAttrPane::HitTestItem(const wxPoint& point) const {
    return m_pTreeCtrl ? m_pTreeCtrl->HitTest(point) : nullptr;
}

void CAttrPane::EnsureVisible(HATTRITEM item) {
    if (m_pTreeCtrl)
        m_pTreeCtrl->EnsureVisible(item);
}

wxWindow* CAttrPane::GetTreeWindow() const {
    return m_pTreeCtrl;
}

wxWindow* CAttrPane::GetEditFormWindow() const {
    return m_pEditForm;
}

void CAttrPane::OnItemRepaint(HATTRITEM item) {
    if (m_pTreeCtrl && m_pTreeCtrl->GetParent())
        m_pTreeCtrl->RefreshItem(item);
}

void CAttrPane::OnItemsChanged() {
    if (m_pTreeCtrl && m_pTreeCtrl->GetParent())
        m_pTreeCtrl->SyncRows();
}

void CAttrPane::OnFormChanged(bool) {
    if (m_pEditForm)
        m_pEditForm->ShowState(true);
}

void CAttrPane::ShowDragLine(int x, int top, int height) {
    if (m_pDragLine == nullptr)
        return;
    m_pDragLine->SetSize(x, top, 2, height);
    m_pDragLine->Show();
    m_pDragLine->Raise();
}

void CAttrPane::HideDragLine() {
    if (m_pDragLine)
        m_pDragLine->Hide();
}
