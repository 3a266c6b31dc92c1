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
// polls.
//
// fping 5.1 still prints every reply in loop mode with -q; it runs once so
// (its output to a pipe that is read and thrown away) and once with -Q and
// an interval longer than the run, which is quiet.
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
    double PerThousand() const { return polls > 0 ? cpuSeconds * 1000.0 / (polls / 1000.0) : 0; }
};
Result g_plugin, g_fpingQuiet, g_fpingPrinting;

void Report(benchmark::State& state, const Result& r) {
    state.counters["polls"] = r.polls;
    state.counters["missed"] = r.expected > r.polls ? r.expected - r.polls : 0;
    state.counters["unanswered"] = r.polls - r.answered;
    state.counters["cpu_ms"] = r.cpuSeconds * 1000.0;
    state.counters["cpu_ms_per_1000"] = r.PerThousand();
}

void BM_PluginPing(benchmark::State& state) {
    if (!Net().ok) {
        state.SkipWithError(Net().error.c_str());
        return;
    }
    for (auto _ : state) {
        hvtest::BrxHost host;
        std::string error;
        bool entered = false;
        if (!host.Load("icmp.brx", &error, [&] { entered = hvtest::EnterNetNs(Net().pinger); }) ||
            !entered) {
            state.SkipWithError(("load: " + error).c_str());
            return;
        }
        int code = 0;
        if (!host.Startup(&code)) {
            state.SkipWithError(("start-up failed, code " + std::to_string(code)).c_str());
            return;
        }
        host.KeepNotes(false);
        // Devices come up spread over a second, as the engine's spaced
        // activations spread them, so that their polls are too.
        std::vector<void*> devices;
        for (int i = 0; i < kDevices; ++i) {
            void* d = host.Create(0);
            if (d == nullptr || !host.Activate(d, static_cast<unsigned>(i)) ||
                !host.SetUInt(d, {2, 1}, 1) || !host.SetText(d, {0}, Target(i))) {
                state.SkipWithError("cannot set up a device");
                return;
            }
            devices.push_back(d);
            std::this_thread::sleep_for(std::chrono::microseconds(900));
        }
        std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
        // Sums over the devices, read on the module thread.
        auto totals = [&](double* sent, double* answered) {
            host.Call([&] {
                double s = 0, a = 0;
                for (void* d : devices) {
                    CProperty* stats = host.Brx().GetObjectProperty(d)->GetProperty(3);
                    DWORD v = 0;
                    if (stats->GetProperty(2)->GetValue(PROP_SYNTAX_UINT32, v))
                        s += v;
                    if (stats->GetProperty(3)->GetValue(PROP_SYNTAX_UINT32, v))
                        a += v;
                }
                *sent = s;
                *answered = a;
            });
        };
        double sent0 = 0, answered0 = 0, sent1 = 0, answered1 = 0;
        totals(&sent0, &answered0);
        const double cpu0 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wall0 = Seconds(CLOCK_MONOTONIC);
        std::this_thread::sleep_for(std::chrono::seconds(WindowSeconds()));
        const double cpu1 = Seconds(CLOCK_PROCESS_CPUTIME_ID);
        const double wall1 = Seconds(CLOCK_MONOTONIC);
        totals(&sent1, &answered1);
        g_plugin.cpuSeconds = cpu1 - cpu0;
        g_plugin.polls = sent1 - sent0;
        g_plugin.answered = answered1 - answered0;
        g_plugin.expected = kDevices * (wall1 - wall0);
        g_plugin.done = true;
        state.counters["notifications"] = static_cast<double>(host.NoteCount());
    }
    Report(state, g_plugin);
}

// Sums the xmt and rcv of fping's per-target summary lines from position
// `from` of its output on.
void FpingTotals(const std::string& out, size_t from, double* sent, double* answered) {
    *sent = *answered = 0;
    size_t at = from;
    while ((at = out.find("xmt/rcv/%loss = ", at)) != std::string::npos) {
        at += 16;
        unsigned x = 0, r = 0;
        if (sscanf(out.c_str() + at, "%u/%u", &x, &r) == 2) {
            *sent += x;
            *answered += r;
        }
    }
}

void RunFping(benchmark::State& state, Result* result, const char* quietFlag, bool printing) {
    if (!Net().ok) {
        state.SkipWithError(Net().error.c_str());
        return;
    }
    char path[] = "/tmp/hv-icmp-bench-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        state.SkipWithError("cannot write the target list");
        return;
    }
    {
        std::string list;
        for (int i = 0; i < kDevices; ++i)
            list += Target(i) + "\n";
        if (write(fd, list.data(), list.size()) != static_cast<ssize_t>(list.size())) {
            close(fd);
            unlink(path);
            state.SkipWithError("cannot write the target list");
            return;
        }
        close(fd);
    }
    for (auto _ : state) {
        std::vector<std::string> argv = {
            "ip", "netns", "exec", Net().pinger.Name(), "fping", "-l", "-p", "1000", "-i", "0.5"};
        argv.push_back(quietFlag);
        if (!printing)
            argv.push_back("3600");
        argv.insert(argv.end(), {"-f", path});
        hvtest::BackgroundProgram fping;
        std::string error;
        if (!fping.Start(argv, &error)) {
            state.SkipWithError(("fping: " + error).c_str());
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(kWarmUpSeconds));
        clockid_t clock;
        if (clock_getcpuclockid(fping.Pid(), &clock) != 0) {
            state.SkipWithError(("fping did not run: " + fping.Output()).c_str());
            break;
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
        // Two blocks of kDevices summaries: the SIGQUIT one, then the
        // final one.
        double sent0 = 0, answered0 = 0, all = 0, allAnswered = 0;
        size_t at = 0, lines = 0, split = std::string::npos;
        while ((at = out.find("xmt/rcv/%loss", at)) != std::string::npos) {
            if (++lines == kDevices + 1) {
                split = at;
                break;
            }
            at += 13;
        }
        if (split == std::string::npos) {
            state.SkipWithError(("fping gave no second summary: " + out.substr(0, 400)).c_str());
            break;
        }
        FpingTotals(out.substr(0, split), 0, &sent0, &answered0);
        FpingTotals(out, split, &all, &allAnswered);
        result->cpuSeconds = cpu1 - cpu0;
        result->polls = all - sent0;
        result->answered = allAnswered - answered0;
        result->expected = kDevices * (wall1 - wall0);
        result->done = true;
    }
    unlink(path);
    Report(state, *result);
}

void BM_FpingQuiet(benchmark::State& state) {
    RunFping(state, &g_fpingQuiet, "-Q", false);
}

void BM_FpingPrinting(benchmark::State& state) {
    RunFping(state, &g_fpingPrinting, "-q", true);
}

BENCHMARK(BM_PluginPing)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FpingQuiet)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FpingPrinting)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    auto line = [](const char* name, const Result& r) {
        if (!r.done)
            return;
        printf("%-32s %8.0f polls %6.0f missed %6.0f unanswered  %7.2f ms CPU per 1000 polls\n",
               name, r.polls, r.expected > r.polls ? r.expected - r.polls : 0, r.polls - r.answered,
               r.PerThousand());
    };
    printf("\n1,000 devices, one poll a second each, %d s measured:\n", WindowSeconds());
    line("icmp.brx (with host drain)", g_plugin);
    line("fping -l -p 1000 -Q (quiet)", g_fpingQuiet);
    line("fping -l -p 1000 -q (prints)", g_fpingPrinting);
    if (g_plugin.done && g_fpingQuiet.done && g_fpingQuiet.PerThousand() > 0)
        printf("ratio CPU per 1000 polls, icmp.brx / fping quiet:    %.2f\n",
               g_plugin.PerThousand() / g_fpingQuiet.PerThousand());
    if (g_plugin.done && g_fpingPrinting.done && g_fpingPrinting.PerThousand() > 0)
        printf("ratio CPU per 1000 polls, icmp.brx / fping printing: %.2f\n",
               g_plugin.PerThousand() / g_fpingPrinting.PerThousand());
    return 0;
}
