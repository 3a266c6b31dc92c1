#pragma once
// Small helpers shared by the property-tree tests.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "treeval/treeval.h"

// The sanitizers reserve address space of their own: the tests that run out
// of memory on purpose are left out of their builds.
#include "platform/sanitizers.h"
#if HV_ADDRESS_SANITIZER || HV_THREAD_SANITIZER
#define TREEVAL_SANITIZED 1
#endif

// Caps the address space at what the process maps now and headroom bytes
// more, so that the next large allocation fails: 0, or 3 when the mapping
// cannot be read and 4 when the limit cannot be set (for a death test's
// exit code).
inline int CapAddressSpace(rlim_t headroom) {
    long pages = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f || fscanf(f, "%ld", &pages) != 1)
        return 3;
    fclose(f);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max =
        static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + headroom;
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 4;
    return 0;
}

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
