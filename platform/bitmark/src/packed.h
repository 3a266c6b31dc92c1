#pragma once
// Reading packed DIBs: a BITMAPINFOHEADER (or one of its longer versions),
// optional colour masks, the colour table and the pixel rows.
#include <cstddef>
#include <vector>

#include "platform/types.h"

namespace bitmark::detail {

struct DecodedDIB {
    int width = 0;
    int height = 0;
    std::vector<plat::BYTE> rgb; // top-down, 3 bytes per pixel, no padding
};

// Every offset and size is checked against the length before it is read;
// false for anything that is not a complete, uncompressed (or bit-field)
// packed DIB of 1, 4, 8, 16, 24 or 32 bits per pixel.
bool DecodePackedDIB(const plat::BYTE* data, size_t length, DecodedDIB* out);

} // namespace bitmark::detail
