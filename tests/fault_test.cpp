// Faults injected into the system calls of the built executable, where
// strace is present, and a file-size limit.

#include "run.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {
namespace {

constexpr std::string_view stale = "an earlier solution, longer than any output here\n";
constexpr std::string_view input = "1 2\n3 4\n5 6\n7 8\n9 10\n";
constexpr std::array<std::string_view, 5> lines = {
    "{ 1 , 2 },  \n", "{ 3 , 4 },  \n", "{ 5 , 6 },  \n", "{ 7 , 8 },  \n", "{ 9 , 10 },  \n"};

std::string first_lines(std::size_t count)
{
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += lines.at(i);
    return text;
}

// Runs tarnwick under strace, which makes the calls that `filter` picks on
// `path` fail as `tamper` says; the path exists beforehand.
Launch tampered(const std::string& path, const std::string& tamper)
{
    Launch launch;
    // In a sanitizer build: the leak checker cannot work under ptrace.
    launch.environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
    launch.wrapper = {TARNWICK_STRACE, "-o", "/dev/null", "--quiet=all", "-e", "inject=" + tamper};
    if (!path.empty()) {
        launch.wrapper.emplace_back("-P");
        launch.wrapper.push_back(path);
    }
    return launch;
}

class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::string(TARNWICK_STRACE).empty())
            GTEST_SKIP() << "strace is not installed";
        dir_.write("connected_poles.txt", input);
        dir_.write("solution.txt", stale);
    }

    Workdir dir_;
};

// The parameter is the 1-based line whose write fails.
class WriteFails : public Faults, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(WriteFails, KeepsTheLinesBeforeIt)
{
    const std::size_t line = GetParam();
    const Outcome outcome =
        dir_.run(tampered("solution.txt", "write:error=ENOSPC:when=" + std::to_string(line)));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: No space left on device\n");
    EXPECT_EQ(dir_.read("solution.txt"), first_lines(line - 1));
}

INSTANTIATE_TEST_SUITE_P(FirstMiddleLast, WriteFails, ::testing::Values(1U, 3U, 5U));

TEST_F(Faults, ShortWriteGoesOnWithTheRestOfTheLine)
{
    // strace skips the tampered call and reports 5 bytes written, so those
    // 5 bytes are missing from the file, and only those.
    const Outcome outcome = dir_.run(tampered("solution.txt", "write:retval=5:when=2"));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    std::string expected = first_lines(5);
    expected.erase(lines[0].size(), 5);
    EXPECT_EQ(dir_.read("solution.txt"), expected);
}

TEST_F(Faults, CloseOfTheOutputFails)
{
    const Outcome outcome = dir_.run(tampered("solution.txt", "close:error=EIO"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: Input/output error\n");
    EXPECT_EQ(dir_.read("solution.txt"), first_lines(5));
}

TEST_F(Faults, TruncationFailsSoNothingIsWritten)
{
    const Outcome outcome = dir_.run(tampered("solution.txt", "ftruncate:error=EIO"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: Input/output error\n");
    EXPECT_EQ(dir_.read("solution.txt"), stale);
}

TEST_F(Faults, InputCannotBeOpened)
{
    const Outcome outcome = dir_.run(tampered("connected_poles.txt", "openat:error=EACCES"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: connected_poles.txt: Permission denied\n");
    EXPECT_EQ(dir_.read("solution.txt"), "");
}

TEST_F(Faults, FirstReadFails)
{
    const Outcome outcome = dir_.run(tampered("connected_poles.txt", "read:error=EIO:when=1"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: connected_poles.txt: Input/output error\n");
    EXPECT_EQ(dir_.read("solution.txt"), "");
}

TEST_F(Faults, ReadFailsAfterTheFirstBlock)
{
    const Outcome outcome = dir_.run(tampered("connected_poles.txt", "read:error=EIO:when=2"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: connected_poles.txt: Input/output error\n");
    EXPECT_EQ(dir_.read("solution.txt"), first_lines(5));
}

TEST_F(Faults, BannerWriteFailsWithSigpipeIgnored)
{
    // The banner is the program's first write.
    Launch launch = tampered("", "write:error=EPIPE:when=1");
    launch.ignore_sigpipe = true;
    const Outcome outcome = dir_.run(launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "tarnwick: standard output: Broken pipe\n");
    EXPECT_EQ(dir_.read("solution.txt"), first_lines(5));
}

TEST(FileSizeLimit, CutsTheTornLineAndReportsIt)
{
    Workdir dir;
    dir.write("connected_poles.txt", input);
    Launch launch;
    // Three lines and 6 bytes of the fourth; standard output and error fit.
    launch.file_size_limit = 45;
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: File too large\n");
    EXPECT_EQ(dir.read("solution.txt"), first_lines(3));
}

} // namespace
} // namespace tarnwick::testing
