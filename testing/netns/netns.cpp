/*
 * Gives tests throwaway network namespaces by running the ip and tc tools, and puts traffic and
 * programs in them. Nearly everything rests on Spawn, which starts a program in its own process
 * group with its output on a pipe; RunCommand waits for the end, while BackgroundProgram leaves a
 * thread reading. A namespace belongs to a thread, not the process, so work inside one runs either
 * on a short-lived thread or under a scope that switches back. IcmpPeer opens its raw socket
 * inside and then serves it from an ordinary thread. Create must succeed before a NetNs can be
 * configured, linked or entered.
 */
#include "testing/netns.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace hvtest {

namespace {

using Clock = std::chrono::steady_clock;

// Searches the PATH first and then the system folders, which an ordinary user's PATH may lack. A
// name holding a slash is returned unchecked; an empty result means nothing executable was found.
std::string FindProgram(const std::string& name) {
    if (name.find('/') != std::string::npos)
        return name;
    std::vector<std::string> dirs;
    if (const char* path = getenv("PATH")) {
        std::string p = path;
        size_t start = 0;
        // The bound is <= so that a trailing colon still gives its empty entry: "/a:" yields "/a"
        // and "". An empty entry means the current folder and becomes "." below.
        while (start <= p.size()) {
            const size_t end = p.find(':', start);
            dirs.push_back(p.substr(start, end == std::string::npos ? end : end - start));
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
    for (const char* d : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"})
        dirs.push_back(d);
    for (const std::string& d : dirs) {
        const std::string candidate = (d.empty() ? "." : d) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// Shared by namespace names, interface names and silent-route networks, and atomic so that threads
// making them at once get different numbers.
std::atomic<unsigned> g_counter{0};

std::string Join(const std::vector<std::string>& argv) {
    std::string s;
    for (const std::string& a : argv)
        s += (s.empty() ? "" : " ") + a;
    return s;
}

// On failure the error holds the command line and what the tool printed, since RunCommand collects
// standard error along with standard output. On success error is left alone.
bool Check(const std::vector<std::string>& argv, std::string* error) {
    const ProgramResult r = RunCommand(argv);
    if (r.exitCode == 0)
        return true;
    if (error != nullptr)
        *error = Join(argv) + ": " + (r.output.empty() ? "failed" : r.output);
    return false;
}

// Namespaces of ours whose process has ended (a test that crashed).
void RemoveLeftovers() {
    DIR* dir = opendir("/run/netns");
    if (dir == nullptr)
        return;
    // Names are gathered first and deleted after the folder is closed, because each deletion
    // changes the folder being read.
    std::vector<std::string> stale;
    while (dirent* e = readdir(dir)) {
        int pid = 0;
        unsigned n = 0;
        // Signal 0 only asks whether the process exists. ESRCH alone proves that it is gone; EPERM
        // would mean a live process of another user, whose namespace must stay. The pattern has to
        // match the names made in NetNs::Create.
        if (sscanf(e->d_name, "hvt-%d-%u", &pid, &n) == 2 && pid > 0 && kill(pid, 0) != 0 &&
            errno == ESRCH)
            stale.push_back(e->d_name);
    }
    closedir(dir);
    for (const std::string& name : stale)
        RunCommand({"ip", "netns", "del", name});
}

// Starts argv[0], found on the PATH, with its output and errors on a pipe and
// nothing on its input; answers the pipe's read end, or -1 with the reason in
// error (left as it is when no pipe could be made).
int Spawn(const std::vector<std::string>& argv, pid_t& pid, std::string& error) {
    const std::string program = FindProgram(argv[0]);
    if (program.empty()) {
        error = argv[0] + ": not found";
        return -1;
    }
    int out[2];
    // Close-on-exec keeps both ends out of other programs started meanwhile; a stray write end
    // there would hold back end of file. The copies made by dup2 as 1 and 2 lose the flag, so the
    // child keeps those.
    if (pipe2(out, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A group of its own, so a stop reaches what the program forked too (a forking
    // socat's children would otherwise keep the output pipe, and the reader, alive).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's pid, which is why the callers signal
    // -pid.
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, args.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or reading would never reach end of file.
    close(out[1]);
    // posix_spawn returns the error number itself, so rc is used here and not errno.
    if (rc != 0) {
        close(out[0]);
        error = argv[0] + ": " + strerror(rc);
        return -1;
    }
    return out[0];
}

} // namespace

// exitCode is set only when the program ended by itself within the time; a failed start, a
// time-out or death by a signal leaves its initial value. The reason for a failed start is put in
// output, where Check picks it up.
ProgramResult RunCommand(const std::vector<std::string>& argv, int timeoutMs) {
    ProgramResult result;
    if (argv.empty())
        return result;
    pid_t pid = 0;
    const int fd = Spawn(argv, pid, result.output);
    if (fd < 0)
        return result;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // A time-out and an interrupted poll both go back to the top, where the deadline decides.
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    // The negative pid reaches the whole group, including what the program forked. The waitpid
    // below then reaps the program, so no zombie is left.
    if (timedOut)
        kill(-pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!timedOut && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

// --- BackgroundProgram ---

BackgroundProgram::~BackgroundProgram() {
    Stop(SIGTERM);
}

// Refuses an empty command, or a second start before Stop, without giving a reason. After Stop it
// may be used again; new output is then appended to that of the earlier run.
bool BackgroundProgram::Start(const std::vector<std::string>& argv, std::string* error) {
    if (argv.empty() || m_pid > 0)
        return false;
    pid_t pid = 0;
    std::string why;
    const int fd = Spawn(argv, pid, why);
    if (fd < 0) {
        if (error != nullptr && !why.empty())
            *error = why;
        return false;
    }
    m_pid = pid;
    m_ended = false;
    // Both flags are reset before the thread exists; done afterwards, this could overwrite the
    // true that a quick reader had already set.
    m_readerDone = false;
    m_reader = std::thread([this, fd] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // The lock covers the append only, not the blocking read, so Output() can be called
            // while the program is silent.
            std::lock_guard<std::mutex> g(m_mutex);
            m_output.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        m_readerDone = true;
    });
    return true;
}

// Asking also reaps: the first call after the end stores the status in m_status and sets m_ended.
// A pid can be reaped only once, so later calls must stop at m_ended.
bool BackgroundProgram::Running() {
    if (m_pid <= 0 || m_ended)
        return false;
    int status = 0;
    const pid_t r = waitpid(m_pid, &status, WNOHANG);
    if (r == m_pid) {
        m_status = status;
        m_ended = true;
        return false;
    }
    return true;
}

// False means that the program still runs when the time is up; it is not stopped. The exit code is
// -1 when a signal ended the program or none was started.
bool BackgroundProgram::Wait(int timeoutMs, int* exitCode) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Running()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // What the program wrote before it ended may still be in the pipe: give
    // the reader a moment to take it (not forever: something it forked may
    // hold the pipe open).
    const auto readEnd = Clock::now() + std::chrono::seconds(2);
    while (m_reader.joinable() && !m_readerDone && Clock::now() < readEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (exitCode != nullptr)
        *exitCode = m_pid > 0 && WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    return true;
}

// Sends the signal to the whole group and follows with SIGKILL after five seconds. Returns the
// exit code, or -1 when a signal ended the program, as a plain SIGTERM often does, or when nothing
// was started.
int BackgroundProgram::Stop(int signal) {
    if (m_pid <= 0)
        return -1;
    if (Running()) {
        kill(-m_pid, signal);
        if (!Wait(5000)) {
            kill(-m_pid, SIGKILL);
            Wait(5000);
        }
    }
    // Whatever the program forked and left behind goes with it.
    kill(-m_pid, SIGKILL);
    // The reader ends only once every holder of the pipe's write end is gone, so the join has to
    // come after the group was killed.
    if (m_reader.joinable())
        m_reader.join();
    const int code = WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
    m_pid = -1;
    return code;
}

std::string BackgroundProgram::Output() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_output;
}

// Reads the effective set, a hexadecimal mask with one bit per capability: 21 is present in
// 200000, since that value shifted right by 21 leaves 1. An unreadable status file counts as not
// having the right.
bool HasCapability(int capability) {
    FILE* f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return false;
    char line[256];
    unsigned long long caps = 0;
    bool found = false;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "CapEff: %llx", &caps) == 1) {
            found = true;
            break;
        }
    }
    fclose(f);
    return found && (caps >> capability & 1) != 0;
}

// An empty answer means that the right is there; otherwise the text can serve as the reason for
// skipping a test.
std::string NetNsMissingRight() {
    if (!HasCapability(21))
        return "making network namespaces needs root (CAP_SYS_ADMIN), which this process lacks";
    return {};
}

// Changes the calling thread only. The right leaves the permitted set as well as the effective
// one, so the thread cannot simply raise it again.
bool DropRawRight() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Version 3 splits the sets into two 32-bit words. CAP_NET_RAW is 13, so this clears bit 13 of
    // word 0.
    data[CAP_NET_RAW / 32].effective &= ~(1u << (CAP_NET_RAW % 32));
    data[CAP_NET_RAW / 32].permitted &= ~(1u << (CAP_NET_RAW % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

std::string RawSocketMissingRight() {
    if (!HasCapability(13))
        return "raw ICMP sockets need root or CAP_NET_RAW, which this process lacks";
    return {};
}

// --- NetNs ---

NetNs::~NetNs() {
    Remove();
}

// Does nothing when the namespace exists already. The pid in the name lets RemoveLeftovers in a
// later test process tell whether the owner still lives.
bool NetNs::Create(std::string* error) {
    if (!m_name.empty())
        return true;
    RemoveLeftovers();
    const std::string name =
        "hvt-" + std::to_string(getpid()) + "-" + std::to_string(g_counter.fetch_add(1));
    if (!Check({"ip", "netns", "add", name}, error))
        return false;
    // Set before the next step because Ip addresses the namespace by m_name and Remove would
    // otherwise have nothing to delete.
    m_name = name;
    if (!Ip({"link", "set", "lo", "up"}, error)) {
        Remove();
        return false;
    }
    return true;
}

// May be called repeatedly. The namespace behind the silent routes goes first, and its end of the
// link takes this side's device with it.
void NetNs::Remove() {
    m_void.reset();
    m_voidDev.clear();
    if (m_name.empty())
        return;
    RunCommand({"ip", "netns", "del", m_name});
    m_name.clear();
}

bool NetNs::Ip(const std::vector<std::string>& args, std::string* error) {
    std::vector<std::string> argv = {"ip", "-n", m_name};
    argv.insert(argv.end(), args.begin(), args.end());
    return Check(argv, error);
}

// setns moves only the calling thread, so fn gets a thread of its own and the caller never leaves
// its namespace. The join makes it fine for fn to capture the caller's locals by reference; fn is
// not called when entering fails.
bool NetNs::RunInside(const std::function<void()>& fn, std::string* error) {
    bool ok = false;
    std::thread t([&] {
        NetNsScope scope(*this);
        ok = scope.Ok();
        if (ok)
            fn();
    });
    t.join();
    if (!ok && error != nullptr)
        *error = "cannot enter network namespace " + m_name + ": " + strerror(errno);
    return ok;
}

bool NetNs::Sysctl(const std::string& key, const std::string& value, std::string* error) {
    bool written = false;
    // errno is kept per thread and the lambda runs on RunInside's thread, so the value is carried
    // out in err.
    int err = 0;
    const bool inside = RunInside(
        [&] {
            // The key is written with slashes, such as net/ipv4/ip_forward. Keys below net show
            // the values of the namespace of the thread that opens them, hence the open inside.
            const std::string path = "/proc/sys/" + key;
            const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                err = errno;
                return;
            }
            written = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
            if (!written)
                err = errno;
            close(fd);
        },
        error);
    if (inside && !written && error != nullptr)
        *error = "cannot write /proc/sys/" + key + " in " + m_name + ": " + strerror(err);
    return inside && written;
}

// Joins two created namespaces by a veth pair, each end made directly in its namespace. Device
// names are handed out only on full success; after a later step fails, the pair stays until one of
// the namespaces is removed.
bool NetNs::Link(NetNs& a, const std::string& cidrA, NetNs& b, const std::string& cidrB,
                 std::string* error, std::string* devA, std::string* devB) {
    char base[16];
    // Linux allows 15 characters in an interface name; the masks limit this to 2 + 6 + 3 digits
    // plus the final letter, 12 in all. Pid 1234 with counter 5 gives hv4d25a and hv4d25b.
    snprintf(base, sizeof base, "hv%x%x", static_cast<unsigned>(getpid()) & 0xFFFFFF,
             g_counter.fetch_add(1) & 0xFFF);
    const std::string nameA = std::string(base) + "a";
    const std::string nameB = std::string(base) + "b";
    if (!Check({"ip", "link", "add", nameA, "netns", a.m_name, "type", "veth", "peer", "name",
                nameB, "netns", b.m_name},
               error))
        return false;
    if (!a.Ip({"addr", "add", cidrA, "dev", nameA}, error) ||
        !b.Ip({"addr", "add", cidrB, "dev", nameB}, error) ||
        !a.Ip({"link", "set", nameA, "up"}, error) || !b.Ip({"link", "set", nameB, "up"}, error))
        return false;
    if (devA != nullptr)
        *devA = nameA;
    if (devB != nullptr)
        *devB = nameB;
    return true;
}

// netem holds back only what leaves through dev, so 50 ms on one end adds 50 ms to a round trip,
// and on both ends 100 ms.
bool NetNs::Delay(const std::string& dev, int ms, std::string* error) {
    return Check({"tc", "-n", m_name, "qdisc", "add", "dev", dev, "root", "netem", "delay",
                  std::to_string(ms) + "ms"},
                 error);
}

// Sends a prefix into a link whose far end is an otherwise empty namespace. The first call builds
// that namespace and link, and later prefixes share them. m_void is set only after the link is up,
// so a failed attempt is torn down when v goes out of scope.
bool NetNs::AddSilentRoute(const std::string& prefix, std::string* error) {
    if (m_void == nullptr) {
        auto v = std::make_unique<NetNs>();
        if (!v->Create(error))
            return false;
        const unsigned n = g_counter.fetch_add(1) & 0x3FFF;
        const std::string net =
            "100." + std::to_string(64 + (n >> 6)) + "." + std::to_string((n & 63) * 4);
        const std::string base = net.substr(0, net.rfind('.') + 1);
        const unsigned last = static_cast<unsigned>(std::stoul(net.substr(net.rfind('.') + 1)));
        if (!Link(*this, base + std::to_string(last + 1) + "/30", *v,
                  base + std::to_string(last + 2) + "/30", error, &m_voidDev))
            return false;
        m_void = std::move(v);
    }
    // With a device and no gateway, the kernel looks for each destination directly on the link,
    // where no one owns the address.
    return Ip({"route", "add", prefix, "dev", m_voidDev}, error);
}

// --- scopes ---

NetNsScope::NetNsScope(const NetNs& ns) {
    m_saved = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const std::string path = "/run/netns/" + ns.Name();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (m_saved >= 0 && fd >= 0)
        m_ok = setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0)
        close(fd);
}

NetNsScope::~NetNsScope() {
    if (m_ok)
        setns(m_saved, CLONE_NEWNET);
    if (m_saved >= 0)
        close(m_saved);
}

// Has no way back: the calling thread stays in the namespace, and so do sockets it opens and
// programs it starts afterwards.
bool EnterNetNs(const NetNs& ns) {
    const std::string path = "/run/netns/" + ns.Name();
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

// --- IcmpPeer ---

std::vector<uint8_t> IcmpPeer::Request::message() const {
    if (ip.empty())
        return {};
    // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 20
    // bytes, 0x46 means 24 with four bytes of options. A length beyond the packet gives an empty
    // message.
    const size_t header = static_cast<size_t>(ip[0] & 0x0F) * 4;
    if (header > ip.size())
        return {};
    return std::vector<uint8_t>(ip.begin() + static_cast<long>(header), ip.end());
}

IcmpPeer::~IcmpPeer() {
    Stop();
}

// Sums big-endian 16-bit words, an odd last byte counting as the high half, folds the carries back
// in and inverts. For 08 00 00 00 00 01 00 02 the sum is 0x0803 and the result 0xF7FC.
uint16_t IcmpPeer::InternetChecksum(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (i < length)
        sum += static_cast<uint32_t>(data[i] << 8);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum & 0xFFFF);
}

// A socket stays in the namespace where it was made, so only opening it needs RunInside and the
// serving thread does not enter. Raw sockets receive copies: the kernel answers pings too, unless
// icmp_echo_ignore_all is set there.
bool IcmpPeer::Start(NetNs* ns, std::string* error) {
    int err = 0;
    auto open = [&] {
        m_fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        err = errno;
    };
    if (ns != nullptr) {
        if (!ns->RunInside(open, error))
            return false;
    } else {
        open();
    }
    if (m_fd < 0) {
        if (error != nullptr)
            *error = std::string("raw ICMP socket: ") + strerror(err);
        return false;
    }
    // Must exist before the thread starts, since Run polls it from its first round.
    m_stopFd = eventfd(0, EFD_CLOEXEC);
    m_thread = std::thread([this] { Run(); });
    return true;
}

// The write wakes Run even from a poll without time limit. The descriptors are closed only after
// the join, so Run cannot touch a closed or reused number. Delayed replies not yet sent are
// dropped.
void IcmpPeer::Stop() {
    if (m_thread.joinable()) {
        const uint64_t one = 1;
        if (write(m_stopFd, &one, sizeof one) < 0) {
        }
        m_thread.join();
    }
    if (m_fd >= 0)
        close(m_fd);
    if (m_stopFd >= 0)
        close(m_stopFd);
    m_fd = m_stopFd = -1;
}

// Applies to requests that arrive from now on; replies already queued still go out. SetDelay works
// the same way.
void IcmpPeer::SetAnswering(bool on) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_answering = on;
}

void IcmpPeer::SetDelay(int ms) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_delayMs = ms;
}

std::vector<IcmpPeer::Request> IcmpPeer::Requests() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_requests;
}

// Counts the requests already recorded too, so it returns at once when enough have come.
bool IcmpPeer::WaitForRequests(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> g(m_mutex);
    return m_changed.wait_for(g, std::chrono::milliseconds(timeoutMs),
                              [&] { return m_requests.size() >= n; });
}

// Both addresses are in network byte order, and source 0 leaves the choice to the kernel. The
// message is taken by value because its checksum is written into it; keepChecksum sends those
// bytes as given, so a test can send a wrong one.
bool IcmpPeer::Send(uint32_t destination, std::vector<uint8_t> message, uint32_t source,
                    bool keepChecksum, const std::vector<uint8_t>& ipOptions) {
    if (m_fd < 0 || message.size() < 4)
        return false;
    if (!keepChecksum) {
        message[2] = message[3] = 0;
        const uint16_t sum = InternetChecksum(message.data(), message.size());
        message[2] = static_cast<uint8_t>(sum >> 8);
        message[3] = static_cast<uint8_t>(sum);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = destination;
    iovec iov{message.data(), message.size()};
    // Room for both control entries, 40 bytes being the most options an IPv4 header can hold. It
    // is zeroed because CMSG_NXTHDR may look at the length of the following, still unwritten
    // entry.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo)) + CMSG_SPACE(40)] = {};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    size_t used = 0;
    msg.msg_control = control;
    // The full size is needed while the entries are placed, as the CMSG macros check against it;
    // it is cut to the used part before sending.
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (source != 0) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        // Sets the sender address, so that a reply comes from the address that was pinged even
        // when the namespace has several.
        info.ipi_spec_dst.s_addr = source;
        memcpy(CMSG_DATA(c), &info, sizeof info);
        used += CMSG_SPACE(sizeof(in_pktinfo));
        c = CMSG_NXTHDR(&msg, c);
    }
    if (!ipOptions.empty() && ipOptions.size() <= 40) {
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_RETOPTS;
        c->cmsg_len = CMSG_LEN(ipOptions.size());
        memcpy(CMSG_DATA(c), ipOptions.data(), ipOptions.size());
        used += CMSG_SPACE(ipOptions.size());
    }
    msg.msg_controllen = used;
    if (used == 0)
        msg.msg_control = nullptr;
    return sendmsg(m_fd, &msg, 0) == static_cast<ssize_t>(message.size());
}

// One thread both receives and sends, so a delayed reply never blocks the recording of new
// requests. pending stays sorted by due time, which lets the front alone decide how long to sleep.
void IcmpPeer::Run() {
    struct Pending {
        Clock::time_point due;
        uint32_t to;
        uint32_t from;
        std::vector<uint8_t> message;
    };
    std::vector<Pending> pending;
    uint8_t buffer[65536];
    for (;;) {
        int timeout = -1;
        if (!pending.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  pending.front().due - Clock::now())
                                  .count();
            // The cast cuts off part milliseconds, so one is added: 2.7 ms left becomes 3. Without
            // it poll would wake early and spin until the reply is due.
            timeout = left < 0 ? 0 : static_cast<int>(left) + 1;
        }
        pollfd p[2] = {{m_fd, POLLIN, 0}, {m_stopFd, POLLIN, 0}};
        const int n = poll(p, 2, timeout);
        if (n < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        if (p[0].revents & POLLIN) {
            const ssize_t got = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got >= 20) {
                const size_t header = static_cast<size_t>(buffer[0] & 0x0F) * 4;
                // Takes only echo requests (type 8) with a whole 8-byte ICMP header; other ICMP
                // traffic, echo replies included, is neither recorded nor answered.
                if (header >= 20 && static_cast<size_t>(got) >= header + 8 && buffer[header] == 8) {
                    Request r;
                    memcpy(&r.source, buffer + 12, 4);
                    memcpy(&r.destination, buffer + 16, 4);
                    r.ip.assign(buffer, buffer + got);
                    bool answer;
                    int delay;
                    {
                        // The request is recorded and the settings are read under one lock, so a
                        // test that changes them after seeing the request does not affect its
                        // reply.
                        std::lock_guard<std::mutex> g(m_mutex);
                        m_requests.push_back(r);
                        answer = m_answering;
                        delay = m_delayMs;
                    }
                    m_changed.notify_all();
                    if (answer) {
                        // Source and destination change places; identifier, sequence number and
                        // payload go back as they came.
                        Pending reply{Clock::now() + std::chrono::milliseconds(delay), r.source,
                                      r.destination, r.message()};
                        reply.message[0] = 0; // echo reply
                        auto at = pending.begin();
                        // With <=, replies due at the same moment keep their order of arrival.
                        // After the delay is lowered, a newer reply may go ahead of older ones.
                        while (at != pending.end() && at->due <= reply.due)
                            ++at;
                        pending.insert(at, std::move(reply));
                    }
                }
            }
        }
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            Send(pending.front().to, pending.front().message, pending.front().from);
            pending.erase(pending.begin());
        }
    }
}

// Sends one byte to the echo port from the calling thread's namespace and waits up to 50 ms for
// the same byte.
bool UdpEchoAnswers(const char* address) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    inet_pton(AF_INET, address, &to.sin_addr);
    const char ping = 'p';
    char back = 0;
    sendto(fd, &ping, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    pollfd p{fd, POLLIN, 0};
    const bool ok = poll(&p, 1, 50) == 1 && recv(fd, &back, 1, 0) == 1 && back == ping;
    close(fd);
    return ok;
}

// socat inherits the calling thread's namespace, so enter the wanted one first. On failure it is
// not stopped here; that is left to the caller or to the destructor of socat.
bool StartUdpEcho(BackgroundProgram& socat, const char* address, std::string* error) {
    if (!socat.Start({"socat", "-T", "1",
                      std::string("UDP4-RECVFROM:7,bind=") + address + ",reuseaddr,fork", "PIPE"},
                     error))
        return false;
    // The 50 ms wait in each failed probe sets the pace, so 400 tries last about 20 seconds at
    // most; the loop ends sooner when socat exits.
    for (int i = 0; i < 400 && socat.Running(); ++i)
        if (UdpEchoAnswers(address))
            return true;
    if (error != nullptr)
        *error = "socat did not come up: " + socat.Output();
    return false;
}

} // namespace hvtest
