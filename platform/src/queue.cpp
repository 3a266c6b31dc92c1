// Thread message queues: posting, retrieval, the quit message, the timers'
// WM_TIMER, and the per-thread epoll set that the socket layer fills.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <shared_mutex>
#include <sys/epoll.h>
#include <unistd.h>
#include <unordered_map>

#include "kernel_object.h"
#include "thread_locals.h"
#include "thread_state.h"

namespace plat::detail {

// --- the ring of posted messages ---

void MessageRing::Push(const MSG& m) {
    if (m_count == m_buf.size()) {
        std::vector<MSG> bigger(std::max<size_t>(16, m_buf.size() * 2));
        for (size_t i = 0; i < m_count; ++i)
            bigger[i] = At(i);
        m_buf.swap(bigger);
        m_head = 0;
    }
    m_buf[(m_head + m_count) & (m_buf.size() - 1)] = m;
    ++m_count;
}

void MessageRing::PopFront() {
    m_head = (m_head + 1) & (m_buf.size() - 1);
    if (--m_count == 0)
        m_head = 0;
}

void MessageRing::TakeAll(MessageRing& from) {
    if (m_count == 0 && from.m_buf.size() <= m_buf.size() * 4) {
        // The common case: the batch changes hands, the storage is swapped.
        std::swap(m_buf, from.m_buf);
        std::swap(m_head, from.m_head);
        std::swap(m_count, from.m_count);
        return;
    }
    for (size_t i = 0; i < from.m_count; ++i)
        Push(from.At(i));
    from.Clear();
}

void MessageRing::Trim() {
    if (m_count == 0 && m_buf.size() > 4096)
        std::vector<MSG>().swap(m_buf);
}

void MessageRing::RemoveAt(size_t i) {
    if (i == 0) {
        PopFront();
        return;
    }
    for (size_t k = i; k + 1 < m_count; ++k)
        At(k) = At(k + 1);
    --m_count;
}

// --- per-thread state ---

ThreadState::ThreadState() : wakeFd(MakeEventFd(0, false)) {}

ThreadState::~ThreadState() {
    if (wakeFd >= 0)
        ::close(wakeFd);
    if (wakeTimerFd >= 0)
        ::close(wakeTimerFd);
    const int ep = epollFd.load(std::memory_order_relaxed);
    if (ep >= 0)
        ::close(ep);
}

void ThreadState::WriteWake() {
    const uint64_t one = 1;
    ssize_t r;
    do {
        r = ::write(wakeFd, &one, sizeof one);
    } while (r < 0 && errno == EINTR);
}

void ThreadState::ReadWake() {
    uint64_t v;
    ssize_t r;
    do {
        r = ::read(wakeFd, &v, sizeof v);
    } while (r < 0 && errno == EINTR);
}

bool ThreadState::Arm() {
    // The outside loop watches the epoll set for sockets alone: a set that
    // also showed the queue would stay ready for the loop's socket service.
    if (wakeInEpoll >= 0) {
        ::epoll_ctl(wakeInEpoll, EPOLL_CTL_DEL, wakeFd, nullptr);
        wakeInEpoll = -1;
    }
    if (wakeTimerFd >= 0) { // only the waits' own epoll_wait serves it
        ::close(wakeTimerFd);
        wakeTimerFd = -1;
        wakeTimerDueNs = 0;
    }
    {
        std::lock_guard lock(mu);
        outsideLoop = true;
        if (HasQueuedInputLocked())
            return false;
        signalled = false;
    }
    ReadWake();
    std::lock_guard lock(mu);
    return !signalled; // else something came while the lock was free
}

bool ThreadState::HasPostedLocked(const Filter& f) {
    if (f.hwnd == nullptr && f.min == 0 && f.max == 0)
        return !local.Empty() || !posted.Empty();
    for (size_t i = 0, n = local.Size(); i < n; ++i)
        if (f.Matches(local.At(i)))
            return true;
    for (size_t i = 0, n = posted.Size(); i < n; ++i)
        if (f.Matches(posted.At(i)))
            return true;
    return false;
}

BOOL ThreadState::Post(const MSG& m, const bool* windowGone) {
    // The owner posting to itself (a socket's event, a window's note to
    // itself) while nothing of others is queued adds to its own batch,
    // without the lock: the batch is the owner's alone, the order is the same
    // as through the shared queue, and the owner, not asleep, needs no
    // wake-up. The flags read here are written on the owner's thread.
    if (CurrentStateIfAny() == this && !outsideLoop && knownEmpty &&
        postSeq.load(std::memory_order_acquire) == knownEmptySeq) {
        if (ended || (windowGone && *windowGone)) {
            SetLastError(m.hwnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        if (local.Size() >= POSTED_MESSAGE_LIMIT) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        local.Push(m);
        return TRUE;
    }
    bool write;
    {
        std::lock_guard lock(mu);
        if (ended || (windowGone && *windowGone)) {
            SetLastError(m.hwnd ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        if (posted.Size() + localLeft.load(std::memory_order_relaxed) >= POSTED_MESSAGE_LIMIT) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return FALSE;
        }
        posted.Push(m);
        NoteAddedLocked();
        // A thread posting to itself is not asleep: every wait of its own
        // looks at the queue before it sleeps, so no wake-up is needed (one
        // write and one read less for every socket event). An outside loop
        // does not look, so it keeps getting them.
        const bool self = !outsideLoop && CurrentStateIfAny() == this;
        write = !self && MarkWakeLocked(); // only when the queue had no input
    }
    if (write)
        WriteWake();
    return TRUE;
}

namespace {

struct Registry {
    std::shared_mutex mu;
    std::unordered_map<DWORD, std::shared_ptr<ThreadState>> threads;
};

Registry& Threads() {
    static Registry* registry = new Registry; // lives as long as the process
    return *registry;
}

std::atomic<ThreadPollHandler> g_pollHandler{nullptr};
// A PeekMessage that finds the queue empty looks at the thread's sockets when
// the thread last looked longer ago than this.
constexpr int64_t kPeekLooksAfterNs = 1000000;
std::atomic<EpollEventsHandler> g_eventsHandler{nullptr};
std::atomic<ThreadPollHandler> g_eventsPairedWith{nullptr};

// The events handler serves only while the poll handler it came with is the
// one in force (a test may set a poll handler of its own).
EpollEventsHandler EventsHandler() {
    EpollEventsHandler h = g_eventsHandler.load(std::memory_order_acquire);
    return h && g_eventsPairedWith.load(std::memory_order_acquire) ==
                       g_pollHandler.load(std::memory_order_acquire)
               ? h
               : nullptr;
}

thread_local ThreadLocals t_locals;
thread_local bool t_localsGone = false; // trivially destructible: readable to the end

// DispatchMessage's last window on this thread (trivially destructible).
struct DispatchCache {
    HWND hwnd = nullptr;
    WNDPROC proc = nullptr;
    uint64_t destroyed = 0;
};
thread_local DispatchCache t_dispatch;
thread_local uint64_t t_windowsDestroyed = 0;

void Register(const std::shared_ptr<ThreadState>& s) {
    s->id = GetCurrentThreadId();
    Registry& r = Threads();
    std::unique_lock lock(r.mu);
    r.threads[s->id] = s;
}

MSG MakeMsg(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return MSG{hwnd, message, wParam, lParam, MessageTime(), POINT{0, 0}};
}

bool ValidFilterWindow(HWND hwnd) {
    if (hwnd == nullptr || hwnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
        return true;
    WindowTarget t;
    return LookupWindow(hwnd, &t) && t.ownerId == GetCurrentThreadId();
}

// Searches the thread's own batch; on a hit removes it when asked.
bool TakeFromLocal(ThreadState* s, const Filter& f, bool remove, MSG* out) {
    MessageRing& local = s->local;
    for (size_t i = 0, n = local.Size(); i < n; ++i) {
        const MSG& m = local.At(i);
        if (!f.Matches(m))
            continue;
        *out = m;
        if (remove) {
            local.RemoveAt(i);
            if ((local.Size() & 63) == 0) // the posters' limit follows, loosely
                s->NoteLocalSize();
        }
        return true;
    }
    return false;
}

// Takes the next message for the filter, or the next sent record to serve
// (returned through *sent, with nothing in *out). Posted messages are taken
// from the shared queue a whole batch at a time, so that the thread locks
// once per batch and not once per message.
bool TakeMessage(ThreadState* s, const Filter& f, bool remove, MSG* out, SentRecord** sent) {
    if (s->sentCount.load(std::memory_order_acquire) == 0) {
        if (TakeFromLocal(s, f, remove, out))
            return true;
        if (s->knownEmpty && s->local.Empty() &&
            s->postSeq.load(std::memory_order_acquire) == s->knownEmptySeq)
            return false;
    }
    std::lock_guard lock(s->mu);
    // Whatever this returns, once nothing is left but the owner's batch the
    // next retrieval that finds the batch empty needs no lock.
    struct NoteEmpty {
        ThreadState* s;
        ~NoteEmpty() {
            s->knownEmpty = s->posted.Empty() && !s->quit && s->timers.empty() && !s->sentHead;
            s->knownEmptySeq = s->postSeq.load(std::memory_order_relaxed);
        }
    } noteEmpty{s};
    s->NoteLocalSize();
    if ((*sent = s->PopSentLocked()) != nullptr)
        return false;
    if (!s->posted.Empty()) {
        const size_t searched = s->local.Size();
        s->local.TakeAll(s->posted);
        for (size_t i = searched, n = s->local.Size(); i < n; ++i) {
            const MSG& m = s->local.At(i);
            if (!f.Matches(m))
                continue;
            *out = m;
            if (remove)
                s->local.RemoveAt(i);
            s->NoteLocalSize();
            return true;
        }
        s->NoteLocalSize();
    }
    if (s->quit) { // retrieved whatever the filter says, as on Windows
        *out = MakeMsg(nullptr, WM_QUIT, static_cast<WPARAM>(s->quitCode), 0);
        if (remove)
            s->quit = false;
        return true;
    }
    if (!s->timers.empty() && f.Message(WM_TIMER)) {
        const int64_t now = NowNs();
        WindowTimer* due = nullptr;
        for (WindowTimer& t : s->timers)
            if (t.dueNs <= now && f.Window(t.hwnd) && (!due || t.dueNs < due->dueNs))
                due = &t;
        if (due) {
            *out = MakeMsg(due->hwnd, WM_TIMER, due->id, 0);
            // Retrieval re-arms the timer on its own phase: a thread that was
            // late by several periods gets one WM_TIMER, not a backlog.
            if (remove)
                due->dueNs += due->periodNs * ((now - due->dueNs) / due->periodNs + 1);
            return true;
        }
    }
    return false;
}

int EnsureEpoll(ThreadState* s) {
    int ep = s->epollFd.load(std::memory_order_acquire);
    if (ep >= 0)
        return ep;
    const int made = ::epoll_create1(EPOLL_CLOEXEC);
    if (made < 0) {
        SetLastError(ErrorFromErrno(errno));
        return -1;
    }
    if (!s->epollFd.compare_exchange_strong(ep, made, std::memory_order_acq_rel)) {
        ::close(made);
        return ep;
    }
    // A wait in progress on that thread polls without the new set: wake it so
    // that it looks again.
    std::lock_guard lock(s->mu);
    s->WakeLocked();
    return made;
}

} // namespace

ThreadLocals* Locals() {
    return t_localsGone ? nullptr : &t_locals;
}

// MSG.time: the tick count at posting. Windows' own tick advances every 10 to
// 16 ms, so the coarse clock (a few ms, and much cheaper) is good enough.
DWORD MessageTime() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<DWORD>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                              static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void NoteWindowDestroyed() {
    ++t_windowsDestroyed;
}

ThreadLocals::~ThreadLocals() {
    if (state)
        EndCurrentThread();
    AbandonOwnedMutexes(); // a thread may own mutexes without ever having had a queue
    waitSet.reset();
    t_localsGone = true;
}

std::shared_ptr<ThreadState> NewState() {
    auto s = std::make_shared<ThreadState>();
    if (s->wakeFd < 0)
        return nullptr;
    return s;
}

void AdoptState(std::shared_ptr<ThreadState> state) {
    Register(state);
    if (ThreadLocals* l = Locals())
        l->state = std::move(state);
}

std::shared_ptr<ThreadState> CurrentStateShared() {
    ThreadLocals* l = Locals();
    if (!l) {
        SetLastError(ERROR_INVALID_THREAD_ID); // the thread is past its end
        return nullptr;
    }
    if (!l->state) {
        auto s = NewState();
        if (!s)
            return nullptr;
        Register(s);
        l->state = std::move(s);
    }
    return l->state;
}

ThreadState* CurrentState() {
    ThreadLocals* l = Locals();
    if (l && l->state)
        return l->state.get();
    return CurrentStateShared().get();
}

ThreadState* CurrentStateIfAny() {
    ThreadLocals* l = Locals();
    return l ? l->state.get() : nullptr;
}

void EndCurrentThread() {
    ThreadLocals* l = Locals();
    if (!l || !l->state || l->ended)
        return;
    l->ended = true;
    ThreadState* s = l->state.get();
    SentRecord* pending;
    {
        std::lock_guard lock(s->mu);
        s->ended = true; // from now on nothing new is posted or sent here
        pending = s->sentHead;
        s->sentHead = s->sentTail = nullptr;
        s->sentCount.store(0, std::memory_order_relaxed);
    }
    for (HWND w : WindowsOfThread(s->id))
        DestroyWindow(w);
    {
        Registry& r = Threads();
        std::unique_lock lock(r.mu);
        auto it = r.threads.find(s->id);
        if (it != r.threads.end() && it->second.get() == s)
            r.threads.erase(it);
    }
    while (pending) {
        SentRecord* next = pending->next;
        CompleteSent(pending, 0, true);
        pending = next;
    }
    {
        std::lock_guard lock(s->mu);
        s->posted.Clear();
        s->local.Clear();
        s->NoteLocalSize();
        s->timers.clear();
        s->quit = false;
    }
    AbandonOwnedMutexes();
}

void ServeSent(ThreadState* self, SentRecord* r) {
    WindowTarget t;
    if (LookupWindow(r->hwnd, &t) && t.ownerId == self->id)
        CompleteSent(r, t.proc(r->hwnd, r->message, r->wParam, r->lParam), false);
    else
        CompleteSent(r, 0, true); // the window went away meanwhile
}

void CompleteSent(SentRecord* r, LRESULT result, bool failed) {
    // The sender may return as soon as it sees done: keep its state alive
    // through our own reference and touch r no more after the unlock.
    std::shared_ptr<ThreadState> sender = r->sender;
    std::lock_guard lock(sender->mu);
    r->result = result;
    r->failed = failed;
    r->done = true;
    sender->WakeLocked();
}

bool PollHandlerSet() {
    return g_pollHandler.load(std::memory_order_acquire) != nullptr;
}

void SetEpollEventsHandler(ThreadPollHandler pollHandler, EpollEventsHandler handler) {
    g_eventsPairedWith.store(pollHandler, std::memory_order_release);
    g_eventsHandler.store(handler, std::memory_order_release);
}

bool HandleEpollEvents(int epollFd, const epoll_event* events, int count) {
    EpollEventsHandler handler = EventsHandler();
    if (!handler)
        return false;
    handler(epollFd, events, count);
    return true;
}

bool WatchWakeInEpoll(ThreadState* self, int ep) {
    if (self->wakeInEpoll == ep)
        return true;
    if (self->wakeEpollFailed || self->wakeInEpoll >= 0 || !EventsHandler())
        return false;
    {
        std::lock_guard lock(self->mu);
        if (self->outsideLoop)
            return false;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeEpollKey;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, self->wakeFd, &ev) != 0) {
        self->wakeEpollFailed = true;
        return false;
    }
    self->wakeInEpoll = ep;
    return true;
}

bool ServiceEpoll(ThreadState* self) {
    const int ep = self->epollFd.load(std::memory_order_acquire);
    ThreadPollHandler handler = g_pollHandler.load(std::memory_order_acquire);
    if (ep < 0 || !handler)
        return false;
    handler(ep);
    self->socketsLookedNs = NowNs();
    return true;
}

} // namespace plat::detail

namespace plat {

using namespace detail;

BOOL PostThreadMessage(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam) {
    const MSG m = MakeMsg(nullptr, msg, wParam, lParam);
    // Posting to itself is a thread's first message call as good as any.
    if (threadId == GetCurrentThreadId() && !CurrentState())
        return FALSE;
    // The queue a thread posted to last is kept: posting again to the same
    // thread skips the registry. Thread ids are never reused, and a queue
    // whose thread ended refuses posts by itself.
    ThreadLocals* l = Locals();
    std::shared_ptr<ThreadState> target;
    if (l && l->postId == threadId && l->postState) {
        target = l->postState;
    } else {
        Registry& r = Threads();
        std::shared_lock lock(r.mu);
        auto it = r.threads.find(threadId);
        if (it == r.threads.end()) {
            SetLastError(ERROR_INVALID_THREAD_ID);
            return FALSE;
        }
        target = it->second;
        if (l) {
            l->postId = threadId;
            l->postState = target;
        }
    }
    const BOOL posted = target->Post(m);
    if (!posted && l && GetLastError() == ERROR_INVALID_THREAD_ID) {
        l->postId = 0; // it ended
        l->postState.reset();
    }
    return posted;
}

BOOL PeekMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax, UINT flags) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ThreadState* self = CurrentState();
    if (!self)
        return FALSE;
    if (!ValidFilterWindow(hwnd)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    const Filter f{hwnd, msgFilterMin, msgFilterMax};
    bool polled = false;
    for (;;) {
        SentRecord* sent = nullptr;
        if (TakeMessage(self, f, (flags & PM_REMOVE) != 0, msg, &sent))
            return TRUE;
        if (sent) {
            ServeSent(self, sent);
            continue;
        }
        // Sockets have no thread of their own to post from: look at them
        // before saying the queue is empty, unless the thread looked a
        // moment ago (the wait that ended with their events, just before the
        // messages they posted were handled). So a loop that only peeks
        // hears its sockets within that moment, and a wait always looks.
        if (polled || NowNs() - self->socketsLookedNs < kPeekLooksAfterNs || !ServiceEpoll(self))
            return FALSE;
        polled = true;
    }
}

BOOL GetMessage(MSG* msg, HWND hwnd, UINT msgFilterMin, UINT msgFilterMax) {
    if (!msg) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    ThreadState* self = CurrentState();
    if (!self)
        return -1;
    for (;;) {
        if (PeekMessage(msg, hwnd, msgFilterMin, msgFilterMax, PM_REMOVE))
            return msg->message == WM_QUIT ? 0 : 1;
        if (!ValidFilterWindow(hwnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return -1;
        }
        const InputWait in{self, Filter{hwnd, msgFilterMin, msgFilterMax}, QS_ALLINPUT};
        if (WaitCore(0, nullptr, INFINITE, &in) == WAIT_FAILED)
            return -1;
    }
}

void PostQuitMessage(int exitCode) {
    ThreadState* self = CurrentState();
    if (!self)
        return;
    std::lock_guard lock(self->mu);
    self->quit = true;
    self->quitCode = exitCode;
    self->NoteAddedLocked();
    self->WakeLocked();
}

BOOL TranslateMessage(const MSG*) {
    return FALSE;
}

LRESULT DispatchMessage(const MSG* msg) {
    if (!msg || !msg->hwnd)
        return 0;
    // A window is destroyed only on its owner thread, and its procedure never
    // changes: the window this thread dispatched to last stays valid until
    // the thread destroys a window. A flood from workers then does not meet
    // them on the window table's lock for every message.
    DispatchCache& c = t_dispatch;
    if (msg->hwnd == c.hwnd && c.destroyed == t_windowsDestroyed)
        return c.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
    WindowTarget t;
    if (!LookupWindow(msg->hwnd, &t)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (t.ownerId != GetCurrentThreadId()) {
        SetLastError(ERROR_WINDOW_OF_OTHER_THREAD);
        return 0;
    }
    c = DispatchCache{msg->hwnd, t.proc, t_windowsDestroyed};
    return t.proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

DWORD PumpMessagesFor(DWORD ms) {
    const int64_t deadline = NowNs() + static_cast<int64_t>(ms) * 1000000;
    DWORD dispatched = 0;
    for (;;) {
        MSG m;
        while (PeekMessage(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(m.wParam)); // for the caller's own loop
                return dispatched;
            }
            DispatchMessage(&m);
            ++dispatched;
        }
        const int64_t rest = deadline - NowNs();
        if (rest <= 0)
            return dispatched;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>((rest + 999999) / 1000000),
                                  QS_ALLINPUT);
    }
}

namespace detail {

int ThreadQueueFd() {
    ThreadState* self = CurrentState();
    return self ? self->wakeFd : -1;
}

BOOL ArmThreadQueue() {
    ThreadState* self = CurrentState();
    return self && self->Arm() ? TRUE : FALSE;
}

DWORD ThreadTimerTimeout() {
    ThreadState* self = CurrentState();
    if (!self)
        return INFINITE;
    std::lock_guard lock(self->mu);
    int64_t due = kNever;
    for (const WindowTimer& t : self->timers)
        due = std::min(due, t.dueNs);
    if (due == kNever)
        return INFINITE;
    const int64_t rest = std::max<int64_t>(0, due - NowNs());
    return static_cast<DWORD>(std::min<int64_t>((rest + 999999) / 1000000, INFINITE - 1));
}

int ThreadEpollFd() {
    ThreadState* self = CurrentState();
    return self ? EnsureEpoll(self) : -1;
}

int EpollFdOfState(ThreadState* s) {
    return EnsureEpoll(s);
}

void SetThreadPollHandler(ThreadPollHandler handler) {
    g_pollHandler.store(handler, std::memory_order_release);
}

void ServiceThreadPoll() {
    if (ThreadState* self = CurrentStateIfAny())
        ServiceEpoll(self);
}

} // namespace detail

} // namespace plat
