// Standard input, output and error. No data file gets the number of a
// standard descriptor that was closed at the start. A run closes none of
// them, however it ends. A standard output that cannot take its text fails
// the run. A limit on open files fails the open of a data file.

#include "case_name.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Which of standard input, output and error a run starts with closed.
struct ClosedCase {
    std::string name;
    std::array<bool, 3> closed; // standard input, output and error
};

// Starts the run with each standard descriptor that `closed` marks already
// closed.
void close_standard(Launch& launch, const std::array<bool, 3>& closed)
{
    for (std::size_t i = 0; i < closed.size(); ++i) {
        if (closed.at(i))
            launch.standard.at(i) = -1;
    }
}

class ClosedDescriptors : public ::testing::TestWithParam<ClosedCase> {};

// No data file takes the number of a closed standard descriptor. Otherwise
// a message could land in solution.txt, or the banner in a data file.
TEST_P(ClosedDescriptors, TakeNoDataFile)
{
    const std::array<bool, 3>& closed = GetParam().closed;
    Workdir dir;
    const std::string input = "1 2\n3 4\n5 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    Launch launch;
    close_standard(launch, closed);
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
                      "2 pairs written\n");
    }
}

// What descriptor `fd` of process `pid` leads to, and its access mode.
std::pair<fs::path, int> descriptor_of(pid_t pid, int fd)
{
    const fs::path process = "/proc/" + std::to_string(pid);
    const std::string info = support::read_file(process / "fdinfo" / std::to_string(fd));
    const auto flags = info.find("flags:");
    if (flags == std::string::npos)
        return {"", -1};
    std::error_code ignored;
    return {fs::read_symlink(process / "fd" / std::to_string(fd), ignored),
            std::stoi(info.substr(flags + 6), nullptr, 8) & O_ACCMODE};
}

// A closed standard descriptor is opened on /dev/null the other way round:
// standard input for writing, standard output and error for reading. So a
// read of standard input or a write to standard output still fails, as it
// did when it was closed.
TEST_P(ClosedDescriptors, AreTheNullDeviceTheOtherWayRound)
{
    const std::array<bool, 3>& closed = GetParam().closed;
    Workdir dir;
    Producer producer(dir);
    Launch launch;
    close_standard(launch, closed);
    const pid_t pid = dir.start(launch);
    producer.open();
    // The run now has the FIFO open, and waits for its input.
    for (int fd = 0; fd < 3; ++fd) {
        if (!closed.at(static_cast<std::size_t>(fd)))
            continue;
        const auto [path, mode] = descriptor_of(pid, fd);
        EXPECT_EQ(path, "/dev/null") << "descriptor " << fd;
        EXPECT_EQ(mode, fd == STDIN_FILENO ? O_WRONLY : O_RDONLY) << "descriptor " << fd;
    }
    producer.send("1 2\n");
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, closed[1] ? 2 : 0);
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

class ClosedDescriptorsWithoutANullDevice
    : public UnderStrace<::testing::TestWithParam<ClosedCase>> {};

// Without /dev/null, as in a small container, the run stops before the
// banner. Where standard error is open, it says which descriptor was closed.
TEST_P(ClosedDescriptorsWithoutANullDevice, StopTheRun)
{
    const std::array<bool, 3>& closed = GetParam().closed;
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    Launch launch = injecting("/dev/null", "open,openat:error=ENOENT");
    close_standard(launch, closed);
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    const std::string first_closed = closed[0] ? "standard input" : "standard output";
    EXPECT_EQ(outcome.err, closed[2] ? ""
                                     : "tarnwick: " + first_closed +
                                           " is closed and /dev/null cannot be opened: "
                                           "No such file or directory\n");
    EXPECT_EQ(dir.read("solution.txt"), stale);
}

class HelpWithoutANullDevice : public UnderStrace<> {};

// A lone --help or --version needs only standard output. Without /dev/null
// it still prints its text, whichever other descriptors are closed.
TEST_F(HelpWithoutANullDevice, PrintsItsText)
{
    const std::vector<std::array<bool, 3>> with_output_open = {
        {true, false, false}, {false, false, true}, {true, false, true}};
    for (const std::array<bool, 3>& closed : with_output_open) {
        for (const std::string argument : {"--help", "--version"}) {
            Workdir dir;
            Launch launch = injecting("/dev/null", "open,openat:error=ENOENT");
            close_standard(launch, closed);
            launch.arguments = {argument};
            const Outcome outcome = dir.run(launch);
            const std::string run = argument + (closed[0] ? ", input closed" : "") +
                                    (closed[2] ? ", error closed" : "");
            ASSERT_EQ(outcome.status, 0) << run << ": " << outcome.err;
            ASSERT_TRUE(outcome.out.starts_with(
                argument == "--help" ? "Usage: tarnwick\n" : "tarnwick " TARNWICK_VERSION "\n"))
                << run << ": " << outcome.out;
            ASSERT_FALSE(dir.exists("solution.txt")) << run;
        }
    }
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
INSTANTIATE_TEST_SUITE_P(Standard, ClosedDescriptorsWithoutANullDevice,
                         ::testing::ValuesIn(closed_sets()), CaseName());

// The descriptor that a line of a strace log shows a file opened on, as
// in: openat(AT_FDCWD, "solution.txt", O_WRONLY|O_CREAT, 0666) = 4
std::optional<long> opened_by(const std::string& line)
{
    const auto result = line.rfind(" = ");
    if ((!line.starts_with("open(") && !line.starts_with("openat(")) || result == std::string::npos)
        return std::nullopt;
    const long fd = std::strtol(line.c_str() + result + 3, nullptr, 10);
    if (fd < 0)
        return std::nullopt;
    return fd;
}

// The descriptors that a strace log shows closed though the process never
// opened them, as "fd N" each, or an empty string.
std::string closed_unopened(const std::string& calls)
{
    std::set<int> open_now;
    std::string foreign;
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
        if (const std::optional<long> fd = opened_by(line)) {
            open_now.insert(static_cast<int>(*fd));
        } else if (line.starts_with("close(")) {
            const auto closed = static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 10));
            if (open_now.erase(closed) == 0)
                foreign += " fd " + std::to_string(closed);
        }
    }
    return foreign;
}

// Whether a strace log shows a file opened.
bool opens_a_file(const std::string& calls)
{
    std::istringstream lines(calls);
    for (std::string line; std::getline(lines, line);) {
        if (opened_by(line))
            return true;
    }
    return false;
}

class Descriptors : public UnderStrace<> {};

// The number of the fcntl call that takes the run's lock, counted among a
// traced run's fcntl calls (fcntl64 on a 32-bit system). Other calls of
// fcntl, such as those that look at the standard descriptors, come first.
// An injection with that number fails the lock and no other call.
int lock_call_number()
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    const fs::path log = dir.path("../calls");
    const Outcome outcome = dir.run(traced(log, "fcntl,?fcntl64"));
    EXPECT_EQ(outcome.status, 0) << "ended by signal " << outcome.signal;
    std::istringstream calls(support::read_file(log));
    int number = 0;
    for (std::string line; std::getline(calls, line);) {
        if (!line.starts_with("fcntl"))
            continue;
        ++number;
        if (line.find("F_OFD_SETLK,") != std::string::npos)
            return number;
    }
    ADD_FAILURE() << "no fcntl call took the lock:\n" << support::read_file(log);
    return 0;
}

// A run closes no descriptor but those it opened, whichever way it ends:
// never standard input, output or error.
TEST_F(Descriptors, OnlyItsOwnAreClosed)
{
    if (under_build_emulator())
        GTEST_SKIP() << "strace would see the emulator's descriptors";
    struct Way {
        std::string name;
        std::string input; // none if empty
        std::string injection; // strace's inject expression, if any
        void (*prepare)(const Workdir&);
        std::string err = {}; // what the run says, where that shows the way was taken
    };
    const int lock_call = lock_call_number();
    ASSERT_GT(lock_call, 0);
    const std::vector<Way> ways = {
        {"transcribed", "1 2\n", "", [](const Workdir&) {}},
        {"malformed", "1 x\n", "", [](const Workdir&) {}},
        {"input_missing", "", "", [](const Workdir&) {}},
        // The input can be neither opened nor examined, so neither file is
        // touched.
        {"input_a_loop_of_links", "", "",
         [](const Workdir& dir) {
             fs::create_symlink("connected_poles.txt", dir.path("connected_poles.txt"));
         }},
        {"output_a_directory", "1 2\n", "",
         [](const Workdir& dir) { fs::create_directory(dir.path("solution.txt")); }},
        {"output_the_input", "1 2\n", "",
         [](const Workdir& dir) {
             fs::create_symlink("connected_poles.txt", dir.path("solution.txt"));
         }},
        {"lock_failed", "1 2\n", "fcntl,?fcntl64:error=EIO:when=" + std::to_string(lock_call),
         [](const Workdir&) {}, "tarnwick: solution.txt: Input/output error\n"},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        Workdir dir;
        if (!way.input.empty())
            dir.write("connected_poles.txt", way.input);
        way.prepare(dir);
        const fs::path log = dir.path("../calls");
        // strace injects only into calls that it traces.
        const Outcome outcome =
            dir.run(traced(log, "open,openat,close,fcntl,?fcntl64", way.injection));
        ASSERT_NE(outcome.status, -1) << "ended by signal " << outcome.signal;
        if (!way.err.empty()) {
            ASSERT_EQ(outcome.err, way.err);
        }
        const std::string calls = support::read_file(log);
        // Where the log shows a file opened but no close, close is not
        // traced, and the check after it would prove nothing. A static
        // program that opens nothing closes nothing.
        if (opens_a_file(calls)) {
            ASSERT_NE(calls.find("close("), std::string::npos) << calls;
        }
        ASSERT_EQ(closed_unopened(calls), "") << "closed without being opened";
    }
}

// What keeps standard output from taking the text written to it.
enum class Broken : std::uint8_t {
    closed,
    full_device,
    pipe_without_reader,
    sigpipe_ignored, // a pipe without a reader, and SIGPIPE ignored
    file_size_limit, // of 0, which binds standard error too
    failed_write, // strace fails the first write, and SIGPIPE is ignored
};

// A standard output that cannot take the usage, the version or the banner.
struct BrokenCase {
    std::string name;
    std::string argument; // --help or --version; empty for an ordinary run
    Broken broken;
    int status;
    int signal;
    std::string err;
    std::string solution; // once the run has ended
};

class BrokenStandardOutput : public ::testing::TestWithParam<BrokenCase> {
protected:
    void SetUp() override
    {
        if (GetParam().broken == Broken::failed_write)
            skip_without_strace();
    }
};

// The input of an ordinary run. --help and --version are asked with none,
// and must not make one.
constexpr std::string_view ordinary_input = "1 2\n";

TEST_P(BrokenStandardOutput, FailsTheRun)
{
    const BrokenCase& c = GetParam();
    Workdir dir;
    dir.write("solution.txt", stale);
    // The first write is the text on standard output.
    Launch launch =
        c.broken == Broken::failed_write ? injecting("", "write:error=EPIPE:when=1") : Launch();
    if (c.argument.empty())
        dir.write("connected_poles.txt", ordinary_input);
    else
        launch.arguments = {c.argument};
    int out = -1;
    switch (c.broken) {
    case Broken::closed:
        launch.standard[1] = -1;
        break;
    case Broken::full_device:
        out = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out, 0);
        break;
    case Broken::sigpipe_ignored:
        launch.ignored_signals = {SIGPIPE};
        [[fallthrough]];
    case Broken::pipe_without_reader:
        out = pipe_without_reader();
        break;
    case Broken::file_size_limit:
        launch.file_size_limit = 0;
        break;
    case Broken::failed_write:
        launch.ignored_signals = {SIGPIPE};
        break;
    }
    if (out >= 0)
        launch.standard[1] = out;
    const Outcome outcome = dir.run(launch);
    if (out >= 0)
        close(out);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.signal, c.signal);
    EXPECT_EQ(outcome.err, c.err);
    // Where standard output is the run's log, the failed write left it empty.
    if (!launch.standard[1]) {
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(dir.read("solution.txt"), c.solution);
    if (c.argument.empty()) {
        EXPECT_EQ(dir.read("connected_poles.txt"), ordinary_input);
    } else {
        EXPECT_FALSE(dir.exists("connected_poles.txt"));
    }
}

std::vector<BrokenCase> broken_outputs()
{
    const std::string broken_pipe = "tarnwick: standard output: Broken pipe\n";
    const std::string untouched(stale);
    std::vector<BrokenCase> cases;
    // --help and --version touch no file.
    for (const std::string option : {"help", "version"}) {
        const std::string argument = "--" + option;
        cases.push_back({option + "_closed", argument, Broken::closed, 2, 0,
                         "tarnwick: standard output: Bad file descriptor\n", untouched});
        cases.push_back({option + "_full_device", argument, Broken::full_device, 2, 0,
                         "tarnwick: standard output: No space left on device\n", untouched});
        cases.push_back({option + "_pipe_without_reader", argument, Broken::pipe_without_reader, -1,
                         SIGPIPE, "", untouched});
        cases.push_back({option + "_pipe_without_reader_sigpipe_ignored", argument,
                         Broken::sigpipe_ignored, 2, 0, broken_pipe, untouched});
        // Standard error is a file under the same limit: the message is lost,
        // the status is not.
        cases.push_back(
            {option + "_file_size_limit", argument, Broken::file_size_limit, 2, 0, "", untouched});
    }
    // An ordinary run writes the banner first. A pipe with no reader ends it
    // by the default SIGPIPE before either file is touched; a failed write
    // is reported, and the run goes on.
    cases.push_back({"banner_pipe_without_reader", "", Broken::pipe_without_reader, -1, SIGPIPE, "",
                     untouched});
    cases.push_back({"banner_pipe_without_reader_sigpipe_ignored", "", Broken::sigpipe_ignored, 2,
                     0, broken_pipe, "{ 1 , 2 },  \n"});
    cases.push_back(
        {"banner_write_failed", "", Broken::failed_write, 2, 0, broken_pipe, "{ 1 , 2 },  \n"});
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Texts, BrokenStandardOutput, ::testing::ValuesIn(broken_outputs()),
                         CaseName());

// The lowest descriptor that a run started now finds free: one that this
// process has not open, or has open with close-on-exec. A parent such as
// ctest may pass on descriptors of its own, as ctest does its log.
int lowest_free_after_exec()
{
    for (int fd = 3;; ++fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC) != 0)
            return fd;
    }
}

// A limit on open files that leaves room for the input alone. The output's
// open fails, is reported, and leaves an existing solution.txt as it was.
// The input is still read.
TEST(OpenFilesLimit, FailsTheOutputOpenAndLeavesItAlone)
{
    if (under_build_emulator())
        GTEST_SKIP() << "the limit would be the emulator's";
    if (address_sanitizer)
        GTEST_SKIP() << "built for AddressSanitizer, whose leak check needs descriptors at exit";
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n3 x\n");
    dir.write("solution.txt", stale);
    Launch launch;
    launch.open_files_limit = static_cast<rlim_t>(lowest_free_after_exec() + 1);
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: Too many open files\n"
                           "tarnwick: connected_poles.txt:2:3: expected an integer, found \"x\"; "
                           "0 pairs written\n");
    EXPECT_EQ(dir.read("solution.txt"), stale);
}

// With both on one terminal or pipe, as after 2>&1, the banner comes
// before any message.
TEST(StandardOutput, BannerComesBeforeAnyMessage)
{
    Workdir dir;
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    Launch launch;
    launch.standard[1] = ends[1];
    launch.standard[2] = ends[1];
    const Outcome outcome = dir.run(launch);
    close(ends[1]);
    std::string both(4096, '\0');
    const ssize_t n = read(ends[0], both.data(), both.size());
    close(ends[0]);
    both.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(both,
              std::string(banner) + "tarnwick: connected_poles.txt: No such file or directory\n");
}

} // namespace
} // namespace tarnwick::testing
