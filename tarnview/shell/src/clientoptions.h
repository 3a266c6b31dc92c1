#pragma once
// tarnview's options manager: the engine's option store with the pages that
// edit it. Applying a page stores what changed and makes it take effect.
#include "dialogs.h"
#include "engine/optionsmng.h"
#include "mappage.h"

class CClientOptionsMng : public COptionsMng {
public:
    CClientOptionsMng();
    ~CClientOptionsMng() override = default;

    // 0 without a page window or when nothing changed; else stores the
    // changes, applies them and clears the page's modified state: 1.
    int ApplyGeneralPage();
    void UpdateGeneralPage();
    // The same for the Map page (mappage.cpp).
    int ApplyMapPage();
    void UpdateMapPage();
    void UpdatePages();
    // Message 1031: the page of that section is refreshed.
    void OnOptionsChanged(unsigned section);
    // 0 map, 1 event manager; other sections have nothing to apply locally.
    void ApplyLocalSection(unsigned section);

    CGeneralPage m_generalPage;
    CMapPage m_mapPage;
};

// The engine's OptionsManager is this program's CClientOptionsMng.
inline CClientOptionsMng* ClientOptions() {
    return static_cast<CClientOptionsMng*>(OptionsManager);
}
