// Threads on pthreads: handles signalled at the end, exit codes, priorities,
// and abandonment in place of killing.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "kernel_object.h"
#include "thread_state.h"

namespace plat::detail {
namespace {

// The object behind a thread handle. Its state moves from Running through Returning to Ended, or
// from Running to Abandoned and then to Ended if the routine still comes back.
class ThreadObject final : public KernelObject {
public:
    explicit ThreadObject(int fd) : KernelObject(ObjectType::Thread, fd) {}

    // Acquiring changes nothing, so once the thread is over every later wait succeeds too, as long
    // as the object is not closed.
    Acquire TryAcquire(bool readable) override {
        if (Closed())
            return Acquire::Closed;
        if (!readable || !m_over.load(std::memory_order_acquire))
            return Acquire::NotSignalled;
        return Acquire::Acquired;
    }

    // The routine returned; the thread winds up its windows and queue next.
    void Returned(DWORD code) {
        std::lock_guard lock(m_mu);
        // After an abandonment the code given to Abandon stands, and the routine's own result is
        // dropped.
        if (m_state == State::Running) {
            m_state = State::Returning;
            m_exitCode = code;
        }
    }

    // The thread is done with the layer: the handle is signalled.
    void Finish() {
        {
            std::lock_guard lock(m_mu);
            const bool abandoned = m_state == State::Abandoned; // signalled already
            m_state = State::Ended;
            if (abandoned)
                return;
        }
        // Set before Signal, so that a waiter woken by it finds the flag in TryAcquire; the
        // release pairs with the acquire there.
        m_over.store(true, std::memory_order_release);
        Signal();
    }

    // False when the thread is no longer running.
    bool Abandon(DWORD code) {
        {
            std::lock_guard lock(m_mu);
            // Checked and changed under one lock, so that of a returning thread and a caller
            // abandoning it only the first sets the exit code.
            if (m_state != State::Running)
                return false;
            m_state = State::Abandoned;
            m_exitCode = code;
        }
        m_over.store(true, std::memory_order_release);
        Signal();
        return true;
    }

    // False already while the thread winds up, before its handle is signalled.
    bool Running() {
        std::lock_guard lock(m_mu);
        return m_state == State::Running;
    }

    DWORD ExitCode() {
        std::lock_guard lock(m_mu);
        // The routine's result stays hidden during the winding up, so a final code is not reported
        // before Finish. An abandoned thread reports its code at once.
        return m_state == State::Running || m_state == State::Returning ? STILL_ACTIVE : m_exitCode;
    }

    std::atomic<DWORD> threadId{0};
    std::atomic<pid_t> kernelId{0};

private:
    enum class State { Running, Returning, Ended, Abandoned };
    std::mutex m_mu;
    State m_state = State::Running;
    DWORD m_exitCode = STILL_ACTIVE;
    std::atomic<bool> m_over{false};
};

// What the creator and the new thread share during the start. Both hold a reference, because
// either may be the last to use the mutex and the condition variable.
struct StartBlock {
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
    std::shared_ptr<ThreadObject> object;
    std::shared_ptr<ThreadState> state;
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
};

void* ThreadMain(void* arg) {
    std::shared_ptr<StartBlock> block;
    {
        // The argument is a heap-allocated shared_ptr, since pthread_create passes only a raw
        // pointer. This thread takes over the reference and deletes the holder.
        auto* p = static_cast<std::shared_ptr<StartBlock>*>(arg);
        block = std::move(*p);
        delete p;
    }
    std::shared_ptr<ThreadObject> object = block->object;
    const LPTHREAD_START_ROUTINE routine = block->routine;
    const LPVOID parameter = block->parameter;
    AdoptState(std::move(block->state)); // the queue is there before the routine runs
    object->threadId.store(GetCurrentThreadId(), std::memory_order_relaxed);
    object->kernelId.store(::gettid(), std::memory_order_relaxed);
    {
        // Both ids are stored before started is set under the lock, so the creator sees them once
        // its wait ends, despite the relaxed stores.
        std::lock_guard lock(block->mu);
        block->started = true;
        block->cv.notify_one();
    }
    block.reset();

    // The winding up comes between the two state changes: whoever waits for a thread that was not
    // abandoned resumes only after its windows are destroyed and its mutexes abandoned.
    object->Returned(routine(parameter));
    EndCurrentThread();
    object->Finish();
    return nullptr;
}

// Number of ScopedAllowAbandon objects alive, on any thread; a count rather than a flag so that
// scopes can nest or overlap.
std::atomic<int> g_allowAbandon{0};
std::atomic<DWORD> g_abandoned{0};

bool AbortOnAbandon() {
    if (g_allowAbandon.load(std::memory_order_acquire) > 0)
        return false;
    // Only the exact value "1" turns the abort on; "10" or "true" does not.
    const char* v = std::getenv("HV_ABORT_ON_ABANDON");
    return v && v[0] == '1' && v[1] == '\0';
}

// Windows priority -> nice value relative to the process's.
bool NiceDelta(int priority, int* delta) {
    switch (priority) {
    case THREAD_PRIORITY_IDLE:
        *delta = 19;
        return true;
    case THREAD_PRIORITY_LOWEST:
        *delta = 2;
        return true;
    case THREAD_PRIORITY_BELOW_NORMAL:
        *delta = 1;
        return true;
    case THREAD_PRIORITY_NORMAL:
        *delta = 0;
        return true;
    case THREAD_PRIORITY_ABOVE_NORMAL:
        *delta = -1;
        return true;
    case THREAD_PRIORITY_HIGHEST:
        *delta = -2;
        return true;
    case THREAD_PRIORITY_TIME_CRITICAL:
        *delta = -20;
        return true;
    default:
        return false;
    }
}

// The thread behind a handle; null, with the error set, for any other handle.
std::shared_ptr<ThreadObject> ThreadOf(HANDLE h) {
    auto t = LookupAs<ThreadObject>(h, ObjectType::Thread);
    if (!t)
        SetLastError(ERROR_INVALID_HANDLE);
    return t;
}

} // namespace
} // namespace plat::detail

namespace plat {

using namespace detail;

// Returns once the new thread has its queue and ids, so the caller can post to it or use the
// handle straight away. The routine itself may already be running, or even finished, by then.
HANDLE CreateThread(LPSECURITY_ATTRIBUTES, size_t stackSize, LPTHREAD_START_ROUTINE startAddress,
                    LPVOID parameter, DWORD creationFlags, DWORD* threadId) {
    if (!startAddress || (creationFlags & CREATE_SUSPENDED)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const int fd = MakeEventFd(0, false);
    if (fd < 0)
        return nullptr;
    auto object = std::make_shared<ThreadObject>(fd);
    auto state = NewState();
    if (!state)
        return nullptr;
    // The handle is made before the thread, so that running out of handles fails here with nothing
    // started.
    HANDLE h = InsertObject(object);
    if (!h)
        return nullptr;

    auto block = std::make_shared<StartBlock>();
    block->routine = startAddress;
    block->parameter = parameter;
    block->object = object;
    block->state = std::move(state);

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Nobody joins the thread; its end is observed through the handle.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Zero keeps the default stack size. Otherwise the size is raised to the minimum and rounded
    // up to whole pages: with 4096-byte pages, 100000 becomes 25 pages, 102400 bytes, if the
    // minimum is lower.
    if (stackSize > 0) {
        const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
        size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
        size = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attr, size);
    }
    pthread_t thread;
    auto* arg = new std::shared_ptr<StartBlock>(block);
    const int rc = pthread_create(&thread, &attr, ThreadMain, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // ThreadMain never ran, so the holder is still ours to delete. The error is set after
        // CloseHandle so that closing cannot overwrite it; pthread_create returns its error
        // instead of setting errno.
        delete arg;
        CloseHandle(h);
        SetLastError(ErrorFromErrno(rc));
        return nullptr;
    }
    std::unique_lock lock(block->mu);
    // The predicate covers a thread that notified before this wait began, as well as spurious
    // wake-ups.
    block->cv.wait(lock, [&] { return block->started; });
    if (threadId)
        *threadId = object->threadId.load(std::memory_order_relaxed);
    return h;
}

BOOL GetExitCodeThread(HANDLE h, DWORD* exitCode) {
    auto t = ThreadOf(h);
    if (!t)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = t->ExitCode();
    return TRUE;
}

BOOL SetThreadPriority(HANDLE h, int priority) {
    auto t = ThreadOf(h);
    if (!t)
        return FALSE;
    int delta;
    if (!NiceDelta(priority, &delta)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Read once, on the first call, so that later changes are measured from the same base and do
    // not add up. getpriority may rightly return -1, so only errno, cleared beforehand, tells a
    // failure.
    static const int base = [] {
        errno = 0;
        const int n = ::getpriority(PRIO_PROCESS, 0);
        return errno ? 0 : n;
    }();
    // With a base of 10, THREAD_PRIORITY_IDLE gives 29, held to 19; THREAD_PRIORITY_HIGHEST gives
    // 8.
    const int nice = std::clamp(base + delta, -20, 19);
    // Raising needs a privilege we may not have; the thread then keeps its
    // priority. An ended thread's kernel id may belong to another thread now.
    if (t->Running())
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(t->kernelId.load()), nice);
    return TRUE;
}

// Does not stop the thread: it marks the object abandoned and signals the handle with the given
// exit code, while the routine runs on. A thread that has already returned counts as success and
// keeps its own code.
BOOL TerminateThread(HANDLE h, DWORD exitCode) {
    auto t = ThreadOf(h);
    if (!t)
        return FALSE;
    const DWORD id = t->threadId.load(std::memory_order_relaxed);
    if (id == GetCurrentThreadId()) {
        SetLastError(ERROR_INVALID_PARAMETER); // a thread ends by returning
        return FALSE;
    }
    if (!t->Running())
        return TRUE;
    if (AbortOnAbandon()) {
        std::fprintf(stderr,
                     "halvern: thread %u did not stop when asked; HV_ABORT_ON_ABANDON=1, "
                     "aborting\n",
                     id);
        std::abort();
    }
    // The state is tested again inside Abandon, since the thread may have returned after the check
    // above; only a real abandonment is counted and reported.
    if (!t->Abandon(exitCode))
        return TRUE; // it ended meanwhile
    g_abandoned.fetch_add(1, std::memory_order_relaxed);
    std::fprintf(stderr,
                 "halvern: thread %u did not stop when asked; abandoned (left running, "
                 "nothing it uses is freed)\n",
                 id);
    return TRUE;
}

// While one of these lives, TerminateThread abandons without aborting, whatever the environment
// variable says.
ScopedAllowAbandon::ScopedAllowAbandon() {
    g_allowAbandon.fetch_add(1, std::memory_order_acq_rel);
}
ScopedAllowAbandon::~ScopedAllowAbandon() {
    g_allowAbandon.fetch_sub(1, std::memory_order_acq_rel);
}

// A running total: a thread that finishes after being abandoned is not subtracted.
DWORD GetAbandonedThreadCount() {
    return g_abandoned.load(std::memory_order_relaxed);
}

} // namespace plat
