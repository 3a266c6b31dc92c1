/*
 * Copies a run of child pointers out under one guard, adding no references, so a child deleted
 * after the return leaves its pointer dangling.
 */
#include "treeval/children.h"

#include "internal.h"

using plat::DWORD;
using treeval_detail::Access;

DWORD TreevalGetChildren(const CProperty* node, DWORD first, DWORD count, CProperty** out) {
    if (node == nullptr) {
        for (DWORD i = 0; i < count; ++i)
            out[i] = nullptr;
        return 0;
    }
    treeval_detail::NodeGuard g(node);
    const DWORD total = Access::ChildCount(node);
    CProperty* const* children = Access::Children(node);
    // Comparing i with total - first avoids wrap in first + i: with total 5 and first 3, only i 0
    // and 1 pass.
    for (DWORD i = 0; i < count; ++i)
        out[i] = first < total && i < total - first ? children[first + i] : nullptr;
    return total;
}
