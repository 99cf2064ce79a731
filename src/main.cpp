#include "message.hpp"
#include "pair_line.hpp"
#include "pair_reader.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// The exit statuses. Where several apply, the highest wins.
enum Status : int { success = 0, malformed = 1, failure = 2 };

int status = success;

// One read takes a few thousand pairs, so that reading costs little beside
// the one write per line.
constexpr std::size_t block_size = std::size_t{64} * 1024;

// Held signals are let through at least once in this many lines, so that a
// signal still ends the run promptly.
constexpr std::uint64_t lines_between_signals = 256;

// The state of the output. It decides what is done with each pair line and
// whether the input is read at all.
enum class OutputState : std::uint8_t {
    // Neither file may be touched, and the input is not read.
    hands_off,
    // No line is written, but the input is still read for its messages.
    unwritten,
    // Lines go into a device file, a FIFO or a pipe.
    device,
    // Lines go into a regular file. Signals are held while a line is written,
    // and a torn line is cut off.
    regular_file,
};

struct Output {
    int fd = -1;
    OutputState state = OutputState::unwritten;
    std::uint64_t pairs_written = 0;
    std::uint64_t size = 0; // bytes of the complete lines written
};

void escalate(Status to)
{
    if (status < to)
        status = to;
}

// Writes all of `data`, going on after a short write. Returns how much was
// written. That is less than `size` only when a write failed, and errno then
// says why. A write that makes no progress counts as a full device.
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

// A set of signals as the kernel takes it: bit n - 1 for signal n. On x86_64
// and s390x the kernel's set is one 64-bit word. On i686 it is two 32-bit
// words, with signals 1 to 32 in the first. A 64-bit value has the same
// layout in memory there, so one std::uint64_t serves. On all three machines
// the kernel takes a set of 8 bytes.
using SignalMask = std::uint64_t;

// The highest signal, and the kernel's first real-time signal. The C
// library keeps 32 and 33 for its threads, so its own SIGRTMIN is higher.
constexpr int last_signal = 64;
constexpr int first_real_time_signal = 32;

constexpr SignalMask mask_of(int signal)
{
    return SignalMask{1} << static_cast<unsigned>(signal - 1);
}

// Changes the signal mask by the kernel's own call and returns the old mask.
// The C library's calls would leave signals 32 and 33 out of the set. Holding
// them is sound here: the program has one thread and uses neither thread
// cancellation nor the set*id calls, which are what the library keeps them
// for.
SignalMask change_mask(int how, const SignalMask* signals)
{
    SignalMask old = 0;
    syscall(SYS_rt_sigprocmask, how, signals, &old, sizeof old);
    return old;
}

// The signals to hold: those whose default action ends the process and that
// come from outside it. The signals of the program's own faults are not
// among them, nor SIGXFSZ, which is ignored. A signal that was blocked when
// the run started is left out, so that it stays blocked.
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

// The kernel may cut a write to a regular file short at a page boundary when
// a signal that ends the process is pending. So while lines go into a regular
// file, such signals are held back. They are let through between lines:
// before each read, after every few lines and before any message. So they
// still end the run by their default action, but never inside a line.
class SignalGate {
public:
    // After arm(), hold_back() holds the signals. Before that it does
    // nothing. arm() is called only when the output is a regular file.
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

// Ends the line and writes it on standard error in one write. Held signals
// are let through first. A failure here has nowhere to be reported.
void report(MessageLine& line)
{
    held_signals.let_through();
    line.end();
    write_all(STDERR_FILENO, line.text().data(), line.text().size());
}

// Starts a message about the file `name`.
MessageLine message_about(std::string_view name)
{
    MessageLine line;
    line.add("tarnwick: ");
    line.add(name);
    line.add(": ");
    return line;
}

// Reports that a file failed, which gives status 2.
void report_failure(MessageLine& line)
{
    report(line);
    escalate(failure);
}

// Reports `error` on the file `name`, in the C library's text for it, as
// strerror gives it in the C locale. strerror itself is not used, because it
// allocates for an error it does not know.
void report_error(std::string_view name, int error)
{
    MessageLine line = message_about(name);
    if (const char* text = strerrordesc_np(error)) {
        line.add(text);
    } else {
        line.add("Unknown error ");
        line.add_number(std::int64_t{error});
    }
    report_failure(line);
}

// Opens /dev/null on each standard descriptor that is closed, so that no data
// file takes its number. Standard input is opened write-only, and standard
// output and error read-only, so that using them still fails as it would
// have. Returns false, after reporting it, when /dev/null cannot be opened.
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

bool same_regular_file(const struct stat& a, const struct stat& b)
{
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// If a lock is released before we can ask who held it, we try again, three
// times at most.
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

// Takes a write lock on the whole output. The lock belongs to this open
// file: another run's lock conflicts with it, but a flock(2) lock does not.
// Returns 0 when the lock is taken. Also returns 0 where the kernel or the
// file system has no such locks (EINVAL, ENOLCK): the run then goes on
// without one. Returns EAGAIN when a lock is in the way, and sets `holder` to
// the process that F_OFD_GETLK names. For a lock that belongs to an open
// file, as another run's does, `holder` is -1. It is 0 or less whenever no
// process is known.
// Any other error is returned as it is, and the run must touch nothing.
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
    MessageLine line = message_about(output_name);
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
    MessageLine line = message_about(output_name);
    line.add("is the same file as ");
    line.add(input_name);
    line.add("; left untouched");
    report_failure(line);
}

// Opens the output as stdio's "w" mode would, but empties it only once it is
// known to be neither the input nor locked by another. Emptying first would
// destroy an input that the output is a link to. The output is compared with
// the open input. If the input could not be opened, the output is compared
// with the file that the input's name leads to, if there is one. When the
// input cannot be examined, the run cannot tell whether the output is the
// input, so neither file is touched. An input that could not be opened has
// been reported already.
Output open_output(int input)
{
    Output output;
    struct stat in {};
    const bool input_known = input >= 0 ? fstat(input, &in) == 0 : stat(input_name, &in) == 0;
    if (!input_known && (input >= 0 || errno != ENOENT)) {
        if (input >= 0)
            report_error(input_name, errno);
        output.state = OutputState::hands_off;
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
        output.state = OutputState::device;
        return output;
    }
    pid_t holder = 0;
    if (const int error = lock_output(output.fd, holder)) {
        if (error == EAGAIN)
            report_locked(holder);
        else
            report_error(output_name, error);
        output.state = OutputState::hands_off;
        return output;
    }
    if (ftruncate(output.fd, 0) != 0) {
        report_error(output_name, errno);
        return output;
    }
    output.state = OutputState::regular_file;
    return output;
}

// Cuts a regular output back to the complete lines written, so that a
// failed write leaves no torn line. The size fits an off_t, since the
// kernel has taken every byte of it.
bool cut_back(const Output& output)
{
    return ftruncate(output.fd, static_cast<off_t>(output.size)) == 0;
}

// Hands the pair line to the kernel in one write call. write_all() sends
// the rest in further calls only after a short write. After a failed write
// no further line is written. A regular file is first cut back to its
// complete lines, and only then is the failure reported, since reporting
// lets held signals end the run.
void write_pair(tarnwick::PolePair pair, Output& output)
{
    if (output.state != OutputState::device && output.state != OutputState::regular_file)
        return;
    tarnwick::PairLineBuffer buffer;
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
    // Nothing needs cutting when nothing of the line was written, or on a
    // device. errno is saved in cut_error every time, but it matters only
    // when a cut ran and failed.
    const bool cut = written == 0 || output.state != OutputState::regular_file || cut_back(output);
    const int cut_error = errno;
    output.state = OutputState::unwritten;
    report_error(output_name, error);
    if (!cut)
        report_error(output_name, cut_error);
}

// The input file, read a block at a time. Held signals are let through
// before each read, so that they can end a run that waits for input. A read
// error is kept and reported after the reader is done. So a bad token that
// came before the error in the input is reported first.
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

// Writes each pair's line as soon as the pair has been read, and says why
// reading stopped when that is worth a message.
void transcribe(int input, Output& output)
{
    if (output.state == OutputState::regular_file)
        held_signals.arm();
    // Static, so that it is mapped with the program rather than taken from
    // the stack once the run has started.
    static std::array<char, block_size> block;
    InputFile file(input, block);
    tarnwick::PairReader reader(file);
    while (const std::optional<tarnwick::PolePair> pair = reader.next())
        write_pair(*pair, output);
    // The last line may follow the last read, where held signals were let
    // through before. A signal held since then must still end the run.
    held_signals.let_through();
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
// connected_poles.txt to solution.txt as pair lines "{ a , b },  ". It hands
// each line to the kernel the moment its pair has been read, stops at the
// first number that cannot be read, and reports every failure. tarnwick(1)
// gives the whole contract.
int main(int argc, char* argv[])
{
    if (!open_standard_descriptors())
        return failure;
    // With SIGXFSZ ignored, a write that reaches a file-size limit fails and
    // is reported, instead of the signal killing the run inside a line.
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
    if (input >= 0 && output.state != OutputState::hands_off)
        transcribe(input, output);
    if (input >= 0)
        close_file(input, input_name);
    if (output.fd >= 0)
        close_file(output.fd, output_name);
    return status;
}
