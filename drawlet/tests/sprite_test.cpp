// Sprites: hit tests, handles, sources and the icon and text pictures,
// drawn into bitmaps without a display.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <wx/image.h>

#include "fixtures.h"

using namespace drawlet;
using namespace fixtures;

namespace {
// The background colour of the icon and text pictures. With TRANS_KEY it is left out when the
// picture is drawn onto the canvas.
constexpr COLORREF kKey = RGB(153, 153, 0);
} // namespace

// The sprite covers (100, 200) to (109, 209). Points on the left and top edge miss although they
// show a pixel, while (109, 209) hits. With TRANS_KEY the top-left pixel sets the key: (102, 202)
// is local (2, 2) in the key area and misses, and (107, 207) is local (7, 7) in the blue block and
// hits.
TEST(Sprite, HitTestIsStrictlyInsideAndHonoursTheKey) {
    // 10 x 10: key colour (top-left) with a blue 5 x 5 block at (5, 5).
    auto bytes = testdib::Build(10, 10, 24, [](int x, int y) {
        return (x >= 5 && y >= 5) ? Hex(0, 0, 255) : Hex(1, 2, 3);
    });
    CSprite s;
    ASSERT_EQ(s.Load(bytes.data(), bytes.size()), 1);
    s.SetPosition(100, 200);
    EXPECT_EQ(s.GetRect(), CRect(100, 200, 110, 210));
    struct Case {
        DWORD trans;
        CPoint p;
        bool hit;
    };
    for (Case c : {
             Case{bitmark::TRANS_NONE, {102, 202}, true},
             Case{bitmark::TRANS_NONE, {100, 205}, false}, // left edge
             Case{bitmark::TRANS_NONE, {105, 200}, false}, // top edge
             Case{bitmark::TRANS_NONE, {109, 209}, true},
             Case{bitmark::TRANS_NONE, {110, 205}, false},
             Case{bitmark::TRANS_KEY, {102, 202}, false}, // key colour
             Case{bitmark::TRANS_KEY, {107, 207}, true},
             Case{0x00FF00FF, {107, 207}, false}, // any other value never hits
         }) {
        s.SetTransVal(c.trans);
        EXPECT_EQ(s.HitTest(c.p), c.hit)
            << std::hex << c.trans << std::dec << " " << c.p.x << "," << c.p.y;
    }
    // 8 bits: one byte compared.
    s.SetTransVal(bitmark::TRANS_KEY);
    // The qualified call converts the bitmap in place. The sprite's own SetDIBType would rebuild
    // the picture from its source instead.
    ASSERT_TRUE(s.CDIB::SetDIBType(bitmark::DIB_PAL8));
    EXPECT_TRUE(s.HitTest(CPoint(107, 207)));
    EXPECT_FALSE(s.HitTest(CPoint(102, 202)));
}

// The limit is strict: a side of 30 gets no middle handle and one of 31 does. The width decides
// about handles 6 and 7, the height about 4 and 5, and the corners 0 to 3 do not depend on the
// size.
TEST(Sprite, HandlesCornersAlwaysMiddlesOnlyPastThirtyPixels) {
    struct Case {
        int w, h;
        std::vector<WORD> ids;
    };
    for (const Case& c :
         {Case{30, 30, {0, 1, 2, 3}}, Case{31, 30, {0, 1, 2, 3, 6, 7}},
          Case{30, 31, {0, 1, 2, 3, 4, 5}}, Case{40, 40, {0, 1, 2, 3, 6, 7, 4, 5}}}) {
        auto bytes = Solid(c.w, c.h, Hex(9, 9, 9));
        CSprite s;
        s.Load(bytes.data(), bytes.size());
        s.SetPosition(10, 20);
        CTrackerGLayer trackers;
        ASSERT_TRUE(s.AddTrackers(&trackers));
        ASSERT_EQ(trackers.GetTrackerCount(), static_cast<int>(c.ids.size())) << c.w << "x" << c.h;
        for (WORD id : c.ids)
            EXPECT_NE(trackers.FindTracker(id), nullptr) << id;
        CPoint p;
        trackers.GetTrackerPosition(3, p);
        EXPECT_EQ(p, CPoint(10 + c.w - 3, 20 + c.h - 3)) << "centred on the corner";
    }
    CSprite s;
    struct Cursor {
        WORD id;
        HCURSOR cursor;
    };
    // Handles on opposite sides share a cursor, since they resize along the same axis. An id
    // outside 0 to 7 gets no cursor.
    for (Cursor c : {Cursor{0, IDC_SIZENWSE}, Cursor{3, IDC_SIZENWSE}, Cursor{1, IDC_SIZENESW},
                     Cursor{2, IDC_SIZENESW}, Cursor{4, IDC_SIZEWE}, Cursor{5, IDC_SIZEWE},
                     Cursor{6, IDC_SIZENS}, Cursor{7, IDC_SIZENS}, Cursor{8, 0}, Cursor{100, 0}})
        EXPECT_EQ(s.OnTrackerSetCursor(c.id), c.cursor) << c.id;
}

// The sprite lies at x = 3 to 6: two key-coloured columns at 3 and 4, then two red ones. The clip
// ends before x = 6, so the last red column is cut off. Without a transparency value the
// key-coloured columns are copied like the rest.
TEST(Sprite, RenderCopiesTheClippedPartWithTheKey) {
    auto bytes =
        testdib::Build(4, 4, 24, [](int x, int) { return x < 2 ? Hex(1, 2, 3) : Hex(255, 0, 0); });
    CSprite s;
    s.Load(bytes.data(), bytes.size());
    s.SetPosition(3, 3);
    CDIB target;
    target.Create(10, 10, bitmark::DIB_RGB24);
    CRect clip(0, 0, 6, 10);
    EXPECT_TRUE(s.Render(&target, &clip));
    EXPECT_EQ(target.GetPixelColor(3, 3), RGB(1, 2, 3));
    EXPECT_EQ(target.GetPixelColor(5, 3), RGB(255, 0, 0));
    EXPECT_EQ(target.GetPixelColor(6, 3), RGB(255, 255, 255)) << "outside the clip";
    CRect away(50, 50, 60, 60);
    EXPECT_FALSE(s.Render(&target, &away));
    // Wipes the bitmap back to white. Otherwise the colour copied to (3, 3) by the first Render
    // would still be there and hide whether the key was skipped.
    target.Cleanup(nullptr);
    s.SetTransVal(bitmark::TRANS_KEY);
    s.Render(&target, nullptr);
    EXPECT_EQ(target.GetPixelColor(3, 3), RGB(255, 255, 255)) << "the key is left out";
    EXPECT_EQ(target.GetPixelColor(6, 6), RGB(255, 0, 0));
}

// A size, type or selection change starts again from the source picture, and the sprite then
// applies the size and type last asked for. That avoids piling up scaling losses, and it lets a
// selection tint be removed. It also means that without a source or a cache such changes have to
// fail and leave the picture as it was.
TEST(Sprite, RebuildsFromItsSourceAtSizeTypeAndSelection) {
    auto bytes = Solid(8, 6, Hex(0, 0, 0));
    CSprite s;
    ASSERT_EQ(s.Load(bytes.data(), bytes.size()), 1);
    // The sprite stores the caller's address rather than a copy, so the bytes must stay alive for
    // as long as it may rebuild.
    EXPECT_EQ(s.GetMemorySource(), bytes.data());
    EXPECT_EQ(s.GetWantedSize(), CSize(8, 6));

    ASSERT_TRUE(s.SetSize(CSize(16, 12)));
    EXPECT_EQ(s.GetSize(), CSize(16, 12));
    EXPECT_TRUE(s.SetSize(CSize(16, 12))) << "unchanged";

    // Loaded pictures convert through their source; the wanted type sticks.
    EXPECT_EQ(s.SetDIBType(bitmark::DIB_SCREEN8), 1);
    EXPECT_EQ(s.GetDIBType(), bitmark::DIB_SCREEN8);
    EXPECT_EQ(s.GetSize(), CSize(16, 12));

    // Highlight: the selected look is a tint of the whole picture.
    EXPECT_FALSE(s.SelectObject(true, true)) << "highlight is off";
    s.EnableHighlight(true);
    ASSERT_TRUE(s.SelectObject(true, true));
    EXPECT_TRUE(s.IsSelected());
    EXPECT_NE(s.GetPixelColor(4, 4), RGB(0, 0, 0));
    // The tint cannot be taken off the pixels, so unselecting reloads the 8 x 6 source and has to
    // bring it back to 16 x 12 and DIB_SCREEN8.
    ASSERT_TRUE(s.SelectObject(false, true));
    EXPECT_EQ(s.GetPixelColor(4, 4), RGB(0, 0, 0));
    EXPECT_EQ(s.GetSize(), CSize(16, 12)) << "size and type are re-applied";
    EXPECT_EQ(s.GetDIBType(), bitmark::DIB_SCREEN8);

    // Without a source nothing can be rebuilt; the picture stays.
    s.SetSource(nullptr, 0);
    EXPECT_FALSE(s.SetSize(CSize(4, 4)));
    EXPECT_FALSE(s.SelectObject(true, false));
    EXPECT_EQ(s.SetDIBType(bitmark::DIB_RGB24), 0);
    EXPECT_EQ(s.GetSize(), CSize(16, 12));

    // With the cache on, the picture comes back without its source.
    CSprite cached;
    // The cache is switched on before Load, and the source is dropped afterwards, so the resize
    // that follows can only draw on what was kept at loading.
    cached.EnableCache(true);
    ASSERT_EQ(cached.Load(bytes.data(), bytes.size()), 1);
    cached.SetSource(nullptr, 0);
    EXPECT_TRUE(cached.SetSize(CSize(2, 2)));
    EXPECT_EQ(cached.GetSize(), CSize(2, 2));

    // Pictures made in memory convert in place.
    CSprite made;
    // The qualified Create fills the bitmap without recording a source, so there is nothing to
    // reload and the pixels themselves are converted.
    made.CDIB::Create(5, 5, bitmark::DIB_RGB24);
    EXPECT_EQ(made.SetDIBType(bitmark::DIB_GRAY8), 1);
    EXPECT_EQ(made.GetWantedType(), bitmark::DIB_GRAY8);
}

TEST(Sprite, LoadsFromFilesAndResourcesAndReloadsFromThem) {
    const char* dir = std::getenv("HALVERN_CONFIG_DIR");
    std::string base = dir ? dir : "/tmp";
    // Goes through the shell, so the directory is put in single quotes to allow for spaces.
    ASSERT_EQ(std::system(("mkdir -p '" + base + "'").c_str()), 0);
    std::string path = base + "/sprite.bmp";
    // A BMP file is a file header followed by a packed DIB.
    auto dib = Solid(3, 3, Hex(0, 200, 0));
    std::vector<uint8_t> file = {'B', 'M'};
    file.resize(14, 0);
    // Offset 2 of the file header holds the size of the whole file and offset 10 the start of the
    // pixels: 14 bytes of file header plus 40 of DIB header, with no colour table in between.
    testdib::Put32(file, 2, static_cast<uint32_t>(14 + dib.size()));
    testdib::Put32(file, 10, 14 + 40);
    file.insert(file.end(), dib.begin(), dib.end());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(file.data(), 1, file.size(), f);
    std::fclose(f);

    CSprite s;
    ASSERT_EQ(s.Load(path.c_str()), 1);
    EXPECT_EQ(s.GetSourceFileName(), path);
    EXPECT_EQ(s.GetPixelColor(1, 1), RGB(0, 200, 0));
    // The resize reads the file again, so it must still exist at this point.
    ASSERT_TRUE(s.SetSize(CSize(6, 6)));
    EXPECT_EQ(s.GetSourceFileName(), path) << "reloading keeps the source";

    f = std::fopen(path.c_str(), "rb");
    CSprite fromStream;
    ASSERT_EQ(fromStream.Load(f), 1);
    // Load leaves the stream open; closing it remains the caller's task.
    std::fclose(f);
    EXPECT_EQ(fromStream.GetSourceFileName(), path) << "the open file's full path";

    CSprite res;
    // The module's tracker bitmap is 6 x 6 with a black frame and a white inside. Its resize also
    // has to reload, this time from the resource.
    ASSERT_EQ(res.Load(GetDrawletModule(), IDB_TRACKER), 1);
    EXPECT_EQ(res.GetSize(), CSize(6, 6));
    EXPECT_EQ(res.GetPixelColor(0, 0), RGB(0, 0, 0));
    EXPECT_EQ(res.GetPixelColor(2, 3), RGB(255, 255, 255));
    EXPECT_TRUE(res.SetSize(CSize(12, 12)));

    CSprite bad;
    EXPECT_EQ(bad.Load((base + "/missing.bmp").c_str()), 0);
    EXPECT_TRUE(bad.GetSourceFileName().empty()) << "a failed load leaves no source";
}

// CalcLayout needs only the icon and caption sizes, so it is checked without a picture. In these
// rows the caption width is rounded up to an even number (81 gives 82), the total width is the
// larger of circle and caption, and the smaller one is centred: (82 - 42) / 2 = 20 for the circle,
// (42 - 20) / 2 = 11 for the caption. The height is diameter plus caption plus 1: 42 + 13 + 1 =
// 56.
TEST(IconSprite, LayoutArithmetic) {
    struct Case {
        int w, h, cx, cy;
        int diameter, total, circleOffset, textOffset, totalHeight, textWidth;
    };
    for (Case c : {
             Case{32, 32, 41, 13, 42, 42, 0, 0, 56, 42},  // caption fits under the circle
             Case{32, 32, 20, 13, 42, 42, 0, 11, 56, 20}, // narrow caption centred
             Case{32, 32, 81, 13, 42, 82, 20, 0, 56, 82}, // wide caption: circle centred above
             Case{16, 40, 10, 10, 52, 52, 0, 21, 63, 10}, // tall icon: diameter from the height
         }) {
        CIconSprite::SLayout l;
        CIconSprite::CalcLayout(c.w, c.h, c.cx, c.cy, &l);
        EXPECT_EQ(l.diameter, c.diameter) << c.cx;
        EXPECT_EQ(l.totalWidth, c.total) << c.cx;
        EXPECT_EQ(l.circleOffset, c.circleOffset) << c.cx;
        EXPECT_EQ(l.textOffset, c.textOffset) << c.cx;
        EXPECT_EQ(l.totalHeight, c.totalHeight) << c.cx;
        EXPECT_EQ(l.textWidth, c.textWidth) << c.cx;
    }
}

// Checks the picture from the outside in: key colour, outline, fill, icon, then the caption box
// below. After that it goes through hit tests, selection and the setters that rebuild it. The
// circle's centre lies at half the diameter, 21, so a point 3 below its top is above the icon and
// shows the fill.
TEST(IconSprite, PictureIsIconInCircleAboveCaption) {
    auto bytes = Icon(32, 32, Hex(255, 0, 255), Hex(0, 0, 200));
    CIconSprite icon;
    icon.SetColor(RGB(0, 255, 0));
    ASSERT_TRUE(icon.Create(bytes.data(), bytes.size(), "router-1", 1));
    const auto& l = icon.GetLayout();
    EXPECT_EQ(icon.GetSize(), CSize(l.totalWidth, l.totalHeight));
    EXPECT_EQ(l.diameter, 42);
    EXPECT_EQ(icon.GetTransVal(), bitmark::TRANS_KEY);
    EXPECT_TRUE(icon.IsHighlighted());

    int cx = l.circleOffset + l.diameter / 2;
    EXPECT_EQ(icon.GetPixelColor(0, 0), kKey) << "outside the circle: the key colour";
    EXPECT_EQ(icon.GetPixelColor(cx, l.diameter / 2), RGB(0, 0, 200)) << "icon in the middle";
    EXPECT_EQ(icon.GetPixelColor(cx, 3), RGB(0, 255, 0)) << "circle filled with the colour";
    EXPECT_EQ(icon.GetPixelColor(cx - 10, l.diameter / 2), RGB(0, 255, 0))
        << "the icon's own background is left out";
    EXPECT_EQ(icon.GetPixelColor(cx, 0), RGB(75, 75, 75)) << "circle outline";
    // Caption box: framed, white, with black text in it.
    CRect box = l.rect;
    EXPECT_EQ(box.top, l.diameter);
    EXPECT_EQ(icon.GetPixelColor(box.left, box.top + 2), RGB(75, 75, 75));
    // Counts inside the frame only, since the frame's grey would otherwise be taken for a blended
    // pixel.
    int black = 0, other = 0;
    for (int y = box.top + 1; y < box.bottom; ++y)
        for (int x = box.left + 1; x < box.right - 1; ++x) {
            COLORREF c = icon.GetPixelColor(x, y);
            if (c == 0)
                ++black;
            else if (c != RGB(255, 255, 255))
                ++other;
        }
    EXPECT_GT(black, 10) << "the caption is drawn";
    EXPECT_EQ(other, 0) << "no blended pixels: antialiasing is off";

    // Hit test: the circle hits, the key-coloured corner does not.
    icon.SetPosition(0, 0);
    EXPECT_TRUE(icon.HitTest(CPoint(cx, 5)));
    EXPECT_FALSE(icon.HitTest(CPoint(1, 1)));

    // Selected look: the caption turns into the selection colours.
    ASSERT_FALSE(icon.SelectObject(true, true)) << "answers false even when it worked";
    EXPECT_NE(icon.GetPixelColor(box.left + 1, box.top + 2), RGB(255, 255, 255));

    // Type 0: selection does nothing and says so with true.
    CIconSprite plain;
    // The last argument is the type. With 0 the sprite ignores selection and answers true, the
    // reverse of the answer a successful selection gives for type 1.
    ASSERT_TRUE(plain.Create(bytes.data(), bytes.size(), "x", 0));
    EXPECT_TRUE(plain.SelectObject(true, true));
    EXPECT_FALSE(plain.IsSelected());

    // Changes rebuild the picture from the source.
    icon.SelectObject(false, true);
    EXPECT_TRUE(icon.SetColor(RGB(255, 0, 0)));
    EXPECT_EQ(icon.GetPixelColor(cx, 3), RGB(255, 0, 0));
    EXPECT_TRUE(icon.SetText("a much longer caption than before"));
    // A caption wider than the circle moves the circle to the right, so an offset above 0 shows
    // that the layout was worked out again and not just the text redrawn.
    EXPECT_GT(icon.GetLayout().circleOffset, 0);
    std::string font;
    int size = 0;
    // A size of 0 selects the default, which is read back as 9 points below.
    EXPECT_TRUE(icon.SetFont("", 0));
    icon.GetFont(font, size);
    EXPECT_EQ(font, "MS Sans Serif");
    EXPECT_EQ(size, 9);
    // Without a source a change cannot be shown.
    icon.SetSource(nullptr, 0);
    EXPECT_FALSE(icon.SetText("other"));

    CIconSprite broken;
    // Ten bytes are too few for a DIB header, so Create has to fail instead of reading on.
    std::vector<uint8_t> junk(10, 0);
    EXPECT_FALSE(broken.Create(junk.data(), junk.size(), "x", 1));
}

// Follows a text sprite from its defaults through its setters to a second Create. The setters keep
// the box and fit the new text into it; only Create measures the text anew. Most setters answer
// whether something changed, so a repeated value gives false.
TEST(FontSprite, TextPictureAndSetters) {
    CFontSprite text;
    EXPECT_TRUE(text.IsResizeable());
    EXPECT_EQ(text.GetTransVal(), bitmark::TRANS_KEY);
    text.SetColor(RGB(200, 0, 0));
    ASSERT_TRUE(text.Create("Hello", "", 0, 1));
    std::string name;
    int size = 0;
    text.GetFontName(name);
    text.GetFontName(size);
    EXPECT_EQ(name, "MS Sans Serif");
    EXPECT_EQ(size, 9);
    EXPECT_EQ(text.GetPixelColor(0, 0), kKey);
    int red = 0, other = 0;
    for (int y = 0; y < text.GetHeight(); ++y)
        for (int x = 0; x < text.GetWidth(); ++x) {
            COLORREF c = text.GetPixelColor(x, y);
            if (c == RGB(200, 0, 0))
                ++red;
            else if (c != kKey)
                ++other;
        }
    EXPECT_GT(red, 10);
    EXPECT_EQ(other, 0) << "only text and key: nothing blends into a fringe";

    // The whole box is hittable; the key is kept for drawing.
    text.SetPosition(0, 0);
    // This differs from the icon: a click between the letters hits as well, because thin glyphs
    // alone would be hard to pick.
    EXPECT_TRUE(text.HitTest(CPoint(1, 1)));
    EXPECT_EQ(text.GetTransVal(), bitmark::TRANS_KEY);

    // A change rebuilds the text and fits it into the box the sprite has,
    // which keeps a size the operator gave it.
    CSize box = text.GetSize();
    wxImage before = text.ToImage();
    EXPECT_FALSE(text.SetText("Hello")) << "unchanged text answers false";
    EXPECT_TRUE(text.SetText("Hello, world"));
    EXPECT_EQ(text.GetSize(), box);
    wxImage after = text.ToImage();
    // wxImage holds 3 bytes per pixel without row padding, so the length is width * height * 3.
    // Both images must have the size of the box, which the check above confirms for the changed
    // text.
    EXPECT_NE(0, memcmp(before.GetData(), after.GetData(), box.cx * box.cy * 3));
    EXPECT_TRUE(text.SetStyle(CFontSprite::STYLE_BOLD | CFontSprite::STYLE_ITALIC));
    EXPECT_FALSE(text.SetStyle(CFontSprite::STYLE_BOLD | CFontSprite::STYLE_ITALIC));
    EXPECT_TRUE(text.SetFontSize(20));
    // The colour is the one already set, yet the answer is true: unlike SetText and SetStyle, this
    // setter does not report an unchanged value as false.
    EXPECT_TRUE(text.SetColor(RGB(200, 0, 0)));
    // A new Create lays the text out at its own size again.
    ASSERT_TRUE(text.Create("Hello, world", "MS Sans Serif", 20, 1));
    EXPECT_GT(text.GetWidth(), box.cx);
    EXPECT_GT(text.GetHeight(), 20);

    // Without a Create the sprite has no source, so a new text has nothing to be drawn from and is
    // refused.
    CFontSprite none;
    EXPECT_FALSE(none.GetSource()) << "type 0 has nothing to rebuild";
    EXPECT_FALSE(none.SetText("x"));
}
