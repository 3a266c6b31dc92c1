#pragma once
// Calendar time: SYSTEMTIME and FILETIME with their conversions, and a CTime
// for seconds since 1970 shown in local time. Local time follows the
// process's time zone (TZ), with the daylight-saving rule in force at the
// instant converted, not the one in force now.
#include <ctime>
#include <string>

#include "platform/export.h"
#include "platform/types.h"

namespace plat {

struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;     // 1..12
    WORD wDayOfWeek; // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// 100-nanosecond intervals since 1 January 1601 UTC.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

HV_EXPORT void GetSystemTime(SYSTEMTIME* st);
HV_EXPORT void GetLocalTime(SYSTEMTIME* st);
HV_EXPORT void GetSystemTimeAsFileTime(FILETIME* ft);

// Fail with ERROR_INVALID_PARAMETER on fields out of range (year 1601..30827,
// a day that the month does not have, ...); wDayOfWeek is ignored.
HV_EXPORT BOOL SystemTimeToFileTime(const SYSTEMTIME* st, FILETIME* ft);
// Fails for values of 2^63 and above.
HV_EXPORT BOOL FileTimeToSystemTime(const FILETIME* ft, SYSTEMTIME* st);
HV_EXPORT BOOL FileTimeToLocalFileTime(const FILETIME* utc, FILETIME* local);
// A local time inside the spring-forward gap is moved forward by the gap;
// one that occurs twice in autumn takes the zone's choice (glibc: the first).
HV_EXPORT BOOL LocalFileTimeToFileTime(const FILETIME* local, FILETIME* utc);
HV_EXPORT LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

// Seconds since 1970 <-> FILETIME. FileTimeToUnixTime truncates toward the
// earlier second.
HV_EXPORT FILETIME UnixTimeToFileTime(time_t t);
HV_EXPORT time_t FileTimeToUnixTime(const FILETIME* ft);

// Seconds since 1970 UTC, shown in local time. An invalid time is -1.
class HV_EXPORT CTime {
public:
    CTime() = default;
    CTime(time_t t) : m_time(t) {}
    // A local date and time; nDST < 0 lets the zone decide. Fields out of
    // range, or a date before 1900, give the invalid time -1.
    CTime(int nYear, int nMonth, int nDay, int nHour, int nMin, int nSec, int nDST = -1);
    CTime(const SYSTEMTIME& st, int nDST = -1);

    static CTime GetCurrentTime();

    time_t GetTime() const { return m_time; }
    bool GetLocalTm(struct tm* out) const;
    bool GetGmtTm(struct tm* out) const;
    // Local fields; 0 for a time that cannot be broken down.
    int GetYear() const;
    int GetMonth() const;
    int GetDay() const;
    int GetHour() const;
    int GetMinute() const;
    int GetSecond() const;
    int GetDayOfWeek() const; // 1 = Sunday

    // strftime formats in local (Format) or UTC (FormatGmt) time, with the
    // '#' flag of the Windows formatter: "%#c" long date and time, "%#x"
    // long date, and "%#d" and the other numeric fields without leading
    // zeros. An invalid time gives the empty text.
    std::string Format(const char* fmt) const;
    std::string FormatGmt(const char* fmt) const;

    bool operator==(const CTime& o) const { return m_time == o.m_time; }
    bool operator!=(const CTime& o) const { return m_time != o.m_time; }
    bool operator<(const CTime& o) const { return m_time < o.m_time; }
    bool operator<=(const CTime& o) const { return m_time <= o.m_time; }
    bool operator>(const CTime& o) const { return m_time > o.m_time; }
    bool operator>=(const CTime& o) const { return m_time >= o.m_time; }

private:
    time_t m_time = 0;
};

} // namespace plat
