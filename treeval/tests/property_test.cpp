/*
 * Exercises trees of CProperty nodes and the CValue each may hold, mostly by comparing return
 * codes and read-back state with literal expectations. A tree is usually rooted in a NodePtr and
 * grown with AddChild or AddProperty, and the parent frees its auto-delete children when it goes.
 * Lookup, copying, locking and text transfer are then tried on such trees, often with an empty
 * slot placed among the children. The memory statistics and the common critical section are shared
 * by the whole process, so the statistics tests take a baseline first and compare differences.
 * Steps within a test build on each other and cannot be reordered freely.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <memory>

#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tree_fixture.h"
#include "treeval/children.h"
#include "treeval/text.h"

using plat::DWORD;
using plat::DWORD_PTR;

TEST(PropertyNode, NewNodeHasTheDocumentedDefaults) {
    NodePtr n = MakeNode();
    // A new node starts with one reference, so AddRef gives 2 and the matching Release gives 1
    // without freeing it.
    EXPECT_EQ(n->AddRef(), 2);
    EXPECT_EQ(n->Release(), 1);
    EXPECT_EQ(n->GetFlags(), 2u);
    EXPECT_EQ(n->GetId(), 0u);
    EXPECT_EQ(NameOf(n.get()), "<none>");
    EXPECT_EQ(n->IsValueSet(), 0);
    EXPECT_EQ(n->GetValueSyntax(), 0);
    EXPECT_EQ(n->GetPropertyArraySize(), 0u);
    EXPECT_EQ(n->IsAutoDelete(), 1);
    EXPECT_EQ(n->IsExpanded(), 0);
    EXPECT_EQ(n->GetReadOnly(), 0u);
    EXPECT_EQ(n->GetHidden(), 0u);
    // Starts at 99 so that the zero below must have been written by the getter.
    DWORD_PTR word = 99;
    EXPECT_EQ(n->GetPropertyLong(1, word), 1);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(n->GetCriticalSection(), CProperty::GetCommonCriticalSection());
    EXPECT_EQ(n->IsMultithreadProtected(), 1);
    EXPECT_EQ(CProperty::IsUnicode(), 1);

    // Constructed with a null lock, unlike MakeNode's node, which uses the common critical
    // section.
    CProperty bare(nullptr);
    EXPECT_EQ(bare.IsMultithreadProtected(), 0);
    EXPECT_EQ(bare.SetId(7), 1); // an unguarded node works without a lock
    EXPECT_EQ(bare.GetId(), 7u);
}

// A refused call must report 0 and also leave both the node and the caller's output variable as
// they were.
TEST(PropertyNode, RefusedArgumentsChangeNothing) {
    NodePtr n = MakeNode();
    // Runs the same checks on both setter and getter pairs through member pointers, so a further
    // property of this kind needs only a new row.
    struct Case {
        const char* what;
        int (CProperty::*set)(DWORD);
        DWORD (CProperty::*get)() const;
    } cases[] = {{"read-only", &CProperty::SetReadOnly, &CProperty::GetReadOnly},
                 {"hidden", &CProperty::SetHidden, &CProperty::GetHidden}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ((n.get()->*c.set)(128), 1);
        EXPECT_EQ((n.get()->*c.get)(), 128u);
        // 129 is just past the accepted 128. The low 16 bits of 0x10000 are zero, so a setter that
        // cut its argument to 16 bits would take it for a valid 0.
        EXPECT_EQ((n.get()->*c.set)(129), 0);
        EXPECT_EQ((n.get()->*c.set)(0x10000), 0);
        EXPECT_EQ((n.get()->*c.get)(), 128u);
    }
    DWORD_PTR word = 42;
    // User words are numbered 1 and 2, so 0 and 3 probe either side of the range. The 42 in word
    // must survive the refused read.
    EXPECT_EQ(n->SetPropertyLong(0, 1), 0);
    EXPECT_EQ(n->SetPropertyLong(3, 1), 0);
    EXPECT_EQ(n->GetPropertyLong(3, word), 0);
    EXPECT_EQ(word, 42u);
    // A node without children cannot be expanded.
    EXPECT_EQ(n->Expand(1), 0);
    EXPECT_EQ(n->IsExpanded(), 0);
    EXPECT_EQ(n->DeleteProperty(0), 0);
    EXPECT_EQ(n->GetProperty(0), nullptr);
    EXPECT_EQ(n->ReplaceProperty(nullptr, 0), nullptr);
    SPropertyMemInfo info{};
    // The caller states the structure size before the call. 40 is less than the 44 that a filled
    // structure reports, so the request is refused and the zeroed fields stay zero.
    info.dwSize = 40;
    EXPECT_EQ(CProperty::GetMemoryInfo(&info), 0);
    EXPECT_EQ(info.dwPropertyCount, 0u);
}

TEST(PropertyNode, FlagsExpandAndUserWords) {
    NodePtr n = MakeNode();
    n->SetFlags(0xF0);
    // The second argument names bits to clear and the first bits to set: 0xF0 without 0x30 is
    // 0xC0, and adding 0x3 gives 0xC3. The getter's argument is a mask, so 0xC3 seen through 3 is
    // 3.
    n->SetFlags(0x3, 0x30);
    EXPECT_EQ(n->GetFlags(), 0xC3u);
    EXPECT_EQ(n->GetFlags(3), 3u);

    // A child with flags 0 does not make its parent expandable, yet Expand accepts the call
    // because a child exists. Adding b, whose flags are left alone, turns IsExpandable on.
    AddChild(n.get(), "a")->SetFlags(0);
    EXPECT_EQ(n->IsExpandable(), 0);
    EXPECT_EQ(n->Expand(1), 1);
    EXPECT_EQ(n->IsExpanded(), 1);
    AddChild(n.get(), "b");
    EXPECT_EQ(n->IsExpandable(), 1);

    // The user words carry pointers on this platform.
    const DWORD_PTR pointer = reinterpret_cast<DWORD_PTR>(&n) | (DWORD_PTR{1} << 40);
    // Bit 40 is set in the test value, so storage that kept only 32 bits would read back something
    // else. w2 starts at 7 to prove that the untouched second word is really read as 0.
    DWORD_PTR w1 = 0, w2 = 7;
    EXPECT_EQ(n->SetPropertyLong(1, pointer), 1);
    EXPECT_EQ(n->GetPropertyLong(1, w1), 1);
    EXPECT_EQ(w1, pointer);
    EXPECT_EQ(n->GetPropertyLong(2, w2), 1);
    EXPECT_EQ(w2, 0u);
    // Zero is an ordinary value for a user word and must replace the stored pointer.
    EXPECT_EQ(n->SetPropertyLong(1, 0), 1);
    EXPECT_EQ(n->GetPropertyLong(1, w1), 1);
    EXPECT_EQ(w1, 0u);
}

TEST(PropertyNode, NamesConvertWithoutLoss) {
    NodePtr n = MakeNode();
    EXPECT_EQ(n->SetName(u"x"), 1);
    // GetName allocates the buffer it hands out and the caller returns it through FreeDescriptor,
    // which also nulls the pointer. That lets wide be used again further down.
    char16_t* wide = nullptr;
    ASSERT_EQ(n->GetName(wide), 1);
    EXPECT_EQ(wide[0], u'x');
    EXPECT_EQ(wide[1], 0);
    CProperty::FreeDescriptor(wide);
    EXPECT_EQ(wide, nullptr);

    // A UTF-8 name needs more bytes than it has UTF-16 code units; the
    // getter sizes its buffer from the converted text.
    const char* utf8 = "Gr\xC3\xBC\xC3\x9F"
                       "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80";
    // The text has 11 UTF-16 units but 19 UTF-8 bytes, so a buffer sized by units would be too
    // small. The literal is split before the e because a hex escape would otherwise absorb that
    // letter as another digit.
    EXPECT_EQ(n->SetName(utf8), 1);
    EXPECT_EQ(NameOf(n.get()), utf8);
    ASSERT_EQ(n->GetName(wide), 1);
    EXPECT_EQ(std::u16string(wide), u"Grüße 日本 😀");
    CProperty::FreeDescriptor(wide);

    // A null name is refused and the earlier name stays; it does not clear the name.
    EXPECT_EQ(n->SetName(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(NameOf(n.get()), utf8);
    void* none = nullptr;
    EXPECT_EQ(CProperty::FreeDescriptor(none), 0);
}

TEST(PropertyNode, ValuesThroughTheNode) {
    NodePtr n = MakeNode();
    // A refused set on a node without a value leaves it a null value.
    EXPECT_EQ(n->SetValue(3, 5), 0);
    // The refused set still counts as having set a value: IsValueSet is 1 while the syntax is 0,
    // the same state a null CValue leaves at the end of this test.
    EXPECT_EQ(n->IsValueSet(), 1);
    EXPECT_EQ(n->GetValueSyntax(), 0);
    // The argument's type has to suit the syntax number. Syntax 1 refuses the DWORD here although
    // other tests store a plain int under it.
    EXPECT_EQ(n->SetValue(7, "abc"), 1);
    EXPECT_EQ(n->SetValue(1, DWORD{5}), 0); // refused: keeps the text
    char* text = nullptr;
    ASSERT_EQ(n->GetValue(7, text), 1);
    EXPECT_STREQ(text, "abc");
    CProperty::FreeDescriptor(text);
    int i = 0;
    // Reading a text as an int is refused; the getter does not convert.
    EXPECT_EQ(n->GetValue(1, i), 0);

    // The string is parsed as hexadecimal, so %d shows 16, while the text without a format reads
    // 0x10.
    EXPECT_EQ(n->SetValueAsString(1, "0x10"), 1);
    EXPECT_EQ(TextOf(n.get(), "%d"), "16");
    EXPECT_EQ(TextOf(n.get()), "0x10");
    // This overload hands out the node's live value, not a copy, so the test does not free it.
    // Setting it back on the same node must not destroy the source before it is read.
    CValue* own = nullptr;
    ASSERT_EQ(n->GetValue(own), 1);
    EXPECT_EQ(own->GetSyntax(), 1);
    // A node given its own value keeps it.
    EXPECT_EQ(n->SetValue(own), 1);
    EXPECT_EQ(TextOf(n.get(), "%d"), "16");
    // The second call returns 0 because nothing is left to clear.
    EXPECT_EQ(n->ClearValue(), 1);
    EXPECT_EQ(n->ClearValue(), 0);
    EXPECT_EQ(TextOf(n.get()), "<none>");
    // A null value pointer returns 0 but still leaves a null value behind, so IsValueSet goes from
    // 0 to 1.
    EXPECT_EQ(n->SetValue(static_cast<const CValue*>(nullptr)), 0);
    EXPECT_EQ(n->IsValueSet(), 1);
    EXPECT_EQ(n->GetValueSyntax(), 0);
}

TEST(PropertyChildren, AutoDeleteDecidesWhoFreesAChild) {
    NodePtr root = MakeNode();
    CProperty* kept = new CProperty;
    // With auto-delete off, removing the node from its parent only empties the slot; the test
    // keeps ownership and deletes the node at the end.
    kept->SetAutoDelete(0);
    CProperty* slot = kept;
    EXPECT_EQ(root->AddProperty(slot, 0), 0u);
    EXPECT_EQ(slot, kept);
    EXPECT_EQ(root->DeleteProperty(0), 1);
    ASSERT_TRUE(CProperty::CheckSignature(kept));
    EXPECT_EQ(kept->SetName("still usable"), 1);

    // [auto-delete, not auto-delete, auto-delete]
    CProperty* a = AddChild(root.get(), "a");
    // AddProperty takes the pointer by reference and may write to it, so the call gets slot and
    // kept keeps its address whatever happens.
    root->AddProperty(slot = kept, 0);
    CProperty* c = AddChild(root.get(), "c");
    EXPECT_EQ(root->ClearPropertyArray(), 1);
    // a and c now dangle and are only compared by address. No node may be created between the
    // freeing and these checks, since it could land on the same address and look alive.
    EXPECT_FALSE(CProperty::CheckSignature(a));
    EXPECT_TRUE(CProperty::CheckSignature(kept));
    EXPECT_FALSE(CProperty::CheckSignature(c));
    EXPECT_EQ(root->GetPropertyArraySize(), 0u);

    // The destructor frees only the auto-delete children too.
    {
        NodePtr parent = MakeNode();
        parent->AddProperty(slot = kept, 0);
        a = AddChild(parent.get(), "a");
    }
    // The parent went out of scope with the block, so this sees the effect of its destructor and
    // not of an explicit clear.
    EXPECT_FALSE(CProperty::CheckSignature(a));
    EXPECT_TRUE(CProperty::CheckSignature(kept));
    delete kept;
}

TEST(PropertyChildren, SlotOperations) {
    NodePtr root = MakeNode();
    for (const char* name : {"a", "b", "c", "d"})
        AddChild(root.get(), name);
    // With 1 as the second argument the call makes the node itself and writes its address to the
    // pointer. With 0 it appends what the pointer holds, and a null pointer then becomes an empty
    // slot.
    CProperty* made = nullptr;
    EXPECT_EQ(root->AddProperty(made, 1, 77), 4u);
    EXPECT_EQ(made->GetFlags(), 1u);
    EXPECT_EQ(made->GetId(), 77u);
    // A node made by the call takes over its parent's lock, whereas a node handed in keeps its
    // own.
    EXPECT_EQ(made->GetCriticalSection(), root->GetCriticalSection());

    EXPECT_EQ(root->DeleteProperty(1), 1); // b goes, later slots move down
    EXPECT_EQ(NameOf(root->GetProperty(1)), "c");
    EXPECT_EQ(root->GetPropertyArraySize(), 4u);

    // The given index is the first one to go. With four slots, 4 removes nothing and still
    // succeeds, while 2 keeps slots 0 and 1, that is a and c.
    EXPECT_EQ(root->DeleteAllPropertiesAboveIndex(4), 1);
    EXPECT_EQ(root->GetPropertyArraySize(), 4u);
    EXPECT_EQ(root->DeleteAllPropertiesAboveIndex(2), 1);
    EXPECT_EQ(root->GetPropertyArraySize(), 2u);

    CProperty* fresh = new CProperty;
    // Slot 2 is out of range here, so nothing is stored and fresh still belongs to the test. The
    // next call stores it in slot 1 and passes ownership of the old node back, which is why old is
    // deleted by hand.
    EXPECT_EQ(root->ReplaceProperty(fresh, 2), nullptr);
    CProperty* old = root->ReplaceProperty(fresh, 1);
    EXPECT_EQ(NameOf(old), "c");
    EXPECT_EQ(root->GetProperty(1), fresh);
    delete old;
    // An empty slot holds no node to hand back.
    root->ReplaceProperty(nullptr, 1);
    // Slot 1 was emptied just before, so putting fresh back returns null even though the
    // replacement succeeds.
    EXPECT_EQ(root->ReplaceProperty(fresh, 1), nullptr);
    // The same node is appended while it already sits in slot 1, so the clearing below meets one
    // pointer twice and must still succeed and leave no slots.
    root->AddProperty(fresh, 0);

    EXPECT_EQ(root->DeleteAllPropertiesAboveIndex(0), 1);
    EXPECT_EQ(root->GetPropertyArraySize(), 0u);
}

TEST(PropertyChildren, PathLookup) {
    NodePtr root = MakeNode();
    CProperty* a = AddChild(root.get(), "a");
    AddChild(a, "a0");
    CProperty* a1 = AddChild(a, "a1");
    // The empty slot lands at index 2 of a, after a0 and a1, and throughHole relies on that
    // position.
    CProperty* hole = nullptr;
    a->AddProperty(hole, 0);

    // Each number picks a slot one level further down: {0, 1} is slot 0 of the root, then slot 1
    // of a. A length of 1 stops at a, and a length of 0 gives null, not the root.
    const DWORD good[] = {0, 1};
    const DWORD outOfRange[] = {0, 5};
    const DWORD throughHole[] = {0, 2, 0};
    EXPECT_EQ(root->GetProperty(good, 2), a1);
    EXPECT_EQ(root->GetProperty(good, 1), a);
    EXPECT_EQ(root->GetProperty(good, 0), nullptr);
    EXPECT_EQ(root->GetProperty(nullptr, 1), nullptr);
    EXPECT_EQ(root->GetProperty(outOfRange, 2), nullptr);
    EXPECT_EQ(root->GetProperty(throughHole, 3), nullptr);
}

TEST(PropertyFind, PreOrderCaseSensitiveSearch) {
    NodePtr root = MakeNode("root");
    CProperty* a = AddChild(root.get(), nullptr); // no name: searched below
    // Two nodes share this name. The search goes down into a before it reaches b, so this one must
    // win.
    CProperty* first = AddChild(a, "twin", 1);
    CProperty* hole = nullptr;
    root->AddProperty(hole, 0);
    CProperty* b = AddChild(root.get(), "ABC");
    AddChild(b, "twin", 2);
    CProperty* deep = AddChild(AddChild(b, "x"), "gr\xC3\xBCn");

    // The search includes the node it starts from, hence the root row. An empty name finds
    // nothing, even though an unnamed node is in the tree.
    struct Case {
        const char* name;
        const CProperty* expect;
    } cases[] = {{"root", root.get()}, {"twin", first},       {"ABC", b},          {"abc", nullptr},
                 {"", nullptr},        {"gr\xC3\xBCn", deep}, {"missing", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(root->Find(c.name), c.expect);
        std::u16string wide(c.name, c.name + strlen(c.name));
        if (c.expect != deep) { // the byte-wise widening is right only for ASCII
            EXPECT_EQ(root->Find(wide.c_str()), c.expect);
        }
    }
    EXPECT_EQ(root->Find(u"grün"), deep);
    EXPECT_EQ(root->Find(static_cast<const char*>(nullptr)), nullptr);
}

TEST(PropertyVisibleWalk, CountsAndIndexesTheExpandedRows) {
    // Root children: A (visible, expanded, two visible children), B (flags
    // 0, expanded, one child), C (visible, not expanded, one child).
    NodePtr root = MakeNode();
    CProperty* a = AddChild(root.get(), "A");
    CProperty* a0 = AddChild(a, "A0");
    CProperty* hole = nullptr;
    // The empty slot lies between A0 and A1, so the walk has to step over it without using up a
    // row number.
    a->AddProperty(hole, 0);
    CProperty* a1 = AddChild(a, "A1");
    a->Expand(1);
    CProperty* b = AddChild(root.get(), "B");
    AddChild(b, "B0");
    b->Expand(1);
    b->SetFlags(0);
    CProperty* c = AddChild(root.get(), "C");
    AddChild(c, "C0");

    // The rows are A, A0, A1 and C. B hides itself and its child although it is expanded, C0 is
    // under a collapsed node, and the root is not a row. The root was never expanded, yet its
    // children count.
    EXPECT_EQ(root->GetVisibleCount(), 4u);
    struct Case {
        DWORD index;
        const CProperty* node;
        DWORD level;
    } cases[] = {{0, a, 0}, {1, a0, 1}, {2, a1, 1}, {3, c, 0}, {4, nullptr, 0}, {100, nullptr, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.index);
        // The level is checked only for rows that exist; what the call leaves there for an index
        // past the end is not pinned down. Level 0 means a direct child of the root.
        DWORD level = 77;
        EXPECT_EQ(root->GetVisible(k.index, level), k.node);
        if (k.node) {
            EXPECT_EQ(level, k.level);
        }
    }
}

TEST(PropertyCopy, DuplicateIsADeepCopyOfEveryChild) {
    NodePtr src = MakeNode("src", 9);
    // Name, id, flags and value must reach the copy. Auto-delete off, the user word and the
    // expanded state are set here precisely because the copy must start with their defaults.
    src->SetFlags(0x105);
    src->SetValue(7, "text");
    src->SetAutoDelete(0);
    src->SetPropertyLong(1, 123);
    CProperty* a = AddChild(src.get(), "a", 1);
    a->SetValue(1, 5);
    src->Expand(1);
    CProperty* hole = nullptr;
    src->AddProperty(hole, 0);
    AddChild(src.get(), "after the empty slot", 2);
    // A lone surrogate survives the copy of the name.
    const char16_t odd[] = {u'x', 0xD800, 0};
    AddChild(src.get(), nullptr, 3)->SetName(odd);

    // The caller owns the duplicate, so it goes straight into a NodePtr.
    NodePtr copy(src->Duplicate());
    ASSERT_TRUE(copy);
    EXPECT_EQ(NameOf(copy.get()), "src");
    EXPECT_EQ(copy->GetId(), 9u);
    EXPECT_EQ(copy->GetFlags(), 0x105u);
    EXPECT_EQ(TextOf(copy.get()), "text");
    EXPECT_EQ(copy->IsAutoDelete(), 1);
    EXPECT_EQ(copy->IsExpanded(), 0);
    DWORD_PTR word = 1;
    copy->GetPropertyLong(1, word);
    EXPECT_EQ(word, 0u);
    EXPECT_EQ(copy->GetCriticalSection(), CProperty::GetCommonCriticalSection());
    // The source has four slots, one of them empty. The copy drops the empty one, so the children
    // after it move down: source slot 2 becomes copy slot 1.
    ASSERT_EQ(copy->GetPropertyArraySize(), 3u);
    EXPECT_NE(copy->GetProperty(0), a);
    EXPECT_EQ(TextOf(copy->GetProperty(0), "%d"), "5");
    EXPECT_EQ(NameOf(copy->GetProperty(1)), "after the empty slot");
    EXPECT_EQ(copy->GetProperty(2)->GetId(), 3u);
    // The lookup uses the wide name because a lone surrogate has no valid UTF-8 form, so a name
    // copied by way of UTF-8 would no longer match.
    EXPECT_EQ(copy->Find(odd), copy->GetProperty(2));
}

TEST(PropertyCopy, CopyValueFollowsMatchingSlots) {
    NodePtr src = MakeNode();
    src->SetValue(1, 1);
    AddChild(src.get(), "s0")->SetValue(1, 10);
    CProperty* hole = nullptr;
    src->AddProperty(hole, 0);
    AddChild(src.get(), "s2")->SetValue(7, "two");
    // The destination has only three children, so this fourth one has no partner to receive its
    // value.
    AddChild(src.get(), "s3")->SetValue(1, 30);

    NodePtr dst = MakeNode();
    CProperty* d0 = AddChild(dst.get(), "d0");
    CProperty* d1 = AddChild(dst.get(), "d1");
    d1->SetValue(1, -1);
    CProperty* d2 = AddChild(dst.get(), "d2");

    // With 0 only the node's own value is copied; with 1 the copy goes on to the children, paired
    // by slot number and not by name.
    EXPECT_EQ(dst->CopyValue(src.get(), 0), 1);
    EXPECT_EQ(TextOf(d0), "<none>");
    EXPECT_EQ(dst->CopyValue(src.get(), 1), 1);
    EXPECT_EQ(TextOf(dst.get(), "%d"), "1");
    EXPECT_EQ(TextOf(d0, "%d"), "10");
    EXPECT_EQ(TextOf(d1, "%d"), "-1"); // paired with the empty slot: untouched
    EXPECT_EQ(TextOf(d2), "two");      // copying goes on after the empty slot
    EXPECT_EQ(NameOf(d2), "d2");

    NodePtr empty = MakeNode();
    // Copying from a node without a value returns 0 but does not keep the old text: d2 drops "two"
    // and ends up holding a null value.
    EXPECT_EQ(d2->CopyValue(empty.get(), 1), 0);
    EXPECT_EQ(d2->IsValueSet(), 1);
    EXPECT_EQ(d2->GetValueSyntax(), 0);
}

TEST(PropertyLocking, LockPointersAndTheirChanges) {
    // The section must outlive the nodes that point to it. The inner block destroys the tree
    // before the section is deleted.
    plat::CRITICAL_SECTION mine;
    plat::InitializeCriticalSection(&mine);
    {
        NodePtr root = MakeNode();
        CProperty* a = AddChild(root.get(), "a");
        CProperty* aa = AddChild(a, "aa");
        CProperty* own = new CProperty(nullptr);
        CProperty* slot = own;
        root->AddProperty(slot, 0);
        EXPECT_EQ(own->GetCriticalSection(), nullptr); // appended nodes keep their lock
        CProperty* hole = nullptr;
        root->AddProperty(hole, 0);

        // With false only the root changes. With true the new section reaches every level,
        // including own, which had no lock, and the walk has to pass the empty slot.
        EXPECT_EQ(root->SetCriticalSection(&mine, false), 1);
        EXPECT_EQ(root->GetCriticalSection(), &mine);
        EXPECT_EQ(a->GetCriticalSection(), CProperty::GetCommonCriticalSection());
        EXPECT_EQ(root->SetCriticalSection(&mine, true), 1);
        EXPECT_EQ(aa->GetCriticalSection(), &mine);
        EXPECT_EQ(own->GetCriticalSection(), &mine);

        // CheckSignatureLock returns with the node's section held.
        ASSERT_EQ(CProperty::CheckSignatureLock(aa), 1);
        EXPECT_TRUE(plat::IsCriticalSectionOwned(&mine));
        // A critical section lets its owner enter again, so only another thread can show that it
        // is held. Starting at true means the false must come from the attempt itself.
        bool other = true;
        std::thread([&] { other = plat::TryEnterCriticalSection(&mine); }).join();
        EXPECT_FALSE(other);
        EXPECT_EQ(CProperty::UnLock(aa), 1);
        EXPECT_FALSE(plat::IsCriticalSectionOwned(&mine));
        EXPECT_EQ(CProperty::Lock(root.get()), 1);
        EXPECT_TRUE(plat::IsCriticalSectionOwned(&mine));
        EXPECT_EQ(CProperty::UnLock(root.get()), 1);
    }
    plat::DeleteCriticalSection(&mine);
}

TEST(PropertyLifetime, SignatureAnswersFromTheLiveSet) {
    CProperty* n = new CProperty;
    // The address is saved before the release, since the checks afterwards need only the number
    // and not the object.
    const CProperty* stale = AddressOf(n);
    EXPECT_EQ(CProperty::CheckSignature(n), 1);
    EXPECT_EQ(n->Release(), 0); // the last reference frees the node
    // The freed memory is never read: the answers come from the live set.
    EXPECT_EQ(CProperty::CheckSignature(stale), 0);
    EXPECT_EQ(CProperty::CheckSignatureLock(stale), 0);
    EXPECT_EQ(CProperty::Lock(stale), 0);
    EXPECT_EQ(CProperty::UnLock(stale), 0);
    // A refused lock call must not leave the common section held, because a caller that gets 0 has
    // no reason to unlock it.
    EXPECT_FALSE(plat::IsCriticalSectionOwned(CProperty::GetCommonCriticalSection()));
    EXPECT_EQ(CProperty::CheckSignature(nullptr), 0);

    CValue v;
    EXPECT_EQ(CValue::CheckSignature(&v), 1);
    // A node's address is not a value's, and the other way round.
    EXPECT_EQ(CValue::CheckSignature(reinterpret_cast<const CValue*>(stale)), 0);
    EXPECT_EQ(CProperty::CheckSignature(reinterpret_cast<const CProperty*>(&v)), 0);
}

// A text value copied into a fixed field is the UTF-8 text cut before the
// first character that does not fit whole.
TEST(PropertyText, CopyIntoAFieldCutsAtACharacterBoundary) {
    // want counts UTF-8 bytes without a terminator. For example "nonascii later " takes 15 bytes
    // and the é needs two more, so a field of 16 still receives 15.
    struct Case {
        const char* text;
        size_t size;
        long want; // bytes written
    } const cases[] = {
        {"short", 32, 5},
        {"exactly8", 8, 8},
        {"longer than the field", 6, 6},
        {"", 4, 0},
        {"ab\xc3\xa9", 3, 2},               // é would be cut in half
        {"ab\xc3\xa9", 4, 4},               // é fits
        {"\xe2\x82\xac\xe2\x82\xac", 5, 3}, // the second euro sign does not fit
        {"a\xf0\x9f\x98\x80z", 4, 1},       // nor the pair of surrogates
        {"a\xf0\x9f\x98\x80z", 6, 6},
        {"nonascii later \xc3\xa9", 15, 15},
        {"nonascii later \xc3\xa9", 16, 15},
        {"x", 0, 0},
    };
    for (const Case& c : cases) {
        NodePtr n = MakeNode();
        ASSERT_EQ(n->SetValue(PROP_SYNTAX_OCTETS, c.text), 1);
        char field[40];
        // The filler shows where writing stopped. The array is larger than any size in the table,
        // so the byte just after the text can be inspected in every row.
        memset(field, '#', sizeof field);
        EXPECT_EQ(TreevalCopyText(n.get(), field, c.size), c.want) << c.text << " in " << c.size;
        EXPECT_EQ(std::string(field, static_cast<size_t>(c.want)),
                  std::string(c.text, static_cast<size_t>(c.want)));
        EXPECT_EQ(field[c.want], '#') << "nothing written past the text";
    }
    char field[8];
    // Failure is -1, for a node without a value, a value that is not text, and a null node. This
    // keeps it apart from 0, which is a valid empty text.
    NodePtr none = MakeNode();
    EXPECT_EQ(TreevalCopyText(none.get(), field, sizeof field), -1);
    none->SetValue(PROP_SYNTAX_INT, 5);
    EXPECT_EQ(TreevalCopyText(none.get(), field, sizeof field), -1);
    EXPECT_EQ(TreevalCopyText(nullptr, field, sizeof field), -1);
}

// A text set from a fixed field is the field's bytes up to the first zero
// (or all of them), converted as the same text set whole would be; the
// field is never read past its size. Set one after the other over one
// value, as a replay does, so the reused buffers are covered too.
TEST(PropertyText, SetFromAFieldIsItsTextUpToTheFirstZero) {
    const std::string dashes(40, '-');
    // Rows with a zero inside pass an explicit length, since a string built from the literal alone
    // would stop at that zero. The mixed row is 2 + 1 + 2 bytes of text, the zero and xyz, 9 in
    // all.
    struct Case {
        std::string field;
    } const cases[] = {
        {std::string("Device is not responding") + std::string(168, '\0')},
        {dashes},                                        // no zero: the whole field
        {dashes.substr(0, 16)},                          // one whole block, no zero
        {std::string(8, '\0')},                          // empty text
        {""},                                            // a field of no bytes
        {std::string("\xc3\xa9t\xc3\xa9\0xyz", 9)},      // not ASCII before the zero
        {"0123456789abcdef\xe2\x82\xac then more text"}, // not ASCII in a later block
        {std::string("0123456789abc\xc3\xa9"
                     "dtail") +
         std::string(16, '\0')}, // zero a block on
        {std::string("ascii\0\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
                     18)}, // past it only
        {"\xff\xfe bad bytes \xc0\x80"},
        {"cut in half \xc3"},
        {"back to a short one"},
    };
    NodePtr n = MakeNode();
    NodePtr ref = MakeNode();
    // Taken before either node has a value, so the byte check in the loop can count both texts
    // from here.
    const DWORD base = MemInfo().dwValueDataBytes;
    ASSERT_EQ(n->SetValue(PROP_SYNTAX_OCTETS, "first"), 1);
    // Points at n's own value. The loop writes through this pointer and reads back through the
    // node, and the node's change mark must still notice.
    CValue* value = nullptr;
    ASSERT_EQ(n->GetValue(value), 1);
    for (const Case& c : cases) {
        // The field alone in a block of its own size: a read past it shows
        // under the address sanitizer.
        std::unique_ptr<char[]> field(new char[c.field.size() + 1]);
        memcpy(field.get(), c.field.data(), c.field.size());
        const std::string text(c.field.c_str()); // up to the first zero
        const plat::ULONGLONG mark = CProperty::GetChangeMark(n.get());
        ASSERT_EQ(TreevalSetText(value, field.get(), c.field.size()), 1);
        EXPECT_NE(CProperty::GetChangeMark(n.get()), mark) << "the change is counted";
        // ref receives the same text by the ordinary route and supplies the expected result, so
        // malformed bytes need no hand-written conversion here.
        ASSERT_EQ(ref->SetValue(PROP_SYNTAX_OCTETS, text.c_str()), 1);
        char16_t *got = nullptr, *want = nullptr;
        ASSERT_EQ(n->GetValue(PROP_SYNTAX_OCTETS, got), 1);
        ASSERT_EQ(ref->GetValue(PROP_SYNTAX_OCTETS, want), 1);
        const std::u16string wide(want);
        EXPECT_EQ(std::u16string(got), wide) << text;
        CProperty::FreeDescriptor(got);
        CProperty::FreeDescriptor(want);
        // Both nodes hold the text at two bytes per unit plus a terminator. For the 16 dashes that
        // is 2 * 2 * 17 = 68 bytes above the base.
        EXPECT_EQ(MemInfo().dwValueDataBytes, base + 2 * 2 * (wide.size() + 1)) << text;
    }
    EXPECT_EQ(TreevalSetText(nullptr, "x", 1), 0);
    EXPECT_EQ(TreevalSetText(value, nullptr, 1), 0);
}

// A text set over a text may take the old one's buffer: each text reads
// back whole, and the statistics count the bytes of the text held.
TEST(PropertyStatistics, TextsSetOverTextsReadBackAndCountTheirBytes) {
    const std::string big(300, 'b'); // beyond any pool buffer
    const char* const texts[] = {"abcdefgh",
                                 "abc",
                                 "",
                                 "abcdefghijklmnop",
                                 "\xc3\xa9t\xc3\xa9",
                                 big.c_str(),
                                 "short again",
                                 "abcdefghijklmnopqrstuvwxyz0123456789"};
    SPropertyMemInfo before = MemInfo();
    {
        NodePtr n = MakeNode();
        for (const char* t : texts) {
            ASSERT_EQ(n->SetValue(PROP_SYNTAX_OCTETS, t), 1) << t;
            char16_t* wide = nullptr;
            ASSERT_EQ(n->GetValue(PROP_SYNTAX_OCTETS, wide), 1);
            // Counted from the converted text because bytes and units differ outside ASCII: "été"
            // is 5 bytes in UTF-8 but 3 units, so 8 bytes are expected with the terminator.
            size_t units = 0;
            while (wide[units])
                ++units;
            CProperty::FreeDescriptor(wide);
            char* back = nullptr;
            ASSERT_EQ(n->GetValue(PROP_SYNTAX_OCTETS, back), 1);
            EXPECT_STREQ(back, t);
            CProperty::FreeDescriptor(back);
            // The count must follow the text and not the buffer. "abc" set over "abcdefgh" has to
            // show 8 bytes, even if it sits in the 18 the longer text needed.
            EXPECT_EQ(MemInfo().dwValueDataBytes, before.dwValueDataBytes + 2 * (units + 1)) << t;
        }
    }
    EXPECT_EQ(MemInfo().dwValueDataBytes, before.dwValueDataBytes);
}

TEST(PropertyStatistics, CountsFollowNodesNamesAndValues) {
    SPropertyMemInfo before = MemInfo();
    EXPECT_EQ(before.dwSize, 44u);
    {
        NodePtr n = MakeNode();
        SPropertyMemInfo one = MemInfo();
        EXPECT_EQ(one.dwPropertyCount, before.dwPropertyCount + 1);
        // One more node must add exactly the average size per node, which holds when the nodes are
        // all counted at the same size.
        EXPECT_EQ(one.dwPropertyBytes - before.dwPropertyBytes,
                  one.dwPropertyBytes / one.dwPropertyCount);
        n->SetName("abcd");
        // Four units and the terminator at two bytes each make 10; the node had no name before.
        EXPECT_EQ(MemInfo().dwNameBytes, before.dwNameBytes + 10);
        n->SetValue(7, u"xyz");
        SPropertyMemInfo valued = MemInfo();
        EXPECT_EQ(valued.dwValueCount, before.dwValueCount + 1);
        EXPECT_EQ(valued.dwValueDataBytes, before.dwValueDataBytes + 8);
        const DWORD ids[] = {1, 3, 6};
        // Three DWORDs take 12 bytes. They replace the 8 bytes of the text, so the total is 12
        // above the baseline and not 20.
        n->SetValue(9, propOid{3, const_cast<DWORD*>(ids)}, 1);
        EXPECT_EQ(MemInfo().dwValueDataBytes, before.dwValueDataBytes + 12);
        EXPECT_EQ(MemInfo().dwReserved[0], 0u);
        EXPECT_EQ(MemInfo().dwDescriptorCount, 0u);
    }
    SPropertyMemInfo after = MemInfo();
    EXPECT_EQ(after.dwPropertyCount, before.dwPropertyCount);
    EXPECT_EQ(after.dwNameBytes, before.dwNameBytes);
    EXPECT_EQ(after.dwValueCount, before.dwValueCount);
    EXPECT_EQ(after.dwValueDataBytes, before.dwValueDataBytes);
}

TEST(PropertyStatistics, RandomEditsReturnToTheBaseline) {
    SPropertyMemInfo before = MemInfo();
    // The fixed seed makes each run perform the same edits, so a failure can be repeated.
    std::mt19937 rng(7);
    {
        NodePtr root = MakeNode("root");
        // Holds the nodes that may be edited next. The root is never removed, since only children
        // are deleted, so the list cannot become empty and the modulo below is valid.
        std::vector<CProperty*> nodes{root.get()};
        for (int step = 0; step < 3000; ++step) {
            CProperty* n = nodes[rng() % nodes.size()];
            switch (rng() % 6) {
            case 0:
            case 1:
                nodes.push_back(AddChild(n, "child"));
                break;
            case 2:
                n->SetValue(7, "some text");
                break;
            case 3: {
                const DWORD ids[] = {1, 2, 3, 4};
                n->SetValue(9, propOid{4, const_cast<DWORD*>(ids)}, 1);
                break;
            }
            case 4:
                n->SetName(rng() % 2 ? "name" : "another name");
                break;
            default:
                if (n->GetPropertyArraySize() > 0) {
                    // Deleting the children takes their whole subtrees along, so entries at any
                    // depth may now dangle. The full list is filtered by signature before another
                    // node is made, as a new one might reuse a freed address.
                    n->DeleteAllPropertiesAboveIndex(0);
                    // Forget the nodes that just went.
                    std::vector<CProperty*> alive;
                    for (CProperty* p : nodes)
                        if (CProperty::CheckSignature(p))
                            alive.push_back(p);
                    nodes.swap(alive);
                }
            }
        }
        // The duplicate brings its own names and values. It ends with the block like the root, so
        // anything it failed to return would show in the totals below.
        NodePtr copy(root->Duplicate());
    }
    SPropertyMemInfo after = MemInfo();
    EXPECT_EQ(after.dwPropertyCount, before.dwPropertyCount);
    EXPECT_EQ(after.dwNameBytes, before.dwNameBytes);
    EXPECT_EQ(after.dwValueCount, before.dwValueCount);
    EXPECT_EQ(after.dwValueDataBytes, before.dwValueDataBytes);
}

#ifndef TREEVAL_SANITIZED
// When the child array cannot grow, nothing is appended; a node made for
// the call is freed and a caller's own node stays in the caller's hands.
TEST(PropertyChildrenDeathTest, FailedAppendLosesNothing) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // The body runs in a child process, so the address space cap does not affect the other tests,
    // and the result comes back as the exit code. Doubling 16 MiB of slots needs 32 MiB, far over
    // the 8 MiB passed to the cap. The expected node count is only two above the baseline, the
    // root and mine, because every slot holds the same node.
    EXPECT_EXIT(
        {
            const DWORD before = MemInfo().dwPropertyCount;
            NodePtr root = MakeNode();
            CProperty* mine = new CProperty;
            mine->SetAutoDelete(0);
            // 2^21 slots (16 MiB of pointers); the next append doubles them.
            for (int i = 0; i < (1 << 21); ++i) {
                // A fresh variable for each call, since AddProperty receives it by reference; mine
                // has to keep the address for the final check.
                CProperty* slot = mine;
                root->AddProperty(slot, 0);
            }
            if (const int failed = CapAddressSpace(8 << 20))
                exit(failed);
            CProperty* slot = mine;
            DWORD kept = root->AddProperty(slot, 0);
            CProperty* made = mine;
            DWORD fresh = root->AddProperty(made, 1);
            bool ok = kept == PROP_NO_INDEX && slot == mine && fresh == PROP_NO_INDEX &&
                      made == nullptr && root->GetPropertyArraySize() == (1u << 21) &&
                      MemInfo().dwPropertyCount == before + 2;
            root->ClearPropertyArray();
            ok = ok && CProperty::CheckSignature(mine);
            exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

TEST(PropertyChildren, SeveralChildrenInOneCall) {
    NodePtr root = MakeNode("root");
    CProperty* kids[3] = {AddChild(root.get(), "a"), AddChild(root.get(), "b"),
                          AddChild(root.get(), "c")};
    // Positions without a child must come back as null. In the row starting at 0xFFFFFFFF, adding
    // 1 in 32 bits gives 0, so a wrapped index would wrongly return the first child.
    struct Case {
        DWORD first, count;
        std::vector<CProperty*> want;
    } cases[] = {
        {0, 2, {kids[0], kids[1]}},
        {1, 4, {kids[1], kids[2], nullptr, nullptr}}, // past the last
        {3, 1, {nullptr}},
        {0xFFFFFFFF, 2, {nullptr, nullptr}}, // no wrap past the end
        {2, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "first " << c.first << " count " << c.count);
        // Filled with a non-null pointer so that a position the call failed to write would show
        // up. The return value is the parent's number of children, 3 in every row, whatever range
        // is asked for.
        std::vector<CProperty*> out(c.count, root.get());
        EXPECT_EQ(TreevalGetChildren(root.get(), c.first, c.count, out.data()), 3u);
        EXPECT_EQ(out, c.want);
    }
    // Without a parent the call returns 0 but still has to null the caller's array, so stale
    // pointers are not mistaken for children.
    CProperty* none[2] = {root.get(), root.get()};
    EXPECT_EQ(TreevalGetChildren(nullptr, 0, 2, none), 0u);
    EXPECT_EQ(none[0], nullptr);
    EXPECT_EQ(none[1], nullptr);
}
