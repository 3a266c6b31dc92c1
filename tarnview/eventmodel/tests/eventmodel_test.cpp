// An event viewer without a window: classes, filters, rows newest first,
// columns, the cache ring, clearing into History, log-file viewers, and the
// hand-off from the event manager's thread to the GUI thread.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/event.h"
#include "engine/eventmng.h"
#include "eventfind.h"
#include "eventhandoff.h"
#include "eventmodel.h"
#include "platform/base.h"
#include "platform/message.h"
#include "treeval/property.h"

using namespace shell;
using plat::DWORD;

namespace {

constexpr DWORD kT = 1700000000;

std::unique_ptr<CProperty> Ev(DWORD code, DWORD time, const std::string& msg,
                              const char* source = "router") {
    CProperty* e = nullptr;
    EXPECT_EQ(BuildEvent(e, code, time, 0x00010002, msg.c_str(), source), 1);
    return std::unique_ptr<CProperty>(e);
}

std::vector<std::string> Messages(const CEventListModel& m) {
    std::vector<std::string> out;
    for (size_t i = 0; i < m.GetCount(); ++i)
        out.push_back(m.GetRow(i).message);
    return out;
}

// A private runtime folder per test, so caches never meet another run's.
class RuntimeDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tvevm-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

} // namespace

TEST(EventClass, RangesOfTheLowTenBits) {
    const struct {
        DWORD code;
        int index;
        const char* text;
    } cases[] = {
        {0, 1, "Unknown"},
        {31, 1, "Unknown"},
        {32, 0, "OK"},
        {63, 0, "OK"},
        {64, 1, "Unknown"},
        {127, 1, "Unknown"},
        {128, 2, "Informational"},
        {255, 2, "Informational"},
        {256, 3, "Warning"},
        {288, 3, "Warning"},
        {511, 3, "Warning"},
        {512, 4, "Critical"},
        {600, 4, "Critical"},
        {1023, 4, "Critical"},
        {0x400 | 40, 0, "OK"},
        {0xFFFF0000 | 600, 4, "Critical"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EventClassIndex(c.code), c.index) << c.code;
        EXPECT_STREQ(GetEventClassText(c.code), c.text) << c.code;
    }
}

TEST(EventFilter, ClassMaskAndInclusiveTimeRange) {
    CEventListModel m;
    m.m_bFromEnabled = true;
    m.m_tFrom = kT;
    m.m_bToEnabled = true;
    m.m_tTo = kT + 10;
    const struct {
        DWORD mask;
        int cls;
        DWORD t;
        bool listed;
    } cases[] = {
        {0xFFFFFFFF, 4, kT, true},      {0xFFFFFFFF, 4, kT + 10, true},
        {0xFFFFFFFF, 4, kT - 1, false}, {0xFFFFFFFF, 4, kT + 11, false},
        {512, 4, kT + 5, true},         {512, 3, kT + 5, false},
        {0x220, 0, kT + 5, true},       {0x220, 1, kT + 5, false},
        {0, 0, kT + 5, false},
    };
    for (const auto& c : cases) {
        m.m_nClassMask = c.mask;
        EXPECT_EQ(m.Passes(c.cls, c.t), c.listed) << c.mask << " " << c.cls << " " << c.t;
    }
    // Disabled ends do not filter.
    m.m_bFromEnabled = m.m_bToEnabled = false;
    m.m_nClassMask = 0xFFFFFFFF;
    EXPECT_TRUE(m.Passes(2, 0));
    EXPECT_TRUE(m.Passes(2, 0x7FFFFFFF));
}

TEST(EventRows, NewestFirstMovingSelectionFindAndCriticalCount) {
    CEventListModel m;
    EXPECT_TRUE(m.InsertEvent(Ev(600, kT, "a").get(), false));
    m.m_nSelected = 0;
    m.m_nFindPos = 0;
    EXPECT_TRUE(m.InsertEvent(Ev(40, kT + 1, "b").get(), false));
    EXPECT_TRUE(m.InsertEvent(Ev(512, kT + 2, "c").get(), false));
    EXPECT_EQ(Messages(m), (std::vector<std::string>{"c", "b", "a"}));
    EXPECT_EQ(m.m_nSelected, 2);
    EXPECT_EQ(m.m_nFindPos, 2);
    EXPECT_EQ(m.m_nCriticalCount, 2);
    EXPECT_EQ(m.m_tFirstEvent, kT);
    // A hidden row moves nothing and counts nothing.
    m.m_nClassMask = 32;
    EXPECT_FALSE(m.InsertEvent(Ev(600, kT + 3, "d").get(), false));
    EXPECT_EQ(m.GetCount(), 3u);
    EXPECT_EQ(m.m_nSelected, 2);
    EXPECT_EQ(m.m_nCriticalCount, 2);
    // The row keeps the fields; a tree is built only on request.
    const EventRow& r = m.GetRow(0);
    EXPECT_EQ(r.code, 512u);
    EXPECT_EQ(r.cookie, 0x00010002);
    EXPECT_EQ(r.source, "router");
    std::unique_ptr<CProperty> tree(m.BuildRowEvent(0));
    std::string msg;
    ASSERT_EQ(GetEventMessage(tree.get(), msg), 1);
    EXPECT_EQ(msg, "c");
    EXPECT_EQ(m.BuildRowEvent(9), nullptr);
    m.Refill(false);
    EXPECT_EQ(m.GetCount(), 0u);
    EXPECT_EQ(m.m_nCriticalCount, 0);
    EXPECT_EQ(m.m_nSelected, -1);
    EXPECT_EQ(m.m_tFirstEvent, 0u);
}

TEST(EventColumns, HiddenColumnsShiftTheMappingAndNoneShownLaysOutNothing) {
    setenv("TZ", "UTC", 1);
    tzset();
    CEventListModel m;
    m.InsertEvent(Ev(20, 0, "hello", "sw1").get(), false);
    EXPECT_EQ(m.CellText(0, 0), "Unknown"); // code below 32
    EXPECT_EQ(m.CellText(0, 1), "01. Jan 1970");
    EXPECT_EQ(m.CellText(0, 2), "00:00:00");
    EXPECT_EQ(m.CellText(0, 3), "sw1");
    EXPECT_EQ(m.CellText(0, 4), "hello");
    EXPECT_EQ(m.CellText(0, 5), "Unknown");
    m.m_columns[0].shown = 0;
    EXPECT_EQ(m.CellText(0, 0), "01. Jan 1970");
    EXPECT_EQ(m.CellText(0, 3), "hello");
    EXPECT_EQ(m.CellText(0, 4), "Unknown");
    EXPECT_TRUE(m.LayoutColumns(403));
    EXPECT_EQ(m.m_columns[1].width, 100);
    EXPECT_EQ(m.m_columns[0].width, 50);
    // Narrow: no column below what its texts need.
    const int need[] = {90, 95, 70, 60, 120};
    EXPECT_TRUE(m.LayoutColumns(200, need));
    EXPECT_EQ(m.m_columns[1].width, 95);
    EXPECT_EQ(m.m_columns[2].width, 70);
    EXPECT_EQ(m.m_columns[3].width, 60);
    EXPECT_EQ(m.m_columns[4].width, 120);
    EXPECT_TRUE(m.LayoutColumns(1000, need));
    EXPECT_EQ(m.m_columns[4].width, 250);
    for (auto& c : m.m_columns)
        c.shown = 0;
    EXPECT_FALSE(m.LayoutColumns(400));
    EXPECT_FALSE(m.LayoutColumns(0));
    EXPECT_EQ(m.CellText(0, 0), "Unknown");
}

TEST(EventFollowers, SourcesAndFollowersStayConsistent) {
    auto current = std::make_unique<CEventListModel>();
    CEventListModel history, other;
    EXPECT_TRUE(history.SetSource(current.get()));
    EXPECT_EQ(current->GetFollowerCount(), 1u);
    EXPECT_FALSE(current->AddFollower(&history));
    // Removing one that does not follow changes nothing.
    EXPECT_FALSE(other.RemoveFollower(&history));
    EXPECT_EQ(history.GetSource(), current.get());
    // A connected viewer keeps its source.
    history.m_bConnected = true;
    EXPECT_FALSE(history.SetSource(&other));
    EXPECT_EQ(history.GetSource(), current.get());
    history.m_bConnected = false;
    EXPECT_TRUE(history.SetSource(&other));
    EXPECT_EQ(current->GetFollowerCount(), 0u);
    EXPECT_EQ(other.GetFollowerCount(), 1u);
    EXPECT_TRUE(history.SetSource(current.get()));
    CEventListModel second;
    second.SetSource(current.get());
    // The source goes first: every follower is let go.
    current.reset();
    EXPECT_EQ(history.GetSource(), nullptr);
    EXPECT_EQ(second.GetSource(), nullptr);
}

TEST_F(RuntimeDir, CacheKeeps255RecordsAt64KbAndReloadsThroughTheFilter) {
    CEventListModel m;
    ASSERT_TRUE(m.OpenTempCache());
    const std::string cacheDir = CEventListModel::TempCacheDir();
    EXPECT_EQ(std::filesystem::path(cacheDir).parent_path(), dir / "tarnview-cache");
    for (const std::filesystem::path& p : {std::filesystem::path(cacheDir), dir / "tarnview-cache"})
        EXPECT_EQ(std::filesystem::status(p).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all);
    for (DWORD i = 0; i < 256; ++i)
        m.InsertEvent(Ev(i % 2 ? 600 : 40, kT + i, "e" + std::to_string(i)).get(), true);
    EXPECT_EQ(m.GetCount(), 256u);
    EXPECT_EQ(m.GetCachedCount(), 255u);
    // Only Critical: the odd ones of the 255 kept (e1 was replaced... e0 was).
    m.m_nClassMask = 512;
    m.Refill(false);
    EXPECT_EQ(m.ReloadFromCache(), 128u);
    EXPECT_EQ(m.GetRow(0).message, "e255");
    EXPECT_EQ(m.GetRow(127).message, "e1");
    m.m_nClassMask = 0xFFFFFFFF;
    m.Refill(false);
    EXPECT_EQ(m.ReloadFromCache(), 255u);
    EXPECT_EQ(m.GetRow(0).message, "e255");
    EXPECT_EQ(m.GetRow(254).message, "e1");
    // Sizes: 0 and beyond 32-bit byte counts are refused.
    EXPECT_FALSE(m.SetCacheMaxKb(0));
    EXPECT_FALSE(m.SetCacheMaxKb(4194304));
    EXPECT_TRUE(m.SetCacheMaxKb(1));
    EXPECT_EQ(m.GetCachedCount(), 3u);
    m.CloseCache();
    for (const auto& e : std::filesystem::directory_iterator(cacheDir))
        EXPECT_EQ(e.path().filename(), "lock") << "only the instance's lock is left";
}

TEST_F(RuntimeDir, ClearingCurrentMovesItsEventsIntoHistory) {
    CEventListModel current, history;
    ASSERT_TRUE(current.OpenTempCache());
    ASSERT_TRUE(history.OpenTempCache());
    history.SetSource(&current);
    history.InsertEvent(Ev(600, kT, "old").get(), true);
    for (int i = 0; i < 3; ++i)
        current.InsertEvent(Ev(600, kT + 1 + i, "n" + std::to_string(i)).get(), true);
    current.Refill(true);
    EXPECT_EQ(current.GetCount(), 0u);
    EXPECT_EQ(current.GetCachedCount(), 0u);
    EXPECT_EQ(current.m_nCriticalCount, 0);
    // History was emptied first (its cache too), then took them in order.
    EXPECT_EQ(Messages(history), (std::vector<std::string>{"n2", "n1", "n0"}));
    EXPECT_EQ(history.GetCachedCount(), 3u);
    EXPECT_EQ(history.m_nCriticalCount, 3);
}

TEST_F(RuntimeDir, LogFileViewerOpensReadOnlyAndClearingKeepsTheFile) {
    const std::string log = (dir / "events.tlg").string();
    {
        CDbRecordFile f;
        ASSERT_EQ(f.OpenRecords(log.c_str(), "HALVERN DATABASE", 16, 1, 2, 0x10000, 256), 1);
        f.Close();
    }
    CEventListModel m;
    // An empty log opens and lists nothing.
    ASSERT_TRUE(m.OpenLogFile(log));
    EXPECT_EQ(m.ReloadFromCache(), 0u);
    m.CloseCache();
    {
        CDbRecordFile f;
        ASSERT_EQ(f.OpenRecords(log.c_str(), "HALVERN DATABASE", 16, 1, 2, 0x10000, 256), 1);
        ASSERT_EQ(f.SetMaxSize(64), 1);
        for (DWORD i = 0; i < 4; ++i) {
            auto e = Ev(300, kT + i, "w" + std::to_string(i));
            unsigned char rec[256];
            ASSERT_EQ(EncodeEvent(e.get(), rec, 256), 1);
            ASSERT_EQ(f.AppendRecord(rec), 1);
        }
        f.Close();
    }
    const auto before = std::filesystem::file_size(log);
    std::ifstream in(log, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    ASSERT_TRUE(m.OpenLogFile(log));
    EXPECT_TRUE(m.IsLogFileView());
    EXPECT_EQ(m.ReloadFromCache(), 4u);
    EXPECT_EQ(m.GetRow(0).message, "w3");
    // New events are listed but never written into the log.
    m.InsertEvent(Ev(600, kT + 9, "live").get(), true);
    EXPECT_TRUE(m.SetCacheMaxKb(1));
    m.Refill(true);
    EXPECT_EQ(m.GetCount(), 0u);
    EXPECT_EQ(m.GetCachedCount(), 4u);
    m.CloseCache();
    std::ifstream again(log, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), bytes);
    EXPECT_EQ(std::filesystem::file_size(log), before);
    // Something that is not an event log is refused and left alone.
    const std::string other = (dir / "x.tlg").string();
    std::ofstream(other) << "not a log";
    EXPECT_FALSE(m.OpenLogFile(other));
    EXPECT_EQ(std::filesystem::file_size(other), 9u);
}

// A log-file viewer reads a row's texts only when asked; its list must be
// the one a viewer taking the same records one by one shows.
TEST_F(RuntimeDir, ALogFileListsWhatTheSameEventsTakenOneByOneList) {
    const std::string log = (dir / "ring.tlg").string();
    const DWORD codes[] = {32, 96, 150, 300, 600, 700};
    {
        CDbRecordFile f;
        ASSERT_EQ(f.OpenRecords(log.c_str(), "HALVERN DATABASE", 16, 1, 2, 0x10000, 256), 1);
        ASSERT_EQ(f.SetMaxSize(64), 1);
        // 300 records into a ring of 255: the oldest 45 are gone. Texts
        // that fill their fields to the last byte, and empty ones.
        for (DWORD i = 0; i < 300; ++i) {
            const std::string source = i % 7 == 0    ? std::string(32, 'S')
                                       : i % 11 == 0 ? std::string()
                                                     : "Router-" + std::to_string(i % 13);
            const std::string msg = i % 5 == 0 ? std::string(191, 'm') : "m" + std::to_string(i);
            auto e = Ev(codes[i % 6], kT + (i * 37) % 400, msg, source.c_str());
            unsigned char rec[256];
            ASSERT_EQ(EncodeEvent(e.get(), rec, 256), 1);
            ASSERT_EQ(f.AppendRecord(rec), 1);
        }
        f.Close();
    }
    std::ifstream in(log, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});

    const auto same = [](const CEventListModel& a, const CEventListModel& b) {
        ASSERT_EQ(a.GetCount(), b.GetCount());
        EXPECT_EQ(a.m_nCriticalCount, b.m_nCriticalCount);
        EXPECT_EQ(a.m_tFirstEvent, b.m_tFirstEvent);
        for (size_t i = 0; i < a.GetCount(); ++i) {
            const EventRow x = a.GetRow(i), y = b.GetRow(i);
            EXPECT_EQ(std::tie(x.code, x.time, x.cookie, x.classIndex, x.source, x.message),
                      std::tie(y.code, y.time, y.cookie, y.classIndex, y.source, y.message))
                << "row " << i;
            EXPECT_EQ(a.GetClassIndex(i), y.classIndex);
            for (int c = 0; c < 5; ++c)
                EXPECT_EQ(a.CellText(i, c), b.CellText(i, c));
        }
    };
    // The same records taken one by one.
    auto eager = [&](DWORD mask, bool from, std::time_t tFrom) {
        auto m = std::make_unique<CEventListModel>();
        m->m_nClassMask = mask;
        m->m_bFromEnabled = from;
        m->m_tFrom = tFrom;
        CDbRecordFile f;
        EXPECT_EQ(f.OpenRecords(log.c_str(), "HALVERN DATABASE", 16, 1, 2, 0x10000, 256, true), 1);
        DWORD n = 0;
        f.GetRecordCount(&n);
        unsigned char rec[256];
        for (DWORD i = 0; i < n; ++i) {
            EventRow row;
            if (f.ReadRecord(i, rec) == 1 && DecodeRow(rec, row))
                m->InsertRow(row, false);
        }
        return m;
    };

    CEventListModel viewer;
    ASSERT_TRUE(viewer.OpenLogFile(log));
    EXPECT_EQ(viewer.ReloadFromCache(), 255u);
    same(viewer, *eager(0xFFFFFFFF, false, 0));
    // Filters: Warning and Critical from a time on.
    viewer.m_nClassMask = (32u << 3) | (32u << 4);
    viewer.m_bFromEnabled = true;
    viewer.m_tFrom = kT + 200;
    viewer.Refill(false);
    viewer.ReloadFromCache();
    const auto filtered = eager((32u << 3) | (32u << 4), true, kT + 200);
    same(viewer, *filtered);
    // Search and a tree for a row read the same fields.
    int row = -1;
    viewer.m_nFindPos = -1;
    filtered->m_nFindPos = -1;
    int expected = -1;
    ASSERT_TRUE(FindInModel(*filtered, "router-1", 0, 0, true, false, &expected));
    ASSERT_TRUE(FindInModel(viewer, "router-1", 0, 0, true, false, &row));
    EXPECT_EQ(row, expected);
    std::unique_ptr<CProperty> tree(viewer.BuildRowEvent(3));
    ASSERT_NE(tree, nullptr);
    std::string message;
    GetEventMessage(tree.get(), message);
    EXPECT_EQ(message, filtered->GetRow(3).message);
    // Sorting turns the rows into kept ones, in the same order.
    viewer.SortByKind(3);
    filtered->SortByKind(3);
    same(viewer, *filtered);
    // The file is as it was.
    viewer.CloseCache();
    std::ifstream again(log, std::ios::binary);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), bytes);
}

TEST_F(RuntimeDir, StaleCachesGoAtStartAndARunningInstanceKeepsItsOwn) {
    // This instance: a live cache in its locked folder.
    CEventListModel live;
    ASSERT_TRUE(live.OpenTempCache());
    const std::string mine = CEventListModel::TempCacheDir();
    ASSERT_FALSE(mine.empty());
    // A crashed instance: its folder, its lock file unlocked, two caches.
    const std::filesystem::path base = std::filesystem::path(mine).parent_path();
    const std::filesystem::path dead = base / "run-dead01";
    std::filesystem::create_directory(dead);
    std::ofstream(dead / "lock");
    std::ofstream(dead / "Cache_1a_2b.tmp") << "x";
    std::ofstream(dead / "Cache_abcdef.tmp") << "x";
    // Another one with a file that is not a cache: its folder stays.
    const std::filesystem::path other = base / "run-dead02";
    std::filesystem::create_directory(other);
    std::ofstream(other / "lock");
    std::ofstream(other / "keep.txt") << "x";
    // A folder still being made (no lock file yet) is left alone.
    const std::filesystem::path young = base / "run-young1";
    std::filesystem::create_directory(young);
    std::ofstream(young / "Cache_young1.tmp") << "x";

    // Twice, as two instances starting together would.
    EXPECT_EQ(CEventListModel::RemoveStaleCaches(), 2);
    EXPECT_EQ(CEventListModel::RemoveStaleCaches(), 0);
    EXPECT_FALSE(std::filesystem::exists(dead));
    EXPECT_TRUE(std::filesystem::exists(other / "keep.txt"));
    EXPECT_TRUE(std::filesystem::exists(young / "Cache_young1.tmp"));
    // The running instance's cache is still there and still works.
    EXPECT_TRUE(std::filesystem::exists(mine + "/lock"));
    EXPECT_EQ(live.GetCachedCount(), 0u);
    live.InsertEvent(Ev(600, kT, "after").get(), true);
    EXPECT_EQ(live.GetCachedCount(), 1u);
    size_t caches = 0;
    for (const auto& e : std::filesystem::directory_iterator(mine))
        caches += e.path().filename() != "lock";
    EXPECT_EQ(caches, 1u);
}

// --- the hand-off ---

namespace {

// Serves the calling thread's messages until the condition holds.
template <class Cond> bool PumpUntil(Cond cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        plat::MSG msg;
        if (plat::PeekMessage(&msg, nullptr, 0, 0, plat::PM_REMOVE))
            plat::DispatchMessage(&msg);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class HandOff : public ::testing::Test {
protected:
    void SetUp() override { g_bWorkspaceOpen = true; }
    void TearDown() override { g_bWorkspaceOpen = false; }
};

} // namespace

TEST_F(HandOff, FourThreadsThroughTheEventManagerArriveOnceAndInOrder) {
    CEventListModel model;
    CEventViewSink sink(model);
    sink.SetViewerName("Current");
    EXPECT_EQ(sink.GetName(), "Current (event viewer)");
    ASSERT_TRUE(sink.Create());
    int turns = 0;
    sink.m_onInserted = [&](bool) { ++turns; };
    CEventMng mng;
    ASSERT_EQ(mng.Create(), 1);
    ASSERT_EQ(mng.RegisterSink(&sink), 1);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&mng, t] {
            for (int i = 0; i < kEach; ++i) {
                CProperty* e = nullptr;
                const std::string msg = std::to_string(t) + ":" + std::to_string(i);
                if (BuildEvent(e, 600, kT, t, msg.c_str(), "peer") == 1)
                    mng.AddEvent(e);
            }
        });
    for (auto& th : threads)
        th.join();
    ASSERT_TRUE(PumpUntil([&] { return model.GetCount() >= kThreads * kEach; }));
    mng.UnregisterSink(&sink);
    mng.Destroy();
    EXPECT_EQ(model.GetCount(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(turns, kThreads * kEach);
    // Oldest last: walking up from the bottom each thread counts up.
    std::vector<int> next(kThreads, 0);
    for (size_t i = model.GetCount(); i-- > 0;) {
        const std::string m = model.GetRow(i).message;
        const int t = std::stoi(m.substr(0, m.find(':')));
        const int n = std::stoi(m.substr(m.find(':') + 1));
        ASSERT_EQ(n, next[t]) << m;
        ++next[t];
    }
    EXPECT_EQ(sink.GetInFlightCount(), 0u);
    sink.Destroy();
}

TEST_F(HandOff, RefusedWithoutWorkspaceAndCopiesFreedWhenTheViewClosesEarly) {
    CEventListModel model;
    CEventViewSink sink(model);
    ASSERT_TRUE(sink.Create());
    auto e = Ev(600, kT, "x");
    g_bWorkspaceOpen = false;
    EXPECT_EQ(sink.OnEvent(e.get()), 0);
    g_bWorkspaceOpen = true;
    // On the GUI thread the copy goes in at once; the caller keeps its tree.
    EXPECT_EQ(sink.OnEvent(e.get()), 1);
    EXPECT_EQ(model.GetCount(), 1u);
    std::string msg;
    EXPECT_EQ(GetEventMessage(e.get(), msg), 1);
    // From another thread: queued, never pumped, then the view closes.
    std::thread([&] {
        for (int i = 0; i < 50; ++i)
            EXPECT_EQ(sink.OnEvent(e.get()), 1);
    }).join();
    EXPECT_EQ(sink.GetInFlightCount(), 50u);
    sink.Destroy();
    EXPECT_EQ(sink.GetInFlightCount(), 0u);
    // After closing, a post fails and its copy is freed (ASan sees leaks).
    std::thread([&] { EXPECT_EQ(sink.OnEvent(e.get()), 0); }).join();
    EXPECT_EQ(sink.GetInFlightCount(), 0u);
    EXPECT_EQ(model.GetCount(), 1u);
}

TEST_F(HandOff, ABatchBeginEndsThePendingReloadAndItsEndTheLoading) {
    CEventListModel model;
    CEventViewSink sink(model);
    ASSERT_TRUE(sink.Create());
    sink.m_bReloadPending = true;
    model.m_bLoading = true;
    auto e = Ev(600, kT, "dropped");
    EXPECT_EQ(sink.OnEvent(e.get()), 1);
    EXPECT_EQ(model.GetCount(), 0u);
    std::thread([&] {
        sink.OnNotify(CEventSink::kNotifyBatchBegin);
        auto r = Ev(600, kT, "replayed");
        sink.OnEvent(r.get());
        sink.OnNotify(CEventSink::kNotifyBatchEnd);
    }).join();
    ASSERT_TRUE(PumpUntil([&] { return !model.m_bLoading; }));
    EXPECT_FALSE(sink.m_bReloadPending);
    EXPECT_EQ(Messages(model), (std::vector<std::string>{"replayed"}));
}

// Reload Events: the viewer's list and cache are emptied first, then the
// manager replays the matching part of its log; nothing is cached twice.
TEST_F(RuntimeDir, AReloadReplacesTheListAndTheCacheWithTheReplay) {
    const std::string log = (dir / "manager.tlg").string();
    const DWORD codes[] = {32, 96, 600};
    {
        CDbRecordFile f;
        ASSERT_EQ(f.OpenRecords(log.c_str(), "HALVERN DATABASE", 16, 1, 2, 0x10000, 256), 1);
        ASSERT_EQ(f.SetMaxSize(64), 1);
        for (DWORD i = 0; i < 30; ++i) {
            auto e = Ev(codes[i % 3], kT + i, "log" + std::to_string(i));
            unsigned char rec[256];
            ASSERT_EQ(EncodeEvent(e.get(), rec, 256), 1);
            ASSERT_EQ(f.AppendRecord(rec), 1);
        }
        f.Close();
    }
    CEventMng mng;
    ASSERT_EQ(mng.Create(), 1);
    ASSERT_EQ(mng.SetLogFileName(log.c_str()), 1);
    ASSERT_EQ(mng.SetLogFileSize(64), 1);
    ASSERT_EQ(mng.EnableLog(1), 1);

    g_bWorkspaceOpen = true;
    CEventListModel model;
    ASSERT_TRUE(model.OpenTempCache());
    CEventViewSink sink(model);
    ASSERT_TRUE(sink.Create());
    model.InsertEvent(Ev(600, kT - 5, "earlier").get(), true);
    model.InsertEvent(Ev(32, kT - 4, "earlier too").get(), true);
    ASSERT_EQ(model.GetCachedCount(), 2u);

    // OK and Critical from kT + 10 to kT + 20: 7 of the 30.
    sink.m_bReloadPending = true;
    model.BeginReload();
    EXPECT_EQ(model.GetCount(), 0u);
    EXPECT_EQ(model.GetCachedCount(), 0u);
    EXPECT_TRUE(model.m_bLoading);
    model.m_nClassMask = 0x220;
    EXPECT_EQ(mng.ReloadEvents(&sink, 0x220, kT + 10, kT + 20), 1);
    EXPECT_FALSE(sink.m_bReloadPending);
    EXPECT_FALSE(model.m_bLoading);
    ASSERT_EQ(model.GetCount(), 7u);
    EXPECT_EQ(model.GetRow(0).message, "log20");
    EXPECT_EQ(model.GetRow(6).message, "log11");
    EXPECT_EQ(model.GetCachedCount(), 7u);
    // Listing the cache again gives the same rows, once each.
    model.Refill(false);
    EXPECT_EQ(model.ReloadFromCache(), 7u);
    EXPECT_EQ(model.GetRow(0).message, "log20");
    sink.Destroy();
    mng.Destroy();
    g_bWorkspaceOpen = false;
}

TEST_F(RuntimeDir, ABatchOfCacheRecordsIsWrittenOnceAndBeforeAnyRead) {
    CEventListModel m;
    ASSERT_TRUE(m.OpenTempCache());
    m.BeginCacheBatch();
    for (DWORD i = 0; i < 300; ++i)
        m.InsertEvent(Ev(40, kT + i, "b" + std::to_string(i)).get(), true);
    // A read in the middle writes what is pending first; 64 KB keep 255.
    EXPECT_EQ(m.GetCachedCount(), 255u);
    m.InsertEvent(Ev(600, kT + 300, "last").get(), true);
    m.EndCacheBatch();
    EXPECT_EQ(m.GetCachedCount(), 255u);
    m.Refill(false);
    EXPECT_EQ(m.ReloadFromCache(), 255u);
    EXPECT_EQ(m.GetRow(0).message, "last");
    EXPECT_EQ(m.GetRow(254).message, "b46");
    // Pending records still reach the cache when it closes.
    m.BeginCacheBatch();
    m.InsertEvent(Ev(40, kT, "pending").get(), true);
    m.Refill(true); // the operator's Clear empties the cache after writing
    EXPECT_EQ(m.GetCachedCount(), 0u);
}
