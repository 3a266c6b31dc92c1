// CValue: storage, setters, getters, copies and the identifier helpers.
#include <cstring>
#include <new>

#include "internal.h"
#include "utf.h"

using namespace plat;
using treeval_detail::AddStat;
using treeval_detail::g_liveValues;

namespace {
constexpr BYTE kValueSignature = 0x13;
} // namespace

CRITICAL_SECTION CValue::m_CommonCriticalSection;

// As for nodes: the pools, else malloc with liveness in the live set.
void* CValue::operator new(size_t size) noexcept {
    if (size == sizeof(CValue))
        if (void* p = treeval_detail::PoolNewValue())
            return p;
    return malloc(size);
}
void* CValue::operator new(size_t size, const char*, int) noexcept {
    return operator new(size);
}
void CValue::operator delete(void* p) noexcept {
    if (treeval_detail::KindOf(p) == treeval_detail::kKindValue)
        treeval_detail::PoolDeleteObject(p);
    else
        free(p);
}
void CValue::operator delete(void* p, const char*, int) noexcept {
    operator delete(p);
}

void* CValue::AllocateDescriptorLocal(size_t size) {
    // A zero-length copy still gets its own block, so "has data" stays a
    // pointer test.
    void* p = treeval_detail::PoolNewBuffer(size);
    if (p)
        AddStat(treeval_detail::kStatValueDataBytes, static_cast<int64_t>(size));
    return p;
}

// Also takes arrays from malloc (identifiers taken over from the caller).
void CValue::FreeDescriptorLocal(void* buffer, size_t size) {
    if (buffer == nullptr)
        return;
    treeval_detail::PoolFreeBuffer(buffer);
    AddStat(treeval_detail::kStatValueDataBytes, -static_cast<int64_t>(size));
}

CValue::CValue() : m_bSignature(kValueSignature), m_bCtlType(0), m_bSyntax(0), m_bInNode(0) {
    memset(&m_u, 0, sizeof m_u);
    AddStat(treeval_detail::kStatValues, 1);
    if (auto* header = treeval_detail::ValueHeader(this))
        header->store(1, std::memory_order_release);
    else
        g_liveValues.Insert(this);
}

CValue::~CValue() {
    if (m_bInNode) {
        Empty(); // the node that holds it keeps its liveness and counts
        return;
    }
    if (auto* header = treeval_detail::ValueHeader(this))
        header->store(0, std::memory_order_release);
    else
        g_liveValues.Erase(this);
    m_bSignature = 0;
    Empty();
    AddStat(treeval_detail::kStatValues, -1);
}

int CValue::CheckSignature(const CValue* value) {
    if (value == nullptr)
        return 0;
    switch (treeval_detail::KindOf(value)) {
    case treeval_detail::kKindValue: {
        auto* header =
            treeval_detail::HeaderAt<treeval_detail::kValueBlock, treeval_detail::kValueBlocks>(
                value);
        return header && (header->load(std::memory_order_acquire) & treeval_detail::kLiveBit) ? 1
                                                                                              : 0;
    }
    case treeval_detail::kKindNode: {
        // A value made inside a pool node: that node's header answers.
        const auto a = reinterpret_cast<uintptr_t>(value);
        const uintptr_t node = a - treeval_detail::Access::kValueOffset;
        if (((a ^ node) >> treeval_detail::kSpanBits) != 0)
            return 0; // the node would start in another span
        auto* header =
            treeval_detail::HeaderAt<treeval_detail::kNodeBlock, treeval_detail::kNodeBlocks>(
                reinterpret_cast<const void*>(node));
        const uintptr_t live = treeval_detail::kLiveBit | treeval_detail::kValueLiveBit;
        return header && (header->load(std::memory_order_acquire) & live) == live ? 1 : 0;
    }
    case treeval_detail::kKindNone:
        return g_liveValues.Contains(value) ? 1 : 0;
    default:
        return 0;
    }
}

int CValue::Lock(const CValue* value) {
    if (!CheckSignature(value))
        return 0;
    EnterCriticalSection(&m_CommonCriticalSection);
    return 1;
}

int CValue::UnLock(const CValue* value) {
    if (!CheckSignature(value))
        return 0;
    LeaveCriticalSection(&m_CommonCriticalSection);
    return 1;
}

int CValue::CheckSignatureLock(const CValue* value) {
    if (!CheckSignature(value))
        return 0;
    EnterCriticalSection(&m_CommonCriticalSection);
    if (CheckSignature(value))
        return 1;
    LeaveCriticalSection(&m_CommonCriticalSection);
    return 0;
}

int CValue::CreateHeap() {
    InitializeCriticalSection(&m_CommonCriticalSection);
    return 1;
}

int CValue::DestroyHeap() {
    DeleteCriticalSection(&m_CommonCriticalSection);
    return 1;
}

namespace {
// Counts a change of a value made in a node on the node's tree: a value is
// changed through its pointer too (GetValue hands it out).
inline void Changed(const CValue* v, bool inNode) {
    if (inNode)
        treeval_detail::Touch(reinterpret_cast<const CProperty*>(
            reinterpret_cast<uintptr_t>(v) - treeval_detail::Access::kValueOffset));
}
} // namespace

// Every setter empties the value first, and so counts its change here.
int CValue::Empty() {
    Changed(this, m_bInNode);
    switch (m_bSyntax) {
    case PROP_SYNTAX_BINARY:
        if (m_u.bin.length != treeval_detail::kBorrowed)
            FreeDescriptorLocal(m_u.bin.data, m_u.bin.length);
        break;
    case PROP_SYNTAX_OCTETS:
        FreeDescriptorLocal(m_u.oct.text, m_u.oct.bytes);
        break;
    case PROP_SYNTAX_OID:
        FreeDescriptorLocal(m_u.oid.ids, size_t{m_u.oid.count} * 4);
        break;
    default:
        break;
    }
    int known = m_bSyntax <= PROP_SYNTAX_OID ? 1 : 0;
    m_bSyntax = PROP_SYNTAX_NULL;
    // Every member of the union reads as empty (zero count, null pointer).
    memset(&m_u, 0, sizeof m_u);
    return known;
}

int CValue::SetCtlType(BYTE type) {
    Changed(this, m_bInNode);
    m_bCtlType = type;
    return 1;
}

namespace {
// Whether a value of the syntax holds data of its own, which Empty frees.
inline bool HoldsData(BYTE syntax) {
    return syntax == PROP_SYNTAX_BINARY || syntax == PROP_SYNTAX_OCTETS ||
           syntax == PROP_SYNTAX_OID;
}
} // namespace

// Empty() for a value about to take a plain word value: one that holds no
// data only needs its change counted and its words cleared (values refilled
// over and over, a replayed event's, are mostly such).
inline void CValue::EmptyForWords() {
    if (HoldsData(m_bSyntax)) {
        Empty();
        return;
    }
    Changed(this, m_bInNode);
    memset(&m_u, 0, sizeof m_u);
}

int CValue::Set(int syntax, int value) {
    if (syntax != PROP_SYNTAX_INT && syntax != PROP_SYNTAX_BOOLEAN)
        return 0;
    EmptyForWords();
    m_bSyntax = static_cast<BYTE>(syntax);
    if (syntax == PROP_SYNTAX_INT) {
        m_u.w.a = static_cast<DWORD>(value);
    } else {
        m_u.w.a = value != 0 ? 1 : 0;
        m_bCtlType = 1;
    }
    return 1;
}

int CValue::Set(int syntax, DWORD value) {
    if (syntax != PROP_SYNTAX_UINT32)
        return 0;
    EmptyForWords();
    m_bSyntax = PROP_SYNTAX_UINT32;
    m_u.w.a = value;
    return 1;
}

// A 64-bit value, low word first.
int CValue::SetWords(BYTE syntax, ULONGLONG value) {
    EmptyForWords();
    m_bSyntax = syntax;
    m_u.w.a = static_cast<DWORD>(value);
    m_u.w.b = static_cast<DWORD>(value >> 32);
    return 1;
}

int CValue::Set(int syntax, LONGLONG value) {
    if (syntax != PROP_SYNTAX_INT64)
        return 0;
    return SetWords(PROP_SYNTAX_INT64, static_cast<ULONGLONG>(value));
}

int CValue::Set(int syntax, ULONGLONG value) {
    if (syntax != PROP_SYNTAX_UINT64)
        return 0;
    return SetWords(PROP_SYNTAX_UINT64, value);
}

// Takes over a new text (made before the old value is released, since the
// source may be ours); a text that could not be made leaves an empty value.
int CValue::SetOctets(char16_t* text, size_t bytes) {
    Empty();
    m_bSyntax = PROP_SYNTAX_OCTETS;
    if (text == nullptr)
        return 0;
    m_u.oct.text = text;
    m_u.oct.bytes = static_cast<DWORD>(bytes);
    return 1;
}

int CValue::Set(int syntax, const char* text) {
    if (syntax != PROP_SYNTAX_OCTETS || text == nullptr)
        return 0;
    return SetUtf8(text, strlen(text), false);
}

int CValue::SetUtf8(const char* text, size_t n, bool ascii) {
    const size_t bytes = 2 * ((ascii ? n : treeval_detail::Utf16Length(text, n)) + 1);
    // Converts into out, ended.
    auto convert = [&](char16_t* out) {
        if (ascii) {
            treeval_detail::Widen(reinterpret_cast<const unsigned char*>(text), n, out);
            out[n] = 0;
        } else {
            out[treeval_detail::Utf8ToUtf16(text, n, out)] = 0;
        }
    };
    // A text set over a text takes its buffer when it fits and the new text
    // does not lie in it: a value set again and again (a replayed event's
    // message) needs no new buffer.
    if (m_bSyntax == PROP_SYNTAX_OCTETS && m_u.oct.text != nullptr) {
        char16_t* old = m_u.oct.text;
        const size_t room = treeval_detail::PoolBufferRoom(old);
        const auto at = reinterpret_cast<uintptr_t>(old), from = reinterpret_cast<uintptr_t>(text);
        if (bytes <= room && (from + n < at || from >= at + room)) {
            Changed(this, m_bInNode);
            convert(old);
            AddStat(treeval_detail::kStatValueDataBytes,
                    static_cast<int64_t>(bytes) - static_cast<int64_t>(m_u.oct.bytes));
            m_u.oct.bytes = static_cast<DWORD>(bytes);
            return 1;
        }
    }
    auto* buf = static_cast<char16_t*>(AllocateDescriptorLocal(bytes));
    if (buf)
        convert(buf);
    return SetOctets(buf, bytes);
}

int CValue::Set(int syntax, const char16_t* text) {
    if (syntax != PROP_SYNTAX_OCTETS || text == nullptr)
        return 0;
    size_t bytes = 2 * (treeval_detail::Length16(text) + 1);
    auto* buf = static_cast<char16_t*>(AllocateDescriptorLocal(bytes));
    if (buf)
        memcpy(buf, text, bytes);
    return SetOctets(buf, bytes);
}

int CValue::Set(int syntax, const void* data, DWORD length, int copy) {
    if (syntax != PROP_SYNTAX_BINARY || data == nullptr)
        return 0;
    if (copy && length == treeval_detail::kBorrowed)
        return 0; // the marker of borrowed bytes cannot be a real length
    if (!copy) {
        if (m_bSyntax == PROP_SYNTAX_BINARY && data == m_u.bin.data)
            return 0; // borrowing our own copy would leave it dangling
        Empty();
        m_bSyntax = PROP_SYNTAX_BINARY;
        // Borrowed: the caller keeps the bytes; their length is not known.
        m_u.bin.data = static_cast<BYTE*>(const_cast<void*>(data));
        m_u.bin.length = treeval_detail::kBorrowed;
        return 1;
    }
    auto* buf = static_cast<BYTE*>(AllocateDescriptorLocal(length));
    if (buf)
        memcpy(buf, data, length);
    Empty();
    m_bSyntax = PROP_SYNTAX_BINARY;
    if (buf == nullptr)
        return 0;
    m_u.bin.data = buf;
    m_u.bin.length = length;
    return 1;
}

int CValue::Set(int syntax, propOid oid, int copy) {
    if (syntax != PROP_SYNTAX_OID || oid.ptr == nullptr || oid.len < 1 ||
        oid.len > PROP_MAX_OID_LEN)
        return 0;
    if (!copy && oid.ptr == m_u.oid.ids && m_bSyntax == PROP_SYNTAX_OID)
        return 0; // taking over our own array would free it
    size_t bytes = size_t{oid.len} * 4;
    DWORD* ids;
    if (copy) {
        ids = static_cast<DWORD*>(AllocateDescriptorLocal(bytes));
        if (ids)
            memcpy(ids, oid.ptr, bytes);
    } else {
        ids = oid.ptr;
        AddStat(treeval_detail::kStatValueDataBytes, static_cast<int64_t>(bytes));
    }
    Empty();
    m_bSyntax = PROP_SYNTAX_OID;
    if (ids == nullptr)
        return 0;
    m_u.oid.count = oid.len;
    m_u.oid.ids = ids;
    return 1;
}

int CValue::Set(int syntax, BYTE b1, BYTE b2, BYTE b3, BYTE b4) {
    if (syntax != PROP_SYNTAX_IPADDR)
        return 0;
    Empty();
    m_bSyntax = PROP_SYNTAX_IPADDR;
    m_u.ip[0] = b1;
    m_u.ip[1] = b2;
    m_u.ip[2] = b3;
    m_u.ip[3] = b4;
    return 1;
}

int treeval_detail::Access::CopyValue(CValue* to, const CValue* from) {
    if (to == from) {
        if (to->m_bSyntax == PROP_SYNTAX_BOOLEAN) {
            Changed(to, to->m_bInNode);
            to->m_bCtlType = 1;
        }
        return 1;
    }
    to->Empty();
    BYTE syntax = from->m_bSyntax;
    const CValue::Data& src = from->m_u;
    switch (syntax) {
    case PROP_SYNTAX_INT:
    case PROP_SYNTAX_INT64:
    case PROP_SYNTAX_UINT32:
    case PROP_SYNTAX_UINT64:
    case PROP_SYNTAX_IPADDR:
        to->m_bSyntax = syntax;
        to->m_u.w = src.w;
        return 1;
    case PROP_SYNTAX_BOOLEAN:
        to->m_bSyntax = syntax;
        to->m_u.w = src.w;
        to->m_bCtlType = 1;
        return 1;
    case PROP_SYNTAX_BINARY:
        to->m_bSyntax = syntax;
        if (src.bin.data == nullptr)
            return 1;
        if (src.bin.length == treeval_detail::kBorrowed)
            return 0; // no known length to copy
        to->m_u.bin.data = static_cast<BYTE*>(CValue::AllocateDescriptorLocal(src.bin.length));
        if (to->m_u.bin.data == nullptr)
            return 0;
        memcpy(to->m_u.bin.data, src.bin.data, src.bin.length);
        to->m_u.bin.length = src.bin.length;
        return 1;
    case PROP_SYNTAX_OCTETS:
        to->m_bSyntax = syntax;
        if (src.oct.text == nullptr)
            return 1;
        to->m_u.oct.text = static_cast<char16_t*>(CValue::AllocateDescriptorLocal(src.oct.bytes));
        if (to->m_u.oct.text == nullptr)
            return 0;
        memcpy(to->m_u.oct.text, src.oct.text, src.oct.bytes);
        to->m_u.oct.bytes = src.oct.bytes;
        return 1;
    case PROP_SYNTAX_OID: {
        to->m_bSyntax = syntax;
        if (src.oid.ids == nullptr || src.oid.count == 0)
            return 1;
        size_t bytes = size_t{src.oid.count} * 4;
        to->m_u.oid.ids = static_cast<DWORD*>(CValue::AllocateDescriptorLocal(bytes));
        if (to->m_u.oid.ids == nullptr)
            return 0;
        memcpy(to->m_u.oid.ids, src.oid.ids, bytes);
        to->m_u.oid.count = src.oid.count;
        return 1;
    }
    default:
        return 1; // null stays null
    }
}

int CValue::Set(const CValue* source) {
    if (!CheckSignatureLock(source))
        return 0;
    int r = treeval_detail::Access::CopyValue(this, source);
    LeaveCriticalSection(&m_CommonCriticalSection);
    return r;
}

int CValue::Get(int syntax, int& value) const {
    if (syntax != m_bSyntax || (syntax != PROP_SYNTAX_INT && syntax != PROP_SYNTAX_BOOLEAN))
        return 0;
    value = static_cast<int>(m_u.w.a);
    return 1;
}

int CValue::Get(int syntax, DWORD& value) const {
    if (syntax != m_bSyntax || syntax != PROP_SYNTAX_UINT32)
        return 0;
    value = m_u.w.a;
    return 1;
}

int CValue::Get(int syntax, LONGLONG& value) const {
    if (syntax != m_bSyntax || syntax != PROP_SYNTAX_INT64)
        return 0;
    value = static_cast<LONGLONG>((static_cast<ULONGLONG>(m_u.w.b) << 32) | m_u.w.a);
    return 1;
}

int CValue::Get(int syntax, ULONGLONG& value) const {
    if (syntax != m_bSyntax || syntax != PROP_SYNTAX_UINT64)
        return 0;
    value = (static_cast<ULONGLONG>(m_u.w.b) << 32) | m_u.w.a;
    return 1;
}

int CValue::Get(int syntax, long long& value) const {
    LONGLONG v;
    if (!Get(syntax, v))
        return 0;
    value = v;
    return 1;
}

int CValue::Get(int syntax, unsigned long long& value) const {
    ULONGLONG v;
    if (!Get(syntax, v))
        return 0;
    value = v;
    return 1;
}

int CValue::Get(int syntax, char*& text) const {
    if (syntax != m_bSyntax || syntax != PROP_SYNTAX_OCTETS || m_u.oct.text == nullptr)
        return 0;
    // Sized from the converted length: a UTF-8 text may need more bytes than
    // the UTF-16 one has code units.
    size_t units = m_u.oct.bytes / 2 - 1;
    size_t n = treeval_detail::Utf8Length(m_u.oct.text, units);
    auto* out = static_cast<char*>(malloc(n + 1));
    if (out == nullptr)
        return 0;
    out[treeval_detail::Utf16ToUtf8(m_u.oct.text, units, out)] = 0;
    text = out;
    return 1;
}

int CValue::Get(int syntax, char16_t*& text) const {
    if (syntax != m_bSyntax || syntax != PROP_SYNTAX_OCTETS || m_u.oct.text == nullptr)
        return 0;
    auto* out = static_cast<char16_t*>(malloc(m_u.oct.bytes));
    if (out == nullptr)
        return 0;
    memcpy(out, m_u.oct.text, m_u.oct.bytes);
    text = out;
    return 1;
}

int CValue::Get(int syntax, BYTE*& data, DWORD& length, int copy) const {
    if (syntax != m_bSyntax || syntax != PROP_SYNTAX_BINARY)
        return 0;
    if (!copy) {
        data = m_u.bin.data;
        length = m_u.bin.length;
        return 1;
    }
    if (m_u.bin.data == nullptr) {
        data = nullptr;
        length = 0;
        return 1;
    }
    if (m_u.bin.length == treeval_detail::kBorrowed)
        return 0; // borrowed bytes have no known length to copy
    auto* out = static_cast<BYTE*>(malloc(m_u.bin.length ? m_u.bin.length : 1));
    if (out == nullptr)
        return 0;
    memcpy(out, m_u.bin.data, m_u.bin.length);
    data = out;
    length = m_u.bin.length;
    return 1;
}

int CValue::Get(int syntax, propOid& oid, int copy) const {
    if (syntax != m_bSyntax || syntax != PROP_SYNTAX_OID || m_u.oid.count == 0 ||
        m_u.oid.ids == nullptr)
        return 0;
    if (!copy) {
        oid.len = m_u.oid.count;
        oid.ptr = m_u.oid.ids;
        return 1;
    }
    size_t bytes = size_t{m_u.oid.count} * 4;
    auto* ids = static_cast<DWORD*>(malloc(bytes));
    if (ids == nullptr)
        return 0;
    memcpy(ids, m_u.oid.ids, bytes);
    oid.len = m_u.oid.count;
    oid.ptr = ids;
    return 1;
}

namespace {

// An OID value with at least one sub-identifier (value section held).
bool HoldsOid(const CValue* value) {
    const auto& oid = treeval_detail::Access::Data(value).oid;
    return value->GetSyntax() == PROP_SYNTAX_OID && oid.count > 0 && oid.ids != nullptr;
}

// A new OID value (copy: of the identifiers, else taking them over); null
// when it cannot be made.
CValue* NewOid(propOid oid, int copy) {
    CValue* result = new CValue;
    if (result == nullptr || !result->Set(PROP_SYNTAX_OID, oid, copy)) {
        delete result;
        return nullptr;
    }
    return result;
}

} // namespace

CValue* CValue::IncrementOid(CValue* value) {
    if (!CheckSignatureLock(value))
        return nullptr;
    CValue* result = nullptr;
    if (HoldsOid(value)) {
        Changed(value, value->m_bInNode);
        ++value->m_u.oid.ids[value->m_u.oid.count - 1]; // wraps at 2^32
        result = value;
    }
    LeaveCriticalSection(&m_CommonCriticalSection);
    return result;
}

CValue* CValue::ExpandOid(const CValue* value) {
    if (!CheckSignatureLock(value))
        return nullptr;
    CValue* result = nullptr;
    DWORD count = value->m_u.oid.count;
    if (HoldsOid(value) && count < PROP_MAX_OID_LEN) {
        auto* ids = static_cast<DWORD*>(malloc((size_t{count} + 1) * 4));
        if (ids) {
            memcpy(ids, value->m_u.oid.ids, size_t{count} * 4);
            ids[count] = 0;
            result = NewOid(propOid{count + 1, ids}, 0);
            if (result == nullptr)
                free(ids);
        }
    }
    LeaveCriticalSection(&m_CommonCriticalSection);
    return result;
}

CValue* CValue::DuplicateOid(const CValue* value) {
    if (!CheckSignatureLock(value))
        return nullptr;
    CValue* result = nullptr;
    if (HoldsOid(value))
        result = NewOid(propOid{value->m_u.oid.count, value->m_u.oid.ids}, 1);
    LeaveCriticalSection(&m_CommonCriticalSection);
    return result;
}
