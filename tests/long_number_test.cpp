// A number longer than a 32-bit count of its digits could hold.

#include "pair_reader.hpp"
#include "reading.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::testing {
namespace {

// "1 ", then 2^32 zeros, handed over as one block of zeros again and again,
// then " 8": the pair (1, 0), and 8 without a partner.
TEST(LongNumber, TwoToThe32DigitsAreOneNumber)
{
    constexpr std::uint64_t zeros = std::uint64_t{1} << 32U;
    const std::string block(std::size_t{1} << 20U, '0');
    std::uint64_t handed = 0;
    bool started = false;
    bool finished = false;
    InputOf source([&]() -> std::optional<std::string_view> {
        if (!started) {
            started = true;
            return std::string_view("1 ");
        }
        if (handed < zeros) {
            handed += block.size();
            return std::string_view(block);
        }
        if (!finished) {
            finished = true;
            return std::string_view(" 8");
        }
        return std::string_view();
    });
    PairReader reader(source);
    EXPECT_EQ(reader.next(), (PolePair{1, 0}));
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_EQ(handed, zeros);
    EXPECT_EQ(reader.stop(), Stop::no_partner);
    EXPECT_EQ(reader.position(), (Position{1, 2 + zeros + 2}));
    EXPECT_EQ(reader.unpaired(), 8);
}

} // namespace
} // namespace tarnwick::testing
