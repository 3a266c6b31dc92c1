// icmp.brx loaded as the engine loads it, pinging real peers: the kernel's
// echo on 127.0.0.0/8; a host that falls silent and a slow host in network
// namespaces the test makes; and, in a namespace whose own echo is off, an
// ICMP peer of the test's own that sees every request and answers with
// whatever the test makes. Raw ICMP sockets need root or CAP_NET_RAW, the
// namespaces root: the tests skip, saying so, without them.
#include <arpa/inet.h>
#include <cstring>
#include <functional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base.h"
#include "testing/echodevice.h"
#include "testing/netns.h"

using namespace plat;
using hvtest::BrxHost;
using hvtest::BrxNote;
using hvtest::Get16;
using hvtest::Get32;
using hvtest::IcmpPeer;
using hvtest::NetNs;

namespace {

uint32_t Ipv4(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a.s_addr;
}

class IcmpTest : public hvtest::EchoDeviceTest {
protected:
    void SetUp() override {
        const std::string missing = hvtest::RawSocketMissingRight();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    // Skips when namespaces cannot be made here.
    void NeedNamespaces() {
        const std::string missing = hvtest::NetNsMissingRight();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    // Loads and starts the plug-in on a module thread inside ns (or in the
    // test's own namespace).
    void Start(const NetNs* ns = nullptr) {
        std::string error;
        bool entered = true;
        ASSERT_TRUE(host.Load("icmp.brx", &error, [&] {
            if (ns != nullptr)
                entered = hvtest::EnterNetNs(*ns);
        })) << error;
        ASSERT_TRUE(entered);
        int code = 0;
        ASSERT_TRUE(host.Startup(&code)) << "code " << code;
    }
};

TEST_F(IcmpTest, DescribesTheIcmpModuleWithItsTwoTypes) {
    Start();
    if (HasFatalFailure())
        return;
    ASSERT_NE(ExpectEchoModule("ICMP Module", "ICMP Ping", 117, 115, "ICMP properties", 2),
              nullptr);
    host.Call([&] {
        CProperty* type = host.Description()->GetProperty(BRX_MODULE_FIRST_TYPE + 1);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(hvtest::DescriptionText(type->GetProperty(BRX_TYPE_NAME)), "ICMP Discovery");
        EXPECT_EQ(hvtest::DescriptionNumber(type->GetProperty(BRX_TYPE_SMALL_BITMAP)), 114);
        EXPECT_EQ(hvtest::DescriptionNumber(type->GetProperty(BRX_TYPE_LARGE_BITMAP)), 112);
    });
    void* discovery = host.Create(1);
    ASSERT_NE(discovery, nullptr);
    EXPECT_EQ(host.Text(discovery, {}), "[Address range not assigned]");
    EXPECT_EQ(host.Text(discovery, {8}), "[No devices discovered]");
    void* none = nullptr;
    host.Call([&] {
        EXPECT_FALSE(host.Brx().CreateObject(2, &none));
        EXPECT_EQ(host.Brx().GetLastError(), BRX_ERROR_BAD_TYPE);
    });
}

// Without the right to raw sockets the type cannot open its socket: start-up
// fails and the plug-in says why.
TEST_F(IcmpTest, WithoutTheRightStartUpFailsAndSaysWhy) {
    std::string error;
    bool dropped = false;
    ASSERT_TRUE(host.Load("icmp.brx", &error, [&] { dropped = hvtest::DropRawRight(); })) << error;
    ASSERT_TRUE(dropped);
    testing::internal::CaptureStderr();
    int code = 0;
    const bool started = host.Startup(&code);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_EQ(code, BRX_ERROR_INIT_FAILED);
    EXPECT_NE(said.find("permission denied"), std::string::npos) << said;
    EXPECT_NE(said.find("CAP_NET_RAW"), std::string::npos) << said;
    EXPECT_TRUE(host.Cleanup());
}

// The kernel answers for every address of 127.0.0.0/8.
TEST_F(IcmpTest, LoopbackAddressesAnswer) {
    Start();
    if (HasFatalFailure())
        return;
    void* a = Device("127.0.0.1", 0x10001, 1, 2);
    void* b = Device("127.1.2.3", 0x10002, 1, 2);
    ASSERT_TRUE(host.WaitForLevels(0x10001, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(0x10002, {64, 32}));
    ASSERT_TRUE(WaitForResponses(a, 2));
    EXPECT_EQ(host.Text(a, {kStatus}), "Device contacted.");
    EXPECT_EQ(host.Text(b, {}), "[127.1.2.3, Normal]");
    for (const BrxNote& n : host.Notes()) {
        if (n.id == 32) {
            EXPECT_EQ(n.text, "Device contacted.");
        }
    }
    EXPECT_EQ(BrxHost::Levels(host.Notes(), 0x10001), (std::vector<DWORD>{64, 32}));
}

// In a namespace whose own echo is off, the test's peer sees the requests
// and makes the replies. After each reply under test, a true reply for a
// second device on the same host, the marker, goes in: once the marker has
// counted, the reply under test has been dealt with.
TEST_F(IcmpTest, RequestsCarryTheirMarksAndOnlyRepliesWithThemCount) {
    NeedNamespaces();
    if (IsSkipped())
        return;
    NetNs ns;
    std::string error;
    ASSERT_TRUE(ns.Create(&error)) << error;
    ASSERT_TRUE(ns.Sysctl("net/ipv4/icmp_echo_ignore_all", "1", &error)) << error;
    IcmpPeer peer;
    ASSERT_TRUE(peer.Start(&ns, &error)) << error;
    peer.SetAnswering(false);
    Start(&ns);
    if (HasFatalFailure())
        return;

    void* d = Device("127.0.0.9", 0x20001, 3600, 2);
    ASSERT_TRUE(peer.WaitForRequests(1, 20000));
    void* marker = Device("127.0.0.9", 0x20002, 3600, 2);
    ASSERT_TRUE(peer.WaitForRequests(2, 20000));
    const std::vector<IcmpPeer::Request> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);

    // The requests as sent: 52 bytes after a 20-byte IP header, a right
    // checksum, our identifier, and the marks of each device.
    const DWORD now = GetTickCount();
    for (const IcmpPeer::Request& r : requests) {
        EXPECT_EQ(r.ip.size(), 72u);
        const std::vector<uint8_t> m = r.message();
        ASSERT_EQ(m.size(), 52u);
        EXPECT_EQ(m[0], 8);
        EXPECT_EQ(m[1], 0);
        EXPECT_EQ(IcmpPeer::InternetChecksum(m.data(), m.size()), 0);
        EXPECT_EQ(Get16(m, 4), static_cast<uint16_t>(getpid() & 0xFFFF));
        EXPECT_EQ(Get16(m, 6), 0);
        EXPECT_LT(now - Get32(m, 8), 60000u); // the tick when it was built
        const char text[] = "Halvern ICMP Ping";
        EXPECT_EQ(memcmp(m.data() + 28, text, sizeof text), 0);
        for (size_t i = 28 + sizeof text; i < 48; ++i)
            EXPECT_EQ(m[i], 0) << "offset " << i;
        EXPECT_EQ(r.destination, Ipv4("127.0.0.9"));
    }
    const std::vector<uint8_t> request = requests[0].message();
    const std::vector<uint8_t> markerRequest = requests[1].message();
    EXPECT_EQ(Get32(request, 16), Get32(markerRequest, 16)); // one guard word
    EXPECT_EQ(Get32(request, 48), Get32(markerRequest, 48)); // one plug-in instance
    EXPECT_NE(Get32(request, 20), Get32(markerRequest, 20)); // instance numbers
    EXPECT_NE(Get32(request, 12), Get32(markerRequest, 12)); // object references

    // Another program pings in the namespace and gets its answers; the
    // plug-in hears them too and lets them be.
    peer.SetAnswering(true);
    const hvtest::ProgramResult fping = hvtest::RunCommand(
        {"ip", "netns", "exec", ns.Name(), "fping", "-c", "3", "-p", "20", "127.0.0.5"});
    EXPECT_EQ(fping.exitCode, 0) << fping.output;
    peer.SetAnswering(false);

    auto reply = [](std::vector<uint8_t> m) {
        m[0] = 0;
        return m;
    };
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> change;
        std::vector<uint8_t> ipOptions;
        bool counts;
    };
    const std::vector<uint8_t> routerAlert = {0x94, 0x04, 0x00, 0x00};
    const Case cases[] = {
        {"the reply itself (72 bytes)", [](std::vector<uint8_t>&) {}, {}, true},
        {"71 bytes", [](std::vector<uint8_t>& m) { m.resize(51); }, {}, false},
        {"IP options, 76 bytes", [](std::vector<uint8_t>&) {}, routerAlert, true},
        {"IP options, 75 bytes", [](std::vector<uint8_t>& m) { m.resize(51); }, routerAlert, false},
        {"another identifier", [](std::vector<uint8_t>& m) { m[4] ^= 1; }, {}, false},
        {"no guard word",
         [](std::vector<uint8_t>& m) { std::fill(m.begin() + 16, m.begin() + 20, 0); },
         {},
         false},
        {"another plug-in instance", [](std::vector<uint8_t>& m) { m[48] ^= 1; }, {}, false},
        {"another instance number", [](std::vector<uint8_t>& m) { m[20] ^= 1; }, {}, false},
        {"another object reference", [](std::vector<uint8_t>& m) { m[12] ^= 1; }, {}, false},
        {"an echo request", [](std::vector<uint8_t>& m) { m[0] = 8; }, {}, false},
        {"a longer reply", [](std::vector<uint8_t>& m) { m.resize(100); }, {}, true},
    };
    const uint32_t to = requests[0].source;
    const uint32_t from = requests[0].destination;
    DWORD counted = 0, markers = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> m = reply(request);
        c.change(m);
        ASSERT_TRUE(peer.Send(to, m, from, false, c.ipOptions));
        ASSERT_TRUE(peer.Send(to, reply(markerRequest), from));
        ASSERT_TRUE(WaitForResponses(marker, ++markers));
        if (c.counts)
            ++counted;
        EXPECT_EQ(Responses(d), counted);
    }
    EXPECT_EQ(BrxHost::Levels(host.Notes(), 0x20001), (std::vector<DWORD>{64, 32}));

    // A reply for a device freed since its request went out finds nothing.
    ASSERT_TRUE(host.Free(d));
    const size_t notesAtFree = host.Notes().size();
    ASSERT_TRUE(peer.Send(to, reply(request), from));
    ASSERT_TRUE(peer.Send(to, reply(markerRequest), from));
    ASSERT_TRUE(WaitForResponses(marker, ++markers));
    const std::vector<BrxNote> notes = host.Notes();
    for (size_t i = notesAtFree; i < notes.size(); ++i)
        EXPECT_NE(notes[i].cookie, 0x20001);
}

// Two hosts behind veth links: one answers with the kernel's echo until it
// falls silent and comes back; the other is slow (a peer that answers each
// request 400 ms late). A third address lies in a range routed to nowhere:
// its requests go out, and nothing ever answers.
TEST_F(IcmpTest, ASilentHostGoesCriticalAndComesBackASlowHostStaysNormal) {
    NeedNamespaces();
    if (IsSkipped())
        return;
    NetNs pinger, quiet, slow;
    std::string error;
    ASSERT_TRUE(pinger.Create(&error)) << error;
    ASSERT_TRUE(quiet.Create(&error)) << error;
    ASSERT_TRUE(slow.Create(&error)) << error;
    ASSERT_TRUE(NetNs::Link(pinger, "198.18.1.1/24", quiet, "198.18.1.2/24", &error)) << error;
    ASSERT_TRUE(NetNs::Link(pinger, "198.18.2.1/24", slow, "198.18.2.2/24", &error)) << error;
    ASSERT_TRUE(pinger.AddSilentRoute("198.18.9.0/24", &error)) << error;
    ASSERT_TRUE(slow.Sysctl("net/ipv4/icmp_echo_ignore_all", "1", &error)) << error;
    IcmpPeer slowPeer;
    ASSERT_TRUE(slowPeer.Start(&slow, &error)) << error;
    slowPeer.SetDelay(400);
    Start(&pinger);
    if (HasFatalFailure())
        return;

    void* q = Device("198.18.1.2", 0x30001, 1, 1);
    void* s = Device("198.18.2.2", 0x30002, 1, 1);
    void* nowhere = Device("198.18.9.9", 0x30003, 1, 1);
    ASSERT_TRUE(host.WaitForLevels(0x30001, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(0x30002, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(0x30003, {64, 512}));
    EXPECT_GE(host.UInt(nowhere, {kStatistics, kQueriesSent}), 2u);
    EXPECT_EQ(Responses(nowhere), 0u);

    ASSERT_TRUE(quiet.Sysctl("net/ipv4/icmp_echo_ignore_all", "1", &error)) << error;
    ASSERT_TRUE(host.WaitForLevels(0x30001, {64, 32, 512}));
    EXPECT_EQ(host.Text(q, {kStatus}), "Device not responding.");
    ASSERT_TRUE(quiet.Sysctl("net/ipv4/icmp_echo_ignore_all", "0", &error)) << error;
    ASSERT_TRUE(host.WaitForLevels(0x30001, {64, 32, 512, 32}));
    EXPECT_EQ(host.Text(q, {kStatus}), "Device contacted.");

    // Late answers still count, and their delay shows (the send is timed
    // just after the request went out, so a little less can show).
    EXPECT_EQ(BrxHost::Levels(host.Notes(), 0x30002), (std::vector<DWORD>{64, 32}));
    const std::string delay = host.Text(s, {kStatistics, kLastDelay});
    EXPECT_GE(atoi(delay.c_str()), 350) << delay;
    EXPECT_GE(Responses(s), 3u);
}

} // namespace
