#include "icons.h"

#include "ids.h"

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

GlyphSpec CommandIconGlyph(int id) {
    const wxColour file(52, 101, 164), edit(78, 154, 6), graph(117, 80, 123), view(196, 160, 0),
        tools(204, 0, 0);
    switch (id) {
    case ID_FILE_NEW:
        return GlyphSpec{file, "N"};
    case ID_FILE_OPEN:
        return GlyphSpec{file, "O"};
    case ID_FILE_SAVE:
        return GlyphSpec{file, "S"};
    case ID_FILE_PRINT:
        return GlyphSpec{file, "P"};
    case ID_EDIT_CUT:
        return GlyphSpec{edit, "X"};
    case ID_EDIT_COPY:
        return GlyphSpec{edit, "C"};
    case ID_EDIT_PASTE:
        return GlyphSpec{edit, "V"};
    case ID_EDIT_FIND:
        return GlyphSpec{edit, "F"};
    case ID_GRAPH_LINE:
        return GlyphSpec{graph, "/"};
    case ID_GRAPH_POLYLINE:
        return GlyphSpec{graph, "W"};
    case ID_GRAPH_ELLIPSE:
        return GlyphSpec{graph, "o"};
    case ID_GRAPH_IMAGE:
        return GlyphSpec{graph, "I"};
    case ID_GRAPH_TEXT:
        return GlyphSpec{graph, "T"};
    case ID_GRAPH_TO_FRONT:
        return GlyphSpec{graph, "F"};
    case ID_GRAPH_TO_BACK:
        return GlyphSpec{graph, "B"};
    case ID_GRAPH_FORWARD:
        return GlyphSpec{graph, "+"};
    case ID_GRAPH_BACKWARD:
        return GlyphSpec{graph, "-"};
    case ID_VIEW_WORKSPACE:
        return GlyphSpec{view, "W"};
    case ID_VIEW_EVENTS:
        return GlyphSpec{view, "E"};
    case ID_VIEW_REPORT_EVENTS:
        return GlyphSpec{view, "R"};
    case ID_VIEW_MODULES:
        return GlyphSpec{view, "M"};
    case ID_VIEW_STATISTICS:
        return GlyphSpec{view, "S"};
    case ID_VIEW_PROPERTY_VIEW:
        return GlyphSpec{view, "P"};
    case ID_VIEW_PROPERTY_EDIT:
        return GlyphSpec{view, "E"};
    case ID_TOOLS_DISCOVERY:
        return GlyphSpec{tools, "D"};
    case ID_TOOLS_INSTALL_MODULE:
        return GlyphSpec{tools, "+"};
    case ID_TOOLS_REMOVE_MODULE:
        return GlyphSpec{tools, "-"};
    case ID_TOOLS_DESTROY_CONNECTION:
        return GlyphSpec{tools, "x"};
    default:
        return GlyphSpec{*wxLIGHT_GREY, "?"};
    }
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

// Every icon of the toolbars and the explorer tree, drawn together at their
// first use; never freed, as the bitmaps are handed out to the end.
struct IconCache {
    std::map<int, wxBitmap> commands;
    std::vector<wxBitmap> explorer;
};

const int kToolbarCommands[] = {ID_FILE_NEW,
                                ID_FILE_OPEN,
                                ID_FILE_SAVE,
                                ID_FILE_PRINT,
                                ID_EDIT_CUT,
                                ID_EDIT_COPY,
                                ID_EDIT_PASTE,
                                ID_EDIT_FIND,
                                ID_GRAPH_LINE,
                                ID_GRAPH_POLYLINE,
                                ID_GRAPH_ELLIPSE,
                                ID_GRAPH_IMAGE,
                                ID_GRAPH_TEXT,
                                ID_GRAPH_TO_FRONT,
                                ID_GRAPH_TO_BACK,
                                ID_GRAPH_FORWARD,
                                ID_GRAPH_BACKWARD,
                                ID_VIEW_WORKSPACE,
                                ID_VIEW_EVENTS,
                                ID_VIEW_REPORT_EVENTS,
                                ID_VIEW_MODULES,
                                ID_VIEW_STATISTICS,
                                ID_VIEW_PROPERTY_VIEW,
                                ID_VIEW_PROPERTY_EDIT,
                                ID_TOOLS_DISCOVERY,
                                ID_TOOLS_INSTALL_MODULE,
                                ID_TOOLS_REMOVE_MODULE,
                                ID_TOOLS_DESTROY_CONNECTION};

IconCache& Icons() {
    static IconCache* cache = [] {
        auto* c = new IconCache;
        std::vector<GlyphSpec> specs;
        for (int id : kToolbarCommands)
            specs.push_back(CommandIconGlyph(id));
        for (int i = 0; i < kExplorerIconCount; ++i)
            specs.push_back(ExplorerIconGlyph(i));
        std::vector<wxBitmap> drawn = MakeGlyphIcons(specs, kIconSize);
        size_t k = 0;
        for (int id : kToolbarCommands)
            c->commands[id] = drawn[k++];
        c->explorer.assign(drawn.begin() + static_cast<long>(k), drawn.end());
        return c;
    }();
    return *cache;
}

} // namespace

wxBitmap CommandIcon(int id) {
    const IconCache& icons = Icons();
    if (const auto found = icons.commands.find(id); found != icons.commands.end())
        return found->second;
    const GlyphSpec s = CommandIconGlyph(id);
    return MakeGlyphIcon(s.tile, s.glyph);
}

wxBitmap ExplorerIcon(int index) {
    if (index < 0 || index >= kExplorerIconCount)
        index = 10;
    return Icons().explorer[static_cast<size_t>(index)];
}
