/*
 * Defines the C types, numeric codes and exported functions through which a manager program drives
 * SNMP. A program calls SnmpStartup, opens a session, creates entities, contexts, PDUs and varbind
 * lists under it, exchanges messages, frees the handles and ends with SnmpCleanup. Variable-length
 * data crosses the boundary as a length and a pointer, and a syntax code tells which kind of value
 * is meant. Status functions report 1 or 0, and SnmpGetLastError gives the reason for a 0. The
 * types and the standard's codes also compile as C.
 */
#pragma once
// The WinSNMP 2.0 manager API of corvel32: handle types, value structures
// and constants, laid out as the WinSNMP standard defines them. Handles are
// 32-bit ids that the library looks up in its handle table; they are never
// addresses. The exported functions are declared at the end (C++ only:
// window targets are the platform layer's message windows).
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Fixed-width types keep the structures the same size on 32-bit and 64-bit builds, apart from the
// pointers in them.
typedef int32_t smiINT;
typedef int32_t smiINT32;
typedef uint32_t smiUINT32;
typedef uint8_t smiBYTE;
typedef smiBYTE* smiLPBYTE;
typedef smiUINT32* smiLPUINT32;

// The length counts bytes and the data needs no terminating zero, so ptr must not be handed to C
// string functions. The text "public" is passed with len 6.
typedef struct {
    smiUINT32 len;
    smiLPBYTE ptr;
} smiOCTETS, *smiLPOCTETS;
typedef const smiOCTETS* smiLPCOCTETS;
// The octet-based types share one layout, so the compiler does not tell an address from an opaque
// value. Only the syntax code beside the value does.
typedef smiOCTETS smiIPADDR, *smiLPIPADDR;
typedef smiOCTETS smiOPAQUE, *smiLPOPAQUE;
typedef smiOCTETS smiNSAPADDR, *smiLPNSAPADDR;

typedef struct {
    smiUINT32 len;
    smiLPUINT32 ptr;
} smiOID, *smiLPOID;
typedef const smiOID* smiLPCOID;

// The high half comes first whatever the byte order of the host, so the structure cannot be copied
// to or from a uint64_t on a little-endian machine. The value is hipart * 2^32 + lopart: 1 and 5
// give 4294967301.
typedef struct {
    smiUINT32 hipart;
    smiUINT32 lopart;
} smiCNTR64, *smiLPCNTR64;

// The syntax field selects the valid union member and has to be read first. The string and oid
// members hold pointers, so copying the structure shares the data behind them instead of
// duplicating it.
typedef struct {
    smiUINT32 syntax;
    union {
        smiINT sNumber;
        smiUINT32 uNumber;
        smiCNTR64 hNumber;
        smiOCTETS string;
        smiOID oid;
        // A placeholder for syntaxes that carry no data, such as SNMP_SYNTAX_NULL.
        smiBYTE empty;
    } value;
} smiVALUE, *smiLPVALUE;
typedef const smiVALUE* smiLPCVALUE;

// The texts are fixed arrays inside the structure, so a caller gets its own copy and has nothing
// to free. SnmpGetVendorInfo cuts longer texts to fit and keeps a terminating zero.
typedef struct {
    char vendorName[64];
    char vendorContact[64];
    char vendorVersionId[32];
    char vendorVersionDate[32];
    smiUINT32 vendorEnterprise;
} smiVENDORINFO, *smiLPVENDORINFO;

// Unsigned, so a failure shows as 0 and not as a negative number. Some functions return an error
// code in this type instead, as SnmpGetLastError does.
typedef smiUINT32 SNMPAPI_STATUS;
// All handle types are the same integer type, so the compiler accepts a PDU handle where a session
// is expected. The mix-up is found at run time, when the look-up compares the object's kind.
typedef smiUINT32 HSNMP_SESSION, *LPHSNMP_SESSION;
typedef smiUINT32 HSNMP_ENTITY, *LPHSNMP_ENTITY;
typedef smiUINT32 HSNMP_CONTEXT, *LPHSNMP_CONTEXT;
typedef smiUINT32 HSNMP_PDU, *LPHSNMP_PDU;
typedef smiUINT32 HSNMP_VBL, *LPHSNMP_VBL;

// Syntax codes: a value's syntax equals its BER tag.
#define SNMP_SYNTAX_INT 0x02
// Two names for one code, so a switch cannot have a case for each.
#define SNMP_SYNTAX_INT32 SNMP_SYNTAX_INT
#define SNMP_SYNTAX_OCTETS 0x04
#define SNMP_SYNTAX_NULL 0x05
#define SNMP_SYNTAX_OID 0x06
// The tag of a constructed BER type: number 0x10 with the constructed bit 0x20. It frames messages
// and lists and has no member in the smiVALUE union.
#define SNMP_SYNTAX_SEQUENCE 0x30
// From here to 0x47 the codes are BER application-class tags, 0x40 plus the type's number, so a
// Counter64 with number 6 is 0x46.
#define SNMP_SYNTAX_IPADDR 0x40
#define SNMP_SYNTAX_CNTR32 0x41
#define SNMP_SYNTAX_GAUGE32 0x42
// Unsigned32 and Gauge32 have the same tag on the wire, so a decoded value cannot show which of
// them the sender meant.
#define SNMP_SYNTAX_UNSIGNED32 SNMP_SYNTAX_GAUGE32
#define SNMP_SYNTAX_TIMETICKS 0x43
#define SNMP_SYNTAX_OPAQUE 0x44
#define SNMP_SYNTAX_NSAPADDR 0x45
#define SNMP_SYNTAX_CNTR64 0x46
#define SNMP_SYNTAX_UINT32 0x47
// The three codes from 0x80 are context-class tags that SNMPv2 puts in place of a value when a
// variable cannot be returned. They report on one varbind and not on the whole request.
#define SNMP_SYNTAX_NOSUCHOBJECT 0x80
#define SNMP_SYNTAX_NOSUCHINSTANCE 0x81
#define SNMP_SYNTAX_ENDOFMIBVIEW 0x82

// PDU types.
#define SNMP_PDU_GET 0xA0
// The PDU codes are BER tags too, 0xA0 (context class, constructed) plus the PDU's number: GETBULK
// has number 5 and so 0xA5.
#define SNMP_PDU_GETNEXT 0xA1
#define SNMP_PDU_RESPONSE 0xA2
#define SNMP_PDU_SET 0xA3
// The SNMPv1 trap has its own body with enterprise, agent address, generic and specific codes and
// a time stamp in place of the request id and error fields. SnmpSetV1TrapPduData sets those.
#define SNMP_PDU_V1TRAP 0xA4
#define SNMP_PDU_GETBULK 0xA5
#define SNMP_PDU_INFORM 0xA6
#define SNMP_PDU_TRAP 0xA7

// Translate and retransmit modes.
#define SNMPAPI_TRANSLATED 0
// The initial translate mode. SnmpSetTranslateMode accepts 0 to 2.
#define SNMPAPI_UNTRANSLATED_V1 1
#define SNMPAPI_UNTRANSLATED_V2 2
// Off and on belong to the retransmit mode. They share the numbers 0 and 1 with the translate
// modes, so passing one to the wrong setter is not noticed.
#define SNMPAPI_OFF 0
#define SNMPAPI_ON 1

// Zero is the failure value, which also lets a handle-returning function fail with 0. Note that
// other C interfaces often use 0 for success.
#define SNMPAPI_FAILURE 0
#define SNMPAPI_SUCCESS 1

// Error codes of the WinSNMP standard.
#define SNMPAPI_ALLOC_ERROR 2
// These codes are reported through SnmpGetLastError and are not returned by the ordinary status
// functions. Internally a result of 0 means success, and Done turns it into SNMPAPI_SUCCESS.
#define SNMPAPI_CONTEXT_INVALID 3
#define SNMPAPI_CONTEXT_UNKNOWN 4
#define SNMPAPI_ENTITY_INVALID 5
#define SNMPAPI_ENTITY_UNKNOWN 6
#define SNMPAPI_INDEX_INVALID 7
#define SNMPAPI_NOOP 8
#define SNMPAPI_OID_INVALID 9
#define SNMPAPI_OPERATION_INVALID 10
#define SNMPAPI_OUTPUT_TRUNCATED 11
#define SNMPAPI_PDU_INVALID 12
#define SNMPAPI_SESSION_INVALID 13
#define SNMPAPI_SYNTAX_INVALID 14
#define SNMPAPI_VBL_INVALID 15
#define SNMPAPI_MODE_INVALID 16
#define SNMPAPI_SIZE_INVALID 17
#define SNMPAPI_NOT_INITIALIZED 18
#define SNMPAPI_MESSAGE_INVALID 19
#define SNMPAPI_HWND_INVALID 20
#define SNMPAPI_OTHER_ERROR 99
// The codes from 100 to 199 concern the transport layer, so a caller can tell a network problem
// from a bad parameter by range.
#define SNMPAPI_TL_NOT_INITIALIZED 100
#define SNMPAPI_TL_NOT_SUPPORTED 101
#define SNMPAPI_TL_NOT_AVAILABLE 102
#define SNMPAPI_TL_RESOURCE_ERROR 103
#define SNMPAPI_TL_UNDELIVERABLE 104
#define SNMPAPI_TL_SRC_INVALID 105
#define SNMPAPI_TL_INVALID_PARAM 106
#define SNMPAPI_TL_IN_USE 107
#define SNMPAPI_TL_TIMEOUT 108
#define SNMPAPI_TL_PDU_TOO_BIG 109
#define SNMPAPI_TL_OTHER 199

// SNMP error status values carried in a RESPONSE.
#define SNMP_ERROR_NOERROR 0
// These values come from the remote agent inside a PDU. They overlap the library's own codes, such
// as 2 for both a missing name and an allocation error, so the two sets must be kept apart.
#define SNMP_ERROR_TOOBIG 1
#define SNMP_ERROR_NOSUCHNAME 2
#define SNMP_ERROR_BADVALUE 3
#define SNMP_ERROR_READONLY 4
#define SNMP_ERROR_GENERR 5

// Largest number of sub-identifiers in a varbind name or a filter OID.
#define MAXOBJIDSIZE 128

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include "platform/types.h"

// Notification kinds of SnmpOpenEx.
#define HV_SNMP_NOTIFY_WINDOW 1
// The kinds are distinct bits, and the one passed to SnmpOpenEx decides how its target argument is
// read.
#define HV_SNMP_NOTIFY_THREAD 2
#define HV_SNMP_NOTIFY_CALLBACK 4
#define HV_SNMP_NOTIFY_NONE 8

// Codes of the library beside the standard's.
#define HV_SNMP_INVALID_SESSION_TYPE 1001
// The library's own codes start above 1000, clear of the standard's highest code, 199.
#define HV_SNMP_SYSTEM_API_ABSENT 1022
#define HV_SNMP_NO_DESCRIPTOR 1030
#define HV_SNMP_TLS_ERROR 1098
// Reported, for example, when SnmpGetVendorInfo gets a null pointer.
#define HV_SNMP_BAD_ARGUMENT 1099
#define HV_SNMP_BAD_GENERIC_TRAP 2055

// C linkage keeps the names unmangled so that they match the export table, and default visibility
// exports them even when the build hides symbols.
#define CORVEL32_API extern "C" __attribute__((visibility("default")))

typedef SNMPAPI_STATUS (*SNMPAPI_CALLBACK)(HSNMP_SESSION session, plat::HWND window, plat::UINT msg,
                                           plat::WPARAM wParam, plat::LPARAM lParam, void* data);

// The caller fills in cbSize before the call. Five 32-bit fields make the 20 bytes that
// DllGetVersion compares it with.
typedef struct {
    uint32_t cbSize; // must be 20
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformID;
} HV_DLLVERSIONINFO;

// Library state, errors and modes.
CORVEL32_API SNMPAPI_STATUS SnmpStartup(smiLPUINT32 major, smiLPUINT32 minor, smiLPUINT32 level,
                                        smiLPUINT32 translateMode, smiLPUINT32 retransmitMode);
// Tears down all sessions at once. Start-ups are not counted, so one clean-up ends the library for
// every user in the process.
CORVEL32_API SNMPAPI_STATUS SnmpCleanup(void);
// Returns the error code itself. With session 0, or a handle that is no longer found, it gives the
// calling thread's last error.
CORVEL32_API SNMPAPI_STATUS SnmpGetLastError(HSNMP_SESSION session);
CORVEL32_API SNMPAPI_STATUS SnmpGetTranslateMode(smiLPUINT32 mode);
CORVEL32_API SNMPAPI_STATUS SnmpSetTranslateMode(smiUINT32 mode);
CORVEL32_API SNMPAPI_STATUS SnmpGetRetransmitMode(smiLPUINT32 mode);
CORVEL32_API SNMPAPI_STATUS SnmpSetRetransmitMode(smiUINT32 mode);
CORVEL32_API SNMPAPI_STATUS SnmpGetVendorInfo(smiVENDORINFO* info);
// Returns the given buffer, or null when the buffer is null or its size is 0. Longer texts are cut
// to fit.
CORVEL32_API char* HvSnmpGetErrorDescription(smiUINT32 code, char* buffer, smiUINT32 size);
CORVEL32_API SNMPAPI_STATUS HvSnmpDebugOutputHandles(void);
CORVEL32_API SNMPAPI_STATUS HvSnmpDebugSetLevel(smiUINT32 level);
// Unlike the Snmp functions, this one returns 0 for success.
CORVEL32_API uint32_t DllGetVersion(HV_DLLVERSIONINFO* info);

// Sessions, entities, contexts.
CORVEL32_API HSNMP_SESSION SnmpOpen(plat::HWND window, plat::UINT msg);
// The window may be null when a callback is given.
CORVEL32_API HSNMP_SESSION SnmpCreateSession(plat::HWND window, plat::UINT msg,
                                             SNMPAPI_CALLBACK callback, void* data);
// target: the window (flag 1), the thread id (flag 2) or the callback
// (flag 4), as a pointer-sized value.
CORVEL32_API HSNMP_SESSION SnmpOpenEx(smiUINT32 flags, uintptr_t target, plat::UINT msg);
CORVEL32_API SNMPAPI_STATUS SnmpClose(HSNMP_SESSION session);
CORVEL32_API HSNMP_ENTITY SnmpStrToEntity(HSNMP_SESSION session, const char* text);
CORVEL32_API SNMPAPI_STATUS SnmpEntityToStr(HSNMP_ENTITY entity, smiUINT32 size, char* buffer);
CORVEL32_API SNMPAPI_STATUS SnmpFreeEntity(HSNMP_ENTITY entity);
CORVEL32_API SNMPAPI_STATUS SnmpSetPort(HSNMP_ENTITY entity, smiUINT32 port);
CORVEL32_API SNMPAPI_STATUS SnmpGetPort(HSNMP_ENTITY entity, smiLPUINT32 port);
CORVEL32_API SNMPAPI_STATUS SnmpGetTransport(HSNMP_ENTITY entity, uint16_t* transport);
CORVEL32_API SNMPAPI_STATUS HvSnmpGetProtocolVersion(HSNMP_ENTITY entity, smiLPUINT32 version);
CORVEL32_API SNMPAPI_STATUS SnmpGetTimeout(HSNMP_ENTITY entity, smiLPUINT32 policy,
                                           smiLPUINT32 actual);
CORVEL32_API SNMPAPI_STATUS SnmpSetTimeout(HSNMP_ENTITY entity, smiUINT32 policy);
CORVEL32_API SNMPAPI_STATUS SnmpGetRetry(HSNMP_ENTITY entity, smiLPUINT32 policy,
                                         smiLPUINT32 actual);
CORVEL32_API SNMPAPI_STATUS SnmpSetRetry(HSNMP_ENTITY entity, smiUINT32 policy);
CORVEL32_API SNMPAPI_STATUS SnmpListen(HSNMP_ENTITY entity, SNMPAPI_STATUS status);
CORVEL32_API HSNMP_CONTEXT SnmpStrToContext(HSNMP_SESSION session, smiLPCOCTETS octets);
CORVEL32_API SNMPAPI_STATUS SnmpContextToStr(HSNMP_CONTEXT context, smiLPOCTETS octets);
CORVEL32_API SNMPAPI_STATUS SnmpFreeContext(HSNMP_CONTEXT context);
// Varbind lists of the system SNMP service's RFC 1157 form. That service
// does not exist here: the three conversions report 1022.
typedef struct HvRfc1157VarBindList HvRfc1157VarBindList;
CORVEL32_API HSNMP_VBL HvSnmpConvertMsRfc1157VblToWinSnmpVbl(HSNMP_SESSION session,
                                                             HvRfc1157VarBindList* list);
CORVEL32_API SNMPAPI_STATUS HvSnmpConvertWinSnmpVblToMsRfc1157Vbl(HSNMP_SESSION session,
                                                                  HSNMP_VBL vbl,
                                                                  HvRfc1157VarBindList* list,
                                                                  smiLPUINT32 errorStatus,
                                                                  smiLPUINT32 errorIndex);
CORVEL32_API SNMPAPI_STATUS HvSnmpSynchronizeWinSnmpVblToMsRfc1157Vbl(HSNMP_SESSION session,
                                                                      HSNMP_VBL vbl,
                                                                      HvRfc1157VarBindList* list,
                                                                      smiLPUINT32 errorStatus,
                                                                      smiLPUINT32 errorIndex);
// Level and option are Linux's (SOL_SOCKET ...); a refused option reports
// the Windows Sockets code of the platform layer.
CORVEL32_API SNMPAPI_STATUS HvSnmpSetSockOpt(HSNMP_SESSION session, uint16_t transport, int level,
                                             int option, const void* value, int length);
CORVEL32_API SNMPAPI_STATUS HvSnmpGetSockOpt(HSNMP_SESSION session, uint16_t transport, int level,
                                             int option, void* value, int* length);

// PDUs and varbind lists.
CORVEL32_API HSNMP_PDU SnmpCreatePdu(HSNMP_SESSION session, smiINT type, smiINT32 requestId,
                                     smiINT status, smiINT index, HSNMP_VBL vbl);
// Outputs the caller does not need may be null. A list handle obtained here is freed separately
// from the PDU.
CORVEL32_API SNMPAPI_STATUS SnmpGetPduData(HSNMP_PDU pdu, smiINT* type, smiINT32* requestId,
                                           smiINT* status, smiINT* index, HSNMP_VBL* vbl);
// Every field is passed by pointer, so that null can stand for a field to be left as it is.
CORVEL32_API SNMPAPI_STATUS SnmpSetPduData(HSNMP_PDU pdu, const smiINT* type,
                                           const smiINT32* requestId, const smiINT* status,
                                           const smiINT* index, const HSNMP_VBL* vbl);
CORVEL32_API HSNMP_PDU SnmpDuplicatePdu(HSNMP_SESSION session, HSNMP_PDU pdu);
CORVEL32_API SNMPAPI_STATUS SnmpFreePdu(HSNMP_PDU pdu);
CORVEL32_API SNMPAPI_STATUS SnmpSetV1TrapPduData(HSNMP_PDU pdu, smiLPCOID enterprise,
                                                 smiLPCOCTETS agentAddress, const smiINT* generic,
                                                 const smiINT* specific,
                                                 const smiUINT32* timeStamp);
CORVEL32_API HSNMP_VBL SnmpCreateVbl(HSNMP_SESSION session, smiLPCOID name, smiLPCVALUE value);
CORVEL32_API HSNMP_VBL SnmpDuplicateVbl(HSNMP_SESSION session, HSNMP_VBL vbl);
CORVEL32_API SNMPAPI_STATUS SnmpFreeVbl(HSNMP_VBL vbl);
CORVEL32_API SNMPAPI_STATUS SnmpCountVbl(HSNMP_VBL vbl);
CORVEL32_API SNMPAPI_STATUS SnmpGetVb(HSNMP_VBL vbl, smiUINT32 index, smiLPOID name,
                                      smiLPVALUE value);
CORVEL32_API SNMPAPI_STATUS SnmpSetVb(HSNMP_VBL vbl, smiUINT32 index, smiLPCOID name,
                                      smiLPCVALUE value);
CORVEL32_API SNMPAPI_STATUS SnmpDeleteVb(HSNMP_VBL vbl, smiUINT32 index);

// OIDs and descriptors.
CORVEL32_API SNMPAPI_STATUS SnmpStrToOid(const char* text, smiLPOID oid);
CORVEL32_API SNMPAPI_STATUS SnmpOidToStr(smiLPCOID oid, smiUINT32 size, char* buffer);
CORVEL32_API SNMPAPI_STATUS SnmpOidCopy(smiLPCOID source, smiLPOID destination);
// The order of the two OIDs comes through result, because the return value already tells success
// from failure.
CORVEL32_API SNMPAPI_STATUS SnmpOidCompare(smiLPCOID first, smiLPCOID second, smiUINT32 maxLen,
                                           smiINT* result);
// The untyped pointer says nothing about what it points to, so the syntax must match the
// descriptor: an OID or an octet string.
CORVEL32_API SNMPAPI_STATUS SnmpFreeDescriptor(smiUINT32 syntax, void* descriptor);
CORVEL32_API void* HvSnmpAllocateDescriptorMemory(smiUINT32 size);

// Messages.
CORVEL32_API SNMPAPI_STATUS SnmpEncodeMsg(HSNMP_SESSION session, HSNMP_ENTITY src, HSNMP_ENTITY dst,
                                          HSNMP_CONTEXT context, HSNMP_PDU pdu,
                                          smiLPOCTETS message);
CORVEL32_API SNMPAPI_STATUS SnmpDecodeMsg(HSNMP_SESSION session, LPHSNMP_ENTITY src,
                                          LPHSNMP_ENTITY dst, LPHSNMP_CONTEXT context,
                                          LPHSNMP_PDU pdu, smiLPCOCTETS message);
CORVEL32_API SNMPAPI_STATUS SnmpSendMsg(HSNMP_SESSION session, HSNMP_ENTITY src, HSNMP_ENTITY dst,
                                        HSNMP_CONTEXT context, HSNMP_PDU pdu);
// Takes one message per call and is called again until it returns 0. The caller owns the four
// handles of each message and frees them one by one.
CORVEL32_API SNMPAPI_STATUS SnmpRecvMsg(HSNMP_SESSION session, LPHSNMP_ENTITY src,
                                        LPHSNMP_ENTITY dst, LPHSNMP_CONTEXT context,
                                        LPHSNMP_PDU pdu);
CORVEL32_API SNMPAPI_STATUS SnmpCancelMsg(HSNMP_SESSION session, smiINT32 requestId);
CORVEL32_API SNMPAPI_STATUS SnmpRegister(HSNMP_SESSION session, HSNMP_ENTITY src, HSNMP_ENTITY dst,
                                         HSNMP_CONTEXT context, smiLPCOID notification,
                                         smiUINT32 state);
#endif
