// PDU, varbind list, OID, descriptor and message exports.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api.h"
#include "trap.h"

using namespace corvel32;

namespace {

// The two length limits differ: SnmpStrToOid takes up to 2560 numbers, while SnmpOidCopy refuses
// more than 1408. An OID of 2000 numbers can thus be parsed, but copying it gives
// SNMPAPI_SIZE_INVALID.
constexpr uint32_t kMaxStrToOid = 2560;
constexpr uint32_t kMaxOidCopy = 1408;

// A range test, both ends included, so it relies on the values between SNMP_PDU_GET and
// SNMP_PDU_TRAP being sendable types. SnmpSendMsg uses it before it looks at any other field of
// the PDU.
bool IsSendType(int32_t type) {
    return type >= SNMP_PDU_GET && type <= SNMP_PDU_TRAP;
}

// Makes a PDU in the session and fills it; one that cannot take its data is
// freed again, so that no half-made handle is left behind.
template <class Fill> uint32_t NewPdu(CApiSession& s, HSNMP_PDU& h, Fill fill) {
    CSnmpPdu* p = s.CreatePdu();
    if (!p)
        return SNMPAPI_ALLOC_ERROR;
    uint32_t err = fill(*p);
    if (err) {
        s.FreeObject(p);
        return err;
    }
    // The handle is written only once the fill has succeeded. On every error path h keeps the
    // caller's 0, which the exports return as "no PDU".
    h = p->Id();
    return 0;
}

} // namespace

// ---------------------------------------------------------------- PDUs

CORVEL32_API HSNMP_PDU SnmpCreatePdu(HSNMP_SESSION session, smiINT type, smiINT32 requestId,
                                     smiINT status, smiINT index, HSNMP_VBL vbl) {
    HSNMP_PDU h = 0;
    // The error code goes out through Done, since the return value has to carry the handle. The
    // other exports that create an object follow the same pattern: h starts at 0 and is set inside
    // the call.
    Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        // The list is mandatory here, unlike in SnmpSetPduData, where a null vbl pointer skips
        // this check. Both checks come before NewPdu, so a bad argument creates no object.
        if (!vbl || !s.Find<CSnmpVbl>(vbl))
            return SNMPAPI_VBL_INVALID;
        // Type 0 skips the type check and goes on to SetData as it is; any other value must be a
        // known PDU type.
        if (type != 0 && !CSnmpPdu::IsPduType(type))
            return SNMPAPI_PDU_INVALID;
        return NewPdu(s, h, [&](CSnmpPdu& p) -> uint32_t {
            return p.SetData(type, requestId, status, index, vbl);
        });
    }));
    return h;
}

CORVEL32_API SNMPAPI_STATUS SnmpGetPduData(HSNMP_PDU pdu, smiINT* type, smiINT32* requestId,
                                           smiINT* status, smiINT* index, HSNMP_VBL* vbl) {
    // HandleCall gets the session from the handle, which is why the exports that work on an
    // existing object take no session argument.
    return Done(HandleCall<CSnmpPdu>(pdu, [&](CApiSession&, CSnmpPdu& p) {
        return p.GetData(type, requestId, status, index, vbl);
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSetPduData(HSNMP_PDU pdu, const smiINT* type,
                                           const smiINT32* requestId, const smiINT* status,
                                           const smiINT* index, const HSNMP_VBL* vbl) {
    return Done(HandleCall<CSnmpPdu>(pdu, [&](CApiSession& s, CSnmpPdu& p) -> uint32_t {
        // The new list must be found through the PDU's own session before any field is changed.
        // The fields go on as pointers, so ChangeData can tell a missing argument from a zero
        // value.
        if (vbl && !s.Find<CSnmpVbl>(*vbl))
            return SNMPAPI_VBL_INVALID;
        return p.ChangeData(type, requestId, status, index, vbl);
    }));
}

CORVEL32_API HSNMP_PDU SnmpDuplicatePdu(HSNMP_SESSION session, HSNMP_PDU pdu) {
    HSNMP_PDU h = 0;
    // The source may belong to another session: its data is read under its
    // own session's lock first, so that no two session locks are ever nested.
    int32_t type = 0, id = 0, status = 0, index = 0;
    HSNMP_VBL list = 0;
    // Starts as a failure, so that a library that is not started, an unknown handle and a PDU
    // freed in the meantime all end in the same code. Only a completed GetData replaces it.
    uint32_t readErr = SNMPAPI_PDU_INVALID;
    if (Started()) {
        CRef<CSnmpPdu> src = LookupHandle<CSnmpPdu>(pdu);
        if (src) {
            std::lock_guard<CRecursiveLock> lock(src->Session()->m_lock);
            // Between the look-up and the lock another thread may free the PDU. The reference
            // keeps the memory valid but not the object in use, so its state is tested again under
            // the lock.
            if (src->IsLive(TAG_PDU))
                readErr = src->GetData(&type, &id, &status, &index, &list);
        }
    }
    Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        // The read error is reported only here, where the target session is already known to
        // exist. An invalid target session is therefore reported ahead of an invalid source PDU.
        if (readErr)
            return readErr;
        return NewPdu(s, h, [&](CSnmpPdu& p) -> uint32_t {
            // The copy refers to the same list handle; the varbinds themselves are not duplicated.
            // The list must therefore be found through the target session, while a PDU without a
            // list (handle 0) is copied without this check.
            return list && !s.Find<CSnmpVbl>(list)
                       ? uint32_t{SNMPAPI_VBL_INVALID}
                       : p.ChangeData(&type, &id, &status, &index, &list);
        });
    }));
    return h;
}

CORVEL32_API SNMPAPI_STATUS SnmpFreePdu(HSNMP_PDU pdu) {
    // The callback may hand back a socket to be deleted once the lock is released. A PDU has none,
    // so it returns null; SnmpFreeEntity is the case that uses it.
    return Done(
        FreeCall<CSnmpPdu>(pdu, [](CApiSession&, CSnmpPdu&) -> CSessionSock* { return nullptr; }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSetV1TrapPduData(HSNMP_PDU pdu, smiLPCOID enterprise,
                                                 smiLPCOCTETS agentAddress, const smiINT* generic,
                                                 const smiINT* specific,
                                                 const smiUINT32* timeStamp) {
    return Done(HandleCall<CSnmpPdu>(pdu, [&](CApiSession&, CSnmpPdu& p) -> uint32_t {
        // These three are dereferenced in the call below, so a null one must be refused first. The
        // enterprise and agent address are handed on as pointers and left to SetV1TrapData.
        if (!generic || !specific || !timeStamp)
            return HV_SNMP_BAD_ARGUMENT;
        return p.SetV1TrapData(enterprise, agentAddress, *generic, *specific, *timeStamp);
    }));
}

// ------------------------------------------------------- varbind lists

CORVEL32_API HSNMP_VBL SnmpCreateVbl(HSNMP_SESSION session, smiLPCOID name, smiLPCVALUE value) {
    HSNMP_VBL h = 0;
    Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        CSnmpVbl* l = s.CreateVbl();
        if (!l)
            return SNMPAPI_ALLOC_ERROR;
        // Without a name the list stays empty and the value is ignored. With one, the first
        // varbind is set using index 0, although stored entries are counted from 1, as the loop in
        // SnmpDuplicateVbl shows.
        if (name) {
            uint32_t err = l->SetVb(0, name, value);
            if (err) {
                // Unlike a failed SnmpDuplicateVbl, a failed creation leaves nothing behind: the
                // new list is freed and the caller gets handle 0.
                s.FreeObject(l);
                return err;
            }
        }
        h = l->Id();
        return 0;
    }));
    return h;
}

CORVEL32_API HSNMP_VBL SnmpDuplicateVbl(HSNMP_SESSION session, HSNMP_VBL vbl) {
    HSNMP_VBL h = 0;
    Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        // Source and copy belong to the same session, as both go through s. One lock is enough
        // here, in contrast to SnmpDuplicatePdu.
        CSnmpVbl* src = s.Find<CSnmpVbl>(vbl);
        if (!src)
            return SNMPAPI_VBL_INVALID;
        CSnmpVbl* l = s.CreateVbl();
        if (!l)
            return SNMPAPI_ALLOC_ERROR;
        // Set before the copying starts, so the handle can be valid even when an error is
        // reported. If the third of five entries fails, the caller gets a list holding the first
        // two and has to free it.
        h = l->Id();
        // A failing copy hands out what was copied, with the code.
        for (uint32_t i = 1; i <= src->Count(); ++i) {
            if (uint32_t err = l->AppendCopy(src->At(i)))
                return err;
        }
        return 0;
    }));
    return h;
}

CORVEL32_API SNMPAPI_STATUS SnmpFreeVbl(HSNMP_VBL vbl) {
    return Done(
        FreeCall<CSnmpVbl>(vbl, [](CApiSession&, CSnmpVbl&) -> CSessionSock* { return nullptr; }));
}

CORVEL32_API SNMPAPI_STATUS SnmpCountVbl(HSNMP_VBL vbl) {
    uint32_t count = 0;
    uint32_t err = HandleCall<CSnmpVbl>(vbl, [&](CApiSession&, CSnmpVbl& l) {
        count = l.Count();
        return 0u;
    });
    Done(err);
    // The return value is the count, so a failure gives 0 here and not an error code. An empty
    // list also gives 0; only the code recorded by Done tells the two apart.
    return err ? 0 : count;
}

CORVEL32_API SNMPAPI_STATUS SnmpGetVb(HSNMP_VBL vbl, smiUINT32 index, smiLPOID name,
                                      smiLPVALUE value) {
    return Done(HandleCall<CSnmpVbl>(
        vbl, [&](CApiSession&, CSnmpVbl& l) { return l.GetVb(index, name, value); }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSetVb(HSNMP_VBL vbl, smiUINT32 index, smiLPCOID name,
                                      smiLPCVALUE value) {
    return Done(HandleCall<CSnmpVbl>(
        vbl, [&](CApiSession&, CSnmpVbl& l) { return l.SetVb(index, name, value); }));
}

CORVEL32_API SNMPAPI_STATUS SnmpDeleteVb(HSNMP_VBL vbl, smiUINT32 index) {
    return Done(
        HandleCall<CSnmpVbl>(vbl, [&](CApiSession&, CSnmpVbl& l) { return l.DeleteVb(index); }));
}

// ------------------------------------------------- OIDs and descriptors

CORVEL32_API SNMPAPI_STATUS SnmpStrToOid(const char* text, smiLPOID oid) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        if (!oid)
            return HV_SNMP_BAD_ARGUMENT;
        // The length is cleared before the text is looked at, so after any later failure the
        // descriptor reads as empty. Its pointer is not touched until the new array is ready.
        oid->len = 0;
        if (!text)
            return SNMPAPI_OID_INVALID;
        std::vector<uint32_t> ids;
        const char* p = text;
        // Each round reads one number: white space, an optional sign, digits, then everything up
        // to the next dot is skipped. "1.3.6" gives 1, 3, 6, and "1.3x.6" gives the same, because
        // the "x" falls into the skipped part.
        for (;;) {
            while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v')
                ++p;
            bool negative = false;
            if (*p == '+' || *p == '-')
                negative = *p++ == '-';
            // At least one digit is needed per number, so empty text, a leading dot and "1..3" all
            // fail. It also means ids holds at least one entry when the loop ends, so the
            // allocation below is never of size zero.
            if (!std::isdigit(static_cast<unsigned char>(*p)))
                return SNMPAPI_OID_INVALID;
            // Unsigned arithmetic wraps at 2^32 instead of failing: "4294967297" is stored as 1.
            uint32_t v = 0;
            while (std::isdigit(static_cast<unsigned char>(*p)))
                v = v * 10 + static_cast<uint32_t>(*p++ - '0'); // taken as 32 bits
            if (ids.size() >= kMaxStrToOid)
                return SNMPAPI_OID_INVALID;
            // A minus sign gives the 32-bit two's complement, so "-1" is stored as 4294967295.
            ids.push_back(negative ? 0u - v : v);
            while (*p && *p != '.')
                ++p;
            if (!*p)
                break;
            ++p;
            // A single trailing dot is accepted: "1.3." ends here with 1 and 3, before the next
            // round could ask for a digit.
            if (!*p)
                break;
        }
        // The result goes into malloc memory because the caller releases it with
        // SnmpFreeDescriptor, which calls free. The vector's own storage could not be handed out.
        auto* a = static_cast<uint32_t*>(std::malloc(ids.size() * sizeof(uint32_t)));
        if (!a)
            return SNMPAPI_ALLOC_ERROR;
        std::memcpy(a, ids.data(), ids.size() * sizeof(uint32_t));
        oid->ptr = a;
        oid->len = static_cast<smiUINT32>(ids.size());
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpOidToStr(smiLPCOID oid, smiUINT32 size, char* buffer) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        if (!buffer)
            return SNMPAPI_OTHER_ERROR;
        // With size 0 not even the terminator may be written. With any other size the buffer holds
        // a valid empty string before the OID is checked.
        if (size)
            buffer[0] = 0;
        if (!oid || oid->len == 0)
            return SNMPAPI_OID_INVALID;
        if (!oid->ptr)
            return HV_SNMP_BAD_ARGUMENT;
        size_t used = 0;
        for (uint32_t i = 0; i < oid->len; ++i) {
            char piece[16];
            int n = std::snprintf(piece, sizeof piece, "%u", oid->ptr[i]);
            // The first pass writes the number, the second the dot, which is left out after the
            // last number. Reusing piece for the dot is fine because the digits have been copied
            // by then.
            for (int k = 0; k < 2; ++k) {
                if (k == 1) {
                    if (i + 1 == oid->len)
                        break;
                    piece[0] = '.';
                    n = 1;
                }
                // The extra 1 keeps room for the terminator. "1.3" needs size 4: the pieces test
                // 2, 3 and 4 against it. With size 3 the last test fails, and the buffer keeps the
                // terminated string "1." along with the truncation code.
                if (used + static_cast<size_t>(n) + 1 > size)
                    return SNMPAPI_OUTPUT_TRUNCATED;
                std::memcpy(buffer + used, piece, static_cast<size_t>(n));
                used += static_cast<size_t>(n);
                buffer[used] = 0;
            }
        }
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpOidCopy(smiLPCOID source, smiLPOID destination) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        if (!source || !destination)
            return SNMPAPI_OID_INVALID;
        // The length is checked before the pointer, so an empty OID reports a size error even if
        // its pointer is null. The upper limit also keeps the allocation size small.
        if (source->len == 0 || source->len > kMaxOidCopy)
            return SNMPAPI_SIZE_INVALID;
        if (!source->ptr)
            return HV_SNMP_BAD_ARGUMENT;
        auto* a = static_cast<uint32_t*>(std::malloc(source->len * sizeof(uint32_t)));
        if (!a)
            return SNMPAPI_ALLOC_ERROR;
        std::memcpy(a, source->ptr, source->len * sizeof(uint32_t));
        // Written only after the allocation has succeeded, so a failed copy leaves the destination
        // as it was. The caller owns the new array and frees it with SnmpFreeDescriptor.
        destination->ptr = a;
        destination->len = source->len;
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpOidCompare(smiLPCOID first, smiLPCOID second, smiUINT32 maxLen,
                                           smiINT* result) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        if (!first || !second || first->len == 0 || second->len == 0)
            return SNMPAPI_OID_INVALID;
        if (maxLen >= MAXOBJIDSIZE)
            return SNMPAPI_SIZE_INVALID;
        if (!result)
            return SNMPAPI_OTHER_ERROR;
        if (!first->ptr || !second->ptr)
            return HV_SNMP_BAD_ARGUMENT;
        uint32_t k = std::min(first->len, second->len);
        // A maxLen of 0 means no limit. Otherwise it caps the compared part, but the shorter OID
        // still bounds the loop, so neither array is read past its end.
        if (maxLen)
            k = std::min(k, maxLen);
        for (uint32_t i = 0; i < k; ++i) {
            if (first->ptr[i] != second->ptr[i]) {
                *result = first->ptr[i] < second->ptr[i] ? -1 : 1;
                return 0;
            }
        }
        if (maxLen && first->len >= maxLen && second->len >= maxLen)
            *result = 0;
        else
            *result = first->len < second->len ? -1 : first->len > second->len ? 1 : 0;
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpFreeDescriptor(smiUINT32 syntax, void* descriptor) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        if (syntax == SNMP_SYNTAX_OID) {
            if (auto* o = static_cast<smiOID*>(descriptor)) {
                std::free(o->ptr);
                // Clearing pointer and length makes a second call on the same descriptor do
                // nothing, as free accepts null.
                o->ptr = nullptr;
                o->len = 0;
            }
            return 0;
        }
        // The syntax is checked before the descriptor, so an unsupported syntax is an error even
        // with a null descriptor.
        if (!IsByteSyntax(syntax))
            return SNMPAPI_SYNTAX_INVALID;
        // A null descriptor holds nothing to free.
        if (auto* s = static_cast<smiOCTETS*>(descriptor)) {
            std::free(s->ptr);
            s->ptr = nullptr;
            s->len = 0;
        }
        return 0;
    }));
}

CORVEL32_API void* HvSnmpAllocateDescriptorMemory(smiUINT32 size) {
    void* p = nullptr;
    Done(LibraryCall(true, [&]() -> uint32_t {
        // malloc(0) may return null, which would be reported as an allocation error, so one byte
        // is requested instead. The memory suits a descriptor that SnmpFreeDescriptor later
        // releases.
        p = std::malloc(size ? size : 1);
        return p ? 0 : SNMPAPI_ALLOC_ERROR;
    }));
    return p;
}

// ------------------------------------------------------------ messages

namespace {

// The objects of a message call, all of the session: the first failing one
// decides the code.
struct MsgObjects {
    CSnmpEntity* src = nullptr;
    CSnmpEntity* dst = nullptr;
    CSnmpContext* ctx = nullptr;
    CSnmpPdu* pdu = nullptr;
};

uint32_t FindMsgObjects(CApiSession& s, HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx,
                        HSNMP_PDU pdu, MsgObjects* o) {
    // One hold of the table's lock for the four (every send makes these).
    const uint32_t handles[4] = {src, dst, ctx, pdu};
    // The tags stand in the same order as the handles above. The casts at the end rely on this:
    // each slot is cast to the type its tag asked for.
    static constexpr uint32_t kTags[4] = {TAG_ENTITY, TAG_ENTITY, TAG_CONTEXT, TAG_PDU};
    CSnmpObject* found[4];
    CHandleTable::Instance().FindMany(handles, kTags, 4, &s, found);
    // The source entity is optional: handle 0 passes and only a non-zero handle that is not found
    // is an error. The destination, context and PDU are required.
    if (src && !found[0])
        return SNMPAPI_ENTITY_INVALID;
    if (!found[1])
        return SNMPAPI_ENTITY_INVALID;
    if (!found[2])
        return SNMPAPI_CONTEXT_INVALID;
    if (!found[3])
        return SNMPAPI_PDU_INVALID;
    o->src = static_cast<CSnmpEntity*>(found[0]);
    o->dst = static_cast<CSnmpEntity*>(found[1]);
    o->ctx = static_cast<CSnmpContext*>(found[2]);
    o->pdu = static_cast<CSnmpPdu*>(found[3]);
    return 0;
}

} // namespace

CORVEL32_API SNMPAPI_STATUS SnmpEncodeMsg(HSNMP_SESSION session, HSNMP_ENTITY src, HSNMP_ENTITY dst,
                                          HSNMP_CONTEXT context, HSNMP_PDU pdu,
                                          smiLPOCTETS message) {
    return Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        MsgObjects o;
        if (uint32_t err = FindMsgObjects(s, src, dst, context, pdu, &o))
            return err;
        if (!message || !message->ptr)
            return HV_SNMP_NO_DESCRIPTOR;
        uint32_t err = 0;
        bool converted = false;
        smiOCTETS out{};
        SnmpMessageObjects mo{o.src, o.dst, o.ctx, o.pdu, nullptr};
        // A failure that sets no code becomes SNMPAPI_OTHER_ERROR, as returning 0 would look like
        // success. The result is built in out, so the caller's descriptor changes only when
        // encoding has succeeded.
        if (!s.m_codec.EncodeMessage(&s, mo, &out, &converted, &err))
            return err ? err : SNMPAPI_OTHER_ERROR;
        *message = out;
        return 0;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpDecodeMsg(HSNMP_SESSION session, LPHSNMP_ENTITY src,
                                          LPHSNMP_ENTITY dst, LPHSNMP_CONTEXT context,
                                          LPHSNMP_PDU pdu, smiLPCOCTETS message) {
    return Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        if (!src || !dst || !context || !pdu)
            return HV_SNMP_BAD_ARGUMENT;
        // The output pointers are checked before the message, so when both are wrong the caller
        // sees HV_SNMP_BAD_ARGUMENT.
        if (!message || !message->ptr)
            return HV_SNMP_NO_DESCRIPTOR;
        return s.Decode(message, src, dst, context, pdu);
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSendMsg(HSNMP_SESSION session, HSNMP_ENTITY src, HSNMP_ENTITY dst,
                                        HSNMP_CONTEXT context, HSNMP_PDU pdu) {
    return Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        MsgObjects o;
        if (uint32_t err = FindMsgObjects(s, src, dst, context, pdu, &o))
            return err;
        int32_t type = o.pdu->m_nType;
        if (!IsSendType(type))
            return SNMPAPI_OPERATION_INVALID;
        // Refused only when both fields are non-zero: a GET with status 2 and index 1 fails, one
        // with status 0 and index 1 passes. Responses carry real errors here, and GETBULK uses the
        // same two fields for its non-repeaters and max-repetitions.
        if (type != SNMP_PDU_RESPONSE && type != SNMP_PDU_GETBULK && o.pdu->m_nErrorStatus &&
            o.pdu->m_nErrorIndex)
            return SNMPAPI_PDU_INVALID;
        return s.Send(o.src, o.dst, o.ctx, o.pdu);
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpRecvMsg(HSNMP_SESSION session, LPHSNMP_ENTITY src,
                                        LPHSNMP_ENTITY dst, LPHSNMP_CONTEXT context,
                                        LPHSNMP_PDU pdu) {
    CRef<CApiSession> notify; // the next trap notification goes after the lock
    const uint32_t err = SessionCall(session, [&](CApiSession& s) -> uint32_t {
        if (!src || !dst || !context || !pdu)
            return HV_SNMP_BAD_ARGUMENT;
        const uint32_t e = s.Receive(src, dst, context, pdu);
        // Checked whatever Receive returned, so pending notifications go on even after a failed
        // receive. The reference keeps the session alive once its lock is released.
        if (s.HasNotifications())
            notify = CRef<CApiSession>(&s);
        return e;
    });
    if (notify)
        notify->FlushNotifications();
    // Done comes after the flush, so the code reported is that of the receive itself.
    return Done(err);
}

CORVEL32_API SNMPAPI_STATUS SnmpCancelMsg(HSNMP_SESSION session, smiINT32 requestId) {
    return Done(SessionCall(session, [&](CApiSession& s) {
        // Nothing comes back from Cancel here, so the export succeeds for any request id once the
        // session is valid.
        s.Cancel(requestId);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpRegister(HSNMP_SESSION session, HSNMP_ENTITY src, HSNMP_ENTITY dst,
                                         HSNMP_CONTEXT context, smiLPCOID notification,
                                         smiUINT32 state) {
    return Done(LibraryCall(true, [&]() -> uint32_t {
        // Shared by both session calls below. Zero handles and a null notification skip their
        // checks; state may only be 0 or 1.
        auto check = [&](CApiSession& s) -> uint32_t {
            if (src && !s.Find<CSnmpEntity>(src))
                return SNMPAPI_ENTITY_INVALID;
            if (dst && !s.Find<CSnmpEntity>(dst))
                return SNMPAPI_ENTITY_INVALID;
            if (context && !s.Find<CSnmpContext>(context))
                return SNMPAPI_CONTEXT_INVALID;
            if (notification && CheckFilterOid(notification) != 0)
                return SNMPAPI_OID_INVALID;
            if (state > 1)
                return SNMPAPI_OPERATION_INVALID;
            return 0;
        };
        if (uint32_t err = SessionCall(session, check))
            return err;
        // Reception starts on the engine thread, which may itself wait for
        // this session's lock: no session lock is held meanwhile.
        if (state == 1) {
            // This failure arises outside a session call, so the code is stored in the session by
            // hand. The handle is looked up again because the session may have been closed since
            // the first check.
            if (uint32_t err = StartTrapReception()) {
                if (CRef<CSnmpSession> s = LookupHandle<CSnmpSession>(session))
                    s->m_dwLastError.store(err, std::memory_order_relaxed);
                return err;
            }
        }
        return SessionCall(session, [&](CApiSession& s) -> uint32_t {
            // The lock was released after the first check, so an entity or context may have been
            // freed meanwhile. Without this second check Register could get stale handles.
            if (uint32_t err = check(s))
                return err;
            return s.Register(src, dst, context, notification, state);
        });
    }));
}
