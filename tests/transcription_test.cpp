// Inputs become pair lines. An input from a FIFO becomes lines as it comes.
// The environment, standard input and most arguments are ignored.

#include "case_name.hpp"
#include "pairs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

// An input, and what a run makes of it.
struct InputCase {
    std::string name;
    std::string input;
    std::string solution;
    int status;
    std::string err;
};

class Transcribes : public ::testing::TestWithParam<InputCase> {};

TEST_P(Transcribes, InputToSolution)
{
    const InputCase& c = GetParam();
    Workdir dir;
    dir.write("connected_poles.txt", c.input);
    dir.write("solution.txt", stale);
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(dir.read("solution.txt"), c.solution);
    EXPECT_EQ(dir.read("connected_poles.txt"), c.input);
}

std::vector<InputCase> inputs()
{
    return {
        {"two_lines", "1 2\n3 4\n", "{ 1 , 2 },  \n{ 3 , 4 },  \n", 0, ""},
        {"empty", "", "", 0, ""},
        {"white_space_only", " \n\t\r\n", "", 0, ""},
        {"crlf_and_no_final_line_feed", "1 2\r\n-5 +007", "{ 1 , 2 },  \n{ -5 , 7 },  \n", 0, ""},
        {"extremes", "-2147483648 2147483647\n", "{ -2147483648 , 2147483647 },  \n", 0, ""},
        {"not_an_integer", "1 2\n3 x7\n", "{ 1 , 2 },  \n", 1,
         "tarnwick: connected_poles.txt:2:3: expected an integer, found \"x7\"; 1 pair written\n"},
        {"out_of_range", "2147483648\n", "", 1,
         "tarnwick: connected_poles.txt:1:1: 2147483648 is outside the int range; 0 pairs "
         "written\n"},
        {"no_partner", "1 2 3", "{ 1 , 2 },  \n", 1,
         "tarnwick: connected_poles.txt:1:5: 3 has no partner; 1 pair written\n"},
        {"second_number_fails", "1 2 3 -x 5\n", "{ 1 , 2 },  \n", 1,
         "tarnwick: connected_poles.txt:1:7: expected an integer, found \"-x\"; 1 pair written\n"},
        {"byte_order_mark", std::string("\xEF\xBB\xBF") + "1 2\n", "", 1,
         "tarnwick: connected_poles.txt:1:1: expected an integer, found \"\\xEF\\xBB\\xBF1\" "
         "(a UTF-8 byte-order mark); 0 pairs written\n"},
        {"control_bytes", "1 2 \x1B]0;title\x07\n", "{ 1 , 2 },  \n", 1,
         "tarnwick: connected_poles.txt:1:5: expected an integer, found \"\\x1B]0;title\\x07\"; "
         "1 pair written\n"}};
}
INSTANTIATE_TEST_SUITE_P(Inputs, Transcribes, ::testing::ValuesIn(inputs()), CaseName());

// What one more pair costs a run: the one write of its line, and now and
// then another call. Every 256 lines, two calls let held signals through
// and hold them again, and each new block takes a read. So a line costs one
// system call, as the manual page says.
class SystemCalls : public UnderStrace<> {
protected:
    struct Count {
        long writes = 0;
        long others = 0;
    };

    static Count calls_of_a_run(int pairs)
    {
        Workdir dir;
        dir.write("connected_poles.txt", numbered_input(pairs));
        const std::filesystem::path log = dir.path("../calls");
        const Outcome outcome = dir.run(traced(log, "all"));
        EXPECT_EQ(outcome.status, 0) << pairs << " pairs";
        Count count;
        std::istringstream calls(support::read_file(log));
        for (std::string line; std::getline(calls, line);) {
            if (line.starts_with("+++") || line.starts_with("---"))
                continue;
            ++(line.starts_with("write(") ? count.writes : count.others);
        }
        return count;
    }
};

TEST_F(SystemCalls, EachLineCostsOneWriteAndLittleElse)
{
    if (under_build_emulator())
        GTEST_SKIP() << "strace would count the emulator's calls";
    constexpr int pairs = 2560;
    const Count none = calls_of_a_run(0);
    const Count many = calls_of_a_run(pairs);
    EXPECT_EQ(many.writes - none.writes, pairs) << "writes for " << pairs << " lines";
    EXPECT_LE(many.others - none.others, 2 * pairs / 256 + 8)
        << "other calls for " << pairs << " lines";
}

// A run takes nothing from its locale, the rest of its environment, its
// standard input, or arguments other than a lone --help or --version.
// Standard input is a pipe that holds pairs, which a run that read them
// would write, and which are still in the pipe after the run.
TEST(Ignores, ArgumentsEnvironmentAndStandardInput)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    const std::string unread = "5 6\n7 8\n";
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(write(ends[1], unread.data(), unread.size()), static_cast<ssize_t>(unread.size()));
    close(ends[1]);
    Launch launch;
    launch.arguments = {"--help", "-o", "other.txt", "connected_poles.txt"};
    launch.environment = {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8", "POSIXLY_CORRECT=1",
                          "PATH=/nonexistent"};
    launch.standard[0] = ends[0];
    const Outcome outcome = dir.run(launch);
    std::string left(unread.size() + 1, '\0');
    const ssize_t got = read(ends[0], left.data(), left.size());
    close(ends[0]);
    left.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
    EXPECT_FALSE(dir.exists("other.txt"));
    EXPECT_EQ(left, unread) << "what the run left in its standard input";
}

// Each pair line is written as soon as its pair has come, while the producer
// still holds the FIFO open.
TEST(FifoInput, EachLineAppearsWhileTheProducerHoldsItOpen)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    producer.send("1 2\n");
    EXPECT_TRUE(dir.soon_holds(pid, "solution.txt", "{ 1 , 2 },  \n"));
    producer.send("3 ");
    producer.send("4\n5 6");
    EXPECT_TRUE(dir.soon_holds(pid, "solution.txt", "{ 1 , 2 },  \n{ 3 , 4 },  \n"));
    close_and_expect_completion(dir, producer, pid, "{ 1 , 2 },  \n{ 3 , 4 },  \n{ 5 , 6 },  \n");
}

// The banner does not wait for a producer to open the FIFO.
TEST(FifoInput, BannerComesBeforeTheProducer)
{
    Workdir dir;
    Producer producer(dir);
    const int out = support::open_file(dir.path("banner"), O_WRONLY | O_CREAT);
    Launch launch;
    launch.standard[1] = out;
    const pid_t pid = dir.start(launch);
    close(out);
    ASSERT_TRUE(dir.soon_holds(pid, "banner", banner)) << "before the producer opened the FIFO";
    producer.open();
    producer.send("1 2\n");
    close_and_expect_completion(dir, producer, pid, "{ 1 , 2 },  \n");
}

// Reading stops at the token that cannot be read. It reads no block after
// the one that holds the last byte its message quotes. So a producer that then
// stalls, or sends white space for ever, does not hold the run up.
struct BadTokenCase {
    std::string name;
    std::string token;
    std::string err;
};

// Sends `first`, and then `flood` again and again until the run has ended,
// or nothing more where `flood` is empty. The run must end while the
// producer still holds the FIFO open, with status 1, the message `err` and
// the one pair line before the token.
void expect_end_though_fed(const std::string& first, const std::string& flood,
                           const std::string& err)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    producer.send(first);
    std::atomic<bool> stop = false;
    std::thread feed([&] {
        // With SIGPIPE blocked, a write after the run has gone fails, and
        // does not end the test.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        try {
            while (!flood.empty() && !stop)
                producer.send(flood);
        } catch (const std::system_error&) {
        }
    });
    const Outcome outcome = dir.wait(pid);
    stop = true;
    feed.join();
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, err);
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

class FifoInputAfterABadToken : public ::testing::TestWithParam<BadTokenCase> {};

TEST_P(FifoInputAfterABadToken, EndsTheRunThoughTheProducerStalls)
{
    expect_end_though_fed("1 2 " + GetParam().token + "\n", "", GetParam().err);
}

TEST_P(FifoInputAfterABadToken, EndsTheRunThoughWhiteSpaceNeverEnds)
{
    expect_end_though_fed("1 2 " + GetParam().token + "\n", std::string(4096, ' ') + "\n\t",
                          GetParam().err);
}

// A number that is already out of range is read only as far as its message
// shows it, so digits that never end do not hold the run up either.
TEST(FifoInput, EndlessDigitsOutOfRangeEndTheRun)
{
    expect_end_though_fed("1 2 ", std::string(4096, '9'),
                          "tarnwick: connected_poles.txt:1:5: " + std::string(24, '9') +
                              "... is outside the int range; 1 pair written\n");
}

std::vector<BadTokenCase> bad_tokens()
{
    const std::string at = "tarnwick: connected_poles.txt:1:5: ";
    return {
        {"out_of_range", "99999999999",
         at + "99999999999 is outside the int range; 1 pair written\n"},
        {"lone_sign", "+", at + "expected an integer, found \"+\"; 1 pair written\n"},
        {"not_an_integer", "x", at + "expected an integer, found \"x\"; 1 pair written\n"},
    };
}
INSTANTIATE_TEST_SUITE_P(Tokens, FifoInputAfterABadToken, ::testing::ValuesIn(bad_tokens()),
                         CaseName());

} // namespace
} // namespace tarnwick::testing
