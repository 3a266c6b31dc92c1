#pragma once
// What the library's sources share: the live sets, the statistics, the node
// lock guard and access to the private fields of the exported classes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "liveset.h"
#include "pool.h"
#include "treeval/treeval.h"

namespace treeval_detail {

// The length word of binary bytes that a value borrows from its caller.
inline constexpr plat::DWORD kBorrowed = 0xFFFFFFFF;

extern LiveSet g_liveNodes;
extern LiveSet g_liveValues;

// The counters behind SPropertyMemInfo. Object bytes are derived from the
// counts when read. Each thread adds into counters of its own (no shared
// cache line on the paths that make and destroy nodes); a read sums them.
enum Stat { kStatNodes, kStatNameBytes, kStatValues, kStatValueDataBytes, kStatCount };

struct ThreadStats {
    std::atomic<int64_t> v[kStatCount] = {};
    ThreadStats* next = nullptr;
    ThreadStats* prev = nullptr;
    int state = 0; // 0 new, 1 counting here, 2 thread gone (adds go to the totals)
};
extern constinit thread_local ThreadStats t_stats __attribute__((tls_model("initial-exec")));
void AddStatSlow(Stat which, int64_t delta);
// Totals over every thread, live or gone.
void StatTotals(int64_t out[kStatCount]);

inline void AddStat(Stat which, int64_t delta) {
    ThreadStats& t = t_stats;
    if (__builtin_expect(t.state != 1, 0)) {
        AddStatSlow(which, delta);
        return;
    }
    // Only this thread writes its counters; readers load them.
    t.v[which].store(t.v[which].load(std::memory_order_relaxed) + delta, std::memory_order_relaxed);
}

// What one walk (a read, a teardown) adds to the statistics, added once
// when it ends.
struct StatCounts {
    int64_t v[kStatCount] = {};
    StatCounts() = default;
    StatCounts(const StatCounts&) = delete;
    StatCounts& operator=(const StatCounts&) = delete;
    ~StatCounts() {
        for (int i = 0; i < kStatCount; ++i)
            if (v[i] != 0)
                AddStat(static_cast<Stat>(i), v[i]);
    }
    void Add(Stat which, int64_t n) { v[which] += n; }
};

// Holds a node's lock (when it has one) for a scope. A walk that reaches a
// node guarded by the section it already holds skips the re-entry.
class NodeGuard {
public:
    explicit NodeGuard(const CProperty* node);
    // Skips the entry when the node's section is one the caller holds.
    // Inline: a walk asks this of every node it passes.
    inline NodeGuard(const CProperty* node, const plat::CRITICAL_SECTION* held,
                     const plat::CRITICAL_SECTION* held2 = nullptr);
    ~NodeGuard() {
        if (m_cs)
            plat::LeaveCriticalSection(m_cs);
    }
    NodeGuard(const NodeGuard&) = delete;
    NodeGuard& operator=(const NodeGuard&) = delete;
    // The section this node is guarded by (held by the caller now).
    const plat::CRITICAL_SECTION* Section() const { return m_section; }

private:
    plat::CRITICAL_SECTION* m_cs = nullptr; // entered here; left on exit
    const plat::CRITICAL_SECTION* m_section = nullptr;
};

struct Access {
    static std::atomic<uintptr_t>* TreeOf(const CProperty* n) {
        return &const_cast<CProperty*>(n)->m_tree;
    }
    // Makes n part of the tree whose root word is tree (n is new, unseen by
    // other threads).
    static void JoinNew(CProperty* n, std::atomic<uintptr_t>* tree) {
        n->m_tree.store(reinterpret_cast<uintptr_t>(tree), std::memory_order_relaxed);
    }
    static plat::CRITICAL_SECTION* LockOf(const CProperty* n) {
        return n->m_pLock.load(std::memory_order_relaxed);
    }
    static CProperty* const* Children(const CProperty* n) { return n->m_ppChildren; }
    static plat::DWORD ChildCount(const CProperty* n) { return n->m_dwChildCount; }
    static const char16_t* Name(const CProperty* n) { return n->m_pName; }
    static plat::DWORD NameLength(const CProperty* n) { return n->m_dwNameLength; }
    // Where the in-node value keeps its signature byte. The value's presence
    // is that byte (0 when the node has no value), not a bit of m_bState:
    // m_bState is read under a parent's section (AutoDelete) while a thread
    // holding the node's own section makes or drops its value.
    static constexpr size_t kValueSignatureAt = offsetof(CValue, m_bSignature);
    static bool HasValue(const CProperty* n) { return n->m_value[kValueSignatureAt] != 0; }
    // The node's value, made in the node; null when it has none.
    static CValue* Value(const CProperty* n) {
        if (!HasValue(n))
            return nullptr;
        return std::launder(reinterpret_cast<CValue*>(const_cast<unsigned char*>(n->m_value)));
    }
    // Where a node's value sits, from the start of the node.
    static constexpr size_t kValueOffset = offsetof(CProperty, m_value);
    // Read while the node lives (its signature is cleared at its end).
    static bool Pooled(const CProperty* n) {
        return n->m_bSignature == CProperty::kPooledSignature;
    }
    // The pool block header of a pooled node.
    static std::atomic<uintptr_t>* HeaderOf(const CProperty* n) {
        return reinterpret_cast<std::atomic<uintptr_t>*>(reinterpret_cast<uintptr_t>(n) -
                                                         kHeaderBytes);
    }
    // The node's value, made (empty) when it has none.
    static CValue* MakeValue(CProperty* n) {
        if (CValue* v = Value(n))
            return v;
        auto* v = ::new (static_cast<void*>(n->m_value)) CValue(CValue::InNode{});
        AddStat(kStatValues, 1);
        if (Pooled(n)) {
            auto* h = HeaderOf(n);
            h->store(h->load(std::memory_order_relaxed) | kValueLiveBit, std::memory_order_release);
        } else {
            g_liveValues.Insert(v);
        }
        return v;
    }
    // A new empty value in place of the old one, if any.
    static CValue* FreshValue(CProperty* n) {
        if (CValue* v = Value(n)) {
            v->Empty();
            v->m_bCtlType = 0;
            return v;
        }
        return MakeValue(n);
    }
    // Ends the node's value; false when it had none.
    static bool DropValue(CProperty* n) {
        CValue* v = Value(n);
        if (v == nullptr)
            return false;
        if (Pooled(n)) {
            auto* h = HeaderOf(n);
            h->store(h->load(std::memory_order_relaxed) & ~kValueLiveBit,
                     std::memory_order_release);
        } else {
            g_liveValues.Erase(v);
        }
        AddStat(kStatValues, -1);
        // Only these hold data (unknown codes are never stored).
        if (v->m_bSyntax >= PROP_SYNTAX_BINARY && v->m_bSyntax != PROP_SYNTAX_IPADDR)
            v->Empty();
        v->m_bSignature = 0; // the node has no value from here
        return true;
    }
    static plat::DWORD Flags(const CProperty* n) { return n->m_dwFlags; }
    static plat::DWORD Id(const CProperty* n) { return n->m_dwId; }
    static void SetIdFlags(CProperty* n, plat::DWORD id, plat::DWORD flags) {
        n->m_dwId = id;
        n->m_dwFlags = flags;
    }
    // Room for a name of at most units code units and its terminator (in
    // the node when it fits), after the old name is dropped; null when out
    // of memory.
    static char16_t* NameRoom(CProperty* n, size_t units) {
        if (n->m_pName)
            n->EmptyName();
        return FreshNameRoom(n, units);
    }
    // Makes the room from NameRoom the node's name of units code units.
    static void SetName(CProperty* n, char16_t* room, plat::DWORD units) {
        SetFreshName(n, room, units);
        AddStat(kStatNameBytes, 2 * (int64_t{units} + 1));
    }
    // A new node guarded by lock, for a tree being read (one call a node),
    // part of the tree whose root word is tree.
    static CProperty* NewChild(plat::CRITICAL_SECTION* lock, std::atomic<uintptr_t>* tree);
    // A node made in a pool block for a tree being read, with an empty value
    // (see CProperty's Fresh constructor; the caller counts both).
    static CProperty* MakeFresh(void* block, plat::CRITICAL_SECTION* lock, uintptr_t tree) {
        return ::new (block) CProperty(CProperty::Fresh{}, lock, tree);
    }
    // The value of a node that has one.
    static CValue* ValueIn(CProperty* n) {
        return std::launder(reinterpret_cast<CValue*>(n->m_value));
    }
    // Room for the name of a node that has none yet (see NameRoom); the
    // caller counts its bytes.
    static char16_t* FreshNameRoom(CProperty* n, size_t units) {
        if (units < CProperty::kInlineName)
            return n->m_szName;
        return static_cast<char16_t*>(PoolNewBuffer(2 * (units + 1)));
    }
    // Makes that room the name of units code units (not counted).
    static void SetFreshName(CProperty* n, char16_t* room, plat::DWORD units) {
        room[units] = 0;
        n->m_pName = room;
        n->m_dwNameLength = units;
    }
    static void SetCtlType(CValue* v, plat::BYTE type) { v->m_bCtlType = type; }
    // The fields every new node starts with, its value, count and tree
    // word aside.
    static void InitFields(CProperty* n, plat::CRITICAL_SECTION* lock, plat::BYTE signature) {
        n->m_pLock.store(lock, std::memory_order_relaxed);
        n->m_pName = nullptr;
        n->m_ppChildren = nullptr;
        n->m_dwLong[0] = n->m_dwLong[1] = 0;
        n->m_dwNameLength = 0;
        n->m_dwFlags = 2;
        n->m_dwId = 0;
        n->m_dwChildCount = 0;
        n->m_dwChildCapacity = 0;
        n->m_bState = CProperty::kAutoDelete;
        n->m_bReadOnly = 0;
        n->m_bHidden = 0;
        n->m_bSignature = signature;
    }
    static bool AutoDelete(const CProperty* n) { return n->m_bState & CProperty::kAutoDelete; }
    static bool Expanded(const CProperty* n) { return n->m_bState & CProperty::kExpanded; }
    // Destroys a pool node that is a child while its parent's section
    // (held) is held, as DestroyChild does, with the statistics it and its
    // subtree free added into counts (by Stat) instead, and no change
    // counted: the parent counts the one change.
    static void DestroyPooledChild(CProperty* n, const plat::CRITICAL_SECTION* held,
                                   StatCounts& counts);
    // Its teardown: what Teardown does for a pool node, counted so.
    static void TeardownCounted(CProperty* n, const plat::CRITICAL_SECTION* held,
                                StatCounts& counts);
    // Destroys a child while its parent's section (held) is held.
    static void DestroyChild(CProperty* n, const plat::CRITICAL_SECTION* held) {
        const bool pooled = Pooled(n);
        n->Teardown(held);
        n->~CProperty();
        if (pooled)
            PoolDeleteObject(n);
        else
            CProperty::operator delete(n);
    }
    // Appends an existing pointer under the caller's hold of n's lock.
    static bool Append(CProperty* n, CProperty* child);
    // Appends where Reserve made room.
    static void AppendReserved(CProperty* n, CProperty* child) {
        n->m_ppChildren[n->m_dwChildCount++] = child;
    }
    // Makes room for more children at once.
    static bool Reserve(CProperty* n, plat::DWORD more);

    static CValue::Data& Data(CValue* v) { return v->m_u; }
    static const CValue::Data& Data(const CValue* v) { return v->m_u; }
    static void SetSyntax(CValue* v, plat::BYTE syntax) { v->m_bSyntax = syntax; }
    static int SetUtf8(CValue* v, const char* text, size_t n, bool ascii) {
        return v->SetUtf8(text, n, ascii);
    }
    static void* AllocValueData(size_t size) { return CValue::AllocateDescriptorLocal(size); }
    static void FreeValueData(void* p, size_t size) { CValue::FreeDescriptorLocal(p, size); }
    // Deep copy without the value section (the caller guards both values).
    static int CopyValue(CValue* to, const CValue* from);

    static plat::BYTE*& Buffer(CMemStreamBuffer& s) { return s.m_pBuffer; }
    static plat::DWORD& Size(CMemStreamBuffer& s) { return s.m_dwSize; }
    static plat::DWORD& Position(CMemStreamBuffer& s) { return s.m_dwPosition; }
};

// The change mark every node of a tree leads to (see CProperty::m_tree).
using TreeMark = std::atomic<uintptr_t>;

// The mark of the trees of nodes that sit in more than one tree.
extern TreeMark g_sharedMark;

// A root's word: the count of changes shifted left by two, bit 1 set while
// the mark has been read (CProperty::GetChangeMark) since it last moved, and
// bit 0 set. Any other node's word is the address of its root's word.
inline constexpr uintptr_t kMarkRoot = 1;
inline constexpr uintptr_t kMarkRead = 2;
inline constexpr uintptr_t kMarkStep = 4;

// Counts one change on the tree n is in. The count only has to move when
// someone read the mark since it last moved: nobody holds the value before,
// so nobody can take the tree for unchanged. A change made under a node's
// section is counted under that section, and a reader of the mark reads the
// tree's nodes under their sections after marking the word read: either the
// reader's walk comes after the change and sees it, or the mark was read
// before this load and the count moves. A node's word is read under its
// section; the word it leads to is a root's, which lives while n is in its
// tree. A root that is attached meanwhile turns into a pointer: the count
// then follows it.
inline void Touch(const CProperty* n) {
    TreeMark* f = Access::TreeOf(n);
    uintptr_t t = f->load(std::memory_order_acquire);
    for (;;) {
        if (t & kMarkRoot) {
            if (!(t & kMarkRead))
                return;
            if (f->compare_exchange_weak(t, (t & ~kMarkRead) + kMarkStep, std::memory_order_acq_rel,
                                         std::memory_order_acquire))
                return;
        } else {
            f = reinterpret_cast<TreeMark*>(t);
            t = f->load(std::memory_order_acquire);
        }
    }
}

// The root word of the tree n is in (n's own word when n is a root).
inline TreeMark* ResolveTree(const CProperty* n) {
    TreeMark* f = Access::TreeOf(n);
    for (uintptr_t t = f->load(std::memory_order_acquire); !(t & 1);
         t = f->load(std::memory_order_acquire))
        f = reinterpret_cast<TreeMark*>(t);
    return f;
}

inline NodeGuard::NodeGuard(const CProperty* node, const plat::CRITICAL_SECTION* held,
                            const plat::CRITICAL_SECTION* held2) {
    plat::CRITICAL_SECTION* cs = Access::LockOf(node);
    m_section = cs;
    if (cs && cs != held && cs != held2) {
        m_cs = cs;
        plat::EnterCriticalSection(cs);
    }
}

} // namespace treeval_detail
