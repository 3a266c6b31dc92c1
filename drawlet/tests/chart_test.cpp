// The chart sprite: layout arithmetic and the picture it draws.
#include <gtest/gtest.h>

#include "fixtures.h"

using namespace drawlet;

namespace {
constexpr COLORREF kBorder = RGB(0xC0, 0xC0, 0xC0);
constexpr COLORREF kWhite = RGB(255, 255, 255);

// Points on the diagonal, starting at the origin: Ramp(10, 10) runs from (0,0) to (90,90).
std::vector<SChartPoint> Ramp(int n, float step) {
    std::vector<SChartPoint> p;
    for (int i = 0; i < n; ++i)
        p.push_back({i * step, i * step});
    return p;
}
} // namespace

TEST(Chart, DefaultLayoutAndPenSize) {
    CChartSprite chart;
    EXPECT_TRUE(chart.IsResizeable());
    EXPECT_EQ(chart.GetWantedSize(), CSize(100, 100));
    ASSERT_TRUE(chart.Create(0));
    EXPECT_EQ(chart.GetSize(), CSize(100, 100));
    EXPECT_EQ(chart.GetPlotRect(), CRect(7, 7, 92, 92));
    // The plot is 92 - 7 = 85 pixels wide and the default range spans 100 units, hence 0.85 pixels
    // per unit.
    EXPECT_FLOAT_EQ(chart.GetXScale(), 0.85f);
    EXPECT_FLOAT_EQ(chart.GetYScale(), 0.85f);
    EXPECT_EQ(chart.CalcPenSize(), 3);
    EXPECT_EQ(chart.GetXTickStep(), 10);
    EXPECT_EQ(chart.GetPixelColor(0, 0), kBorder);
    // Column 99 is the last one, so this checks the border on the right; column 3 already lies in
    // the white margin inside it.
    EXPECT_EQ(chart.GetPixelColor(99, 50), kBorder);
    EXPECT_EQ(chart.GetPixelColor(3, 50), kWhite);
    EXPECT_EQ(chart.GetPixelColor(7, 50), RGB(0, 0, 0)) << "plot outline";
    EXPECT_EQ(chart.GetPixelColor(50, 50), kWhite);
}

TEST(Chart, LabelsCaptionAndRangesMoveTheEdges) {
    CChartSprite chart;
    chart.Create(0);
    chart.SetTickLabel(1, 0);
    // The labels take two font heights at the bottom: 100 - 2 * 10 = 80.
    EXPECT_EQ(chart.GetPlotRect().bottom, 80) << "16-pixel font limited to 10 on 100 pixels";
    EXPECT_LE(chart.GetFrameFontHeight(), 10);
    // Fonts start from their defaults on every build: grown back, the
    // chart gets its 16-pixel labels again.
    chart.SetSize(CSize(100, 300));
    EXPECT_EQ(chart.GetPlotRect().bottom, 300 - 2 * 16);
    chart.SetSize(CSize(100, 100));
    // Labels are switched off again so that, once the caption is cleared too, the default plot
    // rectangle can be expected.
    chart.SetTickLabel(0, 0);
    chart.SetCaption("Load");
    EXPECT_GT(chart.GetPlotRect().top, 7);
    chart.SetCaption("");
    EXPECT_EQ(chart.GetPlotRect(), CRect(7, 7, 92, 92));

    // 85 pixels over 1000 units give 0.085. The wide range also brings the pen down from 3 to 1.
    chart.SetRange(CRange(0, 1000), CRange(-50, 50));
    EXPECT_FLOAT_EQ(chart.GetXScale(), 0.085f);
    EXPECT_EQ(chart.CalcPenSize(), 1);
    CRange x, y;
    chart.GetRange(x, y);
    EXPECT_EQ(x.GetMax(), 1000);
    // Both extents are 0.5, which CRange::GetDif turns into 1, so the scale equals the plot width
    // of 85.
    chart.SetRange(CRange(0.25f, 0.75f), CRange(0, 0.5f));
    EXPECT_FLOAT_EQ(chart.GetXScale(), 85.0f) << "an extent below 1 divides by 1";
    EXPECT_EQ(chart.CalcPenSize(), 4);

    ASSERT_TRUE(chart.SetSize(CSize(400, 200)));
    EXPECT_EQ(chart.GetSize(), CSize(400, 200));
    EXPECT_EQ(chart.GetPlotRect(), CRect(7, 7, 392, 192));
    EXPECT_FALSE(chart.SetSize(CSize(0, 10))) << "nothing can be drawn at that size";
    // A refused size must leave the previous one in force.
    EXPECT_EQ(chart.GetWantedSize(), CSize(400, 200));

    // Value labels on the left: room for four characters and the widest label.
    chart.SetRange(CRange(0, 100), CRange(0, 100));
    chart.SetTickLabel(0, 1);
    EXPECT_GT(chart.GetPlotRect().left, 20);
    EXPECT_LE(chart.GetPlotRect().left, 120);
    // Counts pure black pixels between the border in column 0 and the plot outline, so neither
    // frame can pass for label text.
    int ink = 0;
    for (int yy = 0; yy < 200; ++yy)
        for (int xx = 1; xx < chart.GetPlotRect().left - 1; ++xx)
            ink += chart.GetPixelColor(xx, yy) == RGB(0, 0, 0);
    EXPECT_GT(ink, 20) << "the labels are drawn left of the plot";
}

TEST(Chart, SeriesAreKeyedAndTheLongestCounts) {
    CChartSprite chart;
    SChartDataDesc red{RGB(255, 0, 0), 1, 0, 2};
    SChartDataDesc blue{RGB(0, 0, 255), 1, 1, 1};
    EXPECT_TRUE(chart.AddDataDesc(1, &red));
    EXPECT_FALSE(chart.AddDataDesc(1, &blue)) << "key taken";
    EXPECT_TRUE(chart.AddDataDesc(2, &blue));
    EXPECT_FALSE(chart.AddDataDesc(3, nullptr));
    // Descriptions alone do not count as data; the number comes from the points set later.
    EXPECT_EQ(chart.GetDataCount(), 0u);

    auto a = Ramp(2000, 0.05f); // past the initial room of 1024 points
    auto b = Ramp(10, 10);
    EXPECT_TRUE(chart.SetData(1, a.data(), static_cast<DWORD>(a.size())));
    EXPECT_TRUE(chart.SetData(2, b.data(), static_cast<DWORD>(b.size())));
    // Key 7 was never added, so there is no series to receive the points.
    EXPECT_FALSE(chart.SetData(7, b.data(), 3));
    EXPECT_EQ(chart.GetDataDesc(1)->m_points.size(), 2000u);
    EXPECT_EQ(chart.GetLargestSeriesLength(), 2000);
    // The count is that of the longest series, not the sum, which would be 2010.
    EXPECT_EQ(chart.GetDataCount(), 2000u);
    EXPECT_TRUE(chart.RemoveDataDesc(1));
    EXPECT_EQ(chart.GetLargestSeriesLength(), 10) << "recomputed from the rest";
    EXPECT_FALSE(chart.RemoveDataDesc(1));
    EXPECT_EQ(chart.GetDataDesc(1), nullptr);
}

TEST(Chart, LineChartDrawsItsSeriesInThePlot) {
    CChartSprite chart;
    SChartDataDesc red{RGB(255, 0, 0), 1, 0, 1};
    chart.AddDataDesc(1, &red);
    std::vector<SChartPoint> flat = {{0, 50}, {100, 50}};
    chart.SetData(1, flat.data(), 2);
    // y = 50 maps to 92 - trunc(50 * 0.85) = 50.
    EXPECT_EQ(chart.GetPixelColor(50, 50), RGB(255, 0, 0));
    // Three pixels below the line the plot is white again, so the stroke stays thin.
    EXPECT_EQ(chart.GetPixelColor(50, 53), kWhite);
    // Counts colours other than the four expected ones. Zero means that the line has hard edges,
    // without blended pixels from antialiasing.
    int fringe = 0;
    for (int yy = 0; yy < 100; ++yy)
        for (int xx = 0; xx < 100; ++xx) {
            COLORREF c = chart.GetPixelColor(xx, yy);
            if (c != kWhite && c != RGB(255, 0, 0) && c != 0 && c != kBorder)
                ++fringe;
        }
    EXPECT_EQ(fringe, 0);
    chart.SetGrid(true);
    // Ticks are 10 pixels apart, so the fifth lies 50 pixels right of the plot's left edge at 7.
    // Row 30 keeps clear of the red line in row 50.
    EXPECT_EQ(chart.GetPixelColor(7 + 50, 30), RGB(0, 0, 0)) << "every fifth tick is a grid line";
}

TEST(Chart, BarChartAndFrameOnlyTypes) {
    CChartSprite chart;
    SChartDataDesc green{RGB(0, 200, 0), 0, 0, 1};
    chart.AddDataDesc(1, &green);
    std::vector<SChartPoint> bars = {{0, 20}, {1, 80}, {2, 50}};
    chart.SetData(1, bars.data(), 3);
    ASSERT_TRUE(chart.Create(1));
    // Three slots of 28 pixels; bars of 9 + 1 pixels at the right of each slot.
    EXPECT_EQ(chart.GetXTickStep(), 28);
    // This gives x = 21, within the first slot, which runs from 7 to 35. A value of 20 is 17
    // pixels tall and reaches up to row 75, so row 85 is green and row 60 white; a value of 80 is
    // 68 pixels tall and covers row 60.
    int barX = 7 + 28 - 9 * 2 + 4;
    EXPECT_EQ(chart.GetPixelColor(barX, 85), RGB(0, 200, 0));
    EXPECT_EQ(chart.GetPixelColor(barX, 60), kWhite) << "a bar of 20 is short";
    EXPECT_EQ(chart.GetPixelColor(barX + 28, 60), RGB(0, 200, 0)) << "a bar of 80 is tall";

    // The bar series is still attached, so an empty plot shows that type 2 ignores the data rather
    // than lacking it.
    ASSERT_TRUE(chart.Create(2));
    int inside = 0;
    for (int yy = 8; yy < 91; ++yy) // the outline runs along 7 and 91
        for (int xx = 8; xx < 91; ++xx)
            inside += chart.GetPixelColor(xx, yy) != kWhite;
    EXPECT_EQ(inside, 0) << "type 2: background, border and plot outline only";
    EXPECT_EQ(chart.GetPixelColor(7, 50), RGB(0, 0, 0));
    EXPECT_EQ(chart.GetPixelColor(0, 0), kBorder);
}

// The decimal is kept for whole numbers too, and further digits are rounded away: 12.345 becomes
// 12.3.
TEST(Chart, FormatsLabelsWithOneDecimal) {
    EXPECT_EQ(CChartSprite::FormatLabel(0), "0.0");
    EXPECT_EQ(CChartSprite::FormatLabel(12.345f), "12.3");
    EXPECT_EQ(CChartSprite::FormatLabel(-3), "-3.0");
}
