// Conversions between the library's varbind lists and the system SNMP
// service's RFC 1157 forms; memory on the RFC 1157 side always comes from the
// provider, so that its caller releases it with the provider's functions.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sysbridge.h"

namespace corvel32 {

namespace {
// Null means that no provider is in place.
std::atomic<const SysSnmpApi*> g_sysApi{nullptr};
}

// The acquire load pairs with the release store in SetSysSnmpApi, so a thread that sees the
// pointer also sees the function pointers written before it was set.
const SysSnmpApi* LoadedSysSnmpApi() {
    return g_sysApi.load(std::memory_order_acquire);
}
// Only the pointer is kept, so the structure must outlive every conversion that uses it.
void SetSysSnmpApi(const SysSnmpApi* api) {
    g_sysApi.store(api, std::memory_order_release);
}

namespace {

// The syntaxes MakeValue can express. Any other, such as a 64-bit counter, makes it return
// SNMPAPI_SYNTAX_INVALID, which the list conversions note and pass over instead of stopping.
bool HasRfc1157Form(uint32_t syntax) {
    switch (syntax) {
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NULL:
    case SNMP_SYNTAX_OID:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        return true;
    default:
        return false;
    }
}

// These types share the string member of the value union. FreeValue uses this test to choose which
// member to read.
bool IsRfc1157ByteType(uint32_t type) {
    return type == SNMP_SYNTAX_OCTETS || type == SNMP_SYNTAX_IPADDR || type == SNMP_SYNTAX_OPAQUE;
}

// A copy of n sub-identifiers from the provider; null when it has no memory.
uint32_t* CopyIds(const SysSnmpApi& api, const uint32_t* ids, uint32_t n) {
    // The allocator takes a 32-bit size. With 4-byte identifiers the largest n is 1073741823; one
    // more would make 4294967296 bytes, which wraps to 0.
    if (n > 0xFFFFFFFFu / sizeof(uint32_t))
        return nullptr;
    auto* p = static_cast<uint32_t*>(api.memAlloc(n * sizeof(uint32_t)));
    if (p && n)
        std::memcpy(p, ids, n * sizeof(uint32_t));
    return p;
}

// The type byte decides which union member is read, so it must match what was stored. A byte array
// is freed only when dynamic is set, whereas an OID's array has no such flag and is always
// returned to the provider.
void FreeValue(const SysSnmpApi& api, Rfc1157Value& v) {
    if (IsRfc1157ByteType(v.asnType)) {
        if (v.asnValue.string.dynamic && v.asnValue.string.stream)
            api.memFree(v.asnValue.string.stream);
    } else if (v.asnType == SNMP_SYNTAX_OID) {
        if (v.asnValue.object.ids)
            api.memFree(v.asnValue.object.ids);
    }
    // Left as an empty NULL value, so a second release finds nothing to free.
    v = Rfc1157Value{};
    v.asnType = SNMP_SYNTAX_NULL;
}

// The value of vb in RFC 1157 form, its memory from the provider.
uint32_t MakeValue(const SysSnmpApi& api, const CSnmpVb& vb, Rfc1157Value& out) {
    // Cleared first, so an empty OID or byte string keeps a null pointer and length 0 without any
    // allocation. A failing call leaves no memory behind for the caller to free.
    out = Rfc1157Value{};
    uint32_t syntax = vb.Syntax();
    if (!HasRfc1157Form(syntax))
        return SNMPAPI_SYNTAX_INVALID;
    out.asnType = static_cast<uint8_t>(syntax);
    switch (syntax) {
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        // One unsigned copy serves all four types: an integer of -1 is stored as 0xFFFFFFFF, and
        // the same four bytes read back through number as -1.
        out.asnValue.unsigned32 = vb.Uint();
        return 0;
    case SNMP_SYNTAX_OID:
        if (vb.DataLen()) {
            out.asnValue.object.ids = CopyIds(api, vb.Oid(), vb.DataLen());
            if (!out.asnValue.object.ids)
                return SNMPAPI_ALLOC_ERROR;
            out.asnValue.object.idLength = vb.DataLen();
        }
        return 0;
    case SNMP_SYNTAX_NULL:
        return 0;
    default: // the byte syntaxes
        if (vb.DataLen()) {
            auto* p = static_cast<uint8_t*>(api.memAlloc(vb.DataLen()));
            if (!p)
                return SNMPAPI_ALLOC_ERROR;
            std::memcpy(p, vb.Bytes(), vb.DataLen());
            // The 1 sets dynamic, without which FreeValue would not return this array to the
            // provider.
            out.asnValue.string = {p, vb.DataLen(), 1};
        }
        return 0;
    }
}

// The caller's index serves as a high-water mark. Starting from 0, failures at positions 2 and 5
// leave index 5 and status 3; starting from 5, a failure at 2 changes neither. Without an index
// pointer the status is not written either.
void NoteUnconvertible(uint32_t index1, uint32_t* errorStatus, uint32_t* errorIndex) {
    if (errorIndex && *errorIndex < index1) {
        *errorIndex = index1;
        if (errorStatus)
            *errorStatus = 3; // badValue
    }
}

} // namespace

uint32_t Rfc1157VbToVbl(const SysSnmpApi&, const Rfc1157VarBind& from, CSnmpVbl& vbl,
                        uint32_t position) {
    // A name without an array is refused even when its length is 0.
    if (!from.name.ids)
        return HV_SNMP_BAD_RFC1157_VB;
    // The name and value only point into the arrays of the source varbind, so nothing is allocated
    // here and no exit has anything to release.
    smiOID name{from.name.idLength, from.name.ids};
    smiVALUE value{};
    value.syntax = from.value.asnType;
    const auto& v = from.value.asnValue;
    switch (from.value.asnType) {
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        value.value.uNumber = v.unsigned32;
        break;
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
        // Bytes announced without their array cannot be read.
        if (v.string.length && !v.string.stream)
            return HV_SNMP_BAD_RFC1157_VB;
        value.value.string = {v.string.length, v.string.stream};
        break;
    case SNMP_SYNTAX_OID:
        if (v.object.idLength && !v.object.ids)
            return HV_SNMP_BAD_RFC1157_VB;
        value.value.oid = {v.object.idLength, v.object.ids};
        break;
    case SNMP_SYNTAX_NULL:
        break;
    default:
        // Unknown type bytes are refused before vbl is touched.
        return HV_SNMP_BAD_RFC1157_VB;
    }
    return vbl.SetVb(position, &name, &value);
}

uint32_t VblToNewRfc1157Vb(const SysSnmpApi& api, const CSnmpVbl& vbl, uint32_t index1,
                           Rfc1157VarBind& to) {
    // Reset before any check, so each failure hands back an empty varbind with a NULL value. The
    // result is stored only once both value and name exist, and a failed name copy releases the
    // value first.
    to = Rfc1157VarBind{};
    to.value.asnType = SNMP_SYNTAX_NULL;
    if (index1 == 0 || index1 > vbl.Count())
        return SNMPAPI_INDEX_INVALID;
    const CSnmpVb& vb = vbl.At(index1);
    Rfc1157Value value;
    uint32_t err = MakeValue(api, vb, value);
    if (err)
        return err;
    uint32_t* ids = CopyIds(api, vb.Name(), vb.NameLen());
    if (!ids) {
        FreeValue(api, value);
        return HV_SNMP_BAD_RFC1157_VB;
    }
    to.name = {vb.NameLen(), ids};
    to.value = value;
    return 0;
}

uint32_t VblSyncRfc1157Vb(const SysSnmpApi& api, const CSnmpVbl& vbl, uint32_t index1,
                          Rfc1157VarBind& to) {
    if (index1 == 0 || index1 > vbl.Count())
        return SNMPAPI_INDEX_INVALID;
    const CSnmpVb& vb = vbl.At(index1);
    // The two names must be comparable: the standard's limit, and an array
    // wherever there are sub-identifiers.
    if (to.name.idLength > MAXOBJIDSIZE || (to.name.idLength && !to.name.ids))
        return HV_SNMP_VBL_SYNC_ERROR;
    // Whatever can fail is done before the target changes: the new value is built first, then the
    // new name if one is needed. An error therefore leaves the old name and value whole.
    Rfc1157Value value;
    uint32_t err = MakeValue(api, vb, value);
    if (err)
        return err;
    // An equal name keeps its existing array. A differing one is replaced, and the old array goes
    // back to the provider, so it must have come from there.
    if (!vb.NameEquals(to.name.ids, to.name.idLength)) {
        uint32_t* ids = CopyIds(api, vb.Name(), vb.NameLen());
        if (!ids) {
            FreeValue(api, value);
            return HV_SNMP_BAD_RFC1157_VB;
        }
        if (to.name.ids)
            api.memFree(to.name.ids);
        to.name = {vb.NameLen(), ids};
    }
    // The old value is the provider's too: release it, or it is lost.
    FreeValue(api, to.value);
    to.value = value;
    return 0;
}

void FreeRfc1157Vb(const SysSnmpApi& api, Rfc1157VarBind& vb) {
    if (vb.name.ids)
        api.memFree(vb.name.ids);
    // Cleared so that releasing the same varbind again does not free the name twice.
    vb.name = {};
    FreeValue(api, vb.value);
}

// Stops at the first varbind that fails and leaves the earlier ones in vbl: if the third of five
// is bad, two have been appended. A caller that wants all or nothing must discard the list, as the
// export does with FreeObject.
uint32_t Rfc1157ListToVbl(const SysSnmpApi& api, const HvRfc1157VarBindList& from, CSnmpVbl& vbl) {
    if (from.len && !from.list)
        return HV_SNMP_BAD_RFC1157_VBL;
    for (uint32_t i = 0; i < from.len; ++i) {
        uint32_t err = Rfc1157VbToVbl(api, from.list[i], vbl, 0);
        if (err)
            return err;
    }
    return 0;
}

uint32_t VblToNewRfc1157List(const SysSnmpApi& api, const CSnmpVbl& vbl, HvRfc1157VarBindList& to,
                             uint32_t* errorStatus, uint32_t* errorIndex) {
    // An early failure thus reports no entries, though the list pointer keeps its former value.
    to.len = 0;
    uint32_t n = vbl.Count();
    // An empty list gives the same error as exhausted memory, and the bound keeps the byte count
    // within the allocator's 32-bit size.
    if (n == 0 || n > 0xFFFFFFFFu / sizeof(Rfc1157VarBind))
        return SNMPAPI_ALLOC_ERROR;
    auto* array = static_cast<Rfc1157VarBind*>(api.memAlloc(n * sizeof(Rfc1157VarBind)));
    if (!array)
        return SNMPAPI_ALLOC_ERROR;
    // Zeroed, and filled compactly: the count always names exactly the
    // entries written, so the provider's release frees all of them.
    std::memset(static_cast<void*>(array), 0, n * sizeof(Rfc1157VarBind));
    to.list = array;
    uint32_t result = 0;
    for (uint32_t i = 1; i <= n; ++i) {
        // The source index and the write position advance separately. With three varbinds of which
        // the second has no RFC 1157 form, the first and third land in array[0] and array[1], the
        // count is 2 and the result is SNMPAPI_SYNTAX_INVALID.
        uint32_t err = VblToNewRfc1157Vb(api, vbl, i, array[to.len]);
        if (err == 0) {
            ++to.len;
        } else if (err == SNMPAPI_SYNTAX_INVALID) {
            NoteUnconvertible(i, errorStatus, errorIndex);
            result = err;
        } else {
            // The entries written so far stay counted in the list, so the caller still has to
            // release them.
            return err;
        }
    }
    return result;
}

uint32_t VblSyncRfc1157List(const SysSnmpApi& api, const CSnmpVbl& vbl, HvRfc1157VarBindList& to,
                            uint32_t* errorStatus, uint32_t* errorIndex) {
    uint32_t n = vbl.Count();
    if (n == 0)
        return SNMPAPI_ALLOC_ERROR;
    // Entries are paired by position, so the counts must agree. A compact list that lost an entry,
    // 2 against 3, no longer matches its source and is refused here.
    if (n != to.len || !to.list)
        return HV_SNMP_VBL_SYNC_ERROR;
    uint32_t result = 0;
    for (uint32_t i = 1; i <= n; ++i) {
        uint32_t err = VblSyncRfc1157Vb(api, vbl, i, to.list[i - 1]);
        // An entry whose new value has no RFC 1157 form keeps its old name and value, and the loop
        // goes on. Other errors end the call with the earlier entries already updated.
        if (err == SNMPAPI_SYNTAX_INVALID) {
            NoteUnconvertible(i, errorStatus, errorIndex);
            result = err;
        } else if (err) {
            return err;
        }
    }
    return result;
}

namespace {

// Takes the name as an array reference so that its length is known at compile time. On failure the
// unfinished varbind is dropped again and vb must not be used.
template <size_t N> bool AppendNamed(CSnmpVbl& vbl, const uint32_t (&name)[N], CSnmpVb*& vb) {
    vb = vbl.Append();
    if (!vb)
        return false;
    uint32_t* p = vb->PrepareName(N);
    if (!p) {
        vbl.DropLast();
        return false;
    }
    std::memcpy(p, name, sizeof(name));
    return true;
}

// An OID value made of head and tail.
bool SetOid(CSnmpVbl& vbl, CSnmpVb& vb, const uint32_t* head, uint32_t nHead, const uint32_t* tail,
            uint32_t nTail) {
    // The varbind must be the last of vbl, because a failure removes it with DropLast. A null
    // result is accepted when the total length is 0, as nothing is copied then.
    uint32_t* p = vb.PrepareOid(nHead + nTail);
    if (!p && nHead + nTail) {
        vbl.DropLast();
        return false;
    }
    if (nHead)
        std::memcpy(p, head, nHead * sizeof(uint32_t));
    if (nTail)
        std::memcpy(p + nHead, tail, nTail * sizeof(uint32_t));
    return true;
}

} // namespace

// Varbinds are appended as the work proceeds, so an error after the two opening checks can leave
// some of them in vbl for the caller to discard.
uint32_t MgmtTrapToVbl(const SysSnmpApi& api, const MgmtTrap& trap, CSnmpVbl& vbl) {
    if (trap.generic < 0 || trap.generic > 6)
        return HV_SNMP_BAD_GENERIC;
    const Rfc1157Oid& ent = trap.enterprise;
    if (ent.idLength > MAXOBJIDSIZE - 3 || (ent.idLength && !ent.ids))
        return HV_SNMP_BAD_RFC1157_VB;
    CSnmpVb* vb;
    if (!AppendNamed(vbl, kSysUpTime0, vb))
        return SNMPAPI_ALLOC_ERROR;
    vb->SetInt(SNMP_SYNTAX_TIMETICKS, trap.timeStamp);
    if (!AppendNamed(vbl, kSnmpTrapOid0, vb))
        return SNMPAPI_ALLOC_ERROR;
    bool ok;
    if (trap.generic < 6) {
        // The standard traps are numbered from 1 under snmpTraps while generic codes start at 0:
        // linkDown, generic 2, becomes snmpTraps.3.
        uint32_t g = static_cast<uint32_t>(trap.generic + 1);
        ok = SetOid(vbl, *vb, kSnmpTraps, std::size(kSnmpTraps), &g, 1);
    } else {
        const uint32_t tail[3] = {0, 0, static_cast<uint32_t>(trap.specific)};
        ok = SetOid(vbl, *vb, ent.ids, ent.idLength, tail, 3);
    }
    if (!ok)
        return SNMPAPI_ALLOC_ERROR;
    if (uint32_t err = Rfc1157ListToVbl(api, trap.varbinds, vbl))
        return err;
    if (!AppendNamed(vbl, kSnmpTrapEnterprise0, vb) ||
        !SetOid(vbl, *vb, ent.ids, ent.idLength, nullptr, 0))
        return SNMPAPI_ALLOC_ERROR;
    return 0;
}

bool MgmtAgentAddressText(const uint8_t* p, uint32_t n, std::string& text) {
    // The longer form needs 22 bytes: 20 hex digits, a colon and the terminator. Dotted text needs
    // at most 16.
    char buf[32];
    if (n == 4 && p) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    } else if (n == 10 && p) {
        char* o = buf;
        for (uint32_t i = 0; i < 10; ++i) {
            // The colon separates the four network bytes from the six node bytes, the layout of
            // the session's own IPX address text.
            if (i == 4)
                *o++ = ':';
            // The size of 3 covers two digits and a terminator. The pointer moves on by two, so
            // the next write replaces that terminator and only the last one remains.
            o += std::snprintf(o, 3, "%02x", p[i]);
        }
    } else {
        return false;
    }
    text = buf;
    return true;
}

std::string MgmtTrapCommunity(const MgmtTrap& trap) {
    // A community of length 0 counts as none. The copy goes by length, so the bytes need no
    // terminator.
    if (trap.community && trap.communityLength)
        return std::string(reinterpret_cast<const char*>(trap.community), trap.communityLength);
    return "vorsta";
}

} // namespace corvel32
