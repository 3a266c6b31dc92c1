// A new workspace as an operator meets it, under Xvfb with the real main
// frame: its windows open without GTK complaints, the status bar says
// "Ready", the menu bar's and the keys' commands reach the focused map view,
// and the Find dialog shows every status class without scrolling.
#include <gtest/gtest.h>
#include <testing/wxtest.h>

#include <glib.h>
#include <wx/checklst.h>
#include <wx/menu.h>
#include <wx/propdlg.h>
#include <wx/timer.h>
#include <wx/statusbr.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "dialogs.h"
#include "engine/event.h"
#include "eventview.h"
#include "explorerview.h"
#include "eventviewui.h"
#include "ids.h"
#include "maps/editrules.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "shellframe_fixture.h"
#include "shellmodel.h"
#include "workspacedoc.h"

using hvtest::WaitFor;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_workspace_ux_test"));

// GLib's and GTK's warnings and criticals while it lives.
class GtkComplaints {
public:
    GtkComplaints() {
        for (const char* domain : {"GLib-GObject", "Gtk", "Gdk", "GLib"})
            m_ids.emplace_back(domain, g_log_set_handler(domain, kLevels, &Keep, this));
    }
    ~GtkComplaints() {
        for (const auto& [domain, id] : m_ids)
            g_log_remove_handler(domain, id);
    }
    const std::vector<std::string>& Texts() const { return m_texts; }

private:
    static constexpr GLogLevelFlags kLevels = static_cast<GLogLevelFlags>(
        G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
    static void Keep(const gchar* domain, GLogLevelFlags, const gchar* text, gpointer self) {
        static_cast<GtkComplaints*>(self)->m_texts.push_back(std::string(domain ? domain : "") +
                                                             ": " + (text ? text : ""));
    }
    std::vector<std::pair<const char*, guint>> m_ids;
    std::vector<std::string> m_texts;
};

class WorkspaceUx : public ::testing::Test {
protected:
    void SetUp() override {
        frame = shelltest::StartWorkspaceFrame(m_dir);
        ASSERT_NE(frame, nullptr);
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override { shelltest::StopWorkspaceFrame(frame, m_dir); }
    bool OpenNew() {
        return CreateLocalWorkspace(m_dir + "/Plant.tmw", "Plant", m_dir) &&
               WaitFor([&] { return View() != nullptr; });
    }
    CClientMapDoc& Doc() {
        return static_cast<CShellWorkspace*>(Application().m_pMapDoc.get())->Doc();
    }
    maps::CMapView* View() {
        if (!Application().IsWorkspaceOpen())
            return nullptr;
        maps::CMapFrame* f = maps::MapFrameOf(Doc().GetRootSubmap());
        return f != nullptr ? f->GetView() : nullptr;
    }
    int Objects() { return static_cast<int>(Doc().GetRootSubmap()->GetCategoryCount(4)); }
    // A command as the menu bar, a toolbar or a key gives it to the frame.
    void MenuCommand(int command) {
        wxCommandEvent event(wxEVT_MENU, WxId(command));
        event.SetEventObject(frame->GetMenuBar());
        frame->HandleWindowEvent(event);
    }
    // The Add menu's command for a submap.
    int SubmapComponent() {
        for (size_t n = 0; n < CMainFrame::ComponentCommands.size(); ++n)
            if (CMainFrame::ComponentCommands[n] == (512u << 16))
                return shell::kFirstComponentCommand + static_cast<int>(n);
        return 0;
    }

    CMainFrame* frame = nullptr;
    std::string m_dir;
};

TEST_F(WorkspaceUx, NewWorkspaceOpensQuietlyAndSaysReady) {
    GtkComplaints complaints;
    ASSERT_TRUE(OpenNew());
    for (int i = 0; i < 10; ++i)
        wxTheApp->Yield(true);
    // The map window is a child of the frame's notebook: nothing asks GTK
    // window questions of it.
    EXPECT_EQ(complaints.Texts(), std::vector<std::string>{});
    // The save that makes the workspace's files clears the status text;
    // the frame then says it is ready, as after an open.
    EXPECT_EQ(frame->GetStatusBar()->GetStatusText(0), "Ready");
}

TEST_F(WorkspaceUx, MenuBarCommandsReachTheFocusedMapView) {
    ASSERT_TRUE(OpenNew());
    maps::CMapView* view = View();
    const int add = SubmapComponent();
    ASSERT_NE(add, 0);
    view->OnSetFocus();
    // Add > component from the menu bar puts the object on the map and
    // selects it; Edit > Delete takes it away again.
    MenuCommand(add);
    ASSERT_EQ(Objects(), 1);
    EXPECT_NE(view->GetSelectedObject() & 0xFFFF, 0u);
    MenuCommand(maps::ID_MAP_DELETE);
    EXPECT_EQ(Objects(), 0);
    // Without the focus the view leaves the frame's commands alone.
    view->OnKillFocus();
    MenuCommand(add);
    EXPECT_EQ(Objects(), 0);
}

// The first window of type T below `w`.
template <class T> T* FindBelow(wxWindow* w) {
    for (wxWindow* child : w->GetChildren()) {
        if (auto* t = dynamic_cast<T*>(child))
            return t;
        if (T* t = FindBelow<T>(child))
            return t;
    }
    return nullptr;
}

TEST_F(WorkspaceUx, ContextMenusShowTheViewsOwnStates) {
    ASSERT_TRUE(OpenNew());
    // A map view's "Property View" carries the check of the shown pane.
    maps::CMapView* view = View();
    maps::CMapFrame* map = maps::MapFrameOf(Doc().GetRootSubmap());
    for (bool shown : {true, false}) {
        shown ? map->ShowPropertyPane() : map->HidePropertyPane();
        std::unique_ptr<wxMenu> menu(view->BuildContextMenu());
        wxMenuItem* item = menu->FindItem(maps::WindowIdOf(maps::ID_MAP_PROPERTY_VIEW));
        ASSERT_NE(item, nullptr);
        ASSERT_TRUE(item->IsCheckable());
        menu->UpdateUI(view);
        EXPECT_EQ(item->IsChecked(), shown);
    }
    // The explorer's "Event Viewers" node: its Events item is checked while
    // the event bar shows, as the View menu's is.
    std::unique_ptr<wxMenu> node(CExplorerView::BuildNodeMenu(9));
    ASSERT_NE(node, nullptr);
    wxMenuItem* toggle = node->FindItem(WxId(ID_VIEW_EVENTS));
    ASSERT_NE(toggle, nullptr);
    ASSERT_TRUE(toggle->IsCheckable());
    node->UpdateUI(frame->GetExplorerView());
    EXPECT_EQ(toggle->IsChecked(), frame->QueryCommand(ID_VIEW_EVENTS).second);
    EXPECT_TRUE(toggle->IsChecked());
    // An event viewer's context menu items are the viewer's to enable (its
    // Properties and Sort always); none is left to the frame, which knows
    // nothing of them.
    CEventView* events = FindBelow<CEventView>(frame);
    ASSERT_NE(events, nullptr);
    for (int command : {ID_EV_PROPERTIES, ID_EV_SORT_TIME}) {
        wxUpdateUIEvent update(WxId(command));
        update.SetEventObject(events);
        events->GetEventHandler()->ProcessEvent(update);
        EXPECT_TRUE(update.GetSetEnabled() && update.GetEnabled()) << command;
    }
}

TEST_F(WorkspaceUx, EventContextMenuTakesTheRowClicked) {
    ASSERT_TRUE(OpenNew());
    CEventView* events = FindBelow<CEventView>(frame);
    ASSERT_NE(events, nullptr);
    for (const char* source : {"router-1", "router-2", "router-3"}) {
        CProperty* e = nullptr;
        ASSERT_EQ(BuildEvent(e, 32, 1700000000, 0x00010002, "up", source), 1);
        std::unique_ptr<CProperty> owned(e);
        ASSERT_EQ(events->Sink().OnEvent(e), 1);
    }
    events->Flush();
    ASSERT_TRUE(WaitFor([&] { return events->GetItemCount() == 3; }));
    // A right click in each row names that row, whatever the column headers
    // above it take; below the rows there is none.
    for (long row = 0; row < 3; ++row) {
        wxRect r;
        ASSERT_TRUE(events->GetItemRect(row, r));
        events->m_ptContext = events->ClientToScreen(wxPoint(r.x + 20, r.y + r.height / 2));
        EXPECT_EQ(events->RowAtContext(), row);
        EXPECT_TRUE(events->IsViewCommandEnabled(ID_EV_EVENT_PROPERTIES)) << row;
    }
    wxRect last;
    ASSERT_TRUE(events->GetItemRect(2, last));
    events->m_ptContext = events->ClientToScreen(wxPoint(last.x + 20, last.GetBottom() + 30));
    EXPECT_EQ(events->RowAtContext(), -1);
}

TEST_F(WorkspaceUx, ViewerSettingsShowEveryColumnAndClass) {
    ASSERT_TRUE(OpenNew());
    CEventView* events = FindBelow<CEventView>(frame);
    ASSERT_NE(events, nullptr);
    CEventViewPage page(events);
    CPropertiesDlg sheet("Event Viewer Properties", frame);
    sheet.AddPage(&page);
    sheet.Build();
    sheet.Show();
    ASSERT_TRUE(WaitFor([&] { return sheet.IsShownOnScreen(); }));
    for (int id : {CEventViewPage::IDC_COLUMNS, CEventViewPage::IDC_CLASSES}) {
        auto* list = wxDynamicCast(page.GetPanel()->FindWindow(id), wxCheckListBox);
        ASSERT_NE(list, nullptr);
        EXPECT_TRUE(WaitFor([&] { return list->GetCountPerPage() >= 5; }))
            << id << ": " << list->GetCountPerPage() << " rows in view";
    }
    sheet.Hide();
}

TEST_F(WorkspaceUx, SoundFileBrowseButtonIsAsTallAsItsField) {
    shell::CEventAlarm alarm;
    CEventSoundsDlg dlg(frame, alarm);
    dlg.Show();
    ASSERT_TRUE(WaitFor([&] { return dlg.IsShownOnScreen(); }));
    wxWindow* file = dlg.FindWindow(CEventSoundsDlg::IDC_FILE);
    wxWindow* browse = dlg.FindWindow(CEventSoundsDlg::IDC_BROWSE);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse->GetSize().y, file->GetSize().y);
    EXPECT_GE(browse->GetSize().x, 30);
    dlg.Hide();
}

// Runs a frame command that may open a modal sheet; gives the sheet's
// caption and page titles (nothing when none opened) and cancels it.
std::vector<std::string> SheetOf(CMainFrame* frame, int command) {
    std::vector<std::string> seen;
    wxTimer closer;
    closer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        for (wxWindow* w : wxTopLevelWindows)
            if (auto* sheet = dynamic_cast<wxPropertySheetDialog*>(w); sheet && sheet->IsModal()) {
                closer.Stop();
                seen.push_back(sheet->GetTitle().utf8_string());
                for (size_t i = 0; i < sheet->GetBookCtrl()->GetPageCount(); ++i)
                    seen.push_back(sheet->GetBookCtrl()->GetPageText(i).utf8_string());
                sheet->EndModal(wxID_CANCEL);
                return;
            }
    });
    closer.Start(50);
    frame->RunCommand(command);
    closer.Stop();
    return seen;
}

TEST_F(WorkspaceUx, EventViewersPropertiesOpenFromTheExplorerNode) {
    // The node's "Properties..." is always enabled; without a workspace it
    // opens nothing.
    EXPECT_EQ(frame->QueryCommand(ID_EVENT_VIEWERS_PROPERTIES), std::make_pair(true, false));
    EXPECT_EQ(SheetOf(frame, ID_EVENT_VIEWERS_PROPERTIES), std::vector<std::string>{});
    ASSERT_TRUE(OpenNew());
    EXPECT_EQ(SheetOf(frame, ID_EVENT_VIEWERS_PROPERTIES),
              (std::vector<std::string>{"Properties", "Event Viewers"}));
}

TEST_F(WorkspaceUx, FindDialogShowsEveryStatusClass) {
    shell::CFindState state;
    // Run from a map view ("Include submaps" hidden) and from the tree.
    for (int mode : {shell::CFindState::kModeMap, shell::CFindState::kModeTree}) {
        CFindDlg dlg(frame, state);
        dlg.SetTarget(mode, nullptr);
        dlg.Show();
        ASSERT_TRUE(WaitFor([&] { return dlg.IsShownOnScreen(); }));
        auto* classes = wxDynamicCast(dlg.FindWindow(CFindDlg::IDC_STATUS_LIST), wxCheckListBox);
        ASSERT_NE(classes, nullptr);
        EXPECT_TRUE(WaitFor([&] { return classes->GetCountPerPage() >= 5; }))
            << "mode " << mode << ": " << classes->GetCountPerPage() << " rows in view";
        // Nothing of the dialog is cut off at its bottom.
        EXPECT_GE(dlg.GetClientSize().y, dlg.GetSizer()->GetMinSize().y) << "mode " << mode;
        dlg.Hide();
    }
}

} // namespace
