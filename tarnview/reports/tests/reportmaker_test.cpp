/*
 * Tests the path from a status event to a finished report: an event's code picks a class, its time
 * picks a bucket in one or more period counters, and a template turns the counts into a subject
 * and text. Periods must be set before events are added, and a report reads whatever the counters
 * hold at that moment. The larger tests compute their expected result separately, from
 * single-event counters or plain string replacement, and compare it with the output of one
 * long-lived counter or maker.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/event.h"
#include "reports/reportmaker.h"
#include "reports_test_util.h"

using plat::DWORD;
using reports::CEventReportMaker;
using reports::CPeriodCounter;
using reportstest::kStart;

namespace {

class ReportMakerTest : public reportstest::ReportsTest {};

// The low ten bits must equal one of the five levels; bits above them are ignored and anything
// else falls into class 1. So 0x400 | 512 is still class 4, while 96 (32 + 64) and 1023 are
// mixtures and give 1.
TEST(ReportClassIndexTest, ExactLevelsOnly) {
    struct {
        DWORD code;
        int index;
    } cases[] = {{32, 0},  {64, 1},  {0, 1},    {96, 1},           {128, 2},        {256, 3},
                 {300, 1}, {512, 4}, {1023, 1}, {0x10000 | 32, 0}, {0x400 | 512, 4}};
    for (const auto& c : cases)
        EXPECT_EQ(reports::ReportClassIndex(c.code), c.index) << c.code;
}

// Where one event lands: bucket and bucket count afterwards.
struct BucketCase {
    const char* what;
    bool fixed;
    // A fixed counter keeps this count; a growing one starts with it and adds buckets in steps of
    // ten.
    DWORD count, length;
    long long offset; // event time - start
    DWORD bucket, countAfter;
};

// A fixed counter puts times outside its range, early or late, into its last bucket. A growing one
// puts early times into bucket 0 and extends itself for late ones: offset 1500 at 60 s is bucket
// 25, so 10 buckets become 30. Growth stops at 1000000 buckets, and later times share the last
// one.
TEST(PeriodCounterTest, BucketBorders) {
    const BucketCase cases[] = {
        {"day, 59:59 in", true, 24, 3600, 3599, 0, 24},
        {"day, next hour", true, 24, 3600, 3600, 1, 24},
        {"day, 30 h later", true, 24, 3600, 30 * 3600, 23, 24},
        {"day, exactly at end", true, 24, 3600, 86400, 23, 24},
        {"day, clock set back", true, 24, 3600, -60, 23, 24},
        {"week, day 6", true, 7, 86400, 6 * 86400 + 5, 6, 7},
        {"month, day 29", true, 30, 86400, 29 * 86400, 29, 30},
        {"custom, before start", false, 10, 60, -3600, 0, 10},
        {"custom, bucket 9", false, 10, 60, 599, 9, 10},
        {"custom, bucket 10 grows a step", false, 10, 60, 600, 10, 20},
        {"custom, bucket 25 grows two steps", false, 10, 60, 25 * 60, 25, 30},
        {"custom, beyond the cap", false, 10, 1, 2000000000LL, 999999, 1000000},
    };
    for (const BucketCase& c : cases) {
        // The three-argument constructor makes a fixed counter; the fourth argument, here the step
        // of 10, makes it grow.
        std::unique_ptr<CPeriodCounter> p(c.fixed
                                              ? new CPeriodCounter(kStart, c.count, c.length)
                                              : new CPeriodCounter(kStart, c.count, 10, c.length));
        p->Add(2, DWORD(kStart + c.offset));
        ASSERT_EQ(p->BucketCount(), c.countAfter) << c.what;
        EXPECT_EQ(p->Count(c.bucket, 2), 1u) << c.what;
        // Growth has to move the end too: 20 buckets of 60 s end 1200 s after the start, not 600.
        EXPECT_EQ(p->End(), kStart + p->BucketCount() * c.length) << c.what;
        DWORD total = 0;
        for (DWORD k = 0; k < p->BucketCount(); ++k)
            for (int i = 0; i < reports::kEventClassCount; ++i)
                total += p->Count(k, i);
        // Summing over the whole table shows that the event was counted once and left no second
        // trace in another bucket or class.
        EXPECT_EQ(total, 1u) << c.what;
    }
}

// Events in and out of time order, set back and before the start land where
// each one alone would: the bucket remembered from the previous event never
// changes the outcome.
TEST(PeriodCounterTest, SequencesMatchSingleEvents) {
    const std::vector<long long> times = {0,       5,     3599,  3600,  3601,  7300,  7199,
                                          -60,     7300,  86400, 599,   600,   -1,    0,
                                          1500,    1499,  1500,  61,    59,    60,    -3600,
                                          25 * 60, 82799, 82800, 86399, 86400, 86401, 172800};
    struct Shape {
        bool fixed;
        DWORD count, length;
    } shapes[] = {{true, 24, 3600}, {true, 7, 86400}, {false, 10, 60}, {false, 10, 1}};
    for (const Shape& sh : shapes) {
        auto make = [&] {
            return std::unique_ptr<CPeriodCounter>(
                sh.fixed ? new CPeriodCounter(kStart, sh.count, sh.length)
                         : new CPeriodCounter(kStart, sh.count, 10, sh.length));
        };
        std::unique_ptr<CPeriodCounter> all = make();
        std::vector<DWORD> expected;
        for (size_t i = 0; i < times.size(); ++i) {
            const DWORD t = DWORD(kStart + times[i]);
            // The class cycles with the position, so two events swapped between buckets show up
            // even when the bucket totals agree.
            all->Add(int(i % 5), t);
            // A fresh counter has no earlier event to remember, so the bucket it picks serves as
            // the reference for this time.
            std::unique_ptr<CPeriodCounter> one = make();
            one->Add(0, t);
            for (DWORD k = 0; k < one->BucketCount(); ++k)
                if (one->Count(k, 0) == 1)
                    expected.push_back(k);
        }
        // Holds only if each lone event filled exactly one bucket; otherwise expected[i] would no
        // longer belong to times[i] below.
        ASSERT_EQ(expected.size(), times.size());
        // Flat table indexed by bucket * 5 + class. With 24 hourly buckets, times[3] = 3600 is
        // class 3 in bucket 1 and lands in element 8.
        std::vector<DWORD> want(size_t(all->BucketCount()) * 5, 0);
        for (size_t i = 0; i < times.size(); ++i)
            ++want[size_t(expected[i]) * 5 + i % 5];
        for (DWORD k = 0; k < all->BucketCount(); ++k)
            for (int c = 0; c < 5; ++c)
                EXPECT_EQ(all->Count(k, c), want[size_t(k) * 5 + size_t(c)])
                    << sh.count << "x" << sh.length << " bucket " << k << " class " << c;
    }
}

// With buckets of more than half the 32-bit time, an event before the
// remembered bucket must not pass for one in it or the next.
TEST(PeriodCounterTest, EventBeforeAVeryLongBucket) {
    // Bucket 1 starts at 3000001000. Seen from there, 2000 is an unsigned distance of 1294968296,
    // less than the bucket length, so a check by distance alone would wrongly keep it in bucket 1.
    // It belongs in bucket 0.
    CPeriodCounter p(1000, 10, 10, 3000000000u);
    p.Add(0, 3500000000u);
    p.Add(1, 2000);
    EXPECT_EQ(p.Count(1, 0), 1u);
    EXPECT_EQ(p.Count(0, 1), 1u);
    EXPECT_EQ(p.Count(1, 1), 0u);
}

// A custom report of many thousand rows (written a chunk at a time) holds
// every row in order with its counts.
TEST(ReportMakerRows, TenThousandRows) {
    CEventReportMaker m;
    ASSERT_EQ(m.SetPeriods(CEventReportMaker::PeriodModeCustom, kStart, 1), 1);
    const DWORD rows = 10000;
    const DWORD codes[] = {32, 64, 128, 256, 512};
    // Six of seven rows stay empty, the others get k % 12 + 1 events. The last filled second is
    // 9996, which grows the counter in steps of ten to exactly 10000 buckets.
    for (DWORD k = 0; k < rows; k += 7)
        for (DWORD n = 0; n <= k % 12; ++n) {
            CProperty* e = nullptr;
            ASSERT_EQ(BuildEvent(e, codes[(k + n) % 5], kStart + k, 0, "m", "s"), 1);
            // The maker counts the event during the call and does not take it over, so the caller
            // deletes it straight away.
            m.AddEvent(e);
            delete e;
        }
    ASSERT_EQ(m.Counter(0)->BucketCount(), rows);
    const std::string tmpl = "#TextBegin##PeriodReportBegin##ListBegin#"
                             "<#Period#|#OK#|#Un#|#In#|#Wa#|#Cr#>"
                             "#ListEnd##PeriodReportEnd##TextEnd#";
    std::string subject, text;
    // Mask 0x1B is binary 11011: bit 2 is off, so #In# prints a single space in place of its
    // count.
    ASSERT_EQ(m.ProcessTemplateText(tmpl, false, 0, subject, text, 0x1B, 1, 0), 1);
    std::string want;
    for (DWORD k = 0; k < rows; ++k) {
        DWORD c[5] = {};
        if (k % 7 == 0)
            for (DWORD n = 0; n <= k % 12; ++n)
                ++c[(k + n) % 5];
        want += "<" + std::to_string(k) + "|" + std::to_string(c[0]) + "|" + std::to_string(c[1]) +
                "| |" + std::to_string(c[3]) + "|" + std::to_string(c[4]) + ">\n";
    }
    // Must stop the test on a short text, because substr throws when its start lies beyond the
    // end.
    ASSERT_GE(text.size(), want.size());
    EXPECT_EQ(text.substr(0, want.size()), want);
    // After the rows, the end of the list adds one line break of its own.
    EXPECT_EQ(text.substr(want.size()), "\n");
}

// Events in every second grow a custom counter one step at a time as they
// come; each row of its report holds its bucket's
// number (up to six digits) and counts, whatever the row's shape: literal
// runs short and long, tags side by side, a class left out.
TEST(ReportMakerRows, EverySecondOfAHundredThousandRows) {
    const DWORD rows = 100001;
    const DWORD codes[] = {32, 64, 128, 256, 512};
    // One event a second; now and then a dozen more (two-digit counts).
    auto countsOf = [&](DWORD k, int c) {
        // Second 997 gives 12 events of class 0 (997 % 997) and one of class 2 (997 % 5). Where
        // both rules hit the same class, as for class 0 in second 0, the count is 13.
        return DWORD(k % 5 == DWORD(c)) + (k % 997 == DWORD(c) ? 12u : 0u);
    };
    CEventReportMaker m;
    ASSERT_EQ(m.SetPeriods(CEventReportMaker::PeriodModeCustom, kStart, 1), 1);
    std::unique_ptr<CProperty> e;
    for (DWORD k = 0; k < rows; ++k)
        for (int c = 0; c < 5; ++c)
            for (DWORD n = 0; n < countsOf(k, c); ++n) {
                CProperty* raw = nullptr;
                ASSERT_EQ(BuildEvent(raw, codes[c], kStart + k, 0, "m", "s"), 1);
                // Frees the previous event; the maker only borrows the one passed to it.
                e.reset(raw);
                m.AddEvent(e.get());
            }
    ASSERT_EQ(m.Counter(0)->BucketCount(), 100010u); // whole steps of ten
    // The second row has no text between its tags, and mask 0x15 selects classes 0, 2 and 4. Its
    // first line is therefore "013 0 0": period 0, 13, a space, 0, a space, 0.
    struct Shape {
        const char* row;
        DWORD mask;
    } shapes[] = {
        {"<tr><td>#Period#</td><td>#OK#</td><td>#Un#</td><td>#In#</td><td>#Wa#</td><td>#Cr#</td>"
         "</tr>",
         0x1F},
        {"#Period##OK##Un##In##Wa##Cr#", 0x15},
        {"a literal run well past thirty-two bytes, before #Cr# and another one after it, "
         "#Period#!",
         0x10},
        {"#Wa#", 0x0F},
    };
    for (const Shape& sh : shapes) {
        std::string tmpl = std::string("#TextBegin##PeriodReportBegin##ListBegin#") + sh.row +
                           "#ListEnd##PeriodReportEnd##TextEnd#";
        std::string subject, text;
        ASSERT_EQ(m.ProcessTemplateText(tmpl, false, 0, subject, text, sh.mask, 1, 0), 1);
        std::string want;
        for (DWORD k = 0; k < 100010; ++k) {
            std::string line = sh.row;
            auto put = [&](const std::string& tag, const std::string& value) {
                // Replaces repeated tags as well. The loop ends because the inserted values are
                // digits or a space and never contain a tag.
                for (size_t p; (p = line.find(tag)) != std::string::npos;)
                    line.replace(p, tag.size(), value);
            };
            put("#Period#", std::to_string(k));
            const char* tags[] = {"#OK#", "#Un#", "#In#", "#Wa#", "#Cr#"};
            // Rows 100001 to 100009 exist only because growth goes in whole steps. No events were
            // added for them, so they must print 0 even where countsOf would give 1.
            for (int c = 0; c < 5; ++c)
                put(tags[c], (sh.mask >> c) & 1 ? std::to_string(k < rows ? countsOf(k, c) : 0)
                                                : std::string(" "));
            want += line + "\n";
        }
        want += "\n";
        // Comparing with == keeps a failure from printing two texts of over 100000 lines. The
        // four-iterator mismatch also copes with texts of different length.
        EXPECT_TRUE(text == want)
            << sh.row << ": first difference at "
            << std::mismatch(text.begin(), text.end(), want.begin(), want.end()).first -
                   text.begin();
    }
}

// A restart keeps the number and length of the buckets, so moving the start by 100 s moves the end
// by the same 100 s.
TEST(PeriodCounterTest, RestartClearsAndMovesTheEnd) {
    CPeriodCounter p(kStart, 7, 86400);
    p.Add(4, kStart + 10);
    p.Restart(kStart + 100);
    EXPECT_EQ(p.Count(0, 4), 0u);
    EXPECT_EQ(p.Start(), kStart + 100);
    EXPECT_EQ(p.End(), kStart + 100 + 7 * 86400);
}

// The caller owns the event returned. EXPECT is used because the ASSERT macros work only in
// functions that return void.
CProperty* Event(DWORD code, DWORD time) {
    CProperty* e = nullptr;
    EXPECT_EQ(BuildEvent(e, code, time, 0, "m", "src"), 1);
    return e;
}

// The maker counts a run of events that land in the same buckets without
// asking the counters again: whatever the order of the times, its counts
// equal those of counters fed one event at a time. Times jump back, before
// the start, past the end (growing a custom counter), across the wrap of
// 32-bit time, and periods restart between events.
TEST(ReportMakerRuns, CountsEqualEventByEvent) {
    // The late starts put period ends beyond 32-bit time. In the last scenario the final second
    // lies 7170 s after the start, in bucket 119, so the counter needs 120 buckets, which reach 30
    // s past it.
    struct Scenario {
        const char* what;
        int mode;
        DWORD start, bucket;
    } scenarios[] = {
        {"standard", CEventReportMaker::PeriodModeStandard, kStart, 0},
        {"standard at the end of time", CEventReportMaker::PeriodModeStandard,
         0xFFFFFFFFu - 2 * 86400, 0},
        {"custom, 1 s", CEventReportMaker::PeriodModeCustom, kStart, 1},
        {"custom, 1 h", CEventReportMaker::PeriodModeCustom, kStart, 3600},
        {"custom at the end of time", CEventReportMaker::PeriodModeCustom, 0xFFFFFFFFu - 7170, 60},
    };
    const DWORD codes[] = {32, 64, 128, 256, 512, 0x10000 | 32, 1023};
    for (const Scenario& sc : scenarios) {
        CEventReportMaker m;
        ASSERT_EQ(m.SetPeriods(sc.mode, sc.start, sc.bucket), 1);
        std::vector<CPeriodCounter> want;
        // Reference counters in the same order as the maker's indexes: day, week and month, or a
        // single growing counter in custom mode.
        if (sc.mode == CEventReportMaker::PeriodModeStandard) {
            want.emplace_back(sc.start, 24, 3600);
            want.emplace_back(sc.start, 7, 86400);
            want.emplace_back(sc.start, 30, 86400);
        } else {
            want.emplace_back(sc.start, 10, 10, sc.bucket);
        }
        // Compares every count, before each restart clears them and at the end.
        auto same = [&](int n) {
            for (size_t i = 0; i < want.size(); ++i) {
                const CPeriodCounter* got = m.Counter(int(i));
                // Has to come before the counts, since the loop uses one bucket count to index
                // both counters. A fatal failure leaves only this lambda, which is why its callers
                // wrap it in ASSERT_NO_FATAL_FAILURE.
                ASSERT_EQ(got->BucketCount(), want[i].BucketCount()) << sc.what << " " << i;
                ASSERT_EQ(got->End(), want[i].End()) << sc.what << " " << i;
                for (DWORD k = 0; k < got->BucketCount(); ++k)
                    for (int c = 0; c < reports::kEventClassCount; ++c)
                        if (got->Count(k, c) != want[i].Count(k, c))
                            FAIL() << sc.what << ", event " << n << ": counter " << i << " bucket "
                                   << k << " class " << c << ": " << got->Count(k, c) << " for "
                                   << want[i].Count(k, c);
            }
        };
        // The fixed seed repeats the same sequence on each run, so an event number in a failure
        // message can be found again.
        std::mt19937 random(7);
        // First the last seconds of 32-bit time and the wrap to its start
        // (where a custom counter would not grow to its cap for them).
        const DWORD edges[] = {0xFFFFFFD0u, 0xFFFFFFF0u, 0xFFFFFFFFu,  0,
                               5,           60,          sc.start - 1, sc.start};
        const bool atEnd =
            sc.mode == CEventReportMaker::PeriodModeStandard || sc.start > 0xF0000000u;
        // Standard mode passes bucket 0 and jumps in hours instead. Up to 200 of them can leave
        // the week of 168 hours as well as the day.
        const DWORD unit = sc.bucket ? sc.bucket : 3600;
        DWORD t = sc.start;
        // Negative n walks through the edges first: with eight of them, n = -8 picks edges[0] and
        // n = -1 picks the last, sc.start, from which the random steps continue.
        for (int n = atEnd ? -int(std::size(edges)) : 0; n < 4000; ++n) {
            const unsigned roll = n < 0 ? 0 : random() % 1000;
            if (n < 0)
                t = edges[std::size(edges) + n];
            else if (roll < 900)
                t += random() % 40; // mostly forward, often within a bucket
            else if (roll < 940)
                t -= random() % 7200; // set back
            else if (roll < 960)
                t = sc.start - 1 - random() % 600; // before the start
            else if (roll < 980)
                t += unit * (1 + random() % 200); // many buckets later, past the end
            else if (roll < 995)
                t = sc.start + random() % 86400;
            else {
                // The restart wipes counts that could no longer be compared afterwards.
                ASSERT_NO_FATAL_FAILURE(same(n));
                // Near the start: a custom counter restarted at a time near
                // 0 would grow to its cap at the next event near the end.
                const int index = int(random() % 3);
                const DWORD at = sc.start + random() % 600;
                ASSERT_EQ(m.RestartPeriod(at, index), 1);
                // Custom mode has one counter, which restarts whichever index from 0 to 2 was
                // passed to the maker.
                want[sc.mode == CEventReportMaker::PeriodModeCustom ? 0 : size_t(index)].Restart(
                    at);
                // No event is added in this round and t stays as it was, so the next time may lie
                // on either side of the new start.
                continue;
            }
            const DWORD code = codes[random() % 7];
            std::unique_ptr<CProperty> e(Event(code, t));
            m.AddEvent(e.get());
            // The references get the class from ReportClassIndex, so this test is about buckets
            // and runs; the mapping of codes has its own test.
            for (CPeriodCounter& c : want)
                c.Add(reports::ReportClassIndex(code), t);
        }
        ASSERT_NO_FATAL_FAILURE(same(4000));
        // A copy counts on into its own counters, the original into its.
        CEventReportMaker copy(m);
        // The same event and time as the last one counted may continue a remembered run, which is
        // where a copy could still count into the original's counters.
        std::unique_ptr<CProperty> e(Event(512, t));
        copy.AddEvent(e.get());
        copy.AddEvent(e.get());
        m.AddEvent(e.get());
        // The moved maker brings along the event m has just counted and adds one, so it ends with
        // two more than before, like the copy. With shared counters the sums would be higher.
        CEventReportMaker moved(std::move(m));
        moved.AddEvent(e.get());
        want[0].Add(4, t);
        want[0].Add(4, t);
        uint64_t inCopy = 0, inMoved = 0, wanted = 0;
        for (DWORD k = 0; k < want[0].BucketCount(); ++k) {
            inCopy += copy.Counter(0)->Count(k, 4);
            inMoved += moved.Counter(0)->Count(k, 4);
            wanted += want[0].Count(k, 4);
        }
        EXPECT_EQ(inCopy, wanted) << sc.what;
        EXPECT_EQ(inMoved, wanted) << sc.what;
    }
}

TEST_F(ReportMakerTest, PeriodsAndEvents) {
    CEventReportMaker m;
    // An unknown mode is refused and leaves no counters. A custom period also needs a bucket
    // length above zero, while standard mode accepts 0.
    EXPECT_EQ(m.SetPeriods(2, kStart, 0), 0);
    EXPECT_EQ(m.Counter(0), nullptr);
    EXPECT_EQ(m.SetPeriods(CEventReportMaker::PeriodModeCustom, kStart, 0), 0);
    ASSERT_EQ(m.SetPeriods(CEventReportMaker::PeriodModeStandard, kStart, 0), 1);
    EXPECT_EQ(m.Counter(2)->BucketCount(), 30u);
    EXPECT_EQ(m.Counter(3), nullptr);

    // Strict: over only after the end.
    EXPECT_EQ(m.IsPeriodOver(kStart + 86400, 0), 0);
    // The day ends at kStart + 86400, and that second itself does not yet count as over. Index 3
    // names no period, so it is never over and cannot be restarted.
    EXPECT_EQ(m.IsPeriodOver(kStart + 86401, 0), 1);
    EXPECT_EQ(m.IsPeriodOver(kStart + 86401, 1), 0);
    EXPECT_EQ(m.IsPeriodOver(kStart + 86401, 3), 0);
    EXPECT_EQ(m.RestartPeriod(kStart + 86460, 3), 0);

    // One hour after the start is bucket 1 of the day but still bucket 0 of the week and the
    // month, so a single event is expected at different positions.
    std::unique_ptr<CProperty> ok(Event(32, kStart + 3600));
    std::unique_ptr<CProperty> crit(Event(0x20000 | 512, kStart + 7200));
    m.AddEvent(ok.get());
    m.AddEvent(crit.get());
    m.AddEvent(nullptr);
    // AddEvent must cope with null and with an event that has an id but no time; the counts
    // checked below stay those of the two events before.
    std::unique_ptr<CProperty> noTime(new CProperty(nullptr));
    noTime->SetId(32);
    m.AddEvent(noTime.get());
    EXPECT_EQ(m.Counter(0)->Count(1, 0), 1u);
    EXPECT_EQ(m.Counter(0)->Count(2, 4), 1u);
    EXPECT_EQ(m.Counter(1)->Count(0, 0), 1u);
    EXPECT_EQ(m.Counter(2)->Count(0, 4), 1u);

    // Restarting the day clears that counter alone; the week still holds the same event.
    ASSERT_EQ(m.RestartPeriod(kStart + 86460, 0), 1);
    EXPECT_EQ(m.Counter(0)->Count(1, 0), 0u);
    EXPECT_EQ(m.Counter(1)->Count(0, 0), 1u);
}

TEST_F(ReportMakerTest, TemplateSizeLimit) {
    CEventReportMaker m;
    m.SetPeriods(0, kStart, 0);
    std::string head = "#SubjectBegin#s#SubjectEnd#";
    struct {
        const char* name;
        size_t size;
        int result;
    } cases[] = {{"fits.txt", 40959, 1}, {"big.txt", 40960, 0}, {"empty.txt", 0, 0}};
    for (const auto& c : cases) {
        // The filler brings the file to the exact size. Size 0 is handled apart because
        // subtracting the head's length from it would wrap around.
        std::string bytes = c.size ? head + std::string(c.size - head.size(), 'x') : "";
        std::string path = Write(c.name, bytes);
        std::string subject = "<old>", text = "<old>";
        EXPECT_EQ(m.WriteReport(path, 0, subject, text, "", "", 0x1F, 1, 1), c.result) << c.name;
        // A refused template must leave the caller's strings as they were. The text stays old even
        // on success, since this template has no text tags.
        EXPECT_EQ(subject, c.result ? "s" : "<old>") << c.name;
        EXPECT_EQ(text, "<old>") << c.name;
    }
    std::string subject = "<old>", text = "<old>";
    // A missing file and a folder in place of a file both fail with 0 and leave the outputs alone.
    EXPECT_EQ(m.WriteReport(dir + "/missing.txt", 0, subject, text, "", "", 0x1F, 1, 1), 0);
    EXPECT_EQ(m.WriteReport(dir, 0, subject, text, "", "", 0x1F, 1, 1), 0);
    EXPECT_EQ(subject, "<old>");
}

// Builds n rows numbered from 0, each ending in a line break: Lines(2, ";0") gives "0;0\n1;0\n".
std::string Lines(int n, const std::string& line) {
    std::string s;
    for (int k = 0; k < n; ++k)
        s += std::to_string(k) + line + "\n";
    return s;
}

struct TemplateCase {
    const char* what;
    int mode, index;
    std::string tmpl;
    // Bit c selects class c, so 0x11 shows OK and critical counts.
    DWORD mask;
    int period, summary, result;
    std::string subject, text;
};

TEST_F(ReportMakerTest, TemplateTable) {
    // Marks an output that must not be written because its pair of tags is absent, out of order or
    // overlapping.
    const std::string kOld = "<untouched>";
    // The words junk, between and tail lie outside the sections and must vanish. Count tags are
    // filled in inside the list and the summary but stay literal in the text around the list, and
    // #Period# has a meaning only in the list.
    const std::string full = "#SubjectBegin#\n  Tarnview #ReportType# report \t#SubjectEnd#"
                             "junk#TextBegin#\n"
                             "Head #ReportType# #StartDate# #StartTime# - #CurrentDate# "
                             "#CurrentTime#\n"
                             "#PeriodReportBegin#\n  Before #OK# #ListBegin# #Period#;#OK#;#Cr# "
                             "\n#ListEnd#after #Cr#\n#PeriodReportEnd#between"
                             "#SummaryReportBegin# Sum #OK# #Un# #Cr# #Period# "
                             "#SummaryReportEnd#tail\n#TextEnd#";
    // The current date is the end of the period, not the clock: one day after the start here, and
    // 03/12/24 in the weekly case.
    const std::string head = "Head daily 03/05/24 14:37:00 - 03/06/24 14:37:00\n";
    // A row such as "0;0; " takes six characters with its line break, so position 8 is the OK
    // count of row 1 (6 + 2) and position 16 the critical count of row 2 (12 + 4).
    const TemplateCase cases[] = {
        {"all parts, OK only", 0, 0, full, 0x01, 1, 1, 1, "Tarnview daily report",
         head + "Before #OK# " + Lines(24, ";0; ").replace(8, 1, "2") + "\nafter #Cr#" +
             "Sum 2     #Period#\n"},
        {"period list only, OK and critical", 0, 0, full, 0x11, 1, 0, 1, "Tarnview daily report",
         head + "Before #OK# " + Lines(24, ";0;0").replace(8, 1, "2").replace(16, 1, "1") +
             "\nafter #Cr#"},
        {"class mask 0 gives the head only", 0, 0, full, 0, 1, 1, 1, "Tarnview daily report", head},
        {"weekly type and dates", 0, 1,
         "#SubjectBegin##ReportType##SubjectEnd##TextBegin#x #StartDate# #CurrentDate# "
         "#PeriodReportBegin##PeriodReportEnd##TextEnd#",
         0x1F, 1, 1, 1, "weekly", "x 03/05/24 03/12/24 "},
        {"custom mode has no type name", 1, 7,
         "#SubjectBegin#[#ReportType#]#SubjectEnd##TextBegin#t#ReportType#:"
         "#PeriodReportBegin##PeriodReportEnd##TextEnd#",
         0x1F, 1, 1, 1, "[]", "t:"},
        {"index 3 in standard mode", 0, 3, full, 0x1F, 1, 1, 0, kOld, kOld},
        {"subject without text tags", 0, 0, "#SubjectBegin# S #SubjectEnd# body", 0x1F, 1, 1, 1,
         "S", kOld},
        {"text tags out of order", 0, 0, "#TextEnd# x #TextBegin#", 0x1F, 1, 1, 1, kOld, kOld},
        {"overlapping subject tags", 0, 0, "#SubjectBegin#SubjectEnd#", 0x1F, 1, 1, 1, kOld, kOld},
        {"no period section: summary only", 0, 0,
         "#TextBegin#Head #SummaryReportBegin#OK=#OK# Wa=#Wa##SummaryReportEnd##TextEnd#", 0x09, 1,
         1, 1, kOld, "OK=2 Wa=0\n"},
        {"period section at the start: empty head", 0, 0,
         "#TextBegin##PeriodReportBegin#h#PeriodReportEnd##TextEnd#", 0x1F, 1, 1, 1, kOld, ""},
        {"list end without list begin", 0, 0,
         "#TextBegin#H#PeriodReportBegin#a #OK##ListEnd# tail#PeriodReportEnd##TextEnd#", 0x1F, 1,
         1, 1, kOld, "H tail"},
        {"period flag off", 0, 0, full, 0x1F, 0, 0, 1, "Tarnview daily report", head},
    };
    for (const TemplateCase& c : cases) {
        CEventReportMaker m;
        // The length of 60 matters only to the custom case, where index 7 is accepted as well
        // because there is just one period.
        m.SetPeriods(c.mode, kStart, 60);
        // Offsets 3600 and 3700 share daily bucket 1 and give OK = 2; offset 7201 gives one
        // critical event in bucket 2.
        std::unique_ptr<CProperty> e1(Event(32, kStart + 3600));
        std::unique_ptr<CProperty> e2(Event(32, kStart + 3700));
        std::unique_ptr<CProperty> e3(Event(512, kStart + 2 * 3600 + 1));
        m.AddEvent(e1.get());
        m.AddEvent(e2.get());
        m.AddEvent(e3.get());
        std::string subject = kOld, text = kOld;
        EXPECT_EQ(m.ProcessTemplateText(c.tmpl, false, c.index, subject, text, c.mask, c.period,
                                        c.summary),
                  c.result)
            << c.what;
        EXPECT_EQ(subject, c.subject) << c.what;
        EXPECT_EQ(text, c.text) << c.what;
    }
}

// The row of "#Period#;#OK#;#Cr#" with only OK selected over a day.
TEST_F(ReportMakerTest, DailyRowOfTwentyFourLines) {
    CEventReportMaker m;
    m.SetPeriods(0, kStart, 0);
    std::string path = Write("row.txt", "#TextBegin#x#PeriodReportBegin##ListBegin#"
                                        "#Period#;#OK#;#Cr##ListEnd##PeriodReportEnd##TextEnd#");
    std::string subject, text;
    ASSERT_EQ(m.WriteReport(path, 0, subject, text, "a.jpg", "b.jpg", 0x01, 1, 0), 1);
    // The row template has no line break of its own, so the maker ends each row with one and adds
    // another after the list.
    EXPECT_EQ(text, "x" + Lines(24, ";0; ") + "\n");
}

TEST_F(ReportMakerTest, DefaultTemplatesLeaveNoTag) {
    for (const char* name : {"DWMTemplate.txt", "DWMTemplate.htm"}) {
        for (int index = 0; index < 3; ++index) {
            CEventReportMaker m;
            m.SetPeriods(0, kStart, 0);
            std::unique_ptr<CProperty> e(Event(256, kStart + 5));
            m.AddEvent(e.get());
            std::string subject, text;
            // DefaultTemplate takes the folder from the environment variable HV_REPORT_TEMPLATES.
            // If it is unset, the path becomes "/DWMTemplate.txt" and the test fails here unless
            // such a file exists.
            ASSERT_EQ(
                m.WriteReport(DefaultTemplate(name), index, subject, text, "", "", 0x1F, 1, 1), 1)
                << name;
            // A leftover "#" stands for an unfilled tag, so the default templates cannot use that
            // character for anything else, such as an HTML colour.
            EXPECT_EQ(subject.find('#'), std::string::npos) << subject;
            EXPECT_EQ(text.find('#'), std::string::npos) << text;
            EXPECT_NE(text.find("Warning"), std::string::npos) << name;
        }
    }
}

} // namespace
