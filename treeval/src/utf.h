#pragma once
// Text conversion for the property trees: the platform's buffer converters.
#include <cstddef>

#include "platform/base.h"

namespace treeval_detail {

using plat::Utf16Length;
using plat::Utf16ToUtf8;
using plat::Utf8Length;
using plat::Utf8ToUtf16;

inline size_t Length16(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

} // namespace treeval_detail
