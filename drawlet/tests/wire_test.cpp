// Lines, ellipses and the vector and range helpers: geometry without a
// display.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "fixtures.h"

using namespace drawlet;
using fixtures::MakeLine;

TEST(Vector2D, Arithmetic) {
    // A 3-4-5 triangle and a unit vector along x, so each expected value can be checked by hand.
    CVector2D a(3, 4), b(1, 0);
    EXPECT_FLOAT_EQ(a.Lenght(), 5);
    EXPECT_FLOAT_EQ(a * b, 3);
    EXPECT_FLOAT_EQ((a * 2).y, 8);
    EXPECT_FLOAT_EQ((a / 2).x, 1.5f);
    EXPECT_FLOAT_EQ((a + b).x, 4);
    EXPECT_FLOAT_EQ((a - b).x, 2);
    // The part of a along b is (3, 0) and the part across it (0, 4); together they give a again.
    EXPECT_FLOAT_EQ(a.Projection(b).x, 3);
    EXPECT_FLOAT_EQ(a.Projection(b).y, 0);
    EXPECT_FLOAT_EQ(a.PerpProjection(b).y, 4);
    // With x at 0, a plain y / x would divide by zero, so the angle must be found in a way that
    // handles the vertical case.
    EXPECT_FLOAT_EQ(CVector2D(0, 1).Angle(), static_cast<float>(M_PI / 2));
    CVector2D p(CPoint(7, -2));
    EXPECT_FLOAT_EQ(p.x, 7);
    EXPECT_FLOAT_EQ(p.y, -2);
}

TEST(Range, SetDifAndSum) {
    CRange r;
    // The ends are given in reverse and get sorted, so the minimum never exceeds the maximum.
    r.Set(100, 0);
    EXPECT_EQ(r.GetMin(), 0);
    EXPECT_EQ(r.GetMax(), 100);
    struct Case {
        float a, b, dif;
    };
    // The difference comes back as a whole number and is at least 1: 6.4 gives 6, while 0.5 and 0
    // give 1. The lower limit keeps it usable as a divisor. The case of 1e12 does not fit a 32-bit
    // integer and must come through unharmed.
    for (Case c : {Case{0.25f, 0.75f, 1}, Case{0, 100, 100}, Case{-3.5f, 2.9f, 6}, Case{5, 5, 1},
                   Case{0, 1e12f, 1e12f}}) {
        r.Set(c.a, c.b);
        EXPECT_FLOAT_EQ(r.GetDif(), c.dif) << c.a << ".." << c.b;
    }
    CRange a(1, 2), b(10, 20);
    // Unlike the usual operator +, this one adds into its left operand and returns a reference to
    // it, so a + b changes a.
    CRange& sum = a + b;
    EXPECT_EQ(&sum, &a) << "the range itself changes";
    EXPECT_EQ(a.GetMin(), 11);
    EXPECT_EQ(a.GetMax(), 22);
    EXPECT_TRUE(a != b);
    EXPECT_FALSE(CRange(1, 2) != CRange(2, 1));
}

TEST(Wire, LineWidthGivesTolerance) {
    struct Case {
        int width;
        bool ok;
        int tolerance;
    };
    // Tolerance is (width + 1) / 2 in whole numbers, but not below 2: width 9 gives 5, width 6
    // gives 3, width 1 gives 2. Widths below 1 are refused and leave the default width of 1.
    for (Case c :
         {Case{1, true, 2}, Case{2, true, 2}, Case{3, true, 2}, Case{4, true, 2}, Case{5, true, 3},
          Case{6, true, 3}, Case{9, true, 5}, Case{0, false, 2}, Case{-3, false, 2}}) {
        CLine line;
        EXPECT_EQ(line.SetWireLineWidth(c.width), c.ok) << c.width;
        EXPECT_EQ(line.GetHitTolerance(), c.tolerance) << c.width;
        EXPECT_EQ(line.GetWireLineWidth(), c.ok ? c.width : 1);
    }
}

TEST(Wire, FitToSizeClampsPointsIntoTheCanvas) {
    // A point left of the canvas goes to its left edge, not to the far right.
    auto line = std::unique_ptr<CLine>(MakeLine({CPoint(-5, 50), CPoint(150, -1), CPoint(40, 60)}));
    line->FitToSize(CSize(100, 100));
    EXPECT_EQ(line->GetPoints()[0], CPoint(0, 50));
    // Each coordinate is clamped by itself, and the edge value 100 is allowed.
    EXPECT_EQ(line->GetPoints()[1], CPoint(100, 0));
    EXPECT_EQ(line->GetPoints()[2], CPoint(40, 60));
}

TEST(Line, BoundingBoxPointsOrderAndMoves) {
    auto line = std::unique_ptr<CLine>(MakeLine({CPoint(0, 0), CPoint(10, 0), CPoint(10, 10)}));
    EXPECT_EQ(line->GetPoints(), (std::vector<CPoint>{CPoint(0, 0), CPoint(10, 0), CPoint(10, 10)}))
        << "kept in the order added";
    EXPECT_EQ(line->GetRect(), CRect(-2, -2, 12, 12)) << "the tolerance is the margin";
    EXPECT_EQ(line->GetWidth(), 14);
    line->SetPosition(CPoint(8, 18));
    // The box corner moves from (-2, -2) to (8, 18), so each point is shifted by (10, 20).
    EXPECT_EQ(line->GetPoints()[0], CPoint(10, 20)) << "points follow the box";
    EXPECT_EQ(line->GetRect(), CRect(8, 18, 22, 32));
    line->SetWireLineWidth(9); // tolerance 5
    // The points stay where they are and the box grows around them: 10 - 5 = 5 on the left and 30
    // + 5 = 35 at the bottom.
    EXPECT_EQ(line->GetRect(), CRect(5, 15, 25, 35));

    CTrackerGLayer trackers;
    EXPECT_TRUE(line->AddTrackers(&trackers));
    ASSERT_EQ(trackers.GetTrackerCount(), 3);
    CPoint p;
    for (WORD id : {100, 101, 102}) {
        ASSERT_TRUE(trackers.GetTrackerPosition(id, p)) << id;
        // A handle's position is its top-left, 3 pixels up and left of the point it marks; its id
        // minus 100 is the point's index.
        EXPECT_EQ(p, CPoint(line->GetPoints()[id - 100].x - 3, line->GetPoints()[id - 100].y - 3));
    }
    EXPECT_EQ(line->OnTrackerSetCursor(101), IDC_SIZEALL);

    CLine single;
    single.AddPoint(CPoint(5, 5));
    EXPECT_FALSE(single.AddTrackers(&trackers)) << "fewer than 2 points get no handles";
    EXPECT_FALSE(single.HitTest(CPoint(5, 5)));
}

TEST(Line, HitTestMeasuresDistanceInsideTheBox) {
    auto line = std::unique_ptr<CLine>(MakeLine({CPoint(10, 10), CPoint(110, 10)}));
    struct Case {
        CPoint p;
        bool hit;
    };
    // The line's box is (8, 8, 112, 12), and its right and bottom edges still count as inside.
    // (112, 12) hits because its distance to the line extended is 2, though it is further than
    // that from the end point.
    for (Case c : {Case{{60, 12}, true}, Case{{60, 13}, false}, Case{{60, 8}, true},
                   Case{{60, 10}, true}, Case{{8, 10}, true}, Case{{7, 10}, false},
                   Case{{112, 12}, true}, Case{{113, 10}, false}}) {
        EXPECT_EQ(line->HitTest(c.p), c.hit) << c.p.x << "," << c.p.y;
    }
    // A diagonal: distance to the infinite line, limited by the box.
    auto diag = std::unique_ptr<CLine>(MakeLine({CPoint(0, 0), CPoint(40, 40)}));
    // This point is 2 / 1.41, about 1.4, from the line and within the tolerance of 2. The next one
    // is about 7 away, though still inside the box.
    EXPECT_TRUE(diag->HitTest(CPoint(21, 19)));
    EXPECT_FALSE(diag->HitTest(CPoint(25, 15)));
    // A zero-length segment never hits, the next one still can.
    auto dup = std::unique_ptr<CLine>(MakeLine({CPoint(5, 5), CPoint(5, 5), CPoint(5, 30)}));
    // The segment from (5, 5) to itself has no direction to measure against, so it is passed over
    // and the search goes on.
    EXPECT_TRUE(dup->HitTest(CPoint(5, 20)));
    auto dot = std::unique_ptr<CLine>(MakeLine({CPoint(5, 5), CPoint(5, 5)}));
    EXPECT_FALSE(dot->HitTest(CPoint(5, 5)));
}

TEST(Ellipse, GeometryAndRingHitTest) {
    CEllipse e;
    e.SetPosition(CPoint(0, 0));
    ASSERT_TRUE(e.SetSize(CSize(40, 20)));
    EXPECT_EQ(e.GetEllipseRect(), CRect(2, 2, 38, 18)) << "inside the box by the tolerance";
    EXPECT_EQ(e.GetRect(), CRect(0, 0, 40, 20));
    EXPECT_EQ(e.GetPoints(), (std::vector<CPoint>{CPoint(0, 0), CPoint(40, 20)}));
    struct Case {
        CPoint p;
        bool hit;
    };
    // The centre is (20, 10) with radii 18 and 8, and the ring reaches 2 to either side. (20, 6)
    // is 4 above the centre, inside the inner radius of 6, so it misses. (0, 10) lies on the outer
    // radius of 20 and hits. (0, 0) is in the box but outside the outer ellipse.
    for (Case c :
         {Case{{2, 10}, true}, Case{{20, 10}, false}, Case{{20, 2}, true}, Case{{0, 10}, true},
          Case{{38, 10}, true}, Case{{0, 0}, false}, Case{{41, 10}, false}, Case{{20, 6}, false}}) {
        EXPECT_EQ(e.HitTest(c.p), c.hit) << c.p.x << "," << c.p.y;
    }
    EXPECT_FALSE(e.SetSize(CSize(4, 30))) << "not larger than twice the tolerance";
    EXPECT_FALSE(e.SetSize(CSize(30, 3)));
    EXPECT_EQ(e.GetRect(), CRect(0, 0, 40, 20)) << "a refused size changes nothing";

    // Radius equal to the tolerance: no inner ellipse, no division fault.
    CEllipse thin;
    thin.SetPosition(CPoint(10, 10));
    ASSERT_TRUE(thin.SetSize(CSize(8, 30)));
    // This is the exact centre. The box is 8 wide, so the radius is 4 - 2 = 2, the inner radius is
    // 0, and there is no hole to miss in.
    EXPECT_TRUE(thin.HitTest(CPoint(14, 25)));

    e.SetPosition(CPoint(10, 5));
    EXPECT_EQ(e.GetEllipseRect(), CRect(12, 7, 48, 23));
    EXPECT_EQ(e.GetPoints()[1], CPoint(50, 25));
}

TEST(Ellipse, FitToSizeAndHandles) {
    CEllipse e;
    e.SetPosition(CPoint(-10, 90));
    e.SetSize(CSize(40, 40));
    e.FitToSize(CSize(100, 100));
    // x is -10 and moves to 0 with the width kept. The bottom at 130 is cut to 100, leaving a
    // height of 10.
    EXPECT_EQ(e.GetRect(), CRect(0, 90, 40, 100)) << "moved in, then cut at the bottom";

    CEllipse wide;
    wide.SetPosition(CPoint(0, 0));
    wide.SetSize(CSize(40, 20)); // ellipse 36 x 16
    CTrackerGLayer trackers;
    ASSERT_TRUE(wide.AddTrackers(&trackers));
    // Four corner handles and two middles. Sides of 30 or less get no middle handle, which keeps
    // handles from crowding together.
    EXPECT_EQ(trackers.GetTrackerCount(), 6) << "36 > 30: top and bottom middles; 16: no sides";
    CPoint p;
    EXPECT_TRUE(trackers.GetTrackerPosition(6, p));
    // Top middle of the ellipse: 2 + 36 / 2 across and 2 down, less 3 for the handle's own offset.
    EXPECT_EQ(p, CPoint(2 + 18 - 3, 2 - 3));
    EXPECT_FALSE(trackers.GetTrackerPosition(4, p));
    EXPECT_EQ(wide.OnTrackerSetCursor(0), IDC_SIZENWSE);
    // The cursor follows from the id alone, so 5 has one although this ellipse is too low to show
    // that handle. An unknown id gives 0.
    EXPECT_EQ(wide.OnTrackerSetCursor(5), IDC_SIZEWE);
    EXPECT_EQ(wide.OnTrackerSetCursor(9), 0);

    // A wider pen keeps the bounding box where the ellipse was.
    ASSERT_TRUE(wide.SetWireLineWidth(5)); // tolerance 3
    EXPECT_EQ(wide.GetRect(), CRect(2, 2, 38, 18));
    // The old ellipse rectangle becomes the new bounding box, and the ellipse shrinks inside it by
    // the new tolerance of 3.
    EXPECT_EQ(wide.GetEllipseRect(), CRect(5, 5, 35, 15));
}
