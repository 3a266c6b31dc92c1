// The map document: the key table, look-ups, the map file and the names.
#include "maps/mapdoc.h"

#include <cstring>

#include "engine/event.h"
#include "engine/modulemng.h"
#include "maps/mapfile.h"
#include "platform/base.h"
#include "platform/files.h"
#include "treeval/property.h"

using plat::CArchive;
using plat::CriticalSectionLock;
using plat::DWORD;
using plat::WORD;

// Ties a map together: a table from 16-bit keys to submaps, the root submap, look-ups by key and
// object id, and the map file. InitMap comes first, since it makes the root, and a load reads its
// objects through that root. OnOpenDocument and OnSaveDocument wrap a file in an archive and hand
// it to Serialize, which goes through header, module list and root record in that order. Serialize
// returns nothing, so its outcome travels in m_nLastError. The table, the root pointer and the
// closing flag are changed under m_pLock, which is the engine-wide EngineLock.
CMapDoc::CMapDoc() : m_pLock(&EngineLock) {
    SetName("Map");
}

CMapDoc::~CMapDoc() {
    DeleteMap();
}

// Unlinks the root under the lock but destroys it after the lock is released, because ~CMapObject
// may hand a component to a plug-in's thread. A second call finds no root and no keys and returns
// at once.
void CMapDoc::DeleteMap() {
    // A document that never started a map may outlive the engine lock.
    if (m_pRoot == nullptr && m_keys.empty())
        return;
    CSubmap* root = nullptr;
    {
        CriticalSectionLock lock(m_pLock);
        root = m_pRoot;
        m_pRoot = nullptr;
        m_keys.erase(0);
    }
    // The submaps below leave the table as they are destroyed.
    delete root;
    CriticalSectionLock lock(m_pLock);
    m_keys.clear();
}

// The module manager is stored before the root is created, because Create asks the document for
// it. The root enters the table only when its keys and id are set, so a look-up under the lock
// never meets a half-made root. A failed Create leaves the table untouched and returns 0.
int CMapDoc::InitMap(CModuleMng* moduleManager) {
    SetAcceptInternalEvents(true);
    m_pModuleMng = moduleManager;
    m_pLock = &EngineLock;
    auto* root = new CSubmap(this);
    if (!root->Create(kInteractiveModuleId, kSubmapItem)) {
        delete root;
        return 0;
    }
    root->SetName(std::string());
    root->SetSubmapKey(kRootSubmapKey);
    root->SetParentKey(kNoParentKey);
    root->SetId(kRootObjectId);
    {
        CriticalSectionLock lock(m_pLock);
        m_keys[kRootSubmapKey] = root;
        m_pRoot = root;
        m_wNextKey = 1;
    }
    return 1;
}

// With useGivenKey the caller's key is taken or refused; otherwise key receives the chosen one.
// 0xFFFF is refused and never handed out, which leaves 65535 keys, 0 to 0xFFFE.
int CMapDoc::RegisterSubmap(CSubmap* submap, WORD& key, int useGivenKey) {
    CriticalSectionLock lock(m_pLock);
    if (submap == nullptr || m_keys.size() >= 0xFFFF)
        return 0;
    if (useGivenKey) {
        if (key == 0xFFFF || m_keys.count(key))
            return 0;
    } else {
        // The search starts at the key after the last one handed out, so a freed key is not reused
        // at once. With m_wNextKey at 5 and keys 5 and 6 taken, the submap gets 7 and the next
        // search starts at 8; after 0xFFFE it wraps to 0. The size check above ensures that a key
        // is free, without which this loop would not end.
        WORD k = m_wNextKey;
        while (m_keys.count(k))
            k = k >= 0xFFFE ? 0 : static_cast<WORD>(k + 1);
        key = k;
        m_wNextKey = k >= 0xFFFE ? 0 : static_cast<WORD>(k + 1);
    }
    m_keys[key] = submap;
    return 1;
}

// Takes the entry out and leaves the submap itself alone. The root's key is refused, so the root
// stays reachable until DeleteMap.
int CMapDoc::RemoveSubmap(WORD key) {
    if (key == kRootSubmapKey)
        return 0;
    CriticalSectionLock lock(m_pLock);
    return m_keys.erase(key) ? 1 : 0;
}

// Takes no lock itself; ApplyEventStatus calls down to it with m_pLock held. On a miss the
// caller's pointer keeps its old value.
bool CMapDoc::LookupSubmap(WORD key, CSubmap*& submap) const {
    const auto found = m_keys.find(key);
    if (found == m_keys.end())
        return false;
    submap = found->second;
    return true;
}

bool CMapDoc::LookupObject(CMapObject*& object, WORD submapKey, DWORD objectId) const {
    // The root lies in no submap, so this pair of values stands for it and is answered from
    // m_pRoot. Any other object is found in two steps: the submap by key, then its child by id.
    if (submapKey == kNoParentKey && objectId == kRootObjectId) {
        object = m_pRoot;
        return m_pRoot != nullptr;
    }
    CSubmap* submap = nullptr;
    return LookupSubmap(submapKey, submap) && submap->LookupChild(object, objectId);
}

int CMapDoc::LookupObject(WORD submapKey, DWORD objectId, IMapObject*& object) {
    CMapObject* found = nullptr;
    if (!LookupObject(found, submapKey, objectId))
        return 0;
    object = found;
    return 1;
}

int CMapDoc::AddObject(CSubmap*, WORD, WORD, int, int, DWORD&, int) {
    return 0;
}
int CMapDoc::UpdateObject(CSubmap*, DWORD, WORD) {
    return 0;
}
int CMapDoc::ReportProgress(plat::ULONGLONG) {
    return 1;
}

// Once this returns, ApplyEventStatus changes no more objects: it tests the flag under the same
// lock, so an update already under way ends first. The objects themselves stay until DeleteMap.
void CMapDoc::CloseMap() {
    CriticalSectionLock lock(m_pLock);
    m_bClosing = true;
}

int CMapDoc::OnEvent(CProperty*) {
    return 1;
}

// Returns 0 when nothing applies, 1 when the event's level was put into the object's status word,
// and 2 when the level is below 32 and the status was left alone. submapKey and objectId are
// written only with 1 or 2. A level equal to the present one still gives 1, since had tells that a
// status exists, not that it changed.
int CMapDoc::ApplyEventStatus(const CProperty* event, WORD& submapKey, DWORD& objectId) {
    DWORD code = 0;
    WORD index = 0, key = 0;
    if (!GetEventCode(event, code) || !GetEventSourceId(event, index, key))
        return 0;
    const DWORD id = MapObjectIdOfIndex(index);
    CriticalSectionLock lock(m_pLock);
    CMapObject* object = nullptr;
    if (m_bClosing || !LookupObject(object, key, id) || object == nullptr)
        return 0;
    const DWORD level = code & kStatusLevelMask;
    if (level < 32) {
        DWORD status = 0;
        if (!object->GetStatus(status))
            return 0;
        submapKey = key;
        objectId = id;
        return 2;
    }
    // One read of the status word says both whether there is one and
    // whether it changes.
    bool had = false;
    object->SetStatusLevel(level, &had);
    if (!had)
        return 0;
    submapKey = key;
    objectId = id;
    return 1;
}

// Reading the error clears it, so a second call in a row gives MAPDOC_NO_ERROR. Keep the first
// result if it is needed twice.
int CMapDoc::GetLastError() {
    const int code = m_nLastError;
    m_nLastError = MAPDOC_NO_ERROR;
    return code;
}

std::string CMapDoc::GetErrorText(int code) {
    switch (code) {
    case 0:
        return "No error.";
    case 1:
        return "Unsupported file format.";
    case 2:
        return "File error.";
    case 3:
        return "Generic error.";
    default:
        return std::string();
    }
}

// --- the map file ---

int CMapDoc::StoreHeader(CArchive& ar) {
    ar.Write(kMapFileSignature, 16);
    ar << DWORD{1} << kMapFileKind << kMapFileVersion;
    // The signature takes 16 bytes and the three words 12, so 28 are written by now. Zeros fill
    // the header up to kMapFileHeaderSize, where the module list starts.
    const plat::BYTE zeros[kMapFileHeaderSize - 28] = {};
    ar.Write(zeros, sizeof zeros);
    return ar.IsOk() ? 1 : 0;
}

// Wants more bytes than the header alone, so a file that ends right after it is refused too. The
// bytes from 28 on are read but not compared.
int CMapDoc::CheckHeader(CArchive& ar) {
    if (ArchiveBytesLeft(ar) <= kMapFileHeaderSize)
        return 0;
    plat::BYTE header[kMapFileHeaderSize];
    if (ar.Read(header, sizeof header) != sizeof header)
        return 0;
    // Puts a word together from its lowest byte up, whatever the machine's byte order: 01 00 00 00
    // gives 1. Each byte is widened to DWORD before the shift, so one of 0x80 or more cannot run
    // into the sign bit of an int.
    auto word = [&](int at) {
        return static_cast<DWORD>(header[at]) | static_cast<DWORD>(header[at + 1]) << 8 |
               static_cast<DWORD>(header[at + 2]) << 16 | static_cast<DWORD>(header[at + 3]) << 24;
    };
    return std::memcmp(header, kMapFileSignature, 16) == 0 && word(16) == 1 &&
           word(20) == kMapFileKind && word(24) == kMapFileVersion;
}

int CMapDoc::SerializeModules(CArchive& ar) {
    if (m_pModuleMng != nullptr)
        return m_pModuleMng->Serialize(ar);
    // Without plug-ins: an empty list, and a stored one read past.
    if (ar.IsStoring()) {
        ar << DWORD{0};
        return ar.IsOk() ? 1 : 0;
    }
    DWORD count = 0;
    ar >> count;
    // The entries are read only to bring the archive to the root record behind them. Testing IsOk
    // on each round ends the loop soon after the data does, however large the stored count is.
    for (DWORD i = 0; i < count && ar.IsOk(); ++i) {
        DWORD id = 0, version = 0;
        std::string name, company;
        ar >> id >> name >> company >> version;
    }
    return ar.IsOk() ? 1 : 0;
}

void CMapDoc::Serialize(CArchive& ar) {
    m_nLastError = MAPDOC_NO_ERROR;
    m_bArchiveFault = false;
    if (ar.IsStoring()) {
        // One snapshot: status changes from other threads wait for the
        // store, which calls no plug-in and waits for no thread.
        CriticalSectionLock lock(m_pLock);
        if (!StoreHeader(ar) || !SerializeModules(ar) || m_pRoot == nullptr ||
            !m_pRoot->SerializeRecord(ar, nullptr, kLoadDocument) || !ar.IsOk())
            m_nLastError = MAPDOC_FILE_ERROR;
        return;
    }
    if (!CheckHeader(ar)) {
        m_nLastError = MAPDOC_BAD_FORMAT;
        return;
    }
    // A bad header has returned by now, before the module manager was touched. From here on a
    // fault still has to reach the manager's clean-up below.
    bool fault = !SerializeModules(ar);
    if (!fault && m_pRoot != nullptr) {
        DWORD id = 0;
        // The result of this call is not used; a fault while reading shows in m_bArchiveFault,
        // which was cleared at the start of Serialize.
        m_pRoot->SerializeRecord(ar, &id, kLoadDocument);
        fault = m_bArchiveFault;
    }
    // Activation waits until the whole root record is read, and after a fault the queues are
    // emptied instead of run. The saved module ids serve one load, so they go in both cases.
    if (m_pModuleMng != nullptr) {
        if (fault)
            m_pModuleMng->ClearActivationQueues();
        else
            m_pModuleMng->RunActivationQueues();
        m_pModuleMng->ClearSavedModuleIds();
    }
    if (fault)
        m_nLastError = MAPDOC_FILE_ERROR;
}

// --- names and files ---

void CMapDoc::SetPathName(const std::string& path, int) {
    // The document is known by its .tmw name even when a .tma path was given: "/maps/net.tma"
    // becomes "/maps/net.tmw" with the title "net.tmw". A path too short to hold the extension is
    // kept as it is.
    std::string named;
    if (!ReplaceTail(named, path, ".tmw"))
        named = path;
    m_strPathName = named;
    const size_t slash = named.find_last_of('/');
    m_strTitle = slash == std::string::npos ? named : named.substr(slash + 1);
}

// Needs SetPathName first, because the folder is what is left of the path once the title's length
// is cut off. "/maps/net.tmw" gives the folder "/maps/" and the name "net".
void CMapDoc::UpdateNames() {
    const std::string& path = m_strPathName;
    m_strWorkspaceFolder =
        path.size() >= m_strTitle.size() ? path.substr(0, path.size() - m_strTitle.size()) : "";
    m_strWorkspaceName = m_strTitle;
    if (m_strTitle.size() > 4 && UpperAscii(m_strTitle.substr(m_strTitle.size() - 4)) == ".TMW")
        m_strWorkspaceName = m_strTitle.substr(0, m_strTitle.size() - 4);
}

int CMapDoc::OnNewDocument() {
    m_strPathName.clear();
    m_strTitle.clear();
    SetModifiedFlag(false);
    return 1;
}

// A result of 1 says that the file could be opened. What Serialize found in it is told by
// GetLastError alone.
int CMapDoc::OnOpenDocument(const std::string& path) {
    plat::CFile file;
    if (!file.Open(path.c_str(), plat::CFile::modeRead | plat::CFile::shareDenyWrite)) {
        m_nLastError = MAPDOC_FILE_ERROR;
        return 0;
    }
    {
        // The inner block ends the archive before the file it refers to is closed.
        CArchive ar(&file, CArchive::load);
        Serialize(ar);
        ar.Abort();
    }
    file.Close();
    SetPathName(path, 1);
    UpdateNames();
    SetModifiedFlag(false);
    return 1;
}

// The file on disk gets the .tma ending whatever the path had, so "/maps/net.tmw" is stored as
// "/maps/net.tma". The modified flag is cleared only after the file has closed without error.
int CMapDoc::OnSaveDocument(const std::string& path) {
    std::string target;
    if (!ReplaceTail(target, path, ".tma")) {
        m_nLastError = MAPDOC_FILE_ERROR;
        return 0;
    }
    // The new file replaces the old one only once it is complete.
    plat::CReplaceFile file;
    if (!file.Open(target.c_str(), plat::CFile::modeWrite)) {
        m_nLastError = MAPDOC_FILE_ERROR;
        return 0;
    }
    bool ok = false;
    {
        CArchive ar(&file, CArchive::store);
        Serialize(ar);
        ok = m_nLastError == MAPDOC_NO_ERROR && ar.Close();
    }
    // After a failed store file.Close is not reached, because it is the call that completes the
    // replacement. Abort then drops the new file, and the old one stays.
    if (!ok || !file.Close()) {
        file.Abort();
        m_nLastError = MAPDOC_FILE_ERROR;
        return 0;
    }
    SetModifiedFlag(false);
    return 1;
}

// An empty path saves under the present name. The names change only after the store succeeded, so
// a failed save under a new name leaves the document with its old one.
int CMapDoc::DoSave(const std::string& path, int) {
    const std::string to = path.empty() ? m_strPathName : path;
    if (!OnSaveDocument(to))
        return 0;
    SetPathName(to, 1);
    UpdateNames();
    return 1;
}

// --- path helpers ---

std::string ResolvePath(const std::string& folder, const std::string& name) {
    // A leading dot marks a name relative to the folder. No separator is put in, so the folder has
    // to end with one: "/maps/" and "./a.bmp" give "/maps/./a.bmp".
    if (!name.empty() && name[0] == '.')
        return folder + name;
    return name;
}

// Adds the extension unless the name already ends with it in either case: "/maps", "net" and
// ".tmw" give "/maps/net.tmw", while "net.TMW" stays as it is. An empty name makes the extension
// the whole file name.
std::string BuildFilePath(const std::string& folder, const std::string& name,
                          const std::string& extension) {
    std::string path = folder;
    if (!path.empty() && path.back() != '/')
        path += '/';
    std::string file = name;
    if (file.empty()) {
        file = extension;
    } else if (file.size() <= extension.size()) {
        file += extension;
    } else if (UpperAscii(file.substr(file.size() - extension.size())) != UpperAscii(extension)) {
        std::string lower = extension;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        file += lower;
    }
    return path + file;
}

// "/maps/net.tmw" splits into "/maps/", "net" and ".tmw", which joined give the path again. The
// dot is looked for behind the last slash only, so a dot in a folder's name does not count. A null
// output is skipped.
int SplitPath(const std::string& path, std::string* folder, std::string* name,
              std::string* extension) {
    const size_t slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = file.find_last_of('.');
    if (folder != nullptr)
        *folder = dir;
    if (name != nullptr)
        *name = dot == std::string::npos ? file : file.substr(0, dot);
    if (extension != nullptr)
        *extension = dot == std::string::npos ? std::string() : file.substr(dot);
    return 1;
}

// Cuts by length without looking at what is cut: for ".tmw" the last four characters go. The new
// string is complete before it is assigned, so text and path may be the same object.
bool ReplaceTail(std::string& text, const std::string& path, const std::string& extension) {
    if (path.empty() || path.size() < extension.size())
        return false;
    text = path.substr(0, path.size() - extension.size()) + extension;
    return true;
}
