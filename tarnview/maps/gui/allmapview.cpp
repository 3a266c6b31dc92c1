/*
 * Shows the objects of a map document as a sorted tree and turns mouse, keyboard, menu and drag
 * input into calls on the host. An item holds its object in ItemData and the object holds its item
 * in m_hMapTreeItem; Forget breaks that link when the tree deletes the item. Fill lays down the
 * root and AddObjectItem adds subtrees below it, with pictures that RefreshImages has prepared.
 * RunCommand asks QueryCommand first, then acts on the focused item or on m_current, which the
 * input handlers keep. Dragged components come in through a drop target, with their picture
 * painted over the tree.
 */
#include "maps/allmapview.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>
#include <wx/dnd.h>
#include <wx/menu.h>
#include <wx/textctrl.h>

#include <cstring>

#include "bitmark/dib.h"
#include "engine/moduleids.h"
#include "maps/mapdoc.h"
#include "maps/mapedit.h"

namespace maps {

using plat::DWORD;
using plat::WORD;

namespace {

constexpr int kImageSize = 16;
// Magenta stands for transparent in the pictures here, so a pixel of exactly this colour never
// shows.
const wxColour kMask(255, 0, 255);

// The map object an item stands for; the object forgets its item when the
// tree lets go of it (see Forget).
class ItemData : public wxTreeItemData {
public:
    // The tree deletes this data together with its item; the object is only pointed at and belongs
    // to the document.
    explicit ItemData(CMapObject* object) : m_pObject(object) {}
    CMapObject* m_pObject;
};

// Starts a picture fully transparent: whatever is not drawn over stays magenta and is masked out
// later.
wxImage Blank() {
    wxImage image(kImageSize, kImageSize);
    image.SetRGB(wxRect(0, 0, kImageSize, kImageSize), kMask.Red(), kMask.Green(), kMask.Blue());
    return image;
}

// The two plain images in front of the components: 0 an object without a
// component image, 1 a map.
wxBitmap PlainImage(int index) {
    // The bitmap goes back without a mask; RefreshImages names the mask colour when it adds it to
    // the image list.
    wxBitmap bitmap(Blank());
    wxMemoryDC dc(bitmap);
    dc.SetPen(*wxBLACK_PEN);
    if (index == 0) {
        dc.SetBrush(wxBrush(wxColour(192, 192, 192)));
        dc.DrawRectangle(2, 3, 12, 9);
        dc.DrawRectangle(5, 12, 6, 2);
    } else {
        dc.SetBrush(wxBrush(wxColour(255, 255, 192)));
        dc.DrawRectangle(1, 2, 14, 12);
        dc.SetPen(wxPen(wxColour(0, 128, 0)));
        dc.DrawLine(3, 10, 7, 5);
        dc.DrawLine(7, 5, 12, 9);
    }
    // The bitmap must be out of the DC before it is copied or used elsewhere.
    dc.SelectObject(wxNullBitmap);
    return bitmap;
}

// The bitmap takes ownership of the new mask. Call this after the drawing is finished, since the
// mask is computed from the pixels as they are now.
void MaskMagenta(wxBitmap& bitmap) {
    bitmap.SetMask(new wxMask(bitmap, kMask));
}

} // namespace

// Draws a 7 by 7 square in the lower right corner, pixels 9 to 15 both ways, and leaves the rest
// transparent so that it can be laid over a component picture.
wxBitmap StatusOverlay(int variant) {
    // Variants 0 to 5: OK, Unknown, Informational, Warning, Critical, none.
    static const unsigned char colours[kStatusVariants][3] = {
        {0, 255, 0}, {0, 0, 255}, {0, 255, 255}, {243, 249, 19}, {255, 0, 0}, {255, 255, 255}};
    wxBitmap bitmap(Blank());
    wxMemoryDC dc(bitmap);
    // A variant out of range, such as -1, gets the white square of variant 5.
    const auto* c = colours[variant >= 0 && variant < kStatusVariants ? variant : 5];
    dc.SetPen(*wxBLACK_PEN);
    dc.SetBrush(wxBrush(wxColour(c[0], c[1], c[2])));
    dc.DrawRectangle(kImageSize - 7, kImageSize - 7, 7, 7);
    dc.SelectObject(wxNullBitmap);
    MaskMagenta(bitmap);
    return bitmap;
}

// --- the drop target of components ---

namespace {

// Accepts a component dragged onto a map item. Entering starts the drag image, moving updates
// highlight and image, and the drop reads the component id and passes it to the tree. The tree
// owns its drop target, so m_pTree stays valid as long as this object lives.
class ComponentDropTarget : public wxDropTarget {
public:
    explicit ComponentDropTarget(CAllMapView* tree)
        : wxDropTarget(new wxCustomDataObject(ComponentFormat())), m_pTree(tree) {}
    wxDragResult OnEnter(wxCoord x, wxCoord y, wxDragResult def) override {
        m_pTree->BeginDragImage(wxPoint(x, y));
        return OnDragOver(x, y, def);
    }
    wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult) override {
        const wxTreeItemId item = ItemAt(x, y);
        // The old highlight goes only when the mouse has moved to another item, so at most one
        // item is highlighted at a time.
        if (m_highlight.IsOk() && m_highlight != item)
            m_pTree->SetItemDropHighlight(m_highlight, false);
        m_highlight = item;
        if (item.IsOk())
            m_pTree->SetItemDropHighlight(item, true);
        m_pTree->MoveDragImage(wxPoint(x, y));
        // The item under the mouse is highlighted even when it refuses the drop; the cursor alone
        // tells whether it would accept.
        return item.IsOk() && m_pTree->CanDropOn(item) ? wxDragCopy : wxDragNone;
    }
    // GTK leaves the target before the drop: the drop goes by the item
    // under the mouse, not by the highlight.
    void OnLeave() override {
        ClearHighlight();
        m_pTree->EndDragImage();
    }
    // A false answer here ends the drop, and OnData is then not called. Whether the item is an
    // editable map is decided later, in DropComponent.
    bool OnDrop(wxCoord x, wxCoord y) override {
        m_pTree->EndDragImage();
        return ItemAt(x, y).IsOk();
    }
    wxDragResult OnData(wxCoord x, wxCoord y, wxDragResult def) override {
        const wxTreeItemId item = ItemAt(x, y);
        ClearHighlight();
        m_pTree->EndDragImage();
        // GetData copies the dropped bytes into the data object; before it has succeeded there is
        // nothing to read.
        if (!item.IsOk() || !GetData())
            return wxDragNone;
        auto* data = static_cast<wxCustomDataObject*>(GetDataObject());
        // The block counts only whole: component id, hot spot, image list.
        if (data->GetSize() < 16)
            return wxDragNone;
        DWORD component = 0;
        // The first four bytes are the component id, module in the high word and item in the low
        // word. They are copied out because the buffer need not be aligned for a DWORD.
        std::memcpy(&component, data->GetData(), 4);
        return m_pTree->DropComponent(item, component) ? def : wxDragNone;
    }

private:
    wxTreeItemId ItemAt(wxCoord x, wxCoord y) const {
        int flags = 0;
        return m_pTree->HitTest(wxPoint(x, y), flags);
    }
    void ClearHighlight() {
        if (m_highlight.IsOk())
            m_pTree->SetItemDropHighlight(m_highlight, false);
        m_highlight = wxTreeItemId();
    }
    CAllMapView* m_pTree;
    wxTreeItemId m_highlight;
};
} // namespace

// --- CAllMapView ---

CAllMapView::CAllMapView(IMapTreeHost* host, wxWindow* parent, wxWindowID id)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_SINGLE | wxBORDER_NONE),
      m_pHost(host) {
    SetName("CAllMapView");
    // The document is looked at on each call, not now, so a document set after construction is
    // found by the next RefreshImages.
    m_bitmapSource = [this] {
        return CollectSmallBitmaps(m_pDoc != nullptr ? m_pDoc->GetModuleManager() : nullptr);
    };
    m_search.Reset();
    SetDropTarget(new ComponentDropTarget(this));
    // The status panes show the item count only while the tree has the focus; ShowCount keeps to
    // the same rule by testing m_bHasFocus.
    Bind(wxEVT_SET_FOCUS, [this](wxFocusEvent& e) {
        m_bHasFocus = true;
        if (m_pHost != nullptr)
            m_pHost->SetTreeStatus(m_nItemCount);
        e.Skip();
    });
    Bind(wxEVT_KILL_FOCUS, [this](wxFocusEvent& e) {
        m_bHasFocus = false;
        if (m_pHost != nullptr)
            m_pHost->ResetStatusPanes();
        e.Skip();
    });
    Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& e) {
        int flags = 0;
        const wxTreeItemId item = HitTest(e.GetPosition(), flags);
        // A click beside the items leaves m_current empty although the tree may keep its focused
        // item. Cut, Copy, Delete and Paste are then disabled, since they go by m_current.
        m_current = item.IsOk() && (flags & wxTREE_HITTEST_ONITEM) ? item : wxTreeItemId();
        e.Skip();
    });
    // Unlike a left click, a right click beside the items leaves m_current alone. On an item it
    // also selects, so that the menu, which is built for the focused item, matches the item
    // clicked.
    Bind(wxEVT_RIGHT_DOWN, [this](wxMouseEvent& e) {
        int flags = 0;
        const wxTreeItemId item = HitTest(e.GetPosition(), flags);
        if (item.IsOk() && (flags & wxTREE_HITTEST_ONITEM)) {
            m_current = item;
            wxTreeCtrl::SelectItem(item);
        }
        e.Skip();
    });
    // By the time the key is released the tree has moved its focus, so arrow keys carry m_current
    // along.
    Bind(wxEVT_KEY_UP, [this](wxKeyEvent& e) {
        m_current = GetFocusedItem();
        e.Skip();
    });
    Bind(wxEVT_TREE_ITEM_ACTIVATED, [this](wxTreeEvent& e) {
        m_current = e.GetItem();
        // Selecting comes first because both commands work on the focused item. A map opens; any
        // other object is shown in its parent map.
        wxTreeCtrl::SelectItem(e.GetItem());
        RunCommand(SubmapOf(e.GetItem()) != nullptr ? CMD_OPEN_MAP : CMD_GO_TO_OBJECT);
    });
    Bind(wxEVT_TREE_ITEM_MENU, [this](wxTreeEvent& e) {
        const wxPoint p = ClientToScreen(e.GetPoint());
        ShowContextMenu(p.x, p.y);
    });
    Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& e) {
        // Only a request without a position, as from the keyboard, is handled here. One made with
        // the mouse arrives as a tree item menu event, and handling it here too would show the
        // menu twice.
        if (e.GetPosition() == wxDefaultPosition)
            ShowContextMenu(-1, -1);
    });
    // Covers items that disappear with their parent or with the whole tree, so the objects below
    // lose their item pointers too.
    Bind(wxEVT_TREE_DELETE_ITEM, [this](wxTreeEvent& e) { Forget(e.GetItem()); });
    Bind(wxEVT_TREE_END_LABEL_EDIT, [this](wxTreeEvent& e) {
        // Only the rename path writes the text; it runs once the edit
        // control has gone, since it may delete and re-add this item.
        e.Veto();
        // StartRename turned this style on. Left on, a plain click on the selected item could
        // start an edit that skipped the checks of the Rename command.
        SetWindowStyleFlag(GetWindowStyleFlag() & ~wxTR_EDIT_LABELS);
        CMapObject* object = ObjectOf(e.GetItem());
        WORD parentKey = 0;
        DWORD id = 0;
        // The parent key and id are what the delayed call needs to find the object again; without
        // both, the edit is dropped.
        if (object == nullptr || !object->GetParentKey(parentKey) || !object->GetId(id))
            return;
        const bool cancelled = e.IsEditCancelled();
        const std::string text = e.GetLabel().utf8_string();
        // The item may be gone by then: the object is looked up again.
        CallAfter([this, id, parentKey, cancelled, text] {
            CSubmap* parent = nullptr;
            CMapObject* again = nullptr;
            if (m_pDoc == nullptr)
                return;
            // The root map has no parent to be looked up through, so its parent key alone
            // identifies it.
            if (parentKey == kNoParentKey)
                again = m_pDoc->GetRootSubmap();
            else if (m_pDoc->LookupSubmap(parentKey, parent) && parent != nullptr)
                parent->LookupChild(again, id);
            if (again != nullptr && again->m_hMapTreeItem != nullptr)
                EndRename(wxTreeItemId(again->m_hMapTreeItem), cancelled, text);
        });
    });
    // Menu ids are command numbers less kTreeCommandOffset, as BuildContextMenu makes them; adding
    // the offset gives the command back. An unknown or disabled command is skipped so that other
    // handlers get it.
    Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
        if (!RunCommand(e.GetId() + kTreeCommandOffset))
            e.Skip();
    });
    // The tree answers for its own commands (its popup's items, and the
    // frame's while it has the focus); the frame does not know them.
    Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent& e) {
        const auto [known, enabled] = QueryCommand(e.GetId() + kTreeCommandOffset);
        // A window also receives update events under its own id. Were that id to match a command,
        // the whole tree could be disabled by that command's state.
        if (!known || e.GetId() == GetId())
            return e.Skip();
        e.Enable(enabled);
    });
    Bind(wxEVT_PAINT, &CAllMapView::OnPaint, this);
    Clear();
}

CAllMapView::~CAllMapView() {
    m_search.Reset();
    // The objects may outlive the tree.
    DeleteAllItems();
}

// Null for an invalid item and for the "Empty" root that Clear puts in, which carries no data.
// Callers rely on this to treat both alike.
CMapObject* CAllMapView::ObjectOf(const wxTreeItemId& item) const {
    if (!item.IsOk())
        return nullptr;
    auto* data = static_cast<ItemData*>(GetItemData(item));
    return data != nullptr ? data->m_pObject : nullptr;
}

CSubmap* CAllMapView::SubmapOf(const wxTreeItemId& item) const {
    CMapObject* object = ObjectOf(item);
    return object != nullptr && object->IsSubmap() ? static_cast<CSubmap*>(object) : nullptr;
}

CSubmap* CAllMapView::ParentSubmapOf(CMapObject* object) const {
    WORD key = 0;
    CSubmap* parent = nullptr;
    if (object == nullptr || m_pDoc == nullptr || !object->GetParentKey(key) ||
        !m_pDoc->LookupSubmap(key, parent))
        return nullptr;
    return parent;
}

// The root map is known by its parent key, not by its place in the tree. QueryCommand uses this to
// keep it from being cut, copied or deleted.
bool CAllMapView::IsRootMap(const wxTreeItemId& item) const {
    WORD key = 0;
    CSubmap* submap = SubmapOf(item);
    return submap != nullptr && submap->GetParentKey(key) && key == kNoParentKey;
}

void CAllMapView::ShowCount() {
    if (m_bHasFocus && m_pHost != nullptr)
        m_pHost->SetTreeStatus(m_nItemCount);
}

// Runs for an item the tree is about to destroy, and removes it from every place here that could
// still hold it: the search, m_current, the child lists and the object.
void CAllMapView::Forget(const wxTreeItemId& item) {
    m_search.Forget(item.GetID());
    if (m_current == item)
        m_current = wxTreeItemId();
    m_children.erase(item.GetID());
    // Without a document its objects may be gone already.
    if (m_pDoc == nullptr)
        return;
    // The object's pointer is cleared only if it still names this item, so an object that has
    // since been given another item keeps the newer one.
    if (CMapObject* object = ObjectOf(item))
        if (object->m_hMapTreeItem == item.GetID())
            object->m_hMapTreeItem = nullptr;
}

// Takes the item out of its parent's list in m_children before the tree deletes it. That list must
// match the displayed children one for one, because AddObjectItem uses a position in it as a
// position in the tree.
void CAllMapView::Delete(const wxTreeItemId& item) {
    const wxTreeItemId parent = GetItemParent(item);
    if (parent.IsOk()) {
        auto found = m_children.find(parent.GetID());
        if (found != m_children.end()) {
            auto& list = found->second;
            for (auto it = list.begin(); it != list.end(); ++it)
                if (it->second == item.GetID()) {
                    list.erase(it);
                    break;
                }
        }
    }
    wxTreeCtrl::Delete(item);
}

// The tree goes first, because its delete events still run Forget, which works on m_children and
// m_current.
void CAllMapView::DeleteAllItems() {
    wxTreeCtrl::DeleteAllItems();
    m_children.clear();
    m_current = wxTreeItemId();
}

// Leaves a single "Empty" item without an object, which is not counted. Object commands find
// nothing to act on there.
int CAllMapView::Clear() {
    m_nItemCount = 0;
    DeleteAllItems();
    AddRoot("Empty");
    Update();
    m_current = wxTreeItemId();
    return 1;
}

// Puts in only the root map, under submap key 0, and starts the count at 1 for it. Its children
// are not walked here; they come in through AddObjectItem.
int CAllMapView::Fill() {
    m_nItemCount = 1;
    DeleteAllItems();
    CSubmap* root = nullptr;
    if (m_pDoc != nullptr && m_pDoc->LookupSubmap(0, root) && root != nullptr) {
        const int image = ImageOf(root);
        const wxTreeItemId item =
            AddRoot(wxString::FromUTF8(root->GetName()), image, image, new ItemData(root));
        root->m_hMapTreeItem = item.GetID();
    }
    return 1;
}

// Picks the image by component and status. An object without a type gets plain image 0; for a
// component without a loaded bitmap, ObjectImage is told that no first image exists.
int CAllMapView::ImageOf(CMapObject* object) const {
    WORD module = 0, item = 0;
    DWORD status = 0;
    if (object == nullptr || !object->GetType(module, item))
        return 0;
    const auto first = m_itemImages.find(static_cast<DWORD>(module) << 16 | item);
    const bool hasStatus = object->GetStatus(status) != 0;
    return ObjectImage(first != m_itemImages.end(), first != m_itemImages.end() ? first->second : 0,
                       hasStatus, status);
}

// Adds the object and, if it is a map, everything below it, and returns 1 if an item was made.
// Objects whose id has a low word other than 4, objects of the static module and objects the
// document does not know are refused with 0.
int CAllMapView::AddObjectItem(const wxTreeItemId& parent, DWORD id, WORD submapKey) {
    if ((id & 0xFFFF) != 4 || m_pDoc == nullptr)
        return 0;
    CMapObject* object = nullptr;
    if (!m_pDoc->LookupObject(object, submapKey, id) || object == nullptr)
        return 0;
    WORD module = 0, item = 0;
    if (!object->GetType(module, item) || module == kStaticModuleId)
        return 0;
    wxTreeItemId added;
    if (parent.IsOk()) {
        const std::string name = object->GetName();
        // The names are kept beside the item ids so that the sorted place can be found without
        // asking the tree for its texts.
        auto& siblings = m_children[parent.GetID()];
        const size_t place =
            SortedInsertPlace(siblings.size(), name, [&](size_t i) { return siblings[i].first; });
        const int image = ImageOf(object);
        added =
            InsertItem(parent, place, wxString::FromUTF8(name), image, image, new ItemData(object));
        // The same place is used in the tree and in the list. If a name belongs at place 2, both
        // shift their entries from 2 on by one and stay in step.
        siblings.insert(siblings.begin() + static_cast<long>(place), {name, added.GetID()});
        object->m_hMapTreeItem = added.GetID();
        Expand(parent);
    }
    if (object->IsSubmap()) {
        auto* submap = static_cast<CSubmap*>(object);
        WORD key = 0;
        submap->GetSubmapKey(key);
        CSubmap::Position position{};
        // The 4 asks for the same category that the id test above lets through. Each child is
        // added under the new item, with this map's own key as its submap key.
        if (submap->GetFirstChildPosition(4, position)) {
            WORD index = 0;
            CMapObject* child = nullptr;
            while (submap->GetNextChild(position, index, child)) {
                DWORD childId = 0;
                if (child != nullptr && child->GetId(childId))
                    AddObjectItem(added, childId, key);
            }
        }
    }
    if (!added.IsOk())
        return 0;
    // Nested calls have counted their own items already, so one is added here. A map with three
    // plain children raises the count by 4.
    ++m_nItemCount;
    ShowCount();
    return 1;
}

// Deletes the item with all below it. Forget may have emptied m_current on the way, if it was a
// descendant, so the focused item takes its place.
int CAllMapView::DeleteItem(const wxTreeItemId& item) {
    if (!item.IsOk())
        return 0;
    if (m_current == item)
        m_current = wxTreeItemId();
    Delete(item);
    if (!m_current.IsOk())
        m_current = GetFocusedItem();
    // Counted afresh, since the deleted item may have taken any number of descendants with it.
    m_nItemCount = static_cast<int>(GetCount());
    ShowCount();
    return 1;
}

// Brings an item up to date with its object's name and image. Returns 0 if the object has no item;
// changed tells whether the text differed.
int CAllMapView::RenameItem(DWORD id, WORD submapKey, int& changed) {
    changed = 0;
    CMapObject* object = nullptr;
    if ((id & 0xFFFF) != 4 || m_pDoc == nullptr || !m_pDoc->LookupObject(object, submapKey, id) ||
        object == nullptr || object->m_hMapTreeItem == nullptr)
        return 0;
    const wxTreeItemId item(object->m_hMapTreeItem);
    const std::string name = object->GetName();
    const bool differs = GetItemText(item).utf8_string() != name;
    const wxTreeItemId parent = GetItemParent(item);
    // A new name may sort elsewhere, so the item is deleted and added again, with its whole
    // subtree if it is a map. The root has no siblings and is changed in place below.
    if (differs && parent.IsOk()) {
        const bool wasCurrent = m_current == item;
        if (wasCurrent)
            m_current = wxTreeItemId();
        DeleteItem(item);
        AddObjectItem(parent, id, submapKey);
        // The old item id is dead now. The object holds the new one, from which selection and
        // m_current are restored.
        if (wasCurrent && object->m_hMapTreeItem != nullptr) {
            const wxTreeItemId again(object->m_hMapTreeItem);
            wxTreeCtrl::SelectItem(again);
            m_current = again;
            EnsureVisible(again);
        }
        changed = 1;
    } else {
        const int image = ImageOf(object);
        SetItemImage(item, image);
        SetItemImage(item, image, wxTreeItemIcon_Selected);
        SetItemText(item, wxString::FromUTF8(name));
        changed = differs ? 1 : 0;
    }
    return 1;
}

// Rebuilds the image list and then gives every item its new index. Images 0 and 1 are the plain
// ones; each loaded component bitmap follows with one image per status variant. With six variants,
// the first bitmap takes 2 to 7 and the second 8 to 13.
int CAllMapView::RefreshImages() {
    m_moduleImages.clear();
    m_itemImages.clear();
    m_smallBitmaps.clear();
    auto* images = new wxImageList(kImageSize, kImageSize, true, 2);
    images->Add(PlainImage(0), kMask);
    images->Add(PlainImage(1), kMask);
    wxBitmap overlays[kStatusVariants];
    for (int j = 0; j < kStatusVariants; ++j)
        overlays[j] = StatusOverlay(j);
    for (const ModuleBitmaps& module : m_bitmapSource()) {
        for (size_t k = 0; k < module.items.size(); ++k) {
            const auto& bytes = module.items[k];
            // An empty or unreadable bitmap is passed over and gets no entry, so its objects fall
            // back to what ObjectImage gives for a missing image.
            if (bytes.empty())
                continue;
            bitmark::CDIB dib;
            if (!dib.Load(bytes.data(), bytes.size()))
                continue;
            wxImage picture = dib.ToImage();
            // The drag image uses this copy, which keeps the original size; only the picture for
            // the list is scaled.
            wxBitmap small(picture);
            MaskMagenta(small);
            m_smallBitmaps[static_cast<DWORD>(module.module) << 16 | k] = small;
            if (picture.GetWidth() != kImageSize || picture.GetHeight() != kImageSize)
                picture.Rescale(kImageSize, kImageSize);
            for (int j = 0; j < kStatusVariants; ++j) {
                wxBitmap copy(picture);
                {
                    // The inner block ends the DC before the list reads the bitmap. The overlay is
                    // drawn with its mask, so only its corner square covers the picture.
                    wxMemoryDC dc(copy);
                    dc.DrawBitmap(overlays[j], 0, 0, true);
                }
                const int index = images->Add(copy, kMask);
                // Only the index of variant 0 is stored, under module in the high word and item in
                // the low word; the other variants follow it. ImageOf builds the same key.
                if (j == 0 && index >= 0)
                    m_itemImages[static_cast<DWORD>(module.module) << 16 | k] = index;
                if (k == 0 && j == 0)
                    m_moduleImages[module.module] = index < 0 ? 0 : index;
            }
        }
    }
    // The tree takes over the list and frees the one it was assigned before. The old indexes mean
    // nothing from here on, hence the walk over all items.
    AssignImageList(images);
    const wxTreeItemId root = GetRootItem();
    if (root.IsOk()) {
        // Every item, depth first.
        std::vector<wxTreeItemId> stack{root};
        while (!stack.empty()) {
            const wxTreeItemId item = stack.back();
            stack.pop_back();
            if (CMapObject* object = ObjectOf(item)) {
                const int image = ImageOf(object);
                SetItemImage(item, image);
                SetItemImage(item, image, wxTreeItemIcon_Selected);
            }
            wxTreeItemIdValue cookie;
            for (wxTreeItemId c = GetFirstChild(item, cookie); c.IsOk();
                 c = GetNextChild(item, cookie))
                stack.push_back(c);
        }
    }
    ResetSearch();
    return 1;
}

// --- Find ---

IFindTree::Item CAllMapView::Root() const {
    const wxTreeItemId root = GetRootItem();
    return root.IsOk() ? root.GetID() : nullptr;
}
// The search sees the tree through these small methods, with the raw item id as its Item and null
// for none. The const_cast is needed because wxTreeItemId takes a plain pointer.
IFindTree::Item CAllMapView::FirstChild(Item item) const {
    wxTreeItemIdValue cookie;
    const wxTreeItemId c = GetFirstChild(wxTreeItemId(const_cast<void*>(item)), cookie);
    return c.IsOk() ? c.GetID() : nullptr;
}
IFindTree::Item CAllMapView::NextSibling(Item item) const {
    const wxTreeItemId c = GetNextSibling(wxTreeItemId(const_cast<void*>(item)));
    return c.IsOk() ? c.GetID() : nullptr;
}
IFindTree::Item CAllMapView::PrevSibling(Item item) const {
    const wxTreeItemId c = GetPrevSibling(wxTreeItemId(const_cast<void*>(item)));
    return c.IsOk() ? c.GetID() : nullptr;
}
IFindTree::Item CAllMapView::Parent(Item item) const {
    const wxTreeItemId c = GetItemParent(wxTreeItemId(const_cast<void*>(item)));
    return c.IsOk() ? c.GetID() : nullptr;
}
std::string CAllMapView::Text(Item item) const {
    return GetItemText(wxTreeItemId(const_cast<void*>(item))).utf8_string();
}
bool CAllMapView::Status(Item item, DWORD& status) const {
    CMapObject* object = ObjectOf(wxTreeItemId(const_cast<void*>(item)));
    return object != nullptr && object->GetStatus(status);
}

// Starts from m_current, or without a start item if there is none. Both results are cleared first,
// so a failed search leaves no stale item behind. The hit is only reported here; selecting it is a
// separate call to SelectItem.
bool CAllMapView::FindNext(const std::string& name, int options, DWORD statusMask, bool forward,
                           bool alreadyStarted, wxTreeItemId& item, CMapObject*& object) {
    item = wxTreeItemId();
    object = nullptr;
    Item found = m_search.FindNext(*this, m_current.IsOk() ? m_current.GetID() : nullptr, name,
                                   options, statusMask, forward, alreadyStarted);
    if (found == nullptr)
        return false;
    item = wxTreeItemId(const_cast<void*>(found));
    object = ObjectOf(item);
    return true;
}

int CAllMapView::SelectItem(const wxTreeItemId& item) {
    if (!item.IsOk())
        return 0;
    wxTreeCtrl::SelectItem(item);
    // A handler may veto the change of selection. Then m_current stays as it was and the caller
    // gets 0.
    if (GetFocusedItem() != item)
        return 0;
    m_current = item;
    return 1;
}

// --- commands ---

std::pair<bool, bool> CAllMapView::QueryCommand(int command) {
    // The first value tells whether the command belongs to the tree, the second whether it can run
    // now. Open Map and Rename go by the focused item; the editing commands go by m_current.
    const wxTreeItemId caret = GetFocusedItem();
    const bool editable = m_pHost != nullptr && m_pHost->IsEditable();
    const bool currentMap = SubmapOf(m_current) != nullptr;
    switch (command) {
    case CMD_OPEN_MAP:
        return {true, SubmapOf(caret) != nullptr};
    case CMD_GO_TO_OBJECT:
    case CMD_FIND:
        return {true, true};
    case CMD_RENAME:
        // A read-only workspace is not renamed either.
        return {true, editable && ObjectOf(caret) != nullptr};
    case CMD_COPY:
    case CMD_CUT:
    case CMD_DELETE:
        return {true, m_current.IsOk() && editable && ObjectOf(m_current) != nullptr &&
                          !IsRootMap(m_current)};
    case CMD_PASTE:
        // The host may be used without a test, because editable is true only when there is one.
        return {true, currentMap && editable && m_pHost->CanPaste()};
    case CMD_ADD_IMAGE:
    case CMD_ADD_TEXT:
        return {true, currentMap && editable};
    default:
        if (command >= CMD_ADD_FIRST && command <= CMD_ADD_LAST) {
            WORD module = 0, item = 0;
            return {true, currentMap && editable && m_pHost->AddMenuEntry(command, module, item)};
        }
        return {false, false};
    }
}

// Takes a command from outside the tree. While a label is being edited, the editing commands go to
// the text control and nothing reaches RunCommand, so Delete removes a character and not the map
// object.
bool CAllMapView::RouteCommand(int wxId) {
    if (wxTextCtrl* edit = GetEditControl()) {
        switch (wxId + kTreeCommandOffset) {
        case CMD_COPY:
            edit->Copy();
            return true;
        case CMD_CUT:
            edit->Cut();
            return true;
        case CMD_PASTE:
            edit->Paste();
            return true;
        case CMD_UNDO:
            edit->Undo();
            return true;
        case CMD_DELETE: {
            long from = 0, to = 0;
            edit->GetSelection(&from, &to);
            // Without a selection the character after the cursor goes. In a name of 5 characters,
            // a cursor at 3 removes 3 to 4; at 5 the end would be 6, beyond the text, and nothing
            // is removed, but the command still counts as handled.
            if (from == to)
                to = from + 1;
            if (to <= edit->GetLastPosition())
                edit->Remove(from, to);
            return true;
        }
        default:
            return false;
        }
    }
    return m_bHasFocus && RunCommand(wxId + kTreeCommandOffset);
}

// Asks QueryCommand again, since a double click gets here without passing a menu that could have
// been disabled. True means the command was dispatched, not that the host succeeded.
bool CAllMapView::RunCommand(int command) {
    const auto [known, enabled] = QueryCommand(command);
    if (!known || !enabled || m_pHost == nullptr)
        return false;
    const wxTreeItemId caret = GetFocusedItem();
    CMapObject* current = ObjectOf(m_current);
    switch (command) {
    case CMD_OPEN_MAP:
        m_pHost->OpenMapWindow(SubmapOf(caret));
        break;
    case CMD_GO_TO_OBJECT: {
        CMapObject* object = ObjectOf(caret);
        DWORD id = 0;
        if (object != nullptr && object->GetId(id))
            if (CSubmap* parent = ParentSubmapOf(object))
                m_pHost->GoToObject(parent, id);
        break;
    }
    case CMD_COPY:
    case CMD_CUT: {
        DWORD id = 0;
        const bool copied = current != nullptr && current->GetId(id) &&
                            m_pHost->CopyMapObject(id, ParentSubmapOf(current));
        // A cut object goes only once it is safe on the clipboard.
        if (command == CMD_CUT && copied)
            DeleteCurrent();
        // After a cut the old item may be gone, so m_current is taken from the focus again.
        m_current = GetFocusedItem();
        break;
    }
    case CMD_DELETE:
        DeleteCurrent();
        break;
    case CMD_PASTE:
        m_pHost->PasteMapObject(SubmapOf(m_current));
        ShowCount();
        break;
    case CMD_ADD_IMAGE:
        m_pHost->AddImageObject(SubmapOf(m_current));
        break;
    case CMD_ADD_TEXT:
        m_pHost->AddTextObject(SubmapOf(m_current));
        break;
    case CMD_FIND:
        m_pHost->ShowFind();
        break;
    case CMD_RENAME:
        StartRename();
        break;
    default: {
        WORD module = 0, item = 0;
        if (m_pHost->AddMenuEntry(command, module, item))
            m_pHost->AddComponentToSubmap(SubmapOf(m_current), module, item);
        break;
    }
    }
    return true;
}

// Deletes in one of three ways: a remote workspace is only sent a request, an open view of the
// parent map removes the object itself, and otherwise it is removed from the parent here.
void CAllMapView::DeleteCurrent() {
    CMapObject* object = ObjectOf(m_current);
    WORD parentKey = 0;
    DWORD id = 0;
    if (object == nullptr || !object->GetParentKey(parentKey) || !object->GetId(id))
        return;
    if (m_pHost->IsRemote()) {
        m_pHost->RequestDelete(parentKey, id);
    } else if (CSubmap* parent = ParentSubmapOf(object)) {
        if (!m_pHost->RemoveInOpenView(parent, id)) {
            // Told first, while the object still stands: the trees let go
            // of its item there.
            m_pHost->RemoveEventSource(object, id, parentKey);
            parent->RemoveChild(id);
        }
    }
    m_current = GetFocusedItem();
}

// Only opens the edit control. The result arrives in the end label event, which calls EndRename
// later.
void CAllMapView::StartRename() {
    const wxTreeItemId caret = GetFocusedItem();
    if (!caret.IsOk())
        return;
    // Label editing is allowed only for the length of one rename; the end label handler and
    // EndRename both take the style away again.
    SetWindowStyleFlag(GetWindowStyleFlag() | wxTR_EDIT_LABELS);
    if (wxTextCtrl* edit = EditLabel(caret))
        edit->SetMaxLength(127);
}

void CAllMapView::EndRename(const wxTreeItemId& item, bool cancelled, const std::string& text) {
    SetWindowStyleFlag(GetWindowStyleFlag() & ~wxTR_EDIT_LABELS);
    CMapObject* object = ObjectOf(item);
    if (object == nullptr || m_pDoc == nullptr)
        return;
    WORD parentKey = 0;
    DWORD id = 0;
    // Key and id are read before the rename, because they are still needed at the end, when the
    // item may have been replaced.
    object->GetParentKey(parentKey);
    object->GetId(id);
    if (!cancelled && (m_pHost == nullptr || m_pHost->IsEditable())) {
        m_pDoc->SetModifiedFlag();
        CSubmap* parent = ParentSubmapOf(object);
        // An open view gets to do the rename first: for a map, its own view, asked with id 0, then
        // the view of the parent, asked with the object's id. Only if neither takes it is the name
        // set directly.
        const bool viaView = m_pHost != nullptr &&
                             ((object->IsSubmap() &&
                               m_pHost->RenameInOpenView(static_cast<CSubmap*>(object), 0, text)) ||
                              (parent != nullptr && m_pHost->RenameInOpenView(parent, id, text)));
        if (!viaView)
            object->SetName(text);
    }
    // The name is read back into the trees, also after a cancel.
    if (m_pHost != nullptr)
        m_pHost->RenameEventSource(id, parentKey);
}

bool CAllMapView::CanDropOn(const wxTreeItemId& item) {
    return SubmapOf(item) != nullptr && m_pHost != nullptr && m_pHost->IsEditable();
}

// Asks CanDropOn again, as the drop may land on another item than the last one dragged over. A
// component id of 0x04000003 is split into module 1024 and item 3.
bool CAllMapView::DropComponent(const wxTreeItemId& item, DWORD component) {
    if (!CanDropOn(item))
        return false;
    m_pHost->AddComponentToSubmap(SubmapOf(item), static_cast<WORD>(component >> 16),
                                  static_cast<WORD>(component & 0xFFFF));
    return true;
}

// --- the drag image ---

void CAllMapView::BeginDragImage(const wxPoint& client) {
    // Without a local drag or a bitmap for the component, no image is shown; the drop itself does
    // not depend on it. Ending the old image first repaints its place.
    EndDragImage();
    const ComponentDrop* drag = LocalComponentDrag();
    if (drag == nullptr)
        return;
    const auto found = m_smallBitmaps.find(drag->component);
    if (found == m_smallBitmaps.end() || !found->second.IsOk())
        return;
    m_dragImage = found->second;
    // A hot spot outside the image is the image's corner.
    const bool inside = drag->hotX >= 0 && drag->hotY >= 0 && drag->hotX < m_dragImage.GetWidth() &&
                        drag->hotY < m_dragImage.GetHeight();
    m_ptDragHot = inside ? wxPoint(drag->hotX, drag->hotY) : wxPoint(0, 0);
    // m_ptDrag is the upper left corner of the image. With the mouse at (50, 40) and a hot spot of
    // (8, 8) it is (42, 32).
    m_ptDrag = client - m_ptDragHot;
    RefreshDragImage();
}

void CAllMapView::MoveDragImage(const wxPoint& client) {
    if (!m_dragImage.IsOk() || client - m_ptDragHot == m_ptDrag)
        return;
    // Refreshed once at the old place, to uncover the items below, and once at the new one; the
    // position must change between the two calls.
    RefreshDragImage();
    m_ptDrag = client - m_ptDragHot;
    RefreshDragImage();
}

// Does nothing without an image, so leaving, dropping and reading the data may each call it. The
// refresh comes before the bitmap is cleared, since its size gives the area to repaint.
void CAllMapView::EndDragImage() {
    if (!m_dragImage.IsOk())
        return;
    RefreshDragImage();
    m_dragImage = wxBitmap();
}

void CAllMapView::RefreshDragImage() {
    if (m_dragImage.IsOk())
        RefreshRect(wxRect(m_ptDrag, m_dragImage.GetSize()), false);
}

void CAllMapView::OnPaint(wxPaintEvent& event) {
    // The tree paints its items, then the drag image goes on top.
    wxTreeCtrl::OnPaint(event);
    if (m_dragImage.IsOk()) {
        wxPaintDC dc(this);
        dc.DrawBitmap(m_dragImage, m_ptDrag, true);
    }
}

// --- context menu ---

wxMenu* CAllMapView::BuildContextMenu() {
    // Returns null when the focused item stands for no object, as in an empty tree. Otherwise the
    // caller owns the menu.
    const wxTreeItemId caret = GetFocusedItem();
    if (!caret.IsOk() || ObjectOf(caret) == nullptr)
        return nullptr;
    auto* menu = new wxMenu;
    auto add = [&](int command, const char* text) {
        menu->Append(command - kTreeCommandOffset, text);
        menu->Enable(command - kTreeCommandOffset, QueryCommand(command).second);
    };
    if (SubmapOf(caret) != nullptr)
        add(CMD_OPEN_MAP, "&Open Map");
    else
        add(CMD_GO_TO_OBJECT, "&Go to Object");
    menu->AppendSeparator();
    add(CMD_CUT, "Cu&t");
    add(CMD_COPY, "&Copy");
    add(CMD_PASTE, "&Paste");
    add(CMD_DELETE, "&Delete");
    menu->AppendSeparator();
    add(CMD_FIND, "&Find...");
    add(CMD_RENAME, "&Rename");
    // Position 7 is just before Find: Open or Go to is 0, a separator 1, Cut to Delete 2 to 5, the
    // second separator 6. A change to the entries above must change this number too.
    if (m_pHost != nullptr)
        if (wxMenu* addMenu = m_pHost->BuildAddMenu())
            menu->Insert(7, wxID_ANY, "&Add", addMenu);
    return menu;
}

// Takes screen coordinates. Two negative values mean no position was given, and the menu then
// opens at the middle of the focused item.
void CAllMapView::ShowContextMenu(int x, int y) {
    wxMenu* menu = BuildContextMenu();
    if (menu == nullptr)
        return;
    wxPoint point(x, y);
    if (x < 0 && y < 0) {
        const wxTreeItemId caret = GetFocusedItem();
        // An item scrolled out of view has no rectangle, so it is brought into view before its
        // place is asked for.
        EnsureVisible(caret);
        wxRect rect;
        point = GetBoundingRect(caret, rect, true)
                    ? wxPoint(rect.x + rect.width / 2, rect.y + rect.height / 2)
                    : wxPoint(0, 0);
    } else {
        point = ScreenToClient(point);
    }
    // PopupMenu returns only after the menu has closed, so the menu can be deleted right after it.
    PopupMenu(menu, point);
    delete menu;
}

// --- CModuleTreeCtrl ---

CModuleTreeCtrl::CModuleTreeCtrl(wxWindow* parent, wxWindowID id, long style)
    : wxTreeCtrl(parent, id, wxDefaultPosition, wxDefaultSize, style) {
    // Passes each change of selection on to the owner, if one is set, and skips the event so that
    // other handlers see it too.
    Bind(wxEVT_TREE_SEL_CHANGED, [this](wxTreeEvent& e) {
        if (m_pOwner != nullptr)
            m_pOwner->OnSelectComponent(GetFocusedItem());
        e.Skip();
    });
}

} // namespace maps
