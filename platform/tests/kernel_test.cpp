// Kernel objects and the waits on them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/kernel.h"
#include "recorder_window.h"

using namespace plat;
using plat::testing::Eventually;

namespace {

// Unnamed event that a successful wait clears again, so one set lets one wait through. The caller
// owns the handle and closes it.
HANDLE AutoEvent(bool set = false) {
    return CreateEvent(nullptr, FALSE, set, nullptr);
}
// Unnamed event that stays set until ResetEvent, so waits on it do not use it up.
HANDLE ManualEvent(bool set = false) {
    return CreateEvent(nullptr, TRUE, set, nullptr);
}

} // namespace

TEST(Event, AutoResetReleasesExactlyOneWaiterPerSet) {
    HANDLE e = AutoEvent();
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back([&] {
            // Waiting without a limit means a thread can end only through a set, so the count
            // changes only when a waiter was really let through.
            if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
                ++released;
        });
    Sleep(20); // let both block (the rule holds whether they do or not)
    ASSERT_TRUE(SetEvent(e));
    // The first waiter must have counted itself before the check below, or a slow start would look
    // like a missing release.
    ASSERT_TRUE(Eventually([&] { return released == 1; }));
    // Gives a second waiter that was wrongly let through time to count itself. Checking at once
    // could pass before that thread had run.
    Sleep(50);
    EXPECT_EQ(released, 1) << "one SetEvent released two waiters";
    // The other thread is still blocked, and without this second set the joins below would never
    // return.
    ASSERT_TRUE(SetEvent(e));
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released, 2);
    // Setting a set event changes nothing: one wait consumes it.
    SetEvent(e);
    // Sets do not add up as semaphore releases do: after two sets the first poll succeeds and the
    // second times out.
    SetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);
}

TEST(Event, ManualResetReleasesEveryoneUntilReset) {
    HANDLE e = ManualEvent();
    std::atomic<int> released{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (WaitForSingleObject(e, INFINITE) == WAIT_OBJECT_0)
                ++released;
        });
    // No pause is needed first. The event stays set, so a thread that reaches its wait only after
    // this call still passes.
    SetEvent(e);
    for (auto& t : waiters)
        t.join();
    EXPECT_EQ(released, 3);
    // The three waits took nothing away, so a fourth still succeeds. Only the reset below makes
    // the poll time out.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    CloseHandle(e);

    HANDLE initiallySet = ManualEvent(true);
    EXPECT_EQ(WaitForSingleObject(initiallySet, 0), WAIT_OBJECT_0);
    CloseHandle(initiallySet);
}

TEST(Wait, LowestSignalledIndexWinsAndOthersStaySignalled) {
    // The field set lists the indexes signalled before the wait, and expected is its return value.
    // With {1, 2} the wait returns WAIT_OBJECT_0 + 1. Polling afterwards, h[1] times out because
    // it was consumed, while h[2] is still signalled.
    struct Case {
        std::vector<int> set;
        DWORD expected;
    } cases[] = {
        {{1, 2}, WAIT_OBJECT_0 + 1},
        {{0, 2}, WAIT_OBJECT_0 + 0},
        {{2}, WAIT_OBJECT_0 + 2},
        {{0, 1, 2}, WAIT_OBJECT_0 + 0},
    };
    for (const Case& c : cases) {
        // Fresh events for every case, so a signal left over from one cannot decide the next.
        HANDLE h[3] = {AutoEvent(), AutoEvent(), AutoEvent()};
        for (int i : c.set)
            SetEvent(h[i]);
        // A timeout of zero makes this a poll: the answer comes from events that are already set,
        // with no thread timing involved.
        EXPECT_EQ(WaitForMultipleObjects(3, h, FALSE, 0), c.expected);
        // The winner was consumed; the others were not touched.
        for (int i : c.set)
            EXPECT_EQ(WaitForSingleObject(h[i], 0),
                      WAIT_OBJECT_0 + i == c.expected ? WAIT_TIMEOUT : WAIT_OBJECT_0);
        for (HANDLE x : h)
            CloseHandle(x);
    }
}

TEST(Wait, TimesOutAfterTheTimeAndWakesWhenSignalled) {
    HANDLE h[2] = {AutoEvent(), ManualEvent()};
    // Read before the wait starts, so the difference covers all of it. Only the lower bound is
    // checked, because a busy machine may wake the thread late.
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 60), WAIT_TIMEOUT);
    EXPECT_GE(GetTickCount64() - start, 60u);

    // Signals index 1 while the main thread is probably blocked. If the main thread is late, the
    // manual-reset event is still set when it arrives, so the result is the same. Index 0 is never
    // set and cannot win.
    std::thread setter([&] {
        Sleep(30);
        SetEvent(h[1]);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, INFINITE), WAIT_OBJECT_0 + 1);
    setter.join();
    for (HANDLE x : h)
        CloseHandle(x);
}

TEST(Wait, RefusesBadArguments) {
    // Starts signalled, so a refused call that consumed the event anyway would make the last wait
    // of this test time out.
    HANDLE e = AutoEvent(true);
    EXPECT_EQ(WaitForMultipleObjects(1, &e, TRUE, 0), WAIT_FAILED); // wait-all
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WaitForMultipleObjects(0, &e, FALSE, 0), WAIT_FAILED);
    // Every entry is the same live handle, so only the count, one above the limit, can be the
    // reason for the refusal.
    std::vector<HANDLE> many(MAXIMUM_WAIT_OBJECTS + 1, e);
    EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(many.size()), many.data(), FALSE, 0),
              WAIT_FAILED);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0); // still set: nothing was waited on
    CloseHandle(e);
}

TEST(Handles, InvalidClosedAndStaleHandlesAreRefused) {
    HANDLE closed = AutoEvent();
    ASSERT_TRUE(CloseHandle(closed));
    HANDLE reused = AutoEvent(); // may take the closed one's slot
    // Even when the slot is used again the value must differ, otherwise the old handle would
    // quietly act on the new event.
    EXPECT_NE(reused, closed);
    HANDLE semaphore = CreateSemaphore(nullptr, 1, 1, nullptr);

    // Besides null, the invalid value and a closed handle, the list holds made-up values. The last
    // one has bits set above the low 32, so a check that cut handles down to 32 bits would confuse
    // it with the entry before it.
    const HANDLE bogus[] = {nullptr,
                            INVALID_HANDLE_VALUE,
                            closed,
                            reinterpret_cast<HANDLE>(0x12345678),
                            reinterpret_cast<HANDLE>(0x4),
                            reinterpret_cast<HANDLE>(uintptr_t{0xFFFF} << 32 | 4)};
    for (HANDLE h : bogus) {
        // Cleared in each round, so that the error read after the wait was set by this wait and
        // not by the previous round.
        SetLastError(0);
        EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_FAILED) << h;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // One bad handle fails the whole wait, even behind a valid one at index 0. The valid event
        // is not set at this point, so it could not have ended the wait by itself.
        HANDLE pair[2] = {reused, h};
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
        EXPECT_FALSE(SetEvent(h));
        EXPECT_FALSE(ResetEvent(h));
        EXPECT_FALSE(ReleaseSemaphore(h, 1, nullptr));
        EXPECT_FALSE(ReleaseMutex(h));
        // The 7 is a marker: a failed query must leave the caller's variable alone, while the
        // successful one further down overwrites it with 0.
        DWORD flags = 7;
        EXPECT_FALSE(GetHandleInformation(h, &flags));
        EXPECT_EQ(flags, 7u);
        EXPECT_FALSE(CloseHandle(h));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // Asking about a live handle takes nothing from it: a signalled
    // auto-reset event stays signalled.
    DWORD flags = 7;
    ASSERT_TRUE(SetEvent(reused));
    EXPECT_TRUE(GetHandleInformation(reused, &flags));
    EXPECT_EQ(flags, 0u);
    // The flags pointer may be null, which lets the call serve as a plain check that a handle is
    // live.
    EXPECT_TRUE(GetHandleInformation(semaphore, nullptr));
    EXPECT_EQ(WaitForSingleObject(reused, 0), WAIT_OBJECT_0);
    // A handle of another kind is refused too.
    EXPECT_FALSE(SetEvent(semaphore));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(ReleaseSemaphore(reused, 1, nullptr));
    // Named objects would be shared between processes: not supported.
    EXPECT_EQ(CreateEvent(nullptr, FALSE, FALSE, "name"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    CloseHandle(reused);
    CloseHandle(semaphore);
}

TEST(Handles, ClosingAHandleEndsAWaitOnItWithWaitFailed) {
    // Static because the make functions are lambdas without captures, turned into plain function
    // pointers, and those cannot reach a local variable.
    static HANDLE release = ManualEvent();
    // Each make returns an object that is not signalled: an unset event, a semaphore at zero, a
    // mutex held by the test's own thread, and a thread still blocked on release. The wait can
    // therefore end only through the close or after its 10 seconds.
    struct Case {
        const char* name;
        HANDLE (*make)();
    } cases[] = {
        {"event", [] { return AutoEvent(); }},
        {"semaphore", [] { return CreateSemaphore(nullptr, 0, 1, nullptr); }},
        {"mutex", [] { return CreateMutex(nullptr, TRUE, nullptr); }},
        {"thread",
         [] {
             return CreateThread(
                 nullptr, 0, [](LPVOID) -> DWORD { return WaitForSingleObject(release, 10000); },
                 nullptr, 0, nullptr);
         }},
    };
    for (const Case& c : cases) {
        HANDLE h = c.make();
        HANDLE other = AutoEvent();
        std::atomic<bool> waiting{false};
        DWORD result = 0, error = 0;
        std::thread waiter([&] {
            // The handle to be closed stands second, behind an event that is never set, so the
            // failure has to be noticed at an index other than 0.
            HANDLE pair[2] = {other, h};
            waiting = true;
            result = WaitForMultipleObjects(2, pair, FALSE, 10000);
            // Read on the waiting thread directly after the call, because the last error belongs
            // to the thread that made the call.
            error = GetLastError();
        });
        ASSERT_TRUE(Eventually([&] { return waiting.load(); }));
        // The flag is raised just before the wait, so it does not prove that the thread is blocked
        // yet. If the close still came first, the wait would meet a closed handle and report the
        // same failure.
        Sleep(20);
        CloseHandle(h);
        // result and error are plain variables written by the waiter, so they may be read only
        // after the join.
        waiter.join();
        EXPECT_EQ(result, WAIT_FAILED) << c.name;
        EXPECT_EQ(error, ERROR_INVALID_HANDLE) << c.name;
        CloseHandle(other);
    }
    // Lets the thread made by the last case finish, as it may still be waiting for this event.
    SetEvent(release);
}

TEST(Semaphore, CountsUpToItsMaximum) {
    // Creation refuses a start count above the maximum, a negative start count and a maximum of
    // zero.
    EXPECT_EQ(CreateSemaphore(nullptr, 2, 1, nullptr), nullptr);
    EXPECT_EQ(CreateSemaphore(nullptr, -1, 1, nullptr), nullptr);
    EXPECT_EQ(CreateSemaphore(nullptr, 0, 0, nullptr), nullptr);

    HANDLE s = CreateSemaphore(nullptr, 1, 3, nullptr);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    // Starts at -1 so that the 0 checked after the first release must have been written by the
    // call.
    LONG previous = -1;
    EXPECT_TRUE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(previous, 0);
    // The count is 2 and the maximum 3, so adding 2 would give 4. The release is refused whole
    // rather than cut to the one that fits, which is why the next release reports 2 as the
    // previous count.
    EXPECT_FALSE(ReleaseSemaphore(s, 2, &previous));
    EXPECT_EQ(GetLastError(), ERROR_TOO_MANY_POSTS);
    EXPECT_EQ(previous, 0); // untouched on failure
    EXPECT_FALSE(ReleaseSemaphore(s, 0, nullptr));
    EXPECT_TRUE(ReleaseSemaphore(s, 1, &previous));
    EXPECT_EQ(previous, 2);
    // The count went 0, 2, 3, so exactly three waits succeed and the fourth times out.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

TEST(Semaphore, EveryReleaseIsTakenOnceUnderContention) {
    constexpr int kThreads = 4, kEach = 2000;
    // The maximum is the total of all releases, 4 * 2000 = 8000, so none can fail as one too many
    // even if no taker has run yet.
    HANDLE s = CreateSemaphore(nullptr, 0, kThreads * kEach, nullptr);
    std::atomic<int> taken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i)
                ReleaseSemaphore(s, 1, nullptr);
        });
        threads.emplace_back([&] {
            // The time limit turns a lost release into a count that is too low instead of a test
            // that hangs.
            for (int i = 0; i < kEach; ++i)
                if (WaitForSingleObject(s, 10000) == WAIT_OBJECT_0)
                    ++taken;
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(taken, kThreads * kEach);
    // With 8000 taken and nothing left over, no release was lost and none was handed out twice.
    EXPECT_EQ(WaitForSingleObject(s, 0), WAIT_TIMEOUT);
    CloseHandle(s);
}

TEST(Mutex, IsRecursiveForItsOwnerAndExcludesOthers) {
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    // Starts as TRUE, so the FALSE checked below must come from the refused ReleaseMutex on the
    // other thread.
    DWORD other = 0, otherRelease = TRUE;
    // Ownership belongs to a thread, so the attempt has to come from another one. The owner itself
    // would simply get in again.
    std::thread([&] {
        other = WaitForSingleObject(m, 0);
        otherRelease = ReleaseMutex(m);
    }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_FALSE(otherRelease);
    // Two waits succeeded, so two releases are needed. After this one the mutex is still held, and
    // after the next a further release has no hold left to undo.
    EXPECT_TRUE(ReleaseMutex(m));
    std::thread([&] { other = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT); // still held once
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // A mutex created owned belongs to its creator.
    HANDLE owned = CreateMutex(nullptr, TRUE, nullptr);
    // Creating the mutex owned counts as one hold: another thread is kept out, and a single
    // release gives it up.
    std::thread([&] { other = WaitForSingleObject(owned, 0); }).join();
    EXPECT_EQ(other, WAIT_TIMEOUT);
    EXPECT_TRUE(ReleaseMutex(owned));
    CloseHandle(owned);
    CloseHandle(m);
}

TEST(Mutex, OwnerThatEndsHoldingItLeavesItAbandoned) {
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    // The thread ends while holding the mutex, and the join makes sure it is gone before the main
    // thread waits.
    std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    EXPECT_EQ(WaitForSingleObject(m, 1000), WAIT_ABANDONED_0);
    EXPECT_TRUE(ReleaseMutex(m)); // the abandoned wait did take it
    // Abandonment is reported once. After a normal release the next wait gets the ordinary result.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);

    HANDLE pair[2] = {AutoEvent(), m};
    std::thread([&] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();
    // In a wait on several objects the abandoned result carries the index too. The event at index
    // 0 is unset, so the mutex at index 1 gives WAIT_ABANDONED_0 + 1.
    EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 1000), WAIT_ABANDONED_0 + 1);
    ReleaseMutex(m);
    CloseHandle(pair[0]);
    CloseHandle(m);
}

TEST(Mutex, SerialisesThreads) {
    HANDLE m = CreateMutex(nullptr, FALSE, nullptr);
    // A plain long, guarded by nothing but the mutex. If two threads were ever inside together,
    // updates could be lost and the sum fall short of 4 * 500 = 2000.
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                ASSERT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
                ++counter;
                ReleaseMutex(m);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 2000);
    CloseHandle(m);
}

// A thread that waits on the same large set again and again (an engine
// worker) is served from a kept epoll set: the rules must not change.
TEST(Wait, RepeatedWaitsOnALargeSetKeepTheRules) {
    std::vector<HANDLE> h;
    for (int i = 0; i < 8; ++i)
        h.push_back(AutoEvent());
    // This puts h[5] at index 8 as well. A signal on it must be reported as 5, the lower index,
    // and be used up for both places.
    h.push_back(h[5]); // the same handle twice
    const DWORD n = static_cast<DWORD>(h.size());
    // The first round meets a new set and the later ones a set this thread has waited on before.
    // The results must be the same.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(WaitForMultipleObjects(n, h.data(), FALSE, 0), WAIT_TIMEOUT);
        // Set before h[5] on purpose: the order of arrival is 6, 5 but the waits must answer 5,
        // then 6.
        SetEvent(h[6]);
        SetEvent(h[5]);
        EXPECT_EQ(WaitForMultipleObjects(n, h.data(), FALSE, 1000), WAIT_OBJECT_0 + 5);
        EXPECT_EQ(WaitForMultipleObjects(n, h.data(), FALSE, 1000), WAIT_OBJECT_0 + 6);
        std::thread setter([&] {
            Sleep(10);
            SetEvent(h[7]);
        });
        // Had the signal on h[5] survived at index 8, this wait would return 8 at once instead of
        // waiting for h[7].
        EXPECT_EQ(WaitForMultipleObjects(n, h.data(), FALSE, 10000), WAIT_OBJECT_0 + 7);
        setter.join();
    }
    // Closing one of them during a wait still ends it with WAIT_FAILED.
    DWORD result = 0;
    std::thread waiter([&] {
        WaitForMultipleObjects(n, h.data(), FALSE, 0); // the set is known
        result = WaitForMultipleObjects(n, h.data(), FALSE, 10000);
    });
    // Time for the waiter to get past its poll and block in the long wait. Should the close come
    // earlier, the long wait still fails on the closed handle.
    Sleep(30);
    CloseHandle(h[2]);
    waiter.join();
    EXPECT_EQ(result, WAIT_FAILED);
    // A set that was waited on before gets no exemption: its handles must be checked again on a
    // later call.
    EXPECT_EQ(WaitForMultipleObjects(n, h.data(), FALSE, 0), WAIT_FAILED);
    // Index 2 is closed already and index 8 repeats h[5], so both are left out to close each
    // handle once.
    for (int i = 0; i < 8; ++i)
        if (i != 2)
            CloseHandle(h[i]);
}
