#pragma once
// The shell's own small pictures, drawn at run time: a rounded tile in a
// colour with a short glyph, for toolbar buttons and tree nodes.
#include <wx/bitmap.h>
#include <wx/colour.h>
#include <wx/string.h>

wxBitmap MakeGlyphIcon(const wxColour& tile, const wxString& glyph, int size = 16);
// The toolbar picture of a command id.
wxBitmap CommandIcon(int id);
// The explorer tree's node images 0 .. 17 in order.
wxBitmap ExplorerIcon(int index);
inline constexpr int kExplorerIconCount = 18;
