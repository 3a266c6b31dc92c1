#pragma once
// Starting a hidden helper program. The program is named by its absolute
// path and gets its arguments as given, with no shell between. It starts
// "hidden": its standard input and output are /dev/null, it inherits no
// descriptor of ours, it runs in a session of its own (so the starter's
// terminal and its signals do not reach it), and its signal dispositions
// and mask are the defaults.
//
// The process handle is an object of this file, not a kernel-object HANDLE:
// CloseHandle, WaitForSingleObject and GetExitCodeProcess below take it.
// Closing the handle of a program that still runs leaves the program
// running; it is reaped when it ends, never left as a zombie.
#include <string>
#include <vector>

#include "platform/export.h"
#include "platform/types.h"

namespace plat {

struct HPROCESS__;
using HPROCESS = HPROCESS__*;

inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

struct PROCESS_INFORMATION {
    HPROCESS hProcess;
    DWORD dwProcessId;
};

// With STARTF_USESTDHANDLES, hStdInput (a descriptor of ours) becomes the
// program's standard input in place of /dev/null; the caller keeps it.
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;
struct STARTUPINFO {
    DWORD dwFlags;
    int hStdInput;
};

// dwCreationFlags: 0 or the flags above (the program is hidden in any
// case). lpCurrentDirectory null: ours. Fails with ERROR_BAD_PATHNAME for a
// path that is not absolute, ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED or
// ERROR_BAD_EXE_FORMAT.
HV_EXPORT BOOL CreateProcess(LPCSTR lpApplicationName, const std::vector<std::string>& arguments,
                             DWORD dwCreationFlags, LPCSTR lpCurrentDirectory,
                             PROCESS_INFORMATION* lpProcessInformation);
// The same with start-up information (null: as above).
HV_EXPORT BOOL CreateProcess(LPCSTR lpApplicationName, const std::vector<std::string>& arguments,
                             DWORD dwCreationFlags, LPCSTR lpCurrentDirectory,
                             const STARTUPINFO* lpStartupInfo,
                             PROCESS_INFORMATION* lpProcessInformation);
// WAIT_OBJECT_0 once the program has ended, WAIT_TIMEOUT, or WAIT_FAILED for
// a bad handle.
HV_EXPORT DWORD WaitForSingleObject(HPROCESS hProcess, DWORD dwMilliseconds);
// STILL_ACTIVE while it runs; then its exit status, or 128 + the signal that
// ended it (0xFFFFFFFF when something else in the process collected it).
HV_EXPORT BOOL GetExitCodeProcess(HPROCESS hProcess, DWORD* lpExitCode);
HV_EXPORT BOOL CloseHandle(HPROCESS hProcess);

} // namespace plat
