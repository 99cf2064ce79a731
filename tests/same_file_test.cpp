// An output that is the input, through a symbolic or a hard link, is left
// untouched. Both files are also left untouched when the input cannot be
// examined, because then the run cannot tell whether the output is the
// input.

#include "case_name.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Two names that lead to one file, which holds the pairs.
struct LinkCase {
    std::string name;
    std::string file; // the file's own name
    void (*link)(const Workdir&); // makes the other name lead to it
};

class OutputIsTheInput : public ::testing::TestWithParam<LinkCase> {};

constexpr std::string_view same_file =
    "tarnwick: solution.txt: is the same file as connected_poles.txt; left untouched\n";

TEST_P(OutputIsTheInput, LeavesItUntouched)
{
    Workdir dir;
    const std::string input = "1 2\n3 4\n";
    dir.write(GetParam().file, input);
    GetParam().link(dir);
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, same_file);
    EXPECT_EQ(dir.read(GetParam().file), input);
}

// The file is left untouched, but it is still read as the input, so that
// what is wrong in it is reported too.
TEST_P(OutputIsTheInput, StillReadsTheInput)
{
    Workdir dir;
    const std::string input = "1 2\n3 x\n";
    dir.write(GetParam().file, input);
    GetParam().link(dir);
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, std::string(same_file) +
                               "tarnwick: connected_poles.txt:2:3: expected an integer, found "
                               "\"x\"; 0 pairs written\n");
    EXPECT_EQ(dir.read(GetParam().file), input);
}

// A user who may write the file but not read it cannot open the input, and
// the output is still compared with it.
TEST_P(OutputIsTheInput, LeavesItUntouchedWhenTheInputIsWriteOnly)
{
    if (const std::string why = lacking(Need::mode_bits); !why.empty())
        GTEST_SKIP() << why;
    const LinkCase& c = GetParam();
    Workdir dir;
    const std::string input = "1 2\n3 4\n";
    dir.write(c.file, input);
    ASSERT_EQ(chmod(dir.path(c.file).c_str(), 0200), 0);
    c.link(dir);
    const Launch launch = as_unprivileged_user(dir);
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err,
              "tarnwick: connected_poles.txt: Permission denied\n" + std::string(same_file));
    ASSERT_EQ(chmod(dir.path(c.file).c_str(), 0600), 0);
    EXPECT_EQ(dir.read(c.file), input);
}

// Another file on the same file system is written, whether its inode
// number comes before or after the input's.
TEST(OutputIsAnotherFile, IsWrittenWhicheverInodeNumberIsLower)
{
    Workdir dir;
    dir.write("one", "");
    dir.write("two", "");
    struct stat one {};
    struct stat two {};
    ASSERT_EQ(stat(dir.path("one").c_str(), &one), 0);
    ASSERT_EQ(stat(dir.path("two").c_str(), &two), 0);
    ASSERT_NE(one.st_ino, two.st_ino);
    const std::string lower = one.st_ino < two.st_ino ? "one" : "two";
    const std::string higher = lower == "one" ? "two" : "one";
    for (const auto& [in, out] : {std::pair{lower, higher}, std::pair{higher, lower}}) {
        SCOPED_TRACE(in == lower ? "the input's inode number is the lower"
                                 : "the output's inode number is the lower");
        expect_copied_through_links(dir, in, out);
        if (HasFailure())
            return;
    }
}

class InputThatCannotBeExamined : public UnderStrace<::testing::TestWithParam<LinkCase>> {};

// When the input cannot be examined, the run cannot tell whether the output
// is the input, so it touches neither file. It examines the open input, or,
// when the input cannot be opened, the file that its name leads to. It
// does not read the input either, so the token that is not a number goes
// unreported. If fstat fails on the open input, the input counts as one
// that cannot be examined whatever the error. That holds even for ENOENT,
// which for a name would mean that nothing is there.
TEST_P(InputThatCannotBeExamined, LeavesBothFilesUntouched)
{
    struct StatFailure {
        bool opened;
        std::string error; // of the input's stat
        std::string err;
    };
    // Only the first failure of the input is reported.
    const std::vector<StatFailure> failures = {
        {true, "EIO", "tarnwick: connected_poles.txt: Input/output error\n"},
        {true, "ENOENT", "tarnwick: connected_poles.txt: No such file or directory\n"},
        {false, "EIO", "tarnwick: connected_poles.txt: Permission denied\n"},
        // EPERM comes before ENOENT in errno's order, EIO after it.
        {false, "EPERM", "tarnwick: connected_poles.txt: Permission denied\n"},
    };
    for (const StatFailure& f : failures) {
        SCOPED_TRACE((f.opened ? "open, " : "not opened, ") + f.error);
        Workdir dir;
        const std::string input = "1 2\n3 x\n";
        dir.write(GetParam().file, input);
        GetParam().link(dir);
        std::vector<std::string> injections = {
            "?fstat,?newfstatat,?fstat64,?fstatat64,?statx:error=" + f.error + ":when=1"};
        if (!f.opened)
            injections.emplace_back("openat:error=EACCES:when=1");
        const Outcome outcome =
            dir.run(injecting(std::vector<std::string>{"connected_poles.txt"}, injections));
        ASSERT_EQ(outcome.status, 2);
        ASSERT_EQ(outcome.out, banner);
        ASSERT_EQ(outcome.err, f.err);
        ASSERT_EQ(dir.read(GetParam().file), input);
    }
}

void output_links_to_input(const Workdir& dir)
{
    fs::create_symlink("connected_poles.txt", dir.path("solution.txt"));
}
void input_links_to_output(const Workdir& dir)
{
    fs::create_symlink("solution.txt", dir.path("connected_poles.txt"));
}
void hard_link(const Workdir& dir)
{
    fs::create_hard_link(dir.path("connected_poles.txt"), dir.path("solution.txt"));
}

std::vector<LinkCase> links()
{
    return {
        {"output_links_to_input", "connected_poles.txt", output_links_to_input},
        {"input_links_to_output", "solution.txt", input_links_to_output},
        {"hard_link", "connected_poles.txt", hard_link},
    };
}
INSTANTIATE_TEST_SUITE_P(Links, OutputIsTheInput, ::testing::ValuesIn(links()), CaseName());
INSTANTIATE_TEST_SUITE_P(Links, InputThatCannotBeExamined, ::testing::ValuesIn(links()),
                         CaseName());

} // namespace
} // namespace tarnwick::testing
