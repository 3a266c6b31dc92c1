#pragma once
// Test doubles for the graphics library: a recording window surface, a view
// that records its notifications, and small pictures.
#include <string>
#include <vector>

#include "drawlet/drawlet.h"
#include "packed_dib_builder.h"

namespace fixtures {

using namespace drawlet;

// Stands in for the view's window: remembers what the view asked of it.
struct FakeSurface : CGViewSurface {
    bool window = true;
    std::vector<CRect> invalidated; // window coordinates; whole window as (-1,-1,-1,-1)
    int updates = 0;
    bool captured = false;
    HCURSOR cursor = 0;
    CRect client{0, 0, 400, 300};
    CPoint scroll;
    CSize scrollSizes;

    bool HasWindow() override { return window; }
    void InvalidateRect(const CRect* rect, bool) override {
        invalidated.push_back(rect ? *rect : CRect(-1, -1, -1, -1));
    }
    void UpdateWindow() override { ++updates; }
    void SetCapture() override { captured = true; }
    void ReleaseCapture() override { captured = false; }
    void SetCursor(HCURSOR c) override { cursor = c; }
    CRect GetClientRect() override { return client; }
    CPoint GetScrollPosition() override { return scroll; }
    void ScrollToPosition(CPoint p) override {
        scroll = CPoint(p.x < 0 ? 0 : p.x, p.y < 0 ? 0 : p.y);
    }
    void SetScrollSizes(CSize total) override { scrollSizes = total; }
};

// A view that records the notifications it receives.
class RecordingView : public CGView {
public:
    struct Change {
        CGObject* object;
        WORD layer;
    };
    std::vector<Change> selectionChanges;
    int moves = 0;
    bool captureDuringMove = true;
    std::vector<Change> doubleClicks;
    // Supplies image data to sprites that cannot convert themselves.
    std::vector<uint8_t> source;
    int sourcesReleased = 0;

    bool OnSelectionChange(CGObject* object, WORD layer) override {
        selectionChanges.push_back({object, layer});
        return false;
    }
    void OnSelectionMove() override {
        ++moves;
        captureDuringMove = IsCaptured();
    }
    void OnSelectionDblClk(CGObject* object, WORD layer) override {
        doubleClicks.push_back({object, layer});
    }
    bool GetGObjectSource(CGObject*, WORD, const BYTE** data, size_t* length) override {
        if (source.empty())
            return false;
        *data = source.data();
        *length = source.size();
        return true;
    }
    bool ReleaseGObjectSource(const BYTE*) override {
        ++sourcesReleased;
        return true;
    }
};

// 0x00RRGGBB for the DIB builder.
constexpr uint32_t Hex(int r, int g, int b) {
    return (r << 16) | (g << 8) | b;
}

// A plain w x h picture of one colour.
inline std::vector<uint8_t> Solid(int w, int h, uint32_t rgb) {
    return testdib::Build(w, h, 24, [rgb](int, int) { return rgb; });
}

// An icon: a key-coloured background (top-left) with a filled square of
// `inside` in its middle half.
inline std::vector<uint8_t> Icon(int w, int h, uint32_t key, uint32_t inside) {
    return testdib::Build(w, h, 24, [=](int x, int y) {
        return (x >= w / 4 && x < w - w / 4 && y >= h / 4 && y < h - h / 4) ? inside : key;
    });
}

// A sprite of one colour at a position (the sprite keeps pointing at the
// bytes, which the caller keeps alive).
inline CSprite* MakeSprite(const std::vector<uint8_t>& bytes, int x, int y, WORD id = 0) {
    auto* s = new CSprite;
    s->Load(bytes.data(), bytes.size());
    s->SetPosition(x, y);
    s->SetId(id);
    return s;
}

inline CLine* MakeLine(std::initializer_list<CPoint> points, int width = 1, COLORREF colour = 0) {
    auto* line = new CLine;
    line->SetWireLineWidth(width);
    line->SetColor(colour);
    for (CPoint p : points)
        line->AddPoint(p);
    return line;
}

} // namespace fixtures
