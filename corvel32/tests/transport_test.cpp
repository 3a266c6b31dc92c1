// Sending, retransmission, reply matching, cancel and close, against a
// responder that logs arrivals and drops or bends its answers; INFORMs from
// net-snmp's snmpinform to a listening entity.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"
#include "corvel32/winsnmp.h"
#include "platform/message.h"
#include "pump_util.h"
#include "testing/snmpd.h"
#include "testing/snmpresponder.h"

namespace {

using corvel32::test::PumpUntil;

using Clock = std::chrono::steady_clock;
using Answer = hvtest::SnmpResponder::Answer;

// One notification as a callback saw it. In these tests wParam is 0 for a received message and
// SNMPAPI_TL_TIMEOUT for a request given up, and lParam carries the request id. The time is taken
// inside the callback, so that schedules can be measured from sentAt.
struct Note {
    plat::WPARAM wParam;
    plat::LPARAM lParam;
    Clock::time_point at;
};

// Guards g_notes wherever this file touches it, so the tests need not know on which thread the
// library calls Record.
std::mutex g_lock;
std::vector<Note> g_notes;

// Ignores the session handle: notifications from sessions created with Record all land in the one
// list, which is why tests that count them clear it between rounds.
SNMPAPI_STATUS Record(HSNMP_SESSION, plat::HWND, plat::UINT, plat::WPARAM wParam,
                      plat::LPARAM lParam, void*) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_notes.push_back({wParam, lParam, Clock::now()});
    return SNMPAPI_SUCCESS;
}

// Returns a copy, so the lock is free again while the caller looks through it. Notes that arrive
// later are not in the copy.
std::vector<Note> Notes() {
    std::lock_guard<std::mutex> lock(g_lock);
    return g_notes;
}

// Whole milliseconds from a to b, cut towards zero (199.9 ms gives 199) and negative when b is the
// earlier one.
long Ms(Clock::time_point a, Clock::time_point b) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

// Gives each test a freshly started library, one session, and a destination entity on the
// responder's port. Tests choose the responder's behaviour first, then call Send and pump until
// the notes show the outcome.
class TransportTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(responder.Ok());
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_notes.clear();
        }
        ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
        // Must come before the entity and context are made, because the mode decides how their
        // strings are read and which SNMP version the entity gets.
        SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V2);
        SnmpSetRetransmitMode(SNMPAPI_ON);
        session = SnmpCreateSession(nullptr, 0, Record, nullptr);
        ASSERT_NE(session, 0u);
        dst = SnmpStrToEntity(session, "127.0.0.1");
        SnmpSetPort(dst, responder.Port());
        // The length 6 leaves out the terminating zero. The cast is there because smiOCTETS holds
        // a non-const pointer.
        smiOCTETS pub{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
        ctx = SnmpStrToContext(session, &pub);
        std::vector<uint32_t> ids = {1, 3, 6, 1, 2, 1, 1, 5, 0};
        smiOID name{static_cast<smiUINT32>(ids.size()), ids.data()};
        vbl = SnmpCreateVbl(session, &name, nullptr);
    }
    // Retransmission is turned on again here as well, since RetransmitOffRetryZeroAndCancel can
    // stop at a failed ASSERT while it is off. Handles that the tests leave open are left to
    // SnmpCleanup.
    void TearDown() override {
        SnmpSetRetransmitMode(SNMPAPI_ON);
        SnmpCleanup();
    }

    // Sends a GET; its request id.
    int32_t Send(uint32_t timeoutCs, uint32_t retry) {
        // The timeout is in hundredths of a second: 20 means 200 ms. Both values are stored on the
        // shared entity and stay in force until they are set again.
        SnmpSetTimeout(dst, timeoutCs);
        SnmpSetRetry(dst, retry);
        HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_GET, 0, 0, 0, vbl);
        smiINT32 id = 0;
        // The PDU was created with request id 0, which leaves the choice to the library, so the id
        // has to be read back to match notes and arrivals.
        SnmpGetPduData(pdu, nullptr, &id, nullptr, nullptr, nullptr);
        // Read before the send: no timer of this request can start earlier, so the lower bounds in
        // the tests hold however long the call takes.
        sentAt = Clock::now();
        EXPECT_EQ(SnmpSendMsg(session, 0, dst, ctx, pdu), 1u) << SnmpGetLastError(session);
        // Freed while the request may still be pending; later copies must not depend on this
        // handle.
        SnmpFreePdu(pdu);
        return id;
    }
    // Static, so that the captureless lambdas given to PumpUntil can call it. It takes a new
    // snapshot on each call.
    static size_t Count(plat::WPARAM w) {
        size_t n = 0;
        for (const Note& note : Notes())
            n += note.wParam == w;
        return n;
    }

    hvtest::SnmpResponder responder;
    HSNMP_SESSION session = 0;
    HSNMP_ENTITY dst = 0;
    HSNMP_CONTEXT ctx = 0;
    HSNMP_VBL vbl = 0;
    Clock::time_point sentAt;
};

TEST_F(TransportTest, RetransmissionSchedule) {
    responder.Configure(Answer::Silent, 0);
    struct Case {
        uint32_t timeoutCs, retry;
        long periodMs;
    } cases[] = {{20, 2, 200}, {20, 0, 200}, {5, 3, 100}, {15, 1, 150}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "T " << c.timeoutCs << " R " << c.retry);
        responder.Clear();
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_notes.clear();
        }
        int32_t id = Send(c.timeoutCs, c.retry);
        ASSERT_TRUE(PumpUntil([] { return Count(SNMPAPI_TL_TIMEOUT) > 0; }, 20000));
        std::vector<Note> notes = Notes();
        ASSERT_EQ(notes.size(), 1u);
        EXPECT_EQ(notes[0].lParam, id);
        long total = Ms(sentAt, notes[0].at);
        // The last copy also gets a full period to be answered. For T 20 R 2 the copies leave at
        // 0, 200 and 400 ms and the timeout is due at 600, which is 200 * 3.
        long expected = c.periodMs * long(c.retry + 1);
        EXPECT_GE(total, expected - 5);
        EXPECT_LT(total, expected + 1500);
        auto arrivals = responder.Arrivals();
        ASSERT_EQ(arrivals.size(), c.retry + 1);
        // Copy k leaves k periods after the first send: never sooner (a
        // loaded machine may deliver it later, and the responder may log the
        // one before it late, so gaps alone would not tell).
        for (size_t i = 0; i < arrivals.size(); ++i) {
            // For the third copy of the first case (i = 2) the allowed window is 395 to 1399 ms
            // after sentAt.
            long at = Ms(sentAt, arrivals[i].at);
            EXPECT_GE(at, c.periodMs * long(i) - 5) << i;
            EXPECT_LT(at, c.periodMs * long(i) + 1000) << i;
            EXPECT_EQ(arrivals[i].requestId, id);
        }
        // Nothing is queued for a timeout.
        HSNMP_ENTITY s, d;
        HSNMP_CONTEXT cx;
        HSNMP_PDU p;
        EXPECT_EQ(SnmpRecvMsg(session, &s, &d, &cx, &p), 0u);
        EXPECT_EQ(SnmpGetLastError(session), 8u);
    }
    EXPECT_EQ(corvel32::Engine()->PendingCount(), 0u);
}

TEST_F(TransportTest, ReplyAfterRetransmissionsSetsTheActualValues) {
    // The responder leaves the first two copies unanswered and answers the third.
    responder.Configure(Answer::Normal, 2);
    // Half a second apart, so that a slow answer does not meet a fourth copy.
    int32_t id = Send(50, 4);
    ASSERT_TRUE(PumpUntil([] { return Count(0) > 0; }, 20000));
    std::vector<Note> notes = Notes();
    EXPECT_EQ(notes[0].lParam, id);
    smiUINT32 policy = 0, actual = 0;
    SnmpGetRetry(dst, &policy, &actual);
    EXPECT_EQ(policy, 4u);
    EXPECT_EQ(actual, 2u);
    SnmpGetTimeout(dst, &policy, &actual);
    EXPECT_EQ(policy, 50u);
    // Two whole periods of 50 make 100. The comparison is exact, so the time the answer itself
    // took must not show in the value.
    EXPECT_EQ(actual, 100u);
    EXPECT_EQ(responder.Arrivals().size(), 3u);
    HSNMP_ENTITY s, d;
    HSNMP_CONTEXT cx;
    HSNMP_PDU p;
    ASSERT_EQ(SnmpRecvMsg(session, &s, &d, &cx, &p), 1u);
    smiINT type = 0;
    smiINT32 got = 0;
    SnmpGetPduData(p, &type, &got, nullptr, nullptr, nullptr);
    EXPECT_EQ(type, SNMP_PDU_RESPONSE);
    EXPECT_EQ(got, id);
    // No timeout follows, and no copy.
    PumpUntil([] { return false; }, 1200);
    EXPECT_EQ(Count(SNMPAPI_TL_TIMEOUT), 0u);
    // Copies left at about 0, 500 and 1000 ms. A fourth would be due at 1500, inside the 1200 ms
    // pumped after the reply.
    EXPECT_EQ(responder.Arrivals().size(), 3u);
}

TEST_F(TransportTest, RetransmittedCopiesAreWholeForSmallAndLargeMessages) {
    // A request keeps a short message inside its record and a long one
    // apart: the copy that gets the answer must be the message as sent.
    responder.Configure(Answer::Normal, 1);
    for (uint32_t names : {1u, 40u}) {
        SCOPED_TRACE(names);
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_notes.clear();
        }
        responder.Clear();
        std::vector<uint32_t> ids = {1, 3, 6, 1, 4, 1, 99999, 1, 2, 3, 0};
        smiOID name{static_cast<smiUINT32>(ids.size()), ids.data()};
        HSNMP_VBL big = SnmpCreateVbl(session, nullptr, nullptr);
        for (uint32_t i = 0; i < names; ++i) {
            // name points into ids, so this renames the next varbind in place; with 40 names the
            // last parts run from 0 to 39. The list has to hold copies, and ids must not be
            // resized here or name.ptr would dangle.
            ids.back() = i;
            smiVALUE null{};
            null.syntax = SNMP_SYNTAX_NULL;
            // Index 0 appends. Reading counts from 1, which is why SnmpGetVb below takes names as
            // the index of the last varbind.
            ASSERT_NE(SnmpSetVb(big, 0, &name, &null), 0u);
        }
        SnmpSetTimeout(dst, 30);
        SnmpSetRetry(dst, 3);
        HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_GET, 0, 0, 0, big);
        smiINT32 id = 0;
        SnmpGetPduData(pdu, nullptr, &id, nullptr, nullptr, nullptr);
        ASSERT_EQ(SnmpSendMsg(session, 0, dst, ctx, pdu), 1u) << SnmpGetLastError(session);
        SnmpFreePdu(pdu);
        // PDU and list are gone well before the second copy is due at 300 ms, so that copy can
        // only come from what the request kept for itself.
        SnmpFreeVbl(big);
        ASSERT_TRUE(PumpUntil([] { return Count(0) > 0; }, 20000));
        HSNMP_ENTITY s, d;
        HSNMP_CONTEXT cx;
        HSNMP_PDU p;
        ASSERT_EQ(SnmpRecvMsg(session, &s, &d, &cx, &p), 1u);
        smiINT32 got = 0;
        HSNMP_VBL echoed = 0;
        SnmpGetPduData(p, nullptr, &got, nullptr, nullptr, &echoed);
        EXPECT_EQ(got, id);
        EXPECT_EQ(SnmpCountVbl(echoed), names);
        smiOID last{};
        smiVALUE value{};
        ASSERT_EQ(SnmpGetVb(echoed, names, &last, &value), 1u);
        ASSERT_EQ(last.len, ids.size());
        EXPECT_EQ(last.ptr[last.len - 1], names - 1);
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &last);
        SnmpFreeVbl(echoed);
        SnmpFreePdu(p);
        SnmpFreeEntity(s);
        SnmpFreeEntity(d);
        SnmpFreeContext(cx);
        auto arrivals = responder.Arrivals();
        // The first copy is dropped and the second answered. A slow answer may let a third one
        // out, so the count is only a minimum.
        ASSERT_GE(arrivals.size(), 2u);
        EXPECT_EQ(arrivals[1].requestId, id);
    }
}

TEST_F(TransportTest, RetransmitOffRetryZeroAndCancel) {
    responder.Configure(Answer::Silent, 0);
    ASSERT_EQ(SnmpSetRetransmitMode(SNMPAPI_OFF), 1u);
    // With retransmission on, this would give four copies and a timeout after 400 ms; the 800 ms
    // of pumping below covers both.
    Send(10, 3);
    PumpUntil([] { return false; }, 800);
    EXPECT_EQ(responder.Arrivals().size(), 1u);
    EXPECT_EQ(Count(SNMPAPI_TL_TIMEOUT), 0u) << "no timeout without retransmission";
    ASSERT_EQ(SnmpSetRetransmitMode(SNMPAPI_ON), 1u);

    responder.Clear();
    int32_t id = Send(20, 3);
    // The first copy must have arrived before the cancel, so that exactly one arrival can be
    // expected afterwards.
    ASSERT_TRUE(responder.WaitArrivals(1, 5000));
    ASSERT_EQ(SnmpCancelMsg(session, id), 1u);
    ASSERT_EQ(SnmpCancelMsg(session, id + 1000), 1u) << "no pending request is no error";
    // Uncancelled, the request would time out at 4 * 200 = 800 ms, well inside this wait.
    PumpUntil([] { return false; }, 1200);
    EXPECT_EQ(responder.Arrivals().size(), 1u);
    EXPECT_EQ(Count(SNMPAPI_TL_TIMEOUT), 0u);
    EXPECT_EQ(corvel32::Engine()->PendingCount(), 0u);
}

TEST_F(TransportTest, CloseWithRequestsPending) {
    responder.Configure(Answer::Silent, 0);
    for (int i = 0; i < 20; ++i)
        Send(20, 2);
    EXPECT_EQ(corvel32::Engine()->PendingCount(), 20u);
    ASSERT_EQ(SnmpClose(session), 1u);
    EXPECT_EQ(corvel32::Engine()->PendingCount(), 0u) << "the timers are gone";
    // Datagrams already on their way still arrive; then nothing more.
    PumpUntil([] { return false; }, 300);
    // Taken as a baseline instead of a fixed 20, because a slow run may send some second copies
    // before the close. The requests would have timed out at 600 ms, so the next wait would show a
    // timer left behind.
    size_t copies = responder.Arrivals().size();
    EXPECT_GE(copies, 20u);
    PumpUntil([] { return false; }, 1000);
    EXPECT_EQ(Count(SNMPAPI_TL_TIMEOUT), 0u);
    EXPECT_EQ(responder.Arrivals().size(), copies);
}

// A datagram that the system refuses at once (broadcast without
// SO_BROADCAST) fails the send itself: no request is left pending, and no
// time-out comes later.
TEST_F(TransportTest, ASendRefusedAtOnceFailsTheCallAndLeavesNothingPending) {
    HSNMP_ENTITY all = SnmpStrToEntity(session, "255.255.255.255");
    ASSERT_NE(all, 0u);
    SnmpSetTimeout(all, 10);
    SnmpSetRetry(all, 1);
    HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_GET, 0, 0, 0, vbl);
    EXPECT_EQ(SnmpSendMsg(session, 0, all, ctx, pdu), 0u);
    EXPECT_EQ(SnmpGetLastError(session), static_cast<uint32_t>(SNMPAPI_TL_RESOURCE_ERROR));
    EXPECT_EQ(corvel32::Engine()->PendingCount(), 0u);
    PumpUntil([] { return false; }, 400);
    EXPECT_EQ(Count(SNMPAPI_TL_TIMEOUT), 0u);
    // A failed send leaves the PDU with the caller, just as a successful one does in Send.
    SnmpFreePdu(pdu);
    SnmpFreeEntity(all);
}

TEST_F(TransportTest, OnlyTheRightIdAndCommunityEndARequest) {
    for (Answer a : {Answer::WrongId, Answer::WrongCommunity}) {
        SCOPED_TRACE(static_cast<int>(a));
        responder.Configure(a, 0);
        responder.Clear();
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_notes.clear();
        }
        int32_t id = Send(20, 1);
        ASSERT_TRUE(PumpUntil([] { return Count(SNMPAPI_TL_TIMEOUT) > 0; }, 20000));
        // Retry 1 gives two copies, and each gets a bent reply: two notes with wParam 0, then the
        // timeout.
        EXPECT_EQ(responder.Arrivals().size(), 2u) << "the retransmission went on";
        // The bent replies are still delivered as received messages.
        EXPECT_EQ(Count(0), 2u);
        for (int k = 0; k < 2; ++k) {
            HSNMP_ENTITY s, d;
            HSNMP_CONTEXT cx;
            HSNMP_PDU p;
            ASSERT_EQ(SnmpRecvMsg(session, &s, &d, &cx, &p), 1u);
            smiINT32 got = 0;
            SnmpGetPduData(p, nullptr, &got, nullptr, nullptr, nullptr);
            // With WrongCommunity the id does match and the request still ran to its timeout, so
            // the id alone is not enough. With WrongId the ids must differ.
            EXPECT_EQ(got == id, a == Answer::WrongCommunity);
        }
    }
    // An answer from another port of the agent's host ends the request.
    responder.Configure(Answer::OtherPort, 0);
    {
        std::lock_guard<std::mutex> lock(g_lock);
        g_notes.clear();
    }
    int32_t id = Send(20, 2);
    ASSERT_TRUE(PumpUntil([] { return Count(0) > 0; }, 20000));
    EXPECT_EQ(Notes()[0].lParam, id);
    // Unanswered, the request would time out at 3 * 200 = 600 ms.
    PumpUntil([] { return false; }, 900);
    EXPECT_EQ(Count(SNMPAPI_TL_TIMEOUT), 0u);
}

TEST_F(TransportTest, InformToAListeningEntityIsAnswered) {
    HSNMP_ENTITY listener = SnmpStrToEntity(session, "127.0.0.1");
    uint16_t port;
    {
        // The probe's destructor runs at the end of this block, so the port is free again before
        // SnmpListen needs it.
        hvtest::UdpReceiver probe; // a free port, released for the entity
        port = probe.Port();
    }
    SnmpSetPort(listener, port);
    ASSERT_EQ(SnmpListen(listener, 1), 1u) << SnmpGetLastError(session);
    std::vector<std::string> env = {"MIBS=", "MIBDIRS=/nonexistent", "SNMPCONFPATH=/nonexistent",
                                    "SNMP_PERSISTENT_DIR=" + testing::TempDir() + "c32persist"};
    // -2 means that snmpinform has not finished yet.
    std::atomic<int> exitCode{-2};
    // snmpinform blocks until it is answered, and the answer needs this thread to pump, so the
    // program runs on a thread of its own. The lambda captures locals by reference, hence the join
    // before they go.
    std::thread inform([&] {
        auto r = hvtest::RunProgram({"snmpinform", "-v2c", "-c", "public", "-r", "0", "-t", "5",
                                     "-On", "127.0.0.1:" + std::to_string(port), "12345",
                                     "1.3.6.1.6.3.1.1.5.1"},
                                    env, 20000);
        exitCode = r.exitCode;
    });
    ASSERT_TRUE(PumpUntil([] { return Count(0) > 0; }, 20000));
    HSNMP_ENTITY s, d;
    HSNMP_CONTEXT cx;
    HSNMP_PDU p;
    ASSERT_EQ(SnmpRecvMsg(session, &s, &d, &cx, &p), 1u);
    EXPECT_EQ(d, listener) << "the listening entity is the destination";
    smiINT type = 0;
    SnmpGetPduData(p, &type, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(type, SNMP_PDU_INFORM);
    // The test never sends a response itself: the library has to answer the INFORM. Pumping goes
    // on until the program has ended.
    PumpUntil([&] { return exitCode != -2; }, 20000);
    inform.join();
    EXPECT_EQ(exitCode, 0) << "snmpinform got its answer";
    ASSERT_EQ(SnmpListen(listener, 0), 1u);
    EXPECT_EQ(SnmpFreeEntity(listener), 1u);
}

} // namespace

namespace {

std::atomic<int> g_closedInCallback{0};

// Closes the session from inside its own callback and counts only closes that succeed, so a second
// callback for the closed session would not raise the count by itself.
SNMPAPI_STATUS CloseOnReply(HSNMP_SESSION session, plat::HWND, plat::UINT, plat::WPARAM wParam,
                            plat::LPARAM, void*) {
    if (wParam == 0 && SnmpClose(session))
        ++g_closedInCallback;
    return SNMPAPI_SUCCESS;
}

} // namespace

TEST_F(TransportTest, CallbackClosesItsOwnSession) {
    // A burst of replies arrives; the first callback closes the session
    // while its socket is still delivering the rest.
    responder.Configure(Answer::Normal, 0);
    g_closedInCallback = 0;
    // A second session beside the fixture's, which stays open and is used at the end to show that
    // the library still works.
    HSNMP_SESSION s = SnmpCreateSession(nullptr, 0, CloseOnReply, nullptr);
    ASSERT_NE(s, 0u);
    HSNMP_ENTITY d = SnmpStrToEntity(s, "127.0.0.1");
    SnmpSetPort(d, responder.Port());
    smiOCTETS pub{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
    HSNMP_CONTEXT c = SnmpStrToContext(s, &pub);
    std::vector<uint32_t> ids = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    smiOID name{static_cast<smiUINT32>(ids.size()), ids.data()};
    HSNMP_VBL l = SnmpCreateVbl(s, &name, nullptr);
    HSNMP_PDU p = SnmpCreatePdu(s, SNMP_PDU_GET, 0, 0, 0, l);
    for (int i = 0; i < 20; ++i) {
        // One PDU serves all 20 sends. Its id is set back to 0 before each, the value that leaves
        // the choice to the library.
        smiINT32 zero = 0;
        SnmpSetPduData(p, nullptr, &zero, nullptr, nullptr, nullptr);
        ASSERT_EQ(SnmpSendMsg(s, 0, d, c, p), 1u);
    }
    // Waiting for all 20 requests before the first PumpUntil lets the replies gather, so that the
    // close falls in the middle of a burst.
    ASSERT_TRUE(responder.WaitArrivals(20, 10000));
    ASSERT_TRUE(PumpUntil([] { return g_closedInCallback > 0; }, 10000));
    PumpUntil([] { return false; }, 300);
    EXPECT_EQ(g_closedInCallback, 1);
    EXPECT_EQ(SnmpClose(s), 0u);
    // Asked with session 0, because s is no longer a valid handle.
    EXPECT_EQ(SnmpGetLastError(0), 13u);
    // The library goes on for the other session.
    responder.Clear();
    Send(20, 1);
    EXPECT_TRUE(PumpUntil([] { return Count(0) > 0; }, 10000));
}
