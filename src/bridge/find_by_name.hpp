// Finding a module or a function by name on the call path, inline and without building strings.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace lumo::detail {

// Equal names. Names are short, and memcmp's call costs more than comparing them in registers.
[[gnu::always_inline]] inline bool sameName(const std::string& key,
                                            const std::string& name) noexcept {
    const std::size_t size = name.size();
    if (key.size() != size) return false;
    const char* a = key.data();
    const char* b = name.data();
    if (size > 16) return std::memcmp(a, b, size) == 0;
    if (size >= 8) {
        std::uint64_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 8);
        std::memcpy(&a1, a + size - 8, 8);
        std::memcpy(&b0, b, 8);
        std::memcpy(&b1, b + size - 8, 8);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (size >= 4) {
        std::uint32_t a0, a1, b0, b1;
        std::memcpy(&a0, a, 4);
        std::memcpy(&a1, a + size - 4, 4);
        std::memcpy(&b0, b, 4);
        std::memcpy(&b1, b + size - 4, 4);
        return ((a0 ^ b0) | (a1 ^ b1)) == 0;
    }
    if (size == 0) return true;
    return a[0] == b[0] && a[size / 2] == b[size / 2] && a[size - 1] == b[size - 1];
}

// map.find(name), as the standard library does it for a table keyed by std::string: a small
// table is scanned, a larger one hashed once. Inline here, with the comparison above.
template <class Map>
[[gnu::always_inline]] inline auto findByName(Map& map, const std::string& name)
    -> decltype(map.begin()) {
    constexpr std::size_t scanned = 20;
    if (map.size() > scanned) return map.find(name);
    auto entry = map.begin();
    for (; entry != map.end(); ++entry) {
        if (sameName(entry->first, name)) break;
    }
    return entry;
}

}  // namespace lumo::detail
