// The plug-in host under load, with fakebrx.brx installed on the shared
// module thread:
//
// Drain: the plug-in queues status notifications (256 per notification
// message, as a busy plug-in does on one tick) and the module thread's
// window drains them, names each event's source from the open map and
// hands it to the event manager, which logs it and passes it to a sink.
// Beside it, in the same run, the same events built by one thread and
// handed straight to the event manager: what the drain adds is the
// plug-in's queue, the window message and the source lookup.
//
// Activation: 1,000 map objects created in the plug-in are queued for
// activation and started one per pass of the module thread's loop, with
// the default pause (20 ms) and with none. The floor of the default run is
// 999 pauses; the figure beside it is the time over that floor per
// activation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/eventsink.h"
#include "engine/mapservice.h"
#include "engine/moduleloader.h"
#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "engine/router.h"
#include "engine/servicehandler.h"
#include "platform/module.h"
#include "testing/bench.h"
#include "treeval/property.h"

using hvbench::Scratch;
using plat::DWORD;
using plat::WORD;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kBatch = 256;
constexpr unsigned kRound = 4096;
constexpr WORD kSubmapKey = 3;
constexpr WORD kObjectIndex = 7;
constexpr int kCookie = kSubmapKey << 16 | kObjectIndex;

using PostFn = unsigned (*)(unsigned count, unsigned code, int cookie, const char* text);

// Counts the events it sees and wakes whoever waits for a number of them.
class CountingSink : public CEventSink {
public:
    CountingSink() { m_strName = "counter"; }
    int OnEvent(CProperty*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_count >= m_want)
            m_changed.notify_all();
        return 1;
    }
    bool WaitFor(unsigned long long n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_want = n;
        return m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_count >= n; });
    }
    unsigned long long Count() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_count;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned long long m_count = 0;
    unsigned long long m_want = ~0ull;
};

class NamedObject : public IMapObject {
public:
    int GetSubmapKey(WORD& key) const override {
        key = 0;
        return 1;
    }
    int GetModuleId(WORD& moduleId) const override {
        moduleId = 1024;
        return 1;
    }
    int IsSubmap() const override { return 0; }
    int GetFirstChildPosition(int, Position&) const override { return 0; }
    int GetNextChild(Position&, WORD&, IMapObject*&) const override { return 0; }
    std::string GetName() const override { return "core-router-07"; }
};

// An open map with one named object.
class OneObjectMap : public CServiceHandler, public IMapService, public IMapDocument {
public:
    IMapDocument* GetMapDocument() override { return this; }
    int LookupObject(WORD submapKey, DWORD objectId, IMapObject*& object) override {
        if (submapKey != kSubmapKey || objectId != MapObjectIdOfIndex(kObjectIndex))
            return 0;
        object = &m_object;
        return 1;
    }

private:
    NamedObject m_object;
};

// The engine's side: the module manager with fakebrx.brx installed, the
// event manager logging into a scratch folder, and the map.
struct Host {
    Host() {
        SetModuleLoadErrorHandler(
            [](const char* text, const char*) { fprintf(stderr, "%s\n", text); });
        chmod(dir.path.c_str(), 0700);
        const char* bin = getenv("HALVERN_TEST_BIN");
        const std::string from = std::string(bin ? bin : ".") + "/fakebrx.brx";
        plugin = dir / "fake.brx";
        std::filesystem::copy_file(from, plugin);
        chmod(plugin.c_str(), 0755);
        if (events.Create() != 1 || events.RegisterSink(&sink) != 1 ||
            events.SetLogFileName((dir / "events.tlg").c_str()) != 1 || events.EnableLog(1) != 1)
            abort();
        router.SetHandler(ServiceEvents, &events);
        router.SetHandler(ServiceMap, &map);
        if (modules.Initialize(&router) != 1 || modules.LoadModule(plugin.c_str(), &number, 0) != 1)
            abort();
        plat::CriticalSectionLock lock(&EngineLock);
        record =
            GetModuleRecord(modules.GetPlugInDescription(CModuleMng::ModuleIdOfNumber(number)));
        if (record == nullptr)
            abort();
        post = reinterpret_cast<PostFn>(plat::GetProcAddress(record->m_hLibrary, "FakeBrxPost"));
        if (post == nullptr)
            abort();
    }
    ~Host() {
        modules.Shutdown();
        router.SetHandler(ServiceEvents, nullptr);
        router.SetHandler(ServiceMap, nullptr);
        events.UnregisterSink(&sink);
        events.Destroy();
        SetModuleLoadErrorHandler(nullptr);
    }

    Scratch dir;
    std::string plugin;
    CMessageRouter router;
    CEventMng events;
    CountingSink sink;
    OneObjectMap map;
    CModuleMng modules;
    WORD number = 0;
    CModule* record = nullptr;
    PostFn post = nullptr;
};

void BM_DrainIntoEventManager(benchmark::State& state) {
    Host host;
    unsigned long long want = host.sink.Count();
    for (auto _ : state) {
        for (unsigned sent = 0; sent < kRound; sent += kBatch)
            if (host.post(kBatch, 512, kCookie, "Device doesn't respond.") != kBatch)
                state.SkipWithError("the plug-in queued fewer");
        want += kRound;
        if (!host.sink.WaitFor(want))
            state.SkipWithError("events went missing");
    }
    state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_DrainIntoEventManager)->UseRealTime()->Unit(benchmark::kMillisecond);

// The reference: the same events, named already, straight into AddEvent.
void BM_AddEventDirectly(benchmark::State& state) {
    Host host;
    unsigned long long want = host.sink.Count();
    for (auto _ : state) {
        const auto now = static_cast<DWORD>(time(nullptr));
        for (unsigned i = 1; i <= kRound; ++i) {
            CProperty* e = nullptr;
            const std::string text = "Device doesn't respond. " + std::to_string(i % kBatch + 1);
            if (!BuildEvent(e, 512, now, kCookie, text.c_str(), "core-router-07") ||
                host.events.AddEvent(e) != 1)
                state.SkipWithError("event refused");
        }
        want += kRound;
        if (!host.sink.WaitFor(want))
            state.SkipWithError("events went missing");
    }
    state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_AddEventDirectly)->UseRealTime()->Unit(benchmark::kMillisecond);

// Activates its children through the plug-in, as a map's submap does.
class PlugInSubmap : public ISubmap {
public:
    PlugInSubmap(CModule* record, std::vector<void*> objects)
        : m_record(record), m_objects(std::move(objects)) {}
    int ActivateChild(DWORD objectId) override {
        const WORD index = static_cast<WORD>(objectId >> 16);
        const int result =
            m_record->ActivateObject()(m_objects.at(index), static_cast<unsigned>(kCookie));
        std::lock_guard<std::mutex> lock(m_mutex);
        if (++m_done == m_objects.size())
            m_changed.notify_all();
        return result;
    }
    bool WaitForAll() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(120),
                                  [&] { return m_done == m_objects.size(); });
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = 0;
    }

private:
    CModule* m_record;
    std::vector<void*> m_objects;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_done = 0;
};

void BM_Activate1000Objects(benchmark::State& state) {
    constexpr unsigned kObjects = 1000;
    const bool defaultPause = state.range(0) != 0;
    Host host;
    CModuleThread* thread =
        host.modules.GetThreadOfModule(CModuleMng::ModuleIdOfNumber(host.number));
    if (thread == nullptr)
        abort();
    if (!defaultPause)
        host.modules.SetActivationDelay(0);
    const DWORD pause = thread->GetActivationPause();
    std::vector<void*> objects(kObjects);
    for (void*& o : objects)
        if (thread->CallCreateObject(host.record, 0, &o) != 1)
            abort();
    PlugInSubmap submap(host.record, objects);
    for (auto _ : state) {
        submap.Reset();
        for (unsigned i = 0; i < kObjects; ++i)
            thread->QueueActivation(&submap, MapObjectIdOfIndex(static_cast<WORD>(i)));
        thread->RunActivationQueue();
        if (!submap.WaitForAll())
            state.SkipWithError("activations went missing");
    }
    for (void* o : objects)
        thread->CallFreeObject(host.record, o);
    state.counters["pause_ms"] = pause;
    state.counters["floor_s"] = (kObjects - 1) * pause / 1000.0;
}
BENCHMARK(BM_Activate1000Objects)
    ->ArgName("default_pause")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
