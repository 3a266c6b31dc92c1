#pragma once
// An event viewer on screen: a virtual list over its row model, fed by its
// sink part; and the event bar holding the workspace's viewers as tabs.
#include <wx/listctrl.h>
#include <wx/notebook.h>
#include <wx/timer.h>

#include <array>
#include <map>
#include <memory>

#include "eventbarrecord.h"
#include "eventdialogdata.h"
#include "eventhandoff.h"
#include "eventmodel.h"
#include "eventviewdata.h"

// The icon of an event class (0 OK ... 4 Critical).
wxBitmap EventClassIcon(int index);

class CMapDoc;

class CEventView : public wxListCtrl {
public:
    CEventView(wxWindow* parent, wxWindowID id);
    ~CEventView() override;

    shell::CEventListModel& Model() { return m_model; }
    shell::CEventViewSink& Sink() { return m_sink; }
    const std::string& GetViewerName() const { return m_strName; }
    void SetViewerName(const std::string& name);
    plat::WORD m_wViewerId = 0;

    // Registers with (or leaves) the event manager.
    bool Connect(bool connect);
    // Shows what the model holds now; the one refresh of a pump turn.
    void Flush();
    // Empties the list; with reload, the operator's Clear (into followers).
    void Refill(bool reload);
    // Columns from the model's table.
    void InsertColumns();
    // The settings record: what the model holds, the page's cache size
    // and the alarm (m_pageData, m_alarm).
    shell::CViewerSettings GetSettings() const;
    void ApplySettings(const shell::CViewerSettings& settings);

    // --- commands, search, printing, settings (eventviewcmds.cpp) ---
    // The view's command ids; false when it is not the view's or disabled.
    bool RunViewCommand(int command);
    bool IsViewCommandEnabled(int command) const;
    // The focused viewer, which takes commands from the menus.
    static CEventView* GetFocused();
    bool FindInView(const std::string& name, int options, plat::DWORD statusMask, bool forward,
                    bool skipStart, int* row);
    bool SelectRow(int row);
    int GetSelectedRow() const;
    void RememberSelection();
    void ResetFindPosition() { m_model.m_nFindPos = -1; }
    void SortByKind(int kind);
    // Prints every row to a PostScript file; false when it cannot be written.
    bool PrintToPostScript(const std::string& path);
    // Takes the settings page's values: false with the message when refused.
    shell::PageApplyResult ApplyPageInput(const shell::EventViewPageInput& in);
    std::string GetSourceFilterText() const;
    bool IsHistoryViewer() const { return m_model.GetSource() != nullptr; }
    // Reload Events: the dialog, then the event manager's replay into this
    // viewer (eventreload.cpp).
    void OnReloadEvents();
    // Go to Object: the map window of the row's object (a submap's own),
    // with the object selected. False when there is nothing to show.
    bool GoToObjectRow(long row);
    bool GoToObjectIn(CMapDoc& doc, long row);
    void RunReload(const shell::ReloadRequest& request);
    // Create report's dialog values, kept between its runs.
    shell::CreateReportInput m_reportInput;
    shell::CEventAlarm m_alarm;
    shell::EventViewPageData m_pageData;
    // Screen point of the last context menu, and the row under it (-1: none).
    wxPoint m_ptContext{-1, -1};
    long RowAtContext() const;
    bool m_bReportView = false;

protected:
    wxString OnGetItemText(long item, long column) const override;
    int OnGetItemImage(long item) const override;

private:
    std::array<int, 5> MinColumnWidths() const;
    void ScheduleFlush();
    void UpdateStatus();
    void BindViewCommands();
    void OnListedEvent();
    void ShowContextMenu(wxPoint screen);
    std::unique_ptr<wxTimer> m_pAlarmTimer;

    shell::CEventListModel m_model;
    shell::CEventViewSink m_sink;
    std::string m_strName;
    wxImageList m_images;
    bool m_bFlushPending = false;
    bool m_bHasFocus = false;
    bool m_bResizeColumns = true;
    // Clears a pending flush once the window goes.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

class CEventBar : public wxNotebook {
public:
    explicit CEventBar(wxWindow* parent);
    ~CEventBar() override;

    int AddViewer(const std::string& name, int connected, plat::WORD sourceId, plat::WORD id);
    int RemoveViewer(CEventView* view, bool force);
    int RemoveAllViewers();
    void AddDefaultViewers();
    CEventView* GetViewerById(plat::WORD id);
    CEventView* GetViewerAt(int tab);
    size_t GetViewerCount() const { return m_viewers.size(); }
    bool RenameViewer(plat::WORD id, const std::string& name);
    // Empties every viewer's list; the caches stay.
    void ClearViewers();
    // Hides the bar and removes every viewer.
    void Reset();
    // Record 44 of the workspace options file.
    std::vector<plat::BYTE> StoreRecord();
    // Loads a record into an empty bar; damaged parts are left out.
    int LoadRecord(const std::vector<plat::BYTE>& bytes);

private:
    std::map<plat::WORD, CEventView*> m_viewers;
};
