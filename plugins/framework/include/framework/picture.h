#pragma once
// Pictures for a plug-in's resource table, drawn at compile time as packed
// DIBs: a 40-byte header, 24 bits per pixel, rows bottom-up.
#include <array>
#include <cstddef>

#include "platform/types.h"

struct BrxColour {
    plat::BYTE red, green, blue;
};

template <int W, int H> constexpr size_t BrxDibSize() {
    return 40 + static_cast<size_t>((W * 3 + 3) & ~3) * H;
}

// A W x H picture whose pixel x of row y (counted from the bottom row) is
// paint(x, y).
template <int W, int H, class Paint>
constexpr std::array<plat::BYTE, BrxDibSize<W, H>()> BrxDrawDib(Paint paint) {
    std::array<plat::BYTE, BrxDibSize<W, H>()> out{};
    auto put32 = [&](size_t at, plat::DWORD v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<plat::BYTE>(v >> (8 * i));
    };
    const int stride = (W * 3 + 3) & ~3;
    put32(0, 40); // header size
    put32(4, W);  // width
    put32(8, H);  // height, rows bottom-up
    out[12] = 1;  // planes
    out[14] = 24; // bits per pixel
    put32(20, static_cast<plat::DWORD>(stride * H));
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const BrxColour c = paint(x, y);
            const size_t p = 40 + static_cast<size_t>(y * stride + x * 3);
            out[p + 0] = c.blue;
            out[p + 1] = c.green;
            out[p + 2] = c.red;
        }
    }
    return out;
}
