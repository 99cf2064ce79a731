#include "pair_reader.hpp"
#include "reading.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

using Pairs = std::vector<PolePair>;

struct ReadCase {
    std::string input;
    Pairs pairs;
    Stop stop;
};

void PrintTo(const ReadCase& c, std::ostream* out)
{
    *out << ::testing::PrintToString(c.input);
}

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, PairsAndStop)
{
    const ReadCase& c = GetParam();
    const Reading reading = read_whole(c.input);
    EXPECT_EQ(reading.pairs, c.pairs);
    EXPECT_EQ(reading.stop, c.stop);
}

using enum Stop;

// clang-format off
INSTANTIATE_TEST_SUITE_P(Numbers, Reads, ::testing::Values(
    ReadCase{"1 2\n3 4\n", {{1, 2}, {3, 4}}, end_of_input},
    ReadCase{"", {}, end_of_input},
    ReadCase{" \t\n\v\f\r", {}, end_of_input},
    ReadCase{"1\n2", {{1, 2}}, end_of_input},
    ReadCase{"1 2 3 4", {{1, 2}, {3, 4}}, end_of_input},
    ReadCase{"1 2 3", {{1, 2}}, no_partner},
    ReadCase{"1 2 3 \n", {{1, 2}}, no_partner},
    ReadCase{"4 4 4 4", {{4, 4}, {4, 4}}, end_of_input},
    ReadCase{"1 2\r\n3 4\r\n", {{1, 2}, {3, 4}}, end_of_input},
    ReadCase{"+5 -007", {{5, -7}}, end_of_input},
    ReadCase{"-0 +0 000 0", {{0, 0}, {0, 0}}, end_of_input},
    ReadCase{"0000000000000000000000000000012 -00000000000000000000002147483648",
             {{12, INT_MIN}}, end_of_input},
    ReadCase{"-2147483648 2147483647", {{INT_MIN, INT_MAX}}, end_of_input},
    ReadCase{"1 2147483648", {}, out_of_range},
    ReadCase{"-2147483649 1", {}, out_of_range},
    ReadCase{"1 2 99999999999999999999999999 4", {{1, 2}}, out_of_range},
    ReadCase{"1 2 9223372036854775808 4", {{1, 2}}, out_of_range},
    ReadCase{"1 2 -9223372036854775809 4", {{1, 2}}, out_of_range},
    ReadCase{"1 2 4294967297 4", {{1, 2}}, out_of_range},
    ReadCase{"1 -4294967296", {}, out_of_range}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(NumberEnds, Reads, ::testing::Values(
    ReadCase{"3-4", {{3, -4}}, end_of_input},
    ReadCase{"3+4-5-6", {{3, 4}, {-5, -6}}, end_of_input},
    ReadCase{"1 2abc", {{1, 2}}, not_an_integer},
    ReadCase{"5 0x10", {{5, 0}}, not_an_integer},
    ReadCase{"1 2.5 3 4", {{1, 2}}, not_an_integer},
    ReadCase{"1,000 2", {}, not_an_integer},
    ReadCase{"1,2", {}, not_an_integer},
    ReadCase{"1 2 3x", {{1, 2}}, not_an_integer},
    ReadCase{"7 8\xEF\xBB\xBF", {{7, 8}}, not_an_integer}));
// clang-format on

// clang-format off
INSTANTIATE_TEST_SUITE_P(NotNumbers, Reads, ::testing::Values(
    ReadCase{"x", {}, not_an_integer},
    ReadCase{"+", {}, not_an_integer},
    ReadCase{"-", {}, not_an_integer},
    ReadCase{"- 5 6", {}, not_an_integer},
    ReadCase{"+-5 6", {}, not_an_integer},
    ReadCase{"--5 6", {}, not_an_integer},
    ReadCase{"1 ++2", {}, not_an_integer},
    ReadCase{".5 6", {}, not_an_integer},
    ReadCase{"\xEF\xBB\xBF" "1 2", {}, not_an_integer}));
// clang-format on

// The six white-space bytes separate numbers; no other byte does.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Separators, Reads, ::testing::Values(
    ReadCase{"1 2", {{1, 2}}, end_of_input},
    ReadCase{"1\t2", {{1, 2}}, end_of_input},
    ReadCase{"1\n2", {{1, 2}}, end_of_input},
    ReadCase{"1\v2", {{1, 2}}, end_of_input},
    ReadCase{"1\f2", {{1, 2}}, end_of_input},
    ReadCase{"1\r2", {{1, 2}}, end_of_input},
    ReadCase{std::string("1\0" "2", 3), {}, not_an_integer},
    ReadCase{"1\x08" "2", {}, not_an_integer},
    ReadCase{"1\x0E" "2", {}, not_an_integer},
    ReadCase{"1\x1C" "2", {}, not_an_integer},
    ReadCase{"1\x7F" "2", {}, not_an_integer},
    ReadCase{"1\x85" "2", {}, not_an_integer},
    ReadCase{"1\xA0" "2", {}, not_an_integer},
    ReadCase{"1\xFF" "2", {}, not_an_integer}));
// clang-format on

struct StopCase {
    std::string input;
    Stop stop;
    Position position;
    std::string token;
    bool cut;
    bool rest_unread;
    std::uint64_t stop_offset;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << ::testing::PrintToString(c.input);
}

class Stops : public ::testing::TestWithParam<StopCase> {};

TEST_P(Stops, WhereAndWhy)
{
    const StopCase& c = GetParam();
    const Reading reading = read_whole(c.input);
    EXPECT_EQ(reading.stop, c.stop);
    EXPECT_EQ(reading.position.line, c.position.line);
    EXPECT_EQ(reading.position.column, c.position.column);
    if (c.stop != no_partner) {
        EXPECT_EQ(reading.token, c.token);
        EXPECT_EQ(reading.token_cut, c.cut);
    }
    EXPECT_EQ(reading.rest_unread, c.rest_unread);
    EXPECT_EQ(reading.stop_offset, c.stop_offset);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Failures, Stops, ::testing::Values(
    StopCase{"1 2\n3 x7 9\n", not_an_integer, {2, 3}, "x7", false, true, 6},
    StopCase{"1 2\n\n  +y", not_an_integer, {3, 3}, "+y", false, true, 8},
    StopCase{"1 2\r\n-", not_an_integer, {2, 1}, "-", false, false, 6},
    StopCase{"- 5", not_an_integer, {1, 1}, "-", false, true, 1},
    StopCase{"+ \n\t", not_an_integer, {1, 1}, "+", false, false, 1},
    StopCase{"5 0x10", not_an_integer, {1, 4}, "x10", false, true, 3},
    StopCase{"abcdefghijklmnopqrstuvwxyz", not_an_integer, {1, 1},
             "abcdefghijklmnopqrstuvwx", true, true, 0},
    StopCase{"abcdefghijklmnopqrstuvwx y", not_an_integer, {1, 1},
             "abcdefghijklmnopqrstuvwx", false, true, 0},
    StopCase{"2147483648", out_of_range, {1, 1}, "2147483648", false, false, 10},
    StopCase{"2147483648\n \n", out_of_range, {1, 1}, "2147483648", false, false, 10},
    StopCase{"1 2 -2147483649\n5 6", out_of_range, {1, 5}, "-2147483649", false, true, 15},
    StopCase{"1 2 3 -2147483649z", out_of_range, {1, 7}, "-2147483649", false, true, 17},
    StopCase{"0000000000000000000000000", no_partner, {1, 1}, "", false, false, 25},
    StopCase{"1 2\n3", no_partner, {2, 1}, "", false, false, 5},
    StopCase{"1 2\n  3  \n", no_partner, {2, 3}, "", false, false, 10}));
// clang-format on

TEST(Stops, LongNumberKeepsItsFirstBytes)
{
    const Reading reading = read_whole("1 " + std::string(30, '9') + " 2");
    EXPECT_EQ(reading.stop, out_of_range);
    EXPECT_EQ(reading.token, std::string(PairReader::kept_token_bytes, '9'));
    EXPECT_TRUE(reading.token_cut);
}

TEST(Stops, UnpairedNumberIsKept)
{
    PairReader reader;
    std::string_view input = "1 2 -17";
    PolePair pair{};
    ASSERT_TRUE(reader.next(input, pair));
    ASSERT_FALSE(reader.next(input, pair));
    EXPECT_FALSE(reader.finish());
    EXPECT_EQ(reader.stop(), no_partner);
    EXPECT_EQ(reader.unpaired(), -17);
}

// However the input is cut into blocks, the reading is the same.
class Blocks : public ::testing::TestWithParam<std::string> {};

TEST_P(Blocks, SplitAtEveryByte)
{
    const std::string& input = GetParam();
    const Reading whole = read_whole(input);
    for (std::size_t cut = 1; cut < input.size(); ++cut)
        EXPECT_EQ(read_in_blocks(input, {cut, input.size()}), whole) << "cut after " << cut;
    EXPECT_EQ(read_in_blocks(input, {1}), whole) << "a byte at a time";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Inputs, Blocks, ::testing::Values(
    "-2147483648 2147483647\n",
    "-2147483648 2147483647",
    "  +12\r\n-0034 5 6",
    "1 2 3",
    "1 2\n3 x7 9\n",
    "1 2 abcdefghijklmnopqrstuvwxyz0123",
    "1 2 - 5",
    "1 2 +",
    "1 2 99999999999999999999999 3",
    "1 2 99999999999999999999999\n\n",
    "5 0x10"));
// clang-format on

TEST(Blocks, PairIsGivenAsSoonAsItsLastByteArrives)
{
    PairReader reader;
    PolePair pair{};
    std::string_view first = "12 3";
    EXPECT_FALSE(reader.next(first, pair)) << "3 may go on";
    std::string_view second = "4\n5";
    ASSERT_TRUE(reader.next(second, pair));
    EXPECT_EQ(pair, (PolePair{12, 34}));
    EXPECT_EQ(second, "\n5") << "the rest of the block is left for the next call";
}

} // namespace
} // namespace tarnwick::testing
