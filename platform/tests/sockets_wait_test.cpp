// A thread whose sockets are selected waits on its queue and its sockets in
// one epoll_wait; a wait that ends far ahead is woken by the thread's timer
// descriptor, which outlives the wait that set it. Each wait must still end
// at its own time: not later (a timer left set for a later end) and not
// sooner (a timer left set for an earlier end).
#include <gtest/gtest.h>

#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "platform/winsock.h"
#include "recorder_window.h"

using namespace plat::testing;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// Waits on the queue with that time-out while another thread posts after
// postAfterMs (never when negative); the result and the time it took.
std::pair<plat::DWORD, int64_t> TimedWait(plat::DWORD ms, int postAfterMs) {
    const plat::DWORD self = plat::GetCurrentThreadId();
    std::thread poster;
    if (postAfterMs >= 0)
        poster = std::thread([self, postAfterMs] {
            plat::Sleep(static_cast<plat::DWORD>(postAfterMs));
            plat::PostThreadMessage(self, plat::WM_USER + 9, 0, 0);
        });
    const auto t0 = Clock::now();
    const plat::DWORD r =
        plat::MsgWaitForMultipleObjects(0, nullptr, plat::FALSE, ms, plat::QS_ALLINPUT);
    const int64_t took = MsSince(t0);
    if (poster.joinable())
        poster.join();
    plat::MSG m;
    while (plat::PeekMessage(&m, nullptr, 0, 0, plat::PM_REMOVE)) {
    }
    return {r, took};
}

} // namespace

TEST(SocketsWait, EachTimedWaitEndsAtItsOwnTimeWhateverAnEarlierOneLeftSet) {
    std::thread([] {
        Recorder rec;
        plat::HWND w = MakeRecorderWindow(&rec, "sockets wait");
        plat::SOCKET s = plat::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_NE(s, plat::INVALID_SOCKET);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(plat::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(plat::WSAAsyncSelect(s, w, plat::WM_USER, plat::FD_READ), 0);

        // A long wait ended by a post leaves the timer set 20 s ahead: a
        // shorter wait after it must not sleep until then.
        auto [r, took] = TimedWait(20000, 30);
        EXPECT_EQ(r, plat::WAIT_OBJECT_0);
        std::tie(r, took) = TimedWait(100, -1);
        EXPECT_EQ(r, plat::WAIT_TIMEOUT);
        EXPECT_GE(took, 100);
        EXPECT_LT(took, 10000) << "slept until a time an earlier wait set";

        // A wait ended early leaves the timer set about 270 ms ahead: a
        // longer wait after it is woken then and must sleep on to its end.
        std::tie(r, took) = TimedWait(300, 30);
        EXPECT_EQ(r, plat::WAIT_OBJECT_0);
        std::tie(r, took) = TimedWait(700, -1);
        EXPECT_EQ(r, plat::WAIT_TIMEOUT);
        EXPECT_GE(took, 700) << "ended when an earlier wait's time came";

        // The same for a wait without end: only the post ends it.
        std::tie(r, took) = TimedWait(300, 30);
        EXPECT_EQ(r, plat::WAIT_OBJECT_0);
        std::tie(r, took) = TimedWait(plat::INFINITE, 600);
        EXPECT_EQ(r, plat::WAIT_OBJECT_0);
        EXPECT_GE(took, 590);

        // Near ends are kept as they were, by the wait's own time-out.
        std::tie(r, took) = TimedWait(1, -1);
        EXPECT_EQ(r, plat::WAIT_TIMEOUT);
        plat::closesocket(s);
        plat::DestroyWindow(w);
    }).join();
}
