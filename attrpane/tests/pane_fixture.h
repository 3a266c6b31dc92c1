#pragma once
// Small property trees and a text outline of the view's items, shared by the
// view's tests.
#include <cstdint>
#include <memory>
#include <string>

#include "attrpane/panecore.h"
#include "treeval/treeval.h"

struct NodeDeleter {
    void operator()(CProperty* p) const { delete p; }
};
using NodePtr = std::unique_ptr<CProperty, NodeDeleter>;

inline NodePtr MakeRoot() {
    NodePtr root(new CProperty);
    root->SetName("root");
    return root;
}

// A new child (display flags 2 unless given) with a name, or none for NULL.
inline CProperty* Add(CProperty* parent, const char* name, plat::DWORD flags = 2) {
    CProperty* child = nullptr;
    parent->AddProperty(child, flags, 0);
    if (name)
        child->SetName(name);
    return child;
}

inline CProperty* AddInt(CProperty* parent, const char* name, int value, plat::DWORD flags = 2) {
    CProperty* child = Add(parent, name, flags);
    child->SetValue(PROP_SYNTAX_INT, value);
    return child;
}

inline CProperty* AddText(CProperty* parent, const char* name, const char* value) {
    CProperty* child = Add(parent, name);
    child->SetValue(PROP_SYNTAX_OCTETS, value);
    return child;
}

// The index of child among parent's slots.
inline plat::DWORD SlotOf(const CProperty* parent, const CProperty* child) {
    for (plat::DWORD i = 0; i < parent->GetPropertyArraySize(); ++i)
        if (parent->GetProperty(i) == child)
            return i;
    return PROP_NO_INDEX;
}

// One line per item in tree order: two spaces per level, "name=value", then
// "+" when expanded and "*" when selected. Collapsed branches are listed too.
inline std::string Outline(const CAttrItemTree& items, HATTRITEM parent = nullptr, int depth = 0) {
    std::string out;
    for (HATTRITEM i = items.GetChild(parent); i; i = items.GetNextSibling(i)) {
        const SPropItemData* d = items.GetData(i);
        out += std::string(static_cast<size_t>(depth) * 2, ' ');
        out += d ? d->strName + "=" + d->strValue : std::string("<no record>");
        if (items.IsExpanded(i))
            out += "+";
        if (items.GetSelection() == i)
            out += "*";
        out += "\n";
        out += Outline(items, i, depth + 1);
    }
    return out;
}

// The item whose record names node, or NULL.
inline HATTRITEM ItemOf(const CAttrItemTree& items, const CProperty* node,
                        HATTRITEM parent = nullptr) {
    for (HATTRITEM i = items.GetChild(parent); i; i = items.GetNextSibling(i)) {
        const SPropItemData* d = items.GetData(i);
        if (d && d->pNode == node)
            return i;
        if (HATTRITEM found = ItemOf(items, node, i))
            return found;
    }
    return nullptr;
}

// A value's text with 64-bit numbers in full.
inline std::string ValueString(const CValue* v) {
    if (v == nullptr)
        return "<null>";
    if (v->GetSyntax() == PROP_SYNTAX_INT64) {
        plat::LONGLONG x = 0;
        v->Get(PROP_SYNTAX_INT64, x);
        return std::to_string(x);
    }
    if (v->GetSyntax() == PROP_SYNTAX_UINT64) {
        plat::ULONGLONG x = 0;
        v->Get(PROP_SYNTAX_UINT64, x);
        return std::to_string(x);
    }
    char* buffer = nullptr;
    plat::DWORD cursor = 0;
    std::string s = v->GetAsString(buffer, cursor, "%d") ? std::string(buffer, cursor) : "<none>";
    CProperty::FreeDescriptor(buffer);
    return s;
}
