#pragma once
// The type's pictures, drawn at compile time as packed DIBs (24 bits per
// pixel, rows bottom-up): two arcs that face each other around a dot, a
// datagram going out and coming back.
#include <array>
#include <cstddef>

#include "platform/types.h"

namespace rikosh {

template <int W, int H> constexpr size_t DibSize() {
    return 40 + static_cast<size_t>((W * 3 + 3) & ~3) * H;
}

template <int W, int H> constexpr std::array<plat::BYTE, DibSize<W, H>()> DrawEcho() {
    std::array<plat::BYTE, DibSize<W, H>()> out{};
    auto put32 = [&](size_t at, plat::DWORD v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<plat::BYTE>(v >> (8 * i));
    };
    const int stride = (W * 3 + 3) & ~3;
    put32(0, 40);
    put32(4, W);
    put32(8, H);
    out[12] = 1;
    out[14] = 24;
    put32(20, static_cast<plat::DWORD>(stride * H));
    const int c = W / 2;
    const int rOut = (W / 2 - 1) * (W / 2 - 1);
    const int rIn = (W / 2 - 1 - W / 8) * (W / 2 - 1 - W / 8);
    const int rDot = (W / 8) * (W / 8);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int dx = x - c, dy = y - c;
            const int d2 = dx * dx + dy * dy;
            // The arcs leave a gap above and below, where |dy| > |dx|.
            const bool arc = d2 <= rOut && d2 >= rIn && (dy * dy <= dx * dx);
            const bool dot = d2 <= rDot;
            const size_t p = 40 + static_cast<size_t>(y * stride + x * 3);
            out[p + 0] = arc ? 0xC0 : dot ? 0x30 : 0xF0; // blue
            out[p + 1] = arc ? 0x60 : dot ? 0x30 : 0xF0; // green
            out[p + 2] = arc ? 0x20 : dot ? 0xC0 : 0xF0; // red
        }
    }
    return out;
}

} // namespace rikosh
