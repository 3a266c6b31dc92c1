// The tree of all maps without windows: where a name goes among its
// siblings, the status variant and image of an item, and Find over a small
// tree model.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "maps/maptree.h"

using namespace maps;
using plat::DWORD;

namespace {

// Inserts names one by one as the tree does and gives the resulting order.
std::vector<std::string> Sorted(const std::vector<std::string>& inserted) {
    std::vector<std::string> siblings;
    for (const auto& name : inserted) {
        const size_t walk = InsertPlace(siblings, name);
        const size_t fast =
            SortedInsertPlace(siblings.size(), name, [&](size_t i) { return siblings[i]; });
        EXPECT_EQ(walk, fast) << name;
        siblings.insert(siblings.begin() + static_cast<long>(walk), name);
    }
    return siblings;
}

TEST(MapTreeRules, SortPlace) {
    const struct {
        std::vector<std::string> inserted, expected;
    } cases[] = {
        // An equal name goes before the one already there.
        {{"beta", "Alpha", "alpha"}, {"alpha", "Alpha", "beta"}},
        {{"alpha", "Alpha"}, {"Alpha", "alpha"}},
        {{"Router", "router"}, {"router", "Router"}},
        {{"b", "a", "c", "B"}, {"a", "B", "b", "c"}},
        // A prefix sorts first; '_' sorts before letters, as in lower case.
        {{"node10", "node1", "node"}, {"node", "node1", "node10"}},
        {{"zeta", "_x", "Abc"}, {"_x", "Abc", "zeta"}},
        {{}, {}},
        {{"", "a", ""}, {"", "", "a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Sorted(c.inserted), c.expected);
    // The walk over unsorted siblings stops at the first successor it does
    // not follow.
    EXPECT_EQ(InsertPlace({"a", "z", "c"}, "d"), 1u);
    EXPECT_EQ(InsertPlace({"m"}, "z"), 1u);
    EXPECT_EQ(InsertPlace({"m"}, "M"), 0u);
}

TEST(MapTreeRules, StatusVariantAndImage) {
    const struct {
        DWORD status;
        int variant;
    } cases[] = {
        {0, 5},     {31, 5},    {32, 0},  {63, 0},  {64, 1},   {127, 1},         {128, 2},
        {255, 2},   {256, 3},   {511, 3}, {512, 4}, {1023, 4}, {0x400 | 512, 4}, // upper bits
        {0x400, 5}, {0xFC20, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(StatusVariant(c.status), c.variant) << c.status;
    EXPECT_EQ(ObjectImage(true, 2, true, 512), 6);
    EXPECT_EQ(ObjectImage(true, 20, true, 0), 25);
    EXPECT_EQ(ObjectImage(false, 20, true, 40), 0);
    EXPECT_EQ(ObjectImage(true, 20, false, 40), 0);
}

// A tree of named nodes with status words.
struct Node {
    std::string name;
    DWORD status = 32;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    Node* Add(const std::string& n, DWORD s = 32) {
        children.push_back(std::make_unique<Node>());
        Node* c = children.back().get();
        c->name = n;
        c->status = s;
        c->parent = this;
        return c;
    }
};

class Model : public IFindTree {
public:
    explicit Model(Node* root) : m_root(root) {}
    Item Root() const override { return m_root; }
    Item FirstChild(Item i) const override {
        const Node* n = N(i);
        return n->children.empty() ? nullptr : n->children.front().get();
    }
    Item NextSibling(Item i) const override { return Sibling(i, 1); }
    Item PrevSibling(Item i) const override { return Sibling(i, -1); }
    Item Parent(Item i) const override { return N(i)->parent; }
    std::string Text(Item i) const override { return N(i)->name; }
    bool Status(Item i, DWORD& s) const override {
        s = N(i)->status;
        return N(i)->status != 0xDEAD;
    }

private:
    static const Node* N(Item i) { return static_cast<const Node*>(i); }
    Item Sibling(Item i, int step) const {
        const Node* p = N(i)->parent;
        if (p == nullptr)
            return nullptr;
        for (size_t k = 0; k < p->children.size(); ++k)
            if (p->children[k].get() == i) {
                const long j = static_cast<long>(k) + step;
                return j >= 0 && j < static_cast<long>(p->children.size())
                           ? p->children[static_cast<size_t>(j)].get()
                           : nullptr;
            }
        return nullptr;
    }
    Node* m_root;
};

class FindTest : public ::testing::Test {
protected:
    void SetUp() override {
        root.name = "Root map";
        router = root.Add("Router", 512);
        branch = root.Add("Branch");
        branchRouter = branch->Add("router-b", 40);
        printer = branch->Add("Printer", 300);
        deep = branch->Add("Deep");
        deepRouter = deep->Add("ROUTER-deep", 600);
        server = root.Add("Server", 0xDEAD); // status unreadable
    }
    std::vector<const void*> All(const std::string& name, int options, DWORD mask, bool forward,
                                 const void* current) {
        std::vector<const void*> out;
        bool started = false;
        while (const void* hit =
                   search.FindNext(model, current, name, options, mask, forward, started)) {
            out.push_back(hit);
            started = true;
        }
        return out;
    }
    Node root;
    Node *router, *branch, *branchRouter, *printer, *deep, *deepRouter, *server;
    Model model{&root};
    CMapTreeSearch search;
};

TEST_F(FindTest, ForwardFromTheCurrentItem) {
    const void* r = router;
    // Without submaps only the start's level: prefix, any case.
    EXPECT_EQ(All("rout", 0, 0, true, r), (std::vector<const void*>{router}));
    search.Reset();
    // With submaps each child level in turn, depth first.
    EXPECT_EQ(All("rout", FIND_SUBMAPS, 0, true, r),
              (std::vector<const void*>{router, branchRouter, deepRouter}));
    // Two searches give two matches; after a reset the first comes again.
    search.Reset();
    EXPECT_EQ(search.FindNext(model, r, "ROUTER", FIND_SUBMAPS, 0, true, false), router);
    EXPECT_EQ(search.FindNext(model, r, "ROUTER", FIND_SUBMAPS, 0, true, true), branchRouter);
    search.Reset();
    EXPECT_EQ(search.FindNext(model, r, "ROUTER", FIND_SUBMAPS, 0, true, false), router);
}

TEST_F(FindTest, WholeNameStatusAndStart) {
    // Whole name: exact text in any case; the empty name matches all.
    EXPECT_EQ(All("router", FIND_SUBMAPS | FIND_WHOLE_NAME, 0, true, router),
              (std::vector<const void*>{router}));
    search.Reset();
    EXPECT_EQ(All("", FIND_WHOLE_NAME, 0, true, router).size(), 3u);
    search.Reset();
    // Status: the word, the mask and 0x3FF share a bit; an unreadable
    // status never matches.
    EXPECT_EQ(All("", FIND_SUBMAPS | FIND_STATUS, 512, true, router),
              (std::vector<const void*>{router, deepRouter}));
    search.Reset();
    EXPECT_EQ(All("Se", FIND_STATUS, 0xFFFF, true, router).size(), 0u);
    search.Reset();
    // Without a current item the search starts at the root; started
    // searches skip the start item itself.
    EXPECT_EQ(search.FindNext(model, nullptr, "", FIND_SUBMAPS, 0, true, false), &root);
    search.Reset();
    EXPECT_EQ(search.FindNext(model, nullptr, "Root", FIND_SUBMAPS, 0, true, true), nullptr);
    Node empty;
    Model none(nullptr);
    CMapTreeSearch s;
    EXPECT_EQ(s.FindNext(none, nullptr, "", 0, 0, true, false), nullptr);
}

TEST_F(FindTest, BackwardAndDirectionsKeepTheirOwnLists) {
    // From the deep router back: its level, then the parents' levels.
    EXPECT_EQ(
        All("", FIND_SUBMAPS, 0, false, deepRouter),
        (std::vector<const void*>{deepRouter, deep, printer, branchRouter, branch, router, &root}));
    // The forward list is separate: forward still finds from the start.
    EXPECT_EQ(search.FindNext(model, deepRouter, "", FIND_SUBMAPS, 0, true, false), deepRouter);
    EXPECT_EQ(search.FoundCount(false), 7u);
    EXPECT_EQ(search.FoundCount(true), 1u);
    // A deleted item leaves the state.
    search.Forget(deepRouter);
    EXPECT_EQ(search.FoundCount(true), 0u);
    EXPECT_EQ(search.Position(), nullptr);
}

} // namespace
