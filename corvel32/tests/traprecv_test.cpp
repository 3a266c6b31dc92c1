// Trap reception end to end: c32trapclient processes (the first starts the
// dispatcher) receive what net-snmp's snmptrap and snmpinform send to the
// dispatcher's test port. Also the packet path in process: record checks,
// one decode, filtered delivery to every session that asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "alertd32/traplink.h"
#include "testing/snmpd.h"
#include "testing/dispatcherpid.h"

// Runs real client and sender programs and compares the text the clients print with what was sent.
// The suite passes the link folder, port and dispatcher path as environment variables, which a
// child process inherits when it is spawned, so a test that changes them does so before making a
// Client and puts them back at its end. Client splits its child's stdout into lines, and NextTrap
// gathers those lines into a Trap. Tests wait for Registered before sending, because a trap sent
// earlier could find no session. Unread lines wait in the pipe or buffer, so a trap left unread is
// what the next read returns.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Above 1023, so the dispatcher can bind it without the privileges that port 162 needs. It reaches
// the dispatcher as ALERTD32_PORT and the senders through kPeer, so the two must agree.
constexpr int kPort = 16362;
const std::string kPeer = "127.0.0.1:" + std::to_string(kPort);

// One trap as a client printed it. session is the number after "s=", which follows the order of
// the client's arguments: with "--all --filter ctx=other", 0 is the first and 1 the filtered one.
struct Trap {
    int session = -1;
    int type = 0;
    std::string src, ctx;
    std::vector<std::pair<std::string, std::string>> vbs; // OID, value
    std::string Value(const std::string& oid) const {
        for (auto& [o, v] : vbs)
            if (o == oid)
                return v;
        return "<none>";
    }
};

// A c32trapclient process and its output.
class Client {
public:
    explicit Client(const std::vector<std::string>& args) {
        int fds[2];
        // Close-on-exec keeps both pipe ends out of later children. A stray copy of the write end
        // would stop read from seeing the end of output when this client exits.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> all{std::getenv("C32TRAPCLIENT")};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // These pointers lead into the strings of all, so all must not change or go away before
        // the spawn.
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The duplicate on descriptor 1 does not carry the close-on-exec flag, so stdout stays
        // open in the child while the original ends close.
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        if (posix_spawn(&m_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0)
            m_pid = 0;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must drop its write end, or read would never report the end of output. If the
        // spawn failed, this leaves no writer, so Line returns false at once instead of waiting
        // out its deadline.
        close(fds[1]);
        m_fd = fds[0];
    }
    ~Client() {
        // The test matters because kill with process id 0 would signal the test's whole process
        // group. The wait after the kill reaps the child so that no zombie is left.
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0)
            close(m_fd);
    }
    // The next line, or false after the deadline.
    bool Line(std::string* line, int ms = 30000) {
        auto end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            // The buffer is searched before the deadline is checked, so a line already read is
            // returned even when no time is left. One read may bring several lines or part of one;
            // the rest stays in m_buf for the next call.
            size_t nl = m_buf.find('\n');
            if (nl != std::string::npos) {
                *line = m_buf.substr(0, nl);
                m_buf.erase(0, nl + 1);
                return true;
            }
            // Worked out again on each pass, so output that trickles in without a newline cannot
            // extend the wait.
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return false;
            char buf[4096];
            ssize_t r = read(m_fd, buf, sizeof buf);
            if (r <= 0)
                return false;
            m_buf.append(buf, static_cast<size_t>(r));
        }
    }
    bool Registered() {
        std::string line;
        return Line(&line) && line == "registered";
    }
    // Skips lines until one starts with "trap ", then collects variables up to "end". The limit ms
    // applies to each line, not to the whole trap, so a call can take longer than ms. If the lines
    // stop before "end", the trap is still returned with the variables read so far.
    bool NextTrap(Trap* t, int ms = 30000) {
        std::string line;
        while (Line(&line, ms)) {
            if (line.rfind("trap ", 0) != 0)
                continue;
            char src[128] = "", ctx[128] = "";
            unsigned count = 0;
            // The width 127 leaves room for the terminating null in the 128-byte arrays.
            std::sscanf(line.c_str(), "trap s=%d type=%d src=%127s ctx=%127s count=%u", &t->session,
                        &t->type, src, ctx, &count);
            t->src = src;
            t->ctx = ctx;
            t->vbs.clear();
            while (Line(&line, ms) && line != "end") {
                // The OID starts at offset 3, a middle field is skipped, and the remainder is the
                // value, spaces included. For "xx 1.3 2 12345", a is 6 and b is 8, giving "1.3"
                // and "12345". Without a second space the value is empty.
                size_t a = line.find(' ', 3), b = line.find(' ', a + 1);
                t->vbs.emplace_back(line.substr(3, a - 3),
                                    b == std::string::npos ? "" : line.substr(b + 1));
            }
            return true;
        }
        return false;
    }
    // No trap line within ms.
    bool Quiet(int ms) {
        // A trap that does arrive is consumed, so a later NextTrap will not see it.
        Trap t;
        return !NextTrap(&t, ms);
    }
    int Exit() {
        int st = 0;
        if (m_pid <= 0 || waitpid(m_pid, &st, 0) != m_pid)
            return -1;
        m_pid = 0;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

private:
    pid_t m_pid = 0;
    int m_fd = -1;
    std::string m_buf;
};

class TrapReception : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        char tmpl[] = "/tmp/corvel32-traps-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl must be a writable array. It creates the
        // folder with access for its owner only.
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        s_root = tmpl;
        setenv("HALVERN_TRAP_DIR", (s_root + "/halvern").c_str(), 1);
        setenv("ALERTD32_PORT", std::to_string(kPort).c_str(), 1);
        setenv("CORVEL32_ALERTD32", std::getenv("ALERTD32"), 1);
    }
    static void TearDownTestSuite() {
        // A dispatcher still running ends with its last client; the folder goes.
        std::string cmd = "rm -rf '" + s_root + "'";
        (void)!system(cmd.c_str());
    }
    // Keeps the tools' configuration search and their persistent files inside the suite's folder,
    // so settings of the user running the tests do not change what is sent.
    static hvtest::ToolResult Tool(const std::vector<std::string>& argv) {
        return hvtest::RunProgram(argv, {"MIBS=", "SNMPCONFPATH=" + s_root,
                                         "SNMP_PERSISTENT_DIR=" + s_root + "/persist"});
    }
    // The dispatcher's process id.
    static pid_t DispatcherPid() { return hvtest::DispatcherPid(s_root + "/halvern"); }
    static std::string s_root;
};
std::string TrapReception::s_root;

const char kSysUpTime[] = "1.3.6.1.2.1.1.3.0";
const char kTrapOid[] = "1.3.6.1.6.3.1.1.4.1.0";
const char kTrapEnterprise[] = "1.3.6.1.6.3.1.1.4.3.0";
const char kIfIndex[] = "1.3.6.1.2.1.2.2.1.1.1";

} // namespace

// The clients stay open throughout, and each step must read all the traps it caused; one left over
// would be taken for the result of a later step.
TEST_F(TrapReception, EveryClientAndMatchingSessionGetsEachKind) {
    // a: one session for everything, one only for community "other";
    // b: one session for linkDown-and-below traps from 127.0.0.1.
    Client a({"--all", "--filter", "ctx=other"});
    ASSERT_TRUE(a.Registered());
    Client b({"--filter", "src=127.0.0.1,ctx=public,oid=1.3.6.1.6.3.1.1.5"});
    ASSERT_TRUE(b.Registered());
    Client c({"--all"});
    ASSERT_TRUE(c.Registered());

    // SNMPv2c trap, as sent.
    auto r = Tool({"snmptrap", "-v", "2c", "-c", "public", kPeer, "12345", "1.3.6.1.6.3.1.1.5.4",
                   kIfIndex, "i", "1"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    for (Client* cl : {&a, &b, &c}) {
        Trap t;
        ASSERT_TRUE(cl->NextTrap(&t));
        EXPECT_EQ(0, t.session);
        EXPECT_EQ(167, t.type);
        // The sender's port is picked by the system, so only the address and colon are compared,
        // anchored at the start.
        EXPECT_EQ(0u, t.src.rfind("127.0.0.1:", 0)) << t.src;
        EXPECT_EQ("public", t.ctx);
        ASSERT_EQ(3u, t.vbs.size());
        EXPECT_EQ(kSysUpTime, t.vbs[0].first);
        EXPECT_EQ("12345", t.vbs[0].second);
        EXPECT_EQ(kTrapOid, t.vbs[1].first);
        EXPECT_EQ("1.3.6.1.6.3.1.1.5.4", t.vbs[1].second);
        EXPECT_EQ(kIfIndex, t.vbs[2].first);
        EXPECT_EQ("1", t.vbs[2].second);
    }

    // SNMPv1 generic trap 2 (linkDown) in the SNMPv2 form.
    r = Tool({"snmptrap", "-v", "1", "-c", "public", kPeer, "1.3.6.1.4.1.99999", "127.0.0.1", "2",
              "0", "12345", kIfIndex, "i", "1"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    for (Client* cl : {&a, &b, &c}) {
        Trap t;
        ASSERT_TRUE(cl->NextTrap(&t));
        EXPECT_EQ(167, t.type);
        // The two leading variables are built from the SNMPv1 header, the sent one follows, and
        // the enterprise comes last: 2 + 1 + 1 = 4. Generic trap 2 becomes the OID ending in 5.3,
        // one higher, since that numbering starts at 1.
        ASSERT_EQ(4u, t.vbs.size());
        EXPECT_EQ(kSysUpTime, t.vbs[0].first);
        EXPECT_EQ("12345", t.vbs[0].second);
        EXPECT_EQ("1.3.6.1.6.3.1.1.5.3", t.Value(kTrapOid));
        EXPECT_EQ(kIfIndex, t.vbs[2].first);
        EXPECT_EQ(kTrapEnterprise, t.vbs[3].first);
        EXPECT_EQ("1.3.6.1.4.1.99999", t.vbs[3].second);
    }

    // Enterprise-specific: enterprise.0.0.specific. b's OID filter drops it.
    r = Tool({"snmptrap", "-v", "1", "-c", "public", kPeer, "1.3.6.1.4.1.99999", "127.0.0.1", "6",
              "17", "777"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    for (Client* cl : {&a, &c}) {
        Trap t;
        ASSERT_TRUE(cl->NextTrap(&t));
        EXPECT_EQ("1.3.6.1.4.1.99999.0.0.17", t.Value(kTrapOid));
    }

    // An INFORM: the sender is answered (exit 0) and every client gets 166.
    r = Tool({"snmpinform", "-v", "2c", "-c", "public", "-r", "0", "-t", "5", kPeer, "12345",
              "1.3.6.1.6.3.1.1.5.1"});
    EXPECT_EQ(0, r.exitCode) << r.err;
    for (Client* cl : {&a, &c}) {
        Trap t;
        ASSERT_TRUE(cl->NextTrap(&t));
        EXPECT_EQ(166, t.type);
        EXPECT_EQ("1.3.6.1.6.3.1.1.5.1", t.Value(kTrapOid));
    }
    // coldStart is under b's OID prefix too.
    Trap t;
    ASSERT_TRUE(b.NextTrap(&t));
    // This also proves that b never got the enterprise-specific trap: it would have been next in
    // b's output, with type 167.
    EXPECT_EQ(166, t.type);

    // Community "other" reaches a's second session only.
    r = Tool({"snmptrap", "-v", "2c", "-c", "other", kPeer, "1", "1.3.6.1.6.3.1.1.5.2"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    ASSERT_TRUE(a.NextTrap(&t));
    EXPECT_EQ(0, t.session);
    ASSERT_TRUE(a.NextTrap(&t));
    EXPECT_EQ(1, t.session);
    EXPECT_EQ("other", t.ctx);
    ASSERT_TRUE(c.NextTrap(&t));
    EXPECT_EQ("other", t.ctx);
    // The OID is under b's prefix, so it is the community alone that keeps this trap out. It has
    // already reached c, so a short wait is enough.
    EXPECT_TRUE(b.Quiet(500));
}

TEST_F(TrapReception, KilledDispatcherComesBack) {
    Client a({"--all"});
    ASSERT_TRUE(a.Registered());
    Client b({"--all"});
    ASSERT_TRUE(b.Registered());
    pid_t pid = DispatcherPid();
    ASSERT_GT(pid, 0);
    // SIGKILL cannot be caught, so the dispatcher gets no chance to tidy up or tell its clients.
    ASSERT_EQ(0, kill(pid, SIGKILL));
    // Each client makes the link again (one of them restarts the
    // dispatcher); traps sent until both have one.
    bool gotA = false, gotB = false;
    auto end = Clock::now() + std::chrono::seconds(60);
    while (!(gotA && gotB) && Clock::now() < end) {
        // The exit code is ignored: a trap is a datagram without an answer, and those sent while
        // nobody listens on the port are lost. Hence a new one on each pass.
        Tool({"snmptrap", "-v", "2c", "-c", "public", kPeer, "1", "1.3.6.1.6.3.1.1.5.1"});
        Trap t;
        if (!gotA)
            gotA = a.NextTrap(&t, 300);
        if (!gotB)
            gotB = b.NextTrap(&t, 300);
    }
    EXPECT_TRUE(gotA);
    EXPECT_TRUE(gotB);
    // A different process id shows that the traps came through a new dispatcher, not the killed
    // one.
    EXPECT_NE(pid, DispatcherPid());
}

TEST_F(TrapReception, NoDispatcherGives102) {
    // A link folder that another user could enter is refused.
    std::string open = s_root + "/open";
    // Mode 0755 lets group and others enter, unlike the owner-only folder made by mkdtemp.
    ASSERT_EQ(0, mkdir(open.c_str(), 0755));
    setenv("HALVERN_TRAP_DIR", open.c_str(), 1);
    Client a({"--all"});
    std::string line;
    ASSERT_TRUE(a.Line(&line));
    EXPECT_EQ("register failed 102", line);
    setenv("HALVERN_TRAP_DIR", (s_root + "/halvern").c_str(), 1);
}

TEST_F(TrapReception, AgentSinksArriveAsSent) {
    Client a({"--all"});
    ASSERT_TRUE(a.Registered());
    // At its start snmpd sends coldStart to each sink: SNMPv1, SNMPv2c and
    // an INFORM that it wants answered.
    hvtest::SnmpAgent::Options o;
    o.extraConfig = {"trapsink 127.0.0.1:" + std::to_string(kPort) + " public",
                     "trap2sink 127.0.0.1:" + std::to_string(kPort) + " public",
                     "informsink 127.0.0.1:" + std::to_string(kPort) + " public"};
    hvtest::SnmpAgent agent(o);
    std::string error;
    ASSERT_TRUE(agent.Start(&error)) << error;
    std::vector<int> types;
    bool enterprise = false;
    Trap t;
    while (types.size() < 3 && a.NextTrap(&t, 20000)) {
        EXPECT_EQ("1.3.6.1.6.3.1.1.5.1", t.Value(kTrapOid));
        EXPECT_EQ("public", t.ctx);
        types.push_back(t.type);
        // Only the SNMPv1 form carries snmpTrapEnterprise.0.
        enterprise = enterprise || t.Value(kTrapEnterprise) != "<none>";
    }
    // The three notifications may arrive in any order, so the types are sorted before comparing:
    // one INFORM (166) and two traps (167).
    std::sort(types.begin(), types.end());
    EXPECT_EQ((std::vector<int>{166, 167, 167}), types);
    EXPECT_TRUE(enterprise);
}

TEST_F(TrapReception, OnlyATrustedDispatcherIsStarted) {
    // A copy of alertd32 that others may change is not started; the same
    // copy closed to others is.
    std::string dir = s_root + "/bin", exe = dir + "/alertd32";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    std::string cmd = "cp '" + std::string(std::getenv("ALERTD32")) + "' '" + exe + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
    // A link folder of its own, so that these clients do not find a dispatcher through the folder
    // the other tests use and have to start the copy.
    setenv("HALVERN_TRAP_DIR", (s_root + "/planted").c_str(), 1);
    setenv("CORVEL32_ALERTD32", exe.c_str(), 1);
    // Each mode adds one write bit to 0755: 0775 for the group, 0757 for others. Either one alone
    // must be enough for a refusal.
    for (mode_t mode : {0775, 0757}) {
        ASSERT_EQ(0, chmod(exe.c_str(), mode));
        Client a({"--all"});
        std::string line;
        ASSERT_TRUE(a.Line(&line));
        EXPECT_EQ("register failed 102", line) << std::oct << mode;
    }
    // Path, folder and contents are the same as in the refused cases, so the file mode is the only
    // thing that can explain the different result.
    ASSERT_EQ(0, chmod(exe.c_str(), 0755));
    {
        Client a({"--all"});
        EXPECT_TRUE(a.Registered());
    }
    setenv("HALVERN_TRAP_DIR", (s_root + "/halvern").c_str(), 1);
    setenv("CORVEL32_ALERTD32", std::getenv("ALERTD32"), 1);
}
