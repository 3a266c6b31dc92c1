// The shell's rules without windows: folders, the start-up choice, titles,
// status texts, the progress bar's place, module menus, the explorer tree,
// the General page's enables, ShellOpen's refusals, stored layouts, and the
// registry settings' value rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "engine/registry.h"
#include "platform/settings.h"
#include "shellmodel.h"

using namespace shell;

// The module folder is the program path up to its last slash, and the install folder is one level
// above. At the root there is no level above, so "/tarnview" gives "/" for both.
TEST(Folders, ProgramFolderParentAndDataFolders) {
    const struct {
        const char* program;
        const char* module;
        const char* install;
    } cases[] = {
        {"/opt/tools/tv/tarnview", "/opt/tools/tv/", "/opt/tools/"},
        {"/tarnview", "/", "/"},
        {"/usr/lib/halvern/tarnview", "/usr/lib/halvern/", "/usr/lib/"},
    };
    for (const auto& c : cases) {
        const Folders f = ComputeFolders(c.program, "/home/op/.local/share");
        EXPECT_EQ(f.moduleDir, c.module) << c.program;
        EXPECT_EQ(f.installDir, c.install) << c.program;
        // The working folder carries no closing slash, while the log and template folders do; code
        // that appends a file name has to know which kind it holds.
        EXPECT_EQ(f.workingDir, "/home/op/.local/share/halvern/tarnview/Map");
        EXPECT_EQ(f.logDir, "/home/op/.local/share/halvern/tarnview/Log/");
        EXPECT_EQ(f.templateDir, "/home/op/.local/share/halvern/tarnview/Template/");
    }
    EXPECT_EQ(FolderOf("/a/b/c.tmw"), "/a/b/");
    // A bare file name has no folder part, and the answer is empty rather than "./".
    EXPECT_EQ(FolderOf("c.tmw"), "");
}

TEST(StartUp, WorkspaceByExtensionAndTheStartChoice) {
    for (const char* yes : {"/m/plant.tmw", "/m/PLANT.TMW", "/m/a.Tmw"})
        EXPECT_TRUE(IsWorkspacePath(yes)) << yes;
    // A folder named like a workspace does not make an event log one.
    for (const char* no : {"/d/a.tmw.bak/x.tlg", "/d/x.tlg", "/d/tmw", "/d/x.tmwx", "/d.tmw/"})
        EXPECT_FALSE(IsWorkspacePath(no)) << no;
    // A given path wins over both flags. Without one, both flags must be non-zero to get the
    // Welcome; either one at 0 means nothing happens.
    EXPECT_EQ(ChooseStartAction("/m/a.tmw", 1, 1), StartAction::OpenFile);
    EXPECT_EQ(ChooseStartAction("", 1, 1), StartAction::Welcome);
    EXPECT_EQ(ChooseStartAction("", 1, 0), StartAction::Nothing);
    EXPECT_EQ(ChooseStartAction("", 0, 1), StartAction::Nothing);
}

// The engine name shows in brackets after the workspace name, with "- Connecting..." at state 4
// and without it at state 14. The modified star goes at the very end, after the program name.
TEST(Title, Examples) {
    TitleInput connecting;
    connecting.workspaceOpen = true;
    connecting.workspaceName = "Plant";
    connecting.remoteLinked = true;
    connecting.engineName = "10.0.0.5";
    connecting.connectionState = 4;
    EXPECT_EQ(BuildTitle(connecting), "Plant [10.0.0.5 - Connecting...] - Tarnview Dezo");
    connecting.connectionState = 14;
    EXPECT_EQ(BuildTitle(connecting), "Plant [10.0.0.5] - Tarnview Dezo");
    TitleInput modified;
    modified.workspaceOpen = true;
    modified.workspaceName = "Plant";
    modified.modified = true;
    EXPECT_EQ(BuildTitle(modified), "Plant - Tarnview Dezo *");
    EXPECT_EQ(BuildTitle(TitleInput{}), "Tarnview Dezo");
}

TEST(StatusBar, PaneTextsAndProgressGeometry) {
    // The leading blanks make up for short numbers: X 999 gets two and X 1000 none, even with Y at
    // 0. The control count gets one blank below 1000, as 7 and 999 show.
    const auto map = FormatMapStatus(999, 5, 7, 1200);
    EXPECT_EQ(map[0], "  X 999, Y 5");
    EXPECT_EQ(map[1], " Ctl 7");
    EXPECT_EQ(map[2], "Tot 1200");
    EXPECT_EQ(FormatMapStatus(1000, 0, 1000, 0)[0], "X 1000, Y 0");
    EXPECT_EQ(FormatTreeStatus(999), " Ctl 999");
    EXPECT_EQ(FormatTreeStatus(1000), "Ctl 1000");
    EXPECT_EQ(FormatEventCounts(12, 0)[0], " Tot 12 ");
    EXPECT_EQ(FormatEventCounts(12, 3)[1], " Critical 3 ");
    // A 30-pixel label: the bar starts 40 pixels in and is 210 wide.
    EXPECT_EQ(ProgressRect({0, 0, 800, 22}, 30, true), (Rect{40, 3, 250, 21}));
    // Without the label the bar starts at 0 but keeps its width of 210. In the next case the bar
    // would end at 250, so it is cut at the pane's right edge, 100. Top and bottom stay 3 and 21
    // in a pane 22 high.
    EXPECT_EQ(ProgressRect({0, 0, 800, 22}, 30, false), (Rect{0, 3, 210, 21}));
    EXPECT_EQ(ProgressRect({0, 0, 100, 22}, 30, true), (Rect{40, 3, 100, 21}));
}

TEST(StatusBar, StateTexts) {
    EXPECT_EQ(StateProgressText(12),
              "Mail messenger options loaded. Loading remote engine web messenger options...");
    // rfind with position 0 can match only at the start, so this checks the opening words and
    // leaves the rest of the text free.
    EXPECT_EQ(StateProgressText(13).rfind("Web messenger options loaded.", 0), 0u);
    EXPECT_TRUE(StateProgressText(14).empty());
    EXPECT_TRUE(StateProgressText(2).empty());
}

// Every module item takes the next slot of one shared table, and its command id is
// kFirstComponentCommand plus that slot. The slot holds the module id in the high 16 bits and the
// item's index within its module in the low 16.
TEST(ModuleMenus, ShapesAndTheTableCap) {
    const ModuleInfo builtIn{512, "Standard Interactive Module", {"Submap", "Unknown"}};
    ModuleMenus none = BuildModuleMenus(&builtIn, {});
    ASSERT_EQ(none.addMenu.size(), 4u);
    EXPECT_EQ(none.addMenu[0].text, "&Image...");
    EXPECT_EQ(none.addMenu[1].id, 32872);
    EXPECT_EQ(none.addMenu[2].kind, MenuEntry::Separator);
    EXPECT_EQ(none.addMenu[3].children.size(), 2u);
    // Slot 1 is item 1 of module 512: 512 * 65536 + 1 = 33554433. The built-in module has two
    // items, so slot 2 is the first unused one.
    EXPECT_EQ(none.components[1], (512u << 16) | 1);
    EXPECT_EQ(none.components[2], kUnusedComponent);

    // An empty plug-in gets no submenu, but the plug-in separator stays.
    ModuleMenus empty = BuildModuleMenus(&builtIn, {{1024, "Empty", {}}});
    ASSERT_EQ(empty.addMenu.size(), 5u);
    EXPECT_EQ(empty.addMenu[4].kind, MenuEntry::Separator);

    // 300 items: the table takes 255; later items are skipped but counted.
    ModuleInfo big{1025, "Big", {}};
    for (int i = 0; i < 300; ++i)
        big.items.push_back("item" + std::to_string(i));
    ModuleInfo after{1026, "After", {"late"}};
    ModuleMenus full = BuildModuleMenus(&builtIn, {big, after});
    // The built-in items hold slots 0 and 1, which leaves 255 - 2 = 253 for "Big". Its last item
    // has index 252 and sits in slot 254, hence the different numbers in the next two checks.
    EXPECT_EQ(full.addMenu[5].children.size(), 253u);
    EXPECT_EQ(full.addMenu[5].children.back().id, kFirstComponentCommand + 254);
    EXPECT_EQ(full.components[254], (1025u << 16) | 252);
    EXPECT_EQ(full.addMenu.size(), 6u); // "After" got no room
    ModuleMenus noBuiltIn = BuildModuleMenus(nullptr, {after});
    ASSERT_EQ(noBuiltIn.addMenu.size(), 4u);
    // With no built-in module the plug-in's items start at slot 0; nothing is held back for the
    // absent one.
    EXPECT_EQ(noBuiltIn.components[0], (1026u << 16) | 0);
}

TEST(Explorer, ShapesIconsAndMenus) {
    ExplorerModel m;
    m.ResetTree(true);
    ASSERT_EQ(m.Roots().size(), 1u);
    EXPECT_EQ(m.Roots()[0].children[0].id, ExplorerModel::NodeModuleManager);

    m.FillTree(false, "");
    ASSERT_EQ(m.Roots().size(), 1u);
    // Refers into the model's own tree. The later FillTree replaces the roots, so this reference
    // must not be used after it.
    const ExplorerNode& em = m.Roots()[0].children[1];
    EXPECT_EQ(em.text, "Event Manager");
    EXPECT_EQ(em.children[1].children[1].text, "Web Messenger");
    // No engine node locally: the image is kept for the next remote tree.
    EXPECT_EQ(m.SetEngineIcon(2), 0);
    // The setter returned 0 because no node changed, yet the image number 3 is stored; the remote
    // tree filled below shows it on the engine's root.
    EXPECT_EQ(m.m_nEngineImage, 3);
    EXPECT_EQ(m.SetMessengerIcon(1, 0), 1);
    EXPECT_EQ(m.FindNode(ExplorerModel::NodeWeb)->image, 14);
    // A state of 5 is refused: the result is 0, where the accepted state above gave 1.
    EXPECT_EQ(m.SetMessengerIcon(5, 0), 0);
    EXPECT_EQ(m.SetEventManagerIcon(1), 1);
    EXPECT_EQ(m.FindNode(ExplorerModel::NodeEventManager)->image, 5);

    m.FillTree(true, "10.0.0.5");
    ASSERT_EQ(m.Roots().size(), 2u);
    EXPECT_EQ(m.Roots()[0].children[0].text, "Event Viewers");
    EXPECT_EQ(m.Roots()[1].text, "Engine [10.0.0.5]");
    EXPECT_EQ(m.Roots()[1].image, 3);
    EXPECT_EQ(m.Roots()[1].children[2].text, "Statistics");
    // Remote: the setters search the engine's root; the local viewers are not there.
    EXPECT_EQ(m.FindNode(ExplorerModel::NodeEventViewers), nullptr);
    // Now that an engine node exists, the same setter that answered 0 for the local tree answers
    // 1.
    EXPECT_EQ(m.SetEngineIcon(0), 1);

    EXPECT_EQ(ExplorerModel::MenuCommands(9), (std::vector<int>{32791, 33134}));
    // Unknown nodes are not an error: they give an empty menu, and a node without a double-click
    // command gives 0.
    EXPECT_TRUE(ExplorerModel::MenuCommands(55).empty());
    EXPECT_EQ(ExplorerModel::DoubleClickCommand(102), 32837);
    EXPECT_EQ(ExplorerModel::DoubleClickCommand(101), 0);
}

// With nothing open, both parts are enabled. Once a workspace is open, the read-only box is
// disabled, and the other controls need either a remote workspace or a read-only value of exactly
// 0.
TEST(GeneralPage, Enables) {
    const struct {
        bool open, remote;
        int readOnly;
        bool box, others;
    } cases[] = {
        {false, false, 1, true, true},   {true, false, 1, false, false},
        {true, false, 0, false, true},   {true, true, 1, false, true},
        {true, false, -1, false, false}, // unreadable counts as read-only
    };
    for (const auto& c : cases) {
        const GeneralEnables e = GeneralPageEnables(c.open, c.remote, c.readOnly);
        EXPECT_EQ(e.readOnlyBox, c.box);
        EXPECT_EQ(e.others, c.others);
    }
}

// Schemes match in any letter case, as MAILTO shows. A local file passes only when it lies inside
// one of the own folders.
TEST(ShellOpen, OnlyWebMailAndOwnFiles) {
    const std::vector<std::string> own = {"/home/op/.local/share/halvern/tarnview"};
    for (const char* ok :
         {"https://www.halvern.example/", "http://x.example/a?b=c", "MAILTO:op@example.com",
          "/home/op/.local/share/halvern/tarnview/Report/r1.html"})
        EXPECT_TRUE(IsShellTargetAllowed(ok, own)) << ok;
    for (const char* no :
         {"", "file:///etc/passwd", "/usr/share/applications/xterm.desktop", "smb://h/s",
          "javascript:alert(1)", "/home/op/.local/share/halvern/tarnview/../../../x.desktop",
          "/home/op/.local/share/halvern/tarnviewX/a", "relative/file", "--help",
          "https://a.example/\nb", "/home/op/.local/share/halvern/tarnview/", "https://"})
        EXPECT_FALSE(IsShellTargetAllowed(no, own)) << no;
}

TEST(Layout, PlacementRoundTripAndRefusals) {
    WindowPlacement p;
    p.showCmd = 3;
    p.normal = {60, 50, 960, 690};
    const auto bytes = EncodePlacement(p);
    // The record is eleven 4-byte fields, 44 bytes, and its first field holds that same length.
    ASSERT_EQ(bytes.size(), 44u);
    EXPECT_EQ(bytes[0], 44);
    WindowPlacement q;
    ASSERT_TRUE(DecodePlacement(bytes.data(), bytes.size(), &q));
    EXPECT_EQ(q.normal, p.normal);
    EXPECT_EQ(q.showCmd, 3u);
    EXPECT_FALSE(DecodePlacement(bytes.data(), 43, &q));
    auto bad = bytes;
    // The buffer is still 44 bytes long, but the record now claims 40; the two must agree.
    bad[0] = 40;
    EXPECT_FALSE(DecodePlacement(bad.data(), bad.size(), &q));
    bad = bytes;
    // Bytes 36 to 39 hold the right edge, lowest byte first, so this makes it 0x7FFFFFFF, or
    // 2147483647.
    bad[36] = 0xFF, bad[37] = 0xFF, bad[38] = 0xFF, bad[39] = 0x7F; // right far away
    EXPECT_FALSE(DecodePlacement(bad.data(), bad.size(), &q));
    // Off the display: moved and shrunk onto it.
    EXPECT_EQ(ClampToDisplay({3000, -50, 3500, 400}, {0, 0, 1280, 1024}),
              (Rect{780, 0, 1280, 450}));
    EXPECT_EQ(ClampToDisplay({0, 0, 2000, 2000}, {0, 0, 1280, 1024}), (Rect{0, 0, 1280, 1024}));
}

TEST(Layout, PerspectiveNamesOnlyOurPanes) {
    const std::vector<std::string> panes = {"mdiclient", "WorkspaceBar", "ModuleBar"};
    // The caption holds an escaped bar, which must not be taken for the end of the pane's entry.
    const std::string good =
        "layout2|name=WorkspaceBar;caption=Work\\|space;state=2099196;dir=4;layer=1;row=0;pos=0;"
        "prop=100000;bestw=200;besth=300;minw=120;minh=100;maxw=-1;maxh=-1;floatx=-1;floaty=-1;"
        "floatw=-1;floath=-1|dock_size(4,1,0)=202|";
    EXPECT_TRUE(IsSoundPerspective(good, panes));
    // Each string breaks one rule: wrong version word, pane not in the list, a direction that is
    // no number, an unknown key, a pane without a name, dock_size with two numbers instead of
    // three, no closing bar, and nothing at all.
    for (const std::string& bad :
         {std::string("layout1|"), std::string("layout2|name=Other;dir=4|"),
          std::string("layout2|name=ModuleBar;dir=x|"),
          std::string("layout2|name=ModuleBar;evil=1|"), std::string("layout2|dir=4|"),
          std::string("layout2|dock_size(4,1)=2|"), std::string("layout2|name=ModuleBar"),
          std::string("")})
        EXPECT_FALSE(IsSoundPerspective(bad, panes)) << bad;
}

// Each test starts with no stored "regtest" values. HALVERN_CONFIG_DIR has to be set, as a
// std::string cannot be made from the null that getenv gives otherwise.
class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::remove_all(std::string(std::getenv("HALVERN_CONFIG_DIR")) + "/regtest");
    }
};

TEST_F(Registry, BeforeSetRegistryKeyEverythingFallsBack) {
    CRegistrySettings s(nullptr);
    EXPECT_EQ(s.ReadDword("Options", "x", 7), 7u);
    std::vector<plat::BYTE> data{1};
    EXPECT_EQ(s.ReadBinary("Options", "x", &data), 0);
    // A failed read empties the caller's buffer, so the byte put in beforehand cannot pass for
    // stored data.
    EXPECT_TRUE(data.empty());
    EXPECT_EQ(s.WriteDword("Options", "x", 1), 0);
    EXPECT_EQ(s.WriteString("Options", "x", "a"), 0);
    EXPECT_EQ(s.ReadString("Options", "x", "def"), "def");
}

TEST_F(Registry, DwordRulesAndDeletes) {
    CRegistrySettings s(nullptr);
    s.SetRegistryKey("HALVERN", "regtest");
    ASSERT_EQ(s.WriteString("S", "text", "ab"), 1);
    EXPECT_EQ(s.ReadDword("S", "text", 9), 0x00006261u); // "ab\0", zero-extended
    ASSERT_EQ(s.WriteDword("S", "d", 0x12345678), 1);
    EXPECT_EQ(s.ReadDword("S", "d", 9), 0x12345678u);
    const plat::BYTE five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(s.WriteBinary("S", "long", five, 5), 1);
    // Five bytes do not fit a DWORD, so the default comes back instead of the first four; a
    // shorter value is filled up with zeros, as 0xAB shows below.
    EXPECT_EQ(s.ReadDword("S", "long", 9), 9u);
    const plat::BYTE one[1] = {0xAB};
    ASSERT_EQ(s.WriteBinary("S", "short", one, 1), 1);
    EXPECT_EQ(s.ReadDword("S", "short", 9), 0xABu);
    EXPECT_EQ(s.ReadDword("S", "missing", 9), 9u);

    // A null text removes the value; a null name the whole section.
    ASSERT_EQ(s.WriteString("S", "text", nullptr), 1);
    EXPECT_EQ(s.ReadString("S", "text", "gone"), "gone");
    // Removing one value leaves its neighbours in the section; only the null name below takes this
    // one too.
    EXPECT_EQ(s.ReadDword("S", "d", 9), 0x12345678u);
    ASSERT_EQ(s.WriteString("S", nullptr, nullptr), 1);
    EXPECT_EQ(s.ReadDword("S", "d", 9), 9u);

    // Reading from a missing section makes it.
    s.ReadDword("Fresh", "x", 0);
    plat::HKEY key = nullptr;
    // Opened directly, since another ReadDword would create the section itself. RegOpenKeyEx never
    // creates a key, so success means the read above did.
    EXPECT_EQ(plat::RegOpenKeyEx(plat::HKEY_CURRENT_USER, "Software\\HALVERN\\regtest\\Fresh", 0,
                                 plat::KEY_READ, &key),
              0);
    if (key)
        plat::RegCloseKey(key);
}

TEST(RecentFiles, ListRulesStoredValuesAndMenuTexts) {
    // Adding: newest first, an older copy moves up, four at most.
    const struct {
        std::vector<std::string> before;
        const char* add;
        std::vector<std::string> after;
    } adds[] = {
        {{}, "/m/a.tmw", {"/m/a.tmw"}},
        {{"/m/a.tmw", "/m/b.tmw"}, "/m/b.tmw", {"/m/b.tmw", "/m/a.tmw"}},
        {{"/1", "/2", "/3", "/4"}, "/5", {"/5", "/1", "/2", "/3"}},
        {{"/1", "/2", "/3", "/4"}, "/4", {"/4", "/1", "/2", "/3"}},
        // Paths differ by letter case on Linux: both stay.
        {{"/m/A.tmw"}, "/m/a.tmw", {"/m/a.tmw", "/m/A.tmw"}},
        {{"/1"}, "", {"/1"}},
    };
    for (const auto& c : adds) {
        // AddRecentFile edits the list in place, so each case works on a copy of its table entry.
        std::vector<std::string> list = c.before;
        AddRecentFile(list, c.add);
        EXPECT_EQ(list, c.after) << c.add;
    }

    // Loading the stored values: holes and repeats skipped, four at most.
    EXPECT_EQ(RecentFilesFromValues({"/a", "", "/b", "/a", "/c", "/d", "/e"}),
              (std::vector<std::string>{"/a", "/b", "/c", "/d"}));
    EXPECT_TRUE(RecentFilesFromValues({"", "", "", ""}).empty());
    // Indexes count from 0, stored names from 1.
    EXPECT_EQ(RecentFileValueName(0), "File1");
    EXPECT_EQ(RecentFileValueName(3), "File4");

    // The number is the index plus one, with "&" making it the access key; an "&" in the path is
    // doubled so that it shows as itself. Long paths lose folders after the first:
    // "operator/halvern/tarnview" becomes "...". The last path has no folder to drop and stays
    // whole.
    const struct {
        int index;
        const char* path;
        const char* text;
    } menus[] = {
        {0, "/m/plant.tmw", "&1 /m/plant.tmw"},
        {3, "/m/R&D.tmw", "&4 /m/R&&D.tmw"},
        {1, "/home/operator/halvern/tarnview/Map/sites/north/plant.tmw",
         "&2 /home/.../Map/sites/north/plant.tmw"},
        // A name too long to fit still shows whole.
        {2, "/home/operator/a-very-long-workspace-name-for-the-plant.tmw",
         "&3 /home/.../a-very-long-workspace-name-for-the-plant.tmw"},
        {0, "/x-very-long-folder-name-with-no-other-folder.tmw",
         "&1 /x-very-long-folder-name-with-no-other-folder.tmw"},
    };
    for (const auto& c : menus)
        EXPECT_EQ(RecentFileMenuText(c.index, c.path), c.text) << c.path;

    // The stored list: a shorter list leaves none of the older values.
    CRegistrySettings store(nullptr);
    store.SetRegistryKey("HALVERN", "recenttest");
    SaveRecentFiles(store, {"/m/a.tmw", "/l/x.tlg", "/m/b.tmw"});
    EXPECT_EQ(LoadRecentFiles(store),
              (std::vector<std::string>{"/m/a.tmw", "/l/x.tlg", "/m/b.tmw"}));
    SaveRecentFiles(store, {"/m/c.tmw"});
    EXPECT_EQ(LoadRecentFiles(store), (std::vector<std::string>{"/m/c.tmw"}));
    // The default comes back because File2 is gone, not blank. LoadRecentFiles skips blanks, so
    // the check above could not tell the two apart.
    EXPECT_EQ(store.ReadString(kRecentFileSection, "File2", "none"), "none");
    SaveRecentFiles(store, {});
    EXPECT_TRUE(LoadRecentFiles(store).empty());
}
