#pragma once
// Text conversion for the property trees. Most names and texts are ASCII:
// their leading ASCII run is measured and converted here, 16 bytes at a
// time, and the platform's converters do the rest from the first other
// character on (conversion is positional, so the result is the same as
// theirs over the whole text, malformed bytes included).
#include <cstddef>
#include <cstdint>
#include <cstring>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "platform/base.h"

namespace treeval_detail {

// The count of leading bytes below 0x80 of the n bytes at s.
inline size_t AsciiPrefix(const unsigned char* s, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    for (; n - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (high != 0)
            return i + static_cast<unsigned>(__builtin_ctz(high));
    }
#endif
    while (i < n && s[i] < 0x80)
        ++i;
    return i;
}

// The length of the text at s that ends at its first zero byte or after
// size bytes (strnlen), in one pass that also tells whether all of it is
// ASCII. Reads nothing past s + size.
inline size_t BoundedLength(const unsigned char* s, size_t size, bool& ascii) {
    size_t i = 0;
    unsigned high = 0;
#ifdef __SSE2__
    for (; size - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const unsigned zero =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
        const unsigned h = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (zero != 0) {
            const unsigned z = static_cast<unsigned>(__builtin_ctz(zero));
            ascii = (high | (h & ((1u << z) - 1))) == 0;
            return i + z;
        }
        high |= h;
    }
#endif
    for (; i < size && s[i] != 0; ++i)
        high |= s[i] & 0x80u;
    ascii = high == 0;
    return i;
}

#ifdef __SSE2__
// Two mask bits per code unit of v, set where the unit is below 0x80.
inline unsigned AsciiUnitMask(__m128i v) {
    const __m128i high = _mm_and_si128(v, _mm_set1_epi16(static_cast<short>(0xFF80)));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())));
}
#endif

// The count of leading code units below 0x80 of the n units at s.
inline size_t AsciiPrefix(const char16_t* s, size_t n) {
    size_t i = 0;
#ifdef __SSE2__
    for (; n - i >= 8; i += 8) {
        const unsigned low =
            AsciiUnitMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)));
        if (low != 0xFFFF)
            return i + static_cast<unsigned>(__builtin_ctz(~low)) / 2;
    }
#endif
    while (i < n && s[i] < 0x80)
        ++i;
    return i;
}

// Widens m ASCII bytes at s into out (never writing past out + m).
inline void Widen(const unsigned char* s, size_t m, char16_t* out) {
    size_t i = 0;
#ifdef __SSE2__
    const __m128i z = _mm_setzero_si128();
    for (; m - i >= 16; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(v, z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 8), _mm_unpackhi_epi8(v, z));
    }
    // The rest in two stores that may overlap.
    const size_t r = m - i;
    if (r >= 8) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + i + r - 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi8(a, z));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + r - 8), _mm_unpacklo_epi8(b, z));
        return;
    }
    if (r >= 4) {
        int32_t wa, wb;
        memcpy(&wa, s + i, 4);
        memcpy(&wb, s + i + r - 4, 4);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i),
                         _mm_unpacklo_epi8(_mm_cvtsi32_si128(wa), z));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i + r - 4),
                         _mm_unpacklo_epi8(_mm_cvtsi32_si128(wb), z));
        return;
    }
#endif
    for (; i < m; ++i)
        out[i] = s[i];
}

// Narrows m ASCII code units at s into out (never writing past out + m).
inline void Narrow(const char16_t* s, size_t m, char* out) {
    size_t i = 0;
#ifdef __SSE2__
    for (; m - i >= 16; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, b));
    }
    if (m - i >= 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(a, a));
        i += 8;
    }
#endif
    for (; i < m; ++i)
        out[i] = static_cast<char>(s[i]);
}

// Converts the m bytes of UTF-8 at s into out; the count of code units.
// ASCII and two-byte sequences (Latin, Greek, Cyrillic...) are converted
// here; from the first other lead byte on the platform's converter does
// the rest, so malformed bytes read as they always have.
inline size_t Narrow8To16(const unsigned char* s, size_t m, char16_t* out) {
    size_t i = 0, k = 0;
    while (i < m) {
        const unsigned c = s[i];
        if (c < 0x80) {
            out[k++] = static_cast<char16_t>(c);
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF && i + 1 < m && (s[i + 1] & 0xC0) == 0x80) {
            out[k++] = static_cast<char16_t>((c & 0x1F) << 6 | (s[i + 1] & 0x3F));
            i += 2;
        } else {
            return k + plat::Utf8ToUtf16(reinterpret_cast<const char*>(s + i), m - i, out + k);
        }
    }
    return k;
}

// The platform converters' contracts, ASCII first.
inline size_t Utf16Length(const char* str, size_t n) {
    const auto* s = reinterpret_cast<const unsigned char*>(str);
    const size_t a = AsciiPrefix(s, n);
    return a == n ? n : a + plat::Utf16Length(str + a, n - a);
}

inline size_t Utf8ToUtf16(const char* str, size_t n, char16_t* dst) {
    const auto* s = reinterpret_cast<const unsigned char*>(str);
    const size_t a = AsciiPrefix(s, n);
    Widen(s, a, dst);
    return a == n ? n : a + Narrow8To16(s + a, n - a, dst + a);
}

inline size_t Utf8Length(const char16_t* s, size_t n) {
    const size_t a = AsciiPrefix(s, n);
    return a == n ? n : a + plat::Utf8Length(s + a, n - a);
}

// Copies the leading ASCII units of the n at s into out as bytes, in one
// pass (names and texts are mostly short and ASCII); their count.
inline size_t NarrowAscii(const char16_t* s, size_t n, char* out) {
    size_t i = 0;
#ifdef __SSE2__
    for (; n - i >= 8; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        if (AsciiUnitMask(v) != 0xFFFF)
            break;
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(v, v));
    }
#endif
    if (n - i >= 4) {
        uint64_t w;
        memcpy(&w, s + i, 8);
        if ((w & 0xFF80FF80FF80FF80ull) == 0) {
            const uint32_t b =
                static_cast<uint32_t>((w & 0xFF) | ((w >> 8) & 0xFF00) | ((w >> 16) & 0xFF0000) |
                                      ((w >> 24) & 0xFF000000));
            memcpy(out + i, &b, 4);
            i += 4;
        }
    }
    for (; i < n && s[i] < 0x80; ++i)
        out[i] = static_cast<char>(s[i]);
    return i;
}

inline size_t Utf16ToUtf8(const char16_t* s, size_t n, char* dst) {
    const size_t a = NarrowAscii(s, n, dst);
    return a == n ? n : a + plat::Utf16ToUtf8(s + a, n - a, dst + a);
}

inline size_t Length16(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

} // namespace treeval_detail
