// The main frame as the map windows' host (under Xvfb): a map window of a
// map document opened through the frame, with the frame's component
// bitmaps; worker messages 1026 and 1027 posted to the frame's window
// reaching the view and the pane; the Map page of the options; and, live,
// rikosh objects watching a socat UDP echo that turn red in the view when
// socat stops (in a network namespace of the test's own; skips without).
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/textctrl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

#include "app.h"
#include "attrpane/attrpane.h"
#include "clientoptions.h"
#include "drawlet/sprite.h"
#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/modulemng.h"
#include "engine/registry.h"
#include "ids.h"
#include "mainframe.h"
#include "mapfind.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "maps_fixture.h"
#include "mapwindow_fixture.h"
#include "platform/message.h"
#include "testing/netns.h"
#include "treeval/property.h"

using hvtest::ScreenshotDir;
using hvtest::WaitFor;
using plat::DWORD;
using plat::WORD;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_gui_maps_test"));

std::string BinDir() {
    const char* bin = std::getenv("HALVERN_TEST_BIN");
    return std::string(bin ? bin : ".") + "/";
}

// The status rule of the workspace on the event manager's thread: a status
// change of a map object is posted to the main frame as message 1026.
class StatusPoster : public CEventSink {
public:
    StatusPoster() {
        m_strName = "map status";
        m_bAcceptInternal = true;
    }
    int OnEvent(CProperty* event) override {
        plat::CriticalSectionLock lock(&EngineLock);
        auto* doc = static_cast<CMapDoc*>(m_service->GetMapDocument());
        WORD key = 0;
        DWORD id = 0;
        if (doc != nullptr && doc->ApplyEventStatus(event, key, id) == 1) {
            plat::PostMessage(m_frame, WM_OBJECT_STATUS, key, id);
            ++m_posted;
        }
        return 1;
    }
    mapstest::TestMapService* m_service = nullptr;
    plat::HWND m_frame = nullptr;
    std::atomic<int> m_posted{0};
};

COLORREF IconColour(maps::CMapView* view, DWORD id) {
    auto* icon = dynamic_cast<drawlet::CIconSprite*>(view->GetObjectGraphic(id));
    DWORD colour = 0xFFFFFFFF;
    if (icon != nullptr)
        icon->GetColor(colour);
    return colour;
}

class MapWindows : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (const char* cfg = std::getenv("HALVERN_CONFIG_DIR"))
            std::filesystem::remove_all(std::string(cfg) + "/tarnview");
        RegistrySettings.SetRegistryKey("HALVERN", "tarnview");
        Application().SetupFolders(BinDir() + "tarnview");
        // The module threads start with the frame: inside the namespace
        // when there is one, so that the plug-ins poll its loopback.
        s_noNamespace = hvtest::NetNsMissingRight();
        if (s_noNamespace.empty()) {
            s_ns = new hvtest::NetNs;
            std::string error;
            if (!s_ns->Create(&error)) {
                s_noNamespace = error;
            } else {
                s_inside = new hvtest::NetNsScope(*s_ns);
                if (!s_inside->Ok())
                    s_noNamespace = "cannot enter the namespace";
            }
        }
        frame = new CMainFrame;
        SetMainFrame(frame);
        ASSERT_TRUE(frame->OnCreate());
        frame->SetSize(1100, 760);
        frame->Show();
        WaitFor([] { return frame->IsShownOnScreen(); });
    }
    static void TearDownTestSuite() {
        if (frame != nullptr) {
            frame->Close(true);
            frame->DestroyModuleManager(0);
            frame = nullptr;
            SetMainFrame(nullptr);
        }
        for (int i = 0; i < 10; ++i)
            wxTheApp->Yield(true);
        delete s_inside;
        delete s_ns;
    }
    void SetUp() override {
        doc = std::make_unique<CMapDoc>();
        ASSERT_EQ(doc->InitMap(ModuleManager), 1);
        service.SetDocument(doc.get());
        MessageRouter.SetHandler(ServiceMap, &service);
        doc->GetRootSubmap()->SetName("Head office");
    }
    void TearDown() override {
        // The windows close before their map goes, as the workspace does.
        maps::SaveMapWindowState(doc->GetRootSubmap(), 1);
        for (int i = 0; i < 10; ++i)
            wxTheApp->Yield(true);
        MessageRouter.SetHandler(ServiceMap, nullptr);
        service.SetDocument(nullptr);
        doc.reset();
    }
    WORD RootKey() {
        WORD key = 0;
        doc->GetRootSubmap()->GetSubmapKey(key);
        return key;
    }
    CMapObject* Obj(DWORD id) {
        CMapObject* o = nullptr;
        doc->GetRootSubmap()->LookupChild(o, id);
        return o;
    }
    void Save(wxWindow* w, const std::string& name) {
        for (int i = 0; i < 20; ++i)
            wxTheApp->Yield(true);
        ASSERT_TRUE(
            hvtest::GtkScreenshot(w).SaveFile(ScreenshotDir() + "/" + name, wxBITMAP_TYPE_PNG));
    }

    static CMainFrame* frame;
    static std::string s_noNamespace;
    static hvtest::NetNs* s_ns;
    static hvtest::NetNsScope* s_inside;
    std::unique_ptr<CMapDoc> doc;
    mapstest::TestMapService service;
};
CMainFrame* MapWindows::frame = nullptr;
std::string MapWindows::s_noNamespace;
hvtest::NetNs* MapWindows::s_ns = nullptr;
hvtest::NetNsScope* MapWindows::s_inside = nullptr;

TEST_F(MapWindows, TheFrameOpensAMapWindowAndCarries1026And1027ToIt) {
    DWORD branch = 0, text = 0;
    ASSERT_EQ(doc->GetRootSubmap()->CreateChildAt(512, 0, 40, 40, branch), 1);
    ASSERT_EQ(doc->GetRootSubmap()->CreateChildAt(513, 0, 160, 50, text), 1);
    Obj(branch)->SetName("Branch office");
    Obj(text)->SetName("Core");
    Obj(text)->SetFontProperties("Sans", 2, 14, RGB(0, 0, 160));
    std::vector<std::pair<DWORD, WORD>> names;
    frame->m_mapHooks.updateObjectName = [&](DWORD id, WORD key) { names.push_back({id, key}); };

    EXPECT_EQ(frame->OpenMapWindow(doc.get(), 0x7777), nullptr);
    maps::CMapFrame* map = frame->OpenMapWindow(doc.get(), RootKey());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(frame->GetActiveChild(), map);
    EXPECT_EQ(map->GetTitle(), "Head office");
    maps::CMapView* view = map->GetView();
    // The submap's icon comes from the frame's module manager.
    ASSERT_NE(view->GetObjectGraphic(branch), nullptr);
    EXPECT_EQ(IconColour(view, branch), RGB(255, 255, 255));
    EXPECT_EQ(view->GetShownObjects(), 2);
    EXPECT_EQ(frame->OpenMapWindow(doc.get(), RootKey()), map);

    // The View menu's pane commands reach the active map window.
    EXPECT_EQ(frame->QueryCommand(ID_VIEW_PROPERTY_VIEW), std::make_pair(true, true));
    EXPECT_TRUE(frame->RunCommand(ID_VIEW_PROPERTY_VIEW));
    EXPECT_FALSE(map->IsPaneShown());
    EXPECT_EQ(frame->QueryCommand(ID_VIEW_PROPERTY_VIEW), std::make_pair(true, false));
    EXPECT_TRUE(frame->RunCommand(ID_VIEW_PROPERTY_VIEW));
    EXPECT_TRUE(map->IsPaneShown());
    EXPECT_TRUE(frame->QueryCommand(ID_VIEW_PROPERTY_EDIT).first);

    // The focused view feeds the status bar's map panes; losing the focus
    // resets them.
    view->OnSetFocus();
    EXPECT_EQ(frame->GetStatusMode(), 1);
    EXPECT_EQ(frame->GetStatusBar()->GetFieldsCount(), 4);
    view->OnKillFocus();
    EXPECT_EQ(frame->GetStatusMode(), 0);

    // 1026 from another thread: the icon takes its new colour.
    Obj(branch)->SetStatus(600);
    std::thread([&] {
        plat::PostMessage(frame->GetSafeHwnd(), WM_OBJECT_STATUS, RootKey(), branch);
    }).join();
    EXPECT_TRUE(WaitFor([&] { return IconColour(view, branch) == RGB(255, 0, 0); }, 10000));
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), std::make_pair(branch, RootKey()));

    // 1027 for the selected object: the pane shows it afresh.
    view->SelectObject(branch);
    map->ShowObjectProperties(branch);
    Obj(branch)->SetName("Branch 2");
    CProperty* nameNode = Obj(branch)->GetRoot()->GetProperty(MO_NAME);
    auto shownName = [&] { return mapstest::ShownValue(map->GetPane(), nameNode); };
    EXPECT_NE(shownName(), "Branch 2");
    plat::PostMessage(frame->GetSafeHwnd(), WM_OBJECT_WINDOW, RootKey(), branch);
    EXPECT_TRUE(WaitFor([&] { return shownName() == "Branch 2"; }, 10000));
    frame->m_mapHooks.updateObjectName = nullptr;
}

TEST_F(MapWindows, TheFrameServesMapEditing) {
    auto* edit = dynamic_cast<maps::IMapEditHost*>(static_cast<maps::IMapHost*>(frame));
    ASSERT_NE(edit, nullptr);
    const auto saved = CMainFrame::ComponentCommands;
    CMainFrame::ComponentCommands[2] = (7u << 16) | 3u;
    EXPECT_EQ(edit->GetComponentEntry(32873 + 2), (7u << 16) | 3u);
    EXPECT_EQ(edit->GetComponentEntry(32873 + 3), maps::kNoComponent);
    EXPECT_EQ(edit->GetComponentEntry(32872), maps::kNoComponent);
    EXPECT_EQ(edit->GetComponentEntry(32873 + 255), maps::kNoComponent);
    CMainFrame::ComponentCommands = saved;
    std::unique_ptr<wxMenu> add(edit->CreateAddMenu());
    EXPECT_NE(add, nullptr);
    // Open Map of a view opens the submap's window through the frame.
    edit->OpenMapWindow(doc->GetRootSubmap());
    EXPECT_NE(maps::MapFrameOf(doc->GetRootSubmap()), nullptr);
}

TEST_F(MapWindows, FindInAMapViewSelectsTheNextObjectByName) {
    DWORD first = 0, second = 0, other = 0;
    ASSERT_EQ(doc->GetRootSubmap()->CreateChildAt(512, 0, 40, 40, first), 1);
    ASSERT_EQ(doc->GetRootSubmap()->CreateChildAt(512, 0, 140, 40, other), 1);
    ASSERT_EQ(doc->GetRootSubmap()->CreateChildAt(512, 0, 240, 40, second), 1);
    Obj(first)->SetName("Router east");
    Obj(other)->SetName("Switch");
    Obj(second)->SetName("router west");
    maps::CMapFrame* map = frame->OpenMapWindow(doc.get(), RootKey());
    ASSERT_NE(map, nullptr);
    maps::CMapView* view = map->GetView();
    CMapViewFind find(view);
    // Forward from nothing selected, by prefix in any case, without wrap.
    EXPECT_TRUE(find.FindNext("router", 0, 0, true, false));
    EXPECT_EQ(view->GetSelectedObject(), first);
    EXPECT_TRUE(find.FindNext("router", 0, 0, true, true));
    EXPECT_EQ(view->GetSelectedObject(), second);
    EXPECT_FALSE(find.FindNext("router", 0, 0, true, true));
    EXPECT_EQ(view->GetSelectedObject(), second);
    // Whole name only, and back again from the selected one.
    find.ResetSearch();
    EXPECT_TRUE(find.FindNext("Switch", maps::FIND_WHOLE_NAME, 0, false, false));
    EXPECT_EQ(view->GetSelectedObject(), other);
    EXPECT_FALSE(find.FindNext("Swit", maps::FIND_WHOLE_NAME, 0, false, true));
}

TEST_F(MapWindows, TheMapPageEditsTheMapOptions) {
    maps::CMapFrame* map = frame->OpenMapWindow(doc.get(), RootKey());
    ASSERT_NE(map, nullptr);
    CMapPage& page = ClientOptions()->m_mapPage;
    std::vector<std::string> refused;
    page.m_onInvalid = [&](const std::string& text) { refused.push_back(text); };
    ClientOptions()->UpdateMapPage();
    CPropertiesDlg sheet("Properties", frame);
    sheet.AddPage(&page);
    sheet.Build();
    sheet.Show();
    wxWindow* panel = page.GetPanel();
    ASSERT_NE(panel, nullptr);
    auto* colour = wxDynamicCast(panel->FindWindow(CMapPage::IDC_COLOUR), wxChoice);
    ASSERT_NE(colour, nullptr);
    EXPECT_EQ(colour->GetCount(), 3u);
    EXPECT_EQ(colour->GetString(2), "True color");
    EXPECT_FALSE(page.IsModified());

    // "Set default values" then OK stores them and the open map takes them.
    wxCommandEvent click(wxEVT_BUTTON, CMapPage::IDC_DEFAULTS);
    panel->FindWindow(CMapPage::IDC_DEFAULTS)->GetEventHandler()->ProcessEvent(click);
    EXPECT_TRUE(page.IsModified());
    auto* width = wxDynamicCast(panel->FindWindow(CMapPage::IDC_MAP_WIDTH), wxTextCtrl);
    ASSERT_NE(width, nullptr);
    EXPECT_EQ(width->GetValue(), "800");
    width->ChangeValue("1000");
    Save(&sheet, "tvshell_mappage.png");
    ASSERT_TRUE(sheet.Apply());
    int w = 0, h = 0, gw = 0, gh = 0, index = -1;
    OptionsManager->GetMapSize(w, h);
    OptionsManager->GetGridSpacing(gw, gh);
    OptionsManager->GetStaticObjectColor(index);
    EXPECT_EQ(std::make_pair(w, h), std::make_pair(1000, 600));
    EXPECT_EQ(std::make_pair(gw, gh), std::make_pair(30, 30));
    EXPECT_EQ(index, 2);
    EXPECT_FALSE(page.IsModified());
    EXPECT_EQ(map->GetView()->GetCanvasSize().cx, 1000);

    // Out of range: refused, the sheet stays and nothing is stored.
    width->ChangeValue("100");
    EXPECT_FALSE(sheet.Apply());
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0], "Please enter an integer between 200 and 2048.");
    width->ChangeValue("1000");
    auto* grid = wxDynamicCast(panel->FindWindow(CMapPage::IDC_GRID_WIDTH), wxTextCtrl);
    grid->ChangeValue("101");
    EXPECT_FALSE(sheet.Apply());
    EXPECT_EQ(refused.back(), "Please enter an integer between 5 and 100.");
    grid->ChangeValue("30");
    OptionsManager->GetMapSize(w, h);
    EXPECT_EQ(w, 1000);

    // "Lock object position" reaches the view that is already open.
    auto* lock = wxDynamicCast(panel->FindWindow(CMapPage::IDC_LOCK_POSITION), wxCheckBox);
    ASSERT_NE(lock, nullptr);
    EXPECT_FALSE(map->GetContext().options.lockPositions);
    lock->SetValue(true);
    wxCommandEvent checked(wxEVT_CHECKBOX, CMapPage::IDC_LOCK_POSITION);
    checked.SetInt(1);
    checked.SetEventObject(lock);
    lock->GetEventHandler()->ProcessEvent(checked);
    ASSERT_TRUE(sheet.Apply());
    EXPECT_TRUE(map->GetContext().options.lockPositions);
    // A workspace turned read-only: the open window's pane takes no edits.
    maps::MapViewOptions options = frame->GetMapOptions();
    options.readOnly = true;
    maps::ApplyMapOptions(options);
    EXPECT_TRUE(map->GetContext().options.readOnly);
    EXPECT_EQ(maps::ApplyPaneChange(RootKey(), 0, nullptr, nullptr), 0);
    options.readOnly = false;
    maps::ApplyMapOptions(options);
    EXPECT_EQ(maps::ApplyPaneChange(RootKey(), 0, nullptr, nullptr), 1);

    // On a display of 8 bits only halftone is offered, and chosen.
    page.m_displayDepth = [] { return 8; };
    page.RefreshColourChoices();
    EXPECT_EQ(colour->GetCount(), 1u);
    EXPECT_EQ(page.colourIndex, 0);
    page.m_displayDepth = nullptr;
    page.RefreshColourChoices();
    EXPECT_EQ(colour->GetCount(), 3u);
    EXPECT_EQ(colour->GetSelection(), 0);
    sheet.Hide();

    // Shown while the workspace is read-only: nothing on the page edits.
    auto readOnly = page.m_readOnly;
    page.m_readOnly = [] { return true; };
    {
        CPropertiesDlg locked("Properties", frame);
        locked.AddPage(&page);
        locked.Build();
        for (int id :
             {CMapPage::IDC_MAP_WIDTH, CMapPage::IDC_MAP_HEIGHT, CMapPage::IDC_COLOUR,
              CMapPage::IDC_DEFAULTS, CMapPage::IDC_LOCK_POSITION, CMapPage::IDC_SNAP_TO_GRID})
            EXPECT_FALSE(page.GetPanel()->FindWindow(id)->IsEnabled()) << id;
    }
    page.m_readOnly = readOnly;
    page.m_onInvalid = nullptr;
}

// Live: objects of the real rikosh plug-in on a socat UDP echo. While socat
// answers they are green; when it stops, their status events reach the map
// through message 1026 and they turn red in the view.
TEST_F(MapWindows, RikoshObjectsTurnRedInTheViewWhenTheEchoStops) {
    if (!s_noNamespace.empty())
        GTEST_SKIP() << s_noNamespace;
    hvtest::BackgroundProgram socat;
    std::string error;
    ASSERT_TRUE(hvtest::StartUdpEcho(socat, "127.0.0.1", &error)) << error;
    auto findRikosh = [] {
        plat::CriticalSectionLock lock(&EngineLock);
        for (DWORD i = 0;; ++i) {
            CProperty* d = ModuleManager->GetModuleDescription(i);
            if (d == nullptr)
                return DWORD{0};
            const CModule* record = GetModuleRecord(d);
            if (record != nullptr && record->m_strPath.find("rikosh") != std::string::npos)
                return GetModuleId(d);
        }
    };
    if (findRikosh() == 0) {
        ASSERT_TRUE(frame->InstallModulePath(BinDir() + "rikosh.brx", 0));
    }
    const DWORD rikosh = findRikosh();
    ASSERT_NE(rikosh, 0u);

    StatusPoster poster;
    poster.m_service = &service;
    poster.m_frame = frame->GetSafeHwnd();
    ASSERT_EQ(EventManager->RegisterSink(&poster), 1);

    std::vector<DWORD> ids;
    for (int i = 0; i < 3; ++i) {
        DWORD id = 0;
        ASSERT_EQ(
            doc->GetRootSubmap()->CreateChildAt(static_cast<WORD>(rikosh), 0, 60 + 120 * i, 60, id),
            1);
        CMapObject* o = Obj(id);
        o->SetName("echo-" + std::to_string(i + 1));
        CValue address, one;
        address.Set(PROP_SYNTAX_OCTETS, "127.0.0.1");
        one.Set(PROP_SYNTAX_UINT32, DWORD{1});
        CProperty* component = o->GetComponent();
        ASSERT_NE(component, nullptr);
        EXPECT_EQ(o->SetProperty(component->GetProperty(0), &address, 0), 1);
        EXPECT_EQ(o->SetProperty(component->GetProperty(2)->GetProperty(1), &one, 0), 1);
        EXPECT_EQ(o->SetProperty(component->GetProperty(2)->GetProperty(2), &one, 0), 1);
        ids.push_back(id);
    }
    maps::CMapFrame* map = frame->OpenMapWindow(doc.get(), RootKey());
    ASSERT_NE(map, nullptr);
    maps::CMapView* view = map->GetView();
    for (DWORD id : ids)
        EXPECT_EQ(Obj(id)->Activate(), 1);
    auto all = [&](COLORREF colour) {
        for (DWORD id : ids)
            if (IconColour(view, id) != colour)
                return false;
        return true;
    };
    EXPECT_TRUE(WaitFor([&] { return all(RGB(0, 255, 0)); }, 30000)) << "never answered";
    Save(frame, "tvshell_map_live_green.png");

    socat.Stop();
    EXPECT_TRUE(WaitFor([&] { return all(RGB(255, 0, 0)); }, 30000)) << "never turned red";
    EXPECT_GT(poster.m_posted.load(), 0);
    Save(frame, "tvshell_map_live_red.png");

    EventManager->UnregisterSink(&poster);
}

} // namespace
