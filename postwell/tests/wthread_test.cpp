// The worker thread and timer queue the SMTP session runs on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "wthread.h"

using namespace std::chrono_literals;

namespace {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 30000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class Worker : public postwell::CTimer, public postwell::CHandler {
public:
    ~Worker() override { CTimer::Destroy(); }
    std::atomic<bool> idInInit{false};
    std::atomic<int> handled{0};
    std::atomic<bool> destroyReturned{false};
    std::atomic<bool> exited{false};
    bool destroyOnHandle = false;
    std::mutex mu;
    std::vector<int> fired;

    void Init() override { idInInit = OnWorker() && GetThreadID() != 0; }
    unsigned long Exit() override {
        exited = true;
        return 0;
    }
    int OnHandle(plat::HANDLE*) override {
        ++handled;
        if (destroyOnHandle) {
            Destroy(); // on the worker: must not wait for itself
            destroyReturned = true;
        }
        return 1;
    }
    static void Fire(void* user) {
        auto* p = static_cast<std::pair<Worker*, int>*>(user);
        std::lock_guard lock(p->first->mu);
        p->first->fired.push_back(p->second);
    }
};

} // namespace

TEST(PostwellWorker, IdKnownInInitAndTimersRunInDueOrder) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    EXPECT_EQ(w.Create(), 0); // one runs already
    ASSERT_TRUE(Eventually([&] { return w.idInInit.load(); }));
    std::pair<Worker*, int> a{&w, 1}, b{&w, 2}, c{&w, 3};
    ASSERT_EQ(w.AddTimerDesc(Worker::Fire, &b, &w, 2, 80), 1);
    ASSERT_EQ(w.AddTimerDesc(Worker::Fire, &a, &w, 1, 10), 1);
    ASSERT_EQ(w.AddTimerDesc(Worker::Fire, &c, &w, 3, 40), 1);
    w.RemoveTimerDesc(&w, 3);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(w.mu);
        return w.fired.size() == 2;
    }));
    std::this_thread::sleep_for(150ms); // the removed one would have run by now
    std::lock_guard lock(w.mu);
    EXPECT_EQ(w.fired, (std::vector<int>{1, 2}));
}

TEST(PostwellWorker, DestroyOnTheWorkerDoesNotWaitForItself) {
    Worker w;
    w.destroyOnHandle = true;
    ASSERT_EQ(w.Create(), 1);
    plat::HANDLE e = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    ASSERT_EQ(w.AddHandle(e, &w), 1);
    plat::SetEvent(e);
    ASSERT_TRUE(Eventually([&] { return w.destroyReturned.load(); }));
    ASSERT_TRUE(Eventually([&] { return w.exited.load(); })); // the loop ended
    w.Destroy();                                              // collects the thread
    EXPECT_EQ(w.GetThreadID(), 0u);
    EXPECT_EQ(w.Create(), 1); // and it can start again
    plat::CloseHandle(e);
}

TEST(PostwellWorker, AClosedHandleLeavesTheSetWithoutSpinning) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    plat::HANDLE e = plat::CreateEvent(nullptr, plat::FALSE, plat::FALSE, nullptr);
    ASSERT_EQ(w.AddHandle(e, &w), 1);
    std::this_thread::sleep_for(20ms); // in the worker's set by now (or soon)
    plat::CloseHandle(e);
    // The worker keeps serving: a timer still fires.
    std::pair<Worker*, int> a{&w, 7};
    ASSERT_EQ(w.AddTimerDesc(Worker::Fire, &a, &w, 7, 1), 1);
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard lock(w.mu);
        return w.fired.size() == 1;
    }));
    // Not a busy loop: the thread uses little CPU while idle.
    const std::clock_t before = std::clock();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(static_cast<double>(std::clock() - before) / CLOCKS_PER_SEC, 0.25);
}
