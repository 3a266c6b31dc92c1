// The dispatcher as its clients see it: a real alertd32 on a test port and a
// link folder of the test's own, raw clients on the Unix-domain link and
// datagrams sent to the port.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alertd32/traplink.h"
#include "captured.h"
#include "testing/netns.h"
#include "testing/udpdrops.h"

extern char** environ;

using namespace alertd32;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPort = 16262;

class Dispatcher : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/alertd32-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        m_root = tmpl;
        m_dir = m_root + "/halvern";
        setenv("HALVERN_TRAP_DIR", m_dir.c_str(), 1);
        setenv("ALERTD32_PORT", std::to_string(kPort).c_str(), 1);
        setenv("ALERTD32_PRUNE_MS", "60000", 1);
    }
    void TearDown() override {
        for (int fd : m_fds)
            close(fd);
        for (pid_t pid : m_pids) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::string cmd = "rm -rf '" + m_root + "'";
        (void)!system(cmd.c_str());
    }

    pid_t Start(const char* folder = nullptr) {
        const char* exe = std::getenv("ALERTD32");
        char* argv[] = {const_cast<char*>(exe), const_cast<char*>(folder), nullptr};
        pid_t pid = 0;
        // Its reports (counts of what it dropped) go to a file of the test's.
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 2, ErrPath().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        const int rc = posix_spawn(&pid, exe, &fa, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0)
            return -1;
        m_pids.push_back(pid);
        return pid;
    }
    std::string ErrPath() const { return m_root + "/stderr"; }
    std::string Errors() const {
        std::ifstream in(ErrPath());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    // The number a report line of the dispatcher's starts with ("alertd32:
    // N <what>"); 0 without one.
    unsigned long Reported(const std::string& what) const {
        const std::string text = Errors();
        const size_t at = text.find(what);
        if (at == std::string::npos)
            return 0;
        const size_t start = text.rfind("alertd32: ", at);
        return start == std::string::npos ? 0 : std::stoul(text.substr(start + 10));
    }
    // Exit status of a dispatcher that ends within the deadline; -1 when it
    // does not.
    int WaitExit(pid_t pid, int seconds = 20) {
        auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                std::erase(m_pids, pid);
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }
    // A connection to the dispatcher, retried while it starts; -1 when none.
    int Connect() {
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::string path = SocketPath(m_dir);
        std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
        auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) == 0) {
                m_fds.push_back(fd);
                return fd;
            }
            close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    // One record; empty on time-out or hang-up.
    static std::vector<uint8_t> Read(int fd, int ms = 20000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0)
            return {};
        std::vector<uint8_t> buf(kMaxRecordSize + 1);
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return buf;
    }
    static uint32_t Register(int fd) {
        uint8_t rec[kControlRecordSize];
        EncodeControl(rec, kRegister, 0);
        if (send(fd, rec, sizeof rec, MSG_NOSIGNAL) != sizeof rec)
            return 0;
        auto reply = Read(fd);
        uint32_t w = 0, l = 0;
        if (!DecodeControl(reply.data(), reply.size(), &w, &l) || w != kRegister)
            return 0;
        return l;
    }
    static void Unregister(int fd, uint32_t cookie) {
        uint8_t rec[kControlRecordSize];
        EncodeControl(rec, kUnregister, cookie);
        send(fd, rec, sizeof rec, MSG_NOSIGNAL);
    }
    // Sends a datagram to the dispatcher's port; returns the sender's port.
    int SendDatagram(const std::vector<uint8_t>& data) {
        if (m_udp < 0) {
            m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            m_fds.push_back(m_udp);
            sockaddr_in any{};
            any.sin_family = AF_INET;
            any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bind(m_udp, reinterpret_cast<sockaddr*>(&any), sizeof any);
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(m_udp, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        sockaddr_in me{};
        socklen_t len = sizeof me;
        getsockname(m_udp, reinterpret_cast<sockaddr*>(&me), &len);
        return ntohs(me.sin_port);
    }
    // Traps first.. of the captured kind, as fast as the socket takes them.
    static void Burst(uint32_t first, uint32_t count) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kPort);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::vector<std::vector<uint8_t>> traps;
        for (uint32_t i = 0; i < count; ++i)
            traps.push_back(alertd32test::CapturedTrap(first + i));
        constexpr unsigned kChunk = 64;
        mmsghdr msgs[kChunk];
        iovec iov[kChunk];
        for (uint32_t done = 0; done < count;) {
            const unsigned n = std::min(kChunk, count - done);
            for (unsigned i = 0; i < n; ++i) {
                iov[i] = {traps[done + i].data(), traps[done + i].size()};
                msgs[i] = {};
                msgs[i].msg_hdr.msg_iov = &iov[i];
                msgs[i].msg_hdr.msg_iovlen = 1;
            }
            const int r = sendmmsg(fd, msgs, n, 0);
            if (r <= 0)
                break;
            done += static_cast<uint32_t>(r);
        }
        close(fd);
    }
    // A started dispatcher with one registered client.
    int StartWithClient(uint32_t* cookie) {
        if (Start() < 0)
            return -1;
        int fd = Connect();
        *cookie = fd >= 0 ? Register(fd) : 0;
        return fd;
    }

    std::string m_root, m_dir;
    std::vector<pid_t> m_pids;
    std::vector<int> m_fds;
    int m_udp = -1;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(seed + i * 7);
    return v;
}

} // namespace

TEST_F(Dispatcher, CraftedDatagramArrivesByteForByte) {
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    ASSERT_GE(a, 0);
    ASSERT_NE(0u, c1);
    struct stat st;
    ASSERT_EQ(0, lstat(m_dir.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);

    for (size_t n : {size_t{0}, size_t{1}, size_t{300}, size_t{1472}, size_t{8000}}) {
        auto data = Bytes(n, static_cast<uint8_t>(n));
        int port = SendDatagram(data);
        auto rec = Read(a);
        ASSERT_EQ(n + 56, rec.size()) << n;
        uint32_t len = 0;
        ASSERT_TRUE(CheckTrapPacket(rec.data(), rec.size(), &len));
        EXPECT_EQ(n, len);
        EXPECT_EQ(n + 56, GetU32(rec.data() + 4));
        EXPECT_EQ(16u, GetU32(rec.data() + 8));
        const uint8_t src[8] = {
            2, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), 127, 0, 0, 1};
        EXPECT_EQ(0, std::memcmp(rec.data() + 12, src, 8));
        EXPECT_EQ(16u, GetU32(rec.data() + 28));
        EXPECT_EQ(2, rec[32]);
        EXPECT_EQ(kPort, rec[34] << 8 | rec[35]);
        EXPECT_EQ(0u, GetU32(rec.data() + 52));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), rec.begin() + 56));
    }
}

TEST_F(Dispatcher, RegisteredTwiceGetsTwoCopiesAndForeignCookiesRemoveNothing) {
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    ASSERT_GE(a, 0);
    uint32_t c2 = Register(a);
    ASSERT_NE(0u, c2);
    EXPECT_NE(c1, c2);
    int b = Connect();
    uint32_t cb = Register(b);
    ASSERT_NE(0u, cb);
    // b names a's cookies and one never given: nothing goes. b's next
    // registration is answered after them (records of a connection are
    // served in order), so they have all been seen.
    Unregister(b, c1);
    Unregister(b, c2);
    Unregister(b, c1 ^ c2 ^ cb ^ 1);
    ASSERT_NE(0u, Register(b));
    SendDatagram(Bytes(40, 1));
    EXPECT_EQ(96u, Read(a).size());
    EXPECT_EQ(96u, Read(a).size());
    EXPECT_EQ(96u, Read(b).size());
    EXPECT_EQ(96u, Read(b).size());
    // a's own removal goes: with a new registration a holds two again.
    Unregister(a, c1);
    ASSERT_NE(0u, Register(a));
    SendDatagram(Bytes(41, 2));
    EXPECT_EQ(97u, Read(a).size());
    EXPECT_EQ(97u, Read(a).size());
    EXPECT_TRUE(Read(a, 200).empty());
}

TEST_F(Dispatcher, LastRemovalEndsIt) {
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    ASSERT_GE(a, 0);
    pid_t pid = m_pids.back();
    int b = Connect();
    uint32_t cb = Register(b);
    Unregister(a, c1);
    SendDatagram(Bytes(10, 3));
    EXPECT_EQ(66u, Read(b).size()); // still serving
    Unregister(b, cb);
    EXPECT_EQ(0, WaitExit(pid));
    EXPECT_NE(0, access(SocketPath(m_dir).c_str(), F_OK));
}

TEST_F(Dispatcher, HangUpRemovesAtOnceAndTheLastEndsIt) {
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    ASSERT_GE(a, 0);
    pid_t pid = m_pids.back();
    int b = Connect();
    ASSERT_NE(0u, Register(b));
    close(a);
    std::erase(m_fds, a);
    SendDatagram(Bytes(20, 4));
    EXPECT_EQ(76u, Read(b).size());
    EXPECT_EQ(-1, WaitExit(pid, 0));
    close(b);
    std::erase(m_fds, b);
    EXPECT_EQ(0, WaitExit(pid));
}

TEST_F(Dispatcher, EmptyPruneEndsIt) {
    setenv("ALERTD32_PRUNE_MS", "300", 1);
    pid_t pid = Start();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(0, WaitExit(pid));
}

TEST_F(Dispatcher, SecondCopyExitsAndTheFirstServesOn) {
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    ASSERT_GE(a, 0);
    pid_t second = Start();
    EXPECT_EQ(0, WaitExit(second));
    SendDatagram(Bytes(5, 5));
    EXPECT_EQ(61u, Read(a).size());
}

TEST_F(Dispatcher, StaleSocketIsTakenOver) {
    ASSERT_TRUE(CheckLinkDirectory(m_dir, true));
    int s = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    std::string path = SocketPath(m_dir);
    std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&sun), sizeof sun));
    close(s); // the file stays, nobody listens
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    ASSERT_GE(a, 0);
    EXPECT_NE(0u, c1);
}

TEST_F(Dispatcher, OpenLinkFolderIsRefused) {
    ASSERT_EQ(0, mkdir(m_dir.c_str(), 0755));
    pid_t pid = Start();
    EXPECT_EQ(0, WaitExit(pid));
    EXPECT_NE(0, access(SocketPath(m_dir).c_str(), F_OK));
}

TEST_F(Dispatcher, StoppedClientLosesOnlyItsOwnTraps) {
    uint32_t c1 = 0;
    int stopped = StartWithClient(&c1);
    ASSERT_GE(stopped, 0);
    int live = Connect();
    ASSERT_NE(0u, Register(live));
    // Each datagram is sent once the live client has the previous one, so
    // nothing is lost on the way in; the stopped client never reads.
    constexpr int kCount = 12000; // well past the 4 MiB it may hold
    for (int i = 0; i < kCount; ++i) {
        auto data = Bytes(1400, static_cast<uint8_t>(i));
        data[0] = static_cast<uint8_t>(i);
        data[1] = static_cast<uint8_t>(i >> 8);
        SendDatagram(data);
        auto rec = Read(live);
        ASSERT_EQ(1456u, rec.size()) << i;
        ASSERT_EQ(i, rec[56] | rec[57] << 8);
    }
    // The stopped client got an unbroken prefix and then lost the rest.
    int got = 0;
    for (;;) {
        auto rec = Read(stopped, 100);
        if (rec.empty())
            break;
        ASSERT_EQ(got, rec[56] | rec[57] << 8);
        ++got;
    }
    EXPECT_GT(got, 0);
    EXPECT_LT(got, kCount);
}

TEST_F(Dispatcher, OtherUsersAreRefused) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    ASSERT_GE(a, 0);
    // Let the other user reach the socket, so that only the peer check
    // stands in its way.
    chmod(m_root.c_str(), 0755);
    chmod(m_dir.c_str(), 0755);
    chmod(SocketPath(m_dir).c_str(), 0666);
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        sockaddr_un sun{};
        sun.sun_family = AF_UNIX;
        std::string path = SocketPath(m_dir);
        std::memcpy(sun.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0)
            _exit(3);
        uint8_t rec[kControlRecordSize];
        EncodeControl(rec, kRegister, 0);
        send(fd, rec, sizeof rec, MSG_NOSIGNAL);
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, 5000);
        uint8_t buf[64];
        ssize_t r = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        _exit(r > 0 ? 1 : 0); // a reply means it was served
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(0, WEXITSTATUS(st));
    // The dispatcher serves its own user on.
    SendDatagram(Bytes(3, 6));
    EXPECT_EQ(59u, Read(a).size());
}

TEST_F(Dispatcher, FolderFromTheCommandLine) {
    // What the client that starts it names, as a program with file
    // capabilities sees no environment.
    unsetenv("HALVERN_TRAP_DIR");
    setenv("XDG_RUNTIME_DIR", (m_root + "/elsewhere").c_str(), 1);
    ASSERT_GT(Start(m_dir.c_str()), 0);
    int a = Connect();
    ASSERT_GE(a, 0);
    EXPECT_NE(0u, Register(a));
    setenv("HALVERN_TRAP_DIR", m_dir.c_str(), 1);
}

TEST_F(Dispatcher, AsNobodyOnPort162WithItsCapability) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a network namespace and another user";
    if (access("/usr/sbin/setcap", X_OK) != 0 && access("/sbin/setcap", X_OK) != 0)
        GTEST_SKIP() << "setcap is missing";
    unsetenv("ALERTD32_PORT"); // the real trap port, as installed
    // Copies of the program, one with the install's capability; a link
    // folder of nobody's own.
    ASSERT_EQ(0, chmod(m_root.c_str(), 0755));
    std::string capped = m_root + "/alertd32-cap", plain = m_root + "/alertd32";
    for (const std::string& to : {capped, plain})
        ASSERT_EQ(0, hvtest::RunCommand({"cp", std::getenv("ALERTD32"), to}).exitCode);
    ASSERT_EQ(0, hvtest::RunCommand({"setcap", "cap_net_bind_service=+ep", capped}).exitCode);
    ASSERT_EQ(0, mkdir(m_dir.c_str(), 0700));
    ASSERT_EQ(0, chown(m_dir.c_str(), 65534, 65534));
    auto run = [&](const std::string& exe, hvtest::BackgroundProgram* p) {
        std::string error;
        return p->Start({"unshare", "-n", "setpriv", "--reuid=65534", "--regid=65534",
                         "--clear-groups", exe, m_dir},
                        &error);
    };
    {
        // Without it, port 162 is refused and the program ends.
        hvtest::BackgroundProgram p;
        ASSERT_TRUE(run(plain, &p));
        int code = -1;
        ASSERT_TRUE(p.Wait(20000, &code)) << p.Output();
        EXPECT_EQ(0, code);
        EXPECT_NE(std::string::npos, p.Output().find("162")) << p.Output();
    }
    // With it, it binds and serves (its socket appears, it keeps running).
    hvtest::BackgroundProgram p;
    ASSERT_TRUE(run(capped, &p));
    auto end = Clock::now() + std::chrono::seconds(20);
    while (access(SocketPath(m_dir).c_str(), F_OK) != 0 && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(0, access(SocketPath(m_dir).c_str(), F_OK)) << p.Output();
    EXPECT_TRUE(p.Running()) << p.Output();
    p.Stop();
    setenv("ALERTD32_PORT", std::to_string(kPort).c_str(), 1);
}

namespace {

constexpr uint32_t kEnd = 0xFFFFFFFF;

// Reads a client's traps (their sequence numbers) on a thread of its own
// until the end mark comes.
class Collector {
public:
    explicit Collector(int fd) : m_thread([this, fd] { Run(fd); }) {}
    ~Collector() { Join(); }
    bool SawEnd() const { return m_end; }
    void Join() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    std::vector<uint32_t> seqs;

private:
    void Run(int fd) {
        std::vector<uint8_t> buf(kMaxRecordSize + 1);
        while (!m_end && !m_stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
            if (r <= 0)
                return;
            const uint32_t seq = alertd32test::SeqOf(buf.data());
            if (seq == kEnd)
                m_end = true;
            else
                seqs.push_back(seq);
        }
    }
    std::atomic<bool> m_end{false}, m_stop{false};
    std::thread m_thread;
};

// After a burst: end marks, one at a time, until the collector has one. As
// the order is kept, every trap of the burst has then been delivered or
// dropped. Returns the marks sent.
int EndBurst(const Collector& c, const std::function<void()>& sendMark) {
    int marks = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (!c.SawEnd() && Clock::now() < end) {
        sendMark();
        ++marks;
        for (int i = 0; i < 20 && !c.SawEnd(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return marks;
}

void ExpectRising(const std::vector<uint32_t>& seqs, uint32_t count) {
    for (size_t i = 0; i < seqs.size(); ++i) {
        ASSERT_LT(seqs[i], count) << i;
        if (i > 0) {
            ASSERT_LT(seqs[i - 1], seqs[i]) << i;
        }
    }
}

} // namespace

// A burst far quicker than one client takes it: what arrives comes in the
// order sent, and every trap missing is in a count (the UDP socket's, the
// queue's, or the copies for a full client).
TEST_F(Dispatcher, BurstKeepsItsOrderAndEveryLossIsCounted) {
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    ASSERT_GE(a, 0);
    const pid_t pid = m_pids.back();
    constexpr uint32_t kCount = 20000;
    Collector got(a);
    Burst(0, kCount);
    const int marks = EndBurst(got, [] { Burst(kEnd, 1); });
    ASSERT_TRUE(got.SawEnd());
    got.Join();
    const double udp = hvtest::UdpDrops(kPort);
    Unregister(a, c1);
    ASSERT_EQ(0, WaitExit(pid));
    ExpectRising(got.seqs, kCount);
    const double dropped = udp + static_cast<double>(Reported("trap copies dropped")) +
                           static_cast<double>(Reported("dropped on arrival"));
    // The end marks sent before the one that came may be in the counts too.
    EXPECT_GE(static_cast<double>(got.seqs.size()) + dropped, kCount) << Errors();
    EXPECT_LE(static_cast<double>(got.seqs.size()) + dropped, kCount + marks) << Errors();
}

// A queue of a few packets: a burst overflows it. The drops are reported,
// the order holds, a trap from snmptrap then arrives whole, and the
// dispatcher still ends at once while a flood keeps the queue full.
TEST_F(Dispatcher, FullQueueDropsAreReportedAndItEndsUnderAFlood) {
    setenv("ALERTD32_QUEUE_KB", "1", 1);
    uint32_t c1 = 0;
    int a = StartWithClient(&c1);
    unsetenv("ALERTD32_QUEUE_KB");
    ASSERT_GE(a, 0);
    const pid_t pid = m_pids.back();
    constexpr uint32_t kCount = 5000;
    {
        Collector got(a);
        Burst(0, kCount);
        EndBurst(got, [] { Burst(kEnd, 1); });
        ASSERT_TRUE(got.SawEnd());
        got.Join();
        ExpectRising(got.seqs, kCount);
        EXPECT_LT(got.seqs.size(), kCount);
    }

    auto r = hvtest::RunCommand({"env", "MIBS=", "SNMPCONFPATH=" + m_root,
                                 "SNMP_PERSISTENT_DIR=" + m_root + "/persist", "snmptrap", "-v",
                                 "2c", "-c", "private", "127.0.0.1:" + std::to_string(kPort),
                                 "12345", "1.3.6.1.6.3.1.1.5.4"});
    ASSERT_EQ(0, r.exitCode) << r.output;
    // End marks sent after the one that came may still be on the way.
    const auto mark = alertd32test::CapturedTrap(kEnd);
    std::vector<uint8_t> rec;
    do {
        rec = Read(a);
        ASSERT_FALSE(rec.empty());
    } while (rec.size() == kTrapHeaderSize + mark.size() &&
             std::equal(mark.begin(), mark.end(), rec.begin() + kTrapHeaderSize));
    uint32_t n = 0;
    ASSERT_TRUE(CheckTrapPacket(rec.data(), rec.size(), &n));
    const std::string text(rec.begin() + kTrapHeaderSize, rec.end());
    EXPECT_EQ(0x30, rec[kTrapHeaderSize]);
    EXPECT_NE(std::string::npos, text.find("private"));

    std::atomic<bool> flooding{true};
    std::thread flood([&] {
        while (flooding)
            Burst(1, 64);
    });
    Unregister(a, c1);
    const int code = WaitExit(pid);
    flooding = false;
    flood.join();
    EXPECT_EQ(0, code);
    EXPECT_GT(Reported("dropped on arrival"), 0u) << Errors();
}
