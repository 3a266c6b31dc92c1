// Two threads on one tree whose nodes share one lock; run under
// ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "tree_fixture.h"

using plat::BYTE;
using plat::DWORD;

namespace {

// Under the root's lock the root's value always equals its child count.
void CheckInvariant(const CProperty* root) {
    int value = -1;
    root->GetValue(1, value);
    EXPECT_EQ(static_cast<DWORD>(value), root->GetPropertyArraySize());
}

} // namespace

TEST(TreeThreads, TwoThreadsShareOneTreeLock) {
    plat::CRITICAL_SECTION cs;
    plat::InitializeCriticalSection(&cs);
    {
        NodePtr root(new CProperty(&cs));
        root->SetName("root");
        root->SetValue(1, 0);
        constexpr int kRounds = 400;
        std::atomic<bool> done{false};

        std::thread writer([&] {
            for (int i = 0; i < kRounds; ++i) {
                ASSERT_EQ(CProperty::Lock(root.get()), 1);
                CProperty* child = AddChild(root.get(), "item", static_cast<DWORD>(i));
                child->SetValue(7, "payload");
                AddChild(child, "leaf")->SetValue(3, static_cast<DWORD>(i));
                child->Expand(1);
                if (root->GetPropertyArraySize() > 20)
                    root->DeleteProperty(0);
                root->SetValue(1, static_cast<int>(root->GetPropertyArraySize()));
                CProperty::UnLock(root.get());
                // Single calls need no outer lock: each takes the node's own.
                if (CProperty* first = root->GetProperty(0))
                    first->SetFlags(0x100, 0);
            }
            done = true;
        });

        int snapshots = 0;
        while (!done || snapshots < 10) {
            BYTE* buf = nullptr;
            DWORD length = 0;
            // Encode holds each node's lock while it walks below it, so a
            // tree that shares one lock is encoded as one snapshot.
            ASSERT_EQ(CProperty::Encode(root.get(), buf, length, snapshots % 2), 1);
            NodePtr copy = MakeNode();
            DWORD rest = 0;
            ASSERT_EQ(CProperty::Decode(copy.get(), buf, length, rest), 10);
            CProperty::FreeDescriptor(buf);
            CheckInvariant(copy.get());

            ASSERT_EQ(CProperty::Lock(root.get()), 1);
            CheckInvariant(root.get());
            CProperty::UnLock(root.get());

            NodePtr dup(root->Duplicate());
            CheckInvariant(dup.get());
            root->Find("leaf");
            root->GetVisibleCount();
            ++snapshots;
        }
        writer.join();
        EXPECT_EQ(root->GetPropertyArraySize(), 20u);
    }
    plat::DeleteCriticalSection(&cs);
}

TEST(TreeThreads, CheckSignatureLockAgainstDestruction) {
    std::atomic<CProperty*> published{nullptr};
    std::atomic<bool> done{false};
    std::atomic<int> held{0};
    std::thread destroyer([&] {
        for (DWORD i = 1; i <= 2000; ++i) {
            CProperty* n = new CProperty;
            n->SetId(i);
            published.store(n);
            // The first node stays until the checker has held it, so that a
            // check that never holds cannot pass on a busy machine.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (i == 1 && held.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::yield();
            std::this_thread::yield();
            delete n; // the pointer stays published: the checker must cope
        }
        done = true;
    });
    while (!done) {
        CProperty* n = published.load();
        if (CProperty::CheckSignatureLock(n)) {
            // Alive and locked: it cannot go away until we let go. (It may
            // be a newer node at a freed one's address; it is still alive.)
            EXPECT_LE(n->GetId(), 2000u);
            EXPECT_EQ(CProperty::UnLock(n), 1);
            ++held;
        }
    }
    destroyer.join();
    EXPECT_FALSE(plat::IsCriticalSectionOwned(CProperty::GetCommonCriticalSection()));
    EXPECT_GT(held.load(), 0);
}

TEST(TreeThreads, ValueCopiesSerialiseOnTheValueSection) {
    CValue source;
    const DWORD ids[] = {1, 3, 6, 0};
    source.Set(9, propOid{4, const_cast<DWORD*>(ids)}, 1);
    std::thread bumper([&] {
        for (int i = 0; i < 2000; ++i)
            CValue::IncrementOid(&source);
    });
    DWORD last = 0;
    for (int i = 0; i < 2000; ++i) {
        CValue copy;
        ASSERT_EQ(copy.Set(&source), 1);
        propOid oid{};
        ASSERT_EQ(copy.Get(9, oid, 0), 1);
        EXPECT_GE(oid.ptr[3], last); // never torn, never going back
        last = oid.ptr[3];
    }
    bumper.join();
    propOid oid{};
    source.Get(9, oid, 0);
    EXPECT_EQ(oid.ptr[3], 2000u);
}

TEST(TreeThreads, StatisticsStayExactUnderConcurrency) {
    SPropertyMemInfo before = MemInfo();
    auto churn = [] {
        for (int i = 0; i < 300; ++i) {
            NodePtr n = MakeNode("churn");
            AddChild(n.get(), "c")->SetValue(7, "text");
        }
    };
    std::thread other(churn);
    churn();
    other.join();
    SPropertyMemInfo after = MemInfo();
    EXPECT_EQ(after.dwPropertyCount, before.dwPropertyCount);
    EXPECT_EQ(after.dwNameBytes, before.dwNameBytes);
    EXPECT_EQ(after.dwValueCount, before.dwValueCount);
    EXPECT_EQ(after.dwValueDataBytes, before.dwValueDataBytes);
}

// A node owned elsewhere (not auto-deleted) sits in a tree under another
// section, or under none with its owner's own mutex, as a plug-in's item in
// a map object does. Its owner changes it while the tree's thread hangs it
// in, counts, encodes and takes it out again under the tree's section only.
TEST(TreeThreads, AForeignChildChangesWhileItsParentLetsGo) {
    plat::CRITICAL_SECTION tree, own;
    plat::InitializeCriticalSection(&tree);
    plat::InitializeCriticalSection(&own);
    for (plat::CRITICAL_SECTION* section : {&own, static_cast<plat::CRITICAL_SECTION*>(nullptr)}) {
        NodePtr parent(new CProperty(&tree));
        AddChild(parent.get(), "sibling")->SetValue(1, 1);
        NodePtr item(new CProperty(section));
        item->SetAutoDelete(0);
        AddChild(item.get(), "leaf");
        std::mutex owner; // the owner's guard when the item has no section
        std::atomic<bool> done{false};
        std::thread changer([&] {
            for (int i = 0; !done.load(); ++i) {
                std::lock_guard<std::mutex> hold(owner);
                item->SetValue(7, (i & 1) ? "up" : "a longer status text");
                if (i % 3 == 0)
                    item->ClearValue();
                item->SetName((i & 1) ? "item" : "an item with a long name");
                if (section) {
                    item->SetFlags(i & 1 ? 0 : 2);
                    item->Expand(i & 1);
                }
            }
        });
        for (int round = 0; round < 300; ++round) {
            plat::CriticalSectionLock lock(&tree);
            CProperty* in = item.get();
            ASSERT_NE(parent->AddProperty(in, 0), PROP_NO_INDEX);
            if (section) { // what reads the item itself takes its section
                EXPECT_LE(parent->GetVisibleCount(), 3u);
                DWORD level = 0;
                EXPECT_NE(parent->GetVisible(0, level), nullptr);
                BYTE* buf = nullptr;
                DWORD length = 0;
                ASSERT_EQ(CProperty::Encode(parent.get(), buf, length, 0), 1);
                CProperty::FreeDescriptor(buf);
            }
            EXPECT_EQ(parent->DeleteProperty(1), 1); // not its to destroy
            item->SetAutoDelete(0);                  // as a map object does when it lets go
            EXPECT_EQ(CProperty::CheckSignature(item.get()), 1);
        }
        done = true;
        changer.join();
        EXPECT_EQ(parent->GetPropertyArraySize(), 1u);
    }
    plat::DeleteCriticalSection(&own);
    plat::DeleteCriticalSection(&tree);
}
