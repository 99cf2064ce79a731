#include "pair_reader.hpp"

#include <algorithm>

namespace tarnwick {
namespace {

constexpr bool is_space(int byte)
{
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

constexpr bool is_digit(int byte)
{
    return byte >= '0' && byte <= '9';
}

// The magnitude of the lowest int. A digit is added only while the magnitude
// is at most this, so the magnitude never exceeds 10 * 2^31 + 9.
constexpr std::uint64_t int_min_magnitude = 2147483648U;

} // namespace

std::optional<PolePair> PairReader::next()
{
    PolePair pair{};
    if (stop_ != Stop::still_reading || !read_number(pair.a, Stop::end_of_input))
        return std::nullopt;
    const Position first = token_position();
    if (!read_number(pair.b, Stop::no_partner)) {
        if (stop_ == Stop::no_partner) {
            failed_at_ = first;
            unpaired_ = pair.a;
        }
        return std::nullopt;
    }
    return pair;
}

// Moves on to the next block and peeks into it. The current token's bytes
// in the finished block are copied first, because that block is about to be
// replaced.
int PairReader::peek_next_block()
{
    if (ended_)
        return -1;
    if (token_begin_ != nullptr)
        keep(token_begin_, end_);
    block_offset_ += static_cast<std::uint64_t>(end_ - begin_);
    const std::optional<std::string_view> block = input_.next_block();
    if (!block || block->empty()) {
        ended_ = true;
        unreadable_ = !block;
        begin_ = next_ = end_ = nullptr;
    } else {
        begin_ = next_ = block->data();
        end_ = begin_ + block->size();
    }
    if (token_begin_ != nullptr)
        token_begin_ = next_;
    return ended_ ? -1 : static_cast<unsigned char>(*next_);
}

std::uint64_t PairReader::offset() const
{
    return block_offset_ + static_cast<std::uint64_t>(next_ - begin_);
}

// A token holds no line feed, so its line is still the current one.
Position PairReader::token_position() const
{
    return {line_, token_offset_ - line_start_ + 1};
}

// Skips white space. This and read_number() scan a run of bytes to the end of
// the current block before they ask for the next.
void PairReader::skip_spaces()
{
    while (peek() >= 0) {
        const char* p = next_;
        for (; p != end_ && is_space(*p); ++p) {
            if (*p == '\n') {
                ++line_;
                line_start_ = block_offset_ + static_cast<std::uint64_t>(p + 1 - begin_);
            }
        }
        next_ = p;
        if (p != end_)
            return;
    }
}

// Keeps bytes of the token being read, as many as token_ holds.
void PairReader::keep(const char* from, const char* to)
{
    const std::size_t room = token_.size() - token_size_;
    const std::size_t kept = std::min(room, static_cast<std::size_t>(to - from));
    std::copy_n(from, kept, token_.begin() + static_cast<std::ptrdiff_t>(token_size_));
    token_size_ += kept;
}

// Reads one number: white space, an optional sign, digits. Returns false
// when reading stops instead. `at_end` is the stop for an input that ends
// before the number begins.
bool PairReader::read_number(int& value, Stop at_end)
{
    skip_spaces();
    const int byte = peek();
    if (byte < 0) {
        stop_ = unreadable_ ? Stop::read_error : at_end;
        stop_offset_ = offset();
        return false;
    }
    token_size_ = 0;
    token_begin_ = next_;
    token_offset_ = offset();
    const bool negative = byte == '-';
    if (byte == '+' || byte == '-')
        advance();
    std::uint64_t magnitude = 0;
    bool any_digit = false;
    // Once a number is out of range, more digits can only make it larger.
    // So it is read only as far as token_ keeps it.
    const auto read_enough = [&](const char* at) {
        return magnitude > int_min_magnitude && token_length(at) > shown_token_bytes;
    };
    while (!read_enough(next_) && peek() >= 0) {
        const char* p = next_;
        for (; p != end_ && is_digit(*p) && !read_enough(p); ++p) {
            if (magnitude <= int_min_magnitude)
                magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p - '0');
        }
        any_digit = any_digit || p != next_;
        next_ = p;
        if (p != end_)
            break;
    }
    if (unreadable_) {
        stop_ = Stop::read_error;
        stop_offset_ = offset();
        return false;
    }
    if (!any_digit) {
        fail(Stop::not_an_integer);
        return false;
    }
    if (magnitude > (negative ? int_min_magnitude : int_min_magnitude - 1)) {
        fail(Stop::out_of_range);
        return false;
    }
    token_begin_ = nullptr;
    value = static_cast<int>(negative ? -static_cast<std::int64_t>(magnitude)
                                      : static_cast<std::int64_t>(magnitude));
    return true;
}

// Stops reading at the failed token. A token that is not an integer is read
// on to white space, but no further than token_ keeps it, for its message.
// Nothing after that is looked at.
void PairReader::fail(Stop why)
{
    stop_ = why;
    failed_at_ = token_position();
    stop_offset_ = offset();
    if (why == Stop::not_an_integer) {
        while (token_length(next_) <= shown_token_bytes) {
            const int byte = peek();
            if (byte < 0 || is_space(byte))
                break;
            advance();
        }
    }
    keep(token_begin_, next_);
    token_begin_ = nullptr;
}

} // namespace tarnwick
