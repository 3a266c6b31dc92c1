/*
 * Stores, for the entries in a tree of submaps, one flags value per event sink, and can keep or
 * undo changes to those values. The tree owns its entries from the root down, while m_Submaps only
 * points into it, so adding or removing a submap has to touch both. Plain entries get their
 * stations from the event manager's sinks or from a list the caller passes. Changed entries are
 * remembered by index and parent key, not by pointer, and UndoAll and KeepAll look them up again.
 * An entry needs a registered parent, and OnNewDocument supplies the root one.
 */
#include "engine/eventsource.h"

#include <algorithm>
#include <new>

#include "engine/eventmng.h"
#include "engine/eventsink.h"

using plat::LONG;
using plat::WORD;

namespace {

// The key that stands for "no parent" in the root entry.
constexpr WORD kNoParent = 0xFFFF;

} // namespace

// A second call for the same sink returns 0 and leaves the flags already stored as they were.
int CEventSourceObject::AddStation(WORD sinkId, LONG flags) {
    return m_Stations.emplace(sinkId, flags).second ? 1 : 0;
}

// The pointer leads to the stored value itself: a write through it bypasses m_Saved, so undo does
// not learn of it. It is good until the station is removed.
LONG* CEventSourceObject::GetStationFlags(WORD sinkId) {
    const auto it = m_Stations.find(sinkId);
    return it != m_Stations.end() ? &it->second : nullptr;
}

// The saved value goes too, or a later undo could put the old flags on a new station with the same
// sink id.
int CEventSourceObject::RemoveStation(WORD sinkId) {
    m_Saved.erase(sinkId);
    return m_Stations.erase(sinkId) != 0 ? 1 : 0;
}

int CEventSourceObject::SetStationFlags(WORD sinkId, LONG flags) {
    const auto it = m_Stations.find(sinkId);
    if (it == m_Stations.end())
        return 0;
    // With flags 1 set to 2 and then to 4, m_Saved still holds 1, and undo goes straight back to
    // 1.
    m_Saved.emplace(sinkId, it->second); // keeps the first saved value
    it->second = flags;
    return 1;
}

void CEventSourceObject::KeepChanges() {
    m_Saved.clear();
}

void CEventSourceObject::UndoChanges() {
    for (const auto& [sinkId, saved] : m_Saved) {
        const auto it = m_Stations.find(sinkId);
        if (it != m_Stations.end())
            it->second = saved;
    }
    m_Saved.clear();
}

CEventSourceObject* CEventSourceSubmap::GetChild(WORD index) const {
    const auto it = m_Children.find(index);
    return it != m_Children.end() ? it->second.get() : nullptr;
}

CEventSourceDoc::~CEventSourceDoc() {
    DeleteAll();
}

int CEventSourceDoc::OnNewDocument() {
    DeleteAll();
    m_pRoot = std::make_unique<CEventSourceSubmap>(0, kNoParent, kRootSubmapKey);
    m_Submaps[kRootSubmapKey] = m_pRoot.get();
    return 1;
}

void CEventSourceDoc::DeleteAll() {
    // Emptied first so that DestroyTree can skip its search of this list for each entry.
    m_Changed.clear();
    if (m_pRoot)
        DestroyTree(std::move(m_pRoot));
    m_Submaps.clear();
}

// Takes no ownership. A key already in use keeps its entry and the call returns 0.
int CEventSourceDoc::RegisterSubmap(CEventSourceSubmap* entry, WORD key) {
    if (entry == nullptr)
        return 0;
    return m_Submaps.emplace(key, entry).second ? 1 : 0;
}

int CEventSourceDoc::UnregisterSubmap(WORD key) {
    return m_Submaps.erase(key) != 0 ? 1 : 0;
}

CEventSourceSubmap* CEventSourceDoc::GetSubmap(WORD key) const {
    const auto it = m_Submaps.find(key);
    return it != m_Submaps.end() ? it->second : nullptr;
}

// Copies sink ids and initial flags while the sink list is locked and adds the entry after
// unlocking. A submap gets no stations.
int CEventSourceDoc::AddObject(WORD index, WORD submapKey, WORD ownKey, bool isSubmap) {
    std::vector<CEventSourceStation> stations;
    if (!isSubmap && m_pEventMng != nullptr) {
        CEventSinkList* sinks = nullptr;
        m_pEventMng->LockSinks(sinks);
        try {
            for (CEventSink* sink : *sinks)
                stations.push_back({sink->m_wSinkId, sink->m_lInitialFlags});
        } catch (const std::bad_alloc&) {
            m_pEventMng->UnlockSinks();
            return 0;
        }
        m_pEventMng->UnlockSinks();
    }
    return AddObject(index, submapKey, ownKey, isSubmap, stations);
}

int CEventSourceDoc::AddObject(WORD index, WORD submapKey, WORD ownKey, bool isSubmap,
                               const std::vector<CEventSourceStation>& stations) {
    CEventSourceSubmap* parent = GetSubmap(submapKey);
    if (parent == nullptr || parent->m_Children.count(index) != 0)
        return 0;
    try {
        std::unique_ptr<CEventSourceObject> child;
        if (isSubmap) {
            auto submap = std::make_unique<CEventSourceSubmap>(index, submapKey, ownKey);
            // A key in use ends the call here, and the new submap is freed by its unique_ptr.
            if (!RegisterSubmap(submap.get(), ownKey))
                return 0;
            child = std::move(submap);
        } else {
            child = std::make_unique<CEventSourceObject>(index, submapKey);
            for (const CEventSourceStation& s : stations)
                child->AddStation(s.sinkId, s.flags);
        }
        CEventSourceObject* raw = child.get();
        try {
            parent->m_Children.emplace(index, std::move(child));
        } catch (const std::bad_alloc&) {
            // The node dies with this failure, so the index must not go on pointing at it.
            if (raw->IsSubmapEntry())
                UnregisterSubmap(ownKey);
            throw;
        }
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

CEventSourceObject* CEventSourceDoc::GetObject(WORD index, WORD submapKey) const {
    const CEventSourceSubmap* parent = GetSubmap(submapKey);
    if (parent == nullptr)
        return nullptr;
    const auto it = parent->m_Children.find(index);
    return it != parent->m_Children.end() ? it->second.get() : nullptr;
}

int CEventSourceDoc::RemoveObject(WORD index, WORD submapKey) {
    CEventSourceSubmap* parent = GetSubmap(submapKey);
    if (parent == nullptr)
        return 0;
    const auto it = parent->m_Children.find(index);
    if (it == parent->m_Children.end())
        return 0;
    // Ownership is taken out before the erase, so the subtree reaches DestroyTree whole and its
    // submaps leave the index as well.
    std::unique_ptr<CEventSourceObject> entry = std::move(it->second);
    parent->m_Children.erase(it);
    DestroyTree(std::move(entry));
    return 1;
}

// Submaps nest as deep as the map file says: the tree is taken apart
// without recursion.
void CEventSourceDoc::DestroyTree(std::unique_ptr<CEventSourceObject> top) {
    std::vector<std::unique_ptr<CEventSourceObject>> pending;
    pending.push_back(std::move(top));
    while (!pending.empty()) {
        std::unique_ptr<CEventSourceObject> entry = std::move(pending.back());
        pending.pop_back();
        // A new entry may later get the same index and parent key; it must not inherit this mark.
        if (!m_Changed.empty())
            std::erase(m_Changed, EntryKey(entry->GetIndex(), entry->GetParentKey()));
        if (!entry->IsSubmapEntry())
            continue;
        auto* submap = static_cast<CEventSourceSubmap*>(entry.get());
        const auto it = m_Submaps.find(submap->m_wOwnKey);
        // The key may belong to another node, so it is erased only if it points to this one.
        if (it != m_Submaps.end() && it->second == submap)
            m_Submaps.erase(it);
        // Children move to the pending list before their parent is freed, which keeps destructors
        // from nesting.
        for (auto& [index, child] : submap->m_Children)
            pending.push_back(std::move(child));
        submap->m_Children.clear();
    }
}

void CEventSourceDoc::MarkChanged(const CEventSourceObject* entry) {
    if (entry == nullptr)
        return;
    const EntryKey key(entry->GetIndex(), entry->GetParentKey());
    if (std::find(m_Changed.begin(), m_Changed.end(), key) == m_Changed.end())
        m_Changed.push_back(key);
}

// The list is swapped out first, so it is empty afterwards, and entries that no longer exist are
// passed over.
void CEventSourceDoc::UndoAll() {
    std::vector<EntryKey> changed;
    changed.swap(m_Changed);
    for (const EntryKey& key : changed)
        if (CEventSourceObject* entry = GetObject(key.first, key.second))
            entry->UndoChanges();
}

void CEventSourceDoc::KeepAll() {
    std::vector<EntryKey> changed;
    changed.swap(m_Changed);
    for (const EntryKey& key : changed)
        if (CEventSourceObject* entry = GetObject(key.first, key.second))
            entry->KeepChanges();
}
