#pragma once

#include "pair_reader.hpp"

#include <array>
#include <cstddef>
#include <limits>

namespace tarnwick {

// An int takes at most a sign and digits10 + 1 digits: -2147483648.
inline constexpr std::size_t max_int_text = std::numeric_limits<int>::digits10 + 2;

// "{ " a " , " b " },  " and a line feed.
inline constexpr std::size_t max_pair_line = 2 + max_int_text + 3 + max_int_text + 5 + 1;

using PairLine = std::array<char, max_pair_line>;

// Writes the pair line of `pair` to the front of `line`; returns its length.
std::size_t format_pair_line(PolePair pair, PairLine& line);

} // namespace tarnwick
