#pragma once

#include "pair_reader.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Quotes input bytes for a terminal: printable ASCII as it is, but for the
// quote and the backslash, which are escaped, and any other byte as \xNN.
// A token that was `cut` short is followed by "...".
std::string quote(std::string_view bytes, bool cut);

// Says why reading `input` stopped, as in
// `connected_poles.txt:2:3: expected an integer, found "x7"; 1 pair written, the rest not read`.
// None when the input ended cleanly, or could not be read, which is said
// where the read failed.
std::optional<std::string> describe_stop(std::string_view input, const PairReader& reader,
                                         std::uint64_t pairs_written);

} // namespace tarnwick
