/*
 * Works out how many bytes a packed bitmap occupies from its header, or gives -1 when the header
 * is inconsistent or the bitmap would not fit in the bytes at hand. The total is the sum of
 * header, colour masks, colour table and pixel data. Header fields are checked first, so the
 * arithmetic after them works on bounded values.
 */
#include "engine/dib.h"

#include <cstdint>

using plat::BYTE;
using plat::DWORD;
using plat::LONGLONG;

namespace {

constexpr DWORD kRgb = 0;
constexpr DWORD kRle8 = 1;
constexpr DWORD kRle4 = 2;
constexpr DWORD kBitfields = 3;

DWORD U32(const BYTE* p) {
    return static_cast<DWORD>(p[0]) | static_cast<DWORD>(p[1]) << 8 |
           static_cast<DWORD>(p[2]) << 16 | static_cast<DWORD>(p[3]) << 24;
}

} // namespace

LONGLONG GetDibSize(const void* dib, size_t available) {
    if (dib == nullptr || available < kDibInfoHeaderSize)
        return -1;
    const auto* h = static_cast<const BYTE*>(dib);
    const DWORD headerSize = U32(h);
    const auto width = static_cast<int32_t>(U32(h + 4));
    const auto height = static_cast<int32_t>(U32(h + 8));
    const unsigned planes = h[12] | h[13] << 8;
    const unsigned bits = h[14] | h[15] << 8;
    const DWORD compression = U32(h + 16);
    const DWORD imageSize = U32(h + 20);
    const DWORD coloursUsed = U32(h + 32);

    if (headerSize < kDibInfoHeaderSize || headerSize > available)
        return -1;
    if (planes != 1 || width <= 0 || height == 0 || height == INT32_MIN)
        return -1;
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return -1;
    // A negative height marks rows stored top-down; only its magnitude counts for the size.
    // Widening comes before the negation.
    const LONGLONG rows = height < 0 ? -static_cast<LONGLONG>(height) : height;

    // Rows of 32-bit units; a product that cannot fit is refused before it
    // is formed.
    const LONGLONG rowBytes = (static_cast<LONGLONG>(width) * bits + 31) / 32 * 4;
    // Capping at 2^62 keeps the cast positive and leaves headroom, so the final sum of header,
    // masks, colours and pixels cannot overflow.
    const LONGLONG limit =
        static_cast<LONGLONG>(available < (size_t{1} << 62) ? available : size_t{1} << 62);
    LONGLONG pixels = 0;
    LONGLONG masks = 0;
    switch (compression) {
    case kRgb:
        if (rowBytes > limit / rows)
            return -1;
        pixels = rowBytes * rows;
        break;
    case kBitfields:
        if (bits != 16 && bits != 32)
            return -1;
        if (rowBytes > limit / rows)
            return -1;
        pixels = rowBytes * rows;
        // A later header holds its masks itself.
        masks = headerSize == kDibInfoHeaderSize ? 12 : 0;
        break;
    case kRle8:
    case kRle4:
        // Run-length bitmaps are bottom-up and state their length.
        if (bits != (compression == kRle8 ? 8u : 4u) || height < 0 || imageSize == 0)
            return -1;
        pixels = imageSize;
        break;
    default:
        return -1;
    }
    // With 8 bits or fewer, zero means a full table: 8 bits give 256 entries, 1024 bytes. Deeper
    // bitmaps may still carry a table, counted as stated.
    LONGLONG colours = coloursUsed;
    if (bits <= 8) {
        if (coloursUsed == 0)
            colours = LONGLONG{1} << bits;
        else if (coloursUsed > (1u << bits))
            return -1;
    }
    const LONGLONG size = headerSize + masks + 4 * colours + pixels;
    return size <= limit ? size : -1;
}
