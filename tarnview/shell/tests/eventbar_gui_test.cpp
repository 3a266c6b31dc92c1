// The event bar and the "Event sources" window under Xvfb: record 44 from
// and into a bar of real viewers, a workspace's open and close, columns in
// a narrow bar, the sources tree over a map document with its class editor
// and undo; and the live road: the real rikosh.brx watching a socat UDP
// echo server, whose stop puts a Critical row named after the object on
// top of "Current" and whose restart brings OK. Screenshots go to the
// screenshot folder for review.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <wx/checklst.h>
#include <wx/frame.h>
#include <wx/treectrl.h>

#include <filesystem>
#include <memory>

#include "app.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/mapservice.h"
#include "engine/moduleids.h"
#include "engine/registry.h"
#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "engine/router.h"
#include "eventsourceframe.h"
#include "eventview.h"
#include "ids.h"
#include "mainframe.h"
#include "shellframe_fixture.h"
#include "module_fixture.h"
#include "maps/maptree.h"
#include "testing/netns.h"
#include "workspacebar.h"
#include "treeval/property.h"

using hvtest::ScreenshotDir;
using hvtest::WaitFor;
using plat::BYTE;
using plat::DWORD;
using plat::WORD;

namespace {

::testing::Environment* const kWx = ::testing::AddGlobalTestEnvironment(
    new hvtest::WxEnvironment("tvshell_eventbar_gui_test", true));

using shelltest::BinDir;

void Save(wxWindow* w, const std::string& name) {
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    w->Raise();
    ASSERT_TRUE(hvtest::GtkScreenshot(w).SaveFile(ScreenshotDir() + "/" + name, wxBITMAP_TYPE_PNG));
}

class EventBarFrame : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        frame = shelltest::StartMainFrame();
        ASSERT_TRUE(frame->IsShown());
    }
    static void TearDownTestSuite() { shelltest::StopMainFrame(frame); }
    void TearDown() override {
        if (frame != nullptr)
            frame->GetEventBar()->Reset();
        shell::g_bWorkspaceOpen = false;
    }
    static inline CMainFrame* frame = nullptr;
};

// A workspace document that only records.
class QuietWorkspace : public IWorkspaceDoc {
public:
    bool IsModified() const override { return false; }
    void SetModified(bool) override {}
    bool SaveModified() override { return true; }
    bool OnOpenDocument(const std::string&) override { return true; }
    bool SaveWorkspace() override { return true; }
    void MarkSaved() override {}
    void CloseMap() override {}
    std::string GetWorkspaceName() const override { return "Plant"; }
    bool IsRemote() const override { return false; }
};

std::vector<BYTE> I32(uint32_t v) {
    return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}

} // namespace

TEST_F(EventBarFrame, ANewWorkspaceGetsCurrentAndHistoryAndItsRecordReadsBack) {
    CMainApp& app = Application();
    app.m_workspaceFactory = [] { return std::make_unique<QuietWorkspace>(); };
    ASSERT_NE(app.OpenWorkspace(""), nullptr);
    CEventBar* bar = frame->GetEventBar();
    ASSERT_EQ(bar->GetViewerCount(), 2u);
    EXPECT_TRUE(shell::g_bWorkspaceOpen);
    EXPECT_EQ(bar->GetSelection(), 0);
    EXPECT_TRUE(WaitFor([] { return frame->IsBarVisible(CMainFrame::kEventBar); }));
    // Record 44 starts: count 2; 0 "Current" connected 1 source 0.
    const std::vector<BYTE> record = bar->StoreRecord();
    const std::vector<BYTE> start = {2,   0,   0,   0,   0, 0, 7, 'C', 'u', 'r',
                                     'r', 'e', 'n', 't', 1, 0, 0, 0,   0,   0};
    ASSERT_GT(record.size(), start.size());
    EXPECT_TRUE(std::equal(start.begin(), start.end(), record.begin()));
    shell::CEventBarRecord decoded;
    ASSERT_TRUE(shell::DecodeEventBarRecord(record.data(), record.size(), decoded));
    ASSERT_EQ(decoded.entries.size(), 2u);
    EXPECT_EQ(decoded.entries[1].name, "History");
    EXPECT_EQ(decoded.entries[1].connected, 0);
    EXPECT_EQ(decoded.entries[1].sourceId, 0);
    EXPECT_EQ(decoded.visible, 1);

    // Renaming to its own name changes nothing; to another the tab too.
    EXPECT_TRUE(bar->RenameViewer(1, "History"));
    EXPECT_TRUE(bar->RenameViewer(1, "Older"));
    EXPECT_EQ(bar->GetPageText(1), "Older");
    EXPECT_FALSE(bar->RenameViewer(9, "x"));
    // Settings go with the record: a viewer without the Type column, a
    // 128 KB cache, only Critical.
    CEventView* older = bar->GetViewerById(1);
    shell::CViewerSettings s = older->GetSettings();
    s.columns[0].shown = 0;
    s.cacheKb = 128;
    s.classMask = 512;
    s.alarms[4].kind = 1;
    older->ApplySettings(s);
    EXPECT_EQ(older->GetColumnCount(), 4);
    bar->SetSelection(1);
    const std::vector<BYTE> stored = bar->StoreRecord();

    // The close clears and removes every viewer and hides the bar.
    ASSERT_TRUE(app.CloseWorkspace(true));
    EXPECT_FALSE(shell::g_bWorkspaceOpen);
    EXPECT_EQ(bar->GetViewerCount(), 0u);
    EXPECT_TRUE(WaitFor([] { return !frame->IsBarVisible(CMainFrame::kEventBar); }));
    app.m_workspaceFactory = nullptr;

    // Loading gives back the same viewers, links, settings and tab.
    EXPECT_EQ(bar->LoadRecord(stored), 1);
    ASSERT_EQ(bar->GetViewerCount(), 2u);
    EXPECT_EQ(bar->GetSelection(), 1);
    EXPECT_EQ(bar->GetViewerById(1)->Model().GetSource(), &bar->GetViewerById(0)->Model());
    EXPECT_EQ(bar->GetViewerById(1)->GetColumnCount(), 4);
    EXPECT_EQ(bar->GetViewerById(1)->Model().GetCacheMaxKb(), 128u);
    EXPECT_EQ(bar->GetViewerById(1)->m_alarm.m_alarms[4].kind, 1);
    EXPECT_TRUE(WaitFor([] { return frame->IsBarVisible(CMainFrame::kEventBar); }));
    EXPECT_EQ(bar->StoreRecord(), stored);
}

TEST_F(EventBarFrame, ADamagedRecordLoadsWhatItCanIntoTheRightViewers) {
    CEventBar* bar = frame->GetEventBar();
    shell::CEventBarRecord r;
    auto entry = [](WORD id, const char* name, int connected, WORD source, DWORD kb) {
        shell::CEventBarEntry e;
        e.id = id;
        e.name = name;
        e.connected = connected;
        e.sourceId = source;
        e.settings.cacheKb = kb;
        return e;
    };
    r.entries = {entry(0, "Current", 1, 0, 100), entry(0, "Twin", 1, 0, 200),
                 entry(5, "Orphan", 0, 7, 300), entry(1, "History", 0, 0, 400)};
    r.activeTab = 3; // the fourth entry is the second tab
    r.visible = 1;
    EXPECT_EQ(bar->LoadRecord(shell::EncodeEventBarRecord(r)), 1);
    ASSERT_EQ(bar->GetViewerCount(), 2u);
    EXPECT_EQ(bar->GetViewerById(0)->Model().GetCacheMaxKb(), 100u);
    EXPECT_EQ(bar->GetViewerById(1)->Model().GetCacheMaxKb(), 400u);
    EXPECT_EQ(bar->GetViewerById(5), nullptr);
    EXPECT_EQ(bar->GetSelection(), 1);
    bar->Reset();
    // A count that the bytes cannot hold: nothing, and nothing allocated.
    std::vector<BYTE> huge = I32(0x7FFFFFFF);
    EXPECT_EQ(bar->LoadRecord(huge), 1);
    EXPECT_EQ(bar->GetViewerCount(), 0u);
    // Count 0 applies only the visibility.
    std::vector<BYTE> none = I32(0);
    for (BYTE b : I32(0))
        none.push_back(b);
    for (BYTE b : I32(1))
        none.push_back(b);
    EXPECT_EQ(bar->LoadRecord(none), 1);
    EXPECT_EQ(bar->GetViewerCount(), 0u);
    EXPECT_TRUE(WaitFor([] { return frame->IsBarVisible(CMainFrame::kEventBar); }));
}

TEST_F(EventBarFrame, ANarrowBarScrollsInsteadOfCuttingItsColumns) {
    CEventBar* bar = frame->GetEventBar();
    shell::g_bWorkspaceOpen = true;
    bar->AddDefaultViewers();
    CEventView* current = bar->GetViewerById(0);
    // Shares the bottom row with Modules: a narrow bar.
    frame->GetAuiManager().GetPane(CMainFrame::kEventBar).BestSize(260, 150);
    frame->GetAuiManager().Update();
    CProperty* e = nullptr;
    ASSERT_EQ(BuildEvent(e, 150, 1760000000, 0x00010004, "Device contacted.", "echo-server"), 1);
    current->Model().InsertEvent(e, true);
    delete e;
    current->Flush();
    wxTheApp->Yield(true);
    for (int col = 0; col < current->GetColumnCount(); ++col) {
        const int need = current->GetTextExtent(current->GetItemText(0, col)).x;
        EXPECT_GE(current->GetColumnWidth(col), need) << "column " << col;
    }
    Save(frame, "tarnview_eventbar_narrow.png");
}

TEST_F(EventBarFrame, TheTabLabelsFitInTheBottomPane) {
    CEventBar* bar = frame->GetEventBar();
    shell::g_bWorkspaceOpen = true;
    bar->AddDefaultViewers();
    frame->ShowControlBar(CMainFrame::kEventBar, true, false);
    ASSERT_TRUE(WaitFor([&] { return bar->IsShownOnScreen() && bar->GetSize().y > 0; }));
    for (int i = 0; i < 20; ++i)
        wxTheApp->Yield(true);
    // GTK squeezes the tab strip out when the notebook's own minimum
    // (page plus tabs) exceeds the height the pane gives it.
    auto* widget = static_cast<GtkWidget*>(bar->GetHandle());
    int minimum = 0, natural = 0;
    gtk_widget_get_preferred_height(widget, &minimum, &natural);
    GtkAllocation a{};
    gtk_widget_get_allocation(widget, &a);
    EXPECT_LE(minimum, a.height);
    // The pages end above the tab strip, which ends inside the bar.
    CEventView* current = bar->GetViewerById(0);
    EXPECT_LE(current->GetScreenRect().GetBottom() + 20, bar->GetScreenRect().GetBottom());
    Save(frame, "tarnview_eventbar_tabs.png");
}

// --- the event-sources window ---

TEST_F(EventBarFrame, EventSourcesCommandShowsAndHidesTheWindow) {
    CMainApp& app = Application();
    auto* window =
        dynamic_cast<CEventSourceFrame*>(frame->GetWorkspaceBar()->GetEventSourceWindow());
    ASSERT_NE(window, nullptr);
    const auto command = [] { return frame->QueryCommand(ID_VIEW_EVENT_SOURCES); };
    // Without a workspace the command is disabled and does nothing.
    EXPECT_FALSE(command().first);
    frame->RunCommand(ID_VIEW_EVENT_SOURCES);
    EXPECT_FALSE(IsEventSourcesWindowShown());

    app.m_workspaceFactory = [] { return std::make_unique<QuietWorkspace>(); };
    ASSERT_NE(app.OpenWorkspace(""), nullptr);
    EXPECT_EQ(command(), std::make_pair(true, false));
    const std::string rootText =
        window->GetObjectTree()->GetItemText(window->GetObjectTree()->GetRootItem()).utf8_string();
    wxAuiNotebook* children = frame->GetNotebook();
    const auto childTitled = [&](const wxString& title) -> wxWindow* {
        for (size_t i = 0; i < children->GetPageCount(); ++i)
            if (children->GetPageText(i) == title)
                return children->GetPage(i);
        return nullptr;
    };
    const auto shown = [&] {
        return IsEventSourcesWindowShown() && childTitled("Event sources") != nullptr &&
               window->GetParent() == childTitled("Event sources") && window->IsShownOnScreen();
    };
    const auto hidden = [&] {
        return !IsEventSourcesWindowShown() && childTitled("Event sources") == nullptr &&
               window->GetParent() == frame->GetWorkspaceBar() && !window->IsShown();
    };

    // Shown in a child frame "Event sources" and checked.
    frame->RunCommand(ID_VIEW_EVENT_SOURCES);
    ASSERT_TRUE(WaitFor(shown));
    EXPECT_EQ(command(), std::make_pair(true, true));
    Save(frame, "tarnview_eventsources_window.png");
    // The same command hides it: the window lives on in the bar, with the
    // same tree and an empty station pane.
    frame->RunCommand(ID_VIEW_EVENT_SOURCES);
    ASSERT_TRUE(WaitFor(hidden));
    EXPECT_EQ(command(), std::make_pair(true, false));
    EXPECT_EQ(window->GetObjectTree()->GetItemText(window->GetObjectTree()->GetRootItem()),
              wxString::FromUTF8(rootText));
    EXPECT_EQ(window->GetBarView()->GetStationTree()->GetCount(), 0u);
    // Close All and the frame's own close hide it instead of closing it.
    frame->RunCommand(ID_VIEW_EVENT_SOURCES);
    ASSERT_TRUE(WaitFor(shown));
    frame->RunCommand(ID_WINDOW_CLOSE_ALL);
    ASSERT_TRUE(WaitFor(hidden));
    frame->RunCommand(ID_VIEW_EVENT_SOURCES);
    ASSERT_TRUE(WaitFor(shown));
    childTitled("Event sources")->Close();
    ASSERT_TRUE(WaitFor(hidden));
    // Closing the workspace hides it too, and the command goes grey.
    frame->RunCommand(ID_VIEW_EVENT_SOURCES);
    ASSERT_TRUE(WaitFor(shown));
    ASSERT_TRUE(app.CloseWorkspace(true));
    app.m_workspaceFactory = nullptr;
    ASSERT_TRUE(WaitFor(hidden));
    EXPECT_FALSE(command().first);
}

namespace {

class Obj : public enginetest::FakeMapObject {
public:
    Obj(std::string name, WORD module, WORD ownKey = 0, bool submap = false)
        : FakeMapObject(module, ownKey, submap), m_name(std::move(name)) {}
    std::string GetName() const override { return m_name; }
    std::string m_name;
};

class FakeDoc : public IMapDocument {
public:
    int LookupObject(WORD key, DWORD id, IMapObject*& object) override {
        const auto it = objects.find({key, id});
        if (it == objects.end())
            return 0;
        object = it->second;
        return 1;
    }
    void Put(WORD key, WORD index, Obj* o, Obj* parent) {
        objects[{key, MapObjectIdOfIndex(index)}] = o;
        if (parent != nullptr)
            parent->AddChild(kWatchedObjectCategory, index, o);
    }
    std::map<std::pair<WORD, DWORD>, IMapObject*> objects;
};

class NamedSink : public CEventSink {
public:
    explicit NamedSink(const char* name) { m_strName = name; }
};

std::vector<std::string> Children(wxTreeCtrl* t, const wxTreeItemId& of) {
    std::vector<std::string> names;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = t->GetFirstChild(of, cookie); c.IsOk(); c = t->GetNextChild(of, cookie))
        names.push_back(t->GetItemText(c).utf8_string());
    return names;
}

} // namespace

TEST_F(EventBarFrame, EventSourcesTreeClassEditorAndUndo) {
    // The map: root "Plant" with b-host, A-host, a static text, submap
    // "Hall" (key 3) holding "pump"; later "a-host" joins the root.
    Obj root("Plant", kInteractiveModuleId, 0, true), b("b-host", 1024), a("A-host", 1024),
        text("label", kStaticModuleId), hall("Hall", kInteractiveModuleId, 3, true),
        pump("pump", 1024), lower("a-host", 1024);
    FakeDoc doc;
    doc.objects[{0xFFFF, 4}] = &root;
    doc.Put(0, 1, &b, &root);
    doc.Put(0, 2, &a, &root);
    doc.Put(0, 3, &text, &root);
    doc.Put(0, 4, &hall, &root);
    doc.Put(3, 1, &pump, &hall);
    // Three stations besides the manager's own sink.
    NamedSink s1("Current (event viewer)"), s2("History (event viewer)"), s3("Reports");
    for (CEventSink* s : {static_cast<CEventSink*>(&s1), static_cast<CEventSink*>(&s2),
                          static_cast<CEventSink*>(&s3)})
        ASSERT_EQ(EventManager->RegisterSink(s), 1);

    auto* host = new wxFrame(frame, wxID_ANY, "Event sources", wxDefaultPosition, wxSize(700, 600));
    auto* w = new CEventSourceFrame(host);
    host->Show();
    ASSERT_TRUE(WaitFor(
        [&] { return w->GetSplitter()->GetSashPosition() == w->GetClientSize().x * 2 / 7; }));
    // Wider by 100 pixels: the left column takes them, the right keeps its width.
    const int right = w->GetClientSize().x - w->GetSplitter()->GetSashPosition();
    host->SetSize(host->GetSize().x + 100, host->GetSize().y);
    ASSERT_TRUE(WaitFor(
        [&] { return w->GetClientSize().x - w->GetSplitter()->GetSashPosition() == right; }));
    wxTreeCtrl* tree = w->GetObjectTree();
    EXPECT_EQ(tree->GetItemText(tree->GetRootItem()), "Empty");
    ASSERT_EQ(w->FillTree(&doc), 1);
    const wxTreeItemId rootItem = tree->GetRootItem();
    EXPECT_EQ(tree->GetItemText(rootItem), "Plant");
    EXPECT_EQ(Children(tree, rootItem), (std::vector<std::string>{"A-host", "b-host", "Hall"}));
    EXPECT_EQ(Children(tree, w->FindItem(MapObjectIdOfIndex(4), 0)),
              std::vector<std::string>{"pump"});
    EXPECT_FALSE(w->FindItem(MapObjectIdOfIndex(3), 0).IsOk()) << "static drawings stay out";
    // Images: a component's own small picture from its module (the
    // interactive module's for the submaps), the plain drawing for one
    // whose module brings none.
    const std::vector<maps::ModuleBitmaps> bitmaps = maps::CollectSmallBitmaps(ModuleManager);
    ASSERT_FALSE(bitmaps.empty());
    ASSERT_EQ(bitmaps[0].module, kInteractiveModuleId);
    ASSERT_FALSE(bitmaps[0].items.empty());
    ASSERT_FALSE(bitmaps[0].items[0].empty()) << "the submap component has a picture";
    const int submapImage = w->ImageOf(kInteractiveModuleId, 0, true);
    EXPECT_GE(submapImage, 2);
    EXPECT_EQ(tree->GetItemImage(rootItem), submapImage);
    EXPECT_EQ(tree->GetItemImage(w->FindItem(MapObjectIdOfIndex(4), 0)), submapImage);
    EXPECT_EQ(tree->GetItemImage(w->FindItem(MapObjectIdOfIndex(1), 0)), 1);
    size_t pictures = 2;
    for (const maps::ModuleBitmaps& m : bitmaps)
        for (const auto& bytes : m.items)
            pictures += bytes.empty() ? 0 : 1;
    EXPECT_EQ(static_cast<size_t>(tree->GetImageList()->GetImageCount()), pictures);
    // Rebuilt when the modules change: the items keep their pictures.
    EXPECT_EQ(w->BuildImageList(), 1);
    EXPECT_EQ(tree->GetItemImage(rootItem), submapImage);
    EXPECT_EQ(w->GetDocument().GetObject(3, 0), nullptr);
    ASSERT_NE(w->GetDocument().GetObject(1, 3), nullptr);
    EXPECT_EQ(w->GetDocument().GetObject(1, 3)->GetStationCount(), 4u);
    // An equal name (case aside) goes before the existing one.
    doc.Put(0, 5, &lower, &root);
    EXPECT_EQ(w->AddObject(MapObjectIdOfIndex(5), 0), 1);
    EXPECT_EQ(Children(tree, rootItem),
              (std::vector<std::string>{"a-host", "A-host", "b-host", "Hall"}));

    // Stations: the first at the root, the rest below it, the first chosen.
    wxTreeCtrl* stations = w->GetBarView()->GetStationTree();
    ASSERT_TRUE(stations->GetRootItem().IsOk());
    EXPECT_EQ(stations->GetChildrenCount(stations->GetRootItem(), false), 3u);
    wxCheckListBox* classes = w->GetBarView()->GetClassList();
    // The root submap: nothing to edit.
    EXPECT_FALSE(classes->IsEnabled());
    // "pump" and the station "History": all classes on.
    tree->SelectItem(w->FindItem(MapObjectIdOfIndex(1), 3));
    wxTreeItemIdValue cookie;
    wxTreeItemId st = stations->GetFirstChild(stations->GetRootItem(), cookie);
    st = stations->GetNextChild(stations->GetRootItem(), cookie);
    stations->SelectItem(st);
    EXPECT_EQ(stations->GetItemText(st), "History (event viewer)");
    EXPECT_TRUE(classes->IsEnabled());
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_TRUE(classes->IsChecked(i));
    EXPECT_FALSE(w->GetBarView()->AreButtonsEnabled());
    // The operator unchecks "OK" and "Unknown".
    auto toggle = [&](unsigned i) {
        classes->Check(i, !classes->IsChecked(i));
        wxCommandEvent ev(wxEVT_CHECKLISTBOX, classes->GetId());
        ev.SetInt(static_cast<int>(i));
        ev.SetEventObject(classes);
        classes->GetEventHandler()->ProcessEvent(ev);
    };
    toggle(0);
    toggle(1);
    WORD sink = 0;
    ASSERT_TRUE(w->GetBarView()->GetSelectedStation(sink));
    EXPECT_EQ(sink, s2.GetSinkId());
    EXPECT_EQ(*w->GetDocument().GetObject(1, 3)->GetStationFlags(sink), 0x1C);
    EXPECT_TRUE(w->GetBarView()->AreButtonsEnabled());
    EXPECT_TRUE(w->GetBarView()->GetApplyButton()->IsEnabled());
    EXPECT_TRUE(w->GetBarView()->GetCancelButton()->IsEnabled());
    Save(host, "tarnview_eventsources.png");
    // Cancel: back to the value before the first change.
    w->Cancel();
    EXPECT_EQ(*w->GetDocument().GetObject(1, 3)->GetStationFlags(sink), -1);
    EXPECT_TRUE(classes->IsChecked(0));
    // Apply lets a change stand: a Cancel after it keeps it.
    toggle(4);
    w->Apply();
    w->Cancel();
    EXPECT_EQ(*w->GetDocument().GetObject(1, 3)->GetStationFlags(sink), 0x0F);
    EXPECT_FALSE(classes->IsChecked(4));
    // A change, then the object's submap goes, then Cancel: nothing freed
    // is touched.
    toggle(3);
    EXPECT_EQ(w->RemoveObject(MapObjectIdOfIndex(4), 0), 1);
    EXPECT_EQ(w->GetDocument().GetSubmap(3), nullptr);
    EXPECT_EQ(w->GetDocument().GetChangedCount(), 0u);
    w->Cancel();
    // A rename goes to the sorted place; the entry stays.
    b.m_name = "0-first";
    CEventSourceObject* entry = w->GetDocument().GetObject(1, 0);
    EXPECT_EQ(w->RenameObjectItem(MapObjectIdOfIndex(1), 0), 1);
    EXPECT_EQ(Children(tree, rootItem), (std::vector<std::string>{"0-first", "a-host", "A-host"}));
    EXPECT_EQ(w->GetDocument().GetObject(1, 0), entry);
    EXPECT_EQ(tree->GetItemText(tree->GetSelection()), "0-first");
    // A sink registered after the fill has no word: the list stays off.
    NamedSink late("Late");
    ASSERT_EQ(EventManager->RegisterSink(&late), 1);
    w->ResetSinkPane(false);
    wxTreeItemId last = stations->GetLastChild(stations->GetRootItem());
    stations->SelectItem(last);
    EXPECT_EQ(stations->GetItemText(last), "Late");
    EXPECT_FALSE(classes->IsEnabled());
    // Closed: hidden, stations emptied; a fill again starts afresh.
    w->HideWindow();
    EXPECT_FALSE(w->IsShown());
    EXPECT_FALSE(stations->GetRootItem().IsOk());
    w->Show();
    ASSERT_EQ(w->FillTree(&doc), 1);
    // Afresh: the Hall's key is free again and it is listed once more.
    EXPECT_EQ(w->GetDocument().GetSubmapCount(), 2u);
    EXPECT_TRUE(w->FindItem(MapObjectIdOfIndex(1), 3).IsOk());
    EXPECT_EQ(w->ClearTree(), 1);
    EXPECT_EQ(tree->GetItemText(tree->GetRootItem()), "Empty");
    EXPECT_EQ(w->GetDocument().GetSubmap(0), nullptr);

    for (CEventSink* s : {static_cast<CEventSink*>(&s1), static_cast<CEventSink*>(&s2),
                          static_cast<CEventSink*>(&s3), static_cast<CEventSink*>(&late)})
        EventManager->UnregisterSink(s);
    host->Destroy();
    wxTheApp->Yield(true);
}

// --- the live road ---

namespace {

constexpr WORD kLiveSubmap = 1, kLiveIndex = 1;
constexpr const char* kEchoAddress = "127.0.0.1";

} // namespace

TEST_F(EventBarFrame, ARealEchoDeviceGoesCriticalOnTopOfCurrentAndBack) {
    for (const std::string& why : {hvtest::NetNsMissingRight()})
        if (!why.empty())
            GTEST_SKIP() << why;
    ASSERT_NE(ModuleManager, nullptr);
    hvtest::NetNs ns;
    std::string error;
    ASSERT_TRUE(ns.Create(&error)) << error;
    // This thread, the module thread made below and socat live in the
    // namespace; the display connection was made before.
    hvtest::NetNsScope inside(ns);
    ASSERT_TRUE(inside.Ok());
    hvtest::BackgroundProgram socat;
    ASSERT_TRUE(hvtest::StartUdpEcho(socat, kEchoAddress, &error)) << error;

    CEventBar* bar = frame->GetEventBar();
    shell::g_bWorkspaceOpen = true;
    bar->AddDefaultViewers();
    CEventView* current = bar->GetViewerById(0);
    ASSERT_NE(current, nullptr);

    // The map service names the object "echo-server".
    enginetest::FakeMapService map;
    enginetest::NamedMapObject object("echo-server");
    map.Add(kLiveSubmap, kLiveIndex, &object);
    MessageRouter.SetHandler(ServiceMap, &map);

    enginetest::PluginFiles files;
    const std::string path = files.Copy("rikosh.brx", "rikosh.brx");
    WORD number = 0;
    ASSERT_TRUE(ModuleManager->LoadModule(path.c_str(), &number, 1));
    const DWORD moduleId = CModuleMng::ModuleIdOfNumber(number);
    CModule* record = nullptr;
    {
        plat::CriticalSectionLock lock(&EngineLock);
        record = GetModuleRecord(ModuleManager->GetPlugInDescription(moduleId));
    }
    ASSERT_NE(record, nullptr);
    CModuleThread* thread = ModuleManager->GetThreadOfModule(moduleId);
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(ModuleManager->AddRefModule(moduleId), 1);
    void* handle = nullptr;
    ASSERT_EQ(thread->CallCreateObject(record, 0, &handle), 1);
    CProperty* tree = record->GetObjectProperty()(handle);
    ASSERT_NE(tree, nullptr);
    ASSERT_TRUE(tree->GetProperty(0)->SetValue(PROP_SYNTAX_OCTETS, kEchoAddress));
    const DWORD interval[] = {2, 1}, retries[] = {2, 2};
    ASSERT_TRUE(tree->GetProperty(interval, 2)->SetValue(PROP_SYNTAX_UINT32, DWORD{1}));
    ASSERT_TRUE(tree->GetProperty(retries, 2)->SetValue(PROP_SYNTAX_UINT32, DWORD{1}));
    enginetest::FakeSubmap submap([&](DWORD) {
        return record->ActivateObject()(handle, static_cast<DWORD>(kLiveSubmap) << 16 | kLiveIndex);
    });
    ASSERT_EQ(thread->QueueActivation(&submap, MapObjectIdOfIndex(kLiveIndex)), 1);
    ASSERT_EQ(ModuleManager->RunActivationQueues(), 1);

    auto top = [&](int classIndex) {
        return WaitFor(
            [&] {
                const auto& m = current->Model();
                return m.GetCount() > 0 && m.GetRow(0).source == "echo-server" &&
                       m.GetRow(0).classIndex == classIndex;
            },
            60000);
    };
    EXPECT_TRUE(top(0)) << "contacted";
    // A new viewer sounds nothing; the operator asks for a beep on Critical
    // (the Event Sounds choice, carried by the viewer's settings record).
    shell::CViewerSettings sounds = current->GetSettings();
    sounds.alarms[4].kind = shell::kAlarmBeep;
    current->ApplySettings(sounds);
    const int beeps = shell::g_nAlarmBeeps;
    // The echo server stops: a Critical row named after the object on top,
    // with one beep.
    socat.Stop();
    ASSERT_TRUE(top(4)) << "not responding";
    EXPECT_EQ(shell::g_nAlarmBeeps - beeps, 1);
    EXPECT_EQ(current->GetItemText(0, 0), "Critical");
    EXPECT_EQ(current->GetItemText(0, 3), "echo-server");
    EXPECT_EQ(current->GetItemText(0, 4), "Device not responding.");
    EXPECT_GE(current->Model().m_nCriticalCount, 1);
    Save(frame, "tarnview_eventbar_live.png");
    // It comes back: OK on top.
    ASSERT_TRUE(hvtest::StartUdpEcho(socat, kEchoAddress, &error)) << error;
    EXPECT_TRUE(top(0)) << "contacted again";
    EXPECT_EQ(current->GetItemText(0, 4), "Device contacted.");

    EXPECT_EQ(thread->CallFreeObject(record, handle), 1);
    EXPECT_EQ(ModuleManager->ReleaseModule(moduleId), 1);
    ModuleManager->RemoveModule(moduleId);
    MessageRouter.SetHandler(ServiceMap, nullptr);
    socat.Stop();
}
