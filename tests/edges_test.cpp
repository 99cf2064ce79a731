// End-to-end tests at the edges a real system reaches: closed standard
// descriptors, signals, two runs at once, files over 2 GiB.

#include "case_name.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The input "i i+1" a line, and the pair lines of its first `count` pairs.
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
    launch.closed = closed;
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
    EXPECT_EQ(second.err, "tarnwick: solution.txt: being written by another run; "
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

} // namespace
} // namespace tarnwick::testing
