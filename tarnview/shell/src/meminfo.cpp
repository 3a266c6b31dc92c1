/*
 * Turns treeval's memory counters into seven lines of text and shows them in a modal dialog.
 * ShowMemoryInfo reads the counters once, formats them and sets the lines before DoModal, because
 * Build copies them into the controls and does not update them afterwards.
 */
#include "meminfo.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <cstdio>

std::array<std::string, 7> MemoryInfoLines(const SPropertyMemInfo& info) {
    // Counts and byte totals are unsigned: shown as such, never negative.
    auto line = [](const char* text, plat::DWORD value) {
        char buf[96];
        snprintf(buf, sizeof buf, "%s: %u", text, static_cast<unsigned>(value));
        return std::string(buf);
    };
    return {line("Number of CProperty classes", info.dwPropertyCount),
            line("Alloceted memory by CProperty classes", info.dwPropertyBytes),
            line("Alloceted memory by CProperty classes", info.dwNameBytes),
            line("Number of CValue classes", info.dwValueCount),
            line("Alloceted memory by CValue classes", info.dwValueBytes),
            line("Alloceted memory by CProperty classes", info.dwValueDataBytes),
            line("Number of descriptors", info.dwDescriptorCount)};
}

CMemoryInfoDlg::CMemoryInfoDlg(wxWindow* parent) : wxDialog(parent, wxID_ANY, "Memory Info") {}

void CMemoryInfoDlg::Build() {
    // A sizer marks the dialog as built, so DoModal after an earlier Build creates no second set
    // of controls.
    if (GetSizer() != nullptr)
        return;
    auto* box = new wxBoxSizer(wxVERTICAL);
    // The ids run on from the first: index 6 gives 1149 + 6 = 1155, IDC_LAST_LINE.
    for (int i = 0; i < 7; ++i)
        box->Add(new wxStaticText(this, IDC_FIRST_LINE + i, wxString::FromUTF8(m_lines[i])), 0,
                 wxLEFT | wxRIGHT | wxTOP, 8);
    box->Add(new wxButton(this, wxID_OK, "OK"), 0, wxALIGN_CENTER | wxALL, 10);
    SetSizerAndFit(box);
    // Lets the Escape key close the dialog although it has no Cancel button.
    SetEscapeId(wxID_OK);
}

int CMemoryInfoDlg::DoModal() {
    Build();
    return ShowModal();
}

void ShowMemoryInfo(wxWindow* parent) {
    SPropertyMemInfo info{};
    info.dwSize = sizeof info;
    CProperty::GetMemoryInfo(&info);
    CMemoryInfoDlg dlg(parent);
    dlg.m_lines = MemoryInfoLines(info);
    dlg.DoModal();
}
