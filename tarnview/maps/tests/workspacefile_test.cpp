// The workspace files: golden bytes, round trips, damaged records, the
// workspace name, and saves that fail half-way.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

#include "engine/dbfile.h"
#include "engine_test_util.h"
#include "maps/workspacefile.h"

using enginetest::Bytes;
using enginetest::ReadBytes;
using enginetest::TempDir;
using enginetest::WriteBytes;

namespace {

// Little-endian bytes, built by hand for the golden files.
struct Le {
    Bytes b;
    // Writes the least significant byte first, so 0x10000 becomes 00 00 01 00. Returning the
    // object lets a whole record be written as one chain of calls. Signed arguments convert to
    // their two's complement bits, so -1 becomes four 0xff bytes.
    Le& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Le& u16(uint16_t v) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
        return *this;
    }
    Le& str(const std::string& s) { // below 255 characters
        // One length byte, then the characters without a terminating zero: "engine.example" is 14
        // followed by 14 bytes. The cast would silently shorten a longer length, hence the limit
        // above.
        b.push_back(static_cast<uint8_t>(s.size()));
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Adds no length of its own; a caller that needs one writes it first.
    Le& raw(const Bytes& r) {
        b.insert(b.end(), r.begin(), r.end());
        return *this;
    }
};

// A block file as this system writes it: header, then the blocks in the
// given order, each slot pointing at its block.
Bytes BlockFile(uint32_t kind, const std::vector<std::pair<uint32_t, Bytes>>& blocks) {
    Bytes header(256, 0);
    // The text is exactly 16 characters, so no terminating zero is copied and the three numbers
    // follow directly at bytes 16 to 27. The slots used by these tests start at 32, clear of them.
    memcpy(header.data(), "HALVERN DATABASE", 16);
    Le numbers;
    numbers.u32(1).u32(kind).u32(0x10000);
    std::copy(numbers.b.begin(), numbers.b.end(), header.begin() + 16);
    Le body;
    for (const auto& [slot, bytes] : blocks) {
        // Offsets count from the start of the file, and must be taken before the block is
        // appended. With a first block of 4 bytes at 256, its length word and data take 8 bytes
        // and the second block starts at 264. A slot without a block stays zero.
        const uint32_t offset = static_cast<uint32_t>(256 + body.b.size());
        for (int i = 0; i < 4; ++i)
            header[slot + i] = static_cast<uint8_t>(offset >> (8 * i));
        body.u32(static_cast<uint32_t>(bytes.size())).raw(bytes);
    }
    header.insert(header.end(), body.b.begin(), body.b.end());
    return header;
}

// Builds a state whose values depend on the seed, so that entries can be told apart. Seed 2 gives
// paneShown 0, splitterWidth 102, selectedId 0x20004, a third rectangle value of 642, and pane
// layouts 4 and -2.
CMapWindowState State(uint16_t key, int32_t seed) {
    CMapWindowState s;
    s.key = key;
    s.paneShown = seed & 1;
    s.splitterWidth = 100 + seed;
    s.selectedId = (static_cast<uint32_t>(seed) << 16) | 4;
    s.placement.length = 44;
    s.placement.showCmd = 1;
    s.placement.rcNormalPosition[0] = -8;
    s.placement.rcNormalPosition[2] = 640 + seed;
    s.paneLayout1 = 2 * seed;
    s.paneLayout2 = -seed;
    s.editFormShown = 1;
    return s;
}

// Spells out the expected entry field by field: 2 + 3 * 4 + 44 + 3 * 4 = 70 bytes. The placement
// is copied straight from memory, so its bytes follow the integer layout of the machine running
// the test.
Bytes StateBytes(const CMapWindowState& s) {
    Le e;
    e.u16(s.key).u32(s.paneShown).u32(s.splitterWidth).u32(s.selectedId);
    const auto* p = reinterpret_cast<const uint8_t*>(&s.placement);
    e.raw(Bytes(p, p + 44));
    e.u32(s.paneLayout1).u32(s.paneLayout2).u32(s.editFormShown);
    return e.b;
}

// Sets all six records, so that a save has to write every block. Each has-flag must be set along
// with its data, because the flag tells whether the record is present.
CWorkspaceOptionsData SampleOptions() {
    CWorkspaceOptionsData o;
    o.hasMapWindows = true;
    o.mapWindows.states = {State(0, 1), State(3, 2)};
    // Key 0 is listed twice on purpose: the order has to survive with its duplicates and must not
    // be reduced to a set.
    o.mapWindows.order = {3, 0, 0};
    o.hasMapOptions = true;
    o.mapOptions = {800, 600, 10, 12, 1, 0, 2, 1};
    o.hasEventManager = true;
    o.eventManager = {"events.log", "/var/log/tarnview", 1024, 1, 2};
    o.hasEventBar = true;
    o.eventBar = {1, 2, 3};
    o.hasReportBar = true;
    o.reportBar = {0xff, 0, 0xfe, 7, 7};
    o.hasModuleBar = true;
    o.moduleBar = Le().u32(1).u32(1).u32(180).u32(40).u32(90).b;
    return o;
}

} // namespace

TEST(WorkspaceFile, GoldenBytesOfBothKinds) {
    TempDir dir;
    CWorkspaceFileData remote{kWorkspaceRemote, 7001, "engine.example"};
    // A local workspace file has one block and no engine data: 256 header bytes, a length word and
    // the kind word make 264 bytes.
    const Bytes local = BlockFile(5, {{32, Le().u32(1).b}});
    const Bytes kind2 =
        BlockFile(5, {{32, Le().u32(2).b}, {36, Le().u32(7001).str("engine.example").b}});
    ASSERT_EQ(local.size(), 264u);

    // The name is given without an ending here and with one below; both forms must lead to the
    // same kind of file name.
    ASSERT_EQ(SaveWorkspaceFiles(dir / "a", remote, true, {}), 1);
    EXPECT_EQ(ReadBytes(dir / "a.tmw"), kind2);
    // Not connected, a remote workspace has no engine to name: it saves as local.
    ASSERT_EQ(SaveWorkspaceFiles(dir / "b.tmw", remote, false, {}), 1);
    EXPECT_EQ(ReadBytes(dir / "b.tmw"), local);
    // The options file without records is its bare header.
    EXPECT_EQ(ReadBytes(dir / "b.top"), BlockFile(3, {}));

    // A kind-2 file reads back whole and saves to the same bytes.
    WriteBytes(dir / "c.tmw", kind2);
    CWorkspaceFileData read;
    ASSERT_EQ(ReadWorkspaceFile(dir / "c.tmw", read), 1);
    EXPECT_EQ(read.kind, kWorkspaceRemote);
    EXPECT_EQ(read.port, 7001u);
    EXPECT_EQ(read.host, "engine.example");
    ASSERT_EQ(SaveWorkspaceFiles(dir / "d.tmw", read, true, {}), 1);
    EXPECT_EQ(ReadBytes(dir / "d.tmw"), kind2);

    // New files are the owner's alone.
    struct stat st;
    ASSERT_EQ(stat((dir / "d.tmw").c_str(), &st), 0);
    // The mask leaves only the permission bits, without the file type that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((dir / "d.top").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WorkspaceFile, ALinkedFileIsReplacedWhereItIs) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    // The first save has no option records, so finding map windows in the real file afterwards
    // proves that the second save went through the link.
    ASSERT_EQ(SaveWorkspaceFiles(dir / "real/net", {}, false, {}), 1);
    std::filesystem::create_symlink(dir / "real/net.top", dir / "net.top");
    ASSERT_EQ(SaveWorkspaceFiles(dir / "net", {}, false, SampleOptions()), 1);
    // Putting a new file in the link's own place would turn it into a plain file and leave the
    // target with its old contents.
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "net.top"));
    CWorkspaceOptionsData read;
    ASSERT_EQ(ReadOptionsFile(dir / "real/net.top", read), 1);
    EXPECT_TRUE(read.hasMapWindows);
}

TEST(WorkspaceFile, MissingOrDamagedKindMeansLocal) {
    TempDir dir;
    // In order: no blocks at all, a kind block of only 2 bytes, kind 0, kind 7, and a port and
    // host without any kind.
    for (const Bytes& file :
         {BlockFile(5, {}), BlockFile(5, {{32, Bytes{2, 0}}}), BlockFile(5, {{32, Le().u32(0).b}}),
          BlockFile(5, {{32, Le().u32(7).b}}), BlockFile(5, {{36, Le().u32(1).str("h").b}})}) {
        WriteBytes(dir / "w.tmw", file);
        // Filled with remote values beforehand, so that a reader which leaves its output untouched
        // fails the checks.
        CWorkspaceFileData read{kWorkspaceRemote, 5, "old"};
        ASSERT_EQ(ReadWorkspaceFile(dir / "w.tmw", read), 1);
        EXPECT_EQ(read.kind, kWorkspaceLocal);
        EXPECT_EQ(read.host, "");
    }
    // Not a workspace file: an options file, a missing one, a folder.
    WriteBytes(dir / "o.tmw", BlockFile(3, {}));
    CWorkspaceFileData read;
    EXPECT_EQ(ReadWorkspaceFile(dir / "o.tmw", read), 0);
    EXPECT_EQ(ReadWorkspaceFile(dir / "none.tmw", read), 0);
    // Trying to read a file that does not exist must not create it.
    EXPECT_FALSE(std::filesystem::exists(dir / "none.tmw"));
    EXPECT_EQ(ReadWorkspaceFile(dir.path(), read), 0);
}

TEST(WorkspaceOptions, GoldenBytesAndRoundTrip) {
    TempDir dir;
    const CWorkspaceOptionsData o = SampleOptions();
    ASSERT_EQ(SaveWorkspaceFiles(dir / "net.tmw", {}, false, o), 1);

    // Record 32: N, N entries of 70 bytes, M, M keys (most recent first).
    const Bytes e0 = StateBytes(o.mapWindows.states[0]);
    ASSERT_EQ(e0.size(), 70u);
    // The size is 4 + 2 * 70 + 4 + 3 * 2 = 154 bytes, so in the golden file the next block's
    // length word stands at 256 + 4 + 154 = 414.
    const Bytes r32 =
        Le().u32(2).raw(e0).raw(StateBytes(o.mapWindows.states[1])).u32(3).u16(3).u16(0).u16(0).b;
    EXPECT_EQ(EncodeMapWindows(o.mapWindows), r32);
    const Bytes r36 = Le().u32(800).u32(600).u32(10).u32(12).u32(1).u32(0).u32(2).u32(1).b;
    const Bytes r40 = Le().str("events.log").str("/var/log/tarnview").u32(1024).u32(1).u32(2).b;
    // Blocks follow the order in which they are written, not their slot numbers. Changing that
    // order moves the offsets in the header and breaks this comparison, even though each record
    // stays the same.
    const Bytes golden = BlockFile(
        3,
        {{32, r32}, {48, o.reportBar}, {44, o.eventBar}, {40, r40}, {36, r36}, {52, o.moduleBar}});
    EXPECT_EQ(ReadBytes(dir / "net.top"), golden);

    // Everything reads back, the bars' layouts byte for byte, and a second
    // save gives the same file.
    CWorkspaceOptionsData read;
    ASSERT_EQ(ReadOptionsFile(dir / "net.top", read), 1);
    ASSERT_TRUE(read.hasMapWindows && read.hasMapOptions && read.hasEventManager);
    ASSERT_EQ(read.mapWindows.states.size(), 2u);
    // Comparing the encoded form covers every stored field of the entry in one check.
    EXPECT_EQ(StateBytes(read.mapWindows.states[1]), StateBytes(o.mapWindows.states[1]));
    EXPECT_EQ(read.mapWindows.order, o.mapWindows.order);
    EXPECT_EQ(read.eventManager.logFolder, "/var/log/tarnview");
    EXPECT_EQ(read.eventBar, o.eventBar);
    EXPECT_EQ(read.reportBar, o.reportBar);
    EXPECT_EQ(read.moduleBar, o.moduleBar);
    // Saves what was read, not the sample, so any value lost or altered on reading shows up as a
    // different file.
    ASSERT_EQ(SaveWorkspaceFiles(dir / "again", {}, false, read), 1);
    EXPECT_EQ(ReadBytes(dir / "again.top"), golden);

    // A file of bar records only keeps them and adds nothing.
    WriteBytes(dir / "bars.top", BlockFile(3, {{44, {9}}, {52, Le().u32(0).u32(0).b}}));
    CWorkspaceOptionsData bars;
    ASSERT_EQ(ReadOptionsFile(dir / "bars.top", bars), 1);
    // A slot left at zero leaves its flag false, and the save below then writes no block for it
    // instead of one with default values.
    EXPECT_FALSE(bars.hasMapWindows || bars.hasMapOptions || bars.hasEventManager ||
                 bars.hasReportBar);
    ASSERT_EQ(SaveWorkspaceFiles(dir / "bars2", {}, false, bars), 1);
    EXPECT_EQ(ReadBytes(dir / "bars2.top"), BlockFile(3, {{44, {9}}, {52, Le().u32(0).u32(0).b}}));
}

// Entries read whole before the damage are kept, but the result is false and the window order
// stays empty.
TEST(WorkspaceOptions, DamagedMapWindowsKeepWhatWasRead) {
    const Bytes e0 = StateBytes(State(0, 1));
    const Bytes e1 = StateBytes(State(4, 2));
    struct Case {
        const char* what;
        Bytes bytes;
        // The number of entries expected to survive. In the first case the second entry has 30 of
        // its 70 bytes, so only the first one counts.
        size_t states;
    } cases[] = {
        {"cut in the second entry", Le().u32(2).raw(e0).raw(Bytes(e1.begin(), e1.begin() + 30)).b,
         1},
        {"no window count", Le().u32(2).raw(e0).raw(e1).b, 2},
        {"keys cut short", Le().u32(1).raw(e0).u32(3).u16(4).b, 1},
        {"negative count", Le().u32(0xffffffff).b, 0},
        {"count beyond the bytes", Le().u32(0x7fffffff).raw(e0).b, 1},
        {"huge window count", Le().u32(1).raw(e0).u32(0x40000000).b, 1},
        {"empty", Bytes{}, 0},
    };
    for (const Case& c : cases) {
        // A new record for each case, so entries from the previous one cannot make up the count.
        CMapWindowsRecord r;
        EXPECT_FALSE(DecodeMapWindows(c.bytes, r)) << c.what;
        EXPECT_EQ(r.states.size(), c.states) << c.what;
        // The order is all or nothing: with three keys announced and only key 4 present, key 4 is
        // not kept either.
        EXPECT_TRUE(r.order.empty()) << c.what;
    }
    // No windows at all is a valid record.
    CMapWindowsRecord r;
    EXPECT_TRUE(DecodeMapWindows(Le().u32(0).u32(0).b, r));

    // Through the file: the damaged record counts as absent.
    TempDir dir;
    WriteBytes(dir / "d.top", BlockFile(3, {{32, cases[0].bytes}}));
    CWorkspaceOptionsData o;
    // A damaged record does not fail the whole file. The read succeeds, the flag stays false, and
    // the entry already decoded remains in the data, so callers have to look at the flag and not
    // at the number of states.
    ASSERT_EQ(ReadOptionsFile(dir / "d.top", o), 1);
    EXPECT_FALSE(o.hasMapWindows);
    EXPECT_EQ(o.mapWindows.states.size(), 1u);
}

// Values outside a range move to its nearest end: 3 becomes a height of 200, 0 a grid width of 5
// and 1000 a grid height of 100. The width 0xffffffff counts as very large, not as -1, and becomes
// 2048. Switches holding 7, 2 or 5 become 1, and a static colour of 9 becomes 2.
TEST(WorkspaceOptions, MapOptionsComeBackInsideTheirRanges) {
    CMapOptionsRecord o;
    ASSERT_TRUE(DecodeMapOptions(
        Le().u32(0xffffffff).u32(3).u32(0).u32(1000).u32(7).u32(2).u32(9).u32(5).b, o));
    EXPECT_EQ(o.mapWidth, 2048u);
    EXPECT_EQ(o.mapHeight, 200u);
    EXPECT_EQ(o.gridWidth, 5u);
    EXPECT_EQ(o.gridHeight, 100u);
    EXPECT_EQ(o.gridVisible, 1u);
    EXPECT_EQ(o.snapToGrid, 1u);
    EXPECT_EQ(o.staticColour, 2u);
    EXPECT_EQ(o.lockPosition, 1u);
    // Values inside stay as stored; a short record changes nothing.
    ASSERT_TRUE(
        DecodeMapOptions(Le().u32(200).u32(2048).u32(5).u32(100).u32(0).u32(0).u32(0).u32(0).b, o));
    EXPECT_EQ(o.mapWidth, 200u);
    EXPECT_EQ(o.mapHeight, 2048u);
    EXPECT_FALSE(DecodeMapOptions(Le().u32(300).b, o));
    EXPECT_EQ(o.mapWidth, 200u);

    // Two texts and one of the three numbers are present. The text "a" could be read, yet the old
    // name has to stay: the record changes as a whole or not at all.
    CEventManagerRecord e{"keep", "", 1, 0, 0};
    EXPECT_FALSE(DecodeEventManager(Le().str("a").str("b").u32(1).b, e));
    EXPECT_EQ(e.logFile, "keep");
}

// An ending of .tmw is recognised in any letter case and kept as typed, and otherwise .tmw is
// added. Only the very end of the path counts, so a folder named u.tmw or a .tmw in the middle
// changes nothing. The name "ab" is shorter than the ending itself.
TEST(WorkspaceFile, NamesOfTheWorkspaceAndItsFiles) {
    struct Case {
        const char* given;
        const char* tmw;
        const char* top;
    } cases[] = {
        {"/home/u/net", "/home/u/net.tmw", "/home/u/net.top"},
        {"/home/u/net.tmw", "/home/u/net.tmw", "/home/u/net.top"},
        {"/home/u/NET.TmW", "/home/u/NET.TmW", "/home/u/NET.top"},
        {"/home/u/net.tma", "/home/u/net.tma.tmw", "/home/u/net.tma.top"},
        {"/home/u.tmw/net", "/home/u.tmw/net.tmw", "/home/u.tmw/net.top"},
        {"a.tmw.bak", "a.tmw.bak.tmw", "a.tmw.bak.top"},
        {"ab", "ab.tmw", "ab.top"},
    };
    for (const Case& c : cases) {
        const std::string tmw = WorkspacePathFor(c.given);
        EXPECT_EQ(tmw, c.tmw) << c.given;
        std::string top;
        // The sibling is derived from the completed name by exchanging its ending, so net.tma.tmw
        // gives net.tma.top and not net.top.
        ASSERT_TRUE(WorkspaceSibling(tmw, ".top", top));
        EXPECT_EQ(top, c.top) << c.given;
    }
    std::string none;
    EXPECT_FALSE(WorkspaceSibling("", ".top", none));
    EXPECT_EQ(SaveWorkspaceFiles("", {}, false, {}), 0);
}

namespace {

// The folder's entries, to see that no temporary file stays behind.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // A directory iterator promises no order, so the names are sorted to let two listings be
    // compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(WorkspaceFile, AFailedSaveKeepsTheOldFilesAndNamesTheFile) {
    TempDir dir;
    const std::string tmw = dir / "net.tmw", top = dir / "net.top";
    CWorkspaceOptionsData before = SampleOptions();
    ASSERT_EQ(SaveWorkspaceFiles(tmw, {}, false, before), 1);
    const Bytes oldTmw = ReadBytes(tmw), oldTop = ReadBytes(top);
    const auto names = Entries(dir.path());
    CWorkspaceOptionsData after = before;
    // 40 entries of 70 bytes are 2800 bytes, well over the 1024 byte limit set below, while the
    // workspace file with its 274 bytes would fit. The failure therefore hits the options file
    // alone.
    after.mapWindows.states.resize(40, State(9, 9));
    CWorkspaceFileData remote{kWorkspaceRemote, 1, "h"};

    // The file size limit cuts the options file short.
    {
        struct rlimit old;
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        // Exceeding the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets
        // the write fail with an error that the save can report.
        auto* previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        // Only the soft limit is lowered; the hard limit stays, so the process may raise it again
        // afterwards.
        small.rlim_cur = 1024;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        std::string failed, text;
        const int rc = SaveWorkspaceFiles(tmw, remote, true, after, &failed, &text);
        // The limit holds for the whole process, so it and the signal handler are put back before
        // any check can write output.
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, previous);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(failed, top);
        EXPECT_FALSE(text.empty());
    }
    // The workspace file would have fitted, yet it keeps its old bytes: a save replaces neither
    // file when one of them fails.
    EXPECT_EQ(ReadBytes(tmw), oldTmw);
    EXPECT_EQ(ReadBytes(top), oldTop);
    EXPECT_EQ(Entries(dir.path()), names);

    // Something that is not a file in the options file's place: the
    // workspace file is not replaced either.
    const std::string other = dir / "other.tmw";
    ASSERT_EQ(SaveWorkspaceFiles(other, {}, false, before), 1);
    const Bytes otherTmw = ReadBytes(other);
    std::filesystem::remove(dir / "other.top");
    // A folder with the options file's name cannot be replaced by a file, even though the
    // directory around it is writable.
    std::filesystem::create_directory(dir / "other.top");
    std::string failed;
    EXPECT_EQ(SaveWorkspaceFiles(other, remote, true, after, &failed), 0);
    EXPECT_EQ(failed, dir / "other.top");
    EXPECT_EQ(ReadBytes(other), otherTmw);

    // A folder that cannot be written (only meaningful without root's
    // override) and one that does not exist.
    if (geteuid() != 0) {
        chmod(dir.path().c_str(), 0500);
        failed.clear();
        EXPECT_EQ(SaveWorkspaceFiles(tmw, remote, true, after, &failed), 0);
        // Write permission comes back before the checks, so that the temporary folder can be
        // emptied again whatever they find.
        chmod(dir.path().c_str(), 0700);
        // Neither file can be created here, and the one named is the workspace file, unlike the
        // size limit case above.
        EXPECT_EQ(failed, tmw);
        EXPECT_EQ(ReadBytes(tmw), oldTmw);
        EXPECT_EQ(ReadBytes(top), oldTop);
    }
    failed.clear();
    EXPECT_EQ(SaveWorkspaceFiles(dir / "no/such/net", {}, false, before, &failed), 0);
    // The reported path is the completed one with .tmw, not the name as it was passed in.
    EXPECT_EQ(failed, dir / "no/such/net.tmw");
}
