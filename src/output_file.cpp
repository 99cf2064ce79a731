#include "output_file.hpp"

#include "pair_line.hpp"
#include "report.hpp"
#include "signal_gate.hpp"

#include <cerrno>
#include <cstddef>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick {
namespace {

// The gate's signals are unblocked at least once in this many lines, so that a
// signal still ends the run promptly.
constexpr std::uint64_t lines_between_unblocks = 256;

bool same_regular_file(const struct stat& a, const struct stat& b)
{
    return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// How many times a run tries to take the lock, in all. If the lock is
// released before we can ask who held it, we try again.
constexpr int lock_attempts = 3;

// A write lock on the whole of the output, from its start.
struct flock whole_output_lock()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Takes a write lock on the whole output. It is an open file description
// lock. Another run's lock conflicts with it; a flock(2) lock does not.
// Returns 0 when the lock is taken, and also where the kernel or the file
// system has no such locks (EINVAL, ENOLCK): the run then goes on without
// one. Returns EAGAIN when a lock is in the way. `holder` is then set to
// the holder's process ID, or to 0 or less when no process is known. No
// process is known when the lock is an open file description lock, such
// as another run's, or when its holder is outside this PID namespace. Any
// other error is returned as it is, and the run must touch nothing.
int lock_output(int fd, pid_t& holder)
{
    holder = -1;
    for (int attempt = 0; attempt < lock_attempts; ++attempt) {
        struct flock lock = whole_output_lock();
        if (fcntl(fd, F_OFD_SETLK, &lock) == 0 || errno == EINVAL || errno == ENOLCK)
            return 0;
        if (errno != EAGAIN && errno != EACCES)
            return errno;
        lock = whole_output_lock();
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

// Cuts a regular output back to the complete lines written, so that a
// failed write leaves no partial line. That size fits an off_t, since the
// kernel has taken every byte of it.
bool cut_back(const Output& output)
{
    return ftruncate(output.fd, static_cast<off_t>(output.complete_size)) == 0;
}

} // namespace

// Emptying the output first would destroy an input that the output is a
// link to. So the output is compared with the open input. If the input could
// not be opened, the output is compared with the file that the input's name
// leads to, if there is one. If the input cannot be examined, the run cannot
// tell whether the output is the input, so it touches neither file.
Output open_output(int input)
{
    Output output;
    struct stat in {};
    const bool input_known = input >= 0 ? fstat(input, &in) == 0 : stat(input_name, &in) == 0;
    if (!input_known && (input >= 0 || errno != ENOENT)) {
        if (input >= 0)
            report_error(input_name, errno);
        output.state = OutputState::read_nothing;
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
        output.state = OutputState::special_file;
        return output;
    }
    pid_t holder = 0;
    if (const int error = lock_output(output.fd, holder)) {
        if (error == EAGAIN)
            report_locked(holder);
        else
            report_error(output_name, error);
        output.state = OutputState::read_nothing;
        return output;
    }
    if (ftruncate(output.fd, 0) != 0) {
        report_error(output_name, errno);
        return output;
    }
    output.state = OutputState::regular_file;
    return output;
}

// After a failed write no further line is written. A regular file is first
// cut back to its complete lines, and only then is the failure reported,
// since reporting unblocks the signals.
void write_pair(PolePair pair, Output& output)
{
    if (output.state != OutputState::special_file && output.state != OutputState::regular_file)
        return;
    PairLineBuffer buffer;
    const std::string_view line = format_pair_line(pair, buffer);
    signal_gate.block();
    const std::size_t written = write_all(output.fd, line.data(), line.size());
    if (written == line.size()) {
        ++output.pairs_written;
        output.complete_size += line.size();
        if (output.pairs_written % lines_between_unblocks == 0)
            signal_gate.unblock();
        return;
    }
    const int error = errno;
    // A regular file is cut back when part of the line was written. A
    // special file cannot be cut, so its partial line stays. errno is saved
    // in cut_error every time, but it matters only when a cut failed.
    const bool cut_failed =
        written != 0 && output.state == OutputState::regular_file && !cut_back(output);
    const int cut_error = errno;
    output.state = OutputState::messages_only;
    report_error(output_name, error);
    if (cut_failed)
        report_error(output_name, cut_error);
}

} // namespace tarnwick
