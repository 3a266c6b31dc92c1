// The map view's editing rules as tables (drawing tools, context-menu item
// sets, the clipboard's read size, the component drop block) and the edits
// that need no window: adding, copying and pasting, and the discovery
// results table.
#include <gtest/gtest.h>

#include "maps/editing.h"
#include "maps/editrules.h"
#include "maps_fixture.h"

using namespace maps;
using namespace mapstest;

TEST(EditRules, DrawingToolStates) {
    // Each step: chosen command (0: a click on the map), read-only, then the
    // item placed by a click and the Line and Ellipse buttons' check marks.
    struct Step {
        DWORD choose;
        bool click, readOnly;
        int placed; // -1 nothing
        bool lineChecked, ellipseChecked;
    } steps[] = {
        {ID_MAP_TOOL_LINE, false, false, -1, true, false},
        {ID_MAP_TOOL_LINE, false, false, -1, false, false}, // chosen again: none
        {ID_MAP_TOOL_LINE, true, false, -1, false, false},  // a click without a tool
        {ID_MAP_TOOL_LINE, false, false, -1, true, false},
        {0, true, false, 6, false, false}, // used once
        {ID_MAP_TOOL_ELLIPSE, false, false, -1, false, true},
        {ID_MAP_TOOL_LINE, false, false, -1, true, false}, // the ellipse goes
        {0, true, true, -1, false, false},                 // read-only since: nothing
        {32855, false, false, -1, false, false},
        {0, true, false, -1, false, false}, // 32855 places nothing and is cleared
        {32856, false, false, -1, false, false},
        {0, true, false, -1, false, false},
        {ID_MAP_TOOL_TEXT, false, false, -1, false, false},
        {0, true, false, 0, false, false},
        {ID_MAP_TOOL_IMAGE, false, false, -1, false, false},
        {0, true, false, 1, false, false},
        {ID_MAP_TOOL_POLYLINE, false, false, -1, false, false},
        {0, true, false, 7, false, false},
    };
    DrawingTools tools;
    int n = 0;
    for (const Step& s : steps) {
        int placed = -1;
        if (s.click) {
            if (s.choose == ID_MAP_TOOL_LINE)
                tools = DrawingTools{}; // a click with nothing chosen
            const auto item = tools.UseOnClick(s.readOnly);
            placed = item ? *item : -1;
            EXPECT_EQ(tools.current, 0u) << "step " << n;
        } else {
            tools.Choose(s.choose);
        }
        EXPECT_EQ(placed, s.placed) << "step " << n;
        EXPECT_EQ(tools.ButtonState(ID_MAP_TOOL_LINE, false).checked, s.lineChecked)
            << "step " << n;
        EXPECT_EQ(tools.ButtonState(ID_MAP_TOOL_ELLIPSE, false).checked, s.ellipseChecked)
            << "step " << n;
        ++n;
    }
    tools.Choose(ID_MAP_TOOL_LINE);
    EXPECT_FALSE(tools.ButtonState(ID_MAP_TOOL_LINE, true).enabled);
    EXPECT_FALSE(tools.ButtonState(ID_MAP_TOOL_LINE, true).checked);
    EXPECT_TRUE(tools.ButtonState(ID_MAP_TOOL_TEXT, false).enabled);
}

TEST(EditRules, ContextMenuItemSets) {
    auto texts = [](bool selected, bool table) {
        std::vector<std::string> t;
        for (const ContextMenuItem& i : ContextMenuItems(selected, table))
            t.push_back(i.kind == ContextMenuItem::Separator ? "-" : i.text);
        return t;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(texts(false, false),
              (V{"Open Parent &Map", "-", "&Paste", "-", "&Add", "A&rrange Control Objects",
                 "&Find...\tCtrl+F", "-", "Property &View", "-", "&Properties..."}));
    EXPECT_EQ(texts(true, false), (V{"&Open Map", "-", "Cu&t", "&Copy", "&Paste", "&Delete", "-",
                                     "&Add", "A&rrange Control Objects", "&Find...\tCtrl+F", "-",
                                     "Property &View", "-", "&Properties..."}));
    EXPECT_EQ(texts(true, true), (V{"Discovery &Wizard", "-", "Cu&t", "&Copy", "&Paste", "&Delete",
                                    "-", "&Add", "A&rrange Control Objects", "&Find...\tCtrl+F",
                                    "-", "Property &View", "-", "&Properties..."}));
    // The Add popup stands at 4 without a selection and at 7 with one.
    EXPECT_EQ(ContextMenuItems(false, false)[4].kind, ContextMenuItem::AddPopup);
    EXPECT_EQ(ContextMenuItems(true, false)[7].kind, ContextMenuItem::AddPopup);
    // Command ids are kept.
    EXPECT_EQ(ContextMenuItems(true, true)[0].command, 32842);
    EXPECT_EQ(ContextMenuItems(false, false)[0].command, 33140);
    EXPECT_EQ(ArrangeMenuItems()[0].command, 32810);
    EXPECT_EQ(ArrangeMenuItems()[1].command, 32865);
}

TEST(EditRules, ClipboardReadSizeAndDropBlock) {
    const std::pair<size_t, size_t> sizes[] = {{1, 8},   {7, 8},   {8, 16},
                                               {13, 16}, {16, 24}, {17, 24}};
    for (const auto& s : sizes)
        EXPECT_EQ(ClipboardReadSize(s.first), s.second) << s.first;

    const ComponentDrop drop{(1025u << 16) | 3, -4, 7, 0};
    const auto bytes = EncodeComponentDrop(drop);
    EXPECT_EQ(bytes[0], 3);
    EXPECT_EQ(bytes[2], 1);
    EXPECT_EQ(bytes[3], 4);
    EXPECT_EQ(bytes[4], 0xFC);
    const auto back = DecodeComponentDrop(bytes.data(), bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->component, drop.component);
    EXPECT_EQ(back->hotX, -4);
    EXPECT_EQ(back->hotY, 7);
    // Only a block of exactly 16 bytes is a component.
    EXPECT_FALSE(DecodeComponentDrop(bytes.data(), 15));
    EXPECT_FALSE(DecodeComponentDrop(bytes.data(), 17));
    EXPECT_FALSE(DecodeComponentDrop(nullptr, 16));
}

class EditingTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(doc.InitMap(&env.m), 1); }
    CSubmap* Root() { return doc.GetRootSubmap(); }

    MapsEnv env;
    CMapDoc doc;
};

TEST_F(EditingTest, AFailedAddGivesZeroAndIdZero) {
    DWORD id = 0x12345;
    ASSERT_EQ(AddComponentLocal(Root(), 513, 0, 30, 40, id, 1), 1);
    int x = 0, y = 0;
    ChildOf(Root(), id)->GetX(x);
    ChildOf(Root(), id)->GetY(y);
    EXPECT_EQ(x, 30);
    EXPECT_EQ(y, 40);
    // A document whose key table is full makes no submap.
    CSubmap filler(&doc);
    for (WORD key = 0; doc.GetSubmapCount() < 0xFFFF;) {
        key = 0;
        ASSERT_EQ(doc.RegisterSubmap(&filler, key, 0), 1);
    }
    id = 0x12345;
    EXPECT_EQ(AddComponentLocal(Root(), 512, 0, 0, 0, id, 1), 0);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(AddComponentLocal(nullptr, 513, 0, 0, 0, id, 1), 0);
    EXPECT_EQ(Root()->GetCategoryCount(4), 0);
    doc.DeleteMap();
}

TEST_F(EditingTest, CopiedBytesPasteIntoAnotherSubmapAndCutOnesAddNothing) {
    DWORD s = 0, other = 0, text = 0, inner = 0;
    ASSERT_EQ(Root()->CreateChild(512, 0, s), 1);
    ASSERT_EQ(Root()->CreateChild(512, 0, other), 1);
    auto* source = static_cast<CSubmap*>(ChildOf(Root(), s));
    auto* target = static_cast<CSubmap*>(ChildOf(Root(), other));
    ASSERT_EQ(source->CreateChildAt(513, 0, 70, 90, text), 1);
    ChildOf(source, text)->SetName("Core");
    ASSERT_EQ(source->CreateChild(513, 5, inner), 1);

    // Nothing for a missing object or the submap itself.
    EXPECT_TRUE(MapObjectBytes(source, 0x7770002).empty());
    EXPECT_TRUE(MapObjectBytes(source, 0x10000).empty());

    const std::vector<plat::BYTE> bytes = MapObjectBytes(source, text);
    ASSERT_GT(bytes.size(), 8u);
    EXPECT_EQ(std::vector<plat::BYTE>(bytes.end() - 4, bytes.end()),
              (std::vector<plat::BYTE>{0xFF, 0xFF, 0xFF, 0xFF}));

    DWORD pasted = 0;
    ASSERT_EQ(PasteMapObjectBytes(target, bytes.data(), bytes.size(), pasted), 1);
    CMapObject* copy = ChildOf(target, pasted);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->GetName(), "Core");
    int x = 0;
    copy->GetX(x);
    EXPECT_EQ(x, 70); // the stored position; the view centres on it

    // A whole submap with what it holds.
    const std::vector<plat::BYTE> whole = MapObjectBytes(Root(), s);
    ASSERT_EQ(PasteMapObjectBytes(target, whole.data(), whole.size(), pasted), 1);
    auto* copied = static_cast<CSubmap*>(ChildOf(target, pasted));
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(ChildCount(copied), 2);
    const size_t submaps = doc.GetSubmapCount();

    // Every cut of either block (the end mark included) adds nothing, and
    // a submap cut after its first child takes that child back too.
    const int before = ChildCount(target);
    for (const auto* block : {&bytes, &whole})
        for (size_t n = 1; n < block->size(); n += (n < 40 ? 1 : 7)) {
            pasted = 0x999;
            EXPECT_EQ(PasteMapObjectBytes(target, block->data(), n, pasted), 0) << n;
            EXPECT_EQ(pasted, 0u);
        }
    EXPECT_EQ(ChildCount(target), before);
    EXPECT_EQ(doc.GetSubmapCount(), submaps);

    // Pasted data never renames the root map.
    Root()->SetName("Root");
    const std::vector<plat::BYTE> root = [&] {
        plat::CMemFile file;
        plat::CArchive ar(&file, plat::CArchive::store);
        Root()->CMapObject::SerializeRecord(ar, nullptr, kLoadDocument);
        ar << kEndOfRecords;
        ar.Close();
        return file.Detach();
    }();
    Root()->SetName("Kept");
    EXPECT_EQ(PasteMapObjectBytes(target, root.data(), root.size(), pasted), 0);
    EXPECT_EQ(Root()->GetName(), "Kept");
}

TEST_F(EditingTest, DiscoveryResultsTable) {
    WORD plugIn = static_cast<WORD>(env.RegisterWithoutLibrary("Disc"));
    DWORD text = 0, device = 0;
    ASSERT_EQ(Root()->CreateChild(513, 0, text), 1);
    ASSERT_EQ(Root()->CreateChild(plugIn, 0, device), 1);
    // Objects of a module without its library keep the stored component:
    // one with an empty table and one with a row.
    auto withTable = [&](int rows) {
        CProperty* tree = ChildOf(Root(), device)->GetRoot()->Duplicate();
        CProperty* component = nullptr;
        tree->AddProperty(component, 1);
        CProperty* table = nullptr;
        component->AddProperty(table, 1);
        table->SetName("Discovery Results");
        for (int i = 0; i < rows; ++i) {
            CProperty* row = nullptr;
            table->AddProperty(row, 1);
        }
        DWORD id = 0;
        EXPECT_EQ(Root()->InsertFromTree(tree, id, 0, 0), 1);
        delete tree;
        return id;
    };
    const DWORD none = withTable(0), one = withTable(1);
    bool empty = false;
    EXPECT_TRUE(GetDiscoveryTable(Root(), none, empty));
    EXPECT_TRUE(empty);
    EXPECT_TRUE(GetDiscoveryTable(Root(), one, empty));
    EXPECT_FALSE(empty);
    EXPECT_NE(FindDiscoveryResults(Root(), one), nullptr);
    EXPECT_EQ(FindDiscoveryResults(Root(), device), nullptr); // no table
    EXPECT_EQ(FindDiscoveryResults(Root(), text), nullptr);   // no component
    EXPECT_EQ(FindDiscoveryResults(Root(), 0x5550004), nullptr);
    EXPECT_FALSE(GetDiscoveryTable(Root(), text, empty));
    EXPECT_TRUE(empty);
}
