// Message windows: classes, life cycle, posting and sending across threads,
// timers, registered messages and FindWindow.
#include <gtest/gtest.h>

#include <thread>

#include "recorder_window.h"

using namespace plat;
using namespace plat::testing;

namespace {

// Leaves all handling to DefWindowProc, so windows of ClassOf's default classes are created, found
// and destroyed without a recorder looking on.
LRESULT Plain(HWND h, UINT m, WPARAM w, LPARAM l) {
    return DefWindowProc(h, m, w, l);
}

// Fields not set here stay zero. A null name or null procedure passes through unchanged, which the
// class test relies on to get refused registrations.
WNDCLASS ClassOf(const char* name, HINSTANCE instance = nullptr, WNDPROC proc = Plain) {
    WNDCLASS wc{};
    wc.lpfnWndProc = proc;
    wc.hInstance = instance;
    wc.lpszClassName = name;
    return wc;
}

// Makes an instance handle out of a plain number. It belongs to no loaded module; the class test
// needs just two values that differ, 0x1000 and 0x2000.
HINSTANCE Instance(uintptr_t n) {
    return reinterpret_cast<HINSTANCE>(n);
}

// Empties the calling thread's queue without dispatching, so posted messages are returned and not
// handed to a window procedure. The null window filter takes window messages and thread messages
// alike, in the order PeekMessage yields them.
std::vector<MSG> Drain() {
    std::vector<MSG> out;
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
        out.push_back(m);
    return out;
}

} // namespace

TEST(WindowClass, RegistersOncePerInstanceAndStaysWhileWindowsLive) {
    // A class is identified by its name, letter case ignored, together with its instance. The
    // steps below vary one of the two at a time.
    WNDCLASS a = ClassOf("Halvern Test Class A", Instance(0x1000));
    ATOM atom = RegisterClass(&a);
    ASSERT_NE(atom, 0);
    // Atoms made from strings start at 0xC000, which keeps them apart from small integer atoms.
    EXPECT_GE(atom, 0xC000);
    EXPECT_EQ(RegisterClass(&a), 0);
    EXPECT_EQ(GetLastError(), ERROR_CLASS_ALREADY_EXISTS);
    WNDCLASS upper = ClassOf("HALVERN TEST CLASS A", Instance(0x1000));
    EXPECT_EQ(RegisterClass(&upper), 0); // letter case aside
    // Another library may register the same name with its own instance.
    WNDCLASS other = ClassOf("Halvern Test Class A", Instance(0x2000));
    // The atom stands for the name and not for the class, so two classes that share a name under
    // different instances get the same atom.
    EXPECT_EQ(RegisterClass(&other), atom);

    // The instance picks the class here: this window belongs to the 0x1000 registration and holds
    // that one in place, while the 0x2000 one stays free to go.
    HWND w = CreateWindowEx(0, "halvern test class a", "t", 0, 0, 0, 0, 0, nullptr, nullptr,
                            Instance(0x1000), nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_FALSE(UnregisterClass("Halvern Test Class A", Instance(0x1000)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_HAS_WINDOWS);
    EXPECT_TRUE(UnregisterClass("Halvern Test Class A", Instance(0x2000)));
    DestroyWindow(w);
    // With its window gone the class can be removed. The second attempt then tells a missing class
    // apart from one in use by its error code.
    EXPECT_TRUE(UnregisterClass("Halvern Test Class A", Instance(0x1000)));
    EXPECT_FALSE(UnregisterClass("Halvern Test Class A", Instance(0x1000)));
    EXPECT_EQ(GetLastError(), ERROR_CLASS_DOES_NOT_EXIST);

    EXPECT_EQ(
        CreateWindowEx(0, "No Such Class", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), ERROR_CANNOT_FIND_WND_CLASS);
    // Three registrations that must return 0: a null name, then a null procedure under a usable
    // name, then a null structure.
    WNDCLASS bad = ClassOf(nullptr);
    EXPECT_EQ(RegisterClass(&bad), 0);
    bad = ClassOf("Halvern Test No Proc", nullptr, nullptr);
    EXPECT_EQ(RegisterClass(&bad), 0);
    EXPECT_EQ(RegisterClass(nullptr), 0);
}

TEST(Window, LifeCycleMessagesAndUserData) {
    Recorder rec;
    HWND w = MakeRecorderWindow(&rec);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(IsWindow(w));
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(w, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, GetCurrentProcessId());
    // The recorder's address sits in the window's user data, so a test that overwrote
    // GWLP_USERDATA would cut the window off from its recorder.
    EXPECT_EQ(GetWindowLongPtr(w, GWLP_USERDATA), reinterpret_cast<LONG_PTR>(&rec));
    // Index 0 addresses extra window bytes. The result 0 could also be a stored value, so the
    // error code is what shows the refusal.
    EXPECT_EQ(GetWindowLongPtr(w, 0), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);

    // Another thread may read the user data, but not destroy the window.
    BOOL destroyed = TRUE;
    // Both results start at the opposite of what is expected (destroyed TRUE, seen 0), so a thread
    // that did nothing would fail the checks.
    LONG_PTR seen = 0;
    std::thread([&] {
        seen = GetWindowLongPtr(w, GWLP_USERDATA);
        destroyed = DestroyWindow(w);
    }).join();
    EXPECT_EQ(seen, reinterpret_cast<LONG_PTR>(&rec));
    EXPECT_FALSE(destroyed);
    EXPECT_TRUE(IsWindow(w));

    EXPECT_TRUE(DestroyWindow(w));
    // The whole list is compared, so an extra message fails too. All three arrive inside
    // CreateWindowEx and DestroyWindow themselves; this test pumps no queue.
    EXPECT_EQ(rec.Messages(), (std::vector<UINT>{WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(DestroyWindow(w));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
}

TEST(Window, CreateCancelledByWmCreateLeavesNoWindow) {
    // A result of -1 for WM_CREATE cancels the creation. The procedure answers 0 to everything
    // else, so the refusal can come from that one message alone.
    WNDCLASS wc =
        ClassOf("Halvern Test Refusing", nullptr,
                [](HWND, UINT m, WPARAM, LPARAM) -> LRESULT { return m == WM_CREATE ? -1 : 0; });
    ASSERT_NE(RegisterClass(&wc), 0);
    EXPECT_EQ(CreateWindowEx(0, "Halvern Test Refusing", "x", 0, 0, 0, 0, 0, nullptr, nullptr,
                             nullptr, nullptr),
              nullptr);
    // Two views of the same rule: no window can be found, and the class can be unregistered, which
    // would fail with ERROR_CLASS_HAS_WINDOWS if a half-made window still counted.
    EXPECT_EQ(FindWindow("Halvern Test Refusing", nullptr), nullptr);
    EXPECT_TRUE(UnregisterClass("Halvern Test Refusing", nullptr)); // no window was left
}

TEST(Window, PostToADestroyedWindowFailsAndItsQueuedMessagesGoWithIt) {
    Recorder rec;
    HWND w = MakeRecorderWindow(&rec);
    // One message is tied to the window and one to the thread. Destroying the window must take the
    // first out of the queue and leave the second.
    ASSERT_TRUE(PostMessage(w, WM_USER + 1, 0, 0));
    ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 2, 0, 0));
    MSG stale;
    // PM_NOREMOVE copies the window's message and leaves it queued, so stale still names w after
    // the queue has dropped its own entry.
    ASSERT_TRUE(PeekMessage(&stale, w, 0, 0, PM_NOREMOVE));
    DestroyWindow(w);
    EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    // Only the thread message is left; a message kept for a dead window is
    // dropped at dispatch.
    auto left = Drain();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].message, WM_USER + 2u);
    // Throws away the creation and destruction messages recorded so far. What the next Take
    // returns can then come from the dispatch alone.
    rec.Take();
    EXPECT_EQ(DispatchMessage(&stale), 0);
    EXPECT_TRUE(rec.Take().empty());

    // A new window in the freed slot does not answer to the old handle.
    Recorder rec2;
    HWND w2 = MakeRecorderWindow(&rec2);
    // A handle must not be reused even if its slot is, or code still holding the old value would
    // reach a stranger's window.
    EXPECT_NE(w2, w);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_FALSE(PostMessage(w, WM_USER, 0, 0));
    DestroyWindow(w2);
}

// A poster keeps the window it posts to; a destroy on the owner thread while
// it posts must still fail every post after it, and leave nothing of that
// poster in the owner's queue: what was posted before arrives in order, or
// goes with the window.
TEST(Window, PostsRacingTheOwnersDestroyStopAtItAndLeaveNothingQueued) {
    // The destroy comes after 200, 400 and 600 handled posts in turn, so it meets the poster at
    // different points.
    for (int round = 0; round < 3; ++round) {
        Recorder rec;
        HWND w = MakeRecorderWindow(&rec);
        // The flags are atomic because both threads use them while the poster runs. The plain
        // error and laterPostsFail are read after join, which makes the poster's writes visible.
        std::atomic<bool> refused{false}, stop{false};
        DWORD error = 0;
        bool laterPostsFail = true;
        std::thread poster([&] {
            for (WPARAM i = 0; !stop; ++i) {
                // A full queue is temporary, so the same number is tried again. Moving on to the
                // next i would leave a gap and break the order check at the end of the round.
                while (!PostMessage(w, WM_USER, i, 0)) {
                    if (GetLastError() != ERROR_NOT_ENOUGH_QUOTA) {
                        error = GetLastError();
                        // The refusal must last: a single success among these 50 posts turns
                        // laterPostsFail false, and the && keeps it so.
                        for (int k = 0; k < 50; ++k)
                            laterPostsFail = laterPostsFail && !PostMessage(w, WM_USER, i, 0);
                        refused = true;
                        return;
                    }
                    // Without this way out a poster facing a full queue would retry for good and
                    // the join would hang.
                    if (stop)
                        return;
                    std::this_thread::yield();
                }
            }
        });
        MSG m;
        // Pumping frees room for the poster and makes sure that a good number of posts arrive
        // before the destroy.
        while (rec.Count(WM_USER) < 200u * (round + 1))
            if (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessage(&m);
        DestroyWindow(w);
        // The refusal is awaited before stop is set. In the other order the poster could leave its
        // loop without a failed post, and error would still be 0.
        EXPECT_TRUE(Eventually([&] { return refused.load(); }));
        stop = true;
        poster.join();
        EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_TRUE(laterPostsFail);
        for (const MSG& left : Drain())
            EXPECT_NE(left.hwnd, w);
        // Arrived numbers must run 0, 1, 2 without a gap. The run may end short of what was
        // posted, since messages still queued at the destroy go with the window.
        WPARAM next = 0;
        for (const Seen& seen : rec.Take())
            if (seen.message == WM_USER) {
                EXPECT_EQ(seen.wParam, next++);
            }
    }
}

TEST(Window, InvalidWindowsAreRefusedWithoutHarm) {
    Recorder rec;
    HWND dead = MakeRecorderWindow(&rec);
    DestroyWindow(dead);
    // The handles cover a tiny value, all bits set, an arbitrary number, high bits over a small
    // low part (0x7FFF00000003) and one that was valid until a moment ago.
    const HWND bogus[] = {reinterpret_cast<HWND>(1), reinterpret_cast<HWND>(-1),
                          reinterpret_cast<HWND>(0xDEADBEEF),
                          reinterpret_cast<HWND>(uintptr_t{0x7FFF} << 32 | 3), dead};
    for (HWND h : bogus) {
        EXPECT_FALSE(IsWindow(h));
        EXPECT_FALSE(PostMessage(h, WM_USER, 0, 0));
        // Zero is also a normal answer from a window procedure, so the error code has to tell the
        // failure.
        EXPECT_EQ(SendMessage(h, WM_USER, 0, 0), 0);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        EXPECT_FALSE(DestroyWindow(h));
        EXPECT_EQ(GetWindowLongPtr(h, GWLP_USERDATA), 0);
        EXPECT_EQ(SetWindowLongPtr(h, GWLP_USERDATA, 5), 0);
        EXPECT_EQ(SetTimer(h, 1, 10, nullptr), 0u);
        EXPECT_FALSE(KillTimer(h, 1));
        EXPECT_EQ(GetWindowThreadProcessId(h, nullptr), 0u);
        // A hand-made message gets past the posting checks, so DispatchMessage has to look at the
        // handle by itself.
        MSG m{h, WM_USER, 0, 0, 0, {0, 0}};
        EXPECT_EQ(DispatchMessage(&m), 0);
        if (h != reinterpret_cast<HWND>(-1)) { // -1 is the thread-messages filter
            EXPECT_FALSE(PeekMessage(&m, h, 0, 0, PM_REMOVE));
            EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
        }
    }
    // Null message pointers are refused by the return value; no error code is asked for.
    EXPECT_EQ(DispatchMessage(nullptr), 0);
    EXPECT_FALSE(PeekMessage(nullptr, nullptr, 0, 0, PM_REMOVE));
}

TEST(Window, PostedMessagesRunOnTheOwnerThread) {
    Recorder rec;
    // Written on the owner thread and read here, hence atomic. The posts follow directly, so
    // LoopThread's constructor must have run the lambda before it returns.
    std::atomic<HWND> w{nullptr};
    LoopThread owner([&] { w = MakeRecorderWindow(&rec); });
    for (UINT i = 0; i < 3; ++i)
        ASSERT_TRUE(PostMessage(w, WM_USER + i, i, 0));
    // Posts from one thread keep their order, so once the third has been handled the first two
    // have been as well.
    ASSERT_TRUE(Eventually([&] { return rec.Count(WM_USER + 2) == 1; }));
    for (const Seen& s : rec.Take())
        EXPECT_EQ(s.thread, owner.Id());
    // Dispatching belongs to the owner: another thread calls nothing.
    MSG m{w, WM_USER + 7, 0, 0, 0, {0, 0}};
    EXPECT_EQ(DispatchMessage(&m), 0);
    EXPECT_EQ(GetLastError(), ERROR_WINDOW_OF_OTHER_THREAD);
    owner.Stop(); // its window is destroyed with it
    EXPECT_FALSE(IsWindow(w));
    // The Take above emptied the record, but WM_DESTROY comes with Stop and is counted here. The
    // refused WM_USER + 7 must have left no trace.
    EXPECT_EQ(rec.Count(WM_DESTROY), 1u);
    EXPECT_EQ(rec.Count(WM_USER + 7), 0u);
}

TEST(SendMessage, SameThreadIsADirectCall) {
    Recorder rec;
    rec.reply = [](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT { return m == WM_USER ? w * 2 : 0; };
    HWND w = MakeRecorderWindow(&rec);
    // The procedure doubles wParam, so 21 comes back as 42. Its result is the result of the send.
    EXPECT_EQ(SendMessage(w, WM_USER, 21, 0), 42);
    EXPECT_TRUE(Drain().empty()); // nothing went through the queue
    DestroyWindow(w);
}

TEST(SendMessage, OtherThreadRunsOnTheOwnerAndReturnsItsResult) {
    Recorder rec;
    rec.reply = [](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
        if (m == WM_USER) {
            Sleep(20); // the sender must still be waiting afterwards
            return static_cast<LRESULT>(w) + 1;
        }
        return 0;
    };
    std::atomic<HWND> w{nullptr};
    LoopThread owner([&] { w = MakeRecorderWindow(&rec); });
    // wParam 41 plus 1 gives 42, which the owner can return only after its 20 ms sleep; a sender
    // that stopped waiting early would have no such value.
    EXPECT_EQ(SendMessage(w, WM_USER, 41, 0), 42);
    auto seen = rec.Take();
    // The first entry is WM_CREATE from making the window, the second is the sent message.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].thread, owner.Id());

    // Several senders at once each get their own answer.
    std::vector<std::thread> senders;
    std::atomic<int> right{0};
    for (int i = 0; i < 4; ++i)
        senders.emplace_back(
            [&, i] { right += SendMessage(w, WM_USER, 100 * i, 0) == 100 * i + 1; });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(right, 4);
}

TEST(SendMessage, TwoThreadsSendingToEachOtherDoNotDeadlock) {
    Recorder mine;
    HWND here = MakeRecorderWindow(&mine);
    mine.reply = [](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT { return m == WM_USER ? w + 1 : 0; };
    Recorder theirs;
    // Their procedure answers a message by first sending one back to us.
    theirs.reply = [&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
        return m == WM_USER ? SendMessage(here, WM_USER, w * 10, 0) : 0;
    };
    std::atomic<HWND> there{nullptr};
    LoopThread owner([&] { there = MakeRecorderWindow(&theirs); });
    // The 4 goes to the owner, which sends back 40; our procedure returns 41 and the owner passes
    // that on. A sender that did not serve incoming sends while waiting would leave both threads
    // stuck here.
    EXPECT_EQ(SendMessage(there, WM_USER, 4, 0), 41);
    auto seen = mine.Take();
    ASSERT_EQ(seen.size(), 2u); // WM_CREATE, then the nested message, served while we waited
    EXPECT_EQ(seen[1].thread, GetCurrentThreadId());
    DestroyWindow(here);
}

TEST(SendMessage, FailsWhenTheOwnerEndsBeforeServingIt) {
    // CreateThread takes a plain function and one pointer, so the lambda cannot capture and
    // everything the thread shares travels in this struct.
    struct Args {
        Recorder rec;
        HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
        std::atomic<HWND> w{nullptr};
    } args;
    Recorder& rec = args.rec;
    std::atomic<HWND>& w = args.w;
    HANDLE owner = CreateThread(
        nullptr, 0,
        [](LPVOID arg) -> DWORD {
            auto* a = static_cast<Args*>(arg);
            a->w = MakeRecorderWindow(&a->rec);
            WaitForSingleObject(a->go, 10000); // never retrieves messages
            return 0;
        },
        &args, 0, nullptr);
    ASSERT_TRUE(Eventually([&] { return w.load() != nullptr; }));
    LRESULT result = -1;
    DWORD error = 0;
    // The last error belongs to the thread that made the call, so it is copied out before the
    // sender ends.
    std::thread sender([&] {
        result = SendMessage(w, WM_USER, 1, 0);
        error = GetLastError();
    });
    // Gives the send time to be waiting when the owner ends. Should it come later, it meets a
    // destroyed window and gets the same result and error.
    Sleep(30);
    SetEvent(args.go);
    sender.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(error, ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(rec.Count(WM_USER), 0u);
    EXPECT_EQ(rec.Count(WM_DESTROY), 1u); // the ending thread destroyed its window
    // The owner works on args, which lives on this stack, so its end is awaited before the handles
    // and the struct go.
    WaitForSingleObject(owner, 10000);
    CloseHandle(owner);
    CloseHandle(args.go);
}

TEST(Timer, WmTimerIsCoalescedAndComesAfterPostedMessages) {
    // The recorder outlives the thread: an early failure leaves the window to
    // the thread's end, which destroys it through the recorder.
    Recorder rec;
    std::thread([&rec] {
        HWND w = MakeRecorderWindow(&rec);
        ASSERT_EQ(SetTimer(w, 7, 10, nullptr), 7u);
        Sleep(120); // a dozen periods late
        PostMessage(w, WM_USER, 0, 0);
        PostMessage(w, WM_USER + 1, 0, 0);
        const ULONGLONG start = GetTickCount64();
        auto got = Drain();
        // One WM_TIMER for all the late periods, unless taking them was so
        // slow (a loaded machine) that the next period came due meanwhile.
        const bool slow = GetTickCount64() - start >= 10;
        ASSERT_GE(got.size(), 3u);
        if (!slow)
            EXPECT_EQ(got.size(), 3u);
        // The timer was due long before the two posts were made, yet it comes last: posted
        // messages are taken ahead of WM_TIMER.
        EXPECT_EQ(got[0].message, WM_USER);
        EXPECT_EQ(got[1].message, WM_USER + 1u);
        EXPECT_EQ(got[2].message, WM_TIMER);
        EXPECT_EQ(got[2].wParam, 7u);
        EXPECT_EQ(got[2].hwnd, w);
        // Looking without removing does not consume it.
        Sleep(15);
        // The 15 ms sleep covers the next 10 ms period, so a fresh WM_TIMER is due for this look.
        MSG m;
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_NOREMOVE));
        EXPECT_EQ(m.message, WM_TIMER);
        // Still there to be taken (draining instead could meet the next
        // period on a slow machine).
        ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(m.message, WM_TIMER);
        EXPECT_EQ(m.wParam, 7u);
        // The first call removes the timer. The second finds no timer with this id and says so.
        EXPECT_TRUE(KillTimer(w, 7));
        EXPECT_FALSE(KillTimer(w, 7));
        Sleep(30);
        // Three periods have passed since the kill, and neither a new tick nor one left over may
        // show up.
        EXPECT_TRUE(Drain().empty());
        DestroyWindow(w);
    }).join();
}

TEST(Timer, WaitsWakeForDueTimersAndTimersDieWithTheirWindow) {
    std::thread([] {
        Recorder rec;
        HWND w = MakeRecorderWindow(&rec);
        // Timer 1 is due after 30 ms and timer 2 after 5000 ms. The limit of 4000 ms below tells
        // which of them ended the wait.
        ASSERT_NE(SetTimer(w, 1, 30, nullptr), 0u);
        ASSERT_NE(SetTimer(w, 2, 5000, nullptr), 0u);
        const ULONGLONG start = GetTickCount64();
        // The due time shortens an endless wait.
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, INFINITE, QS_ALLINPUT),
                  WAIT_OBJECT_0);
        EXPECT_LT(GetTickCount64() - start, 4000u);
        // Timer 1 is due but has not been taken, so the time left until the next timer cannot
        // exceed its period.
        EXPECT_LE(detail::ThreadTimerTimeout(), 30u);
        MSG m;
        ASSERT_EQ(GetMessage(&m, nullptr, 0, 0), 1);
        EXPECT_EQ(m.message, WM_TIMER);
        EXPECT_EQ(m.wParam, 1u);
        // Setting the id again restarts it.
        ASSERT_NE(SetTimer(w, 1, 4000, nullptr), 0u);
        // The nearest timer is now some seconds away. A value of 30 or less would mean that the
        // old period of timer 1 survived the second SetTimer.
        EXPECT_GT(detail::ThreadTimerTimeout(), 1000u);
        // A wait that does not ask for timers is not woken by them.
        ASSERT_NE(SetTimer(w, 3, 10, nullptr), 0u);
        // Timer 3 comes due after 10 ms, well inside the 40 ms wait, but the mask names posted
        // messages alone, so the wait must run out.
        EXPECT_EQ(MsgWaitForMultipleObjects(0, nullptr, FALSE, 40, QS_POSTMESSAGE), WAIT_TIMEOUT);
        DestroyWindow(w);
        // INFINITE means that the thread has no timer left: all three went with the window,
        // without a KillTimer.
        EXPECT_EQ(detail::ThreadTimerTimeout(), INFINITE);
        EXPECT_TRUE(Drain().empty());
    }).join();
}

TEST(Timer, OnlyTheOwnerThreadSetsTimers) {
    Recorder rec;
    HWND w = MakeRecorderWindow(&rec);
    // Starts at a valid-looking id, so the 0 checked below must come from the refused call.
    UINT_PTR id = 1;
    std::thread([&] { id = SetTimer(w, 1, 10, nullptr); }).join();
    EXPECT_EQ(id, 0u);
    // A timer procedure is refused even on the owner thread; timers here report through WM_TIMER
    // messages.
    EXPECT_EQ(SetTimer(w, 1, 10, [](HWND, UINT, UINT_PTR, DWORD) {}), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A timer without a window is refused as well.
    EXPECT_EQ(SetTimer(nullptr, 1, 10, nullptr), 0u);
    DestroyWindow(w);
}

TEST(RegisterWindowMessage, SameNameSameNumberProcessWide) {
    const UINT a = RegisterWindowMessage("HALVERN CORVEL32 INTER APPLICATION MESSAGE");
    // Registered messages take numbers from 0xC000 to 0xFFFF, clear of those that start at
    // WM_USER.
    EXPECT_GE(a, 0xC000u);
    EXPECT_LE(a, 0xFFFFu);
    UINT fromThread = 0;
    std::thread([&] {
        fromThread = RegisterWindowMessage("halvern corvel32 inter application message");
    }).join();
    // The name was given in other letter case and on another thread, and still has to map to the
    // same number.
    EXPECT_EQ(fromThread, a);
    EXPECT_NE(RegisterWindowMessage("Halvern Other Message"), a);
    EXPECT_EQ(RegisterWindowMessage(""), 0u);
    EXPECT_EQ(RegisterWindowMessage(nullptr), 0u);
}

TEST(FindWindow, FindsLiveWindowsByClassAndTitle) {
    WNDCLASS wc = ClassOf("HALVERN_TEST_FIND_CLASS");
    ATOM atom = RegisterClass(&wc);
    HWND server = CreateWindowEx(0, "HALVERN_TEST_FIND_CLASS", "Halvern Test Server", 0, 0, 0, 0, 0,
                                 nullptr, nullptr, nullptr, nullptr);
    Recorder rec;
    // Has the server's title but another class, so a search that matched the title alone could
    // return the wrong window.
    HWND other = MakeRecorderWindow(&rec, "Halvern Test Server");
    HWND found = nullptr;
    std::thread([&] {
        // Runs on a thread that owns neither window: the search is not limited to the caller's own
        // windows.
        found = FindWindow("HALVERN_TEST_FIND_CLASS", "Halvern Test Server");
    }).join();
    EXPECT_EQ(found, server);
    EXPECT_EQ(FindWindow("halvern_test_find_class", nullptr), server);
    // An atom may stand in for the class name, and the title is compared without regard to letter
    // case.
    EXPECT_EQ(FindWindow(MAKEINTATOM(atom), "HALVERN TEST SERVER"), server);
    EXPECT_EQ(FindWindow(kRecorderClass, "Halvern Test Server"), other);
    EXPECT_EQ(FindWindow("HALVERN_TEST_FIND_CLASS", "Other Title"), nullptr);
    DestroyWindow(server);
    EXPECT_EQ(FindWindow("HALVERN_TEST_FIND_CLASS", nullptr), nullptr);
    DestroyWindow(other);
    UnregisterClass("HALVERN_TEST_FIND_CLASS", nullptr);
}

TEST(Window, DefWindowProcDestroysOnClose) {
    Recorder rec;
    HWND w = MakeRecorderWindow(&rec);
    // Sender and owner are the same thread, so the close and the destruction it brings are
    // complete when this returns.
    EXPECT_EQ(SendMessage(w, WM_CLOSE, 0, 0), 0);
    EXPECT_FALSE(IsWindow(w));
    EXPECT_EQ(rec.Count(WM_DESTROY), 1u);
}

TEST(Window, AThreadThatEndsDestroysItsWindowsWhoseProceduresMayStillUseTheLayer) {
    const DWORD main = GetCurrentThreadId();
    PostThreadMessage(main, WM_NULL, 0, 0); // make sure this thread has its queue
    Drain();
    std::vector<HANDLE> events;
    // The events are not signalled anywhere in this test, so a wait on them with zero time-out can
    // only report WAIT_TIMEOUT.
    for (int i = 0; i < 5; ++i)
        events.push_back(CreateEvent(nullptr, FALSE, FALSE, nullptr));
    HANDLE mutex = CreateMutex(nullptr, FALSE, nullptr);
    Recorder rec;
    DWORD waited = 0;
    // Runs on the ending thread, while that thread is being taken down. Posting, waiting on
    // several objects and taking a mutex must all still work there.
    rec.reply = [&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == WM_DESTROY) {
            PostThreadMessage(main, WM_USER + 3, 0, 0);
            waited = WaitForMultipleObjects(5, events.data(), FALSE, 0);
            WaitForSingleObject(mutex, 0); // and never released
        }
        return 0;
    };
    std::thread([&] {
        // Use what the layer keeps per thread before the queue exists.
        PostThreadMessage(main, WM_USER + 2, 0, 0);
        WaitForMultipleObjects(5, events.data(), FALSE, 0);
        WaitForMultipleObjects(5, events.data(), FALSE, 0);
        MakeRecorderWindow(&rec); // left for the end of the thread
    }).join();
    // The join returns after the thread's own clean-up, so the destruction has happened by now and
    // needs no waiting.
    EXPECT_EQ(rec.Count(WM_DESTROY), 1u);
    EXPECT_EQ(waited, WAIT_TIMEOUT);
    std::vector<UINT> got;
    for (const MSG& m : Drain())
        got.push_back(m.message);
    // WM_USER + 2 was posted from the thread's body and WM_USER + 3 from its WM_DESTROY, which
    // proves that the late post arrived too.
    EXPECT_EQ(got, (std::vector<UINT>{WM_USER + 2, WM_USER + 3}));
    // The ended thread still owned the mutex, so it counts as abandoned. The wait also gives
    // ownership to this thread, which is why ReleaseMutex may follow.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED_0);
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    for (HANDLE e : events)
        CloseHandle(e);
}
