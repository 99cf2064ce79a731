// The steps of a run, top to bottom: a lone --help or --version, answered
// before anything is opened; then the standard descriptors, the banner, the
// two files and the loop that copies pole pairs from one to the other.

#include "message.hpp"
#include "output_file.hpp"
#include "pair_reader.hpp"
#include "report.hpp"
#include "signal_gate.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace tarnwick;

constexpr std::string_view banner = "Tarnwick - Start\n";
constexpr std::string_view usage =
    "Usage: tarnwick\n"
    "       tarnwick --help | --version\n"
    "Prints a banner, then copies the pole pairs of connected_poles.txt in the\n"
    "current directory to solution.txt, one line \"{ a , b },  \" each. It creates\n"
    "or empties solution.txt first, except in a few cases, such as when that is\n"
    "the input or is under a record lock. Any other arguments are ignored.\n"
    "Exit status: 0 if all went well, 1 at malformed input, 2 if a file or\n"
    "standard output failed, or if solution.txt was left untouched because it is\n"
    "the input or under a record lock; where several apply, the highest.\n"
    "See tarnwick(1).\n";
constexpr std::string_view version = "tarnwick " TARNWICK_VERSION "\n";

// One read takes a few thousand pairs, so that reading costs little beside
// the one write per line.
constexpr std::size_t block_size = std::size_t{64} * 1024;

// The name of the standard descriptor `fd`, for a message.
constexpr std::string_view standard_name(int fd)
{
    switch (fd) {
    case STDIN_FILENO:
        return "standard input";
    case STDOUT_FILENO:
        return "standard output";
    default:
        return "standard error";
    }
}

// Opens /dev/null on each standard descriptor that is closed, so that no data
// file takes its number. Standard input is opened write-only, and standard
// output and error read-only. So reading or writing them still fails, as it
// did while they were closed. Returns false, after reporting it, when
// /dev/null cannot be opened.
bool open_standard_descriptors()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd) {
            const int error = errno;
            MessageLine line;
            line.add("tarnwick: ");
            line.add(standard_name(fd));
            line.add(" is closed and /dev/null cannot be opened: ");
            add_error_text(error, line);
            report_failure(line);
            return false;
        }
    }
    return true;
}

// The text that a lone --help or --version asks for, if that is the only
// argument.
std::optional<std::string_view> requested_text(int argc, const char* const argv[])
{
    if (argc != 2)
        return std::nullopt;
    const std::string_view argument = argv[1];
    if (argument == "--help")
        return usage;
    if (argument == "--version")
        return version;
    return std::nullopt;
}

// Writes `text` to standard output, and reports a failure.
void print(std::string_view text)
{
    if (write_all(STDOUT_FILENO, text.data(), text.size()) != text.size())
        report_error("standard output", errno);
}

void close_file(int fd, const char* name)
{
    if (close(fd) != 0)
        report_error(name, errno);
}

// The input file, read a block at a time. The gate's signals are unblocked
// before each read, so that they can end a run that waits for input. A read
// error is kept and reported after the reader is done. If the read error
// came while the reader read on through a bad token for its message, the
// token's message is given first.
class InputFile final : public Input {
public:
    explicit InputFile(int fd, std::array<char, block_size>& block) : fd_(fd), block_(block) {}

    std::optional<std::string_view> next_block() override
    {
        signal_gate.unblock();
        ssize_t n = 0;
        do
            n = read(fd_, block_.data(), block_.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            error_ = errno;
            return std::nullopt;
        }
        return std::string_view(block_.data(), static_cast<std::size_t>(n));
    }

    [[nodiscard]] int error() const { return error_; }

private:
    int fd_;
    int error_ = 0;
    std::array<char, block_size>& block_;
};

// Writes each pair's line as soon as the pair has been read, and says why
// reading stopped when that is worth a message.
void copy_pairs(int input, Output& output)
{
    if (output.state == OutputState::regular_file)
        signal_gate.enable();
    // Static, so that it is mapped when the program is loaded. On the stack
    // it could fail under a small stack limit after the run has started.
    static std::array<char, block_size> block;
    InputFile file(input, block);
    PairReader reader(file);
    while (const std::optional<PolePair> pair = reader.next())
        write_pair(*pair, output);
    // The last line may come after the last read and after the last
    // unblock. A signal blocked since then must still end the run, so the
    // signals are unblocked once more.
    signal_gate.unblock();
    MessageLine line;
    line.add("tarnwick: ");
    if (describe_stop(input_name, reader, output.pairs_written, line)) {
        write_message(line);
        escalate(malformed);
    }
    if (file.error() != 0)
        report_error(input_name, file.error());
}

} // namespace

// tarnwick(1) gives the whole contract.
int main(int argc, char* argv[])
{
    // With SIGXFSZ ignored, a write that reaches a file-size limit fails and
    // is reported, instead of the signal killing the run inside a line.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    end_by_signals_as_process_one();
    // A lone --help or --version opens no file, so no closed standard
    // descriptor can lend its number to one, and it needs no /dev/null.
    if (const auto text = requested_text(argc, argv)) {
        print(*text);
        return exit_status();
    }
    if (!open_standard_descriptors())
        return exit_status();
    print(banner);

    const int input = open(input_name, O_RDONLY);
    if (input < 0)
        report_error(input_name, errno);
    Output output = open_output(input);
    if (input >= 0 && output.state != OutputState::read_nothing)
        copy_pairs(input, output);
    if (input >= 0)
        close_file(input, input_name);
    if (output.fd >= 0)
        close_file(output.fd, output_name);
    return exit_status();
}
