#pragma once
// What the tests of the plug-in host share: plug-in files in a private
// folder, a map service, map document and submaps that stand in for the map
// subsystem's, and an event manager that logs what the plug-ins report.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <utility>

#include "engine/event.h"
#include "engine/mapservice.h"
#include "engine/modulemng.h"
#include "engine/router.h"
#include "engine/servicehandler.h"
#include "engine_test_util.h"
#include "eventmng_fixture.h"

namespace enginetest {

inline std::string TestBin() {
    const char* bin = getenv("HALVERN_TEST_BIN");
    return bin != nullptr ? bin : "";
}

// Plug-in files copied into a folder only this user can change: the loader
// refuses any other.
class PluginFiles {
public:
    PluginFiles() { chmod(m_dir.path().c_str(), 0700); }
    std::string Copy(const std::string& built, const std::string& as) {
        const std::string to = m_dir / as;
        std::filesystem::copy_file(TestBin() + "/" + built, to,
                                   std::filesystem::copy_options::overwrite_existing);
        chmod(to.c_str(), 0755);
        return to;
    }
    std::string operator/(const std::string& name) const { return m_dir / name; }
    const std::string& path() const { return m_dir.path(); }

private:
    TempDir m_dir;
};

// A map object with a name.
class NamedMapObject : public FakeMapObject {
public:
    explicit NamedMapObject(std::string name) : FakeMapObject(1024), m_name(std::move(name)) {}
    std::string GetName() const override { return m_name; }

private:
    std::string m_name;
};

// The map service with its document: objects by (submap key, object id).
class FakeMapService : public CServiceHandler, public IMapService, public IMapDocument {
public:
    IMapDocument* GetMapDocument() override { return m_open ? this : nullptr; }
    int LookupObject(WORD submapKey, DWORD objectId, IMapObject*& object) override {
        ++m_lookups;
        const auto found = m_objects.find({submapKey, objectId});
        if (found == m_objects.end())
            return 0;
        object = found->second;
        return 1;
    }
    // Called before the service is in use.
    void Add(WORD submapKey, WORD index, NamedMapObject* object) {
        m_objects[{submapKey, MapObjectIdOfIndex(index)}] = object;
    }
    void SetOpen(bool open) { m_open = open; }
    int Lookups() const { return m_lookups; }

private:
    std::map<std::pair<WORD, DWORD>, IMapObject*> m_objects;
    std::atomic<bool> m_open{true};
    std::atomic<int> m_lookups{0};
};

// A submap whose activations run a function of the test.
class FakeSubmap : public ISubmap {
public:
    explicit FakeSubmap(std::function<int(DWORD)> activate) : m_activate(std::move(activate)) {}
    int ActivateChild(DWORD objectId) override { return m_activate(objectId); }

private:
    std::function<int(DWORD)> m_activate;
};

// The events of a log written from scratch, oldest first.
inline std::vector<Seen> LoggedEvents(const std::string& path) {
    const Bytes b = ReadBytes(path);
    std::vector<Seen> seen;
    for (size_t at = 256; at + 256 <= b.size(); at += 256) {
        CProperty* e = nullptr;
        if (!DecodeEvent(e, b.data() + at, 256))
            continue;
        Seen s;
        GetEventCode(e, s.code);
        GetEventTime(e, s.time);
        GetEventMessage(e, s.message);
        GetEventSourceName(e, s.source);
        seen.push_back(s);
        delete e;
    }
    return seen;
}

// The engine's side of a test with plug-ins: the event manager, logging
// into a scratch folder, with the view's sink and the map document's (which
// takes internal events too), and the map service.
class EngineEvents {
protected:
    // Puts the event manager and the map service on the router.
    void StartEvents(CMessageRouter& router) {
        ASSERT_EQ(events.Create(), 1);
        ASSERT_EQ(events.RegisterSink(&view), 1);
        ASSERT_EQ(events.RegisterSink(&mapDoc), 1);
        ASSERT_EQ(events.SetLogFileName(log.c_str()), 1);
        ASSERT_EQ(events.EnableLog(1), 1);
        router.SetHandler(ServiceEvents, &events);
        router.SetHandler(ServiceMap, &map);
    }
    // Once the module manager has shut down.
    void StopEvents(CMessageRouter& router) {
        router.SetHandler(ServiceEvents, nullptr);
        router.SetHandler(ServiceMap, nullptr);
        events.UnregisterSink(&view);
        events.UnregisterSink(&mapDoc);
        events.Destroy();
    }

    TempDir dir;
    const std::string log = dir / "events.tlg";
    TestEventMng events;
    RecordingSink view{"view"};
    RecordingSink mapDoc{"map", true};
    FakeMapService map;
};

// Waits until pred holds, under the mutex; false after the deadline.
template <class Pred>
bool WaitUntil(std::mutex& mutex, std::condition_variable& changed, Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kDeadline, pred);
}

} // namespace enginetest
