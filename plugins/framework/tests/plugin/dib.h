#pragma once
// Small packed DIBs (24 bits per pixel) drawn at compile time: a ring on a
// light ground, the look of a watched device in the test plug-in.
#include <array>
#include <cstddef>

#include "platform/types.h"

template <int W, int H> constexpr size_t DibSize() {
    return 40 + static_cast<size_t>((W * 3 + 3) & ~3) * H;
}

template <int W, int H> constexpr std::array<plat::BYTE, DibSize<W, H>()> DrawRing() {
    std::array<plat::BYTE, DibSize<W, H>()> out{};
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
    const int cx = W / 2, cy = H / 2, r2out = (W / 2 - 1) * (W / 2 - 1), r2in = (W / 3) * (W / 3);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
            const bool ring = d2 <= r2out && d2 >= r2in;
            const size_t p = 40 + static_cast<size_t>(y * stride + x * 3);
            out[p + 0] = ring ? 0x40 : 0xF0; // blue
            out[p + 1] = ring ? 0xA0 : 0xF0; // green
            out[p + 2] = ring ? 0x20 : 0xF0; // red
        }
    }
    return out;
}
