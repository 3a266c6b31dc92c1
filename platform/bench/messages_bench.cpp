// Messages between two threads: PostThreadMessage into a MsgWait/PeekMessage
// loop, beside a plain std::mutex/std::condition_variable queue in the same
// run. Throughput (messages per second, the consumer also waiting on 0 or 62
// event handles as an engine thread does) and wake-up latency of an idle
// consumer (p50/p99).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <sched.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "platform/message.h"

using namespace plat;

namespace {

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

constexpr UINT kData = WM_USER + 1;
constexpr int kBatch = 100000;
constexpr int kLatencySamples = 3000;

// Figures kept for the ratio lines printed after the run.
std::map<std::string, double> g_figures;

// The reference: the usual mutex + condition variable queue.
struct CvQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<MSG> q;
    void Push(const MSG& m) {
        {
            std::lock_guard lock(mu);
            q.push_back(m);
        }
        cv.notify_one();
    }
    MSG Pop() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !q.empty(); });
        MSG m = q.front();
        q.pop_front();
        return m;
    }
};

// A consumer thread with the engine's loop shape: MsgWait on the handles and
// the queue, then PeekMessage until empty.
class PlatConsumer {
public:
    explicit PlatConsumer(int handles, std::function<void(const MSG&)> onMessage)
        : m_onMessage(std::move(onMessage)) {
        for (int i = 0; i < handles; ++i)
            m_handles.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
        m_thread = std::thread([this] { Run(); });
        while (m_id.load() == 0)
            std::this_thread::yield();
    }
    ~PlatConsumer() {
        PostThreadMessage(m_id, WM_QUIT, 0, 0);
        m_thread.join();
        for (HANDLE h : m_handles)
            CloseHandle(h);
    }
    DWORD Id() const { return m_id; }

private:
    void Run() {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE); // make the queue
        m_id = GetCurrentThreadId();
        const DWORD n = static_cast<DWORD>(m_handles.size());
        for (;;) {
            const DWORD r = MsgWaitForMultipleObjects(n, m_handles.data(), FALSE, INFINITE, 0x58);
            if (r != WAIT_OBJECT_0 + n)
                continue;
            while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
                if (m.message == WM_QUIT)
                    return;
                m_onMessage(m);
            }
        }
    }
    std::vector<HANDLE> m_handles;
    std::function<void(const MSG&)> m_onMessage;
    std::atomic<DWORD> m_id{0};
    std::thread m_thread;
};

void Post(DWORD id, WPARAM w, LPARAM l) {
    while (!PostThreadMessage(id, kData, w, l))
        sched_yield(); // the queue is full (10000): let the consumer catch up
}

void BM_Throughput_PostThreadMessage(benchmark::State& state) {
    std::atomic<int64_t> received{0};
    int64_t local = 0;
    PlatConsumer consumer(static_cast<int>(state.range(0)),
                          [&](const MSG&) { received.store(++local, std::memory_order_release); });
    int64_t target = 0;
    const int64_t start = NowNs();
    for (auto _ : state) {
        target += kBatch;
        for (int i = 0; i < kBatch; ++i)
            Post(consumer.Id(), i, 0);
        while (received.load(std::memory_order_acquire) < target)
            sched_yield();
    }
    const double rate = static_cast<double>(target) / ((NowNs() - start) / 1e9);
    state.counters["msgs_per_s"] = rate;
    g_figures["plat_rate_" + std::to_string(state.range(0))] = rate;
}
BENCHMARK(BM_Throughput_PostThreadMessage)->Arg(0)->Arg(62)->UseRealTime()->MinTime(1.0);

void BM_Throughput_CondVarQueue(benchmark::State& state) {
    CvQueue q;
    std::atomic<int64_t> received{0};
    std::thread consumer([&] {
        int64_t local = 0;
        for (;;) {
            MSG m = q.Pop();
            if (m.message == WM_QUIT)
                return;
            received.store(++local, std::memory_order_release);
        }
    });
    int64_t target = 0;
    const int64_t start = NowNs();
    for (auto _ : state) {
        target += kBatch;
        for (int i = 0; i < kBatch; ++i)
            q.Push(MSG{nullptr, kData, static_cast<WPARAM>(i), 0, 0, {0, 0}});
        while (received.load(std::memory_order_acquire) < target)
            sched_yield();
    }
    const double rate = static_cast<double>(target) / ((NowNs() - start) / 1e9);
    state.counters["msgs_per_s"] = rate;
    g_figures["cv_rate"] = rate;
    q.Push(MSG{nullptr, WM_QUIT, 0, 0, 0, {0, 0}});
    consumer.join();
}
BENCHMARK(BM_Throughput_CondVarQueue)->UseRealTime()->MinTime(1.0);

// One message at a time to a consumer that has gone back to sleep: the time
// from the post to the consumer holding the message.
void Percentiles(benchmark::State& state, std::vector<int64_t>& lat, const std::string& key) {
    std::sort(lat.begin(), lat.end());
    const double p50 = lat[lat.size() / 2] / 1000.0;
    const double p99 = lat[lat.size() * 99 / 100] / 1000.0;
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
    g_figures[key + "_p50"] = p50;
    g_figures[key + "_p99"] = p99;
}

void IdleGap() {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_WakeLatency_PostThreadMessage(benchmark::State& state) {
    std::vector<int64_t> lat;
    lat.reserve(kLatencySamples);
    std::atomic<int> acks{0};
    PlatConsumer consumer(static_cast<int>(state.range(0)), [&](const MSG& m) {
        lat.push_back(NowNs() - static_cast<int64_t>(m.lParam));
        acks.fetch_add(1, std::memory_order_release);
    });
    for (auto _ : state) {
        for (int i = 0; i < kLatencySamples; ++i) {
            IdleGap();
            Post(consumer.Id(), 0, static_cast<LPARAM>(NowNs()));
            while (acks.load(std::memory_order_acquire) <= i)
                sched_yield();
        }
    }
    Percentiles(state, lat, "plat_lat_" + std::to_string(state.range(0)));
}
BENCHMARK(BM_WakeLatency_PostThreadMessage)->Arg(0)->Arg(62)->Iterations(1)->UseRealTime();

void BM_WakeLatency_CondVarQueue(benchmark::State& state) {
    std::vector<int64_t> lat;
    lat.reserve(kLatencySamples);
    std::atomic<int> acks{0};
    CvQueue q;
    std::thread consumer([&] {
        for (;;) {
            MSG m = q.Pop();
            if (m.message == WM_QUIT)
                return;
            lat.push_back(NowNs() - static_cast<int64_t>(m.lParam));
            acks.fetch_add(1, std::memory_order_release);
        }
    });
    for (auto _ : state) {
        for (int i = 0; i < kLatencySamples; ++i) {
            IdleGap();
            q.Push(MSG{nullptr, kData, 0, static_cast<LPARAM>(NowNs()), 0, {0, 0}});
            while (acks.load(std::memory_order_acquire) <= i)
                sched_yield();
        }
    }
    q.Push(MSG{nullptr, WM_QUIT, 0, 0, 0, {0, 0}});
    consumer.join();
    Percentiles(state, lat, "cv_lat");
}
BENCHMARK(BM_WakeLatency_CondVarQueue)->Iterations(1)->UseRealTime();

void PrintRatios() {
    auto f = [](const char* k) {
        auto it = g_figures.find(k);
        return it == g_figures.end() ? 0.0 : it->second;
    };
    std::printf("\nratios (platform queue / mutex+condition-variable queue, same run):\n");
    if (f("cv_rate") > 0) {
        std::printf("  throughput, 0 handles:  %.2fx  (%.2f M/s vs %.2f M/s)\n",
                    f("plat_rate_0") / f("cv_rate"), f("plat_rate_0") / 1e6, f("cv_rate") / 1e6);
        std::printf("  throughput, 62 handles: %.2fx  (%.2f M/s vs %.2f M/s)\n",
                    f("plat_rate_62") / f("cv_rate"), f("plat_rate_62") / 1e6, f("cv_rate") / 1e6);
    }
    if (f("cv_lat_p50") > 0) {
        for (const char* h : {"0", "62"}) {
            const std::string p50 = std::string("plat_lat_") + h + "_p50";
            const std::string p99 = std::string("plat_lat_") + h + "_p99";
            std::printf("  wake latency, %s handles: p50 %.1f us vs %.1f us (%.2fx), "
                        "p99 %.1f us vs %.1f us (%.2fx)\n",
                        h, f(p50.c_str()), f("cv_lat_p50"), f(p50.c_str()) / f("cv_lat_p50"),
                        f(p99.c_str()), f("cv_lat_p99"), f(p99.c_str()) / f("cv_lat_p99"));
        }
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
