#include "case_name.hpp"
#include "message.hpp"
#include "pair_reader.hpp"

#include <gtest/gtest.h>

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
    PairReader reader([&]() -> std::optional<std::string_view> {
        return std::exchange(handed, true) ? std::string_view() : input;
    });
    std::uint64_t pairs = 0;
    while (reader.next())
        ++pairs;
    return describe_stop("connected_poles.txt", reader, pairs);
}

struct MessageCase {
    std::string name;
    std::string input;
    std::optional<std::string> message;
};

void PrintTo(const MessageCase& c, std::ostream* out)
{
    *out << c.name << ' ' << ::testing::PrintToString(c.input);
}

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, SayWhereAndWhy)
{
    EXPECT_EQ(message_for(GetParam().input), GetParam().message);
}

std::vector<MessageCase> stops()
{
    return {
        {"clean_end", "1 2\n3 4\n", std::nullopt},
        {"empty", "", std::nullopt},
        {"not_an_integer", "1 2\n3 x7\n",
         R"(connected_poles.txt:2:3: expected an integer, found "x7"; 1 pair written, the rest not read)"},
        {"out_of_range", "2147483648\n",
         "connected_poles.txt:1:1: 2147483648 is outside the int range; 0 pairs written"},
        {"out_of_range_cut_short", "1 2 3 4 -99999999999999999999999999999 5",
         "connected_poles.txt:1:9: -99999999999999999999999... is outside the int range; "
         "2 pairs written, the rest not read"},
        {"no_partner", "1 2 3", "connected_poles.txt:1:5: 3 has no partner; 1 pair written"},
        {"no_partner_normalised", "1 2\n+0007\n",
         "connected_poles.txt:2:1: 7 has no partner; 1 pair written"},
        {"lone_sign", "1 2 3 4 +",
         R"(connected_poles.txt:1:9: expected an integer, found "+"; 2 pairs written)"},
        {"byte_order_mark", std::string("\xEF\xBB\xBF") + "1 2\n",
         R"(connected_poles.txt:1:1: expected an integer, found "\xEF\xBB\xBF1" (a UTF-8 byte-order mark); 0 pairs written, the rest not read)"},
        {"control_sequence", "1\x1B[2J 2",
         R"(connected_poles.txt:1:2: expected an integer, found "\x1B[2J"; 0 pairs written, the rest not read)"},
    };
}
INSTANTIATE_TEST_SUITE_P(Stops, Messages, ::testing::ValuesIn(stops()), CaseName());

TEST(Messages, NoneAfterAReadError)
{
    PairReader reader([]() -> std::optional<std::string_view> { return std::nullopt; });
    EXPECT_FALSE(reader.next());
    EXPECT_EQ(describe_stop("connected_poles.txt", reader, 0), std::nullopt);
}

struct QuoteCase {
    std::string name;
    std::string bytes;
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
    EXPECT_EQ(quote(GetParam().bytes, GetParam().cut), GetParam().quoted);
}

std::vector<QuoteCase> quotes()
{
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

} // namespace
} // namespace tarnwick::testing
