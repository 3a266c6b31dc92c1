// A map view of 5,000 plug-in objects: one status change as message 1026
// brings it (the object's icon built again, only its rectangle repainted)
// beside a full redraw of the same view, in the same run; and how many
// status changes a second the view keeps up with. A frame is the rendering
// into the view's bitmap plus the paint of the window area (1000 x 700).
//
// Needs a display (scripts/bench.sh runs the benchmarks under xvfb-run).
#include <benchmark/benchmark.h>

#include <wx/app.h>
#include <wx/dcmemory.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "fixtures.h"
#include "maps/mapview.h"
#include "maps_fixture.h"
#include "mapwindow_fixture.h"

using namespace mapstest;

namespace {

constexpr int kObjects = 5000;
constexpr int kWindowW = 1000, kWindowH = 700;

// Records what the view invalidates; the benchmark paints exactly that.
struct Surface : drawlet::CGViewSurface {
    std::vector<drawlet::CRect> invalid;
    bool HasWindow() override { return true; }
    void InvalidateRect(const drawlet::CRect* r, bool) override {
        invalid.push_back(r ? *r : drawlet::CRect(0, 0, kWindowW, kWindowH));
    }
    void UpdateWindow() override {}
    void SetCapture() override {}
    void ReleaseCapture() override {}
    void SetCursor(drawlet::HCURSOR) override {}
    drawlet::CRect GetClientRect() override { return drawlet::CRect(0, 0, kWindowW, kWindowH); }
    drawlet::CPoint GetScrollPosition() override { return drawlet::CPoint(); }
    void ScrollToPosition(drawlet::CPoint) override {}
    void SetScrollSizes(drawlet::CSize) override {}
};

struct Bitmaps : maps::IItemBitmaps {
    bool GetItemBitmap(WORD, WORD, std::vector<plat::BYTE>& bits) override {
        bits = fixtures::Icon(32, 32, fixtures::Hex(255, 0, 255), fixtures::Hex(30, 30, 30));
        return true;
    }
};

struct Scene {
    MapsEnv env;
    CMapDoc doc;
    TextHost host;
    Bitmaps bitmaps;
    Surface surface;
    std::unique_ptr<maps::CMapView> view;
    std::vector<DWORD> ids;
    WORD key = 0;
    wxBitmap screen{kWindowW, kWindowH};

    Scene() {
        doc.InitMap(&env.m);
        const auto plugIn = static_cast<WORD>(env.RegisterWithoutLibrary("Bench"));
        CSubmap* root = doc.GetRootSubmap();
        root->GetSubmapKey(key);
        for (int i = 0; i < kObjects; ++i) {
            DWORD id = 0;
            root->CreateChildAt(plugIn, 0, 10 + (i % 100) * 60, 10 + (i / 100) * 60, id);
            ids.push_back(id);
        }
        maps::MapViewOptions options;
        view = std::make_unique<maps::CMapView>(&host, &bitmaps, options);
        view->SetSurface(&surface);
        view->LockUpdate();
        view->SetSize(drawlet::CSize(6100, 3100));
        view->Attach(root);
        view->AddAllObjects();
        view->UnlockUpdate();
        FullFrame();
    }
    ~Scene() {
        view->SetSurface(nullptr);
        view.reset();
    }

    void PaintInvalid() {
        drawlet::CRect area;
        for (const drawlet::CRect& r : surface.invalid)
            area.UnionRect(area, r);
        surface.invalid.clear();
        drawlet::CRect client(0, 0, kWindowW, kWindowH);
        if (!area.IntersectRect(area, client))
            return;
        wxMemoryDC dc(screen);
        dc.SetClippingRegion(area.left, area.top, area.Width(), area.Height());
        view->PaintTo(dc);
    }
    void FullFrame() {
        view->Render(nullptr);
        surface.invalid.assign(1, drawlet::CRect(0, 0, kWindowW, kWindowH));
        PaintInvalid();
    }
    // One status change of an object in the window, as message 1026 brings it.
    void StatusFrame(int i) {
        const DWORD id = ids[static_cast<size_t>(i % 50)];
        CMapObject* object = nullptr;
        doc.GetRootSubmap()->LookupChild(object, id);
        object->SetStatus((i & 1) ? 600 : 40);
        maps::OnMapObjectChanged(&doc, key, id);
        PaintInvalid();
    }
};

Scene* g_scene = nullptr;

void BM_FullRedraw(benchmark::State& state) {
    for (auto _ : state)
        g_scene->FullFrame();
    state.counters["objects"] = kObjects;
}
BENCHMARK(BM_FullRedraw)->Unit(benchmark::kMillisecond);

void BM_StatusChange1026(benchmark::State& state) {
    // The full redraw of the same view, timed in the same run for the ratio.
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i)
        g_scene->FullFrame();
    const double full =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        10;
    int i = 0;
    t0 = std::chrono::steady_clock::now();
    for (auto _ : state)
        g_scene->StatusFrame(i++);
    const double one =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        (i ? i : 1);
    state.SetItemsProcessed(i);
    state.counters["objects"] = kObjects;
    state.counters["change_us"] = one;
    state.counters["full_frame_us"] = full;
    state.counters["change_over_full"] = one / full;
    state.counters["changes_per_s"] = 1e6 / one;
}
BENCHMARK(BM_StatusChange1026)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        std::fprintf(stderr, "bench_tvmapsgui_mapview: needs a display (run under xvfb-run)\n");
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
