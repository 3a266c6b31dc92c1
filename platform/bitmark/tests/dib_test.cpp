/*
 * Checks CDIB from loading to display: packed DIBs of several depths, refused input, palette
 * conversion, keyed copying, tinting, resizing, zooming, and loading from files and resources.
 * Most tests build a small picture, run one operation and compare single pixels with values worked
 * out by hand. Packed input comes from the testdib builder, while other pictures are painted
 * through GetPixelAddress as red, green, blue bytes. Failed loads are also checked for leaving the
 * previous picture in place.
 */
#include <gtest/gtest.h>

#include <wx/image.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bitmark/dib.h"
#include "platform/module.h"
#include "packed_dib_builder.h"

using namespace bitmark;

namespace {

// 0x00RRGGBB, the order the builder writes.
constexpr uint32_t Hex(int r, int g, int b) {
    return (r << 16) | (g << 8) | b;
}

std::string TempPath(const char* name) {
    const char* dir = std::getenv("HALVERN_CONFIG_DIR");
    std::string base = dir ? dir : "/tmp";
    std::string cmd = "mkdir -p '" + base + "'";
    // A non-fatal check is needed here, since the fatal googletest macros work only in functions
    // that return void. The single quotes let the directory name contain spaces.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return base + "/" + name;
}

} // namespace

// The picture has no symmetry, so flipped rows, mirrored columns or swapped red and blue would
// each put a wrong colour at a checked corner. A width of 5 also forces row padding at 24 bits (15
// bytes become 16) and leaves half a byte over at 4 bits.
TEST(PackedDib, DecodesEveryDepthAndRowOrder) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    // Every case draws the same 5 x 3 picture: red at (0, 0), green at (4, 0),
    // blue at (0, 2), white elsewhere.
    auto idx = [](int x, int y) -> uint32_t {
        if (x == 0 && y == 0)
            return 1;
        if (x == 4 && y == 0)
            return 2;
        if (x == 0 && y == 2)
            return 3;
        return 0;
    };
    // White comes first because idx returns 0 for every pixel that is not one of the three marked
    // corners.
    std::vector<uint32_t> pal = {Hex(255, 255, 255), Hex(255, 0, 0), Hex(0, 255, 0),
                                 Hex(0, 0, 255)};
    auto rgb = [&](int x, int y) { return pal[idx(x, y)]; };
    auto w555 = [&](int x, int y) -> uint32_t {
        uint32_t c = rgb(x, y);
        // Keeps the top five bits of each channel. Only 0 and 255 occur here, and they survive
        // exactly: 255 becomes 31, which the decoder scales back to 255.
        return (((c >> 19) & 31) << 10) | (((c >> 11) & 31) << 5) | ((c >> 3) & 31);
    };
    std::vector<Case> cases = {
        {"24-bit bottom-up", testdib::Build(5, 3, 24, rgb)},
        {"24-bit top-down", testdib::Build(5, 3, 24, rgb, {}, true)},
        {"32-bit", testdib::Build(5, 3, 32, rgb)},
        {"16-bit 555", testdib::Build(5, 3, 16, w555)},
        {"8-bit palette", testdib::Build(5, 3, 8, idx, pal)},
        {"4-bit palette", testdib::Build(5, 3, 4, idx, pal)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CDIB dib;
        ASSERT_EQ(dib.Load(c.bytes.data(), c.bytes.size()), 1);
        // Palette input is expanded on loading, so the type is 24-bit whatever depth the bytes
        // had.
        EXPECT_EQ(dib.GetDIBType(), DIB_RGB24);
        EXPECT_EQ(dib.GetState(), DIB_STATE_LOADED);
        EXPECT_EQ(dib.GetSize(), CSize(5, 3));
        EXPECT_EQ(dib.GetPixelColor(0, 0), RGB(255, 0, 0));
        EXPECT_EQ(dib.GetPixelColor(4, 0), RGB(0, 255, 0));
        EXPECT_EQ(dib.GetPixelColor(0, 2), RGB(0, 0, 255));
        EXPECT_EQ(dib.GetPixelColor(2, 1), RGB(255, 255, 255));
    }
    // 1 bit: black and white.
    auto mono = testdib::Build(9, 2, 1, [](int x, int y) { return (x + y) % 2; },
                               {Hex(0, 0, 0), Hex(255, 255, 255)});
    CDIB dib;
    ASSERT_EQ(dib.Load(mono.data(), mono.size()), 1);
    EXPECT_EQ(dib.GetPixelColor(0, 0), RGB(0, 0, 0));
    EXPECT_EQ(dib.GetPixelColor(8, 0), RGB(0, 0, 0));
    EXPECT_EQ(dib.GetPixelColor(7, 0), RGB(255, 255, 255));
    EXPECT_EQ(dib.GetPixelColor(0, 1), RGB(255, 255, 255));
}

TEST(PackedDib, RefusesBytesThatDoNotHoldWhatTheHeaderSays) {
    auto good = testdib::Build(4, 4, 24, [](int, int) { return 0x123456u; });
    // Each call changes its own copy of the good bytes, so a case has just the one fault it names.
    // The offsets are those of the header fields: 4 width, 8 height, 12 planes, 14 bit count, 16
    // compression, 32 colours used.
    auto with = [&](auto change) {
        auto v = good;
        change(v);
        return v;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"header cut", std::vector<uint8_t>(good.begin(), good.begin() + 39)},
        {"last row cut", std::vector<uint8_t>(good.begin(), good.end() - 1)},
        {"header size past the end", with([](auto& v) { testdib::Put32(v, 0, 4000); })},
        {"header size too small", with([](auto& v) { testdib::Put32(v, 0, 12); })},
        {"zero width", with([](auto& v) { testdib::Put32(v, 4, 0); })},
        {"negative width", with([](auto& v) { testdib::Put32(v, 4, static_cast<uint32_t>(-4)); })},
        {"zero height", with([](auto& v) { testdib::Put32(v, 8, 0); })},
        {"huge height", with([](auto& v) { testdib::Put32(v, 8, 0x7FFFFFFF); })},
        {"two planes", with([](auto& v) { testdib::Put16(v, 12, 2); })},
        {"run-length compressed", with([](auto& v) { testdib::Put32(v, 16, 1); })},
        {"odd bit count", with([](auto& v) { testdib::Put16(v, 14, 7); })},
        {"colour table past the end", with([](auto& v) { testdib::Put32(v, 32, 200); })},
    };
    // The count of 300 is over the 256 that 8 bits allow. The earlier case of 200 colours passes
    // the count limit for 24-bit data, but its 800 table bytes push the pixels past the end.
    auto pal8 = testdib::Build(2, 2, 8, [](int, int) { return 0u; }, {0, 0});
    testdib::Put32(pal8, 32, 300); // more colours than 8 bits can index
    cases.push_back({"too many colours", pal8});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        CDIB dib;
        // A 3 x 3 palette bitmap differs in both size and type from anything the cases could load,
        // so even a partial overwrite would show.
        dib.Create(3, 3, DIB_PAL8);
        EXPECT_EQ(dib.Load(c.bytes.data(), c.bytes.size()), 0);
        EXPECT_EQ(dib.GetSize(), CSize(3, 3)) << "a failed load keeps the old picture";
        EXPECT_EQ(dib.GetDIBType(), DIB_PAL8);
    }
    CDIB dib;
    // The cast selects the overload that takes bytes and a length; a nonzero length makes the null
    // pointer the only reason to refuse.
    EXPECT_EQ(dib.Load(static_cast<const BYTE*>(nullptr), 100), 0);
}

TEST(PackedDib, IndexPastTheColourTableIsBlack) {
    // The builder has to store a colour count of 1 for this to load. A stored zero would mean 256
    // entries, and the table would then run past the end.
    auto v = testdib::Build(2, 1, 8, [](int x, int) { return x == 0 ? 0u : 5u; }, {Hex(9, 9, 9)});
    CDIB dib;
    ASSERT_EQ(dib.Load(v.data(), v.size()), 1);
    EXPECT_EQ(dib.GetPixelColor(0, 0), RGB(9, 9, 9));
    EXPECT_EQ(dib.GetPixelColor(1, 0), RGB(0, 0, 0));
}

TEST(Dib, TypesBitCountsAndConversions) {
    struct Case {
        CDIBType type;
        int bits;
    };
    // Only type 2 has 24 bits. Numbers outside 0 to 4, the negative one included, give 0 instead
    // of failing.
    for (Case c : {Case{0, 8}, Case{1, 8}, Case{2, 24}, Case{3, 8}, Case{4, 8}, Case{5, 0},
                   Case{6, 0}, Case{-1, 0}}) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(CDIB::GetBitCount(c.type), c.bits);
    }
    CDIB dib;
    EXPECT_EQ(dib.GetDIBType(), DIB_NONE);
    EXPECT_EQ(dib.SetDIBType(DIB_PAL8), 0) << "an empty bitmap has nothing to convert";
    EXPECT_FALSE(dib.Create(0, 5, DIB_RGB24));
    EXPECT_FALSE(dib.Create(5, 5, 7));
    ASSERT_TRUE(dib.Create(5, 5, DIB_NONE));
    EXPECT_EQ(dib.GetDIBType(), DIB_RGB24) << "none asks for the default type";
    // The row becomes white, black, red and grey 130. Pixel 0 is left as Create filled it, which
    // tests the white background through each conversion as well.
    ASSERT_TRUE(dib.Create(4, 1, DIB_RGB24));
    EXPECT_EQ(dib.GetState(), DIB_STATE_CREATED);
    EXPECT_EQ(dib.GetPixelColor(0, 0), RGB(255, 255, 255)) << "new bitmaps are white";
    BYTE* p = dib.GetPixelAddress(1, 0);
    p[0] = 0, p[1] = 0, p[2] = 0;
    p = dib.GetPixelAddress(2, 0);
    p[0] = 255, p[1] = 0, p[2] = 0;
    p = dib.GetPixelAddress(3, 0);
    p[0] = 130, p[1] = 130, p[2] = 130;

    EXPECT_EQ(dib.SetDIBType(DIB_SCREEN8), 1);
    EXPECT_EQ(dib.GetBytesPerPixel(), 1);
    EXPECT_EQ(*dib.GetPixelAddress(1, 0), 0) << "black is index 0";
    EXPECT_EQ(dib.GetPixelColor(0, 0), RGB(255, 255, 255));
    EXPECT_EQ(dib.GetPixelColor(2, 0), RGB(255, 0, 0));
    EXPECT_EQ(dib.SetDIBType(DIB_GRAY8), 1);
    EXPECT_EQ(*dib.GetPixelAddress(1, 0), 0);
    // This pixel has already been through DIB_SCREEN8, so an exact 130 needs that grey in both
    // palettes.
    EXPECT_EQ(dib.GetPixelColor(3, 0), RGB(130, 130, 130));
    EXPECT_EQ(dib.SetDIBType(DIB_RGB24), 1);
    // Conversions work on the current pixels, not on the first picture. Red is not checked again
    // because the grey step has lost its hue.
    EXPECT_EQ(dib.GetPixelColor(0, 0), RGB(255, 255, 255));
    EXPECT_EQ(dib.GetPixelColor(1, 0), RGB(0, 0, 0));
    EXPECT_EQ(dib.SetDIBType(9), 0);
    EXPECT_EQ(dib.GetDIBType(), DIB_RGB24);

    CDIBPal pal;
    EXPECT_EQ(pal.SetPalType(1), 256);
    EXPECT_EQ(pal.GetEntry(0), RGB(0, 0, 0));
    // Entry 215 is the last of the cube, 5 * 36 + 5 * 6 + 5, with all three channels at full.
    EXPECT_EQ(pal.GetEntry(215), RGB(255, 255, 255));
    pal.SetPalType(0);
    EXPECT_EQ(pal.GetEntry(200), RGB(200, 200, 200));
}

// NearestPaletteIndex, called for one pixel at a time, is the reference. Both SetDIBType and
// CopyBits into a palette bitmap must give the same indices, and ToImage must turn them back into
// the matching palette colours.
TEST(Dib, ConversionsOfRunsAndChangesMatchThePixelByPixelColours) {
    // Runs of one colour, black at the start, single changed pixels, and a
    // colour that comes back after another: each pixel must get the index
    // (and then the colour) that it would get on its own.
    const BYTE pixels[][3] = {{0, 0, 0},       {0, 0, 0},     {255, 255, 255}, {255, 255, 255},
                              {10, 200, 30},   {0, 0, 0},     {10, 200, 30},   {10, 200, 31},
                              {128, 128, 128}, {255, 0, 255}, {255, 0, 255},   {1, 1, 1}};
    const int n = static_cast<int>(sizeof pixels / sizeof pixels[0]);
    for (CDIBType type : {DIB_GRAY8, DIB_PAL8, DIB_SCREEN8, DIB_PAL8B}) {
        SCOPED_TRACE(type);
        const int pal = PaletteTypeOf(type);
        CDIB rgb;
        ASSERT_TRUE(rgb.Create(n, 1, DIB_RGB24));
        for (int x = 0; x < n; ++x)
            std::memcpy(rgb.GetPixelAddress(x, 0), pixels[x], 3);

        CDIB converted;
        // The conversion is done on a copy because rgb must stay 24-bit as the source for CopyBits
        // below.
        ASSERT_TRUE(converted.Create(rgb));
        ASSERT_EQ(converted.SetDIBType(type), 1);
        CDIB target;
        ASSERT_TRUE(target.Create(n, 1, type));
        ASSERT_TRUE(rgb.CopyBits(&target, 0, 0, n, 1, 0, 0, TRANS_NONE));
        const wxImage shown = converted.ToImage();
        ASSERT_TRUE(shown.IsOk());
        for (int x = 0; x < n; ++x) {
            const BYTE want = NearestPaletteIndex(pal, pixels[x][0], pixels[x][1], pixels[x][2]);
            EXPECT_EQ(*converted.GetPixelAddress(x, 0), want) << x;
            EXPECT_EQ(*target.GetPixelAddress(x, 0), want) << x;
            const COLORREF c = PaletteColor(pal, want);
            EXPECT_EQ(shown.GetRed(x, 0), GetRValue(c)) << x;
            EXPECT_EQ(shown.GetGreen(x, 0), GetGValue(c)) << x;
            EXPECT_EQ(shown.GetBlue(x, 0), GetBValue(c)) << x;
        }
    }
    // The colour palette: the 6x6x6 cube, then 40 greys up to white.
    EXPECT_EQ(PaletteColor(1, 0), RGB(0, 0, 0));
    // The index is 36 + 12 + 3 = 51, and cube levels are 51 apart, so levels 1, 2 and 3 give 51,
    // 102 and 153.
    EXPECT_EQ(PaletteColor(1, 1 * 36 + 2 * 6 + 3), RGB(51, 102, 153));
    // The first grey repeats the black of entry 0, so black has two equally near entries. Entry
    // 235 is grey number 19, and 19 * 255 / 39 gives 124 in whole numbers.
    EXPECT_EQ(PaletteColor(1, 216), RGB(0, 0, 0));
    EXPECT_EQ(PaletteColor(1, 235), RGB(124, 124, 124));
    EXPECT_EQ(PaletteColor(1, 255), RGB(255, 255, 255));
    EXPECT_EQ(PaletteColor(0, 77), RGB(77, 77, 77));
}

TEST(Dib, CopyBitsLeavesOutTheKeyAndCutsToBothBitmaps) {
    // Source: key colour (top-left) everywhere except a red 2 x 2 square at (1, 1).
    auto src = testdib::Build(4, 4, 24, [](int x, int y) {
        return (x >= 1 && x <= 2 && y >= 1 && y <= 2) ? Hex(255, 0, 0) : Hex(153, 153, 0);
    });
    CDIB sprite;
    ASSERT_EQ(sprite.Load(src.data(), src.size()), 1);

    for (CDIBType targetType : {DIB_RGB24, DIB_PAL8}) {
        SCOPED_TRACE(targetType);
        CDIB target;
        ASSERT_TRUE(target.Create(6, 6, targetType));
        // Keyed: only the square lands, at (3, 3) to (4, 4).
        EXPECT_TRUE(sprite.CopyBits(&target, 2, 2, 4, 4, 0, 0, TRANS_KEY));
        EXPECT_EQ(target.GetPixelColor(2, 2), RGB(255, 255, 255));
        EXPECT_EQ(target.GetPixelColor(3, 3), RGB(255, 0, 0));
        EXPECT_EQ(target.GetPixelColor(4, 4), RGB(255, 0, 0));
        EXPECT_EQ(target.GetPixelColor(5, 5), RGB(255, 255, 255));
        // Unkeyed, half off the top-left corner: the visible part is copied whole.
        target.Cleanup(nullptr);
        // Target (1, 1) receives source (3, 3), which has the key colour. Target (2, 2) would need
        // source (4, 4), beyond the sprite, so it stays white.
        EXPECT_TRUE(sprite.CopyBits(&target, -2, -2, 4, 4, 0, 0, TRANS_NONE));
        EXPECT_EQ(target.GetPixelColor(0, 0), RGB(255, 0, 0)) << "source (2, 2)";
        EXPECT_NE(target.GetPixelColor(1, 1), RGB(255, 255, 255)) << "key colour copied";
        EXPECT_EQ(target.GetPixelColor(2, 2), RGB(255, 255, 255));
        // An explicit colour key: the red square is left out, the rest copied.
        target.Cleanup(nullptr);
        EXPECT_TRUE(sprite.CopyBits(&target, 0, 0, 4, 4, 0, 0, RGB(255, 0, 0)));
        EXPECT_EQ(target.GetPixelColor(1, 1), RGB(255, 255, 255));
        EXPECT_NE(target.GetPixelColor(0, 0), RGB(255, 255, 255));
        // Entirely outside: nothing, and no fault.
        EXPECT_TRUE(sprite.CopyBits(&target, 100, 100, 4, 4, 0, 0, TRANS_NONE));
        // Source columns -10 to -7 hold no pixels. Having nothing left to copy counts as success,
        // unlike the empty or null target further down.
        EXPECT_TRUE(sprite.CopyBits(&target, 0, 0, 4, 4, -10, 0, TRANS_NONE));
    }
    CDIB empty;
    EXPECT_FALSE(sprite.CopyBits(&empty, 0, 0, 4, 4, 0, 0, TRANS_NONE));
    EXPECT_FALSE(sprite.CopyBits(nullptr, 0, 0, 4, 4, 0, 0, TRANS_NONE));
}

TEST(Dib, CleanupRescaleAndTint) {
    CDIB dib;
    ASSERT_TRUE(dib.Create(4, 2, DIB_RGB24));
    auto paint = [&](int x, int y, COLORREF c) {
        BYTE* p = dib.GetPixelAddress(x, y);
        p[0] = GetRValue(c), p[1] = GetGValue(c), p[2] = GetBValue(c);
    };
    for (int x = 0; x < 4; ++x)
        for (int y = 0; y < 2; ++y)
            paint(x, y, x < 2 ? RGB(0, 0, 0) : RGB(0, 0, 200));
    paint(0, 0, RGB(10, 20, 30)); // the key

    // Tinting skips key pixels according to this setting, so it has to come before
    // CopySelectedBits.
    dib.SetTransVal(TRANS_KEY);
    EXPECT_TRUE(dib.CopySelectedBits(0, 0, 4, 2, RGB(200, 100, 0), 2));
    EXPECT_EQ(dib.GetPixelColor(0, 0), RGB(10, 20, 30)) << "the key stays transparent";
    // Mode 2 averages the pixel with the tint: black and (200, 100, 0) give (100, 50, 0), and blue
    // 200 gives (100, 50, 100).
    EXPECT_EQ(dib.GetPixelColor(1, 0), RGB(100, 50, 0));
    EXPECT_EQ(dib.GetPixelColor(3, 1), RGB(100, 50, 100));
    EXPECT_FALSE(dib.CopySelectedBits(0, 0, 4, 2, 0, 1)) << "only mode 2 is defined";

    ASSERT_TRUE(dib.SetSize(CSize(8, 4)));
    EXPECT_EQ(dib.GetSize(), CSize(8, 4));
    // Doubling the size repeats pixels: (1, 1) comes from (0, 0), and (7, 3) from (3, 1).
    EXPECT_EQ(dib.GetPixelColor(1, 1), RGB(10, 20, 30));
    EXPECT_EQ(dib.GetPixelColor(7, 3), RGB(100, 50, 100));
    EXPECT_FALSE(dib.SetSize(CSize(0, 4)));

    // The part of the rectangle outside the bitmap is cut off. Its right and bottom edges are
    // exclusive, so (1, 1) is cleared and (2, 2) is not.
    EXPECT_TRUE(dib.Cleanup(CRect(-5, -5, 2, 2)));
    EXPECT_EQ(dib.GetPixelColor(1, 1), RGB(255, 255, 255));
    EXPECT_EQ(dib.GetPixelColor(2, 2), RGB(100, 50, 0));

    CDIB copy;
    ASSERT_TRUE(copy.Create(dib));
    EXPECT_EQ(copy.GetState(), DIB_STATE_COPIED);
    EXPECT_EQ(copy.GetPixelColor(7, 3), RGB(100, 50, 100));
}

TEST(Dib, ZoomedImageShowsSourcePixelFloorOfDestinationOverZoom) {
    CDIB dib;
    ASSERT_TRUE(dib.Create(4, 4, DIB_RGB24));
    BYTE* p = dib.GetPixelAddress(1, 2);
    p[0] = 255, p[1] = 0, p[2] = 0;

    wxImage x2 = dib.ToZoomedImage(0, 0, 4, 4, 2.0);
    ASSERT_EQ(x2.GetWidth(), 8);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            bool red = x / 2 == 1 && y / 2 == 2;
            // Green tells the two colours apart, being 0 in red and 255 in white. At zoom 2 the
            // red pixel (1, 2) covers columns 2 to 3 and rows 4 to 5.
            EXPECT_EQ(x2.GetGreen(x, y), red ? 0 : 255) << x << "," << y;
        }
    wxImage half = dib.ToZoomedImage(0, 0, 4, 4, 0.5);
    ASSERT_EQ(half.GetWidth(), 2);
    // Half size samples only even columns and rows, so the red pixel in column 1 is passed over.
    EXPECT_EQ(half.GetGreen(0, 1), 255) << "samples (0, 2)";
    wxImage shifted = dib.ToZoomedImage(1, 2, 2, 2, 1.0);
    EXPECT_EQ(shifted.GetRed(0, 0), 255);
    EXPECT_EQ(shifted.GetGreen(0, 0), 0);
    wxImage outside = dib.ToZoomedImage(3, 3, 3, 1, 1.0);
    // The strip starts at source column 3, so its column 2 asks for column 5 of a bitmap 4 wide.
    EXPECT_EQ(outside.GetGreen(2, 0), 255) << "past the bitmap is white";
    EXPECT_FALSE(dib.ToZoomedImage(0, 0, 4, 4, 0.0).IsOk());
}

TEST(Dib, ZoomRectRoundsOutwards) {
    struct Case {
        plat::RECT in;
        float zoom;
        plat::RECT out;
    };
    // Left and top round down, right and bottom round up: {1, 3, 5, 7} halves to 0.5, 1.5, 2.5,
    // 3.5 and becomes {0, 1, 3, 4}. The negative case tells rounding down from cutting off the
    // fraction, since -1.5 must become -2 and not -1.
    for (auto c :
         {Case{{1, 2, 3, 4}, 1.0f, {1, 2, 3, 4}}, Case{{1, 2, 3, 4}, 2.0f, {2, 4, 6, 8}},
          Case{{1, 3, 5, 7}, 0.5f, {0, 1, 3, 4}}, Case{{-3, -1, 1, 1}, 0.5f, {-2, -1, 1, 1}}}) {
        plat::RECT r = c.in;
        ZoomRect(&r, c.zoom);
        EXPECT_EQ(CRect(r), CRect(c.out)) << c.in.left << " x" << c.zoom;
    }
}

TEST(Dib, LoadsFilesOpenFilesAndResources) {
    // The handler must be registered before SaveFile and the loads can use PNG. wxImage takes
    // ownership of it, so it is not deleted here.
    wxImage::AddHandler(new wxPNGHandler);
    wxImage png(3, 2);
    png.SetRGB(wxRect(0, 0, 3, 2), 0, 128, 255);
    // The one red pixel sits in the last column and row, so a flipped or mirrored load would miss
    // it.
    png.SetRGB(2, 1, 255, 0, 0);
    std::string path = TempPath("bitmark-load.png");
    ASSERT_TRUE(png.SaveFile(path, wxBITMAP_TYPE_PNG));

    CDIB dib;
    ASSERT_EQ(dib.Load(path.c_str()), 1);
    EXPECT_EQ(dib.GetSize(), CSize(3, 2));
    EXPECT_EQ(dib.GetPixelColor(2, 1), RGB(255, 0, 0));
    EXPECT_EQ(dib.GetState(), DIB_STATE_LOADED);

    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    CDIB fromFile;
    EXPECT_EQ(fromFile.Load(f), 1);
    // Loading from an open file leaves it open; closing it is up to the caller.
    std::fclose(f);
    EXPECT_EQ(fromFile.GetPixelColor(0, 0), RGB(0, 128, 255));

    CDIB missing;
    EXPECT_EQ(missing.Load(TempPath("no-such-picture.png").c_str()), 0);
    EXPECT_EQ(missing.Load(static_cast<const char*>(nullptr)), 0);
    std::string junk = TempPath("junk.png");
    f = std::fopen(junk.c_str(), "wb");
    std::fputs("not a picture", f);
    std::fclose(f);
    EXPECT_EQ(missing.Load(junk.c_str()), 0);
    EXPECT_TRUE(missing.IsEmpty());
    EXPECT_EQ(dib.Load(junk.c_str()), 0);
    EXPECT_EQ(dib.GetPixelColor(2, 1), RGB(255, 0, 0)) << "the old picture stays";

    // The program's own bitmaps, as the platform layer keeps them.
    static const auto bytes = testdib::Framed(6, 6, Hex(255, 255, 255), Hex(0, 0, 0));
    static const plat::RESOURCE_BITMAP bitmaps[] = {
        {12288, bytes.data(), static_cast<DWORD>(bytes.size())}};
    static const plat::RESOURCE_TABLE table = {plat::RESOURCE_TABLE_VERSION, nullptr, 0, bitmaps,
                                               1};
    HINSTANCE module = plat::RegisterModuleResources(&table);
    ASSERT_NE(module, nullptr);
    CDIB res;
    EXPECT_EQ(res.Load(module, 12288), 1);
    EXPECT_EQ(res.GetPixelColor(0, 0), RGB(0, 0, 0));
    EXPECT_EQ(res.GetPixelColor(2, 2), RGB(255, 255, 255));
    CDIB program;
    // The null module finds the same number only because the table was registered above.
    EXPECT_EQ(program.Load(static_cast<HINSTANCE>(nullptr), 12288), 1) << "NULL is the program";
    EXPECT_EQ(res.Load(module, 12289), 0);
    EXPECT_EQ(res.GetSize(), CSize(6, 6)) << "a missing resource keeps the picture";
}
