// The discovery import: one object per result row, sorted into group
// submaps or one new map or the active map, duplicates skipped, values
// copied by name.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "maps/editing.h"
#include "maps_fixture.h"

using namespace mapstest;

namespace {

// A map document whose adds make submaps, and devices of a plug-in (known
// without its library) whose component has an editable "Address".
class ImportDoc : public CMapDoc {
public:
    int AddObject(CSubmap* submap, WORD module, WORD item, int x, int y, DWORD& id, int) override {
        id = 0;
        if (failAfter == 0)
            return 0;
        if (failAfter > 0)
            --failAfter;
        if (module == 512)
            return submap->CreateChildAt(512, 0, x, y, id);
        if (device == nullptr)
            return 0;
        CProperty* tree = device->Duplicate();
        const int ok = submap->InsertFromTree(tree, id, 0, 0);
        delete tree;
        (void)item;
        return ok;
    }
    int UpdateObject(CSubmap*, DWORD id, WORD parentKey) override {
        updates.emplace_back(id, parentKey);
        return 1;
    }

    CProperty* device = nullptr; // the root tree of a new device
    int failAfter = -1;          // adds left before they fail; -1 never
    std::vector<std::pair<DWORD, WORD>> updates;
};

struct Row {
    std::string address, name; // an empty name: no "Name" child
    std::vector<std::string> groups;
};

class DiscoveryImport : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(doc.InitMap(&env.m), 1);
        plugIn = static_cast<WORD>(env.RegisterWithoutLibrary("Disc"));
        ASSERT_NE(plugIn, 0);
        // The device template: a plug-in object's tree with its component.
        DWORD scratch = 0;
        ASSERT_EQ(Root()->CreateChild(plugIn, 0, scratch), 1);
        device = ChildOf(Root(), scratch)->GetRoot()->Duplicate();
        ASSERT_EQ(Root()->RemoveChild(scratch), 1);
        CProperty* component = Add(device, "Component", nullptr, 1);
        Add(component, "Address", nullptr, kDisplayEditable);
        Add(component, "Port", "161", kDisplayReadOnly);
        Add(component, "Location", nullptr, kDisplayEditable);
        doc.device = device;
    }
    void TearDown() override { delete device; }

    static CProperty* Add(CProperty* parent, const char* name, const char* value, DWORD flags) {
        CProperty* c = nullptr;
        parent->AddProperty(c, 1);
        c->SetName(name);
        c->SetFlags(flags, kDisplayMask);
        if (value != nullptr)
            c->SetValue(PROP_SYNTAX_OCTETS, value);
        return c;
    }
    CSubmap* Root() { return doc.GetRootSubmap(); }

    // A discovery object in the root with these result rows: its id.
    DWORD Discovery(const std::vector<Row>& rows) {
        CProperty* tree = device->Duplicate();
        CProperty* table = Add(tree->GetProperty(tree->GetPropertyArraySize() - 1),
                               "Discovery Results", nullptr, 1);
        int n = 0;
        for (const Row& r : rows) {
            CProperty* row = Add(table, ("Address " + std::to_string(++n)).c_str(), "x", 1);
            CProperty* wizard = Add(row, "Wizard", nullptr, 1);
            Add(wizard, "Address", r.address.empty() ? nullptr : r.address.c_str(), 2);
            if (!r.name.empty())
                Add(wizard, "Name", r.name.c_str(), 2);
            // Copied by name where the device's node is editable.
            CProperty* values = Add(wizard, "Component", nullptr, 1);
            Add(values, "Port", "999", 2);
            Add(values, "Location", "rack 4", 2);
            CProperty* group = wizard;
            for (const std::string& g : r.groups)
                group = Add(group, "Group", g.c_str(), 2);
        }
        DWORD id = 0;
        EXPECT_EQ(Root()->InsertFromTree(tree, id, 0, 0), 1);
        delete tree;
        return id;
    }

    // The imported devices of a submap: name -> address.
    std::map<std::string, std::string> Devices(CSubmap* in) {
        std::map<std::string, std::string> out;
        CSubmap::Position p{};
        WORD index = 0;
        CMapObject* child = nullptr;
        if (in == nullptr || !in->GetFirstChildPosition(4, p))
            return out;
        while (in->GetNextChild(p, index, child)) {
            WORD m = 0, i = 0;
            if (child == nullptr || child->IsSubmap() || !child->GetType(m, i) || m != plugIn)
                continue;
            std::string address, port, location;
            CProperty* c = child->GetComponent();
            if (SearchPropertyByName(c, "DISCOVERY RESULTS", 0) != nullptr)
                continue;
            GetNodeText(SearchPropertyByName(c, "ADDRESS", 0), address);
            GetNodeText(SearchPropertyByName(c, "PORT", 0), port);
            GetNodeText(SearchPropertyByName(c, "LOCATION", 0), location);
            EXPECT_EQ(port, "161");
            EXPECT_EQ(location, "rack 4");
            out[child->GetName()] += address;
        }
        return out;
    }
    int Count(CSubmap* in) {
        CSubmap::Position p{};
        WORD index = 0;
        CMapObject* child = nullptr;
        int n = 0;
        if (in->GetFirstChildPosition(4, p))
            while (in->GetNextChild(p, index, child))
                n += child != nullptr && !child->IsSubmap() ? 1 : 0;
        return n;
    }
    // Submaps of a submap by name.
    CSubmap* Submap(CSubmap* in, const std::string& name) {
        CSubmap::Position p{};
        return in != nullptr ? in->FindSubmapByName(name, p) : nullptr;
    }
    int Submaps(CSubmap* in) {
        int n = 0;
        CSubmap::Position p{};
        WORD index = 0;
        CMapObject* child = nullptr;
        if (in->GetFirstChildPosition(4, p))
            while (in->GetNextChild(p, index, child))
                n += child != nullptr && child->IsSubmap() ? 1 : 0;
        return n;
    }
    int Import(DWORD id, int newMap, int sort, int multiple) {
        return doc.ImportDiscoveryResults(Root(), id, plugIn, 0, newMap, sort, 0, multiple, 0);
    }

    MapsEnv env;
    ImportDoc doc;
    WORD plugIn = 0;
    CProperty* device = nullptr;
};

using Devs = std::map<std::string, std::string>;

TEST_F(DiscoveryImport, GroupsMakeNestedSubmapsAndAreReused) {
    const DWORD d = Discovery(
        {{"10.0.0.1", "one", {"A", "B"}}, {"10.0.0.2", "two", {"A"}}, {"10.0.0.3", "", {"A"}}});
    ASSERT_EQ(Import(d, 1, 1, 0), 1);
    CSubmap* a = Submap(Root(), "A");
    ASSERT_NE(a, nullptr);
    CSubmap* b = Submap(a, "B");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(Submaps(Root()), 1); // A only, made once
    EXPECT_EQ(Submaps(a), 1);
    EXPECT_EQ(Devices(b), (Devs{{"one", "10.0.0.1"}}));
    // The unnamed row's object keeps its automatic name.
    const Devs inA = Devices(a);
    ASSERT_EQ(inA.size(), 2u);
    EXPECT_EQ(inA.at("two"), "10.0.0.2");
    // Each new group submap is announced with its parent's key.
    ASSERT_EQ(doc.updates.size(), 2u);
    WORD rootKey = 1, aKey = 1;
    Root()->GetSubmapKey(rootKey);
    a->GetSubmapKey(aKey);
    EXPECT_EQ(doc.updates[0].second, rootKey);
    EXPECT_EQ(doc.updates[1].second, aKey);

    // Again: the named rows are there already; the unnamed one never counts
    // as a duplicate. With multiple instances allowed, all come again.
    ASSERT_EQ(Import(d, 1, 1, 0), 1);
    EXPECT_EQ(Count(b), 1);
    EXPECT_EQ(Count(a), 3);
    ASSERT_EQ(Import(d, 1, 1, 1), 1);
    EXPECT_EQ(Count(b), 2);
    EXPECT_EQ(Count(a), 5);
    EXPECT_EQ(Submaps(Root()), 1);
}

TEST_F(DiscoveryImport, ActiveMapOrOneNewMapAndIncompleteRows) {
    const std::vector<Row> rows = {
        {"10.0.0.1", "one", {"A"}}, {"", "no value", {"A"}}, {"10.0.0.2", "two", {}}};
    const DWORD d = Discovery(rows);
    // Into the active map, whatever the groups say.
    ASSERT_EQ(Import(d, 0, 1, 0), 1);
    EXPECT_EQ(Devices(Root()), (Devs{{"one", "10.0.0.1"}, {"two", "10.0.0.2"}}));
    EXPECT_EQ(Submaps(Root()), 0);

    // "All objects in one map": one new submap with an automatic name.
    ASSERT_EQ(Import(d, 1, 0, 0), 1);
    ASSERT_EQ(Submaps(Root()), 1);
    CSubmap::Position p{};
    WORD index = 0;
    CMapObject* child = nullptr;
    CSubmap* made = nullptr;
    ASSERT_TRUE(Root()->GetFirstChildPosition(4, p));
    while (Root()->GetNextChild(p, index, child))
        if (child->IsSubmap())
            made = static_cast<CSubmap*>(child);
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->GetName().empty());
    EXPECT_EQ(Devices(made), (Devs{{"one", "10.0.0.1"}, {"two", "10.0.0.2"}}));
    EXPECT_TRUE(doc.updates.empty()); // the common map is not renamed
}

TEST_F(DiscoveryImport, AnObjectThatCannotBeMadeEndsTheImport) {
    const DWORD d =
        Discovery({{"10.0.0.1", "one", {}}, {"10.0.0.2", "two", {}}, {"10.0.0.3", "three", {}}});
    doc.failAfter = 1;
    ASSERT_EQ(Import(d, 0, 0, 0), 1);
    EXPECT_EQ(Devices(Root()), (Devs{{"one", "10.0.0.1"}}));
    // No table, or no such object: nothing happens.
    doc.failAfter = -1;
    EXPECT_EQ(Import(0x12340004, 1, 1, 0), 1);
    EXPECT_EQ(Devices(Root()).size(), 1u);
}

} // namespace
