/*
 * Provides SNMP tests with both ends of the protocol. SnmpResponder answers requests on a UDP
 * socket from its own thread: it records each datagram, finds the request id in it and sends the
 * same bytes back as a response, optionally late, repeated, altered or from another port. The
 * settings and the recorded arrivals are shared with the test's thread under one mutex, and a pipe
 * wakes the thread to end it. TrapReceiver runs snmptrapd as a child in a temporary folder, and
 * tests wait for text to appear in its log.
 */
#include "testing/snmpresponder.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace hvtest {

namespace {

// Port 0 lets the kernel choose, and the number is reported through port unless that is null.
// IP_PKTINFO makes recvmsg tell which local address a datagram was sent to, which Serve needs on a
// socket bound to 0.0.0.0.
int Bind(const std::string& address, uint16_t want, uint16_t* port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(want);
    socklen_t len = sizeof(sa);
    const int one = 1;
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(fd);
        return -1;
    }
    if (port)
        *port = ntohs(sa.sin_port);
    return fd;
}

int BindLoopback(uint16_t* port) {
    return Bind("127.0.0.1", 0, port);
}

// A definite length at p; false past the end.
bool Length(const uint8_t* p, size_t n, size_t& i, size_t& len) {
    // Below 0x80 the byte is the length itself; otherwise its low bits say how many length bytes
    // follow, so 82 01 00 means 256. The length is not compared with the bytes that remain, so
    // callers check that where they need it.
    if (i >= n)
        return false;
    uint8_t b = p[i++];
    if (b < 0x80) {
        len = b;
        return true;
    }
    int k = b & 0x7F;
    // Zero would be the indefinite form. The limit of three bytes keeps the length below 2^24, so
    // adding it to an offset cannot overflow.
    if (k == 0 || k > 3)
        return false;
    len = 0;
    while (k--) {
        if (i >= n)
            return false;
        len = len << 8 | p[i++];
    }
    return true;
}

} // namespace

// Walks the BER headers from the outer sequence over version and community to the PDU's first
// field, the request id. The results are offsets into p, so Serve can change single bytes in
// place. On false some outputs may already be set.
bool SnmpResponder::Locate(const uint8_t* p, size_t n, size_t* communityEnd, size_t* pduTag,
                           size_t* idPos, size_t* idLen, int32_t* requestId) {
    size_t i = 0, len = 0;
    if (n < 2 || p[i++] != 0x30 || !Length(p, n, i, len))
        return false;
    // The version must be an integer of one byte, but its value is not checked.
    if (i + 3 > n || p[i] != 0x02 || p[i + 1] != 0x01)
        return false;
    i += 3;
    if (i >= n || p[i++] != 0x04 || !Length(p, n, i, len) || i + len > n)
        return false;
    i += len;
    *communityEnd = i;
    if (i >= n)
        return false;
    *pduTag = i++;
    // The id must have one to four bytes to fit an int32_t, and must lie wholly inside the
    // datagram.
    if (!Length(p, n, i, len) || i >= n || p[i++] != 0x02 || !Length(p, n, i, len) || len == 0 ||
        len > 4 || i + len > n)
        return false;
    *idPos = i;
    *idLen = len;
    // BER integers are signed and may be short, so the upper bits start as copies of the sign: the
    // single byte FF becomes -1, not 255.
    uint32_t v = (p[i] & 0x80) ? 0xFFFFFFFFu : 0;
    for (size_t k = 0; k < len; ++k)
        v = v << 8 | p[i + k];
    *requestId = static_cast<int32_t>(v);
    return true;
}

SnmpResponder::SnmpResponder() {
    Start("127.0.0.1", 0);
}

SnmpResponder::SnmpResponder(const std::string& address, uint16_t port) {
    Start(address, port);
}

void SnmpResponder::Start(const std::string& address, uint16_t port) {
    m_anyAddress = address == "0.0.0.0";
    m_fd = Bind(address, port, &m_port);
    // A second socket on a port of its own, from which the OtherPort answer is sent.
    m_other = Bind(address, 0, nullptr);
    // On failure no thread is started, and the destructor only closes what was opened.
    if (m_fd < 0 || m_other < 0 || pipe2(m_wake, O_CLOEXEC) != 0)
        return;
    m_thread = std::thread([this] { Serve(); });
}

SnmpResponder::~SnmpResponder() {
    if (m_thread.joinable()) {
        char c = 0;
        (void)!write(m_wake[1], &c, 1);
        // The thread must have ended before its descriptors are closed, since a closed number can
        // be reused for something else.
        m_thread.join();
    }
    for (int fd : {m_fd, m_other, m_wake[0], m_wake[1]}) {
        if (fd >= 0)
            close(fd);
    }
}

// The first drop copies of each request id stay unanswered: with 2, the third copy gets the first
// answer. Changes apply from the next datagram that Serve handles.
void SnmpResponder::Configure(Answer answer, int drop) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_answer = answer;
    m_drop = drop;
}

void SnmpResponder::SetDelay(int ms) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_delayMs = ms;
}

std::vector<SnmpResponder::Arrival> SnmpResponder::Arrivals() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_arrivals;
}

// The copies counted per request id live in Serve and are not reset, so an id used again after
// this continues its old count.
void SnmpResponder::Clear() {
    std::lock_guard<std::mutex> lock(m_lock);
    m_arrivals.clear();
}

// Counts the arrivals since the last Clear, including datagrams that could not be parsed. The
// condition is tested under the lock before waiting, so one that came earlier is not missed.
bool SnmpResponder::WaitArrivals(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return m_arrivals.size() >= n; });
}

namespace {

// One answer waiting for its time.
struct Outgoing {
    std::chrono::steady_clock::time_point due;
    int fd = -1;
    std::vector<uint8_t> bytes;
    sockaddr_in to{};
    in_addr from{}; // the address that was asked (0: the socket's own)
    int copies = 1;
};

void SendFrom(const Outgoing& o) {
    iovec iov{const_cast<uint8_t*>(o.bytes.data()), o.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr msg{};
    msg.msg_name = const_cast<sockaddr_in*>(&o.to);
    msg.msg_namelen = sizeof o.to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (o.from.s_addr != 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst = o.from;
        memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    for (int i = 0; i < o.copies; ++i)
        sendmsg(o.fd, &msg, 0);
}

} // namespace

void SnmpResponder::Serve() {
    using Clock = std::chrono::steady_clock;
    std::map<int32_t, int> seen; // copies of each request id
    std::vector<Outgoing> later; // in order of their due time
    for (;;) {
        int wait = -1;
        if (!later.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                later.front().due - Clock::now());
            // The cast cuts off fractions, so 4.7 ms left would become 4 and poll would wake too
            // early; one more makes it 5. An overdue answer must give 0, as a negative timeout
            // waits without limit.
            wait = static_cast<int>(std::max<int64_t>(0, left.count() + 1));
        }
        pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(fds, 2, wait) < 0)
            continue;
        // Answers still waiting for their time are discarded here.
        if (fds[1].revents)
            return;
        while (!later.empty() && later.front().due <= Clock::now()) {
            SendFrom(later.front());
            later.erase(later.begin());
        }
        if (!(fds[0].revents & POLLIN))
            continue;
        uint8_t buf[65536];
        Outgoing out;
        alignas(cmsghdr) char control[256];
        iovec iov{buf, sizeof buf};
        msghdr msg{};
        msg.msg_name = &out.to;
        msg.msg_namelen = sizeof out.to;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(m_fd, &msg, 0);
        if (n <= 0)
            continue;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr && m_anyAddress;
             c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info{};
                memcpy(&info, CMSG_DATA(c), sizeof info);
                out.from = info.ipi_addr;
            }
        }
        Arrival a;
        a.at = Clock::now();
        size_t communityEnd = 0, tag = 0, idPos = 0, idLen = 0;
        bool ok =
            Locate(buf, static_cast<size_t>(n), &communityEnd, &tag, &idPos, &idLen, &a.requestId);
        // A datagram that cannot be parsed is still recorded as an arrival, but gets no answer.
        if (ok)
            a.pduType = buf[tag];
        Answer answer;
        bool answerIt;
        int delay;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_arrivals.push_back(a);
            answer = m_answer;
            delay = m_delayMs;
            // The order of the tests matters: copies that arrive while the answer is Silent, or
            // that cannot be parsed, do not count towards the drop limit.
            answerIt = ok && answer != Answer::Silent && ++seen[a.requestId] > m_drop;
        }
        m_cond.notify_all();
        if (!answerIt)
            continue;
        // This is the tag of an SNMP response. Everything else is echoed, and the changes below
        // flip single bits, so no length in the message has to be adjusted.
        buf[tag] = 0xA2;
        // Flipping the lowest bit always gives a different id of the same size, for example 7
        // instead of 6.
        if (answer == Answer::WrongId)
            buf[idPos + idLen - 1] ^= 0x01;
        if (answer == Answer::WrongCommunity)
            buf[communityEnd - 1] ^= 0x01;
        out.fd = answer == Answer::OtherPort ? m_other : m_fd;
        out.bytes.assign(buf, buf + n);
        out.copies = answer == Answer::Twice ? 2 : 1;
        out.due = a.at + std::chrono::milliseconds(delay);
        if (delay <= 0) {
            SendFrom(out);
            continue;
        }
        // Keeps the list sorted even if the delay was changed in between: with answers due at 100
        // and 200, one due at 150 goes between them. Those due at the same time keep their order
        // of arrival.
        auto at =
            std::upper_bound(later.begin(), later.end(), out.due,
                             [](Clock::time_point t, const Outgoing& o) { return t < o.due; });
        later.insert(at, std::move(out));
    }
}

} // namespace hvtest

// ------------------------------------------------------------ trap receiver

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace hvtest {

TrapReceiver::TrapReceiver() = default;

TrapReceiver::~TrapReceiver() {
    Stop();
}

// Returns 0 when no socket could be bound. The port is released before returning, so that
// snmptrapd can bind it.
uint16_t TrapReceiver::FreePort() {
    uint16_t port = 0;
    int fd = BindLoopback(&port);
    if (fd >= 0)
        close(fd);
    return port;
}

bool TrapReceiver::Start(uint16_t port, std::string* error,
                         const std::vector<std::string>& prefix) {
    // Ends an earlier run first, so one object can be started again.
    Stop();
    char tmpl[] = "/tmp/hvtrapd.XXXXXX";
    if (!mkdtemp(tmpl)) {
        *error = "no temporary folder";
        return false;
    }
    m_dir = tmpl;
    m_port = port;
    {
        std::ofstream conf(m_dir + "/snmptrapd.conf");
        conf << "authCommunity log public\n";
    }
    // The prefix goes before the daemon's path, so its first word, if there is one, is the program
    // that gets started. posix_spawnp looks that up in PATH.
    std::vector<std::string> argv = prefix;
    const char* found = nullptr;
    for (const char* p : {"/usr/sbin/snmptrapd", "/usr/bin/snmptrapd", "/sbin/snmptrapd"}) {
        if (access(p, X_OK) == 0) {
            found = p;
            break;
        }
    }
    if (!found) {
        *error = "snmptrapd is not installed (Debian package snmptrapd)";
        return false;
    }
    // With -f the daemon stays in the foreground, so without a prefix m_pid is the daemon itself.
    // -C with -c limits it to the configuration written above, and -On prints OIDs as numbers, so
    // the log does not depend on installed MIBs.
    argv.insert(argv.end(), {found, "-f", "-C", "-c", m_dir + "/snmptrapd.conf", "-Lf",
                             m_dir + "/traps.log", "-On", "-F", "trap %w %q %N %v\\n", "-p",
                             m_dir + "/snmptrapd.pid", "udp:127.0.0.1:" + std::to_string(port)});
    std::vector<char*> args;
    for (auto& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> envs = {"MIBS=", "MIBDIRS=/nonexistent", "SNMPCONFPATH=" + m_dir,
                                     "SNMP_PERSISTENT_DIR=" + m_dir + "/persist"};
    for (char** e = environ; e && *e; ++e) {
        std::string entry = *e;
        // rfind at position 0 returns 0 only if the entry starts with that name. An inherited
        // entry is thus copied only if it is none of the four set above, which avoids duplicates.
        if (entry.rfind("MIBS=", 0) && entry.rfind("MIBDIRS=", 0) &&
            entry.rfind("SNMPCONFPATH=", 0) && entry.rfind("SNMP_PERSISTENT_DIR=", 0))
            envs.push_back(entry);
    }
    std::vector<char*> env;
    for (auto& e : envs)
        env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, (m_dir + "/stdout").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Must follow the opening of descriptor 1, so that error output lands in the same file.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        *error = "snmptrapd could not be started";
        return false;
    }
    m_pid = pid;
    // The version line in the log is taken as the sign that the daemon is up. On failure its
    // output and log are collected before Stop, which deletes both files.
    if (!WaitFor("NET-SNMP version", 15000)) {
        std::ifstream out(m_dir + "/stdout");
        std::stringstream ss;
        ss << out.rdbuf();
        *error = "snmptrapd did not come up: " + ss.str() + Log();
        Stop();
        return false;
    }
    return true;
}

// Allows about 3 seconds (300 times 10 ms) after SIGTERM before killing. The pid and the folder
// are reset on the way, so a second call, such as the destructor's, finds nothing to do.
void TrapReceiver::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 300; ++i) {
            if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_pid = -1;
                break;
            }
            usleep(10000);
        }
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            m_pid = -1;
        }
    }
    if (!m_dir.empty()) {
        std::string dir = m_dir;
        m_dir.clear();
        // rmdir needs an empty folder, so any further file written there must be added to this
        // list. Missing files do no harm, as the results are ignored.
        for (const char* f : {"/snmptrapd.conf", "/traps.log", "/stdout", "/snmptrapd.pid"})
            unlink((dir + f).c_str());
        std::string persist = dir + "/persist";
        unlink((persist + "/snmptrapd.conf").c_str());
        rmdir(persist.c_str());
        rmdir(dir.c_str());
    }
}

std::string TrapReceiver::Log() const {
    std::ifstream in(m_dir + "/traps.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Searches the whole log each time, so text from an earlier trap also matches. The clock is tested
// first: a timeout of 0 returns false without looking.
bool TrapReceiver::WaitFor(const std::string& text, int timeoutMs) const {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (Log().find(text) != std::string::npos)
            return true;
        usleep(20000);
    }
    return false;
}

} // namespace hvtest
