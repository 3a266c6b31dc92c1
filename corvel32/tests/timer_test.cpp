// The engine timer on a clock moved by hand: due order with its 100 ms of
// slack, 5000 callbacks per pass, 1,024,000 pending, and removal by key
// number, key pointer and owner; then the worker thread that runs it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "loopkit/timercore.h"
#include "wthread.h"

using namespace corvel32;

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CORVEL32_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define CORVEL32_TSAN 1
#endif

namespace {

class FakeClock final : public loopkit::TimerClock {
public:
    uint64_t NowMs() const override { return now; }
    uint64_t now = 1000;
};

std::vector<intptr_t> g_ran;
void Record(void* user) {
    g_ran.push_back(reinterpret_cast<intptr_t>(user));
}
void* U(intptr_t v) {
    return reinterpret_cast<void*>(v);
}

// The engine timer without its worker: the test calls what the worker would.
class HandTimer : public CTimer {
public:
    explicit HandTimer(const loopkit::TimerClock* clock) : CTimer(clock) {}
    // The wait timeout the worker would use.
    plat::DWORD Timeout() {
        CalcTimeout();
        return m_dwWaitTimeout;
    }
    // One pass, as after a timed-out wait; how many timers left the queue.
    size_t Pass() {
        const size_t before = PendingCount();
        ProcessTimeout();
        return before - PendingCount();
    }
};

class EngineTimerQueue : public ::testing::Test {
protected:
    void SetUp() override { g_ran.clear(); }
    FakeClock clock;
    HandTimer timer{&clock};
};

} // namespace

TEST_F(EngineTimerQueue, RunsInDueOrderWithTheSlack) {
    ASSERT_EQ(timer.AddTimerDesc(Record, U(1), nullptr, 1, 500, nullptr), 1);
    ASSERT_EQ(timer.AddTimerDesc(Record, U(2), nullptr, 2, 300, nullptr), 1);
    ASSERT_EQ(timer.AddTimerDesc(Record, U(3), nullptr, 3, 500, nullptr), 1);
    clock.now += 200; // a timer added later counts from its own moment
    ASSERT_EQ(timer.AddTimerDesc(Record, U(4), nullptr, 4, 100, nullptr), 1);
    ASSERT_EQ(timer.AddTimerDesc(Record, U(5), nullptr, 5, 0, nullptr), 1);
    EXPECT_EQ(timer.Timeout(), 0u);
    // Due now: 5; due within the 100 ms of slack: 2 (at 1300) and 4 (1300).
    EXPECT_EQ(timer.Pass(), 3u);
    EXPECT_EQ(g_ran, (std::vector<intptr_t>{5, 2, 4}));
    EXPECT_EQ(timer.Timeout(), 300u); // 1 and 3 are due at 1500
    clock.now = 1399;
    EXPECT_EQ(timer.Pass(), 0u); // 101 ms early: not yet
    clock.now = 1400;
    EXPECT_EQ(timer.Pass(), 2u);
    EXPECT_EQ(g_ran, (std::vector<intptr_t>{5, 2, 4, 1, 3}));
    EXPECT_EQ(timer.Timeout(), plat::INFINITE);
}

TEST_F(EngineTimerQueue, ManyDueTogetherTakeSeveralPasses) {
    for (intptr_t i = 0; i < 6000; ++i)
        ASSERT_EQ(timer.AddTimerDesc(Record, U(i), nullptr, 0, 50, nullptr), 1);
    clock.now += 50;
    EXPECT_EQ(timer.Pass(), 5000u);
    EXPECT_EQ(timer.Timeout(), 0u); // the rest is due: the next pass follows at once
    EXPECT_EQ(timer.Pass(), 1000u);
    ASSERT_EQ(g_ran.size(), 6000u);
    for (intptr_t i = 0; i < 6000; ++i)
        ASSERT_EQ(g_ran[i], i);
}

TEST_F(EngineTimerQueue, PendingLimitAtFullScale) {
#ifdef CORVEL32_TSAN
    // A million timers on one thread: the slowest case of the ThreadSanitizer
    // run, with no thread for it to watch; the other builds run it.
    GTEST_SKIP() << "single-threaded; runs in the gcc and asan builds";
#endif
    for (uint32_t i = 0; i < 1024000; ++i)
        ASSERT_EQ(timer.AddTimerDesc(nullptr, U(i), nullptr, i, 1000 + i % 5000, nullptr), 1);
    EXPECT_EQ(timer.AddTimerDesc(nullptr, U(0), nullptr, 0, 10, nullptr), 0);
    // One request id cancelled among a million.
    std::vector<void*> users;
    EXPECT_EQ(timer.RemoveTimerDesc(2, nullptr, 777777, &users, nullptr), 1);
    EXPECT_EQ(users, std::vector<void*>{U(777777)});
    EXPECT_EQ(timer.AddTimerDesc(nullptr, U(1), nullptr, 1, 10, nullptr), 1);
    EXPECT_EQ(timer.AddTimerDesc(nullptr, U(2), nullptr, 2, 10, nullptr), 0);
    // One pass never runs more than its limit.
    clock.now += 1000000;
    EXPECT_EQ(timer.Pass(), 5000u);
    EXPECT_EQ(timer.PendingCount(), 1024000u - 5000u);
}

TEST_F(EngineTimerQueue, RemovalByKeysAndOwner) {
    int a, b, sessionA, sessionB;
    constexpr unsigned long kHigh = 7 + (1ul << 32); // 7 in its low 32 bits
    struct T {
        intptr_t user;
        void* key;
        unsigned long num;
        unsigned long delay;
        void* owner;
    } timers[] = {
        {1, &a, 7, 300, &sessionA},        {2, &a, 7, 100, &sessionB},
        {3, &b, 7 + 1023, 200, &sessionA}, // 1023 apart: once the same bucket
        {4, &b, 8, 50, &sessionA},         {5, &a, 9, 10, nullptr},
        {6, &b, kHigh, 400, &sessionA},
    };
    for (const T& t : timers)
        ASSERT_EQ(timer.AddTimerDesc(Record, U(t.user), t.key, t.num, t.delay, t.owner), 1);
    struct Case {
        unsigned long mode;
        void* key;
        unsigned long num;
        void* owner;
        std::vector<void*> removed; // in due order
    } cases[] = {
        {3, &a, 7, nullptr, {}},                 // an unknown mode removes nothing
        {2, nullptr, 7, &sessionA, {U(1)}},      // that key number and that owner only
        {2, nullptr, 7 + 1023, nullptr, {U(3)}}, // the neighbour stays until named
        {2, nullptr, kHigh, nullptr, {U(6)}},    // key numbers compare in full
        {2, nullptr, 12345, nullptr, {}},        // no such key number
        {1, &a, 0, nullptr, {U(5), U(2)}},       // by key pointer, every owner
        {1, &b, 0, &sessionB, {}},
    };
    for (const Case& c : cases) {
        std::vector<void*> users;
        EXPECT_EQ(timer.RemoveTimerDesc(c.mode, c.key, c.num, &users, c.owner), 1);
        EXPECT_EQ(users, c.removed) << "mode " << c.mode << ", key number " << c.num;
    }
    EXPECT_EQ(timer.PendingCount(), 1u);
    clock.now += 1000;
    EXPECT_EQ(timer.Pass(), 1u);
    EXPECT_EQ(g_ran, std::vector<intptr_t>{4}); // removed timers never ran
}

TEST_F(EngineTimerQueue, ATimerAddedByACallbackJoinsThePass) {
    static HandTimer* s_timer;
    static int s_count;
    s_timer = &timer;
    s_count = 0;
    auto again = [](void*) {
        if (++s_count < 3)
            s_timer->AddTimerDesc(
                +[](void*) { ++s_count; }, nullptr, nullptr, 0, 0, nullptr);
    };
    ASSERT_EQ(timer.AddTimerDesc(again, nullptr, nullptr, 0, 0, nullptr), 1);
    timer.Pass();
    EXPECT_EQ(s_count, 2); // the one added from the callback is due in the same pass
    EXPECT_EQ(timer.PendingCount(), 0u);
}

// ------------------------------------------------------------ the threads

namespace {

template <class Pred> bool WaitUntil(Pred pred, int ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

struct Fired {
    std::atomic<int> count{0};
    std::atomic<plat::DWORD> thread{0};
    std::mutex lock;
    std::vector<int> order;
};

struct TimerArg {
    Fired* fired;
    int id;
};

void OnTimer(void* user) {
    auto* arg = static_cast<TimerArg*>(user);
    arg->fired->thread = plat::GetCurrentThreadId();
    {
        std::lock_guard<std::mutex> lock(arg->fired->lock);
        arg->fired->order.push_back(arg->id);
    }
    ++arg->fired->count;
}

} // namespace

TEST(EngineTimer, RunsTimersOnTheWorkerAndWakesForANewHead) {
    CTimer timer;
    ASSERT_EQ(timer.Create(), 1);
    Fired fired;
    TimerArg late{&fired, 1}, soon{&fired, 2}, gone{&fired, 3};
    int owner;
    ASSERT_EQ(timer.AddTimerDesc(OnTimer, &late, nullptr, 1, 60000, nullptr), 1);
    // Long enough never to fire before it is cancelled, however slow the machine.
    ASSERT_EQ(timer.AddTimerDesc(OnTimer, &gone, nullptr, 42, 50000, &owner), 1);
    // Added from this thread while the worker waits for the 60 s timer: it
    // becomes the head, and the worker must wake for it.
    ASSERT_EQ(timer.AddTimerDesc(OnTimer, &soon, nullptr, 2, 30, nullptr), 1);
    std::vector<void*> users;
    EXPECT_EQ(timer.RemoveTimerDesc(2, nullptr, 42, &users, &owner), 1);
    EXPECT_EQ(users, std::vector<void*>{&gone});
    ASSERT_TRUE(WaitUntil([&] { return fired.count.load() == 1; }));
    EXPECT_EQ(fired.thread.load(), timer.GetThreadID());
    EXPECT_EQ(fired.order, std::vector<int>{2});
    EXPECT_EQ(timer.PendingCount(), 1u);
    timer.Destroy(); // the 60 s timer goes without running
    EXPECT_EQ(fired.count.load(), 1);
}

TEST(EngineTimer, AFloodOfMessagesDoesNotStarveTimers) {
    class Counting : public CTimer {
    public:
        std::atomic<long> messages{0};
        int ProcessMsg(plat::MSG* msg) override {
            if (msg->message == plat::WM_USER + 7)
                ++messages;
            return 1;
        }
    } timer;
    ASSERT_EQ(timer.Create(), 1);
    Fired fired;
    TimerArg arg{&fired, 1};
    ASSERT_EQ(timer.AddTimerDesc(OnTimer, &arg, nullptr, 1, 20, nullptr), 1);
    // Keep the worker's queue full until the timer has run.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fired.count.load() == 0 && std::chrono::steady_clock::now() < until) {
        for (int i = 0; i < 100; ++i)
            timer.PostThreadMessageA(plat::WM_USER + 7, 0, 0, 0);
    }
    EXPECT_EQ(fired.count.load(), 1);
    // The timer may come first in the worker's pass: the flood is served after.
    EXPECT_TRUE(WaitUntil([&] { return timer.messages.load() > 0; }));
    timer.Destroy();
}

TEST(EngineThread, HandlesAndMessages) {
    class Worker : public CWThread, public CHandler {
    public:
        std::atomic<int> signalled{0};
        std::atomic<plat::HANDLE> seen{nullptr};
        std::atomic<int> plain{0};
        std::atomic<bool> ended{false};
        std::atomic<size_t> addedAtOnce{0};
        plat::HANDLE own = nullptr;
        int OnHandle(plat::HANDLE* entry) override {
            seen = *entry;
            ++signalled;
            return 1;
        }
        int ProcessMsg(plat::MSG* msg) override {
            if (msg->message == plat::WM_USER && msg->wParam == 1024)
                ++plain; // lParam 0: an ordinary message, not the quit
            if (msg->message == plat::WM_USER + 1) {
                // From the worker itself the new set is in force at once.
                own = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
                AddHandle(own, this);
                addedAtOnce = m_currentHandles.size();
            }
            return 1;
        }
        unsigned long Exit() override {
            unsigned long r = CWThread::Exit();
            ended = true; // the last touch of the object on the worker
            return r;
        }
    } w;
    ASSERT_EQ(w.Create(), 1);
    plat::HANDLE ev = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    EXPECT_EQ(w.AddHandle(ev, &w), 1);
    plat::SetEvent(ev); // taken over at the worker's next wake-up, then served
    ASSERT_TRUE(WaitUntil([&] { return w.signalled.load() == 1; }));
    EXPECT_EQ(w.seen.load(), ev);
    EXPECT_EQ(w.RemoveHandle(reinterpret_cast<plat::HANDLE>(0x1234)), 0);

    ASSERT_TRUE(w.PostThreadMessageA(plat::WM_USER + 1, 0, 0, 3));
    ASSERT_TRUE(WaitUntil([&] { return w.addedAtOnce.load() == 3; }));

    // The set holds 63 handles at most, the internal event included.
    std::vector<plat::HANDLE> more;
    for (int i = 0; i < 60; ++i) {
        more.push_back(plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr));
        ASSERT_EQ(w.AddHandle(more.back(), &w), 1) << i;
    }
    plat::HANDLE extra = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    EXPECT_EQ(w.AddHandle(extra, &w), 0);
    EXPECT_EQ(w.RemoveHandle(more.back()), 1);
    EXPECT_EQ(w.AddHandle(extra, &w), 1);

    ASSERT_TRUE(w.PostThreadMessageA(plat::WM_USER, 1024, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return w.plain.load() == 1; }));
    EXPECT_FALSE(w.ended.load());
    ASSERT_TRUE(w.PostThreadMessageA(plat::WM_USER, 1024, 1024, 0)); // the quit message
    ASSERT_TRUE(WaitUntil([&] { return w.ended.load(); }));
    EXPECT_EQ(w.GetThreadID(), 0u);
    w.Destroy();
    for (plat::HANDLE h : more)
        plat::CloseHandle(h);
    plat::CloseHandle(extra);
    plat::CloseHandle(ev);
    plat::CloseHandle(w.own);
}

// Signals `ended` once the thread that armed it has ended (a thread-local
// destructor sees the thread's very end, whatever the thread ran).
struct EndOfThread {
    std::atomic<bool> ended{false};
    void Arm() { Notifier().flag = &ended; } // on the thread to watch
private:
    struct Signal {
        std::atomic<bool>* flag = nullptr;
        ~Signal() {
            if (flag)
                *flag = true;
        }
    };
    static Signal& Notifier() {
        thread_local Signal signal;
        return signal;
    }
};

// A worker stuck in its work does not take the quit message: Destroy waits
// 30 times 100 ms, then gives the thread up (it is never killed), and the
// owner may free the object. Once its work returns, the worker leaves without
// another call into the object (a sanitizer reports any touch of it).
TEST(EngineThread, DestroyGivesUpAStuckWorkerAfterThreeSeconds) {
    struct Outside {
        std::atomic<bool> inside{false}, release{false}, exited{false};
        EndOfThread end;
    } outside;
    class Stuck : public CWThread {
    public:
        explicit Stuck(Outside* o) : m_outside(o) {}
        int ProcessMsg(plat::MSG* msg) override {
            Outside* o = m_outside; // the object may be gone when it is let go
            if (msg->message == plat::WM_USER + 2) {
                o->end.Arm();
                o->inside = true;
                while (!o->release)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return 1;
        }
        unsigned long Exit() override {
            m_outside->exited = true;
            return CWThread::Exit();
        }

    private:
        Outside* m_outside;
    };
    auto* w = new Stuck(&outside);
    ASSERT_EQ(w->Create(), 1);
    ASSERT_TRUE(w->PostThreadMessageA(plat::WM_USER + 2, 0, 0, 0));
    ASSERT_TRUE(WaitUntil([&] { return outside.inside.load(); }));
    plat::DWORD before = plat::GetAbandonedThreadCount();
    auto start = std::chrono::steady_clock::now();
    {
        plat::ScopedAllowAbandon allow;
        w->Destroy();
    }
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_EQ(plat::GetAbandonedThreadCount(), before + 1);
    EXPECT_EQ(w->Create(), 0);
    // Let it go while its object is freed.
    outside.release = true;
    delete w;
    ASSERT_TRUE(WaitUntil([&] { return outside.end.ended.load(); }));
    EXPECT_FALSE(outside.exited.load());
}

// Destroy on the worker itself ends its loop at its next turn (no wait for
// its own end, no abandoning itself); the object can be created again.
TEST(EngineThread, DestroyOnTheWorkerEndsTheLoop) {
    class Worker : public CWThread {
    public:
        std::atomic<int> exits{0};
        int ProcessMsg(plat::MSG* msg) override {
            if (msg->message == plat::WM_USER + 5)
                Destroy();
            return 1;
        }
        unsigned long Exit() override {
            ++exits;
            return CWThread::Exit();
        }
    } w;
    for (int round = 1; round <= 2; ++round) {
        ASSERT_EQ(w.Create(), 1) << round;
        ASSERT_TRUE(w.PostThreadMessageA(plat::WM_USER + 5, 0, 0, 0));
        ASSERT_TRUE(WaitUntil([&] { return w.exits.load() == round; }));
        w.Destroy();
        EXPECT_EQ(w.GetThreadID(), 0u);
    }
}

// A handle closed while in the set fails the wait: it leaves the set and
// the worker serves on, rather than retrying the failed wait for ever.
TEST(EngineThread, AHandleClosedWhileWaitedOnLeavesTheSet) {
    class Worker : public CWThread, public CHandler {
    public:
        plat::HANDLE doomed = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
        std::atomic<int> served{0};
        int ProcessMsg(plat::MSG* msg) override {
            if (msg->message == plat::WM_USER + 3)
                plat::CloseHandle(doomed); // still in the set
            if (msg->message == plat::WM_USER + 4)
                ++served;
            return 1;
        }
    } w;
    ASSERT_EQ(w.Create(), 1);
    ASSERT_EQ(w.AddHandle(w.doomed, &w), 1);
    ASSERT_TRUE(w.PostThreadMessageA(plat::WM_USER + 3, 0, 0, 0));
    ASSERT_TRUE(w.PostThreadMessageA(plat::WM_USER + 4, 0, 0, 0));
    EXPECT_TRUE(WaitUntil([&] { return w.served.load() == 1; }));
    ASSERT_TRUE(w.PostThreadMessageA(plat::WM_USER + 4, 0, 0, 0));
    EXPECT_TRUE(WaitUntil([&] { return w.served.load() == 2; }));
    w.Destroy();
}

// Init runs with the worker's id in place: a handle it adds is in force at
// once, as from the worker at any later time.
TEST(EngineThread, InitKnowsItsThreadId) {
    class Worker : public CWThread, public CHandler {
    public:
        plat::HANDLE own = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
        std::atomic<bool> idKnown{false}, inForce{false}, initDone{false};
        ~Worker() override { plat::CloseHandle(own); }
        void Init() override {
            idKnown = GetThreadID() == plat::GetCurrentThreadId();
            AddHandle(own, this);
            inForce = m_currentHandles.size() == 2;
            RemoveHandle(own);
            initDone = true;
        }
    } w;
    for (int round = 0; round < 20; ++round) {
        w.initDone = false;
        ASSERT_EQ(w.Create(), 1);
        ASSERT_TRUE(WaitUntil([&] { return w.initDone.load(); }));
        EXPECT_TRUE(w.idKnown.load()) << round;
        EXPECT_TRUE(w.inForce.load()) << round;
        w.Destroy();
    }
}

TEST(EngineTimer, CreateFailsWhenItsEventCannotBeMade) {
    class NoEvent : public CTimer {
    protected:
        plat::HANDLE MakeTimerEvent() override { return nullptr; }
    } timer;
    EXPECT_EQ(timer.Create(), 0);
    EXPECT_EQ(timer.GetThreadID(), 0u);
    timer.Destroy();
}
