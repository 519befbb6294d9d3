#pragma once

#include <cstddef>
#include <functional>

namespace lumarest::detail {

// Folds the hash of each value into seed, in order.
template <typename... Values> void hashCombine(std::size_t& seed, const Values&... values) {
    ((seed ^= std::hash<Values>{}(values) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)), ...);
}

} // namespace lumarest::detail
