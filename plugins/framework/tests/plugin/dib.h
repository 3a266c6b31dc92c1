#pragma once
// The test plug-in's pictures: a ring on a light ground, the look of a
// watched device.
#include "framework/picture.h"

template <int W, int H> constexpr auto DrawRing() {
    return BrxDrawDib<W, H>([](int x, int y) {
        const int cx = W / 2, cy = H / 2, r2out = (W / 2 - 1) * (W / 2 - 1),
                  r2in = (W / 3) * (W / 3);
        const int d2 = (x - cx) * (x - cx) + (y - cy) * (y - cy);
        if (d2 <= r2out && d2 >= r2in)
            return BrxColour{0x20, 0xA0, 0x40};
        return BrxColour{0xF0, 0xF0, 0xF0};
    });
}
