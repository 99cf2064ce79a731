// Runs under a limit on memory, at every limit page by page. A run either
// does not start and touches nothing, or completes as usual, or fails with
// its own messages and status 2 and leaves both files as they were. It
// never ends by a signal of its own.

#include "case_name.hpp"
#include "run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/resource.h>

namespace tarnwick::testing {
namespace {

// A program built for AddressSanitizer reserves more address space at its
// start than any of these limits allow.
constexpr bool address_sanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
    __has_feature(address_sanitizer);
#else
    false;
#endif

constexpr rlim_t page = 4096;

// The sweep goes on until this many limits in a row have let the run
// complete, and gives up past the highest limit.
constexpr int completions_in_a_row = 16;
constexpr rlim_t highest_limit = rlim_t{64} << 20U;

// A limit on memory, as the launch sets it.
struct LimitCase {
    std::string name;
    std::optional<rlim_t> Launch::*limit;
    // Whether a run that started under some limit starts under every higher
    // one. Not so for the stack: the kernel puts its top at a random offset,
    // so near the least that will do, one run has the room and the next not.
    bool starts_above_a_start = true;
    // Whether the limit binds the heap. A coverage build's profiling
    // runtime allocates at exit, and ends by SIGSEGV where that fails.
    bool binds_the_heap = true;
};

// Whether the run did not start. Either the kernel could not map the
// program, and ended the process by SIGSEGV before it ran, with nothing
// said. Or the dynamic loader or the C library's start could not map or
// allocate what they need, and exited with status 127 and a message that
// is not the program's own.
bool did_not_start(const Outcome& outcome)
{
    if (!outcome.out.empty())
        return false;
    if (outcome.signal == SIGSEGV)
        return outcome.err.empty();
    return outcome.status == 127 && !outcome.err.starts_with("tarnwick: ");
}

// Whether every line of `text` is one of the program's messages.
bool only_messages(std::string_view text)
{
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (!text.starts_with("tarnwick: ") || end == std::string_view::npos)
            return false;
        text.remove_prefix(end + 1);
    }
    return true;
}

std::string describe(const Outcome& outcome)
{
    return "status " + std::to_string(outcome.status) + ", signal " +
           std::to_string(outcome.signal) + ", standard output \"" + outcome.out +
           "\", standard error \"" + outcome.err + "\"";
}

class MemoryLimits : public ::testing::TestWithParam<LimitCase> {};

// Once the run has started at one limit, it must start at every higher
// one. A failure to start at a higher limit would be the program's fault.
TEST_P(MemoryLimits, NeverEndTheRunBySignal)
{
    if (under_emulator())
        GTEST_SKIP() << "the limit would be the emulator's";
    if (address_sanitizer)
        GTEST_SKIP() << "built for AddressSanitizer";
    if (coverage_build && GetParam().binds_the_heap)
        GTEST_SKIP() << "built for coverage: the profiling runtime's allocation at exit fails";
    Workdir dir;
    const std::string input = "1 2\n3 x\n";
    const std::string message = "tarnwick: connected_poles.txt:2:3: expected an integer, found "
                                "\"x\"; 1 pair written\n";
    const std::string solution = "{ 1 , 2 },  \n";
    bool started = false;
    int completions = 0;
    for (rlim_t limit = 0; completions < completions_in_a_row; limit += page) {
        ASSERT_LE(limit, highest_limit) << "no run completed";
        dir.write("connected_poles.txt", input);
        dir.write("solution.txt", stale);
        Launch launch;
        launch.*GetParam().limit = limit;
        const Outcome outcome = dir.run(launch);
        const std::string at = "at a limit of " + std::to_string(limit / 1024) + " KiB: ";
        ASSERT_EQ(dir.read("connected_poles.txt"), input) << at << describe(outcome);
        if (outcome.status == 1 && outcome.out == banner && outcome.err == message &&
            dir.read("solution.txt") == solution) {
            started = true;
            ++completions;
            continue;
        }
        completions = 0;
        ASSERT_EQ(dir.read("solution.txt"), stale) << at << describe(outcome);
        if (outcome.status == 2 && (outcome.out.empty() || outcome.out == banner) &&
            !outcome.err.empty() && only_messages(outcome.err)) {
            started = true;
            continue;
        }
        ASSERT_TRUE(did_not_start(outcome)) << at << describe(outcome);
        ASSERT_FALSE(started && GetParam().starts_above_a_start)
            << at << "did not start, but started at a lower limit: " << describe(outcome);
    }
}

std::vector<LimitCase> limits()
{
    return {
        {"data", &Launch::data_limit},
        {"address_space", &Launch::address_space_limit},
        // The input's block is static, not on the stack.
        {"stack", &Launch::stack_limit, false, false},
    };
}
INSTANTIATE_TEST_SUITE_P(Pages, MemoryLimits, ::testing::ValuesIn(limits()), CaseName());

} // namespace
} // namespace tarnwick::testing
