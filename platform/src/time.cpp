/*
 * Converts between Unix time, 64-bit counts of 100-nanosecond ticks since 1601-01-01, and calendar
 * fields, using the POSIX clock and time zone functions. The signed tick count is the meeting
 * point: FILETIME halves are joined into it, and calendar fields reach it through day numbers.
 * Local time comes from localtime_r and mktime, so it follows the process's time zone. The BOOL
 * conversions report bad input through SetLastError and leave the output untouched. CTime keeps
 * Unix seconds in m_time, with -1 marking a failed construction, and works out fields or text on
 * demand.
 */
#include "platform/time.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/base.h"

namespace plat {

namespace {

constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kTicksPerDay = kTicksPerSecond * 86400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600;
// Ticks are handled as signed, so a FILETIME with its top bit set lies beyond this limit.
constexpr int64_t kMaxTicks = INT64_MAX;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last: January and February belong to
    // the year before.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // m + -3 relies on unsigned wrap-around to give March 0, while January gives 10. The 153/5
    // factor yields the days before each month: for 1 January, (153 * 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01, era is 4, yoe 369 and doe 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil, using the same March-based years and 400-year eras of 146097 days.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes the leap days out before dividing by 365. The last term matters only on an era's final
    // day: doe 146096 would otherwise give year 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

bool IsLeap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, since it indexes the table unchecked.
unsigned DaysInMonth(int64_t y, unsigned m) {
    static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

int64_t Ticks(const FILETIME* ft) {
    return static_cast<int64_t>((static_cast<uint64_t>(ft->dwHighDateTime) << 32) |
                                ft->dwLowDateTime);
}

FILETIME FromTicks(int64_t t) {
    const uint64_t u = static_cast<uint64_t>(t);
    return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

// Refusing a set top bit guarantees that callers get a non-negative count, which the divisions and
// remainders in TicksToSystemTime depend on.
bool TicksFromFileTime(const FILETIME* ft, int64_t* out) {
    if (ft == nullptr || (ft->dwHighDateTime & 0x80000000u) != 0)
        return false;
    *out = Ticks(ft);
    return true;
}

// Floor division, so instants before 1970 round toward the earlier second.
int64_t FloorDiv(int64_t a, int64_t b) {
    // C++ division truncates toward zero, so -1 / 10 gives 0 and has to be lowered to -1.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

void TicksToSystemTime(int64_t ticks, SYSTEMTIME* st) {
    const int64_t days = ticks / kTicksPerDay;
    int64_t rest = ticks % kTicksPerDay;
    int64_t y;
    unsigned m, d;
    // The epoch distance is exactly 134774 days, so this shift from 1601-based to 1970-based days
    // loses nothing.
    CivilFromDays(days - kEpochDelta / 86400, &y, &m, &d);
    // Even kMaxTicks falls in year 30828, which fits a WORD.
    st->wYear = static_cast<WORD>(y);
    st->wMonth = static_cast<WORD>(m);
    st->wDay = static_cast<WORD>(d);
    st->wDayOfWeek = static_cast<WORD>((days + 1) % 7); // 1601-01-01 was a Monday
    st->wHour = static_cast<WORD>(rest / (3600 * kTicksPerSecond));
    rest %= 3600 * kTicksPerSecond;
    st->wMinute = static_cast<WORD>(rest / (60 * kTicksPerSecond));
    rest %= 60 * kTicksPerSecond;
    st->wSecond = static_cast<WORD>(rest / kTicksPerSecond);
    rest %= kTicksPerSecond;
    // A millisecond is 10000 ticks; anything finer is dropped.
    st->wMilliseconds = static_cast<WORD>(rest / 10000);
}

void TimespecToSystemTime(const timespec& ts, bool local, SYSTEMTIME* st) {
    int64_t secs = ts.tv_sec;
    // Adding the zone's offset makes the UTC arithmetic below produce local wall-clock fields. If
    // localtime_r fails, the result stays in UTC.
    if (local) {
        struct tm tm {};
        time_t t = ts.tv_sec;
        if (localtime_r(&t, &tm) != nullptr)
            secs += tm.tm_gmtoff;
    }
    const int64_t ticks = (secs + kEpochDelta) * kTicksPerSecond + ts.tv_nsec / 100;
    TicksToSystemTime(ticks, st);
}

// strftime with the Windows '#' flag translated; glibc's own '#' flag means
// something else (swap case), so it never reaches strftime.
std::string TranslateFormat(const char* fmt) {
    std::string out;
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            out.push_back(*p);
            continue;
        }
        // A lone % at the end is kept as it is.
        if (p[1] == '\0') {
            out.push_back('%');
            break;
        }
        // Copying both characters at once keeps an escaped percent whole: in "%%#d" the # is plain
        // text, not a flag.
        if (p[1] != '#') {
            out.push_back('%');
            out.push_back(p[1]);
            ++p;
            continue;
        }
        const char c = p[2];
        // A format ending in "%#" loses both characters.
        if (c == '\0') {
            p += 1;
            break;
        }
        p += 2;
        switch (c) {
        case 'c':
            out += "%A, %B %-d, %Y, %H:%M:%S";
            break;
        case 'x':
            out += "%A, %B %-d, %Y";
            break;
        case 'd':
        case 'H':
        case 'I':
        case 'j':
        case 'm':
        case 'M':
        case 'S':
        case 'U':
        case 'w':
        case 'W':
        case 'y':
        case 'Y':
            // glibc's '-' flag drops the padding: "%#d" becomes "%-d", which prints 5 rather than
            // 05.
            out += "%-";
            out.push_back(c);
            break;
        // Other conversions just lose the '#', so "%#B" becomes "%B".
        default:
            out.push_back('%');
            out.push_back(c);
            break;
        }
    }
    return out;
}

std::string FormatTm(const struct tm& tm, const char* fmt) {
    if (fmt == nullptr || *fmt == '\0')
        return std::string();
    const std::string f = TranslateFormat(fmt);
    std::vector<char> buf(128 + f.size() * 4);
    // strftime returns 0 both when the buffer is too small and when the result is empty, so the
    // buffer grows fourfold until the size limit settles it.
    while (buf.size() <= 65536) {
        const size_t n = strftime(buf.data(), buf.size(), f.c_str(), &tm);
        if (n > 0)
            return std::string(buf.data(), n);
        buf.resize(buf.size() * 4);
    }
    return std::string(); // a format whose result is empty
}

} // namespace

void GetSystemTime(SYSTEMTIME* st) {
    if (st == nullptr)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    TimespecToSystemTime(ts, false, st);
}

void GetLocalTime(SYSTEMTIME* st) {
    if (st == nullptr)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    TimespecToSystemTime(ts, true, st);
}

void GetSystemTimeAsFileTime(FILETIME* ft) {
    if (ft == nullptr)
        return;
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *ft = FromTicks((ts.tv_sec + kEpochDelta) * kTicksPerSecond + ts.tv_nsec / 100);
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft) {
    // The month is checked before DaysInMonth uses it as an index. wDayOfWeek is ignored.
    if (st == nullptr || ft == nullptr || st->wYear < 1601 || st->wYear > 30827 || st->wMonth < 1 ||
        st->wMonth > 12 || st->wDay < 1 || st->wDay > DaysInMonth(st->wYear, st->wMonth) ||
        st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59 || st->wMilliseconds > 999) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // 1601-01-01 is day -134774 from 1970 and becomes 0 here, so accepted dates never give
    // negative ticks.
    const int64_t days = DaysFromCivil(st->wYear, st->wMonth, st->wDay) + kEpochDelta / 86400;
    const int64_t secs = days * 86400 + st->wHour * 3600 + st->wMinute * 60 + st->wSecond;
    *ft = FromTicks(secs * kTicksPerSecond + st->wMilliseconds * 10000);
    return TRUE;
}

BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st) {
    int64_t ticks;
    if (st == nullptr || !TicksFromFileTime(ft, &ticks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TicksToSystemTime(ticks, st);
    return TRUE;
}

BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local) {
    int64_t ticks;
    if (local == nullptr || !TicksFromFileTime(utc, &ticks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Whole seconds suffice for finding the offset; the fraction stays in ticks.
    const time_t t = static_cast<time_t>(FloorDiv(ticks, kTicksPerSecond) - kEpochDelta);
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const int64_t offset = static_cast<int64_t>(tm.tm_gmtoff) * kTicksPerSecond;
    // The first test must come first, as it keeps ticks + offset from overflowing. The second
    // refuses results before 1601, such as 03:00 on the first day in a zone five hours behind UTC.
    if ((offset > 0 && ticks > kMaxTicks - offset) || ticks + offset < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *local = FromTicks(ticks + offset);
    return TRUE;
}

// Splits the local time into fields and lets mktime find the instant. When clocks go back, a
// repeated hour fits two instants, so a round trip through FileTimeToLocalFileTime may differ by
// the shift.
BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc) {
    int64_t ticks;
    if (utc == nullptr || !TicksFromFileTime(local, &ticks)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    SYSTEMTIME st;
    TicksToSystemTime(ticks, &st);
    struct tm tm {};
    tm.tm_year = st.wYear - 1900;
    tm.tm_mon = st.wMonth - 1;
    tm.tm_mday = st.wDay;
    tm.tm_hour = st.wHour;
    tm.tm_min = st.wMinute;
    tm.tm_sec = st.wSecond;
    // Lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    // -1 is also the valid time one second before 1970, so errno is cleared to tell it from a
    // failure.
    errno = 0;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // struct tm holds whole seconds only, so the fraction is added back from the input.
    const int64_t out =
        (static_cast<int64_t>(t) + kEpochDelta) * kTicksPerSecond + ticks % kTicksPerSecond;
    // Early 1601 local times in zones ahead of UTC fall before the first tick.
    if (out < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *utc = FromTicks(out);
    return TRUE;
}

// Compares as unsigned, so values with the top bit set rank highest. Both pointers must be
// non-null.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
    const uint64_t x = (static_cast<uint64_t>(a->dwHighDateTime) << 32) | a->dwLowDateTime;
    const uint64_t y = (static_cast<uint64_t>(b->dwHighDateTime) << 32) | b->dwLowDateTime;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Saturates instead of failing: times before 1601 become 0 and those past the signed range become
// kMaxTicks.
FILETIME UnixTimeToFileTime(time_t t) {
    const int64_t secs = static_cast<int64_t>(t) + kEpochDelta;
    if (secs < 0)
        return FILETIME{0, 0};
    if (secs > kMaxTicks / kTicksPerSecond)
        return FromTicks(kMaxTicks);
    return FromTicks(secs * kTicksPerSecond);
}

// Dividing before the cast makes every 64-bit value fit. Counting from 1601 also rounds down
// before 1970: half a second earlier gives -1.
time_t FileTimeToUnixTime(const FILETIME* ft) {
    const uint64_t u = (static_cast<uint64_t>(ft->dwHighDateTime) << 32) | ft->dwLowDateTime;
    return static_cast<time_t>(static_cast<int64_t>(u / kTicksPerSecond) - kEpochDelta);
}

// Fields are taken as local time. Days up to 31 pass for any month, and mktime carries the excess
// over: 30 February 2023 becomes 2 March.
CTime::CTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec, int nDST) {
    m_time = -1;
    if (nYear < 1900 || nMonth < 1 || nMonth > 12 || nDay < 1 || nDay > 31 || nHour < 0 ||
        nHour > 23 || nMin < 0 || nMin > 59 || nSec < 0 || nSec > 59)
        return;
    struct tm tm {};
    tm.tm_year = nYear - 1900;
    tm.tm_mon = nMonth - 1;
    tm.tm_mday = nDay;
    tm.tm_hour = nHour;
    tm.tm_min = nMin;
    tm.tm_sec = nSec;
    tm.tm_isdst = nDST < 0 ? -1 : (nDST > 0 ? 1 : 0);
    errno = 0;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1) && errno != 0)
        return;
    m_time = t;
}

// Milliseconds are dropped, and the delegated constructor applies its range checks.
CTime::CTime(const SYSTEMTIME& st, int nDST)
    : CTime(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, nDST) {}

CTime CTime::GetCurrentTime() {
    return CTime(::time(nullptr));
}

bool CTime::GetLocalTm(struct tm* out) const {
    const time_t t = m_time;
    return out != nullptr && localtime_r(&t, out) != nullptr;
}

bool CTime::GetGmtTm(struct tm* out) const {
    const time_t t = m_time;
    return out != nullptr && gmtime_r(&t, out) != nullptr;
}

// Like the getters below, converts m_time to local time on each call and returns 0 if that fails.
int CTime::GetYear() const {
    struct tm tm;
    return GetLocalTm(&tm) ? tm.tm_year + 1900 : 0;
}
int CTime::GetMonth() const {
    struct tm tm;
    return GetLocalTm(&tm) ? tm.tm_mon + 1 : 0;
}
int CTime::GetDay() const {
    struct tm tm;
    return GetLocalTm(&tm) ? tm.tm_mday : 0;
}
int CTime::GetHour() const {
    struct tm tm;
    return GetLocalTm(&tm) ? tm.tm_hour : 0;
}
int CTime::GetMinute() const {
    struct tm tm;
    return GetLocalTm(&tm) ? tm.tm_min : 0;
}
int CTime::GetSecond() const {
    struct tm tm;
    return GetLocalTm(&tm) ? tm.tm_sec : 0;
}
// Numbered from Sunday as 1, unlike wDayOfWeek, which starts at 0.
int CTime::GetDayOfWeek() const {
    struct tm tm;
    return GetLocalTm(&tm) ? tm.tm_wday + 1 : 0;
}

// Yields an empty string for -1, a failed conversion, or a null or empty format.
std::string CTime::Format(const char* fmt) const {
    struct tm tm;
    if (m_time == -1 || !GetLocalTm(&tm))
        return std::string();
    return FormatTm(tm, fmt);
}

std::string CTime::FormatGmt(const char* fmt) const {
    struct tm tm;
    if (m_time == -1 || !GetGmtTm(&tm))
        return std::string();
    return FormatTm(tm, fmt);
}

} // namespace plat
