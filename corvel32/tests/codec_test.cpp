// The BER codec and SNMP message coding: value encodings, every PDU type in
// SNMPv1 and SNMPv2c, the trap mapping both ways, the size limit and the
// datagrams that must be refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "ber.h"
#include "message_util.h"
#include "session.h"

using namespace corvel32;
using namespace corvel32::test;

namespace {

// An independent forward TLV builder for the expected bytes.
Bytes Len(size_t n) {
    // Takes the shortest form: 127 gives 7F, 200 gives 81 C8 and 300 gives 82 01 2C. Two length
    // bytes are the most it writes, so n must stay below 65,536.
    if (n < 128)
        return {static_cast<uint8_t>(n)};
    if (n < 256)
        return {0x81, static_cast<uint8_t>(n)};
    return {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}
// The parts are joined first and the length is taken from the result. Nested calls therefore build
// a whole message from the inside out, with every outer length right even when the content is
// deliberately wrong.
Bytes TLV(uint8_t tag, std::initializer_list<Bytes> parts) {
    Bytes content;
    for (const Bytes& p : parts)
        content.insert(content.end(), p.begin(), p.end());
    Bytes out{tag};
    Bytes l = Len(content.size());
    out.insert(out.end(), l.begin(), l.end());
    out.insert(out.end(), content.begin(), content.end());
    return out;
}
Bytes Str(const std::string& s) {
    return Bytes(s.begin(), s.end());
}
Bytes Int(int32_t v) { // shortest two's complement, written the slow way
    Bytes b;
    int64_t x = v;
    // Bytes are put in front until what is left of x is pure sign and the top bit of the first
    // byte agrees with it. For 128 the first byte is 80 and x is 0, but the top bit is set, so a
    // 00 follows in front: 02 02 00 80. For -129 the first byte 7F needs an FF in the same way.
    // The body runs once at least, so 0 gets its one byte.
    do {
        b.insert(b.begin(), static_cast<uint8_t>(x & 0xFF));
        x >>= 8;
    } while (!((x == 0 && !(b[0] & 0x80)) || (x == -1 && (b[0] & 0x80))));
    return TLV(0x02, {b});
}
Bytes OidBytes(std::vector<uint32_t> ids) {
    Bytes c;
    // Base-128, most significant group first, with the high bit on all groups but the last. 180
    // gives 34 for the low seven bits and 81 for the rest, so 81 34.
    auto put = [&](uint64_t v) {
        Bytes g{static_cast<uint8_t>(v & 0x7F)};
        for (v >>= 7; v; v >>= 7)
            g.insert(g.begin(), static_cast<uint8_t>(0x80 | (v & 0x7F)));
        c.insert(c.end(), g.begin(), g.end());
    };
    // The first two arcs share one number, 40 times the first plus the second: 1.3 gives 43, or
    // 2B, and 2.100 gives 180, which already needs two bytes. The sum is made in 64 bits so that a
    // large second arc can't wrap. An empty list gives 06 00.
    if (ids.size() >= 2)
        put(uint64_t(ids[0]) * 40 + ids[1]);
    else if (ids.size() == 1)
        put(uint64_t(ids[0]) * 40);
    for (size_t i = 2; i < ids.size(); ++i)
        put(ids[i]);
    return TLV(0x06, {c});
}
// Digits are taken in pairs and spaces may stand only between pairs, not inside one.
Bytes Hex(const char* s) {
    Bytes b;
    for (const char* p = s; *p;) {
        if (*p == ' ') {
            ++p;
            continue;
        }
        b.push_back(static_cast<uint8_t>(std::stoul(std::string(p, 2), nullptr, 16)));
        p += 2;
    }
    return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint32_t> kSysDescr0 = {1, 3, 6, 1, 2, 1, 1, 1, 0};
// An SNMPv2 trap list must begin with sysUpTime.0 and snmpTrapOID.0, in this order.
// snmpTrapEnterprise.0, the last of these names, is optional and names the enterprise when the
// trap goes to SNMPv1.
const std::vector<uint32_t> kUpTime = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const std::vector<uint32_t> kTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const std::vector<uint32_t> kTrapEnt = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};

// Records the ids that the codec reports through the hook, so that a test can see both that a
// message was announced and that a trap was not.
class TestSession : public CSnmpSession {
public:
    std::vector<int32_t> replies;
    void OnReplyDecoded(int32_t id, const CSnmpContext*) override { replies.push_back(id); }
};

class CodecTest : public ::testing::Test {
protected:
    // Each test gets a fresh session, so a last error or a recorded id can't leak from one test
    // into the next through it. The thread's last error is not part of the session and has to be
    // reset by hand.
    void SetUp() override { s = CSnmpSession::Create<TestSession>(); }
    void TearDown() override { s->Close(); }

    CSnmpVbl* MakeList(const std::vector<VB>& vbs) { return test::MakeList(s.get(), vbs); }

    // Encodes a PDU to an entity of the translate mode; the error or 0.
    uint32_t Encode(uint32_t mode, int32_t type, int32_t reqId, int32_t a, int32_t b,
                    const std::vector<VB>& vbs, Bytes* out, bool* converted = nullptr,
                    uint32_t agentAddr = 0) {
        // Both entities get the same mode, since the codec is expected to stamp the version it
        // used on source and destination alike; that is checked below once the message is made.
        auto dst = s->CreateEntity(mode);
        auto src = s->CreateEntity(mode);
        auto ctx = s->CreateContext();
        ctx->Set(reinterpret_cast<const uint8_t*>("public"), 6);
        auto pdu = s->CreatePdu();
        auto vbl = MakeList(vbs);
        EXPECT_EQ(pdu->SetData(type, reqId, a, b, vbl->Id()), 0u);
        pdu->m_dwAgentAddr = agentAddr;
        smiOCTETS o{};
        bool conv = false;
        uint32_t err = 0;
        bool ok = s->m_codec.EncodeMessage(s.get(), {src, dst, ctx, pdu}, &o, &conv, &err);
        // The return value and the error code must tell the same story: true goes with 0 and false
        // with some error.
        EXPECT_EQ(ok, err == 0);
        if (ok) {
            // The encoder hands over a buffer that the caller has to release with free, so the
            // bytes are copied out first. On failure there is nothing to copy and out keeps its
            // old content.
            out->assign(o.ptr, o.ptr + o.len);
            std::free(o.ptr);
            int v = mode == SNMPAPI_UNTRANSLATED_V2 ? 2 : 1;
            EXPECT_EQ(dst->m_nProtocolVersion, v);
            EXPECT_EQ(src->m_nProtocolVersion, v);
        }
        if (converted)
            *converted = conv;
        return err;
    }

    Decoded Decode(const Bytes& msg) {
        Decoded d = DecodeMessage(s.get(), msg);
        // Checked for success alone, because some tests decode broken messages on purpose and look
        // at what is left in the list.
        if (d.err == 0) {
            EXPECT_TRUE(d.pduHoldsList);
        }
        return d;
    }

    CRef<TestSession> s;
};

// The size test comes first: with a tail longer than the message, msg.end() - tail.size() would
// point before its beginning.
bool EndsWith(const Bytes& msg, const Bytes& tail) {
    return msg.size() >= tail.size() &&
           std::equal(tail.begin(), tail.end(), msg.end() - tail.size());
}

} // namespace

TEST_F(CodecTest, ValueEncodings) {
    Bytes big(200, 0x5A);
    // These two force the longer length forms. 0xFFFFFFFF takes five bytes, and 1.3 takes one, so
    // 30 of them make 151 bytes (81 97) and 52 make 261 (82 01 05). With 32 and 54 sub-identifiers
    // both stay below the limit of 128.
    std::vector<uint32_t> oid151 = {1, 3}, oid261 = {1, 3};
    for (int i = 0; i < 30; ++i)
        oid151.push_back(0xFFFFFFFF);
    for (int i = 0; i < 52; ++i)
        oid261.push_back(0xFFFFFFFF);
    Bytes oid151Tlv = Cat({Hex("06 81 97 2B"), Bytes()});
    for (int i = 0; i < 30; ++i)
        oid151Tlv = Cat({oid151Tlv, Hex("8F FF FF FF 7F")});
    Bytes oid261Tlv = Hex("06 82 01 05 2B");
    for (int i = 0; i < 52; ++i)
        oid261Tlv = Cat({oid261Tlv, Hex("8F FF FF FF 7F")});
    // The pairs sit on both sides of each change in size. Unsigned types are written as signed
    // numbers too, so a set top bit costs a leading zero: Gauge32 127 is 7F but 255 is 00 FF, and
    // the largest Counter64 takes nine bytes.
    struct Case {
        Val val;
        Bytes tlv;
    } cases[] = {
        {I(SNMP_SYNTAX_INT, uint32_t(-1)), Hex("02 01 FF")},
        {I(SNMP_SYNTAX_INT, 0), Hex("02 01 00")},
        {I(SNMP_SYNTAX_INT, 127), Hex("02 01 7F")},
        {I(SNMP_SYNTAX_INT, 128), Hex("02 02 00 80")},
        {I(SNMP_SYNTAX_INT, uint32_t(-128)), Hex("02 01 80")},
        {I(SNMP_SYNTAX_INT, uint32_t(-129)), Hex("02 02 FF 7F")},
        {I(SNMP_SYNTAX_INT, 0x7FFFFFFF), Hex("02 04 7F FF FF FF")},
        {I(SNMP_SYNTAX_INT, 0x80000000), Hex("02 04 80 00 00 00")},
        {I(SNMP_SYNTAX_CNTR32, 0xFFFFFFFF), Hex("41 05 00 FF FF FF FF")},
        {I(SNMP_SYNTAX_GAUGE32, 255), Hex("42 02 00 FF")},
        {I(SNMP_SYNTAX_GAUGE32, 127), Hex("42 01 7F")},
        {I(SNMP_SYNTAX_TIMETICKS, 0), Hex("43 01 00")},
        {I(SNMP_SYNTAX_TIMETICKS, 256), Hex("43 02 01 00")},
        {I(SNMP_SYNTAX_CNTR64, 0), Hex("46 01 00")},
        {I(SNMP_SYNTAX_CNTR64, 0x100000000ull), Hex("46 05 01 00 00 00 00")},
        {I(SNMP_SYNTAX_CNTR64, ~0ull), Hex("46 09 00 FF FF FF FF FF FF FF FF")},
        {S(SNMP_SYNTAX_OCTETS, Str("abc")), Hex("04 03 61 62 63")},
        {S(SNMP_SYNTAX_OCTETS, {}), Hex("04 00")},
        {S(SNMP_SYNTAX_OCTETS, big), Cat({Hex("04 81 C8"), big})},
        {S(SNMP_SYNTAX_IPADDR, {192, 0, 2, 1}), Hex("40 04 C0 00 02 01")},
        {S(SNMP_SYNTAX_OPAQUE, {1, 2}), Hex("44 02 01 02")},
        {S(SNMP_SYNTAX_NSAPADDR, {9}), Hex("45 01 09")},
        {O({1, 3, 6, 1, 2, 1, 1, 1, 0}), Hex("06 08 2B 06 01 02 01 01 01 00")},
        {O({2, 100, 3}), Hex("06 03 81 34 03")},
        {O({1, 3, 0xFFFFFFFF}), Hex("06 06 2B 8F FF FF FF 7F")},
        {O(oid151), oid151Tlv},
        {O(oid261), oid261Tlv},
        {N(), Hex("05 00")},
        {N(SNMP_SYNTAX_NOSUCHOBJECT), Hex("80 00")},
        {N(SNMP_SYNTAX_NOSUCHINSTANCE), Hex("81 00")},
        {N(SNMP_SYNTAX_ENDOFMIBVIEW), Hex("82 00")},
    };
    // Each value makes a round trip: its bytes are compared with the table, then the message is
    // decoded and must give the same value back. SNMPv2c is used because SNMPv1 has neither
    // Counter64 nor the three exception values.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.val);
        Bytes msg;
        ASSERT_EQ(Encode(SNMPAPI_UNTRANSLATED_V2, SNMP_PDU_RESPONSE, 5, 0, 0, {{kSysDescr0, c.val}},
                         &msg),
                  0u);
        // The value is the last item of the message.
        EXPECT_TRUE(EndsWith(msg, c.tlv));
        Decoded d = Decode(msg);
        ASSERT_EQ(d.err, 0u);
        ASSERT_EQ(d.vbs.size(), 1u);
        EXPECT_EQ(d.vbs[0].name, kSysDescr0);
        EXPECT_EQ(d.vbs[0].val, c.val);
    }
}

TEST_F(CodecTest, EveryPduTypeInBothVersions) {
    std::vector<VB> vbs = {{kSysDescr0, N()}, {kUpTime, I(SNMP_SYNTAX_TIMETICKS, 4242)}};
    // Written by hand rather than taken from the encoder; 4242 is 0x1092, hence 43 02 10 92.
    Bytes list = TLV(0x30, {TLV(0x30, {OidBytes(kSysDescr0), Hex("05 00")}),
                            TLV(0x30, {OidBytes(kUpTime), Hex("43 02 10 92")})});
    // The version here is the number on the wire, 0 for SNMPv1 and 1 for SNMPv2c, one less than
    // the numbers the entities carry.
    auto message = [&](int version, uint8_t tag, int32_t id, int32_t a, int32_t b) {
        return TLV(0x30, {Int(version), TLV(0x04, {Str("public")}),
                          TLV(tag, {Int(id), Int(a), Int(b), list})});
    };
    // In a and b go error status and index, or for GETBULK the non-repeaters and the repetitions,
    // which use the same two places in the PDU. Where err is not 0 nothing is written, and the
    // wire fields are not looked at.
    struct Case {
        uint32_t mode;
        int32_t type;
        int32_t a, b;
        uint32_t err;
        uint8_t wireTag; // what goes on the wire
        int32_t wireA, wireB;
    } cases[] = {
        {1, SNMP_PDU_GET, 0, 0, 0, 0xA0, 0, 0},
        {1, SNMP_PDU_GETNEXT, 0, 0, 0, 0xA1, 0, 0},
        {1, SNMP_PDU_RESPONSE, 2, 1, 0, 0xA2, 2, 1},
        {1, SNMP_PDU_SET, 0, 0, 0, 0xA3, 0, 0},
        // An SNMPv1 TRAP PDU is written with the Trap-PDU body, made from a
        // list in the SNMPv2 trap form; this list is not one.
        {1, SNMP_PDU_V1TRAP, 0, 0, SNMPAPI_VBL_INVALID, 0, 0, 0},
        // GETBULK to SNMPv1 goes as GETNEXT, without its repetitions.
        {1, SNMP_PDU_GETBULK, 1, 10, 0, 0xA1, 0, 0},
        {1, SNMP_PDU_INFORM, 0, 0, SNMPAPI_OPERATION_INVALID, 0, 0, 0},
        {2, SNMP_PDU_GET, 0, 0, 0, 0xA0, 0, 0},
        {2, SNMP_PDU_GETNEXT, 0, 0, 0, 0xA1, 0, 0},
        {2, SNMP_PDU_RESPONSE, 5, 2, 0, 0xA2, 5, 2},
        {2, SNMP_PDU_SET, 0, 0, 0, 0xA3, 0, 0},
        // SNMPv2c has no Trap-PDU.
        {2, SNMP_PDU_V1TRAP, 0, 0, SNMPAPI_OPERATION_INVALID, 0, 0, 0},
        {2, SNMP_PDU_GETBULK, 1, 10, 0, 0xA5, 1, 10},
        {2, SNMP_PDU_INFORM, 0, 0, 0, 0xA6, 0, 0},
        {2, SNMP_PDU_TRAP, 0, 0, 0, 0xA7, 0, 0},
        {0, SNMP_PDU_GET, 0, 0, SNMPAPI_MESSAGE_INVALID, 0, 0, 0},
        {3, SNMP_PDU_GET, 0, 0, SNMPAPI_MESSAGE_INVALID, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " type " << c.type);
        Bytes msg;
        int32_t id = 0x12345678;
        ASSERT_EQ(Encode(c.mode, c.type, id, c.a, c.b, vbs, &msg), c.err);
        if (c.err)
            continue;
        int version = c.mode == 2 ? 1 : 0;
        EXPECT_EQ(msg, message(version, c.wireTag, id, c.wireA, c.wireB));
        // Emptied before each decode so that the comparison below proves exactly one call, with
        // this id and no leftover from the case before.
        s->replies.clear();
        Decoded d = Decode(msg);
        ASSERT_EQ(d.err, 0u);
        EXPECT_EQ(d.type, c.wireTag);
        EXPECT_EQ(d.reqId, id);
        EXPECT_EQ(s->replies, std::vector<int32_t>{id}); // the session hears of it
        // The decoder has to tell the two meanings apart by the tag alone. The numbers of a
        // GETBULK must not show up as an error status, or a request for 1 and 10 would read as a
        // failed reply.
        if (c.wireTag == SNMP_PDU_GETBULK) {
            EXPECT_EQ(d.nonRep, c.wireA);
            EXPECT_EQ(d.maxRep, c.wireB);
            EXPECT_EQ(d.status, 0);
        } else {
            EXPECT_EQ(d.status, c.wireA);
            EXPECT_EQ(d.index, c.wireB);
        }
        EXPECT_EQ(d.inform, c.mode == 2 && c.type == SNMP_PDU_INFORM);
        EXPECT_EQ(d.community, "public");
        EXPECT_EQ(d.srcAddr, "192.0.2.1");
        EXPECT_EQ(d.srcPort, 40123);
        int v = c.mode == 2 ? 2 : 1;
        EXPECT_EQ(d.srcVersion, v);
        EXPECT_EQ(d.dstVersion, v);
        EXPECT_EQ(d.srcMode, uint32_t(v)); // replies go back in the version that came
        ASSERT_EQ(d.vbs.size(), 2u);
        EXPECT_EQ(d.vbs[1].val, vbs[1].val);
    }
}

TEST_F(CodecTest, EmptyOrMissingListIsNotEncoded) {
    Bytes msg;
    // Encoding refuses an empty list with 15, although decoding accepts one, as
    // OddButAcceptedForms shows.
    EXPECT_EQ(Encode(2, SNMP_PDU_GET, 1, 0, 0, {}, &msg), uint32_t(SNMPAPI_VBL_INVALID));
    // When the session's last error is 8 at that moment, 8 is reported.
    s->m_dwLastError = SNMPAPI_NOOP;
    EXPECT_EQ(Encode(2, SNMP_PDU_GET, 1, 0, 0, {}, &msg), uint32_t(SNMPAPI_NOOP));
    // The session's error is cleared before the thread's is set; otherwise the next check would
    // pass on the session's value and prove nothing about the thread's.
    s->m_dwLastError = 0;
    ThreadLastError() = SNMPAPI_NOOP; // or the thread's, when the session has none
    EXPECT_EQ(Encode(2, SNMP_PDU_GET, 1, 0, 0, {}, &msg), uint32_t(SNMPAPI_NOOP));
    // Reset for the tests after this one, which run on the same thread.
    ThreadLastError() = 0;

    // A PDU whose list was freed: the encoder looks the list up and refuses it.
    auto dst = s->CreateEntity(2);
    auto ctx = s->CreateContext();
    auto pdu = s->CreatePdu();
    auto vbl = MakeList({{kSysDescr0, N()}});
    // The handle is stored directly instead of through SetData, so that the list can go away
    // between filling the PDU and encoding it, and the encoder is the one that has to notice.
    pdu->m_hVbl = vbl->Id();
    s->FreeObject(vbl);
    smiOCTETS o{};
    uint32_t err = 0;
    EXPECT_FALSE(s->m_codec.EncodeMessage(s.get(), {nullptr, dst, ctx, pdu}, &o, nullptr, &err));
    EXPECT_EQ(err, uint32_t(SNMPAPI_VBL_INVALID));
    // So is a list of another session.
    auto other = CSnmpSession::Create();
    auto foreign = other->CreateVbl();
    // The handle is live, but it belongs to the other session, so a lookup that ignored ownership
    // would encode a stranger's list.
    pdu->m_hVbl = foreign->Id();
    EXPECT_FALSE(s->m_codec.EncodeMessage(s.get(), {nullptr, dst, ctx, pdu}, &o, nullptr, &err));
    EXPECT_EQ(err, uint32_t(SNMPAPI_VBL_INVALID));
    other->Close();
}

TEST_F(CodecTest, MessagesStayBelowTheMaximumSize) {
    auto sized = [&](size_t n, Bytes* msg) {
        return Encode(2, SNMP_PDU_SET, 1, 0, 0,
                      {{kSysDescr0, S(SNMP_SYNTAX_OCTETS, Bytes(n, 'x'))}}, msg);
    };
    Bytes msg;
    // A trial message that measures the overhead. 1000 bytes of text give a message of 1050, so 50
    // bytes are headers, names and numbers.
    ASSERT_EQ(sized(1000, &msg), 0u);
    // With an overhead of 50 this is 1000 + 421 = 1421. The sum holds because every length that
    // grows with the text is above 255 and below 65,536 in both messages, so the headers keep
    // their size.
    size_t fits = 1000 + (1471 - msg.size()); // lengths keep their 0x82 form meanwhile
    ASSERT_EQ(sized(fits, &msg), 0u);
    EXPECT_EQ(msg.size(), 1471u);
    EXPECT_EQ(sized(fits + 1, &msg), uint32_t(SNMPAPI_TL_PDU_TOO_BIG)); // 1472 bytes
    EXPECT_EQ(sized(5000, &msg), uint32_t(SNMPAPI_TL_PDU_TOO_BIG));
    // Many varbinds fail the same way.
    std::vector<VB> many(200, {kSysDescr0, S(SNMP_SYNTAX_OCTETS, Bytes(10, 'y'))});
    // Here no single value is large; the limit is passed by adding up. Each varbind takes 24
    // bytes, 10 for the name, 12 for the value and 2 for its header, so 200 of them need 4800.
    EXPECT_EQ(Encode(2, SNMP_PDU_SET, 1, 0, 0, many, &msg), uint32_t(SNMPAPI_TL_PDU_TOO_BIG));
}

TEST_F(CodecTest, V2TrapToV1EntityIsConverted) {
    const std::vector<uint32_t> coldStart = {1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
    const std::vector<uint32_t> ent = {1, 3, 6, 1, 4, 1, 9999};
    const std::vector<uint32_t> ifIndex = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1};
    auto trapOid = [](std::vector<uint32_t> t) { return VB{kTrapOid, O(std::move(t))}; };
    const VB up{kUpTime, I(SNMP_SYNTAX_TIMETICKS, 12345)};
    const VB own{ifIndex, I(SNMP_SYNTAX_INT, 1)};
    // The SNMPv1 Trap-PDU has its own layout: enterprise, agent address, generic and specific
    // trap, time-stamp, list. sysUpTime and snmpTrapOID move out of the list into these fields, so
    // only the trap's own varbinds remain; 12345 is 0x3039. The request id 99 passed in appears
    // nowhere, as this PDU has no place for one.
    auto expected = [&](std::vector<uint32_t> enterprise, int generic, int specific, bool withOwn) {
        Bytes list = withOwn ? TLV(0x30, {TLV(0x30, {OidBytes(ifIndex), Int(1)})}) : TLV(0x30, {});
        return TLV(0x30, {Int(0), TLV(0x04, {Str("public")}),
                          TLV(0xA4, {OidBytes(enterprise), Hex("40 04 C0 00 02 07"), Int(generic),
                                     Int(specific), Hex("43 02 30 39"), list})});
    };
    uint32_t agent;
    const uint8_t agentBytes[4] = {192, 0, 2, 7};
    // Copied byte by byte so that the address lies in network order whatever the byte order of the
    // machine.
    std::memcpy(&agent, agentBytes, 4);
    std::vector<uint32_t> specific7 = ent;
    // The form the codec knows for an enterprise-specific trap has two zeros between the
    // enterprise and the number. The last arc, 7, becomes the specific trap, with 6 as the generic
    // one.
    specific7.insert(specific7.end(), {0, 0, 7});
    // For standard traps the generic number is the last arc of the trap OID less one: coldStart
    // ends in 1 and gives 0, an ending of 6 gives 5. Arcs 7 and 0 would give 6 and -1, which are
    // out of range.
    struct Case {
        std::vector<VB> vbs;
        uint32_t err;
        Bytes wire;
    } cases[] = {
        {{up, trapOid(coldStart), own}, 0, expected({0, 0}, 0, 0, true)},
        {{up, trapOid({1, 3, 6, 1, 6, 3, 1, 1, 5, 6})}, 0, expected({0, 0}, 5, 0, false)},
        // Outside 0 to 5 the generic trap becomes 0.
        {{up, trapOid({1, 3, 6, 1, 6, 3, 1, 1, 5, 7})}, 0, expected({0, 0}, 0, 0, false)},
        {{up, trapOid({1, 3, 6, 1, 6, 3, 1, 1, 5, 0})}, 0, expected({0, 0}, 0, 0, false)},
        // Enterprise-specific: enterprise 0.0 unless snmpTrapEnterprise.0
        // comes last, which then names it and is not sent.
        {{up, trapOid(specific7), own}, 0, expected({0, 0}, 6, 7, true)},
        {{up, trapOid(specific7), own, {kTrapEnt, O(ent)}}, 0, expected(ent, 6, 7, true)},
        {{up, trapOid(specific7), {kTrapEnt, O(ent)}, own},
         0,
         TLV(0x30, {Int(0), TLV(0x04, {Str("public")}),
                    TLV(0xA4, {OidBytes({0, 0}), Hex("40 04 C0 00 02 07"), Int(6), Int(7),
                               Hex("43 02 30 39"),
                               TLV(0x30, {TLV(0x30, {OidBytes(kTrapEnt), OidBytes(ent)}),
                                          TLV(0x30, {OidBytes(ifIndex), Int(1)})})})})},
        // Refused with 15: too short, wrong first or second varbind, or a
        // trap OID of neither form (the enterprise.0.specific form included).
        {{up}, SNMPAPI_VBL_INVALID, {}},
        {{trapOid(coldStart), up}, SNMPAPI_VBL_INVALID, {}},
        {{{kUpTime, I(SNMP_SYNTAX_INT, 1)}, trapOid(coldStart)}, SNMPAPI_VBL_INVALID, {}},
        {{up, {kTrapOid, S(SNMP_SYNTAX_OCTETS, {1})}}, SNMPAPI_VBL_INVALID, {}},
        {{up, trapOid({})}, SNMPAPI_VBL_INVALID, {}},
        {{up, trapOid({1, 3, 6, 1, 6, 3, 1, 1, 5})}, SNMPAPI_VBL_INVALID, {}},
        {{up, trapOid({1, 3, 6, 1, 4, 1, 9999, 0, 7})}, SNMPAPI_VBL_INVALID, {}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        Bytes msg;
        bool converted = false;
        ASSERT_EQ(Encode(1, SNMP_PDU_TRAP, 99, 0, 0, cases[i].vbs, &msg, &converted, agent),
                  cases[i].err);
        // The flag tells the caller that a trap was turned from SNMPv2 into SNMPv1 form, so a
        // refused one must leave it false.
        EXPECT_EQ(converted, cases[i].err == 0);
        if (cases[i].err == 0) {
            EXPECT_EQ(msg, cases[i].wire);
        }
        // A PDU of the SNMPv1 trap type is written with the same Trap-PDU
        // body, to the entity's own port (it was not converted).
        Bytes v1;
        converted = true;
        ASSERT_EQ(Encode(1, SNMP_PDU_V1TRAP, 99, 0, 0, cases[i].vbs, &v1, &converted, agent),
                  cases[i].err);
        EXPECT_FALSE(converted);
        if (cases[i].err == 0) {
            EXPECT_EQ(v1, cases[i].wire);
        }
    }
}

TEST_F(CodecTest, V1TrapArrivesAsV2Trap) {
    const std::vector<uint32_t> ent = {1, 3, 6, 1, 4, 1, 99999};
    const std::vector<uint32_t> ifIndex = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1};
    // A datagram as an SNMPv1 agent would send it, with one varbind of its own. Enterprise and
    // time-stamp stand in the header and must come back as varbinds after decoding.
    auto trap = [&](int generic, int specific) {
        return TLV(0x30, {Int(0), TLV(0x04, {Str("public")}),
                          TLV(0xA4, {OidBytes(ent), Hex("40 04 7F 00 00 01"), Int(generic),
                                     Int(specific), Hex("43 02 30 39"),
                                     TLV(0x30, {TLV(0x30, {OidBytes(ifIndex), Int(1)})})})});
    };
    std::vector<uint32_t> specific17 = ent;
    specific17.insert(specific17.end(), {0, 0, 17});
    // The mapping of V2TrapToV1EntityIsConverted turned round: generic trap 2 becomes the standard
    // trap OID ending in 3, while 6 takes the enterprise, two zeros and the specific number
    // instead.
    struct Case {
        int generic, specific;
        std::vector<uint32_t> trapOid;
    } cases[] = {
        {0, 0, {1, 3, 6, 1, 6, 3, 1, 1, 5, 1}},
        {2, 0, {1, 3, 6, 1, 6, 3, 1, 1, 5, 3}},
        {5, 0, {1, 3, 6, 1, 6, 3, 1, 1, 5, 6}},
        {6, 17, specific17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.generic);
        s->replies.clear();
        Decoded d = Decode(trap(c.generic, c.specific));
        ASSERT_EQ(d.err, 0u);
        EXPECT_EQ(d.type, SNMP_PDU_TRAP);
        // A Trap-PDU carries no request id, so the decoder has to supply one, and it must not be
        // 0.
        EXPECT_NE(d.reqId, 0);
        EXPECT_EQ(d.status, 0);
        EXPECT_TRUE(s->replies.empty()); // a trap answers no request
        ASSERT_EQ(d.vbs.size(), 4u);     // three more than it carried
        EXPECT_EQ(d.vbs[0].name, kUpTime);
        EXPECT_EQ(d.vbs[0].val, I(SNMP_SYNTAX_TIMETICKS, 12345));
        EXPECT_EQ(d.vbs[1].name, kTrapOid);
        EXPECT_EQ(d.vbs[1].val, O(c.trapOid));
        // The trap's own varbinds stay in the middle and the enterprise goes last. That place
        // matters: the encoder takes the enterprise from snmpTrapEnterprise.0 only when it ends
        // the list, as the conversion test shows.
        EXPECT_EQ(d.vbs[2].name, ifIndex);
        EXPECT_EQ(d.vbs[3].name, kTrapEnt);
        EXPECT_EQ(d.vbs[3].val, O(ent));
        EXPECT_EQ(d.srcVersion, 1);
    }
    // Generic traps run from 0 to 6. The numbers next to both ends are refused on the way in,
    // whereas the encoder turns an odd standard trap into 0.
    EXPECT_EQ(Decode(trap(7, 0)).err, uint32_t(SNMPAPI_OTHER_ERROR));
    EXPECT_EQ(Decode(trap(-1, 0)).err, uint32_t(SNMPAPI_OTHER_ERROR));

    // Decoded and sent on to an SNMPv1 entity, the trap goes out as it came
    // (the enterprise-specific form included).
    Bytes in = trap(6, 17);
    Decoded d = Decode(in);
    Bytes out;
    bool converted = false;
    // The agent address is not among the decoded varbinds, so it has to be given again for the
    // bytes to match. The list gets back to one varbind because the three that decoding added all
    // move into the header.
    ASSERT_EQ(Encode(1, SNMP_PDU_TRAP, 1, 0, 0, d.vbs, &out, &converted, htonl(0x7F000001)), 0u);
    EXPECT_EQ(out, in);
}

TEST_F(CodecTest, OddButAcceptedForms) {
    // Wraps one raw value in an otherwise correct SNMPv2c response, so that what comes out depends
    // on the value's bytes alone.
    auto wrap = [](Bytes value) {
        return TLV(0x30, {Int(1), TLV(0x04, {Str("c")}),
                          TLV(0xA2, {Int(7), Int(0), Int(0),
                                     TLV(0x30, {TLV(0x30, {OidBytes(kSysDescr0), value})})})});
    };
    // Integers are read as signed and then cut to their type: 43 01 FF becomes 0xFFFFFFFF, and
    // five content bytes keep the low four. Content that is too long or empty reads as 0 rather
    // than as an error. In the OID 06 02 88 37 the two bytes give 8 x 128 + 55 = 1079, and less 80
    // for the first arc 2 that leaves 999.
    struct Case {
        const char* what;
        Bytes value;
        Val want;
    } cases[] = {
        {"INTEGER of 6 bytes reads as 0", Hex("02 06 01 02 03 04 05 06"), I(SNMP_SYNTAX_INT, 0)},
        {"empty INTEGER reads as 0", Hex("02 00"), I(SNMP_SYNTAX_INT, 0)},
        {"5 bytes keep the low 32 bits", Hex("41 05 00 FF FF FF FE"),
         I(SNMP_SYNTAX_CNTR32, 0xFFFFFFFE)},
        {"sign-extended", Hex("43 01 FF"), I(SNMP_SYNTAX_TIMETICKS, 0xFFFFFFFF)},
        {"Counter64 of 10 bytes reads as 0", Hex("46 0A 00 00 00 00 00 00 00 00 00 01"),
         I(SNMP_SYNTAX_CNTR64, 0)},
        {"unknown tag becomes NULL", Hex("47 01 05"), N()},
        {"constructed value becomes NULL", Hex("30 03 02 01 01"), N()},
        {"long length form", Hex("04 82 00 02 68 69"), S(SNMP_SYNTAX_OCTETS, Str("hi"))},
        {"0x80 reads as length 0", Hex("05 80"), N()},
        {"127 length bytes", Cat({Hex("04 FF"), Bytes(127, 0)}), S(SNMP_SYNTAX_OCTETS, {})},
        {"empty OID is 0", Hex("06 00"), O({0})},
        {"first value 2.40 and above", Hex("06 02 88 37"), O({2, 999})},
        {"value shorter than its varbind", Cat({Hex("02 01 01"), Hex("00 00")}),
         I(SNMP_SYNTAX_INT, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Decoded d = Decode(wrap(c.value));
        ASSERT_EQ(d.err, 0u);
        ASSERT_EQ(d.vbs.size(), 1u);
        EXPECT_EQ(d.vbs[0].val, c.want);
    }
    // An empty varbind list and a large negative request id.
    Decoded d = Decode(
        TLV(0x30, {Int(0), TLV(0x04, {}), TLV(0xA2, {Int(-5), Int(0), Int(0), TLV(0x30, {})})}));
    // An empty list and an empty community are both fine on the way in.
    ASSERT_EQ(d.err, 0u);
    EXPECT_EQ(d.reqId, -5);
    EXPECT_TRUE(d.vbs.empty());
    EXPECT_EQ(d.community, "");
}

TEST_F(CodecTest, MalformedDatagramsAreRefused) {
    Bytes good;
    ASSERT_EQ(Encode(2, SNMP_PDU_RESPONSE, 77, 0, 0,
                     {{kSysDescr0, S(SNMP_SYNTAX_OCTETS, Str("Linux box"))},
                      {kUpTime, I(SNMP_SYNTAX_TIMETICKS, 100)}},
                     &good),
              0u);
    // Shows that the starting message is accepted, so the refusals of its changed and shortened
    // copies below come from the change.
    ASSERT_EQ(Decode(good).err, 0u);
    // The outer lengths always fit whatever is passed in, so the decoder gets as far as the
    // varbinds or the PDU tag before it finds the fault.
    auto body = [](Bytes varbinds, uint8_t pduTag = 0xA2) {
        return TLV(0x30, {Int(1), TLV(0x04, {Str("public")}),
                          TLV(pduTag, {Int(1), Int(0), Int(0), TLV(0x30, {varbinds})})});
    };
    auto vb = [](Bytes name, Bytes value) { return TLV(0x30, {name, value}); };
    // The byte 2B alone stands for two sub-identifiers, 1 and 3, so with 127 more the name has
    // 129. Without the last byte it has 128, and the two names test the limit from both sides.
    Bytes name129 = Hex("2B");
    for (int i = 0; i < 127; ++i)
        name129.push_back(1);
    Bytes name128 = Bytes(name129.begin(), name129.end() - 1);

    // Some of these are one step away from a form that is accepted. 30 0C covers the 10 bytes of
    // the name and just the 04 05 of the value, whose five bytes would then lie outside. 127
    // length bytes are fine when they add up to 0, as in OddButAcceptedForms, but here the last
    // one is 01 and no content follows.
    std::vector<std::pair<const char*, Bytes>> cases = {
        {"one byte more than the SEQUENCE", Cat({good, Hex("00")})},
        {"SEQUENCE longer than the datagram", Bytes(good.begin(), good.end() - 1)},
        {"not a SEQUENCE", Cat({Hex("31"), Bytes(good.begin() + 1, good.end())})},
        {"empty", {}},
        {"SNMPv2 version byte 2",
         TLV(0x30, {Int(2), TLV(0x04, {}), TLV(0xA2, {Int(1), Int(0), Int(0), TLV(0x30, {})})})},
        {"SNMPv3",
         TLV(0x30, {Int(3), TLV(0x04, {}), TLV(0xA2, {Int(1), Int(0), Int(0), TLV(0x30, {})})})},
        {"version of two bytes", TLV(0x30, {Hex("02 02 00 01"), TLV(0x04, {}),
                                            TLV(0xA2, {Int(1), Int(0), Int(0), TLV(0x30, {})})})},
        {"no community", TLV(0x30, {Int(1), TLV(0xA2, {Int(1), Int(0), Int(0), TLV(0x30, {})})})},
        {"PDU shorter than the datagram",
         TLV(0x30, {Int(1), TLV(0x04, {}), TLV(0xA2, {Int(1), Int(0), Int(0), TLV(0x30, {})}),
                    Hex("05 00")})},
        {"request id not INTEGER",
         TLV(0x30, {Int(1), TLV(0x04, {}),
                    TLV(0xA2, {TLV(0x41, {Hex("01")}), Int(0), Int(0), TLV(0x30, {})})})},
        {"no error index",
         TLV(0x30, {Int(1), TLV(0x04, {}), TLV(0xA2, {Int(1), Int(0), TLV(0x30, {})})})},
        {"list not a SEQUENCE",
         TLV(0x30, {Int(1), TLV(0x04, {}), TLV(0xA2, {Int(1), Int(0), Int(0), TLV(0x31, {})})})},
        {"varbind not a SEQUENCE", body(TLV(0x31, {OidBytes(kSysDescr0), Hex("05 00")}))},
        {"name not an OID", body(vb(TLV(0x04, {Str("x")}), Hex("05 00")))},
        {"varbind without a value", body(TLV(0x30, {OidBytes(kSysDescr0)}))},
        {"value past its varbind",
         body(Cat({Hex("30 0C"), OidBytes(kSysDescr0), Hex("04 05 61")}))},
        {"name of 129 sub-identifiers", body(vb(TLV(0x06, {name129}), Hex("05 00")))},
        {"unterminated sub-identifier", body(vb(Hex("06 03 2B 06 81"), Hex("05 00")))},
        {"sub-identifier above 32 bits", body(vb(Hex("06 07 2B 90 80 80 80 80 00"), Hex("05 00")))},
        {"OID value of 129 sub-identifiers", body(vb(OidBytes(kSysDescr0), TLV(0x06, {name129})))},
        {"length of 4 bytes", body(vb(OidBytes(kSysDescr0), Hex("04 84 FF FF FF FF 00")))},
        {"127 length bytes, content missing",
         body(vb(OidBytes(kSysDescr0), Cat({Hex("04 FF"), Bytes(126, 0), Hex("01")})))},
        {"REPORT PDU", body(vb(OidBytes(kSysDescr0), Hex("05 00")), 0xA8)},
        {"SEQUENCE as PDU", body(vb(OidBytes(kSysDescr0), Hex("05 00")), 0x30)},
        {"SNMPv1 trap cut short",
         TLV(0x30, {Int(0), TLV(0x04, {}),
                    TLV(0xA4, {OidBytes({1, 3, 6}), Hex("40 04 7F 00 00 01"), Int(0)})})},
        {"SNMPv1 trap without time-stamp tag",
         TLV(0x30, {Int(0), TLV(0x04, {}),
                    TLV(0xA4, {OidBytes({1, 3, 6}), Hex("40 04 7F 00 00 01"), Int(0), Int(0),
                               Int(5), TLV(0x30, {})})})},
    };
    // A name of exactly 128 sub-identifiers is the largest accepted.
    ASSERT_EQ(Decode(body(vb(TLV(0x06, {name128}), Hex("05 00")))).err, 0u);
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        EXPECT_EQ(Decode(bytes).err, uint32_t(SNMPAPI_OTHER_ERROR));
    }
    // A real reply cut at every length.
    for (size_t n = 1; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        // A cut message no longer holds as many bytes as its outer SEQUENCE claims, if that header
        // is complete at all. The loop stops one short of the full size, which is accepted.
        EXPECT_EQ(Decode(Bytes(good.begin(), good.begin() + n)).err, uint32_t(SNMPAPI_OTHER_ERROR));
    }
    // A datagram that names another session is not ours to decode.
    auto other = CSnmpSession::Create();
    auto src = s->CreateEntity(1), dst = s->CreateEntity(1);
    auto ctx = s->CreateContext();
    auto pdu = s->CreatePdu();
    auto vbl = s->CreateVbl();
    SnmpDatagram dg;
    // The bytes are those of the good message, so the session is the one thing left that can cause
    // the refusal.
    dg.pSession = other.get();
    dg.pData = good.data();
    dg.wLen = static_cast<uint16_t>(good.size());
    uint32_t err = 0;
    EXPECT_FALSE(s->m_codec.DecodeMessage(s.get(), {src, dst, ctx, pdu, vbl}, dg, nullptr, &err));
    EXPECT_EQ(err, uint32_t(SNMPAPI_OTHER_ERROR));
    other->Close();
}

TEST(Ber, Lengths) {
    // ReadLength checks the content as well as the number: 06 with a single byte behind it fails
    // though the length itself is well formed. Leading zeros are allowed, so 84 00 00 00 01 is
    // simply 1.
    struct Case {
        Bytes in;
        bool ok;
        uint32_t len;
    } cases[] = {
        {Hex("05 AA AA AA AA AA"), true, 5},
        {Hex("81 02 AA AA"), true, 2},
        {Hex("82 00 01 AA"), true, 1},
        {Hex("80"), true, 0},
        {Hex("06 AA"), false, 0}, // past the end
        {Hex("82 01"), false, 0}, // length bytes cut short
        {Hex("84 00 00 00 01 AA"), true, 1},
        {Hex("84 80 00 00 01 AA"), false, 0}, // would wrap 32 bits
        {{}, false, 0},
    };
    for (const Case& c : cases) {
        const uint8_t* p = c.in.data();
        uint32_t len = 0;
        EXPECT_EQ(ber::ReadLength(p, c.in.data() + c.in.size(), len), c.ok);
        if (c.ok) {
            EXPECT_EQ(len, c.len);
        }
    }
    uint8_t buf[8];
    // The buffer has eight bytes but the writer may use three, so it is the limit and not the
    // buffer that stops it. 300 fills the three exactly, and the refused byte must leave them
    // unchanged.
    ber::CWriter w(buf, sizeof(buf), 3);
    EXPECT_TRUE(w.Length(300)); // 82 01 2C
    EXPECT_FALSE(w.Byte(0));    // nothing beyond the limit
    EXPECT_EQ(Bytes(w.Data(), w.Data() + w.Len()), Hex("82 01 2C"));

    // Lengths of 65,536 and more take three bytes; what does not fit them
    // is refused rather than cut.
    struct Long {
        // Each size class is tried at its edge: 65,535 is the last to fit two bytes and 0xFFFFFF
        // the last to fit three. One more than that is refused.
        size_t n;
        bool ok;
        Bytes out;
    } longs[] = {
        {65535, true, Hex("82 FF FF")},
        {65536, true, Hex("83 01 00 00")},
        {0xFFFFFF, true, Hex("83 FF FF FF")},
        {0x1000000, false, {}},
    };
    for (const Long& c : longs) {
        uint8_t lb[8];
        ber::CWriter lw(lb, sizeof(lb), sizeof(lb));
        EXPECT_EQ(lw.Length(c.n), c.ok) << c.n;
        if (c.ok) {
            EXPECT_EQ(Bytes(lw.Data(), lw.Data() + lw.Len()), c.out);
            uint32_t got = 0;
            // The reader wants the content behind the length.
            std::vector<uint8_t> whole(lw.Len() + (c.n & 0xFFFFFF));
            // The vector is already zeroed to its full size, length bytes plus n of content, which
            // is about 16 MB for 0xFFFFFF. Without that room ReadLength would refuse the length as
            // running past the end.
            std::memcpy(whole.data(), lw.Data(), lw.Len());
            const uint8_t* p = whole.data();
            EXPECT_TRUE(ber::ReadLength(p, whole.data() + whole.size(), got));
            EXPECT_EQ(got, c.n);
        }
    }
    uint8_t ub[8];
    // This one writes backwards: it takes the end of the free space and returns where the length
    // begins, so the result lies directly before ub + 8. It is given no limit, so the caller must
    // make sure there is room; here four of eight bytes are used. 70000 is 0x11170.
    EXPECT_EQ(Bytes(ber::unchecked::Length(ub + 8, 70000), ub + 8), Hex("83 01 11 70"));
}

TEST_F(CodecTest, FailedDecodeKeepsOnlyWhatWasFilled) {
    const std::vector<uint32_t> good = {1, 3, 6, 1, 2, 1, 1, 5, 0};
    // The first varbind is correct and all the lengths fit, so the decoder has already stored one
    // varbind when it meets the fault in the second.
    auto msg = [&](Bytes second) {
        return TLV(
            0x30,
            {Int(1), TLV(0x04, {Str("public")}),
             TLV(0xA2, {Int(7), Int(0), Int(0),
                        TLV(0x30, {TLV(0x30, {OidBytes(good), Int(5)}), TLV(0x30, {second})})})});
    };
    // A name whose last base-128 group never ends: its varbind goes.
    Decoded name = Decode(msg(Cat({Hex("06 03 2B 06 86"), Int(1)})));
    EXPECT_EQ(name.err, uint32_t(SNMPAPI_OTHER_ERROR));
    // The first varbind must survive the failure, and no half-made second one may follow it.
    ASSERT_EQ(name.vbs.size(), 1u);
    EXPECT_EQ(name.vbs[0].name, good);
    // A value OID that never ends: the varbind keeps its name, the value is NULL.
    Decoded value = Decode(msg(Cat({OidBytes(good), Hex("06 02 2B 86")})));
    EXPECT_EQ(value.err, uint32_t(SNMPAPI_OTHER_ERROR));
    // In contrast to the bad name, the second varbind is stored once its name has been read. Its
    // value must then be a proper NULL, so that the caller doesn't find an OID that was never
    // finished.
    ASSERT_EQ(value.vbs.size(), 2u);
    EXPECT_EQ(value.vbs[1].name, good);
    EXPECT_EQ(value.vbs[1].val.syntax, uint32_t(SNMP_SYNTAX_NULL));
}
