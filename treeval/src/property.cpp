// CProperty: node lifetime, locking, fields, values and children.
#include <algorithm>
#include <cstring>

#include "internal.h"
#include "utf.h"

using namespace plat;
using treeval_detail::Access;
using treeval_detail::AddStat;
using treeval_detail::g_liveNodes;
using treeval_detail::NodeGuard;
using treeval_detail::ResolveTree;
using treeval_detail::Touch;
using treeval_detail::TreeMark;

namespace {
constexpr DWORD kMaxLevel = 128;
} // namespace

namespace treeval_detail {

TreeMark g_sharedMark{1};

NodeGuard::NodeGuard(const CProperty* node) {
    m_section = m_cs = Access::LockOf(node);
    if (m_cs)
        EnterCriticalSection(m_cs);
}

CProperty* Access::NewChild(CRITICAL_SECTION* lock, std::atomic<uintptr_t>* tree) {
    CProperty* c = new CProperty(lock);
    if (c != nullptr)
        JoinNew(c, tree);
    return c;
}

bool Access::Reserve(CProperty* n, DWORD more) {
    uint64_t need = uint64_t{n->m_dwChildCount} + more;
    if (need <= n->m_dwChildCapacity)
        return true;
    if (need > 0x7FFFFFFF)
        return false;
    // Small arrays are pool buffers like names and texts (an event's four
    // children, freed by the thread that handles it); larger ones malloc's.
    const size_t bytes = static_cast<size_t>(need) * sizeof(CProperty*);
    CProperty** old = n->m_ppChildren;
    void* p;
    if (bytes > treeval_detail::kMaxPoolBuffer &&
        (old == nullptr || treeval_detail::KindOf(old) != treeval_detail::kKindBuffer)) {
        p = realloc(old, bytes);
        if (p == nullptr)
            return false;
    } else {
        p = treeval_detail::PoolNewBuffer(bytes);
        if (p == nullptr)
            return false;
        if (old != nullptr) {
            memcpy(p, old, n->m_dwChildCount * sizeof(CProperty*));
            treeval_detail::PoolFreeBuffer(old);
        }
    }
    n->m_ppChildren = static_cast<CProperty**>(p);
    n->m_dwChildCapacity = static_cast<DWORD>(need);
    return true;
}

bool Access::Append(CProperty* n, CProperty* child) {
    if (n->m_dwChildCount == n->m_dwChildCapacity) {
        // Doubling keeps appends amortised constant.
        DWORD more = n->m_dwChildCapacity ? n->m_dwChildCapacity : 4;
        if (!Reserve(n, more))
            return false;
    }
    n->m_ppChildren[n->m_dwChildCount++] = child;
    return true;
}

} // namespace treeval_detail

namespace {

// --- tree marks --------------------------------------------------------------
// Every node's word leads to its tree's root word (see CProperty::m_tree).
// A child attached to a tree and every node below it lead to that tree's root
// from then on; a child detached (and not destroyed) becomes a root of its
// own with a count higher than any it could have had. A node put into a
// second tree, or twice into one, and everything below it lead to the shared
// mark, which every tree's mark includes. Each word is written under its
// node's section, before the walk goes below it, so a walk ends even on a
// tree that holds itself.

// Counts of roots made by detaching start here, each above the last.
std::atomic<uint64_t> g_rootSeries{0};
constexpr unsigned kSeriesShift = 32; // changes a detached root may count before the next series

uintptr_t Word(const void* mark) {
    return reinterpret_cast<uintptr_t>(mark);
}

// Leads n and every node below it that led to from to to.
void Repoint(const CProperty* n, uintptr_t from, uintptr_t to, const CRITICAL_SECTION* held) {
    NodeGuard g(n, held);
    TreeMark* f = Access::TreeOf(n);
    if (f->load(std::memory_order_relaxed) != from)
        return; // shared (and all below it), or already done
    f->store(to, std::memory_order_release);
    CProperty* const* children = Access::Children(n);
    for (DWORD i = 0, k = Access::ChildCount(n); i < k; ++i)
        if (children[i])
            Repoint(children[i], from, to, g.Section());
}

// Leads n and everything below it to the shared mark.
void MakeShared(const CProperty* n, const CRITICAL_SECTION* held) {
    NodeGuard g(n, held);
    TreeMark* f = Access::TreeOf(n);
    const uintptr_t shared = Word(&treeval_detail::g_sharedMark);
    if (f->load(std::memory_order_relaxed) == shared)
        return;
    f->store(shared, std::memory_order_release);
    CProperty* const* children = Access::Children(n);
    for (DWORD i = 0, k = Access::ChildCount(n); i < k; ++i)
        if (children[i])
            MakeShared(children[i], g.Section());
}

// child was just put into parent's children; the caller holds parent's
// section (held).
void Attach(const CProperty* parent, const CProperty* child, const CRITICAL_SECTION* held) {
    TreeMark* into = ResolveTree(parent);
    {
        NodeGuard g(child, held);
        TreeMark* own = Access::TreeOf(child);
        if ((own->load(std::memory_order_relaxed) & treeval_detail::kMarkRoot) && own != into) {
            // A root: it and its nodes join the tree.
            own->store(Word(into), std::memory_order_release);
            CProperty* const* children = Access::Children(child);
            for (DWORD i = 0, k = Access::ChildCount(child); i < k; ++i)
                if (children[i])
                    Repoint(children[i], Word(own), Word(into), g.Section());
        } else {
            // Already in a tree (this one or another), or in itself.
            MakeShared(child, held);
        }
    }
    // Changes made below the child while the walk ran may have gone to its
    // old mark; these counts come after them.
    Touch(child);
    Touch(parent);
}

// child left its parent's children and lives on; the caller holds the
// parent's section (held).
void Detach(const CProperty* child, const CRITICAL_SECTION* held) {
    NodeGuard g(child, held);
    TreeMark* own = Access::TreeOf(child);
    const uintptr_t was = own->load(std::memory_order_relaxed);
    if ((was & treeval_detail::kMarkRoot) || was == Word(&treeval_detail::g_sharedMark))
        return;
    const uint64_t series = g_rootSeries.fetch_add(1, std::memory_order_relaxed) + 1;
    // Counted as read: the tree it left may have been read with it.
    own->store(static_cast<uintptr_t>((series << kSeriesShift) << 2) | treeval_detail::kMarkRead |
                   treeval_detail::kMarkRoot,
               std::memory_order_release);
    CProperty* const* children = Access::Children(child);
    for (DWORD i = 0, k = Access::ChildCount(child); i < k; ++i)
        if (children[i])
            Repoint(children[i], was, Word(own), g.Section());
    Touch(child);
}

// Destroys the auto-delete children in slots [from, count) and drops the
// slots; the caller holds the node's lock (section held). The others leave
// the tree as roots of their own. What the destroyed nodes held is taken off
// the statistics in counts.
void DropChildren(CProperty* const* children, DWORD from, DWORD count,
                  const CRITICAL_SECTION* held, treeval_detail::StatCounts& counts) {
    for (DWORD i = from; i < count; ++i) {
        CProperty* c = children[i];
        if (c == nullptr)
            continue;
        // The walk is bound by cache misses on the children: fetch ahead,
        // for writing, as they are torn down.
        if (i + 4 < count && children[i + 4])
            treeval_detail::PrefetchForWriting(reinterpret_cast<const char*>(children[i + 4]) -
                                                   treeval_detail::kHeaderBytes,
                                               sizeof(CProperty) + treeval_detail::kHeaderBytes);
        bool owned;
        {
            NodeGuard g(c, held);
            owned = Access::AutoDelete(c);
        }
        if (!owned)
            Detach(c, held);
        else if (Access::Pooled(c))
            Access::DestroyPooledChild(c, held, counts);
        else
            Access::DestroyChild(c, held);
    }
}

// The same, with the statistics taken off when the walk ends.
void DropChildren(CProperty* const* children, DWORD from, DWORD count,
                  const CRITICAL_SECTION* held) {
    treeval_detail::StatCounts counts;
    DropChildren(children, from, count, held, counts);
}

} // namespace

// Nodes come from the library's pools; a block of another size (a derived
// class) or one the pools cannot give comes from malloc, and its liveness is
// kept in the live set.
void* CProperty::operator new(size_t size) noexcept {
    if (size == sizeof(CProperty))
        if (void* p = treeval_detail::PoolNewNode())
            return p;
    return malloc(size);
}
void* CProperty::operator new(size_t size, const char*, int) noexcept {
    return operator new(size);
}
void CProperty::operator delete(void* p) noexcept {
    if (treeval_detail::KindOf(p) == treeval_detail::kKindNode)
        treeval_detail::PoolDeleteObject(p);
    else
        free(p);
}
void CProperty::operator delete(void* p, const char*, int) noexcept {
    operator delete(p);
}

CProperty::CProperty() {
    CommonConstructor(&m_CommonCriticalSection);
}

CProperty::CProperty(CRITICAL_SECTION* lock) {
    CommonConstructor(lock);
}

static_assert(alignof(CRITICAL_SECTION) > treeval_detail::kHeaderBits,
              "a node's header word keeps its section and two bits");

void CProperty::CommonConstructor(CRITICAL_SECTION* lock) {
    Access::InitFields(this, lock, kNodeSignature);
    m_value[Access::kValueSignatureAt] = 0;          // no value yet
    m_lRefCount.store(1, std::memory_order_relaxed); // AddRef from 0 to 1
    m_tree.store(treeval_detail::kMarkStep | treeval_detail::kMarkRoot,
                 std::memory_order_relaxed); // a root, one change counted, not read
    AddStat(treeval_detail::kStatNodes, 1);
    if (auto* header = treeval_detail::NodeHeader(this)) {
        m_bSignature = kPooledSignature;
        header->store(reinterpret_cast<uintptr_t>(lock) | treeval_detail::kLiveBit,
                      std::memory_order_release);
    } else {
        g_liveNodes.Insert(this);
    }
}

CProperty::~CProperty() {
    // A child destroyed by its parent has been torn down already.
    if (m_bSignature != 0)
        Teardown(nullptr);
}

void CProperty::Teardown(const CRITICAL_SECTION* held) {
    AddStat(treeval_detail::kStatNodes, -1);
    NodeGuard g(this, held);
    if (m_pName)
        EmptyName();
    Access::DropValue(this);
    if (m_ppChildren) {
        DropChildren(m_ppChildren, 0, m_dwChildCount, g.Section());
        treeval_detail::PoolFreeBuffer(m_ppChildren);
        m_ppChildren = nullptr;
        m_dwChildCount = m_dwChildCapacity = 0;
    }
    m_dwLong[0] = m_dwLong[1] = 0;
    // The node leaves the live set while its lock is still held: a thread
    // that holds the lock from CheckSignatureLock can still UnLock it, and
    // one waiting for the lock finds the node dead once it gets it.
    if (Access::Pooled(this))
        Access::HeaderOf(this)->store(0, std::memory_order_release);
    else
        g_liveNodes.Erase(this);
    m_bSignature = 0;
}

void treeval_detail::Access::DestroyPooledChild(CProperty* n, const CRITICAL_SECTION* held,
                                                StatCounts& counts) {
    TeardownCounted(n, held, counts);
    n->~CProperty();
    PoolDeleteObject(n);
}

void treeval_detail::Access::TeardownCounted(CProperty* n, const CRITICAL_SECTION* held,
                                             StatCounts& counts) {
    NodeGuard g(n, held);
    counts.Add(kStatNodes, -1);
    if (n->m_pName) {
        counts.Add(kStatNameBytes, -2 * (int64_t{n->m_dwNameLength} + 1));
        if (n->m_pName != n->m_szName)
            PoolFreeBuffer(n->m_pName);
        n->m_pName = nullptr;
    }
    if (CValue* v = Value(n)) {
        // As DropValue: the value is dead before its data goes.
        auto* h = HeaderOf(n);
        h->store(h->load(std::memory_order_relaxed) & ~kValueLiveBit, std::memory_order_release);
        counts.Add(kStatValues, -1);
        const CValue::Data& d = v->m_u;
        void* data = nullptr;
        size_t bytes = 0;
        switch (v->m_bSyntax) {
        case PROP_SYNTAX_BINARY:
            if (d.bin.length != kBorrowed) {
                data = d.bin.data;
                bytes = d.bin.length;
            }
            break;
        case PROP_SYNTAX_OCTETS:
            data = d.oct.text;
            bytes = d.oct.bytes;
            break;
        case PROP_SYNTAX_OID:
            data = d.oid.ids;
            bytes = size_t{d.oid.count} * 4;
            break;
        default:
            break;
        }
        if (data != nullptr) {
            PoolFreeBuffer(data);
            counts.Add(kStatValueDataBytes, -static_cast<int64_t>(bytes));
        }
        v->m_bSignature = 0;
    }
    if (CProperty** children = n->m_ppChildren) {
        DropChildren(children, 0, n->m_dwChildCount, g.Section(), counts);
        PoolFreeBuffer(children);
        n->m_ppChildren = nullptr;
    }
    // As Teardown: the node dies while its lock is still held.
    HeaderOf(n)->store(0, std::memory_order_release);
    n->m_bSignature = 0;
}

LONG CProperty::AddRef() {
    return m_lRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

LONG CProperty::Release() {
    LONG count = m_lRefCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0)
        delete this;
    return count;
}

// A pool node answers from its block header, which also mirrors its section;
// any other address from the live set.
int CProperty::CheckSignature(const CProperty* node) {
    if (node == nullptr)
        return 0;
    switch (treeval_detail::KindOf(node)) {
    case treeval_detail::kKindNode: {
        auto* header =
            treeval_detail::HeaderAt<treeval_detail::kNodeBlock, treeval_detail::kNodeBlocks>(node);
        return header && (header->load(std::memory_order_acquire) & 1) ? 1 : 0;
    }
    case treeval_detail::kKindNone:
        return g_liveNodes.Contains(node) ? 1 : 0;
    default:
        return 0;
    }
}

namespace {
// The section of a live node (null for a node without one); false for a null
// or dead node.
bool LiveSection(const CProperty* node, CRITICAL_SECTION*& cs) {
    cs = nullptr;
    if (node == nullptr)
        return false;
    switch (treeval_detail::KindOf(node)) {
    case treeval_detail::kKindNode: {
        auto* header =
            treeval_detail::HeaderAt<treeval_detail::kNodeBlock, treeval_detail::kNodeBlocks>(node);
        const uintptr_t h = header ? header->load(std::memory_order_acquire) : 0;
        cs = reinterpret_cast<CRITICAL_SECTION*>(h & ~treeval_detail::kHeaderBits);
        return (h & treeval_detail::kLiveBit) != 0;
    }
    case treeval_detail::kKindNone:
        return g_liveNodes.WithLive(node, [&] { cs = Access::LockOf(node); });
    default:
        return false;
    }
}
} // namespace

int CProperty::Lock(const CProperty* node) {
    CRITICAL_SECTION* cs;
    if (!LiveSection(node, cs))
        return 0;
    if (cs)
        EnterCriticalSection(cs);
    return 1;
}

int CProperty::UnLock(const CProperty* node) {
    CRITICAL_SECTION* cs;
    if (!LiveSection(node, cs))
        return 0;
    if (cs)
        LeaveCriticalSection(cs);
    return 1;
}

int CProperty::CheckSignatureLock(const CProperty* node) {
    if (node == nullptr)
        return 0;
    for (;;) {
        CRITICAL_SECTION* cs;
        if (!LiveSection(node, cs))
            return 0;
        if (cs)
            EnterCriticalSection(cs);
        CRITICAL_SECTION* now;
        const bool live = LiveSection(node, now);
        if (live && now == cs)
            return 1;
        if (cs)
            LeaveCriticalSection(cs);
        if (!live)
            return 0;
        // The node moved to another section while we waited: take that one.
    }
}

CRITICAL_SECTION* CProperty::GetCriticalSection() const {
    return Access::LockOf(this);
}

CRITICAL_SECTION* CProperty::GetCommonCriticalSection() {
    return &m_CommonCriticalSection;
}

int CProperty::SetCriticalSection(CRITICAL_SECTION* lock, bool recursive) {
    NodeGuard g(this);
    m_pLock.store(lock, std::memory_order_relaxed);
    if (Access::Pooled(this)) {
        auto* header = Access::HeaderOf(this);
        const uintptr_t bits =
            header->load(std::memory_order_relaxed) & treeval_detail::kHeaderBits;
        header->store(reinterpret_cast<uintptr_t>(lock) | bits, std::memory_order_release);
    }
    Touch(this);
    if (recursive)
        for (DWORD i = 0; i < m_dwChildCount; ++i)
            if (m_ppChildren[i])
                m_ppChildren[i]->SetCriticalSection(lock, true);
    return 1;
}

int CProperty::IsMultithreadProtected() const {
    return Access::LockOf(this) != nullptr ? 1 : 0;
}

int CProperty::SetId(DWORD id) {
    NodeGuard g(this);
    m_dwId = id;
    Touch(this);
    return 1;
}

DWORD CProperty::GetId() const {
    NodeGuard g(this);
    return m_dwId;
}

int CProperty::SetFlags(DWORD flags) {
    NodeGuard g(this);
    m_dwFlags = flags;
    Touch(this);
    return 1;
}

int CProperty::SetFlags(DWORD set, DWORD clear) {
    NodeGuard g(this);
    m_dwFlags = set | (m_dwFlags & ~clear);
    Touch(this);
    return 1;
}

DWORD CProperty::GetFlags() const {
    NodeGuard g(this);
    return m_dwFlags;
}

DWORD CProperty::GetFlags(DWORD mask) const {
    NodeGuard g(this);
    return m_dwFlags & mask;
}

int CProperty::SetReadOnly(DWORD level) {
    if (level > kMaxLevel)
        return 0;
    NodeGuard g(this);
    m_bReadOnly = static_cast<BYTE>(level);
    Touch(this);
    return 1;
}

int CProperty::SetHidden(DWORD level) {
    if (level > kMaxLevel)
        return 0;
    NodeGuard g(this);
    m_bHidden = static_cast<BYTE>(level);
    Touch(this);
    return 1;
}

DWORD CProperty::GetReadOnly() const {
    NodeGuard g(this);
    return m_bReadOnly;
}

DWORD CProperty::GetHidden() const {
    NodeGuard g(this);
    return m_bHidden;
}

int CProperty::SetAutoDelete(int on) {
    NodeGuard g(this);
    m_bState = static_cast<BYTE>(on ? (m_bState | kAutoDelete) : (m_bState & ~kAutoDelete));
    Touch(this);
    return 1;
}

int CProperty::IsAutoDelete() const {
    NodeGuard g(this);
    return (m_bState & kAutoDelete) ? 1 : 0;
}

int CProperty::Expand(int on) {
    NodeGuard g(this);
    if (m_dwChildCount == 0)
        return 0;
    m_bState = static_cast<BYTE>(on ? (m_bState | kExpanded) : (m_bState & ~kExpanded));
    Touch(this);
    return 1;
}

int CProperty::IsExpanded() const {
    NodeGuard g(this);
    return (m_bState & kExpanded) ? 1 : 0;
}

int CProperty::IsExpandable() const {
    NodeGuard g(this);
    for (DWORD i = 0; i < m_dwChildCount; ++i) {
        const CProperty* c = m_ppChildren[i];
        if (c == nullptr)
            continue;
        NodeGuard gc(c, g.Section());
        if (c->m_dwFlags != 0)
            return 1;
    }
    return 0;
}

int CProperty::SetPropertyLong(int which, DWORD_PTR value) {
    if (which != 1 && which != 2)
        return 0;
    NodeGuard g(this);
    m_dwLong[which - 1] = value;
    Touch(this);
    return 1;
}

int CProperty::GetPropertyLong(int which, DWORD_PTR& value) const {
    if (which != 1 && which != 2)
        return 0;
    NodeGuard g(this);
    value = m_dwLong[which - 1];
    return 1;
}

int CProperty::IsUnicode() {
    return 1;
}

// --- name ------------------------------------------------------------------

int CProperty::EmptyName() {
    if (m_pName == nullptr)
        return 0;
    if (m_pName == m_szName)
        AddStat(treeval_detail::kStatNameBytes, -2 * (int64_t{m_dwNameLength} + 1));
    else
        FreeDescriptorLocal(m_pName, 2 * (size_t{m_dwNameLength} + 1));
    m_pName = nullptr;
    m_dwNameLength = 0;
    return 1;
}

int CProperty::SetName(const char16_t* name) {
    if (name == nullptr)
        return 0;
    size_t length = treeval_detail::Length16(name);
    if (length > 0x7FFFFFFE)
        return 0;
    // A long name is copied before the lock is taken.
    char16_t* copy = nullptr;
    if (length >= kInlineName) {
        copy = static_cast<char16_t*>(treeval_detail::PoolNewBuffer(2 * (length + 1)));
        if (copy)
            memcpy(copy, name, 2 * length);
    }
    NodeGuard g(this);
    EmptyName();
    Touch(this);
    if (length < kInlineName) {
        memcpy(m_szName, name, 2 * length);
        copy = m_szName;
    }
    if (copy == nullptr)
        return 0;
    Access::SetName(this, copy, static_cast<DWORD>(length));
    return 1;
}

int CProperty::SetName(const char* name) {
    if (name == nullptr)
        return 0;
    size_t n = strlen(name);
    size_t length = treeval_detail::Utf16Length(name, n);
    if (length > 0x7FFFFFFE)
        return 0;
    // A long name is converted before the lock is taken.
    char16_t* copy = nullptr;
    if (length >= kInlineName) {
        copy = static_cast<char16_t*>(treeval_detail::PoolNewBuffer(2 * (length + 1)));
        if (copy)
            treeval_detail::Utf8ToUtf16(name, n, copy);
    }
    NodeGuard g(this);
    EmptyName();
    Touch(this);
    if (length < kInlineName) {
        treeval_detail::Utf8ToUtf16(name, n, m_szName);
        copy = m_szName;
    }
    if (copy == nullptr)
        return 0;
    Access::SetName(this, copy, static_cast<DWORD>(length));
    return 1;
}

int CProperty::GetName(char16_t*& name) const {
    NodeGuard g(this);
    if (m_pName == nullptr)
        return 0;
    size_t bytes = 2 * (size_t{m_dwNameLength} + 1);
    auto* copy = static_cast<char16_t*>(malloc(bytes));
    if (copy == nullptr)
        return 0;
    memcpy(copy, m_pName, bytes);
    name = copy;
    return 1;
}

int CProperty::GetName(char*& name) const {
    NodeGuard g(this);
    if (m_pName == nullptr)
        return 0;
    // Sized from the converted length, not from the UTF-16 one.
    size_t n = treeval_detail::Utf8Length(m_pName, m_dwNameLength);
    auto* copy = static_cast<char*>(malloc(n + 1));
    if (copy == nullptr)
        return 0;
    copy[treeval_detail::Utf16ToUtf8(m_pName, m_dwNameLength, copy)] = 0;
    name = copy;
    return 1;
}

// --- value -----------------------------------------------------------------

namespace {
// Runs set on the node's value, made (null) first when the node has none.
template <class F> int WithValue(CProperty* node, F&& set) {
    NodeGuard g(node);
    const bool had = Access::HasValue(node);
    const int r = set(Access::MakeValue(node));
    // A value's setters count their own changes; a refused one leaves a
    // value made just now, which is a change too.
    if (!had && r == 0)
        Touch(node);
    return r;
}
} // namespace

int CProperty::SetValue(int syntax, int value) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, value); });
}
int CProperty::SetValue(int syntax, DWORD value) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, value); });
}
int CProperty::SetValue(int syntax, LONGLONG value) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, value); });
}
int CProperty::SetValue(int syntax, ULONGLONG value) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, value); });
}
int CProperty::SetValue(int syntax, const char* text) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, text); });
}
int CProperty::SetValue(int syntax, const char16_t* text) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, text); });
}
int CProperty::SetValue(int syntax, const void* data, DWORD length, int copy) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, data, length, copy); });
}
int CProperty::SetValue(int syntax, propOid oid, int copy) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, oid, copy); });
}
int CProperty::SetValue(int syntax, BYTE b1, BYTE b2, BYTE b3, BYTE b4) {
    return WithValue(this, [&](CValue* v) { return v->Set(syntax, b1, b2, b3, b4); });
}

int CProperty::SetValue(const CValue* source) {
    NodeGuard g(this);
    CValue* own = Access::Value(this);
    Touch(this);
    // A node given its own value keeps it; any other source replaces it.
    if (own != nullptr && own == source)
        return own->Set(source);
    return Access::FreshValue(this)->Set(source);
}

// Hands out the node's own value: its setters count their changes on the
// node's tree (bytes or identifiers borrowed with copy 0 and changed in place
// are not seen).
int CProperty::GetValue(CValue*& value) const {
    NodeGuard g(this);
    value = Access::Value(this);
    return value ? 1 : 0;
}

namespace {
template <class F> int ReadValue(const CProperty* node, F&& get) {
    NodeGuard g(node);
    const CValue* value = Access::Value(node);
    return value ? get(value) : 0;
}
} // namespace

int CProperty::GetValue(int syntax, int& value) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, value); });
}
int CProperty::GetValue(int syntax, DWORD& value) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, value); });
}
int CProperty::GetValue(int syntax, LONGLONG& value) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, value); });
}
int CProperty::GetValue(int syntax, ULONGLONG& value) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, value); });
}
int CProperty::GetValue(int syntax, long long& value) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, value); });
}
int CProperty::GetValue(int syntax, unsigned long long& value) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, value); });
}
int CProperty::GetValue(int syntax, propOid& oid, int copy) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, oid, copy); });
}
int CProperty::GetValue(int syntax, BYTE*& data, DWORD& length, int copy) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, data, length, copy); });
}
int CProperty::GetValue(int syntax, char*& text) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, text); });
}
int CProperty::GetValue(int syntax, char16_t*& text) const {
    return ReadValue(this, [&](const CValue* v) { return v->Get(syntax, text); });
}

int CProperty::SetValueAsString(int syntax, const char* text) {
    return WithValue(this, [&](CValue* v) { return v->SetAsString(syntax, text); });
}
int CProperty::SetValueAsString(int syntax, const char16_t* text) {
    return WithValue(this, [&](CValue* v) { return v->SetAsString(syntax, text); });
}

namespace {
template <class Ch, class Fmt> int ValueText(const CProperty* node, Ch*& text, const Fmt* format) {
    text = nullptr;
    NodeGuard g(node);
    const CValue* value = Access::Value(node);
    if (value == nullptr)
        return 0;
    Ch* buffer = nullptr;
    DWORD cursor = 0;
    if (!value->GetAsString(buffer, cursor, format)) {
        free(buffer);
        return 0;
    }
    text = buffer;
    return 1;
}
} // namespace

int CProperty::GetValueAsString(char*& text, const char* format) const {
    return ValueText(this, text, format);
}

int CProperty::GetValueAsString(char16_t*& text, const char16_t* format) const {
    return ValueText(this, text, format);
}

int CProperty::GetValueSyntax() const {
    NodeGuard g(this);
    const CValue* value = Access::Value(this);
    return value ? value->GetSyntax() : 0;
}

int CProperty::IsValueSet() const {
    NodeGuard g(this);
    return Access::Value(this) ? 1 : 0;
}

int CProperty::EmptyValue() {
    return Access::DropValue(this) ? 1 : 0;
}

int CProperty::ClearValue() {
    NodeGuard g(this);
    Touch(this);
    return EmptyValue();
}

namespace {
// Copies src's value (and, recursive, those of the children in matching
// slots) into dst; dst's and src's sections are held or taken here.
int CopyValues(CProperty* dst, const CProperty* src, int recursive, const CRITICAL_SECTION* heldDst,
               const CRITICAL_SECTION* heldSrc) {
    NodeGuard gd(dst, heldDst);
    NodeGuard gs(src, gd.Section(), heldSrc);
    Touch(dst);
    const CValue* from = Access::Value(src);
    if (from != nullptr && from == Access::Value(dst))
        Access::CopyValue(Access::Value(dst), from); // a node's own value stays
    else if (CValue* to = Access::FreshValue(dst); from != nullptr)
        Access::CopyValue(to, from);
    if (recursive == 1) {
        DWORD n = std::min(Access::ChildCount(dst), Access::ChildCount(src));
        for (DWORD i = 0; i < n; ++i) {
            CProperty* a = Access::Children(dst)[i];
            const CProperty* b = Access::Children(src)[i];
            // An empty slot on either side is passed over, not an end.
            if (a && b)
                CopyValues(a, b, 1, gd.Section(), gs.Section());
        }
    }
    return from ? 1 : 0;
}
} // namespace

int CProperty::CopyValue(const CProperty* source, int recursive) {
    if (source == nullptr)
        return 0;
    return CopyValues(this, source, recursive, nullptr, nullptr);
}

// --- children --------------------------------------------------------------

DWORD CProperty::AddProperty(CProperty*& child, int create) {
    NodeGuard g(this);
    if (!create) {
        if (!Access::Append(this, child))
            return PROP_NO_INDEX;
        if (child != nullptr)
            Attach(this, child, g.Section());
        else
            Touch(this);
        return m_dwChildCount - 1;
    }
    CProperty* node = new CProperty(Access::LockOf(this));
    if (node != nullptr)
        Access::JoinNew(node, ResolveTree(this));
    if (node == nullptr || !Access::Append(this, node)) {
        delete node;
        child = nullptr;
        return PROP_NO_INDEX;
    }
    Touch(this);
    child = node;
    return m_dwChildCount - 1;
}

DWORD CProperty::AddProperty(CProperty*& child, DWORD flags, DWORD id) {
    NodeGuard g(this);
    DWORD index = AddProperty(child, 1);
    if (index != PROP_NO_INDEX) {
        child->m_dwFlags = flags;
        child->m_dwId = id;
        Touch(child);
    }
    return index;
}

int CProperty::DeleteProperty(DWORD index) {
    NodeGuard g(this);
    if (index >= m_dwChildCount)
        return 0;
    DropChildren(m_ppChildren, index, index + 1, g.Section());
    memmove(m_ppChildren + index, m_ppChildren + index + 1,
            (m_dwChildCount - index - 1) * sizeof(CProperty*));
    --m_dwChildCount;
    Touch(this);
    return 1;
}

int CProperty::DeleteAllPropertiesAboveIndex(DWORD index) {
    NodeGuard g(this);
    if (index < m_dwChildCount) {
        DropChildren(m_ppChildren, index, m_dwChildCount, g.Section());
        m_dwChildCount = index;
        Touch(this);
    }
    return 1;
}

CProperty* CProperty::ReplaceProperty(CProperty* child, DWORD index) {
    NodeGuard g(this);
    if (index >= m_dwChildCount || m_ppChildren[index] == nullptr)
        return nullptr;
    CProperty* old = m_ppChildren[index];
    m_ppChildren[index] = child;
    if (child != old) {
        Detach(old, g.Section());
        if (child != nullptr)
            Attach(this, child, g.Section());
    }
    Touch(this);
    return old;
}

int CProperty::ClearPropertyArray() {
    NodeGuard g(this);
    DropChildren(m_ppChildren, 0, m_dwChildCount, g.Section());
    m_dwChildCount = 0;
    Touch(this);
    return 1;
}

CProperty* CProperty::GetProperty(DWORD index) const {
    NodeGuard g(this);
    return index < m_dwChildCount ? m_ppChildren[index] : nullptr;
}

CProperty* CProperty::GetProperty(const DWORD* path, DWORD depth) const {
    if (path == nullptr || depth == 0)
        return nullptr;
    const CProperty* node = this;
    for (DWORD step = 0; step < depth && node; ++step)
        node = node->GetProperty(path[step]);
    return const_cast<CProperty*>(node);
}

DWORD CProperty::GetPropertyArraySize() const {
    NodeGuard g(this);
    return m_dwChildCount;
}

namespace {
const CProperty* FindLocal(const CProperty* node, const char16_t* name, size_t length,
                           const CRITICAL_SECTION* held) {
    NodeGuard g(node, held);
    const char16_t* own = Access::Name(node);
    if (own && Access::NameLength(node) == length && memcmp(own, name, length * 2) == 0)
        return node;
    CProperty* const* children = Access::Children(node);
    for (DWORD i = 0, n = Access::ChildCount(node); i < n; ++i)
        if (children[i])
            if (const CProperty* hit = FindLocal(children[i], name, length, g.Section()))
                return hit;
    return nullptr;
}
} // namespace

CProperty* CProperty::Find(const char16_t* name) const {
    if (name == nullptr)
        return nullptr;
    return const_cast<CProperty*>(FindLocal(this, name, treeval_detail::Length16(name), nullptr));
}

CProperty* CProperty::Find(const char* name) const {
    if (name == nullptr)
        return nullptr;
    size_t n = strlen(name);
    char16_t small[128];
    size_t units = treeval_detail::Utf16Length(name, n);
    char16_t* wide = units < 128 ? small : static_cast<char16_t*>(malloc((units + 1) * 2));
    if (wide == nullptr)
        return nullptr;
    wide[treeval_detail::Utf8ToUtf16(name, n, wide)] = 0;
    CProperty* hit = const_cast<CProperty*>(FindLocal(this, wide, units, nullptr));
    if (wide != small)
        free(wide);
    return hit;
}

namespace {
// A child guarded by a section of its own is read under that section, as
// GetVisible does.
DWORD VisibleCount(const CProperty* node, const CRITICAL_SECTION* held) {
    NodeGuard g(node, held);
    DWORD count = 0;
    CProperty* const* children = Access::Children(node);
    for (DWORD i = 0, n = Access::ChildCount(node); i < n; ++i) {
        const CProperty* c = children[i];
        if (c == nullptr)
            continue;
        bool expanded;
        {
            NodeGuard gc(c, g.Section());
            if (Access::Flags(c) == 0)
                continue;
            expanded = Access::Expanded(c);
        }
        ++count;
        if (expanded)
            count += VisibleCount(c, g.Section());
    }
    return count;
}
} // namespace

DWORD CProperty::GetVisibleCountLocal() const {
    return VisibleCount(this, Access::LockOf(this));
}

DWORD CProperty::GetVisibleCount() const {
    return VisibleCount(this, nullptr);
}

CProperty* CProperty::GetVisibleLocal(DWORD& index, DWORD& level, DWORD depth) const {
    NodeGuard g(this);
    for (DWORD i = 0; i < m_dwChildCount; ++i) {
        CProperty* c = m_ppChildren[i];
        if (c == nullptr)
            continue;
        NodeGuard gc(c, g.Section());
        if (c->m_dwFlags == 0)
            continue;
        if (index == 0) {
            level = depth;
            return c;
        }
        --index;
        if (c->m_bState & kExpanded)
            if (CProperty* hit = c->GetVisibleLocal(index, level, depth + 1))
                return hit;
    }
    return nullptr;
}

CProperty* CProperty::GetVisible(DWORD index, DWORD& level) const {
    DWORD remaining = index;
    DWORD depth = 0;
    CProperty* hit = GetVisibleLocal(remaining, depth, 0);
    if (hit)
        level = depth;
    return hit;
}

namespace {
CProperty* DuplicateLocal(const CProperty* src, const CRITICAL_SECTION* held, TreeMark* tree) {
    CProperty* copy = new CProperty;
    if (copy == nullptr)
        return nullptr;
    if (tree != nullptr)
        Access::JoinNew(copy, tree);
    else
        tree = Access::TreeOf(copy);
    NodeGuard g(src, held);
    bool ok = true;
    if (const CValue* v = Access::Value(src))
        ok = Access::CopyValue(Access::MakeValue(copy), v) != 0;
    if (ok && Access::Name(src)) {
        // The UTF-16 name is copied as it is, so Find by the same name
        // matches the copy.
        DWORD length = Access::NameLength(src);
        char16_t* room = Access::NameRoom(copy, length);
        ok = room != nullptr;
        if (ok) {
            memcpy(room, Access::Name(src), 2 * size_t{length});
            Access::SetName(copy, room, length);
        }
    }
    Access::SetIdFlags(copy, Access::Id(src), Access::Flags(src));
    CProperty* const* children = Access::Children(src);
    for (DWORD i = 0, n = Access::ChildCount(src); ok && i < n; ++i) {
        // Empty slots are passed over; every later child is still copied.
        if (children[i] == nullptr)
            continue;
        CProperty* child = DuplicateLocal(children[i], g.Section(), tree);
        ok = child != nullptr && Access::Append(copy, child);
        if (!ok)
            delete child;
    }
    if (!ok) {
        delete copy;
        return nullptr;
    }
    return copy;
}
} // namespace

CProperty* CProperty::Duplicate() const {
    return DuplicateLocal(this, nullptr, nullptr);
}

ULONGLONG CProperty::GetChangeMark(const CProperty* root) {
    if (root == nullptr)
        return 0;
    TreeMark* own = Access::TreeOf(root);
    uintptr_t word = own->load(std::memory_order_acquire);
    if (!(word & treeval_detail::kMarkRoot))
        return 0;
    // Marked read before the caller reads the tree, so that every later
    // change moves the count (see Touch).
    while (!(word & treeval_detail::kMarkRead))
        if (own->compare_exchange_weak(word, word | treeval_detail::kMarkRead,
                                       std::memory_order_acq_rel, std::memory_order_acquire)) {
            word |= treeval_detail::kMarkRead;
            break;
        } else if (!(word & treeval_detail::kMarkRoot)) {
            return 0; // attached to another tree meanwhile
        }
    TreeMark& shared = treeval_detail::g_sharedMark;
    uintptr_t sharedWord = shared.load(std::memory_order_acquire);
    if (!(sharedWord & treeval_detail::kMarkRead))
        sharedWord = shared.fetch_or(treeval_detail::kMarkRead, std::memory_order_acq_rel);
    // Both counts only grow, so their sum is equal only while both are.
    return (word >> 2) + (sharedWord >> 2);
}
