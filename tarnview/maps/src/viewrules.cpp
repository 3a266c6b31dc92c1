/*
 * Decides how map objects are drawn and placed and which values the map settings accept, using
 * plain functions that keep no state and touch no window. The colour functions belong together:
 * the choices offered, the test for a stale list and the index to select all split at the same
 * depth of 8 bits. A caller passes in sizes or settings and acts on the result.
 */
#include "maps/viewrules.h"

#include <algorithm>

#include "engine/moduleids.h"
#include "maps/mapobject.h"

namespace maps {

// The connection test comes first, because a static connection would otherwise reach the switch
// and get Default.
GraphicKind GraphicKindOf(plat::WORD module, plat::WORD item, int category) {
    if (category == 1)
        return GraphicKind::None;
    if (module == kInteractiveModuleId || module >= 1024)
        return GraphicKind::Icon;
    if (module != kStaticModuleId)
        return GraphicKind::None;
    switch (item) {
    case STATIC_TEXT:
        return GraphicKind::Text;
    case STATIC_BITMAP:
        return GraphicKind::Image;
    case STATIC_ELLIPSE:
        return GraphicKind::Ellipse;
    case STATIC_LINE:
        return GraphicKind::Line;
    case STATIC_POLYLINE:
        return GraphicKind::Polyline;
    default:
        return GraphicKind::Default;
    }
}

// Halves round down and negative results stop at 0: x 100 with width 33 gives 84, x 10 gives 0.
std::pair<int, int> CentredPosition(int x, int y, int width, int height) {
    return {std::max(0, x - width / 2), std::max(0, y - height / 2)};
}

DibTypes DibTypesForOption(int option) {
    switch (option) {
    case 0:
        return {3, 3, 3};
    case 1:
        return {2, 0, 2};
    case 2:
        return {2, 2, 2};
    default:
        return {option, option, option};
    }
}

std::vector<std::pair<int, int>> DefaultNodes(plat::WORD item, int x, int y) {
    if (item == STATIC_POLYLINE)
        return {{x, y}, {x + 20, y + 20}, {x + 40, y + 40}};
    return {{x, y}, {x + 40, y + 40}};
}

// One bad side replaces both, so 0 by 50 becomes the default square.
std::pair<int, int> EllipseSize(int width, int height) {
    if (width < 1 || height < 1)
        return {kDefaultEllipseSize, kDefaultEllipseSize};
    return {width, height};
}

// The left column takes the whole change: 200 with the right edge going from 500 to 450 gives 150.
// No value means the resize is refused.
std::optional<int> LeftWidthAfterResize(int oldLeft, int oldRight, int newRight) {
    const int left = oldLeft + (newRight - oldRight);
    if (left < kMinMapColumn)
        return std::nullopt;
    return left;
}

std::vector<std::string> ColourChoices(int depthBits) {
    if (depthBits > 8)
        return {"Halftone dithering", "Grayscale", "True color"};
    return {"Halftone dithering"};
}

// Matches the lists from ColourChoices, three entries or one, so a list already right for the
// depth is kept.
bool ColourChoicesNeedRebuild(int depthBits, int entries) {
    return depthBits > 8 ? entries <= 2 : entries >= 2;
}

int ColourIndexForDepth(int depthBits, int index) {
    return depthBits > 8 ? index : 0;
}

MapPageValues MapPageDefaults() {
    MapPageValues v;
    v.mapWidth = 800;
    v.mapHeight = 600;
    v.gridWidth = 30;
    v.gridHeight = 30;
    v.colourIndex = 2;
    return v;
}

// Returns the number for the first field out of range, in the order tested, or 0 when all fit.
// Bounds are inclusive.
int InvalidMapPageField(const MapPageValues& v) {
    auto outside = [](int value, int low, int high) { return value < low || value > high; };
    if (outside(v.gridHeight, 5, 100))
        return 1023;
    if (outside(v.mapHeight, 200, 2048))
        return 1019;
    if (outside(v.mapWidth, 200, 2048))
        return 1018;
    if (outside(v.gridWidth, 5, 100))
        return 1022;
    return 0;
}

} // namespace maps
