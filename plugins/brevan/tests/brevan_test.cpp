// brevan.brx loaded as the engine loads it, polling net-snmp's snmpd and a
// responder of the test's own on loopback.
#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/settings.h"
#include "testing/brxhost.h"
#include "testing/netns.h"
#include "testing/snmpd.h"
#include "testing/snmpresponder.h"
#include "treeval/treeval.h"

using namespace plat;
using hvtest::BrxHost;
using hvtest::SnmpAgent;
using hvtest::SnmpResponder;

namespace {

// Traps come through the trap dispatcher, started by the library on a test
// port with a link folder of this run's own (set before any session opens).
class TrapDispatcherPlace : public ::testing::Environment {
public:
    // Without an absolute path in ALERTD32, or without a folder, port stays 0 and the trap test
    // skips itself.
    void SetUp() override {
        const char* alertd32 = std::getenv("ALERTD32");
        if (alertd32 == nullptr || alertd32[0] != '/')
            return;
        // mkdtemp writes the final name into the template, so this has to be a writable array.
        char tmpl[] = "/tmp/brevan-traps-XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            return;
        root = tmpl;
        port = hvtest::TrapReceiver::FreePort();
        // The last argument 1 overrides values inherited from the caller's environment, so the run
        // uses its own folder and port.
        setenv("HALVERN_TRAP_DIR", (root + "/halvern").c_str(), 1);
        setenv("ALERTD32_PORT", std::to_string(port).c_str(), 1);
        setenv("CORVEL32_ALERTD32", alertd32, 1);
    }
    void TearDown() override {
        // The dispatcher ends with this process, its last client.
        std::error_code ec;
        // root is empty when SetUp left early. The error_code form keeps a failed removal from
        // throwing during tear-down.
        if (!root.empty())
            std::filesystem::remove_all(root, ec);
    }
    std::string root;
    uint16_t port = 0;
};
// googletest owns the environment once it is registered; this pointer only lends access to its
// port. Registration happens during static initialisation, before the tests run.
TrapDispatcherPlace* const g_traps =
    static_cast<TrapDispatcherPlace*>(::testing::AddGlobalTestEnvironment(new TrapDispatcherPlace));

// The device's tree.
constexpr DWORD kAddress = 0, kStatus = 1, kSnmp = 2, kResults = 3, kPoll = 4, kStats = 5;
// Item positions inside the settings group. They repeat the enum of CSnmpSettings, because the
// tests reach the plug-in only through its tree, and must change with it.
constexpr DWORD kCommunity = 0, kRemotePort = 1, kLocalPort = 2, kTransport = 3, kVersion = 4;
// The same for CSnmpSystemGroup: tree order, not the order of the MIB columns.
constexpr DWORD kSysName = 0, kSysDescr = 1, kSysLocation = 2, kSysContact = 3, kSysUpTime = 4,
                kSysServices = 5;
// Positions inside the poll settings and, on the next line, the poll statistics.
constexpr DWORD kInterval = 1, kRetries = 2;
constexpr DWORD kQueriesSent = 2, kResponses = 3;

// Loads and starts the module anew for each test and offers helpers that work on a device by its
// path in the tree. Tests tell devices apart by cookie, since the host collects the notes of all
// of them in one list.
class BrevanTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The built-in default community unless a test sets its own.
        HKEY key = nullptr;
        if (RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\HALVERN\\brevan", 0, KEY_ALL_ACCESS, &key) ==
            0) {
            // A value left by an earlier test would change what a new device starts with. A
            // missing key needs no cleaning, so a failed open is ignored.
            RegDeleteValue(key, "Community");
            RegCloseKey(key);
        }
        std::string error;
        // Startup needs the loaded module; a failed assertion here keeps the test body from
        // running.
        ASSERT_TRUE(host.Load("brevan.brx", &error)) << error;
        int code = 0;
        ASSERT_TRUE(host.Startup(&code)) << code;
    }

    // An active device polling every second with one retry, its community
    // and port set before its address.
    void* Device(const std::string& address, unsigned cookie, uint16_t port,
                 const std::string& community = "public") {
        void* d = host.Create(0);
        // EXPECT rather than ASSERT: the ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_NE(d, nullptr);
        EXPECT_TRUE(host.Activate(d, cookie));
        EXPECT_TRUE(host.SetUInt(d, {kPoll, kInterval}, 1));
        EXPECT_TRUE(host.SetUInt(d, {kPoll, kRetries}, 1));
        EXPECT_TRUE(host.SetText(d, {kSnmp, kCommunity}, community));
        EXPECT_TRUE(host.SetUInt(d, {kSnmp, kRemotePort}, port));
        // Last on purpose: a device without an address sends nothing, so its first query already
        // carries the right community and port.
        EXPECT_TRUE(host.SetText(d, {kAddress}, address));
        return d;
    }

    // BrxSetObjectProperty on the module thread: the result and the code.
    bool SetWithCode(void* d, std::initializer_list<DWORD> path,
                     const std::function<void(CValue&)>& fill, int* code) {
        // The set and the reading of the code run in one call on the module thread, so the code
        // belongs to this set. It is stored on success too.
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

    // Reads a counter from the statistics group; the tests compare two readings to see whether
    // polling goes on.
    DWORD Stat(void* d, DWORD which) { return host.UInt(d, {kStats, which}); }

    // The value of the root (no path) or of a root child.
    std::string Summary(void* d, std::initializer_list<DWORD> path) {
        // An empty result means the item was not found or gave no text.
        std::string out;
        host.Call([&] {
            CProperty* item = BrxHost::At(host.Brx().GetObjectProperty(d), path);
            char* s = nullptr;
            // The text is copied into out before the descriptor is given back.
            if (item != nullptr && item->GetValue(PROP_SYNTAX_OCTETS, s))
                out = s;
            CProperty::FreeDescriptor(s);
        });
        return out;
    }

    // A member of the fixture, so it outlives the agents and responders local to a test body; the
    // plug-in may still be polling when those are gone.
    BrxHost host;
};

// snmpd, or a skip that says why not.
#define START_AGENT(agent)                                                                         \
    do {                                                                                           \
        std::string why_;                                                                          \
        if (!(agent).Start(&why_))                                                                 \
            GTEST_SKIP() << why_;                                                                  \
    } while (0)

// A value as snmpget -Oqv prints it, without its quotes and line end.
std::string Unquoted(std::string v) {
    // Line ends go first, since the closing quote is looked for at the very end.
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
        v.pop_back();
    // The size check keeps a single quote mark from counting as both the opening and the closing
    // one.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return v;
}

// Asks the same agent with net-snmp's own client, so the expected text does not come from the
// plug-in. The output options reduce the answer to the bare value.
std::string ToolValue(const SnmpAgent& agent, const char* oid) {
    return Unquoted(
        agent.Tool({"snmpget", "-v1", "-c", "public", "-On", "-Oqv", agent.Peer(), oid}).out);
}

TEST_F(BrevanTest, DescribesTheModuleAndANewDevice) {
    CProperty* d = host.Description();
    ASSERT_NE(d, nullptr);
    // The description is read on the module thread through Call, like the device's tree below.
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
        // Listed in the order of the tree constants, since position i in this vector is compared
        // with child i of the root.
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
    // The built-in word of DefaultCommunity; it holds because SetUp removed the registry value.
    EXPECT_EQ(host.Text(dev, {kSnmp, kCommunity}), "vorsta");
    EXPECT_EQ(host.UInt(dev, {kSnmp, kRemotePort}), 161u);
    EXPECT_EQ(host.UInt(dev, {kSnmp, kLocalPort}), 0u);
    EXPECT_EQ(host.Text(dev, {kSnmp, kTransport}), "Not available");
    EXPECT_EQ(host.Text(dev, {kSnmp, kVersion}), "Not available");
    // "Unknown" is the starting text of the rows. Once a device is reset, blanks and zeros take
    // its place, as the next test shows.
    for (DWORD i = 0; i < 6; ++i)
        EXPECT_EQ(host.Text(dev, {kResults, i}), "Unknown") << i;
}

TEST_F(BrevanTest, NotAssignedStaysUnknownAndSendsNothing) {
    void* d = host.Create(0);
    // Activating without an address is the point here: the device must settle at its first level
    // and stay there.
    ASSERT_TRUE(host.Activate(d, 7));
    ASSERT_TRUE(host.SetUInt(d, {kPoll, kInterval}, 1));
    EXPECT_TRUE(host.WaitForLevels(7, {64}));
    // After a reset the poll results read blank, zero time and zero.
    for (DWORD i : {kSysName, kSysDescr, kSysLocation, kSysContact})
        EXPECT_EQ(host.Text(d, {kResults, i}), " ");
    // Zero days takes the plural.
    EXPECT_EQ(host.Text(d, {kResults, kSysUpTime}), "0 days 00h:00m:00s.00th");
    EXPECT_EQ(host.Text(d, {kResults, kSysServices}), "0");
    // Both texts are blank: one blank after the bracket, then the separator's blank and the
    // contact's.
    EXPECT_EQ(Summary(d, {kResults}), "[ ,  ]");
    // Two poll intervals pass without a query.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // The interval is 1 s, so a device that did poll would have counted queries by now.
    EXPECT_EQ(Stat(d, kQueriesSent), 0u);
    // The whole history is compared, so a repeated or extra level fails as well.
    EXPECT_EQ(BrxHost::Levels(host.Notes(), 7), (std::vector<DWORD>{64}));
}

TEST_F(BrevanTest, SettingsHandlers) {
    // The operator's default community.
    HKEY key = nullptr;
    // Must come before the device is created: the community is read when the settings group
    // attaches. SetUp of the next test removes the value again.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "Software\\HALVERN\\brevan", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &key, nullptr),
              0);
    // Six characters in seven bytes. sizeof also counts the terminator, which is stored with the
    // text and has to be dropped on reading.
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
    // BRX_ERROR_BAD_ITEM, set by RemotePortChanged, arrives here as 5.
    EXPECT_EQ(code, 5);
    EXPECT_EQ(host.UInt(d, {kSnmp, kRemotePort}), 161u);
    // The largest port that ValidRemotePort lets through.
    EXPECT_TRUE(host.SetUInt(d, {kSnmp, kRemotePort}, 65535));
    EXPECT_EQ(Summary(d, {kSnmp}), "[******, 65535]");
    EXPECT_TRUE(host.SetUInt(d, {kSnmp, kRemotePort}, 65535)); // equal: accepted
    // Values of another syntax change nothing (as the poll settings do).
    SetWithCode(
        d, {kSnmp, kCommunity}, [](CValue& v) { v.Set(PROP_SYNTAX_UINT32, 1u); }, &code);
    // Neither the result nor the code is checked for these two sets; what counts is that the
    // stored values compared below are unchanged.
    SetWithCode(
        d, {kSnmp, kRemotePort}, [](CValue& v) { v.Set(PROP_SYNTAX_OCTETS, "161"); }, &code);
    EXPECT_EQ(host.Text(d, {kSnmp, kCommunity}), community);
    EXPECT_EQ(host.UInt(d, {kSnmp, kRemotePort}), 65535u);
    // Read-only items and the poll results refuse every change with code 5.
    for (DWORD i : {kLocalPort, kTransport, kVersion}) {
        // These keys end in the default branch of OnItemChanged, which refuses them whatever the
        // value's syntax.
        EXPECT_FALSE(SetWithCode(
            d, {kSnmp, i}, [](CValue& v) { v.Set(PROP_SYNTAX_OCTETS, "x"); }, &code));
        EXPECT_EQ(code, 5) << i;
    }
    // All six items of the results group, refused by an OnItemChanged that looks at neither key
    // nor value.
    for (DWORD i = 0; i < 6; ++i) {
        EXPECT_FALSE(SetWithCode(
            d, {kResults, i}, [](CValue& v) { v.Set(PROP_SYNTAX_OCTETS, "x"); }, &code));
        EXPECT_EQ(code, 5) << i;
    }
    EXPECT_TRUE(host.SetText(d, {kSnmp, kCommunity}, "ab"));
    // Two characters, two asterisks: the summary follows the edit at once.
    EXPECT_EQ(Summary(d, {kSnmp}), "[**, 65535]");
}

TEST_F(BrevanTest, PollsAnAgentAndReadsTheSystemGroup) {
    SnmpAgent agent;
    // The macro skips by returning from the current function, so it has to stand in the test body
    // and not in a helper.
    START_AGENT(agent);
    void* d = Device("127.0.0.1", 11, agent.Port());
    // Level 32 goes with the status "Device contacted."; 64 is what a device shows before its
    // first answer.
    ASSERT_TRUE(host.WaitForLevels(11, {64, 32}));
    EXPECT_EQ(host.Text(d, {kStatus}), "Device contacted.");
    EXPECT_EQ(Summary(d, {}), "[127.0.0.1, Normal]");
    // Expected texts come from snmpget against the same agent, so the test does not depend on how
    // the agent was configured.
    EXPECT_EQ(host.Text(d, {kResults, kSysName}), ToolValue(agent, "1.3.6.1.2.1.1.5.0"));
    EXPECT_EQ(host.Text(d, {kResults, kSysDescr}), ToolValue(agent, "1.3.6.1.2.1.1.1.0"));
    EXPECT_EQ(host.Text(d, {kResults, kSysContact}), ToolValue(agent, "1.3.6.1.2.1.1.4.0"));
    EXPECT_EQ(host.Text(d, {kResults, kSysLocation}), ToolValue(agent, "1.3.6.1.2.1.1.6.0"));
    // 72 = 8 + 64, bits 3 and 6, hence layers 4 and 7.
    EXPECT_EQ(host.Text(d, {kResults, kSysServices}), "72 [Transport(4), Application(7)]");
    // Checked loosely because the time runs on. An agent started just now is at "0 days", which
    // takes the plural.
    EXPECT_NE(host.Text(d, {kResults, kSysUpTime}).find(" days "), std::string::npos);
    EXPECT_EQ(Summary(d, {kResults}), "[corvel-test, ops@example.net]");
    // The transport read back.
    EXPECT_EQ(host.UInt(d, {kSnmp, kRemotePort}), agent.Port());
    // A new device shows 0 here; a real port appears once the transport is open.
    EXPECT_NE(host.UInt(d, {kSnmp, kLocalPort}), 0u);
    EXPECT_EQ(host.Text(d, {kSnmp, kTransport}), "IP/UDP");
    EXPECT_EQ(host.Text(d, {kSnmp, kVersion}), "SNMPv1");
    EXPECT_GE(Stat(d, kResponses), 1u);
}

TEST_F(BrevanTest, TwoAgentsOnTheirOwnAddressesAndCommunities) {
    SnmpAgent::Options two, three;
    // Two loopback addresses stand for two machines. Distinct names and services make an answer
    // booked to the wrong device visible.
    two.address = "127.0.0.2";
    two.sysName = "agent-two";
    three.address = "127.0.0.3";
    three.sysName = "agent-three";
    three.sysServices = 78;
    SnmpAgent a(two), b(three);
    START_AGENT(a);
    START_AGENT(b);
    void* da = Device("127.0.0.2", 71, a.Port(), "public");
    // The second device also uses another community, so a community shared between devices would
    // show up.
    void* db = Device("127.0.0.3", 72, b.Port(), "private");
    ASSERT_TRUE(host.WaitForLevels(71, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(72, {64, 32}));
    EXPECT_EQ(host.Text(da, {kResults, kSysName}), ToolValue(a, "1.3.6.1.2.1.1.5.0"));
    EXPECT_EQ(host.Text(db, {kResults, kSysName}), ToolValue(b, "1.3.6.1.2.1.1.5.0"));
    // Pinned to the literal too, in case the tool and the plug-in were both to reach the wrong
    // agent.
    EXPECT_EQ(host.Text(db, {kResults, kSysName}), "agent-three");
    // 78 = 2 + 4 + 8 + 64, bits 1, 2, 3 and 6, which name layers 2, 3, 4 and 7.
    EXPECT_EQ(host.Text(db, {kResults, kSysServices}),
              "78 [Data link(2), Network(3), Transport(4), Application(7)]");
    EXPECT_EQ(host.UInt(da, {kSnmp, kRemotePort}), a.Port());
    EXPECT_EQ(host.UInt(db, {kSnmp, kRemotePort}), b.Port());
    EXPECT_EQ(host.Text(db, {kSnmp, kCommunity}), "private");
    // Seven asterisks for the seven letters of "private".
    EXPECT_EQ(Summary(db, {kSnmp}), "[*******, " + std::to_string(b.Port()) + "]");
}

TEST_F(BrevanTest, WrongCommunityThenBack) {
    SnmpAgent agent;
    START_AGENT(agent);
    void* d = Device("127.0.0.1", 12, agent.Port());
    ASSERT_TRUE(host.WaitForLevels(12, {64, 32}));
    // The agent gives no usable answer to an unknown community, so the device ends up as if the
    // agent were gone, at level 512.
    ASSERT_TRUE(host.SetText(d, {kSnmp, kCommunity}, "wrong"));
    ASSERT_TRUE(host.WaitForLevels(12, {64, 32, 512}));
    EXPECT_EQ(host.Text(d, {kStatus}), "Device not responding.");
    ASSERT_TRUE(host.SetText(d, {kSnmp, kCommunity}, "public"));
    // The list holds the levels since the device was made, in order, so the return to 32 is its
    // fourth entry.
    EXPECT_TRUE(host.WaitForLevels(12, {64, 32, 512, 32}));
}

TEST_F(BrevanTest, AgentStoppedThenStartedAgain) {
    SnmpAgent agent;
    START_AGENT(agent);
    void* d = Device("127.0.0.1", 13, agent.Port());
    ASSERT_TRUE(host.WaitForLevels(13, {64, 32}));
    // Nothing is changed on the device from here on: losing the agent and finding it again must
    // come from polling alone.
    agent.Stop();
    ASSERT_TRUE(host.WaitForLevels(13, {64, 32, 512}));
    std::string why;
    // The device keeps its port setting, so the agent has to come back on the same one.
    ASSERT_TRUE(agent.Restart(&why)) << why;
    EXPECT_TRUE(host.WaitForLevels(13, {64, 32, 512, 32}));
    EXPECT_NE(d, nullptr);
}

// (An address routed nowhere: BrevanNetNsTest.)
TEST_F(BrevanTest, UnresolvableNameEndsNotResponding) {
    // The top-level domain .invalid is reserved and does not resolve.
    void* d = Device("no-such-host.invalid", 14, 161);
    EXPECT_TRUE(host.WaitForLevels(14, {64, 512}));
    // Without a resolved address there is nowhere to send, yet the device still reports that it
    // does not respond.
    EXPECT_EQ(Stat(d, kQueriesSent), 0u);
    EXPECT_EQ(host.Text(d, {kSnmp, kTransport}), "Not available");
}

TEST_F(BrevanTest, AnswersWithAnotherIdOrCommunityDoNotCount) {
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    for (auto answer : {SnmpResponder::Answer::WrongId, SnmpResponder::Answer::WrongCommunity}) {
        responder.Configure(answer, 0);
        responder.Clear();
        // A cookie of its own for each round: notes of the first device stay in the host's list
        // and would mix with the second's.
        const unsigned cookie = answer == SnmpResponder::Answer::WrongId ? 21 : 22;
        void* d = Device("127.0.0.1", cookie, responder.Port());
        ASSERT_TRUE(host.WaitForLevels(cookie, {64, 512}));
        // Shows that requests did arrive and were handled, so the zero below means refused answers
        // and not a silent plug-in.
        ASSERT_TRUE(responder.WaitArrivals(3, 20000));
        EXPECT_EQ(Stat(d, kResponses), 0u);
        // Answered as asked, the same device comes back.
        responder.Configure(SnmpResponder::Answer::Normal, 0);
        EXPECT_TRUE(host.WaitForLevels(cookie, {64, 512, 32}));
        // Freed before the next round, so that only one device polls the responder when its answer
        // changes.
        ASSERT_TRUE(host.Free(d));
    }
}

TEST_F(BrevanTest, AnAnswerSentTwiceCountsOnce) {
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    responder.Configure(SnmpResponder::Answer::Twice, 0);
    void* d = Device("127.0.0.1", 23, responder.Port());
    ASSERT_TRUE(host.WaitForLevels(23, {64, 32}));
    // Several answers are needed for the check to mean something: three queries counted double
    // would show as six responses.
    ASSERT_TRUE(BrxHost::WaitUntil([&] { return Stat(d, kResponses) >= 3; }));
    // Responses are read before queries. A poll that slips in between can only raise the larger
    // side, so the comparison cannot fail by timing.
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
    // Finds the position and length of the encoded request id, the one part expected to differ
    // between two requests.
    auto locate = [](Request& r) {
        size_t ce, tag;
        int32_t id;
        return SnmpResponder::Locate(r.bytes.data(), r.bytes.size(), &ce, &tag, &r.idPos, &r.idLen,
                                     &id);
    };

    // Ours first: request ids are random, and their encoded length varies.
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    responder.Configure(SnmpResponder::Answer::Silent, 0);
    hvtest::UdpReceiver receiver;
    ASSERT_TRUE(receiver.Ok());
    Device("127.0.0.1", 31, receiver.Port());
    std::vector<Request> ours;
    // Ten requests give a choice of id lengths: an encoded integer takes only as many bytes as it
    // needs, 127 one byte and 128 two.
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
        // With -d the tool dumps its packets. The columns are 1 and 3 to 7, the ones
        // SystemResultIndex knows, without an instance because GETNEXT finds it.
        auto tool = agent.Tool({"snmpgetnext", "-v1", "-c", "public", "-d", agent.Peer(),
                                "1.3.6.1.2.1.1.1", "1.3.6.1.2.1.1.3", "1.3.6.1.2.1.1.4",
                                "1.3.6.1.2.1.1.5", "1.3.6.1.2.1.1.6", "1.3.6.1.2.1.1.7"});
        Request theirs;
        // Only the first packet sent is kept; the dump also holds the answer.
        for (const auto& p : hvtest::ParseSnmpDump(tool.out + tool.err))
            if (p.sent) {
                theirs.bytes = p.bytes;
                break;
            }
        ASSERT_FALSE(theirs.bytes.empty()) << tool.err;
        ASSERT_TRUE(locate(theirs));
        for (const Request& o : ours) {
            // An id of another length also changes the length fields around it, so such a pair
            // would differ even when the requests mean the same.
            if (o.idLen != theirs.idLen)
                continue;
            std::vector<uint8_t> a = o.bytes, b = theirs.bytes;
            // With both ids blanked, every other byte has to agree: version, community, lengths
            // and the order of the names.
            std::fill(a.begin() + o.idPos, a.begin() + o.idPos + o.idLen, 0);
            std::fill(b.begin() + theirs.idPos, b.begin() + theirs.idPos + theirs.idLen, 0);
            EXPECT_EQ(a, b);
            compared = true;
            break;
        }
    }
    // Guards against passing when no pair with equal id lengths turned up in 20 tries.
    EXPECT_TRUE(compared);
}

TEST_F(BrevanTest, LateAnswerForAFreedDeviceIsIgnored) {
    SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    responder.Configure(SnmpResponder::Answer::Normal, 1); // the retransmission is answered
    void* d = Device("127.0.0.1", 41, responder.Port());
    // The request must have left before the device is freed, otherwise there would be nothing to
    // answer late.
    ASSERT_TRUE(responder.WaitArrivals(1, 20000));
    ASSERT_TRUE(host.Free(d));
    // The library retransmits after 5 s and the answer arrives for nobody.
    ASSERT_TRUE(responder.WaitArrivals(2, 30000));
    void* other = Device("127.0.0.1", 42, responder.Port());
    // Two requests had come in before the second device was made. Waiting for four shows that the
    // module goes on polling after the stray answer.
    ASSERT_TRUE(BrxHost::WaitUntil([&] { return responder.Arrivals().size() >= 4; }, 30000));
    // One level at most, the starting one: the late answer must not lift the freed device to 32.
    EXPECT_TRUE(BrxHost::Levels(host.Notes(), 41).size() <= 1);
    EXPECT_NE(other, nullptr);
}

// Traps sent to the dispatcher's port reach every device of their source
// address.
TEST_F(BrevanTest, TrapsFromTheDevicesAddress) {
    // The port is set only when the environment above found a dispatcher and a folder.
    if (g_traps->port == 0)
        GTEST_SKIP() << "ALERTD32 does not name the trap dispatcher";
    SnmpAgent agent;
    START_AGENT(agent);
    // Cookies 61 and 62 share one address, and each must get every trap; 63 names the same machine
    // in words.
    Device("127.0.0.1", 61, agent.Port());
    void* b = Device("127.0.0.1", 62, agent.Port());
    void* named = Device("localhost", 63, agent.Port());
    ASSERT_TRUE(host.WaitForLevels(61, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(62, {64, 32}));
    ASSERT_TRUE(host.WaitForLevels(63, {64, 32}));
    const std::string to = "127.0.0.1:" + std::to_string(g_traps->port);
    // Text of the latest trap note for a cookie, or empty if none has come. Trap notes are the
    // ones with id 256.
    auto text = [&](int cookie) {
        std::string t;
        for (const auto& n : host.Notes())
            if (n.cookie == cookie && n.id == 256)
                t = n.text;
        return t;
    };
    hvtest::ToolResult r;
    // Sent until it comes through: the dispatcher may still be starting.
    ASSERT_TRUE(BrxHost::WaitUntil(
        [&] {
            // The trap's community differs from the devices' "public" and the trap is still
            // expected to arrive: devices are matched by source address.
            r = agent.Tool({"snmptrap", "-v2c", "-c", "other", to, "", "1.3.6.1.6.3.1.1.5.1"});
            // Exit code 0 only says the datagram was sent. The notes are awaited for a second
            // before the next try.
            return r.exitCode == 0 &&
                   BrxHost::WaitUntil([&] { return !text(61).empty() && !text(62).empty(); }, 1000);
        },
        30000))
        << r.err;
    EXPECT_EQ(text(61), "ColdStart trap received.");
    EXPECT_EQ(text(62), "ColdStart trap received.");
    // The next answered poll brings it back.
    EXPECT_TRUE(host.WaitForLevels(61, {64, 32, 256, 32}));
    EXPECT_EQ(text(63), ""); // by name: the trap's source is the dotted address
    // Each standard trap has its own text, and the last entry, an enterprise OID, checks the text
    // for everything else.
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
        // Notes of earlier traps stay in the list, so the search starts at the count taken before
        // sending.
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
    // For version 1 the arguments are enterprise, agent address, generic type and specific type;
    // generic type 2 is linkDown.
    r = agent.Tool(
        {"snmptrap", "-v1", "-c", "public", to, "1.3.6.1.4.1.8072", "127.0.0.1", "2", "0", ""});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Looked for under cookie 62 this time, the second device at the same address.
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
            // Alternates so that each edit differs from the stored text; an equal one returns
            // early in CommunityChanged and applies nothing. The first round's "publi" already
            // differs from "public".
            value.Set(PROP_SYNTAX_OCTETS, (n % 2) ? "public" : "publi");
            // Called directly and not through host.Call, so the entry points really run on this
            // second thread.
            CProperty* root = host.Brx().GetObjectProperty(d);
            CProperty* item = BrxHost::At(root, {kSnmp, kCommunity});
            if (item != nullptr)
                host.Brx().SetObjectProperty(d, item, &value);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    editor.join();
    // Half of the 300 edits is asked for, which leaves room for edits that do not lead to a query
    // of their own.
    EXPECT_GE(Stat(d, kQueriesSent), 150u); // each change polls at once
    // The last round, n = 299, already left "public", so this only makes the state certain before
    // answers are counted.
    ASSERT_TRUE(host.SetText(d, {kSnmp, kCommunity}, "public"));
    const DWORD before = Stat(d, kResponses);
    // A further answer after all the edits shows that the device still polls with its final
    // community.
    EXPECT_TRUE(BrxHost::WaitUntil([&] { return Stat(d, kResponses) > before; }));
}

// In network namespaces: the plug-in's module thread in "poller", linked
// to "agents" where snmpd and the responder run at addresses of their own.
class BrevanNetNsTest : public BrevanTest {
protected:
    // Replaces the base SetUp, because the host may be loaded only once the namespaces exist. The
    // registry value is not cleared here; devices made by Device get their community explicitly.
    void SetUp() override {
        const std::string missing = hvtest::NetNsMissingRight();
        // Creating namespaces takes rights that an ordinary run may lack, so the test is skipped
        // with the reason.
        if (!missing.empty())
            GTEST_SKIP() << missing;
        std::string error;
        ASSERT_TRUE(poller.Create(&error)) << error;
        ASSERT_TRUE(agents.Create(&error)) << error;
        ASSERT_TRUE(hvtest::NetNs::Link(poller, "198.18.0.1/24", agents, "198.18.0.2/24", &error))
            << error;
        // The agents' own addresses lie outside the link's subnet, so the poller needs a route
        // through the far end.
        ASSERT_TRUE(poller.Ip({"route", "add", "198.18.1.0/24", "via", "198.18.0.2"}, &error))
            << error;
        // Addresses on the loopback device of the agents' namespace, reached by way of that route.
        for (const char* a : {"198.18.1.5/32", "198.18.1.6/32", "198.18.1.7/32"})
            ASSERT_TRUE(agents.Ip({"addr", "add", a, "dev", "lo"}, &error)) << error;
        // Sent out and never answered, not even by an ICMP error.
        ASSERT_TRUE(poller.AddSilentRoute("198.18.8.0/24", &error)) << error;
        bool entered = false;
        // A namespace is a property of a thread, so the switch is made in the hook given to Load.
        // Its result is kept in entered and asserted afterwards.
        ASSERT_TRUE(host.Load("brevan.brx", &error, [&] { entered = hvtest::EnterNetNs(poller); }))
            << error;
        ASSERT_TRUE(entered);
        int code = 0;
        ASSERT_TRUE(host.Startup(&code)) << code;
    }

    // The address becomes part of the system name, so the polled text tells which agent answered.
    SnmpAgent::Options InAgents(const std::string& address, uint16_t port) {
        SnmpAgent::Options o;
        o.address = address;
        o.port = port;
        o.netns = agents.Name();
        o.clients = "default";
        o.sysName = "agent-" + address;
        return o;
    }

    // A net-snmp tool run in the poller's namespace.
    hvtest::ToolResult PollerTool(const SnmpAgent& agent, std::vector<std::string> argv) {
        // The agents' addresses can be reached only from inside, so the command is run through "ip
        // netns exec".
        argv.insert(argv.begin(), {"ip", "netns", "exec", poller.Name()});
        return hvtest::RunProgram(argv, agent.ToolEnv());
    }

    // The address an answer to a datagram sent from the poller to address
    // comes from, or empty.
    std::string AnswerSource(const std::string& address, uint16_t port) {
        // Runs in the poller's namespace, where the socket has to be created to use its routes.
        std::string source;
        poller.RunInside([&] {
            // The socket is left unconnected: a connected one would drop an answer from another
            // source, and that source is what the caller wants to see.
            const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(port);
            inet_pton(AF_INET, address.c_str(), &to.sin_addr);
            // A GETNEXT of sysDescr, community "public", request id 7.
            const uint8_t get[] = {0x30, 0x25, 0x02, 0x01, 0x00, 0x04, 0x06, 'p',  'u',  'b',
                                   'l',  'i',  'c',  0xA1, 0x18, 0x02, 0x01, 0x07, 0x02, 0x01,
                                   0x00, 0x02, 0x01, 0x00, 0x30, 0x0D, 0x30, 0x0B, 0x06, 0x07,
                                   0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x01, 0x05, 0x00};
            sendto(fd, get, sizeof get, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            pollfd p{fd, POLLIN, 0};
            // Gives up after 10 s, which leaves source empty and makes the caller's comparison
            // fail.
            if (poll(&p, 1, 10000) > 0) {
                uint8_t buf[2048];
                sockaddr_in from{};
                socklen_t len = sizeof from;
                if (recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 0)
                    source = inet_ntoa(from.sin_addr);
            }
            close(fd);
        });
        return source;
    }

    hvtest::NetNs poller, agents;
};

// snmpd in its own namespace: polled as on loopback, stopped and started
// again; an address routed into a link where nobody answers gives 512.
TEST_F(BrevanNetNsTest, AgentInANamespaceAndAnAddressRoutedNowhere) {
    SnmpAgent agent(InAgents("198.18.1.5", 161));
    START_AGENT(agent);
    void* d = Device("198.18.1.5", 81, 161);
    // Inside the silent route: packets leave and nothing comes back, not even an error that would
    // end the wait early.
    void* nowhere = Device("198.18.8.1", 82, 161);
    ASSERT_TRUE(host.WaitForLevels(81, {64, 32}));
    const auto value = PollerTool(agent, {"snmpget", "-v1", "-c", "public", "-On", "-Oqv",
                                          agent.Peer(), "1.3.6.1.2.1.1.5.0"});
    EXPECT_EQ(host.Text(d, {kResults, kSysName}), Unquoted(value.out)) << value.err;
    // The literal as well, which ties the answer to the agent at this address.
    EXPECT_EQ(host.Text(d, {kResults, kSysName}), "agent-198.18.1.5");
    EXPECT_EQ(host.Text(d, {kSnmp, kTransport}), "IP/UDP");
    // Confirms the setup itself: the answer comes from the address that was asked.
    EXPECT_EQ(AnswerSource("198.18.1.5", 161), "198.18.1.5");

    // A long limit, since the device has to wait out the library's time-outs for the query and its
    // retry.
    EXPECT_TRUE(host.WaitForLevels(82, {64, 512}, 60000));
    // Unlike an unresolvable name, this address lets queries go out; only the answers are missing.
    EXPECT_GE(Stat(nowhere, kQueriesSent), 1u);
    EXPECT_EQ(Stat(nowhere, kResponses), 0u);

    agent.Stop();
    ASSERT_TRUE(host.WaitForLevels(81, {64, 32, 512}, 60000));
    std::string why;
    ASSERT_TRUE(agent.Restart(&why)) << why;
    EXPECT_TRUE(host.WaitForLevels(81, {64, 32, 512, 32}, 60000));
}

// The responder at addresses of its own: answers leave from the address
// asked (also when it serves every address); a late answer within the
// time-out counts; one for a device freed meanwhile counts for nobody.
TEST_F(BrevanNetNsTest, ResponderAtChosenAddressesAnsweringLate) {
    std::unique_ptr<SnmpResponder> chosen, every;
    // A socket belongs to the namespace it was created in. The responders are built inside and
    // held by pointer, so they can be used from outside afterwards.
    agents.RunInside([&] {
        chosen = std::make_unique<SnmpResponder>("198.18.1.6", 161);
        // Bound to every address, so it takes another port than the responder above, which already
        // holds 161 on its own address.
        every = std::make_unique<SnmpResponder>("0.0.0.0", 1161);
    });
    ASSERT_TRUE(chosen->Ok());
    ASSERT_TRUE(every->Ok());
    EXPECT_EQ(AnswerSource("198.18.1.6", 161), "198.18.1.6");
    EXPECT_EQ(AnswerSource("198.18.1.7", 1161), "198.18.1.7");
    // The same responder asked at a second address: the source must follow the question and not be
    // fixed to one interface.
    EXPECT_EQ(AnswerSource("198.18.0.2", 1161), "198.18.0.2");

    // The library waits 5 s for an answer: one 3 s late still counts
    // (polled every 10 s, so that the next poll does not come first).
    chosen->Clear();
    // 3 s stays under the library's 5 s wait, so this answer is late but still valid.
    chosen->SetDelay(3000);
    void* late = Device("198.18.1.6", 91, 161);
    // Device sets an interval of 1 s; it is raised here before the delayed answer can arrive.
    ASSERT_TRUE(host.SetUInt(late, {kPoll, kInterval}, 10));
    ASSERT_TRUE(host.WaitForLevels(91, {64, 32}, 60000));
    EXPECT_GE(Stat(late, kResponses), 1u);
    // Removed so that the rest of the test deals with the other responder only.
    ASSERT_TRUE(host.Free(late));

    // Freed while its answer is on the way.
    every->SetDelay(2000);
    every->Clear();
    void* freed = Device("198.18.1.7", 92, 1161);
    // Once the request is in, its answer is 2 s away, which leaves time to free the device first.
    ASSERT_TRUE(every->WaitArrivals(1, 20000));
    ASSERT_TRUE(host.Free(freed));
    // The arrival time plus the 2000 ms delay and 500 ms to spare: after this moment the stray
    // answer has been sent.
    const auto answered = every->Arrivals().back().at + std::chrono::milliseconds(2500);
    every->SetDelay(0);
    // Made at the same address and port, so the stray answer arrives while a live device is
    // polling that very place.
    void* other = Device("198.18.1.7", 93, 1161);
    ASSERT_TRUE(host.WaitForLevels(93, {64, 32}, 60000));
    ASSERT_TRUE(
        BrxHost::WaitUntil([&] { return std::chrono::steady_clock::now() > answered; }, 10000));
    // Counted only after the stray answer's time has passed: the new device must go on getting
    // answers of its own.
    const DWORD before = Stat(other, kResponses);
    EXPECT_TRUE(BrxHost::WaitUntil([&] { return Stat(other, kResponses) > before; }));
    // The freed device may have reported its starting level, but never 32, the level of an
    // answered poll.
    for (DWORD level : BrxHost::Levels(host.Notes(), 92))
        EXPECT_NE(level, 32u);
}

} // namespace
