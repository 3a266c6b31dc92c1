/*
 * Checks the conversions between calendar fields, FILETIME tick counts, Unix seconds and local
 * time, and the fields and formats of CTime. Small helpers build the inputs and turn a FILETIME
 * into one 64-bit number, so that results can be compared and subtracted. Tests that depend on
 * local time run in a fixture that sets the process-wide TZ variable and puts it back afterwards;
 * the others work in UTC alone. Most cases go one way against a fixed number and then back to the
 * start.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/base.h"
#include "platform/time.h"

using namespace plat;

namespace {

// Central European time by rule, so the test needs no zone database.
class LocalZone : public ::testing::Test {
protected:
    void SetUp() override {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // that getenv returned.
        const char* old = getenv("TZ");
        m_hadTz = old != nullptr;
        if (m_hadTz)
            m_oldTz = old;
        // POSIX counts offsets westwards, so CET-1 is one hour ahead of UTC. Summer time runs from
        // the last Sunday of March, at 02:00 by default, to the last Sunday of October at 03:00
        // local time.
        setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
        // Makes the C library take up the changed TZ; the same call is needed after restoring it.
        tzset();
    }
    void TearDown() override {
        if (m_hadTz)
            setenv("TZ", m_oldTz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    // Kept apart from the text, so that an unset TZ is unset again and not left as an empty
    // string.
    bool m_hadTz = false;
    std::string m_oldTz;
};

ULONGLONG Value(const FILETIME& ft) {
    return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

// The inverse of Value: 0x100000002 splits into a low part of 2 and a high part of 1.
FILETIME FromValue(ULONGLONG v) {
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Nothing is checked here, so impossible dates can be built for the rejection test. The day of the
// week stays 0, and conversions have to work it out from the date.
SYSTEMTIME Sys(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0, WORD ms = 0) {
    SYSTEMTIME st{};
    st.wYear = y;
    st.wMonth = mo;
    st.wDay = d;
    st.wHour = h;
    st.wMinute = mi;
    st.wSecond = s;
    st.wMilliseconds = ms;
    return st;
}

} // namespace

TEST(FileTime, KnownInstantsAndRoundTrips) {
    struct Case {
        SYSTEMTIME st;
        // Units of 100 ns since 1 January 1601. 1970 begins 11644473600 seconds later, and times
        // 10000000 that is 116444736000000000.
        ULONGLONG ticks;
        // Counted from Sunday as 0, so Monday is 1.
        WORD dayOfWeek;
    } cases[] = {
        {Sys(1601, 1, 1), 0ull, 1},                                    // the epoch, a Monday
        {Sys(1970, 1, 1), 116444736000000000ull, 4},                   // Thursday
        {Sys(2000, 2, 29, 12, 30, 15, 250), 125963010152500000ull, 2}, // leap day, Tuesday
        {Sys(1900, 3, 1), 94405824000000000ull, 4},                    // 1900 was no leap year
        {Sys(30827, 12, 31, 23, 59, 59, 999), 0x7FFF35F4F06C58F0ull, 5},
    };
    // Fields go to ticks and back, and the weekday is compared with the table because the input
    // leaves it at 0.
    for (const Case& c : cases) {
        FILETIME ft;
        ASSERT_TRUE(SystemTimeToFileTime(&c.st, &ft)) << c.st.wYear;
        EXPECT_EQ(Value(ft), c.ticks) << c.st.wYear;
        SYSTEMTIME back;
        ASSERT_TRUE(FileTimeToSystemTime(&ft, &back));
        EXPECT_EQ(back.wYear, c.st.wYear);
        EXPECT_EQ(back.wMonth, c.st.wMonth);
        EXPECT_EQ(back.wDay, c.st.wDay);
        EXPECT_EQ(back.wHour, c.st.wHour);
        EXPECT_EQ(back.wMinute, c.st.wMinute);
        EXPECT_EQ(back.wSecond, c.st.wSecond);
        EXPECT_EQ(back.wMilliseconds, c.st.wMilliseconds);
        EXPECT_EQ(back.wDayOfWeek, c.dayOfWeek) << c.st.wYear;
    }
}

TEST(FileTime, RejectsInvalidFields) {
    // Each entry breaks a single field: the years just outside 1601 to 30827, days the month
    // lacks, or a time part one past its end. 1900 divides by 100 but not by 400, so it has no 29
    // February.
    const SYSTEMTIME bad[] = {
        Sys(1600, 12, 31),      Sys(30828, 1, 1),          Sys(2001, 2, 29),
        Sys(1900, 2, 29),       Sys(2000, 13, 1),          Sys(2000, 0, 1),
        Sys(2000, 4, 31),       Sys(2000, 1, 0),           Sys(2000, 1, 1, 24),
        Sys(2000, 1, 1, 0, 60), Sys(2000, 1, 1, 0, 0, 60), Sys(2000, 1, 1, 0, 0, 0, 1000),
    };
    for (const SYSTEMTIME& st : bad) {
        FILETIME ft{};
        // Cleared on each round, so the code read below cannot be left over from the entry before.
        SetLastError(0);
        EXPECT_FALSE(SystemTimeToFileTime(&st, &ft))
            << st.wYear << "-" << st.wMonth << "-" << st.wDay;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    // The counterpart to 1900: 2000 divides by 400, so its leap day must be accepted.
    SYSTEMTIME leap = Sys(2000, 2, 29);
    FILETIME ft;
    EXPECT_TRUE(SystemTimeToFileTime(&leap, &ft));

    // The top bit set is out of range; null pointers fail instead of crashing.
    FILETIME huge = FromValue(0x8000000000000000ull);
    SYSTEMTIME st;
    EXPECT_FALSE(FileTimeToSystemTime(&huge, &st));
    EXPECT_FALSE(FileTimeToSystemTime(nullptr, &st));
    EXPECT_FALSE(SystemTimeToFileTime(nullptr, &ft));
    EXPECT_FALSE(FileTimeToLocalFileTime(&huge, &ft));
}

// Second -11644473600 falls exactly on tick 0, so the value one below it is the first that has to
// be clamped.
TEST(FileTime, UnixConversions) {
    FILETIME ft = UnixTimeToFileTime(0);
    EXPECT_EQ(Value(ft), 116444736000000000ull);
    EXPECT_EQ(FileTimeToUnixTime(&ft), 0);
    ft = UnixTimeToFileTime(2054242800); // 4 February 2035 23:00:00 UTC
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&ft, &st));
    EXPECT_EQ(st.wYear, 2035);
    EXPECT_EQ(st.wMonth, 2);
    EXPECT_EQ(st.wDay, 4);
    EXPECT_EQ(st.wHour, 23);
    EXPECT_EQ(FileTimeToUnixTime(&ft), 2054242800);
    // Before 1601 clamps to the epoch instead of wrapping.
    EXPECT_EQ(Value(UnixTimeToFileTime(-11644473601LL)), 0u);
}

TEST_F(LocalZone, LocalFileTimeFollowsTheRuleAtThatInstant) {
    struct Case {
        SYSTEMTIME utc;
        // Hours that local time is ahead of UTC at that instant. Both changes fall at 01:00 UTC:
        // 02:00 winter time in March and 03:00 summer time in October.
        int offsetHours;
    } cases[] = {
        {Sys(2023, 1, 15, 12), 1},         {Sys(2023, 7, 15, 12), 2},
        {Sys(2023, 3, 26, 0, 59, 59), 1}, // one second before the spring change
        {Sys(2023, 3, 26, 1, 0, 0), 2},   // at the change
        {Sys(2023, 10, 29, 0, 59, 59), 2}, {Sys(2023, 10, 29, 1, 0, 0), 1},
    };
    for (const Case& c : cases) {
        FILETIME utc, local, back;
        ASSERT_TRUE(SystemTimeToFileTime(&c.utc, &utc));
        ASSERT_TRUE(FileTimeToLocalFileTime(&utc, &local));
        // One hour is 36000000000 ticks, so a summer case must differ by 72000000000.
        EXPECT_EQ(Value(local) - Value(utc), c.offsetHours * 36000000000ull)
            << c.utc.wMonth << "-" << c.utc.wDay << " " << c.utc.wHour;
        ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
        // 00:59:59 UTC shows as 02:59:59 and 01:00:00 UTC as 02:00:00, both within the local hour
        // that occurs twice, so the way back cannot be unique.
        if (c.utc.wMonth != 10) {
            EXPECT_EQ(Value(back), Value(utc)) << c.utc.wMonth << "-" << c.utc.wDay;
        } else {
            // The repeated autumn hour names two instants an hour apart; either is right.
            const ULONGLONG hour = 36000000000ull;
            // The values are unsigned, so the hour is added to one side or the other instead of
            // testing a difference that could wrap.
            const ULONGLONG b = Value(back), u = Value(utc);
            EXPECT_TRUE(b == u || b + hour == u || b == u + hour) << c.utc.wHour;
        }
    }
    // 02:30 on the spring day does not exist locally; it moves forward by the gap.
    SYSTEMTIME gap = Sys(2023, 3, 26, 2, 30);
    FILETIME localGap, utcGap;
    // This conversion knows no zones; it just packs the fields, which the next call then reads as
    // local time.
    ASSERT_TRUE(SystemTimeToFileTime(&gap, &localGap));
    ASSERT_TRUE(LocalFileTimeToFileTime(&localGap, &utcGap));
    SYSTEMTIME st;
    ASSERT_TRUE(FileTimeToSystemTime(&utcGap, &st));
    // 02:30 taken with the winter offset of one hour is 01:30 UTC, which a local clock shows as
    // 03:30.
    EXPECT_EQ(st.wHour, 1);
    EXPECT_EQ(st.wMinute, 30);
    // Sub-second parts survive both ways.
    SYSTEMTIME ms = Sys(2023, 6, 1, 8, 0, 0, 123);
    FILETIME msUtc, msLocal, msBack;
    ASSERT_TRUE(SystemTimeToFileTime(&ms, &msUtc));
    ASSERT_TRUE(FileTimeToLocalFileTime(&msUtc, &msLocal));
    ASSERT_TRUE(LocalFileTimeToFileTime(&msLocal, &msBack));
    // The 123 ms are 1230000 ticks, which would be lost if only whole seconds were carried through
    // the zone conversion.
    EXPECT_EQ(Value(msBack), Value(msUtc));
}

TEST_F(LocalZone, CTimeFromLocalFieldsAndFormat) {
    // 1 July 2023 12:00 local is 10:00 UTC in summer, 1 January is 11:00 UTC.
    EXPECT_EQ(CTime(2023, 7, 1, 12, 0, 0).GetTime(), 1688205600);
    EXPECT_EQ(CTime(2023, 1, 1, 12, 0, 0).GetTime(), 1672570800);
    // A From date of the event filters at local midnight of 1 January 1970 is
    // before the epoch in this zone.
    EXPECT_EQ(CTime(1970, 1, 1, 0, 0, 0).GetTime(), -3600);
    // Out-of-range fields give the invalid time.
    EXPECT_EQ(CTime(1899, 12, 31, 0, 0, 0).GetTime(), -1);
    // Month 13 and hour 24 are refused, not carried into the next year or day as mktime would do.
    EXPECT_EQ(CTime(2023, 13, 1, 0, 0, 0).GetTime(), -1);
    EXPECT_EQ(CTime(2023, 1, 1, 24, 0, 0).GetTime(), -1);

    const CTime t(1688205600 + 5); // Saturday 1 July 2023 12:00:05 local
    EXPECT_EQ(t.GetYear(), 2023);
    EXPECT_EQ(t.GetMonth(), 7);
    EXPECT_EQ(t.GetDay(), 1);
    EXPECT_EQ(t.GetHour(), 12);
    // CTime counts from Sunday as 1, so Saturday is 7, while SYSTEMTIME would hold 6.
    EXPECT_EQ(t.GetDayOfWeek(), 7);
    // The # flag drops leading zeros from numbers, so 01 becomes 1, and selects the long form for
    // c and x. It leaves the names from a and B unchanged, and a lone % at the end is kept as
    // text.
    struct Case {
        const char* fmt;
        const char* text;
    } cases[] = {
        {"%d. %b %Y", "01. Jul 2023"},
        {"%H:%M:%S", "12:00:05"},
        {"%#c", "Saturday, July 1, 2023, 12:00:05"},
        {"%#x", "Saturday, July 1, 2023"},
        {"%#d.%#m.%#y %#H:%#M:%#S", "1.7.23 12:0:5"},
        {"%#a %#B %%", "Sat July %"},
        {"100%", "100%"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(t.Format(c.fmt), c.text) << c.fmt;
    // The same instant without the zone: 12:00 less the two hours of summer time.
    EXPECT_EQ(t.FormatGmt("%H:%M"), "10:00");
    EXPECT_EQ(CTime(-1).Format("%Y"), "");
    // A time far beyond what the calendar functions break down formats empty.
    EXPECT_EQ(CTime(static_cast<time_t>(INT64_MAX)).Format("%Y"), "");
    // The field getters give 0 for such a time instead of failing.
    EXPECT_EQ(CTime(static_cast<time_t>(INT64_MAX)).GetYear(), 0);
}

TEST_F(LocalZone, CurrentTimeAgreesAcrossForms) {
    SYSTEMTIME sys, local;
    GetSystemTime(&sys);
    GetLocalTime(&local);
    FILETIME fsys, flocal, now;
    ASSERT_TRUE(SystemTimeToFileTime(&sys, &fsys));
    ASSERT_TRUE(SystemTimeToFileTime(&local, &flocal));
    GetSystemTimeAsFileTime(&now);
    FILETIME expectLocal;
    // The UTC reading is converted with the zone's rule, so the two clocks can be compared in
    // summer and winter alike.
    ASSERT_TRUE(FileTimeToLocalFileTime(&fsys, &expectLocal));
    // Allow a few seconds between the calls on a loaded machine.
    EXPECT_LT(std::llabs(static_cast<long long>(Value(flocal) - Value(expectLocal))), 50000000LL);
    // The unsigned difference wraps when the second value is larger; the cast makes it a small
    // negative number before llabs. The limit of 50000000 ticks is 5 seconds.
    EXPECT_LT(std::llabs(static_cast<long long>(Value(now) - Value(fsys))), 50000000LL);
    EXPECT_LT(std::llabs(static_cast<long long>(FileTimeToUnixTime(&now) -
                                                CTime::GetCurrentTime().GetTime())),
              5LL);
}
