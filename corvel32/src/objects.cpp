/*
 * Stores the data behind SNMP handles and converts it between the caller's structures and internal
 * copies. A varbind takes its name first and its value second, through Prepare calls that reserve
 * room for the caller to fill; lists, PDUs and trap records build on that. PDUs refer to their
 * list by handle and look it up in the session when they need it. Trap records create a set of
 * objects on a session and copy another record's content into them, and their destructors hand the
 * handles back. The queue at the end has a mutex of its own.
 */
#include "objects.h"

#include <algorithm>
#include <new>

#include "addr.h"
#include "portlink2/sock.h"
#include "session.h"

namespace corvel32 {

// Fill asks this before it looks at the value, so a syntax added here also needs a branch in Fill
// and CopyOut. Without one it falls through to their last branches.
bool IsKnownSyntax(uint32_t syntax) {
    switch (syntax) {
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_NULL:
    case SNMP_SYNTAX_OID:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR:
    case SNMP_SYNTAX_CNTR64:
    case SNMP_SYNTAX_NOSUCHOBJECT:
    case SNMP_SYNTAX_NOSUCHINSTANCE:
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        return true;
    default:
        return false;
    }
}

// ---------------------------------------------------------------- varbind

uint8_t* CSnmpVb::PrepareBytes(uint32_t syntax, uint32_t n) {
    // The number is zeroed as well, so Int() or Cntr64() cannot return the previous value of a
    // reused varbind.
    m_num.c64 = {0, 0};
    // Reserve gives back the inline buffer for zero bytes, so a null result means that the heap
    // failed and not that n was 0. It may also release the old block, so the source bytes must not
    // lie in this varbind.
    void* p = m_data.Reserve(n);
    if (!p) {
        SetNull();
        return nullptr;
    }
    // Syntax and length describe bytes that are still unwritten; the caller has to fill all n of
    // them before anyone reads the value.
    m_dwSyntax = syntax;
    m_nDataLen = n;
    return static_cast<uint8_t*>(p);
}

// The data length of an OID counts sub-identifiers, while that of a byte syntax counts bytes. The
// 40-byte inline buffer therefore holds OIDs of up to 10 sub-identifiers, and longer ones go to
// the heap.
uint32_t* CSnmpVb::PrepareOid(uint32_t n) {
    m_num.c64 = {0, 0};
    void* p = m_data.Reserve(size_t(n) * sizeof(uint32_t));
    if (!p) {
        SetNull();
        return nullptr;
    }
    m_dwSyntax = SNMP_SYNTAX_OID;
    m_nDataLen = n;
    return static_cast<uint32_t*>(p);
}

// Copies the name, then the value by syntax. A refused name returns before anything is changed.
// Later failures leave the new name in place, or an empty one if its own memory ran out, with a
// NULL value.
uint32_t CSnmpVb::Fill(const smiOID* name, const smiVALUE* value) {
    if (!name)
        return SNMPAPI_OID_INVALID;
    // A name longer than the limit, or one without its array, would be
    // refused by every decoder (ours too) or read through a null pointer.
    if (name->len > MAXOBJIDSIZE || (name->len > 0 && !name->ptr))
        return SNMPAPI_OID_INVALID;
    // A zero-length name is accepted: PrepareName(0) returns the inline buffer, so null here means
    // only that memory ran out.
    uint32_t* n = PrepareName(name->len);
    if (!n) {
        SetNull();
        return SNMPAPI_ALLOC_ERROR;
    }
    if (name->len)
        CopyIds(n, name->ptr, name->len);
    // A missing value or an unknown syntax is not an error: the varbind keeps its name, becomes
    // NULL and the call succeeds.
    if (!value || !IsKnownSyntax(value->syntax)) {
        SetNull();
        return 0;
    }
    uint32_t syntax = value->syntax;
    switch (syntax) {
    // These four share one 32-bit slot. A signed -1 is stored as 0xFFFFFFFF, and Int() reads the
    // same bits back as -1.
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        SetInt(syntax, value->value.uNumber);
        return 0;
    case SNMP_SYNTAX_CNTR64:
        SetCntr64(value->value.hNumber.hipart, value->value.hNumber.lopart);
        return 0;
    case SNMP_SYNTAX_OID: {
        const smiOID& o = value->value.oid;
        // An empty OID needs no array and stays an OID of length 0 instead of turning into NULL.
        // Empty byte strings below are treated the same way.
        if (o.len == 0) {
            PrepareOid(0);
            return 0;
        }
        if (!o.ptr) {
            SetNull();
            return SNMPAPI_ALLOC_ERROR;
        }
        uint32_t* d = PrepareOid(o.len);
        if (!d)
            return SNMPAPI_ALLOC_ERROR;
        CopyIds(d, o.ptr, o.len);
        return 0;
    }
    default:
        // Byte syntaxes keep their own syntax code, so an IpAddress and an OCTET STRING with equal
        // bytes remain distinguishable.
        if (IsByteSyntax(syntax)) {
            const smiOCTETS& s = value->value.string;
            if (s.len == 0) {
                PrepareBytes(syntax, 0);
                return 0;
            }
            if (!s.ptr) {
                SetNull();
                return SNMPAPI_ALLOC_ERROR;
            }
            uint8_t* d = PrepareBytes(syntax, s.len);
            if (!d)
                return SNMPAPI_ALLOC_ERROR;
            std::memcpy(d, s.ptr, s.len);
            return 0;
        }
        SetNull(syntax); // NULL and the three exceptions
        return 0;
    }
}

// Both outputs are cleared before the first allocation, so after a failure there is no array for
// the caller to free. An empty name or value comes out as length 0 with a null pointer, without a
// heap block.
uint32_t CSnmpVb::CopyOut(smiOID* name, smiVALUE* value) const {
    if (!name || !value)
        return SNMPAPI_OTHER_ERROR;
    name->len = 0;
    name->ptr = nullptr;
    std::memset(value, 0, sizeof(*value));
    if (m_nNameLen) {
        auto* p = static_cast<uint32_t*>(std::malloc(m_nNameLen * sizeof(uint32_t)));
        if (!p)
            return SNMPAPI_ALLOC_ERROR;
        std::memcpy(p, Name(), m_nNameLen * sizeof(uint32_t));
        name->ptr = p;
        name->len = m_nNameLen;
    }
    value->syntax = m_dwSyntax;
    if (m_dwSyntax == SNMP_SYNTAX_OID) {
        if (m_nDataLen) {
            auto* p = static_cast<uint32_t*>(std::malloc(m_nDataLen * sizeof(uint32_t)));
            // The name array was already handed to the caller's structure, so it is taken back
            // here; otherwise a failed call would leak it.
            if (!p) {
                std::free(name->ptr);
                name->ptr = nullptr;
                name->len = 0;
                return SNMPAPI_ALLOC_ERROR;
            }
            std::memcpy(p, Oid(), m_nDataLen * sizeof(uint32_t));
            value->value.oid.ptr = p;
        }
        value->value.oid.len = m_nDataLen;
    } else if (IsByteSyntax(m_dwSyntax)) {
        if (m_nDataLen) {
            auto* p = static_cast<uint8_t*>(std::malloc(m_nDataLen));
            if (!p) {
                std::free(name->ptr);
                name->ptr = nullptr;
                name->len = 0;
                return SNMPAPI_ALLOC_ERROR;
            }
            std::memcpy(p, Bytes(), m_nDataLen);
            value->value.string.ptr = p;
        }
        value->value.string.len = m_nDataLen;
    } else if (m_dwSyntax == SNMP_SYNTAX_CNTR64) {
        value->value.hNumber = m_num.c64;
    } else {
        // Also reached for NULL and the three exception syntaxes, where the number is 0 because
        // SetNull cleared it.
        value->value.uNumber = m_num.u;
    }
    return 0;
}

// Makes a deep copy. The source must be a different varbind, because the Prepare calls may release
// the storage that its Name(), Oid() and Bytes() point to.
uint32_t CSnmpVb::CopyFrom(const CSnmpVb& o) {
    uint32_t* n = PrepareName(o.m_nNameLen);
    if (!n) {
        SetNull();
        return SNMPAPI_ALLOC_ERROR;
    }
    if (o.m_nNameLen)
        CopyIds(n, o.Name(), o.m_nNameLen);
    if (o.m_dwSyntax == SNMP_SYNTAX_OID) {
        uint32_t* d = PrepareOid(o.m_nDataLen);
        if (!d)
            return SNMPAPI_ALLOC_ERROR;
        if (o.m_nDataLen)
            CopyIds(d, o.Oid(), o.m_nDataLen);
    } else if (IsByteSyntax(o.m_dwSyntax)) {
        uint8_t* d = PrepareBytes(o.m_dwSyntax, o.m_nDataLen);
        if (!d)
            return SNMPAPI_ALLOC_ERROR;
        if (o.m_nDataLen)
            std::memcpy(d, o.Bytes(), o.m_nDataLen);
    } else {
        // Numbers and NULL live outside the data buffer, so a heap block left from an earlier
        // value is released. The union is then copied whole, which covers 32-bit and 64-bit values
        // alike.
        m_data.Clear();
        m_nDataLen = 0;
        m_dwSyntax = o.m_dwSyntax;
        m_num = o.m_num;
    }
    return 0;
}

bool CSnmpVb::NameEquals(const uint32_t* oid, uint32_t n) const {
    // Lengths are compared first, which keeps IdsEqual inside both arrays and makes this an exact
    // match, not a prefix match.
    return m_nNameLen == n && IdsEqual(Name(), oid, n);
}

// ----------------------------------------------------------------- entity

CSnmpEntity::CSnmpEntity(CSnmpSession* session, uint32_t translateMode)
    : CSnmpObject(session), m_dwTranslateMode(translateMode) {}

void CSnmpEntity::FormatPendingIp() const {
    char text[16];
    uint32_t ip = m_dwPendingIp;
    // Cleared before the conversion, so a failed allocation is not retried on each later Address()
    // call; GetAddress then reports an invalid entity.
    m_dwPendingIp = 0;
    try {
        m_strAddress.assign(text, FormatIPv4(ip, text));
    } catch (const std::bad_alloc&) {
        m_strAddress.clear(); // reads as no address
    }
}

// Swapping with an empty string gives the heap storage back, which clear() need not do. The socket
// pointer is only forgotten here, not closed.
void CSnmpEntity::Destroy() {
    m_dwPendingIp = 0;
    std::string().swap(m_strAddress);
    std::string().swap(m_strResolved);
    m_bHasAddress = false;
    m_pListenSock = nullptr;
}

// Classifies the text in a fixed order: the two all-zero forms that stand for the session's own
// endpoints, then dotted IP, IPX and finally a host name. The port is overwritten on each
// successful path, so a caller that wants another port must set it afterwards.
uint32_t CSnmpEntity::SetAddress(const char* text, const std::string* resolved) {
    // A pending binary address has to go first, or the next Address() call would replace the new
    // text with it.
    m_dwPendingIp = 0;
    try {
        m_strAddress.clear();
        m_strResolved.clear();
        m_bHasAddress = false;
        if (!text)
            return SNMPAPI_ALLOC_ERROR;
        CSnmpSession* s = Session();
        if (std::strcmp(text, "0.0.0.0") == 0) {
            m_strAddress = s->m_strLocalUdpAddr;
            m_bHasAddress = true;
            m_nPort = s->m_nLocalUdpPort;
            m_nTransport = 1;
            return 0;
        }
        // The eight-character compare is a cheap filter, so ordinary addresses skip the three full
        // compares. The node part may follow a colon, a dash or a dot.
        if (std::strncmp(text, "00000000", 8) == 0 &&
            (std::strcmp(text, "00000000:000000000000") == 0 ||
             std::strcmp(text, "00000000-000000000000") == 0 ||
             std::strcmp(text, "00000000.000000000000") == 0)) {
            m_strAddress = s->m_strLocalIpxAddr;
            m_bHasAddress = true;
            m_nPort = s->m_nLocalIpxPort;
            m_nTransport = 2;
            return 0;
        }
        m_strAddress = text;
        m_bHasAddress = true;
        uint32_t ip;
        uint8_t net[4], node[6];
        // The broadcast address is named separately, so it counts as UDP whatever ParseIPv4 says
        // about it.
        if (ParseIPv4(text, &ip) || std::strcmp(text, "255.255.255.255") == 0) {
            m_nTransport = 1;
        } else if (ipx_addr(text, net, node)) {
            m_nTransport = 2;
        } else {
            std::string dotted;
            // With a resolved argument no lookup happens here: a non-empty one is copied and the
            // comma expression yields true, an empty one counts as unresolved. Only a null
            // argument makes this call resolve the name itself, which can take long while locks
            // are held.
            if (resolved ? !resolved->empty() && (dotted = *resolved, true)
                         : ResolveHostIPv4(text, &dotted)) {
                m_strResolved = std::move(dotted);
                m_nTransport = 1;
            } else {
                // An unresolved name still succeeds. The text is kept, and transport 0 with both
                // ports 0 marks the entity as having no known way to send.
                m_nTransport = 0;
            }
        }
        switch (m_nTransport) {
        case 1:
            m_nPort = 161;
            m_nTrapPort = 162;
            break;
        case 2:
            m_nPort = 36879;
            m_nTrapPort = 36880;
            break;
        default:
            m_nPort = 0;
            m_nTrapPort = 0;
            break;
        }
        return 0;
    } catch (const std::bad_alloc&) {
        m_strAddress.clear();
        m_bHasAddress = false;
        return SNMPAPI_ALLOC_ERROR;
    }
}

// Reads the address byte by byte, because the family is little-endian and the port big-endian. The
// bytes 02 00 00 A1 give family 2 and port 161.
uint32_t CSnmpEntity::SetFromSockAddr(const uint8_t* sa) {
    if (!sa)
        return SNMPAPI_TL_INVALID_PARAM;
    uint16_t family = static_cast<uint16_t>(sa[0] | sa[1] << 8);
    uint16_t port = static_cast<uint16_t>(sa[2] << 8 | sa[3]);
    char text[32];
    if (family == 2) {
        uint32_t ip;
        // Copied rather than cast, since the byte pointer need not be aligned for a 32-bit read.
        std::memcpy(&ip, sa + 4, 4);
        if (ip != 0) {
            // A dotted text needs no classification: the rules make it UDP.
            m_dwPendingIp = ip;
            m_strResolved.clear();
            m_bHasAddress = true;
            m_nTransport = 1;
            m_nTrapPort = 162;
            m_nPort = port;
            return 0;
        }
        // Zero cannot be kept as a pending address, since 0 there means that nothing is pending.
        // It goes through SetAddress as text instead.
        FormatIPv4(ip, text);
    } else if (family == 6) {
        // In the IPX form the network is at offset 2, the node at 6 and the socket number at 12,
        // high byte first: 90 0F gives 36879.
        ipx_ntoa(sa + 2, sa + 6, text, 22);
        port = static_cast<uint16_t>(sa[12] << 8 | sa[13]);
    } else {
        return SNMPAPI_TL_NOT_SUPPORTED;
    }
    uint32_t err = SetAddress(text);
    if (err)
        return err;
    // Must follow SetAddress, which has just put its own port there.
    m_nPort = port;
    return 0;
}

uint32_t CSnmpEntity::GetAddress(char* buffer, uint32_t size) const {
    if (size)
        buffer[0] = 0;
    // Fetched through Address() so that a pending binary address is formatted before the emptiness
    // test.
    const std::string& address = Address();
    if (!m_bHasAddress || address.empty())
        return SNMPAPI_ENTITY_INVALID;
    size_t len = address.size();
    if (size >= len + 1) {
        std::memcpy(buffer, address.c_str(), len + 1);
        return 0;
    }
    size_t n = size >= 2 ? size - 2 : 0;
    if (size) {
        std::memcpy(buffer, address.data(), n);
        buffer[n] = 0;
    }
    return SNMPAPI_OUTPUT_TRUNCATED;
}

// Stored milliseconds go out as hundredths of a second: the default 5000 is reported as 500.
// Either pointer may be null.
void CSnmpEntity::GetTimeout(uint32_t* policy, uint32_t* actual) const {
    if (policy)
        *policy = m_dwPolicyTimeout / 10;
    if (actual)
        *actual = m_dwActualTimeout / 10;
}

// Values from 0 to 10 all give the floor of 100 ms, while 11 gives 110. Only the policy value
// changes; the actual timeout stays as it was.
void CSnmpEntity::SetTimeout(uint32_t centiseconds) {
    // Kept in milliseconds; a value whose milliseconds do not fit 32 bits
    // is held at the largest one instead of wrapping to a short timeout.
    uint64_t ms = centiseconds <= 10 ? 100 : uint64_t(centiseconds) * 10;
    m_dwPolicyTimeout = static_cast<uint32_t>(std::min<uint64_t>(ms, 0xFFFFFFFFu));
}

void CSnmpEntity::GetRetry(uint32_t* policy, uint32_t* actual) const {
    if (policy)
        *policy = m_dwPolicyRetry;
    if (actual)
        *actual = m_dwActualRetry;
}

// ---------------------------------------------------------------- context

uint32_t CSnmpContext::Set(const smiOCTETS* octets) {
    // No structure at all means an empty context, while a length without bytes is refused below
    // and leaves the old content alone.
    if (!octets)
        return Set(nullptr, 0);
    if (octets->len && !octets->ptr)
        return HV_SNMP_EXCEPTION;
    return Set(octets->ptr, octets->len);
}

uint32_t CSnmpContext::Set(const uint8_t* p, uint32_t n) {
    // One byte more than n is reserved for the closing zero, so up to 31 bytes fit the 32-byte
    // inline buffer. The source must not lie in this buffer, which Reserve may release.
    auto* d = static_cast<uint8_t*>(m_bytes.Reserve(size_t(n) + 1));
    if (!d) {
        m_nLen = 0;
        return SNMPAPI_ALLOC_ERROR;
    }
    if (n)
        std::memcpy(d, p, n);
    // The zero is not counted in m_nLen, so Len() and CopyOut deal with the caller's bytes alone.
    d[n] = 0;
    m_nLen = n;
    return 0;
}

uint32_t CSnmpContext::CopyOut(smiOCTETS* out) const {
    out->len = 0;
    out->ptr = nullptr;
    // Never a zero-size block: the caller frees what it gets.
    auto* p = static_cast<uint8_t*>(std::malloc(m_nLen ? m_nLen : 1));
    if (!p)
        return SNMPAPI_ALLOC_ERROR;
    if (m_nLen)
        std::memcpy(p, Bytes(), m_nLen);
    out->ptr = p;
    out->len = m_nLen;
    return 0;
}

// ------------------------------------------------------------------- list

uint32_t CSnmpVbl::AppendCopy(const CSnmpVb& vb) {
    // Append may grow the array and move its varbinds, so vb must not be an element of this same
    // list.
    CSnmpVb* n = Append();
    if (!n)
        return SNMPAPI_ALLOC_ERROR;
    uint32_t err = n->CopyFrom(vb);
    // Removing the half-made entry leaves the count as it was before the call.
    if (err)
        m_vbs.pop_back();
    return err;
}

// Index 0 appends, and 1 to Count() overwrites that varbind. A failed append is taken back, but a
// failed overwrite leaves the slot in whatever state Fill left it.
uint32_t CSnmpVbl::SetVb(uint32_t index, const smiOID* name, const smiVALUE* value) {
    if (index > Count())
        return SNMPAPI_INDEX_INVALID;
    if (index == 0) {
        CSnmpVb* vb = Append();
        if (!vb)
            return SNMPAPI_ALLOC_ERROR;
        uint32_t err = vb->Fill(name, value);
        if (err)
            m_vbs.pop_back();
        return err;
    }
    return m_vbs[index - 1].Fill(name, value);
}

uint32_t CSnmpVbl::GetVb(uint32_t index, smiOID* name, smiVALUE* value) const {
    if (index == 0 || index > Count())
        return SNMPAPI_INDEX_INVALID;
    return m_vbs[index - 1].CopyOut(name, value);
}

uint32_t CSnmpVbl::DeleteVb(uint32_t index) {
    if (index == 0 || index > Count())
        return SNMPAPI_INDEX_INVALID;
    // Later varbinds move down by one: after deleting index 2 of 4, the former 3 and 4 are 2 and
    // 3.
    m_vbs.erase(index - 1);
    return 0;
}

// -------------------------------------------------------------------- PDU

namespace {
// A fresh request id: the library counter, else a random number, else none.
bool FreshRequestId(int32_t* id) {
    // Zero is never handed out, because SetData and ChangeData read a request id of 0 as a wish
    // for a new one.
    uint32_t v = NextCounterValue();
    if (v == 0)
        v = static_cast<uint32_t>(std::rand());
    if (v == 0)
        return false;
    *id = static_cast<int32_t>(v);
    return true;
}
} // namespace

CSnmpPdu::CSnmpPdu(CSnmpSession* session)
    : CSnmpObject(session), m_dwAgentAddr(session ? session->m_dwLocalUdpAddr : 0) {}

// The third and fourth arguments have two meanings: non-repeaters and max-repetitions for GETBULK,
// error status and index otherwise. The pair that does not apply stays 0. Type 0 is accepted as a
// PDU without a type yet.
uint32_t CSnmpPdu::SetData(int32_t type, int32_t requestId, int32_t statusOrNonRep,
                           int32_t indexOrMaxRep, HSNMP_VBL vbl) {
    // Reset before the checks, so a refused call leaves type 0 and not the old type with cleared
    // fields.
    m_nType = 0;
    m_nErrorStatus = m_nErrorIndex = m_nNonRepeaters = m_nMaxRepetitions = 0;
    if (type != 0 && !IsPduType(type))
        return SNMPAPI_PDU_INVALID;
    if (requestId == 0 && !FreshRequestId(&requestId))
        return SNMPAPI_PDU_INVALID;
    m_nType = type;
    m_nRequestId = requestId;
    if (type == SNMP_PDU_GETBULK) {
        m_nNonRepeaters = statusOrNonRep;
        m_nMaxRepetitions = indexOrMaxRep;
    } else {
        m_nErrorStatus = statusOrNonRep;
        m_nErrorIndex = indexOrMaxRep;
    }
    // A zero handle keeps the current list; ChangeData, in contrast, can set the handle to 0.
    if (vbl)
        m_hVbl = vbl;
    return 0;
}

uint32_t CSnmpPdu::GetData(int32_t* type, int32_t* requestId, int32_t* status, int32_t* index,
                           HSNMP_VBL* vbl) const {
    if (!type && !requestId && !status && !index && !vbl)
        return SNMPAPI_NOOP;
    // Mirrors SetData: the status and index outputs carry the bulk pair for GETBULK, so the values
    // round-trip.
    bool bulk = m_nType == SNMP_PDU_GETBULK;
    if (type)
        *type = m_nType;
    if (requestId)
        *requestId = m_nRequestId;
    if (status)
        *status = bulk ? m_nNonRepeaters : m_nErrorStatus;
    if (index)
        *index = bulk ? m_nMaxRepetitions : m_nErrorIndex;
    if (vbl)
        *vbl = m_hVbl;
    return 0;
}

// A null type or list pointer keeps the current one, but the other fields are not kept: a null
// status or index becomes 0, and a null or zero request id is replaced by a fresh one.
uint32_t CSnmpPdu::ChangeData(const int32_t* type, const int32_t* requestId, const int32_t* status,
                              const int32_t* index, const HSNMP_VBL* vbl) {
    if (type && !IsPduType(*type))
        return SNMPAPI_PDU_INVALID;
    if (type)
        m_nType = *type;
    m_nRequestId = 0;
    m_nErrorStatus = m_nErrorIndex = m_nNonRepeaters = m_nMaxRepetitions = 0;
    int32_t id = requestId ? *requestId : 0;
    if (id == 0 && !FreshRequestId(&id))
        return SNMPAPI_PDU_INVALID;
    m_nRequestId = id;
    // Decided by the type just stored, so changing a GET to GETBULK in this call puts status and
    // index into the bulk fields.
    if (m_nType == SNMP_PDU_GETBULK) {
        if (status)
            m_nNonRepeaters = *status;
        if (index)
            m_nMaxRepetitions = *index;
    } else {
        if (status)
            m_nErrorStatus = *status;
        if (index)
            m_nErrorIndex = *index;
    }
    if (vbl)
        m_hVbl = *vbl;
    return 0;
}

// Builds the new list in the order uptime, trap OID, the existing varbinds, enterprise. The
// enterprise entry is added for any generic value when one is given, but only generic 6 requires
// it.
uint32_t CSnmpPdu::SetV1TrapData(const smiOID* enterprise, const smiOCTETS* agentAddr,
                                 int32_t generic, int32_t specific, uint32_t timeStamp) {
    // Everything is checked and the new list built aside before the PDU's
    // list changes, so a refused call leaves the caller's varbinds in place.
    if (generic < 0 || generic > 6)
        return HV_SNMP_BAD_GENERIC;
    // The length is bounded before anything is computed from it (len + 3
    // would wrap in 32 bits).
    if (enterprise && enterprise->len > MAXOBJIDSIZE)
        return SNMPAPI_OID_INVALID;
    if (enterprise && enterprise->len && !enterprise->ptr)
        return HV_SNMP_EXCEPTION;
    if (generic == 6 && !enterprise)
        return HV_SNMP_EXCEPTION;
    if (agentAddr && agentAddr->len == 4 && !agentAddr->ptr)
        return HV_SNMP_EXCEPTION;

    CSnmpSession* s = Session();
    CRef<CSnmpVbl> list = s->Lookup<CSnmpVbl>(m_hVbl);
    std::vector<CSnmpVb> items;
    try {
        size_t kept = list ? list->Count() : 0;
        // Room for every later entry is reserved now, since up, trap and ent are references into
        // the vector and a reallocation would leave them dangling.
        items.reserve(kept + 3);
        CSnmpVb& up = items.emplace_back();
        uint32_t* n = up.PrepareName(std::size(kSysUpTime0));
        if (!n)
            return SNMPAPI_ALLOC_ERROR;
        std::memcpy(n, kSysUpTime0, sizeof(kSysUpTime0));
        up.SetInt(SNMP_SYNTAX_TIMETICKS, timeStamp);

        CSnmpVb& trap = items.emplace_back();
        n = trap.PrepareName(std::size(kSnmpTrapOid0));
        if (!n)
            return SNMPAPI_ALLOC_ERROR;
        std::memcpy(n, kSnmpTrapOid0, sizeof(kSnmpTrapOid0));
        // Generic traps 0 to 5 map to the standard trap OIDs by adding one: generic 2 gives
        // 1.3.6.1.6.3.1.1.5.3.
        if (generic < 6) {
            uint32_t* v = trap.PrepareOid(std::size(kSnmpTraps) + 1);
            if (!v)
                return SNMPAPI_ALLOC_ERROR;
            std::memcpy(v, kSnmpTraps, sizeof(kSnmpTraps));
            v[std::size(kSnmpTraps)] = static_cast<uint32_t>(generic + 1);
        } else {
            uint32_t* v = trap.PrepareOid(enterprise->len + 3);
            if (!v)
                return SNMPAPI_ALLOC_ERROR;
            if (enterprise->len)
                std::memcpy(v, enterprise->ptr, enterprise->len * sizeof(uint32_t));
            v[enterprise->len] = 0;
            v[enterprise->len + 1] = 0;
            v[enterprise->len + 2] = static_cast<uint32_t>(specific);
        }
        for (size_t i = 1; i <= kept; ++i) {
            // Copied, not moved, so the original list is still whole if a later allocation fails.
            uint32_t err = items.emplace_back().CopyFrom(list->At(static_cast<uint32_t>(i)));
            if (err)
                return err;
        }
        if (enterprise) {
            CSnmpVb& ent = items.emplace_back();
            n = ent.PrepareName(std::size(kSnmpTrapEnterprise0));
            if (!n)
                return SNMPAPI_ALLOC_ERROR;
            std::memcpy(n, kSnmpTrapEnterprise0, sizeof(kSnmpTrapEnterprise0));
            uint32_t* v = ent.PrepareOid(enterprise->len);
            if (!v)
                return SNMPAPI_ALLOC_ERROR;
            if (enterprise->len)
                std::memcpy(v, enterprise->ptr, enterprise->len * sizeof(uint32_t));
        }
        if (!list) {
            list = CRef<CSnmpVbl>(s->CreateVbl());
            if (!list)
                return SNMPAPI_ALLOC_ERROR;
            m_hVbl = list->Id();
        }
    } catch (const std::bad_alloc&) {
        return SNMPAPI_ALLOC_ERROR;
    }
    if (list->Replace(items) != 0)
        return SNMPAPI_ALLOC_ERROR;
    // Changed last, so a failed call keeps the old agent address. An absent address, or one that
    // is not 4 bytes long, is stored as 0.
    m_dwAgentAddr = 0;
    if (agentAddr && agentAddr->len == 4)
        std::memcpy(&m_dwAgentAddr, agentAddr->ptr, 4);
    return 0;
}

// ----------------------------------------------------------- registration

uint32_t CheckFilterOid(const smiOID* oid) {
    // A null array is refused even with length 0, unlike SetFilter, which takes a null or empty
    // OID as no OID.
    if (!oid || oid->len > MAXOBJIDSIZE || !oid->ptr)
        return SNMPAPI_OID_INVALID;
    return 0;
}

bool OidPrefixEquals(const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb, uint32_t n) {
    // Both arrays must hold at least n sub-identifiers, or the compare would read past the shorter
    // one. With n equal to 0 the result is true.
    if (na < n || nb < n)
        return false;
    return IdsEqual(a, b, n);
}

uint32_t CSnmpRegistration::SetFilter(HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx,
                                      const smiOID* oid) {
    m_hSrc = src;
    m_hDst = dst;
    m_hCtx = ctx;
    // The handles are already replaced at this point, so when the OID is refused the registration
    // is left with the new handles and no OID.
    m_oid.clear();
    if (oid && oid->len) {
        if (!oid->ptr)
            return SNMPAPI_OID_INVALID;
        try {
            m_oid.assign(oid->ptr, oid->ptr + oid->len);
        } catch (const std::bad_alloc&) {
            m_oid.clear();
            return SNMPAPI_ALLOC_ERROR;
        }
    }
    return 0;
}

// Every part must be equal, and the OID must match in full length; a longer OID below the
// registered one does not match. A null OID equals an empty one.
bool CSnmpRegistration::Matches(HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx,
                                const smiOID* oid) const {
    if (m_hSrc != src || m_hDst != dst || m_hCtx != ctx)
        return false;
    uint32_t n = oid ? oid->len : 0;
    if (n != m_oid.size())
        return false;
    return n == 0 || (oid->ptr && std::memcmp(oid->ptr, m_oid.data(), n * sizeof(uint32_t)) == 0);
}

// --------------------------------------------------------------- messages

CSnmpMessage::~CSnmpMessage() {
    // The lock is released at the end of this block, while m_session still holds its reference:
    // members are destroyed only after the destructor body.
    if (m_bOwnsObjects && m_session) {
        std::lock_guard<CRecursiveLock> lock(m_session->m_lock);
        m_session->FreeHandle(m_hSrc, TAG_ENTITY);
        m_session->FreeHandle(m_hDst, TAG_ENTITY);
        m_session->FreeHandle(m_hCtx, TAG_CONTEXT);
        m_session->FreeHandle(m_hPdu, TAG_PDU);
    }
    m_hSrc = m_hDst = m_hCtx = m_hPdu = 0;
    m_dwTag = 0;
    m_nKind = kNone;
}

CSnmpTrapMessage::~CSnmpTrapMessage() {
    if (m_session) {
        // A record that owns its session closes the whole session; otherwise its five handles are
        // freed one by one.
        if (m_bOwnsSession) {
            m_session->Close();
        } else if (m_bOwnsDecodedObjects) {
            std::lock_guard<CRecursiveLock> lock(m_session->m_lock);
            m_session->FreeHandle(m_hSrc, TAG_ENTITY);
            m_session->FreeHandle(m_hDst, TAG_ENTITY);
            m_session->FreeHandle(m_hCtx, TAG_CONTEXT);
            m_session->FreeHandle(m_hPdu, TAG_PDU);
            m_session->FreeHandle(m_hVbl, TAG_VBL);
        }
    }
    // The base destructor runs next and looks at the same four handles, so they are zeroed to keep
    // it from freeing them a second time.
    m_hSrc = m_hDst = m_hCtx = m_hPdu = m_hVbl = 0;
}

uint32_t CSnmpTrapMessage::CreateObjects(CSnmpSession* session, SnmpMessageObjects* made) {
    // Kept as a reference so that the destructor can still reach the session that holds the
    // objects.
    m_session = CRef<CSnmpSession>(session);
    std::lock_guard<CRecursiveLock> lock(session->m_lock);
    CSnmpEntity *src, *dst;
    CSnmpContext* ctx;
    CSnmpPdu* pdu;
    CSnmpVbl* vbl;
    if (!session->CreateMessageObjects(SNMPAPI_UNTRANSLATED_V1, &src, &dst, &ctx, &pdu, &vbl))
        return HV_SNMP_TRAP_OBJECTS;
    m_hSrc = src->Id();
    m_hDst = dst->Id();
    m_hCtx = ctx->Id();
    m_hPdu = pdu->Id();
    m_hVbl = vbl->Id();
    if (made)
        *made = SnmpMessageObjects{src, dst, ctx, pdu, vbl};
    return 0;
}

uint32_t CSnmpTrapMessage::CopyFrom(const CSnmpTrapMessage& other) {
    if (!m_session || !other.m_session)
        return SNMPAPI_OTHER_ERROR;
    CSnmpSession* s = m_session.get();
    CSnmpSession* os = other.m_session.get();
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    // Objects on both sides are looked up and checked before the first change, so a missing one
    // leaves this record untouched.
    CRef<CSnmpEntity> src = s->Lookup<CSnmpEntity>(m_hSrc),
                      osrc = os->Lookup<CSnmpEntity>(other.m_hSrc);
    CRef<CSnmpEntity> dst = s->Lookup<CSnmpEntity>(m_hDst),
                      odst = os->Lookup<CSnmpEntity>(other.m_hDst);
    CRef<CSnmpContext> ctx = s->Lookup<CSnmpContext>(m_hCtx),
                       octx = os->Lookup<CSnmpContext>(other.m_hCtx);
    CRef<CSnmpPdu> pdu = s->Lookup<CSnmpPdu>(m_hPdu), opdu = os->Lookup<CSnmpPdu>(other.m_hPdu);
    CRef<CSnmpVbl> vbl = s->Lookup<CSnmpVbl>(m_hVbl), ovbl = os->Lookup<CSnmpVbl>(other.m_hVbl);
    if (!src || !osrc || !dst || !odst)
        return SNMPAPI_ENTITY_INVALID;
    if (!ctx || !octx)
        return SNMPAPI_CONTEXT_INVALID;
    if (!pdu || !opdu)
        return SNMPAPI_PDU_INVALID;
    if (!vbl || !ovbl)
        return SNMPAPI_VBL_INVALID;
    const std::pair<CSnmpEntity*, CSnmpEntity*> ents[] = {{src.get(), osrc.get()},
                                                          {dst.get(), odst.get()}};
    for (auto [to, from] : ents) {
        char text[1024];
        // An address that does not fit 1024 bytes ends the copy with the truncation error instead
        // of being shortened.
        uint32_t err = from->GetAddress(text, sizeof(text));
        if (!err)
            err = to->SetAddress(text);
        if (err)
            return err;
        // Comes after SetAddress, which would otherwise overwrite the copied port with its own
        // choice.
        to->m_nPort = from->m_nPort;
        to->m_nProtocolVersion = from->m_nProtocolVersion;
    }
    uint32_t err = ctx->Set(octx->Bytes(), octx->Len());
    if (err)
        return err;
    for (uint32_t i = 1; i <= ovbl->Count(); ++i) {
        // Varbinds are appended, so this record's list should still be empty, as CreateObjects
        // makes it; a second copy would add to the first.
        err = vbl->AppendCopy(ovbl->At(i));
        if (err)
            return err;
    }
    // Picks the pair that SetData expects for this type. The PDU gets this record's own list
    // handle, since the source's handle belongs to the other session.
    bool bulk = opdu->m_nType == SNMP_PDU_GETBULK;
    return pdu->SetData(opdu->m_nType, opdu->m_nRequestId,
                        bulk ? opdu->m_nNonRepeaters : opdu->m_nErrorStatus,
                        bulk ? opdu->m_nMaxRepetitions : opdu->m_nErrorIndex, vbl->Id());
}

// ------------------------------------------------------------------- FIFO

bool CLockedQueue::Push(CSnmpMessage* item) {
    // On false the item was not queued and remains the caller's to dispose of.
    std::lock_guard<std::mutex> lock(m_lock);
    try {
        m_items.push_back(item);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Does not wait: an empty queue gives null at once. The item leaves the queue and is from then on
// in the caller's hands.
CSnmpMessage* CLockedQueue::Pop() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_items.empty())
        return nullptr;
    CSnmpMessage* item = m_items.front();
    m_items.pop_front();
    return item;
}

bool CLockedQueue::IsEmpty() {
    // The answer can be out of date as soon as the lock is released, so a consumer has to check
    // Pop's result for null as well.
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items.empty();
}

size_t CLockedQueue::Count() {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_items.size();
}

} // namespace corvel32
