/*
 * Provides the shell's self-painted statics, a button that reports mouse moves, and helpers for
 * opening targets, error texts and folder choice. The setters of the controls store a value and
 * ask for a repaint, and the paint handlers draw from that stored state. A click on a link goes
 * through Follow to ShellOpen, which checks the target against a folder list, starts the opener as
 * a separate process and leaves a background thread to collect it. The folder list and opener name
 * are shared by the whole process and guarded by one mutex.
 */
#include "controls.h"

#include "shellmodel.h"

#include <wx/dcclient.h>
#include <wx/dcscreen.h>
#include <wx/dirdlg.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <cstring>
#include <mutex>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace {
std::mutex g_openMu;
// Empty until SetShellOpenFolders is called; g_openMu must be held to read or change it.
std::vector<std::string> g_openFolders;
std::string g_openProgram = "xdg-open";
} // namespace

void SetShellOpenFolders(std::vector<std::string> folders) {
    std::lock_guard lock(g_openMu);
    g_openFolders = std::move(folders);
}

void SetShellOpenProgram(const std::string& program) {
    std::lock_guard lock(g_openMu);
    g_openProgram = program;
}

// True means that the opener was started, not that it managed to open the target: its exit status
// is not looked at.
bool ShellOpen(const std::string& target) {
    std::string program;
    {
        // The check and the copy of the program name share one lock, which is released before the
        // process starts. The copy also gives argv a writable buffer.
        std::lock_guard lock(g_openMu);
        if (!shell::IsShellTargetAllowed(target, g_openFolders))
            return false;
        program = g_openProgram;
    }
    // One argument, no shell: the target cannot become a command or an option.
    char* argv[] = {program.data(), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, with 0 for success, and looks up a name
    // without a slash in PATH.
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return false;
    // Someone must wait for the child or it stays behind as a zombie. A detached thread does so
    // without blocking the window, and it captures pid by value because this function returns
    // first.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
    return true;
}

std::optional<std::string> FormatSystemError(unsigned long code) {
    // The upper limit also keeps the cast to int below from losing bits.
    if (code == 0 || code > 4095)
        return std::nullopt;
    char buf[512];
    // This is the GNU strerror_r, which returns the text and may leave buf unused, so the returned
    // pointer is what counts.
    const char* text = strerror_r(static_cast<int>(code), buf, sizeof buf);
    // For a code without a text the library makes up one such as "Unknown error 4000"; comparing
    // the first 13 characters turns that into no result.
    if (text == nullptr || std::strncmp(text, "Unknown error", 13) == 0)
        return std::nullopt;
    return std::string(text);
}

std::string SelectFolder(wxWindow* parent, const std::string& title, const std::string& start) {
    wxDirDialog dlg(parent, title.empty() ? wxString("Select folder") : wxString::FromUTF8(title),
                    wxString::FromUTF8(start), wxDD_DEFAULT_STYLE);
    if (dlg.ShowModal() != wxID_OK)
        return {};
    return dlg.GetPath().utf8_string();
}

// --- CStaticBitmap ---

CStaticBitmap::CStaticBitmap(wxWindow* parent, wxWindowID id, const wxPoint& pos,
                             const wxSize& size)
    : wxControl(parent, id, pos, size, wxBORDER_NONE) {
    // With this style the system does not erase the background first, so OnPaint has to fill the
    // whole area itself.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    Bind(wxEVT_PAINT, &CStaticBitmap::OnPaint, this);
}

int CStaticBitmap::LoadBitmap(const wxBitmap& bitmap) {
    m_bitmap = bitmap;
    // The unscaled image is kept so that repeated FitBitmap calls scale from the original and do
    // not add up losses.
    m_source = bitmap.IsOk() ? bitmap.ConvertToImage() : wxImage();
    Refresh();
    return bitmap.IsOk() ? 1 : 0;
}

int CStaticBitmap::FitBitmap(int cx, int cy) {
    if (!m_bitmap.IsOk())
        return 0;
    // One close dimension is enough: a 100 x 50 bitmap asked to fit 200 x 53 stays as it is,
    // because the heights differ by 3. The comparison uses the bitmap as last scaled.
    if (std::abs(m_bitmap.GetWidth() - cx) <= 4 || std::abs(m_bitmap.GetHeight() - cy) <= 4)
        return 1;
    // Scale needs a positive cx and cy.
    m_bitmap = wxBitmap(m_source.Scale(cx, cy, wxIMAGE_QUALITY_HIGH));
    Refresh();
    return 1;
}

void CStaticBitmap::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    dc.SetBackground(wxBrush(GetBackgroundColour()));
    dc.Clear();
    if (m_bitmap.IsOk())
        dc.DrawBitmap(m_bitmap, 0, 0, true);
}

// --- CStaticInfo ---

CStaticInfo::CStaticInfo(wxWindow* parent, wxWindowID id, const wxString& label, const wxPoint& pos,
                         const wxSize& size)
    : wxControl(parent, id, pos, size, wxBORDER_NONE) {
    wxControl::SetLabel(label);
    SetFont(parent->GetFont());
    Bind(wxEVT_PAINT, &CStaticInfo::OnPaint, this);
}

// At 120 dpi 150 becomes 187 (187.5 cut off) while 100 stays 100; at 96 dpi 150 stays 150.
int CStaticInfo::EffectivePercent(int percent, int dpi) {
    return dpi > 96 && percent > 100 ? static_cast<int>(percent * 1.25) : percent;
}

int CStaticInfo::EffectivePercent() const {
    return EffectivePercent(m_nSizePercent, wxScreenDC().GetPPI().y);
}

void CStaticInfo::SetSizePercent(int percent) {
    if (percent == m_nSizePercent)
        return;
    // Must be read before m_nSizePercent changes, as the ratio of old to new scales the control.
    const int before = EffectivePercent();
    m_nSizePercent = percent;
    RebuildFont();
    const int after = EffectivePercent();
    const wxSize s = GetSize();
    // Going from 100 to 200 turns 80 x 20 into 160 x 40. The max avoids a division by zero after a
    // percent of 0.
    SetSize(s.x * after / std::max(before, 1), s.y * after / std::max(before, 1));
    Show();
}

void CStaticInfo::SetBold(unsigned char bold) {
    if (bold == m_bBold)
        return;
    m_bBold = bold;
    RebuildFont();
}

void CStaticInfo::RebuildFont() {
    // Starts from the parent's font, not the control's own, so percentages do not multiply: with a
    // 10 point parent, 200 followed by 150 gives 15 points, not 30.
    wxFont f =
        GetParent() ? GetParent()->GetFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    if (!f.IsOk())
        return;
    f.SetFractionalPointSize(f.GetFractionalPointSize() * EffectivePercent() / 100.0);
    if (m_bBold == 1)
        f.SetWeight(wxFONTWEIGHT_BOLD);
    SetFont(f);
    // Drops the cached best size so that the next layout asks DoGetBestSize again.
    InvalidateBestSize();
    Refresh();
}

void CStaticInfo::SetHighlight(bool on) {
    m_bHighlighted = on;
    Refresh();
}

void CStaticInfo::SetTextColour(const wxColour& c) {
    m_crText = c;
    Refresh();
}

void CStaticInfo::SetHighlightColour(const wxColour& c) {
    m_crHighlight = c;
    Refresh();
}

void CStaticInfo::SetLabel(const wxString& label) {
    wxControl::SetLabel(label);
    Refresh();
}

wxSize CStaticInfo::DoGetBestSize() const {
    wxClientDC dc(const_cast<CStaticInfo*>(this));
    dc.SetFont(GetFont());
    // An empty label is measured as "M", which keeps the control one text line high.
    wxSize s = dc.GetTextExtent(GetLabel().IsEmpty() ? wxString("M") : GetLabel());
    return wxSize(s.x + 4, s.y + 4);
}

void CStaticInfo::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    // The font must be set before Ellipsize and GetTextExtent, which measure with it.
    dc.SetFont(GetFont());
    dc.SetTextForeground(m_bHighlighted ? m_crHighlight : m_crText);
    dc.SetBackgroundMode(wxTRANSPARENT);
    const wxSize size = GetClientSize();
    const wxString text = wxControl::Ellipsize(GetLabel(), dc, wxELLIPSIZE_END, size.x);
    const wxSize ext = dc.GetTextExtent(text);
    // Centred vertically: a height of 20 and a text height of 14 put the text at y = 3.
    dc.DrawText(text, 0, (size.y - ext.y) / 2);
}

// --- CStaticLink ---

CStaticLink::CStaticLink(wxWindow* parent, wxWindowID id, const wxString& label,
                         const wxString& target, const wxPoint& pos, const wxSize& size)
    : wxControl(parent, id, pos, size, wxBORDER_NONE), m_strTarget(target) {
    wxControl::SetLabel(label);
    wxFont f = parent->GetFont();
    f.SetUnderlined(true);
    SetFont(f);
    SetCursor(wxCursor(wxCURSOR_HAND));
    Bind(wxEVT_PAINT, &CStaticLink::OnPaint, this);
    Bind(wxEVT_LEFT_DOWN, &CStaticLink::OnClick, this);
}

wxSize CStaticLink::DoGetBestSize() const {
    wxClientDC dc(const_cast<CStaticLink*>(this));
    dc.SetFont(GetFont());
    wxSize s = dc.GetTextExtent(GetLabel());
    return wxSize(s.x + 2, s.y + 2);
}

void CStaticLink::OnPaint(wxPaintEvent&) {
    wxPaintDC dc(this);
    dc.SetFont(GetFont());
    dc.SetTextForeground(m_bVisited ? wxColour(128, 0, 128) : wxColour(0, 0, 255));
    dc.SetBackgroundMode(wxTRANSPARENT);
    dc.DrawText(GetLabel(), 0, 0);
}

// An empty target is replaced by the label for good, so a later label change does not alter it.
// With both empty nothing happens; a target that ShellOpen refuses or cannot start rings the bell
// and leaves the link unvisited.
void CStaticLink::Follow() {
    if (m_strTarget.IsEmpty())
        m_strTarget = GetLabel();
    if (m_strTarget.IsEmpty())
        return;
    if (!ShellOpen(m_strTarget.utf8_string())) {
        wxBell();
        return;
    }
    m_bVisited = true;
    Refresh();
}

void CStaticLink::OnClick(wxMouseEvent&) {
    Follow();
}

// --- CHoverButton ---

CHoverButton::CHoverButton(wxWindow* parent, wxWindowID id, const wxString& label)
    : wxButton(parent, id, label) {
    // The listener is looked up at each move, so it may be set late or cleared; it is not owned
    // and must be cleared before it dies. Flags add up: 1 for left, 2 for right, 3 for both.
    Bind(wxEVT_MOTION, [this](wxMouseEvent& e) {
        if (m_pListener != nullptr) {
            unsigned flags = (e.LeftIsDown() ? 1u : 0u) | (e.RightIsDown() ? 2u : 0u);
            m_pListener->OnButtonHover(this, flags, e.GetX(), e.GetY());
        }
        // Without Skip the button's own motion handling would not see the event.
        e.Skip();
    });
}
