#pragma once

// Runs tarnwick in a directory of its own and collects what it did. The
// program is the one built here, or the one that TARNWICK_TEST_PROGRAM names.

#include "launch.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwick::testing {

inline constexpr std::string_view banner = "Tarnwick - Start\n";

// Whether the program is built for coverage. It then writes its counts at
// exit, which it cannot do under a small limit on file size or memory.
inline constexpr bool coverage_build =
#if defined(TARNWICK_COVERAGE)
    true;
#else
    false;
#endif

// Whether the program is built for AddressSanitizer. g++ says so by a
// macro, clang by a feature.
// clang-format off
inline constexpr bool address_sanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
    __has_feature(address_sanitizer);
#else
    false;
#endif
// clang-format on

// What a test writes into solution.txt to see whether a run replaces it.
// A shorter output written over it without truncating it leaves its tail,
// which shows.
inline constexpr std::string_view stale = "an earlier solution, longer than any output here\n";

// How long a test waits for a run to end, or for what a run should soon do.
// It is ample on a loaded machine, yet a hung run fails its test within
// seconds. An emulator, a sanitizer or a coverage build slows runs down, so
// the build scales it for them.
inline std::chrono::milliseconds patience()
{
    return std::chrono::milliseconds(5000 * TARNWICK_TIME_SCALE);
}

// More than a run ever writes on standard output or on standard error: the
// usage, or a handful of messages, is far less.
inline constexpr std::uintmax_t max_log = std::uintmax_t{64} * 1024;

// How a run ended, and what it wrote on standard output and error.
struct Outcome {
    int status = -1; // the exit status, -1 when a signal ended the run
    int signal = 0; // that signal
    std::string out;
    std::string err;
};

// What a test chooses of a run. Workdir::start fills in the rest.
using support::Launch;

// A temporary directory whose run/ is where tarnwick runs. A run that has
// not been waited for when the object goes, as after a failed assertion,
// is killed with what it started, and reaped, so that no test leaves a run
// behind.
class Workdir {
public:
    Workdir();
    ~Workdir();
    Workdir(const Workdir&) = delete;
    Workdir& operator=(const Workdir&) = delete;

    [[nodiscard]] std::filesystem::path path(const std::string& name) const { return run_ / name; }
    void write(const std::string& name, std::string_view content) const;
    [[nodiscard]] std::string read(const std::string& name) const;
    [[nodiscard]] bool exists(const std::string& name) const;

    // Starts tarnwick in run/ and returns the id of the process started:
    // tarnwick, or the wrapper that runs it (strace, unshare(1), an
    // emulator). Whatever `launch` leaves unset gets the defaults below.
    // Standard input is /dev/null.
    // Standard output and error go to files beside run/, which wait() reads.
    // The environment holds only PATH. In a coverage build, a run as another
    // user or under a limit is also told where its counts go. The umask is
    // 022. If the build has an emulator, the wrapper (if any) runs the
    // emulator, and the emulator runs tarnwick.
    [[nodiscard]] pid_t start(Launch launch = {}) const;
    // Waits for the run started as `pid`. A run that takes longer than
    // `limit`, or writes more than max_log bytes on standard output or
    // error, is killed, and the test fails with a message saying so.
    Outcome wait(pid_t pid, std::chrono::milliseconds limit = patience()) const;
    Outcome run(const Launch& launch = {}) const { return wait(start(launch)); }

    // Waits until the file `name` holds `expected`. It keeps waiting while
    // the file holds the start of `expected`. It also keeps waiting while the
    // file holds `expected` and part of a line, since the run can still cut
    // that part off. It gives up as
    // soon as the file has changed into anything else, or once the run
    // `pid` has ended. So a wrong line, or a line too many, fails the test
    // at once.
    [[nodiscard]] ::testing::AssertionResult soon_holds(pid_t pid, const std::string& name,
                                                        std::string_view expected) const;

    // Returns why no run here can still do what a test waits for: every run
    // not yet waited for has ended, or one has written more than max_log
    // bytes on standard output or error. Returns an empty string while some
    // run still can.
    [[nodiscard]] std::string hopeless() const;

    // Makes run/ and everything in it belong to `user`, for runs as that
    // user. They run a copy of tarnwick beside run/, since that user may
    // not reach the build tree.
    void make_usable_by(uid_t user);

private:
    // "output" or "error" when the run `pid` has written more than max_log
    // bytes there, and empty otherwise.
    [[nodiscard]] std::string overgrown(pid_t pid) const;

    std::filesystem::path root_;
    std::filesystem::path run_;
    std::filesystem::path executable_ = TARNWICK_EXECUTABLE;
    // The path of each run's two logs, without the suffix .stdout or
    // .stderr.
    mutable std::map<pid_t, std::string> logs_;
    // The runs not yet waited for.
    mutable std::set<pid_t> running_;
};

// A launch as a user to whom file permission bits apply. The superuser opens
// any file whatever its mode bits say, so where the tests run as root the run
// is made as nobody, and the work directory is given to nobody.
Launch as_unprivileged_user(Workdir& dir);

// Feeds a run's input through a FIFO made as connected_poles.txt, in as
// many pieces as the test likes.
class Producer {
public:
    explicit Producer(const Workdir& dir);
    ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Opens the FIFO. This waits until tarnwick opens it too. It throws
    // std::runtime_error instead once no run can open it, as
    // Workdir::hopeless() tells, or after patience().
    void open();
    void send(std::string_view text) const;
    void close();

private:
    const Workdir& dir_;
    std::filesystem::path fifo_;
    int fd_ = -1;
};

// Points connected_poles.txt at the file `input` of `dir` and solution.txt
// at its file `output`, two distinct files, and expects a run to copy the
// pairs of one into the other and leave the input as it was.
void expect_copied_through_links(const Workdir& dir, const std::string& input,
                                 const std::string& output);

// Closes the producer's end of the FIFO, which ends the input. The run `pid`
// must then end as a completed run does: with status 0, nothing on standard
// error, and `solution` in solution.txt.
void close_and_expect_completion(const Workdir& dir, Producer& producer, pid_t pid,
                                 std::string_view solution);

// A lock on a file that this process holds while the object lives. It
// stands in a run's way as another run's or program's lock would. `command`
// is F_OFD_SETLK for an open file description lock, the kind a run takes,
// or F_SETLK for a process-associated lock, which belongs to this process.
// A `length` of 0 reaches to the end of the file. The file is made if it
// is missing. Closing any descriptor of the file in this process ends its
// process-associated locks, so while a test holds one, it must not open
// and close the file.
class HeldLock {
public:
    // Throws std::system_error when the lock cannot be taken.
    HeldLock(const std::filesystem::path& path, int command, short type = F_WRLCK, off_t start = 0,
             off_t length = 0);
    ~HeldLock();
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;

private:
    int fd_;
};

// The writing end of a pipe whose reader has gone; the caller closes it.
int pipe_without_reader();

// Whether tarnwick runs under an emulator that the build names, as in a
// cross build. The emulator's own process then holds the signals,
// descriptors and limits that some tests look at.
bool under_build_emulator();

// Whether the kernel starts an emulator for every program, as in a root of
// another machine: for the tests, tarnwick and the tools the tests start.
// No build setting names it. The tests leave out the checks that it
// breaks, each with the reason.
bool emulated_by_kernel();

// Skips the test that is running where strace is not installed, or where
// it runs under the kernel's emulator and cannot trace. Called from a
// fixture's SetUp, it keeps the test's body from running.
void skip_without_strace();

// What some tests need of the system beyond what any user has. Being root
// is not enough: a user namespace, as in a rootless container or under
// unshare -Ur, may map no other user, and a container may forbid new
// namespaces and mounts.
enum class Need {
    // Runs to which file permission bits apply (as_unprivileged_user()).
    mode_bits,
    mount, // a tmpfs mounted in a mount namespace of the test's own
    // A process in a PID namespace of its own, made without a user
    // namespace.
    pid_namespace,
};

// Why the system does not give what a test needs, found by trying it in a
// child process; empty where it does. A test skips with the reason:
//   if (const std::string why = lacking(Need::mount); !why.empty()) GTEST_SKIP() << why;
std::string lacking(Need need);

// The fixture of tests that run tarnwick under strace: each skips where
// strace is not installed.
template <class Base = ::testing::Test>
class UnderStrace : public Base {
protected:
    void SetUp() override { skip_without_strace(); }
};

// A launch of tarnwick under strace, for Workdir::start(). strace injects
// `injection` into the system calls on `path`, or on any file where `path`
// is empty. An injection, as strace's -e inject= takes it, names the calls
// and makes them fail, return a result, raise a signal or wait. `path` must
// exist before the run.
Launch injecting(const std::string& path, const std::string& injection);

// The same with several injections, into the calls on any of `paths`, or
// on any file where there are none.
Launch injecting(const std::vector<std::string>& paths, const std::vector<std::string>& injections);

// A launch of tarnwick under strace, for Workdir::start(). strace writes
// the system calls that `calls` names into the file `log`, one a line, and
// injects `injection` where it is not empty. strace injects only into the
// calls it traces, so `calls` must name every call that `injection` names.
// Where `path` is not empty, only the calls on it count.
Launch traced(const std::filesystem::path& log, const std::string& calls,
              const std::string& injection = "", const std::string& path = "");

// The child of process `pid`: the program, where `pid` is strace. None
// before strace has started it.
std::optional<pid_t> child_of(pid_t pid);

// Whether process `pid` has `path` open with the access mode `mode`.
bool has_open(pid_t pid, const std::filesystem::path& path, int mode);

// Whether the run started as `pid` has ended; it is left to be waited for.
bool has_ended(pid_t pid);

// Waits until `ready` holds, and checks it every few milliseconds. It gives
// up after `limit`, or once the run `pid` has ended and `ready` still does
// not hold, since then it never will.
template <class Ready>
bool eventually(pid_t pid, Ready ready, std::chrono::milliseconds limit = patience());

} // namespace tarnwick::testing

template <class Ready>
bool tarnwick::testing::eventually(pid_t pid, Ready ready, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (has_ended(pid))
            return ready();
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
