/*
 * Supplies the time in seconds and a millisecond tick through one shared clock, and formats such
 * times as local time.
 */
#include "reports/reportclock.h"

#include <ctime>

#include "platform/base.h"

namespace reports {

plat::DWORD SystemReportClock::Now() const {
    return static_cast<plat::DWORD>(std::time(nullptr));
}

plat::DWORD SystemReportClock::TickMs() const {
    return plat::GetTickCount();
}

const SystemReportClock& SystemReportClock::Get() {
    static const SystemReportClock clock;
    return clock;
}

std::string FormatReportTime(plat::DWORD time, const char* format) {
    time_t t = static_cast<time_t>(time);
    struct tm parts {};
    if (!localtime_r(&t, &parts))
        return std::string();
    char buf[256];
    // When the text does not fit, strftime returns 0, so the result is empty.
    size_t n = std::strftime(buf, sizeof buf, format, &parts);
    return std::string(buf, n);
}

} // namespace reports
