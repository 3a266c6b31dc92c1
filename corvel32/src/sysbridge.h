// The system SNMP service's RFC 1157 varbind forms and the conversions
// between them and the library's varbind lists. The service's library never
// loads on this system (the exports report 1022); the conversions run
// against whatever memory functions a provider hands in, so that they can be
// exercised with an in-process stand-in.
#pragma once

#include <cstdint>
#include <string>

#include "session.h"

namespace corvel32 {
struct Rfc1157VarBind;
}

// The public header's opaque list.
struct HvRfc1157VarBindList {
    corvel32::Rfc1157VarBind* list;
    uint32_t len;
};

namespace corvel32 {

inline constexpr uint32_t HV_SNMP_BAD_RFC1157_VBL = 1020;
inline constexpr uint32_t HV_SNMP_BAD_RFC1157_VB = 1021;
inline constexpr uint32_t HV_SNMP_VBL_SYNC_ERROR = 1024;

// RFC 1157 types: the type byte is the library's syntax code.
struct Rfc1157Oid {
    uint32_t idLength;
    uint32_t* ids;
};
struct Rfc1157Octets {
    uint8_t* stream;
    uint32_t length;
    int32_t dynamic; // 1 when stream came from the provider's allocator
};
struct Rfc1157Value {
    uint8_t asnType;
    union {
        int32_t number;
        uint32_t unsigned32;
        Rfc1157Octets string;
        Rfc1157Oid object;
    } asnValue;
};
struct Rfc1157VarBind {
    Rfc1157Oid name;
    Rfc1157Value value;
};

// The provider's memory functions (the system library's allocator).
struct SysSnmpApi {
    void* (*memAlloc)(uint32_t size);
    void (*memFree)(void* p);
};

// The loaded provider, or null. Nothing loads on this system; a stand-in
// can be put in place inside the process (null takes it away).
const SysSnmpApi* LoadedSysSnmpApi();
void SetSysSnmpApi(const SysSnmpApi* api);

// One RFC 1157 varbind into vbl: position 0 appends, 1..count replaces.
uint32_t Rfc1157VbToVbl(const SysSnmpApi& api, const Rfc1157VarBind& from, CSnmpVbl& vbl,
                        uint32_t position);
// Varbind index1 of vbl into a new RFC 1157 varbind (to is overwritten).
uint32_t VblToNewRfc1157Vb(const SysSnmpApi& api, const CSnmpVbl& vbl, uint32_t index1,
                           Rfc1157VarBind& to);
// Varbind index1 of vbl into an existing RFC 1157 varbind.
uint32_t VblSyncRfc1157Vb(const SysSnmpApi& api, const CSnmpVbl& vbl, uint32_t index1,
                          Rfc1157VarBind& to);
// Releases what a varbind holds from the provider and leaves it NULL.
void FreeRfc1157Vb(const SysSnmpApi& api, Rfc1157VarBind& vb);

// Whole lists. Each varbind without an RFC 1157 form (14) sets the error
// status to 3 and the error index to its position when the index is below
// it, and the others are converted all the same; the call then gives 14.
// The new list is written compactly: its count is the entries written.
uint32_t Rfc1157ListToVbl(const SysSnmpApi& api, const HvRfc1157VarBindList& from, CSnmpVbl& vbl);
uint32_t VblToNewRfc1157List(const SysSnmpApi& api, const CSnmpVbl& vbl, HvRfc1157VarBindList& to,
                             uint32_t* errorStatus, uint32_t* errorIndex);
uint32_t VblSyncRfc1157List(const SysSnmpApi& api, const CSnmpVbl& vbl, HvRfc1157VarBindList& to,
                            uint32_t* errorStatus, uint32_t* errorIndex);

// A trap of the management library in the SNMPv2 form: sysUpTime.0,
// snmpTrapOID.0, the trap's varbinds, snmpTrapEnterprise.0 (2055 for a
// generic trap outside 0..6).
struct MgmtTrap {
    Rfc1157Oid enterprise;
    int32_t generic;
    int32_t specific;
    uint32_t timeStamp;
    const uint8_t* agentAddress;
    uint32_t agentAddressLength;
    const uint8_t* community;
    uint32_t communityLength;
    HvRfc1157VarBindList varbinds;
};
uint32_t MgmtTrapToVbl(const SysSnmpApi& api, const MgmtTrap& trap, CSnmpVbl& vbl);
// The agent address as entity text: 4 bytes dotted, 10 bytes IPX text;
// false for any other length (the entity keeps its address).
bool MgmtAgentAddressText(const uint8_t* p, uint32_t n, std::string& text);
// The trap's community, or "vorsta" when it came without one.
std::string MgmtTrapCommunity(const MgmtTrap& trap);

} // namespace corvel32
