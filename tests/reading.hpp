#pragma once

#include "pair_reader.hpp"

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

// All that a reader makes of one input.
struct Reading {
    std::vector<PolePair> pairs;
    Stop stop = Stop::reading;
    Position position{0, 0};
    std::string token;
    bool token_cut = false;
    bool rest_unread = false;
    std::uint64_t stop_offset = 0;
    bool block_left = false; // a block was not read to its end before the stop

    bool operator==(const Reading& other) const
    {
        return pairs == other.pairs && stop == other.stop && position.line == other.position.line &&
               position.column == other.position.column && token == other.token &&
               token_cut == other.token_cut && rest_unread == other.rest_unread &&
               stop_offset == other.stop_offset && block_left == other.block_left;
    }
};

// Reads `input` handed over in blocks of the given sizes, in turn; the last
// size repeats.
inline Reading read_in_blocks(std::string_view input, const std::vector<std::size_t>& sizes)
{
    PairReader reader;
    Reading reading;
    std::size_t turn = 0;
    while (!input.empty() && !reader.done()) {
        const std::size_t size = sizes[turn < sizes.size() ? turn : sizes.size() - 1];
        ++turn;
        std::string_view block = input.substr(0, size);
        input.remove_prefix(block.size());
        PolePair pair{};
        while (reader.next(block, pair))
            reading.pairs.push_back(pair);
        if (!reader.done() && !block.empty())
            reading.block_left = true;
    }
    if (!reader.done())
        if (const auto last = reader.finish())
            reading.pairs.push_back(*last);
    reading.stop = reader.stop();
    if (reading.stop != Stop::end_of_input)
        reading.position = reader.position();
    if (reading.stop == Stop::not_an_integer || reading.stop == Stop::out_of_range) {
        reading.token = std::string(reader.token());
        reading.token_cut = reader.token_cut();
    }
    reading.rest_unread = reader.rest_unread();
    reading.stop_offset = reader.stop_offset();
    return reading;
}

inline Reading read_whole(std::string_view input)
{
    return read_in_blocks(input, {input.size() + 1});
}

inline std::ostream& operator<<(std::ostream& out, Stop stop)
{
    switch (stop) {
    case Stop::reading:
        return out << "reading";
    case Stop::end_of_input:
        return out << "end_of_input";
    case Stop::not_an_integer:
        return out << "not_an_integer";
    case Stop::out_of_range:
        return out << "out_of_range";
    case Stop::no_partner:
        return out << "no_partner";
    }
    return out << "?";
}

inline std::ostream& operator<<(std::ostream& out, const PolePair& pair)
{
    return out << '(' << pair.a << ", " << pair.b << ')';
}

inline std::ostream& operator<<(std::ostream& out, const Reading& reading)
{
    out << "pairs [";
    for (const PolePair& pair : reading.pairs)
        out << pair << ' ';
    return out << "] stop " << reading.stop << " at " << reading.position.line << ':'
               << reading.position.column << " token \"" << reading.token << '"'
               << (reading.token_cut ? " cut" : "") << (reading.rest_unread ? " rest unread" : "")
               << " stop offset " << reading.stop_offset
               << (reading.block_left ? " block left unread" : "");
}

} // namespace tarnwick::testing
