#pragma once
// The map view's drawing decisions, kept free of any window code so that
// they are checked without a display.
#include <optional>
#include <string>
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

// A map window keeps its property pane's width when resized: the map
// view's column takes the whole change, unless it would become narrower
// than 50 pixels (then the splitter is left alone: no value).
inline constexpr int kMinMapColumn = 50;
std::optional<int> LeftWidthAfterResize(int oldLeft, int oldRight, int newRight);

// The static objects colour choices the map page offers on a display of
// `depthBits` bits per pixel; above 8 bits all three, else halftone only.
std::vector<std::string> ColourChoices(int depthBits);
// Whether a list of `entries` choices no longer fits the display.
bool ColourChoicesNeedRebuild(int depthBits, int entries);
// The selection kept after a rebuild.
int ColourIndexForDepth(int depthBits, int index);

// The values of the map page of the options.
struct MapPageValues {
    int gridHeight = 0;
    int mapHeight = 0;
    int mapWidth = 0;
    int snapToGrid = 0;
    int gridVisible = 0;
    int gridWidth = 0;
    int lockPositions = 0;
    int colourIndex = 0;
};
// What "Set default values" puts on the page.
MapPageValues MapPageDefaults();
// The first value outside its range, by its control id, or 0 when all fit:
// map 200..2048, grid 5..100.
int InvalidMapPageField(const MapPageValues& values);

} // namespace maps
