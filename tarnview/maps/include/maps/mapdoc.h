#pragma once
// The map document: the maps of one workspace. It holds the root submap and
// a table of every registered submap by key, stores and loads them as a map
// file (".tma"), and is an event sink of the engine. Module threads and the
// event manager's thread find objects through LookupObject under EngineLock;
// the table changes only under it.
//
// A plain class (path name, title, modified flag): the workspace document
// decides when it opens and closes, not its windows.
#include <atomic>
#include <string>
#include <unordered_map>

#include "engine/eventsink.h"
#include "engine/mapservice.h"
#include "maps/submap.h"
#include "platform/archive.h"
#include "platform/base.h"

class CModuleMng;

// The map file's header.
inline constexpr char kMapFileSignature[] = "HALVERN DATABASE";
inline constexpr plat::DWORD kMapFileKind = 1;
inline constexpr plat::DWORD kMapFileVersion = 0x10000;
inline constexpr plat::DWORD kMapFileHeaderSize = 128;

enum MapDocError : int {
    MAPDOC_NO_ERROR = 0,
    MAPDOC_BAD_FORMAT = 1,
    MAPDOC_FILE_ERROR = 2,
    MAPDOC_GENERIC_ERROR = 3,
};

class CMapDoc : public IMapDocument, public CEventSink {
public:
    CMapDoc();
    // Destroys what is left of the map (DeleteMap).
    ~CMapDoc() override;

    // The document's file names.
    const std::string& GetPathName() const { return m_strPathName; }
    const std::string& GetTitle() const { return m_strTitle; }
    void SetTitle(const std::string& title) { m_strTitle = title; }
    bool IsModified() const { return m_bModified.load(); }
    // The workspace document also has the main window's title follow it.
    // Written only when it changes: a store that orders all memory before
    // it waited, at each object a load inserted, for its writes to land.
    virtual void SetModifiedFlag(bool modified = true) {
        if (m_bModified.load(std::memory_order_relaxed) != modified)
            m_bModified.store(modified);
    }
    // The path with its last four characters replaced by ".tmw"; the title
    // is its file name.
    virtual void SetPathName(const std::string& path, int addToRecent);
    virtual int OnNewDocument();
    // Loads the map file of that path: 1 when the file could be read (file
    // errors are kept for GetLastError), 0 when it could not be opened.
    virtual int OnOpenDocument(const std::string& path);
    // Writes the map file beside the workspace file (".tma"). 0 when the
    // store failed; the old file then stays as it was.
    virtual int OnSaveDocument(const std::string& path);
    virtual int DoSave(const std::string& path, int replace);
    virtual void Serialize(plat::CArchive& ar);

    // The hooks of the workspace document.
    virtual int AddObject(CSubmap* submap, plat::WORD module, plat::WORD item, int x, int y,
                          plat::DWORD& id, int activate);
    virtual int RemoveSubmap(plat::WORD key);
    virtual int UpdateObject(CSubmap* submap, plat::DWORD id, plat::WORD parentKey);
    virtual void CloseMap();
    virtual int ReportProgress(plat::ULONGLONG position);

    int OnEvent(CProperty* event) override;

    // The discovery wizard's import: one object of (module, item) per row of
    // the discovery results of object `id` in `submap`, placed as the
    // choices say, then activated. Always 1; an object that cannot be made
    // ends the import.
    int ImportDiscoveryResults(CSubmap* submap, plat::DWORD id, plat::WORD module, plat::WORD item,
                               int newMap, int sortByGroup, int confirm, int allowMultiple,
                               int autoArrange);

    int InitMap(CModuleMng* moduleManager);
    int RegisterSubmap(CSubmap* submap, plat::WORD& key, int useGivenKey);
    bool LookupSubmap(plat::WORD key, CSubmap*& submap) const;
    bool LookupObject(CMapObject*& object, plat::WORD submapKey, plat::DWORD objectId) const;
    int LookupObject(plat::WORD submapKey, plat::DWORD objectId, IMapObject*& object) override;
    // The last error, which is then reset to 0.
    int GetLastError();
    static std::string GetErrorText(int code);
    // Destroys the root submap and so every object (the workspace's close).
    void DeleteMap();

    // The status rule of an event, under EngineLock: for an event whose
    // source is an object of this document, its submap key and object id.
    // 1 when the object's status took the event's class (32 and up), 2 for a
    // lower class, 0 when the document is closing or the object unknown.
    int ApplyEventStatus(const CProperty* event, plat::WORD& submapKey, plat::DWORD& objectId);

    CSubmap* GetRootSubmap() const { return m_pRoot; }
    CModuleMng* GetModuleManager() const { return m_pModuleMng; }
    plat::CRITICAL_SECTION* GetLock() const { return m_pLock; }
    // The automatic-name counter's next value, counted up.
    unsigned NextAutoNameNumber() { return m_nAutoName++; }
    plat::WORD GetNextSubmapKey() const { return m_wNextKey; }
    size_t GetSubmapCount() const { return m_keys.size(); }
    bool IsClosing() const { return m_bClosing; }
    const std::string& GetWorkspaceName() const { return m_strWorkspaceName; }
    const std::string& GetWorkspaceFolder() const { return m_strWorkspaceFolder; }
    void SetWorkspaceFolder(const std::string& folder) { m_strWorkspaceFolder = folder; }
    // A record stream ran out where a record's child count should follow: a
    // file error, unlike the end of the data at a record's start.
    void ReportArchiveFault() { m_bArchiveFault = true; }

    int m_bWorkspace = 0;
    int m_bLockPositions = 0;

protected:
    // The name update after an open or a save.
    void UpdateNames();
    int StoreHeader(plat::CArchive& ar);
    int CheckHeader(plat::CArchive& ar);
    int SerializeModules(plat::CArchive& ar);

    CModuleMng* m_pModuleMng = nullptr;
    plat::CRITICAL_SECTION* m_pLock;
    plat::WORD m_wNextKey = 0;
    unsigned m_nAutoName = 0;
    bool m_bClosing = false; // read and written under EngineLock
    std::string m_strWorkspaceName;
    std::string m_strWorkspaceFolder;
    std::unordered_map<plat::WORD, CSubmap*> m_keys;
    CSubmap* m_pRoot = nullptr;
    int m_nLastError = MAPDOC_NO_ERROR;
    bool m_bArchiveFault = false;
    std::string m_strPathName;
    std::string m_strTitle;
    std::atomic<bool> m_bModified{false};
};

// Path helpers, on '/' paths.
// A name beginning with "." follows the folder; any other name stays.
std::string ResolvePath(const std::string& folder, const std::string& name);
// Folder (with a '/' added; an empty folder is the working folder) and the
// name with the extension added unless it already ends with it.
std::string BuildFilePath(const std::string& folder, const std::string& name,
                          const std::string& extension);
int SplitPath(const std::string& path, std::string* folder, std::string* name,
              std::string* extension);
bool ReplaceTail(std::string& text, const std::string& path, const std::string& extension);
