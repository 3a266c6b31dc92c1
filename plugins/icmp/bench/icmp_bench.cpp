// 1,000 ICMP ping devices polled once a second, beside fping polling the
// same addresses at the same rate, in the same run. Two network namespaces
// joined by a veth link: "pinger" holds the plug-in (or fping), "hosts"
// answers with the kernel's echo for every address of 198.18.0.0/22.
//
// Each contestant runs for a warm-up and then a measured window
// (HV_ICMP_BENCH_SECONDS, 10 s unless set; 60 gives the full minute). In the
// window: CPU time of the process (plug-in with its host draining the
// notifications, or fping), polls sent and answered, and polls missed
// against devices x seconds. The figure compared is CPU time per thousand
// polls. The contestants take turns over HV_ICMP_BENCH_ROUNDS rounds (3
// unless set), each round in another order, and the medians are compared,
// so that a machine whose load changes meanwhile weighs on all of them.
//
// fping 5.1 still prints every reply in loop mode with -q; it runs once so
// (its output to a pipe that is read and thrown away) and once with -Q and
// an interval longer than the run, which is quiet.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <signal.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "testing/brxhost.h"
#include "testing/netns.h"
#include "treeval/treeval.h"

using namespace plat;

namespace {

constexpr int kDevices = 1000;
constexpr int kWarmUpSeconds = 3;

int Rounds() {
    const char* s = getenv("HV_ICMP_BENCH_ROUNDS");
    const int n = s != nullptr ? atoi(s) : 0;
    return n > 0 ? n : 3;
}

// Microseconds between two devices coming up (900 unless set): 0 brings
// all of them up at once, so that their polls fall into one tick.
int SpreadMicroseconds() {
    const char* s = getenv("HV_ICMP_BENCH_SPREAD_US");
    return s != nullptr ? atoi(s) : 900;
}

int WindowSeconds() {
    const char* s = getenv("HV_ICMP_BENCH_SECONDS");
    const int n = s != nullptr ? atoi(s) : 0;
    return n > 0 ? n : 10;
}

std::string Target(int i) {
    // 198.18.0.1 ... 198.18.3.232
    const uint32_t a = (198u << 24 | 18u << 16) + 1 + static_cast<uint32_t>(i);
    return std::to_string(a >> 24) + "." + std::to_string(a >> 16 & 255) + "." +
           std::to_string(a >> 8 & 255) + "." + std::to_string(a & 255);
}

double Seconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The two namespaces, made once for the run.
struct Network {
    hvtest::NetNs pinger, hosts;
    std::string error;
    bool ok = false;

    Network() {
        error = hvtest::NetNsMissingRight();
        if (error.empty())
            error = hvtest::RawSocketMissingRight();
        if (!error.empty())
            return;
        ok = pinger.Create(&error) && hosts.Create(&error) &&
             hvtest::NetNs::Link(pinger, "198.19.0.1/24", hosts, "198.19.0.2/24", &error) &&
             pinger.Ip({"route", "add", "198.18.0.0/22", "via", "198.19.0.2"}, &error) &&
             hosts.Ip({"route", "add", "local", "198.18.0.0/22", "dev", "lo"}, &error);
    }
};

Network& Net() {
    static Network network;
    return network;
}

struct Result {
    bool done = false;
    double cpuSeconds = 0;
    double polls = 0;
    double answered = 0;
    double expected = 0;
    double notifications = 0;
    double PerThousand() const { return polls > 0 ? cpuSeconds * 1000.0 / (polls / 1000.0) : 0; }
    double Missed() const { return expected > polls ? expected - polls : 0; }
};

// The plug-in in a test host on a module thread inside the pinger
// namespace. False with the reason.
bool RunPlugin(Result* result, std::string* error) {
    hvtest::BrxHost host;
    bool entered = false;
    if (!host.Load("icmp.brx", error, [&] { entered = hvtest::EnterNetNs(Net().pinger); }))
        return false;
    if (!entered) {
        *error = "cannot enter the pinger namespace";
        return false;
    }
    int code = 0;
    if (!host.Startup(&code)) {
        *error = "start-up failed, code " + std::to_string(code);
        return false;
    }
    host.KeepNotes(false);
    // Devices come up spread over a second, as the engine's spaced
    // activations spread them, so that their polls are too.
    std::vector<void*> devices;
    for (int i = 0; i < kDevices; ++i) {
        void* d = host.Create(0);
        if (d == nullptr || !host.Activate(d, static_cast<unsigned>(i)) ||
            !host.SetUInt(d, {2, 1}, 1) || !host.SetText(d, {0}, Target(i))) {
            *error = "cannot set up a device";
            return false;
        }
        devices.push_back(d);
        std::this_thread::sleep_for(std::chrono::microseconds(SpreadMicroseconds()));
    }
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
    auto totals = [&](double* sent, double* answered) {
        hvtest::SumPollCounters(host, devices, 3, sent, answered);
    };
    double sent0 = 0, answered0 = 0, sent1 = 0, answered1 = 0;
    totals(&sent0, &answered0);
    const size_t notes0 = host.NoteCount();
    const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall0 = Seconds(CLOCK_MONOTONIC);
    std::this_thread::sleep_for(std::chrono::seconds(WindowSeconds()));
    const double cpu1 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double wall1 = Seconds(CLOCK_MONOTONIC);
    totals(&sent1, &answered1);
    result->cpuSeconds = cpu1 - cpu0;
    result->polls = sent1 - sent0;
    result->answered = answered1 - answered0;
    result->expected = kDevices * (wall1 - wall0);
    result->notifications = static_cast<double>(host.NoteCount() - notes0);
    result->done = true;
    return true;
}

// Sums the xmt and rcv of fping's per-target summary lines in text.
void FpingTotals(const std::string& text, double* sent, double* answered) {
    *sent = *answered = 0;
    size_t at = 0;
    while ((at = text.find("xmt/rcv/%loss = ", at)) != std::string::npos) {
        at += 16;
        unsigned x = 0, r = 0;
        if (sscanf(text.c_str() + at, "%u/%u", &x, &r) == 2) {
            *sent += x;
            *answered += r;
        }
    }
}

// fping in the pinger namespace over the same addresses at the same rate.
bool RunFping(Result* result, bool printing, const std::string& targets, std::string* error) {
    std::vector<std::string> argv = {
        "ip", "netns", "exec", Net().pinger.Name(), "fping", "-l", "-p", "1000", "-i", "0.5"};
    if (printing) {
        argv.push_back("-q");
    } else {
        argv.push_back("-Q");
        argv.push_back("3600");
    }
    argv.insert(argv.end(), {"-f", targets});
    hvtest::BackgroundProgram fping;
    if (!fping.Start(argv, error))
        return false;
    std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
    clockid_t clock;
    if (clock_getcpuclockid(fping.Pid(), &clock) != 0) {
        *error = "fping did not run: " + fping.Output();
        return false;
    }
    // SIGQUIT makes fping print its counts so far and go on.
    const double cpu0 = Seconds(clock);
    const double wall0 = Seconds(CLOCK_MONOTONIC);
    kill(fping.Pid(), SIGQUIT);
    std::this_thread::sleep_for(std::chrono::seconds(WindowSeconds()));
    const double cpu1 = Seconds(clock);
    const double wall1 = Seconds(CLOCK_MONOTONIC);
    fping.Stop(SIGINT);
    const std::string out = fping.Output();
    // Two blocks of kDevices summaries: the SIGQUIT one, then the final one.
    size_t at = 0, lines = 0, split = std::string::npos;
    while ((at = out.find("xmt/rcv/%loss", at)) != std::string::npos) {
        if (++lines == kDevices + 1) {
            split = at;
            break;
        }
        at += 13;
    }
    if (split == std::string::npos) {
        *error = "fping gave no second summary: " + out.substr(0, 400);
        return false;
    }
    double sent0 = 0, answered0 = 0, all = 0, allAnswered = 0;
    FpingTotals(out.substr(0, split), &sent0, &answered0);
    FpingTotals(out.substr(split), &all, &allAnswered);
    result->cpuSeconds = cpu1 - cpu0;
    result->polls = all - sent0;
    result->answered = allAnswered - answered0;
    result->expected = kDevices * (wall1 - wall0);
    result->done = true;
    return true;
}

enum Contestant { kPlugin, kFpingQuiet, kFpingPrinting, kContestants };
const char* const kNames[kContestants] = {
    "icmp.brx (with host drain)", "fping -l -p 1000 -Q (quiet)", "fping -l -p 1000 -q (prints)"};
std::vector<Result> g_rounds[kContestants];

// The round whose CPU per thousand polls is the median.
const Result* Median(Contestant c) {
    std::vector<const Result*> done;
    for (const Result& r : g_rounds[c])
        if (r.done)
            done.push_back(&r);
    if (done.empty())
        return nullptr;
    std::sort(done.begin(), done.end(),
              [](const Result* a, const Result* b) { return a->PerThousand() < b->PerThousand(); });
    return done[done.size() / 2];
}

void BM_PingBesideFping(benchmark::State& state) {
    if (!Net().ok) {
        state.SkipWithError(Net().error.c_str());
        return;
    }
    char targets[] = "/tmp/hv-icmp-bench-XXXXXX";
    const int fd = mkstemp(targets);
    std::string list;
    for (int i = 0; i < kDevices; ++i)
        list += Target(i) + "\n";
    const bool written =
        fd >= 0 && write(fd, list.data(), list.size()) == static_cast<ssize_t>(list.size());
    if (fd >= 0)
        close(fd);
    if (!written) {
        unlink(targets);
        state.SkipWithError("cannot write the target list");
        return;
    }
    for (auto _ : state) {
        for (int round = 0; round < Rounds(); ++round) {
            for (int k = 0; k < kContestants; ++k) {
                const auto c = static_cast<Contestant>((k + round) % kContestants);
                Result r;
                std::string error;
                const bool ok = c == kPlugin ? RunPlugin(&r, &error)
                                             : RunFping(&r, c == kFpingPrinting, targets, &error);
                if (!ok) {
                    unlink(targets);
                    state.SkipWithError((std::string(kNames[c]) + ": " + error).c_str());
                    return;
                }
                g_rounds[c].push_back(r);
            }
        }
    }
    unlink(targets);
    const char* const keys[kContestants] = {"icmp", "fping_Q", "fping_q"};
    for (int c = 0; c < kContestants; ++c) {
        if (const Result* m = Median(static_cast<Contestant>(c))) {
            state.counters[std::string(keys[c]) + "_ms_per_1000"] = m->PerThousand();
            state.counters[std::string(keys[c]) + "_missed"] = m->Missed();
        }
    }
    const Result* p = Median(kPlugin);
    const Result* q = Median(kFpingQuiet);
    if (p != nullptr && q != nullptr && q->PerThousand() > 0)
        state.counters["ratio_icmp_fping_Q"] = p->PerThousand() / q->PerThousand();
}

BENCHMARK(BM_PingBesideFping)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printf("\n1,000 devices, one poll a second each, %d s measured, %d rounds:\n", WindowSeconds(),
           Rounds());
    for (int c = 0; c < kContestants; ++c) {
        printf("%-30s", kNames[c]);
        for (const Result& r : g_rounds[c])
            printf(" %7.2f", r.PerThousand());
        if (const Result* m = Median(static_cast<Contestant>(c)))
            printf("  | median %6.2f ms CPU per 1000 polls, %.0f polls, %.0f missed, "
                   "%.0f unanswered",
                   m->PerThousand(), m->polls, m->Missed(), m->polls - m->answered);
        printf("\n");
    }
    const Result* p = Median(kPlugin);
    if (p != nullptr)
        printf("icmp.brx posted %.0f notifications in its median window (%.1f per poll)\n",
               p->notifications, p->polls > 0 ? p->notifications / p->polls : 0.0);
    for (int c : {kFpingQuiet, kFpingPrinting}) {
        const Result* f = Median(static_cast<Contestant>(c));
        if (p != nullptr && f != nullptr && f->PerThousand() > 0)
            printf("ratio of medians, icmp.brx / %s: %.2f\n", kNames[c],
                   p->PerThousand() / f->PerThousand());
    }
    return 0;
}
