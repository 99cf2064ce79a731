#include "pair_reader.hpp"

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

} // namespace

bool PairReader::next(std::string_view& input, PolePair& pair)
{
    const char* const front = input.data();
    const char* const end = front + input.size();
    const char* p = front;
    auto offset_of = [this, front](const char* q) {
        return offset_ + static_cast<std::uint64_t>(q - front);
    };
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
            start_token(offset_of(p));
            if (*p == '+' || *p == '-') {
                negative_ = *p == '-';
                keep(*p++);
                state_ = State::sign;
            } else if (is_digit(*p)) {
                state_ = State::digits;
            } else {
                fail(Stop::not_an_integer, offset_of(p), p);
            }
            break;
        case State::sign:
            if (is_digit(*p))
                state_ = State::digits;
            else
                fail(Stop::not_an_integer, offset_of(p), p);
            break;
        case State::digits:
            while (p != end && is_digit(*p)) {
                if (magnitude_ <= lowest_magnitude)
                    magnitude_ = magnitude_ * 10 + static_cast<std::uint64_t>(*p - '0');
                keep(*p++);
            }
            if (p != end)
                paired = end_number(offset_of(p), p, pair);
            break;
        case State::token:
            while (p != end && !is_space(*p) && token_length_ <= kept_token_bytes)
                keep(*p++);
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
        if (PolePair pair{}; end_number(offset_, nullptr, pair))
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
    magnitude_ = 0;
    kept_ = 0;
    token_length_ = 0;
}

void PairReader::keep(char byte)
{
    if (kept_ < token_.size())
        token_[kept_++] = byte;
    ++token_length_;
}

bool PairReader::end_number(std::uint64_t offset, const char* next_byte, PolePair& pair)
{
    if (magnitude_ > (negative_ ? lowest_magnitude : lowest_magnitude - 1)) {
        fail(Stop::out_of_range, offset, next_byte);
        return false;
    }
    const auto value = static_cast<int>(negative_ ? -static_cast<std::int64_t>(magnitude_)
                                                  : static_cast<std::int64_t>(magnitude_));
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
