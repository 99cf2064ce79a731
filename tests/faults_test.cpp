// Faults that strace injects into the system calls of a run are reported,
// and leave only complete lines.

#include "case_name.hpp"
#include "pairs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {
namespace {

// Most runs here read numbered_input(5): five pairs, one on each line.

struct FaultCase {
    std::string name;
    std::string path; // the file whose calls strace injects into; empty for any
    std::string injection; // strace's inject expression
    int status;
    std::string err;
    std::string solution;
};

void PrintTo(const FaultCase& c, std::ostream* out)
{
    *out << c.name << " (" << c.injection << ')';
}

class InjectedFaults : public UnderStrace<::testing::TestWithParam<FaultCase>> {};

TEST_P(InjectedFaults, AreReportedAndLeaveOnlyCompleteLines)
{
    const FaultCase& c = GetParam();
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(5));
    dir.write("solution.txt", stale);
    const Outcome outcome = dir.run(injecting(c.path, c.injection));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(dir.read("solution.txt"), c.solution);
}

constexpr std::string_view no_space = "tarnwick: solution.txt: No space left on device\n";
constexpr std::string_view output_error = "tarnwick: solution.txt: Input/output error\n";
constexpr std::string_view input_error = "tarnwick: connected_poles.txt: Input/output error\n";

// A short write is resumed with the rest of the line. strace skips a call
// whose result it sets, so the 5 bytes that it says were written never
// reach the file. The line that lacks just those 5 bytes is strace's
// doing, not the run's.
std::string short_by_five_in_second_line()
{
    std::string text = numbered_lines(5);
    text.erase(numbered_lines(1).size(), 5);
    return text;
}

std::vector<FaultCase> faults()
{
    return {
        {"first_line_write", "solution.txt", "write:error=ENOSPC:when=1", 2, std::string(no_space),
         ""},
        {"middle_line_write", "solution.txt", "write:error=ENOSPC:when=3", 2, std::string(no_space),
         numbered_lines(2)},
        {"last_line_write", "solution.txt", "write:error=ENOSPC:when=5", 2, std::string(no_space),
         numbered_lines(4)},
        {"short_write_resumed_but_torn_by_strace", "solution.txt", "write:retval=5:when=2", 0, "",
         short_by_five_in_second_line()},
        {"no_progress", "solution.txt", "write:retval=0", 2, std::string(no_space), ""},
        {"no_progress_from_the_third_line", "solution.txt", "write:retval=0:when=3+", 2,
         std::string(no_space), numbered_lines(2)},
        // Once a write makes no progress, the next is not tried.
        {"no_progress_once", "solution.txt", "write:retval=0:when=3", 2, std::string(no_space),
         numbered_lines(2)},
        {"output_close", "solution.txt", "close:error=EIO", 2, std::string(output_error),
         numbered_lines(5)},
        {"truncation", "solution.txt", "ftruncate,?ftruncate64:error=EIO", 2,
         std::string(output_error), std::string(stale)},
        {"output_fstat_and_close", "solution.txt",
         "?fstat,?newfstatat,?fstat64,?fstatat64,?statx,close:error=EIO", 2,
         std::string(output_error) + std::string(output_error), std::string(stale)},
        {"input_open", "connected_poles.txt", "openat:error=EACCES", 2,
         "tarnwick: connected_poles.txt: Permission denied\n", ""},
        {"first_read", "connected_poles.txt", "read:error=EIO:when=1", 2, std::string(input_error),
         ""},
        {"read_after_first_block", "connected_poles.txt", "read:error=EIO:when=2", 2,
         std::string(input_error), numbered_lines(5)},
        // The C library knows no text for it.
        {"unknown_error", "solution.txt", "write:error=4095:when=3", 2,
         "tarnwick: solution.txt: Unknown error 4095\n", numbered_lines(2)},
        {"interrupted_read_before_the_end", "connected_poles.txt", "read:error=EINTR:when=2", 0, "",
         numbered_lines(5)},
        // The read that retries an interrupted one succeeds with errno still
        // EINTR, and keeps what it read.
        {"interrupted_first_read", "connected_poles.txt", "read:error=EINTR:when=1", 0, "",
         numbered_lines(5)},
        // EPERM comes before EINTR in errno's order, EIO and ENOSPC after it.
        // Only EINTR is tried again.
        {"read_not_permitted", "connected_poles.txt", "read:error=EPERM:when=1", 2,
         "tarnwick: connected_poles.txt: Operation not permitted\n", ""},
        {"write_not_permitted", "solution.txt", "write:error=EPERM:when=3", 2,
         "tarnwick: solution.txt: Operation not permitted\n", numbered_lines(2)},
        {"interrupted_write", "solution.txt", "write:error=EINTR:when=2", 0, "", numbered_lines(5)},
        {"input_close", "connected_poles.txt", "close:error=EIO", 2, std::string(input_error),
         numbered_lines(5)}};
}
INSTANTIATE_TEST_SUITE_P(Strace, InjectedFaults, ::testing::ValuesIn(faults()), CaseName());

class Faults : public UnderStrace<> {};

// When both files fail to close, each is reported, the input first.
TEST_F(Faults, BothClosesAreReported)
{
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(5));
    dir.write("solution.txt", stale);
    const Outcome outcome = dir.run(injecting(
        std::vector<std::string>{"connected_poles.txt", "solution.txt"}, {"close:error=EIO"}));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, std::string(input_error) + std::string(output_error));
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(5));
}

// A write that wrote nothing of its line leaves nothing to cut back, so the
// run tries no truncation, which here would fail.
TEST_F(Faults, NothingWrittenIsNotCutBack)
{
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(5));
    dir.write("solution.txt", stale);
    // The first truncation empties the file; the second would cut it back.
    const Outcome outcome = dir.run(
        injecting(std::vector<std::string>{"solution.txt"},
                  {"write:error=ENOSPC:when=3", "ftruncate,?ftruncate64:error=EIO:when=2"}));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, no_space);
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(2));
}

// A read error is not the end of the input. So the last pair, whose second
// number the failed read might have continued, is not written.
TEST_F(Faults, ReadFailureIsNotTheEndOfTheInput)
{
    Workdir dir;
    dir.write("connected_poles.txt", "0 1\n1 2");
    dir.write("solution.txt", stale);
    const Outcome outcome = dir.run(injecting("connected_poles.txt", "read:error=EIO:when=2"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, input_error);
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(1));
}

// To quote the token that stops reading, the run reads the rest of it, and
// that read can fail. The read error is then reported after the token,
// because the token came first in the input.
TEST_F(Faults, ReadErrorAfterABadTokenIsReportedAfterIt)
{
    Workdir dir;
    dir.write("solution.txt", stale);
    Producer producer(dir);
    // The first read takes all that was sent; the second, for the rest of
    // the token, fails.
    const pid_t pid = dir.start(injecting("connected_poles.txt", "read:error=EIO:when=2"));
    producer.open();
    producer.send("0 1 x");
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: connected_poles.txt:1:5: expected an integer, found "
                           "\"x\"; 1 pair written\n" +
                               std::string(input_error));
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(1));
}

// Every pair that lies wholly in the bytes read before a read error is
// written, whatever size the reads had. Here the first read returns as much
// as the kernel gives, and the second read fails.
TEST_F(Faults, ReadErrorKeepsEveryPairReadBeforeIt)
{
    Workdir dir;
    const std::string pairs = numbered_input(20000);
    dir.write("connected_poles.txt", pairs);
    const std::filesystem::path log = dir.path("../reads");
    const Outcome outcome =
        dir.run(traced(log, "read", "read:error=EIO:when=2", "connected_poles.txt"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, input_error);
    // As in: read(3, "0 1\n1 2\n"..., 65536) = 65536
    const std::string calls = support::read_file(log);
    const auto result = calls.find(" = ");
    ASSERT_NE(result, std::string::npos) << calls;
    const std::size_t read = std::stoul(calls.substr(result + 3));
    ASSERT_LT(read, pairs.size()) << "the first read took the whole input";
    // A pair is whole once the line feed that ends it has been read.
    const auto whole =
        std::count(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(read), '\n');
    const std::string expected = numbered_lines(static_cast<int>(whole));
    const std::string solution = dir.read("solution.txt");
    EXPECT_TRUE(solution == expected)
        << "solution.txt holds " << std::count(solution.begin(), solution.end(), '\n') << " lines; "
        << whole << " pairs were read whole in the first " << read << " bytes";
}

// errno keeps the EINTR of the first line's write while later calls
// succeed. Each read that follows still keeps its block, however many
// blocks the input takes.
TEST_F(Faults, InterruptedWriteCostsNoLaterBlock)
{
    Workdir dir;
    const int pairs = 15000;
    const std::string input = numbered_input(pairs);
    ASSERT_GT(input.size(), std::size_t{2} * 64 * 1024) << "the input fits in two reads";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    const Outcome outcome = dir.run(injecting("solution.txt", "write:error=EINTR:when=1"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    const std::string solution = dir.read("solution.txt");
    EXPECT_TRUE(solution == numbered_lines(pairs))
        << "solution.txt holds " << std::count(solution.begin(), solution.end(), '\n') << " of "
        << pairs << " lines";
}

// A device cannot be cut back: after a short write and then a failure, only
// the failure is reported.
TEST_F(Faults, ShortWriteToADeviceThenAFailureIsReportedOnce)
{
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(5));
    std::filesystem::create_symlink("/dev/full", dir.path("solution.txt"));
    // strace says 5 bytes of the first line went; the rest meets the full
    // device.
    const Outcome outcome = dir.run(injecting("solution.txt", "write:retval=5:when=1"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, no_space);
}

} // namespace
} // namespace tarnwick::testing
