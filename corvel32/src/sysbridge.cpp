// The conversions between WinSNMP varbind lists and the system SNMP
// service's RFC 1157 lists. The service's library never loads on this
// system, so each call, once the library is started, reports that it is
// absent before anything else is looked at.
#include "api.h"

using namespace corvel32;

CORVEL32_API HSNMP_VBL HvSnmpConvertMsRfc1157VblToWinSnmpVbl(HSNMP_SESSION, HvRfc1157VarBindList*) {
    Done(LibraryCall(true, [] { return uint32_t{HV_SNMP_SYSTEM_API_ABSENT}; }));
    return 0;
}

CORVEL32_API SNMPAPI_STATUS HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(HSNMP_SESSION, HSNMP_VBL,
                                                                  HvRfc1157VarBindList*,
                                                                  smiLPUINT32, smiLPUINT32) {
    return Done(LibraryCall(true, [] { return uint32_t{HV_SNMP_SYSTEM_API_ABSENT}; }));
}

CORVEL32_API SNMPAPI_STATUS HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(HSNMP_SESSION, HSNMP_VBL,
                                                                      HvRfc1157VarBindList*,
                                                                      smiLPUINT32, smiLPUINT32) {
    return Done(LibraryCall(true, [] { return uint32_t{HV_SNMP_SYSTEM_API_ABSENT}; }));
}
