/*
 * Finds the next object by name and status and selects it, either among the shown objects of one
 * map or in the tree of all maps. For one map, FindNext refreshes the child list and passes its
 * own object to the search as a two-level tree; the small navigation methods answer from that same
 * list. For all maps, the search and its state are left to the tree view.
 */
#include "mapfind.h"

#include "maps/allmapview.h"
#include "maps/mapview.h"
#include "maps/submap.h"

using plat::DWORD;

bool CMapViewFind::FindNext(const std::string& name, int options, DWORD statusMask, bool forward,
                            bool repeated) {
    if (m_pView == nullptr || m_pView->GetSubmap() == nullptr)
        return false;
    // Objects come and go between two searches.
    m_children = maps::ShownChildren(m_pView->GetSubmap());
    // From the selected object, else from the first one.
    Item current = m_children.empty() ? nullptr : m_children.front().second;
    for (const auto& child : m_children)
        if (child.first == m_pView->GetSelectedObject())
            current = child.second;
    // One map: no submaps below it.
    const Item found = m_search.FindNext(*this, current, name, options & ~maps::FIND_SUBMAPS,
                                         statusMask, forward, repeated);
    // The map itself is not in the child list, so a match on the root gives -1, as no match does,
    // and nothing is selected.
    const int index = IndexOf(found);
    if (index < 0)
        return false;
    return m_pView->SelectObject(m_children[static_cast<size_t>(index)].first);
}

CMapViewFind::Item CMapViewFind::Root() const {
    // Cast to CMapObject first, because Text and Status cast an item back to that type.
    return m_pView != nullptr ? static_cast<const CMapObject*>(m_pView->GetSubmap()) : nullptr;
}

int CMapViewFind::IndexOf(Item item) const {
    for (size_t i = 0; item != nullptr && i < m_children.size(); ++i)
        if (m_children[i].second == item)
            return static_cast<int>(i);
    return -1;
}

// Only the root has a first child, which keeps the search one level deep.
CMapViewFind::Item CMapViewFind::FirstChild(Item item) const {
    return item == Root() && !m_children.empty() ? m_children.front().second : nullptr;
}

CMapViewFind::Item CMapViewFind::NextSibling(Item item) const {
    const int i = IndexOf(item);
    return i >= 0 && static_cast<size_t>(i) + 1 < m_children.size()
               ? m_children[static_cast<size_t>(i) + 1].second
               : nullptr;
}

CMapViewFind::Item CMapViewFind::PrevSibling(Item item) const {
    // Index 0 is the first child and -1 an item not in the list; neither has a predecessor.
    const int i = IndexOf(item);
    return i > 0 ? m_children[static_cast<size_t>(i) - 1].second : nullptr;
}

// The root is not in its own list, so its parent is null and a walk upwards ends there.
CMapViewFind::Item CMapViewFind::Parent(Item item) const {
    return IndexOf(item) >= 0 ? Root() : nullptr;
}

std::string CMapViewFind::Text(Item item) const {
    return item != nullptr ? static_cast<const CMapObject*>(item)->GetName() : std::string();
}

bool CMapViewFind::Status(Item item, DWORD& status) const {
    return item != nullptr && static_cast<const CMapObject*>(item)->GetStatus(status) != 0;
}

bool CMapTreeFind::FindNext(const std::string& name, int options, DWORD statusMask, bool forward,
                            bool repeated) {
    wxTreeItemId item;
    CMapObject* object = nullptr;
    if (m_pTree == nullptr ||
        !m_pTree->FindNext(name, options, statusMask, forward, repeated, item, object))
        return false;
    m_pTree->SelectItem(item);
    return true;
}

void CMapTreeFind::ResetSearch() {
    if (m_pTree != nullptr)
        m_pTree->ResetSearch();
}
