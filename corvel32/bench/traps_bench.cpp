// Traps a second through alertd32 to 1, 4 and 16 client processes (each
// taking every trap with SnmpRecvMsg), beside net-snmp's snmptrapd logging
// the same flood, in the same run. A rate counts as kept only when the
// sender kept its schedule and every client got exactly the traps sent;
// losses are placed (the receiver's UDP socket, alertd32's queue behind it,
// alertd32's copies for full clients). The sender alone is measured first. The flood is a captured
// snmptrap v2c datagram sent to 127.0.0.1, paced on a 1 ms tick for HV_TRAP_BENCH_SECONDS (10
// unless set) at rising rates; each contestant's ceiling is the highest rate at which nothing is
// lost. Both receivers get 4 MiB receive buffers (alertd32 asks for them itself; snmptrapd through
// serverRecvBuf in a snmp.conf found by SNMPCONFPATH). CPU per trap counts
// alertd32 and the clients together (CPU per trap delivered), or
// snmptrapd. Last, 4 clients with one of them stopped, at their ceiling
// and at the goal's 50,000/s beside a run with none stopped: the others'
// losses and CPU per trap.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/dispatcherpid.h"
#include "testing/udpdrops.h"

extern char** environ;

namespace {

const int kRates[] = {8000, 12000, 16000, 25000, 35000, 50000, 75000, 100000};

int Seconds() {
    const char* s = getenv("HV_TRAP_BENCH_SECONDS");
    const int n = s != nullptr ? atoi(s) : 0;
    return n > 0 ? n : 10;
}

double Now(clockid_t clock = CLOCK_MONOTONIC) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double CpuOf(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of another process so far (utime + stime of /proc/PID/stat).
double ProcessCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::vector<std::string> fields;
    size_t at = close + 2;
    while (at < text.size() && fields.size() < 15) {
        const size_t sp = text.find(' ', at);
        fields.push_back(text.substr(at, sp - at));
        at = sp == std::string::npos ? text.size() : sp + 1;
    }
    if (fields.size() < 15)
        return 0;
    return (std::stod(fields[11]) + std::stod(fields[12])) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::vector<uint8_t> Capture() {
    std::ifstream in(std::string(CORVEL32_TEST_DATA) + "/trap-v2c-request.bin", std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

// The dispatcher the clients start: the one built beside them, or another
// build's (HV_TRAP_BENCH_ALERTD32) to compare two in paired runs.
const char* Dispatcher() {
    const char* other = getenv("HV_TRAP_BENCH_ALERTD32");
    return other != nullptr && *other ? other : ALERTD32_PATH;
}

uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// What one flood did: the datagrams sent, and whether the sender kept its
// schedule (every datagram due went out, and the last tick ended on time).
// A rate the sender itself could not keep is no rate of the receiver's.
struct Sent {
    double count = 0;
    double seconds = 0; // from the first tick to the last send
    double cpu = 0;     // the sender's own CPU seconds
    bool kept = false;
};

double ThreadCpu() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return CpuOf(u);
}

// rate datagrams a second to 127.0.0.1:port for seconds, on a 1 ms tick.
Sent Flood(uint16_t port, int rate, int seconds) {
    const std::vector<uint8_t> trap = Capture();
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    constexpr int kBatch = 64;
    mmsghdr msgs[kBatch];
    iovec iov{const_cast<uint8_t*>(trap.data()), trap.size()};
    for (mmsghdr& m : msgs) {
        m = mmsghdr{};
        m.msg_hdr.msg_iov = &iov;
        m.msg_hdr.msg_iovlen = 1;
    }
    timespec tick{};
    clock_gettime(CLOCK_MONOTONIC, &tick);
    const double start = Now(), cpu0 = ThreadCpu();
    const long ticks = static_cast<long>(seconds) * 1000;
    Sent out;
    bool failed = false;
    for (long t = 1; t <= ticks; ++t) {
        // What should have gone by the end of this tick.
        const long due = static_cast<long>(static_cast<double>(rate) * t / 1000.0);
        while (out.count < due) {
            const int n = static_cast<int>(std::min<double>(kBatch, due - out.count));
            const int done = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
            if (done <= 0) {
                failed = true;
                break;
            }
            out.count += done;
        }
        tick.tv_nsec += 1000000;
        if (tick.tv_nsec >= 1000000000) {
            tick.tv_nsec -= 1000000000;
            ++tick.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
    }
    out.seconds = Now() - start;
    out.cpu = ThreadCpu() - cpu0;
    close(fd);
    // On time: within 2 % of the planned length (the last tick's sleep
    // included).
    out.kept = !failed && out.count >= static_cast<double>(rate) * seconds &&
               out.seconds <= seconds * 1.02;
    return out;
}

struct Child {
    pid_t pid = -1;
    int out = -1;
    std::string text;
};

bool Spawn(Child* c, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, p[1], 2);
    std::vector<std::string> envs;
    for (char** e = environ; *e != nullptr; ++e)
        envs.push_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> args, cenv;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : envs)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const int rc = posix_spawn(&c->pid, args[0], &fa, nullptr, args.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        return false;
    }
    c->out = p[0];
    return true;
}

// Reads c's output until it holds text or ms pass.
bool ReadUntil(Child* c, const std::string& text, int ms) {
    const double end = Now() + ms / 1000.0;
    while (c->text.find(text) == std::string::npos) {
        const int left = static_cast<int>((end - Now()) * 1000);
        if (left <= 0)
            return false;
        pollfd p{c->out, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(c->out, buf, sizeof buf);
        if (n <= 0)
            return c->text.find(text) != std::string::npos;
        c->text.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Ends c with SIGTERM; its CPU time.
double End(Child* c) {
    kill(c->pid, SIGTERM);
    ReadUntil(c, "\x04", 5000); // to the end of its output
    int status = 0;
    rusage u{};
    wait4(c->pid, &status, 0, &u);
    close(c->out);
    return CpuOf(u);
}

struct Step {
    bool ok = false;
    int rate = 0;
    double sent = 0;
    bool senderKept = false;
    double fewest = 0; // traps received by the client that got fewest (stopped one aside)
    double most = 0;   // and by the one that got most: more than sent is an error
    double delivered = 0;
    double cpu = 0;
    // Where traps were lost: at the receiver's UDP socket, and (alertd32) on
    // the way to full clients.
    double udpDrops = 0;
    double linkDrops = 0;
    double queueDrops = 0; // alertd32's queue behind the UDP socket was full
    double late = 0;       // still queued in the clients at the end (all clients)
    double lost = 0;       // copies the counted clients did not get
    double counted = 0;    // clients counted
    bool stopped = false;
    // Every datagram went out on time, and every client got each exactly
    // once (within a second of the flood's end).
    bool Lossless() const { return ok && senderKept && fewest == sent && most == sent; }
    double MicrosPerTrap() const { return delivered > 0 ? cpu * 1e6 / delivered : 0; }
    std::string Losses() const {
        char text[200];
        std::snprintf(text, sizeof text,
                      "%s%s udp drops %.0f, queue drops %.0f, link drops %.0f, late %.0f",
                      senderKept ? "" : " SENDER FELL BEHIND,",
                      most > sent ? " MORE THAN SENT," : "", udpDrops, queueDrops, linkDrops, late);
        std::string out = text;
        // What none of those explains was lost inside the clients (a full
        // session queue). The stopped client's copies are in the link drops.
        if (counted > 0 && !stopped) {
            std::snprintf(text, sizeof text, ", in the clients %.0f",
                          lost - (udpDrops + queueDrops) * counted - linkDrops - late);
            out += text;
        }
        return out;
    }
};

Step RunClients(int clients, int rate, bool stopOne, std::string* error) {
    Step s;
    s.rate = rate;
    s.stopped = stopOne;
    char tmpl[] = "/tmp/hv-trapbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *error = "no temporary folder";
        return s;
    }
    const std::string root = tmpl, dir = root + "/halvern";
    const uint16_t port = FreePort();
    const std::vector<std::string> env = {"HALVERN_TRAP_DIR=" + dir,
                                          "ALERTD32_PORT=" + std::to_string(port),
                                          std::string("CORVEL32_ALERTD32=") + Dispatcher()};
    std::vector<Child> children(static_cast<size_t>(clients));
    bool up = true;
    for (Child& c : children) {
        up = up && Spawn(&c, {C32TRAPCLIENT_PATH, "--all", "-q", "-w", "3600"}, env) &&
             ReadUntil(&c, "registered\n", 30000);
    }
    const pid_t dispatcher = up ? hvtest::DispatcherPid(dir) : 0;
    if (dispatcher <= 0) {
        *error = "the clients or alertd32 did not come up";
    } else {
        if (stopOne)
            kill(children[0].pid, SIGSTOP);
        const double d0 = ProcessCpu(dispatcher);
        const Sent sent = Flood(port, rate, Seconds());
        s.sent = sent.count;
        s.senderKept = sent.kept;
        // What is queued drains meanwhile.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        s.cpu = ProcessCpu(dispatcher) - d0;
        s.udpDrops = hvtest::UdpDrops(port);
        s.ok = true;
    }
    if (stopOne)
        kill(children[0].pid, SIGCONT);
    s.fewest = -1;
    // The first client last: alertd32, which it started, writes its count of
    // copies dropped for full clients to that client's output as it ends
    // with the last registration.
    for (size_t k = children.size(); k-- > 0;) {
        Child& c = children[(children.size() - k) % children.size()]; // 1, 2, ..., 0
        const bool stopped = stopOne && &c == &children[0];
        if (c.pid <= 0)
            continue;
        const double cpu = End(&c);
        double got = 0;
        const size_t at = c.text.find("received ");
        if (at != std::string::npos)
            got = atof(c.text.c_str() + at + 9);
        const size_t late = c.text.find(" late ", at == std::string::npos ? 0 : at);
        if (!stopped && late != std::string::npos)
            s.late += atof(c.text.c_str() + late + 6);
        // Its lines: "alertd32: N trap copies dropped ...", "alertd32: N
        // traps dropped on arrival ...".
        for (size_t line = c.text.find("alertd32: "); line != std::string::npos;
             line = c.text.find("alertd32: ", line + 1)) {
            const double n = atof(c.text.c_str() + line + 10);
            const size_t eol = c.text.find('\n', line);
            const std::string rest = c.text.substr(line, eol - line);
            if (rest.find("on arrival") != std::string::npos)
                s.queueDrops += n;
            else if (rest.find("copies dropped") != std::string::npos)
                s.linkDrops += n;
        }
        if (stopped)
            continue;
        s.cpu += cpu;
        s.delivered += got;
        s.fewest = s.fewest < 0 ? got : std::min(s.fewest, got);
        s.most = std::max(s.most, got);
        s.lost += s.sent - got;
        ++s.counted;
    }
    std::string cmd = "rm -rf '" + root + "'";
    (void)!system(cmd.c_str());
    return s;
}

Step RunTrapd(int rate, std::string* error) {
    Step s;
    s.rate = rate;
    char tmpl[] = "/tmp/hv-trapbench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        *error = "no temporary folder";
        return s;
    }
    const std::string dir = tmpl;
    std::ofstream(dir + "/snmptrapd.conf") << "authCommunity log public\n";
    std::ofstream(dir + "/snmp.conf") << "serverRecvBuf 4194304\n";
    const uint16_t port = FreePort();
    const char* exe =
        access("/usr/sbin/snmptrapd", X_OK) == 0 ? "/usr/sbin/snmptrapd" : "/usr/bin/snmptrapd";
    Child c;
    const std::string log = dir + "/traps.log";
    if (!Spawn(&c,
               {exe, "-f", "-Lf", log, "-On", "-F", "trap %w %q %N %v\\n", "-p",
                dir + "/snmptrapd.pid", "udp:127.0.0.1:" + std::to_string(port)},
               {"MIBS=", "MIBDIRS=/nonexistent", "SNMPCONFPATH=" + dir,
                "SNMP_PERSISTENT_DIR=" + dir + "/persist"})) {
        *error = "cannot start snmptrapd (package snmptrapd)";
        return s;
    }
    auto lines = [&] {
        std::ifstream in(log);
        double n = 0;
        std::string line;
        while (std::getline(in, line))
            n += line.rfind("trap ", 0) == 0 ? 1 : 0;
        return n;
    };
    auto started = [&] {
        std::ifstream in(log);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("NET-SNMP version") != std::string::npos;
    };
    const double until = Now() + 15;
    while (!started() && Now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!started()) {
        *error = "snmptrapd did not come up";
    } else {
        const Sent sent = Flood(port, rate, Seconds());
        s.sent = sent.count;
        s.senderKept = sent.kept;
        // Until the log stops growing.
        double last = -1, now = lines();
        while (now != last) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            last = now;
            now = lines();
        }
        s.delivered = s.fewest = s.most = now;
        s.udpDrops = hvtest::UdpDrops(port);
        s.ok = true;
    }
    s.cpu = End(&c);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
    return s;
}

struct Ceiling {
    std::vector<Step> steps;
    const Step* Best() const {
        const Step* best = nullptr;
        for (const Step& s : steps)
            if (s.Lossless() && (best == nullptr || s.rate > best->rate))
                best = &s;
        return best;
    }
};

const char* const kNames[] = {"snmptrapd (logging)", "alertd32, 1 client", "alertd32, 4 clients",
                              "alertd32, 16 clients"};
const int kClients[] = {0, 1, 4, 16};
Ceiling g_ceilings[4];
Step g_stopped, g_unstopped;
// The goal's rate for 4 clients, with none and with one stopped.
constexpr int kGoalRate = 50000;
Step g_goalStopped, g_goalAll;
Sent g_sender;
int g_senderRate = 0;

void BM_TrapsBesideSnmptrapd(benchmark::State& state) {
    if (Capture().empty()) {
        state.SkipWithError("no captured trap");
        return;
    }
    for (auto _ : state) {
        // The sender alone, at the highest rate, to a socket that reads
        // nothing: it must keep its schedule well above every rate tried.
        {
            const int sink = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof sa;
            if (bind(sink, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                getsockname(sink, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
                g_senderRate = 2 * kRates[std::size(kRates) - 1];
                g_sender = Flood(ntohs(sa.sin_port), g_senderRate, 2);
            }
            close(sink);
        }
        for (int k = 0; k < 4; ++k) {
            // Up the rates until something is lost.
            for (int rate : kRates) {
                std::string error;
                const Step s = kClients[k] == 0 ? RunTrapd(rate, &error)
                                                : RunClients(kClients[k], rate, false, &error);
                if (!s.ok) {
                    state.SkipWithError((std::string(kNames[k]) + ": " + error).c_str());
                    return;
                }
                g_ceilings[k].steps.push_back(s);
                if (!s.Lossless())
                    break;
            }
        }
        // One of 4 clients stopped, at the 4 clients' ceiling.
        if (const Step* best = g_ceilings[2].Best()) {
            std::string error;
            g_stopped = RunClients(4, best->rate, true, &error);
            g_unstopped = *best;
        }
        // And at the goal's rate, whether lossless there or not: what one
        // stopped client costs the other three.
        {
            std::string error;
            g_goalAll = RunClients(4, kGoalRate, false, &error);
            g_goalStopped = RunClients(4, kGoalRate, true, &error);
        }
    }
    const char* const keys[] = {"trapd", "c1", "c4", "c16"};
    for (int k = 0; k < 4; ++k) {
        if (const Step* b = g_ceilings[k].Best()) {
            state.counters[std::string(keys[k]) + "_max_per_s"] = b->rate;
            state.counters[std::string(keys[k]) + "_us_per_trap"] = b->MicrosPerTrap();
        }
    }
}
BENCHMARK(BM_TrapsBesideSnmptrapd)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_sender.seconds > 0)
        printf("\nThe sender alone, asked for %d/s: %.0f/s, %s, %.2f us CPU per datagram\n",
               g_senderRate, g_sender.count / g_sender.seconds,
               g_sender.kept ? "on time" : "FELL BEHIND",
               g_sender.count > 0 ? g_sender.cpu * 1e6 / g_sender.count : 0.0);
    printf("\nTraps a second, %d s per rate, rates until the first loss (each client must get "
           "every trap exactly once, within 1 s of the flood's end):\n",
           Seconds());
    for (int k = 0; k < 4; ++k) {
        printf("%-22s", kNames[k]);
        for (const Step& s : g_ceilings[k].steps)
            printf(" [%d/s: %.0f of %.0f, %.2f us/trap%s]", s.rate, s.fewest, s.sent,
                   s.MicrosPerTrap(),
                   s.Lossless() ? "" : std::string(";").append(s.Losses()).c_str());
        if (const Step* b = g_ceilings[k].Best())
            printf("  | ceiling %d/s", b->rate);
        printf("\n");
    }
    const Step* trapd = g_ceilings[0].Best();
    for (int k = 1; k < 4; ++k) {
        const Step* b = g_ceilings[k].Best();
        if (trapd != nullptr && b != nullptr)
            printf("%s: %.1fx snmptrapd's ceiling, CPU per trap %.2fx snmptrapd's\n", kNames[k],
                   static_cast<double>(b->rate) / trapd->rate,
                   trapd->MicrosPerTrap() > 0 ? b->MicrosPerTrap() / trapd->MicrosPerTrap() : 0.0);
    }
    // The stopped client's own copies are dropped by alertd32 (the link
    // drops count them); the others' losses are what it costs them.
    if (g_stopped.ok)
        printf("4 clients at %d/s, one stopped: the others got at least %.0f of %.0f (%.1f%% "
               "lost), %.2f us/trap (%.2f with none stopped);%s\n",
               g_stopped.rate, g_stopped.fewest, g_stopped.sent,
               100.0 * (1.0 - g_stopped.fewest / g_stopped.sent), g_stopped.MicrosPerTrap(),
               g_unstopped.MicrosPerTrap(), g_stopped.Losses().c_str());
    if (g_goalAll.ok && g_goalStopped.ok && g_goalAll.fewest > 0) {
        printf("4 clients at %d/s, none stopped: the fewest got %.0f of %.0f (%.1f%% lost, %.2f "
               "us/trap);%s\n",
               kGoalRate, g_goalAll.fewest, g_goalAll.sent,
               100.0 * (1.0 - g_goalAll.fewest / g_goalAll.sent), g_goalAll.MicrosPerTrap(),
               g_goalAll.Losses().c_str());
        printf("4 clients at %d/s, one stopped: the others got at least %.0f of %.0f (%.1f%% lost, "
               "%.2f us/trap);%s\n",
               kGoalRate, g_goalStopped.fewest, g_goalStopped.sent,
               100.0 * (1.0 - g_goalStopped.fewest / g_goalStopped.sent),
               g_goalStopped.MicrosPerTrap(), g_goalStopped.Losses().c_str());
    }
    return 0;
}
