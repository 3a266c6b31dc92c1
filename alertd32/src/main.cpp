// alertd32: binds the SNMP trap port and hands every datagram, unchanged
// inside a trap packet, to every corvel32 process of this user that has
// registered over the Unix-domain link. One per user (a lock file); ends when
// its last registration is gone. A client that cannot take a packet at once
// loses that packet (counted); nobody is waited for.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/un.h>
#include <unistd.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "alertd32/traplink.h"

namespace {

using namespace alertd32;

constexpr int kDefaultPort = 162;
constexpr unsigned kDefaultPruneMs = 60000;
constexpr int kDatagramsPerWake = 256;

// Numeric settings that tests override; ignored with raised rights.
unsigned long EnvNumber(const char* name, unsigned long fallback, unsigned long max) {
    const char* v = secure_getenv(name);
    if (!v || !*v)
        return fallback;
    char* end = nullptr;
    unsigned long n = std::strtoul(v, &end, 10);
    return (*end || n == 0 || n > max) ? fallback : n;
}

// The address this host reports for its name, as the session sockets report
// it; the loopback address when that fails.
uint32_t HostAddress() {
    char name[256] = "";
    uint32_t ip = htonl(INADDR_LOOPBACK);
    if (gethostname(name, sizeof name - 1) != 0)
        return ip;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
        ip = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
        freeaddrinfo(res);
    }
    return ip;
}

struct Entry {
    int fd;
    uint32_t cookie;
};

class Server {
public:
    explicit Server(std::string dir) : m_dir(std::move(dir)) {}
    int Run();

private:
    bool Start();
    void OnAccept();
    void OnControl(int fd);
    void OnDatagrams();
    // Hands the batch's first n packets to every registration, one system
    // call per registration for the lot.
    void Forward(int n);
    // Drops every registration of a connection and closes it; true when the
    // connection had registrations.
    bool DropConnection(int fd);
    uint32_t NewCookie();

    std::string m_dir;
    int m_lock = -1;
    int m_udp = -1;
    int m_listen = -1;
    int m_timer = -1;
    int m_epoll = -1;
    uint8_t m_local[16] = {};
    std::vector<Entry> m_entries; // in registration order
    unsigned long long m_dropped = 0;
    bool m_quit = false;
    // One batch of packets, read together and forwarded together. The
    // slots are as large as any datagram; only the pages used are touched.
    static constexpr int kBatch = 64;
    std::unique_ptr<uint8_t[]> m_buf{new uint8_t[kBatch * (kMaxRecordSize + 1)]};
    mmsghdr m_in[kBatch] = {};
    iovec m_inIov[kBatch] = {};
    sockaddr_in m_from[kBatch] = {};
    mmsghdr m_out[kBatch] = {};
    iovec m_outIov[kBatch] = {};
};

bool Server::Start() {
    if (m_dir.empty())
        m_dir = LinkDirectory();
    if (!CheckLinkDirectory(m_dir, true)) {
        std::fprintf(stderr, "alertd32: link folder %s refused: %s\n", m_dir.c_str(),
                     std::strerror(errno));
        return false;
    }
    // One dispatcher per user: the second copy finds the lock taken.
    m_lock = open(LockPath(m_dir).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0)
        return false;
    if (flock(m_lock, LOCK_EX | LOCK_NB) != 0)
        return false;

    const int port = static_cast<int>(EnvNumber("ALERTD32_PORT", kDefaultPort, 65535));
    m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_udp < 0)
        return false;
    int rcvbuf = 4 << 20;
    setsockopt(m_udp, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(m_udp, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
        std::fprintf(stderr, "alertd32: UDP port %d: %s\n", port, std::strerror(errno));
        return false;
    }
    MakeWinSockAddrIPv4(m_local, HostAddress(), htons(static_cast<uint16_t>(port)));

    // The lock is ours, so a socket file left there is stale: take it over.
    const std::string path = SocketPath(m_dir);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    if (path.size() >= sizeof sun.sun_path)
        return false;
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    unlink(path.c_str());
    m_listen = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0 ||
        chmod(path.c_str(), 0600) != 0 || listen(m_listen, 64) != 0) {
        std::fprintf(stderr, "alertd32: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }

    // The prune: a dispatcher that nobody registers with ends at the first.
    const unsigned pruneMs =
        static_cast<unsigned>(EnvNumber("ALERTD32_PRUNE_MS", kDefaultPruneMs, 24UL * 3600 * 1000));
    m_timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec its{};
    its.it_value.tv_sec = pruneMs / 1000;
    its.it_value.tv_nsec = static_cast<long>(pruneMs % 1000) * 1000000;
    its.it_interval = its.it_value;
    if (m_timer < 0 || timerfd_settime(m_timer, 0, &its, nullptr) != 0)
        return false;

    m_epoll = epoll_create1(EPOLL_CLOEXEC);
    if (m_epoll < 0)
        return false;
    for (int fd : {m_udp, m_listen, m_timer}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
            return false;
    }
    return true;
}

uint32_t Server::NewCookie() {
    for (;;) {
        uint32_t c = 0;
        if (getrandom(&c, sizeof c, 0) != sizeof c)
            continue;
        if (c == 0)
            continue;
        bool used = false;
        for (const Entry& e : m_entries)
            used = used || e.cookie == c;
        if (!used)
            return c;
    }
}

void Server::OnAccept() {
    for (;;) {
        int fd = accept4(m_listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        if (!PeerIsOwnUser(fd)) {
            close(fd);
            continue;
        }
        // Room for bursts: a client that falls further behind loses traps.
        int sndbuf = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        if (epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) != 0)
            close(fd);
    }
}

bool Server::DropConnection(int fd) {
    bool had = false;
    std::vector<Entry> kept;
    for (const Entry& e : m_entries) {
        if (e.fd == fd)
            had = true;
        else
            kept.push_back(e);
    }
    m_entries.swap(kept);
    epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    close(fd);
    return had;
}

void Server::OnControl(int fd) {
    for (;;) {
        uint8_t rec[64];
        ssize_t r = recv(fd, rec, sizeof rec, MSG_DONTWAIT);
        if (r < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (r <= 0) {
            // Hang-up: its registrations go at once; the last one ends us.
            if (DropConnection(fd) && m_entries.empty())
                m_quit = true;
            return;
        }
        uint32_t w = 0, l = 0;
        if (!DecodeControl(rec, static_cast<size_t>(r), &w, &l))
            continue;
        if (w == kRegister) {
            Entry e{fd, NewCookie()};
            m_entries.push_back(e);
            uint8_t reply[kControlRecordSize];
            EncodeControl(reply, kRegister, e.cookie);
            if (send(fd, reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof reply) {
                if (DropConnection(fd) && m_entries.empty())
                    m_quit = true;
                return;
            }
        } else if (w == kUnregister) {
            // Only a cookie of this connection removes anything.
            for (size_t i = 0; i < m_entries.size(); ++i) {
                if (m_entries[i].fd == fd && m_entries[i].cookie == l) {
                    m_entries.erase(m_entries.begin() + static_cast<long>(i));
                    if (m_entries.empty())
                        m_quit = true;
                    break;
                }
            }
        }
    }
}

void Server::Forward(int n) {
    std::vector<int> dead;
    for (const Entry& e : m_entries) {
        int done = 0;
        while (done < n) {
            const int r = sendmmsg(e.fd, m_out + done, static_cast<unsigned>(n - done),
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
            if (r > 0) {
                done += r;
                continue;
            }
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && errno != EAGAIN && errno != ENOBUFS)
                dead.push_back(e.fd);
            else
                m_dropped += static_cast<unsigned long long>(n - done); // full: these are lost
            break;
        }
    }
    bool lost = false;
    for (int fd : dead) {
        bool present = false;
        for (const Entry& e : m_entries)
            present = present || e.fd == fd;
        if (present)
            lost = DropConnection(fd) || lost;
    }
    if (lost && m_entries.empty())
        m_quit = true;
}

void Server::OnDatagrams() {
    constexpr size_t kSlot = kMaxRecordSize + 1;
    for (int taken = 0; taken < kDatagramsPerWake && !m_quit;) {
        for (int i = 0; i < kBatch; ++i) {
            m_inIov[i] = {m_buf.get() + i * kSlot + kTrapHeaderSize, kMaxDatagram + 1};
            m_in[i] = {};
            m_in[i].msg_hdr.msg_iov = &m_inIov[i];
            m_in[i].msg_hdr.msg_iovlen = 1;
            m_in[i].msg_hdr.msg_name = &m_from[i];
            m_in[i].msg_hdr.msg_namelen = sizeof m_from[i];
        }
        const int r = recvmmsg(m_udp, m_in, kBatch, MSG_DONTWAIT, nullptr);
        if (r <= 0)
            return;
        taken += r;
        int n = 0;
        for (int i = 0; i < r; ++i) {
            const size_t len = m_in[i].msg_len;
            if ((m_in[i].msg_hdr.msg_flags & MSG_TRUNC) || len > kMaxDatagram ||
                m_in[i].msg_hdr.msg_namelen < sizeof(sockaddr_in) ||
                m_from[i].sin_family != AF_INET)
                continue;
            uint8_t* packet = m_buf.get() + i * kSlot;
            uint8_t src[16];
            MakeWinSockAddrIPv4(src, m_from[i].sin_addr.s_addr, m_from[i].sin_port);
            BuildTrapHeader(packet, src, m_local, static_cast<uint32_t>(len));
            m_outIov[n] = {packet, kTrapHeaderSize + len};
            m_out[n] = {};
            m_out[n].msg_hdr.msg_iov = &m_outIov[n];
            m_out[n].msg_hdr.msg_iovlen = 1;
            ++n;
        }
        if (n > 0)
            Forward(n);
        if (r < kBatch)
            return;
    }
}

int Server::Run() {
    if (!Start())
        return 0;
    while (!m_quit) {
        epoll_event evs[32];
        int n = epoll_wait(m_epoll, evs, 32, -1);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n && !m_quit; ++i) {
            int fd = evs[i].data.fd;
            if (fd == m_udp) {
                OnDatagrams();
            } else if (fd == m_listen) {
                OnAccept();
            } else if (fd == m_timer) {
                uint64_t ticks;
                if (read(m_timer, &ticks, sizeof ticks) > 0 && m_entries.empty())
                    m_quit = true; // nobody left (hang-ups were dropped at once)
            } else {
                OnControl(fd);
            }
        }
    }
    if (m_dropped)
        std::fprintf(stderr, "alertd32: %llu trap copies dropped for clients that were full\n",
                     m_dropped);
    // The socket file goes before the lock is released, so the next copy
    // never removes a live one.
    unlink(SocketPath(m_dir).c_str());
    return 0;
}

} // namespace

// alertd32 [LINK-FOLDER]: the folder comes from the client that starts it,
// since a program with file capabilities does not see the environment's;
// it is used only when it is this user's own and closed to others.
int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    Server server(argc > 1 && argv[1][0] == '/' ? argv[1] : "");
    return server.Run();
}
