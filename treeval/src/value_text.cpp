// CValue text forms: formatting, parsing, Serialize and the dotted
// identifier texts.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <malloc.h>

#include "internal.h"
#include "utf.h"

using namespace plat;

namespace {

// Turns values into text and text back into values. For output, one template, EmitText, picks the
// text by syntax and feeds it to a sink: TextBuf appends to a caller's heap buffer in char or
// char16_t, StreamOut to a CMemStream. HasTextForm is asked first, so a value without a text is
// refused before anything is written. For input, narrow text is widened first so that one UTF-16
// parser serves both; the result is built in a temporary value and copied over the target only
// once the whole parse has succeeded.
constexpr size_t kStep = 1024;

// The printf formats that value texts accept.
enum class Fmt { Bad, HexLower, HexUpper, Dec, Int64 };

template <class Ch> bool Equals(const Ch* s, const char* ascii) {
    // A shorter s stops the loop at its own zero, which differs from the character expected there,
    // so nothing past it is read.
    for (; *ascii; ++s, ++ascii)
        if (*s != static_cast<Ch>(*ascii))
            return false;
    return *s == 0;
}

// Only these exact spellings match: "%08x" is Bad, and callers then refuse. No format at all means
// "%x".
template <class Ch> Fmt ParseFormat(const Ch* f) {
    if (f == nullptr || Equals(f, "%x"))
        return Fmt::HexLower;
    if (Equals(f, "%X"))
        return Fmt::HexUpper;
    if (Equals(f, "%d"))
        return Fmt::Dec;
    if (Equals(f, "%I64i"))
        return Fmt::Int64;
    return Fmt::Bad;
}

// A growable heap text buffer written at a cursor counted in Ch units. Its
// capacity is that of the heap block; it grows in whole steps of 1024 bytes.
template <class Ch> class TextBuf {
public:
    // Both are references, so a moved block and an advanced cursor show in the caller's variables
    // at once, even when a later piece fails.
    TextBuf(Ch*& buffer, DWORD& cursor) : m_buf(buffer), m_cursor(cursor) {}

    // Room for units more Ch (and a terminator) at the cursor.
    bool Ensure(size_t units) {
        size_t need = (size_t{m_cursor} + units + 1) * sizeof(Ch);
        // The cursor is a DWORD, so a text of 4 GiB or more is refused instead of letting it wrap.
        if (need > UINT32_MAX)
            return false;
        size_t capacity = 0;
        if (m_buf == nullptr) {
            capacity = kStep;
        } else {
            // The caller passes no capacity, so the heap is asked; the buffer must therefore be
            // null or the start of a block from malloc or realloc.
            capacity = malloc_usable_size(m_buf);
            if (capacity >= need)
                return true;
        }
        // Rounds the shortfall up to whole steps: with 1024 bytes and a need of 3000, the missing
        // 1976 become 2048 and the block 3072. A new buffer gets here too when its first text is
        // longer than one step.
        if (capacity < need)
            capacity += (need - capacity + kStep - 1) / kStep * kStep;
        // With a null buffer this acts as malloc. On failure the old block stays valid and m_buf
        // still points to it.
        void* p = realloc(m_buf, capacity);
        if (p == nullptr)
            return false;
        m_buf = static_cast<Ch*>(p);
        return true;
    }
    // Take this only after Ensure, which may move the block.
    Ch* At() { return m_buf + m_cursor; }
    void Advance(size_t units) { m_cursor += static_cast<DWORD>(units); }
    // The cursor stays on the zero, so the next piece overwrites it and the texts join up.
    void Terminate() { m_buf[m_cursor] = 0; }

    bool Ascii(const char* s, size_t n) {
        if (!Ensure(n))
            return false;
        Ch* d = At();
        // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 in a UTF-16 buffer; a
        // signed char would widen to 0xFFE9.
        for (size_t i = 0; i < n; ++i)
            d[i] = static_cast<Ch>(static_cast<unsigned char>(s[i]));
        Advance(n);
        Terminate();
        return true;
    }
    bool Ascii(const char* s) { return Ascii(s, strlen(s)); }
    bool Text16(const char16_t* s, size_t n);
    // Raw bytes (head, then data); the cursor moves past them, rounded up to
    // whole units.
    bool Bytes(const void* head, size_t h, const void* data = nullptr, size_t n = 0) {
        // For UTF-16, a 5-byte head and 4 data bytes make 9 bytes, so 5 units.
        size_t units = (h + n + sizeof(Ch) - 1) / sizeof(Ch);
        if (!Ensure(units))
            return false;
        Ch* d = At();
        // This has to come before the copies, which then overwrite all of the last unit but its
        // unused byte.
        if (units)
            d[units - 1] = 0; // the odd byte of a UTF-16 unit is defined
        memcpy(d, head, h);
        if (n)
            memcpy(reinterpret_cast<char*>(d) + h, data, n);
        Advance(units);
        Terminate();
        return true;
    }

private:
    Ch*& m_buf;
    DWORD& m_cursor;
};

template <> bool TextBuf<char>::Text16(const char16_t* s, size_t n) {
    // Measured first, because one UTF-16 unit can take up to three bytes of UTF-8.
    size_t bytes = treeval_detail::Utf8Length(s, n);
    if (!Ensure(bytes))
        return false;
    Advance(treeval_detail::Utf16ToUtf8(s, n, At()));
    Terminate();
    return true;
}

template <> bool TextBuf<char16_t>::Text16(const char16_t* s, size_t n) {
    if (!Ensure(n))
        return false;
    // The units are copied unchanged, so unpaired surrogates stay as they are.
    memcpy(At(), s, n * 2);
    Advance(n);
    Terminate();
    return true;
}

// Writes into a CMemStream; no terminator.
class StreamOut {
public:
    // Has the same member names as TextBuf, because EmitText calls either one through its template
    // parameter.
    explicit StreamOut(CMemStream& s) : m_s(s) {}
    bool Ascii(const char* s, size_t n) { return m_s.Write(s, static_cast<DWORD>(n)) != 0; }
    bool Ascii(const char* s) { return Ascii(s, strlen(s)); }
    bool Text16(const char16_t* s, size_t n) {
        char small[256];
        size_t bytes = treeval_detail::Utf8Length(s, n);
        // No terminator is stored, so a text of exactly 256 bytes still fits the stack buffer.
        char* buf = bytes <= sizeof small ? small : static_cast<char*>(malloc(bytes));
        if (buf == nullptr)
            return false;
        treeval_detail::Utf16ToUtf8(s, n, buf);
        // Write takes a 32-bit count; a longer text fails here instead of being cut short by the
        // cast.
        bool ok = bytes <= UINT32_MAX && m_s.Write(buf, static_cast<DWORD>(bytes)) != 0;
        if (buf != small)
            free(buf);
        return ok;
    }
    bool Bytes(const void* head, size_t h, const void* data, size_t n) {
        return m_s.Write(head, static_cast<DWORD>(h)) &&
               (n == 0 || (n <= UINT32_MAX && m_s.Write(data, static_cast<DWORD>(n))));
    }

private:
    CMemStream& m_s;
};

// Formats the 32-bit word A or a whole 64-bit value by the format.
size_t FormatNumber(char* out, size_t size, Fmt fmt, const CValue::Data& d, BYTE syntax) {
    // The three 32-bit formats show this low word alone, even for a 64-bit value: 0x100000005
    // prints as "0x5" with "%x".
    DWORD a = d.w.a;
    switch (fmt) {
    case Fmt::HexLower:
        return static_cast<size_t>(snprintf(out, size, "0x%" PRIx32, a));
    case Fmt::HexUpper:
        return static_cast<size_t>(snprintf(out, size, "0x%" PRIX32, a));
    case Fmt::Dec:
        return static_cast<size_t>(snprintf(out, size, "%" PRId32, static_cast<int32_t>(a)));
    default: {
        // The 64-bit format shows the whole value of the 64-bit syntaxes.
        int64_t v;
        // The syntax decides how the word is extended: the bits 0xFFFFFFFF print as -1 for an INT
        // but as 4294967295 for a UINT32.
        if (syntax == PROP_SYNTAX_INT64 || syntax == PROP_SYNTAX_UINT64)
            v = static_cast<int64_t>((static_cast<uint64_t>(d.w.b) << 32) | a);
        else if (syntax == PROP_SYNTAX_INT)
            v = static_cast<int32_t>(a);
        else
            v = a;
        return static_cast<size_t>(snprintf(out, size, "%" PRId64, v));
    }
    }
}

// Borrowed bytes are refused because their length is unknown. Octets without a text pass, since
// they are shown as "null". The default case relies on PROP_SYNTAX_OID being the highest known
// syntax.
bool HasTextForm(const CValue::Data& d, BYTE syntax) {
    switch (syntax) {
    case PROP_SYNTAX_BINARY:
        return d.bin.data != nullptr && d.bin.length != treeval_detail::kBorrowed;
    case PROP_SYNTAX_OID:
        return d.oid.count > 0 && d.oid.ids != nullptr;
    default:
        return syntax <= PROP_SYNTAX_OID;
    }
}

// The text of a value into out. wideRules: an empty text shows as "null".
template <class Out>
bool EmitText(const CValue::Data& d, BYTE syntax, Fmt fmt, bool wideRules, Out& out) {
    // The longest text built here is a 64-bit minimum of 20 characters, so no snprintf result is
    // cut and its return value can serve as the length.
    char num[32];
    switch (syntax) {
    case PROP_SYNTAX_NULL:
        return out.Ascii("0", 1);
    case PROP_SYNTAX_INT:
    case PROP_SYNTAX_INT64:
    case PROP_SYNTAX_UINT32:
    case PROP_SYNTAX_UINT64:
        return out.Ascii(num, FormatNumber(num, sizeof num, fmt, d, syntax));
    case PROP_SYNTAX_BOOLEAN:
        return out.Ascii(d.w.a == 1 ? "True" : "False");
    case PROP_SYNTAX_BINARY: {
        // A binary value is a 0xFF byte, its length with the high byte first, then the raw bytes:
        // 300 bytes start with FF 00 00 01 2C. The data may hold zeros, so the cursor and not
        // strlen gives the end.
        BYTE head[5] = {0xFF, static_cast<BYTE>(d.bin.length >> 24),
                        static_cast<BYTE>(d.bin.length >> 16), static_cast<BYTE>(d.bin.length >> 8),
                        static_cast<BYTE>(d.bin.length)};
        return out.Bytes(head, 5, d.bin.data, d.bin.length);
    }
    case PROP_SYNTAX_OCTETS: {
        // A byte count of 2 is the terminator alone, an empty text.
        if (d.oct.text == nullptr || (wideRules && d.oct.bytes <= 2))
            return out.Ascii("null", 4);
        // The stored byte count includes the terminator: "ab" takes 6 bytes, and 6 / 2 - 1 gives 2
        // units.
        return out.Text16(d.oct.text, d.oct.bytes / 2 - 1);
    }
    case PROP_SYNTAX_IPADDR: {
        int n = snprintf(num, sizeof num, "%d.%d.%d.%d", d.ip[0], d.ip[1], d.ip[2], d.ip[3]);
        return out.Ascii(num, static_cast<size_t>(n));
    }
    case PROP_SYNTAX_OID:
        for (DWORD i = 0; i < d.oid.count; ++i) {
            // Only the first number goes without a dot, so {1, 3, 6} becomes "1.3.6".
            int n = snprintf(num, sizeof num, i ? ".%" PRIu32 : "%" PRIu32, d.oid.ids[i]);
            if (!out.Ascii(num, static_cast<size_t>(n)))
                return false;
        }
        return true;
    default:
        return false;
    }
}

template <class Ch>
int BufferText(const CValue::Data& d, BYTE syntax, Ch*& buffer, DWORD& cursor, Fmt fmt) {
    if (fmt == Fmt::Bad || !HasTextForm(d, syntax))
        return 0;
    TextBuf<Ch> out(buffer, cursor);
    // Makes sure there is a buffer and ends it at the cursor, so that if the value's text then
    // fails to fit, the caller still holds a terminated string.
    if (!out.Ensure(0))
        return 0;
    out.Terminate();
    return EmitText(d, syntax, fmt, sizeof(Ch) == 2, out) ? 1 : 0;
}

// Indexed by the syntax code, so the order must follow the PROP_SYNTAX_ values.
constexpr const char* kTypeNames[] = {"null",    "int",    "int64",  "uint32", "uint64",
                                      "boolean", "binary", "octets", "ipaddr", "oid"};

template <class Ch>
int SerializeTo(const CValue::Data& d, BYTE syntax, Ch*& buffer, DWORD& cursor) {
    // A null value succeeds without writing, so a buffer that came in null stays null.
    if (syntax == PROP_SYNTAX_NULL)
        return 1;
    if (syntax > PROP_SYNTAX_OID || !HasTextForm(d, syntax))
        return 0;
    TextBuf<Ch> out(buffer, cursor);
    const char* quote = syntax == PROP_SYNTAX_OCTETS ? "\"" : "";
    // An INT of 10 gives "\ttype int\n\tvalue 0xa\n". The chain stops at the first piece that
    // fails; the pieces before it stay in the buffer with the cursor after them.
    bool ok = out.Ascii("\ttype ") && out.Ascii(kTypeNames[syntax]) && out.Ascii("\n\tvalue ") &&
              out.Ascii(quote) && EmitText(d, syntax, Fmt::HexLower, sizeof(Ch) == 2, out) &&
              out.Ascii(quote) && out.Ascii("\n");
    return ok ? 1 : 0;
}

// --- parsing -------------------------------------------------------------

bool IsSpace(char16_t c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int DigitValue(char16_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Above every base used here, so any other character, the final zero included, ends a run of
    // digits.
    return 99;
}

// scanf "%i" (base 0) or "%d" (base 10): white space, a sign, digits. The
// number wraps modulo 2^64; the caller keeps the bits it stores.
bool ScanNumber(const char16_t*& p, int base, uint64_t& out, bool& negative) {
    // Works on a copy, so p moves only when a number was read.
    const char16_t* s = p;
    while (IsSpace(*s))
        ++s;
    negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    if (base == 0) {
        // The prefix counts only with a hex digit after it: "0xg" is read as an octal 0 that ends
        // before the x.
        if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X') && DigitValue(s[2]) < 16) {
            base = 16;
            s += 2;
        } else if (s[0] == '0') {
            // The 0 is not skipped, as it is a digit itself: "0" gives 0, "010" gives 8, and "08"
            // gives 0 and stops before the 8.
            base = 8;
        } else {
            base = 10;
        }
    }
    if (DigitValue(*s) >= base)
        return false;
    uint64_t v = 0;
    for (; DigitValue(*s) < base; ++s)
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(DigitValue(*s));
    // Negating modulo 2^64 keeps the low bits right for narrower types: "-1" becomes all ones,
    // whose low 32 bits are -1 as an int.
    out = negative ? 0 - v : v;
    // What follows the digits is left to the caller, so "12abc" reads as 12.
    p = s;
    return true;
}

// Only s is folded, so the pattern must be given in lower case.
bool EqualsNoCase(const char16_t* s, const char* ascii) {
    for (; *ascii; ++s, ++ascii) {
        char16_t c = *s;
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char16_t>(c - 'A' + 'a');
        if (c != static_cast<char16_t>(*ascii))
            return false;
    }
    return *s == 0;
}

// Holds a UTF-16 form of a narrow text for the length of a call. The text may point into the
// object itself, so it must not be copied.
struct Utf16Text {
    char16_t small[128];
    char16_t* text = nullptr;
    bool From(const char* s) {
        size_t n = strlen(s);
        size_t units = treeval_detail::Utf16Length(s, n);
        // Up to 127 units fit the array with their terminator; longer texts go to the heap.
        text = units < 128 ? small : static_cast<char16_t*>(malloc((units + 1) * 2));
        if (text == nullptr)
            return false;
        text[treeval_detail::Utf8ToUtf16(s, n, text)] = 0;
        return true;
    }
    ~Utf16Text() {
        // Before From, or after its malloc failed, text is null, which free accepts.
        if (text != small)
            free(text);
    }
};

} // namespace

int CValue::GetAsString(char*& buffer, DWORD& cursor, const char* format) const {
    return BufferText(m_u, m_bSyntax, buffer, cursor, ParseFormat(format));
}

int CValue::GetAsString(char16_t*& buffer, DWORD& cursor, const char16_t* format) const {
    return BufferText(m_u, m_bSyntax, buffer, cursor, ParseFormat(format));
}

int CValue::GetAsString(CMemStream& stream, const char* format) const {
    Fmt fmt = ParseFormat(format);
    if (fmt == Fmt::Bad || !HasTextForm(m_u, m_bSyntax))
        return 0;
    StreamOut out(stream);
    // A stream gets UTF-8 by the narrow rules, so an empty text writes no bytes where a UTF-16
    // buffer would get "null".
    return EmitText(m_u, m_bSyntax, fmt, false, out) ? 1 : 0;
}

int CValue::GetAsString(char*& text, size_t& length, const char*) const {
    // The format argument is ignored and numbers come out as for "%x". Starting from null makes a
    // fresh block, which the caller must release with free.
    char* buf = nullptr;
    DWORD cursor = 0;
    if (!GetAsString(buf, cursor, nullptr)) {
        // The buffer may already exist when writing the text into it fails.
        free(buf);
        return 0;
    }
    text = buf;
    // Counts the bytes without the terminator.
    length = cursor;
    return 1;
}

int CValue::Serialize(char*& buffer, DWORD& cursor) const {
    return SerializeTo(m_u, m_bSyntax, buffer, cursor);
}

int CValue::Serialize(char16_t*& buffer, DWORD& cursor) const {
    return SerializeTo(m_u, m_bSyntax, buffer, cursor);
}

int CValue::Write(char*& buffer, DWORD& cursor, const char* text) {
    return text && TextBuf<char>(buffer, cursor).Ascii(text) ? 1 : 0;
}

int CValue::Write(char16_t*& buffer, DWORD& cursor, const char16_t* text) {
    return text && TextBuf<char16_t>(buffer, cursor).Text16(text, treeval_detail::Length16(text))
               ? 1
               : 0;
}

int CValue::Write(char*& buffer, DWORD& cursor, const void* bytes, DWORD length) {
    return bytes && TextBuf<char>(buffer, cursor).Bytes(bytes, length) ? 1 : 0;
}

int CValue::Write(char16_t*& buffer, DWORD& cursor, const void* bytes, DWORD length) {
    // An odd length is rounded up: 3 bytes move the cursor by 2 units.
    return bytes && TextBuf<char16_t>(buffer, cursor).Bytes(bytes, length) ? 1 : 0;
}

int CValue::SetAsString(int syntax, const char* text) {
    if (text == nullptr)
        return 0;
    Utf16Text t;
    if (!t.From(text))
        return 0;
    // The parser reads from t, which lives until this call has returned.
    return SetAsString(syntax, t.text);
}

int CValue::SetAsString(int syntax, const char16_t* text) {
    if (text == nullptr)
        return 0;
    // Parsing into a temporary leaves this value untouched when the text is bad, and lets the text
    // lie in this value's own buffer, which is emptied only by the final copy.
    CValue temp;
    const char16_t* p = text;
    uint64_t v;
    bool negative;
    int ok = 0;
    switch (syntax) {
    case PROP_SYNTAX_INT:
        // Keeps the low 32 bits: "0xFFFFFFFF" sets -1 and "4294967297" sets 1.
        ok = ScanNumber(p, 0, v, negative) &&
             temp.Set(syntax, static_cast<int>(static_cast<uint32_t>(v)));
        break;
    case PROP_SYNTAX_UINT32:
        ok = ScanNumber(p, 0, v, negative) && temp.Set(syntax, static_cast<DWORD>(v));
        break;
    case PROP_SYNTAX_INT64:
        ok = ScanNumber(p, 0, v, negative) && temp.Set(syntax, static_cast<LONGLONG>(v));
        break;
    case PROP_SYNTAX_UINT64:
        ok = ScanNumber(p, 0, v, negative) && temp.Set(syntax, static_cast<ULONGLONG>(v));
        break;
    case PROP_SYNTAX_BOOLEAN:
        // The whole text has to match, so " true" with a leading space is refused, unlike the
        // numbers, which skip white space.
        if (EqualsNoCase(text, "true") || EqualsNoCase(text, "1"))
            ok = temp.Set(syntax, 1);
        else if (EqualsNoCase(text, "false") || EqualsNoCase(text, "0"))
            ok = temp.Set(syntax, 0);
        break;
    case PROP_SYNTAX_OCTETS:
        ok = temp.Set(syntax, text);
        break;
    case PROP_SYNTAX_IPADDR: {
        BYTE b[4];
        ok = 1;
        for (int i = 0; i < 4 && ok; ++i) {
            // ScanNumber leaves p just behind the digits, so the dot must follow at once, while
            // spaces after the dot are skipped by the next scan.
            if (i > 0 && *p++ != '.') {
                ok = 0;
                break;
            }
            ok = ScanNumber(p, 10, v, negative);
            b[i] = static_cast<BYTE>(v);
        }
        if (ok)
            ok = temp.Set(syntax, b[0], b[1], b[2], b[3]);
        break;
    }
    case PROP_SYNTAX_OID: {
        propOid oid{0, nullptr};
        ok = StrToOidW(text, &oid);
        // With copy 0 the temporary takes over the array and frees it in its destructor; only when
        // Set refuses is it still ours to free.
        if (ok && !temp.Set(syntax, oid, 0)) {
            free(oid.ptr);
            ok = 0;
        }
        break;
    }
    default: // null, binary and unknown syntaxes have no text to parse
        break;
    }
    if (!ok)
        return 0;
    // The copy empties this value before it allocates, so when memory runs out the old content is
    // already gone and 0 is returned.
    return treeval_detail::Access::CopyValue(this, &temp);
}

int CValue::StrToOidW(const char16_t* text, propOid* oid) {
    if (text == nullptr || oid == nullptr)
        return 0;
    // On failure the length stays 0 and ptr is left as it came, so callers must not free it then.
    oid->len = 0;
    DWORD ids[PROP_MAX_OID_LEN];
    DWORD count = 0;
    const char16_t* p = text;
    for (;;) {
        // One sub-identifier: an unsigned 32-bit decimal number; a leading
        // '-' is read as its two's complement, as older texts wrote them.
        const char16_t* s = p;
        while (IsSpace(*s))
            ++s;
        bool negative = false;
        if (*s == '+' || *s == '-')
            negative = *s++ == '-';
        // Each part needs a digit, so an empty text and "1..2" fail.
        if (*s < '0' || *s > '9')
            return 0;
        uint64_t v = 0;
        for (; *s >= '0' && *s <= '9'; ++s) {
            v = v * 10 + static_cast<unsigned>(*s - '0');
            // Tested after each digit, so v cannot overflow 64 bits however long the number is.
            if (v > (negative ? 0x80000000ULL : 0xFFFFFFFFULL))
                return 0;
        }
        if (count == PROP_MAX_OID_LEN)
            return 0;
        // "-1" is stored as 4294967295.
        ids[count++] = static_cast<DWORD>(negative ? 0 - v : v);
        // Anything between the digits and the next dot is skipped: "1abc.2" gives {1, 2}.
        while (*s != 0 && *s != '.')
            ++s;
        // A single dot at the end is accepted, so "1.3." gives {1, 3}.
        if (*s == 0 || s[1] == 0)
            break;
        p = s + 1;
    }
    // At least one number was read by now, so the size is never zero. The array passes to the
    // caller, who releases it with free or hands it to a value with copy 0.
    auto* array = static_cast<DWORD*>(malloc(size_t{count} * 4));
    if (array == nullptr)
        return 0;
    memcpy(array, ids, size_t{count} * 4);
    oid->len = count;
    oid->ptr = array;
    return 1;
}

int CValue::StrToOid(const char* text, propOid* oid) {
    if (text == nullptr || oid == nullptr)
        return 0;
    Utf16Text t;
    if (!t.From(text))
        return 0;
    return StrToOidW(t.text, oid);
}

namespace {

// Dotted unsigned decimal into size units of out, terminated; 0 when the
// identifier is empty, has PROP_MAX_OID_LEN or more sub-identifiers, or the
// text does not fit.
template <class Ch> int FormatOid(const propOid* oid, size_t units, Ch* out) {
    if (out == nullptr || oid == nullptr || oid->len == 0 || oid->len >= PROP_MAX_OID_LEN ||
        oid->ptr == nullptr)
        return 0;
    size_t at = 0;
    // A dot, ten digits and the terminator need 12 characters at most.
    char num[16];
    for (DWORD i = 0; i < oid->len; ++i) {
        int n = snprintf(num, sizeof num, i ? ".%" PRIu32 : "%" PRIu32, oid->ptr[i]);
        // The extra 1 keeps room for the terminator: {1, 3} needs 4 units. A refusal at a later
        // number leaves the earlier ones in out without a terminator, so out is to be used only
        // after a 1.
        if (at + static_cast<size_t>(n) + 1 > units)
            return 0;
        for (int k = 0; k < n; ++k)
            out[at++] = static_cast<Ch>(num[k]);
    }
    out[at] = 0;
    return 1;
}

} // namespace

int CValue::OidToStrW(const propOid* oid, DWORD size, char16_t* buffer) {
    // The size is in bytes; an odd one is rounded down, so 9 bytes hold 4 units.
    return FormatOid(oid, size / 2, buffer);
}

int CValue::OidToStr(const propOid* oid, DWORD size, char* buffer) {
    return FormatOid(oid, size, buffer);
}
