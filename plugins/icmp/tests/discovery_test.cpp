// icmp.brx's ICMP discovery against real hosts in network namespaces the
// test makes: a /22 where chosen addresses answer (compared with fping and
// nmap over the same range), an ICMP peer of the test's own that forges and
// repeats replies, the 128 sockets' limit and a missing right, Local
// discovery and a range across the scanner's broadcast address. Raw ICMP
// sockets and namespaces need root: the tests skip, saying so, without it.
#include <arpa/inet.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/base.h"
#include "testing/echodevice.h"
#include "testing/netns.h"
#include "testing/wizardread.h"

using namespace plat;
using hvtest::BrxHost;
using hvtest::BrxNote;
using hvtest::IcmpPeer;
using hvtest::NetNs;

namespace {

uint32_t Ipv4(const std::string& text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return a.s_addr;
}

using hvtest::Child;
using hvtest::ValueOf;

// One result entry as the wizard reads it.
struct Entry {
    std::string address, name;
    std::vector<std::string> groups;
};

std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.insert(line);
    return out;
}

class IcmpDiscoveryTest : public hvtest::EchoDeviceTest {
protected:
    // The discovery's tree: root items, and the items of its groups.
    enum : DWORD { kStart = 0, kStop = 1, kButton = 2, kLocal = 4, kStatusItem = 5 };
    enum : DWORD { kSettingsGroup = 6, kProgressGroup = 7, kResultsGroup = 8 };
    enum : DWORD { kSetInterval = 0, kPerSet = 1, kTimeout = 3, kRetriesKey = 4, kMaxPending = 5 };
    enum : DWORD { kAllQueries = 4, kPercent = 3, kPending = 7 };

    void SetUp() override {
        std::string missing = hvtest::RawSocketMissingRight();
        if (missing.empty())
            missing = hvtest::NetNsMissingRight();
        if (!missing.empty())
            GTEST_SKIP() << missing;
    }

    void Start(const NetNs* ns) {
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

    // An activated discovery over start..stop, paced fast for a test.
    void* Discovery(unsigned cookie, const std::string& start, const std::string& stop,
                    DWORD timeout, DWORD retries, DWORD perSet = 50) {
        void* d = host.Create(1);
        EXPECT_NE(d, nullptr);
        EXPECT_TRUE(host.SetText(d, {kStart}, start));
        EXPECT_TRUE(host.SetText(d, {kStop}, stop));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kSetInterval}, 100));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kPerSet}, perSet));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kTimeout}, timeout));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kRetriesKey}, retries));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kMaxPending}, 2048));
        EXPECT_TRUE(host.Activate(d, cookie));
        return d;
    }
    bool Press(void* d) { return host.SetBool(d, {kButton}, true); }
    bool WaitForStatus(void* d, const std::string& text, int timeoutMs = 60000) {
        return BrxHost::WaitUntil([&] { return host.Text(d, {kStatusItem}) == text; }, timeoutMs);
    }
    bool Finished(void* d) { return WaitForStatus(d, "Discovery finished."); }

    // The result entries, read on the module thread by upper-cased names.
    std::vector<Entry> Entries(void* d) {
        std::vector<Entry> out;
        host.Call([&] {
            CProperty* results = Child(host.Brx().GetObjectProperty(d), "DISCOVERY RESULTS");
            ASSERT_NE(results, nullptr);
            for (DWORD i = 0; i < results->GetPropertyArraySize(); ++i) {
                CProperty* wizard = Child(results->GetProperty(i), "WIZARD");
                ASSERT_NE(wizard, nullptr);
                Entry e{ValueOf(Child(wizard, "ADDRESS")), ValueOf(Child(wizard, "NAME")), {}};
                for (CProperty* g = Child(wizard, "GROUP"); g != nullptr; g = Child(g, "GROUP"))
                    e.groups.push_back(ValueOf(g));
                out.push_back(e);
            }
        });
        return out;
    }
    std::set<std::string> Found(void* d) {
        std::set<std::string> out;
        for (const Entry& e : Entries(d))
            out.insert(e.address);
        return out;
    }
    // Waits for a status event of cookie's whose text holds part.
    bool WaitForText(int cookie, const std::string& part) {
        return host.WaitFor([&](const std::vector<BrxNote>& notes) {
            for (const BrxNote& n : notes)
                if (n.cookie == cookie && n.hasText && n.text.find(part) != std::string::npos)
                    return true;
            return false;
        });
    }
    std::vector<std::string> Texts(int cookie) {
        std::vector<std::string> out;
        for (const BrxNote& n : host.Notes())
            if (n.cookie == cookie && n.hasText)
                out.push_back(n.text);
        return out;
    }
};

// A scanner namespace routes 198.18.0.0/22 to a hosts namespace where the
// chosen addresses answer and the rest are silent. The discovery finds the chosen set within its
// range, as fping and nmap do; its start address answers but is never queried; ping devices beside
// it count only their own replies.
TEST_F(IcmpDiscoveryTest, FindsTheAnsweringHostsAsFpingAndNmapDo) {
    NetNs scanner, hosts;
    std::string error;
    ASSERT_TRUE(scanner.Create(&error)) << error;
    ASSERT_TRUE(hosts.Create(&error)) << error;
    ASSERT_TRUE(NetNs::Link(scanner, "198.18.4.1/24", hosts, "198.18.4.2/24", &error)) << error;
    ASSERT_TRUE(scanner.Ip({"route", "add", "198.18.0.0/22", "via", "198.18.4.2"}, &error))
        << error;
    const std::vector<std::string> chosen = {
        "198.18.0.5",   "198.18.0.9",   "198.18.0.77", "198.18.0.255", "198.18.1.0",
        "198.18.1.1",   "198.18.1.128", "198.18.2.3",  "198.18.2.254", "198.18.3.17",
        "198.18.3.239", "198.18.3.240", "198.18.3.250"};
    for (const std::string& a : chosen)
        ASSERT_TRUE(hosts.Ip({"addr", "add", a + "/32", "dev", "lo"}, &error)) << error;
    // Inside the range but for the start (never queried) and 198.18.3.250
    // (beyond the stop).
    const std::set<std::string> want = {
        "198.18.0.9", "198.18.0.77",  "198.18.0.255", "198.18.1.0",   "198.18.1.1",  "198.18.1.128",
        "198.18.2.3", "198.18.2.254", "198.18.3.17",  "198.18.3.239", "198.18.3.240"};
    Start(&scanner);
    if (HasFatalFailure())
        return;

    void* answering = Device("198.18.3.250", 0x10001, 1, 1);
    void* silent = Device("198.18.2.100", 0x10002, 1, 1);
    void* d = Discovery(0x20001, "198.18.0.5", "198.18.3.240", 3000, 0);
    ASSERT_TRUE(Press(d));
    ASSERT_TRUE(Finished(d));
    EXPECT_EQ(host.Text(d, {kProgressGroup, kAllQueries}), "1003");
    EXPECT_EQ(host.Text(d, {kProgressGroup, kPercent}), "100.00 %");
    const std::vector<Entry> entries = Entries(d);
    EXPECT_EQ(entries.size(), want.size());
    EXPECT_EQ(Found(d), want);
    for (const Entry& e : entries) {
        EXPECT_EQ(e.name, e.address);
        ASSERT_EQ(e.groups.size(), 1u); // the range's first two octets agree
        EXPECT_EQ(e.groups[0], e.address.substr(0, e.address.rfind('.')));
    }
    EXPECT_TRUE(WaitForText(0x20001,
                            "Starting SNMP discovery on address range 198.18.0.5 -> 198.18.3.240"));
    EXPECT_TRUE(WaitForText(
        0x20001, "Discovery finished [198.18.0.5 -> 198.18.3.240] 11 devices discovered"));

    ASSERT_TRUE(host.WaitForLevels(0x10001, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(0x10002, {64, 512}));
    EXPECT_EQ(Responses(silent), 0u);
    EXPECT_LE(Responses(answering), host.UInt(answering, {kStatistics, kQueriesSent}));

    const hvtest::ProgramResult fping =
        hvtest::RunCommand({"ip", "netns", "exec", scanner.Name(), "fping", "-a", "-q", "-r", "0",
                            "-t", "3000", "-i", "1", "-g", "198.18.0.6", "198.18.3.240"},
                           120000);
    ASSERT_NE(fping.exitCode, -1) << "fping could not run: " << fping.output;
    EXPECT_EQ(Lines(fping.output), want) << fping.output;

    const hvtest::ProgramResult nmap = hvtest::RunCommand(
        {"ip", "netns", "exec", scanner.Name(), "nmap", "-sn", "-PE", "-n", "--disable-arp-ping",
         "--max-retries", "0", "-oG", "-", "198.18.0-3.0-255"},
        120000);
    ASSERT_EQ(nmap.exitCode, 0) << "nmap (Debian package nmap) is needed: " << nmap.output;
    std::set<std::string> nmapFound;
    for (const std::string& line : Lines(nmap.output)) {
        if (line.rfind("Host: ", 0) != 0 || line.find("Status: Up") == std::string::npos)
            continue;
        const std::string a = line.substr(6, line.find(' ', 6) - 6);
        const uint32_t h = ntohl(Ipv4(a));
        if (h > ntohl(Ipv4("198.18.0.5")) && h <= ntohl(Ipv4("198.18.3.240")))
            nmapFound.insert(a);
    }
    EXPECT_EQ(nmapFound, want) << nmap.output;
}

// A peer of the test's own sees the requests and makes the replies: a
// forged source, another engine's marks, a second copy, and an answer from
// before a stop all leave no entry.
TEST_F(IcmpDiscoveryTest, ForgedRepeatedAndLateRepliesMakeNoEntries) {
    NetNs scanner, far;
    std::string error;
    ASSERT_TRUE(scanner.Create(&error)) << error;
    ASSERT_TRUE(far.Create(&error)) << error;
    ASSERT_TRUE(NetNs::Link(scanner, "198.18.6.1/24", far, "198.18.6.2/24", &error)) << error;
    ASSERT_TRUE(far.Ip({"addr", "add", "198.18.6.3/32", "dev", "lo"}, &error)) << error;
    ASSERT_TRUE(far.Sysctl("net/ipv4/icmp_echo_ignore_all", "1", &error)) << error;
    IcmpPeer peer;
    ASSERT_TRUE(peer.Start(&far, &error)) << error;
    peer.SetAnswering(false);
    Start(&scanner);
    if (HasFatalFailure())
        return;

    void* d = Discovery(0x30001, "198.18.6.1", "198.18.6.3", 60000, 2);
    ASSERT_TRUE(Press(d));
    ASSERT_TRUE(peer.WaitForRequests(2, 20000));
    std::vector<IcmpPeer::Request> requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    auto find = [&](const std::string& to) {
        for (const IcmpPeer::Request& r : requests)
            if (r.destination == Ipv4(to))
                return r;
        ADD_FAILURE() << "no request to " << to;
        return IcmpPeer::Request{};
    };
    const IcmpPeer::Request r2 = find("198.18.6.2"), r3 = find("198.18.6.3");
    auto reply = [](const IcmpPeer::Request& r) {
        std::vector<uint8_t> m = r.message();
        m[0] = 0;
        return m;
    };
    const uint32_t scannerAddress = r2.source;
    EXPECT_EQ(r2.ip.size(), 160u);
    EXPECT_EQ(IcmpPeer::InternetChecksum(r2.message().data(), 140), 0);

    // From the wrong address, with another engine's marks: nothing. Then
    // the true reply twice and .3's as the marker.
    ASSERT_TRUE(peer.Send(scannerAddress, reply(r2), Ipv4("198.18.6.3")));
    std::vector<uint8_t> otherEngine = reply(r2);
    otherEngine[24] ^= 1;
    ASSERT_TRUE(peer.Send(scannerAddress, otherEngine, Ipv4("198.18.6.2")));
    ASSERT_TRUE(peer.Send(scannerAddress, reply(r2), Ipv4("198.18.6.2")));
    ASSERT_TRUE(peer.Send(scannerAddress, reply(r2), Ipv4("198.18.6.2")));
    ASSERT_TRUE(peer.Send(scannerAddress, reply(r3), Ipv4("198.18.6.3")));
    ASSERT_TRUE(BrxHost::WaitUntil([&] { return Entries(d).size() >= 2; }));
    EXPECT_EQ(Found(d), (std::set<std::string>{"198.18.6.2", "198.18.6.3"}));
    EXPECT_EQ(Entries(d).size(), 2u);

    // Stopped and started again: the old replies are late, the new queries
    // carry new ids.
    ASSERT_TRUE(Press(d));
    ASSERT_TRUE(WaitForStatus(d, "Discovery idle."));
    ASSERT_TRUE(Press(d));
    ASSERT_TRUE(peer.WaitForRequests(4, 20000));
    requests = peer.Requests();
    const IcmpPeer::Request n2 =
        requests[2].destination == Ipv4("198.18.6.2") ? requests[2] : requests[3];
    EXPECT_NE(hvtest::Get32(n2.message(), 28), hvtest::Get32(r2.message(), 28));
    ASSERT_TRUE(peer.Send(scannerAddress, reply(r3), Ipv4("198.18.6.3")));
    ASSERT_TRUE(peer.Send(scannerAddress, reply(n2), Ipv4("198.18.6.2")));
    ASSERT_TRUE(BrxHost::WaitUntil([&] { return !Entries(d).empty(); }));
    EXPECT_EQ(Found(d), (std::set<std::string>{"198.18.6.2"}));
}

// Every discovery object holds one of 128 sockets' slots: the 129th cannot
// start and says why; once one is freed a new one runs. Without the right
// to raw sockets a new one cannot start either.
TEST_F(IcmpDiscoveryTest, The129thObjectAndAMissingRight) {
    NetNs scanner;
    std::string error;
    ASSERT_TRUE(scanner.Create(&error)) << error;
    Start(&scanner);
    if (HasFatalFailure())
        return;
    std::vector<void*> objects;
    for (int i = 0; i < 128; ++i)
        objects.push_back(host.Create(1));
    void* extra = Discovery(0x40001, "127.0.0.1", "127.0.0.3", 3000, 0);
    ASSERT_TRUE(Press(extra));
    EXPECT_EQ(host.Text(extra, {kStatusItem}),
              "Critical condition orccured while discovering the network");
    EXPECT_TRUE(WaitForText(
        0x40001, "ICMP discovery cannot start: all 128 ICMP discovery slots are in use"));

    ASSERT_TRUE(host.Free(objects.back()));
    objects.pop_back();
    void* next = Discovery(0x40002, "127.0.0.1", "127.0.0.3", 3000, 0);
    ASSERT_TRUE(Press(next));
    ASSERT_TRUE(Finished(next));
    EXPECT_EQ(Found(next), (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));

    ASSERT_TRUE(host.Free(objects.back()));
    objects.pop_back();
    bool dropped = false;
    host.Call([&] { dropped = hvtest::DropRawRight(); });
    ASSERT_TRUE(dropped);
    testing::internal::CaptureStderr();
    void* unable = Discovery(0x40003, "127.0.0.1", "127.0.0.3", 1000, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(Press(unable));
    EXPECT_EQ(host.Text(unable, {kStatusItem}),
              "Critical condition orccured while discovering the network");
    ASSERT_TRUE(WaitForText(0x40003, "ICMP discovery cannot start: "));
    const std::vector<std::string> more = Texts(0x40003);
    EXPECT_NE(more.back().find("permission denied"), std::string::npos) << more.back();
    EXPECT_NE(more.back().find("CAP_NET_RAW"), std::string::npos) << more.back();
}

// Local discovery takes the scanner's own classful network; a range across
// the scanner's broadcast address (whose send the system refuses) still
// ends, all of it done.
TEST_F(IcmpDiscoveryTest, LocalDiscoveryAndARangeAcrossTheBroadcastAddress) {
    NetNs scanner, other;
    std::string error;
    ASSERT_TRUE(scanner.Create(&error)) << error;
    ASSERT_TRUE(other.Create(&error)) << error;
    ASSERT_TRUE(NetNs::Link(scanner, "198.18.5.9/24", other, "198.18.5.1/24", &error)) << error;
    Start(&scanner);
    if (HasFatalFailure())
        return;
    void* d = Discovery(0x50001, "10.0.0.0", "10.0.0.1", 500, 0, 10);
    ASSERT_TRUE(host.SetBool(d, {kLocal}, true));
    EXPECT_EQ(host.Text(d, {kStart}), "198.18.5.0");
    EXPECT_EQ(host.Text(d, {kStop}), "198.18.5.254");

    ASSERT_TRUE(host.SetText(d, {kStart}, "198.18.5.250"));
    ASSERT_TRUE(host.SetText(d, {kStop}, "198.18.6.3"));
    ASSERT_TRUE(Press(d));
    ASSERT_TRUE(Finished(d));
    EXPECT_EQ(host.Text(d, {kProgressGroup, kAllQueries}), "9");
    EXPECT_EQ(host.Text(d, {kProgressGroup, kPercent}), "100.00 %");
    EXPECT_EQ(host.Text(d, {kProgressGroup, kPending}), "0");
    EXPECT_EQ(Found(d), (std::set<std::string>{}));
}

// Time-outs of 100 ms over a silent /24 fire on the module thread while
// another thread (as the host's window thread does) presses Start over and
// over: every path takes the plug-in lock in one order, so nothing hangs,
// and the discovery ends in a state it can start from again.
TEST_F(IcmpDiscoveryTest, StartTogglesFromAnotherThreadBesideTimeOuts) {
    NetNs scanner;
    std::string error;
    ASSERT_TRUE(scanner.Create(&error)) << error;
    ASSERT_TRUE(scanner.AddSilentRoute("198.18.8.0/24", &error)) << error;
    Start(&scanner);
    if (HasFatalFailure())
        return;
    void* d = Discovery(0x60001, "198.18.8.0", "198.18.8.255", 100, 0, 20);
    CProperty* button = nullptr;
    host.Call([&] { button = BrxHost::At(host.Brx().GetObjectProperty(d), {kButton}); });
    ASSERT_NE(button, nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    int presses = 0;
    while (std::chrono::steady_clock::now() < until) {
        CValue v;
        v.Set(PROP_SYNTAX_BOOLEAN, 1);
        ASSERT_TRUE(host.Brx().SetObjectProperty(d, button, &v));
        ++presses;
        std::this_thread::sleep_for(std::chrono::milliseconds(presses % 7 * 10));
    }
    // Stopped (an even number of presses) or stopped now.
    if (presses % 2 == 1) {
        ASSERT_TRUE(Press(d));
    }
    ASSERT_TRUE(WaitForStatus(d, "Discovery idle."));
    EXPECT_EQ(host.Text(d, {kProgressGroup, kPending}), "0");
    ASSERT_TRUE(Press(d));
    ASSERT_TRUE(Finished(d));
    EXPECT_EQ(host.Text(d, {kProgressGroup, kPercent}), "100.00 %");
    EXPECT_TRUE(Found(d).empty());
}

} // namespace
