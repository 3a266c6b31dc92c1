/*
 * Keeps one-shot timers in a binary min-heap ordered by Before, each descriptor also linked into a
 * chain hashed by key number. Add enters a descriptor in both structures and Unlink takes it out
 * of both; Remove and PopDue call Unlink first and then hand the descriptor to FreeDesc for reuse.
 * Place records the heap position in the descriptor, which lets Unlink start from a descriptor
 * without searching.
 */
#include "timerqueue.h"

#include <algorithm>
#include <new>

#include "platform/base.h"

namespace corvel32 {

namespace {
// Spare descriptors beyond this number are deleted, so a burst of timers does not hold its memory
// for good.
constexpr size_t kKeepFree = 4096;
} // namespace

uint64_t CTimerQueue::SystemClock() {
    return plat::GetTickCount64();
}

CTimerQueue::CTimerQueue(size_t pendingLimit, Clock clock)
    : m_pfnClock(clock ? clock : SystemClock), m_nPendingLimit(pendingLimit) {}

CTimerQueue::~CTimerQueue() {
    Clear();
    for (Desc* d : m_free)
        delete d;
}

CTimerQueue::Desc* CTimerQueue::NewDesc() {
    if (!m_free.empty()) {
        Desc* d = m_free.back();
        m_free.pop_back();
        return d;
    }
    return new (std::nothrow) Desc;
}

// The descriptor may be deleted here, so callers copy what they need first. A failed push_back
// also ends in delete: the destructor comes through here and must not throw.
void CTimerQueue::FreeDesc(Desc* d) {
    if (m_free.size() < kKeepFree) {
        try {
            m_free.push_back(d);
            return;
        } catch (const std::bad_alloc&) {
        }
    }
    delete d;
}

// The moving descriptor is held aside while later parents slide down, and is written once at the
// end.
void CTimerQueue::SiftUp(size_t i) {
    Desc* d = m_heap[i];
    while (i > 0) {
        size_t parent = (i - 1) / 2;
        if (!Before(d, m_heap[parent]))
            break;
        Place(i, m_heap[parent]);
        i = parent;
    }
    Place(i, d);
}

void CTimerQueue::SiftDown(size_t i) {
    Desc* d = m_heap[i];
    size_t n = m_heap.size();
    for (;;) {
        size_t child = 2 * i + 1;
        if (child >= n)
            break;
        if (child + 1 < n && Before(m_heap[child + 1], m_heap[child]))
            ++child;
        if (!Before(m_heap[child], d))
            break;
        Place(i, m_heap[child]);
        i = child;
    }
    Place(i, d);
}

bool CTimerQueue::Add(Callback callback, void* user, void* keyPtr, uint32_t keyNum, uint32_t delay,
                      void* owner, bool* head) {
    if (head)
        *head = false;
    if (m_heap.size() >= m_nPendingLimit)
        return false;
    Desc* d = NewDesc();
    if (!d)
        return false;
    try {
        // The one step that may throw comes before the descriptor is linked, so failure has
        // nothing to undo in the buckets.
        m_heap.push_back(d);
    } catch (const std::bad_alloc&) {
        FreeDesc(d);
        return false;
    }
    d->due = Now() + delay;
    d->seq = ++m_nSeq;
    d->callback = callback;
    d->user = user;
    d->keyPtr = keyPtr;
    d->keyNum = keyNum;
    d->owner = owner;
    // First in its bucket.
    Desc*& bucket = m_buckets[keyNum % kBuckets];
    d->bucketPrev = nullptr;
    d->bucketNext = bucket;
    if (bucket)
        bucket->bucketPrev = d;
    bucket = d;
    SiftUp(m_heap.size() - 1);
    if (head)
        *head = m_heap[0] == d;
    return true;
}

void CTimerQueue::Unlink(Desc* d) {
    if (d->bucketPrev)
        d->bucketPrev->bucketNext = d->bucketNext;
    else
        m_buckets[d->keyNum % kBuckets] = d->bucketNext;
    if (d->bucketNext)
        d->bucketNext->bucketPrev = d->bucketPrev;
    size_t i = d->heapIndex;
    Desc* last = m_heap.back();
    m_heap.pop_back();
    // The last element fills the hole. It may come from another subtree and so be earlier than its
    // new parent or later than its new children; both sifts are tried, and at most one moves it.
    if (last != d) {
        Place(i, last);
        SiftUp(i);
        SiftDown(last->heapIndex);
    }
}

size_t CTimerQueue::Remove(uint32_t mode, void* keyPtr, uint32_t keyNum, void* owner,
                           std::vector<void*>* users, bool* head) {
    if (head)
        *head = false;
    // Matches are collected first because Unlink reorders the heap and cuts the chain being
    // walked.
    std::vector<Desc*> found;
    if (mode == 1) {
        for (Desc* d : m_heap) {
            if (d->keyPtr == keyPtr && (!owner || d->owner == owner))
                found.push_back(d);
        }
    } else if (mode == 2) {
        for (Desc* d = m_buckets[keyNum % kBuckets]; d; d = d->bucketNext) {
            // Different keys share a chain: 1 and 1024 both fall in bucket 1.
            if (d->keyNum == keyNum && (!owner || d->owner == owner))
                found.push_back(d);
        }
    }
    if (found.empty())
        return 0;
    std::sort(found.begin(), found.end(), Before);
    Desc* first = m_heap.empty() ? nullptr : m_heap[0];
    for (Desc* d : found) {
        if (d == first && head)
            *head = true;
        Unlink(d);
        if (users)
            users->push_back(d->user);
        FreeDesc(d);
    }
    return found.size();
}

uint32_t CTimerQueue::Timeout() const {
    if (m_heap.empty())
        return kInfinite;
    uint64_t now = Now();
    uint64_t due = m_heap[0]->due;
    if (due <= now)
        return 0;
    // Capped one below kInfinite, so that a very distant timer is not read as an empty queue.
    return static_cast<uint32_t>(std::min<uint64_t>(due - now, kInfinite - 1));
}

bool CTimerQueue::PopDue(uint64_t limit, Expired* out) {
    if (m_heap.empty() || m_heap[0]->due > limit)
        return false;
    Desc* d = m_heap[0];
    Unlink(d);
    out->callback = d->callback;
    out->user = d->user;
    FreeDesc(d);
    return true;
}

void CTimerQueue::Clear() {
    for (Desc* d : m_heap)
        FreeDesc(d);
    m_heap.clear();
    std::fill(std::begin(m_buckets), std::end(m_buckets), nullptr);
}

} // namespace corvel32
