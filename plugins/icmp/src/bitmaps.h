#pragma once
// The type's pictures, drawn at compile time as packed DIBs (24 bits per
// pixel, rows bottom-up): a dot with two waves going out from it, a
// ping on its way.
#include <array>
#include <cstddef>

#include "platform/types.h"

namespace icmp {

template <int W, int H> constexpr size_t DibSize() {
    return 40 + static_cast<size_t>((W * 3 + 3) & ~3) * H;
}

template <int W, int H> constexpr std::array<plat::BYTE, DibSize<W, H>()> DrawPing() {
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
    // The dot sits left of the middle; two arcs open to the right.
    const int cx = W / 4, cy = H / 2;
    const int r1o = (W / 3) * (W / 3), r1i = (W / 3 - W / 10) * (W / 3 - W / 10);
    const int r2o = (2 * W / 3) * (2 * W / 3), r2i = (2 * W / 3 - W / 10) * (2 * W / 3 - W / 10);
    const int rDot = (W / 8) * (W / 8);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const int dx = x - cx, dy = y - cy;
            const int d2 = dx * dx + dy * dy;
            const bool right = dx > 0 && dy * dy <= dx * dx;
            const bool wave = right && ((d2 <= r1o && d2 >= r1i) || (d2 <= r2o && d2 >= r2i));
            const bool dot = d2 <= rDot;
            const size_t p = 40 + static_cast<size_t>(y * stride + x * 3);
            out[p + 0] = wave ? 0x30 : dot ? 0x20 : 0xF0; // blue
            out[p + 1] = wave ? 0x90 : dot ? 0x20 : 0xF0; // green
            out[p + 2] = wave ? 0x30 : dot ? 0x20 : 0xF0; // red
        }
    }
    return out;
}

} // namespace icmp
