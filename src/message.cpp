#include "message.hpp"

namespace tarnwick {
namespace {

constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

std::optional<std::string> describe_failure(const PairReader& reader)
{
    switch (reader.stop()) {
    case Stop::not_an_integer: {
        std::string text =
            "expected an integer, found " + quote(reader.token(), reader.token_cut());
        if (reader.token().starts_with(byte_order_mark))
            text += " (a UTF-8 byte-order mark)";
        return text;
    }
    case Stop::out_of_range:
        // A number's token is a sign and digits, safe to show as it is.
        return std::string(reader.token()) + (reader.token_cut() ? "..." : "") +
               " is outside the int range";
    case Stop::no_partner:
        return std::to_string(reader.unpaired()) + " has no partner";
    case Stop::reading:
    case Stop::end_of_input:
    case Stop::read_error:
        break;
    }
    return std::nullopt;
}

} // namespace

std::string quote(std::string_view bytes, bool cut)
{
    static constexpr std::string_view hex = "0123456789ABCDEF";
    std::string text = "\"";
    for (const char byte : bytes) {
        const auto code = static_cast<unsigned char>(byte);
        if (byte == '"' || byte == '\\') {
            text += '\\';
            text += byte;
        } else if (code >= 0x20 && code < 0x7F) {
            text += byte;
        } else {
            text += "\\x";
            text += hex[code >> 4U];
            text += hex[code & 0xFU];
        }
    }
    text += '"';
    if (cut)
        text += "...";
    return text;
}

std::optional<std::string> describe_stop(std::string_view input, const PairReader& reader,
                                         std::uint64_t pairs_written)
{
    const std::optional<std::string> failure = describe_failure(reader);
    if (!failure)
        return std::nullopt;
    const Position where = reader.position();
    std::string text(input);
    text += ':' + std::to_string(where.line) + ':' + std::to_string(where.column) + ": ";
    text += *failure;
    text += "; " + std::to_string(pairs_written) + (pairs_written == 1 ? " pair" : " pairs") +
            " written";
    if (reader.rest_unread())
        text += ", the rest not read";
    return text;
}

} // namespace tarnwick
