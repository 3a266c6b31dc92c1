/*
 * Finds and sorts rows in an event list, keeps the Find dialog's options and history, and lays the
 * list out as pages of fixed-width text. Searching and sorting share the model's selection and
 * find position: a search moves the position, and a sort clears it so that the next search starts
 * from the selection. A Find run goes through BeginFind, the search and then EndFind, whose
 * counters tell a first search from a repeated one. For printing, PrintLayout's arithmetic gives
 * the rows and characters that LayoutPage fills.
 */
#include "eventfind.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <numeric>

#include "platform/files.h"

namespace shell {

std::string ToUpper(std::string s) {
    // The cast matters: toupper is undefined for a negative char other than EOF, which bytes above
    // 127 can be.
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool MatchSource(const EventRow& row, const std::string& upperSource, const std::string& upperName,
                 int options, plat::DWORD statusMask) {
    return MatchSource(row.classIndex, upperSource, upperName, options, statusMask);
}

bool MatchSource(int classIndex, const std::string& upperSource, const std::string& upperName,
                 int options, plat::DWORD statusMask) {
    if ((options & kFindWholeName) != 0) {
        // An empty name matches every source in both modes. Otherwise "NODE" finds "NODE1" as a
        // beginning but not as a whole name, and a source shorter than the name never matches.
        if (!upperName.empty() && upperSource != upperName)
            return false;
    } else if (upperSource.compare(0, upperName.size(), upperName) != 0) {
        return false;
    }
    // The class is a range of codes: compare the row's class level, not
    // the code's raw bits (a Warning of code 288 is not "OK").
    if ((options & kFindStatus) != 0 && (statusMask & (32u << classIndex)) == 0)
        return false;
    return true;
}

bool FindInModel(CEventListModel& model, const std::string& name, int options,
                 plat::DWORD statusMask, bool forward, bool skipStart, int* row) {
    const int count = static_cast<int>(model.GetCount());
    // The position is set even if nothing is then found, so a later change of selection does not
    // move the start until something sets the position below 0 again.
    if (model.m_nFindPos < 0)
        model.m_nFindPos = model.m_nSelected >= 0 ? model.m_nSelected : 0;
    const std::string upperName = ToUpper(name);
    const int start = model.m_nFindPos;
    const int step = forward ? 1 : -1;
    // From row 4, skipStart begins at 5 going forward or at 3 going back. A start outside the
    // rows, or an empty list, ends the loop at once, leaving the position and *row as they were.
    for (int i = skipStart ? start + step : start; i >= 0 && i < count; i += step) {
        const EventRowView r = model.RowView(static_cast<size_t>(i));
        if (MatchSource(r.classIndex, ToUpper(std::string(r.source)), upperName, options,
                        statusMask)) {
            model.m_nFindPos = i;
            if (row != nullptr)
                *row = i;
            return true;
        }
    }
    return false;
}

namespace {
// strcasecmp over texts that need not end in a zero.
int CompareNoCase(std::string_view a, std::string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const int ca = std::tolower(static_cast<unsigned char>(a[i]));
        const int cb = std::tolower(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca - cb;
    }
    // With equal beginnings the shorter text comes first: "abc" before "ABCD".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
} // namespace

int CompareEvents(const EventRow& a, const EventRow& b, int kind) {
    return CompareEvents(a.View(), b.View(), kind);
}

int CompareEvents(const EventRowView& a, const EventRowView& b, int kind) {
    switch (kind) {
    case 0:
        // Orders by the class's text, so classes come out alphabetically and not by level.
        return strcasecmp(GetEventClassText(a.code), GetEventClassText(b.code));
    case 1:
    case 2:
        return static_cast<int>(static_cast<plat::LONG>(a.time - b.time));
    case 3:
        return CompareNoCase(a.source, b.source);
    case 4:
        return CompareNoCase(a.message, b.message);
    default:
        // Unknown kinds compare equal, which leaves the rows in their present order under the
        // stable sort.
        return 0;
    }
}

void CEventListModel::SortByKind(int kind) {
    KeepLazyRows();
    // Sorts row numbers instead of rows, so that the selected row can be followed to its new
    // place. With order {2, 0, 1} and row 2 selected, the selection becomes 0; with none selected
    // it stays -1.
    std::vector<size_t> order(m_rows.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return CompareEvents(m_rows[a], m_rows[b], kind) < 0;
    });
    std::deque<EventRowView> sorted;
    int selected = -1;
    for (size_t i = 0; i < order.size(); ++i) {
        sorted.push_back(m_rows[order[i]]);
        if (static_cast<int>(order[i]) == m_nSelected)
            selected = static_cast<int>(i);
    }
    m_rows.swap(sorted);
    m_nSelected = selected;
    m_nFindPos = -1;
}

// --- the Find dialog's state ---

bool CFindState::AddToHistory(const std::string& name) {
    if (name.empty())
        return false;
    // A name already there is refused, not moved to the front. This check comes before the oldest
    // name is dropped, so a duplicate never costs a full history an entry.
    const std::string upper = ToUpper(name);
    for (const std::string& h : m_history)
        if (ToUpper(h) == upper)
            return false;
    if (m_history.size() >= kHistoryMax)
        m_history.pop_back();
    m_history.insert(m_history.begin(), name);
    return true;
}

plat::DWORD CFindState::StatusMask() const {
    plat::DWORD mask = 0;
    // Levels as MatchSource tests them: classes 1 and 4 give 64 | 512 = 576. Store writes the same
    // checks as 1 << k instead, here 18.
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        if (m_checked[k])
            mask |= 32u << k;
    return mask;
}

void CFindState::SetOptions(bool wholeName, bool status, bool submaps) {
    // The mode must be set before this call: outside the tree, the submaps check is dropped and
    // not remembered.
    m_nOptions = (submaps && m_nMode == kModeTree ? kFindSubmaps : 0) |
                 (wholeName ? kFindWholeName : 0) | (status ? kFindStatus : 0);
}

bool CFindState::BeginFind(bool forward) {
    // Next, Next, Previous gives false, true, false when EndFind follows each: turning round
    // clears both counters. The very first search has direction 0 and resets nothing.
    if (m_nDirection == (forward ? 2 : 1))
        ResetCounters();
    m_nDirection = forward ? 1 : 2;
    return (forward ? m_nNextCount : m_nPrevCount) > 0;
}

void CFindState::EndFind(bool forward) {
    ++(forward ? m_nNextCount : m_nPrevCount);
}

void CFindState::ResetCounters() {
    m_nNextCount = 0;
    m_nPrevCount = 0;
}

std::string CFindState::NotFoundText(bool forward, bool repeated, const std::string& name) const {
    if (!repeated)
        return "Can not find the name '" + name + "' with selected options.";
    const std::string what = m_nMode == kModeEvents ? "events" : "map";
    return forward ? "Passed the end of the " + what + "."
                   : "Passed the begining of the " + what + ".";
}

void CFindState::Store(plat::CArchive& ar) const {
    // The order here is the one Load reads. Mode, direction and counters belong to the open dialog
    // and are not stored.
    ar << static_cast<plat::LONG>(m_history.size());
    for (const std::string& h : m_history)
        ar << h;
    plat::DWORD checked = 0;
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        if (m_checked[k])
            checked |= 1u << k;
    ar << static_cast<plat::DWORD>(m_nOptions) << checked;
}

void CFindState::Load(plat::CArchive& ar) {
    plat::LONG count = 0;
    ar >> count;
    if (!ar.IsOk() || count < 0)
        return;
    std::vector<std::string> history;
    // Names beyond the 21 kept are still read, because the options follow the last of them.
    for (plat::LONG i = 0; i < count; ++i) {
        // Every name takes at least its length byte: a count beyond the
        // bytes left is damage, read until they run out.
        std::string name;
        ar >> name;
        if (!ar.IsOk())
            break;
        // The history never holds an empty name.
        if (!name.empty() && history.size() < kHistoryMax)
            history.push_back(name);
    }
    // Names read before the bytes ran out replace the old history; an unreadable or negative count
    // has already returned with it untouched.
    m_history = history;
    if (!ar.IsOk())
        return;
    plat::DWORD options = 0, checked = 0;
    ar >> options;
    if (!ar.IsOk())
        return;
    // Unknown bits are dropped: a stored 0xFF becomes 0x0D.
    m_nOptions = static_cast<int>(options & (kFindSubmaps | kFindWholeName | kFindStatus));
    ar >> checked;
    if (!ar.IsOk())
        return;
    for (int k = 0; k < CEventListModel::kClasses; ++k)
        m_checked[k] = (checked >> k) & 1;
}

std::vector<plat::BYTE> CFindState::ToBytes() const {
    plat::CMemFile file(1024);
    {
        plat::CArchive ar(&file, plat::CArchive::store, 4096);
        Store(ar);
        ar.Close();
    }
    return file.Detach();
}

void CFindState::FromBytes(const plat::BYTE* data, size_t size) {
    // Too large a value is ignored whole, and the state stays as it was.
    if (size > plat::CMemFile::kMaxSize)
        return;
    plat::CMemFile file(data, static_cast<plat::UINT>(size));
    plat::CArchive ar(&file, plat::CArchive::load, 4096);
    Load(ar);
    ar.Abort();
}

// --- printing ---

void FitText(std::string& text, int width) {
    if (width <= 0) {
        text.clear();
        return;
    }
    const size_t w = static_cast<size_t>(width);
    if (text.size() > w) {
        text.resize(w);
        // Narrow widths get fewer dots so that some text remains: "Warning" becomes "Wa..." at 5,
        // "Wa.." at 4, "Wa." at 3 and "Wa" at 2.
        const size_t dots = width <= 2 ? 0 : (width <= 4 ? w - 2 : 3);
        for (size_t i = w - dots; i < w; ++i)
            text[i] = '.';
    } else {
        text.append(w - text.size(), ' ');
    }
}

int PrintLayout::LinesPerPage() const {
    // The margin is taken off at both ends: height 842 with lines of 11 and a margin of 2 gives
    // (842 - 44) / 11 = 72 lines.
    return lineHeight > 0 ? (pageHeight - 2 * TopMargin()) / lineHeight : 0;
}

int PrintLayout::CharsPerLine() const {
    return charWidth > 0 ? (pageWidth - 2 * LeftMargin()) / charWidth : 0;
}

int PrintLayout::RowsPerPage() const {
    // At least 1 even when the heading fills the page, since PageCount divides by this.
    return std::max(1, LinesPerPage() - headingLines);
}

int PrintLayout::PageCount(size_t rows) const {
    const size_t r = static_cast<size_t>(RowsPerPage());
    // Rounds up: at 68 rows a page, 69 rows take 2 pages. An empty list still takes one.
    return static_cast<int>(std::max<size_t>(1, (rows + r - 1) / r));
}

std::string PrintLayout::HeadingLine(const std::string& title, int page) const {
    const std::string pageText = "  Page " + std::to_string(page);
    std::string line = title;
    // The page text is never cut: on a line of 81 characters "  Page 3" takes 8 and the title gets
    // 73.
    FitText(line, CharsPerLine() - static_cast<int>(pageText.size()));
    return line + pageText;
}

// Pixel widths 150 and 50 share 80 characters as 60 and 20. Fractions are cut off, so the columns
// may fall short of the line but never exceed it. An empty list gives an empty result without
// dividing by its size.
std::vector<int> ColumnCharWidths(const std::vector<int>& pixelWidths, int charsPerLine) {
    double total = 0;
    for (int w : pixelWidths)
        total += std::max(0, w);
    std::vector<int> chars;
    for (int w : pixelWidths) {
        // No width at all: equal shares.
        const double share =
            total > 0 ? std::max(0, w) * static_cast<double>(charsPerLine) / total
                      : static_cast<double>(charsPerLine) / static_cast<double>(pixelWidths.size());
        chars.push_back(std::max(0, static_cast<int>(share)));
    }
    return chars;
}

PrintedPage LayoutPage(const CEventListModel& model, const PrintLayout& layout, int page) {
    PrintedPage out;
    const size_t r = static_cast<size_t>(layout.RowsPerPage());
    if (page < 1)
        return out;
    // A page past the last row still gets its column line, with no rows under it.
    const size_t first = static_cast<size_t>(page - 1) * r;
    std::vector<int> pixels;
    std::vector<std::string> titles;
    for (const EventColumn& c : model.m_columns)
        if (c.shown) {
            pixels.push_back(c.width);
            titles.push_back(c.title);
        }
    const std::vector<int> widths = ColumnCharWidths(pixels, layout.CharsPerLine());
    for (size_t d = 0; d < titles.size(); ++d) {
        // The leading blank separates the columns and counts within the width, so a column of 10
        // shows at most 9 characters of text.
        std::string t = " " + titles[d];
        FitText(t, widths[d]);
        out.columnLine += t;
    }
    for (size_t i = first; i < first + r && i < model.GetCount(); ++i) {
        std::string line;
        for (size_t d = 0; d < widths.size(); ++d) {
            // d counts the shown columns only, in step with widths and titles; it is not an index
            // into m_columns.
            std::string t = " " + model.CellText(i, static_cast<int>(d));
            FitText(t, widths[d]);
            line += t;
        }
        out.rows.push_back(line);
    }
    return out;
}

} // namespace shell
