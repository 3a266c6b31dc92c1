// The workspace document's calls that reach the windows, under Xvfb with the
// real main frame, map windows and workspace bar: an object added through
// the document shows in its map and the tree, a changed name follows, the
// Map options reach the open views, the display's colours reach the options,
// and the title follows the modified flag.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>
#include <testing/wxtest.h>

#include <filesystem>
#include <string>

#include "app.h"
#include "clientoptions.h"
#include "engine/optionsmng.h"
#include "maps/allmapview.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "shellframe_fixture.h"
#include "workspacebar.h"
#include "workspacedoc.h"

using hvtest::ScreenshotDir;
using hvtest::WaitFor;
using plat::DWORD;
using plat::WORD;

namespace {

::testing::Environment* const kWx =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("tvshell_gui_mapdoc_test"));

constexpr WORD kSubmapModule = 512;

class MapDocWindows : public ::testing::Test {
protected:
    void SetUp() override {
        frame = shelltest::StartWorkspaceFrame(m_dir);
        ASSERT_NE(frame, nullptr);
        ASSERT_FALSE(m_dir.empty());
        ASSERT_TRUE(CreateLocalWorkspace(m_dir + "/Plant.tmw", "Plant", m_dir));
        ASSERT_TRUE(WaitFor([&] { return View() != nullptr; }));
    }
    void TearDown() override {
        CShellWorkspace::s_displayDepth = nullptr;
        shelltest::StopWorkspaceFrame(frame, m_dir);
    }

    CClientMapDoc& Doc() {
        return static_cast<CShellWorkspace*>(Application().m_pMapDoc.get())->Doc();
    }
    maps::CMapFrame* RootFrame() { return maps::MapFrameOf(Doc().GetRootSubmap()); }
    maps::CMapView* View() {
        maps::CMapFrame* f = Application().IsWorkspaceOpen() ? RootFrame() : nullptr;
        return f != nullptr ? f->GetView() : nullptr;
    }
    // The all-maps tree's children of the root item, by text.
    bool TreeHas(const std::string& text) {
        maps::CAllMapView* tree = frame->GetWorkspaceBar()->GetAllMapView();
        wxTreeItemId root = tree->GetRootItem();
        if (!root.IsOk())
            return false;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = tree->GetFirstChild(root, cookie); c.IsOk();
             c = tree->GetNextChild(root, cookie))
            if (tree->GetItemText(c).utf8_string() == text)
                return true;
        return false;
    }
    void Shot(wxWindow* w, const std::string& name) {
        w->Refresh();
        WaitFor([] { return false; }, 300);
        ASSERT_TRUE(
            hvtest::GtkScreenshot(w).SaveFile(ScreenshotDir() + "/" + name, wxBITMAP_TYPE_PNG));
    }

    CMainFrame* frame = nullptr;
    std::string m_dir;
};

// An object added through the document is created, shown selected in its
// map's open view and listed in the tree; a rename announced through the
// document reaches the tree and the view. The title follows the modified
// flag both ways.
TEST_F(MapDocWindows, AddedAndRenamedObjectsShowAndTheTitleFollowsTheFlag) {
    EXPECT_EQ(frame->GetTitle(), "Plant - Tarnview Dezo");
    CSubmap* root = Doc().GetRootSubmap();
    const int shown = View()->GetShownObjects();
    DWORD id = 0;
    ASSERT_EQ(Doc().AddObject(root, kSubmapModule, 0, 200, 120, id, 1), 1);
    ASSERT_NE(id, 0u);
    CMapObject* object = nullptr;
    ASSERT_TRUE(root->LookupChild(object, id));
    EXPECT_EQ(View()->GetShownObjects(), shown + 1);
    EXPECT_EQ(View()->GetSelectedObject(), id);
    EXPECT_NE(View()->GetObjectGraphic(id), nullptr);
    const std::string name = object->GetName();
    EXPECT_TRUE(TreeHas(name)) << name;
    // An edit marks the document modified: the title says so at once.
    EXPECT_TRUE(Doc().IsModified());
    EXPECT_EQ(frame->GetTitle(), "Plant - Tarnview Dezo *");

    object->SetName("Boiler room");
    EXPECT_EQ(Doc().UpdateObject(root, id, 0), 1);
    EXPECT_TRUE(TreeHas("Boiler room"));
    EXPECT_FALSE(TreeHas(name));
    Shot(RootFrame(), "tarnview_map_added_object.png");

    // An add that has no submap of this workspace gives 0 and no id, and
    // nothing new in the view.
    const int before = View()->GetShownObjects();
    DWORD none = 7;
    EXPECT_EQ(Doc().AddObject(nullptr, kSubmapModule, 0, 10, 10, none, 1), 0);
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(View()->GetShownObjects(), before);

    // Saving clears the flag and the title's mark; the next edit sets both.
    Application().OnFileSave();
    EXPECT_FALSE(Doc().IsModified());
    EXPECT_EQ(frame->GetTitle(), "Plant - Tarnview Dezo");
    Doc().SetModifiedFlag();
    EXPECT_EQ(frame->GetTitle(), "Plant - Tarnview Dezo *");
}

// The Map options reach every open view, and the document's cached
// position lock follows them: clearing the lock unlocks the views again.
TEST_F(MapDocWindows, MapOptionsReachTheViewsAndTheCachedLock) {
    ASSERT_NE(OptionsManager, nullptr);
    OptionsManager->SetMapSize(1200, 900);
    OptionsManager->SetGridFlags(1, 1);
    OptionsManager->SetGridSpacing(40, 40);
    OptionsManager->SetLockObjectPosition(1);
    Application().m_pMapDoc->ApplyMapOptions();
    EXPECT_EQ(View()->GetWidth(), 1200);
    EXPECT_EQ(View()->GetHeight(), 900);
    EXPECT_TRUE(View()->IsSnapToGridEnabled());
    EXPECT_EQ(Doc().m_bLockObjectPosition, 1);
    EXPECT_TRUE(RootFrame()->GetContext().options.lockPositions);

    OptionsManager->SetLockObjectPosition(0);
    OptionsManager->SetGridFlags(0, 0);
    Application().m_pMapDoc->ApplyMapOptions();
    EXPECT_EQ(Doc().m_bLockObjectPosition, 0);
    EXPECT_FALSE(RootFrame()->GetContext().options.lockPositions);
    EXPECT_FALSE(View()->IsSnapToGridEnabled());
}

// A change of the display's colours: on 8 bits or less the static objects
// colour becomes halftone (0) in the options, the views and the Map page;
// on a deeper display nothing changes.
TEST_F(MapDocWindows, ColourChangeOnAPaletteDisplayFallsBackToHalftone) {
    ASSERT_NE(OptionsManager, nullptr);
    OptionsManager->SetStaticObjectColor(2);
    Application().m_pMapDoc->ApplyMapOptions();
    ASSERT_EQ(View()->GetDIBType(4), 2);
    const auto colourChanged = [&] {
        wxSysColourChangedEvent e;
        e.SetEventObject(frame);
        frame->GetEventHandler()->ProcessEvent(e);
    };

    CShellWorkspace::s_displayDepth = [] { return 24; };
    colourChanged();
    int colour = -1;
    ASSERT_TRUE(OptionsManager->GetStaticObjectColor(colour));
    EXPECT_EQ(colour, 2);
    EXPECT_EQ(View()->GetDIBType(4), 2);

    CShellWorkspace::s_displayDepth = [] { return 8; };
    ClientOptions()->m_mapPage.m_displayDepth = [] { return 8; };
    ClientOptions()->m_mapPage.colourIndex = 2;
    colourChanged();
    ASSERT_TRUE(OptionsManager->GetStaticObjectColor(colour));
    EXPECT_EQ(colour, 0);
    EXPECT_EQ(View()->GetDIBType(4), 3); // halftone
    EXPECT_EQ(ClientOptions()->m_mapPage.colourIndex, 0);
    ClientOptions()->m_mapPage.m_displayDepth = nullptr;
}

} // namespace
