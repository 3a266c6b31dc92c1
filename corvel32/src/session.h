#pragma once
// The part of a WinSNMP session that its descriptor objects and its codec
// stand on: the lock, the object lists, the local endpoint texts, the last
// error and the codec. Transport, notification and retransmission build on
// this class.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "codec.h"
#include "handles.h"
#include "objects.h"

namespace corvel32 {

inline constexpr uint32_t kMaxMessageSize = 1472;

class CSnmpSession : public CSnmpObject {
public:
    static constexpr uint32_t kTag = TAG_SESSION;

    // A new session (or one of a derived class), entered in the handle
    // table; null when memory runs out.
    template <class S = CSnmpSession> static CRef<S> Create() {
        S* s = new (std::nothrow) S;
        if (!s)
            return CRef<S>();
        if (!CHandleTable::Instance().Insert(s)) {
            s->ReleaseOwn();
            return CRef<S>();
        }
        s->m_dwTag.store(kTag, std::memory_order_release);
        return CRef<S>(s);
    }

    CRecursiveLock m_lock;
    uint32_t m_dwMaxMsgSize = kMaxMessageSize;
    std::string m_strLocalUdpAddr = "127.0.0.1";
    uint32_t m_dwLocalUdpAddr = 0x0100007F; // the same, network byte order
    int32_t m_nLocalUdpPort = 0;
    std::string m_strLocalIpxAddr = "00000000:000000000000";
    int32_t m_nLocalIpxPort = 0;
    std::atomic<uint32_t> m_dwLastError{0};
    CSnmpCodec m_codec;

    // The local UDP endpoint, as the session's socket reports it.
    void SetLocalUdpAddress(const char* text, int32_t port);

    // Object creation, under the session's lock. The object lives at least
    // while the lock is held (only a free under the lock ends it): take a
    // reference to keep it longer. Null when memory runs out.
    CSnmpEntity* CreateEntity(uint32_t translateMode);
    CSnmpContext* CreateContext();
    CSnmpPdu* CreatePdu();
    CSnmpVbl* CreateVbl();
    CSnmpRegistration* CreateRegistration();
    // The objects a received message is decoded into: two entities, a
    // context, a PDU and a list, all made or none. False when memory runs out.
    bool CreateMessageObjects(uint32_t translateMode, CSnmpEntity** src, CSnmpEntity** dst,
                              CSnmpContext** ctx, CSnmpPdu** pdu, CSnmpVbl** vbl);

    // A live object of this session by its handle, with a reference of the
    // caller's; null when there is none.
    template <class T> CRef<T> Lookup(uint32_t handle) {
        return CRef<T>::Adopt(
            static_cast<T*>(CHandleTable::Instance().Lookup(handle, T::kTag, this, true)));
    }
    // The same without a reference, for a caller that holds this session's
    // lock (which keeps every object of the session alive).
    template <class T> T* Find(uint32_t handle) {
        return static_cast<T*>(CHandleTable::Instance().Lookup(handle, T::kTag, this, false));
    }
    // Destroys an object of this session: it leaves its list, frees what it
    // owns and its handle stops validating.
    void FreeObject(CSnmpObject* obj);
    bool FreeHandle(uint32_t handle, uint32_t tag);
    // Ends an object that CHandleTable::TakePinned took out, under the lock:
    // it is destroyed unless a teardown did that meanwhile, and the table's
    // reference goes.
    void EndTaken(CSnmpObject* obj, uint32_t tag);
    // Frees every object, kind by kind: entities, contexts, PDUs, varbind
    // lists, registrations.
    void FreeAllObjects();
    void FreeAllOfKind(uint32_t tag);
    // The first live registration with the same three handles and an equal
    // notification OID (both absent, or the same sub-identifiers); null when
    // there is none.
    CSnmpRegistration* FindRegistration(HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx,
                                        const smiOID* oid);
    // Everything the session owns goes, then the session's own handle.
    void Close();
    size_t ObjectCount(uint32_t tag) const;
    bool IsOpen() const { return IsLive(kTag); }

    // Called by the decoder with the request id of every message it decodes
    // (not for SNMPv1 traps), so that the matching retransmission ends.
    // The community tells a reply to this session's request from a guessed one.
    virtual void OnReplyDecoded(int32_t requestId, const CSnmpContext* ctx) {
        (void)requestId;
        (void)ctx;
    }
    // Calls f for every object of a kind, in creation order (under the lock).
    template <class F> void ForEach(uint32_t tag, F&& f) {
        for (CSnmpObject* o = m_lists[KindIndex(tag)].head; o; o = o->m_pListNext)
            f(o);
    }

protected:
    CSnmpSession();
    ~CSnmpSession() override;

private:
    struct List {
        CSnmpObject* head = nullptr;
        CSnmpObject* tail = nullptr;
        size_t count = 0;
    };
    static int KindIndex(uint32_t tag);
    template <class T, class... A> T* Make(A... args);
    void Link(CSnmpObject* obj, uint32_t tag);
    void Unlink(CSnmpObject* obj, uint32_t tag);

    List m_lists[5];
};

inline CSnmpSession* CSnmpObject::Session() const {
    return static_cast<CSnmpSession*>(m_pSession);
}

// A session's last error when it has one, else the calling thread's.
uint32_t SessionLastError(CSnmpSession* session);
// The calling thread's last-error slot. Every export writes it at least
// twice: defined here (constant-initialised, so no guard) it is one
// thread-local access, not a call.
inline thread_local uint32_t t_dwLastError = 0;
inline uint32_t& ThreadLastError() {
    return t_dwLastError;
}

} // namespace corvel32
