/*
 * Starts and stops a private snmpd for tests, runs command-line tools against it with captured
 * output, and decodes the packet dumps those tools print. Start retries StartOnce, which creates a
 * temporary folder, writes the configuration there, spawns the daemon and probes it over UDP until
 * it replies. Spawn and WaitChild do the process handling for both the daemon and RunProgram. The
 * folder, port and pid kept in the agent tie the calls together: Tool passes the folder to its
 * program through the environment, and Stop ends the process before deleting the folder.
 * UdpReceiver is independent of the agent and collects datagrams on a loopback port.
 */
#include "testing/snmpd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace hvtest {

namespace {

using Clock = std::chrono::steady_clock;

// A name containing a slash is returned as it is, without a check that it exists. Otherwise the
// first executable match wins, and an empty string means there was none.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Daemons often live in sbin folders that a normal user's PATH omits. Appended last, these
    // folders never override a match from PATH itself.
    path += ":/usr/sbin:/usr/bin:/sbin:/bin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        // With PATH unset the list begins with a colon, so its first entry is empty; skipping it
        // avoids looking for "/name" in the root folder.
        if (dir.empty())
            continue;
        std::string full = dir + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
    }
    return {};
}

// The current environment with the given entries added or replaced.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        std::string key = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The comparison includes the equals sign, so an extra "MIBS=" replaces an inherited MIBS
        // entry but leaves one called MIBSX alone.
        for (const auto& x : extra)
            replaced |= x.compare(0, key.size() + 1, key + "=") == 0;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers refer to the strings' own storage, so v must stay alive and unchanged while the
// result is in use. The closing null marks the end of the array for posix_spawn.
std::vector<char*> CStrings(std::vector<std::string>& v) {
    std::vector<char*> out;
    for (auto& s : v)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Spawns without a shell; stdout and stderr go to the given descriptors.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int outFd,
            int errFd) {
    std::string exe = FindProgram(argv.at(0));
    if (exe.empty())
        return -1;
    // These copies give CStrings writable text and live until posix_spawn has returned. The
    // program still sees argv[0] as the caller wrote it; only exe holds the resolved path.
    std::vector<std::string> args = argv, envv = MergedEnv(env);
    std::vector<char*> cargs = CStrings(args), cenv = CStrings(envv);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // A child that reads its standard input gets end of file at once instead of waiting on the
    // test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The duplicates on 1 and 2 lose the close-on-exec flag while the originals keep it, so the
    // program inherits each output under its standard number only.
    posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    pid_t pid = -1;
    // posix_spawn returns its error number directly, so rc is tested rather than errno.
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Waits for a child up to timeoutMs; the exit code, or -1 on timeout.
int WaitChild(pid_t pid, int timeoutMs) {
    // Polls every 10 ms, and at least once even with a zero timeout. A child that outlasts the
    // deadline has not been reaped, so the caller has to kill it and wait again, as Stop does.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Death by signal is reported the way a shell does it: SIGKILL, number 9, gives 137, which
        // stays distinct from the -1 for failure.
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0 && errno != EINTR)
            return -1;
        if (Clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Binding with port 0 lets the kernel pick a free port, which getsockname then reads back. Closing
// the socket releases it again, so the number is only a good guess; 0 means failure.
uint16_t FreeUdpPort() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// mkdtemp overwrites the X characters in place and creates the folder for the current user only.
// An empty TMPDIR counts as unset, and an empty result means failure.
std::string MakeTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/hv-snmpd-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        return {};
    return tmpl;
}

} // namespace

ToolResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      int timeoutMs) {
    ToolResult result;
    int outPipe[2], errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0)
        return result;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    pid_t pid = Spawn(argv, env, outPipe[1], errPipe[1]);
    // The parent has to drop its write ends. While they were open, the reads below would never see
    // end of file and each run would last until the timeout.
    close(outPipe[1]);
    close(errPipe[1]);
    if (pid < 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        result.err = "cannot start " + argv.at(0);
        return result;
    }
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // Both pipes are polled together, because a child blocked on a full stderr pipe would never
    // finish the stdout being waited for.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = 2;
    bool timedOut = false;
    while (open > 0) {
        // The remaining time is computed anew each round, so a program that keeps printing cannot
        // extend its limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hangup counts as readable, since a closed pipe may report POLLHUP without POLLIN;
            // the read then returns 0 and retires the descriptor.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll ignores negative descriptors, so -1 takes this pipe out of later rounds
                // while the other continues.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            close(f.fd);
    // The kill comes before the wait so that the child can be reaped promptly. Its status would
    // then be 137, which is replaced by -1 to report the timeout.
    if (timedOut)
        kill(pid, SIGKILL);
    int code = WaitChild(pid, timedOut ? 5000 : timeoutMs);
    result.exitCode = timedOut ? -1 : code;
    return result;
}

// A "Sending" or "Received" line opens a packet and states its size; the hex lines after it fill
// that packet until the size is reached. Other lines are ignored.
std::vector<DumpedPacket> ParseSnmpDump(const std::string& text) {
    std::vector<DumpedPacket> packets;
    std::istringstream in(text);
    std::string line;
    DumpedPacket* cur = nullptr;
    size_t want = 0;
    while (std::getline(in, line)) {
        size_t n = 0;
        if (std::sscanf(line.c_str(), "Sending %zu bytes", &n) == 1) {
            packets.push_back({true, {}});
        } else if (std::sscanf(line.c_str(), "Received %zu byte packet", &n) == 1) {
            // The length test comes first, so that line[4] and substr(5) stay within the line.
            packets.push_back({false, {}});
        } else if (cur && cur->bytes.size() < want && line.size() > 6 && line[4] == ':') {
            std::istringstream hex(line.substr(5));
            std::string tok;
            size_t onLine = 0;
            // Two limits keep the text column at the right from being read as hex: 16 bytes per
            // line and the announced size. A packet of 41 bytes takes 16, 16 and then 9.
            while (cur->bytes.size() < want && onLine < 16 && hex >> tok) {
                cur->bytes.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
                ++onLine;
            }
            continue;
        } else {
            continue;
        }
        // Taken again after every push_back, because growth of the vector may move the packets and
        // leave the old pointer dangling.
        cur = &packets.back();
        want = n;
        cur->bytes.reserve(n);
    }
    return packets;
}

// If any step fails, m_fd ends up negative, and Receive then returns false at once.
UdpReceiver::UdpReceiver() {
    m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_port = ntohs(sa.sin_port);
}

UdpReceiver::~UdpReceiver() {
    if (m_fd >= 0)
        close(m_fd);
}

// Takes one datagram and overwrites data, which must not be null; fromPort may be. An empty
// datagram still returns true, with data left empty.
bool UdpReceiver::Receive(std::vector<uint8_t>* data, int timeoutMs, uint16_t* fromPort) {
    if (m_fd < 0)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0)
        return false;
    // Larger than any UDP payload over IPv4 (65,507 bytes), so a datagram is never cut short.
    uint8_t buf[65536];
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(m_fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0)
        return false;
    data->assign(buf, buf + n);
    if (fromPort)
        *fromPort = ntohs(from.sin_port);
    return true;
}

SnmpAgent::SnmpAgent() = default;
SnmpAgent::SnmpAgent(Options options) : m_options(std::move(options)) {}

SnmpAgent::~SnmpAgent() {
    Stop();
}

std::string SnmpAgent::Peer() const {
    return m_options.address + ":" + std::to_string(m_port);
}

// Points configuration and persistent state into the agent's folder, so the settings of the user
// running the tests have no influence. The paths hold only between a start and the next Stop,
// which clears m_dir.
std::vector<std::string> SnmpAgent::ToolEnv() const {
    return {"MIBS=", "MIBDIRS=/nonexistent", "SNMPCONFPATH=" + m_dir,
            "SNMP_PERSISTENT_DIR=" + m_dir + "/persist"};
}

ToolResult SnmpAgent::Tool(const std::vector<std::string>& argv) const {
    return RunProgram(argv, ToolEnv());
}

bool SnmpAgent::Start(std::string* error) {
    Stop();
    if (FindProgram("snmpd").empty()) {
        if (error)
            *error = "snmpd is not installed (package snmpd; scripts/setup.sh test installs it)";
        return false;
    }
    std::string why;
    // A port found free may be taken before snmpd binds it: try a few.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // With option port 0 each attempt picks a new port; a fixed port is simply tried again.
        // The caller gets the reason of the last attempt only.
        if (StartOnce(&why, m_options.port))
            return true;
    }
    if (error)
        *error = why;
    return false;
}

// Keeps the port, so peers can go on using the same address. The folder is new, however, so
// nothing the daemon saved in the earlier run survives.
bool SnmpAgent::Restart(std::string* error) {
    const uint16_t port = m_port;
    Stop();
    if (port == 0)
        return Start(error);
    std::string why;
    // The port was ours a moment ago; wait until snmpd can bind it again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (StartOnce(&why, port))
            return true;
    }
    if (error)
        *error = why;
    return false;
}

bool SnmpAgent::StartOnce(std::string* error, uint16_t port) {
    m_dir = MakeTempDir();
    m_port = port != 0 ? port : FreeUdpPort();
    if (m_dir.empty() || m_port == 0) {
        *error = "no temporary folder or free port";
        return false;
    }
    std::filesystem::create_directories(m_dir + "/persist");
    std::string conf = m_dir + "/snmpd.conf";
    {
        // The inner block closes the stream, which flushes the file before snmpd is started to
        // read it.
        std::ofstream f(conf);
        // Requests to any loopback address leave from 127.0.0.1.
        f << "rocommunity " << m_options.readCommunity << " " << m_options.clients << "\n"
          << "rwcommunity private " << m_options.clients << "\n"
          << "sysdescr " << m_options.sysDescr << "\n"
          << "sysobjectid " << m_options.sysObjectId << "\n"
          << "sysname " << m_options.sysName << "\n"
          << "sysservices " << m_options.sysServices << "\n";
        // snmpd treats these two values as read-only once its configuration sets them, so tests
        // that write them need the lines left out.
        if (m_options.fixedContactAndLocation) {
            f << "syscontact " << m_options.sysContact << "\n"
              << "syslocation " << m_options.sysLocation << "\n";
        }
        for (const auto& l : m_options.extraConfig)
            f << l << "\n";
    }
    std::string log = m_dir + "/snmpd.log";
    int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (logFd < 0) {
        *error = "cannot write " + log;
        return false;
    }
    std::string endpoints = "udp:" + Peer();
    for (const auto& e : m_options.moreListen)
        endpoints += "," + e;
    // Staying in the foreground (-f) keeps the spawned pid the daemon's own, which Stop relies on.
    // Logging to standard output (-Lo) lands in logFd, and -C with -c limits the configuration to
    // the file just written.
    std::vector<std::string> argv = {"snmpd", "-f", "-Lo", "-C", "-c", conf, endpoints};
    if (!m_options.netns.empty()) {
        // ip netns exec enters the namespace and runs snmpd under its own pid.
        argv[0] = FindProgram("snmpd");
        // For a namespace "ns1" the command becomes ip netns exec ns1, then the full snmpd path
        // and its options. The path is resolved beforehand because ip searches PATH without
        // FindProgram's extra folders.
        argv.insert(argv.begin(), {"ip", "netns", "exec", m_options.netns});
    }
    pid_t pid = Spawn(argv, ToolEnv(), logFd, logFd);
    close(logFd);
    if (pid < 0) {
        *error = "cannot start snmpd";
        return false;
    }
    // Stored before probing, so that Stop on the failure path below can end a daemon that runs but
    // stays silent.
    m_pid = pid;
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
        // The wait inside the probe also paces this loop: at 200 ms each, about 50 unanswered
        // probes fit into the 10 seconds.
        if (Answers(200))
            return true;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The process has been reaped and its pid may be reused, so Stop must not signal it.
            m_pid = 0;
            break;
        }
    }
    // The log has to be read before Stop, which deletes the folder it lies in.
    std::ifstream lf(log);
    std::string text((std::istreambuf_iterator<char>(lf)), std::istreambuf_iterator<char>());
    *error = "snmpd did not answer on " + Peer() + ": " + text;
    Stop();
    return false;
}

bool SnmpAgent::Answers(int timeoutMs) const {
    if (!m_options.netns.empty()) {
        // The probe's socket is made by a thread that entered the namespace.
        bool ok = false;
        std::thread inside([&] {
            // setns changes the network namespace of the calling thread only, so the test's own
            // threads stay where they are. If opening or entering the namespace fails, ok stays
            // false.
            const int ns = open(("/run/netns/" + m_options.netns).c_str(), O_RDONLY | O_CLOEXEC);
            if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0)
                ok = Probe(timeoutMs);
            if (ns >= 0)
                close(ns);
        });
        inside.join();
        return ok;
    }
    return Probe(timeoutMs);
}

// Any datagram that comes back counts as an answer; its content is not examined. The community has
// to match the rwcommunity line that StartOnce writes.
bool SnmpAgent::Probe(int timeoutMs) const {
    // GET sysName.0, SNMPv2c, community "private" (always read-write),
    // request id 1.
    static const uint8_t kGet[] = {0x30, 0x27, 0x02, 0x01, 0x01, 0x04, 0x07, 'p',  'r',  'i',  'v',
                                   'a',  't',  'e',  0xA0, 0x19, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00,
                                   0x02, 0x01, 0x00, 0x30, 0x0E, 0x30, 0x0C, 0x06, 0x08, 0x2B, 0x06,
                                   0x01, 0x02, 0x01, 0x01, 0x05, 0x00, 0x05, 0x00};
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(m_port);
    inet_pton(AF_INET, m_options.address.c_str(), &sa.sin_addr);
    bool ok = false;
    if (sendto(fd, kGet, sizeof(kGet), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) ==
        static_cast<ssize_t>(sizeof(kGet))) {
        pollfd p{fd, POLLIN, 0};
        uint8_t buf[2048];
        ok = poll(&p, 1, timeoutMs) > 0 && recv(fd, buf, sizeof(buf), 0) > 0;
    }
    close(fd);
    return ok;
}

// May be called repeatedly or before any start, since a cleared pid and folder make each half a
// no-op. SIGTERM gives the daemon five seconds to exit by itself before SIGKILL, and the folder
// goes last because the daemon may still be using it.
void SnmpAgent::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        if (WaitChild(m_pid, 5000) < 0) {
            kill(m_pid, SIGKILL);
            WaitChild(m_pid, 5000);
        }
        m_pid = 0;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        // The error_code form reports failure without throwing, which matters because the
        // destructor calls Stop.
        std::filesystem::remove_all(m_dir, ec);
        m_dir.clear();
    }
}

} // namespace hvtest
