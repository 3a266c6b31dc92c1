#pragma once
// The Memory Info dialog: how many property nodes and values live and what
// they hold, from treeval's counters. Command 33139 of the main frame runs it.
#include <wx/dialog.h>

#include <array>
#include <string>

#include "treeval/property.h"

// The dialog's seven lines in the order of its static texts 1149 to 1155.
std::array<std::string, 7> MemoryInfoLines(const SPropertyMemInfo& info);

class CMemoryInfoDlg : public wxDialog {
public:
    enum ControlId { IDC_FIRST_LINE = 1149, IDC_LAST_LINE = 1155 };
    explicit CMemoryInfoDlg(wxWindow* parent);
    // The texts of the statics 1149 to 1155; empty at construction.
    std::array<std::string, 7> m_lines;
    // Builds the statics from m_lines and runs the dialog modally.
    int DoModal();
    // Builds them without running (DoModal does this too).
    void Build();
};

// Fills the dialog from treeval's counters and runs it.
void ShowMemoryInfo(wxWindow* parent);
