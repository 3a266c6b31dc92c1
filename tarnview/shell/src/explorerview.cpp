/*
 * Shows the shell's explorer model as a tree and turns clicks on its nodes into command numbers
 * for the main frame. The model is changed first; the tree is then either rebuilt from the model's
 * roots or has one item's picture replaced. Menus and double clicks start from the selected node's
 * id, ask the model which commands belong to it, and hand the chosen one to RunCommand. The
 * splitter at the end is independent of the tree: it takes windows that already exist, reparents
 * them and splits once both panes are there.
 */
#include "explorerview.h"

#include "app.h"
#include "icons.h"
#include "ids.h"
#include "mainframe.h"

#include <wx/imaglist.h>
#include <wx/menu.h>

namespace {

// Ties a tree item to the id of its model node. The tree control owns the object and deletes it
// with the item.
class CNodeData : public wxTreeItemData {
public:
    explicit CNodeData(int id) : m_nId(id) {}
    int m_nId;
    int m_nOne = 1;
};

} // namespace

CExplorerView::CExplorerView(wxWindow* parent, wxWindowID id)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxTR_SINGLE |
                     wxBORDER_NONE) {
    // Pictures are added in index order, so a node's image number from the model serves directly
    // as its index in this list.
    m_pImages = new wxImageList(16, 16, true, kExplorerIconCount);
    for (int i = 0; i < kExplorerIconCount; ++i)
        m_pImages->Add(ExplorerIcon(i));
    // AssignImageList passes ownership to the control, so m_pImages must not be deleted here.
    AssignImageList(m_pImages);
    AddRoot("System");
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
        m_bHasFocus = true;
        e.Skip();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        m_bHasFocus = false;
        e.Skip();
    });
    // A right press selects the node under the pointer before its menu.
    Bind(wxEVT_RIGHT_DOWN, [this](wxMouseEvent& e) {
        int flags = 0;
        const wxTreeItemId hit = HitTest(e.GetPosition(), flags);
        // A press beside the nodes keeps the current selection.
        if (hit.IsOk())
            SelectItem(hit);
        e.Skip();
    });
    Bind(wxEVT_TREE_ITEM_MENU, [this](wxTreeEvent& e) { ShowContextMenu(e.GetPoint()); });
    Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& e) {
        // The event gives screen coordinates, but ShowContextMenu expects client ones.
        // wxDefaultPosition marks the keyboard and must pass through unconverted.
        ShowContextMenu(e.GetPosition() == wxDefaultPosition ? wxDefaultPosition
                                                             : ScreenToClient(e.GetPosition()));
    });
    Bind(wxEVT_TREE_ITEM_ACTIVATED, [this](wxTreeEvent&) {
        const int command = shell::ExplorerModel::DoubleClickCommand(GetSelectedNode());
        if (command != 0 && MainFrame() != nullptr)
            MainFrame()->RunCommand(command);
    });
    // Needs the hidden root added above, because Rebuild hangs the model's roots below it.
    ResetTree(true);
}

CExplorerView::~CExplorerView() = default;

// Appends the node before its children, since each child needs its parent's item. The same picture
// serves the normal and the selected state, as in SetIcon.
void CExplorerView::AddNodes(const wxTreeItemId& parent, const shell::ExplorerNode& node) {
    const wxTreeItemId item = AppendItem(parent, wxString::FromUTF8(node.text), node.image,
                                         node.image, new CNodeData(node.id));
    for (const shell::ExplorerNode& c : node.children)
        AddNodes(item, c);
}

// Deletes the old items with their selection and expansion, so item ids kept from before are
// invalid afterwards and callers expand again where they want it.
void CExplorerView::Rebuild() {
    DeleteChildren(GetRootItem());
    for (const shell::ExplorerNode& r : m_model.Roots())
        AddNodes(GetRootItem(), r);
}

int CExplorerView::ResetTree(bool local) {
    m_model.ResetTree(local);
    Rebuild();
    if (local)
        ExpandAllChildren(GetRootItem());
    Refresh();
    return 1;
}

int CExplorerView::FillTree() {
    m_model.FillTree(IsRemoteWorkspace(), EngineName());
    Rebuild();
    ExpandAllChildren(GetRootItem());
    return 1;
}

// Gives -1 also for the hidden root and for an item without node data.
int CExplorerView::GetSelectedNode() const {
    const wxTreeItemId sel = GetSelection();
    if (!sel.IsOk() || sel == GetRootItem())
        return -1;
    auto* data = dynamic_cast<CNodeData*>(GetItemData(sel));
    return data != nullptr ? data->m_nId : -1;
}

// Searches depth first, testing an item before its children, so the first match in display order
// wins. An invalid start item gives an invalid result, which SetIcon relies on when the wanted
// root does not exist.
wxTreeItemId CExplorerView::FindItem(const wxTreeItemId& from, int id) const {
    if (!from.IsOk())
        return {};
    auto* data = dynamic_cast<CNodeData*>(GetItemData(from));
    if (data != nullptr && data->m_nId == id)
        return from;
    wxTreeItemIdValue cookie;
    for (wxTreeItemId c = GetFirstChild(from, cookie); c.IsOk(); c = GetNextChild(from, cookie))
        if (wxTreeItemId hit = FindItem(c, id); hit.IsOk())
            return hit;
    return {};
}

// Repaints one item without a rebuild, which keeps selection and expansion. found is the model's
// own result; 0 leaves the tree untouched.
int CExplorerView::SetIcon(int id, int image, int found) {
    if (!found)
        return 0;
    // The same search as the model's: from the first root (local) or the second (remote).
    wxTreeItemIdValue cookie;
    wxTreeItemId root = GetFirstChild(GetRootItem(), cookie);
    if (m_model.IsRemote() && root.IsOk())
        root = GetNextChild(GetRootItem(), cookie);
    const wxTreeItemId item = FindItem(root, id);
    if (!item.IsOk())
        return 0;
    SetItemImage(item, image, wxTreeItemIcon_Normal);
    SetItemImage(item, image, wxTreeItemIcon_Selected);
    return 1;
}

int CExplorerView::SetEngineIcon(int state) {
    // The model call stays a statement of its own because it must update the image field before
    // that field is read; inside the argument list the order would be unspecified.
    const int found = m_model.SetEngineIcon(state);
    return SetIcon(shell::ExplorerModel::NodeEngine, m_model.m_nEngineImage, found);
}

int CExplorerView::SetEventManagerIcon(int state) {
    const int found = m_model.SetEventManagerIcon(state);
    return SetIcon(shell::ExplorerModel::NodeEventManager, m_model.m_nEventMngImage, found);
}

int CExplorerView::SetMessengerIcon(int messenger, int state) {
    const int found = m_model.SetMessengerIcon(messenger, state);
    if (messenger == 0)
        return SetIcon(shell::ExplorerModel::NodeMail, m_model.m_nMailImage, found);
    if (messenger == 1)
        return SetIcon(shell::ExplorerModel::NodeWeb, m_model.m_nWebImage, found);
    return 0;
}

// Keeps the order of the model's commands and drops those without a text in the table. The caller
// owns the returned menu.
wxMenu* CExplorerView::BuildNodeMenu(int id) {
    static const struct {
        int id;
        const char* text;
    } kTexts[] = {
        {32802, "&Local Properties..."}, {32837, "&Modules"},
        {32801, "&Properties..."},       {32791, "&Events"},
        {33134, "&Properties..."},       {33163, "&Report Events"},
        {32850, "&Properties..."},       {32838, "&Properties..."},
        {32848, "&Properties..."},       {33147, "Engine &Properties..."},
        {33151, "&Statistics"},          {33136, "Event &Sources"},
    };
    const std::vector<int> commands = shell::ExplorerModel::MenuCommands(id);
    if (commands.empty())
        return nullptr;
    auto* menu = new wxMenu;
    // The bar and window toggles carry the check of their shown state, as
    // in the View menu (GTK draws a check only on a check item).
    const auto toggle = [](int c) {
        return c == 32837 || c == 32791 || c == 33163 || c == 33151 || c == 33136;
    };
    for (int c : commands)
        for (const auto& t : kTexts)
            if (t.id == c) {
                menu->Append(WxId(c), t.text, wxString(), toggle(c) ? wxITEM_CHECK : wxITEM_NORMAL);
                break;
            }
    return menu;
}

void CExplorerView::ShowContextMenu(const wxPoint& pos) {
    const int id = GetSelectedNode();
    // PopupMenu returns only after the menu has closed, so the menu can be freed when this
    // function ends.
    std::unique_ptr<wxMenu> menu(BuildNodeMenu(id));
    if (!menu)
        return;
    wxPoint at = pos;
    if (at == wxDefaultPosition) {
        at = wxPoint(0, 0);
        const wxTreeItemId sel = GetSelection();
        wxRect r;
        if (sel.IsOk()) {
            // Scrolled into view first, because GetBoundingRect fails for an item that is not
            // visible. A text rectangle at (40, 60) of 80 by 20 puts the menu at (80, 70).
            EnsureVisible(sel);
            if (GetBoundingRect(sel, r, true))
                at = wxPoint(r.x + r.width / 2, r.y + r.height / 2);
        }
    }
    // The commands go to the main frame.
    menu->Bind(wxEVT_MENU, [](wxCommandEvent& e) {
        if (MainFrame() != nullptr)
            MainFrame()->RunCommand(CommandOf(e.GetId()));
    });
    PopupMenu(menu.get(), at);
}

// Takes only the commands listed; false leaves the event to the caller.
bool CExplorerView::RouteCommand(wxCommandEvent& event) {
    const int id = CommandOf(event.GetId());
    switch (id) {
    case 33134:
    case 32801:
    case 32848:
    case 32838:
    case 32802:
    case 33147:
    case 32850:
    case 32851:
        if (MainFrame() != nullptr)
            return MainFrame()->RunCommand(id);
        return false;
    default:
        return false;
    }
}

// --- CExtSplitterWnd ---

CExtSplitterWnd::CExtSplitterWnd(wxWindow* parent, wxWindowID id)
    : wxSplitterWindow(parent, id, wxDefaultPosition, wxDefaultSize,
                       wxSP_3DSASH | wxSP_LIVE_UPDATE) {
    // A minimum above zero keeps the user from dragging the sash to the edge and so removing a
    // pane.
    SetMinimumPaneSize(20);
}

int CExtSplitterWnd::AttachPane(wxWindow* wnd, int row, int col) {
    // (0, 0) is pane 0, (0, 1) and (1, 0) are both pane 1, and (1, 1) gives 2 and is refused.
    const int index = row + col;
    if (wnd == nullptr || index > 1)
        return 0;
    // The second pane decides the direction: (0, 1) sets side by side, (1, 0) one above the other.
    // (0, 0) keeps what was set, so the panes may arrive in either order.
    m_bVertical = col > 0 || (row == 0 && m_bVertical);
    wnd->Hide();
    wnd->SetSize(0, 0, 100, 100);
    wnd->Reparent(this);
    m_panes[index] = wnd;
    if (m_panes[0] != nullptr && m_panes[1] != nullptr) {
        // ReplaceWindow does not delete the window it replaces.
        if (IsSplit())
            ReplaceWindow(index == 0 ? GetWindow1() : GetWindow2(), wnd);
        else {
            if (m_bVertical)
                SplitVertically(m_panes[0], m_panes[1]);
            else
                SplitHorizontally(m_panes[0], m_panes[1]);
        }
    } else if (m_panes[0] != nullptr) {
        // A lone first pane fills the splitter. A second pane that comes first is only remembered
        // until the first one arrives.
        Initialize(m_panes[0]);
    }
    wnd->Show();
    return 1;
}

void CExtSplitterWnd::DeleteView(int row, int col) {
    if (row == 0 || col == 0) {
        // Only a pane past the first row and column goes; (0, 1) and (1, 0)
        // stay, as the first pane does.
        return;
    }
    const int index = 1;
    wxWindow* w = m_panes[index];
    if (w == nullptr)
        return;
    // Unsplit only hides the window, so it is destroyed separately, after the splitter has let go
    // of it and the slot is cleared for a later AttachPane.
    if (IsSplit())
        Unsplit(w);
    m_panes[index] = nullptr;
    w->Destroy();
}
