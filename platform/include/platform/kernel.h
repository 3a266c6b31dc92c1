#pragma once
// Kernel objects behind HANDLEs (events, semaphores, mutexes, threads), the
// waits on them, and threads.
//
// A HANDLE names an entry of the process-wide handle table: a closed or made-up
// handle is detected by its generation and refused (ERROR_INVALID_HANDLE),
// never dereferenced. Every waitable object is a file descriptor, so one wait
// polls the objects and, for MsgWaitForMultipleObjects (message.h), the calling
// thread's queue together.
#include "platform/base.h"
#include "platform/export.h"
#include "platform/types.h"

namespace plat {

struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
};
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// WAIT_OBJECT_0, WAIT_FAILED, WAIT_TIMEOUT and STILL_ACTIVE are in types.h.
inline constexpr DWORD WAIT_ABANDONED = 0x00000080;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x00000080;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;

// Closes a handle of any kind. A thread keeps running when its handle is
// closed; a wait in progress on the handle ends with WAIT_FAILED.
HV_EXPORT BOOL CloseHandle(HANDLE h);
// TRUE for a live handle (flags: always 0, nothing is inherited or protected);
// FALSE with ERROR_INVALID_HANDLE for a closed or made-up one. Unlike a wait,
// it takes nothing from the object.
HV_EXPORT BOOL GetHandleInformation(HANDLE h, DWORD* flags);

// Events. An auto-reset event is consumed by exactly one waiter per SetEvent;
// a manual-reset event releases every waiter until ResetEvent. Named objects
// are not supported (name must be null).
HV_EXPORT HANDLE CreateEvent(LPSECURITY_ATTRIBUTES sa, BOOL bManualReset, BOOL bInitialState,
                             LPCSTR name);
HV_EXPORT BOOL SetEvent(HANDLE h);
HV_EXPORT BOOL ResetEvent(HANDLE h);

// Semaphores: each successful wait takes one count.
HV_EXPORT HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES sa, LONG initialCount, LONG maximumCount,
                                 LPCSTR name);
// Fails with ERROR_TOO_MANY_POSTS when the count would pass the maximum.
HV_EXPORT BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount);

// Mutexes: recursive for their owner; a mutex whose owner ended without
// releasing it is handed to the next waiter with WAIT_ABANDONED_0 + index.
HV_EXPORT HANDLE CreateMutex(LPSECURITY_ATTRIBUTES sa, BOOL bInitialOwner, LPCSTR name);
// Fails with ERROR_NOT_OWNER unless the calling thread owns the mutex.
HV_EXPORT BOOL ReleaseMutex(HANDLE h);

// Waits. WaitForMultipleObjects waits for any one object (bWaitAll must be
// FALSE); when several are signalled the lowest index wins. A closed or invalid
// handle gives WAIT_FAILED with ERROR_INVALID_HANDLE.
HV_EXPORT DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds);
HV_EXPORT DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL bWaitAll,
                                       DWORD milliseconds);

// Threads. The new thread's message queue exists before its routine runs, so
// a PostThreadMessage right after CreateThread reaches it. Its handle is
// signalled when the routine has returned; the routine's result is the exit
// code. CREATE_SUSPENDED is not supported.
using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);
HV_EXPORT HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, size_t stackSize,
                              LPTHREAD_START_ROUTINE startAddress, LPVOID parameter,
                              DWORD creationFlags, DWORD* threadId);
// STILL_ACTIVE while the thread runs.
HV_EXPORT BOOL GetExitCodeThread(HANDLE h, DWORD* exitCode);
// Best effort: the thread's nice value follows the priority where the system
// allows it; refusal by the system is not an error.
HV_EXPORT BOOL SetThreadPriority(HANDLE h, int priority);

// No thread is ever killed: stopping a thread from outside cannot release the
// locks it holds. A thread that is still running is abandoned instead: logged
// on stderr and left to run with everything it may still touch kept alive, and
// its handle is signalled with exitCode so that the caller carries on as after
// a kill. With HV_ABORT_ON_ABANDON=1 in the environment (every test run sets
// it) the process aborts instead, so that a hung worker fails loudly. A thread
// that has already ended is left alone (TRUE).
HV_EXPORT BOOL TerminateThread(HANDLE h, DWORD exitCode);

// While one of these lives, TerminateThread abandons even when
// HV_ABORT_ON_ABANDON=1 (for tests that check the abandonment itself).
class HV_EXPORT ScopedAllowAbandon {
public:
    ScopedAllowAbandon();
    ~ScopedAllowAbandon();
    ScopedAllowAbandon(const ScopedAllowAbandon&) = delete;
    ScopedAllowAbandon& operator=(const ScopedAllowAbandon&) = delete;
};
// How many threads this process has abandoned so far.
HV_EXPORT DWORD GetAbandonedThreadCount();

} // namespace plat
