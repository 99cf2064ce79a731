// End-to-end tests of the built executable.

#include "case_name.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// One input with all that is expected of its run. A case that fails still names the solution it
// leaves behind: "1 2\n3 x7\n" stops at x7, yet the pair before it stays in solution.txt.
struct Case {
    std::string name;
    std::string input;
    std::string solution;
    // In this table 0 means that the whole input was converted and 1 that its content stopped the
    // run. Elsewhere in these tests 2 is the status for a file or standard output that failed.
    int status;
    std::string err;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
// Without it a failing test would be described by a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class Transcribes : public ::testing::TestWithParam<Case> {};

TEST_P(Transcribes, InputToSolution)
{
    const Case& c = GetParam();
    Workdir dir;
    dir.write("connected_poles.txt", c.input);
    // Old content is there before the run, so the cases that expect an empty solution pass only if
    // the program clears the file even when it has no pair to write.
    dir.write("solution.txt", stale);
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, c.status);
    // The banner is expected whatever the status, so a bad input must not suppress it.
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(dir.read("solution.txt"), c.solution);
    EXPECT_EQ(dir.read("connected_poles.txt"), c.input);
}

// Positions in the messages are line:column, both counted from 1. In "1 2\n3 x7\n" the token x7
// starts at the third byte of the second line, hence 2:3. In "1 2 3" the lone 3 is at 1:5.
std::vector<Case> inputs()
{
    // Numbers are rewritten, not copied: "+007" comes out as 7. In "1 2 3 -x 5" the 3 is a good
    // number, but the fault lies in its partner at column 7, so that is what is reported and the 3
    // is not written. The byte-order mark is a literal of its own because a hex escape takes in
    // every hex digit after it: "\xBF1" would be read as a single escape.
    return {
        {"two_lines", "1 2\n3 4\n", "{ 1 , 2 },  \n{ 3 , 4 },  \n", 0, ""},
        {"empty", "", "", 0, ""},
        {"white_space_only", " \n\t\r\n", "", 0, ""},
        {"crlf_and_no_final_line_feed", "1 2\r\n-5 +007", "{ 1 , 2 },  \n{ -5 , 7 },  \n", 0, ""},
        {"extremes", "-2147483648 2147483647\n", "{ -2147483648 , 2147483647 },  \n", 0, ""},
        {"not_an_integer", "1 2\n3 x7\n", "{ 1 , 2 },  \n", 1,
         "tarnwick: connected_poles.txt:2:3: expected an integer, found \"x7\"; 1 pair written, "
         "the rest not read\n"},
        {"out_of_range", "2147483648\n", "", 1,
         "tarnwick: connected_poles.txt:1:1: 2147483648 is outside the int range; 0 pairs "
         "written\n"},
        {"no_partner", "1 2 3", "{ 1 , 2 },  \n", 1,
         "tarnwick: connected_poles.txt:1:5: 3 has no partner; 1 pair written\n"},
        {"second_number_fails", "1 2 3 -x 5\n", "{ 1 , 2 },  \n", 1,
         "tarnwick: connected_poles.txt:1:7: expected an integer, found \"-x\"; 1 pair written, "
         "the rest not read\n"},
        {"byte_order_mark", std::string("\xEF\xBB\xBF") + "1 2\n", "", 1,
         "tarnwick: connected_poles.txt:1:1: expected an integer, found \"\\xEF\\xBB\\xBF1\" "
         "(a UTF-8 byte-order mark); 0 pairs written, the rest not read\n"},
        {"control_bytes", "1 2 \x1B]0;title\x07\n", "{ 1 , 2 },  \n", 1,
         "tarnwick: connected_poles.txt:1:5: expected an integer, found \"\\x1B]0;title\\x07\"; "
         "1 pair written, the rest not read\n"}};
}
// CaseName() supplies the test names. googletest needs them unique within a suite and made of
// letters, digits and underscores, so new rows should keep to that.
INSTANTIATE_TEST_SUITE_P(Inputs, Transcribes, ::testing::ValuesIn(inputs()), CaseName());

TEST(Ignores, ArgumentsEnvironmentAndStandardInput)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    Launch launch;
    // --help comes with other arguments here, so it does not count as a request for the usage. The
    // last argument names the real input, and other.txt would appear if -o were obeyed.
    launch.arguments = {"--help", "-o", "other.txt", "connected_poles.txt"};
    // LC_ALL overrides LANG, so the German locale is the one a locale-aware program would take up.
    // The expected output is the same as without any of these variables.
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
    // Only solution.txt is made. An ordinary run in this directory would empty it and exit with 2
    // for want of an input, so a request that slipped through to the conversion shows in both the
    // status and the file.
    Asks() { dir.write("solution.txt", stale); }

    Outcome ask(const std::string& argument) const
    {
        Launch launch;
        launch.arguments = {argument};
        return dir.run(launch);
    }

    // Compares the full listing of the directory with the one expected name, so a file created
    // under whatever name fails the test, not just a connected_poles.txt.
    void expect_untouched() const
    {
        EXPECT_EQ(dir.read("solution.txt"), stale);
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path("")))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"solution.txt"});
    }

    // googletest builds a new fixture for each test, so each starts with its own directory.
    Workdir dir;
};

TEST_F(Asks, HelpPrintsTheUsage)
{
    const Outcome outcome = ask("--help");
    EXPECT_EQ(outcome.status, 0);
    // Only the first and last lines are pinned, so the text between them can change without
    // touching this test. The whole output is printed on a mismatch.
    EXPECT_TRUE(outcome.out.starts_with("Usage: tarnwick\n")) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("See tarnwick(1).\n")) << outcome.out;
    EXPECT_EQ(outcome.err, "");
    expect_untouched();
}

TEST_F(Asks, VersionPrintsTheProjectVersion)
{
    const Outcome outcome = ask("--version");
    EXPECT_EQ(outcome.status, 0);
    // TARNWICK_VERSION has to be a string literal, since it is joined to its neighbours by the
    // compiler. It comes from outside the program, so the output is checked against the build's
    // version.
    EXPECT_EQ(outcome.out, "tarnwick " TARNWICK_VERSION "\n");
    EXPECT_EQ(outcome.err, "");
    expect_untouched();
}

// The counterpart of the Asks fixture: here a valid input is present, so a run that went on after
// printing would succeed and leave a solution.txt behind.
TEST(AsksBesideAnInput, CreatesNoSolution)
{
    for (const std::string argument : {"--help", "--version"}) {
        // A new directory for each option keeps a file left by the first from being blamed on the
        // second.
        Workdir dir;
        dir.write("connected_poles.txt", "1 2\n");
        Launch launch;
        launch.arguments = {argument};
        EXPECT_EQ(dir.run(launch).status, 0) << argument;
        EXPECT_FALSE(dir.exists("solution.txt")) << argument;
    }
}

// Standard output that cannot take the text: as for the banner.
enum class Broken { closed, full_device, pipe_without_reader, sigpipe_ignored, file_size_limit };

struct BrokenCase {
    std::string name;
    std::string argument;
    Broken broken;
    // -1 when a signal ended the run, as with the pipe that has no reader; then `signal` holds its
    // number. For a run that exits by itself, `signal` is 0.
    int status;
    int signal;
    std::string err;
};

void PrintTo(const BrokenCase& c, std::ostream* out)
{
    *out << c.name;
}

class AsksWithBrokenOutput : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(AsksWithBrokenOutput, FailsAndTouchesNoFile)
{
    const BrokenCase& c = GetParam();
    Workdir dir;
    dir.write("solution.txt", stale);
    Launch launch;
    launch.arguments = {c.argument};
    // Stays -1 in the cases that open nothing. The same test then decides both whether to hand a
    // descriptor to the run and whether to close it afterwards.
    int out = -1;
    switch (c.broken) {
    case Broken::closed:
        // Here -1 stands for a closed descriptor: the program's write is expected to fail with
        // "Bad file descriptor".
        launch.standard[1] = -1;
        break;
    case Broken::full_device:
        // /dev/full can be opened like any file, but each write to it fails with ENOSPC, so the
        // failure appears at the write and not at the open.
        out = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out, 0);
        break;
    case Broken::sigpipe_ignored:
        // The same pipe as in the next case, but with SIGPIPE ignored the write returns EPIPE. The
        // program then lives to report it and exits with 2 instead of dying of the signal.
        launch.ignored_signals = {SIGPIPE};
        [[fallthrough]];
    case Broken::pipe_without_reader:
        out = pipe_without_reader();
        break;
    case Broken::file_size_limit:
        // With a limit of 0 a file cannot grow by even one byte. Going over the limit raises
        // SIGXFSZ, which by default kills the process; the expected status 2 and signal 0 require
        // that the write fail with an error instead.
        launch.file_size_limit = 0;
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
    EXPECT_EQ(dir.read("solution.txt"), stale);
    EXPECT_FALSE(dir.exists("connected_poles.txt"));
}

// Crosses the two options with the five ways to break standard output, giving ten cases. Both
// options must report a failed write alike, so the expected values do not depend on the option.
std::vector<BrokenCase> broken_outputs()
{
    std::vector<BrokenCase> cases;
    for (const std::string option : {"help", "version"}) {
        const std::string argument = "--" + option;
        cases.push_back({option + "_closed", argument, Broken::closed, 2, 0,
                         "tarnwick: standard output: Bad file descriptor\n"});
        cases.push_back({option + "_full_device", argument, Broken::full_device, 2, 0,
                         "tarnwick: standard output: No space left on device\n"});
        cases.push_back({option + "_pipe_without_reader", argument, Broken::pipe_without_reader, -1,
                         SIGPIPE, ""});
        cases.push_back({option + "_pipe_without_reader_sigpipe_ignored", argument,
                         Broken::sigpipe_ignored, 2, 0,
                         "tarnwick: standard output: Broken pipe\n"});
        // Standard error is a file under the same limit: the message is lost,
        // the status is not.
        cases.push_back({option + "_file_size_limit", argument, Broken::file_size_limit, 2, 0, ""});
    }
    return cases;
}
INSTANTIATE_TEST_SUITE_P(Asks, AsksWithBrokenOutput, ::testing::ValuesIn(broken_outputs()),
                         CaseName());

// Anything but one argument that is exactly --help or --version is ignored.
struct ArgumentsCase {
    std::string name;
    std::vector<std::string> arguments;
};

void PrintTo(const ArgumentsCase& c, std::ostream* out)
{
    *out << c.name;
}

class OtherArguments : public ::testing::TestWithParam<ArgumentsCase> {};

// The exact solution in place of the stale one shows that the arguments changed nothing. The
// banner on standard output rules out the usage and version texts.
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

// Four rows hold more than one argument; the others hold one that is close to an option without
// being it. "--hel" matters because getopt_long accepts unambiguous abbreviations, so parsing with
// it would turn that row into a request for help.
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

// Inputs and outputs that are not plain files, or not there.
struct FileCase {
    std::string name;
    // Left empty where `make` itself puts something at connected_poles.txt or where the input is
    // to be missing. An empty input file cannot be asked for this way, which is why
    // full_device_with_nothing_to_write uses "\n".
    std::string input; // written to connected_poles.txt unless empty
    void (*make)(const Workdir&); // makes the file that is not plain
    int status;
    std::string err;
    // Without a value solution.txt is not read back. It is then a directory or a device, and
    // reading /dev/full would give zero bytes without end.
    std::optional<std::string> solution;
};

void PrintTo(const FileCase& c, std::ostream* out)
{
    *out << c.name;
}

// A run that the mode bits of its files bind: the superuser opens whatever
// they say, so a run by root is made as nobody instead.
Launch bound_by_mode_bits(Workdir& dir)
{
    Launch launch;
    // Both callers come here after making their files and setting the modes, because the directory
    // is handed over to the other user at this point. A run by an ordinary user needs no change.
    if (geteuid() == 0) {
        launch.user = 65534;
        dir.give_to(*launch.user);
    }
    return launch;
}

class Files : public ::testing::TestWithParam<FileCase> {};

TEST_P(Files, StatusAndMessages)
{
    const FileCase& c = GetParam();
    Workdir dir;
    if (!c.input.empty())
        dir.write("connected_poles.txt", c.input);
    // Runs after the input is written and before the program starts, so the program meets the
    // finished arrangement.
    c.make(dir);
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, c.err);
    if (c.solution) {
        EXPECT_EQ(dir.read("solution.txt"), *c.solution);
    }
}

void stale_output(const Workdir& dir)
{
    dir.write("solution.txt", stale);
}
void input_directory(const Workdir& dir)
{
    fs::create_directory(dir.path("connected_poles.txt"));
}
void output_directory(const Workdir& dir)
{
    fs::create_directory(dir.path("solution.txt"));
}
void full_device(const Workdir& dir)
{
    fs::create_symlink("/dev/full", dir.path("solution.txt"));
}
void null_device(const Workdir& dir)
{
    fs::create_symlink("/dev/null", dir.path("solution.txt"));
}
// One device on both sides is not the same file in the sense that matters.
void null_device_both_ways(const Workdir& dir)
{
    // Both names resolve to /dev/null, yet the run is expected to succeed: reading gives end of
    // file at once, and nothing is there that writing could destroy.
    fs::create_symlink("/dev/null", dir.path("connected_poles.txt"));
    fs::create_symlink("/dev/null", dir.path("solution.txt"));
}

constexpr std::string_view output_is_a_directory = "tarnwick: solution.txt: Is a directory\n";

// A failure of a file gives status 2 even when the content is bad too. With "1 2 x" and a
// directory as output, the output's message comes first, then the one about x at 1:5, and the
// count is 0 because the good pair 1 2 had nowhere to go.
std::vector<FileCase> kinds()
{
    // The first row expects an empty solution, not the stale one: the output is emptied even
    // though no input exists. On /dev/full three pairs yield a single message, and an input
    // without pairs succeeds because nothing has to be written.
    return {{"missing_input_empties_the_output", "", stale_output, 2,
             "tarnwick: connected_poles.txt: No such file or directory\n", ""},
            {"input_is_a_directory", "", input_directory, 2,
             "tarnwick: connected_poles.txt: Is a directory\n", ""},
            {"output_is_a_directory", "1 2\n", output_directory, 2,
             std::string(output_is_a_directory), std::nullopt},
            {"unusable_output_still_reads_the_input", "1 2 x\n", output_directory, 2,
             std::string(output_is_a_directory) +
                 "tarnwick: connected_poles.txt:1:5: expected an integer, found \"x\"; "
                 "0 pairs written, the rest not read\n",
             std::nullopt},
            {"full_device", "1 2\n3 4\n5 6\n", full_device, 2,
             "tarnwick: solution.txt: No space left on device\n", std::nullopt},
            {"full_device_with_nothing_to_write", "\n", full_device, 0, "", std::nullopt},
            {"null_device", "1 2\n3 4\n", null_device, 0, "", std::nullopt},
            {"null_device_as_input_and_output", "", null_device_both_ways, 0, "", std::nullopt}};
}
INSTANTIATE_TEST_SUITE_P(Kinds, Files, ::testing::ValuesIn(kinds()), CaseName());

TEST(Output, NewFileModeIsLessTheUmask)
{
    // The expected modes are 0666, 0644, 0640 and 0. Even the last run succeeds, since the mode of
    // a new file does not restrict the descriptor returned by the open that created it.
    for (const mode_t mask : {0U, 022U, 027U, 0777U}) {
        Workdir dir;
        dir.write("connected_poles.txt", "1 2\n");
        Launch launch;
        launch.umask = mask;
        ASSERT_EQ(dir.run(launch).status, 0);
        struct stat st {};
        ASSERT_EQ(stat(dir.path("solution.txt").c_str(), &st), 0);
        // The mask 07777 drops the file type from st_mode and keeps the special bits, so a stray
        // setuid or sticky bit would fail as well.
        EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask) << "umask " << std::oct << mask;
    }
}

// An input that its user may only read, and a solution.txt that they may
// only write, are used.
TEST(Output, ReadOnlyInputAndWriteOnlyOutputAreUsed)
{
    if (const std::string why = lacking(Need::mode_bits); !why.empty())
        GTEST_SKIP() << why;
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    // 0400 and 0200 grant just what each file is needed for. Opening either one for both reading
    // and writing would be refused.
    ASSERT_EQ(chmod(dir.path("connected_poles.txt").c_str(), 0400), 0);
    ASSERT_EQ(chmod(dir.path("solution.txt").c_str(), 0200), 0);
    const Launch launch = bound_by_mode_bits(dir);
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    // Makes the output readable again for the test itself, which without root could not read a
    // file of mode 0200.
    ASSERT_EQ(chmod(dir.path("solution.txt").c_str(), 0600), 0);
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

// The two names leading to one file, which holds the pairs.
struct LinkCase {
    std::string name;
    // The content is written and read back under this name; the other name exists only once `link`
    // has run.
    std::string file; // the file's own name
    void (*link)(const Workdir&); // makes the other name lead to it
};

void PrintTo(const LinkCase& c, std::ostream* out)
{
    *out << c.name;
}

class OutputIsTheInput : public ::testing::TestWithParam<LinkCase> {};

constexpr std::string_view same_file =
    "tarnwick: solution.txt: is the same file as connected_poles.txt; left untouched\n";

TEST_P(OutputIsTheInput, LeavesItUntouched)
{
    Workdir dir;
    const std::string input = "1 2\n3 4\n";
    dir.write(GetParam().file, input);
    // Comes after the write because a hard link needs an existing target.
    GetParam().link(dir);
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, same_file);
    EXPECT_EQ(dir.read(GetParam().file), input);
}

// Untouched, the file is still read as the input, for what it says.
TEST_P(OutputIsTheInput, StillReadsTheInput)
{
    Workdir dir;
    const std::string input = "1 2\n3 x\n";
    dir.write(GetParam().file, input);
    GetParam().link(dir);
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 2);
    // The order is part of the expectation: the output is refused before the content is read. The
    // pair 1 2 is good but has no output to go to, so the count is 0.
    EXPECT_EQ(outcome.err, std::string(same_file) +
                               "tarnwick: connected_poles.txt:2:3: expected an integer, found "
                               "\"x\"; 0 pairs written, the rest not read\n");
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
    // The mode belongs to the file and not to a name, so it holds through either name once the
    // link is made.
    ASSERT_EQ(chmod(dir.path(c.file).c_str(), 0200), 0);
    c.link(dir);
    const Launch launch = bound_by_mode_bits(dir);
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 2);
    // Here the input's message comes first, unlike in StillReadsTheInput: failing to open the
    // input precedes the look at the output, while a fault in the content is found after it.
    EXPECT_EQ(outcome.err,
              "tarnwick: connected_poles.txt: Permission denied\n" + std::string(same_file));
    ASSERT_EQ(chmod(dir.path(c.file).c_str(), 0600), 0);
    EXPECT_EQ(dir.read(c.file), input);
}

// When the input cannot be examined, it cannot be told whether the output
// is the input: neither file is touched. That is the open input or, when it
// cannot be opened, the file its name leads to. Nor is the input read, so
// its token that is not a number goes unreported. An open input that cannot
// be examined is so whatever the error, even one that would say of a name
// that nothing is there.
TEST_P(OutputIsTheInput, LeavesItUntouchedWhenTheInputCannotBeExamined)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    struct Failure {
        // False adds a refused open to the failed stat, so that the program has to examine the
        // input by name.
        bool opened;
        std::string error; // of the input's stat
        std::string err;
    };
    // Only the first failure of the input is reported.
    const std::vector<Failure> failures = {
        {true, "EIO", "tarnwick: connected_poles.txt: Input/output error\n"},
        {true, "ENOENT", "tarnwick: connected_poles.txt: No such file or directory\n"},
        {false, "EIO", "tarnwick: connected_poles.txt: Permission denied\n"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE((f.opened ? "open, " : "not opened, ") + f.error);
        Workdir dir;
        const std::string input = "1 2\n3 x\n";
        dir.write(GetParam().file, input);
        GetParam().link(dir);
        // The list covers the variants of stat, as which one is called depends on the C library
        // and the architecture. A leading ? lets strace accept a name that the architecture lacks,
        // and when=1 makes just the first matching call fail.
        Launch launch =
            tampered("connected_poles.txt",
                     "?fstat,?newfstatat,?fstat64,?fstatat64,?statx:error=" + f.error + ":when=1");
        if (!f.opened) {
            // Appended to the strace options already in the wrapper, so both injections apply to
            // one run. The first matching openat fails with EACCES, hence "Permission denied" in
            // that row.
            launch.wrapper.emplace_back("-e");
            launch.wrapper.emplace_back("inject=openat:error=EACCES:when=1");
        }
        const Outcome outcome = dir.run(launch);
        EXPECT_EQ(outcome.status, 2);
        EXPECT_EQ(outcome.out, banner);
        EXPECT_EQ(outcome.err, f.err);
        EXPECT_EQ(dir.read(GetParam().file), input);
    }
}

void output_links_to_input(const Workdir& dir)
{
    // A relative target is resolved from the link's own directory, so the bare name leads to the
    // file beside it.
    fs::create_symlink("connected_poles.txt", dir.path("solution.txt"));
}
void input_links_to_output(const Workdir& dir)
{
    fs::create_symlink("solution.txt", dir.path("connected_poles.txt"));
}
void hard_link(const Workdir& dir)
{
    // Neither name is a link to the other here, so comparing resolved paths would miss it; the
    // file's identity has to be compared.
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

TEST(FifoInput, EachLineAppearsWhileTheProducerHoldsItOpen)
{
    Workdir dir;
    // Made before start() so that the FIFO is in place when the program looks for its input.
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    producer.send("1 2\n");
    // The program runs alongside the test, so the file is polled. The producer is still open at
    // this point, so the line cannot be owed to a flush at the end of input.
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == "{ 1 , 2 },  \n"; }));
    // The pair 3 4 is split between two sends and has to be joined. The 6 ends the second send
    // without a separator, so it might still grow into 67; that pair is expected only after
    // close() brings the end of input.
    producer.send("3 ");
    producer.send("4\n5 6");
    EXPECT_TRUE(
        eventually([&] { return dir.read("solution.txt") == "{ 1 , 2 },  \n{ 3 , 4 },  \n"; }));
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
    // Standard output goes to a file in the directory so that it can be read while the program is
    // still running.
    const int out = open(dir.path("banner").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    Launch launch;
    launch.standard[1] = out;
    const pid_t pid = dir.start(launch);
    close(out);
    // Waits before producer.open(). Opening a FIFO for reading blocks until a writer comes, so a
    // banner written or flushed after that open would not show up here.
    EXPECT_TRUE(eventually([&] { return dir.read("banner") == banner; }))
        << "standard output before the producer opened the FIFO: \"" << dir.read("banner") << '"';
    producer.open();
    producer.send("1 2\n");
    producer.close();
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

TEST(FifoInput, KilledRunKeepsItsCompletedLines)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t pid = dir.start();
    producer.open();
    producer.send("1 2\n3 4\n5");
    const std::string completed = "{ 1 , 2 },  \n{ 3 , 4 },  \n";
    // The kill must wait for this, or it could strike before the lines were written. SIGKILL
    // cannot be caught, so only what has already been handed to the kernel survives.
    EXPECT_TRUE(eventually([&] { return dir.read("solution.txt") == completed; }));
    kill(pid, SIGKILL);
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.signal, SIGKILL);
    // The unpaired 5 must leave no trace, neither before the kill nor after it.
    EXPECT_EQ(dir.read("solution.txt"), completed);
}

TEST(StandardOutput, PipeWithNoReaderEndsTheRunBeforeTheFiles)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    const int out = pipe_without_reader();
    Launch launch;
    launch.standard[1] = out;
    const Outcome outcome = dir.run(launch);
    close(out);
    EXPECT_EQ(outcome.signal, SIGPIPE);
    EXPECT_EQ(outcome.err, "");
    // The stale text survives, so the banner has to be written before solution.txt is opened for
    // emptying.
    EXPECT_EQ(dir.read("solution.txt"), stale);
}

TEST(StandardOutput, BrokenPipeWithSigpipeIgnoredIsReported)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    const int out = pipe_without_reader();
    Launch launch;
    launch.standard[1] = out;
    launch.ignored_signals = {SIGPIPE};
    const Outcome outcome = dir.run(launch);
    close(out);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: standard output: Broken pipe\n");
    // A lost banner does not stop the conversion: the pairs are written in full, and the failure
    // shows in the message and the status.
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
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
    // No input was written, so this run has a message to print after the banner.
    const Outcome outcome = dir.run(launch);
    // With the last write end closed, the read below returns 0 if the run printed nothing, instead
    // of blocking.
    close(ends[1]);
    std::string both(4096, '\0');
    // The program has ended, so its short output already lies in the pipe and one read collects it
    // in the order written.
    const ssize_t n = read(ends[0], both.data(), both.size());
    close(ends[0]);
    // Cuts the buffer to the bytes received; a failed read gives an empty string, which then fails
    // the comparison.
    both.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(both,
              std::string(banner) + "tarnwick: connected_poles.txt: No such file or directory\n");
}

TEST(StandardOutput, FailedBannerWriteIsReported)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    // The banner is the program's first write.
    Launch launch = tampered("", "write:error=EPIPE:when=1");
    launch.ignored_signals = {SIGPIPE};
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 2);
    // The injected error takes the place of the write, so nothing reaches standard output. Later
    // writes work, which is how the message and the solution still arrive.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "tarnwick: standard output: Broken pipe\n");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

} // namespace
} // namespace tarnwick::testing
