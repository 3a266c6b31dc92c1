#include "pool.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <time.h>

#include "platform/sanitizers.h"

#if HV_ADDRESS_SANITIZER
#define TREEVAL_ASAN 1
#endif
#ifdef TREEVAL_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace treeval_detail {

constinit std::atomic<std::atomic<uint8_t>*> g_spanMap[size_t{1} << 15] = {};

namespace {

// Classes: nodes, values, then buffers by size.
constexpr size_t kBufferSizes[] = {16, 24, 32, 48, 64, 96, 128, 192, 256};
constexpr unsigned kNodeClass = 0;
constexpr unsigned kValueClass = 1;
constexpr unsigned kFirstBufferClass = 2;
constexpr unsigned kClasses = kFirstBufferClass + sizeof kBufferSizes / sizeof kBufferSizes[0];
static_assert(kBufferSizes[sizeof kBufferSizes / sizeof kBufferSizes[0] - 1] == kMaxPoolBuffer);

// Classes by (size + 7) / 8 for sizes up to kMaxPoolBuffer.
struct ClassTable {
    uint8_t of[kMaxPoolBuffer / 8 + 1];
    constexpr ClassTable() : of() {
        unsigned c = 0;
        for (size_t i = 0; i <= kMaxPoolBuffer / 8; ++i) {
            while (kBufferSizes[c] < i * 8)
                ++c;
            of[i] = static_cast<uint8_t>(kFirstBufferClass + c);
        }
    }
};
constexpr ClassTable kClassOf;

constexpr size_t BlockSize(unsigned cls) {
    return cls == kNodeClass    ? kNodeBlock
           : cls == kValueClass ? kValueBlock
                                : kBufferSizes[cls - kFirstBufferClass];
}
constexpr uint8_t KindOfClass(unsigned cls) {
    return cls == kNodeClass ? kKindNode : cls == kValueClass ? kKindValue : kKindBuffer;
}

// A free block keeps the link to the next one just past the header word, so
// that a freed node or value keeps its header (0) for the checks.
constexpr size_t kLink = kHeaderBytes;
inline void*& Link(void* block) {
    return *reinterpret_cast<void**>(static_cast<char*>(block) + kLink);
}

// Marks the block's body inaccessible while it is free (AddressSanitizer
// builds only); the header word and the link stay readable.
inline void PoisonFree(void* block, size_t size) {
#ifdef TREEVAL_ASAN
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + kLink + sizeof(void*),
                              size - kLink - sizeof(void*));
#else
    (void)block;
    (void)size;
#endif
}
inline void UnpoisonBlock(void* block, size_t size) {
#ifdef TREEVAL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, size);
#else
    (void)block;
    (void)size;
#endif
}

struct Pool;

enum SpanState : uint8_t { kCurrent, kAvailable, kFull };

struct Span {
    // Fixed while the span is in use; other threads read these on every
    // block they free here.
    Pool* pool;
    uint32_t blockSize;
    uint32_t blockCount;
    uint8_t cls;
    // The owner's, seldom written.
    Span* sparePrev; // in the pool's spare list, oldest first
    Span* spareNext;
    uint64_t emptiedMs;
    // The owner's, written on every block made or freed: on a line of their
    // own, or each free by another thread would take it from the owner.
    alignas(64) SpanState state;
    bool spare;      // empty, in the pool's spare list
    uint32_t used;   // blocks out and not yet back on the free list
    uint32_t carved; // blocks taken from the untouched end so far
    void* free;
    Span* prev; // in the class's list of spans with free blocks
    Span* next;
    Span* queueNext; // in the owner's queue of spans with remote frees
    // Blocks freed by other threads, linked; bit 0 set while the span is in
    // its pool's queue (set by the push that finds the list empty).
    alignas(64) std::atomic<uintptr_t> remote;
};
static_assert(sizeof(Span) <= kSpanHeader);

// Free blocks kept per class by the pool's thread, as an array of
// addresses: making and freeing a block touch only the array, never the
// block (whose lines may sit in the cache of another core that freed it).
// A cached block still counts as used in its span; it goes back to its
// span when the cache overflows or the thread ends.
constexpr uint32_t kCacheSlots = 256;
// Blocks moved from the current span into an empty cache at once.
constexpr uint32_t kRefill = 32;
// How many blocks ahead a block is fetched for writing.
constexpr uint32_t kWriteAhead = 4;

struct ClassState {
    Span* current = nullptr;
    Span* available = nullptr; // spans with free blocks, besides the current one
    uint32_t cached = 0;
    void* cache[kCacheSlots];
};

// Blocks another thread freed into one pool's spans, handed back as an array
// of addresses: the freer never writes into a block or its span, and the
// owner takes them without reading the blocks.
constexpr uint32_t kBatchBlocks = 125;
struct Batch {
    Batch* next;
    Batch* prev; // while waiting with the owner
    uint32_t count;
    uint32_t takenMs; // when its owner took it (wraps)
    void* block[kBatchBlocks];
};

// An empty span stays with its pool this long before its pages go back to
// the system (at the pool's next span change, or when its thread ends): a
// page fault costs microseconds, so a tree that is destroyed and built again
// reuses the pages, while memory that stays free is given back.
constexpr uint64_t kSpareMs = 1000;

struct Pool {
    ClassState cls[kClasses];
    Span* spareHead = nullptr; // empty spans kept in the available lists
    Span* spareTail = nullptr;
    std::atomic<Span*> queue{nullptr};    // spans with remote frees
    std::atomic<Batch*> batches{nullptr}; // handed back by other threads
    // Batches taken from there, waiting to be used, newest first: the
    // blocks freed last are the likeliest to be in a cache still.
    Batch* pendingHead = nullptr;
    Batch* pendingTail = nullptr;
    size_t pendingBlocks = 0;
    Pool* nextIdle = nullptr;
};

// Address space comes in regions of 16 spans that are never unmapped; a span
// keeps the kind it was first used for, and free spans wait on a stack per
// kind (kKindNone: never used). The stacks have room for every span, so that
// giving one back never needs memory.
constexpr size_t kRegionSpans = 16;
constexpr size_t kRegionSize = kRegionSpans * kSpanSize;

constinit std::mutex g_mutex; // the span stacks, the map's leaves, idle pools
constinit char** g_freeSpans[4] = {};
constinit size_t g_freeCount[4] = {};
constinit size_t g_spanTotal = 0;
constinit Pool* g_idlePools = nullptr; // pools of threads that ended
constinit std::mutex g_sharedMutex;    // serves threads past their end
constinit Pool* g_sharedPool = nullptr;

constinit thread_local Pool* t_pool __attribute__((tls_model("initial-exec"))) = nullptr;
// 0: no pool yet, 1: t_pool is this thread's, 2: the thread is ending.
constinit thread_local int t_poolState __attribute__((tls_model("initial-exec"))) = 0;

// The blocks this thread freed into other pools, one batch per owner for a
// few owners. A batch goes to its owner when full, when its slot is needed
// for another owner, and when the thread ends: at most kOutSlots *
// kBatchBlocks blocks wait here.
constexpr unsigned kOutSlots = 4;
struct Outgoing {
    Pool* owner;
    Batch* batch;
};
constinit thread_local Outgoing t_out[kOutSlots] __attribute__((tls_model("initial-exec"))) = {};
constinit thread_local unsigned t_outNext __attribute__((tls_model("initial-exec"))) = 0;

inline Span* SpanOf(const void* p) {
    return reinterpret_cast<Span*>(reinterpret_cast<uintptr_t>(p) & ~(kSpanSize - 1));
}

void SetKind(const void* span, uint8_t kind) {
    const auto a = reinterpret_cast<uintptr_t>(span);
    g_spanMap[a >> 32].load(std::memory_order_relaxed)[(a >> kSpanBits) & 0xFFFF].store(
        kind, std::memory_order_release);
}

// The map's leaves for [base, base + size); under g_mutex.
bool MapLeaves(const char* base, size_t size) {
    const auto a = reinterpret_cast<uintptr_t>(base);
    for (uintptr_t top = a >> 32; top <= (a + size - 1) >> 32; ++top) {
        if (top >= (uintptr_t{1} << 15))
            return false;
        if (g_spanMap[top].load(std::memory_order_relaxed))
            continue;
        void* leaf = mmap(nullptr, size_t{1} << 16, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (leaf == MAP_FAILED)
            return false;
        g_spanMap[top].store(static_cast<std::atomic<uint8_t>*>(leaf), std::memory_order_release);
    }
    return true;
}

// Maps a new region aligned to a span and stacks its spans as never used;
// under g_mutex.
bool NewRegion() {
    const size_t total = g_spanTotal + kRegionSpans;
    for (char**& stack : g_freeSpans) {
        void* grown = realloc(stack, total * sizeof(char*));
        if (grown == nullptr)
            return false;
        stack = static_cast<char**>(grown);
    }
    void* raw = mmap(nullptr, kRegionSize + kSpanSize, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED)
        return false;
    const auto a = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t base = (a + kSpanSize - 1) & ~(kSpanSize - 1);
    if (base > a)
        munmap(raw, base - a);
    if (a + kSpanSize > base)
        munmap(reinterpret_cast<void*>(base + kRegionSize), a + kSpanSize - base);
    auto* region = reinterpret_cast<char*>(base);
#ifdef MADV_POPULATE_WRITE
    // A region is made only when every span is taken, so its pages are
    // wanted soon: they come in one call rather than one fault each, which
    // took much of a large map's first load. Where the system cannot do it,
    // they come by faults as before.
    madvise(region, kRegionSize, MADV_POPULATE_WRITE);
#endif
    if (!MapLeaves(region, kRegionSize)) {
        munmap(region, kRegionSize);
        return false;
    }
#ifdef TREEVAL_ASAN
    // Nodes hold malloc blocks (child arrays, taken-over arrays): the leak
    // checker must see the pointers kept here.
    __lsan_register_root_region(region, kRegionSize);
#endif
    g_spanTotal = total;
    for (size_t i = kRegionSpans; i-- > 0;)
        g_freeSpans[kKindNone][g_freeCount[kKindNone]++] = region + i * kSpanSize;
    return true;
}

// A span for kind: a free one of the same kind, else one never used.
char* TakeSpan(uint8_t kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_freeCount[kind])
        return g_freeSpans[kind][--g_freeCount[kind]];
    if (g_freeCount[kKindNone] == 0 && !NewRegion())
        return nullptr;
    return g_freeSpans[kKindNone][--g_freeCount[kKindNone]];
}

void GiveSpan(char* span, uint8_t kind) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_freeSpans[kind][g_freeCount[kind]++] = span;
}

// Sets up a span for cls; its blocks are all free.
void Format(Span* s, Pool* p, unsigned cls) {
    s->pool = p;
    s->blockSize = static_cast<uint32_t>(BlockSize(cls));
    s->blockCount = static_cast<uint32_t>((kSpanSize - kSpanHeader) / s->blockSize);
    s->cls = static_cast<uint8_t>(cls);
    s->state = kCurrent;
    s->spare = false;
    s->used = s->carved = 0;
    s->free = nullptr;
    s->prev = s->next = s->queueNext = s->sparePrev = s->spareNext = nullptr;
    s->remote.store(0, std::memory_order_relaxed);
#ifdef TREEVAL_ASAN
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(s) + kSpanHeader, kSpanSize - kSpanHeader);
#endif
}

Span* NewSpan(Pool* p, unsigned cls) {
    const uint8_t kind = KindOfClass(cls);
    char* base = TakeSpan(kind);
    if (base == nullptr)
        return nullptr;
    // The memory reads as zero (fresh, or dropped when it was last freed):
    // node and value headers start at 0.
    auto* s = reinterpret_cast<Span*>(base);
    Format(s, p, cls);
    SetKind(base, kind);
    return s;
}

void Unlink(ClassState& c, Span* s) {
    if (s->prev)
        s->prev->next = s->next;
    else
        c.available = s->next;
    if (s->next)
        s->next->prev = s->prev;
    s->prev = s->next = nullptr;
}

void PushAvailable(ClassState& c, Span* s) {
    s->state = kAvailable;
    s->prev = nullptr;
    s->next = c.available;
    if (c.available)
        c.available->prev = s;
    c.available = s;
}

// Gives back a span without blocks out: it leaves the map first, so that no
// check finds it, then its pages go back to the system.
// The span is in no list.
void ReleaseSpan(Span* s) {
    const uint8_t kind = KindOfClass(s->cls);
    SetKind(s, kKindNone);
#ifdef TREEVAL_ASAN
    ASAN_UNPOISON_MEMORY_REGION(s, kSpanSize);
#endif
    madvise(s, kSpanSize, MADV_DONTNEED);
    GiveSpan(reinterpret_cast<char*>(s), kind);
}

uint64_t CoarseMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

void TakeSpare(Pool* p, Span* s) {
    if (s->sparePrev)
        s->sparePrev->spareNext = s->spareNext;
    else
        p->spareHead = s->spareNext;
    if (s->spareNext)
        s->spareNext->sparePrev = s->sparePrev;
    else
        p->spareTail = s->sparePrev;
    s->sparePrev = s->spareNext = nullptr;
    s->spare = false;
}

// Gives back the spare spans that have been empty for kSpareMs (all of them
// when everything is).
void TrimSpares(Pool* p, uint64_t now, bool everything) {
    while (Span* s = p->spareHead) {
        if (!everything && now - s->emptiedMs < kSpareMs)
            break;
        TakeSpare(p, s);
        Unlink(p->cls[s->cls], s);
        ReleaseSpan(s);
    }
}

// A block came back to its span (the owner's side).
void Returned(Pool* p, Span* s) {
    if (s->state == kFull)
        PushAvailable(p->cls[s->cls], s);
    if (s->used == 0 && s->state == kAvailable && !s->spare &&
        s->remote.load(std::memory_order_relaxed) == 0) {
        const uint64_t now = CoarseMs();
        s->spare = true;
        s->emptiedMs = now;
        s->sparePrev = p->spareTail;
        s->spareNext = nullptr;
        if (p->spareTail)
            p->spareTail->spareNext = s;
        else
            p->spareHead = s;
        p->spareTail = s;
        TrimSpares(p, now, false);
    }
}

// Every block of s is free (none is out, so none can come back from
// another thread): it is handed out from its start again, a run at a time
// without reading a block, instead of down its free list, where each block
// is read for the next one's address (a cache miss a block once a large
// tree's blocks have left the cache).
inline void Restart(Span* s) {
    s->free = nullptr;
    s->carved = 0;
}

// Takes the blocks other threads freed into p's spans.
void Drain(Pool* p) {
    Span* q = p->queue.exchange(nullptr, std::memory_order_acquire);
    while (q) {
        Span* s = q;
        q = s->queueNext; // read first: once the list is taken, s may be queued again
        // Release: the next freer that queues s again sees the read above done.
        uintptr_t list = s->remote.exchange(0, std::memory_order_acq_rel) & ~uintptr_t{1};
        uint32_t n = 0;
        // The walk is bound by cache misses. Blocks are mostly made in
        // address order and freed in the order made, so the list tends to
        // run down through the span: fetch a few blocks below ahead.
        const uintptr_t lowest = reinterpret_cast<uintptr_t>(s) + kSpanHeader;
        const uintptr_t ahead = uintptr_t{4} * s->blockSize;
        while (list) {
            if (list - lowest >= ahead)
                __builtin_prefetch(reinterpret_cast<void*>(list - ahead + kLink));
            void* b = reinterpret_cast<void*>(list);
            list = reinterpret_cast<uintptr_t>(Link(b));
            Link(b) = s->free;
            s->free = b;
            ++n;
        }
        s->used -= n;
        if (s->used == 0)
            Restart(s);
        Returned(p, s);
    }
}

void RemoteFree(Span* s, void* b) {
    uintptr_t old = s->remote.load(std::memory_order_acquire);
    do {
        Link(b) = reinterpret_cast<void*>(old & ~uintptr_t{1});
    } while (!s->remote.compare_exchange_weak(old, reinterpret_cast<uintptr_t>(b) | 1,
                                              std::memory_order_acq_rel,
                                              std::memory_order_acquire));
    if (old & 1)
        return; // the span is queued already; its owner drains it
    // The span stays while it is queued (the owner frees it only with an
    // empty remote list), so it may be queued now.
    Pool* p = s->pool;
    Span* head = p->queue.load(std::memory_order_relaxed);
    do {
        s->queueNext = head;
    } while (!p->queue.compare_exchange_weak(head, s, std::memory_order_release,
                                             std::memory_order_relaxed));
}

// A cached block goes back to its span (the owner's side).
inline void ToSpan(Pool* p, void* b) {
    Span* s = SpanOf(b);
    Link(b) = s->free;
    s->free = b;
    const uint32_t used = --s->used;
    if (used == 0)
        Restart(s);
    if (s->state != kCurrent && (used == 0 || s->state == kFull))
        Returned(p, s);
}

void SpillAll(Pool* p) {
    for (ClassState& c : p->cls) {
        for (uint32_t i = 0; i < c.cached; ++i)
            ToSpan(p, c.cache[i]);
        c.cached = 0;
    }
}

// Blocks waiting in batches at most; beyond, and once they have waited as
// long as an empty span is kept, the oldest go back to their spans (which
// may then empty and go back to the system).
constexpr size_t kMaxPending = size_t{1} << 18;

void SpillBatch(Pool* p, Batch* batch) {
    for (uint32_t i = 0; i < batch->count; ++i)
        ToSpan(p, batch->block[i]);
    free(batch);
}

// Takes the batches other threads handed back: they wait until the caches
// need them.
void TakeBatches(Pool* p) {
    Batch* list = p->batches.exchange(nullptr, std::memory_order_acquire); // newest first
    if (list == nullptr)
        return;
    const auto now = static_cast<uint32_t>(CoarseMs());
    Batch* last = list;
    size_t blocks = 0;
    for (Batch* prev = nullptr; last; prev = last, last = last->next) {
        last->prev = prev;
        last->takenMs = now;
        blocks += last->count;
        if (last->next == nullptr)
            break;
    }
    last->next = p->pendingHead;
    if (p->pendingHead)
        p->pendingHead->prev = last;
    else
        p->pendingTail = last;
    p->pendingHead = list;
    p->pendingBlocks += blocks;
    // The oldest go back to their spans when too many wait or they waited
    // too long.
    while (Batch* oldest = p->pendingTail) {
        if (p->pendingBlocks <= kMaxPending && now - oldest->takenMs < kSpareMs)
            break;
        p->pendingTail = oldest->prev;
        if (p->pendingTail)
            p->pendingTail->next = nullptr;
        else
            p->pendingHead = nullptr;
        p->pendingBlocks -= oldest->count;
        SpillBatch(p, oldest);
    }
}

// Moves waiting batches into the caches until cls has a block (or none wait).
void Refill(Pool* p, ClassState& want) {
    while (want.cached == 0 && p->pendingHead) {
        Batch* batch = p->pendingHead;
        p->pendingHead = batch->next;
        if (p->pendingHead)
            p->pendingHead->prev = nullptr;
        else
            p->pendingTail = nullptr;
        p->pendingBlocks -= batch->count;
        // Last in, first out of the cache: the block freed first is handed
        // out first, so blocks are reused in the order they were made (in
        // address order, mostly), which the hardware's prefetch follows.
        for (uint32_t i = batch->count; i-- > 0;) {
            void* b = batch->block[i];
            ClassState& c = p->cls[SpanOf(b)->cls];
            if (c.cached < kCacheSlots)
                c.cache[c.cached++] = b;
            else
                ToSpan(p, b);
        }
        free(batch);
    }
}

void SpillPending(Pool* p) {
    while (Batch* batch = p->pendingHead) {
        p->pendingHead = batch->next;
        SpillBatch(p, batch);
    }
    p->pendingTail = nullptr;
    p->pendingBlocks = 0;
}

void HandOver(Pool* owner, Batch* batch) {
    Batch* head = owner->batches.load(std::memory_order_relaxed);
    do {
        batch->next = head;
    } while (!owner->batches.compare_exchange_weak(head, batch, std::memory_order_release,
                                                   std::memory_order_relaxed));
}

// Hands every batch this thread still holds to its owner.
void HandOverAll() {
    for (Outgoing& o : t_out) {
        if (o.batch && o.batch->count)
            HandOver(o.owner, o.batch);
        else
            free(o.batch);
        o = Outgoing{};
    }
}

// A block freed on a thread with a pool of its own, into another pool: into
// that owner's batch here. False when no batch could be had (no memory).
bool BatchFree(Span* s, void* b) {
    Pool* owner = s->pool;
    Outgoing* o = nullptr;
    for (Outgoing& x : t_out)
        if (x.owner == owner) {
            o = &x;
            break;
        }
    if (o == nullptr) {
        o = &t_out[t_outNext++ % kOutSlots];
        if (o->batch && o->batch->count)
            HandOver(o->owner, o->batch);
        else
            free(o->batch);
        *o = Outgoing{owner, nullptr};
    }
    if (o->batch == nullptr) {
        o->batch = static_cast<Batch*>(malloc(sizeof(Batch)));
        if (o->batch == nullptr)
            return false;
        o->batch->count = 0;
    }
    Batch* batch = o->batch;
    batch->block[batch->count++] = b;
    if (batch->count == kBatchBlocks) {
        HandOver(owner, batch);
        o->batch = nullptr;
    }
    return true;
}

// The span's block at index (carved or not).
inline char* BlockAt(Span* s, size_t index) {
    return reinterpret_cast<char*>(s) + kSpanHeader + index * s->blockSize;
}

inline void* TakeFrom(Span* s) {
    void* b = s->free;
    if (b) {
        UnpoisonBlock(b, s->blockSize);
        s->free = Link(b);
    } else if (s->carved < s->blockCount) {
        b = BlockAt(s, s->carved++);
        UnpoisonBlock(b, s->blockSize);
    } else {
        return nullptr;
    }
    ++s->used;
    return b;
}

// One block for cls from the spans (unpoisoned), null when out of memory.
void* AllocOne(Pool* p, unsigned cls) {
    ClassState& c = p->cls[cls];
    if (c.current)
        if (void* b = TakeFrom(c.current))
            return b;
    Drain(p);
    if (c.current) {
        if (void* b = TakeFrom(c.current))
            return b;
        c.current->state = kFull;
        c.current = nullptr;
    }
    if (Span* s = c.available) {
        Unlink(c, s);
        if (s->spare)
            TakeSpare(p, s);
        s->state = kCurrent;
        c.current = s;
        return TakeFrom(s);
    }
    if (KindOfClass(cls) == kKindBuffer) {
        // A spare span of another buffer size serves as it is: buffers have
        // no headers to keep.
        int looked = 0;
        for (Span* s = p->spareTail; s && looked < 8; s = s->sparePrev, ++looked) {
            if (KindOfClass(s->cls) != kKindBuffer)
                continue;
            TakeSpare(p, s);
            Unlink(p->cls[s->cls], s);
            Format(s, p, cls);
            c.current = s;
            return TakeFrom(s);
        }
    }
    TrimSpares(p, CoarseMs(), false);
    Span* s = NewSpan(p, cls);
    if (s == nullptr)
        return nullptr;
    c.current = s;
    return TakeFrom(s);
}

// A block for cls: from the cache, else from the batches handed back, else
// from the spans, taking a run of the current span's free blocks into the
// cache on the way.
void* AllocFrom(Pool* p, unsigned cls) {
    ClassState& c = p->cls[cls];
    if (c.cached == 0) {
        if (p->batches.load(std::memory_order_relaxed) != nullptr)
            TakeBatches(p);
        Refill(p, c);
    }
    if (c.cached) {
        void* b = c.cache[--c.cached];
        UnpoisonBlock(b, BlockSize(cls));
        return b;
    }
    void* b = AllocOne(p, cls);
    if (b == nullptr)
        return nullptr;
    // Blocks never used yet come a run at a time (no block is read for
    // that); the free list is taken block by block, each fetching the next.
    if (Span* s = c.current; s && s->free == nullptr && c.cached < kRefill) {
        const uint32_t n = std::min(kRefill - c.cached, s->blockCount - s->carved);
        const size_t size = s->blockSize;
        char* const first = BlockAt(s, s->carved);
        // Taken in address order: the first one made comes first (the
        // cache is taken from its end).
        void** const to = c.cache + c.cached;
        for (uint32_t i = 0; i < n; ++i) {
            char* more = first + size_t{i} * size;
            UnpoisonBlock(more, size);
            PoisonFree(more, size);
            to[n - 1 - i] = more;
        }
        s->carved += n;
        s->used += n;
        c.cached += n;
    }
    return b;
}

// Gives up a pool whose thread ends: whole free spans go back, the rest stays
// for the next thread that takes the pool.
void RetirePool(Pool* p) {
    TakeBatches(p);
    SpillPending(p);
    SpillAll(p);
    Drain(p);
    TrimSpares(p, 0, true);
    for (ClassState& c : p->cls) {
        if (Span* s = c.current) {
            c.current = nullptr;
            if (s->used == 0 && s->remote.load(std::memory_order_relaxed) == 0)
                ReleaseSpan(s);
            else
                PushAvailable(c, s);
        }
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    p->nextIdle = g_idlePools;
    g_idlePools = p;
}

struct PoolRetirer {
    ~PoolRetirer() {
        HandOverAll();
        Pool* p = t_pool;
        t_pool = nullptr;
        t_poolState = 2;
        if (p)
            RetirePool(p);
    }
};

Pool* NewPool() {
    void* mem = malloc(sizeof(Pool));
    return mem ? new (mem) Pool : nullptr;
}

Pool* AcquirePool() {
    static thread_local PoolRetirer retirer;
    (void)retirer;
    Pool* p;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        p = g_idlePools;
        if (p)
            g_idlePools = p->nextIdle;
    }
    if (p == nullptr)
        p = NewPool();
    if (p == nullptr)
        return nullptr;
    // Spans kept from an earlier thread are ours now.
    t_pool = p;
    t_poolState = 1;
    return p;
}

__attribute__((noinline)) void* AllocSlow(unsigned cls) {
    if (t_poolState == 0) {
        if (Pool* p = AcquirePool())
            return AllocFrom(p, cls);
        return nullptr;
    }
    if (t_poolState == 1)
        return AllocFrom(t_pool, cls);
    // A thread past the end of its pool (its thread-exit destructors still
    // making nodes) uses the shared pool; every free into it is remote.
    std::lock_guard<std::mutex> lock(g_sharedMutex);
    if (g_sharedPool == nullptr)
        g_sharedPool = NewPool();
    return g_sharedPool ? AllocFrom(g_sharedPool, cls) : nullptr;
}

inline void* Alloc(unsigned cls) {
    Pool* p = t_pool;
    if (__builtin_expect(p != nullptr, 1)) {
        ClassState& c = p->cls[cls];
        if (__builtin_expect(c.cached != 0, 1)) {
            const uint32_t left = --c.cached;
            void* b = c.cache[left];
            UnpoisonBlock(b, BlockSize(cls));
            // A block freed on another core is still in that core's cache:
            // ask for the one handed out a few calls from now for writing,
            // so that making it does not wait for its lines.
            if (left >= kWriteAhead) {
                PrefetchForWriting(c.cache[left - kWriteAhead], BlockSize(cls));
            }
            return b;
        }
        // Then the current span's free list, unless batches wait (their
        // blocks need no read to be handed out).
        Span* s = c.current;
        if (s && s->free && p->pendingHead == nullptr &&
            p->batches.load(std::memory_order_relaxed) == nullptr) {
            void* b = s->free;
            UnpoisonBlock(b, s->blockSize);
            void* next = Link(b);
            s->free = next;
            ++s->used;
            // The next block is likely wanted soon, and its link is read then.
            if (next)
                __builtin_prefetch(static_cast<char*>(next) + kLink, 1);
            return b;
        }
    }
    return AllocSlow(cls);
}

// A block of another pool's span.
__attribute__((noinline)) void FreeSlow(Span* s, void* b) {
    // A thread that only frees takes a pool too, for its batches.
    if (t_poolState == 0)
        AcquirePool();
    if (t_poolState == 1 && BatchFree(s, b))
        return;
    RemoteFree(s, b);
}

inline void Free(void* b) {
    Span* s = SpanOf(b);
    Pool* p = t_pool;
    PoisonFree(b, s->blockSize);
    if (__builtin_expect(s->pool == p, 1)) {
        ClassState& c = p->cls[s->cls];
        if (__builtin_expect(c.cached < kCacheSlots, 1))
            c.cache[c.cached++] = b;
        else
            ToSpan(p, b); // a full cache: the block goes to its span
        return;
    }
    FreeSlow(s, b);
}

} // namespace

void* PoolNewNode() {
    void* b = Alloc(kNodeClass);
    return b ? static_cast<char*>(b) + kHeaderBytes : nullptr;
}

void* PoolNewValue() {
    void* b = Alloc(kValueClass);
    return b ? static_cast<char*>(b) + kHeaderBytes : nullptr;
}

void PoolDeleteObject(void* p) {
    Free(static_cast<char*>(p) - kHeaderBytes);
}

void* PoolNewBuffer(size_t size) {
    if (size <= kMaxPoolBuffer)
        if (void* b = Alloc(kClassOf.of[(size + 7) / 8]))
            return b;
    return malloc(size ? size : 1);
}

size_t PoolBufferRoom(const void* p) {
    return KindOf(p) == kKindBuffer ? SpanOf(p)->blockSize : 0;
}

void PoolFreeBuffer(void* p) {
    if (p == nullptr)
        return;
    if (KindOf(p) == kKindBuffer)
        Free(p);
    else
        free(p);
}

} // namespace treeval_detail
