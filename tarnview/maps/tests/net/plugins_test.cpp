// Map objects of the real echo plug-ins: the module manager installs
// rikosh.brx and icmp.brx; objects for a UDP echo server (socat) and for
// 127.0.0.1 are created, saved, reloaded and activated by the module
// threads; their status events carry their names and set their status
// words; when the document goes, every proxy object goes with it. Runs in
// a network namespace of its own (root; it skips without the rights).
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "engine/event.h"
#include "engine/modulethread.h"
#include "maps/mapdoc.h"
#include "maps_fixture.h"
#include "module_fixture.h"
#include "testing/netns.h"
#include "treeval/property.h"

using namespace mapstest;
using namespace enginetest;

namespace {

constexpr const char* kEchoAddress = "127.0.0.1";

// The status rule as the workspace applies it, on the event manager's
// thread, for the open document of the map service.
class StatusSink : public CEventSink {
public:
    StatusSink() {
        m_strName = "status";
        m_bAcceptInternal = true;
    }
    int OnEvent(CProperty* event) override {
        plat::CriticalSectionLock lock(&EngineLock);
        if (auto* doc = static_cast<CMapDoc*>(m_pService->GetMapDocument())) {
            WORD key = 0;
            DWORD id = 0;
            if (doc->ApplyEventStatus(event, key, id) == 1)
                ++m_applied;
        }
        return 1;
    }
    std::atomic<int> m_applied{0};
    TestMapService* m_pService = nullptr; // set before the sink is registered
};

class MapPlugInsTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const std::string& why :
             {hvtest::NetNsMissingRight(), hvtest::RawSocketMissingRight()})
            if (!why.empty())
                GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(ns.Create(&error)) << error;
        inside = std::make_unique<hvtest::NetNsScope>(ns);
        ASSERT_TRUE(inside->Ok());
        // Made inside the namespace, so that its module threads live there.
        envp = std::make_unique<MapsEnv>();
        status.m_pService = &env().service;
        ASSERT_EQ(events.Create(), 1);
        ASSERT_EQ(events.RegisterSink(&view), 1);
        ASSERT_EQ(events.RegisterSink(&status), 1);
        env().router.SetHandler(ServiceEvents, &events);
        started = true;
    }
    void TearDown() override {
        if (!started)
            return;
        env().service.SetDocument(nullptr);
        doc.reset();
        env().router.SetHandler(ServiceEvents, nullptr);
        events.UnregisterSink(&view);
        events.UnregisterSink(&status);
        events.Destroy();
        envp.reset();
        socat.Stop();
    }

    DWORD Install(const char* file, int ownThread) {
        const std::string path = files.Copy(file, file);
        WORD number = 0;
        if (!env().m.LoadModule(path.c_str(), &number, ownThread)) {
            std::string text;
            env().m.GetLastErrorText(&text, 1);
            ADD_FAILURE() << file << ": " << text;
            return 0;
        }
        return CModuleMng::ModuleIdOfNumber(number);
    }
    void StartEchoServer() {
        std::string error;
        ASSERT_TRUE(hvtest::StartUdpEcho(socat, kEchoAddress, &error)) << error;
    }
    // Sets a node of the object's component through its plug-in.
    void SetComponent(CMapObject* o, std::initializer_list<DWORD> path, const CValue& value) {
        CProperty* node = o->GetComponent();
        for (DWORD p : path)
            node = node != nullptr ? node->GetProperty(p) : nullptr;
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(o->SetProperty(node, &value, 0), 1) << o->GetName();
    }
    CMapObject* Make(CSubmap* in, DWORD module, const char* name) {
        DWORD id = 0;
        EXPECT_EQ(in->CreateChild(static_cast<WORD>(module), 0, id), 1);
        CMapObject* o = nullptr;
        in->LookupChild(o, id);
        if (o == nullptr)
            return nullptr;
        o->SetName(name);
        CValue address, one;
        address.Set(PROP_SYNTAX_OCTETS, kEchoAddress);
        one.Set(PROP_SYNTAX_UINT32, DWORD{1});
        SetComponent(o, {0}, address);
        SetComponent(o, {2, 1}, one); // poll every second
        SetComponent(o, {2, 2}, one); // one retry
        return o;
    }
    CMapObject* Find(const std::string& name) {
        CMapObject* found = nullptr;
        std::function<void(CSubmap*)> walk = [&](CSubmap* s) {
            IMapObject::Position at = 0;
            WORD index = 0;
            CMapObject* c = nullptr;
            if (!s->GetFirstChildPosition(4, at))
                return;
            while (at != 0 && s->GetNextChild(at, index, c)) {
                if (c->GetName() == name)
                    found = c;
                if (c->IsSubmap())
                    walk(static_cast<CSubmap*>(c));
            }
        };
        walk(doc->GetRootSubmap());
        return found;
    }
    DWORD StatusOf(CMapObject* o) {
        plat::CriticalSectionLock lock(&EngineLock);
        DWORD s = 0;
        o->GetStatus(s);
        return s & kStatusLevelMask;
    }
    // This thread stands for the GUI thread: edits reach the plug-ins on it,
    // so whatever windows they make on it are served here.
    static void Pump() {
        plat::MSG msg;
        while (plat::PeekMessage(&msg, nullptr, 0, 0, plat::PM_REMOVE))
            plat::DispatchMessage(&msg);
        plat::Sleep(20);
    }
    bool WaitForStatus(CMapObject* o, DWORD level) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (StatusOf(o) != level)
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            else
                Pump();
        return true;
    }
    bool WaitForEvent(const std::string& source, DWORD level) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            for (const Seen& e : view.Events())
                if (e.source == source && (e.code & kEventLevelMask) == level)
                    return true;
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            Pump();
        }
    }

    hvtest::NetNs ns;
    std::unique_ptr<hvtest::NetNsScope> inside;
    hvtest::BackgroundProgram socat;
    MapsEnv& env() { return *envp; }
    std::unique_ptr<MapsEnv> envp;
    PluginFiles files;
    TestEventMng events;
    RecordingSink view{"view"};
    StatusSink status;
    std::unique_ptr<CMapDoc> doc;
    bool started = false;
};

TEST_F(MapPlugInsTest, SavedObjectsReloadActivateAndReportUnderTheirNames) {
    StartEchoServer();
    if (HasFatalFailure())
        return;
    const DWORD rikosh = Install("rikosh.brx", 0);
    const DWORD icmp = Install("icmp.brx", 1);
    ASSERT_NE(rikosh, 0u);
    ASSERT_NE(icmp, 0u);
    const int rikoshBase = env().UsageOf(rikosh), icmpBase = env().UsageOf(icmp);
    TempDir dir;

    // Made, edited and saved, never activated.
    doc = std::make_unique<CMapDoc>();
    ASSERT_EQ(doc->InitMap(&env().m), 1);
    DWORD sub = 0;
    ASSERT_EQ(doc->GetRootSubmap()->CreateChild(512, 0, sub), 1);
    CMapObject* submap = nullptr;
    doc->GetRootSubmap()->LookupChild(submap, sub);
    CMapObject* echo = Make(static_cast<CSubmap*>(submap), rikosh, "echo-server");
    CMapObject* ping = Make(doc->GetRootSubmap(), icmp, "loopback");
    ASSERT_NE(echo, nullptr);
    ASSERT_NE(ping, nullptr);
    EXPECT_EQ(StatusOf(echo), 64u);
    EXPECT_EQ(echo->GetRoot()->GetProperty(6), echo->GetComponent());
    EXPECT_EQ(echo->GetComponent()->GetFlags(kDisplayMask), kDisplayReadOnly);
    EXPECT_EQ(env().UsageOf(rikosh), rikoshBase + 1);
    ASSERT_EQ(doc->DoSave(dir / "net.tmw", 1), 1);
    std::vector<std::pair<CModule*, void*>> proxies;
    {
        plat::CriticalSectionLock lock(&EngineLock);
        proxies.push_back(
            {GetModuleRecord(env().m.GetPlugInDescription(rikosh)), echo->GetObjectHandle()});
        proxies.push_back(
            {GetModuleRecord(env().m.GetPlugInDescription(icmp)), ping->GetObjectHandle()});
    }
    doc.reset();
    EXPECT_EQ(env().UsageOf(rikosh), rikoshBase);
    EXPECT_EQ(env().UsageOf(icmp), icmpBase);

    // Reloaded: the module threads activate the objects through the map
    // service, and their events name them.
    doc = std::make_unique<CMapDoc>();
    ASSERT_EQ(doc->InitMap(&env().m), 1);
    env().service.SetDocument(doc.get());
    ASSERT_EQ(doc->OnOpenDocument(dir / "net.tma"), 1);
    ASSERT_EQ(doc->GetLastError(), 0);
    echo = Find("echo-server");
    ping = Find("loopback");
    ASSERT_NE(echo, nullptr);
    ASSERT_NE(ping, nullptr);
    std::string address;
    GetNodeText(echo->GetComponent()->GetProperty(0), address);
    EXPECT_EQ(address, kEchoAddress);
    EXPECT_TRUE(WaitForEvent("echo-server", 32));
    EXPECT_TRUE(WaitForEvent("loopback", 32));
    EXPECT_TRUE(WaitForStatus(echo, 32));
    EXPECT_TRUE(WaitForStatus(ping, 32));

    socat.Stop();
    EXPECT_TRUE(WaitForEvent("echo-server", 512));
    EXPECT_TRUE(WaitForStatus(echo, 512));
    EXPECT_EQ(StatusOf(ping), 32u);
    EXPECT_GT(status.m_applied.load(), 0);
    {
        plat::CriticalSectionLock lock(&EngineLock);
        proxies.push_back(
            {GetModuleRecord(env().m.GetPlugInDescription(rikosh)), echo->GetObjectHandle()});
        proxies.push_back(
            {GetModuleRecord(env().m.GetPlugInDescription(icmp)), ping->GetObjectHandle()});
    }

    // The document goes: every proxy object goes with it.
    env().service.SetDocument(nullptr);
    doc.reset();
    EXPECT_EQ(env().UsageOf(rikosh), rikoshBase);
    EXPECT_EQ(env().UsageOf(icmp), icmpBase);
    for (const auto& [record, handle] : proxies) {
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->GetObjectProperty()(handle), nullptr);
        EXPECT_EQ(record->GetLastErrorEntry()(), BRX_ERROR_BAD_HANDLE);
    }
}

} // namespace
