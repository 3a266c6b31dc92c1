// The workspace document: open, save and close of a workspace, the event
// sink of its objects and the progress of a map load.
#include "maps/clientmapdoc.h"

#include "engine/event.h"
#include "engine/eventmng.h"
#include "engine/modulemng.h"
#include "engine/optionsmng.h"
#include "maps/editing.h"
#include "platform/files.h"

using plat::CArchive;
using plat::CriticalSectionLock;
using plat::DWORD;
using plat::WORD;

namespace {

// Only text is folded to lower case, so tail must be given in lower case: "Net.TMA" matches
// ".tma", but nothing containing a capital letter can match a tail of ".TMA". The length test also
// keeps the index below from wrapping around when text is the shorter of the two.
bool EndsWithNoCase(const std::string& text, const char* tail) {
    const std::string t(tail);
    if (text.size() < t.size())
        return false;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = text[text.size() - t.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != t[i])
            return false;
    }
    return true;
}

// A path without a slash is returned whole; one that ends in a slash gives an empty name.
std::string FileNameOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

int IWorkspaceWindows::AddObject(CSubmap* submap, WORD module, WORD item, int x, int y, DWORD& id,
                                 int activate) {
    return maps::AddComponentLocal(submap, module, item, x, y, id, activate);
}

// A null windows pointer is replaced by the built-in m_noWindows, so m_pWindows is never null and
// is used without a check everywhere below. events may stay null, which is why every use of
// m_pEventMng is tested first.
CClientMapDoc::CClientMapDoc(IWorkspaceWindows* windows, CEventMng* events)
    : m_pWindows(windows ? windows : &m_noWindows), m_pEventMng(events) {
    m_bWorkspace = 1;
}

// The document stops being a sink before its map goes, because OnEvent looks into the map's
// objects. After CloseMap the flag is already clear, so the sink is not unregistered a second
// time.
CClientMapDoc::~CClientMapDoc() {
    if (m_pEventMng != nullptr && m_bSinkRegistered)
        m_pEventMng->UnregisterSink(this);
    if (GetRootSubmap() != nullptr) {
        m_pWindows->CloseMapWindow(kRootSubmapKey);
        Status("Cleaning up map objects...");
    }
    DeleteMap();
}

// The document's path always names the workspace file, whichever file the user picked:
// "/w/net.tma" and "/w/net" both become "/w/net.tmw", with the title "net.tmw". Only a ".tma"
// ending is cut off; any other ending stays and gets ".tmw" after it.
void CClientMapDoc::SetPathName(const std::string& path, int) {
    std::string named;
    if (EndsWithNoCase(path, ".tma"))
        named = path.substr(0, path.size() - 4) + ".tmw";
    else
        named = WorkspacePathFor(path);
    m_strPathName = named;
    m_strTitle = FileNameOf(named);
}

// Without an options manager, or when it has no value to give, the last cached lock stays in force
// and is still copied to m_bLockPositions, so the two fields agree after each call.
void CClientMapDoc::CacheLockPosition() {
    int lock = 0;
    if (OptionsManager != nullptr && OptionsManager->GetLockObjectPosition(lock))
        m_bLockObjectPosition = lock;
    m_bLockPositions = m_bLockObjectPosition;
}

int CClientMapDoc::OnNewDocument() {
    m_progress.Stop();
    if (GetModuleManager() != nullptr)
        GetModuleManager()->EnableThreadMessages();
    if (!CMapDoc::OnNewDocument())
        return 0;
    if (m_pEventMng != nullptr) {
        // RegisterSink stands first in the expression, so it is called each time. The old flag is
        // or'ed in so that a document that is a sink already keeps its flag when the call returns
        // something other than 1; otherwise the destructor and CloseMap would not unregister it.
        m_bSinkRegistered = m_pEventMng->RegisterSink(this) == 1 || m_bSinkRegistered;
        m_pEventMng->ResetEventSources();
    }
    m_pWindows->FillViews();
    CacheLockPosition();
    if (GetRootSubmap() == nullptr)
        return 0;
    m_pWindows->OpenMapWindow(kRootSubmapKey);
    return 1;
}

// Opens in a fixed order: workspace kind, options file, event sink, option values, map file,
// names, windows. Each step uses what the earlier ones set up. The path may name the workspace
// with or without its extension: "/w/net" reads "/w/net.tmw", "/w/net.top" and "/w/net.tma".
int CClientMapDoc::OnOpenDocument(const std::string& path) {
    if (!m_bWorkspace) {
        m_pWindows->ShowError("Unsupported file format: " + path);
        return 0;
    }
    const std::string tmw = WorkspacePathFor(path);
    std::string tma, top;
    if (!WorkspaceSibling(tmw, ".tma", tma) || !WorkspaceSibling(tmw, ".top", top))
        return 0;
    if (GetModuleManager() != nullptr)
        GetModuleManager()->EnableThreadMessages();
    m_pWindows->FillViews();

    // The reader leaves the part of a missing record as it was, so the data must be reset first,
    // or the kind and host of the workspace opened before would carry over. The result is not
    // needed: a workspace file that cannot be read leaves the defaults, which mean a local
    // workspace.
    m_workspace = CWorkspaceFileData();
    ReadWorkspaceFile(tmw, m_workspace);
    if (IsRemote()) {
        // The engine link that a remote workspace needs is not part of this
        // program yet; its files stay as they are.
        m_pWindows->ShowError("Remote workspaces are not supported by this version: " + path);
        return 0;
    }

    Status("Updating map options...");
    // Reset for the same reason as the workspace data. Whether the file could be read is
    // remembered, because it decides further down between restoring the stored windows and opening
    // just the root map.
    m_options = CWorkspaceOptionsData();
    m_bOptionsOpened = ReadOptionsFile(top, m_options) != 0;
    if (m_bOptionsOpened) {
        Status("Updating event bar...");
        m_pWindows->LoadBarRecords(m_options);
    }
    // Every local open makes the document a sink with fresh event sources,
    // whatever the options file holds: without it no object shows status.
    Status("Updating event manager...");
    if (m_pEventMng != nullptr) {
        m_bSinkRegistered = m_pEventMng->RegisterSink(this) == 1 || m_bSinkRegistered;
        m_pEventMng->ResetEventSources();
    }
    ApplyOptionsRecords(true);
    // This must follow ApplyOptionsRecords, which puts the stored lock into the options manager;
    // cached earlier, it would be the lock in force before this workspace.
    CacheLockPosition();
    if (m_bOptionsOpened) {
        Status("Updating report bar...");
        Status("Updating module bar...");
    }

    Status("Creating objects...");
    if (!LoadFromPath(tma))
        return 0;
    // Path and title are taken over only now that the map has loaded, so a failed load leaves the
    // document under the names it had.
    m_strPathName = tmw;
    m_strTitle = FileNameOf(tmw);
    UpdateNames();
    // Inserting the loaded objects marks the document as modified; clearing the flag here makes a
    // freshly opened workspace count as unchanged.
    SetModifiedFlag(false);

    if (m_bOptionsOpened)
        RestoreMapWindows();
    else
        m_pWindows->OpenMapWindow(kRootSubmapKey);
    m_pWindows->RefreshTitle();
    Status("Ready");
    return 1;
}

// Gives 0 both for a file that cannot be opened and for one whose content is bad. The second case
// comes back through m_bLoadError, which Serialize sets after showing the error itself, so no
// further message is needed here.
int CClientMapDoc::LoadFromPath(const std::string& tma) {
    plat::CFile file;
    if (!file.Open(tma.c_str(), plat::CFile::modeRead | plat::CFile::shareDenyWrite)) {
        m_nLastError = MAPDOC_FILE_ERROR;
        m_pWindows->ShowError("Error serializing map document: " + tma + ". " +
                              plat::FormatSystemMessage(plat::GetLastError()));
        return 0;
    }
    m_bLoadError = false;
    {
        // The inner block ends the archive before the file it reads from is closed.
        CArchive ar(&file, CArchive::load);
        Serialize(ar);
        ar.Abort();
    }
    file.Close();
    return m_bLoadError ? 0 : 1;
}

// Hands the stored records to the options manager. A record the file did not have leaves the
// manager's values alone. The event log settings are applied only for a local workspace, the map
// options for either kind. The windows are told once at the end, with one flag for each group that
// really changed hands.
void CClientMapDoc::ApplyOptionsRecords(bool local) {
    if (OptionsManager == nullptr)
        return;
    bool map = false, events = false;
    if (local && m_options.hasEventManager) {
        const CEventManagerRecord& r = m_options.eventManager;
        OptionsManager->SetEventLogFileName(r.logFile);
        OptionsManager->SetEventLogLocation(r.logFolder);
        OptionsManager->SetEventLogFileSize(static_cast<int>(r.logFileSize));
        OptionsManager->SetSaveEventsToFile(static_cast<int>(r.saveToFile));
        OptionsManager->SetEventSources(static_cast<int>(r.sourcesChoice));
        events = true;
    }
    if (m_options.hasMapOptions) {
        const CMapOptionsRecord& r = m_options.mapOptions;
        OptionsManager->SetMapSize(static_cast<int>(r.mapWidth), static_cast<int>(r.mapHeight));
        OptionsManager->SetGridSpacing(static_cast<int>(r.gridWidth),
                                       static_cast<int>(r.gridHeight));
        OptionsManager->SetGridFlags(static_cast<int>(r.gridVisible),
                                     static_cast<int>(r.snapToGrid));
        OptionsManager->SetStaticObjectColor(static_cast<int>(r.staticColour));
        OptionsManager->SetLockObjectPosition(static_cast<int>(r.lockPosition));
        map = true;
    }
    if (map || events)
        m_pWindows->OptionsLoaded(map, events);
}

// The reverse of ApplyOptionsRecords: the manager's current values go into the records. Both are
// then marked as present, so a save writes them even when the file that was opened lacked them.
// Without a manager the records stay as they were read.
void CClientMapDoc::StoreOptionsRecords() {
    if (OptionsManager == nullptr)
        return;
    CMapOptionsRecord& m = m_options.mapOptions;
    // The numbers start at 0, so a getter that leaves its argument alone stores a 0 and not an
    // undefined value.
    int w = 0, h = 0, gx = 0, gy = 0, visible = 0, snap = 0, colour = 0, lock = 0;
    OptionsManager->GetMapSize(w, h);
    OptionsManager->GetGridSpacing(gx, gy);
    OptionsManager->GetGridFlags(visible, snap);
    OptionsManager->GetStaticObjectColor(colour);
    OptionsManager->GetLockObjectPosition(lock);
    m.mapWidth = static_cast<DWORD>(w);
    m.mapHeight = static_cast<DWORD>(h);
    m.gridWidth = static_cast<DWORD>(gx);
    m.gridHeight = static_cast<DWORD>(gy);
    m.gridVisible = static_cast<DWORD>(visible);
    m.snapToGrid = static_cast<DWORD>(snap);
    m.staticColour = static_cast<DWORD>(colour);
    m.lockPosition = static_cast<DWORD>(lock);
    m_options.hasMapOptions = true;

    CEventManagerRecord& e = m_options.eventManager;
    int size = 0, save = 0, choice = 0;
    OptionsManager->GetEventLogFileName(e.logFile);
    OptionsManager->GetEventLogLocation(e.logFolder);
    OptionsManager->GetEventLogFileSize(size);
    OptionsManager->GetSaveEventsToFile(save);
    OptionsManager->GetEventSources(choice);
    e.logFileSize = static_cast<DWORD>(size);
    e.saveToFile = static_cast<DWORD>(save);
    e.sourcesChoice = static_cast<DWORD>(choice);
    m_options.hasEventManager = true;
}

void CClientMapDoc::RestoreMapWindows() {
    // The states read before any damage stay with their submaps; windows
    // open only from a whole record.
    ApplyMapWindows(*this, m_options.mapWindows);
    if (!m_options.hasMapWindows)
        return;
    for (WORD key : WindowsToOpen(m_options.mapWindows.order, kRootSubmapKey)) {
        CSubmap* submap = nullptr;
        // The stored order may name a submap that the map file no longer has; such a key is passed
        // over.
        if (LookupSubmap(key, submap) && submap != nullptr)
            m_pWindows->OpenMapWindow(key);
    }
}

// Serves loading and storing alike, but progress bar, view refresh and error message belong to
// loading only. When storing, SaveAll looks at m_nLastError itself and words its own error.
void CClientMapDoc::Serialize(CArchive& ar) {
    if (ar.IsLoading()) {
        // An archive without a file has no length to measure against. The total of 0 then means
        // that no load runs, and ReportProgress leaves the bar where it is.
        const plat::ULONGLONG total = ar.GetFile() != nullptr ? ar.GetFile()->GetLength() : 0;
        m_progress.Start(total);
        m_pWindows->ShowProgress("Loading map file", 0, 100);
    }
    CMapDoc::Serialize(ar);
    if (ar.IsLoading()) {
        // Announced through the workspace bar and the views as they open.
        m_pWindows->FillViews();
    }
    if (m_nLastError != MAPDOC_NO_ERROR) {
        const int code = m_nLastError;
        if (ar.IsLoading()) {
            // LoadFromPath reads this flag after the archive has ended; it is the only way a bad
            // map file turns into a failed open.
            m_bLoadError = true;
            m_pWindows->ShowError("Error serializing map document: " + GetTitle() + ". " +
                                  GetErrorText(code));
        }
    }
    if (ar.IsLoading()) {
        // Placed after the error branch, which does not return, so that the bar disappears after a
        // failed load as well.
        m_progress.Stop();
        m_pWindows->HideProgress();
    }
}

int CClientMapDoc::ReportProgress(plat::ULONGLONG position) {
    const int percent = m_progress.Step(position);
    if (percent >= 0)
        m_pWindows->SetProgress(percent);
    return 1;
}

// The window is closed while its submap still exists; the other way round it would be showing a
// removed submap. An unknown key closes nothing and is left to the base class, which also supplies
// the result.
int CClientMapDoc::RemoveSubmap(WORD key) {
    CSubmap* submap = nullptr;
    if (LookupSubmap(key, submap) && submap != nullptr)
        m_pWindows->CloseMapWindow(key);
    return CMapDoc::RemoveSubmap(key);
}

int CClientMapDoc::OnEvent(CProperty* event) {
    WORD key = 0;
    DWORD id = 0;
    // ApplyEventStatus fills key and id and says what happened: 1 leads to a status message, 2 to
    // a message about the object's window, and any other value is dropped. The outcome is posted
    // and not carried out here, since windows belong to the GUI thread.
    switch (ApplyEventStatus(event, key, id)) {
    case 1:
        m_pWindows->PostObjectMessage(kMsgObjectStatus, key, id);
        break;
    case 2:
        // Whether a window shows the object is for the GUI thread to say:
        // its windows may be going while this thread looks.
        m_pWindows->PostObjectMessage(
            IsConnectedRemote() ? kMsgRemoteObjectEvent : kMsgObjectWindow, key, id);
        break;
    default:
        break;
    }
    return 1;
}

bool CClientMapDoc::FillOptionsForSave(bool closeWindows) {
    // This has to come first: the record built on the next line is made from the states kept in
    // the submaps, so the open windows must have written theirs back by then. It also yields the
    // order of the open windows, which is lost once they are closed.
    const std::vector<WORD> open = m_pWindows->CollectMapWindows(closeWindows);
    m_options.mapWindows = CollectMapWindows(*this, open);
    m_options.hasMapWindows = true;
    m_pWindows->StoreBarRecords(m_options);
    StoreOptionsRecords();
    return true;
}

// Writes the workspace and options files only; the map file is left to SaveAll. A result of 0 with
// an empty m_strSaveError means that the document has no path yet, as a failed write always leaves
// a text there.
int CClientMapDoc::SaveWorkspace(int closeWindows) {
    m_strSaveError.clear();
    if (GetPathName().empty())
        return 0;
    Status("Saving workspace options...");
    FillOptionsForSave(closeWindows != 0);
    std::string failed, text;
    const int ok = SaveWorkspaceFiles(GetPathName(), m_workspace, IsConnectedRemote(), m_options,
                                      &failed, &text);
    if (!ok)
        m_strSaveError = failed + ": " + text;
    Status(std::string());
    return ok;
}

// Writes all three files, under the document's own name when path is empty and otherwise under the
// new one. The document takes the new name only after everything was written, so a failed save
// under another name leaves it with its old path.
int CClientMapDoc::SaveAll(const std::string& path) {
    m_strSaveError.clear();
    const std::string target = WorkspacePathFor(path.empty() ? GetPathName() : path);
    if (target.empty())
        return 0;
    // The map is stored into memory first, so that all three files are
    // written before any of them replaces its old one.
    std::vector<plat::BYTE> map;
    {
        plat::CMemFile file;
        bool stored = false;
        {
            // The archive lives in its own block so that it is finished before the memory file
            // gives up its bytes. Close is reached only when Serialize reported no error, and its
            // own failure counts as a failed store too.
            CArchive ar(&file, CArchive::store);
            Serialize(ar);
            stored = m_nLastError == MAPDOC_NO_ERROR && ar.Close();
        }
        // Nothing on disk has been touched at this point. The map file's path is worked out only
        // to name it in the error text.
        if (!stored) {
            std::string tma;
            WorkspaceSibling(target, ".tma", tma);
            m_strSaveError = tma + ": " + GetErrorText(CMapDoc::GetLastError());
            return 0;
        }
        map = file.Detach();
    }
    Status("Saving workspace options...");
    // The windows stay open here, as work goes on after this save; CloseMap in contrast has
    // SaveWorkspace close them while it collects their states.
    FillOptionsForSave(false);
    std::string failed, text;
    const int ok = SaveWorkspaceWithMap(target, &map, m_workspace, IsConnectedRemote(), m_options,
                                        &failed, &text);
    Status(std::string());
    if (!ok) {
        m_strSaveError = failed + ": " + text;
        return 0;
    }
    SetPathName(target, 1);
    UpdateNames();
    // What was written is what the files now say.
    if (!IsConnectedRemote())
        m_workspace.kind = kWorkspaceLocal;
    return 1;
}

// Neither SaveWorkspace nor SaveAll calls this, so it is for the caller to do so after a save that
// succeeded.
void CClientMapDoc::MarkSaved() {
    SetModifiedFlag(false);
    m_pWindows->RefreshTitle();
}

// The order matters. The workspace is saved while its windows and submaps still exist, then events
// and activations are stopped, and only after that is the map closed, so that neither reaches for
// objects that are going. The views are cleared last.
void CClientMapDoc::CloseMap() {
    Status("Closing workspace...");
    int save = 0;
    // This saves window states and options, not the map itself. It needs the option to be exactly
    // 1 and the document to have a path.
    if (OptionsManager != nullptr && OptionsManager->GetSaveWorkspaceOnClose(save) && save == 1 &&
        !GetPathName().empty())
        SaveWorkspace(1);
    Status("Unregistring event manager and cleaning up event objects...");
    if (m_pEventMng != nullptr) {
        if (m_bSinkRegistered)
            m_pEventMng->UnregisterSink(this);
        // Cleared so that the destructor does not unregister the sink again.
        m_bSinkRegistered = false;
        m_pEventMng->ClearEventSources();
    }
    if (GetModuleManager() != nullptr)
        GetModuleManager()->StopActivations();
    Status("Closing document...");
    CMapDoc::CloseMap();
    Status("Cleaning up workspace objects...");
    m_pWindows->ClearViews();
    // The event log settings came from the workspace, so they return to their defaults with it.
    // The map options keep their values, which is why only the events flag is passed on.
    if (OptionsManager != nullptr) {
        OptionsManager->SetDefaultEventManagerOptions();
        m_pWindows->OptionsLoaded(false, true);
    }
}

int CClientMapDoc::AddObject(CSubmap* submap, WORD module, WORD item, int x, int y, DWORD& id,
                             int activate) {
    // Zeroed before the checks, so a refused call never leaves an old id with the caller. A submap
    // of another document is refused like a null one.
    id = 0;
    if (submap == nullptr || submap->GetDocument() != this)
        return 0;
    return m_pWindows->AddObject(submap, module, item, x, y, id, activate);
}

int CClientMapDoc::UpdateObject(CSubmap* submap, DWORD id, WORD parentKey) {
    if (submap != nullptr)
        m_pWindows->UpdateObject(submap, id, parentKey);
    return 1;
}

void CClientMapDoc::SetModifiedFlag(bool modified) {
    // Most calls (each object a load inserts) find the flag as they would
    // leave it: only a change is written, by an exchange that fences.
    if (IsConnectedRemote() || m_bModified.load(std::memory_order_relaxed) == modified)
        return;
    // The relaxed read above is only a shortcut; this exchange decides. If two threads set the
    // flag at once, both may pass the read, but only one gets the old value false back, so the
    // title is refreshed once.
    const bool was = m_bModified.exchange(modified);
    if (was != modified)
        m_pWindows->RefreshTitle();
}

void CClientMapDoc::ApplyMapOptions() {
    // Cached first: the views take their position lock from the option and
    // from this cache together.
    CacheLockPosition();
    m_pWindows->ApplyMapViewOptions();
}

void CClientMapDoc::OnSysColorChange() {
    int colour = 0;
    // A display of 8 bits or fewer offers only the first colour choice. With a stored choice of 2,
    // a change to 8 bits puts it back to 0, while at 24 bits the 2 stays. The list of choices is
    // refreshed in either case.
    if (m_pWindows->DisplayDepth() <= 8 && OptionsManager != nullptr &&
        OptionsManager->GetStaticObjectColor(colour) && colour != 0) {
        OptionsManager->SetStaticObjectColor(0);
        m_pWindows->ApplyMapViewOptions();
    }
    m_pWindows->RefreshColourChoices();
}

int CClientMapDoc::ImportDiscovery(CSubmap* submap, DWORD id, WORD module, WORD item, int newMap,
                                   int sortByGroup, int confirm, int allowMultiple,
                                   int autoArrange) {
    // A 0 means that the import was refused for a connected remote workspace. The local import
    // itself gives 1 even when it finds nothing to add.
    if (IsConnectedRemote())
        return 0;
    return ImportDiscoveryResults(submap, id, module, item, newMap, sortByGroup, confirm,
                                  allowMultiple, autoArrange);
}
