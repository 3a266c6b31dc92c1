#pragma once
// Builds packed DIB bytes for tests: header, colour table and padded rows,
// bottom-up unless asked otherwise.
#include <cstdint>
#include <functional>
#include <vector>

namespace testdib {

inline void Put32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i)
        v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}
inline void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

// pixel(x, y) gives the raw value of the pixel at (x, y), y from the top:
// a palette index for 1, 4 and 8 bits, 0x00RRGGBB for 24 and 32 bits, the
// 16-bit word for 16 bits. palette entries are 0x00RRGGBB.
inline std::vector<uint8_t> Build(int width, int height, int bits,
                                  const std::function<uint32_t(int, int)>& pixel,
                                  const std::vector<uint32_t>& palette = {}, bool topDown = false) {
    size_t stride = ((static_cast<size_t>(width) * bits + 31) / 32) * 4;
    size_t header = 40, table = palette.size() * 4;
    std::vector<uint8_t> v(header + table + stride * height, 0);
    Put32(v, 0, 40);
    Put32(v, 4, static_cast<uint32_t>(width));
    Put32(v, 8, static_cast<uint32_t>(topDown ? -height : height));
    Put16(v, 12, 1);
    Put16(v, 14, static_cast<uint16_t>(bits));
    Put32(v, 32, static_cast<uint32_t>(palette.size()));
    for (size_t i = 0; i < palette.size(); ++i) {
        v[header + i * 4 + 0] = static_cast<uint8_t>(palette[i]);       // blue
        v[header + i * 4 + 1] = static_cast<uint8_t>(palette[i] >> 8);  // green
        v[header + i * 4 + 2] = static_cast<uint8_t>(palette[i] >> 16); // red
    }
    for (int y = 0; y < height; ++y) {
        size_t row = header + table + stride * (topDown ? y : height - 1 - y);
        for (int x = 0; x < width; ++x) {
            uint32_t p = pixel(x, y);
            switch (bits) {
            case 1:
                v[row + x / 8] |= static_cast<uint8_t>((p & 1) << (7 - x % 8));
                break;
            case 4:
                v[row + x / 2] |= static_cast<uint8_t>((p & 15) << (x % 2 ? 0 : 4));
                break;
            case 8:
                v[row + x] = static_cast<uint8_t>(p);
                break;
            case 16:
                Put16(v, row + x * 2, static_cast<uint16_t>(p));
                break;
            case 24:
                v[row + x * 3 + 0] = static_cast<uint8_t>(p);
                v[row + x * 3 + 1] = static_cast<uint8_t>(p >> 8);
                v[row + x * 3 + 2] = static_cast<uint8_t>(p >> 16);
                break;
            case 32:
                Put32(v, row + x * 4, p);
                break;
            }
        }
    }
    return v;
}

// A 24-bit picture of one colour (0x00RRGGBB) with a different border colour.
inline std::vector<uint8_t> Framed(int width, int height, uint32_t inside, uint32_t border) {
    return Build(width, height, 24, [=](int x, int y) {
        return (x == 0 || y == 0 || x == width - 1 || y == height - 1) ? border : inside;
    });
}

} // namespace testdib
