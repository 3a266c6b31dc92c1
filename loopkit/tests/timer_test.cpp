// The timer thread: timers run on the worker in due order, passes keep to
// their limit and let messages in between, a flood of messages starves
// neither timers nor handles, and the forms of cancelling.
#include "worker_fixture.h"

#include <atomic>
#include <chrono>

using namespace looptest;

namespace {

class FakeClock final : public loopkit::TimerClock {
public:
    uint64_t NowMs() const override { return now.load(); }
    std::atomic<uint64_t> now{5000};
};

class TimerProbe : public Probe<CTimer> {
public:
    using Probe<CTimer>::Probe;
    // After the clock moved: the worker looks at its queue again.
    void Wake() {
        CriticalSectionLock lock(&m_csLock);
        SetEvent(m_hTimerEvent);
    }
    size_t Pending() {
        CriticalSectionLock lock(&m_csLock);
        return m_Timers.Count();
    }
};

// A timer's argument: it logs its name and the thread it ran on.
struct Shot {
    Shot(Log* l, std::string n) : log(l), name(std::move(n)) {}
    Log* log;
    std::string name;
    std::atomic<DWORD> thread{0};
};
void Fire(void* p) {
    auto* s = static_cast<Shot*>(p);
    s->thread = GetCurrentThreadId();
    s->log->Add(s->name);
}

} // namespace

TEST(TimerThread, TimersRunOnTheWorkerInDueOrder) {
    FakeClock clock;
    TimerProbe t(&clock);
    ASSERT_EQ(t.Create(), 1);
    // Same delay: order of adding; delay 0 and due within 100 ms: the first pass.
    Shot a{&t.log, "a"}, b{&t.log, "b"}, c{&t.log, "c"}, d{&t.log, "d"}, e{&t.log, "e"};
    ASSERT_TRUE(t.PostThreadMessageA(kBlockMsg, 0, 0, 0)); // hold the worker while adding
    ASSERT_TRUE(t.log.WaitForSize(1));
    EXPECT_EQ(t.AddTimerDesc(Fire, &d, nullptr, 0, 250), 1);
    EXPECT_EQ(t.AddTimerDesc(Fire, &b, nullptr, 0, 80), 1);
    EXPECT_EQ(t.AddTimerDesc(Fire, &a, nullptr, 0, 0), 1);
    EXPECT_EQ(t.AddTimerDesc(Fire, &c, nullptr, 0, 80), 1);
    EXPECT_EQ(t.AddTimerDesc(Fire, &e, nullptr, 0, 251), 1);
    EXPECT_EQ(t.AddTimerDesc(nullptr, nullptr, nullptr, 0, 0), 1); // only expires
    t.gate.Open();
    ASSERT_TRUE(t.log.WaitForSize(4));
    t.OnWorkerSync([] {}); // a turn later: nothing more is due
    EXPECT_EQ(t.log.Items(), (std::vector<std::string>{"b0", "a", "b", "c"}));
    EXPECT_EQ(t.Pending(), 2u);
    clock.now += 250;
    t.Wake();
    ASSERT_TRUE(t.log.WaitForSize(6));
    EXPECT_EQ(t.log.Items(), (std::vector<std::string>{"b0", "a", "b", "c", "d", "e"}));
    EXPECT_EQ(a.thread.load(), t.GetThreadID());
    EXPECT_EQ(e.thread.load(), t.GetThreadID());
    t.Destroy();
}

// 60 timers due at once: 50 run in the first pass, the rest in the next, and
// a message that arrived meanwhile is served between the two.
TEST(TimerThread, APassRunsFiftyAndLetsMessagesIn) {
    FakeClock clock;
    TimerProbe t(&clock);
    ASSERT_EQ(t.Create(), 1);
    std::vector<std::unique_ptr<Shot>> shots;
    for (int i = 0; i < 60; ++i)
        shots.push_back(std::make_unique<Shot>(&t.log, "t" + std::to_string(i)));
    struct First {
        TimerProbe* t;
        Shot* shot;
    } first{&t, shots[0].get()};
    t.OnWorkerSync([&] {
        // The first one posts a message to its own thread.
        ASSERT_EQ(t.AddTimerDesc(
                      [](void* p) {
                          auto* f = static_cast<First*>(p);
                          Fire(f->shot);
                          f->t->PostThreadMessageA(kLogMsg, 99, 0, 0);
                      },
                      &first, nullptr, 0, 0),
                  1);
        for (int i = 1; i < 60; ++i)
            ASSERT_EQ(t.AddTimerDesc(Fire, shots[i].get(), nullptr, 0, 0), 1);
    });
    ASSERT_TRUE(t.log.WaitForSize(61));
    const auto items = t.log.Items();
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(items[i], "t" + std::to_string(i));
    EXPECT_EQ(items[50], "m99");
    for (int i = 50; i < 60; ++i)
        EXPECT_EQ(items[i + 1], "t" + std::to_string(i));
    t.Destroy();
}

// Posters that keep the queue full all the time: due timers and signalled
// handles are still served.
TEST(TimerThread, AFloodOfMessagesStarvesNeitherTimersNorHandles) {
    constexpr UINT kFlood = WM_USER + 30;
    FakeClock clock;
    struct FloodTimer : TimerProbe {
        using TimerProbe::TimerProbe;
        std::atomic<long> flood{0};
        int ProcessMsg(MSG* m) override {
            if (m->message != kFlood)
                return TimerProbe::ProcessMsg(m);
            // Slower than the posters, so that the queue never runs empty.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5);
            while (std::chrono::steady_clock::now() < until) {
            }
            flood.fetch_add(1, std::memory_order_relaxed);
            return 1;
        }
    } t(&clock);
    ASSERT_EQ(t.Create(), 1);
    AutoEvent e;
    LogHandler h(&t.log, "handle");
    ASSERT_EQ(t.AddHandle(e.h, &h), 1);
    ASSERT_TRUE(WaitUntil([&] { return t.CurrentCount() == 3; }));
    Shot s{&t.log, "timer"};
    ASSERT_EQ(t.AddTimerDesc(Fire, &s, nullptr, 0, 1000), 1);

    std::atomic<bool> stop{false};
    std::atomic<long> refused{0};
    std::thread poster([&] {
        while (!stop)
            if (!PostThreadMessage(t.GetThreadID(), kFlood, 0, 0))
                refused.fetch_add(1, std::memory_order_relaxed);
    });
    ASSERT_TRUE(WaitUntil([&] { return refused.load() > 0; })); // the queue is full
    clock.now += 1000;
    SetEvent(e.h);
    EXPECT_TRUE(t.log.WaitForSize(2, 20000));
    stop = true;
    poster.join();
    auto items = t.log.Items();
    std::sort(items.begin(), items.end());
    EXPECT_EQ(items, (std::vector<std::string>{"handle", "timer"}));
    EXPECT_GT(t.flood.load(), 0);
    t.Destroy();
}

// The forms of cancelling. Timers (name, key pointer, key number):
// a(p,1) b(p,1) c(p,2) d(q,1) e(q,2), due in that order.
TEST(TimerThread, CancellingByKeys) {
    struct Case {
        const char* what;
        int form; // 0: both keys; 1: mode with void**; 2: mode with a list
        unsigned long mode;
        int keyPtr; // 0: p, 1: q
        unsigned long keyNum;
        std::vector<std::string> left;   // what still fires
        std::vector<std::string> handed; // user values handed back
    } const cases[] = {
        {"both keys: every match", 0, 0, 0, 1, {"c", "d", "e"}, {}},
        {"both keys: none match", 0, 0, 1, 3, {"a", "b", "c", "d", "e"}, {}},
        {"key pointer: the last one due comes back", 1, 1, 0, 0, {"d", "e"}, {"c"}},
        {"key number: the last one due comes back", 1, 2, 0, 1, {"c", "e"}, {"d"}},
        {"key number nobody has: output untouched", 1, 2, 0, 7, {"a", "b", "c", "d", "e"}, {"x"}},
        {"another mode cancels nothing", 1, 3, 0, 1, {"a", "b", "c", "d", "e"}, {"x"}},
        {"key pointer, every value in due order", 2, 1, 0, 0, {"d", "e"}, {"a", "b", "c"}},
        {"key number, every value in due order", 2, 2, 0, 2, {"a", "b", "d"}, {"c", "e"}},
        {"another mode, list form", 2, 0, 0, 1, {"a", "b", "c", "d", "e"}, {}},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        TimerProbe t(&clock);
        ASSERT_EQ(t.Create(), 1);
        int p, q;
        void* ptrs[] = {&p, &q};
        struct Def {
            const char* name;
            void* ptr;
            unsigned long num;
        } const defs[] = {{"a", &p, 1}, {"b", &p, 1}, {"c", &p, 2}, {"d", &q, 1}, {"e", &q, 2}};
        std::vector<std::unique_ptr<Shot>> shots;
        for (size_t i = 0; i < 5; ++i) {
            shots.push_back(std::make_unique<Shot>(&t.log, defs[i].name));
            ASSERT_EQ(
                t.AddTimerDesc(Fire, shots.back().get(), defs[i].ptr, defs[i].num, 1000 + 10 * i),
                1);
        }
        Shot untouched{&t.log, "x"};
        std::vector<std::string> handed;
        if (c.form == 0) {
            EXPECT_EQ(t.RemoveTimerDesc(ptrs[c.keyPtr], c.keyNum), 1);
        } else if (c.form == 1) {
            void* user = &untouched;
            EXPECT_EQ(t.RemoveTimerDesc(c.mode, ptrs[c.keyPtr], c.keyNum, &user), 1);
            handed.push_back(static_cast<Shot*>(user)->name);
        } else {
            std::vector<void*> users;
            EXPECT_EQ(t.RemoveTimerDesc(c.mode, ptrs[c.keyPtr], c.keyNum, users), 1);
            for (void* u : users)
                handed.push_back(static_cast<Shot*>(u)->name);
        }
        EXPECT_EQ(handed, c.handed) << c.what;
        clock.now += 2000;
        t.Wake();
        ASSERT_TRUE(t.log.WaitForSize(c.left.size())) << c.what;
        t.OnWorkerSync([] {});
        EXPECT_EQ(t.log.Items(), c.left) << c.what;
        t.Destroy();
    }
}

TEST(TimerThread, AtMost5000PendingAndOneMoreAfterOneExpired) {
    FakeClock clock;
    TimerProbe t(&clock);
    ASSERT_EQ(t.Create(), 1);
    std::atomic<int> ran{0};
    auto count = [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); };
    // Due times beyond the slack: nothing runs until the clock is moved.
    ASSERT_EQ(t.AddTimerDesc(count, &ran, nullptr, 0, 1000), 1);
    for (int i = 1; i < 5000; ++i)
        ASSERT_EQ(t.AddTimerDesc(count, &ran, nullptr, 0, 100000), 1);
    EXPECT_EQ(t.AddTimerDesc(count, &ran, nullptr, 0, 1000), 0);
    EXPECT_EQ(t.Pending(), 5000u);
    clock.now += 1000;
    t.Wake();
    ASSERT_TRUE(WaitUntil([&] { return ran.load() == 1; }));
    EXPECT_EQ(t.AddTimerDesc(count, &ran, nullptr, 0, 100000), 1);
    EXPECT_EQ(t.AddTimerDesc(count, &ran, nullptr, 0, 100000), 0);
    // Destroy drops what is queued without running it; a new start is empty.
    t.Destroy();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(t.Pending(), 0u);
    ASSERT_EQ(t.Create(), 1);
    EXPECT_EQ(t.Pending(), 0u);
    t.Destroy();
}

// A callback runs without the lock: it may add timers (repeating itself) and
// cancel others; its own keys no longer find it.
struct Repeat {
    TimerProbe* t;
    int runs = 0;
    int key = 0;
    void* foundSelf = nullptr;
};
void Again(void* p) {
    auto* r = static_cast<Repeat*>(p);
    r->t->log.Add("run" + std::to_string(++r->runs));
    r->t->RemoveTimerDesc(CTimer::kByKeyNum, nullptr, 4, &r->foundSelf);
    r->t->RemoveTimerDesc(nullptr, 9); // the victim
    if (r->runs < 2) {
        EXPECT_EQ(r->t->AddTimerDesc(Again, p, &r->key, 4, 1000), 1);
    }
}

TEST(TimerThread, CallbacksAddAndCancelTimers) {
    FakeClock clock;
    TimerProbe t(&clock);
    ASSERT_EQ(t.Create(), 1);
    Repeat r{&t};
    Shot victim{&t.log, "victim"};
    ASSERT_EQ(t.AddTimerDesc(Fire, &victim, nullptr, 9, 500), 1);
    ASSERT_EQ(t.AddTimerDesc(Again, &r, &r.key, 4, 0), 1);
    ASSERT_TRUE(t.log.WaitForSize(1));
    ASSERT_TRUE(WaitUntil([&] { return t.Pending() == 1; }));
    clock.now += 1000;
    t.Wake();
    ASSERT_TRUE(t.log.WaitForSize(2));
    t.OnWorkerSync([] {});
    EXPECT_EQ(t.log.Items(), (std::vector<std::string>{"run1", "run2"}));
    EXPECT_EQ(r.foundSelf, nullptr);
    EXPECT_EQ(t.Pending(), 0u);
    t.Destroy();
}

TEST(TimerThread, OnTheMonotonicClockATimerWaitsItsDelay) {
    TimerProbe t;
    ASSERT_EQ(t.Create(), 1);
    std::atomic<ULONGLONG> firedAt{0};
    const ULONGLONG start = GetTickCount64();
    ASSERT_EQ(t.AddTimerDesc(
                  [](void* p) { static_cast<std::atomic<ULONGLONG>*>(p)->store(GetTickCount64()); },
                  &firedAt, nullptr, 0, 30),
              1);
    ASSERT_TRUE(WaitUntil([&] { return firedAt.load() != 0; }));
    EXPECT_GE(firedAt.load() - start, 30u);
    t.Destroy();
}
