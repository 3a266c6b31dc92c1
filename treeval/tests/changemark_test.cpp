// A tree's change mark: every change to any node of the tree moves it,
// nothing that only reads does, and nodes moved between trees count for the
// tree they are in.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>
#include <vector>

#include "tree_fixture.h"

using plat::BYTE;
using plat::DWORD;
using plat::ULONGLONG;

namespace {

// root
//   a: id 1, int 5, name "a"
//   b: name "b"
//     g: text "x"
//   k: not deleted with its parent
struct Tree {
    NodePtr root = MakeNode();
    CProperty* a = nullptr;
    CProperty* b = nullptr;
    CProperty* g = nullptr;
    CProperty* k = nullptr;
    Tree() {
        root->AddProperty(a, 1);
        a->SetId(1);
        a->SetName("a");
        a->SetValue(PROP_SYNTAX_INT, 5);
        root->AddProperty(b, 1);
        b->SetName("b");
        b->AddProperty(g, 1);
        g->SetValue(PROP_SYNTAX_OCTETS, "x");
        root->AddProperty(k, 1);
        k->SetAutoDelete(0);
    }
    ~Tree() {
        // k outlives the root unless a case took it away.
        if (k != nullptr && root != nullptr) {
            root.reset();
            delete k;
        }
    }
    ULONGLONG Mark() const { return CProperty::GetChangeMark(root.get()); }
};

using Change = std::function<void(Tree&)>;

struct Case {
    const char* what;
    Change change;
};

} // namespace

TEST(ChangeMark, EveryKindOfChangeAnywhereInTheTreeMovesIt) {
    static const DWORD oid[] = {1, 3, 6};
    const Case cases[] = {
        {"id", [](Tree& t) { t.g->SetId(9); }},
        {"flags", [](Tree& t) { t.g->SetFlags(7); }},
        {"flags set/clear", [](Tree& t) { t.a->SetFlags(1, 2); }},
        {"read-only", [](Tree& t) { t.g->SetReadOnly(3); }},
        {"hidden", [](Tree& t) { t.g->SetHidden(3); }},
        {"auto-delete",
         [](Tree& t) {
             t.g->SetAutoDelete(0);
             t.g->SetAutoDelete(1);
         }},
        {"expand", [](Tree& t) { t.b->Expand(1); }},
        {"user word", [](Tree& t) { t.g->SetPropertyLong(2, 77); }},
        {"section",
         [](Tree& t) { t.g->SetCriticalSection(CProperty::GetCommonCriticalSection(), false); }},
        {"narrow name", [](Tree& t) { t.g->SetName("longer than fourteen units"); }},
        {"wide name", [](Tree& t) { t.g->SetName(u"g"); }},
        {"same name again", [](Tree& t) { t.a->SetName("a"); }},
        {"int", [](Tree& t) { t.g->SetValue(PROP_SYNTAX_INT, 1); }},
        {"same int again", [](Tree& t) { t.a->SetValue(PROP_SYNTAX_INT, 5); }},
        {"dword", [](Tree& t) { t.g->SetValue(PROP_SYNTAX_UINT32, DWORD{1}); }},
        {"int64", [](Tree& t) { t.g->SetValue(PROP_SYNTAX_INT64, plat::LONGLONG{1}); }},
        {"uint64", [](Tree& t) { t.g->SetValue(PROP_SYNTAX_UINT64, plat::ULONGLONG{1}); }},
        {"text", [](Tree& t) { t.g->SetValue(PROP_SYNTAX_OCTETS, "y"); }},
        {"wide text", [](Tree& t) { t.g->SetValue(PROP_SYNTAX_OCTETS, u"y"); }},
        {"bytes", [](Tree& t) { t.g->SetValue(PROP_SYNTAX_BINARY, "ab", 2, 1); }},
        {"identifier",
         [](Tree& t) {
             t.g->SetValue(PROP_SYNTAX_OID, propOid{3, const_cast<DWORD*>(oid)}, 1);
         }},
        {"address", [](Tree& t) { t.g->SetValue(PROP_SYNTAX_IPADDR, BYTE{1}, 2, 3, 4); }},
        {"value object",
         [](Tree& t) {
             CValue v;
             v.Set(PROP_SYNTAX_INT, 3);
             t.g->SetValue(&v);
         }},
        {"text form", [](Tree& t) { t.a->SetValueAsString(PROP_SYNTAX_INT, "12"); }},
        {"wide text form", [](Tree& t) { t.a->SetValueAsString(PROP_SYNTAX_INT, u"12"); }},
        {"clear value", [](Tree& t) { t.g->ClearValue(); }},
        {"value through its pointer",
         [](Tree& t) {
             CValue* v = nullptr;
             ASSERT_EQ(t.a->GetValue(v), 1);
             v->Set(PROP_SYNTAX_INT, 6);
         }},
        {"value emptied through its pointer",
         [](Tree& t) {
             CValue* v = nullptr;
             t.a->GetValue(v);
             v->Empty();
         }},
        {"control type through its pointer",
         [](Tree& t) {
             CValue* v = nullptr;
             t.a->GetValue(v);
             v->SetCtlType(2);
         }},
        {"value copied in through its pointer",
         [](Tree& t) {
             CValue* v = nullptr;
             t.a->GetValue(v);
             CValue w;
             w.Set(PROP_SYNTAX_OCTETS, "w");
             v->Set(&w);
         }},
        {"value text form through its pointer",
         [](Tree& t) {
             CValue* v = nullptr;
             t.a->GetValue(v);
             v->SetAsString(PROP_SYNTAX_INT, "8");
         }},
        {"value read from a stream through its pointer",
         [](Tree& t) {
             CMemStream s;
             CValue w;
             w.Set(PROP_SYNTAX_INT, 3);
             w >> s;
             s.ResetDataPtr();
             CValue* v = nullptr;
             t.a->GetValue(v);
             *v << s;
         }},
        {"identifier stepped through its pointer",
         [](Tree& t) {
             t.g->SetValue(PROP_SYNTAX_OID, propOid{3, const_cast<DWORD*>(oid)}, 1);
             CValue* v = nullptr;
             t.g->GetValue(v);
             const ULONGLONG m = t.Mark();
             ASSERT_EQ(CValue::IncrementOid(v), v);
             EXPECT_NE(t.Mark(), m);
         }},
        {"copy values in",
         [&](Tree& t) {
             NodePtr src = MakeNode();
             src->SetValue(PROP_SYNTAX_INT, 42);
             t.g->CopyValue(src.get(), 0);
         }},
        {"copy values below",
         [&](Tree& t) {
             NodePtr src = MakeNode();
             CProperty* c = nullptr;
             src->AddProperty(c, 1);
             c->SetValue(PROP_SYNTAX_OCTETS, "z");
             t.b->CopyValue(src.get(), 1);
         }},
        {"new child",
         [](Tree& t) {
             CProperty* c = nullptr;
             t.g->AddProperty(c, 1);
         }},
        {"new child with id",
         [](Tree& t) {
             CProperty* c = nullptr;
             t.g->AddProperty(c, 2, 3);
         }},
        {"child attached",
         [](Tree& t) {
             CProperty* c = new CProperty;
             t.g->AddProperty(c, 0);
         }},
        {"empty slot attached",
         [](Tree& t) {
             CProperty* c = nullptr;
             t.g->AddProperty(c, 0);
         }},
        {"child deleted", [](Tree& t) { t.b->DeleteProperty(0); }},
        {"children above an index", [](Tree& t) { t.root->DeleteAllPropertiesAboveIndex(1); }},
        {"all children", [](Tree& t) { t.b->ClearPropertyArray(); }},
        {"child replaced", [](Tree& t) { delete t.b->ReplaceProperty(new CProperty, 0); }},
        {"child moved",
         [](Tree& t) {
             CProperty* moved = t.root->ReplaceProperty(t.b, 0); // a, then b twice
             t.root->ReplaceProperty(moved, 1);
         }},
        {"decoded into",
         [](Tree& t) {
             NodePtr src = MakeNode();
             CProperty* c = nullptr;
             src->AddProperty(c, 1);
             plat::BYTE* bytes = nullptr;
             DWORD n = 0, rest = 0;
             ASSERT_EQ(CProperty::Encode(src.get(), bytes, n, 0), 1);
             CProperty::Decode(t.g, bytes, n, rest);
             CProperty::FreeDescriptor(bytes);
         }},
        {"read from a stream",
         [](Tree& t) {
             CMemStream s;
             NodePtr src = MakeNode();
             src->SetId(4);
             *src >> s;
             s.ResetDataPtr();
             *t.g << s;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree t;
        const ULONGLONG before = t.Mark();
        EXPECT_NE(before, 0u);
        c.change(t);
        EXPECT_NE(t.Mark(), before);
    }
}

TEST(ChangeMark, ReadingLeavesItAlone) {
    Tree t;
    const ULONGLONG before = t.Mark();
    plat::BYTE* bytes = nullptr;
    DWORD n = 0, level = 0;
    EXPECT_EQ(CProperty::Encode(t.root.get(), bytes, n, 1), 1);
    CProperty::FreeDescriptor(bytes);
    CMemStream s;
    *t.root >> s;
    char* text = nullptr;
    t.a->GetValueAsString(text);
    CProperty::FreeDescriptor(text);
    t.a->GetName(text);
    CProperty::FreeDescriptor(text);
    int v = 0;
    t.a->GetValue(PROP_SYNTAX_INT, v);
    t.root->Find("g");
    t.root->Find(u"");
    t.root->GetVisibleCount();
    t.root->GetVisible(0, level);
    t.root->IsExpandable();
    t.root->GetProperty(1);
    delete t.root->Duplicate();
    CProperty::CheckSignatureLock(t.g);
    CProperty::UnLock(t.g);
    // Refused changes change nothing either.
    EXPECT_EQ(t.a->SetValueAsString(PROP_SYNTAX_INT, "x"), 0);
    EXPECT_EQ(t.a->SetValue(PROP_SYNTAX_OCTETS, static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(t.Mark(), before);
}

TEST(ChangeMark, NodesCountForTheTreeTheyAreInAfterAMove) {
    Tree t;
    // A tree attached below another is part of it: its own root has no
    // mark of its own, its changes move the other tree's mark.
    NodePtr other = MakeNode();
    CProperty* inner = nullptr;
    other->AddProperty(inner, 1);
    const ULONGLONG otherFirst = CProperty::GetChangeMark(other.get());
    other->SetAutoDelete(0);
    CProperty* attached = other.get();
    ULONGLONG m = t.Mark();
    t.g->AddProperty(attached, 0);
    EXPECT_NE(t.Mark(), m);
    EXPECT_EQ(CProperty::GetChangeMark(other.get()), 0u);
    m = t.Mark();
    inner->SetId(5);
    EXPECT_NE(t.Mark(), m);

    // Taken out again it is a tree of its own, with a mark it never had.
    m = t.Mark();
    t.g->DeleteProperty(0);
    EXPECT_NE(t.Mark(), m);
    const ULONGLONG alone = CProperty::GetChangeMark(other.get());
    EXPECT_NE(alone, 0u);
    EXPECT_GT(alone, otherFirst);
    m = t.Mark();
    inner->SetId(6);
    EXPECT_EQ(t.Mark(), m);
    EXPECT_NE(CProperty::GetChangeMark(other.get()), alone);

    // The survivor of a destroyed tree is a root of its own; its changes
    // reach no freed mark (the sanitizer build would see one).
    CProperty* k = t.k;
    t.root.reset();
    t.k = nullptr;
    const ULONGLONG kFirst = CProperty::GetChangeMark(k);
    EXPECT_NE(kFirst, 0u);
    k->SetId(3);
    EXPECT_NE(CProperty::GetChangeMark(k), kFirst);
    delete k;

    // A copy is a tree apart from its source.
    Tree u;
    NodePtr copy(u.root->Duplicate());
    m = u.Mark();
    const ULONGLONG c = CProperty::GetChangeMark(copy.get());
    copy->GetProperty(1)->GetProperty(0)->SetId(8);
    EXPECT_EQ(u.Mark(), m);
    EXPECT_NE(CProperty::GetChangeMark(copy.get()), c);
    u.g->SetId(8);
    EXPECT_NE(u.Mark(), m);
}

TEST(ChangeMark, ANodeInTwoTreesMovesBoth) {
    Tree t, u;
    CProperty* k = t.k;
    CProperty* kk = k;
    CProperty* grand = nullptr;
    k->AddProperty(grand, 1);
    u.b->AddProperty(kk, 0); // k is in both trees now (and stays t's to delete)
    const ULONGLONG mt = t.Mark(), mu = u.Mark();
    grand->SetValue(PROP_SYNTAX_INT, 1);
    EXPECT_NE(t.Mark(), mt);
    EXPECT_NE(u.Mark(), mu);
    // The same node twice in one tree: a change reaches the tree's mark
    // after either place is taken away.
    Tree w;
    CProperty* a = w.a;
    a->SetAutoDelete(0);
    w.b->AddProperty(a, 0);
    w.b->DeleteProperty(1);
    const ULONGLONG mw = w.Mark();
    a->SetId(2);
    EXPECT_NE(w.Mark(), mw);
    a->SetAutoDelete(1);
    // Still in the first tree after leaving the second.
    u.b->DeleteProperty(1);
    const ULONGLONG m2 = t.Mark();
    grand->SetId(2);
    EXPECT_NE(t.Mark(), m2);
}

TEST(ChangeMark, IsSeenAcrossThreadsWhileSubtreesMove) {
    // Nodes under sections of their own change on other threads while their
    // subtree is attached and detached; every mark read afterwards is sane
    // and the sanitizer builds see no race on the marks.
    plat::CRITICAL_SECTION cs1, cs2;
    plat::InitializeCriticalSection(&cs1);
    plat::InitializeCriticalSection(&cs2);
    {
        NodePtr root(new CProperty(&cs1));
        NodePtr sub(new CProperty(&cs2));
        sub->SetAutoDelete(0);
        std::vector<CProperty*> leaves(4);
        for (CProperty*& l : leaves)
            sub->AddProperty(l, 1);
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int w = 0; w < 2; ++w)
            writers.emplace_back([&, w] {
                for (int i = 0; !stop.load(); ++i)
                    leaves[static_cast<size_t>(i + w) % leaves.size()]->SetId(
                        static_cast<DWORD>(i));
            });
        std::set<ULONGLONG> seen;
        for (int i = 0; i < 2000; ++i) {
            CProperty* s = sub.get();
            root->AddProperty(s, 0);
            EXPECT_EQ(CProperty::GetChangeMark(sub.get()), 0u);
            root->DeleteProperty(0);
            const ULONGLONG m = CProperty::GetChangeMark(sub.get());
            EXPECT_NE(m, 0u);
            seen.insert(m);
        }
        stop = true;
        for (std::thread& t : writers)
            t.join();
        EXPECT_EQ(seen.size(), 2000u); // each detach starts a mark never seen
        const ULONGLONG m = CProperty::GetChangeMark(sub.get());
        leaves[0]->SetId(1);
        EXPECT_NE(CProperty::GetChangeMark(sub.get()), m);
    }
    plat::DeleteCriticalSection(&cs1);
    plat::DeleteCriticalSection(&cs2);
}

TEST(ChangeMark, AnEqualMarkMeansTheTreeAsReadIsStillCurrent) {
    // A reader takes the mark, then reads a node another thread keeps
    // changing; whenever the mark read afterwards is still the same, what it
    // read must still be the node's value. A change counted only when the
    // mark was read before it must never slip between the two reads.
    plat::CRITICAL_SECTION cs;
    plat::InitializeCriticalSection(&cs);
    {
        NodePtr root(new CProperty(&cs));
        CProperty* leaf = nullptr;
        root->AddProperty(leaf, 1);
        std::atomic<bool> stop{false};
        std::atomic<DWORD> written{0};
        std::thread writer([&] {
            for (DWORD i = 1; !stop.load(std::memory_order_relaxed); ++i) {
                leaf->SetId(i);
                written.store(i, std::memory_order_relaxed);
            }
        });
        while (written.load() < 1000)
            std::this_thread::yield();
        int unchanged = 0;
        for (int i = 0; i < 100000; ++i) {
            const ULONGLONG before = CProperty::GetChangeMark(root.get());
            const DWORD first = leaf->GetId();
            const DWORD second = leaf->GetId();
            if (CProperty::GetChangeMark(root.get()) == before) {
                ++unchanged;
                EXPECT_EQ(first, second) << "a change went uncounted";
            }
        }
        stop = true;
        writer.join();
    }
    plat::DeleteCriticalSection(&cs);
}
