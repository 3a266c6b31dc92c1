#pragma once
// Receivers of events. Everything that wants events (the event views, the
// map document, the report scheduler, the event manager itself) carries a
// CEventSink part and registers it with a sink list; the list gives it an id.
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/types.h"

class CProperty;

class CEventSink {
public:
    CEventSink() = default;
    virtual ~CEventSink() = default;
    CEventSink(const CEventSink&) = delete;
    CEventSink& operator=(const CEventSink&) = delete;

    // One event. The sink does not own the tree and must not keep it: the
    // caller deletes it after the call, so a sink copies what it keeps
    // (DuplicateEvent). The base does nothing and returns 1.
    virtual int OnEvent(CProperty* event);
    // True when the sink also wants internal events (level below 32). The
    // base answers the accept flag.
    virtual bool AcceptsInternalEvents();
    // Brackets a batch of replayed events: kNotifyBatchBegin, then the
    // events, then kNotifyBatchEnd. The base returns true.
    virtual bool OnNotify(int code);

    static constexpr int kNotifyBatchBegin = 1;
    static constexpr int kNotifyBatchEnd = 2;

    plat::WORD GetSinkId() const { return m_wSinkId; }
    const std::string& GetName() const { return m_strName; }
    void SetName(const std::string& name) { m_strName = name; }
    void SetAcceptInternalEvents(bool accept) { m_bAcceptInternal = accept; }

    // Given by the sink list at registration; 0 until then.
    plat::WORD m_wSinkId = 0;
    // The initial event-class word of the sink's stations: every owner
    // leaves it at -1 (all classes). The event manager never reads it; the
    // event-source registry copies it into each object it links to the sink.
    plat::LONG m_lInitialFlags = -1;
    // The name shown in lists of sinks.
    std::string m_strName;
    // False at construction; the map document sets it when it starts a map.
    bool m_bAcceptInternal = false;
};

// The registered sinks in registration order, and their ids. The list does
// not own the sinks. Not locked: its owner guards it.
class CEventSinkList {
public:
    // The most sinks a list holds.
    static constexpr size_t kMaxSinks = 65535;

    // 0 when kMaxSinks are registered or the sink is already in the list.
    // Otherwise the sink gets the first id not in use, counting up from the
    // number of registered sinks (0xFFFF wraps to 0), and joins the list.
    int Add(CEventSink* sink);
    // 0 when the sink is not in the list.
    int Remove(CEventSink* sink);
    // The sink registered under an id, or null.
    CEventSink* Lookup(plat::WORD id) const;

    size_t GetCount() const { return m_Sinks.size(); }
    bool IsEmpty() const { return m_Sinks.empty(); }
    // In registration order.
    const std::vector<CEventSink*>& GetSinks() const { return m_Sinks; }
    std::vector<CEventSink*>::const_iterator begin() const { return m_Sinks.begin(); }
    std::vector<CEventSink*>::const_iterator end() const { return m_Sinks.end(); }

private:
    std::vector<CEventSink*> m_Sinks;
    std::unordered_map<plat::WORD, CEventSink*> m_Ids;
};
