// Loading takes a record's tree as the object's own where it is the very
// tree the object would build: a map loaded that way and one loaded by
// building every object must be alike in every node and every object.
#include <gtest/gtest.h>

#include <functional>

#include "maps/mapdoc.h"
#include "maps/mapfile.h"
#include "maps_fixture.h"
#include "module_fixture.h"
#include "treeval/property.h"

using namespace mapstest;

namespace {

// A stored plug-in object: the six fixed children and, when asked, a
// component subtree of every shape a plug-in may give.
CProperty* PlugInTree(DWORD module, WORD parent, const char* name, bool component) {
    CProperty* t = FixedTree(0, parent, module << 16, 7, 8, 64, name);
    if (!component)
        return t;
    CProperty* c = nullptr;
    t->AddProperty(c, 1);
    c->SetId(6);
    c->SetFlags(1);
    c->SetName("Echo properties");
    CProperty* leaf = nullptr;
    c->AddProperty(leaf, 1);
    leaf->SetId(0x10000);
    leaf->SetName("");
    leaf->SetValue(PROP_SYNTAX_IPADDR, 10, 0, 0, 1);
    c->AddProperty(leaf, 1);
    leaf->SetId(0x10001); // no name, no value
    c->AddProperty(leaf, 1);
    leaf->SetId(0x10002);
    leaf->SetName("Nested");
    leaf->SetValue(PROP_SYNTAX_BOOLEAN, 1);
    CProperty* deeper = nullptr;
    leaf->AddProperty(deeper, 1);
    deeper->SetValue(PROP_SYNTAX_UINT32, DWORD{0xFFFFFFFF});
    return t;
}

// Every object of the map, submap by submap, with what it holds.
std::string DescribeMap(CSubmap* submap) {
    std::string s;
    for (DWORD id : ChildIds(submap)) {
        CMapObject* o = ChildOf(submap, id);
        auto indexOf = [&](const CProperty* node) {
            for (DWORD i = 0; node != nullptr && i < o->GetRoot()->GetPropertyArraySize(); ++i)
                if (o->GetRoot()->GetProperty(i) == node)
                    return static_cast<int>(i);
            return -1;
        };
        s += std::to_string(id) + ": g" + std::to_string(indexOf(o->GetGroup())) + " c" +
             std::to_string(indexOf(o->GetComponent())) + " r" +
             std::to_string(o->HoldsModuleReference()) + " " + o->GetName() + " " +
             DescribeTree(o->GetRoot(), true) + "\n";
        if (o->IsSubmap())
            s += "[" + DescribeMap(static_cast<CSubmap*>(o)) + "]\n";
    }
    return s;
}

TEST(TreeAdoption, AdoptedTreesAreTheTreesABuildGives) {
    MapsEnv env;
    const DWORD plugIn = env.RegisterWithoutLibrary("Echo");
    CMapDoc doc;
    ASSERT_EQ(doc.InitMap(&env.m), 1);
    CSubmap* root = doc.GetRootSubmap();
    DWORD a = 0, id = 0;
    ASSERT_EQ(root->CreateChild(512, 0, a), 1);
    auto* inner = static_cast<CSubmap*>(ChildOf(root, a));
    // Every static item, the ones without a group among them.
    for (WORD item = 0; item < 10; ++item)
        ASSERT_EQ((item % 2 ? inner : root)->CreateChildAt(513, item, item, -item, id), 1);
    // Values the load normalises or bounds, a line with nodes, names the
    // load must not take as they stand.
    auto make = [&](WORD item, const std::function<void(CMapObject*)>& edit) {
        ASSERT_EQ(root->CreateChild(513, item, id), 1);
        edit(ChildOf(root, id));
    };
    make(STATIC_TEXT, [](CMapObject* o) {
        o->GetGroup()->GetProperty(1)->SetValue(PROP_SYNTAX_OCTETS, "italic bold");
        o->GetGroup()->GetProperty(3)->SetValue(PROP_SYNTAX_OCTETS, "rgb(300, 1,2)");
    });
    make(STATIC_TEXT,
         [](CMapObject* o) { o->GetGroup()->GetProperty(2)->SetValue(PROP_SYNTAX_INT, 1 << 30); });
    make(STATIC_ELLIPSE, [](CMapObject* o) {
        o->GetGroup()->GetProperty(0)->SetValue(PROP_SYNTAX_INT, -3);
        o->GetGroup()->GetProperty(2)->SetValue(PROP_SYNTAX_INT, -2048);
    });
    make(STATIC_LINE, [](CMapObject* o) {
        o->AddNode(1, 2);
        o->AddNode(3, 4);
        o->AddNode(5, 6);
    });
    make(STATIC_POLYLINE, [](CMapObject* o) { o->AddNode(9, 9); });
    make(STATIC_LINE, [](CMapObject* o) {
        o->AddNode(1, 2);
        o->GetGroup()->GetProperty(5)->SetValue(PROP_SYNTAX_INT, 3); // more than it has
    });
    make(STATIC_BITMAP, [](CMapObject* o) { o->SetName("Ger\xc3\xa4t"); });
    make(STATIC_CONNECTION,
         [](CMapObject* o) { o->GetGroup()->GetProperty(2)->SetName("Renamed"); });
    make(STATIC_CONNECTION, [](CMapObject* o) {
        o->GetGroup()->GetProperty(4)->SetValue(PROP_SYNTAX_INT, 5); // another syntax
    });
    // Normal values behind a summary that no longer says them: the load
    // gives each its summary again.
    make(STATIC_TEXT, [](CMapObject* o) {
        o->GetGroup()->GetProperty(0)->SetValue(PROP_SYNTAX_OCTETS, "Arial");
    });
    make(STATIC_ELLIPSE, [](CMapObject* o) {
        o->GetGroup()->GetProperty(1)->SetValue(PROP_SYNTAX_OCTETS, "RGB(1, 2, 3)");
    });
    make(STATIC_POLYLINE,
         [](CMapObject* o) { o->GetGroup()->GetProperty(0)->SetValue(PROP_SYNTAX_INT, 4); });
    make(STATIC_CONNECTION, [](CMapObject* o) {
        o->GetGroup()->GetProperty(2)->SetValue(PROP_SYNTAX_OCTETS, "dash");
    });
    make(STATIC_LINE, [](CMapObject* o) { o->GetGroup()->SetValue(PROP_SYNTAX_NULL, 0); });
    make(STATIC_BITMAP, [](CMapObject* o) {
        o->GetGroup()->GetProperty(0)->SetValue(PROP_SYNTAX_OCTETS, "a.bmp");
    });
    make(STATIC_BITMAP, [](CMapObject* o) {
        o->GetGroup()->GetProperty(1)->SetValue(PROP_SYNTAX_OCTETS, "./pictures");
    });
    // Plug-in objects with and without their stored component.
    for (CSubmap* s : {root, inner})
        for (bool component : {true, false}) {
            WORD key = 0;
            s->GetSubmapKey(key);
            CProperty* t = PlugInTree(plugIn, key, "echo", component);
            ASSERT_EQ(s->InsertFromTree(t, id, 0, 0), 1);
            delete t;
        }
    const Bytes stored = Store(doc);

    CMapDoc built, adopted;
    ASSERT_EQ(built.InitMap(&env.m), 1);
    ASSERT_EQ(adopted.InitMap(&env.m), 1);
    SetTreeAdoption(false);
    const DWORD before = AdoptedTreeCount();
    Load(built, stored);
    EXPECT_EQ(AdoptedTreeCount(), before);
    const int usage = env.UsageOf(plugIn);
    SetTreeAdoption(true);
    Load(adopted, stored);
    // Of the 31 objects below the root, 22 are as a build would leave them:
    // the submap, the six drawings with a group, the first text, the
    // ellipse, the first line, the polyline, the seven with stale summaries
    // and the four plug-in objects.
    EXPECT_EQ(AdoptedTreeCount() - before, 22u);
    EXPECT_EQ(usage, 4); // the two stored components, in each map
    EXPECT_EQ(env.UsageOf(plugIn), 6);
    EXPECT_EQ(built.GetLastError(), 0);
    EXPECT_EQ(adopted.GetLastError(), 0);
    EXPECT_EQ(DescribeMap(adopted.GetRootSubmap()), DescribeMap(built.GetRootSubmap()));
    EXPECT_EQ(Store(adopted), Store(built));

    // A paste takes its trees the same way and gives the same objects.
    const DWORD pasteBefore = AdoptedTreeCount();
    plat::CMemFile clip;
    {
        plat::CArchive ar(&clip, plat::CArchive::store);
        ASSERT_EQ(inner->SerializeRecord(ar, nullptr, 0), 1);
        ar << kEndOfRecords;
        ar.Close();
    }
    for (CMapDoc* d : {&built, &adopted}) {
        SetTreeAdoption(d == &adopted);
        clip.SeekToBegin();
        plat::CArchive ar(&clip, plat::CArchive::load);
        DWORD pasted = 0;
        EXPECT_EQ(d->GetRootSubmap()->SerializeRecord(ar, &pasted, kLoadPaste), 1);
    }
    EXPECT_GT(AdoptedTreeCount(), pasteBefore);
    EXPECT_EQ(DescribeMap(adopted.GetRootSubmap()), DescribeMap(built.GetRootSubmap()));
    EXPECT_EQ(Store(adopted), Store(built));
}

// Objects whose plug-in makes the component: the stored values are copied
// into it as a build copies them. No document is offered to the queued
// activations, so nothing changes the maps while they are compared.
TEST(TreeAdoption, APlugInStillMakesTheComponentOfAnAdoptedTree) {
    MapsEnv env;
    enginetest::PluginFiles files;
    WORD number = 0;
    const std::string path = files.Copy("rikosh.brx", "rikosh.brx");
    ASSERT_EQ(env.m.LoadModule(path.c_str(), &number, 1), 1);
    const DWORD rikosh = CModuleMng::ModuleIdOfNumber(number);
    const int base = env.UsageOf(rikosh);
    Bytes stored;
    {
        CMapDoc doc;
        ASSERT_EQ(doc.InitMap(&env.m), 1);
        DWORD id = 0;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(doc.GetRootSubmap()->CreateChildAt(static_cast<WORD>(rikosh), 0, i, i, id),
                      1);
            CMapObject* o = ChildOf(doc.GetRootSubmap(), id);
            ASSERT_NE(o->GetComponent(), nullptr);
            o->SetStatus(0x1000 | static_cast<DWORD>(i));
            // An editable stored value the load copies back.
            for (DWORD k = 0; k < o->GetComponent()->GetPropertyArraySize(); ++k) {
                CProperty* c = o->GetComponent()->GetProperty(k);
                if (c->GetFlags(kDisplayMask) == kDisplayEditable &&
                    c->GetValueSyntax() == PROP_SYNTAX_OCTETS) {
                    c->SetValue(PROP_SYNTAX_OCTETS, "stored");
                    break;
                }
            }
        }
        stored = Store(doc);
    }
    CMapDoc built, adopted;
    ASSERT_EQ(built.InitMap(&env.m), 1);
    ASSERT_EQ(adopted.InitMap(&env.m), 1);
    SetTreeAdoption(false);
    Load(built, stored);
    SetTreeAdoption(true);
    const DWORD before = AdoptedTreeCount();
    Load(adopted, stored);
    EXPECT_EQ(AdoptedTreeCount() - before, 3u);
    EXPECT_EQ(env.UsageOf(rikosh), base + 6);
    EXPECT_EQ(DescribeMap(adopted.GetRootSubmap()), DescribeMap(built.GetRootSubmap()));
    EXPECT_EQ(Store(adopted), Store(built));
    EXPECT_EQ(Store(adopted), stored);
    for (DWORD id : ChildIds(adopted.GetRootSubmap()))
        EXPECT_NE(ChildOf(adopted.GetRootSubmap(), id)->GetObjectHandle(), nullptr);
    env.m.ClearActivationQueues();
}

} // namespace
