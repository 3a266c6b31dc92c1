/*
 * Turns the child objects of one submap into graphics on canvas layers and keeps the two sides in
 * step. An id holds the child's index in its high word and its category in the low word, and the
 * category is also the layer number, so one DWORD finds both the object and its graphic. Changed
 * objects come in through OnObjectChanged, which rebuilds the graphic; moves made with the mouse
 * go out through OnSelectionMove and WriteBack. Attach has to come before AddAllObjects, because
 * lookups fail while no submap is set.
 */
#include "maps/mapview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <wx/utils.h>

#include <cstdio>

#include "drawlet/layer.h"
#include "drawlet/sprite.h"
#include "drawlet/wire.h"
#include "engine/moduleids.h"
#include "maps/mapdoc.h"
#include "maps/viewrules.h"

namespace maps {

using drawlet::CCanvasGLayer;
using drawlet::CEllipse;
using drawlet::CFontSprite;
using drawlet::CGObject;
using drawlet::CIconSprite;
using drawlet::CLine;
using drawlet::CPoint;
using drawlet::CSize;
using drawlet::CSprite;
using plat::DWORD;

namespace {

constexpr DWORD kTransparentKey = 0xff000000;
// Pictures larger than this are not opened: a map file names them, and a
// wrong name must not make the view read a device or a huge file.
constexpr off_t kMaxImageBytes = 32 * 1024 * 1024;

// The low word of an id, used both as category and as layer number: 0x00030004 gives 4 here and
// index 3 in IndexOf.
WORD CategoryOf(DWORD id) {
    return static_cast<WORD>(id & 0xFFFF);
}
WORD IndexOf(DWORD id) {
    return static_cast<WORD>(id >> 16);
}
// The inverse of the two functions above: index 3 on layer 4 gives 0x00030004. The cast comes
// before the shift, so an index of 0x8000 or more does not run into the sign bit of an int.
DWORD IdOf(WORD index, WORD layer) {
    return static_cast<DWORD>(index) << 16 | layer;
}

// Opens a picture file only when it is a regular file of bounded size; a
// FIFO or device named in a map would otherwise block or flood the view.
std::FILE* OpenImageFile(const std::string& path) {
    // With O_NONBLOCK the open of a FIFO that has no writer returns at once, which leaves the
    // checks below a descriptor to work on. O_CLOEXEC keeps it out of programs started later.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    // Asks about the open descriptor and not the path, so the answer holds for the very file that
    // will be read, even if the name is given to another file meanwhile. A file of exactly the
    // maximum size still passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxImageBytes) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream takes over the descriptor and the caller's fclose ends both. Only
    // after a failure must the descriptor be closed here.
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr)
        ::close(fd);
    return f;
}

} // namespace

// Lists id and object for the children of categories 2 to 4, in category order. A null submap
// gives an empty list, so callers need no test of their own. The object pointers are borrowed from
// the submap.
std::vector<std::pair<DWORD, CMapObject*>> ShownChildren(CSubmap* submap) {
    std::vector<std::pair<DWORD, CMapObject*>> children;
    for (WORD category = 2; submap != nullptr && category <= 4; ++category) {
        CMapObject::Position pos;
        if (!submap->GetFirstChildPosition(category, pos))
            continue;
        WORD index = 0;
        CMapObject* child = nullptr;
        while (submap->GetNextChild(pos, index, child))
            if (child != nullptr)
                children.emplace_back(IdOf(index, category), child);
    }
    return children;
}

// Does only what needs no window: the members and layers 2 and 4. Host and bitmaps may both be
// null, as the methods here test them before calling through them.
CMapView::CMapView(IMapHost* host, IItemBitmaps* bitmaps, const MapViewOptions& options)
    : m_pHost(host), m_pBitmaps(bitmaps), m_options(options) {
    wxBusyCursor wait;
    if (m_pHost)
        m_pHost->SetStatusText("Creating map...");
    AddLayer(new CCanvasGLayer, 2);
    AddLayer(new CCanvasGLayer, 4);
}

// Applies the options once the base has made the window, with updates locked so that the settings
// are not drawn one by one. If the base fails, no option is applied and no command is bound.
bool CMapView::Create(wxWindow* parent) {
    if (!CGView::Create(parent))
        return false;
    // The size, grid and colour settings need the window.
    wxBusyCursor wait;
    const MapViewOptions& options = m_options;
    LockUpdate();
    m_bReadOnly = options.readOnly;
    ApplyStaticColour(options.staticColour);
    // This is the view's own SetSize, which also stores positions; while no submap is attached
    // that step walks an empty list.
    SetSize(CSize(options.width, options.height));
    // Bit 0 of gridFlags shows the grid and bit 1 makes objects snap to it: 3 does both, 2 snaps
    // to a grid that is not shown.
    ShowGrid((options.gridFlags & 1) != 0);
    EnableSnapToGrid((options.gridFlags & 2) != 0);
    SetGridSpace(CSize(options.gridSpace, options.gridSpace));
    UnlockUpdate();
    BindEditing();
    return true;
}

// Cuts the pointers that lead from the submap and its children into this view. With m_pSubmap null
// there is nothing to cut, which is also the state that OnObjectGone leaves behind.
CMapView::~CMapView() {
    if (m_pSubmap == nullptr)
        return;
    // Another view may have attached itself to the submap since, and its pointer must stay.
    if (m_pSubmap->m_pObjectWnd == this)
        m_pSubmap->m_pObjectWnd = nullptr;
    // The graphics go with the layers; the objects must not keep pointing at them.
    for (const auto& child : ShownChildren(m_pSubmap))
        child.second->m_pGraphic = nullptr;
}

// Forgets the submap without touching it, so later lookups simply fail and the destructor leaves
// it alone.
void CMapView::OnObjectGone() {
    m_pSubmap = nullptr;
}

// Links both ways: the view finds its objects through m_pSubmap, and OpenViewOf finds the view
// through m_pObjectWnd. No graphics are built here; AddAllObjects does that.
void CMapView::Attach(CSubmap* submap) {
    m_pSubmap = submap;
    if (submap != nullptr)
        submap->m_pObjectWnd = this;
}

// Sets the types that graphics built later read back through GetDIBType. The lock is released only
// if it was taken here, because Create calls this with its own lock held and goes on changing
// settings afterwards.
void CMapView::ApplyStaticColour(int option) {
    const DibTypes t = DibTypesForOption(option);
    const bool wasLocked = IsUpdateLocked();
    LockUpdate();
    CGView::SetDIBType(t.view);
    CGView::SetDIBType(t.layer2, 2);
    CGView::SetDIBType(t.layer4, 4);
    if (!wasLocked)
        UnlockUpdate();
}

// The common gate from id to object. It succeeds only with a submap, a non-zero id and a child
// that is not null, so callers may use the object without another test. Id 0 stands for no
// selection and is refused before the submap is asked.
bool CMapView::LookUp(DWORD id, CMapObject*& object) const {
    object = nullptr;
    return m_pSubmap != nullptr && id != 0 && m_pSubmap->LookupChild(object, id) &&
           object != nullptr;
}

// Fetches an item's bits once and then serves them from the cache, keyed by module and item:
// module 2, item 5 is 0x00020005. A failure is cached too, as an empty vector, so a missing bitmap
// is not asked for again. The result points into the cache and is not the caller's to free.
const std::vector<BYTE>* CMapView::ItemBitmap(WORD module, WORD item) {
    const DWORD key = static_cast<DWORD>(module) << 16 | item;
    auto it = m_bitmaps.find(key);
    if (it != m_bitmaps.end())
        return it->second.empty() ? nullptr : &it->second;
    std::vector<BYTE> bits;
    // Whatever a failed call left in bits is thrown away, since emptiness is what marks a failure
    // in the cache.
    if (m_pBitmaps == nullptr || !m_pBitmaps->GetItemBitmap(module, item, bits))
        bits.clear();
    auto& stored = m_bitmaps[key] = std::move(bits);
    return stored.empty() ? nullptr : &stored;
}

// Builds a sprite from the item's own bitmap. It also serves as the fallback for text and image
// objects that cannot be built. Null means that there is no bitmap or that it did not load.
CGObject* CMapView::CreateDefaultGraphic(WORD module, WORD item) {
    const std::vector<BYTE>* bits = ItemBitmap(module, item);
    if (bits == nullptr)
        return nullptr;
    auto* sprite = new CSprite;
    if (!sprite->Load(bits->data(), bits->size())) {
        delete sprite;
        return nullptr;
    }
    sprite->SetDIBType(GetDIBType(2));
    sprite->EnableHighlight(true);
    if (item != STATIC_BITMAP)
        sprite->SetTransVal(kTransparentKey);
    // The source bytes belong to the cache, so the sprite keeps no pointer to them.
    // OnSelectGObject lends them again when the selection mark is drawn.
    sprite->SetSource(nullptr, 0);
    return sprite;
}

// Builds a sprite from the picture file that the object names. Each failure gives null, upon which
// CreateObjectGraphic falls back to the item's bitmap.
CGObject* CMapView::CreateImage(CMapObject* object) {
    std::string path;
    int transparent = 0, width = 0, height = 0;
    if (!object->GetBitmapInfo(path, transparent, width, height) || path.empty())
        return nullptr;
    // Relative names are the workspace's, never the process's current folder.
    if (path[0] != '/' && !m_options.workspaceFolder.empty())
        path = m_options.workspaceFolder + "/" + path;
    std::FILE* file = OpenImageFile(path);
    if (file == nullptr)
        return nullptr;
    auto* sprite = new CSprite;
    if (transparent == 1)
        sprite->SetTransVal(kTransparentKey);
    // The stream is needed for the load alone, so it is closed before the result is looked at and
    // both outcomes release it.
    const int loaded = sprite->Load(file);
    std::fclose(file);
    if (!loaded) {
        delete sprite;
        return nullptr;
    }
    // A stored side below 1 asks for no change: 0 x 0 keeps the loaded size, while 200 x 100 over
    // a 64 x 64 picture resizes the sprite.
    if ((width >= 1 && width != sprite->GetWidth()) ||
        (height >= 1 && height != sprite->GetHeight()))
        sprite->SetSize(CSize(width, height));
    // This also makes WriteBack store the width and height and not just the position.
    sprite->EnableResizeable(true);
    return sprite;
}

// Builds the graphic but neither puts it on a layer nor sets m_pGraphic; that is left to AddObject
// and OnObjectChanged. It can write to the object, though, when an ellipse's size is adjusted or a
// line lacks nodes. Null means that there is nothing to show.
CGObject* CMapView::CreateObjectGraphic(DWORD id) {
    CMapObject* object = nullptr;
    if (!LookUp(id, object))
        return nullptr;
    WORD module = 0, item = 0;
    if (!object->GetType(module, item))
        return nullptr;
    switch (GraphicKindOf(module, item, object->GetCategory())) {
    case GraphicKind::None:
        return nullptr;
    case GraphicKind::Icon: {
        const std::vector<BYTE>* bits = ItemBitmap(module, item);
        if (bits == nullptr)
            return nullptr;
        auto* icon = new CIconSprite;
        icon->SetColor(object->GetStatusColor());
        if (!icon->Create(bits->data(), bits->size(), object->GetName(), 1)) {
            delete icon;
            return nullptr;
        }
        icon->SetDIBType(GetDIBType(4));
        icon->SetSource(nullptr, 0);
        return icon;
    }
    case GraphicKind::Text: {
        std::string face, summary;
        DWORD style = 0;
        int size = 0;
        COLORREF colour = 0;
        object->GetTextInfo(face, style, size, colour, summary);
        auto* text = new CFontSprite;
        text->SetStyle(static_cast<int>(style));
        text->SetColor(colour);
        // Without a face, a positive size and a successful Create, the half-built sprite is
        // deleted and the item's bitmap takes its place.
        if (!face.empty() && size > 0 && text->Create(object->GetName(), face, size, 1)) {
            text->EnableResizeable(false);
            text->EnableHighlight(true);
            return text;
        }
        delete text;
        return CreateDefaultGraphic(module, item);
    }
    case GraphicKind::Image:
        if (CGObject* image = CreateImage(object))
            return image;
        return CreateDefaultGraphic(module, item);
    case GraphicKind::Ellipse: {
        int lineWidth = 1, width = 0, height = 0;
        COLORREF colour = 0;
        std::string summary;
        object->GetEllipseInfo(lineWidth, colour, width, height, summary);
        auto* ellipse = new CEllipse;
        ellipse->SetWireLineWidth(lineWidth);
        ellipse->SetColor(colour);
        const auto size = EllipseSize(width, height);
        // An adjusted size goes into the object at once, so that object and graphic agree from the
        // start.
        if (size.first != width || size.second != height) {
            object->SetWidth(size.first);
            object->SetHeight(size.second);
        }
        int x = 0, y = 0;
        object->GetX(x);
        object->GetY(y);
        // The position is set here because OnObjectChanged sets none on wires, and AddObject sets
        // one on them only when it centres.
        ellipse->SetPosition(x, y);
        ellipse->SetSize(CSize(size.first, size.second));
        return ellipse;
    }
    case GraphicKind::Line:
    case GraphicKind::Polyline: {
        int lineWidth = 1, count = 0;
        COLORREF colour = 0;
        DWORD head = 0, tail = 0;
        std::vector<std::pair<int, int>> nodes;
        std::string summary;
        object->GetLineInfo(lineWidth, colour, nodes, head, tail, count, summary);
        auto* line = new CLine;
        line->SetWireLineWidth(lineWidth);
        line->SetColor(colour);
        // A line needs two nodes. The default ones are added to the object as well, so the next
        // build finds them there.
        if (nodes.size() < 2) {
            int x = 0, y = 0;
            object->GetX(x);
            object->GetY(y);
            nodes = DefaultNodes(item, x, y);
            for (const auto& n : nodes)
                object->AddNode(n.first, n.second);
        }
        for (const auto& n : nodes)
            line->AddPoint(CPoint(n.first, n.second));
        return line;
    }
    case GraphicKind::Default:
        return CreateDefaultGraphic(module, item);
    }
    // Each case above returns, so this is reached only by a value that has no case.
    return nullptr;
}

// Copies geometry from the graphic to its object. Wires are stored as points, other graphics as a
// position, with a size only if they can be resized.
void CMapView::WriteBack(CMapObject* object, CGObject* graphic) {
    if (graphic->IsWire()) {
        std::vector<std::pair<int, int>> points;
        // An ellipse is stored by two opposite corners: at (10, 20) and sized 30 by 40 it becomes
        // (10, 20) and (40, 60).
        if (dynamic_cast<CEllipse*>(graphic) != nullptr) {
            const int x = graphic->GetX(), y = graphic->GetY();
            points = {{x, y}, {x + graphic->GetWidth(), y + graphic->GetHeight()}};
        } else {
            // Only IsWire backs this cast, so a graphic that answers true to it must be a CEllipse
            // or derive from CWire.
            for (const CPoint& p : static_cast<drawlet::CWire*>(graphic)->GetPoints())
                points.emplace_back(p.x, p.y);
        }
        object->SetGeometry(points);
        return;
    }
    object->SetX(graphic->GetX());
    object->SetY(graphic->GetY());
    if (graphic->IsResizeable()) {
        object->SetWidth(graphic->GetWidth());
        object->SetHeight(graphic->GetHeight());
    }
}

// Builds, places and registers the graphic of one child, which must not have one yet, since
// m_pGraphic is overwritten and the counts go up. A position of (0, 0) means the stored one. With
// centre 1 the result of CentredPosition is also stored in the object.
void CMapView::AddObject(DWORD id, int x, int y, int centre) {
    CMapObject* object = nullptr;
    if (!LookUp(id, object))
        return;
    if (x == 0 && y == 0) {
        object->GetX(x);
        object->GetY(y);
    }
    CGObject* graphic = CreateObjectGraphic(id);
    // Such an object stays in the submap unshown and uncounted, and RemoveObject likewise leaves
    // the counts alone when there is no graphic.
    if (graphic == nullptr)
        return;
    if (centre == 1) {
        const auto pos = CentredPosition(x, y, graphic->GetWidth(), graphic->GetHeight());
        object->SetX(pos.first);
        object->SetY(pos.second);
        graphic->SetPosition(pos.first, pos.second);
    } else if (!graphic->IsWire()) {
        // Wires are left out because CreateObjectGraphic has already placed them.
        graphic->SetPosition(x, y);
    }
    const WORD category = CategoryOf(id);
    object->m_pGraphic = graphic;
    // The graphic carries only the index. The layer it is on supplies the other half when IdOf
    // rebuilds the id.
    graphic->SetId(IndexOf(id));
    AddGObject(graphic, category);
    ++m_nShownObjects;
    // The second count leaves out wires and other layers; RemoveObject must use the same condition
    // or the totals drift.
    if (category == 4 && !graphic->IsWire())
        ++m_nShownControls;
    if (m_bHasFocus)
        UpdateMapStatus();
}

void CMapView::AddAllObjects() {
    // One drawing of the whole map at the end, not one per object added.
    const bool wasLocked = IsUpdateLocked();
    LockUpdate();
    // The zeros make AddObject use the stored position and keep it from storing a new one.
    for (const auto& child : ShownChildren(m_pSubmap))
        AddObject(child.first, 0, 0, 0);
    if (!wasLocked)
        UnlockUpdate();
}

// The order matters: the graphic is fetched and the host told while the object is still a child,
// and the object is not touched after RemoveChild. The graphic leaves its layer last, because the
// counts still ask it whether it is a wire.
void CMapView::RemoveObject(DWORD id) {
    CMapObject* object = nullptr;
    if (!LookUp(id, object))
        return;
    auto* graphic = static_cast<CGObject*>(object->m_pGraphic);
    WORD parentKey = 0;
    m_pSubmap->GetSubmapKey(parentKey);
    if (m_pHost)
        m_pHost->RemoveEventSource(object, id, parentKey);
    object->m_pGraphic = nullptr;
    m_pSubmap->RemoveChild(id);
    if (m_dwSelected == id)
        m_dwSelected = 0;
    if (graphic == nullptr)
        return;
    const WORD category = CategoryOf(id);
    --m_nShownObjects;
    if (category == 4 && !graphic->IsWire())
        --m_nShownControls;
    if (m_bHasFocus)
        UpdateMapStatus();
    RemoveGObject(graphic, category);
}

// Remembers the id even if there is no graphic to mark; false then says that nothing was selected
// on the canvas.
bool CMapView::SelectObject(DWORD id) {
    m_dwSelected = id;
    CGObject* graphic = GetObjectGraphic(id);
    if (graphic == nullptr)
        return false;
    return SelectGObject(graphic, CategoryOf(id));
}

CGObject* CMapView::GetObjectGraphic(DWORD id) const {
    CMapObject* object = nullptr;
    return LookUp(id, object) ? static_cast<CGObject*>(object->m_pGraphic) : nullptr;
}

// True while the mouse is captured with the left button down and the graphic is the one selected
// on the current layer. OnLButtonDown sets m_bLeftDown only when no drawing tool is chosen.
bool CMapView::IsDragging(CGObject* graphic) const {
    if (!IsCaptured() || !m_bLeftDown)
        return false;
    CCanvasGLayer* layer = GetCanvasLayer(CategoryOf(m_dwSelected));
    return layer != nullptr && layer->GetSelectedGObject() == graphic;
}

// Brings the view in line with a changed object. An object that has no graphic is not given one
// here, and if the rebuild fails the old graphic stays. The result is 1 even for an unknown id.
int CMapView::OnObjectChanged(DWORD id) {
    CMapObject* object = nullptr;
    if (!LookUp(id, object))
        return 1;
    WORD parentKey = 0;
    m_pSubmap->GetSubmapKey(parentKey);
    if (m_pHost)
        m_pHost->RenameEventSource(id, parentKey);
    if (id == m_dwSelected && onShowProperties)
        onShowProperties(id);
    auto* old = static_cast<CGObject*>(object->m_pGraphic);
    if (old != nullptr) {
        if (IsDragging(old)) {
            // Replacing the graphic under the mouse would end the drag; the
            // new one is built when the move ends.
            m_bRebuildPending = true;
        } else if (CGObject* graphic = CreateObjectGraphic(id)) {
            graphic->SetId(IndexOf(id));
            // The object points at the new graphic before the old one is replaced, so it does not
            // keep a pointer to a graphic that has left the layer.
            object->m_pGraphic = graphic;
            if (!graphic->IsWire()) {
                int x = 0, y = 0;
                object->GetX(x);
                object->GetY(y);
                graphic->SetPosition(x, y);
            }
            ReplaceGObject(graphic, old, CategoryOf(id), true);
            // Building can settle on values the object lacks: an image stored as 0 x 0 gets its
            // loaded size written into the object here.
            WriteBack(object, graphic);
        }
    }
    // A submap's own open window takes its name as title.
    if (object->IsSubmap())
        if (CMapView* own = OpenViewOf(static_cast<CSubmap*>(object))) {
            if (own->onTitleChanged)
                own->onTitleChanged(object->GetName());
            // With nothing selected, that window's properties are those of the submap itself,
            // under id 0, so they have changed too.
            if (own->GetSelectedObject() == 0 && own->onShowProperties)
                own->onShowProperties(0);
        }
    return 1;
}

// Brings the objects in line with where their graphics now stand. Unlike WriteBack, it leaves the
// size of graphics that are not wires alone.
void CMapView::StorePositions() {
    for (const auto& child : ShownChildren(m_pSubmap)) {
        auto* graphic = static_cast<CGObject*>(child.second->m_pGraphic);
        if (graphic == nullptr)
            continue;
        if (graphic->IsWire()) {
            WriteBack(child.second, graphic);
        } else {
            child.second->SetX(graphic->GetX());
            child.second->SetY(graphic->GetY());
        }
    }
}

bool CMapView::SetSize(CSize size) {
    if (!CGView::SetSize(size))
        return false;
    StorePositions();
    return true;
}

// Finds the bits for a graphic by rebuilding its id from index and layer. They are lent from the
// cache, and on false the two outputs are left as they were.
bool CMapView::GetGObjectSource(CGObject* object, WORD layerId, const BYTE** data, size_t* length) {
    CMapObject* mapObject = nullptr;
    if (object == nullptr || !LookUp(IdOf(object->GetId(), layerId), mapObject))
        return false;
    WORD module = 0, item = 0;
    if (!mapObject->GetType(module, item))
        return false;
    const std::vector<BYTE>* bits = ItemBitmap(module, item);
    if (bits == nullptr)
        return false;
    *data = bits->data();
    *length = bits->size();
    return true;
}

bool CMapView::ReleaseGObjectSource(const BYTE*) {
    // The bits stay in the view's cache.
    return true;
}

bool CMapView::OnSelectionChange(CGObject* object, WORD layerId) {
    m_dwSelected = object != nullptr ? IdOf(object->GetId(), layerId) : 0;
    if (onShowProperties)
        onShowProperties(m_dwSelected);
    return true;
}

// Lends the cached bits to the sprite just for the call to SelectObject. False means that nothing
// was done, as for wires and for items without a bitmap.
bool CMapView::OnSelectGObject(CGObject* object, WORD layerId, bool select) {
    if (object == nullptr || object->IsWire())
        return false;
    const BYTE* bits = nullptr;
    size_t length = 0;
    if (!GetGObjectSource(object, layerId, &bits, &length))
        return false;
    auto* sprite = dynamic_cast<CSprite*>(object);
    if (sprite == nullptr)
        return false;
    sprite->SetSource(bits, length);
    object->SelectObject(select, m_bHasFocus);
    sprite->SetSource(nullptr, 0);
    return true;
}

void CMapView::OnSelectionMove() {
    if (m_pSubmap != nullptr && m_pSubmap->GetDocument() != nullptr)
        m_pSubmap->GetDocument()->SetModifiedFlag();
    CMapObject* object = nullptr;
    if (!LookUp(m_dwSelected, object))
        return;
    auto* graphic = static_cast<CGObject*>(object->m_pGraphic);
    if (graphic == nullptr)
        return;
    // This must come before the rebuild, which reads the position from the object and would
    // otherwise put the graphic back where the drag began.
    WriteBack(object, graphic);
    if (m_bRebuildPending) {
        m_bRebuildPending = false;
        OnObjectChanged(m_dwSelected);
    }
}

void CMapView::OnSelectionDblClk(CGObject* object, WORD layerId) {
    if (object != nullptr && layerId == 4 && onOpenObject)
        onOpenObject(IdOf(object->GetId(), layerId));
}

void CMapView::UpdateMapStatus() {
    if (m_pHost == nullptr)
        return;
    // The mouse position is relative to the window, so the scroll offset is added: 50 with a
    // scroll of 100 is reported as 150.
    const CPoint scroll = GetSurface() ? GetSurface()->GetScrollPosition() : CPoint(0, 0);
    m_pHost->SetMapStatus(m_ptMouse.x + scroll.x, m_ptMouse.y + scroll.y, m_nShownControls,
                          m_nShownObjects);
}

void CMapView::OnSetFocus() {
    CGView::OnSetFocus();
    m_bHasFocus = true;
    UpdateMapStatus();
}

void CMapView::OnKillFocus() {
    CGView::OnKillFocus();
    m_bHasFocus = false;
    if (m_pHost)
        m_pHost->ResetStatusPanes();
}

void CMapView::OnMouseMove(UINT flags, CPoint point) {
    m_ptMouse = point;
    if (m_bHasFocus)
        UpdateMapStatus();
    // Holding back the base call is what stops drags in a locked or read-only view; the status
    // still follows the mouse.
    if (!m_options.lockPositions && !m_bReadOnly)
        CGView::OnMouseMove(flags, point);
}

void CMapView::OnLButtonUp(UINT flags, CPoint point) {
    // Cleared before the base runs, so that a rebuild started by OnSelectionMove does not take the
    // drag for still going on and put itself off again.
    m_bLeftDown = false;
    CGView::OnLButtonUp(flags, point);
    // A click that moved nothing does not reach OnSelectionMove; the change
    // that arrived meanwhile must still show.
    if (m_bRebuildPending) {
        m_bRebuildPending = false;
        OnObjectChanged(m_dwSelected);
    }
}

// Null both when no window is open and when the window is of another kind.
CMapView* OpenViewOf(const CSubmap* submap) {
    return submap != nullptr ? dynamic_cast<CMapView*>(submap->m_pObjectWnd) : nullptr;
}

// Gives 0 only if the submap is not found. With no view open there is nothing to redraw, and that
// still counts as success.
int OnMapObjectChanged(CMapDoc* document, WORD submapKey, DWORD id) {
    CSubmap* submap = nullptr;
    if (document == nullptr || !document->LookupSubmap(submapKey, submap) || submap == nullptr)
        return 0;
    if (CMapView* view = OpenViewOf(submap))
        view->OnObjectChanged(id);
    return 1;
}

// The event source is added even if no view is open. The id must already belong to a child of the
// submap, as AddObject looks it up there.
int ShowAddedObject(IMapHost* host, CSubmap* submap, int x, int y, DWORD id) {
    if (submap == nullptr)
        return 1;
    WORD key = 0;
    submap->GetSubmapKey(key);
    if (host != nullptr)
        host->AddEventSource(submap, id, key);
    if (CMapView* view = OpenViewOf(submap)) {
        view->AddObject(id, x, y, 1);
        view->SelectObject(id);
    }
    return 1;
}

} // namespace maps
