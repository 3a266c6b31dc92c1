/*
 * Starts child programs with posix_spawn and hands out numeric handles that callers wait on, query
 * and close. CreateProcess enters a shared Process record in g_processes under an id, and that id,
 * cast to a pointer, is the handle. The other calls turn the handle back into the record and learn
 * of the child's end through Reap, which collects the status once and keeps it. Closing a handle
 * does not stop the child; if it is still running, a background thread stays to collect it.
 */
#include "platform/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/base.h"

extern char** environ;

namespace plat {

namespace {

// pid and pidfd are set before the record enters the table and stay fixed, so they are read
// without the mutex.
struct Process {
    pid_t pid = 0;
    int pidfd = -1;   // readable once the process has ended
    std::mutex mutex; // guards the reaping below
    bool ended = false;
    DWORD exitCode = STILL_ACTIVE;

    ~Process() {
        if (pidfd >= 0)
            close(pidfd);
    }

    // Collects the exit status if the process has ended (never blocks).
    bool Reap() {
        std::lock_guard<std::mutex> g(mutex);
        // A second waitpid must not happen: once collected, the pid may belong to another process.
        if (ended)
            return true;
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == 0)
            return false;
        // An interrupted call says nothing about the child, so it counts as still running and the
        // callers' loops ask again.
        if (r < 0 && errno == EINTR)
            return false;
        // From here the result is final: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 =
        // 137.
        ended = true;
        if (r < 0) // reaped elsewhere (SIGCHLD ignored, or a waitpid(-1))
            exitCode = 0xFFFFFFFFu;
        else if (WIFEXITED(status))
            exitCode = static_cast<DWORD>(WEXITSTATUS(status));
        else if (WIFSIGNALED(status))
            exitCode = 128u + static_cast<DWORD>(WTERMSIG(status));
        return true;
    }
};

// Guards the table and g_nextId. It is not held while a record's own mutex is taken.
std::mutex g_mutex;
std::map<DWORD, std::shared_ptr<Process>> g_processes;
DWORD g_nextId = 1;

std::shared_ptr<Process> Find(HPROCESS h) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // The range check comes before the narrowing cast, which would otherwise turn 0x100000001 into
    // the valid id 1.
    if (v == 0 || v > 0xFFFFFFFFu)
        return nullptr;
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = g_processes.find(static_cast<DWORD>(v));
    return it == g_processes.end() ? nullptr : it->second;
}

int PidFdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
    const long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        return static_cast<int>(fd);
    }
#endif
    (void)pid;
    // Callers take -1 as the sign to fall back to timed polling with Sleep.
    return -1;
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

} // namespace

BOOL CreateProcess(LPCSTR lpApplicationName, const std::vector<std::string>& arguments,
                   DWORD dwCreationFlags, LPCSTR lpCurrentDirectory,
                   PROCESS_INFORMATION* lpProcessInformation) {
    return CreateProcess(lpApplicationName, arguments, dwCreationFlags, lpCurrentDirectory, nullptr,
                         lpProcessInformation);
}

BOOL CreateProcess(LPCSTR lpApplicationName, const std::vector<std::string>& arguments,
                   DWORD dwCreationFlags, LPCSTR lpCurrentDirectory,
                   const STARTUPINFO* lpStartupInfo, PROCESS_INFORMATION* lpProcessInformation) {
    // hStdInput counts only when the flag is set; otherwise the child reads /dev/null.
    const bool stdIn = lpStartupInfo && (lpStartupInfo->dwFlags & STARTF_USESTDHANDLES);
    if (lpProcessInformation == nullptr || (stdIn && lpStartupInfo->hStdInput < 0) ||
        (dwCreationFlags & ~(NORMAL_PRIORITY_CLASS | DETACHED_PROCESS | CREATE_NO_WINDOW)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Cleared before the remaining checks, so a later failure leaves a null handle rather than an
    // old one.
    lpProcessInformation->hProcess = nullptr;
    lpProcessInformation->dwProcessId = 0;
    // An absolute path only: a bare name would be looked up along a search
    // path that someone else may control.
    if (lpApplicationName == nullptr || lpApplicationName[0] != '/') {
        SetLastError(ERROR_BAD_PATHNAME);
        return FALSE;
    }
    struct stat st;
    if (stat(lpApplicationName, &st) != 0) {
        SetLastError(ErrorFromErrno(errno));
        return FALSE;
    }
    if (!S_ISREG(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }

    std::vector<std::string> args;
    args.reserve(arguments.size() + 1);
    args.emplace_back(lpApplicationName);
    args.insert(args.end(), arguments.begin(), arguments.end());
    // These pointers refer into args, which must stay unchanged until posix_spawn returns.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    SpawnSetup s;
    // The child performs these actions in the order they are added. Descriptor 0 goes first, so an
    // hStdInput of 1 or 2 is copied before that number is reopened on /dev/null.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fd == 0 && stdIn)
            posix_spawn_file_actions_adddup2(&s.actions, lpStartupInfo->hStdInput, 0);
        else
            posix_spawn_file_actions_addopen(&s.actions, fd, "/dev/null",
                                             fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    // Must follow the dup2, since it also closes the original hStdInput when that is 3 or higher.
    posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
    if (lpCurrentDirectory != nullptr)
        posix_spawn_file_actions_addchdir_np(&s.actions, lpCurrentDirectory);
    // Blocked and ignored signals survive exec, so both are reset for the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&s.attr, &none);
    posix_spawnattr_setsigdefault(&s.attr, &all);
    posix_spawnattr_setflags(&s.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, lpApplicationName, &s.actions, &s.attr, argv.data(), environ);
    if (rc != 0) {
        // posix_spawn returns the error number instead of setting errno.
        SetLastError(ErrorFromErrno(rc));
        return FALSE;
    }
    auto p = std::make_shared<Process>();
    p->pid = pid;
    p->pidfd = PidFdOpen(pid);
    std::lock_guard<std::mutex> g(g_mutex);
    DWORD id;
    // Ids wrap from 0xFFFFFFFF to 1, as 0 would be a null handle, and ids still open are skipped.
    do {
        id = g_nextId++;
        if (g_nextId == 0)
            g_nextId = 1;
    } while (id == 0 || g_processes.count(id) != 0);
    g_processes.emplace(id, p);
    lpProcessInformation->hProcess = reinterpret_cast<HPROCESS>(uintptr_t{id});
    lpProcessInformation->dwProcessId = static_cast<DWORD>(pid);
    return TRUE;
}

DWORD WaitForSingleObject(HPROCESS hProcess, DWORD dwMilliseconds) {
    std::shared_ptr<Process> p = Find(hProcess);
    if (!p) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        // Reaping comes before the time check, so a timeout of 0 still reports a child that has
        // ended.
        if (p->Reap())
            return WAIT_OBJECT_0;
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (dwMilliseconds != INFINITE && elapsed >= dwMilliseconds)
            return WAIT_TIMEOUT;
        // Each sleep is capped at a second: a 2500 ms wait without an exit polls for about 1000,
        // 1000 and 500 ms.
        const ULONGLONG left = dwMilliseconds == INFINITE ? 1000 : dwMilliseconds - elapsed;
        if (p->pidfd >= 0) {
            pollfd pfd{p->pidfd, POLLIN, 0};
            poll(&pfd, 1, static_cast<int>(left < 1000 ? left : 1000));
        } else {
            // Without process descriptors: look again every few milliseconds.
            Sleep(static_cast<DWORD>(left < 5 ? left : 5));
        }
    }
}

BOOL GetExitCodeProcess(HPROCESS hProcess, DWORD* lpExitCode) {
    std::shared_ptr<Process> p = Find(hProcess);
    if (!p || lpExitCode == nullptr) {
        SetLastError(p ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Reap locks the same non-recursive mutex, so it has to finish before the lock below. While
    // the child runs, the caller gets STILL_ACTIVE.
    p->Reap();
    std::lock_guard<std::mutex> g(p->mutex);
    *lpExitCode = p->exitCode;
    return TRUE;
}

BOOL CloseHandle(HPROCESS hProcess) {
    std::shared_ptr<Process> p;
    {
        const uintptr_t v = reinterpret_cast<uintptr_t>(hProcess);
        std::lock_guard<std::mutex> g(g_mutex);
        auto it = v != 0 && v <= 0xFFFFFFFFu ? g_processes.find(static_cast<DWORD>(v))
                                             : g_processes.end();
        if (it == g_processes.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The handle is invalid from here on, but a thread already waiting holds its own reference
        // and keeps the record and pidfd alive.
        p = std::move(it->second);
        g_processes.erase(it);
    }
    if (!p->Reap()) {
        // Still running: someone must collect it when it ends.
        std::thread([p] {
            while (!p->Reap()) {
                if (p->pidfd >= 0) {
                    pollfd pfd{p->pidfd, POLLIN, 0};
                    poll(&pfd, 1, -1);
                } else {
                    Sleep(100);
                }
            }
        }).detach();
    }
    return TRUE;
}

} // namespace plat
