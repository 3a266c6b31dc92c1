// brevan.brx loaded as the engine loads it, polling net-snmp's snmpd and a
// responder of the test's own on loopback.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/settings.h"
#include "testing/brxhost.h"
#include "testing/snmpd.h"
#include "testing/snmpresponder.h"
#include "treeval/treeval.h"

using namespace plat;
using hvtest::BrxHost;
using hvtest::SnmpAgent;
using hvtest::SnmpResponder;

namespace {

// The device's tree.
constexpr DWORD kAddress = 0, kStatus = 1, kSnmp = 2, kResults = 3, kPoll = 4, kStats = 5;
constexpr DWORD kCommunity = 0, kRemotePort = 1, kLocalPort = 2, kTransport = 3, kVersion = 4;
constexpr DWORD kSysName = 0, kSysDescr = 1, kSysLocation = 2, kSysContact = 3, kSysUpTime = 4,
                kSysServices = 5;
constexpr DWORD kInterval = 1, kRetries = 2;
constexpr DWORD kQueriesSent = 2, kResponses = 3;

class BrevanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The built-in default community unless a test sets its own.
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\HALVERN\\brevan", 0, KEY_ALL_ACCESS, &key) ==
            0) {
            RegDeleteValue(key, "Community");
            RegCloseKey(key);
        }
        std::string error;
        ASSERT_TRUE(host.Load("brevan.brx", &error)) << error;
        int code = 0;
        ASSERT_TRUE(host.Startup(&code)) << code;
    }

    // An active device polling every second with one retry, its community
    // and port set before its address.
    void* Device(const std::string& address, unsigned cookie, uint16_t port,
                 const std::string& community = "public") {
        void* d = host.Create(0);
        EXPECT_NE(d, nullptr);
        EXPECT_TRUE(host.Activate(d, cookie));
        EXPECT_TRUE(host.SetUInt(d, {kPoll, kInterval}, 1));
        EXPECT_TRUE(host.SetUInt(d, {kPoll, kRetries}, 1));
        EXPECT_TRUE(host.SetText(d, {kSnmp, kCommunity}, community));
        EXPECT_TRUE(host.SetUInt(d, {kSnmp, kRemotePort}, port));
        EXPECT_TRUE(host.SetText(d, {kAddress}, address));
        return d;
    }

    // BrxSetObjectProperty on the module thread: the result and the code.
    bool SetWithCode(void* d, std::initializer_list<DWORD> path,
                     const std::function<void(CValue&)>& fill, int* code) {
        BOOL ok = FALSE;
        host.Call([&] {
            CValue value;
            fill(value);
            CProperty* item = BrxHost::At(host.Brx().GetObjectProperty(d), path);
            ok = item != nullptr && host.Brx().SetObjectProperty(d, item, &value);
            *code = host.Brx().GetLastError();
        });
        return ok != FALSE;
    }

    DWORD Stat(void* d, DWORD which) { return host.UInt(d, {kStats, which}); }

    // The value of the root (no path) or of a root child.
    std::string Summary(void* d, std::initializer_list<DWORD> path) {
        std::string out;
        host.Call([&] {
            CProperty* item = BrxHost::At(host.Brx().GetObjectProperty(d), path);
            char* s = nullptr;
            if (item != nullptr && item->GetValue(PROP_SYNTAX_OCTETS, s))
                out = s;
            CProperty::FreeDescriptor(s);
        });
        return out;
    }

    BrxHost host;
};

// snmpd, or a skip that says why not.
#define START_AGENT(agent)                                                                         \
    do {                                                                                           \
        std::string why_;                                                                          \
        if (!(agent).Start(&why_))                                                                 \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

std::string ToolValue(const SnmpAgent& agent, const char* oid) {
    auto r = agent.Tool({"snmpget", "-v1", "-c", "public", "-On", "-Oqv", agent.Peer(), oid});
    std::string v = r.out;
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

TEST_F(BrevanTest, DescribesTheModuleAndANewDevice) {
    CProperty* d = host.Description();
    ASSERT_NE(d, nullptr);
    host.Call([&] {
        EXPECT_EQ(hvtest::DescriptionText(d->GetProperty(BRX_MODULE_NAME)), "SNMP Module");
        EXPECT_EQ(hvtest::DescriptionText(d->GetProperty(BRX_MODULE_VENDOR)),
                  "HALVERN Corporation");
        CProperty* type = d->GetProperty(BRX_MODULE_FIRST_TYPE);
        ASSERT_NE(type, nullptr);
        EXPECT_EQ(hvtest::DescriptionText(type->GetProperty(BRX_TYPE_NAME)), "SNMP");
        EXPECT_EQ(hvtest::DescriptionNumber(type->GetProperty(BRX_TYPE_SMALL_BITMAP)), 101);
        EXPECT_EQ(hvtest::DescriptionNumber(type->GetProperty(BRX_TYPE_LARGE_BITMAP)), 102);
    });
    void* dev = host.Create(0);
    ASSERT_NE(dev, nullptr);
    host.Call([&] {
        CProperty* root = host.Brx().GetObjectProperty(dev);
        char* name = nullptr;
        root->GetName(name);
        EXPECT_STREQ(name, "SNMP properties");
        CProperty::FreeDescriptor(name);
        const std::vector<std::string> names = {"Address",       "Status",
                                                "SNMP settings", "SNMP poll results",
                                                "Poll settings", "Poll statistics"};
        for (DWORD i = 0; i < names.size(); ++i) {
            char* n = nullptr;
            root->GetProperty(i)->GetName(n);
            EXPECT_EQ(std::string(n), names[i]);
            CProperty::FreeDescriptor(n);
        }
    });
    EXPECT_EQ(host.Text(dev, {kAddress}), "Not assigned");
    EXPECT_EQ(host.Text(dev, {kStatus}), "Device unknown.");
    EXPECT_EQ(host.Text(dev, {kSnmp, kCommunity}), "vorsta");
    EXPECT_EQ(host.UInt(dev, {kSnmp, kRemotePort}), 161u);
    EXPECT_EQ(host.UInt(dev, {kSnmp, kLocalPort}), 0u);
    EXPECT_EQ(host.Text(dev, {kSnmp, kTransport}), "Not available");
    EXPECT_EQ(host.Text(dev, {kSnmp, kVersion}), "Not available");
    for (DWORD i = 0; i < 6; ++i)
        EXPECT_EQ(host.Text(dev, {kResults, i}), "Unknown") << i;
}

TEST_F(BrevanTest, NotAssignedStaysUnknownAndSendsNothing) {
    void* d = host.Create(0);
    ASSERT_TRUE(host.Activate(d, 7));
    ASSERT_TRUE(host.SetUInt(d, {kPoll, kInterval}, 1));
    EXPECT_TRUE(host.WaitForLevels(7, {64}));
    // After a reset the poll results read blank, zero time and zero.
    for (DWORD i : {kSysName, kSysDescr, kSysLocation, kSysContact})
        EXPECT_EQ(host.Text(d, {kResults, i}), " ");
    EXPECT_EQ(host.Text(d, {kResults, kSysUpTime}), "0 days 00h:00m:00s.00th");
    EXPECT_EQ(host.Text(d, {kResults, kSysServices}), "0");
    EXPECT_EQ(Summary(d, {kResults}), "[ ,  ]");
    // Two poll intervals pass without a query.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(Stat(d, kQueriesSent), 0u);
    EXPECT_EQ(BrxHost::Levels(host.Notes(), 7), (std::vector<DWORD>{64}));
}

TEST_F(BrevanTest, SettingsHandlers) {
    // The operator's default community.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\HALVERN\\brevan", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    const char community[] = "lab-r\xc3\xa9";
    ASSERT_EQ(RegSetValueEx(key, "Community", 0, REG_SZ, reinterpret_cast<const BYTE*>(community),
                            sizeof community),
              0);
    RegCloseKey(key);
    void* d = host.Create(0);
    ASSERT_TRUE(host.Activate(d, 3));
    EXPECT_EQ(host.Text(d, {kSnmp, kCommunity}), community);
    // Masked per character in the summary, in clear in the item.
    EXPECT_EQ(Summary(d, {kSnmp}), "[******, 161]");

    int code = 0;
    // A port above 65535 is refused and the old one kept.
    EXPECT_FALSE(SetWithCode(
        d, {kSnmp, kRemotePort}, [](CValue& v) { v.Set(PROP_SYNTAX_UINT32, 70000u); }, &code));
    EXPECT_EQ(code, 5);
    EXPECT_EQ(host.UInt(d, {kSnmp, kRemotePort}), 161u);
    EXPECT_TRUE(host.SetUInt(d, {kSnmp, kRemotePort}, 65535));
    EXPECT_EQ(Summary(d, {kSnmp}), "[******, 65535]");
    EXPECT_TRUE(host.SetUInt(d, {kSnmp, kRemotePort}, 65535)); // equal: accepted
    // Values of another syntax change nothing (as the poll settings do).
    SetWithCode(
        d, {kSnmp, kCommunity}, [](CValue& v) { v.Set(PROP_SYNTAX_UINT32, 1u); }, &code);
    SetWithCode(
        d, {kSnmp, kRemotePort}, [](CValue& v) { v.Set(PROP_SYNTAX_OCTETS, "161"); }, &code);
    EXPECT_EQ(host.Text(d, {kSnmp, kCommunity}), community);
    EXPECT_EQ(host.UInt(d, {kSnmp, kRemotePort}), 65535u);
    // Read-only items and the poll results refuse every change with code 5.
    for (DWORD i : {kLocalPort, kTransport, kVersion}) {
        EXPECT_FALSE(SetWithCode(
            d, {kSnmp, i}, [](CValue& v) { v.Set(PROP_SYNTAX_OCTETS, "x"); }, &code));
        EXPECT_EQ(code, 5) << i;
    }
    for (DWORD i = 0; i < 6; ++i) {
        EXPECT_FALSE(SetWithCode(
            d, {kResults, i}, [](CValue& v) { v.Set(PROP_SYNTAX_OCTETS, "x"); }, &code));
        EXPECT_EQ(code, 5) << i;
    }
    EXPECT_TRUE(host.SetText(d, {kSnmp, kCommunity}, "ab"));
    EXPECT_EQ(Summary(d, {kSnmp}), "[**, 65535]");
}

TEST_F(BrevanTest, PollsAnAgentAndReadsTheSystemGroup) {
    SnmpAgent agent;
    START_AGENT(agent);
    void* d = Device("127.0.0.1", 11, agent.Port());
    ASSERT_TRUE(host.WaitForLevels(11, {64, 32}));
    EXPECT_EQ(host.Text(d, {kStatus}), "Device contacted.");
    EXPECT_EQ(Summary(d, {}), "[127.0.0.1, Normal]");
    EXPECT_EQ(host.Text(d, {kResults, kSysName}), ToolValue(agent, "1.3.6.1.2.1.1.5.0"));
    EXPECT_EQ(host.Text(d, {kResults, kSysDescr}), ToolValue(agent, "1.3.6.1.2.1.1.1.0"));
    EXPECT_EQ(host.Text(d, {kResults, kSysContact}), ToolValue(agent, "1.3.6.1.2.1.1.4.0"));
    EXPECT_EQ(host.Text(d, {kResults, kSysLocation}), ToolValue(agent, "1.3.6.1.2.1.1.6.0"));
    EXPECT_EQ(host.Text(d, {kResults, kSysServices}), "72 [Transport(4), Application(7)]");
    EXPECT_NE(host.Text(d, {kResults, kSysUpTime}).find(" days "), std::string::npos);
    EXPECT_EQ(Summary(d, {kResults}), "[corvel-test, ops@example.net]");
    // The transport read back.
    EXPECT_EQ(host.UInt(d, {kSnmp, kRemotePort}), agent.Port());
    EXPECT_NE(host.UInt(d, {kSnmp, kLocalPort}), 0u);
    EXPECT_EQ(host.Text(d, {kSnmp, kTransport}), "IP/UDP");
    EXPECT_EQ(host.Text(d, {kSnmp, kVersion}), "SNMPv1");
    EXPECT_GE(Stat(d, kResponses), 1u);
}

TEST_F(BrevanTest, TwoAgentsOnTheirOwnAddressesAndCommunities) {
    SnmpAgent::Options two, three;
    two.address = "127.0.0.2";
    two.sysName = "agent-two";
    three.address = "127.0.0.3";
    three.sysName = "agent-three";
    three.sysServices = 78;
    SnmpAgent a(two), b(three);
    START_AGENT(a);
    START_AGENT(b);
    void* da = Device("127.0.0.2", 71, a.Port(), "public");
    void* db = Device("127.0.0.3", 72, b.Port(), "private");
    ASSERT_TRUE(host.WaitForLevels(71, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(72, {64, 32}));
    EXPECT_EQ(host.Text(da, {kResults, kSysName}), ToolValue(a, "1.3.6.1.2.1.1.5.0"));
    EXPECT_EQ(host.Text(db, {kResults, kSysName}), ToolValue(b, "1.3.6.1.2.1.1.5.0"));
    EXPECT_EQ(host.Text(db, {kResults, kSysName}), "agent-three");
    EXPECT_EQ(host.Text(db, {kResults, kSysServices}),
              "78 [Data link(2), Network(3), Transport(4), Application(7)]");
    EXPECT_EQ(host.UInt(da, {kSnmp, kRemotePort}), a.Port());
    EXPECT_EQ(host.UInt(db, {kSnmp, kRemotePort}), b.Port());
    EXPECT_EQ(host.Text(db, {kSnmp, kCommunity}), "private");
    EXPECT_EQ(Summary(db, {kSnmp}), "[*******, " + std::to_string(b.Port()) + "]");
}

TEST_F(BrevanTest, WrongCommunityThenBack) {
    SnmpAgent agent;
    START_AGENT(agent);
    void* d = Device("127.0.0.1", 12, agent.Port());
    ASSERT_TRUE(host.WaitForLevels(12, {64, 32}));
    ASSERT_TRUE(host.SetText(d, {kSnmp, kCommunity}, "wrong"));
    ASSERT_TRUE(host.WaitForLevels(12, {64, 32, 512}));
    EXPECT_EQ(host.Text(d, {kStatus}), "Device not responding.");
    ASSERT_TRUE(host.SetText(d, {kSnmp, kCommunity}, "public"));
    EXPECT_TRUE(host.WaitForLevels(12, {64, 32, 512, 32}));
}

TEST_F(BrevanTest, AgentStoppedThenStartedAgain) {
    SnmpAgent agent;
    START_AGENT(agent);
    void* d = Device("127.0.0.1", 13, agent.Port());
    ASSERT_TRUE(host.WaitForLevels(13, {64, 32}));
    agent.Stop();
    ASSERT_TRUE(host.WaitForLevels(13, {64, 32, 512}));
    std::string why;
    ASSERT_TRUE(agent.Restart(&why)) << why;
    EXPECT_TRUE(host.WaitForLevels(13, {64, 32, 512, 32}));
    EXPECT_NE(d, nullptr);
}

TEST_F(BrevanTest, UnresolvableNameAndSilentAddressEndNotResponding) {
    void* d = Device("no-such-host.invalid", 14, 161);
    // An address of the documentation range: nothing there answers.
    Device("192.0.2.1", 15, 161);
    EXPECT_TRUE(host.WaitForLevels(14, {64, 512}));
    EXPECT_TRUE(host.WaitForLevels(15, {64, 512}));
    EXPECT_EQ(Stat(d, kQueriesSent), 0u);
    EXPECT_EQ(host.Text(d, {kSnmp, kTransport}), "Not available");
}

TEST_F(BrevanTest, AnswersWithAnotherIdOrCommunityDoNotCount) {
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    for (auto answer : {SnmpResponder::Answer::WrongId, SnmpResponder::Answer::WrongCommunity}) {
        responder.Configure(answer, 0);
        responder.Clear();
        const unsigned cookie = answer == SnmpResponder::Answer::WrongId ? 21 : 22;
        void* d = Device("127.0.0.1", cookie, responder.Port());
        ASSERT_TRUE(host.WaitForLevels(cookie, {64, 512}));
        ASSERT_TRUE(responder.WaitArrivals(3, 20000));
        EXPECT_EQ(Stat(d, kResponses), 0u);
        // Answered as asked, the same device comes back.
        responder.Configure(SnmpResponder::Answer::Normal, 0);
        EXPECT_TRUE(host.WaitForLevels(cookie, {64, 512, 32}));
        ASSERT_TRUE(host.Free(d));
    }
}

TEST_F(BrevanTest, AnAnswerSentTwiceCountsOnce) {
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    responder.Configure(SnmpResponder::Answer::Twice, 0);
    void* d = Device("127.0.0.1", 23, responder.Port());
    ASSERT_TRUE(host.WaitForLevels(23, {64, 32}));
    ASSERT_TRUE(BrxHost::WaitUntil([&] { return Stat(d, kResponses) >= 3; }));
    const DWORD responses = Stat(d, kResponses);
    EXPECT_LE(responses, Stat(d, kQueriesSent));
}

TEST_F(BrevanTest, RequestOnTheWireIsNetSnmpsGetNext) {
    SnmpAgent agent;
    START_AGENT(agent);
    struct Request {
        std::vector<uint8_t> bytes;
        size_t idPos = 0, idLen = 0;
    };
    auto locate = [](Request& r) {
        size_t ce, tag;
        int32_t id;
        return SnmpResponder::Locate(r.bytes.data(), r.bytes.size(), &ce, &tag, &r.idPos,
                                     &r.idLen, &id);
    };

    // Ours first: request ids are random, and their encoded length varies.
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    responder.Configure(SnmpResponder::Answer::Silent, 0);
    hvtest::UdpReceiver receiver;
    ASSERT_TRUE(receiver.Ok());
    Device("127.0.0.1", 31, receiver.Port());
    std::vector<Request> ours;
    for (int i = 0; i < 10; ++i) {
        Request r;
        ASSERT_TRUE(receiver.Receive(&r.bytes, 20000));
        ASSERT_TRUE(locate(r));
        ours.push_back(r);
    }

    // net-snmp's ids are random too: compare with a request of the tool's
    // whose id takes as many bytes as one of ours.
    bool compared = false;
    for (int i = 0; i < 20 && !compared; ++i) {
        auto tool = agent.Tool({"snmpgetnext", "-v1", "-c", "public", "-d", agent.Peer(),
                                "1.3.6.1.2.1.1.1", "1.3.6.1.2.1.1.3", "1.3.6.1.2.1.1.4",
                                "1.3.6.1.2.1.1.5", "1.3.6.1.2.1.1.6", "1.3.6.1.2.1.1.7"});
        Request theirs;
        for (const auto& p : hvtest::ParseSnmpDump(tool.out + tool.err))
            if (p.sent) {
                theirs.bytes = p.bytes;
                break;
            }
        ASSERT_FALSE(theirs.bytes.empty()) << tool.err;
        ASSERT_TRUE(locate(theirs));
        for (const Request& o : ours) {
            if (o.idLen != theirs.idLen)
                continue;
            std::vector<uint8_t> a = o.bytes, b = theirs.bytes;
            std::fill(a.begin() + o.idPos, a.begin() + o.idPos + o.idLen, 0);
            std::fill(b.begin() + theirs.idPos, b.begin() + theirs.idPos + theirs.idLen, 0);
            EXPECT_EQ(a, b);
            compared = true;
            break;
        }
    }
    EXPECT_TRUE(compared);
}

TEST_F(BrevanTest, LateAnswerForAFreedDeviceIsIgnored) {
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    responder.Configure(SnmpResponder::Answer::Normal, 1); // the retransmission is answered
    void* d = Device("127.0.0.1", 41, responder.Port());
    ASSERT_TRUE(responder.WaitArrivals(1, 20000));
    ASSERT_TRUE(host.Free(d));
    // The library retransmits after 5 s and the answer arrives for nobody.
    ASSERT_TRUE(responder.WaitArrivals(2, 30000));
    void* other = Device("127.0.0.1", 42, responder.Port());
    ASSERT_TRUE(BrxHost::WaitUntil([&] { return responder.Arrivals().size() >= 4; }, 30000));
    EXPECT_TRUE(BrxHost::Levels(host.Notes(), 41).size() <= 1);
    EXPECT_NE(other, nullptr);
}

// Until the library's trap receiver exists, a trap sent to the session's own
// port reaches the devices the same way.
TEST_F(BrevanTest, TrapsFromTheDevicesAddress) {
    SnmpAgent agent;
    START_AGENT(agent);
    void* a = Device("127.0.0.1", 61, agent.Port());
    void* b = Device("127.0.0.1", 62, agent.Port());
    void* named = Device("localhost", 63, agent.Port());
    ASSERT_TRUE(host.WaitForLevels(61, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(62, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(63, {64, 32}));
    const std::string to = "127.0.0.1:" + std::to_string(host.UInt(a, {kSnmp, kLocalPort}));
    auto r = agent.Tool({"snmptrap", "-v2c", "-c", "other", to, "", "1.3.6.1.6.3.1.1.5.1"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto text = [&](int cookie) {
        std::string t;
        for (const auto& n : host.Notes())
            if (n.cookie == cookie && n.id == 256)
                t = n.text;
        return t;
    };
    ASSERT_TRUE(BrxHost::WaitUntil([&] { return !text(61).empty() && !text(62).empty(); }));
    EXPECT_EQ(text(61), "ColdStart trap received.");
    EXPECT_EQ(text(62), "ColdStart trap received.");
    // The next answered poll brings it back.
    EXPECT_TRUE(host.WaitForLevels(61, {64, 32, 256, 32}));
    EXPECT_EQ(text(63), ""); // by name: the trap's source is the dotted address
    const std::vector<std::pair<std::string, std::string>> traps = {
        {"1.3.6.1.6.3.1.1.5.2", "WarmStart trap received."},
        {"1.3.6.1.6.3.1.1.5.3", "LinkDown trap received."},
        {"1.3.6.1.6.3.1.1.5.4", "LinkUp trap received."},
        {"1.3.6.1.6.3.1.1.5.5", "AuthFail trap received."},
        {"1.3.6.1.6.3.1.1.5.6", "EgpNeighborLoss trap received."},
        {"1.3.6.1.6.3.1.1.5.7", "EnterpriseSpecific trap received."},
        {"1.3.6.1.4.1.8072.9.9", "Trap received. Not generic trap type."},
    };
    for (const auto& trap : traps) {
        const std::string& oid = trap.first;
        const std::string& expect = trap.second;
        const size_t before = host.NoteCount();
        r = agent.Tool({"snmptrap", "-v2c", "-c", "public", to, "", oid});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_TRUE(host.WaitFor([&](const std::vector<hvtest::BrxNote>& notes) {
            for (size_t i = before; i < notes.size(); ++i)
                if (notes[i].cookie == 61 && notes[i].id == 256 && notes[i].text == expect)
                    return true;
            return false;
        })) << oid;
    }
    // SNMPv1: linkDown from the agent's address.
    const size_t before = host.NoteCount();
    r = agent.Tool(
        {"snmptrap", "-v1", "-c", "public", to, "1.3.6.1.4.1.8072", "127.0.0.1", "2", "0", ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(host.WaitFor([&](const std::vector<hvtest::BrxNote>& notes) {
        for (size_t i = before; i < notes.size(); ++i)
            if (notes[i].cookie == 62 && notes[i].id == 256 &&
                notes[i].text == "LinkDown trap received.")
                return true;
        return false;
    }));
    EXPECT_NE(b, nullptr);
    EXPECT_NE(named, nullptr);
}

// A second thread edits devices through the entry point while polls and
// answers run on the module thread.
TEST_F(BrevanTest, EditingFromAnotherThread) {
    SnmpAgent agent;
    START_AGENT(agent);
    void* d = Device("127.0.0.1", 51, agent.Port());
    ASSERT_TRUE(host.WaitForLevels(51, {64, 32}));
    // The tree is read only once the editor is done: the host reads it
    // on the module thread without the plug-in's lock.
    std::thread editor([&] {
        for (int n = 0; n < 300; ++n) {
            CValue value;
            value.Set(PROP_SYNTAX_OCTETS, (n % 2) ? "public" : "publi");
            CProperty* root = host.Brx().GetObjectProperty(d);
            CProperty* item = BrxHost::At(root, {kSnmp, kCommunity});
            if (item != nullptr)
                host.Brx().SetObjectProperty(d, item, &value);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    editor.join();
    EXPECT_GE(Stat(d, kQueriesSent), 150u); // each change polls at once
    ASSERT_TRUE(host.SetText(d, {kSnmp, kCommunity}, "public"));
    const DWORD before = Stat(d, kResponses);
    EXPECT_TRUE(BrxHost::WaitUntil([&] { return Stat(d, kResponses) > before; }));
}

} // namespace
