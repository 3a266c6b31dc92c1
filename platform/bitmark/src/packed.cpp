/*
 * Turns a packed DIB held in memory into top-down RGB bytes. DecodePackedDIB checks the header,
 * then moves one running offset past the header, the masks and the colour table to find the pixel
 * rows, and converts them pixel by pixel. The output is first written after the last check, so
 * refused input leaves it unchanged. Channel objects built from the masks scale the 16- and 32-bit
 * pixels.
 */
#include "packed.h"

#include <cstdint>

#include "bitmark/dib.h"

namespace bitmark::detail {

namespace {

using plat::BYTE;

uint32_t U32(const BYTE* p) {
    // Joining little-endian bytes one by one needs no alignment. The cast before the shift keeps a
    // high top byte out of the sign bit of int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t U16(const BYTE* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_BITFIELDS = 3;

// One colour channel of a bit-field pixel, scaled to 8 bits.
struct Channel {
    uint32_t mask = 0;
    int shift = 0;
    int bits = 0;

    explicit Channel(uint32_t m) : mask(m) {
        if (!m)
            return;
        while (!((m >> shift) & 1))
            ++shift;
        // Counts the unbroken run of ones from the lowest set bit: 0x7C00 gives shift 10 and bits
        // 5. The bound is tested first so that the shift stays below 32.
        while (shift + bits < 32 && ((m >> (shift + bits)) & 1))
            ++bits;
    }
    BYTE Get(uint32_t v) const {
        if (!bits)
            return 0;
        uint32_t c = (v & mask) >> shift;
        // For mask 0x03E0 max is 31, so a field value of 16 becomes (16 * 255 + 15) / 31 = 132. A
        // full 32-bit mask is handled apart because shifting by 32 is undefined.
        uint32_t max = bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1);
        // A mask with gaps can give values above max; such pixels saturate.
        uint64_t v8 = (static_cast<uint64_t>(c) * 255 + max / 2) / max;
        return static_cast<BYTE>(v8 > 255 ? 255 : v8);
    }
};

} // namespace

bool DecodePackedDIB(const BYTE* data, size_t length, DecodedDIB* out) {
    if (!data || !out || length < 40)
        return false;
    uint32_t headerSize = U32(data);
    if (headerSize < 40 || headerSize > length)
        return false;
    int32_t width = static_cast<int32_t>(U32(data + 4));
    int32_t height = static_cast<int32_t>(U32(data + 8));
    uint16_t planes = U16(data + 12);
    uint16_t bitCount = U16(data + 14);
    uint32_t compression = U32(data + 16);
    uint32_t clrUsed = U32(data + 32);

    if (width < 1 || width > DIB_MAX_SIDE || height == 0 || height < -DIB_MAX_SIDE ||
        height > DIB_MAX_SIDE || planes != 1)
        return false;
    bool topDown = height < 0;
    int rows = topDown ? -height : height;
    switch (bitCount) {
    case 1:
    case 4:
    case 8:
    case 24:
        if (compression != BI_RGB)
            return false;
        break;
    case 16:
    case 32:
        if (compression != BI_RGB && compression != BI_BITFIELDS)
            return false;
        break;
    default:
        return false;
    }

    uint64_t offset = headerSize;
    uint32_t masks[3] = {0, 0, 0};
    if (compression == BI_BITFIELDS) {
        // The masks follow a 40-byte header; longer headers carry them inside.
        const BYTE* m = data + 40;
        if (headerSize == 40) {
            if (offset + 12 > length)
                return false;
            offset += 12;
        } else if (headerSize < 52) {
            // The masks end at byte 52, so a header of 41 to 51 bytes cannot hold them.
            return false;
        }
        masks[0] = U32(m);
        masks[1] = U32(m + 4);
        masks[2] = U32(m + 8);
    } else if (bitCount == 16) {
        masks[0] = 0x7C00;
        masks[1] = 0x03E0;
        masks[2] = 0x001F;
    } else if (bitCount == 32) {
        masks[0] = 0x00FF0000;
        masks[1] = 0x0000FF00;
        masks[2] = 0x000000FF;
    }

    // Zero means a full table at palette depths, 16 entries for 4 bits. Deeper pixels may still
    // carry up to 256 entries, which are stepped over and not used.
    uint64_t colours = clrUsed;
    if (bitCount <= 8) {
        uint64_t maxColours = 1ull << bitCount;
        if (colours == 0)
            colours = maxColours;
        if (colours > maxColours)
            return false;
    } else if (colours > 256) {
        return false;
    }
    const BYTE* table = data + offset;
    offset += colours * 4;

    // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, giving 4 words or 16 bytes.
    uint64_t stride = ((static_cast<uint64_t>(width) * bitCount + 31) / 32) * 4;
    // The offset is compared first; otherwise length - offset could wrap round to a huge value.
    if (offset > length || stride * static_cast<uint64_t>(rows) > length - offset)
        return false;
    const BYTE* bits = data + offset;

    out->width = width;
    out->height = rows;
    out->rgb.assign(static_cast<size_t>(width) * rows * 3, 0);
    Channel r(masks[0]), g(masks[1]), b(masks[2]);
    for (int y = 0; y < rows; ++y) {
        const BYTE* row = bits + stride * static_cast<uint64_t>(topDown ? y : rows - 1 - y);
        BYTE* dst = out->rgb.data() + static_cast<size_t>(y) * width * 3;
        for (int x = 0; x < width; ++x, dst += 3) {
            if (bitCount <= 8) {
                uint32_t index;
                if (bitCount == 8) {
                    index = row[x];
                } else if (bitCount == 4) {
                    index = (x & 1) ? (row[x / 2] & 0x0F) : (row[x / 2] >> 4);
                } else {
                    // The leftmost pixel is the highest bit, so x = 0 shifts by 7 and x = 7 by 0.
                    index = (row[x / 8] >> (7 - (x & 7))) & 1;
                }
                if (index < colours) {
                    const BYTE* quad = table + index * 4; // blue, green, red, reserved
                    dst[0] = quad[2];
                    dst[1] = quad[1];
                    dst[2] = quad[0];
                } // an index past the table stays black
            } else if (bitCount == 24) {
                const BYTE* p = row + x * 3;
                dst[0] = p[2];
                dst[1] = p[1];
                dst[2] = p[0];
            } else {
                uint32_t v = bitCount == 16 ? U16(row + x * 2) : U32(row + x * 4);
                dst[0] = r.Get(v);
                dst[1] = g.Get(v);
                dst[2] = b.Get(v);
            }
        }
    }
    return true;
}

} // namespace bitmark::detail
