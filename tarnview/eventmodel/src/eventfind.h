#pragma once
// Searching and sorting an event viewer's rows, the Find dialog's state and
// its saved options ("FindDlg"), and the plain-text page layout of printed
// event lists.
#include <string>
#include <vector>

#include "eventmodel.h"
#include "platform/archive.h"
#include "platform/types.h"

namespace shell {

// Find options.
enum FindOption { kFindSubmaps = 0x01, kFindWholeName = 0x04, kFindStatus = 0x08 };

std::string ToUpper(std::string s);

// The row's source matches: the whole name (with kFindWholeName and a
// name), else its beginning; with kFindStatus the row's class level must be
// one of statusMask's. Texts already upper case.
bool MatchSource(const EventRow& row, const std::string& upperSource, const std::string& upperName,
                 int options, plat::DWORD statusMask);
bool MatchSource(int classIndex, const std::string& upperSource, const std::string& upperName,
                 int options, plat::DWORD statusMask);

// Searches from the model's find position (the selected row, or 0, when
// there is none) without wrapping; skipStart passes over the start row. On
// success the find position and *row are the row found.
bool FindInModel(CEventListModel& model, const std::string& name, int options,
                 plat::DWORD statusMask, bool forward, bool skipStart, int* row);

// Ascending order of a column kind: 0 class name, 1 and 2 time, 3 source,
// 4 message (texts without regard to case).
int CompareEvents(const EventRow& a, const EventRow& b, int kind);
int CompareEvents(const EventRowView& a, const EventRowView& b, int kind);

// The Find dialog's state without its window.
class CFindState {
public:
    static constexpr size_t kHistoryMax = 21;
    enum Mode { kModeTree = 0, kModeMap = 1, kModeEvents = 2 };

    std::vector<std::string> m_history; // newest first
    int m_nOptions = 0;
    int m_checked[CEventListModel::kClasses] = {1, 1, 1, 1, 1};
    int m_nMode = kModeTree;
    int m_nNextCount = 0;
    int m_nPrevCount = 0;
    int m_nDirection = 0; // 0 none yet, 1 next, 2 previous

    // Adds a name not yet there (compared in upper case) at the front;
    // keeps at most 21. True when added.
    bool AddToHistory(const std::string& name);
    // The levels of the checked classes.
    plat::DWORD StatusMask() const;
    // The options from the three checks (submaps count only in the tree).
    void SetOptions(bool wholeName, bool status, bool submaps);
    // A Find Next (forward) or Find Previous begins: a change of direction
    // starts a new run. Gives whether this search repeats the run.
    bool BeginFind(bool forward);
    // Counts the search just made.
    void EndFind(bool forward);
    // A new run: counters to 0 (the caller resets the target's position).
    void ResetCounters();
    // The not-found texts: the message of a first search, else the status
    // bar's text.
    std::string NotFoundText(bool forward, bool repeated, const std::string& name) const;

    // "FindDlg": i32 count, the names, u32 options, u32 checked classes.
    void Store(plat::CArchive& ar) const;
    // Reads as far as the value goes; the rest keeps its defaults.
    void Load(plat::CArchive& ar);
    std::vector<plat::BYTE> ToBytes() const;
    void FromBytes(const plat::BYTE* data, size_t size);
};

// Makes a text exactly width characters long: cut with dots at its end, or
// padded with blanks.
void FitText(std::string& text, int width);

// The printer's page arithmetic.
struct PrintLayout {
    int margin = 2;
    int charWidth = 1;
    int lineHeight = 1;
    int pageWidth = 0;
    int pageHeight = 0;
    int headingLines = 2;

    int LeftMargin() const { return margin * charWidth; }
    int TopMargin() const { return margin * lineHeight; }
    int LinesPerPage() const;
    int CharsPerLine() const;
    // Body rows per page, at least 1.
    int RowsPerPage() const;
    int PageCount(size_t rows) const;
    // The heading: the title fitted, then "  Page n" ending at the right edge.
    std::string HeadingLine(const std::string& title, int page) const;
};

// One printed page of an event list: the column line and the row lines.
struct PrintedPage {
    std::string columnLine;
    std::vector<std::string> rows;
};
// Column widths in characters from pixel widths.
std::vector<int> ColumnCharWidths(const std::vector<int>& pixelWidths, int charsPerLine);
PrintedPage LayoutPage(const CEventListModel& model, const PrintLayout& layout, int page);

} // namespace shell
