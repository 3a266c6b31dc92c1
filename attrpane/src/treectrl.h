#pragma once
// The view's tree control: draws the view's items as rows of two columns,
// scrolls them, and turns clicks, drags and keys into the view's operations.
#include <wx/window.h>

#include "attrpane/itemtree.h"

class CAttrPane;
class CPropEditForm;

class CPropertyTreeCtrl : public wxWindow {
public:
    static constexpr int kIndent = 19;
    static constexpr int kButtonSize = 9;

    explicit CPropertyTreeCtrl(CAttrPane* view);
    bool Create(wxWindow* parent, wxWindowID id, long style);

    void SetEditForm(CPropEditForm* form) { m_pEditForm = form; }
    // The rows changed: recount them, keep the top item, repaint.
    void SyncRows();
    void RefreshItem(HATTRITEM item);
    // Paints the update rectangle of the client area into dc.
    void PaintTo(wxDC& dc, const wxRect& update);

    int GetRowHeight() const { return m_nRowHeight; }
    int GetTopRow() const;
    // The x of an item's text left edge.
    int GetTextLeft(HATTRITEM item) const;
    bool GetItemRect(HATTRITEM item, wxRect& rect, bool textOnly) const;
    HATTRITEM HitTest(const wxPoint& point, bool* onButton = nullptr) const;
    void EnsureVisible(HATTRITEM item);
    // A key as the tree handles it; false when it is not one of its keys.
    bool HandleKey(int key);

private:
    void OnPaint(wxPaintEvent& event);
    void OnSize(wxSizeEvent& event);
    void OnMouse(wxMouseEvent& event);
    void OnCaptureLost(wxMouseCaptureLostEvent& event);
    void OnScroll(wxScrollWinEvent& event);
    void OnWheel(wxMouseEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnFocus(wxFocusEvent& event);

    int PageRows() const;
    void ScrollToRow(int row);
    void UpdateScrollbar();
    void SelectRow(int row);
    bool HasButtonColumn(HATTRITEM item) const;

    CAttrPane* m_pView;
    CPropEditForm* m_pEditForm = nullptr;
    bool m_bDrag = false;
    wxPoint m_ptLast;
    int m_nRowHeight = 18;
    int m_nWheel = 0;
};
