// Message decoding on whatever bytes arrive: no crash, no read past the
// datagram, no leak. What decodes is encoded again towards its sender.
#include <cstdlib>

#include "session.h"

using namespace corvel32;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CSnmpSession* s = CSnmpSession::Create().Detach();
    if (size > 0xFFFF)
        return 0;
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    auto src = s->CreateEntity(SNMPAPI_UNTRANSLATED_V1);
    auto dst = s->CreateEntity(SNMPAPI_UNTRANSLATED_V1);
    auto ctx = s->CreateContext();
    auto pdu = s->CreatePdu();
    auto vbl = s->CreateVbl();
    SnmpDatagram dg;
    dg.pSession = s;
    dg.pData = data;
    dg.wLen = static_cast<uint16_t>(size);
    MakeSockAddrIPv4(dg.srcAddr, 0x0100007F, 40000);
    MakeSockAddrIPv4(dg.localAddr, 0x0100007F, 161);
    bool inform = false;
    uint32_t err = 0;
    SnmpMessageObjects in{src, dst, ctx, pdu, vbl};
    if (s->m_codec.DecodeMessage(s, in, dg, &inform, &err)) {
        smiOCTETS out{};
        bool converted = false;
        SnmpMessageObjects back{dst, src, ctx, pdu, nullptr};
        if (s->m_codec.EncodeMessage(s, back, &out, &converted, &err))
            std::free(out.ptr);
    } else if (err != SNMPAPI_OTHER_ERROR) {
        std::abort(); // every decode failure reports 99
    }
    for (CSnmpObject* o : std::initializer_list<CSnmpObject*>{src, dst, ctx, pdu, vbl})
        s->FreeObject(o);
    return 0;
}
