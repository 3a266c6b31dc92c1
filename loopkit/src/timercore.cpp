// The timer queue: a binary heap ordered by (due time, order of adding), with
// intrusive hash chains by key number and by key pointer.
#include "loopkit/timercore.h"

#include <algorithm>
#include <new>

namespace loopkit {
namespace {

constexpr size_t kChunk = 1024; // descriptors per pool chunk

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
        try {
            std::vector<Desc*> num(limits.keyBuckets, nullptr), ptr(limits.keyBuckets, nullptr);
            m_numBuckets.swap(num);
            m_ptrBuckets.swap(ptr);
        } catch (const std::bad_alloc&) {
            return false;
        }
        m_limits.keyBuckets = limits.keyBuckets;
        for (const Slot& s : m_heap)
            Index(s.desc);
    }
    m_limits = limits;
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
    m_heap.push_back(Slot{d->due, d->seq, d});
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
        if (m_limits.keyBuckets == 0) {
            for (const Slot& s : m_heap)
                if (matches(s.desc))
                    found.push_back(s);
        } else if (match == Match::KeyPtr) {
            for (Desc* d = m_ptrBuckets[PtrBucket(keyPtr)]; d; d = d->byPtr.next)
                if (matches(d))
                    found.push_back(Slot{d->due, d->seq, d});
        } else {
            for (Desc* d = m_numBuckets[NumBucket(keyNum)]; d; d = d->byNum.next)
                if (matches(d))
                    found.push_back(Slot{d->due, d->seq, d});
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
    const uint64_t due = m_heap.front().due;
    if (due <= now)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(due - now, kInfinite - 1));
}

bool TimerCore::PopDue(uint64_t limit, uint64_t addedBefore, Expired* out) {
    if (m_heap.empty())
        return false;
    const Slot& top = m_heap.front();
    if (top.due > limit || top.seq >= addedBefore)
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
        const size_t parent = (i - 1) / 2;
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
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && Before(m_heap[child + 1], m_heap[child]))
            ++child;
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
        if (i > 0 && Before(moved, m_heap[(i - 1) / 2]))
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

void TimerCore::ChainErase(Desc** head, Desc* d, Links Desc::*links) {
    Links& l = d->*links;
    if (l.prev)
        (l.prev->*links).next = l.next;
    else
        *head = l.next;
    if (l.next)
        (l.next->*links).prev = l.prev;
}

void TimerCore::Index(Desc* d) {
    if (m_limits.keyBuckets == 0)
        return;
    ChainInsert(&m_numBuckets[NumBucket(d->keyNum)], d, &Desc::byNum);
    ChainInsert(&m_ptrBuckets[PtrBucket(d->keyPtr)], d, &Desc::byPtr);
}

void TimerCore::Unindex(Desc* d) {
    if (m_limits.keyBuckets == 0)
        return;
    ChainErase(&m_numBuckets[NumBucket(d->keyNum)], d, &Desc::byNum);
    ChainErase(&m_ptrBuckets[PtrBucket(d->keyPtr)], d, &Desc::byPtr);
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

// With nothing queued, every chunk but the first goes back to the system, so
// that a queue that once held a million timers does not keep their memory.
void TimerCore::ReleasePool() {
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
