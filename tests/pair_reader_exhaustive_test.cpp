// Compares the reader with the standard library's stream extraction on
// every short input. The inputs are made of bytes of each kind the reader
// tells apart. Each input is handed over whole, a byte at a time, and in two
// blocks cut at every place. The test also checks how much of each input
// the reader asks for.

#include "oracle.hpp"
#include "reading.hpp"
#include "sweep.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {
namespace {

// Every kind of byte and the edges of each kind: the white space at both
// ends of its run \t to \r, space and line feed, and the bytes just outside
// the run; both signs and the byte between them; the digits 0, 1 and 9 and
// the bytes just outside them; a letter; NUL; the lowest and the highest
// byte that a signed char holds as negative.
constexpr std::array<char, 18> alphabet = {'\x08', '\t', '\n', '\r', '\x0E', ' ',
                                           '+',    ',',  '-',  '/',  '0',    '1',
                                           '9',    ':',  'x',  '\0', '\x80', '\xFF'};

// The i-th input of `length` bytes after `prefix`.
std::string input_of(std::string_view prefix, std::uint64_t i, std::size_t length)
{
    std::string input(prefix);
    for (std::size_t n = 0; n < length; ++n) {
        input += alphabet[static_cast<std::size_t>(i % alphabet.size())];
        i /= alphabet.size();
    }
    return input;
}

// The ways an input is handed over: whole, a byte at a time, and in two
// blocks, the first `cut` bytes long.
std::vector<std::vector<std::size_t>> handovers(std::size_t length)
{
    std::vector<std::vector<std::size_t>> sizes = {{length + 1}, {1}};
    for (std::size_t cut = 1; cut < length; ++cut)
        sizes.push_back({cut, length});
    return sizes;
}

std::string describe(const std::vector<std::size_t>& sizes)
{
    if (sizes.size() == 1)
        return sizes[0] == 1 ? "a byte at a time" : "whole";
    return "cut after " + std::to_string(sizes[0]);
}

// How the reader disagrees with the stream on `input`, if it does: in
// what it reads, handed the input whole, a byte at a time or in two
// blocks; or in how much of the input it asks for.
std::optional<std::string> disagreement(const std::string& input)
{
    const Reading stream = read_with_stream(input);
    for (const std::vector<std::size_t>& sizes : handovers(input.size())) {
        const Reading reader = read_in_blocks(input, sizes);
        if (!(reader == stream))
            return describe(sizes) + "\n  reader: " + ::testing::PrintToString(reader) +
                   "\n  stream: " + ::testing::PrintToString(stream);
    }
    const Demand asked = demand_of(input);
    const Demand needed = needed_by(input, stream);
    if (!(asked == needed))
        return "asked for " + ::testing::PrintToString(asked) + ", needs " +
               ::testing::PrintToString(needed);
    return std::nullopt;
}

std::uint64_t inputs_of_length(std::size_t length)
{
    std::uint64_t count = 1;
    for (std::size_t i = 0; i < length; ++i)
        count *= alphabet.size();
    return count;
}

// Every input that is `prefix` and then up to `longest` bytes, shortest
// first, until one disagrees.
void expect_agreement(std::string_view prefix, std::size_t longest)
{
    for (std::size_t length = 0; length <= longest; ++length) {
        const std::optional<std::uint64_t> failure =
            find_failure(0, inputs_of_length(length), [prefix, length](std::uint64_t i) {
                return !disagreement(input_of(prefix, i, length));
            });
        if (failure) {
            const std::string input = input_of(prefix, *failure, length);
            ADD_FAILURE() << ::testing::PrintToString(input) << ", " << disagreement(input).value();
            return;
        }
    }
}

TEST(PairReaderExhaustive, EveryShortInput)
{
    expect_agreement("", 6);
}

// No short input reaches the edges of the int range. So this test takes the
// numbers at those edges, alone or after "1 ", and puts every short tail
// after them.
TEST(PairReaderExhaustive, EveryShortTailAfterTheEdgesOfTheIntRange)
{
    for (const std::string_view before : {"", "1 "}) {
        for (const std::string_view edge :
             {"2147483647", "2147483648", "-2147483648", "-2147483649"}) {
            SCOPED_TRACE(std::string(before) + std::string(edge));
            expect_agreement(std::string(before) + std::string(edge), 4);
        }
    }
}

} // namespace
} // namespace tarnwick::testing
