// The receive path on whatever bytes arrive: decode, the match against a
// pending request of the same id and community, the bounded queue,
// SnmpRecvMsg and the frees. No crash, no leak, nothing left behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "api.h"
#include "testing/snmpresponder.h"

using namespace corvel32;

namespace {

// The input loop below polls SnmpRecvMsg itself until the queue is empty, so a notification needs
// no work here.
SNMPAPI_STATUS Ignore(HSNMP_SESSION, plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM, void*) {
    return SNMPAPI_SUCCESS;
}

// Built once and kept for every later input. Its one entity, one context and one list are what the
// counts at the end of each input expect, so an object added here changes those numbers.
struct Fixture {
    HSNMP_SESSION session = 0;
    HSNMP_ENTITY dst = 0;
    HSNMP_CONTEXT ctx = 0;
    HSNMP_VBL vbl = 0;
    int silent = -1;

    Fixture() {
        if (!SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr))
            std::abort();
        // Set before the strings below are turned into objects, as the mode decides how
        // SnmpStrToEntity and SnmpStrToContext read them: here as a literal address and a raw
        // community.
        SnmpSetTranslateMode(SNMPAPI_UNTRANSLATED_V2);
        session = SnmpCreateSession(nullptr, 1, Ignore, nullptr);
        // Requests go to a socket that never reads.
        silent = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // Port 0 lets the kernel choose a free one; getsockname then reads it back for
        // SnmpSetPort.
        bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
        dst = SnmpStrToEntity(session, "127.0.0.1");
        SnmpSetPort(dst, ntohs(sa.sin_port));
        // WinSNMP counts in hundredths of a second, so this is 1000 s: a request stays pending
        // across many inputs instead of expiring between sending and matching.
        SnmpSetTimeout(dst, 100000);
        SnmpSetRetry(dst, 0);
        smiOCTETS pub{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
        ctx = SnmpStrToContext(session, &pub);
        vbl = SnmpCreateVbl(session, nullptr, nullptr);
        if (!session || !dst || !ctx || !vbl)
            std::abort();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    // A UDP length has 16 bits, so no larger datagram could arrive.
    if (size > 0xFFFF)
        return 0;
    // Declared before the lock at the end, so the lock on the session is released before this
    // reference is.
    CRef<CSnmpSession> ref = LookupHandle<CSnmpSession>(f.session);
    auto* s = static_cast<CApiSession*>(ref.get());
    // A pending request that this datagram would answer, when it names one.
    size_t communityEnd, tag, idPos, idLen;
    int32_t id;
    // The id is read only once Locate has filled it. At most one request is pending: one that no
    // datagram answered stays for later inputs, and no other is sent meanwhile.
    if (hvtest::SnmpResponder::Locate(data, size, &communityEnd, &tag, &idPos, &idLen, &id) && id &&
        s->PendingCount() == 0) {
        HSNMP_PDU pdu = SnmpCreatePdu(f.session, SNMP_PDU_GET, id, 0, 0, f.vbl);
        SnmpSendMsg(f.session, 0, f.dst, f.ctx, pdu);
        SnmpFreePdu(pdu);
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(161);
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    uint8_t local[16];
    MakeSockAddrIPv4(local, htonl(INADDR_LOOPBACK), 40000);
    s->OnDatagram(0, data, size, from, local);
    HSNMP_ENTITY src, d;
    HSNMP_CONTEXT c;
    HSNMP_PDU p;
    while (SnmpRecvMsg(f.session, &src, &d, &c, &p)) {
        HSNMP_VBL l = 0;
        if (!SnmpGetPduData(p, nullptr, nullptr, nullptr, nullptr, &l))
            std::abort();
        uint32_t n = SnmpCountVbl(l);
        // Varbinds count from 1: a list of 3 is read at 1, 2 and 3.
        for (uint32_t i = 1; i <= n; ++i) {
            smiOID name;
            smiVALUE value;
            if (!SnmpGetVb(l, i, &name, &value))
                std::abort();
            // The name and any OID or byte value hold memory of their own, which the object counts
            // below don't show; other values are held in the smiVALUE itself.
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
            if (value.syntax == SNMP_SYNTAX_OID)
                SnmpFreeDescriptor(SNMP_SYNTAX_OID, &value.value.oid);
            else if (IsByteSyntax(value.syntax))
                SnmpFreeDescriptor(value.syntax, &value.value.string);
        }
        SnmpFreeVbl(l);
        SnmpFreePdu(p);
        SnmpFreeContext(c);
        SnmpFreeEntity(src);
        SnmpFreeEntity(d);
    }
    // Only the fixture's own objects are left: an entity, a context, a list.
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    // The pending request is left out of this check, since it may rightly outlive the input.
    if (s->ObjectCount(TAG_ENTITY) != 1 || s->ObjectCount(TAG_CONTEXT) != 1 ||
        s->ObjectCount(TAG_PDU) != 0 || s->ObjectCount(TAG_VBL) != 1 || s->QueueCount() != 0)
        std::abort();
    return 0;
}
