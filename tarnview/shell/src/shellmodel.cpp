/*
 * Works out what the shell shows, stores and accepts as plain values: folders, titles, status
 * texts, menus, the explorer tree, window placements, layouts and the recent-file list. The free
 * functions keep nothing between calls; DataHome reads the environment, and the recent-file load
 * and save go through the store they are given. ExplorerModel does hold state: its icon setters
 * remember image numbers, and FillTree builds new nodes from them, so icons outlast a rebuilt
 * tree. Data read back from outside goes through a checking function first, which refuses it whole
 * or drops the entries that do not fit.
 */
#include "shellmodel.h"

#include "engine/registry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace shell {

namespace {

// An empty string becomes "/", the root. IsShellTargetAllowed has to rule that result out itself.
std::string WithSlash(std::string s) {
    if (s.empty() || s.back() != '/')
        s += '/';
    return s;
}

// The lengths are compared first, so the loop can index both strings by one count. The casts
// matter: tolower is undefined for a negative char, which bytes of UTF-8 text can be.
bool EqualNoCase(const std::string& a, const char* b) {
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The format must take exactly one int. Text beyond 63 characters would be cut, not overrun.
std::string Format(const char* fmt, int a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a);
    return buf;
}

} // namespace

// The slash stays on: "/opt/t/prog" gives "/opt/t/". A bare name gives an empty string, which
// ComputeFolders turns into "./".
std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

Folders ComputeFolders(const std::string& programPath, const std::string& dataHome) {
    Folders f;
    f.moduleDir = FolderOf(programPath);
    if (f.moduleDir.empty())
        f.moduleDir = "./";
    // The parent: cut after the last '/' that is not the final character; a
    // folder without one (the root) is its own install folder.
    const std::string& m = f.moduleDir;
    // Searching from size - 2 steps over the final slash: in "/opt/t/bin/" (11 characters) the
    // search starts at index 9, finds the slash at 6 and leaves "/opt/t/". The size test keeps the
    // subtraction from wrapping for "/". For "./" nothing is found, so it is its own install
    // folder too.
    const size_t cut = m.size() >= 2 ? m.rfind('/', m.size() - 2) : std::string::npos;
    f.installDir = cut == std::string::npos ? m : m.substr(0, cut + 1);
    const std::string data = WithSlash(dataHome) + "halvern/tarnview/";
    // The working folder has no final slash, unlike the log and template folders, so a file name
    // cannot simply be appended to it.
    f.workingDir = data + "Map";
    f.logDir = data + "Log/";
    f.templateDir = data + "Template/";
    return f;
}

// A relative XDG_DATA_HOME is ignored, as is an empty one. With HOME unset as well the result is
// "/.local/share", still an absolute path.
std::string DataHome() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/')
        return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr ? home : "") + "/.local/share";
}

// The dot is looked for in the last path part only, so "/a.tmw/plan" is not a workspace. Only the
// last extension counts, in either case: "plan.TMW" passes, "plan.tmw.bak" does not.
bool IsWorkspacePath(const std::string& path) {
    const std::string name =
        path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    const size_t dot = name.rfind('.');
    return dot != std::string::npos && EqualNoCase(name.substr(dot), ".tmw");
}

// A file to open wins over the welcome page. The page needs both a nonzero welcomeRead and a
// welcomeOn of exactly 1; another nonzero value does not count as on.
StartAction ChooseStartAction(const std::string& file, int welcomeRead, int welcomeOn) {
    if (!file.empty())
        return StartAction::OpenFile;
    return welcomeRead && welcomeOn == 1 ? StartAction::Welcome : StartAction::Nothing;
}

// Joins workspace name, engine suffix and application title. A modified workspace "W" on engine
// "E" in connection state 4 gives "W [E - Connecting...] - App *"; in another state the suffix is
// just " [E]".
std::string BuildTitle(const TitleInput& in) {
    std::string suffix;
    if (in.remoteLinked) {
        const std::string extra = in.connectionState == 4 ? "Connecting..." : "";
        suffix =
            extra.empty() ? " [" + in.engineName + "]" : " [" + in.engineName + " - " + extra + "]";
    }
    std::string result = suffix;
    if (in.workspaceOpen)
        result = in.workspaceName + suffix;
    // Nothing to put before the application title, so it stands without the " - " joint and
    // without the modified mark.
    if (result.empty())
        return in.appTitle;
    std::string title = result + " - " + in.appTitle;
    if (in.workspaceOpen && in.modified)
        title += " *";
    return title;
}

// The leading blanks go once a number reaches four digits. For the position either coordinate is
// enough: 999, 5 gives "  X 999, Y 5", while 1000, 5 gives "X 1000, Y 5".
std::array<std::string, 3> FormatMapStatus(int x, int y, int controls, int total) {
    char pane1[64];
    std::snprintf(pane1, sizeof pane1, x >= 1000 || y >= 1000 ? "X %d, Y %d" : "  X %d, Y %d", x,
                  y);
    return {pane1, Format(controls >= 1000 ? "Ctl %d" : " Ctl %d", controls),
            Format(total >= 1000 ? "Tot %d" : " Tot %d", total)};
}

std::string FormatTreeStatus(int count) {
    return Format(count >= 1000 ? "Ctl %d" : " Ctl %d", count);
}

std::array<std::string, 2> FormatEventCounts(int total, int critical) {
    return {Format(" Tot %d ", total), Format(" Critical %d ", critical)};
}

// The bar starts 10 past the label and is at most 210 wide, less when the field ends sooner. A
// client area of 0, 0, 300, 20 with a label 60 wide gives left 70, top 3, right 280, bottom 19.
Rect ProgressRect(const Rect& statusClient, int labelWidth, bool hasLabel) {
    Rect r = statusClient;
    r.top += 3;
    r.bottom -= 1;
    if (hasLabel)
        r.left += labelWidth + 10;
    r.right = std::min(r.right, r.left + 210);
    return r;
}

// Each text names the step just finished and the one now running, so the states must come in this
// order to read sensibly. States outside 7 to 13 give an empty string.
std::string StateProgressText(int state) {
    switch (state) {
    case 7:
        return "Connected. Checking remote engine version...";
    case 8:
        return "Remote engine version OK.\nChecking authorization on remote engine...";
    case 9:
        return "Authorization on remote engine accepted.\nLoading Brx module data...";
    case 10:
        return "Brx module data loaded. Loading remote engine options...";
    case 11:
        return "Options loaded. Loading remote engine mail messenger options...";
    case 12:
        return "Mail messenger options loaded. Loading remote engine web messenger options...";
    case 13:
        return "Web messenger options loaded. Loading remote engine map data...";
    default:
        return {};
    }
}

// Builds the Add menu together with the table that leads from a command back to its module item.
// Both are filled from the one counter k, which runs on across the built-in module and the
// plug-ins, so command kFirstComponentCommand + k always belongs to components[k].
ModuleMenus BuildModuleMenus(const ModuleInfo* builtIn, const std::vector<ModuleInfo>& plugIns) {
    ModuleMenus m;
    m.components.fill(kUnusedComponent);
    m.addMenu.push_back({MenuEntry::Item, 32866, "&Image...", {}});
    m.addMenu.push_back({MenuEntry::Item, 32872, "&Text...", {}});
    int k = 0;
    auto addModule = [&](const ModuleInfo& mod) {
        MenuEntry popup{MenuEntry::Popup, 0, mod.name, {}};
        for (size_t i = 0; i < mod.items.size(); ++i) {
            if (k >= kComponentCommandCount)
                continue; // the table is full; the item is still counted in i
            popup.children.push_back(
                {MenuEntry::Item, kFirstComponentCommand + k, mod.items[i], {}});
            // The module id goes in the high 16 bits and the item's position within its module in
            // the low 16: module 2, third item, gives 0x00020002. k moves on only here, after the
            // menu entry has used it.
            m.components[k++] = (mod.id << 16) | (static_cast<uint32_t>(i) & 0xFFFF);
        }
        // A module without items, or one reached after the table filled up, gets no empty popup.
        if (!popup.children.empty())
            m.addMenu.push_back(std::move(popup));
    };
    if (builtIn != nullptr) {
        m.addMenu.push_back({MenuEntry::Separator, 0, {}, {}});
        addModule(*builtIn);
    }
    for (size_t p = 0; p < plugIns.size(); ++p) {
        if (p == 0)
            m.addMenu.push_back({MenuEntry::Separator, 0, {}, {}});
        addModule(plugIns[p]);
    }
    return m;
}

// Clearing the roots destroys the nodes, so pointers from FindNode are dead after this call. The
// remembered image numbers are left alone for the next FillTree.
void ExplorerModel::ResetTree(bool local) {
    m_roots.clear();
    m_bRemote = false;
    if (local)
        m_roots.push_back({"Local", 0, NodeLocal, {{"Module Manager", 3, NodeModuleManager, {}}}});
}

// Builds the tree afresh in one of two shapes. Locally all hangs under one root; remotely the
// event viewers stay under "Local" and the rest moves under a second root for the engine. FindNode
// relies on that order of roots. ResetTree clears m_bRemote, so the flag has to be set after it.
void ExplorerModel::FillTree(bool remote, const std::string& engineName) {
    ResetTree(false);
    m_bRemote = remote;
    ExplorerNode reports{"Reports",
                         11,
                         NodeReports,
                         {{"Mail Messenger", m_nMailImage, NodeMail, {}},
                          {"Web Messenger", m_nWebImage, NodeWeb, {}}}};
    ExplorerNode viewers{"Event Viewers", 9, NodeEventViewers, {}};
    ExplorerNode modules{"Module Manager", 3, NodeModuleManager, {}};
    if (!remote) {
        m_roots.push_back(
            {"Local",
             0,
             NodeLocal,
             {modules, {"Event Manager", m_nEventMngImage, NodeEventManager, {viewers, reports}}}});
        return;
    }
    m_roots.push_back({"Local", 0, NodeLocal, {viewers}});
    m_roots.push_back({"Engine [" + engineName + "]",
                       m_nEngineImage,
                       NodeEngine,
                       {modules,
                        {"Event Manager", m_nEventMngImage, NodeEventManager, {reports}},
                        {"Statistics", 17, NodeStatistics, {}}}});
}

namespace {
// Looks at the node before its children, depth first, and returns the first match as a pointer
// into the tree itself, so that SetImage can change it in place.
ExplorerNode* Search(ExplorerNode& n, int id) {
    if (n.id == id)
        return &n;
    for (ExplorerNode& c : n.children)
        if (ExplorerNode* hit = Search(c, id))
            return hit;
    return nullptr;
}
} // namespace

// Searches one root only: the engine's in a remote tree, otherwise the first. In a remote tree the
// "Local" root and its event viewers are therefore not found. The size test covers a tree with no
// roots.
ExplorerNode* ExplorerModel::FindNode(int id) {
    const size_t root = m_bRemote ? 1 : 0;
    return root < m_roots.size() ? Search(m_roots[root], id) : nullptr;
}

int ExplorerModel::SetImage(int id, int image) {
    ExplorerNode* n = FindNode(id);
    if (n == nullptr)
        return 0;
    n->image = image;
    return 1;
}

// The number is stored before the node is looked up. With no engine node in the tree the call
// returns 0, yet the next remote FillTree shows the new icon. The other two icon setters work the
// same way.
int ExplorerModel::SetEngineIcon(int state) {
    m_nEngineImage = state + 1;
    return SetImage(NodeEngine, m_nEngineImage);
}

int ExplorerModel::SetEventManagerIcon(int state) {
    m_nEventMngImage = state + 4;
    return SetImage(NodeEventManager, m_nEventMngImage);
}

// Messenger 0 is mail, with images from 6 up, and 1 is web, from 14 up. Any other number changes
// nothing and returns 0. The state is added unchecked, so the caller must keep it in range.
int ExplorerModel::SetMessengerIcon(int messenger, int state) {
    if (messenger == 0) {
        m_nMailImage = state + 6;
        return SetImage(NodeMail, m_nMailImage);
    }
    if (messenger == 1) {
        m_nWebImage = state + 14;
        return SetImage(NodeWeb, m_nWebImage);
    }
    return 0;
}

// The commands are in menu order. For the nodes that DoubleClickCommand knows, the first one here
// is also the double-click command; change the two together.
std::vector<int> ExplorerModel::MenuCommands(int id) {
    switch (id) {
    case NodeLocal:
        return {32802};
    case NodeModuleManager:
        return {32837};
    case NodeEventManager:
        return {32801};
    case NodeEventViewers:
        return {32791, 33134};
    case NodeReports:
        return {33163, 32850};
    case NodeMail:
        return {32838};
    case NodeWeb:
        return {32848};
    case NodeEngine:
        return {33147};
    case NodeStatistics:
        return {33151};
    case NodeSources:
        return {33136};
    default:
        return {};
    }
}

// 0 means that a double click runs no command, as for the mail and web nodes, which do have a
// menu.
int ExplorerModel::DoubleClickCommand(int id) {
    switch (id) {
    case NodeModuleManager:
        return 32837;
    case NodeEventViewers:
        return 32791;
    case NodeReports:
        return 33163;
    case NodeStatistics:
        return 33151;
    default:
        return 0;
    }
}

GeneralEnables GeneralPageEnables(bool workspaceOpen, bool remote, int readOnly) {
    if (!workspaceOpen)
        return {true, true};
    return {false, remote || readOnly == 0};
}

// Lets through web and mail addresses and files below the given folders, and refuses everything
// else. Length and control characters are checked before the kind of target, so those limits hold
// for both.
bool IsShellTargetAllowed(const std::string& target, const std::vector<std::string>& ownFolders) {
    if (target.empty() || target.size() > 2048)
        return false;
    for (unsigned char c : target)
        if (c < 0x20 || c == 0x7F)
            return false;
    auto starts = [&](const char* prefix) {
        const size_t n = std::strlen(prefix);
        return target.size() > n && EqualNoCase(target.substr(0, n), prefix);
    };
    if (starts("http://") || starts("https://") || starts("mailto:"))
        return target[0] != '-';
    // A file of the program's own: absolute, no way up, below one of its folders.
    if (target[0] != '/' || target.find("/../") != std::string::npos ||
        (target.size() >= 3 && target.compare(target.size() - 3, 3, "/..") == 0))
        return false;
    for (const std::string& folder : ownFolders) {
        const std::string f = WithSlash(folder);
        // The added slash keeps "/opt/ab/x" from matching the folder "/opt/a". A folder that is
        // empty or the root comes out as "/" and is skipped, since every absolute path would lie
        // below it. The folder itself is not a match, only what is below it.
        if (f.size() > 1 && target.size() > f.size() && target.compare(0, f.size(), f) == 0)
            return true;
    }
    return false;
}

namespace {
// Lowest byte first whatever the machine's own order, matching Get32.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Needs four readable bytes. Each is widened before its shift, as a byte of 128 or more shifted by
// 24 would not fit a signed int.
uint32_t Get32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
} // namespace

// Writes eleven 32-bit values, 44 bytes in all, in the order DecodePlacement reads them. The
// length is written as a fixed 44; p.length is not used.
std::vector<uint8_t> EncodePlacement(const WindowPlacement& p) {
    std::vector<uint8_t> out;
    out.reserve(kPlacementSize);
    for (uint32_t v : {uint32_t{44}, p.flags, p.showCmd, uint32_t(p.minX), uint32_t(p.minY),
                       uint32_t(p.maxX), uint32_t(p.maxY), uint32_t(p.normal.left),
                       uint32_t(p.normal.top), uint32_t(p.normal.right), uint32_t(p.normal.bottom)})
        Put32(out, v);
    return out;
}

// Fills a local placement and copies it out only after the last check, so *out is unchanged
// whenever false comes back.
bool DecodePlacement(const uint8_t* data, size_t size, WindowPlacement* out) {
    if (data == nullptr || size != kPlacementSize || out == nullptr)
        return false;
    int32_t v[11];
    for (int i = 0; i < 11; ++i)
        v[i] = static_cast<int32_t>(Get32(data + 4 * i));
    WindowPlacement p;
    p.length = static_cast<uint32_t>(v[0]);
    p.flags = static_cast<uint32_t>(v[1]);
    p.showCmd = static_cast<uint32_t>(v[2]);
    p.minX = v[3], p.minY = v[4], p.maxX = v[5], p.maxY = v[6];
    p.normal = {v[7], v[8], v[9], v[10]};
    constexpr int32_t kFar = 1 << 20;
    // Starts at 3 because the first three values are not coordinates. The limit of 1048576 either
    // way comes before the width and height tests, so that the difference of two edges cannot
    // overflow.
    for (int i = 3; i < 11; ++i)
        if (v[i] < -kFar || v[i] > kFar)
            return false;
    if (p.length != kPlacementSize || p.showCmd > 11)
        return false;
    if (p.normal.Width() < 1 || p.normal.Height() < 1 || p.normal.Width() > 32767 ||
        p.normal.Height() > 32767)
        return false;
    *out = p;
    return true;
}

// The size is cut to the display first; otherwise display.right - w could fall below display.left,
// and std::clamp is undefined when its bounds cross. On a display from 0 to 1000, a window 300
// wide at 900 moves to 700.
Rect ClampToDisplay(const Rect& r, const Rect& display) {
    const int w = std::min(r.Width(), display.Width());
    const int h = std::min(r.Height(), display.Height());
    const int left = std::clamp(r.left, display.left, display.right - w);
    const int top = std::clamp(r.top, display.top, display.bottom - h);
    return {left, top, left + w, top + h};
}

namespace {

// Splits at separators that no backslash escapes.
std::vector<std::string> SplitUnescaped(const std::string& s, char sep) {
    // Starting with one part means an empty text gives one empty part, and a closing separator
    // leaves an empty last part, which IsSoundPerspective looks for.
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < s.size(); ++i) {
        // The backslash is kept along with the character it escapes, so parts can be split again
        // by another separator: "a\|b|c" gives "a\|b" and "c". A lone backslash at the very end is
        // an ordinary character.
        if (s[i] == '\\' && i + 1 < s.size()) {
            parts.back() += s[i];
            parts.back() += s[++i];
        } else if (s[i] == sep) {
            parts.emplace_back();
        } else {
            parts.back() += s[i];
        }
    }
    return parts;
}

// Takes digits with an optional leading minus, from -100000 to 1000000000. The limit of 11
// characters keeps atoll in range, and the upper bound lets callers use atoi afterwards.
bool IsNumber(const std::string& s) {
    if (s.empty() || s.size() > 11)
        return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size())
        return false;
    for (; i < s.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(s[i])))
            return false;
    const long long v = std::atoll(s.c_str());
    return v >= -100000 && v <= 1000000000;
}

} // namespace

// Accepts a layout only when every part of it is known: the "layout2" mark, then panes and dock
// sizes, each closed by '|'. One unknown key, pane name or bad number refuses the whole text.
// "layout2|" alone passes, with no panes.
bool IsSoundPerspective(const std::string& text, const std::vector<std::string>& paneNames) {
    if (text.size() > 65536)
        return false;
    std::vector<std::string> parts = SplitUnescaped(text, '|');
    if (parts.empty() || parts[0] != "layout2")
        return false;
    if (!parts.back().empty())
        return false; // a complete layout ends with '|'
    parts.pop_back();
    static const char* const kNumeric[] = {"state",  "dir",    "layer",  "row",   "pos",  "prop",
                                           "bestw",  "besth",  "minw",   "minh",  "maxw", "maxh",
                                           "floatx", "floaty", "floatw", "floath"};
    for (size_t i = 1; i < parts.size(); ++i) {
        const std::string& p = parts[i];
        if (p.rfind("dock_size(", 0) == 0) {
            const size_t close = p.find(")=");
            if (close == std::string::npos || !IsNumber(p.substr(close + 2)))
                return false;
            // 10 is the length of "dock_size(", so this is the text between the brackets. It must
            // hold three numbers from 0 to 100, as in "dock_size(4,0,1)=200".
            const std::vector<std::string> nums = SplitUnescaped(p.substr(10, close - 10), ',');
            if (nums.size() != 3)
                return false;
            for (const std::string& n : nums)
                if (!IsNumber(n) || std::atoi(n.c_str()) < 0 || std::atoi(n.c_str()) > 100)
                    return false;
            continue;
        }
        bool named = false;
        for (const std::string& field : SplitUnescaped(p, ';')) {
            if (field.empty())
                continue;
            const size_t eq = field.find('=');
            if (eq == std::string::npos)
                return false;
            const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
            if (key == "name") {
                if (std::find(paneNames.begin(), paneNames.end(), value) == paneNames.end())
                    return false;
                named = true;
            } else if (key == "caption") {
                if (value.size() > 256)
                    return false;
            } else if (std::find_if(std::begin(kNumeric), std::end(kNumeric), [&](const char* k) {
                           return key == k;
                       }) != std::end(kNumeric)) {
                if (!IsNumber(value))
                    return false;
            } else {
                return false;
            }
        }
        // A pane part must carry a known name. This also refuses an empty part, as in "layout2||",
        // whose only field was skipped above.
        if (!named)
            return false;
    }
    return true;
}

// --- recent files ---

std::string RecentFileValueName(int index) {
    // Indexes count from 0, stored names from 1: index 0 is "File1".
    return "File" + std::to_string(index + 1);
}

// Moves a path already listed to the front instead of repeating it, and drops the oldest beyond
// the limit. The path must not be a reference into the list, since the erase shifts the elements
// before the insert reads it.
void AddRecentFile(std::vector<std::string>& list, const std::string& path) {
    if (path.empty())
        return;
    list.erase(std::remove(list.begin(), list.end(), path), list.end());
    list.insert(list.begin(), path);
    if (list.size() > static_cast<size_t>(kRecentFileCount))
        list.resize(kRecentFileCount);
}

// Keeps the order, closes gaps and lets the first of two equal paths stay: "a", "", "b", "a" gives
// "a", "b". Paths are compared exactly, case included.
std::vector<std::string> RecentFilesFromValues(const std::vector<std::string>& values) {
    std::vector<std::string> list;
    for (const std::string& v : values)
        if (!v.empty() && std::find(list.begin(), list.end(), v) == list.end() &&
            list.size() < static_cast<size_t>(kRecentFileCount))
            list.push_back(v);
    return list;
}

// Shortens paths over 40 bytes in the middle. "/home/work/projects/maps/north/site/plan.tmw" has
// 44: the head is "/home/...", and parts are taken from the end while they fit. From "/maps" on
// makes 34, adding "/projects" would make 43, so "/home/.../maps/north/site/plan.tmw" is shown. A
// path with no folder between the first and the file name stays whole, as does a long file name,
// so the result can still exceed 40.
std::string RecentFileMenuText(int index, const std::string& path) {
    constexpr size_t kMaxShown = 40;
    std::string shown = path;
    if (shown.size() > kMaxShown) {
        // Keep the first folder and as many of the last parts as fit; the
        // file name always shows whole.
        const size_t first = path.find('/', 1);
        const size_t name = path.rfind('/');
        if (first != std::string::npos && name != std::string::npos && first < name) {
            const std::string head = path.substr(0, first + 1) + "...";
            size_t tail = name;
            while (true) {
                const size_t prev = path.rfind('/', tail - 1);
                if (prev == std::string::npos || prev <= first ||
                    head.size() + (path.size() - prev) > kMaxShown)
                    break;
                tail = prev;
            }
            if (tail > first)
                shown = head + path.substr(tail);
        }
    }
    std::string text = "&" + std::to_string(index + 1) + " ";
    // A single '&' in a menu label marks the access key, as the one before the number does, so
    // those in the path are doubled to show as themselves.
    for (char c : shown) {
        if (c == '&')
            text += '&';
        text += c;
    }
    return text;
}

// Reads every slot, even after an empty one, and leaves it to RecentFilesFromValues to close gaps
// and drop repeats.
std::vector<std::string> LoadRecentFiles(CRegistrySettings& store) {
    std::vector<std::string> values;
    for (int i = 0; i < kRecentFileCount; ++i)
        values.push_back(store.ReadString(kRecentFileSection, RecentFileValueName(i).c_str()));
    return RecentFilesFromValues(values);
}

// Goes through every slot, passing null for those past the end of the list, so that a list grown
// shorter does not leave old paths unmentioned. Repeats are not removed here; the caller passes a
// list already tidied.
void SaveRecentFiles(CRegistrySettings& store, const std::vector<std::string>& list) {
    for (int i = 0; i < kRecentFileCount; ++i)
        store.WriteString(kRecentFileSection, RecentFileValueName(i).c_str(),
                          i < static_cast<int>(list.size()) ? list[i].c_str() : nullptr);
}

// The text says the entry is gone, so whoever shows it must also remove it;
// CMainApp::OnOpenRecentFile does so right after the message.
std::string RecentFileMissingText(const std::string& path) {
    return path + "\nThis file no longer exists. It has been taken off the recent-file list.";
}

} // namespace shell
