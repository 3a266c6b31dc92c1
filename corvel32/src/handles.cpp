#include "handles.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <linux/futex.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "corvel32/winsnmp.h"
#include "session.h"

namespace corvel32 {

namespace {
// Request ids come from this counter: a random start keeps them from being
// guessed by a host that wants its datagram taken for an agent's reply. The
// start stays below 2^30 so that ids remain positive for a long time.
uint32_t RandomStart() {
    uint32_t v = 0;
    if (getrandom(&v, sizeof(v), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(v))) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        v = static_cast<uint32_t>(ts.tv_nsec) ^ static_cast<uint32_t>(ts.tv_sec) * 2654435761u;
    }
    return v & 0x3FFFFFFF;
}
std::atomic<uint32_t> g_dwCounter{RandomStart()};
} // namespace

uint32_t NextCounterValue() {
    return g_dwCounter.fetch_add(1, std::memory_order_relaxed) + 1;
}

uint32_t InvalidHandleError(uint32_t tag) {
    switch (tag) {
    case TAG_SESSION:
        return SNMPAPI_SESSION_INVALID;
    case TAG_ENTITY:
        return SNMPAPI_ENTITY_INVALID;
    case TAG_CONTEXT:
        return SNMPAPI_CONTEXT_INVALID;
    case TAG_VBL:
        return SNMPAPI_VBL_INVALID;
    case TAG_PDU:
        return SNMPAPI_PDU_INVALID;
    default:
        return SNMPAPI_OTHER_ERROR;
    }
}

void CShortLock::LockSlow() {
    // Spin while the holder runs: the sections are a few dozen instructions.
    for (int spins = 0; spins < 128; ++spins) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        int c = m_state.load(std::memory_order_relaxed);
        if (c == 0 && m_state.compare_exchange_weak(c, 1, std::memory_order_acquire))
            return;
        if (c == 2)
            break; // others sleep already: join them
    }
    int c = m_state.exchange(2, std::memory_order_acquire);
    while (c != 0) {
        syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAIT_PRIVATE, 2, nullptr,
                nullptr, 0);
        c = m_state.exchange(2, std::memory_order_acquire);
    }
}

void CShortLock::Wake() {
    syscall(SYS_futex, reinterpret_cast<int*>(&m_state), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
            0);
}

CSnmpObject::CSnmpObject(CSnmpSession* session)
    : m_pSession(session ? static_cast<CSnmpObject*>(session) : this) {}

void CSnmpObject::RetireHandle() {
    m_dwTag.store(0, std::memory_order_release);
    // Read without the table's lock (a free on another thread may be taking
    // the object out): Remove checks again under it.
    if (m_bInTable.load(std::memory_order_relaxed))
        CHandleTable::Instance().Remove(this); // may delete this
}

namespace detail {
constinit HandleTableStorage g_handleTable;
} // namespace detail

CHandleTable::~CHandleTable() {
    std::free(m_pSlots);
}

bool CHandleTable::Grow() {
    size_t cap = m_pSlots ? (m_nMask + 1) * 2 : 256;
    if (cap > (size_t(1) << 31))
        return false;
    Slot* slots = static_cast<Slot*>(std::aligned_alloc(64, cap * sizeof(Slot)));
    if (!slots)
        return false;
    std::memset(slots, 0, cap * sizeof(Slot));
    Slot* old = m_pSlots;
    size_t oldCap = old ? m_nMask + 1 : 0;
    m_pSlots = slots;
    m_nMask = cap - 1;
    for (size_t i = 0; i < oldCap; ++i) {
        if (old[i].id != 0)
            slots[old[i].id & m_nMask] = old[i];
    }
    std::free(old);
    return true;
}

void CHandleTable::Place(CSnmpObject* obj) {
    // An id whose slot is taken belongs to a live object or was passed over:
    // a free slot shows that no live object has the id (an id comes round
    // again only after the counter wraps). At most half the slots are used.
    uint32_t id;
    for (;;) {
        id = ++m_dwCounter;
        if (id != 0 && m_pSlots[id & m_nMask].id == 0)
            break;
    }
    Slot& slot = m_pSlots[id & m_nMask];
    slot.id = id;
    slot.obj = obj;
    ++m_nCount;
    obj->m_dwId = id;
    obj->m_bInTable.store(true, std::memory_order_relaxed);
}

bool CHandleTable::Insert(CSnmpObject* obj) {
    return InsertMany(&obj, 1);
}

bool CHandleTable::InsertMany(CSnmpObject* const* objs, size_t n) {
    std::lock_guard<CShortLock> lock(m_lock);
    // Keep the load at or below one half so that few ids are passed over.
    while (!m_pSlots || (m_nCount + n) * 2 > m_nMask + 1) {
        if (!Grow())
            return false;
    }
    for (size_t k = 0; k < n; ++k)
        Place(objs[k]);
    return true;
}

uint32_t CHandleTable::NextId() {
    std::lock_guard<CShortLock> lock(m_lock);
    return ++m_dwCounter;
}

void CHandleTable::Erase(size_t i) {
    CSnmpObject* session = m_pSlots[i].obj->m_pSession;
    // Only holders of the table's lock write the count.
    session->m_nErased.store(session->m_nErased.load(std::memory_order_relaxed) + 1,
                             std::memory_order_relaxed);
    m_pSlots[i].obj->m_bInTable.store(false, std::memory_order_relaxed);
    m_pSlots[i].id = 0;
    m_pSlots[i].obj = nullptr;
    --m_nCount;
}

void CHandleTable::Remove(CSnmpObject* obj) {
    {
        std::lock_guard<CShortLock> lock(m_lock);
        size_t i = Find(obj->m_dwId);
        if (i == SIZE_MAX || m_pSlots[i].obj != obj)
            return;
        Erase(i);
    }
    obj->ReleaseOwn();
}

CSnmpObject* CHandleTable::FindObject(uint32_t handle, uint32_t tag, const CSnmpSession* owner,
                                      bool anyOwner, size_t* index) const {
    const size_t i = Find(handle);
    if (i == SIZE_MAX)
        return nullptr;
    CSnmpObject* obj = m_pSlots[i].obj;
    if (obj->Tag() != tag || (!anyOwner && obj->Session() != owner))
        return nullptr;
    if (index)
        *index = i;
    return obj;
}

CSnmpObject* CHandleTable::Take(uint32_t handle, uint32_t tag, const CSnmpSession* owner) {
    std::lock_guard<CShortLock> lock(m_lock);
    size_t i = 0;
    CSnmpObject* obj = FindObject(handle, tag, owner, false, &i);
    if (obj)
        Erase(i);
    return obj;
}

CSnmpObject* CHandleTable::Lookup(uint32_t handle, uint32_t tag) {
    std::lock_guard<CShortLock> lock(m_lock);
    CSnmpObject* obj = FindObject(handle, tag, nullptr, true);
    if (obj)
        obj->AddRef();
    return obj;
}

CSnmpObject* CHandleTable::Lookup(uint32_t handle, uint32_t tag, const CSnmpSession* owner,
                                  bool addRef) {
    std::lock_guard<CShortLock> lock(m_lock);
    CSnmpObject* obj = FindObject(handle, tag, owner, false);
    if (obj && addRef)
        obj->AddRef();
    return obj;
}

void CHandleTable::FindMany(const uint32_t* handles, const uint32_t* tags, size_t n,
                            const CSnmpSession* owner, CSnmpObject** out) {
    std::lock_guard<CShortLock> lock(m_lock);
    for (size_t k = 0; k < n; ++k)
        out[k] = FindObject(handles[k], tags[k], owner, false);
}

// With `locked`, the session's lock is tried here, under the table's lock
// (never waited for: others take the table's lock under a session's). Got,
// it keeps both alive with no reference: an object in the table has its
// session in the table, and a session leaves the table only under its own
// lock, after its objects did.
CSnmpObject* CHandleTable::LookupPinned(uint32_t handle, uint32_t tag, CSnmpSession** session,
                                        uint32_t* erased, bool* locked) {
    std::lock_guard<CShortLock> lock(m_lock);
    CSnmpObject* obj = FindObject(handle, tag, nullptr, true);
    if (!obj)
        return nullptr;
    CSnmpObject* s = obj->m_pSession;
    *session = obj->Session();
    if (locked && (*locked = obj->Session()->m_lock.try_lock()))
        return obj;
    s->m_cRef.fetch_add(1, std::memory_order_relaxed);
    *erased = s->m_nErased.load(std::memory_order_relaxed);
    return obj;
}

CSnmpObject* CHandleTable::TakePinned(uint32_t handle, uint32_t tag, CSnmpSession** session,
                                      bool* locked) {
    std::lock_guard<CShortLock> lock(m_lock);
    size_t i = 0;
    CSnmpObject* obj = FindObject(handle, tag, nullptr, true, &i);
    if (!obj)
        return nullptr;
    *session = obj->Session();
    if (!locked || !(*locked = obj->Session()->m_lock.try_lock()))
        obj->m_pSession->m_cRef.fetch_add(1, std::memory_order_relaxed);
    Erase(i);
    return obj;
}

size_t CHandleTable::Count() {
    std::lock_guard<CShortLock> lock(m_lock);
    return m_nCount;
}

} // namespace corvel32
