// The tree of all maps with a live rikosh object on a socat UDP echo, in a
// network namespace of the test's own (root; skips without): the object's
// status events reach the tree as the object-changed message does, its
// item takes the OK variant of rikosh's own small bitmap while socat
// answers and variant 4 once socat stops.
#include <gtest/gtest.h>

#include <wx/frame.h>

#include <memory>
#include <mutex>
#include <vector>

#include "engine/event.h"
#include "eventmng_fixture.h"
#include "maps/allmapview.h"
#include "maps_fixture.h"
#include "module_fixture.h"
#include "testing/netns.h"
#include "testing/wxtest.h"
#include "treeval/property.h"

using namespace mapstest;
using namespace enginetest;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(
    new hvtest::WxEnvironment("tvmapsgui_gui_allmapview_live_test", true));

struct Host : maps::IMapTreeHost {
    void SetTreeStatus(int) override {}
    void ResetStatusPanes() override {}
    bool IsEditable() override { return true; }
    void RemoveEventSource(CMapObject*, DWORD, WORD) override {}
    void RenameEventSource(DWORD, WORD) override {}
};

// The status rule on the event manager's thread; the GUI thread then
// re-reads the object into the tree, as it does for message 1026.
class StatusSink : public CEventSink {
public:
    StatusSink() {
        m_strName = "status";
        m_bAcceptInternal = true;
    }
    int OnEvent(CProperty* event) override {
        WORD key = 0;
        DWORD id = 0;
        plat::CriticalSectionLock lock(&EngineLock);
        if (m_pDoc != nullptr && m_pDoc->ApplyEventStatus(event, key, id) == 1 && m_pTree)
            m_pTree->CallAfter([tree = m_pTree, id, key] {
                int changed = 0;
                tree->RenameItem(id, key, changed);
            });
        return 1;
    }
    CMapDoc* m_pDoc = nullptr;            // under EngineLock
    maps::CAllMapView* m_pTree = nullptr; // under EngineLock
};

TEST(AllMapViewLive, RikoshObjectTakesVariantFourWhenSocatStops) {
    for (const std::string& why : {hvtest::NetNsMissingRight()})
        if (!why.empty())
            GTEST_SKIP() << why;
    hvtest::NetNs ns;
    std::string error;
    ASSERT_TRUE(ns.Create(&error)) << error;
    hvtest::NetNsScope inside(ns);
    ASSERT_TRUE(inside.Ok());
    hvtest::BackgroundProgram socat;
    ASSERT_TRUE(hvtest::StartUdpEcho(socat, "127.0.0.1", &error)) << error;

    auto env = std::make_unique<MapsEnv>();
    PluginFiles files;
    WORD number = 0;
    ASSERT_TRUE(env->m.LoadModule(files.Copy("rikosh.brx", "rikosh.brx").c_str(), &number, 0));
    const WORD rikosh = static_cast<WORD>(CModuleMng::ModuleIdOfNumber(number));
    TestEventMng events;
    StatusSink status;
    ASSERT_EQ(events.Create(), 1);
    ASSERT_EQ(events.RegisterSink(&status), 1);
    env->router.SetHandler(ServiceEvents, &events);

    auto doc = std::make_unique<CMapDoc>();
    ASSERT_EQ(doc->InitMap(&env->m), 1);
    env->service.SetDocument(doc.get());
    DWORD id = 0;
    ASSERT_EQ(doc->GetRootSubmap()->CreateChild(rikosh, 0, id), 1);
    CMapObject* echo = nullptr;
    ASSERT_TRUE(doc->GetRootSubmap()->LookupChild(echo, id));
    echo->SetName("echo-server");
    auto set = [&](std::initializer_list<DWORD> path, const CValue& value) {
        CProperty* node = echo->GetComponent();
        for (DWORD p : path)
            node = node != nullptr ? node->GetProperty(p) : nullptr;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(echo->SetProperty(node, &value, 0), 1);
    };
    CValue address, one;
    address.Set(PROP_SYNTAX_OCTETS, "127.0.0.1");
    one.Set(PROP_SYNTAX_UINT32, DWORD{1});
    set({0}, address);
    set({2, 1}, one); // poll every second
    set({2, 2}, one); // one retry

    Host host;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "live");
    auto* tree = new maps::CAllMapView(&host, frame);
    frame->Show();
    tree->SetDocument(doc.get());
    tree->RefreshImages(); // rikosh's own small bitmap, from the module manager
    tree->Fill();
    ASSERT_EQ(tree->AddObjectItem(tree->GetRootItem(), id, 0), 1);
    const wxTreeItemId item(echo->m_hMapTreeItem);
    ASSERT_TRUE(item.IsOk());
    ASSERT_EQ(tree->ModuleImages().count(rikosh), 1u) << "rikosh has no small bitmap";
    const int first = tree->ModuleImages().at(rikosh);
    {
        plat::CriticalSectionLock lock(&EngineLock);
        status.m_pDoc = doc.get();
        status.m_pTree = tree;
    }
    ASSERT_EQ(echo->Activate(), 1);
    auto pump = [] {
        plat::MSG msg;
        while (plat::PeekMessage(&msg, nullptr, 0, 0, plat::PM_REMOVE))
            plat::DispatchMessage(&msg);
    };
    auto imageIs = [&](int image) {
        return hvtest::WaitFor(
            [&] {
                pump();
                return tree->GetItemImage(item) == image;
            },
            30000);
    };
    EXPECT_TRUE(imageIs(first + 0)) << tree->GetItemImage(item);
    socat.Stop();
    EXPECT_TRUE(imageIs(first + 4)) << tree->GetItemImage(item);

    {
        plat::CriticalSectionLock lock(&EngineLock);
        status.m_pDoc = nullptr;
        status.m_pTree = nullptr;
    }
    tree->SetDocument(nullptr);
    frame->Destroy();
    wxTheApp->Yield(true);
    env->service.SetDocument(nullptr);
    doc.reset();
    env->router.SetHandler(ServiceEvents, nullptr);
    events.UnregisterSink(&status);
    events.Destroy();
    env.reset();
}

} // namespace
