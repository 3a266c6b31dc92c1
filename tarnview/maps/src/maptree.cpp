/*
 * Serves a tree of maps and objects: picks an object's image from its status, finds where a new
 * name belongs among sorted siblings, searches the tree by name and status, and gathers the
 * modules' small bitmaps. The search keeps its state between calls: a fixed starting item and one
 * set of items already found per direction. Each call walks again from that start, and the sets
 * make it go on to the next hit. Reset clears both, and Forget drops a single item.
 */
#include "maps/maptree.h"

#include "engine/moduleids.h"
#include "engine/modulemng.h"
#include "treeval/property.h"

namespace maps {

using plat::BYTE;
using plat::DWORD;
using plat::WORD;

// Only the low ten bits count, and the highest one set decides: 0x64 (100) gives 1, while 0x400
// masks to 0 and gives 5. Results stay within 0 to 5.
int StatusVariant(DWORD status) {
    const DWORD level = status & 0x3FF;
    if (level < 32)
        return 5;
    if (level < 64)
        return 0;
    if (level < 128)
        return 1;
    if (level < 256)
        return 2;
    if (level < 512)
        return 3;
    return 4;
}

// Image 0 is the fallback; otherwise the six variants must lie consecutively from first.
int ObjectImage(bool hasImages, int first, bool hasStatus, DWORD status) {
    if (!hasImages || !hasStatus)
        return 0;
    return first + StatusVariant(status);
}

int CompareNames(const std::string& a, const std::string& b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Unsigned, so bytes from 0x80 up sort after ASCII whatever the sign of char. Only ASCII
        // letters are folded.
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return x < y ? -1 : 1;
    }
    // One name is a prefix of the other here, and the shorter sorts first.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Expects siblings already in CompareNames order. A name equal to a sibling goes before it: "Beta"
// among "Alpha", "beta" gives 1. The result can equal the size, meaning append.
size_t InsertPlace(const std::vector<std::string>& siblings, const std::string& name) {
    if (siblings.empty())
        return 0;
    if (CompareNames(name, siblings[0]) <= 0)
        return 0;
    size_t after = 0;
    while (after + 1 < siblings.size() && CompareNames(name, siblings[after + 1]) > 0)
        ++after;
    return after + 1;
}

// --- Find ---

struct CMapTreeSearch::Query {
    std::string upper;
    int options;
    DWORD mask;
    bool forward;
};

namespace {
std::string Upper(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}
} // namespace

void CMapTreeSearch::Reset() {
    m_position = nullptr;
    m_forward.clear();
    m_backward.clear();
}

// Without this, a later node with the same Item value would be refused as already found, or the
// search would start from a removed item.
void CMapTreeSearch::Forget(Item item) {
    if (m_position == item)
        m_position = nullptr;
    m_forward.erase(item);
    m_backward.erase(item);
}

bool CMapTreeSearch::Matches(const IFindTree& tree, Item item, const Query& q) {
    auto& found = q.forward ? m_forward : m_backward;
    if (found.count(item) != 0)
        return false;
    const std::string text = Upper(tree.Text(item));
    // An empty name matches everything in both modes; otherwise the choice is between the whole
    // text and a prefix.
    if (q.options & FIND_WHOLE_NAME) {
        if (!q.upper.empty() && text != q.upper)
            return false;
    } else if (text.size() < q.upper.size() || text.compare(0, q.upper.size(), q.upper) != 0) {
        return false;
    }
    if (q.options & FIND_STATUS) {
        DWORD status = 0;
        // Mask bits above 0x3FF have no effect, and a mask without low bits matches nothing.
        if (!tree.Status(item, status) || (status & q.mask & 0x3FF) == 0)
            return false;
    }
    // Recorded only after every test passed, so an item refused now can still match a later query.
    found.insert(item);
    return true;
}

CMapTreeSearch::Item CMapTreeSearch::WalkForward(const IFindTree& tree, Item start, bool testStart,
                                                 const Query& q) {
    for (Item it = start; it != nullptr; it = tree.NextSibling(it))
        if ((it != start || testStart) && Matches(tree, it, q))
            return it;
    // The whole level is tested before any child, so nearer hits come first. The start's own
    // children are included, its earlier siblings are not.
    if (q.options & FIND_SUBMAPS)
        for (Item it = start; it != nullptr; it = tree.NextSibling(it))
            if (Item child = tree.FirstChild(it))
                if (Item hit = WalkForward(tree, child, true, q))
                    return hit;
    return nullptr;
}

// The parent level is walked once, not once per sibling: the found list
// would refuse the repeats anyway.
CMapTreeSearch::Item CMapTreeSearch::WalkBackward(const IFindTree& tree, Item start, bool testStart,
                                                  const Query& q) {
    for (Item it = start; it != nullptr; it = tree.PrevSibling(it))
        if ((it != start || testStart) && Matches(tree, it, q))
            return it;
    if (q.options & FIND_SUBMAPS)
        if (Item parent = tree.Parent(start))
            return WalkBackward(tree, parent, true, q);
    return nullptr;
}

CMapTreeSearch::Item CMapTreeSearch::FindNext(const IFindTree& tree, Item current,
                                              const std::string& name, int options, DWORD mask,
                                              bool forward, bool alreadyStarted) {
    // The position is set once and not moved to a hit, so current is ignored until Reset, or
    // Forget of that item, clears it.
    if (m_position == nullptr)
        m_position = current != nullptr ? current : tree.Root();
    if (m_position == nullptr)
        return nullptr;
    const Query q{Upper(name), options, mask, forward};
    return forward ? WalkForward(tree, m_position, !alreadyStarted, q)
                   : WalkBackward(tree, m_position, !alreadyStarted, q);
}

// --- images ---

std::vector<ModuleBitmaps> CollectSmallBitmaps(CModuleMng* manager) {
    std::vector<ModuleBitmaps> out;
    if (manager == nullptr)
        return out;
    plat::CriticalSectionLock lock(&EngineLock);
    auto collect = [&](const CProperty* description, WORD module) {
        if (description == nullptr)
            return;
        ModuleBitmaps m;
        m.module = module;
        for (DWORD k = 0;; ++k) {
            const CProperty* item = GetModuleItem(description, k);
            if (item == nullptr)
                break;
            std::vector<BYTE> bytes;
            const CProperty* bitmap = GetItemSmallBitmap(item);
            BYTE* data = nullptr;
            DWORD length = 0;
            if (bitmap != nullptr && bitmap->GetValue(PROP_SYNTAX_BINARY, data, length, 1) &&
                data != nullptr) {
                bytes.assign(data, data + length);
                CProperty::FreeDescriptor(data);
            }
            // Pushed even when empty, so that an index in items stays the module's item number.
            m.items.push_back(std::move(bytes));
        }
        out.push_back(std::move(m));
    };
    collect(manager->GetBuiltInDescription(kInteractiveModuleId), kInteractiveModuleId);
    for (DWORD position = 0;; ++position) {
        const CProperty* description = manager->GetModuleDescription(position);
        if (description == nullptr)
            break;
        collect(description, static_cast<WORD>(GetModuleId(description)));
    }
    return out;
}

} // namespace maps
