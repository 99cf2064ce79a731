#pragma once

// The output, solution.txt: opened without being emptied, compared with the
// input, locked, emptied, and then written a pair line at a time, with a
// partial line cut back. The loop that feeds it only hands over pairs.
// main() closes the output and reports a failed close. The other failures
// of the output are handled here.

#include "pair_reader.hpp"

#include <cstdint>

namespace tarnwick {

// The two data files, in the current directory.
inline constexpr const char* input_name = "connected_poles.txt";
inline constexpr const char* output_name = "solution.txt";

// The state of the output. It decides what is done with each pair line and
// whether the input is read at all.
enum class OutputState : std::uint8_t {
    // The input is not read, and the output is neither emptied nor
    // written.
    read_nothing,
    // No line is written, but the input is still read for its messages.
    messages_only,
    // Lines go into a special file: a device such as a terminal or
    // /dev/null, a FIFO or a pipe. It is neither locked nor cut back.
    special_file,
    // Lines go into a regular file. Signals are blocked while a line is
    // written, and a partial line is cut back.
    regular_file,
};

struct Output {
    int fd = -1;
    OutputState state = OutputState::messages_only;
    std::uint64_t pairs_written = 0;
    std::uint64_t complete_size = 0; // bytes of the complete lines written
};

// Examines the input, then opens the output for writing. A missing
// output is created with mode 0666 less the umask, as stdio's "w" mode
// would. The output is emptied only once it is known to be neither the
// input nor under another's record lock. `input` is the open input, or -1
// when it could not be opened; that failure has been reported already.
Output open_output(int input);

// Writes the pair line of `pair`, if the output takes lines.
void write_pair(PolePair pair, Output& output);

} // namespace tarnwick
