#pragma once
// Report kinds and the batch of finished reports handed to one messenger.
#include <memory>
#include <string>
#include <vector>

#include "platform/types.h"

namespace reports {

enum ReportKind : plat::DWORD {
    ReportDaily = 0,
    ReportWeekly = 1,
    ReportMonthly = 2,
    ReportUrgent = 3,
    ReportHtml = 4, // added to the four above for an HTML template
};

// 1 when the upper-cased path (folders included) contains ".HTM".
int IsHtmlTemplatePath(const std::string& path);
// kind, plus ReportHtml for an HTML template.
plat::DWORD ReportKindFor(plat::DWORD kind, const std::string& templatePath);

// The private folder that chart files live in, made on first use (mkdtemp);
// empty when it cannot be made.
const std::string& ChartFolder();
// A chart name in that folder: pattern's %d is the tick ("PeriodDaily%d.jpg").
std::string MakeChartName(const char* pattern, plat::DWORD tick);

struct ReportBatchEntry {
    std::string heading;
    std::string body;
    std::string periodChart;
    std::string summaryChart;
    plat::DWORD kind = 0;
};

// Owns its entries. Destroying it deletes the chart files its entries name,
// but only files inside the chart folder: a name elsewhere is left alone.
class CReportBatch {
public:
    CReportBatch() = default;
    ~CReportBatch();
    CReportBatch(const CReportBatch&) = delete;
    CReportBatch& operator=(const CReportBatch&) = delete;

    int Add(const std::string& heading, const std::string& body, const std::string& periodChart,
            const std::string& summaryChart, plat::DWORD kind);
    int GetCount() const { return static_cast<int>(m_entries.size()); }
    int Get(std::string& heading, std::string& body, std::string& periodChart,
            std::string& summaryChart, plat::DWORD& kind, int index) const;

private:
    std::vector<std::unique_ptr<ReportBatchEntry>> m_entries;
};

} // namespace reports
