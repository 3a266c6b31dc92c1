#pragma once
// What the map windows need from the rest of the program: the main frame's
// status and event-source calls, and the component bitmaps of the module
// manager. The main frame implements IMapHost; tests use recording fakes.
#include <string>
#include <vector>

#include "platform/types.h"

class CMapObject;
class CSubmap;

namespace maps {

class IMapHost {
public:
    virtual ~IMapHost() = default;
    virtual void SetStatusText(const std::string& text) = 0;
    virtual void SetMapStatus(int x, int y, int controls, int objects) = 0;
    virtual void ResetStatusPanes() = 0;
    virtual void AddEventSource(CSubmap* parent, plat::DWORD id, plat::WORD parentKey) = 0;
    virtual void RemoveEventSource(CMapObject* object, plat::DWORD id, plat::WORD parentKey) = 0;
    virtual void RenameEventSource(plat::DWORD id, plat::WORD parentKey) = 0;
    // The all-maps tree's item count, and the status bar's progress bar of
    // long map operations; windows that never show them need not care.
    virtual void SetTreeStatus(int /*count*/) {}
    virtual int ShowProgress(const std::string& /*label*/, int /*low*/, int /*high*/) { return 1; }
    virtual void SetProgress(int /*position*/) {}
    virtual void HideProgress() {}
    // The workspace bar reads the object's name again (a submap renamed).
    virtual void UpdateObjectName(plat::DWORD /*id*/, plat::WORD /*submapKey*/) {}
};

// The large bitmap (packed DIB bytes) of a component item; false when the
// item has none.
class IItemBitmaps {
public:
    virtual ~IItemBitmaps() = default;
    virtual bool GetItemBitmap(plat::WORD module, plat::WORD item,
                               std::vector<plat::BYTE>& bits) = 0;
    // The small bitmap (a dragged component's image); none by default.
    virtual bool GetItemSmallBitmap(plat::WORD /*module*/, plat::WORD /*item*/,
                                    std::vector<plat::BYTE>& /*bits*/) {
        return false;
    }
};

// The settings a map view reads when it is made.
struct MapViewOptions {
    bool readOnly = false;      // read-only workspace
    bool lockPositions = false; // the document's "lock object position"
    int staticColour = 0;       // index into the colour-format table
    int width = 800, height = 600;
    int gridFlags = 0; // bit 0 show the grid, bit 1 snap to it
    int gridSpace = 10;
    std::string workspaceFolder; // relative image names are looked up here
};

} // namespace maps
