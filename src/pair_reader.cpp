#include "pair_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace tarnwick {
namespace {

constexpr bool is_space(char byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

constexpr bool is_digit(char byte)
{
    return byte >= '0' && byte <= '9';
}

// The magnitude of the lowest int. Digits are accumulated only while the
// magnitude is at most this, so it never exceeds 10 * 2^31 + 9.
constexpr std::uint64_t lowest_magnitude = 2147483648U;

bool fits_int(std::uint64_t magnitude, bool negative)
{
    return magnitude <= (negative ? lowest_magnitude : lowest_magnitude - 1);
}

// The int of a magnitude and sign that fit one.
int to_int(std::uint64_t magnitude, bool negative)
{
    return static_cast<int>(negative ? -static_cast<std::int64_t>(magnitude)
                                     : static_cast<std::int64_t>(magnitude));
}

// Skips white space in [p, end), counting line feeds and noting the last.
void skip_spaces(const char*& p, const char* end, std::uint64_t& lines, const char*& last_line_feed)
{
    while (p != end && is_space(*p)) {
        if (*p == '\n') {
            ++lines;
            last_line_feed = p;
        }
        ++p;
    }
}

// Eight bytes at a time, in memory order on a little-endian machine: the
// lowest byte of a chunk is the first.
std::uint64_t load_chunk(const char* p)
{
    std::uint64_t chunk = 0;
    std::memcpy(&chunk, p, sizeof chunk);
    return chunk;
}

// How many digits lead the chunk. A digit byte minus '0', or plus 0x46,
// keeps its top bit clear and neither borrows nor carries, so the first
// byte with the top bit set in either is the first that is not a digit;
// what happens in the bytes after it does not matter.
int leading_digits(std::uint64_t chunk)
{
    const std::uint64_t not_digits =
        ((chunk - 0x3030303030303030U) | (chunk + 0x4646464646464646U)) & 0x8080808080808080U;
    return not_digits == 0 ? 8 : std::countr_zero(not_digits) / 8;
}

// The value of the first `count` digits of the chunk, 1 <= count <= 8: the
// digits shifted to the top behind leading zeros, then combined in pairs,
// fours and eights, none of which carries into its neighbour.
std::uint64_t value_of(std::uint64_t chunk, int count)
{
    chunk = (chunk & 0x0F0F0F0F0F0F0F0FU) << (8 * (8 - count));
    chunk = (chunk * 10 + (chunk >> 8)) & 0x00FF00FF00FF00FFU;
    chunk = (chunk * 100 + (chunk >> 16)) & 0x0000FFFF0000FFFFU;
    return (chunk * 10000 + (chunk >> 32)) & 0xFFFFFFFFU;
}

constexpr std::array<std::uint64_t, 9> powers_of_ten = {1,      10,      100,      1000,     10000,
                                                        100000, 1000000, 10000000, 100000000};

// Reads an int that starts at p and ends before `end`; false, with p
// unchanged, for anything else. The magnitude is at most 2^31 before each
// step, so it never overflows.
inline bool read_int(const char*& p, const char* end, int& value)
{
    const char* q = p;
    const bool negative = *q == '-';
    if (*q == '+' || *q == '-')
        ++q;
    const char* const digits = q;
    std::uint64_t magnitude = 0;
    for (;;) {
        if (std::endian::native != std::endian::little || end - q < 8) {
            while (q != end && is_digit(*q)) {
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(*q - '0');
                if (magnitude > lowest_magnitude)
                    return false;
                ++q;
            }
            break;
        }
        const std::uint64_t chunk = load_chunk(q);
        const int count = leading_digits(chunk);
        if (count == 0)
            break;
        magnitude =
            magnitude * powers_of_ten[static_cast<std::size_t>(count)] + value_of(chunk, count);
        q += count;
        if (magnitude > lowest_magnitude)
            return false;
        if (count < 8)
            break;
    }
    if (q == digits || q == end || !fits_int(magnitude, negative))
        return false;
    value = to_int(magnitude, negative);
    p = q;
    return true;
}

} // namespace

// The common case, between pairs with a whole pair of plain numbers ahead
// in the block, read straight through. Anything else is left to the general
// reading below, which then starts from the same byte.
bool PairReader::next_within(const char*& p, const char* end, PolePair& pair)
{
    const char* q = p;
    std::uint64_t lines = 0;
    const char* last_line_feed = nullptr;
    skip_spaces(q, end, lines, last_line_feed);
    if (q == end || !read_int(q, end, pair.a))
        return false;
    skip_spaces(q, end, lines, last_line_feed);
    if (q == end || !read_int(q, end, pair.b))
        return false;
    if (last_line_feed != nullptr) {
        line_ += lines;
        line_start_ = offset_ + static_cast<std::uint64_t>(last_line_feed + 1 - p);
    }
    offset_ += static_cast<std::uint64_t>(q - p);
    p = q;
    return true;
}

// The bytes of a number or sign are not kept one by one: `token_begin` marks
// where the current token's bytes begin in this block, and they are kept
// only when the block ends inside the token or the token fails.
bool PairReader::next(std::string_view& input, PolePair& pair)
{
    if (state_ == State::spaces && !second_) {
        const char* p = input.data();
        if (next_within(p, input.data() + input.size(), pair)) {
            input.remove_prefix(static_cast<std::size_t>(p - input.data()));
            return true;
        }
    }
    const char* const front = input.data();
    const char* const end = front + input.size();
    const char* p = front;
    const char* token_begin = front;
    auto offset_of = [this, front](const char* q) {
        return offset_ + static_cast<std::uint64_t>(q - front);
    };
    std::uint64_t magnitude = magnitude_;
    bool paired = false;

    while (p != end && !paired && state_ != State::done) {
        switch (state_) {
        case State::spaces:
            while (p != end && is_space(*p)) {
                if (*p == '\n') {
                    ++line_;
                    line_start_ = offset_of(p) + 1;
                }
                ++p;
            }
            if (p == end)
                break;
            token_begin = p;
            start_token(offset_of(p));
            magnitude = 0;
            if (*p == '+' || *p == '-') {
                negative_ = *p++ == '-';
                state_ = State::sign;
            } else if (is_digit(*p)) {
                state_ = State::digits;
            } else {
                fail(Stop::not_an_integer, offset_of(p), p);
            }
            break;
        case State::sign:
            if (is_digit(*p)) {
                state_ = State::digits;
            } else {
                keep(token_begin, p);
                fail(Stop::not_an_integer, offset_of(p), p);
            }
            break;
        case State::digits:
            while (p != end && is_digit(*p)) {
                if (magnitude <= lowest_magnitude)
                    magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
                ++p;
            }
            if (p == end)
                break;
            if (!fits_int(magnitude, negative_)) {
                keep(token_begin, p);
                fail(Stop::out_of_range, offset_of(p), p);
            } else {
                paired = take_number(to_int(magnitude, negative_), pair);
            }
            break;
        case State::token:
            while (p != end && !is_space(*p) && token_length_ <= kept_token_bytes) {
                keep(p, p + 1);
                ++p;
            }
            if (p != end)
                state_ = State::done;
            break;
        case State::trailing:
            while (p != end && is_space(*p))
                ++p;
            if (p != end) {
                rest_unread_ = true;
                state_ = State::done;
            }
            break;
        case State::done:
            break;
        }
    }
    if (state_ == State::sign || state_ == State::digits)
        keep(token_begin, p);
    magnitude_ = magnitude;
    offset_ = offset_of(p);
    input.remove_prefix(static_cast<std::size_t>(p - front));
    return paired;
}

std::optional<PolePair> PairReader::finish()
{
    std::optional<PolePair> last;
    switch (state_) {
    case State::spaces:
        break;
    case State::sign:
        fail(Stop::not_an_integer, offset_, nullptr);
        break;
    case State::digits:
        if (!fits_int(magnitude_, negative_))
            fail(Stop::out_of_range, offset_, nullptr);
        else if (PolePair pair{}; take_number(to_int(magnitude_, negative_), pair))
            last = pair;
        break;
    case State::token:
    case State::trailing:
    case State::done:
        break;
    }
    if (stop_ == Stop::reading) {
        stop_ = second_ ? Stop::no_partner : Stop::end_of_input;
        failed_ = first_;
        stop_offset_ = offset_;
    }
    state_ = State::done;
    return last;
}

void PairReader::start_token(std::uint64_t offset)
{
    started_ = {line_, offset - line_start_ + 1};
    negative_ = false;
    kept_ = 0;
    token_length_ = 0;
}

void PairReader::keep(const char* from, const char* to)
{
    const auto length = static_cast<std::size_t>(to - from);
    const std::size_t room = token_.size() - kept_;
    std::copy_n(from, std::min(length, room), token_.data() + kept_);
    kept_ += std::min(length, room);
    token_length_ += length;
}

// Takes the number just read; returns true when it completes a pair.
bool PairReader::take_number(int value, PolePair& pair)
{
    state_ = State::spaces;
    if (!second_) {
        a_ = value;
        first_ = started_;
        second_ = true;
        return false;
    }
    second_ = false;
    pair = {a_, value};
    return true;
}

// Stops reading at `offset`, where `next_byte` stands (null at the end of the
// input). What follows is looked at only to name a failed token and to tell
// whether anything but white space was left unread.
void PairReader::fail(Stop why, std::uint64_t offset, const char* next_byte)
{
    stop_ = why;
    failed_ = started_;
    stop_offset_ = offset;
    if (next_byte == nullptr) {
        state_ = State::done;
    } else if (is_space(*next_byte)) {
        state_ = State::trailing;
    } else {
        rest_unread_ = true;
        state_ = why == Stop::not_an_integer ? State::token : State::done;
    }
}

} // namespace tarnwick
