// A lone --help or --version prints its text and touches no file. Any other
// arguments make an ordinary run.

#include "case_name.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// A lone --help or --version prints its text and touches no file. The stale
// solution.txt stays as it was, and the missing input stays missing.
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

// Beside an input too, --help and --version make no solution.txt.
TEST(AsksBesideAnInput, CreatesNoSolution)
{
    for (const std::string argument : {"--help", "--version"}) {
        Workdir dir;
        dir.write("connected_poles.txt", "1 2\n");
        Launch launch;
        launch.arguments = {argument};
        ASSERT_EQ(dir.run(launch).status, 0) << argument;
        ASSERT_FALSE(dir.exists("solution.txt")) << argument;
    }
}

// Anything but one argument that is exactly --help or --version is ignored.
// Near misses count as other arguments.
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

} // namespace
} // namespace tarnwick::testing
