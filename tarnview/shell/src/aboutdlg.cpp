/*
 * Builds the About box in its constructor: a picture painted into a bitmap on the left, and on the
 * right a column with title, version, link, product lines and an OK button. Only the link varies,
 * as its address is read from the settings; the rest is fixed in the code. The controls are
 * children of the dialog, which deletes them, so the member pointers own nothing.
 */
#include "aboutdlg.h"

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "controls.h"
#include "engine/registry.h"

namespace {

// The box's picture: a night-blue field with a ring of linked stations.
wxBitmap AboutPicture(int width, int height) {
    wxBitmap bmp(width, height);
    wxMemoryDC dc(bmp);
    dc.GradientFillLinear(wxRect(0, 0, width, height), wxColour(16, 40, 88), wxColour(40, 100, 160),
                          wxSOUTH);
    const wxPoint centre(width / 2, height / 2);
    // Clockwise from the top; at 120 by 180 these are (60,30), (96,90), (60,150) and (24,90).
    const wxPoint nodes[] = {
        {centre.x, 30}, {width - 24, centre.y}, {centre.x, height - 30}, {24, centre.y}};
    dc.SetPen(wxPen(wxColour(180, 220, 255), 2));
    for (int i = 0; i < 4; ++i) {
        // The modulo closes the ring: node 3 on the left links back to node 0 at the top.
        dc.DrawLine(nodes[i], nodes[(i + 1) % 4]);
        dc.DrawLine(nodes[i], centre);
    }
    // The boxes come after the lines, so they cover the line ends.
    dc.SetBrush(wxBrush(wxColour(0, 200, 0)));
    for (const wxPoint& p : nodes)
        dc.DrawRectangle(p.x - 8, p.y - 6, 16, 12);
    dc.SetBrush(wxBrush(wxColour(250, 200, 40)));
    dc.DrawRectangle(centre.x - 10, centre.y - 8, 20, 16);
    // The bitmap must leave the DC before it is used elsewhere.
    dc.SelectObject(wxNullBitmap);
    return bmp;
}

} // namespace

CAboutDlg::CAboutDlg(wxWindow* parent)
    : wxDialog(parent, IDD, "About Tarnview Dezo", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE) {
    auto* row = new wxBoxSizer(wxHORIZONTAL);
    m_pBitmap = new CStaticBitmap(this, IDC_BITMAP, wxDefaultPosition, wxSize(120, 180));
    m_pBitmap->LoadBitmap(AboutPicture(120, 180));
    row->Add(m_pBitmap, 0, wxALL, 10);

    auto* col = new wxBoxSizer(wxVERTICAL);
    m_pTitle = new CStaticInfo(this, IDC_TITLE, "Tarnview Dezo");
    m_pTitle->SetBold(1);
    m_pTitle->SetSizePercent(150);
    col->Add(m_pTitle, 0, wxBOTTOM, 4);
    m_pVersion = new CStaticInfo(this, IDC_VERSION, "1.5  Build 506");
    col->Add(m_pVersion, 0, wxBOTTOM, 10);
    const std::string target = RegistrySettings.ReadString("Settings", "AboutLink",
                                                           "https://www.halvern.example/tarnview/");
    // The same string is passed twice, so the address shown and the one stored stay alike.
    m_pLink =
        new CStaticLink(this, IDC_LINK, wxString::FromUTF8(target), wxString::FromUTF8(target));
    col->Add(m_pLink, 0, wxBOTTOM, 12);
    // One product entry: its lines stand still.
    m_strInfo = "Network management console|Maps, events and reports for the HALVERN engine";
    // Works on a copy, so m_strInfo keeps its bar separator.
    wxString lines = m_strInfo;
    lines.Replace("|", "\n");
    col->Add(new wxStaticText(this, IDC_INFO, lines), 1, wxEXPAND);
    col->Add(CreateButtonSizer(wxOK), 0, wxEXPAND | wxTOP, 10);
    row->Add(col, 1, wxEXPAND | wxTOP | wxRIGHT | wxBOTTOM, 10);
    // Fitting sets the final size, which centring needs.
    SetSizerAndFit(row);
    CentreOnParent();
}
