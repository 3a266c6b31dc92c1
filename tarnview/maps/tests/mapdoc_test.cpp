// Submaps and the map document: ids and keys, look-ups, removal, the status
// rule of events and the path helpers.
#include <gtest/gtest.h>

#include "engine/event.h"
#include "maps/mapdoc.h"
#include "maps_fixture.h"
#include "treeval/property.h"

using namespace mapstest;

namespace {

// Checks a live CMapDoc and its submaps through their public calls, then the error texts and path
// helpers that need no map. The fixture initialises the document anew for its tests, so counters
// start from the same point and expected ids can be literal numbers. A child id holds the index in
// its high word and the category in its low word, while submaps are also reached by key through
// the document's table. Removal, look-up, search and event tests all rest on these two numbers
// agreeing. env stands before doc, so the document is destroyed first.
class MapDocTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(doc.InitMap(&env.m), 1); }
    CSubmap* Root() { return doc.GetRootSubmap(); }

    MapsEnv env;
    CMapDoc doc;
};

// The counter runs across categories: the plug-in object gets index 0 in category 4, id 4, and the
// text gets index 1 in category 2, id 0x10002. The four ellipses take 2 to 5. Removing index 5
// does not free it for the next object, which gets 6.
TEST_F(MapDocTest, ChildrenTakeIndicesFromOneCounterAndNeverReuseThemEarly) {
    const DWORD plugIn = env.RegisterWithoutLibrary("Plug");
    DWORD id = 0;
    ASSERT_EQ(Root()->CreateChild(static_cast<WORD>(plugIn), 0, id), 1);
    EXPECT_EQ(id, 4u);
    ASSERT_EQ(Root()->CreateChild(513, 0, id), 1);
    EXPECT_EQ(id, 0x10002u);
    for (int i = 2; i <= 5; ++i)
        ASSERT_EQ(Root()->CreateChild(513, 5, id), 1);
    EXPECT_EQ(id >> 16, 5u);
    EXPECT_EQ(Root()->RemoveChild(id), 1);
    EXPECT_EQ(Root()->RemoveChild(id), 0);
    ASSERT_EQ(Root()->CreateChild(513, 5, id), 1);
    EXPECT_EQ(id >> 16, 6u);
    EXPECT_EQ(Root()->GetCategoryCount(4), 5);
    EXPECT_EQ(Root()->GetCategoryCount(3), 0);
    // Categories run from 1 to 4; outside that range the count is -1, which keeps a bad category
    // apart from an empty one.
    EXPECT_EQ(Root()->GetCategoryCount(5), -1);
    EXPECT_EQ(Root()->GetCategoryCount(0), -1);

    // A kept index that is taken is refused and the object stays the caller's.
    auto* extra = new CMapObject(&doc);
    ASSERT_TRUE(extra->Create(513, 5));
    // With the last argument 1 the caller picks the index and leaves the low word zero; the insert
    // fills in the category, so 0x70000000 comes back as 0x70000004. The refused call leaves extra
    // usable, which is why the same object can be inserted next.
    DWORD taken = 6u << 16;
    EXPECT_EQ(Root()->InsertChild(extra, taken, 1), 0);
    DWORD free = 0x7000u << 16;
    EXPECT_EQ(Root()->InsertChild(extra, free, 1), 1);
    EXPECT_EQ(free, 0x70000004u);
    EXPECT_TRUE(doc.IsModified());
}

// Keys follow the order of creation: the root has 0, a 1, b 2 and inner 3, four entries in all.
// Removing b must drop 2 and 3 together, leaving two, or the table would still lead to inner after
// its parent is gone.
TEST_F(MapDocTest, SubmapKeysLookupsAndRemoval) {
    DWORD a = 0, b = 0, inner = 0;
    ASSERT_EQ(Root()->CreateChild(512, 0, a), 1);
    ASSERT_EQ(Root()->CreateChild(512, 0, b), 1);
    CMapObject* found = nullptr;
    ASSERT_TRUE(doc.LookupObject(found, 0, b));
    auto* sb = static_cast<CSubmap*>(found);
    ASSERT_EQ(sb->CreateChild(512, 0, inner), 1);
    WORD key = 0;
    EXPECT_TRUE(sb->GetSubmapKey(key));
    EXPECT_EQ(key, 2);
    EXPECT_EQ(doc.GetSubmapCount(), 4u);

    // The root has no parent submap, so the pair of parent key 0xFFFF and id 4 stands for the root
    // itself.
    EXPECT_TRUE(doc.LookupObject(found, 0xFFFF, 4));
    EXPECT_EQ(found, Root());
    // Key 0 with id 4 asks the root for its child of index 0, category 4.
    EXPECT_TRUE(doc.LookupObject(found, 0, 4));
    CMapObject* first = nullptr;
    Root()->LookupChild(first, a);
    EXPECT_EQ(found, first);
    EXPECT_FALSE(doc.LookupObject(found, 9, 4));
    IMapObject* generic = nullptr;
    EXPECT_EQ(doc.LookupObject(2, inner, generic), 1);

    // The root submap cannot be removed by key; the refusal leaves it in the table.
    EXPECT_EQ(doc.RemoveSubmap(0), 0);
    CSubmap* root = nullptr;
    EXPECT_TRUE(doc.LookupSubmap(0, root));

    // Removing a submap takes its whole subtree out of the key table.
    EXPECT_EQ(Root()->RemoveChild(b), 1);
    CSubmap* gone = nullptr;
    EXPECT_FALSE(doc.LookupSubmap(2, gone));
    EXPECT_FALSE(doc.LookupSubmap(3, gone));
    EXPECT_EQ(doc.GetSubmapCount(), 2u);
}

// A last argument of 1 asks for exactly the given key and leaves the counter alone, so it is still
// 1 after keys 1 to 3 are taken. With 0 the search starts at the counter, passes 1, 2 and 3, hands
// out 4 and sets the counter to 5. Asking for the taken key 2 fails.
TEST_F(MapDocTest, RegisterSubmapTakesTheFirstFreeKeyFromTheCounter) {
    CSubmap s1(&doc), s2(&doc), s3(&doc), s4(&doc);
    WORD key = 1;
    ASSERT_EQ(doc.RegisterSubmap(&s1, key, 1), 1);
    key = 2;
    ASSERT_EQ(doc.RegisterSubmap(&s2, key, 1), 1);
    key = 3;
    ASSERT_EQ(doc.RegisterSubmap(&s3, key, 1), 1);
    EXPECT_EQ(doc.GetNextSubmapKey(), 1);
    key = 0;
    ASSERT_EQ(doc.RegisterSubmap(&s4, key, 0), 1);
    EXPECT_EQ(key, 4);
    EXPECT_EQ(doc.GetNextSubmapKey(), 5);
    key = 2;
    EXPECT_EQ(doc.RegisterSubmap(&s4, key, 1), 0);
    // These submaps live on the stack and the fixture's document outlives them, so they leave the
    // table before they go out of scope.
    for (WORD k : {1, 2, 3, 4})
        doc.RemoveSubmap(k);
}

TEST_F(MapDocTest, FindByNameWalksCategoryFourAndReportsWhereItStopped) {
    DWORD id = 0;
    for (const char* name : {"dup", "other", "dup"}) {
        ASSERT_EQ(Root()->CreateChild(513, 5, id), 1);
        CMapObject* o = nullptr;
        Root()->LookupChild(o, id);
        o->SetName(name);
    }
    ASSERT_EQ(Root()->CreateChild(512, 0, id), 1);
    // The position is both input and output: 0 starts at the first child, and after a hit it
    // points to the child behind it. It is nonzero after the second hit because the submap still
    // follows, and 0 once the walk has run out.
    IMapObject::Position at = 0;
    CMapObject* hit = Root()->FindObjectByName("dup", at);
    ASSERT_NE(hit, nullptr);
    EXPECT_NE(at, 0u);
    CMapObject* second = Root()->FindObjectByName("dup", at);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, hit);
    EXPECT_EQ(Root()->FindObjectByName("dup", at), nullptr);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(Root()->FindObjectByName("DUP", at), nullptr); // exact case
    at = 0;
    EXPECT_EQ(Root()->FindSubmapByName("dup", at), nullptr);
    at = 0;
    CSubmap* last = Root()->FindSubmapByName("Submap4", at);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(at, 0u); // the hit was the last child
}

TEST_F(MapDocTest, AddPropertyFlattensTheSubmapWithoutConnections) {
    DWORD id = 0;
    ASSERT_EQ(Root()->CreateChild(513, 3, id), 1);
    ASSERT_EQ(Root()->CreateChild(513, 0, id), 1);
    CProperty parent;
    EXPECT_EQ(Root()->AddProperty(&parent), 1);
    // Two children were made but only two roots arrive, the submap's own and the text's: the item
    // 3 object, a connection, is left out.
    ASSERT_EQ(parent.GetPropertyArraySize(), 2u);
    EXPECT_EQ(parent.GetProperty(0), Root()->GetRoot());
    CMapObject* text = nullptr;
    Root()->LookupChild(text, id);
    EXPECT_EQ(parent.GetProperty(1), text->GetRoot());
    parent.ClearPropertyArray(); // the roots stay their objects'
    // Emptying the parent has not touched the submap's own tree, which still has its six fixed
    // children.
    EXPECT_EQ(Root()->GetRoot()->GetPropertyArraySize(), 6u);
}

// Counts the calls, so the test can tell a single notice from none or a repeated one.
class Window : public IObjectWindow {
public:
    void OnObjectGone() override { ++told; }
    int told = 0;
};

TEST_F(MapDocTest, ARemovedObjectTellsItsOpenWindowFirst) {
    DWORD id = 0;
    ASSERT_EQ(Root()->CreateChild(513, 1, id), 1);
    CMapObject* o = nullptr;
    Root()->LookupChild(o, id);
    Window w;
    o->m_pObjectWnd = &w;
    EXPECT_EQ(Root()->RemoveChild(id), 1);
    EXPECT_EQ(w.told, 1);
}

// The cookie packs the submap key into the high word and the child index into the low word, here 0
// and 1. The rows run on one object, so each expects the level left by the row before. Code 0x8000
// | 512 replaces level 64 by 512 and keeps the 0x4000 bit; 16 returns 2 and changes nothing, yet
// still names the object. Submap 7 and index 99 do not exist, which gives 0.
TEST_F(MapDocTest, EventsSetTheStatusLevelOfTheirSource) {
    DWORD id = 0;
    const DWORD plugIn = env.RegisterWithoutLibrary("Plug");
    ASSERT_EQ(Root()->CreateChild(static_cast<WORD>(plugIn), 0, id), 1);
    ASSERT_EQ(Root()->CreateChild(static_cast<WORD>(plugIn), 0, id), 1);
    CMapObject* o = nullptr;
    Root()->LookupChild(o, id);
    o->SetStatus(0x4000 | 64);
    const int cookie = static_cast<int>(id >> 16); // submap key 0, index 1
    struct {
        DWORD code;
        int cookie;
        int result;
        DWORD status;
    } const cases[] = {{0x8000 | 512, cookie, 1, 0x4000 | 512},
                       {16, cookie, 2, 0x4000 | 512},
                       {32, cookie, 1, 0x4000 | 32},
                       {0x8000 | 32, cookie, 1, 0x4000 | 32}, // the level it has
                       {256, 7 << 16 | 1, 0, 0x4000 | 32},
                       {256, 99, 0, 0x4000 | 32}};
    for (const auto& c : cases) {
        CProperty* event = nullptr;
        ASSERT_TRUE(BuildEvent(event, c.code, 0, c.cookie, "m", "n"));
        // Starts with a value no case expects, so that a key of 0 afterwards must have been
        // written by the call.
        WORD key = 0xAAAA;
        DWORD objectId = 0;
        EXPECT_EQ(doc.ApplyEventStatus(event, key, objectId), c.result) << c.code;
        if (c.result != 0) {
            EXPECT_EQ(key, 0);
            EXPECT_EQ(objectId, id);
        }
        DWORD status = 0;
        o->GetStatus(status);
        EXPECT_EQ(status, c.status) << c.code;
        delete event;
    }
    // The cookie was valid a moment ago; after the close it must find nothing.
    doc.CloseMap();
    CProperty* event = nullptr;
    BuildEvent(event, 512, 0, cookie, "m", "n");
    WORD key = 0;
    DWORD objectId = 0;
    EXPECT_EQ(doc.ApplyEventStatus(event, key, objectId), 0);
    delete event;
    EXPECT_EQ(doc.OnEvent(nullptr), 1);
}

TEST(MapDocErrors, TextsAndReset) {
    EXPECT_EQ(CMapDoc::GetErrorText(0), "No error.");
    EXPECT_EQ(CMapDoc::GetErrorText(1), "Unsupported file format.");
    EXPECT_EQ(CMapDoc::GetErrorText(2), "File error.");
    EXPECT_EQ(CMapDoc::GetErrorText(3), "Generic error.");
    EXPECT_EQ(CMapDoc::GetErrorText(7), "");
    // Without InitMap there is no root, and the pair that otherwise means the root has to fail.
    CMapDoc empty;
    EXPECT_EQ(empty.GetRootSubmap(), nullptr);
    CMapObject* none = nullptr;
    EXPECT_FALSE(empty.LookupObject(none, 0xFFFF, 4));
}

TEST(PathHelpers, TheirCases) {
    // Only a leading ./ or ../ joins the folder, and the dots are not folded away; an absolute
    // path or a bare name comes back as it is.
    EXPECT_EQ(ResolvePath("/maps/", "../x.bmp"), "/maps/../x.bmp");
    EXPECT_EQ(ResolvePath("/maps/", "./x.bmp"), "/maps/./x.bmp");
    EXPECT_EQ(ResolvePath("/maps/", "/img/x.bmp"), "/img/x.bmp");
    EXPECT_EQ(ResolvePath("/maps/", "x.bmp"), "x.bmp");
    EXPECT_EQ(ResolvePath("/maps/", ""), "");

    EXPECT_EQ(BuildFilePath("", "net", ".tma"), "net.tma");
    // A missing slash is added, and an extension already there in another case is not added twice.
    // In the next two lines the three-letter net gets the four-character extension as given, while
    // the longer network gets it in lower case.
    EXPECT_EQ(BuildFilePath("/maps", "net.TMA", ".tma"), "/maps/net.TMA");
    EXPECT_EQ(BuildFilePath("/maps/", "net", ".TMA"), "/maps/net.TMA");
    EXPECT_EQ(BuildFilePath("/maps/", "network", ".TMA"), "/maps/network.tma");
    EXPECT_EQ(BuildFilePath("/maps/", "", ".tma"), "/maps/.tma");

    std::string folder, name, ext;
    EXPECT_EQ(SplitPath("/w/net.tmw", &folder, &name, &ext), 1);
    EXPECT_EQ(folder, "/w/");
    EXPECT_EQ(name, "net");
    EXPECT_EQ(ext, ".tmw");
    SplitPath("plain", &folder, &name, &ext);
    EXPECT_EQ(folder, "");
    EXPECT_EQ(name, "plain");
    EXPECT_EQ(ext, "");

    std::string out = "kept";
    // Cuts as many characters as the new tail has and appends it. A text shorter than the tail, or
    // an empty one, is refused and leaves out as it was.
    EXPECT_TRUE(ReplaceTail(out, "net.tmw", ".tma"));
    EXPECT_EQ(out, "net.tma");
    out = "kept";
    EXPECT_FALSE(ReplaceTail(out, "ab", ".tma"));
    EXPECT_FALSE(ReplaceTail(out, "", ""));
    EXPECT_EQ(out, "kept");
}

} // namespace
