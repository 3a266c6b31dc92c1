#pragma once
// Small GUI services the drawing code asks for: the wait cursor and the
// caption colours of the desktop. Without a running GUI (pictures built
// headless) they do nothing or answer fixed colours.
#include "drawlet/types.h"

namespace drawlet::detail {

bool IsGuiRunning();

class CWaitCursor {
public:
    CWaitCursor();
    ~CWaitCursor();
    CWaitCursor(const CWaitCursor&) = delete;
    CWaitCursor& operator=(const CWaitCursor&) = delete;

private:
    bool m_bOn;
};

// The selection colour of sprites: the active caption colour with the
// keyboard focus, the inactive one without.
COLORREF CaptionColor(bool active);

} // namespace drawlet::detail
