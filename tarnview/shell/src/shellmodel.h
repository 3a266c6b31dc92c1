#pragma once
// The shell's rules that need no window: folders, the start-up choice, the
// window title, status-bar texts and the progress bar's place, the module
// menus, the explorer tree, the General page's enable rules, what ShellOpen
// accepts, and the stored window placement and bar layout. The windows
// apply what these functions decide.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

class CRegistrySettings;

namespace shell {

// --- folders ---

struct Folders {
    std::string moduleDir;   // the program's folder, with a trailing '/'
    std::string installDir;  // its parent, with a trailing '/'
    std::string workingDir;  // where workspaces go: <data>Map
    std::string logDir;      // <data>Log/
    std::string templateDir; // <data>Template/
};
// programPath: the program file's full path; dataHome: $XDG_DATA_HOME (or
// ~/.local/share). Data folders live under <dataHome>/halvern/tarnview/ as
// an installed program's folder is not writable.
Folders ComputeFolders(const std::string& programPath, const std::string& dataHome);
// $XDG_DATA_HOME, else $HOME/.local/share.
std::string DataHome();
// The folder part of a path, with its trailing '/' ("" for a bare name).
std::string FolderOf(const std::string& path);
// A workspace file: its extension is ".tmw", in any letter case.
bool IsWorkspacePath(const std::string& path);

// --- start-up ---

enum class StartAction { OpenFile, Welcome, Nothing };
// A file on the command line is opened; without one the Welcome dialog
// comes when its option could be read and is on.
StartAction ChooseStartAction(const std::string& file, int welcomeRead, int welcomeOn);

// --- title ---

struct TitleInput {
    std::string appTitle = "Tarnview Dezo";
    bool workspaceOpen = false;
    bool modified = false;
    std::string workspaceName;
    bool remoteLinked = false;
    std::string engineName;
    int connectionState = 0;
};
std::string BuildTitle(const TitleInput& in);

// --- status bar ---

std::array<std::string, 3> FormatMapStatus(int x, int y, int controls, int total);
std::string FormatTreeStatus(int count);
std::array<std::string, 2> FormatEventCounts(int total, int critical);
// The texts whose extents give the pane widths of modes 1 and 2.
inline constexpr const char* kMapPaneSample = "X 1000, Y 1000";
inline constexpr const char* kCountPaneSample = "Ctl 1000";

struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};
// The progress bar's rectangle in the status bar's client rectangle.
Rect ProgressRect(const Rect& statusClient, int labelWidth, bool hasLabel);

// --- connection states ---

// The progress text of states 7 to 13 (empty for the others).
std::string StateProgressText(int state);

// --- module menus ---

inline constexpr int kFirstComponentCommand = 32873;
inline constexpr int kComponentCommandCount = 255;
inline constexpr uint32_t kUnusedComponent = 0xFFFFFFFFu;

struct ModuleInfo {
    uint32_t id = 0;
    std::string name;
    std::vector<std::string> items;
};
struct MenuEntry {
    enum Kind { Item, Separator, Popup } kind = Item;
    int id = 0;
    std::string text;
    std::vector<MenuEntry> children;
};
struct ModuleMenus {
    std::vector<MenuEntry> addMenu; // the "&Add" popup's entries
    std::array<uint32_t, kComponentCommandCount> components{};
};
// builtIn: the first built-in module, or null when it has no description.
ModuleMenus BuildModuleMenus(const ModuleInfo* builtIn, const std::vector<ModuleInfo>& plugIns);

// --- explorer tree ---

struct ExplorerNode {
    std::string text;
    int image = 0;
    int id = 0;
    std::vector<ExplorerNode> children;
};
// The System tab's node tree and its icon numbers.
class ExplorerModel {
public:
    enum NodeId {
        NodeLocal = 0,
        NodeEventViewers = 9,
        NodeSources = 10,
        NodeEngine = 100,
        NodeEventManager = 101,
        NodeModuleManager = 102,
        NodeReports = 110,
        NodeMail = 111,
        NodeWeb = 112,
        NodeStatistics = 113,
    };
    void ResetTree(bool local);
    void FillTree(bool remote, const std::string& engineName);
    // The icon setters: 1 when the node exists and got the image.
    int SetEngineIcon(int state);
    int SetEventManagerIcon(int state);
    int SetMessengerIcon(int messenger, int state);
    // Depth-first from the first root (local) or the second (remote).
    ExplorerNode* FindNode(int id);

    const std::vector<ExplorerNode>& Roots() const { return m_roots; }
    bool IsRemote() const { return m_bRemote; }
    int m_nMailImage = 7, m_nWebImage = 15, m_nEventMngImage = 4, m_nEngineImage = 1;

    // The context menu's commands of a node (empty: none) and its
    // double-click command (0: none).
    static std::vector<int> MenuCommands(int id);
    static int DoubleClickCommand(int id);

private:
    int SetImage(int id, int image);
    std::vector<ExplorerNode> m_roots;
    bool m_bRemote = false;
};

// --- General page ---

struct GeneralEnables {
    bool readOnlyBox = true; // "&Read only workspace"
    bool others = true;      // the other checks, the delay, "Set &default values"
};
// readOnly < 0: the option could not be read (counts as read-only).
GeneralEnables GeneralPageEnables(bool workspaceOpen, bool remote, int readOnly);
inline constexpr unsigned kMaxDelayTime = 1000;

// --- ShellOpen ---

// http, https and mailto addresses, and files below one of the program's
// own folders; nothing else is handed to the desktop.
bool IsShellTargetAllowed(const std::string& target, const std::vector<std::string>& ownFolders);

// --- stored layout ---

// "Layout" "Main Window": 44 bytes, little-endian, as a window placement.
struct WindowPlacement {
    uint32_t length = 44;
    uint32_t flags = 0;
    uint32_t showCmd = 1; // 1 normal, 2 minimised, 3 maximised
    int32_t minX = -1, minY = -1, maxX = -1, maxY = -1;
    Rect normal;
};
inline constexpr size_t kPlacementSize = 44;
std::vector<uint8_t> EncodePlacement(const WindowPlacement& p);
// Only exactly 44 bytes with a sound length word and a rectangle of a sane
// size are taken.
bool DecodePlacement(const uint8_t* data, size_t size, WindowPlacement* out);
// Moves and shrinks the rectangle so that it lies on the display.
Rect ClampToDisplay(const Rect& r, const Rect& display);

// "Bars": a docking layout saved by the frame; used only when every pane it
// names is one of ours and every field is well formed.
bool IsSoundPerspective(const std::string& text, const std::vector<std::string>& paneNames);

// --- recent files ---

// The File menu's list of recently opened files, newest first, kept in the
// settings as "File1".."File4" of this section.
inline constexpr int kRecentFileCount = 4;
inline constexpr const char* kRecentFileSection = "Recent File List";
std::string RecentFileValueName(int index); // 0 gives "File1"
// Puts the path first; an older copy of it and entries beyond the fourth go.
void AddRecentFile(std::vector<std::string>& list, const std::string& path);
// The stored values in order: empty ones and repeats are skipped, at most 4.
std::vector<std::string> RecentFilesFromValues(const std::vector<std::string>& values);
// The menu text of entry index: "&1 " and the path, its middle folders
// shortened to "..." past 40 characters, a '&' doubled so that it shows.
std::string RecentFileMenuText(int index, const std::string& path);
// The list in the settings store: Save writes File1..FileN and deletes the
// values past the list's end, so a shorter list leaves no old entries.
std::vector<std::string> LoadRecentFiles(CRegistrySettings& store);
void SaveRecentFiles(CRegistrySettings& store, const std::vector<std::string>& list);
// What the user is told when a listed file has gone.
std::string RecentFileMissingText(const std::string& path);

} // namespace shell
