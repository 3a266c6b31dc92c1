#pragma once
// UTF-8 <-> UTF-16 conversion into caller buffers, without temporaries.
// Same rules as the platform's converters: every byte that does not start a
// well-formed sequence becomes U+FFFD, and so does a lone surrogate.
#include <cstddef>
#include <cstdint>

namespace treeval_detail {

// Code units that s (n bytes) converts to.
size_t Utf16Length(const char* s, size_t n);
// Converts n bytes of s into dst (room for Utf16Length units); returns the units written.
size_t Utf8ToUtf16(const char* s, size_t n, char16_t* dst);
// Bytes that s (n units) converts to.
size_t Utf8Length(const char16_t* s, size_t n);
// Converts into dst (room for Utf8Length bytes; 3 * n always suffices); returns bytes.
size_t Utf16ToUtf8(const char16_t* s, size_t n, char* dst);

inline size_t Length16(const char16_t* s) {
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

} // namespace treeval_detail
