// The engine's timer queue: due order, the 100 ms of slack, the limits of a
// pass and of the queue, and removal by key number, key pointer and owner.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "timerqueue.h"

using namespace corvel32;

namespace {

uint64_t g_now = 1000;
uint64_t FakeClock() {
    return g_now;
}

std::vector<intptr_t> g_ran;
void Record(void* user) {
    g_ran.push_back(reinterpret_cast<intptr_t>(user));
}
void* U(intptr_t v) {
    return reinterpret_cast<void*>(v);
}

class TimerQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        g_ran.clear();
    }
    size_t Pass(CTimerQueue& q, uint32_t limit = 5000) { return q.RunDue(m_lock, limit); }
    // RunDue wants the lock held, as the worker holds it.
    struct Held {
        std::mutex& m;
        explicit Held(std::mutex& mm) : m(mm) { m.lock(); }
        ~Held() { m.unlock(); }
    };
    std::mutex m_lock;
};

} // namespace

TEST_F(TimerQueueTest, RunsInDueOrderThenOrderOfAdding) {
    CTimerQueue q(1024000, FakeClock);
    bool head = false;
    ASSERT_TRUE(q.Add(Record, U(1), nullptr, 1, 500, nullptr, &head));
    EXPECT_TRUE(head);
    ASSERT_TRUE(q.Add(Record, U(2), nullptr, 2, 300, nullptr, &head));
    EXPECT_TRUE(head); // earlier than the first
    ASSERT_TRUE(q.Add(Record, U(3), nullptr, 3, 500, nullptr, &head));
    EXPECT_FALSE(head);
    g_now += 200; // a timer added later counts from its own moment
    ASSERT_TRUE(q.Add(Record, U(4), nullptr, 4, 100, nullptr, &head));
    ASSERT_TRUE(q.Add(Record, U(5), nullptr, 5, 0, nullptr, &head));
    EXPECT_TRUE(head);
    EXPECT_EQ(q.Timeout(), 0u);
    Held h(m_lock);
    // Due now: 5; due within the 100 ms of slack: 2 (at 1300) and 4 (1300).
    EXPECT_EQ(Pass(q), 3u);
    EXPECT_EQ(g_ran, (std::vector<intptr_t>{5, 2, 4}));
    EXPECT_EQ(q.Timeout(), 300u); // 1 and 3 are due at 1500
    g_now = 1399;
    EXPECT_EQ(Pass(q), 0u); // 101 ms early: not yet
    g_now = 1400;
    EXPECT_EQ(Pass(q), 2u);
    EXPECT_EQ(g_ran, (std::vector<intptr_t>{5, 2, 4, 1, 3}));
    EXPECT_EQ(q.Timeout(), CTimerQueue::kInfinite);
}

TEST_F(TimerQueueTest, ManyDueTogetherTakeSeveralPasses) {
    CTimerQueue q(1024000, FakeClock);
    for (intptr_t i = 0; i < 6000; ++i)
        ASSERT_TRUE(q.Add(Record, U(i), nullptr, 0, 50, nullptr, nullptr));
    g_now += 50;
    Held h(m_lock);
    EXPECT_EQ(Pass(q), 5000u);
    EXPECT_EQ(q.Timeout(), 0u); // the rest is due: the next pass follows at once
    EXPECT_EQ(Pass(q), 1000u);
    ASSERT_EQ(g_ran.size(), 6000u);
    for (intptr_t i = 0; i < 6000; ++i)
        ASSERT_EQ(g_ran[i], i);
}

TEST_F(TimerQueueTest, PendingLimitAtFullScale) {
    CTimerQueue q(1024000, FakeClock);
    for (uint32_t i = 0; i < 1024000; ++i)
        ASSERT_TRUE(q.Add(nullptr, U(i), nullptr, i, 1000 + i % 5000, nullptr, nullptr));
    EXPECT_FALSE(q.Add(nullptr, U(0), nullptr, 0, 10, nullptr, nullptr));
    // Cancelling one request id among a million walks one bucket only.
    std::vector<void*> users;
    EXPECT_EQ(q.Remove(2, nullptr, 777777, nullptr, &users, nullptr), 1u);
    EXPECT_EQ(users, std::vector<void*>{U(777777)});
    EXPECT_TRUE(q.Add(nullptr, U(1), nullptr, 1, 10, nullptr, nullptr));
    EXPECT_FALSE(q.Add(nullptr, U(2), nullptr, 2, 10, nullptr, nullptr));
    // One pass never runs more than its limit.
    g_now += 1000000;
    Held h(m_lock);
    EXPECT_EQ(Pass(q), 5000u);
    EXPECT_EQ(q.Count(), 1024000u - 5000u);
}

TEST_F(TimerQueueTest, RemovalByKeysAndOwner) {
    CTimerQueue q(1024000, FakeClock);
    int a, b, sessionA, sessionB;
    struct T {
        intptr_t user;
        void* key;
        uint32_t num;
        uint32_t delay;
        void* owner;
    } timers[] = {
        {1, &a, 7, 300, &sessionA},        {2, &a, 7, 100, &sessionB},
        {3, &b, 7 + 1023, 200, &sessionA}, // the same bucket as 7
        {4, &b, 8, 50, &sessionA},         {5, &a, 9, 10, nullptr},
    };
    for (const T& t : timers)
        ASSERT_TRUE(q.Add(Record, U(t.user), t.key, t.num, t.delay, t.owner, nullptr));
    struct Case {
        uint32_t mode;
        void* key;
        uint32_t num;
        void* owner;
        std::vector<void*> removed; // in due order
    } cases[] = {
        {3, &a, 7, nullptr, {}},                 // an unknown mode removes nothing
        {2, nullptr, 7, &sessionA, {U(1)}},      // that key number and that owner only
        {2, nullptr, 7 + 1023, nullptr, {U(3)}}, // the bucket's neighbour stays until named
        {2, nullptr, 12345, nullptr, {}},        // no such key number
        {1, &a, 0, nullptr, {U(5), U(2)}},       // by key pointer, every owner
        {1, &b, 0, &sessionB, {}},
    };
    for (const Case& c : cases) {
        std::vector<void*> users;
        bool head = false;
        EXPECT_EQ(q.Remove(c.mode, c.key, c.num, c.owner, &users, &head), c.removed.size());
        EXPECT_EQ(users, c.removed);
    }
    EXPECT_EQ(q.Count(), 1u);
    g_now += 1000;
    Held h(m_lock);
    EXPECT_EQ(Pass(q), 1u);
    EXPECT_EQ(g_ran, std::vector<intptr_t>{4}); // removed timers never ran
}

TEST_F(TimerQueueTest, CallbacksMayAddTimers) {
    static CTimerQueue* s_q;
    static int s_count;
    CTimerQueue q(1024000, FakeClock);
    s_q = &q;
    s_count = 0;
    auto again = [](void*) {
        if (++s_count < 3)
            s_q->Add(
                +[](void*) { ++s_count; }, nullptr, nullptr, 0, 0, nullptr, nullptr);
    };
    ASSERT_TRUE(q.Add(again, nullptr, nullptr, 0, 0, nullptr, nullptr));
    Held h(m_lock);
    EXPECT_EQ(Pass(q), 2u); // the one added from the callback is due in the same pass
    EXPECT_EQ(s_count, 2);
}
