// Reads what the engine's managers read from files and from a remote engine:
// option section images, the module list of a map file and packed bitmaps.
// Whatever the bytes, nothing is read outside them; an options image that
// loaded is stored again as a stable image; the module list maps saved ids
// only to installed plug-ins; a bitmap's size never exceeds its bytes.
//
// The first input byte chooses: 0-3 an option section image, 4 a module
// list, 5 a packed bitmap. The rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/dib.h"
#include "engine/modulemng.h"
#include "engine/optionsmng.h"
#include "platform/files.h"
#include "treeval/property.h"
#include "testing/fuzzcheck.h"

using plat::BYTE;
using plat::DWORD;

namespace {

COptionsMng& Options() {
    static COptionsMng* options = new COptionsMng;
    return *options;
}

// Two installed plug-ins, 1024 "Alpha" and 1025 "Beta".
CModuleMng& Modules() {
    static CModuleMng* modules = [] {
        auto* m = new CModuleMng;
        for (const char* name : {"Alpha", "Beta"}) {
            auto* d = new CProperty(&EngineLock);
            CProperty* c = nullptr;
            d->AddProperty(c, 2, 0);
            c->SetValue(PROP_SYNTAX_OCTETS, name);
            d->AddProperty(c, 2, 1);
            c->SetValue(PROP_SYNTAX_OCTETS, "HALVERN Corporation");
            d->AddProperty(c, 2, 2);
            c->SetValue(PROP_SYNTAX_INT, 0);
            d->AddProperty(c, 2, 3);
            c->SetValue(PROP_SYNTAX_UINT32, DWORD{0x10000});
            plat::WORD n = 0;
            m->RegisterDescription(d, &n, 1);
        }
        return m;
    }();
    return *modules;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const unsigned kind = data[0] % 6;
    // A copy of exactly the data, so that a read past it is caught.
    const std::vector<BYTE> bytes(data + 1, data + size);
    const auto length = static_cast<DWORD>(bytes.size());
    if (kind < COptionsMng::SectionCount) {
        COptionsMng& o = Options();
        if (o.LoadSectionImage(kind, bytes.data(), length)) {
            const std::vector<BYTE> image = o.StoreSectionImage(kind);
            CHECK(!image.empty());
            CHECK(o.LoadSectionImage(kind, image.data(), static_cast<DWORD>(image.size())) == 1);
            CHECK(o.StoreSectionImage(kind) == image);
        }
    } else if (kind == 4) {
        CModuleMng& m = Modules();
        plat::CMemFile file(bytes.data(), length);
        plat::CArchive ar(&file, plat::CArchive::load);
        m.Serialize(ar);
        ar.Close();
        // The low ids and the top of the range, where damaged lists land.
        for (DWORD saved = 0; saved <= 0xFFFF; saved = saved == 2047 ? 0xFF00 : saved + 1) {
            DWORD id = 0;
            if (m.MapSavedModuleId(saved, &id))
                CHECK(saved >= 1024 && (id == 1024 || id == 1025));
        }
        m.ClearSavedModuleIds();
    } else {
        const plat::LONGLONG dibSize = GetDibSize(bytes.data(), bytes.size());
        CHECK(dibSize == -1 || (dibSize >= 40 && dibSize <= static_cast<plat::LONGLONG>(length)));
    }
    return 0;
}
