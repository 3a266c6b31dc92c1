// Object records written and read a whole tree at a time must be exactly
// those of the node-by-node forms: the same bytes out, the same trees in
// (names and values present or not), the same result on every cut and
// every damaged record.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "maps/mapfile.h"
#include "maps_fixture.h"
#include "platform/archive.h"
#include "platform/files.h"
#include "treeval/property.h"

using plat::DWORD;
using Bytes = std::vector<plat::BYTE>;

namespace {

Bytes Stored(const std::function<int(plat::CArchive&)>& write, int expect = 1) {
    plat::CMemFile file;
    {
        plat::CArchive ar(&file, plat::CArchive::store);
        EXPECT_EQ(write(ar), expect);
        ar.Close();
    }
    return file.Detach();
}

CProperty* Add(CProperty* parent, DWORD id, const char* name = nullptr) {
    CProperty* c = nullptr;
    parent->AddProperty(c, 1);
    c->SetId(id);
    c->SetFlags(0x100 | id);
    if (name != nullptr)
        c->SetName(name);
    return c;
}

// A tree with every syntax, names absent, empty, long and not ASCII (lone
// surrogates too), deep nesting and an empty name deep down.
std::unique_ptr<CProperty> Sample() {
    auto root = std::make_unique<CProperty>();
    root->SetId(0x20003);
    const DWORD oid[] = {1, 3, 6, 1, 4, 1, 99999};
    Add(root.get(), 0)->SetValue(PROP_SYNTAX_INT, -7);
    Add(root.get(), 1, "")->SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{-5});
    Add(root.get(), 2,
        "gr\xc3\xb6\xc3\x9f"
        "e")
        ->SetValue(PROP_SYNTAX_UINT32, DWORD{0x80000001});
    Add(root.get(), 3, std::string(300, 'n').c_str())
        ->SetValue(PROP_SYNTAX_UINT64, plat::ULONGLONG{(1ull << 32) + 7});
    Add(root.get(), 4, "flag")->SetValue(PROP_SYNTAX_BOOLEAN, 5);
    Add(root.get(), 5, "blob")->SetValue(PROP_SYNTAX_BINARY, "xyz", 3, 1);
    Add(root.get(), 6, "text")->SetValue(PROP_SYNTAX_OCTETS, std::string(70000, 't').c_str());
    Add(root.get(), 7, "none")->SetValue(PROP_SYNTAX_OCTETS, "");
    Add(root.get(), 8, "ip")->SetValue(PROP_SYNTAX_IPADDR, 10, 1, 2, 3);
    Add(root.get(), 9, "oid")->SetValue(PROP_SYNTAX_OID, propOid{7, const_cast<DWORD*>(oid)}, 1);
    Add(root.get(), 10, "unicode \xe2\x82\xac")->SetValue(PROP_SYNTAX_OCTETS, "\xf0\x9f\x98\x80");
    // A lone surrogate after an ASCII run, in a name and in a text.
    CProperty* lone = Add(root.get(), 12);
    lone->SetName(u"ab\xD800z");
    lone->SetValue(PROP_SYNTAX_OCTETS, u"xyz\xDC00");
    // Not ASCII inside a run of eight units, after a whole run of ASCII.
    Add(root.get(), 13, "a long name w\xc3\xa9th a mark")
        ->SetValue(PROP_SYNTAX_OCTETS, "twelve chars \xe2\x82\xac and more");
    CProperty* deep = Add(root.get(), 11, "deep");
    for (DWORD d = 0; d < 40; ++d)
        deep = Add(deep, d, d % 3 ? "level" : nullptr);
    Add(deep, 77, "")->SetValue(PROP_SYNTAX_INT, 1);
    Add(deep, 78)->SetValue(PROP_SYNTAX_IPADDR, 0, 0, 0, 0);
    return root;
}

// The object record's children read node by node.
RecordRead ReadByNodes(plat::CArchive& ar, CProperty* root, DWORD count) {
    for (DWORD i = 0; i < count; ++i) {
        CProperty* child = nullptr;
        root->AddProperty(child, 1);
        const RecordRead r = ReadPropertyRecord(ar, child, 1);
        if (r != RecordRead::ok)
            return r;
    }
    return RecordRead::ok;
}

struct Read {
    int header = 0; // 2: id and count were there
    RecordRead result = RecordRead::ok;
    std::string tree;
};

Read ReadWith(const Bytes& b, bool byNodes) {
    plat::CMemFile file(b.data(), static_cast<plat::UINT>(b.size()));
    plat::CArchive ar(&file, plat::CArchive::load);
    Read r;
    DWORD id = 0, count = 0;
    ar >> id;
    if (!ar.IsOk())
        return r;
    ar >> count;
    if (!ar.IsOk()) {
        r.header = 1;
        return r;
    }
    r.header = 2;
    CProperty root;
    root.SetId(id);
    r.result = byNodes ? ReadByNodes(ar, &root, count) : ReadObjectRecordChildren(ar, &root, count);
    if (r.result == RecordRead::ok)
        r.tree = mapstest::DescribeTree(&root);
    return r;
}

TEST(RecordCodec, WritesTheBytesOfTheNodeByNodeForm) {
    auto tree = Sample();
    const Bytes byNodes =
        Stored([&](plat::CArchive& ar) { return WriteObjectRecordByNodes(ar, tree.get()); });
    const Bytes whole =
        Stored([&](plat::CArchive& ar) { return WriteObjectRecord(ar, tree.get()); });
    EXPECT_EQ(whole, byNodes);
    EXPECT_GT(whole.size(), 70000u);

    // Without any empty name: no node is looked up by its path.
    CProperty plain;
    Add(&plain, 1, "a")->SetValue(PROP_SYNTAX_INT, 3);
    Add(Add(&plain, 2), 5, "b")->SetValue(PROP_SYNTAX_OCTETS, "c");
    EXPECT_EQ(Stored([&](plat::CArchive& ar) { return WriteObjectRecord(ar, &plain); }),
              Stored([&](plat::CArchive& ar) { return WriteObjectRecordByNodes(ar, &plain); }));

    // A store that already failed writes nothing more.
    plat::CMemFile file;
    plat::CArchive ar(&file, plat::CArchive::store);
    ar.Abort();
    EXPECT_EQ(WriteObjectRecord(ar, tree.get()), 0);
    EXPECT_EQ(WriteObjectRecord(ar, nullptr), 0);
}

TEST(RecordCodec, ReadsTheTreesOfTheNodeByNodeForm) {
    auto tree = Sample();
    const Bytes b = Stored([&](plat::CArchive& ar) { return WriteObjectRecord(ar, tree.get()); });
    const Read whole = ReadWith(b, false), byNodes = ReadWith(b, true);
    ASSERT_EQ(whole.result, RecordRead::ok);
    EXPECT_EQ(whole.tree, byNodes.tree);
    // Binary values are not stored: the read tree has no value there.
    EXPECT_NE(whole.tree.find("5/261/'blob'/0/0{"), std::string::npos) << whole.tree;
    EXPECT_NE(whole.tree.find("'ip'/1/8=10.1.2.3"), std::string::npos) << whole.tree;
}

// A node's value taken from the record alone is the value the built tree
// holds there (or none where it holds none), for every syntax.
TEST(RecordCodec, AStoredValueIsTheValueOfTheBuiltNode) {
    auto tree = Sample();
    const Bytes b = Stored([&](plat::CArchive& ar) { return WriteObjectRecord(ar, tree.get()); });
    plat::CMemFile file(b.data(), static_cast<plat::UINT>(b.size()));
    plat::CArchive ar(&file, plat::CArchive::load);
    DWORD id = 0, count = 0;
    ar >> id >> count;
    CProperty root;
    RecordShape shape;
    ASSERT_EQ(ReadObjectRecordChildren(ar, &root, count, 0, &shape), RecordRead::ok);
    // The built nodes in record order, as the shape lists them.
    std::vector<const CProperty*> nodes;
    std::function<void(const CProperty*)> walk = [&](const CProperty* n) {
        for (DWORD i = 0; i < n->GetPropertyArraySize(); ++i) {
            nodes.push_back(n->GetProperty(i));
            walk(n->GetProperty(i));
        }
    };
    walk(&root);
    ASSERT_EQ(nodes.size(), shape.nodes.size());
    CProperty scratch;
    int values = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        const bool has = StoredValue(shape, i, scratch);
        EXPECT_EQ(has, nodes[i]->IsValueSet() != 0) << i;
        if (!has)
            continue;
        ++values;
        EXPECT_EQ(scratch.GetValueSyntax(), nodes[i]->GetValueSyntax()) << i;
        char* a = nullptr;
        char* e = nullptr;
        scratch.GetValueAsString(a);
        nodes[i]->GetValueAsString(e);
        EXPECT_STREQ(a, e) << i;
        CProperty::FreeDescriptor(a);
        CProperty::FreeDescriptor(e);
    }
    EXPECT_GE(values, 9);
}

TEST(RecordCodec, EveryCutAndEveryDamageEndsAsTheNodeByNodeReaderEnds) {
    CProperty small;
    Add(&small, 1, "x")->SetValue(PROP_SYNTAX_OCTETS, "text");
    Add(Add(&small, 2, ""), 3)->SetValue(PROP_SYNTAX_IPADDR, 1, 2, 3, 4);
    Add(&small, 4)->SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{-1});
    const Bytes full = Stored([&](plat::CArchive& ar) { return WriteObjectRecord(ar, &small); });
    for (size_t n = 0; n <= full.size(); ++n) {
        const Bytes cut(full.begin(), full.begin() + static_cast<long>(n));
        const Read whole = ReadWith(cut, false), byNodes = ReadWith(cut, true);
        EXPECT_EQ(whole.header, byNodes.header) << n;
        EXPECT_EQ(whole.result, byNodes.result) << n;
        EXPECT_EQ(whole.tree, byNodes.tree) << n;
    }
    // Damage: a has-name word other than 0 and 1, an unknown syntax, a child
    // count the bytes cannot hold, nesting past the decoder's limit.
    auto word = [](Bytes& b, size_t at, DWORD v) {
        for (int i = 0; i < 4; ++i)
            b[at + static_cast<size_t>(i)] = static_cast<plat::BYTE>(v >> (8 * i));
    };
    // The first child starts at 8: id, flags, has-name at 16.
    std::vector<Bytes> damaged(3, full);
    word(damaged[0], 16, 2);
    word(damaged[1], 16 + 4 + 2 + 4 - 4, 77);         // has-name 1, "x", then the syntax
    word(damaged[2], 16 + 4 + 2 + 4 + 5, 0x7FFFFFFF); // the first child's count
    Bytes nested = {0, 0, 0, 0, 1, 0, 0, 0};
    for (int d = 0; d < 300; ++d)
        for (DWORD v : {DWORD{1}, DWORD{2}, DWORD{0}, DWORD{0}, DWORD{1}})
            for (int i = 0; i < 4; ++i)
                nested.push_back(static_cast<plat::BYTE>(v >> (8 * i)));
    damaged.push_back(nested);
    for (size_t i = 0; i < damaged.size(); ++i) {
        const Read whole = ReadWith(damaged[i], false), byNodes = ReadWith(damaged[i], true);
        EXPECT_EQ(whole.result, byNodes.result) << i;
        EXPECT_NE(whole.result, RecordRead::ok) << i;
        EXPECT_EQ(whole.tree, byNodes.tree) << i;
    }
}

} // namespace

namespace {

// Object records one after another as a load reads them, each result with
// the tree read: through the archive value by value, or from memory in
// large pieces.
std::vector<std::string> ReadRecords(const Bytes& b, bool fromMemory) {
    plat::CMemFile file(b.data(), static_cast<plat::UINT>(b.size()));
    plat::CArchive ar(&file, plat::CArchive::load);
    std::vector<std::string> out;
    std::unique_ptr<RecordInput> input(fromMemory ? new RecordInput(ar, 0) : nullptr);
    for (;;) {
        int result = 1;
        std::string tree;
        if (input != nullptr) {
            CProperty* root = nullptr;
            result = input->ReadObject(root, nullptr, nullptr);
            if (root != nullptr)
                tree = mapstest::DescribeTree(root);
            delete root;
        } else {
            DWORD id = 0, count = 0;
            ar >> id;
            if (!ar.IsOk()) {
                result = 0;
            } else if (id == 0xFFFFFFFF) {
                result = 3;
            } else if (ar >> count, !ar.IsOk()) {
                result = -1;
            } else if (count == 0) {
                result = 2;
            } else if (count > ArchiveBytesLeft(ar) / kMinPropertyRecord) {
                result = -2;
            } else {
                CProperty root;
                root.SetId(id);
                root.SetFlags(2);
                const RecordRead r = ReadObjectRecordChildren(ar, &root, count);
                result = r == RecordRead::ok ? 1 : r == RecordRead::endOfData ? -2 : -3;
                if (result == 1)
                    tree = mapstest::DescribeTree(&root);
            }
        }
        out.push_back(std::to_string(result) + " " + tree);
        if (result != 1)
            return out;
    }
}

} // namespace

// Records read from memory end as those read through the archive: at every
// cut, on damage, with texts in the wide form, and across the pieces a load
// takes from the file (records longer than a piece too).
TEST(RecordCodec, RecordsFromMemoryReadAsFromTheArchive) {
    CProperty small;
    small.SetId(0x30004);
    Add(&small, 1, "x")->SetValue(PROP_SYNTAX_OCTETS, std::string(300, 'y').c_str());
    Add(Add(&small, 2, ""), 3)->SetValue(PROP_SYNTAX_IPADDR, 1, 2, 3, 4);
    Add(&small, 4)->SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{-1});
    const Bytes one = Stored([&](plat::CArchive& ar) { return WriteObjectRecord(ar, &small); });
    Bytes two = one;
    two.insert(two.end(), one.begin(), one.end());
    for (size_t n = 0; n <= two.size(); ++n) {
        const Bytes cut(two.begin(), two.begin() + static_cast<long>(n));
        EXPECT_EQ(ReadRecords(cut, true), ReadRecords(cut, false)) << n;
    }
    // A name in the wide form (marker 0xFF 0xFFFE, then the length in
    // units): read and converted; a second marker ends the data.
    auto wideName = [&](int markers) {
        Bytes b = {4, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
        for (int i = 0; i < markers; ++i)
            b.insert(b.end(), {0xFF, 0xFE, 0xFF});
        b.insert(b.end(), {2, 0xAC, 0x20, 'z', 0});
        b.insert(b.end(), {1, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0});
        return b;
    };
    for (int markers : {1, 2}) {
        const Bytes b = wideName(markers);
        EXPECT_EQ(ReadRecords(b, true), ReadRecords(b, false)) << markers;
    }
    EXPECT_NE(ReadRecords(wideName(1), true)[0].find("\xe2\x82\xac"), std::string::npos);
    // Damage as in the test above, in a record after a good one.
    Bytes damaged = one;
    damaged.insert(damaged.end(), one.begin(), one.end());
    damaged[one.size() + 16] = 2; // has-name 2
    EXPECT_EQ(ReadRecords(damaged, true), ReadRecords(damaged, false));
    EXPECT_EQ(ReadRecords(damaged, true).back().substr(0, 3), "-3 ");
    // Records of about 70 KB each, and one of 600 KB, across pieces; cut at
    // the pieces' edges and inside the last record.
    auto big = Sample();
    Bytes many;
    for (int i = 0; i < 6; ++i) {
        const Bytes r =
            Stored([&](plat::CArchive& ar) { return WriteObjectRecord(ar, big.get()); });
        many.insert(many.end(), r.begin(), r.end());
    }
    Add(big.get(), 14, "huge")->SetValue(PROP_SYNTAX_OCTETS, std::string(600000, 'h').c_str());
    const Bytes huge = Stored([&](plat::CArchive& ar) { return WriteObjectRecord(ar, big.get()); });
    many.insert(many.end(), huge.begin(), huge.end());
    many.insert(many.end(), one.begin(), one.end());
    const std::vector<std::string> whole = ReadRecords(many, false);
    ASSERT_EQ(whole.size(), 9u);
    EXPECT_EQ(ReadRecords(many, true), whole);
    {
        // A load inside a load (on the same thread) reads its own bytes.
        plat::CMemFile file(two.data(), static_cast<plat::UINT>(two.size()));
        plat::CArchive ar(&file, plat::CArchive::load);
        RecordInput outer(ar, 0);
        CProperty* tree = nullptr;
        ASSERT_EQ(outer.ReadObject(tree, nullptr, nullptr), 1);
        delete tree;
        EXPECT_EQ(ReadRecords(many, true), whole);
        ASSERT_EQ(outer.ReadObject(tree, nullptr, nullptr), 1);
        EXPECT_EQ(tree->GetId(), 0x30004u);
        delete tree;
        EXPECT_EQ(outer.ReadObject(tree, nullptr, nullptr), 0);
    }
    for (size_t n : {size_t{256 * 1024}, size_t{256 * 1024 + 1}, many.size() - one.size() - 9,
                     many.size() - 1}) {
        const Bytes cut(many.begin(), many.begin() + static_cast<long>(n));
        EXPECT_EQ(ReadRecords(cut, true), ReadRecords(cut, false)) << n;
    }
}
