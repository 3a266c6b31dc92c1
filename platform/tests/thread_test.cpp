// Threads: start, queue before the routine, exit codes, priorities, and
// abandonment in place of killing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sys/resource.h>
#include <thread>

#include "platform/kernel.h"
#include "platform/message.h"

using namespace plat;

namespace {

// The event is manual-reset and starts unsignalled, so one SetEvent opens the gate for good, also
// for a thread that reaches it later. The destructor closes the handle, so a thread must be past
// its wait before the Gate leaves scope.
struct Gate {
    HANDLE go = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    ~Gate() { CloseHandle(go); }
};

// Waits for the gate, then counts the messages that were queued meanwhile.
DWORD CountQueued(LPVOID arg) {
    auto* gate = static_cast<Gate*>(arg);
    // The time limit keeps a broken test from hanging, and 1000 cannot be mistaken for a real
    // count.
    if (WaitForSingleObject(gate->go, 10000) != WAIT_OBJECT_0)
        return 1000;
    // An expected message adds 1 and a foreign one 100, so three posts and one stray would give
    // 103 instead of 3.
    DWORD n = 0;
    MSG m;
    while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE))
        n += m.message == WM_USER + 5 ? 1 : 100;
    return n;
}

DWORD WaitThenReturn42(LPVOID arg) {
    WaitForSingleObject(static_cast<Gate*>(arg)->go, 10000);
    return 42;
}

// Ignores any quit request until the gate opens.
DWORD Stubborn(LPVOID arg) {
    // The wait is on the event alone and the queue is never read, so no posted message can end
    // this routine early.
    WaitForSingleObject(static_cast<Gate*>(arg)->go, 30000);
    return 7;
}

} // namespace

TEST(Thread, QueueExistsBeforeTheRoutineRuns) {
    Gate gate;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, CountQueued, &gate, 0, &id);
    ASSERT_NE(t, nullptr);
    EXPECT_NE(id, 0u);
    // The posts succeed only if the queue is there as soon as CreateThread returns. The routine
    // reads nothing until the gate opens, so all three must have been kept for it.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(PostThreadMessage(id, WM_USER + 5, i, 0));
    SetEvent(gate.go);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 3u);
    CloseHandle(t);
}

TEST(Thread, HandleIsSignalledWithTheExitCodeWhenTheRoutineReturns) {
    Gate gate;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 64 * 1024, WaitThenReturn42, &gate, 0, &id);
    ASSERT_NE(t, nullptr);
    // With the gate still shut the routine cannot have returned, so the exit code must read
    // STILL_ACTIVE and a wait of 0 ms must time out.
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    SetEvent(gate.go);
    EXPECT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0); // stays signalled
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 42u);
    // An ended thread has no queue any more.
    EXPECT_FALSE(PostThreadMessage(id, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
    CloseHandle(t);
}

TEST(Thread, RefusesWhatItCannotDo) {
    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    Gate gate;
    // A suspended start is refused outright rather than ignored, which would let the routine run
    // before its creator expects it.
    EXPECT_EQ(CreateThread(nullptr, 0, WaitThenReturn42, &gate, CREATE_SUSPENDED, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    DWORD code;
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    // Null, the invalid value and a live handle of another kind must all be turned down; the event
    // shows that the handle's type is checked too.
    for (HANDLE h : {HANDLE(nullptr), INVALID_HANDLE_VALUE, event}) {
        EXPECT_FALSE(GetExitCodeThread(h, &code));
        EXPECT_FALSE(SetThreadPriority(h, THREAD_PRIORITY_NORMAL));
        EXPECT_FALSE(TerminateThread(h, 1));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);
    EXPECT_FALSE(PostThreadMessage(0, WM_USER, 0, 0));
    EXPECT_FALSE(PostThreadMessage(0xFFFFFFF0u, WM_USER, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Thread, PriorityBelowNormalLowersTheThreadsNiceValue) {
    // getpriority may return -1 as a valid nice value, so only errno, cleared beforehand, tells a
    // failure from a result.
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    Gate gate;
    HANDLE t = CreateThread(
        nullptr, 0,
        [](LPVOID arg) -> DWORD {
            WaitForSingleObject(static_cast<Gate*>(arg)->go, 10000);
            // Nice values run from -20 to 19; adding 100 keeps the exit code positive, so a nice
            // value of 1 travels as 101.
            return static_cast<DWORD>(getpriority(PRIO_PROCESS, 0) + 100); // this thread's
        },
        &gate, 0, nullptr);
    // The thread is held at the gate until its priority is set, so it reads the new value. The
    // refused level 3 must leave that value as it was.
    EXPECT_TRUE(SetThreadPriority(t, THREAD_PRIORITY_BELOW_NORMAL));
    EXPECT_FALSE(SetThreadPriority(t, 3));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetEvent(gate.go);
    WaitForSingleObject(t, 10000);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    // 19 is the highest nice value, so from there no further step can be seen. From a base of 0
    // the code is 101, and 101 - 100 gives the expected 1.
    if (base < 19) {
        EXPECT_EQ(static_cast<int>(code) - 100, base + 1);
    }
    CloseHandle(t);
}

TEST(Thread, TerminateAbandonsARunningThreadInsteadOfKillingIt) {
    ScopedAllowAbandon allow;
    Gate gate;
    DWORD id = 0;
    HANDLE t = CreateThread(nullptr, 0, Stubborn, &gate, 0, &id);
    // The count is compared with its earlier value, so threads abandoned by other tests in this
    // process do not matter.
    const DWORD before = GetAbandonedThreadCount();
    EXPECT_TRUE(PostThreadMessage(id, WM_USER, 1024, 1024));
    // This shows that the message did not end the thread, so TerminateThread below meets one that
    // is still running.
    EXPECT_EQ(WaitForSingleObject(t, 50), WAIT_TIMEOUT);

    EXPECT_TRUE(TerminateThread(t, 0xFFFFFFFF));
    EXPECT_EQ(GetAbandonedThreadCount(), before + 1);
    // The caller carries on as after a kill: handle signalled, exit code given.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0xFFFFFFFFu);
    // The thread itself was not touched: it still runs and can finish.
    EXPECT_TRUE(PostThreadMessage(id, WM_USER, 0, 0));
    SetEvent(gate.go);
    // The handle is already signalled and cannot tell when the routine really ends. Posting until
    // it is refused can, since an ended thread has no queue. The gate must also stay alive until
    // then, because the thread still waits on it.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 10000 && PostThreadMessage(id, WM_USER, 0, 0); ++i)
            Sleep(1);
        return !PostThreadMessage(id, WM_USER, 0, 0);
    }());
    EXPECT_TRUE(GetExitCodeThread(t, &code));
    EXPECT_EQ(code, 0xFFFFFFFFu); // the abandonment's code stays
    CloseHandle(t);
}

TEST(Thread, TerminateOfAnEndedThreadAbandonsNothing) {
    Gate gate;
    // Opened before the thread exists; the manual-reset event stays signalled, so the routine
    // returns 42 at once.
    SetEvent(gate.go);
    HANDLE t = CreateThread(nullptr, 0, WaitThenReturn42, &gate, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    const DWORD before = GetAbandonedThreadCount();
    EXPECT_TRUE(TerminateThread(t, 1)); // no abort either, HV_ABORT_ON_ABANDON or not
    EXPECT_EQ(GetAbandonedThreadCount(), before);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    // The routine's own result must survive; the 1 passed to TerminateThread must not replace it.
    EXPECT_EQ(code, 42u);
    CloseHandle(t);
}

TEST(ThreadDeathTest, TerminateAbortsWhenTheEnvironmentAsks) {
    // This style runs the test afresh in a new process instead of only forking, which matters when
    // threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so the variable it sets does not reach the other
    // tests. The child must die, and its error output must match the text.
    EXPECT_DEATH(
        {
            setenv("HV_ABORT_ON_ABANDON", "1", 1);
            static Gate gate;
            HANDLE t = CreateThread(nullptr, 0, Stubborn, &gate, 0, nullptr);
            TerminateThread(t, 1);
        },
        "did not stop when asked; HV_ABORT_ON_ABANDON=1");
}
