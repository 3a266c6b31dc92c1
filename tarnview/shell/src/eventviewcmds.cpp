// The event viewer's commands: context menu, clear, sort, event properties,
// Find, properties, printing; its alarm and its settings record.
#include <wx/dcps.h>
#include <wx/fontenum.h>
#include <wx/generic/printps.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/sound.h>
#include <wx/utils.h>

#include <algorithm>
#include <ctime>

#include "app.h"
#include "engine/event.h"
#include "eventviewui.h"
#include "ids.h"
#include "mainframe.h"
#include "platform/files.h"

namespace {

// Not owned. The handlers bound in BindViewCommands set it on focus and clear it when the focus or
// the window goes, so the menu routing does not reach a destroyed view.
CEventView* g_focusedView = nullptr;

// strftime returns 0 when the text does not fit, and the result is then an empty string.
std::string NowText() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[128];
    const size_t n = std::strftime(buf, sizeof buf, "%c", &tm);
    return std::string(buf, n);
}

// Plays a sound file without waiting for it.
bool PlaySoundFile(const std::string& path) {
#if wxUSE_SOUND
    // False when the file cannot be loaded or played, and also in a wxWidgets build without sound
    // support.
    wxSound sound;
    if (!sound.Create(wxString::FromUTF8(path)) || !sound.IsOk())
        return false;
    return sound.Play(wxSOUND_ASYNC);
#else
    (void)path;
    return false;
#endif
}

// The main menu's commands that go to the focused viewer.
bool IsMenuRoutedCommand(int command) {
    // A subset of IsViewCommand: sorting, reloading, properties and going to an object are refused
    // when they come by RouteEventViewCommand, and are reached through the view's own menu events
    // instead.
    switch (command) {
    case ID_EV_FIND:
    case ID_EV_PRINT:
    case ID_EV_PRINT_PREVIEW:
    case ID_EV_CLEAR:
    case ID_EV_CREATE_REPORT:
        return true;
    default:
        return false;
    }
}

// Decides whether the view answers for a command even when it is disabled. A new command has to be
// added here, in IsViewCommandEnabled and in RunViewCommand; left out of the second, it stays
// disabled.
bool IsViewCommand(int command) {
    switch (command) {
    case ID_EV_GOTO_OBJECT:
    case ID_EV_CLEAR:
    case ID_EV_EVENT_PROPERTIES:
    case ID_EV_FIND:
    case ID_EV_SORT_TIME:
    case ID_EV_SORT_SOURCE:
    case ID_EV_SORT_TYPE:
    case ID_EV_SORT_MESSAGE:
    case ID_EV_RELOAD:
    case ID_EV_PROPERTIES:
    case ID_EV_CREATE_REPORT:
    case ID_EV_PRINT:
    case ID_EV_PRINT_PREVIEW:
        return true;
    default:
        return false;
    }
}
} // namespace

CEventView* CEventView::GetFocused() {
    return g_focusedView;
}

void CEventView::BindViewCommands() {
    // The view is the timer's event handler, so the ticks arrive in the handler bound next.
    m_pAlarmTimer = std::make_unique<wxTimer>(this);
    Bind(wxEVT_TIMER, [this](wxTimerEvent&) { m_alarm.OnTimer(); });
    m_alarm.m_beep = [] { wxBell(); };
    m_alarm.m_play = PlaySoundFile;
    // One shot only: a further tick comes only when the alarm asks for it through this callback
    // again.
    m_alarm.m_startTimer = [this](int ms) { m_pAlarmTimer->StartOnce(ms); };
    // The constructor binds another handler for the same focus events. Skipping the event in both
    // lets each of them run, as well as the control's own focus handling.
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
        e.Skip();
        g_focusedView = this;
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        e.Skip();
        // Another viewer may have put itself here already; its entry must not be wiped by the one
        // losing the focus.
        if (g_focusedView == this)
            g_focusedView = nullptr;
    });
    Bind(wxEVT_DESTROY, [this](wxWindowDestroyEvent& e) {
        e.Skip();
        if (g_focusedView == this)
            g_focusedView = nullptr;
        // A tick after this point would call into an alarm whose view is going away.
        m_pAlarmTimer->Stop();
    });
    Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& e) { ShowContextMenu(e.GetPosition()); });
    // A double click goes to the row's object.
    Bind(wxEVT_LIST_ITEM_ACTIVATED, [this](wxListEvent& e) {
        if (!m_bReportView)
            GoToObjectRow(e.GetIndex());
    });
    Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& e) {
        // The event gives the position among the shown columns, which differs from the kind once a
        // column is hidden. A negative kind, as for a click beside the columns, sorts nothing.
        const int kind = m_model.KindOfDisplayColumn(e.GetColumn());
        if (kind >= 0)
            SortByKind(kind);
    });
    Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
        // RunViewCommand also returns true for a view command that is disabled, so such a command
        // ends here. Only foreign commands travel on to the parent windows.
        if (!RunViewCommand(CommandOf(e.GetId())))
            e.Skip();
    });
    // The main frame asks the focused window about its menu's items; the
    // context menu asks the view about its own (left unanswered, they would
    // reach the frame, which knows nothing of them and disables them).
    Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent& e) {
        const int command = CommandOf(e.GetId());
        if (!IsMenuRoutedCommand(command) && !IsViewCommand(command))
            return e.Skip();
        e.Enable(IsViewCommandEnabled(command));
    });
}

void CEventView::OnListedEvent() {
    // Log files, history viewers and replays stay silent.
    if (m_model.IsLogFileView() || m_model.GetSource() != nullptr || m_model.m_bLoading ||
        m_model.GetCount() == 0)
        return;
    // Row 0 is where a new event goes in. The class is read from the model because the control is
    // not flushed yet at this point.
    m_alarm.OnListed(m_model.GetClassIndex(0));
}

// The row is worked out anew from the stored screen point on each call, so it is the row lying
// there now, not the one that lay there when the menu opened. -1 when no menu was opened yet or
// the point is on no row.
long CEventView::RowAtContext() const {
    if (m_ptContext == wxPoint(-1, -1))
        return -1;
    // The rows' own rectangles, in the control's client area as the point
    // is: the GTK list's HitTest counts from below the column headers and
    // took the row under the one clicked.
    const wxPoint point = ScreenToClient(m_ptContext);
    const long count = static_cast<long>(m_model.GetCount());
    const long first = std::max(0L, GetTopItem());
    // GetCountPerPage counts whole rows, so two more take in a row cut off at the bottom. With top
    // row 10 and 20 per page, rows 10 to 31 are tested; in a list of 25 rows the loop ends at 24.
    const long last = std::min(count, first + std::max(0, GetCountPerPage()) + 2);
    for (long row = first; row < last; ++row) {
        wxRect r;
        if (GetItemRect(row, r) && r.Contains(point))
            return row;
    }
    return -1;
}

void CEventView::ShowContextMenu(wxPoint screen) {
    if (screen == wxDefaultPosition) {
        // From the keyboard: the selected row's icon, or the top-left corner.
        wxPoint client(0, 0);
        const int sel = GetSelectedRow();
        wxRect r;
        if (sel >= 0) {
            // A row scrolled out of sight has no rectangle inside the window, so it is brought
            // into view before it is measured.
            EnsureVisible(sel);
            if (GetItemRect(sel, r, wxLIST_RECT_ICON))
                client = r.GetPosition() + wxPoint(r.width / 2, r.height / 2);
        }
        screen = ClientToScreen(client);
    }
    // Stored before the items are added, because add asks IsViewCommandEnabled, which looks up the
    // row under this very point. Set later, the menu would be enabled for the row of the previous
    // one.
    m_ptContext = screen;
    wxMenu menu;
    const auto add = [&](int cmd, const char* text) {
        menu.Append(WxId(cmd), text);
        menu.Enable(WxId(cmd), IsViewCommandEnabled(cmd));
    };
    add(ID_EV_GOTO_OBJECT, "&Go to Object");
    add(ID_EV_CLEAR, "&Clear");
    add(ID_EV_EVENT_PROPERTIES, "&Event Properties...");
    add(ID_EV_FIND, "&Find...");
    // The sort items skip the enable test since sorting is possible in every state. The submenu
    // belongs to the menu once it is appended and is deleted with it.
    auto* sort = new wxMenu;
    for (const auto& [cmd, text] : {std::pair<int, const char*>{ID_EV_SORT_TIME, "&Time"},
                                    {ID_EV_SORT_SOURCE, "&Source"},
                                    {ID_EV_SORT_TYPE, "&Type"},
                                    {ID_EV_SORT_MESSAGE, "&Message"}})
        sort->Append(WxId(cmd), text);
    menu.AppendSubMenu(sort, "&Sort by");
    menu.AppendSeparator();
    add(ID_EV_RELOAD, "&Reload Events...");
    add(ID_EV_PROPERTIES, "&Properties...");
    // PopupMenu takes client coordinates and returns after the menu is closed, which is why the
    // menu can live on the stack.
    PopupMenu(&menu, ScreenToClient(screen));
}

// The one place that decides what is possible now: the context menu, the update-UI handler and
// RunViewCommand all ask here, so that what is shown and what runs agree.
bool CEventView::IsViewCommandEnabled(int command) const {
    switch (command) {
    case ID_EV_GOTO_OBJECT:
        return RowAtContext() >= 0 && !m_bReportView;
    case ID_EV_EVENT_PROPERTIES:
        return RowAtContext() >= 0;
    case ID_EV_CLEAR:
    case ID_EV_FIND:
    case ID_EV_PRINT:
    case ID_EV_PRINT_PREVIEW:
        return m_model.GetCount() > 0;
    case ID_EV_SORT_TIME:
    case ID_EV_SORT_SOURCE:
    case ID_EV_SORT_TYPE:
    case ID_EV_SORT_MESSAGE:
    case ID_EV_PROPERTIES:
        return true;
    case ID_EV_RELOAD:
        // A replay goes only into a viewer that takes its events from the event manager itself; a
        // log file, a report or a follower of another viewer does not.
        return !m_model.IsLogFileView() && !m_bReportView && !IsHistoryViewer();
    case ID_EV_CREATE_REPORT:
        // A report is shown in a report document, which this program does
        // not have yet.
        return false;
    default:
        return false;
    }
}

// The test up front lets the cases below rely on their conditions. Event Properties, for instance,
// converts its row to size_t without a check of its own, as a row of -1 has already been turned
// away here.
bool CEventView::RunViewCommand(int command) {
    // A disabled command of the view is taken and does nothing.
    if (!IsViewCommandEnabled(command))
        return IsViewCommand(command);
    switch (command) {
    case ID_EV_CLEAR: {
        wxBusyCursor wait;
        if (CMainFrame* f = MainFrame())
            f->SetStatusText("Updating event view...");
        // Works on the model directly, because CEventView::Refill would flush this view alone, and
        // the followers have to be redrawn too.
        m_model.Refill(true);
        // The followers (in the same bar) show what they were given.
        if (auto* bar = dynamic_cast<CEventBar*>(GetParent()))
            for (size_t i = 0; i < bar->GetPageCount(); ++i)
                if (CEventView* v = bar->GetViewerAt(static_cast<int>(i)); v && v != this)
                    v->Flush();
        Flush();
        if (CMainFrame* f = MainFrame())
            f->SetStatusText("");
        return true;
    }
    case ID_EV_GOTO_OBJECT:
        GoToObjectRow(RowAtContext());
        return true;
    case ID_EV_RELOAD:
        OnReloadEvents();
        return true;
    case ID_EV_SORT_TIME:
        // The kinds are those of the column table: 0 type, 1 date, 2 time, 3 source, 4 message.
        // They do not depend on which columns are shown.
        SortByKind(2);
        return true;
    case ID_EV_SORT_SOURCE:
        SortByKind(3);
        return true;
    case ID_EV_SORT_TYPE:
        SortByKind(0);
        return true;
    case ID_EV_SORT_MESSAGE:
        SortByKind(4);
        return true;
    case ID_EV_EVENT_PROPERTIES: {
        const long row = RowAtContext();
        // The event built for the row is owned here and freed when the case ends; it serves only
        // to format the time, the other texts come from the row.
        std::unique_ptr<CProperty> event(m_model.BuildRowEvent(static_cast<size_t>(row)));
        std::string time;
        FormatEventTime(event.get(), time);
        const shell::EventRow& r = m_model.GetRow(static_cast<size_t>(row));
        CEventPropertiesDlg dlg(this, r.message, r.source, time, shell::GetEventClassText(r.code));
        dlg.ShowModal();
        return true;
    }
    case ID_EV_FIND: {
        // The selected row becomes the find position before the dialog opens; without a selection
        // the position is -1.
        RememberSelection();
        CFindDlg dlg(this, FindDialogState());
        dlg.SetEventView(this);
        dlg.ShowModal();
        // Runs however the dialog was closed, since the result of ShowModal is not looked at.
        SaveFindDialogState();
        return true;
    }
    case ID_EV_PROPERTIES: {
        const char* caption = m_model.IsLogFileView() ? "Event Log File Viewer Properties"
                              : m_bReportView         ? "Report Events Viewer Properties"
                                                      : "Event Viewer Properties";
        CEventViewPage page(this);
        page.SetEnables(1, m_model.IsLogFileView() ? 0 : 1);
        // Matches OnListedEvent: log file and history viewers stay silent, so there is no sound to
        // set for them.
        page.m_bSoundsEditable = !m_model.IsLogFileView() && !IsHistoryViewer();
        CPropertiesDlg sheet(caption, this);
        // The sheet keeps to a page on the stack; declared after the page, it is destroyed before
        // it.
        sheet.AddPage(&page);
        sheet.DoModal();
        return true;
    }
    case ID_EV_PRINT: {
        wxPrinter printer;
        CEventPrintout out(this);
        // The last argument brings up the print dialog. Cancelling it still counts as a handled
        // command.
        printer.Print(this, &out, true);
        return true;
    }
    case ID_EV_PRINT_PREVIEW: {
        // The preview takes over both printouts, the first for the screen and the second for
        // printing from the preview, so deleting the preview frees them as well.
        auto* preview = new wxPrintPreview(new CEventPrintout(this), new CEventPrintout(this));
        if (!preview->IsOk()) {
            delete preview;
            return true;
        }
        // The frame takes over the preview and stays open after this command returns.
        auto* frame = new wxPreviewFrame(preview, wxGetTopLevelParent(this), "Print Preview");
        frame->Initialize();
        frame->Show();
        return true;
    }
    default:
        return false;
    }
}

bool CEventView::FindInView(const std::string& name, int options, plat::DWORD statusMask,
                            bool forward, bool skipStart, int* row) {
    int found = -1;
    // Without a hit neither the scroll position nor row is touched. A hit is only scrolled into
    // view; marking it is left to SelectRow.
    if (!shell::FindInModel(m_model, name, options, statusMask, forward, skipStart, &found))
        return false;
    EnsureVisible(found);
    if (row != nullptr)
        *row = found;
    return true;
}

bool CEventView::SelectRow(int row) {
    if (row < 0 || static_cast<size_t>(row) >= m_model.GetCount())
        return false;
    // SetItemState can run the selection handlers before it returns. The find position is kept
    // across it, so that selecting a hit leaves the search where it was.
    const int findPos = m_model.m_nFindPos;
    SetItemState(row, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                 wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
    // The handler for the row losing the selection writes -1 to this field; setting it here makes
    // it right whatever the order of the events.
    m_model.m_nSelected = row;
    m_model.m_nFindPos = findPos;
    return true;
}

int CEventView::GetSelectedRow() const {
    return static_cast<int>(GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED));
}

void CEventView::RememberSelection() {
    m_model.m_nFindPos = GetSelectedRow();
}

void CEventView::SortByKind(int kind) {
    m_model.SortByKind(kind);
    Flush();
}

std::string CEventView::GetSourceFilterText() const {
    return m_pageData.m_nSourceChoice == 1 ? "Custom" : "All";
}

shell::PageApplyResult CEventView::ApplyPageInput(const shell::EventViewPageInput& in) {
    shell::PageApplyResult r = shell::ApplyPageInput(in, m_model, m_pageData);
    // Refused input goes back with its result before the list is redrawn or refilled.
    if (!r.ok)
        return r;
    if (r.refill) {
        // The list is emptied before the rows are read back from the cache, so that they do not
        // join the old ones. With false this is not the operator's Clear.
        m_model.Refill(false);
        m_model.ReloadFromCache();
    }
    if (r.cacheSize && !m_model.IsLogFileView())
        m_model.SetCacheMaxKb(m_pageData.m_nCacheKb);
    if (r.columns) {
        // The columns are made anew first, since a width can only be set on a column that exists.
        // The widths are then laid out over the window again, so those the operator had dragged
        // are not kept.
        InsertColumns();
        m_model.LayoutColumns(GetClientSize().GetWidth());
        int col = 0;
        for (const auto& c : m_model.m_columns)
            if (c.shown)
                SetColumnWidth(col++, c.width);
    }
    Flush();
    return r;
}

bool CEventView::PrintToPostScript(const std::string& path) {
    wxPrintData data;
    data.SetFilename(wxString::FromUTF8(path));
    // Writes to the named file instead of sending the job to a printer.
    data.SetPrintMode(wxPRINT_MODE_FILE);
    wxPrintDialogData dialogData(data);
    // Every page: the printer narrows the range to the printout's pages.
    dialogData.SetFromPage(1);
    dialogData.SetToPage(0x7FFF);
    wxPostScriptPrinter printer(&dialogData);
    CEventPrintout out(this);
    // No dialog is shown here. Success takes both a completed print job and a file that is really
    // there.
    return printer.Print(this, &out, false) && wxFileExists(wxString::FromUTF8(path));
}

// False when no viewer has the focus or the command is not one of the routed ones. A routed
// command that is disabled still counts as taken.
bool RouteEventViewCommand(wxCommandEvent& event) {
    CEventView* view = CEventView::GetFocused();
    if (view == nullptr)
        return false;
    const int command = CommandOf(event.GetId());
    return IsMenuRoutedCommand(command) && view->RunViewCommand(command);
}

// --- printing ---

int CTextPrinter::BeginPrinting(wxDC& dc, size_t rows) {
    // Printer DCs scale a font's points by the screen's resolution (as
    // Windows did); undo that so the print is in true 10 pt.
    const int screenPpi = wxGetDisplayPPI().y > 0 ? wxGetDisplayPPI().y : 72;
    // On a 96 dpi screen this asks for 10 * 72 / 96 = 7.5 points, which the DC's scaling by 96 /
    // 72 brings back to 10.
    wxFontInfo info(10.0 * 72.0 / screenPpi);
    info.Family(wxFONTFAMILY_TELETYPE);
    // Without this face the teletype family above still gives a fixed-pitch font.
    if (wxFontEnumerator::IsValidFacename("Courier New"))
        info.FaceName("Courier New");
    m_font = wxFont(info);
    // Logical units of one point, whatever the printer's resolution, so
    // the font's metrics and the page's size are in the same units.
    const wxSize ppi = dc.GetPPI();
    // At 600 dpi the scale is 8.33, so a page 5100 pixels wide measures 612 units. A DC that
    // reports no resolution is left unscaled.
    dc.SetUserScale(ppi.x > 0 ? ppi.x / 72.0 : 1.0, ppi.y > 0 ? ppi.y / 72.0 : 1.0);
    const wxFont old = dc.GetFont();
    dc.SetFont(m_font);
    // The average over a run of characters; never below what a fixed-pitch
    // 10 pt face takes (PostScript's own estimate runs short).
    wxCoord w = 0, h = 0;
    dc.GetTextExtent(wxString('M', 100), &w, &h);
    // Adding 50 rounds to the nearest unit: a run of 612 gives 6, which the lower bound raises to
    // 7.
    m_layout.charWidth = std::max(7, static_cast<int>((w + 50) / 100));
    m_layout.lineHeight = std::max(11, dc.GetCharHeight());
    const wxSize page = dc.GetSize();
    // Converted after the scale is set; before that the result would be in device pixels and not
    // fit the font's measures.
    m_layout.pageWidth = dc.DeviceToLogicalXRel(page.x);
    m_layout.pageHeight = dc.DeviceToLogicalYRel(page.y);
    dc.SetFont(old.IsOk() ? old : m_font);
    return m_layout.PageCount(rows);
}

// Relies on the font and layout that BeginPrinting has set. The rule lies one unit below the title
// line and is as long as a full line of characters.
void CTextPrinter::PrintHeading(wxDC& dc, int page) {
    dc.SetFont(m_font);
    dc.SetTextForeground(*wxBLACK);
    dc.DrawText(wxString::FromUTF8(m_layout.HeadingLine(m_strTitle, page)), m_layout.LeftMargin(),
                m_layout.TopMargin());
    const int y = m_layout.TopMargin() + m_layout.lineHeight + 1;
    dc.SetPen(*wxBLACK_PEN);
    dc.DrawLine(m_layout.LeftMargin(), y,
                m_layout.LeftMargin() + m_layout.charWidth * m_layout.CharsPerLine(), y);
}

CEventPrintout::CEventPrintout(CEventView* view) : wxPrintout("Tarnview Log"), m_pView(view) {
    m_printer.m_layout.headingLines = 4;
}

void CEventPrintout::OnPreparePrinting() {
    shell::CEventListModel& model = m_pView->Model();
    // The page is laid out from the model, so the widths now on screen are copied there first.
    // Only shown columns advance col, as they are the only ones the control has.
    int col = 0;
    for (auto& c : model.m_columns)
        if (c.shown && col < m_pView->GetColumnCount())
            c.width = m_pView->GetColumnWidth(col++);
    if (wxDC* dc = GetDC())
        m_nPages = m_printer.BeginPrinting(*dc, model.GetCount());
    // Taken once per job, so that all pages carry the same time.
    m_printer.m_strTitle = "Tarnview Log [" + NowText() + "]";
}

void CEventPrintout::GetPageInfo(int* minPage, int* maxPage, int* selFrom, int* selTo) {
    *minPage = 1;
    *maxPage = m_nPages;
    *selFrom = 1;
    *selTo = m_nPages;
}

bool CEventPrintout::OnPrintPage(int page) {
    wxDC* dc = GetDC();
    // Returning false makes wxWidgets end the print job.
    if (dc == nullptr)
        return false;
    // The preview's DC can differ from the one the pages were counted on.
    m_printer.BeginPrinting(*dc, m_pView->Model().GetCount());
    m_printer.PrintHeading(*dc, page);
    const shell::PrintLayout& l = m_printer.m_layout;
    const shell::PrintedPage lines = shell::LayoutPage(m_pView->Model(), l, page);
    // With a line height of 11 the column titles are 22 units below the top margin, their rule 33
    // and the first row 44.
    int y = l.TopMargin() + 2 * l.lineHeight;
    dc->DrawText(wxString::FromUTF8(lines.columnLine), l.LeftMargin(), y);
    dc->DrawLine(l.LeftMargin(), y + l.lineHeight, l.LeftMargin() + l.charWidth * l.CharsPerLine(),
                 y + l.lineHeight);
    y = l.TopMargin() + 4 * l.lineHeight;
    for (const std::string& row : lines.rows) {
        // A row is drawn as one string, so its columns line up only because the font is
        // fixed-pitch.
        dc->DrawText(wxString::FromUTF8(row), l.LeftMargin(), y);
        y += l.lineHeight;
    }
    return true;
}
