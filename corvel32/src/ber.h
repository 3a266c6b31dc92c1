#pragma once
// The Basic Encoding Rules subset that SNMP uses: definite lengths, 32- and
// 64-bit integers, object identifiers. Readers never look past the end they
// are given; writers fill a buffer from its end towards its start, so every
// length is known when its header is written.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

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

// 1 to 5 content bytes, sign-extended from the first; other sizes read as 0.
inline uint32_t ReadInt32(const uint8_t* p, uint32_t n) {
    if (n == 0 || n > 5)
        return 0;
    uint32_t v = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(p[0])));
    for (uint32_t i = 1; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// 1 to 9 content bytes the same way; other sizes read as 0.
inline uint64_t ReadInt64(const uint8_t* p, uint32_t n) {
    if (n == 0 || n > 9)
        return 0;
    uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(p[0])));
    for (uint32_t i = 1; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

// Object identifier content into out (room for max sub-identifiers, at
// least 2). Returns the count, or -1 when a sub-identifier runs past the
// content or does not fit 32 bits, or when there are more than max. Empty
// content is the one-element OID 0.
int ReadOid(const uint8_t* p, uint32_t n, uint32_t* out, uint32_t max = kMaxOidLen);

// Writes backwards into [buf, buf + size); at most limit bytes in all.
class CWriter {
public:
    CWriter(uint8_t* buf, size_t size, size_t limit)
        : m_pEnd(buf + size), m_p(buf + size), m_pMin(buf + size - std::min(limit, size)) {}

    size_t Len() const { return static_cast<size_t>(m_pEnd - m_p); }
    const uint8_t* Data() const { return m_p; }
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
    // Shortest form: one byte below 128, 0x81 n up to 255, 0x82 hi lo above.
    bool Length(size_t n) {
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
        int n = 4;
        while (n > 1) {
            uint32_t top9 = (u >> (8 * n - 9)) & 0x1FF;
            if (top9 != 0 && top9 != 0x1FF)
                break;
            --n;
        }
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
        if (v < 0x80)
            return Byte(static_cast<uint8_t>(v));
        if (!Byte(static_cast<uint8_t>(v & 0x7F)))
            return false;
        for (v >>= 7; v; v >>= 7) {
            if (!Byte(static_cast<uint8_t>(0x80 | (v & 0x7F))))
                return false;
        }
        return true;
    }
    // Object identifier content: the first two sub-identifiers joined as
    // first * 40 + second (a one-element OID writes first * 40).
    bool OidContent(const uint32_t* oid, uint32_t n) {
        for (uint32_t i = n; i > 2; --i) {
            if (!Base128(oid[i - 1]))
                return false;
        }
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
    uint8_t* m_pEnd;
    uint8_t* m_p;
    uint8_t* m_pMin;
};

} // namespace corvel32::ber
