/*
 * Shows maps and single objects in tabbed child windows. A map window is split into a map view and
 * a property pane: the view's callbacks report selection, title and open requests, and edits in
 * the pane return through a static callback that finds the window by its submap's key among the
 * open frames. Pane layout and selection are stored in the submap on closing and restored on
 * opening. A submap may go before its window is destroyed, so Unlink must cut the links first,
 * after the state is saved. Object windows show one picture, decoded from the object's component.
 */
#include "maps/mapframe.h"

#include <wx/notebook.h>
#include <wx/splitter.h>
#include <wx/utils.h>

#include <cstdio>
#include <set>

#include "attrpane/attrpane.h"
#include "drawlet/gview.h"
#include "drawlet/sprite.h"
#include "maps/mapdoc.h"
#include "maps/mapedit.h"
#include "maps/mapview.h"
#include "maps/viewrules.h"
#include "treeval/property.h"

namespace maps {

using plat::DWORD;
using plat::WORD;

namespace {

// The picture must be removed from the same layer it was added to, so both calls use this
// constant.
constexpr WORD kPictureLayer = 100;
// Narrower than this, a window has not been laid out yet.
constexpr int kRealWidth = 50;
// An object's picture is bounded like a picture file of a map.
constexpr DWORD kMaxPictureBytes = 32 * 1024 * 1024;

// Not owning. A frame joins at the end of a successful Create and leaves in its destructor, so a
// closed frame can still be listed for a while, without a submap.
std::set<CMapFrame*>& OpenFrames() {
    static std::set<CMapFrame*> frames;
    return frames;
}

// Gives 0 for a null submap.
WORD KeyOf(const CSubmap* submap) {
    WORD key = 0;
    if (submap != nullptr)
        submap->GetSubmapKey(key);
    return key;
}

// The pane's tree of child `id` of the submap, or the submap's own for an id
// whose low 16 bits are 0.
CProperty* TreeOf(CSubmap* submap, DWORD id) {
    if (submap == nullptr)
        return nullptr;
    if ((id & 0xFFFF) == 0)
        return submap->GetRoot();
    // A child that no longer exists yields null, which ShowObjectProperties takes as the sign to
    // fall back to the submap's tree.
    CMapObject* object = nullptr;
    return submap->LookupChild(object, id) && object != nullptr ? object->GetRoot() : nullptr;
}

// The objects let go of their graphics, which go with the view.
void ForgetGraphics(CSubmap* submap) {
    for (const auto& child : ShownChildren(submap))
        child.second->m_pGraphic = nullptr;
}

// Turns origin and size into left, top, right and bottom: a window at (10, 20) of 300 by 200 is
// stored as 10, 20, 310, 220. The show state is fixed at 1, so only the place is recorded.
WINDOWPLACEMENT PlacementOf(const wxWindow* window) {
    WINDOWPLACEMENT p{};
    p.length = sizeof(WINDOWPLACEMENT);
    p.showCmd = 1;
    const wxRect r = window->GetRect();
    p.rcNormalPosition[0] = r.x;
    p.rcNormalPosition[1] = r.y;
    p.rcNormalPosition[2] = r.x + r.width;
    p.rcNormalPosition[3] = r.y + r.height;
    return p;
}

} // namespace

// Shared by all map windows. Create hands it to the new pane, so another function set here reaches
// only windows created afterwards.
PaneChangeFn CMapFrame::s_pfnPaneChange = &ApplyPaneChange;

// --- CMapFrame ---

CMapFrame::CMapFrame(const MapWindowContext& context) : m_context(context) {}

CMapFrame::~CMapFrame() {
    OpenFrames().erase(this);
}

// Second step of the construction. After false the frame is unfinished and not listed, and the
// caller has to destroy it, as OpenMapWindow does.
bool CMapFrame::Create(const wxString& title) {
    if (!wxAuiMDIChildFrame::Create(m_context.parent, wxID_ANY, title))
        return false;
    m_pSplitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, GetClientSize(),
                                       wxSP_3D | wxSP_LIVE_UPDATE);
    // The map view's column takes every change of the window's width
    // itself (OnSize); the splitter keeps its left column.
    m_pSplitter->SetSashGravity(0.0);
    // With the default of 0, dragging the sash to the edge would remove a pane. A minimum of 1
    // prevents that and leaves hiding to HidePropertyPane.
    m_pSplitter->SetMinimumPaneSize(1);
    m_pView = new CMapView(m_context.host, m_context.bitmaps, m_context.options);
    if (!m_pView->Create(m_pSplitter)) {
        delete m_pView;
        m_pView = nullptr;
        return false;
    }
    m_pView->SetId(ID_MAP_VIEW);
    m_pTabs = new wxNotebook(m_pSplitter, wxID_ANY);
    m_pPane = new CAttrPane(m_pTabs, ID_PANE);
    m_pPane->SetCallbackOnChange(s_pfnPaneChange);
    m_pPane->SetReadOnly(m_context.options.readOnly ? 1 : 0);
    m_pTabs->AddPage(m_pPane, "Properties", true);
    // The pane first meets the window at some makeshift size: its columns
    // are divided afresh once it gets a real one, unless a kept layout came.
    m_pPane->Bind(wxEVT_SIZE, [this](wxSizeEvent& event) {
        // Only the step from below 50 to 50 or more divides the columns: with widths 0, 20, 400,
        // 500 it happens once, at 400.
        const int width = event.GetSize().x;
        if (m_nPaneWidth < kRealWidth && width >= kRealWidth && !m_bPaneLayoutKept) {
            m_pPane->m_bRecalcLayout = 1;
            m_pPane->UpdateSize();
        }
        m_nPaneWidth = width;
        // A first entry above 0 means restored columns still wait for room. They are written again
        // at each size, and the pair is cleared once the pane holds both and the form: columns of
        // 80 and 120 wait for 200 + kMinForm.
        if (m_nKeptColumns[0] > 0) {
            const int tree = m_nKeptColumns[0] + m_nKeptColumns[1];
            m_pPane->m_nNameWidth = m_nKeptColumns[0];
            m_pPane->m_nValueWidth = m_nKeptColumns[1];
            m_pPane->m_nTreeWidth = tree;
            // Switched off, because a recalculation in UpdateSize would replace the widths just
            // written.
            m_pPane->m_bRecalcLayout = 0;
            if (m_pPane->GetClientSize().x >= tree + CAttrPaneLayout::kMinForm)
                m_nKeptColumns[0] = m_nKeptColumns[1] = 0;
            m_pPane->UpdateSize();
        }
        // Lets the pane's own size handling run as well.
        event.Skip();
    });
    const wxSize size = GetClientSize();
    // A split position of 0 would mean the middle and a negative one the right pane's width, so a
    // tiny client width is raised to 1.
    m_pSplitter->SplitVertically(m_pView, m_pTabs, std::max(1, size.x / 2));
    // LayoutClient measures the next resize against this. A value of 1 or less tells it that the
    // window had no real size yet.
    m_nLastWidth = size.x;
    m_pPane->UpdateSize();

    // A hidden pane is not kept up to date; RunCommand fills it when it is shown again.
    m_pView->onShowProperties = [this](DWORD id) {
        if (IsPaneShown())
            ShowObjectProperties(id);
    };
    m_pView->onOpenObject = [this](DWORD id) { OpenMapObject(this, id); };
    m_pView->onTitleChanged = [this](const std::string&) { UpdateTitle(); };

    Bind(wxEVT_SIZE, &CMapFrame::OnSize, this);
    Bind(wxEVT_CLOSE_WINDOW, &CMapFrame::OnClose, this);
    // The menu bar's, the toolbars' and the keys' commands come to the
    // active window, not to its view: the view has the first word on them
    // (it takes only its own, and only while it has the focus).
    Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
        // ProcessEventLocally tries the view's handlers without passing the event up to its
        // parents, which would bring it back to this frame.
        if (m_pView == nullptr || !m_pView->GetEventHandler()->ProcessEventLocally(event))
            event.Skip();
    });
    Bind(wxEVT_MENU, &CMapFrame::OnCommand, this, ID_PROPERTY_VIEW);
    Bind(wxEVT_MENU, &CMapFrame::OnCommand, this, ID_PROPERTY_EDIT_FRAME);
    Bind(wxEVT_UPDATE_UI, &CMapFrame::OnUpdateCommand, this, ID_PROPERTY_VIEW);
    Bind(wxEVT_UPDATE_UI, &CMapFrame::OnUpdateCommand, this, ID_PROPERTY_EDIT_FRAME);
    // Listed last, when view and pane exist: ApplyMapOptions and ApplyPaneChange use GetView() of
    // the listed frames without a null check.
    OpenFrames().insert(this);
    return true;
}

// The splitter's own state is the only record of whether the pane is shown, so there is no second
// flag to keep in step.
bool CMapFrame::IsPaneShown() const {
    return m_pSplitter != nullptr && m_pSplitter->IsSplit();
}

void CMapFrame::ShowPropertyPane() {
    if (IsPaneShown() || m_pSplitter == nullptr)
        return;
    // Unsplit hid the notebook when it took it out, so it has to be made visible again before the
    // split.
    m_pTabs->Show();
    // The width remembered by HidePropertyPane, or half of the splitter if there is none: 400 of
    // 800.
    const int left = m_nHiddenLeft > 0 ? m_nHiddenLeft : m_pSplitter->GetClientSize().x / 2;
    m_pSplitter->SplitVertically(m_pView, m_pTabs, std::max(1, left));
    m_pPane->UpdateSize();
}

void CMapFrame::HidePropertyPane() {
    if (!IsPaneShown())
        return;
    // Read before Unsplit, as there is no sash to ask afterwards.
    m_nHiddenLeft = m_pSplitter->GetSashPosition();
    m_pSplitter->Unsplit(m_pTabs);
}

// Shows the tree of child `id`, else the submap's own, and empties the pane if there is neither.
// The id given to the pane is the one that later edits are applied to.
void CMapFrame::ShowObjectProperties(DWORD id) {
    // Also while the window is hidden behind another tab: the pane must not
    // keep showing the tree of an object that is gone.
    if (m_pPane == nullptr || m_pView == nullptr)
        return;
    CSubmap* submap = m_pView->GetSubmap();
    CProperty* tree = TreeOf(submap, id);
    // Noted before the pane is filled, so that the map view can have the keyboard back whatever
    // the pane does with it.
    const bool hadFocus = wxWindow::FindFocus() == m_pView;
    if (tree == nullptr) {
        // Nothing selected, or the object went: the submap's own tree.
        tree = TreeOf(submap, 0);
        // The id has to change with the tree; otherwise an edit of the submap's tree would be sent
        // to the child that is gone.
        id = 0;
    }
    if (tree == nullptr) {
        m_pPane->Set(nullptr, 0, 0);
    } else if (m_pPane->GetProperty() == tree && m_pPane->GetUserValue() == id) {
        // The pane already holds this tree for this id, so it is refreshed in place and not set
        // anew.
        m_pPane->Update();
    } else {
        m_pPane->Set(tree, KeyOf(submap), id);
    }
    if (hadFocus)
        m_pView->SetFocus();
}

// Returns 0 and leaves the width alone while the pane is hidden; SaveState then keeps the width
// stored earlier.
int CMapFrame::GetSplitterWidth(int& width) const {
    if (!IsPaneShown())
        return 0;
    width = m_pSplitter->GetSashPosition();
    return 1;
}

// Asks the pane to divide its columns again, so columns to be restored must be set after this
// call. Does nothing while the pane is hidden.
int CMapFrame::SetSplitterWidth(int width) {
    if (!IsPaneShown())
        return 0;
    m_pSplitter->SetSashPosition(std::max(width, 1));
    m_pPane->m_bRecalcLayout = 1;
    m_pPane->UpdateSize();
    return 1;
}

// The edit form is set in any case, the columns only if both widths are above 0. Otherwise the
// pane divides its columns itself at its first real size.
int CMapFrame::RestorePaneLayout(int nameWidth, int valueWidth, int showEditForm) {
    m_pPane->SetShowEditForm(showEditForm ? 1 : 0);
    if (nameWidth > 0 && valueWidth > 0) {
        m_pPane->m_nNameWidth = nameWidth;
        m_pPane->m_nValueWidth = valueWidth;
        // The tree holds the two columns. Left as it was, the tree keeps the
        // width it had before the pane was laid out, and the next layout
        // squeezes both columns into that.
        m_pPane->m_nTreeWidth = nameWidth + valueWidth;
        m_pPane->m_bRecalcLayout = 0;
        m_pPane->UpdateSize();
        // Keeps the size handler in Create from dividing the columns afresh when the pane first
        // gets a real width.
        m_bPaneLayoutKept = true;
        // Until the pane is wide enough for them, a layout would narrow the
        // kept columns for good: they are laid again at each size till then.
        m_nKeptColumns[0] = nameWidth;
        m_nKeptColumns[1] = valueWidth;
    }
    return 1;
}

// Copies the window's state into the submap, so it must run before Unlink takes the submap away.
// Without a submap it does nothing.
void CMapFrame::SaveState() {
    CSubmap* submap = m_pView != nullptr ? m_pView->GetSubmap() : nullptr;
    if (submap == nullptr)
        return;
    submap->m_bPaneShown = IsPaneShown() ? 1 : 0;
    submap->m_dwPaneObject = m_pView->GetSelectedObject();
    submap->m_WindowPlacement = PlacementOf(this);
    int width = 0;
    if (GetSplitterWidth(width))
        submap->m_nSplitterWidth = width;
    if (m_nKeptColumns[0] > 0) {
        // Kept widths the pane has not had room for yet stay as they came.
        submap->m_nPaneColumn[0] = m_nKeptColumns[0];
        submap->m_nPaneColumn[1] = m_nKeptColumns[1];
    } else if (m_nPaneWidth >= kRealWidth) {
        submap->m_nPaneColumn[0] = m_pPane->m_nNameWidth;
        submap->m_nPaneColumn[1] = m_pPane->m_nValueWidth;
    }
    // A pane never laid out at a real size has no columns worth keeping.
    submap->m_bEditForm = m_pPane->GetShowEditForm() ? 1 : 0;
}

// The flags also go into the stored context, because ApplyPaneChange reads readOnly there and
// OpenMapObject passes that context on to maps opened from this window.
void CMapFrame::SetAccess(bool readOnly, bool lockPositions) {
    m_context.options.readOnly = readOnly;
    m_context.options.lockPositions = lockPositions;
    if (m_pView != nullptr) {
        m_pView->SetReadOnly(readOnly);
        m_pView->SetLockPositions(lockPositions);
    }
    if (m_pPane != nullptr)
        m_pPane->SetReadOnly(readOnly ? 1 : 0);
}

// Takes the name from the submap, so the text handed to onTitleChanged is not needed. Without a
// submap the title stays.
void CMapFrame::UpdateTitle() {
    if (CSubmap* submap = m_pView != nullptr ? m_pView->GetSubmap() : nullptr)
        SetTitle(wxString::FromUTF8(submap->GetName()));
}

void CMapFrame::LayoutClient(const wxSize& size) {
    if (m_pSplitter == nullptr)
        return;
    // Stays empty when the sash is to be left alone: the pane is hidden, or a stored layout is
    // being restored.
    std::optional<int> left;
    if (m_nLastWidth <= 1 && !m_bRestoring && IsPaneShown()) {
        // The first real size: the map view gets half of it.
        left = size.x / 2;
    } else if (!m_bRestoring && IsPaneShown() && m_nLastWidth > 0) {
        // The pane keeps its width; the map view takes the change unless it
        // would get narrower than the floor, and then nothing moves.
        const int oldLeft = m_pSplitter->GetSashPosition();
        const int sash = m_pSplitter->GetSashSize();
        // For a width of 1000 with the sash at 600 and 5 wide, the pane had 395. Growing to 1100
        // would give it 495 if the sash stayed; LeftWidthAfterResize decides from these numbers,
        // and no answer leaves the sash at 600.
        const int oldRight = m_nLastWidth - oldLeft - sash;
        const int newRight = size.x - oldLeft - sash;
        left = LeftWidthAfterResize(oldLeft, oldRight, newRight).value_or(oldLeft);
    }
    // The splitter gets its new size before the sash is moved, because a sash position is limited
    // by the size the splitter has at that moment.
    m_pSplitter->SetSize(0, 0, size.x, size.y);
    if (left)
        m_pSplitter->SetSashPosition(*left);
    // Recorded on every pass, also while hidden or restoring, so that the next change is measured
    // from the true width.
    m_nLastWidth = size.x;
}

void CMapFrame::OnSize(wxSizeEvent& event) {
    LayoutClient(GetClientSize());
    // Ends the handling here, so that no later handler lays out the child windows again.
    event.Skip(false);
}

// Saving needs the submap that Unlink cuts off, hence this order. Skipping the event lets the
// normal closing go on.
void CMapFrame::OnClose(wxCloseEvent& event) {
    SaveState();
    Unlink();
    event.Skip();
}

void CMapFrame::Unlink() {
    // The window goes at the next idle time, maybe after the submap: from
    // now on neither the view nor the pane may reach it.
    CSubmap* submap = m_pView != nullptr ? m_pView->GetSubmap() : nullptr;
    if (submap == nullptr)
        return;
    ForgetGraphics(submap);
    m_pView->OnObjectGone();
    m_pPane->Set(nullptr, 0, 0);
    // Cleared only if it still names this view, so a link to another window is left alone.
    if (submap->m_pObjectWnd == m_pView)
        submap->m_pObjectWnd = nullptr;
}

// Returns true only for the two commands handled here; on false OnCommand lets the event travel
// on.
bool CMapFrame::RunCommand(int id) {
    switch (id) {
    case ID_PROPERTY_VIEW:
        if (IsPaneShown()) {
            HidePropertyPane();
        } else {
            ShowPropertyPane();
            // The selection may have changed while the pane was hidden, so its content is fetched
            // again.
            ShowObjectProperties(m_pView->GetSelectedObject());
        }
        return true;
    case ID_PROPERTY_EDIT_FRAME:
        m_pPane->SetShowEditForm(m_pPane->GetShowEditForm() ? 0 : 1);
        return true;
    default:
        return false;
    }
}

// The first value tells whether the command is enabled, the second whether it is checked.
std::pair<bool, bool> CMapFrame::QueryCommand(int id) const {
    switch (id) {
    case ID_PROPERTY_VIEW:
        return {true, IsPaneShown()};
    case ID_PROPERTY_EDIT_FRAME:
        return {true, m_pPane->GetShowEditForm() != 0};
    default:
        return {false, false};
    }
}

void CMapFrame::OnCommand(wxCommandEvent& event) {
    if (!RunCommand(event.GetId()))
        event.Skip();
}

void CMapFrame::OnUpdateCommand(wxUpdateUIEvent& event) {
    const auto state = QueryCommand(event.GetId());
    event.Enable(state.first);
    event.Check(state.second);
}

// --- CMapObjectFrame ---

CMapObjectFrame::CMapObjectFrame(wxAuiMDIParentFrame* parent, CMapObject* object)
    : m_pObject(object), m_strTitle(object != nullptr ? object->GetName() : std::string()) {
    wxAuiMDIChildFrame::Create(parent, wxID_ANY, wxString::FromUTF8(m_strTitle));
    // Created without a size; OnSize later fits it to the client area.
    m_pView = new drawlet::CGView;
    m_pView->Create(this, wxID_ANY, wxDefaultPosition, wxSize(0, 0));
    // The link back to the window, by which OpenObjectWindow finds it again instead of making a
    // second one.
    if (object != nullptr)
        object->m_pObjectWnd = this;
    Bind(wxEVT_CLOSE_WINDOW, &CMapObjectFrame::OnClose, this);
    Bind(wxEVT_SIZE, &CMapObjectFrame::OnSize, this);
}

// Covers a window destroyed without a close event; after OnClose the object pointer is already
// null. The comparison spares a link that names a different window by now.
CMapObjectFrame::~CMapObjectFrame() {
    if (m_pObject != nullptr && m_pObject->m_pObjectWnd == this)
        m_pObject->m_pObjectWnd = nullptr;
}

// Ignores the text it is given: the tab keeps the name the object had when the window was opened.
void CMapObjectFrame::SetTitle(const wxString&) {
    wxAuiMDIChildFrame::SetTitle(wxString::FromUTF8(m_strTitle));
}

// The pointer is dropped at once, so that closing does not write into an object that is gone. The
// close itself waits for the event loop, after the caller has finished, and true means it cannot
// be refused.
void CMapObjectFrame::OnObjectGone() {
    m_pObject = nullptr;
    CallAfter([this] { Close(true); });
}

void CMapObjectFrame::OnClose(wxCloseEvent& event) {
    if (m_pObject != nullptr) {
        // Stored while the object is still linked. Clearing both pointers afterwards leaves the
        // destructor nothing to do.
        m_pObject->m_WindowPlacement = PlacementOf(this);
        m_pObject->m_pObjectWnd = nullptr;
        m_pObject = nullptr;
    }
    event.Skip();
}

void CMapObjectFrame::OnSize(wxSizeEvent& event) {
    if (m_pView != nullptr)
        m_pView->SetSize(GetClientSize());
    event.Skip(false);
}

// Decodes the binary value of the component's second property into a new sprite and puts it in
// place of the old one. On any failure it returns false and the previous picture stays.
bool CMapObjectFrame::RefreshPicture() {
    if (m_pObject == nullptr || m_pView == nullptr)
        return false;
    CProperty* component = m_pObject->GetComponent();
    CProperty* child = component != nullptr ? component->GetProperty(1) : nullptr;
    plat::BYTE* data = nullptr;
    DWORD length = 0;
    if (child == nullptr || child->GetValueSyntax() != PROP_SYNTAX_BINARY ||
        !child->GetValue(PROP_SYNTAX_BINARY, data, length, 1) || data == nullptr)
        return false;
    // Decoded from memory: the picture never becomes a file.
    auto* sprite = new drawlet::CSprite;
    int loaded = 0;
    // An empty value, or one above 32 MiB (33,554,432 bytes), is not decoded and counts as not
    // loaded.
    if (length > 0 && length <= kMaxPictureBytes) {
        if (std::FILE* file = fmemopen(data, length, "rb")) {
            loaded = sprite->Load(file);
            std::fclose(file);
        }
    }
    // The stream read straight from this buffer, so it is released only after decoding, and before
    // the test below, so that both outcomes free it.
    CProperty::FreeDescriptor(data);
    if (!loaded) {
        // Only a sprite that failed to load is deleted here; a loaded one is handed to the view.
        delete sprite;
        return false;
    }
    const bool first = m_pPicture == nullptr;
    m_pView->drawlet::CGView::SetSize(drawlet::CSize(sprite->GetWidth(), sprite->GetHeight()));
    // The new sprite goes in before the old one is taken out, and m_pPicture changes only after
    // that, as it still names the one to remove.
    m_pView->AddSprite(sprite, kPictureLayer);
    if (!first)
        m_pView->RemoveGObject(m_pPicture, kPictureLayer);
    m_pPicture = sprite;
    // The window is fitted to the first picture only; later ones leave it at the size it has.
    if (first)
        SetClientSize(sprite->GetWidth(), sprite->GetHeight());
    m_pView->Refresh();
    return true;
}

// --- opening and state ---

bool HasObjectWindow(const CMapObject* object, DWORD id) {
    // Only a child with 4 in the low 16 bits qualifies: 0x00020004 passes, 0x00020001 does not.
    // Submaps are turned away because they open as map windows.
    if (object == nullptr || (id & 0xFFFF) != 4 || object->IsSubmap())
        return false;
    const CProperty* component = object->GetComponent();
    const CProperty* first = component != nullptr ? component->GetProperty(0) : nullptr;
    // The node name is compared in capitals, so "Window" counts too, and none of the bits in
    // kDisplayMask may be set.
    return first != nullptr && UpperAscii(NodeName(first)) == "WINDOW" &&
           (first->GetFlags() & kDisplayMask) == 0;
}

// Climbs from the open view through its parents, as the splitter lies between view and frame. Null
// if the map has no open view or the view sits in some other kind of window.
CMapFrame* MapFrameOf(const CSubmap* submap) {
    CMapView* view = OpenViewOf(submap);
    for (wxWindow* w = view; w != nullptr; w = w->GetParent())
        if (auto* frame = dynamic_cast<CMapFrame*>(w))
            return frame;
    return nullptr;
}

// Brings an open window to the front, or builds one in a fixed order: create, attach the submap,
// add the objects, show, restore the pane, select. Returns null if an argument is missing or
// creation fails.
CMapFrame* OpenMapWindow(const MapWindowContext& context, CSubmap* submap) {
    if (submap == nullptr || context.parent == nullptr)
        return nullptr;
    CMapFrame* frame = MapFrameOf(submap);
    if (frame == nullptr) {
        // A copy, so that this document's lock and folder do not change the caller's context.
        MapWindowContext own = context;
        if (CMapDoc* doc = submap->GetDocument()) {
            own.options.lockPositions = own.options.lockPositions || doc->m_bLockPositions != 0;
            if (own.options.workspaceFolder.empty())
                own.options.workspaceFolder = doc->GetWorkspaceFolder();
        }
        frame = new CMapFrame(own);
        if (!frame->Create(wxString::FromUTF8(submap->GetName()))) {
            frame->Destroy();
            return nullptr;
        }
        CMapView* view = frame->GetView();
        view->Attach(submap);
        frame->UpdateTitle();
        {
            // The inner block ends the busy cursor as soon as the objects are there, before the
            // window is shown.
            wxBusyCursor wait;
            if (context.host != nullptr)
                context.host->SetStatusText("Creating map objects...");
            view->AddAllObjects();
            // The frame's idle text again once the objects are there.
            if (context.host != nullptr)
                context.host->SetStatusText("Ready");
        }
        frame->Show();
        if (submap->m_bPaneShown) {
            frame->ShowPropertyPane();
            if (submap->m_nSplitterWidth > 0) {
                // Until this is cleared after Activate, LayoutClient leaves the sash alone, so
                // size events on the way cannot shift the stored split.
                frame->m_bRestoring = 1;
                frame->SetSplitterWidth(submap->m_nSplitterWidth);
            }
        } else {
            frame->HidePropertyPane();
        }
        // Comes after the split is set, because SetSplitterWidth asks for new columns and the
        // stored widths have to win.
        frame->RestorePaneLayout(submap->m_nPaneColumn[0], submap->m_nPaneColumn[1],
                                 submap->m_bEditForm);
        view->SelectObject(submap->m_dwPaneObject);
        if (frame->IsPaneShown())
            frame->ShowObjectProperties(submap->m_dwPaneObject);
    }
    frame->Activate();
    frame->m_bRestoring = 0;
    return frame;
}

// With close 1 the state is saved, then the links are cut, then the window is destroyed. Returns 0
// if the map has no window.
int SaveMapWindowState(CSubmap* submap, int close) {
    CMapFrame* frame = MapFrameOf(submap);
    if (frame == nullptr)
        return 0;
    if (close == 1) {
        frame->SaveState();
        frame->Unlink();
        frame->Destroy();
    }
    submap->m_pObjectWnd = nullptr;
    return 1;
}

CMapObjectFrame* OpenObjectWindow(wxAuiMDIParentFrame* parent, CMapObject* object, DWORD id) {
    if (parent == nullptr || !HasObjectWindow(object, id))
        return nullptr;
    auto* frame = dynamic_cast<CMapObjectFrame*>(object->m_pObjectWnd);
    if (frame == nullptr) {
        // One window per object: a new one is made only if the object's link names none. The
        // result of RefreshPicture is not checked, so the window opens even without a picture.
        frame = new CMapObjectFrame(parent, object);
        frame->RefreshPicture();
    }
    frame->Show();
    frame->Activate();
    return frame;
}

// Does nothing for a frame already unlinked from its submap, or for an id without 4 in its low 16
// bits.
void OpenMapObject(CMapFrame* frame, DWORD id) {
    CSubmap* submap = frame != nullptr ? frame->GetView()->GetSubmap() : nullptr;
    CMapObject* object = nullptr;
    if (submap == nullptr || (id & 0xFFFF) != 4 || !submap->LookupChild(object, id) ||
        object == nullptr)
        return;
    if (object->IsSubmap())
        OpenMapWindow(frame->GetContext(), static_cast<CSubmap*>(object));
    else
        OpenObjectWindow(frame->GetContext().parent, object, id);
}

void ApplyMapOptions(const MapViewOptions& options) {
    for (CMapFrame* frame : OpenFrames()) {
        CMapView* view = frame->GetView();
        // Holds back updates until UnlockUpdate at the end, so the view need not redraw after each
        // setting.
        view->LockUpdate();
        view->ApplyStaticColour(options.staticColour);
        view->SetSize(drawlet::CSize(options.width, options.height));
        // Bit 1 shows the grid and bit 2 snaps to it, independently: 3 does both, 2 snaps to a
        // grid that is not drawn.
        view->ShowGrid((options.gridFlags & 1) != 0);
        view->EnableSnapToGrid((options.gridFlags & 2) != 0);
        view->SetGridSpace(drawlet::CSize(options.gridSpace, options.gridSpace));
        // The document's own lock holds whatever the option says.
        const CMapDoc* doc = view->GetSubmap() ? view->GetSubmap()->GetDocument() : nullptr;
        frame->SetAccess(options.readOnly,
                         options.lockPositions || (doc != nullptr && doc->m_bLockPositions != 0));
        view->UnlockUpdate();
    }
}

// Brings the open windows up to date with object `id`. Returns 0 only if the submap is not found;
// for a vanished object it still returns 1, after the pane has fallen back to the submap's tree.
int OnMapObjectWindow(CMapDoc* document, WORD submapKey, DWORD id) {
    CSubmap* submap = nullptr;
    if (document == nullptr || !document->LookupSubmap(submapKey, submap) || submap == nullptr)
        return 0;
    CMapObject* object = nullptr;
    const bool found = submap->LookupChild(object, id) && object != nullptr;
    CMapFrame* frame = MapFrameOf(submap);
    if (frame != nullptr && frame->GetView()->GetSelectedObject() == id)
        frame->ShowObjectProperties(id);
    if (!found)
        return 1;
    if (auto* window = dynamic_cast<CMapObjectFrame*>(object->m_pObjectWnd))
        window->RefreshPicture();
    else if (object->IsSubmap())
        if (CMapFrame* own = MapFrameOf(static_cast<CSubmap*>(object)))
            own->ShowObjectProperties(own->GetView()->GetSelectedObject());
    return 1;
}

// The pane's edits arrive here with no window, only a submap key, so the frame is looked up among
// the open ones. Frames without a submap are passed over, and 0 tells that nothing was applied.
int ApplyPaneChange(WORD submapKey, DWORD id, CProperty* property, CValue* value) {
    CMapFrame* frame = nullptr;
    for (CMapFrame* f : OpenFrames())
        if (f->GetView()->GetSubmap() != nullptr && KeyOf(f->GetView()->GetSubmap()) == submapKey)
            frame = f;
    // A read-only workspace takes no edits, whatever reaches the pane.
    if (frame == nullptr || frame->GetContext().options.readOnly)
        return 0;
    CMapView* view = frame->GetView();
    return ApplyMapObjectProperty(frame->GetContext().host, view->GetSubmap(), id, property, value,
                                  view);
}

} // namespace maps
