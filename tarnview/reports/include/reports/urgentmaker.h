#pragma once
// The urgent events a messenger collected since its last urgent report.
#include <string>
#include <vector>

#include "platform/types.h"
#include "reports/reportclock.h"

namespace reports {

struct UrgentReportEntry {
    std::string sourceName;
    std::string className;
    std::string timeText;
};

class CUrgentEventReportMaker {
public:
    static constexpr size_t kMaxTemplate = 655359;

    explicit CUrgentEventReportMaker(const ReportClock& clock = SystemReportClock::Get())
        : m_clock(&clock) {}

    // Opens a collection due at start + delay (s).
    int Start(plat::DWORD start, plat::DWORD delay);
    void Clear();
    int IsDue(plat::DWORD time) const { return time >= m_due ? 1 : 0; }
    int AddEntry(const std::string& sourceName, const std::string& className,
                 const std::string& timeText);
    // 0 (outputs untouched, entries kept) when the template cannot be read,
    // is empty or is too long. Texts put into an HTML template are escaped.
    int WriteReport(const std::string& templatePath, std::string& subject, std::string& text) const;
    int WriteReportText(const std::string& tmpl, bool html, std::string& subject,
                        std::string& text) const;

    int IsPending() const { return m_pending; }
    int GetEntryCount() const { return static_cast<int>(m_entries.size()); }
    plat::DWORD DueTime() const { return m_due; }

private:
    const ReportClock* m_clock;
    std::vector<UrgentReportEntry> m_entries;
    plat::DWORD m_due = 0;
    int m_pending = 0;
};

} // namespace reports
