// The trap path on whatever the dispatcher's link delivers: the record
// checks, the decode, filtered delivery to sessions that asked, SnmpRecvMsg
// and the frees. The input is the datagram inside a well-formed packet, or
// (when its first byte is odd) the whole record as it stands.
#include <cstdlib>
#include <vector>

#include "alertd32/traplink.h"
#include "api.h"
#include "trap.h"

using namespace corvel32;

namespace {

// The sessions need a notification target, but the target finds deliveries by polling SnmpRecvMsg,
// so the callback only reports success.
SNMPAPI_STATUS Ignore(HSNMP_SESSION, plat::HWND, plat::UINT, plat::WPARAM, plat::LPARAM, void*) {
    return SNMPAPI_SUCCESS;
}

// Built once and kept for the whole process, so starting the library and registering the sessions
// is not repeated per input. State left in a session would therefore carry over to the next input.
struct Fixture {
    CRef<CApiSession> decoder;
    std::vector<HSNMP_SESSION> sessions;

    Fixture() {
        if (!SnmpStartup(nullptr, nullptr, nullptr, nullptr, nullptr))
            std::abort();
        decoder = CSnmpSession::Create<CApiSession>();
        if (!decoder || decoder->Open(HV_SNMP_NOTIFY_CALLBACK, 0, 0) != 0)
            std::abort();
        // Three filters are covered: session 0 registers with neither context nor notification,
        // session 1 with the context "public", and session 2 with the nine-part OID
        // 1.3.6.1.6.3.1.1.5.
        for (int i = 0; i < 3; ++i) {
            HSNMP_SESSION h = SnmpCreateSession(nullptr, 1, Ignore, nullptr);
            CRef<CSnmpSession> s = LookupHandle<CSnmpSession>(h);
            // Register is called on the object directly, not through an export, so the session's
            // lock has to be taken here.
            std::lock_guard<CRecursiveLock> lock(s->m_lock);
            auto* api = static_cast<CApiSession*>(s.get());
            HSNMP_CONTEXT ctx = 0;
            smiOID oid{};
            uint32_t sub[] = {1, 3, 6, 1, 6, 3, 1, 1, 5};
            if (i == 1) {
                smiOCTETS pub{6, reinterpret_cast<smiLPBYTE>(const_cast<char*>("public"))};
                ctx = SnmpStrToContext(h, &pub);
            } else if (i == 2) {
                oid.len = 9;
                oid.ptr = sub;
            }
            if (api->Register(0, 0, ctx, i == 2 ? &oid : nullptr, 1) != 0)
                std::abort();
            sessions.push_back(h);
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    if (size > alertd32::kMaxRecordSize)
        return 0;
    std::vector<uint8_t> rec;
    // A BER message starts with 0x30, which is even, so ordinary SNMP messages take the wrapped
    // path, as does empty input.
    if (size && (data[0] & 1)) {
        rec.assign(data, data + size);
    } else {
        uint8_t src[16], local[16];
        alertd32::MakeWinSockAddrIPv4(src, htonl(0x7F000001), htons(40000));
        alertd32::MakeWinSockAddrIPv4(local, htonl(0x7F000001), htons(162));
        rec.resize(alertd32::kTrapHeaderSize);
        alertd32::BuildTrapHeader(rec.data(), src, local, static_cast<uint32_t>(size));
        rec.insert(rec.end(), data, data + size);
    }
    ProcessTrapRecord(f.decoder.get(), rec.data(), rec.size());
    for (HSNMP_SESSION h : f.sessions) {
        HSNMP_ENTITY src, d;
        HSNMP_CONTEXT c;
        HSNMP_PDU p;
        // Draining every queue keeps one input's traps from reaching the next. Each message yields
        // four handles, and the list read from the PDU is a fifth to free.
        while (SnmpRecvMsg(h, &src, &d, &c, &p)) {
            HSNMP_VBL l = 0;
            if (!SnmpGetPduData(p, nullptr, nullptr, nullptr, nullptr, &l))
                std::abort();
            SnmpFreeVbl(l);
            SnmpFreePdu(p);
            SnmpFreeContext(c);
            SnmpFreeEntity(src);
            SnmpFreeEntity(d);
        }
    }
    std::lock_guard<CRecursiveLock> lock(f.decoder->m_lock);
    // Decoding must leave no PDU or entity behind in the decoder session, since a leftover would
    // pile up over many inputs.
    if (f.decoder->ObjectCount(TAG_PDU) != 0 || f.decoder->ObjectCount(TAG_ENTITY) != 0)
        std::abort();
    return 0;
}
