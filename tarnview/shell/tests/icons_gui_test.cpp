// The toolbar and explorer pictures drawn together, against each drawn on
// its own: the same pixels and the same transparency; and the toolbar's
// pictures each distinct and sharp.
#include <gtest/gtest.h>
#include <testing/wxtest.h>

#include <wx/image.h>

#include <cstdio>
#include <string>
#include <vector>

#include "icons.h"
#include "ids.h"
#include "pictograms.h"

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_icons_gui_test"));

// The first pixel that differs ("" when none).
std::string Difference(const wxBitmap& a, const wxBitmap& b) {
    const wxImage x = a.ConvertToImage(), y = b.ConvertToImage();
    if (x.GetSize() != y.GetSize())
        return "size";
    for (int py = 0; py < x.GetHeight(); ++py)
        for (int px = 0; px < x.GetWidth(); ++px) {
            const int ax = x.HasAlpha() ? x.GetAlpha(px, py) : 255;
            const int ay = y.HasAlpha() ? y.GetAlpha(px, py) : 255;
            if (ax != ay || (ax != 0 && (x.GetRed(px, py) != y.GetRed(px, py) ||
                                         x.GetGreen(px, py) != y.GetGreen(px, py) ||
                                         x.GetBlue(px, py) != y.GetBlue(px, py))))
                return "pixel " + std::to_string(px) + "," + std::to_string(py);
        }
    return "";
}

// A picture's share of see-through, solid and part-covered pixels.
struct Coverage {
    int clear = 0, solid = 0, partial = 0;
};
Coverage CoverageOf(const wxBitmap& b) {
    const wxImage img = b.ConvertToImage();
    Coverage c;
    for (int y = 0; y < img.GetHeight(); ++y)
        for (int x = 0; x < img.GetWidth(); ++x) {
            const int a = img.HasAlpha() ? img.GetAlpha(x, y) : 255;
            (a == 0 ? c.clear : a == 255 ? c.solid : c.partial)++;
        }
    return c;
}

TEST(Pictograms, DrawnTogetherTheyAreThePicturesDrawnOneByOne) {
    const std::vector<int>& ids = PictogramCommands();
    for (int size : {16, 24}) {
        const std::vector<wxBitmap> drawn = DrawPictograms(ids, size);
        ASSERT_EQ(drawn.size(), ids.size());
        for (size_t k = 0; k < ids.size(); ++k) {
            EXPECT_EQ(drawn[k].GetSize(), wxSize(size, size));
            EXPECT_EQ(Difference(drawn[k], DrawPictogram(ids[k], size)), "")
                << size << " " << ids[k];
        }
    }
    for (int id : ids)
        EXPECT_EQ(Difference(CommandIcon(id), DrawPictogram(id)), "") << id;
    EXPECT_TRUE(DrawPictograms({}).empty());
}

TEST(Pictograms, EachButtonHasADistinctSharpPicture) {
    // Every toolbar command, each picture its own, on a see-through ground
    // with a solid drawing; edges on the pixel grid at 16 and 24 pixels
    // (on it, about a tenth of the drawn pixels are part-covered at 16;
    // drawn half a pixel off, a sixth at 24 and a quarter at 16).
    const std::vector<int>& ids = PictogramCommands();
    for (int id :
         {ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, ID_EDIT_CUT, ID_EDIT_FIND, ID_GRAPH_LINE,
          ID_VIEW_WORKSPACE, ID_TOOLS_INSTALL_MODULE, ID_TOOLS_DESTROY_CONNECTION})
        EXPECT_TRUE(HasPictogram(id)) << id;
    EXPECT_FALSE(HasPictogram(1));
    for (int size : {16, 24}) {
        const std::vector<wxBitmap> drawn = DrawPictograms(ids, size);
        int partial = 0, covered = 0;
        for (size_t k = 0; k < ids.size(); ++k) {
            const Coverage c = CoverageOf(drawn[k]);
            EXPECT_GT(c.clear, 0) << size << " " << ids[k];
            EXPECT_GE(c.solid, size * size / 8) << size << " " << ids[k];
            partial += c.partial;
            covered += c.partial + c.solid;
            for (size_t j = 0; j < k; ++j)
                EXPECT_NE(Difference(drawn[k], drawn[j]), "") << ids[k] << " looks like " << ids[j];
        }
        std::printf("size %d: %d of %d drawn pixels part-covered\n", size, partial, covered);
        EXPECT_LT(partial * 7, covered) << size;
    }
}

TEST(GlyphIcons, DrawnTogetherTheyAreTheIconsDrawnOneByOne) {
    for (int i = 0; i < kExplorerIconCount; ++i) {
        const GlyphSpec s = ExplorerIconGlyph(i);
        EXPECT_EQ(Difference(ExplorerIcon(i), MakeGlyphIcon(s.tile, s.glyph)), "") << i;
    }
    // Repeated tiles and glyphs, another size, and a tile of the mask colour
    // (which stays see-through, as on its own).
    const std::vector<GlyphSpec> specs = {{wxColour(52, 101, 164), "W"},
                                          {wxColour(52, 101, 164), "W"},
                                          {wxColour(204, 0, 0), "W"},
                                          {wxColour(255, 0, 255), "@"},
                                          {wxColour(52, 101, 164), "?"}};
    for (int size : {16, 24}) {
        const std::vector<wxBitmap> drawn = MakeGlyphIcons(specs, size);
        ASSERT_EQ(drawn.size(), specs.size());
        for (size_t k = 0; k < specs.size(); ++k)
            EXPECT_EQ(Difference(drawn[k], MakeGlyphIcon(specs[k].tile, specs[k].glyph, size)), "")
                << size << " " << k;
    }
    EXPECT_TRUE(MakeGlyphIcons({}).empty());
}

} // namespace
