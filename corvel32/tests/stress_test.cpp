// Many sessions on many threads with many requests in flight, half of them
// closed from other threads meanwhile; start-up racing clean-up. Run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "corvel32/winsnmp.h"
#include "platform/message.h"
#include "testing/snmpresponder.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ties together the threads that work on one session: the opening thread records what it sent,
// OnNote adds replies and timeouts, and a closing thread marks the end. The lock guards the two
// containers, while the atomics are read without it. Replies are a multiset because a repeated
// request can be answered more than once.
struct SessionState {
    std::atomic<HSNMP_SESSION> session{0};
    std::mutex lock;
    std::multiset<int32_t> replies;
    std::set<int32_t> sent;
    std::atomic<int> timeouts{0};
    // Set before the close begins, so the opening thread stops waiting for replies that may never
    // come.
    std::atomic<bool> closed{false};
};

// Counts request ids, not replies: 7, 7, 9 gives 2. Repeated answers therefore cannot stand in for
// a missing one.
size_t Distinct(const std::multiset<int32_t>& s) {
    return std::set<int32_t>(s.begin(), s.end()).size();
}

SNMPAPI_STATUS OnNote(HSNMP_SESSION session, plat::HWND, plat::UINT, plat::WPARAM wParam,
                      plat::LPARAM, void* data) {
    auto* st = static_cast<SessionState*>(data);
    if (wParam == SNMPAPI_TL_TIMEOUT) {
        ++st->timeouts;
        return SNMPAPI_SUCCESS;
    }
    HSNMP_ENTITY src, dst;
    HSNMP_CONTEXT ctx;
    HSNMP_PDU pdu;
    // Reads until nothing is left and not just once per note, so a later note may find the queue
    // already empty.
    while (SnmpRecvMsg(session, &src, &dst, &ctx, &pdu)) {
        smiINT32 id = 0;
        // Stays 0 when the PDU's handle has stopped validating, so the free below never gets an
        // uninitialized value.
        HSNMP_VBL vbl = 0;
        // The session may be closed by another thread at any moment; its
        // handles then stop validating.
        if (SnmpGetPduData(pdu, nullptr, &id, nullptr, nullptr, &vbl)) {
            std::lock_guard<std::mutex> lock(st->lock);
            st->replies.insert(id);
        }
        // The receiver owns the list, the PDU, both entities and the context, and frees each by
        // itself. Results are ignored, as a close on another thread may have ended them first.
        SnmpFreeVbl(vbl);
        SnmpFreePdu(pdu);
        SnmpFreeEntity(src);
        SnmpFreeEntity(dst);
        SnmpFreeContext(ctx);
    }
    return SNMPAPI_SUCCESS;
}

// Opens 64 sessions on 8 threads with 64 requests each, 4096 in all, then closes 32 of them from
// two other threads. What is checked is that replies reach the right session and that the
// untouched sessions lose nothing.
TEST(Stress, SessionsOnManyThreadsWithRequestsInFlight) {
    constexpr int kThreads = 8, kPerThread = 8, kRequests = 64;
    hvtest::SnmpResponder responder;
    ASSERT_TRUE(responder.Ok());
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
    SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V2);
    // Held by pointer because a mutex and atomics cannot be moved, and because each callback keeps
    // its state's address. The vector is filled before the threads start, so they can index it
    // without a lock.
    std::vector<std::unique_ptr<SessionState>> states;
    for (int i = 0; i < kThreads * kPerThread; ++i)
        states.push_back(std::make_unique<SessionState>());
    std::atomic<int> opened{0};
    std::atomic<bool> closersDone{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, since the loop goes on changing it while the thread runs.
        workers.emplace_back([&, t] {
            for (int k = 0; k < kPerThread; ++k) {
                SessionState* st = states[static_cast<size_t>(t * kPerThread + k)].get();
                HSNMP_SESSION s = SnmpCreateSession(nullptr, 1, OnNote, st);
                ASSERT_NE(s, 0u);
                HSNMP_ENTITY dst = SnmpStrToEntity(s, "127.0.0.1");
                SnmpSetPort(dst, responder.Port());
                // Bursts of thousands of datagrams overflow loopback buffers:
                // copies make up for what is lost.
                SnmpSetTimeout(dst, 100);
                // The timeout above is 100 hundredths, one second, so a request has many chances
                // before it counts as timed out.
                SnmpSetRetry(dst, 30);
                smiOCTETS pub{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
                HSNMP_CONTEXT ctx = SnmpStrToContext(s, &pub);
                std::vector<uint32_t> ids = {1, 3, 6, 1, 2, 1, 1, 5, 0};
                smiOID name{static_cast<smiUINT32>(ids.size()), ids.data()};
                HSNMP_VBL vbl = SnmpCreateVbl(s, &name, nullptr);
                HSNMP_PDU pdu = SnmpCreatePdu(s, SNMP_PDU_GET, 0, 0, 0, vbl);
                st->session = s;
                for (int r = 0; r < kRequests; ++r) {
                    // An id of 0 makes the library choose a fresh one, which is read back at once.
                    // This lets one PDU serve all 64 requests.
                    smiINT32 zero = 0, id = 0;
                    SnmpSetPduData(pdu, nullptr, &zero, nullptr, nullptr, nullptr);
                    SnmpGetPduData(pdu, nullptr, &id, nullptr, nullptr, nullptr);
                    {
                        std::lock_guard<std::mutex> lock(st->lock);
                        // Recorded before the send, so a reply can never arrive for an id that is
                        // not yet listed.
                        st->sent.insert(id);
                    }
                    SnmpSendMsg(s, 0, dst, ctx, pdu);
                }
                // Counted only after all of this session's requests went out, so the closers start
                // on sessions that may still be waiting for replies.
                ++opened;
            }
            // This thread's sockets are served here until every reply of its
            // open sessions came.
            auto end = Clock::now() + std::chrono::seconds(120);
            while (Clock::now() < end) {
                plat::PumpMessagesFor(5);
                // Leaving earlier would stop serving this thread's sockets while the closers are
                // still at work. Only the deadline ends the wait sooner.
                if (!closersDone)
                    continue;
                bool all = true;
                for (int k = 0; k < kPerThread; ++k) {
                    SessionState* st = states[static_cast<size_t>(t * kPerThread + k)].get();
                    std::lock_guard<std::mutex> lock(st->lock);
                    if (!st->closed && Distinct(st->replies) < st->sent.size())
                        all = false;
                }
                if (all)
                    break;
            }
        });
    }
    // Half the sessions are closed from threads that did not open them.
    std::vector<std::thread> closers;
    for (int c = 0; c < 2; ++c) {
        closers.emplace_back([&, c] {
            // Also makes sure every session handle has been stored before a closer reads one.
            while (opened < kThreads * kPerThread)
                std::this_thread::yield();
            // Steps of 4 from 0 and from 1: one closer takes 0, 4, 8 and so on, the other 1, 5, 9.
            // That is 16 sessions each, and no session twice.
            for (size_t i = static_cast<size_t>(c); i < states.size(); i += 4) {
                states[i]->closed = true;
                EXPECT_EQ(SnmpClose(states[i]->session), 1u);
            }
        });
    }
    for (auto& th : closers)
        th.join();
    // Set only after both closers are joined, because the workers take it as permission to stop
    // pumping.
    closersDone = true;
    for (auto& th : workers)
        th.join();
    // Every reply reaches its own session, once: never more often than the
    // responder answered that request id (ids are unique in the process).
    std::map<int32_t, size_t> answered;
    for (const auto& a : responder.Arrivals())
        ++answered[a.requestId];
    for (size_t i = 0; i < states.size(); ++i) {
        SessionState* st = states[i].get();
        std::lock_guard<std::mutex> lock(st->lock);
        for (int32_t id : st->replies) {
            // An id the responder never answered looks up as 0, so a made-up reply fails here as
            // well as a doubled one.
            EXPECT_LE(st->replies.count(id), answered[id]) << "session " << i;
            EXPECT_EQ(st->sent.count(id), 1u) << "session " << i;
        }
        if (!st->closed) {
            EXPECT_EQ(Distinct(st->replies), size_t(kRequests)) << "session " << i;
            // Lost datagrams are expected, but the repeated copies must recover each of them
            // before the retries run out.
            EXPECT_EQ(st->timeouts, 0);
            EXPECT_EQ(SnmpClose(st->session), 1u);
        }
    }
    EXPECT_EQ(SnmpCleanup(), 1u);
}

// Two threads start and clean up the library 100 times each while a third keeps opening sessions.
// Return values inside the race are ignored, since either side may win; what counts is that the
// library still works at the end.
TEST(Stress, StartupRacesCleanup) {
    std::atomic<bool> stop{false};
    std::atomic<int> cycles{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr);
                SnmpCleanup();
                ++cycles;
            }
        });
    }
    threads.emplace_back([&] {
        while (!stop) {
            HSNMP_SESSION s =
                SnmpOpenEx(HV_SNMP_NOTIFY_CALLBACK, reinterpret_cast<uintptr_t>(&OnNote), 1);
            // Opening fails whenever the library happens to be down, and the session may also end
            // between any two calls below.
            if (s) {
                HSNMP_VBL l = SnmpCreateVbl(s, nullptr, nullptr);
                SnmpCountVbl(l);
                SnmpClose(s);
            }
            plat::PumpMessagesFor(0);
        }
    });
    for (int t = 0; t < 2; ++t)
        threads[static_cast<size_t>(t)].join();
    // Set after the two cycling threads are joined, so the opening thread overlaps them to the
    // end.
    stop = true;
    threads[2].join();
    EXPECT_EQ(cycles, 200);
    // The library works afterwards.
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
    HSNMP_SESSION s = SnmpOpenEx(HV_SNMP_NOTIFY_CALLBACK, reinterpret_cast<uintptr_t>(&OnNote), 1);
    EXPECT_NE(s, 0u);
    EXPECT_EQ(SnmpCleanup(), 1u);
    // Clean-up already ended the session, so closing its old handle is refused.
    EXPECT_EQ(SnmpClose(s), 0u);
}

} // namespace

// Frees of the same handles race on three threads while the session closes
// midway: each object ends once (one free succeeds, the others find it gone),
// a free that loses to the close reports the session or the handle, and
// nothing is touched after it ended (the sanitizer builds check that).
namespace {
// The race test sends no messages, so its session has nothing to handle here.
SNMPAPI_STATUS IgnoreAll(HSNMP_SESSION, plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM, void*) {
    return SNMPAPI_SUCCESS;
}
} // namespace

TEST(Stress, FreesRacingEachOtherAndACloseEndEachObjectOnce) {
    ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
    HSNMP_SESSION session = SnmpCreateSession(nullptr, 0, IgnoreAll, nullptr);
    ASSERT_NE(session, 0u);
    constexpr int kCount = 3000;
    std::vector<HSNMP_VBL> lists;
    std::vector<HSNMP_CONTEXT> contexts;
    smiOCTETS community{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
    for (int i = 0; i < kCount; ++i) {
        lists.push_back(SnmpCreateVbl(session, nullptr, nullptr));
        contexts.push_back(SnmpStrToContext(session, &community));
        ASSERT_NE(lists.back(), 0u);
        ASSERT_NE(contexts.back(), 0u);
    }
    // Sized once, since atomics cannot be moved. Slot 2 * i + k is list i for k = 0 and context i
    // for k = 1, so context 7 is slot 15.
    std::vector<std::atomic<int>> freed(2 * kCount);
    std::atomic<int> odd{0};
    auto freer = [&](bool close) {
        for (int i = 0; i < kCount; ++i) {
            // Halfway is 1500 for this thread only. The others run unsynchronized and may be
            // anywhere in their loops when the close comes.
            if (close && i == kCount / 2)
                SnmpClose(session);
            for (int k = 0; k < 2; ++k) {
                bool ok = k ? SnmpFreeContext(contexts[i]) : SnmpFreeVbl(lists[i]);
                if (ok) {
                    ++freed[2 * i + k];
                    continue;
                }
                uint32_t err = SnmpGetLastError(0);
                // A losing free may see the object gone or the whole session gone, depending on
                // how far the close is. Any other error counts as odd.
                uint32_t gone = k ? SNMPAPI_CONTEXT_INVALID : SNMPAPI_VBL_INVALID;
                if (err != gone && err != SNMPAPI_SESSION_INVALID)
                    ++odd;
            }
        }
    };
    std::thread a(freer, false), b(freer, true), c(freer, false);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(odd.load(), 0);
    int once = 0;
    for (auto& f : freed) {
        // At most one, not exactly one, because the close may end an object before any of the
        // frees gets to it.
        EXPECT_LE(f.load(), 1);
        once += f.load();
    }
    // The closing thread tries 1500 pairs before it closes, so some frees must have succeeded, its
    // own or another thread's.
    EXPECT_GT(once, 0);
    for (int i = 0; i < kCount; ++i) {
        // Whether a free or the close ended the object, its old handle must stay refused.
        EXPECT_EQ(SnmpFreeVbl(lists[i]), 0u);
        EXPECT_EQ(SnmpFreeContext(contexts[i]), 0u);
    }
    EXPECT_EQ(SnmpCleanup(), 1u);
}
