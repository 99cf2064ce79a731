#include "message.hpp"
#include "pair_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tarnwick {
namespace {

// Reads all of `input` at once, as the program would with one block, and
// gives the message for its stop, counting every pair as written.
std::string message_for(std::string_view input)
{
    PairReader reader;
    PolePair pair{};
    std::uint64_t pairs = 0;
    while (reader.next(input, pair))
        ++pairs;
    if (!reader.done() && reader.finish())
        ++pairs;
    return describe_stop("connected_poles.txt", reader, pairs);
}

struct MessageCase {
    std::string input;
    std::string message;
};

class Messages : public ::testing::TestWithParam<MessageCase> {};

TEST_P(Messages, SayWhereAndWhy)
{
    EXPECT_EQ(message_for(GetParam().input), GetParam().message);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Stops, Messages, ::testing::Values(
    MessageCase{"1 2\n3 4\n", ""},
    MessageCase{"", ""},
    MessageCase{"1 2\n3 x7\n",
                R"(connected_poles.txt:2:3: expected an integer, found "x7"; 1 pair written, the rest not read)"},
    MessageCase{"2147483648\n", "connected_poles.txt:1:1: 2147483648 is outside the int range; 0 pairs written"},
    MessageCase{"1 2 3 4 -99999999999999999999999999999 5",
                "connected_poles.txt:1:9: -99999999999999999999999... is outside the int range; "
                "2 pairs written, the rest not read"},
    MessageCase{"1 2 3", "connected_poles.txt:1:5: 3 has no partner; 1 pair written"},
    MessageCase{"1 2\n+0007\n", "connected_poles.txt:2:1: 7 has no partner; 1 pair written"},
    MessageCase{"1 2 3 4 +", R"(connected_poles.txt:1:9: expected an integer, found "+"; 2 pairs written)"},
    MessageCase{"\xEF\xBB\xBF" "1 2\n",
                R"(connected_poles.txt:1:1: expected an integer, found "\xEF\xBB\xBF1" (a UTF-8 byte-order mark); 0 pairs written, the rest not read)"},
    MessageCase{"1\x1B[2J 2",
                R"(connected_poles.txt:1:2: expected an integer, found "\x1B[2J"; 0 pairs written, the rest not read)"}));
// clang-format on

struct QuoteCase {
    std::string bytes;
    bool cut;
    std::string quoted;
};

class Quotes : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(Quotes, ShowNoControlBytes)
{
    EXPECT_EQ(quote(GetParam().bytes, GetParam().cut), GetParam().quoted);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Bytes, Quotes, ::testing::Values(
    QuoteCase{"x7", false, R"("x7")"},
    QuoteCase{"", false, R"("")"},
    QuoteCase{" ~", false, R"(" ~")"},
    QuoteCase{"a\"b\\c", false, R"("a\"b\\c")"},
    QuoteCase{std::string("\0\x1F\x7F\x80\xFF", 5), false, R"("\x00\x1F\x7F\x80\xFF")"},
    QuoteCase{"\r\n\t", false, R"("\x0D\x0A\x09")"},
    QuoteCase{"abc", true, R"("abc"...)"}));
// clang-format on

} // namespace
} // namespace tarnwick
