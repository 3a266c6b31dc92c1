/*
 * Creates, links and ends the descriptor objects a session owns. A new object is entered in the
 * handle table, appended to the list of its kind and only then given its tag, which makes its
 * handle validate. Ending one unlinks it, destroys its contents and withdraws its handle. The
 * lists and their counts have no locking of their own: Close takes the session's lock itself,
 * while the other methods rely on their caller to hold it.
 */
#include "session.h"

#include <new>

#include "addr.h"

namespace corvel32 {

// A stored 0 counts as no error: a session holding 0 while the thread's slot holds 1022 gives
// 1022. A null session goes straight to the thread's slot.
uint32_t SessionLastError(CSnmpSession* session) {
    uint32_t e = session ? session->m_dwLastError.load(std::memory_order_relaxed) : 0;
    return e ? e : ThreadLastError();
}

CSnmpSession::CSnmpSession() : CSnmpObject(this) {
    m_codec.Init();
}

CSnmpSession::~CSnmpSession() = default;

void CSnmpSession::SetLocalUdpAddress(const char* text, int32_t port) {
    m_strLocalUdpAddr = text;
    m_nLocalUdpPort = port;
    uint32_t ip = 0;
    // Text that does not parse is still kept as the address string, but the numeric address
    // becomes 0 rather than keeping its former value.
    m_dwLocalUdpAddr = ParseIPv4(text, &ip) ? ip : 0;
}

// Gives the tag's slot in m_lists, or -1 for any other tag. Link, Unlink and FreeAllOfKind index
// with the result unchecked, so they must be given one of these five tags.
int CSnmpSession::KindIndex(uint32_t tag) {
    switch (tag) {
    case TAG_ENTITY:
        return 0;
    case TAG_CONTEXT:
        return 1;
    case TAG_PDU:
        return 2;
    case TAG_VBL:
        return 3;
    case TAG_REGISTRATION:
        return 4;
    default:
        return -1;
    }
}

// Appends at the tail, which keeps each list in creation order for ForEach and FindRegistration.
void CSnmpSession::Link(CSnmpObject* obj, uint32_t tag) {
    List& l = m_lists[KindIndex(tag)];
    obj->m_pListPrev = l.tail;
    obj->m_pListNext = nullptr;
    if (l.tail)
        l.tail->m_pListNext = obj;
    else
        l.head = obj;
    l.tail = obj;
    ++l.count;
}

// The object must be on this list: one whose links are both null is taken for the sole entry, and
// head and tail are cleared.
void CSnmpSession::Unlink(CSnmpObject* obj, uint32_t tag) {
    List& l = m_lists[KindIndex(tag)];
    if (obj->m_pListPrev)
        obj->m_pListPrev->m_pListNext = obj->m_pListNext;
    else
        l.head = obj->m_pListNext;
    if (obj->m_pListNext)
        obj->m_pListNext->m_pListPrev = obj->m_pListPrev;
    else
        l.tail = obj->m_pListPrev;
    obj->m_pListPrev = obj->m_pListNext = nullptr;
    --l.count;
}

template <class T, class... A> T* CSnmpSession::Make(A... args) {
    T* obj = new (std::nothrow) T(this, args...);
    if (!obj)
        return nullptr;
    if (!CHandleTable::Instance().Insert(obj)) {
        // Nothing is linked yet, so giving up the object's own reference is the whole undo.
        obj->ReleaseOwn();
        return nullptr;
    }
    Link(obj, T::kTag);
    // The tag goes last: until then the handle does not validate.
    obj->m_dwTag.store(T::kTag, std::memory_order_release);
    return obj;
}

CSnmpEntity* CSnmpSession::CreateEntity(uint32_t translateMode) {
    return Make<CSnmpEntity>(translateMode);
}
CSnmpContext* CSnmpSession::CreateContext() {
    return Make<CSnmpContext>();
}
CSnmpPdu* CSnmpSession::CreatePdu() {
    return Make<CSnmpPdu>();
}
CSnmpVbl* CSnmpSession::CreateVbl() {
    return Make<CSnmpVbl>();
}
CSnmpRegistration* CSnmpSession::CreateRegistration() {
    return Make<CSnmpRegistration>();
}

bool CSnmpSession::CreateMessageObjects(uint32_t translateMode, CSnmpEntity** src,
                                        CSnmpEntity** dst, CSnmpContext** ctx, CSnmpPdu** pdu,
                                        CSnmpVbl** vbl) {
    CSnmpObject* objs[5] = {new (std::nothrow) CSnmpEntity(this, translateMode),
                            new (std::nothrow) CSnmpEntity(this, translateMode),
                            new (std::nothrow) CSnmpContext(this),
                            new (std::nothrow) CSnmpPdu(this), new (std::nothrow) CSnmpVbl(this)};
    static const uint32_t kTags[5] = {TAG_ENTITY, TAG_ENTITY, TAG_CONTEXT, TAG_PDU, TAG_VBL};
    bool made = objs[0] && objs[1] && objs[2] && objs[3] && objs[4];
    // InsertMany runs only when all five allocations succeeded. Either failure releases whatever
    // was made and leaves the output pointers untouched.
    if (!made || !CHandleTable::Instance().InsertMany(objs, 5)) {
        for (CSnmpObject* o : objs) {
            if (o)
                o->ReleaseOwn();
        }
        return false;
    }
    for (int k = 0; k < 5; ++k) {
        Link(objs[k], kTags[k]);
        objs[k]->m_dwTag.store(kTags[k], std::memory_order_release);
    }
    *src = static_cast<CSnmpEntity*>(objs[0]);
    *dst = static_cast<CSnmpEntity*>(objs[1]);
    *ctx = static_cast<CSnmpContext*>(objs[2]);
    *pdu = static_cast<CSnmpPdu*>(objs[3]);
    *vbl = static_cast<CSnmpVbl*>(objs[4]);
    return true;
}

void CSnmpSession::FreeObject(CSnmpObject* obj) {
    // The tag is read before anything ends, because Unlink needs it to find the list. A tag of 0
    // marks an object that has already ended.
    uint32_t tag = obj->Tag();
    if (tag == 0 || obj->Session() != this || KindIndex(tag) < 0)
        return;
    Unlink(obj, tag);
    obj->Destroy();
    obj->RetireHandle();
}

bool CSnmpSession::FreeHandle(uint32_t handle, uint32_t tag) {
    if (KindIndex(tag) < 0)
        return false;
    CSnmpObject* obj = CHandleTable::Instance().Take(handle, tag, this);
    if (!obj)
        return false;
    Unlink(obj, tag);
    obj->Destroy();
    // Cleared while the table's reference still holds the object, since the release below may be
    // the last one.
    obj->m_dwTag.store(0, std::memory_order_release);
    obj->ReleaseOwn(); // the table's reference, handed over by Take
    return true;
}

void CSnmpSession::EndTaken(CSnmpObject* obj, uint32_t tag) {
    // A different tag means the object was already unlinked, and a second Unlink would damage the
    // list and its count.
    if (obj->Tag() == tag) {
        Unlink(obj, tag);
        obj->Destroy();
        obj->m_dwTag.store(0, std::memory_order_release);
    }
    obj->ReleaseOwn();
}

void CSnmpSession::FreeAllOfKind(uint32_t tag) {
    List& l = m_lists[KindIndex(tag)];
    // Ends only because FreeObject unlinks the head each time, so a listed object must keep its
    // tag and its session.
    while (l.head)
        FreeObject(l.head);
}

CSnmpRegistration* CSnmpSession::FindRegistration(HSNMP_ENTITY src, HSNMP_ENTITY dst,
                                                  HSNMP_CONTEXT ctx, const smiOID* oid) {
    for (CSnmpObject* o = m_lists[KindIndex(TAG_REGISTRATION)].head; o; o = o->m_pListNext) {
        if (!o->IsLive(TAG_REGISTRATION))
            continue;
        auto* r = static_cast<CSnmpRegistration*>(o);
        if (r->Matches(src, dst, ctx, oid))
            return r;
    }
    return nullptr;
}

void CSnmpSession::FreeAllObjects() {
    for (uint32_t tag : {TAG_ENTITY, TAG_CONTEXT, TAG_PDU, TAG_VBL, TAG_REGISTRATION})
        FreeAllOfKind(tag);
}

void CSnmpSession::Close() {
    CRef<CSnmpSession> self(this); // the lock must outlive the handle's release
    std::lock_guard<CRecursiveLock> lock(m_lock);
    // A second Close, or one that waited for the lock while another finished, leaves here.
    if (!IsOpen())
        return;
    FreeAllObjects();
    RetireHandle();
}

size_t CSnmpSession::ObjectCount(uint32_t tag) const {
    int i = KindIndex(tag);
    return i < 0 ? 0 : m_lists[i].count;
}

} // namespace corvel32
