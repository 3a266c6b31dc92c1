// UTF-8 <-> UTF-16 conversion into caller buffers, the core of the string
// converters in base.cpp and of every text path of the property trees.
#include "platform/base.h"

namespace plat {

namespace {

// Decodes one sequence at s[i]; returns the code point (0xFFFD when
// malformed) and sets len to the bytes consumed.
inline char32_t Decode8(const unsigned char* s, size_t n, size_t i, size_t& len) {
    // The lead byte's top bits give the length and leave the payload bits in cp. A stray
    // continuation byte (80 to BF) or a byte from F8 up falls through to the last branch.
    unsigned char c = s[i];
    char32_t cp;
    if (c < 0x80) {
        len = 1;
        return c;
    } else if ((c & 0xE0) == 0xC0) {
        cp = c & 0x1F;
        len = 2;
    } else if ((c & 0xF0) == 0xE0) {
        cp = c & 0x0F;
        len = 3;
    } else if ((c & 0xF8) == 0xF0) {
        cp = c & 0x07;
        len = 4;
    } else {
        len = 1;
        return 0xFFFD;
    }
    // A sequence cut off by the end of input consumes only its lead byte, so the bytes after it
    // are decoded again on their own. The failures below resume the same way.
    if (i + len > n) {
        len = 1;
        return 0xFFFD;
    }
    // Each continuation byte adds six bits: C3 A9 starts with cp = 3 and ends as (3 << 6) | 0x29 =
    // 0xE9.
    for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) {
            len = 1;
            return 0xFFFD;
        }
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Smallest code point allowed for each length, indexed by len, to reject overlong forms: C0 AF
    // decodes to 0x2F, below 0x80, so both bytes end up as U+FFFD.
    static constexpr char32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        len = 1;
        return 0xFFFD;
    }
    return cp;
}

} // namespace

// Counts exactly the units that Utf8ToUtf16 writes for the same input, malformed bytes included.
// The two must change together, or a buffer sized by this count no longer fits.
size_t Utf16Length(const char* str, size_t n) {
    auto* s = reinterpret_cast<const unsigned char*>(str);
    size_t out = 0;
    for (size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            ++out;
            ++i;
            continue;
        }
        size_t len;
        char32_t cp = Decode8(s, n, i, len);
        out += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return out;
}

// dst needs room for Utf16Length units; no terminator is written and the return value is the
// number of units stored.
size_t Utf8ToUtf16(const char* str, size_t n, char16_t* dst) {
    auto* s = reinterpret_cast<const unsigned char*>(str);
    char16_t* d = dst;
    for (size_t i = 0; i < n;) {
        if (s[i] < 0x80) {
            *d++ = s[i++];
            continue;
        }
        size_t len;
        char32_t cp = Decode8(s, n, i, len);
        // Above the BMP a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, which splits
        // into D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            *d++ = static_cast<char16_t>(0xD800 + (cp >> 10));
            *d++ = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            *d++ = static_cast<char16_t>(cp);
        }
        i += len;
    }
    return static_cast<size_t>(d - dst);
}

// The counterpart of Utf16ToUtf8, with the same rule for pairs and lone surrogates, so its sum is
// the number of bytes written there.
size_t Utf8Length(const char16_t* s, size_t n) {
    size_t out = 0;
    for (size_t i = 0; i < n; ++i) {
        char32_t c = s[i];
        if (c < 0x80)
            out += 1;
        else if (c < 0x800)
            out += 2;
        else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 &&
                 s[i + 1] <= 0xDFFF) {
            out += 4;
            // The low surrogate is already counted in the four bytes.
            ++i;
        } else
            out += 3; // BMP, or a lone surrogate written as U+FFFD
    }
    return out;
}

size_t Utf16ToUtf8(const char16_t* s, size_t n, char* dst) {
    char* d = dst;
    for (size_t i = 0; i < n; ++i) {
        char32_t cp = s[i];
        if (cp < 0x80) {
            *d++ = static_cast<char>(cp);
            continue;
        }
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form; the replacement takes three
            // bytes, as Utf8Length counted.
            cp = 0xFFFD;
        }
        if (cp < 0x800) {
            *d++ = static_cast<char>(0xC0 | (cp >> 6));
            *d++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            *d++ = static_cast<char>(0xE0 | (cp >> 12));
            *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *d++ = static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            *d++ = static_cast<char>(0xF0 | (cp >> 18));
            *d++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *d++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            *d++ = static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return static_cast<size_t>(d - dst);
}

} // namespace plat
