#pragma once
// Reading a discovery object's result entries as the discovery wizard does:
// items looked up by their names, upper-cased (ASCII only).
#include <string>

#include "treeval/treeval.h"

namespace hvtest {

inline std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

inline std::string NameOf(CProperty* p) {
    char* name = nullptr;
    std::string out = p != nullptr && p->GetName(name) && name != nullptr ? name : "";
    CProperty::FreeDescriptor(name);
    return out;
}

inline std::string ValueOf(CProperty* p) {
    char* s = nullptr;
    std::string out = p != nullptr && p->GetValue(PROP_SYNTAX_OCTETS, s) && s != nullptr ? s : "";
    CProperty::FreeDescriptor(s);
    return out;
}

// The child whose name, upper-cased, is upper; null when none.
inline CProperty* Child(CProperty* node, const char* upper) {
    if (node == nullptr)
        return nullptr;
    for (plat::DWORD i = 0; i < node->GetPropertyArraySize(); ++i)
        if (Upper(NameOf(node->GetProperty(i))) == upper)
            return node->GetProperty(i);
    return nullptr;
}

} // namespace hvtest
