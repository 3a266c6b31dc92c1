// The codec against net-snmp: what snmpget, snmpgetnext, snmpbulkget,
// snmpset, snmptrap and snmpinform send and what snmpd answers (started by
// the test on a loopback port) decodes to the values the tools report, and
// encodes back to the same bytes. Our own encodings are sent to snmpd and
// answered.
//
// With CORVEL32_WRITE_CAPTURES=<folder> the packets are also written there
// (the committed captures in tests/data were made that way).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "message_util.h"
#include "testing/snmpd.h"

using namespace corvel32;
using namespace corvel32::test;

namespace {

// The system group of MIB-2, without object or instance.
const std::vector<uint32_t> kSys = {1, 3, 6, 1, 2, 1, 1};

// The scalar's only instance is .0, so Sys(5) is 1.3.6.1.2.1.1.5.0, sysName.0.
std::vector<uint32_t> Sys(uint32_t item) {
    auto o = kSys;
    o.insert(o.end(), {item, 0});
    return o;
}

// The form the command line tools take, without a leading dot; an empty OID gives an empty string.
std::string Dotted(const std::vector<uint32_t>& oid) {
    std::string s;
    for (size_t i = 0; i < oid.size(); ++i)
        s += (i ? "." : "") + std::to_string(oid[i]);
    return s;
}

// Does nothing unless the variable names a folder. An earlier capture of the same name is
// overwritten.
void WriteCapture(const std::string& name, const Bytes& bytes) {
    const char* dir = std::getenv("CORVEL32_WRITE_CAPTURES");
    if (!dir || !*dir)
        return;
    std::ofstream f(std::string(dir) + "/" + name + ".bin", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// One request over a socket of our own; the answer, or empty after 10 s.
Bytes Exchange(uint16_t port, const Bytes& request) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes reply;
    if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&sa),
               sizeof(sa)) == static_cast<ssize_t>(request.size())) {
        // UDP may lose the request or the answer, so the wait has a limit instead of blocking in
        // recv.
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) > 0) {
            // Larger than any UDP payload, so recv cannot cut an answer short.
            uint8_t buf[65536];
            ssize_t n = recv(fd, buf, sizeof(buf), 0);
            if (n > 0)
                reply.assign(buf, buf + n);
        }
    }
    close(fd);
    return reply;
}

// One snmpd serves the whole suite, while each test gets a session of its own. What a test sets in
// the agent can therefore still be there for the next one.
class NetSnmpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        hvtest::SnmpAgent::Options o;
        o.fixedContactAndLocation = false; // so that SET may change sysContact
        agent = new hvtest::SnmpAgent(o);
        std::string why;
        // A failed start is only recorded here; SetUp then fails each test with the reason.
        started = agent->Start(&why);
        startError = why;
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    void SetUp() override {
        // A fatal failure in SetUp makes gtest skip the test body, so no test talks to an agent
        // that did not start.
        ASSERT_TRUE(started) << startError;
        s = CSnmpSession::Create();
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped early, and then there is no session.
        if (s)
            s->Close();
    }

    // Decodes a packet, checks that it encodes back to the same bytes, and
    // hands out the decoded message.
    Decoded RoundTrip(const Bytes& packet, const char* what) {
        SCOPED_TRACE(what);
        Decoded d = DecodeMessage(s.get(), packet);
        EXPECT_EQ(d.err, 0u);
        if (d.err)
            return d;
        Bytes again;
        // Copies just the Message part: type, request id, a and b, community and varbinds are what
        // the encoder needs.
        Message m = d;
        m.mode = d.srcMode;
        // DecodeMessage leaves agentAddr at 0. An SNMPv1 trap carries this address in its PDU, so
        // without the line the bytes would differ.
        if (d.type == SNMP_PDU_TRAP && d.srcVersion == 1)
            m.agentAddr = htonl(INADDR_LOOPBACK); // the tools say 127.0.0.1
        EXPECT_EQ(EncodeMessage(s.get(), m, &again), 0u);
        // Stricter than comparing values: another length form or integer width for the same value
        // fails here too.
        EXPECT_EQ(again, packet);
        return d;
    }

    // Runs a tool with -d against the agent (or another peer) and hands out
    // the request it sent and the reply it got, both round-tripped.
    void RunDumped(std::vector<std::string> argv, const std::string& capture, Decoded* request,
                   Decoded* reply, const std::string& peer = "") {
        // argv[0] is the tool, so the options go right behind it: snmpget -v 1 becomes snmpget -d
        // -On -v 1. The -d makes the tool dump its packets and -On makes it print OIDs as numbers.
        argv.insert(argv.begin() + 1, "-d");
        argv.insert(argv.begin() + 2, "-On");
        // PEER stands where the address belongs, since the agent's port is known only at run time.
        for (auto& a : argv)
            if (a == "PEER")
                a = peer.empty() ? agent->Peer() : peer;
        hvtest::ToolResult r = agent->Tool(argv);
        auto packets = hvtest::ParseSnmpDump(r.err + r.out);
        // An ASSERT leaves only this function. The calling test goes on with request and reply as
        // they were, so its own size checks must come before it indexes varbinds.
        ASSERT_GE(packets.size(), reply ? 2u : 1u) << r.err << r.out;
        ASSERT_TRUE(packets[0].sent);
        *request = RoundTrip(packets[0].bytes, "request");
        WriteCapture(capture + "-request", packets[0].bytes);
        // Traps get no answer; their callers pass a null reply and one packet is enough.
        if (reply) {
            ASSERT_FALSE(packets[1].sent);
            *reply = RoundTrip(packets[1].bytes, "reply");
            WriteCapture(capture + "-response", packets[1].bytes);
            // The request id is what pairs an SNMP answer with its request.
            EXPECT_EQ(reply->reqId, request->reqId);
        }
    }

    // Static because SetUpTestSuite and TearDownTestSuite run without a fixture object.
    static hvtest::SnmpAgent* agent;
    static bool started;
    static std::string startError;
    CRef<CSnmpSession> s;
};

hvtest::SnmpAgent* NetSnmpTest::agent = nullptr;
bool NetSnmpTest::started = false;
std::string NetSnmpTest::startError;

} // namespace

// Runs the same queries as SNMPv1 and SNMPv2c. The values must not depend on the version; only the
// version decoded from the request does.
TEST_F(NetSnmpTest, SystemGroupGetAndGetNext) {
    const auto& opt = agent->Opts();
    for (const char* version : {"1", "2c"}) {
        SCOPED_TRACE(version);
        // Index 1 of "1" is its terminating null, and of "2c" it is the c.
        bool v2 = version[1] == 'c';
        std::string tag = v2 ? "v2c" : "v1";
        Decoded req, rep;
        std::vector<std::string> get = {"snmpget", "-v", version, "-c", "public", "PEER"};
        for (uint32_t i = 1; i <= 7; ++i)
            get.push_back(Dotted(Sys(i)));
        RunDumped(get, "get-sys-" + tag, &req, &rep);
        EXPECT_EQ(req.type, SNMP_PDU_GET);
        EXPECT_EQ(req.community, "public");
        EXPECT_EQ(req.srcVersion, v2 ? 2 : 1);
        ASSERT_EQ(req.vbs.size(), 7u);
        // A GET names its variables and sends NULL for each value.
        EXPECT_EQ(req.vbs[4], (VB{Sys(5), N()}));
        EXPECT_EQ(rep.type, SNMP_PDU_RESPONSE);
        EXPECT_EQ(rep.status, 0);
        ASSERT_EQ(rep.vbs.size(), 7u);
        EXPECT_EQ(rep.vbs[0], (VB{Sys(1), Text(opt.sysDescr)}));
        // The sysObjectID that net-snmp reports on Linux.
        EXPECT_EQ(rep.vbs[1], (VB{Sys(2), O({1, 3, 6, 1, 4, 1, 8072, 3, 2, 10})}));
        // The uptime moves on between runs, so only its syntax is checked.
        EXPECT_EQ(rep.vbs[2].val.syntax, uint32_t(SNMP_SYNTAX_TIMETICKS));
        EXPECT_EQ(rep.vbs[4], (VB{Sys(5), Text(opt.sysName)}));
        EXPECT_EQ(rep.vbs[6], (VB{Sys(7), I(SNMP_SYNTAX_INT, 72)}));

        // GETNEXT of the six system-group names (without their instance).
        std::vector<std::string> next = {"snmpgetnext", "-v", version, "-c", "public", "PEER"};
        for (uint32_t i = 1; i <= 6; ++i)
            next.push_back(Dotted({1, 3, 6, 1, 2, 1, 1, i}));
        RunDumped(next, "getnext-sys-" + tag, &req, &rep);
        EXPECT_EQ(req.type, SNMP_PDU_GETNEXT);
        ASSERT_EQ(rep.vbs.size(), 6u);
        // GETNEXT of 1.3.6.1.2.1.1.5 steps to its first instance, 1.3.6.1.2.1.1.5.0, so the value
        // is the one the GET returned.
        EXPECT_EQ(rep.vbs[4], (VB{Sys(5), Text(opt.sysName)}));
    }
}

TEST_F(NetSnmpTest, BulkOfInterfaceRows) {
    Decoded req, rep;
    // -Cn1 makes the first name a non-repeater, and -Cr9 asks for nine rounds of the others.
    std::vector<std::string> argv = {"snmpbulkget", "-v2c", "-c",   "public",
                                     "-Cn1",        "-Cr9", "PEER", Dotted(Sys(3))};
    // With the ifHCInOctets column added below there are eight repeating names, so an answer holds
    // at most 1 + 8 * 9 = 73 varbinds.
    for (uint32_t col : {1u, 2u, 3u, 5u, 6u, 10u, 9u})
        argv.push_back(Dotted({1, 3, 6, 1, 2, 1, 2, 2, 1, col}));
    argv.push_back("1.3.6.1.2.1.31.1.1.1.6"); // ifHCInOctets
    RunDumped(argv, "bulk-if-v2c", &req, &rep);
    EXPECT_EQ(req.type, SNMP_PDU_GETBULK);
    EXPECT_EQ(req.nonRep, 1);
    EXPECT_EQ(req.maxRep, 9);
    EXPECT_EQ(rep.type, SNMP_PDU_RESPONSE);
    // The answer starts with the non-repeater at 0. The first round follows at 1 to 8 in the order
    // of the request, so 1 is ifIndex, 2 is ifDescr and 8 is ifHCInOctets. Later rounds may be
    // missing, as an agent can shorten a bulk answer.
    ASSERT_GT(rep.vbs.size(), 8u);
    // ifIndex.1 is the loopback interface; its ifHCInOctets is a Counter64.
    EXPECT_EQ(rep.vbs[1], (VB{{1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1}, I(SNMP_SYNTAX_INT, 1)}));
    EXPECT_EQ(rep.vbs[2], (VB{{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 1}, Text("lo")}));
    EXPECT_EQ(rep.vbs[8].name, (std::vector<uint32_t>{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1}));
    EXPECT_EQ(rep.vbs[8].val.syntax, uint32_t(SNMP_SYNTAX_CNTR64));

    // The same GETBULK encoded by us for an SNMPv1 agent goes as GETNEXT:
    // one varbind back per name.
    Message m;
    m.mode = SNMPAPI_UNTRANSLATED_V1;
    m.type = SNMP_PDU_GETBULK;
    m.reqId = 4711;
    m.a = 0;
    // Nine rounds of two names could bring 18 varbinds in SNMPv2c; the two checked below show that
    // the repetitions were not sent.
    m.b = 9;
    m.vbs = {{{1, 3, 6, 1, 2, 1, 2, 2, 1, 2}, N()}, {{1, 3, 6, 1, 2, 1, 2, 2, 1, 3}, N()}};
    Bytes msg;
    ASSERT_EQ(EncodeMessage(s.get(), m, &msg), 0u);
    Decoded d = DecodeMessage(s.get(), Exchange(agent->Port(), msg));
    ASSERT_EQ(d.err, 0u);
    EXPECT_EQ(d.reqId, 4711);
    ASSERT_EQ(d.vbs.size(), 2u);
    EXPECT_EQ(d.vbs[0], (VB{{1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 1}, Text("lo")}));
}

// The same kind of miss is reported in two ways: SNMPv1 fails the whole request with an error
// status and index, while SNMPv2c succeeds and marks each varbind.
TEST_F(NetSnmpTest, ErrorsAndExceptions) {
    Decoded req, rep;
    // SNMPv1: a missing instance is noSuchName at index 1.
    RunDumped({"snmpget", "-v1", "-c", "public", "PEER", "1.3.6.1.2.1.1.99.0"}, "get-missing-v1",
              &req, &rep);
    EXPECT_EQ(rep.status, SNMP_ERROR_NOSUCHNAME);
    EXPECT_EQ(rep.index, 1);
    // SNMPv2c: the exceptions come back as values.
    RunDumped(
        {"snmpget", "-v2c", "-c", "public", "PEER", "1.3.6.1.2.1.1.99.0", "1.3.6.1.2.1.1.5.1"},
        "get-missing-v2c", &req, &rep);
    EXPECT_EQ(rep.status, 0);
    ASSERT_EQ(rep.vbs.size(), 2u);
    // The system group has no object 99, so the object itself is missing. The second name is
    // sysName with instance 1, where the object exists but has only instance 0.
    EXPECT_EQ(rep.vbs[0].val, N(SNMP_SYNTAX_NOSUCHOBJECT));
    EXPECT_EQ(rep.vbs[1].val, N(SNMP_SYNTAX_NOSUCHINSTANCE));
    RunDumped({"snmpgetnext", "-v2c", "-c", "public", "PEER", "1.4"}, "getnext-end-v2c", &req,
              &rep);
    ASSERT_EQ(rep.vbs.size(), 1u);
    // 1.4 sorts behind everything under 1.3, where the agent's objects are, so there is no next
    // name.
    EXPECT_EQ(rep.vbs[0].val, N(SNMP_SYNTAX_ENDOFMIBVIEW));
}

// Changes sysContact through the tool and reads it back with our own requests. The shared agent
// may keep the new value, and the other tests here do not compare sysContact.
TEST_F(NetSnmpTest, SetWithTheWriteCommunity) {
    Decoded req, rep;
    RunDumped({"snmpset", "-v2c", "-c", "private", "PEER", Dotted(Sys(4)), "s", "noc@example.net"},
              "set-contact-v2c", &req, &rep);
    EXPECT_EQ(req.type, SNMP_PDU_SET);
    // at() throws if RunDumped stopped early and left the list empty, where [] would read past its
    // end.
    EXPECT_EQ(req.vbs.at(0), (VB{Sys(4), Text("noc@example.net")}));
    EXPECT_EQ(rep.status, 0);

    // Our own GET, SNMPv1 and SNMPv2c, sees the new value.
    for (uint32_t mode : {SNMPAPI_UNTRANSLATED_V1, SNMPAPI_UNTRANSLATED_V2}) {
        Message m;
        m.mode = mode;
        // Close to the largest signed 32-bit number, so the id needs all four bytes on the way out
        // and back.
        m.reqId = 0x7FFFFFF0;
        m.vbs = {{Sys(4), N()}, {Sys(7), N()}};
        Bytes msg;
        ASSERT_EQ(EncodeMessage(s.get(), m, &msg), 0u);
        Decoded d = DecodeMessage(s.get(), Exchange(agent->Port(), msg));
        ASSERT_EQ(d.err, 0u) << mode;
        EXPECT_EQ(d.reqId, 0x7FFFFFF0);
        // The two mode constants have the same numbers as the versions the decoder reports, 1 and
        // 2.
        EXPECT_EQ(d.srcVersion, int(mode));
        ASSERT_EQ(d.vbs.size(), 2u);
        EXPECT_EQ(d.vbs[0].val, Text("noc@example.net"));
        EXPECT_EQ(d.vbs[1].val, I(SNMP_SYNTAX_INT, 72));
    }
}

// Each trap is checked twice: the dump of what snmptrap sent must round-trip, and the datagram
// that reached the sink must decode to the SNMPv2 form, whichever version it was sent in.
TEST_F(NetSnmpTest, TrapsFromSnmptrap) {
    // The sink exists before any tool runs, so a trap cannot arrive at a port nobody listens on.
    hvtest::UdpReceiver sink;
    ASSERT_TRUE(sink.Ok());
    std::string to = "127.0.0.1:" + std::to_string(sink.Port());
    const std::vector<uint32_t> ent = {1, 3, 6, 1, 4, 1, 99999};
    const std::vector<uint32_t> ifIndex1 = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1};
    const std::vector<uint32_t> ifDescr1 = {1, 3, 6, 1, 2, 1, 2, 2, 1, 2, 1};
    std::vector<uint32_t> specific17 = ent;
    // An enterprise-specific SNMPv1 trap gets the name enterprise.0.specific, here
    // 1.3.6.1.4.1.99999.0.17.
    specific17.insert(specific17.end(), {0, 0, 17});
    struct Case {
        std::string capture;
        std::vector<std::string> argv;
        // The snmpTrapOID expected after decoding. Generic SNMPv1 traps map to
        // 1.3.6.1.6.3.1.1.5.(generic + 1), so linkDown, generic 2, ends in 5.3.
        std::vector<uint32_t> trapOid;
        // Set for the SNMPv1 cases: their enterprise field has no other place in the SNMPv2 form
        // and comes as a last varbind, snmpTrapEnterprise.0.
        bool enterpriseLast;
    } cases[] = {
        {"trap-v1-linkdown",
         {"snmptrap", "-v1", "-c", "public", "PEER", Dotted(ent), "127.0.0.1", "2", "0", "12345",
          Dotted(ifIndex1), "i", "1", Dotted(ifDescr1), "s", "lo"},
         {1, 3, 6, 1, 6, 3, 1, 1, 5, 3},
         true},
        {"trap-v1",
         {"snmptrap",
          "-v1",
          "-c",
          "public",
          "PEER",
          Dotted(ent),
          "127.0.0.1",
          "6",
          "17",
          "12345",
          Dotted(ifIndex1),
          "i",
          "1",
          Dotted(ifDescr1),
          "s",
          "lo",
          "1.3.6.1.2.1.1.5.0",
          "s",
          "corvel-test",
          "1.3.6.1.2.1.1.3.0",
          "t",
          "12345"},
         specific17,
         true},
        {"trap-v2c",
         {"snmptrap", "-v2c", "-c", "public", "PEER", "12345", "1.3.6.1.6.3.1.1.5.4",
          Dotted(ifIndex1), "i", "1", Dotted(ifDescr1), "s", "lo", "1.3.6.1.2.1.2.2.1.7.1", "i",
          "1", "1.3.6.1.2.1.2.2.1.8.1", "i", "1"},
         {1, 3, 6, 1, 6, 3, 1, 1, 5, 4},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        Decoded trap;
        RunDumped(c.argv, c.capture, &trap, nullptr, to);
        Bytes arrived;
        ASSERT_TRUE(sink.Receive(&arrived, 10000));
        Decoded d = DecodeMessage(s.get(), arrived);
        ASSERT_EQ(d.err, 0u);
        EXPECT_EQ(d.type, SNMP_PDU_TRAP);
        // The uptime and the trap OID come first, then the two interface varbinds that all three
        // cases send.
        ASSERT_GE(d.vbs.size(), 4u);
        // For SNMPv1 this comes from the trap's timestamp field, for SNMPv2c from the first
        // varbind of the packet.
        EXPECT_EQ(d.vbs[0], (VB{{1, 3, 6, 1, 2, 1, 1, 3, 0}, I(SNMP_SYNTAX_TIMETICKS, 12345)}));
        EXPECT_EQ(d.vbs[1], (VB{{1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0}, O(c.trapOid)}));
        EXPECT_EQ(d.vbs[2], (VB{ifIndex1, I(SNMP_SYNTAX_INT, 1)}));
        EXPECT_EQ(d.vbs[3], (VB{ifDescr1, Text("lo")}));
        if (c.enterpriseLast) {
            EXPECT_EQ(d.vbs.back(), (VB{{1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0}, O(ent)}));
        }
    }
}

// Plays the receiving side of an inform: the tool succeeds only if it accepts the RESPONSE that
// our codec encoded.
TEST_F(NetSnmpTest, InformIsAnswered) {
    hvtest::UdpReceiver sink;
    ASSERT_TRUE(sink.Ok());
    std::string to = "127.0.0.1:" + std::to_string(sink.Port());
    hvtest::ToolResult result;
    // snmpinform waits for its answer before it exits, so it runs beside the code that answers it.
    std::thread tool([&] {
        // No retries and a 15 s timeout, so one datagram is sent and one answer has to do.
        result = agent->Tool({"snmpinform", "-d", "-v2c", "-c", "public", "-r", "0", "-t", "15", to,
                              "12345", "1.3.6.1.6.3.1.1.5.1", "1.3.6.1.2.1.1.5.0", "s", "corvel"});
    });
    Bytes arrived;
    uint16_t port = 0;
    // The answer must go to the port the inform came from, which the sink reports here.
    bool got = sink.Receive(&arrived, 15000, &port);
    if (got) {
        WriteCapture("inform-v2c", arrived);
        Decoded d = DecodeMessage(s.get(), arrived);
        EXPECT_EQ(d.err, 0u);
        EXPECT_TRUE(d.inform);
        EXPECT_EQ(d.type, SNMP_PDU_INFORM);
        // The answer: the same varbinds in a RESPONSE with the same id.
        Message m = d;
        m.mode = d.srcMode;
        // Only the type changes. The request id and the varbinds stay those of the inform, as the
        // protocol asks.
        m.type = SNMP_PDU_RESPONSE;
        Bytes answer;
        EXPECT_EQ(EncodeMessage(s.get(), m, &answer), 0u);
        // The answer leaves from a new socket, so its source port is not the one the inform was
        // sent to; the tool still has to match it.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
        close(fd);
    }
    // Joined before any ASSERT can return, since destroying a joinable std::thread ends the
    // process. Only after the join may result be read, as the thread writes it.
    tool.join();
    ASSERT_TRUE(got) << result.err;
    EXPECT_EQ(result.exitCode, 0) << result.err; // snmpinform took our RESPONSE
}
