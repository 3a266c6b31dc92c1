// The handle table: freed handles are refused, and an object stays valid
// while a call on another thread still uses it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "session.h"

using namespace corvel32;

namespace {

template <class Pred> bool WaitFor(Pred pred, int ms = 10000) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::yield();
    }
    return true;
}

} // namespace

TEST(Handles, FreedWrongKindAndForeignHandlesAreRefused) {
    auto a = CSnmpSession::Create();
    auto b = CSnmpSession::Create();
    std::lock_guard<CRecursiveLock> lock(a->m_lock);
    struct Made {
        uint32_t handle, tag;
    };
    std::vector<Made> made = {
        {a->CreateEntity(1)->Id(), TAG_ENTITY},
        {a->CreateContext()->Id(), TAG_CONTEXT},
        {a->CreatePdu()->Id(), TAG_PDU},
        {a->CreateVbl()->Id(), TAG_VBL},
        {a->CreateRegistration()->Id(), TAG_REGISTRATION},
    };
    std::set<uint32_t> ids;
    for (auto m : made) {
        SCOPED_TRACE(m.tag);
        ids.insert(m.handle);
        CSnmpObject* o = CHandleTable::Instance().Lookup(m.handle, m.tag);
        ASSERT_NE(o, nullptr);
        o->Release();
        // The same id as another kind, or through another session: refused.
        uint32_t other = m.tag == TAG_PDU ? TAG_VBL : TAG_PDU;
        EXPECT_EQ(CHandleTable::Instance().Lookup(m.handle, other), nullptr);
        EXPECT_FALSE(b->FreeHandle(m.handle, m.tag));
        ASSERT_TRUE(a->FreeHandle(m.handle, m.tag));
        EXPECT_EQ(CHandleTable::Instance().Lookup(m.handle, m.tag), nullptr);
        EXPECT_FALSE(a->FreeHandle(m.handle, m.tag));
    }
    EXPECT_EQ(ids.size(), made.size());
    EXPECT_EQ(InvalidHandleError(TAG_ENTITY), uint32_t(SNMPAPI_ENTITY_INVALID));
    EXPECT_EQ(InvalidHandleError(TAG_REGISTRATION), uint32_t(SNMPAPI_OTHER_ERROR));
    EXPECT_FALSE(LookupHandle<CSnmpPdu>(0));
    a->Close();
    b->Close();
}

TEST(Handles, NewHandlesNeverRepeatFreedOnes) {
    auto s = CSnmpSession::Create();
    std::set<uint32_t> seen;
    for (int i = 0; i < 5000; ++i) {
        auto p = s->CreatePdu();
        ASSERT_TRUE(seen.insert(p->Id()).second);
        if (i % 3)
            s->FreeObject(p);
    }
    s->Close();
}

// Ids are handed out past the slots that live objects hold, and doubling the
// table keeps every live handle valid: thousands of objects stay alive among
// ones freed at once, beside one made first.
TEST(Handles, LiveHandlesStayValidAsTheTableGrowsAndIdsPassHeldSlots) {
    auto s = CSnmpSession::Create();
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    const uint32_t first = s->CreateContext()->Id();
    std::vector<uint32_t> live;
    std::set<uint32_t> seen = {first};
    for (int i = 0; i < 20000; ++i) {
        CSnmpPdu* p = s->CreatePdu();
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(seen.insert(p->Id()).second);
        if (i % 4 == 0)
            live.push_back(p->Id());
        else
            s->FreeObject(p);
    }
    EXPECT_EQ(s->Find<CSnmpContext>(first)->Id(), first);
    for (uint32_t h : live)
        ASSERT_NE(s->Find<CSnmpPdu>(h), nullptr) << h;
    for (uint32_t h : live)
        ASSERT_TRUE(s->FreeHandle(h, TAG_PDU));
    for (uint32_t h : live)
        ASSERT_EQ(s->Find<CSnmpPdu>(h), nullptr);
    s->Close();
}

// A call looks its object up without a reference of its own and then waits
// for the session's lock; the object is freed meanwhile. The call must see
// that (the session's count of objects gone moved) and find no object.
TEST(Handles, APinnedLookupSeesAnObjectFreedBeforeItGotTheLock) {
    auto s = CSnmpSession::Create();
    uint32_t h = s->CreatePdu()->Id();
    uint32_t kept = s->CreateVbl()->Id();
    CSnmpSession* session = nullptr;
    uint32_t erased = 0;
    CSnmpObject* obj = CHandleTable::Instance().LookupPinned(h, TAG_PDU, &session, &erased);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(session, s.get());
    CRef<CSnmpSession> keep = CRef<CSnmpSession>::Adopt(session);
    std::thread freer([&] {
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        EXPECT_TRUE(s->FreeHandle(h, TAG_PDU));
    });
    freer.join();
    {
        std::lock_guard<CRecursiveLock> lock(session->m_lock);
        EXPECT_NE(session->ErasedCount(), erased);
        EXPECT_EQ(session->Find<CSnmpPdu>(h), nullptr);
        // An object that nobody freed is still found after a fresh look.
        EXPECT_NE(session->Find<CSnmpVbl>(kept), nullptr);
    }
    // Without a free in between the count stays, and the object with it.
    obj = CHandleTable::Instance().LookupPinned(kept, TAG_VBL, &session, &erased);
    ASSERT_NE(obj, nullptr);
    CRef<CSnmpSession> keep2 = CRef<CSnmpSession>::Adopt(session);
    {
        std::lock_guard<CRecursiveLock> lock(session->m_lock);
        EXPECT_EQ(session->ErasedCount(), erased);
        EXPECT_TRUE(obj->IsLive(TAG_VBL));
    }
    s->Close();
}

// One thread is inside a call on a PDU (it holds the session's lock) when
// another frees the PDU: the free waits for the call, and the first thread's
// reference keeps the memory valid after the free.
TEST(Handles, ObjectLivesWhileACallOnAnotherThreadUsesIt) {
    auto s = CSnmpSession::Create();
    uint32_t h = s->CreatePdu()->Id();
    std::atomic<int> phase{0};
    int32_t seenType = 0;
    uint32_t seenTagAfterFree = 1;
    std::thread user([&] {
        CRef<CSnmpPdu> pdu = LookupHandle<CSnmpPdu>(h);
        ASSERT_TRUE(pdu);
        {
            std::lock_guard<CRecursiveLock> lock(pdu->Session()->m_lock);
            ASSERT_TRUE(pdu->IsLive(TAG_PDU));
            phase = 1;
            WaitFor([&] { return phase.load() == 2; });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seenType = pdu->m_nType; // still the object, the free is waiting
        }
        WaitFor([&] { return phase.load() == 3; });
        seenTagAfterFree = pdu->Tag(); // freed, but the memory is still ours
    });
    std::thread freer([&] {
        WaitFor([&] { return phase.load() == 1; });
        phase = 2;
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        EXPECT_TRUE(s->FreeHandle(h, TAG_PDU));
        phase = 3;
    });
    user.join();
    freer.join();
    EXPECT_EQ(seenType, SNMP_PDU_GETNEXT);
    EXPECT_EQ(seenTagAfterFree, 0u);
    EXPECT_FALSE(LookupHandle<CSnmpPdu>(h));
    s->Close();
}

// A call that waits for the session's lock while the session is closed
// finds the session gone once it gets the lock; the lock itself stays.
TEST(Handles, CloseWhileAnotherCallWaitsForTheSession) {
    for (int round = 0; round < 20; ++round) {
        auto s = CSnmpSession::Create();
        uint32_t sid = s->Id();
        uint32_t vbl = s->CreateVbl()->Id();
        std::atomic<int> ready{0};
        std::atomic<bool> sawOpen{false};
        s->m_lock.lock();
        std::thread caller([&] {
            CRef<CSnmpVbl> v = LookupHandle<CSnmpVbl>(vbl);
            ++ready;
            if (!v)
                return;
            std::lock_guard<CRecursiveLock> lock(v->Session()->m_lock);
            if (v->IsLive(TAG_VBL) && v->Session()->IsOpen())
                sawOpen = true;
        });
        std::thread closer([&] {
            CRef<CSnmpSession> c = LookupHandle<CSnmpSession>(sid);
            ++ready;
            if (c)
                c->Close();
        });
        WaitFor([&] { return ready.load() == 2; });
        s->m_lock.unlock();
        s = CRef<CSnmpSession>(); // only the two calls keep it now
        caller.join();
        closer.join();
        EXPECT_FALSE(LookupHandle<CSnmpSession>(sid));
        EXPECT_FALSE(LookupHandle<CSnmpVbl>(vbl));
        (void)sawOpen.load(); // either order is fine; neither may crash
    }
}

// Many threads create, look up and free objects of shared sessions.
TEST(Handles, ConcurrentCreateLookupFree) {
    size_t base = CHandleTable::Instance().Count();
    auto shared1 = CSnmpSession::Create();
    auto shared2 = CSnmpSession::Create();
    CSnmpSession* sessions[2] = {shared1.get(), shared2.get()};
    std::vector<std::atomic<uint32_t>> slots(64);
    for (auto& s : slots)
        s = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            for (int i = 0; i < 3000; ++i) {
                size_t k = rng() % slots.size();
                CSnmpSession* s = sessions[k % 2];
                switch (rng() % 3) {
                case 0: { // create
                    std::lock_guard<CRecursiveLock> lock(s->m_lock);
                    auto v = s->CreateVbl();
                    uint32_t old = slots[k].exchange(v->Id());
                    if (old)
                        s->FreeHandle(old, TAG_VBL);
                    break;
                }
                case 1: { // use
                    CRef<CSnmpVbl> v = LookupHandle<CSnmpVbl>(slots[k].load());
                    if (!v)
                        break;
                    std::lock_guard<CRecursiveLock> lock(v->Session()->m_lock);
                    if (v->IsLive(TAG_VBL)) {
                        smiOID name{0, nullptr};
                        v->SetVb(0, &name, nullptr);
                        if (v->Count() > 4)
                            v->FreeAll();
                    }
                    break;
                }
                default: { // free
                    uint32_t h = slots[k].exchange(0);
                    if (h) {
                        std::lock_guard<CRecursiveLock> lock(s->m_lock);
                        s->FreeHandle(h, TAG_VBL);
                    }
                }
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    shared1->Close();
    shared2->Close();
    EXPECT_EQ(CHandleTable::Instance().Count(), base);
}

// Objects made on one thread and freed on another (a trap's objects: the
// engine thread makes them, the reader frees them) come back to the maker
// through the pools, so the heap is not asked again for every object.
TEST(Handles, ObjectsFreedOnAnotherThreadAreReusedByTheMaker) {
    if (!CObjectPool<CSnmpVbl>::Enabled())
        GTEST_SKIP() << "the pools are off under AddressSanitizer";
    const size_t base = CHandleTable::Instance().Count();
    auto session = CSnmpSession::Create();
    constexpr int kRounds = 2000, kPerRound = 50;
    std::mutex lock;
    std::condition_variable changed;
    std::vector<uint32_t> pending;
    bool done = false;
    const size_t heap0 = CObjectPool<CSnmpVbl>::HeapAllocations();
    std::thread freer([&] {
        for (;;) {
            std::vector<uint32_t> take;
            {
                std::unique_lock<std::mutex> l(lock);
                changed.wait(l, [&] { return done || !pending.empty(); });
                if (pending.empty())
                    return;
                take.swap(pending);
            }
            changed.notify_all();
            std::lock_guard<CRecursiveLock> l(session->m_lock);
            for (uint32_t h : take)
                session->FreeHandle(h, TAG_VBL);
        }
    });
    for (int r = 0; r < kRounds; ++r) {
        std::vector<uint32_t> made;
        {
            std::lock_guard<CRecursiveLock> l(session->m_lock);
            for (int i = 0; i < kPerRound; ++i)
                made.push_back(session->CreateVbl()->Id());
        }
        std::unique_lock<std::mutex> l(lock);
        // The maker stays at most a few rounds ahead, as a reader keeping up.
        changed.wait(l, [&] { return pending.size() < 4 * kPerRound; });
        pending.insert(pending.end(), made.begin(), made.end());
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> l(lock);
        done = true;
    }
    changed.notify_all();
    freer.join();
    const size_t fromHeap = CObjectPool<CSnmpVbl>::HeapAllocations() - heap0;
    // At most the live ones plus what the pools keep; 100,000 were made.
    EXPECT_LT(fromHeap, 4000u);
    session->Close();
    EXPECT_EQ(CHandleTable::Instance().Count(), base);
}

// The table's lock under contention: sections stay exclusive.
TEST(Handles, ShortLockKeepsSectionsExclusive) {
    CShortLock lock;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50000; ++i) {
                std::lock_guard<CShortLock> l(lock);
                ++counter;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counter, 200000);
}
