// The main frame as the map windows' host: their status texts, event-source
// calls and component bitmaps, the opening of map windows, and the worker
// messages 1026 and 1027 that carry object changes to them.
#include "engine/mapservice.h"
#include "engine/modulemng.h"
#include "engine/optionsmng.h"
#include "engine/router.h"
#include "mainframe.h"
#include "maps/mapdoc.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "mapfind.h"
#include "treeval/property.h"

using plat::DWORD;
using plat::WORD;

namespace {

// The map document of the open workspace, through the map service.
CMapDoc* OpenMapDocument() {
    // Locals are destroyed in reverse order, so the lock is held until the service use has ended.
    // A missing service, or one of another type, gives null through the casts, and the callers
    // then skip the map update.
    plat::CriticalSectionLock lock(&EngineLock);
    CServiceUse use(MessageRouter, ServiceMap);
    auto* service = dynamic_cast<IMapService*>(use.Get());
    return dynamic_cast<CMapDoc*>(service != nullptr ? service->GetMapDocument() : nullptr);
}

} // namespace

// This call and the three after it pass through hooks that may be unset; an unset hook turns the
// call into nothing.
void CMainFrame::AddEventSource(CSubmap* parent, DWORD id, WORD parentKey) {
    if (m_mapHooks.addEventSource)
        m_mapHooks.addEventSource(parent, id, parentKey);
}

void CMainFrame::RemoveEventSource(CMapObject* object, DWORD id, WORD parentKey) {
    if (m_mapHooks.removeEventSource)
        m_mapHooks.removeEventSource(object, id, parentKey);
}

void CMainFrame::RenameEventSource(DWORD id, WORD parentKey) {
    if (m_mapHooks.renameEventSource)
        m_mapHooks.renameEventSource(id, parentKey);
}

void CMainFrame::UpdateObjectName(DWORD id, WORD submapKey) {
    if (m_mapHooks.updateObjectName)
        m_mapHooks.updateObjectName(id, submapKey);
}

bool CMainFrame::GetItemBitmap(WORD module, WORD item, std::vector<plat::BYTE>& bits) {
    if (ModuleManager == nullptr)
        return false;
    plat::BYTE* data = nullptr;
    DWORD length = 0;
    {
        // The lock covers the lookup and the read of the node; the copy below needs only data and
        // length.
        plat::CriticalSectionLock lock(&EngineLock);
        const CProperty* node =
            GetItemLargeBitmap(GetModuleItem(ModuleManager->GetDescription(module), item));
        if (node == nullptr || node->GetValueSyntax() != PROP_SYNTAX_BINARY ||
            !node->GetValue(PROP_SYNTAX_BINARY, data, length, 1) || data == nullptr)
            return false;
    }
    bits.assign(data, data + length);
    // The buffer is released here, so its bytes have to be in bits before. An empty value counts
    // as no bitmap.
    CProperty::FreeDescriptor(data);
    return !bits.empty();
}

maps::MapViewOptions CMainFrame::GetMapOptions() const {
    maps::MapViewOptions o;
    if (OptionsManager == nullptr)
        return o;
    // The reads below go unchecked, so these zeros stand wherever a read leaves its argument
    // untouched.
    int readOnly = 0, visible = 0, snap = 0, vertical = 0, lock = 0;
    // An option that cannot be read counts as read-only.
    o.readOnly = !OptionsManager->GetReadOnlyWorkspace(readOnly) || readOnly != 0;
    OptionsManager->GetStaticObjectColor(o.staticColour);
    OptionsManager->GetMapSize(o.width, o.height);
    OptionsManager->GetGridFlags(visible, snap);
    // Bit 0 is the visible grid, bit 1 snapping: both on give 3, snapping alone gives 2.
    o.gridFlags = (visible ? 1 : 0) | (snap ? 2 : 0);
    OptionsManager->GetGridSpacing(o.gridSpace, vertical);
    OptionsManager->GetLockObjectPosition(lock);
    o.lockPositions = lock != 0;
    return o;
}

maps::CMapFrame* CMainFrame::OpenMapWindow(CMapDoc* doc, WORD submapKey) {
    CSubmap* submap = nullptr;
    if (doc == nullptr || !doc->LookupSubmap(submapKey, submap))
        return nullptr;
    maps::MapWindowContext context;
    // The frame plays three parts: parent window, host for the map's calls and source of its
    // bitmaps. The options are a copy taken now; later changes arrive through ApplyMapOptions.
    context.parent = this;
    context.host = this;
    context.bitmaps = this;
    context.options = GetMapOptions();
    return maps::OpenMapWindow(context, submap);
}

void CMainFrame::OnMapObjectStatus(WORD submapKey, DWORD id) {
    if (CMapDoc* doc = OpenMapDocument())
        maps::OnMapObjectChanged(doc, submapKey, id);
    // Runs even without a map document, because the name goes to the hook and not to the map
    // windows.
    UpdateObjectName(id, submapKey);
}

void CMainFrame::OnMapObjectWindow(WORD submapKey, DWORD id) {
    if (CMapDoc* doc = OpenMapDocument())
        maps::OnMapObjectWindow(doc, submapKey, id);
}

bool CMainFrame::RunMapCommand(int id) {
    // The cast gives null both without an active child and when that child is no map window; the
    // command then counts as not handled.
    auto* map = dynamic_cast<maps::CMapFrame*>(GetActiveChild());
    return map != nullptr && map->RunCommand(id);
}

std::pair<bool, bool> CMainFrame::QueryMapCommand(int id) {
    auto* map = dynamic_cast<maps::CMapFrame*>(GetActiveChild());
    return map != nullptr ? map->QueryCommand(id) : std::make_pair(false, false);
}

// --- what map editing asks of the frame ---

wxMenu* CMainFrame::CreateAddMenu() {
    // A fresh copy per popup: the menu bar keeps its own.
    return BuildAddMenu();
}

DWORD CMainFrame::GetComponentEntry(int command) {
    // The offset from the first component command is the index into the table. The range check has
    // to come first, as a lower command gives a negative n that the cast to size_t would turn into
    // a huge index. Commands out of range and unused slots both return kNoComponent, so a caller
    // has one value to test.
    const int n = command - shell::kFirstComponentCommand;
    if (n < 0 || n >= shell::kComponentCommandCount)
        return maps::kNoComponent;
    const uint32_t entry = ComponentCommands[static_cast<size_t>(n)];
    return entry == shell::kUnusedComponent ? maps::kNoComponent : entry;
}

// Takes the way through document and key, so that both overloads share one lookup and one window
// setup. A null submap, or one without a document or key, opens nothing.
void CMainFrame::OpenMapWindow(CSubmap* submap) {
    CMapDoc* doc = submap != nullptr ? submap->GetDocument() : nullptr;
    WORD key = 0;
    if (doc != nullptr && submap->GetSubmapKey(key))
        OpenMapWindow(doc, key);
}

void CMainFrame::ShowMapProperties() {
    // The Map page is one of the local properties.
    ShowProperties(true);
}

void CMainFrame::FindInMap(maps::CMapView* view) {
    // Declared before the dialog, which gets its address, so it outlives the dialog. Each call has
    // a target of its own, and with it a fresh search position.
    CMapViewFind target(view);
    CFindDlg dlg(this, FindDialogState());
    dlg.SetTarget(shell::CFindState::kModeMap, &target);
    dlg.ShowModal();
}
