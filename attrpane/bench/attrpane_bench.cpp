// Speed of the property view's Update on a 5,000-node tree, beside the
// floor of the same work (reading every shown node's name and value text)
// and beside what Update saves the view from (building every item afresh).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "attrpane/panecore.h"
#include "testing/bench.h"
#include "treeval/treeval.h"

using plat::BYTE;
using plat::DWORD;

namespace {

constexpr int kNodes = 5000;

// A root, 50 groups of 99 items with mixed values; every fifth group open.
CProperty* MixedTree() {
    auto* root = new CProperty;
    root->SetName("device");
    int made = 1;
    for (int g = 0; made < kNodes; ++g) {
        CProperty* group = nullptr;
        root->AddProperty(group, 2, static_cast<DWORD>(g));
        group->SetName(("group " + std::to_string(g)).c_str());
        ++made;
        for (int i = 0; i < 99 && made < kNodes; ++i, ++made) {
            CProperty* item = nullptr;
            group->AddProperty(item, 2, static_cast<DWORD>(i));
            item->SetName(("item " + std::to_string(i)).c_str());
            switch (i % 6) {
            case 0:
                item->SetValue(1, -i);
                break;
            case 1:
                item->SetValue(3, static_cast<DWORD>(i * 1000));
                break;
            case 2:
                item->SetValue(2, static_cast<plat::LONGLONG>(i) << 40);
                break;
            case 3:
                item->SetValue(7, "Host is not responding (request timed out)");
                break;
            case 4:
                item->SetValue(8, BYTE{10}, BYTE{0}, static_cast<BYTE>(g), static_cast<BYTE>(i));
                break;
            default: {
                DWORD ids[] = {1, 3, 6, 1, 2, 1, 1, static_cast<DWORD>(i)};
                item->SetValue(9, propOid{8, ids}, 1);
            }
            }
        }
        if (g % 5 == 0)
            group->Expand(1);
    }
    return root;
}

CProperty* Tree() {
    static CProperty* tree = MixedTree();
    return tree;
}

void Rate(benchmark::State& state) {
    state.counters["nodes/s"] = benchmark::Counter(kNodes * static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}

// Nothing changed: every item is compared with its node and kept.
void BM_Update5k(benchmark::State& state) {
    CAttrPaneCore pane;
    pane.Set(Tree(), 0, 0);
    for (auto _ : state)
        benchmark::DoNotOptimize(pane.Update());
    Rate(state);
}
BENCHMARK(BM_Update5k)->Unit(benchmark::kMicrosecond);

// Every integer changed between two Updates (the owner's setting of the
// values is part of the time).
void BM_Update5kChanged(benchmark::State& state) {
    CAttrPaneCore pane;
    CProperty* root = Tree();
    pane.Set(root, 0, 0);
    int round = 0;
    for (auto _ : state) {
        ++round;
        for (DWORD g = 0; g < root->GetPropertyArraySize(); ++g) {
            CProperty* group = root->GetProperty(g);
            for (DWORD i = 0; i < group->GetPropertyArraySize(); i += 6)
                group->GetProperty(i)->SetValue(1, round);
        }
        benchmark::DoNotOptimize(pane.Update());
    }
    Rate(state);
}
BENCHMARK(BM_Update5kChanged)->Unit(benchmark::kMicrosecond);

// What Update avoids: all items deleted and made again from the tree.
void BM_Rebuild5k(benchmark::State& state) {
    CAttrPaneCore pane;
    CProperty other;
    for (auto _ : state) {
        pane.Set(&other, 0, 0);
        benchmark::DoNotOptimize(pane.Set(Tree(), 0, 0));
    }
    Rate(state);
}
BENCHMARK(BM_Rebuild5k)->Unit(benchmark::kMicrosecond);

// The floor: reading each node's flags, name and value text once.
void BM_ReadTexts5k(benchmark::State& state) {
    CProperty* root = Tree();
    std::string value;
    for (auto _ : state) {
        size_t bytes = 0;
        for (DWORD g = 0; g < root->GetPropertyArraySize(); ++g) {
            CProperty* group = root->GetProperty(g);
            char* name = nullptr;
            group->GetName(name);
            bytes += group->GetFlags();
            CProperty::FreeDescriptor(name);
            for (DWORD i = 0; i < group->GetPropertyArraySize(); ++i) {
                CProperty* item = group->GetProperty(i);
                bytes += item->GetFlags();
                item->GetName(name);
                CProperty::FreeDescriptor(name);
                AttrGetValueText(item, value);
                bytes += value.size();
            }
        }
        benchmark::DoNotOptimize(bytes);
    }
    Rate(state);
}
BENCHMARK(BM_ReadTexts5k)->Unit(benchmark::kMicrosecond);

// Each result as a ratio of its reference measured in the same run.
void PrintRatios(const hvbench::Recorder& rec) {
    const double update = rec.Time("BM_Update5k"), changed = rec.Time("BM_Update5kChanged");
    const double rebuild = rec.Time("BM_Rebuild5k"), floor = rec.Time("BM_ReadTexts5k");
    if (update > 0 && floor > 0)
        printf("Update of 5,000 nodes: %.0f us, %.2f x the floor of reading their texts "
               "(%.0f us)\n",
               update, update / floor, floor);
    if (update > 0 && rebuild > 0)
        printf("Update of 5,000 nodes: %.2f x the time of rebuilding every item (%.0f us)\n",
               update / rebuild, rebuild);
    if (changed > 0 && floor > 0)
        printf("Update after every sixth value changed: %.0f us, %.2f x the floor\n", changed,
               changed / floor);
}

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    hvbench::Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    PrintRatios(rec);
    benchmark::Shutdown();
    return 0;
}
