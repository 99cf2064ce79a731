// The pair line of a pair: its fields, its lengths, and its numbers against
// the C library's formatting.

#include "pair_line.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <random>
#include <string>

namespace tarnwick {
namespace {

std::string pair_line(int a, int b)
{
    PairLineBuffer buffer{};
    return std::string(format_pair_line({a, b}, buffer));
}

TEST(PairLine, Fields)
{
    EXPECT_EQ(pair_line(3, 7), "{ 3 , 7 },  \n");
    EXPECT_EQ(pair_line(0, 0), "{ 0 , 0 },  \n");
    EXPECT_EQ(pair_line(-1, 10), "{ -1 , 10 },  \n");
    EXPECT_EQ(pair_line(INT_MAX, INT_MIN), "{ 2147483647 , -2147483648 },  \n");
}

TEST(PairLine, ShortestAndLongest)
{
    EXPECT_EQ(pair_line(0, 9).size(), 13U);
    EXPECT_EQ(pair_line(INT_MIN, INT_MIN).size(), max_pair_line);
}

// Against the C library's own decimal formatting.
TEST(PairLine, AgreesWithPrintf)
{
    std::mt19937 random(20261220);
    std::uniform_int_distribution<int> any(INT_MIN, INT_MAX);
    std::uniform_int_distribution<int> small(-1000, 1000);
    for (int i = 0; i < 100000; ++i) {
        const int a = i % 2 == 0 ? any(random) : small(random);
        const int b = i % 3 == 0 ? small(random) : any(random);
        char expected[64];
        const int length = std::snprintf(expected, sizeof expected, "{ %d , %d },  \n", a, b);
        ASSERT_EQ(pair_line(a, b), std::string(expected, static_cast<std::size_t>(length)));
    }
}

} // namespace
} // namespace tarnwick
