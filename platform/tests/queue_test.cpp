// Thread message queues: posting, retrieval order and filters, the quit
// message, MsgWaitForMultipleObjects and the hook for the socket layer.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/epoll.h>
#include <thread>
#include <unistd.h>

#include "recorder_window.h"

using namespace plat;
using namespace plat::testing;

namespace {

// Loops until PeekMessage finds nothing more that passes the filter and returns the message
// numbers in the order they came out. A WM_QUIT is listed like a posted message. Messages sent
// from another thread are served inside PeekMessage and do not appear in the result.
std::vector<UINT> DrainMessages(HWND filter = nullptr, UINT min = 0, UINT max = 0) {
    std::vector<UINT> out;
    MSG m;
    while (PeekMessage(&m, filter, min, max, PM_REMOVE))
        out.push_back(m.message);
    return out;
}

// The zero timeout makes poll a sample of the present state. It reads nothing from the descriptor,
// so checking does not clear a pending wake.
bool QueueFdReadable() {
    pollfd p{detail::ThreadQueueFd(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

} // namespace

// Runs on the test program's main thread, whose queue outlives the test, so the last drain must
// leave it empty for the tests that follow.
TEST(Queue, RetrievesInOrderWithFilters) {
    Recorder rec;
    HWND w = MakeRecorderWindow(&rec);
    ASSERT_NE(w, nullptr);
    const DWORD self = GetCurrentThreadId();
    for (UINT m : {WM_USER + 1, WM_USER + 2, WM_USER + 3})
        ASSERT_TRUE(PostThreadMessage(self, m, 0, 0));
    ASSERT_TRUE(PostMessage(w, WM_USER + 4, 0, 0));
    ASSERT_TRUE(PostMessage(nullptr, WM_USER + 5, 0, 0)); // null window: a thread message

    MSG m;
    // PM_NOREMOVE looks without taking.
    ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(m.message, WM_USER + 1u);
    // A range takes the first message inside it, out of order.
    ASSERT_TRUE(PeekMessage(&m, nullptr, WM_USER + 2, WM_USER + 3, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 2u);
    // A window filter takes only that window's messages.
    ASSERT_TRUE(PeekMessage(&m, w, 0, 0, PM_REMOVE));
    EXPECT_EQ(m.message, WM_USER + 4u);
    EXPECT_EQ(m.hwnd, w);
    // The thread messages 1, 3 and 5 are still queued here, so FALSE shows that the window filter
    // passes over them instead of reporting that there is input.
    EXPECT_FALSE(PeekMessage(&m, w, 0, 0, PM_REMOVE));
    // (HWND)-1 takes thread messages only.
    PostMessage(w, WM_USER + 6, 0, 0);
    // Messages 2 and 4 were taken above and 6 belongs to the window, which leaves 1, 3 and 5 in
    // posting order. The unfiltered drain that follows then finds the 6.
    EXPECT_EQ(DrainMessages(reinterpret_cast<HWND>(-1)),
              (std::vector<UINT>{WM_USER + 1, WM_USER + 3, WM_USER + 5}));
    EXPECT_EQ(DrainMessages(), (std::vector<UINT>{WM_USER + 6}));
    DestroyWindow(w);
}

// Each message carries its poster's index in wParam and a running number in lParam, so the reader
// can check every poster's sequence by itself. How the four sequences interleave is left open.
TEST(Queue, MessagesFromSeveralPostersKeepEachPostersOrder) {
    constexpr int kPosters = 4, kEach = 20000; // above the queue limit together
    std::atomic<DWORD> consumer{0};
    // Starting at -1 makes 0 the first number expected from each poster. The reader alone touches
    // last, received and ordered until it is joined, so they need no lock.
    std::vector<int> last(kPosters, -1);
    int received = 0;
    bool ordered = true;
    std::thread reader([&] {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE); // make the queue
        // Set after the peek, so a poster that sees a nonzero id finds a queue ready to take its
        // messages.
        consumer = GetCurrentThreadId();
        // GetMessage gives 0 for WM_QUIT and -1 for an error. Comparing with > 0 ends the loop on
        // both.
        while (GetMessage(&m, nullptr, 0, 0) > 0) {
            int& l = last[m.wParam];
            // With last[2] at 4, poster 2 must deliver 5 next; a 4 would be a duplicate and a 6 a
            // loss or a swap. The && keeps ordered false after the first mismatch.
            ordered = ordered && static_cast<int>(m.lParam) == l + 1;
            l = static_cast<int>(m.lParam);
            ++received;
        }
    });
    ASSERT_TRUE(Eventually([&] { return consumer != 0; }));
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; ++p)
        posters.emplace_back([&, p] {
            // A full queue refuses the post, and the same i is tried again after a short sleep, so
            // waiting for room leaves no gap in the numbers. Any error other than the quota fails
            // the assertion and ends this poster.
            for (int i = 0; i < kEach; ++i)
                while (!PostThreadMessage(consumer, WM_USER, p, i)) {
                    ASSERT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
                    Sleep(1);
                }
        });
    for (auto& t : posters)
        t.join();
    PostThreadMessage(consumer, WM_QUIT, 0, 0);
    reader.join();
    EXPECT_EQ(received, kPosters * kEach);
    EXPECT_TRUE(ordered);
}

// A thread of its own starts with an empty queue, so exactly POSTED_MESSAGE_LIMIT posts fit. On a
// shared thread, leftovers would move the point of refusal.
TEST(Queue, PostingFailsBeyondTheQueueLimit) {
    std::thread([] {
        const DWORD self = GetCurrentThreadId();
        for (DWORD i = 0; i < POSTED_MESSAGE_LIMIT; ++i)
            ASSERT_TRUE(PostThreadMessage(self, WM_USER, i, 0));
        EXPECT_FALSE(PostThreadMessage(self, WM_USER, 0, 0));
        EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
        MSG m;
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        // The message taken is the one with index 0, so the refused post pushed out nothing older.
        EXPECT_EQ(m.wParam, 0u);
        // One retrieval frees one place and this post fills it, which brings the count back to the
        // limit for the drain below.
        EXPECT_TRUE(PostThreadMessage(self, WM_USER, 0, 0));
        EXPECT_EQ(DrainMessages().size(), POSTED_MESSAGE_LIMIT);
    }).join();
}

// The quit is requested first and WM_USER posted second, yet WM_USER must come out first:
// PostQuitMessage is answered once no posted message is left. The own thread keeps the quit away
// from the other tests.
TEST(Queue, GetMessageEndsOnQuitAfterThePostedMessages) {
    std::thread([] {
        PostQuitMessage(7);
        PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
        MSG m;
        EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 1);
        EXPECT_EQ(m.message, WM_USER);
        EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
        EXPECT_EQ(m.message, WM_QUIT);
        EXPECT_EQ(m.wParam, 7u);
        EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)); // taken once
        // A posted WM_QUIT ends GetMessage too.
        PostThreadMessage(GetCurrentThreadId(), WM_QUIT, 3, 0);
        // Here the exit code comes from the wParam of the posted message itself.
        EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
        EXPECT_EQ(m.wParam, 3u);
    }).join();
}

TEST(Queue, GetMessageWaitsForAMatchingMessage) {
    Recorder rec;
    HWND w = MakeRecorderWindow(&rec);
    const DWORD self = GetCurrentThreadId();
    // Messages for others stay; the filtered wait sleeps until one matches.
    PostThreadMessage(self, WM_USER + 1, 0, 0);
    // The delay lets the main thread enter its filtered wait while WM_USER + 1 is already queued.
    // A wait satisfied by just any message would return that one instead of WM_USER + 2.
    std::thread poster([&] {
        Sleep(30);
        PostMessage(w, WM_USER + 2, 0, 0);
    });
    MSG m;
    EXPECT_EQ(GetMessage(&m, w, 0, 0), 1);
    EXPECT_EQ(m.message, WM_USER + 2u);
    poster.join();
    EXPECT_EQ(DrainMessages(), (std::vector<UINT>{WM_USER + 1}));
    HWND gone = w;
    DestroyWindow(w);
    // A filter naming a destroyed window is an error, reported as -1 and not as the 0 that means
    // quit. Waiting for it could not end, since no message can arrive for that window.
    EXPECT_EQ(GetMessage(&m, gone, 0, 0), -1);
    EXPECT_EQ(GetMessage(nullptr, nullptr, 0, 0), -1);
}

TEST(MsgWait, ReturnsTheCountWhenTheQueueHoldsAMessage) {
    std::thread([] {
        // The second argument FALSE makes the event auto-reset, so the wait that reports it also
        // clears it.
        HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        // Nothing: the wait times out.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 20, QS_ALLINPUT), WAIT_TIMEOUT);
        // A message that was already queued before the wait still counts.
        PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
        // The queue counts as one more object behind the handles. With one handle at index 0, a
        // message is therefore reported as index 1.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, INFINITE, 0x58), WAIT_OBJECT_0 + 1);
        // Waiting does not take the message, and a repeated wait reports it again for as long as
        // it stays queued.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, INFINITE, 0x58), WAIT_OBJECT_0 + 1);
        // A signalled handle comes before the queue.
        SetEvent(e);
        // Both the event and the message are ready now, and the lower index wins. The drain below
        // finds the message untouched.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, INFINITE, 0x58), WAIT_OBJECT_0);
        EXPECT_EQ(DrainMessages().size(), 1u);
        // A wake mask without posted messages does not wake for them.
        PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
        // The message is in the queue but outside the mask, so the full 20 ms pass. The drain then
        // shows it was kept, not dropped.
        EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, FALSE, 20, QS_TIMER), WAIT_TIMEOUT);
        EXPECT_EQ(DrainMessages().size(), 1u);
        // With no handles the wait is on the queue alone, and a zero timeout turns it into a
        // check. It must follow the drain, as a message left over would satisfy QS_ALLINPUT.
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
        CloseHandle(e);
    }).join();
}

TEST(MsgWait, WakesForAMessageFromAnotherThread) {
    std::atomic<DWORD> id{0};
    DWORD result = 0;
    std::thread waiter([&] {
        HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        id = GetCurrentThreadId();
        // The ten-second limit turns a missed wake into a wrong result instead of a test that
        // hangs.
        result = MsgWaitForMultipleObjects(1, &e, FALSE, 10000, 0x58);
        CloseHandle(e);
    });
    ASSERT_TRUE(Eventually([&] { return id != 0; }));
    // Gives the waiter time to fall asleep in the wait. If it is slower than that, the message is
    // already queued when the wait starts, and the result is the same.
    Sleep(20);
    PostThreadMessage(id, WM_USER, 0, 0);
    waiter.join();
    EXPECT_EQ(result, WAIT_OBJECT_0 + 1);
}

TEST(MsgWait, RefusesBadArguments) {
    HANDLE e = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // The third argument TRUE asks to wait for all handles together, a mode that is refused here.
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &e, TRUE, 0, QS_ALLINPUT), WAIT_FAILED);
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS, e); // 64: one more than a message wait takes
    EXPECT_EQ(MsgWaitForMultipleObjects(64, many.data(), FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    // 63 handles plus the queue make 64 objects, the most that fit. The event is unsignalled and
    // the queue empty, so the accepted call times out at once.
    EXPECT_EQ(MsgWaitForMultipleObjects(63, many.data(), FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
    HANDLE bad = reinterpret_cast<HANDLE>(0x7777);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &bad, FALSE, 0, QS_ALLINPUT), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(e);
}

// Shows the contract for a foreign event loop: drain the queue, arm it, and sleep on the
// descriptor only if arming returned true. False means input is already waiting and must be taken
// first.
TEST(Queue, DescriptorWakesAnOutsideLoopThatArmedIt) {
    std::thread([] {
        ASSERT_TRUE(detail::ArmThreadQueue());
        EXPECT_FALSE(QueueFdReadable());
        PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
        PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
        EXPECT_TRUE(QueueFdReadable());
        EXPECT_FALSE(detail::ArmThreadQueue()); // input first
        EXPECT_EQ(DrainMessages().size(), 2u);
        ASSERT_TRUE(detail::ArmThreadQueue());
        // The descriptor was readable before the drain, so arming again must also clear the old
        // wake. Otherwise the outside loop would spin on an empty queue.
        EXPECT_FALSE(QueueFdReadable()); // the loop sleeps
        PostQuitMessage(0);
        // The quit request has to wake the loop as a post does, although it does not come out of
        // the queue in posting order.
        EXPECT_TRUE(QueueFdReadable());
        EXPECT_EQ(DrainMessages().size(), 1u);
        ASSERT_TRUE(detail::ArmThreadQueue());
        EXPECT_FALSE(QueueFdReadable());
        // A message sent from another thread wakes it too.
        Recorder rec;
        HWND w = MakeRecorderWindow(&rec);
        ASSERT_TRUE(detail::ArmThreadQueue());
        // SendMessage blocks this helper thread until the window's own thread has served the
        // message. The drain therefore has to come before the join, or the two threads would wait
        // for each other.
        std::thread sender([w] { SendMessage(w, WM_USER + 1, 0, 0); });
        pollfd p{detail::ThreadQueueFd(), POLLIN, 0};
        EXPECT_EQ(::poll(&p, 1, 10000), 1);
        DrainMessages(); // serves it
        sender.join();
        EXPECT_EQ(rec.Count(WM_USER + 1), 1u);
        DestroyWindow(w);
        DrainMessages();
    }).join();
}

TEST(Queue, PumpStopsAtQuitAndLeavesItForTheCaller) {
    std::thread([] {
        Recorder rec;
        HWND w = MakeRecorderWindow(&rec);
        PostMessage(w, WM_USER, 0, 0);
        PostMessage(w, WM_USER + 1, 0, 0);
        PostQuitMessage(5);
        // The count covers the two window messages and leaves out the quit, which stays pending
        // with its exit code 5 for the GetMessage below.
        EXPECT_EQ(PumpMessagesFor(5000), 2u);
        MSG m;
        EXPECT_EQ(GetMessage(&m, nullptr, 0, 0), 0);
        EXPECT_EQ(m.wParam, 5u);
        EXPECT_EQ(PumpMessagesFor(20), 0u);
        DestroyWindow(w);
    }).join();
}

namespace {

// The socket layer's role, played by a pipe: the handler reads what is ready
// and posts it to the window found in the epoll entry.
int g_pipe[2];
// Asks with a zero timeout, so it returns at once when nothing is ready. The entry is
// level-triggered: a byte left unread would be reported again on the next look, and events beyond
// the four slots are picked up then too.
void PipeHandler(int epollFd) {
    epoll_event ev[4];
    const int n = epoll_wait(epollFd, ev, 4, 0);
    for (int i = 0; i < n; ++i) {
        char c;
        if (::read(g_pipe[0], &c, 1) == 1)
            PostMessage(reinterpret_cast<HWND>(ev[i].data.ptr), WM_USER + 9, c, 0);
    }
}

} // namespace

TEST(Queue, WaitsWatchTheThreadsEpollSetAndRunTheHandler) {
    ASSERT_EQ(::pipe(g_pipe), 0);
    // Installed before the owner thread starts waiting and removed after it has been joined, so
    // the handler does not run on a closed pipe.
    detail::SetThreadPollHandler(PipeHandler);
    Recorder rec;
    std::atomic<HWND> window{nullptr};
    std::atomic<bool> waiting{false};
    std::thread owner([&] {
        HWND w = MakeRecorderWindow(&rec);
        window = w;
        // The set is made by another thread while this one waits.
        waiting = true;
        // There are no handles, so the queue has index 0. What ends the wait is the message that
        // PipeHandler posts after the byte arrives, not the byte itself.
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 10000, QS_ALLINPUT), WAIT_OBJECT_0);
        MSG m;
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.message, WM_USER + 9u);
        EXPECT_EQ(m.wParam, static_cast<WPARAM>('a'));
        // GetMessage and PeekMessage look at the set as well; PeekMessage
        // when the thread has not looked for a millisecond.
        ASSERT_EQ(::write(g_pipe[1], "b", 1), 1);
        ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), 1);
        EXPECT_EQ(m.wParam, static_cast<WPARAM>('b'));
        // Longer than the millisecond mentioned above, so the next PeekMessage is due to look at
        // the set.
        Sleep(2);
        ASSERT_EQ(::write(g_pipe[1], "c", 1), 1);
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.wParam, static_cast<WPARAM>('c'));
        DestroyWindow(w);
    });
    ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
    Sleep(20);
    const int ep = detail::WindowEpollFd(window);
    ASSERT_GE(ep, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    // The entry carries the window handle, which PipeHandler casts back to find where to post.
    ev.data.ptr = window.load();
    ASSERT_EQ(epoll_ctl(ep, EPOLL_CTL_ADD, g_pipe[0], &ev), 0);
    ASSERT_EQ(::write(g_pipe[1], "a", 1), 1);
    owner.join();
    detail::SetThreadPollHandler(nullptr);
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    // A handle that names no window gives -1, the usual value for no descriptor.
    EXPECT_EQ(detail::WindowEpollFd(reinterpret_cast<HWND>(0x99)), -1);
}

TEST(MsgWait, RepeatedWaitsOnALargeSetSeeHandlesAndMessages) {
    std::thread([] {
        std::vector<HANDLE> h;
        for (int i = 0; i < 10; ++i)
            h.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
        const DWORD n = static_cast<DWORD>(h.size());
        // The rounds reuse the same thread and handles, so anything one wait leaves behind would
        // falsify the next.
        for (int round = 0; round < 3; ++round) {
            EXPECT_EQ(MsgWaitForMultipleObjects(n, h.data(), FALSE, 0, 0x58), WAIT_TIMEOUT);
            PostThreadMessage(GetCurrentThreadId(), WM_USER, 0, 0);
            SetEvent(h[9]);
            // Event 9 and the message are both ready; the event is reported first and resets
            // itself. The next wait then gives 10, the queue's index behind handles 0 to 9.
            EXPECT_EQ(MsgWaitForMultipleObjects(n, h.data(), FALSE, 1000, 0x58), WAIT_OBJECT_0 + 9);
            EXPECT_EQ(MsgWaitForMultipleObjects(n, h.data(), FALSE, 1000, 0x58), WAIT_OBJECT_0 + n);
            EXPECT_EQ(DrainMessages().size(), 1u);
            // Read here because inside the poster the same call would name the poster's own
            // thread.
            const DWORD self = GetCurrentThreadId();
            std::thread poster([self] {
                Sleep(10);
                PostThreadMessage(self, WM_USER, 0, 0);
            });
            EXPECT_EQ(MsgWaitForMultipleObjects(n, h.data(), FALSE, 10000, 0x58),
                      WAIT_OBJECT_0 + n);
            poster.join();
            EXPECT_EQ(DrainMessages().size(), 1u);
        }
        for (HANDLE x : h)
            CloseHandle(x);
    }).join();
}

TEST(Queue, RetrievingFreesRoomForPostersWhileABatchIsWorkedThrough) {
    std::atomic<DWORD> id{0};
    // The three manual-reset events are one-way gates that stay open once set, so it does not
    // matter whether the setter or the waiter gets there first.
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE took = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    HANDLE finish = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    std::thread consumer([&] {
        MSG m;
        PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE);
        id = GetCurrentThreadId();
        WaitForSingleObject(go, 10000);
        // Take a few hundred out of a full queue, then stop for a while.
        for (int i = 0; i < 300; ++i)
            PeekMessage(&m, nullptr, 0, 0, PM_REMOVE);
        SetEvent(took);
        WaitForSingleObject(finish, 10000);
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
        }
    });
    ASSERT_TRUE(Eventually([&] { return id != 0; }));
    for (DWORD i = 0; i < POSTED_MESSAGE_LIMIT; ++i)
        ASSERT_TRUE(PostThreadMessage(id, WM_USER, i, 0));
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
    SetEvent(go);
    WaitForSingleObject(took, 10000);
    int accepted = 0;
    // The consumer is parked on finish, so nothing is retrieved during this loop. The number of
    // posts accepted before the first refusal is the room that its 300 retrievals gave back.
    while (PostThreadMessage(id, WM_USER, 0, 0))
        ++accepted;
    EXPECT_GE(accepted, 200); // about the 300 retrieved, not none
    EXPECT_LE(accepted, 300);
    SetEvent(finish);
    consumer.join();
    CloseHandle(go);
    CloseHandle(took);
    CloseHandle(finish);
}

namespace {
std::atomic<int> g_counted{0};
// WM_USER + 3 destroys the window from inside its own procedure and returns directly, since the
// handle is no longer valid for DefWindowProc.
LRESULT CountingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_USER + 2)
        ++g_counted;
    if (m == WM_USER + 3) {
        ++g_counted;
        DestroyWindow(h);
        return 7;
    }
    return DefWindowProc(h, m, w, l);
}
} // namespace

TEST(Dispatch, GoesToEachWindowAndNeverToOneDestroyedSince) {
    Recorder a, b;
    HWND wa = MakeRecorderWindow(&a), wb = MakeRecorderWindow(&b);
    ASSERT_NE(wa, nullptr);
    ASSERT_NE(wb, nullptr);
    // Alternating windows, and the same one twice in a row.
    for (HWND w : {wa, wa, wb, wa, wb, wb}) {
        // wParam names the intended window, 1 for wa and 2 for wb, so a message that went to the
        // wrong procedure can be told apart. Each window is the target three times.
        MSG m{w, WM_USER + 1, w == wa ? 1u : 2u, 0, 0, {0, 0}};
        DispatchMessage(&m);
    }
    EXPECT_EQ(a.Count(WM_USER + 1), 3u);
    EXPECT_EQ(b.Count(WM_USER + 1), 3u);
    for (const Seen& s : a.Take())
        if (s.message == WM_USER + 1) {
            EXPECT_EQ(s.wParam, 1u);
        }
    DestroyWindow(wa);
    DestroyWindow(wb);

    // The last window dispatched to, once destroyed, is never called again:
    // destroyed by its owner directly, or by its own procedure in the middle
    // of a dispatch.
    WNDCLASS wc{};
    wc.lpfnWndProc = CountingProc;
    wc.lpszClassName = "Halvern Test Counting";
    ASSERT_NE(RegisterClass(&wc), 0);
    auto make = [] {
        return CreateWindowEx(0, "Halvern Test Counting", "", 0, 0, 0, 0, 0, nullptr, nullptr,
                              nullptr, nullptr);
    };
    HWND w = make();
    MSG count{w, WM_USER + 2, 0, 0, 0, {0, 0}};
    DispatchMessage(&count);
    EXPECT_EQ(g_counted, 1);
    ASSERT_TRUE(DestroyWindow(w));
    // The message still holds the old handle. The dispatch must look the window up again and fail,
    // leaving the counter at 1, rather than reuse the procedure it found last time.
    EXPECT_EQ(DispatchMessage(&count), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(g_counted, 1);

    w = make();
    MSG destroy{w, WM_USER + 3, 0, 0, 0, {0, 0}};
    // The procedure's answer 7 must come back although its window is gone by the time it returns.
    EXPECT_EQ(DispatchMessage(&destroy), 7);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(DispatchMessage(&destroy), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // One count from the first window and one from the second; neither repeated dispatch added to
    // it.
    EXPECT_EQ(g_counted, 2);
    EXPECT_TRUE(UnregisterClass("Halvern Test Counting", nullptr));
}
