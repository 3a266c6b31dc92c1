// The submap: its children by category, insertion and removal, and the
// records of a submap with all its descendants.
#include "maps/submap.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "engine/router.h"
#include "maps/mapdoc.h"
#include "maps/mapfile.h"
#include "platform/base.h"
#include "treeval/property.h"

using plat::CArchive;
using plat::CriticalSectionLock;
using plat::DWORD;
using plat::WORD;

namespace {

// A queued activation's target: the submap of one key, found again when the
// activation runs.
class CKeyedSubmap : public ISubmap {
public:
    CKeyedSubmap(CMessageRouter* router, WORD key) : m_pRouter(router), m_wKey(key) {}

    int ActivateChild(DWORD objectId) override {
        void* handle = nullptr;
        void* entry = nullptr;
        DWORD cookie = 0;
        {
            CriticalSectionLock lock(&EngineLock);
            CServiceUse use(*m_pRouter, ServiceMap);
            auto* service = dynamic_cast<IMapService*>(use.Get());
            auto* document =
                dynamic_cast<CMapDoc*>(service != nullptr ? service->GetMapDocument() : nullptr);
            CSubmap* submap = nullptr;
            CMapObject* child = nullptr;
            if (document == nullptr || !document->LookupSubmap(m_wKey, submap) ||
                !submap->LookupChild(child, objectId) ||
                !child->GetActivation(handle, cookie, entry))
                return 0;
        }
        // Freeing the proxy object runs on this very thread, so it lives
        // until the call returns, whatever the GUI thread does meanwhile.
        return reinterpret_cast<PFN_BrxActivateObject>(entry)(handle, cookie) ? 1 : 0;
    }

private:
    CMessageRouter* m_pRouter;
    WORD m_wKey;
};

} // namespace

ISubmap* SubmapActivationTarget(CMessageRouter* router, WORD key) {
    static std::mutex lock;
    // Never freed: queues of module threads may name a target at any time.
    static auto* targets = new std::map<std::pair<CMessageRouter*, WORD>, CKeyedSubmap*>;
    if (router == nullptr)
        router = &MessageRouter;
    std::lock_guard<std::mutex> guard(lock);
    CKeyedSubmap*& target = (*targets)[{router, key}];
    if (target == nullptr)
        target = new CKeyedSubmap(router, key);
    return target;
}

CSubmap::CSubmap(CMapDoc* document) : CMapObject(document) {}

CSubmap::~CSubmap() {
    for (int category = 1; category <= 4; ++category)
        while (!m_tables[category].empty()) {
            const auto first = m_tables[category].begin();
            const DWORD id = static_cast<DWORD>(first->first) << 16 | static_cast<DWORD>(category);
            if (!RemoveChild(id)) {
                CMapObject* orphan = first->second;
                {
                    CriticalSectionLock lock(&EngineLock);
                    m_tables[category].erase(first);
                    m_storeOrderValid = false;
                }
                delete orphan;
            }
        }
}

ISubmap* CSubmap::GetActivationTarget() const {
    WORD key = 0;
    GetSubmapKey(key);
    CModuleMng* mm = m_pDoc != nullptr ? m_pDoc->GetModuleManager() : nullptr;
    return SubmapActivationTarget(mm != nullptr ? mm->GetRouter() : nullptr, key);
}

bool CSubmap::CanInsert(WORD module, WORD item) const {
    const int category = CategoryOfType(module, item);
    return m_tables[category].size() + 1 < 0xFFFF;
}

int CSubmap::CreateChild(WORD module, WORD item, DWORD& id) {
    if (!CanInsert(module, item))
        return 0;
    CMapObject* object = module == kInteractiveModuleId && item == kSubmapItem
                             ? new CSubmap(m_pDoc)
                             : new CMapObject(m_pDoc);
    if (object->Create(module, item) && object->SetName(std::string()) &&
        InsertChild(object, id, 0))
        return 1;
    delete object;
    return 0;
}

int CSubmap::CreateChildAt(WORD module, WORD item, int x, int y, DWORD& id) {
    if (!CreateChild(module, item, id))
        return 0;
    CMapObject* child = nullptr;
    if (LookupChild(child, id)) {
        child->SetX(x);
        child->SetY(y);
    }
    return 1;
}

int CSubmap::InsertFromTree(const CProperty* tree, DWORD& id, int keepIds, int keepSubmapKeys) {
    WORD module = 0, item = 0;
    if (!GetTreeType(tree, module, item) || !CanInsert(module, item))
        return 0;
    const bool submap = module == kInteractiveModuleId && item == kSubmapItem;
    CMapObject* object = submap ? new CSubmap(m_pDoc) : new CMapObject(m_pDoc);
    if (object->CreationCallsPlugIn(module)) {
        object->LoadFromTree(tree);
    } else {
        // Nothing waits for another thread here: the tree is built under
        // its lock at once rather than taking it for each of its nodes.
        CriticalSectionLock lock(m_pDoc->GetLock());
        object->LoadFromTree(tree);
    }
    return Link(object, submap, id, keepIds, keepSubmapKeys);
}

int CSubmap::InsertRecordTree(CProperty*& tree, const RecordShape* shape, WORD module, WORD item,
                              DWORD& id, int keepIds, int keepSubmapKeys,
                              const RecordFacts* facts) {
    if (shape == nullptr || !TreeAdoption() || !CanInsert(module, item))
        return InsertFromTree(tree, id, keepIds, keepSubmapKeys);
    const bool submap = module == kInteractiveModuleId && item == kSubmapItem;
    CMapObject* object = submap ? new CSubmap(m_pDoc) : new CMapObject(m_pDoc);
    bool adopted = false;
    const bool calls = facts != nullptr && facts->callsPlugIn >= 0
                           ? facts->callsPlugIn != 0
                           : object->CreationCallsPlugIn(module);
    if (calls) {
        // The module thread may want the lock meanwhile.
        adopted = object->AdoptTree(tree, *shape, module, item, 1);
    } else {
        // Its few node calls re-enter the lock held here, and so does the
        // linking, which takes it too.
        CriticalSectionLock lock(m_pDoc->GetLock());
        adopted = object->AdoptTree(tree, *shape, module, item, 0);
        if (adopted)
            return Link(object, submap, id, keepIds, keepSubmapKeys, module, item, facts);
    }
    if (!adopted) {
        delete object;
        return InsertFromTree(tree, id, keepIds, keepSubmapKeys);
    }
    return Link(object, submap, id, keepIds, keepSubmapKeys, module, item, facts);
}

int CSubmap::Link(CMapObject* object, bool submap, DWORD& id, int keepIds, int keepSubmapKeys,
                  WORD module, WORD item, const RecordFacts* facts) {
    int done = 0;
    // A facts-less link asks the object its type.
    auto insert = [&](int keepIndex, const WORD* key) {
        return facts != nullptr ? InsertTyped(object, module, item, id, keepIndex, key, facts)
                                : Insert(object, id, keepIndex, key);
    };
    if (keepIds) {
        if (facts == nullptr || !facts->rootId)
            object->GetId(id);
        WORD key = 0;
        if (submap && keepSubmapKeys && object->GetSubmapKey(key))
            done = insert(1, &key);
        else
            done = insert(1, nullptr);
    } else {
        done = insert(0, nullptr);
    }
    if (!done)
        delete object;
    return done;
}

int CSubmap::InsertChild(CMapObject* object, DWORD& id, int keepIndex) {
    return Insert(object, id, keepIndex, nullptr);
}

int CSubmap::InsertChildWithKey(CMapObject* object, DWORD& id, WORD key) {
    return Insert(object, id, 1, &key);
}

int CSubmap::Insert(CMapObject* object, DWORD& id, int keepIndex, const WORD* givenKey) {
    WORD module = 0, item = 0;
    if (object == nullptr || !object->GetType(module, item))
        return 0;
    return InsertTyped(object, module, item, id, keepIndex, givenKey, nullptr);
}

int CSubmap::InsertTyped(CMapObject* object, WORD module, WORD item, DWORD& id, int keepIndex,
                         const WORD* givenKey, const RecordFacts* facts) {
    if (object == nullptr || !CanInsert(module, item))
        return 0;
    const int category = CategoryOfType(module, item);
    Table& table = m_tables[category];
    auto* submap = m_pDoc != nullptr && module == kInteractiveModuleId && item == kSubmapItem
                       ? static_cast<CSubmap*>(object)
                       : nullptr;
    CriticalSectionLock lock(&EngineLock);
    WORD index = 0;
    if (keepIndex) {
        index = static_cast<WORD>(id >> 16);
        // Past the last index (a load's usual case) it cannot be taken.
        const bool last = table.empty() || table.rbegin()->first < index;
        if (index == kNoIndex || (!last && table.count(index)))
            return 0;
    }
    if (submap != nullptr) {
        WORD key = givenKey != nullptr ? *givenKey : 0;
        if (!m_pDoc->RegisterSubmap(submap, key, givenKey != nullptr ? 1 : 0))
            return 0;
        submap->SetSubmapKey(key);
    }
    if (!keepIndex) {
        index = m_wNextIndex;
        while (table.count(index))
            index = index >= 0xFFFE ? 0 : static_cast<WORD>(index + 1);
        m_wNextIndex = index >= 0xFFFE ? 0 : static_cast<WORD>(index + 1);
    }
    // Loads come in index order: the new entry usually goes last.
    table.emplace_hint(table.end(), index, object);
    m_storeOrderValid = false;
    const DWORD given = id;
    id = static_cast<DWORD>(index) << 16 | static_cast<DWORD>(category);
    if (facts == nullptr || !facts->rootId || !keepIndex || given != id)
        object->SetId(id);
    if (facts == nullptr || !facts->parentKeySet)
        object->SetParentSubmap(this);
    m_pDoc->SetModifiedFlag();
    return 1;
}

bool CSubmap::LookupChild(CMapObject*& object, DWORD id) const {
    object = nullptr;
    const DWORD category = id & 0xFFFF;
    if (!ValidCategory(static_cast<int>(category)))
        return false;
    const Table& table = m_tables[category];
    const auto found = table.find(static_cast<WORD>(id >> 16));
    if (found == table.end())
        return false;
    object = found->second;
    return true;
}

int CSubmap::GetCategoryCount(int category) const {
    return ValidCategory(category) ? static_cast<int>(m_tables[category].size()) : -1;
}

// A position is (category << 32) | (index + 1); 0 is the end.
int CSubmap::GetFirstChildPosition(int category, Position& position) const {
    if (!ValidCategory(category) || m_tables[category].empty())
        return 0;
    position = static_cast<Position>(category) << 32 |
               (static_cast<Position>(m_tables[category].begin()->first) + 1);
    return 1;
}

int CSubmap::GetNextChild(Position& position, WORD& index, CMapObject*& child) const {
    const int category = static_cast<int>(position >> 32);
    const Position at = position & 0xFFFFFFFF;
    if (!ValidCategory(category) || at == 0)
        return 0;
    const Table& table = m_tables[category];
    auto it = table.lower_bound(static_cast<WORD>(at - 1));
    if (it == table.end()) {
        position = 0;
        return 0;
    }
    index = it->first;
    child = it->second;
    ++it;
    position = it == table.end()
                   ? 0
                   : static_cast<Position>(category) << 32 | (static_cast<Position>(it->first) + 1);
    return 1;
}

int CSubmap::GetNextChild(Position& position, WORD& index, IMapObject*& child) const {
    CMapObject* object = nullptr;
    if (!GetNextChild(position, index, object))
        return 0;
    child = object;
    return 1;
}

CMapObject* CSubmap::FindByName(const std::string& name, Position& position,
                                bool submapsOnly) const {
    Position at = position;
    if (at == 0 && !GetFirstChildPosition(kWatchedObjectCategory, at))
        return nullptr;
    WORD index = 0;
    CMapObject* child = nullptr;
    while (at != 0 && GetNextChild(at, index, child))
        if ((!submapsOnly || child->IsSubmap()) && child->GetName() == name) {
            position = at;
            return child;
        }
    position = 0;
    return nullptr;
}

CSubmap* CSubmap::FindSubmapByName(const std::string& name, Position& position) const {
    return static_cast<CSubmap*>(FindByName(name, position, true));
}

CMapObject* CSubmap::FindObjectByName(const std::string& name, Position& position) const {
    return FindByName(name, position, false);
}

int CSubmap::SetPropertyOfChild(DWORD id, CProperty* property, const CValue* value, int skip) {
    CMapObject* child = nullptr;
    return LookupChild(child, id) ? child->SetProperty(property, value, skip) : 0;
}

int CSubmap::ActivateChild(DWORD id) {
    CMapObject* child = nullptr;
    return LookupChild(child, id) ? child->Activate() : 0;
}

int CSubmap::RemoveChild(DWORD id) {
    CMapObject* child = nullptr;
    if (!LookupChild(child, id))
        return 0;
    if (child->IsSubmap()) {
        WORD key = 0;
        if (child->GetSubmapKey(key))
            m_pDoc->RemoveSubmap(key);
    } else if (child->m_pObjectWnd != nullptr) {
        // The window closes later and must not reach the object then.
        IObjectWindow* window = child->m_pObjectWnd;
        child->m_pObjectWnd = nullptr;
        window->OnObjectGone();
    }
    {
        CriticalSectionLock lock(&EngineLock);
        m_tables[id & 0xFFFF].erase(static_cast<WORD>(id >> 16));
        m_storeOrderValid = false;
    }
    // Out of every table, so no other thread can reach it any more; freeing
    // its proxy object waits for the module thread, which may want the lock.
    delete child;
    m_pDoc->SetModifiedFlag();
    return 1;
}

int CSubmap::AddProperty(CProperty* parent) {
    if (!CMapObject::AddProperty(parent))
        return 0;
    for (int category = 2; category <= 4; ++category)
        for (const auto& [index, child] : m_tables[category])
            child->AddProperty(parent);
    return 1;
}

void CSubmap::QueueActivation(CSubmap* target, DWORD id, WORD module) {
    CModuleMng* mm = m_pDoc->GetModuleManager();
    if (mm == nullptr || !CModuleMng::IsPlugInModule(module))
        return;
    if (CModuleThread* thread = mm->GetThreadOfModule(module))
        thread->QueueActivation(target->GetActivationTarget(), id);
}

int CSubmap::StoreChildren(CArchive& ar, DWORD* newId, int mode) {
    if (!m_storeOrderValid) {
        m_storeOrder.clear();
        std::string().swap(m_storeBytes);
        for (int category = 4; category >= 1; --category)
            for (const auto& [index, child] : m_tables[category])
                m_storeOrder.push_back(
                    StoreEntry{child, child->GetRoot(), 0, 0, 0, category, child->IsSubmap() != 0});
        m_storeOrderValid = true;
    }
    std::vector<StoreEntry>& children = m_storeOrder;
    // Objects, roots and records lie apart in memory: the next ones are
    // fetched ahead, so each child does not wait for them in turn.
    constexpr size_t kAhead = 16;
    auto fetchAhead = [&](size_t i) {
        if (i + kAhead < children.size())
            __builtin_prefetch(children[i + kAhead].root);
    };
    // A record made from a tree whose change mark has not moved since is
    // that tree's record still. Every mark is read before any tree is.
    std::vector<plat::ULONGLONG> marks(children.size(), 0);
    bool allKept = true;
    for (size_t i = 0; i < children.size(); ++i) {
        fetchAhead(i);
        StoreEntry& e = children[i];
        if (e.submap)
            continue;
        // An object's tree, once made, stays its tree while the object is
        // in a table: only an entry made before it had one asks again.
        if (e.root == nullptr)
            e.root = e.child->GetRoot();
        marks[i] = CProperty::GetChangeMark(e.root);
        if (marks[i] == 0 || marks[i] != e.mark)
            allKept = false;
    }
    if (!allKept) {
        std::string bytes;
        bytes.reserve(m_storeBytes.size());
        for (size_t i = 0; i < children.size(); ++i) {
            StoreEntry& e = children[i];
            if (e.submap)
                continue;
            const size_t at = bytes.size();
            if (marks[i] != 0 && marks[i] == e.mark) {
                bytes.append(m_storeBytes, e.offset, e.size);
            } else {
                size_t size = 0;
                const std::string* record =
                    marks[i] != 0 ? MakeObjectRecord(e.root, size) : nullptr;
                // Not kept: written straight from the tree below.
                e.mark = record != nullptr ? marks[i] : 0;
                if (record != nullptr)
                    bytes.append(record->data(), size);
            }
            e.offset = at;
            e.size = bytes.size() - at;
        }
        m_storeBytes.swap(bytes);
    }
    // Kept records that follow each other in one category go in one write.
    int result = 1, failed = 0; // a failure ends its category's records
    size_t runFrom = 0, runTo = 0;
    int runCategory = 0;
    auto flush = [&] {
        if (runTo > runFrom &&
            !(ar.Write(m_storeBytes.data() + runFrom, static_cast<plat::UINT>(runTo - runFrom)) &&
              ar.IsOk())) {
            result = 0;
            failed = runCategory;
        }
        runFrom = runTo = 0;
    };
    for (size_t i = 0; i < children.size(); ++i) {
        const StoreEntry& e = children[i];
        if (e.category != runCategory) {
            flush();
            runCategory = e.category;
        }
        if (e.category == failed)
            continue;
        if (!e.submap && e.mark != 0) {
            if (runTo != e.offset) {
                flush();
                runFrom = e.offset;
            }
            runTo = e.offset + e.size;
            continue;
        }
        flush();
        if (e.category == failed)
            continue;
        const int written =
            e.submap ? e.child->SerializeRecord(ar, newId, mode) : WriteObjectRecord(ar, e.root);
        if (!written) {
            result = 0;
            failed = e.category;
        }
    }
    flush();
    return result;
}

int CSubmap::SerializeRecord(CArchive& ar, DWORD* newId, int mode) {
    if (ar.IsStoring()) {
        if (!CMapObject::SerializeRecord(ar, newId, mode))
            return 0;
        return StoreChildren(ar, newId, mode);
    }
    int result = 1;
    std::map<WORD, WORD> keys; // saved submap key -> new key (pastes)
    // A paste is whole or nothing: its activations are queued only once its
    // end mark was read with every record in place.
    struct Pending {
        CSubmap* target;
        DWORD id;
        WORD module;
    };
    std::vector<Pending> pending;
    std::vector<DWORD> topLevel; // what the paste put into this submap
    bool endMark = false;
    CModuleMng* mm = m_pDoc->GetModuleManager();
    // The archive's file does not grow while it is read.
    const plat::ULONGLONG end = ar.GetFile() != nullptr ? ar.GetFile()->GetLength() : 0;
    RecordInput input(ar, end);
    // Records are read and their trees built a run ahead of adopting and
    // linking them: one step at a time over a run keeps each step's code
    // and data in the caches, which a record at a time kept evicting. What
    // is read ahead is not seen before its turn, and reading stops at the
    // first record that is not a tree, as it did.
    constexpr size_t kAhead = 16;
    struct ReadAhead {
        CProperty* tree;
        int result;
        DWORD id;
        plat::ULONGLONG position;
    };
    std::array<RecordShape, kAhead> shapes;
    std::array<ReadAhead, kAhead> ahead{};
    size_t next = 0, filled = 0;
    // A component its plug-in makes anew is not built from the record: its
    // stored values are copied from the record itself.
    CMapObject probe(m_pDoc);
    // What the module manager says of each plug-in module met, asked once
    // per load: the saved id's installed id, whether making an object calls
    // the plug-in, the module's thread.
    struct Module {
        WORD saved;
        bool mapped;
        DWORD installed;
        bool callsPlugIn;
        CModuleThread* thread;
    };
    std::vector<Module> modules;
    auto moduleOf = [&](WORD saved) -> const Module& {
        for (const Module& m : modules)
            if (m.saved == saved)
                return m;
        Module m{saved, false, 0, false, nullptr};
        m.mapped = mm != nullptr && mm->MapSavedModuleId(saved, &m.installed);
        const WORD running = static_cast<WORD>(mode == kLoadPaste ? saved : m.installed);
        if (mm != nullptr && (m.mapped || mode == kLoadPaste)) {
            m.callsPlugIn = probe.CreationCallsPlugIn(running);
            m.thread = mm->GetThreadOfModule(running);
        }
        modules.push_back(m);
        return modules.back();
    };
    const auto fixedOnly = [&](const RecordShape& read) {
        if (read.nodes.size() < MO_FIXED_COUNT ||
            read.nodes[MO_TYPE].syntax != static_cast<DWORD>(PROP_SYNTAX_INT))
            return false;
        DWORD module = read.nodes[MO_TYPE].value >> 16;
        if (!CModuleMng::IsPlugInModule(module))
            return false; // only plug-ins make components
        const Module& m = moduleOf(static_cast<WORD>(module));
        if (mode != kLoadPaste && !m.mapped)
            return false;
        return m.callsPlugIn &&
               probe.ComponentFromPlugIn(
                   read, static_cast<WORD>(mode != kLoadPaste ? m.installed : module));
    };
    for (RecordShape& shape : shapes)
        shape.fixedOnly = fixedOnly;
    // The activation target of the last submap that got one.
    CSubmap* activated = nullptr;
    ISubmap* activation = nullptr;
    for (;;) {
        if (next == filled) {
            next = filled = 0;
            while (filled < kAhead) {
                ReadAhead& r = ahead[filled];
                r.position = input.Position();
                r.tree = nullptr;
                r.result = input.ReadObject(r.tree, m_pDoc->GetLock(), &shapes[filled]);
                r.id = input.LastId();
                ++filled;
                if (r.result != 1)
                    break;
            }
        }
        const size_t slot = next;
        if (!m_pDoc->ReportProgress(ahead[slot].position))
            break; // what was read ahead is dropped below
        ++next;
        RecordShape& shape = shapes[slot];
        CProperty* tree = ahead[slot].tree;
        const int read = ahead[slot].result;
        if (read == -1 || read == -3) {
            // A record cut between its id and its child count, or bytes the
            // format cannot hold: the file is damaged.
            m_pDoc->ReportArchiveFault();
            break;
        }
        endMark = read == 3;
        if (read != 1)
            break;
        // The keys and the type as the tree would give them, taken from the
        // record where its first children are plainly the fixed integers.
        const RecordShapeNode* keysNode = nullptr;
        const RecordShapeNode* typeNode = nullptr;
        if (shape.nodes.size() >= 2 && shape.nodes[0].depth == 1 && shape.nodes[0].id == MO_KEYS &&
            shape.nodes[0].count == 0 &&
            shape.nodes[0].syntax == static_cast<DWORD>(PROP_SYNTAX_INT) &&
            shape.nodes[1].depth == 1 && shape.nodes[1].id == MO_TYPE &&
            shape.nodes[1].syntax == static_cast<DWORD>(PROP_SYNTAX_INT)) {
            keysNode = &shape.nodes[0];
            typeNode = &shape.nodes[1];
        }
        auto treeType = [&](WORD& m, WORD& i) {
            if (typeNode == nullptr)
                return GetTreeType(tree, m, i);
            m = static_cast<WORD>(typeNode->value >> 16);
            i = static_cast<WORD>(typeNode->value & 0xFFFF);
            return 1;
        };
        WORD parent = 0;
        if (keysNode != nullptr)
            parent = static_cast<WORD>(keysNode->value & 0xFFFF);
        else if (!GetTreeParentKey(tree, parent)) {
            result = 0;
            delete tree;
            continue;
        }
        if (parent == kNoParentKey && mode == kLoadPaste) {
            // Only a map file names the root map; pasted data never does.
            result = 0;
            delete tree;
            continue;
        }
        if (parent == kNoParentKey) {
            std::string name;
            GetTreeName(tree, name);
            if (CSubmap* root = m_pDoc->GetRootSubmap())
                root->SetName(name);
            delete tree;
            continue;
        }
        CSubmap* target = nullptr;
        DWORD id = 0;
        int inserted = 0;
        WORD module = 0, item = 0;
        WORD savedKey = 0;
        WORD storedModule = 0, storedItem = 0;
        const bool typed = treeType(storedModule, storedItem) != 0;
        const bool submap =
            typed && storedModule == kInteractiveModuleId && storedItem == kSubmapItem;
        if (mode == kLoadPaste) {
            if (keys.empty()) {
                target = this;
            } else {
                const auto found = keys.find(parent);
                if (found != keys.end())
                    m_pDoc->LookupSubmap(found->second, target);
            }
            if (target == nullptr || (submap && !GetTreeSubmapKey(tree, savedKey))) {
                result = 0;
                delete tree;
                continue;
            }
            module = storedModule;
            item = storedItem;
            inserted = target->InsertRecordTree(tree, typed ? &shape : nullptr, module, item, id,
                                                target != this ? 1 : 0, 0);
            if (inserted) {
                if (target == this) {
                    topLevel.push_back(id);
                    if (newId != nullptr)
                        *newId = id;
                }
                CMapObject* child = nullptr;
                target->LookupChild(child, id);
                WORD key = 0;
                if (submap && child != nullptr && child->GetSubmapKey(key))
                    keys.emplace(savedKey, key);
                if (child != nullptr && child->GetParentKey(key))
                    keys.emplace(parent, key);
            }
        } else {
            if (!m_pDoc->LookupSubmap(parent, target)) {
                result = 0;
                delete tree;
                continue;
            }
            module = storedModule;
            item = storedItem;
            const RecordShape* read = typed ? &shape : nullptr;
            RecordFacts facts;
            if (CModuleMng::IsPlugInModule(module)) {
                const Module& m = moduleOf(module);
                if (!m.mapped) {
                    module = kInteractiveModuleId;
                    item = kUnknownItem;
                    // The component belonged to the missing module.
                    tree->DeleteAllPropertiesAboveIndex(MO_FIXED_COUNT);
                    read = nullptr; // the tree is no longer what was read
                } else {
                    module = static_cast<WORD>(m.installed);
                    facts.callsPlugIn = m.callsPlugIn ? 1 : 0;
                }
                const DWORD type = static_cast<DWORD>(module) << 16 | item;
                // Where the record's type child holds it already, nothing
                // is written.
                if (typeNode == nullptr || typeNode->value != type) {
                    CProperty* node = FindChildById(tree, MO_TYPE);
                    if (node == nullptr) {
                        // The type was not among the fixed children (a
                        // damaged record): the object cannot be placed.
                        result = 0;
                        delete tree;
                        continue;
                    }
                    node->SetValue(PROP_SYNTAX_INT, static_cast<int>(type));
                }
            } else {
                facts.callsPlugIn = 0;
            }
            // The object keeps the record's id, and its parent key names
            // the target already.
            id = ahead[slot].id;
            facts.rootId = true;
            facts.parentKeySet = keysNode != nullptr;
            inserted = target->InsertRecordTree(tree, read, module, item, id, 1, 1, &facts);
        }
        if (inserted) {
            if (mode == kLoadPaste)
                pending.push_back({target, id, module});
            else if (CModuleMng::IsPlugInModule(module)) {
                if (CModuleThread* thread = moduleOf(storedModule).thread) {
                    if (target != activated) {
                        activated = target;
                        activation = target->GetActivationTarget();
                    }
                    thread->QueueActivation(activation, id);
                }
            }
        } else {
            result = 0;
        }
        delete tree;
    }
    for (size_t i = next; i < filled; ++i)
        delete ahead[i].tree;
    if (mode == kLoadPaste) {
        // Without its end mark the pasted data was cut short. A paste that
        // failed anywhere takes back all it inserted (with everything below
        // it) before anything was activated.
        if (!endMark)
            result = 0;
        if (result) {
            for (const Pending& p : pending)
                QueueActivation(p.target, p.id, p.module);
        } else {
            for (DWORD id : topLevel)
                RemoveChild(id);
            if (newId != nullptr)
                *newId = 0;
        }
    }
    return result;
}
