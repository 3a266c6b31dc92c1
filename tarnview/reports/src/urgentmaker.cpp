/*
 * Collects urgent events and renders them into one report from a template. Start empties the list
 * and sets the due time, AddEntry appends, and Clear ends the collection. WriteReport reads the
 * template and leaves the entries untouched, so the same collection can be written again after a
 * failure. Subject and body are cut from marked sections, and entry values are escaped when the
 * template is HTML.
 */
#include "reports/urgentmaker.h"

#include "reports/reportbatch.h"
#include "reports/reporttext.h"

using plat::DWORD;

namespace reports {

int CUrgentEventReportMaker::Start(DWORD start, DWORD delay) {
    m_entries.clear();
    m_due = start + delay;
    m_pending = 1;
    return 1;
}

void CUrgentEventReportMaker::Clear() {
    m_pending = 0;
    m_entries.clear();
}

int CUrgentEventReportMaker::AddEntry(const std::string& sourceName, const std::string& className,
                                      const std::string& timeText) {
    m_entries.push_back(UrgentReportEntry{sourceName, className, timeText});
    return 1;
}

int CUrgentEventReportMaker::WriteReport(const std::string& templatePath, std::string& subject,
                                         std::string& text) const {
    std::string tmpl;
    // An unreadable template fails, so that the collection stays open.
    if (!ReadTemplate(templatePath, kMaxTemplate, tmpl))
        return 0;
    return WriteReportText(tmpl, IsHtmlTemplatePath(templatePath) != 0, subject, text);
}

int CUrgentEventReportMaker::WriteReportText(const std::string& tmpl, bool html,
                                             std::string& subject, std::string& text) const {
    DWORD now = m_clock->Now();
    if (tmpl.empty() || tmpl.size() > kMaxTemplate)
        return 0;
    std::string s;
    // A template without subject markers is no failure; the caller's subject then stays as it was.
    if (TextBetween(tmpl, "#SubjectBegin#", "#SubjectEnd#", s)) {
        TrimText(s);
        ReplaceAll(s, "#CurrentTime#", FormatReportTime(now, "%X"));
        ReplaceAll(s, "#CurrentDate#", FormatReportTime(now, "%x"));
        subject = s;
    }
    std::string x;
    // A missing text section also counts as success and leaves text unchanged.
    if (!TextBetween(tmpl, "#TextBegin#", "#TextEnd#", x))
        return 1;
    TrimText(x);
    auto put = [html](const std::string& v) { return html ? EscapeHtml(v) : v; };

    std::string row;
    if (TextBetween(x, "#ListBegin#", "#ListEnd#", row)) {
        TrimText(row);
        // The text before the list is kept, and the row between the markers is repeated once per
        // entry. With no entries the list disappears and head and tail are joined.
        std::string h(x, 0, x.find("#ListBegin#"));
        std::string line;
        for (const UrgentReportEntry& e : m_entries) {
            line = row;
            ReplaceFirst(line, "#Source#", put(e.sourceName));
            ReplaceFirst(line, "#Event#", put(e.className));
            ReplaceFirst(line, "#Time#", put(e.timeText));
            h += line;
        }
        // The 9 is the length of "#ListEnd#", so the tail starts right behind the marker.
        h.append(x, x.find("#ListEnd#") + 9, std::string::npos);
        x.swap(h);
    } else {
        // Without a list each entry fills the next free set of markers: with two sets and three
        // entries, the first two are shown.
        for (const UrgentReportEntry& e : m_entries) {
            ReplaceFirst(x, "#Source#", put(e.sourceName));
            ReplaceFirst(x, "#Event#", put(e.className));
            ReplaceFirst(x, "#Time#", put(e.timeText));
        }
    }
    text.swap(x);
    return 1;
}

} // namespace reports
