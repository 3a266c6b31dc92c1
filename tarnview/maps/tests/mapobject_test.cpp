// Map objects and their attribute groups: the tree, the fixed children,
// categories and colours, names, edits and the tree helpers.
#include <gtest/gtest.h>

#include "maps/mapdoc.h"
#include "maps_fixture.h"
#include "treeval/property.h"

using namespace mapstest;

namespace {

// Checks map objects by building them in a real document and comparing tree nodes, return codes
// and summary texts with exact values. The fixture opens a fresh document for each TEST_F, Make
// hangs a new object under the root submap, and the Edit overloads write attributes through
// SetProperty by position in the object's group. Text, Int and Nodes read the outcome back, so a
// test can see clamping, normalising and refreshed summaries rather than the raw input.
// Categories, status colours and the tree helpers need no document and are tested as plain
// functions.
class MapObjectTest : public ::testing::Test {
protected:
    // A fatal failure here makes gtest skip the test body, so no test goes on to use a root submap
    // that InitMap did not set up.
    void SetUp() override { ASSERT_EQ(doc.InitMap(&env.m), 1); }

    // A new child of the root submap.
    CMapObject* Make(WORD module, WORD item) {
        DWORD id = 0;
        EXPECT_EQ(doc.GetRootSubmap()->CreateChild(module, item, id), 1);
        // Starts as null so that a lookup which stores nothing yields null instead of a wild
        // pointer. Most callers use the result unchecked, so a failed creation would crash the
        // test after the EXPECT above has reported it.
        CMapObject* o = nullptr;
        doc.GetRootSubmap()->LookupChild(o, id);
        return o;
    }
    static std::string Text(const CProperty* node) {
        std::string s;
        GetNodeText(node, s);
        return s;
    }
    static int Int(const CProperty* node) {
        // A value no test expects, so a read that stores nothing shows up as a mismatch and not as
        // a plausible 0.
        int v = -99999;
        GetNodeInt(node, v);
        return v;
    }
    // Sets a group attribute as the property pane would.
    int Edit(CMapObject* o, DWORD position, int v) {
        // The result is SetProperty's own code. The tests rely on 1 for an accepted change and 0
        // for a refused or unchanged value, and an accepted value may still be stored clamped.
        CValue value;
        value.Set(PROP_SYNTAX_INT, v);
        return o->SetProperty(o->GetGroup()->GetProperty(position), &value, 0);
    }
    // Sends text whatever the attribute holds, which lets a test offer a string to an integer node
    // and see it refused.
    int Edit(CMapObject* o, DWORD position, const char* text) {
        CValue value;
        value.Set(PROP_SYNTAX_OCTETS, text);
        return o->SetProperty(o->GetGroup()->GetProperty(position), &value, 0);
    }
    // Only the node list matters here. GetLineInfo fills the other outputs too, and its result is
    // not checked, so a failure would surface as a wrong list in the caller.
    std::vector<std::pair<int, int>> Nodes(CMapObject* o) {
        int w = 0, count = 0;
        COLORREF c = 0;
        DWORD head = 0, tail = 0;
        std::vector<std::pair<int, int>> nodes;
        std::string summary;
        o->GetLineInfo(w, c, nodes, head, tail, count, summary);
        return nodes;
    }

    // Must stay declared before doc. InitMap gives doc a pointer into env, and members are
    // destroyed in reverse order, so this way env outlives the document.
    MapsEnv env;
    CMapDoc doc;
};

TEST(MapObjectRules, CategoriesAndStatusColours) {
    // Within module 513 the item decides: 3 gives category 1, items 5 to 7 give 4, and the other
    // listed items give 2. The rows for other modules all give 4, even 2000 with item 3, so the
    // item alone must not decide.
    struct {
        WORD module, item;
        int category;
    } const categories[] = {{513, 3, 1}, {513, 0, 2}, {513, 1, 2},  {513, 2, 2}, {513, 4, 2},
                            {513, 8, 2}, {513, 9, 2}, {513, 5, 4},  {513, 6, 4}, {513, 7, 4},
                            {512, 0, 4}, {512, 1, 4}, {1024, 0, 4}, {2000, 3, 4}};
    for (const auto& c : categories)
        EXPECT_EQ(CategoryOfType(c.module, c.item), c.category) << c.module << "/" << c.item;
    // The bands are probed at both edges, for example 31 and 32, or 511 and 512. The last two rows
    // show that bit 0x1000 plays no part: 0x1200 is 0x1000 plus 512 and stays red, while 0x1000 |
    // 31 stays white.
    struct {
        DWORD status;
        COLORREF color;
    } const colours[] = {{0, RGB(255, 255, 255)},
                         {31, RGB(255, 255, 255)},
                         {32, RGB(0, 255, 0)},
                         {63, RGB(0, 255, 0)},
                         {64, RGB(0, 0, 255)},
                         {127, RGB(0, 0, 255)},
                         {128, RGB(0, 255, 255)},
                         {255, RGB(0, 255, 255)},
                         {256, RGB(243, 249, 19)},
                         {511, RGB(243, 249, 19)},
                         {512, RGB(255, 0, 0)},
                         {0x1200, RGB(255, 0, 0)},
                         {0x1000 | 31, RGB(255, 255, 255)}};
    for (const auto& c : colours)
        EXPECT_EQ(StatusColor(c.status), c.color) << c.status;
}

TEST_F(MapObjectTest, ANewTextObjectHasSixFixedChildrenAndItsFontGroup) {
    CMapObject* text = Make(513, 0);
    ASSERT_NE(text, nullptr);
    const CProperty* root = text->GetRoot();
    ASSERT_EQ(root->GetPropertyArraySize(), 7u);
    for (DWORD i = 0; i < 6; ++i) {
        EXPECT_EQ(root->GetProperty(i)->GetId(), i);
        // Display flags as used in these tests: 0 is hidden, 1 read-only, 2 editable. So of the
        // six fixed children only the name at position 5 can be edited, and the group node that
        // follows is read-only as a whole.
        EXPECT_EQ(root->GetProperty(i)->GetFlags(kDisplayMask), i < 5 ? 0u : 2u) << i;
    }
    EXPECT_EQ(NodeName(root->GetProperty(5)), "Name");
    const CProperty* group = root->GetProperty(6);
    EXPECT_EQ(group, text->GetGroup());
    EXPECT_EQ(group->GetId(), 6u);
    EXPECT_EQ(group->GetFlags(kDisplayMask), 1u);
    EXPECT_EQ(NodeName(group), "Font properties");
    EXPECT_EQ(Text(group), "[MS Sans Serif, [Normal], 12pt, RGB(0, 0, 0)]");
    // Attribute ids carry the position in their low bits on top of 0x20000, so position 3 gives
    // 0x20003.
    EXPECT_EQ(group->GetProperty(3)->GetId(), 0x20003u);
    EXPECT_EQ(text->GetStatusColor(), RGB(255, 255, 255));
    DWORD id = 0;
    EXPECT_TRUE(text->GetId(id));
    EXPECT_EQ(id, 0x00002u); // index 0, category 2
}

// One counter serves all types, so the order of the Make calls is part of the test: the root takes
// 0, the text 1, the submap 2, and the object without a type name gets the bare number 3.
TEST_F(MapObjectTest, AutomaticNamesCountFromTheRootSubmap) {
    EXPECT_EQ(doc.GetRootSubmap()->GetName(), "Submap0");
    EXPECT_EQ(Make(513, 0)->GetName(), "Text1");
    EXPECT_EQ(Make(512, 0)->GetName(), "Submap2");
    EXPECT_EQ(Make(513, 4)->GetName(), "3"); // the static module names no item 4
    CMapObject* o = Make(513, 5);
    EXPECT_TRUE(o->SetName("Router"));
    EXPECT_EQ(o->GetName(), "Router");
}

TEST_F(MapObjectTest, FixedChildAccessorsKeepTheOtherHalfOfTheirWord) {
    CMapObject* o = Make(512, 0);
    WORD key = 0, parent = 0;
    ASSERT_TRUE(o->GetSubmapKey(key));
    ASSERT_TRUE(o->GetParentKey(parent));
    EXPECT_EQ(key, 1);
    EXPECT_EQ(parent, 0);
    // The two keys share one word, so each setter is followed by a read of the other key. A setter
    // that overwrote the whole word would lose the 1 here, or the 0x1234 below.
    EXPECT_TRUE(o->SetParentKey(0x1234));
    EXPECT_TRUE(o->GetSubmapKey(key));
    EXPECT_EQ(key, 1);
    EXPECT_TRUE(o->SetSubmapKey(7));
    EXPECT_TRUE(o->GetParentKey(parent));
    EXPECT_EQ(parent, 0x1234);

    CValue x;
    x.Set(PROP_SYNTAX_INT, 0);
    CProperty* xNode = o->GetRoot()->GetProperty(MO_X);
    // A new object already has x at 0, so writing 0 must report no change. The second write of the
    // same name below follows the same rule.
    EXPECT_EQ(o->SetProperty(xNode, &x, 0), 0); // unchanged
    x.Set(PROP_SYNTAX_INT, 40);
    EXPECT_EQ(o->SetProperty(xNode, &x, 0), 1);
    int v = 0;
    EXPECT_TRUE(o->GetX(v));
    EXPECT_EQ(v, 40);
    CValue name;
    name.Set(PROP_SYNTAX_OCTETS, "Core");
    EXPECT_EQ(o->SetProperty(o->GetRoot()->GetProperty(MO_NAME), &name, 0), 1);
    EXPECT_EQ(o->SetProperty(o->GetRoot()->GetProperty(MO_NAME), &name, 0), 0);
    EXPECT_EQ(o->Activate(), 0); // no proxy object
}

TEST_F(MapObjectTest, GroupEditsFollowTheirRules) {
    CMapObject* ellipse = Make(513, 5);
    // The edit is accepted but not stored as given: a width of 40 is cut to the upper limit of 15.
    EXPECT_EQ(Edit(ellipse, 0, 40), 1);
    EXPECT_EQ(Int(ellipse->GetGroup()->GetProperty(0)), 15);
    EXPECT_EQ(Edit(ellipse, 0, -3), 1);
    EXPECT_EQ(Int(ellipse->GetGroup()->GetProperty(0)), 1); // the refresh mends it
    EXPECT_EQ(Edit(ellipse, 0, "wide"), 0);                 // not an int
    EXPECT_EQ(Edit(ellipse, 2, 99), 0);                     // the size is not editable
    // Only width and colour appear in the summary. The size attributes are in the group but left
    // out of its text.
    EXPECT_EQ(Text(ellipse->GetGroup()), "[1, RGB(0, 0, 0)]");

    CMapObject* text = Make(513, 0);
    EXPECT_EQ(Edit(text, 1, "italic, bold"), 1);
    EXPECT_EQ(Edit(text, 3, "rgb(1,2,3)"), 1);
    std::string face, summary;
    DWORD bits = 0;
    int size = 0;
    COLORREF color = 0;
    ASSERT_TRUE(text->GetTextInfo(face, bits, size, color, summary));
    // Bold is 2 and Italic is 8, which makes 10. The names are read without regard to case or
    // order, and written back in a fixed order, hence Bold first below.
    EXPECT_EQ(bits, 10u);
    EXPECT_EQ(color, RGB(1, 2, 3));
    EXPECT_EQ(Text(text->GetGroup()->GetProperty(1)), "[Bold, Italic]");
    EXPECT_EQ(summary, "[MS Sans Serif, [Bold, Italic], 12pt, RGB(1, 2, 3)]");
    // Text that is no colour is accepted and stored as black, so the result is 1 because the old
    // RGB(1, 2, 3) changes.
    EXPECT_EQ(Edit(text, 3, "blue"), 1);
    EXPECT_EQ(Text(text->GetGroup()->GetProperty(3)), "RGB(0, 0, 0)");
    // A leading blank is skipped and each part is clamped to 0..255, so 300 becomes 255 and -4
    // becomes 0.
    EXPECT_EQ(Edit(text, 3, " RGB(300, -4, 7)"), 1);
    EXPECT_EQ(Text(text->GetGroup()->GetProperty(3)), "RGB(255, 0, 7)");
    ASSERT_TRUE(text->SetFontProperties("Mono", 0x18, 9, RGB(9, 8, 7)));
    // SetFontProperties writes the style list without brackets, and 0x18 is Italic 8 plus
    // Underline 16. The brackets come only with RefreshSummary.
    EXPECT_EQ(Text(text->GetGroup()->GetProperty(1)), "Italic, Underline");
    text->RefreshSummary();
    EXPECT_EQ(Text(text->GetGroup()->GetProperty(1)), "[Italic, Underline]");

    EXPECT_EQ(Text(Make(513, 3)->GetGroup()), "[null, 1, null]");
    // Item 2 has no attribute group at all, so code that walks a group must allow for null.
    EXPECT_EQ(Make(513, 2)->GetGroup(), nullptr);
}

// Colour texts read back in the normal form; reading a drawing whose texts
// are normal already changes nothing in its tree.
TEST_F(MapObjectTest, ColourTextsAreNormalisedAndNormalOnesLeftAlone) {
    CMapObject* ellipse = Make(513, 5);
    // A missing closing bracket is tolerated, but a missing number is not: the last row turns
    // wholly black instead of keeping its 2 and 3.
    const struct {
        const char* text;
        const char* normal;
        COLORREF color;
    } cases[] = {
        {"RGB(1, 2, 3)", "RGB(1, 2, 3)", RGB(1, 2, 3)},
        {"RGB(0, 255, 10)", "RGB(0, 255, 10)", RGB(0, 255, 10)},
        {"rgb(1,2,3)", "RGB(1, 2, 3)", RGB(1, 2, 3)},
        {"RGB(01, 2, 3)", "RGB(1, 2, 3)", RGB(1, 2, 3)},
        {"RGB(1,  2, 3)", "RGB(1, 2, 3)", RGB(1, 2, 3)},
        {"RGB(256, 2, 3)", "RGB(255, 2, 3)", RGB(255, 2, 3)},
        {"RGB(1000, 2, 3)", "RGB(255, 2, 3)", RGB(255, 2, 3)},
        {"RGB(1, 2, 3) ", "RGB(1, 2, 3)", RGB(1, 2, 3)},
        {"RGB(1, 2, 3", "RGB(1, 2, 3)", RGB(1, 2, 3)},
        {"RGB(-1, 2, 3)", "RGB(0, 2, 3)", RGB(0, 2, 3)},
        {"RGB(, 2, 3)", "RGB(0, 0, 0)", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Writes the node directly, not through SetProperty, so the raw text is still there when
        // GetEllipseInfo reads it and has to normalise it.
        ellipse->GetGroup()->GetProperty(1)->SetValue(PROP_SYNTAX_OCTETS, c.text);
        int width = 0, w = 0, h = 0;
        // Differs from the colour in each row, so an output left unwritten cannot pass.
        COLORREF color = 7;
        std::string summary;
        ASSERT_TRUE(ellipse->GetEllipseInfo(width, color, w, h, summary));
        EXPECT_EQ(color, c.color);
        EXPECT_EQ(Text(ellipse->GetGroup()->GetProperty(1)), c.normal);
        // Taken after the first read, which may have rewritten the text. The second read finds
        // normal text and must leave the mark alone, or merely looking at a drawing would count as
        // changing it.
        const plat::ULONGLONG mark = CProperty::GetChangeMark(ellipse->GetRoot());
        ASSERT_TRUE(ellipse->GetEllipseInfo(width, color, w, h, summary));
        EXPECT_EQ(CProperty::GetChangeMark(ellipse->GetRoot()), mark);
    }
}

TEST_F(MapObjectTest, NodeCountChangesInterpolateAndKeepTheEnds) {
    CMapObject* line = Make(513, 7);
    for (auto [x, y] : {std::pair{0, 0}, {10, 10}, {40, 40}})
        ASSERT_EQ(line->AddNode(x, y), 1);
    // Position 5 holds the node count and the nodes follow from position 6. Going from 3 to 5 adds
    // two points between (10, 10) and (40, 40) in steps of 10: (20, 20) and (30, 30).
    EXPECT_EQ(Edit(line, 5, 5), 1);
    using P = std::vector<std::pair<int, int>>;
    EXPECT_EQ(Nodes(line), (P{{0, 0}, {10, 10}, {20, 20}, {30, 30}, {40, 40}}));
    EXPECT_EQ(Text(line->GetGroup()), "[1, RGB(0, 0, 0), 5]");
    EXPECT_EQ(Edit(line, 5, 2), 1);
    EXPECT_EQ(Nodes(line), (P{{0, 0}, {40, 40}}));
    EXPECT_EQ(Edit(line, 5, 1), 0); // clamps to 2, which it has
    // The count is clamped at 128, just as 1 was raised to 2 above.
    EXPECT_EQ(Edit(line, 5, 500), 1);
    EXPECT_EQ(Nodes(line).size(), 128u);
    // Growing the list must keep id and position in step, so the node at position 6 has id
    // 0x20006.
    for (DWORD p = 6; p < line->GetGroup()->GetPropertyArraySize(); ++p)
        EXPECT_EQ(line->GetGroup()->GetProperty(p)->GetId(), 0x20000u | p);

    // Equal x on the last two nodes: y spreads by the node's place.
    CMapObject* vertical = Make(513, 6);
    // With x fixed at 5 there is no x distance to interpolate over. Four nodes make three steps,
    // so y moves by 30 / 3 = 10 each time.
    for (auto [x, y] : {std::pair{5, 0}, {5, 30}})
        vertical->AddNode(x, y);
    EXPECT_EQ(Edit(vertical, 5, 4), 1);
    EXPECT_EQ(Nodes(vertical), (P{{5, 0}, {5, 10}, {5, 20}, {5, 30}}));
}

TEST_F(MapObjectTest, GeometryIsWrittenBackFromTheView) {
    CMapObject* ellipse = Make(513, 5);
    // The two points are opposite corners: x is 10, the width is 50 - 10 = 40 and the height is 45
    // - 20 = 25. A single point spans no box and is refused below.
    EXPECT_EQ(ellipse->SetGeometry({{10, 20}, {50, 45}}), 1);
    int x = 0, w = 0, h = 0;
    ellipse->GetX(x);
    ellipse->GetWidth(w);
    ellipse->GetHeight(h);
    EXPECT_EQ(x, 10);
    EXPECT_EQ(w, 40);
    EXPECT_EQ(h, 25);
    EXPECT_EQ(ellipse->SetGeometry({{1, 2}}), 0);
    CMapObject* line = Make(513, 6);
    // Points given from high x to low are stored the other way round, so the view's order is not
    // always the order read back.
    EXPECT_EQ(line->SetGeometry({{3, 3}, {2, 2}, {1, 1}}), 1);
    using P = std::vector<std::pair<int, int>>;
    EXPECT_EQ(Nodes(line), (P{{1, 1}, {2, 2}, {3, 3}}));
    EXPECT_EQ(line->SetGeometry({{9, 9}, {2, 2}, {1, 1}}), 1);
    EXPECT_EQ(Nodes(line), (P{{1, 1}, {2, 2}, {9, 9}}));
}

TEST_F(MapObjectTest, ABitmapResolvesItsLocationAgainstTheWorkspaceFolder) {
    doc.SetWorkspaceFolder("/maps/");
    CMapObject* bitmap = Make(513, 1);
    ASSERT_TRUE(bitmap->SetBitmapProperties("a.bmp", "./img", 1, 0, 30));
    std::string path;
    // The width starts at -1, so reading 0 proves that GetBitmapInfo wrote it.
    int transparent = 0, w = -1, h = 0;
    ASSERT_TRUE(bitmap->GetBitmapInfo(path, transparent, w, h));
    // The folder, location and file name are joined as text, and the "./" is not folded away. An
    // absolute location, as in the second half, replaces the workspace folder.
    EXPECT_EQ(path, "/maps/./img/a.bmp");
    EXPECT_EQ(transparent, 1);
    EXPECT_EQ(w, 0); // 0 leaves the width
    EXPECT_EQ(h, 30);
    EXPECT_EQ(Text(bitmap->GetGroup()), "/maps/./img/a.bmp");
    bitmap->SetBitmapProperties("b.bmp", "/abs", 0, 0, 0);
    bitmap->GetBitmapInfo(path, transparent, w, h);
    EXPECT_EQ(path, "/abs/b.bmp");
}

TEST_F(MapObjectTest, UpdateFromTreeMirrorsANewerGroup) {
    CMapObject* ellipse = Make(513, 5);
    CProperty* newer = ellipse->GetRoot()->Duplicate();
    CProperty* group = newer->GetProperty(6);
    group->SetAutoDelete(1); // the copy is ours to free whole
    group->GetProperty(0)->SetValue(PROP_SYNTAX_INT, 7);
    CProperty* extra = nullptr;
    group->AddProperty(extra, 1);
    extra->SetName("Extra");
    // The live group has four attributes and the copy five, so the update has to add a node as
    // well as carry the new value over.
    EXPECT_EQ(ellipse->UpdateFromTree(newer), 1);
    EXPECT_EQ(Int(ellipse->GetGroup()->GetProperty(0)), 7);
    EXPECT_EQ(ellipse->GetGroup()->GetPropertyArraySize(), 5u);
    EXPECT_EQ(NodeName(ellipse->GetGroup()->GetProperty(4)), "Extra");
    // UpdateFromTree does not take over the tree it reads, so the copy is still the test's to
    // free.
    delete newer;
}

TEST(TreeHelpers, SearchPathsSyncAndCopy) {
    CProperty root;
    // Builds a child with display flags and an integer value. A null name leaves the node unnamed,
    // a case the copy and sync checks below depend on.
    auto add = [](CProperty* parent, const char* name, DWORD flags, int v) {
        CProperty* c = nullptr;
        parent->AddProperty(c, 1);
        if (name != nullptr)
            c->SetName(name);
        c->SetFlags(flags, kDisplayMask);
        c->SetValue(PROP_SYNTAX_INT, v);
        return c;
    };
    CProperty* a = add(&root, "Alpha", 2, 1);
    CProperty* b = add(&root, "beta", 1, 2);
    CProperty* c = add(&root, nullptr, 2, 3);
    CProperty* window = add(a, "Window", 2, 4);
    add(c, "Deep", 2, 5);
    EXPECT_EQ(SearchPropertyByName(&root, "BETA", 0), b);
    // The last argument decides whether the search goes below the direct children. Window sits
    // under Alpha, so it is found only with 1, and case is ignored either way.
    EXPECT_EQ(SearchPropertyByName(&root, "WINDOW", 0), nullptr);
    EXPECT_EQ(SearchPropertyByName(&root, "WINDOW", 1), window);
    std::string path;
    EXPECT_TRUE(GetPropertyPath(c->GetProperty(0), &root, path));
    // Paths are child positions from the given root joined by dots: the third child, then its
    // first.
    EXPECT_EQ(path, "2.0");
    EXPECT_EQ(GetPropertyByPath(&root, "2.0"), c->GetProperty(0));
    // Covers positions out of range, a non-number and empty parts. Each must give null and not the
    // nearest node that does exist.
    for (const char* bad : {"", "3", "2.1", "a", "2..0", "2."})
        EXPECT_EQ(GetPropertyByPath(&root, bad), nullptr) << bad;
    CProperty other;
    path.clear();
    EXPECT_FALSE(GetPropertyPath(&other, &root, path));

    // Stored values reach only editable live nodes of the same syntax.
    CProperty stored;
    add(&stored, "Alpha", 0, 10);
    add(&stored, "beta", 2, 20);
    CProperty* text = nullptr;
    stored.AddProperty(text, 1);
    text->SetValue(PROP_SYNTAX_OCTETS, "x");
    // With 0 as the last argument the live node's flags decide and the stored flags are ignored.
    // With 1, further down, read-only nodes are overwritten too, so beta goes from 2 to 20.
    CopyPropertyValues(&root, &stored, 0);
    int v = 0;
    a->GetValue(PROP_SYNTAX_INT, v);
    EXPECT_EQ(v, 10); // live node editable, stored flags hidden: copied
    b->GetValue(PROP_SYNTAX_INT, v);
    EXPECT_EQ(v, 2);                                 // live node read-only: kept
    EXPECT_EQ(c->GetValueSyntax(), PROP_SYNTAX_INT); // other syntax: kept
    CopyPropertyValues(&root, &stored, 1);
    b->GetValue(PROP_SYNTAX_INT, v);
    EXPECT_EQ(v, 20);

    // Sync mirrors names, values and the number of children.
    CProperty mirror;
    add(&mirror, "x", 0, 0);
    add(&mirror, "y", 0, 0);
    add(&mirror, "z", 0, 0);
    add(&mirror, "surplus", 0, 0);
    // The first tree is changed to match the second: the fourth child is dropped, and Window is
    // created under the first child, which had none.
    EXPECT_TRUE(SyncPropertyTree(&mirror, &root));
    ASSERT_EQ(mirror.GetPropertyArraySize(), 3u);
    EXPECT_EQ(NodeName(mirror.GetProperty(0)), "Alpha");
    EXPECT_EQ(NodeName(mirror.GetProperty(2)), "z"); // the source has no name there
    EXPECT_EQ(NodeName(mirror.GetProperty(0)->GetProperty(0)), "Window");
}

} // namespace
