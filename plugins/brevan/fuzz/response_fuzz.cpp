// Whatever datagram arrives, decoded as the library decodes it and read as
// an answer is read: every varbind through the name check and the value
// formatter. No crash, no read past the datagram, no leak.
#include <cstdint>
#include <cstdlib>

#include "corvel32/winsnmp.h"
#include "format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Opened on the first input and kept for the later ones. If opening fails the 0 stays, and
    // every input returns at once.
    static const HSNMP_SESSION session = [] {
        smiUINT32 a, b, c, d, e;
        SnmpStartup(&a, &b, &c, &d, &e);
        return SnmpOpenEx(HV_SNMP_NOTIFY_NONE, 0, 0);
    }();
    // A UDP length field has 16 bits, so no larger datagram can arrive.
    if (session == 0 || size > 0xFFFF)
        return 0;
    smiOCTETS message{static_cast<smiUINT32>(size), const_cast<smiLPBYTE>(data)};
    HSNMP_ENTITY src = 0, dst = 0;
    HSNMP_CONTEXT context = 0;
    HSNMP_PDU pdu = 0;
    if (SnmpDecodeMsg(session, &src, &dst, &context, &pdu, &message) != SNMPAPI_SUCCESS)
        return 0;
    smiINT type = 0, status = 0, index = 0;
    smiINT32 id = 0;
    HSNMP_VBL list = 0;
    if (SnmpGetPduData(pdu, &type, &id, &status, &index, &list) == SNMPAPI_SUCCESS) {
        const SNMPAPI_STATUS count = SnmpCountVbl(list);
        // Varbinds are numbered from 1, and one that cannot be read is skipped without ending the
        // walk.
        for (smiUINT32 i = 1; count != SNMPAPI_FAILURE && i <= count; ++i) {
            smiOID name{};
            smiVALUE value{};
            if (SnmpGetVb(list, i, &name, &value) != SNMPAPI_SUCCESS)
                continue;
            char text[1408];
            // Each value is formatted twice: with ample room, then into a stated size of 7 bytes,
            // so that longer text must be cut short.
            brevan::FormatSmiValue(text, sizeof text, &name, value, 0x3F);
            brevan::FormatSmiValue(text, 7, &name, value, brevan::kFormatValue);
            if (brevan::SystemResultIndex(name) == 5 && value.syntax == SNMP_SYNTAX_INT)
                (void)brevan::ServicesText(value.value.sNumber);
            SnmpFreeDescriptor(SNMP_SYNTAX_OID, &name);
            brevan::FreeSmiValue(value);
        }
        smiOCTETS community{};
        if (SnmpContextToStr(context, &community) == SNMPAPI_SUCCESS)
            SnmpFreeDescriptor(SNMP_SYNTAX_OCTETS, &community);
        if (list != 0)
            SnmpFreeVbl(list);
    }
    // Reached whether or not the PDU's fields could be read, because a successful decode has
    // already handed out these four handles.
    SnmpFreeEntity(src);
    SnmpFreeEntity(dst);
    SnmpFreeContext(context);
    SnmpFreePdu(pdu);
    return 0;
}
