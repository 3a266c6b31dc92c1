// The waits: one ppoll over the objects' descriptors and, for a wait on
// messages, the thread's queue descriptor and epoll set.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>

#include "kernel_object.h"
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

// Looks at the thread's input. When nothing this wait is after is there, the
// wake descriptor is emptied (outside the lock) so that the poll sleeps until
// something new arrives; `restore` then asks to make it readable again on the
// way out if input for other retrievals was left. `force` empties it even
// when no poster marked it: the last poll found it readable for nothing.
bool CheckInput(const InputWait& in, int64_t* timerDue, bool* restore, bool force) {
    ThreadState* s = in.self;
    for (;;) {
        {
            std::lock_guard lock(s->mu);
            if (ReadyLocked(in, timerDue))
                return true;
            if (s->HasQueuedInputLocked())
                *restore = true;
            if (!s->signalled && !force)
                return false;
            s->signalled = false;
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

timespec* Timeout(int64_t wakeAt, timespec* ts) {
    if (wakeAt == kNever)
        return nullptr;
    const int64_t rest = std::max<int64_t>(0, wakeAt - NowNs());
    ts->tv_sec = static_cast<time_t>(rest / 1000000000LL);
    ts->tv_nsec = static_cast<long>(rest % 1000000000LL);
    return ts;
}

} // namespace

DWORD WaitCore(DWORD count, const HANDLE* handles, DWORD milliseconds, const InputWait* input) {
    if (count > MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::shared_ptr<KernelObject> objects[MAXIMUM_WAIT_OBJECTS];
    pollfd fds[MAXIMUM_WAIT_OBJECTS + 2];
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = LookupObject(handles[i]);
        if (!objects[i] || !objects[i]->Waitable()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
        fds[i] = pollfd{objects[i]->Fd(), POLLIN, 0};
    }
    const int64_t deadline =
        milliseconds == INFINITE ? kNever : NowNs() + static_cast<int64_t>(milliseconds) * 1000000;

    bool restore = false;
    bool force = false;
    auto finish = [&](DWORD result) {
        if (restore) {
            std::lock_guard lock(input->self->mu);
            input->self->RestoreWakeLocked();
        }
        return result;
    };

    for (;;) {
        bool inputReady = false;
        int64_t wakeAt = deadline;
        nfds_t nfds = count;
        int epollIndex = -1;
        if (input) {
            int64_t timerDue = kNever;
            inputReady = CheckInput(*input, &timerDue, &restore, force);
            force = false;
            wakeAt = std::min(wakeAt, timerDue);
            fds[nfds++] = pollfd{input->self->wakeFd, POLLIN, 0};
            const int ep = input->self->epollFd.load(std::memory_order_acquire);
            if (ep >= 0 && PollHandlerSet()) {
                epollIndex = static_cast<int>(nfds);
                fds[nfds++] = pollfd{ep, POLLIN, 0};
            }
        }
        bool immediate = inputReady;
        for (DWORD i = 0; i < count && !immediate; ++i)
            immediate = objects[i]->ReadyWithoutFd();
        if (inputReady && count == 0 && epollIndex < 0)
            return finish(WAIT_OBJECT_0); // nothing else to look at

        timespec ts;
        const int r = ::ppoll(fds, nfds, Timeout(immediate ? 0 : wakeAt, &ts), nullptr);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            SetLastError(ErrorFromErrno(errno));
            return finish(WAIT_FAILED);
        }
        for (DWORD i = 0; i < count; ++i) {
            const bool readable = fds[i].revents != 0;
            if (!readable && !objects[i]->ReadyWithoutFd())
                continue;
            switch (objects[i]->TryAcquire(readable)) {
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
        if (input && fds[count].revents != 0)
            force = true; // news, or a write that landed late: look and empty it
        if (epollIndex >= 0 && fds[epollIndex].revents != 0)
            ServiceEpoll(input->self); // what it posts is seen on the next turn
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
