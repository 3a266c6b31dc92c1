#pragma once
// Counting events per period and class, and filling period report templates.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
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

// A counter's counts: one block grown with realloc, so that a large block
// moves by remapping its pages, with no copy and no second first touch of
// each page (a custom report of 1 s buckets grows to megabytes).
class CCountCells {
public:
    CCountCells() = default;
    CCountCells(size_t size, plat::DWORD value) { resize(size, value); }
    CCountCells(const CCountCells& other) {
        reserve(other.m_size);
        if (other.m_size)
            std::memcpy(m_data, other.m_data, other.m_size * sizeof(plat::DWORD));
        m_size = other.m_size;
    }
    CCountCells(CCountCells&& other) noexcept
        : m_data(other.m_data), m_size(other.m_size), m_capacity(other.m_capacity) {
        other.m_data = nullptr;
        other.m_size = other.m_capacity = 0;
    }
    CCountCells& operator=(CCountCells other) noexcept {
        std::swap(m_data, other.m_data);
        std::swap(m_size, other.m_size);
        std::swap(m_capacity, other.m_capacity);
        return *this;
    }
    ~CCountCells() { std::free(m_data); }

    // Throws std::bad_alloc when the block cannot grow (it stays as it was).
    void reserve(size_t cells) {
        if (cells <= m_capacity)
            return;
        void* grown = std::realloc(m_data, cells * sizeof(plat::DWORD));
        if (grown == nullptr)
            throw std::bad_alloc();
        m_data = static_cast<plat::DWORD*>(grown);
        m_capacity = cells;
    }
    void resize(size_t cells, plat::DWORD value) {
        reserve(cells);
        std::fill(m_data + m_size, m_data + std::max(cells, m_size), value);
        m_size = cells;
    }
    size_t capacity() const { return m_capacity; }
    plat::DWORD* data() { return m_data; }
    const plat::DWORD* data() const { return m_data; }
    plat::DWORD* begin() { return m_data; }
    plat::DWORD* end() { return m_data + m_size; }
    plat::DWORD& operator[](size_t i) { return m_data[i]; }
    const plat::DWORD& operator[](size_t i) const { return m_data[i]; }

private:
    plat::DWORD* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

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
            // 64 bits: an event before the remembered bucket is far from it.
            const uint64_t into = uint64_t(time - m_start) - m_hintOffset;
            // 0: the remembered bucket, 1: the next one. Events step on at
            // irregular counts, so the step is taken without a branch.
            const plat::DWORD step = into >= m_length ? 1u : 0u;
            if (into >= 2 * uint64_t(m_length) ||
                (m_hintBucket + step >= m_count && !Grow(uint64_t(m_count) + 1)))
                return AddSlow(classIndex, time);
            m_hintBucket += step;
            m_hintOffset += m_length & (0u - step);
            ++m_counts[size_t(m_hintBucket) * kEventClassCount + size_t(classIndex)];
            return 1;
        }
        return AddSlow(classIndex, time);
    }

    // The counts of the bucket that takes an event at `time` (a growable
    // counter grows first, as Add would), indexed by class; null when the
    // counter has no bucket. back and ahead give the run of times around
    // `time` that this bucket takes too: time - back .. time + ahead - 1,
    // modulo 2^32 (ahead 0: none known, not even time itself again).
    plat::DWORD* Cells(plat::DWORD time, plat::DWORD& back, uint64_t& ahead);

    // Where the counts of the last bucket end.
    const plat::DWORD* CellsEnd() const {
        return m_counts.data() + size_t(m_count) * kEventClassCount;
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
    static constexpr plat::DWORD kNoBucket = 0xFFFFFFFF;
    int AddSlow(int classIndex, plat::DWORD time);
    // The bucket an event at `time` goes to (growing first), with the run
    // of times around it that Cells describes; kNoBucket without buckets.
    plat::DWORD Locate(plat::DWORD time, plat::DWORD& back, uint64_t& ahead);
    void Remember(plat::DWORD bucket) {
        m_hintValid = true;
        m_hintBucket = bucket;
        m_hintOffset = bucket * m_length;
    }
    // A growable counter grows by whole steps to hold at least `buckets`,
    // up to the cap; false when it cannot grow (fixed, capped, no memory).
    bool Grow(uint64_t buckets);

    plat::DWORD m_start;
    plat::DWORD m_end;
    plat::DWORD m_length;
    plat::DWORD m_count;
    plat::DWORD m_step;
    CCountCells m_counts;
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
    // A copy counts on in its own counters: the remembered cells are not
    // copied (a move keeps the counters' storage, and so the cells).
    CEventReportMaker(const CEventReportMaker& other);
    CEventReportMaker& operator=(const CEventReportMaker& other);
    CEventReportMaker(CEventReportMaker&& other) noexcept;
    CEventReportMaker& operator=(CEventReportMaker&& other) noexcept;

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
    static constexpr int kMaxCounters = 3;
    // Counts an event through every counter and remembers the run of times
    // that lands in the same buckets of all of them.
    void AddSlow(int classIndex, plat::DWORD time);
    void ForgetCells() {
        m_runSpan = 0;
        m_stepLength = 0;
    }

    int m_mode = PeriodModeStandard;
    std::vector<CPeriodCounter> m_counters;
    // Events come mostly in time order, many to the same buckets: while an
    // event's time lies in m_runStart .. m_runStart + m_runSpan - 1 (modulo
    // 2^32) it only adds one to its class in each counter's remembered
    // bucket, with no division and no look-up.
    plat::DWORD m_runStart = 0;
    uint64_t m_runSpan = 0;
    int m_cellCount = 0;
    plat::DWORD* m_cells[kMaxCounters] = {};
    // One growable counter whose run is a whole bucket: an event in the
    // bucket after it steps the run on by m_stepLength while the counter's
    // counts (up to m_cellsEnd) hold that bucket.
    plat::DWORD m_stepLength = 0;
    const plat::DWORD* m_cellsEnd = nullptr;
};

} // namespace reports
