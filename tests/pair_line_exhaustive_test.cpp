// The pair line of every int, as either number of the pair, against the
// decimal text of std::to_chars.

#include "pair_line.hpp"
#include "sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::testing {
namespace {

// The i-th pair: a is i as an int, b is i times an odd number, also as an
// int. Multiplying by an odd number permutes the 32-bit values, so as i goes
// through them all, a and b each take every int once, and the lengths of
// their texts meet in every combination.
PolePair pair_of(std::uint64_t i)
{
    const auto a = static_cast<std::uint32_t>(i);
    const std::uint32_t b = a * 0x9E3779B9U;
    return {static_cast<int>(a), static_cast<int>(b)};
}

char* put(char* to, std::string_view text)
{
    return std::copy(text.begin(), text.end(), to);
}

// The pair line put together from the decimal texts of std::to_chars.
std::string_view expected_line(PolePair pair, PairLineBuffer& buffer)
{
    char* const end = buffer.data() + buffer.size();
    char* p = put(buffer.data(), "{ ");
    p = std::to_chars(p, end, pair.a).ptr;
    p = put(p, " , ");
    p = std::to_chars(p, end, pair.b).ptr;
    p = put(p, " },  \n");
    return {buffer.data(), static_cast<std::size_t>(p - buffer.data())};
}

bool formats(std::uint64_t i)
{
    PairLineBuffer line{};
    PairLineBuffer expected{};
    return format_pair_line(pair_of(i), line) == expected_line(pair_of(i), expected);
}

void expect_formats(std::uint64_t from, std::uint64_t to)
{
    if (const std::optional<std::uint64_t> i = find_failure(from, to, formats)) {
        PairLineBuffer line{};
        PairLineBuffer expected{};
        ADD_FAILURE() << "the pair line "
                      << ::testing::PrintToString(std::string(format_pair_line(pair_of(*i), line)))
                      << " is not "
                      << ::testing::PrintToString(
                             std::string(expected_line(pair_of(*i), expected)));
    }
}

constexpr std::uint64_t half_the_ints = std::uint64_t{1} << 31;

// Between them, these two sweep every int as a and as b.
TEST(PairLineExhaustive, NonNegativeFirstNumbers)
{
    expect_formats(0, half_the_ints);
}

TEST(PairLineExhaustive, NegativeFirstNumbers)
{
    expect_formats(half_the_ints, 2 * half_the_ints);
}

} // namespace
} // namespace tarnwick::testing
