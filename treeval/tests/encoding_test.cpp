/*
 * Checks the byte format that CProperty trees are encoded to and decoded from, both as framed
 * messages and as bare records on the two stream classes. Small wrappers turn a tree into a byte
 * vector and back, Builder assembles messages by hand for input the encoder would not produce, and
 * pinned byte literals fix the layout of both text forms. Decode answers 10 for a whole message, 1
 * when more bytes are needed and 0 for bad data, and reports the bytes behind the message in rest.
 * Seeded random trees then drive the round trips and the comparison of the memory statistics with
 * what a tree holds.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tree_fixture.h"

using plat::BYTE;
using plat::DWORD;
using plat::LONGLONG;
using Bytes = std::vector<BYTE>;

namespace {

// Copies the library's buffer into a vector and frees it, so callers own plain bytes. A refused
// encode comes back as an empty vector, which no valid message equals because a message has at
// least its 8 header bytes.
Bytes Encode(const CProperty* root, int wide) {
    BYTE* buf = nullptr;
    DWORD length = 0;
    if (!CProperty::Encode(root, buf, length, wide))
        return {};
    Bytes out(buf, buf + length);
    CProperty::FreeDescriptor(buf);
    return out;
}

int Decode(CProperty* root, const Bytes& b, DWORD& rest) {
    return CProperty::Decode(root, b.data(), static_cast<DWORD>(b.size()), rest, 0);
}

// The length is passed in because the data is full of zero bytes, and a length found by searching
// for the terminator would stop at the first of them.
Bytes FromLiteral(const char* s, size_t n) {
    return Bytes(s, s + n);
}
// sizeof sees the whole array, embedded zeros included, and the minus one drops the terminator the
// compiler adds. It needs a real literal or array: on a pointer it would measure the pointer.
#define LITERAL(s) FromLiteral(s, sizeof(s) - 1)

// Builds messages word by word for the malformed cases.
struct Builder {
    // The payload alone. Message puts the 8 header bytes in front of a copy, so this stays without
    // a header.
    Bytes b;
    Builder& u32(DWORD v) {
        // Words go out lowest byte first on any host: 0x10000 becomes 00 00 01 00.
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<BYTE>(v >> (8 * i)));
        return *this;
    }
    // Adds the characters without a count or terminator. A case writes the length word itself,
    // which lets it state a length that does not match the text.
    Builder& raw(const char* s) {
        b.insert(b.end(), s, s + strlen(s));
        return *this;
    }
    // A message around the payload built so far.
    Bytes Message(DWORD magic = PROP_MAGIC_NARROW) const {
        // The length word is taken from the payload really present, so the frame is complete even
        // when the records inside it are broken. Decode then has to judge the records instead of
        // asking for more bytes.
        Builder m;
        m.u32(magic).u32(static_cast<DWORD>(b.size()));
        m.b.insert(m.b.end(), b.begin(), b.end());
        return m.b;
    }
};

// The small tree whose two encodings are pinned below.
NodePtr GoldenTree() {
    // Two different bytes in the id show the word order in the pinned data: 0x0102 is stored as 02
    // 01 00 00.
    NodePtr root = MakeNode("tree", 0x0102);
    root->SetValue(3, DWORD{0xA1B2C3D4});
    // The name is one character, é, that takes two bytes in UTF-8 and one UTF-16 unit, so its
    // length word is 2 in the narrow form and 1 in the wide form.
    CProperty* c = AddChild(root.get(), "\xC3\xA9", 1);
    c->SetFlags(1);
    c->SetValue(7, u"日本");
    // A node without a name is written with name length 0 and no name bytes; its id follows at
    // once.
    c = AddChild(root.get(), nullptr, 2);
    c->SetFlags(0);
    const DWORD ids[] = {1, 3, 6};
    // The array ends with this function while the tree is encoded later, so the value has to hold
    // its own copy of the numbers, which the last argument asks for.
    c->SetValue(9, propOid{3, const_cast<DWORD*>(ids)}, 1);
    // A grandchild in front of further siblings pins the order of records: it must be written
    // before the node named b.
    AddChild(c, "x", 3);
    // A negative 64-bit value shows that all eight bytes are stored: FE followed by seven times
    // FF.
    AddChild(root.get(), "b", 4)->SetValue(2, LONGLONG{-2});
    // Each part of the address is stored as a full word, so these four bytes take 16 bytes in the
    // message.
    AddChild(root.get(), "ip", 5)->SetValue(8, BYTE{10}, BYTE{0}, BYTE{0}, BYTE{1});
    const BYTE bin[] = {0xDE, 0xAD};
    AddChild(root.get(), "bin", 6)->SetValue(6, bin, 2, 1);
    AddChild(root.get(), "on", 7)->SetValue(5, 1);
    return root;
}

// After the magic comes the payload length, 0x010F = 271. Each record holds the version word
// 0x10000, name length, name, id, flags, syntax, value and child count, and its children follow
// directly, depth first. The root takes 32 bytes: seven words and the four letters of its name.
const Bytes kGoldenNarrow = LITERAL("\x21\x43\x34\x12\x0F\x01\x00\x00\x00\x00\x01\x00\x04\x00\x00"
                                    "\x00\x74\x72\x65\x65\x02\x01\x00\x00"
                                    "\x02\x00\x00\x00\x03\x00\x00\x00\xD4\xC3\xB2\xA1\x06\x00\x00"
                                    "\x00\x00\x00\x01\x00\x02\x00\x00\x00"
                                    "\xC3\xA9\x01\x00\x00\x00\x01\x00\x00\x00\x07\x00\x00\x00\x06"
                                    "\x00\x00\x00\xE6\x97\xA5\xE6\x9C\xAC"
                                    "\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x02\x00\x00"
                                    "\x00\x00\x00\x00\x00\x09\x00\x00\x00"
                                    "\x03\x00\x00\x00\x01\x00\x00\x00\x03\x00\x00\x00\x06\x00\x00"
                                    "\x00\x01\x00\x00\x00\x00\x00\x01\x00"
                                    "\x01\x00\x00\x00\x78\x03\x00\x00\x00\x02\x00\x00\x00\x00\x00"
                                    "\x00\x00\x00\x00\x00\x00\x00\x00\x01"
                                    "\x00\x01\x00\x00\x00\x62\x04\x00\x00\x00\x02\x00\x00\x00\x02"
                                    "\x00\x00\x00\xFE\xFF\xFF\xFF\xFF\xFF"
                                    "\xFF\xFF\x00\x00\x00\x00\x00\x00\x01\x00\x02\x00\x00\x00\x69"
                                    "\x70\x05\x00\x00\x00\x02\x00\x00\x00"
                                    "\x08\x00\x00\x00\x0A\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
                                    "\x00\x01\x00\x00\x00\x00\x00\x00\x00"
                                    "\x00\x00\x01\x00\x03\x00\x00\x00\x62\x69\x6E\x06\x00\x00\x00"
                                    "\x02\x00\x00\x00\x06\x00\x00\x00\x02"
                                    "\x00\x00\x00\xDE\xAD\x00\x00\x00\x00\x00\x00\x01\x00\x02\x00"
                                    "\x00\x00\x6F\x6E\x07\x00\x00\x00\x02"
                                    "\x00\x00\x00\x05\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00");

// Names and texts are counted in 16-bit units here and stored with two bytes per unit. The payload
// length is 0x011A = 282, which is 11 more than in the narrow form: the names grow by 13 bytes,
// while the text 日本 shrinks from 6 bytes to 4.
const Bytes kGoldenWide = LITERAL("\x22\x43\x34\x12\x1A\x01\x00\x00\x00\x00\x01\x00\x04\x00\x00\x00"
                                  "\x74\x00\x72\x00\x65\x00\x65\x00"
                                  "\x02\x01\x00\x00\x02\x00\x00\x00\x03\x00\x00\x00\xD4\xC3\xB2\xA1"
                                  "\x06\x00\x00\x00\x00\x00\x01\x00"
                                  "\x01\x00\x00\x00\xE9\x00\x01\x00\x00\x00\x01\x00\x00\x00\x07\x00"
                                  "\x00\x00\x02\x00\x00\x00\xE5\x65"
                                  "\x2C\x67\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x02\x00"
                                  "\x00\x00\x00\x00\x00\x00\x09\x00"
                                  "\x00\x00\x03\x00\x00\x00\x01\x00\x00\x00\x03\x00\x00\x00\x06\x00"
                                  "\x00\x00\x01\x00\x00\x00\x00\x00"
                                  "\x01\x00\x01\x00\x00\x00\x78\x00\x03\x00\x00\x00\x02\x00\x00\x00"
                                  "\x00\x00\x00\x00\x00\x00\x00\x00"
                                  "\x00\x00\x01\x00\x01\x00\x00\x00\x62\x00\x04\x00\x00\x00\x02\x00"
                                  "\x00\x00\x02\x00\x00\x00\xFE\xFF"
                                  "\xFF\xFF\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\x01\x00\x02\x00"
                                  "\x00\x00\x69\x00\x70\x00\x05\x00"
                                  "\x00\x00\x02\x00\x00\x00\x08\x00\x00\x00\x0A\x00\x00\x00\x00\x00"
                                  "\x00\x00\x00\x00\x00\x00\x01\x00"
                                  "\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00\x03\x00\x00\x00\x62\x00"
                                  "\x69\x00\x6E\x00\x06\x00\x00\x00"
                                  "\x02\x00\x00\x00\x06\x00\x00\x00\x02\x00\x00\x00\xDE\xAD\x00\x00"
                                  "\x00\x00\x00\x00\x01\x00\x02\x00"
                                  "\x00\x00\x6F\x00\x6E\x00\x07\x00\x00\x00\x02\x00\x00\x00\x05\x00"
                                  "\x00\x00\x01\x00\x00\x00\x00\x00"
                                  "\x00\x00");

// A random tree with every syntax, names in several scripts and empty slots.
NodePtr RandomTree(unsigned seed, int nodes) {
    // The generator starts from the given seed, so a failure that reports its seed can be repeated
    // with the same build.
    std::mt19937 rng(seed);
    NodePtr root = MakeNode("root");
    // Nodes that may become parents. Empty slots are not entered, since the pointer is filled by
    // the second AddProperty before it is stored, so a drawn parent can be used without a null
    // check.
    std::vector<CProperty*> all{root.get()};
    const char* names[] = {
        "a", "name", "gr\xC3\xBCn", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80", ""};
    for (int i = 0; i < nodes; ++i) {
        // Any node made so far can be drawn, so the tree gets both broad and nested parts.
        CProperty* parent = all[rng() % all.size()];
        CProperty* n = nullptr;
        if (rng() % 10 == 0)
            parent->AddProperty(n, 0); // an empty slot
        parent->AddProperty(n, rng(), rng());
        // About a third of the nodes keep no name at all, which differs from the empty string that
        // is also in the list.
        if (rng() % 3)
            n->SetName(names[rng() % 6]);
        switch (rng() % 11) {
        case 0:
            n->SetValue(1, static_cast<int>(rng()));
            break;
        case 1:
            // A 32-bit draw shifted by 31 stays below 2 to the 63rd, so the value cannot overflow
            // the signed type but still reaches into its upper word: 3 becomes 0x180000000.
            n->SetValue(2, static_cast<LONGLONG>(rng()) << 31);
            break;
        case 2:
            n->SetValue(3, static_cast<DWORD>(rng()));
            break;
        case 3:
            // The unsigned type may lose its top bit in this shift without harm, and large draws
            // set bit 63, which the signed case above does not reach.
            n->SetValue(4, static_cast<plat::ULONGLONG>(rng()) << 33);
            break;
        case 4:
            n->SetValue(5, static_cast<int>(rng() % 2));
            break;
        case 5: {
            // Up to 39 equal bytes, possibly none. The vector dies at the end of this case, so the
            // value is set with 1 as its last argument to keep a copy.
            Bytes b(rng() % 40, static_cast<BYTE>(rng()));
            n->SetValue(6, b.data(), static_cast<DWORD>(b.size()), 1);
            break;
        }
        case 6:
            n->SetValue(7, names[rng() % 6]);
            break;
        case 7:
            n->SetValue(8, BYTE{1}, BYTE{2}, BYTE{3}, static_cast<BYTE>(rng()));
            break;
        case 8: {
            // The last number is drawn over the full 32 bits, so sub-identifiers that need all
            // four bytes occur as well.
            DWORD ids[] = {1, 3, 6, static_cast<DWORD>(rng())};
            n->SetValue(9, propOid{4, ids}, 1);
            break;
        }
        case 9:
            n->ClearValue();
            break;
        default:
            break; // a null value
        }
        all.push_back(n);
    }
    return root;
}

} // namespace

TEST(Encoding, SpecimenNodeEncodesAndDecodes) {
    NodePtr n = MakeNode("ab", 5);
    n->SetValue(1, 7);
    // The literal is broken before the name because a hex escape swallows following hex digits:
    // written in one piece, \x00ab would be a single escape and not a zero byte and two letters.
    const Bytes expect =
        LITERAL("\x21\x43\x34\x12\x1E\x00\x00\x00\x00\x00\x01\x00\x02\x00\x00\x00"
                "ab\x05\x00\x00\x00\x02\x00\x00\x00\x01\x00\x00\x00\x07\x00\x00\x00"
                "\x00\x00\x00\x00");
    // Checks the hand-written literal itself: 8 header bytes and a payload of 0x1E = 30, made of
    // seven words and the two letters of the name.
    ASSERT_EQ(expect.size(), 38u);
    EXPECT_EQ(Encode(n.get(), 0), expect);

    NodePtr back = MakeNode();
    // A start value other than the expected 0 shows that Decode really stores the remainder.
    DWORD rest = 99;
    ASSERT_EQ(Decode(back.get(), expect, rest), 10);
    EXPECT_EQ(rest, 0u);
    EXPECT_EQ(NameOf(back.get()), "ab");
    EXPECT_EQ(back->GetId(), 5u);
    EXPECT_EQ(back->GetFlags(), 2u);
    EXPECT_EQ(TextOf(back.get(), "%d"), "7");
    EXPECT_EQ(back->GetPropertyArraySize(), 0u);
}

TEST(Encoding, GoldenBytesOfBothForms) {
    NodePtr tree = GoldenTree();
    EXPECT_EQ(Encode(tree.get(), 0), kGoldenNarrow);
    EXPECT_EQ(Encode(tree.get(), 1), kGoldenWide);
    EXPECT_EQ(Encode(tree.get(), 2), kGoldenNarrow); // only 1 selects the wide form

    // Decoding the pinned bytes and encoding the result must give the same bytes again, so nothing
    // the format carries is lost on the way in.
    for (const Bytes* golden : {&kGoldenNarrow, &kGoldenWide}) {
        NodePtr back = MakeNode();
        DWORD rest = 1;
        ASSERT_EQ(Decode(back.get(), *golden, rest), 10);
        EXPECT_EQ(rest, 0u);
        // The address of the vector tells which form is being tested, so each message is written
        // back in the form it was read from.
        EXPECT_EQ(Encode(back.get(), golden == &kGoldenWide), *golden);
        CProperty* e = back->GetProperty(0);
        EXPECT_EQ(NameOf(e), "\xC3\xA9");
        // The text getter hands out a buffer that the caller has to release with FreeDescriptor,
        // as is done below.
        char16_t* text = nullptr;
        ASSERT_EQ(e->GetValue(7, text), 1);
        EXPECT_EQ(std::u16string(text), u"日本");
        CProperty::FreeDescriptor(text);
        // A decoded child must report the same critical section as the node it was read into;
        // otherwise parent and child would be guarded by different locks.
        EXPECT_EQ(back->GetProperty(1)->GetCriticalSection(), back->GetCriticalSection());
    }
}

TEST(Encoding, WideFormKeepsEveryUtf16CodeUnit) {
    NodePtr n = MakeNode();
    // A lone low surrogate, 0xDC00, stands between ordinary characters, and 0xD83D 0xDE00 form a
    // valid pair. UTF-8 has no encoding for a lone surrogate, so this round trip works in the wide
    // form alone.
    const char16_t odd[] = {u'a', 0xDC00, u'\u00e9', 0xD83D, 0xDE00, 0};
    n->SetName(odd);
    n->SetValue(7, odd);
    NodePtr back = MakeNode();
    DWORD rest = 0;
    ASSERT_EQ(Decode(back.get(), Encode(n.get(), 1), rest), 10);
    char16_t* name = nullptr;
    ASSERT_EQ(back->GetName(name), 1);
    EXPECT_EQ(std::u16string(name), odd);
    CProperty::FreeDescriptor(name);
    // The search includes the node it starts from and compares whole units, so the lone surrogate
    // has to match too.
    EXPECT_EQ(back->Find(odd), back.get());
}

// Names and texts are read in vectors: every length, ASCII or not, at the
// very end of the message or cut at a NUL inside it, reads back the same.
TEST(Encoding, TextsOfEveryLengthReadBackAtTheMessagesEnd) {
    // Every length up to 40 places the end of the text at each offset within a vector-sized block
    // and also after a few full blocks.
    for (size_t length = 0; length <= 40; ++length) {
        // With ü the last letter takes two bytes, so the text is one byte longer than length and
        // its final character is not ASCII. At length 0 both rounds use the empty text.
        for (const char* last : {"z", "\xC3\xBC"}) {
            std::string text(length, 'a');
            if (length)
                text.replace(length - 1, 1, last);
            for (int wide : {0, 1}) {
                NodePtr n = MakeNode(text.c_str());
                n->SetValue(7, text.c_str());
                // A record without a name leaves the root's name as it is.
                NodePtr back = MakeNode(length ? "a name longer than a node's own room" : "");
                DWORD rest = 0;
                Bytes b = Encode(n.get(), wide);
                ASSERT_EQ(Decode(back.get(), b, rest), 10) << length;
                // For a non-empty text this also shows that the long name given to the node
                // beforehand is replaced by a shorter one without leftovers.
                EXPECT_EQ(NameOf(back.get()), text) << length << " wide " << wide;
                EXPECT_EQ(TextOf(back.get()), text) << length << " wide " << wide;
            }
        }
        // A NUL inside a counted name ends it.
        for (size_t cut = 0; cut < length; cut += 7) {
            std::string name(length, 'b');
            name[cut] = '\0';
            Builder m;
            // The length word counts the bytes behind the NUL too. The reader must step over all
            // of them, or the four words that follow would be read from the middle of the name.
            m.u32(0x10000).u32(static_cast<DWORD>(length));
            m.b.insert(m.b.end(), name.begin(), name.end());
            m.u32(0).u32(0).u32(0).u32(0);
            NodePtr back = MakeNode();
            DWORD rest = 0;
            ASSERT_EQ(Decode(back.get(), m.Message(), rest), 10);
            // With length 10 the cuts are 0 and 7, so the name reads back as empty and as seven
            // letters. A cut at 0 checks a counted name that is nevertheless empty.
            EXPECT_EQ(NameOf(back.get()), std::string(cut, 'b'));
        }
    }
}

// A node's value is made inside the node and starts empty whatever that
// memory held before: an identifier without sub-identifiers frees nothing.
TEST(Encoding, AnEmptyIdentifierReadsIntoUsedMemory) {
    alignas(CProperty) unsigned char raw[sizeof(CProperty)];
    // Fills the memory with a non-zero pattern, so a pointer or length the constructor left unset
    // would hold 0xA5 bytes instead of a harmless-looking zero.
    memset(raw, 0xA5, sizeof raw);
    CProperty* n = ::new (static_cast<void*>(raw)) CProperty(nullptr);
    Builder m;
    // The words are version, name length, id, flags, syntax, number of sub-identifiers and number
    // of children. The zero count means that no numbers follow.
    m.u32(0x10000).u32(0).u32(0).u32(0).u32(PROP_SYNTAX_OID).u32(0).u32(0);
    DWORD rest = 0;
    EXPECT_EQ(Decode(n, m.Message(), rest), 10);
    EXPECT_EQ(n->GetValueSyntax(), PROP_SYNTAX_OID);
    // The object lives in a local array, so its destructor is called directly; delete would try to
    // return stack memory to the heap.
    n->~CProperty();
}

TEST(Encoding, NarrowTextLengthsCountBytes) {
    NodePtr n = MakeNode();
    n->SetValue(7, u"日本");
    Bytes b = Encode(n.get(), 0);
    // version, name length, id, flags, syntax: then the text's byte count.
    ASSERT_EQ(b.size(), 8u + 20 + 4 + 6 + 4);
    // The count word starts at byte 28: 8 header bytes and the five words before it. Two UTF-16
    // units became 6 bytes, and the reader depends on the byte count to find the child count
    // behind the text.
    EXPECT_EQ(b[28], 6);
    NodePtr back = MakeNode();
    DWORD rest = 0;
    ASSERT_EQ(Decode(back.get(), b, rest), 10);
    EXPECT_EQ(TextOf(back.get()), "\xE6\x97\xA5\xE6\x9C\xAC");
}

TEST(Encoding, DecodeOutcomesByTable) {
    NodePtr n = MakeNode("ab", 5);
    n->SetValue(1, 7);
    Bytes whole = Encode(n.get(), 0);
    Bytes plus5 = whole;
    // The copied piece is too short for another message, so Decode must stop after the first one
    // and report these 5 bytes as the rest.
    plus5.insert(plus5.end(), whole.begin(), whole.begin() + 5);
    Bytes short1(whole.begin(), whole.end() - 1);
    Bytes wrongMagic = whole;
    wrongMagic[0] = 0x20;
    // The four extra letters are inside the declared payload of 28 bytes. They belong to this
    // message and are skipped with it, so they do not appear in rest.
    Bytes trailing =
        Builder{}.u32(0x10000).u32(0).u32(1).u32(2).u32(0).u32(0).raw("tail").Message();

    struct Case {
        const char* what;
        Bytes bytes;
        int result;
        DWORD rest; // 12345: untouched
    } cases[] = {
        {"seven bytes", Bytes(whole.begin(), whole.begin() + 7), 1, 12345},
        {"no bytes", {}, 1, 12345},
        {"whole message and 5 of the next", plus5, 10, 5},
        {"payload one byte short", short1, 1, 12345},
        {"other magic", wrongMagic, 0, 12345},
        {"bytes after the root record in the payload", trailing, 10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodePtr root = MakeNode();
        // A value no case produces marks rest as untouched. Incomplete input and a wrong magic
        // must leave it alone.
        DWORD rest = 12345;
        EXPECT_EQ(Decode(root.get(), c.bytes, rest), c.result);
        EXPECT_EQ(rest, c.rest);
    }
    // The message is complete and valid here, so the null target is the one reason for the
    // refusal.
    DWORD rest = 0;
    EXPECT_EQ(CProperty::Decode(nullptr, whole.data(), static_cast<DWORD>(whole.size()), rest), 0);
}

TEST(Encoding, DecodeRefusesMalformedRecords) {
    // The start of a root record without a name: version, name length 0, id 0 and flags 2. The
    // next word a case adds is the syntax, and then the value and child count.
    auto head = [](DWORD version = 0x10000) { return Builder{}.u32(version).u32(0).u32(0).u32(2); };
    // The large counts are chosen so that a 32-bit product would wrap to something that fits:
    // 0x80000000 units times 2 gives 0, and 0x40000001 sub-identifiers times 4 gives 4, exactly
    // the bytes that follow. The three-unit wide name needs 6 bytes and finds 5.
    struct Case {
        const char* what;
        Bytes message;
    } cases[] = {
        {"version 0x10001", head(0x10001).u32(0).u32(0).Message()},
        {"name longer than the payload", Builder{}.u32(0x10000).u32(0xFFFFFFFF).Message()},
        {"wide name whose byte count overflows",
         Builder{}.u32(0x10000).u32(0x80000000).raw("ab").Message(PROP_MAGIC_WIDE)},
        {"wide name just past the payload",
         Builder{}.u32(0x10000).u32(3).raw("abcde").Message(PROP_MAGIC_WIDE)},
        {"binary longer than the payload", head().u32(6).u32(0xFFFFFFF0).u32(0).Message()},
        {"text longer than the payload", head().u32(7).u32(0x7FFFFFFF).u32(0).Message()},
        {"identifier of 1025", head().u32(9).u32(1025).u32(0).Message()},
        {"identifier count overflowing 32 bits", head().u32(9).u32(0x40000001).u32(1).Message()},
        {"child count the payload cannot hold", head().u32(0).u32(0xFFFFFFFF).Message()},
        {"second child missing",
         head().u32(0).u32(2).u32(0x10000).u32(0).u32(0).u32(0).u32(0).u32(0).Message()},
        {"record cut short", head().u32(1).Message()},
        {"value cut short", head().u32(2).u32(1).Message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NodePtr root = MakeNode();
        DWORD rest = 77;
        EXPECT_EQ(Decode(root.get(), c.message, rest), 0);
        EXPECT_EQ(rest, 0u); // rest is set before the payload is read
    }

    // Every shorter payload of a valid message is bad data.
    const Bytes& golden = kGoldenNarrow;
    // Runs over payload lengths 0 to 270 of the 271-byte golden payload. The full length is left
    // out because it decodes.
    for (size_t k = 0; k + 8 < golden.size(); ++k) {
        Builder cut;
        // Drops the old header; Message then writes one with the shortened length. With the old
        // length word the result would be 1, a request for more bytes, and the record reader would
        // not be tested.
        cut.b.assign(golden.begin() + 8, golden.begin() + 8 + static_cast<long>(k));
        NodePtr root = MakeNode();
        DWORD rest = 0;
        ASSERT_EQ(Decode(root.get(), cut.Message(), rest), 0) << k;
    }
}

TEST(Encoding, NestingIsBounded) {
    // The limit itself must pass and one level more must fail, which pins the boundary from both
    // sides.
    for (DWORD depth : {PROP_MAX_DECODE_DEPTH, PROP_MAX_DECODE_DEPTH + 1}) {
        NodePtr root = MakeNode();
        CProperty* n = root.get();
        // Each node becomes the parent of the next, so the deepest one lies exactly depth levels
        // below the root.
        for (DWORD i = 0; i < depth; ++i)
            n = AddChild(n, nullptr);
        Bytes b = Encode(root.get(), 0);
        NodePtr back = MakeNode();
        DWORD rest = 0;
        // Expecting 0 for the deeper tree also proves that it was encoded: an empty message would
        // have given 1 here.
        EXPECT_EQ(Decode(back.get(), b, rest), depth <= PROP_MAX_DECODE_DEPTH ? 10 : 0) << depth;
    }
}

TEST(Encoding, DecodeIsLenientWhereTheFormatSaysSo) {
    Bytes m = Builder{}
                  .u32(0x10000)
                  .u32(0)
                  .u32(0)
                  .u32(2)
                  .u32(0) // root: no value
                  .u32(4) // four children
                  .u32(0x10000)
                  .u32(0)
                  .u32(1)
                  .u32(2)
                  .u32(0x55) // unknown syntax
                  .u32(0)
                  .u32(0x10000)
                  .u32(0)
                  .u32(2)
                  .u32(2)
                  .u32(5)
                  .u32(7) // boolean 7
                  .u32(0)
                  .u32(0x10000)
                  .u32(0)
                  .u32(3)
                  .u32(2)
                  .u32(8) // ipaddr words
                  .u32(0x1FF)
                  .u32(2)
                  .u32(3)
                  .u32(0xFFFF04)
                  .u32(0)
                  .u32(0x10000)
                  .u32(0)
                  .u32(4)
                  .u32(2)
                  .u32(0x301) // syntax word high bits
                  .u32(9)
                  .u32(0)
                  .Message();
    NodePtr root = MakeNode();
    // Present before decoding, to show that reading into a node adds to its children and does not
    // replace them.
    CProperty* existing = AddChild(root.get(), "existing");
    DWORD rest = 0;
    ASSERT_EQ(Decode(root.get(), m, rest), 10);
    // The record says syntax 0, yet the node has a value afterwards: decoding creates a value
    // object even when it holds nothing.
    EXPECT_EQ(root->IsValueSet(), 1);
    EXPECT_EQ(root->GetValueSyntax(), 0);
    // The existing child and the four from the message.
    ASSERT_EQ(root->GetPropertyArraySize(), 5u);
    EXPECT_EQ(root->GetProperty(0), existing); // earlier children stay in front
    // The unknown syntax 0x55 is read as no value and takes no further bytes. The word behind it
    // is already the child count; reading it as data would shift all the records that follow.
    EXPECT_EQ(root->GetProperty(1)->GetValueSyntax(), 0);
    EXPECT_EQ(TextOf(root->GetProperty(2)), "True");
    // Each address word is reduced to its low byte: 0x1FF gives 255 and 0xFFFF04 gives 4.
    EXPECT_EQ(TextOf(root->GetProperty(3)), "255.2.3.4");
    // The syntax word 0x301 is read as 1 with its upper bits ignored, so the next word is the
    // integer 9.
    EXPECT_EQ(TextOf(root->GetProperty(4), "%d"), "9");

    // An identifier record without sub-identifiers reads as such and is
    // written back the same way.
    Bytes noIds = Builder{}.u32(0x10000).u32(0).u32(0).u32(2).u32(9).u32(0).u32(0).Message();
    NodePtr oid = MakeNode();
    ASSERT_EQ(Decode(oid.get(), noIds, rest), 10);
    EXPECT_EQ(oid->GetValueSyntax(), 9);
    EXPECT_EQ(TextOf(oid.get()), "<none>");
    EXPECT_EQ(Encode(oid.get(), 0), noIds);

    // Invalid UTF-8 in a narrow name becomes U+FFFD, never a failure.
    Bytes bad = Builder{}
                    .u32(0x10000)
                    .u32(2)
                    .raw("\xFF"
                         "a")
                    .u32(0)
                    .u32(2)
                    .u32(0)
                    .u32(0)
                    .Message();
    NodePtr n = MakeNode();
    ASSERT_EQ(Decode(n.get(), bad, rest), 10);
    // The byte FF turns into the three bytes of U+FFFD, and the letter after it is kept, so
    // reading goes on right behind the invalid byte.
    EXPECT_EQ(NameOf(n.get()), "\xEF\xBF\xBD"
                               "a");
}

// Narrow names and texts read exactly as the platform's converter reads
// the same bytes, well-formed or not, whatever mix of sequence lengths.
TEST(Encoding, NarrowTextsReadAsThePlatformConverts) {
    // No entry may contain a zero byte, since the lengths below are taken up to the terminator.
    const char* const kTexts[] = {
        "gr\xC3\xBC\xC3\x9F"
        "e 7",                                   // two-byte sequences
        "\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80x", // two, three and four bytes
        "\xD0\x9C\xD0\xB8\xD1\x80",              // Cyrillic
        "a\xC3",                                 // a lead byte at the end
        "\xC3"
        "a\xC3\xBC",                    // a lead byte before ASCII
        "\xC0\x80\xC1\xBF",             // overlong two-byte forms
        "\x80\xBF\xC3\xBC",             // continuation bytes alone
        "\xC3\xC3\xBC\xDF\xBF",         // a lead byte before a lead byte
        "\xE2\x82\xC3\xBC\xED\xA0\x80", // a cut three-byte form, a surrogate
        "long name \xC3\xA4\xC3\xB6\xC3\xBC \xC3\x84\xC3\x96\xC3\x9C and more \xC3\x9F",
    };
    for (const char* text : kTexts) {
        const std::string t(text);
        // A UTF-8 byte yields at most one UTF-16 unit, so as many units as bytes are enough room.
        // The converter returns the number it wrote, and the string is then cut to that.
        std::u16string want(t.size(), u'\0');
        want.resize(plat::Utf8ToUtf16(t.data(), t.size(), want.data()));
        Builder m;
        m.u32(0x10000).u32(static_cast<DWORD>(t.size())).raw(text);
        m.u32(0).u32(2).u32(PROP_SYNTAX_OCTETS).u32(static_cast<DWORD>(t.size())).raw(text);
        m.u32(0);
        NodePtr n = MakeNode();
        DWORD rest = 0;
        ASSERT_EQ(Decode(n.get(), m.Message(), rest), 10) << t;
        char16_t* name = nullptr;
        // Read as UTF-16 to compare with the converter's units directly; turning it back into
        // UTF-8 first could hide a difference.
        ASSERT_EQ(n->GetName(name), 1);
        EXPECT_EQ(std::u16string(name), want) << t;
        CProperty::FreeDescriptor(name);
        char16_t* value = nullptr;
        ASSERT_EQ(n->GetValue(PROP_SYNTAX_OCTETS, value), 1);
        EXPECT_EQ(std::u16string(value), want) << t;
        CProperty::FreeDescriptor(value);
    }
}

TEST(Encoding, ValuesAndSlotsRoundTrip) {
    NodePtr root = MakeNode();
    CProperty* a = AddChild(root.get(), "A");
    CProperty* hole = nullptr;
    // A null pointer together with 0 adds a slot that holds no node.
    root->AddProperty(hole, 0);
    AddChild(root.get(), "B")->SetValue(7, "");
    Bytes b = Encode(root.get(), 0);
    NodePtr back = MakeNode();
    DWORD rest = 0;
    ASSERT_EQ(Decode(back.get(), b, rest), 10);
    ASSERT_EQ(back->GetPropertyArraySize(), 2u); // the empty slot is left out
    EXPECT_EQ(NameOf(back->GetProperty(0)), "A");
    // The source node has no value but its decoded copy has one of syntax 0. The format stores the
    // same word for both, so this difference does not survive a round trip.
    EXPECT_EQ(a->IsValueSet(), 0);
    EXPECT_EQ(back->GetProperty(0)->IsValueSet(), 1);
    EXPECT_EQ(back->GetProperty(0)->GetValueSyntax(), 0);
    CProperty* empty = back->GetProperty(1);
    // An empty text stays a text with syntax 7 and is not turned into a missing value.
    EXPECT_EQ(empty->GetValueSyntax(), 7);
    EXPECT_EQ(TextOf(empty), "");

    for (unsigned seed = 1; seed <= 20; ++seed) {
        NodePtr tree = RandomTree(seed, 150);
        for (int wide : {0, 1}) {
            Bytes once = Encode(tree.get(), wide);
            NodePtr copy = MakeNode();
            ASSERT_EQ(Decode(copy.get(), once, rest), 10) << seed;
            // The bytes are compared and not the trees, because empty slots are dropped and
            // missing values become empty ones. The second encoding must still repeat the first.
            EXPECT_EQ(Encode(copy.get(), wide), once) << seed;
        }
    }
}

// What a tree holds, as its public calls tell it: the statistics' units.
struct Held {
    // Signed, so that a count that fell below its starting point shows up as a negative
    // difference.
    int64_t nodes = 0, values = 0, nameBytes = 0, dataBytes = 0;
};
// Adds the node and everything below it to h without clearing h first, so a caller that measures
// again must start from an empty Held.
void Tally(const CProperty* n, Held& h) {
    ++h.nodes;
    char16_t* name = nullptr;
    if (n->GetName(name)) {
        // Counts UTF-16 units and the terminator, two bytes each: the name "ab" is 6 bytes,
        // whichever form it was decoded from.
        h.nameBytes += 2 * (std::char_traits<char16_t>::length(name) + 1);
        CProperty::FreeDescriptor(name);
    }
    if (n->IsValueSet()) {
        ++h.values;
        BYTE* data = nullptr;
        DWORD length = 0;
        propOid oid{};
        char16_t* text = nullptr;
        // The getters for bytes, identifier and text are tried in turn, and the one that fits the
        // value adds its size. Numbers, addresses and empty values match none of them and count as
        // a value without data. The first two are called with 0, and nothing is released for them.
        if (n->GetValue(6, data, length, 0))
            h.dataBytes += length;
        else if (n->GetValue(9, oid, 0))
            h.dataBytes += int64_t{oid.len} * 4;
        else if (n->GetValue(7, text)) {
            h.dataBytes += 2 * (std::char_traits<char16_t>::length(text) + 1);
            CProperty::FreeDescriptor(text);
        }
    }
    // Empty slots return null and are passed over, as they hold no node to count.
    for (DWORD i = 0; i < n->GetPropertyArraySize(); ++i)
        if (const CProperty* c = n->GetProperty(i))
            Tally(c, h);
}
Held Since(const SPropertyMemInfo& before) {
    const SPropertyMemInfo now = MemInfo();
    // The first operand is widened before the subtraction, so the difference is taken in 64 bits
    // and cannot wrap around as an unsigned one would.
    return {int64_t{now.dwPropertyCount} - before.dwPropertyCount,
            int64_t{now.dwValueCount} - before.dwValueCount,
            int64_t{now.dwNameBytes} - before.dwNameBytes,
            int64_t{now.dwValueDataBytes} - before.dwValueDataBytes};
}
void ExpectHeld(const Held& got, const Held& want, const std::string& what) {
    EXPECT_EQ(got.nodes, want.nodes) << what;
    EXPECT_EQ(got.values, want.values) << what;
    EXPECT_EQ(got.nameBytes, want.nameBytes) << what;
    EXPECT_EQ(got.dataBytes, want.dataBytes) << what;
}

// The statistics count a decoded tree's nodes, values, names (short ones
// kept in the node and long ones in buffers) and value data as the tree's
// own calls tell them, and give all of it back when a subtree, the
// children or the whole tree go, also after a read that stopped half way.
TEST(Encoding, DecodedTreesAreCountedAsTheyHoldAndFreedToTheByte) {
    for (unsigned seed = 1; seed <= 8; ++seed) {
        // This tree lives until the end of the round, so its own share is in both readings of the
        // statistics and cancels out.
        NodePtr tree = RandomTree(seed, 120);
        // Long names too, past what a node keeps in itself.
        for (DWORD i = 0; i < tree->GetPropertyArraySize(); i += 2)
            if (CProperty* c = tree->GetProperty(i))
                c->SetName(("a longer name of node " + std::to_string(i)).c_str());
        for (int wide : {0, 1}) {
            const Bytes b = Encode(tree.get(), wide);
            const std::string what = "seed " + std::to_string(seed) + " wide " +
                                     std::to_string(wide);
            // Taken after the source tree is built and encoded and before the target node exists,
            // so the later differences describe the decoded tree alone.
            const SPropertyMemInfo before = MemInfo();
            {
                NodePtr back = MakeNode();
                DWORD rest = 0;
                ASSERT_EQ(Decode(back.get(), b, rest), 10) << what;
                Held want;
                Tally(back.get(), want);
                ExpectHeld(Since(before), want, what + " decoded");
                // At least two children are needed: one is deleted on its own next, and the rest
                // must still give ClearPropertyArray something to remove.
                ASSERT_GT(back->GetPropertyArraySize(), 1u);
                back->DeleteProperty(0);
                // Tally adds to what is there, so the old sums have to go before the smaller tree
                // is counted.
                want = {};
                Tally(back.get(), want);
                ExpectHeld(Since(before), want, what + " less its first subtree");
                back->ClearPropertyArray();
                want = {};
                Tally(back.get(), want);
                ExpectHeld(Since(before), want, what + " without children");
            }
            // Leaving the block has destroyed the decoded tree, so all four differences must be
            // back at zero.
            ExpectHeld(Since(before), {}, what + " destroyed");
            // Cut inside the tree: what was read is counted and freed.
            for (size_t cut : {b.size() / 3, b.size() / 2, b.size() - 5}) {
                Bytes part(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
                // Without this new length word the shortened message would just count as
                // incomplete, and Decode would return before creating any nodes. Patching it makes
                // the reader run into the cut.
                const DWORD n = static_cast<DWORD>(cut - 8); // the length word says the cut
                memcpy(part.data() + 4, &n, 4);
                {
                    NodePtr back = MakeNode();
                    DWORD rest = 0;
                    ASSERT_EQ(Decode(back.get(), part, rest), 0) << what << " cut " << cut;
                    // A failed read leaves the nodes it had already made in the target, so they
                    // are counted here and must go when the target does.
                    Held want;
                    Tally(back.get(), want);
                    ExpectHeld(Since(before), want, what + " cut read");
                }
                ExpectHeld(Since(before), {}, what + " cut read destroyed");
            }
        }
    }
}

TEST(Encoding, DecodeFedInPiecesOfEverySize) {
    for (const Bytes* golden : {&kGoldenNarrow, &kGoldenWide}) {
        // The extra bytes let a piece run past the end of the message, so the remainder is tested
        // with values above zero too.
        Bytes stream = *golden;
        stream.insert(stream.end(), golden->begin(), golden->begin() + 5); // start of the next
        for (size_t piece = 1; piece <= stream.size(); ++piece) {
            Bytes received;
            int result = 1;
            DWORD rest = 0;
            size_t at = 0;
            // Repeats the attempt on everything received so far until the message is complete. In
            // the narrow form, pieces of 100 give 100, 200 and then all 284 bytes; the message has
            // 279, so rest is 5.
            while (result == 1 && at < stream.size()) {
                size_t n = std::min(piece, stream.size() - at);
                received.insert(received.end(), stream.begin() + static_cast<long>(at),
                                stream.begin() + static_cast<long>(at + n));
                at += n;
                // Each attempt starts again at the first byte and therefore gets a fresh node.
                NodePtr root = MakeNode();
                result = Decode(root.get(), received, rest);
                if (result == 10) {
                    ASSERT_GE(received.size(), golden->size());
                    EXPECT_EQ(rest, received.size() - golden->size());
                    EXPECT_EQ(Encode(root.get(), golden == &kGoldenWide), *golden);
                } else {
                    ASSERT_EQ(result, 1) << piece << " " << received.size();
                    ASSERT_LT(received.size(), golden->size());
                    // An incomplete message must not leave children behind, or a caller that
                    // retries with the same node would collect them twice.
                    EXPECT_EQ(root->GetPropertyArraySize(), 0u);
                }
            }
            ASSERT_EQ(result, 10) << piece;
        }
    }
}

TEST(Encoding, EncodeRefusesWhatItCannotWrite) {
    NodePtr n = MakeNode();
    const BYTE bytes[] = {1, 2};
    // Set with 0 as the last argument, the bytes are not copied into the value, and a value of
    // that kind cannot be written. It sits in a child to show that the failure reaches the call on
    // the root.
    AddChild(n.get(), "borrowed")->SetValue(6, bytes, 2, 0);
    // An address that is compared but not used, so the check below can tell that a failed call
    // left the pointer alone. The length has its own marker, 5.
    BYTE* buf = reinterpret_cast<BYTE*>(1);
    DWORD length = 5;
    EXPECT_EQ(CProperty::Encode(n.get(), buf, length, 0), 0);
    EXPECT_EQ(buf, reinterpret_cast<BYTE*>(1));
    EXPECT_EQ(length, 5u);
    CMemStream s;
    EXPECT_EQ(*n >> s, 0);
    EXPECT_EQ(CProperty::Encode(nullptr, buf, length, 0), 0);
}

#ifndef TREEVAL_SANITIZED
// With too little memory for the message, Encode fails: it never hands out
// a shorter message as a success.
TEST(EncodingDeathTest, EncodeFailsWhenMemoryRunsOut) {
    // The fast style runs the statement in a forked child without starting the program again. The
    // limit on memory is set there and dies with the child.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The node keeps its own copy of a 48 MB payload, and the local vector is released before the
    // limit is set. The child exits with 0 only if Encode and the stream both fail and the buffer
    // pointer is still null; a limit that could not be set ends it with another code.
    EXPECT_EXIT(
        {
            NodePtr n = MakeNode("big");
            Bytes payload(48 << 20, 0x5A);
            n->SetValue(6, payload.data(), static_cast<DWORD>(payload.size()), 1);
            Bytes().swap(payload);
            if (const int failed = CapAddressSpace(16 << 20))
                exit(failed);
            BYTE* buf = nullptr;
            DWORD length = 0;
            int encoded = CProperty::Encode(n.get(), buf, length, 0);
            CMemStream s;
            int streamed = *n >> s;
            exit(encoded == 0 && buf == nullptr && streamed == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

template <class Stream> class StreamTest : public ::testing::Test {};
using StreamTypes = ::testing::Types<CMemStream, CWMemStream>;
// Runs each test below once for the narrow and once for the wide stream, so the two must agree on
// buffer sizes and limits.
TYPED_TEST_SUITE(StreamTest, StreamTypes);

TYPED_TEST(StreamTest, GrowsAndReadsWithinItsSize) {
    TypeParam s;
    BYTE ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(s.Write(ten, 10), 1);
    EXPECT_EQ(s.GetBufferSize(), 1024u);
    EXPECT_EQ(s.GetDataSize(), 10u);
    Bytes big(2000, 7);
    EXPECT_EQ(s.Write(big.data(), 2000), 1);
    // The 2000 bytes do not fit behind the first 10, so the buffer grows by the size of the write,
    // from 1024 to 3024, and not just to the 2010 bytes in use.
    EXPECT_EQ(s.GetBufferSize(), 3024u);

    TypeParam r;
    ASSERT_EQ(r.SetBufferSize(1024), 1);
    EXPECT_EQ(r.SetBufferSize(10), 1); // smaller: nothing changes
    EXPECT_EQ(r.GetBufferSize(), 1024u);
    BYTE out[4] = {9, 9, 9, 9};
    // The data size is also the position for the next read or write. From 1020, four bytes end
    // exactly at the buffer's end of 1024 and may be read.
    ASSERT_EQ(r.SetDataSize(1020), 1);
    EXPECT_EQ(r.Read(out, 4), 1);
    EXPECT_EQ(out[0], 0); // the grown buffer reads as zeros
    ASSERT_EQ(r.SetDataSize(1021), 1);
    // Four bytes from 1021 would end at 1025. The read is refused as a whole, and the position
    // stays where it was.
    EXPECT_EQ(r.Read(out, 4), 0);
    EXPECT_EQ(r.GetDataSize(), 1021u);
    // A position equal to the buffer size is refused, so the last one that can be set here is
    // 1023.
    EXPECT_EQ(r.SetDataSize(1024), 0);
    // The position is still 1021; added in 32 bits, the sum would wrap to 1020 and look as if it
    // were inside the buffer.
    EXPECT_EQ(r.Read(out, 0xFFFFFFFF), 0); // no wrap-around in the bounds check

    TypeParam w;
    EXPECT_EQ(w.SetBufferSize(0), 0);
    w << DWORD{0x01020304};
    // Reading and writing share one position, so without going back to the start the read would
    // begin behind the word just written.
    w.ResetDataPtr();
    DWORD word = 0;
    w >> word;
    EXPECT_EQ(word, 0x01020304u);
    w >> word; // past the data: zeros, then the end of the buffer
    EXPECT_EQ(word, 0u);
}

// A node's head (version, name, id, flags) is written in one run by Encode
// and field by field through a stream: both give the platform's UTF-8 of
// the name, whatever follows an ASCII run of any length.
TEST(Encoding, NamesEncodeAsThePlatformConvertsAtEveryPosition) {
    const std::u16string tails[] = {u"",           u"\u00e9",  u"\u20ac",
                                    u"\U0001F600", u"\xDC00x", std::u16string(1, char16_t(0xD83D))};
    for (size_t run = 0; run <= 20; ++run) {
        for (const std::u16string& tail : tails) {
            // The run of k moves the tail through positions 0 to 20, and the z shows that plain
            // letters are still written correctly after it. With 3 letters and the euro sign the
            // name takes 3 + 3 + 1 = 7 bytes.
            const std::u16string name = std::u16string(run, u'k') + tail + u"z";
            NodePtr n = MakeNode();
            ASSERT_EQ(n->SetName(name.c_str()), 1);
            n->SetId(0x0A0B0C0D);
            n->SetFlags(0x11223344);
            const std::string utf8 = plat::Utf16ToUtf8(name);
            // The first 8 bytes only hold the place of the header, so both vectors have the same
            // length. The comparisons start behind them.
            Bytes want(8, 0);
            auto put = [&](DWORD v) {
                for (int i = 0; i < 4; ++i)
                    want.push_back(static_cast<BYTE>(v >> (8 * i)));
            };
            put(0x10000);
            put(static_cast<DWORD>(utf8.size()));
            want.insert(want.end(), utf8.begin(), utf8.end());
            put(0x0A0B0C0D);
            put(0x11223344);
            put(0); // no value
            put(0); // no children
            Bytes got = Encode(n.get(), 0);
            ASSERT_EQ(got.size(), want.size()) << run;
            EXPECT_TRUE(std::equal(want.begin() + 8, want.end(), got.begin() + 8)) << run;
            CMemStream stream;
            ASSERT_EQ(*n >> stream, 1);
            // A stream receives the bare record without magic and length, so its content matches
            // the message from byte 8 on.
            EXPECT_EQ(Bytes(stream.GetBufferPtr(), stream.GetBufferPtr() + stream.GetDataSize()),
                      Bytes(want.begin() + 8, want.end()))
                << run;
        }
    }
}

TEST(StreamOperators, NodeAndValueRecordsThroughStreams) {
    NodePtr tree = GoldenTree();
    CMemStream narrow;
    // With a node or value on the left, >> writes it to the stream and << reads it from there.
    // With the stream on the left, << writes and >> reads.
    ASSERT_EQ(*tree >> narrow, 1);
    narrow << "tail";
    // The text adds exactly its 4 letters, with no length word and no terminator, so taking 4 off
    // the size leaves the tree's record.
    EXPECT_EQ(Bytes(narrow.GetBufferPtr(), narrow.GetBufferPtr() + narrow.GetDataSize() - 4),
              Bytes(kGoldenNarrow.begin() + 8, kGoldenNarrow.end()));
    narrow.ResetDataPtr();
    NodePtr back = MakeNode();
    ASSERT_EQ(*back << narrow, 1);
    // Reading stops right behind the record at 271 and leaves the four letters unread, so several
    // items can follow each other in one stream.
    EXPECT_EQ(narrow.GetDataSize(), kGoldenNarrow.size() - 8);
    EXPECT_EQ(Encode(back.get(), 0), kGoldenNarrow);

    CWMemStream wide;
    ASSERT_EQ(*tree >> wide, 1);
    wide << u"\u00e9";
    // The wide stream stores the single character as one two-byte unit, without a terminator: 282
    // + 2 = 284.
    EXPECT_EQ(wide.GetDataSize(), kGoldenWide.size() - 8 + 2);
    wide.ResetDataPtr();
    NodePtr wback = MakeNode();
    ASSERT_EQ(*wback << wide, 1);
    EXPECT_EQ(Encode(wback.get(), 1), kGoldenWide);

    CValue v, r;
    v.Set(7, u"日本");
    CMemStream vs;
    ASSERT_EQ(v >> vs, 1);
    // A value on its own is its syntax word, the byte count and the 6 bytes of UTF-8, 14 in all.
    EXPECT_EQ(vs.GetDataSize(), 4u + 4 + 6);
    vs.ResetDataPtr();
    // Gives the target an integer first, to show that reading replaces a value of another syntax.
    r.Set(1, 1);
    ASSERT_EQ(r << vs, 1);
    EXPECT_EQ(r.GetSyntax(), 7);

    CMemStream bad;
    // The version word differs in its lowest bit from the accepted 0x10000, and the node must
    // refuse the record because of it.
    bad << DWORD{0x10001};
    bad.ResetDataPtr();
    NodePtr refused = MakeNode();
    EXPECT_EQ(*refused << bad, 0);
    CMemStream empty;
    EXPECT_EQ(r << empty, 0);
}
