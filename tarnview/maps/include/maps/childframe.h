#pragma once
// The MDI child windows of the main frame (map, map object, event viewer and
// event-sources windows).
#include <wx/aui/tabmdi.h>

#include "platform/export.h"

// wxAuiMDIChildFrame is a top-level window class whose GTK widget is a plain
// child of the notebook, not a GtkWindow: the top-level handling of its
// "realize" asks GTK window questions of it, and GTK logs an invalid cast
// and a critical each time one opens. The child takes the plain window's
// handling, as wxWidgets' own GTK MDI child does.
class HV_EXPORT CAuiChildFrame : public wxAuiMDIChildFrame {
public:
    using wxAuiMDIChildFrame::wxAuiMDIChildFrame;

#ifdef __WXGTK__
    void GTKHandleRealized() override {
        wxWindow::GTKHandleRealized();
    }
#endif
};
