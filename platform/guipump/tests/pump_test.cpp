// The GUI pump on a display-less GLib loop: what workers post and send to the
// thread that runs the loop arrives in order, nothing is lost, and window
// timers fire while the loop sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../../tests/recorder_window.h"
#include "guipump/guipump.h"
#include "platform/message.h"

using namespace plat;
using plat::testing::Recorder;

namespace {

class GuiPumpTest : public ::testing::Test {
protected:
    void SetUp() override {
        plat::guipump::InstallGuiPump();
        m_hwnd = plat::testing::MakeRecorderWindow(&m_rec, "pump");
        ASSERT_NE(m_hwnd, nullptr);
    }
    void TearDown() override {
        DestroyWindow(m_hwnd);
        plat::guipump::RemoveGuiPump();
    }
    // Runs the default context until done() or a generous deadline.
    template <class F> bool RunUntil(F done, guint64 ms = 20000) {
        // A tick wakes the loop to look at conditions that other threads change.
        const guint tick = g_timeout_add(
            5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
        const gint64 end = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
        bool ok = true;
        while (ok && !done()) {
            ok = g_get_monotonic_time() <= end;
            g_main_context_iteration(nullptr, TRUE);
        }
        g_source_remove(tick);
        return ok;
    }
    Recorder m_rec;
    HWND m_hwnd = nullptr;
};

constexpr UINT kMsg = WM_USER + 7;

TEST_F(GuiPumpTest, PostersKeepTheirOrderAndNothingIsLost) {
    constexpr int kThreads = 4, kEach = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i)
                while (!PostMessage(m_hwnd, kMsg, t, i))
                    std::this_thread::yield(); // a full queue: wait for room
        });
    ASSERT_TRUE(RunUntil([&] { return m_rec.Count(kMsg) == kThreads * kEach; }));
    for (auto& p : posters)
        p.join();
    std::vector<LPARAM> next(kThreads, 0);
    for (const auto& s : m_rec.Take()) {
        if (s.message != kMsg)
            continue;
        ASSERT_EQ(s.thread, GetCurrentThreadId());
        ASSERT_EQ(s.lParam, next[s.wParam]) << "poster " << s.wParam << " out of order";
        ++next[s.wParam];
    }
}

TEST_F(GuiPumpTest, TenThousandQueuedBeforeTheLoopRunsAllArrive) {
    std::thread poster([this] {
        for (int i = 0; i < 10000; ++i)
            ASSERT_TRUE(PostMessage(m_hwnd, kMsg, 0, i));
    });
    poster.join();
    ASSERT_TRUE(RunUntil([&] { return m_rec.Count(kMsg) == 10000; }));
    // Batches of 256: the loop got control back in between.
    EXPECT_GE(plat::guipump::GuiPumpDispatched(), 10000u);
}

TEST_F(GuiPumpTest, CrossThreadSendIsServedByTheLoop) {
    m_rec.reply = [](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
        return msg == kMsg ? static_cast<LRESULT>(w * 2) : 0;
    };
    std::atomic<int> done{0};
    std::vector<LRESULT> results(3);
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t)
        senders.emplace_back([&, t] {
            results[t] = SendMessage(m_hwnd, kMsg, 10 + t, 0);
            ++done;
        });
    ASSERT_TRUE(RunUntil([&] { return done.load() == 3; }));
    for (auto& s : senders)
        s.join();
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ(results[t], 2 * (10 + t));
}

TEST_F(GuiPumpTest, TimersFireWhileTheLoopSleeps) {
    ASSERT_NE(SetTimer(m_hwnd, 5, 20, nullptr), 0u);
    const gint64 start = g_get_monotonic_time();
    ASSERT_TRUE(RunUntil([&] { return m_rec.Count(WM_TIMER) >= 5; }));
    // Five ticks of 20 ms take about 100 ms: the loop woke for the timer
    // with nothing else to wake it (the test's own tick aside), never early.
    EXPECT_GE(g_get_monotonic_time() - start, 90 * 1000);
    KillTimer(m_hwnd, 5);
}

TEST_F(GuiPumpTest, ModalInnerLoopKeepsDelivering) {
    // A handler that runs a nested loop (as a modal dialog does) still gets
    // the messages posted meanwhile.
    std::atomic<bool> inner{false};
    m_rec.reply = [&](HWND hwnd, UINT msg, WPARAM w, LPARAM) -> LRESULT {
        if (msg == kMsg && w == 1) {
            inner = true;
            std::thread([hwnd] { PostMessage(hwnd, kMsg, 2, 0); }).join();
            const gint64 end = g_get_monotonic_time() + 20 * 1000000;
            while (g_get_monotonic_time() < end) {
                g_main_context_iteration(nullptr, TRUE);
                bool got = false;
                for (const auto& s : m_rec.seen) // the recorder's lock is not held here
                    got |= s.message == kMsg && s.wParam == 2;
                if (got)
                    break;
            }
        }
        return 0;
    };
    ASSERT_TRUE(PostMessage(m_hwnd, kMsg, 1, 0));
    ASSERT_TRUE(RunUntil([&] { return m_rec.Count(kMsg) == 2; }));
    EXPECT_TRUE(inner.load());
}

} // namespace
