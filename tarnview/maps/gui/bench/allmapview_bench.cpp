// The tree of all maps filled with 10,000 objects, as the workspace bar
// fills it (images, the root, every object in its sorted place), beside a
// bare tree control that appends the same 10,000 texts with images: a flat
// map of 10,000 objects, and 100 maps of 100 objects each. Objects come in
// a shuffled name order, so every insert searches its place.
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/imaglist.h>
#include <wx/treectrl.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/modulemng.h"
#include "engine/router.h"
#include "guipump/guipump.h"
#include "maps/allmapview.h"
#include "maps/mapdoc.h"
#include "testing/bench.h"

using plat::DWORD;
using plat::WORD;

namespace {

constexpr int kObjects = 10000;

struct NoHost : maps::IMapTreeHost {
    void SetTreeStatus(int) override {}
    void ResetStatusPanes() override {}
    bool IsEditable() override { return true; }
    void RemoveEventSource(CMapObject*, DWORD, WORD) override {}
    void RenameEventSource(DWORD, WORD) override {}
};

std::vector<std::string> ShuffledNames(int n) {
    std::vector<std::string> names;
    for (int i = 0; i < n; ++i)
        names.push_back("node-" + std::to_string(i));
    std::shuffle(names.begin(), names.end(), std::mt19937(7));
    return names;
}

// A document of `maps` maps under the root holding kObjects objects in all
// (maps 0: all in the root). Objects are unknown objects of the interactive
// module, listed like plug-in objects.
struct Map {
    explicit Map(int maps) {
        manager.Initialize(&router);
        doc.InitMap(&manager);
        const auto names = ShuffledNames(kObjects);
        std::vector<CSubmap*> parents{doc.GetRootSubmap()};
        if (maps > 0) {
            parents.clear();
            for (int m = 0; m < maps; ++m) {
                DWORD id = 0;
                doc.GetRootSubmap()->CreateChild(512, 0, id);
                CMapObject* o = nullptr;
                doc.GetRootSubmap()->LookupChild(o, id);
                o->SetName("map-" + std::to_string(m));
                parents.push_back(static_cast<CSubmap*>(o));
            }
        }
        for (int i = 0; i < kObjects; ++i) {
            CSubmap* parent = parents[static_cast<size_t>(i) % parents.size()];
            DWORD id = 0;
            if (!parent->CreateChild(512, 1, id))
                abort();
            CMapObject* o = nullptr;
            parent->LookupChild(o, id);
            o->SetName(names[static_cast<size_t>(i)]);
            o->SetStatus(32);
        }
        CSubmap::Position p{};
        doc.GetRootSubmap()->GetFirstChildPosition(4, p);
        WORD index = 0;
        CMapObject* child = nullptr;
        while (doc.GetRootSubmap()->GetNextChild(p, index, child)) {
            DWORD id = 0;
            child->GetId(id);
            rootChildren.push_back(id);
        }
    }
    ~Map() {
        doc.DeleteMap();
        manager.Shutdown();
    }
    CMessageRouter router;
    CModuleMng manager;
    CMapDoc doc;
    std::vector<DWORD> rootChildren;
};

void FillTree(benchmark::State& state, int maps) {
    Map map(maps);
    NoHost host;
    auto* frame = new wxFrame(nullptr, wxID_ANY, "bench");
    auto* tree = new maps::CAllMapView(&host, frame);
    tree->SetBitmapSource([] { return std::vector<maps::ModuleBitmaps>(); });
    for (auto _ : state) {
        tree->SetDocument(&map.doc);
        tree->RefreshImages();
        tree->Fill();
        for (DWORD id : map.rootChildren)
            tree->AddObjectItem(tree->GetRootItem(), id, 0);
        if (tree->GetItemCountShown() != 1 + kObjects + maps)
            state.SkipWithError("items missing");
        state.PauseTiming();
        tree->Clear();
        state.ResumeTiming();
    }
    tree->SetDocument(nullptr);
    frame->Destroy();
    wxTheApp->Yield(true);
    state.counters["objects"] = kObjects;
}

void BM_AllMapTreeFlat(benchmark::State& state) {
    FillTree(state, 0);
}
void BM_AllMapTree100Maps(benchmark::State& state) {
    FillTree(state, 100);
}

// The reference: the same texts appended to a bare tree, already sorted.
void BM_BareTreeAppend(benchmark::State& state) {
    auto names = ShuffledNames(kObjects);
    std::sort(names.begin(), names.end());
    auto* frame = new wxFrame(nullptr, wxID_ANY, "bench");
    auto* tree = new wxTreeCtrl(frame);
    tree->AssignImageList(new wxImageList(16, 16, true, 2));
    for (auto _ : state) {
        const wxTreeItemId root = tree->AddRoot("Root map", 0, 0);
        for (const auto& name : names)
            tree->AppendItem(root, wxString::FromUTF8(name), 0, 0);
        tree->Expand(root);
        state.PauseTiming();
        tree->DeleteAllItems();
        state.ResumeTiming();
    }
    frame->Destroy();
    wxTheApp->Yield(true);
    state.counters["objects"] = kObjects;
}

BENCHMARK(BM_AllMapTreeFlat)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AllMapTree100Maps)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareTreeAppend)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

int main(int argc, char** argv) {
    static int wxArgc = 1;
    static char name[] = "allmapview_bench";
    static char* wxArgv[] = {name, nullptr};
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit())
        return 1;
    plat::guipump::InstallGuiPump();
    const int rc = hvbench::RatioMain(argc, argv,
                                      {{"BM_AllMapTreeFlat", "BM_BareTreeAppend"},
                                       {"BM_AllMapTree100Maps", "BM_BareTreeAppend"}});
    plat::guipump::RemoveGuiPump();
    wxEntryCleanup();
    return rc;
}
