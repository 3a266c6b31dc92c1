// The stored window placement and docking layout come from the settings
// file, which anything running as the user may edit: both decoders must
// refuse junk without reading past it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shellmodel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    shell::WindowPlacement p;
    if (shell::DecodePlacement(data, size, &p)) {
        const auto again = shell::EncodePlacement(p);
        if (again.size() != shell::kPlacementSize)
            __builtin_trap();
        shell::ClampToDisplay(p.normal, {0, 0, 1280, 1024});
    }
    static const std::vector<std::string> panes = {
        "mdiclient",    "WorkspaceBar", "ModuleBar", "EventBar", "ReportBar",
        "StatisticBar", "Standard",     "Graphics",  "ViewBar",  "ToolsBar"};
    shell::IsSoundPerspective(std::string(reinterpret_cast<const char*>(data), size), panes);
    return 0;
}
