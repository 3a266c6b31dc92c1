// Opening and closing a workspace, each beside its reference from the same
// run (rounds interleaved, medians compared): a workspace of 10,000 objects
// whose options file restores two map windows (submaps of 500 objects each)
// opened through the workspace document, beside a bare map document loading
// the same map file; and its close (leaving the event manager, emptying,
// destroying) beside destroying the bare document. Goals: open within 2x,
// close within 1.5x. The map windows are stand-ins that only note their
// keys: the windows' own cost is measured with them.
#include <cstdio>
#include <string>
#include <vector>

#include "engine/eventmng.h"
#include "engine/modulemng.h"
#include "engine/router.h"
#include "maps/clientmapdoc.h"
#include "maps/clientmapservice.h"
#include "testing/bench.h"

using hvbench::Median;
using hvbench::NowNs;
using hvbench::Scratch;
using plat::DWORD;
using plat::WORD;

namespace {

constexpr int kRounds = 7;

class Windows : public IWorkspaceWindows {
public:
    bool OpenMapWindow(WORD key) override {
        open.insert(open.begin(), key);
        return true;
    }
    std::vector<WORD> CollectMapWindows(bool close) override {
        std::vector<WORD> keys = open;
        if (close)
            open.clear();
        return keys;
    }
    std::vector<WORD> open;
};

template <class F> double TimeMs(F f) {
    const int64_t t0 = NowNs();
    f();
    return static_cast<double>(NowNs() - t0) / 1e6;
}

void Report(const char* what, double measured, double reference, double goal) {
    const double ratio = reference > 0 ? measured / reference : 0;
    printf("%-40s %9.2f ms  reference %9.2f ms  ratio %.2f (goal <= %.2f)\n", what, measured,
           reference, ratio, goal);
}

} // namespace

int main() {
    Scratch dir;
    CMessageRouter router;
    CModuleMng m;
    m.Initialize(&router);
    CClientMapService service;
    router.SetHandler(ServiceMap, &service);
    CEventMng events;
    events.Create();

    const std::string path = dir / "big.tmw";
    {
        Windows w;
        CClientMapDoc doc(&w, &events);
        doc.InitMap(&m);
        CSubmap* root = doc.GetRootSubmap();
        const WORD kinds[] = {0, 3, 5, 6, 7};
        int objects = 0;
        std::vector<WORD> keys;
        for (int s = 0; s < 2; ++s) {
            DWORD id = 0;
            root->CreateChildAt(512, 0, 10 * s, 10, id);
            CMapObject* o = nullptr;
            root->LookupChild(o, id);
            auto* sub = static_cast<CSubmap*>(o);
            WORD key = 0;
            sub->GetSubmapKey(key);
            keys.push_back(key);
            ++objects;
            for (int i = 0; i < 500; ++i, ++objects)
                sub->CreateChildAt(513, kinds[i % 5], i % 700, i / 700 * 20, id);
        }
        for (; objects < 10000; ++objects) {
            DWORD id = 0;
            root->CreateChildAt(513, kinds[objects % 5], objects % 900, objects / 900 * 20, id);
        }
        w.open = {keys[0], keys[1]};
        if (!doc.SaveAll(path)) {
            fprintf(stderr, "save failed: %s\n", doc.GetSaveError().c_str());
            return 1;
        }
        printf("workspace of %d objects, two map windows of 500 objects\n", objects + 1);
    }
    std::string tma;
    WorkspaceSibling(path, ".tma", tma);

    std::vector<double> open, load, close, destroy;
    for (int r = 0; r < kRounds; ++r) {
        auto* bare = new CMapDoc;
        bare->InitMap(&m);
        load.push_back(TimeMs([&] { bare->OnOpenDocument(tma); }));
        destroy.push_back(TimeMs([&] { delete bare; }));

        Windows w;
        auto* doc = new CClientMapDoc(&w, &events);
        doc->InitMap(&m);
        service.SetDocument(doc);
        open.push_back(TimeMs([&] { doc->OnOpenDocument(path); }));
        if (w.open.size() != 2)
            fprintf(stderr, "restored %zu windows\n", w.open.size());
        close.push_back(TimeMs([&] {
            service.SetDocument(nullptr);
            doc->CloseMap();
            delete doc;
        }));
    }
    Report("open workspace / bare map load", Median(open), Median(load), 2);
    Report("close workspace / bare destroy", Median(close), Median(destroy), 1.5);
    events.Destroy();
    router.SetHandler(ServiceMap, nullptr);
    m.Shutdown();
    return 0;
}
