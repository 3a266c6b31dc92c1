#pragma once
// A submap: a map object (module 512 item 0) that holds child objects in
// four tables by category, gives them their object ids, registers child
// submaps in the document's key table, and stores and loads itself with all
// its descendants.
//
// The tables change only on the GUI thread, under EngineLock; module and
// event threads read them under EngineLock only. Objects are linked and
// unlinked under the lock and built and destroyed outside it.
#include <map>
#include <vector>
#include <string>

#include "engine/mapservice.h"
#include "maps/mapobject.h"
#include "maps/objectmemory.h"

class CMessageRouter;

// The two ways SerializeRecord reads records.
inline constexpr int kLoadDocument = 0;
inline constexpr int kLoadPaste = 1;
// An object record that ends a pasted record stream.
inline constexpr plat::DWORD kEndOfRecords = 0xFFFFFFFF;
inline constexpr plat::WORD kNoIndex = 0xFFFF;

class CSubmap : public CMapObject, public ISubmap {
public:
    explicit CSubmap(CMapDoc* document);
    // Removes and destroys every child first (categories 1 to 4).
    ~CSubmap() override;

    bool CanInsert(plat::WORD module, plat::WORD item) const;
    int CreateChild(plat::WORD module, plat::WORD item, plat::DWORD& id);
    int CreateChildAt(plat::WORD module, plat::WORD item, int x, int y, plat::DWORD& id);
    int InsertFromTree(const CProperty* tree, plat::DWORD& id, int keepIds, int keepSubmapKeys);
    // The same for a tree just read from a record, of that type (shape says
    // what it held; may be null): the object takes the tree as its own where
    // it can, and then tree becomes null.
    // What a load knows already of a record's object, saving the tree calls
    // that would ask it.
    struct RecordFacts {
        int callsPlugIn = -1;      // CreationCallsPlugIn: 0, 1, or -1 to ask
        bool rootId = false;       // id is the object's id already
        bool parentKeySet = false; // its parent key is this submap's key already
    };
    int InsertRecordTree(CProperty*& tree, const RecordShape* shape, plat::WORD module,
                         plat::WORD item, plat::DWORD& id, int keepIds, int keepSubmapKeys,
                         const RecordFacts* facts = nullptr);
    int InsertChild(CMapObject* object, plat::DWORD& id, int keepIndex);
    int InsertChildWithKey(CMapObject* object, plat::DWORD& id, plat::WORD key);
    bool LookupChild(CMapObject*& object, plat::DWORD id) const;
    int GetCategoryCount(int category) const;
    int GetFirstChildPosition(int category, Position& position) const override;
    int GetNextChild(Position& position, plat::WORD& index, IMapObject*& child) const override;
    // The same with the map object itself.
    int GetNextChild(Position& position, plat::WORD& index, CMapObject*& child) const;
    CSubmap* FindSubmapByName(const std::string& name, Position& position) const;
    CMapObject* FindObjectByName(const std::string& name, Position& position) const;
    int SetPropertyOfChild(plat::DWORD id, CProperty* property, const CValue* value, int skip);
    int ActivateChild(plat::DWORD id) override;
    int RemoveChild(plat::DWORD id);

    int AddProperty(CProperty* parent) override;
    // A load reads the records to the archive's end (or to a paste's end
    // mark, perhaps reading past it): nothing else may follow them.
    int SerializeRecord(plat::CArchive& ar, plat::DWORD* newId, int mode) override;

    // The queued form of this submap: it names the submap by its key.
    ISubmap* GetActivationTarget() const;

    // The map window's state, kept while the window is closed.
    int m_bPaneShown = 1;
    plat::DWORD m_dwPaneObject = 0;
    int m_nSplitterWidth = 0;
    int m_nPaneColumn[2] = {0, 0};
    int m_bEditForm = 1;

private:
    using Table = std::map<plat::WORD, CMapObject*, std::less<plat::WORD>,
                           tvmaps_detail::ObjectAllocator<std::pair<const plat::WORD, CMapObject*>>>;
    static bool ValidCategory(int category) { return category >= 1 && category <= 4; }
    // Links the object under EngineLock: a kept or new index, and for a
    // submap the given key or a new one.
    int Insert(CMapObject* object, plat::DWORD& id, int keepIndex, const plat::WORD* givenKey);
    // The same for an object known to be of that type.
    int InsertTyped(CMapObject* object, plat::WORD module, plat::WORD item, plat::DWORD& id,
                    int keepIndex, const plat::WORD* givenKey, const RecordFacts* facts);
    // The next child of category 4 with that name (a submap only, when
    // asked), from position; see FindObjectByName.
    CMapObject* FindByName(const std::string& name, Position& position, bool submapsOnly) const;
    // Links a built object (see InsertFromTree); frees it when it cannot.
    int Link(CMapObject* object, bool submap, plat::DWORD& id, int keepIds, int keepSubmapKeys,
             plat::WORD module = 0, plat::WORD item = 0, const RecordFacts* facts = nullptr);
    void QueueActivation(CSubmap* target, plat::DWORD id, plat::WORD module);

    plat::WORD m_wNextIndex = 0;
    Table m_tables[5];
    // Writes the children's records (a store).
    int StoreChildren(plat::CArchive& ar, plat::DWORD* newId, int mode);

    // A child as a store writes it: in table order (category 4 down to 1,
    // each by index), with the record its tree gave at change mark `mark`
    // (0: none kept), bytes [offset, offset + size) of m_storeBytes. Kept
    // between stores while no table changes; read and dropped under
    // EngineLock, as the tables are.
    struct StoreEntry {
        CMapObject* child;
        const CProperty* root;
        plat::ULONGLONG mark;
        size_t offset;
        size_t size;
        int category;
        bool submap;
    };
    std::vector<StoreEntry> m_storeOrder;
    std::string m_storeBytes;
    bool m_storeOrderValid = false;
};

// The activation target of the submap with that key, reached through the
// router's map service when the activation runs (with EngineLock held for
// the look-up only). Targets live as long as the process, longer than any
// activation queue; an activation whose submap or child is gone does
// nothing.
ISubmap* SubmapActivationTarget(CMessageRouter* router, plat::WORD key);
