// The reader against the standard library's stream extraction, on generated
// inputs biased towards what breaks readers, handed over in random blocks.

#include "oracle.hpp"
#include "reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {
namespace {

using Random = std::mt19937_64;

std::size_t below(Random& random, std::size_t n)
{
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
}

template <class T, std::size_t N>
const T& pick(Random& random, const std::array<T, N>& from)
{
    return from[below(random, N)];
}

// Magnitudes at and around the limits of int, of 32-bit unsigned, and of
// signed and unsigned 64-bit, and one far beyond. number() may put a sign
// before them, so a minus sign reaches the lower ends.
constexpr std::array<std::string_view, 12> edges = {
    "2147483647",           "2147483648",           "2147483646",
    "2147483649",           "4294967295",           "4294967296",
    "9223372036854775807",  "9223372036854775808",  "9223372036854775806",
    "18446744073709551615", "18446744073709551616", "99999999999999999999999"};

constexpr std::array<std::string_view, 6> spaces = {" ", "\t", "\n", "\v", "\f", "\r"};

// Bytes and runs that are not numbers.
constexpr std::array<std::string_view, 16> oddities = {
    "+", "-", "++", "+-", "--", "-+",   "\xEF\xBB\xBF", std::string_view("\0", 1),
    "x", "X", ".",  ",",  "a",  "\x1B", "\x7F",         "\r\n"};

std::string number(Random& random)
{
    std::string text;
    switch (below(random, 3)) {
    case 0:
        text = "+";
        break;
    case 1:
        text = "-";
        break;
    default:
        break;
    }
    if (below(random, 8) == 0)
        text.append(below(random, 2) == 0 ? below(random, 4) + 1 : below(random, 40) + 1, '0');
    switch (below(random, 4)) {
    case 0:
        text += pick(random, edges);
        break;
    case 1:
        text += std::to_string(below(random, 10));
        break;
    default:
        for (std::size_t digits = below(random, 11) + 1; digits > 0; --digits)
            text += static_cast<char>('0' + below(random, 10));
    }
    return text;
}

std::string separator(Random& random)
{
    std::string text;
    const std::size_t count = below(random, 6) == 0 ? 0 : below(random, 3) + 1;
    for (std::size_t i = 0; i < count; ++i)
        text += pick(random, spaces);
    return text;
}

std::string oddity(Random& random)
{
    if (below(random, 4) == 0)
        return std::string(1, static_cast<char>(0x80 + below(random, 0x80)));
    return std::string(pick(random, oddities));
}

std::string generate(Random& random)
{
    std::string input;
    const std::size_t pieces = below(random, 24);
    const std::size_t odd_rate = below(random, 2) == 0 ? 40 : 8;
    if (below(random, 16) == 0)
        input += "\xEF\xBB\xBF";
    for (std::size_t i = 0; i < pieces; ++i) {
        input += below(random, odd_rate) == 0 ? oddity(random) : number(random);
        input += separator(random);
    }
    return input;
}

std::vector<std::size_t> block_sizes(Random& random, std::size_t input_size)
{
    std::vector<std::size_t> sizes;
    for (std::size_t i = below(random, 6) + 1; i > 0; --i)
        sizes.push_back(below(random, 3) == 0 ? 1 : below(random, input_size + 2) + 1);
    return sizes;
}

bool agrees(const std::string& input, const std::vector<std::size_t>& sizes)
{
    return read_in_blocks(input, sizes) == read_with_stream(input) &&
           demand_of(input) == needed_by(input);
}

// Cuts stretches out of a disagreeing input for as long as it still
// disagrees.
std::string shrink(std::string input, const std::vector<std::size_t>& sizes)
{
    for (std::size_t span = std::max<std::size_t>(input.size() / 2, 1); span > 0; span /= 2) {
        for (std::size_t at = 0; at + span <= input.size();) {
            std::string smaller = input;
            smaller.erase(at, span);
            if (!agrees(smaller, sizes))
                input = smaller;
            else
                at += span;
        }
    }
    return input;
}

TEST(Differential, ReaderAgreesWithStreamExtraction)
{
    constexpr std::uint64_t first_seed = 20261220;
    constexpr int inputs = 200000;
    for (int i = 0; i < inputs; ++i) {
        const std::uint64_t seed = first_seed + static_cast<std::uint64_t>(i);
        Random random(seed);
        const std::string input = generate(random);
        const std::vector<std::size_t> sizes = block_sizes(random, input.size());
        if (agrees(input, sizes))
            continue;
        const std::string shrunk = shrink(input, sizes);
        ADD_FAILURE() << "seed " << seed << ", shrunk input " << ::testing::PrintToString(shrunk)
                      << "\n  reader: " << read_in_blocks(shrunk, sizes)
                      << "\n  stream: " << read_with_stream(shrunk) << "\n  asked for "
                      << demand_of(shrunk) << ", needs " << needed_by(shrunk);
        return;
    }
}

// Digit runs of every length up to well past the int range,
// each followed by every kind of byte that can end a number.
TEST(Differential, DigitRunsOfEveryLength)
{
    for (std::size_t length = 1; length <= 26; ++length) {
        for (const std::string_view sign : {"", "-", "+"}) {
            for (const std::string_view after : {" 7 ", "x", "-3 ", "\n9\n", "", "."}) {
                std::string digits;
                for (std::size_t i = 0; i < length; ++i)
                    digits += static_cast<char>('1' + (i * 7) % 9);
                for (const std::string& run :
                     {digits, std::string(length, '0') + "5", std::string(length, '9')}) {
                    const std::string input = "1 " + std::string(sign) + run + std::string(after);
                    EXPECT_EQ(read_whole(input), read_with_stream(input))
                        << ::testing::PrintToString(input);
                }
            }
        }
    }
}

// The generator must reach every way of stopping, or the comparison proves
// little.
TEST(Differential, InputsReachEveryStop)
{
    std::array<int, 6> seen{};
    Random random(1);
    for (int i = 0; i < 20000; ++i)
        ++seen[static_cast<std::size_t>(read_with_stream(generate(random)).stop)];
    EXPECT_GT(seen[static_cast<std::size_t>(Stop::end_of_input)], 400);
    EXPECT_GT(seen[static_cast<std::size_t>(Stop::not_an_integer)], 400);
    EXPECT_GT(seen[static_cast<std::size_t>(Stop::out_of_range)], 400);
    EXPECT_GT(seen[static_cast<std::size_t>(Stop::no_partner)], 400);
}

} // namespace
} // namespace tarnwick::testing
