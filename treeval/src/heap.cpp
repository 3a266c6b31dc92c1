// The library's globals: live sets, statistics, the common sections, buffer
// release, and what runs when the library is loaded and unloaded.
#include <cstring>
#include <mutex>

#include "internal.h"
#include "treeval/blocks.h"

using namespace plat;

namespace treeval_detail {
constinit LiveSet g_liveNodes;
// Holds values whose node is not pooled; a pooled node's value is marked by kValueLiveBit in its
// block header instead.
constinit LiveSet g_liveValues;

constinit thread_local ThreadStats t_stats __attribute__((tls_model("initial-exec")));

namespace {
// Threads that count, and what threads that are gone left behind.
constinit std::mutex g_statsMutex;
constinit ThreadStats* g_statsThreads = nullptr;
// Atomic because a thread in state 2 adds here without taking g_statsMutex.
constinit std::atomic<int64_t> g_statsRetired[kStatCount];

// Folds a thread's counters into the totals when the thread ends.
struct StatsRetirer {
    // Folding and unlinking happen under one hold of the mutex that StatTotals also takes, so a
    // reader finds this thread's counts either in the list or in the totals, not in both or
    // neither.
    ~StatsRetirer() {
        std::lock_guard<std::mutex> lock(g_statsMutex);
        ThreadStats& t = t_stats;
        for (int i = 0; i < kStatCount; ++i)
            g_statsRetired[i].fetch_add(t.v[i].load(std::memory_order_relaxed));
        if (t.prev)
            t.prev->next = t.next;
        else
            g_statsThreads = t.next;
        if (t.next)
            t.next->prev = t.prev;
        // Other thread-local destructors may still free nodes after this one; state 2 sends their
        // adds to the totals, since the list no longer reaches these counters.
        t.state = 2;
    }
};
} // namespace

void AddStatSlow(Stat which, int64_t delta) {
    ThreadStats& t = t_stats;
    if (t.state == 0) {
        // Constructed the first time the thread gets here, which schedules its destructor for
        // thread end.
        static thread_local StatsRetirer retirer;
        (void)retirer;
        std::lock_guard<std::mutex> lock(g_statsMutex);
        t.prev = nullptr;
        t.next = g_statsThreads;
        if (g_statsThreads)
            g_statsThreads->prev = &t;
        g_statsThreads = &t;
        t.state = 1;
    }
    // Tested again because a thread registered just above still has to count the delta that
    // brought it here.
    if (t.state == 1)
        t.v[which].store(t.v[which].load(std::memory_order_relaxed) + delta,
                         std::memory_order_relaxed);
    else
        g_statsRetired[which].fetch_add(delta, std::memory_order_relaxed);
}

// One thread's counter can be negative when it frees what another made: 3 made in A and 2 freed in
// B sum to 3 + (-2) = 1. The relaxed loads are no snapshot, so a sum taken during changes can be
// briefly off.
void StatTotals(int64_t out[kStatCount]) {
    std::lock_guard<std::mutex> lock(g_statsMutex);
    for (int i = 0; i < kStatCount; ++i)
        out[i] = g_statsRetired[i].load(std::memory_order_relaxed);
    for (ThreadStats* t = g_statsThreads; t; t = t->next)
        for (int i = 0; i < kStatCount; ++i)
            out[i] += t->v[i].load(std::memory_order_relaxed);
}
} // namespace treeval_detail

using treeval_detail::AddStat;

CRITICAL_SECTION CProperty::m_CommonCriticalSection;

// TreevalLoad already calls this; a second call needs a DestroyHeap in between, as a live section
// must not be initialized again.
int CProperty::CreateHeap() {
    InitializeCriticalSection(&m_CommonCriticalSection);
    return 1;
}

int CProperty::DestroyHeap() {
    DeleteCriticalSection(&m_CommonCriticalSection);
    return 1;
}

// Clears the caller's pointer, so a repeated call returns 0 and frees nothing. The name byte count
// is left alone.
int CProperty::FreeDescriptor(void*& buffer) {
    if (buffer == nullptr)
        return 0;
    treeval_detail::PoolFreeBuffer(buffer);
    buffer = nullptr;
    return 1;
}

void* CProperty::AllocateDescriptorLocal(size_t size) {
    void* p = treeval_detail::PoolNewBuffer(size);
    if (p)
        AddStat(treeval_detail::kStatNameBytes, static_cast<int64_t>(size));
    return p;
}

// The size must equal the one given to AllocateDescriptorLocal, or kStatNameBytes drifts.
void CProperty::FreeDescriptorLocal(void* buffer, size_t size) {
    if (buffer == nullptr)
        return;
    treeval_detail::PoolFreeBuffer(buffer);
    AddStat(treeval_detail::kStatNameBytes, -static_cast<int64_t>(size));
}

namespace {
// Saturates instead of wrapping: -1 gives 0, and 5000000000 gives 4294967295.
DWORD Clamp32(int64_t v) {
    if (v < 0)
        return 0;
    return v > static_cast<int64_t>(UINT32_MAX) ? UINT32_MAX : static_cast<DWORD>(v);
}
} // namespace

int CProperty::GetMemoryInfo(SPropertyMemInfo* info) {
    // The caller sets dwSize beforehand; on a mismatch nothing is written.
    if (info == nullptr || info->dwSize != sizeof(SPropertyMemInfo))
        return 0;
    int64_t totals[treeval_detail::kStatCount];
    treeval_detail::StatTotals(totals);
    int64_t nodes = totals[treeval_detail::kStatNodes];
    int64_t values = totals[treeval_detail::kStatValues];
    info->dwPropertyCount = Clamp32(nodes);
    // Multiplied in 64 bits, so a large product reaches Clamp32 intact.
    info->dwPropertyBytes = Clamp32(nodes * static_cast<int64_t>(sizeof(CProperty)));
    info->dwNameBytes = Clamp32(totals[treeval_detail::kStatNameBytes]);
    info->dwValueCount = Clamp32(values);
    info->dwValueBytes = Clamp32(values * static_cast<int64_t>(sizeof(CValue)));
    info->dwValueDataBytes = Clamp32(totals[treeval_detail::kStatValueDataBytes]);
    memset(info->dwReserved, 0, sizeof info->dwReserved);
    info->dwDescriptorCount = 0;
    return 1;
}

namespace {
// The common sections exist before any user of the library runs: the
// library's constructor runs before those of the objects that link it.
__attribute__((constructor)) void TreevalLoad() {
    CProperty::CreateHeap();
    CValue::CreateHeap();
}

// Tears down in the reverse order of TreevalLoad.
__attribute__((destructor)) void TreevalUnload() {
    CValue::DestroyHeap();
    CProperty::DestroyHeap();
}
} // namespace

// TreevalNewBlock passes its size straight to the pool, so the public limit has to move together
// with the pool's.
static_assert(kTreevalMaxBlock == treeval_detail::kMaxPoolBuffer);

void* TreevalNewBlock(size_t size) {
    return treeval_detail::PoolNewBuffer(size);
}

void TreevalFreeBlock(void* p) {
    treeval_detail::PoolFreeBuffer(p);
}
