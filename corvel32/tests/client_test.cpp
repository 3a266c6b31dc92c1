// c32client, a manager on the library's exports alone, against net-snmp's
// agent in the three notification modes and both versions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/snmpd.h"

namespace {

// The value stays as text, just as the client printed it, so that it can be compared directly with
// what snmpget prints.
struct Vb {
    std::string oid;
    int syntax = 0;
    std::string value;
};

// The defaults describe a run that printed nothing usable: neither a reply nor a timeout. Tests
// check one of the two flags first and show raw when it is not set.
struct Result {
    int exitCode = -1;
    bool reply = false;
    int type = 0, status = 0, index = 0, version = 0;
    std::vector<Vb> vbs;
    bool timeout = false;
    long timeoutMs = 0;
    unsigned queued = 0;
    std::string raw;
};

// Goes by the first word of each line and skips lines it doesn't know. Standard error is not
// parsed; it goes into raw alone, for failure messages.
Result Parse(const hvtest::ToolResult& r) {
    Result out;
    out.exitCode = r.exitCode;
    out.raw = r.out + r.err;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("reply ", 0) == 0) {
            out.reply = true;
            unsigned count = 0;
            std::sscanf(line.c_str(), "reply type=%d status=%d index=%d version=%d count=%u",
                        &out.type, &out.status, &out.index, &out.version, &count);
        } else if (line.rfind("vb ", 0) == 0) {
            Vb vb;
            // In "vb 1.3.6.1.2.1.1.5.0 4 corvel-test" the name starts at 3, a is the space behind
            // it and b the space behind the syntax. All that follows b is the value, so it may
            // hold spaces itself.
            size_t a = line.find(' ', 3);
            size_t b = line.find(' ', a + 1);
            vb.oid = line.substr(3, a - 3);
            // Without a second space b is npos; the count is then huge, substr stops at the end of
            // the line, and the value below is empty.
            vb.syntax = std::atoi(line.substr(a + 1, b - a - 1).c_str());
            vb.value = b == std::string::npos ? "" : line.substr(b + 1);
            out.vbs.push_back(vb);
        } else if (line.rfind("timeout ", 0) == 0) {
            out.timeout = true;
            long id = 0;
            std::sscanf(line.c_str(), "timeout id=%ld ms=%ld queued=%u", &id, &out.timeoutMs,
                        &out.queued);
        }
    }
    return out;
}

const char* kModes[] = {"window", "thread", "callback"};

class ClientTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        hvtest::SnmpAgent::Options o;
        o.fixedContactAndLocation = false; // so that SET may change sysContact
        agent = new hvtest::SnmpAgent(o);
        // A failure can't stop the tests from here in a readable way, so the result and its text
        // are kept for SetUp to assert.
        started = agent->Start(&startError);
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    // A fatal failure here keeps the test body from running, so a missing agent shows its start
    // error instead of a row of client timeouts.
    void SetUp() override { ASSERT_TRUE(started) << startError; }

    static Result Run(const std::string& mode, int version, const std::string& community,
                      const std::string& op, std::vector<std::string> args) {
        // An unset variable is recorded as a failure, and the fallback name keeps a null pointer
        // out of the std::string built below.
        const char* client = std::getenv("C32CLIENT");
        EXPECT_NE(client, nullptr);
        std::vector<std::string> argv = {client ? client : "c32client",
                                         mode,
                                         std::to_string(version),
                                         community,
                                         agent->Peer(),
                                         op};
        argv.insert(argv.end(), args.begin(), args.end());
        return Parse(hvtest::RunProgram(argv, {}, 60000));
    }
    // The value snmpget prints for an instance (quotes taken off).
    static std::string NetSnmpValue(int version, const std::string& oid) {
        // The output options make net-snmp print the bare value: numeric OIDs, no name or type,
        // time ticks and enumerations as plain numbers. The client's text can then be compared
        // without any parsing.
        hvtest::ToolResult r =
            agent->Tool({"snmpget", version == 1 ? "-v1" : "-v2c", "-c", "public", "-On", "-Oqv",
                         "-Ot", "-Oe", agent->Peer(), oid});
        std::string v = r.out;
        // Line ends go first, because the quote check looks at the last character.
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r'))
            v.pop_back();
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
            v = v.substr(1, v.size() - 2);
        // With -On an OID value such as sysObjectID begins with a dot, which the client does not
        // print.
        if (!v.empty() && v.front() == '.')
            v = v.substr(1);
        return v;
    }

    // One agent serves the whole suite, so a sysContact written by one test is still there for
    // those that run later.
    static hvtest::SnmpAgent* agent;
    static bool started;
    static std::string startError;
};

hvtest::SnmpAgent* ClientTest::agent = nullptr;
bool ClientTest::started = false;
std::string ClientTest::startError;

TEST_F(ClientTest, GetNextSystemGroup) {
    // The names lack the instance, so GETNEXT on 1.3.6.1.2.1.1.5 must step to 1.3.6.1.2.1.1.5.0.
    const char* items[] = {"1", "2", "3", "5", "6", "7"};
    for (const char* mode : kModes) {
        for (int version : {1, 2}) {
            SCOPED_TRACE(std::string(mode) + " v" + std::to_string(version));
            std::vector<std::string> names;
            for (const char* i : items)
                names.push_back(std::string("1.3.6.1.2.1.1.") + i);
            Result r = Run(mode, version, "public", "getnext", names);
            ASSERT_TRUE(r.reply) << r.raw;
            EXPECT_EQ(r.type, 0xA2);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.version, version);
            ASSERT_EQ(r.vbs.size(), std::size(items));
            for (size_t k = 0; k < std::size(items); ++k) {
                std::string inst = names[k] + ".0";
                EXPECT_EQ(r.vbs[k].oid, inst);
                if (k == 2) { // sysUpTime: moving; only its kind and size
                    EXPECT_EQ(r.vbs[k].syntax, 67);
                    EXPECT_GT(std::stoul(r.vbs[k].value), 0ul);
                    continue;
                }
                EXPECT_EQ(r.vbs[k].value, NetSnmpValue(version, inst)) << inst;
            }
            // These indexes count positions in items, not arcs: 3 is "5", sysName, and 5 is "7",
            // sysServices.
            EXPECT_EQ(r.vbs[3].value, "corvel-test");
            EXPECT_EQ(r.vbs[5].value, "72");
        }
    }
}

TEST_F(ClientTest, MissingInstancesAndTheEndOfTheView) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        Result v1 = Run(mode, 1, "public", "get", {"1.3.6.1.2.1.1.5.1"});
        ASSERT_TRUE(v1.reply) << v1.raw;
        // SNMPv1 has no exception values, so a missing instance fails the whole request:
        // noSuchName (2), with an index that counts from 1.
        EXPECT_EQ(v1.status, 2);
        EXPECT_EQ(v1.index, 1);
        Result v2 = Run(mode, 2, "public", "get", {"1.3.6.1.2.1.1.5.1", "1.3.6.1.2.1.1.99.0"});
        ASSERT_TRUE(v2.reply) << v2.raw;
        EXPECT_EQ(v2.status, 0);
        ASSERT_EQ(v2.vbs.size(), 2u);
        // SNMPv2c answers each name by itself. sysName exists but has no instance 1, hence
        // noSuchInstance (129); arc 99 is no object at all, hence noSuchObject (128).
        EXPECT_EQ(v2.vbs[0].syntax, 129);
        EXPECT_EQ(v2.vbs[1].syntax, 128);
        // Nothing sorts after the name "2" in the agent's view, so the answer is endOfMibView
        // (130).
        Result end = Run(mode, 2, "public", "getnext", {"2"});
        ASSERT_TRUE(end.reply) << end.raw;
        ASSERT_EQ(end.vbs.size(), 1u);
        EXPECT_EQ(end.vbs[0].syntax, 130);
    }
}

TEST_F(ClientTest, GetBulkOnTheInterfaceTable) {
    for (const char* mode : kModes) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args = {
            "-n", "1", "-m", "10", "1.3.6.1.2.1.1.3", "1.3.6.1.2.1.2.2.1.2"};
        Result v2 = Run(mode, 2, "public", "getbulk", args);
        ASSERT_TRUE(v2.reply) << v2.raw;
        EXPECT_EQ(v2.vbs.size(), 11u) << "one non-repeater and ten repetitions";
        EXPECT_EQ(v2.vbs[0].oid, "1.3.6.1.2.1.1.3.0");
        // Just the first repetition is sure to lie in the column: with fewer than ten interfaces
        // the walk runs on into what follows it.
        EXPECT_EQ(v2.vbs[1].oid.rfind("1.3.6.1.2.1.2.2.1.2.", 0), 0u);
        // To an SNMPv1 entity the same PDU goes as GETNEXT: one per name.
        Result v1 = Run(mode, 1, "public", "getbulk", args);
        ASSERT_TRUE(v1.reply) << v1.raw;
        EXPECT_EQ(v1.version, 1);
        EXPECT_EQ(v1.status, 0);
        ASSERT_EQ(v1.vbs.size(), 2u);
        EXPECT_EQ(v1.vbs[1].oid.rfind("1.3.6.1.2.1.2.2.1.2.", 0), 0u);
    }
}

TEST_F(ClientTest, SetSysContact) {
    // Each of the six runs writes its own text, ops-1 to ops-6, so a value left by the run before
    // can't make a failed SET look good.
    int n = 0;
    for (const char* mode : kModes) {
        for (int version : {1, 2}) {
            SCOPED_TRACE(std::string(mode) + " v" + std::to_string(version));
            std::string text = "ops-" + std::to_string(++n) + "@example.net";
            Result ok = Run(mode, version, "private", "set", {"-s", text, "1.3.6.1.2.1.1.4.0"});
            ASSERT_TRUE(ok.reply) << ok.raw;
            EXPECT_EQ(ok.status, 0);
            EXPECT_EQ(NetSnmpValue(2, "1.3.6.1.2.1.1.4.0"), text);
            Result ro = Run(mode, version, "public", "set", {"-s", "nope", "1.3.6.1.2.1.1.4.0"});
            ASSERT_TRUE(ro.reply) << ro.raw;
            // The error code for a refused SET depends on the version, so any code but 0 will do.
            EXPECT_NE(ro.status, 0);
            EXPECT_EQ(NetSnmpValue(2, "1.3.6.1.2.1.1.4.0"), text) << "the value is kept";
        }
    }
}

TEST_F(ClientTest, WrongCommunityTimesOut) {
    for (const char* mode : kModes) {
        for (int version : {1, 2}) {
            SCOPED_TRACE(std::string(mode) + " v" + std::to_string(version));
            // The agent drops a request with an unknown community without an answer. Here -t 20 is
            // 200 ms, in hundredths of a second, and -r 2 adds two copies to the first: 3 x 200 =
            // 600 ms.
            Result r =
                Run(mode, version, "wrongpw", "get", {"-t", "20", "-r", "2", "1.3.6.1.2.1.1.5.0"});
            ASSERT_TRUE(r.timeout) << r.raw;
            EXPECT_FALSE(r.reply);
            // Three copies 200 ms apart, the timeout 600 ms after the first.
            EXPECT_GE(r.timeoutMs, 590);
            EXPECT_LT(r.timeoutMs, 3000);
            // This 8 is the number of SNMPAPI_NOOP, not a count of messages.
            EXPECT_EQ(r.queued, 8u) << "nothing is queued for a timeout";
        }
    }
}

} // namespace
