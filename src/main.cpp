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
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using tarnwick::MessageLine;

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

// What becomes of the output, and so of the input.
enum class Use : std::uint8_t {
    // Neither file is touched: another run or process holds a lock on the
    // output, the lock failed, or it cannot be told whether the output is
    // the input.
    hands_off,
    // No line is written, but the input is still read for what it says: the
    // output could not be opened or emptied, is the input, or a write failed.
    unwritten,
    // Lines go into a device file, a FIFO or a pipe.
    device,
    // Lines go into a regular file: signals are held while they are written,
    // and a failed write is cut back to the complete lines.
    regular_file,
};

struct Output {
    int fd = -1;
    Use use = Use::unwritten;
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

// A set of signals as the kernel takes it: bit n - 1 for signal n. The
// kernel's own signal set is one 64-bit word on x86_64 and s390x, and two
// 32-bit words on i686, the one of signals 1 to 32 first, which is how this
// value lies in the memory of a little-endian machine. All three take a set
// of 8 bytes.
using SignalMask = std::uint64_t;

// The highest signal, and the first real-time one: the C library keeps 32
// and 33 for its threads and starts its own count of real-time signals
// after them.
constexpr int last_signal = 64;
constexpr int first_real_time_signal = 32;

constexpr SignalMask mask_of(int signal)
{
    return SignalMask{1} << static_cast<unsigned>(signal - 1);
}

// Changes the signal mask by the kernel's own call, and returns the mask it
// replaced. The C library's calls leave signals 32 and 33 out of any set
// they are given; holding them is sound here, since the program runs one
// thread and uses neither thread cancellation nor set*id calls, which are
// what the C library needs them for.
SignalMask change_mask(int how, const SignalMask* signals)
{
    SignalMask old = 0;
    syscall(SYS_rt_sigprocmask, how, signals, &old, sizeof old);
    return old;
}

// The signals whose default action ends the process and that come from
// outside it, less those blocked when the run started, which stay so: not
// those of its own faults, nor SIGXFSZ, which is ignored.
SignalMask signals_to_hold()
{
    SignalMask set = 0;
    for (const int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                             SIGPROF, SIGIO, SIGPWR, SIGXCPU, SIGSTKFLT, SIGPIPE})
        set |= mask_of(signal);
    for (int signal = first_real_time_signal; signal <= last_signal; ++signal)
        set |= mask_of(signal);
    return set & ~change_mask(SIG_BLOCK, nullptr);
}

// A line written into a regular file can be cut short at a page boundary
// when a signal that ends the process is pending. Such signals are held
// back while lines go into a regular file, and let through between lines:
// before each read, after every few lines and before any message, so that
// they still end the run, by their default action. Reading ends with a read
// that finds the end of the input, or with a message.
class SignalGate {
public:
    // From now on, hold_back() holds the signals.
    void arm() { signals_ = signals_to_hold(); }
    void hold_back()
    {
        if (signals_ == 0 || held_)
            return;
        change_mask(SIG_BLOCK, &signals_);
        held_ = true;
    }
    void let_through()
    {
        if (!held_)
            return;
        change_mask(SIG_UNBLOCK, &signals_);
        held_ = false;
    }

private:
    SignalMask signals_ = 0;
    bool held_ = false;
};

SignalGate held_signals;

// Writes the line, ended, on standard error in one write, once the held
// signals are let through; there is nowhere to report its own failure.
void report(MessageLine& line)
{
    held_signals.let_through();
    line.end();
    write_all(STDERR_FILENO, line.text().data(), line.text().size());
}

// The start of a line about the file `name`.
MessageLine about(std::string_view name)
{
    MessageLine line;
    line.add("tarnwick: ");
    line.add(name);
    line.add(": ");
    return line;
}

// A file that failed, and why: status 2.
void report_failure(MessageLine& line)
{
    report(line);
    escalate(failure);
}

// The C library's text for `error`, as strerror gives it in the C locale;
// strerror itself allocates for an error it does not know.
void report_error(std::string_view name, int error)
{
    MessageLine line = about(name);
    if (const char* text = strerrordesc_np(error)) {
        line.add(text);
    } else {
        line.add("Unknown error ");
        line.add_number(std::int64_t{error});
    }
    report_failure(line);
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

// A lock that is let go of between the attempt and the question whose it
// is, is tried for again, this often in all.
constexpr int lock_attempts = 3;

// A write lock on the whole of the output, from its start.
struct flock whole_output()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Takes a write lock on the whole of the output that belongs to this open
// file. Another run's lock conflicts with it; a lock taken with flock(2)
// does not. Returns 0 when the lock is taken, and also where the kernel or
// the file system has no such locks (EINVAL, ENOLCK), so that the run goes
// on without one. Returns EAGAIN when a lock is in the way, with `holder`
// set to the process that F_OFD_GETLK names: -1 for a lock that belongs to
// an open file, as another run's does, and 0 or less when it is not known.
// Any other error is returned as it is.
int lock_output(int fd, pid_t& holder)
{
    holder = -1;
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        struct flock lock = whole_output();
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0 || errno == EINVAL || errno == ENOLCK)
            return 0;
        if (errno != EAGAIN && errno != EACCES)
            return errno;
        lock = whole_output();
        if (fcntl(fd, F_OFD_GETLK, &lock) != 0)
            return EAGAIN;
        if (lock.l_type != F_UNLCK) {
            holder = lock.l_pid;
            return EAGAIN;
        }
    }
    return EAGAIN;
}

void report_locked(pid_t holder)
{
    MessageLine line = about(output_name);
    if (holder > 0) {
        line.add("locked by process ");
        line.add_number(std::int64_t{holder});
    } else {
        line.add("locked by another run or process");
    }
    line.add("; left untouched");
    report_failure(line);
}

void report_same_file()
{
    MessageLine line = about(output_name);
    line.add("is the same file as ");
    line.add(input_name);
    line.add("; left untouched");
    report_failure(line);
}

// Opens the output as stdio's "w" mode would, but truncates it only once it
// is known not to be the input (the open input or, when it could not be
// opened, the file its name leads to, if any), nor locked by another run or
// process. When the input cannot be examined, neither file is touched; one
// that could not be opened has been reported already.
Output open_output(int input)
{
    Output output;
    struct stat in {};
    const bool input_known = input >= 0 ? fstat(input, &in) == 0 : stat(input_name, &in) == 0;
    if (!input_known && (input >= 0 || errno != ENOENT)) {
        if (input >= 0)
            report_error(input_name, errno);
        output.use = Use::hands_off;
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
    if (input_known && same_regular_file(in, out)) {
        report_same_file();
        return output;
    }
    if (!S_ISREG(out.st_mode)) {
        output.use = Use::device;
        return output;
    }
    pid_t holder = 0;
    if (const int error = lock_output(output.fd, holder)) {
        if (error == EAGAIN)
            report_locked(holder);
        else
            report_error(output_name, error);
        output.use = Use::hands_off;
        return output;
    }
    if (ftruncate(output.fd, 0) != 0) {
        report_error(output_name, errno);
        return output;
    }
    output.use = Use::regular_file;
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
void write_pair(tarnwick::PolePair pair, Output& output)
{
    if (output.use != Use::device && output.use != Use::regular_file)
        return;
    tarnwick::PairLine buffer;
    const std::string_view line = tarnwick::format_pair_line(pair, buffer);
    held_signals.hold_back();
    const std::size_t written = write_all(output.fd, line.data(), line.size());
    if (written == line.size()) {
        ++output.pairs_written;
        output.size += line.size();
        if (output.pairs_written % lines_between_signals == 0)
            held_signals.let_through();
        return;
    }
    const int error = errno;
    const bool cut = written == 0 || output.use != Use::regular_file || cut_back(output);
    const int cut_error = errno;
    output.use = Use::unwritten;
    report_error(output_name, error);
    if (!cut)
        report_error(output_name, cut_error);
}

// The input file, read a block at a time, with held signals let through
// while a read waits. A read error is kept to be reported once the reader
// is done, after any message about a token that came before it.
class InputFile final : public tarnwick::Input {
public:
    explicit InputFile(int fd, std::array<char, block_size>& block) : fd_(fd), block_(block) {}

    std::optional<std::string_view> next_block() override
    {
        held_signals.let_through();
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

// Writes each pair's line as soon as the pair has been read, up to the end
// of the input or the first number that cannot be read, and says why
// reading stopped, when that is worth a message.
void transcribe(int input, Output& output)
{
    if (output.use == Use::regular_file)
        held_signals.arm();
    static std::array<char, block_size> block;
    InputFile file(input, block);
    tarnwick::PairReader reader(file);
    while (const std::optional<tarnwick::PolePair> pair = reader.next())
        write_pair(*pair, output);
    MessageLine line;
    line.add("tarnwick: ");
    if (tarnwick::describe_stop(input_name, reader, output.pairs_written, line)) {
        report(line);
        escalate(malformed);
    }
    if (file.error() != 0)
        report_error(input_name, file.error());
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
    if (input >= 0 && output.use != Use::hands_off)
        transcribe(input, output);
    if (input >= 0)
        close_file(input, input_name);
    if (output.fd >= 0)
        close_file(output.fd, output_name);
    return status;
}
