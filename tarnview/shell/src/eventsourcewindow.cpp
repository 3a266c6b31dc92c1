// The "Event sources" window among the MDI children: the window itself
// lives on, hidden, in the workspace bar; showing it lends it to a child
// frame titled "Event sources", and closing that frame only hides it again.
#include <wx/aui/aui.h>
#include <wx/aui/tabmdi.h>
#include <wx/sizer.h>
#include <wx/weakref.h>

#include "app.h"
#include "eventsourceframe.h"
#include "maps/childframe.h"
#include "mainframe.h"
#include "workspacebar.h"

namespace {

class CEventSourceChild;
CEventSourceChild* g_child = nullptr;

CEventSourceFrame* SourcesWindow() {
    CMainFrame* main = MainFrame();
    CTvWorkspace* bar = main != nullptr ? main->GetWorkspaceBar() : nullptr;
    return bar != nullptr ? dynamic_cast<CEventSourceFrame*>(bar->GetEventSourceWindow()) : nullptr;
}

class CEventSourceChild : public CAuiChildFrame {
public:
    CEventSourceChild(wxAuiMDIParentFrame* parent, CEventSourceFrame* window, CTvWorkspace* bar)
        : CAuiChildFrame(parent, wxID_ANY, "Event sources"), m_pWindow(window), m_bar(bar) {
        g_child = this;
        m_pWindow->Reparent(this);
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(m_pWindow, 1, wxEXPAND);
        SetSizer(sizer);
        m_pWindow->Show();
        m_pWindow->m_hideHost = [this] { GiveBack(); };
        // Closing only hides: the window goes back to the bar.
        Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) { GiveBack(); });
    }
    ~CEventSourceChild() override {
        // Never destroyed with this frame while the bar keeps it.
        if (m_pWindow != nullptr) {
            if (m_bar.get() != nullptr && !m_bar->IsBeingDeleted()) {
                TakeBackWindow();
            } else {
                m_pWindow->m_hideHost = nullptr;
                m_pWindow = nullptr;
            }
        }
        if (g_child == this)
            g_child = nullptr;
    }

    // Hides the window (back into the bar) and closes this frame.
    void GiveBack() {
        if (m_bClosing)
            return;
        m_bClosing = true;
        if (g_child == this)
            g_child = nullptr;
        TakeBackWindow();
        Destroy();
    }

private:
    void TakeBackWindow() {
        if (m_pWindow == nullptr)
            return;
        CEventSourceFrame* w = m_pWindow;
        m_pWindow = nullptr;
        w->m_hideHost = nullptr;
        GetSizer()->Detach(w);
        w->Hide();
        if (m_bar.get() != nullptr)
            w->Reparent(m_bar.get());
        // The station pane stays empty until the window is shown again.
        w->ResetSinkPane(true);
    }

    CEventSourceFrame* m_pWindow;
    wxWeakRef<CTvWorkspace> m_bar;
    bool m_bClosing = false;
};

} // namespace

bool IsEventSourcesWindowShown() {
    return g_child != nullptr;
}

void ShowEventSourcesWindow(bool show) {
    CMainFrame* main = MainFrame();
    CEventSourceFrame* window = SourcesWindow();
    if (main == nullptr || window == nullptr)
        return;
    if (!show) {
        if (g_child != nullptr)
            g_child->GiveBack();
        return;
    }
    if (g_child == nullptr) {
        auto* child = new CEventSourceChild(main, window, main->GetWorkspaceBar());
        child->Layout();
        child->Show();
    }
    g_child->Activate();
}

void RunEventSourcesCommand() {
    if (!Application().IsWorkspaceOpen())
        return;
    ShowEventSourcesWindow(!IsEventSourcesWindowShown());
}
