/*
 * Shows event rows held in a model through a virtual list control, and keeps such lists as the
 * tabs of a notebook. The sink part reports each inserted event to its view, which queues one
 * deferred Flush; that sets the row count, restores the selection and repaints, and the control
 * then pulls texts and images from the model. A viewer is fed either by registering its sink with
 * the event manager or by following the model of another viewer, so a source has to be in the bar
 * before its follower. On removal a viewer leaves its feed first, then its cache is closed and its
 * window destroyed.
 */
#include "eventview.h"

#include <wx/artprov.h>
#include <wx/dcmemory.h>

#include <algorithm>

#include "app.h"
#include "ids.h"
#include "engine/eventmng.h"
#include "mainframe.h"

namespace {

// The five class icons, drawn: green, grey, blue, yellow, red.
wxBitmap ClassIcon(int index) {
    // The position in this table is the class index. The index is used unchecked, so callers have
    // to stay within 0 to 4.
    static const wxColour colours[] = {wxColour(0, 160, 0), wxColour(128, 128, 128),
                                       wxColour(0, 90, 200), wxColour(230, 190, 0),
                                       wxColour(210, 0, 0)};
    wxBitmap bmp(16, 16);
    wxMemoryDC dc(bmp);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    dc.SetBrush(wxBrush(colours[index]));
    dc.SetPen(*wxBLACK_PEN);
    dc.DrawEllipse(2, 2, 12, 12);
    // The bitmap has to leave the DC before it is handed out; while selected there it cannot be
    // used elsewhere.
    dc.SelectObject(wxNullBitmap);
    return bmp;
}

} // namespace

wxBitmap EventClassIcon(int index) {
    // An index outside 0 to 4, such as -1 or 7, gets the grey icon 1.
    return ClassIcon(index >= 0 && index < 5 ? index : 1);
}

std::array<int, 5> CEventView::MinColumnWidths() const {
    // The widest text each kind shows, its title included, with the
    // control's margins; the Type column also holds the class icon.
    static const char* const samples[5] = {"Informational", "30. Sep 2026", "23:59:59",
                                           "Source name", "A message of some length"};
    std::array<int, 5> widths{};
    for (int k = 0; k < 5; ++k) {
        const int title = GetTextExtent(wxString::FromUTF8(m_model.m_columns[k].title)).x;
        const int text = GetTextExtent(samples[k]).x;
        // With a title of 40 pixels and a sample of 70, a column gets 70 + 16 = 86, and the Type
        // column (k 0) 106.
        widths[k] = std::max(title, text) + 16 + (k == 0 ? 20 : 0);
    }
    return widths;
}

// A small size of its own: a window whose parent is a GTK notebook asks GTK
// for the size it was made with, and a list's default (400 x 170) would
// make the notebook's minimum taller than the bottom pane, which then
// squeezes the tab strip out of sight. The notebook gives the page its
// real size.
CEventView::CEventView(wxWindow* parent, wxWindowID id)
    : wxListCtrl(parent, id, wxDefaultPosition, wxSize(80, 40),
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL | wxBORDER_SUNKEN),
      m_sink(m_model), m_images(16, 16, true, 5) {
    // Added in class order, so that the class index returned by OnGetItemImage is also the image
    // index.
    for (int k = 0; k < 5; ++k)
        m_images.Add(ClassIcon(k));
    // SetImageList leaves the ownership with the view, so the list has to stay a member.
    SetImageList(&m_images, wxIMAGE_LIST_SMALL);
    InsertColumns();
    m_sink.Create();
    // The alarm hears of each listed event at once, while the repaint is put off and shared. An
    // event that is not listed causes neither.
    m_sink.m_onInserted = [this](bool listed) {
        if (listed) {
            OnListedEvent();
            ScheduleFlush();
        }
    };
    BindViewCommands();
    Bind(wxEVT_SIZE, [this](wxSizeEvent& e) {
        e.Skip();
        // The first real size gives equal widths; later the operator's stay.
        if (m_bResizeColumns &&
            m_model.LayoutColumns(GetClientSize().GetWidth(), MinColumnWidths().data())) {
            m_bResizeColumns = false;
            int col = 0;
            // Hidden kinds have no column in the control, so col counts the shown ones only: with
            // kinds 0, 2 and 4 shown, kind 4 is column 2.
            for (const auto& c : m_model.m_columns)
                if (c.shown)
                    SetColumnWidth(col++, c.width);
        }
    });
    Bind(wxEVT_LIST_ITEM_SELECTED,
         [this](wxListEvent& e) { m_model.m_nSelected = static_cast<int>(e.GetIndex()); });
    Bind(wxEVT_LIST_ITEM_DESELECTED, [this](wxListEvent&) { m_model.m_nSelected = -1; });
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
        e.Skip();
        m_bHasFocus = true;
        UpdateStatus();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        e.Skip();
        m_bHasFocus = false;
        if (CMainFrame* f = MainFrame())
            f->ResetStatusPanes();
    });
}

// The flag goes false first, so that a flush still queued does nothing. The sink then leaves the
// event manager before it is destroyed, as the manager was given a pointer to it.
CEventView::~CEventView() {
    *m_alive = false;
    Connect(false);
    m_sink.Destroy();
    m_model.CloseCache();
}

void CEventView::SetViewerName(const std::string& name) {
    m_strName = name;
    m_sink.SetViewerName(name);
}

// False when the state is already the wanted one, which makes a repeated call harmless. The flag
// changes even when there is no event manager.
bool CEventView::Connect(bool connect) {
    if (connect == m_model.m_bConnected)
        return false;
    m_model.m_bConnected = connect;
    if (EventManager != nullptr) {
        if (connect)
            EventManager->RegisterSink(&m_sink);
        else
            EventManager->UnregisterSink(&m_sink);
    }
    return true;
}

void CEventView::InsertColumns() {
    DeleteAllColumns();
    for (const auto& c : m_model.m_columns)
        if (c.shown)
            AppendColumn(c.title, wxLIST_FORMAT_LEFT, c.width);
}

wxString CEventView::OnGetItemText(long item, long column) const {
    return wxString::FromUTF8(
        m_model.CellText(static_cast<size_t>(item), static_cast<int>(column)));
}

// The control learns a new row count only in Flush, so it may still ask for a row the model has
// dropped; -1 means no image.
int CEventView::OnGetItemImage(long item) const {
    return item >= 0 && static_cast<size_t>(item) < m_model.GetCount()
               ? m_model.GetClassIndex(static_cast<size_t>(item))
               : -1;
}

// All events that arrive before the queued call runs share one Flush: a burst of 100 inserts
// repaints once.
void CEventView::ScheduleFlush() {
    if (m_bFlushPending)
        return;
    m_bFlushPending = true;
    std::weak_ptr<bool> alive = m_alive;
    CallAfter([this, alive] {
        if (auto a = alive.lock(); a && *a)
            Flush();
    });
}

void CEventView::Flush() {
    // Cleared before the work, so that an event arriving from here on can queue the next flush.
    m_bFlushPending = false;
    const long count = static_cast<long>(m_model.GetCount());
    SetItemCount(count);
    // Rows went in on top: the selected row moved down with its event.
    const long sel = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    // Example: the model holds row 3 while the control still marks row 2; row 2 is cleared, then
    // row 3 is marked.
    const int want = m_model.m_nSelected;
    if (sel != want) {
        // Deselecting reports back to the model: keep the wanted row.
        if (sel >= 0)
            SetItemState(sel, 0, wxLIST_STATE_SELECTED);
        m_model.m_nSelected = want;
        if (want >= 0 && want < count)
            SetItemState(want, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    }
    // Each flush scrolls back to the top row, even when the operator had scrolled down. An empty
    // list has no row 0 to show.
    if (count > 0)
        EnsureVisible(0);
    Refresh();
    UpdateStatus();
}

// The frame's counts belong to the focused viewer; others must not overwrite them.
void CEventView::UpdateStatus() {
    if (!m_bHasFocus)
        return;
    if (CMainFrame* f = MainFrame())
        f->SetEventCounts(static_cast<int>(m_model.GetCount()), m_model.m_nCriticalCount);
}

// Flushes this view only. The Clear command flushes the other viewers itself.
void CEventView::Refill(bool reload) {
    wxBusyCursor wait;
    m_model.Refill(reload);
    Flush();
}

// --- the bar ---

CEventBar::CEventBar(wxWindow* parent)
    : wxNotebook(parent, wxID_ANY, wxDefaultPosition, wxSize(300, 180), wxNB_BOTTOM) {}

CEventBar::~CEventBar() {
    RemoveAllViewers();
}

int CEventBar::AddViewer(const std::string& name, int connected, plat::WORD sourceId,
                         plat::WORD id) {
    // A duplicate id is refused before a window is made, since the map holds one viewer per id.
    if (m_viewers.size() >= 0xFFFF || m_viewers.count(id) != 0)
        return 0;
    CEventView* source = nullptr;
    if (!connected) {
        source = GetViewerById(sourceId);
        if (source == nullptr)
            return 0;
    }
    // The viewer's control id in the frame's id range, while it fits there.
    const int wxid = WxId(0xE90A + id);
    // wxWidgets window ids end at 32767; a viewer whose id would pass that gets an automatic one.
    auto* view = new CEventView(this, wxid < 32767 ? wxid : wxID_ANY);
    view->SetViewerName(name);
    // Without a cache the viewer still lists events, it keeps none.
    view->Model().OpenTempCache();
    view->m_wViewerId = id;
    m_viewers[id] = view;
    AddPage(view, wxString::FromUTF8(name), true);
    // Joined to its feed last, when the name, the cache attempt and the map entry are already in
    // place.
    if (connected)
        view->Connect(true);
    else
        view->Model().SetSource(&source->Model());
    if (CMainFrame* f = MainFrame())
        f->m_nEventViewers = static_cast<int>(m_viewers.size());
    return 1;
}

int CEventBar::RemoveViewer(CEventView* view, bool force) {
    // A viewer that others still follow is kept unless force is set.
    if (view == nullptr || (!force && view->Model().GetFollowerCount() > 0))
        return 0;
    if (view->Model().m_bConnected)
        view->Connect(false);
    else
        view->Model().SetSource(nullptr);
    m_viewers.erase(view->m_wViewerId);
    const int page = FindPage(view);
    // RemovePage only detaches the window, so Destroy below is what ends it.
    if (page != wxNOT_FOUND)
        RemovePage(static_cast<size_t>(page));
    view->Model().CloseCache();
    view->Destroy();
    if (CMainFrame* f = MainFrame()) {
        f->m_nEventViewers = static_cast<int>(m_viewers.size());
        if (m_viewers.empty() && f->IsBarVisible(CMainFrame::kEventBar))
            f->ShowControlBar(CMainFrame::kEventBar, false, false);
    }
    return 1;
}

int CEventBar::RemoveAllViewers() {
    // Force is needed because viewers go in id order: "Current" (0) is removed while "History" (1)
    // still follows it.
    while (!m_viewers.empty())
        RemoveViewer(m_viewers.begin()->second, true);
    return 1;
}

void CEventBar::AddDefaultViewers() {
    // The order matters: "History" names viewer 0 as its source and would be refused without it.
    // Each AddViewer selects its own tab, hence the return to the first.
    AddViewer("Current", 1, 0, 0);
    AddViewer("History", 0, 0, 1);
    if (GetPageCount() > 0)
        SetSelection(0);
    if (CMainFrame* f = MainFrame())
        f->ShowControlBar(CMainFrame::kEventBar, true, true);
}

CEventView* CEventBar::GetViewerById(plat::WORD id) {
    const auto it = m_viewers.find(id);
    return it == m_viewers.end() ? nullptr : it->second;
}

CEventView* CEventBar::GetViewerAt(int tab) {
    if (tab < 0 || static_cast<size_t>(tab) >= GetPageCount())
        return nullptr;
    return dynamic_cast<CEventView*>(GetPage(static_cast<size_t>(tab)));
}
