#include "message.hpp"

#include <algorithm>

namespace tarnwick {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

// string_view's starts_with() calls substr(), which has a throwing path.
// Under link-time optimisation, the linker pulls in the C++ runtime's
// exception code for that path before the optimiser drops it. So this
// compares the bytes itself.
bool starts_with_byte_order_mark(std::string_view token)
{
    return token.size() >= byte_order_mark.size() &&
           std::equal(byte_order_mark.begin(), byte_order_mark.end(), token.begin());
}

bool has_message(Stop stop)
{
    return stop == Stop::not_an_integer || stop == Stop::out_of_range || stop == Stop::no_partner;
}

void describe_failure(const PairReader& reader, MessageLine& line)
{
    switch (reader.stop()) {
    case Stop::not_an_integer:
        line.add("expected an integer, found ");
        quote(reader.token(), reader.token_cut(), line);
        // These bytes are a byte-order mark only where the file begins.
        if (reader.position() == Position{1, 1} && starts_with_byte_order_mark(reader.token()))
            line.add(" (a UTF-8 byte-order mark)");
        break;
    case Stop::out_of_range:
        // A number's token is a sign and digits, safe to show as it is.
        line.add(reader.token());
        if (reader.token_cut())
            line.add("...");
        line.add(" is outside the int range");
        break;
    case Stop::no_partner:
        line.add_number(std::int64_t{reader.unpaired()});
        line.add(" has no partner");
        break;
    case Stop::still_reading:
    case Stop::end_of_input:
    case Stop::read_error:
        break;
    }
}

} // namespace

void MessageLine::add(std::string_view text)
{
    // The last byte is kept free for the line feed. In a full line that has
    // been ended, that byte already holds it.
    const std::size_t room = bytes_.size() - 1 - std::min(size_, bytes_.size() - 1);
    const std::size_t kept = std::min(room, text.size());
    std::copy_n(text.data(), kept, bytes_.begin() + static_cast<std::ptrdiff_t>(size_));
    size_ += kept;
}

void MessageLine::add_number(std::uint64_t number)
{
    std::array<char, max_count> digits{};
    auto first = digits.end();
    do {
        *--first = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    add(std::string_view(first, digits.end()));
}

void MessageLine::add_number(std::int64_t number)
{
    if (number < 0)
        add('-');
    // The magnitude is taken in unsigned arithmetic, so that it is right for
    // the lowest int64_t too.
    const auto bits = static_cast<std::uint64_t>(number);
    add_number(number < 0 ? 0 - bits : bits);
}

void MessageLine::end()
{
    if (size_ < bytes_.size())
        bytes_[size_++] = '\n';
}

void quote(std::string_view bytes, bool cut, MessageLine& line)
{
    static constexpr std::string_view hex = "0123456789ABCDEF";
    line.add('"');
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '"' || byte == '\\') {
            line.add('\\');
            line.add(byte);
        } else if (code >= 0x20 && code < 0x7F) {
            line.add(byte);
        } else {
            line.add("\\x");
            line.add(hex[code >> 4U]);
            line.add(hex[code & 0xFU]);
        }
    }
    line.add('"');
    if (cut)
        line.add("...");
}

bool describe_stop(std::string_view input_name, const PairReader& reader,
                   std::uint64_t pairs_written, MessageLine& line)
{
    if (!has_message(reader.stop()))
        return false;
    const Position where = reader.position();
    line.add(input_name);
    line.add(':');
    line.add_number(where.line);
    line.add(':');
    line.add_number(where.column);
    line.add(": ");
    describe_failure(reader, line);
    line.add("; ");
    line.add_number(pairs_written);
    line.add(pairs_written == 1 ? " pair written" : " pairs written");
    return true;
}

} // namespace tarnwick
