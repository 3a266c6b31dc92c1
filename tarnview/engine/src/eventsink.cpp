#include "engine/eventsink.h"

#include <algorithm>
#include <new>

int CEventSink::OnEvent(CProperty*) {
    return 1;
}

bool CEventSink::AcceptsInternalEvents() {
    return m_bAcceptInternal;
}

bool CEventSink::OnNotify(int) {
    return true;
}

int CEventSinkList::Add(CEventSink* sink) {
    if (sink == nullptr || m_Sinks.size() >= kMaxSinks)
        return 0;
    // A sink listed twice would get every event twice and keep a stale id
    // in the map after its removal.
    if (Lookup(sink->m_wSinkId) == sink)
        return 0;
    plat::WORD id = static_cast<plat::WORD>(m_Sinks.size());
    while (m_Ids.count(id) != 0)
        ++id; // wraps from 0xFFFF to 0; a free id exists below kMaxSinks + 1
    try {
        m_Sinks.push_back(sink);
        m_Ids.emplace(id, sink);
    } catch (const std::bad_alloc&) {
        if (!m_Sinks.empty() && m_Sinks.back() == sink)
            m_Sinks.pop_back();
        return 0;
    }
    sink->m_wSinkId = id;
    return 1;
}

int CEventSinkList::Remove(CEventSink* sink) {
    const auto it = std::find(m_Sinks.begin(), m_Sinks.end(), sink);
    if (it == m_Sinks.end())
        return 0;
    m_Sinks.erase(it);
    m_Ids.erase(sink->m_wSinkId);
    return 1;
}

CEventSink* CEventSinkList::Lookup(plat::WORD id) const {
    const auto it = m_Ids.find(id);
    return it != m_Ids.end() ? it->second : nullptr;
}
