// Object records from and to the property trees' own byte encoding. A tree
// is encoded (or decoded) in one call that takes its lock once; going node
// by node through the public calls costs a lock, a liveness check and often
// a copy per call, which dominated loading and saving large maps. The bytes
// written and the trees built are the same as the node-by-node forms in
// mapfile.cpp, which remain for what these cannot express.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "maps/mapfile.h"
#include "maps/mapobject.h"
#include "maps/submap.h"
#include "treeval/property.h"

using plat::BYTE;
using plat::CArchive;
using plat::DWORD;

namespace {

constexpr DWORD kNodeVersion = 0x10000;
// The most a record buffer keeps from one record to the next.
constexpr size_t kKeptBytes = 1024 * 1024;

inline DWORD Load32(const BYTE* p) {
    DWORD v;
    memcpy(&v, p, 4);
    return v;
}

// A bounded reader over an encoded tree.
class EncodedReader {
public:
    EncodedReader(const BYTE* p, size_t n) : m_p(p), m_left(n) {}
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

// The record's bytes, built in memory and handed to the archive at once.
// Writes go through a raw cursor; room is made before each node's fixed
// part and before each text, never per word.
class RecordOut {
public:
    explicit RecordOut(std::string& buffer, size_t expect) : m_s(buffer) {
        if (m_s.size() < expect)
            m_s.resize(expect);
        m_p = m_s.data();
        m_end = m_p + m_s.size();
    }
    size_t Size() const { return static_cast<size_t>(m_p - m_s.data()); }
    // Room for n more bytes.
    void Room(size_t n) {
        if (static_cast<size_t>(m_end - m_p) >= n)
            return;
        const size_t at = Size();
        m_s.resize(std::max(m_s.size() * 2, at + n));
        m_p = m_s.data() + at;
        m_end = m_s.data() + m_s.size();
    }
    // Within room already made.
    void Put32(DWORD v) {
        memcpy(m_p, &v, 4);
        m_p += 4;
    }
    // A text's length in the archive's narrow form (room for 7 made).
    void PutLength(size_t n) {
        if (n < 0xFF) {
            *m_p++ = static_cast<char>(n);
        } else if (n < 0xFFFE) {
            m_p[0] = '\xFF';
            m_p[1] = static_cast<char>(n & 0xFF);
            m_p[2] = static_cast<char>(n >> 8);
            m_p += 3;
        } else {
            memcpy(m_p, "\xFF\xFF\xFF", 3);
            m_p += 3;
            Put32(static_cast<DWORD>(n));
        }
    }
    // A text in the archive's narrow form; like a C string it ends at its
    // first NUL.
    void PutText(const char* text, size_t n) {
        if (const void* nul = memchr(text, 0, n))
            n = static_cast<size_t>(static_cast<const char*>(nul) - text);
        Room(7 + n);
        PutLength(n);
        memcpy(m_p, text, n);
        m_p += n;
    }
    void PutText(const std::string& s) { PutText(s.data(), s.size()); }
    // A UTF-16LE text of units code units (at an even offset of the
    // encoding), as the platform converts it to UTF-8 and ending at its first
    // NUL. ASCII, the usual case, is narrowed in place.
    void PutWideText(const BYTE* text, size_t units) {
        Room(7 + 3 * units);
        char* const at = m_p;
        size_t n = 0;
#ifdef __SSE2__
        // Eight units at a time while they are ASCII and not NUL.
        while (n + 8 <= units) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + 2 * n));
            const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
            const __m128i nul = _mm_cmpeq_epi16(v, _mm_setzero_si128());
            if (_mm_movemask_epi8(_mm_or_si128(
                    _mm_xor_si128(_mm_cmpeq_epi16(high, _mm_setzero_si128()), _mm_set1_epi8(-1)),
                    nul)) != 0)
                break;
            _mm_storel_epi64(reinterpret_cast<__m128i*>(at + 7 + n), _mm_packus_epi16(v, v));
            n += 8;
        }
#endif
        for (; n < units; ++n) {
            char16_t c;
            memcpy(&c, text + 2 * n, 2);
            if (c == 0 || c >= 0x80)
                break;
            at[7 + n] = static_cast<char>(c);
        }
        if (n < units && (text[2 * n] | text[2 * n + 1]) != 0) {
            // Not ASCII: the platform's converter, as the narrow encoding uses.
            thread_local std::u16string wide;
            wide.resize(units);
            memcpy(wide.data(), text, 2 * units);
            const size_t bytes = plat::Utf16ToUtf8(wide.data(), units, at + 7);
            const void* nul = memchr(at + 7, 0, bytes);
            n = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - (at + 7))
                               : bytes;
        }
        PutLength(n);
        memmove(m_p, at + 7, n);
        m_p += n;
    }

private:
    std::string& m_s;
    char* m_p;
    char* m_end;
};

// Turns one encoded tree (UTF-16 texts) into its object record. What the
// encoding does not say (whether an empty name is a name at all, the text
// form of addresses and identifiers) is asked of the node itself, found by
// its path.
class RecordWriter {
public:
    RecordWriter(const CProperty* root, EncodedReader& in, RecordOut& out, std::vector<DWORD>& path)
        : m_root(root), m_in(in), m_out(out), m_path(path) {
        m_path.clear();
    }

    bool Object() {
        DWORD id = 0, count = 0;
        if (!Header(id) || !SkipValue() || !m_in.Get32(count))
            return false;
        m_out.Room(8);
        m_out.Put32(id);
        m_out.Put32(count);
        return Children(count);
    }

private:
    // Version, name, id and flags of a node; the name is skipped.
    bool Header(DWORD& id, DWORD* flags = nullptr, const BYTE** name = nullptr,
                DWORD* nameLength = nullptr) {
        DWORD version = 0, n = 0, f = 0;
        if (!m_in.Get32(version) || version != kNodeVersion || !m_in.Get32(n) || n > 0x7FFFFFFF)
            return false;
        const BYTE* text = m_in.Take(size_t{n} * 2);
        if (text == nullptr || !m_in.Get32(id) || !m_in.Get32(f))
            return false;
        if (flags != nullptr)
            *flags = f;
        if (name != nullptr)
            *name = text;
        if (nameLength != nullptr)
            *nameLength = n;
        return true;
    }

    bool SkipValue() {
        DWORD syntax = 0, n = 0;
        if (!m_in.Get32(syntax))
            return false;
        switch (syntax) {
        case PROP_SYNTAX_INT:
        case PROP_SYNTAX_UINT32:
        case PROP_SYNTAX_BOOLEAN:
            return m_in.Take(4) != nullptr;
        case PROP_SYNTAX_INT64:
        case PROP_SYNTAX_UINT64:
            return m_in.Take(8) != nullptr;
        case PROP_SYNTAX_BINARY:
            return m_in.Get32(n) && m_in.Take(n) != nullptr;
        case PROP_SYNTAX_OCTETS:
            return m_in.Get32(n) && n <= 0x7FFFFFFF && m_in.Take(size_t{n} * 2) != nullptr;
        case PROP_SYNTAX_IPADDR:
            return m_in.Take(16) != nullptr;
        case PROP_SYNTAX_OID:
            return m_in.Get32(n) && n <= 0x3FFFFFFF && m_in.Take(size_t{n} * 4) != nullptr;
        default:
            return true;
        }
    }

    bool Children(DWORD count) {
        for (DWORD i = 0; i < count; ++i) {
            m_path.push_back(i);
            if (!Node())
                return false;
            m_path.pop_back();
        }
        return true;
    }

    // The node at the current path, asked for what the encoding leaves out.
    const CProperty* Current() const {
        return m_root->GetProperty(m_path.data(), static_cast<DWORD>(m_path.size()));
    }

    bool Node() {
        DWORD id = 0, flags = 0, nameLength = 0;
        const BYTE* name = nullptr;
        if (!Header(id, &flags, &name, &nameLength))
            return false;
        // id, flags, has-name; syntax, a 32-bit value and the child count
        m_out.Room(24);
        m_out.Put32(id);
        m_out.Put32(flags);
        if (nameLength != 0) {
            m_out.Put32(1);
            m_out.PutWideText(name, nameLength);
        } else if (!EmptyName()) {
            m_out.Put32(0);
        }
        DWORD syntax = 0, a = 0, n = 0;
        if (!m_in.Get32(syntax))
            return false;
        m_out.Room(12);
        m_out.Put32(syntax);
        switch (syntax) {
        case PROP_SYNTAX_INT:
        case PROP_SYNTAX_UINT32:
        case PROP_SYNTAX_BOOLEAN:
            if (!m_in.Get32(a))
                return false;
            m_out.Put32(a);
            break;
        case PROP_SYNTAX_INT64:
        case PROP_SYNTAX_UINT64:
            // The format keeps the low 32 bits only.
            if (!m_in.Get32(a) || m_in.Take(4) == nullptr)
                return false;
            m_out.Put32(a);
            break;
        case PROP_SYNTAX_BINARY:
            if (!m_in.Get32(n) || m_in.Take(n) == nullptr)
                return false;
            break;
        case PROP_SYNTAX_OCTETS: {
            const BYTE* text = nullptr;
            if (!m_in.Get32(n) || n > 0x7FFFFFFF || (text = m_in.Take(size_t{n} * 2)) == nullptr)
                return false;
            m_out.PutWideText(text, n);
            break;
        }
        case PROP_SYNTAX_IPADDR:
        case PROP_SYNTAX_OID: {
            if (syntax == PROP_SYNTAX_IPADDR
                    ? m_in.Take(16) == nullptr
                    : !m_in.Get32(n) || n > 0x3FFFFFFF || m_in.Take(size_t{n} * 4) == nullptr)
                return false;
            const CProperty* node = Current();
            if (node == nullptr)
                return false;
            char* text = nullptr;
            std::string s;
            if (node->GetValueAsString(text) && text != nullptr)
                s = text;
            CProperty::FreeDescriptor(text);
            m_out.PutText(s);
            break;
        }
        default: // null: nothing
            break;
        }
        DWORD count = 0;
        if (!m_in.Get32(count))
            return false;
        m_out.Room(4);
        m_out.Put32(count);
        return Children(count);
    }

    // Writes has-name and the name for a node whose encoded name is empty,
    // when the node has an empty name rather than none; false when it has none.
    bool EmptyName() {
        // One search of the whole tree says whether any node has an empty
        // name; only then are nodes looked up one by one.
        if (m_emptyNames < 0)
            m_emptyNames = m_root->Find(u"") != nullptr ? 1 : 0;
        if (m_emptyNames == 0)
            return false;
        const CProperty* node = Current();
        char* text = nullptr;
        if (node == nullptr || !node->GetName(text) || text == nullptr)
            return false;
        m_out.Room(4);
        m_out.Put32(1);
        m_out.PutText(text, strlen(text));
        CProperty::FreeDescriptor(text);
        return true;
    }

    const CProperty* m_root;
    EncodedReader& m_in;
    RecordOut& m_out;
    std::vector<DWORD>& m_path; // of the node being written
    int m_emptyNames = -1;      // not yet known
};

} // namespace

const std::string* MakeObjectRecord(const CProperty* root, size_t& size) {
    if (root == nullptr)
        return nullptr;
    thread_local std::string buffer;
    thread_local std::vector<DWORD> path;
    if (buffer.capacity() > kKeptBytes)
        std::string().swap(buffer);
    BYTE* encoded = nullptr;
    DWORD length = 0;
    bool done = false;
    // The wide form: names and texts are copied, not converted, by the
    // encoder; the record's UTF-8 is made here, in the same pass that reads
    // the encoding.
    if (CProperty::Encode(root, encoded, length, 1) == 1 && encoded != nullptr && length >= 8) {
        // The record is about the encoding's size (words it drops, texts
        // half as long), but an identifier's text can be longer.
        RecordOut out(buffer, length);
        EncodedReader in(encoded + 8, length - 8);
        done = RecordWriter(root, in, out, path).Object();
        size = out.Size();
    }
    CProperty::FreeDescriptor(encoded);
    return done ? &buffer : nullptr;
}

int WriteObjectRecord(CArchive& ar, const CProperty* root) {
    if (root == nullptr)
        return 0;
    size_t size = 0;
    if (const std::string* record = MakeObjectRecord(root, size))
        return ar.Write(record->data(), static_cast<plat::UINT>(size)) && ar.IsOk() ? 1 : 0;
    // A tree the encoding cannot hold (borrowed bytes, say) goes node by node.
    return WriteObjectRecordByNodes(ar, root);
}

namespace {

// Where a record's bytes come from. Both sources give the same results: a
// read that runs out of bytes ends the record as the data would
// (endOfData); only a failing file makes it bad data.

// The archive itself, value by value.
class ArchiveSource {
public:
    ArchiveSource(CArchive& ar, plat::ULONGLONG end, std::string& text)
        : m_ar(ar), m_end(end), m_text(text) {}
    // n words at once.
    bool Words(DWORD* words, plat::UINT n) {
        if (m_ar.Read(words, 4 * n) == 4 * n)
            return true;
        if (m_ar.IsOk()) {
            // The data ended inside them: the archive says so as a word
            // read there would.
            DWORD past = 0;
            m_ar >> past;
        }
        return false;
    }
    bool Text(const char*& s, size_t& n) {
        m_ar >> m_text;
        s = m_text.data();
        n = m_text.size();
        return m_ar.IsOk();
    }
    plat::ULONGLONG Left() { return ArchiveBytesLeft(m_ar, m_end); }
    bool Ok() const { return m_ar.IsOk(); }
    RecordRead Failure() const {
        return m_ar.GetError() == CArchive::endOfFile || m_ar.GetError() == CArchive::truncated
                   ? RecordRead::endOfData
                   : RecordRead::badData;
    }

private:
    CArchive& m_ar;
    plat::ULONGLONG m_end;
    std::string& m_text;
};

// Bytes already in memory, [p, e), with more bytes still in the file after
// e. A read that needs bytes past e while the file has more says so
// (Short()), and the record is read again once they are there.
class MemorySource {
public:
    MemorySource(const BYTE* p, const BYTE* e, plat::ULONGLONG beyond, bool fileFailed,
                 std::string& wide)
        : m_p(p), m_e(e), m_beyond(beyond), m_fileFailed(fileFailed), m_wide(wide) {}
    bool Words(DWORD* words, plat::UINT n) {
        if (static_cast<size_t>(m_e - m_p) < 4 * size_t{n})
            return Ran();
        memcpy(words, m_p, 4 * size_t{n});
        m_p += 4 * size_t{n};
        return true;
    }
    // A text in the archive's form (see CArchive): a narrow one in place, a
    // wide one converted to UTF-8.
    bool Text(const char*& s, size_t& n) {
        bool wide = false;
        size_t length = 0;
        for (;;) {
            if (m_p == m_e)
                return Ran();
            if (*m_p < 0xFF) {
                length = *m_p++;
                break;
            }
            if (m_e - m_p < 3)
                return Ran();
            const DWORD word = static_cast<DWORD>(m_p[1]) | static_cast<DWORD>(m_p[2]) << 8;
            if (word == 0xFFFE) {
                if (wide) { // a second marker: no text has that form
                    m_ended = true;
                    return false;
                }
                wide = true;
                m_p += 3;
                continue;
            }
            if (word < 0xFFFF) {
                length = word;
                m_p += 3;
                break;
            }
            if (m_e - m_p < 7)
                return Ran();
            length = Load32(m_p + 3);
            m_p += 7;
            break;
        }
        const size_t bytes = wide ? 2 * length : length;
        if (static_cast<size_t>(m_e - m_p) < bytes)
            return Ran();
        if (!wide) {
            s = reinterpret_cast<const char*>(m_p);
            n = length;
        } else {
            std::u16string units(length, u'\0');
            for (size_t i = 0; i < length; ++i)
                units[i] = static_cast<char16_t>(m_p[2 * i] | m_p[2 * i + 1] << 8);
            m_wide = plat::Utf16ToUtf8(units);
            s = m_wide.data();
            n = m_wide.size();
        }
        m_p += bytes;
        return true;
    }
    plat::ULONGLONG Left() const { return static_cast<plat::ULONGLONG>(m_e - m_p) + m_beyond; }
    bool Ok() const { return true; }
    RecordRead Failure() const {
        return m_fileFailed && !m_ended ? RecordRead::badData : RecordRead::endOfData;
    }
    // The bytes in memory ran out while the file has more.
    bool Short() const { return m_short; }
    const BYTE* Cursor() const { return m_p; }

private:
    bool Ran() {
        if (m_beyond > 0)
            m_short = true;
        return false;
    }
    const BYTE* m_p;
    const BYTE* m_e;
    plat::ULONGLONG m_beyond;
    bool m_fileFailed;
    bool m_short = false;
    bool m_ended = false;
    std::string& m_wide;
};

// The encoding being made, written through a raw cursor into a text kept
// from one record to the next; room is made before each node and text.
class EncodingOut {
public:
    explicit EncodingOut(std::string& s) : m_s(s) {
        m_s.clear();
        m_p = m_e = m_s.data();
    }
    size_t Size() const { return static_cast<size_t>(m_p - m_s.data()); }
    void Room(size_t n) {
        if (static_cast<size_t>(m_e - m_p) < n)
            Grow(n);
    }
    void Put32(DWORD v) {
        memcpy(m_p, &v, 4);
        m_p += 4;
    }
    void PutBytes(const void* b, size_t n) {
        memcpy(m_p, b, n);
        m_p += n;
    }
    // The cursor with room for n more bytes, to write through and hand
    // back (Commit) before the next call that may make room.
    char* Reserve(size_t n) {
        Room(n);
        return m_p;
    }
    const char* Base() const { return m_s.data(); }
    void Commit(char* p) { m_p = p; }
    // The text is its exact size from here on.
    void Finish() { m_s.resize(Size()); }

private:
    void Grow(size_t n) {
        const size_t at = Size();
        m_s.resize(std::max(at + n, std::max<size_t>(512, 2 * m_s.size())));
        m_p = m_s.data() + at;
        m_e = m_s.data() + m_s.size();
    }
    std::string& m_s;
    char* m_p;
    char* m_e;
};

// Turns the property records of one object into the encoding of a tree, with
// the same checks and results as ReadPropertyRecord. What the encoding
// cannot say is done on the decoded nodes afterwards: a node without a value
// must have none (the decoder gives every node one), and addresses and
// identifiers are parsed from their text.
struct Fixup {
    size_t path; // into the paths
    DWORD depth;
    DWORD syntax;
    std::string text;
};

// The readers' containers, kept from one record to the next.
struct ReaderScratch {
    std::string out;
    std::vector<DWORD> paths;
    std::vector<Fixup> fixups;
    std::string text;
};

template <class Source> class RecordReader {
public:
    RecordReader(Source& in, ReaderScratch& scratch, RecordShape* shape)
        : m_in(in), m_out(scratch.out), m_paths(scratch.paths),
          m_fixups(scratch.fixups), m_shape(shape) {
        if (m_shape != nullptr) {
            m_shape->nodes.clear();
            m_shape->texts.clear();
            m_shape->partial = false;
        }
        m_paths.clear();
        m_fixups.clear();
    }

    // The children of a root node of that id.
    RecordRead Object(DWORD id, DWORD count) {
        m_out.Room(32);
        m_out.Put32(0); // magic and length, once known
        m_out.Put32(0);
        m_out.Put32(kNodeVersion);
        m_out.Put32(0); // no name
        m_out.Put32(id);
        m_out.Put32(2); // a new node's flags
        m_out.Put32(PROP_SYNTAX_NULL);
        m_out.Put32(count);
        for (DWORD i = 0; i < count; ++i) {
            m_path[0] = i;
            const RecordRead r = Node(1);
            if (r != RecordRead::ok)
                return r;
        }
        m_out.Finish();
        return RecordRead::ok;
    }

private:
    void PutText(const char* s, size_t n) {
        m_out.Room(4 + n);
        m_out.Put32(static_cast<DWORD>(n));
        m_out.PutBytes(s, n);
    }
    // For the node at depth.
    void AddFixup(DWORD depth, DWORD syntax, std::string text = std::string()) {
        const size_t at = m_paths.size();
        m_paths.insert(m_paths.end(), m_path, m_path + depth);
        m_fixups.push_back({at, depth, syntax, std::move(text)});
    }

    // A word at the local cursor. The encoding is written through a cursor
    // kept in a register between the points where the buffer may grow:
    // through the writer's own, each store of a byte would make the
    // compiler store and load that cursor again.
    static void Put(char*& p, DWORD v) {
        memcpy(p, &v, 4);
        p += 4;
    }

    RecordRead Node(DWORD depth) {
        if (depth >= PROP_MAX_DECODE_DEPTH)
            return RecordRead::badData;
        DWORD head[3];
        if (!m_in.Words(head, 3))
            return m_in.Failure();
        const DWORD id = head[0], flags = head[1], hasName = head[2];
        DWORD syntax = 0, count = 0;
        RecordShapeNode* shape = nullptr;
        size_t at = 0;
        // version, name length, id, flags, syntax, three value words, count
        char* p = m_out.Reserve(36);
        const char* base = m_out.Base();
        if (m_shape != nullptr) {
            at = m_shape->nodes.size();
            shape = &m_shape->nodes.emplace_back(RecordShapeNode{
                depth, id, flags, hasName, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<size_t>(p - base)});
        }
        Put(p, kNodeVersion);
        const char* text = nullptr;
        size_t length = 0;
        if (hasName == 1) {
            if (!m_in.Text(text, length))
                return m_in.Failure();
            if (shape != nullptr) {
                shape->name = static_cast<DWORD>(p - base + 4);
                shape->nameLength = static_cast<DWORD>(length);
            }
            m_out.Commit(p);
            // An empty name is still a name; the decoder reads a lone NUL as one.
            if (length == 0)
                PutText("", 1);
            else
                PutText(text, length);
            p = m_out.Reserve(36);
            base = m_out.Base();
        } else if (hasName != 0) {
            return RecordRead::badData;
        } else {
            Put(p, 0);
        }
        Put(p, id);
        Put(p, flags);
        if (!m_in.Words(&syntax, 1))
            return m_in.Failure();
        if (shape != nullptr) {
            shape->syntax = syntax;
            shape->value0 = static_cast<DWORD>(p - base);
        }
        switch (syntax) {
        case PROP_SYNTAX_INT:
        case PROP_SYNTAX_BOOLEAN:
        case PROP_SYNTAX_UINT32:
        case PROP_SYNTAX_INT64:
        case PROP_SYNTAX_UINT64: {
            DWORD w[2]; // the value and the child count
            if (!m_in.Words(w, 2))
                return m_in.Failure();
            count = w[1];
            Put(p, syntax);
            Put(p, w[0]);
            if (syntax == PROP_SYNTAX_INT64 || syntax == PROP_SYNTAX_UINT64)
                // Stored are the low 32 bits; a signed value is extended.
                Put(p, syntax == PROP_SYNTAX_INT64 && (w[0] & 0x80000000) != 0 ? 0xFFFFFFFF : 0);
            else if (shape != nullptr)
                shape->value = w[0];
            break;
        }
        case PROP_SYNTAX_OCTETS:
            if (!m_in.Text(text, length) || !m_in.Words(&count, 1))
                return m_in.Failure();
            Put(p, syntax);
            if (shape != nullptr) {
                shape->text = static_cast<DWORD>(p - base + 4);
                shape->textLength = static_cast<DWORD>(length);
            }
            m_out.Commit(p);
            PutText(text, length);
            p = m_out.Reserve(4);
            base = m_out.Base();
            break;
        case PROP_SYNTAX_IPADDR:
        case PROP_SYNTAX_OID:
            if (!m_in.Text(text, length))
                return m_in.Failure();
            if (shape != nullptr) {
                shape->text = static_cast<DWORD>(m_shape->texts.size());
                shape->textLength = static_cast<DWORD>(length);
                m_shape->texts.append(text, length);
            }
            AddFixup(depth, syntax, std::string(text, length));
            if (!m_in.Words(&count, 1))
                return m_in.Failure();
            Put(p, PROP_SYNTAX_NULL);
            break;
        case PROP_SYNTAX_NULL:
        case PROP_SYNTAX_BINARY:
            if (!m_in.Words(&count, 1))
                return m_in.Failure();
            Put(p, PROP_SYNTAX_NULL);
            AddFixup(depth, PROP_SYNTAX_NULL);
            break;
        default:
            return RecordRead::badData;
        }
        // A count the bytes left cannot hold ends the record as the data would.
        if (count > m_in.Left() / kMinPropertyRecord)
            return RecordRead::endOfData;
        if (m_shape != nullptr) { // the children's entries may have moved it
            m_shape->nodes[at].count = count;
            m_shape->nodes[at].value1 = static_cast<DWORD>(p - base);
        }
        Put(p, count);
        m_out.Commit(p);
        for (DWORD i = 0; i < count; ++i) {
            m_path[depth] = i;
            const RecordRead r = Node(depth + 1);
            if (r != RecordRead::ok)
                return r;
        }
        return m_in.Ok() ? RecordRead::ok : RecordRead::endOfData;
    }

    Source& m_in;
    EncodingOut m_out;
    // The path of the node being read: its first depth entries.
    DWORD m_path[PROP_MAX_DECODE_DEPTH];
    std::vector<DWORD>& m_paths; // of the nodes to mend, one after the other
    std::vector<Fixup>& m_fixups;
    RecordShape* m_shape;
};

// Decodes the encoding made into root and mends what it could not say; with
// fixed, the first fixed children only.
bool BuildTree(ReaderScratch& s, RecordShape* shape, CProperty* root, DWORD fixed) {
    DWORD rest = 0;
    size_t length = s.out.size();
    DWORD count = 0, total = 0;
    constexpr size_t kRootCount = 28, kLength = 4; // offsets in the encoding
    const DWORD magic = PROP_MAGIC_NARROW, encoded = static_cast<DWORD>(length - 8);
    memcpy(s.out.data(), &magic, 4);
    memcpy(s.out.data() + kLength, &encoded, 4);
    memcpy(&count, s.out.data() + kRootCount, 4);
    memcpy(&total, s.out.data() + kLength, 4);
    if (fixed < count && shape != nullptr) {
        // The encoding up to the first child left out, the counts saying
        // so; put back afterwards for the shape.
        DWORD seen = 0;
        for (const RecordShapeNode& n : shape->nodes)
            if (n.depth == 1 && seen++ == fixed) {
                length = n.start;
                break;
            }
        const DWORD shortened = static_cast<DWORD>(length - 8);
        memcpy(s.out.data() + kRootCount, &fixed, 4);
        memcpy(s.out.data() + kLength, &shortened, 4);
    }
    const bool decoded =
        length - 8 <= 0xFFFFFFFFull &&
        CProperty::Decode(root, s.out.data(), static_cast<DWORD>(length), rest) == PROP_DECODE_DONE;
    memcpy(s.out.data() + kRootCount, &count, 4);
    memcpy(s.out.data() + kLength, &total, 4);
    if (!decoded)
        return false;
    root->ClearValue();
    for (const Fixup& f : s.fixups) {
        if (s.paths[f.path] >= root->GetPropertyArraySize())
            break; // in what was left out, as all after it
        CProperty* node = root->GetProperty(s.paths.data() + f.path, f.depth);
        if (node == nullptr)
            return false;
        node->ClearValue();
        if (!f.text.empty())
            node->SetValueAsString(static_cast<int>(f.syntax), f.text.c_str());
    }
    return true;
}

// Builds the tree of a record read whole into scratch (see
// ReadObjectRecordChildren).
RecordRead FinishRecord(ReaderScratch& scratch, CProperty* root, DWORD count, RecordShape* shape) {
    DWORD fixed = 0xFFFFFFFF;
    if (shape != nullptr && shape->fixedOnly && shape->fixedOnly(*shape)) {
        fixed = MO_FIXED_COUNT;
        shape->partial = count > fixed;
    }
    {
        // The decode takes the tree's section once; the mending after it
        // asks node by node, re-entering it instead of taking it each time.
        // Nothing here waits for another thread.
        plat::CRITICAL_SECTION* section = root->GetCriticalSection();
        if (section != nullptr)
            plat::EnterCriticalSection(section);
        const bool built = BuildTree(scratch, shape, root, fixed);
        if (section != nullptr)
            plat::LeaveCriticalSection(section);
        if (!built)
            return RecordRead::badData;
    }
    // The names and texts the shape points at; the buffers change places,
    // so neither is allocated again for the next record.
    if (shape != nullptr)
        scratch.out.swap(shape->bytes);
    return RecordRead::ok;
}

ReaderScratch& Scratch() {
    thread_local ReaderScratch scratch;
    if (scratch.out.capacity() > kKeptBytes)
        std::string().swap(scratch.out);
    if (scratch.text.capacity() > kKeptBytes)
        std::string().swap(scratch.text);
    return scratch;
}

} // namespace

RecordRead ReadObjectRecordChildren(CArchive& ar, CProperty* root, DWORD count,
                                    plat::ULONGLONG end) {
    return ReadObjectRecordChildren(ar, root, count, end, nullptr);
}

RecordRead ReadObjectRecordChildren(CArchive& ar, CProperty* root, DWORD count, plat::ULONGLONG end,
                                    RecordShape* shape) {
    if (root == nullptr)
        return RecordRead::badData;
    if (end == 0 && ar.GetFile() != nullptr)
        end = ar.GetFile()->GetLength();
    ReaderScratch& scratch = Scratch();
    ArchiveSource in(ar, end, scratch.text);
    const RecordRead r =
        RecordReader<ArchiveSource>(in, scratch, shape).Object(root->GetId(), count);
    if (r != RecordRead::ok)
        return r;
    return FinishRecord(scratch, root, count, shape);
}

// --- records read from memory ---

namespace {
// The first window of a load, and the most a window keeps between loads.
constexpr size_t kFirstWindow = 256 * 1024;
constexpr size_t kKeptWindow = 4 * 1024 * 1024;
} // namespace

struct RecordInput::Window {
    std::string bytes; // its size is the window's
    bool inUse = false;
};

RecordInput::RecordInput(CArchive& ar, plat::ULONGLONG end) : m_ar(ar), m_end(end) {
    // The thread's window, kept from one load to the next (fresh memory
    // costs a page fault a page); a load inside a load gets its own.
    thread_local Window window;
    m_ownWindow = window.inUse;
    m_window = m_ownWindow ? new Window : &window;
    m_window->inUse = true;
    m_beyond = ArchiveBytesLeft(m_ar, m_end);
    m_position = m_ar.GetPosition();
    m_p = m_e = reinterpret_cast<const BYTE*>(m_window->bytes.data());
}

RecordInput::~RecordInput() {
    m_window->inUse = false;
    if (m_ownWindow)
        delete m_window;
    else if (m_window->bytes.capacity() > kKeptWindow)
        std::string().swap(m_window->bytes);
}

plat::ULONGLONG RecordInput::Position() const {
    return m_position;
}

bool RecordInput::Refill() {
    std::string& b = m_window->bytes;
    const size_t kept = static_cast<size_t>(m_e - m_p);
    const size_t from = static_cast<size_t>(m_p - reinterpret_cast<const BYTE*>(b.data()));
    if (b.size() < kFirstWindow || kept == b.size()) {
        // The first fill, or a record longer than the window: a larger one.
        const size_t size = std::max(kFirstWindow, 2 * b.size());
        if (from > 0)
            memmove(b.data(), b.data() + from, kept);
        b.resize(size);
    } else if (from > 0) {
        memmove(b.data(), b.data() + from, kept);
    }
    const size_t room = b.size() - kept;
    const plat::UINT want =
        static_cast<plat::UINT>(std::min<plat::ULONGLONG>({room, m_beyond, 0x40000000}));
    const plat::UINT got = want > 0 ? m_ar.Read(b.data() + kept, want) : 0;
    m_p = reinterpret_cast<const BYTE*>(b.data());
    m_e = m_p + kept + got;
    if (got < want) {
        // The file failed or ended early: what was read is all there is.
        m_beyond = 0;
        m_fileFailed = !m_ar.IsOk();
        return false;
    }
    m_beyond -= got;
    return got > 0;
}

int RecordInput::ReadObject(CProperty*& tree, plat::CRITICAL_SECTION* lock, RecordShape* shape) {
    tree = nullptr;
    ReaderScratch& scratch = Scratch();
    for (;;) {
        MemorySource in(m_p, m_e, m_beyond, m_fileFailed, scratch.text);
        DWORD id = 0, count = 0;
        int result = 1;
        RecordRead r = RecordRead::ok;
        if (!in.Words(&id, 1)) {
            result = 0;
        } else if (id == kEndOfRecords) {
            result = 3;
        } else if (!in.Words(&count, 1)) {
            result = -1;
        } else if (count == 0) {
            result = 2;
        } else if (count > in.Left() / kMinPropertyRecord) {
            result = -2;
        } else {
            r = RecordReader<MemorySource>(in, scratch, shape).Object(id, count);
            result = r == RecordRead::ok ? 1 : r == RecordRead::endOfData ? -2 : -3;
        }
        if (in.Short()) {
            // The record goes on past the bytes read: read it again with more.
            Refill();
            continue;
        }
        m_position += static_cast<plat::ULONGLONG>(in.Cursor() - m_p);
        m_p = in.Cursor();
        m_lastId = id;
        if (result != 1)
            return result;
        tree = new CProperty(lock);
        r = FinishRecord(scratch, tree, count, shape);
        if (r != RecordRead::ok) {
            delete tree;
            tree = nullptr;
            return -3;
        }
        return 1;
    }
}

bool StoredValue(const RecordShape& shape, size_t at, CProperty& into) {
    if (at >= shape.nodes.size())
        return false;
    const RecordShapeNode& n = shape.nodes[at];
    into.ClearValue();
    if (n.syntax == static_cast<DWORD>(PROP_SYNTAX_IPADDR) ||
        n.syntax == static_cast<DWORD>(PROP_SYNTAX_OID)) {
        // As the tree's mending sets them: from their text, if any.
        if (n.textLength == 0)
            return false;
        const std::string text = shape.texts.substr(n.text, n.textLength);
        into.SetValueAsString(static_cast<int>(n.syntax), text.c_str());
        return into.IsValueSet() != 0;
    }
    if (n.syntax == static_cast<DWORD>(PROP_SYNTAX_NULL) ||
        n.syntax == static_cast<DWORD>(PROP_SYNTAX_BINARY))
        return false;
    // The node alone, without name or children, through the same decoder.
    thread_local std::string one;
    one.clear();
    auto put = [](std::string& o, DWORD v) { o.append(reinterpret_cast<const char*>(&v), 4); };
    put(one, PROP_MAGIC_NARROW);
    put(one, 0); // length, below
    put(one, kNodeVersion);
    put(one, 0); // no name
    put(one, 0); // id
    put(one, 0); // flags
    one.append(shape.bytes, n.value0, n.value1 - n.value0);
    put(one, 0); // no children
    const DWORD length = static_cast<DWORD>(one.size() - 8);
    memcpy(one.data() + 4, &length, 4);
    DWORD rest = 0;
    return CProperty::Decode(&into, one.data(), static_cast<DWORD>(one.size()), rest) ==
               PROP_DECODE_DONE &&
           into.IsValueSet() != 0;
}
