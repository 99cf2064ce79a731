// The message for each way that reading stops, and the quoting of input
// bytes, which keeps any input from reaching a terminal as a control
// sequence.

#include "case_name.hpp"
#include "message.hpp"
#include "pair_reader.hpp"
#include "reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::testing {
namespace {

// Reads all of `input` as one block and gives the message for its stop,
// counting every pair as written.
std::optional<std::string> message_for(std::string_view input)
{
    bool handed = false;
    InputOf source([&]() -> std::optional<std::string_view> {
        // exchange gives the old value of handed, so the first call hands over the input and each
        // later call an empty view, which means the end of the input. An empty input gives an
        // empty view at once.
        return std::exchange(handed, true) ? std::string_view() : input;
    });
    PairReader reader(source);
    std::uint64_t pairs = 0;
    // The count goes up in the argument, before the call, so when the loop ends pairs holds the
    // number of complete pairs. In "1 2 3" it is 1: the 3 was read but belongs to no pair.
    while (reader.next())
        expect_room_for(++pairs, input.size());
    MessageLine line;
    if (!describe_stop("connected_poles.txt", reader, pairs, line))
        return std::nullopt;
    // Two empty messages would compare equal in SameForEveryTail, so an empty one has to fail
    // here.
    EXPECT_NE(line.text(), "") << "a stop that is described";
    // A copy, because line ends with this function.
    return std::string(line.text());
}

// The line is not ended, so the result has no line feed.
std::string quoted(std::string_view bytes, bool cut)
{
    MessageLine line;
    quote(bytes, cut, line);
    return std::string(line.text());
}

struct MessageCase {
    std::string name;
    std::string input;
    // Empty where describe_stop returns false. The text has no line feed, since message_for does
    // not end the line.
    std::optional<std::string> message;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// MessageCase. PrintToString escapes the control bytes of the input in the test's own output.
void PrintTo(const MessageCase& c, std::ostream* out)
{
    *out << c.name << ' ' << ::testing::PrintToString(c.input);
}

class StopMessages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(StopMessages, SayWhereAndWhy)
{
    EXPECT_EQ(message_for(GetParam().input), GetParam().message);
}

std::vector<MessageCase> stops()
{
    // Lines and columns count from 1, and columns count bytes: in "1 2\n3 x7\n" the x is at 2:3. A
    // lone number is shown by its value, so +0007 becomes 7, while a token that failed is shown by
    // its bytes. Where a hexadecimal digit follows a byte escape the literal is split, because the
    // escape would otherwise take in that digit.
    return {
        {"clean_end", "1 2\n3 4\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not_an_integer", "1 2\n3 x7\n",
         R"(connected_poles.txt:2:3: expected an integer, found "x7"; 1 pair written)"},
        {"out_of_range", "2147483648\n",
         "connected_poles.txt:1:1: 2147483648 is outside the int range; 0 pairs written"},
        {"out_of_range_cut_short", "1 2 3 4 -99999999999999999999999999999 5",
         "connected_poles.txt:1:9: -99999999999999999999999... is outside the int range; "
         "2 pairs written"},
        {"no_partner", "1 2 3", "connected_poles.txt:1:5: 3 has no partner; 1 pair written"},
        {"no_partner_normalised", "1 2\n+0007\n",
         "connected_poles.txt:2:1: 7 has no partner; 1 pair written"},
        {"lowest_int_without_a_partner", "-2147483648",
         "connected_poles.txt:1:1: -2147483648 has no partner; 0 pairs written"},
        {"longest", "\xEF\xBB\xBF" + std::string(30, '\x01'),
         R"(connected_poles.txt:1:1: expected an integer, found "\xEF\xBB\xBF)" +
             [] {
                 std::string bytes;
                 // The 3 bytes of the mark and 21 of the 30 bytes after it make the 24 that are
                 // kept. The other 9 are what the dots after the closing quote stand for.
                 for (int i = 0; i < 21; ++i)
                     bytes += "\\x01";
                 return bytes;
             }() +
             R"("... (a UTF-8 byte-order mark); 0 pairs written)"},
        // Past the start of the file these bytes are a character.
        {"byte_order_mark_after_the_start", std::string("1 2\n\xEF\xBB\xBF") + "3 4\n",
         R"(connected_poles.txt:2:1: expected an integer, found "\xEF\xBB\xBF3"; 1 pair written)"},
        {"lone_sign", "1 2 3 4 +",
         R"(connected_poles.txt:1:9: expected an integer, found "+"; 2 pairs written)"},
        {"byte_order_mark", std::string("\xEF\xBB\xBF") + "1 2\n",
         R"(connected_poles.txt:1:1: expected an integer, found "\xEF\xBB\xBF1" (a UTF-8 byte-order mark); 0 pairs written)"},
        {"control_sequence", "1\x1B[2J 2",
         R"(connected_poles.txt:1:2: expected an integer, found "\x1B[2J"; 0 pairs written)"},
        {"byte_order_mark_inside_a_token", "1 2 x\xEF\xBB\xBF",
         R"(connected_poles.txt:1:5: expected an integer, found "x\xEF\xBB\xBF"; 1 pair written)"},
        {"byte_order_mark_cut_short", "\xEF\xBB 1 2",
         R"(connected_poles.txt:1:1: expected an integer, found "\xEF\xBB"; 0 pairs written)"},
        {"byte_order_mark_without_its_first_byte", std::string("\xBB\xBF") + "1 2",
         R"(connected_poles.txt:1:1: expected an integer, found "\xBB\xBF1"; 0 pairs written)"},
    };
}
INSTANTIATE_TEST_SUITE_P(Kinds, StopMessages, ::testing::ValuesIn(stops()), CaseName());

// What follows the token that stops reading is not read, so it cannot
// change what is said of the token.
TEST(Messages, SameForEveryTail)
{
    // Each token follows one complete pair and stops the reading, the first two as out of range
    // and the rest as no integer.
    for (const std::string& token :
         {std::string("99999999999"), std::string("-2147483649"), std::string("+"),
          std::string("-"), std::string("x7"), std::string("\xEF\xBB\xBF") + "1"}) {
        const std::string input = "1 2 " + token;
        const std::optional<std::string> alone = message_for(input);
        // Without a message here, the comparisons below could pass by finding no message on both
        // sides.
        ASSERT_TRUE(alone) << token;
        // Each tail begins with white space, so it ends the token and does not lengthen it. A 5
        // straight after "+" would make a valid number.
        for (const std::string tail : {"\n", "\n7 8\n", " \t\n\v\f\r", " 5", "\n+"}) {
            EXPECT_EQ(message_for(input + tail), alone) << ::testing::PrintToString(token + tail);
        }
    }
}

TEST(Messages, NoneAfterAReadError)
{
    // No value means that the read failed, unlike an empty view, which is the end of the input.
    InputOf source([]() -> std::optional<std::string_view> { return std::nullopt; });
    PairReader reader(source);
    EXPECT_FALSE(reader.next());
    MessageLine line;
    EXPECT_FALSE(describe_stop("connected_poles.txt", reader, 0, line));
    // A stop that is not described must leave the line untouched.
    EXPECT_EQ(line.text(), "");
}

struct QuoteCase {
    std::string name;
    std::string bytes;
    // Whether the token had more bytes than these. The dots that show it stand outside the closing
    // quote, so they cannot be taken for input.
    bool cut;
    std::string quoted;
};

void PrintTo(const QuoteCase& c, std::ostream* out)
{
    *out << c.name << ' ' << ::testing::PrintToString(c.bytes) << (c.cut ? " cut" : "");
}

class Quotes : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quotes, ShowNoControlBytes)
{
    EXPECT_EQ(quoted(GetParam().bytes, GetParam().cut), GetParam().quoted);
}

std::vector<QuoteCase> quotes()
{
    // The cases sit on the edges of the printable range: space and ~ stand as they are, while 0x1F
    // and 0x7F become \x and two upper-case digits. A quote or backslash in the input gets a
    // backslash, so it cannot pass for the closing quote or an escape. The bytes that begin with
    // NUL need their length given, or the string would be empty.
    return {
        {.name = "plain", .bytes = "x7", .cut = false, .quoted = R"("x7")"},
        {.name = "empty", .bytes = "", .cut = false, .quoted = R"("")"},
        {.name = "printable_ends", .bytes = " ~", .cut = false, .quoted = R"(" ~")"},
        {.name = "quote_and_backslash", .bytes = "a\"b\\c", .cut = false, .quoted = R"("a\"b\\c")"},
        {.name = "control_and_high_bytes",
         .bytes = std::string("\0\x1F\x7F\x80\xFF", 5),
         .cut = false,
         .quoted = R"("\x00\x1F\x7F\x80\xFF")"},
        {.name = "line_ends_and_tab",
         .bytes = "\r\n\t",
         .cut = false,
         .quoted = R"("\x0D\x0A\x09")"},
        {.name = "cut", .bytes = "abc", .cut = true, .quoted = R"("abc"...)"},
    };
}
INSTANTIATE_TEST_SUITE_P(Bytes, Quotes, ::testing::ValuesIn(quotes()), CaseName());

// After a start of max_start bytes, the longest stop with the largest counts
// fills the line exactly to its capacity. Nothing is left out, and the line
// still ends with its line feed.
TEST(MessageLines, HoldTheLongestStop)
{
    MessageLine line;
    line.add(std::string(MessageLine::max_start, 's'));
    line.add(":");
    line.add_number(std::uint64_t{18446744073709551615U});
    line.add(":");
    line.add_number(std::uint64_t{18446744073709551615U});
    line.add(": expected an integer, found ");
    quote(std::string(PairReader::shown_token_bytes, '\x01'), true, line);
    line.add(" (a UTF-8 byte-order mark); ");
    line.add_number(std::uint64_t{18446744073709551615U});
    line.add(" pairs written");
    line.end();
    EXPECT_EQ(line.text().size(), MessageLine::capacity);
    EXPECT_TRUE(line.text().ends_with(" pairs written\n")) << line.text();
}

TEST(MessageLines, LeaveOutWhatDoesNotFitButEndTheLine)
{
    MessageLine line;
    line.add(std::string(MessageLine::capacity + 10, 'x'));
    line.end();
    // The line feed takes the last place, which leaves room for one x fewer than the capacity.
    EXPECT_EQ(line.text(), std::string(MessageLine::capacity - 1, 'x') + '\n');
}

// Ending a full line again adds nothing: the line never grows past its
// capacity.
TEST(MessageLines, EndAFullLineOnce)
{
    MessageLine line;
    line.add(std::string(MessageLine::capacity, 'x'));
    line.end();
    line.end();
    EXPECT_EQ(line.text().size(), MessageLine::capacity);
    // The x before the line feed shows that the second end() did not put another line feed in its
    // place.
    EXPECT_TRUE(line.text().ends_with("x\n")) << line.text().substr(line.text().size() - 8);
}

// A full line that has been ended takes nothing more: it never grows past
// its capacity.
TEST(MessageLines, TakeNothingOnceEndedFull)
{
    MessageLine line;
    line.add(std::string(MessageLine::capacity, 'x'));
    line.end();
    line.add("more");
    // Text and numbers are added by different calls, so both are tried on the full line.
    line.add_number(std::int64_t{-1});
    EXPECT_EQ(line.text().size(), MessageLine::capacity);
    EXPECT_TRUE(line.text().ends_with("x\n")) << line.text().substr(line.text().size() - 8);
}

TEST(MessageLines, GiveNumbersInDecimal)
{
    MessageLine line;
    // The lowest 64-bit value has no positive counterpart in its type, so formatting by plain
    // negation would overflow on it.
    for (const std::int64_t number : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{-2147483648},
                                      std::numeric_limits<std::int64_t>::min()}) {
        line.add_number(number);
        line.add(' ');
    }
    line.add_number(std::uint64_t{0});
    line.add(' ');
    // Taken as signed, this value would come out as -1.
    line.add_number(std::uint64_t{18446744073709551615U});
    EXPECT_EQ(line.text(), "0 -1 -2147483648 -9223372036854775808 0 18446744073709551615");
}

} // namespace
} // namespace tarnwick::testing
