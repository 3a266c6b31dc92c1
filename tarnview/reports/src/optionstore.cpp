/*
 * Turns options into a byte image and back through a serialize callback, and keeps the image as a
 * named binary value in the registry settings. Saving builds the whole image in memory before
 * writing it; loading returns 0 without calling the callback when the value cannot be read.
 */
#include "reports/optionstore.h"

#include "engine/registry.h"
#include "platform/files.h"

namespace reports {

namespace {
constexpr const char* kSection = "Options";
}

std::vector<plat::BYTE> StoreImage(const ArchiveFn& serialize) {
    plat::CMemFile file(1024);
    {
        plat::CArchive ar(&file, plat::CArchive::store, 4096);
        serialize(ar);
        // Closing comes before Detach, so that bytes still in the archive's buffer reach the
        // memory file first.
        ar.Close();
    }
    return file.Detach();
}

void LoadImageBytes(const ArchiveFn& serialize, const plat::BYTE* data, size_t size) {
    plat::CMemFile file(data, plat::UINT(size), 0);
    plat::CArchive ar(&file, plat::CArchive::load, 4096);
    serialize(ar);
    ar.Abort();
}

int LoadOptionImage(CRegistrySettings& settings, const std::string& name,
                    const ArchiveFn& serialize) {
    std::vector<plat::BYTE> bytes;
    if (!settings.ReadBinary(kSection, name.c_str(), &bytes))
        return 0;
    LoadImageBytes(serialize, bytes.data(), bytes.size());
    return 1;
}

int SaveOptionImage(CRegistrySettings& settings, const std::string& name,
                    const ArchiveFn& serialize) {
    std::vector<plat::BYTE> bytes = StoreImage(serialize);
    return settings.WriteBinary(kSection, name.c_str(), bytes.data(), plat::DWORD(bytes.size()));
}

} // namespace reports
