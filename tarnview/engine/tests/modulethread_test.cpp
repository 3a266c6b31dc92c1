// The module threads: calls carried over to a plug-in's thread, the
// activation queue, and the drain that turns a plug-in's notifications into
// events for the event manager.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/event.h"
#include "engine/mapservice.h"
#include "engine/moduleloader.h"
#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "engine/router.h"
#include "module_fixture.h"
#include "platform/message.h"
#include "platform/module.h"
#include "treeval/property.h"

using namespace enginetest;
using plat::DWORD;
using plat::WORD;
using Clock = std::chrono::steady_clock;

namespace {

using PostFn = unsigned (*)(unsigned count, unsigned code, int cookie, const char* text);
using ForeignCallsFn = int (*)();

// The cast is unchecked: F must match the exported function's real signature, and a name the
// library lacks comes back as null. The pointer leads into the plug-in's library, so it is of use
// only while that library stays loaded.
template <class F> F Export(CModule* record, const char* name) {
    return reinterpret_cast<F>(plat::GetProcAddress(record->m_hLibrary, name));
}

// Holds EngineLock just for the two lookups. The record is used after the lock is given up, so a
// test must not go on using it once it has removed the module.
CModule* RecordOf(CModuleMng& m, DWORD id) {
    plat::CriticalSectionLock lock(&EngineLock);
    return GetModuleRecord(m.GetPlugInDescription(id));
}

// Starts from 0, so a manager that reports no error reads as 0 here.
int LastError(CModuleMng& m) {
    int code = 0;
    m.GetLastError(&code, 1);
    return code;
}

// A window on a module thread that notes the messages it gets in the log
// the activations write too.
constexpr plat::UINT kNoteMessage = plat::WM_APP + 7;
constexpr const char* kNoteClass = "Module Thread Test Notes";

// Written on the module thread and read on the test thread, with the mutex guarding the lines.
// Their order is the order in which the Add calls got the lock, which is what the queue tests
// compare.
struct Notes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    // Notifies under the lock: a waiter may destroy the notes as soon as it
    // sees the line.
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    }
    // The predicate searches the whole log, so a line added before the call counts as well.
    // Callers must check the result, since a wait can end without the line.
    bool WaitFor(const std::string& line) {
        return WaitUntil(mutex, changed, [&] {
            return std::find(lines.begin(), lines.end(), line) != lines.end();
        });
    }
    // Returns a copy, so the caller can compare it without holding the lock while the module
    // thread may still add lines.
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// wParam carries the activation's id and lParam a bare pointer to the Notes. The Notes must
// therefore outlive each posted message, which is why the tests wait for the last line before
// leaving their scope.
plat::LRESULT NoteProc(plat::HWND hwnd, plat::UINT message, plat::WPARAM wParam,
                       plat::LPARAM lParam) {
    if (message == kNoteMessage) {
        reinterpret_cast<Notes*>(lParam)->Add("message " + std::to_string(wParam));
        return 0;
    }
    return plat::DefWindowProc(hwnd, message, wParam, lParam);
}

// Call it on the module thread: a window's messages go to the thread that created it. The class is
// registered once per process through the static, since registering the same name again would
// fail.
plat::HWND MakeNoteWindow() {
    static const bool registered = [] {
        plat::WNDCLASS wc{};
        wc.lpfnWndProc = NoteProc;
        wc.lpszClassName = kNoteClass;
        return plat::RegisterClass(&wc) != 0;
    }();
    EXPECT_TRUE(registered);
    return plat::CreateWindowEx(0, kNoteClass, "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                                nullptr);
}

// The router is declared before the manager, so the manager, which was given the router's address,
// is destroyed first.
class ModuleThreadTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Swallows load errors, because some tests load plug-ins that are meant to fail. TearDown
        // takes the handler out again so that it doesn't carry over to other tests.
        SetModuleLoadErrorHandler([](const char*, const char*) {});
        ASSERT_EQ(m.Initialize(&router), 1);
    }
    void TearDown() override { SetModuleLoadErrorHandler(nullptr); }

    CMessageRouter router;
    CModuleMng m;
};

} // namespace

// --- activation queue ---

TEST_F(ModuleThreadTest, ActivationsStartOneByOneAPauseApartWhileTheThreadServesItsMessages) {
    struct Case {
        const char* what;
        long pause; // -1: the default
    };
    // The default case has to come first: both cases share one manager, and a delay once set would
    // hide the default of 20.
    for (const Case c : {Case{"default pause", -1}, Case{"no pause", 0}}) {
        SCOPED_TRACE(c.what);
        CModuleThread* thread = m.GetModuleThread(0);
        ASSERT_NE(thread, nullptr);
        if (c.pause >= 0) {
            ASSERT_EQ(m.SetActivationDelay(static_cast<DWORD>(c.pause)), 1);
        }
        const DWORD pause = thread->GetActivationPause();
        EXPECT_EQ(pause, c.pause < 0 ? 20u : 0u);

        // Each activation notes itself and posts a message to a window of
        // the thread: the message must be served before the next entry
        // starts, so the pause never stalls the thread.
        constexpr DWORD kCount = 25;
        Notes notes;
        plat::HWND window = nullptr;
        std::vector<std::pair<Clock::time_point, Clock::time_point>> spans;
        std::set<plat::DWORD> threads;
        // Runs on the module thread and writes window, threads and spans without a lock. The test
        // reads them after it has seen the last message, which that same thread logs after the
        // last activation, so the mutex in Notes orders the accesses.
        FakeSubmap submap([&](DWORD id) {
            const auto start = Clock::now();
            threads.insert(plat::GetCurrentThreadId());
            // Created within the first activation so that the window belongs to the module thread
            // and the posted messages are served there.
            if (window == nullptr)
                window = MakeNoteWindow();
            notes.Add("activate " + std::to_string(id));
            plat::PostMessage(window, kNoteMessage, id, reinterpret_cast<plat::LPARAM>(&notes));
            spans.push_back({start, Clock::now()});
            // Thrown after the note, the post and the span are done, so entry 3 looks like any
            // other in the expected log. Entries 4 to 24 then show that a throwing activation
            // doesn't end the queue.
            if (id == 3)
                throw std::runtime_error("a map object that fails to start");
            return 1;
        });
        for (DWORD id = 0; id < kCount; ++id)
            ASSERT_EQ(thread->QueueActivation(&submap, id), 1);
        // A null submap is refused and adds no entry, so the counts below stay at kCount.
        EXPECT_EQ(thread->QueueActivation(nullptr, 99), 0);
        ASSERT_EQ(m.RunActivationQueues(), 1);
        ASSERT_TRUE(notes.WaitFor("message " + std::to_string(kCount - 1)));

        // Strict alternation: activate 0, message 0, activate 1, message 1 and so on. Two
        // activations run back to back would put "activate 1" ahead of "message 0".
        std::vector<std::string> want;
        for (DWORD id = 0; id < kCount; ++id) {
            want.push_back("activate " + std::to_string(id));
            want.push_back("message " + std::to_string(id));
        }
        EXPECT_EQ(notes.Lines(), want);
        EXPECT_EQ(threads, std::set<plat::DWORD>{thread->GetThreadID()});
        ASSERT_EQ(spans.size(), kCount);
        // The gap runs from the end of one activation to the start of the next. With a pause of 20
        // it must be at least 20 ms; with 0 the check says just that activations don't overlap.
        for (size_t i = 1; i < spans.size(); ++i)
            EXPECT_GE(spans[i].first - spans[i - 1].second, std::chrono::milliseconds(pause)) << i;
        // The window goes with the thread's next activation.
        FakeSubmap closer([&](DWORD) {
            // A window can be destroyed only by the thread that created it, so this too goes
            // through the activation queue.
            plat::DestroyWindow(window);
            notes.Add("closed");
            return 1;
        });
        thread->QueueActivation(&closer, 0);
        thread->RunActivationQueue();
        ASSERT_TRUE(notes.WaitFor("closed"));
    }
}

TEST_F(ModuleThreadTest, ClearingTheQueueLetsTheRunningActivationFinishAndNothingAfterIt) {
    CModuleThread* thread = m.GetModuleThread(0);
    Notes notes;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    FakeSubmap submap([&](DWORD id) {
        // Entry 1 holds the module thread until the test lets go, so the queue is cleared at a
        // known moment: 1 is running and 2 to 5 are still waiting.
        if (id == 1) {
            entered.set_value();
            released.wait();
        }
        notes.Add("activate " + std::to_string(id));
        return 1;
    });
    for (DWORD id = 1; id <= 5; ++id)
        thread->QueueActivation(&submap, id);
    ASSERT_EQ(thread->RunActivationQueue(), 1);
    ASSERT_EQ(entered.get_future().wait_for(kDeadline), std::future_status::ready);
    // The release comes after this call, so StopActivations must return without waiting for the
    // running activation; if it waited, both threads would be stuck.
    ASSERT_EQ(m.StopActivations(), 1);
    release.set_value();
    ASSERT_TRUE(notes.WaitFor("activate 1"));

    // The queue works on afterwards, and holds none of the cleared entries.
    thread->QueueActivation(&submap, 6);
    thread->QueueActivation(&submap, 7);
    ASSERT_EQ(m.RunActivationQueues(), 1);
    // Waits for the later of the two new entries. Any of 2 to 5 left in the queue would have been
    // ahead of it and would show in the log.
    ASSERT_TRUE(notes.WaitFor("activate 7"));
    EXPECT_EQ(notes.Lines(), (std::vector<std::string>{"activate 1", "activate 6", "activate 7"}));
}

// --- marshalled calls ---

TEST_F(ModuleThreadTest, EveryCallGetsItsOwnResultWhileOthersRaceASlowPlugIn) {
    PluginFiles files;
    const std::string path = files.Copy("fakebrx.brx", "fake-slow.brx");
    WORD n = 0;
    // The last argument asks for a thread of the plug-in's own, and the check against thread 0,
    // the shared one, confirms that it got one.
    ASSERT_EQ(m.LoadModule(path.c_str(), &n, 1), 1);
    const DWORD id = CModuleMng::ModuleIdOfNumber(n);
    CModule* record = RecordOf(m, id);
    ASSERT_NE(record, nullptr);
    CModuleThread* thread = m.GetThreadOfModule(id);
    ASSERT_NE(thread, m.GetModuleThread(0));

    // Three threads create objects through the module thread while the
    // module thread creates its own in an activation, directly: every call
    // must come back with the object it made.
    constexpr int kPerCaller = 4;
    std::mutex mutex;
    std::vector<void*> objects;
    // Called from four threads: the three callers and the module thread. The mutex guards the
    // vector.
    const auto keep = [&](int result, void* object) {
        EXPECT_EQ(result, 1);
        std::lock_guard<std::mutex> lock(mutex);
        objects.push_back(object);
    };
    std::promise<void> ownDone;
    FakeSubmap own([&](DWORD) {
        for (int i = 0; i < kPerCaller; ++i) {
            void* object = nullptr;
            // Made on the module thread itself, so the call can't be handed over and waited for:
            // the thread would be waiting for itself.
            const int result = thread->CallCreateObject(record, 0, &object);
            keep(result, object);
        }
        ownDone.set_value();
        return 1;
    });
    thread->QueueActivation(&own, 0);
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c)
        callers.emplace_back([&] {
            for (int i = 0; i < kPerCaller; ++i) {
                void* object = nullptr;
                const int result = thread->CallCreateObject(record, 0, &object);
                keep(result, object);
            }
        });
    // Started after the callers, so that their calls and the activation's own compete for the
    // module thread.
    thread->RunActivationQueue();
    for (std::thread& c : callers)
        c.join();
    // Joining the callers says nothing about the activation, which adds to the same vector. It
    // must be done before objects is read without the lock.
    ASSERT_EQ(ownDone.get_future().wait_for(kDeadline), std::future_status::ready);

    // Three callers and the activation make 4 objects each, 16 in all. Two calls that mixed up
    // their results would show as a duplicate or a null.
    ASSERT_EQ(objects.size(), 4u * kPerCaller);
    const std::set<void*> distinct(objects.begin(), objects.end());
    EXPECT_EQ(distinct.size(), objects.size());
    EXPECT_EQ(distinct.count(nullptr), 0u);

    // A refused create gives 0 and no object; freeing gives each its own
    // answer, and an object freed twice is refused the second time.
    void* none = reinterpret_cast<void*>(0x1);
    // The out pointer starts as a non-null marker so that the refused call can be seen to clear
    // it.
    EXPECT_EQ(thread->CallCreateObject(record, 7, &none), 0);
    EXPECT_EQ(none, nullptr);
    callers.clear();
    // Caller 0 frees the even indexes and caller 1 the odd ones, so no object is freed twice in
    // the race. c is captured by value because the loop changes it.
    for (int c = 0; c < 2; ++c)
        callers.emplace_back([&, c] {
            for (size_t i = static_cast<size_t>(c); i < objects.size(); i += 2)
                EXPECT_EQ(thread->CallFreeObject(record, objects[i]), 1);
        });
    for (std::thread& c : callers)
        c.join();
    EXPECT_EQ(thread->CallFreeObject(record, objects[0]), 0);
    // Asked before RemoveModule, since the exported function lives in the plug-in's library.
    EXPECT_EQ(Export<ForeignCallsFn>(record, "FakeBrxForeignCalls")(), 0);
    EXPECT_EQ(m.RemoveModule(id), 1);
}

TEST_F(ModuleThreadTest, ACallToAThreadThatHasEndedGivesNothing) {
    // Static because the entry point below must be a plain function pointer, so its lambda can't
    // capture a local.
    static std::atomic<int> runs{0};
    CModule record;
    record.m_pEntryPoints[CModule::EntryCreateObject] =
        reinterpret_cast<plat::FARPROC>(+[](unsigned, void** object) -> plat::BOOL {
            ++runs;
            *object = &runs;
            return plat::TRUE;
        });
    CModuleThread thread;
    ASSERT_EQ(thread.Create(&router, kModuleWindowClass), 1);
    ASSERT_TRUE(thread.WaitUntilReady(10000));
    void* object = nullptr;
    EXPECT_EQ(thread.CallCreateObject(&record, 0, &object), 1);
    EXPECT_EQ(object, &runs);

    thread.Destroy();
    void* untouched = reinterpret_cast<void*>(0x2);
    // Unlike a refused create, which sets the pointer to null, a call that can't be carried over
    // leaves it as it was. The run count staying at 1 shows that the entry point wasn't called on
    // the caller's thread instead.
    EXPECT_EQ(thread.CallCreateObject(&record, 0, &untouched), 0);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x2));
    EXPECT_EQ(runs.load(), 1);
}

TEST_F(ModuleThreadTest, APlugInThatDoesNotStartLeavesNothingBehind) {
    PluginFiles files;
    for (const char* name : {"fake-notree.brx", "fake-fails.brx", "fake-throws.brx"}) {
        SCOPED_TRACE(name);
        const std::string path = files.Copy("fakebrx.brx", name);
        WORD n = 0;
        // Tries each plug-in on the shared thread and then with a thread of its own; the second
        // must not leave that thread behind.
        for (int own : {0, 1}) {
            EXPECT_EQ(m.LoadModule(path.c_str(), &n, own), 0);
            EXPECT_EQ(LastError(m), MODULE_ERROR_LOADING);
            EXPECT_EQ(plat::GetModuleHandle(path.c_str()), nullptr);
            // Starts at 1 because index 0 is the shared thread, which stays.
            for (DWORD index = 1; index < kMaxModuleThreads; ++index)
                EXPECT_EQ(m.GetModuleThread(index), nullptr) << index;
        }
    }
    EXPECT_EQ(m.GetPlugInCount(), 0u);
    // The shared thread goes on serving plug-ins.
    const std::string good = files.Copy("fakebrx.brx", "fake.brx");
    WORD n = 0;
    EXPECT_EQ(m.LoadModule(good.c_str(), &n, 0), 1);
}

// --- notification drain ---

class DrainTest : public ModuleThreadTest, protected EngineEvents {
protected:
    void SetUp() override {
        ModuleThreadTest::SetUp();
        StartEvents(router);
        // A fatal failure inside a called function returns from that function alone, so it has to
        // be checked for here before going on.
        if (HasFatalFailure())
            return;
        // Notifications name this object by their cookie, 3 << 16 | 7: 3 in the high word and 7 in
        // the low one.
        map.Add(3, 7, &core);
        path = files.Copy("fakebrx.brx", "fake.brx");
        ASSERT_EQ(m.LoadModule(path.c_str(), &number, 0), 1);
        record = RecordOf(m, CModuleMng::ModuleIdOfNumber(number));
        ASSERT_NE(record, nullptr);
        post = Export<PostFn>(record, "FakeBrxPost");
        ASSERT_NE(post, nullptr);
    }
    // Undoes SetUp in reverse: the module manager shuts down while the event manager is still
    // there to take what its threads deliver.
    void TearDown() override {
        m.Shutdown();
        StopEvents(router);
        ModuleThreadTest::TearDown();
    }
    // Waits until the sinks have seen n more events than before.
    void WaitForEvents(size_t n) {
        // The table test passes its running total here, 1 for the first case and 2 for the second.
        // The flush follows because the tests go on to read the view and the log as well.
        ASSERT_TRUE(mapDoc.WaitFor(n));
        events.Flush();
    }

    NamedMapObject core{"core-router"};
    PluginFiles files;
    std::string path;
    WORD number = 0;
    CModule* record = nullptr;
    PostFn post = nullptr;
};

TEST_F(DrainTest, TenQueuedNotificationsAreDrainedInOrderAndNamedByTheirMapObject) {
    const int cookie = 3 << 16 | 7;
    ASSERT_EQ(post(10, 512, cookie, "Device doesn't respond."), 10u);
    WaitForEvents(10);
    const std::vector<Seen> seen = mapDoc.Events();
    ASSERT_EQ(seen.size(), 10u);
    for (size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].code, 512u);
        // With a count above 1 the plug-in appends a number from 1 up, so the text itself proves
        // the order. A single notification keeps its text bare, as the next test relies on.
        EXPECT_EQ(seen[i].message, "Device doesn't respond. " + std::to_string(i + 1));
        EXPECT_EQ(seen[i].source, "core-router");
    }
    EXPECT_EQ(view.Events(), seen);
    EXPECT_EQ(LoggedEvents(log), seen);
}

TEST_F(DrainTest, EventsReachTheManagerWhetherOrNotTheirSourceIsFound) {
    struct Case {
        const char* what;
        DWORD code;
        int cookie;
        bool mapOpen;
        const char* source; // as the sinks read it
        bool toView;        // a sink that takes no internal events
        bool logged;        // only a named source can be logged
        bool lookedUp;
    };
    // The cookie of the second case ends in 8, which the map doesn't hold, so the lookup takes
    // place and fails. The last two differ: with no map open, or for code 1, no lookup is made at
    // all.
    const Case cases[] = {
        {"found", 0x00050020, 3 << 16 | 7, true, "core-router", true, true, true},
        {"no such object", 256, 3 << 16 | 8, true, "Unknown", true, false, true},
        {"no workspace open", 256, 3 << 16 | 7, false, "Unknown", true, false, false},
        {"properties changed", 1, 3 << 16 | 7, true, "Unknown", false, false, false},
    };
    size_t total = 0, logged = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        map.SetOpen(c.mapOpen);
        const int lookups = map.Lookups();
        const size_t inView = view.Count();
        ASSERT_EQ(post(1, c.code, c.cookie, c.what), 1u);
        WaitForEvents(++total);
        const Seen got = mapDoc.Events().back();
        // The time can't be predicted, so the expected value borrows it and the comparison covers
        // the other fields.
        EXPECT_EQ(got, (Seen{c.code, got.time, c.what, c.source}));
        EXPECT_EQ(view.Count(), inView + (c.toView ? 1 : 0));
        if (c.logged)
            ++logged;
        EXPECT_EQ(LoggedEvents(log).size(), logged);
        EXPECT_EQ(map.Lookups() > lookups, c.lookedUp);
    }
    // A message that names no installed plug-in drains nothing.
    ASSERT_EQ(post(0, 512, 0, ""), 0u);
    // The number after the loaded plug-in's belongs to none. The real notification posted next
    // serves as a marker: it must arrive as the fifth event, after the four cases, with nothing in
    // between.
    plat::PostMessage(m.GetModuleThread(0)->GetWindow(), WM_BRX_NOTIFY, number + 1, 0);
    ASSERT_EQ(post(1, 512, 3 << 16 | 7, "last"), 1u);
    WaitForEvents(++total);
    EXPECT_EQ(mapDoc.Events().back().message, "last");
}

TEST_F(DrainTest, APlugInNumberedPast1023StillHasItsNotificationsDrained) {
    // Numbers only move forward: after 1024 registrations the plug-in loaded
    // again gets a number that, taken bare, would read as an id.
    ASSERT_EQ(m.RemoveModule(CModuleMng::ModuleIdOfNumber(number)), 1);
    // Each round uses up one number and removes the entry again, so the plug-in count doesn't grow
    // while the numbers move past 1023.
    for (int i = 0; i < 1024; ++i) {
        WORD n = 0;
        ASSERT_EQ(m.RegisterDescription(new CProperty(&EngineLock), &n, 1), 1);
        ASSERT_EQ(m.RemoveModule(CModuleMng::ModuleIdOfNumber(n)), 1);
    }
    ASSERT_EQ(m.LoadModule(path.c_str(), &number, 0), 1);
    ASSERT_GE(number, 1024);
    // The record and the function pointer from SetUp belong to the copy that was removed, so both
    // are fetched anew.
    record = RecordOf(m, CModuleMng::ModuleIdOfNumber(number));
    ASSERT_NE(record, nullptr);
    post = Export<PostFn>(record, "FakeBrxPost");
    ASSERT_NE(post, nullptr);
    ASSERT_EQ(post(3, 512, 3 << 16 | 7, "late"), 3u);
    WaitForEvents(3);
    EXPECT_EQ(mapDoc.Events().back().message, "late 3");
}

TEST_F(DrainTest, NotificationsDuringShutdownNeverReachADeletedEventManager) {
    // A second event manager, deleted while the plug-in keeps notifying.
    auto late = std::make_unique<TestEventMng>();
    RecordingSink sink{"late", true};
    ASSERT_EQ(late->Create(), 1);
    ASSERT_EQ(late->RegisterSink(&sink), 1);
    router.SetHandler(ServiceEvents, late.get());
    std::atomic<bool> stop{false};
    // Posts without a break from a thread of its own, so that notifications are in flight at each
    // step of the shutdown below.
    std::thread plugin([&] {
        while (!stop)
            post(20, 512, 3 << 16 | 7, "flood");
    });
    // Makes sure the drain is really delivering to this manager before it is taken down.
    ASSERT_TRUE(sink.WaitFor(200));
    // As the main frame closes: the manager stops, leaves the router, and
    // is deleted; notifications go on arriving all the while.
    late->Destroy();
    // Waits until nobody is using the old handler, as the ServiceUse test shows. That makes it the
    // point after which the manager may be deleted; a reset before it could pull the manager from
    // under a drain.
    router.SetHandler(ServiceEvents, nullptr);
    late->UnregisterSink(&sink);
    late.reset();
    const size_t seen = sink.Count();
    // The flood goes on for 50 ms with no handler set, and the sink's count must not move in that
    // time.
    plat::Sleep(50);
    stop = true;
    plugin.join();
    EXPECT_EQ(sink.Count(), seen);
    // The events that had nowhere to go were deleted (the leak checker
    // would say otherwise); the next manager gets what follows.
    router.SetHandler(ServiceEvents, &events);
    ASSERT_EQ(post(1, 512, 3 << 16 | 7, "back"), 1u);
    const auto deadline = Clock::now() + kDeadline;
    std::vector<std::string> got;
    // Flood notifications still queued may reach the restored manager ahead of "back", so this
    // polls for the last message instead of counting events.
    while ((got = view.Messages()).empty() || got.back() != "back") {
        ASSERT_LT(Clock::now(), deadline) << "the next manager gets nothing";
        plat::Sleep(10);
    }
}

// The user sets released while its CServiceUse is still in scope, 50 ms after signalling.
// SetHandler is called within that time, so finding the flag set afterwards means that it waited
// for the use to end.
TEST(ServiceUse, ClearingAnEntryWaitsForItsUsers) {
    CMessageRouter router;
    CServiceHandler handler;
    router.SetHandler(ServiceEvents, &handler);
    std::promise<void> using_;
    std::atomic<bool> released{false};
    std::thread user([&] {
        CServiceUse use(router, ServiceEvents);
        EXPECT_EQ(use.Get(), &handler);
        using_.set_value();
        plat::Sleep(50);
        released = true;
    });
    using_.get_future().wait();
    router.SetHandler(ServiceEvents, nullptr);
    EXPECT_TRUE(released);
    user.join();
    CServiceUse after(router, ServiceEvents);
    EXPECT_EQ(after.Get(), nullptr);
    // Service number 0 gives no handler either, so a caller can test the pointer in the same way.
    CServiceUse outside(router, 0);
    EXPECT_EQ(outside.Get(), nullptr);
}
