// The timer thread: CWThread plus the shared timer core.
#include "loopkit/timer.h"

using namespace plat;

namespace {

// Buckets of the key indexes: cancelling by key costs the timers of one
// bucket, not the whole queue.
constexpr uint32_t kKeyBuckets = 1023;

// Field order is pending, perPass, slackMs, keyBuckets. The core rounds the bucket count up to a
// power of two, so 1023 becomes 1024.
constexpr loopkit::TimerLimits kLimits{CTimer::kPendingLimit, CTimer::kExpiryLimit,
                                       CTimer::kSlackMs, kKeyBuckets};

// The thread's critical section as the lock of a timer pass.
struct SectionLock {
    CRITICAL_SECTION* cs;
    void lock() { EnterCriticalSection(cs); }
    void unlock() { LeaveCriticalSection(cs); }
};

} // namespace

CTimer::CTimer(const loopkit::TimerClock* clock) : m_Timers(kLimits, clock) {}

CTimer::~CTimer() {
    // The worker has to stop before the base destructor runs, as it calls this class's overrides
    // and uses m_Timers.
    CTimer::Destroy();
}

int CTimer::Create() {
    if (m_hThread || Abandoned())
        return 0;
    {
        CriticalSectionLock lock(&m_csLock);
        // If the core's constructor got no memory for the key index, this tries again; without an
        // index, removals scan the whole queue.
        m_Timers.SetLimits(kLimits);
        m_Timers.Clear();
    }
    if (!CWThread::Create())
        return 0;
    // Auto-reset and without a handler: waking the worker is enough, since Run calls CalcTimeout
    // before each wait.
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    if (!event || !AddHandle(event, nullptr)) {
        if (event)
            CloseHandle(event);
        CWThread::Destroy();
        return 0;
    }
    CriticalSectionLock lock(&m_csLock);
    m_hTimerEvent = event;
    return 1;
}

void CTimer::Destroy() {
    if (OnWorker()) {
        CWThread::Destroy(); // only asks Run to end
        // The event and the queued timers stay until another thread calls Destroy.
        return;
    }
    CWThread::Destroy();
    if (Abandoned())
        return; // the worker may still run timers
    CriticalSectionLock lock(&m_csLock);
    if (m_hTimerEvent) {
        CloseHandle(m_hTimerEvent);
        m_hTimerEvent = nullptr;
    }
    m_Timers.Clear();
}

int CTimer::AddTimerDesc(void (*callback)(void*), void* user, void* keyPtr, unsigned long keyNum,
                         unsigned long delay) {
    bool head = false;
    {
        CriticalSectionLock lock(&m_csLock);
        if (!m_Timers.Add(callback, user, keyPtr, keyNum, delay, nullptr, &head))
            return 0;
    }
    Poke(head);
    return 1;
}

int CTimer::RemoveTimerDesc(void* keyPtr, unsigned long keyNum) {
    bool head = false;
    {
        CriticalSectionLock lock(&m_csLock);
        m_Timers.Remove(loopkit::TimerCore::Match::BothKeys, keyPtr, keyNum, nullptr, nullptr,
                        &head);
    }
    Poke(head);
    return 1;
}

int CTimer::RemoveTimerDesc(unsigned long mode, void* keyPtr, unsigned long keyNum, void** user) {
    std::vector<void*> users;
    Remove(mode, keyPtr, keyNum, &users);
    // Every match is removed, but only one user pointer is returned. They come in due order, so
    // with matches due at 10 and 20 the caller gets the one due at 20; with no match *user is left
    // untouched.
    if (!users.empty() && user)
        *user = users.back();
    return 1;
}

int CTimer::RemoveTimerDesc(unsigned long mode, void* keyPtr, unsigned long keyNum,
                            std::vector<void*>& users) {
    Remove(mode, keyPtr, keyNum, &users);
    return 1;
}

int CTimer::Remove(unsigned long mode, void* keyPtr, unsigned long keyNum,
                   std::vector<void*>* users) {
    loopkit::TimerCore::Match match;
    if (mode == kByKeyPtr)
        match = loopkit::TimerCore::Match::KeyPtr;
    else if (mode == kByKeyNum)
        match = loopkit::TimerCore::Match::KeyNum;
    else
        return 0;
    bool head = false;
    size_t n;
    {
        CriticalSectionLock lock(&m_csLock);
        n = m_Timers.Remove(match, keyPtr, keyNum, nullptr, users, &head);
    }
    Poke(head);
    return static_cast<int>(n);
}

// The worker recomputes its wait before every wait anyway; only other threads
// need to wake it.
void CTimer::Poke(bool headChanged) {
    if (!headChanged || OnWorker())
        return;
    HANDLE event;
    {
        CriticalSectionLock lock(&m_csLock);
        event = m_hTimerEvent;
    }
    if (event)
        SetEvent(event);
}

void CTimer::CalcTimeout() {
    CriticalSectionLock lock(&m_csLock);
    // Due timers run here, before the wait, because a wait with a signalled handle does not report
    // a timeout: busy handles would otherwise hold the timers back.
    if (!m_Timers.Empty() && m_Timers.Timeout() == 0)
        RunTimerPass();
    m_dwTimeout = m_Timers.Timeout();
}

int CTimer::ProcessHandle(unsigned long index) {
    // Inverts the base result: 0 when the entry was handled, 1 for an entry without a handler,
    // such as the timer event. Run ignores it.
    return !CWThread::ProcessHandle(index);
}

void CTimer::ProcessTimeout() {
    CriticalSectionLock lock(&m_csLock);
    RunTimerPass();
}

void CTimer::RunTimerPass() {
    // Both callers already hold m_csLock; this wrapper does not take it again, it only lets the
    // pass release and retake it.
    SectionLock lock{&m_csLock};
    m_Timers.RunPass(lock);
}
