#pragma once
// The map view's editing decisions, kept free of any window code so that
// they are checked without a display: command ids, the drawing tools, the
// context menu's items, the clipboard's read size and the component drop
// block.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace maps {

// Command ids of the map view, as the menus and toolbars of the program
// carry them.
enum MapCommand : int {
    ID_MAP_COPY = 57634,
    ID_MAP_CUT = 57635,
    ID_MAP_FIND = 57636,
    ID_MAP_PASTE = 57637,
    ID_MAP_DELETE = 32785,
    ID_MAP_BACKWARD = 32864,
    ID_MAP_FORWARD = 32863,
    ID_MAP_TO_BACK = 32862,
    ID_MAP_TO_FRONT = 32861,
    ID_MAP_AUTO_ARRANGE = 32810,
    ID_MAP_SNAP_TO_GRID = 32865,
    ID_MAP_ADD_IMAGE = 32866,
    ID_MAP_ADD_TEXT = 32872,
    ID_MAP_TOOL_FIRST = 32853,
    ID_MAP_TOOL_LINE = 32853,
    ID_MAP_TOOL_POLYLINE = 32854,
    ID_MAP_TOOL_ELLIPSE = 32857,
    ID_MAP_TOOL_IMAGE = 32858,
    ID_MAP_TOOL_TEXT = 32859,
    ID_MAP_TOOL_LAST = 32859,
    ID_MAP_COMPONENT_FIRST = 32873,
    ID_MAP_COMPONENT_LAST = 33127,
    ID_MAP_OPEN = 32869,
    ID_MAP_OPEN_PARENT = 33140,
    ID_MAP_DISCOVERY = 32842,
    ID_MAP_PROPERTIES = 32804,
    ID_MAP_PROPERTY_VIEW = 32782,
};
inline constexpr int kComponentCommands = ID_MAP_COMPONENT_LAST - ID_MAP_COMPONENT_FIRST + 1;
// An Add-table entry without a component.
inline constexpr plat::DWORD kNoComponent = 0xFFFFFFFF;

// wxWidgets takes ids below 0x7FFF only: windows carry the commands less
// this offset (the shell uses the same one).
inline constexpr int kCommandIdOffset = 30000;
constexpr int WindowIdOf(int command) {
    return command - kCommandIdOffset;
}
constexpr int CommandOfWindowId(int id) {
    return id + kCommandIdOffset;
}

// The static item a drawing-tool command places, or none (the toolbar's two
// other buttons, 32855 and 32856, place nothing).
std::optional<plat::WORD> DrawingToolItem(plat::DWORD command);

// The Graphics toolbar's tool for the next click, shared by every map view.
struct DrawingTools {
    plat::DWORD current = 0;  // DrawingTool
    plat::DWORD previous = 0; // PreviousDrawingTool

    // Choosing the chosen tool again leaves none chosen.
    void Choose(plat::DWORD command);
    // A click on the map uses the tool once. A read-only workspace places
    // nothing, whatever was chosen before it became read-only.
    std::optional<plat::WORD> UseOnClick(bool readOnly);
    // A button's update: enabled unless read-only; checked when chosen.
    struct Button {
        bool enabled;
        bool checked;
    };
    Button ButtonState(plat::DWORD command, bool readOnly) const;
};

// One entry of the view's context menu.
struct ContextMenuItem {
    enum Kind { Command, Separator, AddPopup, ArrangePopup } kind = Command;
    int command = 0;
    std::string text;
};
// The items of the context menu: with a selected object or without, and
// whether the selected object holds a discovery results table.
std::vector<ContextMenuItem> ContextMenuItems(bool selected, bool discoveryTable);
// The arrange popup's two commands.
std::vector<ContextMenuItem> ArrangeMenuItems();

// A copied map object is read through a zeroed buffer of this size.
inline size_t ClipboardReadSize(size_t blockSize) {
    return blockSize / 8 * 8 + 8;
}

// The 16-byte block of a component dragged from the module view:
// component id (module << 16 | item), hot spot, and a word that is never
// used here (we write 0; another program's handle means nothing to us).
struct ComponentDrop {
    plat::DWORD component = 0;
    plat::LONG hotX = 0;
    plat::LONG hotY = 0;
    plat::DWORD imageList = 0;
};
inline constexpr size_t kComponentDropSize = 16;
std::array<plat::BYTE, kComponentDropSize> EncodeComponentDrop(const ComponentDrop& drop);
// A block of any other size is not a component.
std::optional<ComponentDrop> DecodeComponentDrop(const plat::BYTE* data, size_t size);

} // namespace maps
