// Parses arbitrary bytes as a settings file. Whatever parses must come back
// unchanged through the store's own writing: the text written for it parses
// again to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string canonical, again, reason;
    if (!plat::testhooks::ParseSettingsText(text, &canonical, &reason)) {
        if (reason.empty())
            __builtin_trap();
        return 0;
    }
    if (!plat::testhooks::ParseSettingsText(canonical, &again, &reason) || again != canonical)
        __builtin_trap();
    return 0;
}
