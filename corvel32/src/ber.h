#pragma once
// The Basic Encoding Rules subset that SNMP uses: definite lengths, 32- and
// 64-bit integers, object identifiers. Readers never look past the end they
// are given; writers fill a buffer from its end towards its start, so every
// length is known when its header is written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace corvel32::ber {

inline constexpr uint32_t kMaxOidLen = 128; // sub-identifiers a reader accepts

// Reads a definite length at p. False when the length bytes, or the length
// itself, run past end (the end of the enclosing item). The first byte 0x80
// reads as length 0.
inline bool ReadLength(const uint8_t*& p, const uint8_t* end, uint32_t& len) {
    if (p >= end)
        return false;
    uint8_t b = *p++;
    if (b < 0x80) {
        len = b;
    } else {
        size_t n = b & 0x7F;
        if (static_cast<size_t>(end - p) < n)
            return false;
        size_t room = static_cast<size_t>(end - p) - n;
        uint64_t v = 0;
        while (n--) {
            v = v << 8 | *p++;
            if (v > room) // growing only: stop before it could overflow
                return false;
        }
        len = static_cast<uint32_t>(v);
    }
    return len <= static_cast<size_t>(end - p);
}

// A tag byte equal to tag, then a length that stays before end.
inline bool ReadHeader(const uint8_t*& p, const uint8_t* end, uint8_t tag, uint32_t& len) {
    if (p >= end || *p != tag)
        return false;
    ++p;
    return ReadLength(p, end, len);
}

// 1 to sizeof(U) + 1 content bytes (room for an unsigned value's leading
// zero), sign-extended from the first; other sizes read as 0.
template <class U> inline U ReadInt(const uint8_t* p, uint32_t n) {
    if (n == 0 || n > sizeof(U) + 1)
        return 0;
    U v = static_cast<U>(static_cast<std::make_signed_t<U>>(static_cast<int8_t>(p[0])));
    for (uint32_t i = 1; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

inline uint32_t ReadInt32(const uint8_t* p, uint32_t n) {
    return ReadInt<uint32_t>(p, n);
}

inline uint64_t ReadInt64(const uint8_t* p, uint32_t n) {
    return ReadInt<uint64_t>(p, n);
}

// Object identifier content into out (room for max sub-identifiers, at
// least 2). Returns the count, or -1 when a sub-identifier runs past the
// content or does not fit 32 bits, or when there are more than max. Empty
// content is the one-element OID 0.
inline int ReadOid(const uint8_t* p, uint32_t n, uint32_t* out, uint32_t max = kMaxOidLen) {
    if (n == 0) {
        out[0] = 0;
        return 1;
    }
    const uint8_t* end = p + n;
    // The first value joins two sub-identifiers; with a first arc of 2 the
    // second may be large, so it is gathered in 64 bits.
    uint64_t x = 0;
    uint8_t b;
    do {
        if (p == end)
            return -1;
        b = *p++;
        x = x << 7 | (b & 0x7F);
        if (x > 0xFFFFFFFFull + 80)
            return -1;
    } while (b & 0x80);
    if (x < 40) {
        out[0] = 0;
        out[1] = static_cast<uint32_t>(x);
    } else if (x < 80) {
        out[0] = 1;
        out[1] = static_cast<uint32_t>(x - 40);
    } else {
        out[0] = 2;
        out[1] = static_cast<uint32_t>(x - 80);
    }
    uint32_t count = 2;
    while (p < end) {
        b = *p++;
        if (!(b & 0x80)) { // most sub-identifiers are one byte
            if (count >= max)
                return -1;
            out[count++] = b;
            continue;
        }
        uint32_t v = b & 0x7F;
        do {
            if (p == end || v > (0xFFFFFFFFu >> 7))
                return -1;
            b = *p++;
            v = v << 7 | (b & 0x7F);
        } while (b & 0x80);
        if (count >= max)
            return -1;
        out[count++] = v;
    }
    return static_cast<int>(count);
}

// The bytes of the shortest two's-complement form of a 32-bit value: 1 to 4.
inline int Int32Size(uint32_t u) {
    int n = 4;
    while (n > 1) {
        uint32_t top9 = (u >> (8 * n - 9)) & 0x1FF;
        if (top9 != 0 && top9 != 0x1FF)
            break;
        --n;
    }
    return n;
}

// Writes backwards into [buf, buf + size); at most limit bytes in all.
class CWriter {
public:
    CWriter(uint8_t* buf, size_t size, size_t limit)
        : m_pEnd(buf + size), m_p(buf + size), m_pMin(buf + size - std::min(limit, size)) {}

    size_t Len() const { return static_cast<size_t>(m_pEnd - m_p); }
    const uint8_t* Data() const { return m_p; }
    // For writers that check the room of a whole item once and then write
    // through a local pointer (see the unchecked helpers below).
    uint8_t* Ptr() const { return m_p; }
    void SetPtr(uint8_t* p) { m_p = p; }
    bool Room(size_t n) const { return static_cast<size_t>(m_p - m_pMin) >= n; }

    bool Byte(uint8_t b) {
        if (m_p == m_pMin)
            return false;
        *--m_p = b;
        return true;
    }
    bool Bytes(const void* d, size_t n) {
        if (!Room(n))
            return false;
        m_p -= n;
        if (n)
            std::memcpy(m_p, d, n);
        return true;
    }
    // Shortest form: one byte below 128, 0x81 n up to 255, 0x82 hi lo up to
    // 65,535, 0x83 and three bytes up to 2^24 - 1; longer is refused.
    bool Length(size_t n) {
        if (n >= 0x10000) {
            if (n >= 0x1000000 || !Room(4))
                return false;
            *--m_p = static_cast<uint8_t>(n);
            *--m_p = static_cast<uint8_t>(n >> 8);
            *--m_p = static_cast<uint8_t>(n >> 16);
            *--m_p = 0x83;
            return true;
        }
        if (n < 0x80)
            return Byte(static_cast<uint8_t>(n));
        if (!Room(n < 0x100 ? 2 : 3))
            return false;
        if (n < 0x100) {
            *--m_p = static_cast<uint8_t>(n);
            *--m_p = 0x81;
        } else {
            *--m_p = static_cast<uint8_t>(n);
            *--m_p = static_cast<uint8_t>(n >> 8);
            *--m_p = 0x82;
        }
        return true;
    }
    // Tag and length of an item whose content was written since mark.
    bool Wrap(uint8_t tag, size_t mark) { return Length(Len() - mark) && Byte(tag); }

    // Shortest two's-complement content, 1 to 4 bytes.
    bool Int32(uint8_t tag, int32_t v) {
        uint32_t u = static_cast<uint32_t>(v);
        const int n = Int32Size(u);
        if (!Room(size_t(n) + 2))
            return false;
        for (int i = 0; i < n; ++i, u >>= 8)
            *--m_p = static_cast<uint8_t>(u);
        *--m_p = static_cast<uint8_t>(n);
        *--m_p = tag;
        return true;
    }
    // Shortest unsigned content with a leading 0x00 where the first byte
    // would have bit 8 set: 1 to 9 bytes.
    bool Uint64(uint8_t tag, uint64_t v) {
        int n = 1;
        while (n < 8 && (v >> (8 * n)) != 0)
            ++n;
        bool pad = (v >> (8 * n - 1)) & 1;
        if (!Room(size_t(n) + pad + 2))
            return false;
        for (int i = 0; i < n; ++i, v >>= 8)
            *--m_p = static_cast<uint8_t>(v);
        if (pad)
            *--m_p = 0;
        *--m_p = static_cast<uint8_t>(n + pad);
        *--m_p = tag;
        return true;
    }
    bool Uint32(uint8_t tag, uint32_t v) { return Uint64(tag, v); }

    // One sub-identifier in base 128, most significant group first.
    bool Base128(uint64_t v) {
        if (!Room(10))
            return Base128Checked(v);
        m_p = PutBase128(m_p, v);
        return true;
    }
    // Object identifier content: the first two sub-identifiers joined as
    // first * 40 + second (a one-element OID writes first * 40).
    bool OidContent(const uint32_t* oid, uint32_t n) {
        // Bytes go through a local pointer: a store through the buffer's
        // uint8_t pointer could alias m_p, so the compiler would reload it
        // after every byte. Room is checked once per sub-identifier.
        uint8_t* p = m_p;
        uint8_t* const min = m_pMin;
        for (uint32_t i = n; i > 2; --i) {
            if (static_cast<size_t>(p - min) < 5) {
                m_p = p;
                if (!Base128Checked(oid[i - 1]))
                    return false;
                p = m_p;
            } else {
                p = PutBase128(p, oid[i - 1]);
            }
        }
        m_p = p;
        if (n >= 2)
            return Base128(uint64_t(oid[0]) * 40 + oid[1]);
        if (n == 1)
            return Base128(uint64_t(oid[0]) * 40);
        return true;
    }
    bool Oid(uint8_t tag, const uint32_t* oid, uint32_t n) {
        size_t mark = Len();
        return OidContent(oid, n) && Wrap(tag, mark);
    }

private:
    static uint8_t* PutBase128(uint8_t* p, uint64_t v) {
        *--p = static_cast<uint8_t>(v & 0x7F);
        for (v >>= 7; v; v >>= 7)
            *--p = static_cast<uint8_t>(0x80 | (v & 0x7F));
        return p;
    }
    bool Base128Checked(uint64_t v) {
        size_t n = 1;
        for (uint64_t x = v >> 7; x; x >>= 7)
            ++n;
        if (!Room(n))
            return false;
        m_p = PutBase128(m_p, v);
        return true;
    }

    uint8_t* m_pEnd;
    uint8_t* m_p;
    uint8_t* m_pMin;
};

// Unchecked writes backwards from p; the caller has checked the room. Each
// returns the new start.
namespace unchecked {

// n must be below 2^24 (the callers write into a message-sized buffer).
inline uint8_t* Length(uint8_t* p, size_t n) {
    if (n >= 0x10000) {
        *--p = static_cast<uint8_t>(n);
        *--p = static_cast<uint8_t>(n >> 8);
        *--p = static_cast<uint8_t>(n >> 16);
        *--p = 0x83;
    } else if (n < 0x80) {
        *--p = static_cast<uint8_t>(n);
    } else if (n < 0x100) {
        *--p = static_cast<uint8_t>(n);
        *--p = 0x81;
    } else {
        *--p = static_cast<uint8_t>(n);
        *--p = static_cast<uint8_t>(n >> 8);
        *--p = 0x82;
    }
    return p;
}

inline uint8_t* Base128(uint8_t* p, uint64_t v) {
    if (v < 0x80) {
        *--p = static_cast<uint8_t>(v);
        return p;
    }
    *--p = static_cast<uint8_t>(v & 0x7F);
    for (v >>= 7; v; v >>= 7)
        *--p = static_cast<uint8_t>(0x80 | (v & 0x7F));
    return p;
}

// Tag, length and content of an object identifier: at most 5 * n + 14 bytes.
inline uint8_t* Oid(uint8_t* p, uint8_t tag, const uint32_t* oid, uint32_t n) {
    uint8_t* end = p;
    for (uint32_t i = n; i > 2; --i)
        p = Base128(p, oid[i - 1]);
    if (n >= 2)
        p = Base128(p, uint64_t(oid[0]) * 40 + oid[1]);
    else if (n == 1)
        p = Base128(p, uint64_t(oid[0]) * 40);
    p = Length(p, static_cast<size_t>(end - p));
    *--p = tag;
    return p;
}

// Shortest two's complement: at most 6 bytes.
inline uint8_t* Int32(uint8_t* p, uint8_t tag, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    const int n = Int32Size(u);
    for (int i = 0; i < n; ++i, u >>= 8)
        *--p = static_cast<uint8_t>(u);
    *--p = static_cast<uint8_t>(n);
    *--p = tag;
    return p;
}

// Shortest unsigned form with a leading 0x00 where needed: at most 11 bytes.
inline uint8_t* Uint64(uint8_t* p, uint8_t tag, uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n)) != 0)
        ++n;
    bool pad = (v >> (8 * n - 1)) & 1;
    for (int i = 0; i < n; ++i, v >>= 8)
        *--p = static_cast<uint8_t>(v);
    if (pad)
        *--p = 0;
    *--p = static_cast<uint8_t>(n + pad);
    *--p = tag;
    return p;
}

} // namespace unchecked

} // namespace corvel32::ber
