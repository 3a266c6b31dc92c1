/*
 * Supplies the integer coordinates and packed colours that the bitmap code works with. The three
 * classes add no fields to the platform structs they derive from, so a CRect can go wherever a
 * plat::RECT pointer is wanted, and a plain RECT converts back through a constructor. The
 * intersection and union calls write into the object they are called on and answer whether
 * anything is left. Edges are stored as given: a rectangle with swapped edges counts as empty
 * until NormalizeRect() is called.
 */
#pragma once
// Points, sizes and rectangles with the arithmetic of the drawing code:
// rectangles exclude their right and bottom edges, an empty rectangle has
// no width or no height, and unions and intersections ignore empty ones.
#include <algorithm>

#include "platform/types.h"

namespace bitmark {

using plat::BYTE;
using plat::DWORD;
using plat::LONG;
using plat::UINT;
using plat::WORD;

// 0x00BBGGRR, as the colour values that maps and options store.
using COLORREF = DWORD;
// Each component is cut to its low 8 bits so it cannot spill into its neighbour: RGB(255, 128, 0)
// is 0x0080FF, and RGB(256, 0, 0) is 0. The high byte stays 0, which is how CDIB::CopyBits tells a
// colour from its special transparent values.
constexpr COLORREF RGB(int r, int g, int b) {
    return static_cast<COLORREF>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr BYTE GetRValue(COLORREF c) {
    return static_cast<BYTE>(c & 0xFF);
}
constexpr BYTE GetGValue(COLORREF c) {
    return static_cast<BYTE>((c >> 8) & 0xFF);
}
constexpr BYTE GetBValue(COLORREF c) {
    return static_cast<BYTE>((c >> 16) & 0xFF);
}

class CSize : public plat::SIZE {
public:
    constexpr CSize() : plat::SIZE{0, 0} {}
    constexpr CSize(int w, int h) : plat::SIZE{w, h} {}
    constexpr bool operator==(const CSize& o) const { return cx == o.cx && cy == o.cy; }
    constexpr bool operator!=(const CSize& o) const { return !(*this == o); }
};

class CPoint : public plat::POINT {
public:
    constexpr CPoint() : plat::POINT{0, 0} {}
    constexpr CPoint(int px, int py) : plat::POINT{px, py} {}
    constexpr bool operator==(const CPoint& o) const { return x == o.x && y == o.y; }
    constexpr bool operator!=(const CPoint& o) const { return !(*this == o); }
    constexpr CPoint operator+(const CPoint& o) const { return CPoint(x + o.x, y + o.y); }
    constexpr CPoint operator-(const CPoint& o) const { return CPoint(x - o.x, y - o.y); }
    constexpr CPoint operator+(const CSize& s) const { return CPoint(x + s.cx, y + s.cy); }
    constexpr CPoint operator-(const CSize& s) const { return CPoint(x - s.cx, y - s.cy); }
    CPoint& operator+=(const CPoint& o) {
        x += o.x;
        y += o.y;
        return *this;
    }
    CPoint& operator-=(const CPoint& o) {
        x -= o.x;
        y -= o.y;
        return *this;
    }
    void Offset(int dx, int dy) {
        x += dx;
        y += dy;
    }
};

class CRect : public plat::RECT {
public:
    constexpr CRect() : plat::RECT{0, 0, 0, 0} {}
    constexpr CRect(int l, int t, int r, int b) : plat::RECT{l, t, r, b} {}
    constexpr CRect(const plat::RECT& r) : plat::RECT(r) {}
    // Right and bottom are the first column and row outside: point (10, 20) with size 5 x 5 gives
    // right 15 and bottom 25.
    constexpr CRect(CPoint topLeft, CSize size)
        : plat::RECT{topLeft.x, topLeft.y, topLeft.x + size.cx, topLeft.y + size.cy} {}
    constexpr CRect(CPoint topLeft, CPoint bottomRight)
        : plat::RECT{topLeft.x, topLeft.y, bottomRight.x, bottomRight.y} {}

    // Negative when the edges are swapped.
    constexpr int Width() const { return right - left; }
    constexpr int Height() const { return bottom - top; }
    constexpr CSize Size() const { return CSize(Width(), Height()); }
    constexpr CPoint TopLeft() const { return CPoint(left, top); }
    constexpr CPoint BottomRight() const { return CPoint(right, bottom); }
    // Integer division cuts toward zero, so a half moves toward the origin: edges 0 and 3 give 1,
    // edges -3 and 0 give -1.
    constexpr CPoint CenterPoint() const { return CPoint((left + right) / 2, (top + bottom) / 2); }
    constexpr bool IsRectEmpty() const { return right <= left || bottom <= top; }
    // Stricter than IsRectEmpty(): (5, 5, 5, 5) is empty but not null.
    constexpr bool IsRectNull() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
    // Of two rectangles that share an edge, just one contains a point on it: (0, 0, 10, 10) holds
    // (9, 9) but not (10, 0).
    constexpr bool PtInRect(CPoint p) const {
        return p.x >= left && p.x < right && p.y >= top && p.y < bottom;
    }
    constexpr bool operator==(const CRect& o) const {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    constexpr bool operator!=(const CRect& o) const { return !(*this == o); }
    bool EqualRect(const CRect& o) const { return *this == o; }

    void SetRect(int l, int t, int r, int b) {
        left = l;
        top = t;
        right = r;
        bottom = b;
    }
    void SetRectEmpty() { SetRect(0, 0, 0, 0); }
    // Both opposite sides move, so the width grows by 2 * dx. Negative values shrink the rectangle
    // and can swap its edges if they exceed half its size.
    void InflateRect(int dx, int dy) { SetRect(left - dx, top - dy, right + dx, bottom + dy); }
    void InflateRect(int l, int t, int r, int b) {
        SetRect(left - l, top - t, right + r, bottom + b);
    }
    void DeflateRect(int dx, int dy) { InflateRect(-dx, -dy); }
    void OffsetRect(int dx, int dy) { SetRect(left + dx, top + dy, right + dx, bottom + dy); }
    void OffsetRect(CPoint p) { OffsetRect(p.x, p.y); }
    void NormalizeRect() {
        if (left > right)
            std::swap(left, right);
        if (top > bottom)
            std::swap(top, bottom);
    }
    // Leaves an empty (all zero) rectangle and answers false when a and b
    // do not overlap.
    bool IntersectRect(const CRect& a, const CRect& b) {
        // Built in a local so that a or b may be this same object. Columns 0..10 and 6..20 give
        // 6..10; 0..5 and 8..9 give the inverted 8..5, which the test below takes as empty, as it
        // does 5..5 from rectangles that merely touch.
        CRect r(std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
                std::min(a.bottom, b.bottom));
        if (r.IsRectEmpty()) {
            SetRectEmpty();
            return false;
        }
        *this = r;
        return true;
    }
    // An empty operand does not count; two empty ones give an empty result.
    bool UnionRect(const CRect& a, const CRect& b) {
        if (a.IsRectEmpty() && b.IsRectEmpty()) {
            SetRectEmpty();
            return false;
        }
        // Without this case the zero corner of an empty rectangle would stretch the result: (0, 0,
        // 0, 0) joined with (10, 10, 20, 20) would start at the origin.
        if (a.IsRectEmpty()) {
            *this = b;
            return true;
        }
        if (b.IsRectEmpty()) {
            *this = a;
            return true;
        }
        // The four values are worked out before SetRect() stores the first, so here too a or b may
        // be this object.
        SetRect(std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom));
        return true;
    }
};

} // namespace bitmark
