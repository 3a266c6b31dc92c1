#pragma once
// The timer queue of the engine thread: one-shot timers with absolute due
// times on the 64-bit monotonic clock, run in (due time, order of adding)
// order, with a hash index by key number so that a request id is found
// without walking the queue. Not locked: the owning thread's lock guards it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace corvel32 {

class CTimerQueue {
public:
    using Callback = void (*)(void*);
    using Clock = uint64_t (*)();

    static constexpr uint32_t kBuckets = 1023;
    static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
    // Timers due this soon run in the same pass as the ones already due.
    static constexpr uint32_t kSlack = 100;

    // The monotonic millisecond clock of the platform.
    static uint64_t SystemClock();

    explicit CTimerQueue(size_t pendingLimit, Clock clock = SystemClock);
    ~CTimerQueue();
    CTimerQueue(const CTimerQueue&) = delete;
    CTimerQueue& operator=(const CTimerQueue&) = delete;

    uint64_t Now() const { return m_pfnClock(); }
    size_t Count() const { return m_heap.size(); }
    size_t PendingLimit() const { return m_nPendingLimit; }

    // Queues a timer due delay milliseconds from now, behind the ones already
    // due at the same moment. False when the pending limit is reached or
    // memory runs out. *head tells whether it is now the first one due.
    bool Add(Callback callback, void* user, void* keyPtr, uint32_t keyNum, uint32_t delay,
             void* owner, bool* head);

    // Mode 1: every timer whose key pointer matches; mode 2: every timer of
    // the key number's bucket whose key number matches; another mode removes
    // nothing. With an owner, it must match too. The user values of the
    // removed timers are appended to *users (when given) in due order; their
    // callbacks never run. Returns how many went; *head tells whether the
    // first one due was among them.
    size_t Remove(uint32_t mode, void* keyPtr, uint32_t keyNum, void* owner,
                  std::vector<void*>* users, bool* head);

    // Milliseconds until the first timer is due (0 when it is), kInfinite
    // when none is queued.
    uint32_t Timeout() const;

    // One timer due at or before the given time, taken out of the queue;
    // false when there is none.
    struct Expired {
        Callback callback;
        void* user;
    };
    bool PopDue(uint64_t limit, Expired* out);

    // One pass of expiries: the timers due within slack milliseconds from
    // now, at most expiryLimit of them, in due order. The lock is held on
    // entry and on return and released around each callback, so a callback
    // may add or remove timers. Returns how many ran.
    template <class Lock> size_t RunDue(Lock& lock, uint32_t expiryLimit, uint32_t slack = kSlack) {
        uint64_t limit = Now() + slack;
        size_t ran = 0;
        Expired e;
        while (ran < expiryLimit && PopDue(limit, &e)) {
            ++ran;
            lock.unlock();
            if (e.callback)
                e.callback(e.user);
            lock.lock();
        }
        return ran;
    }

    // Every queued timer goes without its callback.
    void Clear();

private:
    struct Desc {
        uint64_t due;
        uint64_t seq; // order of adding, for equal due times
        Callback callback;
        void* user;
        void* keyPtr;
        void* owner;
        uint32_t keyNum;
        uint32_t heapIndex;
        Desc* bucketPrev;
        Desc* bucketNext;
    };
    static bool Before(const Desc* a, const Desc* b) {
        return a->due < b->due || (a->due == b->due && a->seq < b->seq);
    }
    void SiftUp(size_t i);
    void SiftDown(size_t i);
    void Place(size_t i, Desc* d) {
        m_heap[i] = d;
        d->heapIndex = static_cast<uint32_t>(i);
    }
    void Unlink(Desc* d); // from heap and bucket
    Desc* NewDesc();
    void FreeDesc(Desc* d);

    Clock m_pfnClock;
    size_t m_nPendingLimit;
    uint64_t m_nSeq = 0;
    std::vector<Desc*> m_heap;
    Desc* m_buckets[kBuckets] = {};
    std::vector<Desc*> m_free; // descriptors kept for reuse
};

} // namespace corvel32
