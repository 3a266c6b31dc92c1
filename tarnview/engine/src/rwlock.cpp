#include "engine/rwlock.h"

void CReadWriteLock::Wait(std::unique_lock<std::mutex>& lock, Queue& q) {
    ++q.waiting;
    while (q.grants == 0)
        q.cv.wait(lock);
    --q.grants;
}

// Admits one queued reader, counted active from here on. Callers hold the
// mutex and never call this while a writer is inside.
void CReadWriteLock::WakeReader() {
    if (m_readers.waiting == 0 || m_nActiveWriters > 0)
        return;
    --m_readers.waiting;
    ++m_readers.grants;
    ++m_nActiveReaders;
    m_readers.cv.notify_one();
}

// Admits one queued writer when the lock is free.
void CReadWriteLock::WakeWriter() {
    if (m_writers.waiting == 0 || m_nActiveReaders > 0 || m_nActiveWriters > 0)
        return;
    --m_writers.waiting;
    ++m_writers.grants;
    m_nActiveWriters = 1;
    m_writers.cv.notify_one();
}

void CReadWriteLock::ReadLock() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nActiveWriters > 0 || m_writers.waiting > 0)
        Wait(lock, m_readers); // admitted by whoever woke us
    else
        ++m_nActiveReaders;
    // Readers queued behind this one follow one after another.
    WakeReader();
}

void CReadWriteLock::ReadUnlock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nActiveReaders;
    if (m_nActiveReaders == 0 && m_writers.waiting > 0)
        WakeWriter();
    else
        WakeReader();
}

void CReadWriteLock::WriteLock() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nActiveWriters > 0 || m_nActiveReaders > 0)
        Wait(lock, m_writers);
    else
        m_nActiveWriters = 1;
}

void CReadWriteLock::WriteUnlock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nActiveWriters = 0;
    if (m_readers.waiting > 0)
        WakeReader();
    else
        WakeWriter();
}

CReadWriteLock::State CReadWriteLock::GetState() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return State{m_nActiveReaders, m_nActiveWriters, m_readers.waiting, m_writers.waiting};
}
