// Kernel objects (events, semaphores, mutexes) and the process-wide handle table.
#include "kernel_object.h"
#include "slot_table.h"
#include "thread_locals.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <sys/eventfd.h>
#include <unistd.h>
#include <vector>

#include "platform/kernel.h"

namespace plat::detail {

// The object owns its descriptor and is shared through shared_ptr, so a thread that still holds a
// reference after CloseHandle can go on using the descriptor; it is closed when the last reference
// goes.
KernelObject::~KernelObject() {
    if (m_fd >= 0)
        ::close(m_fd);
}

void KernelObject::OnClose() {
    // The flag is stored before the signal, so a thread woken by the descriptor sees Closed() in
    // its TryAcquire and doesn't take the wake-up for a real signal.
    m_closed.store(true, std::memory_order_release);
    if (m_fd >= 0)
        Signal();
}

void KernelObject::Signal(uint64_t n) {
    // EAGAIN means the counter is near its limit, so the descriptor is readable anyway.
    ssize_t r;
    do {
        r = ::write(m_fd, &n, sizeof n);
    } while (r < 0 && errno == EINTR);
}

bool KernelObject::Consume() {
    uint64_t v;
    ssize_t r;
    do {
        r = ::read(m_fd, &v, sizeof v);
    } while (r < 0 && errno == EINTR);
    // An eventfd read gives eight bytes or fails. On this non-blocking descriptor a zero counter
    // fails with EAGAIN, which comes out as false.
    return r == static_cast<ssize_t>(sizeof v);
}

void KernelObject::Drain() {
    Consume();
}

int MakeEventFd(unsigned initial, bool semaphore) {
    // Without EFD_SEMAPHORE one read returns the whole counter and zeroes it; with it each read
    // takes one unit. From a counter of 3, Consume succeeds once in the first mode and three times
    // in the second.
    int fd = ::eventfd(initial, EFD_NONBLOCK | EFD_CLOEXEC | (semaphore ? EFD_SEMAPHORE : 0));
    if (fd < 0)
        SetLastError(ErrorFromErrno(errno));
    return fd;
}

namespace {

// A HANDLE has its two low bits clear: never INVALID_HANDLE_VALUE.
using HandleTable = SlotTable<KernelObject, 2>;
using HandleSlot = HandleTable::Slot;

constexpr size_t kMaxHandles = size_t{1} << 24;

HandleTable& Handles() {
    static HandleTable* table = new HandleTable; // lives as long as the process
    return *table;
}

// The slot of a live handle, with the table's lock held by the caller.
HandleSlot* FindSlot(HandleTable& t, HANDLE h) {
    return t.Find(reinterpret_cast<uintptr_t>(h));
}

} // namespace

HANDLE InsertObject(std::shared_ptr<KernelObject> object) {
    HandleTable& t = Handles();
    std::unique_lock lock(t.mu);
    // A zero result means the object was not stored. Its descriptor then goes with the last
    // reference, so the Create functions need no cleanup of their own.
    const uintptr_t h = t.Insert(std::move(object), kMaxHandles);
    if (!h)
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return reinterpret_cast<HANDLE>(h);
}

std::shared_ptr<KernelObject> LookupObject(HANDLE h) {
    HandleTable& t = Handles();
    // Lookups may run side by side under the shared lock. The shared_ptr copied out keeps the
    // object alive after the unlock, even if CloseHandle frees the slot meanwhile.
    std::shared_lock lock(t.mu);
    HandleSlot* s = FindSlot(t, h);
    return s ? s->object : nullptr;
}

namespace {

// Set adds to the counter for both kinds of event. With auto-reset a successful TryAcquire takes
// the whole counter, so two Sets before a wait let one waiter through; with manual-reset nothing
// is taken, and waiters pass until Reset empties it.
class EventObject final : public KernelObject {
public:
    EventObject(int fd, bool manual) : KernelObject(ObjectType::Event, fd), m_manual(manual) {}

    Acquire TryAcquire(bool readable) override {
        if (Closed())
            return Acquire::Closed;
        if (m_manual) {
            // A manual-reset event stays set: readable means signalled.
            if (!readable)
                return Acquire::NotSignalled;
        } else if (!Consume()) {
            return Acquire::NotSignalled; // another waiter took it first
        }
        m_sets.load(std::memory_order_acquire); // pairs with Set, for the race detector
        return Acquire::Acquired;
    }

    void Set() {
        m_sets.fetch_add(1, std::memory_order_release);
        Signal();
    }
    void Reset() { Drain(); }

private:
    const bool m_manual;
    std::atomic<uint64_t> m_sets{0};
};

// A counting semaphore whose units sit in the descriptor's counter. m_count repeats that number
// because an eventfd can't be read without taking from it, and Release needs it for the limit and
// for the previous count.
class SemaphoreObject final : public KernelObject {
public:
    SemaphoreObject(int fd, LONG count, LONG maximum)
        : KernelObject(ObjectType::Semaphore, fd), m_count(count), m_maximum(maximum) {}

    Acquire TryAcquire(bool) override {
        std::lock_guard lock(m_mu);
        if (Closed())
            return Acquire::Closed;
        if (!Consume()) // EFD_SEMAPHORE: takes one unit
            return Acquire::NotSignalled;
        --m_count;
        return Acquire::Acquired;
    }

    BOOL Release(LONG n, LONG* previous) {
        std::lock_guard lock(m_mu);
        if (n <= 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        // Written as a subtraction because m_count + n could overflow. With a maximum of 5 and a
        // count of 3, n = 2 is accepted and n = 3 is refused with the count unchanged: a release
        // is granted whole or not at all.
        if (n > m_maximum - m_count) {
            SetLastError(ERROR_TOO_MANY_POSTS);
            return FALSE;
        }
        if (previous)
            *previous = m_count;
        m_count += n;
        Signal(static_cast<uint64_t>(n));
        return TRUE;
    }

private:
    std::mutex m_mu; // keeps the count and the descriptor's counter in step
    LONG m_count;
    const LONG m_maximum;
};

// The mutexes the calling thread owns; those still owned when it ends are
// abandoned (AbandonOwnedMutexes, from the end of the thread).
void AddOwned(std::shared_ptr<KernelObject> m) {
    if (ThreadLocals* l = Locals())
        l->ownedMutexes.push_back(std::move(m));
}

void RemoveOwned(const KernelObject* m) {
    ThreadLocals* l = Locals();
    if (!l)
        return;
    auto& list = l->ownedMutexes;
    // One match is enough: AddOwned runs when ownership begins, not for recursive acquisitions, so
    // a mutex is listed once however deeply it is held.
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == m) {
            list.erase(it);
            return;
        }
}

// A recursive mutex: taking the descriptor's single unit gives ownership, and m_recursion counts
// further acquisitions by the owner. Three acquisitions read the descriptor once and leave
// m_recursion at 3; the third Release brings it to 0 and puts the unit back.
class MutexObject final : public KernelObject, public std::enable_shared_from_this<MutexObject> {
public:
    // The descriptor's counter is 1 while the mutex is free.
    MutexObject(int fd, DWORD owner)
        : KernelObject(ObjectType::Mutex, fd), m_owner(owner), m_recursion(owner ? 1 : 0) {}

    bool ReadyWithoutFd() const override {
        // Relaxed order is enough, since a thread's own id is stored here only by that thread:
        // changes made by others can't make the comparison true for the caller.
        return m_owner.load(std::memory_order_relaxed) == GetCurrentThreadId();
    }

    Acquire TryAcquire(bool) override {
        const DWORD self = GetCurrentThreadId();
        std::lock_guard lock(m_mu);
        if (Closed())
            return Acquire::Closed;
        // Must come before Consume: the counter is 0 while the mutex is held, so the owner would
        // be refused its own mutex.
        if (m_owner.load(std::memory_order_relaxed) == self) {
            ++m_recursion;
            return Acquire::Acquired;
        }
        if (!Consume())
            return Acquire::NotSignalled;
        m_owner.store(self, std::memory_order_relaxed);
        m_recursion = 1;
        AddOwned(shared_from_this());
        // Abandonment is reported to the first new owner only. That caller does own the mutex and
        // must release it as usual.
        if (m_abandoned) {
            m_abandoned = false;
            return Acquire::Abandoned;
        }
        return Acquire::Acquired;
    }

    // The creator owns a mutex made with bInitialOwner.
    void RegisterInitialOwner() { AddOwned(shared_from_this()); }

    BOOL Release() {
        std::lock_guard lock(m_mu);
        if (m_owner.load(std::memory_order_relaxed) != GetCurrentThreadId()) {
            SetLastError(ERROR_NOT_OWNER);
            return FALSE;
        }
        if (--m_recursion == 0) {
            m_owner.store(0, std::memory_order_relaxed);
            // This drops the list's reference while m_mu is locked. The reference held by
            // ReleaseMutex keeps the object alive until the lock is released.
            RemoveOwned(this);
            Signal();
        }
        return TRUE;
    }

    void AbandonBy(DWORD thread) {
        std::lock_guard lock(m_mu);
        if (m_owner.load(std::memory_order_relaxed) != thread)
            return;
        m_owner.store(0, std::memory_order_relaxed);
        // Ownership ends at once whatever the recursion depth was, as the thread that would have
        // made the remaining releases is ending.
        m_recursion = 0;
        m_abandoned = true;
        Signal();
    }

private:
    std::mutex m_mu;
    std::atomic<DWORD> m_owner; // read unlocked only to compare with the calling thread
    LONG m_recursion;
    bool m_abandoned = false;
};

bool ValidName(LPCSTR name) {
    if (name != nullptr && *name != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED); // objects shared by name between processes
        return false;
    }
    return true;
}

} // namespace

void AbandonOwnedMutexes() {
    ThreadLocals* l = Locals();
    if (!l)
        return;
    std::vector<std::shared_ptr<KernelObject>> list;
    // The local list holds the references until every AbandonBy has returned, so no mutex is
    // destroyed while its own m_mu is locked.
    list.swap(l->ownedMutexes);
    const DWORD self = GetCurrentThreadId();
    // The cast relies on AddOwned being called from MutexObject alone; another type in this list
    // would break it.
    for (auto& m : list)
        static_cast<MutexObject*>(m.get())->AbandonBy(self);
}

} // namespace plat::detail

namespace plat {

using namespace detail;

BOOL CloseHandle(HANDLE h) {
    std::shared_ptr<KernelObject> object;
    {
        HandleTable& t = Handles();
        std::unique_lock lock(t.mu);
        HandleSlot* s = FindSlot(t, h);
        if (s) {
            // Moved out under the exclusive lock, so that OnClose, and the destructor if this was
            // the last reference, make their system calls after the table is unlocked.
            object = std::move(s->object);
            t.Free(s);
        }
    }
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    object->OnClose();
    return TRUE;
}

BOOL GetHandleInformation(HANDLE h, DWORD* flags) {
    if (!LookupObject(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (flags)
        *flags = 0;
    return TRUE;
}

HANDLE CreateEvent(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCSTR name) {
    if (!ValidName(name))
        return nullptr;
    int fd = MakeEventFd(bInitialState ? 1 : 0, false);
    if (fd < 0)
        return nullptr;
    return InsertObject(std::make_shared<EventObject>(fd, bManualReset != FALSE));
}

BOOL SetEvent(HANDLE h) {
    auto e = LookupAs<EventObject>(h, ObjectType::Event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Set();
    return TRUE;
}

BOOL ResetEvent(HANDLE h) {
    auto e = LookupAs<EventObject>(h, ObjectType::Event);
    if (!e) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    e->Reset();
    return TRUE;
}

HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
    if (!ValidName(name))
        return nullptr;
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int fd = MakeEventFd(static_cast<unsigned>(initialCount), true);
    if (fd < 0)
        return nullptr;
    return InsertObject(std::make_shared<SemaphoreObject>(fd, initialCount, maximumCount));
}

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount) {
    auto s = LookupAs<SemaphoreObject>(h, ObjectType::Semaphore);
    if (!s) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return s->Release(releaseCount, previousCount);
}

HANDLE CreateMutex(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCSTR name) {
    if (!ValidName(name))
        return nullptr;
    // Counter 0 means held, so a mutex created with an owner starts without its unit, to match the
    // m_owner and m_recursion set in the constructor.
    int fd = MakeEventFd(bInitialOwner ? 0 : 1, false);
    if (fd < 0)
        return nullptr;
    auto m = std::make_shared<MutexObject>(fd, bInitialOwner ? GetCurrentThreadId() : 0);
    HANDLE h = InsertObject(m);
    // Registered only once the handle exists; otherwise the owned list would keep an object that
    // nobody can release. It can't happen in the constructor, because shared_from_this needs an
    // existing shared_ptr.
    if (h && bInitialOwner)
        m->RegisterInitialOwner();
    return h;
}

BOOL ReleaseMutex(HANDLE h) {
    auto m = LookupAs<MutexObject>(h, ObjectType::Mutex);
    if (!m) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return m->Release();
}

} // namespace plat
