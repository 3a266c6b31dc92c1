#pragma once
// The discipline every export follows: the thread's error slot, the started
// check, one lock, handle validation by kind and session, the work, and the
// outcome recorded per thread and per session.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>

#include "transport.h"

namespace corvel32 {

// The library lock (recursive) and the started flag (read by every export,
// so inline: written only under the library lock).
std::recursive_mutex& LibraryLock();
inline std::atomic<bool> g_started{false};
inline bool Started() {
    return g_started.load(std::memory_order_acquire);
}

// Records the outcome in the thread's slot: 1 for 0, else 0.
inline SNMPAPI_STATUS Done(uint32_t err) {
    ThreadLastError() = err;
    return err ? SNMPAPI_FAILURE : SNMPAPI_SUCCESS;
}

// A library-wide call: the library lock, then (when asked) the started check.
template <class F> uint32_t LibraryCall(bool needsStart, F&& work) {
    ThreadLastError() = 0;
    std::lock_guard<std::recursive_mutex> lock(LibraryLock());
    if (needsStart && !Started())
        return SNMPAPI_NOT_INITIALIZED;
    try {
        return work();
    } catch (const std::bad_alloc&) {
        return SNMPAPI_ALLOC_ERROR;
    }
}

// A call on one handle of kind T: started check, validation, the lock of
// the session that owns the object, and the session's last error.
template <class T, class F> uint32_t HandleCall(uint32_t handle, F&& work) {
    ThreadLastError() = 0;
    if (!Started())
        return SNMPAPI_NOT_INITIALIZED;
    // Usually the session's lock is free and the look-up takes it, which
    // keeps the object alive. Otherwise only the session gets a reference:
    // its lock keeps the object alive, unless the object left the table
    // before the lock was taken.
    CSnmpSession* session = nullptr;
    uint32_t erased = 0;
    bool locked = false;
    T* obj = static_cast<T*>(
        CHandleTable::Instance().LookupPinned(handle, T::kTag, &session, &erased, &locked));
    if (!obj)
        return InvalidHandleError(T::kTag);
    auto* s = static_cast<CApiSession*>(session);
    auto run = [&]() -> uint32_t {
        if (!s->IsOpen())
            return SNMPAPI_SESSION_INVALID;
        if (!locked && s->ErasedCount() != erased && !(obj = s->template Find<T>(handle)))
            return InvalidHandleError(T::kTag); // freed meanwhile
        if (!obj->IsLive(T::kTag))
            return InvalidHandleError(T::kTag);
        s->m_dwLastError.store(0, std::memory_order_relaxed);
        uint32_t err;
        try {
            err = work(*s, *obj);
        } catch (const std::bad_alloc&) {
            err = SNMPAPI_ALLOC_ERROR;
        }
        s->m_dwLastError.store(err, std::memory_order_relaxed);
        return err;
    };
    if (locked) {
        std::lock_guard<CRecursiveLock> lock(s->m_lock, std::adopt_lock);
        return run();
    }
    const CRef<CSnmpSession> keep = CRef<CSnmpSession>::Adopt(session);
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    return run();
}

// A free of a handle of kind T. The object leaves the handle table first, so
// that the session's lock is taken once (usually by the take itself); then
// end(session, object) runs under the lock just before the object goes, and
// returns what is left to do after the lock (null, or a socket to dispose of).
template <class T, class F> uint32_t FreeCall(uint32_t handle, F&& end) {
    ThreadLastError() = 0;
    if (!Started())
        return SNMPAPI_NOT_INITIALIZED;
    CSnmpSession* session = nullptr;
    bool locked = false;
    T* obj =
        static_cast<T*>(CHandleTable::Instance().TakePinned(handle, T::kTag, &session, &locked));
    if (!obj)
        return InvalidHandleError(T::kTag);
    auto* s = static_cast<CApiSession*>(session);
    CSessionSock* after = nullptr;
    auto run = [&]() -> uint32_t {
        if (!s->IsOpen()) {
            s->EndTaken(obj, T::kTag); // the teardown ended it
            return SNMPAPI_SESSION_INVALID;
        }
        if (obj->IsLive(T::kTag))
            after = end(*s, *obj);
        s->EndTaken(obj, T::kTag);
        s->m_dwLastError.store(0, std::memory_order_relaxed);
        return 0;
    };
    uint32_t err;
    if (locked) {
        std::lock_guard<CRecursiveLock> lock(s->m_lock, std::adopt_lock);
        err = run();
    } else {
        const CRef<CSnmpSession> keep = CRef<CSnmpSession>::Adopt(session);
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        err = run();
    }
    if (after)
        CSessionSock::Dispose(after);
    return err;
}

// The same on a session handle.
template <class F> uint32_t SessionCall(HSNMP_SESSION handle, F&& work) {
    return HandleCall<CSnmpSession>(
        handle, [&](CSnmpSession& s, CSnmpSession&) { return work(static_cast<CApiSession&>(s)); });
}

// The exports by name with the ordinals of the standard's export table
// (ELF binds by name; the table lets a test find every one).
struct ExportEntry {
    const char* name;
    uint32_t ordinal;
};
extern const ExportEntry kExportTable[];
extern const size_t kExportCount;

} // namespace corvel32
