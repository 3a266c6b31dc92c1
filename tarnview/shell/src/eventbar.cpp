// The event bar's record in the workspace options file, and the bar's
// operations around a workspace's close.
#include "eventview.h"

#include "app.h"
#include "eventsourceframe.h"
#include "mainframe.h"

// Gathers the settings from the three places that hold them; ApplySettings writes the same three,
// so what is read here can be put back.
shell::CViewerSettings CEventView::GetSettings() const {
    return shell::ViewSettingsFrom(m_model, m_pageData, m_alarm);
}

void CEventView::ApplySettings(const shell::CViewerSettings& settings) {
    shell::ApplyViewSettings(settings, m_model, m_pageData, m_alarm);
    // The stored widths are the operator's: the first size keeps them.
    m_bResizeColumns = false;
    // The columns and rows are made again from the model, so the settings have to be in it by now.
    InsertColumns();
    m_model.Refill(false);
    m_model.ReloadFromCache();
    Flush();
}

bool CEventBar::RenameViewer(plat::WORD id, const std::string& name) {
    // False means just that no viewer has this id; giving a viewer the name it already has counts
    // as success and touches nothing.
    CEventView* view = GetViewerById(id);
    if (view == nullptr)
        return false;
    if (view->GetViewerName() != name) {
        view->SetViewerName(name);
        // The tab keeps its own copy of the text, so it is changed along with the viewer.
        const int page = FindPage(view);
        if (page != wxNOT_FOUND)
            SetPageText(static_cast<size_t>(page), wxString::FromUTF8(name));
    }
    return true;
}

void CEventBar::ClearViewers() {
    for (size_t tab = 0; tab < GetPageCount(); ++tab)
        if (CEventView* v = GetViewerAt(static_cast<int>(tab)))
            v->Refill(false);
}

void CEventBar::Reset() {
    // The bar is hidden before its viewers go, and only if it shows.
    if (CMainFrame* f = MainFrame(); f != nullptr && f->IsBarVisible(CMainFrame::kEventBar))
        f->ShowControlBar(CMainFrame::kEventBar, false, false);
    RemoveAllViewers();
}

std::vector<plat::BYTE> CEventBar::StoreRecord() {
    shell::CEventBarRecord record;
    for (size_t tab = 0; tab < GetPageCount(); ++tab) {
        CEventView* v = GetViewerAt(static_cast<int>(tab));
        if (v == nullptr)
            continue;
        shell::CEventBarEntry e;
        e.id = v->m_wViewerId;
        e.name = v->GetViewerName();
        e.connected = v->Model().m_bConnected ? 1 : 0;
        // A follower's source is a model pointer, which means nothing in a file, so it is stored
        // as the id of the viewer owning that model. If no viewer does, sourceId keeps its
        // default.
        if (!v->Model().m_bConnected)
            if (const shell::CEventListModel* src = v->Model().GetSource())
                for (const auto& [id, other] : m_viewers)
                    if (&other->Model() == src)
                        e.sourceId = id;
        e.settings = v->GetSettings();
        record.entries.push_back(std::move(e));
    }
    const int sel = GetSelection();
    // GetSelection gives -1 when no tab is chosen; that and an empty record are stored as 0.
    record.activeTab = record.entries.empty() || sel < 0 ? 0 : sel;
    CMainFrame* f = MainFrame();
    record.visible = f != nullptr && f->IsBarVisible(CMainFrame::kEventBar) ? 1 : 0;
    return shell::EncodeEventBarRecord(record);
}

namespace {

// Lets LoadEventBarRecord work on the bar through an interface. It borrows the bar and lives for
// one LoadRecord call.
class BarLoader : public shell::IEventBarLoader {
public:
    explicit BarLoader(CEventBar& bar) : m_bar(bar) {}
    int AddViewer(const std::string& name, int connected, plat::WORD sourceId,
                  plat::WORD id) override {
        return m_bar.AddViewer(name, connected, sourceId, id);
    }
    void ApplyViewerSettings(plat::WORD id, const shell::CViewerSettings& settings) override {
        // An id with no viewer in the bar is passed over with its settings.
        if (CEventView* v = m_bar.GetViewerById(id))
            v->ApplySettings(settings);
    }
    int GetTabCount() override { return static_cast<int>(m_bar.GetPageCount()); }
    void ActivateTab(int tab) override { m_bar.SetSelection(static_cast<size_t>(tab)); }
    void ShowBar(bool show) override {
        CMainFrame* f = MainFrame();
        // Acts only on a difference, so a bar already in the stored state is left alone.
        if (f != nullptr && f->IsBarVisible(CMainFrame::kEventBar) != show)
            f->ShowControlBar(CMainFrame::kEventBar, show, true);
    }

private:
    CEventBar& m_bar;
};

} // namespace

int CEventBar::LoadRecord(const std::vector<plat::BYTE>& bytes) {
    shell::CEventBarRecord record;
    shell::DecodeEventBarRecord(bytes.data(), bytes.size(), record);
    BarLoader loader(*this);
    shell::LoadEventBarRecord(record, loader);
    return 1;
}

void CMainApp::OnWorkspaceOpened(bool isNew) {
    // Events are taken from now on.
    shell::g_bWorkspaceOpen = true;
    CMainFrame* f = MainFrame();
    CEventBar* bar = f != nullptr ? f->GetEventBar() : nullptr;
    // A new workspace gets "Current" and "History"; an opened one loads its
    // own viewers from its options file.
    if (bar != nullptr && isNew && bar->GetViewerCount() == 0)
        bar->AddDefaultViewers();
}

void CMainApp::OnWorkspaceClosing() {
    // The bar's viewers go into the workspace's options first: a save on
    // close writes them.
    if (m_pMapDoc != nullptr)
        m_pMapDoc->KeepBarRecords();
    // Cleared before the viewers are emptied and removed, so the flag already says closed while
    // they go.
    shell::g_bWorkspaceOpen = false;
    // The event-sources window is hidden with the workspace.
    ShowEventSourcesWindow(false);
    CMainFrame* f = MainFrame();
    if (CEventBar* bar = f != nullptr ? f->GetEventBar() : nullptr) {
        f->SetStatusText("Cleaning up event viewers...");
        bar->ClearViewers();
        bar->Reset();
    }
}
