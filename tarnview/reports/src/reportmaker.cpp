#include "reports/reportmaker.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <new>
#include <sys/mman.h>
#include <vector>

#include "engine/event.h"
#include "reports/reportbatch.h"
#include "reports/reportclock.h"
#include "reports/reporttext.h"

using plat::DWORD;

namespace reports {

namespace {

// The class index of every level: events are classified by a look-up, not
// by a chain of comparisons the branch predictor cannot follow.
struct ClassTable {
    unsigned char of[kEventLevelMask + 1];
    constexpr ClassTable() : of() {
        for (unsigned char& c : of)
            c = 1;
        of[32] = 0;
        of[128] = 2;
        of[256] = 3;
        of[512] = 4;
    }
};
constexpr ClassTable kClasses;

} // namespace

int ReportClassIndex(DWORD code) {
    return kClasses.of[code & kEventLevelMask];
}

const char* ReportClassTag(int classIndex) {
    static const char* const tags[kEventClassCount] = {"#OK#", "#Un#", "#In#", "#Wa#", "#Cr#"};
    return classIndex >= 0 && classIndex < kEventClassCount ? tags[classIndex] : "";
}

// ---------------------------------------------------------------------------
// CPeriodCounter

CPeriodCounter::CPeriodCounter(DWORD start, DWORD count, DWORD length)
    : CPeriodCounter(start, count, 0, length) {
    m_fixed = true;
}

CPeriodCounter::CPeriodCounter(DWORD start, DWORD count, DWORD step, DWORD length)
    : m_start(start), m_end(start), m_length(length), m_count(count), m_step(step),
      m_counts(size_t(count) * kEventClassCount, 0), m_fixed(false) {
    ClearBuckets(0, count);
}

void CPeriodCounter::ClearBuckets(DWORD first, DWORD n) {
    auto from = m_counts.begin() + ptrdiff_t(first) * kEventClassCount;
    std::fill(from, from + ptrdiff_t(n) * kEventClassCount, 0u);
    m_end += n * m_length;
}

void CPeriodCounter::Restart(DWORD start) {
    std::fill(m_counts.begin(), m_counts.end(), 0u);
    m_start = start;
    m_end = start + m_count * m_length;
    m_hintValid = false;
}

DWORD CPeriodCounter::Locate(DWORD time, DWORD& back, uint64_t& ahead) {
    back = 0;
    ahead = 0;
    if (m_count == 0)
        return kNoBucket;
    // A growable counter takes an event before its start into its first
    // bucket rather than growing towards the wrapped bucket number.
    if (!m_fixed && time < m_start) {
        back = time;
        ahead = m_start - time;
        return 0;
    }
    constexpr uint64_t kTimes = uint64_t(1) << 32;
    const DWORD offset = time - m_start;
    // A fixed counter's offsets wrap (an event before its start is past its
    // end); a growable counter's run ends where the times do.
    const uint64_t room = m_fixed ? kTimes - offset : kTimes - time;
    if (m_length == 0) {
        back = offset;
        ahead = room;
        return 0;
    }
    // In the remembered bucket or the next one, no division is needed.
    const uint64_t into = uint64_t(offset) - m_hintOffset;
    const DWORD bucket = m_hintValid && into < 2 * uint64_t(m_length)
                             ? m_hintBucket + (into >= m_length ? 1u : 0u)
                             : offset / m_length;
    if (bucket >= m_count)
        Grow(uint64_t(bucket) + 1);
    if (bucket < m_count) {
        Remember(bucket);
        back = offset - bucket * m_length;
        ahead = std::min<uint64_t>(m_length - back, room);
        if (!m_fixed || bucket + 1 < m_count)
            return bucket;
    }
    // Past the end: the last bucket collects it, and for a fixed counter
    // everything from that bucket's start on. A growable counter that could
    // not grow keeps no run: it may grow at the next event.
    const DWORD last = m_count - 1;
    if (m_fixed) {
        back = offset - last * m_length;
        ahead = room;
    } else {
        back = 0;
        ahead = 0;
    }
    return last;
}

DWORD* CPeriodCounter::Cells(DWORD time, DWORD& back, uint64_t& ahead) {
    const DWORD bucket = Locate(time, back, ahead);
    return bucket == kNoBucket ? nullptr : m_counts.data() + size_t(bucket) * kEventClassCount;
}

int CPeriodCounter::AddSlow(int classIndex, DWORD time) {
    if (classIndex < 0 || classIndex >= kEventClassCount)
        return 1;
    DWORD back;
    uint64_t ahead;
    const DWORD bucket = Locate(time, back, ahead);
    if (bucket == kNoBucket)
        return 1;
    ++m_counts[size_t(bucket) * kEventClassCount + classIndex];
    return 1;
}

bool CPeriodCounter::Grow(uint64_t buckets) {
    if (m_fixed || m_step == 0 || m_count >= kMaxBuckets)
        return false;
    // Whole steps in one go, up to the cap.
    const uint64_t need = buckets > m_count ? buckets - m_count : 0;
    const uint64_t steps = (need + m_step - 1) / m_step;
    const uint64_t grown = std::min<uint64_t>(m_count + steps * m_step, kMaxBuckets);
    try {
        const size_t cells = size_t(grown) * kEventClassCount;
        if (cells > m_counts.capacity())
            m_counts.reserve(std::max(cells, m_counts.capacity() * 2));
        m_counts.resize(cells, 0u);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const DWORD added = DWORD(grown) - m_count;
    m_count = DWORD(grown);
    m_end += added * m_length;
    return added > 0;
}

// ---------------------------------------------------------------------------
// CEventReportMaker

CEventReportMaker::CEventReportMaker(const CEventReportMaker& other)
    : m_mode(other.m_mode), m_counters(other.m_counters) {}

CEventReportMaker& CEventReportMaker::operator=(const CEventReportMaker& other) {
    if (this != &other) {
        m_mode = other.m_mode;
        m_counters = other.m_counters;
        ForgetCells();
    }
    return *this;
}

CEventReportMaker::CEventReportMaker(CEventReportMaker&& other) noexcept
    : m_mode(other.m_mode), m_counters(std::move(other.m_counters)), m_runStart(other.m_runStart),
      m_runSpan(other.m_runSpan), m_cellCount(other.m_cellCount), m_stepLength(other.m_stepLength),
      m_cellsEnd(other.m_cellsEnd) {
    std::copy(std::begin(other.m_cells), std::end(other.m_cells), std::begin(m_cells));
    other.m_counters.clear();
    other.ForgetCells();
}

CEventReportMaker& CEventReportMaker::operator=(CEventReportMaker&& other) noexcept {
    if (this != &other) {
        m_mode = other.m_mode;
        m_counters = std::move(other.m_counters);
        m_runStart = other.m_runStart;
        m_runSpan = other.m_runSpan;
        m_cellCount = other.m_cellCount;
        m_stepLength = other.m_stepLength;
        m_cellsEnd = other.m_cellsEnd;
        std::copy(std::begin(other.m_cells), std::end(other.m_cells), std::begin(m_cells));
        other.m_counters.clear();
        other.ForgetCells();
    }
    return *this;
}

int CEventReportMaker::SetPeriods(int mode, DWORD start, DWORD bucketLength) {
    ClearPeriods();
    m_mode = mode;
    if (mode == PeriodModeStandard) {
        m_counters.emplace_back(start, 24, 3600);
        m_counters.emplace_back(start, 7, 86400);
        m_counters.emplace_back(start, 30, 86400);
        return 1;
    }
    if (mode == PeriodModeCustom && bucketLength > 0) {
        m_counters.emplace_back(start, 10, 10, bucketLength);
        return 1;
    }
    return 0;
}

void CEventReportMaker::ClearPeriods() {
    ForgetCells();
    m_counters.clear();
}

const CPeriodCounter* CEventReportMaker::Counter(int index) const {
    if (m_mode == PeriodModeCustom)
        index = 0;
    if (index < 0 || size_t(index) >= m_counters.size())
        return nullptr;
    return &m_counters[size_t(index)];
}

int CEventReportMaker::IsPeriodOver(DWORD time, int index) const {
    const CPeriodCounter* c = Counter(index);
    return c && c->End() < time ? 1 : 0;
}

int CEventReportMaker::RestartPeriod(DWORD start, int index) {
    if (!Counter(index))
        return 0;
    ForgetCells();
    m_counters[m_mode == PeriodModeCustom ? 0 : size_t(index)].Restart(start);
    return 1;
}

void CEventReportMaker::AddEvent(const CProperty* event) {
    // Each field the counters need is read once, straight from the tree
    // (the code is the root's id, the time child 1's value): a replay calls
    // this for every event of the log.
    if (event == nullptr || m_counters.empty())
        return;
    const CProperty* timeNode = event->GetProperty(1);
    DWORD time = 0;
    if (timeNode == nullptr || !timeNode->GetValue(PROP_SYNTAX_UINT32, time))
        return;
    const int cls = kClasses.of[event->GetId() & kEventLevelMask];
    if (uint64_t(DWORD(time - m_runStart)) < m_runSpan) {
        // Read before the first count: a count could alias the members.
        DWORD* const first = m_cells[0];
        if (m_cellCount == 1) {
            ++first[cls];
            return;
        }
        DWORD* const second = m_cells[1];
        DWORD* const third = m_cells[2];
        ++first[cls];
        ++second[cls];
        ++third[cls];
        return;
    }
    // The next bucket of a single growable counter (a custom report's
    // short buckets), counted without growing: times taken as they are,
    // not modulo 2^32, so an event past the end of time cannot wrap into it.
    const uint64_t past = uint64_t(time) - (uint64_t(m_runStart) + m_stepLength);
    if (past < m_stepLength && m_cells[0] + 2 * kEventClassCount <= m_cellsEnd) {
        m_runStart += m_stepLength;
        m_runSpan = std::min<uint64_t>(m_stepLength, (uint64_t(1) << 32) - m_runStart);
        m_cells[0] += kEventClassCount;
        ++m_cells[0][cls];
        return;
    }
    AddSlow(cls, time);
}

void CEventReportMaker::AddSlow(int classIndex, DWORD time) {
    DWORD back = 0xFFFFFFFF;
    uint64_t ahead = uint64_t(1) << 32;
    bool run = m_counters.size() == 1 || m_counters.size() == size_t(kMaxCounters);
    int n = 0;
    for (CPeriodCounter& c : m_counters) {
        DWORD cBack;
        uint64_t cAhead;
        DWORD* cells = c.Cells(time, cBack, cAhead);
        if (cells == nullptr) {
            run = false;
            continue;
        }
        ++cells[classIndex];
        if (n < kMaxCounters)
            m_cells[n++] = cells;
        back = std::min(back, cBack);
        ahead = std::min(ahead, cAhead);
    }
    if (!run || ahead == 0) {
        ForgetCells();
        return;
    }
    // Every time in the run lands in these same buckets: in each counter's
    // run, which all hold `time`.
    m_cellCount = n;
    m_runStart = time - back;
    m_runSpan = uint64_t(back) + ahead;
    const CPeriodCounter& only = m_counters.front();
    const bool whole = m_counters.size() == 1 && !only.IsFixed() && time >= only.Start() &&
                       m_runSpan == only.BucketLength();
    m_stepLength = whole ? only.BucketLength() : 0;
    m_cellsEnd = only.CellsEnd();
}

int CEventReportMaker::WriteReport(const std::string& templatePath, int index, std::string& subject,
                                   std::string& text, const std::string& /*periodChart*/,
                                   const std::string& /*summaryChart*/, DWORD classMask,
                                   int periodFlag, int summaryFlag) const {
    return ProcessTemplate(templatePath, index, subject, text, classMask, periodFlag, summaryFlag);
}

int CEventReportMaker::ProcessTemplate(const std::string& templatePath, int index,
                                       std::string& subject, std::string& text, DWORD classMask,
                                       int periodFlag, int summaryFlag) const {
    std::string tmpl;
    if (!ReadTemplate(templatePath, kMaxTemplate, tmpl))
        return 0;
    return ProcessTemplateText(tmpl, IsHtmlTemplatePath(templatePath) != 0, index, subject, text,
                               classMask, periodFlag, summaryFlag);
}

namespace {

// A piece of a list row: literal text (slot -1), the bucket number (0), or
// the count of class slot-1.
struct RowPiece {
    std::string text;
    int slot;
};

void SplitAt(std::vector<RowPiece>& pieces, const std::string& tag, int slot) {
    if (tag.empty())
        return;
    std::vector<RowPiece> out;
    for (RowPiece& piece : pieces) {
        if (piece.slot >= 0) {
            out.push_back(std::move(piece));
            continue;
        }
        size_t from = 0;
        for (size_t p; (p = piece.text.find(tag, from)) != std::string::npos;
             from = p + tag.size()) {
            out.push_back({piece.text.substr(from, p - from), -1});
            out.push_back({std::string(), slot});
        }
        out.push_back({piece.text.substr(from), -1});
    }
    pieces.swap(out);
}

std::vector<RowPiece> SplitRow(const std::string& row) {
    std::vector<RowPiece> pieces{{row, -1}};
    SplitAt(pieces, "#Period#", 0);
    for (int i = 0; i < kEventClassCount; ++i)
        SplitAt(pieces, ReportClassTag(i), i + 1);
    return pieces;
}

// Writes the decimal digits of the value at p (at most 10); the end. Counts
// are mostly single digits.
char* PutNumber(char* p, DWORD value) {
    if (value < 10) {
        *p = char('0' + value);
        return p + 1;
    }
    return std::to_chars(p, p + 10, value).ptr;
}

// A text of many rows is written once, front to back, mostly into fresh
// memory: huge pages spare the thousands of first-touch faults of small ones.
void AdviseHugePages(const char* data, size_t size) {
    constexpr uintptr_t kHuge = 2u << 20;
    if (size < 2 * kHuge)
        return;
    const uintptr_t from = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t to = (reinterpret_cast<uintptr_t>(data) + size) & ~(kHuge - 1);
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

// A list row made ready for writing many times: its literal runs (each kept
// with room to be copied 16 bytes at a time, without a call per run) and its
// slots in order.
class CompiledRow {
public:
    explicit CompiledRow(const std::vector<RowPiece>& pieces) {
        for (const RowPiece& piece : pieces) {
            if (piece.slot >= 0) {
                m_items.push_back({0, 0, piece.slot});
                m_maxRow += piece.slot == 0 ? kCopy : 10;
                continue;
            }
            if (piece.text.empty())
                continue;
            const size_t padded = (piece.text.size() + kCopy - 1) / kCopy * kCopy;
            m_items.push_back({m_bytes.size(), piece.text.size(), -1});
            m_bytes += piece.text;
            m_bytes.append(padded - piece.text.size(), '\0');
            m_maxRow += padded;
        }
    }
    // The most bytes one row (with its line end) may write past its start.
    size_t MaxRow() const { return m_maxRow; }

    // Writes row k at p; the end of the row.
    char* Write(char* p, DWORD k, const char* period, size_t periodLength,
                const CPeriodCounter& counter, const bool* selected) const {
        const char* bytes = m_bytes.data();
        for (const Item& item : m_items) {
            if (item.slot < 0) {
                const char* from = bytes + item.offset;
                for (size_t i = 0; i < item.length; i += kCopy)
                    std::memcpy(p + i, from + i, kCopy);
                p += item.length;
            } else if (item.slot == 0) {
                std::memcpy(p, period, kCopy);
                p += periodLength;
            } else if (selected[item.slot - 1]) {
                p = PutNumber(p, counter.Count(k, item.slot - 1));
            } else {
                *p++ = ' ';
            }
        }
        *p++ = '\n';
        return p;
    }

private:
    static constexpr size_t kCopy = 16;
    struct Item {
        size_t offset, length; // of a literal run in m_bytes
        int slot;              // -1 literal, 0 the bucket number, 1.. a class's count
    };
    std::string m_bytes;
    std::vector<Item> m_items;
    size_t m_maxRow = 1;
};

// The decimal text of a bucket number, counted up row by row.
struct RowNumber {
    char digits[16] = {'0'}; // 16: the row copies it whole
    size_t length = 1;
    void Next() {
        size_t i = length;
        while (i > 0 && digits[i - 1] == '9')
            digits[--i] = '0';
        if (i > 0) {
            ++digits[i - 1];
            return;
        }
        std::memmove(digits + 1, digits, length);
        digits[0] = '1';
        ++length;
    }
};

} // namespace

int CEventReportMaker::ProcessTemplateText(const std::string& tmpl, bool html, int index,
                                           std::string& subject, std::string& text, DWORD classMask,
                                           int periodFlag, int summaryFlag) const {
    if (tmpl.empty() || tmpl.size() > kMaxTemplate)
        return 0;
    bool selected[kEventClassCount];
    int nSelected = 0;
    for (int i = 0; i < kEventClassCount; ++i) {
        selected[i] = (classMask >> i) & 1;
        nSelected += selected[i];
    }
    std::string typeName;
    if (m_mode != PeriodModeCustom) {
        static const char* const names[3] = {"daily", "weekly", "monthly"};
        if (index < 0 || index > 2)
            return 0;
        typeName = names[index];
    }
    const CPeriodCounter* counter = Counter(index);
    if (!counter)
        return 0;
    // Everything substituted into an HTML template is escaped; the subject
    // is a mail heading, not HTML, and stays as it is.
    auto put = [html](const std::string& s) { return html ? EscapeHtml(s) : s; };

    std::string s;
    if (TextBetween(tmpl, "#SubjectBegin#", "#SubjectEnd#", s)) {
        TrimText(s);
        ReplaceAll(s, "#ReportType#", typeName);
        subject = s;
    }
    std::string body;
    if (!TextBetween(tmpl, "#TextBegin#", "#TextEnd#", body))
        return 1;
    TrimText(body);

    std::string out;
    size_t p = body.find("#PeriodReportBegin#");
    if (p != 0 && p != std::string::npos) {
        out.assign(body, 0, p);
        ReplaceAll(out, "#ReportType#", put(typeName));
        ReplaceAll(out, "#StartTime#", put(FormatReportTime(counter->Start(), "%X")));
        ReplaceAll(out, "#StartDate#", put(FormatReportTime(counter->Start(), "%x")));
        ReplaceAll(out, "#CurrentTime#", put(FormatReportTime(counter->End(), "%X")));
        ReplaceAll(out, "#CurrentDate#", put(FormatReportTime(counter->End(), "%x")));
    }

    std::string section;
    if (periodFlag == 1 && nSelected > 0 &&
        TextBetween(body, "#PeriodReportBegin#", "#PeriodReportEnd#", section)) {
        TrimText(section);
        std::string row;
        if (TextBetween(section, "#ListBegin#", "#ListEnd#", row)) {
            out.append(section, 0, section.find("#ListBegin#"));
            TrimText(row);
            // The row is cut at its tags once, in the order they are replaced
            // (a value holds no '#', so no tag can form across one); each
            // bucket then only appends pieces, which keeps a report of many
            // thousand rows fast.
            std::vector<RowPiece> pieces = SplitRow(row);
            // Room for every row at once: a copy of a growing text of many
            // megabytes costs more than the rows themselves.
            out.reserve(out.size() + size_t(counter->BucketCount()) * (row.size() + 64));
            AdviseHugePages(out.data(), out.capacity());
            // Rows are written into a chunk (small enough to stay in the
            // cache) and appended a chunk at a time.
            const CompiledRow compiled(pieces);
            const size_t maxRow = compiled.MaxRow();
            std::vector<char> chunk(std::max<size_t>(65536, 2 * maxRow));
            char* p = chunk.data();
            char* const end = chunk.data() + chunk.size();
            RowNumber number;
            for (DWORD k = 0; k < counter->BucketCount(); ++k, number.Next()) {
                if (size_t(end - p) < maxRow) {
                    out.append(chunk.data(), p);
                    p = chunk.data();
                }
                p = compiled.Write(p, k, number.digits, number.length, *counter, selected);
            }
            out.append(chunk.data(), p);
            out += '\n';
        }
        size_t le = section.find("#ListEnd#");
        if (le != std::string::npos)
            out.append(section, le + 9, std::string::npos);
    }

    if (summaryFlag == 1 && nSelected > 0 &&
        TextBetween(body, "#SummaryReportBegin#", "#SummaryReportEnd#", section)) {
        TrimText(section);
        for (int i = 0; i < kEventClassCount; ++i) {
            std::string value = " ";
            if (selected[i]) {
                uint64_t total = 0;
                for (DWORD k = 0; k < counter->BucketCount(); ++k)
                    total += counter->Count(k, i);
                value = std::to_string(total);
            }
            ReplaceAll(section, ReportClassTag(i), value);
        }
        out += section;
        out += '\n';
    }
    text.swap(out);
    return 1;
}

} // namespace reports
