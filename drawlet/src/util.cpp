#include "util.h"

#include <wx/app.h>
#include <wx/settings.h>
#include <wx/utils.h>

#include <cstdlib>

namespace drawlet::detail {

bool IsGuiRunning() {
    return wxTheApp && wxTheApp->IsGUI() && wxIsMainThread() &&
           (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"));
}

CWaitCursor::CWaitCursor() : m_bOn(IsGuiRunning()) {
    if (m_bOn)
        wxBeginBusyCursor();
}

CWaitCursor::~CWaitCursor() {
    if (m_bOn)
        wxEndBusyCursor();
}

// Selected names are drawn in white on this colour. GTK themes give light
// caption colours, on which white cannot be read: then the theme's
// selection colour stands in for the active one, and the classic dark
// colours where even that is light.
COLORREF CaptionColor(bool active) {
    const COLORREF fallback = active ? RGB(0, 0, 128) : RGB(128, 128, 128);
    if (!IsGuiRunning())
        return fallback;
    auto darkEnough = [](const wxColour& c) {
        return c.IsOk() && (c.Red() * 299 + c.Green() * 587 + c.Blue() * 114) / 1000 <= 150;
    };
    wxColour c = wxSystemSettings::GetColour(active ? wxSYS_COLOUR_ACTIVECAPTION
                                                    : wxSYS_COLOUR_INACTIVECAPTION);
    if (!darkEnough(c) && active)
        c = wxSystemSettings::GetColour(wxSYS_COLOUR_HIGHLIGHT);
    if (!darkEnough(c))
        return fallback;
    return RGB(c.Red(), c.Green(), c.Blue());
}

void MoveBoxHandle(CRect& rect, WORD trackerId, CPoint point) {
    switch (trackerId) {
    case 0:
        rect.left = point.x, rect.top = point.y;
        break;
    case 1:
        rect.right = point.x, rect.top = point.y;
        break;
    case 2:
        rect.left = point.x, rect.bottom = point.y;
        break;
    case 3:
        rect.right = point.x, rect.bottom = point.y;
        break;
    case 4:
        rect.left = point.x;
        break;
    case 5:
        rect.right = point.x;
        break;
    case 6:
        rect.top = point.y;
        break;
    case 7:
        rect.bottom = point.y;
        break;
    default:
        break;
    }
}

} // namespace drawlet::detail
