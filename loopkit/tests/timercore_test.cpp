// The timer core on a clock moved by hand: due order, slack, per-pass and
// pending limits, cancelling by keys, and a model check of random work.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "loopkit/timercore.h"

using loopkit::TimerCore;
using loopkit::TimerLimits;
using Match = TimerCore::Match;

namespace {

class FakeClock final : public loopkit::TimerClock {
public:
    explicit FakeClock(uint64_t start = 0) : now(start) {}
    uint64_t NowMs() const override { return now; }
    uint64_t now;
};

// The pass's lock; the core only needs lock() and unlock() around callbacks.
struct NoLock {
    int held = 1;
    void lock() { ++held; }
    void unlock() { --held; }
};

// Callbacks record "name@time" through this.
struct Fired {
    const FakeClock* clock;
    std::vector<std::string> log;
};
struct Tag {
    Fired* fired;
    std::string name;
};
void Record(void* p) {
    auto* t = static_cast<Tag*>(p);
    t->fired->log.push_back(t->name + "@" + std::to_string(t->fired->clock->now));
}

constexpr TimerLimits kLoopkit{5000, 50, 100, 1023};

} // namespace

// Each script step happens at a time: 'a' adds timer `name` with a delay,
// 'r' cancels key number `key`, 'p' runs one pass.
struct Step {
    uint64_t at;
    char op;
    std::string name;
    uint64_t delay;
};
struct OrderCase {
    const char* what;
    uint64_t start;
    std::vector<Step> steps;
    std::vector<std::string> expected;
};

void PrintTo(const OrderCase& c, std::ostream* os) {
    *os << c.what;
}

class TimerOrder : public testing::TestWithParam<std::tuple<OrderCase, uint32_t>> {};

TEST_P(TimerOrder, FiresAtItsDueTimeInOrderOfAdding) {
    const auto& [c, buckets] = GetParam();
    FakeClock clock(c.start);
    TimerLimits limits = kLoopkit;
    limits.keyBuckets = buckets;
    TimerCore core(limits, &clock);
    Fired fired{&clock, {}};
    std::vector<std::unique_ptr<Tag>> tags;
    for (const Step& s : c.steps) {
        ASSERT_GE(c.start + s.at, clock.now) << "steps go forward in time";
        clock.now = c.start + s.at;
        if (s.op == 'a') {
            tags.push_back(std::make_unique<Tag>(Tag{&fired, s.name}));
            // The key number is the delay; the name's first letter the key pointer.
            ASSERT_TRUE(core.Add(Record, tags.back().get(),
                                 reinterpret_cast<void*>(uintptr_t(s.name[0]) << 4), s.delay,
                                 s.delay));
        } else if (s.op == 'r') {
            core.Remove(Match::KeyNum, nullptr, s.delay, nullptr, nullptr);
        } else {
            NoLock lock;
            core.RunPass(lock);
            EXPECT_EQ(lock.held, 1);
        }
    }
    // Times in the log are relative to the start.
    std::vector<std::string> expected;
    for (const std::string& e : c.expected) {
        const size_t at = e.find('@');
        expected.push_back(e.substr(0, at + 1) +
                           std::to_string(c.start + std::stoull(e.substr(at + 1))));
    }
    EXPECT_EQ(fired.log, expected) << c.what;
}

const OrderCase kOrderCases[] = {
    {"same delay: in the order of adding",
     0,
     {{0, 'a', "a", 100}, {0, 'a', "b", 100}, {0, 'a', "c", 100}, {100, 'p', "", 0}},
     {"a@100", "b@100", "c@100"}},
    {"delay 0 fires on the next pass", 0, {{0, 'a', "a", 0}, {0, 'p', "", 0}}, {"a@0"}},
    {"due 80 ms after a pass starts: in that pass; 101 ms: not",
     0,
     {{0, 'a', "a", 0}, {0, 'a', "b", 80}, {0, 'a', "c", 101}, {0, 'p', "", 0}, {1, 'p', "", 0}},
     {"a@0", "b@0", "c@1"}},
    {"a pass before anything is due runs nothing",
     0,
     {{0, 'a', "a", 500}, {399, 'p', "", 0}, {400, 'p', "", 0}},
     {"a@400"}},
    {"a shorter timer added while the head is half gone does not delay the head",
     0,
     {{0, 'a', "a", 60000},
      {59000, 'a', "b", 5000},
      {59899, 'p', "", 0},
      {60000, 'p', "", 0},
      {63899, 'p', "", 0},
      {64000, 'p', "", 0}},
     {"a@60000", "b@64000"}},
    {"a longer timer added while the head is half gone does not fire early",
     0,
     {{0, 'a', "a", 60000},
      {59000, 'a', "b", 70000},
      {60000, 'p', "", 0},
      {70000, 'p', "", 0},
      {128899, 'p', "", 0},
      {129000, 'p', "", 0}},
     {"a@60000", "b@129000"}},
    {"a late pass does not push the others back",
     0,
     {{0, 'a', "a", 1000}, {0, 'a', "b", 1700}, {1400, 'p', "", 0}, {1600, 'p', "", 0}},
     {"a@1400", "b@1600"}},
    {"cancelling the head keeps the others' due times",
     0,
     {{0, 'a', "a", 1000},
      {0, 'a', "b", 2000},
      {500, 'r', "", 1000},
      {1800, 'p', "", 0},
      {1900, 'p', "", 0}},
     {"b@1900"}},
    {"cancelling a middle timer keeps the later one's due time",
     0,
     {{0, 'a', "a", 1000},
      {0, 'a', "b", 2000},
      {0, 'a', "c", 3000},
      {10, 'r', "", 2000},
      {1000, 'p', "", 0},
      {2900, 'p', "", 0}},
     {"a@1000", "c@2900"}},
    {"the 32-bit tick wrapping changes nothing",
     0xFFFFFFFFull - 50,
     {{0, 'a', "a", 30}, {0, 'a', "b", 200}, {30, 'p', "", 0}, {100, 'p', "", 0}},
     {"a@30", "b@100"}},
    {"a delay that would overflow the clock is never due",
     1000,
     {{0, 'a', "a", UINT64_MAX}, {5, 'a', "b", 0}, {uint64_t{1} << 62, 'p', "", 0}},
     {"b@4611686018427387904"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TimerOrder,
                         testing::Combine(testing::ValuesIn(kOrderCases),
                                          testing::Values(0u, 1u, 1023u)));

TEST(TimerCore, TimeoutIsTheTimeToTheFirstDue) {
    FakeClock clock(1000);
    TimerCore core(kLoopkit, &clock);
    EXPECT_EQ(core.Timeout(), TimerCore::kInfinite);
    ASSERT_TRUE(core.Add(nullptr, nullptr, nullptr, 0, 250));
    EXPECT_EQ(core.Timeout(), 250u);
    clock.now += 300;
    EXPECT_EQ(core.Timeout(), 0u);
    TimerCore far(kLoopkit, &clock);
    ASSERT_TRUE(far.Add(nullptr, nullptr, nullptr, 0, uint64_t{1} << 40));
    EXPECT_EQ(far.Timeout(), TimerCore::kInfinite - 1); // never "no timer"
}

TEST(TimerCore, APassRunsAtMostItsLimit) {
    // 60 due at once with 50 per pass (the timer thread), 6000 with 5000 (the
    // engine thread): the rest runs in the next pass.
    for (auto [total, perPass] : {std::pair{60, 50}, std::pair{6000, 5000}}) {
        FakeClock clock;
        TimerCore core(TimerLimits{1024000, size_t(perPass), 100, 1023}, &clock);
        int ran = 0;
        for (int i = 0; i < total; ++i)
            ASSERT_TRUE(core.Add([](void* p) { ++*static_cast<int*>(p); }, &ran, nullptr, i, 0));
        NoLock lock;
        EXPECT_EQ(core.RunPass(lock), size_t(perPass));
        EXPECT_EQ(ran, perPass);
        EXPECT_EQ(core.Timeout(), 0u); // the rest is due: the next pass follows at once
        EXPECT_EQ(core.RunPass(lock), size_t(total - perPass));
        EXPECT_EQ(ran, total);
        EXPECT_TRUE(core.Empty());
    }
}

TEST(TimerCore, PendingLimitRefusesAndFreesAsTimersGo) {
    FakeClock clock;
    TimerCore core(kLoopkit, &clock);
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(core.Add(nullptr, nullptr, nullptr, i, 10 + i % 7));
    bool head = true;
    EXPECT_FALSE(core.Add(nullptr, nullptr, nullptr, 0, 0, nullptr, &head));
    EXPECT_FALSE(head);
    EXPECT_EQ(core.Count(), 5000u);
    // One expires: one more is taken.
    clock.now = 10;
    TimerCore::Expired e;
    ASSERT_TRUE(core.PopDue(clock.now, core.NextSequence(), &e));
    EXPECT_TRUE(core.Add(nullptr, nullptr, nullptr, 0, 0));
    EXPECT_FALSE(core.Add(nullptr, nullptr, nullptr, 0, 0));
    // Emptied and filled again (the pool gives back all but one chunk).
    core.Clear();
    EXPECT_EQ(core.Timeout(), TimerCore::kInfinite);
    for (int i = 0; i < 5000; ++i)
        ASSERT_TRUE(core.Add(nullptr, nullptr, nullptr, i, i));
    EXPECT_EQ(core.Count(), 5000u);
}

// Cancelling: timers are (name, key pointer, key number, owner); a case
// cancels by one rule and names the user values it must hand back, in due
// order. With one bucket every timer shares it.
struct RemoveCase {
    const char* what;
    Match match;
    int keyPtr;
    uint64_t keyNum;
    int owner;
    std::vector<std::string> removed;
    bool headRemoved;
};

void PrintTo(const RemoveCase& c, std::ostream* os) {
    *os << c.what;
}

class TimerRemove : public testing::TestWithParam<std::tuple<RemoveCase, uint32_t>> {};

TEST_P(TimerRemove, TakesEveryMatchAndKeepsTheRest) {
    const auto& [c, buckets] = GetParam();
    FakeClock clock;
    TimerLimits limits = kLoopkit;
    limits.keyBuckets = buckets;
    TimerCore core(limits, &clock);
    static int keys[3], owners[3];
    struct T {
        std::string name;
        int ptr;
        uint64_t num;
        int owner; // 0: none
        uint64_t delay;
    };
    const std::vector<T> timers = {
        {"a", 1, 7, 1, 300}, {"b", 1, 7, 2, 100},   {"c", 1, 8, 0, 200},
        {"d", 2, 7, 1, 400}, {"e", 2, 1030, 1, 50}, {"f", 1, 7, 1, 100},
    };
    Fired fired{&clock, {}};
    std::vector<Tag> tags;
    tags.reserve(timers.size());
    for (const T& t : timers) {
        tags.push_back(Tag{&fired, t.name});
        ASSERT_TRUE(core.Add(Record, &tags.back(), &keys[t.ptr], t.num, t.delay,
                             t.owner ? &owners[t.owner] : nullptr));
    }
    std::vector<void*> users;
    bool head = !c.headRemoved;
    const size_t n = core.Remove(c.match, &keys[c.keyPtr], c.keyNum,
                                 c.owner ? &owners[c.owner] : nullptr, &users, &head);
    std::vector<std::string> names;
    for (void* u : users)
        names.push_back(static_cast<Tag*>(u)->name);
    EXPECT_EQ(names, c.removed) << c.what;
    EXPECT_EQ(n, c.removed.size());
    EXPECT_EQ(head, c.headRemoved) << c.what;
    EXPECT_EQ(core.Count(), timers.size() - n);

    // The rest still fire, each at its own time.
    std::vector<std::string> expected;
    std::vector<T> rest;
    for (const T& t : timers)
        if (std::find(c.removed.begin(), c.removed.end(), t.name) == c.removed.end())
            rest.push_back(t);
    std::stable_sort(rest.begin(), rest.end(),
                     [](const T& x, const T& y) { return x.delay < y.delay; });
    // One timer per pass and no slack: each runs in a pass at its due time.
    core.SetLimits(TimerLimits{limits.pending, 1, 0, buckets});
    for (const T& t : rest) {
        clock.now = t.delay;
        NoLock lock;
        EXPECT_EQ(core.RunPass(lock), 1u);
        expected.push_back(t.name + "@" + std::to_string(t.delay));
    }
    EXPECT_EQ(fired.log, expected) << c.what;
}

const RemoveCase kRemoveCases[] = {
    {"both keys: every match, not only the first",
     Match::BothKeys,
     1,
     7,
     0,
     {"b", "f", "a"},
     false},
    {"key pointer", Match::KeyPtr, 2, 0, 0, {"e", "d"}, true},
    {"key number, across pointers", Match::KeyNum, 0, 7, 0, {"b", "f", "a", "d"}, false},
    {"key number 7 + 1023 beside 7", Match::KeyNum, 0, 1030, 0, {"e"}, true},
    {"key number with an owner", Match::KeyNum, 0, 7, 1, {"f", "a", "d"}, false},
    {"key pointer with an owner", Match::KeyPtr, 1, 0, 2, {"b"}, false},
    {"no match", Match::KeyNum, 0, 9, 0, {}, false},
    {"owner that has none of them", Match::BothKeys, 1, 8, 1, {}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, TimerRemove,
                         testing::Combine(testing::ValuesIn(kRemoveCases),
                                          testing::Values(0u, 1u, 1023u)));

TEST(TimerCore, CallbacksMayChangeTheQueueDuringAPass) {
    FakeClock clock;
    TimerCore core(kLoopkit, &clock);
    struct Ctx {
        TimerCore* core;
        int selfRuns = 0;
        int victimRuns = 0;
    } ctx{&core};
    // A timer that adds itself again with delay 0 and cancels another.
    auto self = [](void* p) {
        auto* c = static_cast<Ctx*>(p);
        ++c->selfRuns;
        c->core->Remove(Match::KeyNum, nullptr, 2, nullptr, nullptr);
        c->core->Add(
            +[](void* q) { ++static_cast<Ctx*>(q)->selfRuns; }, p, nullptr, 3, 0);
    };
    ASSERT_TRUE(core.Add(self, &ctx, nullptr, 1, 0));
    ASSERT_TRUE(
        core.Add([](void* p) { ++static_cast<Ctx*>(p)->victimRuns; }, &ctx, nullptr, 2, 50));
    NoLock lock;
    // The timer added during the pass waits for the next one.
    EXPECT_EQ(core.RunPass(lock), 1u);
    EXPECT_EQ(ctx.selfRuns, 1);
    EXPECT_EQ(core.RunPass(lock), 1u);
    EXPECT_EQ(ctx.selfRuns, 2);
    EXPECT_EQ(ctx.victimRuns, 0);
    EXPECT_TRUE(core.Empty());
}

// The engine threads let timers added during a pass join it when they fall
// due within its slack; the per-pass limit still ends the pass.
TEST(TimerCore, TimersAddedDuringAPassJoinItOnlyWhenAsked) {
    using LateAdds = TimerCore::LateAdds;
    for (auto [lateAdds, ran] :
         {std::pair{LateAdds::NextPass, 1}, std::pair{LateAdds::ThisPass, 5}}) {
        FakeClock clock(1000);
        TimerCore core(TimerLimits{5000, 5, 100, 1023}, &clock);
        // A timer that adds itself again with delay 0 and, on its first run,
        // one due 101 ms on: beyond the slack.
        struct Ctx {
            TimerCore* core;
            int runs = 0;
            int farRuns = 0;
            static void Again(void* p) {
                auto* c = static_cast<Ctx*>(p);
                if (++c->runs == 1)
                    c->core->Add([](void* q) { ++static_cast<Ctx*>(q)->farRuns; }, p, nullptr, 2,
                                 101);
                c->core->Add(Again, p, nullptr, 1, 0);
            }
        } ctx{&core};
        ASSERT_TRUE(core.Add(Ctx::Again, &ctx, nullptr, 1, 0));
        NoLock lock;
        EXPECT_EQ(core.RunPass(lock, lateAdds), size_t(ran));
        EXPECT_EQ(lock.held, 1);
        EXPECT_EQ(ctx.runs, ran);
        EXPECT_EQ(ctx.farRuns, 0);
        EXPECT_EQ(core.Count(), 2u); // the last one added again, and the far one
    }
}

TEST(TimerCore, ChangingTheIndexKeepsTheTimersFindable) {
    FakeClock clock;
    TimerCore core(TimerLimits{5000, 50, 100, 0}, &clock);
    int k;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(core.Add(nullptr, nullptr, &k, i % 10, i));
    for (uint32_t buckets : {7u, 1023u, 0u, 1u}) {
        ASSERT_TRUE(core.SetLimits(TimerLimits{5000, 50, 100, buckets}));
        EXPECT_EQ(core.Remove(Match::KeyNum, nullptr, buckets % 10, nullptr, nullptr), 10u);
    }
    EXPECT_EQ(core.Remove(Match::KeyPtr, &k, 0, nullptr, nullptr), 60u);
}

// Random work against a plain model (a sorted list): the same timers fire in
// the same order at the same passes, and cancelling takes the same ones.
TEST(TimerCore, AgreesWithAModelUnderRandomWork) {
    for (uint32_t buckets : {0u, 1u, 13u, 1023u}) {
        std::mt19937_64 rng(buckets + 1);
        FakeClock clock(1u << 20);
        TimerCore core(TimerLimits{800, 7, 100, buckets}, &clock);
        struct M {
            uint64_t due, seq, keyNum;
            int keyPtr;
            intptr_t id;
        };
        std::vector<M> model;
        uint64_t seq = 0;
        intptr_t nextId = 1;
        int ptrs[4];
        for (int op = 0; op < 20000; ++op) {
            const int what = int(rng() % 10);
            if (what < 5) {
                const uint64_t delay = rng() % 3 == 0 ? rng() % 5 : rng() % 2000;
                const uint64_t keyNum = rng() % 50;
                const int keyPtr = int(rng() % 4);
                const intptr_t id = nextId++;
                const bool ok =
                    core.Add(nullptr, reinterpret_cast<void*>(id), &ptrs[keyPtr], keyNum, delay);
                ASSERT_EQ(ok, model.size() < 800);
                if (ok)
                    model.push_back(M{clock.now + delay, seq++, keyNum, keyPtr, id});
            } else if (what < 7) {
                const Match m = rng() % 2 ? Match::KeyNum : Match::KeyPtr;
                const uint64_t keyNum = rng() % 50;
                const int keyPtr = int(rng() % 4);
                std::vector<void*> users;
                core.Remove(m, &ptrs[keyPtr], keyNum, nullptr, &users);
                std::vector<M> gone, kept;
                for (const M& x : model)
                    ((m == Match::KeyNum ? x.keyNum == keyNum : x.keyPtr == keyPtr) ? gone : kept)
                        .push_back(x);
                std::sort(gone.begin(), gone.end(), [](const M& a, const M& b) {
                    return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
                });
                std::vector<void*> expect;
                for (const M& x : gone)
                    expect.push_back(reinterpret_cast<void*>(x.id));
                ASSERT_EQ(users, expect) << "op " << op;
                model = kept;
            } else if (what < 9) {
                clock.now += rng() % 300;
            } else {
                // A pass: the core's pops against the model's.
                const uint64_t limit = clock.now + 100, before = core.NextSequence();
                TimerCore::Expired e;
                std::vector<intptr_t> fired;
                for (int n = 0; n < 7 && core.PopDue(limit, before, &e); ++n)
                    fired.push_back(reinterpret_cast<intptr_t>(e.user));
                std::sort(model.begin(), model.end(), [](const M& a, const M& b) {
                    return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
                });
                size_t n = 0;
                while (n < 7 && n < model.size() && model[n].due <= limit)
                    ++n;
                std::vector<intptr_t> expect;
                for (size_t i = 0; i < n; ++i)
                    expect.push_back(model[i].id);
                model.erase(model.begin(), model.begin() + long(n));
                ASSERT_EQ(fired, expect) << "op " << op;
                ASSERT_EQ(core.Count(), model.size());
            }
        }
    }
}

// Delays from nothing to several minutes and clock jumps of minutes: timers
// wait beyond the wheel, join it as it turns, or are added behind a pass's
// slack; they still fire in (due time, order of adding) order, as a sorted
// model says, whatever route they took.
TEST(TimerCore, KeepsTheOrderAcrossTheWheelAndBeyondIt) {
    std::mt19937_64 rng(7);
    FakeClock clock(5000);
    TimerCore core(TimerLimits{100000, 50, 100, 1023}, &clock);
    struct M {
        uint64_t due, seq;
        intptr_t id;
    };
    std::vector<M> model;
    uint64_t seq = 0;
    intptr_t nextId = 1;
    auto byOrder = [](const M& a, const M& b) {
        return std::tie(a.due, a.seq) < std::tie(b.due, b.seq);
    };
    for (int op = 0; op < 30000; ++op) {
        const int what = int(rng() % 20);
        if (what < 12) {
            // Often the same due time from different routes: round delays.
            const uint64_t delay = (rng() % 4 == 0 ? rng() % 400000 : rng() % 3000) / 50 * 50;
            const intptr_t id = nextId++;
            ASSERT_TRUE(
                core.Add(nullptr, reinterpret_cast<void*>(id), nullptr, uint64_t(id), delay));
            model.push_back(M{clock.now + delay, seq++, id});
        } else if (what < 13 && !model.empty()) {
            const M victim = model[rng() % model.size()];
            ASSERT_EQ(core.Remove(Match::KeyNum, nullptr, uint64_t(victim.id), nullptr, nullptr),
                      1u);
            model.erase(std::find_if(model.begin(), model.end(),
                                     [&](const M& m) { return m.id == victim.id; }));
        } else if (what < 17) {
            clock.now += rng() % 4 == 0 ? rng() % 200000 : rng() % 200;
        } else {
            const uint64_t limit = clock.now + 100, before = core.NextSequence();
            std::sort(model.begin(), model.end(), byOrder);
            if (!model.empty()) {
                ASSERT_EQ(core.HeadDue(), model.front().due) << "op " << op;
            }
            TimerCore::Expired e;
            std::vector<intptr_t> fired, expect;
            for (int n = 0; n < 50 && core.PopDue(limit, before, &e); ++n)
                fired.push_back(reinterpret_cast<intptr_t>(e.user));
            size_t n = 0;
            while (n < 50 && n < model.size() && model[n].due <= limit)
                expect.push_back(model[n++].id);
            model.erase(model.begin(), model.begin() + long(n));
            ASSERT_EQ(fired, expect) << "op " << op;
            ASSERT_EQ(core.Count(), model.size());
        }
    }
}
