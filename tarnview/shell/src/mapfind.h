#pragma once
// The Find dialog on a map view: the map's shown objects, searched by name
// and status from the selected one, the one found selected.
#include <wx/aui/aui.h>
#include <wx/aui/tabmdi.h>

#include <string>
#include <utility>
#include <vector>

#include "eventviewui.h"
#include "maps/maptree.h"

class CMapObject;
namespace maps {
class CAllMapView;
class CMapView;
} // namespace maps

class CMapViewFind : public IFindTarget, private maps::IFindTree {
public:
    explicit CMapViewFind(maps::CMapView* view) : m_pView(view) {}
    bool FindNext(const std::string& name, int options, plat::DWORD statusMask, bool forward,
                  bool repeated) override;
    void ResetSearch() override { m_search.Reset(); }

private:
    // The map is the root; its shown objects are its children.
    Item Root() const override;
    Item FirstChild(Item item) const override;
    Item NextSibling(Item item) const override;
    Item PrevSibling(Item item) const override;
    Item Parent(Item item) const override;
    std::string Text(Item item) const override;
    bool Status(Item item, plat::DWORD& status) const override;
    int IndexOf(Item item) const;

    maps::CMapView* m_pView;
    std::vector<std::pair<plat::DWORD, CMapObject*>> m_children;
    maps::CMapTreeSearch m_search;
};

// The Find dialog on the tree of all maps: a match becomes the tree's
// selected and current item.
class CMapTreeFind : public IFindTarget {
public:
    explicit CMapTreeFind(maps::CAllMapView* tree) : m_pTree(tree) {}
    bool FindNext(const std::string& name, int options, plat::DWORD statusMask, bool forward,
                  bool repeated) override;
    void ResetSearch() override;

private:
    maps::CAllMapView* m_pTree;
};
