#pragma once
// The descriptor objects behind the WinSNMP handles: entities, contexts,
// PDUs, varbind lists with their varbinds, trap registrations, and the two
// structures that sessions and the trap path share (the received-message
// record and the locked FIFO). Every operation runs under the lock that the
// calling entry already holds; results are WinSNMP error codes (0 = done).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "corvel32/winsnmp.h"
#include "handles.h"

namespace corvel32 {

// Internal codes beside the WinSNMP ones.
inline constexpr uint32_t HV_SNMP_EXCEPTION = 1099;    // a bad argument of the caller
inline constexpr uint32_t HV_SNMP_BAD_GENERIC = 2055;  // generic trap above 6
inline constexpr uint32_t HV_SNMP_TRAP_OBJECTS = 1991; // trap record objects not made

// Well-known names of the SNMPv2 trap form.
inline constexpr uint32_t kSysUpTime0[] = {1, 3, 6, 1, 2, 1, 1, 3, 0};
inline constexpr uint32_t kSnmpTrapOid0[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
inline constexpr uint32_t kSnmpTrapEnterprise0[] = {1, 3, 6, 1, 6, 3, 1, 1, 4, 3, 0};
inline constexpr uint32_t kSnmpTraps[] = {1, 3, 6, 1, 6, 3, 1, 1, 5}; // + generic trap + 1

// Bytes kept inside the owner up to N, on the heap beyond.
template <size_t N> class CInlineBuf {
public:
    CInlineBuf() = default;
    ~CInlineBuf() {
        if (m_pHeap)
            std::free(m_pHeap);
    }
    CInlineBuf(const CInlineBuf&) = delete;
    CInlineBuf& operator=(const CInlineBuf&) = delete;
    CInlineBuf(CInlineBuf&& o) noexcept : m_pHeap(o.m_pHeap), m_nCap(o.m_nCap) {
        if (!m_pHeap)
            std::memcpy(m_inline, o.m_inline, N);
        o.m_pHeap = nullptr;
        o.m_nCap = 0;
    }
    CInlineBuf& operator=(CInlineBuf&& o) noexcept {
        if (this != &o) {
            std::free(m_pHeap);
            m_pHeap = o.m_pHeap;
            m_nCap = o.m_nCap;
            if (!m_pHeap)
                std::memcpy(m_inline, o.m_inline, N);
            o.m_pHeap = nullptr;
            o.m_nCap = 0;
        }
        return *this;
    }
    // Room for n bytes; the old contents are not kept. Null when the heap
    // cannot give it.
    void* Reserve(size_t n) {
        if (n <= N) {
            Clear();
            return m_inline;
        }
        if (m_pHeap && m_nCap >= n)
            return m_pHeap;
        Clear();
        m_pHeap = std::malloc(n);
        m_nCap = m_pHeap ? n : 0;
        return m_pHeap;
    }
    void* Data() { return m_pHeap ? m_pHeap : m_inline; }
    const void* Data() const { return m_pHeap ? m_pHeap : m_inline; }
    void Clear() {
        if (m_pHeap) {
            std::free(m_pHeap);
            m_pHeap = nullptr;
            m_nCap = 0;
        }
    }

private:
    void* m_pHeap = nullptr;
    size_t m_nCap = 0;
    alignas(8) unsigned char m_inline[N];
};

// Sub-identifier arrays are short: a plain loop beats a library call.
inline void CopyIds(uint32_t* d, const uint32_t* s, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        d[i] = s[i];
}
inline bool IdsEqual(const uint32_t* a, const uint32_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (a[i] != b[i])
            return false;
    }
    return true;
}

// True for the syntaxes that a varbind stores; any other is kept as NULL.
bool IsKnownSyntax(uint32_t syntax);
// OCTET STRING, IpAddress, Opaque, NsapAddress.
inline bool IsByteSyntax(uint32_t syntax) {
    return syntax == SNMP_SYNTAX_OCTETS || syntax == SNMP_SYNTAX_IPADDR ||
           syntax == SNMP_SYNTAX_OPAQUE || syntax == SNMP_SYNTAX_NSAPADDR;
}

// One variable binding: a name and a value stored by syntax.
class CSnmpVb {
public:
    // User-provided, so that a new varbind is not zeroed as a whole first.
    CSnmpVb() noexcept {}
    CSnmpVb(CSnmpVb&&) noexcept = default;
    CSnmpVb& operator=(CSnmpVb&&) noexcept = default;

    uint32_t NameLen() const { return m_nNameLen; }
    const uint32_t* Name() const { return static_cast<const uint32_t*>(m_name.Data()); }
    // Room for a name of n sub-identifiers (at most 128); null on failure.
    uint32_t* PrepareName(uint32_t n) {
        void* p = m_name.Reserve(size_t(n) * sizeof(uint32_t));
        m_nNameLen = p ? n : 0;
        return static_cast<uint32_t*>(p);
    }
    // After PrepareName(n): the name holds only its first n sub-identifiers.
    void TrimName(uint32_t n) { m_nNameLen = n; }

    uint32_t Syntax() const { return m_dwSyntax; }
    int32_t Int() const { return m_num.s; }
    uint32_t Uint() const { return m_num.u; }
    smiCNTR64 Cntr64() const { return m_num.c64; }
    uint32_t DataLen() const { return m_nDataLen; }
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(m_data.Data()); }
    const uint32_t* Oid() const { return static_cast<const uint32_t*>(m_data.Data()); }

    void SetNull(uint32_t syntax = SNMP_SYNTAX_NULL) {
        m_data.Clear();
        m_nDataLen = 0;
        m_dwSyntax = syntax;
        m_num.c64 = {0, 0};
    }
    void SetInt(uint32_t syntax, uint32_t v) {
        SetNull(syntax);
        m_num.u = v;
    }
    void SetCntr64(uint32_t hi, uint32_t lo) {
        SetNull(SNMP_SYNTAX_CNTR64);
        m_num.c64 = {hi, lo};
    }
    // Room for n value bytes (byte syntaxes) or n sub-identifiers (OID); on
    // failure the value is left NULL and null is returned.
    uint8_t* PrepareBytes(uint32_t syntax, uint32_t n);
    uint32_t* PrepareOid(uint32_t n);
    void TrimOid(uint32_t n) { m_nDataLen = n; }

    // The fill of a varbind from the caller's name and value.
    uint32_t Fill(const smiOID* name, const smiVALUE* value);
    // Copies out as the API hands it: new heap arrays that the caller frees.
    uint32_t CopyOut(smiOID* name, smiVALUE* value) const;
    uint32_t CopyFrom(const CSnmpVb& other);
    bool NameEquals(const uint32_t* oid, uint32_t n) const;
    // The same against a well-known name: a compare of known size.
    template <size_t N> bool NameEquals(const uint32_t (&oid)[N]) const {
        return m_nNameLen == N && std::memcmp(Name(), oid, sizeof(oid)) == 0;
    }

private:
    uint32_t m_nNameLen = 0;
    uint32_t m_dwSyntax = SNMP_SYNTAX_NULL;
    union {
        int32_t s;
        uint32_t u;
        smiCNTR64 c64;
    } m_num{};
    uint32_t m_nDataLen = 0;
    CInlineBuf<16 * sizeof(uint32_t)> m_name;
    CInlineBuf<40> m_data;
};

class CSnmpEntity : public CSnmpObject {
public:
    CORVEL32_POOLED(CSnmpEntity)
    static constexpr uint32_t kTag = TAG_ENTITY;

    uint32_t m_dwPolicyTimeout = 5000; // milliseconds
    uint32_t m_dwActualTimeout = 5000;
    uint32_t m_dwPolicyRetry = 4;
    uint32_t m_dwActualRetry = 4;
    bool m_bHasAddress = true;
    std::string m_strResolved;     // dotted form of a host name; empty when none
    void* m_pListenSock = nullptr; // the entity's listening socket, when it listens
    uint32_t m_dwTranslateMode = SNMPAPI_UNTRANSLATED_V1;
    int32_t m_nTransport = 0; // 1 UDP, 2 IPX, 0 unknown
    int32_t m_nPort = 0;
    int32_t m_nTrapPort = 0;
    int32_t m_nProtocolVersion = 0; // 1 SNMPv1, 2 SNMPv2c, 0 none yet

    // The address rules: the session's own endpoints, dotted IP, IPX text,
    // or a host name that is looked up.
    // A host name is looked up unless the caller did it already, before it
    // took any lock (resolved: the dotted form, empty when it did not resolve).
    uint32_t SetAddress(const char* text, const std::string* resolved = nullptr);
    // From a 16-byte socket address in the Windows form (family 2 or 6).
    uint32_t SetFromSockAddr(const uint8_t* sa);
    uint32_t GetAddress(char* buffer, uint32_t size) const;
    void GetTimeout(uint32_t* policy, uint32_t* actual) const;
    void SetTimeout(uint32_t centiseconds);
    void GetRetry(uint32_t* policy, uint32_t* actual) const;
    void SetRetry(uint32_t count) { m_dwPolicyRetry = count; }
    // The address text as given (or as made from a socket address).
    const std::string& Address() const {
        if (m_dwPendingIp)
            FormatPendingIp();
        return m_strAddress;
    }
    // The text messages are sent to.
    const std::string& SendAddress() const {
        return m_strResolved.empty() ? Address() : m_strResolved;
    }

private:
    friend class CSnmpSession;
    CSnmpEntity(CSnmpSession* session, uint32_t translateMode);
    void FormatPendingIp() const;

    // The address of a received message is turned into text only when
    // someone asks for it: most messages are answered by request id alone.
    mutable std::string m_strAddress = "0.0.0.0";
    mutable uint32_t m_dwPendingIp = 0; // network byte order; 0 when the text is current
    void Destroy() override;
};

class CSnmpContext : public CSnmpObject {
public:
    CORVEL32_POOLED(CSnmpContext)
    static constexpr uint32_t kTag = TAG_CONTEXT;

    uint32_t Len() const { return m_nLen; }
    const uint8_t* Bytes() const { return static_cast<const uint8_t*>(m_bytes.Data()); }
    uint32_t Set(const smiOCTETS* octets);
    uint32_t Set(const uint8_t* p, uint32_t n);
    uint32_t CopyOut(smiOCTETS* out) const;

private:
    friend class CSnmpSession;
    explicit CSnmpContext(CSnmpSession* session) : CSnmpObject(session) { Set(nullptr, 0); }
    void Destroy() override {
        m_bytes.Clear();
        m_nLen = 0;
    }

    uint32_t m_nLen = 0;
    CInlineBuf<32> m_bytes; // the community with one zero byte appended
};

// The varbinds of a list: the first few inside the list object (which the
// object pool recycles), more on the heap.
class CVbArray {
public:
    static constexpr uint32_t kInline = 8;

    CVbArray() = default;
    ~CVbArray() { Free(); }
    CVbArray(const CVbArray&) = delete;
    CVbArray& operator=(const CVbArray&) = delete;

    uint32_t size() const { return m_n; }
    CSnmpVb& operator[](size_t i) { return m_p[i]; }
    const CSnmpVb& operator[](size_t i) const { return m_p[i]; }

    // A new varbind at the end, or null when memory runs out.
    CSnmpVb* emplace_back() {
        if (m_n == m_cap && !Grow(m_cap * 2))
            return nullptr;
        return new (&m_p[m_n++]) CSnmpVb;
    }
    void pop_back() { m_p[--m_n].~CSnmpVb(); }
    void erase(size_t i) {
        for (size_t j = i + 1; j < m_n; ++j)
            m_p[j - 1] = std::move(m_p[j]);
        pop_back();
    }
    void clear() {
        while (m_n)
            pop_back();
    }
    bool reserve(size_t n) { return n <= m_cap || Grow(n); }
    // Every varbind goes, and so does the heap storage.
    void Free() {
        clear();
        if (m_p != Inline()) {
            std::free(m_p);
            m_p = Inline();
            m_cap = kInline;
        }
    }
    // Replaces the contents with the given varbinds; false (and nothing
    // changed) when memory runs out.
    bool Replace(std::vector<CSnmpVb>& items) {
        if (!reserve(items.size()))
            return false;
        clear();
        for (CSnmpVb& vb : items)
            new (&m_p[m_n++]) CSnmpVb(std::move(vb));
        items.clear();
        return true;
    }

private:
    CSnmpVb* Inline() { return reinterpret_cast<CSnmpVb*>(m_inline); }
    bool Grow(size_t cap) {
        if (cap > 0xFFFFFFF)
            return false;
        auto* p = static_cast<CSnmpVb*>(std::malloc(cap * sizeof(CSnmpVb)));
        if (!p)
            return false;
        for (uint32_t i = 0; i < m_n; ++i) {
            new (&p[i]) CSnmpVb(std::move(m_p[i]));
            m_p[i].~CSnmpVb();
        }
        if (m_p != Inline())
            std::free(m_p);
        m_p = p;
        m_cap = static_cast<uint32_t>(cap);
        return true;
    }

    CSnmpVb* m_p = Inline();
    uint32_t m_n = 0;
    uint32_t m_cap = kInline;
    alignas(CSnmpVb) unsigned char m_inline[kInline * sizeof(CSnmpVb)];
};

class CSnmpVbl : public CSnmpObject {
public:
    CORVEL32_POOLED(CSnmpVbl)
    static constexpr uint32_t kTag = TAG_VBL;

    uint32_t Count() const { return m_vbs.size(); }
    const CSnmpVb& At(uint32_t index1) const { return m_vbs[index1 - 1]; }
    CSnmpVb& At(uint32_t index1) { return m_vbs[index1 - 1]; }
    uint32_t SetVb(uint32_t index, const smiOID* name, const smiVALUE* value);
    uint32_t GetVb(uint32_t index, smiOID* name, smiVALUE* value) const;
    uint32_t DeleteVb(uint32_t index);
    void FreeAll() { m_vbs.clear(); }

    // For the decoder and the trap mapping: a new empty varbind at the end,
    // or null when memory runs out.
    CSnmpVb* Append() { return m_vbs.emplace_back(); }
    void DropLast() {
        if (m_vbs.size())
            m_vbs.pop_back();
    }
    uint32_t AppendCopy(const CSnmpVb& vb);
    void Reserve(size_t n) { m_vbs.reserve(n); }
    // Replaces every varbind; 2 when memory runs out (the list unchanged).
    uint32_t Replace(std::vector<CSnmpVb>& items) {
        return m_vbs.Replace(items) ? 0 : SNMPAPI_ALLOC_ERROR;
    }

private:
    friend class CSnmpSession;
    explicit CSnmpVbl(CSnmpSession* session) : CSnmpObject(session) {}
    void Destroy() override { m_vbs.Free(); }

    CVbArray m_vbs;
};

class CSnmpPdu : public CSnmpObject {
public:
    CORVEL32_POOLED(CSnmpPdu)
    static constexpr uint32_t kTag = TAG_PDU;

    int32_t m_nType = SNMP_PDU_GETNEXT;
    int32_t m_nRequestId = 0;
    int32_t m_nErrorStatus = 0;
    int32_t m_nErrorIndex = 0;
    int32_t m_nNonRepeaters = 0;
    int32_t m_nMaxRepetitions = 0;
    HSNMP_VBL m_hVbl = 0;       // not owned
    uint32_t m_dwAgentAddr = 0; // SNMPv1 trap agent address, network byte order

    static bool IsPduType(int32_t type) { return type >= SNMP_PDU_GET && type <= SNMP_PDU_TRAP; }
    // Creation and the decoders.
    uint32_t SetData(int32_t type, int32_t requestId, int32_t statusOrNonRep, int32_t indexOrMaxRep,
                     HSNMP_VBL vbl);
    uint32_t GetData(int32_t* type, int32_t* requestId, int32_t* status, int32_t* index,
                     HSNMP_VBL* vbl) const;
    // SnmpSetPduData: every pointer may be null.
    uint32_t ChangeData(const int32_t* type, const int32_t* requestId, const int32_t* status,
                        const int32_t* index, const HSNMP_VBL* vbl);
    // Rewrites the list into the SNMPv2 form of an SNMPv1 trap.
    uint32_t SetV1TrapData(const smiOID* enterprise, const smiOCTETS* agentAddr, int32_t generic,
                           int32_t specific, uint32_t timeStamp);

private:
    friend class CSnmpSession;
    explicit CSnmpPdu(CSnmpSession* session);
};

class CSnmpRegistration : public CSnmpObject {
public:
    CORVEL32_POOLED(CSnmpRegistration)
    static constexpr uint32_t kTag = TAG_REGISTRATION;

    HSNMP_ENTITY m_hSrc = 0;
    HSNMP_ENTITY m_hDst = 0;
    HSNMP_CONTEXT m_hCtx = 0;
    std::vector<uint32_t> m_oid;

    uint32_t SetFilter(HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx, const smiOID* oid);
    bool Matches(HSNMP_ENTITY src, HSNMP_ENTITY dst, HSNMP_CONTEXT ctx, const smiOID* oid) const;

private:
    friend class CSnmpSession;
    explicit CSnmpRegistration(CSnmpSession* session) : CSnmpObject(session) {}
    void Destroy() override { std::vector<uint32_t>().swap(m_oid); }
};

// OID checks shared by the calls that take filter OIDs and by the trap mapping.
uint32_t CheckFilterOid(const smiOID* oid); // 0 or 9
bool OidPrefixEquals(const uint32_t* a, uint32_t na, const uint32_t* b, uint32_t nb, uint32_t n);

struct SnmpMessageObjects;

// A received message waiting in a session's queue. Not a handle.
class CSnmpMessage {
public:
    CORVEL32_POOLED(CSnmpMessage)
    enum Kind : int32_t { kNone = 0, kReceived = 2, kTrap = 5 };

    CSnmpMessage() = default;
    virtual ~CSnmpMessage();
    CSnmpMessage(const CSnmpMessage&) = delete;
    CSnmpMessage& operator=(const CSnmpMessage&) = delete;

    uint32_t m_dwTag = TAG_MESSAGE;
    int32_t m_nKind = kNone;
    HSNMP_ENTITY m_hSrc = 0;
    HSNMP_ENTITY m_hDst = 0;
    HSNMP_CONTEXT m_hCtx = 0;
    HSNMP_PDU m_hPdu = 0;
    bool m_bOwnsObjects = false;
    CRef<CSnmpSession> m_session; // where the four objects live
};

// The form in which a decoded trap travels to each receiving session.
class CSnmpTrapMessage : public CSnmpMessage {
public:
    CORVEL32_POOLED(CSnmpTrapMessage)
    CSnmpTrapMessage() { m_nKind = kTrap; }
    ~CSnmpTrapMessage() override;

    // Makes two entities, a context, a PDU and a varbind list on the session
    // (and hands them out when made is given, for a caller that holds the
    // session's lock).
    uint32_t CreateObjects(CSnmpSession* session, SnmpMessageObjects* made = nullptr);
    // Copies another record's decoded trap into this record's objects.
    uint32_t CopyFrom(const CSnmpTrapMessage& other);

    bool m_bOwnsSession = false;
    bool m_bOwnsDecodedObjects = true;
    HSNMP_VBL m_hVbl = 0;
};

// A FIFO that the engine thread pushes to while an application thread pops.
class CLockedQueue {
public:
    explicit CLockedQueue(void* owner) : m_pOwner(owner) {}
    bool Push(CSnmpMessage* item);
    CSnmpMessage* Pop();
    bool IsEmpty();
    size_t Count();
    void* Owner() const { return m_pOwner; }

private:
    void* m_pOwner;
    std::mutex m_lock;
    std::deque<CSnmpMessage*> m_items;
};

} // namespace corvel32
