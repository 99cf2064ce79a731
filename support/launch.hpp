#pragma once

// Starts a program with chosen standard descriptors, and waits for it: for
// the end-to-end tests and the benchmark.

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::support {

// What a child runs and what it starts with. The descriptors are the
// parent's; each becomes the child's standard input, output or error, or
// is left closed there when it is -1.
struct Launch {
    std::vector<std::string> argv; // argv[0] is the program's path
    std::optional<std::vector<std::string>> environment; // the parent's if none
    std::filesystem::path directory; // the parent's if empty
    std::array<int, 3> standard = {-1, -1, -1};
    std::optional<mode_t> umask;
    std::optional<rlim_t> file_size_limit;
    bool ignore_sigpipe = false;
    std::optional<uid_t> user; // with the group of the same number
};

// How a child ended.
struct Ending {
    int status = -1; // the exit status, -1 when a signal ended it
    int signal = 0; // that signal
    rusage usage{};
};

// Starts the child; throws std::system_error when it cannot.
pid_t start(const Launch& launch);

// Waits for the child; kills it and throws if it takes longer than
// `limit`, which only guards against a hang.
Ending wait(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Opens a file for a child's descriptor; it is not inherited otherwise.
int open_file(const std::filesystem::path& path, int flags);

std::string read_file(const std::filesystem::path& path);

} // namespace tarnwick::support
