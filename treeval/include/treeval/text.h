#pragma once
// A node's text value written straight into the caller's memory: for fixed
// fields (log records) that would otherwise take a converted copy, copy it
// and free it again.
#include <cstddef>

#include "platform/export.h"

class CProperty;
class CValue;

// Writes the UTF-8 form of the node's text value (PROP_SYNTAX_OCTETS) into
// out: at most size bytes, cut before a character that does not fit whole,
// with no terminator. The count of bytes written; -1 when the node is null,
// has no text value (nothing is written) or memory runs out.
HV_EXPORT long TreevalCopyText(const CProperty* node, char* out, size_t size);

// Sets value to the UTF-8 text at text that ends at its first zero byte or
// after size bytes, whichever comes first (a fixed field of a record), as
// CValue::Set(PROP_SYNTAX_OCTETS, ...) sets that text: one pass finds its
// end, and an ASCII text is widened as it stands. 1; 0 when value or text
// is null, or when memory runs out (the value is then empty, as after that
// Set).
HV_EXPORT int TreevalSetText(CValue* value, const char* text, size_t size);
