#pragma once
// Internal: the objects behind HANDLEs and the process-wide handle table.
// Other parts of the layer that hand out HANDLEs derive from KernelObject and
// put their objects into the table with InsertObject, so that CloseHandle and
// the waits work on them.
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/types.h"

namespace plat::detail {

enum class ObjectType : uint8_t { Event, Semaphore, Mutex, Thread, Other };

enum class Acquire : uint8_t { Acquired, Abandoned, NotSignalled, Closed };

class KernelObject {
public:
    KernelObject(ObjectType type, int fd) : m_type(type), m_fd(fd) {}
    virtual ~KernelObject();
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectType Type() const { return m_type; }
    // Polled for readability by the waits; -1 for objects that cannot be waited on.
    int Fd() const { return m_fd; }
    bool Waitable() const { return m_fd >= 0; }
    bool Closed() const { return m_closed.load(std::memory_order_acquire); }

    // Takes the object for the calling thread without blocking. readable says
    // whether the last poll saw the descriptor readable.
    virtual Acquire TryAcquire(bool readable) = 0;
    // Signalled for the calling thread although its descriptor is not readable
    // (a mutex it already owns).
    virtual bool ReadyWithoutFd() const { return false; }
    // Called once, when the handle is closed: marks the object closed and makes
    // its descriptor readable so that a wait in progress notices.
    virtual void OnClose();

protected:
    // Adds to the eventfd counter (never blocks; a full counter is already readable).
    void Signal(uint64_t n = 1);
    // Takes the eventfd counter (or one unit of an EFD_SEMAPHORE); false when it was 0.
    bool Consume();
    // Empties the eventfd counter.
    void Drain();

private:
    const ObjectType m_type;
    const int m_fd;
    std::atomic<bool> m_closed{false};
};

// Puts an object into the table; null (with the last error set) when the
// table is full.
HANDLE InsertObject(std::shared_ptr<KernelObject> object);
// The object of a live handle, or null.
std::shared_ptr<KernelObject> LookupObject(HANDLE h);

template <class T> std::shared_ptr<T> LookupAs(HANDLE h, ObjectType type) {
    auto object = LookupObject(h);
    if (!object || object->Type() != type)
        return nullptr;
    return std::static_pointer_cast<T>(object);
}

// A non-blocking, close-on-exec eventfd, or -1 with the last error set.
int MakeEventFd(unsigned initial, bool semaphore);

// Called on a thread that ends: every mutex it still owns becomes abandoned.
void AbandonOwnedMutexes();

} // namespace plat::detail
