#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarnwick {

struct PolePair {
    int a;
    int b;

    bool operator==(const PolePair&) const = default;
};

// Why reading stopped; `reading` while it has not.
enum class Stop : std::uint8_t {
    reading,
    end_of_input, // the input ended where a pair would begin
    not_an_integer, // a token with no digit where a number should start
    out_of_range, // a number outside the int range
    no_partner, // the input ended after the first number of a pair
};

// Where a token starts: a 1-based line and a 1-based byte column.
struct Position {
    std::uint64_t line;
    std::uint64_t column;
};

// Reads pole pairs from input that arrives in blocks of any size. The
// numbers follow the formatted extraction of an int in the classic locale:
// white space is the six bytes space, \t, \n, \v, \f and \r; a number is one
// optional sign and the decimal digits that follow it, ended by the first
// other byte, which the next number then starts at.
class PairReader {
public:
    // The longest stretch of a failed token kept for its message.
    static constexpr std::size_t kept_token_bytes = 24;

    // Reads from the front of `input` up to the end of the next complete
    // pair and stores it in `pair`; drops what it read from `input`. Returns
    // false when `input` ran out first or reading has stopped.
    bool next(std::string_view& input, PolePair& pair);

    // Tells the reader that the input has ended. Returns the pair whose
    // second number ran up to the end of the input, if there is one.
    std::optional<PolePair> finish();

    // True once the reader wants no more input: reading has stopped and,
    // after a failed token, enough of the token has been seen to name it.
    [[nodiscard]] bool done() const { return state_ == State::done; }

    [[nodiscard]] Stop stop() const { return stop_; }

    // Of the token whose reading failed, or of the number left without a
    // partner.
    [[nodiscard]] Position position() const { return failed_; }

    // The first bytes of the token whose reading failed (at most
    // kept_token_bytes), and whether it went on beyond them.
    [[nodiscard]] std::string_view token() const { return {token_.data(), kept_}; }
    [[nodiscard]] bool token_cut() const { return token_length_ > kept_; }

    // The number left without a partner.
    [[nodiscard]] int unpaired() const { return a_; }

    // The offset of the first byte that reading did not consume: where the
    // next extraction would have started.
    [[nodiscard]] std::uint64_t stop_offset() const { return stop_offset_; }

    // Whether anything but white space was left unread where reading
    // stopped; a failed token counts as unread.
    [[nodiscard]] bool rest_unread() const { return rest_unread_; }

private:
    enum class State : std::uint8_t { spaces, sign, digits, token, trailing, done };

    bool next_within(const char*& p, const char* end, PolePair& pair);
    void start_token(std::uint64_t offset);
    void keep(const char* from, const char* to);
    bool take_number(int value, PolePair& pair);
    void fail(Stop why, std::uint64_t offset, const char* next_byte);

    State state_ = State::spaces;
    Stop stop_ = Stop::reading;
    bool second_ = false; // the number being read is the pair's second
    bool negative_ = false;
    std::uint64_t magnitude_ = 0; // saturates just above the int range
    int a_ = 0;

    std::uint64_t offset_ = 0; // of the first byte not yet read
    std::uint64_t line_ = 1;
    std::uint64_t line_start_ = 0; // offset of the current line's first byte
    Position started_{1, 1}; // of the current token
    Position first_{1, 1}; // of the current pair's first number
    Position failed_{1, 1};
    std::uint64_t stop_offset_ = 0;
    bool rest_unread_ = false;

    std::array<char, kept_token_bytes> token_{};
    std::size_t kept_ = 0;
    std::uint64_t token_length_ = 0;
};

} // namespace tarnwick
