// The lock that a run takes on solution.txt, the locks of other programs
// that stand in its way, and two runs at once.

#include "case_name.hpp"
#include "pairs.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;

// Whether the run `pid` has both its files open: the FIFO for reading, and
// its output, /dev/null, for writing. The access modes matter here. Before
// the exec, the run's process still holds the producer's end of the FIFO,
// which is open for writing only.
bool has_both_files_open(const Workdir& dir, pid_t pid)
{
    return has_open(pid, dir.path("connected_poles.txt"), O_RDONLY) &&
           has_open(pid, "/dev/null", O_WRONLY);
}

// A run that starts while another writes solution.txt finds the first
// run's lock in its way, and touches neither file.
TEST(TwoRuns, SecondLeavesTheFirstOnesOutputAlone)
{
    Workdir dir;
    Producer producer(dir);
    const pid_t first = dir.start();
    producer.open();
    producer.send("1 2\n");
    EXPECT_TRUE(dir.soon_holds(first, "solution.txt", "{ 1 , 2 },  \n"));
    const Outcome second = dir.run();
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.out, banner);
    EXPECT_EQ(second.err, "tarnwick: solution.txt: locked by another run or process; "
                          "left untouched\n");
    producer.send("3 4\n");
    close_and_expect_completion(dir, producer, first, "{ 1 , 2 },  \n{ 3 , 4 },  \n");
}

// A device file is not locked, so two runs can write into /dev/null at once.
TEST(TwoRuns, BothWriteIntoTheNullDevice)
{
    Workdir dir;
    fs::create_symlink("/dev/null", dir.path("solution.txt"));
    Producer producer(dir);
    const pid_t first = dir.start();
    producer.open();
    producer.send("1 2\n");
    EXPECT_TRUE(eventually(first, [&] { return has_both_files_open(dir, first); }));
    const pid_t second = dir.start();
    EXPECT_TRUE(eventually(second, [&] { return has_both_files_open(dir, second); }));
    producer.close();
    for (const pid_t pid : {first, second}) {
        const Outcome outcome = dir.wait(pid);
        ASSERT_EQ(outcome.status, 0);
        ASSERT_EQ(outcome.err, "");
    }
}

// strace makes the calls of the run's lock on solution.txt fail. An error
// that says the file is locked stands for another run's lock, of the kind
// each run takes. Where the kernel or the file system has no such locks,
// the run goes on without one. Where the lock fails otherwise, neither
// file is touched and the input is not read.
struct LockCase {
    std::string name;
    std::string injection; // strace's inject expression for the lock's calls
    int status;
    std::string err;
    std::string solution;
};

void PrintTo(const LockCase& c, std::ostream* out)
{
    *out << c.name << ": " << c.injection;
}

class LockErrors : public UnderStrace<::testing::TestWithParam<LockCase>> {};

// Two pairs and a token that is not a number, which is reported only where
// the input is read.
constexpr std::string_view lock_input = "0 1\n1 2\nx\n";

TEST_P(LockErrors, FailuresOfTheLock)
{
    const LockCase& c = GetParam();
    Workdir dir;
    dir.write("connected_poles.txt", lock_input);
    dir.write("solution.txt", stale);
    const Outcome outcome = dir.run(injecting("solution.txt", c.injection));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(dir.read("solution.txt"), c.solution);
    EXPECT_EQ(dir.read("connected_poles.txt"), lock_input);
}

constexpr std::string_view busy =
    "tarnwick: solution.txt: locked by another run or process; left untouched\n";

// The lock's calls on solution.txt alternate: an attempt to take the lock
// (F_OFD_SETLK), then a query for who holds the lock in the way
// (F_OFD_GETLK). Where strace fails the attempt, the query finds no lock,
// and the run tries again.
std::vector<LockCase> lock_failures()
{
    const std::string read = "tarnwick: connected_poles.txt:3:1: expected an integer, found "
                             "\"x\"; 2 pairs written\n";
    const std::string untouched(stale);
    auto failed = [&](const std::string& name, const std::string& error, const std::string& text) {
        return LockCase{name, "fcntl,?fcntl64:error=" + error, 2,
                        "tarnwick: solution.txt: " + text + "\n", untouched};
    };
    return {
        {"unsupported", "fcntl,?fcntl64:error=ENOLCK", 1, read, numbered_lines(2)},
        {"not_of_this_kind", "fcntl,?fcntl64:error=EINVAL", 1, read, numbered_lines(2)},
        {"held", "fcntl,?fcntl64:error=EAGAIN", 2, std::string(busy), untouched},
        {"held_said_as_denied", "fcntl,?fcntl64:error=EACCES", 2, std::string(busy), untouched},
        {"let_go_of_once", "fcntl,?fcntl64:error=EAGAIN:when=1", 1, read, numbered_lines(2)},
        {"let_go_of_twice", "fcntl,?fcntl64:error=EAGAIN:when=1..3+2", 1, read, numbered_lines(2)},
        // The query fails too. The run still treats the lock as another's
        // and does not try again.
        {"held_and_not_told_whose", "fcntl,?fcntl64:error=EAGAIN:when=1..2", 2, std::string(busy),
         untouched},
        {"let_go_of_each_time", "fcntl,?fcntl64:error=EAGAIN:when=1..5+2", 2, std::string(busy),
         untouched},
        failed("input_output_error", "EIO", "Input/output error"),
        failed("out_of_memory", "ENOMEM", "Cannot allocate memory"),
        failed("bad_descriptor", "EBADF", "Bad file descriptor"),
        failed("not_permitted", "EPERM", "Operation not permitted"),
        // The lock names EAGAIN, EACCES, EINVAL and ENOLCK. These lie
        // between and after them in errno's order.
        failed("bad_address", "EFAULT", "Bad address"),
        failed("deadlock", "EDEADLK", "Resource deadlock avoided"),
        failed("not_implemented", "ENOSYS", "Function not implemented"),
        failed("not_supported", "EOPNOTSUPP", "Operation not supported"),
    };
}
INSTANTIATE_TEST_SUITE_P(Strace, LockErrors, ::testing::ValuesIn(lock_failures()), CaseName());

class Lock : public UnderStrace<> {};

class NewOutput : public UnderStrace<> {};

// A lock that fails on a solution.txt that the run has just made leaves it
// there, empty. By then another run may have opened it and be writing into
// it, and removing the name would lose that run's output. strace matches
// a file that does not exist yet only by its absolute path.
TEST_F(NewOutput, FailedLockLeavesItEmpty)
{
    Workdir dir;
    dir.write("connected_poles.txt", lock_input);
    const Outcome outcome =
        dir.run(injecting(dir.path("solution.txt").string(), "fcntl,?fcntl64:error=EIO"));
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: Input/output error\n");
    ASSERT_TRUE(dir.exists("solution.txt"));
    EXPECT_EQ(dir.read("solution.txt"), "");
    EXPECT_EQ(dir.read("connected_poles.txt"), lock_input);
}

// If the lock is released before the run can ask who held it, the run
// takes it on the next try and holds it while it writes.
TEST_F(Lock, LetGoOfOnceIsTakenAfterAll)
{
    Workdir dir;
    dir.write("solution.txt", stale);
    Producer producer(dir);
    const pid_t pid = dir.start(injecting("solution.txt", "fcntl,?fcntl64:error=EAGAIN:when=1"));
    producer.open();
    producer.send("1 2\n");
    EXPECT_TRUE(dir.soon_holds(pid, "solution.txt", "{ 1 , 2 },  \n"));
    const int fd = support::open_file(dir.path("solution.txt"), O_RDONLY);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_GETLK, &lock), 0) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(lock.l_type, F_WRLCK) << "no write lock on solution.txt while the run writes";
    close_and_expect_completion(dir, producer, pid, "{ 1 , 2 },  \n");
}

// A lock that is released after the run has asked who held it still keeps
// the run from both files: only a lock that was gone before the run could
// ask is tried again. strace holds the query's result back for a second,
// and the test lets go of its lock meanwhile.
TEST_F(Lock, LetGoOfAfterItsHolderWasNamedIsNotTriedAgain)
{
    Workdir dir;
    const std::string input = "1 2\n3 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    std::optional<HeldLock> holder(std::in_place, dir.path("solution.txt"), F_SETLK);
    const fs::path log = dir.path("../locks");
    const pid_t pid = dir.start(
        traced(log, "fcntl,?fcntl64", "fcntl,?fcntl64:delay_exit=1000000:when=2", "solution.txt"));
    const bool asked = eventually(
        pid, [&] { return support::read_file(log).find("F_OFD_GETLK") != std::string::npos; });
    holder.reset();
    const Outcome outcome = dir.wait(pid);
    ASSERT_TRUE(asked) << support::read_file(log);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, "tarnwick: solution.txt: locked by process " + std::to_string(getpid()) +
                               "; left untouched\n");
    EXPECT_EQ(dir.read("solution.txt"), stale);
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
}

// A lock that another program holds on any byte of solution.txt, of either
// kind, keeps a run from both files. The test itself holds it, and does not
// open solution.txt while the run goes on: that would end a
// process-associated lock.
struct ForeignLockCase {
    std::string name;
    int command; // F_SETLK: process-associated; F_OFD_SETLK: open file description
    short type;
    off_t start;
    off_t length; // 0 to the end of the file, however long
};

void PrintTo(const ForeignLockCase& c, std::ostream* out)
{
    *out << c.name << ": " << (c.type == F_WRLCK ? "write" : "read") << " lock from " << c.start
         << " for " << c.length;
}

class EachForeignLock : public ::testing::TestWithParam<ForeignLockCase> {};

// The run ends while the lock is still held, rather than wait for it.
TEST_P(EachForeignLock, KeepsTheRunFromBothFiles)
{
    const ForeignLockCase& c = GetParam();
    Workdir dir;
    // The input is not read either, so its token that is not a number goes
    // unreported.
    const std::string input = "1 2\n3 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    const HeldLock holder(dir.path("solution.txt"), c.command, c.type, c.start, c.length);
    const Outcome outcome = dir.run();
    const std::string holder_named =
        c.command == F_SETLK ? "process " + std::to_string(getpid()) : "another run or process";
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, banner);
    EXPECT_EQ(outcome.err,
              "tarnwick: solution.txt: locked by " + holder_named + "; left untouched\n");
    EXPECT_EQ(dir.read("solution.txt"), stale);
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
}

std::vector<ForeignLockCase> foreign_locks()
{
    return {
        // As lockf(3) takes one.
        {"record_write_lock_on_byte_1000", F_SETLK, F_WRLCK, 1000, 1},
        {"record_read_lock_on_the_first_byte", F_SETLK, F_RDLCK, 0, 1},
        {"open_file_write_lock", F_OFD_SETLK, F_WRLCK, 0, 0},
        {"open_file_read_lock_on_the_first_byte", F_OFD_SETLK, F_RDLCK, 0, 1},
    };
}
INSTANTIATE_TEST_SUITE_P(Kinds, EachForeignLock, ::testing::ValuesIn(foreign_locks()), CaseName());

// When the run is in a PID namespace of its own, it cannot see the process
// that holds a process-associated lock. F_OFD_GETLK then gives the holder
// as 0, and the message names no process.
TEST(ForeignLock, HolderOutsideTheRunsPidNamespaceIsNotNamed)
{
    const fs::path unshare = "/usr/bin/unshare";
    if (!fs::exists(unshare))
        GTEST_SKIP() << "unshare(1) is not installed";
    if (const std::string why = lacking(Need::pid_namespace); !why.empty())
        GTEST_SKIP() << why;
    Workdir dir;
    const std::string input = "1 2\n3 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    const HeldLock holder(dir.path("solution.txt"), F_SETLK, F_WRLCK, 0, 1);
    Launch launch;
    launch.wrapper = {unshare.string(), "--pid", "--fork"};
    const Outcome outcome = dir.run(launch);
    if (outcome.err.starts_with("unshare: "))
        GTEST_SKIP() << outcome.err;
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.err, busy);
    EXPECT_EQ(dir.read("solution.txt"), stale);
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
}

// A process-associated lock that the run's own process took before the
// exec, and kept across it, is in the way too. Its holder is named: the run
// itself, as the run sees its own process. `in_own_pid_namespace` makes
// the run process 1 of a PID namespace of its own, as the first process of
// a container is.
void expect_own_lock_named(bool in_own_pid_namespace)
{
    Workdir dir;
    const std::string input = "1 2\n3 x\n";
    dir.write("connected_poles.txt", input);
    dir.write("solution.txt", stale);
    const std::string output = dir.path("solution.txt").string();
    const std::string out = dir.path("out").string();
    const std::string err = dir.path("err").string();
    const std::string run = dir.path("").string();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
        // A process group of its own lets a run that hangs be killed with
        // the process that started it.
        if (setpgid(0, 0) != 0)
            _exit(124);
        // In a new PID namespace, the next child is its process 1.
        if (in_own_pid_namespace) {
            if (unshare(CLONE_NEWPID) != 0)
                _exit(124);
            const pid_t first = fork();
            if (first > 0) {
                int status = 0;
                _exit(waitpid(first, &status, 0) == first && WIFEXITED(status) ? WEXITSTATUS(status)
                                                                               : 124);
            }
            if (first < 0)
                _exit(124);
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        const int held = open(output.c_str(), O_WRONLY);
        const int out_log = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_log = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (held < 0 || out_log < 0 || err_log < 0 || fcntl(held, F_SETLK, &lock) != 0 ||
            dup2(out_log, STDOUT_FILENO) < 0 || dup2(err_log, STDERR_FILENO) < 0 ||
            chdir(run.c_str()) != 0)
            _exit(125);
        execl(TARNWICK_EXECUTABLE, TARNWICK_EXECUTABLE, static_cast<char*>(nullptr));
        _exit(126);
    }
    const support::Ending ending = support::wait(pid, patience());
    const std::string holder = in_own_pid_namespace ? "1" : std::to_string(pid);
    EXPECT_EQ(ending.status, 2);
    EXPECT_EQ(dir.read("out"), banner);
    EXPECT_EQ(dir.read("err"),
              "tarnwick: solution.txt: locked by process " + holder + "; left untouched\n");
    EXPECT_EQ(dir.read("solution.txt"), stale);
    EXPECT_EQ(dir.read("connected_poles.txt"), input);
}

TEST(ForeignLock, HeldByTheRunsOwnProcessIsNamed)
{
    if (under_build_emulator())
        GTEST_SKIP() << "the lock would be the emulator's";
    expect_own_lock_named(false);
}

// Process 1 is a process like any other: it is named too.
TEST(ForeignLock, HeldByTheRunAsProcessOneIsNamed)
{
    if (under_build_emulator())
        GTEST_SKIP() << "the lock would be the emulator's";
    if (const std::string why = lacking(Need::pid_namespace); !why.empty())
        GTEST_SKIP() << why;
    expect_own_lock_named(true);
}

// A flock(2) lock is independent of the run's lock, so it does not stop a
// run. `flock solution.txt tarnwick` relies on that to serialise runs. For
// the same reason, a reader that holds a shared flock(2) lock does not stop
// a run.
TEST(ForeignLock, TakenWithFlockDoesNotStopARun)
{
    for (const int kind : {LOCK_EX, LOCK_SH}) {
        SCOPED_TRACE(kind == LOCK_EX ? "exclusive" : "shared");
        Workdir dir;
        dir.write("connected_poles.txt", numbered_input(2));
        dir.write("solution.txt", stale);
        const int holder = open(dir.path("solution.txt").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(flock(holder, kind), 0);
        const Outcome outcome = dir.run();
        close(holder);
        ASSERT_EQ(outcome.status, 0);
        ASSERT_EQ(outcome.err, "");
        ASSERT_EQ(dir.read("solution.txt"), numbered_lines(2));
    }
}

} // namespace
} // namespace tarnwick::testing
