// The map's small objects' memory (see maps/objectmemory.h).
#include "maps/objectmemory.h"

#include <new>

#include "treeval/blocks.h"

#if defined(__SANITIZE_ADDRESS__)
#define TVMAPS_POOLED_OBJECTS 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TVMAPS_POOLED_OBJECTS 0
#endif
#endif
#ifndef TVMAPS_POOLED_OBJECTS
#define TVMAPS_POOLED_OBJECTS 1
#endif

namespace tvmaps_detail {

#if TVMAPS_POOLED_OBJECTS

void* ObjectNew(size_t size) {
    if (void* p = TreevalNewBlock(size))
        return p;
    throw std::bad_alloc();
}

void ObjectDelete(void* p) noexcept {
    TreevalFreeBlock(p);
}

#else

void* ObjectNew(size_t size) {
    return ::operator new(size);
}

void ObjectDelete(void* p) noexcept {
    ::operator delete(p);
}

#endif

} // namespace tvmaps_detail
