/*
 * Keeps three views of one map document in step: the explorer tree, the map tree and an
 * event-sources window created on demand. Changes from the program enter through the public
 * operations, which update the map tree first and then the event sources if they are attached.
 * Requests from the map tree come back through the private host interface and go to the map
 * commands object when one is set, otherwise to a local fallback or to nothing. FillViews starts a
 * document's life here, and ClearViews must end it before the document is destroyed, since only a
 * plain pointer is kept.
 */
#include "workspacebar.h"

#include <wx/sizer.h>

#include "app.h"
#include "explorerview.h"
#include "ids.h"
#include "mainframe.h"
#include "maps/mapdoc.h"

using plat::DWORD;
using plat::WORD;

CTvWorkspace::CTvWorkspace(wxWindow* parent, wxWindowID id)
    : wxPanel(parent, id, wxDefaultPosition, wxSize(200, 300)) {
    m_pTabs = new wxNotebook(this, WxId(0xe900), wxDefaultPosition, wxDefaultSize, wxNB_BOTTOM);
    m_pExplorer = new CExplorerView(m_pTabs, WxId(0xe800));
    m_pAllMap = new maps::CAllMapView(this, m_pTabs, WxId(0xe801));
    // The order of the two AddPage calls fixes the tab numbers, System 0 and Map 1. The context
    // menu code tests for selection 1, so a page put before Map would send its menus to the wrong
    // tree.
    m_pTabs->AddPage(m_pExplorer, "System", true);
    m_pTabs->AddPage(m_pAllMap, "Map");
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_pTabs, 1, wxEXPAND);
    SetSizer(sizer);
    // Context menu events travel up from child windows, so this one handler serves both trees. The
    // position is in screen coordinates, or wxDefaultPosition when the keyboard asked for the
    // menu.
    Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& e) { ShowContextMenu(e.GetPosition()); });
}

CTvWorkspace::~CTvWorkspace() {
    // The trees go with the bar; the document may already be gone.
    m_pAllMap->SetDocument(nullptr);
}

// Shows a new document in all three views. The map tree gets its document before the images and
// items are built, because neither of those calls is passed one.
int CTvWorkspace::FillViews(CMapDoc* document) {
    m_pDoc = document;
    m_pExplorer->FillTree();
    m_pAllMap->SetDocument(document);
    m_pAllMap->RefreshImages();
    m_pAllMap->Fill();
    // Called for its side effect: it runs a pending maker, which may attach the views that the
    // next test looks for. Without it the first workspace would leave the event sources unfilled.
    GetEventSourceWindow();
    if (m_pEventSources != nullptr)
        m_pEventSources->FillSources(document);
    return 1;
}

// Undoes FillViews. The map tree is emptied while it still has its document, and only then
// detached. A pending event-sources maker is left alone, so clearing does not create the window.
int CTvWorkspace::ClearViews() {
    m_pExplorer->ResetTree(true);
    m_pAllMap->Clear();
    m_pAllMap->SetDocument(nullptr);
    if (m_pEventSources != nullptr)
        m_pEventSources->ClearSources();
    m_pDoc = nullptr;
    return 1;
}

// Returns 0 without a parent, otherwise 1. The new item is placed under the parent's own tree
// item, whose handle is stored in the submap, so the parent should be in the tree first.
int CTvWorkspace::AddObject(CSubmap* parent, DWORD id, WORD submapKey) {
    if (parent == nullptr)
        return 0;
    const wxTreeItemId item(parent->m_hMapTreeItem);
    m_pAllMap->AddObjectItem(item, id, submapKey);
    if (m_pEventSources != nullptr)
        m_pEventSources->AddObject(parent, id, submapKey);
    return 1;
}

int CTvWorkspace::RemoveObject(CMapObject* object, DWORD id, WORD submapKey) {
    if (object == nullptr)
        return 0;
    // An object without a tree item skips this step but is still removed from the event sources
    // below.
    if (object->m_hMapTreeItem != nullptr)
        m_pAllMap->DeleteItem(wxTreeItemId(object->m_hMapTreeItem));
    if (m_pEventSources != nullptr)
        m_pEventSources->RemoveObject(object, id, submapKey);
    return 1;
}

// RenameItem reports through `changed` whether the shown text really differed. The event sources
// are told only in that case, which spares them a needless update.
int CTvWorkspace::UpdateObjectName(DWORD id, WORD submapKey) {
    int changed = 0;
    m_pAllMap->RenameItem(id, submapKey, changed);
    if (changed && m_pEventSources != nullptr)
        m_pEventSources->UpdateObjectName(id, submapKey);
    return 1;
}

int CTvWorkspace::GetMapItemCount() const {
    return static_cast<int>(m_pAllMap->GetCount());
}

int CTvWorkspace::RefreshImages() {
    m_pAllMap->RefreshImages();
    if (m_pEventSources != nullptr)
        m_pEventSources->RefreshImages();
    return 1;
}

int CTvWorkspace::SetEngineState(int state) {
    return m_pExplorer->SetEngineIcon(state);
}
int CTvWorkspace::SetEventManagerState(int state) {
    return m_pExplorer->SetEventManagerIcon(state);
}
int CTvWorkspace::SetMessengerState(int messenger, int state) {
    return m_pExplorer->SetMessengerIcon(messenger, state);
}

// Rebuilds the event sources from the document given to the last FillViews. Clearing first keeps
// the old entries from appearing twice.
int CTvWorkspace::RefreshEventSources() {
    if (m_pEventSources != nullptr) {
        m_pEventSources->ClearSources();
        m_pEventSources->FillSources(m_pDoc);
    }
    return 1;
}

wxWindow* CTvWorkspace::GetEventSourceWindow() {
    if (m_makeEventSources) {
        // Taken first: the maker attaches the window, which clears it.
        auto make = std::move(m_makeEventSources);
        // A moved-from std::function has no specified content, so it is emptied explicitly; a call
        // that comes back here while the maker runs then finds nothing to run. Running the local
        // copy also keeps the callable alive when AttachEventSources clears the member.
        m_makeEventSources = nullptr;
        make();
    }
    return m_pEventSourceWnd;
}

// Attaching by hand also drops a pending maker, so a later request cannot replace this window with
// another. Neither pointer is owned, so their owner must detach with nulls before destroying them.
void CTvWorkspace::AttachEventSources(IEventSourceViews* views, wxWindow* window) {
    m_makeEventSources = nullptr;
    m_pEventSources = views;
    m_pEventSourceWnd = window;
    if (window != nullptr)
        window->Hide();
}

void CTvWorkspace::ShowContextMenu(const wxPoint& screen) {
    const bool keyboard = screen == wxDefaultPosition;
    // The two trees take different coordinates: the map tree gets screen positions with -1 for the
    // keyboard, the explorer gets its own client coordinates. wxDefaultPosition must not go
    // through ScreenToClient, or it would no longer be recognised as the keyboard's.
    if (m_pTabs->GetSelection() == 1)
        m_pAllMap->ShowContextMenu(keyboard ? -1 : screen.x, keyboard ? -1 : screen.y);
    else
        m_pExplorer->ShowContextMenu(keyboard ? wxDefaultPosition
                                              : m_pExplorer->ScreenToClient(screen));
}

wxMenu* CTvWorkspace::BuildContextMenu() {
    return m_pTabs->GetSelection() == 1
               ? m_pAllMap->BuildContextMenu()
               : CExplorerView::BuildNodeMenu(m_pExplorer->GetSelectedNode());
}

bool CTvWorkspace::RouteCommand(wxCommandEvent& event) {
    // While a map tree label is being edited, commands go to the map tree even if the explorer's
    // focus flag is set.
    if (m_pExplorer->HasFocusFlag() && !m_pAllMap->IsEditingLabel())
        return m_pExplorer->RouteCommand(event);
    return m_pAllMap->RouteCommand(event.GetId());
}

// --- what the map tree asks ---

void CTvWorkspace::SetTreeStatus(int count) {
    if (MainFrame() != nullptr)
        MainFrame()->SetTreeStatus(count);
}

void CTvWorkspace::ResetStatusPanes() {
    if (MainFrame() != nullptr)
        MainFrame()->ResetStatusPanes();
}

bool CTvWorkspace::IsEditable() {
    // A flag that cannot be read counts as read-only.
    return m_pMapCommands != nullptr ? m_pMapCommands->IsEditable()
                                     : Application().ReadOnlyOption() == 0;
}

// The map commands object takes over the whole removal when present. Without it the bar updates
// its own views, with the parent's key as the submap key.
void CTvWorkspace::RemoveEventSource(CMapObject* object, DWORD id, WORD parentKey) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->RemoveEventSource(object, id, parentKey);
    else
        RemoveObject(object, id, parentKey);
}

void CTvWorkspace::RenameEventSource(DWORD id, WORD parentKey) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->RenameEventSource(id, parentKey);
    else
        UpdateObjectName(id, parentKey);
}

bool CTvWorkspace::IsRemote() {
    return IsRemoteWorkspace();
}

void CTvWorkspace::RequestDelete(WORD parentKey, DWORD id) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->RequestDelete(parentKey, id);
}
void CTvWorkspace::OpenMapWindow(CSubmap* submap) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->OpenMapWindow(submap);
}
void CTvWorkspace::GoToObject(CSubmap* parent, DWORD id) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->GoToObject(parent, id);
}
bool CTvWorkspace::RemoveInOpenView(CSubmap* parent, DWORD id) {
    return m_pMapCommands != nullptr && m_pMapCommands->RemoveInOpenView(parent, id);
}
bool CTvWorkspace::RenameInOpenView(CSubmap* submap, DWORD id, const std::string& name) {
    return m_pMapCommands != nullptr && m_pMapCommands->RenameInOpenView(submap, id, name);
}
bool CTvWorkspace::CopyMapObject(DWORD id, CSubmap* parent) {
    return m_pMapCommands != nullptr && m_pMapCommands->CopyMapObject(id, parent);
}
void CTvWorkspace::PasteMapObject(CSubmap* submap) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->PasteMapObject(submap);
}
bool CTvWorkspace::CanPaste() {
    return m_pMapCommands != nullptr && m_pMapCommands->CanPaste();
}
void CTvWorkspace::AddComponentToSubmap(CSubmap* submap, WORD module, WORD item) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->AddComponentToSubmap(submap, module, item);
}

// Translates an add-menu command into a module and item number. On the local path, false leaves
// both outputs untouched.
bool CTvWorkspace::AddMenuEntry(int command, WORD& module, WORD& item) {
    if (m_pMapCommands != nullptr)
        return m_pMapCommands->AddMenuEntry(command, module, item);
    // The offset from the first add command indexes the component table, so 0 to 254 are accepted.
    // An entry of 0 marks a free slot.
    const int n = command - maps::CMD_ADD_FIRST;
    if (MainFrame() == nullptr || n < 0 || n >= shell::kComponentCommandCount)
        return false;
    const uint32_t component = MainFrame()->GetModuleMenus().components[static_cast<size_t>(n)];
    if (component == 0)
        return false;
    // The high word is the module and the low word the item: 0x00020005 gives module 2, item 5.
    module = static_cast<WORD>(component >> 16);
    item = static_cast<WORD>(component & 0xFFFF);
    return true;
}

void CTvWorkspace::AddImageObject(CSubmap* submap) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->AddImageObject(submap);
}
void CTvWorkspace::AddTextObject(CSubmap* submap) {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->AddTextObject(submap);
}
void CTvWorkspace::ShowFind() {
    if (m_pMapCommands != nullptr)
        m_pMapCommands->ShowFind();
}
// Null means there is no add menu to show.
wxMenu* CTvWorkspace::BuildAddMenu() {
    return m_pMapCommands != nullptr ? m_pMapCommands->BuildAddMenu() : nullptr;
}
