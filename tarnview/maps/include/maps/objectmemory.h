#pragma once
// Memory for the map's small objects (map objects, the entries of the
// submaps' tables). A map's objects come and go by the thousand: a load
// makes one for each record, and closing a map frees them all. Freed into
// the general heap, they left it in pieces that the next load's every
// allocation searched and split again; they come from treeval's pools
// instead, beside the objects' trees, handed out in order from spans whose
// blocks are all free. Any thread may free them.
//
// Under AddressSanitizer they come from operator new, so that a use after
// free is caught as anywhere else.
#include <cstddef>

namespace tvmaps_detail {

// A block of size bytes, aligned to 8 at least (throws std::bad_alloc as
// operator new does).
void* ObjectNew(size_t size);
// Frees a block from ObjectNew.
void ObjectDelete(void* p) noexcept;

// The allocator of containers whose nodes are such blocks.
template <class T> struct ObjectAllocator {
    using value_type = T;
    static_assert(alignof(T) <= 8);
    ObjectAllocator() = default;
    template <class U> ObjectAllocator(const ObjectAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return static_cast<T*>(ObjectNew(n * sizeof(T))); }
    void deallocate(T* p, size_t) noexcept { ObjectDelete(p); }
    template <class U> bool operator==(const ObjectAllocator<U>&) const noexcept { return true; }
    template <class U> bool operator!=(const ObjectAllocator<U>&) const noexcept { return false; }
};

} // namespace tvmaps_detail
