#pragma once
// Basics every thread needs: critical sections, the thread's last error,
// clocks, sleeping, thread ids and text conversion.
#include <pthread.h>
#include <string>
#include <string_view>

#include "platform/export.h"
#include "platform/types.h"

namespace plat {

// A recursive lock, entered and left by the same thread any number of times.
struct CRITICAL_SECTION {
    pthread_mutex_t mutex;
    DWORD OwningThread; // 0 when free
    LONG RecursionCount;
    bool initialized;
};

HV_EXPORT void InitializeCriticalSection(CRITICAL_SECTION* cs);
HV_EXPORT void DeleteCriticalSection(CRITICAL_SECTION* cs);
HV_EXPORT void EnterCriticalSection(CRITICAL_SECTION* cs);
HV_EXPORT BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs);
HV_EXPORT void LeaveCriticalSection(CRITICAL_SECTION* cs);
// True when the calling thread holds the section (for assertions).
HV_EXPORT bool IsCriticalSectionOwned(const CRITICAL_SECTION* cs);

// Scope guard over a CRITICAL_SECTION.
class CriticalSectionLock {
public:
    explicit CriticalSectionLock(CRITICAL_SECTION* cs) : m_cs(cs) { EnterCriticalSection(m_cs); }
    ~CriticalSectionLock() { LeaveCriticalSection(m_cs); }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

private:
    CRITICAL_SECTION* m_cs;
};

HV_EXPORT DWORD GetLastError();
HV_EXPORT void SetLastError(DWORD code);
// Maps an errno value to the nearest Windows error code.
HV_EXPORT DWORD ErrorFromErrno(int err);

// Milliseconds since an arbitrary start, 32 bits, wrapping after 49.7 days.
HV_EXPORT DWORD GetTickCount();
// Milliseconds on the monotonic clock, 64 bits, never wrapping.
HV_EXPORT ULONGLONG GetTickCount64();
HV_EXPORT void Sleep(DWORD ms);

// A process-unique, non-zero 32-bit id for the calling thread.
HV_EXPORT DWORD GetCurrentThreadId();
HV_EXPORT DWORD GetCurrentProcessId();

// UTF-8 <-> UTF-16. Invalid input is replaced by U+FFFD, never dropped silently.
HV_EXPORT std::u16string Utf8ToUtf16(std::string_view s);
HV_EXPORT std::string Utf16ToUtf8(std::u16string_view s);
// The same into caller buffers, without temporaries: the length functions
// count what n input units convert to; the converters return what they wrote.
HV_EXPORT size_t Utf16Length(const char* s, size_t n);
HV_EXPORT size_t Utf8ToUtf16(const char* s, size_t n, char16_t* dst);
HV_EXPORT size_t Utf8Length(const char16_t* s, size_t n);
HV_EXPORT size_t Utf16ToUtf8(const char16_t* s, size_t n, char* dst);
// The largest prefix length <= max of s that ends on a character boundary.
HV_EXPORT size_t Utf8CutLength(std::string_view s, size_t max);

} // namespace plat
