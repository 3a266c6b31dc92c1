// Two measures of loopkit, each beside a reference in the same run:
//
// 1. Messages per second posted into a CWThread that waits on 62 registered
//    handles besides its queue, beside a plain std::mutex +
//    std::condition_variable queue and beside the platform's bare
//    MsgWaitForMultipleObjects/PeekMessage loop on the same 62 handles (what
//    the class costs on top of the platform). Alternating rounds, medians.
// 2. Timer add, cancel by key and expire with 5,000 and 1,000,000 timers
//    pending, the timer core beside std::multimap scheduling of the same work
//    (a multimap by due time plus an unordered_multimap from key number to
//    its entry, so that the reference cancels by key without a walk too).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "loopkit/timercore.h"
#include "loopkit/wthread.h"
#include "testing/bench.h"
#include "testing/benchloop.h"

using namespace plat;
using hvbench::Median;
using hvbench::NowNs;

namespace {

// ---- 1. messages ----

// Where a thread runs changes its rate more than anything measured here (a
// sibling hyperthread, another core): the poster and every consumer are
// pinned to the same two CPUs of the process's set, so that the three
// consumers are compared in the same place.
int g_cpus[2] = {-1, -1};
void PickCpus() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return;
    int found = 0;
    for (int c = 0; c < CPU_SETSIZE && found < 2; ++c)
        if (CPU_ISSET(c, &set))
            g_cpus[found++] = c;
    if (found < 2)
        g_cpus[0] = g_cpus[1] = -1;
}
void PinTo(int which) {
    if (g_cpus[which] < 0)
        return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(g_cpus[which], &set);
    (void)pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

constexpr UINT kData = WM_USER + 1;
constexpr int kHandles = 62;
constexpr int kRounds = 15;
constexpr int kBatch = 200000;

class Sink {
public:
    virtual ~Sink() = default;
    virtual void Send(WPARAM w) = 0;
    std::atomic<int64_t> received{0};
};

// A consumer thread whose queue takes the messages, waiting on kHandles
// events besides it that are never set.
class QueueSink : public Sink {
public:
    QueueSink() {
        for (int i = 0; i < kHandles; ++i)
            m_events.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    }
    // After the consumer thread has ended.
    ~QueueSink() override {
        for (HANDLE h : m_events)
            CloseHandle(h);
    }
    // The worker's own posting call, minus its millisecond pauses when the
    // queue is full: the references yield and retry the same way.
    void Send(WPARAM w) override {
        while (!PostThreadMessage(m_id, kData, w, 0))
            sched_yield();
    }

protected:
    std::vector<HANDLE> m_events;
    std::atomic<DWORD> m_id{0};
};

// A handler that never fires: the handles are only there to be waited on.
class Idle : public CHandler {};

class WorkerSink final : public QueueSink {
    class Worker : public CWThread {
    public:
        explicit Worker(std::atomic<int64_t>* r) : m_r(r) {}
        ~Worker() override { Destroy(); }

    protected:
        void Init() override { PinTo(1); }
        int ProcessMsg(MSG* m) override {
            if (m->message != kData)
                return 0;
            m_r->store(++m_n, std::memory_order_release);
            return 1;
        }

    private:
        std::atomic<int64_t>* m_r;
        int64_t m_n = 0;
    };

public:
    WorkerSink() : m_worker(&received) {
        m_worker.Create();
        for (HANDLE h : m_events)
            m_worker.AddHandle(h, &m_idle);
        m_id = m_worker.GetThreadID();
    }
    ~WorkerSink() override { m_worker.Destroy(); }

private:
    Idle m_idle;
    Worker m_worker;
};

class PlatformSink final : public QueueSink {
public:
    PlatformSink() {
        m_thread = std::thread([this] {
            PinTo(1);
            int64_t n = 0;
            hvbench::RunEngineLoop(m_events, m_id, [&](const MSG&) {
                received.store(++n, std::memory_order_release);
            });
        });
        while (m_id.load() == 0)
            std::this_thread::yield();
    }
    ~PlatformSink() override {
        PostThreadMessage(m_id, WM_QUIT, 0, 0);
        m_thread.join();
    }

private:
    std::thread m_thread;
};

class CondvarSink final : public Sink {
public:
    CondvarSink() {
        m_thread = std::thread([this] {
            PinTo(1);
            int64_t n = 0;
            for (;;) {
                if (m_q.Pop().message == WM_QUIT)
                    return;
                received.store(++n, std::memory_order_release);
            }
        });
    }
    ~CondvarSink() override {
        m_q.Push(MSG{nullptr, WM_QUIT, 0, 0, 0, {0, 0}});
        m_thread.join();
    }
    void Send(WPARAM w) override { m_q.Push(MSG{nullptr, kData, w, 0, 0, {0, 0}}); }

private:
    hvbench::CondvarQueue<MSG> m_q;
    std::thread m_thread;
};

double g_worker = 0, g_platform = 0, g_condvar = 0; // messages per second

void BM_MessagesInto62HandleWorker(benchmark::State& state) {
    PickCpus();
    PinTo(0);
    std::unique_ptr<Sink> sinks[3] = {std::make_unique<WorkerSink>(),
                                      std::make_unique<PlatformSink>(),
                                      std::make_unique<CondvarSink>()};
    std::vector<double> rates[3];
    for (auto _ : state) {
        int64_t target[3] = {0, 0, 0};
        for (int round = 0; round < kRounds; ++round)
            for (int k = 0; k < 3; ++k) {
                target[k] += kBatch;
                const int64_t start = NowNs();
                for (int i = 0; i < kBatch; ++i)
                    sinks[k]->Send(static_cast<WPARAM>(i));
                while (sinks[k]->received.load(std::memory_order_acquire) < target[k])
                    sched_yield();
                rates[k].push_back(kBatch / ((NowNs() - start) / 1e9));
            }
    }
    g_worker = Median(rates[0]);
    g_platform = Median(rates[1]);
    g_condvar = Median(rates[2]);
    state.counters["cwthread_62h_Mps"] = g_worker / 1e6;
    state.counters["platform_62h_Mps"] = g_platform / 1e6;
    state.counters["condvar_Mps"] = g_condvar / 1e6;
    cpu_set_t all;
    if (sched_getaffinity(0, sizeof all, &all) == 0) // the process's set, for the rest
        (void)pthread_setaffinity_np(pthread_self(), sizeof all, &all);
}
BENCHMARK(BM_MessagesInto62HandleWorker)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// ---- 2. timers ----

class FakeClock final : public loopkit::TimerClock {
public:
    uint64_t NowMs() const override { return now; }
    uint64_t now = 1000;
};

void Nop(void*) {}

// The timer core as the engine thread uses it.
class CoreTimers {
public:
    CoreTimers() : m_core(loopkit::TimerLimits{2000000, 5000, 100, 1023}, &m_clock) {}
    void Add(uint64_t key, uint64_t delay) { m_core.Add(Nop, nullptr, nullptr, key, delay); }
    void Remove(uint64_t key) {
        m_core.Remove(loopkit::TimerCore::Match::KeyNum, nullptr, key, nullptr, nullptr);
    }
    // Moves the clock to the first due time and runs that timer.
    void ExpireOne() {
        m_clock.now = std::max(m_clock.now, m_core.HeadDue());
        loopkit::TimerCore::Expired e;
        if (m_core.PopDue(m_clock.now, m_core.NextSequence(), &e) && e.callback)
            e.callback(e.user);
    }
    uint64_t Now() const { return m_clock.now; }
    size_t Count() const { return m_core.Count(); }

private:
    FakeClock m_clock;
    loopkit::TimerCore m_core;
};

// The same work on std::multimap: entries by due time (equal times keep the
// order of adding), and an index from key number to entry.
class MapTimers {
    struct Entry {
        void (*callback)(void*);
        void* user;
        void* keyPtr;
        uint64_t keyNum;
    };
    using Queue = std::multimap<uint64_t, Entry>;

public:
    void Add(uint64_t key, uint64_t delay) {
        auto it = m_queue.emplace(m_now + delay, Entry{Nop, nullptr, nullptr, key});
        m_index.emplace(key, it);
    }
    void Remove(uint64_t key) {
        auto [from, to] = m_index.equal_range(key);
        for (auto i = from; i != to; ++i)
            m_queue.erase(i->second);
        m_index.erase(from, to);
    }
    void ExpireOne() {
        auto it = m_queue.begin();
        m_now = std::max(m_now, it->first);
        const Entry e = it->second;
        auto [from, to] = m_index.equal_range(e.keyNum);
        for (auto i = from; i != to; ++i)
            if (i->second == it) {
                m_index.erase(i);
                break;
            }
        m_queue.erase(it);
        if (e.callback)
            e.callback(e.user);
    }
    uint64_t Now() const { return m_now; }
    size_t Count() const { return m_queue.size(); }

private:
    uint64_t m_now = 1000;
    Queue m_queue;
    std::unordered_multimap<uint64_t, Queue::iterator> m_index;
};

constexpr int kOps = 1000;          // timed operations per iteration
constexpr uint64_t kSpread = 60000; // due times spread over a minute, as retransmissions

// Keys of the pending timers, to cancel random ones.
template <class Timers> struct Pending {
    Timers timers;
    std::vector<uint64_t> keys;
    uint64_t nextKey = 1;
    std::mt19937_64 rng{42};

    explicit Pending(size_t n) {
        keys.reserve(n + kOps);
        for (size_t i = 0; i < n; ++i)
            AddRandom();
    }
    void AddRandom() {
        const uint64_t key = nextKey++;
        timers.Add(key, 1 + rng() % kSpread);
        keys.push_back(key);
    }
    void RemoveRandom() {
        const size_t i = rng() % keys.size();
        timers.Remove(keys[i]);
        keys[i] = keys.back();
        keys.pop_back();
    }
};

// Times kOps operations on range(0) pending timers; after each timed run,
// untimed, kOps of restore bring the count back.
template <class Timers, class Op, class Restore>
void TimeOps(benchmark::State& state, Op op, Restore restore) {
    Pending<Timers> p(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (int i = 0; i < kOps; ++i)
            op(p);
        state.PauseTiming();
        for (int i = 0; i < kOps; ++i)
            restore(p);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kOps);
}

template <class Timers> void BM_TimerAdd(benchmark::State& state) {
    TimeOps<Timers>(
        state, [](auto& p) { p.AddRandom(); }, [](auto& p) { p.RemoveRandom(); });
}

template <class Timers> void BM_TimerCancel(benchmark::State& state) {
    TimeOps<Timers>(
        state, [](auto& p) { p.RemoveRandom(); }, [](auto& p) { p.AddRandom(); });
}

// The expired keys stay in the list; cancelling them later finds nothing,
// the same in both.
template <class Timers> void BM_TimerExpire(benchmark::State& state) {
    TimeOps<Timers>(
        state, [](auto& p) { p.timers.ExpireOne(); }, [](auto& p) { p.AddRandom(); });
}

#define TIMER_BENCH(op)                                                                            \
    BENCHMARK_TEMPLATE(BM_Timer##op, CoreTimers)                                                   \
        ->Arg(5000)                                                                                \
        ->Arg(1000000)                                                                             \
        ->Iterations(300)                                                                          \
        ->Unit(benchmark::kMicrosecond);                                                           \
    BENCHMARK_TEMPLATE(BM_Timer##op, MapTimers)                                                    \
        ->Arg(5000)                                                                                \
        ->Arg(1000000)                                                                             \
        ->Iterations(300)                                                                          \
        ->Unit(benchmark::kMicrosecond)

TIMER_BENCH(Add);
TIMER_BENCH(Cancel);
TIMER_BENCH(Expire);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    hvbench::Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    benchmark::Shutdown();

    if (g_condvar > 0)
        std::printf("\nmessages into a CWThread waiting on 62 handles: %.2f M msg/s; "
                    "%.2fx the mutex+condvar queue (%.2f M msg/s), %.2fx the bare platform "
                    "loop on 62 handles (%.2f M msg/s)\n",
                    g_worker / 1e6, g_worker / g_condvar, g_condvar / 1e6, g_worker / g_platform,
                    g_platform / 1e6);
    std::printf("\ntimer core time / std::multimap time, same run (below 1: the core is "
                "faster):\n");
    for (const char* op : {"Add", "Cancel", "Expire"})
        for (const char* n : {"5000", "1000000"}) {
            const std::string suffix = std::string("/") + n + "/iterations:300";
            const std::string core = std::string("BM_Timer") + op + "<CoreTimers>" + suffix;
            const double c = rec.Time(core);
            const double m = rec.Time(std::string("BM_Timer") + op + "<MapTimers>" + suffix);
            if (rec.Find(core) != nullptr && m > 0)
                std::printf("  %-6s at %7s pending: %.2f (%.0f vs %.0f ns per timer)\n", op, n,
                            c / m, c * 1000 / kOps, m * 1000 / kOps);
        }
    return 0;
}
