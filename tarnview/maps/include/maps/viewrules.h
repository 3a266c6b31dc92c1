#pragma once
// The map view's drawing decisions, kept free of any window code so that
// they are checked without a display.
#include <utility>
#include <vector>

#include "platform/types.h"

namespace maps {

// What stands for a map object in its view.
enum class GraphicKind {
    None,  // nothing is drawn (missing object, connection, unknown module)
    Icon,  // the component's large bitmap with caption and status colour
    Text,  // a font sprite
    Image, // a picture from a file
    Ellipse,
    Line,
    Polyline,
    Default, // the item's large bitmap, plain
};

// The graphic of an object of component (module, item) in category
// `category`; connections (category 1) are never drawn.
GraphicKind GraphicKindOf(plat::WORD module, plat::WORD item, int category);

// Top-left corner that centres a w x h graphic on (x, y), never negative.
std::pair<int, int> CentredPosition(int x, int y, int width, int height);

// Colour formats of the view, layer 2 and layer 4 for the static objects
// colour option.
struct DibTypes {
    int view, layer2, layer4;
};
DibTypes DibTypesForOption(int option);

// Nodes a new line (item 6) or polyline (item 7) at (x, y) starts with.
std::vector<std::pair<int, int>> DefaultNodes(plat::WORD item, int x, int y);

// An ellipse whose stored width or height is below 1 is drawn 40 x 40.
inline constexpr int kDefaultEllipseSize = 40;
std::pair<int, int> EllipseSize(int width, int height);

} // namespace maps
