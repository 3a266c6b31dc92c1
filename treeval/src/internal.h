#pragma once
// What the library's sources share: the live sets, the statistics, the node
// lock guard and access to the private fields of the exported classes.
#include <atomic>
#include <cstdint>
#include <cstdlib>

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

// Holds a node's lock (when it has one) for a scope. A walk that reaches a
// node guarded by the section it already holds skips the re-entry.
class NodeGuard {
public:
    explicit NodeGuard(const CProperty* node);
    // Skips the entry when the node's section is one the caller holds.
    NodeGuard(const CProperty* node, const plat::CRITICAL_SECTION* held,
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
    static plat::CRITICAL_SECTION* LockOf(const CProperty* n) {
        return n->m_pLock.load(std::memory_order_relaxed);
    }
    static CProperty* const* Children(const CProperty* n) { return n->m_ppChildren; }
    static plat::DWORD ChildCount(const CProperty* n) { return n->m_dwChildCount; }
    static const char16_t* Name(const CProperty* n) { return n->m_pName; }
    static plat::DWORD NameLength(const CProperty* n) { return n->m_dwNameLength; }
    static CValue*& Value(CProperty* n) { return n->m_pValue; }
    static const CValue* Value(const CProperty* n) { return n->m_pValue; }
    static plat::DWORD Flags(const CProperty* n) { return n->m_dwFlags; }
    static plat::DWORD Id(const CProperty* n) { return n->m_dwId; }
    static void SetIdFlags(CProperty* n, plat::DWORD id, plat::DWORD flags) {
        n->m_dwId = id;
        n->m_dwFlags = flags;
    }
    static void* AllocName(size_t bytes) { return CProperty::AllocateDescriptorLocal(bytes); }
    // Takes over a heap name of length units (terminated); frees the old one.
    static void AdoptName(CProperty* n, char16_t* name, plat::DWORD length);
    static bool AutoDelete(const CProperty* n) { return n->m_bState & CProperty::kAutoDelete; }
    // Destroys a child while its parent's section (held) is held.
    static void DestroyChild(CProperty* n, const plat::CRITICAL_SECTION* held) {
        n->Teardown(held);
        delete n;
    }
    // Appends an existing pointer under the caller's hold of n's lock.
    static bool Append(CProperty* n, CProperty* child);
    // Makes room for more children at once.
    static bool Reserve(CProperty* n, plat::DWORD more);

    static CValue::Data& Data(CValue* v) { return v->m_u; }
    static const CValue::Data& Data(const CValue* v) { return v->m_u; }
    static void SetSyntax(CValue* v, plat::BYTE syntax) { v->m_bSyntax = syntax; }
    static void* AllocValueData(size_t size) { return CValue::AllocateDescriptorLocal(size); }
    static void FreeValueData(void* p, size_t size) { CValue::FreeDescriptorLocal(p, size); }
    // Deep copy without the value section (the caller guards both values).
    static int CopyValue(CValue* to, const CValue* from);

    static plat::BYTE*& Buffer(CMemStreamBuffer& s) { return s.m_pBuffer; }
    static plat::DWORD& Size(CMemStreamBuffer& s) { return s.m_dwSize; }
    static plat::DWORD& Position(CMemStreamBuffer& s) { return s.m_dwPosition; }
};

} // namespace treeval_detail
