// End-to-end tests at the edges a real system reaches: closed standard
// descriptors, signals, two runs at once, files over 2 GiB or dated after
// 2038.

#include "case_name.hpp"
#include "pairs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// The process that process `pid` started, as strace starts the program;
// none before it has.
std::optional<pid_t> child_of(pid_t pid)
{
    const std::string task = std::to_string(pid);
    std::istringstream children(
        support::read_file("/proc/" + task + "/task/" + task + "/children"));
    pid_t child = 0;
    if (children >> child)
        return child;
    return std::nullopt;
}

// The input that is compared with the output is the file opened, even when
// its name leads to the output by the time it is compared.
TEST(Input, IsTheFileOpenedThoughItsNameIsMoved)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    Workdir dir;
    dir.write("connected_poles.txt", "1 2\n");
    dir.write("solution.txt", stale);
    // The open returns late; meanwhile the name is made to lead to the output.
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

// A fresh tmpfs at `at`, in this process's own mount namespace, unmounted
// again at the end.
class Tmpfs {
public:
    explicit Tmpfs(fs::path at) : at_(std::move(at))
    {
        fs::create_directory(at_);
        if (mount("tarnwick-test", at_.c_str(), "tmpfs", 0, nullptr) != 0)
            throw std::system_error(errno, std::generic_category(), "mount " + at_.string());
    }
    ~Tmpfs() { umount2(at_.c_str(), MNT_DETACH); }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

private:
    fs::path at_;
};

// The first files made on two fresh tmpfs mounts have the same inode
// number, on two devices.
TEST(FileSystems, SameInodeNumberOnTwoIsTwoFiles)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a file system takes the superuser";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
    Workdir dir;
    const Tmpfs in(dir.path("input_fs"));
    const Tmpfs out(dir.path("output_fs"));
    const std::string input = "1 2\n3 4\n";
    dir.write("input_fs/pairs", input);
    dir.write("output_fs/lines", stale);
    struct stat a {};
    struct stat b {};
    ASSERT_EQ(stat(dir.path("input_fs/pairs").c_str(), &a), 0);
    ASSERT_EQ(stat(dir.path("output_fs/lines").c_str(), &b), 0);
    ASSERT_NE(a.st_dev, b.st_dev);
    if (a.st_ino != b.st_ino)
        GTEST_SKIP() << "the two tmpfs mounts numbered their first files " << a.st_ino << " and "
                     << b.st_ino;
    fs::create_symlink("input_fs/pairs", dir.path("connected_poles.txt"));
    fs::create_symlink("output_fs/lines", dir.path("solution.txt"));
    const Outcome outcome = dir.run();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(dir.read("solution.txt"), "{ 1 , 2 },  \n{ 3 , 4 },  \n");
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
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

} // namespace
} // namespace tarnwick::testing
