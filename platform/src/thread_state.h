#pragma once
// Internal: the per-thread message queue and wait state.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <sys/epoll.h>
#include <vector>

#include "platform/message.h"

namespace plat::detail {

// Nanoseconds on the monotonic clock.
int64_t NowNs();
// Milliseconds on the coarse monotonic clock: a posted message's MSG.time.
DWORD MessageTime();
inline constexpr int64_t kNever = INT64_MAX;

class ThreadState;

// The queue lock: held for a few instructions at a time, by posters and the
// owner alike, so it spins a little before it sleeps.
class QueueMutex {
public:
    QueueMutex() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
        pthread_mutex_init(&m_mutex, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    ~QueueMutex() { pthread_mutex_destroy(&m_mutex); }
    QueueMutex(const QueueMutex&) = delete;
    QueueMutex& operator=(const QueueMutex&) = delete;
    void lock() { pthread_mutex_lock(&m_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&m_mutex) == 0; }
    void unlock() { pthread_mutex_unlock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

// A message sent from another thread. It lives on the sender's stack; the
// sender does not return before done is set (under the sender's lock).
struct SentRecord {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    LRESULT result = 0;
    bool done = false;
    bool failed = false;
    std::shared_ptr<ThreadState> sender;
    SentRecord* next = nullptr;
};

struct WindowTimer {
    HWND hwnd;
    UINT_PTR id;
    int64_t periodNs;
    int64_t dueNs;
};

// A growable ring of posted messages: no allocation per message beyond the
// doubling of its storage.
class MessageRing {
public:
    size_t Size() const { return m_count; }
    bool Empty() const { return m_count == 0; }
    void Push(const MSG& m);
    MSG& At(size_t i) { return m_buf[(m_head + i) & (m_buf.size() - 1)]; }
    void PopFront();
    // Removes the i-th message, keeping the order of the others.
    void RemoveAt(size_t i);
    void Clear() {
        m_head = 0;
        m_count = 0;
    }
    // Gives back what a burst took, once empty.
    void Trim();
    // Moves every message of `from` to the end of this ring.
    void TakeAll(MessageRing& from);
    // Drops the messages for which remove() is true, keeping the others' order.
    template <class F> void RemoveIf(F remove) {
        size_t kept = 0;
        for (size_t i = 0; i < m_count; ++i)
            if (!remove(At(i)))
                At(kept++) = At(i);
        m_count = kept;
        if (m_count == 0)
            m_head = 0;
    }

private:
    std::vector<MSG> m_buf;
    size_t m_head = 0;
    size_t m_count = 0;
};

// Which messages a retrieval or a wait is after.
struct Filter {
    HWND hwnd = nullptr; // null: any; (HWND)-1: thread messages only
    UINT min = 0;
    UINT max = 0;
    bool Message(UINT m) const { return (min == 0 && max == 0) || (m >= min && m <= max); }
    bool Window(HWND h) const {
        if (hwnd == nullptr)
            return true;
        if (hwnd == reinterpret_cast<HWND>(static_cast<intptr_t>(-1)))
            return h == nullptr;
        return h == hwnd;
    }
    bool Matches(const MSG& m) const { return Window(m.hwnd) && Message(m.message); }
};

class ThreadState {
public:
    ThreadState();
    ~ThreadState();
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    DWORD id = 0;
    const int wakeFd; // eventfd: see the wake protocol below
    std::atomic<int> epollFd{-1};

    // The owner's side, on a cache line of its own so that the posters' side
    // does not bounce with every retrieval.
    // Posted messages that the thread has already taken out of the shared
    // queue in one batch, so that its retrievals need no lock. Owner thread only.
    alignas(64) MessageRing local;
    // About local.Size() (refreshed every few retrievals), so that the
    // posters' limit counts what the owner has not retrieved yet.
    std::atomic<size_t> localLeft{0};
    std::atomic<size_t> sentCount{0}; // written under mu, read without it by the owner
    void NoteLocalSize() { localLeft.store(local.Size(), std::memory_order_relaxed); }
    // The epoll set that also watches the wake descriptor (-1: none), so that
    // a wait on the queue and the sockets alone sleeps in one epoll_wait that
    // hands over the sockets' events as well. Owner thread only.
    int wakeInEpoll = -1;
    bool wakeEpollFailed = false;
    // The timer descriptor in the epoll set above (-1: none yet), for waits
    // that end far ahead, and when it is due (0: not armed). Owner thread only.
    int wakeTimerFd = -1;
    int64_t wakeTimerDueNs = 0;
    bool wakeTimerFailed = false;
    // When the thread last looked at its sockets (owner thread only).
    int64_t socketsLookedNs = 0;
    // The watch before sleeping (owner thread only): waits in a row whose
    // watch saw nothing come, and waits still to sleep without one.
    uint32_t spinMisses = 0;
    uint32_t spinSkip = 0;
    // A retrieval that leaves nothing queued but the owner's batch (no
    // posted or sent message, no quit, no timer) notes postSeq: while it
    // stays the same and the batch is empty, the next retrieval knows there
    // is nothing without taking the lock, as a loop that peeks until empty
    // does once per batch.
    bool knownEmpty = false;
    uint32_t knownEmptySeq = 0;

    alignas(64) QueueMutex mu; // guards everything below
    // Counts what is added (posts, a quit, a timer), for an owner about to
    // sleep to watch a moment and for a retrieval to know nothing came.
    std::atomic<uint32_t> postSeq{0};
    // With mu held: something was added.
    void NoteAddedLocked() {
        postSeq.store(postSeq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    MessageRing posted;
    SentRecord* sentHead = nullptr;
    SentRecord* sentTail = nullptr;
    bool quit = false;
    int quitCode = 0;
    std::vector<WindowTimer> timers;
    bool signalled = false;
    bool ended = false;
    // An outside event loop sleeps on the wake descriptor (Arm was called):
    // then even the thread's own posts must make it readable.
    bool outsideLoop = false;

    // On the owner thread with mu held: any input at all (posted, sent, quit)?
    bool HasQueuedInputLocked() const {
        return !posted.Empty() || !local.Empty() || sentHead || quit;
    }
    void PushSentLocked(SentRecord* r) {
        r->next = nullptr;
        if (sentTail)
            sentTail->next = r;
        else
            sentHead = r;
        sentTail = r;
        sentCount.fetch_add(1, std::memory_order_release);
    }
    SentRecord* PopSentLocked() {
        SentRecord* r = sentHead;
        if (r) {
            sentHead = r->next;
            if (!sentHead)
                sentTail = nullptr;
            sentCount.fetch_sub(1, std::memory_order_relaxed);
        }
        return r;
    }
    // Owner thread: the posted messages that match, own batch first.
    bool HasPostedLocked(const Filter& f);
    // The wake descriptor. Whoever adds input marks it under mu (signalled)
    // and writes after unlocking, so that the woken owner does not run into
    // the lock; the owner empties it outside the lock too. So it can be
    // readable with nothing queued (a write that landed late: one spurious
    // wake-up, after which the owner empties it), but never quiet while input
    // waits once the owner is back in its loop.

    // With mu held: makes the descriptor readable if it is not yet (rare paths).
    void WakeLocked() {
        if (MarkWakeLocked())
            WriteWake();
    }
    // With mu held: true when the caller must WriteWake after unlocking (the
    // state must stay alive until then).
    bool MarkWakeLocked() {
        if (signalled)
            return false;
        signalled = true;
        return true;
    }
    void WriteWake();
    void ReadWake();
    // Owner thread, mu not held: empties the descriptor so that it becomes
    // readable at the next input; false when input is queued (retrieve it
    // first).
    bool Arm();
    // Owner thread, mu held: after a wait that emptied the descriptor while
    // input for other retrievals was queued, makes it readable again.
    void RestoreWakeLocked() {
        if (HasQueuedInputLocked()) {
            signalled = true;
            WriteWake();
        }
    }

    // Appends a posted message (mu not held); fails for an ended thread, a
    // full queue, or a window whose windowGone flag (guarded by mu) is set.
    // The caller keeps the state alive (registry lock or its own reference).
    BOOL Post(const MSG& m, const bool* windowGone = nullptr);
};

// The calling thread's state, made and registered on first use.
ThreadState* CurrentState();
std::shared_ptr<ThreadState> CurrentStateShared();
// The calling thread's state if it has one.
ThreadState* CurrentStateIfAny();

// A state for a thread that CreateThread is about to start: registered by
// the new thread itself (AdoptState) before its routine runs.
std::shared_ptr<ThreadState> NewState();
void AdoptState(std::shared_ptr<ThreadState> state);
// Runs on a thread that ends: destroys its windows, unregisters its queue,
// fails the messages sent to it, abandons its mutexes. Idempotent.
void EndCurrentThread();

// Runs a message sent to the calling thread through its window procedure and
// hands the result back to the sender.
void ServeSent(ThreadState* self, SentRecord* r);
// Completes a sent record (with the sender's lock) and wakes its sender.
void CompleteSent(SentRecord* r, LRESULT result, bool failed);

// What the queues need of the window table (window.cpp).
struct WindowTarget {
    WNDPROC proc = nullptr;
    DWORD ownerId = 0;
};
bool LookupWindow(HWND hwnd, WindowTarget* out);
// Called by DestroyWindow on the window's owner thread once the window is
// out of the table (DispatchMessage's per-thread lookup cache, queue.cpp).
void NoteWindowDestroyed();
// Posts to the owner of a live window; fails once the window is destroyed.
BOOL PostToWindow(HWND hwnd, const MSG& m);
// Windows owned by the thread with this id.
std::vector<HWND> WindowsOfThread(DWORD threadId);

// Runs the poll handler when the thread has an epoll set and a handler is
// set; true when it ran.
bool ServiceEpoll(ThreadState* self);
bool PollHandlerSet();
// The key of the wake descriptor in a thread's epoll set: no socket has it.
inline constexpr uint64_t kWakeEpollKey = UINT64_MAX;
// Hands events already taken from a thread's epoll set to the socket layer
// (the wake descriptor's left out); false when no such handler serves (it
// serves while pollHandler, which it pairs with, is the poll handler).
using EpollEventsHandler = void (*)(int epollFd, const epoll_event* events, int count);
void SetEpollEventsHandler(ThreadPollHandler pollHandler, EpollEventsHandler handler);
bool HandleEpollEvents(int epollFd, const epoll_event* events, int count);
// Owner thread: puts the wake descriptor into the thread's epoll set ep once;
// false when it is not there (an outside loop watches the queue, or it failed).
bool WatchWakeInEpoll(ThreadState* self, int ep);
// The epoll set of a thread, made on first use.
int EpollFdOfState(ThreadState* s);
// The state of the thread that owns a live window (window.cpp).
std::shared_ptr<ThreadState> OwnerOfWindow(HWND hwnd);
// Queues a sent record for the owner of a live window; false when the window
// or its thread is gone.
bool QueueSent(HWND hwnd, SentRecord* r);

// What a wait on the thread's queue is after.
struct InputWait {
    ThreadState* self;
    Filter filter;
    DWORD wakeMask;
};
// The one wait: any of the handles (lowest index first), then the input.
DWORD WaitCore(DWORD count, const HANDLE* handles, DWORD milliseconds, const InputWait* input);

} // namespace plat::detail
