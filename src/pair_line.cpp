#include "pair_line.hpp"

#include <charconv>
#include <string_view>

namespace tarnwick {
namespace {

char* put(char* out, std::string_view text)
{
    return text.copy(out, text.size()) + out;
}

char* put(char* out, int value)
{
    return std::to_chars(out, out + max_int_text, value).ptr;
}

} // namespace

std::size_t format_pair_line(PolePair pair, PairLine& line)
{
    char* out = line.data();
    out = put(out, "{ ");
    out = put(out, pair.a);
    out = put(out, " , ");
    out = put(out, pair.b);
    out = put(out, " },  \n");
    return static_cast<std::size_t>(out - line.data());
}

} // namespace tarnwick
