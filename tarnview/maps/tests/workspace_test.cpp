// The workspace document's headless pieces: load progress and the order in
// which map windows come back.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "maps/mapdoc.h"
#include "maps/workspace.h"
#include "maps_fixture.h"

namespace {
CMapWindowState State(plat::WORD key) {
    CMapWindowState s;
    s.key = key;
    s.paneShown = 1;
    return s;
}
} // namespace

TEST(LoadProgress, MovesOnlyAfterMoreThanOnePercent) {
    CLoadProgress p;
    EXPECT_EQ(p.Step(50), -1); // no load runs
    p.Start(100);
    std::vector<int> shown;
    for (plat::ULONGLONG pos : {0, 1, 2, 3, 4})
        shown.push_back(p.Step(pos));
    EXPECT_EQ(shown, (std::vector<int>{-1, -1, 2, -1, 4}));

    // A large file: truncated percentages, and at most about 50 moves.
    p.Start(3'000'000'000ULL);
    int moves = 0;
    for (plat::ULONGLONG pos = 0; pos <= 3'000'000'000ULL; pos += 7'000'000)
        moves += p.Step(pos) >= 0;
    EXPECT_LE(moves, 50);
    EXPECT_GE(moves, 45);
    EXPECT_EQ(p.Step(5'000'000'000ULL), 100); // past the end counts as the end
    p.Stop();
    EXPECT_FALSE(p.IsRunning());
    EXPECT_EQ(p.Step(10), -1);
}

TEST(WindowsToOpen, LastListedOpensFirstAndZeroIsTheRoot) {
    EXPECT_EQ(WindowsToOpen({3, 0, 7}, 1), (std::vector<plat::WORD>{7, 1, 3}));
    EXPECT_TRUE(WindowsToOpen({}, 1).empty());
}

// Five submaps (the root and four more), two of them with windows, and an
// event view open as well: five entries, three keys with a 0 for the event
// view; the states come back into the submaps they belong to.
TEST(MapWindows, CollectedFromTheDocumentAndAppliedBack) {
    mapstest::MapsEnv env;
    CMapDoc doc;
    ASSERT_EQ(doc.InitMap(&env.m), 1);
    std::vector<CSubmap*> submaps{doc.GetRootSubmap()};
    for (int i = 0; i < 4; ++i) {
        plat::DWORD id = 0;
        ASSERT_EQ(doc.GetRootSubmap()->CreateChild(512, 0, id), 1);
        CMapObject* found = nullptr;
        ASSERT_TRUE(doc.LookupObject(found, 0, id));
        submaps.push_back(static_cast<CSubmap*>(found));
    }
    ASSERT_EQ(doc.GetSubmapCount(), 5u);
    std::vector<plat::WORD> keys;
    for (CSubmap* s : submaps) {
        plat::WORD key = 0;
        ASSERT_TRUE(s->GetSubmapKey(key));
        keys.push_back(key);
    }
    submaps[2]->m_bPaneShown = 0;
    submaps[2]->m_dwPaneObject = 0x30004;
    submaps[2]->m_WindowPlacement.rcNormalPosition[2] = 777;
    submaps[4]->m_nSplitterWidth = 150;
    submaps[4]->m_nPaneColumn[1] = 60;
    submaps[4]->m_bEditForm = 0;

    const CMapWindowsRecord r = CollectMapWindows(doc, {keys[4], 0, keys[2]});
    ASSERT_EQ(r.states.size(), 5u);
    EXPECT_EQ(r.order, (std::vector<plat::WORD>{keys[4], 0, keys[2]}));
    for (size_t i = 1; i < r.states.size(); ++i)
        EXPECT_LT(r.states[i - 1].key, r.states[i].key);

    // Stored and read back into a fresh document of the same keys.
    CMapWindowsRecord read;
    ASSERT_TRUE(DecodeMapWindows(EncodeMapWindows(r), read));
    submaps[2]->m_bPaneShown = 1;
    submaps[2]->m_dwPaneObject = 0;
    submaps[2]->m_WindowPlacement = {};
    submaps[4]->m_nSplitterWidth = 0;
    submaps[4]->m_nPaneColumn[1] = 0;
    submaps[4]->m_bEditForm = 1;
    read.states.push_back(State(0x4444)); // a submap the map no longer has
    EXPECT_EQ(ApplyMapWindows(doc, read), 5);
    EXPECT_EQ(submaps[2]->m_bPaneShown, 0);
    EXPECT_EQ(submaps[2]->m_dwPaneObject, 0x30004u);
    EXPECT_EQ(submaps[2]->m_WindowPlacement.rcNormalPosition[2], 777);
    EXPECT_EQ(submaps[4]->m_nSplitterWidth, 150);
    EXPECT_EQ(submaps[4]->m_nPaneColumn[1], 60);
    EXPECT_EQ(submaps[4]->m_bEditForm, 0);
    EXPECT_EQ(submaps[1]->m_bPaneShown, 1);
    doc.DeleteMap();
}

// The wizard page's checks: a table over a real folder.
TEST(NewWorkspace, NameAndLocationChecks) {
    enginetest::TempDir dir;
    const std::string here = dir.path();
    { std::ofstream existing(dir / "old.tmw"); }
    std::filesystem::create_directory(dir / "locked");
    const struct {
        std::string location, name;
        NewWorkspaceCheck result;
        std::string path;
    } cases[] = {
        {here, "", NewWorkspaceCheck::BadName, ""},
        {here, "a/b", NewWorkspaceCheck::BadName, ""},
        {here, ".", NewWorkspaceCheck::BadName, ""},
        {here, "..", NewWorkspaceCheck::BadName, ""},
        {"", "net", NewWorkspaceCheck::BadLocation, ""},
        {here, "old", NewWorkspaceCheck::Exists, dir / "old.tmw"},
        {here, "old.tmw", NewWorkspaceCheck::Exists, dir / "old.tmw"},
        {here, "other.TMW", NewWorkspaceCheck::Ok, dir / "other.TMW"},
        {here, "net", NewWorkspaceCheck::Ok, dir / "net.tmw"},
        {here, "net.tmw", NewWorkspaceCheck::Ok, dir / "net.tmw"},
        {here + "/", "..net", NewWorkspaceCheck::Ok, dir / "..net.tmw"},
        {dir / "missing", "net", NewWorkspaceCheck::CannotCreate, dir / "missing/net.tmw"},
    };
    for (const auto& c : cases) {
        const NewWorkspaceResult r = CheckNewWorkspace(c.location, c.name);
        EXPECT_EQ(r.result, c.result) << c.location << " " << c.name;
        if (!c.path.empty()) {
            EXPECT_EQ(r.path, c.path) << c.name;
        }
        EXPECT_EQ(r.message.empty(), c.result == NewWorkspaceCheck::Ok) << c.name;
        // The test file is gone again.
        if (c.result == NewWorkspaceCheck::Ok) {
            EXPECT_FALSE(std::filesystem::exists(r.path));
        }
    }
    const NewWorkspaceResult missing = CheckNewWorkspace(dir / "missing", "net");
    EXPECT_EQ(missing.message,
              "Error creating a workspace with specified name at the specified location. " +
                  std::string(strerror(ENOENT)));
    EXPECT_EQ(CheckNewWorkspace(here, "").message,
              "The name specified is not valid name for a workspace.");
    EXPECT_EQ(CheckNewWorkspace(here, "old").message,
              "A workspace with specified name already exists at the specified location. ");
    // A folder without write permission (root writes anyway).
    if (geteuid() != 0) {
        chmod((dir / "locked").c_str(), 0500);
        EXPECT_EQ(CheckNewWorkspace(dir / "locked", "net").result, NewWorkspaceCheck::CannotCreate);
        chmod((dir / "locked").c_str(), 0700);
    }
}
