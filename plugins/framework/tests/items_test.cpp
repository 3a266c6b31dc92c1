// Property items from descriptor rows, and the "Poll settings" and "Poll
// statistics" groups.
#include <cstdlib>
#include <memory>

#include "fixture.h"

using namespace plat;

extern "C" {
BOOL BrxActivateObject(void* object, unsigned cookie);
BOOL BrxSetObjectProperty(void* object, CProperty* item, CValue* value);
int BrxGetLastError();
}

namespace {

// Builds one item per descriptor row and checks it against the text at the same index in texts, so
// the two arrays must stay in step.
TEST(PropertyItem, FromEachKindOfRow) {
    static const BYTE bytes[] = {1, 2, 3};
    static const DWORD oid[] = {1, 3, 6, 1};
    static const BYTE address[] = {10, 0, 0, 7};
    const BrxItemRow rows[] = {
        {11, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_INT, 0xFFFFFFFF, 0, 0, nullptr},
        {12, 23, 23, 0, 1, 128, 5, PROP_SYNTAX_INT64, 0xFFFFFFFE, 0, 0, nullptr},
        {13, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_UINT32, 0xFFFFFFFF, 0, 0, nullptr},
        {14, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_UINT64, 7, 0, 0, nullptr},
        {15, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_BOOLEAN, 1, 0, 0, nullptr},
        {16, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_BINARY, 0, 0, 3, bytes},
        {17, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, 0, "text"},
        {18, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(33)},
        {19, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_OCTETS, 0, 0, -1, BrxTextId(999)},
        {20, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_IPADDR, 0, 0, 4, address},
        {21, 23, 23, 0, 2, 0, 0, PROP_SYNTAX_OID, 0, 0, 16, oid},
        {22, 999, 999, 0, 0, 0, 0, 10, 0, 0, 0, nullptr},
    };
    // The two nulls differ: at index 5 the binary value's syntax is checked but not its text,
    // while at index 11 the item must hold no value at all.
    const char* texts[] = {"-1",   "-2",           "4294967295",    "7",        "True",    nullptr,
                           "text", "Not assigned", kBrxMissingName, "10.0.0.7", "1.3.6.1", nullptr};
    RegisterTestStrings();
    for (DWORD i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        std::unique_ptr<CProperty> item(new CProperty(nullptr));
        // The first row gets an index wider than 16 bits to show that only the low 16 count:
        // 0x1FFFF is cut to 0xFFFF and gives id 0x1FFFF, while index 4 gives 0x10004.
        const DWORD index = i == 0 ? 0x1FFFF : i;
        ASSERT_TRUE(CreatePropertyItem(item.get(), rows[i], index)) << i;
        EXPECT_EQ(item->GetId(), 0x10000 + (index & 0xFFFF)) << i;
        EXPECT_EQ(item->GetFlags(), rows[i].flags) << i;
        DWORD_PTR key = 0;
        item->GetPropertyLong(2, key);
        EXPECT_EQ(key, rows[i].key) << i;
        char* name = nullptr;
        ASSERT_TRUE(item->GetName(name));
        // Name id 999 is not found in the string table, so the last row falls back to
        // kBrxMissingName; the text of row 8 does the same through BrxTextId(999).
        EXPECT_STREQ(name, i == 11 ? kBrxMissingName : "Address") << i;
        CProperty::FreeDescriptor(name);
        // Syntax 10 in the last row yields no value, yet creating the item still succeeds and its
        // id, flags, key and name are set.
        if (texts[i] == nullptr && i == 11) {
            EXPECT_FALSE(item->IsValueSet());
            continue;
        }
        EXPECT_EQ(item->GetValueSyntax(), static_cast<int>(rows[i].syntax)) << i;
        if (texts[i] != nullptr) {
            char* text = nullptr;
            // Text, address and OID values are read without a format. The others get a 64-bit one,
            // so the same stored 0xFFFFFFFF reads as -1 for PROP_SYNTAX_INT and as 4294967295 for
            // PROP_SYNTAX_UINT32.
            ASSERT_TRUE(item->GetValueAsString(text, rows[i].syntax == PROP_SYNTAX_OID ||
                                                             rows[i].syntax == PROP_SYNTAX_IPADDR ||
                                                             rows[i].syntax == PROP_SYNTAX_OCTETS
                                                         ? nullptr
                                                         : "%I64i"))
                << i;
            EXPECT_STREQ(text, texts[i]) << i;
            CProperty::FreeDescriptor(text);
        }
    }
    std::unique_ptr<CProperty> levels(new CProperty(nullptr));
    // Row 1 is the one with nonzero levels, 128 and 5, which must land in the hidden and read-only
    // fields without being mixed up.
    ASSERT_TRUE(CreatePropertyItem(levels.get(), rows[1], 1));
    EXPECT_EQ(levels->GetHidden(), 128u);
    EXPECT_EQ(levels->GetReadOnly(), 5u);
}

// Runs each test on one TestDevice made through BrxCreateObject. Writes mostly go through the
// entry points with the handle, while results are read straight from the device and its two
// groups.
class GroupTest : public FrameworkTest {
protected:
    void SetUp() override {
        // The statistics print local times, so the zone is fixed before anything is formatted;
        // otherwise the expected texts would depend on the machine.
        setenv("TZ", "UTC", 1);
        tzset();
        FrameworkTest::SetUp();
        Start([](TestModule& m) {
            return m.AddObjectType(new TestType([] { return new TestDevice; }));
        });
        handle = Create();
        // This cast relies on the handle being the very pointer the TestType factory returned. The
        // group pointers below refer to parts of the device and are not owned here.
        device = static_cast<TestDevice*>(handle);
        settings = &device->GetPollSettings();
        statistics = &device->GetPollStatistics();
        BrxSetItemText(device->GetItem(0), "10.1.2.3");
    }
    void Activate() {
        // Activation sends the first query, so tests that call this start with one send already
        // counted. Its notifications are drained away.
        ASSERT_TRUE(BrxActivateObject(handle, 0x10001));
        Drain();
    }
    CProperty* Setting(DWORD i) { return settings->GetItem(i); }
    CProperty* Statistic(DWORD i) { return statistics->GetItem(i); }
    // The summary is the text of the group's own node, not of one of its items.
    std::string Summary(CPropertyGroup* g) { return Text(g->GetNode()); }

    void* handle = nullptr;
    TestDevice* device = nullptr;
    CPollSettings* settings = nullptr;
    CPollStatistics* statistics = nullptr;
};

TEST_F(GroupTest, PollSettingsItemsAndSummary) {
    const struct {
        DWORD key;
        const char* name;
        int syntax;
        const char* value;
    } want[] = {{0x800000C8, "Polling enabled", PROP_SYNTAX_BOOLEAN, "True"},
                {0x800000C9, "Polling interval", PROP_SYNTAX_UINT32, "60"},
                {0x800000CA, "Polling retries", PROP_SYNTAX_UINT32, "2"}};
    for (DWORD i = 0; i < 3; ++i) {
        CProperty* item = Setting(i);
        char* name = nullptr;
        ASSERT_TRUE(item->GetName(name));
        EXPECT_STREQ(name, want[i].name);
        CProperty::FreeDescriptor(name);
        DWORD_PTR key = 0;
        item->GetPropertyLong(2, key);
        EXPECT_EQ(key, want[i].key);
        EXPECT_EQ(item->GetFlags(), 2u);
        EXPECT_EQ(item->GetValueSyntax(), want[i].syntax);
        char* value = nullptr;
        item->GetValueAsString(value, "%d");
        EXPECT_STREQ(value, want[i].value);
        CProperty::FreeDescriptor(value);
    }
    // The summary lists the three values in item order, and a change made through the entry point
    // must show up in it at once.
    Activate();
    EXPECT_EQ(Summary(settings), "[True, 60, 2]");
    EXPECT_TRUE(SetBool(handle, Setting(0), false));
    EXPECT_EQ(Summary(settings), "[False, 60, 2]");
}

// Traces one timer: the interval becomes 30 s at 20 s, so the next query is due at 50 s. The zero
// is written at 30 s, and running 20 s more reaches exactly 50 s. Had the zero restarted the
// timer, the query would not come until 60 s.
TEST_F(GroupTest, ANewIntervalReschedulesWithoutAQuery) {
    Activate();
    EXPECT_EQ(device->sends, 1);
    EXPECT_EQ(device->GetPollInterval(), 60000u);
    Run(20000);
    ASSERT_TRUE(SetUInt(handle, Setting(1), 30));
    EXPECT_EQ(device->GetPollInterval(), 30000u);
    EXPECT_EQ(device->sends, 1); // no query at once
    EXPECT_EQ(Summary(settings), "[True, 30, 2]");
    // An interval of 0 leaves the running timer; the same value again
    // changes nothing.
    Run(10000);
    ASSERT_TRUE(SetUInt(handle, Setting(1), 0));
    ASSERT_TRUE(SetUInt(handle, Setting(1), 0));
    EXPECT_EQ(UInt(Setting(1)), 0u);
    EXPECT_EQ(device->GetPollInterval(), 30000u);
    Run(20000);
    EXPECT_EQ(device->sends, 2); // 30 s after the change, not after the 0
    // Disabled: the timer stops.
    ASSERT_TRUE(SetBool(handle, Setting(0), false));
    EXPECT_EQ(device->GetPollInterval(), 0u);
    // A new interval must not start the timer again while polling is off.
    ASSERT_TRUE(SetUInt(handle, Setting(1), 45));
    EXPECT_EQ(device->GetPollInterval(), 0u);
    EXPECT_EQ(Timers()->GetCount(), 0u);
    // Seconds beyond 32 bits of milliseconds stay the longest interval.
    EXPECT_EQ(CPollSettings::IntervalToMs(4294968), 0xFFFFFFFFu);
    // 4294967 s is the last whole second that fits: times 1000 it is 4294967000, under the limit
    // of 4294967295. One second more would be 4294968000, so it is capped instead of wrapping to a
    // very short interval.
    EXPECT_EQ(CPollSettings::IntervalToMs(4294967), 4294967000u);
}

// The item and summary take the 0, but the working retry count and the retries left keep the last
// nonzero setting, here 5.
TEST_F(GroupTest, RetriesOfZeroAreShownButNotUsed) {
    Activate();
    ASSERT_TRUE(SetUInt(handle, Setting(2), 5));
    EXPECT_EQ(settings->GetRetryCount(), 5u);
    EXPECT_EQ(settings->GetRetriesLeft(), 5);
    ASSERT_TRUE(SetUInt(handle, Setting(2), 0));
    EXPECT_EQ(UInt(Setting(2)), 0u);
    EXPECT_EQ(Summary(settings), "[True, 60, 0]");
    EXPECT_EQ(settings->GetRetryCount(), 5u);
    EXPECT_EQ(settings->GetRetriesLeft(), 5);
}

TEST_F(GroupTest, SettingsRefuseOtherSyntaxesAndUnknownKeys) {
    Activate();
    // The wrong syntax: accepted, nothing changes.
    EXPECT_TRUE(SetText(handle, Setting(1), "30"));
    // The reverse mismatch, a number written to the boolean item. The call reports success here
    // too, so a caller learns only by reading the item that nothing changed.
    EXPECT_TRUE(SetUInt(handle, Setting(0), 0));
    EXPECT_EQ(UInt(Setting(1)), 60u);
    EXPECT_TRUE(settings->IsEnabled());
    EXPECT_EQ(device->GetPollInterval(), 60000u);
    // A statistics item other than the reset only shows: refused.
    EXPECT_FALSE(SetUInt(handle, Statistic(CPollStatistics::kQueriesSent), 9));
    EXPECT_EQ(BrxGetLastError(), BRX_ERROR_BAD_ITEM);
    // Still 1, the query sent by activation, so the refused 9 was not stored.
    EXPECT_EQ(UInt(Statistic(CPollStatistics::kQueriesSent)), 1u);
}

TEST_F(GroupTest, StatisticsCountQueriesAnswersAndDelays) {
    Activate(); // one query went out
    const char* names[] = {"Reset statistics",    "Last contacted",
                           "Queries sent",        "Responses received",
                           "Responsability [%]",  "Queries sent since last response",
                           "Last response delay", "Average response delay"};
    for (DWORD i = 0; i < 8; ++i) {
        char* name = nullptr;
        ASSERT_TRUE(Statistic(i)->GetName(name));
        EXPECT_STREQ(name, names[i]);
        CProperty::FreeDescriptor(name);
        // Only the reset item carries flag value 2, the same as the poll settings; the seven that
        // just show carry 1.
        EXPECT_EQ(Statistic(i)->GetFlags(), i == 0 ? 2u : 1u);
    }
    // The fake clock starts at 1700000000, which is 22:13:20 UTC on 14 November 2023.
    EXPECT_EQ(Text(Statistic(0)), "Last reset at: 11/14/23 22:13:20");
    // Before any answer the contact time reads as a plain 0 and not as a date.
    EXPECT_EQ(Text(Statistic(1)), "0");
    EXPECT_EQ(Text(Statistic(4)), "0.00 %");

    // Answers after 10, 30 and 20 ms; a fourth query goes unanswered.
    const struct {
        ULONGLONG delay;
        const char* last;
        const char* average;
    } answers[] = {{10, "10 ms", "10.00 ms"}, {30, "30 ms", "20.00 ms"}, {20, "20 ms", "20.00 ms"}};
    for (size_t i = 0; i < 3; ++i) {
        // The first answer belongs to the query activation sent, so a new query is recorded only
        // from the second round on. The averages are 10/1, (10 + 30)/2 and (10 + 30 + 20)/3.
        if (i > 0)
            statistics->QuerySent();
        clock.Advance(answers[i].delay);
        statistics->ResponseReceived();
        EXPECT_EQ(Text(Statistic(6)), answers[i].last);
        EXPECT_EQ(Text(Statistic(7)), answers[i].average);
    }
    // The three delays add up to 60 ms, less than a second, so the wall clock still shows its
    // starting time.
    EXPECT_EQ(Text(Statistic(1)), "11/14/23 22:13:20");
    statistics->QuerySent();
    EXPECT_EQ(UInt(Statistic(2)), 4u);
    EXPECT_EQ(UInt(Statistic(3)), 3u);
    // Three answers to four queries make 75 percent, and the one query since the last answer is
    // the unanswered fourth.
    EXPECT_EQ(Text(Statistic(4)), "75.00 %");
    EXPECT_EQ(UInt(Statistic(5)), 1u);
    EXPECT_EQ(Summary(statistics), "[75.00 %, 20.00 ms]");

    // Any value written to "Reset statistics" starts them over.
    clock.now += 3600;
    // Just the wall clock was moved, by an hour, so the new reset time reads 23:13:20 while the
    // tick and performance counters stand still.
    ASSERT_TRUE(SetUInt(handle, Statistic(0), 1));
    EXPECT_EQ(Text(Statistic(0)), "Last reset at: 11/14/23 23:13:20");
    EXPECT_EQ(Text(Statistic(1)), "0");
    for (DWORD i : {2u, 3u, 5u})
        EXPECT_EQ(UInt(Statistic(i)), 0u);
    EXPECT_EQ(Text(Statistic(4)), "0.00 %");
    EXPECT_EQ(Text(Statistic(6)), "0 ms");
    EXPECT_EQ(Text(Statistic(7)), "0.00 ms");
    EXPECT_EQ(Summary(statistics), "[0.00 %, 0.00 ms]");
}

TEST_F(GroupTest, DelaysNeedAQueryAndAUsableCounter) {
    Activate();
    // An answer with no query since the reset measures nothing.
    statistics->Reset();
    // Half a second passes, so a delay wrongly measured without a query would show up as something
    // other than 0 ms.
    clock.Advance(500);
    statistics->ResponseReceived();
    EXPECT_EQ(Text(Statistic(6)), "0 ms");
    // One answer and no queries leave nothing to divide by; the text is then "0 %", unlike the
    // "0.00 %" shown after a reset.
    EXPECT_EQ(Text(Statistic(4)), "0 %");
    // A counter slower than 1000 per second: the tick counts instead.
    clock.frequency = 999;
    statistics->Reset();
    statistics->QuerySent();
    // At a frequency of 999 the fake counter does not move at all, since 999 / 1000 is 0 in whole
    // numbers. The 40 ms can therefore come only from the tick count.
    clock.Advance(40);
    statistics->ResponseReceived();
    EXPECT_EQ(Text(Statistic(6)), "40 ms");
}

} // namespace
