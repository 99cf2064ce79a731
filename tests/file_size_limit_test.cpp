// A limit on the size of a file: the partial line it leaves is cut off, and
// the failure is reported.

#include "case_name.hpp"
#include "pairs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

// Most runs here read numbered_input(5). Its lines take 13 bytes each, so
// the fourth takes bytes 39 to 51, and the limits fall in and around it.

struct FileSizeLimitCase {
    std::string name;
    rlim_t limit; // bytes
    int complete_lines;
};

class FileSizeLimitAroundALine : public ::testing::TestWithParam<FileSizeLimitCase> {};

// Where a coverage build's counts do not fit under the limit, the
// profiling runtime says so on standard error, which the limit binds too.
constexpr const char* counts_do_not_fit =
    "built for coverage: the counts do not fit under the limit";

// The limit as a user's shell sets it, with SIGXFSZ at its default action.
TEST_P(FileSizeLimitAroundALine, CutsTheTornLineAndReportsIt)
{
    if (coverage_build)
        GTEST_SKIP() << counts_do_not_fit;
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(5));
    Launch launch;
    launch.file_size_limit = GetParam().limit;
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: File too large\n");
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(GetParam().complete_lines));
}

// Standard output and error are files under the same limit. So each limit
// is at least what they take: the banner, and the message of 39 bytes.
std::vector<FileSizeLimitCase> limits()
{
    return {
        {"inside_the_fourth_line", 45, 3},
        {"after_the_third_line", 39, 3},
        {"one_byte_into_the_fourth_line", 40, 3},
        {"one_byte_short_of_the_fourth_line", 51, 3},
    };
}
INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimitAroundALine, ::testing::ValuesIn(limits()),
                         CaseName());

// The partial line is cut off before the message is written. Here standard
// error is a pipe with no reader, so writing the message ends the run by
// SIGPIPE.
TEST(FileSizeLimit, CutsTheTornLineBeforeTheMessage)
{
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(5));
    const int err = pipe_without_reader();
    Launch launch;
    launch.standard[2] = err;
    launch.file_size_limit = 45;
    const Outcome outcome = dir.run(launch);
    close(err);
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(3));
}

// The partial line under a limit, with a signal or a failure that strace
// injects.
class TornLine : public UnderStrace<> {};

// A signal raised at the write that cuts the fourth line short waits until the
// partial line is cut off, then ends the run before the message.
TEST_F(TornLine, SignalWaitsForTheCut)
{
    Workdir dir;
    dir.write("connected_poles.txt", numbered_input(5));
    dir.write("solution.txt", stale);
    Launch launch =
        injecting("solution.txt", "write:signal=" + std::to_string(SIGTERM) + ":when=4");
    launch.file_size_limit = 45;
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), numbered_lines(3));
}

// When the partial line cannot be cut off, that is said too.
TEST_F(TornLine, FailedCutIsReported)
{
    if (coverage_build)
        GTEST_SKIP() << counts_do_not_fit;
    Workdir dir;
    dir.write("connected_poles.txt", "100000 200000\n100001 200001\n100002 200002\n"
                                     "100003 200003\n100004 200004\n");
    dir.write("solution.txt", stale);
    // The first truncation empties the file; the second would cut it back.
    Launch launch = injecting("solution.txt", "ftruncate,?ftruncate64:error=EIO:when=2");
    // Four lines of 23 bytes and 8 of the fifth; both messages fit.
    launch.file_size_limit = 100;
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: File too large\n"
                           "tarnwick: solution.txt: Input/output error\n");
    EXPECT_EQ(dir.read("solution.txt"), "{ 100000 , 200000 },  \n{ 100001 , 200001 },  \n"
                                        "{ 100002 , 200002 },  \n{ 100003 , 200003 },  \n"
                                        "{ 100004");
}

} // namespace
} // namespace tarnwick::testing
