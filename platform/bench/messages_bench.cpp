// Messages between two threads: PostThreadMessage into a MsgWait/PeekMessage
// loop (the shape of every engine thread, waiting on 0 or 62 event handles
// besides its queue), beside a plain std::mutex/std::condition_variable queue.
// Throughput (messages per second) and wake-up latency of an idle consumer
// (p50/p99). The three are measured in alternating short rounds within one
// run, so that a change of load on the machine hits them alike; the figures
// are medians over the rounds.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <sched.h>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/message.h"
#include "testing/bench.h"
#include "testing/benchloop.h"

using namespace plat;
using hvbench::Median;
using hvbench::NowNs;
using hvbench::PercentileUs;

namespace {

constexpr UINT kData = WM_USER + 1;
constexpr int kRounds = 9;
constexpr int kBatch = 200000;        // messages per throughput round
constexpr int kSamplesPerRound = 300; // latency samples per round

// A consumer thread of either kind; Send hands one message over, the
// consumer calls back for each message it takes.
class Consumer {
public:
    virtual ~Consumer() = default;
    virtual void Send(WPARAM w, LPARAM l) = 0;
};

// The reference: the usual mutex + condition variable queue.
class CvConsumer final : public Consumer {
public:
    explicit CvConsumer(std::function<void(const MSG&)> on) : m_on(std::move(on)) {
        m_thread = std::thread([this] {
            for (;;) {
                const MSG m = m_q.Pop();
                if (m.message == WM_QUIT)
                    return;
                m_on(m);
            }
        });
    }
    ~CvConsumer() override {
        m_q.Push(MSG{nullptr, WM_QUIT, 0, 0, 0, {0, 0}});
        m_thread.join();
    }
    void Send(WPARAM w, LPARAM l) override { m_q.Push(MSG{nullptr, kData, w, l, 0, {0, 0}}); }

private:
    std::function<void(const MSG&)> m_on;
    hvbench::CondvarQueue<MSG> m_q;
    std::thread m_thread;
};

// The engine's loop: MsgWait on the handles and the queue, then PeekMessage
// until empty.
class PlatConsumer final : public Consumer {
public:
    PlatConsumer(int handles, std::function<void(const MSG&)> on) : m_on(std::move(on)) {
        for (int i = 0; i < handles; ++i)
            m_handles.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
        m_thread = std::thread([this] { Run(); });
        while (m_id.load() == 0)
            std::this_thread::yield();
    }
    ~PlatConsumer() override {
        PostThreadMessage(m_id, WM_QUIT, 0, 0);
        m_thread.join();
        for (HANDLE h : m_handles)
            CloseHandle(h);
    }
    void Send(WPARAM w, LPARAM l) override {
        while (!PostThreadMessage(m_id, kData, w, l))
            sched_yield(); // the queue is full (10000): let the consumer catch up
    }

private:
    void Run() { hvbench::RunEngineLoop(m_handles, m_id, m_on); }
    std::vector<HANDLE> m_handles;
    std::function<void(const MSG&)> m_on;
    std::atomic<DWORD> m_id{0};
    std::thread m_thread;
};

struct Figures {
    double cv = 0, plat0 = 0, plat62 = 0;
};
Figures g_rate, g_p50, g_p99;

void BM_Throughput(benchmark::State& state) {
    std::atomic<int64_t> received[3] = {0, 0, 0};
    std::unique_ptr<Consumer> consumers[3];
    int64_t counted[3] = {0, 0, 0}; // each consumer's own count
    consumers[0] = std::make_unique<CvConsumer>(
        [&](const MSG&) { received[0].store(++counted[0], std::memory_order_release); });
    consumers[1] = std::make_unique<PlatConsumer>(
        0, [&](const MSG&) { received[1].store(++counted[1], std::memory_order_release); });
    consumers[2] = std::make_unique<PlatConsumer>(
        62, [&](const MSG&) { received[2].store(++counted[2], std::memory_order_release); });
    std::vector<double> rates[3];
    for (auto _ : state) {
        int64_t target[3] = {0, 0, 0};
        for (int round = 0; round < kRounds; ++round)
            for (int k = 0; k < 3; ++k) {
                target[k] += kBatch;
                const int64_t start = NowNs();
                for (int i = 0; i < kBatch; ++i)
                    consumers[k]->Send(static_cast<WPARAM>(i), 0);
                while (received[k].load(std::memory_order_acquire) < target[k])
                    sched_yield();
                rates[k].push_back(kBatch / ((NowNs() - start) / 1e9));
            }
    }
    g_rate = Figures{Median(rates[0]), Median(rates[1]), Median(rates[2])};
    state.counters["condvar_Mps"] = g_rate.cv / 1e6;
    state.counters["plat_0h_Mps"] = g_rate.plat0 / 1e6;
    state.counters["plat_62h_Mps"] = g_rate.plat62 / 1e6;
}
BENCHMARK(BM_Throughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// One message at a time to a consumer that has gone back to sleep: the time
// from the post to the consumer holding the message.
void BM_WakeLatency(benchmark::State& state) {
    std::vector<int64_t> latency[3];
    std::atomic<int> acks[3] = {0, 0, 0};
    std::unique_ptr<Consumer> consumers[3];
    for (int k = 0; k < 3; ++k)
        latency[k].reserve(kRounds * kSamplesPerRound);
    auto on = [&](int k) {
        return [&, k](const MSG& m) {
            latency[k].push_back(NowNs() - static_cast<int64_t>(m.lParam));
            acks[k].fetch_add(1, std::memory_order_release);
        };
    };
    consumers[0] = std::make_unique<CvConsumer>(on(0));
    consumers[1] = std::make_unique<PlatConsumer>(0, on(1));
    consumers[2] = std::make_unique<PlatConsumer>(62, on(2));
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round)
            for (int k = 0; k < 3; ++k)
                for (int i = 0; i < kSamplesPerRound; ++i) {
                    // Give the consumer time to go back to sleep.
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                    const int before = acks[k].load(std::memory_order_acquire);
                    consumers[k]->Send(0, static_cast<LPARAM>(NowNs()));
                    while (acks[k].load(std::memory_order_acquire) == before)
                        sched_yield();
                }
    }
    g_p50 = Figures{PercentileUs(latency[0], 50), PercentileUs(latency[1], 50),
                    PercentileUs(latency[2], 50)};
    g_p99 = Figures{PercentileUs(latency[0], 99), PercentileUs(latency[1], 99),
                    PercentileUs(latency[2], 99)};
    state.counters["condvar_p50_us"] = g_p50.cv;
    state.counters["condvar_p99_us"] = g_p99.cv;
    state.counters["plat_0h_p50_us"] = g_p50.plat0;
    state.counters["plat_0h_p99_us"] = g_p99.plat0;
    state.counters["plat_62h_p50_us"] = g_p50.plat62;
    state.counters["plat_62h_p99_us"] = g_p99.plat62;
}
BENCHMARK(BM_WakeLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void PrintRatios() {
    std::printf("\nplatform queue / mutex+condition-variable queue, same run:\n");
    if (g_rate.cv > 0)
        std::printf("  throughput: 0 handles %.2fx (%.2f vs %.2f M msg/s), 62 handles %.2fx "
                    "(%.2f M msg/s)\n",
                    g_rate.plat0 / g_rate.cv, g_rate.plat0 / 1e6, g_rate.cv / 1e6,
                    g_rate.plat62 / g_rate.cv, g_rate.plat62 / 1e6);
    if (g_p50.cv > 0) {
        std::printf("  wake latency p50: 0 handles %.2fx (%.1f vs %.1f us), 62 handles %.2fx "
                    "(%.1f us)\n",
                    g_p50.plat0 / g_p50.cv, g_p50.plat0, g_p50.cv, g_p50.plat62 / g_p50.cv,
                    g_p50.plat62);
        std::printf("  wake latency p99: 0 handles %.2fx (%.1f vs %.1f us), 62 handles %.2fx "
                    "(%.1f us)\n",
                    g_p99.plat0 / g_p99.cv, g_p99.plat0, g_p99.cv, g_p99.plat62 / g_p99.cv,
                    g_p99.plat62);
    }
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PrintRatios();
    return 0;
}
