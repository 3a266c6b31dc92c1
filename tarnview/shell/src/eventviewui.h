#pragma once
// The windows around the event viewers: the Find dialog, the viewer's
// settings page, the "Event Viewers" page and its Add dialog, the Event
// Properties dialog, the text printer, and the frame and document of an
// event log file opened with File Open.
#include <wx/aui/tabmdi.h>
#include <wx/dialog.h>
#include <wx/font.h>
#include <wx/listctrl.h>
#include <wx/print.h>

#include <functional>
#include <memory>
#include <string>

#include "dialogs.h"
#include "maps/childframe.h"
#include "eventdialogdata.h"
#include "eventfind.h"
#include "eventview.h"
#include "eventviewdata.h"

class wxCheckBox;
class wxCheckListBox;
class wxComboBox;
class wxRadioButton;
class wxTextCtrl;
class wxButton;
class wxImageList;

// Command ids of the event viewer's menu (as the resources number them).
enum EventViewCommand {
    ID_EV_GOTO_OBJECT = 32820,
    ID_EV_CLEAR = 32794,
    ID_EV_EVENT_PROPERTIES = 32870,
    ID_EV_FIND = 57636,
    ID_EV_SORT_TIME = 32806,
    ID_EV_SORT_SOURCE = 32805,
    ID_EV_SORT_TYPE = 32807,
    ID_EV_SORT_MESSAGE = 32808,
    ID_EV_RELOAD = 33149,
    ID_EV_PROPERTIES = 32795,
    ID_EV_CREATE_REPORT = 32843,
    ID_EV_PRINT = 57607,
    ID_EV_PRINT_PREVIEW = 57609,
};

// What the Find dialog searches in: the all-maps tree and map views give
// one of these; an event viewer is one through the dialog itself.
class IFindTarget {
public:
    virtual ~IFindTarget() = default;
    virtual bool FindNext(const std::string& name, int options, plat::DWORD statusMask,
                          bool forward, bool repeated) = 0;
    virtual void ResetSearch() = 0;
};

// The program's one Find dialog state, read from "Options" "FindDlg" on
// first use.
shell::CFindState& FindDialogState();
void SaveFindDialogState();

class CFindDlg : public wxDialog {
public:
    enum {
        IDC_NEXT = 1,
        IDC_PREVIOUS = 1078,
        IDC_NAME = 1030,
        IDC_WHOLE = 1077,
        IDC_SUBMAPS = 1075,
        IDC_STATUS = 1082,
        IDC_STATUS_LIST = 1005,
    };
    CFindDlg(wxWindow* parent, shell::CFindState& state);
    ~CFindDlg() override;
    // Searching an event viewer (mode 2).
    bool SetEventView(CEventView* view);
    // Searching the map (modes 0 and 1) through the tree's target.
    void SetTarget(int mode, IFindTarget* target);
    // The buttons.
    void FindNext(bool forward);
    void CloseDialog();
    void ResetSearch();
    wxComboBox* GetNameBox() const { return m_pName; }

private:
    void CollectChecks();
    shell::CFindState& m_state;
    IFindTarget* m_pTarget = nullptr;
    std::unique_ptr<IFindTarget> m_ownTarget;
    wxComboBox* m_pName;
    wxCheckBox* m_pWhole;
    wxCheckBox* m_pSubmaps;
    wxCheckBox* m_pStatus;
    wxCheckListBox* m_pStatusList;
};

// "Event Viewer": one viewer's settings.
class CEventViewPage : public CPropertyPage {
public:
    enum {
        IDC_COLUMNS = 1004,
        IDC_CLASSES = 1005,
        IDC_SOURCE_ALL = 1117,
        IDC_SOURCE_CUSTOM = 1016,
        IDC_CACHE = 1012,
        IDC_FROM = 1123,
        IDC_FROM_TIME = 1124,
        IDC_TO = 1125,
        IDC_TO_TIME = 1126,
        IDC_DEFAULTS = 1035,
        IDC_SOUNDS = 1036,
    };
    explicit CEventViewPage(CEventView* view) : m_pView(view) {}
    void SetEnables(int customEnabled, int sizeEnabled);
    int m_bSoundsEditable = 0;

    wxString GetTitle() const override;
    wxWindow* CreatePanel(wxWindow* parent) override;
    void DetachPanel() override { m_pPanel = nullptr; }
    bool TransferFromPanel() override;
    bool OnApply() override { return true; }
    // "Set default values": cache 64, all sources, every column and class.
    void SetDefaults();
    wxWindow* GetPanel() const { return m_pPanel; }

private:
    CEventView* m_pView;
    int m_bCustomEnabled = 1;
    int m_bSizeEnabled = 1;
    wxWindow* m_pPanel = nullptr;
    wxCheckListBox* m_pColumns = nullptr;
    wxCheckListBox* m_pClasses = nullptr;
    wxRadioButton* m_pAll = nullptr;
    wxRadioButton* m_pCustom = nullptr;
    wxTextCtrl* m_pCache = nullptr;
    wxCheckBox* m_pFrom = nullptr;
    wxCheckBox* m_pTo = nullptr;
    wxTextCtrl* m_pFromTime = nullptr;
    wxTextCtrl* m_pToTime = nullptr;
};

// "Event Viewers": the event bar's viewers, changed on Apply.
class CEventViewersPage : public CPropertyPage {
public:
    enum { IDC_LIST = 1116, IDC_RENAME = 1121, IDC_REMOVE = 1055, IDC_ADD = 1054 };
    explicit CEventViewersPage(CEventBar* bar) : m_pBar(bar) {}
    wxString GetTitle() const override { return "Event Viewers"; }
    wxWindow* CreatePanel(wxWindow* parent) override;
    void DetachPanel() override;
    bool TransferFromPanel() override { return true; }
    bool OnApply() override;

    // The working copy from the bar's tabs.
    void BuildFromBar();
    void FillList(wxListCtrl* list) const;
    void UpdateButtons();
    bool AddRecord(const std::string& name, int connected, plat::WORD sourceId);
    bool RemoveRow(int row);
    bool RenameRow(int row, const std::string& text);
    const shell::CViewersWorkingCopy& WorkingCopy() const { return m_copy; }
    wxListCtrl* GetList() const { return m_pList; }
    wxWindow* GetPanel() const { return m_pPanel; }
    int m_bReadOnly = 0;

private:
    void OnAdd();
    // After a change of the working copy: modified, list and buttons anew.
    bool Changed(bool changed);
    CEventBar* m_pBar;
    shell::CViewersWorkingCopy m_copy;
    wxWindow* m_pPanel = nullptr;
    wxListCtrl* m_pList = nullptr;
    wxImageList* m_pImages = nullptr;
    bool m_bRenaming = false;
};

// Event Viewers properties (the explorer's "Event Viewers" node): the bar's
// viewers page alone in a "Properties" sheet, while a workspace is open.
void ShowEventViewersProperties(wxWindow* parent, CEventBar* bar);

// "Add Event Viewer".
class CAddEventViewerDlg : public wxDialog {
public:
    enum { IDC_NAME = 1118, IDC_LIST = 1116, IDC_MANAGER = 1119, IDC_VIEWER = 1120 };
    CAddEventViewerDlg(wxWindow* parent, const CEventViewersPage& page);
    // OK: false (after the warning) keeps the dialog open.
    bool TryOk();
    std::string m_strName;
    int m_nLink = 0;
    int m_bConnected = 1;
    plat::WORD m_wSourceId = 0;
    wxTextCtrl* m_pName;
    wxRadioButton* m_pManager;
    wxRadioButton* m_pViewer;
    wxListCtrl* m_pList;

private:
    const CEventViewersPage& m_page;
};

// "Event Properties" of one event.
class CEventPropertiesDlg : public wxDialog {
public:
    CEventPropertiesDlg(wxWindow* parent, const std::string& message, const std::string& source,
                        const std::string& time, const std::string& type);
};

// "Reload Events From Event Manager": the time range and classes of a
// reload; the dates are texts in the form "dd. MMM yyyy  H:mm:ss".
class CReloadEventsDlg : public wxDialog {
public:
    enum {
        IDC_FROM = 1123,
        IDC_FROM_TIME = 1124,
        IDC_TO = 1125,
        IDC_TO_TIME = 1126,
        IDC_CLASSES = 1005
    };
    CReloadEventsDlg(wxWindow* parent, const shell::ReloadInput& in);
    shell::ReloadInput GetInput() const;
    // OK: false (after the message) keeps the dialog open.
    bool TryOk();
    // Decides about OK; false with the message to show.
    std::function<bool(const shell::ReloadInput&, std::string& error)> m_accept;
    wxCheckBox* m_pFrom;
    wxTextCtrl* m_pFromTime;
    wxCheckBox* m_pTo;
    wxTextCtrl* m_pToTime;
    wxCheckListBox* m_pClasses;
};

// "Event Sounds": per class none, a beep or a sound file, and the minimum
// delay between two sounds; OK applies all five to the alarm.
class CEventSoundsDlg : public wxDialog {
public:
    enum {
        IDC_LIST = 1005,
        IDC_NONE = 1195,
        IDC_BEEP = 1194,
        IDC_SOUND = 1016,
        IDC_FILE = 1017,
        IDC_BROWSE = 1084,
        IDC_TEST = 1151,
        IDC_DELAY = 1098
    };
    CEventSoundsDlg(wxWindow* parent, shell::CEventAlarm& alarm);
    ~CEventSoundsDlg() override;
    // The controls' actions.
    void SelectClass(int index);
    void UpdateButtons();
    void Test();
    void ChooseSoundFile(const std::string& path);
    bool TryOk();
    const shell::CEventSoundsSession& Session() const { return m_session; }
    wxListCtrl* m_pList;
    wxRadioButton* m_pNone;
    wxRadioButton* m_pBeep;
    wxRadioButton* m_pSound;
    wxTextCtrl* m_pFile;
    wxButton* m_pBrowse;
    wxButton* m_pTest;
    wxTextCtrl* m_pDelay;

private:
    void ShowEntry(int index);
    void Store();
    void Browse();
    shell::CEventAlarm& m_alarm;
    shell::CEventSoundsSession m_session;
    wxImageList* m_pImages;
    bool m_bSelecting = false;
};

// "Create Event Report": the period length and the classes considered; the
// values stay with the viewer between runs.
class CCreateEventReportDlg : public wxDialog {
public:
    enum {
        IDC_HOUR = 1066,
        IDC_DAY = 1067,
        IDC_CUSTOM = 1072,
        IDC_SECONDS = 1073,
        IDC_CLASSES = 1005
    };
    CCreateEventReportDlg(wxWindow* parent, shell::CreateReportInput& input);
    bool TryOk();
    const shell::CreateReportChoice& Choice() const { return m_choice; }
    wxRadioButton* m_pHour;
    wxRadioButton* m_pDay;
    wxRadioButton* m_pCustom;
    wxTextCtrl* m_pSeconds;
    wxCheckListBox* m_pClasses;

private:
    shell::CreateReportInput& m_input;
    shell::CreateReportChoice m_choice;
};

// Plain text in a fixed-pitch 10 pt font: a heading with the page number,
// rules, and the body lines.
class CTextPrinter {
public:
    std::string m_strTitle;
    shell::PrintLayout m_layout;
    wxFont m_font;
    // Takes the font's and the page's metrics; gives the last page.
    int BeginPrinting(wxDC& dc, size_t rows);
    void PrintHeading(wxDC& dc, int page);
    void EndPrinting() { m_font = wxNullFont; }
};

// One print job of an event viewer.
class CEventPrintout : public wxPrintout {
public:
    explicit CEventPrintout(CEventView* view);
    void OnPreparePrinting() override;
    void GetPageInfo(int* minPage, int* maxPage, int* selFrom, int* selTo) override;
    bool HasPage(int page) override { return page >= 1 && page <= m_nPages; }
    bool OnPrintPage(int page) override;
    void OnEndPrinting() override { m_printer.EndPrinting(); }

private:
    CEventView* m_pView;
    CTextPrinter m_printer;
    int m_nPages = 1;
};

// The document of an event log file: its one view lists the file's records
// and never writes to it.
class CEventFileViewDoc {
public:
    explicit CEventFileViewDoc(CEventView* view) : m_pView(view) {}
    // True when the file opened as an event log (an empty log too).
    bool OnOpenDocument(const std::string& path);
    void OnCloseDocument();
    const std::string& GetPathName() const { return m_strPath; }

private:
    CEventView* m_pView;
    std::string m_strPath;
};

// The MDI child frame of a log-file viewer.
class CEventViewFrame : public CAuiChildFrame {
public:
    CEventViewFrame(wxAuiMDIParentFrame* parent, const std::string& title);
    ~CEventViewFrame() override;
    CEventView* GetView() const { return m_pView; }
    CEventFileViewDoc& GetDocument() { return m_doc; }

private:
    CEventView* m_pView;
    CEventFileViewDoc m_doc;
};

// File Open of a ".tlg": a frame with the log's viewer; false (after
// telling the user, when tell) when the file is not an event log.
bool OpenEventLogDocument(const std::string& path, bool tell = true);
// Routes a menu command to the focused event viewer; true when it took it.
bool RouteEventViewCommand(wxCommandEvent& event);
