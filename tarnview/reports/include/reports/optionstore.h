#pragma once
// Option images in the settings store: each messenger part keeps its image
// as a binary value of the section "Options", written and read whole.
#include <functional>
#include <string>
#include <vector>

#include "platform/archive.h"
#include "platform/types.h"

class CRegistrySettings;

namespace reports {

// The value names the scheduler gives its messengers; a messenger's mail or
// web settings go under the same name followed by "Mail" or "WWW".
inline constexpr const char* kMailOptionsName = "MailMessegerEventReport";
inline constexpr const char* kWebOptionsName = "WWWMessegerEventReport";

using ArchiveFn = std::function<void(plat::CArchive&)>;

// The image that serialize stores.
std::vector<plat::BYTE> StoreImage(const ArchiveFn& serialize);
// Lets serialize load from the bytes (it stops where they end).
void LoadImageBytes(const ArchiveFn& serialize, const plat::BYTE* data, size_t size);

// 1 when the value was there and was loaded; 0 leaves the options as they are.
int LoadOptionImage(CRegistrySettings& settings, const std::string& name,
                    const ArchiveFn& serialize);
// 1 when the value was written.
int SaveOptionImage(CRegistrySettings& settings, const std::string& name,
                    const ArchiveFn& serialize);

} // namespace reports
