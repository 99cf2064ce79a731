#pragma once

#include "pair_reader.hpp"

#include <array>
#include <cstddef>
#include <limits>
#include <string_view>

namespace tarnwick {

// An int takes at most a sign and digits10 + 1 digits: -2147483648.
inline constexpr std::size_t max_int_text = std::numeric_limits<int>::digits10 + 2;

// "{ " a " , " b " },  " and a line feed.
inline constexpr std::size_t max_pair_line = 2 + max_int_text + 3 + max_int_text + 5 + 1;

// Room for the longest pair line, which format_pair_line() writes into.
using PairLineBuffer = std::array<char, max_pair_line>;

// Writes the pair line of `pair` into the end of `buffer`, and returns it.
std::string_view format_pair_line(PolePair pair, PairLineBuffer& buffer);

} // namespace tarnwick
