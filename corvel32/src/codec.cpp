/*
 * Turns SNMPv1 and SNMPv2c datagrams into a session's message objects and back. Decoding checks
 * the outer header and version, fills both entities' addresses, then moves one cursor forward
 * through community, PDU header and varbinds; the PDU is set last because it names the finished
 * list. Encoding runs the other way, from the last varbind to the outer header, because the writer
 * fills its buffer backwards. SNMPv1 traps pass through the SNMPv2 list form in both directions,
 * with sysUpTime.0 first and snmpTrapOID.0 second. A failed decode does not undo what it has
 * already stored in the objects.
 */
#include "codec.h"

#include <cstdlib>
#include <cstring>

#include "ber.h"
#include "objects.h"
#include "session.h"

namespace corvel32 {

// Builds the 16 bytes of an IPv4 socket address: family 2 with its low byte first, the port high
// byte first, then the address exactly as it lies in memory. Port 161 (0x00A1) becomes the bytes
// 00 A1, and the last eight bytes stay zero.
void MakeSockAddrIPv4(uint8_t out[16], uint32_t addrNetOrder, uint16_t port) {
    std::memset(out, 0, 16);
    out[0] = 2;
    out[2] = static_cast<uint8_t>(port >> 8);
    out[3] = static_cast<uint8_t>(port);
    std::memcpy(out + 4, &addrNetOrder, 4);
}

namespace {

constexpr uint32_t kDecodeError = SNMPAPI_OTHER_ERROR;

// An INTEGER item of the message header.
bool ReadHeaderInt(const uint8_t*& p, const uint8_t* end, int32_t& v) {
    uint32_t len;
    if (!ber::ReadHeader(p, end, 0x02, len))
        return false;
    // The content size is not an error here: empty content, or more than 5 bytes, reads as 0, and
    // the cursor still moves past all of it. The five bytes 00 FF FF FF FF read as 0xFFFFFFFF,
    // which is -1 in v.
    v = static_cast<int32_t>(ber::ReadInt32(p, len));
    p += len;
    return true;
}

// Copies n sub-identifiers into storage that the varbind itself provides; false when it provides
// none, and then nothing is copied.
bool SetName(CSnmpVb* vb, const uint32_t* oid, uint32_t n) {
    uint32_t* d = vb->PrepareName(n);
    if (!d)
        return false;
    CopyIds(d, oid, n);
    return true;
}

// One value (tag, length, content) that must end before end.
__attribute__((always_inline)) inline bool ReadValue(CSnmpVb* vb, const uint8_t*& p,
                                                     const uint8_t* end) {
    if (p >= end)
        return false;
    uint8_t tag = *p++;
    uint32_t len;
    if (!ber::ReadLength(p, end, len))
        return false;
    // The content start is kept in c and the cursor leaves the item before the tag is looked at,
    // so every case, including an unknown tag, ends at the same place.
    const uint8_t* c = p;
    p += len;
    switch (tag) {
    case SNMP_SYNTAX_INT:
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        // One reader serves signed and unsigned syntaxes, as only the 32 bits are kept. A Gauge32
        // sent as 00 FF FF FF FF gives 4294967295; an INTEGER sent as FF gives the same bits,
        // meaning -1.
        vb->SetInt(tag, ber::ReadInt32(c, len));
        return true;
    case SNMP_SYNTAX_CNTR64: {
        uint64_t v = ber::ReadInt64(c, len);
        vb->SetCntr64(static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v));
        return true;
    }
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR: {
        uint8_t* d = vb->PrepareBytes(tag, len); // a failing copy leaves NULL
        if (d && len)
            std::memcpy(d, c, len);
        // Lack of storage does not fail the message: decoding goes on with the next varbind.
        return true;
    }
    case SNMP_SYNTAX_OID: {
        // Decoded in place: never more sub-identifiers than bytes plus one.
        uint32_t room = std::min<uint32_t>(len + 1, ber::kMaxOidLen);
        // The extra one is there because the first byte can hold two sub-identifiers: 2B 06 01 02
        // is four bytes but decodes to 1.3.6.1.2. Empty content needs room for one.
        uint32_t* d = vb->PrepareOid(room);
        // Takes the identifiers when the varbind gave no storage, so malformed content is still
        // found and refused. It holds kMaxOidLen entries, which room never exceeds.
        uint32_t spill[ber::kMaxOidLen];
        int n = ber::ReadOid(c, len, d ? d : spill, room);
        if (n < 0) {
            vb->SetNull(); // nothing half-filled is kept
            return false;
        }
        if (d) // a failing copy has left the value NULL
            vb->TrimOid(static_cast<uint32_t>(n));
        return true;
    }
    case SNMP_SYNTAX_NOSUCHOBJECT:
    case SNMP_SYNTAX_NOSUCHINSTANCE:
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        vb->SetNull(tag);
        // The tag itself is the whole meaning of these three; content bytes, if there are any, are
        // skipped.
        return true;
    default: // NULL, and tags that have no syntax here: a new varbind is NULL
        return true;
    }
}

// The variable bindings up to end (the end of the datagram).
bool ReadVarBinds(CSnmpVbl* vbl, const uint8_t*& pos, const uint8_t* end) {
    // A local cursor: the caller's could be aliased by the byte copies below
    // and would be stored back after every step.
    const uint8_t* p = pos;
    uint32_t len;
    // The list has to fill the rest of the datagram exactly, so bytes after it are refused as well
    // as a list cut short.
    if (!ber::ReadHeader(p, end, 0x30, len) || p + len != end)
        return false;
    // Every VarBind takes at least 6 bytes; a guess that saves regrowing.
    vbl->Reserve(vbl->Count() + std::min<size_t>(len / 14 + 1, 256));
    while (p < end) {
        uint32_t vbLen, nameLen;
        if (!ber::ReadHeader(p, end, 0x30, vbLen))
            return false;
        // Name and value are both bounded by this varbind's own end, so a wrong inner length
        // cannot reach into the next varbind.
        const uint8_t* vbEnd = p + vbLen;
        if (!ber::ReadHeader(p, vbEnd, 0x06, nameLen))
            return false;
        CSnmpVb* vb = vbl->Append();
        if (!vb)
            return false;
        // The name is decoded straight into the varbind.
        uint32_t room = std::min<uint32_t>(nameLen + 1, ber::kMaxOidLen);
        uint32_t* name = vb->PrepareName(room);
        // Missing storage is folded into the same -1 as a malformed name, so both take the path
        // that removes the new varbind.
        int n = name ? ber::ReadOid(p, nameLen, name, room) : -1;
        if (n < 0) {
            // Only what was filled stays: a name that did not decode goes
            // with its varbind.
            vbl->DropLast();
            return false;
        }
        // PrepareName was given the upper bound; this cuts the name to the count really decoded.
        vb->TrimName(static_cast<uint32_t>(n));
        p += nameLen;
        // When the value fails, the varbind stays in the list with its name, unlike one whose name
        // failed.
        if (!ReadValue(vb, p, vbEnd))
            return false;
        // Jumps to the declared end, so extra bytes after the value inside the varbind are
        // ignored.
        p = vbEnd;
    }
    // The caller's cursor moves only when the whole list was read.
    pos = p;
    return true;
}

// The community, and the version that both entities now speak.
bool ReadCommunity(const SnmpMessageObjects& o, const uint8_t*& p, const uint8_t* end,
                   int32_t version) {
    uint32_t len;
    if (!ber::ReadHeader(p, end, 0x04, len))
        return false;
    // The context takes the community first; if it refuses, the versions of the two entities stay
    // as they were.
    if (o.pCtx->Set(p, len) != 0)
        return false;
    p += len;
    // The value here is 1 or 2, one more than the version number on the wire. EncodeInto later
    // chooses the coder by the destination's translate mode, which is why the source, the
    // destination of a reply, is given one too.
    o.pSrc->m_nProtocolVersion = version;
    o.pDst->m_nProtocolVersion = version;
    // Replies go out in the version that arrived.
    o.pSrc->m_dwTranslateMode = static_cast<uint32_t>(version);
    return true;
}

// Appends a varbind whose value is one object identifier joined from value and an optional tail,
// with storage asked for once for the sum. On failure the appended varbind is left in the list,
// and the callers give up the whole decode.
bool AppendOidVb(CSnmpVbl* vbl, const uint32_t* name, uint32_t nameLen, const uint32_t* value,
                 uint32_t valueLen, const uint32_t* tail = nullptr, uint32_t tailLen = 0) {
    CSnmpVb* vb = vbl->Append();
    if (!vb || !SetName(vb, name, nameLen))
        return false;
    uint32_t* d = vb->PrepareOid(valueLen + tailLen);
    if (!d)
        return false;
    CopyIds(d, value, valueLen);
    if (tailLen)
        CopyIds(d + valueLen, tail, tailLen);
    return true;
}

// The checked form of a value, used near the size limit. Content goes in before length and tag, as
// the writer moves backwards. A false result means that the room ran out, and the writer may then
// hold part of the item.
bool WriteValue(ber::CWriter& w, const CSnmpVb& vb) {
    uint32_t syntax = vb.Syntax();
    switch (syntax) {
    case SNMP_SYNTAX_INT:
        return w.Int32(SNMP_SYNTAX_INT, vb.Int());
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        // The unsigned form adds a leading zero byte where the top bit is set: 0x80000000 takes
        // five content bytes, 00 80 00 00 00, so it is not read as negative.
        return w.Uint32(static_cast<uint8_t>(syntax), vb.Uint());
    case SNMP_SYNTAX_CNTR64: {
        smiCNTR64 c = vb.Cntr64();
        return w.Uint64(SNMP_SYNTAX_CNTR64, uint64_t(c.hipart) << 32 | c.lopart);
    }
    case SNMP_SYNTAX_OID:
        return w.Oid(SNMP_SYNTAX_OID, vb.Oid(), vb.DataLen());
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR: {
        size_t mark = w.Len();
        return w.Bytes(vb.Bytes(), vb.DataLen()) && w.Wrap(static_cast<uint8_t>(syntax), mark);
    }
    case SNMP_SYNTAX_NOSUCHOBJECT:
    case SNMP_SYNTAX_NOSUCHINSTANCE:
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        // The zero is the length; written first, it ends up behind the tag.
        return w.Byte(0) && w.Byte(static_cast<uint8_t>(syntax));
    default:
        return w.Byte(0) && w.Byte(SNMP_SYNTAX_NULL);
    }
}

// The most bytes a varbind can take on the wire.
size_t VarBindBound(const CSnmpVb& vb) {
    // Must never be less than what WriteVarBindUnchecked writes, since that is its only protection
    // against running out of room. Too high a result merely sends the varbind down the checked
    // path.
    size_t value;
    uint32_t syntax = vb.Syntax();
    if (syntax == SNMP_SYNTAX_OID)
        value = 5 * size_t(vb.DataLen()) + 14;
    else if (IsByteSyntax(syntax))
        value = size_t(vb.DataLen()) + 4;
    else
        value = 11;
    // The 4 is for the outer tag and length. A name of 10 sub-identifiers with a Counter64 gives 4
    // + 50 + 14 + 11 = 79: five bytes for each identifier, and at most 11 for tag, length and nine
    // content bytes.
    return 4 + 5 * size_t(vb.NameLen()) + 14 + value;
}

// One varbind through a local pointer, when there is room for the largest
// form it can take (stores through the buffer could alias the writer's and
// the varbind's fields, so everything needed is read first).
uint8_t* WriteVarBindUnchecked(uint8_t* p, const CSnmpVb& vb) {
    namespace u = ber::unchecked;
    uint8_t* end = p;
    const uint32_t syntax = vb.Syntax();
    const uint32_t* name = vb.Name();
    const uint32_t nameLen = vb.NameLen();
    const uint32_t dataLen = vb.DataLen();
    // These cases have to match WriteValue, so that a varbind has the same bytes whichever path
    // wrote it. The value comes before the name because the pointer moves towards the buffer's
    // start.
    switch (syntax) {
    case SNMP_SYNTAX_INT:
        p = u::Int32(p, SNMP_SYNTAX_INT, vb.Int());
        break;
    case SNMP_SYNTAX_CNTR32:
    case SNMP_SYNTAX_GAUGE32:
    case SNMP_SYNTAX_TIMETICKS:
        p = u::Uint64(p, static_cast<uint8_t>(syntax), vb.Uint());
        break;
    case SNMP_SYNTAX_CNTR64: {
        smiCNTR64 c = vb.Cntr64();
        p = u::Uint64(p, SNMP_SYNTAX_CNTR64, uint64_t(c.hipart) << 32 | c.lopart);
        break;
    }
    case SNMP_SYNTAX_OID:
        p = u::Oid(p, SNMP_SYNTAX_OID, vb.Oid(), dataLen);
        break;
    case SNMP_SYNTAX_OCTETS:
    case SNMP_SYNTAX_IPADDR:
    case SNMP_SYNTAX_OPAQUE:
    case SNMP_SYNTAX_NSAPADDR:
        p -= dataLen;
        // With no data the source pointer is not touched; the item is then just a tag and a zero
        // length.
        if (dataLen)
            std::memcpy(p, vb.Bytes(), dataLen);
        p = u::Length(p, dataLen);
        *--p = static_cast<uint8_t>(syntax);
        break;
    case SNMP_SYNTAX_NOSUCHOBJECT:
    case SNMP_SYNTAX_NOSUCHINSTANCE:
    case SNMP_SYNTAX_ENDOFMIBVIEW:
        *--p = 0;
        *--p = static_cast<uint8_t>(syntax);
        break;
    default:
        *--p = 0;
        *--p = SNMP_SYNTAX_NULL;
        break;
    }
    p = u::Oid(p, SNMP_SYNTAX_OID, name, nameLen);
    // The distance from the saved end covers name and value together, so it must be taken after
    // both are written.
    p = u::Length(p, static_cast<size_t>(end - p));
    *--p = 0x30;
    return p;
}

// Varbinds last..first of the list, then the list header.
bool WriteVarBinds(ber::CWriter& w, const CSnmpVbl& vbl, uint32_t first, uint32_t last) {
    size_t listMark = w.Len();
    // Positions count from 1. The test against 0 stops the unsigned index from wrapping when first
    // is 0. With first above last the loop does nothing and an empty list, 30 00, is written,
    // which is what a trap with only its two leading varbinds needs.
    for (uint32_t i = last; i >= first && i > 0; --i) {
        const CSnmpVb& vb = vbl.At(i);
        if (w.Room(VarBindBound(vb))) {
            w.SetPtr(WriteVarBindUnchecked(w.Ptr(), vb));
            continue;
        }
        // Near the limit: every item checked, so nothing goes past it.
        size_t mark = w.Len();
        if (!WriteValue(w, vb) || !w.Oid(SNMP_SYNTAX_OID, vb.Name(), vb.NameLen()) ||
            !w.Wrap(0x30, mark))
            return false;
    }
    return w.Wrap(0x30, listMark);
}

// Community, version and the message header around what is written.
bool WriteEnvelope(ber::CWriter& w, const CSnmpContext& ctx, int32_t version) {
    size_t mark = w.Len();
    // Mark 0 wraps everything in the writer, so this has to be the last step on a writer that
    // started empty. The version is the wire number: 0 for SNMPv1, 1 for SNMPv2c.
    return w.Bytes(ctx.Bytes(), ctx.Len()) && w.Wrap(SNMP_SYNTAX_OCTETS, mark) &&
           w.Int32(SNMP_SYNTAX_INT, version) && w.Wrap(0x30, 0);
}

// The source may be absent when encoding, while the destination has been checked by EncodeInto.
void SetProtocolVersion(const SnmpMessageObjects& o, int32_t version) {
    o.pDst->m_nProtocolVersion = version;
    if (o.pSrc)
        o.pSrc->m_nProtocolVersion = version;
}

// The list a PDU names; an empty or missing one is refused with 15, or 8
// when the session's last error is 8 at this moment.
uint32_t PduList(CSnmpSession* session, const CSnmpPdu* pdu, CSnmpVbl*& vbl) {
    // The caller may use vbl only when 0 is returned; on refusal it can be null or an empty list.
    vbl = session->Find<CSnmpVbl>(pdu->m_hVbl);
    if (vbl && vbl->Count() > 0)
        return 0;
    return SessionLastError(session) == SNMPAPI_NOOP ? SNMPAPI_NOOP : SNMPAPI_VBL_INVALID;
}

} // namespace

// --------------------------------------------------------------- decoding

uint32_t CSnmpCoderBase::DecodeCommon(const SnmpMessageObjects& o, const uint8_t* p,
                                      const uint8_t* end, int version, bool* inform) {
    if (p >= end)
        return kDecodeError;
    uint8_t tag = *p++;
    uint32_t len;
    // The PDU must end where the datagram ends, so ReadVarBinds can use the same end.
    if (!ber::ReadLength(p, end, len) || p + len != end)
        return kDecodeError;
    // The second and third integers are passed on in wire order; in a GetBulk request these places
    // hold non-repeaters and max-repetitions.
    int32_t requestId, status, index;
    if (!ReadHeaderInt(p, end, requestId) || !ReadHeaderInt(p, end, status) ||
        !ReadHeaderInt(p, end, index))
        return kDecodeError;
    if (!ReadVarBinds(o.pVbl, p, end))
        return kDecodeError;
    // Comes after the list is filled, so the PDU never names a half-read one.
    if (o.pPdu->SetData(tag, requestId, status, index, o.pVbl->Id()) != 0)
        return kDecodeError;
    // Needs the request id that the PDU holds after SetData, so it cannot move up.
    o.pPdu->Session()->OnReplyDecoded(o.pPdu->m_nRequestId, o.pCtx);
    if (version == 1 && tag == SNMP_PDU_INFORM && inform)
        *inform = true;
    return 0;
}

// The tag is only looked at, not consumed, before choosing a path: the SNMPv1 trap body has other
// fields than the common one, and each path reads the tag again itself.
uint32_t CSnmpV1Coder::DecodeMessage(const SnmpMessageObjects& o, const uint8_t* p,
                                     const uint8_t* end) {
    if (!ReadCommunity(o, p, end, 1))
        return kDecodeError;
    if (p < end && *p == SNMP_PDU_V1TRAP)
        return DecodeTrapMessage(o, p, end);
    return DecodeCommon(o, p, end, 0, nullptr);
}

// Rebuilds an SNMPv1 trap as an SNMPv2 one. The header fields are read into locals first, and the
// list is appended to only after all of them have proved valid.
uint32_t CSnmpV1Coder::DecodeTrapMessage(const SnmpMessageObjects& o, const uint8_t* p,
                                         const uint8_t* end) {
    uint32_t len;
    if (!ber::ReadHeader(p, end, SNMP_PDU_V1TRAP, len) || p + len != end)
        return kDecodeError;
    // Kept aside because it is needed twice: inside the trap identifier when generic is 6, and as
    // the last varbind in every case.
    uint32_t enterprise[ber::kMaxOidLen];
    if (!ber::ReadHeader(p, end, SNMP_SYNTAX_OID, len))
        return kDecodeError;
    int entLen = ber::ReadOid(p, len, enterprise);
    if (entLen < 0)
        return kDecodeError;
    p += len;
    if (!ber::ReadHeader(p, end, SNMP_SYNTAX_IPADDR, len))
        return kDecodeError;
    // The agent address is stepped over; only its tag and length are checked.
    p += len;
    int32_t generic, specific;
    if (!ReadHeaderInt(p, end, generic) || !ReadHeaderInt(p, end, specific))
        return kDecodeError;
    if (!ber::ReadHeader(p, end, SNMP_SYNTAX_TIMETICKS, len))
        return kDecodeError;
    uint32_t timeStamp = ber::ReadInt32(p, len);
    p += len;
    // 0 to 5 are the standard traps and 6 means enterprise-specific. The test also bounds the sum
    // generic + 1 below.
    if (generic < 0 || generic > 6)
        return kDecodeError;

    // The order is fixed: sysUpTime.0, snmpTrapOID.0, the trap's own varbinds,
    // snmpTrapEnterprise.0. EncodeTrap looks for these at the same positions.
    CSnmpVbl* vbl = o.pVbl;
    CSnmpVb* up = vbl->Append();
    if (!up || !SetName(up, kSysUpTime0, std::size(kSysUpTime0)))
        return kDecodeError;
    up->SetInt(SNMP_SYNTAX_TIMETICKS, timeStamp);
    bool ok;
    if (generic < 6) {
        // The standard trap identifiers count from 1, the generic numbers from 0: linkUp is
        // generic 3 and becomes snmpTraps.4.
        uint32_t g = static_cast<uint32_t>(generic + 1);
        ok = AppendOidVb(vbl, kSnmpTrapOid0, std::size(kSnmpTrapOid0), kSnmpTraps,
                         std::size(kSnmpTraps), &g, 1);
    } else {
        // EncodeTrap recognises an enterprise-specific trap by these same two zeros before the
        // last number. An enterprise of 7 sub-identifiers gives a value of 10.
        const uint32_t tail[3] = {0, 0, static_cast<uint32_t>(specific)};
        ok = AppendOidVb(vbl, kSnmpTrapOid0, std::size(kSnmpTrapOid0), enterprise,
                         static_cast<uint32_t>(entLen), tail, 3);
    }
    if (!ok || !ReadVarBinds(vbl, p, end))
        return kDecodeError;
    if (!AppendOidVb(vbl, kSnmpTrapEnterprise0, std::size(kSnmpTrapEnterprise0), enterprise,
                     static_cast<uint32_t>(entLen)))
        return kDecodeError;
    // A trap has no request to match, so id, status and index are 0 and OnReplyDecoded is not
    // called.
    if (o.pPdu->SetData(SNMP_PDU_TRAP, 0, 0, 0, vbl->Id()) != 0)
        return kDecodeError;
    return 0;
}

// Passes 2 as the entities' protocol version and 1 as the wire version; inform is set when an
// InformRequest was decoded.
uint32_t CSnmpV2cCoder::DecodeMessage(const SnmpMessageObjects& o, const uint8_t* p,
                                      const uint8_t* end, bool* inform) {
    if (!ReadCommunity(o, p, end, 2))
        return kDecodeError;
    return DecodeCommon(o, p, end, 1, inform);
}

// --------------------------------------------------------------- encoding

uint32_t CSnmpCoderBase::EncodeCommon(CSnmpSession* session, const SnmpMessageObjects& o,
                                      int version, uint8_t* work, size_t size, size_t limit,
                                      const uint8_t** out, size_t* outLen) {
    const CSnmpPdu* pdu = o.pPdu;
    int32_t type = pdu->m_nType;
    bool bulk = type == SNMP_PDU_GETBULK;
    // SNMPv1 has no GetBulk, so it goes out as GetNext. The flag bulk stays true, which is why the
    // branch below also asks for version 1 before it writes the repetition fields.
    if (bulk && version == 0)
        type = SNMP_PDU_GETNEXT;
    CSnmpVbl* vbl;
    if (uint32_t err = PduList(session, pdu, vbl))
        return err;
    ber::CWriter w(work, size, limit);
    bool ok = WriteVarBinds(w, *vbl, 1, vbl->Count());
    if (ok && bulk && version == 1) {
        // Written in reverse: max-repetitions first, so that non-repeaters stands before it on the
        // wire. Error index and error status below follow the same rule.
        ok = w.Int32(SNMP_SYNTAX_INT, pdu->m_nMaxRepetitions) &&
             w.Int32(SNMP_SYNTAX_INT, pdu->m_nNonRepeaters);
    } else if (ok) {
        ok = w.Int32(SNMP_SYNTAX_INT, pdu->m_nErrorIndex) &&
             w.Int32(SNMP_SYNTAX_INT, pdu->m_nErrorStatus);
    }
    // Mark 0 is right for the PDU because the writer so far holds nothing but its body.
    ok = ok && w.Int32(SNMP_SYNTAX_INT, pdu->m_nRequestId) &&
         w.Wrap(static_cast<uint8_t>(type), 0) && WriteEnvelope(w, *o.pCtx, version);
    if (!ok)
        return SNMPAPI_TL_PDU_TOO_BIG;
    // Set only after the encoding succeeded, so a refused message leaves the entities' versions
    // alone. The result points into work and lasts only as long as that buffer.
    SetProtocolVersion(o, version + 1);
    *out = w.Data();
    *outLen = w.Len();
    return 0;
}

// Sorts by PDU type. An SNMPv2 trap is converted, and converted is set only if that worked; an
// Inform has no SNMPv1 form and is refused; an SNMPv1 trap PDU takes the same trap path without
// being reported as converted.
uint32_t CSnmpV1Coder::EncodeMessage(CSnmpSession* session, const SnmpMessageObjects& o,
                                     uint8_t* work, size_t size, size_t limit, const uint8_t** out,
                                     size_t* outLen, bool* converted) {
    int32_t type = o.pPdu->m_nType;
    if (type == SNMP_PDU_TRAP) {
        uint32_t err = EncodeTrap(session, o, work, size, limit, out, outLen);
        if (!err && converted)
            *converted = true;
        return err;
    }
    if (type == SNMP_PDU_INFORM)
        return SNMPAPI_OPERATION_INVALID;
    // An SNMPv1 trap PDU carries the Trap-PDU body (enterprise, agent
    // address, generic, specific, time stamp) that receivers parse, made from
    // the SNMPv2 form of its list; the common body would be malformed there.
    if (type == SNMP_PDU_V1TRAP)
        return EncodeTrap(session, o, work, size, limit, out, outLen);
    return EncodeCommon(session, o, 0, work, size, limit, out, outLen);
}

// Reverses DecodeTrapMessage: the two leading varbinds become header fields, a closing
// snmpTrapEnterprise.0 becomes the enterprise, and what lies between is the trap's list. All
// checks on the list come before the first byte is written.
uint32_t CSnmpV1Coder::EncodeTrap(CSnmpSession* session, const SnmpMessageObjects& o, uint8_t* work,
                                  size_t size, size_t limit, const uint8_t** out, size_t* outLen) {
    CSnmpVbl* vbl;
    if (uint32_t err = PduList(session, o.pPdu, vbl))
        return err;
    uint32_t count = vbl->Count();
    if (count < 2)
        return SNMPAPI_VBL_INVALID;
    const CSnmpVb& up = vbl->At(1);
    const CSnmpVb& trap = vbl->At(2);
    // Both names and both syntaxes must fit, and an empty trap identifier is refused because its
    // last element is read below.
    if (!up.NameEquals(kSysUpTime0) || up.Syntax() != SNMP_SYNTAX_TIMETICKS ||
        !trap.NameEquals(kSnmpTrapOid0) || trap.Syntax() != SNMP_SYNTAX_OID || trap.DataLen() == 0)
        return SNMPAPI_VBL_INVALID;
    const uint32_t* t = trap.Oid();
    uint32_t tn = trap.DataLen();
    int32_t generic, specific;
    // More than three elements are required, so something remains in front of the two zeros and
    // the specific number.
    if (tn > 3 && t[tn - 3] == 0 && t[tn - 2] == 0) {
        generic = 6;
        specific = static_cast<int32_t>(t[tn - 1]);
    } else {
        // Any other trap must be exactly one element below snmpTraps; a shorter or longer
        // identifier is refused.
        if (tn != std::size(kSnmpTraps) + 1 ||
            !OidPrefixEquals(t, tn, kSnmpTraps, std::size(kSnmpTraps), std::size(kSnmpTraps)))
            return SNMPAPI_VBL_INVALID;
        // Widened to 64 bits so that a last element of 0 gives -1 instead of wrapping. A last
        // element of 4 gives generic 3; results outside 0 to 5 are written as 0.
        int64_t g = int64_t(t[tn - 1]) - 1;
        generic = (g >= 0 && g <= 5) ? static_cast<int32_t>(g) : 0;
        specific = 0;
    }
    static const uint32_t kNoEnterprise[2] = {0, 0};
    const uint32_t* ent = kNoEnterprise;
    uint32_t entLen = 2;
    uint32_t last = count;
    // With just two varbinds the last one is the trap identifier itself, so the enterprise is
    // looked for only beyond them.
    if (count > 2) {
        const CSnmpVb& e = vbl->At(count);
        if (e.NameEquals(kSnmpTrapEnterprise0) && e.Syntax() == SNMP_SYNTAX_OID) {
            ent = e.Oid();
            entLen = e.DataLen();
            // It has its own header field, so it is left out of the list: with five varbinds, the
            // last being the enterprise, only 3 and 4 are written.
            last = count - 1;
        }
    }
    ber::CWriter w(work, size, limit);
    uint32_t agent = o.pPdu->m_dwAgentAddr;
    size_t agentMark;
    // Reverse of the wire order, which is enterprise, agent address, generic, specific, time
    // stamp, list.
    bool ok = WriteVarBinds(w, *vbl, 3, last) && w.Uint32(SNMP_SYNTAX_TIMETICKS, up.Uint()) &&
              w.Int32(SNMP_SYNTAX_INT, specific) && w.Int32(SNMP_SYNTAX_INT, generic);
    agentMark = w.Len();
    // The four address bytes go out in the order they have in memory, without swapping.
    ok = ok && w.Bytes(&agent, 4) && w.Wrap(SNMP_SYNTAX_IPADDR, agentMark) &&
         w.Oid(SNMP_SYNTAX_OID, ent, entLen) && w.Wrap(SNMP_PDU_V1TRAP, 0) &&
         WriteEnvelope(w, *o.pCtx, 0);
    if (!ok)
        return SNMPAPI_TL_PDU_TOO_BIG;
    SetProtocolVersion(o, 1);
    *out = w.Data();
    *outLen = w.Len();
    return 0;
}

uint32_t CSnmpV2cCoder::EncodeMessage(CSnmpSession* session, const SnmpMessageObjects& o,
                                      uint8_t* work, size_t size, size_t limit, const uint8_t** out,
                                      size_t* outLen) {
    // SNMPv2c has no Trap-PDU: an SNMPv1 trap PDU cannot be written in it.
    if (o.pPdu->m_nType == SNMP_PDU_V1TRAP)
        return SNMPAPI_OPERATION_INVALID;
    return EncodeCommon(session, o, 1, work, size, limit, out, outLen);
}

// ------------------------------------------------------------------ codec

bool CSnmpCodec::Init() {
    m_v1.Init();
    m_v2c.Init();
    return true;
}

// Accepts a datagram only if it belongs to this session, all five objects are present, and one
// outer sequence fills it exactly.
bool CSnmpCodec::DecodeMessage(CSnmpSession* session, const SnmpMessageObjects& o,
                               const SnmpDatagram& dg, bool* inform, uint32_t* error) {
    if (inform)
        *inform = false;
    uint32_t err = kDecodeError;
    const uint8_t* p = dg.pData;
    const uint8_t* end = p + dg.wLen;
    uint32_t len;
    // The order matters: pointer and length are tested before the header is read, and three bytes
    // are known to remain before they are indexed. The version must be the bytes 02 01 followed by
    // 00 or 01; a longer encoding of the same number is refused.
    if (p && dg.wLen && dg.pSession == session && o.pSrc && o.pDst && o.pCtx && o.pPdu && o.pVbl &&
        ber::ReadHeader(p, end, 0x30, len) && p + len == end && end - p >= 3 && p[0] == 0x02 &&
        p[1] == 0x01 && (p[2] == 0 || p[2] == 1)) {
        int version = p[2];
        p += 3;
        // Both addresses must be accepted before a coder runs.
        if (o.pSrc->SetFromSockAddr(dg.srcAddr) == 0 && o.pDst->SetFromSockAddr(dg.localAddr) == 0)
            err = version == 0 ? m_v1.DecodeMessage(o, p, end)
                               : m_v2c.DecodeMessage(o, p, end, inform);
    }
    if (err)
        err = kDecodeError;
    if (error)
        *error = err;
    return err == 0;
}

// Encodes into the caller's buffer without allocating. The destination is checked before the PDU
// and the PDU before the context, which decides the error reported when several are missing; out
// and outLen are set only on success.
bool CSnmpCodec::EncodeInto(CSnmpSession* session, const SnmpMessageObjects& o, uint8_t* work,
                            size_t size, const uint8_t** out, size_t* outLen, bool* converted,
                            uint32_t* error) {
    if (converted)
        *converted = false;
    uint32_t err;
    // An encoding that reaches the session's maximum message size is refused.
    size_t max = session->m_dwMaxMsgSize;
    // A maximum of 484 allows 483 bytes. A maximum of 0 gives a limit of 0, so nothing fits and no
    // subtraction wraps.
    size_t limit = max ? max - 1 : 0;
    if (!o.pDst || !o.pPdu) {
        err = !o.pDst ? SNMPAPI_ENTITY_INVALID : SNMPAPI_PDU_INVALID;
    } else if (!o.pCtx) {
        err = SNMPAPI_CONTEXT_INVALID;
    } else if (o.pDst->m_dwTranslateMode == SNMPAPI_UNTRANSLATED_V1) {
        err = m_v1.EncodeMessage(session, o, work, size, limit, out, outLen, converted);
    } else if (o.pDst->m_dwTranslateMode == SNMPAPI_UNTRANSLATED_V2) {
        err = m_v2c.EncodeMessage(session, o, work, size, limit, out, outLen);
    } else {
        err = SNMPAPI_MESSAGE_INVALID;
    }
    if (error)
        *error = err;
    return err == 0;
}

// Encodes on the stack, then hands the caller a heap block of exactly the encoded length, obtained
// from malloc. On failure out is left as it was.
bool CSnmpCodec::EncodeMessage(CSnmpSession* session, const SnmpMessageObjects& o, smiOCTETS* out,
                               bool* converted, uint32_t* error) {
    uint8_t work[kMaxMessageSize];
    const uint8_t* data;
    size_t len;
    if (!EncodeInto(session, o, work, sizeof(work), &data, &len, converted, error))
        return false;
    auto* block = static_cast<uint8_t*>(std::malloc(len));
    if (!block) {
        // EncodeInto may already have reported a conversion; it is withdrawn because no message is
        // delivered.
        if (converted)
            *converted = false;
        if (error)
            *error = SNMPAPI_ALLOC_ERROR;
        return false;
    }
    std::memcpy(block, data, len);
    out->ptr = block;
    out->len = static_cast<smiUINT32>(len);
    return true;
}

} // namespace corvel32
