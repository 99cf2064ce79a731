#pragma once

#include <algorithm>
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

// Why reading stopped; `still_reading` while it has not.
enum class Stop : std::uint8_t {
    still_reading,
    end_of_input, // the input ended where a pair would begin
    not_an_integer, // a token that begins neither with a digit nor with a sign and a digit
    out_of_range, // a number outside the int range
    no_partner, // the input ended after the first number of a pair
    read_error, // the input could not be read to its end
};

// Where a token starts: a 1-based line and a 1-based byte column.
struct Position {
    std::uint64_t line;
    std::uint64_t column;

    bool operator==(const Position&) const = default;
};

// The input, which the reader pulls a block at a time.
class Input {
public:
    // The next block: an empty one at the end of the input, none when it
    // cannot be read. The reader reads a block where it lies, without a
    // copy. So each block must stay valid until the next call, and the last
    // block until the reader is no longer used.
    virtual std::optional<std::string_view> next_block() = 0;

protected:
    Input() = default;
    Input(const Input&) = default;
    Input& operator=(const Input&) = default;
    ~Input() = default;
};

// Reads pole pairs from an input that arrives in blocks of any size. It reads
// numbers as the formatted extraction of an int does in the classic locale.
// White space is the six bytes space, \t, \n, \v, \f and \r. A number is an
// optional sign and the decimal digits after it. A number ends at the first
// byte that is not a digit. The next number starts at that byte, with no
// white space needed, so "3-4" is 3 and -4.
class PairReader {
public:
    // Reads `input`, which is not asked again once it has handed over an
    // empty block or none.
    explicit PairReader(Input& input) : input_(input) {}

    // How many bytes of a failed token its message shows. One more is kept,
    // to tell whether the token went on.
    static constexpr std::size_t shown_token_bytes = 24;

    // The next pair, or none once reading has stopped. A pair is given as
    // soon as the byte that ends its second number has arrived.
    std::optional<PolePair> next();

    // Why reading stopped.
    [[nodiscard]] Stop stop() const { return stop_; }

    // Where the token that failed starts, or where the number left without
    // a partner starts.
    [[nodiscard]] Position position() const { return failed_at_; }

    // The first bytes of the token that failed, at most shown_token_bytes of
    // them, and whether it went on beyond them.
    [[nodiscard]] std::string_view token() const
    {
        return {token_.data(), std::min(token_size_, shown_token_bytes)};
    }
    [[nodiscard]] bool token_cut() const { return token_size_ > shown_token_bytes; }

    // The number left without a partner.
    [[nodiscard]] int unpaired() const { return unpaired_; }

    // Where the reading of numbers stopped: the offset of the first byte not
    // taken into a number. Stream extraction stops at the same offset, with
    // one exception. After a number out of range that is longer than
    // shown_token_bytes, the reader may stop inside its digits, and the
    // stream reads them all. A token that is not an integer is read on past
    // this offset for its message, and that does not move the offset.
    [[nodiscard]] std::uint64_t stop_offset() const { return stop_offset_; }

private:
    // The byte at the read position, or -1 where the input has ended or
    // could not be read further.
    int peek() { return next_ != end_ ? static_cast<unsigned char>(*next_) : peek_next_block(); }
    int peek_next_block();
    void advance() { ++next_; }
    [[nodiscard]] std::uint64_t offset() const;
    [[nodiscard]] Position token_position() const;
    void skip_spaces();
    void keep(const char* from, const char* to);
    // How many bytes of the token come before `at`: those kept from earlier
    // blocks and those of the current block. Of earlier blocks, only
    // shown_token_bytes + 1 bytes are kept, so the count is exact only up to
    // that. Callers only compare it with shown_token_bytes.
    [[nodiscard]] std::size_t token_length(const char* at) const
    {
        return token_size_ + static_cast<std::size_t>(at - token_begin_);
    }
    bool read_number(int& value, Stop at_end);
    void fail(Stop why);

    Input& input_;
    const char* begin_ = nullptr; // the current block
    const char* next_ = nullptr; // its first byte not yet read
    const char* end_ = nullptr;
    std::uint64_t block_offset_ = 0; // of the current block's first byte
    bool ended_ = false; // no block will follow the current one
    bool unreadable_ = false; // it ended because it could not be read

    std::uint64_t line_ = 1;
    std::uint64_t line_start_ = 0; // offset of the current line's first byte

    // The token being read starts at token_offset_. Its bytes in earlier
    // blocks are copied into token_, since those blocks are gone. Its bytes
    // in the current block start at token_begin_, which is null between
    // tokens. token_ holds one byte more than is shown, to tell whether the
    // token went on.
    std::uint64_t token_offset_ = 0;
    const char* token_begin_ = nullptr;
    std::array<char, shown_token_bytes + 1> token_{};
    std::size_t token_size_ = 0;

    Stop stop_ = Stop::still_reading;
    Position failed_at_{1, 1};
    int unpaired_ = 0;
    std::uint64_t stop_offset_ = 0;
};

} // namespace tarnwick
