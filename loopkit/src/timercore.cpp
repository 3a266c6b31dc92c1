// The timer queue: a 4-ary heap ordered by (due time, order of adding), with
// intrusive hash chains by key number and by key pointer.
#include "loopkit/timercore.h"

#include <algorithm>
#include <new>

namespace loopkit {
namespace {

constexpr size_t kChunk = 1024; // descriptors per pool chunk
// Children per heap node: half the levels of a binary heap, and the children
// of a node share one or two cache lines.
constexpr size_t kArity = 4;

} // namespace

TimerCore::TimerCore(const TimerLimits& limits, const TimerClock* clock)
    : m_limits{limits.pending, limits.perPass, limits.slackMs, 0},
      m_pClock(clock ? clock : &MonotonicClock::Get()) {
    // A queue without its index still works; SetLimits reports the failure.
    (void)SetLimits(limits);
}

TimerCore::~TimerCore() {
    Clear();
    for (Desc* chunk : m_chunks)
        delete[] chunk;
}

bool TimerCore::SetLimits(const TimerLimits& limits) {
    if (limits.keyBuckets != m_limits.keyBuckets) {
        if (!Rehash(limits.keyBuckets ? std::max<size_t>(limits.keyBuckets, m_heap.size() / 2) : 0))
            return false;
    }
    m_limits = limits;
    return true;
}

// Rebuilds both indexes with this many buckets, rounded up to a power of two
// (0: none).
bool TimerCore::Rehash(size_t buckets) {
    unsigned bits = 0;
    while (buckets > (size_t{1} << bits))
        ++bits;
    if (buckets)
        buckets = size_t{1} << bits;
    try {
        std::vector<Desc*> num(buckets, nullptr), ptr(buckets, nullptr);
        m_numBuckets.swap(num);
        m_ptrBuckets.swap(ptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    m_nShift = 63 - bits;
    for (const Slot& s : m_heap)
        Index(s.desc);
    return true;
}

void TimerCore::SetClock(const TimerClock* clock) {
    m_pClock = clock ? clock : &MonotonicClock::Get();
}

bool TimerCore::Add(TimerCallback callback, void* user, void* keyPtr, uint64_t keyNum,
                    uint64_t delayMs, void* owner, bool* becameHead) {
    if (becameHead)
        *becameHead = false;
    if (m_heap.size() >= m_limits.pending)
        return false;
    // Grown when the buckets hold two timers on average; without the memory
    // the chains just get longer.
    if (!m_numBuckets.empty() && m_heap.size() >= 2 * m_numBuckets.size())
        (void)Rehash(2 * m_numBuckets.size());
    Desc* d;
    try {
        if (m_heap.size() == m_heap.capacity())
            m_heap.reserve(std::max<size_t>(64, m_heap.capacity() * 2));
        d = NewDesc();
    } catch (const std::bad_alloc&) {
        return false;
    }
    const uint64_t now = Now();
    d->due = now > UINT64_MAX - delayMs ? UINT64_MAX : now + delayMs;
    d->seq = m_nextSeq++;
    d->callback = callback;
    d->user = user;
    d->keyPtr = keyPtr;
    d->owner = owner;
    d->keyNum = keyNum;
    Index(d);
    m_heap.push_back(Slot{MakeKey(d->due, d->seq), d});
    d->heapIndex = m_heap.size() - 1;
    SiftUp(d->heapIndex);
    if (becameHead)
        *becameHead = m_heap.front().desc == d;
    return true;
}

size_t TimerCore::Remove(Match match, void* keyPtr, uint64_t keyNum, void* owner,
                         std::vector<void*>* users, bool* headRemoved) {
    if (headRemoved)
        *headRemoved = false;
    auto matches = [&](const Desc* d) {
        if (owner && d->owner != owner)
            return false;
        switch (match) {
        case Match::KeyPtr:
            return d->keyPtr == keyPtr;
        case Match::KeyNum:
            return d->keyNum == keyNum;
        case Match::BothKeys:
            return d->keyPtr == keyPtr && d->keyNum == keyNum;
        }
        return false;
    };
    std::vector<Slot>& found = m_found;
    found.clear();
    try {
        if (m_numBuckets.empty()) {
            for (const Slot& s : m_heap)
                if (matches(s.desc))
                    found.push_back(s);
        } else if (match == Match::KeyPtr) {
            for (Desc* d = m_ptrBuckets[PtrBucket(keyPtr)]; d; d = d->byPtr.next)
                if (matches(d))
                    found.push_back(Slot{MakeKey(d->due, d->seq), d});
        } else {
            for (Desc* d = m_numBuckets[NumBucket(keyNum)]; d; d = d->byNum.next)
                if (matches(d))
                    found.push_back(Slot{MakeKey(d->due, d->seq), d});
        }
        if (users)
            users->reserve(users->size() + found.size());
    } catch (const std::bad_alloc&) {
        return 0; // nothing was taken out
    }
    std::sort(found.begin(), found.end(), Before);
    const Desc* head = m_heap.empty() ? nullptr : m_heap.front().desc;
    for (const Slot& s : found) {
        if (s.desc == head && headRemoved)
            *headRemoved = true;
        if (users)
            users->push_back(s.desc->user);
        HeapErase(s.desc->heapIndex);
        Unindex(s.desc);
        FreeDesc(s.desc);
    }
    if (m_heap.empty())
        ReleasePool();
    return found.size();
}

bool TimerCore::Clear(std::vector<void*>* users) {
    if (users) {
        try {
            std::vector<Slot> all(m_heap);
            users->reserve(users->size() + all.size());
            std::sort(all.begin(), all.end(), Before);
            for (const Slot& s : all)
                users->push_back(s.desc->user);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    for (const Slot& s : m_heap) {
        Unindex(s.desc);
        FreeDesc(s.desc);
    }
    m_heap.clear();
    m_heap.shrink_to_fit();
    ReleasePool();
    return true;
}

uint32_t TimerCore::Timeout() const {
    if (m_heap.empty())
        return kInfinite;
    const uint64_t now = Now();
    const uint64_t due = m_heap.front().Due();
    if (due <= now)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(due - now, kInfinite - 1));
}

bool TimerCore::PopDue(uint64_t limit, uint64_t addedBefore, Expired* out) {
    if (m_heap.empty())
        return false;
    const Slot& top = m_heap.front();
    if (top.Due() > limit || top.Seq() >= addedBefore)
        return false;
    Desc* d = top.desc;
    out->callback = d->callback;
    out->user = d->user;
    HeapErase(0);
    Unindex(d);
    FreeDesc(d);
    if (m_heap.empty())
        ReleasePool();
    return true;
}

void TimerCore::SiftUp(size_t i) {
    const Slot s = m_heap[i];
    while (i > 0) {
        const size_t parent = (i - 1) / kArity;
        if (!Before(s, m_heap[parent]))
            break;
        Place(i, m_heap[parent]);
        i = parent;
    }
    Place(i, s);
}

void TimerCore::SiftDown(size_t i) {
    const size_t n = m_heap.size();
    const Slot s = m_heap[i];
    for (;;) {
        const size_t first = kArity * i + 1;
        if (first >= n)
            break;
        size_t child = first;
        if (first + kArity <= n) {
            // A full set of children: the smallest without branching.
            const Slot* c = &m_heap[first];
            const size_t a = c[1].key < c[0].key ? 1 : 0;
            const size_t b = c[3].key < c[2].key ? 3 : 2;
            child = first + (c[b].key < c[a].key ? b : a);
        } else {
            for (size_t c = first + 1; c < n; ++c)
                if (Before(m_heap[c], m_heap[child]))
                    child = c;
        }
        if (!Before(m_heap[child], s))
            break;
        Place(i, m_heap[child]);
        i = child;
    }
    Place(i, s);
}

void TimerCore::HeapErase(size_t i) {
    const size_t last = m_heap.size() - 1;
    if (i != last) {
        const Slot moved = m_heap[last];
        m_heap.pop_back();
        Place(i, moved);
        if (i > 0 && Before(moved, m_heap[(i - 1) / kArity]))
            SiftUp(i);
        else
            SiftDown(i);
    } else {
        m_heap.pop_back();
    }
}

void TimerCore::ChainInsert(Desc** head, Desc* d, Links Desc::*links) {
    (d->*links).prev = nullptr;
    (d->*links).next = *head;
    if (*head)
        ((*head)->*links).prev = d;
    *head = d;
}

void TimerCore::Index(Desc* d) {
    if (m_numBuckets.empty())
        return;
    ChainInsert(&m_numBuckets[NumBucket(d->keyNum)], d, &Desc::byNum);
    ChainInsert(&m_ptrBuckets[PtrBucket(d->keyPtr)], d, &Desc::byPtr);
}

void TimerCore::Unindex(Desc* d) {
    if (m_numBuckets.empty())
        return;
    ChainErase([&] { return &m_numBuckets[NumBucket(d->keyNum)]; }, d, &Desc::byNum);
    ChainErase([&] { return &m_ptrBuckets[PtrBucket(d->keyPtr)]; }, d, &Desc::byPtr);
}

TimerCore::Desc* TimerCore::NewDesc() {
    if (!m_pFree) {
        m_chunks.reserve(m_chunks.size() + 1); // may throw before anything is taken
        Desc* chunk = new Desc[kChunk];
        m_chunks.push_back(chunk);
        for (size_t i = 0; i < kChunk; ++i)
            FreeDesc(&chunk[i]);
    }
    Desc* d = m_pFree;
    m_pFree = d->byNum.next;
    return d;
}

void TimerCore::FreeDesc(Desc* d) {
    d->byNum.next = m_pFree;
    m_pFree = d;
}

// With nothing queued, the index goes back to its first size and every chunk
// but the first back to the system, so that a queue that once held a million
// timers does not keep their memory.
void TimerCore::ReleasePool() {
    if (m_numBuckets.size() >= 2 * size_t{m_limits.keyBuckets})
        (void)Rehash(m_limits.keyBuckets);
    if (m_chunks.size() <= 1)
        return;
    for (size_t i = 1; i < m_chunks.size(); ++i)
        delete[] m_chunks[i];
    m_chunks.resize(1);
    m_pFree = nullptr;
    for (size_t i = 0; i < kChunk; ++i)
        FreeDesc(&m_chunks[0][i]);
}

} // namespace loopkit
