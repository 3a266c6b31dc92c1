// Reads values of every kind from arbitrary bytes: the reader must stop
// cleanly at the end, whatever the bytes claim.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/archive.h"
#include "platform/files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    // The first byte picks the order of value kinds; the rest is the archive.
    const unsigned seed = data[0];
    plat::CMemFile mf(data + 1, static_cast<plat::UINT>(size - 1));
    plat::CArchive ar(&mf, plat::CArchive::load, 16 + (seed & 63));
    for (unsigned i = 0; i < 64 && ar.IsOk(); ++i) {
        switch ((seed + i * 7) % 7) {
        case 0: {
            plat::BYTE b;
            ar >> b;
            break;
        }
        case 1: {
            plat::WORD w;
            ar >> w;
            break;
        }
        case 2: {
            plat::DWORD d;
            ar >> d;
            break;
        }
        case 3: {
            std::string s;
            ar >> s;
            break;
        }
        case 4: {
            std::u16string s;
            ar >> s;
            break;
        }
        case 5: {
            double v;
            ar >> v;
            break;
        }
        default: {
            char buf[32];
            ar.Read(buf, sizeof buf);
            break;
        }
        }
        if (ar.GetPosition() > size - 1)
            __builtin_trap();
    }
    ar.Close();
    return 0;
}
