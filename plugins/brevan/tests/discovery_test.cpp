// brevan.brx's SNMP discovery in a test host, finding net-snmp agents on
// loopback addresses and numbering its requests to a responder of the
// test's own.
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/brxhost.h"
#include "testing/netns.h"
#include "testing/snmpd.h"
#include "testing/snmpresponder.h"
#include "testing/wizardread.h"
#include "treeval/treeval.h"

using namespace plat;
using hvtest::BrxHost;
using hvtest::SnmpAgent;
using hvtest::SnmpResponder;

namespace {

enum : DWORD { kStart = 0, kStop = 1, kButton = 2, kStatusItem = 5 };
enum : DWORD { kSnmpGroup = 6, kSettingsGroup = 7 };
enum : DWORD { kCommunity = 0, kRemotePort = 1 };
enum : DWORD { kSetInterval = 0, kPerSet = 1, kTimeout = 3, kRetries = 4 };

using hvtest::Child;
using hvtest::ValueOf;

// One result entry as the wizard reads it.
struct Entry {
    std::string address, name, contact, group, community;
    DWORD port = 0;
};

class SnmpDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override { Load(nullptr); }

    // The plug-in, its module thread in ns when one is given.
    void Load(const hvtest::NetNs* ns) {
        std::string error;
        bool entered = true;
        ASSERT_TRUE(host.Load("brevan.brx", &error, [&] {
            if (ns != nullptr)
                entered = hvtest::EnterNetNs(*ns);
        })) << error;
        ASSERT_TRUE(entered);
        int code = 0;
        ASSERT_TRUE(host.Startup(&code)) << code;
    }

    void* Discovery(unsigned cookie, const std::string& start, const std::string& stop, DWORD port,
                    DWORD timeout, DWORD retries, DWORD perSet = 10) {
        void* d = host.Create(1);
        EXPECT_NE(d, nullptr);
        EXPECT_TRUE(host.SetText(d, {kStart}, start));
        EXPECT_TRUE(host.SetText(d, {kStop}, stop));
        EXPECT_TRUE(host.SetText(d, {kSnmpGroup, kCommunity}, "public"));
        EXPECT_TRUE(host.SetUInt(d, {kSnmpGroup, kRemotePort}, port));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kSetInterval}, 100));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kPerSet}, perSet));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kTimeout}, timeout));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kRetries}, retries));
        EXPECT_TRUE(host.Activate(d, cookie));
        return d;
    }
    bool WaitForStatus(void* d, const std::string& text, int timeoutMs = 60000) {
        return BrxHost::WaitUntil([&] { return host.Text(d, {kStatusItem}) == text; }, timeoutMs);
    }

    std::vector<Entry> Entries(void* d) {
        std::vector<Entry> out;
        host.Call([&] {
            CProperty* results = Child(host.Brx().GetObjectProperty(d), "DISCOVERY RESULTS");
            ASSERT_NE(results, nullptr);
            for (DWORD i = 0; i < results->GetPropertyArraySize(); ++i) {
                CProperty* entry = results->GetProperty(i);
                CProperty* wizard = Child(entry, "WIZARD");
                ASSERT_NE(wizard, nullptr);
                CProperty* settings = Child(Child(wizard, "SNMP PROPERTIES"), "SNMP SETTINGS");
                Entry e;
                e.address = ValueOf(Child(wizard, "ADDRESS"));
                e.name = ValueOf(Child(wizard, "NAME"));
                e.contact = ValueOf(Child(entry, "SYSTEM CONTACT"));
                e.group = ValueOf(Child(wizard, "GROUP"));
                e.community = ValueOf(Child(settings, "COMMUNITY"));
                CProperty* port = Child(settings, "REMOTE PORT");
                if (port != nullptr)
                    port->GetValue(PROP_SYNTAX_UINT32, e.port);
                out.push_back(e);
            }
        });
        return out;
    }

    BrxHost host;
};

#define START_AGENT(agent)                                                                         \
    do {                                                                                           \
        std::string why_;                                                                          \
        if (!(agent).Start(&why_))                                                                 \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

SnmpAgent::Options Agent(const std::string& address, const std::string& name, uint16_t port) {
    SnmpAgent::Options o;
    o.address = address;
    o.sysName = name;
    o.port = port;
    return o;
}

// Agents on 127.0.0.2 to .4 share one port; one on .6 listens on another
// and is not found. The start address is never queried. Names are read as
// the wizard reads them, and the SNMP properties carry community and port.
TEST_F(SnmpDiscoveryTest, FindsThePublicAgentsOnItsPort) {
    SnmpAgent first(Agent("127.0.0.2", "corvel-test", 0));
    START_AGENT(first);
    const uint16_t port = first.Port();
    SnmpAgent router(Agent("127.0.0.3", "ROUTER-1", port));
    SnmpAgent bell(Agent("127.0.0.4", "lab\abox", port));
    SnmpAgent elsewhere(Agent("127.0.0.6", "elsewhere", 0));
    START_AGENT(router);
    START_AGENT(bell);
    START_AGENT(elsewhere);
    ASSERT_NE(elsewhere.Port(), port);

    void* d = Discovery(0x30001, "127.0.0.2", "127.0.0.8", port, 1000, 1);
    // The start address is never queried: its agent goes unfound.
    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(WaitForStatus(d, "Discovery finished."));

    std::vector<Entry> entries = Entries(d);
    std::set<std::string> found;
    for (const Entry& e : entries)
        found.insert(e.address);
    EXPECT_EQ(found, (std::set<std::string>{"127.0.0.3", "127.0.0.4"}));
    for (const Entry& e : entries) {
        if (e.address == "127.0.0.3")
            EXPECT_EQ(e.name, "Router-1");
        else
            EXPECT_EQ(e.name, "Lab:127.0.0.4");
        EXPECT_EQ(e.contact, "ops@example.net");
        EXPECT_EQ(e.group, "127.0.0");
        EXPECT_EQ(e.community, "public");
        EXPECT_EQ(e.port, port);
    }
    EXPECT_EQ(host.Text(d, {9}), "[2 devices discovered]");

    // Again from .1: the first agent joins, nothing is listed twice.
    ASSERT_TRUE(host.SetText(d, {kStart}, "127.0.0.1"));
    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(BrxHost::WaitUntil([&] { return Entries(d).size() == 3; }, 60000));
    ASSERT_TRUE(WaitForStatus(d, "Discovery finished."));
    std::set<std::string> names;
    for (const Entry& e : Entries(d))
        names.insert(e.name);
    EXPECT_EQ(names, (std::set<std::string>{"Corvel-test", "Router-1", "Lab:127.0.0.4"}));
}

// Stop cancels the pending request in the library (no retransmission
// follows), and the next start numbers its requests from 2 again.
TEST_F(SnmpDiscoveryTest, StopThenStartNumbersFromTwo) {
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    responder.Configure(SnmpResponder::Answer::Silent, 0);
    void* d = Discovery(0x30002, "127.0.0.0", "127.0.0.1", responder.Port(), 3000, 3);
    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(responder.WaitArrivals(1, 30000));
    // The push button: a second press stops.
    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(WaitForStatus(d, "Discovery idle."));
    // The library would resend after 3 s.
    EXPECT_FALSE(responder.WaitArrivals(2, 4500));
    ASSERT_EQ(responder.Arrivals().size(), 1u);
    EXPECT_EQ(responder.Arrivals()[0].requestId, 2);

    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(responder.WaitArrivals(2, 30000));
    EXPECT_EQ(responder.Arrivals()[1].requestId, 2);
    // The running query times out through the library's retries and the
    // run ends.
    ASSERT_TRUE(WaitForStatus(d, "Discovery finished.", 90000));
}

// Only an answer from the queried address and port, to a request of ours,
// makes an entry, and only one.
TEST_F(SnmpDiscoveryTest, OnlyTheQueriedPeerAnswersOnce) {
    const struct {
        SnmpResponder::Answer answer;
        size_t entries;
    } cases[] = {
        {SnmpResponder::Answer::Normal, 1},
        {SnmpResponder::Answer::Twice, 1},
        {SnmpResponder::Answer::OtherPort, 0},
        {SnmpResponder::Answer::WrongId, 0},
    };
    unsigned cookie = 0x30100;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.answer));
        SnmpResponder responder;
        ASSERT_TRUE(responder.Ok());
        responder.Configure(c.answer, 0);
        void* d = Discovery(++cookie, "127.0.0.0", "127.0.0.1", responder.Port(), 1000, 0);
        ASSERT_TRUE(host.SetBool(d, {kButton}, true));
        ASSERT_TRUE(responder.WaitArrivals(1, 30000));
        ASSERT_TRUE(WaitForStatus(d, "Discovery finished."));
        const std::vector<Entry> entries = Entries(d);
        ASSERT_EQ(entries.size(), c.entries);
        if (c.entries == 1) {
            EXPECT_EQ(entries[0].address, "127.0.0.1");
            EXPECT_EQ(entries[0].port, responder.Port());
            EXPECT_EQ(entries[0].community, "public");
        }
        EXPECT_TRUE(host.Free(d));
    }
}

// An empty community goes out empty; the agent's answer carries none, and
// the entry takes the default community.
TEST_F(SnmpDiscoveryTest, AnEmptyCommunityGivesTheDefault) {
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    void* d = Discovery(0x30201, "127.0.0.0", "127.0.0.1", responder.Port(), 1000, 0);
    ASSERT_TRUE(host.SetText(d, {kSnmpGroup, kCommunity}, ""));
    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(WaitForStatus(d, "Discovery finished."));
    const std::vector<Entry> entries = Entries(d);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].community, "vorsta");
}

// Another thread presses Start again and again while 100 ms time-outs run
// out over a silent range: no deadlock, and the object still runs to its end.
TEST_F(SnmpDiscoveryTest, StartTogglesFromAnotherThreadBesideTimeOuts) {
    SnmpResponder responder; // its port, silent on every other address
    ASSERT_TRUE(responder.Ok());
    responder.Configure(SnmpResponder::Answer::Silent, 0);
    void* d = Discovery(0x30301, "127.0.1.0", "127.0.1.255", responder.Port(), 100, 0, 20);
    CProperty* button = nullptr;
    host.Call([&] { button = BrxHost::At(host.Brx().GetObjectProperty(d), {kButton}); });
    ASSERT_NE(button, nullptr);
    int presses = 0;
    std::thread presser([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(4);
        while (std::chrono::steady_clock::now() < until) {
            CValue v;
            v.Set(PROP_SYNTAX_BOOLEAN, 1);
            host.Brx().SetObjectProperty(d, button, &v);
            ++presses;
            std::this_thread::sleep_for(std::chrono::milliseconds(presses % 7 * 10));
        }
    });
    presser.join();
    if (presses % 2 == 1) {
        ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    }
    ASSERT_TRUE(WaitForStatus(d, "Discovery idle."));
    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(WaitForStatus(d, "Discovery finished."));
    EXPECT_TRUE(Entries(d).empty());
}

// A scanner namespace routes 198.18.0.0/22 to a hosts namespace where
// chosen addresses run snmpd and the rest are silent. The discovery finds
// the agents that answer "public" on 161 (not the one with another
// community, nor the one on 1161, nor the start address), as nmap -sU -p161
// does; an entry's SNMP properties make a device that polls the agent.
class SnmpDiscoveryNetNsTest : public SnmpDiscoveryTest {
protected:
    void SetUp() override {
        const std::string missing = hvtest::NetNsMissingRight();
        if (!missing.empty())
            GTEST_SKIP() << missing;
        std::string error;
        ASSERT_TRUE(scanner.Create(&error)) << error;
        ASSERT_TRUE(hosts.Create(&error)) << error;
        ASSERT_TRUE(hvtest::NetNs::Link(scanner, "198.18.4.1/24", hosts, "198.18.4.2/24", &error))
            << error;
        ASSERT_TRUE(scanner.Ip({"route", "add", "198.18.0.0/22", "via", "198.18.4.2"}, &error))
            << error;
        Load(&scanner);
    }

    std::unique_ptr<SnmpAgent> Agent(const std::string& address, const std::string& name,
                                     uint16_t port = 161, const std::string& community = "public") {
        std::string error;
        EXPECT_TRUE(hosts.Ip({"addr", "add", address + "/32", "dev", "lo"}, &error)) << error;
        SnmpAgent::Options o;
        o.address = address;
        o.sysName = name;
        o.port = port;
        o.netns = hosts.Name();
        o.clients = "default";
        o.readCommunity = community;
        return std::make_unique<SnmpAgent>(o);
    }

    hvtest::NetNs scanner, hosts;
};

TEST_F(SnmpDiscoveryNetNsTest, FindsThePublicAgentsOfASlash22AsNmapDoes) {
    std::vector<std::unique_ptr<SnmpAgent>> agents;
    agents.push_back(Agent("198.18.0.5", "start-address"));
    agents.push_back(Agent("198.18.0.9", "ROUTER-1"));
    agents.push_back(Agent("198.18.1.1", "lab\abox"));
    agents.push_back(Agent("198.18.2.3", "plain"));
    agents.push_back(Agent("198.18.3.240", "last"));
    agents.push_back(Agent("198.18.1.128", "secret", 161, "other"));
    agents.push_back(Agent("198.18.2.254", "elsewhere", 1161));
    for (auto& a : agents) {
        std::string why;
        if (!a->Start(&why))
            GTEST_SKIP() << why;
    }
    const std::set<std::string> want = {"198.18.0.9", "198.18.1.1", "198.18.2.3", "198.18.3.240"};

    void* d = Discovery(0x30401, "198.18.0.5", "198.18.3.255", 161, 1000, 1, 50);
    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(WaitForStatus(d, "Discovery finished.", 120000));
    const std::vector<Entry> entries = Entries(d);
    std::set<std::string> found;
    const Entry* router = nullptr;
    for (const Entry& e : entries) {
        found.insert(e.address);
        if (e.name == "Router-1")
            router = &e;
    }
    EXPECT_EQ(found, want);
    EXPECT_EQ(entries.size(), want.size());

    // Asked with the other community, the same object finds only that agent
    // (a new run starts with no entries).
    ASSERT_TRUE(host.SetText(d, {kSnmpGroup, kCommunity}, "other"));
    ASSERT_TRUE(host.SetBool(d, {kButton}, true));
    ASSERT_TRUE(WaitForStatus(d, "Discovery running...", 120000));
    ASSERT_TRUE(WaitForStatus(d, "Discovery finished.", 120000));
    std::set<std::string> other;
    for (const Entry& e : Entries(d)) {
        other.insert(e.address);
        EXPECT_EQ(e.community, "other");
    }
    EXPECT_EQ(other, (std::set<std::string>{"198.18.1.128"}));
    std::set<std::string> both = found;
    both.insert(other.begin(), other.end());

    // nmap's probe on 161 is an SNMPv3 request, which every agent answers
    // whatever its community: it finds what the two runs found together.
    const hvtest::ProgramResult nmap =
        hvtest::RunCommand({"ip", "netns", "exec", scanner.Name(), "nmap", "-sU", "-p161", "-Pn",
                            "-n", "--open", "--max-retries", "1", "--min-rate", "2000", "-oG", "-",
                            "198.18.0.6-255", "198.18.1-2.0-255", "198.18.3.0-255"},
                           180000);
    if (nmap.exitCode < 0 || nmap.output.find("Nmap done") == std::string::npos) {
        ADD_FAILURE() << "nmap: " << nmap.output;
    } else {
        std::set<std::string> nmapFound;
        std::istringstream in(nmap.output);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("Host: ", 0) == 0 && line.find("161/open/udp") != std::string::npos)
                nmapFound.insert(line.substr(6, line.find(' ', 6) - 6));
        }
        EXPECT_EQ(both, nmapFound);
    }

    // The wizard's new device from the entry: its community and port poll.
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(router->group, "198.18.0");
    void* device = host.Create(0);
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(host.Activate(device, 0x30402));
    ASSERT_TRUE(host.SetUInt(device, {4, 1}, 1));
    ASSERT_TRUE(host.SetText(device, {2, 0}, router->community));
    ASSERT_TRUE(host.SetUInt(device, {2, 1}, router->port));
    ASSERT_TRUE(host.SetText(device, {0}, router->address));
    EXPECT_TRUE(host.WaitForLevels(0x30402, {64, 32}, 60000));
    EXPECT_EQ(host.Text(device, {3, 0}), "ROUTER-1");
}

} // namespace
