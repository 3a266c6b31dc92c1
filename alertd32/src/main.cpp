// alertd32: binds the SNMP trap port and hands every datagram, unchanged
// inside a trap packet, to every corvel32 process of this user that has
// registered over the Unix-domain link. One per user (a lock file); ends when
// its last registration is gone. A client that cannot take a packet at once
// loses that packet (counted); nobody is waited for. A thread of its own
// empties the UDP socket into a large queue, so a burst waits there, in
// order, rather than overflowing the socket while packets go out.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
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
#include "trapqueue.h"

namespace {

using namespace alertd32;

constexpr int kDefaultPort = 162;
constexpr unsigned kDefaultPruneMs = 60000;
constexpr int kDatagramsPerWake = 256;
// Under a steady flow, packets go out at most this often, a batch at a
// time: each client is then woken once per batch, not once per trap (the
// wake-ups are most of a client's cost). After a quiet spell they go at once.
constexpr long kLingerNs = 200000;
// A backlog this large goes at once.
constexpr size_t kBatchBytes = 16 << 10;

long long NowNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}
// The queue behind the UDP socket: about 120,000 typical traps, 2 s of a
// 50,000/s flood. Only what a burst fills is ever touched.
constexpr unsigned long kDefaultQueueKiB = 32 * 1024;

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
    // Forwards what the queue holds, up to a limit; true when more waits.
    bool OnDatagrams();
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
    bool m_pending = false;      // the queue holds packets not yet forwarded
    long long m_lastForward = 0; // when packets last went out
    std::unique_ptr<DatagramDrain> m_drain;
    // One batch of packets, forwarded together straight from the queue.
    static constexpr int kBatch = 64;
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
    // A copy that is just ending still holds it for a moment: wait that
    // long, so that a client starting now is served by this one.
    for (int tries = 0; flock(m_lock, LOCK_EX | LOCK_NB) != 0; ++tries) {
        if (errno != EWOULDBLOCK || tries >= 100)
            return false;
        usleep(10000);
    }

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
    const size_t queueBytes =
        EnvNumber("ALERTD32_QUEUE_KB", kDefaultQueueKiB, 1024UL * 1024) * 1024;
    m_drain = std::make_unique<DatagramDrain>(m_udp, m_local, queueBytes);
    if (!m_drain->Start())
        return false;
    for (int fd : {m_drain->WakeFd(), m_listen, m_timer}) {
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

bool Server::OnDatagrams() {
    TrapQueue& queue = m_drain->Queue();
    uint64_t pos = queue.ReadPos();
    for (int taken = 0; taken < kDatagramsPerWake && !m_quit;) {
        int n = 0;
        size_t len = 0;
        while (n < kBatch) {
            const uint8_t* packet = queue.Next(&pos, &len);
            if (packet == nullptr)
                break;
            m_outIov[n] = {const_cast<uint8_t*>(packet), len};
            m_out[n] = {};
            m_out[n].msg_hdr.msg_iov = &m_outIov[n];
            m_out[n].msg_hdr.msg_iovlen = 1;
            ++n;
        }
        if (n == 0)
            return false;
        Forward(n);
        // The kernel holds its copies now.
        queue.Release(pos);
        taken += n;
    }
    size_t len = 0;
    return queue.Next(&pos, &len) != nullptr;
}

int Server::Run() {
    if (!Start())
        return 0;
    while (!m_quit) {
        epoll_event evs[32];
        // Packets left in the queue are served between other events.
        long long wait = -1; // ns
        if (m_pending) {
            const long long due = m_lastForward + kLingerNs - NowNs();
            wait = due > 0 && m_drain->Queue().Backlog() < kBatchBytes ? due : 0;
        }
        int n;
        if (wait <= 0) {
            n = epoll_wait(m_epoll, evs, 32, static_cast<int>(wait));
        } else {
            const timespec ts{0, static_cast<long>(wait)};
            n = epoll_pwait2(m_epoll, evs, 32, &ts, nullptr);
            if (n < 0 && errno == ENOSYS)
                n = epoll_wait(m_epoll, evs, 32, 1);
        }
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n && !m_quit; ++i) {
            int fd = evs[i].data.fd;
            if (fd == m_drain->WakeFd()) {
                m_drain->Ack();
                m_pending = true;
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
        if (m_pending && !m_quit) {
            const long long now = NowNs();
            if (now - m_lastForward >= kLingerNs || m_drain->Queue().Backlog() >= kBatchBytes) {
                m_lastForward = now;
                m_pending = OnDatagrams();
            }
        }
    }
    // The socket goes first, so that a client starting now finds no copy
    // that will not serve it; the file before the lock is released, so the
    // next copy never removes a live one.
    close(m_listen);
    unlink(SocketPath(m_dir).c_str());
    m_drain->Stop();
    if (m_dropped)
        std::fprintf(stderr, "alertd32: %llu trap copies dropped for clients that were full\n",
                     m_dropped);
    if (m_drain->Queue().Dropped())
        std::fprintf(stderr, "alertd32: %llu traps dropped on arrival, the queue was full\n",
                     m_drain->Queue().Dropped());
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
