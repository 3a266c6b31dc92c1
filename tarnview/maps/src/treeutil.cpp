// Readers of object trees and the tree helpers shared by the map classes.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "maps/mapobject.h"
#include "platform/base.h"
#include "treeval/property.h"

using plat::DWORD;
using plat::WORD;

// Changes the bytes a to z and leaves the rest alone, whatever the locale: bytes of a multi-byte
// character pass through unchanged.
std::string UpperAscii(const std::string& text) {
    std::string up = text;
    for (char& c : up)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return up;
}

// A null node, a failed read and a null name all come back as an empty string, so callers cannot
// tell them apart.
std::string NodeName(const CProperty* node) {
    char* name = nullptr;
    if (node == nullptr || !node->GetName(name) || name == nullptr)
        return std::string();
    std::string s(name);
    // The name is copied into s before the descriptor is freed; the raw pointer must not be used
    // after this.
    CProperty::FreeDescriptor(name);
    return s;
}

// Returns 0 and leaves text alone when the node is null or its value can't be read as octets. A
// read that succeeds with a null value counts as empty text and returns 1.
int GetNodeText(const CProperty* node, std::string& text) {
    char* value = nullptr;
    if (node == nullptr || !node->GetValue(PROP_SYNTAX_OCTETS, value))
        return 0;
    text = value != nullptr ? value : "";
    CProperty::FreeDescriptor(value);
    return 1;
}

int GetNodeInt(const CProperty* node, int& value) {
    return node != nullptr && node->GetValue(PROP_SYNTAX_INT, value) ? 1 : 0;
}

// Children often sit at the index equal to their id, so that slot is tried first; its id is still
// checked, because a tree may be ordered otherwise. The scan then returns the first match, or
// null.
CProperty* FindChildById(const CProperty* tree, DWORD id) {
    if (tree == nullptr)
        return nullptr;
    CProperty* at = tree->GetProperty(id);
    if (at != nullptr && at->GetId() == id)
        return at;
    const DWORD n = tree->GetPropertyArraySize();
    for (DWORD i = 0; i < n; ++i) {
        CProperty* c = tree->GetProperty(i);
        if (c != nullptr && c->GetId() == id)
            return c;
    }
    return nullptr;
}

// Gives 1 for a connection, 4 for the listed drawings and for objects of other modules, and 2 for
// the remaining static items. GraphicKindOf relies on the 1.
int CategoryOfType(WORD module, WORD item) {
    if (module != kStaticModuleId)
        return 4;
    if (item == STATIC_CONNECTION)
        return 1;
    if (item == STATIC_ELLIPSE || item == STATIC_LINE || item == STATIC_POLYLINE)
        return 4;
    return 2;
}

// Each test is an exclusive upper bound, so the order from low to high matters: level 64 fails the
// second test and gets RGB(0, 0, 255). Bits outside the mask have no effect.
COLORREF StatusColor(DWORD status) {
    const DWORD level = status & kStatusLevelMask;
    if (level < 32)
        return RGB(255, 255, 255);
    if (level < 64)
        return RGB(0, 255, 0);
    if (level < 128)
        return RGB(0, 0, 255);
    if (level < 256)
        return RGB(0, 255, 255);
    if (level < 512)
        return RGB(243, 249, 19);
    return RGB(255, 0, 0);
}

namespace {
int FixedInt(const CProperty* tree, DWORD id, int& value) {
    return GetNodeInt(FindChildById(tree, id), value);
}
} // namespace

// One integer holds both numbers, module in the high half and item in the low half: 0x02010003
// gives module 513, item 3. Both outputs stay untouched on failure.
int GetTreeType(const CProperty* tree, WORD& module, WORD& item) {
    int v = 0;
    if (!FixedInt(tree, MO_TYPE, v))
        return 0;
    // The cast to DWORD makes the shift unsigned, so a set top bit does not depend on how a
    // negative int is shifted.
    module = static_cast<WORD>(static_cast<DWORD>(v) >> 16);
    item = static_cast<WORD>(v & 0xFFFF);
    return 1;
}

int GetTreeId(const CProperty* tree, DWORD& id) {
    if (tree == nullptr)
        return 0;
    id = tree->GetId();
    return 1;
}

// MO_KEYS packs two keys. For 0x00050002 this returns the low half, 2, while GetTreeSubmapKey
// returns the high half, 5.
int GetTreeParentKey(const CProperty* tree, WORD& key) {
    int v = 0;
    if (!FixedInt(tree, MO_KEYS, v))
        return 0;
    key = static_cast<WORD>(v & 0xFFFF);
    return 1;
}

int GetTreeSubmapKey(const CProperty* tree, WORD& key) {
    int v = 0;
    if (!FixedInt(tree, MO_KEYS, v))
        return 0;
    key = static_cast<WORD>(static_cast<DWORD>(v) >> 16);
    return 1;
}

int GetTreeX(const CProperty* tree, int& x) {
    return FixedInt(tree, MO_X, x);
}
int GetTreeY(const CProperty* tree, int& y) {
    return FixedInt(tree, MO_Y, y);
}

int GetTreeStatus(const CProperty* tree, DWORD& status) {
    int v = 0;
    if (!FixedInt(tree, MO_STATUS, v))
        return 0;
    status = static_cast<DWORD>(v);
    return 1;
}

int GetTreeName(const CProperty* tree, std::string& name) {
    return GetNodeText(FindChildById(tree, MO_NAME), name);
}

// Returns 0, which CategoryOfType never gives, when the tree has no readable type.
int GetTreeCategory(const CProperty* tree) {
    WORD module = 0, item = 0;
    if (!GetTreeType(tree, module, item))
        return 0;
    return CategoryOfType(module, item);
}

bool IsSubmapTree(const CProperty* tree) {
    WORD module = 0, item = 0;
    return GetTreeType(tree, module, item) && module == kInteractiveModuleId && item == kSubmapItem;
}

// Searches depth first, testing a child before its descendants; the tree node itself is not
// tested. Only the node names are upper-cased here, so upperName must already be in capitals or it
// cannot match.
CProperty* SearchPropertyByName(const CProperty* tree, const std::string& upperName,
                                int recursive) {
    if (tree == nullptr)
        return nullptr;
    const DWORD n = tree->GetPropertyArraySize();
    for (DWORD i = 0; i < n; ++i) {
        CProperty* c = tree->GetProperty(i);
        if (c == nullptr)
            continue;
        if (UpperAscii(NodeName(c)) == upperName)
            return c;
        if (recursive)
            if (CProperty* found = SearchPropertyByName(c, upperName, 1))
                return found;
    }
    return nullptr;
}

namespace {
// Extends path by one index per level and compares nodes by address. On success the path is left
// complete; on failure it is as it was on entry.
bool PathOf(const CProperty* target, const CProperty* node, std::string& path) {
    const DWORD n = node->GetPropertyArraySize();
    for (DWORD i = 0; i < n; ++i) {
        const CProperty* c = node->GetProperty(i);
        if (c == nullptr)
            continue;
        const size_t mark = path.size();
        if (!path.empty())
            path += '.';
        path += std::to_string(i);
        if (c == target || PathOf(target, c, path))
            return true;
        // Drops the index and any dot added for this child, so the next sibling starts from the
        // same prefix.
        path.resize(mark);
    }
    return false;
}
} // namespace

// Appends to the caller's path: "3" and a target at child 2 of child 0 give "3.0.2". The root has
// no path to itself, so passing it as target returns 0. The path changes only on success.
int GetPropertyPath(const CProperty* target, const CProperty* root, std::string& path) {
    if (target == nullptr || root == nullptr)
        return 0;
    std::string found;
    if (!PathOf(target, root, found))
        return 0;
    if (!path.empty() && !found.empty())
        path += '.';
    path += found;
    return 1;
}

// Follows the indexes written by GetPropertyPath, one level per part. An empty part, a non-digit
// or a missing child gives null.
CProperty* GetPropertyByPath(const CProperty* root, const std::string& path) {
    if (root == nullptr || path.empty())
        return nullptr;
    const CProperty* node = root;
    size_t at = 0;
    // The bound includes path.size() so that a trailing dot, as in "1.", yields an empty last part
    // and is refused.
    while (at <= path.size()) {
        const size_t dot = path.find('.', at);
        const std::string part = path.substr(at, dot == std::string::npos ? dot : dot - at);
        // At most nine digits keeps the number within a DWORD, as 999999999 fits.
        if (part.empty() || part.find_first_not_of("0123456789") != std::string::npos ||
            part.size() > 9)
            return nullptr;
        node = node->GetProperty(static_cast<DWORD>(std::strtoul(part.c_str(), nullptr, 10)));
        if (node == nullptr)
            return nullptr;
        if (dot == std::string::npos)
            break;
        at = dot + 1;
    }
    return const_cast<CProperty*>(node);
}

// Copies names and values position by position, adding children the destination lacks. Ids and
// flags are not copied.
int SyncPropertyTree(CProperty* destination, const CProperty* source) {
    if (destination == nullptr || source == nullptr)
        return 0;
    const DWORD n = source->GetPropertyArraySize();
    for (DWORD i = 0; i < n; ++i) {
        const CProperty* s = source->GetProperty(i);
        if (s == nullptr)
            continue;
        CProperty* d = destination->GetProperty(i);
        if (d == nullptr && destination->AddProperty(d, 1) == PROP_NO_INDEX)
            return 0;
        char* name = nullptr;
        if (s->GetName(name) && name != nullptr)
            d->SetName(name);
        CProperty::FreeDescriptor(name);
        CValue* value = nullptr;
        if (s->GetValue(value) && value != nullptr)
            d->SetValue(value);
        SyncPropertyTree(d, s);
    }
    if (destination->GetPropertyArraySize() > n)
        destination->DeleteAllPropertiesAboveIndex(n);
    return 1;
}

// Unlike SyncPropertyTree it adds and removes nothing: only positions present in both trees are
// visited, and names stay. With force the editable test is waived, but the syntaxes must still
// agree.
int CopyPropertyValues(CProperty* destination, const CProperty* source, int force) {
    if (destination == nullptr || source == nullptr)
        return 0;
    const DWORD n = std::min(destination->GetPropertyArraySize(), source->GetPropertyArraySize());
    for (DWORD i = 0; i < n; ++i) {
        CProperty* d = destination->GetProperty(i);
        const CProperty* s = source->GetProperty(i);
        if (d == nullptr || s == nullptr)
            continue;
        // The live node decides what a stored tree may change: only what
        // the operator could edit, and only with a value of its own kind.
        CValue* value = nullptr;
        if ((force || d->GetFlags(kDisplayMask) == kDisplayEditable) &&
            s->GetValueSyntax() == d->GetValueSyntax() && s->GetValue(value) && value != nullptr)
            d->SetValue(value);
        // Descends even where this node's value was not copied, since an editable node may lie
        // under a fixed one.
        CopyPropertyValues(d, s, force);
    }
    return 1;
}
