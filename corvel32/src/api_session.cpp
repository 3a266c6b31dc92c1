// Session, entity and context exports.
#include <cstring>
#include <utility>

#include "addr.h"
#include "api.h"
#include "sysbridge.h"
#include "platform/message.h"

using namespace corvel32;

namespace {

// Shared by the three open exports. It writes err on every path, so callers may pass it
// uninitialised, and returns 0 whenever err is non-zero.
HSNMP_SESSION OpenSession(uint32_t flags, uintptr_t target, plat::UINT msg,
                          SNMPAPI_CALLBACK callback, void* data, plat::HWND window, uint32_t* err) {
    CRef<CApiSession> s = CSnmpSession::Create<CApiSession>();
    if (!s) {
        *err = SNMPAPI_ALLOC_ERROR;
        return 0;
    }
    *err = s->Open(flags, target, msg);
    if (*err) {
        // A session that failed to open is torn down here, as the caller gets no handle with which
        // to close it.
        s->Teardown();
        return 0;
    }
    if (callback)
        s->SetCallback(callback, data, window);
    // The session is added only after it is open and its callback is set, so a half-prepared
    // session never gets into the list.
    AddSession(s.get());
    return s->Id();
}

// True when the text needs a name look-up: not an own endpoint, not a
// dotted address, not an IPX address.
bool IsHostName(const char* text) {
    uint32_t ip;
    uint8_t net[4], node[6];
    // The two special addresses are compared as text, so their result does not depend on
    // ParseIPv4. The parsed values are thrown away; only whether the text fits one of the forms
    // matters.
    return std::strcmp(text, "0.0.0.0") != 0 && !ParseIPv4(text, &ip) &&
           std::strcmp(text, "255.255.255.255") != 0 && !ipx_addr(text, net, node);
}

} // namespace

CORVEL32_API HSNMP_SESSION SnmpOpen(plat::HWND window, plat::UINT msg) {
    HSNMP_SESSION h = 0;
    Done(LibraryCall(true, [&]() -> uint32_t {
        // The window must exist at this point, as it is the only notification target this kind of
        // session has.
        if (!plat::IsWindow(window))
            return SNMPAPI_HWND_INVALID;
        uint32_t err;
        h = OpenSession(HV_SNMP_NOTIFY_WINDOW, reinterpret_cast<uintptr_t>(window), msg, nullptr,
                        nullptr, nullptr, &err);
        return err;
    }));
    return h;
}

CORVEL32_API HSNMP_SESSION SnmpCreateSession(plat::HWND window, plat::UINT msg,
                                             SNMPAPI_CALLBACK callback, void* data) {
    // Without a callback this is a plain window session, including the window check in SnmpOpen.
    // With a callback the window is passed on unchecked.
    if (!callback)
        return SnmpOpen(window, msg);
    HSNMP_SESSION h = 0;
    Done(LibraryCall(true, [&]() -> uint32_t {
        uint32_t err;
        h = OpenSession(HV_SNMP_NOTIFY_CALLBACK, 0, msg, callback, data, window, &err);
        return err;
    }));
    return h;
}

CORVEL32_API HSNMP_SESSION SnmpOpenEx(smiUINT32 flags, uintptr_t target, plat::UINT msg) {
    HSNMP_SESSION h = 0;
    Done(LibraryCall(true, [&]() -> uint32_t {
        constexpr uint32_t kAll = HV_SNMP_NOTIFY_WINDOW | HV_SNMP_NOTIFY_THREAD |
                                  HV_SNMP_NOTIFY_CALLBACK | HV_SNMP_NOTIFY_NONE;
        // At least one known notification flag is needed. Other bits are not refused and reach
        // OpenSession with the rest.
        if (!(flags & kAll))
            return HV_SNMP_INVALID_SESSION_TYPE;
        if ((flags & HV_SNMP_NOTIFY_WINDOW) &&
            !plat::IsWindow(reinterpret_cast<plat::HWND>(target)))
            return SNMPAPI_HWND_INVALID;
        // Applies even if the thread flag is also set: thread and callback together with target 0
        // are refused.
        if (!(flags & HV_SNMP_NOTIFY_WINDOW) && (flags & HV_SNMP_NOTIFY_CALLBACK) && !target)
            return SNMPAPI_HWND_INVALID;
        // Sessions for the system SNMP service's conversions; that service's
        // library does not load on this system.
        if ((flags & HV_SNMP_NOTIFY_NONE) && !LoadedSysSnmpApi())
            return HV_SNMP_SYSTEM_API_ABSENT;
        uint32_t err;
        // The flags have a precedence: window or thread wins over callback. With thread and
        // callback both set, target is not taken as a function and no callback is installed.
        bool callback = !(flags & (HV_SNMP_NOTIFY_WINDOW | HV_SNMP_NOTIFY_THREAD)) &&
                        (flags & HV_SNMP_NOTIFY_CALLBACK);
        h = OpenSession(flags, target, msg,
                        callback ? reinterpret_cast<SNMPAPI_CALLBACK>(target) : nullptr, nullptr,
                        reinterpret_cast<plat::HWND>(target), &err);
        return err;
    }));
    return h;
}

CORVEL32_API SNMPAPI_STATUS SnmpClose(HSNMP_SESSION session) {
    // This export does not go through SessionCall, so it clears the thread's last error and checks
    // the library state itself.
    ThreadLastError() = 0;
    if (!Started())
        return Done(SNMPAPI_NOT_INITIALIZED);
    CRef<CSnmpSession> s = LookupHandle<CSnmpSession>(session);
    if (!s)
        return Done(SNMPAPI_SESSION_INVALID);
    // The cast holds because OpenSession creates its sessions as CApiSession. The reference in s
    // keeps the object alive until Teardown has returned.
    static_cast<CApiSession*>(s.get())->Teardown();
    return Done(0);
}

CORVEL32_API HSNMP_ENTITY SnmpStrToEntity(HSNMP_SESSION session, const char* text) {
    HSNMP_ENTITY h = 0;
    // A name is looked up before any lock is taken: a slow resolver must not
    // hold up the session's replies into false timeouts.
    std::string resolved;
    bool looked = false;
    // Null text and a library that is not started skip the look-up; the session call below then
    // reports the error.
    if (text && Started() && IsHostName(text)) {
        if (!ResolveHostIPv4(text, &resolved))
            resolved.clear();
        looked = true;
    }
    Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        if (!text)
            return SNMPAPI_ENTITY_UNKNOWN;
        CSnmpEntity* e = s.CreateEntity(TranslateMode());
        if (!e)
            return SNMPAPI_ALLOC_ERROR;
        // The pointer separates two cases: null means no look-up was needed, while an empty string
        // means one was made and failed. SetAddress therefore learns the outcome without resolving
        // the name under the lock.
        uint32_t err = e->SetAddress(text, looked ? &resolved : nullptr);
        if (err) {
            s.FreeObject(e);
            return err;
        }
        h = e->Id();
        return 0;
    }));
    return h;
}

CORVEL32_API SNMPAPI_STATUS SnmpEntityToStr(HSNMP_ENTITY entity, smiUINT32 size, char* buffer) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) -> uint32_t {
        if (!buffer)
            return SNMPAPI_OTHER_ERROR;
        // The smallest useful buffer holds one character and the terminator.
        if (size < 2)
            return SNMPAPI_SIZE_INVALID;
        return e.GetAddress(buffer, size);
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpFreeEntity(HSNMP_ENTITY entity) {
    // Only a listening entity leaves a socket to delete after the lock (the
    // common free, of a received message's entity, has none).
    return Done(FreeCall<CSnmpEntity>(entity, [](CApiSession&, CSnmpEntity& e) {
        // The exchange takes the socket out of the entity, leaving null behind, so that just one
        // side owns it. For an entity that does not listen it yields null and there is nothing to
        // delete.
        return static_cast<CSessionSock*>(std::exchange(e.m_pListenSock, nullptr));
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSetPort(HSNMP_ENTITY entity, smiUINT32 port) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) {
        e.m_nPort = static_cast<int32_t>(port);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpGetPort(HSNMP_ENTITY entity, smiLPUINT32 port) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) {
        // A null output pointer is allowed here: the call succeeds and merely confirms that the
        // handle is valid. SnmpGetTransport and HvSnmpGetProtocolVersion do the same.
        if (port)
            *port = static_cast<uint32_t>(e.m_nPort);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpGetTransport(HSNMP_ENTITY entity, uint16_t* transport) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) {
        if (transport)
            *transport = static_cast<uint16_t>(e.m_nTransport);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS HvSnmpGetProtocolVersion(HSNMP_ENTITY entity, smiLPUINT32 version) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) {
        if (version)
            *version = static_cast<uint32_t>(e.m_nProtocolVersion);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpGetTimeout(HSNMP_ENTITY entity, smiLPUINT32 policy,
                                           smiLPUINT32 actual) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) {
        // The entity reports two values, policy and actual, but SnmpSetTimeout takes only a
        // policy. The retry pair below is built the same way.
        e.GetTimeout(policy, actual);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSetTimeout(HSNMP_ENTITY entity, smiUINT32 policy) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) {
        e.SetTimeout(policy);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpGetRetry(HSNMP_ENTITY entity, smiLPUINT32 policy,
                                         smiLPUINT32 actual) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) {
        e.GetRetry(policy, actual);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpSetRetry(HSNMP_ENTITY entity, smiUINT32 policy) {
    return Done(HandleCall<CSnmpEntity>(entity, [&](CApiSession&, CSnmpEntity& e) {
        e.SetRetry(policy);
        return 0u;
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpListen(HSNMP_ENTITY entity, SNMPAPI_STATUS status) {
    CApiSession* session = nullptr;
    CRef<CSnmpSession> keep;
    uint32_t err = HandleCall<CSnmpEntity>(entity, [&](CApiSession& s, CSnmpEntity& e) {
        // Taken under the lock, so the session outlives HandleCall even if another thread closes
        // it at once. The raw pointer is kept as well because the reference has the base type.
        keep = CRef<CSnmpSession>(&s);
        session = &s;
        // Only status 1 turns listening on; any other value turns it off.
        return s.Listen(&e, status == 1);
    });
    // Runs after the lock is released, and also when Listen failed. The pointer stays null only if
    // the entity handle was not valid, as the callback never ran then.
    if (session)
        session->DisposeLater();
    return Done(err);
}

CORVEL32_API HSNMP_CONTEXT SnmpStrToContext(HSNMP_SESSION session, smiLPCOCTETS octets) {
    HSNMP_CONTEXT h = 0;
    Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        if (!octets)
            return SNMPAPI_CONTEXT_UNKNOWN;
        CSnmpContext* c = s.CreateContext();
        if (!c)
            return SNMPAPI_ALLOC_ERROR;
        uint32_t err = c->Set(octets);
        if (err) {
            // The context gets its handle published only after Set has accepted the octets; a
            // refused one is freed and the caller gets 0.
            s.FreeObject(c);
            return err;
        }
        h = c->Id();
        return 0;
    }));
    return h;
}

CORVEL32_API SNMPAPI_STATUS SnmpContextToStr(HSNMP_CONTEXT context, smiLPOCTETS octets) {
    return Done(HandleCall<CSnmpContext>(context, [&](CApiSession&, CSnmpContext& c) -> uint32_t {
        if (!octets)
            return SNMPAPI_OTHER_ERROR;
        return c.CopyOut(octets);
    }));
}

CORVEL32_API SNMPAPI_STATUS SnmpFreeContext(HSNMP_CONTEXT context) {
    return Done(FreeCall<CSnmpContext>(
        context, [](CApiSession&, CSnmpContext&) -> CSessionSock* { return nullptr; }));
}

CORVEL32_API SNMPAPI_STATUS HvSnmpSetSockOpt(HSNMP_SESSION session, uint16_t transport, int level,
                                             int option, const void* value, int length) {
    return Done(SessionCall(session, [&](CApiSession& s) {
        // SockOpt serves both directions, with true meaning set, so its value pointer is not const
        // and the cast is needed. The length goes by address for the same reason; a change to it
        // stays in this local parameter.
        return s.SockOpt(true, transport, level, option, const_cast<void*>(value), &length);
    }));
}

CORVEL32_API SNMPAPI_STATUS HvSnmpGetSockOpt(HSNMP_SESSION session, uint16_t transport, int level,
                                             int option, void* value, int* length) {
    return Done(SessionCall(session, [&](CApiSession& s) -> uint32_t {
        // Transports 1 and 2 need the caller's length. For any other value a missing length is
        // replaced by a local 0, so SockOpt always gets a valid pointer and decides the result
        // itself.
        if (transport == 1 || transport == 2) {
            if (!length)
                return HV_SNMP_BAD_ARGUMENT;
        }
        int dummy = 0;
        return s.SockOpt(false, transport, level, option, value, length ? length : &dummy);
    }));
}
