// A component dragged over the tree of all maps with the mouse (xdotool, on
// a display of its own): the component's small bitmap follows the mouse
// over the tree, the map item under it is highlighted, and the image goes
// at the drop; dropped on a map item the map gets the component.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>

#include <wx/dnd.h>
#include <wx/frame.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "maps/allmapview.h"
#include "maps/editrules.h"
#include "maps/mapedit.h"
#include "maps_fixture.h"
#include "testing/wxtest.h"
#include "testing/xdrive.h"

using namespace mapstest;
using maps::CAllMapView;

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(
    new hvtest::WxEnvironment("tvmapsgui_gui_allmapdrag_test", true));

const wxColour kIconColour(200, 0, 0);

struct Host : maps::IMapTreeHost {
    std::vector<std::pair<CSubmap*, DWORD>> dropped;
    void SetTreeStatus(int) override {}
    void ResetStatusPanes() override {}
    bool IsEditable() override { return true; }
    void RemoveEventSource(CMapObject*, DWORD, WORD) override {}
    void RenameEventSource(DWORD, WORD) override {}
    void AddComponentToSubmap(CSubmap* submap, WORD module, WORD item) override {
        dropped.emplace_back(submap, static_cast<DWORD>(module) << 16 | item);
    }
};

class AllMapDragTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(doc.InitMap(&env.m), 1);
        plugIn = static_cast<WORD>(env.RegisterWithoutLibrary("Plug"));
        frame = new wxFrame(nullptr, wxID_ANY, "Map tree", wxPoint(0, 0), wxSize(320, 400));
        auto* row = new wxBoxSizer(wxHORIZONTAL);
        // The drag source stands for the module view.
        source = new wxPanel(frame, wxID_ANY, wxDefaultPosition, wxSize(40, 40));
        source->SetBackgroundColour(*wxBLUE);
        row->Add(source, 0, wxALL, 4);
        tree = new CAllMapView(&host, frame);
        row->Add(tree, 1, wxEXPAND);
        frame->SetSizer(row);
        tree->SetBitmapSource([this] {
            std::vector<maps::ModuleBitmaps> m(1);
            m[0].module = plugIn;
            m[0].items.push_back(fixtures::Icon(
                16, 16, fixtures::Hex(255, 0, 255),
                fixtures::Hex(kIconColour.Red(), kIconColour.Green(), kIconColour.Blue())));
            return m;
        });
        CSubmap* root = doc.GetRootSubmap();
        root->SetName("Head office");
        branchId = Add(root, 512, 0, "Branch office");
        coreId = Add(root, plugIn, 0, "core");
        tree->SetDocument(&doc);
        tree->RefreshImages();
        tree->Fill();
        for (DWORD id : {branchId, coreId})
            tree->AddObjectItem(tree->GetRootItem(), id, 0);
        frame->Show();
        frame->Layout();
        ASSERT_TRUE(hvtest::WaitFor([&] { return tree->IsShownOnScreen(); }));
    }
    void TearDown() override {
        tree->SetDocument(nullptr);
        frame->Destroy();
        wxTheApp->Yield(true);
    }
    DWORD Add(CSubmap* in, WORD module, WORD item, const std::string& name) {
        DWORD id = 0;
        EXPECT_EQ(in->CreateChildAt(module, item, 10, 10, id), 1);
        CMapObject* o = nullptr;
        EXPECT_TRUE(in->LookupChild(o, id));
        o->SetName(name);
        return id;
    }
    CMapObject* Obj(DWORD id) {
        CMapObject* o = nullptr;
        doc.GetRootSubmap()->LookupChild(o, id);
        return o;
    }
    // The middle of an item's label, on the screen.
    wxPoint ItemPoint(DWORD id) {
        wxRect rect;
        EXPECT_TRUE(tree->GetBoundingRect(wxTreeItemId(Obj(id)->m_hMapTreeItem), rect, true));
        return tree->ClientToScreen(wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2));
    }

    MapsEnv env;
    CMapDoc doc;
    WORD plugIn = 0;
    DWORD branchId = 0, coreId = 0;
    Host host;
    wxFrame* frame = nullptr;
    wxPanel* source = nullptr;
    CAllMapView* tree = nullptr;
};

TEST_F(AllMapDragTest, TheComponentsImageFollowsTheMouseOverTheTreeAndGoesAtTheDrop) {
    if (!hvtest::HaveXdotool())
        GTEST_SKIP() << "xdotool is not installed";
    const maps::ComponentDrop drop{static_cast<DWORD>(plugIn) << 16, 3, 3, 0};
    bool dragEnded = false;
    // What the tree showed while the mouse stood over the map item.
    wxImage shot;
    wxPoint shownAt;
    const wxPoint over = tree->ScreenToClient(ItemPoint(branchId));
    wxTimer watch;
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        if (!shot.IsOk() && tree->HasDragImage() &&
            tree->GetDragImagePosition() == over - wxPoint(3, 3)) {
            shownAt = tree->GetDragImagePosition();
            shot = hvtest::GtkScreenshot(tree);
        }
    });
    watch.Start(20);
    source->Bind(wxEVT_LEFT_DOWN, [&](wxMouseEvent&) {
        const auto block = maps::EncodeComponentDrop(drop);
        wxCustomDataObject data(maps::ComponentFormat());
        data.SetData(block.size(), block.data());
        maps::BeginComponentDrag(drop);
        wxDropSource dragging(data, source);
        dragging.DoDragDrop(wxDrag_CopyOnly);
        maps::EndComponentDrag();
        dragEnded = true;
    });
    const wxPoint from = source->ClientToScreen(wxPoint(20, 20));
    const wxPoint core = ItemPoint(coreId);
    const wxPoint branch = ItemPoint(branchId);
    char command[512];
    std::snprintf(command, sizeof command,
                  "xdotool mousemove %d %d sleep 0.3 mousedown 1 sleep 0.3 mousemove %d %d "
                  "sleep 0.3 mousemove %d %d sleep 0.4 mousemove %d %d sleep 0.2 "
                  "mousemove %d %d sleep 1.2 mouseup 1",
                  from.x, from.y, from.x + 10, from.y + 10, core.x, core.y, branch.x + 1, branch.y,
                  branch.x, branch.y);
    hvtest::RunWhileServing(command);
    ASSERT_TRUE(hvtest::WaitFor([&] { return dragEnded && !host.dropped.empty(); }, 10000));
    watch.Stop();
    // Dropped on the map item: the map gets the component.
    ASSERT_EQ(host.dropped.size(), 1u);
    EXPECT_EQ(host.dropped[0].first, static_cast<CSubmap*>(Obj(branchId)));
    EXPECT_EQ(host.dropped[0].second, drop.component);
    // The image was drawn where the mouse stood, less its hot spot, in the
    // component's colour; after the drop it is gone.
    ASSERT_TRUE(shot.IsOk()) << "no drag image over the map item";
    shot.SaveFile(hvtest::ScreenshotDir() + "/tvmaps_allmapview_drag.png", wxBITMAP_TYPE_PNG);
    const wxPoint inside = shownAt + wxPoint(8, 8);
    EXPECT_EQ(wxColour(shot.GetRed(inside.x, inside.y), shot.GetGreen(inside.x, inside.y),
                       shot.GetBlue(inside.x, inside.y)),
              kIconColour);
    EXPECT_FALSE(tree->HasDragImage());
}

// A drag of another program names its component only at the drop: no image.
TEST_F(AllMapDragTest, AnotherProgramsDragShowsNoImage) {
    tree->BeginDragImage(wxPoint(30, 30));
    EXPECT_FALSE(tree->HasDragImage());
    // One of ours with a component that has no small bitmap shows none
    // either; one with it does, until it ends.
    maps::BeginComponentDrag({static_cast<DWORD>(plugIn) << 16 | 1, 0, 0, 0});
    tree->BeginDragImage(wxPoint(30, 30));
    EXPECT_FALSE(tree->HasDragImage());
    maps::BeginComponentDrag({static_cast<DWORD>(plugIn) << 16, 40, 40, 0});
    tree->BeginDragImage(wxPoint(30, 30));
    ASSERT_TRUE(tree->HasDragImage());
    // A hot spot outside the image is its corner.
    EXPECT_EQ(tree->GetDragImagePosition(), wxPoint(30, 30));
    tree->MoveDragImage(wxPoint(50, 60));
    EXPECT_EQ(tree->GetDragImagePosition(), wxPoint(50, 60));
    tree->EndDragImage();
    maps::EndComponentDrag();
    EXPECT_FALSE(tree->HasDragImage());
}

} // namespace
