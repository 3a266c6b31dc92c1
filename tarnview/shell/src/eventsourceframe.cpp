#include "eventsourceframe.h"

#include <wx/button.h>
#include <wx/dcmemory.h>
#include <wx/imaglist.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <strings.h>

#include <functional>

#include "app.h"
#include "bitmark/dib.h"
#include "engine/eventmng.h"
#include "engine/eventsink.h"
#include "engine/mapservice.h"
#include "engine/moduleids.h"
#include "engine/modulemng.h"
#include "maps/mapobject.h"
#include "maps/maptree.h"

using plat::DWORD;
using plat::LONG;
using plat::WORD;

namespace {

constexpr WORD kNoParent = 0xFFFF;
constexpr DWORD kSourcesRootId = kWatchedObjectCategory;
constexpr int kSubmapImage = 0, kObjectImage = 1;
const char* const kClassNames[5] = {"OK", "Unknown", "Informational", "Warning", "Critical"};

// What an object item stands for: keys, never the entry itself, so an
// item never reaches an entry that went.
class SourceItem : public wxTreeItemData {
public:
    SourceItem(DWORD id, WORD parentKey, bool submap, WORD ownKey, WORD module, WORD item)
        : m_id(id), m_parentKey(parentKey), m_bSubmap(submap), m_ownKey(ownKey), m_module(module),
          m_item(item) {}
    DWORD m_id;
    WORD m_parentKey;
    bool m_bSubmap;
    WORD m_ownKey;
    // The object's component, which gives its image.
    WORD m_module;
    WORD m_item;
};

// The component of a map object: module and item index.
void ComponentOf(IMapObject* o, WORD& module, WORD& item) {
    module = 0;
    item = 0;
    if (const auto* mo = dynamic_cast<const CMapObject*>(o); mo != nullptr)
        mo->GetType(module, item);
    else if (o != nullptr)
        o->GetModuleId(module);
}

class StationItem : public wxTreeItemData {
public:
    explicit StationItem(WORD sinkId) : m_sinkId(sinkId) {}
    WORD m_sinkId;
};

wxBitmap DrawImage(int kind) {
    wxBitmap bmp(16, 16);
    wxMemoryDC dc(bmp);
    dc.SetBackground(*wxWHITE_BRUSH);
    dc.Clear();
    dc.SetPen(*wxBLACK_PEN);
    if (kind == kSubmapImage) {
        dc.SetBrush(wxBrush(wxColour(240, 200, 60)));
        dc.DrawRectangle(1, 4, 14, 10);
        dc.DrawRectangle(1, 2, 6, 3);
    } else {
        dc.SetBrush(wxBrush(wxColour(60, 110, 200)));
        dc.DrawRectangle(2, 3, 12, 8);
        dc.DrawLine(8, 11, 8, 14);
        dc.DrawLine(4, 14, 12, 14);
    }
    dc.SelectObject(wxNullBitmap);
    return bmp;
}

// A pane with a title line over its content.
wxWindow* TitledPane(wxWindow* parent, const char* title, wxWindow** content,
                     const std::function<wxWindow*(wxWindow*)>& make) {
    auto* pane = new wxPanel(parent);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(pane, 1148, title), 0, wxALL, 2);
    *content = make(pane);
    sizer->Add(*content, 1, wxEXPAND);
    pane->SetSizer(sizer);
    return pane;
}

} // namespace

// --- the class editor ---

CEventSourceBarView::CEventSourceBarView(wxWindow* parent, CEventSourceFrame* frame)
    : wxScrolledWindow(parent), m_pFrame(frame) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(new wxStaticText(this, wxID_ANY, "&Events:"), 0, wxLEFT | wxTOP, 4);
    wxArrayString names;
    for (const char* n : kClassNames)
        names.Add(n);
    m_pClasses = new wxCheckListBox(this, ID_CLASSES, wxDefaultPosition, wxDefaultSize, names);
    // Room for the five classes, and no more: the stations take the rest.
    m_pClasses->SetMinSize(wxSize(-1, 5 * (GetCharHeight() + 8) + 6));
    sizer->Add(m_pClasses, 0, wxEXPAND | wxALL, 4);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Event stations:"), 0, wxLEFT, 4);
    m_pStations = new wxTreeCtrl(this, ID_STATIONS, wxDefaultPosition, wxSize(-1, 60),
                                 wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_SINGLE);
    sizer->Add(m_pStations, 1, wxEXPAND | wxALL, 4);
    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    m_pApply = new wxButton(this, ID_APPLY, "&Apply");
    m_pCancel = new wxButton(this, ID_CANCEL, "Cancel");
    buttons->Add(m_pApply, 0, wxRIGHT, 4);
    buttons->Add(m_pCancel);
    sizer->Add(buttons, 0, wxALL, 4);
    SetSizer(sizer);
    SetScrollRate(5, 5);
    EnableButtons(false);
    ShowFlags(false, 0);

    m_pClasses->Bind(wxEVT_CHECKLISTBOX, [this](wxCommandEvent&) {
        if (m_pFrame == nullptr || !m_pClasses->IsEnabled())
            return;
        EnableButtons(true);
        LONG flags = 0;
        for (unsigned i = 0; i < 5; ++i)
            if (m_pClasses->IsChecked(i))
                flags |= LONG{1} << i;
        m_pFrame->SetFlags(flags);
    });
    m_pStations->Bind(wxEVT_TREE_SEL_CHANGED, [this](wxTreeEvent&) {
        if (m_pFrame != nullptr)
            m_pFrame->ShowFlags();
    });
    m_pApply->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (m_pFrame != nullptr)
            m_pFrame->Apply();
    });
    m_pCancel->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        if (m_pFrame != nullptr)
            m_pFrame->Cancel();
    });
}

void CEventSourceBarView::ClearStations() {
    m_pStations->DeleteAllItems();
}

void CEventSourceBarView::FillStations() {
    if (EventManager == nullptr)
        return;
    std::vector<std::pair<WORD, std::string>> sinks;
    CEventSinkList* list = nullptr;
    EventManager->LockSinks(list);
    for (CEventSink* s : *list)
        sinks.emplace_back(s->GetSinkId(), s->GetName());
    EventManager->UnlockSinks();
    if (sinks.empty())
        return;
    const wxTreeItemId first = m_pStations->AddRoot(wxString::FromUTF8(sinks[0].second), -1, -1,
                                                    new StationItem(sinks[0].first));
    for (size_t i = 1; i < sinks.size(); ++i)
        m_pStations->AppendItem(first, wxString::FromUTF8(sinks[i].second), -1, -1,
                                new StationItem(sinks[i].first));
    if (m_pStations->HasChildren(first))
        m_pStations->Expand(first);
    m_pStations->SelectItem(first);
}

bool CEventSourceBarView::GetSelectedStation(WORD& sinkId) const {
    const wxTreeItemId item = m_pStations->GetSelection();
    const auto* data =
        item.IsOk() ? dynamic_cast<StationItem*>(m_pStations->GetItemData(item)) : nullptr;
    if (data == nullptr)
        return false;
    sinkId = data->m_sinkId;
    return true;
}

void CEventSourceBarView::EnableButtons(bool enable) {
    if (enable == m_bButtonsEnabled)
        return;
    m_bButtonsEnabled = enable;
    m_pApply->Enable(enable);
    m_pCancel->Enable(enable);
}

void CEventSourceBarView::ShowFlags(bool enable, LONG flags) {
    for (unsigned i = 0; i < 5; ++i)
        m_pClasses->Check(i, enable && (flags & (LONG{1} << i)) != 0);
    m_pClasses->Enable(enable);
}

// --- the window ---

struct CEventSourceFrame::Node {
    DWORD id;
    WORD parentKey;
    bool submap;
    WORD ownKey;
    std::string name;
    int parent; // index of the parent node, -1 for the top one
    WORD module;
    WORD item;
};

namespace {

bool IsWatched(IMapObject* o, DWORD id) {
    WORD module = 0;
    return o != nullptr && (id & 0xFFFF) == kWatchedObjectCategory &&
           (o->GetModuleId(module) != 1 || module != kStaticModuleId);
}

} // namespace

CEventSourceFrame::CEventSourceFrame(wxWindow* parent, wxWindowID id) : wxPanel(parent, id) {
    SetName("Event sources");
    m_pSplitter = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                       wxSP_3D | wxSP_LIVE_UPDATE);
    // A resize goes to the left column: the right one keeps its width.
    m_pSplitter->SetSashGravity(1.0);
    m_pSplitter->SetMinimumPaneSize(50);
    wxWindow* tree = nullptr;
    wxWindow* left = TitledPane(m_pSplitter, "Object sources", &tree, [](wxWindow* p) {
        return new wxTreeCtrl(p, 2, wxDefaultPosition, wxDefaultSize,
                              wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_SINGLE |
                                  wxBORDER_SIMPLE);
    });
    m_pTree = static_cast<wxTreeCtrl*>(tree);
    m_pRight = new wxSplitterWindow(m_pSplitter, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    wxSP_3D | wxSP_LIVE_UPDATE);
    m_pRight->SetSashGravity(0.5);
    wxWindow* links = nullptr;
    wxWindow* upper = TitledPane(m_pRight, "Event stations links", &links, [](wxWindow* p) {
        // Nothing is drawn here yet: an empty scrollable area.
        auto* w = new wxScrolledWindow(p, 2, wxDefaultPosition, wxDefaultSize, wxBORDER_SIMPLE);
        w->SetVirtualSize(100, 100);
        w->SetScrollRate(1, 1);
        return w;
    });
    m_pBar = new CEventSourceBarView(m_pRight, this);
    m_pRight->SplitHorizontally(upper, m_pBar);
    m_pSplitter->SplitVertically(left, m_pRight);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_pSplitter, 1, wxEXPAND);
    SetSizer(sizer);
    BuildImageList();
    m_pTree->AddRoot("Empty");
    m_pTree->Bind(wxEVT_TREE_SEL_CHANGED, [this](wxTreeEvent&) { ShowFlags(); });
    Bind(wxEVT_SIZE, &CEventSourceFrame::OnSize, this);
}

CEventSourceFrame::~CEventSourceFrame() {
    // The items' data goes with the tree; the document with this window.
    m_pMapDoc = nullptr;
}

void CEventSourceFrame::OnSize(wxSizeEvent& e) {
    e.Skip();
    const wxSize size = e.GetSize();
    // The first real size (not the placeholder a window gets before its
    // parent's layout): the left column 2/7 of the width, the upper right
    // row half the height, set once the splitters have their sizes; later
    // the outer splitter keeps the right column's width.
    if (!m_bLaidOut && size.x >= 100 && size.y >= 100) {
        m_bLaidOut = true;
        CallAfter([this] {
            m_pSplitter->SetSashPosition(GetClientSize().x * 2 / 7);
            m_pRight->SetSashPosition(GetClientSize().y / 2);
        });
    }
}

int CEventSourceFrame::BuildImageList() {
    auto* images = new wxImageList(16, 16, true, 2);
    images->Add(DrawImage(kSubmapImage), *wxWHITE);
    images->Add(DrawImage(kObjectImage), *wxWHITE);
    m_moduleImages.clear();
    m_itemImages.clear();
    // The components' small bitmaps: the interactive module first, then
    // the plug-ins in the module manager's order (read under the engine
    // lock).
    const wxColour mask(255, 0, 255);
    for (const maps::ModuleBitmaps& module : maps::CollectSmallBitmaps(ModuleManager)) {
        for (size_t k = 0; k < module.items.size() && k <= 0xFFFF; ++k) {
            const auto& bytes = module.items[k];
            bitmark::CDIB dib;
            if (bytes.empty() || !dib.Load(bytes.data(), bytes.size()))
                continue;
            wxImage picture = dib.ToImage();
            if (!picture.IsOk())
                continue;
            if (picture.GetWidth() != 16 || picture.GetHeight() != 16)
                picture.Rescale(16, 16);
            const int index = images->Add(wxBitmap(picture), mask);
            if (index < 0)
                continue;
            m_itemImages[DWORD{module.module} << 16 | static_cast<DWORD>(k)] = index;
            if (k == 0)
                m_moduleImages[module.module] = index;
        }
    }
    m_pTree->AssignImageList(images);
    // Every item takes its image from the new list.
    const wxTreeItemId root = m_pTree->GetRootItem();
    std::vector<wxTreeItemId> pending;
    if (root.IsOk())
        pending.push_back(root);
    while (!pending.empty()) {
        const wxTreeItemId at = pending.back();
        pending.pop_back();
        if (const auto* data = static_cast<SourceItem*>(m_pTree->GetItemData(at)))
            m_pTree->SetItemImage(at, ImageOf(data->m_module, data->m_item, data->m_bSubmap));
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = m_pTree->GetFirstChild(at, cookie); c.IsOk();
             c = m_pTree->GetNextChild(at, cookie))
            pending.push_back(c);
    }
    return 1;
}

int CEventSourceFrame::ImageOf(WORD module, WORD item, bool submap) const {
    // The component's own picture; a module whose item has none shows the
    // module's first picture, and without any the plain drawing.
    const auto own = m_itemImages.find(DWORD{module} << 16 | item);
    if (own != m_itemImages.end())
        return own->second;
    const auto first = m_moduleImages.find(module);
    if (first != m_moduleImages.end())
        return first->second;
    return submap ? kSubmapImage : kObjectImage;
}

int CEventSourceFrame::ClearTree() {
    if (m_hideHost) {
        const auto host = m_hideHost; // the host lets go of it while it runs
        host();
    } else if (IsShown()) {
        Hide();
    }
    m_pTree->DeleteAllItems();
    m_items.clear();
    m_pTree->AddRoot("Empty");
    m_pTree->Update();
    m_doc.DeleteAll();
    m_pMapDoc = nullptr;
    ShowFlags();
    return 1;
}

int CEventSourceFrame::FillTree(IMapDocument* document) {
    m_pBar->EnableButtons(false);
    m_pTree->DeleteAllItems();
    m_items.clear();
    m_pMapDoc = document;
    m_doc.SetEventManager(EventManager);
    m_doc.OnNewDocument();
    std::string rootName;
    std::vector<DWORD> children;
    bool haveRoot = false;
    WORD rootModule = 0, rootItem = 0;
    if (document != nullptr) {
        plat::CriticalSectionLock lock(&EngineLock);
        IMapObject* root = nullptr;
        if (document->LookupObject(kNoParent, kSourcesRootId, root) == 1 && root != nullptr) {
            haveRoot = true;
            rootName = root->GetName();
            ComponentOf(root, rootModule, rootItem);
            IMapObject::Position at = 0;
            WORD index = 0;
            IMapObject* child = nullptr;
            if (root->GetFirstChildPosition(kWatchedObjectCategory, at) == 1)
                while (at != 0 && root->GetNextChild(at, index, child) == 1)
                    children.push_back(DWORD{index} << 16 | kWatchedObjectCategory);
        }
    }
    if (!haveRoot) {
        m_pTree->AddRoot("Empty");
        ResetSinkPane(false);
        return 1;
    }
    const wxTreeItemId root = m_pTree->AddRoot(
        wxString::FromUTF8(rootName), ImageOf(rootModule, rootItem, true), -1,
        new SourceItem(kSourcesRootId, kNoParent, true, kRootSubmapKey, rootModule, rootItem));
    m_items[{kNoParent, kSourcesRootId}] = root;
    for (DWORD id : children)
        AddObjectItem(root, id, kRootSubmapKey);
    if (m_pTree->HasChildren(root))
        m_pTree->Expand(root);
    m_pTree->SelectItem(root);
    ResetSinkPane(false);
    return 1;
}

int CEventSourceFrame::AddObjectItem(const wxTreeItemId& parent, DWORD id, WORD submapKey) {
    if (m_pMapDoc == nullptr || (id & 0xFFFF) != kWatchedObjectCategory)
        return 0;
    // The objects are read under the engine lock, the entries made after
    // it (they read the sinks under the sink lock).
    std::vector<Node> nodes;
    {
        plat::CriticalSectionLock lock(&EngineLock);
        IMapObject* top = nullptr;
        if (m_pMapDoc->LookupObject(submapKey, id, top) != 1 || !IsWatched(top, id))
            return 0;
        struct Pending {
            IMapObject* object;
            int node;
        };
        std::vector<Pending> pending;
        auto add = [&](IMapObject* o, DWORD oid, WORD key, int parentNode) {
            WORD own = 0;
            const bool submap = o->IsSubmap() == 1 && o->GetSubmapKey(own) == 1;
            WORD module = 0, item = 0;
            ComponentOf(o, module, item);
            nodes.push_back({oid, key, submap, own, o->GetName(), parentNode, module, item});
            if (submap)
                pending.push_back({o, static_cast<int>(nodes.size() - 1)});
        };
        add(top, id, submapKey, -1);
        while (!pending.empty()) {
            const Pending p = pending.back();
            pending.pop_back();
            const WORD key = nodes[static_cast<size_t>(p.node)].ownKey;
            IMapObject::Position at = 0;
            WORD index = 0;
            IMapObject* child = nullptr;
            if (p.object->GetFirstChildPosition(kWatchedObjectCategory, at) != 1)
                continue;
            while (at != 0 && p.object->GetNextChild(at, index, child) == 1) {
                const DWORD cid = DWORD{index} << 16 | kWatchedObjectCategory;
                if (IsWatched(child, cid))
                    add(child, cid, key, p.node);
            }
        }
    }
    InsertNodes(parent, nodes);
    return 1;
}

void CEventSourceFrame::InsertNodes(const wxTreeItemId& parent, const std::vector<Node>& nodes) {
    std::vector<wxTreeItemId> made(nodes.size());
    for (size_t n = 0; n < nodes.size(); ++n) {
        const Node& node = nodes[n];
        const WORD index = static_cast<WORD>(node.id >> 16);
        if (m_doc.GetObject(index, node.parentKey) == nullptr)
            m_doc.AddObject(index, node.parentKey, node.ownKey, node.submap);
        const wxTreeItemId under =
            node.parent < 0 ? parent : made[static_cast<size_t>(node.parent)];
        const auto known = m_items.find({node.parentKey, node.id});
        if (known != m_items.end()) {
            made[n] = known->second; // listed already: its children join it
            continue;
        }
        if (!under.IsOk() || node.name.empty())
            continue;
        // Sorted by name without regard to case; an equal name goes first.
        size_t before = 0;
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = m_pTree->GetFirstChild(under, cookie); c.IsOk();
             c = m_pTree->GetNextChild(under, cookie), ++before)
            if (strcasecmp(node.name.c_str(), m_pTree->GetItemText(c).utf8_str()) <= 0)
                break;
        made[n] = m_pTree->InsertItem(under, before, wxString::FromUTF8(node.name),
                                      ImageOf(node.module, node.item, node.submap), -1,
                                      new SourceItem(node.id, node.parentKey, node.submap,
                                                     node.ownKey, node.module, node.item));
        m_items[{node.parentKey, node.id}] = made[n];
        m_pTree->Expand(under);
    }
}

int CEventSourceFrame::AddObject(DWORD id, WORD submapKey) {
    // The submap's own item: found through its entry's keys.
    for (const auto& [key, item] : m_items) {
        const auto* data = static_cast<SourceItem*>(m_pTree->GetItemData(item));
        if (data != nullptr && data->m_bSubmap && data->m_ownKey == submapKey)
            return AddObjectItem(item, id, submapKey);
    }
    return 0;
}

wxTreeItemId CEventSourceFrame::FindItem(DWORD id, WORD submapKey) const {
    const auto it = m_items.find({submapKey, id});
    return it != m_items.end() ? it->second : wxTreeItemId();
}

void CEventSourceFrame::ForgetItems(const wxTreeItemId& item) {
    std::vector<wxTreeItemId> pending{item};
    while (!pending.empty()) {
        const wxTreeItemId at = pending.back();
        pending.pop_back();
        if (const auto* data = static_cast<SourceItem*>(m_pTree->GetItemData(at)))
            m_items.erase({data->m_parentKey, data->m_id});
        wxTreeItemIdValue cookie;
        for (wxTreeItemId c = m_pTree->GetFirstChild(at, cookie); c.IsOk();
             c = m_pTree->GetNextChild(at, cookie))
            pending.push_back(c);
    }
}

int CEventSourceFrame::RemoveObjectItem(const wxTreeItemId& item) {
    if (!item.IsOk())
        return 0;
    const auto* data = static_cast<SourceItem*>(m_pTree->GetItemData(item));
    const bool hasEntry = data != nullptr && data->m_parentKey != kNoParent;
    const WORD index = hasEntry ? static_cast<WORD>(data->m_id >> 16) : 0;
    const WORD parentKey = hasEntry ? data->m_parentKey : 0;
    ForgetItems(item);
    m_pTree->Delete(item);
    if (hasEntry)
        m_doc.RemoveObject(index, parentKey);
    ShowFlags();
    return 1;
}

int CEventSourceFrame::RemoveObject(DWORD id, WORD submapKey) {
    const wxTreeItemId item = FindItem(id, submapKey);
    if (item.IsOk())
        return RemoveObjectItem(item);
    // Not listed (a nameless object): its entry still goes.
    return m_doc.RemoveObject(static_cast<WORD>(id >> 16), submapKey);
}

int CEventSourceFrame::RenameObjectItem(DWORD id, WORD submapKey) {
    if ((id & 0xFFFF) != kWatchedObjectCategory || m_pMapDoc == nullptr)
        return 0;
    const wxTreeItemId item = FindItem(id, submapKey);
    if (!item.IsOk())
        return 0;
    std::string name;
    {
        plat::CriticalSectionLock lock(&EngineLock);
        IMapObject* o = nullptr;
        if (m_pMapDoc->LookupObject(submapKey, id, o) != 1 || o == nullptr)
            return 0;
        name = o->GetName();
    }
    if (m_pTree->GetItemText(item).utf8_string() == name)
        return 1;
    const wxTreeItemId parent = m_pTree->GetItemParent(item);
    if (!parent.IsOk()) {
        m_pTree->SetItemText(item, wxString::FromUTF8(name));
        return 1;
    }
    // Deleted and added again at its sorted place; the entry stays.
    ForgetItems(item);
    m_pTree->Delete(item);
    AddObjectItem(parent, id, submapKey);
    const wxTreeItemId again = FindItem(id, submapKey);
    if (again.IsOk()) {
        m_pTree->SelectItem(again);
        m_pTree->EnsureVisible(again);
    }
    return 1;
}

int CEventSourceFrame::ResetSinkPane(bool leaveEmpty) {
    m_pBar->ClearStations();
    if (!leaveEmpty)
        m_pBar->FillStations();
    ShowFlags();
    return 1;
}

void CEventSourceFrame::HideWindow() {
    if (m_hideHost) {
        const auto host = m_hideHost; // the host lets go of it while it runs
        host();
    } else {
        Hide();
    }
    ResetSinkPane(true);
}

CEventSourceObject* CEventSourceFrame::EntryOf(const wxTreeItemId& item) {
    const auto* data = item.IsOk() ? static_cast<SourceItem*>(m_pTree->GetItemData(item)) : nullptr;
    if (data == nullptr)
        return nullptr;
    if (data->m_parentKey == kNoParent)
        return m_doc.GetSubmap(kRootSubmapKey);
    return m_doc.GetObject(static_cast<WORD>(data->m_id >> 16), data->m_parentKey);
}

void CEventSourceFrame::ShowFlags() {
    CEventSourceObject* entry = EntryOf(m_pTree->GetSelection());
    WORD sink = 0;
    const LONG* word =
        entry != nullptr && !entry->IsSubmapEntry() && m_pBar->GetSelectedStation(sink)
            ? entry->GetStationFlags(sink)
            : nullptr;
    if (word != nullptr)
        m_pBar->ShowFlags(true, *word);
    else
        m_pBar->ShowFlags(false, 0);
}

void CEventSourceFrame::SetFlags(LONG flags) {
    CEventSourceObject* entry = EntryOf(m_pTree->GetSelection());
    WORD sink = 0;
    if (entry == nullptr || entry->IsSubmapEntry() || !m_pBar->GetSelectedStation(sink))
        return;
    if (entry->SetStationFlags(sink, flags) == 1)
        m_doc.MarkChanged(entry);
}

void CEventSourceFrame::Apply() {
    m_doc.KeepAll();
}

void CEventSourceFrame::Cancel() {
    m_doc.UndoAll();
    ShowFlags();
}
