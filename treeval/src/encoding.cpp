// The byte encoding of property trees: Encode, Decode and the node and
// value stream operators. Integers are 32-bit little-endian; names and
// texts are UTF-8 (narrow form) or UTF-16LE (wide form).
#include <bit>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal.h"
#include "utf.h"

using namespace plat;
using treeval_detail::Access;
using treeval_detail::NodeGuard;

static_assert(std::endian::native == std::endian::little,
              "the encoding copies words and UTF-16 text as they are stored");

namespace {

constexpr DWORD kVersion = 0x10000;
// The smallest node record: version, name length, id, flags, syntax, count.
constexpr size_t kMinNodeRecord = 24;

inline void Store32(BYTE* d, DWORD v) {
    memcpy(d, &v, 4);
}
inline DWORD Load32(const BYTE* s) {
    DWORD v;
    memcpy(&v, s, 4);
    return v;
}

// A growable message buffer that doubles; remembers the first failure.
class BufferSink {
public:
    ~BufferSink() { free(m_data); }
    bool Ok() const { return m_ok; }
    void Fail() { m_ok = false; }
    size_t Size() const { return m_size; }
    BYTE* Data() { return m_data; }
    BYTE* Release() {
        BYTE* d = m_data;
        m_data = nullptr;
        return d;
    }
    // Room for n more bytes at the end, or NULL (and failed).
    BYTE* Room(size_t n) {
        if (!m_ok)
            return nullptr;
        if (n > m_capacity - m_size && !Grow(n))
            return nullptr;
        return m_data + m_size;
    }
    void Commit(size_t n) { m_size += n; }
    void Put32(DWORD v) {
        if (BYTE* d = Room(4)) {
            Store32(d, v);
            m_size += 4;
        }
    }
    void Put(const void* p, size_t n) {
        if (n == 0)
            return;
        if (BYTE* d = Room(n)) {
            memcpy(d, p, n);
            m_size += n;
        }
    }
    // Length word (bytes) and the UTF-8 form of s.
    void PutUtf8(const char16_t* s, size_t units) {
        BYTE* d = Room(4 + 3 * units);
        if (d == nullptr)
            return;
        size_t n = treeval_detail::Utf16ToUtf8(s, units, reinterpret_cast<char*>(d + 4));
        if (n > UINT32_MAX) {
            Fail();
            return;
        }
        Store32(d, static_cast<DWORD>(n));
        m_size += 4 + n;
    }

    // A node's version, name, id and flags, written into one reserved run.
    template <bool Wide> void PutHead(const char16_t* name, size_t units, DWORD id, DWORD flags) {
        if (name == nullptr)
            units = 0;
        if (Wide && units > UINT32_MAX / 2) {
            Fail();
            return;
        }
        BYTE* d = Room(16 + (Wide ? 2 : 3) * units);
        if (d == nullptr)
            return;
        size_t n;
        if constexpr (Wide) {
            n = units * 2;
            Store32(d + 4, static_cast<DWORD>(units));
            if (n != 0)
                memcpy(d + 8, name, n);
        } else {
            n = units == 0
                    ? 0
                    : treeval_detail::Utf16ToUtf8(name, units, reinterpret_cast<char*>(d + 8));
            if (n > UINT32_MAX) {
                Fail();
                return;
            }
            Store32(d + 4, static_cast<DWORD>(n));
        }
        Store32(d, kVersion);
        Store32(d + 8 + n, id);
        Store32(d + 12 + n, flags);
        m_size += 16 + n;
    }

private:
    bool Grow(size_t n) {
        // Messages are at most 4 GiB; past that the length word cannot say it.
        if (m_size + n > (size_t{1} << 32)) {
            m_ok = false;
            return false;
        }
        size_t capacity = m_capacity ? m_capacity : 4096;
        while (capacity - m_size < n)
            capacity *= 2;
        void* p = realloc(m_data, capacity);
        if (p == nullptr) {
            m_ok = false;
            return false;
        }
        m_data = static_cast<BYTE*>(p);
        m_capacity = capacity;
        return true;
    }

    BYTE* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
    bool m_ok = true;
};

// Writes through a CMemStream or CWMemStream; remembers the first failure.
template <class S> class StreamSink {
public:
    explicit StreamSink(S& s) : m_s(s) {}
    bool Ok() const { return m_ok; }
    void Fail() { m_ok = false; }
    void Put32(DWORD v) {
        BYTE b[4];
        Store32(b, v);
        Put(b, 4);
    }
    void Put(const void* p, size_t n) {
        if (m_ok && n != 0 && (n > UINT32_MAX || !m_s.Write(p, static_cast<DWORD>(n))))
            m_ok = false;
    }
    void PutUtf8(const char16_t* s, size_t units) {
        size_t n = treeval_detail::Utf8Length(s, units);
        char small[512];
        char* buf = n <= sizeof small ? small : static_cast<char*>(malloc(n));
        if (buf == nullptr || n > UINT32_MAX) {
            m_ok = false;
        } else {
            treeval_detail::Utf16ToUtf8(s, units, buf);
            Put32(static_cast<DWORD>(n));
            Put(buf, n);
        }
        if (buf != small)
            free(buf);
    }

private:
    S& m_s;
    bool m_ok = true;
};

// A length-counted text: UTF-16 code units (wide) or UTF-8 bytes (narrow).
template <bool Wide, class Sink> void PutText(Sink& out, const char16_t* s, size_t units) {
    if constexpr (Wide) {
        if (units > UINT32_MAX / 2) {
            out.Fail();
            return;
        }
        out.Put32(static_cast<DWORD>(units));
        out.Put(s, units * 2);
    } else {
        out.PutUtf8(s, units);
    }
}

template <bool Wide, class Sink>
void PutHead(Sink& out, const char16_t* name, size_t units, DWORD id, DWORD flags) {
    out.Put32(kVersion);
    if (name != nullptr)
        PutText<Wide>(out, name, units);
    else
        out.Put32(0);
    out.Put32(id);
    out.Put32(flags);
}

template <bool Wide>
void PutHead(BufferSink& out, const char16_t* name, size_t units, DWORD id, DWORD flags) {
    out.PutHead<Wide>(name, units, id, flags);
}

template <bool Wide, class Sink> void WriteValue(const CValue* v, Sink& out) {
    const CValue::Data& d = Access::Data(v);
    BYTE syntax = v->GetSyntax();
    out.Put32(syntax);
    switch (syntax) {
    case PROP_SYNTAX_INT:
    case PROP_SYNTAX_UINT32:
    case PROP_SYNTAX_BOOLEAN:
        out.Put32(d.w.a);
        break;
    case PROP_SYNTAX_INT64:
    case PROP_SYNTAX_UINT64:
        out.Put32(d.w.a);
        out.Put32(d.w.b);
        break;
    case PROP_SYNTAX_BINARY:
        if (d.bin.data == nullptr) {
            out.Put32(0);
        } else if (d.bin.length == treeval_detail::kBorrowed) {
            out.Fail(); // borrowed bytes have no known length to write
        } else {
            out.Put32(d.bin.length);
            out.Put(d.bin.data, d.bin.length);
        }
        break;
    case PROP_SYNTAX_OCTETS:
        if (d.oct.text == nullptr)
            out.Put32(0);
        else
            PutText<Wide>(out, d.oct.text, d.oct.bytes / 2 - 1);
        break;
    case PROP_SYNTAX_IPADDR:
        for (BYTE b : d.ip)
            out.Put32(b);
        break;
    case PROP_SYNTAX_OID:
        if (d.oid.ids == nullptr) {
            out.Put32(0);
        } else {
            out.Put32(d.oid.count);
            out.Put(d.oid.ids, size_t{d.oid.count} * 4);
        }
        break;
    default:
        break;
    }
}

template <bool Wide, class Sink>
void WriteNode(const CProperty* node, Sink& out, const CRITICAL_SECTION* held) {
    NodeGuard g(node, held);
    PutHead<Wide>(out, Access::Name(node), Access::NameLength(node), Access::Id(node),
                  Access::Flags(node));
    if (const CValue* v = Access::Value(node))
        WriteValue<Wide>(v, out);
    else
        out.Put32(0);
    CProperty* const* children = Access::Children(node);
    DWORD n = Access::ChildCount(node);
    DWORD present = 0;
    for (DWORD i = 0; i < n; ++i)
        present += children[i] != nullptr;
    out.Put32(present);
    for (DWORD i = 0; i < n && out.Ok(); ++i)
        if (children[i])
            WriteNode<Wide>(children[i], out, g.Section());
}

// --- reading ---------------------------------------------------------------

// Reads from a bounded span; nothing is ever read past its end.
class Reader {
public:
    Reader(const BYTE* p, size_t n) : m_p(p), m_left(n) {}
    size_t Left() const { return m_left; }
    size_t Consumed(const BYTE* start) const { return static_cast<size_t>(m_p - start); }
    bool Get32(DWORD& v) {
        if (m_left < 4)
            return false;
        v = Load32(m_p);
        m_p += 4;
        m_left -= 4;
        return true;
    }
    const BYTE* Take(size_t n) {
        if (n > m_left)
            return nullptr;
        const BYTE* r = m_p;
        m_p += n;
        m_left -= n;
        return r;
    }

private:
    const BYTE* m_p;
    size_t m_left;
};

// Text is scanned 16 bytes at a time where the message has those bytes,
// and widened or copied in whole vectors that never pass the text's end.

// The length of the UTF-8 text at s (n bytes, avail readable) up to its
// first NUL; ascii tells whether every byte of it is below 0x80.
inline size_t ScanUtf8(const BYTE* s, size_t n, size_t avail, bool& ascii) {
    size_t m = 0;
    unsigned high = 0;
#ifdef __SSE2__
    while (m < n && avail - m >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + m));
        unsigned end =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        const unsigned h = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (n - m < 16)
            end |= 1u << (n - m);
        if (end != 0) {
            const unsigned k = static_cast<unsigned>(__builtin_ctz(end));
            ascii = (high | (h & ((1u << k) - 1))) == 0;
            return m + k;
        }
        high |= h;
        m += 16;
    }
#endif
    (void)avail;
    BYTE tail = 0;
    while (m < n && s[m] != 0)
        tail |= s[m++];
    ascii = high == 0 && tail < 0x80;
    return m;
}

// The length in code units of the UTF-16LE text at s (n units, avail
// readable units) up to its first NUL.
inline size_t ScanUtf16(const BYTE* s, size_t n, size_t avail) {
    size_t k = 0;
#ifdef __SSE2__
    while (k < n && avail - k >= 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * k));
        unsigned end =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, _mm_setzero_si128())));
        if (n - k < 8)
            end |= 1u << (2 * (n - k));
        if (end != 0)
            return k + static_cast<unsigned>(__builtin_ctz(end)) / 2;
        k += 8;
    }
#endif
    (void)avail;
    while (k < n && (s[2 * k] | s[2 * k + 1]) != 0)
        ++k;
    return k;
}

// Copies k code units at s into out.
inline void Copy16(const BYTE* s, size_t k, char16_t* out) {
    size_t i = 0;
#ifdef __SSE2__
    for (; k - i >= 8; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 2 * i)));
    // The rest in two stores that may overlap.
    const size_t r = k - i;
    if (r >= 4) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 2 * i));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 2 * (i + r - 4)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), a);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i + r - 4), b);
        return;
    }
#endif
    for (; i < k; ++i)
        memcpy(out + i, s + 2 * i, 2);
}

// Reads a length-counted text of n (already read) code units or bytes, cut
// at its first NUL as a stored text is, into the buffer that room(units)
// gives for a text of at most units code units and its terminator (null
// when out of memory); the count of code units, or false.
template <bool Wide, class Room> bool ReadTextInto(Reader& r, DWORD n, Room&& room, size_t& units) {
    if constexpr (Wide) {
        if (n > r.Left() / 2)
            return false;
        const BYTE* src = r.Take(size_t{n} * 2);
        const size_t avail = n + r.Left() / 2;
        const size_t k = ScanUtf16(src, n, avail);
        char16_t* out = room(k);
        if (out == nullptr)
            return false;
        Copy16(src, k, out);
        out[k] = 0;
        units = k;
    } else {
        const BYTE* src = r.Take(n);
        if (src == nullptr)
            return false;
        const size_t avail = n + r.Left();
        bool ascii;
        const size_t m = ScanUtf8(src, n, avail, ascii);
        // m bytes of UTF-8 never make more than m UTF-16 code units: one
        // pass converts into a buffer of that size.
        char16_t* out = room(m);
        if (out == nullptr)
            return false;
        size_t k = m;
        if (ascii)
            treeval_detail::Widen(src, m, out);
        else
            k = treeval_detail::Narrow8To16(src, m, out);
        out[k] = 0;
        units = k;
    }
    return true;
}

// The statistics of what a read made, added once when it ends.
using Counts = treeval_detail::StatCounts;

// A value's data block (counted by the caller).
inline void* NewValueData(size_t size) {
    // A zero-length copy still gets its own block, as CValue's own do.
    return treeval_detail::PoolNewBuffer(size);
}

// Reads a value's text into a new buffer; the statistic counts it as
// 2 * (units + 1) bytes.
template <bool Wide>
bool ReadText(Reader& r, DWORD n, char16_t*& text, DWORD& units, Counts& counts) {
    char16_t* out = nullptr;
    size_t k;
    auto room = [&](size_t most) {
        return out = static_cast<char16_t*>(treeval_detail::PoolNewBuffer(2 * (most + 1)));
    };
    if (!ReadTextInto<Wide>(r, n, room, k))
        return false;
    text = out;
    units = static_cast<DWORD>(k);
    counts.Add(treeval_detail::kStatValueDataBytes, static_cast<int64_t>(2 * (k + 1)));
    return true;
}

// Reads one value record into v, which is empty.
template <bool Wide> bool ReadValue(Reader& r, CValue* v, Counts& counts) {
    CValue::Data& d = Access::Data(v);
    DWORD word;
    if (!r.Get32(word))
        return false;
    BYTE syntax = static_cast<BYTE>(word);
    switch (syntax) {
    case PROP_SYNTAX_INT:
    case PROP_SYNTAX_UINT32:
        if (!r.Get32(d.w.a))
            return false;
        break;
    case PROP_SYNTAX_INT64:
    case PROP_SYNTAX_UINT64:
        if (!r.Get32(d.w.a) || !r.Get32(d.w.b))
            return false;
        break;
    case PROP_SYNTAX_BOOLEAN: {
        DWORD b;
        if (!r.Get32(b))
            return false;
        d.w.a = b != 0;
        // The read counts as a change of v's tree, or v was emptied.
        Access::SetCtlType(v, 1);
        break;
    }
    case PROP_SYNTAX_BINARY: {
        DWORD n;
        const BYTE* src;
        if (!r.Get32(n) || (src = r.Take(n)) == nullptr)
            return false;
        auto* data = static_cast<BYTE*>(NewValueData(n));
        if (data == nullptr)
            return false;
        counts.Add(treeval_detail::kStatValueDataBytes, n);
        memcpy(data, src, n);
        d.bin.data = data;
        d.bin.length = n;
        break;
    }
    case PROP_SYNTAX_OCTETS: {
        DWORD n, units;
        char16_t* text;
        if (!r.Get32(n) || !ReadText<Wide>(r, n, text, units, counts))
            return false;
        d.oct.text = text;
        d.oct.bytes = 2 * (units + 1);
        break;
    }
    case PROP_SYNTAX_IPADDR:
        for (BYTE& b : d.ip) {
            DWORD w;
            if (!r.Get32(w))
                return false;
            b = static_cast<BYTE>(w);
        }
        break;
    case PROP_SYNTAX_OID: {
        DWORD count;
        if (!r.Get32(count) || count > PROP_MAX_OID_LEN || size_t{count} * 4 > r.Left())
            return false;
        if (count > 0) {
            auto* ids = static_cast<DWORD*>(NewValueData(size_t{count} * 4));
            if (ids == nullptr)
                return false;
            counts.Add(treeval_detail::kStatValueDataBytes, int64_t{count} * 4);
            memcpy(ids, r.Take(size_t{count} * 4), size_t{count} * 4);
            d.oid.ids = ids;
            d.oid.count = count;
        }
        break;
    }
    default:
        syntax = PROP_SYNTAX_NULL; // unknown codes read as a null value
        break;
    }
    Access::SetSyntax(v, syntax);
    return true;
}

// Reads a node's name of n (already read) units or bytes into the node; a
// fresh node's name is counted here.
template <bool Wide, bool Fresh>
bool ReadName(Reader& r, CProperty* node, DWORD n, Counts& counts) {
    char16_t* out = nullptr;
    size_t k;
    auto room = [&](size_t most) {
        if constexpr (Fresh)
            return out = Access::FreshNameRoom(node, most);
        else
            return out = Access::NameRoom(node, most);
    };
    if (!ReadTextInto<Wide>(r, n, room, k))
        return false;
    if constexpr (Fresh) {
        Access::SetFreshName(node, out, static_cast<DWORD>(k));
        counts.Add(treeval_detail::kStatNameBytes, 2 * (static_cast<int64_t>(k) + 1));
    } else {
        Access::SetName(node, out, static_cast<DWORD>(k));
    }
    return true;
}

// A new child for a node being read: a pool node made in place (counted
// here), else one from new.
inline CProperty* NewFreshChild(CRITICAL_SECTION* lock, uintptr_t tree, Counts& counts) {
    if (void* block = treeval_detail::PoolNewNode()) {
        counts.Add(treeval_detail::kStatNodes, 1);
        counts.Add(treeval_detail::kStatValues, 1);
        return Access::MakeFresh(block, lock, tree);
    }
    CProperty* c = Access::NewChild(lock, reinterpret_cast<treeval_detail::TreeMark*>(tree));
    if (c != nullptr)
        Access::MakeValue(c);
    return c;
}

template <bool Wide>
bool ReadChildren(Reader& r, CProperty* node, DWORD count, DWORD depth, CRITICAL_SECTION* lock,
                  uintptr_t tree, Counts& counts);

// Reads a node record into node, whose section (lock) the caller holds. A
// fresh node comes from NewFreshChild: no name, no children, an empty value.
// Otherwise it is the root, which may hold a name and a value already.
template <bool Wide, bool Fresh>
bool ReadRecord(Reader& r, CProperty* node, DWORD depth, CRITICAL_SECTION* lock, uintptr_t tree,
                Counts& counts) {
    DWORD version, nameLength, id, flags, count;
    if (!r.Get32(version) || version != kVersion || !r.Get32(nameLength))
        return false;
    if (nameLength != 0 && !ReadName<Wide, Fresh>(r, node, nameLength, counts))
        return false;
    if (!r.Get32(id) || !r.Get32(flags))
        return false;
    Access::SetIdFlags(node, id, flags);
    CValue* const value = Fresh ? Access::ValueIn(node) : Access::FreshValue(node);
    if (!ReadValue<Wide>(r, value, counts) || !r.Get32(count))
        return false;
    if (count == 0)
        return true;
    return ReadChildren<Wide>(r, node, count, depth, lock, tree, counts);
}

// Reads count children of node, whose section (lock) the caller holds.
template <bool Wide>
bool ReadChildren(Reader& r, CProperty* node, DWORD count, DWORD depth, CRITICAL_SECTION* lock,
                  uintptr_t tree, Counts& counts) {
    // Every child needs at least a minimal record; refuse counts the
    // payload cannot hold before anything is allocated for them.
    if (depth >= PROP_MAX_DECODE_DEPTH || count > r.Left() / kMinNodeRecord)
        return false;
    if (!Access::Reserve(node, count))
        return false;
    for (DWORD i = 0; i < count; ++i) {
        CProperty* child = NewFreshChild(lock, tree, counts);
        if (child == nullptr)
            return false;
        Access::AppendReserved(node, child);
        if (!ReadRecord<Wide, true>(r, child, depth + 1, lock, tree, counts))
            return false;
    }
    return true;
}

// Reads the root's record into the root, whose section the caller holds;
// the children take that section.
template <bool Wide> bool ReadRoot(Reader& r, CProperty* node, treeval_detail::TreeMark* tree) {
    Counts counts;
    return ReadRecord<Wide, false>(r, node, 0, Access::LockOf(node),
                                   reinterpret_cast<uintptr_t>(tree), counts);
}

template <bool Wide, class S> int WriteNodeTo(const CProperty* node, S& stream) {
    StreamSink<S> out(stream);
    WriteNode<Wide>(node, out, nullptr);
    return out.Ok() ? 1 : 0;
}

template <bool Wide, class S> int WriteValueTo(const CValue* v, S& stream) {
    StreamSink<S> out(stream);
    WriteValue<Wide>(v, out);
    return out.Ok() ? 1 : 0;
}

// Reads from the stream's cursor up to its size, then moves the cursor past
// what was read.
template <class S, class F> int ReadFrom(S& stream, F&& read) {
    if (Access::Buffer(stream) == nullptr)
        return 0;
    DWORD position = Access::Position(stream);
    const BYTE* start = Access::Buffer(stream) + position;
    Reader r(start, Access::Size(stream) - position);
    bool ok = read(r);
    Access::Position(stream) = position + static_cast<DWORD>(r.Consumed(start));
    return ok ? 1 : 0;
}

// Reads a tree into root (its new children join root's tree), counted as one
// change of that tree.
template <bool Wide> bool ReadTree(Reader& r, CProperty* root) {
    NodeGuard g(root);
    const bool ok = ReadRoot<Wide>(r, root, treeval_detail::ResolveTree(root));
    treeval_detail::Touch(root);
    return ok;
}

} // namespace

// What CommonConstructor and MakeValue make of a pool node, less the
// statistics and the span lookup: the reader knows the block is a node's.
CProperty::CProperty(Fresh, CRITICAL_SECTION* lock, DWORD_PTR tree) noexcept {
    Access::InitFields(this, lock, kPooledSignature);
    ::new (static_cast<void*>(m_value)) CValue(CValue::InNode{});
    m_lRefCount.store(1, std::memory_order_relaxed);
    m_tree.store(tree, std::memory_order_relaxed);
    Access::HeaderOf(this)->store(reinterpret_cast<uintptr_t>(lock) | treeval_detail::kLiveBit |
                                      treeval_detail::kValueLiveBit,
                                  std::memory_order_release);
}

int CProperty::operator>>(CMemStream& stream) const {
    return WriteNodeTo<false>(this, stream);
}
int CProperty::operator>>(CWMemStream& stream) const {
    return WriteNodeTo<true>(this, stream);
}

int CProperty::operator<<(CMemStream& stream) {
    return ReadFrom(stream, [&](Reader& r) { return ReadTree<false>(r, this); });
}

int CProperty::operator<<(CWMemStream& stream) {
    return ReadFrom(stream, [&](Reader& r) { return ReadTree<true>(r, this); });
}

int CValue::operator>>(CMemStream& stream) const {
    return WriteValueTo<false>(this, stream);
}
int CValue::operator>>(CWMemStream& stream) const {
    return WriteValueTo<true>(this, stream);
}

int CValue::operator<<(CMemStream& stream) {
    Empty();
    Counts counts;
    return ReadFrom(stream, [&](Reader& r) { return ReadValue<false>(r, this, counts); });
}

int CValue::operator<<(CWMemStream& stream) {
    Empty();
    Counts counts;
    return ReadFrom(stream, [&](Reader& r) { return ReadValue<true>(r, this, counts); });
}

int CProperty::Encode(const CProperty* root, BYTE*& buffer, DWORD& length, int wide) {
    if (root == nullptr)
        return 0;
    BufferSink out;
    if (out.Room(8) == nullptr)
        return 0;
    out.Commit(8);
    if (wide == 1)
        WriteNode<true>(root, out, nullptr);
    else
        WriteNode<false>(root, out, nullptr);
    // Every write is checked: a message that could not be written in full
    // is a failure, never a shorter message.
    if (!out.Ok() || out.Size() > UINT32_MAX)
        return 0;
    Store32(out.Data(), wide == 1 ? PROP_MAGIC_WIDE : PROP_MAGIC_NARROW);
    Store32(out.Data() + 4, static_cast<DWORD>(out.Size() - 8));
    length = static_cast<DWORD>(out.Size());
    buffer = out.Release();
    return 1;
}

int CProperty::Decode(CProperty* root, const void* buffer, DWORD length, DWORD& rest, int) {
    if (length < 8)
        return PROP_DECODE_MORE;
    if (root == nullptr || buffer == nullptr)
        return PROP_DECODE_BAD;
    auto* bytes = static_cast<const BYTE*>(buffer);
    DWORD magic = Load32(bytes);
    DWORD n = Load32(bytes + 4);
    if (magic != PROP_MAGIC_NARROW && magic != PROP_MAGIC_WIDE)
        return PROP_DECODE_BAD;
    if (n > length - 8)
        return PROP_DECODE_MORE;
    rest = length - 8 - n;
    Reader r(bytes + 8, n);
    bool ok = magic == PROP_MAGIC_WIDE ? ReadTree<true>(r, root) : ReadTree<false>(r, root);
    return ok ? PROP_DECODE_DONE : PROP_DECODE_BAD;
}
