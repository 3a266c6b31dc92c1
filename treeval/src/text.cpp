/*
 * Copies a node's text out as UTF-8 and sets a value from UTF-8, trying a cheap ASCII path before
 * any full conversion.
 */
#include "treeval/text.h"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal.h"
#include "platform/base.h"
#include "utf.h"

using treeval_detail::Access;

// Returns the bytes written, or -1 on failure; no terminator is added, so the caller must use the
// count. A null out is accepted only with size 0.
long TreevalCopyText(const CProperty* node, char* out, size_t size) {
    if (node == nullptr || (out == nullptr && size != 0))
        return -1;
    treeval_detail::NodeGuard g(node);
    const CValue* v = Access::Value(node);
    if (v == nullptr || v->GetSyntax() != PROP_SYNTAX_OCTETS)
        return -1;
    const CValue::Data& d = Access::Data(v);
    if (d.oct.text == nullptr)
        return -1;
    // The byte count includes a two-byte terminator: 8 bytes give 3 units.
    const size_t units = d.oct.bytes / 2 - 1;
    // Texts are mostly ASCII: one unit, one byte, and a cut anywhere falls
    // between characters.
    const size_t most = units < size ? units : size;
    const size_t ascii = treeval_detail::NarrowAscii(d.oct.text, most, out);
    if (ascii == most)
        return static_cast<long>(most);
    // Otherwise as the whole text converted, cut at a character boundary.
    const size_t n = treeval_detail::Utf8Length(d.oct.text, units);
    char* whole = static_cast<char*>(malloc(n));
    if (whole == nullptr)
        return -1;
    treeval_detail::Utf16ToUtf8(d.oct.text, units, whole);
    // With size 1, a leading two-byte character is dropped whole and the result is 0.
    const size_t cut = plat::Utf8CutLength(std::string_view(whole, n), size);
    // Overwrites from the start whatever the ASCII attempt left in out.
    memcpy(out, whole, cut);
    free(whole);
    return static_cast<long>(cut);
}

int TreevalSetText(CValue* value, const char* text, size_t size) {
    if (value == nullptr || text == nullptr)
        return 0;
    bool ascii = false;
    const size_t n =
        treeval_detail::BoundedLength(reinterpret_cast<const unsigned char*>(text), size, ascii);
    return Access::SetUtf8(value, text, n, ascii);
}
