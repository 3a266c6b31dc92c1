// Descriptor objects: entities, contexts, varbind lists, PDUs, SNMPv1 trap
// data, registrations, trap records and the session's object lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "session.h"

using namespace corvel32;

namespace {

// Exercises the session's descriptor objects through their classes: a test creates objects on a
// session, drives their setters, and checks return codes together with the stored fields. The
// helpers at the top build the pointer-and-count structures the setters take and copy stored
// identifiers back into vectors for comparison. Objects refer to each other by handle, so tests
// look handles up through the session to reach the list behind a PDU or to see that an object is
// gone. The fixture gives its tests a fresh session with fixed local address and ports, on which
// several expected values depend. The queue test needs no session.
struct Oid {
    std::vector<uint32_t> ids;
    Oid(std::initializer_list<uint32_t> l) : ids(l) {}
    explicit Oid(std::vector<uint32_t> v) : ids(std::move(v)) {}
    // The result points into ids, so this Oid must outlive it and ids must not be resized while it
    // is in use.
    smiOID get() { return {static_cast<smiUINT32>(ids.size()), ids.data()}; }
};

// Copies the sub-identifiers, so the result stays usable after the list is changed.
std::vector<uint32_t> NameOf(const CSnmpVb& vb) {
    return {vb.Name(), vb.Name() + vb.NameLen()};
}
// N comes from the array type, so the length follows the library's constant and needs no separate
// count here.
template <size_t N> std::vector<uint32_t> Vec(const uint32_t (&a)[N]) {
    return {a, a + N};
}
// DataLen() is taken as a count of sub-identifiers, not bytes, so this fits only a varbind whose
// value is an OID.
std::vector<uint32_t> OidOf(const CSnmpVb& vb) {
    return {vb.Oid(), vb.Oid() + vb.DataLen()};
}

// Fills the number whatever the syntax is. Tests rely on that to hand a payload to syntaxes that
// must drop it.
smiVALUE IntValue(uint32_t syntax, uint32_t v) {
    smiVALUE val{};
    val.syntax = syntax;
    val.value.uNumber = v;
    return val;
}

class ObjectsTest : public ::testing::Test {
protected:
    // A failed ASSERT here makes gtest skip the test body but still run TearDown, which is why
    // TearDown checks the session.
    void SetUp() override {
        session = CSnmpSession::Create();
        ASSERT_TRUE(session);
        session->SetLocalUdpAddress("10.1.2.3", 5555);
        session->m_nLocalIpxPort = 4444;
    }
    // The session is null when creation failed, or when a test closed it itself and dropped its
    // reference.
    void TearDown() override {
        if (session)
            session->Close();
    }
    CRef<CSnmpSession> session;
};

} // namespace

TEST_F(ObjectsTest, EntityAddressRules) {
    struct Case {
        const char* text;
        // Transport 1 goes with IPv4 texts and host names, 2 with IPX texts, and 0 with a name
        // that could not be resolved. The all-zero local addresses take the session's own port and
        // have trap port 0.
        int transport, port, trapPort;
        std::string stored;
        // Set only for a host name that was looked up; numeric addresses leave it empty.
        std::string resolved;
    } cases[] = {
        {"0.0.0.0", 1, 5555, 0, "10.1.2.3", ""},
        {"00000000-000000000000", 2, 4444, 0, "00000000:000000000000", ""},
        {"00000000.000000000000", 2, 4444, 0, "00000000:000000000000", ""},
        {"00000000:000000000001", 2, 36879, 36880, "00000000:000000000001", ""},
        {"192.168.1.10", 1, 161, 162, "192.168.1.10", ""},
        {"255.255.255.255", 1, 161, 162, "255.255.255.255", ""},
        {"10.1", 1, 161, 162, "10.1", ""},
        // Not an IPv4 text ('a' is no octal digit), so the IPX rule takes it.
        {"0000000a-00000000000b", 2, 36879, 36880, "0000000a-00000000000b", ""},
        {"localhost", 1, 161, 162, "localhost", "127.0.0.1"},
        {"no-such-host.invalid", 0, 0, 0, "no-such-host.invalid", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::lock_guard<CRecursiveLock> lock(session->m_lock);
        // A new entity for each row, so ports or a resolved address from the row before cannot
        // hide a missing assignment.
        auto e = session->CreateEntity(SNMPAPI_UNTRANSLATED_V1);
        ASSERT_TRUE(e);
        // Success is expected even for the unresolvable name. That failure shows only in transport
        // and ports of 0, while the text is kept.
        ASSERT_EQ(e->SetAddress(c.text), 0u);
        EXPECT_EQ(e->m_nTransport, c.transport);
        EXPECT_EQ(e->m_nPort, c.port);
        EXPECT_EQ(e->m_nTrapPort, c.trapPort);
        char buf[64];
        EXPECT_EQ(e->GetAddress(buf, sizeof(buf)), 0u);
        EXPECT_EQ(std::string(buf), c.stored);
        EXPECT_EQ(e->m_strResolved, c.resolved);
        EXPECT_EQ(e->SendAddress(), c.resolved.empty() ? c.stored : c.resolved);
    }
}

TEST_F(ObjectsTest, EntityAddressTextTruncation) {
    auto e = session->CreateEntity(1);
    ASSERT_EQ(e->SetAddress("192.168.1.10"), 0u); // 12 characters
    char buf[32];
    // The filler makes a missing terminator visible, since the string comparison would run on into
    // the x characters.
    std::memset(buf, 'x', sizeof(buf));
    // 12 characters and the terminator fit 13 bytes exactly, so this is the smallest size that is
    // not truncated.
    EXPECT_EQ(e->GetAddress(buf, 13), 0u);
    EXPECT_STREQ(buf, "192.168.1.10");
    EXPECT_EQ(e->GetAddress(buf, 12), uint32_t(SNMPAPI_OUTPUT_TRUNCATED));
    EXPECT_STREQ(buf, "192.168.1."); // size - 2 characters
    // By the same rule a size of 2 leaves room for 0 characters, and the result is an empty but
    // terminated string.
    EXPECT_EQ(e->GetAddress(buf, 2), uint32_t(SNMPAPI_OUTPUT_TRUNCATED));
    EXPECT_STREQ(buf, "");
}

TEST_F(ObjectsTest, EntityFromSocketAddress) {
    auto e = session->CreateEntity(1);
    uint8_t sa[16];
    // The address goes in network byte order, while the port below is given as a plain host
    // number. 0xC0, 0xA8, 0x0A and 0x05 are 192, 168, 10 and 5.
    uint32_t ip = htonl(0xC0A80A05); // 192.168.10.5
    MakeSockAddrIPv4(sa, ip, 40001);
    ASSERT_EQ(e->SetFromSockAddr(sa), 0u);
    EXPECT_EQ(e->Address(), "192.168.10.5");
    EXPECT_EQ(e->m_nTransport, 1);
    EXPECT_EQ(e->m_nPort, 40001);
    // A socket address carries one port only, so the trap port is the usual 162 whatever the
    // sender's port was.
    EXPECT_EQ(e->m_nTrapPort, 162);

    // The Windows IPX form: family 6, network, node, socket number.
    const uint8_t ipx[16] = {6, 0, 0, 0, 0, 0x2a, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x90, 0x10};
    // The same entity is used again, so the IPX data must replace the address, transport and port
    // of the IPv4 call.
    ASSERT_EQ(e->SetFromSockAddr(ipx), 0u);
    // Bytes 2 to 5 (00 00 00 2a) are the network and bytes 6 to 11 (00 11 22 33 44 55) the node,
    // printed as lower-case hex with a colon between them.
    EXPECT_EQ(e->Address(), "0000002a:001122334455");
    EXPECT_EQ(e->m_nTransport, 2);
    // The socket number is read high byte first: 0x90, 0x10 gives 0x9010.
    EXPECT_EQ(e->m_nPort, 0x9010);

    // Family 3 is neither of the two accepted above. It has a different error from a null pointer,
    // so callers can tell the two apart.
    uint8_t other[16] = {3};
    EXPECT_EQ(e->SetFromSockAddr(other), uint32_t(SNMPAPI_TL_NOT_SUPPORTED));
    EXPECT_EQ(e->SetFromSockAddr(nullptr), uint32_t(SNMPAPI_TL_INVALID_PARAM));
}

// Timeouts are set and read in hundredths of a second but stored in milliseconds: 11 is stored as
// 110 and read back as 11. A setting of 0 is raised to 100 ms, so it reads back as 10. At the top
// the stored value is 4294967295 ms, and dividing by 10 drops the remainder, giving 429496729.
TEST_F(ObjectsTest, EntityTimeoutAndRetry) {
    auto e = session->CreateEntity(1);
    uint32_t policy = 0, actual = 0;
    e->GetTimeout(&policy, &actual);
    EXPECT_EQ(policy, 500u);
    struct {
        uint32_t set, ms, get;
    } cases[] = {{0, 100, 10},
                 {10, 100, 10},
                 {11, 110, 11},
                 {12345, 123450, 12345},
                 // Too large for 32-bit milliseconds: held at the largest value.
                 {0xFFFFFFFF, 0xFFFFFFFF, 429496729}};
    for (auto c : cases) {
        e->SetTimeout(c.set);
        EXPECT_EQ(e->m_dwPolicyTimeout, c.ms) << c.set;
        // Either output pointer may be null when the caller wants only the other value.
        e->GetTimeout(&policy, nullptr);
        EXPECT_EQ(policy, c.get);
    }
    e->GetTimeout(nullptr, &actual);
    EXPECT_EQ(actual, 500u); // the actual timeout is not touched
    e->SetRetry(7);
    uint32_t rp, ra;
    e->GetRetry(&rp, &ra);
    EXPECT_EQ(rp, 7u);
    // Setting the policy retry count to 7 leaves the actual count at 4, the same split as between
    // the two timeouts.
    EXPECT_EQ(ra, 4u);
}

// A community is a counted byte string. The zero in the middle would cut it to 2 bytes if any step
// treated it as C text.
TEST_F(ObjectsTest, ContextKeepsBytesWithZero) {
    auto c = session->CreateContext();
    const uint8_t comm[] = {'p', 'u', 0, 'x'};
    smiOCTETS o{4, const_cast<uint8_t*>(comm)};
    ASSERT_EQ(c->Set(&o), 0u);
    ASSERT_EQ(c->Len(), 4u);
    EXPECT_EQ(0, std::memcmp(c->Bytes(), comm, 4));
    // One zero byte follows the stored bytes but is not part of Len(), so text use of the buffer
    // still ends.
    EXPECT_EQ(c->Bytes()[4], 0);
    smiOCTETS out{};
    // CopyOut hands over an allocated copy, which the caller releases with free.
    ASSERT_EQ(c->CopyOut(&out), 0u);
    ASSERT_EQ(out.len, 4u);
    EXPECT_EQ(0, std::memcmp(out.ptr, comm, 4));
    std::free(out.ptr);
}

// Builds a table of values, appends each as a new varbind and reads it back from the end of the
// list. The string and OID values only point into bytes and oidv, so both arrays have to live
// until the loop is over.
TEST_F(ObjectsTest, VarbindStoresEverySyntax) {
    auto vbl = session->CreateVbl();
    Oid name{1, 3, 6, 1, 2, 1, 1, 5, 0};
    smiOID n = name.get();
    uint8_t bytes[100];
    for (int i = 0; i < 100; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    uint32_t oidv[20];
    for (int i = 0; i < 20; ++i)
        oidv[i] = 1000u + i;

    struct Case {
        smiVALUE in;
        uint32_t syntax; // as stored
    };
    std::vector<Case> cases;
    // 0xFFFFFFFE is -2 when read as signed, so a lost sign bit or a narrowed copy would show in
    // the comparison.
    for (uint32_t s :
         {SNMP_SYNTAX_INT, SNMP_SYNTAX_CNTR32, SNMP_SYNTAX_GAUGE32, SNMP_SYNTAX_TIMETICKS})
        cases.push_back({IntValue(s, 0xFFFFFFFEu), s});
    for (uint32_t s :
         {SNMP_SYNTAX_OCTETS, SNMP_SYNTAX_IPADDR, SNMP_SYNTAX_OPAQUE, SNMP_SYNTAX_NSAPADDR}) {
        for (uint32_t len : {0u, 4u, 100u}) { // empty, inside the varbind, on the heap
            smiVALUE v{};
            v.syntax = s;
            // A zero length goes with a null pointer here, which must count as a valid empty
            // value. VarbindFillRefusals covers a null pointer with a length above zero.
            v.value.string = {len, len ? bytes : nullptr};
            cases.push_back({v, s});
        }
    }
    for (uint32_t len : {0u, 3u, 20u}) {
        smiVALUE v{};
        v.syntax = SNMP_SYNTAX_OID;
        v.value.oid = {len, len ? oidv : nullptr};
        cases.push_back({v, SNMP_SYNTAX_OID});
    }
    smiVALUE c64{};
    c64.syntax = SNMP_SYNTAX_CNTR64;
    // Every byte differs, so swapped halves or swapped bytes cannot pass unnoticed.
    c64.value.hNumber = {0x01020304, 0xA0B0C0D0};
    cases.push_back({c64, SNMP_SYNTAX_CNTR64});
    for (uint32_t s : {SNMP_SYNTAX_NULL, SNMP_SYNTAX_NOSUCHOBJECT, SNMP_SYNTAX_NOSUCHINSTANCE,
                       SNMP_SYNTAX_ENDOFMIBVIEW})
        cases.push_back({IntValue(s, 77), s});
    // Syntaxes the library does not know are kept as NULL.
    for (uint32_t s : {0x47u, 0x99u, 0x30u})
        cases.push_back({IntValue(s, 77), SNMP_SYNTAX_NULL});

    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i << " syntax " << cases[i].in.syntax);
        // Index 0 appends, so the varbind just written is the one at Count(). The list keeps
        // growing through the loop.
        ASSERT_EQ(vbl->SetVb(0, &n, &cases[i].in), 0u);
        smiOID gotName{};
        smiVALUE got{};
        ASSERT_EQ(vbl->GetVb(vbl->Count(), &gotName, &got), 0u);
        ASSERT_EQ(gotName.len, name.ids.size());
        // Sub-identifiers are 32 bits wide, hence 4 bytes for each one counted.
        EXPECT_EQ(0, std::memcmp(gotName.ptr, name.ids.data(), gotName.len * 4));
        EXPECT_EQ(got.syntax, cases[i].syntax);
        const smiVALUE& in = cases[i].in;
        // The choice goes by the syntax that came back, because that decides which union member is
        // valid and whether there is a buffer to free.
        switch (got.syntax) {
        case SNMP_SYNTAX_INT:
        case SNMP_SYNTAX_CNTR32:
        case SNMP_SYNTAX_GAUGE32:
        case SNMP_SYNTAX_TIMETICKS:
            EXPECT_EQ(got.value.uNumber, in.value.uNumber);
            break;
        case SNMP_SYNTAX_CNTR64:
            EXPECT_EQ(got.value.hNumber.hipart, in.value.hNumber.hipart);
            EXPECT_EQ(got.value.hNumber.lopart, in.value.hNumber.lopart);
            break;
        case SNMP_SYNTAX_OID:
            ASSERT_EQ(got.value.oid.len, in.value.oid.len);
            // An empty value may come back with a null pointer, which must not be passed to memcmp
            // even for zero bytes.
            if (got.value.oid.len) {
                EXPECT_EQ(0,
                          std::memcmp(got.value.oid.ptr, in.value.oid.ptr, got.value.oid.len * 4));
            }
            // GetVb gives the caller ownership of the value's buffer and of the name's array. free
            // accepts null, so empty values need no case of their own.
            std::free(got.value.oid.ptr);
            break;
        case SNMP_SYNTAX_OCTETS:
        case SNMP_SYNTAX_IPADDR:
        case SNMP_SYNTAX_OPAQUE:
        case SNMP_SYNTAX_NSAPADDR:
            ASSERT_EQ(got.value.string.len, in.value.string.len);
            if (got.value.string.len) {
                EXPECT_EQ(0, std::memcmp(got.value.string.ptr, bytes, got.value.string.len));
            }
            std::free(got.value.string.ptr);
            break;
        default:
            EXPECT_EQ(got.value.uNumber, 0u); // NULL and the exceptions carry nothing
        }
        std::free(gotName.ptr);
    }
}

// Walks the refusals of SetVb. A bad name is refused before the list changes, whereas a bad value
// is reported after the varbind has already been overwritten.
TEST_F(ObjectsTest, VarbindFillRefusals) {
    auto vbl = session->CreateVbl();
    std::vector<uint32_t> longName(MAXOBJIDSIZE + 1, 1);
    Oid atLimit(std::vector<uint32_t>(MAXOBJIDSIZE, 1));
    smiOID tooLong{MAXOBJIDSIZE + 1, longName.data()};
    smiOID noArray{3, nullptr};
    smiOID limit = atLimit.get();
    smiVALUE v = IntValue(SNMP_SYNTAX_INT, 1);
    EXPECT_EQ(vbl->SetVb(0, nullptr, &v), uint32_t(SNMPAPI_OID_INVALID));
    // A name the decoders would refuse, or one without its array.
    EXPECT_EQ(vbl->SetVb(0, &tooLong, &v), uint32_t(SNMPAPI_OID_INVALID));
    EXPECT_EQ(vbl->SetVb(0, &noArray, &v), uint32_t(SNMPAPI_OID_INVALID));
    EXPECT_EQ(vbl->Count(), 0u); // a failed append leaves the list unchanged
    // A name of exactly MAXOBJIDSIZE sub-identifiers is accepted, which pins the limit together
    // with the refusal of one more.
    EXPECT_EQ(vbl->SetVb(0, &limit, &v), 0u);

    // A value with a count but no data: 2, and the value stays empty.
    smiVALUE bad{};
    bad.syntax = SNMP_SYNTAX_OCTETS;
    bad.value.string = {5, nullptr};
    EXPECT_EQ(vbl->SetVb(1, &limit, &bad), uint32_t(SNMPAPI_ALLOC_ERROR));
    // This varbind held the integer 1 before the failed call, so a failed replacement loses the
    // old value and does not roll back.
    EXPECT_EQ(vbl->At(1).Syntax(), uint32_t(SNMP_SYNTAX_NULL));
    // A null value stores NULL.
    EXPECT_EQ(vbl->SetVb(1, &limit, nullptr), 0u);
    EXPECT_EQ(vbl->At(1).Syntax(), uint32_t(SNMP_SYNTAX_NULL));
}

// Varbinds are counted from 1. Index 0 means append for SetVb but is invalid for GetVb and
// DeleteVb.
TEST_F(ObjectsTest, VarbindIndexes) {
    auto vbl = session->CreateVbl();
    smiOID out{};
    smiVALUE outv{};
    for (uint32_t i = 1; i <= 3; ++i) {
        // The identifier dies at the end of each pass, so the later name checks hold only if the
        // list made its own copy.
        Oid n{1, 3, i};
        smiOID o = n.get();
        smiVALUE v = IntValue(SNMP_SYNTAX_INT, i);
        ASSERT_EQ(vbl->SetVb(0, &o, &v), 0u); // index 0 appends
    }
    Oid n{1, 3, 9};
    smiOID o = n.get();
    EXPECT_EQ(vbl->SetVb(5, &o, nullptr), uint32_t(SNMPAPI_INDEX_INVALID));
    // With three varbinds, index 4 does not append; only 0 does.
    EXPECT_EQ(vbl->SetVb(4, &o, nullptr), uint32_t(SNMPAPI_INDEX_INVALID)); // count + 1
    EXPECT_EQ(vbl->GetVb(0, &out, &outv), uint32_t(SNMPAPI_INDEX_INVALID));
    EXPECT_EQ(vbl->GetVb(4, &out, &outv), uint32_t(SNMPAPI_INDEX_INVALID));
    EXPECT_EQ(vbl->DeleteVb(0), uint32_t(SNMPAPI_INDEX_INVALID));
    // Both outputs are required, and leaving out either one is refused even though the index is
    // valid.
    EXPECT_EQ(vbl->GetVb(1, nullptr, &outv), uint32_t(SNMPAPI_OTHER_ERROR));
    EXPECT_EQ(vbl->GetVb(1, &out, nullptr), uint32_t(SNMPAPI_OTHER_ERROR));
    ASSERT_EQ(vbl->DeleteVb(2), 0u); // later ones move down
    ASSERT_EQ(vbl->Count(), 2u);
    EXPECT_EQ(vbl->At(1).Int(), 1);
    // The varbind with value 3 was at index 3 and moved to 2, so callers must not keep indexes
    // across a delete.
    EXPECT_EQ(vbl->At(2).Int(), 3);
    EXPECT_EQ(NameOf(vbl->At(2)), (std::vector<uint32_t>{1, 3, 3}));
    // Replacing changes name and value together: the old integer 3 goes and a null value stores
    // NULL.
    ASSERT_EQ(vbl->SetVb(2, &o, nullptr), 0u); // replaces
    EXPECT_EQ(NameOf(vbl->At(2)), (std::vector<uint32_t>{1, 3, 9}));
    EXPECT_EQ(vbl->At(2).Syntax(), uint32_t(SNMP_SYNTAX_NULL));
}

// Follows one PDU through SetData, GetData and ChangeData, chiefly to show which fields two of the
// arguments land in for each type and when a request id is generated.
TEST_F(ObjectsTest, PduData) {
    auto pdu = session->CreatePdu();
    EXPECT_EQ(pdu->m_nType, SNMP_PDU_GETNEXT);
    // The agent address starts as the session's local UDP address.
    EXPECT_EQ(pdu->m_dwAgentAddr, htonl(0x0A010203));

    EXPECT_EQ(pdu->SetData(170, 0, 0, 0, 0), uint32_t(SNMPAPI_PDU_INVALID));
    // A request id of 0 asks for a generated one. Two such calls must give ids that are nonzero
    // and different, while the 42 given further down is kept as it is.
    ASSERT_EQ(pdu->SetData(SNMP_PDU_GET, 0, 0, 0, 0), 0u);
    int32_t first = pdu->m_nRequestId;
    ASSERT_EQ(pdu->SetData(SNMP_PDU_GET, 0, 0, 0, 0), 0u);
    EXPECT_NE(first, 0);
    EXPECT_NE(pdu->m_nRequestId, 0);
    EXPECT_NE(pdu->m_nRequestId, first);
    ASSERT_EQ(pdu->SetData(0, 42, 0, 0, 0), 0u); // type 0: not chosen yet
    EXPECT_EQ(pdu->m_nRequestId, 42);

    // GETBULK keeps its third and fourth values as non-repeaters and
    // max-repetitions; get data hands them out in their place.
    ASSERT_EQ(pdu->SetData(SNMP_PDU_GETBULK, 7, 1, 10, 99), 0u);
    int32_t t, id, st, ix;
    HSNMP_VBL l;
    ASSERT_EQ(pdu->GetData(&t, &id, &st, &ix, &l), 0u);
    EXPECT_EQ(t, SNMP_PDU_GETBULK);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(ix, 10);
    // No list has handle 99 here: SetData stores the handle unchecked and GetData returns it as
    // given.
    EXPECT_EQ(l, 99u);
    // The 1 passed in the third place went to non-repeaters, so the error status stays 0.
    EXPECT_EQ(pdu->m_nErrorStatus, 0);
    EXPECT_EQ(pdu->GetData(nullptr, nullptr, nullptr, nullptr, nullptr), uint32_t(SNMPAPI_NOOP));

    int32_t bad = 159, get = SNMP_PDU_GET, two = 2, three = 3;
    EXPECT_EQ(pdu->ChangeData(&bad, nullptr, nullptr, nullptr, nullptr),
              uint32_t(SNMPAPI_PDU_INVALID));
    // The type changes from GETBULK to GET in this call, so the same two places now mean error
    // status and error index.
    ASSERT_EQ(pdu->ChangeData(&get, nullptr, &two, &three, nullptr), 0u);
    EXPECT_EQ(pdu->m_nType, SNMP_PDU_GET);
    EXPECT_NE(pdu->m_nRequestId, 7); // none given: a fresh one
    EXPECT_EQ(pdu->m_nErrorStatus, 2);
    EXPECT_EQ(pdu->m_nErrorIndex, 3);
    // It was 1 from the GETBULK call. Leaving that type clears it, so it cannot come back as a
    // stale value.
    EXPECT_EQ(pdu->m_nNonRepeaters, 0);
    EXPECT_EQ(pdu->m_hVbl, 99u); // a null list pointer keeps the list
}

// SetV1TrapData turns SNMPv1 trap fields into the SNMPv2 form by editing the list the PDU names:
// uptime and trap identifier go in front, and a given enterprise goes at the end.
TEST_F(ObjectsTest, V1TrapDataRewritesTheList) {
    auto pdu = session->CreatePdu();
    auto vbl = session->CreateVbl();
    // The PDU holds only the list's handle, so the call changes the caller's own list and the
    // results can be read through vbl.
    pdu->m_hVbl = vbl->Id();
    Oid mine{1, 3, 6, 1, 4, 1, 99999, 1};
    smiOID m = mine.get();
    smiVALUE v = IntValue(SNMP_SYNTAX_INT, 5);
    ASSERT_EQ(vbl->SetVb(0, &m, &v), 0u);

    Oid ent{1, 3, 6, 1, 4, 1, 99999};
    smiOID e = ent.get();
    uint8_t addr[4] = {192, 0, 2, 7};
    smiOCTETS a{4, addr};
    // Generic trap 6 is enterprise-specific and 17 is the specific number. The list grows from 1
    // varbind to 4: two in front, the caller's own, and the enterprise.
    ASSERT_EQ(pdu->SetV1TrapData(&e, &a, 6, 17, 12345), 0u);
    ASSERT_EQ(vbl->Count(), 4u);
    EXPECT_EQ(NameOf(vbl->At(1)), Vec(kSysUpTime0));
    EXPECT_EQ(vbl->At(1).Syntax(), uint32_t(SNMP_SYNTAX_TIMETICKS));
    EXPECT_EQ(vbl->At(1).Uint(), 12345u);
    // Enterprise-specific: the enterprise followed by 0, 0 and the specific trap.
    EXPECT_EQ(OidOf(vbl->At(2)), (std::vector<uint32_t>{1, 3, 6, 1, 4, 1, 99999, 0, 0, 17}));
    EXPECT_EQ(NameOf(vbl->At(3)), mine.ids);
    EXPECT_EQ(NameOf(vbl->At(4)), Vec(kSnmpTrapEnterprise0));
    EXPECT_EQ(OidOf(vbl->At(4)), ent.ids);
    uint32_t want;
    // The four bytes are kept in network order, so the expected number is built by copying them,
    // not by shifting.
    std::memcpy(&want, addr, 4);
    EXPECT_EQ(pdu->m_dwAgentAddr, want);

    // A second call puts its pair in front; the earlier pair stays behind it.
    smiOCTETS shortAddr{3, addr};
    // No enterprise is given, so only the pair in front is added and the count goes from 4 to 6.
    ASSERT_EQ(pdu->SetV1TrapData(nullptr, &shortAddr, 2, 0, 99), 0u);
    ASSERT_EQ(vbl->Count(), 6u);
    EXPECT_EQ(vbl->At(1).Uint(), 99u);
    // A standard trap's last sub-identifier is the generic number plus one, so generic 2 ends in
    // 3.
    EXPECT_EQ(OidOf(vbl->At(2)), (std::vector<uint32_t>{1, 3, 6, 1, 6, 3, 1, 1, 5, 3}));
    EXPECT_EQ(vbl->At(3).Uint(), 12345u);
    EXPECT_EQ(pdu->m_dwAgentAddr, 0u); // not 4 bytes: 0.0.0.0

    // Refused calls leave the caller's varbinds where they were.
    EXPECT_EQ(pdu->SetV1TrapData(&e, &a, 7, 0, 1), HV_SNMP_BAD_GENERIC);
    // Type 6 builds its trap identifier from the enterprise, so without one there is nothing to
    // build from.
    EXPECT_EQ(pdu->SetV1TrapData(nullptr, &a, 6, 1, 1), HV_SNMP_EXCEPTION);
    EXPECT_EQ(vbl->Count(), 6u);
    EXPECT_EQ(vbl->At(1).Uint(), 99u);

    // Without a list the PDU gets a new one on its session.
    auto bare = session->CreatePdu();
    ASSERT_EQ(bare->SetV1TrapData(nullptr, nullptr, 0, 0, 1), 0u);
    // The new list's handle was written into the PDU, and the session can find the list by it.
    auto made = session->Lookup<CSnmpVbl>(bare->m_hVbl);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->Count(), 2u);
    EXPECT_EQ(OidOf(made->At(2)), (std::vector<uint32_t>{1, 3, 6, 1, 6, 3, 1, 1, 5, 1}));
}

// Matching is by equality on all four parts, and the zero in the second place is no wildcard: a
// filter holding 0 there does not match 1.
TEST_F(ObjectsTest, RegistrationFilters) {
    auto r = session->CreateRegistration();
    Oid trap{1, 3, 6, 1, 6, 3, 1, 1, 5, 1};
    smiOID t = trap.get();
    ASSERT_EQ(r->SetFilter(5, 0, 7, &t), 0u);
    EXPECT_TRUE(r->Matches(5, 0, 7, &t));
    EXPECT_FALSE(r->Matches(5, 0, 7, nullptr));
    EXPECT_FALSE(r->Matches(5, 1, 7, &t));
    Oid other{1, 3, 6, 1, 6, 3, 1, 1, 5, 2};
    smiOID o = other.get();
    EXPECT_FALSE(r->Matches(5, 0, 7, &o));
    ASSERT_EQ(r->SetFilter(0, 0, 0, nullptr), 0u);
    EXPECT_TRUE(r->Matches(0, 0, 0, nullptr));
    smiOID empty{0, nullptr};
    // A null OID and one of zero length count as the same "no OID" filter.
    EXPECT_TRUE(r->Matches(0, 0, 0, &empty));

    // The session finds a registration by its filter.
    auto r2 = session->CreateRegistration();
    ASSERT_EQ(r2->SetFilter(5, 0, 7, &t), 0u);
    // r was reset to the all-zero filter above, so r2 is the only registration left with this one.
    EXPECT_EQ(session->FindRegistration(5, 0, 7, &t), r2);
    EXPECT_EQ(session->FindRegistration(0, 0, 0, nullptr), r);
    EXPECT_EQ(session->FindRegistration(5, 0, 8, &t), nullptr);

    EXPECT_EQ(CheckFilterOid(&t), 0u);
    EXPECT_EQ(CheckFilterOid(nullptr), uint32_t(SNMPAPI_OID_INVALID));
    // The array behind this holds only ten sub-identifiers, so the count has to be refused before
    // the elements are read.
    smiOID big{129, trap.ids.data()};
    EXPECT_EQ(CheckFilterOid(&big), uint32_t(SNMPAPI_OID_INVALID));
    smiOID noArray{1, nullptr};
    EXPECT_EQ(CheckFilterOid(&noArray), uint32_t(SNMPAPI_OID_INVALID));
}

TEST_F(ObjectsTest, CloseFreesEveryObject) {
    std::vector<std::pair<uint32_t, uint32_t>> handles;
    {
        std::lock_guard<CRecursiveLock> lock(session->m_lock);
        for (int i = 0; i < 3; ++i) {
            handles.push_back({session->CreateEntity(1)->Id(), TAG_ENTITY});
            handles.push_back({session->CreateContext()->Id(), TAG_CONTEXT});
            handles.push_back({session->CreatePdu()->Id(), TAG_PDU});
            handles.push_back({session->CreateVbl()->Id(), TAG_VBL});
            handles.push_back({session->CreateRegistration()->Id(), TAG_REGISTRATION});
        }
    }
    EXPECT_EQ(session->ObjectCount(TAG_PDU), 3u);
    // Freeing one keeps the others in order.
    ASSERT_TRUE(session->FreeHandle(handles[2].first, TAG_PDU));
    EXPECT_FALSE(session->FreeHandle(handles[2].first, TAG_PDU)); // a second free is refused
    EXPECT_EQ(session->ObjectCount(TAG_PDU), 2u);
    // Counted after the single free, so it covers the 14 objects left and the session itself.
    size_t before = CHandleTable::Instance().Count();
    uint32_t sid = session->Id();
    session->Close();
    // Comes to before - 15: the 14 remaining objects and the session's own handle are gone.
    EXPECT_EQ(CHandleTable::Instance().Count(), before - 15 + 1 - 1);
    for (auto [h, tag] : handles) {
        EXPECT_EQ(CHandleTable::Instance().Lookup(h, tag), nullptr) << h;
        // The reference in the fixture keeps the session object usable after Close, so its emptied
        // lists can still be asked for a count.
        EXPECT_EQ(session->ObjectCount(tag), 0u);
    }
    EXPECT_FALSE(LookupHandle<CSnmpSession>(sid));
    // Dropped here so that TearDown does not close the session a second time.
    session = CRef<CSnmpSession>();
}

TEST_F(ObjectsTest, TrapRecordCopiesIntoAnotherSession) {
    auto from = CSnmpSession::Create();
    CSnmpTrapMessage src;
    // Creates the record's objects on the given session and leaves their handles in the record;
    // the lookups below go through them.
    ASSERT_EQ(src.CreateObjects(from.get()), 0u);
    {
        auto e = from->Lookup<CSnmpEntity>(src.m_hSrc);
        ASSERT_EQ(e->SetAddress("192.0.2.1"), 0u);
        e->m_nPort = 40000;
        e->m_nProtocolVersion = 1;
        auto ctx = from->Lookup<CSnmpContext>(src.m_hCtx);
        ASSERT_EQ(ctx->Set(reinterpret_cast<const uint8_t*>("public"), 6), 0u);
        auto vbl = from->Lookup<CSnmpVbl>(src.m_hVbl);
        auto pdu = from->Lookup<CSnmpPdu>(src.m_hPdu);
        ASSERT_EQ(pdu->SetV1TrapData(nullptr, nullptr, 0, 0, 77), 0u);
        // The first trap call ran before this line and put its pair in a different list. Had it
        // used this one, the count below would be 4, not 2.
        pdu->m_hVbl = src.m_hVbl;
        ASSERT_EQ(pdu->SetData(SNMP_PDU_TRAP, 1234, 0, 0, src.m_hVbl), 0u);
        ASSERT_EQ(pdu->SetV1TrapData(nullptr, nullptr, 3, 0, 77), 0u);
        EXPECT_EQ(vbl->Count(), 2u);
    }
    CSnmpTrapMessage dst;
    ASSERT_EQ(dst.CreateObjects(session.get()), 0u);
    // dst already has objects of its own on the other session, and CopyFrom fills them with the
    // contents of src.
    ASSERT_EQ(dst.CopyFrom(src), 0u);
    auto e = session->Lookup<CSnmpEntity>(dst.m_hSrc);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Address(), "192.0.2.1");
    EXPECT_EQ(e->m_nPort, 40000);
    EXPECT_EQ(e->m_nProtocolVersion, 1);
    auto ctx = session->Lookup<CSnmpContext>(dst.m_hCtx);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ctx->Bytes()), ctx->Len()), "public");
    auto pdu = session->Lookup<CSnmpPdu>(dst.m_hPdu);
    EXPECT_EQ(pdu->m_nType, SNMP_PDU_TRAP);
    EXPECT_EQ(pdu->m_nRequestId, 1234);
    // The list handle is the one field that must not be copied as it is, because the source's list
    // belongs to the other session.
    EXPECT_EQ(pdu->m_hVbl, dst.m_hVbl);
    auto vbl = session->Lookup<CSnmpVbl>(dst.m_hVbl);
    ASSERT_EQ(vbl->Count(), 2u);
    EXPECT_EQ(OidOf(vbl->At(2)), (std::vector<uint32_t>{1, 3, 6, 1, 6, 3, 1, 1, 5, 4}));
    // Each record's objects belong to its own session.
    EXPECT_NE(dst.m_hPdu, src.m_hPdu);
    // A handle is found only through the session that owns the object, even while both sessions
    // are open.
    EXPECT_FALSE(from->Lookup<CSnmpPdu>(dst.m_hPdu));
    // TearDown closes only the fixture's session, so this one is closed here.
    from->Close();
}

// Deleting a record that owns its objects frees the two entities, the context and the PDU, but
// leaves the varbind list to whoever holds it.
TEST_F(ObjectsTest, MessageRecordFreesWhatItOwns) {
    CSnmpEntity *src, *dst;
    CSnmpContext* ctx;
    CSnmpPdu* pdu;
    CSnmpVbl* vbl;
    ASSERT_TRUE(session->CreateMessageObjects(1, &src, &dst, &ctx, &pdu, &vbl));
    uint32_t hv = vbl->Id();
    // Taken before the delete, since the raw pointers must not be used once their objects are
    // freed.
    uint32_t handles[4] = {src->Id(), dst->Id(), ctx->Id(), pdu->Id()};
    {
        // On the heap so that the test decides when the destructor runs and can look the handles
        // up afterwards.
        auto* m = new CSnmpMessage;
        m->m_nKind = CSnmpMessage::kReceived;
        m->m_session = session;
        m->m_hSrc = handles[0];
        m->m_hDst = handles[1];
        m->m_hCtx = handles[2];
        m->m_hPdu = handles[3];
        m->m_bOwnsObjects = true;
        delete m;
    }
    EXPECT_FALSE(session->Lookup<CSnmpEntity>(handles[0]));
    EXPECT_FALSE(session->Lookup<CSnmpEntity>(handles[1]));
    EXPECT_FALSE(session->Lookup<CSnmpContext>(handles[2]));
    EXPECT_FALSE(session->Lookup<CSnmpPdu>(handles[3]));
    EXPECT_TRUE(session->Lookup<CSnmpVbl>(hv)); // the list is not the record's
}

TEST(LockedQueue, FirstInFirstOut) {
    CLockedQueue q(nullptr);
    EXPECT_TRUE(q.IsEmpty());
    EXPECT_EQ(q.Pop(), nullptr);
    // The queue passes on the caller's own records and makes no copies: Pop returns these same
    // addresses. Both must be popped before they go out of scope.
    CSnmpMessage a, b;
    ASSERT_TRUE(q.Push(&a));
    ASSERT_TRUE(q.Push(&b));
    EXPECT_EQ(q.Pop(), &a);
    EXPECT_EQ(q.Pop(), &b);
    EXPECT_TRUE(q.IsEmpty());
}
