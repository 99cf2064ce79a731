#pragma once

// The reference for reading: the standard library's formatted extraction of
// an int in the classic locale, in the loop `while (in >> a >> b)`.

#include "reading.hpp"

#include <cctype>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::testing {

// What a reading is judged by: the pairs, why it stopped, and the offset of
// the first byte that reading did not consume.
struct Verdict {
    std::vector<PolePair> pairs;
    Stop stop = Stop::reading;
    std::uint64_t stop_offset = 0;

    bool operator==(const Verdict&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Verdict& verdict)
{
    out << verdict.pairs.size() << " pairs [";
    for (std::size_t i = 0; i < verdict.pairs.size() && i < 8; ++i)
        out << verdict.pairs[i] << ' ';
    return out << (verdict.pairs.size() > 8 ? "...] " : "] ") << verdict.stop << " at offset "
               << verdict.stop_offset;
}

inline Verdict verdict_of(const Reading& reading)
{
    return {reading.pairs, reading.stop, reading.stop_offset};
}

// Classifies the extraction that failed from what it consumed, bytes
// [from, to) of `input`.
inline Stop classify(const std::string& input, std::size_t from, std::size_t to, bool second)
{
    while (from < to && std::isspace(static_cast<unsigned char>(input[from])) != 0)
        ++from;
    if (from == to && to == input.size())
        return second ? Stop::no_partner : Stop::end_of_input;
    for (std::size_t i = from; i < to; ++i)
        if (std::isdigit(static_cast<unsigned char>(input[i])) != 0)
            return Stop::out_of_range;
    return Stop::not_an_integer;
}

inline Verdict read_with_stream(const std::string& input)
{
    std::istringstream in(input);
    in.imbue(std::locale::classic());
    // Asked of the buffer, which answers whatever the stream's state.
    auto offset = [&in] {
        const std::streamoff at = in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
        return static_cast<std::size_t>(at);
    };
    Verdict verdict;
    auto stop = [&](std::size_t before, bool second) {
        const std::size_t at = offset();
        verdict.stop_offset = at;
        verdict.stop = classify(input, before, at, second);
    };
    for (;;) {
        int a = 0;
        int b = 0;
        std::size_t before = offset();
        if (!(in >> a)) {
            stop(before, false);
            break;
        }
        before = offset();
        if (!(in >> b)) {
            stop(before, true);
            break;
        }
        verdict.pairs.push_back({a, b});
    }
    return verdict;
}

} // namespace tarnwick::testing
