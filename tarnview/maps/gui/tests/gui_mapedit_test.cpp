// Editing in map views under Xvfb, driven by the command ids the menus and
// toolbars send: adding by a tool click, by the Add menu and through the
// context menu; copy in one map and paste into another; cut, delete and
// arrange; a dropped component; the clipboard read and offered by xclip;
// the focus and read-only rules; the font and file choosers and the context
// menu photographed.
#include <gtest/gtest.h>
#include <testing/gtkshot.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <wx/clipbrd.h>
#include <wx/dialog.h>
#include <wx/filedlg.h>
#include <wx/fontdlg.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/dnd.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/timer.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "drawlet/sprite.h"
#include "drawlet/wire.h"
#include "fixtures.h"
#include "maps/editing.h"
#include "maps/mapedit.h"
#include "maps/mapview.h"
#include "maps_fixture.h"
#include "treeval/property.h"
#include "treeval/value.h"
#include "testing/wxtest.h"
#include "testing/xdrive.h"

using namespace mapstest;
using namespace maps;

namespace {

// The initialiser runs the registration before any test starts. googletest owns the environment
// object from then on, so nothing here deletes it and the pointer itself is not read.
const auto* g_env = ::testing::AddGlobalTestEnvironment(
    new hvtest::WxEnvironment("tvmapsgui_gui_mapedit_test", true));

// The main frame as the views see it: what they report, and an Add menu
// with one plug-in component on 32873.
struct RecordingHost : IMapHost, IMapEditHost {
    // Each call appends to its vector in the order it arrives, so a test reads the latest report
    // with back() and compares the whole vector when the exact number of calls matters.
    std::vector<std::string> texts, warnings;
    std::vector<DWORD> added, removed;
    int progressShown = 0, progressHidden = 0, properties = 0, finds = 0, wizards = 0;
    std::vector<CSubmap*> opened;
    // The module number sits in the high word and zero in the low one, so module 3 would give
    // 0x00030000. SetUp fills it in once the plug-in has its number; until then the Add entry has
    // no component behind it.
    DWORD component = kNoComponent;

    void SetStatusText(const std::string& text) override { texts.push_back(text); }
    void SetMapStatus(int, int, int, int) override {}
    void ResetStatusPanes() override {}
    void AddEventSource(CSubmap*, DWORD id, WORD) override { added.push_back(id); }
    void RemoveEventSource(CMapObject*, DWORD id, WORD) override { removed.push_back(id); }
    void RenameEventSource(DWORD, WORD) override {}
    // Returning 1 lets the paste carry on. Shown and hidden are counted apart, so a test can tell
    // that a progress display was closed again as often as it was opened.
    int ShowProgress(const std::string& label, int, int) override {
        EXPECT_EQ(label, "Pasting");
        ++progressShown;
        return 1;
    }
    void HideProgress() override { ++progressHidden; }

    // A new menu is built on each call and handed to the caller, as nothing here keeps or deletes
    // it. AppendSubMenu gives the nested menu to the outer one, so the component entry is found
    // one level further down than Image and Text.
    wxMenu* CreateAddMenu() override {
        auto* menu = new wxMenu;
        menu->Append(WindowIdOf(ID_MAP_ADD_IMAGE), "&Image...");
        menu->Append(WindowIdOf(ID_MAP_ADD_TEXT), "&Text...");
        menu->AppendSeparator();
        auto* plugIn = new wxMenu;
        plugIn->Append(WindowIdOf(ID_MAP_COMPONENT_FIRST), "Device");
        menu->AppendSubMenu(plugIn, "Plug");
        return menu;
    }
    // Only the first component command has something behind it. Any other command gets
    // kNoComponent, which is why the test expects the command after the first to be disabled.
    DWORD GetComponentEntry(int command) override {
        return command == ID_MAP_COMPONENT_FIRST ? component : kNoComponent;
    }
    void OpenMapWindow(CSubmap* submap) override { opened.push_back(submap); }
    void UpdateObjectName(DWORD id, WORD) override { renamedInBar.push_back(id); }
    std::vector<DWORD> renamedInBar;
    void ShowMapProperties() override { ++properties; }
    void FindInMap(CMapView*) override { ++finds; }
    void RunDiscoveryWizard(CMapView*) override { ++wizards; }
    void ShowWarning(const std::string& text) override { warnings.push_back(text); }
};

// Supplies generated icons in place of real component bitmaps and always reports success. Module
// 513 gets a colour of its own in the large size; the small bitmap, used as the drag image, is the
// same for every item.
struct FakeBitmaps : IItemBitmaps {
    bool GetItemBitmap(WORD module, WORD, std::vector<plat::BYTE>& bits) override {
        bits =
            fixtures::Icon(32, 32, fixtures::Hex(255, 0, 255),
                           module == 513 ? fixtures::Hex(120, 0, 120) : fixtures::Hex(30, 90, 30));
        return true;
    }
    bool GetItemSmallBitmap(WORD, WORD, std::vector<plat::BYTE>& bits) override {
        bits = fixtures::Icon(16, 16, fixtures::Hex(255, 0, 255), fixtures::Hex(200, 0, 0));
        return true;
    }
};

using hvtest::RunWhileServing;

// xclip offering a file's bytes on the clipboard under the map format,
// until it is stopped.
class XclipOffer {
public:
    // The -quiet option keeps xclip in the foreground, so m_pid is the very process that owns the
    // clipboard. Without it xclip would put itself in the background and the signal sent by the
    // destructor would miss the owner.
    explicit XclipOffer(const std::string& file) {
        m_pid = fork();
        if (m_pid == 0) {
            execlp("xclip", "xclip", "-quiet", "-selection", "clipboard", "-t", kMapObjectFormat,
                   "-i", file.c_str(), static_cast<char*>(nullptr));
            // Reached only when xclip could not be started. _exit ends the child without running
            // the exit handlers or flushing the buffers it inherited from the test process, which
            // would otherwise act a second time.
            _exit(127);
        }
    }
    // Waiting after the signal reaps the child, so xclip has ended by the time the destructor
    // returns. The test on m_pid matters when fork failed: kill with -1 would signal every process
    // the user may signal.
    ~XclipOffer() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
};

// The shell's own lookup exits with 0 when the program is found. Tests use this to skip the parts
// that need an outside clipboard client.
bool HaveXclip() {
    return std::system("command -v xclip >/dev/null 2>&1") == 0;
}

// Builds one document with a root map and a submap, and shows them in two views, a on the root and
// b on the submap. Tests may put objects into the document before Open, whose AddAllObjects then
// makes their graphics. They drive the views through Focus, Command and Enabled, and usually
// compare the child ids before and after a step.
class MapEditTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on the
        // document, the submap and the folder being there.
        ASSERT_EQ(doc.InitMap(&env.m), 1);
        plugIn = static_cast<WORD>(env.RegisterWithoutLibrary("Plug"));
        host.component = static_cast<DWORD>(plugIn) << 16;
        // Module 512 creates the submap that Branch() later casts to without a check. Its id is
        // written to branchId, which Branch() looks up afresh on each call.
        ASSERT_EQ(Root()->CreateChild(512, 0, branchId), 1);
        Obj(Root(), branchId)->SetName("Branch");
        // mkdtemp writes the final name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tvmapsedit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        // The chosen tool is one state shared by all views and lasting for the whole process.
        // Without this reset a tool left chosen by one test would still be active in the next.
        SharedDrawingTools() = DrawingTools{};
    }
    // Runs after a failed assertion too. The dialog runner goes first because it may hold
    // references to locals of the test body, which have ended by now.
    void TearDown() override {
        SetDialogRunner(nullptr);
        if (frame)
            frame->Destroy();
        // Destroy only schedules the deletion of a top-level window. Yielding here gives it its
        // turn while the document, host and bitmaps that the views point to still exist.
        wxTheApp->Yield(true);
        // If SetUp stopped before the folder was made, the name is empty and rm gets no operand,
        // so nothing is removed.
        std::system(("rm -rf " + folder).c_str());
    }
    CSubmap* Root() { return doc.GetRootSubmap(); }
    CSubmap* Branch() { return static_cast<CSubmap*>(Obj(Root(), branchId)); }
    static CMapObject* Obj(CSubmap* in, DWORD id) { return ChildOf(in, id); }
    // Both maps side by side in one frame.
    void Open(bool readOnly = false) {
        frame = new wxFrame(nullptr, wxID_ANY, "Maps", wxDefaultPosition, wxSize(900, 420));
        MapViewOptions options;
        options.width = 420;
        options.height = 380;
        options.gridFlags = 1;
        // The grid spacing the snap test counts on when it checks object centres modulo 20.
        options.gridSpace = 20;
        options.readOnly = readOnly;
        auto* sizer = new wxBoxSizer(wxHORIZONTAL);
        // Looping over the addresses of the two members lets one body create both views and store
        // each in its field.
        for (CMapView** v : {&a, &b}) {
            *v = new CMapView(&host, &bitmaps, options);
            ASSERT_TRUE((*v)->Create(frame));
            sizer->Add(*v, 1, wxEXPAND | wxALL, 4);
        }
        frame->SetSizer(sizer);
        frame->Show();
        frame->Layout();
        // Each view is attached to its submap before AddAllObjects, which needs a map to take the
        // objects from. The frame is already shown and laid out, so the views have their real
        // sizes.
        a->Attach(Root());
        a->AddAllObjects();
        b->Attach(Branch());
        b->AddAllObjects();
    }
    // The window system grants focus some time after the request, and commands are taken only by
    // the focused view, so this waits up to three seconds for it. It returns void because the
    // ASSERT macros leave the function without a value.
    static void Focus(CMapView* v) {
        v->SetFocus();
        ASSERT_TRUE(hvtest::WaitFor([&] { return v->HaveFocus(); }, 3000));
    }
    // Sends a command as a menu or a toolbar does; true when it was taken.
    static bool Command(CMapView* v, int command) {
        // Command numbers are translated by WindowIdOf, as they are when the menus are built. The
        // event is handled before ProcessWindowEvent returns, so a test can check the effect on
        // the next line.
        wxCommandEvent e(wxEVT_MENU, WindowIdOf(command));
        e.SetEventObject(v);
        return v->ProcessWindowEvent(e);
    }
    // An update event starts out disabled, so false means either that the view disabled the
    // command or that it did not answer at all. An unfocused view may therefore read as disabled,
    // and tests call Focus first.
    static bool Enabled(CMapView* v, int command) {
        wxUpdateUIEvent e(WindowIdOf(command));
        e.SetEventObject(v);
        v->ProcessWindowEvent(e);
        return e.GetEnabled();
    }
    std::vector<DWORD> Children(CSubmap* s) { return ChildIds(s); }
    // Finds the id that is in the map now but not in the earlier list, so the list must be taken
    // right before the step under test. The tests treat 0 as nothing added.
    DWORD NewestChild(CSubmap* s, const std::vector<DWORD>& before) {
        return NewChildId(s, before);
    }

    // Members are destroyed in reverse order, so the document, which was initialised from env.m,
    // goes before the environment.
    MapsEnv env;
    CMapDoc doc;
    WORD plugIn = 0;
    DWORD branchId = 0;
    std::string folder;
    RecordingHost host;
    FakeBitmaps bitmaps;
    // The frame owns the views as child windows, so destroying it deletes both and they are never
    // deleted on their own. It stays null until Open, which TearDown checks.
    wxFrame* frame = nullptr;
    CMapView* a = nullptr;
    CMapView* b = nullptr;
};

TEST_F(MapEditTest, CommandsAreTakenOnlyByTheFocusedView) {
    Open();
    Focus(a);
    EXPECT_TRUE(Command(a, ID_MAP_TOOL_LINE));
    EXPECT_EQ(SharedDrawingTools().current, static_cast<DWORD>(ID_MAP_TOOL_LINE));
    // The other view lets it pass to its frame.
    EXPECT_FALSE(Command(b, ID_MAP_TOOL_LINE));
    // Still the line tool: had b handled the command as well, the second choice would have
    // switched the shared tool off again.
    EXPECT_EQ(SharedDrawingTools().current, static_cast<DWORD>(ID_MAP_TOOL_LINE));
    EXPECT_TRUE(Command(a, ID_MAP_TOOL_LINE)); // chosen again: none
    EXPECT_EQ(SharedDrawingTools().current, 0u);
    // Commands of other windows are not the view's.
    EXPECT_FALSE(Command(a, 32782));
    EXPECT_TRUE(Command(a, ID_MAP_PROPERTIES));
    EXPECT_EQ(host.properties, 1);
}

TEST_F(MapEditTest, AddByToolClickByTheAddMenuAndThroughTheContextMenu) {
    Open();
    Focus(a);
    // A line where the map is clicked; the tool is used once.
    EXPECT_TRUE(Command(a, ID_MAP_TOOL_LINE));
    std::vector<DWORD> before = Children(Root());
    // The handler is called directly with a point in the view, so no real mouse is needed and the
    // result is there on return.
    a->OnLButtonDown(0, drawlet::CPoint(200, 150));
    const DWORD line = NewestChild(Root(), before);
    ASSERT_NE(line, 0u);
    WORD module = 0, item = 0;
    Obj(Root(), line)->GetType(module, item);
    EXPECT_EQ(item, STATIC_LINE);
    auto* wire = dynamic_cast<drawlet::CLine*>(a->GetObjectGraphic(line));
    ASSERT_NE(wire, nullptr);
    EXPECT_EQ(a->GetSelectedObject(), line);
    EXPECT_EQ(SharedDrawingTools().current, 0u);
    // Starts as true so that the false expected below proves the call wrote to it.
    bool checked = true;
    EXPECT_TRUE(a->IsCommandEnabled(ID_MAP_TOOL_LINE, &checked));
    EXPECT_FALSE(checked);
    // Tool 32855 places nothing and is cleared.
    SharedDrawingTools().Choose(32855);
    before = Children(Root());
    a->OnLButtonDown(0, drawlet::CPoint(250, 150));
    EXPECT_EQ(Children(Root()), before);
    EXPECT_EQ(SharedDrawingTools().current, 0u);

    // From the menu bar the component goes to its stored place (0, 0).
    before = Children(Root());
    EXPECT_TRUE(Enabled(a, ID_MAP_COMPONENT_FIRST));
    EXPECT_FALSE(Enabled(a, ID_MAP_COMPONENT_FIRST + 1));
    EXPECT_TRUE(Command(a, ID_MAP_COMPONENT_FIRST));
    const DWORD device = NewestChild(Root(), before);
    ASSERT_NE(device, 0u);
    // The low word of a placed component's id is 4 whichever module it came from; 0x00050004, for
    // instance, gives 4. The paste test checks the same of a pasted component.
    EXPECT_EQ(device & 0xFFFF, 4u);
    EXPECT_EQ(host.added.back(), device);
    ASSERT_NE(a->GetObjectGraphic(device), nullptr);

    // Through the context menu: photographed, then its Add entry chosen;
    // the device is centred where the menu opened.
    before = Children(Root());
    // Id 0 clears the selection, so the menu opens for the map itself and shows the entries listed
    // below instead of those for an object.
    a->SelectObject(0);
    wxImage shot;
    std::vector<wxString> labels;
    // Declared outside the hook because it has to outlive the hook's call: the hook only starts
    // it, and it fires later, while the open menu runs its own event loop.
    auto timer = std::make_unique<wxTimer>();
    a->onContextMenu = [&](wxMenu& menu) {
        for (wxMenuItem* i : menu.GetMenuItems())
            labels.push_back(i->GetItemLabel());
        // While the menu is open: photograph it, choose the component, close.
        timer->Bind(wxEVT_TIMER, [&menu, &shot, &timer](wxTimerEvent&) {
            GtkWidget* top = gtk_widget_get_toplevel(menu.m_menu);
            // The popup may not be on screen after the first 100 ms. It is then asked again every
            // 50 ms, as a screenshot of an unmapped window would show nothing.
            if (!gtk_widget_get_mapped(top)) {
                timer->StartOnce(50);
                return;
            }
            shot = hvtest::GtkWidgetScreenshot(
                top, *wxWHITE,
                wxSize(gtk_widget_get_allocated_width(top), gtk_widget_get_allocated_height(top)));
            // FindItem searches submenus as well, which is needed here since the entry lies in
            // Plug under Add. Activating the GTK item takes the same path as a user's click.
            wxMenuItem* add = menu.FindItem(WindowIdOf(ID_MAP_COMPONENT_FIRST));
            if (add != nullptr)
                gtk_menu_item_activate(GTK_MENU_ITEM(add->GetMenuItem()));
            // Closing the menu ends its event loop; until then ShowContextMenu does not return to
            // the test.
            gtk_menu_popdown(GTK_MENU(menu.m_menu));
            timer->Stop();
        });
        timer->StartOnce(100);
    };
    // The menu takes screen coordinates, while the placement checked below is in the view's own.
    // Point (300, 200) is therefore converted here and used unconverted there.
    const wxPoint at = a->ClientToScreen(wxPoint(300, 200));
    a->ShowContextMenu(at);
    // The hook refers to locals of this test, so it is removed before they go out of scope.
    a->onContextMenu = nullptr;
    // Separators appear as empty labels, so the list fixes the grouping as well as the entries.
    EXPECT_EQ(labels, (std::vector<wxString>{"Open Parent &Map", "", "&Paste", "", "&Add",
                                             "A&rrange Control Objects", "&Find...\tCtrl+F", "",
                                             "Property &View", "", "&Properties..."}));
    ASSERT_TRUE(shot.IsOk());
    shot.SaveFile(hvtest::ScreenshotDir() + "/tvmaps_mapview_popup.png", wxBITMAP_TYPE_PNG);
    const DWORD placed = NewestChild(Root(), before);
    ASSERT_NE(placed, 0u) << "the Add entry of the context menu added nothing";
    drawlet::CGObject* g = a->GetObjectGraphic(placed);
    ASSERT_NE(g, nullptr);
    // The opening point is the centre: a graphic 40 wide would have its left edge at 300 - 20 =
    // 280.
    EXPECT_EQ(g->GetX(), 300 - g->GetWidth() / 2);
    EXPECT_EQ(g->GetY(), 200 - g->GetHeight() / 2);
    // The remembered point is back at (0, 0) once the menu has closed, so a later add from the
    // menu bar uses the stored place again.
    EXPECT_EQ(a->GetContextPoint(), drawlet::CPoint(0, 0));
}

TEST_F(MapEditTest, CopyInOneMapPasteIntoAnotherCutDeleteAndArrange) {
    DWORD text = 0;
    // Put into the document before the views exist, so AddAllObjects makes the graphics and the
    // host hears of no addition.
    ASSERT_EQ(Root()->CreateChildAt(513, 0, 150, 120, text), 1);
    Obj(Root(), text)->SetName("Core");
    Obj(Root(), text)->SetFontProperties("Sans", 2, 14, RGB(0, 0, 160));
    DWORD device = 0;
    ASSERT_EQ(Root()->CreateChildAt(plugIn, 0, 57, 33, device), 1);
    Open();
    Focus(a);
    EXPECT_FALSE(Enabled(a, ID_MAP_COPY)); // nothing selected
    ASSERT_TRUE(a->SelectObject(text));
    EXPECT_TRUE(Enabled(a, ID_MAP_COPY));
    EXPECT_TRUE(Command(a, ID_MAP_COPY));
    EXPECT_EQ(host.texts.back(), "Ready");

    // Read from outside: the record and its end mark, byte for byte.
    const std::vector<plat::BYTE> expected = MapObjectBytes(Root(), text);
    if (HaveXclip()) {
        // This process owns the clipboard and has to answer xclip's request itself. The command is
        // therefore run while events are served; a plain blocking call would leave xclip waiting
        // for an answer.
        const std::string out =
            RunWhileServing("xclip -o -selection clipboard -t 'Tarnview Map Object 1.0'");
        EXPECT_EQ(std::vector<plat::BYTE>(out.begin(), out.end()), expected);
    }

    // Pasted into the other map: a new object centred on the stored place.
    Focus(b);
    std::vector<DWORD> before = Children(Branch());
    EXPECT_TRUE(Command(b, ID_MAP_PASTE));
    EXPECT_TRUE(hvtest::WaitFor([&] { return Enabled(b, ID_MAP_PASTE); }, 3000));
    const DWORD pasted = NewestChild(Branch(), before);
    ASSERT_NE(pasted, 0u);
    EXPECT_EQ(Obj(Branch(), pasted)->GetName(), "Core");
    drawlet::CGObject* g = b->GetObjectGraphic(pasted);
    ASSERT_NE(g, nullptr);
    int x = 0, y = 0;
    Obj(Branch(), pasted)->GetX(x);
    Obj(Branch(), pasted)->GetY(y);
    // The stored point becomes the centre, but the corner never goes below zero: a text 400 wide
    // would start at 150 - 200 = -50 and is placed at 0.
    EXPECT_EQ(x, std::max(0, 150 - g->GetWidth() / 2));
    EXPECT_EQ(y, std::max(0, 120 - g->GetHeight() / 2));
    EXPECT_EQ(g->GetX(), x);
    EXPECT_EQ(b->GetSelectedObject(), pasted);
    EXPECT_EQ(host.progressShown, 1);
    EXPECT_EQ(host.progressHidden, 1);

    // Cut: on the clipboard, then gone.
    Focus(a);
    // Cutting copies first and deletes after, so the paste in the other view below works although
    // the object itself is gone. The host is told of the removal and the selection falls back to
    // 0.
    ASSERT_TRUE(a->SelectObject(device));
    EXPECT_TRUE(Command(a, ID_MAP_CUT));
    EXPECT_EQ(Obj(Root(), device), nullptr);
    EXPECT_EQ(host.removed.back(), device);
    EXPECT_EQ(a->GetSelectedObject(), 0u);
    Focus(b);
    before = Children(Branch());
    EXPECT_TRUE(Command(b, ID_MAP_PASTE));
    const DWORD moved = NewestChild(Branch(), before);
    ASSERT_NE(moved, 0u);
    // The pasted object has a new id in its new map, yet it is still a component, as the low word
    // shows.
    EXPECT_EQ(moved & 0xFFFF, 4u);

    // Delete.
    ASSERT_TRUE(b->SelectObject(pasted));
    EXPECT_TRUE(Command(b, ID_MAP_DELETE));
    EXPECT_EQ(Obj(Branch(), pasted), nullptr);
    EXPECT_EQ(host.texts.back(), "Ready");
    EXPECT_FALSE(Enabled(b, ID_MAP_DELETE));

    // Arrange: the controls move and their objects follow.
    DWORD more = 0;
    ASSERT_EQ(AddComponentToSubmap(&host, Branch(), plugIn, 0, 333, 217, more, 0), 1);
    // Cleared so that the check after the snap shows that arranging itself marks the document as
    // changed.
    doc.SetModifiedFlag(false);
    EXPECT_TRUE(Enabled(b, ID_MAP_SNAP_TO_GRID));
    EXPECT_TRUE(Command(b, ID_MAP_SNAP_TO_GRID));
    // Position is held twice, in the object and in its graphic, and both must agree after an
    // arrange. The grid applies to the centre and not to the corner: a control 32 wide at x = 324
    // passes, as 324 + 16 = 340.
    for (DWORD id : {moved, more}) {
        drawlet::CGObject* c = b->GetObjectGraphic(id);
        Obj(Branch(), id)->GetX(x);
        Obj(Branch(), id)->GetY(y);
        EXPECT_EQ(x, c->GetX());
        EXPECT_EQ(y, c->GetY());
        EXPECT_EQ((x + c->GetWidth() / 2) % 20, 0) << "centred on the 20-pixel grid";
    }
    EXPECT_TRUE(doc.IsModified());
    // No exact layout is required here, only that the stored x and the graphic's x agree
    // afterwards.
    EXPECT_TRUE(Command(b, ID_MAP_AUTO_ARRANGE));
    for (DWORD id : {moved, more}) {
        Obj(Branch(), id)->GetX(x);
        EXPECT_EQ(x, b->GetObjectGraphic(id)->GetX());
    }
    // Z-order of the selection.
    ASSERT_TRUE(b->SelectObject(more));
    EXPECT_TRUE(Command(b, ID_MAP_TO_BACK));
    EXPECT_TRUE(Command(b, ID_MAP_FORWARD));
}

TEST_F(MapEditTest, XclipOffersWholeAndTruncatedBytesOfWhichOnlyWholeOnesPaste) {
    if (!HaveXclip())
        GTEST_SKIP() << "xclip is not installed";
    DWORD text = 0;
    ASSERT_EQ(Root()->CreateChildAt(513, 0, 90, 60, text), 1);
    Obj(Root(), text)->SetName("Offered");
    // Taken straight from the object, so the test needs no copy command and can cut the record at
    // any length.
    const std::vector<plat::BYTE> bytes = MapObjectBytes(Root(), text);
    Open();
    Focus(b);
    // Writes the first n bytes to a file whose name carries n, so each offer has its own. The
    // stream is a temporary that closes at the end of the statement, so the file is complete
    // before xclip reads it.
    auto offer = [&](size_t n) {
        const std::string file = folder + "/clip" + std::to_string(n);
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
        return file;
    };
    // What xclip offers, once it owns the clipboard.
    auto offered = [&](size_t n) {
        // Checking the exact size tells this offer from an earlier one under the same format.
        // Clipboard and probe are taken anew on each try, so the clipboard is released between
        // tries.
        return hvtest::WaitFor(
            [&] {
                wxCustomDataObject probe(MapObjectFormat());
                wxClipboardLocker lock;
                return wxTheClipboard->IsSupported(MapObjectFormat()) &&
                       wxTheClipboard->GetData(probe) && probe.GetSize() == n;
            },
            10000);
    };
    // Our own copy leaves the clipboard first: wxGTK asserts on an answer
    // to its own request that comes while xclip takes the ownership over.
    {
        wxClipboardLocker lock;
        wxTheClipboard->Clear();
    }
    ASSERT_TRUE(hvtest::WaitFor([] { return !ClipboardHasMapObject(); }, 10000));
    // Half the record, all but its last byte, and a mere five bytes: the middle case breaks only
    // the end mark and must be refused just like the others.
    for (size_t n : {bytes.size() / 2, bytes.size() - 1, size_t{5}}) {
        {
            // The inner block limits the owner's life: its destructor stops xclip before the wait
            // below looks for an empty clipboard.
            XclipOffer xclip(offer(n));
            ASSERT_TRUE(offered(n)) << n;
            const int count = ChildCount(Branch());
            EXPECT_EQ(PasteMapObject(&host, Branch()), 0) << n;
            EXPECT_EQ(ChildCount(Branch()), count) << n;
            EXPECT_EQ(host.texts.back(), "Ready");
        }
        // The next offer starts once this owner is gone.
        ASSERT_TRUE(hvtest::WaitFor([] { return !ClipboardHasMapObject(); }, 10000)) << n;
    }
    // Kept until the test ends, because the paste fetches the bytes from this running process.
    XclipOffer whole(offer(bytes.size()));
    ASSERT_TRUE(offered(bytes.size()));
    std::vector<DWORD> before = Children(Branch());
    EXPECT_TRUE(Command(b, ID_MAP_PASTE));
    const DWORD pasted = NewestChild(Branch(), before);
    ASSERT_NE(pasted, 0u);
    EXPECT_EQ(Obj(Branch(), pasted)->GetName(), "Offered");
}

TEST_F(MapEditTest, AComponentDroppedOnTheViewWithItsDragImage) {
    Open();
    // The two eights are where the small bitmap is held, measured from its top left corner.
    const ComponentDrop drop{static_cast<DWORD>(plugIn) << 16, 8, 8, 0};
    const auto block = EncodeComponentDrop(drop);
    // A drag of this program shows the component's small bitmap.
    BeginComponentDrag(drop);
    EXPECT_TRUE(a->DragEnter(drawlet::CPoint(100, 100)));
    EXPECT_TRUE(a->HasDragImage());
    EXPECT_TRUE(a->DragOver(drawlet::CPoint(120, 90)));
    // The image hangs from the point where it is held: 120 - 8 = 112 and 90 - 8 = 82.
    EXPECT_EQ(a->GetDragImagePosition(), drawlet::CPoint(112, 82));
    // The drop takes what it needs from the block's bytes, so the drag may already have ended. The
    // image stays until the drop removes it.
    EndComponentDrag();
    std::vector<DWORD> before = Children(Root());
    EXPECT_EQ(a->DropComponent(block.data(), block.size(), drawlet::CPoint(120, 90)), 1);
    EXPECT_FALSE(a->HasDragImage());
    const DWORD dropped = NewestChild(Root(), before);
    ASSERT_NE(dropped, 0u);
    drawlet::CGObject* g = a->GetObjectGraphic(dropped);
    ASSERT_NE(g, nullptr);
    // Placement centres the object on the drop point and does not use the drag image's offset of
    // 8.
    EXPECT_EQ(g->GetX(), 120 - g->GetWidth() / 2);
    // Another program's drag draws no image; a block of another size adds
    // nothing.
    EXPECT_TRUE(a->DragEnter(drawlet::CPoint(10, 10)));
    EXPECT_FALSE(a->HasDragImage());
    a->DragLeave();
    before = Children(Root());
    EXPECT_EQ(a->DropComponent(block.data(), 15, drawlet::CPoint(50, 50)), 0);
    EXPECT_EQ(Children(Root()), before);
}

TEST_F(MapEditTest, RenamingFollowsIntoTitlesAndTheParentMapAndPropertyEditsRebuild) {
    DWORD text = 0;
    ASSERT_EQ(Root()->CreateChildAt(513, 0, 40, 40, text), 1);
    Obj(Root(), text)->SetFontProperties("Sans", 1, 10, 0);
    Open();
    std::vector<std::string> titles;
    b->onTitleChanged = [&](const std::string& t) { titles.push_back(t); };
    // The submap renamed in its parent's map: its own window's title follows.
    drawlet::CGObject* before = a->GetObjectGraphic(branchId);
    EXPECT_EQ(a->RenameObject(branchId, "Sites"), 1);
    EXPECT_EQ(Branch()->GetName(), "Sites");
    EXPECT_EQ(titles, std::vector<std::string>{"Sites"});
    EXPECT_NE(a->GetObjectGraphic(branchId), before);
    // Renamed in its own window: the title, the workspace bar and the
    // parent's graphic.
    before = a->GetObjectGraphic(branchId);
    // Id 0 stands for the view's own submap, not for one of its children.
    EXPECT_EQ(b->RenameObject(0, "Branches"), 1);
    EXPECT_EQ(Branch()->GetName(), "Branches");
    EXPECT_EQ(titles.back(), "Branches");
    // Two renames have happened by now, but the bar was told once, only for the one made in the
    // submap's own window.
    EXPECT_EQ(host.renamedInBar, std::vector<DWORD>{branchId});
    EXPECT_NE(a->GetObjectGraphic(branchId), before);
    // An empty name becomes the default one.
    EXPECT_EQ(a->RenameObject(text, ""), 1);
    EXPECT_FALSE(Obj(Root(), text)->GetName().empty());
    // A property edit (the text's font size, as the pane sends it) rebuilds
    // the graphic.
    doc.SetModifiedFlag(false);
    const int width = a->GetObjectGraphic(text)->GetWidth();
    CValue size;
    size.Set(PROP_SYNTAX_INT, 28);
    CProperty* node = Obj(Root(), text)->GetGroup()->GetProperty(2);
    // The edit names its object by the map's key and the object's id, not by pointer, so the key
    // is read from the root map first.
    WORD rootKey = 0;
    Root()->GetSubmapKey(rootKey);
    EXPECT_EQ(SetMapObjectProperty(&host, &doc, rootKey, text, node, &size), 1);
    // The graphic is fetched again because the edit rebuilt it; going from size 10 to 28 must make
    // the text wider.
    EXPECT_GT(a->GetObjectGraphic(text)->GetWidth(), width);
    EXPECT_TRUE(doc.IsModified());
    // A read-only workspace keeps its names.
    a->SetReadOnly(true);
    EXPECT_EQ(a->RenameObject(branchId, "Other"), 0);
    EXPECT_EQ(Branch()->GetName(), "Branches");
}

// A real drag of this program, from a panel standing for the module view,
// dropped on the view by xdotool's mouse.
TEST_F(MapEditTest, AComponentDraggedAndDroppedWithTheMouse) {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xdotool is not installed";
    Open();
    auto* source = new wxPanel(frame, wxID_ANY, wxPoint(0, 0), wxSize(40, 40));
    source->SetBackgroundColour(*wxBLUE);
    // Inserting the panel in front pushes both views to the right, so the screen points are worked
    // out only after this layout has settled.
    frame->GetSizer()->Insert(0, source, 0, wxALL, 4);
    frame->Layout();
    const ComponentDrop drop{static_cast<DWORD>(plugIn) << 16, 4, 4, 0};
    bool dragEnded = false, sawImage = false;
    wxTimer watch;
    // The image exists only while the drag is over the view, and the test body is busy during that
    // time. The timer looks every 20 ms and keeps the first sighting.
    watch.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { sawImage = sawImage || a->HasDragImage(); });
    watch.Start(20);
    // DoDragDrop runs its own event loop and returns when the drag is over, so dragEnded is set
    // only then. The begin and end calls enclose it so the view can find the component and draw
    // its image meanwhile.
    source->Bind(wxEVT_LEFT_DOWN, [&](wxMouseEvent&) {
        const auto block = EncodeComponentDrop(drop);
        wxCustomDataObject data(ComponentFormat());
        data.SetData(block.size(), block.data());
        BeginComponentDrag(drop);
        wxDropSource dragging(data, source);
        dragging.DoDragDrop(wxDrag_CopyOnly);
        EndComponentDrag();
        dragEnded = true;
    });
    ASSERT_TRUE(hvtest::WaitFor([&] { return source->IsShownOnScreen(); }));
    wxTheApp->Yield(true);
    const wxPoint from = source->ClientToScreen(wxPoint(20, 20));
    const wxPoint over = a->ClientToScreen(wxPoint(150, 100));
    const wxPoint to = a->ClientToScreen(wxPoint(160, 110));
    const std::vector<DWORD> before = Children(Root());
    char command[512];
    // The pointer moves in steps with pauses, so the view sees movement over itself before the
    // button is released at the last point.
    std::snprintf(command, sizeof command,
                  "xdotool mousemove %d %d sleep 0.3 mousedown 1 sleep 0.3 mousemove %d %d "
                  "sleep 0.3 mousemove %d %d sleep 0.3 mousemove %d %d sleep 0.5 mouseup 1",
                  from.x, from.y, from.x + 10, from.y + 10, over.x, over.y, to.x, to.y);
    // The drag source lives in this process, so events must be served while xdotool runs, or the
    // press would not even be noticed.
    RunWhileServing(command);
    // Waits for both the end of the drag loop and the new child, so the order in which they come
    // does not matter.
    ASSERT_TRUE(hvtest::WaitFor([&] { return dragEnded && Children(Root()) != before; }, 10000));
    const DWORD dropped = NewestChild(Root(), before);
    ASSERT_NE(dropped, 0u);
    drawlet::CGObject* g = a->GetObjectGraphic(dropped);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GetX(), 160 - g->GetWidth() / 2);
    EXPECT_EQ(g->GetY(), 110 - g->GetHeight() / 2);
    watch.Stop();
    EXPECT_TRUE(sawImage) << "no drag image over the view";
    EXPECT_FALSE(a->HasDragImage());
}

TEST_F(MapEditTest, AReadOnlyWorkspaceRefusesDropsAndATooLChosenBefore) {
    Open();
    Focus(a);
    // Chosen while editing is still allowed, so the click below meets a tool that is already
    // active. It must place nothing and still clear the tool.
    EXPECT_TRUE(Command(a, ID_MAP_TOOL_ELLIPSE));
    a->SetReadOnly(true);
    b->SetReadOnly(true);
    std::vector<DWORD> before = Children(Root());
    a->OnLButtonDown(0, drawlet::CPoint(100, 100));
    EXPECT_EQ(Children(Root()), before);
    EXPECT_EQ(SharedDrawingTools().current, 0u);
    EXPECT_FALSE(Enabled(a, ID_MAP_TOOL_ELLIPSE));
    EXPECT_FALSE(Enabled(a, ID_MAP_COMPONENT_FIRST));
    EXPECT_FALSE(Enabled(a, ID_MAP_ADD_TEXT));
    const auto block = EncodeComponentDrop({static_cast<DWORD>(plugIn) << 16, 0, 0, 0});
    EXPECT_FALSE(a->DragEnter(drawlet::CPoint(10, 10)));
    // The drop is sent although DragEnter refused it, which shows that DropComponent checks the
    // read-only state on its own.
    EXPECT_EQ(a->DropComponent(block.data(), block.size(), drawlet::CPoint(50, 50)), 0);
    EXPECT_EQ(Children(Root()), before);
}

TEST_F(MapEditTest, TextAndImageObjectsFromTheChoosersAndTheDiscoveryRule) {
    wxImage picture(48, 30);
    picture.SetRGB(wxRect(0, 0, 48, 30), 0, 120, 230);
    ASSERT_TRUE(picture.SaveFile(folder + "/logo.bmp", wxBITMAP_TYPE_BMP));
    Open();
    Focus(a);
    int shots = 0;
    // Stands in for running a dialog modally. One function serves both choosers and tells them
    // apart by type: it shows the dialog, photographs it, fills in the choice and returns OK as if
    // the user had confirmed.
    SetDialogRunner([&](wxDialog& dialog) {
        // The file chooser shows the picture's folder with the picture chosen.
        auto* file = dynamic_cast<wxFileDialog*>(&dialog);
        if (file != nullptr) {
            EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(file->GetHandle())), "Open Bitmap File");
            file->SetPath(wxString::FromUTF8(folder + "/logo.bmp"));
        }
        // The choosers are GTK's own dialogs: photographed as GTK lays them out.
        dialog.Show();
        if (file != nullptr) { // GTK's chooser takes the name once it has read the folder
            EXPECT_TRUE(hvtest::WaitFor([&] { return !file->GetPath().empty(); }, 5000));
        }
        auto* widget = static_cast<GtkWidget*>(dialog.GetHandle());
        // A widget that is not yet laid out reports a tiny size, so the photograph waits for it to
        // be mapped and wider than 100 pixels.
        EXPECT_TRUE(hvtest::WaitFor([&] {
            return gtk_widget_get_mapped(widget) && gtk_widget_get_allocated_width(widget) > 100;
        }));
        const wxImage shot =
            hvtest::GtkWidgetScreenshot(widget, *wxWHITE,
                                        wxSize(gtk_widget_get_allocated_width(widget),
                                               gtk_widget_get_allocated_height(widget)));
        if (shot.IsOk())
            shot.SaveFile(hvtest::ScreenshotDir() + (dynamic_cast<wxFontDialog*>(&dialog)
                                                         ? "/tvmaps_font_chooser.png"
                                                         : "/tvmaps_bitmap_chooser.png"),
                          wxBITMAP_TYPE_PNG);
        ++shots;
        dialog.Hide();
        if (auto* font = dynamic_cast<wxFontDialog*>(&dialog)) {
            wxFont chosen(wxFontInfo(16).FaceName("Sans").Bold().Italic());
            // Written into the dialog's own font data, where the choice is read once the runner
            // has returned OK.
            font->GetFontData().SetChosenFont(chosen);
            font->GetFontData().SetColour(wxColour(10, 20, 30));
        }
        return wxID_OK;
    });
    std::vector<DWORD> before = Children(Root());
    EXPECT_TRUE(Command(a, ID_MAP_ADD_TEXT));
    const DWORD text = NewestChild(Root(), before);
    ASSERT_NE(text, 0u);
    std::string face, summary;
    DWORD style = 0;
    int size = 0;
    COLORREF colour = 0;
    Obj(Root(), text)->GetTextInfo(face, style, size, colour, summary);
    EXPECT_EQ(face, "Sans");
    EXPECT_EQ(style, 0xAu); // read back as [Bold, Italic]
    EXPECT_EQ(size, 16);
    EXPECT_EQ(colour, RGB(10, 20, 30));
    EXPECT_EQ(a->GetSelectedObject(), text);
    EXPECT_NE(dynamic_cast<drawlet::CFontSprite*>(a->GetObjectGraphic(text)), nullptr);

    before = Children(Root());
    EXPECT_TRUE(Command(a, ID_MAP_ADD_IMAGE));
    const DWORD image = NewestChild(Root(), before);
    ASSERT_NE(image, 0u);
    std::string path;
    // Starts as 1, so the 0 expected below shows that the call filled it in.
    int transparent = 1, w = 0, h = 0;
    Obj(Root(), image)->GetBitmapInfo(path, transparent, w, h);
    EXPECT_EQ(path, folder + "/logo.bmp");
    EXPECT_EQ(transparent, 0);
    drawlet::CGObject* g = a->GetObjectGraphic(image);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(g->GetWidth(), 48);
    // One dialog for the text and one for the image; neither command opened a second.
    EXPECT_EQ(shots, 2);

    // Cancel adds nothing.
    SetDialogRunner([](wxDialog&) { return wxID_CANCEL; });
    before = Children(Root());
    EXPECT_TRUE(Command(a, ID_MAP_ADD_TEXT));
    EXPECT_EQ(Children(Root()), before);

    // The discovery wizard's preconditions.
    DWORD device = 0;
    ASSERT_EQ(AddComponentToSubmap(&host, Root(), plugIn, 0, 40, 40, device, 0), 1);
    // A refusal also counts as a taken command: the host gets one warning and its wizard is not
    // started.
    EXPECT_TRUE(Command(a, ID_MAP_DISCOVERY));
    ASSERT_EQ(host.warnings.size(), 1u);
    EXPECT_EQ(host.warnings[0],
              "Failed to start Discovery Wizard. Selected object does not support discovery.");
    EXPECT_EQ(host.wizards, 0);
}

} // namespace
