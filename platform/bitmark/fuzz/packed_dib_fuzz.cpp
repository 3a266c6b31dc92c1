// Packed DIB bytes come from map files and module descriptions: whatever
// they hold, loading either fails cleanly or gives a bitmap that every
// later operation can use.
#include <cstddef>
#include <cstdint>

#include "bitmark/dib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    bitmark::CDIB dib;
    if (!dib.Load(data, size))
        return 0;
    if (dib.GetWidth() * dib.GetHeight() > 1 << 20)
        return 0; // large but valid pictures add nothing past decoding
    bitmark::CDIB target;
    target.Create(64, 64, bitmark::DIB_PAL8);
    dib.CopyBits(&target, -3, 5, dib.GetWidth(), dib.GetHeight(), 1, 0, bitmark::TRANS_KEY);
    dib.SetDIBType(bitmark::DIB_GRAY8);
    dib.CopySelectedBits(0, 0, dib.GetWidth(), dib.GetHeight(), 0x00FF00, 2);
    dib.SetSize(bitmark::CSize(7, 5));
    return 0;
}
