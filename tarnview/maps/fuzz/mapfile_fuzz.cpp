// Reads map files and pasted object records from arbitrary bytes. Whatever
// the bytes, the reader stops cleanly or reports an error, reads nothing
// outside them and leaks nothing; a map that loaded stores the same bytes
// after one more load and store.
//
// The first input byte chooses: even, a whole map file; odd, records pasted
// into a submap. The rest is the data.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/modulemng.h"
#include "maps/mapdoc.h"
#include "platform/files.h"
#include "treeval/property.h"
#include "testing/fuzzcheck.h"

using plat::BYTE;
using plat::DWORD;

namespace {

// One plug-in, 1024 "Echo", registered without a library.
CModuleMng& Modules() {
    static CModuleMng* modules = [] {
        auto* m = new CModuleMng;
        auto* d = new CProperty(&EngineLock);
        CProperty* c = nullptr;
        d->AddProperty(c, 2, 0);
        c->SetValue(PROP_SYNTAX_OCTETS, "Echo");
        d->AddProperty(c, 2, 1);
        c->SetValue(PROP_SYNTAX_OCTETS, "HALVERN Test");
        d->AddProperty(c, 2, 2);
        c->SetValue(PROP_SYNTAX_INT, 0);
        d->AddProperty(c, 2, 3);
        c->SetValue(PROP_SYNTAX_UINT32, DWORD{0x10000});
        plat::WORD n = 0;
        m->RegisterDescription(d, &n, 1);
        return m;
    }();
    return *modules;
}

std::vector<BYTE> Store(CMapDoc& doc) {
    plat::CMemFile file;
    {
        plat::CArchive ar(&file, plat::CArchive::store);
        doc.Serialize(ar);
        ar.Close();
    }
    return file.Detach();
}

int Load(CMapDoc& doc, const std::vector<BYTE>& bytes) {
    plat::CMemFile file(bytes.data(), static_cast<plat::UINT>(bytes.size()));
    plat::CArchive ar(&file, plat::CArchive::load);
    doc.Serialize(ar);
    ar.Abort();
    return doc.GetLastError();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20)
        return 0;
    const bool paste = data[0] & 1;
    const std::vector<BYTE> bytes(data + 1, data + size);
    CModuleMng& m = Modules();
    if (!paste) {
        CMapDoc doc;
        CHECK(doc.InitMap(&m) == 1);
        const int error = Load(doc, bytes);
        CHECK(error >= 0 && error <= 2);
        if (error == 0) {
            const std::vector<BYTE> once = Store(doc);
            CHECK(doc.GetLastError() == 0);
            CMapDoc again;
            CHECK(again.InitMap(&m) == 1);
            CHECK(Load(again, once) == 0);
            CHECK(Store(again) == once);
        }
        return 0;
    }
    CMapDoc doc;
    CHECK(doc.InitMap(&m) == 1);
    DWORD id = 0;
    CHECK(doc.GetRootSubmap()->CreateChild(512, 0, id) == 1);
    plat::CMemFile file(bytes.data(), static_cast<plat::UINT>(bytes.size()));
    plat::CArchive ar(&file, plat::CArchive::load);
    DWORD pasted = 0;
    doc.GetRootSubmap()->SerializeRecord(ar, &pasted, kLoadPaste);
    ar.Abort();
    CHECK(doc.GetRootSubmap()->GetCategoryCount(4) >= 1);
    return 0;
}
