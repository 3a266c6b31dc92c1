// rikosh.brx loaded as the engine loads it, watching UDP echo peers on
// loopback: socat as a real echo service, and a peer of the test's own that
// can fall silent, answer again, or answer with any datagram from any port.
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/echodevice.h"
#include "testing/netns.h"

using namespace plat;
using hvtest::BrxHost;
using hvtest::BrxNote;
using hvtest::Get32;
using hvtest::Put32;

namespace {

constexpr uint32_t kQueryLength = 60;

// A loopback address of this process, so that parallel runs never meet.
std::string Loopback(int n) {
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string(70 + n) + "." + std::to_string(pid >> 8 & 0xFF) + "." +
           std::to_string(pid & 0xFF);
}

sockaddr_in Address(const std::string& text, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, text.c_str(), &a.sin_addr);
    return a;
}

// A UDP echo peer of the test's own: port 7 of its address, plus port 8 of
// the same address for replies from the wrong port. It records every
// datagram it gets and, while answering, echoes it.
class EchoPeer {
public:
    struct Datagram {
        std::vector<uint8_t> data;
        sockaddr_in from;
    };

    ~EchoPeer() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        for (int fd : {m_echo, m_other})
            if (fd >= 0)
                close(fd);
    }

    // False with the reason; *noRight tells that binding port 7 needs a
    // right this process lacks.
    bool Start(const std::string& address, std::string* error, bool* noRight) {
        m_echo = Bound(address, 7, error, noRight);
        m_other = Bound(address, 8, error, noRight);
        if (m_echo < 0 || m_other < 0)
            return false;
        m_thread = std::thread([this] { Run(); });
        return true;
    }
    void SetAnswering(bool on) {
        std::lock_guard<std::mutex> g(m_mutex);
        m_answering = on;
    }
    std::vector<Datagram> Received() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_got;
    }
    bool WaitFor(size_t n, int timeoutMs = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (Received().size() >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Sends data to the plug-in from port 7 (or from port 8).
    bool Send(const sockaddr_in& to, const std::vector<uint8_t>& data, bool fromPort7 = true) {
        return sendto(fromPort7 ? m_echo : m_other, data.data(), data.size(), 0,
                      reinterpret_cast<const sockaddr*>(&to),
                      sizeof to) == static_cast<ssize_t>(data.size());
    }

private:
    static int Bound(const std::string& address, uint16_t port, std::string* error, bool* noRight) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = Address(address, port);
        if (fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0)
            return fd;
        *noRight = errno == EACCES || errno == EPERM;
        *error = "binding UDP " + address + ":" + std::to_string(port) + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    void Run() {
        uint8_t buffer[4096];
        while (!m_stop) {
            pollfd p{m_echo, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            Datagram d;
            socklen_t len = sizeof d.from;
            const ssize_t n = recvfrom(m_echo, buffer, sizeof buffer, 0,
                                       reinterpret_cast<sockaddr*>(&d.from), &len);
            if (n < 0)
                continue;
            d.data.assign(buffer, buffer + n);
            bool answer;
            {
                std::lock_guard<std::mutex> g(m_mutex);
                m_got.push_back(d);
                answer = m_answering;
            }
            if (answer)
                Send(d.from, d.data);
        }
    }

    int m_echo = -1;
    int m_other = -1;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    bool m_answering = true;
    std::vector<Datagram> m_got;
};

class RikoshTest : public hvtest::EchoDeviceTest {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host.Load("rikosh.brx", &error)) << error;
        int code = 0;
        ASSERT_TRUE(host.Startup(&code)) << "code " << code;
    }

    // Starts the peer, or skips when port 7 needs a right this process lacks.
    void StartPeer(EchoPeer& peer, const std::string& address) {
        std::string error;
        bool noRight = false;
        if (!peer.Start(address, &error, &noRight)) {
            if (noRight)
                GTEST_SKIP() << "UDP echo peer: " << error
                             << " (port 7 needs root or CAP_NET_BIND_SERVICE)";
            FAIL() << error;
        }
    }

    bool WaitForLevels(int cookie, const std::vector<DWORD>& levels) {
        return host.WaitForLevels(cookie, levels);
    }
};

TEST_F(RikoshTest, DescribesTheUdpEchoModuleWithItsOneType) {
    void* device = ExpectEchoModule("Udp Echo Module", "Udp Echo", 106, 105, "UDP echo properties");
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(host.Text(device, {kAddress}), "Not assigned");
    EXPECT_EQ(host.Text(device, {kStatus}), "Device unknown.");
}

// socat as the echo service: the device is contacted, and stays so.
TEST_F(RikoshTest, ASocatEchoServiceKeepsTheDeviceNormal) {
    const std::string address = Loopback(0);
    hvtest::BackgroundProgram socat;
    std::string error;
    ASSERT_TRUE(socat.Start(
        {"socat", "-T", "1", "UDP4-RECVFROM:7,bind=" + address + ",reuseaddr,fork", "PIPE"},
        &error))
        << error;
    // socat is up once it echoes.
    bool up = false;
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in service = Address(address, 7);
    for (int i = 0; i < 400 && !up && socat.Running(); ++i) {
        const char ping = 'p';
        sendto(probe, &ping, 1, 0, reinterpret_cast<const sockaddr*>(&service), sizeof service);
        pollfd p{probe, POLLIN, 0};
        char back = 0;
        up = poll(&p, 1, 50) == 1 && recv(probe, &back, 1, 0) == 1 && back == ping;
    }
    close(probe);
    if (!up && socat.Output().find("Permission denied") != std::string::npos)
        GTEST_SKIP() << "socat cannot bind port 7 (needs root or CAP_NET_BIND_SERVICE): "
                     << socat.Output();
    ASSERT_TRUE(up) << "socat did not come up: " << socat.Output();

    void* d = Device(address, 0x10001, 1, 2);
    ASSERT_TRUE(WaitForLevels(0x10001, {64, 32})) << socat.Output();
    EXPECT_EQ(host.Text(d, {kStatus}), "Device contacted.");
    // Answer after answer keeps it at 32 with no further status event.
    ASSERT_TRUE(WaitForResponses(d, 3));
    EXPECT_EQ(BrxHost::Levels(host.Notes(), 0x10001), (std::vector<DWORD>{64, 32}));
    EXPECT_EQ(host.Text(d, {}), "[" + address + ", Normal]");
}

// The queries on the wire, and a host that falls silent and answers again.
TEST_F(RikoshTest, AHostThatFallsSilentGoesCriticalAndComesBack) {
    const std::string address = Loopback(1);
    EchoPeer peer;
    StartPeer(peer, address);
    if (IsSkipped() || HasFatalFailure())
        return;
    void* a = Device(address, 0x20001, 1, 1);
    void* b = Device(address, 0x20002, 3600, 2);
    ASSERT_TRUE(WaitForLevels(0x20001, {64, 32}));
    ASSERT_TRUE(peer.WaitFor(3));

    // Every query: 60 bytes, the guard word at 0 and 56, the device's
    // reference and instance, its send counter, the text in a zeroed field.
    const std::vector<EchoPeer::Datagram> got = peer.Received();
    std::vector<uint32_t> sequenceOfA;
    uint32_t instanceOfA = 0, instanceOfB = 0;
    for (const EchoPeer::Datagram& q : got) {
        ASSERT_EQ(q.data.size(), kQueryLength);
        EXPECT_EQ(Get32(q.data, 0), Get32(q.data, 56));
        EXPECT_EQ(Get32(q.data, 0), Get32(got[0].data, 0)); // one constant
        const char text[] = "HALVERN Tarnview rikosh Query";
        EXPECT_EQ(memcmp(q.data.data() + 16, text, sizeof text), 0);
        for (size_t i = 16 + sizeof text; i < 56; ++i)
            EXPECT_EQ(q.data[i], 0) << "offset " << i;
        if (instanceOfA == 0)
            instanceOfA = Get32(q.data, 8);
        if (Get32(q.data, 8) == instanceOfA)
            sequenceOfA.push_back(Get32(q.data, 12));
        else
            instanceOfB = Get32(q.data, 8);
    }
    EXPECT_NE(instanceOfB, 0u);
    EXPECT_NE(instanceOfA, instanceOfB);
    // Consecutive (the send at activation, towards "Not assigned", took a
    // number too, though it could not go out).
    for (size_t i = 1; i < sequenceOfA.size(); ++i)
        EXPECT_EQ(sequenceOfA[i], sequenceOfA[i - 1] + 1);

    // Silent: the retries run out and the device turns critical; b, with
    // its hour-long interval, has not polled again and stays normal.
    peer.SetAnswering(false);
    ASSERT_TRUE(WaitForLevels(0x20001, {64, 32, 512}));
    EXPECT_EQ(host.Text(a, {kStatus}), "Device not responding.");
    const std::vector<BrxNote> notes = host.Notes();
    for (const BrxNote& n : notes) {
        if (n.id == 512) {
            EXPECT_EQ(n.text, "Device not responding.");
        }
    }
    // Answering again: back to normal at the next poll.
    peer.SetAnswering(true);
    ASSERT_TRUE(WaitForLevels(0x20001, {64, 32, 512, 32}));
    EXPECT_EQ(host.Text(a, {kStatus}), "Device contacted.");
    EXPECT_EQ(BrxHost::Levels(host.Notes(), 0x20002), (std::vector<DWORD>{64, 32}));
    EXPECT_EQ(host.Text(b, {kStatus}), "Device contacted.");
}

// Replies made by the test. After each, a true echo for a second device,
// the marker, goes in: once the marker has counted, the reply under test
// has been dealt with, and the device's count tells whether it counted.
TEST_F(RikoshTest, RepliesAreCheckedBeforeTheyCount) {
    const std::string address = Loopback(2);
    const std::string elsewhere = Loopback(3);
    EchoPeer peer, stranger;
    StartPeer(peer, address);
    if (IsSkipped() || HasFatalFailure())
        return;
    StartPeer(stranger, elsewhere);
    if (IsSkipped() || HasFatalFailure())
        return;
    peer.SetAnswering(false);
    stranger.SetAnswering(false);
    // One query each (an hour-long interval): the device's send counter
    // stays one past the number its query carried.
    void* d = Device(address, 0x30001, 3600, 2);
    void* marker = Device(elsewhere, 0x30002, 3600, 2);
    ASSERT_TRUE(peer.WaitFor(1));
    ASSERT_TRUE(stranger.WaitFor(1));
    const EchoPeer::Datagram query = peer.Received()[0];
    const EchoPeer::Datagram markerQuery = stranger.Received()[0];
    ASSERT_EQ(query.data.size(), kQueryLength);
    const uint32_t counter = Get32(query.data, 12) + 1;
    const sockaddr_in plugin = query.from;

    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        enum { kPort7, kPort8, kElsewhere } from;
        bool counts;
    };
    auto sequence = [](uint32_t s) { return [s](std::vector<uint8_t>& q) { Put32(q, 12, s); }; };
    const Case cases[] = {
        {"the echo itself", [](std::vector<uint8_t>&) {}, Case::kPort7, true},
        {"sequence 10 behind the counter", sequence(counter - 10), Case::kPort7, true},
        {"sequence 11 behind the counter", sequence(counter - 11), Case::kPort7, false},
        {"sequence 11 ahead of the counter", sequence(counter + 11), Case::kPort7, true},
        {"sequence 12 ahead of the counter", sequence(counter + 12), Case::kPort7, false},
        {"59 bytes", [](std::vector<uint8_t>& q) { q.resize(59); }, Case::kPort7, false},
        {"an empty datagram", [](std::vector<uint8_t>& q) { q.clear(); }, Case::kPort7, false},
        {"61 bytes", [](std::vector<uint8_t>& q) { q.push_back(0); }, Case::kPort7, true},
        {"2000 bytes", [](std::vector<uint8_t>& q) { q.resize(2000); }, Case::kPort7, false},
        {"another first guard word", [](std::vector<uint8_t>& q) { q[0] ^= 1; }, Case::kPort7,
         false},
        {"another last guard word", [](std::vector<uint8_t>& q) { q[56] ^= 1; }, Case::kPort7,
         false},
        {"another object reference", [](std::vector<uint8_t>& q) { q[4] ^= 1; }, Case::kPort7,
         false},
        {"another instance number", [](std::vector<uint8_t>& q) { q[8] ^= 1; }, Case::kPort7,
         false},
        {"from another port", [](std::vector<uint8_t>&) {}, Case::kPort8, false},
        {"from another address", [](std::vector<uint8_t>&) {}, Case::kElsewhere, false},
        {"the echo itself, at the end", [](std::vector<uint8_t>&) {}, Case::kPort7, true},
    };
    DWORD counted = 0, markers = 0;
    ASSERT_EQ(Responses(d), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> reply = query.data;
        c.change(reply);
        if (c.from == Case::kElsewhere)
            ASSERT_TRUE(stranger.Send(plugin, reply));
        else
            ASSERT_TRUE(peer.Send(plugin, reply, c.from == Case::kPort7));
        ASSERT_TRUE(stranger.Send(plugin, markerQuery.data));
        ASSERT_TRUE(WaitForResponses(marker, ++markers));
        if (c.counts)
            ++counted;
        EXPECT_EQ(Responses(d), counted);
    }
}

// Two devices on one host are told apart by their instance numbers; a
// reply for a device that has been freed finds nothing.
TEST_F(RikoshTest, DevicesOnOneHostAreToldApartAndAFreedOneIsForgotten) {
    const std::string address = Loopback(4);
    EchoPeer peer;
    StartPeer(peer, address);
    if (IsSkipped() || HasFatalFailure())
        return;
    peer.SetAnswering(false);
    void* a = Device(address, 0x40001, 3600, 2);
    ASSERT_TRUE(peer.WaitFor(1));
    void* b = Device(address, 0x40002, 3600, 2);
    ASSERT_TRUE(peer.WaitFor(2));
    const std::vector<EchoPeer::Datagram> got = peer.Received();
    const sockaddr_in plugin = got[0].from;

    ASSERT_TRUE(peer.Send(plugin, got[1].data)); // b's query
    ASSERT_TRUE(WaitForLevels(0x40002, {64, 32}));
    EXPECT_EQ(Responses(a), 0u);
    EXPECT_EQ(BrxHost::Levels(host.Notes(), 0x40001), (std::vector<DWORD>{64}));

    ASSERT_TRUE(host.Free(a));
    const size_t notesAtFree = host.Notes().size();
    ASSERT_TRUE(peer.Send(plugin, got[0].data)); // a's query, a is gone
    ASSERT_TRUE(peer.Send(plugin, got[1].data));
    ASSERT_TRUE(WaitForResponses(b, 2));
    const std::vector<BrxNote> notes = host.Notes();
    for (size_t i = notesAtFree; i < notes.size(); ++i)
        EXPECT_NE(notes[i].cookie, 0x40001);
}

// A device whose address was never set polls 255.255.255.255: its sends
// fail (no broadcast), nothing is counted, and its retries run out.
TEST_F(RikoshTest, ADeviceWithoutAnAddressGoesCriticalWithoutSending) {
    void* d = host.Create(0);
    ASSERT_NE(d, nullptr);
    ASSERT_TRUE(host.Activate(d, 0x50001));
    ASSERT_TRUE(host.SetUInt(d, {kSettings, kRetries}, 1));
    ASSERT_TRUE(host.SetUInt(d, {kSettings, kInterval}, 1));
    ASSERT_TRUE(WaitForLevels(0x50001, {64, 512}));
    EXPECT_EQ(host.UInt(d, {kStatistics, kQueriesSent}), 0u);
    EXPECT_EQ(host.Text(d, {}), "[Not assigned, Critical]");
}

} // namespace
