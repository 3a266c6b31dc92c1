// The map file: golden bytes, round trips, pastes, damaged and foreign files,
// and saving over an existing file.
#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>

#include "engine/event.h"
#include "maps/mapdoc.h"
#include "maps/mapfile.h"
#include "maps_fixture.h"
#include "treeval/property.h"

using namespace mapstest;
using enginetest::ReadBytes;
using enginetest::TempDir;
using enginetest::WriteBytes;

namespace {

// Checks the stored form of a map, from single property records up to documents saved on disk.
// Expected bytes are put together by hand and compared with what the archive writes; the same
// bytes, whole, cut or altered, then go back through the loader. Child counts, submap keys and the
// last error show how much of them got in. A map is stored as a header, the module list, the root
// map's record and then the records of the objects below it. Reading the last error also clears
// it, so a second read gives 0.
Bytes RecordBytes(const CProperty& node) {
    plat::CMemFile file;
    {
        plat::CArchive ar(&file, plat::CArchive::store);
        EXPECT_EQ(WritePropertyRecord(ar, &node), 1);
        // The archive buffers its output; Close passes the rest to the file, so it has to come
        // before Detach.
        ar.Close();
    }
    std::vector<plat::BYTE> b = file.Detach();
    return Bytes(b.begin(), b.end());
}

// Every object's record as the save writes it and as the node-by-node form
// writes it; the count of objects compared.
int ExpectRecordsAsByNodes(const CSubmap* s) {
    // Writes one tree to a memory file by either writer, so that the two results can be compared
    // byte by byte.
    auto stored = [](const CProperty* root, bool byNodes) {
        plat::CMemFile file;
        plat::CArchive ar(&file, plat::CArchive::store);
        EXPECT_EQ(byNodes ? WriteObjectRecordByNodes(ar, root) : WriteObjectRecord(ar, root), 1);
        ar.Close();
        return file.Detach();
    };
    int n = 0;
    for (int category = 1; category <= 4; ++category) {
        IMapObject::Position at = 0;
        WORD index = 0;
        CMapObject* o = nullptr;
        // The result goes unchecked: the loop below relies on the position being 0 when a category
        // is empty.
        s->GetFirstChildPosition(category, at);
        while (at != 0 && s->GetNextChild(at, index, o)) {
            EXPECT_EQ(stored(o->GetRoot(), false), stored(o->GetRoot(), true)) << o->GetName();
            ++n;
            // A submap's own record was compared just above; what it holds is reached only by this
            // recursion.
            if (o->IsSubmap())
                n += ExpectRecordsAsByNodes(static_cast<const CSubmap*>(o));
        }
    }
    return n;
}

Bytes EmptyMap() {
    Bytes b = Header();
    U32(b, 0);
    // The root map's fixed values are id 4, parent key 0xFFFF for no parent, and the type with
    // module 512 in the high word and item 0 in the low word. Position and status are zero.
    FixedRecord(b, 4, 0xFFFF, 512u << 16, 0, 0, 0, "Submap0");
    return b;
}

class MapFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(doc.InitMap(&env.m), 1); }
    CSubmap* Root() { return doc.GetRootSubmap(); }
    CMapObject* Child(CSubmap* in, DWORD id) {
        CMapObject* o = nullptr;
        in->LookupChild(o, id);
        return o;
    }

    // Must stay before doc: members are destroyed in reverse order, and a document gives back its
    // modules' usage counts when it goes.
    MapsEnv env;
    CMapDoc doc;
};

TEST_F(MapFileTest, AnEmptyMapIsItsHeaderAnEmptyModuleListAndTheRootRecord) {
    const Bytes b = Store(doc);
    EXPECT_EQ(b.size(), 293u);
    EXPECT_EQ(b, EmptyMap());
    EXPECT_EQ(doc.GetLastError(), 0);
}

TEST(MapFileRecords, EveryValueSyntaxHasItsBytes) {
    struct Case {
        const char* what;
        std::function<void(CProperty&)> set;
        std::function<void(Bytes&)> value;
    };
    const std::string long300(300, 'a');
    const DWORD oidIds[] = {1, 3, 6, 1};
    // A row's place is its syntax number, since the loop writes its own index as the syntax word;
    // rows cannot be reordered. 64-bit values are stored as their low 32 bits: -5 becomes
    // 0xFFFFFFFB and reads back as -5, but 2^32 + 7 comes back as 7. A binary value keeps only its
    // syntax word, with no bytes behind it.
    const Case cases[] = {
        {"null", [](CProperty&) {}, [](Bytes&) {}},
        {"int", [](CProperty& p) { p.SetValue(PROP_SYNTAX_INT, -7); },
         [](Bytes& b) { U32(b, 0xFFFFFFF9); }},
        {"int64", [](CProperty& p) { p.SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{-5}); },
         [](Bytes& b) { U32(b, 0xFFFFFFFB); }},
        {"uint32", [](CProperty& p) { p.SetValue(PROP_SYNTAX_UINT32, DWORD{0x80000001}); },
         [](Bytes& b) { U32(b, 0x80000001); }},
        {"uint64",
         [](CProperty& p) { p.SetValue(PROP_SYNTAX_UINT64, plat::ULONGLONG{(1ull << 32) + 7}); },
         [](Bytes& b) { U32(b, 7); }},
        {"boolean", [](CProperty& p) { p.SetValue(PROP_SYNTAX_BOOLEAN, 1); },
         [](Bytes& b) { U32(b, 1); }},
        {"binary", [](CProperty& p) { p.SetValue(PROP_SYNTAX_BINARY, "xyz", 3, 1); },
         [](Bytes&) {}},
        {"text", [&](CProperty& p) { p.SetValue(PROP_SYNTAX_OCTETS, long300.c_str()); },
         [&](Bytes& b) { Str(b, long300); }},
        {"ip address", [](CProperty& p) { p.SetValue(PROP_SYNTAX_IPADDR, 10, 1, 2, 3); },
         [](Bytes& b) { Str(b, "10.1.2.3"); }},
        {"object identifier",
         [&](CProperty& p) {
             p.SetValue(PROP_SYNTAX_OID, propOid{4, const_cast<DWORD*>(oidIds)}, 1);
         },
         [](Bytes& b) { Str(b, "1.3.6.1"); }},
    };
    for (int syntax = 0; syntax < 10; ++syntax) {
        const Case& c = cases[syntax];
        CProperty node;
        node.SetId(0x10003);
        node.SetFlags(0x101);
        node.SetName("N");
        c.set(node);
        ASSERT_EQ(node.GetValueSyntax(), syntax == 0 ? 0 : syntax) << c.what;
        CProperty* child = nullptr;
        node.AddProperty(child, 1);
        child->SetId(9);
        Bytes want;
        U32(want, 0x10003);
        U32(want, 0x101);
        // A word of 1 says that a name follows; the unnamed child below has 0 there and no string.
        U32(want, 1);
        Str(want, "N");
        U32(want, static_cast<uint32_t>(syntax));
        c.value(want);
        U32(want, 1);
        U32(want, 9); // the child: id,
        U32(want, 2); // default flags,
        U32(want, 0); // no name,
        U32(want, 0); // no value,
        U32(want, 0); // no children
        const Bytes got = RecordBytes(node);
        EXPECT_EQ(got, want) << c.what;
        if (syntax == PROP_SYNTAX_OCTETS) {
            // The string starts at offset 18: id, flags, name mark and syntax take 16 bytes and
            // the name N two, its length and its letter. A length of 255 or more is written as
            // 0xFF and a 16-bit count with the low byte first, so 300, 0x012C, gives 0x2C and
            // 0x01.
            EXPECT_EQ(got[18], 0xFF);
            EXPECT_EQ(got[19], 0x2C);
            EXPECT_EQ(got[20], 0x01);
        }

        plat::CMemFile file(got.data(), static_cast<plat::UINT>(got.size()));
        plat::CArchive ar(&file, plat::CArchive::load);
        CProperty back;
        ASSERT_EQ(ReadPropertyRecord(ar, &back), RecordRead::ok) << c.what;
        // Binary is left out because its value was never stored: the node reads back as null and
        // would be written again with syntax 0, not 6.
        if (syntax != PROP_SYNTAX_BINARY) {
            EXPECT_EQ(RecordBytes(back), got) << c.what;
        }
        EXPECT_EQ(back.GetFlags(), 0x101u);
        if (syntax == PROP_SYNTAX_INT64) {
            plat::LONGLONG v = 0;
            EXPECT_TRUE(back.GetValue(PROP_SYNTAX_INT64, v));
            EXPECT_EQ(v, -5);
        }
        if (syntax == PROP_SYNTAX_UINT64) {
            plat::ULONGLONG v = 0;
            EXPECT_TRUE(back.GetValue(PROP_SYNTAX_UINT64, v));
            EXPECT_EQ(v, 7u);
        }
        if (syntax == PROP_SYNTAX_BINARY) {
            EXPECT_FALSE(back.IsValueSet());
            EXPECT_EQ(back.GetValueSyntax(), PROP_SYNTAX_NULL);
        }
    }
}

TEST(MapFileRecords, ClaimsTheBytesCannotHoldStopTheRecord) {
    // A child count of 2^32 - 1 with nothing behind it, a depth beyond the
    // decoder's limit, an unknown syntax.
    Bytes huge;
    // The words are id, flags, no name, no syntax and the child count. The reader has to find the
    // end of the data when it looks for the first child, not trust the count.
    U32(huge, 1);
    U32(huge, 2);
    U32(huge, 0);
    U32(huge, 0);
    U32(huge, 0xFFFFFFFF);
    Bytes deep;
    // Each round adds a node that claims one child, so the nodes nest one inside the other. The
    // bytes run out as well, but the expected badData shows that the depth limit is met first.
    for (DWORD i = 0; i <= PROP_MAX_DECODE_DEPTH; ++i) {
        for (uint32_t w : {1u, 2u, 0u, 0u, 1u})
            U32(deep, w);
    }
    Bytes syntax;
    // Syntax 10 is one past the last one known, 9.
    for (uint32_t w : {1u, 2u, 0u, 10u, 0u})
        U32(syntax, w);
    const std::pair<Bytes, RecordRead> cases[] = {
        {huge, RecordRead::endOfData}, {deep, RecordRead::badData}, {syntax, RecordRead::badData}};
    for (const auto& [bytes, want] : cases) {
        plat::CMemFile file(bytes.data(), static_cast<plat::UINT>(bytes.size()));
        plat::CArchive ar(&file, plat::CArchive::load);
        CProperty node;
        EXPECT_EQ(ReadPropertyRecord(ar, &node), want);
    }
}

TEST_F(MapFileTest, ForeignAndShortFilesAreRefusedAsUnsupported) {
    DWORD id = 0;
    Root()->CreateChild(513, 0, id);
    // A header with nothing behind it is refused as well, the same as an empty file.
    Bytes exactly128 = Header();
    Bytes otherKind = EmptyMap();
    otherKind[20] = 2;
    Bytes otherText = EmptyMap();
    otherText[0] = 'h';
    for (const Bytes& b : {exactly128, otherKind, otherText, Bytes{}}) {
        // The document already holds a text object, so a refusal must come before the load touches
        // the present map.
        Load(doc, b);
        EXPECT_EQ(doc.GetLastError(), 1);
        EXPECT_EQ(doc.GetLastError(), 0);
        EXPECT_EQ(Root()->GetCategoryCount(2), 1); // nothing changed
    }
}

TEST_F(MapFileTest, TheEndOfTheDataStopsALoadWithOrWithoutAnError) {
    DWORD text = 0, ellipse = 0;
    ASSERT_EQ(Root()->CreateChild(513, 0, text), 1);
    ASSERT_EQ(Root()->CreateChild(513, 5, ellipse), 1);
    const Bytes full = Store(doc);
    // Category 4 is written before category 2: the text record is last.
    struct {
        const char* what;
        size_t cut; // bytes dropped from the end
        int error;
        int objects;
    } cases[] = {{"whole", 0, 0, 2}, {"inside the last record", 30, 0, 1}};
    size_t textRecord = 0;
    {
        // Writes the text's record alone to learn its length, from which the cuts below are
        // measured.
        plat::CMemFile f;
        plat::CArchive ar(&f, plat::CArchive::store);
        WriteObjectRecord(ar, Child(Root(), text)->GetRoot());
        ar.Close();
        textRecord = f.GetLength();
    }
    for (const auto& c : cases) {
        CMapDoc other;
        ASSERT_EQ(other.InitMap(&env.m), 1);
        Load(other, Bytes(full.begin(), full.end() - static_cast<long>(c.cut)));
        EXPECT_EQ(other.GetLastError(), c.error) << c.what;
        EXPECT_EQ(other.GetRootSubmap()->GetCategoryCount(2) +
                      other.GetRootSubmap()->GetCategoryCount(4),
                  c.objects)
            << c.what;
    }
    // Cut between the text record's id and its child count: a file error,
    // and the ellipse before it stays.
    CMapDoc other;
    ASSERT_EQ(other.InitMap(&env.m), 1);
    // Dropping all but four bytes of the record leaves just its id.
    Load(other, Bytes(full.begin(), full.end() - static_cast<long>(textRecord - 4)));
    EXPECT_EQ(other.GetLastError(), 2);
    EXPECT_EQ(other.GetRootSubmap()->GetCategoryCount(4), 1);
    EXPECT_EQ(other.GetRootSubmap()->GetCategoryCount(2), 0);
    // Cut exactly before the text record: a clean end.
    CMapDoc clean;
    ASSERT_EQ(clean.InitMap(&env.m), 1);
    Load(clean, Bytes(full.begin(), full.end() - static_cast<long>(textRecord)));
    EXPECT_EQ(clean.GetLastError(), 0);
    EXPECT_EQ(clean.GetRootSubmap()->GetCategoryCount(4), 1);
}

// A document whose load reports where each record starts and stops when
// told to.
class StoppingDoc : public CMapDoc {
public:
    // Returning 0 stops the load. The position is noted before the comparison, so call number
    // stopAt is the one that stops; with stopAt at 2 the first record goes through and the second
    // does not.
    int ReportProgress(plat::ULONGLONG position) override {
        starts.push_back(position);
        return stopAt == 0 || static_cast<int>(starts.size()) < stopAt ? 1 : 0;
    }
    int stopAt = 0;
    std::vector<plat::ULONGLONG> starts;
};

// A load reads records ahead of linking them: stopped or cut anywhere, and
// around the runs it reads, it keeps exactly the objects before that point
// and frees what it read past it.
TEST_F(MapFileTest, AStoppedOrCutLoadKeepsExactlyTheObjectsBeforeThePoint) {
    constexpr int kObjects = 40;
    for (int i = 0; i < kObjects; ++i) {
        DWORD id = 0;
        ASSERT_EQ(Root()->CreateChild(513, 5, id), 1);
    }
    const Bytes full = Store(doc);
    StoppingDoc whole;
    ASSERT_EQ(whole.InitMap(&env.m), 1);
    Load(whole, full);
    // The root map's record, the objects' and the end of the data.
    ASSERT_EQ(whole.starts.size(), static_cast<size_t>(kObjects + 2));
    ASSERT_EQ(whole.GetRootSubmap()->GetCategoryCount(4), kObjects);
    // Object k's record is record k + 1 (0 is the root map's).
    for (int k : {0, 1, 14, 15, 16, 17, 31, 32, 39}) {
        StoppingDoc stopped;
        ASSERT_EQ(stopped.InitMap(&env.m), 1);
        // For k = 0 this is 2: the first report is the root map's, the second is object 0's and
        // stops the load there, with no objects kept. Being stopped is not an error.
        stopped.stopAt = k + 2; // stops before object k
        Load(stopped, full);
        EXPECT_EQ(stopped.GetRootSubmap()->GetCategoryCount(4), k) << "stopped at " << k;
        EXPECT_EQ(stopped.GetLastError(), 0) << "stopped at " << k;
        // Object k's first byte, taken from the uninterrupted load. Cutting there is a clean end,
        // four bytes on only the id is left and a file error follows, and thirty bytes on the
        // object is dropped without one. In all three cases exactly k objects remain.
        const auto at = static_cast<long>(whole.starts[static_cast<size_t>(k) + 1]);
        struct {
            const char* what;
            long cut;
            int error;
        } cuts[] = {{"before", at, 0}, {"after the id", at + 4, 2}, {"inside", at + 30, 0}};
        for (const auto& c : cuts) {
            CMapDoc cut;
            ASSERT_EQ(cut.InitMap(&env.m), 1);
            Load(cut, Bytes(full.begin(), full.begin() + c.cut));
            EXPECT_EQ(cut.GetRootSubmap()->GetCategoryCount(4), k) << c.what << " object " << k;
            EXPECT_EQ(cut.GetLastError(), c.error) << c.what << " object " << k;
        }
    }
}

// A stored plug-in object: its fixed children and a component subtree.
CProperty* PlugInTree(DWORD module, DWORD id, WORD parent, const char* name) {
    // Position 11, 22 and status 0x1040 are what the tests look for after a load. The tree belongs
    // to the caller: inserting it into a submap does not take it over, so the tests delete it
    // afterwards.
    CProperty* t = FixedTree(id, parent, module << 16, 11, 22, 0x40 | 0x1000, name);
    CProperty* component = nullptr;
    t->AddProperty(component, 1);
    component->SetId(6);
    component->SetFlags(1);
    component->SetName("Echo properties");
    CProperty* address = nullptr;
    component->AddProperty(address, 1);
    address->SetId(0x10000);
    address->SetName("Address");
    address->SetValue(PROP_SYNTAX_OCTETS, "127.0.0.1");
    return t;
}

TEST_F(MapFileTest, NestedSubmapsStaticKindsAndPlugInObjectsSurviveARoundTrip) {
    const DWORD plugIn = env.RegisterWithoutLibrary("Echo");
    DWORD a = 0, b = 0, id = 0;
    ASSERT_EQ(Root()->CreateChild(512, 0, a), 1);
    auto* sa = static_cast<CSubmap*>(Child(Root(), a));
    ASSERT_EQ(sa->CreateChild(512, 0, b), 1);
    auto* sb = static_cast<CSubmap*>(Child(sa, b));
    // Even items go into the root and odd ones into the innermost submap, so static objects are
    // stored at both levels.
    for (WORD item : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9})
        ASSERT_EQ((item % 2 ? sb : Root())->CreateChildAt(513, item, item * 10, item, id), 1);
    CMapObject* line = nullptr;
    IMapObject::Position at = 0;
    WORD index = 0;
    // The index of the line is not kept by the loop above, so it is found by its group's name. The
    // check after the walk is needed because without a match line would hold the last child
    // visited. The added nodes give the record a part of variable length.
    Root()->GetFirstChildPosition(4, at);
    while (at != 0 && Root()->GetNextChild(at, index, line))
        if (NodeName(line->GetGroup()) == "Line properties")
            break;
    ASSERT_EQ(NodeName(line->GetGroup()), "Line properties");
    line->AddNode(1, 2);
    line->AddNode(3, 4);
    // Plug-in objects as a map file holds them: their stored component stays.
    for (CSubmap* s : {Root(), sb}) {
        // The stored tree carries its parent's key, so it has to be built for the submap that
        // receives it.
        WORD key = 0;
        s->GetSubmapKey(key);
        CProperty* t = PlugInTree(plugIn, 0, key, "echo");
        ASSERT_EQ(s->InsertFromTree(t, id, 0, 0), 1);
        delete t;
        EXPECT_EQ(Child(s, id)->GetComponent()->GetCriticalSection(), &EngineLock);
    }
    // One use for each of the two objects with a stored component.
    EXPECT_EQ(env.UsageOf(plugIn), 2);
    // Without its library the stored subtree takes edits itself.
    CMapObject* echo = Child(sb, id);
    // The loop ended with the innermost submap, so id belongs there.
    ASSERT_NE(echo, nullptr);
    CValue address;
    address.Set(PROP_SYNTAX_OCTETS, "10.0.0.9");
    EXPECT_EQ(echo->SetProperty(echo->GetComponent()->GetProperty(0), &address, 0), 1);
    // A nonzero last argument makes the call skip the change and return 0; the text read next
    // still comes from the first call.
    EXPECT_EQ(echo->SetProperty(echo->GetComponent()->GetProperty(0), &address, 1), 0); // skipped
    std::string text;
    GetNodeText(echo->GetComponent()->GetProperty(0), text);
    EXPECT_EQ(text, "10.0.0.9");
    // An object of a plug-in that makes no proxy object takes no usage count.
    DWORD bare = 0;
    ASSERT_EQ(Root()->CreateChild(static_cast<WORD>(plugIn), 0, bare), 1);
    EXPECT_EQ(env.UsageOf(plugIn), 2);
    EXPECT_EQ(Root()->RemoveChild(bare), 1);
    EXPECT_EQ(env.UsageOf(plugIn), 2);

    const Bytes first = Store(doc);
    EXPECT_EQ(doc.GetLastError(), 0);
    // Two submaps, ten static objects and two plug-in objects make 14; the root is not counted.
    EXPECT_EQ(ExpectRecordsAsByNodes(Root()), 14);
    {
        CMapDoc again;
        ASSERT_EQ(again.InitMap(&env.m), 1);
        Load(again, first);
        EXPECT_EQ(again.GetLastError(), 0);
        EXPECT_EQ(again.GetSubmapCount(), 3u);
        EXPECT_EQ(Store(again), first);
        // The second document's two objects add their own uses, and the count falls back to 2 when
        // that document is destroyed at the end of the block.
        EXPECT_EQ(env.UsageOf(plugIn), 4);
    }
    EXPECT_EQ(env.UsageOf(plugIn), 2);
}

TEST_F(MapFileTest, AnUninstalledModuleLoadsAsAnUnknownObject) {
    Bytes b = Header();
    // A list of one module: its stored id 1024, two strings and a number. Nothing by that name is
    // registered here, so objects of type 1024 have no module to go to.
    U32(b, 1);
    U32(b, 1024);
    Str(b, "Gone");
    Str(b, "Nobody");
    U32(b, 0x10000);
    FixedRecord(b, 4, 0xFFFF, 512u << 16, 0, 0, 0, "");
    {
        CProperty* t = PlugInTree(1024, 3u << 16 | 4, 0, "lost");
        plat::CMemFile f;
        {
            plat::CArchive ar(&f, plat::CArchive::store);
            WriteObjectRecord(ar, t);
            ar.Close();
        }
        const std::vector<plat::BYTE> r = f.Detach();
        b.insert(b.end(), r.begin(), r.end());
        delete t;
    }
    Load(doc, b);
    EXPECT_EQ(doc.GetLastError(), 0);
    EXPECT_EQ(Root()->GetName(), "Submap1"); // an empty stored name: a new one
    CMapObject* o = Child(Root(), 3u << 16 | 4);
    ASSERT_NE(o, nullptr);
    WORD module = 0, item = 0;
    // The object is kept as item 1 of module 512, with its id, place, status and name, so the map
    // still shows where it was.
    o->GetType(module, item);
    EXPECT_EQ(module, 512);
    EXPECT_EQ(item, 1);
    int x = 0, y = 0;
    DWORD status = 0;
    o->GetX(x);
    o->GetY(y);
    o->GetStatus(status);
    EXPECT_EQ(x, 11);
    EXPECT_EQ(y, 22);
    EXPECT_EQ(status, 0x1040u);
    EXPECT_EQ(o->GetName(), "lost");
    // Only the six fixed children are left; the stored component, which came seventh, is not kept.
    EXPECT_EQ(o->GetRoot()->GetPropertyArraySize(), 6u);
}

TEST_F(MapFileTest, APasteOfNestedSubmapsGetsNewKeys) {
    DWORD s = 0, t = 0, text = 0;
    ASSERT_EQ(Root()->CreateChild(512, 0, s), 1);
    auto* ss = static_cast<CSubmap*>(Child(Root(), s));
    ASSERT_EQ(ss->CreateChild(513, 5, text), 1);
    ASSERT_EQ(ss->CreateChild(512, 0, t), 1);
    auto* st = static_cast<CSubmap*>(Child(ss, t));
    DWORD inner = 0;
    ASSERT_EQ(st->CreateChild(513, 0, inner), 1);
    ASSERT_EQ(st->CreateChild(513, 0, inner), 1);

    plat::CMemFile clip;
    {
        plat::CArchive ar(&clip, plat::CArchive::store);
        ASSERT_EQ(ss->SerializeRecord(ar, nullptr, 0), 1);
        // The mark that closes the block behind the last record of the copied submap.
        ar << kEndOfRecords;
        ar.Close();
    }
    // Writing left the position at the end, and the load must begin at the first byte.
    clip.SeekToBegin();
    DWORD pasted = 0;
    {
        plat::CArchive ar(&clip, plat::CArchive::load);
        EXPECT_EQ(Root()->SerializeRecord(ar, &pasted, kLoadPaste), 1);
    }
    EXPECT_NE(pasted, s);
    auto* copy = static_cast<CSubmap*>(Child(Root(), pasted));
    ASSERT_NE(copy, nullptr);
    WORD key = 0;
    copy->GetSubmapKey(key);
    // The root, the source and its inner submap hold keys 0, 1 and 2, so the copies get 3 and 4.
    // The stored keys cannot be used again, because the originals are still in the table.
    EXPECT_EQ(key, 3);
    EXPECT_EQ(copy->GetCategoryCount(4), 2);
    // Only the pasted submap itself gets a new index; inside it the old ids still find the copies.
    // The children's parent key has to follow the new submap key, or they would point at the
    // original.
    auto* copyT = static_cast<CSubmap*>(Child(copy, t)); // indices kept within it
    ASSERT_NE(copyT, nullptr);
    copyT->GetSubmapKey(key);
    EXPECT_EQ(key, 4);
    EXPECT_EQ(copyT->GetCategoryCount(2), 2);
    CMapObject* copied = Child(copyT, inner);
    ASSERT_NE(copied, nullptr);
    copied->GetParentKey(key);
    EXPECT_EQ(key, 4);
    EXPECT_EQ(doc.GetSubmapCount(), 5u);
}

TEST_F(MapFileTest, StoredCountsAndSizesAreBoundedAsEditsBoundThem) {
    DWORD line = 0, text = 0;
    ASSERT_EQ(Root()->CreateChild(513, 7, line), 1);
    ASSERT_EQ(Root()->CreateChild(513, 0, text), 1);
    CProperty* storedLine = Child(Root(), line)->GetRoot()->Duplicate();
    storedLine->GetProperty(6)->SetAutoDelete(1);
    // Child 6 of the root is the drawing's group, and its child 5 is the number of nodes. The
    // claim of 100000 is cut to 128; with two coordinates each and the six fixed children the
    // group has 6 + 256 = 262.
    storedLine->GetProperty(6)->GetProperty(5)->SetValue(PROP_SYNTAX_INT, 100000);
    CProperty* storedText = Child(Root(), text)->GetRoot()->Duplicate();
    storedText->GetProperty(6)->SetAutoDelete(1);
    // Child 2 of the text's group is the size; 2^30 is brought down to 2048.
    storedText->GetProperty(6)->GetProperty(2)->SetValue(PROP_SYNTAX_INT, 1 << 30);
    DWORD id = 0;
    ASSERT_EQ(Root()->InsertFromTree(storedLine, id, 0, 0), 1);
    EXPECT_EQ(Child(Root(), id)->GetGroup()->GetPropertyArraySize(), 6u + 2 * 128);
    ASSERT_EQ(Root()->InsertFromTree(storedText, id, 0, 0), 1);
    int size = 0;
    GetNodeInt(Child(Root(), id)->GetGroup()->GetProperty(2), size);
    EXPECT_EQ(size, 2048);
    delete storedLine;
    delete storedText;
}

TEST_F(MapFileTest, ADrawingStoredWithoutItsGroupGetsTheDefaults) {
    Bytes b = Header();
    U32(b, 0);
    FixedRecord(b, 4, 0xFFFF, 512u << 16, 0, 0, 0, "Submap0");
    // The record has the fixed children only, so the load must build the text's group itself, or
    // reading its summary below would find no node.
    FixedRecord(b, 0x10002, 0, 513u << 16, 1, 2, 0, "label");
    Load(doc, b);
    EXPECT_EQ(doc.GetLastError(), 0);
    CMapObject* text = Child(Root(), 0x10002);
    ASSERT_NE(text, nullptr);
    std::string summary;
    GetNodeText(text->GetGroup(), summary);
    EXPECT_EQ(summary, "[MS Sans Serif, [Normal], 12pt, RGB(0, 0, 0)]");
}

// Takes up to 200 bytes and refuses the write that would pass that mark, storing none of it. Even
// an empty map needs 293, so a store of any map fails part of the way through.
class FailingFile : public plat::CMemFile {
public:
    plat::BOOL Write(const void* p, plat::UINT n) override {
        if (GetLength() + n > 200) {
            plat::SetLastError(112); // disk full
            return plat::FALSE;
        }
        return CMemFile::Write(p, n);
    }
};

TEST_F(MapFileTest, SavingWritesTheMapFileBesideTheWorkspaceAndAFailureKeepsTheOldOne) {
    TempDir dir;
    DWORD id = 0;
    ASSERT_EQ(Root()->CreateChild(513, 0, id), 1);
    // The path given is the workspace's; the map goes into a file of the same name with the other
    // extension, and the document keeps the workspace path.
    ASSERT_EQ(doc.DoSave(dir / "net.tmw", 1), 1);
    EXPECT_FALSE(doc.IsModified());
    const Bytes saved = ReadBytes(dir / "net.tma");
    EXPECT_EQ(saved, Store(doc));
    struct stat st {};
    ASSERT_EQ(stat((dir / "net.tma").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(doc.GetPathName(), dir / "net.tmw");
    EXPECT_EQ(doc.GetWorkspaceName(), "net");
    EXPECT_EQ(doc.GetWorkspaceFolder(), dir.path() + "/");

    CMapDoc opened;
    ASSERT_EQ(opened.InitMap(&env.m), 1);
    ASSERT_EQ(opened.OnOpenDocument(dir / "net.tma"), 1);
    EXPECT_EQ(opened.GetLastError(), 0);
    EXPECT_EQ(opened.GetRootSubmap()->GetCategoryCount(2), 1);
    // Opening works the other way round: the map file is named, and the document's path becomes
    // the workspace's.
    EXPECT_EQ(opened.GetPathName(), dir / "net.tmw");

    // A store that fails leaves the old file and says so.
    FailingFile full;
    {
        // The 64-byte buffer sends data to the file while Serialize is still running, so the
        // failure is met there and recorded as a file error.
        plat::CArchive ar(&full, plat::CArchive::store, 64);
        doc.Serialize(ar);
        // Closes the archive without writing what is left in the buffer; Close would try the full
        // file again.
        ar.Abort();
    }
    EXPECT_EQ(doc.GetLastError(), 2);
    EXPECT_EQ(doc.GetLastError(), 0);
    doc.SetModifiedFlag();
    // Without a map there is nothing to store, so the save has to fail. It must leave the modified
    // flag set and the old file's bytes as they were.
    doc.DeleteMap();
    EXPECT_EQ(doc.OnSaveDocument(dir / "net.tmw"), 0);
    EXPECT_EQ(doc.GetLastError(), 2);
    EXPECT_TRUE(doc.IsModified());
    EXPECT_EQ(ReadBytes(dir / "net.tma"), saved);
    // A single entry shows that the failed save left no second file beside the map.
    EXPECT_EQ(dir.Entries().size(), 1u);
    EXPECT_EQ(doc.OnOpenDocument(dir / "missing.tma"), 0);
}

} // namespace

// A save after a change writes the changed records: a map saved before (its
// records kept) and the same map fresh from a load, changed alike, give the
// same bytes, and not the bytes of before.
TEST_F(MapFileTest, ASaveAfterAnyChangeWritesWhatChanged) {
    const DWORD plugIn = env.RegisterWithoutLibrary("Echo");
    DWORD sub = 0, id = 0;
    ASSERT_EQ(Root()->CreateChild(512, 0, sub), 1);
    auto* s = static_cast<CSubmap*>(Child(Root(), sub));
    WORD key = 0;
    s->GetSubmapKey(key);
    CProperty* t = PlugInTree(plugIn, 0, key, "echo");
    ASSERT_EQ(s->InsertFromTree(t, id, 0, 0), 1);
    delete t;
    const DWORD echo = id;
    DWORD line = 0, text = 0;
    ASSERT_EQ(s->CreateChildAt(513, STATIC_POLYLINE, 1, 2, line), 1);
    ASSERT_EQ(s->CreateChildAt(513, 0, 3, 4, text), 1);
    // Both documents give an object the same id but hold objects of their own, so a change looks
    // its target up in the document it is given.
    auto object = [](CMapDoc& d, DWORD in, DWORD which) {
        auto* submap = static_cast<CSubmap*>(ChildOf(d.GetRootSubmap(), in));
        return submap != nullptr ? ChildOf(submap, which) : nullptr;
    };
    using Change = std::function<void(CMapDoc&)>;
    // The changes add up, as doc is never set back, and later rows need earlier ones: the swap
    // needs the Port child added before it, and the text is renamed and moved before the last row
    // removes it.
    const struct {
        const char* what;
        Change change;
        bool sameIndexes = true; // both maps give a new object the same index
    } cases[] = {
        {"a component's value, through the tree",
         [&](CMapDoc& d) {
             // Goes straight to the node, not through the object, so a kept record must also
             // notice edits made deep in the tree.
             object(d, sub, echo)
                 ->GetComponent()
                 ->GetProperty(0)
                 ->SetValue(PROP_SYNTAX_OCTETS, "10.1.2.3");
         }},
        {"the status, through the status rule",
         [&](CMapDoc& d) {
             CProperty* event = nullptr;
             // The submap key goes into the high word and the child's index into the low one; the
             // shift drops the category from the id.
             const DWORD cookie = DWORD{key} << 16 | echo >> 16;
             ASSERT_TRUE(BuildEvent(event, 512, 0, static_cast<int>(cookie), "m", "n"));
             WORD k = 0;
             DWORD o = 0;
             EXPECT_EQ(d.ApplyEventStatus(event, k, o), 1);
             delete event;
         }},
        {"a name", [&](CMapDoc& d) { object(d, sub, text)->SetName("renamed"); }},
        {"a position, through the tree",
         [&](CMapDoc& d) {
             object(d, sub, text)->GetRoot()->GetProperty(MO_X)->SetValue(PROP_SYNTAX_INT, 99);
         }},
        {"flags deep down",
         [&](CMapDoc& d) { object(d, sub, echo)->GetComponent()->GetProperty(0)->SetFlags(5); }},
        {"a line's nodes", [&](CMapDoc& d) { object(d, sub, line)->AddNode(7, 8); }},
        {"a component child added",
         [&](CMapDoc& d) {
             CProperty* c = nullptr;
             object(d, sub, echo)->GetComponent()->AddProperty(c, 1);
             c->SetName("Port");
             c->SetValue(PROP_SYNTAX_INT, 7);
         }},
        {"component children swapped",
         [&](CMapDoc& d) {
             CProperty* comp = object(d, sub, echo)->GetComponent();
             // Replacing a child hands back the old one. From Address, Port the first call puts
             // Port at 0 and returns Address, which the second call puts at 1, giving Port,
             // Address. The next row's deletion at 0 therefore removes Port.
             CProperty* first = comp->ReplaceProperty(comp->GetProperty(1), 0);
             comp->ReplaceProperty(first, 1);
         }},
        {"a component child deleted",
         [&](CMapDoc& d) { object(d, sub, echo)->GetComponent()->DeleteProperty(0); }},
        {"the submap's own tree",
         [&](CMapDoc& d) { ChildOf(d.GetRootSubmap(), sub)->SetName("Other"); }},
        {"an object added",
         [&](CMapDoc& d) {
             DWORD added = 0;
             static_cast<CSubmap*>(ChildOf(d.GetRootSubmap(), sub))
                 ->CreateChildAt(513, 1, 5, 6, added);
         },
         false},
        {"an object removed",
         [&](CMapDoc& d) {
             static_cast<CSubmap*>(ChildOf(d.GetRootSubmap(), sub))->RemoveChild(text);
         }},
    };
    Bytes before = Store(doc);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CMapDoc fresh;
        ASSERT_EQ(fresh.InitMap(&env.m), 1);
        // The fresh document starts from the bytes saved in the round before, so both hold the
        // same map when the change is made.
        Load(fresh, before);
        ASSERT_EQ(fresh.GetLastError(), 0);
        c.change(doc);
        c.change(fresh);
        const Bytes after = Store(doc);
        EXPECT_NE(after, before);
        if (c.sameIndexes) {
            EXPECT_EQ(after, Store(fresh));
        } else {
            // The new object's index may differ between the two, so their bytes cannot be
            // compared. Loading the save again shows that the submap has all its children, and
            // since ids are words of fixed width the sizes must still agree.
            CMapDoc reloaded;
            ASSERT_EQ(reloaded.InitMap(&env.m), 1);
            Load(reloaded, after);
            EXPECT_EQ(ChildCount(static_cast<CSubmap*>(ChildOf(reloaded.GetRootSubmap(), sub))),
                      ChildCount(s));
            EXPECT_EQ(Store(fresh).size(), after.size());
        }
        // Saved again unchanged: the same bytes.
        EXPECT_EQ(Store(doc), after);
        // The next round's fresh document has to start from the state doc is in now.
        before = after;
    }
}
