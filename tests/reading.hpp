#pragma once

// What a reader makes of an input, and sources that hand it an input in
// blocks, for the tests of the reader.

#include "message.hpp"
#include "pair_reader.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

// How a failed assertion shows the reader's values. GoogleTest looks for a
// printer in the namespace of the type, so these stand beside the types.
inline std::ostream& operator<<(std::ostream& out, Stop stop)
{
    switch (stop) {
    case Stop::still_reading:
        return out << "still_reading";
    case Stop::end_of_input:
        return out << "end_of_input";
    case Stop::not_an_integer:
        return out << "not_an_integer";
    case Stop::out_of_range:
        return out << "out_of_range";
    case Stop::no_partner:
        return out << "no_partner";
    case Stop::read_error:
        return out << "read_error";
    }
    return out << "?";
}

inline std::ostream& operator<<(std::ostream& out, const PolePair& pair)
{
    return out << '(' << pair.a << ", " << pair.b << ')';
}

inline std::ostream& operator<<(std::ostream& out, const Position& position)
{
    return out << position.line << ':' << position.column;
}

} // namespace tarnwick

namespace tarnwick::testing {

// All that a reader makes of one input.
struct Reading {
    std::vector<PolePair> pairs;
    Stop stop = Stop::still_reading;
    Position position{0, 0};
    std::string token;
    bool token_cut = false;
    std::uint64_t stop_offset = 0;

    bool operator==(const Reading&) const = default;
};

// Hands `input` over in blocks of the given sizes, in turn, the last size
// repeating; a block of size 0 is a read error.
class BlockSource final : public Input {
public:
    BlockSource(std::string_view input, std::vector<std::size_t> sizes)
        : input_(input), sizes_(std::move(sizes))
    {
    }

    std::optional<std::string_view> next_block() override
    {
        const std::size_t size = sizes_[std::min(turn_, sizes_.size() - 1)];
        ++turn_;
        if (size == 0)
            return std::nullopt;
        const std::string_view block = input_.substr(0, size);
        input_.remove_prefix(block.size());
        return block;
    }

private:
    std::string_view input_;
    std::vector<std::size_t> sizes_;
    std::size_t turn_ = 0;
};

// A pair takes at least two bytes of input, so a reader that gives more
// pairs than the input has bytes is stuck in a loop.
inline void expect_room_for(std::uint64_t pairs, std::size_t input_size)
{
    if (pairs > input_size)
        throw std::logic_error("the reader gave " + std::to_string(pairs) +
                               " pairs from an input of " + std::to_string(input_size) + " bytes");
}

// Hands over whatever `function` returns, for a test that writes its input
// as a lambda.
template <class Function>
class InputOf final : public Input {
public:
    explicit InputOf(Function function) : function_(std::move(function)) {}

    std::optional<std::string_view> next_block() override { return function_(); }

private:
    Function function_;
};

inline Reading read_all(PairReader& reader, std::size_t input_size)
{
    Reading reading;
    while (const std::optional<PolePair> pair = reader.next()) {
        reading.pairs.push_back(*pair);
        expect_room_for(reading.pairs.size(), input_size);
    }
    reading.stop = reader.stop();
    if (reading.stop != Stop::end_of_input && reading.stop != Stop::read_error)
        reading.position = reader.position();
    if (reading.stop == Stop::not_an_integer || reading.stop == Stop::out_of_range) {
        reading.token = std::string(reader.token());
        reading.token_cut = reader.token_cut();
    }
    reading.stop_offset = reader.stop_offset();
    return reading;
}

inline Reading read_in_blocks(std::string_view input, std::vector<std::size_t> sizes)
{
    BlockSource source(input, std::move(sizes));
    PairReader reader(source);
    return read_all(reader, input.size());
}

inline Reading read_whole(std::string_view input)
{
    return read_in_blocks(input, {input.size() + 1});
}

inline std::ostream& operator<<(std::ostream& out, const Reading& reading)
{
    out << "pairs [";
    for (const PolePair& pair : reading.pairs)
        out << pair << ' ';
    MessageLine token;
    quote(reading.token, reading.token_cut, token);
    return out << "] stop " << reading.stop << " at " << reading.position << " token "
               << token.text() << " stop offset " << reading.stop_offset;
}

// How much of an input the reader asks for: the bytes it is handed, one at
// a time, and whether it asks again after the last.
struct Demand {
    std::uint64_t bytes = 0;
    bool past_the_end = false;

    bool operator==(const Demand&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Demand& demand)
{
    return out << demand.bytes << " bytes" << (demand.past_the_end ? " and the end" : "");
}

inline Demand demand_of(std::string_view input)
{
    Demand demand;
    InputOf one_at_a_time([&]() -> std::optional<std::string_view> {
        if (demand.bytes == input.size()) {
            demand.past_the_end = true;
            return input.substr(input.size());
        }
        return input.substr(static_cast<std::size_t>(demand.bytes++), 1);
    });
    PairReader reader(one_at_a_time);
    for (std::uint64_t pairs = 1; reader.next(); ++pairs)
        expect_room_for(pairs, input.size());
    return demand;
}

} // namespace tarnwick::testing
