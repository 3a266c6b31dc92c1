#pragma once
// Calendar time for the reports. Periods and urgent reports follow the wall
// clock; tests pass a clock they set by hand.
#include <string>

#include "platform/types.h"

namespace reports {

class ReportClock {
public:
    // Seconds since 1970 (UTC).
    virtual plat::DWORD Now() const = 0;
    // A millisecond tick, for unique names.
    virtual plat::DWORD TickMs() const = 0;

protected:
    ~ReportClock() = default;
};

// time() and the platform's tick.
class SystemReportClock final : public ReportClock {
public:
    plat::DWORD Now() const override;
    plat::DWORD TickMs() const override;
    static const SystemReportClock& Get();
};

// Local time formatted with strftime ("%X", "%x", "%c" follow the locale).
std::string FormatReportTime(plat::DWORD time, const char* format);

} // namespace reports
