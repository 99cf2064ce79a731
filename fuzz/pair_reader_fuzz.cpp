// Fuzzes the reader against the standard library's stream extraction. The
// first byte of each input chooses the block sizes; the rest is the input.

#include "message.hpp"
#include "oracle.hpp"
#include "pair_line.hpp"
#include "reading.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tarnwick;

// Every pair line agrees with the C library's formatting, and the message
// for the stop holds printable ASCII only.
void check_lines_and_message(const std::string& input, const std::vector<std::size_t>& sizes)
{
    testing::BlockSource source(input, sizes);
    PairReader reader(source);
    std::uint64_t pairs = 0;
    PairLineBuffer buffer{};
    while (const std::optional<PolePair> pair = reader.next()) {
        char expected[64];
        const int length =
            std::snprintf(expected, sizeof expected, "{ %d , %d },  \n", pair->a, pair->b);
        if (format_pair_line(*pair, buffer) !=
            std::string_view(expected, static_cast<std::size_t>(length)))
            std::abort();
        ++pairs;
    }
    MessageLine message;
    describe_stop("connected_poles.txt", reader, pairs, message);
    for (const char byte : message.text()) {
        const auto code = static_cast<unsigned char>(byte);
        if (code < 0x20 || code >= 0x7F) {
            std::cerr << "message holds byte " << static_cast<int>(code) << '\n';
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::vector<std::size_t> sizes{(data[0] & 0x0FU) + 1U, (data[0] >> 4U) + 1U};
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    const testing::Reading reader = testing::read_in_blocks(input, sizes);
    const testing::Reading stream = testing::read_with_stream(input);
    if (!(reader == stream)) {
        std::cerr << "reader: " << reader << "\nstream: " << stream << '\n';
        std::abort();
    }
    check_lines_and_message(input, sizes);
    return 0;
}
