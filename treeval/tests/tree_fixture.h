#pragma once
// Small helpers shared by the property-tree tests.
#include <cstdint>
#include <memory>
#include <string>

#include "treeval/treeval.h"

// The address of an object about to be destroyed, for asking the liveness
// checks about it afterwards (never dereferenced).
template <class T> const T* AddressOf(const T* p) {
    volatile uintptr_t bits = reinterpret_cast<uintptr_t>(p);
    return reinterpret_cast<const T*>(bits);
}

// Owns a root node for a test.
struct NodeDeleter {
    void operator()(CProperty* p) const { delete p; }
};
using NodePtr = std::unique_ptr<CProperty, NodeDeleter>;

inline NodePtr MakeNode(const char* name = nullptr, plat::DWORD id = 0) {
    NodePtr n(new CProperty);
    if (name)
        n->SetName(name);
    n->SetId(id);
    return n;
}

// Appends a new child (sharing the parent's lock) with a name and an id.
inline CProperty* AddChild(CProperty* parent, const char* name, plat::DWORD id = 0) {
    CProperty* child = nullptr;
    parent->AddProperty(child, 1);
    if (name)
        child->SetName(name);
    child->SetId(id);
    return child;
}

inline std::string NameOf(const CProperty* node) {
    char* name = nullptr;
    if (!node || !node->GetName(name))
        return "<none>";
    std::string s(name);
    CProperty::FreeDescriptor(name);
    return s;
}

inline std::string TextOf(const CProperty* node, const char* format = nullptr) {
    char* text = nullptr;
    if (!node->GetValueAsString(text, format))
        return "<none>";
    std::string s(text);
    CProperty::FreeDescriptor(text);
    return s;
}

inline SPropertyMemInfo MemInfo() {
    SPropertyMemInfo info{};
    info.dwSize = sizeof info;
    CProperty::GetMemoryInfo(&info);
    return info;
}
