// The table in which a calling context keeps its callables by id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace lumo::detail {

// Where a context's tables start: a cache line of their own, away from the reference counts
// that make_shared puts just before the context. Those change with every call of a callable,
// while the tables' places are read under the context's lock by every lookup. Its lock has a
// line of its own as well.
inline constexpr std::size_t tableAlignment = 64;

// Values by id, in open addressing with the ids scattered over many slots and no count of
// entries: the callables of different threads seldom share a cache line, so the critical
// sections of many threads do not keep passing the table's lines between them. Not locked;
// its context's table lock guards it. Defined in the library for the context's two kinds of
// callable.
template <class Value>
class IdTable {
public:
    // The value under `id`, or null.
    const Value* find(std::uint32_t id) const;
    // Stores `value` under `id` and leaves `value` with what the id held before, if any.
    void exchange(std::uint32_t id, Value& value);
    // Takes out what `id` holds; empty when it holds nothing.
    Value extract(std::uint32_t id);
    template <class Visit>
    void forEach(Visit&& visit) const {
        for (std::size_t i = 0; i < slotCount(); ++i) {
            if (slots[i].value) visit(slots[i].id, slots[i].value);
        }
    }
    void swap(IdTable& other) noexcept {
        slots.swap(other.slots);
        std::swap(shift, other.shift);
    }

private:
    struct Slot {
        std::uint32_t id = 0;
        Value value;
    };
    std::size_t slotCount() const { return slots ? std::size_t{1} << (32 - shift) : 0; }
    // The slot `id` hashes to; there are slots.
    std::size_t home(std::uint32_t id) const;
    // The slot that holds `id`, or slotCount().
    std::size_t indexOf(std::uint32_t id) const;
    void grow();

    std::unique_ptr<Slot[]> slots;
    unsigned shift = 32;
};

}  // namespace lumo::detail
