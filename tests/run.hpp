#pragma once

// Runs the built tarnwick in a directory of its own and collects what it did.

#include "launch.hpp"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing {

inline constexpr std::string_view banner = "Tarnwick - Start\n";

// What solution.txt holds before a run that should replace it.
inline constexpr std::string_view stale = "an earlier solution, longer than any output here\n";

struct Outcome {
    int status = -1; // the exit status, -1 when a signal ended the run
    int signal = 0; // that signal
    std::string out;
    std::string err;
};

// How tarnwick is run: in run/, with its standard input /dev/null and its
// standard output and error in files beside it where `standard` does not
// say otherwise, with only PATH in its environment and umask 022 where
// `environment` and `umask` do not. `program` and `directory` are set by
// the Workdir.
using support::Launch;

// A temporary directory in which tarnwick runs, in run/.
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

    // Starts tarnwick and returns its process id.
    [[nodiscard]] pid_t start(Launch launch = {}) const;
    // Waits for the run started as `pid`; kills it if it takes longer than
    // `limit`, which only guards against a hang.
    Outcome wait(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) const;
    Outcome run(const Launch& launch = {}) const { return wait(start(launch)); }

    // Gives run/ and everything in it to `user`, and runs a copy of
    // tarnwick beside it, which that user can reach wherever the build is.
    void give_to(uid_t user);

private:
    std::filesystem::path root_;
    std::filesystem::path run_;
    std::filesystem::path executable_ = TARNWICK_EXECUTABLE;
    mutable std::map<pid_t, std::string> logs_; // the prefix of each run's stdout and stderr
};

// Writes the input into connected_poles.txt made a FIFO, a little at a time.
class Producer {
public:
    explicit Producer(const Workdir& dir);
    ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Opens the FIFO, which waits for tarnwick to open it too.
    void open();
    void send(std::string_view text) const;
    void close();

private:
    std::filesystem::path fifo_;
    int fd_ = -1;
};

// The writing end of a pipe whose reader has gone; the caller closes it.
int pipe_without_reader();

bool have_strace();

// What some tests need of the system beyond what any user has. Being root
// is not enough: a user namespace, as in a rootless container or under
// unshare -Ur, may map no other user, and a container may forbid new
// namespaces and mounts.
enum class Need {
    // Runs that the mode bits of their files bind. The superuser opens
    // whatever they say, so a run by root is made as nobody instead.
    mode_bits,
    mount, // a tmpfs mounted in a mount namespace of the test's own
    pid_namespace, // a process in a PID namespace of its own
};

// Why the system does not give what a test needs, found by trying it in a
// child process; empty where it does. A test skips with the reason:
//   if (const std::string why = lacking(Need::mount); !why.empty()) GTEST_SKIP() << why;
std::string lacking(Need need);

// Runs tarnwick under strace, which makes the calls that `tamper` picks on
// `path` (on any file if it is empty) fail as it says; the path exists
// beforehand.
Launch tampered(const std::string& path, const std::string& tamper);

// Waits until `ready` holds, checking every few milliseconds; false if it
// did not within `limit`.
template <class Ready>
bool eventually(Ready ready, std::chrono::seconds limit = std::chrono::seconds(20));

} // namespace tarnwick::testing

#include <thread>

template <class Ready>
bool tarnwick::testing::eventually(Ready ready, std::chrono::seconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
