#pragma once
// What the module threads ask of the map subsystem: the map document of the
// open workspace, in which the notification drain names the source of a
// status event, and the submaps whose children the activation queue starts.
// The map subsystem's map service (router entry 2), map document and
// submaps implement these.
#include "engine/eventsource.h"
#include "platform/types.h"

// The map object id of object index i in its submap: (i << 16) | 4.
inline constexpr plat::DWORD MapObjectIdOfIndex(plat::WORD index) {
    return static_cast<plat::DWORD>(index) << 16 | 4;
}

class IMapDocument {
public:
    virtual ~IMapDocument() = default;
    // 1 with the map object of that id in the submap of that key (key
    // 0xFFFF with object id 4 gives the root submap), else 0. Called with
    // EngineLock held, which guards the document.
    virtual int LookupObject(plat::WORD submapKey, plat::DWORD objectId, IMapObject*& object) = 0;
};

// The map service, as the router's service-2 handler offers it beside its
// CServiceHandler part.
class IMapService {
public:
    virtual ~IMapService() = default;
    // The document of the open workspace; null while none is open. Called
    // with EngineLock held.
    virtual IMapDocument* GetMapDocument() = 0;
};

// A submap, as the activation queue of a module thread holds it.
class ISubmap {
public:
    virtual ~ISubmap() = default;
    // Looks up the child with that object id and activates it through its
    // component (the plug-in's BrxActivateObject with the child's cookie).
    // Runs on the module thread of the child's module, without EngineLock.
    virtual int ActivateChild(plat::DWORD objectId) = 0;
};
