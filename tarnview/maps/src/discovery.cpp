// The local import of a discovery object's results: one map object per
// result row, optionally sorted into submaps by the row's groups, skipping
// objects that are already there.
#include <string>
#include <vector>

#include "engine/modulemng.h"
#include "engine/modulethread.h"
#include "maps/editing.h"
#include "maps/mapdoc.h"
#include "maps/mapobject.h"
#include "maps/submap.h"
#include "treeval/property.h"

using plat::CriticalSectionLock;
using plat::DWORD;
using plat::WORD;

namespace {

constexpr WORD kSubmapModule = 512;

// A node's value in its text form.
bool ValueText(const CProperty* node, std::string& text) {
    char* value = nullptr;
    if (node == nullptr || !node->IsValueSet() || !node->GetValueAsString(value) ||
        value == nullptr)
        return false;
    // Copied first, because the string handed out by the node is released on the next line.
    text = value;
    CProperty::FreeDescriptor(value);
    return true;
}

// Whether any node of the tree (depth first) has that name (upper case
// given) and exactly that text value.
bool HoldsValue(const CProperty* node, const std::string& upperName, const std::string& value) {
    if (node == nullptr)
        return false;
    std::string text;
    if (UpperAscii(NodeName(node)) == upperName && ValueText(node, text) && text == value)
        return true;
    for (DWORD i = 0; i < node->GetPropertyArraySize(); ++i)
        if (HoldsValue(node->GetProperty(i), upperName, value))
            return true;
    return false;
}

// A category-4 object of the submap with that name and type that already
// carries the attribute's value.
bool AlreadyThere(CSubmap* submap, WORD module, WORD item, const std::string& name,
                  const std::string& upperAttribute, const std::string& value) {
    // All parts must agree: name, module, item and the attribute's value. Two objects named "srv"
    // with different attribute values are therefore two objects, and both are imported.
    CSubmap::Position p{};
    if (!submap->GetFirstChildPosition(4, p))
        return false;
    WORD index = 0;
    CMapObject* child = nullptr;
    while (submap->GetNextChild(p, index, child)) {
        WORD m = 0, i = 0;
        if (child == nullptr || child->GetName() != name || !child->GetType(m, i) || m != module ||
            i != item)
            continue;
        // Held for one child's tree at a time, since module threads may be changing properties;
        // the name and type tests before it spare most children the search.
        CriticalSectionLock lock(&EngineLock);
        if (HoldsValue(child->GetRoot(), upperAttribute, value))
            return true;
    }
    return false;
}

CSubmap* SubmapOf(CSubmap* parent, DWORD id) {
    CMapObject* object = nullptr;
    return parent->LookupChild(object, id) && object != nullptr && object->IsSubmap()
               ? static_cast<CSubmap*>(object)
               : nullptr;
}

} // namespace

namespace maps {

// Nodes are paired by name, and a source node with no partner is skipped along with its children.
// A value is copied only when the destination's display flags say editable and the source has one.
// The children are visited even when the node's own value was not copied. first applies to the top
// level alone; deeper levels start at 0.
void CopyMatchingProperties(CProperty* destination, const CProperty* source, DWORD first) {
    if (destination == nullptr || source == nullptr)
        return;
    for (DWORD i = first; i < source->GetPropertyArraySize(); ++i) {
        const CProperty* from = source->GetProperty(i);
        const std::string name = UpperAscii(NodeName(from));
        if (from == nullptr || name.empty())
            continue;
        CProperty* to = SearchPropertyByName(destination, name, 0);
        if (to == nullptr)
            continue;
        if ((to->GetFlags() & kDisplayMask) == kDisplayEditable && from->IsValueSet())
            to->CopyValue(from, 0);
        CopyMatchingProperties(to, from, 0);
    }
}

} // namespace maps

int CMapDoc::ImportDiscoveryResults(CSubmap* active, DWORD objectId, WORD module, WORD item,
                                    int newMap, int sortByGroup, int /*confirm*/, int allowMultiple,
                                    int /*autoArrange*/) {
    if (active == nullptr)
        return 1;
    // The discovery object's module thread may be adding rows meanwhile:
    // the import works on a copy taken under the lock.
    CProperty* table = nullptr;
    {
        // The copy belongs to this function and is deleted after the loop, so the loop body may
        // leave by continue or break but must not return.
        CriticalSectionLock lock(&EngineLock);
        if (CProperty* live = maps::FindDiscoveryResults(active, objectId))
            table = live->Duplicate();
    }
    if (table == nullptr)
        return 1;
    // Stays null for a module that is not a plug-in; its objects are added without any activation.
    CModuleThread* thread = nullptr;
    if (m_pModuleMng != nullptr && CModuleMng::IsPlugInModule(module))
        thread = m_pModuleMng->GetThreadOfModule(module);

    CSubmap* common = nullptr;
    bool commonMade = false;
    // A new submap in parent, named when a name is given (and announced).
    auto newSubmap = [&](CSubmap* parent, const std::string& name) -> CSubmap* {
        DWORD id = 0;
        if (!AddObject(parent, kSubmapModule, 0, 0, 0, id, 1))
            return nullptr;
        CSubmap* made = SubmapOf(parent, id);
        WORD parentKey = 0;
        if (made != nullptr && !name.empty()) {
            // The submap was added without a name, so the change has to be announced separately
            // through UpdateObject.
            made->SetName(name);
            parent->GetSubmapKey(parentKey);
            UpdateObject(parent, id, parentKey);
        }
        return made;
    };

    for (DWORD row = 0; row < table->GetPropertyArraySize(); ++row) {
        // The first property under WIZARD identifies the found object. A row without it, or whose
        // first property has no name or value, is skipped.
        CProperty* wizard = SearchPropertyByName(table->GetProperty(row), "WIZARD", 0);
        CProperty* attribute = wizard != nullptr ? wizard->GetProperty(0) : nullptr;
        const std::string attributeName = UpperAscii(NodeName(attribute));
        std::string value;
        if (attributeName.empty() || !ValueText(attribute, value))
            continue;

        CSubmap* destination = active;
        if (newMap) {
            CSubmap* current = active;
            bool toCommon = false;
            CProperty* group = sortByGroup ? SearchPropertyByName(wizard, "GROUP", 0) : nullptr;
            if (group == nullptr)
                toCommon = true;
            // Each GROUP is looked for inside the one before it, so groups "A" and then "B" lead
            // to submap B within submap A under the active one. Existing submaps are reused by
            // name, which brings later rows of the same group together. If a submap cannot be
            // made, that level is left out and the walk goes on from the current one.
            for (; group != nullptr; group = SearchPropertyByName(group, "GROUP", 0)) {
                std::string name;
                // A group without a value sends the row to the common submap, even if outer groups
                // were already found or made.
                if (!ValueText(group, name)) {
                    toCommon = true;
                    break;
                }
                CSubmap::Position p{};
                CSubmap* found = current->FindSubmapByName(name, p);
                if (found == nullptr)
                    found = newSubmap(current, name);
                if (found != nullptr)
                    current = found;
            }
            if (!toCommon && current != active) {
                destination = current;
            } else {
                // The common submap is made when the first row needs it and then shared.
                // commonMade records the attempt and not its success, so a failure is not repeated
                // for each row; those rows go into the active submap.
                if (!commonMade) {
                    commonMade = true;
                    common = newSubmap(active, std::string());
                }
                destination = common != nullptr ? common : active;
            }
        }

        std::string name;
        // Only the row's own destination is searched, so the same object in another submap does
        // not count. A row without a NAME value has nothing to compare and is added.
        if (!allowMultiple && ValueText(SearchPropertyByName(wizard, "NAME", 0), name) &&
            AlreadyThere(destination, module, item, name, attributeName, value))
            continue;

        DWORD id = 0;
        // A failed add ends the import, but the objects added so far stay and their queued
        // activations still run below.
        if (!AddObject(destination, module, item, 0, 0, id, 0))
            break;
        CMapObject* object = nullptr;
        if (!destination->LookupChild(object, id) || object == nullptr)
            continue;
        {
            CriticalSectionLock lock(&EngineLock);
            CProperty* target = SearchPropertyByName(object->GetComponent(), attributeName, 0);
            if (target == nullptr)
                continue;
            target->SetValueAsString(attribute->GetValueSyntax(), value.c_str());
            // Starts at 1 because property 0 is the identifying attribute, which was just set
            // directly with the row's own syntax.
            maps::CopyMatchingProperties(object->GetRoot(), wizard, 1);
        }
        // Queued only after the object has its values; the whole batch is started together once
        // all rows are done.
        if (thread != nullptr)
            thread->QueueActivation(destination->GetActivationTarget(), id);
    }
    delete table;
    if (thread != nullptr)
        thread->RunActivationQueue();
    return 1;
}
