// The liveness checks answered from the node and value pools: nodes freed on
// threads other than the ones that made them, checked from a third; addresses
// that are not where a node starts; the section a check hands to Lock. Run
// under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tree_fixture.h"
#include "treeval/blocks.h"

using plat::DWORD;

namespace {

struct Made {
    CProperty* node;
    CValue* value;
    const CProperty* nodeAddress;
    const CValue* valueAddress;
};

// Named nodes with an integer value, made on the calling thread.
std::vector<Made> MakeBatch(int count, int base) {
    std::vector<Made> out;
    out.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        CProperty* n = new CProperty;
        n->SetName(("node " + std::to_string(base + i)).c_str());
        n->SetValue(1, base + i);
        CValue* v = nullptr;
        n->GetValue(v);
        out.push_back(Made{n, v, AddressOf(n), AddressOf(v)});
    }
    return out;
}

} // namespace

TEST(TreePool, NodesFreedOnOtherThreadsWhileAThirdChecks) {
    constexpr int kPerMaker = 6000; // several spans of nodes per maker
    const SPropertyMemInfo before = MemInfo();
    std::vector<Made> made[2];
    {
        // Two makers, each on its own thread (so each fills its own pool).
        std::thread a([&] { made[0] = MakeBatch(kPerMaker, 0); });
        std::thread b([&] { made[1] = MakeBatch(kPerMaker, kPerMaker); });
        a.join();
        b.join();
    }
    // Odd nodes stay alive; even ones are freed, each batch by the thread
    // that did not make it, while the checker asks about all of them.
    std::atomic<int> freersDone{0};
    std::atomic<long> wrongLive{0};
    std::barrier start(3);
    auto freer = [&](const std::vector<Made>& batch) {
        start.arrive_and_wait();
        for (size_t i = 0; i < batch.size(); i += 2)
            delete batch[i].node;
        freersDone.fetch_add(1);
    };
    std::thread checker([&] {
        start.arrive_and_wait();
        bool last = false;
        while (!last) {
            last = freersDone.load() == 2;
            for (const auto& batch : made) {
                for (size_t i = 0; i < batch.size(); ++i) {
                    int node = CProperty::CheckSignature(batch[i].nodeAddress);
                    int value = CValue::CheckSignature(batch[i].valueAddress);
                    if (i % 2 == 1 && (node != 1 || value != 1))
                        wrongLive.fetch_add(1);
                    // Once the freers are done, every freed node answers 0.
                    if (last && i % 2 == 0) {
                        EXPECT_EQ(node + value, 0) << "freed node " << i;
                    }
                }
            }
        }
    });
    std::thread freeA([&] { freer(made[1]); });
    std::thread freeB([&] { freer(made[0]); });
    freeA.join();
    freeB.join();
    checker.join();
    EXPECT_EQ(wrongLive.load(), 0);

    // The live ones are whole, and lockable from yet another thread, which
    // then frees them: the makers' pools are idle and take those frees too.
    std::thread last([&] {
        for (auto& batch : made) {
            for (size_t i = 1; i < batch.size(); i += 2) {
                ASSERT_EQ(CProperty::CheckSignatureLock(batch[i].node), 1);
                int value = -1;
                batch[i].node->GetValue(1, value);
                EXPECT_EQ(NameOf(batch[i].node), "node " + std::to_string(value));
                CProperty::UnLock(batch[i].node);
                delete batch[i].node;
            }
        }
    });
    last.join();
    for (const auto& batch : made)
        for (const Made& m : batch)
            ASSERT_EQ(CProperty::CheckSignature(m.nodeAddress) +
                          CValue::CheckSignature(m.valueAddress),
                      0);
    const SPropertyMemInfo after = MemInfo();
    EXPECT_EQ(after.dwPropertyCount, before.dwPropertyCount);
    EXPECT_EQ(after.dwValueCount, before.dwValueCount);
    EXPECT_EQ(after.dwNameBytes, before.dwNameBytes);

    // The blocks are reused: a new batch on a new thread answers as live.
    std::vector<Made> again;
    std::thread remake([&] { again = MakeBatch(kPerMaker, 0); });
    remake.join();
    for (const Made& m : again) {
        EXPECT_EQ(CProperty::CheckSignature(m.node), 1);
        delete m.node;
    }
}

// The maker keeps making (and so takes back what the others freed into its
// pool) while two threads free what it made, as an event source and the
// event manager do.
TEST(TreePool, MakerReusesWhatOthersFreeMeanwhile) {
    constexpr int kEvents = 60000;
    const SPropertyMemInfo before = MemInfo();
    std::mutex mutex;
    std::deque<CProperty*> queue;
    std::atomic<bool> made{false};
    auto consume = [&] {
        for (;;) {
            CProperty* n = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!queue.empty()) {
                    n = queue.front();
                    queue.pop_front();
                }
            }
            if (n == nullptr) {
                if (made.load())
                    return;
                std::this_thread::yield();
                continue;
            }
            EXPECT_EQ(CProperty::CheckSignature(n), 1);
            delete n;
        }
    };
    std::thread a(consume), b(consume);
    for (int i = 0; i < kEvents; ++i) {
        NodePtr e = MakeNode("event", static_cast<DWORD>(i));
        AddChild(e.get(), "text")->SetValue(7, "Host is not responding");
        AddChild(e.get(), "code")->SetValue(3, static_cast<DWORD>(i));
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(e.release());
    }
    made = true;
    a.join();
    b.join();
    const SPropertyMemInfo after = MemInfo();
    EXPECT_EQ(after.dwPropertyCount, before.dwPropertyCount);
    EXPECT_EQ(after.dwValueDataBytes, before.dwValueDataBytes);
}

// Spans whose blocks all come back (from the maker and from another thread)
// are handed out again from their start, while spans with a block still out
// go on down their free lists: no block still in use may be handed out
// again, and the nodes kept keep their names and values.
TEST(TreePool, EmptiedSpansAreMadeAgainWithoutTouchingLiveBlocks) {
    constexpr int kNodes = 6000; // a dozen node spans
    std::vector<Made> made = MakeBatch(kNodes, 0);
    std::vector<Made> kept, gone;
    for (int i = 0; i < kNodes; ++i) {
        // Whole runs go (their spans empty); of the others every 7th node
        // stays, or one in 400 (a span with a block or two still out).
        const int run = (i / 1000) % 3;
        const bool stays = run == 0 ? i % 7 == 0 : run == 1 && i % 400 == 0;
        (stays ? kept : gone).push_back(made[static_cast<size_t>(i)]);
    }
    // Half of what goes is freed by another thread, half here.
    const size_t half = gone.size() / 2;
    std::thread([&] {
        for (size_t i = 0; i < half; ++i)
            delete gone[i].node;
    }).join();
    for (size_t i = half; i < gone.size(); ++i)
        delete gone[i].node;
    std::vector<Made> again = MakeBatch(kNodes, kNodes);
    std::vector<const void*> live;
    for (const Made& m : kept) {
        live.push_back(m.nodeAddress);
        live.push_back(m.valueAddress);
    }
    std::sort(live.begin(), live.end());
    for (const Made& m : again) {
        EXPECT_FALSE(std::binary_search(live.begin(), live.end(), m.nodeAddress));
        EXPECT_FALSE(std::binary_search(live.begin(), live.end(), m.valueAddress));
    }
    for (const Made& m : kept) {
        char* name = nullptr;
        ASSERT_TRUE(m.node->GetName(name));
        const int index = atoi(name + 5);
        EXPECT_EQ(std::string(name), "node " + std::to_string(index));
        CProperty::FreeDescriptor(name);
        int value = -1;
        EXPECT_TRUE(m.node->GetValue(1, value));
        EXPECT_EQ(value, index);
        delete m.node;
    }
    for (const Made& m : again)
        delete m.node;
}

// One thread frees what six others made, in runs taking turns, so that the
// blocks it hands back go to more owners than it keeps batches for, while a checker
// asks about every node. The makers then make as many again and get their
// own blocks back: every batch reached its owner, the last ones when the
// freer ended.
TEST(TreePool, FreesIntoManyPoolsComeBackToEachOwner) {
    constexpr int kMakers = 6, kPerMaker = 3000;
    const SPropertyMemInfo before = MemInfo();
    std::vector<Made> made[kMakers];
    std::vector<const CProperty*> again[kMakers];
    std::barrier madeAll(kMakers + 1), freedAll(kMakers + 1);
    std::vector<std::thread> makers;
    for (int m = 0; m < kMakers; ++m)
        makers.emplace_back([&, m] {
            made[m] = MakeBatch(kPerMaker, m * kPerMaker);
            madeAll.arrive_and_wait();
            freedAll.arrive_and_wait();
            for (const Made& x : MakeBatch(kPerMaker, m * kPerMaker)) {
                again[m].push_back(x.nodeAddress);
                EXPECT_EQ(CProperty::CheckSignature(x.node), 1);
                delete x.node;
            }
        });
    madeAll.arrive_and_wait();
    std::atomic<bool> freed{false};
    std::atomic<long> wrong{0};
    std::thread checker([&] {
        bool last = false;
        while (!last) {
            last = freed.load();
            for (const auto& batch : made)
                for (size_t i = 0; i < batch.size(); i += 7) {
                    // Asked while the blocks travel; dead for good once the
                    // freer has ended.
                    const int live = CProperty::CheckSignature(batch[i].nodeAddress);
                    if (last && live != 0)
                        wrong.fetch_add(1);
                }
        }
    });
    std::thread([&] {
        for (size_t run = 0; run < kPerMaker; run += 500)
            for (int m = 0; m < kMakers; ++m)
                for (size_t i = run; i < run + 500; ++i)
                    delete made[m][i].node;
    }).join();
    freed = true;
    checker.join();
    EXPECT_EQ(wrong.load(), 0);
    freedAll.arrive_and_wait();
    for (std::thread& t : makers)
        t.join();
    for (int m = 0; m < kMakers; ++m) {
        std::vector<const CProperty*> first;
        for (const Made& x : made[m])
            first.push_back(x.nodeAddress);
        std::sort(first.begin(), first.end());
        size_t reused = 0;
        for (const CProperty* p : again[m])
            reused += std::binary_search(first.begin(), first.end(), p) ? 1 : 0;
        EXPECT_GT(reused, static_cast<size_t>(kPerMaker) * 98 / 100)
            << "maker " << m << " got " << reused << " of its blocks back";
    }
    const SPropertyMemInfo after = MemInfo();
    EXPECT_EQ(after.dwPropertyCount, before.dwPropertyCount);
    EXPECT_EQ(after.dwNameBytes, before.dwNameBytes);
    EXPECT_EQ(after.dwValueDataBytes, before.dwValueDataBytes);
}

TEST(TreePool, OnlyWhereAnObjectStartsIsLive) {
    NodePtr n = MakeNode("name");
    n->SetValue(1, 5);
    CValue* v = nullptr;
    ASSERT_EQ(n->GetValue(v), 1);
    auto* bytes = reinterpret_cast<const char*>(n.get());
    char16_t* name = nullptr;
    ASSERT_EQ(n->GetName(name), 1);
    CProperty local(nullptr);
    const struct {
        const void* p;
        int node;
        int value;
    } cases[] = {
        {n.get(), 1, 0},
        {v, 0, 1},
        {&local, 1, 0}, // not from the pool: the live set answers
        {bytes + 8, 0, 0},
        {bytes - 8, 0, 0},
        {bytes + sizeof(CProperty), 0, 0},
        {reinterpret_cast<const char*>(v) + 4, 0, 0},
        {name, 0, 0},
        {reinterpret_cast<const void*>(uintptr_t{1} << 50), 0, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CProperty::CheckSignature(static_cast<const CProperty*>(c.p)), c.node) << c.p;
        EXPECT_EQ(CValue::CheckSignature(static_cast<const CValue*>(c.p)), c.value) << c.p;
    }
    CProperty::FreeDescriptor(name);
}

// A node's value lives inside the node: its liveness follows the value, not
// only the node, whether the node came from the pool or not.
TEST(TreePool, AValueInsideItsNodeIsLiveWhileSet) {
    NodePtr pooled = MakeNode("pooled");
    CProperty local(nullptr);
    for (CProperty* n : {pooled.get(), &local}) {
        const SPropertyMemInfo before = MemInfo();
        EXPECT_EQ(n->SetValue(7, "text"), 1);
        CValue* v = nullptr;
        ASSERT_EQ(n->GetValue(v), 1);
        EXPECT_EQ(CValue::CheckSignature(v), 1);
        EXPECT_EQ(MemInfo().dwValueCount, before.dwValueCount + 1);
        // Given its own value, the node keeps it; another value replaces it.
        EXPECT_EQ(n->SetValue(v), 1);
        EXPECT_EQ(TextOf(n), "text");
        {
            CValue other;
            other.Set(1, 42);
            EXPECT_EQ(n->SetValue(&other), 1);
            EXPECT_EQ(TextOf(n, "%d"), "42");
        }
        EXPECT_EQ(n->ClearValue(), 1);
        EXPECT_EQ(CValue::CheckSignature(v), 0);
        EXPECT_EQ(MemInfo().dwValueCount, before.dwValueCount);
        EXPECT_EQ(MemInfo().dwValueDataBytes, before.dwValueDataBytes);
        EXPECT_EQ(n->SetValue(1, 5), 1);
        EXPECT_EQ(CValue::CheckSignature(v), 1);
        // The section mirror and the value's mark share the header word.
        EXPECT_EQ(n->SetCriticalSection(CProperty::GetCommonCriticalSection(), false), 1);
        EXPECT_EQ(CValue::CheckSignature(v), 1);
        EXPECT_EQ(CProperty::CheckSignatureLock(n), 1);
        CProperty::UnLock(n);
        EXPECT_EQ(n->SetCriticalSection(nullptr, false), 1);
    }
    const CValue* gone = nullptr;
    {
        CValue* v = nullptr;
        pooled->GetValue(v);
        gone = AddressOf(v);
    }
    pooled.reset();
    EXPECT_EQ(CValue::CheckSignature(gone), 0);
}

// Short names live in the node, longer ones in a buffer: both behave alike
// across the boundary, through renames, copies, Find and the statistics.
TEST(TreePool, NamesEitherSideOfTheNodesOwnRoom) {
    const SPropertyMemInfo before = MemInfo();
    {
        NodePtr root = MakeNode();
        for (size_t length : {0, 1, 12, 13, 14, 15, 40}) {
            for (const char* unit : {"a", "\xC3\xBC"}) {
                std::string name;
                for (size_t i = 0; i < length; ++i)
                    name += unit;
                CProperty* child = nullptr;
                root->AddProperty(child, 1);
                ASSERT_EQ(child->SetName("a much longer name than fits in a node"), 1);
                ASSERT_EQ(child->SetName(name.c_str()), 1);
                EXPECT_EQ(NameOf(child), name);
                EXPECT_EQ(root->Find(name.c_str()), length ? child : root->GetProperty(0));
            }
        }
        CProperty* copy = root->Duplicate();
        ASSERT_NE(copy, nullptr);
        for (DWORD i = 0; i < root->GetPropertyArraySize(); ++i)
            EXPECT_EQ(NameOf(copy->GetProperty(i)), NameOf(root->GetProperty(i)));
        delete copy;
    }
    EXPECT_EQ(MemInfo().dwNameBytes, before.dwNameBytes);
}

TEST(TreePool, LockTakesTheSectionTheNodeHasNow) {
    plat::CRITICAL_SECTION mine;
    plat::InitializeCriticalSection(&mine);
    {
        NodePtr n = MakeNode("moved");
        ASSERT_EQ(n->SetCriticalSection(&mine, true), 1);
        ASSERT_EQ(CProperty::CheckSignatureLock(n.get()), 1);
        EXPECT_TRUE(plat::IsCriticalSectionOwned(&mine));
        EXPECT_FALSE(plat::IsCriticalSectionOwned(CProperty::GetCommonCriticalSection()));
        CProperty::UnLock(n.get());
        EXPECT_FALSE(plat::IsCriticalSectionOwned(&mine));
        ASSERT_EQ(n->SetCriticalSection(nullptr, true), 1);
        EXPECT_EQ(CProperty::Lock(n.get()), 1); // no section: nothing to take
        EXPECT_FALSE(plat::IsCriticalSectionOwned(&mine));
        EXPECT_EQ(CProperty::UnLock(n.get()), 1);
    }
    plat::DeleteCriticalSection(&mine);
}

#ifndef TREEVAL_SANITIZED
namespace {
long ResidentPages() {
    long size = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return -1;
    if (fscanf(f, "%ld %ld", &size, &resident) != 2)
        resident = -1;
    fclose(f);
    return resident;
}
} // namespace

// Whole free spans go back to the system: at the latest when the thread that
// owns them ends (the sanitizers' own memory would hide the figures). Nodes
// freed by another thread come back to their spans in batches; the spans
// empty all the same.
TEST(TreePool, FreePagesGoBackToTheSystem) {
    for (bool elsewhere : {false, true}) {
        SCOPED_TRACE(elsewhere ? "freed on another thread" : "freed by the maker");
        std::vector<CProperty*> nodes(300000);
        const long start = ResidentPages();
        long grown = 0;
        std::thread([&] {
            for (size_t i = 0; i < nodes.size(); ++i) {
                nodes[i] = new CProperty;
                nodes[i]->SetName("a name of some length");
                nodes[i]->SetValue(1, static_cast<int>(i));
            }
            grown = ResidentPages() - start;
            auto free = [&] {
                for (CProperty* n : nodes)
                    delete n;
            };
            if (elsewhere)
                std::thread(free).join();
            else
                free();
        }).join();
        const long left = ResidentPages() - start;
        ASSERT_GT(grown, 0);
        // 300,000 nodes with names and values take some 40 MiB.
        EXPECT_GT(grown * sysconf(_SC_PAGESIZE), 20L << 20);
        EXPECT_LT(left, grown / 10) << "grown " << grown << " pages, left " << left;
    }
}
#endif

// The pool's blocks as other libraries take them: each holds its whole size
// apart from every other, counts as none of the trees' memory, and may be
// freed on another thread.
TEST(TreePool, BlocksForOtherLibrariesHoldTheirSizeAndMayBeFreedOnAnyThread) {
    const SPropertyMemInfo before = MemInfo();
    struct Block {
        unsigned char* p;
        size_t size;
    };
    std::vector<Block> blocks;
    for (int round = 0; round < 4; ++round)
        for (size_t size = 1; size <= kTreevalMaxBlock + 40; ++size) {
            auto* p = static_cast<unsigned char*>(TreevalNewBlock(size));
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u) << size;
            std::fill(p, p + size, static_cast<unsigned char>(blocks.size()));
            blocks.push_back(Block{p, size});
        }
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = 0; j < blocks[i].size; ++j)
            ASSERT_EQ(blocks[i].p[j], static_cast<unsigned char>(i)) << "block " << i << " of size "
                                                                     << blocks[i].size;
    const SPropertyMemInfo made = MemInfo();
    EXPECT_EQ(made.dwPropertyCount, before.dwPropertyCount);
    EXPECT_EQ(made.dwNameBytes, before.dwNameBytes);
    EXPECT_EQ(made.dwValueDataBytes, before.dwValueDataBytes);
    std::thread([&] {
        for (const Block& b : blocks)
            TreevalFreeBlock(b.p);
    }).join();
    TreevalFreeBlock(nullptr);
    const SPropertyMemInfo after = MemInfo();
    EXPECT_EQ(after.dwPropertyCount, before.dwPropertyCount);
    EXPECT_EQ(after.dwNameBytes, before.dwNameBytes);
    EXPECT_EQ(after.dwValueDataBytes, before.dwValueDataBytes);
}
