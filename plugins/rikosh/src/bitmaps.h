#pragma once
// The type's pictures: two arcs that face each other around a dot, a
// datagram going out and coming back.
#include "framework/picture.h"

namespace rikosh {

template <int W, int H> constexpr auto DrawEcho() {
    return BrxDrawDib<W, H>([](int x, int y) {
        const int c = W / 2;
        const int rOut = (W / 2 - 1) * (W / 2 - 1);
        const int rIn = (W / 2 - 1 - W / 8) * (W / 2 - 1 - W / 8);
        const int rDot = (W / 8) * (W / 8);
        const int dx = x - c, dy = y - c;
        const int d2 = dx * dx + dy * dy;
        // The arcs leave a gap above and below, where |dy| > |dx|.
        const bool arc = d2 <= rOut && d2 >= rIn && (dy * dy <= dx * dx);
        const bool dot = d2 <= rDot;
        if (arc)
            return BrxColour{0x20, 0x60, 0xC0};
        if (dot)
            return BrxColour{0xC0, 0x30, 0x30};
        return BrxColour{0xF0, 0xF0, 0xF0};
    });
}

} // namespace rikosh
