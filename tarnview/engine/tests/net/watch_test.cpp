// From a watched device to the event log: the engine's module manager
// installs the real rikosh.brx and icmp.brx, map objects for a UDP echo
// server, for 127.0.0.1 and for a silent address are created and activated
// through the module threads, and their status changes reach the event log
// and the sinks as events named after their map objects. Everything runs in
// a network namespace of the test's own (loopback, socat on port 7, a route
// to nowhere), so it needs root; it skips, saying why, without the rights.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/event.h"
#include "engine/mapservice.h"
#include "engine/moduleloader.h"
#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "engine/router.h"
#include "module_fixture.h"
#include "platform/kernel.h"
#include "testing/netns.h"
#include "treeval/property.h"

using namespace enginetest;
using plat::DWORD;
using plat::WORD;

namespace {

// A device's tree: its address, and the poll interval (s) and retries of
// its settings group.
constexpr DWORD kAddress = 0, kSettings = 2, kInterval = 1, kRetries = 2;
constexpr WORD kSubmapKey = 1;
constexpr const char* kEchoAddress = "127.0.0.1";
constexpr const char* kSilentRange = "198.18.99.0/24";
constexpr const char* kSilentAddress = "198.18.99.1";

constexpr const char* kUnknown = "Device unknown.";
constexpr const char* kContacted = "Device contacted.";
constexpr const char* kNotResponding = "Device not responding.";

struct Status {
    DWORD level;
    std::string text;
    bool operator==(const Status&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Status& s) {
    return os << s.level << " '" << s.text << "'";
}

// One map object whose component belongs to a plug-in.
struct Watched {
    Watched(std::string n, WORD i) : name(n), index(i), object(std::move(n)) {}
    std::string name;
    WORD index;
    DWORD moduleId = 0;
    CModule* record = nullptr;
    CModuleThread* thread = nullptr;
    void* handle = nullptr;
    NamedMapObject object;
};

class WatchTest : public ::testing::Test, protected EngineEvents {
protected:
    void SetUp() override {
        for (const std::string& why :
             {hvtest::NetNsMissingRight(), hvtest::RawSocketMissingRight()}) {
            if (!why.empty())
                GTEST_SKIP() << why;
        }
        std::string error;
        ASSERT_TRUE(ns.Create(&error)) << error;
        ASSERT_TRUE(ns.AddSilentRoute(kSilentRange, &error)) << error;
        // This thread, and so every thread and program it starts (module
        // threads, socat), lives in the namespace.
        inside = std::make_unique<hvtest::NetNsScope>(ns);
        ASSERT_TRUE(inside->Ok());

        StartEvents(router);
        if (HasFatalFailure())
            return;
        ASSERT_EQ(m.Initialize(&router), 1);
        started = true;
    }
    void TearDown() override {
        if (!started)
            return;
        for (Watched* w : {&echo, &loopback, &silent}) {
            if (w->handle != nullptr) {
                EXPECT_EQ(w->thread->CallFreeObject(w->record, w->handle), 1) << w->name;
                EXPECT_EQ(m.ReleaseModule(w->moduleId), 1);
            }
        }
        m.Shutdown();
        StopEvents(router);
        socat.Stop();
        inside.reset();
    }

    // Installs a plug-in file of the build; 0 on failure.
    DWORD Install(const char* file, int ownThread) {
        const std::string path = files.Copy(file, file);
        WORD number = 0;
        if (!m.LoadModule(path.c_str(), &number, ownThread)) {
            std::string text;
            m.GetLastErrorText(&text, 1);
            ADD_FAILURE() << file << ": " << text;
            return 0;
        }
        return CModuleMng::ModuleIdOfNumber(number);
    }

    // Creates the map object's component as a map object does, with the
    // values a map file holds written into its tree, and queues it for
    // activation on its module's thread.
    void Create(Watched& w, DWORD moduleId, const char* address) {
        w.moduleId = moduleId;
        {
            plat::CriticalSectionLock lock(&EngineLock);
            w.record = GetModuleRecord(m.GetPlugInDescription(moduleId));
        }
        ASSERT_NE(w.record, nullptr);
        w.thread = m.GetThreadOfModule(moduleId);
        ASSERT_NE(w.thread, nullptr);
        ASSERT_EQ(m.AddRefModule(moduleId), 1);
        ASSERT_EQ(w.thread->CallCreateObject(w.record, 0, &w.handle), 1) << w.name;
        CProperty* tree = w.record->GetObjectProperty()(w.handle);
        ASSERT_NE(tree, nullptr);
        ASSERT_TRUE(tree->GetProperty(kAddress)->SetValue(PROP_SYNTAX_OCTETS, address));
        const DWORD interval[] = {kSettings, kInterval}, retries[] = {kSettings, kRetries};
        ASSERT_TRUE(tree->GetProperty(interval, 2)->SetValue(PROP_SYNTAX_UINT32, DWORD{1}));
        ASSERT_TRUE(tree->GetProperty(retries, 2)->SetValue(PROP_SYNTAX_UINT32, DWORD{1}));
        map.Add(kSubmapKey, w.index, &w.object);
        ASSERT_EQ(w.thread->QueueActivation(&submap, MapObjectIdOfIndex(w.index)), 1);
    }

    // The submap activates its child through the component's plug-in.
    int ActivateChild(DWORD objectId) {
        const auto index = static_cast<WORD>(objectId >> 16);
        for (Watched* w : {&echo, &loopback, &silent}) {
            if (w->index == index && w->handle != nullptr) {
                EXPECT_EQ(plat::GetCurrentThreadId(), w->thread->GetThreadID()) << w->name;
                return w->record->ActivateObject()(w->handle,
                                                   static_cast<DWORD>(kSubmapKey) << 16 | index);
            }
        }
        ADD_FAILURE() << "no map object " << objectId;
        return 0;
    }

    // The status events the view has seen from a source, in order.
    std::vector<Status> StatusesOf(const std::string& source) {
        std::vector<Status> s;
        for (const Seen& e : view.Events())
            if (e.source == source)
                s.push_back({e.code & kEventLevelMask, e.message});
        return s;
    }
    ::testing::AssertionResult WaitForStatuses(const std::string& source,
                                               const std::vector<Status>& want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::vector<Status> got;
        while ((got = StatusesOf(source)) != want) {
            if (std::chrono::steady_clock::now() > deadline)
                return ::testing::AssertionFailure()
                       << source << " went through " << ::testing::PrintToString(got);
            plat::Sleep(20);
        }
        return ::testing::AssertionSuccess();
    }

    // socat as the UDP echo service on port 7, up once it echoes.
    void StartEchoServer() {
        std::string error;
        ASSERT_TRUE(hvtest::StartUdpEcho(socat, kEchoAddress, &error)) << error;
    }

    hvtest::NetNs ns;
    std::unique_ptr<hvtest::NetNsScope> inside;
    hvtest::BackgroundProgram socat;
    CMessageRouter router;
    PluginFiles files;
    CModuleMng m;
    bool started = false;
    Watched echo{"echo-server", 1}, loopback{"loopback", 2}, silent{"silent-host", 3};
    FakeSubmap submap{[this](DWORD objectId) { return ActivateChild(objectId); }};
};

} // namespace

TEST_F(WatchTest, StatusChangesOfWatchedDevicesReachTheEventLogAndTheSinks) {
    StartEchoServer();
    if (HasFatalFailure())
        return;
    const DWORD rikosh = Install("rikosh.brx", 0);
    const DWORD icmp = Install("icmp.brx", 1);
    ASSERT_NE(rikosh, 0u);
    ASSERT_NE(icmp, 0u);
    EXPECT_NE(m.GetThreadOfModule(icmp), m.GetThreadOfModule(rikosh));

    Create(echo, rikosh, kEchoAddress);
    Create(loopback, icmp, kEchoAddress);
    Create(silent, icmp, kSilentAddress);
    ASSERT_EQ(m.RunActivationQueues(), 1);

    const Status unknown{64, kUnknown}, contacted{32, kContacted}, down{512, kNotResponding};
    EXPECT_TRUE(WaitForStatuses(echo.name, {unknown, contacted}));
    EXPECT_TRUE(WaitForStatuses(loopback.name, {unknown, contacted}));
    EXPECT_TRUE(WaitForStatuses(silent.name, {unknown, down}));

    // The echo server stops: the device goes critical; it comes back: normal.
    socat.Stop();
    EXPECT_TRUE(WaitForStatuses(echo.name, {unknown, contacted, down}));
    StartEchoServer();
    EXPECT_TRUE(WaitForStatuses(echo.name, {unknown, contacted, down, contacted}));

    // Every status event the view saw came from a named map object, and the
    // log holds exactly those; the properties-changed events went only to
    // the sink that takes internal events, unnamed and unlogged.
    events.Flush();
    const std::vector<Seen> statuses = view.Events();
    for (const Seen& e : statuses) {
        EXPECT_TRUE(e.source == echo.name || e.source == loopback.name || e.source == silent.name)
            << e;
        EXPECT_GE(e.code & kEventLevelMask, 32u) << e;
    }
    EXPECT_EQ(LoggedEvents(log), statuses);
    size_t internal = 0;
    for (const Seen& e : mapDoc.Events())
        if ((e.code & kEventLevelMask) < 32) {
            ++internal;
            EXPECT_EQ(e.source, "Unknown") << e;
        }
    EXPECT_GT(internal, 0u);
}
