/*
 * Holds the decisions behind map editing that need no window: the item a tool command places, the
 * state of the tool buttons, the context menu's contents and the bytes of a dragged component. The
 * tool state is two commands, current and previous, where 0 means no tool; choosing sets them, a
 * click on the map spends the current one, and the button state is worked out from both. The menu
 * starts as one full list and is cut down to suit what is selected. The drop encoder and decoder
 * must keep the same offsets.
 */
#include "maps/editrules.h"

namespace maps {

using plat::BYTE;
using plat::DWORD;
using plat::WORD;

std::optional<WORD> DrawingToolItem(DWORD command) {
    switch (command) {
    case ID_MAP_TOOL_TEXT:
        return 0;
    case ID_MAP_TOOL_IMAGE:
        return 1;
    case ID_MAP_TOOL_ELLIPSE:
        return 5;
    case ID_MAP_TOOL_LINE:
        return 6;
    case ID_MAP_TOOL_POLYLINE:
        return 7;
    default:
        return std::nullopt;
    }
}

// Choosing the tool that is already current turns it off: current goes back to 0 and previous
// remembers the command.
void DrawingTools::Choose(DWORD command) {
    previous = current;
    current = command == current ? 0 : command;
}

// A tool lasts for one click. It is cleared before the read-only test, so a click on a read-only
// map also uses it up but yields no item.
std::optional<WORD> DrawingTools::UseOnClick(bool readOnly) {
    if (current == 0)
        return std::nullopt;
    previous = current;
    const DWORD used = current;
    current = 0;
    if (readOnly)
        return std::nullopt;
    return DrawingToolItem(used);
}

DrawingTools::Button DrawingTools::ButtonState(DWORD command, bool readOnly) const {
    if (readOnly)
        return {false, false};
    // The previous tool's check goes first, so a tool chosen again (now
    // none) shows unchecked.
    if (command == previous && command != current)
        return {true, false};
    return {true, command == current};
}

std::vector<ContextMenuItem> ArrangeMenuItems() {
    return {{ContextMenuItem::Command, ID_MAP_AUTO_ARRANGE, "&Auto Arrange"},
            {ContextMenuItem::Command, ID_MAP_SNAP_TO_GRID, "&Snap to Grid"}};
}

std::vector<ContextMenuItem> ContextMenuItems(bool selected, bool discoveryTable) {
    using K = ContextMenuItem::Kind;
    std::vector<ContextMenuItem> items = {
        {K::Command, ID_MAP_DISCOVERY, "Discovery &Wizard"},
        {K::Command, ID_MAP_OPEN, "&Open Map"},
        {K::Command, ID_MAP_OPEN_PARENT, "Open Parent &Map"},
        {K::Separator, 0, ""},
        {K::Command, ID_MAP_CUT, "Cu&t"},
        {K::Command, ID_MAP_COPY, "&Copy"},
        {K::Command, ID_MAP_PASTE, "&Paste"},
        {K::Command, ID_MAP_DELETE, "&Delete"},
        {K::Separator, 0, ""},
        {K::ArrangePopup, 0, "A&rrange Control Objects"},
        {K::Command, ID_MAP_FIND, "&Find...\tCtrl+F"},
        {K::Separator, 0, ""},
        {K::Command, ID_MAP_PROPERTY_VIEW, "Property &View"},
        {K::Separator, 0, ""},
        {K::Command, ID_MAP_PROPERTIES, "&Properties..."},
    };
    // Takes out the first command entry with this id and leaves separators and popups alone, whose
    // command is 0. An id already gone is no error.
    auto remove = [&](int command) {
        for (auto it = items.begin(); it != items.end(); ++it)
            if (it->kind == K::Command && it->command == command) {
                items.erase(it);
                return;
            }
    };
    if (discoveryTable) {
        remove(ID_MAP_OPEN_PARENT);
        remove(ID_MAP_OPEN);
    } else {
        remove(selected ? ID_MAP_OPEN_PARENT : ID_MAP_OPEN);
        remove(ID_MAP_DISCOVERY);
    }
    // Either branch above has removed two of the first three entries, so index 7 is the arrange
    // popup and "Add" lands just before it. The removals below must come later: taking out cut,
    // copy and delete first would move that place to 4.
    items.insert(items.begin() + 7, {K::AddPopup, 0, "&Add"});
    if (!selected) {
        remove(ID_MAP_DELETE);
        remove(ID_MAP_COPY);
        remove(ID_MAP_CUT);
    }
    return items;
}

namespace {
// Writes the low byte first whatever the host's byte order: 0x01020304 becomes 04 03 02 01. Get
// reads it back the same way.
void Put(BYTE* at, DWORD v) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<BYTE>(v >> (8 * i));
}
DWORD Get(const BYTE* at) {
    return static_cast<DWORD>(at[0]) | static_cast<DWORD>(at[1]) << 8 |
           static_cast<DWORD>(at[2]) << 16 | static_cast<DWORD>(at[3]) << 24;
}
} // namespace

// Four 4-byte fields at offsets 0, 4, 8 and 12. The signed hot spot passes through DWORD, so -1 is
// stored as FF FF FF FF and comes back as -1.
std::array<BYTE, kComponentDropSize> EncodeComponentDrop(const ComponentDrop& drop) {
    std::array<BYTE, kComponentDropSize> bytes{};
    Put(&bytes[0], drop.component);
    Put(&bytes[4], static_cast<DWORD>(drop.hotX));
    Put(&bytes[8], static_cast<DWORD>(drop.hotY));
    Put(&bytes[12], drop.imageList);
    return bytes;
}

// Only the size is checked, and it must be exact; the field values are handed on as they are.
std::optional<ComponentDrop> DecodeComponentDrop(const BYTE* data, size_t size) {
    if (data == nullptr || size != kComponentDropSize)
        return std::nullopt;
    ComponentDrop drop;
    drop.component = Get(data);
    drop.hotX = static_cast<plat::LONG>(Get(data + 4));
    drop.hotY = static_cast<plat::LONG>(Get(data + 8));
    drop.imageList = Get(data + 12);
    return drop;
}

} // namespace maps
