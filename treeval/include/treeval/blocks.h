#pragma once
// Small blocks from the library's per-thread pools, for objects of other
// libraries that are made and freed by the thousand along with their trees
// (a map's objects): they come from the same spans, handed out in order
// from a span whose blocks are all free, without the general heap's search.
// Any thread may free a block.
#include <cstddef>

#include "platform/export.h"

// Blocks up to this size come from the pools; larger ones from malloc.
inline constexpr size_t kTreevalMaxBlock = 256;

// A block of size bytes, aligned to 8 at least; null when out of memory.
HV_EXPORT void* TreevalNewBlock(size_t size);
// Frees a block from TreevalNewBlock (null does nothing).
HV_EXPORT void TreevalFreeBlock(void* p);
