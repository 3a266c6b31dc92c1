// The built-in items' pictures, drawn at compile time as packed DIBs: a map
// sheet (submap), a crossed box (unknown object), a letter T (text) and a
// framed landscape (image).
#include "engine/resources.h"

#include <cstddef>

using plat::BYTE;
using plat::DWORD;

namespace {

// Each picture is designed on a 32 x 32 grid by Colour and sampled by Draw at the wanted size.
enum Picture { kSubmap, kUnknown, kText, kImage };

constexpr DWORD kBackground = 0xF0F0F0;

// Tests a half-open box: u1 and v1 lie outside it. Inside(u, v, 3, 7, 29, 27) therefore covers
// columns 3 to 28 and rows 7 to 26.
constexpr bool Inside(int u, int v, int u0, int v0, int u1, int v1) {
    return u >= u0 && u < u1 && v >= v0 && v < v1;
}

// A frame one cell thick, made of the cells in the box that are not in the same box shrunk by one
// cell on each side.
constexpr bool Edge(int u, int v, int u0, int v0, int u1, int v1) {
    return Inside(u, v, u0, v0, u1, v1) && !Inside(u, v, u0 + 1, v0 + 1, u1 - 1, v1 - 1);
}

constexpr int Abs(int x) {
    return x < 0 ? -x : x;
}

// The colour (0xRRGGBB) at (u, v) of a 32 x 32 design, v counted from the top.
constexpr DWORD Colour(Picture picture, int u, int v) {
    switch (picture) {
    case kSubmap:
        // The outlines are tested before the fill because the fill's box covers the same cells.
        // The two frames share row 7, which joins the tab at the top left to the sheet.
        if (Edge(u, v, 3, 7, 29, 27) || Edge(u, v, 3, 4, 13, 8))
            return 0x203880;
        // Above row 7 the sheet exists just left of column 13, under the tab. Cells whose u + v is
        // a multiple of 8 form slanting lines across it.
        if (Inside(u, v, 3, 4, 29, 27) && (v >= 7 || u < 13))
            return (u + v) % 8 == 0 ? 0x80A0C0 : 0xF8E8A0;
        return kBackground;
    case kUnknown:
        if (Edge(u, v, 4, 4, 28, 28))
            return 0x404040;
        // Both diagonals are three cells wide. u + v is 31 along the rising one, since the grid's
        // coordinates run from 0 to 31.
        if (Inside(u, v, 5, 5, 27, 27))
            return Abs(u - v) < 2 || Abs(u + v - 31) < 2 ? 0xA02020 : 0xC8C8C8;
        return kBackground;
    case kText:
        if (Inside(u, v, 5, 4, 27, 10) || Inside(u, v, 13, 4, 19, 28))
            return 0x101010;
        return kBackground;
    case kImage:
        if (Edge(u, v, 3, 3, 29, 29) || Edge(u, v, 4, 4, 28, 28))
            return 0x503010;
        if (Inside(u, v, 5, 5, 27, 27)) {
            // Two hills with peaks at (12, 12) and (22, 17). As v grows downwards, each hill
            // widens by one cell to either side per row.
            if (v >= 12 + Abs(u - 12) || v >= 17 + Abs(u - 22))
                return 0x308030;
            if ((u - 21) * (u - 21) + (v - 10) * (v - 10) <= 9)
                return 0xF0D020;
            return 0xA0C8F0;
        }
        return kBackground;
    }
    return kBackground;
}

// A 40-byte header followed by rows of three bytes per pixel, each padded to a multiple of four.
// 16 x 15 gives 40 + 48 * 15 = 760 bytes.
template <int W, int H> constexpr size_t DibSize() {
    return 40 + static_cast<size_t>((W * 3 + 3) & ~3) * H;
}

template <int W, int H> constexpr std::array<BYTE, DibSize<W, H>()> Draw(Picture picture) {
    std::array<BYTE, DibSize<W, H>()> out{};
    // Stores the low byte first by shifting, so the result does not depend on the byte order of
    // the machine.
    auto put32 = [&](size_t at, DWORD v) {
        for (int i = 0; i < 4; ++i)
            out[at + i] = static_cast<BYTE>(v >> (8 * i));
    };
    const int stride = (W * 3 + 3) & ~3;
    put32(0, 40);
    put32(4, W);
    put32(8, H); // rows bottom-up
    // Planes and bits per pixel are 16-bit fields. Their high bytes, like the header fields not
    // set here, stay zero from the array's initialisation.
    out[12] = 1;
    out[14] = 24;
    put32(20, static_cast<DWORD>(stride * H));
    for (int y = 0; y < H; ++y) {
        // Row y = 0 is the bottom one, so the design is read upside down. With H = 15, y = 0
        // samples v = 14 * 32 / 15 = 29 and y = 14 samples v = 0.
        const int v = (H - 1 - y) * 32 / H;
        for (int x = 0; x < W; ++x) {
            const DWORD c = Colour(picture, x * 32 / W, v);
            const size_t p = 40 + static_cast<size_t>(y * stride + x * 3);
            // Pixels are stored blue, green, red, which is the 0xRRGGBB value from its low byte
            // up.
            out[p + 0] = static_cast<BYTE>(c);
            out[p + 1] = static_cast<BYTE>(c >> 8);
            out[p + 2] = static_cast<BYTE>(c >> 16);
        }
    }
    return out;
}

constexpr auto kSubmapSmall = Draw<16, 15>(kSubmap);
constexpr auto kSubmapLarge = Draw<32, 32>(kSubmap);
constexpr auto kUnknownSmall = Draw<16, 15>(kUnknown);
constexpr auto kUnknownLarge = Draw<32, 32>(kUnknown);
constexpr auto kTextSmall = Draw<16, 15>(kText);
constexpr auto kTextLarge = Draw<32, 32>(kText);
constexpr auto kImageSmall = Draw<16, 15>(kImage);
constexpr auto kImageLarge = Draw<32, 32>(kImage);

// Passes on the array's address, so b must outlive the row. The arrays above have static storage
// and do.
template <size_t N>
constexpr plat::RESOURCE_BITMAP Row(plat::UINT id, const std::array<BYTE, N>& b) {
    return {id, b.data(), static_cast<DWORD>(N)};
}

} // namespace

const std::array<plat::RESOURCE_BITMAP, 8> kEngineBitmaps = {{
    Row(IDB_SUBMAP_SMALL, kSubmapSmall),
    Row(IDB_SUBMAP_LARGE, kSubmapLarge),
    Row(IDB_UNKNOWN_SMALL, kUnknownSmall),
    Row(IDB_UNKNOWN_LARGE, kUnknownLarge),
    Row(IDB_TEXT_SMALL, kTextSmall),
    Row(IDB_TEXT_LARGE, kTextLarge),
    Row(IDB_IMAGE_SMALL, kImageSmall),
    Row(IDB_IMAGE_LARGE, kImageLarge),
}};

// The table is built on the first call, and later calls return the same pointer. The caller must
// not free it.
const plat::RESOURCE_TABLE* GetEngineResourceTable() {
    static const plat::RESOURCE_TABLE table = {plat::RESOURCE_TABLE_VERSION, kEngineStrings.data(),
                                               static_cast<plat::UINT>(kEngineStrings.size()),
                                               kEngineBitmaps.data(),
                                               static_cast<plat::UINT>(kEngineBitmaps.size())};
    return &table;
}

// Asks the platform's lookup first and falls back to the built-in list. An id found in neither
// leaves the text empty and returns false. text must not be null.
bool LoadEngineString(plat::UINT id, std::string* text) {
    if (plat::LoadString(nullptr, id, text))
        return true;
    for (const plat::RESOURCE_STRING& s : kEngineStrings) {
        if (s.id == id) {
            *text = s.text;
            return true;
        }
    }
    text->clear();
    return false;
}
