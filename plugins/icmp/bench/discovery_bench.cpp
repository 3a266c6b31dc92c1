// The ICMP discovery over a /16 in which 1,000 hosts answer, beside fping
// and nmap walking the same range, in the same run. Two namespaces joined by
// a veth link: "scanner" holds the plug-in (or the tool), "hosts" answers
// with the kernel's echo for its 1,000 addresses and drops the rest.
//
// Every contestant sends one request per address (no retries), waits the
// same time-out (HV_DISCOVERY_BENCH_TIMEOUT_MS, 1000 unless set) and paces
// at the same rate (HV_DISCOVERY_BENCH_RATE requests a second, 10000 unless
// set): the discovery as sets every 100 ms, fping by its interval, nmap by
// its minimum and maximum rate. Figures per run: time to the last host found,
// time to the end, CPU time of the contestant, hosts found. The discovery
// runs alone and with 15 more discovery objects open (each with its own
// socket, which hears every reply too). Contestants take turns over
// HV_DISCOVERY_BENCH_ROUNDS rounds (3 unless set), each round in another
// order; medians are compared.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <benchmark/benchmark.h>

#include "testing/brxhost.h"
#include "testing/netns.h"
#include "treeval/treeval.h"

using namespace plat;

// POSIX leaves it to the program to declare this; RunTool hands it to posix_spawnp, so the tools
// inherit this process's environment.
extern char** environ;

namespace {

constexpr int kAnswering = 1000;
constexpr const char* kFirst = "198.18.0.0"; // the discovery's start, never queried
constexpr const char* kLast = "198.18.255.255";

// An unset, non-numeric, zero or negative value gives the fallback, because atoi yields 0 for text
// it cannot read. Trailing text is ignored, so "12x" counts as 12.
int Env(const char* name, int fallback) {
    const char* s = getenv(name);
    const int n = s != nullptr ? atoi(s) : 0;
    return n > 0 ? n : fallback;
}
int Rounds() {
    return Env("HV_DISCOVERY_BENCH_ROUNDS", 3);
}
int TimeoutMs() {
    return Env("HV_DISCOVERY_BENCH_TIMEOUT_MS", 1000);
}
int Rate() {
    return Env("HV_DISCOVERY_BENCH_RATE", 10000);
}

// The monotonic clock does not jump when the wall clock is set, so differences between two
// readings are true durations.
double Now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
// Covers all threads of this process, so a discovery run is charged for the test host and for the
// loop that watches it, as well as for the plug-in.
double Cpu() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::string Answering(int i) {
    const uint32_t a = (198u << 24 | 18u << 16) + 1 + 65u * static_cast<uint32_t>(i);
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

struct Network {
    hvtest::NetNs scanner, hosts;
    std::string error;
    bool ok = false;

    Network() {
        error = hvtest::NetNsMissingRight();
        // An empty string means the right is there. Otherwise the constructor stops with ok still
        // false, and the benchmark is skipped with this text.
        if (error.empty())
            error = hvtest::RawSocketMissingRight();
        if (!error.empty())
            return;
        // The chain stops at the first step that fails, which leaves its reason in error. The
        // order matters: both namespaces must exist before the link, and the scanner's route needs
        // the link for its gateway 198.19.0.2.
        ok = scanner.Create(&error) && hosts.Create(&error) &&
             hvtest::NetNs::Link(scanner, "198.19.0.1/24", hosts, "198.19.0.2/24", &error) &&
             scanner.Ip({"route", "add", "198.18.0.0/16", "via", "198.19.0.2"}, &error) &&
             // The rest of the /16 is dropped without an answer of any kind.
             hosts.Sysctl("net/ipv4/ip_forward", "1", &error) &&
             hosts.Ip({"route", "add", "blackhole", "198.18.0.0/16"}, &error) && AddHosts();
    }

    // Adds the addresses with a single run of ip over a batch file. As /32 addresses on lo they
    // enter the kernel's local routing table, which is consulted before the main one, so they
    // answer in spite of the blackhole route over the same range.
    bool AddHosts() {
        char path[] = "/tmp/hv-discovery-bench-XXXXXX";
        const int fd = mkstemp(path);
        if (fd < 0) {
            error = "cannot write the address list";
            return false;
        }
        std::string batch;
        for (int i = 0; i < kAnswering; ++i)
            batch += "address add " + Answering(i) + "/32 dev lo\n";
        const bool written = write(fd, batch.data(), batch.size()) == ssize_t(batch.size());
        close(fd);
        const hvtest::ProgramResult r =
            hvtest::RunCommand({"ip", "-n", hosts.Name(), "-batch", path}, 60000);
        // Removed before the results are looked at, so that the file goes on failure too.
        unlink(path);
        if (!written || r.exitCode != 0) {
            error = "cannot add the answering addresses: " + r.output;
            return false;
        }
        return true;
    }
};

// Built on the first call, which the benchmark makes, and kept until the process exits, so that
// all rounds share one pair of namespaces.
Network& Net() {
    static Network network;
    return network;
}

// One contestant's figures for one round. Median passes over entries whose done is false, and
// lastHost stays 0 if no host was found.
struct Result {
    bool done = false;
    double lastHost = 0; // s from the start
    double end = 0;      // s from the start
    double cpu = 0;      // s
    int found = 0;
};

// The discovery in a test host inside the scanner namespace, with others
// more discovery objects open beside it.
bool RunDiscovery(int others, Result* result, std::string* error) {
    hvtest::BrxHost host;
    bool entered = false;
    // A network namespace belongs to a thread, not to the process, so it is entered in the
    // callback given to Load. The outcome comes back through entered, and Startup is not tried
    // without it.
    if (!host.Load("icmp.brx", error, [&] { entered = hvtest::EnterNetNs(Net().scanner); }))
        return false;
    int code = 0;
    if (!entered || !host.Startup(&code)) {
        *error = "cannot start the plug-in, code " + std::to_string(code);
        return false;
    }
    host.KeepNotes(false);
    // These objects are created but given no range and never activated; the scan that is timed is
    // the one of d below.
    for (int i = 0; i < others; ++i)
        if (host.Create(1) == nullptr) {
            *error = "cannot open another discovery object";
            return false;
        }
    void* d = host.Create(1);
    // Sets go out ten times a second, so the default rate of 10000 gives 1000 requests a set. The
    // division drops any remainder: 10009 gives 1000 as well.
    const DWORD perSet = static_cast<DWORD>(Rate() / 10);
    if (d == nullptr || !host.SetText(d, {0}, kFirst) || !host.SetText(d, {1}, kLast) ||
        !host.SetUInt(d, {6, 0}, 100) || !host.SetUInt(d, {6, 1}, perSet) ||
        !host.SetUInt(d, {6, 3}, static_cast<DWORD>(TimeoutMs())) || !host.SetUInt(d, {6, 4}, 0) ||
        !host.SetUInt(d, {6, 5}, 0) || !host.Activate(d, 1)) {
        *error = "cannot set the discovery up";
        return false;
    }
    // Read after all the setting up, so that loading the plug-in and opening the objects count
    // neither as time nor as CPU.
    const double cpu0 = Cpu(), start = Now();
    host.SetBool(d, {2}, true);
    int found = 0;
    bool finished = false;
    // The 600 s limit keeps a discovery that never reports its end from hanging the run. At the
    // default rate the range takes about 6.6 s to send, plus the time-out.
    while (!finished && Now() - start < 600) {
        // This pause sets the resolution: lastHost and end can be late by about 5 ms plus the time
        // of the call.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The lambda writes found, finished and lastHost by reference, and the loop reads finished
        // straight afterwards, so it relies on Call returning only once the lambda has run.
        host.Call([&] {
            CProperty* root = host.Brx().GetObjectProperty(d);
            const int n = static_cast<int>(root->GetProperty(8)->GetPropertyArraySize());
            // Only growth moves lastHost, so it ends as the time at which the last increase was
            // seen.
            if (n > found) {
                found = n;
                result->lastHost = Now() - start;
            }
            char* s = nullptr;
            // The end is recognised by this exact text. If the plug-in's wording changes, the loop
            // runs into its time limit and the round fails.
            finished = root->GetProperty(5)->GetValue(PROP_SYNTAX_OCTETS, s) && s != nullptr &&
                       std::string(s) == "Discovery finished.";
            CProperty::FreeDescriptor(s);
        });
    }
    result->end = Now() - start;
    result->cpu = Cpu() - cpu0;
    result->found = found;
    result->done = finished;
    if (!finished)
        *error = "the discovery did not finish";
    return finished;
}

// A tool started inside the scanner namespace; its output lines are timed
// as they come, its CPU time read when it ends. found counts the lines
// that count(line) accepts.
bool RunTool(const std::vector<std::string>& argv, bool (*count)(const std::string&),
             Result* result, std::string* error) {
    int out[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copy that dup2 makes as
    // descriptor 1 does not carry the flag and survives.
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = "pipe";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pointers refer to the strings in argv, which outlive the spawn; the list must end with a
    // null pointer.
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Taken before the spawn, so a tool's start-up counts in its times, whereas the plug-in is
    // already loaded when its clock starts.
    const double start = Now();
    int spawned = -1;
    {
        // The child is made in the namespace of the thread that spawns it.
        hvtest::NetNsScope in(Net().scanner);
        // If the namespace could not be entered, spawned stays -1 and nothing is started outside
        // it.
        if (in.Ok())
            spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or read would never see end of file after the tool
    // exits.
    close(out[1]);
    if (spawned != 0) {
        close(out[0]);
        *error = "cannot start " + argv[0];
        return false;
    }
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        pending.append(buffer, static_cast<size_t>(n));
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            if (count(pending.substr(0, nl))) {
                ++result->found;
                // This is when the line was read here, so output that a tool holds in its buffer
                // counts as found only once it is flushed.
                result->lastHost = Now() - start;
            }
            pending.erase(0, nl + 1);
        }
    }
    close(out[0]);
    int status = 0;
    rusage usage{};
    // Reaps the child and returns the usage of that child alone, so the tools of earlier rounds do
    // not add to the figure.
    wait4(pid, &status, 0, &usage);
    result->end = Now() - start;
    result->cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    result->done = true;
    return true;
}

// With -a fping prints the address of a host that answers, so a leading digit marks one.
bool FpingLine(const std::string& line) {
    return !line.empty() && line[0] >= '0' && line[0] <= '9';
}
bool NmapLine(const std::string& line) {
    return line.rfind("Host: ", 0) == 0 && line.find("Status: Up") != std::string::npos;
}

// The values index kNames, g_rounds and the counter keys, so these must keep the same order. A new
// contestant also needs its own case in Run, whose default starts nmap.
enum Contestant { kDiscovery, kDiscovery16, kFping, kNmap, kContestants };
const char* const kNames[kContestants] = {"icmp.brx discovery", "icmp.brx, 16 objects open",
                                          "fping -a -g", "nmap -sn -PE"};
std::vector<Result> g_rounds[kContestants];

bool Run(Contestant c, Result* r, std::string* error) {
    const std::string timeout = std::to_string(TimeoutMs());
    switch (c) {
    case kDiscovery:
        return RunDiscovery(0, r, error);
    case kDiscovery16:
        return RunDiscovery(15, r, error);
    case kFping: {
        char interval[32];
        // fping takes the gap between packets in milliseconds: a rate of 10000 gives "0.100".
        snprintf(interval, sizeof interval, "%.3f", 1000.0 / Rate());
        return RunTool({"fping", "-a", "-q", "-r", "0", "-t", timeout, "-i", interval, "-g",
                        "198.18.0.1", kLast},
                       FpingLine, r, error);
    }
    default:
        // Equal minimum and maximum rates pin nmap to the common pace, and -n keeps name look-ups
        // out of its time.
        return RunTool({"nmap", "-sn", "-PE", "-n", "--disable-arp-ping", "--max-retries", "0",
                        "--max-rtt-timeout", timeout + "ms", "--min-rate", std::to_string(Rate()),
                        "--max-rate", std::to_string(Rate()), "-oG", "-", "198.18.0.0/16"},
                       NmapLine, r, error);
    }
}

// Sorts by the one field asked for, so the medians of end and cpu may come from different rounds.
// Three rounds give the second value, four the third. The pointer leads into g_rounds and holds
// only until another round is added.
const Result* Median(Contestant c, double Result::*field) {
    std::vector<const Result*> done;
    for (const Result& r : g_rounds[c])
        if (r.done)
            done.push_back(&r);
    if (done.empty())
        return nullptr;
    std::sort(done.begin(), done.end(),
              [&](const Result* a, const Result* b) { return a->*field < b->*field; });
    return done[done.size() / 2];
}

void BM_DiscoveryBesideFpingAndNmap(benchmark::State& state) {
    if (!Net().ok) {
        state.SkipWithError(Net().error.c_str());
        return;
    }
    for (auto _ : state) {
        for (int round = 0; round < Rounds(); ++round) {
            for (int k = 0; k < kContestants; ++k) {
                // Shifts the starting contestant by one a round: 0 1 2 3, then 1 2 3 0. After four
                // rounds each has run once in each place.
                const auto c = static_cast<Contestant>((k + round) % kContestants);
                Result r;
                std::string error;
                // One failure ends the whole benchmark, but rounds already stored stay in g_rounds
                // and main still prints them.
                if (!Run(c, &r, &error)) {
                    state.SkipWithError((std::string(kNames[c]) + ": " + error).c_str());
                    return;
                }
                g_rounds[c].push_back(r);
            }
        }
    }
    const char* const keys[kContestants] = {"icmp", "icmp16", "fping", "nmap"};
    for (int c = 0; c < kContestants; ++c) {
        const auto k = static_cast<Contestant>(c);
        if (const Result* m = Median(k, &Result::end))
            state.counters[std::string(keys[c]) + "_end_s"] = m->end;
        if (const Result* m = Median(k, &Result::cpu))
            state.counters[std::string(keys[c]) + "_cpu_s"] = m->cpu;
    }
}

// A single iteration, because the function repeats its own rounds; more iterations would add
// further rounds to g_rounds.
BENCHMARK(BM_DiscoveryBesideFpingAndNmap)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\n198.18.0.0/16, %d answering, %d requests/s, time-out %d ms, no retries, %d rounds\n",
           kAnswering, Rate(), TimeoutMs(), Rounds());
    printf("%-28s %8s %8s %8s %6s   (each round: last host / end / cpu / found)\n", "", "last s",
           "end s", "cpu s", "found");
    for (int c = 0; c < kContestants; ++c) {
        const auto k = static_cast<Contestant>(c);
        const Result* l = Median(k, &Result::lastHost);
        const Result* e = Median(k, &Result::end);
        const Result* u = Median(k, &Result::cpu);
        // A contestant without finished rounds has no row. The three medians draw on the same
        // rounds, so testing one covers the others.
        if (l == nullptr)
            continue;
        // Starts above the 1,000 hosts that can answer, so the first round replaces it. The column
        // shows the worst round, so that a single round with lost hosts is not hidden by a median.
        int fewest = kAnswering * 2;
        for (const Result& r : g_rounds[c])
            fewest = std::min(fewest, r.found);
        printf("%-28s %8.2f %8.2f %8.3f %6d  ", kNames[c], l->lastHost, e->end, u->cpu, fewest);
        for (const Result& r : g_rounds[c])
            printf(" [%.2f %.2f %.3f %d]", r.lastHost, r.end, r.cpu, r.found);
        printf("\n");
    }
    // Below 1 the plug-in did better: 0.5 s of CPU against 2.0 s prints 0.25.
    for (int ref : {kFping, kNmap}) {
        const Result* p = Median(kDiscovery, &Result::cpu);
        const Result* f = Median(static_cast<Contestant>(ref), &Result::cpu);
        const Result* pe = Median(kDiscovery, &Result::end);
        const Result* fe = Median(static_cast<Contestant>(ref), &Result::end);
        if (p != nullptr && f != nullptr && f->cpu > 0 && fe->end > 0)
            printf("ratio of medians, icmp.brx / %s: cpu %.2f, end %.2f\n", kNames[ref],
                   p->cpu / f->cpu, pe->end / fe->end);
    }
    return 0;
}
