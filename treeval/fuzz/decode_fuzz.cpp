// Decode of arbitrary bytes: refused or decoded, never a crash, a leak or
// a read past the input. A decoded tree must encode again to a message
// that decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "treeval/treeval.h"

using plat::BYTE;
using plat::DWORD;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20))
        return 0;
    DWORD length = static_cast<DWORD>(size);
    CProperty root;
    DWORD rest = 0;
    int result = CProperty::Decode(&root, data, length, rest, 0);
    if (result != PROP_DECODE_DONE && result != PROP_DECODE_MORE && result != PROP_DECODE_BAD)
        abort();
    if (result == PROP_DECODE_DONE) {
        if (rest > length - 8)
            abort();
        int wide = data[0] == 0x22 ? 1 : 0;
        BYTE* once = nullptr;
        DWORD onceLength = 0;
        if (!CProperty::Encode(&root, once, onceLength, wide))
            abort();
        CProperty again;
        if (CProperty::Decode(&again, once, onceLength, rest, 0) != PROP_DECODE_DONE || rest != 0)
            abort();
        BYTE* twice = nullptr;
        DWORD twiceLength = 0;
        if (!CProperty::Encode(&again, twice, twiceLength, wide))
            abort();
        if (onceLength != twiceLength || memcmp(once, twice, onceLength) != 0)
            abort();
        CProperty::FreeDescriptor(once);
        CProperty::FreeDescriptor(twice);
    }

    // The stream readers take the same records without the message header.
    CMemStream narrow;
    narrow.Write(data, length);
    narrow.ResetDataPtr();
    CProperty fromNarrow;
    fromNarrow << narrow;
    CWMemStream wide;
    wide.Write(data, length);
    wide.ResetDataPtr();
    CValue value;
    value << wide;
    return 0;
}
