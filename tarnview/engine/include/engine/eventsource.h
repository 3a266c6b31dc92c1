#pragma once
// Event sources: the watched map objects whose events the event views may
// select. The registry mirrors the map's tree of submaps and plug-in objects
// and keeps, for every watched object and every event sink (a station), a
// word of event-class bits.
//
// IMapObject is what the engine asks of the map document's objects; the map
// subsystem's map objects and submaps implement it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/moduleids.h"
#include "platform/types.h"

class CEventMng;
// The category of plug-in objects, submaps and the other watched objects.
inline constexpr plat::WORD kWatchedObjectCategory = 4;
// Key of the root submap.
inline constexpr plat::WORD kRootSubmapKey = 0;

class IMapObject {
public:
    // A place in a submap's iteration over one category of children.
    using Position = std::uintptr_t;

    virtual ~IMapObject() = default;
    // 1 with the high word of the object's property 0 (for a submap its own key).
    virtual int GetSubmapKey(plat::WORD& key) const = 0;
    // 1 with the module id of the object's component.
    virtual int GetModuleId(plat::WORD& moduleId) const = 0;
    // 1 when the object belongs to a document and is a submap.
    virtual int IsSubmap() const = 0;
    // Submaps: iteration over the children of one category (1 to 4). 1 with
    // a start position when there are children of that category, else 0.
    virtual int GetFirstChildPosition(int category, Position& position) const = 0;
    // 1 with the next child and its index; 0 at the end.
    virtual int GetNextChild(Position& position, plat::WORD& index, IMapObject*& child) const = 0;
    // The object's name (its property 5), which names the source of its
    // status events; empty when it has none.
    virtual std::string GetName() const { return std::string(); }
};

// One station of an object: a sink id and the sink's initial class word.
struct CEventSourceStation {
    plat::WORD sinkId;
    plat::LONG flags;
};

class CEventSourceDoc;

// One watched object: its index in its submap and the key of that submap,
// and one class word per station.
class CEventSourceObject {
public:
    CEventSourceObject(plat::WORD index, plat::WORD parentKey)
        : m_wIndex(index), m_wParent(parentKey) {}
    virtual ~CEventSourceObject() = default;
    CEventSourceObject(const CEventSourceObject&) = delete;
    CEventSourceObject& operator=(const CEventSourceObject&) = delete;

    virtual bool IsSubmapEntry() const { return false; }
    plat::WORD GetIndex() const { return m_wIndex; }
    plat::WORD GetParentKey() const { return m_wParent; }

    // 0 when the sink already has a station here.
    int AddStation(plat::WORD sinkId, plat::LONG flags);
    // The station's word, or null.
    plat::LONG* GetStationFlags(plat::WORD sinkId);
    size_t GetStationCount() const { return m_Stations.size(); }
    // Drops the station's word and its saved word. 0 when absent.
    int RemoveStation(plat::WORD sinkId);
    // Changes a station's word, saving the value it had before its first
    // change since the last keep or undo. 0 when the sink has no station.
    int SetStationFlags(plat::WORD sinkId, plat::LONG flags);
    // Forgets the saved words: the changes stand.
    void KeepChanges();
    // Puts every saved word back and forgets it.
    void UndoChanges();
    bool HasChanges() const { return !m_Saved.empty(); }

private:
    plat::WORD m_wIndex;
    plat::WORD m_wParent;
    std::map<plat::WORD, plat::LONG> m_Stations;
    std::map<plat::WORD, plat::LONG> m_Saved;
};

// A submap: an entry without stations that holds children, registered in
// its document under its own key.
class CEventSourceSubmap : public CEventSourceObject {
public:
    CEventSourceSubmap(plat::WORD index, plat::WORD parentKey, plat::WORD ownKey)
        : CEventSourceObject(index, parentKey), m_wOwnKey(ownKey) {}

    bool IsSubmapEntry() const override { return true; }
    plat::WORD GetOwnKey() const { return m_wOwnKey; }
    size_t GetChildCount() const { return m_Children.size(); }
    // The child at that index, or null.
    CEventSourceObject* GetChild(plat::WORD index) const;

private:
    friend class CEventSourceDoc;
    plat::WORD m_wOwnKey;
    std::map<plat::WORD, std::unique_ptr<CEventSourceObject>> m_Children;
};

// The registry: every submap entry by key, the root (key 0) included. It is
// not locked: the event manager changes its own under the sink lock.
class CEventSourceDoc {
public:
    CEventSourceDoc() = default;
    ~CEventSourceDoc();
    CEventSourceDoc(const CEventSourceDoc&) = delete;
    CEventSourceDoc& operator=(const CEventSourceDoc&) = delete;

    // Where the sinks come from when an object is added without stations.
    void SetEventManager(CEventMng* manager) { m_pEventMng = manager; }
    CEventMng* GetEventManager() const { return m_pEventMng; }

    // Starts afresh with an empty root submap (key 0). 1.
    int OnNewDocument();
    // Removes every entry, the root included.
    void DeleteAll();

    // 0 when the key is taken.
    int RegisterSubmap(CEventSourceSubmap* entry, plat::WORD key);
    // 0 when the key is not registered.
    int UnregisterSubmap(plat::WORD key);
    CEventSourceSubmap* GetSubmap(plat::WORD key) const;

    // Adds an object (or, with isSubmap, a submap registered under ownKey)
    // to the submap of that key. A plain object gets one station per sink
    // registered with the event manager, read under the manager's sink lock,
    // so the caller must not hold that lock. 0 when the submap is unknown,
    // the index is taken or (for a submap) the own key is taken.
    int AddObject(plat::WORD index, plat::WORD submapKey, plat::WORD ownKey, bool isSubmap);
    // The same with the stations given: for callers that already hold the
    // sink lock.
    int AddObject(plat::WORD index, plat::WORD submapKey, plat::WORD ownKey, bool isSubmap,
                  const std::vector<CEventSourceStation>& stations);
    // The entry, or null.
    CEventSourceObject* GetObject(plat::WORD index, plat::WORD submapKey) const;
    // Removes the entry and, for a submap, everything below it. 0 when absent.
    int RemoveObject(plat::WORD index, plat::WORD submapKey);

    size_t GetSubmapCount() const { return m_Submaps.size(); }

    // The entries whose words changed since the last keep or undo, each
    // once. The list keeps the entries' keys (index, submap key), not the
    // entries: an entry leaves it when it is destroyed, so an undo never
    // reaches a removed object.
    void MarkChanged(const CEventSourceObject* entry);
    size_t GetChangedCount() const { return m_Changed.size(); }
    // Every changed entry takes its saved words back (UndoAll) or lets its
    // changes stand (KeepAll); the list is emptied.
    void UndoAll();
    void KeepAll();

private:
    using EntryKey = std::pair<plat::WORD, plat::WORD>; // index, submap key
    // Destroys an entry with everything below it, unregistering the keys of
    // the submaps among them.
    void DestroyTree(std::unique_ptr<CEventSourceObject> entry);

    CEventMng* m_pEventMng = nullptr;
    std::unique_ptr<CEventSourceSubmap> m_pRoot;
    std::map<plat::WORD, CEventSourceSubmap*> m_Submaps;
    std::vector<EntryKey> m_Changed;
};
