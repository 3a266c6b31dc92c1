// Round trips per second and client CPU per request of an SNMP manager
// keeping N requests in flight against one responder: c32client (corvel32's
// exports, callback and window notification) beside net-snmp's asynchronous
// client API, with two bare UDP clients as floors: one connected to the
// responder that sleeps in recv, and one as a manager must work: unconnected
// (a reply may come from another address of the agent), sleeping in
// epoll_wait (an event loop needs a readiness call and a read per wake-up).
// The responder runs in its own process on its own CPU, the client on
// another; every socket gets 4 MiB buffers. Each row runs three times,
// interleaved; medians are shown. "sleeps/req" counts the client's voluntary
// context switches per request: each is a wake-up by the responder's reply.
//
// Options (all optional): --levels=1,16 (in-flight levels), --rounds=N
// (rounds per row, default 3), --seconds=S (per round, default 1.5),
// --cpus=C,R (client and responder CPUs, default 0,1).
#include <arpa/inet.h>
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifndef C32CLIENT_PATH
#define C32CLIENT_PATH "c32client"
#endif

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
double g_seconds = 1.5; // per round
constexpr int kBuffer = 4 << 20;

struct Figure {
    double rate = 0;   // round trips per second
    double cpuUs = 0;  // client CPU per round trip
    double sleeps = 0; // client's voluntary context switches per round trip
};

void Pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

void BigBuffers(int fd) {
    for (int opt : {SO_RCVBUFFORCE, SO_SNDBUFFORCE}) {
        if (setsockopt(fd, SOL_SOCKET, opt, &kBuffer, sizeof kBuffer) != 0)
            setsockopt(fd, SOL_SOCKET, opt == SO_RCVBUFFORCE ? SO_RCVBUF : SO_SNDBUF, &kBuffer,
                       sizeof kBuffer);
    }
}

double CpuSeconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

long Sleeps() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw;
}

// Runs `step` for warm-up, then for g_seconds, and measures `done`.
template <class Step> Figure Measure(uint64_t& done, Step step) {
    auto run = [&](double secs) {
        auto end = Clock::now() + std::chrono::duration<double>(secs);
        while (Clock::now() < end)
            step();
    };
    run(0.2);
    done = 0;
    double cpu0 = CpuSeconds();
    long sleeps0 = Sleeps();
    auto t0 = Clock::now();
    run(g_seconds);
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    double n = double(done);
    return {n / secs, n ? (CpuSeconds() - cpu0) * 1e6 / n : 0,
            n ? double(Sleeps() - sleeps0) / n : 0};
}

// The responder: answers every request as a RESPONSE (the PDU tag changed),
// in batches.
[[noreturn]] void Respond(int fd) {
    constexpr int kBatch = 64;
    uint8_t bufs[kBatch][1500];
    sockaddr_in from[kBatch];
    iovec iov[kBatch];
    mmsghdr msgs[kBatch];
    for (;;) {
        for (int i = 0; i < kBatch; ++i) {
            iov[i] = {bufs[i], sizeof bufs[i]};
            msgs[i] = {};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
        }
        int n = recvmmsg(fd, msgs, kBatch, MSG_WAITFORONE, nullptr);
        if (n <= 0)
            continue;
        for (int i = 0; i < n; ++i) {
            uint8_t* p = bufs[i];
            size_t len = msgs[i].msg_len, k = 1;
            // SEQUENCE, length, version, community, then the PDU tag.
            k += (p[k] & 0x80) ? 1 + (p[k] & 0x7F) : 1;
            k += 3;
            if (k + 1 < len && p[k] == 0x04)
                k += 2 + p[k + 1];
            if (k < len)
                p[k] = 0xA2;
            iov[i].iov_len = len;
        }
        sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    }
}

// One GET of sysName.0 as SNMPv2c, community "public", for the bare client.
std::vector<uint8_t> Request(int32_t id) {
    std::vector<uint8_t> pdu = {0x02,
                                0x04,
                                uint8_t(id >> 24),
                                uint8_t(id >> 16),
                                uint8_t(id >> 8),
                                uint8_t(id),
                                0x02,
                                0x01,
                                0x00,
                                0x02,
                                0x01,
                                0x00,
                                0x30,
                                0x0E,
                                0x30,
                                0x0C,
                                0x06,
                                0x08,
                                0x2B,
                                0x06,
                                0x01,
                                0x02,
                                0x01,
                                0x01,
                                0x05,
                                0x00,
                                0x05,
                                0x00};
    std::vector<uint8_t> m = {0x30, 0,    0x02, 0x01, 0x01,
                              0x04, 0x06, 'p',  'u',  'b',
                              'l',  'i',  'c',  0xA0, uint8_t(pdu.size())};
    m.reserve(m.size() + pdu.size());
    for (uint8_t b : pdu) // (an insert of the range draws a gcc 12 -O3 false warning)
        m.push_back(b);
    m[1] = uint8_t(m.size() - 2);
    return m;
}

// evented: the socket is non-blocking; the client sleeps in epoll_wait and
// takes what came with one recvmmsg.
Figure Bare(uint16_t port, int inflight, bool evented) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (evented ? SOCK_NONBLOCK : 0), 0);
    BigBuffers(fd);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!evented)
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    std::vector<uint8_t> req = Request(1);
    auto send1 = [&] {
        if (evented)
            sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        else
            send(fd, req.data(), req.size(), 0);
    };
    timeval tv{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (int i = 0; i < inflight; ++i)
        send1();
    uint8_t buf[1500];
    uint64_t n = 0;
    int ep = -1;
    if (evented) {
        ep = epoll_create1(EPOLL_CLOEXEC);
        epoll_event ev{};
        ev.events = EPOLLIN;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    Figure f = Measure(n, [&] {
        if (evented) {
            // One sleep, then what came in one call, each answered.
            epoll_event ev;
            if (epoll_wait(ep, &ev, 1, 200) == 0) {
                send1(); // a lost one is replaced
                return;
            }
            constexpr unsigned kBatch = 64;
            static uint8_t bufs[kBatch][1500];
            iovec iov[kBatch];
            sockaddr_in from[kBatch];
            mmsghdr msgs[kBatch] = {};
            for (unsigned i = 0; i < kBatch; ++i) {
                iov[i] = {bufs[i], sizeof bufs[i]};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
                msgs[i].msg_hdr.msg_name = &from[i]; // a manager looks at the sender
                msgs[i].msg_hdr.msg_namelen = sizeof from[i];
            }
            int got = recvmmsg(fd, msgs, kBatch, 0, nullptr);
            for (int i = 0; i < got; ++i) {
                ++n;
                send1();
            }
            return;
        }
        if (recv(fd, buf, sizeof buf, 0) > 0)
            ++n;
        send1(); // also replaces a lost one
    });
    if (ep >= 0)
        close(ep);
    close(fd);
    return f;
}

struct NetSnmpRun {
    void* sess = nullptr;
    uint64_t done = 0;
    bool stopping = false;
    oid name[9] = {1, 3, 6, 1, 2, 1, 1, 5, 0};
};

void NetSnmpSend(NetSnmpRun* r);

int NetSnmpCallback(int op, netsnmp_session*, int, netsnmp_pdu*, void* magic) {
    auto* r = static_cast<NetSnmpRun*>(magic);
    if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE)
        ++r->done;
    if (!r->stopping)
        NetSnmpSend(r);
    return 1;
}

void NetSnmpSend(NetSnmpRun* r) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
    snmp_add_null_var(pdu, r->name, 9);
    if (!snmp_sess_async_send(r->sess, pdu, NetSnmpCallback, r))
        snmp_free_pdu(pdu);
}

Figure NetSnmp(uint16_t port, int inflight) {
    netsnmp_session s;
    snmp_sess_init(&s);
    s.version = SNMP_VERSION_2c;
    std::string peer = "udp:127.0.0.1:" + std::to_string(port);
    s.peername = peer.data();
    s.community = reinterpret_cast<u_char*>(const_cast<char*>("public"));
    s.community_len = 6;
    s.timeout = 2000000;
    s.retries = 1;
    NetSnmpRun r;
    r.sess = snmp_sess_open(&s);
    if (!r.sess)
        return {};
    if (netsnmp_transport* t = snmp_sess_transport(r.sess))
        BigBuffers(t->sock);
    for (int i = 0; i < inflight; ++i)
        NetSnmpSend(&r);
    Figure f = Measure(r.done, [&] {
        int numfds = 0, block = 0;
        fd_set fds;
        FD_ZERO(&fds);
        timeval tv{0, 100000};
        snmp_sess_select_info(r.sess, &numfds, &fds, &tv, &block);
        int n = select(numfds, &fds, nullptr, nullptr, &tv);
        if (n > 0)
            snmp_sess_read(r.sess, &fds);
        else
            snmp_sess_timeout(r.sess);
    });
    r.stopping = true;
    snmp_sess_close(r.sess);
    return f;
}

// c32client in bench mode, a process of its own on the client's CPU.
Figure Corvel(uint16_t port, int inflight, const char* mode) {
    std::string peer = "127.0.0.1:" + std::to_string(port);
    std::string n = std::to_string(inflight), secs = std::to_string(g_seconds);
    std::vector<std::string> argv = {C32CLIENT_PATH, mode, "2",   "public", peer,
                                     "get",          "-t", "200", "-r",     "1",
                                     "-b",           n,    "-d",  secs,     "1.3.6.1.2.1.1.5.0"};
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0)
        return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    if (rc != 0) {
        close(out[0]);
        return {};
    }
    std::string text;
    char buf[512];
    ssize_t got;
    while ((got = read(out[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(got));
    close(out[0]);
    int status;
    waitpid(pid, &status, 0);
    Figure f;
    size_t at = text.find("bench ");
    if (at != std::string::npos) {
        unsigned long long done;
        double s;
        std::sscanf(text.c_str() + at, "bench done=%llu seconds=%lf rate=%lf cpu_us=%lf waits=%lf",
                    &done, &s, &f.rate, &f.cpuUs, &f.sleeps);
    }
    return f;
}

} // namespace

int main(int argc, char** argv) {
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    int clientCpu = 0;
    int responderCpu = cpus > 1 ? 1 : 0;
    std::vector<int> levels = {1, 16, 256, 4096};
    int rounds = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            size_t n = std::strlen(name);
            return a.compare(0, n, name) == 0 ? a.c_str() + n : nullptr;
        };
        if (const char* v = value("--levels=")) {
            levels.clear();
            char* end = const_cast<char*>(v);
            while (*end) {
                const long level = std::strtol(end, &end, 10);
                if (level > 0)
                    levels.push_back(static_cast<int>(level));
                if (*end != ',')
                    break;
                ++end;
            }
        } else if (const char* v = value("--rounds=")) {
            rounds = std::max(1, std::atoi(v));
        } else if (const char* v = value("--seconds=")) {
            g_seconds = std::atof(v);
        } else if (const char* v = value("--cpus=")) {
            std::sscanf(v, "%d,%d", &clientCpu, &responderCpu);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--levels=1,16] [--rounds=N] [--seconds=S] [--cpus=C,R]\n",
                         argv[0]);
            return 2;
        }
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    BigBuffers(fd);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    uint16_t port = ntohs(sa.sin_port);
    pid_t responder = fork();
    if (responder == 0) {
        Pin(responderCpu);
        Respond(fd);
    }
    close(fd);
    Pin(clientCpu);
    setenv("MIBS", "", 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    snmp_set_do_debugging(0);
    init_snmp("corvel32bench");

    const char* kinds[] = {"bare UDP", "bare UDP, evented", "net-snmp async", "c32client callback",
                           "c32client window"};
    constexpr int kKinds = 5, kNetSnmp = 2;
    std::map<std::pair<int, int>, std::vector<Figure>> runs;
    for (int rep = 0; rep < rounds; ++rep) {
        for (int level : levels) {
            // Each round runs the rows in another order, so that no row
            // always follows the same one (which leaves the CPU's caches and
            // the responder in its own state).
            static constexpr int kOrder[3][kKinds] = {
                {0, 1, 2, 3, 4}, {4, 3, 2, 1, 0}, {2, 4, 0, 3, 1}};
            for (int i = 0; i < kKinds; ++i) {
                const int k = kOrder[rep % 3][i];
                Figure f = k < kNetSnmp    ? Bare(port, level, k == 1)
                           : k == kNetSnmp ? NetSnmp(port, level)
                                           : Corvel(port, level, k == 3 ? "callback" : "window");
                std::fprintf(stderr, "  %d %s: %.0f/s %.2f us %.3f sleeps\n", level, kinds[k],
                             f.rate, f.cpuUs, f.sleeps);
                runs[{level, k}].push_back(f);
            }
        }
    }
    kill(responder, SIGKILL);
    waitpid(responder, nullptr, 0);

    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf("%-10s %-20s %12s %12s %10s %10s %10s\n", "in flight", "client", "round trips/s",
                "CPU us/req", "sleeps/req", "rate/nsnmp", "cpu/nsnmp");
    for (int level : levels) {
        // Each row's median, then its ratios to net-snmp's medians.
        double rate[kKinds], cpu[kKinds], sleeps[kKinds];
        for (int k = 0; k < kKinds; ++k) {
            std::vector<double> r, c, w;
            for (const Figure& f : runs[{level, k}]) {
                r.push_back(f.rate);
                c.push_back(f.cpuUs);
                w.push_back(f.sleeps);
            }
            rate[k] = median(r);
            cpu[k] = median(c);
            sleeps[k] = median(w);
        }
        for (int k = 0; k < kKinds; ++k)
            std::printf("%-10d %-20s %12.0f %12.2f %10.3f %10.2f %10.2f\n", level, kinds[k],
                        rate[k], cpu[k], sleeps[k], rate[kNetSnmp] ? rate[k] / rate[kNetSnmp] : 0,
                        cpu[kNetSnmp] ? cpu[k] / cpu[kNetSnmp] : 0);
    }
    // The load of a shared machine moves between rows: each round's ratio to
    // the net-snmp row run just before it, as median (lowest-highest).
    std::printf("\nper round, against that round's net-snmp: rate x, CPU x\n");
    for (int level : levels) {
        for (int k = 0; k < kKinds; ++k) {
            if (k == kNetSnmp)
                continue;
            std::vector<double> r, c;
            const auto& mine = runs[{level, k}];
            const auto& ref = runs[{level, kNetSnmp}];
            for (size_t i = 0; i < mine.size() && i < ref.size(); ++i) {
                if (ref[i].rate > 0 && ref[i].cpuUs > 0) {
                    r.push_back(mine[i].rate / ref[i].rate);
                    c.push_back(mine[i].cpuUs / ref[i].cpuUs);
                }
            }
            if (r.empty())
                continue;
            std::printf("%-10d %-20s %6.2f (%.2f-%.2f) %6.2f (%.2f-%.2f)\n", level, kinds[k],
                        median(r), *std::min_element(r.begin(), r.end()),
                        *std::max_element(r.begin(), r.end()), median(c),
                        *std::min_element(c.begin(), c.end()),
                        *std::max_element(c.begin(), c.end()));
        }
    }
    return 0;
}
