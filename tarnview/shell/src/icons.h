#pragma once
// The shell's own small pictures, drawn at run time: the toolbar buttons'
// pictograms, and for tree nodes a rounded tile in a colour with a short glyph.
#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/string.h>

#include <vector>

struct GlyphSpec {
    wxColour tile;
    wxString glyph;
};

wxBitmap MakeGlyphIcon(const wxColour& tile, const wxString& glyph, int size = 16);
// The same pictures as MakeGlyphIcon's, many at once, in the order given.
std::vector<wxBitmap> MakeGlyphIcons(const std::vector<GlyphSpec>& specs, int size = 16);
// The toolbar picture of a command id (pictograms.h draws them).
wxBitmap CommandIcon(int id);
// The explorer tree's node images 0 .. 17 in order, and what they show.
wxBitmap ExplorerIcon(int index);
GlyphSpec ExplorerIconGlyph(int index);
inline constexpr int kExplorerIconCount = 18;
