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

COLORREF CaptionColor(bool active) {
    if (IsGuiRunning()) {
        wxColour c = wxSystemSettings::GetColour(active ? wxSYS_COLOUR_ACTIVECAPTION
                                                        : wxSYS_COLOUR_INACTIVECAPTION);
        if (c.IsOk())
            return RGB(c.Red(), c.Green(), c.Blue());
    }
    return active ? RGB(0, 0, 128) : RGB(128, 128, 128);
}

} // namespace drawlet::detail
