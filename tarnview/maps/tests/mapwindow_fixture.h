#pragma once
// What the tests and benchmarks of the map windows share: a host that only
// keeps the status texts, and the value text the property pane shows for a
// node.
#include <string>
#include <utility>
#include <vector>

#include "maps/maphost.h"

namespace mapstest {

struct TextHost : maps::IMapHost {
    std::vector<std::string> texts;
    void SetStatusText(const std::string& text) override { texts.push_back(text); }
    void SetMapStatus(int, int, int, int) override {}
    void ResetStatusPanes() override {}
    void AddEventSource(CSubmap*, plat::DWORD, plat::WORD) override {}
    void RemoveEventSource(CMapObject*, plat::DWORD, plat::WORD) override {}
    void RenameEventSource(plat::DWORD, plat::WORD) override {}
    std::vector<std::pair<plat::DWORD, plat::WORD>> names; // UpdateObjectName
    void UpdateObjectName(plat::DWORD id, plat::WORD key) override { names.push_back({id, key}); }
};

// The value text of the pane's top-level row of `node`; "(no row)" without one.
template <class Pane> std::string ShownValue(Pane* pane, const void* node) {
    std::string name, value;
    for (auto item = pane->GetItems().GetChild(nullptr); item != nullptr;
         item = pane->GetItems().GetNextSibling(item)) {
        CProperty* shown = nullptr;
        pane->GetItemData(item, name, value, shown);
        if (shown == node)
            return value;
    }
    return "(no row)";
}

} // namespace mapstest
