#pragma once
// A process-wide table of shared objects behind generation-checked handles:
// a handle is (generation << 32) | ((index + 1) << Shift), never null, with
// its low Shift bits clear, and stale once its slot is freed. Free slots are
// reused first in, first out, so that a slot comes back as late as possible.
#include <cstdint>
#include <deque>
#include <memory>
#include <shared_mutex>
#include <vector>

namespace plat::detail {

template <class T, unsigned Shift> struct SlotTable {
    struct Slot {
        uint32_t generation = 1;
        std::shared_ptr<T> object;
    };

    std::shared_mutex mu;
    std::vector<Slot> slots;
    std::deque<uint32_t> freeSlots;

    static uintptr_t Encode(uint32_t index, uint32_t generation) {
        return (static_cast<uintptr_t>(generation) << 32) |
               (static_cast<uintptr_t>(index + 1) << Shift);
    }

    // The slot of a live handle (lock held); null for any other value.
    Slot* Find(uintptr_t handle) {
        if ((handle & ((uintptr_t{1} << Shift) - 1)) != 0)
            return nullptr;
        const uint32_t low = static_cast<uint32_t>(handle) >> Shift;
        if (low == 0 || low > slots.size())
            return nullptr;
        Slot& s = slots[low - 1];
        if (s.generation != static_cast<uint32_t>(handle >> 32) || !s.object)
            return nullptr;
        return &s;
    }

    // Stores the object in a free slot (lock held exclusively) and answers
    // its handle; 0 when the table already holds limit slots.
    uintptr_t Insert(std::shared_ptr<T> object, size_t limit) {
        uint32_t index;
        if (!freeSlots.empty()) {
            index = freeSlots.front();
            freeSlots.pop_front();
        } else if (slots.size() < limit) {
            index = static_cast<uint32_t>(slots.size());
            slots.emplace_back();
        } else {
            return 0;
        }
        slots[index].object = std::move(object);
        return Encode(index, slots[index].generation);
    }

    // Empties a slot (lock held exclusively); its handle is stale from now on.
    void Free(Slot* s) {
        s->object.reset();
        if (++s->generation == 0)
            s->generation = 1;
        freeSlots.push_back(static_cast<uint32_t>(s - slots.data()));
    }
};

} // namespace plat::detail
