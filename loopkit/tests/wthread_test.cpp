// The worker thread: its loop, the quit message, the handle set changed from
// the worker and from other threads, posting with retries, and stopping a
// worker that does not stop.
#include "worker_fixture.h"

#include <atomic>

using namespace looptest;
using Worker = Probe<CWThread>;

namespace {

// A message window for the worker to create in Init.
std::atomic<int> g_windowMessages{0};
LRESULT CALLBACK_WndProc(HWND hwnd, UINT msg, WPARAM w, LPARAM l) {
    if (msg == WM_USER + 20)
        g_windowMessages.fetch_add(static_cast<int>(w));
    return DefWindowProc(hwnd, msg, w, l);
}

class WindowWorker : public Worker {
public:
    ~WindowWorker() override { Destroy(); }
    std::atomic<HWND> window{nullptr};

protected:
    void Init() override {
        Worker::Init();
        WNDCLASS wc{};
        wc.lpfnWndProc = CALLBACK_WndProc;
        wc.lpszClassName = "loopkit test window";
        RegisterClass(&wc); // a second run finds it registered
        window = CreateWindow("loopkit test window", "", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr,
                              nullptr);
    }
    int ProcessMsg(MSG* msg) override {
        // Consumed here: the window never sees it.
        if (msg->hwnd && msg->message == WM_USER + 20 && msg->wParam == 1000)
            return 1;
        return Worker::ProcessMsg(msg);
    }
    unsigned long Exit() override {
        DestroyWindow(window.load());
        return Worker::Exit();
    }
};

} // namespace

TEST(WorkerThread, OnlyTheQuitMessageEndsTheLoop) {
    WindowWorker w;
    ASSERT_EQ(w.Create(), 1);
    const DWORD id = w.GetThreadID();
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(WaitUntil([&] { return w.window.load() != nullptr; }));
    // Messages that resemble the quit message reach ProcessMsg in order.
    struct {
        UINT msg;
        WPARAM w;
        LPARAM l;
    } const near[] = {{WM_USER, 1024, 0}, {WM_USER, 0, 1024}, {WM_USER, 1023, 1024}};
    for (auto m : near)
        ASSERT_TRUE(w.PostThreadMessageA(m.msg, m.w, m.l, 0));
    ASSERT_TRUE(w.PostThreadMessageA(kLogMsg, 1, 0, 0));
    // Window messages go to the window unless ProcessMsg takes them.
    ASSERT_TRUE(PostMessage(w.window, WM_USER + 20, 1000, 0));
    ASSERT_TRUE(PostMessage(w.window, WM_USER + 20, 7, 0));
    ASSERT_TRUE(w.PostThreadMessageA(kLogMsg, 2, 0, 0));
    ASSERT_TRUE(w.log.WaitForSize(5));
    EXPECT_EQ(w.log.Items(),
              (std::vector<std::string>{"u1024,0", "u0,1024", "u1023,1024", "m1", "m2"}));
    EXPECT_EQ(g_windowMessages.load(), 7);

    // The quit message ends Run: messages after it are never handled.
    ASSERT_TRUE(PostThreadMessage(id, WM_USER, 1024, 1024));
    // Refused when the worker has already ended, otherwise queued and dropped.
    PostThreadMessage(id, kLogMsg, 3, 0);
    ASSERT_EQ(WaitForSingleObject(w.exited, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(w.log.Size(), 5u);
    EXPECT_EQ(w.initThread, id);
    EXPECT_EQ(w.exitThread, id);
    w.Destroy();
    EXPECT_EQ(w.GetThreadID(), 0u);
}

TEST(WorkerThread, CreateDestroyAndCreateAgain) {
    Worker w;
    AutoEvent e;
    EXPECT_EQ(w.AddHandle(e.h, nullptr), 0); // no set before Create
    EXPECT_EQ(w.GetThreadID(), 0u);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(w.Create(), 1);
        EXPECT_EQ(w.Create(), 0); // one thread per object
        EXPECT_EQ(w.CurrentCount(), 1u);
        // The internal event is never removed; nor is what was never added.
        EXPECT_EQ(w.RemoveHandle(w.InternalEvent()), 0);
        EXPECT_EQ(w.RemoveHandle(e.h), 0);
        w.Destroy();
        EXPECT_TRUE(w.Ended());
        EXPECT_EQ(w.GetThreadID(), 0u);
        ResetEvent(w.exited);
    }
    w.Destroy(); // again: nothing left to do
}

TEST(WorkerThread, HandlesAddedFromAnotherThreadJoinAtTheNextWakeUpInOrder) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    AutoEvent e1, e2;
    LogHandler h1(&w.log, "h1"), h2(&w.log, "h2");
    ASSERT_TRUE(w.PostThreadMessageA(kBlockMsg, 0, 0, 0));
    ASSERT_TRUE(w.log.WaitForSize(1));
    // The worker is busy: both go into the pending set, in call order.
    EXPECT_EQ(w.AddHandle(e2.h, &h2), 1);
    EXPECT_EQ(w.AddHandle(e1.h, &h1), 1);
    EXPECT_EQ(w.CurrentCount(), 1u);
    EXPECT_EQ(w.PendingCount(), 3u);
    // Signalled before the worker takes the new set over: served by index.
    SetEvent(e1.h);
    SetEvent(e2.h);
    w.gate.Open();
    ASSERT_TRUE(w.log.WaitForSize(3));
    EXPECT_EQ(w.log.Items(), (std::vector<std::string>{"b0", "h2", "h1"}));
    EXPECT_EQ(w.CurrentCount(), 3u);
    EXPECT_EQ(w.PendingCount(), 0u);
    // Removed from another thread: no longer served after the next wake-up.
    EXPECT_EQ(w.RemoveHandle(e2.h), 1);
    EXPECT_EQ(w.RemoveHandle(e2.h), 0); // pending set no longer has it
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentCount() == 2; }));
    SetEvent(e2.h);
    SetEvent(e1.h);
    ASSERT_TRUE(w.log.WaitForSize(4));
    w.OnWorkerSync([] {}); // one more turn: e2 would have been served by now
    EXPECT_EQ(w.log.Items(), (std::vector<std::string>{"b0", "h2", "h1", "h1"}));
    w.Destroy();
}

TEST(WorkerThread, HandlesAddedOnTheWorkerAreInForceAtOnce) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    AutoEvent e;
    LogHandler h(&w.log, "h");
    DWORD countAfterAdd = 0, countAfterRemove = 0;
    w.OnWorkerSync([&] {
        EXPECT_EQ(w.AddHandle(e.h, &h), 1);
        countAfterAdd = w.CurrentCount();
    });
    EXPECT_EQ(countAfterAdd, 2u);
    SetEvent(e.h);
    ASSERT_TRUE(w.log.WaitForSize(1));
    w.OnWorkerSync([&] {
        EXPECT_EQ(w.RemoveHandle(e.h), 1);
        countAfterRemove = w.CurrentCount();
    });
    EXPECT_EQ(countAfterRemove, 1u);
    w.Destroy();
}

TEST(WorkerThread, AHandlerMayRemoveItsOwnHandleAndAddOthers) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    AutoEvent self, other;
    LogHandler h(&w.log, "self"), o(&w.log, "other");
    std::atomic<bool> sawOwnHandle{false}, actionDone{false};
    h.action = [&](void** handle) {
        EXPECT_EQ(w.RemoveHandle(*handle), 1);
        EXPECT_EQ(w.AddHandle(other.h, &o), 1);
        // The set it points into has been replaced but not yet freed.
        sawOwnHandle = *handle == self.h;
        actionDone = true;
    };
    ASSERT_EQ(w.AddHandle(self.h, &h), 1);
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentCount() == 2; }));
    SetEvent(self.h);
    // The log gets its line before the action runs: wait for the action itself.
    ASSERT_TRUE(WaitUntil([&] { return actionDone.load(); }));
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentCount() == 2; }));
    EXPECT_TRUE(sawOwnHandle);
    SetEvent(self.h); // no longer waited on
    SetEvent(other.h);
    ASSERT_TRUE(w.log.WaitForSize(2));
    w.OnWorkerSync([] {});
    EXPECT_EQ(w.log.Items(), (std::vector<std::string>{"self", "other"}));
    w.Destroy();
}

TEST(WorkerThread, TheSetHoldsSixtyTwoHandlesBesideTheInternalEvent) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    std::vector<AutoEvent> events(63);
    std::vector<std::unique_ptr<LogHandler>> handlers;
    for (int i = 0; i < 62; ++i) {
        handlers.push_back(std::make_unique<LogHandler>(&w.log, "h" + std::to_string(i)));
        ASSERT_EQ(w.AddHandle(events[i].h, handlers.back().get()), 1) << i;
    }
    EXPECT_EQ(w.AddHandle(events[62].h, nullptr), 0);
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentCount() == CWThread::kMaxHandles; }));
    EXPECT_EQ(w.AddHandle(events[62].h, nullptr), 0);
    // The last one is served, and a freed place is taken again.
    SetEvent(events[61].h);
    ASSERT_TRUE(w.log.WaitForSize(1));
    EXPECT_EQ(w.log.Items().back(), "h61");
    EXPECT_EQ(w.RemoveHandle(events[0].h), 1);
    EXPECT_EQ(w.AddHandle(events[62].h, handlers[0].get()), 1);
    SetEvent(events[62].h);
    ASSERT_TRUE(w.log.WaitForSize(2));
    EXPECT_EQ(w.log.Items().back(), "h0");
    w.Destroy();
}

// A handle with no handler, or whose handler does not know it, is taken
// (ProcessHandle gives 0) and the loop goes on.
TEST(WorkerThread, AHandleWithoutHandlerIsHarmless) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    AutoEvent e;
    CHandler plain;
    AutoEvent f;
    ASSERT_EQ(w.AddHandle(e.h, nullptr), 1);
    ASSERT_EQ(w.AddHandle(f.h, &plain), 1);
    SetEvent(e.h);
    SetEvent(f.h);
    ASSERT_TRUE(WaitUntil([&] {
        return WaitForSingleObject(e.h, 0) == WAIT_TIMEOUT &&
               WaitForSingleObject(f.h, 0) == WAIT_TIMEOUT;
    }));
    ASSERT_TRUE(w.PostThreadMessageA(kLogMsg, 1, 0, 0));
    ASSERT_TRUE(w.log.WaitForSize(1));
    w.Destroy();
}

// The message limit: with N > 0 the worker looks at its handles again after
// N messages; with -1 it first takes what is queued.
TEST(WorkerThread, MessageLimitLetsHandlesInBetween) {
    struct Case {
        int limit;
        std::vector<std::string> order;
    } const cases[] = {
        {-1, {"b0", "m1", "m2", "m3", "h"}},
        {1, {"b0", "h", "m1", "m2", "m3"}},
        {2, {"b0", "m1", "h", "m2", "m3"}},
    };
    for (const Case& c : cases) {
        Worker w;
        ASSERT_EQ(w.Create(), 1);
        AutoEvent e;
        LogHandler h(&w.log, "h");
        ASSERT_EQ(w.AddHandle(e.h, &h), 1);
        ASSERT_TRUE(WaitUntil([&] { return w.CurrentCount() == 2; }));
        w.SetMessageLimit(c.limit);
        ASSERT_TRUE(w.PostThreadMessageA(kBlockMsg, 0, 0, 0));
        ASSERT_TRUE(w.log.WaitForSize(1));
        for (int i = 1; i <= 3; ++i)
            ASSERT_TRUE(w.PostThreadMessageA(kLogMsg, i, 0, 0));
        SetEvent(e.h);
        w.gate.Open();
        ASSERT_TRUE(w.log.WaitForSize(5));
        EXPECT_EQ(w.log.Items(), c.order) << "limit " << c.limit;
        w.Destroy();
    }
}

TEST(WorkerThread, PostingRetriesWhileTheQueueIsFull) {
    Worker w;
    EXPECT_EQ(w.PostThreadMessageA(kLogMsg, 0, 0, 2), 0); // no thread
    ASSERT_EQ(w.Create(), 1);
    ASSERT_TRUE(w.PostThreadMessageA(kBlockMsg, 0, 0, 0));
    ASSERT_TRUE(w.log.WaitForSize(1));
    int queued = 0;
    while (PostThreadMessage(w.GetThreadID(), kLogMsg, 0, 0))
        ++queued;
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_GE(queued, 9000);
    EXPECT_EQ(w.PostThreadMessageA(kLogMsg, 1, 0, 2), 0); // three attempts, all refused
    // The worker drains while the retries go on: a later attempt gets through.
    std::thread opener([&] {
        Sleep(20);
        w.gate.Open();
    });
    EXPECT_EQ(w.PostThreadMessageA(kLogMsg, 2, 0, 300), 1);
    opener.join();
    ASSERT_TRUE(w.log.WaitForSize(size_t(queued) + 2));
    EXPECT_EQ(w.log.Items().back(), "m2");
    w.Destroy();
}

// Closing a handle that is still in the set makes every wait fail. The worker
// drops it and goes on serving (it would otherwise spin without serving even
// the quit message).
TEST(WorkerThread, AHandleClosedWhileWaitedOnLeavesTheSet) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    AutoEvent keep, stale;
    LogHandler h(&w.log, "keep");
    ASSERT_EQ(w.AddHandle(stale.h, nullptr), 1);
    ASSERT_EQ(w.AddHandle(keep.h, &h), 1);
    ASSERT_TRUE(WaitUntil([&] { return w.CurrentCount() == 3; }));
    CloseHandle(stale.h);
    stale.h = nullptr;
    ASSERT_TRUE(w.PostThreadMessageA(kLogMsg, 1, 0, 0));
    ASSERT_TRUE(w.log.WaitForSize(1));
    EXPECT_EQ(w.CurrentCount(), 2u);
    SetEvent(keep.h);
    ASSERT_TRUE(w.log.WaitForSize(2));
    EXPECT_EQ(w.log.Items(), (std::vector<std::string>{"m1", "keep"}));
    w.Destroy();
}

// Destroy called on the worker itself ends the loop instead of waiting for
// its own end; a later Destroy from outside releases the rest.
TEST(WorkerThread, DestroyOnTheWorkerEndsTheLoop) {
    Worker w;
    ASSERT_EQ(w.Create(), 1);
    w.OnWorkerSync([&] { w.Destroy(); });
    ASSERT_EQ(WaitForSingleObject(w.exited, 10000), WAIT_OBJECT_0);
    w.Destroy();
    EXPECT_EQ(w.GetThreadID(), 0u);
    EXPECT_EQ(w.log.Size(), 0u);
}

// A worker stuck in a hook never sees the quit messages. It is not killed
// (it could hold any lock) but abandoned: Destroy returns after three
// attempts of a second each, and the object is not used for a thread again.
// Once its hook returns, the worker leaves without another call into the
// object: no message served, not even Exit.
TEST(WorkerThread, AWorkerThatIgnoresTheQuitMessageIsAbandoned) {
    ScopedAllowAbandon allow;
    Worker w;
    EndOfThread end;
    ASSERT_EQ(w.Create(), 1);
    w.OnWorkerSync([&] { end.Arm(); });
    const DWORD id = w.GetThreadID();
    ASSERT_TRUE(w.PostThreadMessageA(kBlockMsg, 0, 0, 0));
    ASSERT_TRUE(w.log.WaitForSize(1));
    const DWORD before = GetAbandonedThreadCount();
    const auto start = std::chrono::steady_clock::now();
    w.Destroy();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(GetAbandonedThreadCount(), before + 1);
    EXPECT_GE(took, std::chrono::milliseconds(2900)); // three waits of a second
    EXPECT_EQ(w.GetThreadID(), 0u);
    EXPECT_FALSE(w.Ended());
    EXPECT_EQ(w.Create(), 0);
    PostThreadMessage(id, kLogMsg, 1, 0);
    w.gate.Open();
    ASSERT_TRUE(end.Wait());
    EXPECT_FALSE(w.Ended());
    EXPECT_EQ(w.log.Items(), std::vector<std::string>{"b0"});
}

TEST(WorkerThread, NoAttemptsAbandonsWithoutPostingAnything) {
    ScopedAllowAbandon allow;
    Worker w;
    EndOfThread end;
    ASSERT_EQ(w.Create(), 1);
    w.OnWorkerSync([&] { end.Arm(); });
    const DWORD id = w.GetThreadID();
    ASSERT_TRUE(w.PostThreadMessageA(kBlockMsg, 0, 0, 0));
    ASSERT_TRUE(w.log.WaitForSize(1));
    const DWORD before = GetAbandonedThreadCount();
    const auto start = std::chrono::steady_clock::now();
    w.TerminateThread(0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
    EXPECT_EQ(GetAbandonedThreadCount(), before + 1);
    EXPECT_EQ(w.GetThreadID(), 0u);
    ASSERT_TRUE(PostThreadMessage(id, kLogMsg, 1, 0));
    w.gate.Open();
    ASSERT_TRUE(end.Wait());
    EXPECT_FALSE(w.Ended());
    EXPECT_EQ(w.log.Items(), std::vector<std::string>{"b0"});
}

// The owner of an abandoned worker frees the object while the worker wakes:
// the worker finds what its loop touches alive and leaves (a sanitizer
// reports any touch of the freed object).
TEST(WorkerThread, AnAbandonedWorkerLeavesItsFreedObjectAlone) {
    class Stuck : public CWThread {
    public:
        Stuck(Gate* gate, HANDLE entered, EndOfThread* end)
            : m_gate(gate), m_entered(entered), m_end(end) {}
        ~Stuck() override { Destroy(); }

    protected:
        int ProcessMsg(MSG* msg) override {
            if (msg->message != kBlockMsg)
                return 0;
            Gate* gate = m_gate; // the object may be gone when the gate opens
            m_end->Arm();
            SetEvent(m_entered);
            gate->Wait();
            return 1;
        }

    private:
        Gate* m_gate;
        HANDLE m_entered;
        EndOfThread* m_end;
    };
    ScopedAllowAbandon allow;
    Gate gate;
    EndOfThread end;
    HANDLE entered = CreateEvent(nullptr, TRUE, FALSE, nullptr);
    auto* w = new Stuck(&gate, entered, &end);
    ASSERT_EQ(w->Create(), 1);
    const DWORD id = w->GetThreadID();
    ASSERT_TRUE(w->PostThreadMessageA(kBlockMsg, 0, 0, 0));
    ASSERT_EQ(WaitForSingleObject(entered, 10000), WAIT_OBJECT_0);
    w->TerminateThread(0);
    ASSERT_TRUE(PostThreadMessage(id, kLogMsg, 1, 0)); // more work it must leave alone
    gate.Open();
    delete w;
    EXPECT_TRUE(end.Wait());
    CloseHandle(entered);
}
