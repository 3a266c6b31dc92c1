#pragma once
// The common header of every descriptor object and the process-wide handle
// table. A handle that the API hands out is the object's 32-bit id; it is
// checked by looking it up in the table, never by reading memory that may
// already be freed. A looked-up object is reference-counted, so it stays
// alive while a call uses it even when another thread frees it meanwhile.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/sanitizers.h"

namespace corvel32 {

// Type tags, one per kind of object.
inline constexpr uint32_t TAG_SESSION = 0x12345678;
inline constexpr uint32_t TAG_ENTITY = 0x23456789;
inline constexpr uint32_t TAG_CONTEXT = 0x34567890;
inline constexpr uint32_t TAG_VBL = 0x45678901;
inline constexpr uint32_t TAG_PDU = 0x56789012;
inline constexpr uint32_t TAG_REGISTRATION = 0x144AB678;
inline constexpr uint32_t TAG_MESSAGE = 0x17384652;

// The error a handle of a kind gives when it fails validation.
uint32_t InvalidHandleError(uint32_t tag);

// The next value of the library-wide counter that numbers objects and
// request ids. It wraps at 32 bits and may then return 0.
uint32_t NextCounterValue();

// A lock for short sections (the handle table's, the object pools'): every
// API call takes it once or twice, so it must cost little when free. A
// waiter spins briefly, since the holder is usually about to let go, then
// sleeps on a futex: a holder that lost its CPU is not raced by a waiter
// yielding over and over.
class CShortLock {
public:
    void lock() {
        int c = 0;
        if (!m_state.compare_exchange_strong(c, 1, std::memory_order_acquire))
            LockSlow();
    }
    bool try_lock() {
        int c = 0;
        return m_state.compare_exchange_strong(c, 1, std::memory_order_acquire);
    }
    void unlock() {
        if (m_state.exchange(0, std::memory_order_release) == 2)
            Wake();
    }

private:
    void LockSlow();
    void Wake();
    std::atomic<int> m_state{0}; // 0 free, 1 held, 2 held with sleepers
};

// Recently freed descriptor objects of one class, kept per thread for the
// next ones: creating and freeing objects is what every request and reply
// does. Objects often die on another thread than the one that made them (a
// trap's objects are made on the engine thread and freed by the reader), so
// a thread with more than it keeps hands a batch to a shared depot, and a
// thread with none takes a batch from there before going to the heap. Under
// AddressSanitizer the heap is used directly, so that a use after free of an
// object is still caught.
template <class T> class CObjectPool {
public:
    static void* Alloc(size_t n) noexcept {
        if (kEnabled && n == sizeof(T)) {
            Cache& c = Local();
            if (c.head || Refill(c)) {
                Node* node = c.head;
                c.head = node->next;
                --c.count;
                return node;
            }
        }
        s_heapAllocs.fetch_add(1, std::memory_order_relaxed);
        return std::malloc(n);
    }
    static void Free(void* p, size_t n) noexcept {
        static_assert(sizeof(T) >= sizeof(Node));
        if (kEnabled && p && n == sizeof(T)) {
            Cache& c = Local();
            if (c.state != kArmed) [[unlikely]] {
                if (c.state == kEnded) { // the thread is ending: keep nothing
                    std::free(p);
                    return;
                }
                ArmCleanup(c);
            }
            if (c.count >= kKeep)
                Spill(c);
            auto* node = static_cast<Node*>(p);
            node->next = c.head;
            c.head = node;
            ++c.count;
            return;
        }
        std::free(p);
    }
    // How many objects of the class came from the heap so far.
    static size_t HeapAllocations() { return s_heapAllocs.load(std::memory_order_relaxed); }
    static constexpr bool Enabled() { return kEnabled; }

private:
    struct Node {
        Node* next;
        Node* nextBatch; // in the depot, on a batch's first node
    };
    // Trivially destructible, so that reaching it is one thread-local access
    // with no guard; the first free on a thread registers the clean-up that
    // hands the objects on when the thread ends. A clean-up runs once per
    // thread: frees after it (other thread-locals' clean-ups) go to the heap.
    enum State : unsigned char { kFresh, kArmed, kEnded };
    struct Cache {
        Node* head;
        size_t count;
        State state;
    };
    struct Cleanup {
        Cache* cache;
        ~Cleanup() {
            Cache& c = *cache;
            while (c.count >= kBatch)
                Spill(c);
            while (c.head) {
                Node* n = c.head;
                c.head = n->next;
                std::free(n);
            }
            c.count = 0;
            c.state = kEnded;
        }
    };
    static void ArmCleanup(Cache& c) noexcept {
        c.state = kArmed;
        thread_local Cleanup t_cleanup{&c};
        (void)t_cleanup;
    }
    // Never destroyed (trivially destructible): threads may end after the
    // statics of the program.
    struct Depot {
        CShortLock lock;
        Node* batches = nullptr;
        size_t count = 0;
    };
    static Cache& Local() {
        static constinit thread_local Cache t_cache{nullptr, 0, kFresh};
        return t_cache;
    }
    // Moves kBatch objects from the cache to the depot, or to the heap when
    // the depot is full.
    static void Spill(Cache& c) noexcept {
        Node* first = c.head;
        Node* last = first;
        for (size_t i = 1; i < kBatch; ++i)
            last = last->next;
        c.head = last->next;
        c.count -= kBatch;
        last->next = nullptr;
        {
            std::lock_guard<CShortLock> lock(s_depot.lock);
            if (s_depot.count < kDepotBatches) {
                first->nextBatch = s_depot.batches;
                s_depot.batches = first;
                ++s_depot.count;
                return;
            }
        }
        while (first) {
            Node* n = first;
            first = n->next;
            std::free(n);
        }
    }
    static bool Refill(Cache& c) noexcept {
        if (c.state == kEnded)
            return false; // nothing more is kept on an ending thread
        std::lock_guard<CShortLock> lock(s_depot.lock);
        Node* batch = s_depot.batches;
        if (!batch)
            return false;
        s_depot.batches = batch->nextBatch;
        --s_depot.count;
        c.head = batch;
        c.count = kBatch;
        if (c.state == kFresh)
            ArmCleanup(c);
        return true;
    }
    // Under AddressSanitizer every object goes to the heap, where a use
    // after free is caught.
    static constexpr bool kEnabled = !HV_ADDRESS_SANITIZER;
    static constexpr size_t kKeep = 64;
    static constexpr size_t kBatch = 32;
    // Room in the depot for a burst: a reader that falls behind for a
    // moment frees thousands of objects at once, and what the depot cannot
    // hold goes back to the heap, which the making thread then has to grow
    // again (page by page). Up to 8 MiB of each class, 2,048 to 32,768
    // objects.
    static constexpr size_t kDepotBatches =
        std::clamp<size_t>((size_t(8) << 20) / (kBatch * sizeof(T)), 64, 1024);
    static_assert(kBatch <= kKeep);
    static inline Depot s_depot;
    static inline std::atomic<size_t> s_heapAllocs{0};
};

// Gives a descriptor class its pool.
#define CORVEL32_POOLED(T)                                                                         \
    static void* operator new(size_t n) {                                                          \
        if (void* p = CObjectPool<T>::Alloc(n))                                                    \
            return p;                                                                              \
        throw std::bad_alloc();                                                                    \
    }                                                                                              \
    static void* operator new(size_t n, const std::nothrow_t&) noexcept {                          \
        return CObjectPool<T>::Alloc(n);                                                           \
    }                                                                                              \
    static void operator delete(void* p, size_t n) noexcept {                                      \
        CObjectPool<T>::Free(p, n);                                                                \
    }

class CSnmpSession;

class CSnmpObject {
public:
    CSnmpObject(const CSnmpObject&) = delete;
    CSnmpObject& operator=(const CSnmpObject&) = delete;

    uint32_t Tag() const { return m_dwTag.load(std::memory_order_acquire); }
    uint32_t Id() const { return m_dwId; }
    // The session that created the object (a session is its own owner).
    CSnmpSession* Session() const; // defined with CSnmpSession
    // True from the end of construction until destruction begins.
    bool IsLive(uint32_t tag) const { return Tag() == tag; }
    // A session's count of its objects that left the handle table.
    uint32_t ErasedCount() const { return m_nErased.load(std::memory_order_relaxed); }

    // A reference held by anyone but the handle table also holds one on the
    // owning session, so that the session (and its lock) outlives it. The
    // table's own reference does not: the session frees every object in it
    // before it lets go of its own entry.
    void AddRef() {
        m_cRef.fetch_add(1, std::memory_order_relaxed);
        if (m_pSession != this)
            m_pSession->m_cRef.fetch_add(1, std::memory_order_relaxed);
    }
    void Release() {
        CSnmpObject* session = m_pSession != this ? m_pSession : nullptr;
        ReleaseOwn();
        if (session)
            session->ReleaseOwn();
    }

protected:
    explicit CSnmpObject(CSnmpSession* session);
    virtual ~CSnmpObject() = default;

    // Drops the table's (or the creator's) reference.
    void ReleaseOwn() {
        // A count of 1 is the caller's own reference: nobody else holds one,
        // and none can be taken (the table's would count), so no atomic
        // decrement is needed.
        if (m_cRef.load(std::memory_order_acquire) == 1 ||
            m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // Frees what the object owns; called once, under the session's lock.
    virtual void Destroy() {}
    // Marks the object dead: the tag becomes 0 and the handle leaves the
    // table. The memory goes when the last reference is released.
    void RetireHandle();

private:
    friend class CHandleTable;
    friend class CSnmpSession;

    std::atomic<uint32_t> m_dwTag{0};
    uint32_t m_dwId = 0;
    CSnmpObject* m_pSession;         // a CSnmpSession
    std::atomic<uint32_t> m_cRef{1}; // the creator's, then the table's
    // A session's count of its objects that left the table (written under
    // the table's lock, read under the session's).
    std::atomic<uint32_t> m_nErased{0};
    std::atomic<bool> m_bInTable{false}; // written under the table's lock
    // Place in the owning session's list of this kind.
    CSnmpObject* m_pListPrev = nullptr;
    CSnmpObject* m_pListNext = nullptr;
};

// An owning reference to a descriptor object.
template <class T> class CRef {
public:
    CRef() = default;
    // Takes over a reference the caller already holds.
    static CRef Adopt(T* p) {
        CRef r;
        r.m_p = p;
        return r;
    }
    explicit CRef(T* p) : m_p(p) {
        if (m_p)
            m_p->AddRef();
    }
    CRef(const CRef& o) : m_p(o.m_p) {
        if (m_p)
            m_p->AddRef();
    }
    CRef(CRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    CRef& operator=(CRef o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~CRef() {
        if (m_p)
            m_p->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T* Detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

// The lock of a session: recursive, and cheap to take when free (every API
// call on the session takes it once). A waiter spins briefly and then sleeps
// on a futex, as with CShortLock: the engine thread and a reader meet here
// on every trap, and yielding over and over costs both a system call each.
class CRecursiveLock {
public:
    void lock() {
        const void* me = Self();
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_nCount;
            return;
        }
        m_inner.lock();
        m_owner.store(me, std::memory_order_relaxed);
        m_nCount = 1;
    }
    bool try_lock() {
        const void* me = Self();
        if (m_owner.load(std::memory_order_relaxed) == me) {
            ++m_nCount;
            return true;
        }
        if (!m_inner.try_lock())
            return false;
        m_owner.store(me, std::memory_order_relaxed);
        m_nCount = 1;
        return true;
    }
    void unlock() {
        if (--m_nCount > 0)
            return;
        m_owner.store(nullptr, std::memory_order_relaxed);
        m_inner.unlock();
    }
    // True when the calling thread holds the lock.
    bool IsHeld() const { return m_owner.load(std::memory_order_relaxed) == Self(); }

private:
    // The thread's identity: its thread control block on x86-64 (one load,
    // where a thread-local's address costs a descriptor call on every lock
    // and unlock), else the address of a thread-local. Either is unique among
    // live threads and fixed for a thread's life.
    static const void* Self() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
        const void* tcb;
        asm("mov %%fs:0, %0" : "=r"(tcb));
        return tcb;
#else
        thread_local char t_identity;
        return &t_identity;
#endif
    }
    CShortLock m_inner;
    std::atomic<const void*> m_owner{nullptr};
    int m_nCount = 0;
};

// Maps handle ids to live objects. The table is indexed by the id's low
// bits: an id is handed out only when its slot is free, so a look-up reads one
// slot and compares the id, with no hashing and no probing. Ids come from one
// counter, and the objects made together (a received message makes five)
// sit in neighbouring slots; an id whose slot a long-lived object holds is
// skipped. Doubling the table keeps every id in a slot of its own, since
// ids that differ in their low bits still do with one bit more.
class CHandleTable {
public:
    static CHandleTable& Instance();

    // Gives the object a fresh id that no live object has and enters it.
    // The table takes over the creator's reference. False when memory runs out.
    bool Insert(CSnmpObject* obj);
    // The same for several objects under one hold of the lock: all or none.
    bool InsertMany(CSnmpObject* const* objs, size_t n);
    // Takes a live object of that kind and session out of the table; its
    // table reference passes to the caller. Null when there is none.
    CSnmpObject* Take(uint32_t handle, uint32_t tag, const CSnmpSession* owner);
    // The next value of the counter that numbers objects and request ids.
    uint32_t NextId();
    // Takes the object out; its table reference is released.
    void Remove(CSnmpObject* obj);
    // The live object with that id and tag, with a reference for the caller;
    // null when there is none.
    CSnmpObject* Lookup(uint32_t handle, uint32_t tag);
    // The same, and only when the object belongs to that session; without a
    // reference when the caller holds the session's lock.
    CSnmpObject* Lookup(uint32_t handle, uint32_t tag, const CSnmpSession* owner, bool addRef);
    // Several look-ups of that session's objects under one hold of the lock,
    // without references (the caller holds the session's lock): out[i] is
    // null when handles[i] is 0 or not a live object of kind tags[i].
    void FindMany(const uint32_t* handles, const uint32_t* tags, size_t n,
                  const CSnmpSession* owner, CSnmpObject** out);
    // The live object with that id and tag, with a reference on its session
    // (*session) but none on the object, and the session's count of objects
    // that left the table (*erased). An object is ended only under its
    // session's lock (one taken out by TakePinned stays alive until its
    // taker holds that lock): a caller that takes the lock and finds the
    // count unchanged has the object alive for as long as it holds the lock.
    // With `locked` given, the session's lock is taken instead when it is
    // free (*locked true): no reference then, and the caller unlocks.
    CSnmpObject* LookupPinned(uint32_t handle, uint32_t tag, CSnmpSession** session,
                              uint32_t* erased, bool* locked = nullptr);
    // Takes a live object of that kind out of the table, with a reference
    // on its session (*session); the table's reference on the object passes
    // to the caller, who ends the object under the session's lock.
    CSnmpObject* TakePinned(uint32_t handle, uint32_t tag, CSnmpSession** session,
                            bool* locked = nullptr);
    size_t Count();

    constexpr CHandleTable() = default;
    ~CHandleTable();

private:
    struct Slot {
        uint32_t id;
        CSnmpObject* obj;
    };
    size_t Find(uint32_t id) const { // index of the slot, or SIZE_MAX
        const size_t i = id & m_nMask;
        return m_pSlots && id != 0 && m_pSlots[i].id == id ? i : SIZE_MAX;
    }
    // The live object of that kind (and session, unless anyOwner); null when
    // there is none.
    CSnmpObject* FindObject(uint32_t handle, uint32_t tag, const CSnmpSession* owner, bool anyOwner,
                            size_t* index = nullptr) const;
    void Erase(size_t i);
    void Place(CSnmpObject* obj); // the lock is held and there is room
    bool Grow();

    CShortLock m_lock;
    Slot* m_pSlots = nullptr;
    size_t m_nMask = 0; // capacity - 1
    size_t m_nCount = 0;
    uint32_t m_dwCounter = 0;
};

namespace detail {
// The table's storage: built before any code runs and never destroyed, so
// objects still open at exit stay reachable.
union HandleTableStorage {
    constexpr HandleTableStorage() : table() {}
    ~HandleTableStorage() {}
    CHandleTable table;
};
extern HandleTableStorage g_handleTable;
} // namespace detail

inline CHandleTable& CHandleTable::Instance() {
    return detail::g_handleTable.table;
}

// Looks up a handle of a kind; null when the handle is not live.
template <class T> CRef<T> LookupHandle(uint32_t handle) {
    return CRef<T>::Adopt(static_cast<T*>(CHandleTable::Instance().Lookup(handle, T::kTag)));
}

} // namespace corvel32
