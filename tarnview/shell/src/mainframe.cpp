/*
 * Builds and runs the program's main window, a tabbed MDI frame with docked bars, and connects it
 * to the engine's managers. OnCreate makes the message window, menus, toolbars, status bar and
 * panes, then the managers, and last restores the saved layout. A menu, toolbar or key command
 * passes TryBefore, which offers it to the focused views, and then RunCommand; QueryCommand
 * answers whether it is enabled and ticked. Messages posted by other threads arrive through a
 * zero-size plat window and FrameProc in OnWorkerMessage. OnClose saves the settings and takes the
 * event and options managers out of the router before deleting them.
 */
#include "mainframe.h"

#include "eventview.h"
#include "eventviewui.h"
#include "eventsourceframe.h"

#include <wx/accel.h>
#include <wx/app.h>
#include <wx/aui/auibar.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/display.h>
#include <wx/filedlg.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/statusbr.h>
#include <wx/treectrl.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <algorithm>
#include <map>
#include <memory>

#include "aboutdlg.h"
#include "app.h"
#include "clientoptions.h"
#include "controls.h"
#include "dialogs.h"
#include "engine/eventmng.h"
#include "engine/modulemng.h"
#include "engine/registry.h"
#include "engine/resources.h"
#include "engine/router.h"
#include "explorerview.h"
#include "icons.h"
#include "ids.h"
#include "meminfo.h"
#include "recentfiles.h"
#include "platform/message.h"
#include "platform/module.h"
#include "treeval/property.h"
#include "workspacedoc.h"
#include "maps/clientmapservice.h"
#include "workspacebar.h"
#include "workspacewire.h"

using plat::LPARAM;
using plat::LRESULT;
using plat::UINT;
using plat::WPARAM;

// Every slot starts as unused, so a lookup made before the first BuildModuleMenus finds no
// component. That method later replaces the whole array at once.
std::array<uint32_t, shell::kComponentCommandCount> CMainFrame::ComponentCommands = [] {
    std::array<uint32_t, shell::kComponentCommandCount> a;
    a.fill(shell::kUnusedComponent);
    return a;
}();

namespace {

constexpr const char* kFrameWindowClass = "HALVERN Tarnview Main Frame";
// Zero means not registered yet. The frame's constructor fills it in, and OnWorkerMessage compares
// incoming messages with it.
UINT g_clientSockMessage = 0;

// Module router entries of the shell.
constexpr plat::DWORD kRouterModules = 1, kRouterOptions = 3, kRouterEvents = 5;

// The window's user data holds the frame pointer. CreateMessageWindow stores it after the window
// exists and DestroyMessageWindow clears it before the window goes, so messages outside that span
// get the default handling. Inside it everything but WM_CREATE goes to the frame, which answers 0
// to messages it does not know.
LRESULT FrameProc(plat::HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* frame = reinterpret_cast<CMainFrame*>(plat::GetWindowLongPtr(hwnd, plat::GWLP_USERDATA));
    if (frame != nullptr && msg != plat::WM_CREATE)
        return frame->OnWorkerMessage(msg, wParam, lParam);
    return plat::DefWindowProc(hwnd, msg, wParam, lParam);
}

// One web page of the Help menu. The id is both the menu command and the key by which RunCommand
// finds the url. A new entry's id must also lie between ID_WEB_FIRST and ID_WEB_LAST, or
// QueryCommand leaves the item disabled.
struct WebPage {
    int id;
    const char* text;
    const char* url;
};
// The Help menu's web pages: compiled in, never taken from the settings.
const WebPage kWebPages[] = {
    {32821, "HALVERN &Home Page", "https://www.halvern.example/"},
    {32827, "Tarnview &Dezo Home Page", "https://www.halvern.example/tarnview/"},
    {32823, "Secure &Online Orders", "https://www.halvern.example/orders/"},
    {32824, "&Download Software Updates", "https://www.halvern.example/updates/"},
    {32825, "&Subscribe to our Mailing List", "https://www.halvern.example/mailing-list/"},
    {32826, "&Products Page", "https://www.halvern.example/products/"},
    {32822, "&Technical Support", "https://www.halvern.example/support/"},
    {32828, "&Alertd", "https://www.halvern.example/products/alertd/"},
    {32829, "&Corvel", "https://www.halvern.example/products/corvel/"},
    {32830, "&Portlink", "https://www.halvern.example/products/portlink/"},
    {32831, "P&ostwell", "https://www.halvern.example/products/postwell/"},
    {32832, "&Sealbox", "https://www.halvern.example/products/sealbox/"},
    {32833, "&Rikosh", "https://www.halvern.example/products/rikosh/"},
    {32834, "&Brevan", "https://www.halvern.example/products/brevan/"},
    {32835, "&Drawlet", "https://www.halvern.example/products/drawlet/"},
    {32836, "&Loopkit", "https://www.halvern.example/products/loopkit/"},
};

// Fills a bar that has no contents of its own with a grey caption. The parent window owns the
// panel, and the panel owns its label and sizer, so callers free nothing.
wxPanel* Placeholder(wxWindow* parent, const wxString& text) {
    auto* p = new wxPanel(parent);
    auto* s = new wxBoxSizer(wxVERTICAL);
    auto* label = new wxStaticText(p, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                                   wxALIGN_CENTRE_HORIZONTAL);
    label->SetForegroundColour(wxColour(96, 96, 96));
    // Equal stretch above and below the label keeps it in the vertical middle at whatever height
    // the pane is given.
    s->AddStretchSpacer();
    s->Add(label, 0, wxALIGN_CENTER | wxALL, 8);
    s->AddStretchSpacer();
    p->SetSizer(s);
    return p;
}

} // namespace

namespace {
// Ties a row of the module tree to its module id. The tree owns the object and deletes it with the
// row. RefreshModuleTree attaches one to module rows but not to the item rows beneath them, so a
// failed cast tells the commands that the selected row is not a module.
class CModuleNode : public wxTreeItemData {
public:
    explicit CModuleNode(uint32_t id) : m_id(id) {}
    uint32_t m_id;
};
} // namespace

// The pane names that LoadBars accepts in a saved layout. They must match the names given to
// AddPane in BuildToolbars and BuildBars. The exception is "mdiclient", which wxAUI itself adds
// when SetManagedWindow receives an MDI parent frame.
const std::vector<std::string>& CMainFrame::PaneNames() {
    static const std::vector<std::string> names = {
        "mdiclient",   kWorkspaceBar, kModuleBar, kEventBar, kReportBar,
        kStatisticBar, "Standard",    "Graphics", "ViewBar", "ToolsBar"};
    return names;
}

// Makes just the bare frame. Menus, bars and managers wait for OnCreate, which can report failure
// by its return value as a constructor cannot.
CMainFrame::CMainFrame()
    : wxAuiMDIParentFrame(nullptr, wxID_ANY, "Tarnview Dezo", wxDefaultPosition,
                          wxSize(1024, 720),
                          wxDEFAULT_FRAME_STYLE | wxVSCROLL | wxHSCROLL | wxFRAME_NO_WINDOW_MENU) {
    // The message id belongs to the whole process, so a second frame would reuse the one already
    // registered.
    if (g_clientSockMessage == 0)
        g_clientSockMessage = plat::RegisterWindowMessage("Client Sock Message");
    SetMinSize(wxSize(480, 320));
}

// Cleans up what may still be left, whether or not OnClose ran before. EndTransactionProgress and
// DestroyMessageWindow both return at once when their window is already gone.
CMainFrame::~CMainFrame() {
    if (MainFrame() == this)
        SetMainFrame(nullptr);
    m_bClosing = true;
    EndTransactionProgress();
    // wxAuiManager hooks itself into the frame's event handling, so it has to let go before the
    // base class destroys the window.
    m_mgr.UnInit();
    DestroyMessageWindow();
}

// Makes the window whose handle other threads post to. It has no size or style and serves as an
// address for messages. The class is registered by a static initialiser, so it happens once per
// process even if a second frame is made.
void CMainFrame::CreateMessageWindow() {
    static bool registered = [] {
        plat::WNDCLASS wc{};
        wc.lpfnWndProc = FrameProc;
        wc.lpszClassName = kFrameWindowClass;
        return plat::RegisterClass(&wc) != 0;
    }();
    (void)registered;
    m_hWnd = plat::CreateWindowEx(0, kFrameWindowClass, "Tarnview Dezo", 0, 0, 0, 0, 0, nullptr,
                                  nullptr, nullptr, nullptr);
    // The pointer goes in after creation, so messages sent during CreateWindowEx find no frame and
    // FrameProc gives them to DefWindowProc.
    plat::SetWindowLongPtr(m_hWnd, plat::GWLP_USERDATA, reinterpret_cast<plat::LONG_PTR>(this));
}

// Returns at once when there is no window, so it may be called for a frame whose OnCreate never
// ran.
void CMainFrame::DestroyMessageWindow() {
    if (m_hWnd == nullptr)
        return;
    // Texts still queued for the frame are owned by it: free them first.
    plat::MSG msg;
    // Only messages with wParam 4 carry a string made by PostModulesError; for the others lParam
    // is not a pointer and must not be deleted.
    while (plat::PeekMessage(&msg, m_hWnd, WM_MODULES_LOADED, WM_MODULES_LOADED, plat::PM_REMOVE))
        if (msg.wParam == 4)
            delete reinterpret_cast<std::string*>(msg.lParam);
    // The link to the frame is cut first, because destroying a window sends it further messages
    // and the frame may already be in its destructor.
    plat::SetWindowLongPtr(m_hWnd, plat::GWLP_USERDATA, 0);
    plat::DestroyWindow(m_hWnd);
    m_hWnd = nullptr;
}

// Builds the window in an order the later steps rely on. The menu bar must exist before
// CreateModuleManager, which inserts the Add menu into it, and all panes must be added before
// LoadBars, since a saved layout is applied to panes already known. It returns false when no
// status bar can be made, with the managers not yet created.
bool CMainFrame::OnCreate() {
    SetSplashStatus("Initializing...");
    m_dwGuiThreadId = plat::GetCurrentThreadId();
    m_mgr.SetManagedWindow(this);
    CreateMessageWindow();
    BuildMenus();
    BuildToolbars();
    if (CreateStatusBar(1, wxSTB_DEFAULT_STYLE, WxId(ID_VIEW_STATUS_BAR)) == nullptr)
        return false;
    SetStatusText("Ready");
    BuildBars();

    SetSplashStatus("Running event manager...");
    EventManager = new CClientEventMng;
    // The router learns of the event manager before Create runs, so event messages routed from
    // then on have a handler.
    MessageRouter.SetHandler(kRouterEvents, EventManager);
    EventManager->Create();

    SetSplashStatus("Updating options...");
    OptionsManager = new CClientOptionsMng;
    // Drops the last character of LogDir before taking its parent folder: for "/d/log/" FolderOf
    // receives "/d/log". With an empty LogDir the length wraps to the largest value and substr
    // still gives an empty string.
    ClientOptions()->SetBaseFolder(shell::FolderOf(LogDir.substr(0, LogDir.size() - 1)));
    ClientOptions()->SetDefaultEventManagerOptions();
    ClientOptions()->LoadFromRegistry();
    ClientOptions()->UpdatePages();
    MessageRouter.SetHandler(kRouterOptions, OptionsManager);

    SetSplashStatus("Updating event manager options...");
    ClientOptions()->SetDefaultEventManagerOptions();

    SetSplashStatus("Loading BRX modules...");
    // With a deferred start the module manager is left out here, and StartModules creates it
    // later. The Add menu is missing until then.
    if (!m_bModuleStartDeferred)
        CreateModuleManager(1);

    LoadBars();
    // These bars start hidden whatever the layout kept; one layout pass for
    // all the bars.
    for (const char* hidden : {kEventBar, kReportBar, kStatisticBar})
        m_mgr.GetPane(hidden).Hide();
    // LoadBars and the Hide calls above only change pane settings; this call moves the windows.
    m_mgr.Update();
    BindCommands();
    OnUpdateFrameTitle();
    Bind(wxEVT_CLOSE_WINDOW, &CMainFrame::OnClose, this);
    // The normal rectangle, kept while the window is neither maximised nor iconised.
    m_normalRect = GetRect();
    // Remembers the last ordinary rectangle for SavePlacement, which needs it when the program is
    // closed while maximised or iconised. Sizes reported before the window is shown are ignored.
    auto keep = [this](wxEvent& e) {
        if (!IsMaximized() && !IsIconized() && IsShown())
            m_normalRect = GetRect();
        // Skip lets the frame's own size and move handling go on; without it the bars and pages
        // would not follow the window.
        e.Skip();
    };
    Bind(wxEVT_SIZE, keep);
    Bind(wxEVT_MOVE, keep);
    return true;
}

// --- menus and bars ---

void CMainFrame::BuildMenus() {
    // Our own Window menu stands for the tabbed MDI frame's (not made).
    auto* bar = new wxMenuBar;
    auto* file = new wxMenu;
    file->Append(WxId(ID_FILE_OPEN), "&Open...\tCtrl+O");
    file->AppendSeparator();
    file->Append(WxId(ID_FILE_NEW), "&New Workspace...\tCtrl+N");
    file->Append(WxId(ID_CLOSE_WORKSPACE), "C&lose Workspace");
    file->AppendSeparator();
    file->Append(WxId(ID_FILE_SAVE), "&Save\tCtrl+S");
    file->Append(WxId(ID_FILE_SAVE_AS), "Save &As...");
    file->AppendSeparator();
    file->Append(WxId(ID_FILE_PRINT), "&Print...\tCtrl+P");
    file->Append(WxId(ID_FILE_PRINT_PREVIEW), "Print Pre&view");
    file->Append(WxId(ID_FILE_PRINT_SETUP), "P&rint Setup...");
    file->AppendSeparator();
    auto* recent = new wxMenu;
    recent->Append(WxId(ID_FILE_MRU_FILE1), "Recent File");
    file->AppendSubMenu(recent, "Recent &Files");
    file->AppendSeparator();
    file->Append(WxId(ID_APP_EXIT), "E&xit");
    bar->Append(file, "&File");

    auto* edit = new wxMenu;
    edit->Append(WxId(ID_EDIT_CUT), "Cu&t\tCtrl+X");
    edit->Append(WxId(ID_EDIT_COPY), "&Copy\tCtrl+C");
    edit->Append(WxId(ID_EDIT_PASTE), "&Paste\tCtrl+V");
    edit->Append(WxId(ID_EDIT_DELETE), "&Delete\tCtrl+Del");
    edit->AppendSeparator();
    // The item sends Find itself, as Ctrl+F and the toolbar button do.
    edit->Append(WxId(ID_EDIT_FIND), "&Find...\tCtrl+F");
    bar->Append(edit, "&Edit");

    auto* view = new wxMenu;
    // The ticks of this menu are not kept here. The wxEVT_UPDATE_UI handler in BindCommands sets
    // them from the bars' real state, so a bar closed by its own button also loses its tick.
    view->AppendCheckItem(WxId(ID_VIEW_STATUS_BAR), "&Status Bar");
    view->AppendSeparator();
    view->AppendCheckItem(WxId(ID_VIEW_EVENTS), "&Events");
    view->AppendCheckItem(WxId(ID_VIEW_REPORT_EVENTS), "&Report Events");
    view->AppendCheckItem(WxId(ID_VIEW_MODULES), "&Modules");
    view->AppendCheckItem(WxId(ID_VIEW_STATISTICS), "&Statistics");
    view->AppendCheckItem(WxId(ID_VIEW_WORKSPACE), "&Workspace\tAlt+0");
    view->AppendSeparator();
    view->AppendCheckItem(WxId(ID_VIEW_PROPERTY_VIEW), "Property &View");
    view->AppendCheckItem(WxId(ID_VIEW_PROPERTY_EDIT), "Property Edit Frame");
    bar->Append(view, "&View");

    // Tools takes index 3 here, after File, Edit and View. BuildModuleMenus inserts the Add menu
    // at that index and so pushes Tools to 4; a menu added before this one would put Add in
    // another place.
    auto* tools = new wxMenu;
    tools->Append(WxId(ID_TOOLS_DISCOVERY), "&Discovery Wizard...");
    tools->AppendSeparator();
    tools->Append(WxId(ID_TOOLS_CUSTOMIZE), "&Customize...");
    tools->Append(WxId(ID_TOOLS_LOCAL_PROPERTIES), "&Local Properties...");
    tools->AppendSeparator();
    tools->Append(WxId(ID_TOOLS_INSTALL_MODULE), "&Install Module...");
    tools->Append(WxId(ID_TOOLS_REMOVE_MODULE), "&Remove Module");
    tools->AppendSeparator();
    tools->Append(WxId(ID_TOOLS_ENGINE_CONNECTIONS), "Engine &Connections...");
    tools->Append(WxId(ID_TOOLS_ENGINE_PROPERTIES), "&Engine Properties...");
    bar->Append(tools, "&Tools");

    auto* window = new wxMenu;
    window->Append(WxId(ID_WINDOW_CLOSE), "&Close");
    window->Append(WxId(ID_WINDOW_CLOSE_ALL), "Close &All");
    bar->Append(window, "&Window");

    auto* help = new wxMenu;
    help->Append(WxId(ID_HELP_FINDER), "&Help Topics");
    help->AppendSeparator();
    auto* web = new wxMenu;
    auto* others = new wxMenu;
    // Splits the table by id. Five entries stay in this menu (32821, 32827, 32823, 32824 and
    // 32825), while 32826, 32822 and those from 32828 up go to the submenu. The order within each
    // menu is the table's order.
    for (const WebPage& p : kWebPages) {
        if (p.id == 32826 || p.id == 32822 || p.id >= 32828)
            continue;
        web->Append(WxId(p.id), p.text);
    }
    others->Append(WxId(32826), "&Products Page");
    others->AppendSeparator();
    for (const WebPage& p : kWebPages)
        if (p.id == 32822 || p.id >= 32828)
            others->Append(WxId(p.id), p.text);
    web->AppendSubMenu(others, "Others &Products Home Pages");
    help->AppendSubMenu(web, "HALVERN on the Web");
    help->AppendSeparator();
    help->Append(WxId(ID_APP_ABOUT), "&About Tarnview Dezo...");
    bar->Append(help, "&Help");
    SetMenuBar(bar);

    // Besides the keys shown in the menu texts, this table holds the older forms, such as
    // Shift+Del for Cut and Ctrl+Ins for Copy, and keys with no menu item here, such as Ctrl+Z and
    // F6. Each raises an ordinary menu event and so takes the same way through TryBefore as a
    // click.
    wxAcceleratorEntry keys[] = {
        {wxACCEL_ALT, '0', WxId(ID_VIEW_WORKSPACE)},
        {wxACCEL_CTRL, 'N', WxId(ID_FILE_NEW)},
        {wxACCEL_CTRL, 'O', WxId(ID_FILE_OPEN)},
        {wxACCEL_CTRL, 'S', WxId(ID_FILE_SAVE)},
        {wxACCEL_CTRL, 'P', WxId(ID_FILE_PRINT)},
        {wxACCEL_CTRL, 'X', WxId(ID_EDIT_CUT)},
        {wxACCEL_SHIFT, WXK_DELETE, WxId(ID_EDIT_CUT)},
        {wxACCEL_CTRL, 'C', WxId(ID_EDIT_COPY)},
        {wxACCEL_CTRL, WXK_INSERT, WxId(ID_EDIT_COPY)},
        {wxACCEL_CTRL, 'V', WxId(ID_EDIT_PASTE)},
        {wxACCEL_SHIFT, WXK_INSERT, WxId(ID_EDIT_PASTE)},
        {wxACCEL_CTRL, WXK_DELETE, WxId(ID_EDIT_DELETE)},
        {wxACCEL_CTRL, 'F', WxId(ID_EDIT_FIND)},
        {wxACCEL_CTRL, 'Z', WxId(ID_EDIT_UNDO)},
        {wxACCEL_ALT, WXK_BACK, WxId(ID_EDIT_UNDO)},
        {wxACCEL_NORMAL, WXK_F6, WxId(ID_NEXT_PANE)},
        {wxACCEL_SHIFT, WXK_F6, WxId(ID_PREV_PANE)},
    };
    SetAcceleratorTable(wxAcceleratorTable(WXSIZEOF(keys), keys));
}

// Makes one toolbar pane per table row. The pane names are also used by ApplyToolbarChoice, the
// Customize page and PaneNames, so renaming a bar means changing all of them.
void CMainFrame::BuildToolbars() {
    struct Bar {
        const char* name;
        const char* title;
        std::vector<int> buttons;
    };
    const Bar bars[] = {
        {"Standard",
         "Standard",
         {ID_FILE_NEW, ID_FILE_OPEN, ID_FILE_SAVE, 0, ID_FILE_PRINT, 0, ID_EDIT_CUT, ID_EDIT_COPY,
          ID_EDIT_PASTE, 0, ID_EDIT_FIND}},
        {"Graphics",
         "Graphics",
         {ID_GRAPH_LINE, ID_GRAPH_POLYLINE, ID_GRAPH_ELLIPSE, ID_GRAPH_IMAGE, ID_GRAPH_TEXT, 0,
          ID_GRAPH_TO_FRONT, ID_GRAPH_TO_BACK, ID_GRAPH_FORWARD, ID_GRAPH_BACKWARD}},
        {"ViewBar",
         "View",
         {ID_VIEW_WORKSPACE, ID_VIEW_EVENTS, ID_VIEW_REPORT_EVENTS, ID_VIEW_MODULES,
          ID_VIEW_STATISTICS, ID_VIEW_PROPERTY_VIEW, ID_VIEW_PROPERTY_EDIT}},
        {"ToolsBar",
         "Tools",
         {ID_TOOLS_DISCOVERY, 0, ID_TOOLS_INSTALL_MODULE, ID_TOOLS_REMOVE_MODULE, 0,
          ID_TOOLS_DESTROY_CONNECTION}},
    };
    // Buttons listed here stay pressed while their command is on; the others spring back. The
    // update handler sets a tick only on checkable tools.
    static const int kCheck[] = {ID_GRAPH_IMAGE,        ID_GRAPH_TEXT,        ID_GRAPH_LINE,
                                 ID_GRAPH_POLYLINE,     ID_GRAPH_ELLIPSE,     ID_VIEW_EVENTS,
                                 ID_VIEW_REPORT_EVENTS, ID_VIEW_MODULES,      ID_VIEW_STATISTICS,
                                 ID_VIEW_PROPERTY_VIEW, ID_VIEW_PROPERTY_EDIT};
    static const std::map<int, const char*> kTips = {
        {ID_FILE_NEW, "New Workspace"},
        {ID_FILE_OPEN, "Open"},
        {ID_FILE_SAVE, "Save"},
        {ID_FILE_PRINT, "Print"},
        {ID_EDIT_CUT, "Cut"},
        {ID_EDIT_COPY, "Copy"},
        {ID_EDIT_PASTE, "Paste"},
        {ID_EDIT_FIND, "Find"},
        {ID_GRAPH_LINE, "Line"},
        {ID_GRAPH_POLYLINE, "Polyline"},
        {ID_GRAPH_ELLIPSE, "Ellipse"},
        {ID_GRAPH_IMAGE, "Image"},
        {ID_GRAPH_TEXT, "Text"},
        {ID_GRAPH_TO_FRONT, "Bring to Front"},
        {ID_GRAPH_TO_BACK, "Send to Back"},
        {ID_GRAPH_FORWARD, "Bring Forward"},
        {ID_GRAPH_BACKWARD, "Send Backward"},
        {ID_VIEW_WORKSPACE, "Workspace"},
        {ID_VIEW_EVENTS, "Events"},
        {ID_VIEW_REPORT_EVENTS, "Report Events"},
        {ID_VIEW_MODULES, "Modules"},
        {ID_VIEW_STATISTICS, "Statistics"},
        {ID_VIEW_PROPERTY_VIEW, "Property View"},
        {ID_VIEW_PROPERTY_EDIT, "Property Edit Frame"},
        {ID_TOOLS_DISCOVERY, "Discovery Wizard"},
        {ID_TOOLS_INSTALL_MODULE, "Install Module"},
        {ID_TOOLS_REMOVE_MODULE, "Remove Module"},
        {ID_TOOLS_DESTROY_CONNECTION, "Destroy Connection"}};
    // Counts up through the bars so that all four share row 0 in table order, at positions 0 to 3.
    int position = 0;
    for (const Bar& b : bars) {
        auto* tb = new wxAuiToolBar(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    wxAUI_TB_DEFAULT_STYLE | wxAUI_TB_PLAIN_BACKGROUND);
        for (int id : b.buttons) {
            // Zero in a button list stands for a separator, not a command.
            if (id == 0) {
                tb->AddSeparator();
                continue;
            }
            const bool check =
                std::find(std::begin(kCheck), std::end(kCheck), id) != std::end(kCheck);
            const char* tip = kTips.count(id) ? kTips.at(id) : "";
            // The tip is stored twice, as the tool's label and as its short help.
            // ApplyToolbarChoice can clear the help to switch tips off and later restore it from
            // the label.
            tb->AddTool(WxId(id), tip, CommandIcon(id), tip, check ? wxITEM_CHECK : wxITEM_NORMAL);
        }
        // AddPane lays the tools out (it turns the toolbar's gripper on).
        m_mgr.AddPane(
            tb, wxAuiPaneInfo().Name(b.name).Caption(b.title).ToolbarPane().Top().Row(0).Position(
                    position++));
    }
}

// Creates the docked panes around the MDI area and keeps pointers to those the frame talks to
// later. The frame is the parent of them all and deletes them, so the pointers are not owning. The
// sizes given here are starting values that a saved layout may replace.
void CMainFrame::BuildBars() {
    auto* ws = m_pWorkspace = new CTvWorkspace(this, WxId(59137));
    m_pExplorer = ws->GetExplorerView();
    ConnectWorkspaceWindows(this);
    // Layer 1 lies outside layer 0, where the bottom bars are, so the workspace bar keeps its full
    // height and the bottom bars begin beside it.
    m_mgr.AddPane(ws, wxAuiPaneInfo()
                          .Name(kWorkspaceBar)
                          .Caption("Workspace")
                          .Left()
                          .Layer(1)
                          .BestSize(200, 300)
                          .MinSize(120, 100));
    m_pModuleTree =
        new wxTreeCtrl(this, WxId(59138), wxDefaultPosition, wxSize(300, 180),
                       wxTR_HAS_BUTTONS | wxTR_LINES_AT_ROOT | wxTR_HIDE_ROOT | wxBORDER_NONE);
    // The root is hidden by the tree's style but still needed: RefreshModuleTree hangs every
    // module under it and empties the tree by deleting its children.
    m_pModuleTree->AddRoot("Modules");
    m_mgr.AddPane(m_pModuleTree, wxAuiPaneInfo()
                                     .Name(kModuleBar)
                                     .Caption("Modules")
                                     .Bottom()
                                     .Row(1)
                                     .BestSize(300, 180)
                                     .MinSize(100, 80));
    m_pEventBar = new CEventBar(this);
    m_mgr.AddPane(m_pEventBar, wxAuiPaneInfo()
                                   .Name(kEventBar)
                                   .Caption("Events")
                                   .Bottom()
                                   .Row(1)
                                   .BestSize(300, 180)
                                   .Hide());
    const struct {
        const char* name;
        const char* caption;
        int id;
    } others[] = {{kReportBar, "Report Events", 59141}, {kStatisticBar, "Statistic", 59140}};
    for (const auto& o : others)
        m_mgr.AddPane(Placeholder(this, o.caption), wxAuiPaneInfo()
                                                        .Name(o.name)
                                                        .Caption(o.caption)
                                                        .Bottom()
                                                        .Row(1)
                                                        .BestSize(300, 180)
                                                        .Hide());
}

// For an unknown name wxAUI returns its shared null pane, whose IsOk is false, so the answer is
// simply not visible.
bool CMainFrame::IsBarVisible(const char* name) {
    wxAuiPaneInfo& p = m_mgr.GetPane(name);
    return p.IsOk() && p.IsShown();
}

// Shows or hides a bar by name. Setting the flag changes nothing on screen until the manager's
// Update.
void CMainFrame::ShowControlBar(const char* name, bool show, bool delay) {
    wxAuiPaneInfo& p = m_mgr.GetPane(name);
    // An unknown name yields a null pane shared by all failed lookups, which must not be written
    // to.
    if (!p.IsOk())
        return;
    p.Show(show);
    if (delay)
        CallAfter([this] {
            // The delayed layout runs from the event loop, by which time OnClose may have begun
            // taking the frame down.
            if (!m_bClosing)
                m_mgr.Update();
        });
    else
        m_mgr.Update();
}

// --- commands ---

void CMainFrame::BindCommands() {
    // Receives the commands that no view took in TryBefore. Skipping those RunCommand does not
    // know leaves them to other handlers.
    Bind(wxEVT_MENU, [this](wxCommandEvent& e) {
        if (!RunCommand(CommandOf(e.GetId())))
            e.Skip();
    });
    // The recent-file popup follows the list each time a menu opens.
    Bind(wxEVT_MENU_OPEN, [this](wxMenuEvent& e) {
        SyncRecentFileMenu(GetMenuBar(), Application().m_recentFiles);
        e.Skip();
    });
    Bind(wxEVT_UPDATE_UI, [this](wxUpdateUIEvent& e) {
        const int id = CommandOf(e.GetId());
        // Ids outside this range are not the program's commands. Left unskipped, they would reach
        // QueryCommand, which answers disabled for ids it does not know.
        if (id < 32700 || id > 60000)
            return e.Skip();
        // A window's own update (its id may look like a command's, as the
        // bars' do) is not a command's: it would disable the window.
        if (auto* w = dynamic_cast<wxWindow*>(e.GetEventObject());
            w != nullptr && w->GetId() == e.GetId())
            return e.Skip();
        if (AskFocusedWindow(e))
            return;
        const auto [enabled, checked] = QueryCommand(id);
        e.Enable(enabled);
        if (e.IsCheckable())
            e.Check(checked);
    });
}

// Sends the focused window an update event of its own and copies the answer into the frame's
// event. It returns true only when the view has decided, and otherwise the caller falls back on
// QueryCommand. Focus in another top-level window, such as a dialog, does not count.
bool CMainFrame::AskFocusedWindow(wxUpdateUIEvent& e) {
    // The focused view decides about its own commands first (Find, Print,
    // editing), as it takes them when they run.
    wxWindow* focus = wxWindow::FindFocus();
    if (m_bRouting || focus == nullptr || focus == this || wxGetTopLevelParent(focus) != this)
        return false;
    wxUpdateUIEvent ask(e.GetId());
    ask.SetEventObject(focus);
    ask.StopPropagation(); // only the view itself, never back to this frame
    // While the flag is set, this method and the routing in TryBefore stand aside, so a question
    // passed to a view cannot start another round.
    m_bRouting = true;
    focus->GetEventHandler()->ProcessEvent(ask);
    m_bRouting = false;
    // A view that never called Enable has no opinion on this command, so the frame must decide.
    if (!ask.GetSetEnabled())
        return false;
    e.Enable(ask.GetEnabled());
    if (ask.GetSetChecked() && e.IsCheckable())
        e.Check(ask.GetChecked());
    return true;
}

// Gives a command's state as a pair, enabled first and ticked second. It changes nothing and runs
// often, since wxWidgets asks for updates repeatedly while idle, so additions should stay cheap.
std::pair<bool, bool> CMainFrame::QueryCommand(int id) {
    const bool open = Application().IsWorkspaceOpen();
    const bool children = GetNotebook() != nullptr && GetNotebook()->GetPageCount() > 0;
    switch (id) {
    case ID_FILE_OPEN:
    case ID_FILE_NEW:
    case ID_APP_EXIT:
    case ID_TOOLS_CUSTOMIZE:
    case ID_TOOLS_LOCAL_PROPERTIES:
    case ID_VIEW_WORKSPACE:
    case ID_VIEW_MODULES:
    case ID_VIEW_STATUS_BAR:
        return {true, id == ID_VIEW_WORKSPACE    ? IsBarVisible(kWorkspaceBar)
                      : id == ID_VIEW_MODULES    ? IsBarVisible(kModuleBar)
                      : id == ID_VIEW_STATUS_BAR ? GetStatusBar() && GetStatusBar()->IsShown()
                                                 : false};
    case ID_FILE_SAVE:
        // The test of open comes first because m_pMapDoc is looked into only while a workspace is
        // open.
        return {open && Application().m_pMapDoc->IsModified(), false};
    case ID_FILE_SAVE_AS:
    case ID_CLOSE_WORKSPACE:
        return {open, false};
    case ID_VIEW_EVENTS:
        // Without an event viewer the command is disabled and shown unticked, even if the pane
        // itself is still visible.
        return {m_nEventViewers > 0, m_nEventViewers > 0 && IsBarVisible(kEventBar)};
    case ID_VIEW_EVENT_SOURCES:
        return {open, IsEventSourcesWindowShown()};
    case ID_VIEW_REPORT_EVENTS:
        return {m_nReportViewers > 0, m_nReportViewers > 0 && IsBarVisible(kReportBar)};
    case ID_VIEW_STATISTICS: {
        const bool on = IsRemoteWorkspace();
        return {on, on && IsBarVisible(kStatisticBar)};
    }
    case ID_WINDOW_CLOSE:
    case ID_WINDOW_CLOSE_ALL:
        return {children, false};
    case ID_TOOLS_ENGINE_PROPERTIES:
        return {IsRemoteWorkspace(), false};
    case ID_TOOLS_INSTALL_MODULE:
        return {Application().ReadOnlyOption() == 0, false};
    case ID_TOOLS_REMOVE_MODULE: {
        // A plug-in node of the module bar that is not in use.
        if (Application().ReadOnlyOption() != 0 || m_pModuleTree == nullptr)
            return {false, false};
        const wxTreeItemId sel = m_pModuleTree->GetSelection();
        if (!sel.IsOk())
            return {false, false};
        auto* node = dynamic_cast<CModuleNode*>(m_pModuleTree->GetItemData(sel));
        return {node != nullptr && CModuleMng::IsPlugInModule(node->m_id), false};
    }
    case ID_HELP_FINDER:
    case ID_MEMORY_INFO:
    case ID_APP_ABOUT:
    case ID_EVENT_VIEWERS_PROPERTIES:
        return {true, false};
    case ID_VIEW_PROPERTY_VIEW:
    case ID_VIEW_PROPERTY_EDIT:
        return QueryMapCommand(id);
    default:
        // A recent-file slot is enabled when the list reaches it. With two files, offsets 0 and 1
        // are enabled, while offset 2 fails the test 2 < 2.
        if (id >= ID_FILE_MRU_FILE1 && id <= kRecentFileLastCommand)
            return {id - ID_FILE_MRU_FILE1 < static_cast<int>(Application().m_recentFiles.size()),
                    false};
        if (id >= ID_WEB_FIRST && id <= ID_WEB_LAST)
            return {true, false};
        // Commands of windows that come later stay disabled meanwhile.
        return {false, false};
    }
}

// Carries out a command and tells whether it was recognised, not whether it had an effect: showing
// events without a viewer does nothing yet returns true. Only false lets the menu event travel on.
bool CMainFrame::RunCommand(int id) {
    switch (id) {
    case ID_VIEW_PROPERTY_VIEW:
    case ID_VIEW_PROPERTY_EDIT:
        return RunMapCommand(id);
    case ID_FILE_MRU_FILE1:
    case ID_FILE_MRU_FILE1 + 1:
    case ID_FILE_MRU_FILE1 + 2:
    case ID_FILE_MRU_FILE1 + 3:
        // The offset from the first id is the index in the recent list, so ID_FILE_MRU_FILE1 + 2
        // opens the third file.
        Application().OnOpenRecentFile(id - ID_FILE_MRU_FILE1);
        return true;
    case ID_APP_EXIT:
        // Close raises the close event, so Exit goes through OnClose like the window's own button
        // and can be refused there.
        Close();
        return true;
    case ID_FILE_OPEN: {
        wxFileDialog dlg(this, "Open", wxString::FromUTF8(Application().m_strWorkingDir), "",
                         "Tarnview Workspace Files (*.tmw)|*.tmw;*.TMW|Tarnview Event Log Files "
                         "(*.tlg)|*.tlg|All Files (*)|*",
                         wxFD_OPEN | wxFD_FILE_MUST_EXIST);
        if (dlg.ShowModal() == wxID_OK)
            Application().OpenDocumentFile(dlg.GetPath().utf8_string());
        OnUpdateFrameTitle(true);
        return true;
    }
    case ID_FILE_SAVE:
        Application().OnFileSave();
        return true;
    case ID_FILE_NEW:
        RunFileNew(this);
        return true;
    case ID_FILE_SAVE_AS:
        RunFileSaveAs(this);
        return true;
    case ID_CLOSE_WORKSPACE:
        Application().CloseWorkspace(false);
        return true;
    case ID_VIEW_STATUS_BAR:
        GetStatusBar()->Show(!GetStatusBar()->IsShown());
        // Hiding or showing the status bar does not resize the frame, so a size event is sent to
        // make it lay out its contents again.
        SendSizeEvent();
        return true;
    case ID_VIEW_WORKSPACE:
        ShowControlBar(kWorkspaceBar, !IsBarVisible(kWorkspaceBar), true);
        return true;
    case ID_VIEW_MODULES:
        ShowControlBar(kModuleBar, !IsBarVisible(kModuleBar), true);
        return true;
    case ID_VIEW_STATISTICS:
        // Asks again whether a remote workspace is linked, so a command that arrives without one
        // is swallowed and the bar stays as it was.
        if (QueryCommand(id).first)
            ShowControlBar(kStatisticBar, !IsBarVisible(kStatisticBar), true);
        return true;
    case ID_VIEW_EVENTS:
        if (m_nEventViewers > 0)
            ShowControlBar(kEventBar, !IsBarVisible(kEventBar), false);
        return true;
    case ID_VIEW_EVENT_SOURCES:
        RunEventSourcesCommand();
        return true;
    case ID_VIEW_REPORT_EVENTS:
        if (m_nReportViewers > 0)
            ShowControlBar(kReportBar, !IsBarVisible(kReportBar), false);
        return true;
    case ID_WINDOW_CLOSE:
        CloseChildren(false);
        return true;
    case ID_WINDOW_CLOSE_ALL:
        CloseChildren(true);
        return true;
    case ID_TOOLS_LOCAL_PROPERTIES:
        ShowProperties(true);
        return true;
    case ID_TOOLS_ENGINE_PROPERTIES:
        ShowProperties(false);
        return true;
    case ID_TOOLS_INSTALL_MODULE:
        InstallModule();
        return true;
    case ID_TOOLS_REMOVE_MODULE: {
        const wxTreeItemId sel = m_pModuleTree ? m_pModuleTree->GetSelection() : wxTreeItemId();
        if (sel.IsOk())
            if (auto* node = dynamic_cast<CModuleNode*>(m_pModuleTree->GetItemData(sel)))
                RemoveModule(static_cast<plat::WORD>(node->m_id));
        return true;
    }
    case ID_TOOLS_CUSTOMIZE: {
        CToolbarPage page; // outlives the sheet, which detaches it
        CPropertiesDlg sheet("Customize", this);
        // The page gets a copy of the present state. Nothing the user changes on it touches the
        // frame until m_apply is called.
        for (const char* n : {"Standard", "Graphics", "ViewBar", "ToolsBar"}) {
            wxAuiPaneInfo& p = m_mgr.GetPane(n);
            page.m_toolbars.push_back({n, p.caption.utf8_string(), p.IsShown()});
        }
        page.m_bToolTips = m_bToolTips;
        page.m_bCoolLook = m_bCoolLook;
        // Takes over the page's choices. All the panes get their flag first and one Update at the
        // end lays them out together, which avoids a separate layout for each bar.
        page.m_apply = [this](const CToolbarPage& pg) {
            for (const ToolbarChoice& t : pg.m_toolbars)
                m_mgr.GetPane(t.name).Show(t.shown);
            m_bToolTips = pg.m_bToolTips;
            m_bCoolLook = pg.m_bCoolLook;
            ApplyToolbarChoice(m_bToolTips != 0);
            m_mgr.Update();
        };
        sheet.AddPage(&page);
        sheet.DoModal();
        return true;
    }
    case ID_MEMORY_INFO:
        ShowMemoryInfo(this);
        return true;
    case ID_EVENT_VIEWERS_PROPERTIES:
        ShowEventViewersProperties(this, m_pEventBar);
        return true;
    case ID_APP_ABOUT: {
        CAboutDlg about(this);
        about.DoModal();
        return true;
    }
    case ID_HELP_FINDER:
        // Help comes as pages of the program's web site.
        ShellOpen("https://www.halvern.example/tarnview/help/");
        return true;
    default:
        for (const WebPage& p : kWebPages)
            if (p.id == id) {
                ShellOpen(p.url);
                return true;
            }
        return false;
    }
}

// Switches the tool tips of the four toolbars on or off. The text is taken from each tool's label,
// which BuildToolbars set to the same words, so turning tips off loses nothing.
void CMainFrame::ApplyToolbarChoice(bool toolTips) {
    for (const char* n : {"Standard", "Graphics", "ViewBar", "ToolsBar"})
        if (auto* tb = wxDynamicCast(m_mgr.GetPane(n).window, wxAuiToolBar))
            for (size_t i = 0; i < tb->GetToolCount(); ++i)
                if (wxAuiToolBarItem* item = tb->FindToolByIndex(static_cast<int>(i)))
                    item->SetShortHelp(toolTips ? item->GetLabel() : wxString());
}

// Closes the active page or all pages. The windows are collected first because closing one removes
// it from the notebook and would shift the indexes of a running loop. Pages A, B and C are closed
// as C, B, A.
void CMainFrame::CloseChildren(bool all) {
    wxAuiNotebook* nb = GetNotebook();
    if (nb == nullptr || nb->GetPageCount() == 0)
        return;
    std::vector<wxWindow*> order;
    if (!all) {
        if (wxWindow* active = GetActiveChild())
            order.push_back(active);
    } else {
        for (size_t i = 0; i < nb->GetPageCount(); ++i)
            order.push_back(nb->GetPage(i));
    }
    // From the last collected to the first; each closes after this command.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        // By the time the deferred call runs the page may be gone, for instance through the
        // closing of an earlier one. The weak reference then reads null and the call does nothing.
        wxWeakRef<wxWindow> w(*it);
        CallAfter([w] {
            if (w.get() != nullptr)
                w->Close();
        });
    }
}

bool CMainFrame::TryBefore(wxEvent& event) {
    // Commands go first to the view that has the keyboard focus.
    if (!m_bClosing && !m_bRouting && event.GetEventType() == wxEVT_MENU &&
        m_pExplorer != nullptr && m_pExplorer->HasFocusFlag()) {
        // The view may let the command travel up to its parents and so back to this frame. The
        // flag keeps it from being sent to the view again, and is cleared as soon as the view
        // returns.
        m_bRouting = true;
        const bool handled = m_pExplorer->RouteCommand(static_cast<wxCommandEvent&>(event));
        m_bRouting = false;
        if (handled)
            return true;
    }
    // Label editing counts as well as focus, so that editing commands such as Copy and Paste go to
    // the workspace bar while a name is typed in its tree.
    if (!m_bClosing && !m_bRouting && event.GetEventType() == wxEVT_MENU &&
        m_pWorkspace != nullptr &&
        (m_pWorkspace->GetAllMapView()->HasFocusFlag() ||
         m_pWorkspace->GetAllMapView()->IsEditingLabel())) {
        m_bRouting = true;
        const bool handled = m_pWorkspace->RouteCommand(static_cast<wxCommandEvent&>(event));
        m_bRouting = false;
        if (handled)
            return true;
    }
    if (!m_bClosing && !m_bRouting && event.GetEventType() == wxEVT_MENU &&
        RouteEventViewCommand(static_cast<wxCommandEvent&>(event)))
        return true;
    // Reached by commands that no view handled and by all other events; the base class and then
    // the frame's bound handlers get them as usual.
    return wxAuiMDIParentFrame::TryBefore(event);
}

// --- modules ---

int CMainFrame::CreateModuleManager(int load) {
    // Creation and loading are separate steps. The manager and its built-in modules are made when
    // there is none yet, while the registry is read on each call with a non-zero load. The menus
    // are rebuilt either way.
    if (ModuleManager == nullptr) {
        ModuleManager = new CModuleMng;
        MessageRouter.SetHandler(kRouterModules, ModuleManager);
        ModuleManager->Initialize(&MessageRouter);
        // Static, so the resource table is registered once per process even when the manager is
        // destroyed and made again.
        static plat::HMODULE resources = plat::RegisterModuleResources(GetEngineResourceTable());
        ModuleManager->AddBuiltInModules(resources);
    }
    if (load) {
        ModuleManager->LoadFromRegistry();
        // A folder read from the registry wins; the application's module folder is the fallback
        // for a first start.
        if (ModuleManager->GetWorkingFolder().empty())
            ModuleManager->SetWorkingFolder(Application().m_strModuleDir);
    }
    BuildModuleMenus();
    return 1;
}

void CMainFrame::StartModules() {
    if (!m_bModuleStartDeferred || m_bClosing)
        return;
    // Cleared before the work starts, so that another call finds nothing left to do.
    m_bModuleStartDeferred = false;
    CreateModuleManager(1);
}

int CMainFrame::DestroyModuleManager(int save) {
    return DestroyClientModuleManager(save);
}

// Sends an error text to the frame from any thread. On success the string belongs to the message:
// OnWorkerMessage deletes it after receipt, or DestroyMessageWindow if it is still queued. If
// posting fails, the string is freed here and the caller gets false.
bool PostModulesError(plat::HWND frame, const std::string& text) {
    auto owned = std::make_unique<std::string>(text);
    if (!plat::PostMessage(frame, WM_MODULES_LOADED, 4, reinterpret_cast<LPARAM>(owned.get())))
        return false;
    // Released only after the post succeeded; earlier the string would leak on failure, and
    // without the release it would be freed twice.
    owned.release();
    return true;
}

// Takes the module manager down, doing nothing when there is none. It needs no frame, as it works
// on the global pointer alone.
int DestroyClientModuleManager(int save) {
    if (ModuleManager == nullptr)
        return 1;
    // Saving comes before RemoveAllModules, since afterwards there would be no loaded modules left
    // to write down.
    if (save)
        ModuleManager->SaveToRegistry();
    ModuleManager->RemoveAllModules();
    ModuleManager->FreeBuiltInModules();
    ModuleManager->Shutdown();
    // The router drops the pointer before the manager is deleted, so no message can be routed to a
    // freed object.
    MessageRouter.SetHandler(kRouterModules, nullptr);
    delete ModuleManager;
    ModuleManager = nullptr;
    return 1;
}

// Rebuilds the module bar from the manager. The old rows go first, even when no manager exists, so
// the tree is then left empty. Module rows carry their id and the rows below them show the
// module's items.
void CMainFrame::RefreshModuleTree() {
    if (m_pModuleTree == nullptr)
        return;
    m_pModuleTree->DeleteChildren(m_pModuleTree->GetRootItem());
    if (ModuleManager == nullptr)
        return;
    // The first built-in module, then every plug-in in table order.
    std::vector<CProperty*> modules;
    if (CProperty* d = ModuleManager->GetBuiltInDescription(512))
        modules.push_back(d);
    for (plat::DWORD i = 0; CProperty* d = ModuleManager->GetModuleDescription(i); ++i)
        modules.push_back(d);
    for (CProperty* d : modules) {
        plat::DWORD id;
        std::string name;
        std::vector<std::string> items;
        {
            // Names and items are copied under the engine lock and the tree is filled after its
            // release. Tree calls can run other event handlers, which should not happen while
            // worker threads wait for the lock.
            plat::CriticalSectionLock lock(&EngineLock);
            id = GetModuleId(d);
            name = GetModuleName(d);
            for (plat::DWORD k = 0; CProperty* item = GetModuleItem(d, k); ++k)
                items.push_back(GetItemName(item));
        }
        const wxTreeItemId node = m_pModuleTree->AppendItem(
            m_pModuleTree->GetRootItem(), wxString::FromUTF8(name), -1, -1, new CModuleNode(id));
        for (const std::string& it : items)
            m_pModuleTree->AppendItem(node, wxString::FromUTF8(it));
        m_pModuleTree->Expand(node);
    }
}

// Brings everything that depends on the set of modules up to date: the module bar, the component
// commands and the Add menu. Call it after each load or removal. It returns FALSE without a menu
// bar, but the tree and the commands have been renewed by then.
int CMainFrame::BuildModuleMenus() {
    RefreshModuleTree();
    std::vector<shell::ModuleInfo> plugIns;
    shell::ModuleInfo builtIn;
    bool hasBuiltIn = false;
    if (ModuleManager != nullptr) {
        // Turns an engine description into plain copied data under the lock, so the menu builder
        // below can work without it.
        auto info = [](CProperty* d) {
            shell::ModuleInfo m;
            plat::CriticalSectionLock lock(&EngineLock);
            m.id = GetModuleId(d);
            m.name = GetModuleName(d);
            for (plat::DWORD k = 0; CProperty* item = GetModuleItem(d, k); ++k)
                m.items.push_back(GetItemName(item));
            return m;
        };
        if (CProperty* d = ModuleManager->GetBuiltInDescription(512)) {
            builtIn = info(d);
            hasBuiltIn = true;
        }
        for (plat::DWORD i = 0; CProperty* d = ModuleManager->GetModuleDescription(i); ++i)
            plugIns.push_back(info(d));
    }
    m_moduleMenus = shell::BuildModuleMenus(hasBuiltIn ? &builtIn : nullptr, plugIns);
    // Taken from the same result as the Add menu below, so that command ids and menu items change
    // together.
    ComponentCommands = m_moduleMenus.components;
    wxMenuBar* bar = GetMenuBar();
    if (bar == nullptr)
        return FALSE;
    // The label is compared with its ampersand, as GetMenuLabel returns it. On the first run index
    // 3 holds Tools and nothing is removed; later it holds the old Add menu. Remove hands the menu
    // back to the caller, hence the delete.
    if (bar->GetMenuCount() > 3 && bar->GetMenuLabel(3) == "&Add")
        delete bar->Remove(3);
    bar->Insert(3, BuildAddMenu(), "&Add");
    ++m_nModuleMenuBuilds;
    return TRUE;
}

// Turns the tree of menu entries into wxMenu objects. The caller owns the result until it is
// inserted in the menu bar, which then deletes it with its submenus.
wxMenu* CMainFrame::BuildAddMenu() {
    // A std::function rather than auto, because the lambda must call itself by name to fill
    // submenus of whatever depth.
    std::function<void(wxMenu*, const std::vector<shell::MenuEntry>&)> fill =
        [&](wxMenu* menu, const std::vector<shell::MenuEntry>& entries) {
            for (const shell::MenuEntry& e : entries) {
                if (e.kind == shell::MenuEntry::Separator)
                    menu->AppendSeparator();
                else if (e.kind == shell::MenuEntry::Item)
                    menu->Append(WxId(e.id), wxString::FromUTF8(e.text));
                else {
                    auto* sub = new wxMenu;
                    fill(sub, e.children);
                    menu->AppendSubMenu(sub, wxString::FromUTF8(e.text));
                }
            }
        };
    auto* menu = new wxMenu;
    fill(menu, m_moduleMenus.addMenu);
    return menu;
}

int CMainFrame::InstallModule() {
    CInstallModuleDlg dlg(this, ModuleManager ? ModuleManager->GetWorkingFolder() : std::string());
    if (dlg.ShowModal() != wxID_OK || dlg.m_strPath.empty())
        return FALSE;
    // The folder is kept before the module is loaded, so the next dialog opens there even if this
    // load fails.
    if (ModuleManager != nullptr)
        ModuleManager->SetWorkingFolder(dlg.m_strFolder);
    return InstallModulePath(dlg.m_strPath, dlg.m_bOwnThread);
}

int CMainFrame::InstallModulePath(const std::string& path, int ownThread) {
    if (ModuleManager == nullptr)
        return FALSE;
    plat::WORD number = 0;
    if (!ModuleManager->LoadModule(path.c_str(), &number, ownThread)) {
        std::string text;
        ModuleManager->GetLastErrorText(&text, 1);
        const std::string message = "Cannot install the module " + path + ".\n" + text;
        // When this hook is set it receives the text in place of a message box, so no modal window
        // holds up the caller.
        if (m_onErrorBox)
            m_onErrorBox(message);
        else
            wxMessageBox(wxString::FromUTF8(message), "Install Module", wxOK | wxICON_ERROR, this);
        return FALSE;
    }
    if (IsRemoteWorkspace())
        return FALSE;
    wxBusyCursor wait;
    SetStatusText("Updating modules info...");
    BuildModuleMenus();
    SetStatusText("Ready");
    return TRUE;
}

// Unloads a module by id and, when the manager agrees, rebuilds the tree and the Add menu, which
// would otherwise go on offering its components. On refusal the display stays as it was.
int CMainFrame::RemoveModule(plat::WORD moduleId) {
    if (ModuleManager == nullptr || !ModuleManager->RemoveModule(moduleId))
        return FALSE;
    wxBusyCursor wait;
    SetStatusText("Updating modules info...");
    BuildModuleMenus();
    SetStatusText("Ready");
    return TRUE;
}

// Shows one of three sheets. Locally without a remote link it is "Properties" with the general,
// map and viewers pages, plus the event page while a workspace is open. Locally with a link it is
// "Local Properties" with the general page alone. For the engine it is "Engine Properties" with
// the engine's general, map and event pages, and it needs an open workspace.
void CMainFrame::ShowProperties(bool local) {
    if (OptionsManager == nullptr)
        return;
    const bool open = Application().IsWorkspaceOpen();
    const bool remote = IsRemoteWorkspace();
    if (!local && !open)
        return;
    wxString caption = !local ? "Engine Properties" : remote ? "Local Properties" : "Properties";
    // Made before the sheet: the sheet lets go of its pages when it goes.
    CEventViewersPage viewers(m_pEventBar);
    CPropertiesDlg sheet(caption, this);
    if (local) {
        ClientOptions()->UpdateGeneralPage();
        sheet.AddPage(&ClientOptions()->m_generalPage);
    } else {
        ClientOptions()->UpdateEngineGeneralPage();
        sheet.AddPage(&ClientOptions()->m_engineGeneralPage);
    }
    if (!(local && remote)) {
        ClientOptions()->UpdateMapPage();
        sheet.AddPage(&ClientOptions()->m_mapPage);
    }
    // The event log's page: the local event manager's, or the engine's.
    if (!local || (open && !remote)) {
        ClientOptions()->UpdateEventMngPage();
        sheet.AddPage(&ClientOptions()->m_eventMngPage);
    }
    if (local && !remote && m_pEventBar != nullptr)
        sheet.AddPage(&viewers);
    // With the read-only option set, the engine's sheet can be looked at and closed only; local
    // sheets are not affected.
    if (!local)
        sheet.m_bCloseOnly = Application().ReadOnlyOption() != 0;
    sheet.DoModal();
}

// --- worker messages ---

LRESULT CMainFrame::OnWorkerMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    // This id is known only at run time and so cannot be a case label in the switch below.
    if (msg == g_clientSockMessage) {
        OnConnectionState(static_cast<int>(wParam));
        return 0;
    }
    switch (msg) {
    case WM_OBJECT_STATUS:
        OnMapObjectStatus(static_cast<plat::WORD>(wParam), static_cast<plat::DWORD>(lParam));
        return 0;
    case WM_OBJECT_WINDOW:
        OnMapObjectWindow(static_cast<plat::WORD>(wParam), static_cast<plat::DWORD>(lParam));
        return 0;
    case WM_REMOTE_OBJECT_EVENT:
        // Only while a workspace is open; the map views come with it.
        return 0;
    case WM_MAP_QUEUE:
        // The message is just a wake-up without data; the service takes the work from its own
        // queue. With no workspace open the pointer is null, the cast yields null and the message
        // is dropped.
        if (auto* w = dynamic_cast<CShellWorkspace*>(Application().m_pMapDoc.get()))
            if (w->Service() != nullptr)
                w->Service()->ProcessQueuedMessages();
        return 0;
    case WM_MODULES_LOADED:
        // wParam tells what happened: 0 asks for the menus to be rebuilt, and 4 brings an error
        // text in lParam. Other values are ignored.
        if (wParam == 0) {
            BuildModuleMenus();
        } else if (wParam == 4) {
            // Takes back ownership of the string that PostModulesError released, so it is freed
            // however this block ends. A null lParam shows as an empty message.
            std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(lParam));
            // The progress dialog has disabled the frame, so it must go before a message box is
            // opened with the frame as its parent.
            EndTransactionProgress();
            const std::string message = text ? *text : std::string();
            if (m_onErrorBox)
                m_onErrorBox(message);
            else
                wxMessageBox(wxString::FromUTF8(message), "Tarnview Dezo", wxOK | wxICON_ERROR,
                             this);
        }
        return 0;
    case WM_TRANSACTION_CANCEL:
        EndTransactionProgress();
        // The close runs after this message, never inside a caller's pump.
        CallAfter([] { Application().CloseWorkspace(false); });
        return 0;
    case WM_OPTIONS_CHANGED:
        if (OptionsManager != nullptr)
            ClientOptions()->OnOptionsChanged(static_cast<unsigned>(wParam));
        return 0;
    default:
        return 0;
    }
}

// Follows the states of the engine connection. States 7 to 13 put their text in the progress
// dialog, 4, 7 and 13 also renew the title, and 14 closes the dialog. The dialog is never opened
// from here, and without one the texts go nowhere.
void CMainFrame::OnConnectionState(int state) {
    switch (state) {
    case 2:
    case 3:
    case 5:
    case 6:
        // Failures matter only to a linked remote workspace.
        if (!IsRemoteWorkspace())
            return;
        return;
    case 4:
        OnUpdateFrameTitle();
        return;
    case 7:
    case 13:
        SetTransactionText(shell::StateProgressText(state), 0, false);
        OnUpdateFrameTitle();
        return;
    case 8:
    case 9:
    case 10:
    case 11:
    case 12:
        SetTransactionText(shell::StateProgressText(state), 0, false);
        return;
    case 14:
        EndTransactionProgress();
        return;
    default:
        return;
    }
}

// Collects the facts for the title and leaves the wording to BuildTitle. The document is asked for
// its name and state only while a workspace is open. The argument has no effect.
void CMainFrame::OnUpdateFrameTitle(bool) {
    shell::TitleInput in;
    in.workspaceOpen = Application().IsWorkspaceOpen();
    if (in.workspaceOpen) {
        in.workspaceName = Application().m_pMapDoc->GetWorkspaceName();
        in.modified = Application().m_pMapDoc->IsModified();
    }
    in.remoteLinked = IsRemoteWorkspace();
    in.engineName = EngineName();
    SetTitle(wxString::FromUTF8(shell::BuildTitle(in)));
}

// --- status bar ---

void CMainFrame::SetStatusText(const std::string& text) {
    wxStatusBar* bar = GetStatusBar();
    if (bar == nullptr)
        return;
    bar->SetStatusText(wxString::FromUTF8(text), 0);
    // Repaints at once, so that a text such as "Updating modules info..." is seen before the
    // caller goes on with work that keeps the event loop waiting.
    bar->Update();
}

// The status bar draws its size grip inside the last pane.
static int SizeGripWidth(wxStatusBar* bar) {
    // The grip is taken to be a square as high as the bar, so the height serves as its width;
    // without a grip nothing is added.
    return bar->HasFlag(wxSTB_SIZEGRIP) ? bar->GetClientSize().y : 0;
}

int CMainFrame::GetTextWidth(wxWindow* window, const std::string& text) {
    return window->GetTextExtent(wxString::FromUTF8(text)).x;
}

void CMainFrame::SetMapStatus(int x, int y, int controls, int total) {
    wxStatusBar* bar = GetStatusBar();
    if (bar == nullptr)
        return;
    // m_nStatusMode records which pane layout is in place: 0 for a single pane, 1 for the map, 2
    // for the tree and 4 for event counts. The panes are set up only on a change of mode, so
    // frequent position updates just replace texts.
    if (m_nStatusMode != 1) {
        m_nStatusMode = 1;
        const int a = GetTextWidth(bar, shell::kMapPaneSample) + 12;
        const int b = GetTextWidth(bar, shell::kCountPaneSample) + 12;
        // The last pane also holds the size grip.
        const int widths[] = {-1, a, b, b + SizeGripWidth(bar)};
        bar->SetFieldsCount(4, widths);
    }
    const auto t = shell::FormatMapStatus(x, y, controls, total);
    // Pane 0 belongs to SetStatusText, so text 0 goes to pane 1 and text 2 to pane 3.
    for (int i = 0; i < 3; ++i)
        bar->SetStatusText(wxString::FromUTF8(t[i]), i + 1);
}

void CMainFrame::SetTreeStatus(int count) {
    wxStatusBar* bar = GetStatusBar();
    if (bar == nullptr)
        return;
    // Switches to two panes when another view had the bar before; later calls only replace the
    // count.
    if (m_nStatusMode != 2) {
        m_nStatusMode = 2;
        const int widths[] = {-1,
                              GetTextWidth(bar, shell::kCountPaneSample) + 12 + SizeGripWidth(bar)};
        bar->SetFieldsCount(2, widths);
    }
    bar->SetStatusText(wxString::FromUTF8(shell::FormatTreeStatus(count)), 1);
}

void CMainFrame::SetEventCounts(int total, int critical) {
    wxStatusBar* bar = GetStatusBar();
    if (bar == nullptr)
        return;
    const auto t = shell::FormatEventCounts(total, critical);
    // Measured from the actual texts, not a sample, so the widths are worked out on each call and
    // the panes grow with the counts.
    const int widths[] = {-1, GetTextWidth(bar, t[0]) + 12,
                          GetTextWidth(bar, t[1]) + 12 + SizeGripWidth(bar)};
    if (m_nStatusMode != 4) {
        m_nStatusMode = 4;
        bar->SetFieldsCount(3, widths);
    } else {
        bar->SetStatusWidths(3, widths);
    }
    bar->SetStatusText(wxString::FromUTF8(t[0]), 1);
    bar->SetStatusText(wxString::FromUTF8(t[1]), 2);
}

// Returns to a single pane and keeps its text. Mode 0 makes the next map, tree or event call set
// up its own panes again.
void CMainFrame::ResetStatusPanes() {
    wxStatusBar* bar = GetStatusBar();
    if (bar == nullptr)
        return;
    const wxString kept = bar->GetStatusText(0);
    m_nStatusMode = 0;
    bar->SetFieldsCount(1);
    bar->SetStatusText(kept, 0);
}

// Places a gauge over the status bar beside its label. The panes are merged first so that they do
// not cut through it, and a gauge left from an earlier call is reused and set back to zero.
int CMainFrame::ShowProgress(const std::string& label, int low, int high) {
    ResetStatusPanes();
    wxStatusBar* bar = GetStatusBar();
    if (bar == nullptr)
        return 1;
    const wxSize cs = bar->GetClientSize();
    const shell::Rect r =
        shell::ProgressRect({0, 0, cs.x, cs.y}, GetTextWidth(bar, label), !label.empty());
    if (m_pProgress == nullptr)
        m_pProgress = new wxGauge(bar, 1, 100, wxDefaultPosition, wxDefaultSize,
                                  wxGA_HORIZONTAL | wxGA_SMOOTH);
    m_pProgress->SetSize(r.left, r.top, r.Width(), r.Height());
    // Only the low 16 bits of the limits count. From 10 to 60 the range is 50, and SetProgress(35)
    // then sets 25. Equal or reversed limits give a range of 1, since a gauge needs a positive
    // one.
    m_pProgress->SetRange(std::max(1, (high & 0xFFFF) - (low & 0xFFFF)));
    m_pProgress->SetValue(0);
    m_pProgress->Show();
    m_pProgress->Update();
    m_progressLow = low & 0xFFFF;
    SetStatusText(label);
    return 1;
}

void CMainFrame::SetProgress(int pos) {
    if (m_pProgress == nullptr)
        return;
    // Positions outside the limits stop at the ends: with low 10 and range 50, a position of 5
    // shows 0 and 90 shows 50.
    m_pProgress->SetValue(std::clamp(pos - m_progressLow, 0, m_pProgress->GetRange()));
    m_pProgress->Update();
}

// Removes the gauge and clears the pointer, so that the next ShowProgress makes a new one. The
// single pane is restored even when no gauge was shown.
void CMainFrame::HideProgress() {
    if (m_pProgress != nullptr) {
        m_pProgress->Hide();
        m_pProgress->Destroy();
        m_pProgress = nullptr;
        if (GetStatusBar())
            GetStatusBar()->Refresh();
    }
    ResetStatusPanes();
}

// --- transaction progress ---

int CMainFrame::ShowTransactionProgress(const std::string& caption, const std::string& text,
                                        plat::HWND notify) {
    // A dialog already open is left as it is, with its caption, text and notify window; the new
    // arguments are dropped.
    if (m_pTransaction != nullptr)
        return 1;
    m_hNotifyWnd = notify;
    m_pTransaction = new wxDialog(this, 218, wxString::FromUTF8(caption));
    auto* s = new wxBoxSizer(wxVERTICAL);
    m_pTransactionText = new wxStaticText(m_pTransaction, wxID_ANY, wxEmptyString,
                                          wxDefaultPosition, wxSize(380, 48));
    s->Add(m_pTransactionText, 1, wxEXPAND | wxALL, 12);
    m_pTransactionButton = new wxButton(m_pTransaction, wxID_CANCEL, "&Disconnect");
    s->Add(m_pTransactionButton, 0, wxALIGN_CENTER | wxBOTTOM, 12);
    m_pTransaction->SetSizerAndFit(s);
    // The button asks the frame to cancel (1030), as the engine link expects.
    m_pTransactionButton->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) {
        plat::PostMessage(m_hWnd, WM_TRANSACTION_CANCEL, 0, 0);
    });
    // The handler neither skips the event nor destroys the dialog, so it stays until the posted
    // message reaches OnWorkerMessage, which removes it and closes the workspace.
    m_pTransaction->Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        plat::PostMessage(m_hWnd, WM_TRANSACTION_CANCEL, 0, 0);
    });
    m_pTransaction->Centre();
    m_pTransaction->Show();
    // Makes the dialog act as a modal one without a nested event loop, so the caller can go on.
    // EndTransactionProgress must follow, or the frame stays disabled.
    Disable();
    m_pTransaction->Enable();
    SetTransactionText(text, 0, false);
    return 1;
}

// Changes the dialog's text, or does nothing when no dialog is open. The second argument is
// ignored.
int CMainFrame::SetTransactionText(const std::string& text, int, bool closeButton) {
    if (m_pTransaction == nullptr)
        return 1;
    m_pTransactionText->SetLabel(wxString::FromUTF8(text));
    // Only the label changes; the button still posts the same cancel message.
    if (closeButton)
        m_pTransactionButton->SetLabel("Close");
    // Only the dialog repaints: no messages are dispatched under the caller.
    m_pTransaction->Update();
    return 1;
}

std::string CMainFrame::GetTransactionText() const {
    return m_pTransactionText != nullptr && m_pTransaction != nullptr
               ? m_pTransactionText->GetLabel().utf8_string()
               : std::string();
}

// Closes the dialog and frees the frame again. It may be called at any time, as it returns at once
// when no dialog is open.
int CMainFrame::EndTransactionProgress() {
    if (m_pTransaction == nullptr)
        return 1;
    // The frame is enabled before the dialog goes, so that it can take the activation back.
    Enable();
    m_pTransaction->Destroy();
    // wxWidgets may put off deleting a dialog until the event loop is idle. Clearing the pointers
    // now keeps later calls from using one that is about to vanish.
    m_pTransaction = nullptr;
    m_pTransactionText = nullptr;
    m_pTransactionButton = nullptr;
    return 1;
}

// --- layout in the settings ---

void CMainFrame::SaveBars() {
    // wxAUI writes all panes with their names, places and visibility into one string, which
    // LoadBars gives back to it.
    RegistrySettings.WriteString("Bars", "Perspective", m_mgr.SavePerspective().utf8_str());
    RegistrySettings.WriteDword("Bars-ToolBarManager", "ToolTips", m_bToolTips);
    RegistrySettings.WriteDword("Bars-ToolBarManager", "CoolLook", m_bCoolLook);
    RegistrySettings.WriteDword("Bars-ToolBarManager", "LargeButtons", 0);
}

void CMainFrame::LoadBars() {
    // A missing or unsound layout is passed over and the bars keep the places BuildBars gave them.
    // The false argument below puts off the screen layout to the Update in OnCreate.
    const std::string perspective = RegistrySettings.ReadString("Bars", "Perspective", "");
    if (!perspective.empty() && shell::IsSoundPerspective(perspective, PaneNames()))
        m_mgr.LoadPerspective(wxString::FromUTF8(perspective), false);
    m_bToolTips = RegistrySettings.ReadDword("Bars-ToolBarManager", "ToolTips", 1) != 0;
    m_bCoolLook = RegistrySettings.ReadDword("Bars-ToolBarManager", "CoolLook", 1) != 0;
    ApplyToolbarChoice(m_bToolTips != 0);
}

// Stores the window's state and its ordinary rectangle, so that a maximised window can later
// return to its former size.
void CMainFrame::SavePlacement() {
    shell::WindowPlacement p;
    p.showCmd = IsMaximized() ? 3 : IsIconized() ? 2 : 1;
    const wxRect r = IsMaximized() || IsIconized() ? m_normalRect : GetRect();
    // The rectangle is stored by its edges, not its size: a window at 100, 50 of 1024 by 720
    // becomes 100, 50, 1124, 770.
    p.normal = {r.x, r.y, r.x + r.width, r.y + r.height};
    const auto bytes = shell::EncodePlacement(p);
    RegistrySettings.WriteBinary("Layout", "Main Window", bytes.data(),
                                 static_cast<plat::DWORD>(bytes.size()));
}

// Puts the window back where it was. It returns false and leaves the window alone when nothing is
// stored or the bytes cannot be decoded.
bool CMainFrame::RestorePlacement() {
    std::vector<plat::BYTE> bytes;
    shell::WindowPlacement p;
    if (!RegistrySettings.ReadBinary("Layout", "Main Window", &bytes) ||
        !shell::DecodePlacement(bytes.data(), bytes.size(), &p))
        return false;
    // The stored top left corner picks the display. If it lies on none, for instance after a
    // monitor was unplugged, display 0 is used, and the rectangle is then fitted to the display's
    // usable area.
    int display = wxDisplay::GetFromPoint(wxPoint(p.normal.left, p.normal.top));
    if (display == wxNOT_FOUND)
        display = 0;
    const wxRect area = wxDisplay(static_cast<unsigned>(display)).GetClientArea();
    const shell::Rect r = shell::ClampToDisplay(
        p.normal, {area.x, area.y, area.x + area.width, area.y + area.height});
    SetSize(r.left, r.top, r.Width(), r.Height());
    // Set by hand, because the size handler in OnCreate ignores a window that is not shown yet,
    // and Maximize may follow at once.
    m_normalRect = wxRect(r.left, r.top, r.Width(), r.Height());
    // Only the maximised state is brought back; a window closed while iconised opens at its
    // ordinary size.
    if (p.showCmd == 3)
        Maximize();
    return true;
}

// --- close ---

void CMainFrame::OnClose(wxCloseEvent& event) {
    // The workspace is closed first, as this step can be refused. The frame then stays with all
    // its managers intact, and nothing has been saved or taken down.
    if (!Application().CloseWorkspace(false)) {
        event.Veto();
        return;
    }
    SavePlacement();
    RegistrySettings.WriteString("Settings", "WorkingDir", Application().m_strWorkingDir.c_str());
    RegistrySettings.WriteString("Settings", "TemplateDir", TemplateDir.c_str());
    SaveBars();
    // The viewers leave the event manager while it still exists.
    if (m_pEventBar != nullptr)
        m_pEventBar->RemoveAllViewers();
    // With both counts at zero, QueryCommand and RunCommand treat the event commands as having no
    // viewer.
    m_nEventViewers = m_nReportViewers = 0;
    if (OptionsManager != nullptr)
        ClientOptions()->SaveToRegistry();
    if (EventManager != nullptr)
        EventManager->Destroy();
    // The module manager is saved and gives up its built-in modules here but is not deleted; that
    // is the work of DestroyClientModuleManager.
    if (ModuleManager != nullptr) {
        ModuleManager->SaveToRegistry();
        ModuleManager->FreeBuiltInModules();
    }
    // The event manager leaves the router before it goes.
    MessageRouter.SetHandler(kRouterEvents, nullptr);
    MessageRouter.SetHandler(kRouterOptions, nullptr);
    delete OptionsManager;
    OptionsManager = nullptr;
    delete EventManager;
    EventManager = nullptr;
    // From here on delayed layouts, StartModules and the command routing in TryBefore do nothing,
    // as Destroy may leave the frame alive until the event loop is idle.
    m_bClosing = true;
    EndTransactionProgress();
    Destroy();
}
