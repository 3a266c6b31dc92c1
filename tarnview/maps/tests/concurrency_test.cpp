// The map under threads: module threads activate queued objects and other
// threads look objects up and set their status, while the GUI thread (the
// test's) inserts objects, removes submaps whose activations are still
// queued, and finally deletes the document. Meant for ThreadSanitizer and
// AddressSanitizer as much as for the plain build.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/event.h"
#include "engine/modulethread.h"
#include "maps/mapdoc.h"
#include "maps_fixture.h"
#include "module_fixture.h"
#include "treeval/property.h"

using namespace mapstest;
using namespace enginetest;

namespace {

TEST(MapConcurrency, LookupsAndActivationsMeetInsertsRemovalsAndTheDocumentsEnd) {
    MapsEnv env;
    PluginFiles files;
    WORD number = 0;
    const std::string path = files.Copy("rikosh.brx", "rikosh.brx");
    ASSERT_EQ(env.m.LoadModule(path.c_str(), &number, 1), 1);
    const DWORD rikosh = CModuleMng::ModuleIdOfNumber(number);
    const int base = env.UsageOf(rikosh);
    env.m.SetActivationDelay(0);
    CModuleThread* thread = env.m.GetThreadOfModule(rikosh);
    ASSERT_NE(thread, nullptr);

    auto* doc = new CMapDoc;
    ASSERT_EQ(doc->InitMap(&env.m), 1);
    env.service.SetDocument(doc);

    std::atomic<bool> stop{false};
    std::atomic<long> found{0}, statuses{0}; // keep the readers' work alive
    // What a module thread's notification drain and the event manager's
    // status rule do: look up under the lock through the map service.
    auto reader = [&](unsigned seed) {
        std::mt19937 random(seed);
        while (!stop.load()) {
            const auto key = static_cast<WORD>(random() % 8);
            const auto index = static_cast<WORD>(random() % 8);
            {
                plat::CriticalSectionLock lock(&EngineLock);
                IMapDocument* d = env.service.GetMapDocument();
                IMapObject* o = nullptr;
                if (d != nullptr && d->LookupObject(key, MapObjectIdOfIndex(index), o)) {
                    found += o->GetName().empty() ? 0 : 1;
                    CProperty* event = nullptr;
                    BuildEvent(event, 256, 0, static_cast<int>(key) << 16 | index, "m", "n");
                    WORD k = 0;
                    DWORD id = 0;
                    statuses += static_cast<CMapDoc*>(d)->ApplyEventStatus(event, k, id);
                    delete event;
                }
            }
            std::this_thread::yield();
        }
    };
    std::vector<std::thread> readers;
    for (unsigned i = 0; i < 2; ++i)
        readers.emplace_back(reader, i + 1);

    CSubmap* root = doc->GetRootSubmap();
    for (int round = 0; round < 30; ++round) {
        DWORD sub = 0;
        ASSERT_EQ(root->CreateChild(512, 0, sub), 1);
        CMapObject* s = nullptr;
        root->LookupChild(s, sub);
        auto* submap = static_cast<CSubmap*>(s);
        for (int i = 0; i < 4; ++i) {
            DWORD id = 0;
            ASSERT_EQ(submap->CreateChild(static_cast<WORD>(rikosh), 0, id), 1);
            thread->QueueActivation(submap->GetActivationTarget(), id);
            ASSERT_EQ(root->CreateChild(static_cast<WORD>(rikosh), 0, id), 1);
            thread->QueueActivation(root->GetActivationTarget(), id);
        }
        env.m.RunActivationQueues();
        // Every other submap goes at once, its activations still queued.
        if (round % 2 == 0) {
            ASSERT_EQ(root->RemoveChild(sub), 1);
        }
    }
    EXPECT_GT(env.UsageOf(rikosh), base);

    // The workspace closes while everything still runs: the service forgets
    // the document under the lock, then the document goes.
    env.m.RunActivationQueues();
    env.service.SetDocument(nullptr);
    delete doc;
    EXPECT_EQ(env.UsageOf(rikosh), base);
    stop = true;
    for (std::thread& t : readers)
        t.join();
    env.m.ClearActivationQueues();
}

} // namespace
