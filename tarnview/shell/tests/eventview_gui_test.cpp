// The event viewers' windows under Xvfb: Clear into History, the Find
// dialog, the viewers page, the settings page's interval message, an event
// log opened with File Open and left byte for byte, printing to PostScript
// read back as text, and the alarm of a live viewer. A screenshot of the
// viewers page goes to the screenshot folder for review.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/checklst.h>
#include <wx/combobox.h>
#include <wx/radiobut.h>
#include <wx/filedlg.h>
#include <wx/msgdlg.h>
#include <wx/statusbr.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "app.h"
#include "engine/dbfile.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/registry.h"
#include "eventview.h"
#include "eventviewui.h"
#include "ids.h"
#include "mainframe.h"
#include "maps/mapdoc.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "engine/modulemng.h"
#include "shellframe_fixture.h"

using hvtest::WaitFor;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_eventview_test", true));

using shelltest::BinDir;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The message a message box showed, answered with OK.
class ExpectMessage : public wxExpectModal<wxMessageDialog> {
public:
    explicit ExpectMessage(std::string* text)
        : wxExpectModal<wxMessageDialog>(wxID_OK), m_text(text) {}

protected:
    int OnInvoked(wxMessageDialog* dlg) const override {
        *m_text = dlg->GetMessage().utf8_string();
        return wxID_OK;
    }

private:
    std::string* m_text;
};

void Insert(CEventView* view, plat::DWORD code, plat::DWORD time, const char* source,
            const std::string& message) {
    CProperty* e = nullptr;
    ASSERT_EQ(BuildEvent(e, code, time, 0x00010002, message.c_str(), source), 1);
    std::unique_ptr<CProperty> owned(e);
    ASSERT_EQ(view->Sink().OnEvent(e), 1);
}

class EventViews : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        frame = shelltest::StartMainFrame();
        ASSERT_TRUE(frame->IsShown());
    }
    static void TearDownTestSuite() { shelltest::StopMainFrame(frame); }
    void SetUp() override {
        char tmpl[] = "/tmp/tvevgui-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
        shell::g_bWorkspaceOpen = true;
        bar = frame->GetEventBar();
        ASSERT_NE(bar, nullptr);
        bar->AddDefaultViewers();
        current = bar->GetViewerById(0);
        history = bar->GetViewerById(1);
        ASSERT_TRUE(current && history);
    }
    void TearDown() override {
        bar->RemoveAllViewers();
        shell::g_bWorkspaceOpen = false;
        std::filesystem::remove_all(dir);
    }
    std::string StatusText() { return frame->GetStatusBar()->GetStatusText(0).utf8_string(); }

    static inline CMainFrame* frame = nullptr;
    CEventBar* bar = nullptr;
    CEventView* current = nullptr;
    CEventView* history = nullptr;
    std::string dir;
};

TEST_F(EventViews, ClearMovesTheRowsIntoHistoryAndSortKeepsTheSelection) {
    for (int i = 0; i < 4; ++i)
        Insert(current, i % 2 ? 600 : 40, 1700000000 + i, i % 2 ? "b-router" : "a-switch",
               "Event " + std::to_string(i));
    current->Flush();
    ASSERT_EQ(current->GetItemCount(), 4);
    EXPECT_TRUE(current->IsViewCommandEnabled(ID_EV_CLEAR));
    current->SelectRow(0);
    EXPECT_TRUE(current->RunViewCommand(ID_EV_SORT_SOURCE));
    EXPECT_EQ(current->GetItemText(0, 3), "a-switch");
    EXPECT_EQ(current->GetSelectedRow(), 2); // Event 3 moved with its row
    EXPECT_EQ(current->GetItemText(2, 4), "Event 3");
    EXPECT_TRUE(current->RunViewCommand(ID_EV_CLEAR));
    EXPECT_EQ(current->GetItemCount(), 0);
    EXPECT_EQ(current->Model().GetCachedCount(), 0u);
    EXPECT_EQ(history->GetItemCount(), 4);
    EXPECT_EQ(history->GetItemText(0, 4), "Event 3");
    EXPECT_FALSE(current->IsViewCommandEnabled(ID_EV_CLEAR));
    // A live viewer reloads from the event manager; a history viewer not.
    EXPECT_TRUE(current->IsViewCommandEnabled(ID_EV_RELOAD));
    EXPECT_FALSE(history->IsViewCommandEnabled(ID_EV_RELOAD));
}

TEST_F(EventViews, FindSelectsByPrefixAndReportsTheEndWithoutWrapping) {
    Insert(current, 32, 1700000000, "router-2", "a");
    Insert(current, 288, 1700000001, "switch", "b");
    current->Flush();
    current->SelectRow(0); // the switch, on top
    current->RememberSelection();
    shell::CFindState& state = FindDialogState();
    state = shell::CFindState();
    CFindDlg dlg(frame, state);
    ASSERT_TRUE(dlg.SetEventView(current));
    EXPECT_FALSE(dlg.FindWindow(CFindDlg::IDC_SUBMAPS)->IsShown());
    dlg.GetNameBox()->SetValue("ROUTER");
    dlg.FindNext(true);
    EXPECT_EQ(current->GetSelectedRow(), 1);
    // A second Find Next fails: no wrap, and the end goes to the status bar.
    dlg.FindNext(true);
    EXPECT_EQ(StatusText(), "Passed the end of the events.");
    EXPECT_EQ(current->GetSelectedRow(), 1);
    // Whole name only: a new run on a new text fails with the message.
    auto* whole = wxDynamicCast(dlg.FindWindow(CFindDlg::IDC_WHOLE), wxCheckBox);
    whole->SetValue(true);
    dlg.GetNameBox()->SetValue("router");
    std::string message;
    wxTEST_DIALOG(dlg.FindNext(true), ExpectMessage(&message));
    EXPECT_EQ(message, "Can not find the name 'router' with selected options.");
    // Status "OK" with the Warning of code 288 finds nothing either.
    whole->SetValue(false);
    wxDynamicCast(dlg.FindWindow(CFindDlg::IDC_STATUS), wxCheckBox)->SetValue(true);
    auto* classes = wxDynamicCast(dlg.FindWindow(CFindDlg::IDC_STATUS_LIST), wxCheckListBox);
    for (unsigned k = 1; k < 5; ++k)
        classes->Check(k, false);
    dlg.GetNameBox()->SetValue("switch");
    current->SelectRow(0);
    wxTEST_DIALOG(dlg.FindNext(true), ExpectMessage(&message));
    dlg.CloseDialog();
    // The choices and the history are kept in "Options" "FindDlg".
    SaveFindDialogState();
    std::vector<plat::BYTE> saved;
    ASSERT_EQ(RegistrySettings.ReadBinary("Options", "FindDlg", &saved), 1);
    shell::CFindState back;
    back.FromBytes(saved.data(), saved.size());
    EXPECT_EQ(back.m_history, (std::vector<std::string>{"switch", "ROUTER"}));
    EXPECT_EQ(back.m_nOptions, shell::kFindStatus);
    EXPECT_EQ(back.StatusMask(), 32u);
}

TEST_F(EventViews, MenuFindAndPrintFollowTheFocusedViewer) {
    // The menu bar's items, as the frame's update pass asks about them.
    auto enabled = [](int command) {
        wxUpdateUIEvent e(WxId(command));
        e.SetEventObject(frame);
        frame->ProcessWindowEvent(e);
        return e.GetSetEnabled() && e.GetEnabled();
    };
    Insert(current, 32, 1700000000, "router-2", "a");
    current->Flush();
    current->SetFocus();
    ASSERT_TRUE(WaitFor([&] { return wxWindow::FindFocus() == current; }));
    EXPECT_TRUE(enabled(ID_EV_FIND));
    EXPECT_TRUE(enabled(ID_EV_PRINT));
    EXPECT_TRUE(enabled(ID_EV_PRINT_PREVIEW));
    // The frame's own commands stay the frame's.
    EXPECT_TRUE(enabled(ID_FILE_OPEN));
    // An empty viewer has nothing to find or print.
    current->Refill(false);
    EXPECT_FALSE(enabled(ID_EV_FIND));
    EXPECT_FALSE(enabled(ID_EV_PRINT));
    frame->SetFocus();
}

TEST_F(EventViews, ViewersPageAddsRenamesAndRemovesOnApply) {
    CEventViewersPage page(bar);
    CPropertiesDlg sheet("Properties", frame);
    sheet.AddPage(&page);
    sheet.Build();
    sheet.Show();
    wxListCtrl* list = page.GetList();
    ASSERT_EQ(list->GetItemCount(), 2);
    EXPECT_EQ(list->GetItemText(0, 2), "Event manager");
    EXPECT_EQ(list->GetItemText(1, 2), "Current (history)");
    wxListItem icon;
    icon.SetId(0);
    icon.SetMask(wxLIST_MASK_IMAGE);
    ASSERT_TRUE(list->GetItem(icon));
    EXPECT_EQ(icon.GetImage(), 2);
    list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    page.UpdateButtons();
    EXPECT_FALSE(page.GetPanel()->FindWindow(CEventViewersPage::IDC_REMOVE)->IsEnabled());
    EXPECT_TRUE(page.GetPanel()->FindWindow(CEventViewersPage::IDC_RENAME)->IsEnabled());

    // The Add dialog refuses an empty name and a history link without a row.
    {
        CAddEventViewerDlg add(page.GetPanel(), page);
        std::string message;
        wxTEST_DIALOG(EXPECT_FALSE(add.TryOk()), ExpectMessage(&message));
        EXPECT_EQ(message, "The name specified is not valid name for a event viewer.");
        add.m_pName->SetValue("Night");
        add.m_pViewer->SetValue(true);
        wxTEST_DIALOG(EXPECT_FALSE(add.TryOk()), ExpectMessage(&message));
        EXPECT_EQ(message, "Select source event viewer in event viewers list.");
        add.m_pList->SetItemState(1, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        EXPECT_TRUE(add.TryOk());
        EXPECT_EQ(add.m_bConnected, 0);
        EXPECT_EQ(add.m_wSourceId, 1);
        ASSERT_TRUE(page.AddRecord(add.m_strName, add.m_bConnected, add.m_wSourceId));
    }
    EXPECT_EQ(list->GetItemText(2, 2), "History (history)");
    EXPECT_TRUE(page.RenameRow(1, "Earlier"));
    EXPECT_FALSE(page.RenameRow(1, ""));
    EXPECT_EQ(list->GetItemText(2, 2), "Earlier (history)");
    EXPECT_EQ(bar->GetViewerCount(), 2u); // nothing reaches the bar before Apply
    EXPECT_TRUE(sheet.GetApplyButton()->IsEnabled());
    hvtest::WaitFor([] { return false; }, 200);
    const wxImage shot = hvtest::GtkScreenshot(&sheet);
    EXPECT_TRUE(shot.SaveFile(hvtest::ScreenshotDir() + "/tarnview_event_viewers_page.png",
                              wxBITMAP_TYPE_PNG));
    ASSERT_TRUE(sheet.Apply());
    ASSERT_EQ(bar->GetViewerCount(), 3u);
    EXPECT_EQ(bar->GetPageText(1), "Earlier");
    CEventView* night = bar->GetViewerById(2);
    ASSERT_NE(night, nullptr);
    EXPECT_EQ(night->Model().GetSource(), &history->Model());
    // Removing "Night" (no followers) and applying takes its tab away.
    ASSERT_TRUE(page.RemoveRow(2));
    ASSERT_TRUE(sheet.Apply());
    EXPECT_EQ(bar->GetViewerCount(), 2u);
    EXPECT_EQ(page.WorkingCopy().GetNextId(), 2);
    sheet.Hide();
}

TEST_F(EventViews, SettingsPageRefusesAnIntervalEndingBeforeItStarts) {
    Insert(current, 32, 1700000000, "a", "x");
    CEventViewPage page(current);
    CPropertiesDlg sheet("Event Viewer Properties", frame);
    sheet.AddPage(&page);
    sheet.Build();
    wxWindow* panel = page.GetPanel();
    wxDynamicCast(panel->FindWindow(CEventViewPage::IDC_FROM), wxCheckBox)->SetValue(true);
    wxDynamicCast(panel->FindWindow(CEventViewPage::IDC_TO), wxCheckBox)->SetValue(true);
    wxDynamicCast(panel->FindWindow(CEventViewPage::IDC_FROM_TIME), wxTextCtrl)
        ->SetValue("02. Jan 2026  0:00:00");
    wxDynamicCast(panel->FindWindow(CEventViewPage::IDC_TO_TIME), wxTextCtrl)
        ->SetValue("01. Jan 2026  0:00:00");
    auto* columns = wxDynamicCast(panel->FindWindow(CEventViewPage::IDC_COLUMNS), wxCheckListBox);
    columns->Check(0, false);
    std::string message;
    wxTEST_DIALOG(EXPECT_FALSE(sheet.Apply()), ExpectMessage(&message));
    EXPECT_EQ(message, "The time interval specified is not valid. 'From' time is greater than "
                       "'to' time.");
    EXPECT_EQ(current->GetColumnCount(), 5);
    EXPECT_FALSE(current->Model().m_bFromEnabled);
    EXPECT_EQ(current->Model().m_columns[0].shown, 1); // what the settings record keeps
    // The right way round it applies; the hidden column goes.
    wxDynamicCast(panel->FindWindow(CEventViewPage::IDC_TO_TIME), wxTextCtrl)
        ->SetValue("03. Jan 2026  0:00:00");
    ASSERT_TRUE(sheet.Apply());
    EXPECT_EQ(current->GetColumnCount(), 4);
    EXPECT_EQ(current->GetItemCount(), 0); // 2023's event is outside the range
    EXPECT_EQ(current->Model().GetCachedCount(), 1u);
}

TEST_F(EventViews, FileOpenShowsAnEventLogAndLeavesItByteForByte) {
    const std::string path = dir + "/plant.tlg";
    {
        CDbRecordFile log;
        ASSERT_EQ(log.OpenRecords(path.c_str(), "HALVERN DATABASE", 16, 1, kDbKindEventLog, 0x10000,
                                  kEventLogRecordSize),
                  1);
        for (int i = 0; i < 3; ++i) {
            CProperty* e = nullptr;
            ASSERT_EQ(BuildEvent(e, i == 2 ? 600 : 32, 1700000000 + i, 0x00010002,
                                 ("Logged " + std::to_string(i)).c_str(), "gateway"),
                      1);
            std::unique_ptr<CProperty> owned(e);
            plat::BYTE record[kEventLogRecordSize];
            ASSERT_EQ(EncodeEvent(e, record, sizeof record), 1);
            ASSERT_EQ(log.AppendRecord(record), 1);
        }
        log.Close();
    }
    chmod(path.c_str(), 0444);
    const std::string before = ReadAll(path);
    struct stat st0 {};
    stat(path.c_str(), &st0);

    // What File Open does with the chosen file (GTK's chooser gives no
    // path back when driven without being shown).
    ASSERT_TRUE(Application().OpenDocumentFile(path));
    auto* child = dynamic_cast<CEventViewFrame*>(frame->GetActiveChild());
    ASSERT_NE(child, nullptr);
    CEventView* view = child->GetView();
    ASSERT_EQ(view->GetItemCount(), 3);
    EXPECT_EQ(view->GetItemText(0, 4), "Logged 2");
    EXPECT_EQ(view->GetItemText(0, 0), "Critical");
    EXPECT_EQ(view->GetViewerName(), path);
    EXPECT_TRUE(view->Model().IsLogFileView());
    EXPECT_FALSE(view->IsViewCommandEnabled(ID_EV_RELOAD));
    // Clear and a changed filter touch only the list.
    EXPECT_TRUE(view->RunViewCommand(ID_EV_CLEAR));
    EXPECT_EQ(view->GetItemCount(), 0);
    shell::EventViewPageInput in = shell::PageInputFrom(view->Model(), view->m_pageData);
    in.classEnabled[0] = 0;
    in.cacheText = "1";
    ASSERT_TRUE(view->ApplyPageInput(in).ok);
    EXPECT_EQ(view->GetItemCount(), 1);
    child->Close(true);
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
    EXPECT_EQ(ReadAll(path), before);
    struct stat st1 {};
    stat(path.c_str(), &st1);
    EXPECT_EQ(st1.st_mtim.tv_sec, st0.st_mtim.tv_sec);
    EXPECT_EQ(st1.st_mtim.tv_nsec, st0.st_mtim.tv_nsec);

    // An empty log opens; a file of another kind does not and stays as it was.
    const std::string empty = dir + "/empty.tlg", foreign = dir + "/notes.tlg";
    std::ofstream(empty).close();
    std::ofstream(foreign) << "not an event log";
    ASSERT_TRUE(OpenEventLogDocument(empty, false));
    child = dynamic_cast<CEventViewFrame*>(frame->GetActiveChild());
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->GetView()->GetItemCount(), 0);
    child->Close(true);
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
    EXPECT_FALSE(OpenEventLogDocument(foreign, false));
    EXPECT_EQ(ReadAll(foreign), "not an event log");
}

TEST_F(EventViews, PrintingToPostScriptReadsBackAsTheRows) {
    const auto printed = [&](const std::string& name) {
        const std::string ps = dir + "/" + name + ".ps", pdf = dir + "/" + name + ".pdf";
        EXPECT_TRUE(current->PrintToPostScript(ps));
        const std::string psText = ReadAll(ps);
        EXPECT_NE(psText.find("showpage"), std::string::npos);
        const std::string cmd = "ps2pdf '" + ps + "' '" + pdf + "' && pdftotext -layout '" + pdf +
                                "' '" + dir + "/" + name + ".txt'";
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        // PostScript's Latin-1 encoding prints '-' as a minus sign.
        std::string text = ReadAll(dir + "/" + name + ".txt");
        for (size_t at; (at = text.find("\xE2\x88\x92")) != std::string::npos;)
            text.replace(at, 3, "-");
        return text;
    };
    for (int i = 0; i < 3; ++i)
        Insert(current, 512, 1700000000 + i, ("host-" + std::to_string(i)).c_str(),
               "Not responding " + std::to_string(i));
    current->Flush();
    std::string text = printed("three");
    EXPECT_NE(text.find("Tarnview Log ["), std::string::npos) << text;
    EXPECT_NE(text.find("Page 1"), std::string::npos) << text;
    EXPECT_EQ(text.find("Page 2"), std::string::npos);
    EXPECT_NE(text.find("Source"), std::string::npos);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(text.find("host-" + std::to_string(i)), std::string::npos) << text;
    EXPECT_LT(text.find("host-2"), text.find("host-0")); // newest first

    // Enough rows for a second page: the last row goes there alone or with
    // few others, and every row is printed once.
    for (int i = 3; i < 150; ++i)
        Insert(current, 32, 1700000000 + i, ("host-" + std::to_string(i)).c_str(), "Up");
    current->Flush();
    text = printed("many");
    EXPECT_NE(text.find("Page 2"), std::string::npos);
    for (int i : {0, 75, 149})
        EXPECT_NE(text.find("host-" + std::to_string(i) + " "), std::string::npos) << i;
}

TEST_F(EventViews, ALiveViewerBeepsOncePerQuietPeriodAndHistoryStaysSilent) {
    current->m_alarm.m_alarms[4].kind = shell::kAlarmBeep;
    history->m_alarm.m_alarms[4].kind = shell::kAlarmBeep;
    current->m_alarm.m_beep = nullptr; // recorded only
    const int before = shell::g_nAlarmBeeps;
    for (int i = 0; i < 3; ++i)
        Insert(current, 600, 1700000000 + i, "router", "down");
    EXPECT_EQ(shell::g_nAlarmBeeps - before, 1);
    // The quiet period ends on the timer, then the next one sounds.
    current->m_alarm.m_nMinDelay = 0;
    ASSERT_TRUE(WaitFor([&] { return !current->m_alarm.m_bAlarmActive; }, 10000));
    Insert(current, 600, 1700000003, "router", "down");
    EXPECT_EQ(shell::g_nAlarmBeeps - before, 2);
    // Clearing hands the rows to History without a sound.
    current->RunViewCommand(ID_EV_CLEAR);
    EXPECT_EQ(history->GetItemCount(), 4);
    EXPECT_EQ(shell::g_nAlarmBeeps - before, 2);
}

// Reload Events: the dialog's checks, then the event manager's log replayed
// into "Current" in place of what it listed and cached.
class AnswerReload : public wxExpectModalBase<CReloadEventsDlg, AnswerReload> {
public:
    AnswerReload(std::string from, std::string to) : m_from(std::move(from)), m_to(std::move(to)) {}

protected:
    int OnInvoked(CReloadEventsDlg* dlg) const override {
        dlg->m_pFrom->SetValue(true);
        dlg->m_pFromTime->SetValue(wxString::FromUTF8(m_from));
        dlg->m_pTo->SetValue(true);
        dlg->m_pToTime->SetValue(wxString::FromUTF8(m_to));
        dlg->m_pClasses->Check(1, false); // no Unknown
        return dlg->TryOk() ? wxID_OK : wxID_CANCEL;
    }

private:
    std::string m_from, m_to;
};

TEST_F(EventViews, ReloadEventsReplaysTheLogIntoTheViewer) {
    const plat::DWORD t = 1700000000;
    const std::string log = dir + "/manager.tlg";
    {
        CDbRecordFile f;
        ASSERT_EQ(f.OpenRecords(log.c_str(), "HALVERN DATABASE", 16, 1, 2, 0x10000, 256), 1);
        ASSERT_EQ(f.SetMaxSize(64), 1);
        for (plat::DWORD i = 0; i < 10; ++i) {
            CProperty* e = nullptr;
            ASSERT_EQ(BuildEvent(e, i % 2 ? 96 : 600, t + i, 0x00010002,
                                 ("stored " + std::to_string(i)).c_str(), "router"),
                      1);
            unsigned char rec[256];
            ASSERT_EQ(EncodeEvent(e, rec, 256), 1);
            delete e;
            ASSERT_EQ(f.AppendRecord(rec), 1);
        }
        f.Close();
    }
    ASSERT_NE(EventManager, nullptr);
    ASSERT_EQ(EventManager->SetLogFileName(log.c_str()), 1);
    ASSERT_EQ(EventManager->SetLogFileSize(64), 1);
    ASSERT_EQ(EventManager->EnableLog(1), 1);
    Insert(current, 600, t - 100, "old", "listed before");
    current->Flush();

    // From later than To: the message, and the dialog stays open.
    {
        CReloadEventsDlg dlg(frame, shell::ReloadInputFrom(current->Model()));
        shell::ReloadRequest request;
        dlg.m_accept = [&](const shell::ReloadInput& in, std::string& error) {
            request = shell::ApplyReloadInput(in, current->Model());
            error = request.error;
            return request.ok;
        };
        EXPECT_FALSE(dlg.m_pFrom->GetValue());
        EXPECT_FALSE(dlg.m_pTo->GetValue());
        dlg.m_pFrom->SetValue(true);
        dlg.m_pTo->SetValue(true);
        dlg.m_pFromTime->SetValue(wxString::FromUTF8(shell::FormatViewDate(t + 5)));
        dlg.m_pToTime->SetValue(wxString::FromUTF8(shell::FormatViewDate(t + 4)));
        std::string message;
        wxTEST_DIALOG(EXPECT_FALSE(dlg.TryOk()), ExpectMessage(&message));
        EXPECT_EQ(message, shell::kIntervalMessage);
    }
    // The command: Critical events 2 .. 6 of the log, newest on top; the
    // row listed before is gone from the list and the cache.
    wxTEST_DIALOG(EXPECT_TRUE(current->RunViewCommand(ID_EV_RELOAD)),
                  AnswerReload(shell::FormatViewDate(t + 2), shell::FormatViewDate(t + 6)));
    current->Flush();
    ASSERT_EQ(current->GetItemCount(), 3);
    EXPECT_EQ(current->GetItemText(0, 4), "stored 6");
    EXPECT_EQ(current->GetItemText(2, 4), "stored 2");
    EXPECT_EQ(current->Model().GetCachedCount(), 3u);
    EXPECT_TRUE(current->Model().m_bFromEnabled);
    EXPECT_FALSE(current->Model().m_bLoading);
    // A live event after the batch is listed on top as usual (the range is
    // the viewer's filter now).
    Insert(current, 600, t + 4, "live", "after");
    current->Flush();
    EXPECT_EQ(current->GetItemText(0, 4), "after");
    EventManager->EnableLog(0);
}

TEST_F(EventViews, EventSoundsDialogKeepsEachClassAndOkAppliesAll) {
    // The viewer page's button: a live viewer only.
    for (CEventView* v : {current, history}) {
        CEventViewPage page(v);
        page.m_bSoundsEditable = !v->Model().IsLogFileView() && !v->IsHistoryViewer();
        wxWindow* panel = page.CreatePanel(frame);
        auto* button = dynamic_cast<wxButton*>(panel->FindWindow(CEventViewPage::IDC_SOUNDS));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->IsEnabled(), v == current);
        page.DetachPanel();
        panel->Destroy();
    }
    shell::CEventAlarm& alarm = current->m_alarm;
    alarm.m_alarms[0] = {shell::kAlarmBeep, ""};
    const std::string wav = dir + "/sounds/warn.wav";
    std::filesystem::create_directories(dir + "/sounds");
    std::ofstream(wav) << "RIFF";
    {
        CEventSoundsDlg dlg(frame, alarm);
        EXPECT_TRUE(dlg.m_pBeep->GetValue());
        EXPECT_TRUE(dlg.m_pTest->IsEnabled());
        EXPECT_FALSE(dlg.m_pFile->IsEnabled());
        // "Test" beeps once.
        const int beeps = shell::g_nAlarmBeeps;
        dlg.Test();
        EXPECT_EQ(shell::g_nAlarmBeeps - beeps, 1);
        // "Warning" gets a sound file chosen in another folder, which
        // becomes the working folder.
        dlg.SelectClass(3);
        EXPECT_TRUE(dlg.m_pNone->GetValue());
        EXPECT_FALSE(dlg.m_pTest->IsEnabled());
        dlg.m_pSound->SetValue(true);
        dlg.UpdateButtons();
        EXPECT_TRUE(dlg.m_pFile->IsEnabled());
        EXPECT_TRUE(dlg.m_pBrowse->IsEnabled());
        dlg.ChooseSoundFile(wav);
        EXPECT_EQ(Application().m_strWorkingDir, dir + "/sounds");
        // Switching to "Critical" and back keeps it.
        dlg.SelectClass(4);
        EXPECT_EQ(dlg.m_pFile->GetValue(), "");
        dlg.SelectClass(3);
        EXPECT_EQ(dlg.m_pList->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 3);
        EXPECT_TRUE(dlg.m_pSound->GetValue());
        EXPECT_EQ(dlg.m_pFile->GetValue().utf8_string(), wav);
        dlg.Show();
        hvtest::WaitFor([] { return false; }, 200);
        EXPECT_TRUE(hvtest::GtkScreenshot(&dlg).SaveFile(
            hvtest::ScreenshotDir() + "/tarnview_event_sounds.png", wxBITMAP_TYPE_PNG));
        dlg.Hide();
        // Nothing reaches the alarm without OK.
    }
    EXPECT_EQ(alarm.m_alarms[3].kind, shell::kAlarmNone);
    {
        CEventSoundsDlg dlg(frame, alarm);
        dlg.SelectClass(4);
        dlg.m_pBeep->SetValue(true);
        dlg.UpdateButtons();
        dlg.m_pDelay->SetValue("x");
        std::string message;
        wxTEST_DIALOG(EXPECT_FALSE(dlg.TryOk()), ExpectMessage(&message));
        EXPECT_EQ(message, "Please enter an integer between 0 and 2147483.");
        dlg.m_pDelay->SetValue("7");
        EXPECT_TRUE(dlg.TryOk());
    }
    EXPECT_EQ(alarm.m_alarms[4].kind, shell::kAlarmBeep);
    EXPECT_EQ(alarm.m_alarms[0].kind, shell::kAlarmBeep);
    EXPECT_EQ(alarm.m_nMinDelay, 7);
}

TEST_F(EventViews, CreateReportDialogKeepsItsChoiceBetweenRuns) {
    {
        CCreateEventReportDlg dlg(frame, current->m_reportInput);
        EXPECT_TRUE(dlg.m_pHour->GetValue());
        EXPECT_FALSE(dlg.m_pSeconds->IsEnabled());
        dlg.m_pClasses->Check(1, false);
        dlg.m_pClasses->Check(2, false);
        dlg.m_pCustom->SetValue(true);
        dlg.m_pSeconds->SetValue("70000");
        std::string message;
        wxTEST_DIALOG(EXPECT_FALSE(dlg.TryOk()), ExpectMessage(&message));
        EXPECT_EQ(message, "Please enter an integer between 1 and 65000.");
        dlg.m_pSeconds->SetValue("900");
        ASSERT_TRUE(dlg.TryOk());
        EXPECT_EQ(dlg.Choice().classMask, 0x19u);
        EXPECT_EQ(dlg.Choice().periodSeconds, 900u);
    }
    CCreateEventReportDlg again(frame, current->m_reportInput);
    EXPECT_TRUE(again.m_pCustom->GetValue());
    EXPECT_TRUE(again.m_pSeconds->IsEnabled());
    EXPECT_EQ(again.m_pSeconds->GetValue(), "900");
    EXPECT_FALSE(again.m_pClasses->IsChecked(1));
    EXPECT_TRUE(again.m_pClasses->IsChecked(4));
    // No report document to show it in yet: the command stays off.
    EXPECT_FALSE(current->IsViewCommandEnabled(ID_EV_CREATE_REPORT));
}

// Go to Object: a submap's row opens the submap's own window; another
// object's row opens its submap's window with the object selected.
TEST_F(EventViews, GoToObjectOpensTheMapWindowOfTheRowsObject) {
    CMapDoc doc;
    ASSERT_EQ(doc.InitMap(ModuleManager), 1);
    doc.GetRootSubmap()->SetName("Head office");
    plat::WORD rootKey = 0;
    doc.GetRootSubmap()->GetSubmapKey(rootKey);
    plat::DWORD hallId = 0, pumpId = 0;
    ASSERT_EQ(doc.GetRootSubmap()->CreateChildAt(512, 0, 40, 40, hallId), 1);
    CMapObject* hallObject = nullptr;
    ASSERT_TRUE(doc.GetRootSubmap()->LookupChild(hallObject, hallId));
    auto* hall = static_cast<CSubmap*>(hallObject);
    hall->SetName("Hall");
    plat::WORD hallKey = 0;
    hall->GetSubmapKey(hallKey);
    ASSERT_EQ(hall->CreateChildAt(512, 1, 60, 60, pumpId), 1); // not a submap
    // Rows whose sources are: the hall (in the root), the pump (in the
    // hall), and an object that is not there.
    const auto row = [&](plat::WORD key, plat::DWORD id, const char* name) {
        CProperty* e = nullptr;
        ASSERT_EQ(BuildEvent(e, 600, 1700000000, static_cast<plat::DWORD>(key) << 16 | (id >> 16),
                             "down", name),
                  1);
        std::unique_ptr<CProperty> owned(e);
        current->Model().InsertEvent(e, false);
    };
    row(hallKey, pumpId, "pump");
    row(rootKey, hallId, "Hall");
    row(rootKey, 0x00770004, "gone");
    current->Flush();
    EXPECT_FALSE(current->GoToObjectIn(doc, 0)); // not in the map
    EXPECT_FALSE(current->GoToObjectIn(doc, 9)); // no such row
    ASSERT_TRUE(current->GoToObjectIn(doc, 1));
    maps::CMapFrame* hallWindow = maps::MapFrameOf(hall);
    ASSERT_NE(hallWindow, nullptr);
    EXPECT_EQ(frame->GetActiveChild(), hallWindow);
    EXPECT_EQ(hallWindow->GetView()->GetSelectedObject(), 0u);
    ASSERT_TRUE(current->GoToObjectIn(doc, 2));
    EXPECT_EQ(maps::MapFrameOf(hall), hallWindow);
    EXPECT_EQ(hallWindow->GetView()->GetSelectedObject(), pumpId);
    // Without a workspace document the command does nothing.
    EXPECT_FALSE(current->GoToObjectRow(1));
    // The windows close before their map goes.
    maps::SaveMapWindowState(hall, 1);
    maps::SaveMapWindowState(doc.GetRootSubmap(), 1);
    EXPECT_TRUE(WaitFor([&] {
        return maps::MapFrameOf(hall) == nullptr && frame->GetNotebook()->GetPageCount() == 0;
    }));
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
}

} // namespace
