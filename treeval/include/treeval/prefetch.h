#pragma once
// Cache hints for a thread about to read trees that another thread built:
// each tree's memory is then in the other core's cache, and reading it node
// by node waits on one miss after another. Walking several trees a few
// steps apart, one level per call, overlaps those misses.
//
// Only for trees the calling thread owns (no other thread changes them
// meanwhile): nothing is locked, nothing is changed, and nothing the call
// reads decides anything but which addresses to hint.
#include "platform/export.h"

class CProperty;

// level 0: the node; 1: its array of children; 2: the children; 3: the
// children's names and value data. Each level reads what the one before
// brought in: call them in order, some work apart.
HV_EXPORT void TreevalPrefetch(const CProperty* node, int level);
