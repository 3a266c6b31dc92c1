#pragma once
// A node's text value written straight into the caller's memory: for fixed
// fields (log records) that would otherwise take a converted copy, copy it
// and free it again.
#include <cstddef>

#include "platform/export.h"

class CProperty;

// Writes the UTF-8 form of the node's text value (PROP_SYNTAX_OCTETS) into
// out: at most size bytes, cut before a character that does not fit whole,
// with no terminator. The count of bytes written; -1 when the node is null,
// has no text value (nothing is written) or memory runs out.
HV_EXPORT long TreevalCopyText(const CProperty* node, char* out, size_t size);
