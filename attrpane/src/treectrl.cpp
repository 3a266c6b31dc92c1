// The view's tree control: painting of the two columns, scrolling, the
// column splitter, clicks and keys.
#include "treectrl.h"

#include <algorithm>

#include <wx/control.h>
#include <wx/dcbuffer.h>
#include <wx/settings.h>

#include "attrpane/attrpane.h"
#include "editform.h"

namespace {

// Paints the view's items as rows of a name and a value column and turns scrolling, mouse and keys
// into calls on the view. Items, column widths and style flags are read from the view, not copied
// here. The scroll position is the tree's first visible item; GetTopRow turns it into a row, and
// ScrollToRow is where a new one is clamped and stored. Painting and HitTest share GetTextLeft and
// the row height, so clicks land on what was drawn. A column drag lasts from button down to button
// up, or until the mouse capture is lost.
wxString FromUtf8(const std::string& s) {
    return wxString::FromUTF8(s.data(), s.size());
}

// Draws text into the box, cut with an ellipsis at the end when it does not
// fit (a single character is only clipped), vertically centred.
void DrawCellText(wxDC& dc, const std::string& utf8, int left, int right, int top, int height) {
    if (right <= left || utf8.empty())
        return;
    wxString text = FromUtf8(utf8);
    int width = right - left;
    if (text.length() > 1)
        text = wxControl::Ellipsize(text, dc, wxELLIPSIZE_END, width, wxELLIPSIZE_FLAGS_NONE);
    wxCoord tw = 0, th = 0;
    dc.GetTextExtent(text, &tw, &th);
    // The clip holds back a single character that is wider than the cell, and text taller than the
    // row.
    wxDCClipper clip(dc, wxRect(left, top, width, height));
    dc.DrawText(text, left, top + (height - th) / 2);
}

} // namespace

// Only keeps the view; the window itself comes into being in Create.
CPropertyTreeCtrl::CPropertyTreeCtrl(CAttrPane* view) : m_pView(view) {}

bool CPropertyTreeCtrl::Create(wxWindow* parent, wxWindowID id, long style) {
    // wxAutoBufferedPaintDC in OnPaint requires this style: the background is not erased
    // beforehand, and PaintTo fills it.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    // wxWANTS_CHARS brings the arrow keys here instead of leaving them to dialog navigation. The
    // window starts with no size, so it has to be laid out afterwards.
    if (!wxWindow::Create(parent, id, wxPoint(0, 0), wxSize(0, 0),
                          style | wxWANTS_CHARS | wxVSCROLL | wxFULL_REPAINT_ON_RESIZE))
        return false;
    // Leaves 4 pixels around the text but no less than 16 in all: a character height of 15 gives
    // 19, one of 10 gives 16.
    m_nRowHeight = std::max(GetCharHeight() + 4, 16);
    Bind(wxEVT_PAINT, &CPropertyTreeCtrl::OnPaint, this);
    Bind(wxEVT_SIZE, &CPropertyTreeCtrl::OnSize, this);
    Bind(wxEVT_LEFT_DOWN, &CPropertyTreeCtrl::OnMouse, this);
    Bind(wxEVT_LEFT_UP, &CPropertyTreeCtrl::OnMouse, this);
    Bind(wxEVT_LEFT_DCLICK, &CPropertyTreeCtrl::OnMouse, this);
    Bind(wxEVT_MOTION, &CPropertyTreeCtrl::OnMouse, this);
    Bind(wxEVT_LEAVE_WINDOW, &CPropertyTreeCtrl::OnMouse, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &CPropertyTreeCtrl::OnCaptureLost, this);
    Bind(wxEVT_MOUSEWHEEL, &CPropertyTreeCtrl::OnWheel, this);
    Bind(wxEVT_KEY_DOWN, &CPropertyTreeCtrl::OnKeyDown, this);
    Bind(wxEVT_SET_FOCUS, &CPropertyTreeCtrl::OnFocus, this);
    Bind(wxEVT_KILL_FOCUS, &CPropertyTreeCtrl::OnFocus, this);
    for (auto type : {wxEVT_SCROLLWIN_TOP, wxEVT_SCROLLWIN_BOTTOM, wxEVT_SCROLLWIN_LINEUP,
                      wxEVT_SCROLLWIN_LINEDOWN, wxEVT_SCROLLWIN_PAGEUP, wxEVT_SCROLLWIN_PAGEDOWN,
                      wxEVT_SCROLLWIN_THUMBTRACK, wxEVT_SCROLLWIN_THUMBRELEASE})
        Bind(type, &CPropertyTreeCtrl::OnScroll, this);
    return true;
}

// --- rows and scrolling ----------------------------------------------------

int CPropertyTreeCtrl::GetTopRow() const {
    // Without a first visible item, or with one under a closed branch, the row is -1 and the top
    // of the list is used.
    int row = m_pView->GetItems().GetRow(m_pView->GetItems().GetFirstVisible());
    return row < 0 ? 0 : row;
}

// Counts whole rows, and at least one, so that a very low window can still scroll: 100 pixels at
// 19 a row make 5.
int CPropertyTreeCtrl::PageRows() const {
    return std::max(1, GetClientSize().y / m_nRowHeight);
}

// Accepts any row number and clamps it, so callers may overshoot. With 10 rows and a page of 4 the
// last top row is 6.
void CPropertyTreeCtrl::ScrollToRow(int row) {
    CAttrItemTree& items = m_pView->GetItems();
    const auto& rows = items.GetRows();
    int count = static_cast<int>(rows.size());
    row = std::min(row, count - PageRows());
    // Comes second because fewer rows than a page make the upper limit negative.
    row = std::max(row, 0);
    HATTRITEM top = count ? rows[row] : nullptr;
    if (top != items.GetFirstVisible()) {
        items.SetFirstVisible(top);
        Refresh();
    }
    // Runs even when the top item stays, since the number of rows or the page size may have
    // changed.
    UpdateScrollbar();
}

void CPropertyTreeCtrl::UpdateScrollbar() {
    int count = static_cast<int>(m_pView->GetItems().GetRows().size());
    SetScrollbar(wxVERTICAL, GetTopRow(), PageRows(), count);
}

// Brings position and scrollbar in line with changed items. The extra Refresh is needed because
// ScrollToRow repaints only when the top item changes.
void CPropertyTreeCtrl::SyncRows() {
    ScrollToRow(GetTopRow());
    Refresh();
}

void CPropertyTreeCtrl::RefreshItem(HATTRITEM item) {
    wxRect rect;
    if (GetItemRect(item, rect, false))
        RefreshRect(rect);
}

// Opens closed ancestors first, then scrolls by as little as brings the row into the page.
void CPropertyTreeCtrl::EnsureVisible(HATTRITEM item) {
    CAttrItemTree& items = m_pView->GetItems();
    for (HATTRITEM p = items.GetParent(item); p; p = items.GetParent(p))
        if (!items.IsExpanded(p))
            m_pView->ExpandItem(p, ATTR_EXPAND);
    // Read after the ancestors are open; before that the item would have no row.
    int row = items.GetRow(item);
    if (row < 0)
        return;
    int top = GetTopRow();
    if (row < top)
        ScrollToRow(row);
    else if (row >= top + PageRows())
        ScrollToRow(row - PageRows() + 1);
}

void CPropertyTreeCtrl::OnScroll(wxScrollWinEvent& event) {
    if (event.GetOrientation() != wxVERTICAL)
        return;
    // Works out the wanted top row and leaves the limits to ScrollToRow; for the bottom it passes
    // the row count, which is clamped to the last full page.
    int top = GetTopRow();
    int page = PageRows();
    wxEventType type = event.GetEventType();
    if (type == wxEVT_SCROLLWIN_TOP)
        top = 0;
    else if (type == wxEVT_SCROLLWIN_BOTTOM)
        top = static_cast<int>(m_pView->GetItems().GetRows().size());
    else if (type == wxEVT_SCROLLWIN_LINEUP)
        --top;
    else if (type == wxEVT_SCROLLWIN_LINEDOWN)
        ++top;
    else if (type == wxEVT_SCROLLWIN_PAGEUP)
        top -= page;
    else if (type == wxEVT_SCROLLWIN_PAGEDOWN)
        top += page;
    else
        top = event.GetPosition();
    ScrollToRow(top);
}

void CPropertyTreeCtrl::OnWheel(wxMouseEvent& event) {
    if (event.GetWheelAxis() != wxMOUSE_WHEEL_VERTICAL || event.GetWheelDelta() <= 0)
        return;
    // Fine wheels send parts of a notch, which add up here. With a delta of 120, three turns of 50
    // give one notch and leave 30 for the next event.
    m_nWheel += event.GetWheelRotation();
    int notches = m_nWheel / event.GetWheelDelta();
    m_nWheel -= notches * event.GetWheelDelta();
    if (notches)
        ScrollToRow(GetTopRow() - notches * event.GetLinesPerAction());
}

void CPropertyTreeCtrl::OnSize(wxSizeEvent& event) {
    // A taller window fits more rows, so the top row may have to move back to keep the page
    // filled.
    ScrollToRow(GetTopRow());
    Refresh();
    event.Skip();
}

// --- geometry ----------------------------------------------------------------

bool CPropertyTreeCtrl::HasButtonColumn(HATTRITEM item) const {
    // Top-level items have room for a button only with the lines-at-root style; deeper ones have
    // it in their parent's indent.
    int depth = m_pView->GetItems().GetDepth(item);
    return depth > 0 || (m_pView->m_dwTreeStyle & ATTR_TVS_LINESATROOT);
}

// Top-level text starts at 3, and each level adds kIndent; the lines-at-root style moves
// everything one step right.
int CPropertyTreeCtrl::GetTextLeft(HATTRITEM item) const {
    int depth = m_pView->GetItems().GetDepth(item);
    if (m_pView->m_dwTreeStyle & ATTR_TVS_LINESATROOT)
        ++depth;
    return depth * kIndent + 3;
}

// Fails for an item under a closed branch. A row scrolled off the top still succeeds, with a
// negative y.
bool CPropertyTreeCtrl::GetItemRect(HATTRITEM item, wxRect& rect, bool textOnly) const {
    int row = m_pView->GetItems().GetRow(item);
    if (row < 0)
        return false;
    int y = (row - GetTopRow()) * m_nRowHeight;
    int left = textOnly ? GetTextLeft(item) : 0;
    rect = wxRect(left, y, std::max(GetClientSize().x - left, 0), m_nRowHeight);
    return true;
}

HATTRITEM CPropertyTreeCtrl::HitTest(const wxPoint& point, bool* onButton) const {
    if (onButton)
        *onButton = false;
    // Division rounds towards zero, so a y just above the window would otherwise hit the top row.
    if (point.y < 0 || point.x < 0)
        return nullptr;
    const CAttrItemTree& items = m_pView->GetItems();
    const auto& rows = items.GetRows();
    size_t row = static_cast<size_t>(GetTopRow() + point.y / m_nRowHeight);
    if (row >= rows.size())
        return nullptr;
    HATTRITEM item = rows[row];
    if (onButton && (m_pView->m_dwTreeStyle & ATTR_TVS_HASBUTTONS) && HasButtonColumn(item) &&
        items.HasChildren(item)) {
        // The hot area is the whole indent step left of the text, wider than the drawn box. For
        // text at kIndent + 3 it runs from 0 up to kIndent.
        int right = GetTextLeft(item) - 3;
        *onButton = point.x >= right - kIndent && point.x < right;
    }
    return item;
}

// --- painting ------------------------------------------------------------------

void CPropertyTreeCtrl::OnPaint(wxPaintEvent&) {
    wxAutoBufferedPaintDC dc(this);
    PaintTo(dc, GetUpdateRegion().GetBox());
}

// Draws back to front: background, button, column fill, grid lines, selection frame, then texts.
// Later steps cover earlier ones, so the order matters.
void CPropertyTreeCtrl::PaintTo(wxDC& dc, const wxRect& update) {
    const CAttrItemTree& items = m_pView->GetItems();
    wxSize client = GetClientSize();
    wxColour window = wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOW);
    wxColour face = wxSystemSettings::GetColour(wxSYS_COLOUR_BTNFACE);
    // Grid lines in the face colour would vanish on a window of the same colour, so the shadow
    // colour steps in.
    wxColour grid = face == window ? wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW) : face;
    wxDCClipper clipUpdate(dc, update);
    dc.SetFont(GetFont());

    // The tree's own part: background and expand buttons.
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(window));
    dc.DrawRectangle(update);

    const auto& rows = items.GetRows();
    int top = GetTopRow();
    // The extra row covers the one cut off at the bottom edge.
    int count = client.y / m_nRowHeight + 1;
    int name = m_pView->m_nNameWidth;
    int gridRight = name + m_pView->m_nValueWidth - (m_pView->m_bClientEdge ? 4 : 0);
    bool scrollbar = static_cast<int>(rows.size()) > PageRows();
    // With more rows than a page, the frame's right end moves in by the scrollbar's width, and it
    // never passes the client area.
    int frameRight =
        gridRight - (scrollbar ? wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, this) : 0);
    frameRight = std::min(frameRight, client.x);
    bool buttons = (m_pView->m_dwTreeStyle & ATTR_TVS_HASBUTTONS) != 0;

    for (int i = 0; i <= count && top + i < static_cast<int>(rows.size()); ++i) {
        HATTRITEM item = rows[static_cast<size_t>(top + i)];
        int y = i * m_nRowHeight;
        wxRect row(0, y, client.x, m_nRowHeight);
        if (!row.Intersects(update))
            continue;
        int textLeft = GetTextLeft(item);
        int bottom = y + m_nRowHeight - 1;

        if (buttons && HasButtonColumn(item) && items.HasChildren(item)) {
            // The middle of the indent step that HitTest checks, so the box sits in the centre of
            // its click area.
            int cx = textLeft - 3 - kIndent / 2;
            int cy = y + m_nRowHeight / 2;
            wxRect box(cx - kButtonSize / 2, cy - kButtonSize / 2, kButtonSize, kButtonSize);
            dc.SetPen(wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_BTNSHADOW)));
            dc.SetBrush(wxBrush(window));
            dc.DrawRectangle(box);
            dc.SetPen(wxPen(wxSystemSettings::GetColour(wxSYS_COLOUR_WINDOWTEXT)));
            // DrawLine leaves out its end point, so this covers cx - 2 to cx + 2. A closed branch
            // gets the upright stroke as well, turning the minus into a plus.
            dc.DrawLine(cx - 2, cy, cx + 3, cy);
            if (!items.IsExpanded(item))
                dc.DrawLine(cx, cy - 2, cx, cy + 3);
        }

        // The two columns over the tree's own row.
        int fill = std::min(textLeft, name);
        dc.SetPen(*wxTRANSPARENT_PEN);
        dc.SetBrush(wxBrush(window));
        // In a deep row whose text would start beyond the name column, the fill begins at the
        // column edge, so a button reaching into the value column is painted over.
        dc.DrawRectangle(fill, y, client.x - fill, m_nRowHeight);
        dc.SetPen(wxPen(grid));
        dc.DrawLine(0, bottom, gridRight, bottom);
        // Ends at y - 1, which is not drawn, so the line fills the row's full height and joins the
        // one above.
        dc.DrawLine(name, bottom, name, y - 1);

        if (item == items.GetSelection() && m_pView->m_bSelectionFrame) {
            dc.SetPen(*wxBLACK_PEN);
            dc.SetBrush(*wxTRANSPARENT_BRUSH);
            dc.DrawRectangle(0, y, std::max(frameRight, 1), m_nRowHeight);
        }

        const SPropItemData* data = items.GetData(item);
        if (data == nullptr)
            continue;
        dc.SetTextForeground(*wxBLACK);
        // Past the column edge the left side exceeds the right and DrawCellText draws nothing, so
        // a deeply nested name does not run into the value.
        DrawCellText(dc, data->strName, textLeft + 2, std::min(name, client.x), y, m_nRowHeight);
        dc.SetTextForeground(wxColour(0, 0, 255));
        DrawCellText(dc, data->strValue, name + 2,
                     std::min(client.x, name + m_pView->m_nValueWidth) - 1, y, m_nRowHeight);
    }
}

// --- mouse and keys --------------------------------------------------------------

void CPropertyTreeCtrl::OnMouse(wxMouseEvent& event) {
    wxPoint pos = event.GetPosition();
    wxEventType type = event.GetEventType();
    if (type == wxEVT_LEAVE_WINDOW) {
        // During a drag the pointer may leave the window, and the sizing cursor stays until the
        // drag is over.
        if (!m_bDrag)
            SetCursor(wxNullCursor);
        return;
    }
    m_ptLast = pos;
    if (type == wxEVT_MOTION) {
        if (m_bDrag) {
            // A position the layout refuses leaves the line where it was. The line is in this
            // window's coordinates but drawn by the view, hence the conversion through the screen.
            if (m_pView->MoveColumnDrag(pos.x))
                m_pView->ShowDragLine(
                    m_pView
                        ->ScreenToClient(ClientToScreen(wxPoint(m_pView->GetColumnDragLine(), 0)))
                        .x,
                    GetPosition().y, GetSize().y);
            return;
        }
        bool hot = m_pView->InColumnHotZone(pos.x) && wxRect(GetClientSize()).Contains(pos);
        SetCursor(hot ? wxCursor(wxCURSOR_SIZEWE) : wxNullCursor);
        return;
    }
    if (type == wxEVT_LEFT_UP) {
        if (!m_bDrag)
            return;
        m_bDrag = false;
        m_pView->HideDragLine();
        // Releasing a capture that is not held is an error in wxWidgets, so it is checked first.
        if (HasCapture())
            ReleaseMouse();
        // Only now do the column widths change; until here the drag moved just the line.
        m_pView->EndColumnDrag();
        Refresh();
        return;
    }
    if (m_bDrag)
        return;
    // The splitter comes before the rows, so a press near the column edge starts a drag and
    // selects nothing.
    if (type == wxEVT_LEFT_DOWN && m_pView->BeginColumnDrag(pos.x)) {
        m_bDrag = true;
        CaptureMouse();
        m_pView->ShowDragLine(
            m_pView->ScreenToClient(ClientToScreen(wxPoint(m_pView->GetColumnDragLine(), 0))).x,
            GetPosition().y, GetSize().y);
        return;
    }
    bool onButton = false;
    HATTRITEM item = HitTest(pos, &onButton);
    if (item == nullptr)
        return;
    if (type == wxEVT_LEFT_DCLICK) {
        // The press before the double click has already toggled the button or started a drag at
        // the edge; toggling again would undo the former.
        if (!onButton && !m_pView->InColumnHotZone(pos.x))
            m_pView->ExpandItem(item, ATTR_TOGGLE);
        return;
    }
    if (onButton) {
        m_pView->ExpandItem(item, ATTR_TOGGLE);
        return;
    }
    m_pView->SelectItem(item);
    // Scrolls a row that was cut off at the bottom fully into view.
    EnsureVisible(item);
    // With the edit form shown the tree leaves the focus alone, so a click here does not claim the
    // keyboard.
    if (!m_pView->m_bShowEditForm)
        SetFocus();
}

void CPropertyTreeCtrl::OnCaptureLost(wxMouseCaptureLostEvent&) {
    // Another window took the mouse: the drag ends where it started.
    if (m_bDrag) {
        // The capture is already gone, so it is not released here, and the widths keep their old
        // values.
        m_bDrag = false;
        m_pView->HideDragLine();
        m_pView->CancelColumnDrag();
    }
}

// Rows outside the list are ignored, which lets the key handling pass -1 or the row count at the
// ends.
void CPropertyTreeCtrl::SelectRow(int row) {
    const auto& rows = m_pView->GetItems().GetRows();
    if (row < 0 || row >= static_cast<int>(rows.size()))
        return;
    HATTRITEM item = rows[static_cast<size_t>(row)];
    m_pView->SelectItem(item);
    EnsureVisible(item);
}

// Returns whether the key was used, so the caller can pass the others on. Without a selection the
// row is -1, and Up and Down start at the first row.
bool CPropertyTreeCtrl::HandleKey(int key) {
    CAttrItemTree& items = m_pView->GetItems();
    int count = static_cast<int>(items.GetRows().size());
    HATTRITEM sel = items.GetSelection();
    int row = items.GetRow(sel);
    int page = PageRows();
    switch (key) {
    case WXK_UP:
        SelectRow(row < 0 ? 0 : row - 1);
        break;
    case WXK_DOWN:
        SelectRow(row < 0 ? 0 : row + 1);
        break;
    case WXK_HOME:
        SelectRow(0);
        break;
    case WXK_END:
        SelectRow(count - 1);
        break;
    case WXK_PAGEUP:
        // Paging keeps one row of overlap: from row 10 with a page of 5 it goes to 6, and Page
        // Down to 14.
        SelectRow(std::max(0, row - page + 1));
        break;
    case WXK_PAGEDOWN:
        SelectRow(std::min(count - 1, row + page - 1));
        break;
    case WXK_LEFT:
        // Left closes an open branch first; pressed again, or on a leaf, it goes to the parent.
        if (items.IsExpanded(sel))
            m_pView->ExpandItem(sel, ATTR_COLLAPSE);
        else if (HATTRITEM parent = items.GetParent(sel))
            SelectRow(items.GetRow(parent));
        break;
    case WXK_RIGHT:
        if (sel && items.HasChildren(sel)) {
            // Right opens a closed branch and, once it is open, steps to its first child.
            if (!items.IsExpanded(sel))
                m_pView->ExpandItem(sel, ATTR_EXPAND);
            else
                SelectRow(items.GetRow(items.GetChild(sel)));
        }
        break;
    case WXK_ADD:
    case WXK_NUMPAD_ADD:
        // A null selection is harmless here, as the item tree refuses to expand it.
        m_pView->ExpandItem(sel, ATTR_EXPAND);
        break;
    case WXK_SUBTRACT:
    case WXK_NUMPAD_SUBTRACT:
        m_pView->ExpandItem(sel, ATTR_COLLAPSE);
        break;
    default:
        return false;
    }
    return true;
}

void CPropertyTreeCtrl::OnKeyDown(wxKeyEvent& event) {
    if (!HandleKey(event.GetKeyCode()))
        event.Skip();
}

void CPropertyTreeCtrl::OnFocus(wxFocusEvent& event) {
    m_pView->m_bFocus = event.GetEventType() == wxEVT_SET_FOCUS ? 1 : 0;
    // Lets the default focus handling run as well.
    event.Skip();
}
