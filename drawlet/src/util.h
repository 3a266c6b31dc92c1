#pragma once
// Small services the drawing code asks for: the wait cursor, the caption
// colours of the desktop, and the arithmetic of the box resize handles.
// Without a running GUI (pictures built headless) the GUI services do
// nothing or answer fixed colours.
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

// Moves the side or corner of rect that box handle trackerId (0-3 the
// corners, 4-7 the sides; the order of BoxHandleCursor) drags to point.
void MoveBoxHandle(CRect& rect, WORD trackerId, CPoint point);

} // namespace drawlet::detail
