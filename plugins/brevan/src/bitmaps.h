#pragma once
// The type's pictures: a box with an antenna, an agent being asked.
#include "framework/picture.h"

namespace brevan {

template <int W, int H> constexpr auto DrawAgent() {
    return BrxDrawDib<W, H>([](int x, int y) {
        const bool box = x >= W / 8 && x < W - W / 8 && y >= H / 2 && y < H - H / 8;
        const bool led =
            box && y >= H / 2 + H / 8 && y < H / 2 + H / 4 && x >= W / 4 && x < W / 4 + W / 8;
        const bool mast = x >= W - W / 4 && x < W - W / 4 + W / 16 + 1 && y >= H / 8 && y < H / 2;
        if (led)
            return BrxColour{0x30, 0xC0, 0x30};
        if (box || mast)
            return BrxColour{0x30, 0x40, 0x60};
        return BrxColour{0xF0, 0xF0, 0xF0};
    });
}

} // namespace brevan
