// The map view's editing: its commands (only while it has the focus), the
// context menu, the drawing tools, the Add menu, arrange, z-order and the
// drop of a component.
#include <wx/dnd.h>
#include <wx/menu.h>
#include <wx/time.h>
#include <wx/utils.h>

#include <algorithm>
#include <memory>

#include "bitmark/dib.h"
#include "drawlet/layer.h"
#include "drawlet/sprite.h"
#include "engine/modulemng.h"
#include "maps/editing.h"
#include "maps/mapdoc.h"
#include "maps/mapedit.h"
#include "maps/mapview.h"
#include "treeval/property.h"
#include "treeval/value.h"

namespace maps {

using drawlet::CCanvasGLayer;
using drawlet::CGObject;
using drawlet::CPoint;
using plat::DWORD;

namespace {

// A low word of 0 means that no child is meant; the tests against 0xFFFF below rely on this.
WORD CategoryOf(DWORD id) {
    return static_cast<WORD>(id & 0xFFFF);
}

// Both ends belong to the range, as they do in the ranges bound in BindEditing.
bool IsTool(int command) {
    return command >= ID_MAP_TOOL_FIRST && command <= ID_MAP_TOOL_LAST;
}
bool IsComponent(int command) {
    return command >= ID_MAP_COMPONENT_FIRST && command <= ID_MAP_COMPONENT_LAST;
}

// The commands a map view takes (besides tools and components).
constexpr int kViewCommands[] = {
    ID_MAP_COPY,       ID_MAP_CUT,      ID_MAP_DELETE,   ID_MAP_PASTE,        ID_MAP_BACKWARD,
    ID_MAP_FORWARD,    ID_MAP_TO_BACK,  ID_MAP_TO_FRONT, ID_MAP_AUTO_ARRANGE, ID_MAP_SNAP_TO_GRID,
    ID_MAP_ADD_IMAGE,  ID_MAP_ADD_TEXT, ID_MAP_OPEN,     ID_MAP_OPEN_PARENT,  ID_MAP_DISCOVERY,
    ID_MAP_PROPERTIES, ID_MAP_FIND,
};

// Drops of "Tarnview Component 1.0" onto a map view.
class CComponentDropTarget : public wxDropTarget {
public:
    // The base class takes ownership of the data object. The view is only borrowed.
    explicit CComponentDropTarget(CMapView* view)
        : wxDropTarget(new wxCustomDataObject(ComponentFormat())), m_pView(view) {}

    wxDragResult OnEnter(wxCoord x, wxCoord y, wxDragResult def) override {
        return m_pView->DragEnter(CPoint(x, y)) ? Copy(def) : wxDragNone;
    }
    wxDragResult OnDragOver(wxCoord x, wxCoord y, wxDragResult def) override {
        return m_pView->DragOver(CPoint(x, y)) ? Copy(def) : wxDragNone;
    }
    void OnLeave() override { m_pView->DragLeave(); }
    // Decides whether the data is fetched at all: wx calls OnData only after true is returned
    // here.
    bool OnDrop(wxCoord x, wxCoord y) override { return m_pView->DragOver(CPoint(x, y)); }
    wxDragResult OnData(wxCoord x, wxCoord y, wxDragResult def) override {
        // The drag picture goes first, so it disappears whether or not the drop succeeds.
        m_pView->DragLeave();
        // Fills the data object from the drag; before this call it does not hold the dropped
        // bytes.
        if (!GetData())
            return wxDragNone;
        auto* data = static_cast<wxCustomDataObject*>(GetDataObject());
        return m_pView->DropComponent(static_cast<const BYTE*>(data->GetData()), data->GetSize(),
                                      CPoint(x, y))
                   ? Copy(def)
                   : wxDragNone;
    }

private:
    // An accepted drop is reported as a copy even if a move was proposed, so the source has no
    // cause to remove its component.
    static wxDragResult Copy(wxDragResult def) {
        return def == wxDragNone ? wxDragNone : wxDragCopy;
    }
    CMapView* m_pView;
};

} // namespace

// Editing needs the wider host interface. A null host or one without that interface gives null, so
// callers have to test the result.
IMapEditHost* CMapView::EditHost() const {
    return dynamic_cast<IMapEditHost*>(m_pHost);
}

// Either the view's option or the document's flag is enough to lock. Without a submap or document
// the option alone decides.
bool CMapView::PositionsLocked() const {
    if (m_options.lockPositions)
        return true;
    CMapDoc* doc = m_pSubmap != nullptr ? m_pSubmap->GetDocument() : nullptr;
    return doc != nullptr && doc->m_bLockPositions != 0;
}

CGObject* CMapView::SelectedGraphic() const {
    return (m_dwSelected & 0xFFFF) != 0 ? GetObjectGraphic(m_dwSelected) : nullptr;
}

// Asks only for the head position: a layer that exists but holds no sprite fails on the null
// position.
bool CMapView::LayerHasSprite(WORD layer) const {
    CCanvasGLayer* canvas = GetCanvasLayer(layer);
    drawlet::POSITION position = nullptr;
    return canvas != nullptr && canvas->GetHeadSpritePosition(position) && position != nullptr;
}

CPoint CMapView::ClientToMap(CPoint client) {
    return ToCanvas(client);
}

// Sends the window's menu, toolbar and context menu events to RunCommand, IsCommandEnabled and
// ShowContextMenu. Window ids differ from command numbers: WindowIdOf is used for binding and
// CommandOfWindowId turns them back. The handlers capture this, which works because they are bound
// to the view itself.
void CMapView::BindEditing() {
    // The window owns its drop target and deletes it, so the target's pointer to the view does not
    // outlive the view.
    SetDropTarget(new CComponentDropTarget(this));
    auto onCommand = [this](wxCommandEvent& e) {
        // False means that the command is not this view's business, and Skip lets the event go on
        // to other handlers.
        if (!RunCommand(CommandOfWindowId(e.GetId())))
            e.Skip();
    };
    auto onUpdate = [this](wxUpdateUIEvent& e) {
        // Enable must not be called in this case, so that the next handler decides the item's
        // state.
        if (!TakesCommands()) {
            e.Skip();
            return;
        }
        bool checked = false;
        e.Enable(IsCommandEnabled(CommandOfWindowId(e.GetId()), &checked));
        if (IsTool(CommandOfWindowId(e.GetId())))
            e.Check(checked);
    };
    for (int command : kViewCommands) {
        Bind(wxEVT_MENU, onCommand, WindowIdOf(command));
        Bind(wxEVT_UPDATE_UI, onUpdate, WindowIdOf(command));
    }
    Bind(wxEVT_MENU, onCommand, WindowIdOf(ID_MAP_TOOL_FIRST), WindowIdOf(ID_MAP_TOOL_LAST));
    Bind(wxEVT_UPDATE_UI, onUpdate, WindowIdOf(ID_MAP_TOOL_FIRST), WindowIdOf(ID_MAP_TOOL_LAST));
    Bind(wxEVT_MENU, onCommand, WindowIdOf(ID_MAP_COMPONENT_FIRST),
         WindowIdOf(ID_MAP_COMPONENT_LAST));
    Bind(wxEVT_UPDATE_UI, onUpdate, WindowIdOf(ID_MAP_COMPONENT_FIRST),
         WindowIdOf(ID_MAP_COMPONENT_LAST));
    Bind(wxEVT_CONTEXT_MENU, [this](wxContextMenuEvent& e) { ShowContextMenu(e.GetPosition()); });
}

// Tells whether a command can act at the moment. RunCommand asks it again before acting on
// anything but paste, so the conditions here also guard the code there. The checked output may be
// null and is set to true only for tools.
bool CMapView::IsCommandEnabled(int command, bool* checked) {
    if (checked)
        *checked = false;
    const bool selected = (m_dwSelected & 0xFFFF) != 0 && GetObjectGraphic(m_dwSelected) != nullptr;
    if (IsTool(command)) {
        const DrawingTools::Button b = SharedDrawingTools().ButtonState(command, m_bReadOnly);
        if (checked)
            *checked = b.checked;
        return b.enabled;
    }
    if (IsComponent(command)) {
        IMapEditHost* edit = EditHost();
        // The host decides which component a command stands for, and kNoComponent marks a command
        // that has none.
        return Editable() && edit != nullptr && edit->GetComponentEntry(command) != kNoComponent;
    }
    switch (command) {
    case ID_MAP_COPY:
    case ID_MAP_CUT:
    case ID_MAP_DELETE:
    case ID_MAP_BACKWARD:
    case ID_MAP_FORWARD:
    case ID_MAP_TO_BACK:
    case ID_MAP_TO_FRONT:
        return selected && Editable();
    case ID_MAP_PASTE: {
        if (!Editable())
            return false;
        // Asking the clipboard's owner takes a round trip: at most once a
        // second.
        const long long now = wxGetLocalTimeMillis().GetValue();
        // Times are in milliseconds: an answer from 5000 is used up to 6000, and 6001 asks again.
        // RunCommand sets the time to 0 after copy and cut, which forces a new question.
        if (now - m_nClipboardChecked > 1000) {
            m_nClipboardChecked = now;
            m_bClipboardHasObject = ClipboardHasMapObject();
        }
        return m_bClipboardHasObject;
    }
    case ID_MAP_AUTO_ARRANGE:
    case ID_MAP_SNAP_TO_GRID:
        // Both commands move the sprites of layer 4, so they need free positions, an editable view
        // and at least one sprite there.
        return !PositionsLocked() && Editable() && LayerHasSprite(4);
    case ID_MAP_ADD_IMAGE:
    case ID_MAP_ADD_TEXT:
        return Editable();
    case ID_MAP_OPEN: {
        CMapObject* object = nullptr;
        // Only objects of category 4 can be opened. A submap always can; others depend on their
        // component, which is looked at below.
        if (CategoryOf(m_dwSelected) != 4 || m_pSubmap == nullptr ||
            !m_pSubmap->LookupChild(object, m_dwSelected) || object == nullptr)
            return false;
        if (object->IsSubmap())
            return true;
        // Held until the return, while the component's properties are read. The first property
        // must be named WINDOW, in either case, and have none of the kDisplayMask bits set.
        plat::CriticalSectionLock lock(&EngineLock);
        CProperty* component = object->GetComponent();
        CProperty* first = component != nullptr ? component->GetProperty(0) : nullptr;
        return first != nullptr && UpperAscii(NodeName(first)) == "WINDOW" &&
               (first->GetFlags() & kDisplayMask) == 0;
    }
    case ID_MAP_OPEN_PARENT: {
        WORD key = 0;
        // Offered only with nothing selected, and not for the submap with key 0.
        return (m_dwSelected & 0xFFFF) == 0 && m_pSubmap != nullptr &&
               m_pSubmap->GetSubmapKey(key) && key != 0;
    }
    case ID_MAP_DISCOVERY:
        return CategoryOf(m_dwSelected) == 4 && Editable();
    case ID_MAP_PROPERTIES:
        return true;
    case ID_MAP_FIND:
        return m_pSubmap != nullptr && m_pSubmap->GetCategoryCount(4) > 0;
    default:
        return false;
    }
}

// True means that the command was taken, even if it then did nothing; the handler in BindEditing
// passes on only those that return false. A disabled command therefore ends here and does not
// reach another handler.
bool CMapView::RunCommand(int command) {
    if (!TakesCommands())
        return false;
    const bool known = IsTool(command) || IsComponent(command) ||
                       std::find(std::begin(kViewCommands), std::end(kViewCommands), command) !=
                           std::end(kViewCommands);
    if (!known)
        return false;
    // A command that is not enabled does nothing (a toolbar or a menu may
    // not have been updated yet). Paste asks the clipboard itself.
    if (command == ID_MAP_PASTE ? !Editable() : !IsCommandEnabled(command))
        return true;
    IMapEditHost* edit = EditHost();
    if (IsTool(command)) {
        SharedDrawingTools().Choose(static_cast<DWORD>(command));
        return true;
    }
    if (IsComponent(command)) {
        const DWORD entry = edit != nullptr ? edit->GetComponentEntry(command) : kNoComponent;
        if (entry == kNoComponent)
            return true;
        DWORD id = 0;
        // The entry holds the module in its high word and the item in its low word: 0x00020005
        // adds item 5 of module 2. The place is the map point of the open context menu;
        // ShowContextMenu sets it back to (0, 0) after the menu closes.
        AddComponent(static_cast<WORD>(entry >> 16), static_cast<WORD>(entry & 0xFFFF),
                     m_ptContext.x, m_ptContext.y, id, 1);
        return true;
    }
    CGObject* graphic = SelectedGraphic();
    const WORD category = CategoryOf(m_dwSelected);
    switch (command) {
    case ID_MAP_COPY:
        CopyMapObject(m_pHost, m_dwSelected, m_pSubmap);
        // Makes the next update of the paste command ask the clipboard anew and not use an answer
        // from before the copy.
        m_nClipboardChecked = 0;
        break;
    case ID_MAP_CUT:
        // The object is deleted only after the copy has succeeded, so a failed copy loses nothing.
        if ((m_dwSelected & 0xFFFF) != 0 && CopyMapObject(m_pHost, m_dwSelected, m_pSubmap))
            DeleteSelected();
        m_nClipboardChecked = 0;
        break;
    case ID_MAP_DELETE:
        DeleteSelected();
        break;
    case ID_MAP_PASTE:
        PasteMapObject(m_pHost, m_pSubmap);
        break;
    // The four z-order commands get this far only when the selected object has a graphic, so the
    // pointer is not null in them.
    case ID_MAP_BACKWARD:
        BringBackward(graphic, category);
        break;
    case ID_MAP_FORWARD:
        BringForward(graphic, category);
        break;
    case ID_MAP_TO_BACK:
        BringToBack(graphic, category);
        break;
    case ID_MAP_TO_FRONT:
        BringToFront(graphic, category);
        break;
    case ID_MAP_AUTO_ARRANGE:
        Arrange(false);
        break;
    case ID_MAP_SNAP_TO_GRID:
        Arrange(true);
        break;
    case ID_MAP_ADD_IMAGE:
        AddImageObject(m_pHost, m_pSubmap, this);
        break;
    case ID_MAP_ADD_TEXT:
        AddTextObject(m_pHost, m_pSubmap, this);
        break;
    case ID_MAP_OPEN:
        OpenSelectedObject();
        break;
    case ID_MAP_OPEN_PARENT: {
        WORD parent = 0;
        CSubmap* submap = nullptr;
        // The submap needs no test, because the command is enabled only when there is one.
        CMapDoc* doc = m_pSubmap->GetDocument();
        if (edit != nullptr && doc != nullptr && m_pSubmap->GetParentKey(parent) &&
            doc->LookupSubmap(parent, submap))
            edit->OpenMapWindow(submap);
        break;
    }
    case ID_MAP_DISCOVERY:
        OnDiscoveryWizard();
        break;
    case ID_MAP_PROPERTIES:
        if (edit != nullptr)
            edit->ShowMapProperties();
        break;
    case ID_MAP_FIND:
        if (edit != nullptr)
            edit->FindInMap(this);
        break;
    default:
        break;
    }
    return true;
}

// Renames a child, or the submap itself when the id's low word is 0, and then passes the new name
// on as a property. The result is 0 if there is no target, the view is read-only or the object
// refuses the name.
int CMapView::RenameObject(DWORD id, const std::string& name) {
    CMapObject* target = nullptr;
    if ((id & 0xFFFF) == 0)
        target = m_pSubmap;
    else if (!LookUp(id, target))
        target = nullptr;
    // A read-only workspace keeps its names.
    if (target == nullptr || m_bReadOnly || !target->SetName(name))
        return 0;
    CValue value;
    // Taken from the object and not from the argument, so the property carries the name as the
    // object now holds it. A target exists only with a submap, so m_pSubmap may be used freely
    // from here on.
    value.Set(PROP_SYNTAX_OCTETS, target->GetName().c_str());
    WORD key = 0;
    m_pSubmap->GetSubmapKey(key);
    CProperty* node = nullptr;
    {
        // The inner block limits the lock to the search for the node; it is released before
        // SetMapObjectProperty is called.
        plat::CriticalSectionLock lock(&EngineLock);
        node = FindChildById(target->GetRoot(), MO_NAME);
    }
    SetMapObjectProperty(m_pHost, m_pSubmap->GetDocument(), key, id, node, &value);
    return 1;
}

// Going read-only also drops the chosen drawing tool from the shared state. Turning it off again
// does not bring the tool back.
void CMapView::SetReadOnly(bool readOnly) {
    m_bReadOnly = readOnly;
    // A tool chosen before places nothing now.
    if (readOnly)
        SharedDrawingTools() = DrawingTools{};
}

// Component commands, clicks with a drawing tool and drops all meet here. The position is in map
// coordinates, so callers convert client points first.
int CMapView::AddComponent(WORD module, WORD item, int x, int y, DWORD& id, int activate) {
    return AddComponentToSubmap(m_pHost, m_pSubmap, module, item, x, y, id, activate);
}

void CMapView::DeleteSelected() {
    if ((m_dwSelected & 0xFFFF) == 0)
        return;
    wxBusyCursor wait;
    if (m_pHost)
        m_pHost->SetStatusText("Deleting...");
    // RemoveObject takes the id by value and clears m_dwSelected itself, so nothing is left to
    // reset here.
    RemoveObject(m_dwSelected);
    if (m_pHost)
        m_pHost->SetStatusText("Ready");
}

// Moves the sprites of layer 4, either onto the grid or into an automatic arrangement. The base
// methods are given only the layer, so StorePositions has to carry the new places over to the
// objects before the redraw.
void CMapView::Arrange(bool snapToGrid) {
    if (snapToGrid)
        SnapSpritesToGrid(4);
    else
        AutoArrangeSprites(4);
    if (m_pSubmap != nullptr && m_pSubmap->GetDocument() != nullptr)
        m_pSubmap->GetDocument()->SetModifiedFlag();
    StorePositions();
    TryToUpdate(nullptr, true);
}

void CMapView::OpenSelectedObject() {
    if (CategoryOf(m_dwSelected) == 4 && onOpenObject)
        onOpenObject(m_dwSelected);
}

void CMapView::OnDiscoveryWizard() {
    bool empty = true;
    IMapEditHost* edit = EditHost();
    // Stands in for a missing edit host so that the calls below need no null test. It lives only
    // until this method returns.
    IMapEditHost fallback;
    IMapEditHost& host = edit != nullptr ? *edit : fallback;
    // Two different refusals follow: here the object has no discovery table at all, while further
    // down it has one with nothing in it.
    if (!GetDiscoveryTable(m_pSubmap, m_dwSelected, empty)) {
        host.ShowWarning(
            "Failed to start Discovery Wizard. Selected object does not support discovery.");
        return;
    }
    if (empty) {
        host.ShowWarning("Failed to start Discovery Wizard. Selected object has empty discovery "
                         "results table. For more information see available help for the "
                         "selected discovery component.");
        return;
    }
    host.RunDiscoveryWizard(this);
}

// Builds the menu from item lists that depend on the selection. The caller owns the result, and
// the popups inside belong to that menu.
wxMenu* CMapView::BuildContextMenu() {
    bool empty = true;
    const bool selected = (m_dwSelected & 0xFFFF) != 0;
    // A table counts here even if it is empty; the warning about that comes from OnDiscoveryWizard
    // when the command is chosen.
    const bool table = selected && GetDiscoveryTable(m_pSubmap, m_dwSelected, empty);
    auto* menu = new wxMenu;
    auto append = [](wxMenu* to, const ContextMenuItem& item) {
        // "Property View" is checked while the pane shows: GTK draws the
        // check only on a check item.
        to->Append(WindowIdOf(item.command), wxString::FromUTF8(item.text), wxString(),
                   item.command == ID_MAP_PROPERTY_VIEW ? wxITEM_CHECK : wxITEM_NORMAL);
    };
    for (const ContextMenuItem& item : ContextMenuItems(selected, table)) {
        switch (item.kind) {
        case ContextMenuItem::Separator:
            menu->AppendSeparator();
            break;
        case ContextMenuItem::Command:
            append(menu, item);
            break;
        case ContextMenuItem::ArrangePopup: {
            auto* arrange = new wxMenu;
            for (const ContextMenuItem& a : ArrangeMenuItems())
                append(arrange, a);
            menu->AppendSubMenu(arrange, wxString::FromUTF8(item.text));
            break;
        }
        case ContextMenuItem::AddPopup: {
            IMapEditHost* edit = EditHost();
            wxMenu* add = edit != nullptr ? edit->CreateAddMenu() : nullptr;
            // Without a menu from the host an empty one is used, so the entry keeps its place and
            // AppendSubMenu gets a real menu.
            menu->AppendSubMenu(add != nullptr ? add : new wxMenu, wxString::FromUTF8(item.text));
            break;
        }
        }
    }
    return menu;
}

// Works out where the menu goes in the window and which map point that is, then shows the menu and
// waits until it is closed. Mouse clicks bring a screen position, while the default position
// stands for the keyboard.
void CMapView::ShowContextMenu(const wxPoint& screen) {
    wxPoint client;
    if (screen == wxDefaultPosition) {
        // The menu key: at the selected object, else the window's corner.
        client = wxPoint(0, 0);
        if (CGObject* graphic = SelectedGraphic()) {
            // Scrolling comes first because it moves the graphic within the window, and the
            // rectangle must be the one after the move. With left 100 and right 140 the menu opens
            // at x = 120.
            ScrollToVisible(graphic);
            const drawlet::CRect r = ConvertToLocal(graphic->GetRect());
            client = wxPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
        }
    } else {
        client = ScreenToClient(screen);
    }
    // Kept for as long as the menu is open, so that a component chosen from it is placed at this
    // point.
    m_ptContext = ClientToMap(CPoint(client.x, client.y));
    std::unique_ptr<wxMenu> menu(BuildContextMenu());
    m_bInContextMenu = true;
    // The listener gets the finished menu before it is shown and can still change it.
    if (onContextMenu)
        onContextMenu(*menu);
    PopupMenu(menu.get(), client);
    m_bInContextMenu = false;
    m_ptContext = CPoint(0, 0);
}

// Without a tool the click is an ordinary one, and the base handles selecting and dragging. With a
// tool chosen the base does not see the click, so no drag starts and the tool's item is placed
// instead.
void CMapView::OnLButtonDown(UINT flags, CPoint point) {
    DrawingTools& tools = SharedDrawingTools();
    if (tools.current == 0) {
        m_bLeftDown = true;
        CGView::OnLButtonDown(flags, point);
        return;
    }
    // An empty result means that this click places nothing; it is used up all the same.
    const auto item = tools.UseOnClick(m_bReadOnly);
    if (!item)
        return;
    const CPoint at = ClientToMap(point);
    DWORD id = 0;
    AddComponent(kStaticModuleId, *item, at.x, at.y, id, 1);
}

// --- drops ---

bool CMapView::DragEnter(CPoint client) {
    // Removes a picture left from an earlier drag, so that a drag which names no component does
    // not show the old one.
    DragLeave();
    if (!Editable())
        return false;
    // Only a drag of this program names its component before the drop.
    if (const ComponentDrop* drag = LocalComponentDrag()) {
        std::vector<BYTE> bits;
        // The small bitmap is preferred and the normal one is the second choice. If neither can be
        // loaded there is no picture, but the drop is still possible.
        if (m_pBitmaps != nullptr &&
            (m_pBitmaps->GetItemSmallBitmap(static_cast<WORD>(drag->component >> 16),
                                            static_cast<WORD>(drag->component & 0xFFFF), bits) ||
             m_pBitmaps->GetItemBitmap(static_cast<WORD>(drag->component >> 16),
                                       static_cast<WORD>(drag->component & 0xFFFF), bits))) {
            bitmark::CDIB dib;
            if (dib.Load(bits.data(), bits.size()))
                m_dragImage = wxBitmap(dib.ToImage());
        }
        // A hot spot outside the image is the image's corner.
        const bool inside = m_dragImage.IsOk() && drag->hotX >= 0 && drag->hotY >= 0 &&
                            drag->hotX < m_dragImage.GetWidth() &&
                            drag->hotY < m_dragImage.GetHeight();
        // In a 16 x 16 image a hot spot of (5, 5) is kept, while (20, 5) becomes (0, 0).
        m_ptDragHot = inside ? CPoint(drag->hotX, drag->hotY) : CPoint(0, 0);
    }
    // Sets the picture's first position and gives the answer on whether a drop is allowed.
    return DragOver(client);
}

// Tells whether a drop is allowed and moves the picture along, keeping its hot spot under the
// pointer: pointer (100, 80) with hot spot (5, 5) puts the corner at (95, 75).
bool CMapView::DragOver(CPoint client) {
    if (!Editable())
        return false;
    if (m_dragImage.IsOk()) {
        const CPoint old = m_ptDrag;
        m_ptDrag = CPoint(client.x - m_ptDragHot.x, client.y - m_ptDragHot.y);
        // The old rectangle is redrawn to erase the picture and the new one to show it; without
        // the first a trail would stay behind.
        RefreshRect(wxRect(old.x, old.y, m_dragImage.GetWidth(), m_dragImage.GetHeight()));
        RefreshRect(
            wxRect(m_ptDrag.x, m_ptDrag.y, m_dragImage.GetWidth(), m_dragImage.GetHeight()));
    }
    return true;
}

// May be called at any time, as it returns at once when there is no picture. A drop does call it
// twice, from OnData and from DropComponent.
void CMapView::DragLeave() {
    if (!m_dragImage.IsOk())
        return;
    // The refresh needs the picture's size, so it comes before the bitmap is cleared.
    RefreshRect(wxRect(m_ptDrag.x, m_ptDrag.y, m_dragImage.GetWidth(), m_dragImage.GetHeight()));
    m_dragImage = wxBitmap();
}

// Adds the dropped component at the map point under the pointer. The result is 0 if the view is
// not editable or the bytes do not decode, otherwise whatever AddComponent returns.
int CMapView::DropComponent(const BYTE* data, size_t size, CPoint client) {
    DragLeave();
    if (!Editable())
        return 0;
    // The bytes come from the drag's source, so they are decoded and checked before the module and
    // item are taken from them.
    const auto drop = DecodeComponentDrop(data, size);
    if (!drop)
        return 0;
    const CPoint at = ClientToMap(client);
    DWORD id = 0;
    return AddComponent(static_cast<WORD>(drop->component >> 16),
                        static_cast<WORD>(drop->component & 0xFFFF), at.x, at.y, id, 1);
}

void CMapView::OnDraw(wxDC& dc) {
    CGView::OnDraw(dc);
    if (m_dragImage.IsOk()) {
        // The picture is drawn after the map and so lies on top. Its position is relative to the
        // window while drawing is in scrolled coordinates: 95 with a scroll of 200 is drawn at
        // 295.
        const CPoint scroll = GetSurface() ? GetSurface()->GetScrollPosition() : CPoint(0, 0);
        dc.DrawBitmap(m_dragImage, m_ptDrag.x + scroll.x, m_ptDrag.y + scroll.y, true);
    }
}

} // namespace maps
