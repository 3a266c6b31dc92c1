#pragma once
// The queue of one-shot timers behind every timer thread of the system
// (CTimer here, and the engine threads of the SNMP and mail libraries, which
// link this core statically so that they do not depend on libloopkit).
//
// Each timer has an absolute due time on a 64-bit monotonic millisecond clock
// and runs in (due time, order of adding) order: a timer never moves because
// others were added, removed or ran late, and the clock never wraps. Timers
// carry a key pointer, a key number and an optional owner by which callers
// cancel them without keeping them; optional hash indexes by key number and by
// key pointer make a cancellation cost the timers it matches rather than the
// whole queue.
//
// The core takes no lock of its own: the owning thread's lock guards it, and a
// pass of expiries releases that lock around each callback (RunPass).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/base.h"

namespace loopkit {

using TimerCallback = void (*)(void*);

// Where the core reads the time; tests pass a clock they move by hand.
class TimerClock {
public:
    virtual uint64_t NowMs() const = 0;

protected:
    ~TimerClock() = default;
};

// The platform's 64-bit monotonic millisecond tick.
class MonotonicClock final : public TimerClock {
public:
    uint64_t NowMs() const override { return plat::GetTickCount64(); }
    static const MonotonicClock& Get() {
        static const MonotonicClock clock;
        return clock;
    }
};

struct TimerLimits {
    size_t pending;   // most timers queued at once
    size_t perPass;   // most callbacks in one pass
    uint32_t slackMs; // timers due this soon after the pass starts run in it too
    // Hash buckets of the key indexes (0: cancelling walks the queue). The
    // index grows with the queue, so that a bucket holds about two timers
    // whatever the count; it never has fewer buckets than this.
    uint32_t keyBuckets;
};

class TimerCore {
public:
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

    // Which keys a cancellation compares.
    enum class Match { KeyPtr, KeyNum, BothKeys };

    explicit TimerCore(const TimerLimits& limits, const TimerClock* clock = nullptr);
    ~TimerCore();
    TimerCore(const TimerCore&) = delete;
    TimerCore& operator=(const TimerCore&) = delete;

    // Changes the limits; the index is rebuilt when the bucket count changes.
    // False (nothing changed) when memory runs out.
    bool SetLimits(const TimerLimits& limits);
    const TimerLimits& Limits() const { return m_limits; }
    // Null: the monotonic clock.
    void SetClock(const TimerClock* clock);
    uint64_t Now() const { return m_pClock->NowMs(); }

    size_t Count() const { return m_count; }
    bool Empty() const { return m_count == 0; }

    // Queues a timer due delayMs from now, behind every timer already due at
    // the same moment. False when the pending limit is reached or memory runs
    // out (nothing is queued then). *becameHead tells whether it is now the
    // first one due.
    bool Add(TimerCallback callback, void* user, void* keyPtr, uint64_t keyNum, uint64_t delayMs,
             void* owner = nullptr, bool* becameHead = nullptr);

    // Takes every queued timer whose keys match (and whose owner matches, when
    // owner is not null) out of the queue without running it. The user values
    // are appended to *users (when given) in due order. Returns how many went;
    // *headRemoved tells whether the first one due was among them.
    size_t Remove(Match match, void* keyPtr, uint64_t keyNum, void* owner,
                  std::vector<void*>* users, bool* headRemoved = nullptr);

    // Every queued timer goes without running; user values as in Remove.
    // False (nothing changed) when memory for the user values runs out.
    bool Clear(std::vector<void*>* users = nullptr);

    // Milliseconds from now until the first timer is due: 0 when it is due,
    // kInfinite when nothing is queued, at most kInfinite - 1 otherwise.
    uint32_t Timeout() const;
    // Due time of the first timer (only when not empty).
    uint64_t HeadDue() const { return First()->due; }

    // One due timer, taken out of the queue.
    struct Expired {
        TimerCallback callback;
        void* user;
    };
    // The first timer, when it is due at or before `limit` and was added
    // before the timer numbered `addedBefore` (see NextSequence).
    bool PopDue(uint64_t limit, uint64_t addedBefore, Expired* out);
    // The number the next added timer gets; timers are numbered in order.
    uint64_t NextSequence() const { return m_nextSeq; }

    // Which pass takes the timers that are added while a pass runs (by its
    // callbacks or by other threads).
    enum class LateAdds {
        NextPass, // a timer that adds itself again with delay 0 runs once per pass
        ThisPass, // those due within the pass's slack join it (the engine threads)
    };

    // One pass of expiries: the timers that are due within the slack from
    // now, at most perPass of them, in due order. `lock` (lock()/unlock()) is
    // held on entry and on return and released around each callback, so that
    // callbacks may add and remove timers. Returns how many callbacks the pass
    // took out (null callbacks included).
    template <class Lock> size_t RunPass(Lock& lock, LateAdds lateAdds = LateAdds::NextPass) {
        const uint64_t now = Now();
        const uint64_t limit =
            now > UINT64_MAX - m_limits.slackMs ? UINT64_MAX : now + m_limits.slackMs;
        const uint64_t addedBefore = lateAdds == LateAdds::ThisPass ? UINT64_MAX : m_nextSeq;
        size_t ran = 0;
        Expired e;
        while (ran < m_limits.perPass && PopDue(limit, addedBefore, &e)) {
            ++ran;
            if (e.callback) {
                lock.unlock();
                e.callback(e.user);
                lock.lock();
            }
        }
        return ran;
    }

private:
    struct Desc;
    struct Links {
        Desc* prev;
        Desc* next;
    };
    struct Desc {
        uint64_t due;
        uint64_t seq;
        TimerCallback callback;
        void* user;
        void* keyPtr;
        void* owner;
        uint64_t keyNum;
        size_t heapIndex; // in the late or the far heap
        Links inSlot;     // in the wheel slot's list
        uint8_t where;    // kWheel, kFar or kLate
        Links byNum;      // chain of the key number's bucket
        Links byPtr;      // chain of the key pointer's bucket
    };
    // Heap entries keep the order keys beside the descriptor, so that sifting
    // compares without touching the descriptors.
    // The order key is (due << 64 | seq): one comparison, which the sifting
    // can make without a branch.
    using Key = unsigned __int128;
    static Key MakeKey(uint64_t due, uint64_t seq) { return Key{due} << 64 | seq; }
    struct Slot {
        Key key;
        Desc* desc;
        uint64_t Due() const { return static_cast<uint64_t>(key >> 64); }
        uint64_t Seq() const { return static_cast<uint64_t>(key); }
    };
    static bool Before(const Slot& a, const Slot& b) { return a.key < b.key; }

    // Timers due within kSlots milliseconds of the base sit in a wheel of
    // one slot per millisecond, each slot a list in order of adding; those
    // due later wait in the far heap and move to the wheel as the base (the
    // due time of the last expired timer) reaches them, before any later
    // timer can join their slot. Timers added due before the base (within a
    // pass's slack) wait in the late heap, which runs first.
    static constexpr unsigned kWheelBits = 16;
    static constexpr size_t kSlots = size_t{1} << kWheelBits;
    enum : uint8_t { kWheel, kFar, kLate };
    struct Bucket {
        Desc* head;
        Desc* tail;
    };
    const Desc* First() const;
    Desc* FirstMutable() { return const_cast<Desc*>(First()); }
    size_t NextSlot(size_t from) const; // first used slot at or after from (circular)
    bool EnsureWheel();
    void WheelAppend(Desc* d);
    void Take(Desc* d); // out of the wheel or its heap
    void Migrate();     // far timers that the wheel now covers move into it
    template <class F> void ForEach(F&& f) const;

    static void SiftUp(std::vector<Slot>& h, size_t i);
    static void SiftDown(std::vector<Slot>& h, size_t i);
    static void Place(std::vector<Slot>& h, size_t i, const Slot& s) {
        h[i] = s;
        s.desc->heapIndex = i;
    }
    static void HeapErase(std::vector<Slot>& h, size_t i);

    // Fibonacci hashing over a power-of-two bucket count: a multiply and a
    // shift, and consecutive keys (request ids) spread over the buckets.
    size_t Hash(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ull) >> 1 >> m_nShift; }
    size_t NumBucket(uint64_t keyNum) const { return Hash(keyNum); }
    size_t PtrBucket(const void* keyPtr) const { return Hash(reinterpret_cast<uintptr_t>(keyPtr)); }
    bool Rehash(size_t buckets);
    static void ChainInsert(Desc** head, Desc* d, Links Desc::*links);
    // head(): the bucket's head, asked only when d is the first of its chain.
    template <class Head> static void ChainErase(Head head, Desc* d, Links Desc::*links) {
        Links& l = d->*links;
        if (l.prev)
            (l.prev->*links).next = l.next;
        else
            *head() = l.next;
        if (l.next)
            (l.next->*links).prev = l.prev;
    }
    void Index(Desc* d);
    void Unindex(Desc* d);

    Desc* NewDesc();
    void FreeDesc(Desc* d);
    void ReleasePool();

    TimerLimits m_limits;
    const TimerClock* m_pClock;
    uint64_t m_nextSeq = 0;
    size_t m_count = 0;
    uint64_t m_base = 0;
    Bucket* m_wheel = nullptr;                   // kSlots, made at the first add
    uint64_t* m_used = nullptr;                  // a bit per slot
    uint64_t m_usedWords[kSlots / 64 / 64] = {}; // a bit per word of m_used
    size_t m_inWheel = 0;
    std::vector<Slot> m_far;
    std::vector<Slot> m_late;
    std::vector<Desc*> m_numBuckets; // empty when there is no index
    std::vector<Desc*> m_ptrBuckets;
    unsigned m_nShift = 63;    // 63 - log2 of the bucket count
    std::vector<Slot> m_found; // scratch of Remove, kept for its capacity
    // Descriptors come from chunks and return to a free list.
    std::vector<Desc*> m_chunks;
    Desc* m_pFree = nullptr;
};

} // namespace loopkit
