// The reader's table: the pairs it reads from each input, where and why it
// stops, what it keeps of the token that stops it, and how much of the
// input it asks for. A new case of reading goes here.

#include "case_name.hpp"
#include "pair_reader.hpp"
#include "reading.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {
namespace {

using Pairs = std::vector<PolePair>;

// Rows fill the members by position, so their order here is the order in each row. A row says only
// which pairs come out and why reading ends; rows that also check the place and the token are
// StopCase.
struct ReadCase {
    std::string name;
    std::string input;
    Pairs pairs;
    Stop stop;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ReadCase. PrintToString escapes the input, which keeps control bytes and a NUL readable in a
// failure message.
void PrintTo(const ReadCase& c, std::ostream* out)
{
    *out << c.name << ' ' << ::testing::PrintToString(c.input);
}

class Reads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(Reads, PairsAndStop)
{
    const ReadCase& c = GetParam();
    // The input arrives as one block, asked for with a size one above its length. That keeps the
    // size above 0 for the empty input too, since BlockSource takes size 0 as a read error.
    const Reading reading = read_whole(c.input);
    EXPECT_EQ(reading.pairs, c.pairs);
    EXPECT_EQ(reading.stop, c.stop);
}

using enum Stop;

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// Joins the parts at run time because a hex escape in a literal takes in every hex digit after it:
// "1\x082" would not be a backspace followed by 2. The view carries its length, so a NUL separator
// survives the copy.
std::string between(std::string_view separator)
{
    return "1" + std::string(separator) + "2";
}

std::vector<ReadCase> numbers()
{
    // The far limits catch a value that wraps before it is checked: 4294967297 is 2^32 + 1 and
    // would become 1 in 32 bits, -4294967296 would become 0, and 9223372036854775808 is 2^63, one
    // above the highest int64. Leading zeros add length but no value, so a row of them stays in
    // range. When the second number of a pair fails, as in "1 2147483648", the first is not given
    // either.
    return {
        {"two_lines", "1 2\n3 4\n", {{1, 2}, {3, 4}}, end_of_input},
        {"empty", "", {}, end_of_input},
        {"white_space_only", " \t\n\v\f\r", {}, end_of_input},
        {"pair_split_across_lines", "1\n2", {{1, 2}}, end_of_input},
        {"two_pairs_on_a_line", "1 2 3 4", {{1, 2}, {3, 4}}, end_of_input},
        {"odd_count", "1 2 3", {{1, 2}}, no_partner},
        {"odd_count_then_space", "1 2 3 \n", {{1, 2}}, no_partner},
        {"repeated_pairs", "4 4 4 4", {{4, 4}, {4, 4}}, end_of_input},
        {"crlf", "1 2\r\n3 4\r\n", {{1, 2}, {3, 4}}, end_of_input},
        {"signs_and_leading_zeros", "+5 -007", {{5, -7}}, end_of_input},
        {"zeros", "-0 +0 000 0", {{0, 0}, {0, 0}}, end_of_input},
        {"many_leading_zeros",
         "0000000000000000000000000000012 -00000000000000000000002147483648",
         {{12, INT_MIN}},
         end_of_input},
        {"extremes", "-2147483648 2147483647", {{INT_MIN, INT_MAX}}, end_of_input},
        {"above_the_highest", "1 2147483648", {}, out_of_range},
        {"below_the_lowest", "-2147483649 1", {}, out_of_range},
        {"many_digits", "1 2 99999999999999999999999999 4", {{1, 2}}, out_of_range},
        {"above_int64", "1 2 9223372036854775808 4", {{1, 2}}, out_of_range},
        {"below_int64", "1 2 -9223372036854775809 4", {{1, 2}}, out_of_range},
        {"above_uint32", "1 2 4294967297 4", {{1, 2}}, out_of_range},
        {"minus_two_to_the_32", "1 -4294967296", {}, out_of_range},
    };
}
// ValuesIn copies the rows, so a temporary vector will do. GoogleTest needs the names within one
// instantiation to be unique.
INSTANTIATE_TEST_SUITE_P(Numbers, Reads, ::testing::ValuesIn(numbers()), CaseName());

std::vector<ReadCase> number_ends()
{
    // A number ends at the first byte that is not a digit, and is taken before that byte is
    // judged. So "5 0x10" gives the pair 5, 0 and then fails at x, while in "1,000 2" the comma
    // fails with 1 still waiting for its partner, and no pair comes out. A sign starts the next
    // number with no space needed. "1 2 3x" stops for the x and not for the missing partner.
    return {
        {"minus_starts_a_number", "3-4", {{3, -4}}, end_of_input},
        {"signs_start_numbers", "3+4-5-6", {{3, 4}, {-5, -6}}, end_of_input},
        {"letters_after_a_pair", "1 2abc", {{1, 2}}, not_an_integer},
        {"hexadecimal", "5 0x10", {{5, 0}}, not_an_integer},
        {"decimal_point", "1 2.5 3 4", {{1, 2}}, not_an_integer},
        {"slash_after_a_number", "1 2/3", {{1, 2}}, not_an_integer},
        {"colon_after_a_number", "1 2:3", {{1, 2}}, not_an_integer},
        {"thousands_separator", "1,000 2", {}, not_an_integer},
        {"comma_separated", "1,2", {}, not_an_integer},
        {"letter_after_an_odd_number", "1 2 3x", {{1, 2}}, not_an_integer},
        {"byte_order_mark_after_a_pair",
         "7 8" + std::string(byte_order_mark),
         {{7, 8}},
         not_an_integer},
    };
}
INSTANTIATE_TEST_SUITE_P(NumberEnds, Reads, ::testing::ValuesIn(number_ends()), CaseName());

std::vector<ReadCase> not_numbers()
{
    // A sign counts only with a digit directly after it, so white space or a second sign makes it
    // a failed token. In "1 ++2" the 1 is read, but its pair is never completed.
    return {
        {"letter", "x", {}, not_an_integer},
        {"lone_plus", "+", {}, not_an_integer},
        {"lone_minus", "-", {}, not_an_integer},
        {"space_after_sign", "- 5 6", {}, not_an_integer},
        {"plus_minus", "+-5 6", {}, not_an_integer},
        {"two_minuses", "--5 6", {}, not_an_integer},
        {"two_pluses", "1 ++2", {}, not_an_integer},
        {"leading_point", ".5 6", {}, not_an_integer},
        {"byte_order_mark", std::string(byte_order_mark) + "1 2", {}, not_an_integer},
    };
}
INSTANTIATE_TEST_SUITE_P(NotNumbers, Reads, ::testing::ValuesIn(not_numbers()), CaseName());

// The six white-space bytes separate numbers; no other byte does.
std::vector<ReadCase> separators()
{
    // The NUL needs its length spelled out: a view made from the bare literal would be empty, and
    // the input would turn into the single number 12. Backspace and shift-out lie just outside the
    // range from tab to carriage return. The bytes from 0x85 up are negative where char is signed,
    // and 0x85 and 0xA0 are spaces in Latin-1, so they catch a test for white space that depends
    // on sign or locale.
    return {
        {"space", "1 2", {{1, 2}}, end_of_input},
        {"tab", "1\t2", {{1, 2}}, end_of_input},
        {"line_feed", "1\n2", {{1, 2}}, end_of_input},
        {"vertical_tab", "1\v2", {{1, 2}}, end_of_input},
        {"form_feed", "1\f2", {{1, 2}}, end_of_input},
        {"carriage_return", "1\r2", {{1, 2}}, end_of_input},
        {"nul", between(std::string_view("\0", 1)), {}, not_an_integer},
        {"backspace", between("\x08"), {}, not_an_integer},
        {"shift_out", between("\x0E"), {}, not_an_integer},
        {"file_separator", between("\x1C"), {}, not_an_integer},
        {"delete", between("\x7F"), {}, not_an_integer},
        {"next_line", between("\x85"), {}, not_an_integer},
        {"no_break_space", between("\xA0"), {}, not_an_integer},
        {"byte_ff", between("\xFF"), {}, not_an_integer},
    };
}
INSTANTIATE_TEST_SUITE_P(Separators, Reads, ::testing::ValuesIn(separators()), CaseName());

struct StopCase {
    std::string name;
    std::string input;
    Stop stop;
    // Line and column count from 1 and give the first byte of the failed token, or of the unpaired
    // number for no_partner.
    Position position;
    // At most the first PairReader::kept_token_bytes bytes of the token.
    std::string token;
    bool cut;
    // The bytes consumed when reading stopped, which is not where the token starts. A letter is
    // not consumed, so "5 0x10" stops at 3; a sign is, so "- 5" stops at 1; a number out of range
    // is consumed to its last digit, so "2147483648" stops at 10. With no_partner the whole input
    // is consumed, white space at the end included.
    std::uint64_t stop_offset;
};

void PrintTo(const StopCase& c, std::ostream* out)
{
    *out << c.name << ' ' << ::testing::PrintToString(c.input);
}

class MalformedInputs : public ::testing::TestWithParam<StopCase> {};

TEST_P(MalformedInputs, StopReadingWhereAndWhy)
{
    const StopCase& c = GetParam();
    const Reading reading = read_whole(c.input);
    EXPECT_EQ(reading.stop, c.stop);
    EXPECT_EQ(reading.position, c.position);
    // read_all asks the reader for a token only after not_an_integer or out_of_range. With
    // no_partner the two fields hold just their defaults, so comparing them would say nothing
    // about the reader.
    if (c.stop != no_partner) {
        EXPECT_EQ(reading.token, c.token);
        EXPECT_EQ(reading.token_cut, c.cut);
    }
    EXPECT_EQ(reading.stop_offset, c.stop_offset);
}

std::vector<StopCase> failures()
{
    // The two alphabet rows sit on either side of the limit: 26 letters are kept up to x and
    // marked as cut, while exactly 24 letters followed by a space are kept whole and not marked.
    return {
        {.name = "letter_on_line_two",
         .input = "1 2\n3 x7 9\n",
         .stop = not_an_integer,
         .position = {2, 3},
         .token = "x7",
         .cut = false,
         .stop_offset = 6},
        {.name = "sign_then_letter",
         .input = "1 2\n\n  +y",
         .stop = not_an_integer,
         .position = {3, 3},
         .token = "+y",
         .cut = false,
         .stop_offset = 8},
        {.name = "sign_at_the_end",
         .input = "1 2\r\n-",
         .stop = not_an_integer,
         .position = {2, 1},
         .token = "-",
         .cut = false,
         .stop_offset = 6},
        {.name = "sign_then_space",
         .input = "- 5",
         .stop = not_an_integer,
         .position = {1, 1},
         .token = "-",
         .cut = false,
         .stop_offset = 1},
        {.name = "sign_then_white_space_only",
         .input = "+ \n\t",
         .stop = not_an_integer,
         .position = {1, 1},
         .token = "+",
         .cut = false,
         .stop_offset = 1},
        {.name = "hexadecimal",
         .input = "5 0x10",
         .stop = not_an_integer,
         .position = {1, 4},
         .token = "x10",
         .cut = false,
         .stop_offset = 3},
        {.name = "long_token",
         .input = "abcdefghijklmnopqrstuvwxyz",
         .stop = not_an_integer,
         .position = {1, 1},
         .token = "abcdefghijklmnopqrstuvwx",
         .cut = true,
         .stop_offset = 0},
        {.name = "token_of_the_kept_length",
         .input = "abcdefghijklmnopqrstuvwx y",
         .stop = not_an_integer,
         .position = {1, 1},
         .token = "abcdefghijklmnopqrstuvwx",
         .cut = false,
         .stop_offset = 0},
        {.name = "out_of_range_at_the_end",
         .input = "2147483648",
         .stop = out_of_range,
         .position = {1, 1},
         .token = "2147483648",
         .cut = false,
         .stop_offset = 10},
        {.name = "out_of_range_then_white_space",
         .input = "2147483648\n \n",
         .stop = out_of_range,
         .position = {1, 1},
         .token = "2147483648",
         .cut = false,
         .stop_offset = 10},
        {.name = "out_of_range_then_more",
         .input = "1 2 -2147483649\n5 6",
         .stop = out_of_range,
         .position = {1, 5},
         .token = "-2147483649",
         .cut = false,
         .stop_offset = 15},
        {.name = "out_of_range_then_letter",
         .input = "1 2 3 -2147483649z",
         .stop = out_of_range,
         .position = {1, 7},
         .token = "-2147483649",
         .cut = false,
         .stop_offset = 17},
        {.name = "zeros_without_partner",
         .input = "0000000000000000000000000",
         .stop = no_partner,
         .position = {1, 1},
         .token = "",
         .cut = false,
         .stop_offset = 25},
        {.name = "no_partner_on_line_two",
         .input = "1 2\n3",
         .stop = no_partner,
         .position = {2, 1},
         .token = "",
         .cut = false,
         .stop_offset = 5},
        {.name = "no_partner_then_white_space",
         .input = "1 2\n  3  \n",
         .stop = no_partner,
         .position = {2, 3},
         .token = "",
         .cut = false,
         .stop_offset = 10},
    };
}
INSTANTIATE_TEST_SUITE_P(Failures, MalformedInputs, ::testing::ValuesIn(failures()), CaseName());

TEST(Stops, LongNumberKeepsItsFirstBytes)
{
    const Reading reading = read_whole("1 " + std::string(30, '9') + " 2");
    EXPECT_EQ(reading.stop, out_of_range);
    EXPECT_EQ(reading.token, std::string(PairReader::shown_token_bytes, '9'));
    EXPECT_TRUE(reading.token_cut);
}

TEST(Stops, UnpairedNumberIsKept)
{
    // Reading has no field for the unpaired number, so this test drives the reader itself. A block
    // size of 8 holds all 7 bytes, and the next block is empty and ends the input.
    BlockSource source("1 2 -17", {8});
    PairReader reader(source);
    ASSERT_TRUE(reader.next());
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(reader.stop(), no_partner);
    EXPECT_EQ(reader.unpaired(), -17);
}

// A read error ends reading where it happens: the number it cuts short is
// not taken.
TEST(Stops, ReadErrorCutsThePairShort)
{
    // The cuts fall before 34, inside it and right after its last digit. Even in the last case the
    // number is not known to be complete, because another digit could have followed.
    for (const std::size_t cut : {std::size_t{4}, std::size_t{5}, std::size_t{6}}) {
        // The size 0 comes second and repeats, so each request after the first block is a read
        // error.
        const Reading reading = read_in_blocks("1 2 34 5\n", {cut, 0});
        EXPECT_EQ(reading.pairs, (Pairs{{1, 2}})) << "cut after " << cut;
        EXPECT_EQ(reading.stop, read_error) << "cut after " << cut;
        EXPECT_EQ(reading.stop_offset, cut) << "cut after " << cut << ", all of it consumed";
    }
    // A sign or a finished line just before the error must not hide it: the stop is neither
    // not_an_integer nor end_of_input.
    EXPECT_EQ(read_in_blocks("1 2 +", {5, 0}).stop, read_error);
    EXPECT_EQ(read_in_blocks("1 2\n", {4, 0}).stop, read_error);
}

// Once reading has stopped, it stays stopped where it did, though pairs
// follow.
TEST(Stops, NoPairAfterTheStop)
{
    for (const std::string_view input : {"1 2 x 3 4", "1 2 99999999999 3 4", "1 2 - 3 4"}) {
        // One block holds the whole input, so the pair 3 4 is already at hand when the reader
        // stops, and only the reader's own state can hold it back.
        BlockSource source(input, {input.size() + 1});
        PairReader reader(source);
        ASSERT_EQ(reader.next(), (PolePair{1, 2})) << input;
        ASSERT_EQ(reader.next(), std::nullopt) << input;
        const Stop stop = reader.stop();
        EXPECT_EQ(reader.next(), std::nullopt) << input;
        EXPECT_EQ(reader.stop(), stop) << input;
        // Each failed token follows "1 2 " and so starts in column 5. The second call to next must
        // not move the position.
        EXPECT_EQ(reader.position(), (Position{1, 5})) << input;
    }
}

// A token that is not an integer is read only as far as it is kept, and a
// byte more to tell that it went on: the input is not asked for a block
// beyond that.
TEST(Stops, LongTokenIsReadNoFurtherThanItIsKept)
{
    // The first block holds 12 letters of the token. The second brings 12 more, up to x, which
    // fills the 24 that are kept, and its y shows that the token goes on. The third block must
    // stay unasked for.
    const std::vector<std::string_view> blocks = {"1 2 abcdefghijkl", "mnopqrstuvwxyz", "more"};
    std::size_t handed = 0;
    InputOf source([&]() -> std::optional<std::string_view> {
        return handed < blocks.size() ? blocks[handed++] : std::string_view();
    });
    PairReader reader(source);
    EXPECT_EQ(reader.next(), (PolePair{1, 2}));
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.stop(), not_an_integer);
    EXPECT_EQ(reader.token(), "abcdefghijklmnopqrstuvwx");
    EXPECT_TRUE(reader.token_cut());
    EXPECT_EQ(handed, 2U) << "blocks asked for";
}

// Reading stops at the failed token, whatever follows it: the input is
// asked for the token's own bytes and the byte that ends them, and no more,
// so that a stalled or endless input after it cannot hold the run up.
TEST(Stops, NothingAfterTheFailedTokenIsAskedFor)
{
    const std::string before = "1 2 ";
    const std::string long_token(30, 'x');
    for (const std::string& token :
         {std::string("99999999999"), std::string("+"), std::string("-"), std::string("x7"),
          std::string(byte_order_mark) + "1", long_token}) {
        // A token longer than is kept is read only as far as it is kept,
        // and one byte more.
        const bool cut = token.size() > PairReader::shown_token_bytes;
        const std::size_t looked_at =
            before.size() + std::min(token.size(), PairReader::shown_token_bytes + 1);
        const std::string start = before + token;
        for (const std::string tail : {"", "\n", "\n7 8\n", " \t\n\v\f\r", " 5"}) {
            const Demand expected = cut            ? Demand{looked_at, false}
                                    : tail.empty() ? Demand{looked_at, true}
                                                   : Demand{looked_at + 1, false};
            const std::string input = start + tail;
            EXPECT_EQ(demand_of(input), expected) << ::testing::PrintToString(input);
        }
    }
}

// The input is not asked for more once it has ended or failed.
TEST(Stops, NoRefillAfterTheEnd)
{
    int calls = 0;
    InputOf source([&calls]() -> std::optional<std::string_view> {
        // The 2 could go on in another block, so the first call to next already makes the second
        // request. The two calls after it must add none.
        return ++calls == 1 ? std::string_view("1 2") : std::string_view();
    });
    PairReader reader(source);
    EXPECT_TRUE(reader.next());
    EXPECT_FALSE(reader.next());
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(calls, 2);
}

// An empty block ends the input, whatever address its data pointer holds.
// After it, the input is not asked again.
TEST(Stops, EmptyBlockEndsTheInput)
{
    constexpr std::string_view input = "1 2 3";
    int calls = 0;
    InputOf source([&calls, input]() -> std::optional<std::string_view> {
        ++calls;
        if (calls == 1)
            return input;
        // This empty view points just past the 3, whereas a default view holds a null pointer. A
        // reader that looked at the pointer instead of the size would miss the end.
        if (calls == 2)
            return input.substr(input.size());
        // A third request would meet a read error, so asking again could change the stop as well
        // as the count.
        return std::nullopt;
    });
    PairReader reader(source);
    EXPECT_EQ(reader.next(), (PolePair{1, 2}));
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(reader.stop(), no_partner);
    EXPECT_EQ(calls, 2);
}

// However the input is cut into blocks, the reading is the same.
struct BlockCase {
    // A case holds no expected result: the reading of the input in one block serves as that, and
    // the tables above check whether such readings are right.
    std::string name;
    std::string input;
};

void PrintTo(const BlockCase& c, std::ostream* out)
{
    *out << c.name << ' ' << ::testing::PrintToString(c.input);
}

class CutsIntoBlocks : public ::testing::TestWithParam<BlockCase> {};

TEST_P(CutsIntoBlocks, LeaveTheReadingAsItIs)
{
    const std::string& input = GetParam().input;
    const Reading whole = read_whole(input);
    // The cut starts at 1 because size 0 means a read error, and ends before the input's size so
    // that the second block has something to hold. The comparison covers the whole Reading, so
    // position, token and stop offset must agree too.
    for (std::size_t cut = 1; cut < input.size(); ++cut)
        EXPECT_EQ(read_in_blocks(input, {cut, input.size()}), whole) << "cut after " << cut;
    EXPECT_EQ(read_in_blocks(input, {1}), whole) << "a byte at a time";
}

std::vector<BlockCase> split_inputs()
{
    // In these inputs a cut can fall where the reader has to carry something over: between a sign
    // and its digits, between the two bytes of a line end, among leading zeros, or inside a token
    // that is being kept.
    return {
        {"extremes", "-2147483648 2147483647\n"},
        {"extremes_at_the_end", "-2147483648 2147483647"},
        {"signs_and_zeros", "  +12\r\n-0034 5 6"},
        {"no_partner", "1 2 3"},
        {"letter", "1 2\n3 x7 9\n"},
        {"long_token", "1 2 abcdefghijklmnopqrstuvwxyz0123"},
        {"sign_then_space", "1 2 - 5"},
        {"sign_at_the_end", "1 2 +"},
        {"out_of_range_then_more", "1 2 99999999999999999999999 3"},
        {"out_of_range_then_white_space", "1 2 99999999999999999999999\n\n"},
        {"hexadecimal", "5 0x10"},
    };
}
INSTANTIATE_TEST_SUITE_P(Inputs, CutsIntoBlocks, ::testing::ValuesIn(split_inputs()), CaseName());

TEST(Blocks, PairIsGivenAsSoonAsItsLastByteArrives)
{
    // The 3 and the 4 join across the border into 34, and the line feed ends the number. The 5 is
    // left unread, so a third request would mean that the reader looked ahead for the next pair.
    const std::vector<std::string_view> blocks = {"12 3", "4\n5"};
    std::size_t handed = 0;
    InputOf source([&]() -> std::optional<std::string_view> {
        return handed < blocks.size() ? blocks[handed++] : std::string_view();
    });
    PairReader reader(source);
    EXPECT_EQ(reader.next(), (PolePair{12, 34}));
    EXPECT_EQ(handed, 2U) << "the pair needed no block after the one that ended it";
}

// A failed assertion shows the reader's values, not their bytes: GoogleTest
// finds their printers.
TEST(Printers, ShowValues)
{
    EXPECT_EQ(::testing::PrintToString(PolePair{-5, 6}), "(-5, 6)");
    EXPECT_EQ(::testing::PrintToString(Pairs{{1, 2}}), "{ (1, 2) }");
    // GoogleTest puts parentheses of its own around the value of an optional, hence the double
    // pair.
    EXPECT_EQ(::testing::PrintToString(std::optional<PolePair>(PolePair{1, 2})), "((1, 2))");
    EXPECT_EQ(::testing::PrintToString(no_partner), "no_partner");
    EXPECT_EQ(::testing::PrintToString(Position{2, 3}), "2:3");
    // Each pair is followed by a space, the last one too. The x is at column 5 but is not
    // consumed, so the offset is 4.
    EXPECT_EQ(::testing::PrintToString(read_whole("1 2 x")),
              "pairs [(1, 2) ] stop not_an_integer at 1:5 token \"x\" stop offset 4");
    EXPECT_EQ(::testing::PrintToString(Demand{5, true}), "5 bytes and the end");
}

} // namespace
} // namespace tarnwick::testing
