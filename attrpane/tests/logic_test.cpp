// The property view's rules without a display: which nodes become items and
// how their texts read, how Update brings the items in line with a changed
// tree, the edit form's states, what the owner's callback receives, and the
// layout arithmetic with its splitters.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "pane_fixture.h"

using plat::BYTE;
using plat::DWORD;

namespace {

// What the owner's callback saw.
struct Call {
    // The ids given to Set, handed back unchanged to tell the owner which view calls.
    plat::WORD viewId;
    DWORD user;
    CProperty* node;
    int syntax;
    std::string value;
};
std::vector<Call> g_calls;
// Run inside the callback (to store the value and update, say).
std::function<void(CProperty*, CValue*)> g_onCall;

// The owner in these tests: it notes the call first and then runs g_onCall, which may store the
// value and update the view. Without a hook nothing is stored, and the node keeps its old value.
int Record(plat::WORD viewId, DWORD user, CProperty* node, CValue* value) {
    g_calls.push_back({viewId, user, node, value ? value->GetSyntax() : -1, ValueString(value)});
    if (g_onCall)
        g_onCall(node, value);
    return 0;
}

// Gives a test the view's core without a window, with an empty root that the test fills before it
// calls Set. Record is registered anew, and the globals are reset, since they outlive a single
// test.
class Pane : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        g_onCall = nullptr;
        pane.SetCallbackOnChange(&Record);
    }
    // A hook may have captured this fixture, so it must not outlast it.
    void TearDown() override { g_onCall = nullptr; }
    std::string Items() const { return Outline(pane.GetItems()); }
    // Selects through the pane rather than in the item tree, so that the form loads the node as
    // after a click. A failed assertion returns from this helper alone; the test goes on.
    void Select(const CProperty* node) {
        HATTRITEM item = ItemOf(pane.GetItems(), node);
        ASSERT_NE(item, nullptr);
        pane.SelectItem(item);
    }

    // Members are destroyed in reverse order: the nodes under root go first, so the pane's
    // destructor has to do without them.
    CAttrPaneCore pane;
    NodePtr root = MakeRoot();
};

// --- adding a tree --------------------------------------------------------

struct AddCase {
    // Becomes part of the test's name, so it has to be unique in its table and limited to letters,
    // digits and underscores.
    const char* name;
    std::function<void(CProperty*)> build;
    const char* outline;
};

class AddRules : public Pane, public ::testing::WithParamInterface<AddCase> {};

TEST_P(AddRules, ShowsTheTreeAsItems) {
    GetParam().build(root.get());
    EXPECT_EQ(pane.Set(root.get(), 7, 9), 1);
    EXPECT_EQ(Items(), GetParam().outline);
}

// Outlines read name=value, with two spaces a level, + for an open branch and * for the selected
// item. Set selects the first item, so the star stands on the first row.
const AddCase kAddCases[] = {
    {"HiddenNodesChildrenMoveUp",
     [](CProperty* r) {
         // Flags 0 gives A no row, so a1 and a2 take A's place at the top level, ahead of B.
         CProperty* a = Add(r, "A", 0);
         AddInt(a, "a1", 1);
         AddInt(a, "a2", 2);
         AddInt(r, "B", 3);
     },
     "a1=1*\na2=2\nB=3\n"},
    {"NamelessNodeIsNotShownButItsChildrenAre",
     [](CProperty* r) {
         // The flags would show this node; the missing name alone keeps it out, and g rises to the
         // top level.
         CProperty* n = Add(r, nullptr, 2);
         CProperty* g = Add(n, "g");
         AddInt(g, "deep", 4);
         AddInt(r, "after", 5);
     },
     "g=*\n  deep=4\nafter=5\n"},
    {"EveryDisplayModeShows",
     [](CProperty* r) {
         AddInt(r, "one", 1, 1);
         AddInt(r, "two", 2, 2);
         AddInt(r, "three", 3, 3);
         AddInt(r, "none", 4, 4);
     },
     "one=1*\ntwo=2\nthree=3\n"},
    {"NumbersInTheirTextForms",
     [](CProperty* r) {
         Add(r, "u32")->SetValue(PROP_SYNTAX_UINT32, DWORD{0xFFFFFFFF});
         // 2^32 + 1: cut to 32 bits it would read 1 instead of 4294967297.
         Add(r, "i64")->SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{(1LL << 32) + 1});
         Add(r, "neg64")->SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{-5000000000LL});
         Add(r, "u64")->SetValue(PROP_SYNTAX_UINT64, plat::ULONGLONG{~0ULL});
         AddInt(r, "int", -5);
     },
     "u32=-1*\ni64=4294967297\nneg64=-5000000000\nu64=18446744073709551615\nint=-5\n"},
    {"OtherSyntaxes",
     [](CProperty* r) {
         Add(r, "bool")->SetValue(PROP_SYNTAX_BOOLEAN, 1);
         Add(r, "ip")->SetValue(PROP_SYNTAX_IPADDR, BYTE{10}, BYTE{0}, BYTE{0}, BYTE{1});
         // The last part is 2^32 - 1 and reads unsigned here, unlike the same bits in a UINT32
         // value, which read -1.
         DWORD ids[] = {1, 3, 6, 4294967295u};
         Add(r, "oid")->SetValue(PROP_SYNTAX_OID, propOid{4, ids}, 1);
         AddText(r, "text", "gr\xC3\xBC\xC3\x9F");
         // A low byte needs its leading zero, and the closing 0x00 must appear, since the length
         // and not a terminator ends the data.
         BYTE bytes[] = {0x01, 0xAB, 0x00};
         Add(r, "bin")->SetValue(PROP_SYNTAX_BINARY, bytes, DWORD{3}, 1);
         Add(r, "empty");
     },
     "bool=True*\nip=10.0.0.1\noid=1.3.6.4294967295\ntext=gr\xC3\xBC\xC3\x9F\nbin=01 AB 00\n"
     "empty=\n"},
    {"ExpandedBitsOpenBranches",
     [](CProperty* r) {
         CProperty* open = Add(r, "open");
         AddInt(open, "x", 1);
         open->Expand(1);
         CProperty* shut = Add(r, "shut");
         AddInt(shut, "y", 2);
         // A hidden node's bit opens the item it joins.
         CProperty* host = Add(r, "host");
         CProperty* hidden = Add(host, "hidden", 0);
         AddInt(hidden, "z", 3);
         hidden->Expand(1);
     },
     "open=+*\n  x=1\nshut=\n  y=2\nhost=+\n  z=3\n"},
    {"EmptySlotsAreSkipped",
     [](CProperty* r) {
         AddInt(r, "first", 1);
         CProperty* none = nullptr;
         // Puts a null into the child array, which the walk over the children has to step over.
         r->AddProperty(none, 0);
         AddInt(r, "second", 2);
     },
     "first=1*\nsecond=2\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, AddRules, ::testing::ValuesIn(kAddCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pane, LongBinaryValueIsCutWithAMark) {
    std::vector<BYTE> bytes(300, 0xEE);
    Add(root.get(), "bin")->SetValue(PROP_SYNTAX_BINARY, bytes.data(), DWORD{300}, 1);
    pane.Set(root.get(), 0, 0);
    const SPropItemData* d = pane.GetItems().GetData(pane.GetItems().GetChild(nullptr));
    ASSERT_NE(d, nullptr);
    // 256 pairs of digits and 255 spaces make 767 characters, and the mark adds 4: 771.
    EXPECT_EQ(d->strValue.size(), 256 * 3 - 1 + 4);
    EXPECT_EQ(d->strValue.substr(d->strValue.size() - 4), " ...");
}

TEST_F(Pane, SetRemembersIdsAndTheSameRootOnlyUpdates) {
    CProperty* a = AddInt(root.get(), "a", 1);
    CProperty* b = AddInt(root.get(), "b", 2);
    EXPECT_EQ(pane.Update(), 0) << "no root yet";
    pane.Set(root.get(), 7, 9);
    EXPECT_EQ(pane.GetProperty(), root.get());
    EXPECT_EQ(pane.GetViewId(), 7);
    EXPECT_EQ(pane.GetUserValue(), 9u);
    // Not the first item, so that a kept selection differs from the one a new Set would make.
    Select(b);
    HATTRITEM itemA = ItemOf(pane.GetItems(), a);
    a->SetValue(PROP_SYNTAX_INT, 10);

    // The root is the one already shown, so this acts as Update and the new view id is ignored.
    EXPECT_EQ(pane.Set(root.get(), 1, 1), 1);
    EXPECT_EQ(Items(), "a=10\nb=2*\n") << "selection kept, value refreshed";
    EXPECT_EQ(ItemOf(pane.GetItems(), a), itemA) << "the items were not rebuilt";
    EXPECT_EQ(pane.GetViewId(), 7) << "ids stay those of the first Set";

    // Another root replaces everything and selects its first item.
    NodePtr other = MakeRoot();
    CProperty* c = AddInt(other.get(), "c", 3);
    pane.Set(other.get(), 2, 3);
    EXPECT_EQ(Items(), "c=3*\n");
    EXPECT_EQ(pane.GetForm().m_pNode, c);

    // An empty root leaves the form holding nothing.
    NodePtr empty = MakeRoot();
    pane.Set(empty.get(), 0, 0);
    EXPECT_EQ(Items(), "");
    EXPECT_EQ(pane.GetForm().m_pNode, nullptr);
    EXPECT_EQ(pane.GetForm().m_strLabel, "Name:");
    EXPECT_TRUE(pane.GetForm().m_bBoxReadOnly);
    EXPECT_EQ(pane.GetSelectedItem(), nullptr);
}

// --- Update -----------------------------------------------------------------

struct UpdateCase {
    const char* name;
    std::function<void(CProperty*)> build;
    const char* select; // name of the node selected before the change
    std::function<void(CProperty*)> change;
    const char* outline;
};

class UpdateRules : public Pane, public ::testing::WithParamInterface<UpdateCase> {};

// Builds, shows and selects, then changes the nodes behind the view's back, so the outline after
// Update shows what Update alone found out.
TEST_P(UpdateRules, BringsItemsInLine) {
    const UpdateCase& c = GetParam();
    c.build(root.get());
    pane.Set(root.get(), 0, 0);
    if (c.select)
        Select(root->Find(c.select));
    c.change(root.get());
    EXPECT_EQ(pane.Update(), 1);
    EXPECT_EQ(Items(), c.outline);
    // The form always shows the selected item's record.
    HATTRITEM sel = pane.GetItems().GetSelection();
    const SPropItemData* d = pane.GetItems().GetData(sel);
    // With no item left there is no record, and the form must have let go of its node too.
    EXPECT_EQ(pane.GetForm().m_pNode, d ? d->pNode : nullptr);
}

// Slots 0, 1 and 2 in this order; the cases that delete by slot rely on it.
void ThreeInts(CProperty* r) {
    AddInt(r, "abc", 1);
    AddInt(r, "mid", 2);
    AddInt(r, "last", 3);
}

// Update pairs items with nodes by position and compares texts without regard to case: abc to ABC
// changes nothing, abc to abd is taken over. When slot 0 of the three goes, mid moves into it, so
// the first item is rewritten to mid, the second to last, and the surplus third is dropped; the
// selection stays on the first item, which now reads mid.
const UpdateCase kUpdateCases[] = {
    {"RenameInLetterCaseOnlyIsNotPickedUp", ThreeInts, "mid",
     [](CProperty* r) { r->Find("abc")->SetName("ABC"); }, "abc=1\nmid=2*\nlast=3\n"},
    {"RenameIsPickedUp", ThreeInts, "mid", [](CProperty* r) { r->Find("abc")->SetName("abd"); },
     "abd=1\nmid=2*\nlast=3\n"},
    {"ValueChangeIsPickedUp", ThreeInts, "mid",
     [](CProperty* r) { r->Find("mid")->SetValue(PROP_SYNTAX_INT, 20); },
     "abc=1\nmid=20*\nlast=3\n"},
    {"TextChangeInLetterCaseOnlyIsNotPickedUp", [](CProperty* r) { AddText(r, "t", "abc"); }, "t",
     [](CProperty* r) { r->Find("t")->SetValue(PROP_SYNTAX_OCTETS, "ABC"); }, "t=abc*\n"},
    {"ClearedValueKeepsItsText", ThreeInts, nullptr,
     [](CProperty* r) { r->Find("mid")->ClearValue(); }, "abc=1*\nmid=2\nlast=3\n"},
    {"AppendedNodesAreAddedAtTheEnd", ThreeInts, "last",
     [](CProperty* r) {
         AddInt(r, "new", 4);
         AddInt(r->Find("abc"), "child", 5);
     },
     "abc=1\n  child=5\nmid=2\nlast=3*\nnew=4\n"},
    {"RemovedLastNodeMovesSelectionUp", ThreeInts, "last",
     [](CProperty* r) { r->DeleteProperty(2); }, "abc=1\nmid=2*\n"},
    {"RemovedNodesShiftThePairs", ThreeInts, "abc", [](CProperty* r) { r->DeleteProperty(0); },
     "mid=2*\nlast=3\n"},
    {"AllNodesRemoved", ThreeInts, "mid", [](CProperty* r) { r->ClearPropertyArray(); }, ""},
    {"RemovedBranchTakesItsSelectionToTheParent",
     [](CProperty* r) {
         CProperty* g = Add(r, "g");
         AddInt(g, "only", 1);
         // The child is selected and then goes with its branch's contents; g loses the + as it has
         // nothing left to open.
         g->Expand(1);
     },
     "only", [](CProperty* r) { r->Find("g")->ClearPropertyArray(); }, "g=*\n"},
    {"OpenBranchesStayOpen",
     [](CProperty* r) {
         CProperty* g = Add(r, "g");
         AddInt(g, "x", 1);
         g->Expand(1);
         CProperty* h = Add(r, "h");
         AddInt(h, "y", 2);
     },
     "x",
     [](CProperty* r) {
         // The owner clears the bit, but g keeps its +: the bit opens an item when it is made, and
         // Update does not close a branch that the view has open.
         r->Find("g")->Expand(0);
         AddInt(r->Find("g"), "x2", 3);
     },
     "g=+\n  x=1*\n  x2=3\nh=\n  y=2\n"},
    {"HiddenGroupsKeepTheirItems",
     [](CProperty* r) {
         // Update has to walk past A as Set did; counting A as a position would pair a1 and a2
         // with the wrong items.
         CProperty* a = Add(r, "A", 0);
         AddInt(a, "a1", 1);
         AddInt(a, "a2", 2);
         AddInt(r, "B", 3);
     },
     "a2", [](CProperty* r) { r->Find("a1")->SetValue(PROP_SYNTAX_INT, 10); },
     "a1=10\na2=2*\nB=3\n"},
    {"NodeHiddenLaterGoesAway", ThreeInts, "last",
     [](CProperty* r) { r->Find("mid")->SetFlags(0); }, "abc=1\nlast=3*\n"},
};

INSTANTIATE_TEST_SUITE_P(Cases, UpdateRules, ::testing::ValuesIn(kUpdateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pane, UpdateFollowsAReplacedNodeWithoutAValue) {
    // A group node without a value, swapped for a new one of another name:
    // the texts stay (a node without a value keeps its item's texts) but the
    // record follows the new node, and the old one may then be freed.
    CProperty* old = Add(root.get(), "group");
    AddInt(old, "x", 1);
    pane.Set(root.get(), 0, 0);
    // Belongs to root after ReplaceProperty, which hands the replaced node back to the caller;
    // deleting that one is then this test's job.
    auto* fresh = new CProperty;
    fresh->SetName("other");
    CProperty* gone = root->ReplaceProperty(fresh, 0);
    pane.Update();
    delete gone;
    const SPropItemData* d = pane.GetItems().GetData(pane.GetItems().GetChild(nullptr));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->pNode, fresh);
    EXPECT_EQ(d->strName, "group");
    EXPECT_EQ(pane.GetForm().m_pNode, fresh) << "the selected record's node is the form's";
    EXPECT_EQ(Items(), "group=*\n") << "its child item went with the old node's children";
    // The record is used, not the freed node (AddressSanitizer watches).
    EXPECT_EQ(pane.OnItemExpanded(pane.GetItems().GetChild(nullptr)), 1);
}

TEST_F(Pane, ExpandingAnItemSetsTheNodesBit) {
    CProperty* g = Add(root.get(), "g");
    CProperty* x = AddInt(g, "x", 1);
    pane.Set(root.get(), 0, 0);
    HATTRITEM item = ItemOf(pane.GetItems(), g);
    pane.ExpandItem(item, ATTR_TOGGLE);
    EXPECT_EQ(g->IsExpanded(), 1);
    // Collapsing a branch that holds the selection selects the branch.
    Select(x);
    pane.ExpandItem(item, ATTR_TOGGLE);
    EXPECT_EQ(g->IsExpanded(), 0);
    EXPECT_EQ(pane.GetItems().GetSelection(), item);
    EXPECT_EQ(pane.GetForm().m_pNode, g);
    // An item without children has nothing to expand.
    HATTRITEM leaf = ItemOf(pane.GetItems(), x);
    EXPECT_FALSE(pane.GetItems().Expand(leaf, ATTR_EXPAND));
}

// --- the edit form ---------------------------------------------------------------

TEST_F(Pane, FormShowsTheSelectedNodeAndKeepsAnEditThroughRefreshes) {
    CProperty* a = AddInt(root.get(), "alpha", 1);
    CProperty* b = AddInt(root.get(), "beta", 2);
    pane.Set(root.get(), 0, 0);
    CPropEditState& form = pane.GetForm();
    EXPECT_EQ(form.m_strLabel, "alpha:");
    EXPECT_EQ(form.m_strValue, "1");
    EXPECT_EQ(form.m_pNode, a);
    EXPECT_EQ(form.m_dwColour, ATTR_COLOUR_LOADED);
    EXPECT_FALSE(form.m_bApplyEnabled);
    EXPECT_FALSE(form.m_bBoxReadOnly);

    // Stands in for typing: marks the form as modified, which is what holds off later refreshes.
    form.OnTextChanged("17");
    EXPECT_EQ(form.m_dwColour, ATTR_COLOUR_EDITED);
    EXPECT_TRUE(form.m_bApplyEnabled);
    EXPECT_TRUE(form.m_bModified);

    // The value changes underneath: the typed text stays.
    a->SetValue(PROP_SYNTAX_INT, 5);
    pane.Update();
    EXPECT_EQ(form.m_strValue, "17");
    EXPECT_EQ(form.m_dwColour, ATTR_COLOUR_EDITED);
    EXPECT_EQ(Items(), "alpha=5*\nbeta=2\n");

    // Another selection discards it.
    Select(b);
    EXPECT_EQ(form.m_strValue, "2");
    EXPECT_FALSE(form.m_bModified);
    EXPECT_EQ(form.m_dwColour, ATTR_COLOUR_LOADED);

    // Unmodified, a refresh shows the new value.
    b->SetValue(PROP_SYNTAX_INT, 22);
    pane.Update();
    EXPECT_EQ(form.m_strValue, "22");
}

TEST_F(Pane, FormForgetsANodeThatUpdateRemoved) {
    AddInt(root.get(), "keep", 1);
    CProperty* doomed = AddInt(root.get(), "doomed", 2);
    pane.Set(root.get(), 0, 0);
    Select(doomed);
    pane.GetForm().OnTextChanged("99");
    // Freed before Update, so the record and the form hold a stale address that Update may compare
    // but not follow.
    root->DeleteProperty(SlotOf(root.get(), doomed)); // frees the node
    pane.Update();
    EXPECT_EQ(Items(), "keep=1*\n");
    EXPECT_NE(pane.GetForm().m_pNode, doomed);
    EXPECT_FALSE(pane.GetForm().m_bModified) << "the edit belonged to the removed node";
    // Applying now reaches the owner with the node that is shown, if any.
    pane.OnChange(pane.GetForm().m_pNode, "3");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].node, root->Find("keep"));

    // A node swapped in the selected item's place drops the pending edit.
    CProperty* keep = root->Find("keep");
    pane.GetForm().OnTextChanged("typed");
    auto* fresh = new CProperty;
    fresh->SetName("fresh");
    fresh->SetValue(PROP_SYNTAX_INT, 8);
    // The new node takes the same slot and thus the same item. It is the changed node, not a
    // changed selection, that has to drop the edit.
    delete root->ReplaceProperty(fresh, SlotOf(root.get(), keep));
    pane.Update();
    EXPECT_EQ(pane.GetForm().m_pNode, fresh);
    EXPECT_EQ(pane.GetForm().m_strValue, "8");
    EXPECT_EQ(pane.GetForm().m_strLabel, "fresh:");
}

TEST_F(Pane, ReadOnlyRules) {
    struct Case {
        const char* name;
        std::function<void(CProperty*)> value;
        // 1 shows a node read-only; 2 and 3 leave it editable if its syntax allows.
        DWORD flags;
        bool readOnly;
    };
    const Case cases[] = {
        {"flags1", [](CProperty* n) { n->SetValue(PROP_SYNTAX_INT, 1); }, 1, true},
        {"flags2", [](CProperty* n) { n->SetValue(PROP_SYNTAX_INT, 1); }, 2, false},
        {"flags3", [](CProperty* n) { n->SetValue(PROP_SYNTAX_INT, 1); }, 3, false},
        {"binary",
         [](CProperty* n) {
             BYTE b[] = {1};
             n->SetValue(PROP_SYNTAX_BINARY, b, DWORD{1}, 1);
         },
         2, true},
        {"null",
         [](CProperty* n) {
             // A value is set here, but of the null syntax; the next case has no value at all.
             CValue empty;
             n->SetValue(&empty);
         },
         2, true},
        {"novalue", [](CProperty*) {}, 2, true},
        {"text", [](CProperty* n) { n->SetValue(PROP_SYNTAX_OCTETS, "x"); }, 2, false},
    };
    for (const Case& c : cases) {
        NodePtr r = MakeRoot();
        CProperty* n = Add(r.get(), c.name, c.flags);
        c.value(n);
        // Declared after r, so that the view is gone before its nodes are freed.
        CAttrPaneCore view;
        view.Set(r.get(), 0, 0);
        EXPECT_EQ(view.GetForm().m_bBoxReadOnly != 0, c.readOnly) << c.name;
        // The view's switch makes every node read-only from the next load on.
        view.SetReadOnly(1);
        EXPECT_EQ(view.GetForm().m_bBoxReadOnly != 0, c.readOnly) << c.name << " before a load";
        // Selecting nothing first makes the next SelectItem a real change, which loads the form
        // anew.
        view.SelectItem(nullptr);
        view.SelectItem(view.GetItems().GetChild(nullptr));
        EXPECT_TRUE(view.GetForm().m_bBoxReadOnly) << c.name << " with the switch";
    }
}

// --- OnChange ----------------------------------------------------------------------

struct ChangeCase {
    const char* name;
    std::function<void(CProperty*)> value;
    const char* typed;
    // With 0 the two fields below are not compared and hold fillers.
    int calls;
    int syntax;
    const char* received;
};

class ChangeRules : public Pane, public ::testing::WithParamInterface<ChangeCase> {};

// Plays one Apply: a node is selected, text is typed and OnChange receives it. OnChange parses the
// text by the node's syntax, calls the owner if the value can be edited and the text differs, and
// loads the form again in either case.
TEST_P(ChangeRules, HandsTheParsedValueToTheOwner) {
    const ChangeCase& c = GetParam();
    AddInt(root.get(), "first", 0);
    CProperty* node = Add(root.get(), "node");
    c.value(node);
    pane.Set(root.get(), 3, 4);
    Select(node);
    pane.GetForm().OnTextChanged(c.typed);
    pane.OnChange(node, c.typed);
    ASSERT_EQ(static_cast<int>(g_calls.size()), c.calls);
    if (c.calls) {
        EXPECT_EQ(g_calls[0].viewId, 3);
        EXPECT_EQ(g_calls[0].user, 4u);
        EXPECT_EQ(g_calls[0].node, node);
        EXPECT_EQ(g_calls[0].syntax, c.syntax);
        EXPECT_EQ(g_calls[0].value, c.received);
    }
    // The view stores nothing; the form is loaded again from the selection.
    std::string now;
    // Record stores nothing, so the form goes back to the node's own text: after 42 is handed over
    // for a 7, it reads 7.
    AttrGetValueText(node, now);
    EXPECT_EQ(pane.GetForm().m_strValue, now);
    EXPECT_FALSE(pane.GetForm().m_bModified);
}

auto Int(int v) {
    return [v](CProperty* n) { n->SetValue(PROP_SYNTAX_INT, v); };
}
auto Int64(long long v) {
    return [v](CProperty* n) { n->SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{v}); };
}

// Text that equals the shown text makes no call. Text that does not parse makes one with the value
// unchanged: abc over 7 gives 7, yes over a true boolean gives True. Hexadecimal works, 0x1F being
// 31. An address part keeps its low 8 bits: 300 - 256 = 44. The 64-bit cases use 2^40 + 5 =
// 1099511627781, which a 32-bit path would cut to 5.
const ChangeCase kChangeCases[] = {
    {"IntParses", Int(7), "42", 1, PROP_SYNTAX_INT, "42"},
    {"IntHex", Int(7), "0x1F", 1, PROP_SYNTAX_INT, "31"},
    {"IntUnparsedGivesTheUnchangedValue", Int(7), "abc", 1, PROP_SYNTAX_INT, "7"},
    {"UnchangedTextNoCall", Int(7), "7", 0, 0, ""},
    {"Int64InFull", Int64(5), "1099511627781", 1, PROP_SYNTAX_INT64, "1099511627781"},
    {"Int64UnparsedKeepsAllBits", Int64((1LL << 40) + 5), "x", 1, PROP_SYNTAX_INT64,
     "1099511627781"},
    {"Int64UnchangedNoCall", Int64((1LL << 40) + 5), "1099511627781", 0, 0, ""},
    {"Uint64Max", [](CProperty* n) { n->SetValue(PROP_SYNTAX_UINT64, plat::ULONGLONG{1}); },
     "18446744073709551615", 1, PROP_SYNTAX_UINT64, "18446744073709551615"},
    {"Uint32MinusOne", [](CProperty* n) { n->SetValue(PROP_SYNTAX_UINT32, DWORD{5}); }, "-1", 1,
     PROP_SYNTAX_UINT32, "-1"},
    {"Text", [](CProperty* n) { n->SetValue(PROP_SYNTAX_OCTETS, "a"); }, "b c", 1,
     PROP_SYNTAX_OCTETS, "b c"},
    {"BooleanUnparsed", [](CProperty* n) { n->SetValue(PROP_SYNTAX_BOOLEAN, 1); }, "yes", 1,
     PROP_SYNTAX_BOOLEAN, "True"},
    {"IpAddressLowBytes",
     [](CProperty* n) { n->SetValue(PROP_SYNTAX_IPADDR, BYTE{1}, BYTE{2}, BYTE{3}, BYTE{4}); },
     "10.0.0.300", 1, PROP_SYNTAX_IPADDR, "10.0.0.44"},
    {"Oid",
     [](CProperty* n) {
         DWORD ids[] = {1, 3};
         n->SetValue(PROP_SYNTAX_OID, propOid{2, ids}, 1);
     },
     "1.3.6.1", 1, PROP_SYNTAX_OID, "1.3.6.1"},
    {"BinaryNeverCalls",
     [](CProperty* n) {
         // The shown text is 01 02, so zz is a real difference; the syntax is what prevents the
         // call.
         BYTE b[] = {1, 2};
         n->SetValue(PROP_SYNTAX_BINARY, b, DWORD{2}, 1);
     },
     "zz", 0, 0, ""},
    {"NullNeverCalls",
     [](CProperty* n) {
         CValue empty;
         n->SetValue(&empty);
     },
     "5", 0, 0, ""},
    {"NoValueNeverCalls", [](CProperty*) {}, "5", 0, 0, ""},
};

INSTANTIATE_TEST_SUITE_P(Cases, ChangeRules, ::testing::ValuesIn(kChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pane, OwnerThatStoresAndUpdatesSeesItInTheForm) {
    CProperty* n = AddInt(root.get(), "n", 1);
    pane.Set(root.get(), 0, 0);
    // Runs inside OnChange, so Update reenters the pane before the call has returned. The value is
    // stored first, or Update would find nothing new.
    g_onCall = [this](CProperty* node, CValue* value) {
        node->SetValue(value);
        pane.Update();
    };
    pane.GetForm().OnTextChanged("64");
    pane.OnChange(n, "64");
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(Items(), "n=64*\n");
    EXPECT_EQ(pane.GetForm().m_strValue, "64");
    EXPECT_EQ(pane.GetForm().m_dwColour, ATTR_COLOUR_LOADED);
}

TEST_F(Pane, OnChangeWithoutCallbackOrNodeDoesNothing) {
    CProperty* n = AddInt(root.get(), "n", 1);
    pane.Set(root.get(), 0, 0);
    // Record is still registered here, so a call for the null node would show up in g_calls.
    pane.OnChange(nullptr, "5");
    pane.SetCallbackOnChange(nullptr);
    pane.OnChange(n, "5");
    EXPECT_TRUE(g_calls.empty());
    EXPECT_EQ(Items(), "n=1*\n");
}

// Works on the item calls directly, with no root set. Records hold name, value and node; the calls
// that need a record return 0 for an item without one.
TEST_F(Pane, ItemRecordsAndDeletion) {
    CAttrItemTree& items = pane.GetItems();
    CProperty* n = AddInt(root.get(), "n", 1);
    HATTRITEM a = pane.InsertItem(nullptr, nullptr, "a", "1", n, 0);
    HATTRITEM b = pane.InsertItem(nullptr, a, "b", "2", n, 0);
    HATTRITEM c = pane.InsertItem(b, nullptr, "c", "3", n, 0);
    std::string name, value;
    CProperty* node = nullptr;
    EXPECT_EQ(pane.GetItemData(c, name, value, node), 1);
    EXPECT_EQ(name + value, "c3");
    EXPECT_EQ(node, n);
    EXPECT_EQ(pane.UpdateItemData(a, "A", "10", n, 2), 1);
    EXPECT_EQ(items.GetImage(a), 2);
    items.SetData(a, nullptr);
    EXPECT_EQ(pane.GetItemData(a, name, value, node), 0) << "an item without a record";
    EXPECT_EQ(pane.UpdateItemData(a, "A", "10", n, 0), 0);
    EXPECT_EQ(pane.OnItemSelected(a), 0);
    EXPECT_EQ(pane.OnItemExpanded(a), 0);
    EXPECT_EQ(pane.GetForm().m_pNode, nullptr);

    pane.SelectItem(c);
    // Takes c along. The selection lay on c, inside the branch, and b has no next sibling, so it
    // goes back to a.
    EXPECT_EQ(pane.DeleteItem(b), 1);
    EXPECT_EQ(items.GetSelection(), a) << "the previous sibling of the deleted branch";
    EXPECT_EQ(items.GetCount(), 1u);
    EXPECT_EQ(pane.DeleteAllItems(), 0);
    EXPECT_EQ(items.GetCount(), 0u);
    EXPECT_EQ(pane.GetForm().m_pNode, nullptr);
}

TEST(ItemTree, RowsAndTheTopItemFollowChanges) {
    CAttrItemTree t;
    HATTRITEM a = t.Insert(nullptr, nullptr, nullptr, 0);
    HATTRITEM a1 = t.Insert(a, nullptr, nullptr, 0);
    HATTRITEM a2 = t.Insert(a, a1, nullptr, 0);
    HATTRITEM b = t.Insert(nullptr, a, nullptr, 0);
    EXPECT_EQ(t.GetRows(), (std::vector<HATTRITEM>{a, b}));
    t.Expand(a, ATTR_EXPAND);
    EXPECT_EQ(t.GetRows(), (std::vector<HATTRITEM>{a, a1, a2, b}));
    EXPECT_EQ(t.GetRow(a2), 2);
    EXPECT_EQ(t.GetDepth(a2), 1);
    t.SetFirstVisible(a2);
    t.Delete(a2);
    EXPECT_EQ(t.GetFirstVisible(), a1) << "the row above takes the top";
    t.SetFirstVisible(a1);
    t.Expand(a, ATTR_COLLAPSE);
    EXPECT_EQ(t.GetFirstVisible(), a) << "a collapsed branch's item takes the top";
    EXPECT_EQ(t.GetRow(a1), -1);
    // An insert-after item from another level puts the item last.
    HATTRITEM c = t.Insert(nullptr, a1, nullptr, 0);
    EXPECT_EQ(t.GetRows(), (std::vector<HATTRITEM>{a, b, c}));
    t.Select(b);
    t.Delete(b);
    EXPECT_EQ(t.GetSelection(), c) << "the next sibling first";
    t.Delete(c);
    // c was last, so the previous sibling takes over.
    EXPECT_EQ(t.GetSelection(), a);
    t.Select(a1);
    // Deletes a1, the selected one, with its parent; nothing is left to select.
    t.Delete(a);
    EXPECT_EQ(t.GetSelection(), nullptr);
    EXPECT_EQ(t.GetCount(), 0u);
    EXPECT_EQ(t.GetFirstVisible(), nullptr);
}

// --- layout -----------------------------------------------------------------------

struct LayoutCase {
    const char* name;
    CAttrPaneLayout before;
    int client;
    bool laidOut;
    int tree, nameW, valueW;
};

CAttrPaneLayout L(int tree, int name, int value, int recalc, int form) {
    CAttrPaneLayout l;
    l.m_nTreeWidth = tree;
    l.m_nNameWidth = name;
    l.m_nValueWidth = value;
    l.m_bRecalcLayout = recalc;
    l.m_bShowEditForm = form;
    return l;
}

// A fresh layout halves: 401 gives 200 and then 100 and 100. Otherwise given widths are kept
// within limits: with a client of 400 a tree of 398 shrinks to 395 to leave the form 5, and its
// value column becomes 395 - 100 = 295. A client of 12 is too small to share, and the tree takes
// it whole. A name column of 2 is raised to 5; a value column of 100 - 97 = 3 is too narrow, so
// both columns get 50.
TEST(Layout, UpdateSizeArithmetic) {
    const LayoutCase cases[] = {
        {"FreshWithForm", L(0, 0, 0, 1, 1), 401, true, 200, 100, 100},
        {"FreshWithoutForm", L(0, 0, 0, 1, 0), 400, true, 400, 200, 200},
        {"EmptyClientChangesNothing", L(10, 5, 5, 1, 1), 0, false, 10, 5, 5},
        {"FormHiddenTreeTakesAll", L(100, 40, 60, 0, 0), 300, true, 300, 40, 260},
        {"FormKeepsFivePixels", L(398, 100, 298, 0, 1), 400, true, 395, 100, 295},
        {"TinyClientTreeTakesAll", L(20, 5, 15, 0, 1), 12, true, 12, 5, 7},
        {"NameColumnAtLeastFive", L(100, 2, 50, 0, 1), 300, true, 100, 5, 95},
        {"NarrowValueColumnSplitsHalf", L(100, 97, 3, 0, 1), 300, true, 100, 50, 50},
        {"OwnersWidthsKept", L(150, 60, 90, 0, 1), 300, true, 150, 60, 90},
    };
    for (const LayoutCase& c : cases) {
        CAttrPaneLayout l = c.before;
        EXPECT_EQ(l.CalcLayout(c.client, c.client ? 100 : 0), c.laidOut) << c.name;
        EXPECT_EQ(l.m_nTreeWidth, c.tree) << c.name;
        EXPECT_EQ(l.m_nNameWidth, c.nameW) << c.name;
        EXPECT_EQ(l.m_nValueWidth, c.valueW) << c.name;
        if (c.laidOut) {
            // The flag is spent by a completed layout, so that the next one keeps the widths.
            EXPECT_EQ(l.m_bRecalcLayout, 0) << c.name;
        }
    }
}

TEST(Layout, ColumnSplitterLimits) {
    CAttrPaneLayout l = L(200, 100, 100, 0, 1);
    EXPECT_FALSE(l.BeginColumnDrag(96)) << "outside the hot zone";
    EXPECT_FALSE(l.BeginColumnDrag(104));
    // The grab's distance of 2 is kept, so the line stands at x - 2. Moving left, x = 7 is the
    // last accepted: 7 - 2 = 5.
    ASSERT_TRUE(l.BeginColumnDrag(102)); // 2 pixels right of the split
    // Move step by step towards the left edge: the line stops at 5.
    for (int x = 102; x >= 0; --x)
        l.MoveColumnDrag(x);
    EXPECT_EQ(l.GetColumnDragLine(), 5);
    // A refused move leaves the line alone, which is why the loops go pixel by pixel.
    EXPECT_FALSE(l.MoveColumnDrag(6)) << "4 pixels from the edge is refused";
    EXPECT_EQ(l.GetColumnDragLine(), 5);
    // Far to the right the value column keeps 2 pixels.
    for (int x = 0; x <= 300; ++x)
        l.MoveColumnDrag(x);
    // x = 200 gives 198, leaving 200 - 198 = 2; x = 201 would leave 1.
    EXPECT_EQ(l.GetColumnDragLine(), 198);
    EXPECT_FALSE(l.MoveColumnDrag(201));
    l.EndColumnDrag();
    EXPECT_EQ(l.m_nNameWidth, 198);
    EXPECT_EQ(l.m_nValueWidth, 2);
    EXPECT_FALSE(l.IsColumnDragging());
}

TEST(Layout, FormSplitterLimits) {
    CAttrPaneLayout l = L(0, 0, 0, 1, 1);
    l.CalcLayout(400, 100); // tree 200, form 200
    EXPECT_FALSE(l.BeginFormDrag(4)) << "the strip is x 0 to 3";
    ASSERT_TRUE(l.BeginFormDrag(2));
    // 200 + 195 = 395 for the tree, and 400 - 395 = 5 for the form; one pixel more is refused.
    EXPECT_TRUE(l.MoveFormDrag(2 + 195));
    EXPECT_FALSE(l.MoveFormDrag(2 + 196)) << "the form keeps 5 pixels";
    EXPECT_EQ(l.GetFormDragOffset(), 195);
    l.EndFormDrag();
    EXPECT_EQ(l.m_nTreeWidth, 395);
    // The first layout cleared the recalculate flag, so this one keeps the dragged 395 and gives
    // the value column the rest, 395 - 100.
    l.CalcLayout(400, 100);
    EXPECT_EQ(l.m_nTreeWidth, 395);
    EXPECT_EQ(l.m_nNameWidth, 100);
    EXPECT_EQ(l.m_nValueWidth, 295);

    ASSERT_TRUE(l.BeginFormDrag(0));
    // 395 - 390 = 5 is the least the tree may get.
    EXPECT_TRUE(l.MoveFormDrag(-390));
    EXPECT_FALSE(l.MoveFormDrag(-391)) << "the tree keeps 5 pixels";
    l.EndFormDrag();
    EXPECT_EQ(l.m_nTreeWidth, 5);
    // The tree is now 5 wide and the name column's 100 leaves no value column, so both get 5 / 2 =
    // 2, and one pixel is left over.
    l.CalcLayout(400, 100);
    EXPECT_EQ(l.m_nNameWidth, 2) << "value column below 5: both halves";
    EXPECT_EQ(l.m_nValueWidth, 2);
}

} // namespace
