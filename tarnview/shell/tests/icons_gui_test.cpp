// The toolbar and explorer pictures drawn together, against each drawn on
// its own: the same pixels and the same transparency.
#include <gtest/gtest.h>
#include <testing/wxtest.h>

#include <wx/image.h>

#include <string>
#include <vector>

#include "icons.h"
#include "ids.h"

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

TEST(GlyphIcons, DrawnTogetherTheyAreTheIconsDrawnOneByOne) {
    const int commands[] = {ID_FILE_NEW,
                            ID_FILE_OPEN,
                            ID_FILE_SAVE,
                            ID_FILE_PRINT,
                            ID_EDIT_CUT,
                            ID_EDIT_FIND,
                            ID_GRAPH_LINE,
                            ID_GRAPH_ELLIPSE,
                            ID_GRAPH_FORWARD,
                            ID_VIEW_WORKSPACE,
                            ID_VIEW_PROPERTY_EDIT,
                            ID_TOOLS_INSTALL_MODULE,
                            ID_TOOLS_DESTROY_CONNECTION,
                            1 /* no picture of its own */};
    for (int id : commands) {
        const GlyphSpec s = CommandIconGlyph(id);
        EXPECT_EQ(Difference(CommandIcon(id), MakeGlyphIcon(s.tile, s.glyph)), "") << id;
    }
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
