// Speed of the framework beside a reference doing the same work in the same
// run, measured in alternating rounds:
//  - poll timers: N polled objects whose poll entries reschedule themselves
//    with jitter, ticked every 100 ms for a minute of list time, against the
//    classic delta list of the timer manager's first design (linear
//    scheduling);
//  - notifications: status notifications queued and drained by the host
//    through the entry point, against the floor of the same work (the same
//    trees built and deleted, the same messages posted and retrieved).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "framework/framework.h"
#include "treeval/treeval.h"

using namespace plat;

extern "C" {
BOOL BrxStartup(const BrxStartupRecord* record, CProperty** moduleProperty);
BOOL BrxCleanup();
BOOL BrxGetNotificationQueue(int flags, CProperty** queue);
}

CProxyModule* BrxCreateModule() {
    return new (std::nothrow) CProxyModule;
}

namespace {

class ManualClock : public CBrxClock {
public:
    ULONGLONG ms = 1000;
    int r = 12345;
    ULONGLONG GetTickCount64() override { return ms; }
    int Random() override {
        r = r * 1103515245 + 12345;
        return (r >> 16) & 0x7FFF;
    }
};

// The timer manager as first designed: a delta list, scheduling by walking it.
class DeltaList {
public:
    struct Entry {
        DWORD delta;
        BrxTimerCallback callback;
        void* data;
        Entry* next;
    };
    ~DeltaList() {
        while (m_head != nullptr) {
            Entry* e = m_head;
            m_head = e->next;
            delete e;
        }
    }
    void Schedule(BrxTimerCallback cb, void* data, DWORD delay) {
        std::lock_guard<std::mutex> g(m_lock);
        auto* e = new Entry{delay, cb, data, nullptr};
        Entry** at = &m_head;
        while (*at != nullptr && e->delta >= (*at)->delta) {
            e->delta -= (*at)->delta;
            at = &(*at)->next;
        }
        e->next = *at;
        if (*at != nullptr)
            (*at)->delta -= e->delta;
        *at = e;
    }
    void Tick(ULONGLONG now) {
        std::unique_lock<std::mutex> g(m_lock);
        DWORD elapsed = static_cast<DWORD>(now - m_last);
        m_last = now;
        if (elapsed > 10000)
            elapsed = 100;
        while (m_head != nullptr && elapsed >= m_head->delta) {
            Entry* e = m_head;
            m_head = e->next;
            g.unlock();
            e->callback(e->data);
            g.lock();
            elapsed -= e->delta;
            delete e;
        }
        if (m_head != nullptr)
            m_head->delta -= elapsed;
    }
    ULONGLONG m_last = 1000;

private:
    std::mutex m_lock;
    Entry* m_head = nullptr;
};

constexpr DWORD kInterval = 10000;
ManualClock g_clock;
size_t g_fired = 0;

struct Poller {
    CTimerList* ours;
    DeltaList* reference;
};

void OurPoll(void* data) {
    ++g_fired;
    auto* p = static_cast<Poller*>(data);
    p->ours->Schedule(&OurPoll, p, p, 0, CProxyObject::NextPollDelay(kInterval, g_clock.Random()));
}

void ReferencePoll(void* data) {
    ++g_fired;
    auto* p = static_cast<Poller*>(data);
    p->reference->Schedule(&ReferencePoll, p,
                           CProxyObject::NextPollDelay(kInterval, g_clock.Random()));
}

// One minute of list time with n pollers; returns seconds and fires.
template <bool kOurs> double RunPollers(size_t n, size_t* fired) {
    g_clock.ms = 1000;
    CTimerList ours;
    DeltaList reference;
    ours.Tick();
    std::vector<Poller> pollers(n, Poller{&ours, &reference});
    for (size_t i = 0; i < n; ++i) {
        const DWORD first = static_cast<DWORD>(i * kInterval / n);
        if (kOurs)
            ours.Schedule(&OurPoll, &pollers[i], &pollers[i], 0, first);
        else
            reference.Schedule(&ReferencePoll, &pollers[i], first);
    }
    g_fired = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int tick = 0; tick < 600; ++tick) {
        g_clock.ms += 100;
        if (kOurs)
            ours.Tick();
        else
            reference.Tick(g_clock.ms);
    }
    *fired = g_fired;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_PollTimers(benchmark::State& state) {
    BrxSetClock(&g_clock);
    const auto n = static_cast<size_t>(state.range(0));
    double ours = 0, reference = 0;
    size_t firedOurs = 0, firedReference = 0;
    for (auto _ : state) {
        size_t f = 0;
        ours += RunPollers<true>(n, &f);
        firedOurs += f;
        reference += RunPollers<false>(n, &f);
        firedReference += f;
    }
    state.counters["ours_ns_per_poll"] = ours * 1e9 / static_cast<double>(firedOurs);
    state.counters["delta_list_ns_per_poll"] =
        reference * 1e9 / static_cast<double>(firedReference);
    state.counters["ratio_delta_list_to_ours"] =
        (reference / static_cast<double>(firedReference)) / (ours / static_cast<double>(firedOurs));
    BrxSetClock(nullptr);
}
BENCHMARK(BM_PollTimers)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

LRESULT HostProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    return DefWindowProc(hwnd, msg, w, l);
}

// A host window, and what the host does with each notification: detach it,
// unlock it, read its id, delete it.
struct Host {
    CRITICAL_SECTION engineLock;
    HWND window;
    Host() {
        InitializeCriticalSection(&engineLock);
        WNDCLASS wc{};
        wc.lpfnWndProc = HostProc;
        wc.lpszClassName = "Bench Host";
        RegisterClass(&wc);
        window =
            CreateWindowEx(0, "Bench Host", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    }
    ~Host() {
        DestroyWindow(window);
        DeleteCriticalSection(&engineLock);
    }
    size_t Retrieve() {
        MSG m;
        size_t n = 0;
        while (PeekMessage(&m, window, WM_BRX_NOTIFY, WM_BRX_NOTIFY, PM_REMOVE))
            ++n;
        return n;
    }
    static DWORD Consume(CProperty* n) {
        n->SetCriticalSection(nullptr, true);
        const DWORD id = n->GetId();
        delete n;
        return id;
    }
};

constexpr int kBatch = 64;

double OurNotifications(Host& host, DWORD* sink) {
    const auto start = std::chrono::steady_clock::now();
    CProxyModule* m = BrxGetModule();
    for (int i = 0; i < kBatch; ++i)
        m->PostNotification(0x00010002, 32, 1700000000, "Device contacted.");
    host.Retrieve();
    CProperty* queue = nullptr;
    while (BrxGetNotificationQueue(0, &queue)) {
        while (queue->GetPropertyArraySize() > 0) {
            CProperty* n = queue->GetProperty(0);
            n->SetAutoDelete(0);
            queue->DeleteProperty(0);
            *sink += Host::Consume(n);
        }
        delete queue;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double FloorNotifications(Host& host, DWORD* sink) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<CProperty*> trees;
    trees.reserve(kBatch);
    for (int i = 0; i < kBatch; ++i) {
        auto* tree = new CProperty(nullptr);
        tree->SetId(32);
        CProperty* child = nullptr;
        tree->AddProperty(child, 2, 0);
        child->SetValue(PROP_SYNTAX_INT, 0x00010002);
        tree->AddProperty(child, 2, 1);
        child->SetValue(PROP_SYNTAX_UINT32, DWORD{1700000000});
        tree->AddProperty(child, 2, 2);
        child->SetValue(PROP_SYNTAX_OCTETS, "Device contacted.");
        trees.push_back(tree);
        PostMessage(host.window, WM_BRX_NOTIFY, 7, 0);
    }
    host.Retrieve();
    for (CProperty* t : trees)
        *sink += Host::Consume(t);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_Notifications(benchmark::State& state) {
    Host host;
    BrxStartupRecord record{0, &host.engineLock, host.window, WM_BRX_NOTIFY, 7, 0};
    CProperty* description = nullptr;
    if (!BrxStartup(&record, &description)) {
        state.SkipWithError("start-up failed");
        return;
    }
    double ours = 0, floor = 0;
    DWORD sink = 0;
    size_t batches = 0;
    for (auto _ : state) {
        ours += OurNotifications(host, &sink);
        floor += FloorNotifications(host, &sink);
        ++batches;
    }
    benchmark::DoNotOptimize(sink);
    const double count = static_cast<double>(batches) * kBatch;
    state.counters["ours_ns_per_note"] = ours * 1e9 / count;
    state.counters["floor_ns_per_note"] = floor * 1e9 / count;
    state.counters["ratio_ours_to_floor"] = ours / floor;
    state.counters["notes_per_s"] = count / ours;
    BrxCleanup();
}
BENCHMARK(BM_Notifications);

} // namespace

BENCHMARK_MAIN();
