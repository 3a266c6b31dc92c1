// The map view's drawing decisions as tables: graphic per object kind,
// centring, colour formats, default nodes, the ellipse fallback and the
// status colours.
#include <gtest/gtest.h>

#include "engine/moduleids.h"
#include "maps/mapobject.h"
#include "maps/viewrules.h"

using namespace maps;

// The 1023 and 1024 rows fix the boundary for plug-in modules: 1023 yields no graphic and 1024
// yields an icon. Below it only 512 and 513 draw anything in this table, and within 513 the item
// number separates texts, images and shapes.
TEST(ViewRules, GraphicPerObjectKind) {
    struct Case {
        plat::WORD module, item;
        int category;
        GraphicKind kind;
    } cases[] = {
        {512, 0, 4, GraphicKind::Icon},  // submap
        {512, 2, 4, GraphicKind::Icon},  // built-in interactive item
        {1024, 0, 4, GraphicKind::Icon}, // first plug-in module
        {4000, 3, 4, GraphicKind::Icon},
        {513, 0, 3, GraphicKind::Text},
        {513, 1, 3, GraphicKind::Image},
        {513, 5, 2, GraphicKind::Ellipse},
        {513, 6, 2, GraphicKind::Line},
        {513, 7, 2, GraphicKind::Polyline},
        {513, 2, 3, GraphicKind::Default},
        {513, 4, 3, GraphicKind::Default},
        {513, 9, 3, GraphicKind::Default},
        {513, 3, 1, GraphicKind::None}, // connections are never drawn
        {514, 0, 4, GraphicKind::None}, // unknown module below 1024
        {1023, 0, 4, GraphicKind::None},
        {0, 0, 4, GraphicKind::None},
    };
    for (const Case& c : cases)
        EXPECT_EQ(GraphicKindOf(c.module, c.item, c.category), c.kind)
            << c.module << "/" << c.item << " category " << c.category;
}

// The position is the centre minus half the size, on each axis by itself: 100 - 40/2 = 80 and 80 -
// 30/2 = 65.
TEST(ViewRules, CentringNeverGoesNegative) {
    EXPECT_EQ(CentredPosition(10, 10, 40, 30), std::make_pair(0, 0));
    EXPECT_EQ(CentredPosition(100, 80, 40, 30), std::make_pair(80, 65));
    EXPECT_EQ(CentredPosition(100, 80, 41, 31), std::make_pair(80, 65)); // integer halves
    // Only x is pulled up to zero, since 15 - 20 = -5, while y stays at 200 - 15 = 185. Clamping
    // one axis must not move the other.
    EXPECT_EQ(CentredPosition(15, 200, 40, 30), std::make_pair(0, 185));
}

// Option 1 is the one row where the three answers differ: layer2 gets 0 while the view and layer4
// get 2. Option 0 gives the same as option 3.
TEST(ViewRules, DibTypesPerStaticColourOption) {
    struct Case {
        int option, view, l2, l4;
    } cases[] = {{0, 3, 3, 3}, {1, 2, 0, 2}, {2, 2, 2, 2}, {3, 3, 3, 3}, {4, 4, 4, 4}};
    for (const Case& c : cases) {
        DibTypes t = DibTypesForOption(c.option);
        EXPECT_EQ(t.view, c.view) << c.option;
        EXPECT_EQ(t.layer2, c.l2) << c.option;
        EXPECT_EQ(t.layer4, c.l4) << c.option;
    }
}

TEST(ViewRules, DefaultNodesAndEllipseSize) {
    using N = std::vector<std::pair<int, int>>;
    // Nodes are offsets from the object's position: the line ends 40 further on both axes, and the
    // polyline adds a middle node at 20.
    EXPECT_EQ(DefaultNodes(STATIC_LINE, 5, 7), (N{{5, 7}, {45, 47}}));
    EXPECT_EQ(DefaultNodes(STATIC_POLYLINE, 5, 7), (N{{5, 7}, {25, 27}, {45, 47}}));
    EXPECT_EQ(EllipseSize(0, 25), std::make_pair(40, 40));
    // One side of zero or less replaces both sides with 40, so the usable 25 is dropped as well. A
    // size of 1 by 1 is still kept.
    EXPECT_EQ(EllipseSize(25, -3), std::make_pair(40, 40));
    EXPECT_EQ(EllipseSize(1, 1), std::make_pair(1, 1));
    EXPECT_EQ(EllipseSize(120, 80), std::make_pair(120, 80));
}

// The rows sit on both edges of each range. The highest range reached decides: 300 is 256 + 44 and
// takes the colour of 256, although 44 alone would be green. For 1024 + 40 the 1024 does not
// count, which leaves 40 and green.
TEST(ViewRules, StatusColours) {
    struct Case {
        plat::DWORD status;
        COLORREF colour;
    } cases[] = {
        {0, RGB(255, 255, 255)},  {31, RGB(255, 255, 255)}, {32, RGB(0, 255, 0)},
        {63, RGB(0, 255, 0)},     {64, RGB(0, 0, 255)},     {127, RGB(0, 0, 255)},
        {128, RGB(0, 255, 255)},  {255, RGB(0, 255, 255)},  {256, RGB(243, 249, 19)},
        {300, RGB(243, 249, 19)}, {511, RGB(243, 249, 19)}, {512, RGB(255, 0, 0)},
        {520, RGB(255, 0, 0)},    {1023, RGB(255, 0, 0)},   {1024 + 40, RGB(0, 255, 0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatusColor(c.status), c.colour) << c.status;
}

TEST(ViewRules, PaneKeepsItsWidthWhenTheWindowIsResized) {
    // 400 | 200; the window grows by 100 and the framework gave it to the
    // right column: the map column takes it back.
    EXPECT_EQ(LeftWidthAfterResize(400, 200, 300), 500);
    // The new left width is the old one plus the change on the right: 400 + (120 - 200) = 320.
    EXPECT_EQ(LeftWidthAfterResize(400, 200, 120), 320);          // shrinks by 80
    EXPECT_EQ(LeftWidthAfterResize(100, 200, 150), 50);           // exactly the floor
    // 100 + (149 - 200) = 49 is under the floor of 50, so there is no width to set, rather than
    // one raised to 50.
    EXPECT_EQ(LeftWidthAfterResize(100, 200, 149), std::nullopt); // below: left alone
}

TEST(ViewRules, ColourChoicesAt8And24Bits) {
    EXPECT_EQ(ColourChoices(24),
              (std::vector<std::string>{"Halftone dithering", "Grayscale", "True color"}));
    EXPECT_EQ(ColourChoices(8), std::vector<std::string>{"Halftone dithering"});
    // The second argument acts as the number of entries now in the list: a rebuild is due unless
    // it equals the number of choices for the depth, three at 24 bits and one at 8.
    EXPECT_TRUE(ColourChoicesNeedRebuild(24, 1));
    EXPECT_TRUE(ColourChoicesNeedRebuild(24, 2));
    EXPECT_FALSE(ColourChoicesNeedRebuild(24, 3));
    EXPECT_TRUE(ColourChoicesNeedRebuild(8, 3));
    EXPECT_FALSE(ColourChoicesNeedRebuild(8, 1));
    // Index 2 does not exist in the single-entry list at 8 bits, so the selection falls back to
    // entry 0.
    EXPECT_EQ(ColourIndexForDepth(8, 2), 0);
    EXPECT_EQ(ColourIndexForDepth(24, 2), 2);
}

TEST(ViewRules, MapPageDefaultsAndRanges) {
    const MapPageValues d = MapPageDefaults();
    EXPECT_EQ(d.mapWidth, 800);
    EXPECT_EQ(d.mapHeight, 600);
    EXPECT_EQ(d.gridWidth, 30);
    EXPECT_EQ(d.gridHeight, 30);
    EXPECT_EQ(d.colourIndex, 2);
    EXPECT_EQ(d.snapToGrid + d.gridVisible + d.lockPositions, 0);
    // Zero means that no field is out of range; otherwise the result is the control number of the
    // offending field.
    EXPECT_EQ(InvalidMapPageField(d), 0);
    struct Case {
        int MapPageValues::*field;
        int value, control;
    } cases[] = {
        {&MapPageValues::mapWidth, 100, 1018},  {&MapPageValues::mapWidth, 200, 0},
        {&MapPageValues::mapWidth, 2048, 0},    {&MapPageValues::mapWidth, 2049, 1018},
        {&MapPageValues::mapHeight, 199, 1019}, {&MapPageValues::gridWidth, 101, 1022},
        {&MapPageValues::gridWidth, 5, 0},      {&MapPageValues::gridHeight, 4, 1023},
    };
    for (const Case& c : cases) {
        // Each row starts from a fresh copy of the valid defaults and changes one field through
        // the member pointer, so a reported control can only come from that field.
        MapPageValues v = d;
        v.*c.field = c.value;
        EXPECT_EQ(InvalidMapPageField(v), c.control) << c.value;
    }
}
