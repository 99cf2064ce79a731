#include "message.hpp"
#include "pair_line.hpp"
#include "pair_reader.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* input_name = "connected_poles.txt";
constexpr const char* output_name = "solution.txt";
constexpr std::string_view banner = "Tarnwick - Start\n";
constexpr std::string_view usage =
    "Usage: tarnwick\n"
    "       tarnwick --help | --version\n"
    "Prints a banner, then copies the pole pairs of connected_poles.txt in the\n"
    "current directory to solution.txt, one line \"{ a , b },  \" each, creating\n"
    "or emptying solution.txt first. Any other arguments are ignored.\n"
    "Exit status: 0 if every pair was written, 1 at malformed input, 2 if a file\n"
    "or standard output failed. See tarnwick(1).\n";
constexpr std::string_view version = "tarnwick " TARNWICK_VERSION "\n";

// Exit statuses; where several apply, the highest.
enum Status : int { success = 0, malformed = 1, failure = 2 };

int status = success;

// Large enough that reading costs one system call per few thousand pairs.
constexpr std::size_t block_size = std::size_t{64} * 1024;

// Signals held back while lines are written are let through at least this
// often, so that a run still ends promptly.
constexpr std::uint64_t lines_between_signals = 256;

struct Output {
    int fd = -1;
    bool regular = false;
    bool writable = false;
    // Neither file is to be touched: another run is writing the output, or
    // it cannot be told whether the output is the input.
    bool hands_off = false;
    std::uint64_t pairs_written = 0;
    std::uint64_t size = 0; // bytes of the complete lines written
};

void escalate(Status to)
{
    if (status < to)
        status = to;
}

// Writes all of `data`, going on after a short write. Returns how much was
// written, less than `size` only when a write failed, with errno set; a
// write that makes no progress counts as a full device.
std::size_t write_all(int fd, const char* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (n == 0) {
            errno = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// One line on standard error, in one write; there is nowhere to report its
// own failure.
void report(std::string_view message)
{
    std::string line = "tarnwick: ";
    line += message;
    line += '\n';
    write_all(STDERR_FILENO, line.data(), line.size());
}

// A file that failed, and why: status 2.
void report_failure(std::string_view name, std::string_view why)
{
    report(std::string(name) + ": " + std::string(why));
    escalate(failure);
}

void report_error(std::string_view name, int error)
{
    report_failure(name, std::strerror(error));
}

// Opens /dev/null on each of the standard descriptors that is closed, so
// that no data file takes its number: standard input write-only, standard
// output and error read-only, so that a write there still fails. False,
// once reported, when it cannot.
bool open_standard_descriptors()
{
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        if (open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) != fd) {
            report_error("/dev/null", errno);
            return false;
        }
    }
    return true;
}

// The signals whose default action ends the process and that come from
// outside it, less those blocked when the run started, which stay so: not
// those of its own faults, nor SIGXFSZ, which is ignored.
sigset_t signals_to_hold()
{
    sigset_t blocked;
    sigprocmask(SIG_BLOCK, nullptr, &blocked);
    sigset_t set;
    sigemptyset(&set);
    const auto hold = [&](int signal) {
        if (sigismember(&blocked, signal) != 1)
            sigaddset(&set, signal);
    };
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                             SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGSTKFLT, SIGPIPE})
        hold(signal);
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        hold(signal);
    return set;
}

// A line written into a regular file can be cut short at a page boundary
// when a signal that ends the process is pending. Such signals are held
// back while lines go into a regular file, and let through between lines:
// before each read, after every few lines, before any message and at the
// end, so that they still end the run, by their default action.
class SignalGate {
public:
    explicit SignalGate(bool enabled) : enabled_(enabled), signals_(signals_to_hold()) {}
    ~SignalGate() { let_through(); }
    SignalGate(const SignalGate&) = delete;
    SignalGate& operator=(const SignalGate&) = delete;

    void hold_back()
    {
        if (!enabled_ || held_)
            return;
        sigprocmask(SIG_BLOCK, &signals_, nullptr);
        held_ = true;
    }
    void let_through()
    {
        if (!held_)
            return;
        sigprocmask(SIG_UNBLOCK, &signals_, nullptr);
        held_ = false;
    }

private:
    bool enabled_;
    bool held_ = false;
    sigset_t signals_;
};

// The text that a lone --help or --version asks for; none otherwise.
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

// Writes `text` to standard output; a failure is reported, status 2.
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

bool same_regular_file(const struct stat& a, const struct stat& b)
{
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes a write lock on the whole of the output, one that belongs to this
// open file: another run's lock of the same kind conflicts with it, a lock
// taken with flock(2) does not. False only when another run holds one; a
// file system without such locks goes without.
bool lock_output(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return fcntl(fd, F_OFD_SETLK, &lock) == 0 || (errno != EAGAIN && errno != EACCES);
}

// Opens the output as stdio's "w" mode would, but truncates it only once it
// is known not to be the input (the open input or, when it could not be
// opened, the file its name leads to, if any), nor being written by another
// run, which holds a lock on it. When the input cannot be examined, neither
// file is touched; one that could not be opened has been reported already.
Output open_output(int input)
{
    Output output;
    struct stat in {};
    const bool input_known = input >= 0 ? fstat(input, &in) == 0 : stat(input_name, &in) == 0;
    if (!input_known && (input >= 0 || errno != ENOENT)) {
        if (input >= 0)
            report_error(input_name, errno);
        output.hands_off = true;
        return output;
    }
    output.fd = open(output_name, O_WRONLY | O_CREAT, 0666);
    if (output.fd < 0) {
        report_error(output_name, errno);
        return output;
    }
    struct stat out {};
    if (fstat(output.fd, &out) != 0) {
        report_error(output_name, errno);
        return output;
    }
    output.regular = S_ISREG(out.st_mode);
    if (input_known && same_regular_file(in, out)) {
        report_failure(output_name,
                       std::string("is the same file as ") + input_name + "; left untouched");
        return output;
    }
    if (output.regular && !lock_output(output.fd)) {
        report_failure(output_name, "being written by another run; left untouched");
        output.hands_off = true;
        return output;
    }
    if (output.regular && ftruncate(output.fd, 0) != 0) {
        report_error(output_name, errno);
        return output;
    }
    output.writable = true;
    return output;
}

// Cuts a regular output back to the complete lines written.
bool cut_back(const Output& output)
{
    if (output.size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        errno = EFBIG;
        return false;
    }
    return ftruncate(output.fd, static_cast<off_t>(output.size)) == 0;
}

// Hands the pair line to the kernel in one write. After a failed write no
// further line is written, and a regular file is cut back to its complete
// lines before anything is reported, which may end the run.
void write_pair(tarnwick::PolePair pair, Output& output, SignalGate& gate)
{
    if (!output.writable)
        return;
    tarnwick::PairLine buffer;
    const std::string_view line = tarnwick::format_pair_line(pair, buffer);
    gate.hold_back();
    const std::size_t written = write_all(output.fd, line.data(), line.size());
    if (written == line.size()) {
        ++output.pairs_written;
        output.size += line.size();
        if (output.pairs_written % lines_between_signals == 0)
            gate.let_through();
        return;
    }
    output.writable = false;
    const int error = errno;
    const bool cut = written == 0 || !output.regular || cut_back(output);
    const int cut_error = errno;
    gate.let_through();
    report_error(output_name, error);
    if (!cut)
        report_error(output_name, cut_error);
}

// Reads the next block of the input, letting held signals through while it
// waits; none, once reported, when it cannot.
std::optional<std::string_view> read_block(int input, SignalGate& gate)
{
    static std::array<char, block_size> block;
    gate.let_through();
    ssize_t n = 0;
    do
        n = read(input, block.data(), block.size());
    while (n < 0 && errno == EINTR);
    if (n < 0) {
        report_error(input_name, errno);
        return std::nullopt;
    }
    return std::string_view(block.data(), static_cast<std::size_t>(n));
}

// Writes each pair's line as soon as the pair has been read, up to the end
// of the input or the first number that cannot be read. Returns why reading
// stopped, when that is worth a message.
std::optional<std::string> copy_pairs(int input, Output& output)
{
    SignalGate gate(output.regular && output.writable);
    tarnwick::PairReader reader([input, &gate] { return read_block(input, gate); });
    while (const std::optional<tarnwick::PolePair> pair = reader.next())
        write_pair(*pair, output, gate);
    return tarnwick::describe_stop(input_name, reader, output.pairs_written);
}

// The message is written once the gate has let the held signals through.
void transcribe(int input, Output& output)
{
    if (const auto why = copy_pairs(input, output)) {
        report(*why);
        escalate(malformed);
    }
}

} // namespace

// tarnwick prints its banner, then copies the pole pairs of
// connected_poles.txt to solution.txt as pair lines "{ a , b },  ", handing
// each line to the kernel the moment its pair has been read. Reading stops
// at the first number that cannot be read. Exit status 0 when the whole
// input was transcribed, 1 when it stopped at malformed input, 2 when a file
// or standard output failed. A lone --help or --version prints the usage or
// the version instead, and touches no file.
int main(int argc, char* argv[])
{
    if (!open_standard_descriptors())
        return failure;
    // A file-size limit then fails the write that reaches it, which is
    // reported, rather than killing the run in the middle of a line.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    if (const auto text = requested_text(argc, argv)) {
        print(*text);
        return status;
    }
    print(banner);

    const int input = open(input_name, O_RDONLY);
    if (input < 0)
        report_error(input_name, errno);
    Output output = open_output(input);
    if (input >= 0 && !output.hands_off)
        transcribe(input, output);
    if (input >= 0)
        close_file(input, input_name);
    if (output.fd >= 0)
        close_file(output.fd, output_name);
    return status;
}
