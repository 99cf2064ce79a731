#include "pair_line.hpp"

#include <cstdint>
#include <cstring>

namespace tarnwick {
namespace {

// The two digits of 0 to 99, in order.
constexpr char digit_pairs[] = "00010203040506070809"
                               "10111213141516171819"
                               "20212223242526272829"
                               "30313233343536373839"
                               "40414243444546474849"
                               "50515253545556575859"
                               "60616263646566676869"
                               "70717273747576777879"
                               "80818283848586878889"
                               "90919293949596979899";

// The line is written from its end backwards, so that no number's length
// need be known in advance. Each put_before() writes its text so that it
// ends just before `end`, and returns where the text starts.
template <std::size_t N>
char* put_before(char* end, const char (&text)[N])
{
    end -= N - 1;
    std::memcpy(end, text, N - 1);
    return end;
}

char* put_before(char* end, int value)
{
    // The magnitude is unsigned, because that of the lowest int does not
    // fit in an int.
    std::uint32_t magnitude =
        value < 0 ? 0U - static_cast<std::uint32_t>(value) : static_cast<std::uint32_t>(value);
    while (magnitude >= 100) {
        end -= 2;
        std::memcpy(end, digit_pairs + std::size_t{magnitude % 100} * 2, 2);
        magnitude /= 100;
    }
    if (magnitude >= 10) {
        end -= 2;
        std::memcpy(end, digit_pairs + std::size_t{magnitude} * 2, 2);
    } else {
        *--end = static_cast<char>('0' + magnitude);
    }
    if (value < 0)
        *--end = '-';
    return end;
}

} // namespace

std::string_view format_pair_line(PolePair pair, PairLineBuffer& buffer)
{
    char* const end = buffer.data() + buffer.size();
    char* start = put_before(end, " },  \n");
    start = put_before(start, pair.b);
    start = put_before(start, " , ");
    start = put_before(start, pair.a);
    start = put_before(start, "{ ");
    return {start, static_cast<std::size_t>(end - start)};
}

} // namespace tarnwick
