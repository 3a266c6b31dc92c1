#pragma once
// The type's pictures: a dot with two waves going out from it, a ping on its
// way.
#include "framework/picture.h"

namespace icmp {

template <int W, int H> constexpr auto DrawPing() {
    return BrxDrawDib<W, H>([](int x, int y) {
        // The dot sits left of the middle; two arcs open to the right.
        const int cx = W / 4, cy = H / 2;
        const int r1o = (W / 3) * (W / 3), r1i = (W / 3 - W / 10) * (W / 3 - W / 10);
        const int r2o = (2 * W / 3) * (2 * W / 3),
                  r2i = (2 * W / 3 - W / 10) * (2 * W / 3 - W / 10);
        const int rDot = (W / 8) * (W / 8);
        const int dx = x - cx, dy = y - cy;
        const int d2 = dx * dx + dy * dy;
        const bool right = dx > 0 && dy * dy <= dx * dx;
        const bool wave = right && ((d2 <= r1o && d2 >= r1i) || (d2 <= r2o && d2 >= r2i));
        const bool dot = d2 <= rDot;
        if (wave)
            return BrxColour{0x30, 0x90, 0x30};
        if (dot)
            return BrxColour{0x20, 0x20, 0x20};
        return BrxColour{0xF0, 0xF0, 0xF0};
    });
}

} // namespace icmp

namespace icmp {

// The discovery: a row of hosts, the middle one answering.
template <int W, int H> constexpr auto DrawDiscovery() {
    return BrxDrawDib<W, H>([](int x, int y) {
        const int r = (W / 8) * (W / 8);
        const int cy = H / 2;
        for (int i = 0; i < 3; ++i) {
            const int cx = W / 6 + i * W / 3;
            const int dx = x - cx, dy = y - cy;
            if (dx * dx + dy * dy <= r)
                return i == 1 ? BrxColour{0x30, 0x90, 0x30} : BrxColour{0x20, 0x20, 0x20};
        }
        if (y == cy && x > W / 10 && x < W - W / 10)
            return BrxColour{0x80, 0x80, 0x80};
        return BrxColour{0xF0, 0xF0, 0xF0};
    });
}

} // namespace icmp
