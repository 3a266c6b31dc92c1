#pragma once
// Several children of a node in one call: one hold of the node's section
// where a call per child would take it once for each.
#include "platform/export.h"
#include "platform/types.h"

class CProperty;

// The count of node's children (0 for a null node); the children from index
// first on go into out, count of them, and null where the node has none.
HV_EXPORT plat::DWORD TreevalGetChildren(const CProperty* node, plat::DWORD first,
                                         plat::DWORD count, CProperty** out);
