/*
 * Turns plain message values into session objects and back, so that a test can state a whole SNMP
 * message as literals and compare the outcome with ==. Encoding creates a destination entity, a
 * context, a PDU and a varbind list in the session, runs the codec on them and copies the bytes
 * out; decoding runs the codec into a fresh set of objects and copies their fields out. Both hold
 * the session's lock throughout and free the objects they made, so only values reach the caller. A
 * decoded message is also an encodable one, which makes round trips possible.
 */
#pragma once
// Test helpers: messages as plain values, coded through a session's codec.
#include <arpa/inet.h>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "session.h"

namespace corvel32::test {

using Bytes = std::vector<uint8_t>;

// A value with the fields that matter for its syntax.
struct Val {
    uint32_t syntax = SNMP_SYNTAX_NULL;
    // Used by the number syntaxes; only Counter64 needs all 64 bits, as MakeList cuts the others
    // to the low 32.
    uint64_t num = 0;
    Bytes bytes;
    std::vector<uint32_t> oid;
};
inline Val I(uint32_t syntax, uint64_t n) {
    return {syntax, n, {}, {}};
}
inline Val S(uint32_t syntax, Bytes b) {
    return {syntax, 0, std::move(b), {}};
}
inline Val Text(const std::string& s) {
    return S(SNMP_SYNTAX_OCTETS, Bytes(s.begin(), s.end()));
}
inline Val O(std::vector<uint32_t> o) {
    return {SNMP_SYNTAX_OID, 0, {}, std::move(o)};
}
// A value without content: the NULL of a request, or an SNMPv2c exception such as noSuchObject.
inline Val N(uint32_t syntax = SNMP_SYNTAX_NULL) {
    return {syntax, 0, {}, {}};
}

// Compares the fields a syntax does not use as well, so they must keep their defaults on both
// sides.
inline bool operator==(const Val& a, const Val& b) {
    return a.syntax == b.syntax && a.num == b.num && a.bytes == b.bytes && a.oid == b.oid;
}
inline std::ostream& operator<<(std::ostream& os, const Val& v) {
    os << "syntax " << v.syntax << " num " << v.num << " bytes '"
       << std::string(v.bytes.begin(), v.bytes.end()) << "' oid ";
    for (auto x : v.oid)
        os << "." << x;
    return os;
}

struct VB {
    std::vector<uint32_t> name;
    Val val;
};
inline bool operator==(const VB& a, const VB& b) {
    return a.name == b.name && a.val == b.val;
}
inline std::ostream& operator<<(std::ostream& os, const VB& v) {
    for (auto x : v.name)
        os << "." << x;
    return os << " = " << v.val;
}

// The list belongs to the session, and the caller frees it with FreeObject. An empty vbs gives an
// empty list.
inline CSnmpVbl* MakeList(CSnmpSession* s, const std::vector<VB>& vbs) {
    auto vbl = s->CreateVbl();
    for (const VB& vb : vbs) {
        // The smi structs point straight into vbs; the casts are there because their pointer
        // members are not const.
        smiOID name{static_cast<smiUINT32>(vb.name.size()), const_cast<uint32_t*>(vb.name.data())};
        smiVALUE v{};
        v.syntax = vb.val.syntax;
        if (vb.val.syntax == SNMP_SYNTAX_CNTR64) {
            // High half first: 0x100000002 becomes {1, 2}, and DecodeMessage joins the halves
            // again.
            v.value.hNumber = {static_cast<uint32_t>(vb.val.num >> 32),
                               static_cast<uint32_t>(vb.val.num)};
        } else if (vb.val.syntax == SNMP_SYNTAX_OID) {
            v.value.oid = {static_cast<smiUINT32>(vb.val.oid.size()),
                           const_cast<uint32_t*>(vb.val.oid.data())};
        } else if (IsByteSyntax(vb.val.syntax)) {
            v.value.string = {static_cast<smiUINT32>(vb.val.bytes.size()),
                              const_cast<uint8_t*>(vb.val.bytes.data())};
        } else {
            v.value.uNumber = static_cast<uint32_t>(vb.val.num);
        }
        // Index 0 appends, so the list keeps the order of vbs.
        vbl->SetVb(0, &name, &v);
    }
    return vbl;
}

struct Message {
    uint32_t mode = SNMPAPI_UNTRANSLATED_V2; // the destination's translate mode
    int32_t type = SNMP_PDU_GET;
    int32_t reqId = 1;
    int32_t a = 0, b = 0; // error status and index, or non-repeaters and max-repetitions
    std::string community = "public";
    std::vector<VB> vbs;
    uint32_t agentAddr = 0; // SNMPv1 trap agent address, network order
};

// Encodes a message; the codec's error or 0.
inline uint32_t EncodeMessage(CSnmpSession* s, const Message& m, Bytes* out,
                              bool* converted = nullptr) {
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    auto dst = s->CreateEntity(m.mode);
    auto ctx = s->CreateContext();
    ctx->Set(reinterpret_cast<const uint8_t*>(m.community.data()),
             static_cast<uint32_t>(m.community.size()));
    auto pdu = s->CreatePdu();
    auto vbl = MakeList(s, m.vbs);
    // The PDU refers to its varbind list by handle, not by pointer.
    pdu->SetData(m.type, m.reqId, m.a, m.b, vbl->Id());
    pdu->m_dwAgentAddr = m.agentAddr;
    smiOCTETS o{};
    bool conv = false;
    uint32_t err = 0;
    if (s->m_codec.EncodeMessage(s, {nullptr, dst, ctx, pdu}, &o, &conv, &err)) {
        // The codec hands over a malloc'd buffer, so it is copied and then freed here. On failure
        // out keeps what it held.
        out->assign(o.ptr, o.ptr + o.len);
        std::free(o.ptr);
    }
    if (converted)
        *converted = conv;
    for (CSnmpObject* obj : std::initializer_list<CSnmpObject*>{dst, ctx, pdu, vbl})
        s->FreeObject(obj);
    return err;
}

// A received message. The a and b of the base are filled as well, from the pair that fits the PDU
// type.
struct Decoded : Message {
    uint32_t err = 0;
    bool inform = false;
    int32_t status = 0, index = 0, nonRep = 0, maxRep = 0;
    std::string srcAddr;
    int srcPort = 0, srcVersion = 0, dstVersion = 0;
    uint32_t srcMode = 0;
    bool pduHoldsList = false;
};

inline Decoded DecodeMessage(CSnmpSession* s, const Bytes& msg, uint32_t srcIp = htonl(0xC0000201),
                             uint16_t srcPort = 40123) {
    std::lock_guard<CRecursiveLock> lock(s->m_lock);
    Decoded d;
    CSnmpEntity *src, *dst;
    CSnmpContext* ctx;
    CSnmpPdu* pdu;
    CSnmpVbl* vbl;
    // Nothing is freed on this path, and err is the only field that tells the caller something.
    if (!s->CreateMessageObjects(SNMPAPI_UNTRANSLATED_V1, &src, &dst, &ctx, &pdu, &vbl)) {
        d.err = SNMPAPI_ALLOC_ERROR;
        return d;
    }
    SnmpDatagram dg;
    dg.pSession = s;
    dg.pData = msg.data();
    dg.wLen = static_cast<uint16_t>(msg.size());
    MakeSockAddrIPv4(dg.srcAddr, srcIp, srcPort);
    MakeSockAddrIPv4(dg.localAddr, htonl(0x7F000001), 161);
    // The result is left in err. The fields below are copied after a failure too, so callers check
    // err before they rely on them.
    s->m_codec.DecodeMessage(s, {src, dst, ctx, pdu, vbl}, dg, &d.inform, &d.err);
    d.pduHoldsList = pdu->m_hVbl == vbl->Id();
    d.type = pdu->m_nType;
    d.reqId = pdu->m_nRequestId;
    d.status = pdu->m_nErrorStatus;
    d.index = pdu->m_nErrorIndex;
    d.nonRep = pdu->m_nNonRepeaters;
    d.maxRep = pdu->m_nMaxRepetitions;
    // A GETBULK with non-repeaters 1 and max-repetitions 9 gives a = 1 and b = 9; other types give
    // status and index.
    d.a = d.type == SNMP_PDU_GETBULK ? d.nonRep : d.status;
    d.b = d.type == SNMP_PDU_GETBULK ? d.maxRep : d.index;
    d.community.assign(reinterpret_cast<const char*>(ctx->Bytes()), ctx->Len());
    d.srcAddr = src->Address();
    d.srcPort = src->m_nPort;
    d.srcVersion = src->m_nProtocolVersion;
    d.dstVersion = dst->m_nProtocolVersion;
    d.srcMode = src->m_dwTranslateMode;
    // The sender's mode, so that encoding the result again uses the version it arrived in.
    d.mode = src->m_dwTranslateMode;
    // Varbind indexes start at 1, and Count() is itself a valid index.
    for (uint32_t i = 1; i <= vbl->Count(); ++i) {
        const CSnmpVb& vb = vbl->At(i);
        VB out;
        out.name.assign(vb.Name(), vb.Name() + vb.NameLen());
        out.val.syntax = vb.Syntax();
        // DataLen() counts sub-identifiers for an OID and bytes for the byte syntaxes.
        if (vb.Syntax() == SNMP_SYNTAX_OID)
            out.val.oid.assign(vb.Oid(), vb.Oid() + vb.DataLen());
        else if (IsByteSyntax(vb.Syntax()))
            out.val.bytes.assign(vb.Bytes(), vb.Bytes() + vb.DataLen());
        else if (vb.Syntax() == SNMP_SYNTAX_CNTR64)
            out.val.num = uint64_t(vb.Cntr64().hipart) << 32 | vb.Cntr64().lopart;
        else
            out.val.num = vb.Uint();
        d.vbs.push_back(out);
    }
    for (CSnmpObject* obj : std::initializer_list<CSnmpObject*>{src, dst, ctx, pdu, vbl})
        s->FreeObject(obj);
    return d;
}

} // namespace corvel32::test
