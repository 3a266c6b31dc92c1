#pragma once
// The common header of every descriptor object and the process-wide handle
// table. A handle that the API hands out is the object's 32-bit id; it is
// checked by looking it up in the table, never by reading memory that may
// already be freed. A looked-up object is reference-counted, so it stays
// alive while a call uses it even when another thread frees it meanwhile.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <utility>

namespace corvel32 {

// Type tags, one per kind of object.
inline constexpr uint32_t TAG_SESSION = 0x12345678;
inline constexpr uint32_t TAG_ENTITY = 0x23456789;
inline constexpr uint32_t TAG_CONTEXT = 0x34567890;
inline constexpr uint32_t TAG_VBL = 0x45678901;
inline constexpr uint32_t TAG_PDU = 0x56789012;
inline constexpr uint32_t TAG_REGISTRATION = 0x144AB678;
inline constexpr uint32_t TAG_MESSAGE = 0x17384652;

// The error a handle of a kind gives when it fails validation.
uint32_t InvalidHandleError(uint32_t tag);

// The next value of the library-wide counter that numbers objects and
// request ids. It wraps at 32 bits and may then return 0.
uint32_t NextCounterValue();

class CSnmpSession;

class CSnmpObject {
public:
    CSnmpObject(const CSnmpObject&) = delete;
    CSnmpObject& operator=(const CSnmpObject&) = delete;

    uint32_t Tag() const { return m_dwTag.load(std::memory_order_acquire); }
    uint32_t Id() const { return m_dwId; }
    // The session that created the object (a session is its own owner).
    CSnmpSession* Session() const { return m_pSession; }
    // True from the end of construction until destruction begins.
    bool IsLive(uint32_t tag) const { return Tag() == tag; }

    void AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }

protected:
    // The object holds a reference on its owning session, so the session's
    // lock outlives every object that names it.
    explicit CSnmpObject(CSnmpSession* session);
    virtual ~CSnmpObject();

    // Frees what the object owns; called once, under the session's lock.
    virtual void Destroy() {}
    // Marks the object dead: the tag becomes 0 and the handle leaves the
    // table. The memory goes when the last reference is released.
    void RetireHandle();

private:
    friend class CHandleTable;
    friend class CSnmpSession;

    std::atomic<uint32_t> m_dwTag{0};
    uint32_t m_dwId = 0;
    CSnmpSession* m_pSession;
    std::atomic<uint32_t> m_cRef{1}; // the creator's reference
    bool m_bInTable = false;
    // Place in the owning session's list of this kind.
    CSnmpObject* m_pListPrev = nullptr;
    CSnmpObject* m_pListNext = nullptr;
};

// An owning reference to a descriptor object.
template <class T> class CRef {
public:
    CRef() = default;
    // Takes over a reference the caller already holds.
    static CRef Adopt(T* p) {
        CRef r;
        r.m_p = p;
        return r;
    }
    explicit CRef(T* p) : m_p(p) {
        if (m_p)
            m_p->AddRef();
    }
    CRef(const CRef& o) : m_p(o.m_p) {
        if (m_p)
            m_p->AddRef();
    }
    CRef(CRef&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    CRef& operator=(CRef o) noexcept {
        std::swap(m_p, o.m_p);
        return *this;
    }
    ~CRef() {
        if (m_p)
            m_p->Release();
    }
    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    explicit operator bool() const { return m_p != nullptr; }
    T* Detach() { return std::exchange(m_p, nullptr); }

private:
    T* m_p = nullptr;
};

// Maps handle ids to live objects. Open addressing with linear probing on
// the id; ids come from one counter, so they rarely collide.
class CHandleTable {
public:
    static CHandleTable& Instance();

    // Gives the object a fresh id that no live object has and enters it.
    // The table takes a reference of its own. False when memory runs out.
    bool Insert(CSnmpObject* obj);
    // Takes the object out; its table reference is released.
    void Remove(CSnmpObject* obj);
    // The live object with that id and tag, with a reference for the caller;
    // null when there is none.
    CSnmpObject* Lookup(uint32_t handle, uint32_t tag);
    size_t Count();

    CHandleTable() = default;
    ~CHandleTable();

private:
    struct Slot {
        uint32_t id;
        CSnmpObject* obj;
    };
    size_t Find(uint32_t id) const; // index of the slot, or SIZE_MAX
    bool Grow();

    std::mutex m_lock;
    Slot* m_pSlots = nullptr;
    size_t m_nMask = 0; // capacity - 1
    size_t m_nCount = 0;
};

// Looks up a handle of a kind; null when the handle is not live.
template <class T> CRef<T> LookupHandle(uint32_t handle) {
    return CRef<T>::Adopt(static_cast<T*>(CHandleTable::Instance().Lookup(handle, T::kTag)));
}

} // namespace corvel32
