// Kinds of input and output file, the mode of a new output, files over
// 2 GiB or dated after 2038, files on two file systems, and an input whose
// name is moved once it is open.

#include "case_name.hpp"
#include "pairs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Inputs and outputs that are not plain files, or not there.
struct FileCase {
    std::string name;
    std::string input; // written to connected_poles.txt unless empty
    void (*make)(const Workdir&); // makes the files of the case
    int status;
    std::string err;
    std::optional<std::string> solution;
};

class Files : public ::testing::TestWithParam<FileCase> {};

TEST_P(Files, StatusAndMessages)
{
    const FileCase& c = GetParam();
    Workdir dir;
    if (!c.input.empty())
        dir.write("connected_poles.txt", c.input);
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
// When both names lead to one device, the output does not count as the
// input, because a device holds no data to lose.
void null_device_both_ways(const Workdir& dir)
{
    fs::create_symlink("/dev/null", dir.path("connected_poles.txt"));
    fs::create_symlink("/dev/null", dir.path("solution.txt"));
}

constexpr std::string_view output_is_a_directory = "tarnwick: solution.txt: Is a directory\n";

std::vector<FileCase> kinds()
{
    return {{"missing_input_empties_the_output", "", stale_output, 2,
             "tarnwick: connected_poles.txt: No such file or directory\n", ""},
            {"input_is_a_directory", "", input_directory, 2,
             "tarnwick: connected_poles.txt: Is a directory\n", ""},
            {"output_is_a_directory", "1 2\n", output_directory, 2,
             std::string(output_is_a_directory), std::nullopt},
            {"unusable_output_still_reads_the_input", "1 2 x\n", output_directory, 2,
             std::string(output_is_a_directory) +
                 "tarnwick: connected_poles.txt:1:5: expected an integer, found \"x\"; "
                 "0 pairs written\n",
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
    for (const mode_t mask : {0U, 022U, 027U, 0777U}) {
        Workdir dir;
        dir.write("connected_poles.txt", "1 2\n");
        Launch launch;
        launch.umask = mask;
        ASSERT_EQ(dir.run(launch).status, 0);
        struct stat st {};
        ASSERT_EQ(stat(dir.path("solution.txt").c_str(), &st), 0);
        ASSERT_EQ(st.st_mode & 07777, 0666 & ~mask) << "umask " << std::oct << mask;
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
    ASSERT_EQ(chmod(dir.path("connected_poles.txt").c_str(), 0400), 0);
    ASSERT_EQ(chmod(dir.path("solution.txt").c_str(), 0200), 0);
    const Launch launch = as_unprivileged_user(dir);
    const Outcome outcome = dir.run(launch);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    ASSERT_EQ(chmod(dir.path("solution.txt").c_str(), 0600), 0);
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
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
                               nuls + "\"...; 2 pairs written\n");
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

// On 32-bit machines too, where a 32-bit time ends in January 2038.
TEST(Dates, FilesDatedAfter2038AreUsed)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    // A 32-bit time_t would make this date one of 1903, and the test moot.
    static_assert(sizeof(time_t) == 8, "a 32-bit time_t cannot hold a date after 2038");
    const std::int64_t new_year_2040 = 2208988800;
    std::array<timespec, 2> times{};
    for (timespec& time : times)
        time.tv_sec = static_cast<time_t>(new_year_2040);
    for (const char* name : {"connected_poles.txt", "solution.txt"})
        ASSERT_EQ(utimensat(AT_FDCWD, dir.path(name).c_str(), times.data(), 0), 0) << name;
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
}

// A fresh tmpfs mounted at `at`, in this process's own mount namespace, and
// unmounted again at the end. `options` are tmpfs's, such as its size.
class Tmpfs {
public:
    explicit Tmpfs(fs::path at, const std::string& options = "") : at_(std::move(at))
    {
        fs::create_directory(at_);
        if (mount("tarnwick-test", at_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::system_error(errno, std::generic_category(), "mount " + at_.string());
    }
    ~Tmpfs() { umount2(at_.c_str(), MNT_DETACH); }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

private:
    fs::path at_;
};

// Moves this test's process into a mount namespace of its own, whose mounts
// no other process sees. Returns why it cannot, or nothing.
std::string enter_own_mount_namespace()
{
    if (std::string why = lacking(Need::mount); !why.empty())
        return why;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("no private mount namespace: ") + std::strerror(errno);
    return "";
}

// The first files made on two fresh tmpfs mounts have the same inode
// number, on two devices. They are two files: the output is not the input,
// whichever of the two devices has the lower number.
TEST(FileSystems, SameInodeNumberOnTwoIsTwoFiles)
{
    if (const std::string why = enter_own_mount_namespace(); !why.empty())
        GTEST_SKIP() << why;
    Workdir dir;
    const Tmpfs first(dir.path("first_fs"));
    const Tmpfs second(dir.path("second_fs"));
    dir.write("first_fs/file", "");
    dir.write("second_fs/file", "");
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(stat(dir.path("first_fs/file").c_str(), &a), 0);
    ASSERT_EQ(stat(dir.path("second_fs/file").c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);
    if (a.st_ino != b.st_ino)
        GTEST_SKIP() << "the two tmpfs mounts numbered their first files " << a.st_ino << " and "
                     << b.st_ino;
    for (const auto& [in, out] : {std::pair{"first_fs/file", "second_fs/file"},
                                  std::pair{"second_fs/file", "first_fs/file"}}) {
        SCOPED_TRACE(std::string("input ") + in + ", output " + out);
        expect_copied_through_links(dir, in, out);
        if (HasFailure())
            return;
    }
}

// A file system that fills up inside a line leaves part of it. That partial
// line is cut back, so that the output holds complete lines only.
TEST(FileSystems, FullInsideALineLeavesCompleteLines)
{
    if (const std::string why = enter_own_mount_namespace(); !why.empty())
        GTEST_SKIP() << why;
    Workdir dir;
    // A tmpfs of one page holds that many bytes of file data.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const Tmpfs out(dir.path("output_fs"), "size=" + std::to_string(page));
    int complete = 0;
    while (numbered_lines(complete + 1).size() <= page)
        ++complete;
    ASSERT_NE(numbered_lines(complete).size(), page) << "the page ends between two lines";
    dir.write("connected_poles.txt", numbered_input(complete + 10));
    fs::create_symlink("output_fs/lines", dir.path("solution.txt"));
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: No space left on device\n");
    // Over a page of lines, only their ends are shown.
    const auto end_of = [](const std::string& text) {
        return ::testing::PrintToString(
            text.substr(text.size() - std::min<std::size_t>(text.size(), 30)));
    };
    const std::string solution = dir.read("solution.txt");
    const std::string expected = numbered_lines(complete);
    EXPECT_TRUE(solution == expected)
        << "solution.txt holds " << solution.size() << " bytes ending in " << end_of(solution)
        << ", not the " << expected.size() << " of " << complete << " lines ending in "
        << end_of(expected);
}

class InputWhoseNameMoves : public UnderStrace<> {};

// The input that is compared with the output is the file opened, even when
// its name leads to the output by the time it is compared.
TEST_F(InputWhoseNameMoves, IsComparedAsTheFileOpened)
{
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    // strace makes the open of the input return late. Meanwhile the test
    // makes the input's name lead to the output.
    const pid_t pid =
        dir.start(injecting("connected_poles.txt", "openat:delay_exit=2000000:when=1"));
    EXPECT_TRUE(eventually(pid, [&] {
        const std::optional<pid_t> child = child_of(pid);
        return child && has_open(*child, dir.path("connected_poles.txt"), O_RDONLY);
    }));
    fs::rename(dir.path("connected_poles.txt"), dir.path("pairs"));
    fs::create_hard_link(dir.path("solution.txt"), dir.path("connected_poles.txt"));
    const Outcome outcome = dir.wait(pid);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n");
    EXPECT_EQ(dir.read("pairs"), "1 2\n");
}

} // namespace
} // namespace tarnwick::testing
