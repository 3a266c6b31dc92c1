#include "icons.h"

#include "ids.h"
#include "pictograms.h"

#include <wx/dcmemory.h>
#include <wx/font.h>

#include <map>
#include <vector>

namespace {

constexpr int kIconSize = 16;
const wxColour kMaskColour(255, 0, 255);

wxFont GlyphFont(int size) {
    return wxFont(wxFontInfo(size * 7 / 16).Bold().Family(wxFONTFAMILY_SWISS));
}

// The tile of an icon: a rounded square in its colour, edged darker.
void DrawTile(wxDC& dc, const wxColour& tile, int x, int size) {
    dc.SetPen(wxPen(tile.ChangeLightness(60)));
    dc.SetBrush(wxBrush(tile));
    dc.DrawRoundedRectangle(x, 0, size, size, size / 5);
}

// The pixel arithmetic of the drawing (a colour times a coverage, rounded
// as the renderer rounds).
inline unsigned char Mul(unsigned a, unsigned b) {
    const unsigned t = a * b + 0x80;
    return static_cast<unsigned char>((t + (t >> 8)) >> 8);
}

} // namespace

wxBitmap MakeGlyphIcon(const wxColour& tile, const wxString& glyph, int size) {
    wxBitmap bmp(size, size, 24);
    {
        wxMemoryDC dc(bmp);
        dc.SetBackground(wxBrush(kMaskColour));
        dc.Clear();
        DrawTile(dc, tile, 0, size);
        dc.SetFont(GlyphFont(size));
        dc.SetTextForeground(*wxWHITE);
        const wxSize ext = dc.GetTextExtent(glyph);
        dc.DrawText(glyph, (size - ext.x) / 2, (size - ext.y) / 2);
    }
    wxImage drawn = bmp.ConvertToImage();
    drawn.SetMaskColour(kMaskColour.Red(), kMaskColour.Green(), kMaskColour.Blue());
    drawn.InitAlpha();
    return wxBitmap(drawn);
}

std::vector<wxBitmap> MakeGlyphIcons(const std::vector<GlyphSpec>& specs, int size) {
    // Each distinct tile is drawn once on the mask colour and each distinct
    // glyph once, white on black, which gives its coverage per channel.
    // Every icon is then its tile with the white glyph laid over it by that
    // coverage, as the renderer lays text over a drawn tile: the same
    // pixels as MakeGlyphIcon's, for a few drawings instead of one each.
    std::vector<wxColour> tiles;
    std::vector<wxString> glyphs;
    std::vector<std::pair<size_t, size_t>> slots;
    for (const GlyphSpec& s : specs) {
        size_t t = 0, g = 0;
        while (t < tiles.size() && tiles[t] != s.tile)
            ++t;
        if (t == tiles.size())
            tiles.push_back(s.tile);
        while (g < glyphs.size() && glyphs[g] != s.glyph)
            ++g;
        if (g == glyphs.size())
            glyphs.push_back(s.glyph);
        slots.emplace_back(t, g);
    }
    if (specs.empty())
        return {};
    // A gap between the slots, and each drawing clipped to its own square as
    // a bitmap of its own would clip it.
    const int stride = size + 2;
    wxBitmap tileStrip(stride * static_cast<int>(tiles.size()), size, 24);
    wxBitmap glyphStrip(stride * static_cast<int>(glyphs.size()), size, 24);
    {
        wxMemoryDC dc(tileStrip);
        dc.SetBackground(wxBrush(kMaskColour));
        dc.Clear();
        for (size_t t = 0; t < tiles.size(); ++t) {
            const int x = stride * static_cast<int>(t);
            dc.SetClippingRegion(x, 0, size, size);
            DrawTile(dc, tiles[t], x, size);
            dc.DestroyClippingRegion();
        }
    }
    {
        wxMemoryDC dc(glyphStrip);
        dc.SetBackground(*wxBLACK_BRUSH);
        dc.Clear();
        dc.SetFont(GlyphFont(size));
        dc.SetTextForeground(*wxWHITE);
        for (size_t g = 0; g < glyphs.size(); ++g) {
            const int x = stride * static_cast<int>(g);
            const wxSize ext = dc.GetTextExtent(glyphs[g]);
            dc.SetClippingRegion(x, 0, size, size);
            dc.DrawText(glyphs[g], x + (size - ext.x) / 2, (size - ext.y) / 2);
            dc.DestroyClippingRegion();
        }
    }
    const wxImage tileImage = tileStrip.ConvertToImage();
    const wxImage glyphImage = glyphStrip.ConvertToImage();
    const unsigned char* tp = tileImage.GetData();
    const unsigned char* gp = glyphImage.GetData();
    const int tw = tileImage.GetWidth(), gw = glyphImage.GetWidth();
    std::vector<wxBitmap> out;
    out.reserve(specs.size());
    for (const auto& [t, g] : slots) {
        wxImage icon(size, size, false);
        unsigned char* p = icon.GetData();
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const unsigned char* d = tp + 3 * (y * tw + stride * static_cast<int>(t) + x);
                const unsigned char* m = gp + 3 * (y * gw + stride * static_cast<int>(g) + x);
                for (int c = 0; c < 3; ++c)
                    *p++ = static_cast<unsigned char>(Mul(d[c], 255u - m[c]) + m[c]);
            }
        icon.SetMaskColour(kMaskColour.Red(), kMaskColour.Green(), kMaskColour.Blue());
        icon.InitAlpha();
        out.emplace_back(icon);
    }
    return out;
}

GlyphSpec ExplorerIconGlyph(int index) {
    // 0 local; 1-3 engine states (3 also the module manager); 4-6 event
    // manager states; 6-8 mail; 9 viewers; 11 reports; 14-16 web; 17 statistics.
    static const struct {
        unsigned char r, g, b;
        const char* glyph;
    } kIcons[kExplorerIconCount] = {
        {52, 101, 164, "L"}, {85, 87, 83, "E"},  {78, 154, 6, "E"}, {117, 80, 123, "M"},
        {196, 160, 0, "E"},  {78, 154, 6, "E"},  {204, 0, 0, "M"},  {52, 101, 164, "@"},
        {204, 0, 0, "@"},    {206, 92, 0, "V"},  {85, 87, 83, "?"}, {92, 53, 102, "R"},
        {85, 87, 83, "?"},   {85, 87, 83, "?"},  {204, 0, 0, "W"},  {52, 101, 164, "W"},
        {78, 154, 6, "W"},   {32, 74, 135, "S"},
    };
    if (index < 0 || index >= kExplorerIconCount)
        index = 10;
    const auto& i = kIcons[index];
    return GlyphSpec{wxColour(i.r, i.g, i.b), i.glyph};
}

namespace {

// Every picture of the toolbars and the explorer tree, drawn together at their
// first use; never freed, as the bitmaps are handed out to the end.
struct IconCache {
    std::map<int, wxBitmap> commands;
    std::vector<wxBitmap> explorer;
};

IconCache& Icons() {
    static IconCache* cache = [] {
        auto* c = new IconCache;
        const std::vector<int>& ids = PictogramCommands();
        const std::vector<wxBitmap> pictures = DrawPictograms(ids, kIconSize);
        for (size_t k = 0; k < ids.size(); ++k)
            c->commands[ids[k]] = pictures[k];
        std::vector<GlyphSpec> specs;
        for (int i = 0; i < kExplorerIconCount; ++i)
            specs.push_back(ExplorerIconGlyph(i));
        c->explorer = MakeGlyphIcons(specs, kIconSize);
        return c;
    }();
    return *cache;
}

} // namespace

wxBitmap CommandIcon(int id) {
    const IconCache& icons = Icons();
    if (const auto found = icons.commands.find(id); found != icons.commands.end())
        return found->second;
    return MakeGlyphIcon(*wxLIGHT_GREY, "?");
}

wxBitmap ExplorerIcon(int index) {
    if (index < 0 || index >= kExplorerIconCount)
        index = 10;
    return Icons().explorer[static_cast<size_t>(index)];
}
