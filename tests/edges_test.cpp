// End-to-end tests at the edges a real system reaches: closed standard
// descriptors, signals, two runs at once, files over 2 GiB or dated after
// 2038.

#include "case_name.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The input "i i+1" a line, and the pair lines of its first `pairs` pairs.
std::string numbered_input(int pairs)
{
    std::string text;
    for (int i = 0; i < pairs; ++i)
        text += std::to_string(i) + ' ' + std::to_string(i + 1) + '\n';
    return text;
}

std::string numbered_lines(int pairs)
{
    std::string text;
    for (int i = 0; i < pairs; ++i)
        text += "{ " + std::to_string(i) + " , " + std::to_string(i + 1) + " },  \n";
    return text;
}

struct ClosedCase {
    std::string name;
    std::array<bool, 3> closed; // standard input, output and error
};

void PrintTo(const ClosedCase& c, std::ostream* out)
{
    *out << c.name;
}

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

// No data file takes the number of a closed standard descriptor, so no
// message lands in solution.txt and no line in the terminal's place.
TEST_P(ClosedDescriptors, TakeNoDataFile)
{
    const std::array<bool, 3>& closed = GetParam().closed;
    Workdir dir;
    const std::string input = "1 2\n3 4\n5 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    Launch launch;
    for (std::size_t i = 0; i < closed.size(); ++i) {
        if (closed.at(i))
            launch.standard.at(i) = -1;
    }
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n{ 3 , 4 },  \n");
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
    EXPECT_EQ(outcome.status, closed[1] ? 2 : 1);
    if (!closed[1]) {
        EXPECT_EQ(outcome.out, banner);
    }
    if (!closed[2]) {
        EXPECT_EQ(outcome.err,
                  std::string(closed[1] ? "tarnwick: standard output: Bad file descriptor\n" : "") +
                      "tarnwick: connected_poles.txt:3:3: expected an integer, found \"x\"; "
                      "2 pairs written, the rest not read\n");
    }
}

// Without /dev/null, as in a small container, the run stops before the
// banner, and says so where standard error is open.
TEST_P(ClosedDescriptors, WithoutANullDeviceStopTheRun)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const std::array<bool, 3>& closed = GetParam().closed;
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    Launch launch = tampered("/dev/null", "open,openat:error=ENOENT");
    for (std::size_t i = 0; i < closed.size(); ++i) {
        if (closed.at(i))
            launch.standard.at(i) = -1;
    }
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, closed[2] ? "" : "tarnwick: /dev/null: No such file or directory\n");
    EXPECT_EQ(dir.read("solution.txt"), stale);
}

std::vector<ClosedCase> closed_sets()
{
    return {
        {"input_and_error", {true, false, true}}, {"output_and_error", {false, true, true}},
        {"all_three", {true, true, true}},        {"input", {true, false, false}},
        {"output", {false, true, false}},         {"error", {false, false, true}},
    };
}
INSTANTIATE_TEST_SUITE_P(Standard, ClosedDescriptors, ::testing::ValuesIn(closed_sets()),
                         CaseName());

// The kernel's first real-time signal; the C library's SIGRTMIN is a few
// higher.
constexpr int first_real_time_signal = 32;

struct SignalCase {
    std::string name;
    int signal;
};

void PrintTo(const SignalCase& c, std::ostream* out)
{
    *out << c.name;
}

class Signals : public ::testing::TestWithParam<SignalCase> {};

// A run waiting for a slow producer ends at once, by the signal itself.
TEST_P(Signals, EndTheRunAtOnceWhileItWaitsForInput)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    producer.send("1 2\n3 4\n5");
    const std::string completed = "{ 1 , 2 },  \n{ 3 , 4 },  \n";
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == completed; }));
    kill(pid, GetParam().signal);
    const Outcome outcome = dir.wait(pid, std::chrono::seconds(10));
    EXPECT_EQ(outcome.signal, GetParam().signal);
    EXPECT_EQ(dir.read("solution.txt"), completed);
}

// A signal that arrives while lines are being written ends the run by the
// same signal, after a complete line.
TEST_P(Signals, EndTheRunBetweenLines)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    const int pairs = 4000; // fits in a pipe, so the producer does not wait
    producer.send(numbered_input(pairs));
    kill(pid, GetParam().signal);
    const Outcome outcome = dir.wait(pid, std::chrono::seconds(10));
    EXPECT_EQ(outcome.signal, GetParam().signal);
    const std::string solution = dir.read("solution.txt");
    EXPECT_TRUE(numbered_lines(pairs).starts_with(solution));
    EXPECT_TRUE(solution.empty() || solution.back() == '\n');
}

std::vector<SignalCase> terminating_signals()
{
    return {
        {"term", SIGTERM}, {"int", SIGINT},   {"hup", SIGHUP},
        {"quit", SIGQUIT}, {"usr1", SIGUSR1}, {"alrm", SIGALRM},
    };
}
INSTANTIATE_TEST_SUITE_P(Terminating, Signals, ::testing::ValuesIn(terminating_signals()),
                         CaseName());

// strace raises the signal at one system call of a run on 600 pairs and a
// token that is not a number. Held back while lines go into the file, it
// ends the run only where it is let through: after every 256th line and
// once the lines are done, before anything is reported.
struct RaisedCase {
    std::string name;
    int signal;
    std::string path; // the file of the system call that raises it
    std::string call; // that system call, as strace names it
    int nth; // which of those calls on the file, from 1
    int lines; // the complete lines in solution.txt when it ends the run
};

void PrintTo(const RaisedCase& c, std::ostream* out)
{
    *out << c.name << ": signal " << c.signal << " at " << c.call << " " << c.nth << " on "
         << c.path;
}

class RaisedSignals : public ::testing::TestWithParam<RaisedCase> {};

TEST_P(RaisedSignals, EndTheRunWhereTheyAreLetThrough)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const RaisedCase& c = GetParam();
    // strace raises it in the emulator's own process, as a host signal,
    // which qemu-user numbers otherwise where it is a real-time one.
    if (!std::string(TARNWICK_EMULATOR).empty() && c.signal >= first_real_time_signal)
        GTEST_SKIP() << "a real-time signal raised by strace under an emulator";
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(600) + "x\n");
    dir.write("solution.txt", stale);
    // By number: strace and the C library number the real-time signals
    // differently.
    const Outcome outcome = dir.run(tampered(
        c.path, c.call + ":signal=" + std::to_string(c.signal) + ":when=" + std::to_string(c.nth)));
    // strace ends itself by the signal that ended the run, but for 32 and
    // 33, which the C library keeps from it: it exits with 128 and their
    // number instead.
    const bool kept = c.signal == 32 || c.signal == 33;
    EXPECT_EQ(kept ? outcome.status - 128 : outcome.signal, c.signal)
        << "status " << outcome.status << ", signal " << outcome.signal;
    const std::string solution = dir.read("solution.txt");
    EXPECT_EQ(std::count(solution.begin(), solution.end(), '\n'), c.lines)
        << "lines in solution.txt";
    EXPECT_TRUE(solution == numbered_lines(c.lines))
        << "solution.txt, of " << solution.size() << " bytes, is not the first " << c.lines
        << " pair lines, of " << numbered_lines(c.lines).size();
}

// Every signal held, each real-time one by number.
std::vector<RaisedCase> raised_signals()
{
    std::vector<RaisedCase> cases = {
        {"term", SIGTERM, "solution.txt", "write", 290, 512},
        {"int", SIGINT, "solution.txt", "write", 290, 512},
        {"usr2", SIGUSR2, "solution.txt", "write", 290, 512},
        {"stkflt", SIGSTKFLT, "solution.txt", "write", 290, 512},
        {"pipe", SIGPIPE, "solution.txt", "write", 290, 512},
        {"lowest_real_time", SIGRTMIN, "solution.txt", "write", 290, 512},
        // Those the C library keeps for its threads.
        {"signal_32", 32, "solution.txt", "write", 290, 512},
        {"signal_33", 33, "solution.txt", "write", 290, 512},
        {"highest_real_time", SIGRTMAX, "solution.txt", "write", 290, 512},
        {"term_at_line_256", SIGTERM, "solution.txt", "write", 256, 256},
        {"term_at_line_257", SIGTERM, "solution.txt", "write", 257, 512},
        {"term_at_the_input_close", SIGTERM, "connected_poles.txt", "close", 1, 600},
        {"hup", SIGHUP, "solution.txt", "write", 290, 512},
        {"quit", SIGQUIT, "solution.txt", "write", 290, 512},
        {"usr1", SIGUSR1, "solution.txt", "write", 290, 512},
        {"alrm", SIGALRM, "solution.txt", "write", 290, 512},
        {"vtalrm", SIGVTALRM, "solution.txt", "write", 290, 512},
        {"prof", SIGPROF, "solution.txt", "write", 290, 512},
        {"io", SIGIO, "solution.txt", "write", 290, 512},
        {"pwr", SIGPWR, "solution.txt", "write", 290, 512},
        {"xcpu", SIGXCPU, "solution.txt", "write", 290, 512},
    };
    for (int signal = SIGRTMIN + 1; signal < SIGRTMAX; ++signal)
        cases.push_back(
            {"real_time_" + std::to_string(signal), signal, "solution.txt", "write", 290, 512});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Strace, RaisedSignals, ::testing::ValuesIn(raised_signals()), CaseName());

// A signal that the parent blocked stays blocked: a pending one neither
// ends the run nor is let through.
TEST(Signals, BlockedByTheParentStayBlocked)
{
    Workdir dir;
    Producer producer(dir);
    Launch launch;
    launch.blocked_signals = {SIGTERM, SIGPIPE};
    // Under an emulator, those of the host are the emulator's own.
    if (std::string(TARNWICK_EMULATOR).empty())
        launch.blocked_signals.insert(launch.blocked_signals.end(), {32, 33, SIGRTMAX});
    const pid_t pid = dir.start(launch);
    producer.open();
    for (const int signal : launch.blocked_signals)
        kill(pid, signal);
    producer.send(numbered_input(3));
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == numbered_lines(3); }));
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0) << "ended by signal " << outcome.signal;
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(3));
}

TEST(Signals, IgnoredByTheParentStayIgnored)
{
    Workdir dir;
    Producer producer(dir);
    Launch launch;
    launch.ignored_signals = {SIGTERM, SIGINT};
    // Under an emulator, those of the host are the emulator's own.
    if (std::string(TARNWICK_EMULATOR).empty())
        launch.ignored_signals.insert(launch.ignored_signals.end(), {32, 33, SIGRTMAX});
    const pid_t pid = dir.start(launch);
    producer.open();
    producer.send(numbered_input(3));
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == numbered_lines(3); }));
    for (const int signal : launch.ignored_signals)
        kill(pid, signal);
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0) << "ended by signal " << outcome.signal;
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(3));
}

// A message that waits for a standard error nobody reads is written with
// the signals let through.
struct StalledCase {
    std::string name;
    std::string input;
    std::optional<rlim_t> file_size_limit;
    std::string solution; // once the message is due
};

void PrintTo(const StalledCase& c, std::ostream* out)
{
    *out << c.name;
}

class StalledStandardError : public ::testing::TestWithParam<StalledCase> {};

// The descriptor that process `pid` waits in the system call `wanted` on;
// none while it runs or waits otherwise.
std::optional<int> descriptor_waited_on(pid_t pid, long wanted)
{
    std::istringstream call(support::read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long number = -1;
    std::string fd;
    call >> number >> fd;
    if (number != wanted)
        return std::nullopt;
    return std::stoi(fd, nullptr, 16);
}

// The signals that process `pid` blocks, one bit each from signal 1 up.
std::uint64_t blocked_signals(pid_t pid)
{
    std::istringstream status(support::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:"))
            return std::stoull(line.substr(7), nullptr, 16);
    }
    throw std::runtime_error("no SigBlk in the status of process " + std::to_string(pid));
}

// Once process `pid` waits in the system call `wanted` (a read or a write)
// on `fd` (on anything where none), it blocks no signal: none was blocked
// when it started. Kills it if it does, rather than wait for a signal that
// it holds. An emulator's own signal mask is not the program's, and is not
// looked at.
void expect_nothing_held_in(pid_t pid, long wanted, std::optional<int> fd)
{
    if (!std::string(TARNWICK_EMULATOR).empty())
        return;
    EXPECT_TRUE(eventually([&] {
        const std::optional<int> used = descriptor_waited_on(pid, wanted);
        return used && (!fd || *used == *fd);
    }));
    const std::uint64_t held = blocked_signals(pid);
    EXPECT_EQ(held, 0U) << "signals blocked while the " << (wanted == SYS_read ? "read" : "write")
                        << " waits: 0x" << std::hex << held;
    if (held != 0)
        kill(pid, SIGKILL);
}

TEST_P(StalledStandardError, StillLetsASignalEndTheRun)
{
    const StalledCase& c = GetParam();
    Workdir dir;
    dir.write("connected_poles.txt", c.input);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, '.');
    while (write(ends[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(fcntl(ends[1], F_SETFL, 0), 0);
    Launch launch;
    launch.standard[2] = ends[1];
    launch.file_size_limit = c.file_size_limit;
    const pid_t pid = dir.start(launch);
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == c.solution; }));
    expect_nothing_held_in(pid, SYS_write, STDERR_FILENO);
    kill(pid, SIGTERM);
    const Outcome outcome = dir.wait(pid, std::chrono::seconds(10));
    close(ends[0]);
    close(ends[1]);
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(dir.read("solution.txt"), c.solution);
}

std::vector<StalledCase> stalled_messages()
{
    return {
        {"malformed_input", numbered_input(300) + "x\n", std::nullopt, numbered_lines(300)},
        // The fourth line, of 13 bytes, is cut back.
        {"failed_write", numbered_input(300), 45, numbered_lines(3)},
    };
}
INSTANTIATE_TEST_SUITE_P(Messages, StalledStandardError, ::testing::ValuesIn(stalled_messages()),
                         CaseName());

// While it waits for a slow producer, a run writing into a regular file
// holds no signal.
TEST(Signals, NoneHeldWhileTheRunWaitsForInput)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    producer.send("1 2\n3");
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == "{ 1 , 2 },  \n"; }));
    expect_nothing_held_in(pid, SYS_read, std::nullopt);
    producer.send(" 4\n");
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0) << "ended by signal " << outcome.signal;
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n{ 3 , 4 },  \n");
}

// Into a FIFO whose reader has stopped reading, a write waits for as long
// as the reader likes; an interrupt must still end it.
TEST(Signals, InterruptEndsAWriteIntoAStalledFifo)
{
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(20000));
    ASSERT_EQ(mkfifo(dir.path("solution.txt").c_str(), 0600), 0);
    const int reader = open(dir.path("solution.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    const pid_t pid = dir.start();
    auto pending = [reader] {
        int bytes = 0;
        return ioctl(reader, FIONREAD, &bytes) == 0 ? bytes : -1;
    };
    EXPECT_TRUE(eventually([&] { return pending() > 60000; }));
    expect_nothing_held_in(pid, SYS_write, std::nullopt);
    kill(pid, SIGINT);
    const Outcome outcome = dir.wait(pid, std::chrono::seconds(10));
    close(reader);
    EXPECT_EQ(outcome.signal, SIGINT);
}

// Whether process `pid` has `path` open with the access mode `mode`.
bool has_open(pid_t pid, const fs::path& path, int mode)
{
    const fs::path process = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    for (const auto& fd : fs::directory_iterator(process / "fd", ignored)) {
        if (fs::read_symlink(fd.path(), ignored) != path)
            continue;
        const std::string info = support::read_file(process / "fdinfo" / fd.path().filename());
        const auto flags = info.find("flags:");
        if (flags != std::string::npos &&
            (std::stoi(info.substr(flags + 6), nullptr, 8) & O_ACCMODE) == mode)
            return true;
    }
    return false;
}

// True once tarnwick, started as `pid`, has both files open: the FIFO it
// reads (which the forked test process holds open only for writing) and
// /dev/null for writing, as its output.
bool writes_into_null_device(const Workdir& dir, pid_t pid)
{
    return has_open(pid, dir.path("connected_poles.txt"), O_RDONLY) &&
           has_open(pid, "/dev/null", O_WRONLY);
}

// The process that process `pid` started, as strace starts the program;
// none before it has.
std::optional<pid_t> child_of(pid_t pid)
{
    const std::string task = std::to_string(pid);
    std::istringstream children(
        support::read_file("/proc/" + task + "/task/" + task + "/children"));
    pid_t child = 0;
    if (children >> child)
        return child;
    return std::nullopt;
}

// The input that is compared with the output is the file opened, even when
// its name leads to the output by the time it is compared.
TEST(Input, IsTheFileOpenedThoughItsNameIsMoved)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    // The open returns late; meanwhile the name is made to lead to the output.
    const pid_t pid =
        dir.start(tampered("connected_poles.txt", "openat:delay_exit=2000000:when=1"));
    EXPECT_TRUE(eventually([&] {
        const std::optional<pid_t> child = child_of(pid);
        return child && has_open(*child, dir.path("connected_poles.txt"), O_RDONLY);
    }));
    fs::rename(dir.path("connected_poles.txt"), dir.path("pairs"));
    fs::create_hard_link(dir.path("solution.txt"), dir.path("connected_poles.txt"));
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
    EXPECT_EQ(dir.read("pairs"), "1 2\n");
}

TEST(TwoRuns, SecondLeavesTheFirstOnesOutputAlone)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t first = dir.start();
    producer.open();
    producer.send("1 2\n");
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == "{ 1 , 2 },  \n"; }));
    const Outcome second = dir.run();
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, banner);
    EXPECT_EQ(second.err, "tarnwick: solution.txt: locked by another run or process; "
                          "left untouched\n");
    producer.send("3 4\n");
    producer.close();
    const Outcome outcome = dir.wait(first);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n{ 3 , 4 },  \n");
}

TEST(TwoRuns, BothWriteIntoTheNullDevice)
{
    Workdir dir;
    fs::create_symlink("/dev/null", dir.path("solution.txt"));
    Producer producer(dir);
    const pid_t first = dir.start();
    producer.open();
    producer.send("1 2\n");
    EXPECT_TRUE(eventually([&] { return writes_into_null_device(dir, first); }));
    const pid_t second = dir.start();
    EXPECT_TRUE(eventually([&] { return writes_into_null_device(dir, second); }));
    producer.close();
    for (const pid_t pid : {first, second}) {
        const Outcome outcome = dir.wait(pid);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
    }
}

// Another run's lock is of the kind each run takes; where locks fail
// otherwise, a run goes on without one.
struct LockCase {
    std::string name;
    std::string tamper; // strace's inject expression for the lock's call
    int status;
    std::string err;
    std::string solution;
};

void PrintTo(const LockCase& c, std::ostream* out)
{
    *out << c.name << ": " << c.tamper;
}

class Lock : public ::testing::TestWithParam<LockCase> {};

TEST_P(Lock, FailuresOfTheLock)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    const LockCase& c = GetParam();
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(2));
    dir.write("solution.txt", stale);
    const Outcome outcome = dir.run(tampered("solution.txt", c.tamper));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(dir.read("solution.txt"), c.solution);
}

constexpr std::string_view busy =
    "tarnwick: solution.txt: locked by another run or process; left untouched\n";

// The lock's calls on solution.txt alternate: an attempt, then the question
// whose lock is in the way, which finds none where the failure is injected.
std::vector<LockCase> lock_failures()
{
    return {
        {"unsupported", "fcntl,?fcntl64:error=ENOLCK", 0, "", numbered_lines(2)},
        {"not_of_this_kind", "fcntl,?fcntl64:error=EINVAL", 0, "", numbered_lines(2)},
        {"held", "fcntl,?fcntl64:error=EAGAIN", 2, std::string(busy), std::string(stale)},
        {"held_said_as_denied", "fcntl,?fcntl64:error=EACCES", 2, std::string(busy),
         std::string(stale)},
        {"let_go_of_once", "fcntl,?fcntl64:error=EAGAIN:when=1", 0, "", numbered_lines(2)},
        {"let_go_of_twice", "fcntl,?fcntl64:error=EAGAIN:when=1..3+2", 0, "", numbered_lines(2)},
        // The question fails too: still another's lock, not tried for again.
        {"held_and_not_told_whose", "fcntl,?fcntl64:error=EAGAIN:when=1..2", 2, std::string(busy),
         std::string(stale)},
        {"let_go_of_each_time", "fcntl,?fcntl64:error=EAGAIN:when=1..5+2", 2, std::string(busy),
         std::string(stale)},
    };
}
INSTANTIATE_TEST_SUITE_P(Strace, Lock, ::testing::ValuesIn(lock_failures()), CaseName());

// A lock let go of before it could be asked about is then taken: the run
// holds it while it writes.
TEST(Lock, LetGoOfOnceIsTakenAfterAll)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    Workdir dir;
    dir.write("solution.txt", stale);
    Producer producer(dir);
    const pid_t pid = dir.start(tampered("solution.txt", "fcntl,?fcntl64:error=EAGAIN:when=1"));
    producer.open();
    producer.send("1 2\n");
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == "{ 1 , 2 },  \n"; }));
    const int fd = open(dir.path("solution.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &lock), 0) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(lock.l_type, F_WRLCK) << "no write lock on solution.txt while the run writes";
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

// A lock that another program holds on any byte of solution.txt, of either
// kind, keeps a run from both files. The one here is held by the test
// itself, which does not open solution.txt again before it lets go of it:
// closing any of a process's descriptors of a file ends its record locks.
struct ForeignLockCase {
    std::string name;
    int command; // F_SETLK for a record lock, F_OFD_SETLK for one of an open file
    short type;
    off_t start;
    off_t length; // 0 to the end of the file, however long
};

void PrintTo(const ForeignLockCase& c, std::ostream* out)
{
    *out << c.name << ": " << (c.type == F_WRLCK ? "write" : "read") << " lock from " << c.start
         << " for " << c.length;
}

// A descriptor of `path` that holds the lock, or -1.
int hold_lock(const fs::path& path, const ForeignLockCase& c)
{
    const int fd = open(path.c_str(), (c.type == F_WRLCK ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    struct flock lock {};
    lock.l_type = c.type;
    lock.l_whence = SEEK_SET;
    lock.l_start = c.start;
    lock.l_len = c.length;
    if (fd < 0 || fcntl(fd, c.command, &lock) == 0)
        return fd;
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
}

class ForeignLock : public ::testing::TestWithParam<ForeignLockCase> {};

// Whether the run started as `pid` has ended; it is left to be waited for.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// The run ends while the lock is still held, rather than wait for it.
TEST_P(ForeignLock, KeepsTheRunFromBothFiles)
{
    const ForeignLockCase& c = GetParam();
    Workdir dir;
    // Nor is the input read: its token that is not a number goes unreported.
    const std::string input = "1 2\n3 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    const int holder = hold_lock(dir.path("solution.txt"), c);
    ASSERT_GE(holder, 0) << std::strerror(errno);
    const pid_t pid = dir.start();
    const bool ended_while_held =
        eventually([&] { return has_ended(pid); }, std::chrono::seconds(10));
    close(holder);
    const Outcome outcome = dir.wait(pid);
    EXPECT_TRUE(ended_while_held) << "the run was still going while the lock was held";
    const std::string holder_named =
        c.command == F_SETLK ? "process " + std::to_string(getpid()) : "another run or process";
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err,
              "tarnwick: solution.txt: locked by " + holder_named + "; left untouched\n");
    EXPECT_EQ(dir.read("solution.txt"), stale);
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
}

std::vector<ForeignLockCase> foreign_locks()
{
    return {
        // As lockf(3) takes one.
        {"record_write_lock_on_byte_1000", F_SETLK, F_WRLCK, 1000, 1},
        {"record_read_lock_on_the_first_byte", F_SETLK, F_RDLCK, 0, 1},
        {"open_file_write_lock", F_OFD_SETLK, F_WRLCK, 0, 0},
        {"open_file_read_lock_on_the_first_byte", F_OFD_SETLK, F_RDLCK, 0, 1},
    };
}
INSTANTIATE_TEST_SUITE_P(Kinds, ForeignLock, ::testing::ValuesIn(foreign_locks()), CaseName());

// A record lock's holder that the run cannot see, in a PID namespace of its
// own, is not named: F_OFD_GETLK gives its process as 0.
TEST(ForeignLock, HolderOutsideTheRunsPidNamespaceIsNotNamed)
{
    const fs::path unshare = "/usr/bin/unshare";
    if (!fs::exists(unshare))
        GTEST_SKIP() << "unshare(1) is not installed";
    if (const std::string why = lacking(Need::pid_namespace); !why.empty())
        GTEST_SKIP() << why;
    Workdir dir;
    const std::string input = "1 2\n3 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    const int holder = hold_lock(dir.path("solution.txt"), {"", F_SETLK, F_WRLCK, 0, 1});
    ASSERT_GE(holder, 0) << std::strerror(errno);
    Launch launch;
    launch.wrapper = {unshare.string(), "--pid", "--fork"};
    const Outcome outcome = dir.run(launch);
    close(holder);
    if (outcome.err.starts_with("unshare: "))
        GTEST_SKIP() << outcome.err;
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, busy);
    EXPECT_EQ(dir.read("solution.txt"), stale);
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
}

// A record lock that the run's own process holds, taken before it started
// the program and kept across the exec, is in the way too, and its holder
// is named: the run itself.
TEST(ForeignLock, HeldByTheRunsOwnProcessIsNamed)
{
    if (!std::string(TARNWICK_EMULATOR).empty())
        GTEST_SKIP() << "the lock would be the emulator's";
    Workdir dir;
    const std::string input = "1 2\n3 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    const std::string output = dir.path("solution.txt").string();
    const std::string err = dir.path("err").string();
    const std::string run = dir.path("").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const int held = open(output.c_str(), O_WRONLY);
        const int log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (held < 0 || log < 0 || fcntl(held, F_SETLK, &lock) != 0 ||
            dup2(log, STDERR_FILENO) < 0 || chdir(run.c_str()) != 0)
            _exit(125);
        execl(TARNWICK_EXECUTABLE, TARNWICK_EXECUTABLE, static_cast<char*>(nullptr));
        _exit(126);
    }
    const support::Ending ending = support::wait(pid, std::chrono::seconds(60));
    EXPECT_EQ(ending.status, 2);
    EXPECT_EQ(dir.read("err"), "tarnwick: solution.txt: locked by process " + std::to_string(pid) +
                                   "; left untouched\n");
    EXPECT_EQ(dir.read("solution.txt"), stale);
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
}

// As when `flock solution.txt tarnwick` serialises runs, or a reader holds
// a shared lock.
TEST(Lock, TakenWithFlockDoesNotStopARun)
{
    for (const int kind : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(kind == LOCK_EX ? "exclusive" : "shared");
        Workdir dir;
        dir.write("connected_poles.txt", numbered_input(2));
        dir.write("solution.txt", stale);
        const int holder = open(dir.path("solution.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, kind), 0);
        const Outcome outcome = dir.run();
        close(holder);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(dir.read("solution.txt"), numbered_lines(2));
    }
}

// A fresh tmpfs at `at`, in this process's own mount namespace, unmounted
// again at the end.
class Tmpfs {
public:
    explicit Tmpfs(fs::path at) : at_(std::move(at))
    {
        fs::create_directory(at_);
        if (mount("tarnwick-test", at_.c_str(), "tmpfs", 0, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "mount " + at_.string());
    }
    ~Tmpfs() { umount2(at_.c_str(), MNT_DETACH); }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

private:
    fs::path at_;
};

// The first files made on two fresh tmpfs mounts have the same inode
// number, on two devices.
TEST(FileSystems, SameInodeNumberOnTwoIsTwoFiles)
{
    if (const std::string why = lacking(Need::mount); !why.empty())
        GTEST_SKIP() << why;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    Workdir dir;
    const Tmpfs in(dir.path("input_fs"));
    const Tmpfs out(dir.path("output_fs"));
    const std::string input = "1 2\n3 4\n";
    dir.write("input_fs/pairs", input);
    dir.write("output_fs/lines", stale);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(stat(dir.path("input_fs/pairs").c_str(), &a), 0);
    ASSERT_EQ(stat(dir.path("output_fs/lines").c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);
    if (a.st_ino != b.st_ino)
        GTEST_SKIP() << "the two tmpfs mounts numbered their first files " << a.st_ino << " and "
                     << b.st_ino;
    fs::create_symlink("input_fs/pairs", dir.path("connected_poles.txt"));
    fs::create_symlink("output_fs/lines", dir.path("solution.txt"));
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n{ 3 , 4 },  \n");
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
}

// Files over 2 GiB, sparse, so that they take no room on the disk.
constexpr std::uintmax_t three_gib = std::uintmax_t{3} << 30U;

void make_sparse(const Workdir& dir, const std::string& name, std::string_view start)
{
    dir.write(name, start);
    fs::resize_file(dir.path(name), three_gib);
}

// The hole after the pairs reads as NUL bytes, where reading stops.
TEST(LargeFiles, InputOverTwoGibIsRead)
{
    Workdir dir;
    make_sparse(dir, "connected_poles.txt", "1 2\n3 4\n");
    const Outcome outcome = dir.run();
    std::string nuls;
    for (std::size_t i = 0; i < 24; ++i)
        nuls += "\\x00";
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "tarnwick: connected_poles.txt:3:1: expected an integer, found \"" +
                               nuls + "\"...; 2 pairs written, the rest not read\n");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n{ 3 , 4 },  \n");
}

TEST(LargeFiles, OutputOverTwoGibIsReplaced)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    make_sparse(dir, "solution.txt", stale);
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

// On 32-bit machines too, where a 32-bit time ends in January 2038.
TEST(Dates, FilesDatedAfter2038AreUsed)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    const std::int64_t new_year_2040 = 2208988800;
    std::array<timespec, 2> times{};
    for (timespec& time : times)
        time.tv_sec = static_cast<time_t>(new_year_2040);
    for (const char* name : {"connected_poles.txt", "solution.txt"})
        ASSERT_EQ(utimensat(AT_FDCWD, dir.path(name).c_str(), times.data(), 0), 0) << name;
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

} // namespace
} // namespace tarnwick::testing
