#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "engine/rwlock.h"

namespace {

// Waits up to a generous deadline for a condition that another thread makes
// true; the tests never rely on sleeping for a fixed time.
bool WaitFor(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

// A thread that takes one side of the lock, reports when it is inside and
// leaves when told to.
class Holder {
public:
    Holder(CReadWriteLock& lock, bool writer) : m_lock(lock), m_writer(writer) {
        m_thread = std::thread([this] {
            m_writer ? m_lock.WriteLock() : m_lock.ReadLock();
            m_inside = true;
            while (!m_leave)
                std::this_thread::yield();
            m_writer ? m_lock.WriteUnlock() : m_lock.ReadUnlock();
            m_inside = false;
        });
    }
    ~Holder() { Leave(); }
    bool Inside() const { return m_inside; }
    bool WaitInside() const {
        return WaitFor([this] { return m_inside.load(); });
    }
    void Leave() {
        m_leave = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    CReadWriteLock& m_lock;
    bool m_writer;
    std::atomic<bool> m_inside{false};
    std::atomic<bool> m_leave{false};
    std::thread m_thread;
};

bool StateIs(CReadWriteLock& lock, int ar, int aw, int wr, int ww) {
    return WaitFor([&] {
        CReadWriteLock::State s = lock.GetState();
        return s.activeReaders == ar && s.activeWriters == aw && s.waitingReaders == wr &&
               s.waitingWriters == ww;
    });
}

} // namespace

TEST(ReadWriteLock, AQueuedReaderFollowsALeavingReaderAndTheWriterWaitsForTheLast) {
    CReadWriteLock lock;
    Holder r1(lock, false), r2(lock, false);
    ASSERT_TRUE(r1.WaitInside() && r2.WaitInside());
    Holder w(lock, true);
    ASSERT_TRUE(StateIs(lock, 2, 0, 0, 1));
    Holder r3(lock, false); // held back by the waiting writer
    ASSERT_TRUE(StateIs(lock, 2, 0, 1, 1));
    EXPECT_FALSE(r3.Inside());

    r1.Leave();
    ASSERT_TRUE(r3.WaitInside()); // in before the writer
    EXPECT_TRUE(StateIs(lock, 2, 0, 0, 1));
    EXPECT_FALSE(w.Inside());
    r2.Leave();
    EXPECT_TRUE(StateIs(lock, 1, 0, 0, 1));
    EXPECT_FALSE(w.Inside());
    r3.Leave();
    ASSERT_TRUE(w.WaitInside());
    EXPECT_TRUE(StateIs(lock, 0, 1, 0, 0));
}

TEST(ReadWriteLock, ALeavingWriterLetsTheQueuedReaderInBeforeTheNextWriter) {
    CReadWriteLock lock;
    Holder w1(lock, true);
    ASSERT_TRUE(w1.WaitInside());
    Holder r(lock, false);
    ASSERT_TRUE(StateIs(lock, 0, 1, 1, 0));
    Holder w2(lock, true);
    ASSERT_TRUE(StateIs(lock, 0, 1, 1, 1));

    w1.Leave();
    ASSERT_TRUE(r.WaitInside());
    EXPECT_TRUE(StateIs(lock, 1, 0, 0, 1));
    EXPECT_FALSE(w2.Inside());
    r.Leave();
    ASSERT_TRUE(w2.WaitInside());
}

TEST(ReadWriteLock, ReadersQueuedBehindAWriterAllEnterWhenItLeaves) {
    CReadWriteLock lock;
    Holder w(lock, true);
    ASSERT_TRUE(w.WaitInside());
    std::vector<std::unique_ptr<Holder>> readers;
    for (int i = 0; i < 8; ++i)
        readers.push_back(std::make_unique<Holder>(lock, false));
    ASSERT_TRUE(StateIs(lock, 0, 1, 8, 0));
    w.Leave();
    for (auto& r : readers)
        EXPECT_TRUE(r->WaitInside());
    EXPECT_TRUE(StateIs(lock, 8, 0, 0, 0));
}

TEST(ReadWriteLock, WritersTakeTurnsAndANewReaderWaitsForQueuedWriters) {
    CReadWriteLock lock;
    Holder w1(lock, true);
    ASSERT_TRUE(w1.WaitInside());
    Holder w2(lock, true);
    ASSERT_TRUE(StateIs(lock, 0, 1, 0, 1));
    w1.Leave();
    ASSERT_TRUE(w2.WaitInside());
    Holder r(lock, false);
    ASSERT_TRUE(StateIs(lock, 0, 1, 1, 0));
    w2.Leave();
    EXPECT_TRUE(r.WaitInside());
}

// Many threads hammer the lock; whoever is inside checks that the other side
// is not. Writers also change plain data that readers read, so that a lapse
// in exclusion is a data race the thread sanitizer reports. Readers pause
// between turns: queued readers follow readers still inside, so a reader
// side that is never empty would keep the writers out for good.
TEST(ReadWriteLock, AReaderAndAWriterAreNeverInsideTogether) {
    CReadWriteLock lock;
    std::atomic<int> readersInside{0}, writersInside{0};
    std::atomic<int> violations{0};
    long shared[4] = {0, 0, 0, 0};
    std::atomic<bool> stop{false};
    const int kReaders = 4, kWriters = 3;
    std::atomic<long> reads{0}, writes{0};

    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                lock.ReadLock();
                readersInside++;
                if (writersInside != 0)
                    violations++;
                const long first = shared[0];
                for (long v : shared)
                    if (v != first)
                        violations++;
                readersInside--;
                lock.ReadUnlock();
                reads++;
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                lock.WriteLock();
                if (writersInside++ != 0 || readersInside != 0)
                    violations++;
                for (long& v : shared)
                    ++v;
                writersInside--;
                lock.WriteUnlock();
                writes++;
            }
        });
    // Run until both sides have had plenty of turns.
    EXPECT_TRUE(WaitFor([&] { return reads > 20000 && writes > 2000; })) << reads << " " << writes;
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(violations, 0);
    CReadWriteLock::State s = lock.GetState();
    EXPECT_EQ(s.activeReaders + s.activeWriters + s.waitingReaders + s.waitingWriters, 0);
}
