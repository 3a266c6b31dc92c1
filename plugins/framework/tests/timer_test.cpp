// The timer manager: order, tick granularity, stalls, cancelling, callbacks
// that schedule, and the window that drives it.
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "platform/message.h"

using namespace plat;

namespace {

class TimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        BrxSetClock(&clock);
        timers.Tick(); // the list clock starts from the test's clock
    }
    void TearDown() override { BrxSetClock(nullptr); }

    // One tick after moving the clock by ms.
    void TickAfter(ULONGLONG ms) {
        clock.Advance(ms);
        timers.Tick();
    }

    struct Fire {
        TimerTest* test;
        std::string name;
        std::function<void()> then;
    };
    static void Record(void* data) {
        auto* f = static_cast<Fire*>(data);
        f->test->fired.push_back(f->name);
        if (f->then)
            f->then();
    }
    Fire* Make(const std::string& name, std::function<void()> then = nullptr) {
        fires.push_back(std::make_unique<Fire>(Fire{this, name, std::move(then)}));
        return fires.back().get();
    }
    bool Schedule(const std::string& name, DWORD delay, const void* owner = nullptr, int key = 0,
                  std::function<void()> then = nullptr) {
        return timers.Schedule(&Record, Make(name, std::move(then)), owner, key, delay);
    }

    // The test program, as the instance of a timer window.
    static HMODULE ThisModule() {
        HMODULE self = nullptr;
        GetModuleHandleEx(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCSTR>(&Record), &self);
        return self;
    }

    FakeClock clock;
    CTimerList timers;
    std::vector<std::string> fired;
    std::vector<std::unique_ptr<Fire>> fires;
};

TEST_F(TimerTest, EntriesFireByDueTimeThenSchedulingOrderInTickSteps) {
    ASSERT_TRUE(Schedule("a150", 150));
    ASSERT_TRUE(Schedule("b150", 150));
    ASSERT_TRUE(Schedule("zero", 0));
    TickAfter(100);
    EXPECT_EQ(fired, (std::vector<std::string>{"zero"}));
    TickAfter(100);
    EXPECT_EQ(fired, (std::vector<std::string>{"zero", "a150", "b150"}));
    EXPECT_EQ(timers.GetCount(), 0u);
}

TEST_F(TimerTest, ADelayCountsFromWhenItWasScheduled) {
    // A 150 ms entry scheduled some time after a tick fires at the second or
    // third tick after it, never early.
    const struct {
        ULONGLONG offset;
        int tick;
    } cases[] = {{0, 2}, {50, 2}, {51, 3}, {99, 3}};
    for (const auto& c : cases) {
        fired.clear();
        timers.Tick();
        clock.Advance(c.offset);
        ASSERT_TRUE(Schedule("x", 150));
        clock.Advance(100 - c.offset);
        int tick = 1;
        for (timers.Tick(); fired.empty(); TickAfter(100))
            ++tick;
        EXPECT_EQ(tick, c.tick) << "scheduled " << c.offset << " ms after a tick";
    }
}

TEST_F(TimerTest, AStalledThreadAdvancesTheListByOneTick) {
    ASSERT_TRUE(Schedule("200", 200));
    ASSERT_TRUE(Schedule("1000", 1000));
    TickAfter(30000);
    EXPECT_TRUE(fired.empty());
    TickAfter(100);
    EXPECT_EQ(fired, (std::vector<std::string>{"200"}));
    EXPECT_EQ(timers.GetCount(), 1u);
}

TEST_F(TimerTest, CancelTakesOutOneMatchingEntryAtATime) {
    int ownerA = 0, ownerB = 0;
    ASSERT_TRUE(Schedule("a-late", 500, &ownerA, 1));
    ASSERT_TRUE(Schedule("b", 300, &ownerB, 2));
    ASSERT_TRUE(Schedule("a-early", 200, &ownerA, 2));
    clock.Advance(40);

    void* data = nullptr;
    EXPECT_EQ(timers.Cancel(CTimerList::kMatchOwner, &ownerA, 0, &data), 40u);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(static_cast<Fire*>(data)->name, "a-early"); // first in firing order
    EXPECT_EQ(timers.GetCount(), 2u);
    timers.Cancel(CTimerList::kMatchKey, nullptr, 2, &data);
    EXPECT_EQ(static_cast<Fire*>(data)->name, "b");
    // Other ways of matching match nothing; nothing left of a key gives null.
    EXPECT_EQ(timers.Cancel(3, &ownerA, 1, &data), 0u);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(timers.Cancel(CTimerList::kMatchKey, nullptr, 2, &data), 0u);
    EXPECT_EQ(data, nullptr);
    timers.Cancel(CTimerList::kMatchOwner, &ownerA, 0, &data);
    EXPECT_EQ(static_cast<Fire*>(data)->name, "a-late");
    EXPECT_EQ(timers.GetCount(), 0u);
}

TEST_F(TimerTest, CancellingTheHeadKeepsTheDueTimeBehindIt) {
    int head = 0;
    ASSERT_TRUE(Schedule("head", 100, &head));
    ASSERT_TRUE(Schedule("next", 300));
    clock.Advance(50);
    timers.Cancel(CTimerList::kMatchOwner, &head, 0, nullptr);
    clock.Advance(50);
    timers.Tick();
    TickAfter(100);
    EXPECT_TRUE(fired.empty());
    TickAfter(100);
    EXPECT_EQ(fired, (std::vector<std::string>{"next"}));
}

TEST_F(TimerTest, EntriesScheduledByACallbackTakePartInTheSameTick) {
    // The tick comes 300 ms late: the first entry was due at 100.
    ASSERT_TRUE(Schedule("first", 100, nullptr, 0, [this] {
        Schedule("due-at-300", 200); // before this tick's time: fires in it
        Schedule("due-at-400", 300); // at this tick's time: the next tick
        Schedule("zero", 0);         // never in the same tick
    }));
    TickAfter(400);
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "due-at-300"}));
    TickAfter(100);
    EXPECT_EQ(fired, (std::vector<std::string>{"first", "due-at-300", "due-at-400", "zero"}));
}

TEST_F(TimerTest, RepeatingWorkKeepsItsPhase) {
    // A 250 ms entry that schedules itself again fires 8 times in 2 s of
    // 100 ms ticks; counted from each late tick instead it would drift.
    int count = 0;
    std::function<void()> again = [&] {
        ++count;
        Schedule("again", 250, nullptr, 0, again);
    };
    ASSERT_TRUE(Schedule("again", 250, nullptr, 0, again));
    for (int i = 0; i < 20; ++i)
        TickAfter(100);
    EXPECT_EQ(count, 8);
}

TEST_F(TimerTest, ACallbackThatThrowsDoesNotStopTheTick) {
    ASSERT_TRUE(Schedule("throws", 0, nullptr, 0, [] { throw std::runtime_error("x"); }));
    ASSERT_TRUE(Schedule("after", 0));
    TickAfter(100);
    EXPECT_EQ(fired, (std::vector<std::string>{"throws", "after"}));
}

TEST_F(TimerTest, TheWindowTicksAndGoesWithDestroy) {
    CTimerList windowed;
    ASSERT_TRUE(windowed.Create(ThisModule()));
    ASSERT_TRUE(IsWindow(windowed.GetWindow()));
    EXPECT_EQ(windowed.GetWindowThread(), GetCurrentThreadId());
    EXPECT_NE(FindWindow(CTimerList::kClassName, nullptr), nullptr);
    ASSERT_TRUE(windowed.Schedule(&Record, Make("ticked"), nullptr, 0, 0));
    ASSERT_TRUE(windowed.Schedule(&Record, Make("never"), nullptr, 0, 60000));
    for (int i = 0; i < 500 && fired.empty(); ++i) {
        clock.Advance(100);
        PumpMessagesFor(20);
    }
    EXPECT_EQ(fired, (std::vector<std::string>{"ticked"}));

    const HWND window = windowed.GetWindow();
    windowed.Destroy();
    EXPECT_FALSE(windowed.IsValid());
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(windowed.GetCount(), 0u); // dropped, not called
    EXPECT_EQ(FindWindow(CTimerList::kClassName, nullptr), nullptr);
    clock.Advance(120000);
    PumpMessagesFor(150);
    EXPECT_EQ(fired, (std::vector<std::string>{"ticked"}));
}

// Without entries the window's timer stops, so an idle plug-in does not
// wake its thread; an entry scheduled from another thread starts it again.
TEST_F(TimerTest, TheWindowTicksOnlyWhileEntriesAreListed) {
    CTimerList windowed;
    ASSERT_TRUE(windowed.Create(ThisModule()));
    auto pumpUntil = [&](auto done) {
        for (int i = 0; i < 500 && !done(); ++i) {
            clock.Advance(100);
            PumpMessagesFor(20);
        }
        return done();
    };
    EXPECT_TRUE(pumpUntil([&] { return !windowed.IsTicking(); }));

    ASSERT_TRUE(windowed.Schedule(&Record, Make("here"), nullptr, 0, 0));
    EXPECT_TRUE(windowed.IsTicking());
    EXPECT_TRUE(pumpUntil([&] { return fired.size() == 1; }));
    EXPECT_TRUE(pumpUntil([&] { return !windowed.IsTicking(); }));

    std::thread other([&] {
        EXPECT_TRUE(windowed.Schedule(&Record, Make("from another thread"), nullptr, 0, 150));
    });
    other.join();
    EXPECT_TRUE(pumpUntil([&] { return fired.size() == 2; }));
    EXPECT_EQ(fired, (std::vector<std::string>{"here", "from another thread"}));
    // Repeating work keeps it going.
    std::function<void()> again;
    int repeats = 0;
    again = [&] {
        if (++repeats < 3)
            windowed.Schedule(&Record, Make("repeat", again), nullptr, 0, 100);
    };
    ASSERT_TRUE(windowed.Schedule(&Record, Make("repeat", again), nullptr, 0, 100));
    EXPECT_TRUE(pumpUntil([&] { return repeats == 3; }));
    EXPECT_TRUE(pumpUntil([&] { return !windowed.IsTicking(); }));
    windowed.Destroy();
    EXPECT_FALSE(windowed.IsTicking());
}

} // namespace
