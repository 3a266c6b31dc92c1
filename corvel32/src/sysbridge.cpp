// The conversions between WinSNMP varbind lists and the system SNMP
// service's RFC 1157 lists. The service's library never loads on this
// system, so each call, once the library is started, reports that it is
// absent (1022) before anything else is looked at; with a provider in place
// the calls check and convert on a session of kind 8.
#include "api.h"
#include "sysbridge.h"

using namespace corvel32;

namespace {

// The checks the three share, in their order, then the work under the
// session's lock: absent provider, session, list (when one is named), RFC
// 1157 list, a session opened for conversions only.
template <class F>
uint32_t ConversionCall(HSNMP_SESSION session, HSNMP_VBL vbl, bool takesVbl,
                        HvRfc1157VarBindList* list, F&& work) {
    ThreadLastError() = 0;
    if (!Started())
        return SNMPAPI_NOT_INITIALIZED;
    const SysSnmpApi* api = LoadedSysSnmpApi();
    if (!api)
        return HV_SNMP_SYSTEM_API_ABSENT;
    return SessionCall(session, [&](CApiSession& s) -> uint32_t {
        CSnmpVbl* l = nullptr;
        if (takesVbl && !(l = s.Find<CSnmpVbl>(vbl)))
            return SNMPAPI_VBL_INVALID;
        if (!list)
            return HV_SNMP_BAD_RFC1157_VBL;
        if (s.NotifyMode() != HV_SNMP_NOTIFY_NONE)
            return HV_SNMP_INVALID_SESSION_TYPE;
        return work(*api, s, l);
    });
}

} // namespace

CORVEL32_API HSNMP_VBL HvSnmpConvertMsRfc1157VblToWinSnmpVbl(HSNMP_SESSION session,
                                                             HvRfc1157VarBindList* list) {
    HSNMP_VBL h = 0;
    Done(ConversionCall(session, 0, false, list,
                        [&](const SysSnmpApi& api, CApiSession& s, CSnmpVbl*) -> uint32_t {
                            CSnmpVbl* l = s.CreateVbl();
                            if (!l)
                                return SNMPAPI_ALLOC_ERROR;
                            uint32_t err = Rfc1157ListToVbl(api, *list, *l);
                            if (err) {
                                s.FreeObject(l);
                                return err;
                            }
                            h = l->Id();
                            return 0;
                        }));
    return h;
}

namespace {

using ListConversion = uint32_t (*)(const SysSnmpApi&, const CSnmpVbl&, HvRfc1157VarBindList&,
                                    uint32_t*, uint32_t*);

SNMPAPI_STATUS ConvertInto(ListConversion convert, HSNMP_SESSION session, HSNMP_VBL vbl,
                           HvRfc1157VarBindList* list, smiLPUINT32 errorStatus,
                           smiLPUINT32 errorIndex) {
    return Done(ConversionCall(session, vbl, true, list,
                               [&](const SysSnmpApi& api, CApiSession&, CSnmpVbl* l) {
                                   return convert(api, *l, *list, errorStatus, errorIndex);
                               }));
}

} // namespace

CORVEL32_API SNMPAPI_STATUS HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(HSNMP_SESSION session,
                                                                  HSNMP_VBL vbl,
                                                                  HvRfc1157VarBindList* list,
                                                                  smiLPUINT32 errorStatus,
                                                                  smiLPUINT32 errorIndex) {
    return ConvertInto(VblToNewRfc1157List, session, vbl, list, errorStatus, errorIndex);
}

CORVEL32_API SNMPAPI_STATUS HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(HSNMP_SESSION session,
                                                                      HSNMP_VBL vbl,
                                                                      HvRfc1157VarBindList* list,
                                                                      smiLPUINT32 errorStatus,
                                                                      smiLPUINT32 errorIndex) {
    return ConvertInto(VblSyncRfc1157List, session, vbl, list, errorStatus, errorIndex);
}
