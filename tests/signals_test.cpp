// Signals end a run between lines, and at once while it waits. A signal
// that the parent blocked or ignored stays so.

#include "case_name.hpp"
#include "pairs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

// The kernel's first real-time signal, which is below the C library's
// SIGRTMIN.
constexpr int first_real_time_signal = 32;

// A signal whose default action ends the run.
struct SignalCase {
    std::string name;
    int signal;
};

class TerminatingSignals : public ::testing::TestWithParam<SignalCase> {};

// Sends `signal` to a run that has written two lines and is waiting for a
// slow producer. The run ends at once, killed by that signal, and the two
// lines stay in solution.txt.
void expect_wait_ended_by(int signal)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    producer.send("1 2\n3 4\n5");
    const std::string completed = "{ 1 , 2 },  \n{ 3 , 4 },  \n";
    EXPECT_TRUE(dir.soon_holds(pid, "solution.txt", completed));
    kill(pid, signal);
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.signal, signal);
    EXPECT_EQ(dir.read("solution.txt"), completed);
}

TEST_P(TerminatingSignals, EndTheRunAtOnceWhileItWaitsForInput)
{
    expect_wait_ended_by(GetParam().signal);
}

// A signal that comes while lines are being written ends the run by that
// signal, after a complete line.
TEST_P(TerminatingSignals, EndTheRunBetweenLines)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    const int pairs = 4000; // fits in a pipe, so the producer does not wait
    producer.send(numbered_input(pairs));
    kill(pid, GetParam().signal);
    const Outcome outcome = dir.wait(pid);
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
INSTANTIATE_TEST_SUITE_P(Each, TerminatingSignals, ::testing::ValuesIn(terminating_signals()),
                         CaseName());

// The run reads 600 pairs and then a token that is not a number. strace
// raises a signal at one of its system calls. A signal that the run blocks
// while lines go into the file ends it only where the run unblocks it:
// after every 256th line, and once the lines are done, before anything is
// reported. A signal of a fault of the program's own is not blocked, and
// ends the run at the call where it is raised.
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

class RaisedSignals : public UnderStrace<::testing::TestWithParam<RaisedCase>> {};

TEST_P(RaisedSignals, EndTheRunWhereTheyAreLetThrough)
{
    const RaisedCase& c = GetParam();
    // strace raises the signal in the emulator's process, with the host's
    // number. qemu-user numbers the real-time signals differently for the
    // guest.
    if (under_build_emulator() && c.signal >= first_real_time_signal)
        GTEST_SKIP() << "a real-time signal raised by strace under an emulator";
    // The emulator catches the signals of a fault of its own process.
    if (under_build_emulator() && (c.signal == SIGSEGV || c.signal == SIGBUS))
        GTEST_SKIP() << "a fault's signal raised by strace under an emulator";
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(600) + "x\n");
    dir.write("solution.txt", stale);
    // The signal goes by number, since strace and the C library number the
    // real-time signals differently.
    const Outcome outcome = dir.run(injecting(
        c.path, c.call + ":signal=" + std::to_string(c.signal) + ":when=" + std::to_string(c.nth)));
    // strace ends itself by the signal that ended the run. The C library
    // does not let strace raise 32 and 33 on itself. So for those two,
    // strace exits with status 128 plus the signal number instead.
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

// The signals that a run blocks, each real-time one by number, and those of
// the program's own faults, which it does not block.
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
        // The signals of a fault of the program's own are never blocked: they
        // end the run at once.
        {"abrt_not_blocked", SIGABRT, "solution.txt", "write", 290, 290},
        {"segv_not_blocked", SIGSEGV, "solution.txt", "write", 290, 290},
        {"bus_not_blocked", SIGBUS, "solution.txt", "write", 290, 290},
        {"fpe_not_blocked", SIGFPE, "solution.txt", "write", 290, 290},
        {"ill_not_blocked", SIGILL, "solution.txt", "write", 290, 290},
    };
    for (int signal = SIGRTMIN + 1; signal < SIGRTMAX; ++signal)
        cases.push_back(
            {"real_time_" + std::to_string(signal), signal, "solution.txt", "write", 290, 512});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Strace, RaisedSignals, ::testing::ValuesIn(raised_signals()), CaseName());

// The signals that the manual page's Signals section lists as blocked while
// a line goes into a regular file. SIGSYS, like every other signal of a
// fault of the program's own, is not among them.
std::uint64_t listed_blocked_while_writing()
{
    std::vector<int> signals = {SIGHUP,  SIGINT,    SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1, SIGUSR2,
                                SIGALRM, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGXCPU, SIGSTKFLT};
    for (int signal = 32; signal <= 64; ++signal)
        signals.push_back(signal);
    return support::kernel_signal_set(signals);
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

class BlockedSignals : public UnderStrace<> {
protected:
    // The signals that a run blocks while strace delays its second write by
    // a second. The run starts with `blocked` already blocked.
    static std::uint64_t blocked_while_writing(const std::vector<int>& blocked)
    {
        Workdir dir;
        dir.write("connected_poles.txt", numbered_input(3));
        dir.write("solution.txt", stale);
        Launch launch = injecting("solution.txt", "write:delay_enter=1000000:when=2");
        launch.blocked_signals = blocked;
        const pid_t pid = dir.start(launch);
        EXPECT_TRUE(dir.soon_holds(pid, "solution.txt", numbered_lines(1)));
        const std::optional<pid_t> run = child_of(pid);
        const std::uint64_t blocked_now = run ? blocked_signals(*run) : 0;
        EXPECT_TRUE(run) << "strace started no program";
        EXPECT_EQ(dir.read("solution.txt"), numbered_lines(1)) << "looked after the second line";
        const Outcome outcome = dir.wait(pid);
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(dir.read("solution.txt"), numbered_lines(3));
        return blocked_now;
    }
};

TEST_F(BlockedSignals, AreThoseThatEndTheRunFromOutside)
{
    if (under_build_emulator())
        GTEST_SKIP() << "the emulator's own signal mask is not the program's";
    const std::uint64_t blocked_now = blocked_while_writing({});
    EXPECT_EQ(blocked_now, listed_blocked_while_writing())
        << std::hex << "blocked 0x" << blocked_now << ", not 0x" << listed_blocked_while_writing();
}

// When the parent has already blocked every such signal except SIGHUP, the
// run still blocks SIGHUP while it writes.
TEST_F(BlockedSignals, AreBlockedWhenOnlyOneIsLeft)
{
    if (under_build_emulator())
        GTEST_SKIP() << "the emulator's own signal mask is not the program's";
    std::vector<int> blocked;
    for (int signal = 2; signal <= 64; ++signal) {
        if ((listed_blocked_while_writing() >> static_cast<unsigned>(signal - 1) & 1U) != 0)
            blocked.push_back(signal);
    }
    const std::uint64_t blocked_now = blocked_while_writing(blocked);
    EXPECT_EQ(blocked_now, listed_blocked_while_writing())
        << std::hex << "blocked 0x" << blocked_now << ", not 0x" << listed_blocked_while_writing();
}

// If the input does not end in white space, its last line is written after
// its last read. No later read lets signals through. A signal blocked while
// that line is written must still end the run, after the line, rather than
// be lost at the exit.
TEST_F(BlockedSignals, AtTheLastLineStillEndTheRun)
{
    Workdir dir;
    dir.write("connected_poles.txt", "0 1\n1 2");
    dir.write("solution.txt", stale);
    const Outcome outcome =
        dir.run(injecting("solution.txt", "write:signal=" + std::to_string(SIGTERM) + ":when=2"));
    EXPECT_EQ(outcome.signal, SIGTERM) << "status " << outcome.status;
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(2));
}

// A signal that the parent blocked stays blocked: a pending one neither
// ends the run nor is unblocked. One that the parent ignored stays
// ignored.
struct InheritedCase {
    std::string name;
    std::vector<int> Launch::*set; // the blocked or the ignored signals
    std::vector<int> signals;
    bool before_the_input; // sent then, or once the lines are written
};

class InheritedSignals : public ::testing::TestWithParam<InheritedCase> {};

TEST_P(InheritedSignals, StayAsTheParentLeftThem)
{
    const InheritedCase& c = GetParam();
    Workdir dir;
    Producer producer(dir);
    Launch launch;
    std::vector<int>& signals = launch.*c.set;
    signals = c.signals;
    // Under an emulator, the host's real-time signals are the emulator's own.
    if (!under_build_emulator())
        signals.insert(signals.end(), {32, 33, SIGRTMAX});
    const pid_t pid = dir.start(launch);
    producer.open();
    auto send_signals = [&] {
        for (const int signal : signals)
            kill(pid, signal);
    };
    if (c.before_the_input)
        send_signals();
    producer.send(numbered_input(3));
    EXPECT_TRUE(dir.soon_holds(pid, "solution.txt", numbered_lines(3)));
    if (!c.before_the_input)
        send_signals();
    close_and_expect_completion(dir, producer, pid, numbered_lines(3));
}

std::vector<InheritedCase> inherited_signals()
{
    return {
        // Pending while the run reads and writes its lines.
        {"blocked", &Launch::blocked_signals, {SIGTERM, SIGPIPE}, true},
        // While the run waits for more input.
        {"ignored", &Launch::ignored_signals, {SIGTERM, SIGINT}, false},
    };
}
INSTANTIATE_TEST_SUITE_P(Parent, InheritedSignals, ::testing::ValuesIn(inherited_signals()),
                         CaseName());

// The command that starts a run as process 1 of a PID namespace of its own,
// as the first process of a container started without an init is. Root
// makes the namespace directly; another user makes it inside a user
// namespace of its own.
std::vector<std::string> in_own_pid_namespace()
{
    if (geteuid() == 0)
        return {"/usr/bin/unshare", "--pid", "--fork"};
    return {"/usr/bin/unshare", "--user", "--map-root-user", "--pid", "--fork"};
}

// Why the system starts no process in a PID namespace of its own; empty
// where it does.
std::string refused_pid_namespace()
{
    if (!std::filesystem::exists("/usr/bin/unshare"))
        return "unshare(1) is not installed";
    Launch probe;
    probe.wrapper = in_own_pid_namespace();
    probe.program = "/bin/true";
    const int null = support::open_file("/dev/null", O_RDWR);
    probe.standard = {null, null, null};
    const pid_t pid = support::start(probe);
    close(null);
    if (support::wait(pid, patience()).status != 0)
        return "unshare(1) cannot start a process in a PID namespace of its own here";
    return "";
}

// The kernel ignores a signal whose action is the default in process 1 of
// a PID namespace. A run there gives each signal it blocks a handler that
// ends it with status 128 + the signal's number, still only between lines.
// Signals 32 and 33 and those that the parent ignored get none.
class ProcessOne : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (under_build_emulator())
            GTEST_SKIP() << "under an emulator, process 1 is the emulator";
        if (const std::string why = refused_pid_namespace(); !why.empty())
            GTEST_SKIP() << why;
        launch_.wrapper = in_own_pid_namespace();
    }

    // The run that unshare(1) started; `pid` is unshare's process.
    static pid_t run_of(pid_t pid)
    {
        const std::optional<pid_t> run = child_of(pid);
        if (!run)
            throw std::runtime_error("unshare(1) has started no run");
        return *run;
    }

    // Starts a run that is process 1, as `pid`, on input from `producer`,
    // and sends it "1 2\n3". The run writes the first line and waits for
    // the rest of the second pair.
    void start_waiting(const Workdir& dir, Producer& producer, pid_t& pid) const;

    // Sends `signals` to a run that is process 1 while it waits for input,
    // which then comes. The run must end as if none had been sent.
    void expect_unmoved_by(const std::vector<int>& signals);

    Launch launch_;
};

void ProcessOne::start_waiting(const Workdir& dir, Producer& producer, pid_t& pid) const
{
    pid = dir.start(launch_);
    producer.open();
    producer.send("1 2\n3");
    ASSERT_TRUE(dir.soon_holds(pid, "solution.txt", "{ 1 , 2 },  \n"));
}

void ProcessOne::expect_unmoved_by(const std::vector<int>& signals)
{
    Workdir dir;
    Producer producer(dir);
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(start_waiting(dir, producer, pid));
    for (const int signal : signals)
        kill(run_of(pid), signal);
    producer.send(" 4\n");
    close_and_expect_completion(dir, producer, pid, "{ 1 , 2 },  \n{ 3 , 4 },  \n");
}

class BlockedSignalsToProcessOne : public ProcessOne,
                                   public ::testing::WithParamInterface<SignalCase> {};

// Each signal that the run blocks and handles, sent while it waits for
// input, ends it at once with status 128 + the signal's number.
TEST_P(BlockedSignalsToProcessOne, EndTheRunWhileItWaitsForInput)
{
    const int signal = GetParam().signal;
    // qemu-user maps its program's real-time signal n to the host's signal
    // n + 2, because the host C library keeps the first two.
    if (emulated_by_kernel() && signal > 62)
        GTEST_SKIP() << "qemu-user has no host signal for real-time signal " << signal;
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start(launch_);
    producer.open();
    producer.send("1 2\n3 4\n5");
    const std::string completed = "{ 1 , 2 },  \n{ 3 , 4 },  \n";
    ASSERT_TRUE(dir.soon_holds(pid, "solution.txt", completed));
    kill(run_of(pid), signal);
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 128 + signal) << "signal " << outcome.signal;
    EXPECT_EQ(dir.read("solution.txt"), completed);
}

// Every signal that the run blocks, except 32 and 33, which get no handler.
std::vector<SignalCase> blocked_except_32_and_33()
{
    std::vector<SignalCase> cases = {
        {"hup", SIGHUP},       {"int", SIGINT},   {"quit", SIGQUIT}, {"term", SIGTERM},
        {"usr1", SIGUSR1},     {"usr2", SIGUSR2}, {"alrm", SIGALRM}, {"vtalrm", SIGVTALRM},
        {"prof", SIGPROF},     {"io", SIGIO},     {"pwr", SIGPWR},   {"xcpu", SIGXCPU},
        {"stkflt", SIGSTKFLT}, {"pipe", SIGPIPE},
    };
    for (int signal = 34; signal <= 64; ++signal)
        cases.push_back({"real_time_" + std::to_string(signal), signal});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Every, BlockedSignalsToProcessOne,
                         ::testing::ValuesIn(blocked_except_32_and_33()), CaseName());

class TerminatingSignalsToProcessOne : public ProcessOne,
                                       public ::testing::WithParamInterface<SignalCase> {};

// A signal during a long run into a regular file ends it with status 128 +
// the signal's number, long before its end and after a complete line.
TEST_P(TerminatingSignalsToProcessOne, EndTheRunBetweenLines)
{
    const int signal = GetParam().signal;
    const int pairs = 1000000;
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(pairs));
    const pid_t pid = dir.start(launch_);
    ASSERT_TRUE(eventually(pid, [&] {
        std::error_code error;
        const auto size = std::filesystem::file_size(dir.path("solution.txt"), error);
        return !error && size > 0;
    })) << "the run wrote no line";
    kill(run_of(pid), signal);
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 128 + signal) << "signal " << outcome.signal;
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, "");
    const std::string solution = dir.read("solution.txt");
    const auto lines = std::count(solution.begin(), solution.end(), '\n');
    EXPECT_LT(lines, pairs) << "the run went on to the end";
    EXPECT_TRUE(solution == numbered_lines(static_cast<int>(lines)))
        << "solution.txt, of " << solution.size() << " bytes, is not " << lines
        << " complete pair lines";
}

// A signal that the parent ignored gets no handler, and stays ignored. One
// that it blocked stays blocked.
TEST_P(TerminatingSignalsToProcessOne, StayIgnoredOrBlockedAsTheParentLeftThem)
{
    // Under the kernel's emulator, unshare(1) runs under qemu-user too.
    // qemu-user sets a handler for every signal that could end its program,
    // even one that was ignored. An exec resets a handled signal to its
    // default action. So the run starts with no signal ignored.
    if (!emulated_by_kernel()) {
        launch_.ignored_signals = {GetParam().signal};
        expect_unmoved_by({GetParam().signal});
        // A fault that hangs every run costs one wait, not two.
        ASSERT_FALSE(HasFailure()) << "with the signal ignored";
        launch_.ignored_signals.clear();
    }
    launch_.blocked_signals = {GetParam().signal};
    expect_unmoved_by({GetParam().signal});
}

INSTANTIATE_TEST_SUITE_P(Terminating, TerminatingSignalsToProcessOne,
                         ::testing::Values(SignalCase{"term", SIGTERM}, SignalCase{"int", SIGINT},
                                           SignalCase{"hup", SIGHUP}),
                         CaseName());

// A signal whose default action is to do nothing gets no handler, so it
// does not end the run. Nor do 32 and 33, which get none either. Under the
// kernel's emulator, 32 or 33 stalls a run that is process 1, so they are
// left out there.
TEST_F(ProcessOne, SignalsThatEndNothingDoNotEndTheRun)
{
    std::vector<int> signals = {SIGCHLD, SIGURG, SIGWINCH, SIGCONT};
    if (!emulated_by_kernel())
        signals.insert(signals.end(), {32, 33});
    expect_unmoved_by(signals);
}

// The state of process `pid` as /proc shows it, such as 'T' for stopped;
// none once it has gone.
std::optional<char> state_of(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return std::nullopt;
    return text[close + 2];
}

// The kernel still lets SIGSTOP and SIGKILL from an ancestor PID namespace,
// such as the test's, act on process 1.
TEST_F(ProcessOne, StopAndKillFromOutsideItsNamespaceAct)
{
    Workdir dir;
    Producer producer(dir);
    pid_t pid = 0;
    ASSERT_NO_FATAL_FAILURE(start_waiting(dir, producer, pid));
    const pid_t run = run_of(pid);
    ASSERT_EQ(kill(run, SIGSTOP), 0);
    EXPECT_TRUE(eventually(pid, [&] { return state_of(run) == 'T'; }))
        << "state " << state_of(run).value_or('?');
    // The run still waits for the rest of its input, so only the signal can
    // end it. unshare(1) then ends by the same signal, or, as in Debian 12's
    // util-linux, with status 1.
    ASSERT_EQ(kill(run, SIGKILL), 0);
    const Outcome outcome = dir.wait(pid);
    EXPECT_TRUE(outcome.signal == SIGKILL || outcome.status == 1)
        << "status " << outcome.status << ", signal " << outcome.signal;
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

// In a run that is process 1, a standard output that is a pipe with no
// reader ends the run by SIGPIPE's handler at the banner, or at the text
// of --help, before any file is touched.
TEST_F(ProcessOne, PipeWithoutReaderEndsTheRunBeforeAnyFile)
{
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{}, std::vector<std::string>{"--help"}}) {
        Workdir dir;
        dir.write("connected_poles.txt", "1 2\n");
        const int out = pipe_without_reader();
        launch_.standard[1] = out;
        launch_.arguments = arguments;
        const Outcome outcome = dir.run(launch_);
        close(out);
        const std::string run = arguments.empty() ? "a run" : "--help";
        ASSERT_EQ(outcome.status, 128 + SIGPIPE) << run << ": " << outcome.err;
        ASSERT_FALSE(dir.exists("solution.txt")) << run;
    }
}

// A message that waits for a standard error that nobody reads is written
// with the signals unblocked, so that a signal still ends the run.
struct StalledCase {
    std::string name;
    std::string input;
    std::optional<rlim_t> file_size_limit;
    std::string solution; // once the message is due
};

class StalledStandardError : public ::testing::TestWithParam<StalledCase> {};

// The descriptor on which process `pid` waits in the system call `wanted`.
// None while it runs, or waits in another call.
std::optional<int> descriptor_waited_on(pid_t pid, long wanted)
{
    std::istringstream call(support::read_file("/proc/" + std::to_string(pid) + "/syscall"));
    // A running process shows "running" there, which is no number. A failed
    // extraction sets `number` to 0, which is the number of read on x86_64.
    // So the extraction itself must be checked.
    long number = -1;
    std::string fd;
    if (!(call >> number >> fd) || number != wanted)
        return std::nullopt;
    return std::stoi(fd, nullptr, 16);
}

// Waits until process `pid` is in the system call `wanted` (a read or a
// write) on `fd`, or on any descriptor when `fd` is empty. The process must
// then block no signal, since none was blocked when it started. If it
// blocks one, the test kills it, so as not to wait for a signal that the
// process keeps blocked. Under an emulator the signal mask is the
// emulator's, and is not looked at. Under the kernel's emulator, the system
// call numbers in /proc/PID/syscall are also the host's, not the program's.
void expect_nothing_blocked_in(pid_t pid, long wanted, std::optional<int> fd)
{
    if (under_build_emulator() || emulated_by_kernel())
        return;
    EXPECT_TRUE(eventually(pid, [&] {
        const std::optional<int> used = descriptor_waited_on(pid, wanted);
        return used && (!fd || *used == *fd);
    }));
    const std::uint64_t blocked_now = blocked_signals(pid);
    EXPECT_EQ(blocked_now, 0U) << "signals blocked while the "
                               << (wanted == SYS_read ? "read" : "write") << " waits: 0x"
                               << std::hex << blocked_now;
    if (blocked_now != 0)
        kill(pid, SIGKILL);
}

TEST_P(StalledStandardError, StillLetsASignalEndTheRun)
{
    const StalledCase& c = GetParam();
    Workdir dir;
    dir.write("connected_poles.txt", c.input);
    // Standard error is a full pipe that nobody reads.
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
    EXPECT_TRUE(dir.soon_holds(pid, "solution.txt", c.solution));
    expect_nothing_blocked_in(pid, SYS_write, STDERR_FILENO);
    kill(pid, SIGTERM);
    const Outcome outcome = dir.wait(pid);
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
INSTANTIATE_TEST_SUITE_P(Kinds, StalledStandardError, ::testing::ValuesIn(stalled_messages()),
                         CaseName());

// While it waits for a slow producer, a run writing into a regular file
// blocks no signal.
TEST(Signals, NoneBlockedWhileTheRunWaitsForInput)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    producer.send("1 2\n3");
    EXPECT_TRUE(dir.soon_holds(pid, "solution.txt", "{ 1 , 2 },  \n"));
    expect_nothing_blocked_in(pid, SYS_read, std::nullopt);
    producer.send(" 4\n");
    close_and_expect_completion(dir, producer, pid, "{ 1 , 2 },  \n{ 3 , 4 },  \n");
}

// A write into a FIFO whose reader has stopped reading waits for as long as
// the reader likes. An interrupt must still end it.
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
    EXPECT_TRUE(eventually(pid, [&] { return pending() > 60000; }));
    expect_nothing_blocked_in(pid, SYS_write, std::nullopt);
    kill(pid, SIGINT);
    const Outcome outcome = dir.wait(pid);
    close(reader);
    EXPECT_EQ(outcome.signal, SIGINT);
}

// SIGKILL cannot be blocked, but a run it kills still leaves every
// completed line.
TEST(Signals, KilledRunKeepsItsCompletedLines)
{
    expect_wait_ended_by(SIGKILL);
}

} // namespace
} // namespace tarnwick::testing
