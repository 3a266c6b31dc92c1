// Opening a workspace up to its first painted map (needs a display): a
// workspace of 10,000 objects whose options file restores two map windows
// of 500 objects each, each window a frame with a map view, beside a bare
// map document loading the same map file. Goal: within 2x.
#include <wx/app.h>
#include <wx/frame.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "engine/modulemng.h"
#include "engine/router.h"
#include "guipump/guipump.h"
#include "maps/clientmapdoc.h"
#include "maps/clientmapservice.h"
#include "maps/mapview.h"
#include "testing/bench.h"

using hvbench::Median;
using hvbench::NowNs;
using hvbench::Scratch;
using plat::DWORD;
using plat::WORD;

namespace {

constexpr int kRounds = 5;

// The views need a host to report to; these empty bodies keep status text and event source work
// out of the measured time.
struct Host : maps::IMapHost {
    void SetStatusText(const std::string&) override {}
    void SetMapStatus(int, int, int, int) override {}
    void ResetStatusPanes() override {}
    void AddEventSource(CSubmap*, DWORD, WORD) override {}
    void RemoveEventSource(CMapObject*, DWORD, WORD) override {}
    void RenameEventSource(DWORD, WORD) override {}
};
// Returning false leaves the caller's vector untouched, so no icon bits are supplied here.
struct NoBitmaps : maps::IItemBitmaps {
    bool GetItemBitmap(WORD, WORD, std::vector<plat::BYTE>&) override { return false; }
};

// Map windows as frames with a map view; notes when one has painted.
class Windows : public IWorkspaceWindows {
public:
    // Without a document the object only records keys, which is enough while the workspace file is
    // being built; with one, it opens real frames.
    explicit Windows(CClientMapDoc* doc = nullptr) : m_pDoc(doc) {}
    ~Windows() override { CloseAll(); }
    bool OpenMapWindow(WORD key) override {
        // Newest first: opening A and then B leaves {B, A}.
        keys.insert(keys.begin(), key);
        if (m_pDoc == nullptr)
            return true;
        CSubmap* submap = nullptr;
        if (!m_pDoc->LookupSubmap(key, submap) || submap == nullptr)
            return false;
        auto* frame = new wxFrame(nullptr, wxID_ANY, "Map");
        maps::MapViewOptions options;
        auto* view = new maps::CMapView(&m_host, &m_bitmaps, options);
        view->Create(frame);
        // One flag serves both windows, so the first to paint sets it. Skip() passes the event on;
        // without it the view's own paint handler would not run.
        view->Bind(wxEVT_PAINT, [this](wxPaintEvent& e) {
            painted = true;
            e.Skip();
        });
        frame->SetClientSize(640, 400);
        frame->Show();
        view->Attach(submap);
        view->AddAllObjects();
        m_frames.push_back(frame);
        return true;
    }
    std::vector<WORD> CollectMapWindows(bool close) override {
        // Copied before closing, because CloseAll() empties the list.
        std::vector<WORD> k = keys;
        if (close)
            CloseAll();
        return k;
    }
    void CloseAll() {
        // Destroy() on a frame defers the deletion to the event loop, hence the Yield below. Its
        // true argument makes a nested call return quietly instead of asserting.
        for (wxFrame* f : m_frames)
            f->Destroy();
        m_frames.clear();
        keys.clear();
        wxTheApp->Yield(true);
    }
    std::vector<WORD> keys;
    bool painted = false;

private:
    CClientMapDoc* m_pDoc;
    // The views are given the addresses of this and m_bitmaps, so the destructor closes the frames
    // before these members go.
    Host m_host;
    NoBitmaps m_bitmaps;
    std::vector<wxFrame*> m_frames;
};

// Takes a start time, not a callable, so one start can give two readings: 2,500,000 ns after t0
// yields 2.5.
double TimeMs(int64_t t0) {
    return static_cast<double>(NowNs() - t0) / 1e6;
}

} // namespace

int main(int, char** argv) {
    // scripts/bench.sh passes benchmark options, which are not wxWidgets'.
    int wxArgc = 1;
    char* wxArgv[] = {argv[0], nullptr};
    // The application object is made by hand because this program has its own main; wxEntryStart
    // picks it up and wxEntryCleanup deletes it.
    wxApp::SetInstance(new wxApp);
    if (!wxEntryStart(wxArgc, wxArgv) || !wxTheApp->CallOnInit()) {
        fprintf(stderr, "no display\n");
        return 1;
    }
    plat::guipump::InstallGuiPump();
    {
        Scratch dir;
        CMessageRouter router;
        CModuleMng m;
        m.Initialize(&router);
        CClientMapService service;
        router.SetHandler(ServiceMap, &service);
        const std::string path = dir / "big.tmw";
        {
            Windows w;
            CClientMapDoc doc(&w);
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
                // A grid of 25 columns and 20 rows: the last object, i = 499, lands at x = 600, y
                // = 380, inside the 640 x 400 client area.
                for (int i = 0; i < 500; ++i, ++objects)
                    sub->CreateChildAt(513, kinds[i % 5], i % 25 * 25, i / 25 * 20, id);
            }
            // The count starts at 1002 here (two submaps and their 1,000 children), so 8,998
            // objects go directly into the root.
            for (; objects < 10000; ++objects) {
                DWORD id = 0;
                root->CreateChildAt(513, kinds[objects % 5], objects % 900, objects / 900 * 20, id);
            }
            // Set by hand, as no window was opened, so that the save finds two map windows to
            // record.
            w.keys = {keys[0], keys[1]};
            if (!doc.SaveAll(path)) {
                fprintf(stderr, "save failed: %s\n", doc.GetSaveError().c_str());
                return 1;
            }
        }
        std::string tma;
        WorkspaceSibling(path, ".tma", tma);
        std::vector<double> open, load, returned;
        for (int r = 0; r < kRounds; ++r) {
            auto* bare = new CMapDoc;
            bare->InitMap(&m);
            int64_t t0 = NowNs();
            bare->OnOpenDocument(tma);
            load.push_back(TimeMs(t0));
            delete bare;

            auto* doc = new CClientMapDoc;
            // Document and windows refer to each other, so the document is made first and told of
            // its windows afterwards.
            Windows w(doc);
            doc->SetWindows(&w);
            doc->InitMap(&m);
            service.SetDocument(doc);
            t0 = NowNs();
            doc->OnOpenDocument(path);
            // Read before the wait below and from the same t0, so this part is included in the
            // time to first paint.
            returned.push_back(TimeMs(t0));
            while (!w.painted)
                wxTheApp->Yield(true);
            open.push_back(TimeMs(t0));
            // The frames go first, since their views are attached to submaps of this document; the
            // service then drops its pointer before the document is deleted.
            w.CloseAll();
            service.SetDocument(nullptr);
            doc->CloseMap();
            delete doc;
        }
        const double o = Median(open), l = Median(load);
        printf("open workspace to first painted map / bare map load: %.2f ms  reference %.2f ms  "
               "ratio %.2f (goal <= 2.00)\n",
               o, l, l > 0 ? o / l : 0);
        printf("  of which the open with both views made and filled: %.2f ms\n", Median(returned));
        // The service is destroyed before the router, which must not keep a pointer to it.
        router.SetHandler(ServiceMap, nullptr);
        m.Shutdown();
    }
    plat::guipump::RemoveGuiPump();
    wxEntryCleanup();
    return 0;
}
