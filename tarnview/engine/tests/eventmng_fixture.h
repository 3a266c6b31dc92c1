#pragma once
// What the event-manager tests share: a manager that runs jobs on its own
// thread, a sink that records what it gets, events, and map objects that
// stand in for the map document's.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/eventsource.h"
#include "treeval/property.h"

namespace enginetest {

using plat::DWORD;
using plat::WORD;

constexpr auto kDeadline = std::chrono::seconds(20);

// An event as a sink saw it.
struct Seen {
    DWORD code = 0;
    DWORD time = 0;
    std::string message;
    std::string source;
    bool operator==(const Seen&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.code << " @" << s.time << " '" << s.message << "' from '" << s.source
              << "'}";
}

inline CProperty* MakeEvent(DWORD code, DWORD time, const std::string& message,
                            const char* source = "router") {
    CProperty* e = nullptr;
    if (!BuildEvent(e, code, time, 0x00010002, message.c_str(), source ? source : ""))
        return nullptr;
    if (source == nullptr) {
        // A status event whose map object was not found: no source name.
        e->DeleteProperty(3);
    }
    return e;
}

// Records events and batch marks; the trace keeps their order.
class RecordingSink : public CEventSink {
public:
    explicit RecordingSink(const char* name = "sink", bool internal = false) {
        m_strName = name;
        m_bAcceptInternal = internal;
    }

    int OnEvent(CProperty* event) override {
        Seen s;
        GetEventCode(event, s.code);
        GetEventTime(event, s.time);
        GetEventMessage(event, s.message);
        GetEventSourceName(event, s.source);
        if (m_onEvent)
            m_onEvent(s);
        std::lock_guard lock(m_mutex);
        m_events.push_back(s);
        m_trace.push_back("event " + s.message);
        m_changed.notify_all();
        return 1;
    }
    bool OnNotify(int code) override {
        std::lock_guard lock(m_mutex);
        m_trace.push_back("notify " + std::to_string(code));
        return true;
    }

    // Waits until n events have arrived; false after the deadline.
    bool WaitFor(size_t n) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kDeadline, [&] { return m_events.size() >= n; });
    }
    std::vector<Seen> Events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    std::vector<std::string> Messages() {
        std::lock_guard lock(m_mutex);
        std::vector<std::string> m;
        for (const Seen& s : m_events)
            m.push_back(s.message);
        return m;
    }
    std::vector<std::string> Trace() {
        std::lock_guard lock(m_mutex);
        return m_trace;
    }
    size_t Count() {
        std::lock_guard lock(m_mutex);
        return m_events.size();
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_events.clear();
        m_trace.clear();
    }

    // Called on the delivering thread before an event is recorded.
    std::function<void(const Seen&)> m_onEvent;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Seen> m_events;
    std::vector<std::string> m_trace;
};

// The event manager with a way to run code on its thread, and its
// internals in reach of the tests.
class TestEventMng : public CEventMng {
public:
    static constexpr plat::UINT kRunMessage = plat::WM_USER + 50;

    ~TestEventMng() override { Destroy(); }

    // Runs fn on the manager thread and returns when it is done. Events
    // queued before the call have been handled by then.
    void OnManager(const std::function<void()>& fn) {
        std::promise<void> done;
        std::function<void()> job = [&] {
            fn();
            done.set_value();
        };
        ASSERT_TRUE(PostThreadMessageA(kRunMessage, reinterpret_cast<plat::WPARAM>(&job), 0, 10));
        ASSERT_EQ(done.get_future().wait_for(kDeadline), std::future_status::ready);
    }
    void Flush() {
        OnManager([] {});
    }
    // AddEvent on the manager thread, with its result.
    int AddEventHere(CProperty* event) {
        int result = -1;
        OnManager([&] { result = AddEvent(event); });
        return result;
    }

    using CEventMng::m_EventSources;
    using CEventMng::m_SinkLock;
    using CEventMng::SetError;

protected:
    int ProcessMsg(plat::MSG* msg) override {
        if (msg->message == kRunMessage) {
            (*reinterpret_cast<std::function<void()>*>(msg->wParam))();
            return 1;
        }
        return CEventMng::ProcessMsg(msg);
    }
};

// A map object as the map document would show it.
class FakeMapObject : public IMapObject {
public:
    FakeMapObject(WORD module, WORD ownKey = 0, bool submap = false)
        : m_module(module), m_key(ownKey), m_submap(submap) {}

    int GetSubmapKey(WORD& key) const override {
        key = m_key;
        return 1;
    }
    int GetModuleId(WORD& moduleId) const override {
        moduleId = m_module;
        return 1;
    }
    int IsSubmap() const override { return m_submap ? 1 : 0; }
    int GetFirstChildPosition(int category, Position& position) const override {
        const auto it = m_children.find(category);
        if (it == m_children.end() || it->second.empty())
            return 0;
        m_iterated = category;
        position = 1;
        return 1;
    }
    int GetNextChild(Position& position, WORD& index, IMapObject*& child) const override {
        const auto& list = m_children.at(m_iterated);
        if (position == 0 || position > list.size())
            return 0;
        index = list[position - 1].first;
        child = list[position - 1].second;
        ++position;
        return 1;
    }

    void AddChild(int category, WORD index, FakeMapObject* child) {
        m_children[category].push_back({index, child});
    }

private:
    WORD m_module;
    WORD m_key;
    bool m_submap;
    std::map<int, std::vector<std::pair<WORD, IMapObject*>>> m_children;
    mutable int m_iterated = 0;
};

} // namespace enginetest
