#pragma once
// The workspace's own files beside its map file: the workspace file (".tmw",
// local or remote and where the engine is) and the workspace options file
// (".top": map-window states and their order, the Map and EventManager
// option images, and the bars' layouts). Both are record-database block
// files; a record is named by its slot (32, 36, ...).
//
// Records this code does not interpret (the bars' layouts) are kept as
// their bytes and written back unchanged. Saving writes each file whole
// under a temporary name and renames it over the old one only when every
// file was written, so a failure leaves the old files as they were.
#include <string>
#include <vector>

#include "maps/mapobject.h"
#include "platform/types.h"

// Workspace kinds, record 32 of ".tmw".
inline constexpr plat::DWORD kWorkspaceLocal = 1;
inline constexpr plat::DWORD kWorkspaceRemote = 2;

// Record slots.
inline constexpr plat::DWORD kTmwKindRecord = 32;
inline constexpr plat::DWORD kTmwEngineRecord = 36;
inline constexpr plat::DWORD kTopMapWindowsRecord = 32;
inline constexpr plat::DWORD kTopMapOptionsRecord = 36;
inline constexpr plat::DWORD kTopEventManagerRecord = 40;
inline constexpr plat::DWORD kTopEventBarRecord = 44;
inline constexpr plat::DWORD kTopReportBarRecord = 48;
inline constexpr plat::DWORD kTopModuleBarRecord = 52;

// ".tmw": the kind (local when the record is missing) and, for a remote
// workspace, the engine's port and host.
struct CWorkspaceFileData {
    plat::DWORD kind = kWorkspaceLocal;
    plat::DWORD port = 0;
    std::string host;
};

// The window state a submap keeps for its map window: one 70-byte entry of
// record 32.
struct CMapWindowState {
    plat::WORD key = 0;
    plat::LONG paneShown = 0;
    plat::LONG splitterWidth = 0;
    plat::DWORD selectedId = 0;
    WINDOWPLACEMENT placement{};
    plat::LONG paneLayout1 = 0;
    plat::LONG paneLayout2 = 0;
    plat::DWORD editFormShown = 0;
};
inline constexpr plat::DWORD kMapWindowEntrySize = 70;

// Record 32 of ".top": one state per submap, then the keys of the open
// child windows, most recently active first (0 for a window that shows no
// map; on restore a 0 names the root map).
struct CMapWindowsRecord {
    std::vector<CMapWindowState> states;
    std::vector<plat::WORD> order;
};

// Record 36: the Map options.
struct CMapOptionsRecord {
    plat::DWORD mapWidth = 0;
    plat::DWORD mapHeight = 0;
    plat::DWORD gridWidth = 0;
    plat::DWORD gridHeight = 0;
    plat::DWORD gridVisible = 0;
    plat::DWORD snapToGrid = 0;
    plat::DWORD staticColour = 0;
    plat::DWORD lockPosition = 0;
};
// The ranges the Map page allows; a stored value outside them is brought
// inside on load.
inline constexpr plat::DWORD kMapSizeMin = 200, kMapSizeMax = 2048;
inline constexpr plat::DWORD kGridMin = 5, kGridMax = 100;

// Record 40: the EventManager options.
struct CEventManagerRecord {
    std::string logFile;
    std::string logFolder;
    plat::DWORD logFileSize = 0;
    plat::DWORD saveToFile = 0;
    plat::DWORD sourcesChoice = 0;
};

// The whole options file. A record that was missing stays absent on save.
struct CWorkspaceOptionsData {
    bool hasMapWindows = false;
    CMapWindowsRecord mapWindows;
    bool hasMapOptions = false;
    CMapOptionsRecord mapOptions;
    bool hasEventManager = false;
    CEventManagerRecord eventManager;
    // Layouts owned by the event, report and module bars: kept as read.
    bool hasEventBar = false, hasReportBar = false, hasModuleBar = false;
    std::vector<plat::BYTE> eventBar, reportBar, moduleBar;
};

// Record codecs. A decoder gives false for a record its bytes cannot hold;
// DecodeMapWindows then keeps the states read before the damage.
std::vector<plat::BYTE> EncodeWorkspaceKind(const CWorkspaceFileData& data);
std::vector<plat::BYTE> EncodeEngineRecord(const CWorkspaceFileData& data);
bool DecodeWorkspaceKind(const std::vector<plat::BYTE>& bytes, CWorkspaceFileData& data);
bool DecodeEngineRecord(const std::vector<plat::BYTE>& bytes, CWorkspaceFileData& data);
std::vector<plat::BYTE> EncodeMapWindows(const CMapWindowsRecord& record);
bool DecodeMapWindows(const std::vector<plat::BYTE>& bytes, CMapWindowsRecord& record);
std::vector<plat::BYTE> EncodeMapOptions(const CMapOptionsRecord& record);
bool DecodeMapOptions(const std::vector<plat::BYTE>& bytes, CMapOptionsRecord& record);
std::vector<plat::BYTE> EncodeEventManager(const CEventManagerRecord& record);
bool DecodeEventManager(const std::vector<plat::BYTE>& bytes, CEventManagerRecord& record);

// The workspace path a user gave: ".tmw" is appended unless the path ends
// in it already (in any case). Empty for an empty path.
std::string WorkspacePathFor(const std::string& path);
// The file beside a workspace with the given extension (".tma", ".top"):
// a trailing ".tmw" (any case) is replaced, otherwise the extension is
// appended. False for an empty path.
bool WorkspaceSibling(const std::string& workspacePath, const char* extension,
                      std::string& sibling);

// Reading. 0 when the file cannot be opened or is not such a file; a
// missing or damaged record leaves its part as it was (ReadOptionsFile
// keeps the map-window states read before a damage and clears
// hasMapWindows). The error's file name goes to failedFile when given.
int ReadWorkspaceFile(const std::string& path, CWorkspaceFileData& data);
int ReadOptionsFile(const std::string& path, CWorkspaceOptionsData& data);

// Writes both files of the workspace at workspacePath (".tmw" and its
// ".top"): each whole under a temporary name beside it (mode 0600 for a new
// file), renamed over the old one only when both were written. A connected
// remote workspace keeps kind 2 and its engine record; any other saves as
// local. 1 on success; 0 with the old files kept, the failed file's path in
// failedFile and the system's text in errorText.
int SaveWorkspaceFiles(const std::string& workspacePath, const CWorkspaceFileData& workspace,
                       bool connectedRemote, const CWorkspaceOptionsData& options,
                       std::string* failedFile = nullptr, std::string* errorText = nullptr);
// The same with the map file (".tma", the bytes given) as a third file,
// written and renamed with the other two.
int SaveWorkspaceWithMap(const std::string& workspacePath, const std::vector<plat::BYTE>* mapFile,
                         const CWorkspaceFileData& workspace, bool connectedRemote,
                         const CWorkspaceOptionsData& options, std::string* failedFile = nullptr,
                         std::string* errorText = nullptr);
