#pragma once
// Counting events per period and class, and filling period report templates.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/types.h"
#include "treeval/property.h"

namespace reports {

inline constexpr int kEventClassCount = 5;
// Class index of the period counts, by the exact level: 32 OK, 128
// informational, 256 warning, 512 critical, anything else unknown.
int ReportClassIndex(plat::DWORD code);
// "#OK#", "#Un#", "#In#", "#Wa#", "#Cr#".
const char* ReportClassTag(int classIndex);

class CPeriodCounter {
public:
    // A growable counter never passes this many buckets.
    static constexpr plat::DWORD kMaxBuckets = 1000000;

    // Fixed: events past the end go to the last bucket.
    CPeriodCounter(plat::DWORD start, plat::DWORD count, plat::DWORD length);
    // Growable: grows by whole steps to cover later events.
    CPeriodCounter(plat::DWORD start, plat::DWORD count, plat::DWORD step, plat::DWORD length);

    void ClearBuckets(plat::DWORD first, plat::DWORD n);
    void Restart(plat::DWORD start);
    int Add(int classIndex, plat::DWORD time) {
        // Within the bucket of the last division the quotient is the same, and
        // one bucket length further it is one more: events in time order
        // step from bucket to bucket without a division (a growable
        // counter's events before its start, and growing, take AddSlow's
        // rule).
        // A growable counter that steps past its last bucket grows by one
        // step here, as AddSlow would.
        if (m_hintValid && unsigned(classIndex) < unsigned(kEventClassCount) &&
            (m_fixed || time >= m_start)) {
            const plat::DWORD into = time - m_start - m_hintOffset;
            // 0: the remembered bucket, 1: the next one. Events step on at
            // irregular counts, so the step is taken without a branch.
            const plat::DWORD step = into >= m_length ? 1u : 0u;
            if (uint64_t(into) >= 2 * uint64_t(m_length) ||
                (m_hintBucket + step >= m_count && !Grow(uint64_t(m_count) + 1)))
                return AddSlow(classIndex, time);
            m_hintBucket += step;
            m_hintOffset += m_length & (0u - step);
            ++m_counts[size_t(m_hintBucket) * kEventClassCount + size_t(classIndex)];
            return 1;
        }
        return AddSlow(classIndex, time);
    }

    plat::DWORD Start() const { return m_start; }
    plat::DWORD End() const { return m_end; }
    plat::DWORD BucketLength() const { return m_length; }
    plat::DWORD BucketCount() const { return m_count; }
    bool IsFixed() const { return m_fixed; }
    plat::DWORD Count(plat::DWORD bucket, int classIndex) const {
        return m_counts[size_t(bucket) * kEventClassCount + classIndex];
    }

private:
    int AddSlow(int classIndex, plat::DWORD time);
    // A growable counter grows by whole steps to hold at least `buckets`,
    // up to the cap; false when it cannot grow (fixed, capped, no memory).
    bool Grow(uint64_t buckets);

    plat::DWORD m_start;
    plat::DWORD m_end;
    plat::DWORD m_length;
    plat::DWORD m_count;
    plat::DWORD m_step;
    std::vector<plat::DWORD> m_counts;
    bool m_fixed;
    // The last bucket that Add computed by division, and the offset from
    // the start where it begins: events come mostly in time order, so the
    // next one usually falls into it.
    bool m_hintValid = false;
    plat::DWORD m_hintBucket = 0;
    plat::DWORD m_hintOffset = 0;
};

class CEventReportMaker {
public:
    enum { PeriodModeStandard = 0, PeriodModeCustom = 1 };
    // Size limit of a period template.
    static constexpr size_t kMaxTemplate = 40959;

    CEventReportMaker() = default;
    ~CEventReportMaker() { ClearPeriods(); }

    // Standard: day (24 x 1 h), week (7 x 1 d), month (30 x 1 d). Custom: one
    // growable counter of 10 buckets of bucketLength s. 0 for another mode.
    int SetPeriods(int mode, plat::DWORD start, plat::DWORD bucketLength);
    void ClearPeriods();
    int IsPeriodOver(plat::DWORD time, int index) const;
    int RestartPeriod(plat::DWORD start, int index);
    void AddEvent(const CProperty* event);
    // Fills the template into subject and text; 0 (outputs untouched) when
    // the template cannot be read or the index names no counter. The chart
    // names are accepted for the callers' sake; no chart is drawn. Texts put
    // into an HTML template are HTML-escaped.
    int WriteReport(const std::string& templatePath, int index, std::string& subject,
                    std::string& text, const std::string& periodChart,
                    const std::string& summaryChart, plat::DWORD classMask, int periodFlag,
                    int summaryFlag) const;
    int ProcessTemplate(const std::string& templatePath, int index, std::string& subject,
                        std::string& text, plat::DWORD classMask, int periodFlag,
                        int summaryFlag) const;
    // The same on a template already in memory (bounded by kMaxTemplate).
    int ProcessTemplateText(const std::string& tmpl, bool html, int index, std::string& subject,
                            std::string& text, plat::DWORD classMask, int periodFlag,
                            int summaryFlag) const;

    int Mode() const { return m_mode; }
    const CPeriodCounter* Counter(int index) const;

private:
    int m_mode = PeriodModeStandard;
    std::vector<CPeriodCounter> m_counters;
};

} // namespace reports
