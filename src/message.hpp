#pragma once

#include "pair_reader.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

namespace tarnwick {

// A message line put together in place, so that no message allocates. What
// would not fit is left out, but the line feed that ends the line always
// fits.
class MessageLine {
public:
    // Room for the start of a line, "tarnwick: " and a file's name.
    static constexpr std::size_t max_start = 64;
    // The digits of the largest count.
    static constexpr std::size_t max_count = std::numeric_limits<std::uint64_t>::digits10 + 1;
    // A failed token in quotes: the two quotes, at most four bytes (\xNN)
    // for each shown byte, and "..." after a token that was cut.
    static constexpr std::size_t max_quoted = 2 + 4 * PairReader::shown_token_bytes + 3;
    // Among the messages about the input, the one for a token that is not
    // an integer has the longest text after the input's name: ":line:column:
    // expected an integer, found TOKEN (a UTF-8 byte-order mark); N pairs
    // written". The bound counts the longest line and column numbers and
    // also the note on the byte-order mark. The note comes only at 1:1, so
    // no real message fills the bound.
    // Every other message is far shorter. After "tarnwick: " and a name,
    // each has at most 57 bytes of fixed text (": " included), and at most
    // one error text from the C library (glibc's longest has 49 bytes).
    static constexpr std::size_t max_stop =
        1 + max_count + 1 + max_count + std::string_view(": expected an integer, found ").size() +
        max_quoted + std::string_view(" (a UTF-8 byte-order mark)").size() +
        std::string_view("; ").size() + max_count + std::string_view(" pairs written").size();
    static constexpr std::size_t capacity = max_start + max_stop + 1;

    void add(std::string_view text);
    void add(char byte) { add(std::string_view(&byte, 1)); }
    void add_number(std::uint64_t number);
    void add_number(std::int64_t number);
    // Ends the line with a line feed.
    void end();

    [[nodiscard]] std::string_view text() const { return {bytes_.data(), size_}; }

private:
    std::array<char, capacity> bytes_{};
    std::size_t size_ = 0;
};

// Adds input bytes in quotes, safe for a terminal. Printable ASCII goes in
// as it is, except the quote and the backslash, which get a backslash before
// them. Any other byte goes in as \xNN. A token that was `cut` short is
// followed by "...".
void quote(std::string_view bytes, bool cut, MessageLine& line);

// Adds why reading the input named `input_name` stopped, as in
// `connected_poles.txt:2:3: expected an integer, found "x7"; 1 pair written`.
// Returns false and adds nothing when the input ended cleanly or could not
// be read. The caller, copy_pairs() in main.cpp, reports a read error.
bool describe_stop(std::string_view input_name, const PairReader& reader,
                   std::uint64_t pairs_written, MessageLine& line);

} // namespace tarnwick
