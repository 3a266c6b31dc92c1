// The workspace file and the workspace options file: record codecs, and
// reading and replacing the two files.
#include "maps/workspacefile.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/dbfile.h"
#include "platform/archive.h"
#include "platform/base.h"
#include "platform/files.h"

using plat::BYTE;
using plat::CArchive;
using plat::CMemFile;
using plat::DWORD;
using plat::LONG;
using plat::WORD;

namespace {

// The archive is closed first so that anything it still holds reaches the memory file before
// Detach takes the bytes.
std::vector<BYTE> Stored(CMemFile& file, CArchive& ar) {
    ar.Close();
    return file.Detach();
}

// An archive over a copy of the record's bytes.
struct Reader {
    explicit Reader(const std::vector<BYTE>& bytes)
        : file(bytes.data(), static_cast<plat::UINT>(bytes.size())), ar(&file, CArchive::load) {}
    // The file must be declared before the archive: members are built in this order and destroyed
    // in reverse, and the archive points at the file.
    CMemFile file;
    CArchive ar;
};

// Accepts the ending in any case. The length test keeps the subtraction from wrapping on short
// paths.
bool EndsWithTmw(const std::string& path) {
    return path.size() >= 4 && UpperAscii(path.substr(path.size() - 4)) == ".TMW";
}

} // namespace

std::vector<BYTE> EncodeWorkspaceKind(const CWorkspaceFileData& data) {
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    ar << data.kind;
    return Stored(file, ar);
}

// Port comes before host, and DecodeEngineRecord reads them in that order; change both together.
std::vector<BYTE> EncodeEngineRecord(const CWorkspaceFileData& data) {
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    ar << data.port << data.host;
    return Stored(file, ar);
}

// Reads into a local and copies only after the archive reports success, so a short record leaves
// data as it was. DecodeEngineRecord does the same for its two fields.
bool DecodeWorkspaceKind(const std::vector<BYTE>& bytes, CWorkspaceFileData& data) {
    Reader r(bytes);
    DWORD kind = 0;
    r.ar >> kind;
    if (!r.ar.IsOk())
        return false;
    data.kind = kind;
    return true;
}

bool DecodeEngineRecord(const std::vector<BYTE>& bytes, CWorkspaceFileData& data) {
    Reader r(bytes);
    DWORD port = 0;
    std::string host;
    r.ar >> port >> host;
    if (!r.ar.IsOk())
        return false;
    data.port = port;
    data.host = host;
    return true;
}

// The record is a count of states, the states, a count of windows, then their keys. Nothing marks
// the fields, so DecodeMapWindows must read the same types in the same order.
std::vector<BYTE> EncodeMapWindows(const CMapWindowsRecord& record) {
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    ar << static_cast<LONG>(record.states.size());
    for (const CMapWindowState& s : record.states) {
        ar << s.key << s.paneShown << s.splitterWidth << s.selectedId;
        // The placement goes out as raw memory, so its stored form is the layout of the struct; a
        // change to the struct changes the format.
        ar.Write(&s.placement, sizeof s.placement);
        ar << s.paneLayout1 << s.paneLayout2 << s.editFormShown;
    }
    ar << static_cast<LONG>(record.order.size());
    for (WORD key : record.order)
        ar << key;
    return Stored(file, ar);
}

// Clears the record first. On failure, the states read whole before the damage remain in it, but
// the order stays empty, so only a true result means the record is complete.
bool DecodeMapWindows(const std::vector<BYTE>& bytes, CMapWindowsRecord& record) {
    record = {};
    Reader r(bytes);
    LONG count = 0;
    r.ar >> count;
    // Entries are kept only once read whole, so a count larger than the
    // bytes can hold ends at the damage without allocating for it.
    if (!r.ar.IsOk() || count < 0)
        return false;
    for (LONG i = 0; i < count; ++i) {
        CMapWindowState s;
        r.ar >> s.key >> s.paneShown >> s.splitterWidth >> s.selectedId;
        if (r.ar.Read(&s.placement, sizeof s.placement) != sizeof s.placement)
            return false;
        r.ar >> s.paneLayout1 >> s.paneLayout2 >> s.editFormShown;
        if (!r.ar.IsOk())
            return false;
        record.states.push_back(s);
    }
    LONG windows = 0;
    r.ar >> windows;
    if (!r.ar.IsOk() || windows < 0)
        return false;
    // The keys are gathered apart and moved into the record only when the last one has been read.
    std::vector<WORD> order;
    for (LONG i = 0; i < windows; ++i) {
        WORD key = 0;
        r.ar >> key;
        if (!r.ar.IsOk())
            return false;
        order.push_back(key);
    }
    record.order = std::move(order);
    return true;
}

std::vector<BYTE> EncodeMapOptions(const CMapOptionsRecord& o) {
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    ar << o.mapWidth << o.mapHeight << o.gridWidth << o.gridHeight << o.gridVisible << o.snapToGrid
       << o.staticColour << o.lockPosition;
    return Stored(file, ar);
}

// The record is replaced only after every field was read, and then with values brought into range.
bool DecodeMapOptions(const std::vector<BYTE>& bytes, CMapOptionsRecord& record) {
    Reader r(bytes);
    CMapOptionsRecord o;
    r.ar >> o.mapWidth >> o.mapHeight >> o.gridWidth >> o.gridHeight >> o.gridVisible >>
        o.snapToGrid >> o.staticColour >> o.lockPosition;
    if (!r.ar.IsOk())
        return false;
    // A damaged file must not make a gigantic map bitmap or a degenerate
    // grid: the values come back inside the ranges an edit allows.
    auto clamp = [](DWORD v, DWORD lo, DWORD hi) { return v < lo ? lo : v > hi ? hi : v; };
    // The values are unsigned, so a stored 0xFFFFFFFF comes back as the maximum, not the minimum.
    o.mapWidth = clamp(o.mapWidth, kMapSizeMin, kMapSizeMax);
    o.mapHeight = clamp(o.mapHeight, kMapSizeMin, kMapSizeMax);
    o.gridWidth = clamp(o.gridWidth, kGridMin, kGridMax);
    o.gridHeight = clamp(o.gridHeight, kGridMin, kGridMax);
    o.gridVisible = o.gridVisible != 0 ? 1 : 0;
    o.snapToGrid = o.snapToGrid != 0 ? 1 : 0;
    // Keeps the value to 0, 1 or 2, the indexes of the longest list ColourChoices gives; a stored
    // 7 becomes 2.
    o.staticColour = clamp(o.staticColour, 0, 2);
    o.lockPosition = o.lockPosition != 0 ? 1 : 0;
    record = o;
    return true;
}

std::vector<BYTE> EncodeEventManager(const CEventManagerRecord& e) {
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    ar << e.logFile << e.logFolder << e.logFileSize << e.saveToFile << e.sourcesChoice;
    return Stored(file, ar);
}

// As with the other records, the caller's copy changes only when all five fields were read.
bool DecodeEventManager(const std::vector<BYTE>& bytes, CEventManagerRecord& record) {
    Reader r(bytes);
    CEventManagerRecord e;
    r.ar >> e.logFile >> e.logFolder >> e.logFileSize >> e.saveToFile >> e.sourcesChoice;
    if (!r.ar.IsOk())
        return false;
    record = e;
    return true;
}

// "net" becomes "net.tmw", while "NET.TMW" is kept as it is. An empty path stays empty, which
// WorkspaceSibling then refuses.
std::string WorkspacePathFor(const std::string& path) {
    if (path.empty() || EndsWithTmw(path))
        return path;
    return path + ".tmw";
}

// Swaps the workspace ending for the given one, which must bring its own dot: "a/net.tmw" with
// ".top" gives "a/net.top". A path with another ending is kept whole, so "net.v2" gives
// "net.v2.top".
bool WorkspaceSibling(const std::string& workspacePath, const char* extension,
                      std::string& sibling) {
    if (workspacePath.empty())
        return false;
    const std::string base = EndsWithTmw(workspacePath)
                                 ? workspacePath.substr(0, workspacePath.size() - 4)
                                 : workspacePath;
    sibling = base + extension;
    return true;
}

// ---------------------------------------------------------------- files

namespace {

// An absent record, an empty one and a failed read all return false. The contents of bytes count
// only when the result is true.
bool ReadRecord(CDbWorkspaceFile& f, DWORD slot, std::vector<BYTE>& bytes) {
    DWORD size = 0;
    if (!f.GetBlockSize(slot, size) || size == 0)
        return false;
    bytes.resize(size);
    return f.ReadBlock(slot, bytes.data(), size) != 0;
}

// Folders, pipes and empty files are turned away before Open is tried. The kind must be the one
// SaveWorkspaceWithMap wrote the file with. The final true asks for read-only access.
int OpenForReading(CDbWorkspaceFile& f, const std::string& path, DWORD kind) {
    struct stat st;
    // Opening read-only never creates; a missing file is just missing.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    return f.Open(path.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kind, kDbInt3, true);
}

} // namespace

// Returns 0 with data untouched when the file can't be opened. Once it is open the result is 1
// even if records are missing, and the fields concerned keep their defaults.
int ReadWorkspaceFile(const std::string& path, CWorkspaceFileData& data) {
    CDbWorkspaceFile f;
    if (!OpenForReading(f, path, kDbKindWorkspace))
        return 0;
    CWorkspaceFileData read;
    std::vector<BYTE> bytes;
    if (ReadRecord(f, kTmwKindRecord, bytes))
        DecodeWorkspaceKind(bytes, read);
    // Only the two known kinds mean anything; any other is a damaged
    // record, and the workspace opens as the local one it then most likely is.
    if (read.kind != kWorkspaceRemote)
        read.kind = kWorkspaceLocal;
    // The engine record is looked up only for a remote workspace, matching the save, which writes
    // it only then.
    if (read.kind == kWorkspaceRemote && ReadRecord(f, kTmwEngineRecord, bytes))
        DecodeEngineRecord(bytes, read);
    f.Close();
    data = read;
    return 1;
}

// Each record stands alone: a missing or damaged one leaves its flag unset and the rest are still
// read. Apart from hasMapWindows the flags are only ever raised here, so data should start out
// fresh.
int ReadOptionsFile(const std::string& path, CWorkspaceOptionsData& data) {
    CDbWorkspaceFile f;
    if (!OpenForReading(f, path, kDbKindWorkspaceOptions))
        return 0;
    std::vector<BYTE> bytes;
    if (ReadRecord(f, kTopMapWindowsRecord, bytes))
        data.hasMapWindows = DecodeMapWindows(bytes, data.mapWindows);
    if (ReadRecord(f, kTopMapOptionsRecord, bytes) && DecodeMapOptions(bytes, data.mapOptions))
        data.hasMapOptions = true;
    if (ReadRecord(f, kTopEventManagerRecord, bytes) &&
        DecodeEventManager(bytes, data.eventManager))
        data.hasEventManager = true;
    // The three bar records are kept as plain bytes and not decoded, then written back the same
    // way on a save.
    if (ReadRecord(f, kTopEventBarRecord, data.eventBar))
        data.hasEventBar = true;
    if (ReadRecord(f, kTopReportBarRecord, data.reportBar))
        data.hasReportBar = true;
    if (ReadRecord(f, kTopModuleBarRecord, data.moduleBar))
        data.hasModuleBar = true;
    f.Close();
    return 1;
}

namespace {

struct Record {
    DWORD slot;
    std::vector<BYTE> bytes;
};

// One file written under a temporary name beside its target.
class CPendingFile {
public:
    // Removes the temporary file unless Commit has cleared its name, so an early return from the
    // save leaves no stray file behind.
    ~CPendingFile() {
        if (!m_strTemp.empty())
            unlink(m_strTemp.c_str());
    }

    // Writes the records into a new temporary file and syncs it; false with
    // the system's error code.
    // With raw, those bytes make the file in place of the records.
    bool Write(const std::string& target, DWORD kind, const std::vector<Record>& records,
               DWORD& error, const std::vector<BYTE>* raw = nullptr) {
        m_strTarget = target;
        // A file reached through a symbolic link is replaced where it is;
        // the link stays.
        struct stat st;
        // lstat looks at the link itself, where stat would follow it. If the link leads nowhere,
        // realpath fails, the target stays the link, and the check at the end of this method
        // refuses it.
        if (lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (char* real = realpath(target.c_str(), nullptr)) {
                m_strTarget = real;
                // realpath allocated this string with malloc, so it is released with free after
                // the copy.
                free(real);
            }
        }
        // The temporary file must be in the target's own folder, because rename cannot cross file
        // systems. "net.tmw" gives ".", "/net.tmw" gives "/" and "a/net.tmw" gives "a".
        std::string folder = ".";
        const size_t slash = m_strTarget.rfind('/');
        if (slash != std::string::npos)
            folder = slash == 0 ? "/" : m_strTarget.substr(0, slash);
        if (!plat::GetTempFileName(folder.c_str(), ".tvws", &m_strTemp)) {
            // With no file made, the name is emptied so that the destructor has nothing to remove.
            m_strTemp.clear();
            error = plat::GetLastError();
            return false;
        }
        if (raw != nullptr) {
            if (!WriteRaw(*raw, error))
                return false;
        } else {
            CDbWorkspaceFile f;
            if (!f.Open(m_strTemp.c_str(), kDbMagic, kDbMagicLength, kDbInt1, kind, kDbInt3)) {
                error = f.GetLastError();
                return false;
            }
            for (const Record& r : records) {
                if (!f.WriteBlock(r.slot, r.bytes.data(), static_cast<DWORD>(r.bytes.size()))) {
                    error = f.GetLastError();
                    f.Close();
                    return false;
                }
            }
            // Closing can still report a failed write, so its result counts as much as that of
            // WriteBlock.
            if (!f.Close()) {
                error = f.GetLastError();
                return false;
            }
        }
        // The file is opened again because its writer has closed it; fsync acts on the file's
        // data, whichever descriptor wrote it. Syncing before the rename keeps a crash from
        // leaving the target's name on a file whose data never reached the disk. The mode leaves
        // access to the owner alone.
        const int fd = open(m_strTemp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fchmod(fd, 0600) != 0 || fsync(fd) != 0) {
            error = plat::ErrorFromErrno(errno);
            if (fd >= 0)
                close(fd);
            return false;
        }
        close(fd);
        // Whatever is in the target's place must be a file that a rename
        // can replace; checked before any file is replaced.
        if (lstat(m_strTarget.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            error = plat::ERROR_ACCESS_DENIED;
            return false;
        }
        return true;
    }

    // Needs a Write that succeeded. The rename swaps the file in as one step, so a reader finds
    // either the old or the new one.
    bool Commit(DWORD& error) {
        if (rename(m_strTemp.c_str(), m_strTarget.c_str()) != 0) {
            error = plat::ErrorFromErrno(errno);
            return false;
        }
        // The temporary name no longer exists; clearing it tells the destructor that there is
        // nothing to delete.
        m_strTemp.clear();
        return true;
    }

private:
    bool WriteRaw(const std::vector<BYTE>& bytes, DWORD& error) {
        const int fd = open(m_strTemp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0) {
            error = plat::ErrorFromErrno(errno);
            return false;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            // write may take fewer bytes than asked, so each round goes on from what is done: 100
            // bytes with 60 taken leaves 40 for the next.
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 sets no errno and would repeat forever, so it is reported as a full
            // disk.
            if (n <= 0) {
                error = plat::ErrorFromErrno(n < 0 ? errno : ENOSPC);
                close(fd);
                return false;
            }
            done += static_cast<size_t>(n);
        }
        if (close(fd) != 0) {
            error = plat::ErrorFromErrno(errno);
            return false;
        }
        return true;
    }

    // The path to replace, after any symbolic link was resolved.
    std::string m_strTarget;
    // Empty means there is no temporary file to clean up.
    std::string m_strTemp;
};

} // namespace

// Saves the workspace and options files alone; the null map leaves any map file as it is.
int SaveWorkspaceFiles(const std::string& workspacePath, const CWorkspaceFileData& workspace,
                       bool connectedRemote, const CWorkspaceOptionsData& options,
                       std::string* failedFile, std::string* errorText) {
    return SaveWorkspaceWithMap(workspacePath, nullptr, workspace, connectedRemote, options,
                                failedFile, errorText);
}

// Works in two phases: every file is first written and synced under a temporary name, then each is
// renamed over its target. An error in the first phase, such as a full disk, returns before any
// target is touched. Returns 1 when all are in place, 0 otherwise.
int SaveWorkspaceWithMap(const std::string& workspacePath, const std::vector<BYTE>* mapFile,
                         const CWorkspaceFileData& workspace, bool connectedRemote,
                         const CWorkspaceOptionsData& options, std::string* failedFile,
                         std::string* errorText) {
    // Fills in whichever outputs the caller gave and returns 0, so each error path can return its
    // result directly.
    auto fail = [&](const std::string& file, DWORD code) {
        if (failedFile != nullptr)
            *failedFile = file;
        if (errorText != nullptr)
            *errorText = plat::FormatSystemMessage(code);
        return 0;
    };
    const std::string tmw = WorkspacePathFor(workspacePath);
    std::string top;
    if (!WorkspaceSibling(tmw, ".top", top))
        return fail(workspacePath, plat::ERROR_INVALID_NAME);

    // Only a connected remote workspace stays remote: an unconnected one
    // has no engine to name, so it saves as local.
    CWorkspaceFileData ws = workspace;
    ws.kind = connectedRemote ? kWorkspaceRemote : kWorkspaceLocal;
    std::vector<Record> tmwRecords{{kTmwKindRecord, EncodeWorkspaceKind(ws)}};
    if (connectedRemote)
        tmwRecords.push_back({kTmwEngineRecord, EncodeEngineRecord(ws)});

    // The options file is built anew, so a part whose flag is unset has no record in it, even if
    // the old file had one.
    std::vector<Record> topRecords;
    if (options.hasMapWindows)
        topRecords.push_back({kTopMapWindowsRecord, EncodeMapWindows(options.mapWindows)});
    if (options.hasReportBar)
        topRecords.push_back({kTopReportBarRecord, options.reportBar});
    if (options.hasEventBar)
        topRecords.push_back({kTopEventBarRecord, options.eventBar});
    if (options.hasEventManager)
        topRecords.push_back({kTopEventManagerRecord, EncodeEventManager(options.eventManager)});
    if (options.hasMapOptions)
        topRecords.push_back({kTopMapOptionsRecord, EncodeMapOptions(options.mapOptions)});
    if (options.hasModuleBar)
        topRecords.push_back({kTopModuleBarRecord, options.moduleBar});

    // These live until the function returns, and their destructors clear away whatever was not
    // committed.
    CPendingFile mapPending, tmwFile, topFile;
    DWORD error = 0;
    std::string tma;
    if (mapFile != nullptr) {
        if (!WorkspaceSibling(tmw, ".tma", tma))
            return fail(workspacePath, plat::ERROR_INVALID_NAME);
        // With raw bytes given, the kind and the empty record list are not used: the map arrives
        // already encoded.
        if (!mapPending.Write(tma, 0, {}, error, mapFile))
            return fail(tma, error);
    }
    if (!tmwFile.Write(tmw, kDbKindWorkspace, tmwRecords, error))
        return fail(tmw, error);
    if (!topFile.Write(top, kDbKindWorkspaceOptions, topRecords, error))
        return fail(top, error);
    // Renames begin only here, with the map first, then the workspace file and the options file.
    // No Commit may move above the Write calls.
    if (mapFile != nullptr && !mapPending.Commit(error))
        return fail(tma, error);
    if (!tmwFile.Commit(error))
        return fail(tmw, error);
    if (!topFile.Commit(error))
        return fail(top, error);
    return 1;
}
