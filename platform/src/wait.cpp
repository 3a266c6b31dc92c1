// The waits: one ppoll over the objects' descriptors and, for a wait on
// messages, the thread's queue descriptor and epoll set.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <climits>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

#include "kernel_object.h"
#include "thread_locals.h"
#include "thread_state.h"

namespace plat::detail {

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {

bool WantsPosted(DWORD mask) {
    return (mask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE)) != 0;
}

// Spins for about a microsecond and a half; true when something was posted or
// sent meanwhile.
bool PostedMeanwhile(ThreadState* s, uint32_t seq) {
    const int64_t until = NowNs() + 1500;
    for (int i = 0;; ++i) {
        if (s->postSeq.load(std::memory_order_relaxed) != seq ||
            s->sentCount.load(std::memory_order_relaxed) != 0)
            return true;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if ((i & 15) == 15 && NowNs() >= until)
            return false;
    }
}

// With the thread's lock held: is input that this wait is after queued?
bool ReadyLocked(const InputWait& in, int64_t* timerDue) {
    ThreadState* s = in.self;
    bool ready = false;
    if ((in.wakeMask & QS_SENDMESSAGE) && s->sentHead)
        ready = true;
    if (!ready && WantsPosted(in.wakeMask))
        ready = s->quit || s->HasPostedLocked(in.filter);
    if (in.wakeMask & QS_TIMER) {
        const int64_t now = NowNs();
        for (const WindowTimer& t : s->timers) {
            if (!in.filter.Window(t.hwnd) || !in.filter.Message(WM_TIMER))
                continue;
            if (t.dueNs <= now)
                ready = true;
            *timerDue = std::min(*timerDue, t.dueNs);
        }
    }
    return ready;
}

// Is a message of the owner's own batch what this wait is after? No lock:
// the batch is the owner's (its own posts may have gone there).
bool BatchReady(const InputWait& in) {
    if (!WantsPosted(in.wakeMask))
        return false;
    MessageRing& local = in.self->local;
    for (size_t i = 0, n = local.Size(); i < n; ++i)
        if (in.filter.Matches(local.At(i)))
            return true;
    return false;
}

// Is input that this wait is after queued now?
bool InputReady(const InputWait& in) {
    int64_t timerDue = kNever;
    std::lock_guard lock(in.self->mu);
    return ReadyLocked(in, &timerDue);
}

// Looks at the thread's input. When nothing this wait is after is there, the
// wake descriptor is emptied (outside the lock) so that the poll sleeps until
// something new arrives; `restore` then asks to make it readable again on the
// way out if input for other retrievals was left. `force` empties it even
// when no poster marked it: the last poll found it readable for nothing.
bool CheckInput(const InputWait& in, int64_t* timerDue, bool* restore, bool force, bool spin) {
    ThreadState* s = in.self;
    for (;;) {
        uint32_t seq;
        {
            std::lock_guard lock(s->mu);
            if (ReadyLocked(in, timerDue))
                return true;
            if (s->HasQueuedInputLocked())
                *restore = true;
            if (!s->signalled && !force)
                return false;
            seq = s->postSeq.load(std::memory_order_relaxed);
            if (!spin)
                s->signalled = false;
        }
        if (spin) {
            // A poster in full flow is about to add more: watch for a moment
            // before arming, so that it is not made to wake us per message.
            // A thread whose input comes one at a time (a reply to each of
            // its requests) never sees anything come meanwhile: each watch
            // in a row that saw nothing doubles the waits that sleep without
            // one (up to 63), and one that saw something brings it back.
            spin = false;
            if (s->spinSkip > 0) {
                --s->spinSkip;
            } else if (PostedMeanwhile(s, seq)) {
                s->spinMisses = 0;
                continue;
            } else {
                if (s->spinMisses < 6)
                    ++s->spinMisses;
                s->spinSkip = (1u << s->spinMisses) - 1;
            }
            std::lock_guard lock(s->mu);
            if (s->postSeq.load(std::memory_order_relaxed) != seq || s->sentHead)
                continue;
            s->signalled = false;
            // About to sleep: the end of a burst.
            s->local.Trim();
            s->posted.Trim();
        }
        s->ReadWake();
        {
            std::lock_guard lock(s->mu);
            if (!s->signalled)
                return false;
        }
        force = false; // something came while the lock was free: look at it
    }
}

// Milliseconds for epoll_wait until wakeAt, rounded up (-1: no end).
int EpollTimeout(int64_t wakeAt) {
    if (wakeAt == kNever)
        return -1;
    const int64_t rest = std::max<int64_t>(0, wakeAt - NowNs());
    return static_cast<int>(std::min<int64_t>((rest + 999999) / 1000000, INT32_MAX));
}

// A wait on the queue and the sockets that ends at least this far ahead
// sleeps without a time-out of its own: arming and cancelling the kernel's
// timer at every sleep costs each wake-up dearly on a virtual machine, and a
// message loop that waits with a time-out sleeps once per message. The
// thread's timer descriptor, in the same epoll set, wakes it instead; it is
// set again only when it would fire too late or has fired, and one that
// fires early (left from a wait that ended sooner) only makes the wait look
// again and sleep on.
constexpr int64_t kFarNs = 2000000;

bool ArmWakeTimer(ThreadState* s, int ep, int64_t now, int64_t wakeAt) {
    if (s->wakeTimerDueNs > now && s->wakeTimerDueNs <= wakeAt)
        return true; // wakes us in time
    if (s->wakeTimerFd < 0) {
        if (s->wakeTimerFailed)
            return false;
        const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        epoll_event ev{};
        // Edge-triggered, as the queue's key: nobody needs to read it, and
        // the socket layer passes over that key.
        ev.events = EPOLLIN | EPOLLET;
        ev.data.u64 = kWakeEpollKey;
        if (fd < 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) {
            if (fd >= 0)
                ::close(fd);
            s->wakeTimerFailed = true;
            return false;
        }
        s->wakeTimerFd = fd;
    }
    itimerspec spec{};
    spec.it_value.tv_sec = static_cast<time_t>(wakeAt / 1000000000LL);
    spec.it_value.tv_nsec = static_cast<long>(wakeAt % 1000000000LL);
    if (::timerfd_settime(s->wakeTimerFd, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
        s->wakeTimerDueNs = 0;
        return false;
    }
    s->wakeTimerDueNs = wakeAt;
    return true;
}

// The epoll_wait time-out of a wait on the queue and the sockets.
int SocketsTimeout(ThreadState* s, int ep, int64_t wakeAt) {
    if (wakeAt == kNever)
        return -1;
    const int64_t now = NowNs();
    if (wakeAt - now >= kFarNs && ArmWakeTimer(s, ep, now, wakeAt))
        return -1;
    return EpollTimeout(wakeAt);
}

timespec* Timeout(int64_t wakeAt, timespec* ts) {
    if (wakeAt == kNever)
        return nullptr;
    const int64_t rest = std::max<int64_t>(0, wakeAt - NowNs());
    ts->tv_sec = static_cast<time_t>(rest / 1000000000LL);
    ts->tv_nsec = static_cast<long>(rest % 1000000000LL);
    return ts;
}

} // namespace

namespace {

// What the last poll found readable.
struct Readiness {
    bool object[MAXIMUM_WAIT_OBJECTS];
    bool queue;
    bool sockets;
};

constexpr uint32_t kQueueTag = 0x100;
constexpr uint32_t kSocketsTag = 0x101;
// From this many handles on, a thread that waits on the same set again keeps
// an epoll set for it: a poll over many descriptors costs at every wait what
// epoll costs once.
constexpr DWORD kEpollFrom = 4;

} // namespace

class EpollWaitSet {
public:
    ~EpollWaitSet() { Reset(); }

    // True when the kept set serves a wait on exactly these; builds it the
    // second time in a row that a thread waits on the same set.
    bool Serve(const std::shared_ptr<KernelObject>* objects, DWORD count, int queueFd,
               int socketsFd) {
        if (count < kEpollFrom)
            return false;
        if (Same(objects, count, queueFd, socketsFd)) {
            if (m_epoll < 0)
                Build();
            return m_epoll >= 0;
        }
        Reset();
        m_objects.assign(objects, objects + count);
        m_queueFd = queueFd;
        m_socketsFd = socketsFd;
        return false;
    }

    // Like ppoll over the set; -1 with errno on failure.
    int Wait(int64_t wakeAt, Readiness* out) {
        epoll_event events[MAXIMUM_WAIT_OBJECTS + 2];
        const int n = ::epoll_wait(m_epoll, events, MAXIMUM_WAIT_OBJECTS + 2, EpollTimeout(wakeAt));
        if (n < 0)
            return n;
        bool first[MAXIMUM_WAIT_OBJECTS] = {};
        out->queue = out->sockets = false;
        for (int i = 0; i < n; ++i) {
            const uint32_t tag = events[i].data.u32;
            if (tag == kQueueTag)
                out->queue = true;
            else if (tag == kSocketsTag)
                out->sockets = true;
            else
                first[tag] = true;
        }
        for (size_t i = 0; i < m_objects.size(); ++i)
            out->object[i] = first[m_first[i]];
        return n;
    }

private:
    bool Same(const std::shared_ptr<KernelObject>* objects, DWORD count, int queueFd,
              int socketsFd) const {
        if (m_objects.size() != count || m_queueFd != queueFd || m_socketsFd != socketsFd)
            return false;
        for (DWORD i = 0; i < count; ++i)
            if (m_objects[i] != objects[i])
                return false;
        return true;
    }

    void Build() {
        m_epoll = ::epoll_create1(EPOLL_CLOEXEC);
        if (m_epoll < 0)
            return;
        bool ok = true;
        for (size_t i = 0; i < m_objects.size() && ok; ++i) {
            // A handle given twice is watched once, under its first index.
            m_first[i] = static_cast<uint8_t>(i);
            for (size_t k = 0; k < i; ++k)
                if (m_objects[k]->Fd() == m_objects[i]->Fd()) {
                    m_first[i] = m_first[k];
                    break;
                }
            if (m_first[i] == i)
                ok = Add(m_objects[i]->Fd(), static_cast<uint32_t>(i));
        }
        if (ok && m_queueFd >= 0)
            ok = Add(m_queueFd, kQueueTag);
        if (ok && m_socketsFd >= 0)
            ok = Add(m_socketsFd, kSocketsTag);
        if (!ok) { // the poll path still serves
            ::close(m_epoll);
            m_epoll = -1;
        }
    }

    bool Add(int fd, uint32_t tag) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = tag;
        return ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &ev) == 0;
    }

    void Reset() {
        if (m_epoll >= 0)
            ::close(m_epoll);
        m_epoll = -1;
        m_objects.clear(); // keeps the objects (and so their descriptors) alive meanwhile
    }

    std::vector<std::shared_ptr<KernelObject>> m_objects;
    int m_queueFd = -1;
    int m_socketsFd = -1;
    int m_epoll = -1;
    uint8_t m_first[MAXIMUM_WAIT_OBJECTS] = {};
};

namespace {

// The objects a wait is on, looked up once: only as many as it names are
// built, so that a wait on the queue alone (a message loop's, once per
// wake-up) makes and destroys none.
class HeldObjects {
public:
    HeldObjects() {}
    ~HeldObjects() {
        for (DWORD i = 0; i < m_count; ++i)
            m_items[i].~shared_ptr();
    }
    HeldObjects(const HeldObjects&) = delete;
    HeldObjects& operator=(const HeldObjects&) = delete;
    // False (and nothing kept) for a handle that is not a waitable object.
    bool Add(std::shared_ptr<KernelObject> object) {
        if (!object || !object->Waitable() || m_count == MAXIMUM_WAIT_OBJECTS)
            return false;
        new (&m_items[m_count++]) std::shared_ptr<KernelObject>(std::move(object));
        return true;
    }
    const std::shared_ptr<KernelObject>& operator[](DWORD i) const { return m_items[i]; }
    const std::shared_ptr<KernelObject>* Data() const { return m_items; }

private:
    union {
        std::shared_ptr<KernelObject> m_items[MAXIMUM_WAIT_OBJECTS];
    };
    DWORD m_count = 0;
};

EpollWaitSet* WaitSet(DWORD count) {
    if (count < kEpollFrom)
        return nullptr;
    ThreadLocals* l = Locals();
    if (!l)
        return nullptr;
    if (!l->waitSet)
        l->waitSet = {new EpollWaitSet, [](EpollWaitSet* p) { delete p; }};
    return l->waitSet.get();
}

} // namespace

DWORD WaitCore(DWORD count, const HANDLE* handles, DWORD milliseconds, const InputWait* input) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    HeldObjects objects;
    for (DWORD i = 0; i < count; ++i) {
        if (!objects.Add(LookupObject(handles[i]))) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    const int64_t deadline =
        milliseconds == INFINITE ? kNever : NowNs() + static_cast<int64_t>(milliseconds) * 1000000;

    bool restore = false;
    bool force = false;
    bool spun = false;
    auto finish = [&](DWORD result) {
        if (restore) {
            std::lock_guard lock(input->self->mu);
            input->self->RestoreWakeLocked();
        }
        return result;
    };

    pollfd fds[MAXIMUM_WAIT_OBJECTS + 2];
    Readiness ready;
    EpollWaitSet* const waitSet = WaitSet(count);
    for (;;) {
        bool inputReady = false;
        int64_t wakeAt = deadline;
        int queueFd = -1, socketsFd = -1;
        if (input) {
            int64_t timerDue = kNever;
            inputReady = CheckInput(*input, &timerDue, &restore, force, milliseconds != 0 && !spun);
            spun = true;
            force = false;
            wakeAt = std::min(wakeAt, timerDue);
            queueFd = input->self->wakeFd;
            const int ep = input->self->epollFd.load(std::memory_order_acquire);
            if (ep >= 0 && PollHandlerSet())
                socketsFd = ep;
        }
        bool immediate = inputReady;
        for (DWORD i = 0; i < count && !immediate; ++i)
            immediate = objects[i]->ReadyWithoutFd();
        if (inputReady && count == 0 && socketsFd < 0)
            return finish(WAIT_OBJECT_0); // nothing else to look at
        if (immediate)
            wakeAt = 0;

        int r;
        bool socketsServed = false;
        if (count == 0 && socketsFd >= 0 && WatchWakeInEpoll(input->self, socketsFd)) {
            // The queue and the sockets alone: one epoll_wait sleeps on both
            // and hands over the sockets' events (no poll, then epoll_wait).
            epoll_event events[64];
            r = ::epoll_wait(socketsFd, events, 64, SocketsTimeout(input->self, socketsFd, wakeAt));
            input->self->socketsLookedNs = NowNs();
            ready.queue = ready.sockets = false;
            int n = 0;
            for (int i = 0; i < r; ++i) {
                if (events[i].data.u64 == kWakeEpollKey)
                    ready.queue = true;
                else
                    events[n++] = events[i];
            }
            if (n > 0)
                socketsServed = HandleEpollEvents(socketsFd, events, n);
        } else if (waitSet && waitSet->Serve(objects.Data(), count, queueFd, socketsFd)) {
            r = waitSet->Wait(wakeAt, &ready);
        } else {
            nfds_t nfds = 0;
            for (DWORD i = 0; i < count; ++i)
                fds[nfds++] = pollfd{objects[i]->Fd(), POLLIN, 0};
            const nfds_t queueIndex = nfds;
            if (queueFd >= 0)
                fds[nfds++] = pollfd{queueFd, POLLIN, 0};
            const nfds_t socketsIndex = nfds;
            if (socketsFd >= 0)
                fds[nfds++] = pollfd{socketsFd, POLLIN, 0};
            timespec ts;
            r = ::ppoll(fds, nfds, Timeout(wakeAt, &ts), nullptr);
            for (DWORD i = 0; i < count; ++i)
                ready.object[i] = r > 0 && fds[i].revents != 0;
            ready.queue = r > 0 && queueFd >= 0 && fds[queueIndex].revents != 0;
            ready.sockets = r > 0 && socketsFd >= 0 && fds[socketsIndex].revents != 0;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            return finish(WAIT_FAILED);
        }
        for (DWORD i = 0; i < count; ++i) {
            if (!ready.object[i] && !objects[i]->ReadyWithoutFd())
                continue;
            switch (objects[i]->TryAcquire(ready.object[i])) {
            case Acquire::Acquired:
                return finish(WAIT_OBJECT_0 + i);
            case Acquire::Abandoned:
                return finish(WAIT_ABANDONED_0 + i);
            case Acquire::Closed:
                SetLastError(ERROR_INVALID_HANDLE);
                return finish(WAIT_FAILED);
            case Acquire::NotSignalled:
                break; // lost the race for it; look again
            }
        }
        if (ready.queue)
            force = true; // news, or a write that landed late: look and empty it
        if (ready.sockets || socketsServed) {
            if (!socketsServed)
                ServiceEpoll(input->self);
            // What it posted ends the wait at once: the poll that found the
            // sockets ready found no object ready, so no second poll is needed.
            if (!inputReady && (BatchReady(*input) || InputReady(*input)))
                return finish(WAIT_OBJECT_0 + count);
        }
        if (inputReady)
            return finish(WAIT_OBJECT_0 + count);
        if (deadline != kNever && NowNs() >= deadline)
            return finish(WAIT_TIMEOUT);
    }
}

} // namespace plat::detail

namespace plat {

DWORD WaitForSingleObject(HANDLE h, DWORD milliseconds) {
    return detail::WaitCore(1, &h, milliseconds, nullptr);
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL bWaitAll,
                             DWORD milliseconds) {
    if (bWaitAll || count == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    return detail::WaitCore(count, handles, milliseconds, nullptr);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL bWaitAll,
                                DWORD milliseconds, DWORD wakeMask) {
    if (bWaitAll || count > MAXIMUM_WAIT_OBJECTS - 1) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    detail::ThreadState* self = detail::CurrentState();
    if (!self)
        return WAIT_FAILED;
    detail::InputWait in{self, detail::Filter{}, wakeMask};
    return detail::WaitCore(count, handles, milliseconds, &in);
}

} // namespace plat
