#pragma once

// Starts a program with chosen standard descriptors, and waits for it: for
// the end-to-end tests and the benchmark.

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::support {

// What a child runs and what it starts with.
struct Launch {
    std::vector<std::string> wrapper; // runs the program, as in {"strace", ...}
    std::string program; // the program's path
    std::vector<std::string> arguments;
    std::optional<std::vector<std::string>> environment; // the parent's if none
    std::filesystem::path directory; // the parent's if empty
    // The parent's descriptors that become the child's standard input, output
    // and error; -1 leaves one closed, none leaves the parent's own.
    std::array<std::optional<int>, 3> standard;
    std::optional<mode_t> umask;
    std::optional<rlim_t> file_size_limit;
    std::optional<rlim_t> data_limit;
    std::optional<rlim_t> address_space_limit;
    std::optional<rlim_t> stack_limit;
    std::optional<rlim_t> open_files_limit;
    // In the child, every signal from 1 to 64, 32 and 33 included, starts
    // at its default action and unblocked. A signal in ignored_signals
    // starts ignored instead, and one in blocked_signals starts blocked.
    std::vector<int> ignored_signals;
    std::vector<int> blocked_signals;
    std::optional<uid_t> user; // with the group of the same number
};

// How a child ended.
struct Ending {
    int status = -1; // the exit status, -1 when a signal ended it
    int signal = 0; // that signal
    rusage usage{};
};

// A set of signals as the kernel takes it on the machines that the tests
// are built for (x86_64, i686, s390x and armhf): bit n - 1 for signal n.
// The C library's own calls would leave 32 and 33 out.
std::uint64_t kernel_signal_set(const std::vector<int>& signals);

// Starts the child; throws std::system_error when it cannot.
pid_t start(const Launch& launch);

// Thrown when a child takes longer than it was given.
struct TooLong : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Waits for the child; kills it and throws TooLong if it takes longer than
// `limit`.
Ending wait(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Opens a file to give to a child as a standard descriptor. It is opened
// close-on-exec, so that no other child inherits it.
int open_file(const std::filesystem::path& path, int flags);

// The whole of a file, or nothing where it cannot be read.
std::string read_file(const std::filesystem::path& path);

} // namespace tarnwick::support
