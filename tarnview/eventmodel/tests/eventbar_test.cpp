// Record 44: its bytes, damaged records, and loading into a bar whose
// AddViewer refuses some entries.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "eventbarrecord.h"
#include "eventmodel.h"

using namespace shell;
using plat::BYTE;
using plat::WORD;

namespace {

// Joins the parts in order, so an expected record can be spelled out field by field, independently
// of the encoder under test.
std::vector<BYTE> Bytes(std::initializer_list<std::vector<BYTE>> parts) {
    std::vector<BYTE> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// Lowest byte first by shifting, whatever the host's byte order: 0x7A7141F0 becomes F0 41 71 7A.
std::vector<BYTE> I32(uint32_t v) {
    return {BYTE(v), BYTE(v >> 8), BYTE(v >> 16), BYTE(v >> 24)};
}
std::vector<BYTE> U16(uint16_t v) {
    return {BYTE(v), BYTE(v >> 8)};
}
// One length byte, then the characters without a terminator; an empty string is a single 0 byte.
// This form suits the short names used here, since a length must fit in that byte.
std::vector<BYTE> Str(const std::string& s) {
    std::vector<BYTE> out(s.size() + 1);
    out[0] = BYTE(s.size());
    for (size_t i = 0; i < s.size(); ++i)
        out[i + 1] = BYTE(s[i]);
    return out;
}
// A settings record with every value at its default.
std::vector<BYTE> DefaultSettings() {
    // The sizes add up to 93 bytes: 40 for five column pairs, 24 for six numbers, 25 for five
    // alarms with empty sounds, and 4 for the delay.
    std::vector<BYTE> out;
    for (int k = 0; k < 5; ++k)
        out = Bytes({out, I32(1), I32(50)});
    out = Bytes({out, I32(0xFFFFFFFF), I32(64), I32(0), I32(0), I32(0x7A7141F0), I32(0)});
    for (int k = 0; k < 5; ++k)
        out = Bytes({out, I32(0), Str("")});
    return Bytes({out, I32(2)});
}

// A bar with AddViewer's refusals; it records what it was asked.
class FakeBar : public IEventBarLoader {
public:
    int AddViewer(const std::string& name, int connected, WORD sourceId, WORD id) override {
        // Refuses an id already taken and a history viewer whose source has not been added yet, so
        // the order of the entries matters. A refusal records nothing.
        if (names.count(id) != 0 || (!connected && names.count(sourceId) == 0))
            return 0;
        names[id] = name;
        tabs.push_back(id);
        return 1;
    }
    void ApplyViewerSettings(WORD id, const CViewerSettings& s) override {
        // Fails the test if settings arrive for a viewer that was refused.
        ASSERT_EQ(names.count(id), 1u);
        cacheKb[id] = s.cacheKb;
    }
    int GetTabCount() override { return static_cast<int>(tabs.size()); }
    void ActivateTab(int tab) override { active = tab; }
    void ShowBar(bool show) override { shown = show ? 1 : 0; }

    std::map<WORD, std::string> names;
    std::vector<WORD> tabs;
    std::map<WORD, plat::DWORD> cacheKb;
    // -1 means that the loader did not call the method, which 0, a valid tab or a hidden bar,
    // could not show.
    int active = -1;
    int shown = -1;
};

CEventBarEntry Entry(WORD id, const char* name, int connected, WORD source, plat::DWORD kb) {
    CEventBarEntry e;
    e.id = id;
    e.name = name;
    e.connected = connected;
    e.sourceId = source;
    e.settings.cacheKb = kb;
    return e;
}

} // namespace

TEST(EventBarRecord, TheDefaultViewersGiveTheseBytes) {
    CEventBarRecord r;
    r.entries = {Entry(0, "Current", 1, 0, 64), Entry(1, "History", 0, 0, 64)};
    r.activeTab = 0;
    r.visible = 1;
    const auto want =
        Bytes({I32(2), U16(0), Str("Current"), I32(1), U16(0), DefaultSettings(), U16(1),
               Str("History"), I32(0), U16(0), DefaultSettings(), I32(0), I32(1)});
    EXPECT_EQ(EncodeEventBarRecord(r), want);
    // Ties the loader's minimum size to the hand-written bytes: empty sound names make this the
    // shortest settings record.
    EXPECT_EQ(DefaultSettings().size(), CViewerSettings::kMinBytes);
    CEventBarRecord back;
    ASSERT_TRUE(DecodeEventBarRecord(want.data(), want.size(), back));
    ASSERT_EQ(back.entries.size(), 2u);
    EXPECT_EQ(back.entries[1].name, "History");
    EXPECT_EQ(back.entries[1].settings.toTime, 0x7A7141F0u);
    // Encoding the decoded record again covers the fields that are not compared one by one above.
    EXPECT_EQ(EncodeEventBarRecord(back), want);
}

TEST(EventBarRecord, SettingsRoundTripThroughTheModel) {
    CEventListModel m;
    m.m_columns[0].shown = 0;
    m.m_columns[4].width = 321;
    // 0x220 is 0x200 plus 0x20, the bits of classes 4 and 0.
    m.m_nClassMask = 0x220;
    // The upper limit itself: 4,194,303 KB is 4,294,966,272 bytes, just under 2^32.
    ASSERT_TRUE(m.SetCacheMaxKb(4194303));
    m.m_bFromEnabled = true;
    m.m_tFrom = 1700000000;
    m.m_bToEnabled = true;
    m.m_tTo = 1800000000;
    CViewerSettings s;
    s.FromModel(m);
    // A fresh model, so that changed values can have come only through the settings record.
    CEventListModel n;
    s.ApplyTo(n);
    EXPECT_EQ(n.m_columns[0].shown, 0);
    EXPECT_EQ(n.m_columns[4].width, 321);
    EXPECT_EQ(n.m_nClassMask, 0x220u);
    EXPECT_EQ(n.GetCacheMaxKb(), 4194303u);
    EXPECT_TRUE(n.m_bFromEnabled && n.m_bToEnabled);
    EXPECT_EQ(n.m_tFrom, 1700000000);
    EXPECT_EQ(n.m_tTo, 1800000000);
}

TEST(EventBarRecord, StoredValuesOutOfRangeAreBroughtIn) {
    const struct {
        const char* what;
        plat::DWORD cacheKb, toTime;
        plat::LONG width;
        plat::DWORD wantKb;
        std::time_t wantTo;
        int wantWidth;
    } cases[] = {
        {"0 KB keeps the default", 0, 100, 10, 64, 100, 10},
        {"4,194,304 KB would be 0 bytes", 4194304, 100, 10, 64, 100, 10},
        {"the largest size", 4194303, 100, 10, 4194303, 100, 10},
        {"To 0xFFFFFFFF is no end, not 1969", 1, 0xFFFFFFFF, 10, 1, CEventListModel::kNoEnd, 10},
        {"a To before 1970 as signed", 1, 0x80000000, 10, 1, CEventListModel::kNoEnd, 10},
        {"a negative width", 1, 5, -7, 1, 5, 0},
    };
    // A new model per case starts from the defaults, which is why a refused cache size is expected
    // to read 64.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CViewerSettings s;
        s.cacheKb = c.cacheKb;
        s.toTime = c.toTime;
        s.columns[2].width = c.width;
        CEventListModel m;
        s.ApplyTo(m);
        EXPECT_EQ(m.GetCacheMaxKb(), c.wantKb);
        EXPECT_EQ(m.m_tTo, c.wantTo);
        EXPECT_EQ(m.m_columns[2].width, c.wantWidth);
    }
    // An event after 2038 passes a To stored as "no end".
    CViewerSettings s;
    // The limit has to be enabled, or the checks below would not show how the stored To is
    // treated.
    s.toEnabled = 1;
    s.toTime = 0xFFFFFFFF;
    CEventListModel m;
    s.ApplyTo(m);
    EXPECT_TRUE(m.Passes(0, 0x7FFFFFFF));
    // Four times 0x7FFFFFFF is 8,589,934,588, beyond 32 bits, so the comparison must not be done
    // in a 32-bit type.
    EXPECT_TRUE(m.Passes(0, std::time_t{0x7FFFFFFF} * 4));
    // And stores back as 0xFFFFFFFF.
    CViewerSettings again;
    again.FromModel(m);
    EXPECT_EQ(again.toTime, 0xFFFFFFFFu);
}

TEST(EventBarRecord, DamagedRecords) {
    CEventBarRecord r;
    r.entries = {Entry(0, "Current", 1, 0, 64), Entry(1, "History", 0, 0, 64)};
    r.visible = 1;
    const auto good = EncodeEventBarRecord(r);
    // Count 4, id 2, name 8 (a length byte and "Current"), connected 4, source 2 and settings 93:
    // the first entry ends at byte 113.
    const size_t oneEntry = 4 + 2 + 8 + 4 + 2 + CViewerSettings::kMinBytes;
    // The smallest entry takes 102 bytes: 9 for its own fields with an empty name, and 93 for
    // settings. Cut at 118 bytes, the record has 114 after the count, too few for two entries, and
    // none is expected. The full record has 230 bytes; without the last 10, 216 remain after the
    // count, enough for the minimum of 204, so the first entry is read and the second fails.
    const struct {
        const char* what;
        std::vector<BYTE> bytes;
        size_t entries;
    } cases[] = {
        {"empty", {}, 0},
        {"a negative count", Bytes({I32(0xFFFFFFFF), I32(0), I32(1)}), 0},
        {"a count of 2^31 - 1 in 12 bytes", Bytes({I32(0x7FFFFFFF), I32(0), I32(1)}), 0},
        {"a count one more than the bytes hold",
         Bytes({I32(3), std::vector<BYTE>(good.begin() + 4, good.end())}), 0},
        {"cut where two entries cannot fit",
         std::vector<BYTE>(good.begin(), good.begin() + oneEntry + 5), 0},
        {"cut inside the second entry's settings", std::vector<BYTE>(good.begin(), good.end() - 10),
         1},
        {"cut before the active tab", std::vector<BYTE>(good.begin(), good.end() - 8), 2},
        {"cut inside the visibility", std::vector<BYTE>(good.begin(), good.end() - 1), 2},
        {"a name longer than the record",
         Bytes({I32(1),
                U16(0),
                {0xFF, 0xFF, 0xFF},
                I32(0x7FFFFFFF),
                std::vector<BYTE>(CViewerSettings::kMinBytes + 8, 0)}),
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CEventBarRecord got;
        // A false result does not mean an empty one: entries read in full before the damage stay
        // in got.
        EXPECT_FALSE(DecodeEventBarRecord(c.bytes.data(), c.bytes.size(), got));
        EXPECT_FALSE(got.complete);
        EXPECT_EQ(got.entries.size(), c.entries);
        // What was read loads; the tab and the visibility are left alone.
        FakeBar bar;
        EXPECT_EQ(LoadEventBarRecord(got, bar), static_cast<int>(c.entries));
        EXPECT_EQ(bar.active, -1);
        EXPECT_EQ(bar.shown, -1);
    }
    // Count 0: an empty bar whose visibility still applies.
    const auto none = Bytes({I32(0), I32(5), I32(0)});
    CEventBarRecord got;
    // Tab 5 is stored but there are no tabs, so none is activated, while the stored visibility 0
    // does reach ShowBar.
    ASSERT_TRUE(DecodeEventBarRecord(none.data(), none.size(), got));
    FakeBar bar;
    EXPECT_EQ(LoadEventBarRecord(got, bar), 0);
    EXPECT_EQ(bar.active, -1);
    EXPECT_EQ(bar.shown, 0);
}

TEST(EventBarRecord, RefusedEntriesDropTheirSettingsAndTheTabIsClamped) {
    CEventBarRecord r;
    r.entries = {
        Entry(0, "Current", 1, 0, 100),        Entry(0, "Duplicate id", 1, 0, 200), // refused
        Entry(2, "Follows nobody", 0, 9, 300), // refused: no viewer 9
        Entry(1, "History", 0, 0, 400),        Entry(3, "Follows History", 0, 1, 500),
    };
    // Three of the five entries are accepted, so valid tabs run from 0 to 2. Stored 4 would fit
    // the five entries but not the three tabs and is brought down to 2; -3 is brought up to 0.
    r.visible = 1;
    const struct {
        plat::LONG stored;
        int activated;
    } tabs[] = {{0, 0}, {2, 2}, {4, 2}, {7, 2}, {-3, 0}};
    for (const auto& t : tabs) {
        SCOPED_TRACE(t.stored);
        r.activeTab = t.stored;
        const auto bytes = EncodeEventBarRecord(r);
        CEventBarRecord got;
        ASSERT_TRUE(DecodeEventBarRecord(bytes.data(), bytes.size(), got));
        FakeBar bar;
        EXPECT_EQ(LoadEventBarRecord(got, bar), 3);
        // The accepted viewers keep the entries' order. Viewer 3 loads because its source, viewer
        // 1, stands before it.
        EXPECT_EQ(bar.tabs, (std::vector<WORD>{0, 1, 3}));
        // The duplicate entry must not rename the viewer that already holds id 0.
        EXPECT_EQ(bar.names[0], "Current");
        // Each viewer got its own entry's settings, none a refused one's.
        EXPECT_EQ(bar.cacheKb, (std::map<WORD, plat::DWORD>{{0, 100}, {1, 400}, {3, 500}}));
        EXPECT_EQ(bar.active, t.activated);
        EXPECT_EQ(bar.shown, 1);
    }
}
