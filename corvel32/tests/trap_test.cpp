// Traps and informs that the library sends, received by net-snmp's
// snmptrapd: an SNMPv2c trap, an inform that snmptrapd answers, a trap built
// with SnmpSetV1TrapPduData, and an SNMPv2 trap to an SNMPv1 entity, which
// goes to the trap port 162 (inside a network namespace of the test).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "corvel32/winsnmp.h"
#include "platform/message.h"
#include "pump_util.h"
#include "testing/netns.h"
#include "testing/snmpresponder.h"

namespace {

using corvel32::test::PumpUntil;

using Clock = std::chrono::steady_clock;

std::mutex g_lock;
std::vector<std::pair<plat::WPARAM, plat::LPARAM>> g_notes;

SNMPAPI_STATUS Record(HSNMP_SESSION, plat::HWND, plat::UINT, plat::WPARAM wParam,
                      plat::LPARAM lParam, void*) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_notes.emplace_back(wParam, lParam);
    return SNMPAPI_SUCCESS;
}

// Counts in place under the lock and releases it on return, so Record can add notes between two
// polls of PumpUntil.
size_t Count(plat::WPARAM w) {
    std::lock_guard<std::mutex> lock(g_lock);
    size_t n = 0;
    for (auto& note : g_notes)
        n += note.first == w;
    return n;
}

// A view, not a copy: ids must outlive the result and keep its size. The non-const reference also
// keeps temporaries out.
smiOID Oid(std::vector<uint32_t>& ids) {
    return smiOID{static_cast<smiUINT32>(ids.size()), ids.data()};
}

// The SNMPv2 trap form: sysUpTime.0, snmpTrapOID.0, one more varbind.
HSNMP_VBL TrapList(HSNMP_SESSION s, std::vector<uint32_t> trapOid) {
    // These vectors end with the function while the list lives on, so the varbinds must have been
    // copied by SnmpCreateVbl and SnmpSetVb.
    std::vector<uint32_t> up = {1, 3, 6, 1, 2, 1, 1, 3, 0};
    std::vector<uint32_t> to = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
    std::vector<uint32_t> ifIndex = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1};
    smiOID n1 = Oid(up), n2 = Oid(to), n3 = Oid(ifIndex);
    smiVALUE v1{}, v2{}, v3{};
    v1.syntax = SNMP_SYNTAX_TIMETICKS;
    v1.value.uNumber = 12345;
    v2.syntax = SNMP_SYNTAX_OID;
    v2.value.oid = Oid(trapOid);
    v3.syntax = SNMP_SYNTAX_INT;
    v3.value.sNumber = 7;
    HSNMP_VBL l = SnmpCreateVbl(s, &n1, &v1);
    SnmpSetVb(l, 0, &n2, &v2);
    SnmpSetVb(l, 0, &n3, &v3);
    return l;
}

// SetUp opens no session: each test calls Open itself, once it knows the SNMP version and the
// receiver's port and, for port 162, has entered the namespace.
class TrapTest : public testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_lock);
            g_notes.clear();
        }
        ASSERT_EQ(SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
        SnmpSetRetransmitMode(SNMPAPI_ON);
    }
    void TearDown() override {
        // Undoes the mode that Open chose, so that it does not carry over to the next test.
        SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V1);
        SnmpCleanup();
    }
    // Opens a session with an entity of the version on the receiver's port.
    void Open(int version, uint16_t port) {
        // Set before SnmpStrToEntity, since the mode decides the SNMP version of the entity made
        // from the string.
        SnmpSetTranslateMode(version == 1 ? SNMPAPI_UNTRANSLATED_V1 : SNMPAPI_UNTRANSLATED_V2);
        session = SnmpCreateSession(nullptr, 1, Record, nullptr);
        ASSERT_NE(session, 0u);
        dst = SnmpStrToEntity(session, "127.0.0.1");
        SnmpSetPort(dst, port);
        smiOCTETS pub{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
        ctx = SnmpStrToContext(session, &pub);
    }

    HSNMP_SESSION session = 0;
    HSNMP_ENTITY dst = 0;
    HSNMP_CONTEXT ctx = 0;
};

TEST_F(TrapTest, V2cTrapAndInform) {
    hvtest::TrapReceiver trapd;
    std::string why;
    ASSERT_TRUE(trapd.Start(hvtest::TrapReceiver::FreePort(), &why)) << why;
    Open(2, trapd.Port());
    HSNMP_VBL l = TrapList(session, {1, 3, 6, 1, 6, 3, 1, 1, 5, 4});
    HSNMP_PDU trap = SnmpCreatePdu(session, SNMP_PDU_TRAP, 0, 0, 0, l);
    // A trap is never answered, so only the log of snmptrapd can show that it arrived.
    ASSERT_EQ(SnmpSendMsg(session, 0, dst, ctx, trap), 1u) << SnmpGetLastError(session);
    EXPECT_TRUE(trapd.WaitFor(".1.3.6.1.6.3.1.1.5.4", 15000)) << trapd.Log();

    // The inform is answered: its pending request ends without a timeout,
    // and the answer arrives as a RESPONSE.
    SnmpSetTimeout(dst, 50);
    SnmpSetRetry(dst, 1);
    // linkDown here, where the trap above was linkUp: the last log check cannot be met by the
    // earlier trap.
    HSNMP_VBL li = TrapList(session, {1, 3, 6, 1, 6, 3, 1, 1, 5, 3});
    HSNMP_PDU inform = SnmpCreatePdu(session, SNMP_PDU_INFORM, 0, 0, 0, li);
    smiINT32 id = 0;
    SnmpGetPduData(inform, nullptr, &id, nullptr, nullptr, nullptr);
    ASSERT_EQ(SnmpSendMsg(session, 0, dst, ctx, inform), 1u);
    ASSERT_TRUE(PumpUntil([] { return Count(0) > 0; }, 15000)) << trapd.Log();
    HSNMP_ENTITY s, d;
    HSNMP_CONTEXT c;
    HSNMP_PDU p;
    ASSERT_EQ(SnmpRecvMsg(session, &s, &d, &c, &p), 1u);
    smiINT type = 0;
    smiINT32 got = 0;
    SnmpGetPduData(p, &type, &got, nullptr, nullptr, nullptr);
    EXPECT_EQ(type, SNMP_PDU_RESPONSE);
    EXPECT_EQ(got, id);
    // Timeout 50 with one retry would report a timeout 1000 ms after the send, so 1500 ms is long
    // enough to see one.
    PumpUntil([] { return false; }, 1500);
    EXPECT_EQ(Count(SNMPAPI_TL_TIMEOUT), 0u);
    EXPECT_TRUE(trapd.WaitFor(".1.3.6.1.6.3.1.1.5.3", 5000)) << trapd.Log();
}

TEST_F(TrapTest, V1TrapFromSetV1TrapPduData) {
    hvtest::TrapReceiver trapd;
    std::string why;
    ASSERT_TRUE(trapd.Start(hvtest::TrapReceiver::FreePort(), &why)) << why;
    Open(1, trapd.Port());
    std::vector<uint32_t> ifIndex = {1, 3, 6, 1, 2, 1, 2, 2, 1, 1, 1};
    smiOID name = Oid(ifIndex);
    smiVALUE v{};
    v.syntax = SNMP_SYNTAX_INT;
    v.value.sNumber = 3;
    HSNMP_VBL l = SnmpCreateVbl(session, &name, &v);
    HSNMP_PDU pdu = SnmpCreatePdu(session, SNMP_PDU_V1TRAP, 0, 0, 0, l);
    std::vector<uint32_t> ent = {1, 3, 6, 1, 4, 1, 99999};
    smiOID enterprise = Oid(ent);
    uint8_t addr[4] = {192, 0, 2, 9};
    smiOCTETS agent{4, addr};
    // Generic 6 is enterpriseSpecific, the one generic value for which the specific number carries
    // the meaning.
    smiINT generic = 6, specific = 17;
    smiUINT32 stamp = 4242;
    ASSERT_EQ(SnmpSetV1TrapPduData(pdu, &enterprise, &agent, &generic, &specific, &stamp), 1u);
    ASSERT_EQ(SnmpSendMsg(session, 0, dst, ctx, pdu), 1u) << SnmpGetLastError(session);
    // snmptrapd parses the Trap-PDU: generic 6, specific 17 (which it
    // prints as ".17"), the enterprise.
    ASSERT_TRUE(trapd.WaitFor("trap 6 .17 .1.3.6.1.4.1.99999", 15000)) << trapd.Log();
    // The line matched above covers only the trap header; this checks that the varbind came along
    // too.
    EXPECT_NE(trapd.Log().find(".1.3.6.1.2.1.2.2.1.1.1"), std::string::npos) << trapd.Log();
}

TEST_F(TrapTest, V2TrapToV1EntityGoesToPort162) {
    std::string missing = hvtest::NetNsMissingRight();
    if (!missing.empty())
        GTEST_SKIP() << "needs a network namespace: " << missing;
    hvtest::NetNs ns;
    std::string why;
    ASSERT_TRUE(ns.Create(&why)) << why;
    hvtest::TrapReceiver trapd;
    // The receiver is started through "ip netns exec", so it binds port 162 inside the namespace
    // and does not meet a trap daemon of the host.
    ASSERT_TRUE(trapd.Start(162, &why, {"ip", "netns", "exec", ns.Name()})) << why;
    {
        // The session's sockets are made inside the namespace.
        hvtest::NetNsScope in(ns);
        ASSERT_TRUE(in.Ok());
        // The entity is given port 161 while the receiver listens on 162: the trap can only arrive
        // if the library changes the port itself.
        Open(1, 161);
    }
    // The standard mapping takes the last part of snmpTrapOID less one as the generic number: 5
    // gives 4, with specific 0.
    HSNMP_VBL l = TrapList(session, {1, 3, 6, 1, 6, 3, 1, 1, 5, 5});
    HSNMP_PDU trap = SnmpCreatePdu(session, SNMP_PDU_TRAP, 0, 0, 0, l);
    ASSERT_EQ(SnmpSendMsg(session, 0, dst, ctx, trap), 1u) << SnmpGetLastError(session);
    // authenticationFailure (generic 4) as an SNMPv1 trap, at the trap port.
    EXPECT_TRUE(trapd.WaitFor("trap 4 0 .0.0", 15000)) << trapd.Log();
    // Session and receiver both use ns, so they are shut down before it goes out of scope.
    SnmpClose(session);
    trapd.Stop();
}

} // namespace
