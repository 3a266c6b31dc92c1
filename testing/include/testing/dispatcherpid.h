#pragma once
// The process id of the trap dispatcher serving a link folder, from the
// peer of a fresh connection to its socket; 0 when none answers.
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "alertd32/traplink.h"

namespace hvtest {

inline pid_t DispatcherPid(const std::string& linkDir) {
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    const std::string path = alertd32::SocketPath(linkDir);
    if (path.size() >= sizeof sun.sun_path)
        return 0;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    pid_t pid = 0;
    if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0)
            pid = cred.pid;
    }
    close(fd);
    return pid;
}

} // namespace hvtest
