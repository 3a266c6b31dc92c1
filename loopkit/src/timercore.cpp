// The timer queue: a wheel of one slot per millisecond for the next minute
// or so, with 4-ary heaps ordered by (due time, order of adding) for the
// timers due later and for those added due before the wheel's base; and
// intrusive hash chains by key number and by key pointer.
#include "loopkit/timercore.h"

#include <algorithm>
#include <cstdlib>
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
    free(m_wheel);
    free(m_used);
}

bool TimerCore::SetLimits(const TimerLimits& limits) {
    if (limits.keyBuckets != m_limits.keyBuckets) {
        if (!Rehash(limits.keyBuckets ? std::max<size_t>(limits.keyBuckets, m_count / 2) : 0))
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
    ForEach([&](Desc* d) { Index(d); });
    return true;
}

void TimerCore::SetClock(const TimerClock* clock) {
    m_pClock = clock ? clock : &MonotonicClock::Get();
}

// Every queued timer, in no particular order.
template <class F> void TimerCore::ForEach(F&& f) const {
    for (const Slot& s : m_late)
        f(s.desc);
    for (const Slot& s : m_far)
        f(s.desc);
    if (m_inWheel == 0)
        return;
    for (size_t w = 0; w < kSlots / 64; ++w)
        for (uint64_t bits = m_used[w]; bits; bits &= bits - 1) {
            const size_t slot = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
            for (Desc* d = m_wheel[slot].head; d; d = d->inSlot.next)
                f(d);
        }
}

bool TimerCore::EnsureWheel() {
    if (m_wheel)
        return true;
    // calloc: the pages of slots never used stay untouched.
    m_wheel = static_cast<Bucket*>(calloc(kSlots, sizeof(Bucket)));
    m_used = static_cast<uint64_t*>(calloc(kSlots / 64, sizeof(uint64_t)));
    if (m_wheel && m_used)
        return true;
    free(m_wheel);
    free(m_used);
    m_wheel = nullptr;
    m_used = nullptr;
    return false;
}

size_t TimerCore::NextSlot(size_t from) const {
    // Within from's word, then by the words' summary, wrapping once.
    size_t w = from / 64;
    uint64_t bits = m_used[w] & (~uint64_t{0} << (from % 64));
    if (bits)
        return w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
    constexpr size_t kWords = kSlots / 64;
    for (size_t n = 0; n < 2; ++n) {
        const size_t start = n == 0 ? w + 1 : 0;
        for (size_t sw = start / 64; sw < kWords / 64; ++sw) {
            uint64_t sum = m_usedWords[sw];
            if (sw == start / 64)
                sum &= ~uint64_t{0} << (start % 64);
            if (sum) {
                const size_t word = sw * 64 + static_cast<size_t>(__builtin_ctzll(sum));
                return word * 64 + static_cast<size_t>(__builtin_ctzll(m_used[word]));
            }
        }
    }
    return kSlots; // not reached while the wheel holds a timer
}

const TimerCore::Desc* TimerCore::First() const {
    if (!m_late.empty())
        return m_late.front().desc;
    if (m_inWheel)
        return m_wheel[NextSlot(m_base & (kSlots - 1))].head;
    if (!m_far.empty())
        return m_far.front().desc;
    return nullptr;
}

void TimerCore::WheelAppend(Desc* d) {
    const size_t slot = d->due & (kSlots - 1);
    Bucket& b = m_wheel[slot];
    d->where = kWheel;
    d->inSlot.next = nullptr;
    d->inSlot.prev = b.tail;
    if (b.tail)
        b.tail->inSlot.next = d;
    else {
        b.head = d;
        m_used[slot / 64] |= uint64_t{1} << (slot % 64);
        m_usedWords[slot / 64 / 64] |= uint64_t{1} << (slot / 64 % 64);
    }
    b.tail = d;
    ++m_inWheel;
}

void TimerCore::Take(Desc* d) {
    if (d->where == kLate) {
        HeapErase(m_late, d->heapIndex);
        return;
    }
    if (d->where == kFar) {
        HeapErase(m_far, d->heapIndex);
        return;
    }
    const size_t slot = d->due & (kSlots - 1);
    Bucket& b = m_wheel[slot];
    if (d->inSlot.prev)
        d->inSlot.prev->inSlot.next = d->inSlot.next;
    else
        b.head = d->inSlot.next;
    if (d->inSlot.next)
        d->inSlot.next->inSlot.prev = d->inSlot.prev;
    else
        b.tail = d->inSlot.prev;
    if (!b.head) {
        m_used[slot / 64] &= ~(uint64_t{1} << (slot % 64));
        if (m_used[slot / 64] == 0)
            m_usedWords[slot / 64 / 64] &= ~(uint64_t{1} << (slot / 64 % 64));
    }
    --m_inWheel;
}

// The far heap gives its timers in order, so each joins its slot's list
// behind the ones due at the same time that were added before it, and
// before any added later (those are added only once the wheel covers them).
void TimerCore::Migrate() {
    while (!m_far.empty() && m_far.front().Due() - m_base < kSlots) {
        Desc* d = m_far.front().desc;
        HeapErase(m_far, 0);
        WheelAppend(d);
    }
}

bool TimerCore::Add(TimerCallback callback, void* user, void* keyPtr, uint64_t keyNum,
                    uint64_t delayMs, void* owner, bool* becameHead) {
    if (becameHead)
        *becameHead = false;
    if (m_count >= m_limits.pending)
        return false;
    // Grown when the buckets hold two timers on average; without the memory
    // the chains just get longer.
    if (!m_numBuckets.empty() && m_count >= 2 * m_numBuckets.size())
        (void)Rehash(2 * m_numBuckets.size());
    if (!EnsureWheel())
        return false;
    const uint64_t now = Now();
    if (m_inWheel == 0 && now > m_base) {
        // An empty wheel moves up to the clock, but not past the first far
        // timer (the late ones are due before the old base, so before this
        // one too).
        m_base = m_far.empty() ? now : std::min(now, m_far.front().Due());
        Migrate();
    }
    const uint64_t due = now > UINT64_MAX - delayMs ? UINT64_MAX : now + delayMs;
    std::vector<Slot>* heap = due < m_base ? &m_late : due - m_base >= kSlots ? &m_far : nullptr;
    Desc* d;
    try {
        if (heap && heap->size() == heap->capacity())
            heap->reserve(std::max<size_t>(64, heap->capacity() * 2));
        d = NewDesc();
    } catch (const std::bad_alloc&) {
        return false;
    }
    d->due = due;
    d->seq = m_nextSeq++;
    d->callback = callback;
    d->user = user;
    d->keyPtr = keyPtr;
    d->owner = owner;
    d->keyNum = keyNum;
    Index(d);
    if (heap) {
        d->where = heap == &m_late ? kLate : kFar;
        heap->push_back(Slot{MakeKey(d->due, d->seq), d});
        d->heapIndex = heap->size() - 1;
        SiftUp(*heap, d->heapIndex);
    } else {
        WheelAppend(d);
    }
    ++m_count;
    if (becameHead)
        *becameHead = First() == d;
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
            ForEach([&](Desc* d) {
                if (matches(d))
                    found.push_back(Slot{MakeKey(d->due, d->seq), d});
            });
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
    // A reply's cancellation finds one timer: nothing to order, and only a
    // caller that asks needs the head found.
    if (found.size() > 1)
        std::sort(found.begin(), found.end(), Before);
    const Desc* head = headRemoved ? First() : nullptr;
    for (const Slot& s : found) {
        if (headRemoved && s.desc == head)
            *headRemoved = true;
        if (users)
            users->push_back(s.desc->user);
        Take(s.desc);
        Unindex(s.desc);
        FreeDesc(s.desc);
        --m_count;
    }
    if (m_count == 0)
        ReleasePool();
    return found.size();
}

bool TimerCore::Clear(std::vector<void*>* users) {
    if (users) {
        try {
            std::vector<Slot> all;
            all.reserve(m_count);
            ForEach([&](Desc* d) { all.push_back(Slot{MakeKey(d->due, d->seq), d}); });
            users->reserve(users->size() + all.size());
            std::sort(all.begin(), all.end(), Before);
            for (const Slot& s : all)
                users->push_back(s.desc->user);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    ForEach([&](Desc* d) {
        Unindex(d);
        FreeDesc(d);
    });
    if (m_inWheel)
        for (size_t w = 0; w < kSlots / 64; ++w)
            for (uint64_t bits = m_used[w]; bits; bits &= bits - 1)
                m_wheel[w * 64 + static_cast<size_t>(__builtin_ctzll(bits))] = Bucket{};
    if (m_used)
        std::fill(m_used, m_used + kSlots / 64, 0);
    std::fill(std::begin(m_usedWords), std::end(m_usedWords), 0);
    m_inWheel = 0;
    m_far.clear();
    m_far.shrink_to_fit();
    m_late.clear();
    m_late.shrink_to_fit();
    m_count = 0;
    ReleasePool();
    return true;
}

uint32_t TimerCore::Timeout() const {
    const Desc* first = First();
    if (first == nullptr)
        return kInfinite;
    const uint64_t now = Now();
    const uint64_t due = first->due;
    if (due <= now)
        return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(due - now, kInfinite - 1));
}

bool TimerCore::PopDue(uint64_t limit, uint64_t addedBefore, Expired* out) {
    Desc* d = FirstMutable();
    if (d == nullptr || d->due > limit || d->seq >= addedBefore)
        return false;
    out->callback = d->callback;
    out->user = d->user;
    const uint64_t due = d->due;
    const bool late = d->where == kLate;
    Take(d);
    Unindex(d);
    FreeDesc(d);
    --m_count;
    if (!late && due > m_base) {
        m_base = due;
        Migrate();
    }
    if (m_count == 0)
        ReleasePool();
    return true;
}

void TimerCore::SiftUp(std::vector<Slot>& h, size_t i) {
    const Slot s = h[i];
    while (i > 0) {
        const size_t parent = (i - 1) / kArity;
        if (!Before(s, h[parent]))
            break;
        Place(h, i, h[parent]);
        i = parent;
    }
    Place(h, i, s);
}

void TimerCore::SiftDown(std::vector<Slot>& h, size_t i) {
    const size_t n = h.size();
    const Slot s = h[i];
    for (;;) {
        const size_t first = kArity * i + 1;
        if (first >= n)
            break;
        size_t child = first;
        if (first + kArity <= n) {
            // A full set of children: the smallest without branching.
            const Slot* c = &h[first];
            const size_t a = c[1].key < c[0].key ? 1 : 0;
            const size_t b = c[3].key < c[2].key ? 3 : 2;
            child = first + (c[b].key < c[a].key ? b : a);
        } else {
            for (size_t c = first + 1; c < n; ++c)
                if (Before(h[c], h[child]))
                    child = c;
        }
        if (!Before(h[child], s))
            break;
        Place(h, i, h[child]);
        i = child;
    }
    Place(h, i, s);
}

void TimerCore::HeapErase(std::vector<Slot>& h, size_t i) {
    const size_t last = h.size() - 1;
    if (i != last) {
        const Slot moved = h[last];
        h.pop_back();
        Place(h, i, moved);
        if (i > 0 && Before(moved, h[(i - 1) / kArity]))
            SiftUp(h, i);
        else
            SiftDown(h, i);
    } else {
        h.pop_back();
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
