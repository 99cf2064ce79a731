#pragma once

// The reference for reading: the standard library's formatted extraction of
// an int in the classic locale, in the loop `while (in >> a >> b)`. The
// stream gives neither the position nor the bytes of the token that failed.
// So these are worked out from the input itself, at the offsets where the
// extractions began and stopped.

#include "reading.hpp"

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <optional>
#include <sstream>
#include <string>

namespace tarnwick::testing {

inline bool is_stream_space(char byte)
{
    return std::isspace(static_cast<unsigned char>(byte)) != 0;
}

// Classifies the extraction that failed from what it consumed, bytes
// [from, to) of `input`.
inline Stop classify(const std::string& input, std::size_t from, std::size_t to, bool second)
{
    while (from < to && is_stream_space(input[from]))
        ++from;
    if (from == to && to == input.size())
        return second ? Stop::no_partner : Stop::end_of_input;
    for (std::size_t i = from; i < to; ++i)
        if (std::isdigit(static_cast<unsigned char>(input[i])) != 0)
            return Stop::out_of_range;
    return Stop::not_an_integer;
}

// The first byte at or after `from` that is not white space.
inline std::size_t token_start(const std::string& input, std::size_t from)
{
    while (from < input.size() && is_stream_space(input[from]))
        ++from;
    return from;
}

// The line and column of the byte at `offset`.
inline Position position_of(const std::string& input, std::size_t offset)
{
    Position position{1, 1};
    for (std::size_t i = 0; i < offset; ++i) {
        if (input[i] == '\n') {
            ++position.line;
            position.column = 1;
        } else {
            ++position.column;
        }
    }
    return position;
}

// The offset of the byte at `position`.
inline std::size_t offset_of(const std::string& input, Position position)
{
    std::size_t offset = 0;
    for (std::uint64_t line = 1; line < position.line; ++line)
        offset = input.find('\n', offset) + 1;
    return offset + static_cast<std::size_t>(position.column) - 1;
}

// Stores the failed token at `start` in `reading`, the way the reader keeps
// it. A number out of range runs up to `stop`, where the extraction ended.
// Any other token runs up to the next white space. Only the first
// shown_token_bytes are kept, with a flag for whether there were more.
inline void keep_token(Reading& reading, const std::string& input, std::size_t start,
                       std::size_t stop)
{
    std::size_t end = stop;
    if (reading.stop == Stop::not_an_integer) {
        end = start;
        while (end < input.size() && !is_stream_space(input[end]))
            ++end;
    }
    const std::string token = input.substr(start, end - start);
    reading.token = token.substr(0, PairReader::shown_token_bytes);
    reading.token_cut = token.size() > PairReader::shown_token_bytes;
}

// Where the reader stops within a number out of range that runs from
// `start` to `end`, if it stops before the number's end. Once the number is
// out of range, the reader reads as much of it as its message keeps, and
// one byte more. Then it reads no further: more digits can only make the
// number larger.
inline std::optional<std::size_t> reading_enough(const std::string& input, std::size_t start,
                                                 std::size_t end)
{
    constexpr std::uint64_t int_min_magnitude = 2147483648U;
    std::size_t at = start;
    if (at < end && (input[at] == '+' || input[at] == '-'))
        ++at;
    for (std::uint64_t magnitude = 0;; ++at) {
        if (magnitude > int_min_magnitude && at - start > PairReader::shown_token_bytes)
            return at;
        if (at == end)
            return std::nullopt;
        if (magnitude <= int_min_magnitude)
            magnitude = magnitude * 10 + static_cast<std::uint64_t>(input[at] - '0');
    }
}

inline Reading read_with_stream(const std::string& input)
{
    std::istringstream in(input);
    in.imbue(std::locale::classic());
    // The offset is asked of the stream buffer, which still answers after
    // the stream has failed. tellg() would then return -1.
    auto offset = [&in] {
        const std::streamoff at = in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
        return static_cast<std::size_t>(at);
    };
    Reading reading;
    std::size_t pair = 0; // where the pair being read began
    std::size_t failed = 0; // where the extraction that failed began
    for (;;) {
        int a = 0;
        int b = 0;
        pair = offset();
        failed = pair;
        if (!(in >> a)) {
            reading.stop = classify(input, failed, offset(), false);
            break;
        }
        failed = offset();
        if (!(in >> b)) {
            reading.stop = classify(input, failed, offset(), true);
            break;
        }
        reading.pairs.push_back({a, b});
    }
    std::size_t stop = offset();
    if (reading.stop == Stop::out_of_range)
        stop = reading_enough(input, token_start(input, failed), stop).value_or(stop);
    reading.stop_offset = stop;
    if (reading.stop == Stop::no_partner) {
        reading.position = position_of(input, token_start(input, pair));
    } else if (reading.stop != Stop::end_of_input) {
        const std::size_t start = token_start(input, failed);
        reading.position = position_of(input, start);
        keep_token(reading, input, start, stop);
    }
    return reading;
}

// How much of `input` the reader must be handed. It is all of it when the
// input ends cleanly or without a partner. For a number out of range, it is
// everything up to and including the byte that ends the number, or up to
// where the reader stops among its digits. For any other failed token, it
// is the token's bytes up to white space, but at most shown_token_bytes + 1
// of them, and the white-space byte if it comes within that. Nothing after
// that is needed.
inline Demand needed_by(const std::string& input, const Reading& reading)
{
    std::size_t end = input.size();
    if (reading.stop == Stop::out_of_range) {
        const std::size_t start = offset_of(input, reading.position);
        end = start + 1;
        while (end < input.size() && std::isdigit(static_cast<unsigned char>(input[end])) != 0)
            ++end;
        // Where the reader has read enough, it looks at nothing more.
        if (const std::optional<std::size_t> at = reading_enough(input, start, end))
            return {*at, false};
    } else if (reading.stop == Stop::not_an_integer) {
        const std::size_t start = offset_of(input, reading.position);
        end = start;
        while (end < input.size() && !is_stream_space(input[end]) &&
               end - start <= PairReader::shown_token_bytes)
            ++end;
        if (end - start > PairReader::shown_token_bytes)
            return {end, false};
    }
    return end < input.size() ? Demand{end + 1, false} : Demand{input.size(), true};
}

inline Demand needed_by(const std::string& input)
{
    return needed_by(input, read_with_stream(input));
}

} // namespace tarnwick::testing
