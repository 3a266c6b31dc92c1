// The map's small objects' memory (see maps/objectmemory.h).
#include "maps/objectmemory.h"

#include <new>

#include "platform/sanitizers.h"
#include "treeval/blocks.h"

namespace tvmaps_detail {

// Must pick the same allocator as ObjectDelete, since a block has to go back to where it came
// from.
void* ObjectNew(size_t size) {
#if HV_ADDRESS_SANITIZER
    return ::operator new(size);
#else
    // Callers get an exception, not null, when memory runs out.
    if (void* p = TreevalNewBlock(size))
        return p;
    throw std::bad_alloc();
#endif
}

void ObjectDelete(void* p) noexcept {
#if HV_ADDRESS_SANITIZER
    ::operator delete(p);
#else
    TreevalFreeBlock(p);
#endif
}

} // namespace tvmaps_detail
