#pragma once
// The shell's small controls and helpers: the bitmap, info and link statics,
// the hover button, opening an address or file with the desktop, system
// error texts and the folder chooser.
#include <wx/bitmap.h>
#include <wx/button.h>
#include <wx/control.h>

#include <optional>
#include <string>
#include <vector>

// Opens an http, https or mailto address, or a file of the program's own,
// with the desktop's opener (xdg-open, started without a shell). Anything
// else is refused. false when refused, empty, or the opener did not start.
bool ShellOpen(const std::string& target);
// The folders whose files ShellOpen may open (the program's data folders).
void SetShellOpenFolders(std::vector<std::string> folders);
// The opener program; tests point it at a recording script.
void SetShellOpenProgram(const std::string& program);

// The system's text for an error code, or nothing when it has none.
std::optional<std::string> FormatSystemError(unsigned long code);

// The folder chooser of every "Select location" button: the chosen folder,
// or empty when cancelled. The process's current folder is never changed.
std::string SelectFolder(wxWindow* parent, const std::string& title, const std::string& start);

// A static that paints a bitmap at its top-left corner.
class CStaticBitmap : public wxControl {
public:
    CStaticBitmap(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                  const wxSize& size = wxDefaultSize);
    // 1 when the bitmap is valid; an invalid one leaves the control empty.
    int LoadBitmap(const wxBitmap& bitmap);
    // Resizes the bitmap to cx x cy unless it lies within 4 pixels in
    // either direction already. 1 when there is a bitmap.
    int FitBitmap(int cx, int cy);
    // True-colour displays: no palette to realise.
    int CreatePalette() { return 1; }
    int RealizeOwnPalette(bool) { return 0; }
    const wxBitmap& GetBitmap() const { return m_bitmap; }

private:
    void OnPaint(wxPaintEvent&);
    wxBitmap m_bitmap;
    wxImage m_source;
};

// A static text with its own colours, a bold or enlarged font, and an
// ellipsis when the text does not fit.
class CStaticInfo : public wxControl {
public:
    CStaticInfo(wxWindow* parent, wxWindowID id, const wxString& label,
                const wxPoint& pos = wxDefaultPosition, const wxSize& size = wxDefaultSize);
    void SetSizePercent(int percent);
    void SetBold(unsigned char bold);
    void SetHighlight(bool on);
    void SetTextColour(const wxColour& c);
    void SetHighlightColour(const wxColour& c);
    void RebuildFont();
    // The percent used: 1.25 times the stored one on screens above 96 dpi
    // when it is above 100.
    int EffectivePercent() const;
    static int EffectivePercent(int percent, int dpi);
    void SetLabel(const wxString& label) override;
    bool IsHighlighted() const { return m_bHighlighted; }

private:
    void OnPaint(wxPaintEvent&);
    wxSize DoGetBestSize() const override;
    wxColour m_crText = *wxBLACK;
    wxColour m_crHighlight = wxColour(255, 0, 0);
    bool m_bHighlighted = false;
    unsigned char m_bBold = 0;
    int m_nSizePercent = 100;
};

// A static text that behaves as a hyperlink.
class CStaticLink : public wxControl {
public:
    CStaticLink(wxWindow* parent, wxWindowID id, const wxString& label,
                const wxString& target = wxString(), const wxPoint& pos = wxDefaultPosition,
                const wxSize& size = wxDefaultSize);
    void SetTarget(const wxString& t) { m_strTarget = t; }
    const wxString& GetTarget() const { return m_strTarget; }
    bool IsVisited() const { return m_bVisited; }
    // What a click does: open the target (the text when empty).
    void Follow();

private:
    void OnPaint(wxPaintEvent&);
    void OnClick(wxMouseEvent&);
    wxSize DoGetBestSize() const override;
    wxString m_strTarget;
    bool m_bVisited = false;
};

class CHoverListener {
public:
    virtual ~CHoverListener() = default;
    virtual void OnButtonHover(wxButton*, unsigned, int, int) {}
};

// A button that reports mouse moves over it to a listener.
class CHoverButton : public wxButton {
public:
    CHoverButton(wxWindow* parent, wxWindowID id, const wxString& label);
    CHoverListener* m_pListener = nullptr;
};
