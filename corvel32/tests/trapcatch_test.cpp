// The trap path inside one process: the checks on a record from the
// dispatcher, one decode, and delivery of a copy to every session that asked,
// filtered by its registrations. Captured snmptrap datagrams as input.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "alertd32/traplink.h"
#include "api.h"
#include "platform/message.h"
#include "trap.h"

using namespace corvel32;

namespace {

std::vector<uint8_t> DataFile(const char* name) {
    std::ifstream f(std::string(std::getenv("CORVEL32_TEST_DATA")) + "/" + name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

std::vector<uint8_t> Record(const std::vector<uint8_t>& datagram) {
    std::vector<uint8_t> r(alertd32::kTrapHeaderSize + datagram.size());
    uint8_t src[16], local[16];
    alertd32::MakeWinSockAddrIPv4(src, htonl(0x7F000001), htons(40123));
    alertd32::MakeWinSockAddrIPv4(local, htonl(0x7F000001), htons(162));
    alertd32::BuildTrapHeader(r.data(), src, local, static_cast<uint32_t>(datagram.size()));
    std::copy(datagram.begin(), datagram.end(), r.begin() + alertd32::kTrapHeaderSize);
    return r;
}

SNMPAPI_STATUS Ignore(HSNMP_SESSION, plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM, void*) {
    return SNMPAPI_SUCCESS;
}

class TrapCatch : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr));
        SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V2);
        m_decoder = CSnmpSession::Create<CApiSession>();
        ASSERT_TRUE(m_decoder);
        ASSERT_EQ(0u, m_decoder->Open(HV_SNMP_NOTIFY_CALLBACK, 0, 0));
    }
    void TearDown() override {
        m_decoder->Teardown();
        m_decoder = CRef<CApiSession>();
        SnmpCleanup();
    }
    HSNMP_SESSION Open() { return SnmpCreateSession(nullptr, 1, Ignore, nullptr); }
    // Registers without a dispatcher: the filters are what is tested here.
    static uint32_t Register(HSNMP_SESSION h, HSNMP_ENTITY src, HSNMP_CONTEXT ctx,
                             const smiOID* oid) {
        CRef<CSnmpSession> s = LookupHandle<CSnmpSession>(h);
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        return static_cast<CApiSession*>(s.get())->Register(src, 0, ctx, oid, 1);
    }
    static size_t Queued(HSNMP_SESSION h) {
        CRef<CSnmpSession> s = LookupHandle<CSnmpSession>(h);
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        return static_cast<CApiSession*>(s.get())->QueueCount();
    }
    // The type and snmpTrapOID.0 of the next trap, freeing it; type 0 when none.
    static std::pair<int, std::string> Take(HSNMP_SESSION h, std::string* ctxText = nullptr) {
        HSNMP_ENTITY src, dst;
        HSNMP_CONTEXT ctx;
        HSNMP_PDU pdu;
        if (!SnmpRecvMsg(h, &src, &dst, &ctx, &pdu))
            return {0, ""};
        smiINT type = 0;
        HSNMP_VBL vbl = 0;
        SnmpGetPduData(pdu, &type, nullptr, nullptr, nullptr, &vbl);
        std::string trapOid;
        smiOID name{};
        smiVALUE value{};
        if (SnmpGetVb(vbl, 2, &name, &value) && value.syntax == SNMP_SYNTAX_OID) {
            char text[512] = "";
            SnmpOidToStr(&value.value.oid, sizeof text, text);
            trapOid = text;
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &value.value.oid);
        }
        SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
        if (ctxText) {
            smiOCTETS o{};
            SnmpContextToStr(ctx, &o);
            ctxText->assign(reinterpret_cast<const char*>(o.ptr), o.len);
            SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &o);
        }
        SnmpFreeVbl(vbl);
        SnmpFreePdu(pdu);
        SnmpFreeEntity(src);
        SnmpFreeEntity(dst);
        SnmpFreeContext(ctx);
        return {type, trapOid};
    }

    struct CallbackCount {
        int calls = 0;
        int taken = 0;
    };
    // A callback session's reader: one message per callback.
    static SNMPAPI_STATUS TakeOne(HSNMP_SESSION s, plat::HWND, plat::UINT, plat::WPARAM,
                                  plat::LPARAM, void* data) {
        auto* c = static_cast<CallbackCount*>(data);
        ++c->calls;
        c->taken += Take(s).first != 0 ? 1 : 0;
        return SNMPAPI_SUCCESS;
    }

    CRef<CApiSession> m_decoder;
};

} // namespace

TEST_F(TrapCatch, RecordsAreCheckedBeforeAnythingIsDecoded) {
    HSNMP_SESSION a = Open();
    ASSERT_EQ(0u, Register(a, 0, 0, nullptr));
    const auto good = Record(DataFile("trap-v2c-request.bin"));
    ASSERT_GT(good.size(), 60u);
    struct Case {
        const char* what;
        std::vector<uint8_t> rec;
        bool taken;
    };
    auto with = [&](size_t off, uint32_t v) {
        auto r = good;
        alertd32::PutU32(r.data() + off, v);
        return r;
    };
    const uint32_t n = static_cast<uint32_t>(good.size() - 56);
    std::vector<Case> cases = {
        {"a trap", good, true},
        {"55 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 55), false},
        {"n past the end", with(48, n + 1), false},
        {"total past the end", with(4, static_cast<uint32_t>(good.size() + 1)), false},
        {"n near 2^32", with(48, 0xFFFFFFF0u), false},
        {"wrong magic", with(0, 0x12321099), false},
        {"cut short", std::vector<uint8_t>(good.begin(), good.end() - 1), false},
        {"56 bytes, n = 0: taken, nothing to decode", Record({}), false},
        {"not SNMP", Record({0x30, 0x03, 0x02, 0x01}), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.taken, ProcessTrapRecord(m_decoder.get(), c.rec.data(), c.rec.size()))
            << c.what;
        EXPECT_EQ(c.taken ? 1u : 0u, Queued(a)) << c.what;
        if (c.taken) {
            EXPECT_EQ(SNMP_PDU_TRAP, Take(a).first) << c.what;
        }
    }
    // The empty packet passes the record check; only its decode fails.
    auto empty = Record({});
    uint32_t len = 1;
    EXPECT_TRUE(alertd32::CheckTrapPacket(empty.data(), empty.size(), &len));
    EXPECT_EQ(0u, len);
    // Nothing is left in the decoding session.
    std::lock_guard<CRecursiveLock> lock(m_decoder->m_lock);
    EXPECT_EQ(0u, m_decoder->ObjectCount(TAG_PDU));
    EXPECT_EQ(0u, m_decoder->ObjectCount(TAG_ENTITY));
}

TEST_F(TrapCatch, EverySessionThatAskedGetsItsOwnCopyThroughItsFilters) {
    HSNMP_SESSION all1 = Open(), all2 = Open(), none = Open();
    HSNMP_SESSION other = Open(), linkDown = Open(), elsewhere = Open(), fromHere = Open();
    ASSERT_EQ(0u, Register(all1, 0, 0, nullptr));
    ASSERT_EQ(0u, Register(all2, 0, 0, nullptr));
    smiOCTETS oth{5, reinterpret_cast<smiLPBYTE>(const_cast<char*>("other"))};
    ASSERT_EQ(0u, Register(other, 0, SnmpStrToContext(other, &oth), nullptr));
    smiOID ld{};
    ASSERT_TRUE(SnmpStrToOid("1.3.6.1.6.3.1.1.5.3", &ld));
    ASSERT_EQ(0u, Register(linkDown, 0, 0, &ld));
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &ld);
    ASSERT_EQ(0u, Register(elsewhere, SnmpStrToEntity(elsewhere, "10.1.2.3"), 0, nullptr));
    ASSERT_EQ(0u, Register(fromHere, SnmpStrToEntity(fromHere, "127.0.0.1"), 0, nullptr));

    // An SNMPv1 linkDown in the SNMPv2 form.
    auto v1 = Record(DataFile("trap-v1-linkdown-request.bin"));
    ASSERT_TRUE(ProcessTrapRecord(m_decoder.get(), v1.data(), v1.size()));
    for (HSNMP_SESSION s : {all1, all2, linkDown, fromHere}) {
        auto [type, oid] = Take(s);
        EXPECT_EQ(SNMP_PDU_TRAP, type);
        EXPECT_EQ("1.3.6.1.6.3.1.1.5.3", oid);
    }
    for (HSNMP_SESSION s : {none, other, elsewhere})
        EXPECT_EQ(0u, Queued(s));

    // Both copies are objects of their own sessions: freeing one session's
    // leaves the other's intact.
    auto v2 = Record(DataFile("trap-v2c-request.bin"));
    ASSERT_TRUE(ProcessTrapRecord(m_decoder.get(), v2.data(), v2.size()));
    HSNMP_ENTITY s1, d1, s2, d2;
    HSNMP_CONTEXT c1, c2;
    HSNMP_PDU p1, p2;
    ASSERT_TRUE(SnmpRecvMsg(all1, &s1, &d1, &c1, &p1));
    ASSERT_TRUE(SnmpRecvMsg(all2, &s2, &d2, &c2, &p2));
    EXPECT_NE(p1, p2);
    SnmpClose(all1);
    smiINT type = 0;
    EXPECT_FALSE(SnmpGetPduData(p1, &type, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(SnmpGetPduData(p2, &type, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(SNMP_PDU_TRAP, type);
    EXPECT_EQ(0u, Queued(other));
    SnmpClose(all2);
    for (HSNMP_SESSION s : {none, other, linkDown, elsewhere, fromHere})
        SnmpClose(s);
}

// A session that takes traps alone gets each one decoded straight into its
// own objects: the same trap, type and community as beside another session,
// its filters still applied, and a record that does not decode still
// refused with nothing queued.
TEST_F(TrapCatch, ASessionAloneGetsTheSameTrapThroughItsFilters) {
    auto v1 = Record(DataFile("trap-v1-linkdown-request.bin"));
    HSNMP_SESSION alone = Open();
    smiOID ld{};
    ASSERT_TRUE(SnmpStrToOid("1.3.6.1.6.3.1.1.5.3", &ld));
    ASSERT_EQ(0u, Register(alone, 0, 0, &ld));
    SnmpFreeDescriptor(SNMP_SYNTAX_OID, &ld);
    ASSERT_TRUE(ProcessTrapRecord(m_decoder.get(), v1.data(), v1.size()));
    std::string aloneCtx;
    const auto aloneGot = Take(alone, &aloneCtx);
    EXPECT_EQ(SNMP_PDU_TRAP, aloneGot.first);
    EXPECT_EQ("1.3.6.1.6.3.1.1.5.3", aloneGot.second);

    // Beside a second session, through the shared decoding: the same.
    HSNMP_SESSION beside = Open();
    ASSERT_EQ(0u, Register(beside, 0, 0, nullptr));
    ASSERT_TRUE(ProcessTrapRecord(m_decoder.get(), v1.data(), v1.size()));
    std::string besideCtx, aloneCtx2;
    EXPECT_EQ(aloneGot, Take(beside, &besideCtx));
    EXPECT_EQ(aloneGot, Take(alone, &aloneCtx2));
    EXPECT_EQ(aloneCtx, besideCtx);
    EXPECT_EQ(aloneCtx, aloneCtx2);
    SnmpClose(beside);

    // Alone again, with a filter the trap does not pass.
    HSNMP_SESSION other = Open();
    smiOCTETS oth{5, reinterpret_cast<smiLPBYTE>(const_cast<char*>("other"))};
    ASSERT_EQ(0u, Register(other, 0, SnmpStrToContext(other, &oth), nullptr));
    SnmpClose(alone);
    ASSERT_TRUE(ProcessTrapRecord(m_decoder.get(), v1.data(), v1.size()));
    EXPECT_EQ(0u, Queued(other));

    // A record whose message does not decode.
    auto bad = v1;
    bad[alertd32::kTrapHeaderSize] = 0x04;
    EXPECT_FALSE(ProcessTrapRecord(m_decoder.get(), bad.data(), bad.size()));
    EXPECT_EQ(0u, Queued(other));
    SnmpClose(other);
    // Nothing was left behind on the decoding session.
    std::lock_guard<CRecursiveLock> lock(m_decoder->m_lock);
    EXPECT_EQ(0u, m_decoder->ObjectCount(TAG_PDU));
}

// Records read together from the link go to the sessions in order; one
// that is refused or does not decode holds up none of the rest, for a
// session alone and for two sessions alike.
TEST_F(TrapCatch, ABatchOfRecordsIsTakenInOrderPastTheOnesRefused) {
    const auto v1 = Record(DataFile("trap-v1-linkdown-request.bin"));
    const auto v2 = Record(DataFile("trap-v2c-request.bin"));
    auto bad = v1;
    bad[alertd32::kTrapHeaderSize] = 0x04;
    const std::vector<uint8_t> cut(v2.begin(), v2.begin() + 55);
    const uint8_t* recs[] = {v1.data(), bad.data(), v2.data(), cut.data(), v1.data()};
    const size_t sizes[] = {v1.size(), bad.size(), v2.size(), cut.size(), v1.size()};

    HSNMP_SESSION a = Open();
    ASSERT_EQ(0u, Register(a, 0, 0, nullptr));
    ASSERT_TRUE(ProcessTrapRecord(m_decoder.get(), v2.data(), v2.size()));
    const std::vector<std::string> want = {"1.3.6.1.6.3.1.1.5.3", Take(a).second,
                                           "1.3.6.1.6.3.1.1.5.3"};
    auto takeAll = [](HSNMP_SESSION s) {
        std::vector<std::string> got;
        for (auto t = Take(s); t.first != 0; t = Take(s))
            got.push_back(t.second);
        return got;
    };
    EXPECT_EQ(3u, ProcessTrapRecords(m_decoder.get(), recs, sizes, std::size(recs)));
    EXPECT_EQ(want, takeAll(a));

    HSNMP_SESSION b = Open();
    ASSERT_EQ(0u, Register(b, 0, 0, nullptr));
    EXPECT_EQ(3u, ProcessTrapRecords(m_decoder.get(), recs, sizes, std::size(recs)));
    EXPECT_EQ(want, takeAll(a));
    EXPECT_EQ(want, takeAll(b));
    SnmpClose(a);
    SnmpClose(b);
    std::lock_guard<CRecursiveLock> lock(m_decoder->m_lock);
    EXPECT_EQ(0u, m_decoder->ObjectCount(TAG_PDU));
}

namespace {

plat::LRESULT QuietProc(plat::HWND h, plat::UINT m, plat::WPARAM w, plat::LPARAM l) {
    return plat::DefWindowProc(h, m, w, l);
}

// Takes this thread's notifications for wnd; how many there were.
int TakeNotifications(plat::HWND wnd, plat::UINT msg) {
    int n = 0;
    plat::MSG m;
    while (plat::PeekMessage(&m, wnd, msg, msg, plat::PM_REMOVE)) {
        EXPECT_EQ(0u, m.wParam);
        EXPECT_EQ(0, m.lParam);
        ++n;
    }
    return n;
}

} // namespace

// A window session whose reader never comes holds one notification however
// many traps wait; its queue stops at its limit and counts the rest, while a
// callback session beside it gets every trap. Read back one message per
// notification, the window session still yields every queued trap.
TEST_F(TrapCatch, OneNotificationAtATimeAndAFullQueueStallsNobody) {
    constexpr plat::UINT kMsg = plat::WM_USER + 5;
    plat::WNDCLASS wc{};
    wc.lpfnWndProc = QuietProc;
    wc.lpszClassName = "trapcatch test window";
    plat::RegisterClass(&wc);
    plat::HWND wnd = plat::CreateWindowEx(0, wc.lpszClassName, "", 0, 0, 0, 0, 0, nullptr, nullptr,
                                          nullptr, nullptr);
    ASSERT_TRUE(wnd);
    HSNMP_SESSION slow = SnmpOpen(wnd, kMsg);
    CallbackCount count;
    HSNMP_SESSION quick = SnmpCreateSession(nullptr, 0, TakeOne, &count);
    ASSERT_TRUE(slow && quick);
    ASSERT_EQ(0u, Register(slow, 0, 0, nullptr));
    ASSERT_EQ(0u, Register(quick, 0, 0, nullptr));

    const auto rec = Record(DataFile("trap-v2c-request.bin"));
    auto deliver = [&](size_t n) {
        for (size_t i = 0; i < n; ++i)
            ASSERT_TRUE(ProcessTrapRecord(m_decoder.get(), rec.data(), rec.size()));
    };
    // A few, then past the limit.
    deliver(5);
    EXPECT_EQ(1, TakeNotifications(wnd, kMsg));
    EXPECT_EQ(5u, Queued(slow));
    const size_t extra = 7;
    deliver(CApiSession::kQueueLimit - 5 + extra);
    EXPECT_EQ(0, TakeNotifications(wnd, kMsg)); // the first is still the one on its way
    EXPECT_EQ(CApiSession::kQueueLimit, Queued(slow));
    {
        CRef<CSnmpSession> s = LookupHandle<CSnmpSession>(slow);
        std::lock_guard<CRecursiveLock> lock(s->m_lock);
        EXPECT_EQ(extra, static_cast<CApiSession*>(s.get())->Dropped());
    }
    const int total = static_cast<int>(CApiSession::kQueueLimit + extra);
    EXPECT_EQ(total, count.calls);
    EXPECT_EQ(total, count.taken);

    // One SnmpRecvMsg per notification, as the notification was taken
    // above: each one that leaves a trap behind brings the next.
    size_t taken = 0;
    auto takeOne = [&] {
        auto [type, oid] = Take(slow);
        EXPECT_EQ(SNMP_PDU_TRAP, type);
        EXPECT_FALSE(oid.empty());
        taken += type == SNMP_PDU_TRAP ? 1 : 0;
    };
    takeOne();
    for (int n; (n = TakeNotifications(wnd, kMsg)) > 0;) {
        ASSERT_EQ(1, n);
        takeOne();
    }
    EXPECT_EQ(CApiSession::kQueueLimit, taken);
    EXPECT_EQ(0u, Queued(slow));

    // Emptied, the next trap is announced again.
    deliver(1);
    EXPECT_EQ(1, TakeNotifications(wnd, kMsg));
    takeOne();
    EXPECT_EQ(0, TakeNotifications(wnd, kMsg));
    EXPECT_EQ(0, Take(slow).first);

    SnmpClose(slow);
    SnmpClose(quick);
    plat::DestroyWindow(wnd);
}

TEST(SystemBridge, AbsentOnThisSystem) {
    HvRfc1157VarBindList* list = nullptr;
    smiUINT32 status = 0, index = 0;
    // Not started: 18; started: 1022 before the session is looked at.
    for (uint32_t want : {18u, 1022u}) {
        if (want == 1022u) {
            ASSERT_TRUE(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr));
        }
        EXPECT_EQ(0u, HvSnmpConvertMsRfc1157VblToWinSnmpVbl(4242, list));
        EXPECT_EQ(want, SnmpGetLastError(0));
        EXPECT_EQ(0u, HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(4242, 1, list, &status, &index));
        EXPECT_EQ(want, SnmpGetLastError(0));
        EXPECT_EQ(0u, HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(4242, 1, list, &status, &index));
        EXPECT_EQ(want, SnmpGetLastError(0));
    }
    // A session for the system service cannot be had either.
    EXPECT_EQ(0u, SnmpOpenEx(HV_SNMP_NOTIFY_NONE, 0, 0));
    EXPECT_EQ(1022u, SnmpGetLastError(0));
    SnmpCleanup();
}

TEST(PipeRecord, MessageAt20Or24) {
    const std::vector<uint8_t> msg = {0x30, 0x06, 0x02, 0x01, 0x01, 0x04, 0x01, 'p'};
    auto at = [&](size_t off, const std::vector<uint8_t>& m) {
        std::vector<uint8_t> r(off, 0xEE);
        r.insert(r.end(), m.begin(), m.end());
        return r;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> rec;
        size_t want;
    } cases[] = {
        {"at 20", at(20, msg), 20},
        {"at 24", at(24, msg), 24},
        {"20 bytes only", std::vector<uint8_t>(20, 0), 0},
        {"trailing byte",
         [&] {
             auto r = at(20, msg);
             r.push_back(0);
             return r;
         }(),
         0},
        {"negative version", at(20, {0x30, 0x03, 0x02, 0x01, 0xFF}), 0},
        {"not a SEQUENCE", at(20, {0x31, 0x03, 0x02, 0x01, 0x00}), 0},
        {"no INTEGER first", at(20, {0x30, 0x03, 0x04, 0x01, 0x00}), 0},
        {"length past the end", at(20, {0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x02, 0x01, 0x00}), 0},
        {"five length bytes", at(24, {0x30, 0x85, 0, 0, 0, 0, 3, 0x02, 0x01, 0x00}), 0},
        {"long form length", at(24, {0x30, 0x81, 0x03, 0x02, 0x01, 0x00}), 24},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, LocatePipeMessage(c.rec.data(), c.rec.size())) << c.what;
    EXPECT_EQ(0u, LocatePipeMessage(nullptr, 40));
}
