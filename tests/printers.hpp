#pragma once

// How failures show the reader's values. They are found in the namespace of
// the types, so every test that prints one includes this header: one that
// did not would print the bytes instead.

#include "pair_reader.hpp"

#include <ostream>

namespace tarnwick {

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
