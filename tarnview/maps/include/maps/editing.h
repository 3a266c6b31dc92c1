#pragma once
// Map edits that need no window: adding a component to a submap, the bytes
// of a copied map object and their paste, and the discovery results table
// of an object.
#include <vector>

#include "maps/submap.h"

class CProperty;

namespace maps {

// Adds an object of component (module, item) at (x, y) to a local submap
// and, with activate, queues its activation on the module's thread and
// lets the thread run its queue. 1 with the new id; 0 with id 0 when no
// object was made.
int AddComponentLocal(CSubmap* submap, plat::WORD module, plat::WORD item, int x, int y,
                      plat::DWORD& id, int activate);

// The bytes a copy of object `id` of the submap puts on the clipboard: its
// record (a submap with all it holds) and the end mark 0xFFFFFFFF. Empty
// when the object is missing, the id names no child or the record cannot be
// written.
std::vector<plat::BYTE> MapObjectBytes(CSubmap* submap, plat::DWORD id);

// Reads pasted bytes into the submap through the map file's reader (in a
// zeroed buffer of ClipboardReadSize(size)). 1 with the new object's id
// once the whole record and its end mark were read; its activations (and
// those of what it holds) are then queued, not yet run. Otherwise 0 and
// id 0, with nothing inserted and nothing queued.
int PasteMapObjectBytes(CSubmap* submap, const plat::BYTE* data, size_t size, plat::DWORD& id);

// The "DISCOVERY RESULTS" child of the component subtree of child `id` of
// the submap, or null (no such object, no component, no table).
CProperty* FindDiscoveryResults(CSubmap* submap, plat::DWORD id);
// Whether child `id` has a discovery results table; empty tells whether it
// has no row.
bool GetDiscoveryTable(CSubmap* submap, plat::DWORD id, bool& empty);

// Copies values by name: each named child of source from index `first` on
// gives its value to the first direct child of destination with the same
// name (ASCII case ignored) when that one is editable, and the pair is
// walked the same way from index 0. Callers hold EngineLock.
void CopyMatchingProperties(CProperty* destination, const CProperty* source, plat::DWORD first);

} // namespace maps
