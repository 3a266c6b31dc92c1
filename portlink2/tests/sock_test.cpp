// CSock against real peers on loopback: other CSocks on other threads,
// socat, and plain sockets of the system where a peer must misbehave.
#include <gtest/gtest.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "portlink2/sock.h"
#include "sock_harness.h"

using namespace portlink2_test;

namespace {

// Records every callback; hooks let a test act inside one.
class TestSock : public CSock {
public:
    std::mutex mu;
    std::string stream;                 // stream bytes, in order
    std::vector<unsigned long> reads;   // the length of each stream read
    std::vector<std::string> datagrams; // datagrams, in order
    std::vector<int> fromPorts;
    std::vector<unsigned long> sent;   // OnSendComplete user values
    std::vector<unsigned long> errors; // GetLastError at each OnErrorComplete
    std::vector<TestSock*> accepted;
    int connects = 0;
    int closes = 0;
    struct Host {
        unsigned long key;
        unsigned long error;
        std::string name;
        std::vector<in_addr> addrs;
    };
    std::vector<Host> hosts;
    std::function<void(TestSock*)> onRead, onSend, onHost;
    std::atomic<int>* deletions = nullptr;
    using CSock::m_bQuietSends;

    std::function<void(TestSock*)> Hook(const std::function<void(TestSock*)>& h) {
        std::lock_guard lock(mu);
        return h;
    }

    ~TestSock() override {
        // From another thread, a delete while the window lives may meet an
        // event that its thread is dispatching to this half destroyed object.
        {
            plat::CriticalSectionLock lock(&m_Lock);
            EXPECT_TRUE(!m_hWnd || !plat::IsWindow(m_hWnd) ||
                        plat::GetWindowThreadProcessId(m_hWnd, nullptr) ==
                            plat::GetCurrentThreadId())
                << "delete it on its window's thread, or Destroy it there first";
        }
        if (deletions)
            ++*deletions;
        DeleteAccepted();
    }
    // The accepted sockets live on this socket's thread: delete them there.
    void DeleteAccepted() {
        std::vector<TestSock*> all;
        {
            std::lock_guard lock(mu);
            all.swap(accepted);
        }
        for (TestSock* s : all)
            delete s;
    }

    bool OnReadComplete(void* data, unsigned long length, sockaddr* from) override {
        {
            std::lock_guard lock(mu);
            const char* p = static_cast<const char*>(data);
            if (from) {
                datagrams.emplace_back(p, length);
                fromPorts.push_back(ntohs(reinterpret_cast<sockaddr_in*>(from)->sin_port));
            } else {
                stream.append(p, length);
                reads.push_back(length);
            }
        }
        auto hook = Hook(onRead);
        const bool fromBuffer = from != nullptr;
        if (!fromBuffer)
            std::free(data);
        if (hook)
            hook(this); // may delete this
        return true;
    }
    bool OnSendComplete(unsigned long userValue) override {
        {
            std::lock_guard lock(mu);
            sent.push_back(userValue);
        }
        if (auto hook = Hook(onSend))
            hook(this);
        return true;
    }
    bool OnErrorComplete() override {
        const unsigned long e = GetLastError();
        std::lock_guard lock(mu);
        errors.push_back(e);
        return true;
    }
    bool OnConnectComplete() override {
        std::lock_guard lock(mu);
        ++connects;
        return true;
    }
    bool OnCloseComplete() override {
        std::lock_guard lock(mu);
        ++closes;
        return true;
    }
    bool OnAcceptNewSock(CSock*& sock) override {
        sock = new TestSock;
        return true;
    }
    bool OnAcceptComplete(CSock* sock) override {
        std::lock_guard lock(mu);
        accepted.push_back(static_cast<TestSock*>(sock));
        return true;
    }
    bool OnGetHostComplete(hostent* host, int, unsigned long& key, unsigned long error) override {
        {
            std::lock_guard lock(mu);
            Host h{key, error, {}, {}};
            if (error == 0) {
                h.name = host->h_name;
                for (char** a = host->h_addr_list; *a; ++a)
                    h.addrs.push_back(*reinterpret_cast<in_addr*>(*a));
            }
            hosts.push_back(h);
        }
        if (auto hook = Hook(onHost))
            hook(this);
        return true;
    }

    // Reads under the lock.
    template <class F> auto With(F f) {
        std::lock_guard lock(mu);
        return f();
    }
    std::string Stream() {
        return With([&] { return stream; });
    }
    size_t Count(const std::vector<unsigned long> TestSock::*v) {
        return With([&] { return (this->*v).size(); });
    }
    TestSock* Accepted(size_t i) {
        return With([&] { return i < accepted.size() ? accepted[i] : nullptr; });
    }
    unsigned long Waiting() {
        plat::u_long n = 0;
        plat::ioctlsocket(m_hSocket, static_cast<long>(FIONREAD), &n);
        return n;
    }
    void SetSendBuffer(int bytes) {
        plat::setsockopt(m_hSocket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                         sizeof bytes);
    }
};

unsigned char kLoopback[4] = {127, 0, 0, 1};

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 7) & 0xFF);
    return s;
}

int LocalPort(CSock& s) {
    int port = -1;
    EXPECT_TRUE(s.GetLocalPort(port));
    return port;
}

// A TCP listener on loop `a` and a client connected to it on loop `b`;
// returns the accepted socket.
TestSock* ConnectPair(Loop& a, TestSock& server, Loop& b, TestSock& client) {
    int port = 0;
    a.Call([&] {
        EXPECT_TRUE(server.Create(SOCK_STREAM, 0, 0));
        port = LocalPort(server);
        EXPECT_TRUE(server.Listen());
    });
    b.Call([&] {
        EXPECT_TRUE(client.Create(SOCK_STREAM, 0, 0));
        EXPECT_TRUE(client.Connect("127.0.0.1", port));
    });
    EXPECT_TRUE(Eventually([&] { return client.With([&] { return client.connects; }) == 1; }));
    EXPECT_TRUE(Eventually([&] { return server.Accepted(0) != nullptr; }));
    return server.Accepted(0);
}

// A plain loopback TCP listener (backlog 1) on a port the kernel chose; a
// receive buffer above 0 is set before binding.
int RawListener(int& port, int receiveBuffer = 0) {
    const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0)
        ::setsockopt(lfd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(lfd, 1);
    socklen_t len = sizeof a;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return lfd;
}

// Connects client, made on loop, to a RawListener; a send buffer above 0 is
// set first. Answers the accepted descriptor, -1 when the client failed.
int ConnectToRaw(Loop& loop, TestSock& client, int lfd, int port, int sendBuffer = 0) {
    bool made = false;
    loop.Call([&] {
        made = client.Create(SOCK_STREAM, 0, 0);
        if (made && sendBuffer > 0)
            client.SetSendBuffer(sendBuffer);
        made = made && client.Connect(kLoopback, port);
    });
    if (!made)
        return -1;
    const int conn = ::accept(lfd, nullptr, nullptr);
    EXPECT_TRUE(Eventually([&] { return client.With([&] { return client.connects; }) == 1; }));
    return conn;
}

// Datagrams of "abc" from a plain socket to a loopback port.
void SendRawDatagrams(int port, int count = 1) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i)
        ::sendto(fd, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

} // namespace

TEST(CSockTcp, PairsOnTwoThreadsExchangeDataBothWaysInOrder) {
    Loop a, b;
    TestSock server, client;
    TestSock* peer = ConnectPair(a, server, b, client);
    ASSERT_NE(peer, nullptr);

    const std::string up = Pattern(300000, 1), down = Pattern(200000, 2);
    // From a third thread (this one), in pieces with user values.
    for (unsigned long i = 0; i < 30; ++i)
        ASSERT_TRUE(client.Send(up.data() + i * 10000, 10000, 100 + i));
    for (unsigned long i = 0; i < 20; ++i)
        ASSERT_TRUE(peer->Send(down.data() + i * 10000, 10000, 200 + i));
    ASSERT_TRUE(Eventually([&] { return peer->Stream().size() == up.size(); }));
    ASSERT_TRUE(Eventually([&] { return client.Stream().size() == down.size(); }));
    EXPECT_TRUE(peer->Stream() == up);
    EXPECT_TRUE(client.Stream() == down);
    ASSERT_TRUE(Eventually([&] { return client.Count(&TestSock::sent) == 30; }));
    std::vector<unsigned long> expected;
    for (unsigned long i = 0; i < 30; ++i)
        expected.push_back(100 + i);
    EXPECT_EQ(client.With([&] { return client.sent; }), expected);

    // Both ends know each other.
    char text[32];
    int port = 0;
    ASSERT_TRUE(client.GetPeerHostInfo(text, sizeof text, port));
    EXPECT_STREQ(text, "127.0.0.1");
    EXPECT_EQ(port, LocalPort(server));
    ASSERT_TRUE(peer->GetPeerHostInfo(text, sizeof text, port));
    EXPECT_EQ(port, LocalPort(client));

    // A send of length 0 completes at once and sends nothing.
    ASSERT_TRUE(client.Send("", 0, 999));
    ASSERT_TRUE(Eventually([&] { return client.Count(&TestSock::sent) == 31; }));
    EXPECT_EQ(client.With([&] { return client.sent.back(); }), 999u);

    // The client leaves in order: the other side hears a clean close.
    b.Call([&] { client.Destroy(); });
    ASSERT_TRUE(Eventually([&] { return peer->With([&] { return peer->closes; }) == 1; }));
    EXPECT_TRUE(peer->With([&] { return peer->errors.empty(); }));
    a.Call([&] {
        server.Destroy();
        server.DeleteAccepted();
    });
}

TEST(CSockTcp, AgainstSocatAsServerAndAsClient) {
    Loop loop;
    // socat as an echo server.
    int echoPort = 0;
    const auto echo = StartSocat(
        SOCK_STREAM, echoPort,
        [](int p) {
            return std::vector<std::string>{
                "TCP-LISTEN:" + std::to_string(p) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"};
        },
        CanConnect);
    ASSERT_TRUE(echo) << "socat is needed (scripts/setup.sh installs it)";
    TestSock client;
    loop.Call([&] {
        ASSERT_TRUE(client.Create("TCP", nullptr));
        ASSERT_TRUE(client.Connect(kLoopback, echoPort));
    });
    ASSERT_TRUE(Eventually([&] { return client.With([&] { return client.connects; }) == 1; }));
    const std::string data = Pattern(100000, 3);
    ASSERT_TRUE(client.Send(data.data(), data.size(), 1));
    ASSERT_TRUE(Eventually([&] { return client.Stream().size() == data.size(); }));
    EXPECT_TRUE(client.Stream() == data);

    // socat as a client of a CSock listener, echoing what it is sent.
    TestSock server;
    int port = 0;
    loop.Call([&] {
        ASSERT_TRUE(server.Create("tcp", nullptr));
        port = LocalPort(server);
        ASSERT_TRUE(server.Listen());
    });
    Socat caller({"TCP:127.0.0.1:" + std::to_string(port), "PIPE"});
    ASSERT_TRUE(Eventually([&] { return server.Accepted(0) != nullptr; }));
    TestSock* peer = server.Accepted(0);
    ASSERT_TRUE(peer->Send("ping", 4, 7));
    ASSERT_TRUE(Eventually([&] { return peer->Stream() == "ping"; }));
    loop.Call([&] {
        client.Destroy();
        server.Destroy();
        server.DeleteAccepted();
    });
}

// A test process that dies must not leave its socat listening and holding
// the output that CTest reads (CTest would wait for it until its timeout).
TEST(SocatDeathTest, EndsWithTheTestProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int port = FreePort();
    EXPECT_EXIT(
        {
            Socat echo(
                {"TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork", "PIPE"});
            Eventually([&] { return CanConnect(port); });
            std::_Exit(3);
        },
        testing::ExitedWithCode(3), "");
    EXPECT_TRUE(Eventually([&] { return !CanConnect(port); }));
}

TEST(CSockTcp, ACleanCloseAResetAndARefusedConnect) {
    Loop loop;
    // socat sends one line and closes in order.
    int helloPort = 0;
    const auto hello = StartSocat(
        SOCK_STREAM, helloPort,
        [](int p) {
            return std::vector<std::string>{"TCP-LISTEN:" + std::to_string(p) +
                                                ",bind=127.0.0.1,reuseaddr,fork",
                                            "SYSTEM:echo hello"};
        },
        CanConnect);
    ASSERT_TRUE(hello);
    TestSock clean;
    loop.Call([&] {
        ASSERT_TRUE(clean.Create(SOCK_STREAM, 0, 0));
        ASSERT_TRUE(clean.Connect("127.0.0.1", helloPort));
    });
    ASSERT_TRUE(Eventually([&] { return clean.With([&] { return clean.closes; }) == 1; }));
    EXPECT_EQ(clean.Stream(), "hello\n") << "the data comes before the close";
    EXPECT_TRUE(clean.With([&] { return clean.errors.empty(); }));

    // A peer that resets: OnErrorComplete with 10054, not OnCloseComplete.
    int lport = 0;
    const int lfd = RawListener(lport);
    TestSock reset;
    const int conn = ConnectToRaw(loop, reset, lfd, lport);
    ASSERT_GE(conn, 0);
    linger hard{1, 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(conn);
    ::close(lfd);
    ASSERT_TRUE(Eventually([&] { return reset.Count(&TestSock::errors) == 1; }));
    EXPECT_EQ(reset.With([&] { return reset.errors[0]; }), plat::WSAECONNRESET);
    EXPECT_EQ(reset.With([&] { return reset.closes; }), 0);

    // Nobody listens: 10061.
    TestSock refused;
    const int closedPort = FreePort();
    loop.Call([&] {
        ASSERT_TRUE(refused.Create(SOCK_STREAM, 0, 0));
        ASSERT_TRUE(refused.Connect("127.0.0.1", closedPort));
    });
    ASSERT_TRUE(Eventually([&] { return refused.Count(&TestSock::errors) == 1; }));
    EXPECT_EQ(refused.With([&] { return refused.errors[0]; }), plat::WSAECONNREFUSED);
    EXPECT_EQ(refused.With([&] { return refused.connects; }), 0);
    loop.Call([&] {
        clean.Destroy();
        reset.Destroy();
        refused.Destroy();
    });
}

TEST(CSockTcp, OneReadHandsOverEverythingThatWaitedEvenBeyondOneBuffer) {
    Loop loop;
    int lport = 0;
    const int lfd = RawListener(lport);
    TestSock sock;
    const int conn = ConnectToRaw(loop, sock, lfd, lport);
    ASSERT_GE(conn, 0);
    const std::string data = Pattern(300000, 3);
    // The socket's thread is held before the first byte is sent, until more
    // than one kept buffer waits: started earlier, the writer could be done
    // and all of it read before the hold began.
    std::thread writer;
    unsigned long waited = 0;
    loop.Call([&] {
        writer = std::thread([&] {
            for (size_t at = 0; at < data.size();) {
                const ssize_t n = ::send(conn, data.data() + at, data.size() - at, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                at += static_cast<size_t>(n);
            }
        });
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((waited = sock.Waiting()) <= 80000 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_GT(waited, 80000u);
    ASSERT_TRUE(Eventually([&] { return sock.Stream().size() == data.size(); }));
    writer.join();
    EXPECT_TRUE(sock.Stream() == data);
    EXPECT_GE(sock.With([&] { return sock.reads.front(); }), waited);
    // Small pieces each come whole, in order, after the large one.
    size_t want = data.size();
    for (const char* piece : {"a", "bc", "def"}) {
        want += std::strlen(piece);
        ASSERT_EQ(::send(conn, piece, std::strlen(piece), MSG_NOSIGNAL),
                  static_cast<ssize_t>(std::strlen(piece)));
        ASSERT_TRUE(Eventually([&] { return sock.Stream().size() == want; }));
    }
    EXPECT_EQ(sock.Stream().substr(data.size()), "abcdef");
    ::close(conn);
    ::close(lfd);
    ASSERT_TRUE(Eventually([&] { return sock.With([&] { return sock.closes; }) == 1; }));
    EXPECT_TRUE(sock.With([&] { return sock.errors.empty(); }));
    loop.Call([&] { sock.Destroy(); });
}

// size bytes from a plain socket (fewer when it ends first).
std::string ReadAll(int fd, size_t size) {
    std::string got;
    char buf[65536];
    while (got.size() < size) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

TEST(CSockTcp, AFullSendQueueDrainsInOrderWithItsUserValues) {
    Loop loop;
    // A peer that reads nothing until told to.
    int port = 0;
    const int lfd = RawListener(port, 4096);
    TestSock client;
    const int conn = ConnectToRaw(loop, client, lfd, port, 4096);
    ASSERT_GE(conn, 0);

    constexpr unsigned long kRecords = 40;
    constexpr size_t kSize = 20000;
    std::string all;
    for (unsigned long i = 0; i < kRecords; ++i) {
        const std::string chunk = Pattern(kSize, static_cast<unsigned>(i));
        all += chunk;
        ASSERT_TRUE(client.Send(chunk.data(), chunk.size(), 1000 + i));
    }
    EXPECT_LT(client.Count(&TestSock::sent), kRecords) << "the queue should have filled";

    EXPECT_TRUE(ReadAll(conn, all.size()) == all);
    ASSERT_TRUE(Eventually([&] { return client.Count(&TestSock::sent) == kRecords; }));
    const auto sent = client.With([&] { return client.sent; });
    for (unsigned long i = 0; i < kRecords; ++i)
        EXPECT_EQ(sent[i], 1000 + i);
    ::close(conn);
    ::close(lfd);
    loop.Call([&] { client.Destroy(); });
}

// Direct sends from a thread of the sender's own, between queued ones: the
// bytes arrive whole and in order, a direct send that left at once reports
// nothing, and one that was queued (in part) completes in its turn.
TEST(CSockTcp, DirectSendsKeepTheStreamsOrderAndCompleteOnlyWhatWasQueued) {
    Loop loop;
    int port = 0;
    const int lfd = RawListener(port, 4096);
    TestSock client;
    const int conn = ConnectToRaw(loop, client, lfd, port, 4096);
    ASSERT_GE(conn, 0);

    std::string all = "first";
    ASSERT_TRUE(client.SendDirect(all.data(), all.size(), 999));
    constexpr unsigned long kRecords = 40;
    for (unsigned long i = 0; i < kRecords; ++i) {
        const std::string chunk = Pattern(20000, static_cast<unsigned>(i));
        all += chunk;
        ASSERT_TRUE(i % 2 ? client.Send(chunk.data(), chunk.size(), 1000 + i)
                          : client.SendDirect(chunk.data(), chunk.size(), 1000 + i));
    }
    EXPECT_TRUE(ReadAll(conn, all.size()) == all);
    // Every queued send completes; the last one is queued behind a full socket.
    ASSERT_TRUE(Eventually([&] {
        return client.With([&] { return !client.sent.empty() && client.sent.back() == 1039; });
    }));
    const auto sent = client.With([&] { return client.sent; });
    EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), 999ul), 0) << "left at once: no completion";
    for (unsigned long i = 1; i < kRecords; i += 2)
        EXPECT_EQ(std::count(sent.begin(), sent.end(), 1000 + i), 1) << i;
    ::close(conn);
    ::close(lfd);
    loop.Call([&] { client.Destroy(); });
    EXPECT_FALSE(client.SendDirect("x", 1, 0));
    EXPECT_EQ(client.GetLastError(), static_cast<unsigned long>(plat::WSAENOTSOCK));
}

// A Send from another thread while a completion runs waits its turn: the
// completions of one socket never overlap and come in the order sent.
TEST(CSockTcp, ASendDuringACompletionCompletesAfterIt) {
    Loop loop;
    int port = 0;
    const int lfd = RawListener(port);
    TestSock client;
    const int conn = ConnectToRaw(loop, client, lfd, port);
    ASSERT_GE(conn, 0);

    std::mutex logMu;
    std::vector<std::string> log;
    const auto note = [&](const std::string& line) {
        std::lock_guard lock(logMu);
        log.push_back(line);
    };
    std::promise<void> sendFromOther;
    std::promise<void> otherReturned;
    auto returned = otherReturned.get_future();
    std::thread other([&] {
        sendFromOther.get_future().wait();
        EXPECT_TRUE(client.Send("2", 1, 2));
        otherReturned.set_value();
    });
    client.With([&] {
        client.onSend = [&](TestSock* s) {
            const unsigned long value = s->With([&] { return s->sent.back(); });
            note("begin " + std::to_string(value));
            if (value == 1) {
                sendFromOther.set_value();
                // Its Send only queues; it must not wait for this completion.
                EXPECT_EQ(returned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            }
            note("end " + std::to_string(value));
        };
        return 0;
    });
    loop.Call([&] { EXPECT_TRUE(client.Send("1", 1, 1)); });
    other.join();
    ASSERT_TRUE(Eventually([&] { return client.Count(&TestSock::sent) == 2; }));
    {
        std::lock_guard lock(logMu);
        EXPECT_EQ(log, (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2"}));
    }
    char buf[4] = {};
    std::string got;
    while (got.size() < 2) {
        const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "12");
    client.With([&] {
        client.onSend = nullptr;
        return 0;
    });
    ::close(conn);
    ::close(lfd);
    loop.Call([&] { client.Destroy(); });
}

// A request-reply client that reads in the socket's own buffer and reads
// again after each request: every reply arrives once and in order, a read
// nested in a callback (the callback pumps messages) gets a buffer of its
// own and leaves the lent one alone, and a Destroy inside a callback ends
// the reading.
class DialogueSock : public CSock {
public:
    DialogueSock() {
        m_bLendReads = true;
        m_bReadAgain = true;
    }
    std::string pending;      // bytes of a reply line not complete yet
    std::vector<int> replies; // reply numbers, in order
    int last = 0;             // the request that ends the dialogue
    int pumpAt = -1;          // the reply after which the callback pumps
    int depth = 0;            // OnReadComplete calls running
    bool nestedRead = false;  // a read arrived inside a callback
    bool outerIntact = true;  // the outer callback's bytes survived it
    std::atomic<bool> done{false};

    void SetReplyWait(unsigned long ms) { m_dwReplyWait = ms; }
    bool OnConnectComplete() override {
        Request(0);
        return true;
    }
    void Request(int n) {
        const std::string line = "req " + std::to_string(n) + "\n";
        EXPECT_TRUE(Send(line.data(), line.size(), 0));
    }
    bool OnReadComplete(void* data, unsigned long length, sockaddr* from) override {
        ++depth;
        if (depth > 1)
            nestedRead = true;
        const std::string mine(static_cast<const char*>(data), length);
        pending.append(mine);
        for (size_t end; !done && (end = pending.find('\n')) != std::string::npos;) {
            const int n = std::atoi(pending.c_str() + 4);
            pending.erase(0, end + 1);
            replies.push_back(n);
            if (n == last) {
                done = true;
                Destroy();
                break;
            }
            Request(n + 1);
            if (n == pumpAt && depth == 1) {
                // Until the next reply has come in a nested read, and no
                // further: the rest of the dialogue belongs to the outer
                // loop. Thread messages (the test's own calls) are not this
                // pump's to run: they go back to the queue for that loop.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                plat::MSG m;
                std::vector<plat::MSG> forTheLoop;
                while (!nestedRead && std::chrono::steady_clock::now() < until) {
                    while (!nestedRead && plat::PeekMessage(&m, nullptr, 0, 0, plat::PM_REMOVE)) {
                        if (m.hwnd == nullptr)
                            forTheLoop.push_back(m);
                        else
                            plat::DispatchMessage(&m);
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                for (const plat::MSG& t : forTheLoop)
                    plat::PostThreadMessage(plat::GetCurrentThreadId(), t.message, t.wParam,
                                            t.lParam);
                outerIntact = std::memcmp(data, mine.data(), length) == 0;
            }
        }
        --depth;
        return CSock::OnReadComplete(data, length, from);
    }
};

void RunDialogue(unsigned long replyWait) {
    Loop loop;
    int port = 0;
    const int lfd = RawListener(port);
    DialogueSock client;
    client.last = 3000;
    client.pumpAt = 1000;
    client.SetReplyWait(replyWait);
    loop.Call([&] {
        ASSERT_TRUE(client.Create(SOCK_STREAM, 0, 0));
        ASSERT_TRUE(client.Connect(kLoopback, port));
    });
    const int conn = ::accept(lfd, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    const int one = 1;
    ::setsockopt(conn, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The peer answers each request at once; every seventh answer comes in
    // two writes, so that a reply may be cut between reads.
    std::thread peer([&] {
        std::string in;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            in.append(buf, static_cast<size_t>(n));
            for (size_t end; (end = in.find('\n')) != std::string::npos;) {
                const int k = std::atoi(in.c_str() + 4);
                in.erase(0, end + 1);
                const std::string reply = "rep " + std::to_string(k) + "\n";
                if (k % 7 == 3) {
                    ::send(conn, reply.data(), 2, MSG_NOSIGNAL);
                    ::send(conn, reply.data() + 2, reply.size() - 2, MSG_NOSIGNAL);
                } else {
                    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
        }
    });
    ASSERT_TRUE(Eventually([&] { return client.done.load(); }, 60000));
    loop.Call([&] {
        EXPECT_TRUE(client.nestedRead);
        EXPECT_TRUE(client.outerIntact);
        ASSERT_EQ(client.replies.size(), 3001u);
        for (int i = 0; i <= 3000; ++i)
            ASSERT_EQ(client.replies[i], i);
    });
    ::shutdown(conn, SHUT_RDWR);
    peer.join();
    ::close(conn);
    ::close(lfd);
}

// Each dialogue runs with the read-again reading what is there, and waiting
// in the read for the answer.
TEST(CSockTcp, LentReadsAndReadAgainKeepARequestReplyDialogueWhole) {
    for (unsigned long replyWait : {0ul, 5000ul}) {
        SCOPED_TRACE(replyWait);
        RunDialogue(replyWait);
    }
}

TEST(CSockUdp, DatagramsOfEverySizeAndTheAddressRules) {
    Loop a, b;
    TestSock receiver, sender;
    const int port = FreePort(SOCK_DGRAM);
    a.Call([&] { ASSERT_TRUE(receiver.Create("UDP", std::to_string(port).c_str())); });
    EXPECT_EQ(LocalPort(receiver), port);
    b.Call([&] { ASSERT_TRUE(sender.Create("udp", nullptr)); });
    const int senderPort = LocalPort(sender);

    // 0, 1 and 1600 bytes arrive whole; 2000 is reported as too long and
    // nothing of it is delivered; the socket goes on hearing.
    const size_t sizes[] = {0, 1, 1600, 2000, 7};
    unsigned long value = 1;
    for (size_t n : sizes) {
        const std::string d = Pattern(n, static_cast<unsigned>(n));
        ASSERT_TRUE(sender.SendTo(d.data(), d.size(), "127.0.0.1", port, value++));
    }
    ASSERT_TRUE(
        Eventually([&] { return receiver.With([&] { return receiver.datagrams.size(); }) == 4; }));
    ASSERT_TRUE(Eventually([&] { return receiver.Count(&TestSock::errors) == 1; }));
    const auto got = receiver.With([&] { return receiver.datagrams; });
    EXPECT_EQ(got[0].size(), 0u);
    EXPECT_EQ(got[1], Pattern(1, 1));
    EXPECT_EQ(got[2], Pattern(1600, 1600));
    EXPECT_EQ(got[3], Pattern(7, 7));
    EXPECT_EQ(receiver.With([&] { return receiver.errors[0]; }), plat::WSAEMSGSIZE);
    EXPECT_EQ(receiver.With([&] { return receiver.fromPorts[0]; }), senderPort);
    EXPECT_EQ(sender.With([&] { return sender.sent; }),
              (std::vector<unsigned long>{1, 2, 3, 4, 5}));

    // Address rules.
    struct Case {
        const char* address;
        unsigned long error;
    };
    const Case cases[] = {
        {"localhost", plat::WSAEADDRNOTAVAIL},             // no names
        {"00000001:0000c0a80001", plat::WSAEADDRNOTAVAIL}, // IPX text on UDP
        {"1.2.3", plat::WSAEADDRNOTAVAIL},
        {"255.255.255.255", plat::WSAEACCES}, // sent: broadcast needs SO_BROADCAST
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(sender.SendTo("x", 1, c.address, port, 0)) << c.address;
        EXPECT_EQ(sender.GetLastError(), c.error) << c.address;
    }
    EXPECT_FALSE(sender.Send("x", 1, 0));
    EXPECT_EQ(sender.GetLastError(), plat::WSAEOPNOTSUPP);
    EXPECT_FALSE(sender.Listen());
    EXPECT_EQ(sender.GetLastError(), plat::WSAEOPNOTSUPP);

    // A UDP echo through socat.
    int echoPort = 0;
    const auto echo = StartSocat(
        SOCK_DGRAM, echoPort,
        [](int p) {
            return std::vector<std::string>{
                "UDP-RECVFROM:" + std::to_string(p) + ",bind=127.0.0.1,fork", "PIPE"};
        },
        [&](int p) {
            // socat may not listen yet: send until the echo comes.
            sender.SendTo("echo", 4, kLoopback, p, 0);
            plat::Sleep(20);
            return sender.With([&] { return !sender.datagrams.empty(); });
        });
    ASSERT_TRUE(echo);
    EXPECT_EQ(sender.With([&] { return sender.datagrams[0]; }), "echo");
    a.Call([&] { receiver.Destroy(); });
    b.Call([&] { sender.Destroy(); });
}

// A datagram to a numeric address leaves at once, completion and all (or
// without it for a quiet socket); a send that fails at once says so.
TEST(CSockUdp, ANumericAddressSendLeavesAtOnceAndReportsAFailureAtOnce) {
    Loop a, b;
    TestSock receiver, sender;
    const int port = FreePort(SOCK_DGRAM);
    a.Call([&] { ASSERT_TRUE(receiver.Create("udp", std::to_string(port).c_str())); });
    b.Call([&] { ASSERT_TRUE(sender.Create("udp", nullptr)); });
    const uint32_t loopback = htonl(INADDR_LOOPBACK);
    b.Call([&] {
        EXPECT_TRUE(sender.SendToIPv4("one", 3, loopback, port, 7));
        EXPECT_EQ(sender.sent, (std::vector<unsigned long>{7})) << "completed before it returns";
        sender.m_bQuietSends = true;
        EXPECT_TRUE(sender.SendToIPv4("two", 3, loopback, port, 8));
        EXPECT_EQ(sender.sent.size(), 1u);
        // Broadcast without SO_BROADCAST fails in the call itself.
        EXPECT_FALSE(sender.SendToIPv4("x", 1, htonl(INADDR_BROADCAST), port, 9));
        EXPECT_EQ(sender.GetLastError(), plat::WSAEACCES);
        EXPECT_FALSE(sender.SendToIPv4("x", 1, loopback, 70000, 9));
        EXPECT_EQ(sender.GetLastError(), plat::WSAEADDRNOTAVAIL);
    });
    ASSERT_TRUE(
        Eventually([&] { return receiver.With([&] { return receiver.datagrams.size(); }) == 2; }));
    EXPECT_EQ(receiver.With([&] { return receiver.datagrams; }),
              (std::vector<std::string>{"one", "two"}));
    a.Call([&] { receiver.Destroy(); });
    b.Call([&] { sender.Destroy(); });
}

// Datagrams that wait when the socket's thread comes back are taken together
// but delivered one callback each, in order; a callback that destroys or
// deletes the socket ends the delivery.
TEST(CSockUdp, AWaitingBurstIsDeliveredInOrderUntilACallbackEndsTheSocket) {
    Loop loop;
    TestSock receiver;
    int port = 0;
    loop.Call([&] {
        ASSERT_TRUE(receiver.Create(SOCK_DGRAM, 0, 0));
        port = LocalPort(receiver);
    });
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    auto sendAll = [&](const std::vector<std::string>& all) {
        for (const std::string& d : all)
            ASSERT_EQ(
                ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(d.size()));
    };
    // 100 datagrams (more than one batch), the 50th too long.
    std::vector<std::string> burst;
    for (unsigned i = 0; i < 100; ++i)
        burst.push_back(Pattern(i == 49 ? 2000 : i % 7 * 100, i));
    loop.Call([&] { sendAll(burst); }); // all wait when the thread comes back
    ASSERT_TRUE(
        Eventually([&] { return receiver.With([&] { return receiver.datagrams.size(); }) == 99; }));
    auto got = receiver.With([&] { return receiver.datagrams; });
    burst.erase(burst.begin() + 49);
    EXPECT_TRUE(got == burst);
    EXPECT_EQ(receiver.With([&] { return receiver.errors; }),
              (std::vector<unsigned long>{plat::WSAEMSGSIZE}));

    // Destroyed in the third callback: no fourth.
    int calls = 0;
    receiver.onRead = [&](TestSock* s) {
        if (++calls == 3)
            s->Destroy();
    };
    loop.Call([&] { sendAll({"1", "2", "3", "4", "5"}); });
    ASSERT_TRUE(Eventually(
        [&] { return receiver.With([&] { return receiver.datagrams.size(); }) == 102; }));
    loop.Call([] {}); // whatever the loop had for it is done
    EXPECT_EQ(receiver.With([&] { return receiver.datagrams.size(); }), 102u);
    EXPECT_EQ(calls, 3);

    // Deleted in the second callback.
    std::atomic<int> deletions{0};
    auto* doomed = new TestSock;
    doomed->deletions = &deletions;
    doomed->onRead = [](TestSock* s) {
        if (s->datagrams.size() == 2)
            delete s;
    };
    loop.Call([&] {
        ASSERT_TRUE(doomed->Create(SOCK_DGRAM, 0, 0));
        to.sin_port = htons(static_cast<uint16_t>(LocalPort(*doomed)));
    });
    loop.Call([&] { sendAll({"a", "b", "c", "d"}); });
    ASSERT_TRUE(Eventually([&] { return deletions.load() == 1; }));
    loop.Call([] {});
    ::close(fd);
}

TEST(CSockCreate, ByNameAndServiceAndWhatIsRefused) {
    int port = -1;
    EXPECT_TRUE(CSock::GetPort("udp", "snmp-trap", port));
    EXPECT_EQ(port, 162);
    EXPECT_TRUE(CSock::GetPort("UDP", "162", port));
    EXPECT_EQ(port, 162);
    EXPECT_TRUE(CSock::GetPort("tcp", "smtp", port));
    EXPECT_EQ(port, 25);
    EXPECT_TRUE(CSock::GetPort("udp", "no-such-service", port));
    EXPECT_EQ(port, 0);

    Loop loop;
    TestSock s;
    loop.Call([&] {
        const std::string service = std::to_string(FreePort(SOCK_DGRAM));
        EXPECT_TRUE(s.Create("udp", service.c_str()));
        const int first = LocalPort(s);
        EXPECT_EQ(std::to_string(first), service);
        EXPECT_TRUE(s.Create("UDP", service.c_str())); // again, the same socket
        EXPECT_EQ(LocalPort(s), first);

        EXPECT_FALSE(s.Create("IPX", "100"));
        EXPECT_EQ(s.GetLastError(), plat::WSAEAFNOSUPPORT);
        EXPECT_FALSE(s.Create("SPX", nullptr));
        EXPECT_EQ(s.GetLastError(), plat::WSAEAFNOSUPPORT);
        unsigned char net[4] = {0, 0, 0, 1}, node[6] = {0, 1, 2, 3, 4, 5};
        EXPECT_FALSE(s.SendTo("x", 1, net, node, 100, 0));
        EXPECT_EQ(s.GetLastError(), plat::WSAENOTSOCK);
        EXPECT_FALSE(s.Create("ICMP", nullptr));
        EXPECT_FALSE(s.Create(SOCK_DGRAM, 70000, 0));
        EXPECT_EQ(s.GetLastError(), plat::WSAEINVAL);
        EXPECT_FALSE(s.Create(SOCK_RAW, 0, 1));
        EXPECT_EQ(s.GetLastError(), plat::WSAEPROTONOSUPPORT);

        s.Destroy();
        EXPECT_FALSE(s.Listen());
        EXPECT_EQ(s.GetLastError(), plat::WSAENOTSOCK);
        EXPECT_FALSE(s.Send("x", 1, 0));
        EXPECT_EQ(s.GetLastError(), plat::WSAENOTSOCK);
        EXPECT_FALSE(s.SendTo("x", 1, "127.0.0.1", 9, 0));
        EXPECT_EQ(s.GetLastError(), plat::WSAENOTSOCK);
        int p;
        EXPECT_FALSE(s.GetLocalPort(p));
        EXPECT_EQ(s.GetLastError(), plat::WSAENOTSOCK);
    });
}

TEST(CSockInfo, LocalHostInfoIsCutToTheBuffer) {
    Loop loop;
    TestSock s;
    loop.Call([&] { ASSERT_TRUE(s.Create(SOCK_DGRAM, 0, 0)); });
    // The first address of the host's name, whatever it is here.
    char name[256];
    ASSERT_EQ(::gethostname(name, sizeof name), 0);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    ASSERT_EQ(getaddrinfo(name, nullptr, &hints, &found), 0);
    char expected[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, expected,
              sizeof expected);
    freeaddrinfo(found);

    char buf[16];
    int port = -1;
    ASSERT_TRUE(s.GetLocalHostInfo(buf, sizeof buf, port));
    EXPECT_STREQ(buf, expected);
    EXPECT_EQ(port, LocalPort(s));
    char cut[10];
    std::memset(cut, 'z', sizeof cut);
    ASSERT_TRUE(s.GetLocalHostInfo(cut, sizeof cut, port));
    EXPECT_EQ(std::string(cut), std::string(expected).substr(0, 9));
    EXPECT_FALSE(s.GetLocalHostInfo(cut, 0, port));
    EXPECT_EQ(s.GetLastError(), plat::WSAEFAULT);
    // A datagram socket has no peer.
    EXPECT_FALSE(s.GetPeerHostInfo(buf, sizeof buf, port));
    EXPECT_EQ(s.GetLastError(), plat::WSAENOTCONN);
    loop.Call([&] { s.Destroy(); });
}

TEST(CSockHost, LookupsByNameAndAddressAndACancelledOne) {
    Loop loop;
    TestSock s;
    unsigned long byName = 0, byAddr = 0, cancelled = 0, unknown = 0;
    loop.Call([&] {
        ASSERT_TRUE(s.Create(SOCK_DGRAM, 0, 0));
        ASSERT_TRUE(s.GetHost("localhost", byName));
        ASSERT_TRUE(s.GetHost("127.0.0.1", byAddr));
        ASSERT_TRUE(s.GetHost("localhost", cancelled));
        EXPECT_TRUE(s.CancelAsyncRequest(cancelled));
        EXPECT_FALSE(s.CancelAsyncRequest(cancelled)) << "gone from the list";
        ASSERT_TRUE(s.GetHost("no-such-host.invalid", unknown));
    });
    ASSERT_TRUE(Eventually([&] { return s.With([&] { return s.hosts.size(); }) == 3; }, 30000));
    plat::Sleep(200); // time for a cancelled result that should not come
    const auto hosts = s.With([&] { return s.hosts; });
    ASSERT_EQ(hosts.size(), 3u);
    for (const auto& h : hosts) {
        EXPECT_NE(h.key, cancelled);
        if (h.key == byName) {
            EXPECT_EQ(h.error, 0u);
            ASSERT_FALSE(h.addrs.empty());
            EXPECT_EQ(h.addrs[0].s_addr, htonl(INADDR_LOOPBACK));
        } else if (h.key == byAddr) {
            EXPECT_EQ(h.error, 0u);
            EXPECT_EQ(h.name, "localhost");
        } else {
            EXPECT_EQ(h.key, unknown);
            EXPECT_GE(h.error, plat::WSAHOST_NOT_FOUND);
            EXPECT_LE(h.error, plat::WSANO_DATA);
        }
    }
    loop.Call([&] { s.Destroy(); });
}

namespace {

// A TCP client whose send queue is full behind a peer that does not read.
struct BlockedClient {
    int lfd = -1;
    int conn = -1;
    BlockedClient(Loop& loop, TestSock& client) {
        int port = 0;
        lfd = RawListener(port, 4096);
        conn = ConnectToRaw(loop, client, lfd, port, 4096);
        EXPECT_GE(conn, 0);
        const std::string chunk(20000, 'q');
        for (unsigned long i = 0; i < 20; ++i)
            EXPECT_TRUE(client.Send(chunk.data(), chunk.size(), i));
    }
    // Reads what comes, so that the queue drains, until done() or for ms.
    template <class F> bool DrainUntil(F done, plat::DWORD ms = 20000) {
        char buf[65536];
        const plat::ULONGLONG end = plat::GetTickCount64() + ms;
        while (!done()) {
            if (plat::GetTickCount64() > end)
                return false;
            if (::recv(conn, buf, sizeof buf, MSG_DONTWAIT) <= 0)
                plat::Sleep(1);
        }
        return true;
    }
    ~BlockedClient() {
        ::close(conn);
        ::close(lfd);
    }
};

} // namespace

TEST(CSockLifetime, DestroyOrDeleteInsideASendCompletionStopsTheDrain) {
    Loop loop;
    // Destroy inside the callback, then create again (a reconnect).
    TestSock client;
    BlockedClient blocked(loop, client);
    const size_t before = client.Count(&TestSock::sent);
    ASSERT_LT(before, 20u);
    client.With([&] {
        client.onSend = [](TestSock* s) {
            s->Destroy();
            EXPECT_TRUE(s->Create(SOCK_STREAM, 0, 0));
        };
        return 0;
    });
    EXPECT_TRUE(blocked.DrainUntil([&] { return client.Count(&TestSock::sent) > before; }));
    blocked.DrainUntil([] { return false; }, 200); // time for completions that must not come
    EXPECT_EQ(client.Count(&TestSock::sent), before + 1) << "the dropped records complete no more";

    // delete inside the callback.
    std::atomic<int> deletions{0};
    auto* doomed = new TestSock;
    doomed->deletions = &deletions;
    BlockedClient blocked2(loop, *doomed);
    doomed->With([&] {
        doomed->onSend = [](TestSock* s) { delete s; };
        return 0;
    });
    EXPECT_TRUE(blocked2.DrainUntil([&] { return deletions.load() == 1; }));
    loop.Call([&] { client.Destroy(); });
}

TEST(CSockLifetime, DeleteInsideAReadOrALookupCallback) {
    Loop loop;
    std::atomic<int> deletions{0};
    auto* receiver = new TestSock;
    receiver->deletions = &deletions;
    receiver->onRead = [](TestSock* s) { delete s; };
    auto* lookup = new TestSock;
    lookup->deletions = &deletions;
    lookup->onHost = [](TestSock* s) { delete s; };
    int port = 0;
    unsigned long key;
    loop.Call([&] {
        ASSERT_TRUE(receiver->Create(SOCK_DGRAM, 0, 0));
        port = LocalPort(*receiver);
        ASSERT_TRUE(lookup->Create(SOCK_DGRAM, 0, 0));
        ASSERT_TRUE(lookup->GetHost("localhost", key));
        ASSERT_TRUE(lookup->GetHost("127.0.0.1", key)); // pending when the object goes
    });
    SendRawDatagrams(port, 3);
    ASSERT_TRUE(Eventually([&] { return deletions.load() == 2; }));
    loop.Call([] {}); // the loop still runs
}

TEST(CSockLifetime, DestroyOrDeleteFromAnotherThreadDuringACallback) {
    Loop loop;
    plat::HANDLE entered = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    plat::HANDLE release = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    auto blockOnce = [&](TestSock* s) {
        s->With([&] {
            s->onRead = nullptr;
            return 0;
        });
        plat::SetEvent(entered);
        plat::WaitForSingleObject(release, plat::INFINITE);
    };

    // Destroy from here while the callback runs there; then create again.
    TestSock s;
    int port = 0;
    loop.Call([&] {
        ASSERT_TRUE(s.Create(SOCK_DGRAM, 0, 0));
        port = LocalPort(s);
    });
    s.With([&] {
        s.onRead = blockOnce;
        return 0;
    });
    SendRawDatagrams(port);
    ASSERT_EQ(plat::WaitForSingleObject(entered, 20000), plat::WAIT_OBJECT_0);
    s.Destroy();
    plat::SetEvent(release);
    loop.Call([&] {
        ASSERT_TRUE(s.Create(SOCK_DGRAM, 0, 0));
        port = LocalPort(s);
    });
    SendRawDatagrams(port);
    ASSERT_TRUE(Eventually([&] { return s.With([&] { return s.datagrams.size(); }) == 2; }));

    // delete from another thread while a callback runs, once no other can
    // start (the callback destroyed the socket on its own thread): the
    // destructor waits for the callback to return.
    std::atomic<int> deletions{0};
    auto* doomed = new TestSock;
    doomed->deletions = &deletions;
    loop.Call([&] {
        ASSERT_TRUE(doomed->Create(SOCK_DGRAM, 0, 0));
        port = LocalPort(*doomed);
    });
    doomed->With([&] {
        doomed->onRead = [&](TestSock* t) {
            t->Destroy();
            blockOnce(t);
        };
        return 0;
    });
    SendRawDatagrams(port);
    ASSERT_EQ(plat::WaitForSingleObject(entered, 20000), plat::WAIT_OBJECT_0);
    std::atomic<bool> deleted{false};
    std::thread killer([&] {
        delete doomed;
        deleted = true;
    });
    EXPECT_TRUE(Eventually([&] { return deletions.load() == 1; })); // the subclass part is gone
    plat::Sleep(20);
    EXPECT_FALSE(deleted.load()) << "the destructor returned before the callback";
    plat::SetEvent(release);
    killer.join();
    loop.Call([&] { s.Destroy(); });
    plat::CloseHandle(entered);
    plat::CloseHandle(release);
}
