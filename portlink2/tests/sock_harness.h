#pragma once
// What the CSock tests and the benchmark share: threads that dispatch their
// messages and run work given to them, free loopback ports, and socat.
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/kernel.h"
#include "platform/message.h"
#include "platform/winsock.h"

extern char** environ;

namespace portlink2_test {

// A thread with a message loop (MsgWaitForMultipleObjects, then PeekMessage
// until empty), as a worker has; Call runs a function on it and waits.
class Loop {
public:
    Loop() {
        m_ready = plat::CreateEvent(nullptr, plat::TRUE, plat::FALSE, nullptr);
        m_thread = plat::CreateThread(nullptr, 0, &Loop::Main, this, 0, &m_id);
        plat::WaitForSingleObject(m_ready, 10000);
    }
    ~Loop() {
        plat::PostThreadMessage(m_id, plat::WM_QUIT, 0, 0);
        plat::WaitForSingleObject(m_thread, 10000);
        plat::CloseHandle(m_thread);
        plat::CloseHandle(m_ready);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    void Call(const std::function<void()>& fn) {
        plat::HANDLE done = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
        Work w{&fn, done};
        plat::PostThreadMessage(m_id, kWork, reinterpret_cast<plat::WPARAM>(&w), 0);
        plat::WaitForSingleObject(done, plat::INFINITE);
        plat::CloseHandle(done);
    }
    plat::DWORD Id() const { return m_id; }

private:
    static constexpr plat::UINT kWork = plat::WM_APP + 1;
    struct Work {
        const std::function<void()>* fn;
        plat::HANDLE done;
    };
    static plat::DWORD Main(plat::LPVOID arg) {
        auto* self = static_cast<Loop*>(arg);
        plat::MSG m;
        plat::PeekMessage(&m, nullptr, 0, 0, plat::PM_NOREMOVE);
        plat::SetEvent(self->m_ready);
        for (;;) {
            while (plat::PeekMessage(&m, nullptr, 0, 0, plat::PM_REMOVE)) {
                if (m.message == plat::WM_QUIT)
                    return 0;
                if (!m.hwnd && m.message == kWork) {
                    auto* w = reinterpret_cast<Work*>(m.wParam);
                    (*w->fn)();
                    plat::SetEvent(w->done);
                    continue;
                }
                plat::DispatchMessage(&m);
            }
            plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, plat::INFINITE,
                                            plat::QS_ALLINPUT);
        }
    }
    plat::HANDLE m_ready = nullptr;
    plat::HANDLE m_thread = nullptr;
    plat::DWORD m_id = 0;
};

// Waits for a condition with a generous deadline.
template <class F> bool Eventually(F f, plat::DWORD ms = 20000) {
    const plat::ULONGLONG end = plat::GetTickCount64() + ms;
    while (!f()) {
        if (plat::GetTickCount64() > end)
            return false;
        plat::Sleep(1);
    }
    return true;
}

// A loopback port nobody listens on now.
inline int FreePort(int type = SOCK_STREAM) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool CanConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// socat, started with its arguments and stopped when this ends: SIGTERM,
// and SIGKILL when it has not ended 2 s later (socat under load has been seen
// to miss a SIGTERM and poll on).
// A test process that dies instead (an abort, a sanitizer's report) must not
// leave socat behind: it would listen on, and hold the output that CTest
// reads, so that CTest waits for it until its timeout. So socat writes to
// /dev/null, inherits no other descriptor, and is killed when the thread that
// made it ends (setpriv's --pdeathsig; plain socat where setpriv is missing).
class Socat {
public:
    explicit Socat(std::vector<std::string> args) {
        args.insert(args.begin(), {"setpriv", "--pdeathsig", "KILL", "socat"});
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        for (int fd = 0; fd <= 2; ++fd)
            posix_spawn_file_actions_addopen(&quiet, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY,
                                             0);
        posix_spawn_file_actions_addclosefrom_np(&quiet, 3);
        if (posix_spawnp(&m_pid, argv[0], &quiet, nullptr, argv.data(), environ) != 0 &&
            posix_spawnp(&m_pid, argv[3], &quiet, nullptr, argv.data() + 3, environ) != 0)
            m_pid = -1;
        posix_spawn_file_actions_destroy(&quiet);
    }
    ~Socat() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGTERM);
        if (!Eventually([&] { return Ended(); }, 2000)) {
            ::kill(m_pid, SIGKILL);
            int status;
            ::waitpid(m_pid, &status, 0);
        }
    }
    Socat(const Socat&) = delete;
    Socat& operator=(const Socat&) = delete;
    bool Started() const { return m_pid > 0; }
    // True once socat has ended by itself.
    bool Ended() {
        int status;
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid)
            m_pid = -1;
        return m_pid < 0;
    }

private:
    pid_t m_pid = -1;
};

// socat with the arguments that args(port) makes for a port FreePort(type)
// chose, once ready(port) says it serves. Another process may take that port
// before socat binds it; socat then ends at once, and another port is tried.
// Null when socat cannot be started or never serves.
template <class Args, class Ready>
std::unique_ptr<Socat> StartSocat(int type, int& port, Args args, Ready ready) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort(type);
        auto socat = std::make_unique<Socat>(args(port));
        if (!socat->Started() || !Eventually([&] { return socat->Ended() || ready(port); }))
            return nullptr;
        if (!socat->Ended())
            return socat;
    }
    return nullptr;
}

} // namespace portlink2_test
