// Speed of the property-tree library beside the floor of the same work:
// encode and decode against memcpy of the message's bytes, building and
// destroying nodes against malloc and free of the same blocks, Find against
// a flat scan of the same names.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "testing/bench.h"
#include "treeval/treeval.h"

using plat::BYTE;
using plat::DWORD;

namespace {

// 10,000 nodes: a root, 100 groups of 99 items, names and mixed values.
CProperty* MixedTree() {
    // A full group accounts for 100 nodes, so 99 groups bring the count to 9,901. The last group
    // then adds itself and only 98 items to stop at exactly 10,000. Callers own the root, and
    // deleting it destroys the whole tree.
    auto* root = new CProperty;
    root->SetName("workspace");
    int made = 1;
    for (int g = 0; made < 10000; ++g) {
        CProperty* group = nullptr;
        // AddProperty takes the pointer by reference and sets it to the new child, which is why it
        // can be used straight away.
        root->AddProperty(group, 2, static_cast<DWORD>(g));
        group->SetName(("group " + std::to_string(g)).c_str());
        group->SetValue(7, "Standard Interactive Module");
        ++made;
        for (int i = 0; i < 99 && made < 10000; ++i, ++made) {
            CProperty* item = nullptr;
            group->AddProperty(item, 2, static_cast<DWORD>(i));
            // Every seventh name holds non-ASCII UTF-8, so text conversion is part of the work
            // measured. The literal is split before the "e" because a hex escape takes in every
            // hex digit that follows it.
            std::string name = (i % 7 == 0 ? "gr\xC3\xBC\xC3\x9F"
                                             "e "
                                           : "item ") +
                               std::to_string(i);
            item->SetName(name.c_str());
            // Cycles through eight kinds of value. In a full group of 99 items the cycle runs 12
            // times with 3 left over, so cases 0 to 2 occur 13 times and the others 12.
            switch (i % 8) {
            case 0:
                item->SetValue(1, -i);
                break;
            case 1:
                item->SetValue(3, static_cast<DWORD>(i * 1000));
                break;
            case 2:
                // The shift puts every value beyond 32 bits: i = 2 gives 2 to the power of 41.
                item->SetValue(2, static_cast<plat::LONGLONG>(i) << 40);
                break;
            case 3:
                item->SetValue(7, "Host is not responding (request timed out)");
                break;
            case 4:
                item->SetValue(5, i & 1);
                break;
            case 5:
                item->SetValue(8, BYTE{10}, BYTE{0}, static_cast<BYTE>(g), static_cast<BYTE>(i));
                break;
            case 6: {
                DWORD ids[] = {1, 3, 6, 1, 2, 1, 1, static_cast<DWORD>(i)};
                item->SetValue(9, propOid{8, ids}, 1);
                break;
            }
            default: {
                BYTE bytes[16] = {};
                bytes[0] = static_cast<BYTE>(i);
                item->SetValue(6, bytes, sizeof bytes, 1);
            }
            }
        }
    }
    return root;
}

// Encodes one mixed tree and keeps only the bytes. They are copied before FreeDescriptor releases
// the encoder's buffer, so the message depends on neither that buffer nor the tree.
struct Message {
    std::vector<BYTE> bytes;
    explicit Message(int wide) {
        CProperty* tree = MixedTree();
        BYTE* buf = nullptr;
        DWORD length = 0;
        CProperty::Encode(tree, buf, length, wide);
        bytes.assign(buf, buf + length);
        CProperty::FreeDescriptor(buf);
        delete tree;
    }
};

// Built on the first call and then shared, so the copy and decode benchmarks and the final report
// all refer to the same bytes.
const Message& Narrow() {
    static Message m(0);
    return m;
}
const Message& Wide() {
    static Message m(1);
    return m;
}

void BM_Memcpy(benchmark::State& state) {
    // Fetched before the timed loop, so that encoding the message on first use is not counted.
    const std::vector<BYTE>& src = Narrow().bytes;
    std::vector<BYTE> dst(src.size());
    for (auto _ : state) {
        memcpy(dst.data(), src.data(), src.size());
        // Together these two calls make the compiler assume that the destination is read, so it
        // cannot drop the copy.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    // The library turns this total into the bytes_per_second counter, which PrintRatios reads
    // back.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy);

// The tree is built once outside the loop; each timed pass encodes it and releases the buffer the
// encoder returned.
void BM_Encode(benchmark::State& state) {
    int wide = static_cast<int>(state.range(0));
    CProperty* tree = MixedTree();
    size_t bytes = 0;
    for (auto _ : state) {
        BYTE* buf = nullptr;
        DWORD length = 0;
        CProperty::Encode(tree, buf, length, wide);
        bytes += length;
        CProperty::FreeDescriptor(buf);
    }
    delete tree;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.SetLabel(wide ? "wide" : "narrow");
}
// Each argument becomes part of the benchmark's name, giving BM_Encode/0 and BM_Encode/1.
// PrintRatios looks the results up by these names, so a change here has to be made there too.
BENCHMARK(BM_Encode)->Arg(0)->Arg(1);

// Each pass decodes into a new root and deletes it, so allocating and destroying the nodes is part
// of the time, as the label says.
void BM_Decode(benchmark::State& state) {
    const std::vector<BYTE>& msg = state.range(0) ? Wide().bytes : Narrow().bytes;
    for (auto _ : state) {
        auto* root = new CProperty;
        DWORD rest = 0;
        // Any result other than 10 is reported as an error, so a failed decode does not pass for a
        // fast one.
        if (CProperty::Decode(root, msg.data(), static_cast<DWORD>(msg.size()), rest) != 10)
            state.SkipWithError("decode failed");
        delete root;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
    state.SetLabel(state.range(0) ? "wide, with destroying the tree"
                                  : "narrow, with destroying the tree");
}
BENCHMARK(BM_Decode)->Arg(0)->Arg(1);

// 1,000 children of the root, 999 below each: 1,000,000 nodes.
void BM_BuildDestroy1M(benchmark::State& state) {
    for (auto _ : state) {
        auto* root = new CProperty;
        // One root, 999 children and 999 times 1,000 leaves: 1 + 999 + 999,000 = 1,000,000 nodes.
        // BM_MallocFree1M has to allocate the same number for the ratio to mean anything.
        for (int i = 0; i < 999; ++i) {
            CProperty* child = nullptr;
            root->AddProperty(child, 1);
            for (int k = 0; k < 1000; ++k) {
                CProperty* leaf = nullptr;
                child->AddProperty(leaf, 1);
            }
        }
        delete root;
    }
    // The counter holds all nodes built over the run, and kIsRate divides it by the elapsed time.
    state.counters["nodes/s"] = benchmark::Counter(1e6 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildDestroy1M)->Unit(benchmark::kMillisecond)->MinTime(3); // past the first, cold run

// The floor: 1,000,000 node-sized blocks from malloc, linked in arrays, freed.
void BM_MallocFree1M(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<void*> parents;
        parents.reserve(1000);
        // Only the parents vector is reserved. The kids vectors grow as they fill, so the floor
        // includes some array growth besides the blocks themselves.
        std::vector<std::vector<void*>> kids(1000);
        parents.push_back(malloc(sizeof(CProperty)));
        for (int i = 0; i < 999; ++i) {
            parents.push_back(malloc(sizeof(CProperty)));
            for (int k = 0; k < 1000; ++k)
                kids[static_cast<size_t>(i)].push_back(malloc(sizeof(CProperty)));
        }
        // Leaves are freed before their parents, and the vectors holding the pointers are
        // destroyed within the timed pass as well.
        for (auto& v : kids)
            for (void* p : v)
                free(p);
        for (void* p : parents)
            free(p);
        benchmark::ClobberMemory();
    }
    state.counters["nodes/s"] = benchmark::Counter(1e6 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MallocFree1M)->Unit(benchmark::kMillisecond)->MinTime(3); // warm, as the tree

// Resident memory of the process, in MiB.
double ResidentMiB() {
    long size = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (f == nullptr)
        return 0;
    // The second field of statm is the resident size in pages. With 4,096-byte pages, 25,600 of
    // them make 100 MiB. A file that cannot be opened or parsed yields 0.
    if (fscanf(f, "%ld %ld", &size, &resident) != 2)
        resident = 0;
    fclose(f);
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// The callers pass at most 999, so a name has no more than 8 characters. BM_Resident1M relies on
// names this short when it counts one block per node.
std::string ItemName(int k) {
    return "item " + std::to_string(k);
}

// 1,000 groups of 999 nodes, each named and with an integer value.
CProperty* NamedTree() {
    // With the root this comes to 1 + 1,000 + 999,000 = 1,000,001 nodes.
    auto* root = new CProperty;
    for (int g = 0; g < 1000; ++g) {
        CProperty* group = nullptr;
        root->AddProperty(group, 1);
        group->SetName(ItemName(g).c_str());
        group->SetValue(1, g);
        for (int k = 0; k < 999; ++k) {
            CProperty* leaf = nullptr;
            group->AddProperty(leaf, 1);
            leaf->SetName(ItemName(k).c_str());
            leaf->SetValue(1, k);
        }
    }
    return root;
}

// Sizes in MiB above a baseline, carried from BM_Resident1M to PrintRatios. They stay zero if a
// filter leaves that benchmark out.
double g_residentTree, g_residentMalloc, g_afterDestroy, g_afterIdle, g_afterThreadEnd;

// Resident size of 1,000,000 live named nodes with integer values, beside
// malloc blocks of the same count and sizes (nodes, child arrays); then what stays resident after
// destroying them: at once, after the pool's spare period and some more work on the thread, and
// after the thread ends.
void BM_Resident1M(benchmark::State& state) {
    for (auto _ : state) {
        const double base = ResidentMiB();
        // The tree lives and dies on a thread of its own, so that the effect of the thread ending
        // can be measured too. The join guarantees that the globals are written before they are
        // read.
        std::thread([&] {
            CProperty* root = NamedTree();
            g_residentTree = ResidentMiB() - base;
            delete root;
            g_afterDestroy = ResidentMiB() - base;
            std::this_thread::sleep_for(std::chrono::milliseconds(1200));
            delete MixedTree(); // work that ends spans: old spare spans go back then
            g_afterIdle = ResidentMiB() - base;
        }).join();
        g_afterThreadEnd = ResidentMiB() - base;

        // A new baseline, so that memory still resident after the tree is not charged to the
        // malloc blocks.
        const double before = ResidentMiB();
        std::vector<void*> blocks;
        blocks.reserve(1000000 + 1001);
        auto add = [&](size_t bytes) { blocks.push_back(malloc(bytes)); };
        add(sizeof(CProperty));
        add(1024 * sizeof(void*)); // the root's child array (doubled from 4)
        // A node holds its value and a name this short itself: one block.
        for (int g = 0; g < 1000; ++g) {
            add(sizeof(CProperty));
            // Doubling from 4 reaches 512 and then 1,024, so 999 children need the same array size
            // as the root's 1,000.
            add(1024 * sizeof(void*));
            for (int k = 0; k < 999; ++k)
                add(sizeof(CProperty));
        }
        // Fresh pages count as resident only once they are touched, so something is written to
        // each block before measuring.
        for (void* p : blocks)
            memset(p, 1, 8);
        g_residentMalloc = ResidentMiB() - before;
        for (void* p : blocks)
            free(p);
    }
    state.counters["tree_MiB"] = g_residentTree;
    state.counters["malloc_MiB"] = g_residentMalloc;
    state.counters["destroyed_MiB"] = g_afterDestroy;
    state.counters["idle_MiB"] = g_afterIdle;
    state.counters["ended_MiB"] = g_afterThreadEnd;
}
// A single pass, since the counters are sizes rather than rates and a second pass would start from
// a process whose heap has already grown.
BENCHMARK(BM_Resident1M)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100,000 named nodes in three levels; the name looked for is the last one
// in pre-order, so Find visits every node.
struct FindTree {
    // Holds the same names twice: in the tree and, in pre-order, in a flat array of UTF-16
    // strings. Find and the flat scan therefore look for the same text among the same candidates.
    CProperty* root = new CProperty;
    std::vector<std::u16string> names;
    FindTree() {
        root->SetName("root");
        names.push_back(u"root");
        // Counts the nodes including the root. Each full section adds 1,000, so 99 of them reach
        // 99,001; the last section has 998 leaves, ending with "object 99999".
        int n = 1;
        for (int a = 0; n < 100000; ++a) {
            CProperty* mid = nullptr;
            root->AddProperty(mid, 1);
            std::string name = "section " + std::to_string(a);
            mid->SetName(name.c_str());
            // Widens each char to one UTF-16 unit, which is correct only because these names are
            // plain ASCII.
            names.emplace_back(name.begin(), name.end());
            ++n;
            for (int b = 0; b < 999 && n < 100000; ++b, ++n) {
                CProperty* leaf = nullptr;
                mid->AddProperty(leaf, 1);
                name = "object " + std::to_string(n);
                leaf->SetName(name.c_str());
                names.emplace_back(name.begin(), name.end());
            }
        }
    }
};

const FindTree& Tree100k() {
    static FindTree t;
    return t;
}

void BM_Find100k(benchmark::State& state) {
    const FindTree& t = Tree100k();
    // "object 99999" occurs once and comes last, so neither search can stop early.
    const std::u16string& last = t.names.back();
    for (auto _ : state)
        benchmark::DoNotOptimize(t.root->Find(last.c_str()));
    state.counters["nodes/s"] = benchmark::Counter(1e5 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Find100k)->Unit(benchmark::kMicrosecond);

// The floor: comparing the same 100,000 names held in a flat array.
void BM_FlatScan100k(benchmark::State& state) {
    const FindTree& t = Tree100k();
    const std::u16string& last = t.names.back();
    for (auto _ : state) {
        const std::u16string* hit = nullptr;
        // The length is compared first, which rejects most short names cheaply. Leaves numbered
        // from 10000 up have the same 12 units as the target and go on to memcmp, which needs the
        // size doubled because a unit has two bytes.
        for (const std::u16string& name : t.names)
            if (name.size() == last.size() &&
                memcmp(name.data(), last.data(), last.size() * 2) == 0) {
                hit = &name;
                break;
            }
        benchmark::DoNotOptimize(hit);
    }
    state.counters["nodes/s"] = benchmark::Counter(1e5 * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FlatScan100k)->Unit(benchmark::kMicrosecond);

// Each result as a ratio of its floor measured in the same run.
void PrintRatios(const hvbench::Recorder& rec) {
    // Divides by 1e6, so the figures are decimal megabytes, unlike the MiB of the memory report.
    auto mbps = [&](const char* name) { return rec.Counter(name, "bytes_per_second") / 1e6; };
    auto rate = [&](const char* name) { return rec.Counter(name, "nodes/s"); };
    double copy = mbps("BM_Memcpy");
    printf("\nmessage of 10,000 nodes: %zu bytes narrow, %zu bytes wide\n", Narrow().bytes.size(),
           Wide().bytes.size());
    printf("memcpy of the narrow message: %10.1f MB/s\n", copy);
    for (const char* name : {"BM_Encode/0", "BM_Encode/1", "BM_Decode/0", "BM_Decode/1"}) {
        // At 10,000 MB/s for memcpy and 500 MB/s here, the line shows 5.00% and 20x. A rate of
        // zero prints as 0 instead of dividing by it.
        double v = mbps(name);
        printf("%-28s %10.1f MB/s  = %5.2f%% of memcpy (memcpy is %.0fx faster)\n", name, v,
               copy > 0 ? 100.0 * v / copy : 0.0, v > 0 ? copy / v : 0.0);
    }
    double build = rate("BM_BuildDestroy1M"), heap = rate("BM_MallocFree1M");
    // Rates become times through 1e9 / rate. The ratio is the tree's time over the floor's: 20 M
    // nodes/s is 50 ns, 50 M is 20 ns, and the ratio is 2.50, so larger means slower.
    printf("build+destroy 1M nodes: %.1f M nodes/s, %.1f ns/node; malloc+free floor %.1f ns/node "
           "(ratio %.2f)\n",
           build / 1e6, 1e9 / build, 1e9 / heap, heap / build);
    // Skipped when the memory benchmark has not run, which would otherwise divide by zero.
    if (g_residentMalloc > 0)
        printf("1M named nodes with integer values: %.1f MiB resident, malloc blocks of the same "
               "sizes %.1f MiB (ratio %.2f); after destroying: %.1f MiB at once, %.1f MiB after "
               "1.2 s and more work, %.1f MiB after the thread ended\n",
               g_residentTree, g_residentMalloc, g_residentTree / g_residentMalloc, g_afterDestroy,
               g_afterIdle, g_afterThreadEnd);
    // A full search covers 1e5 nodes, so a rate of 1e8 nodes per second comes out as 1 ms.
    double find = rate("BM_Find100k"), flat = rate("BM_FlatScan100k");
    printf("Find in 100k nodes: %.1f M nodes/s, %.2f ms per full search; flat scan floor %.2f ms "
           "(ratio %.2f)\n",
           find / 1e6, 1e5 / find * 1e3, 1e5 / flat * 1e3, flat / find);
}

} // namespace

// Written out instead of using the library's ready-made main, because the recorder has to collect
// the results during the run and hand them to PrintRatios afterwards. Initialize comes first, as
// it reads the benchmark options from the command line.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    hvbench::Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    PrintRatios(rec);
    benchmark::Shutdown();
    return 0;
}
