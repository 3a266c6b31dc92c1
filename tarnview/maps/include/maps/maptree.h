#pragma once
// The rules of the tree of all maps, kept free of window code: the place of
// a new name among its siblings, the status variant of an item's image, the
// image index, and the Find walk over any tree that offers its items'
// links and texts.
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/types.h"

class CModuleMng;

namespace maps {

// The images a component has: one per status variant.
inline constexpr int kStatusVariants = 6;
// The variant of a status word (its low 10 bits): 5 below 32, then 0 to 4
// for OK, Unknown, Informational, Warning and Critical.
int StatusVariant(plat::DWORD status);
// An object's image: the first of its component's six images + variant; 0
// when the component has no images or the status cannot be read. (Counting
// from the module's first image by item x 6 would give the items after one
// without a bitmap the images of the next item, or none at all.)
int ObjectImage(bool hasImages, int first, bool hasStatus, plat::DWORD status);

// Names compare without regard to ASCII case (as lower case, so '_' sorts
// before letters); < 0, 0 or > 0.
int CompareNames(const std::string& a, const std::string& b);
// Where a new name goes among siblings with these names, as an index to
// insert before: first when it compares at or before the first; otherwise
// after the last sibling, walking from the first, whose successor's name it
// does not follow. In sorted siblings that is before the first name equal
// to it or after it.
size_t InsertPlace(const std::vector<std::string>& siblings, const std::string& name);
// The same over sorted siblings in O(log n); `nameAt(i)` gives name i.
template <class NameAt>
size_t SortedInsertPlace(size_t count, const std::string& name, NameAt nameAt) {
    size_t low = 0, high = count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (CompareNames(name, nameAt(mid)) > 0)
            low = mid + 1;
        else
            high = mid;
    }
    return low;
}

// A tree as the Find walk sees it; items are opaque non-null handles.
class IFindTree {
public:
    using Item = const void*;
    virtual ~IFindTree() = default;
    virtual Item Root() const = 0;
    virtual Item FirstChild(Item item) const = 0;
    virtual Item NextSibling(Item item) const = 0;
    virtual Item PrevSibling(Item item) const = 0;
    virtual Item Parent(Item item) const = 0;
    virtual std::string Text(Item item) const = 0;
    // The object's status word; false when it cannot be read.
    virtual bool Status(Item item, plat::DWORD& status) const = 0;
};

// The Find dialog's options.
enum FindOptions : int {
    FIND_SUBMAPS = 0x01,
    FIND_WHOLE_NAME = 0x04,
    FIND_STATUS = 0x08,
};

// The search state of the tree: where searches start and what each
// direction has found since the last reset, so that repeated searches give
// successive matches.
class CMapTreeSearch {
public:
    using Item = IFindTree::Item;
    void Reset();
    // Finds the next match from the search position (the current item, else
    // the root, when none is set yet); null when nothing more matches.
    Item FindNext(const IFindTree& tree, Item current, const std::string& name, int options,
                  plat::DWORD statusMask, bool forward, bool alreadyStarted);
    // An item is going: it leaves the state.
    void Forget(Item item);
    Item Position() const { return m_position; }
    size_t FoundCount(bool forward) const { return (forward ? m_forward : m_backward).size(); }

private:
    struct Query;
    bool Matches(const IFindTree& tree, Item item, const Query& q);
    Item WalkForward(const IFindTree& tree, Item start, bool testStart, const Query& q);
    Item WalkBackward(const IFindTree& tree, Item start, bool testStart, const Query& q);

    Item m_position = nullptr;
    std::unordered_set<Item> m_forward, m_backward;
};

// The small bitmaps of every component, in the order the tree's images are
// built: the interactive module first, then the plug-ins in the module
// manager's order. An item without a small bitmap has empty bytes.
struct ModuleBitmaps {
    plat::WORD module = 0;
    std::vector<std::vector<plat::BYTE>> items;
};
// Read under EngineLock.
std::vector<ModuleBitmaps> CollectSmallBitmaps(CModuleMng* manager);

} // namespace maps
