/*
 * Provides Win32-style base services on POSIX: recursive locks, a last-error code kept per thread,
 * errno translation, clocks, sleep, ids and UTF conversion. The lock calls record the owner with
 * the ids from GetCurrentThreadId, so ownership can be tested without taking the mutex. A section
 * has to be initialised before it is entered, and a successful enter needs one leave on the same
 * thread. ErrorFromErrno only translates; callers store the result with SetLastError themselves.
 */
#include "platform/base.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <unistd.h>

namespace plat {

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
    cs->OwningThread = 0;
    cs->RecursionCount = 0;
    cs->initialized = true;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
    if (cs->initialized) {
        pthread_mutex_destroy(&cs->mutex);
        cs->initialized = false;
    }
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
    pthread_mutex_lock(&cs->mutex);
    // Stored atomically because IsCriticalSectionOwned reads it without the mutex. Relaxed order
    // is enough: a thread finds its own id here only if it stored it.
    __atomic_store_n(&cs->OwningThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
    ++cs->RecursionCount;
}

BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) {
    if (pthread_mutex_trylock(&cs->mutex) != 0)
        return FALSE;
    __atomic_store_n(&cs->OwningThread, GetCurrentThreadId(), __ATOMIC_RELAXED);
    ++cs->RecursionCount;
    return TRUE;
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
    // Runs while the mutex is still held; clearing the owner after the unlock could wipe the next
    // owner's id. After two enters, the first leave takes the count from 2 to 1 and the owner
    // stays.
    if (--cs->RecursionCount == 0)
        __atomic_store_n(&cs->OwningThread, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&cs->mutex);
}

bool IsCriticalSectionOwned(const CRITICAL_SECTION* cs) {
    return __atomic_load_n(&cs->OwningThread, __ATOMIC_RELAXED) == GetCurrentThreadId();
}

namespace {
thread_local DWORD t_lastError = 0;
std::atomic<DWORD> g_nextThreadId{1};
thread_local DWORD t_threadId = 0;

ULONGLONG MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Whole milliseconds, rounded down: 2 s and 345678901 ns give 2345.
    return static_cast<ULONGLONG>(ts.tv_sec) * 1000u +
           static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}
} // namespace

DWORD GetLastError() {
    return t_lastError;
}
void SetLastError(DWORD code) {
    t_lastError = code;
}

DWORD ErrorFromErrno(int err) {
    switch (err) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EFBIG:
        return ERROR_DISK_FULL;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EWOULDBLOCK:
        return ERROR_SHARING_VIOLATION;
    case ETIMEDOUT:
        return ERROR_TIMEOUT;
    case EIO:
        return ERROR_WRITE_FAULT;
    case ENOSYS:
    case ENOTSUP:
        return ERROR_NOT_SUPPORTED;
    case EXDEV:
        return ERROR_NOT_SAME_DEVICE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ETXTBSY:
        return ERROR_SHARING_VIOLATION;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

DWORD GetTickCount() {
    return static_cast<DWORD>(MonotonicMs());
}
ULONGLONG GetTickCount64() {
    return MonotonicMs();
}

void Sleep(DWORD ms) {
    // For 2500 ms this is 2 s and 500000000 ns. nanosleep writes the unslept time back into ts, so
    // a signal does not restart the full wait.
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

DWORD GetCurrentThreadId() {
    // The id is assigned on a thread's first call. 0 marks an unassigned id here and a free
    // section in OwningThread.
    if (t_threadId == 0) {
        DWORD id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
        if (id == 0) // after a wrap, never hand out 0
            id = g_nextThreadId.fetch_add(1, std::memory_order_relaxed);
        t_threadId = id;
    }
    return t_threadId;
}

DWORD GetCurrentProcessId() {
    return static_cast<DWORD>(getpid());
}

std::u16string Utf8ToUtf16(std::string_view s) {
    std::u16string out(Utf16Length(s.data(), s.size()), u'\0');
    Utf8ToUtf16(s.data(), s.size(), out.data());
    return out;
}

std::string Utf16ToUtf8(std::u16string_view s) {
    std::string out(Utf8Length(s.data(), s.size()), '\0');
    Utf16ToUtf8(s.data(), s.size(), out.data());
    return out;
}

size_t Utf8CutLength(std::string_view s, size_t max) {
    if (s.size() <= max)
        return s.size();
    // s is longer than max, so s[n] is in range. With bytes 61 E2 82 AC and max 2, s[2] is a
    // continuation byte, s[1] is not, and the result is 1.
    size_t n = max;
    // Step back over continuation bytes to the start of the cut character.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return n;
}

} // namespace plat
