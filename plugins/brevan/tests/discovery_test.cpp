// brevan.brx's SNMP discovery in a test host, finding net-snmp agents on
// loopback addresses and numbering its requests to a responder of the
// test's own.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/brxhost.h"
#include "testing/snmpd.h"
#include "testing/snmpresponder.h"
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

std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string NameOf(CProperty* p) {
    char* name = nullptr;
    std::string out = p != nullptr && p->GetName(name) && name != nullptr ? name : "";
    CProperty::FreeDescriptor(name);
    return out;
}

std::string ValueOf(CProperty* p) {
    char* s = nullptr;
    std::string out = p != nullptr && p->GetValue(PROP_SYNTAX_OCTETS, s) && s != nullptr ? s : "";
    CProperty::FreeDescriptor(s);
    return out;
}

// The child whose name, upper-cased, is upper: as the discovery wizard
// looks items up.
CProperty* Child(CProperty* node, const char* upper) {
    if (node == nullptr)
        return nullptr;
    for (DWORD i = 0; i < node->GetPropertyArraySize(); ++i)
        if (Upper(NameOf(node->GetProperty(i))) == upper)
            return node->GetProperty(i);
    return nullptr;
}

// One result entry as the wizard reads it.
struct Entry {
    std::string address, name, contact, group, community;
    DWORD port = 0;
};

class SnmpDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(host.Load("brevan.brx", &error)) << error;
        int code = 0;
        ASSERT_TRUE(host.Startup(&code)) << code;
    }

    void* Discovery(unsigned cookie, const std::string& start, const std::string& stop, DWORD port,
                    DWORD timeout, DWORD retries) {
        void* d = host.Create(1);
        EXPECT_NE(d, nullptr);
        EXPECT_TRUE(host.SetText(d, {kStart}, start));
        EXPECT_TRUE(host.SetText(d, {kStop}, stop));
        EXPECT_TRUE(host.SetText(d, {kSnmpGroup, kCommunity}, "public"));
        EXPECT_TRUE(host.SetUInt(d, {kSnmpGroup, kRemotePort}, port));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kSetInterval}, 100));
        EXPECT_TRUE(host.SetUInt(d, {kSettingsGroup, kPerSet}, 10));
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

} // namespace
