// End-to-end tests of the built executable.

#include "case_name.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

struct Case {
    std::string name;
    std::string input;
    std::string solution;
    int status;
    std::string err;
};

class Transcribes : public ::testing::TestWithParam<Case> {};

TEST_P(Transcribes, InputToSolution)
{
    const Case& c = GetParam();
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

std::vector<Case> inputs()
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

TEST(Ignores, ArgumentsEnvironmentAndStandardInput)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    Launch launch;
    launch.arguments = {"--help", "-o", "other.txt", "connected_poles.txt"};
    launch.environment = {"LC_ALL=de_DE.UTF-8", "LANG=fr_FR.UTF-8", "POSIXLY_CORRECT=1",
                          "PATH=/nonexistent"};
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
    EXPECT_FALSE(dir.exists("other.txt"));
}

// A lone --help or --version prints its text and touches no file: neither a
// stale solution.txt nor a missing input changes.
class Asks : public ::testing::Test {
protected:
    Asks() { dir.write("solution.txt", stale); }

    Outcome ask(const std::string& argument) const
    {
        Launch launch;
        launch.arguments = {argument};
        return dir.run(launch);
    }

    void expect_untouched() const
    {
        EXPECT_EQ(dir.read("solution.txt"), stale);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path("")))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"solution.txt"});
    }

    Workdir dir;
};

TEST_F(Asks, HelpPrintsTheUsage)
{
    const Outcome outcome = ask("--help");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_TRUE(outcome.out.starts_with("Usage: tarnwick\n")) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("See tarnwick(1).\n")) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    expect_untouched();
}

TEST_F(Asks, VersionPrintsTheProjectVersion)
{
    const Outcome outcome = ask("--version");
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "tarnwick " TARNWICK_VERSION "\n");
    EXPECT_EQ(outcome.err, "");
    expect_untouched();
}

TEST(AsksBesideAnInput, CreatesNoSolution)
{
    for (const std::string argument : {"--help", "--version"}) {
        Workdir dir;
        dir.write("connected_poles.txt", "1 2\n");
        Launch launch;
        launch.arguments = {argument};
        EXPECT_EQ(dir.run(launch).status, 0) << argument;
        EXPECT_FALSE(dir.exists("solution.txt")) << argument;
    }
}

// Anything but one argument that is exactly --help or --version is ignored.
struct ArgumentsCase {
    std::string name;
    std::vector<std::string> arguments;
};

class OtherArguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(OtherArguments, MakeAnOrdinaryRun)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    Launch launch;
    launch.arguments = GetParam().arguments;
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

std::vector<ArgumentsCase> other_arguments()
{
    return {{"help_then_version", {"--help", "--version"}},
            {"version_then_help", {"--version", "--help"}},
            {"help_then_empty", {"--help", ""}},
            {"empty", {""}},
            {"short_help", {"-h"}},
            {"single_dash_help", {"-help"}},
            {"bare_help", {"help"}},
            {"help_with_value", {"--help=all"}},
            {"help_cut_short", {"--hel"}},
            {"help_in_capitals", {"--HELP"}},
            {"version_with_space", {"--version "}},
            {"short_version", {"-V"}},
            {"end_of_options_then_help", {"--", "--help"}}};
}
INSTANTIATE_TEST_SUITE_P(Arguments, OtherArguments, ::testing::ValuesIn(other_arguments()),
                         CaseName());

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
    EXPECT_TRUE(
        dir.soon_holds(pid, "solution.txt", "{ 1 , 2 },  \n{ 3 , 4 },  \n"));
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n{ 3 , 4 },  \n{ 5 , 6 },  \n");
}

// The banner does not wait for a producer to open the FIFO.
TEST(FifoInput, BannerComesBeforeTheProducer)
{
    Workdir dir;
    Producer producer(dir);
    const int out = open(dir.path("banner").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    Launch launch;
    launch.standard[1] = out;
    const pid_t pid = dir.start(launch);
    close(out);
    EXPECT_TRUE(dir.soon_holds(pid, "banner", banner)) << "before the producer opened the FIFO";
    producer.open();
    producer.send("1 2\n");
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

// Reading stops at the token that cannot be read, and nothing after it is
// read: a producer that then stalls, or goes on sending white space for
// ever, does not hold the run up.
struct BadTokenCase {
    std::string name;
    std::string token;
    std::string err;
};

class FifoInputAfterABadToken : public ::testing::TestWithParam<BadTokenCase> {
protected:
    // Sends "1 2 TOKEN", a line feed, and then white space for as long as
    // `endless` asks; the run must end meanwhile.
    void expect_end(bool endless) const
    {
        const BadTokenCase& c = GetParam();
        Workdir dir;
        Producer producer(dir);
        const pid_t pid = dir.start();
        producer.open();
        producer.send("1 2 " + c.token + "\n");
        std::atomic<bool> stop = false;
        std::thread flood([&] {
            // A write after the run has gone fails rather than end the test.
            sigset_t pipe;
            sigemptyset(&pipe);
            sigaddset(&pipe, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
            try {
                while (endless && !stop)
                    producer.send(std::string(4096, ' ') + "\n\t");
            } catch (const std::system_error&) {
            }
        });
        // While the producer holds the FIFO open.
        const Outcome outcome = dir.wait(pid);
        stop = true;
        flood.join();
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.err);
        EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
    }
};

TEST_P(FifoInputAfterABadToken, EndsTheRunThoughTheProducerStalls)
{
    expect_end(false);
}

TEST_P(FifoInputAfterABadToken, EndsTheRunThoughWhiteSpaceNeverEnds)
{
    expect_end(true);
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
