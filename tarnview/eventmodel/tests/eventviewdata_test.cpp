// An event viewer's settings and commands without a window: the settings
// record's bytes, From/To texts, the alarm's quiet period, the settings
// page's checks, searching without wrap, sorting, the Find dialog's state and
// "FindDlg" bytes, printed page layout, and the viewers page's working copy.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "eventdialogdata.h"
#include "eventfind.h"
#include "eventmodel.h"
#include "eventviewdata.h"

using namespace shell;
using plat::BYTE;
using plat::DWORD;

namespace {

EventRow Row(DWORD code, DWORD time, const std::string& source, const std::string& msg = "m") {
    EventRow r;
    r.code = code;
    r.time = time;
    r.source = source;
    r.message = msg;
    r.classIndex = EventClassIndex(code);
    return r;
}

std::vector<BYTE> Le(std::initializer_list<uint32_t> words) {
    std::vector<BYTE> out;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<BYTE>(w >> (8 * i)));
    return out;
}

void Append(std::vector<BYTE>& a, const std::vector<BYTE>& b) {
    a.insert(a.end(), b.begin(), b.end());
}

std::time_t Local(int y, int mon, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

} // namespace

TEST(ViewSettings, GoldenBytesOfDefaultsAndOfAChangedViewer) {
    CEventListModel model;
    EventViewPageData page;
    CEventAlarm alarm;
    std::vector<BYTE> want;
    for (int k = 0; k < 5; ++k)
        Append(want, Le({1, 50}));
    Append(want, Le({0xFFFFFFFF, 64, 0, 0, 0x7A7141F0, 0}));
    for (int k = 0; k < 5; ++k) {
        Append(want, Le({0}));
        want.push_back(0);
    }
    Append(want, Le({2}));
    EXPECT_EQ(ViewSettingsBytes(model, page, alarm), want);

    // Type hidden, a sound for Critical, To past what the record can hold.
    model.m_columns[0].shown = 0;
    model.m_columns[4].width = 300;
    model.m_nClassMask = 0x220;
    page.m_nCacheKb = 128;
    model.m_tFrom = 1700000000;
    model.m_bFromEnabled = true;
    model.m_tTo = static_cast<std::time_t>(0x80000000LL);
    model.m_bToEnabled = true;
    alarm.m_alarms[4] = {kAlarmSound, "/a.wav"};
    alarm.m_alarms[3] = {kAlarmBeep, ""};
    alarm.m_nMinDelay = 0;
    want.clear();
    Append(want, Le({0, 50, 1, 50, 1, 50, 1, 50, 1, 300}));
    Append(want, Le({0x220, 128, 1700000000, 1, 0xFFFFFFFF, 1}));
    for (int k = 0; k < 3; ++k) {
        Append(want, Le({0}));
        want.push_back(0);
    }
    Append(want, Le({1}));
    want.push_back(0);
    Append(want, Le({2}));
    for (char c : std::string("\x06/a.wav"))
        want.push_back(static_cast<BYTE>(c));
    Append(want, Le({0}));
    const std::vector<BYTE> bytes = ViewSettingsBytes(model, page, alarm);
    EXPECT_EQ(bytes, want);

    // Read back: mask 0x220 is OK and Critical; 0xFFFFFFFF is "no end", so
    // a viewer with To enabled still lists today's events.
    CEventListModel m2;
    EventViewPageData p2;
    CEventAlarm a2;
    ASSERT_TRUE(LoadViewSettingsBytes(bytes.data(), bytes.size(), m2, p2, a2));
    EXPECT_EQ(m2.m_columns[0].shown, 0);
    EXPECT_EQ(m2.m_columns[4].width, 300);
    EXPECT_EQ(p2.m_nCacheKb, 128u);
    EXPECT_EQ(m2.m_tTo, kTimeNoEnd);
    EXPECT_TRUE(m2.Passes(0, 1900000000) && m2.Passes(4, 1900000000));
    EXPECT_FALSE(m2.Passes(1, 1900000000) || m2.Passes(2, 1900000000) || m2.Passes(3, 1900000000));
    EXPECT_FALSE(m2.Passes(4, 1699999999)); // before From
    EXPECT_EQ(a2.m_alarms[4].sound, "/a.wav");
    EXPECT_EQ(a2.m_nMinDelay, 0);
    EXPECT_EQ(ViewSettingsBytes(m2, p2, a2), bytes);
}

TEST(ViewSettings, ACutRecordIsRefusedWholeAndBadValuesAreRefused) {
    CEventListModel model;
    EventViewPageData page;
    CEventAlarm alarm;
    model.m_nClassMask = 0x200;
    std::vector<BYTE> bytes = ViewSettingsBytes(model, page, alarm);
    CEventListModel m2;
    EventViewPageData p2;
    CEventAlarm a2;
    // Cut inside the cache maximum: like a record-44 entry cut short, it
    // belongs to nobody and the viewer keeps all it had.
    m2.m_nClassMask = 0x400;
    EXPECT_FALSE(LoadViewSettingsBytes(bytes.data(), 46, m2, p2, a2));
    EXPECT_EQ(m2.m_nClassMask, 0x400u);
    EXPECT_EQ(p2.m_nCacheKb, 64u);
    // A cache of 4,194,304 KB (0 bytes in 32 bits) and a negative delay.
    bytes[44] = 0;
    bytes[45] = 0;
    bytes[46] = 0x40;
    bytes[47] = 0;
    bytes[bytes.size() - 4] = 0xFF;
    bytes[bytes.size() - 1] = 0xFF;
    EXPECT_TRUE(LoadViewSettingsBytes(bytes.data(), bytes.size(), m2, p2, a2));
    EXPECT_EQ(p2.m_nCacheKb, 64u);
    EXPECT_EQ(a2.m_nMinDelay, 0);
    // A sound name claiming 4 GB in a short record.
    std::vector<BYTE> huge(bytes.begin(), bytes.begin() + 68);
    Append(huge, Le({1}));
    for (BYTE b : {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F})
        huge.push_back(b);
    EXPECT_FALSE(LoadViewSettingsBytes(huge.data(), huge.size(), m2, p2, a2));
}

TEST(ViewDates, TextFormAndItsChecks) {
    const std::time_t t = Local(2026, 1, 2, 3, 4, 5);
    EXPECT_EQ(FormatViewDate(t), "02. Jan 2026  3:04:05");
    EXPECT_EQ(FormatViewDate(Local(2025, 12, 31, 23, 59, 0)), "31. Dec 2025  23:59:00");
    const struct {
        const char* text;
        bool ok;
    } cases[] = {
        {"02. Jan 2026  3:04:05", true},
        {"2. jan 2026 03:04:05", true},
        {"02. JAN 2026  3:04:05  ", true},
        {"02 Jan 2026  3:04:05", false},
        {"02. Jam 2026  3:04:05", false},
        {"31. Feb 2026  3:04:05", false},
        {"02. Jan 2026  24:00:00", false},
        {"02. Jan 2026  3:4:05", false},
        {"02. Jan 26  3:04:05", false},
        {"02. Jan 2026  3:04:05x", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::time_t out = 0;
        EXPECT_EQ(ParseViewDate(c.text, out), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out, t) << c.text;
        }
    }
    std::time_t out = 0;
    EXPECT_TRUE(ParseViewDate("  ", out, true));
    EXPECT_EQ(out, kTimeNoEnd);
    EXPECT_EQ(FormatViewDate(kTimeNoEnd), "");
}

TEST(Alarm, OneSoundPerQuietPeriodWhateverTheClass) {
    CEventAlarm alarm;
    int beeps = 0, timers = 0, lastMs = 0;
    std::vector<std::string> played;
    alarm.m_beep = [&] { ++beeps; };
    alarm.m_play = [&](const std::string& p) {
        played.push_back(p);
        return true;
    };
    alarm.m_startTimer = [&](int ms) {
        ++timers;
        lastMs = ms;
    };
    alarm.m_alarms[4].kind = kAlarmBeep;
    alarm.m_alarms[3].kind = kAlarmBeep;
    const int recorded = g_nAlarmBeeps;
    // Three criticals within the quiet period beep once; a warning too.
    EXPECT_TRUE(alarm.OnListed(4));
    EXPECT_FALSE(alarm.OnListed(4));
    EXPECT_FALSE(alarm.OnListed(3));
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(g_nAlarmBeeps - recorded, 1);
    EXPECT_EQ(timers, 1);
    EXPECT_EQ(lastMs, 2000);
    alarm.OnTimer();
    EXPECT_TRUE(alarm.OnListed(3));
    EXPECT_EQ(beeps, 2);
    // No alarm for OK; a delay of 0 sounds every time and starts no timer.
    alarm.OnTimer();
    EXPECT_FALSE(alarm.OnListed(0));
    EXPECT_FALSE(alarm.m_bAlarmActive);
    alarm.m_nMinDelay = 0;
    EXPECT_TRUE(alarm.OnListed(4));
    EXPECT_TRUE(alarm.OnListed(4));
    EXPECT_EQ(timers, 2);

    // Sound files: only regular readable files; nothing else starts a
    // quiet period.
    char dir[] = "/tmp/tvalarm-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string wav = std::string(dir) + "/a.wav", fifo = std::string(dir) + "/p.wav";
    std::ofstream(wav) << "RIFF";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    alarm.m_nMinDelay = 2;
    for (const std::string& bad : {std::string(), fifo, std::string("/dev/zero"), std::string(dir),
                                   std::string(dir) + "/missing.wav"}) {
        alarm.m_alarms[2] = {kAlarmSound, bad};
        EXPECT_FALSE(alarm.OnListed(2)) << bad;
        EXPECT_FALSE(alarm.m_bAlarmActive) << bad;
    }
    alarm.m_alarms[2] = {kAlarmSound, wav};
    EXPECT_TRUE(alarm.OnListed(2));
    EXPECT_EQ(played, std::vector<std::string>{wav});
    EXPECT_TRUE(alarm.m_bAlarmActive);
    std::filesystem::remove_all(dir);
}

TEST(SettingsPage, ChecksEverythingBeforeStoringAnything) {
    CEventListModel model;
    EventViewPageData page;
    EventViewPageInput in = PageInputFrom(model, page);
    EXPECT_EQ(in.toText, FormatViewDate(CEventListModel::kDefaultTo));
    // From 2 January after To 1 January, both enabled, with a column
    // unchecked: the interval message, and nothing changes.
    in.fromEnabled = in.toEnabled = true;
    in.fromText = "02. Jan 2026  0:00:00";
    in.toText = "01. Jan 2026  0:00:00";
    in.shown[0] = 0;
    in.classEnabled[1] = 0;
    PageApplyResult r = ApplyPageInput(in, model, page);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kIntervalMessage);
    EXPECT_EQ(model.m_columns[0].shown, 1);
    EXPECT_EQ(model.m_nClassMask, 0xFFFFFFFFu);
    EXPECT_FALSE(model.m_bFromEnabled);
    // Every column hidden, a cache out of range, a bad date: refused too.
    for (auto change : std::vector<std::function<void(EventViewPageInput&)>>{
             [](EventViewPageInput& i) {
                 for (int& s : i.shown)
                     s = 0;
             },
             [](EventViewPageInput& i) { i.cacheText = "4194304"; },
             [](EventViewPageInput& i) { i.cacheText = "0"; },
             [](EventViewPageInput& i) { i.cacheText = "x"; },
             [](EventViewPageInput& i) { i.fromText = "yesterday"; }}) {
        EventViewPageInput bad = PageInputFrom(model, page);
        change(bad);
        EXPECT_FALSE(ApplyPageInput(bad, model, page).ok);
    }
    // The same range the right way round applies and asks for a refill.
    in.fromText = "01. Jan 2026  0:00:00";
    in.toText = "02. Jan 2026  0:00:00";
    in.cacheText = "4194303";
    r = ApplyPageInput(in, model, page);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.refill && r.columns && r.cacheSize);
    EXPECT_EQ(model.m_columns[0].shown, 0);
    EXPECT_EQ(model.m_nClassMask, 0x3A0u);
    EXPECT_EQ(page.m_nCacheKb, 4194303u);
    EXPECT_TRUE(model.Passes(0, Local(2026, 1, 2, 0, 0, 0))); // To is inclusive
    EXPECT_FALSE(model.Passes(0, Local(2026, 1, 2, 0, 0, 1)));
    // Applying the same values again changes nothing.
    r = ApplyPageInput(in, model, page);
    EXPECT_TRUE(r.ok && !r.refill && !r.columns && !r.cacheSize);
}

TEST(Search, ForwardAndBackwardWithoutWrap) {
    CEventListModel m;
    // Rows after insertion, top first: 0 router-2 (Critical 600),
    // 1 switch (Warning 288), 2 router (OK 32), 3 ROUTER-9 (Unknown 96).
    for (const EventRow& r : {Row(96, 1, "ROUTER-9"), Row(32, 2, "router"), Row(288, 3, "switch"),
                              Row(600, 4, "router-2")})
        m.InsertRow(r, false);
    const DWORD ok = 32, critical = 512;
    const struct {
        const char* name;
        int options;
        DWORD mask;
        bool forward;
        bool skip;
        int start; // find position before the search
        int found; // -1: fails
    } cases[] = {
        {"ROUTER", 0, 0, true, false, -1, 0},              // prefix, any case
        {"ROUTER", kFindWholeName, 0, true, false, -1, 2}, // router-2 no longer
        {"", 0, 0, true, true, 0, 1},                      // empty name: the next row
        {"", 0, 0, true, false, 1, 1},                     // a first search keeps the start
        {"router", 0, 0, true, true, 3, -1},               // last row, skip: no wrap
        {"switch", 0, 0, false, true, 0, -1},              // first row backward: no wrap
        {"router", 0, 0, false, false, 3, 3},
        {"switch", kFindStatus, ok, true, false, -1, -1},   // 288 is Warning, not OK
        {"ROUTER-9", kFindStatus, ok, true, false, -1, -1}, // 96 is Unknown
        {"", kFindStatus, critical, true, false, 1, -1},
        {"", kFindStatus, critical | ok, true, false, 1, 2},
    };
    for (const auto& c : cases) {
        m.m_nFindPos = c.start;
        int row = -7;
        EXPECT_EQ(FindInModel(m, c.name, c.options, c.mask, c.forward, c.skip, &row), c.found >= 0)
            << c.name << " from " << c.start;
        if (c.found >= 0) {
            EXPECT_EQ(row, c.found) << c.name;
            EXPECT_EQ(m.m_nFindPos, c.found);
        }
    }
    // Without a find position the search starts at the selected row.
    m.m_nFindPos = -1;
    m.m_nSelected = 2;
    int row = -1;
    EXPECT_TRUE(FindInModel(m, "r", 0, 0, true, true, &row));
    EXPECT_EQ(row, 3);
    CEventListModel empty;
    EXPECT_FALSE(FindInModel(empty, "", 0, 0, true, false, &row));
}

TEST(Sort, AscendingByKindWithTheSelectionKept) {
    CEventListModel m;
    for (const EventRow& r :
         {Row(600, 30, "b", "zeta"), Row(32, 10, "C", "Alpha"), Row(256, 20, "a", "beta")})
        m.InsertRow(r, false);
    m.m_nSelected = 0; // "a"
    const auto order = [&] {
        std::string s;
        for (size_t i = 0; i < m.GetCount(); ++i)
            s += m.GetRow(i).source;
        return s;
    };
    m.SortByKind(3);
    EXPECT_EQ(order(), "abC");
    EXPECT_EQ(m.m_nSelected, 0);
    m.SortByKind(1);
    EXPECT_EQ(order(), "Cab");
    EXPECT_EQ(m.m_nSelected, 1);
    m.SortByKind(3);
    m.SortByKind(2); // Time sorts as Date does
    EXPECT_EQ(order(), "Cab");
    m.SortByKind(0); // Critical, OK, Warning
    EXPECT_EQ(order(), "bCa");
    m.SortByKind(4);
    EXPECT_EQ(order(), "Cab");
}

TEST(FindState, HistoryOptionsRunsAndTexts) {
    CFindState f;
    for (int i = 0; i < 22; ++i)
        EXPECT_TRUE(f.AddToHistory("name" + std::to_string(i)));
    ASSERT_EQ(f.m_history.size(), 21u);
    EXPECT_EQ(f.m_history.front(), "name21");
    EXPECT_EQ(f.m_history.back(), "name1");
    EXPECT_FALSE(f.AddToHistory("NAME5")); // there already: stays where it is
    EXPECT_FALSE(f.AddToHistory(""));
    EXPECT_EQ(f.m_history[16], "name5");

    f.m_nMode = CFindState::kModeEvents;
    f.SetOptions(true, true, true); // submaps count only in the tree
    EXPECT_EQ(f.m_nOptions, kFindWholeName | kFindStatus);
    f.m_checked[0] = f.m_checked[1] = 0;
    EXPECT_EQ(f.StatusMask(), 0x380u);
    EXPECT_FALSE(f.BeginFind(true));
    f.EndFind(true);
    EXPECT_TRUE(f.BeginFind(true));
    f.EndFind(true);
    EXPECT_FALSE(f.BeginFind(false)); // a change of direction starts again
    EXPECT_EQ(f.m_nNextCount, 0);
    EXPECT_EQ(f.NotFoundText(true, false, "x"), "Can not find the name 'x' with selected options.");
    EXPECT_EQ(f.NotFoundText(true, true, "x"), "Passed the end of the events.");
    EXPECT_EQ(f.NotFoundText(false, true, "x"), "Passed the begining of the events.");
    f.m_nMode = CFindState::kModeMap;
    EXPECT_EQ(f.NotFoundText(true, true, "x"), "Passed the end of the map.");
}

TEST(FindState, GoldenBytesAndDamagedValues) {
    CFindState f;
    f.AddToHistory("ab");
    f.AddToHistory("router");
    f.m_nOptions = kFindWholeName | kFindStatus;
    f.m_checked[1] = 0;
    std::vector<BYTE> want = Le({2});
    for (char c : std::string("\x06router\x02"
                              "ab"))
        want.push_back(static_cast<BYTE>(c));
    Append(want, Le({0x0C, 0x1D}));
    const std::vector<BYTE> bytes = f.ToBytes();
    EXPECT_EQ(bytes, want);
    CFindState g;
    g.FromBytes(bytes.data(), bytes.size());
    EXPECT_EQ(g.ToBytes(), bytes);

    // A negative count, a count beyond the bytes, a cut value: read as far
    // as it goes, defaults for the rest.
    const std::vector<std::vector<BYTE>> damaged = {
        Le({0xFFFFFFFF, 0x0C, 0x1D}),
        Le({0x7FFFFFFF, 0, 0}),
        std::vector<BYTE>(bytes.begin(), bytes.begin() + 12),
        {}};
    for (const auto& d : damaged) {
        CFindState h;
        h.FromBytes(d.data(), d.size());
        EXPECT_EQ(h.m_nOptions, 0);
        EXPECT_EQ(h.StatusMask(), 0x3E0u);
        EXPECT_LE(h.m_history.size(), 1u);
    }
}

TEST(Print, FitTextHeadingAndPages) {
    const struct {
        const char* text;
        int width;
        const char* out;
    } fits[] = {{"Message", 5, "Me..."}, {"Message", 4, "Me.."}, {"Message", 2, "Me"},
                {"Type", 8, "Type    "}, {"Type", 4, "Type"},    {"Type", -3, ""}};
    for (const auto& c : fits) {
        std::string s = c.text;
        FitText(s, c.width);
        EXPECT_EQ(s, c.out) << c.text << " " << c.width;
    }
    // 84 characters of 10 pixels less two margins: 80 per line.
    PrintLayout l;
    l.charWidth = 10;
    l.lineHeight = 20;
    l.pageWidth = 840;
    l.pageHeight = 20 * 30 + 80; // 30 lines after the margins
    l.headingLines = 4;
    EXPECT_EQ(l.CharsPerLine(), 80);
    EXPECT_EQ(l.LinesPerPage(), 30);
    const std::string h = l.HeadingLine("Tarnview Log [now]", 12);
    ASSERT_EQ(h.size(), 80u);
    EXPECT_EQ(h.substr(71), "  Page 12");

    const int R = l.RowsPerPage();
    EXPECT_EQ(R, 26);
    for (const auto& [rows, pages] :
         std::vector<std::pair<int, int>>{{0, 1}, {3, 1}, {R, 1}, {R + 1, 2}, {2 * R + 1, 3}}) {
        CEventListModel m;
        for (int i = 0; i < rows; ++i)
            m.InsertRow(Row(32, 1700000000u + static_cast<DWORD>(i), "src" + std::to_string(i)),
                        false);
        EXPECT_EQ(l.PageCount(m.GetCount()), pages) << rows;
        size_t printed = 0;
        for (int p = 1; p <= pages; ++p) {
            const PrintedPage page = LayoutPage(m, l, p);
            EXPECT_EQ(page.columnLine.size(), 80u);
            for (const std::string& line : page.rows)
                EXPECT_EQ(line.size(), 80u);
            printed += page.rows.size();
        }
        EXPECT_EQ(printed, static_cast<size_t>(rows));
        EXPECT_TRUE(LayoutPage(m, l, pages + 1).rows.empty());
        if (rows == R + 1) {
            EXPECT_EQ(LayoutPage(m, l, 2).rows.size(), 1u);
            EXPECT_EQ(LayoutPage(m, l, 2).rows[0].substr(0, 5), " OK  ");
        }
    }
    // A page too small for the heading still prints one row a page; no
    // width at all splits the line evenly.
    l.pageHeight = 20 * 3 + 80;
    EXPECT_EQ(l.RowsPerPage(), 1);
    EXPECT_EQ(l.PageCount(3), 3);
    EXPECT_EQ(ColumnCharWidths({0, 0}, 80), (std::vector<int>{40, 40}));
    EXPECT_EQ(ColumnCharWidths({50, 150}, 80), (std::vector<int>{20, 60}));
}

TEST(ViewersPage, WorkingCopyIdsLinksAndRemoval) {
    CViewersWorkingCopy w;
    ViewerRecord current{"Current", 0, 1, 0, 0, 1, "All"};
    ViewerRecord history{"History", 1, 0, 0, 0, 0, "All"};
    w.Build({current, history});
    EXPECT_EQ(w.LinkText(0), "Event manager");
    EXPECT_EQ(w.LinkIcon(0), 2);
    EXPECT_EQ(w.LinkText(1), "Current (history)");
    EXPECT_EQ(w.LinkIcon(1), 1);
    EXPECT_FALSE(w.CanRemove(0)); // History follows it
    EXPECT_TRUE(w.CanRemove(1));
    EXPECT_EQ(w.GetNextId(), 2);
    ASSERT_TRUE(w.Add("Third", 0, 1));
    EXPECT_EQ(w.Records()[2].id, 2);
    EXPECT_EQ(w.LinkIcon(1), 3);
    EXPECT_EQ(w.GetNextId(), 3);
    ASSERT_TRUE(w.Remove(2));
    EXPECT_EQ(w.LinkIcon(1), 1);
    EXPECT_TRUE(w.RemovedIds().empty()); // a new record was never made
    ASSERT_TRUE(w.Add("Fourth", 1, 0));
    EXPECT_EQ(w.Records()[2].id, 3); // the next id is not recomputed on removal
    EXPECT_FALSE(w.Add("Orphan", 0, 77));
    EXPECT_FALSE(w.Rename(0, ""));
    EXPECT_FALSE(w.Rename(0, "Current"));
    EXPECT_TRUE(w.Rename(0, "Now"));
    EXPECT_EQ(w.LinkText(1), "Now (history)");
    ASSERT_TRUE(w.Remove(1));
    EXPECT_EQ(w.RemovedIds(), std::vector<plat::WORD>{1});
    EXPECT_TRUE(w.CanRemove(0));
}

TEST(ReloadDialog, ChecksTheRangeAndGivesTheManagersRequest) {
    CEventListModel m;
    const ReloadInput start = ReloadInputFrom(m);
    EXPECT_FALSE(start.fromEnabled);
    EXPECT_FALSE(start.toEnabled);
    EXPECT_EQ(start.fromText, FormatViewDate(0));
    EXPECT_EQ(start.toText, FormatViewDate(CEventListModel::kDefaultTo));
    const std::time_t t1 = 1700000000, t2 = 1700003600;
    struct Case {
        bool from, to;
        std::string fromText, toText;
        bool ok;
        std::string error;
        DWORD wantFrom, wantTo;
    } cases[] = {
        // Both off: the whole log.
        {false, false, FormatViewDate(t1), FormatViewDate(t2), true, "", 0, 0xFFFFFFFF},
        {true, false, FormatViewDate(t1), FormatViewDate(t2), true, "", DWORD(t1), 0xFFFFFFFF},
        {true, true, FormatViewDate(t1), FormatViewDate(t2), true, "", DWORD(t1), DWORD(t2)},
        // Equal ends are a range of one second.
        {true, true, FormatViewDate(t1), FormatViewDate(t1), true, "", DWORD(t1), DWORD(t1)},
        {true, true, FormatViewDate(t2), FormatViewDate(t1), false, kIntervalMessage, 0, 0},
        // A later From is fine while To is off.
        {true, false, FormatViewDate(t2), FormatViewDate(t1), true, "", DWORD(t2), 0xFFFFFFFF},
        {true, true, "32. Jan 2024  1:00:00", FormatViewDate(t1), false,
         "The 'From' time is not a valid date (dd. MMM yyyy  H:mm:ss).", 0, 0},
        {false, true, FormatViewDate(t1), "soon", false,
         "The 'To' time is not a valid date (dd. MMM yyyy  H:mm:ss).", 0, 0},
        // An empty To has no end.
        {true, true, FormatViewDate(t1), "", true, "", DWORD(t1), 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        CEventListModel model;
        ReloadInput in = ReloadInputFrom(model);
        in.fromEnabled = c.from;
        in.toEnabled = c.to;
        in.fromText = c.fromText;
        in.toText = c.toText;
        in.classEnabled[1] = in.classEnabled[2] = in.classEnabled[3] = 0;
        const ReloadRequest r = ApplyReloadInput(in, model);
        SCOPED_TRACE(c.fromText + " / " + c.toText);
        ASSERT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.error, c.error);
        if (!c.ok) {
            // Nothing of a refused input is kept.
            EXPECT_EQ(model.m_nClassMask, 0xFFFFFFFFu);
            EXPECT_FALSE(model.m_bFromEnabled);
            continue;
        }
        EXPECT_EQ(r.from, c.wantFrom);
        EXPECT_EQ(r.to, c.wantTo);
        // OK and Critical only: the levels of the page's class mask.
        EXPECT_EQ(r.classMask, 0x220u);
        EXPECT_EQ(model.m_nClassMask, 0x220u);
        EXPECT_EQ(model.m_bFromEnabled, c.from);
        EXPECT_EQ(model.m_bToEnabled, c.to);
    }
    // A From before 1970 cannot be counted by the manager: the open end.
    CEventListModel model;
    ReloadInput in = ReloadInputFrom(model);
    in.fromEnabled = true;
    in.fromText = "01. Jan 1960  0:00:00";
    const ReloadRequest early = ApplyReloadInput(in, model);
    ASSERT_TRUE(early.ok);
    EXPECT_EQ(early.from, 0u);
}

TEST(SoundsDialog, AClassKeepsItsChoiceAndOkAppliesAllFive) {
    CEventAlarm alarm;
    alarm.m_alarms[0] = {kAlarmBeep, ""};
    CEventSoundsSession s(alarm);
    EXPECT_EQ(s.GetCurrent(), 0);
    EXPECT_TRUE(s.CanTest());
    EXPECT_FALSE(s.CanBrowse());
    // "Warning" gets a sound file; switching to "Critical" keeps it.
    s.Select(3);
    s.Store(kAlarmSound, "/tmp/warn.wav");
    EXPECT_TRUE(s.CanBrowse());
    s.Select(4);
    EXPECT_EQ(s.Shown().kind, kAlarmNone);
    EXPECT_FALSE(s.CanTest());
    s.Store(kAlarmBeep, "");
    s.Select(3);
    EXPECT_EQ(s.Shown().sound, "/tmp/warn.wav");
    // Outside the list: the entry stays; an unknown kind is none.
    s.Select(7);
    EXPECT_EQ(s.GetCurrent(), 3);
    s.Select(2);
    s.Store(9, "x");
    EXPECT_EQ(s.Shown().kind, kAlarmNone);
    // Nothing reached the alarm before OK (a Cancel keeps it as it was).
    EXPECT_EQ(alarm.m_alarms[3].kind, kAlarmNone);
    s.Commit(alarm, 5);
    EXPECT_EQ(alarm.m_alarms[0].kind, kAlarmBeep);
    EXPECT_EQ(alarm.m_alarms[3].kind, kAlarmSound);
    EXPECT_EQ(alarm.m_alarms[3].sound, "/tmp/warn.wav");
    EXPECT_EQ(alarm.m_alarms[4].kind, kAlarmBeep);
    EXPECT_EQ(alarm.m_nMinDelay, 5);
    DWORD d = 0;
    EXPECT_TRUE(ParseSoundDelay("0", d));
    EXPECT_EQ(d, 0u);
    EXPECT_TRUE(ParseSoundDelay("2147483", d));
    for (const char* bad : {"", "-1", "2147484", "1.5", "99999999999"})
        EXPECT_FALSE(ParseSoundDelay(bad, d)) << bad;
}

TEST(CreateReportDialog, PeriodsAndConsideredClasses) {
    CreateReportInput in;
    CreateReportChoice c = CheckCreateReportInput(in);
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(c.periodSeconds, 3600u);
    EXPECT_EQ(c.classMask, 0x1Fu);
    // Unknown and Informational left out: OK, Warning, Critical.
    in.considered[1] = in.considered[2] = 0;
    in.periodChoice = 1;
    c = CheckCreateReportInput(in);
    EXPECT_EQ(c.classMask, 0x19u);
    EXPECT_EQ(c.periodSeconds, 86400u);
    in.periodChoice = 2;
    for (const auto& [text, ok, seconds] : {std::tuple<const char*, bool, DWORD>{"1", true, 1},
                                            {"65000", true, 65000},
                                            {"0", false, 0},
                                            {"65001", false, 0},
                                            {"", false, 0},
                                            {"12a", false, 0}}) {
        in.customText = text;
        c = CheckCreateReportInput(in);
        EXPECT_EQ(c.ok, ok) << text;
        if (ok)
            EXPECT_EQ(c.periodSeconds, seconds);
        else
            EXPECT_EQ(c.error, "Please enter an integer between 1 and 65000.");
    }
}
