#pragma once
// The engine's readers-writer lock: many readers at a time or one writer
// alone. A waiting writer holds back readers that arrive after it; readers
// already queued follow one another in; the last reader out hands the lock
// to a waiting writer; a writer that leaves lets the queued readers in
// before the next writer.
#include <condition_variable>
#include <mutex>

// A plain lock. It is not re-entrant: the owner must not take it twice.
class CMutexLock {
public:
    CMutexLock() = default;
    virtual ~CMutexLock() = default;
    CMutexLock(const CMutexLock&) = delete;
    CMutexLock& operator=(const CMutexLock&) = delete;

    virtual void Lock() { m_mutex.lock(); }
    virtual void Unlock() { m_mutex.unlock(); }

protected:
    std::mutex m_mutex;
};

// The mutex of the base guards the counters. Every ReadLock is paired with a
// ReadUnlock on the same thread, every WriteLock with a WriteUnlock; neither
// side is re-entrant.
class CReadWriteLock : public CMutexLock {
public:
    CReadWriteLock() = default;

    void ReadLock();
    void ReadUnlock();
    void WriteLock();
    void WriteUnlock();

    // The counters as they stand, for diagnostics and tests. A waiter that
    // has been admitted already counts as active.
    struct State {
        int activeReaders;
        int activeWriters;
        int waitingReaders;
        int waitingWriters;
    };
    State GetState();

private:
    // A queue of waiters. Waking one admits it at once: the waker updates
    // the counters on its behalf and leaves a grant that exactly one waiter
    // takes, so nobody can slip in between the wake-up and the waiter's
    // return, and no wake-up is lost.
    struct Queue {
        std::condition_variable cv;
        int waiting = 0; // queued and not yet admitted
        int grants = 0;  // admitted and not yet returned
    };
    void Wait(std::unique_lock<std::mutex>& lock, Queue& q);
    void WakeReader();
    void WakeWriter();

    int m_nActiveReaders = 0;
    int m_nActiveWriters = 0;
    Queue m_readers;
    Queue m_writers;
};

// Scope guards for the two sides.
class CReadLockGuard {
public:
    explicit CReadLockGuard(CReadWriteLock& lock) : m_lock(lock) { m_lock.ReadLock(); }
    ~CReadLockGuard() { m_lock.ReadUnlock(); }
    CReadLockGuard(const CReadLockGuard&) = delete;
    CReadLockGuard& operator=(const CReadLockGuard&) = delete;

private:
    CReadWriteLock& m_lock;
};

class CWriteLockGuard {
public:
    explicit CWriteLockGuard(CReadWriteLock& lock) : m_lock(lock) { m_lock.WriteLock(); }
    ~CWriteLockGuard() { m_lock.WriteUnlock(); }
    CWriteLockGuard(const CWriteLockGuard&) = delete;
    CWriteLockGuard& operator=(const CWriteLockGuard&) = delete;

private:
    CReadWriteLock& m_lock;
};
