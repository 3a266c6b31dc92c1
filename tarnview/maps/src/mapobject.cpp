// The map object: its tree, its component in a plug-in, and its record.
#include "maps/mapobject.h"

#include <atomic>
#include <cstring>

#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "maps/mapdoc.h"
#include "maps/mapfile.h"
#include "maps/objectmemory.h"
#include "maps/submap.h"
#include "platform/base.h"
#include "treeval/children.h"
#include "treeval/property.h"

using plat::CRITICAL_SECTION;
using plat::CriticalSectionLock;
using plat::DWORD;
using plat::WORD;

// Keeps a map object as a property tree: fixed children for status, type, keys, position and name,
// then at times a plug-in's component or an attribute group. Create builds the tree with default
// values, LoadFromTree creates one and copies a stored tree into it, and AdoptTree takes over a
// tree just read when its record has the expected shape. The accessors work on the fixed children,
// which share the document's lock with the rest of the tree. The destructor gives back the module
// reference and the component that were taken on the way. SerializeRecord writes the tree, reusing
// its last bytes while nothing changed.
CMapObject::CMapObject(CMapDoc* document) : m_pDoc(document) {}

// The blocks are aligned to 8 (maps/objectmemory.h).
static_assert(alignof(CMapObject) <= 8 && alignof(CSubmap) <= 8);

// Blocks from ObjectNew must go back through ObjectDelete, so the two operators can only be
// changed together. Derived classes inherit the pair unless they define their own.
void* CMapObject::operator new(size_t size) {
    return tvmaps_detail::ObjectNew(size);
}

void CMapObject::operator delete(void* p) noexcept {
    tvmaps_detail::ObjectDelete(p);
}

// The type is read first, because it lives in the tree that is freed at the end. The component and
// the group leave the root before it is deleted, since each is freed on its own and would
// otherwise be freed twice.
CMapObject::~CMapObject() {
    WORD module = 0, item = 0;
    const bool typed = GetType(module, item) != 0;
    CModuleMng* mm = m_pDoc != nullptr ? m_pDoc->GetModuleManager() : nullptr;
    // Only a reference the object took is given back, so that an object
    // whose proxy object was never made cannot wear another's count away.
    if (m_bModuleRef && mm != nullptr && typed)
        mm->ReleaseModule(module);
    if (m_pComponent != nullptr) {
        if (m_pRoot != nullptr) {
            const DWORD n = m_pRoot->GetPropertyArraySize();
            for (DWORD i = 0; i < n; ++i) {
                if (m_pRoot->GetProperty(i) == m_pComponent) {
                    m_pRoot->DeleteProperty(i);
                    // Taking out a child moves the later ones down by one: with the component at 6
                    // and the group at 7, the group is at 6 afterwards.
                    if (m_nGroupIndex > static_cast<int>(i))
                        --m_nGroupIndex;
                    break;
                }
            }
        }
        m_pComponent->SetAutoDelete(1);
        CModule* record = nullptr;
        CModuleThread* thread = nullptr;
        // Only a component made by the plug-in has a handle, and its own library has to free it,
        // on the module's thread. A component copied or adopted from a file has none and is
        // deleted here.
        if (mm != nullptr && m_hObject != nullptr && typed) {
            record = FindModuleRecord(module);
            thread = mm->GetThreadOfModule(module);
        }
        if (record != nullptr && thread != nullptr)
            thread->CallFreeObject(record, m_hObject); // frees the tree too
        else
            delete m_pComponent;
        m_pComponent = nullptr;
        m_hObject = nullptr;
    }
    if (m_pGroup != nullptr) {
        if (m_pRoot != nullptr) {
            const DWORD n = m_pRoot->GetPropertyArraySize();
            for (DWORD i = 0; i < n; ++i)
                if (m_pRoot->GetProperty(i) == m_pGroup) {
                    m_pRoot->DeleteProperty(i);
                    break;
                }
        }
        delete m_pGroup;
        m_pGroup = nullptr;
    }
    if (m_pRoot != nullptr) {
        m_pRoot->SetAutoDelete(1);
        delete m_pRoot;
        m_pRoot = nullptr;
    }
}

// Gives null for a built-in module or without a manager. EngineLock is held for the look-up only,
// not while the caller uses the record.
CModule* CMapObject::FindModuleRecord(WORD module) const {
    CModuleMng* mm = m_pDoc != nullptr ? m_pDoc->GetModuleManager() : nullptr;
    if (mm == nullptr || !CModuleMng::IsPlugInModule(module))
        return nullptr;
    CriticalSectionLock lock(&EngineLock);
    return GetModuleRecord(mm->GetPlugInDescription(module));
}

// Tells whether making an object of this module would reach a loaded library. A plug-in that is
// known but not loaded gives false.
bool CMapObject::CreationCallsPlugIn(WORD module) const {
    CModuleMng* mm = m_pDoc != nullptr ? m_pDoc->GetModuleManager() : nullptr;
    if (mm == nullptr || !CModuleMng::IsPlugInModule(module))
        return false;
    CriticalSectionLock lock(&EngineLock);
    const CModule* record = GetModuleRecord(mm->GetPlugInDescription(module));
    return record != nullptr && record->m_hLibrary != nullptr;
}

// Works once per object; a second call returns 0 and changes nothing. A missing component is not a
// failure: the result is still 1 when the plug-in could not supply one. After a real failure the
// partial tree stays for the destructor.
int CMapObject::Create(WORD module, WORD item) {
    if (m_pRoot != nullptr)
        return 0;
    // The whole tree uses the document's lock, or EngineLock without a document. AdoptTree insists
    // on the same choice.
    m_pRoot = new CProperty(m_pDoc != nullptr ? m_pDoc->GetLock() : &EngineLock);
    if (m_pRoot == nullptr)
        return 0;
    m_pRoot->SetAutoDelete(0);
    for (DWORD id = 0; id < MO_FIXED_COUNT; ++id) {
        CProperty* child = nullptr;
        if (m_pRoot->AddProperty(child, 1) == PROP_NO_INDEX || child == nullptr)
            return 0;
        // Each id equals the child's position, which FixedShapeMatches later demands of a stored
        // record. The children before the name are hidden from display.
        child->SetId(id);
        m_pFixed[id] = child;
        if (id < MO_NAME)
            child->SetFlags(kDisplayHidden, kDisplayMask);
    }
    // The status needs a value before CreateComponent, which reads the word and replaces only its
    // level.
    SetStatus(0);
    SetType(module, item);
    Fixed(MO_KEYS)->SetValue(PROP_SYNTAX_INT, 0);
    SetX(0);
    SetY(0);
    if (m_pDoc != nullptr && m_pDoc->GetModuleManager() != nullptr &&
        CModuleMng::IsPlugInModule(module))
        CreateComponent(module, item);
    // During a load the group is created with 0, because LoadFromTree calls LoadGroup for it
    // afterwards.
    if (module == kStaticModuleId)
        CreateGroup(item, m_bLoading ? 0 : 1);
    return 1;
}

// Asks the plug-in for an object and hangs its tree below the root. It reports no failure:
// m_pComponent simply stays null, and callers test that.
void CMapObject::CreateComponent(WORD module, WORD item) {
    CModuleMng* mm = m_pDoc->GetModuleManager();
    CModule* record = nullptr;
    PFN_BrxGetObjectProperty getTree = nullptr;
    {
        // The lock covers reading the record and the entry point. It is released before the call
        // into the module's thread, so that thread can take it while it works.
        CriticalSectionLock lock(&EngineLock);
        record = GetModuleRecord(mm->GetPlugInDescription(module));
        if (record == nullptr || record->m_hLibrary == nullptr)
            return;
        getTree = record->GetObjectProperty();
    }
    CModuleThread* thread = mm->GetThreadOfModule(module);
    if (thread == nullptr || getTree == nullptr)
        return;
    void* handle = nullptr;
    if (!thread->CallCreateObject(record, item, &handle) || handle == nullptr)
        return;
    CProperty* tree = getTree(handle);
    const DWORD position = tree != nullptr ? m_pRoot->AddProperty(tree, 0) : PROP_NO_INDEX;
    if (position == PROP_NO_INDEX) {
        // Nothing would ever free it otherwise.
        thread->CallFreeObject(record, handle);
        return;
    }
    // From here on the object answers for the handle and the tree, and the destructor returns both
    // with a single CallFreeObject. Auto-delete is turned off so that the root does not free the
    // tree first.
    m_hObject = handle;
    m_pComponent = tree;
    m_nComponentIndex = static_cast<int>(position);
    tree->SetId(position & 0xFFFF);
    tree->SetAutoDelete(0);
    tree->SetFlags(kDisplayReadOnly, kDisplayMask);
    tree->Expand(1);
    DWORD status = 0;
    GetStatus(status);
    // Only the level becomes 64; the other status bits stay. A load puts the stored status back
    // afterwards.
    SetStatus((status & ~kStatusLevelMask) | 64);
    // The flag records that a reference was really taken, and the destructor releases one only
    // then.
    if (mm->AddRefModule(module))
        m_bModuleRef = true;
}

// Returns 1 on every path, even for a tree without a type or when Create fails, so the result does
// not tell whether the object was filled. Parts the stored tree lacks keep the values Create gave
// them.
int CMapObject::LoadFromTree(const CProperty* tree) {
    WORD module = 0, item = 0;
    if (!GetTreeType(tree, module, item))
        return 1;
    m_bLoading = true;
    const int created = Create(module, item);
    m_bLoading = false;
    if (!created)
        return 1;
    SetId(tree->GetId());
    WORD key = 0;
    if (GetTreeSubmapKey(tree, key))
        SetSubmapKey(key);
    if (GetTreeParentKey(tree, key))
        SetParentKey(key);
    int v = 0;
    if (GetTreeX(tree, v))
        SetX(v);
    if (GetTreeY(tree, v))
        SetY(v);
    std::string name;
    if (GetTreeName(tree, name))
        SetName(name);
    // Comes after Create, which resets the word to 0 and may set level 64 for a new component.
    // Earlier, the stored status would be lost.
    DWORD status = 0;
    if (GetTreeStatus(tree, status))
        SetStatus(status);
    if (CModuleMng::IsPlugInModule(module) && m_pDoc != nullptr &&
        m_pDoc->GetModuleManager() != nullptr)
        LoadComponent(tree, module);
    if (module == kStaticModuleId)
        LoadGroup(tree);
    return 1;
}

namespace {

// Both are lone values that no other data depends on, so relaxed access is enough for them.
std::atomic<bool> g_adoption{true};
std::atomic<DWORD> g_adopted{0};

// The six fixed children as Create and LoadFromTree leave them: ids equal
// to positions, no children, integers hidden and without names, and a
// non-empty ASCII name (an empty one would be numbered, other text goes
// through a conversion) in the editable node named "Name".
bool FixedShapeMatches(const RecordShape& shape) {
    if (shape.nodes.size() < MO_FIXED_COUNT)
        return false;
    for (DWORD i = 0; i < MO_FIXED_COUNT; ++i) {
        const RecordShapeNode& n = shape.nodes[i];
        // The shape is a flat list of nodes in record order. A fixed child with children of its
        // own would push the next one away from index i, hence the demand for a count of 0.
        if (n.depth != 1 || n.id != i || n.count != 0)
            return false;
        if (i < MO_NAME) {
            if (n.flags != kDisplayHidden || n.hasName != 0 ||
                n.syntax != static_cast<DWORD>(PROP_SYNTAX_INT))
                return false;
            continue;
        }
        // A damaged record's offsets may point past the bytes kept.
        const size_t kept = shape.bytes.size();
        // The offset is compared before it is subtracted, since the sizes are unsigned and would
        // wrap. With 10 bytes kept, offset 12 fails at once, and offset 8 fails because 2 bytes
        // cannot hold "Name".
        if (n.name > kept || kept - n.name < 4 || n.text > kept || kept - n.text < n.textLength)
            return false;
        if (n.flags != kDisplayEditable || n.hasName != 1 || n.nameLength != 4 ||
            memcmp(shape.bytes.data() + n.name, "Name", 4) != 0 ||
            n.syntax != static_cast<DWORD>(PROP_SYNTAX_OCTETS) || n.textLength == 0)
            return false;
        const auto* text = reinterpret_cast<const unsigned char*>(shape.bytes.data() + n.text);
        for (DWORD k = 0; k < n.textLength; ++k)
            if (text[k] == 0 || text[k] >= 0x80)
                return false;
    }
    return true;
}

// CopyPropertyValues with the stored subtree at the shape's node at: the
// index after that subtree.
size_t CopyStoredValues(CProperty* destination, const RecordShape& shape, size_t at,
                        CProperty& scratch) {
    // Walks the flat list and pairs stored children with the destination's by position. A null
    // destination is still walked, because only that finds where the subtree ends. A node at 7
    // with two childless children returns 10.
    const DWORD count = shape.nodes[at].count;
    const DWORD have = destination != nullptr ? destination->GetPropertyArraySize() : 0;
    size_t next = at + 1;
    for (DWORD i = 0; i < count && next < shape.nodes.size(); ++i) {
        CProperty* d = i < have ? destination->GetProperty(i) : nullptr;
        CValue* value = nullptr;
        // Only editable nodes whose syntax matches the stored one are set. Values the plug-in
        // marked otherwise, or whose type changed since the store, stay as the plug-in made them.
        if (d != nullptr && d->GetFlags(kDisplayMask) == kDisplayEditable &&
            StoredValue(shape, next, scratch) && scratch.GetValueSyntax() == d->GetValueSyntax() &&
            scratch.GetValue(value) && value != nullptr)
            d->SetValue(value);
        next = CopyStoredValues(d, shape, next, scratch);
    }
    return next;
}

} // namespace

// Answers whether the stored component may be left unbuilt because the plug-in will make a new
// one. AdoptTree accepts a partial shape only in that case.
bool CMapObject::ComponentFromPlugIn(const RecordShape& shape, WORD module) const {
    if (!TreeAdoption() || !FixedShapeMatches(shape) || !CreationCallsPlugIn(module))
        return false;
    // Nodes at depth 1 are the root's own children. The record may hold one besides the fixed
    // ones, the stored component.
    DWORD children = 0;
    for (const RecordShapeNode& n : shape.nodes)
        children += n.depth == 1 ? 1 : 0;
    return children <= MO_FIXED_COUNT + 1;
}

void SetTreeAdoption(bool on) {
    g_adoption.store(on, std::memory_order_relaxed);
}

bool TreeAdoption() {
    return g_adoption.load(std::memory_order_relaxed);
}

DWORD AdoptedTreeCount() {
    return g_adopted.load(std::memory_order_relaxed);
}

// On success the object owns the tree and the caller's pointer is null. On false nothing has been
// changed and the tree is still the caller's, so it can be loaded another way. callsPlugIn passes
// on an answer found earlier; a negative value has it looked up here.
bool CMapObject::AdoptTree(CProperty*& tree, const RecordShape& shape, WORD module, WORD item,
                           int callsPlugIn) {
    if (m_pRoot != nullptr || tree == nullptr || !TreeAdoption() || !FixedShapeMatches(shape))
        return false;
    const CRITICAL_SECTION* lock = m_pDoc != nullptr ? m_pDoc->GetLock() : &EngineLock;
    // A tree under another lock would not be protected together with the rest of the map.
    if (tree->GetCriticalSection() != lock)
        return false;
    // What follows the fixed children: an attribute group, a stored
    // component of a plug-in whose library is not loaded, the stored values
    // for a component the plug-in makes, or nothing.
    // The fixed children and the one after them, in one hold of the lock.
    CProperty* children[MO_FIXED_COUNT + 1];
    const DWORD count = TreevalGetChildren(tree, 0, MO_FIXED_COUNT + 1, children);
    bool group = false, component = false, made = false;
    CModuleMng* mm = m_pDoc != nullptr ? m_pDoc->GetModuleManager() : nullptr;
    if (module == kStaticModuleId && GroupShapeMatches(shape, MO_FIXED_COUNT, item)) {
        group = true;
    } else if (module == kStaticModuleId) {
        return false; // a kind without a group is too rare to be worth a path
    } else if (CModuleMng::IsPlugInModule(module) && mm != nullptr) {
        // If the manager has no record of the module, known stays false and a stored component is
        // not adopted. The count test below then refuses the tree.
        bool known = false;
        if (callsPlugIn >= 0) {
            made = callsPlugIn != 0;
            known = true;
        } else {
            CriticalSectionLock guard(&EngineLock);
            const CModule* record = GetModuleRecord(mm->GetPlugInDescription(module));
            made = record != nullptr && record->m_hLibrary != nullptr;
            known = record != nullptr;
        }
        component = known && !made && count == MO_FIXED_COUNT + 1;
    }
    // (A group's own check covered the nodes to the record's end.)
    if (shape.partial && !made)
        return false; // cannot happen: the reader was told the plug-in makes it
    // With six fixed children, a component to be made allows six or seven children, since its
    // stored values may be missing. A group or a stored component needs exactly seven. Otherwise
    // the record must be six nodes and no more.
    if (made ? count > MO_FIXED_COUNT + 1
             : count != MO_FIXED_COUNT + (group || component ? 1 : 0) ||
                   (!group && !component && shape.nodes.size() != MO_FIXED_COUNT))
        return false;
    // No path below returns false, because ownership passes here and the caller could not take the
    // tree back.
    m_pRoot = tree;
    tree = nullptr;
    m_pRoot->SetAutoDelete(0);
    for (DWORD i = 0; i < MO_FIXED_COUNT; ++i)
        m_pFixed[i] = children[i];
    if (made) {
        // The stored values wait aside while the plug-in makes the
        // component in their place; then they are copied in as a load
        // copies them, and the status word is the stored one again.
        CProperty* stored = children[MO_FIXED_COUNT];
        // Auto-delete is off while the node is taken out, as its values are still to be copied. It
        // is turned on again further down, just before the delete.
        if (stored != nullptr) {
            stored->SetAutoDelete(0);
            m_pRoot->DeleteProperty(MO_FIXED_COUNT);
        }
        DWORD status = 0;
        GetStatus(status);
        CreateComponent(module, item);
        SetStatus(status);
        if (m_pComponent != nullptr && stored != nullptr)
            CopyPropertyValues(m_pComponent, stored, 0);
        // Or, not built at all, straight from the record.
        if (m_pComponent != nullptr && shape.partial) {
            CProperty scratch(m_pRoot->GetCriticalSection());
            size_t at = 0;
            // Finds the child after the fixed ones: seen counts 0 to 5 over those six and stops
            // the loop at the next node of depth 1. A record without one runs to the end and
            // nothing is copied.
            for (DWORD seen = 0; at < shape.nodes.size(); ++at)
                if (shape.nodes[at].depth == 1 && seen++ == MO_FIXED_COUNT)
                    break;
            if (at < shape.nodes.size())
                CopyStoredValues(m_pComponent, shape, at, scratch);
        }
        if (stored != nullptr) {
            stored->SetAutoDelete(1);
            delete stored;
        }
    }
    if (group) {
        m_pGroup = children[MO_FIXED_COUNT];
        m_pGroup->SetAutoDelete(0);
        m_nGroupIndex = MO_FIXED_COUNT;
        if (!GroupSummaryKept(shape, MO_FIXED_COUNT, item))
            RefreshSummary();
    }
    if (component) {
        // No plug-in object stands behind this component, so m_hObject stays null. Activate then
        // returns 0, and the destructor deletes the tree itself.
        m_pComponent = children[MO_FIXED_COUNT];
        m_pComponent->SetAutoDelete(0);
        m_pComponent->SetId(MO_FIXED_COUNT);
        m_pComponent->Expand(1);
        m_nComponentIndex = MO_FIXED_COUNT;
        if (mm->AddRefModule(module))
            m_bModuleRef = true;
    }
    g_adopted.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// With the library loaded, Create has made the component, and only the stored values go into it.
// Without the library the stored component is copied whole, so its data is still there for the
// next store.
void CMapObject::LoadComponent(const CProperty* tree, WORD module) {
    CModule* record = FindModuleRecord(module);
    if (record == nullptr)
        return;
    if (record->m_hLibrary != nullptr) {
        if (m_pComponent != nullptr && m_nComponentIndex >= 0)
            CopyPropertyValues(m_pComponent,
                               tree->GetProperty(static_cast<DWORD>(m_nComponentIndex)), 0);
        return;
    }
    // The root's present child count is the place the copy will get, and the stored component is
    // looked for at the same place. With only the six fixed children that is position 6 in both
    // trees.
    const DWORD position = m_pRoot->GetPropertyArraySize();
    const CProperty* stored = tree->GetProperty(position);
    if (stored == nullptr || m_pComponent != nullptr)
        return;
    CProperty* copy = stored->Duplicate();
    if (copy == nullptr)
        return;
    // The copy must share the tree's lock like every other node of the map.
    copy->SetCriticalSection(m_pRoot->GetCriticalSection(), true);
    copy->SetAutoDelete(0);
    // Until the root has taken the copy nobody else owns it, so on failure it is deleted here.
    if (m_pRoot->AddProperty(copy, 0) == PROP_NO_INDEX) {
        copy->SetAutoDelete(1);
        delete copy;
        return;
    }
    copy->SetId(position);
    copy->Expand(1);
    m_pComponent = copy;
    m_nComponentIndex = static_cast<int>(position);
    if (m_pDoc->GetModuleManager()->AddRefModule(module))
        m_bModuleRef = true;
}

// Refreshes the component or, without one, the group; the fixed children are left alone. The live
// index is used for the stored tree as well, so both need the same layout. A missing counterpart
// is skipped, and the result is 1 all the same.
int CMapObject::UpdateFromTree(const CProperty* tree) {
    if (tree == nullptr)
        return 1;
    auto update = [&](CProperty* live, int index) {
        const CProperty* stored =
            index >= 0 ? tree->GetProperty(static_cast<DWORD>(index)) : nullptr;
        if (live == nullptr || stored == nullptr)
            return;
        char* name = nullptr;
        if (stored->GetName(name) && name != nullptr)
            live->SetName(name);
        CProperty::FreeDescriptor(name);
        CValue* value = nullptr;
        if (stored->GetValue(value) && value != nullptr)
            live->SetValue(value);
        SyncPropertyTree(live, stored);
    };
    if (m_pComponent != nullptr)
        update(m_pComponent, m_nComponentIndex);
    else if (m_pGroup != nullptr)
        update(m_pGroup, m_nGroupIndex);
    return 1;
}

// Collects what a later call into the plug-in needs, without making the call. The three outputs
// are written only when everything was found.
int CMapObject::GetActivation(void*& handle, DWORD& cookie, void*& entry) const {
    if (m_hObject == nullptr)
        return 0;
    WORD module = 0, item = 0, parent = 0;
    DWORD id = 0;
    if (!GetType(module, item) || !GetParentKey(parent) || !GetId(id))
        return 0;
    CModule* record = FindModuleRecord(module);
    PFN_BrxActivateObject activate = record != nullptr ? record->ActivateObject() : nullptr;
    if (activate == nullptr)
        return 0;
    handle = m_hObject;
    // The parent's key goes into the upper half and the upper half of the id into the lower: key 3
    // and id 0x00050000 give 0x00030005.
    cookie = static_cast<DWORD>(parent) << 16 | id >> 16;
    entry = reinterpret_cast<void*>(activate);
    return 1;
}

// Returns 0 for an object without a plug-in handle, but 1 when there is a handle and no manager to
// activate it through.
int CMapObject::Activate() {
    if (m_hObject == nullptr)
        return 0;
    if (m_pDoc == nullptr || m_pDoc->GetModuleManager() == nullptr)
        return 1;
    void* handle = nullptr;
    void* entry = nullptr;
    DWORD cookie = 0;
    {
        // FindModuleRecord takes the lock again inside, which a critical section allows the same
        // thread. The block ends before the plug-in is called, so its code does not run under
        // EngineLock on account of this method.
        CriticalSectionLock lock(&EngineLock);
        if (!GetActivation(handle, cookie, entry))
            return 0;
    }
    return reinterpret_cast<PFN_BrxActivateObject>(entry)(handle, cookie) ? 1 : 0;
}

// The upper half of the property's id says who handles it: 1 the component, 2 the group, and
// otherwise the id names a fixed child. Thus 0x00020003 goes to the group as property 3. Only
// position and name can be set among the fixed children.
int CMapObject::SetProperty(CProperty* property, const CValue* value, int skip) {
    if (property == nullptr || value == nullptr)
        return 0;
    const DWORD id = property->GetId();
    switch (id >> 16) {
    case 1: {
        if (skip)
            return 0;
        WORD module = 0, item = 0;
        GetType(module, item);
        CModule* record = FindModuleRecord(module);
        if (record == nullptr)
            return 0;
        // Without its library the component is a plain copy, so the value goes straight into the
        // node. With it, the plug-in decides, and only an answer of 1 counts as done.
        if (record->m_hLibrary == nullptr)
            return property->SetValue(value);
        PFN_BrxSetObjectProperty set = record->SetObjectProperty();
        if (m_hObject == nullptr || set == nullptr)
            return 0;
        return set(m_hObject, property, const_cast<CValue*>(value)) == 1 ? 1 : 0;
    }
    case 2:
        return SetGroupProperty(id & 0xFFFF, value);
    default:
        break;
    }
    if (id == MO_X || id == MO_Y) {
        int v = 0, now = 0;
        if (!value->Get(PROP_SYNTAX_INT, v))
            return 0;
        // An unchanged value gives 0, just as a failure does, so a result of 1 means that
        // something was really set.
        if ((id == MO_X ? GetX(now) : GetY(now)) && now == v)
            return 0;
        return id == MO_X ? SetX(v) : SetY(v);
    }
    if (id == MO_NAME) {
        char* text = nullptr;
        if (!value->Get(PROP_SYNTAX_OCTETS, text))
            return 0;
        const std::string name = text != nullptr ? text : "";
        CProperty::FreeDescriptor(text);
        std::string now;
        if (GetName(now) && now == name)
            return 0;
        return SetName(name);
    }
    return 0;
}

// --- fixed children ---

int CMapObject::GetId(DWORD& id) const {
    return GetTreeId(m_pRoot, id);
}

int CMapObject::SetId(DWORD id) {
    return m_pRoot != nullptr ? m_pRoot->SetId(id) : 0;
}

int CMapObject::FixedInt(DWORD id, int& value) const {
    return GetNodeInt(Fixed(id), value);
}

// One integer holds both keys, the submap's own in the upper half and the parent's in the lower:
// 0x00020001 is submap 2 inside parent 1. Without a value the caller's key is left as it was.
int CMapObject::GetParentKey(WORD& key) const {
    int v = 0;
    if (!FixedInt(MO_KEYS, v))
        return 0;
    key = static_cast<WORD>(v & 0xFFFF);
    return 1;
}

// Reads the word first, so that the submap key in its upper half survives. A node that gives no
// value counts as 0.
int CMapObject::SetParentKey(WORD key) {
    CProperty* c = Fixed(MO_KEYS);
    int v = 0;
    if (c == nullptr)
        return 0;
    c->GetValue(PROP_SYNTAX_INT, v);
    return c->SetValue(PROP_SYNTAX_INT,
                       static_cast<int>((static_cast<DWORD>(v) & 0xFFFF0000) | key));
}

int CMapObject::GetSubmapKey(WORD& key) const {
    int v = 0;
    if (!FixedInt(MO_KEYS, v))
        return 0;
    key = static_cast<WORD>(static_cast<DWORD>(v) >> 16);
    return 1;
}

// The counterpart of SetParentKey: the lower half is kept. The key is widened to DWORD before the
// shift, because one of 0x8000 or more would overflow an int.
int CMapObject::SetSubmapKey(WORD key) {
    CProperty* c = Fixed(MO_KEYS);
    int v = 0;
    if (c == nullptr)
        return 0;
    c->GetValue(PROP_SYNTAX_INT, v);
    return c->SetValue(PROP_SYNTAX_INT, static_cast<int>((static_cast<DWORD>(v) & 0xFFFF) |
                                                         static_cast<DWORD>(key) << 16));
}

int CMapObject::SetParentSubmap(const CSubmap* submap) {
    WORD key = 0;
    if (submap == nullptr || !submap->GetSubmapKey(key))
        return 0;
    return SetParentKey(key);
}

// Module and item share one integer: 0x00030005 is item 5 of module 3. Both outputs are left alone
// when there is no value.
int CMapObject::GetType(WORD& module, WORD& item) const {
    int v = 0;
    if (!FixedInt(MO_TYPE, v))
        return 0;
    module = static_cast<WORD>(static_cast<DWORD>(v) >> 16);
    item = static_cast<WORD>(v & 0xFFFF);
    return 1;
}

int CMapObject::SetType(WORD module, WORD item) {
    CProperty* c = Fixed(MO_TYPE);
    return c != nullptr ? c->SetValue(PROP_SYNTAX_INT,
                                      static_cast<int>(static_cast<DWORD>(module) << 16 | item))
                        : 0;
}

int CMapObject::GetModuleId(WORD& module) const {
    WORD item = 0;
    return GetType(module, item);
}

int CMapObject::GetX(int& x) const {
    return FixedInt(MO_X, x);
}
int CMapObject::GetY(int& y) const {
    return FixedInt(MO_Y, y);
}

int CMapObject::SetX(int x) {
    CProperty* c = Fixed(MO_X);
    return c != nullptr ? c->SetValue(PROP_SYNTAX_INT, x) : 0;
}

int CMapObject::SetY(int y) {
    CProperty* c = Fixed(MO_Y);
    return c != nullptr ? c->SetValue(PROP_SYNTAX_INT, y) : 0;
}

int CMapObject::GetStatus(DWORD& status) const {
    int v = 0;
    if (!FixedInt(MO_STATUS, v))
        return 0;
    status = static_cast<DWORD>(v);
    return 1;
}

// Returns 0 both for a missing status and for one that already has this level; had tells the two
// apart, as ApplyEventStatus needs. Bits outside kStatusLevelMask are kept, and an equal word is
// not written again.
int CMapObject::SetStatusLevel(DWORD level, bool* had) {
    CProperty* c = Fixed(MO_STATUS);
    int v = 0;
    if (had != nullptr)
        *had = false;
    if (c == nullptr || !c->GetValue(PROP_SYNTAX_INT, v))
        return 0;
    if (had != nullptr)
        *had = true;
    const DWORD word = (static_cast<DWORD>(v) & ~kStatusLevelMask) | (level & kStatusLevelMask);
    if (word == static_cast<DWORD>(v))
        return 0;
    return c->SetValue(PROP_SYNTAX_INT, static_cast<int>(word));
}

int CMapObject::SetStatus(DWORD status) {
    CProperty* c = Fixed(MO_STATUS);
    return c != nullptr ? c->SetValue(PROP_SYNTAX_INT, static_cast<int>(status)) : 0;
}

int CMapObject::GetName(std::string& name) const {
    return GetNodeText(Fixed(MO_NAME), name);
}

std::string CMapObject::GetName() const {
    std::string name;
    GetName(name);
    return name;
}

int CMapObject::SetName(const std::string& name) {
    CProperty* c = Fixed(MO_NAME);
    if (c == nullptr)
        return 0;
    std::string text = name;
    // An empty name is replaced by the item type's name and a running number: "Router" and 4 would
    // give "Router4". That takes a manager and a type, so the type must be set first; without them
    // the old name stays and the result is 0.
    if (text.empty()) {
        CModuleMng* mm = m_pDoc != nullptr ? m_pDoc->GetModuleManager() : nullptr;
        WORD module = 0, item = 0;
        if (mm == nullptr || !GetType(module, item))
            return 0;
        text = mm->GetItemTypeName(module, item) + std::to_string(m_pDoc->NextAutoNameNumber());
    }
    c->SetValue(PROP_SYNTAX_OCTETS, text.c_str());
    // Label and flags are set along with each name, since FixedShapeMatches accepts only an
    // editable node called "Name".
    c->SetName("Name");
    c->SetFlags(kDisplayEditable, kDisplayMask);
    return 1;
}

int CMapObject::GetCategory() const {
    WORD module = 0, item = 0;
    return GetType(module, item) ? CategoryOfType(module, item) : 0;
}

int CMapObject::IsSubmap() const {
    WORD module = 0, item = 0;
    return m_pDoc != nullptr && GetType(module, item) && module == kInteractiveModuleId &&
                   item == kSubmapItem
               ? 1
               : 0;
}

bool CMapObject::IsStaticObject() const {
    WORD module = 0, item = 0;
    return GetType(module, item) && module == kStaticModuleId;
}

// White stands for an object that has no status word at all.
COLORREF CMapObject::GetStatusColor() const {
    DWORD status = 0;
    return GetStatus(status) ? StatusColor(status) : RGB(255, 255, 255);
}

int CMapObject::GetFirstChildPosition(int, Position&) const {
    return 0;
}
int CMapObject::GetNextChild(Position&, WORD&, IMapObject*&) const {
    return 0;
}

int CMapObject::AddProperty(CProperty* parent) {
    if (parent == nullptr || m_pRoot == nullptr)
        return 0;
    // AddProperty takes its pointer by reference and can set it, so it gets a copy and m_pRoot
    // stays as it is. The object goes on owning the tree.
    CProperty* root = m_pRoot;
    return parent->AddProperty(root, 0) != PROP_NO_INDEX ? 1 : 0;
}

// Only stores; on a loading archive it reads nothing and returns 1.
int CMapObject::SerializeRecord(plat::CArchive& ar, DWORD*, int) {
    if (!ar.IsStoring())
        return 1;
    if (m_pRoot == nullptr)
        return 0;
    // A tree that did not change since the last store gives the same record:
    // it is written again as it was. The mark is read before the tree is, so
    // a change made meanwhile is never taken for seen.
    const plat::ULONGLONG mark = CProperty::GetChangeMark(m_pRoot);
    // A mark of 0 can never match, so such a tree is always written anew. The root is compared
    // too, because the mark belongs to that one tree.
    if (mark != 0 && mark == m_recordMark && m_pRoot == m_recordRoot)
        return ar.Write(m_record.data(), static_cast<plat::UINT>(m_record.size())) && ar.IsOk() ? 1
                                                                                                : 0;
    // Forgotten before the new record is made, so that a failure below cannot leave an old mark
    // beside bytes that no longer fit.
    m_recordMark = 0;
    size_t size = 0;
    const std::string* record = MakeObjectRecord(m_pRoot, size);
    if (record == nullptr)
        return WriteObjectRecordByNodes(ar, m_pRoot);
    if (mark != 0) {
        // The record's length is size, not the string's own, so only that many bytes are kept and
        // written.
        m_record.assign(record->data(), size);
        m_recordMark = mark;
        m_recordRoot = m_pRoot;
    } else {
        // Without a mark the kept bytes could never be used again. The swap also gives their
        // memory back, which clear need not do.
        std::string().swap(m_record);
    }
    return ar.Write(record->data(), static_cast<plat::UINT>(size)) && ar.IsOk() ? 1 : 0;
}

CProperty* CMapObject::GetPropertyByPath(const std::string& path) const {
    // The leading :: picks the free function; without it the name would mean this member.
    return ::GetPropertyByPath(m_pRoot, path);
}
