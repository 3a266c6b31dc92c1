// The view in a real window (under Xvfb): built over a small tree, driven
// through its mouse, key and command events: expanding and selecting rows,
// dragging both splitters, editing and applying a value, updating the tree
// underneath. Writes a screenshot of the view for review into the build tree.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <testing/gtkshot.h>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/image.h>
#include <wx/settings.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "attrpane/attrpane.h"
#include "pane_fixture.h"
#include "testing/wxtest.h"

using hvtest::ScreenshotDir;
using hvtest::WaitFor;
using plat::BYTE;
using plat::DWORD;

namespace {

// A failed wxWidgets check fails the test instead of opening a dialog.
const auto* g_env =
    ::testing::AddGlobalTestEnvironment(new hvtest::WxEnvironment("attrpane_gui_pane_test", true));

// What the owner's callback received; the owner stores it and updates.
struct Received {
    CProperty* node;
    int syntax;
    std::string text;
};
// A global, since the callback is a plain function pointer with no access to the fixture; SetUp
// empties it for the next test.
std::vector<Received> g_received;
// StoreAndUpdate uses this without a check, so SetUp fills it before the callback is registered
// and TearDown clears it after destroying the frame.
CAttrPane* g_pane = nullptr;

// Plays an owner that accepts the value: it stores it in the node and has the view read the tree
// again. Update thus runs while the view is still inside the call that hands the value over.
int StoreAndUpdate(plat::WORD, DWORD, CProperty* node, CValue* value) {
    g_received.push_back({node, value->GetSyntax(), ValueString(value)});
    node->SetValue(value);
    // Must follow SetValue: run before it, the view would load the old text and the box would not
    // show the new value.
    g_pane->Update();
    return 1;
}

// A device's properties, as the map's property pane would show them.
NodePtr SampleTree() {
    // The order of the rows counts: the arrow-key test walks it and the layout test compares the
    // whole outline. System alone starts open, so a test has to open Counters before it can click
    // the rows under it.
    NodePtr root = MakeRoot();
    CProperty* system = Add(root.get(), "System");
    AddText(system, "Name", "core-router-1");
    AddText(system, "Location", "Rack 4, Building B, second floor near the window");
    Add(system, "Uptime")->SetValue(PROP_SYNTAX_UINT32, DWORD{8640000});
    system->Expand(1);
    Add(root.get(), "Address")->SetValue(PROP_SYNTAX_IPADDR, BYTE{10}, BYTE{1}, BYTE{2}, BYTE{3});
    AddInt(root.get(), "Poll interval", 5000);
    CProperty* counters = Add(root.get(), "Counters");
    // 2^40 + 7 is 1099511627783; its low 32 bits alone would read 7.
    Add(counters, "In octets")->SetValue(PROP_SYNTAX_UINT64, plat::ULONGLONG{(1ULL << 40) + 7});
    Add(counters, "Out octets")->SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{-3});
    DWORD ids[] = {1, 3, 6, 1, 4, 1, 9};
    Add(root.get(), "Object id")->SetValue(PROP_SYNTAX_OID, propOid{7, ids}, 1);
    Add(root.get(), "Read only", 1)->SetValue(PROP_SYNTAX_OCTETS, "fixed");
    BYTE raw[] = {0xDE, 0xAD, 0xBE, 0xEF};
    Add(root.get(), "Raw")->SetValue(PROP_SYNTAX_BINARY, raw, DWORD{4}, 1);
    return root;
}

// Puts a fresh pane over a fresh sample tree for a test and drives it with events sent straight to
// the windows' handlers. These run before the sending helper returns, so that many checks need no
// waiting.
class View : public ::testing::Test {
protected:
    void SetUp() override {
        g_received.clear();
        root = SampleTree();
        frame = new wxFrame(nullptr, wxID_ANY, "attrpane", wxDefaultPosition, wxSize(640, 360));
        pane = new CAttrPane(frame, wxID_ANY);
        g_pane = pane;
        auto* sizer = new wxBoxSizer(wxVERTICAL);
        sizer->Add(pane, 1, wxEXPAND);
        frame->SetSizer(sizer);
        frame->Show();
        pane->SetCallbackOnChange(&StoreAndUpdate);
        pane->Set(root.get(), 5, 6);
        // The widths settle once the window is on screen and laid out; measured earlier, they
        // would not be those the tests expect.
        ASSERT_TRUE(WaitFor([&] { return frame->IsShownOnScreen() && pane->m_nTreeWidth > 100; }));
        tree = pane->GetTreeWindow();
        form = pane->GetEditFormWindow();
        box = dynamic_cast<wxTextCtrl*>(form->FindWindow(ATTR_ID_VALUE_BOX));
        label = dynamic_cast<wxStaticText*>(form->FindWindow(ATTR_ID_NAME_LABEL));
        apply = dynamic_cast<wxButton*>(form->FindWindow(ATTR_ID_APPLY));
        ASSERT_TRUE(box && label && apply);
    }
    void TearDown() override {
        // wxWidgets defers the deletion of a frame, so the loop gets a turn here, while root still
        // exists and the pane's node pointers are valid.
        frame->Destroy();
        wxTheApp->Yield(true);
        g_pane = nullptr;
    }

    // Finds the node by name, at whatever depth, and then the item that belongs to it. Tests
    // repeat the lookup after an Update, so a changed pairing would show.
    HATTRITEM Item(const char* name) { return ItemOf(pane->GetItems(), root->Find(name)); }
    // A mouse event on a window at a point of its client area.
    static void Mouse(wxWindow* w, wxEventType type, wxPoint at) {
        wxMouseEvent ev(type);
        ev.SetPosition(at);
        ev.SetEventObject(w);
        // A motion counts as a drag, with the button held; a left-up reports it released.
        ev.m_leftDown = type == wxEVT_LEFT_DOWN || type == wxEVT_MOTION;
        w->GetEventHandler()->ProcessEvent(ev);
    }
    static void Key(wxWindow* w, int code) {
        wxKeyEvent ev(wxEVT_KEY_DOWN);
        ev.m_keyCode = code;
        ev.SetEventObject(w);
        w->GetEventHandler()->ProcessEvent(ev);
    }
    // The click goes 6 pixels into the text at half the row's height. A failed assertion leaves
    // this helper but not the calling test, so the message names the row.
    void ClickText(const char* name) {
        wxRect r;
        ASSERT_TRUE(pane->GetItemRect(Item(name), r, true)) << name << " is not visible";
        Mouse(tree, wxEVT_LEFT_DOWN, wxPoint(r.x + 6, r.y + r.height / 2));
        Mouse(tree, wxEVT_LEFT_UP, wxPoint(r.x + 6, r.y + r.height / 2));
    }
    void ClickButton(const char* name) {
        wxRect r;
        ASSERT_TRUE(pane->GetItemRect(Item(name), r, true));
        // 19 is the tree's kIndent. The point lies 3 + 9 = 12 pixels left of the text, in the
        // column of the expand button; a change of the indent has to be made here too.
        wxPoint at(r.x - 3 - 19 / 2, r.y + r.height / 2);
        Mouse(tree, wxEVT_LEFT_DOWN, at);
        Mouse(tree, wxEVT_LEFT_UP, at);
    }
    void Apply() {
        wxCommandEvent ev(wxEVT_BUTTON, ATTR_ID_APPLY);
        ev.SetEventObject(apply);
        apply->GetEventHandler()->ProcessEvent(ev);
    }
    wxImage Screenshot() { return hvtest::GtkScreenshot(pane); }

    NodePtr root;
    wxFrame* frame = nullptr;
    CAttrPane* pane = nullptr;
    wxWindow* tree = nullptr;
    wxWindow* form = nullptr;
    wxTextCtrl* box = nullptr;
    wxStaticText* label = nullptr;
    wxButton* apply = nullptr;
};

TEST_F(View, LaysOutHalvesAndShowsTheFirstRowInTheForm) {
    int client = pane->GetClientSize().x;
    EXPECT_EQ(pane->m_nTreeWidth, client / 2);
    EXPECT_EQ(pane->m_nNameWidth, client / 4);
    EXPECT_EQ(tree->GetSize().x, pane->m_nTreeWidth);
    EXPECT_EQ(form->GetPosition().x, pane->m_nTreeWidth);
    EXPECT_EQ(form->GetSize().x, client - pane->m_nTreeWidth);
    // In an outline, + marks an open branch, * the selected item and two spaces a level. The
    // children of the closed Counters are listed too, since they have items though no rows.
    EXPECT_EQ(Outline(pane->GetItems()),
              "System=+*\n  Name=core-router-1\n"
              "  Location=Rack 4, Building B, second floor near the window\n"
              "  Uptime=8640000\nAddress=10.1.2.3\nPoll interval=5000\nCounters=\n"
              "  In octets=1099511627783\n  Out octets=-3\nObject id=1.3.6.1.4.1.9\n"
              "Read only=fixed\nRaw=DE AD BE EF\n");
    EXPECT_EQ(label->GetLabel(), "System:");
    EXPECT_FALSE(apply->IsEnabled());
    EXPECT_FALSE(box->IsEditable()) << "a node without a value";
}

TEST_F(View, ExpandSelectEditAndApply) {
    ClickButton("Counters");
    EXPECT_TRUE(pane->GetItems().IsExpanded(Item("Counters")));
    EXPECT_EQ(root->Find("Counters")->IsExpanded(), 1) << "the node's bit follows";

    ClickText("In octets");
    EXPECT_EQ(pane->GetItems().GetSelection(), Item("In octets"));
    EXPECT_EQ(label->GetLabel(), "In octets:");
    EXPECT_EQ(box->GetValue(), "1099511627783") << "64-bit values in full";
    EXPECT_EQ(box->GetForegroundColour(), wxColour(0, 0, 255));
    EXPECT_TRUE(box->IsEditable());
    EXPECT_FALSE(apply->IsEnabled());

    // SetValue sends wxEVT_TEXT, which ChangeValue would not; without the event the form would not
    // notice an edit. 0x10 is read as hexadecimal, hence the 16 below.
    box->SetValue("0x10"); // as typed: the change event fires
    EXPECT_EQ(box->GetForegroundColour(), *wxBLACK);
    EXPECT_TRUE(apply->IsEnabled());
    Apply();
    ASSERT_EQ(g_received.size(), 1u);
    EXPECT_EQ(g_received[0].node, root->Find("In octets"));
    EXPECT_EQ(g_received[0].syntax, PROP_SYNTAX_UINT64);
    EXPECT_EQ(g_received[0].text, "16");
    EXPECT_EQ(box->GetValue(), "16") << "the owner stored it and updated the view";
    EXPECT_EQ(box->GetForegroundColour(), wxColour(0, 0, 255));
    EXPECT_FALSE(apply->IsEnabled());

    // A text that does not parse hands over the value unchanged.
    box->SetValue("lots");
    // The text differs from the shown 16, so the owner is called, but with the node's present
    // value.
    Apply();
    ASSERT_EQ(g_received.size(), 2u);
    EXPECT_EQ(g_received[1].text, "16");

    // Enter in the box applies too.
    box->SetValue("17");
    wxCommandEvent enter(wxEVT_TEXT_ENTER, ATTR_ID_VALUE_BOX);
    enter.SetEventObject(box);
    box->GetEventHandler()->ProcessEvent(enter);
    ASSERT_EQ(g_received.size(), 3u);
    EXPECT_EQ(g_received[2].text, "17");

    // Collapsing the branch moves the selection onto it.
    ClickButton("Counters");
    EXPECT_EQ(pane->GetItems().GetSelection(), Item("Counters"));
    EXPECT_EQ(root->Find("Counters")->IsExpanded(), 0);
}

TEST_F(View, WithTheFocusALoadPutsTheCaretAtTheEndOfTheValue) {
    // Set by hand, so that the test does not depend on simulated clicks moving the keyboard focus.
    pane->m_bFocus = 1; // as when the tree or the box has the keyboard
    ClickText("Location");
    EXPECT_EQ(box->GetInsertionPoint(), box->GetLastPosition());
    // Rules out an empty box, where the caret's start and end would be the same position.
    EXPECT_GT(box->GetLastPosition(), 40);
}

TEST_F(View, ReadOnlyAndBinaryRowsCannotBeEdited) {
    ClickText("Read only");
    EXPECT_EQ(box->GetValue(), "fixed");
    EXPECT_FALSE(box->IsEditable());
    ClickText("Raw");
    EXPECT_EQ(box->GetValue(), "DE AD BE EF");
    EXPECT_FALSE(box->IsEditable());
    // The switch takes effect at the next load, so a row is selected after it in both directions.
    pane->SetReadOnly(1);
    ClickText("Poll interval");
    EXPECT_FALSE(box->IsEditable()) << "the view's switch";
    pane->SetReadOnly(0);
    ClickText("Address");
    EXPECT_TRUE(box->IsEditable());
}

TEST_F(View, ArrowKeysInTheValueBoxMoveTheSelection) {
    ClickText("Address");
    Key(box, WXK_DOWN);
    // The box may pass the key on after its handler has returned, so the selection is waited for;
    // the tree's own keys below act at once.
    ASSERT_TRUE(WaitFor([&] { return pane->GetItems().GetSelection() == Item("Poll interval"); }));
    EXPECT_EQ(box->GetValue(), "5000");
    // From Poll interval up to Address, then to Uptime, the last row of the open System.
    Key(box, WXK_UP);
    Key(box, WXK_UP);
    ASSERT_TRUE(WaitFor([&] { return pane->GetItems().GetSelection() == Item("Uptime"); }));
    EXPECT_EQ(label->GetLabel(), "Uptime:");
    // The tree's own keys: left to the parent, left again closes it.
    Key(tree, WXK_LEFT);
    EXPECT_EQ(pane->GetItems().GetSelection(), Item("System"));
    Key(tree, WXK_LEFT);
    EXPECT_FALSE(pane->GetItems().IsExpanded(Item("System")));
    Key(tree, WXK_RIGHT);
    EXPECT_TRUE(pane->GetItems().IsExpanded(Item("System")));
}

TEST_F(View, DraggingBothSplitters) {
    int name = pane->m_nNameWidth, sum = pane->m_nNameWidth + pane->m_nValueWidth;
    // Grabbed one pixel right of the split; the split keeps that distance, so a release at name +
    // 31 gives name + 30.
    Mouse(tree, wxEVT_LEFT_DOWN, wxPoint(name + 1, 5));
    EXPECT_TRUE(pane->IsColumnDragging());
    for (int x = name + 1; x <= name + 31; x += 5)
        Mouse(tree, wxEVT_MOTION, wxPoint(x, 5));
    Mouse(tree, wxEVT_LEFT_UP, wxPoint(name + 31, 5));
    EXPECT_EQ(pane->m_nNameWidth, name + 30);
    EXPECT_EQ(pane->m_nNameWidth + pane->m_nValueWidth, sum);

    // Dragging towards the left edge stops at 5 pixels.
    Mouse(tree, wxEVT_LEFT_DOWN, wxPoint(pane->m_nNameWidth, 5));
    // Single pixels, because a move past the limit is refused rather than cut back to it: one jump
    // to 0 would leave the split where it was.
    for (int x = pane->m_nNameWidth; x >= 0; --x)
        Mouse(tree, wxEVT_MOTION, wxPoint(x, 5));
    Mouse(tree, wxEVT_LEFT_UP, wxPoint(0, 5));
    EXPECT_EQ(pane->m_nNameWidth, 5);

    // The form's left edge: 40 pixels to the right.
    int treeWidth = pane->m_nTreeWidth;
    // Positions are the form's own, and the drag counts from where it was grabbed: 41 - 1 = 40.
    Mouse(form, wxEVT_LEFT_DOWN, wxPoint(1, 20));
    EXPECT_TRUE(pane->IsFormDragging());
    Mouse(form, wxEVT_MOTION, wxPoint(21, 20));
    Mouse(form, wxEVT_MOTION, wxPoint(41, 20));
    Mouse(form, wxEVT_LEFT_UP, wxPoint(41, 20));
    EXPECT_EQ(pane->m_nTreeWidth, treeWidth + 40);
    EXPECT_EQ(tree->GetSize().x, treeWidth + 40);
    EXPECT_EQ(form->GetPosition().x, treeWidth + 40);

    // All the way right: the form keeps 5 pixels.
    int client = pane->GetClientSize().x;
    Mouse(form, wxEVT_LEFT_DOWN, wxPoint(0, 20));
    for (int x = 0; x < client; ++x)
        Mouse(form, wxEVT_MOTION, wxPoint(x, 20));
    Mouse(form, wxEVT_LEFT_UP, wxPoint(client, 20));
    EXPECT_EQ(form->GetSize().x, 5);

    // Hiding and showing the form divides the space afresh.
    pane->SetShowEditForm(0);
    EXPECT_FALSE(form->IsShown());
    EXPECT_EQ(pane->m_nTreeWidth, client);
    pane->SetShowEditForm(1);
    EXPECT_TRUE(form->IsShown());
    EXPECT_EQ(pane->m_nTreeWidth, client / 2);
    EXPECT_EQ(pane->m_nNameWidth, client / 4);
    EXPECT_EQ(pane->m_nValueWidth, client / 4);
}

TEST_F(View, UpdateKeepsSelectionOpenBranchesAndScrolling) {
    // Enough rows to scroll: 60 more under a group.
    CProperty* many = Add(root.get(), "Interfaces");
    for (int i = 0; i < 60; ++i)
        AddInt(many, ("if" + std::to_string(i)).c_str(), i);
    pane->Update();
    ClickButton("Interfaces"); // opened by the user, not by the node's bit
    ASSERT_TRUE(pane->GetItems().IsExpanded(Item("Interfaces")));
    pane->EnsureVisible(Item("if40"));
    ClickText("if40");
    HATTRITEM top = pane->GetItems().GetFirstVisible();
    ASSERT_NE(top, pane->GetItems().GetChild(nullptr)) << "scrolled down";

    // The tree changes underneath: a value, a new node, a removed one
    // (items pair with nodes by position, so these keep their places).
    root->Find("if40")->SetValue(PROP_SYNTAX_INT, 4000);
    // Counters is closed, so this item adds no row and the rows in view stay put.
    AddInt(root->Find("Counters"), "Errors", 60);
    // Slot 59 is if59, the last one, so if40 keeps its position and with it its item.
    many->DeleteProperty(59);
    pane->Update();

    EXPECT_EQ(pane->GetItems().GetSelection(), Item("if40"));
    EXPECT_EQ(box->GetValue(), "4000");
    EXPECT_EQ(pane->GetItems().GetFirstVisible(), top);
    EXPECT_TRUE(pane->GetItems().IsExpanded(Item("Interfaces")));
    EXPECT_TRUE(pane->GetItems().IsExpanded(Item("System")));
    EXPECT_NE(Item("Errors"), nullptr);
    EXPECT_EQ(ItemOf(pane->GetItems(), nullptr), nullptr) << "no record names a removed node";
    // 12 sample nodes, Interfaces and its 60 make 73; Errors adds one and the deleted if59 takes
    // one away.
    EXPECT_EQ(pane->GetItems().GetCount(), 73u);
}

} // namespace

TEST_F(View, ScreenshotShowsBothColumnsAndTheForm) {
    ClickButton("Counters");
    ClickText("In octets");
    ASSERT_TRUE(WaitFor([&] { return true; }, 200));
    wxImage img = Screenshot();
    ASSERT_TRUE(img.IsOk());
    img.SaveFile(ScreenshotDir() + "/attrpane_view.png", wxBITMAP_TYPE_PNG);

    // Where the tree's rows lie in the picture.
    wxPoint origin = pane->ScreenToClient(tree->ClientToScreen(wxPoint(0, 0)));
    auto count = [&](const wxRect& r, auto pred) {
        int n = 0;
        for (int y = r.y; y < r.y + r.height; ++y)
            for (int x = r.x; x < r.x + r.width; ++x)
                n += pred(img.GetRed(x, y), img.GetGreen(x, y), img.GetBlue(x, y)) ? 1 : 0;
        return n;
    };
    auto blue = [](int r, int g, int b) { return b > 160 && r < 110 && g < 110; };
    auto dark = [](int r, int g, int b) { return r < 90 && g < 90 && b < 90; };
    wxRect row;
    ASSERT_TRUE(pane->GetItemRect(Item("Poll interval"), row, false));
    row.Offset(origin);
    int split = origin.x + pane->m_nNameWidth;
    wxRect names(row.x, row.y + 1, split - row.x, row.height - 2);
    wxRect values(split + 1, row.y + 1, 60, row.height - 2);
    EXPECT_GT(count(values, blue), 10) << "the value in blue";
    EXPECT_EQ(count(names, blue), 0);
    EXPECT_GT(count(names, dark), 10) << "the name in black";
    // The selected row has a black frame; its neighbour has none.
    wxRect sel;
    ASSERT_TRUE(pane->GetItemRect(Item("In octets"), sel, false));
    sel.Offset(origin);
    // Exact black here: a frame line is not smoothed as text is, so four neighbouring pixels of
    // the row's top line must match.
    EXPECT_EQ(
        count(wxRect(sel.x + 1, sel.y, 4, 1), [](int r, int g, int b) { return r + g + b == 0; }),
        4);
    EXPECT_EQ(
        count(wxRect(row.x + 1, row.y, 4, 1), [](int r, int g, int b) { return r + g + b == 0; }),
        0);
}
