#pragma once
// The toolbar buttons' pictures: small vector drawings on a grid of 16
// units, sharp at 16 and 24 pixels, on a see-through ground.
#include <wx/bitmap.h>

#include <vector>

// The commands that have a picture, in the toolbars' order.
const std::vector<int>& PictogramCommands();
bool HasPictogram(int id);
// The pictures of the given commands, drawn together, in the order given.
std::vector<wxBitmap> DrawPictograms(const std::vector<int>& ids, int size = 16);
wxBitmap DrawPictogram(int id, int size = 16);
