#include "workspacewire.h"

#include <memory>
#include <vector>

#include "app.h"
#include "clientoptions.h"
#include "dialogs.h"
#include "eventsourceframe.h"
#include "mainframe.h"
#include "maps/allmapview.h"
#include "mapfind.h"
#include "maps/mapdoc.h"
#include "maps/mapedit.h"
#include "maps/mapframe.h"
#include "maps/mapview.h"
#include "maps/submap.h"
#include "workspacebar.h"
#include "workspacedoc.h"

using plat::DWORD;
using plat::WORD;

namespace {

CTvWorkspace* Bar() {
    return MainFrame() != nullptr ? MainFrame()->GetWorkspaceBar() : nullptr;
}

// The event-sources window as the bar sees it.
class CEventSourceViews : public IEventSourceViews {
public:
    explicit CEventSourceViews(CEventSourceFrame* frame) : m_pFrame(frame) {}
    void FillSources(CMapDoc* document) override { m_pFrame->FillTree(document); }
    void ClearSources() override { m_pFrame->ClearTree(); }
    void AddObject(CSubmap*, DWORD id, WORD submapKey) override {
        m_pFrame->AddObject(id, submapKey);
    }
    void RemoveObject(CMapObject*, DWORD id, WORD submapKey) override {
        m_pFrame->RemoveObject(id, submapKey);
    }
    void UpdateObjectName(DWORD id, WORD submapKey) override {
        m_pFrame->RenameObjectItem(id, submapKey);
    }
    void RefreshImages() override { m_pFrame->BuildImageList(); }

private:
    CEventSourceFrame* m_pFrame;
};

// The map windows' side of the all-maps tree's commands.
class CMapTreeCommands : public maps::IMapTreeHost {
public:
    void SetTreeStatus(int count) override {
        if (MainFrame() != nullptr)
            MainFrame()->SetTreeStatus(count);
    }
    void ResetStatusPanes() override {
        if (MainFrame() != nullptr)
            MainFrame()->ResetStatusPanes();
    }
    bool IsEditable() override { return Application().ReadOnlyOption() == 0; }
    void RemoveEventSource(CMapObject* object, DWORD id, WORD parentKey) override {
        if (MainFrame() != nullptr)
            MainFrame()->RemoveEventSource(object, id, parentKey);
    }
    void RenameEventSource(DWORD id, WORD parentKey) override {
        if (CTvWorkspace* bar = Bar())
            bar->UpdateObjectName(id, parentKey);
    }
    bool IsRemote() override { return IsRemoteWorkspace(); }

    void OpenMapWindow(CSubmap* submap) override { Open(submap); }

    void GoToObject(CSubmap* parent, DWORD id) override {
        if (maps::CMapFrame* frame = Open(parent)) {
            frame->GetView()->SelectObject(id);
            frame->GetView()->SetFocus();
        }
    }

    bool RemoveInOpenView(CSubmap* parent, DWORD id) override {
        maps::CMapFrame* frame = maps::MapFrameOf(parent);
        if (frame == nullptr || frame->GetView() == nullptr)
            return false;
        frame->GetView()->RemoveObject(id);
        return true;
    }

    // A rename shows in every open window it concerns: the label in the
    // parent's view, the title of the submap's own window.
    bool RenameInOpenView(CSubmap* submap, DWORD id, const std::string& name) override {
        if (submap == nullptr)
            return false;
        CMapObject* object = submap;
        if (id != 0 && !submap->LookupChild(object, id))
            return false;
        CSubmap* own = object->IsSubmap() ? static_cast<CSubmap*>(object) : nullptr;
        CSubmap* parent = id != 0 ? submap : ParentOf(submap);
        DWORD childId = id;
        if (id == 0 && parent != nullptr)
            submap->GetId(childId);
        maps::CMapFrame* ownFrame = own != nullptr ? maps::MapFrameOf(own) : nullptr;
        maps::CMapFrame* parentFrame = parent != nullptr ? maps::MapFrameOf(parent) : nullptr;
        if (ownFrame == nullptr && (parentFrame == nullptr || parentFrame->GetView() == nullptr))
            return false;
        object->SetName(name);
        if (object->GetDocument() != nullptr)
            object->GetDocument()->SetModifiedFlag();
        if (ownFrame != nullptr)
            ownFrame->UpdateTitle();
        if (parentFrame != nullptr && parentFrame->GetView() != nullptr && childId != 0)
            parentFrame->GetView()->OnObjectChanged(childId);
        return true;
    }

    bool AddMenuEntry(int command, WORD& module, WORD& item) override {
        const int n = command - maps::CMD_ADD_FIRST;
        if (MainFrame() == nullptr || n < 0 || n >= shell::kComponentCommandCount)
            return false;
        const uint32_t component = MainFrame()->GetModuleMenus().components[static_cast<size_t>(n)];
        if (component == 0)
            return false;
        module = static_cast<WORD>(component >> 16);
        item = static_cast<WORD>(component & 0xFFFF);
        return true;
    }

    // A component from the tree's Add popup or a drop on a map item: the
    // map's window opens and its view adds the object, side by side with
    // the ones already shown.
    void AddComponentToSubmap(CSubmap* submap, WORD module, WORD item) override {
        maps::CMapFrame* frame = Open(submap);
        if (frame == nullptr || frame->GetView() == nullptr)
            return;
        const int n = frame->GetView()->GetShownObjects();
        DWORD id = 0;
        frame->GetView()->AddComponent(module, item, 80 + (n % 6) * 100, 80 + (n / 6 % 5) * 100, id,
                                       1);
    }

    // The clipboard and the image and text objects, as the map views do
    // them: a map whose window is closed gets the object all the same.
    bool CopyMapObject(DWORD id, CSubmap* parent) override {
        return parent != nullptr && maps::CopyMapObject(MainFrame(), id, parent) == 1;
    }
    void PasteMapObject(CSubmap* submap) override {
        if (submap != nullptr)
            maps::PasteMapObject(MainFrame(), submap);
    }
    bool CanPaste() override { return maps::ClipboardHasMapObject(); }
    void AddImageObject(CSubmap* submap) override {
        if (submap != nullptr)
            maps::AddImageObject(MainFrame(), submap, MainFrame());
    }
    void AddTextObject(CSubmap* submap) override {
        if (submap != nullptr)
            maps::AddTextObject(MainFrame(), submap, MainFrame());
    }

    // The Find dialog searches the tree.
    void ShowFind() override {
        CTvWorkspace* bar = Bar();
        if (bar == nullptr || bar->GetAllMapView() == nullptr)
            return;
        CMapTreeFind target(bar->GetAllMapView());
        CFindDlg dlg(MainFrame(), FindDialogState());
        dlg.SetTarget(shell::CFindState::kModeTree, &target);
        dlg.ShowModal();
    }

    // The main window's Add menu, as a popup.
    wxMenu* BuildAddMenu() override {
        return MainFrame() != nullptr ? MainFrame()->BuildAddMenu() : nullptr;
    }

private:
    static maps::CMapFrame* Open(CSubmap* submap) {
        WORD key = 0;
        if (submap == nullptr || MainFrame() == nullptr || submap->GetSubmapKey(key) == 0)
            return nullptr;
        return MainFrame()->OpenMapWindow(submap->GetDocument(), key);
    }
    static CSubmap* ParentOf(CSubmap* submap) {
        WORD key = 0;
        CSubmap* parent = nullptr;
        if (submap == submap->GetDocument()->GetRootSubmap() || submap->GetParentKey(key) == 0 ||
            !submap->GetDocument()->LookupSubmap(key, parent))
            return nullptr;
        return parent;
    }
};

CMapTreeCommands& TreeCommands() {
    static CMapTreeCommands commands;
    return commands;
}

// The main window's children, the active one first, then the others from
// the last tab to the first: the order the restore opens them backwards.
std::vector<wxWindow*> ChildrenActiveFirst() {
    std::vector<wxWindow*> children;
    CMainFrame* frame = MainFrame();
    if (frame == nullptr || frame->GetClientWindow() == nullptr)
        return children;
    wxAuiNotebook* tabs = frame->GetClientWindow();
    wxWindow* active = frame->GetActiveChild();
    // A closed window stays a tab until idle time.
    if (active != nullptr && !active->IsBeingDeleted())
        children.push_back(active);
    for (size_t i = tabs->GetPageCount(); i-- > 0;)
        if (tabs->GetPage(i) != active && !tabs->GetPage(i)->IsBeingDeleted())
            children.push_back(tabs->GetPage(i));
    return children;
}

// The map tree lists the root alone when filled; the root's children are
// announced to it one by one (a submap brings its own children). The
// event-sources window lists them from its own fill.
void ShowRootChildren(CTvWorkspace* bar, CMapDoc* doc) {
    CSubmap* root = doc->GetRootSubmap();
    if (root == nullptr || root->m_hMapTreeItem == nullptr)
        return;
    CSubmap::Position p{};
    std::vector<DWORD> ids;
    if (root->GetFirstChildPosition(4, p)) {
        WORD index = 0;
        CMapObject* child = nullptr;
        while (root->GetNextChild(p, index, child)) {
            DWORD id = 0;
            if (child != nullptr && child->GetId(id))
                ids.push_back(id);
        }
    }
    for (DWORD id : ids)
        bar->GetAllMapView()->AddObjectItem(wxTreeItemId(root->m_hMapTreeItem), id, 0);
}

} // namespace

void ShowMapOptions(wxWindow* parent) {
    if (ClientOptions() == nullptr)
        return;
    CPropertiesDlg sheet("Properties", parent);
    ClientOptions()->UpdateMapPage();
    sheet.AddPage(&ClientOptions()->m_mapPage);
    sheet.DoModal();
}

void ConnectWorkspaceWindows(CMainFrame* frame) {
    CTvWorkspace* bar = frame->GetWorkspaceBar();
    if (bar == nullptr)
        return;
    frame->m_mapHooks.addEventSource = [](CSubmap* p, DWORD id, WORD k) {
        if (CTvWorkspace* b = Bar())
            b->AddObject(p, id, k);
    };
    frame->m_mapHooks.removeEventSource = [](CMapObject* o, DWORD id, WORD k) {
        if (CTvWorkspace* b = Bar())
            b->RemoveObject(o, id, k);
    };
    frame->m_mapHooks.renameEventSource = [](DWORD id, WORD k) {
        if (CTvWorkspace* b = Bar())
            b->UpdateObjectName(id, k);
    };
    frame->m_mapHooks.updateObjectName = frame->m_mapHooks.renameEventSource;
    bar->SetMapCommands(&TreeCommands());

    // The event-sources window lives hidden in the bar and goes with it; its
    // views adapter lives as long as the window's handlers. Nothing of it
    // shows before a workspace opens, so it is made then, not at start-up.
    bar->SetEventSourcesMaker([bar] {
        auto* sources = new CEventSourceFrame(bar);
        auto views = std::make_shared<CEventSourceViews>(sources);
        bar->AttachEventSources(views.get(), sources);
        sources->Bind(wxEVT_DESTROY, [views](wxWindowDestroyEvent& e) { e.Skip(); });
    });

    // After the frame's own handling, the open workspace follows the
    // display's colours.
    frame->Bind(wxEVT_SYS_COLOUR_CHANGED, [](wxSysColourChangedEvent& e) {
        e.Skip();
        if (Application().IsWorkspaceOpen())
            Application().m_pMapDoc->OnSysColorChange();
    });

    WorkspaceWindowHooks& hooks = WorkspaceHooks();
    hooks.openMapWindow = [](CClientMapDoc& doc, WORD key) {
        return MainFrame() != nullptr && MainFrame()->OpenMapWindow(&doc, key) != nullptr;
    };
    hooks.collectMapWindows = [](CClientMapDoc&, bool close) {
        std::vector<WORD> keys;
        std::vector<CSubmap*> toClose;
        for (wxWindow* child : ChildrenActiveFirst()) {
            auto* map = dynamic_cast<maps::CMapFrame*>(child);
            CSubmap* submap =
                map != nullptr && map->GetView() != nullptr ? map->GetView()->GetSubmap() : nullptr;
            WORD key = 0;
            if (submap != nullptr && submap->GetSubmapKey(key) != 0) {
                map->SaveState();
                if (close)
                    toClose.push_back(submap);
            } else {
                key = 0;
            }
            keys.push_back(key);
        }
        for (CSubmap* submap : toClose)
            maps::SaveMapWindowState(submap, 1);
        return keys;
    };
    hooks.closeMapWindow = [](CClientMapDoc& doc, WORD key) {
        CSubmap* submap = nullptr;
        if (doc.LookupSubmap(key, submap))
            maps::SaveMapWindowState(submap, 1);
    };
    hooks.fillViews = [](CClientMapDoc* doc) {
        if (CTvWorkspace* b = Bar()) {
            if (doc != nullptr) {
                b->FillViews(doc);
                ShowRootChildren(b, doc);
            } else
                b->ClearViews();
        }
        // The document is going: its map windows go first.
        if (doc == nullptr)
            for (wxWindow* child : ChildrenActiveFirst())
                if (auto* map = dynamic_cast<maps::CMapFrame*>(child))
                    if (map->GetView() != nullptr && map->GetView()->GetSubmap() != nullptr)
                        maps::SaveMapWindowState(map->GetView()->GetSubmap(), 1);
    };
}
