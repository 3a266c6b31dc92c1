// A view with 5,000 sprites: the frame after moving one sprite (dirty
// rectangles only) beside a full redraw of the same view, measured in the
// same run. A frame is the rendering into the off-screen bitmap plus the
// paint of what the window shows (800 x 600) from it.
//
// Needs a display for the paint; without one the program runs itself again
// under xvfb-run.
#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/region.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>
#include <vector>

#include "drawlet/drawlet.h"

using namespace drawlet;

namespace {

constexpr int kSprites = 5000;
constexpr int kWindowW = 800, kWindowH = 600;

// Records what the view invalidates; the benchmark paints exactly that.
struct Surface : CGViewSurface {
    std::vector<CRect> invalid;
    bool HasWindow() override { return true; }
    void InvalidateRect(const CRect* r, bool) override {
        invalid.push_back(r ? *r : CRect(0, 0, kWindowW, kWindowH));
    }
    void UpdateWindow() override {}
    void SetCapture() override {}
    void ReleaseCapture() override {}
    void SetCursor(HCURSOR) override {}
    CRect GetClientRect() override { return CRect(0, 0, kWindowW, kWindowH); }
    CPoint GetScrollPosition() override { return CPoint(); }
    void ScrollToPosition(CPoint) override {}
    void SetScrollSizes(CSize) override {}
};

// A 24 x 24 icon-like picture: key colour around a coloured square.
std::vector<uint8_t> Picture(uint8_t r, uint8_t g, uint8_t b) {
    const int w = 24, h = 24, stride = w * 3;
    std::vector<uint8_t> v(40 + stride * h, 0);
    auto put32 = [&](size_t at, uint32_t x) {
        for (int i = 0; i < 4; ++i)
            v[at + i] = static_cast<uint8_t>(x >> (8 * i));
    };
    put32(0, 40);
    put32(4, w);
    put32(8, h);
    v[12] = 1;
    v[14] = 24;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            bool inside = x >= 4 && x < 20 && y >= 4 && y < 20;
            uint8_t* p = &v[40 + y * stride + x * 3];
            p[0] = inside ? b : 0; // blue, green, red
            p[1] = inside ? g : 153;
            p[2] = inside ? r : 153;
        }
    return v;
}

struct Scene {
    std::vector<std::vector<uint8_t>> pictures;
    std::unique_ptr<CGView> view = std::make_unique<CGView>();
    Surface surface;
    CSprite* moving = nullptr;
    wxBitmap screen{kWindowW, kWindowH};

    Scene() {
        for (int i = 0; i < 8; ++i)
            pictures.push_back(
                Picture(static_cast<uint8_t>(i * 30), 80, static_cast<uint8_t>(255 - i * 30)));
        view->SetSurface(&surface);
        view->LockUpdate();
        view->SetSize(CSize(3000, 2000));
        view->ShowGrid(true);
        for (int i = 0; i < kSprites; ++i) {
            auto* s = new CSprite;
            const auto& p = pictures[i % pictures.size()];
            s->Load(p.data(), p.size());
            s->SetTransVal(bitmark::TRANS_KEY);
            view->AddSprite(s, 4); // placed in cells, row by row
            if (i == 30)
                moving = s; // in the first row, inside the window
        }
        view->UnlockUpdate();
    }

    // Paints the window area covered by the invalidated rectangles.
    void PaintInvalid() {
        CRect area;
        for (const CRect& r : surface.invalid)
            area.UnionRect(area, r);
        surface.invalid.clear();
        CRect client(0, 0, kWindowW, kWindowH);
        if (!area.IntersectRect(area, client))
            return;
        wxMemoryDC dc(screen);
        dc.SetClippingRegion(area.left, area.top, area.Width(), area.Height());
        view->PaintTo(dc);
    }

    void FullFrame() {
        view->Render(nullptr);
        surface.invalid.assign(1, CRect(0, 0, kWindowW, kWindowH));
        PaintInvalid();
    }

    void MoveFrame(int i) {
        CPoint at(moving->GetX() + ((i & 1) ? -40 : 40), moving->GetY());
        view->MoveGObject(moving, 4, at, CSize(), false);
        PaintInvalid();
    }
};

Scene* g_scene = nullptr;

double MicrosPerFrame(const std::function<void(int)>& frame, int frames) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
        frame(i);
    auto t1 = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(t1 - t0).count() / frames;
}

void BM_FullRedraw(benchmark::State& state) {
    for (auto _ : state)
        g_scene->FullFrame();
    state.counters["sprites"] = kSprites;
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMillisecond);

void BM_MoveOneSprite(benchmark::State& state) {
    // The full redraw of the same view, timed in the same run for the ratio.
    double full = MicrosPerFrame([](int) { g_scene->FullFrame(); }, 10);
    int i = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        g_scene->MoveFrame(i++);
    auto t1 = std::chrono::steady_clock::now();
    double dirty = std::chrono::duration<double, std::micro>(t1 - t0).count() / (i ? i : 1);
    state.counters["sprites"] = kSprites;
    state.counters["frame_us"] = dirty;
    state.counters["full_frame_us"] = full;
    state.counters["full_over_dirty"] = full / dirty;
}
BENCHMARK(BM_MoveOneSprite)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") &&
        !std::getenv("HV_BENCH_UNDER_XVFB")) {
        setenv("HV_BENCH_UNDER_XVFB", "1", 1);
        std::vector<char*> args = {const_cast<char*>("xvfb-run"), const_cast<char*>("-a"),
                                   const_cast<char*>("-s"),
                                   const_cast<char*>("-screen 0 1280x1024x24 -nolisten tcp")};
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("xvfb-run", args.data());
        std::perror("xvfb-run");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // wxWidgets sees only the program name; the options are the benchmark's.
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "bench_drawlet_view: cannot open the display\n");
        return 1;
    }
    {
        Scene scene;
        g_scene = &scene;
        benchmark::RunSpecifiedBenchmarks();
        g_scene = nullptr;
    }
    benchmark::Shutdown();
    wxEntryCleanup();
    return 0;
}
