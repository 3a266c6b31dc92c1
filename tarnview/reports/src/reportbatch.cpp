/*
 * Collects finished reports with their chart paths and hands them out again by index. The batch
 * owns the chart files: destroying it deletes them, so they must be read or sent before that.
 * Chart names come from MakeChartName, which places them in a temporary folder created once per
 * process, and deletion is limited to that folder.
 */
#include "reports/reportbatch.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <unistd.h>

namespace reports {

int IsHtmlTemplatePath(const std::string& path) {
    std::string upper(path);
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // ".HTML" contains ".HTM".
    return upper.find(".HTM") != std::string::npos ? 1 : 0;
}

// The flag is added, not or-ed in, so kind must arrive without ReportHtml.
plat::DWORD ReportKindFor(plat::DWORD kind, const std::string& templatePath) {
    return IsHtmlTemplatePath(templatePath) ? kind + ReportHtml : kind;
}

const std::string& ChartFolder() {
    // Set up on the first call only. If mkdtemp fails, the empty string is kept for the rest of
    // the process and MakeChartName returns empty names.
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnview-charts-XXXXXX";
        if (!mkdtemp(pattern.data()))
            return std::string();
        return pattern;
    }();
    return folder;
}

std::string MakeChartName(const char* pattern, plat::DWORD tick) {
    char name[128];
    std::snprintf(name, sizeof name, pattern, static_cast<int>(tick));
    const std::string& folder = ChartFolder();
    return folder.empty() ? std::string() : folder + "/" + name;
}

namespace {
// Deletes a chart file, but only a plain name directly inside the chart folder.
void RemoveChart(const std::string& path) {
    const std::string& folder = ChartFolder();
    // The length test demands a slash and at least one more character, which also keeps the index
    // path[folder.size()] in range.
    if (path.empty() || folder.empty() || path.size() <= folder.size() + 1 ||
        path.compare(0, folder.size(), folder) != 0 || path[folder.size()] != '/')
        return;
    std::string name = path.substr(folder.size() + 1);
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return;
    unlink(path.c_str());
}
} // namespace

CReportBatch::~CReportBatch() {
    for (const auto& e : m_entries) {
        RemoveChart(e->periodChart);
        RemoveChart(e->summaryChart);
    }
    m_entries.clear();
}

int CReportBatch::Add(const std::string& heading, const std::string& body,
                      const std::string& periodChart, const std::string& summaryChart,
                      plat::DWORD kind) {
    try {
        auto e = std::make_unique<ReportBatchEntry>(
            ReportBatchEntry{heading, body, periodChart, summaryChart, kind});
        m_entries.push_back(std::move(e));
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return 1;
}

int CReportBatch::Get(std::string& heading, std::string& body, std::string& periodChart,
                      std::string& summaryChart, plat::DWORD& kind, int index) const {
    // Tested before any output is written, so a bad index leaves the caller's variables as they
    // were.
    if (index < 0 || index >= GetCount())
        return 0;
    const ReportBatchEntry& e = *m_entries[size_t(index)];
    heading = e.heading;
    body = e.body;
    periodChart = e.periodChart;
    summaryChart = e.summaryChart;
    kind = e.kind;
    return 1;
}

} // namespace reports
