// Runs under a limit on memory, at every limit page by page. A run either
// does not start, and prints nothing and touches neither file, or runs as
// usual. It never starts and then fails.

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

constexpr rlim_t page = 4096;

// The sweep goes on until this many limits in a row have let the run
// complete, and gives up past the highest limit.
constexpr int completions_in_a_row = 16;
constexpr rlim_t highest_limit = rlim_t{64} << 20U;

// A limit on memory, as the launch sets it.
struct MemoryLimit {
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

// A program that cannot get its memory at start exits with status 127
// before main, with one of these messages. The dynamic loader gives one
// when it cannot map a library, allocate for itself or map the first
// thread's storage. A static program's start code gives one when it cannot
// allocate that storage. None of them is the program's own.
bool is_start_up_message(std::string_view text)
{
    const std::string loader =
        std::string(TARNWICK_EXECUTABLE) + ": error while loading shared libraries: ";
    return text == "Fatal glibc error: Cannot allocate TLS block\n" ||
           text == "cannot allocate TLS data structures for initial thread\n" ||
           text == "out of memory\n" ||
           (text.starts_with(loader) && text.find('\n') == text.size() - 1);
}

// Whether the run did not start, and said nothing of its own. The kernel
// may refuse the exec, and the launcher's child then exits with status 127
// in silence. Or the kernel cannot map the program, or its start cannot
// map what it needs, and the process ends by SIGSEGV before main. Or the
// start exits with status 127 and a message of the C library's.
bool did_not_start(const Outcome& outcome)
{
    if (!outcome.out.empty())
        return false;
    if (outcome.signal == SIGSEGV)
        return outcome.err.empty();
    return outcome.status == 127 && (outcome.err.empty() || is_start_up_message(outcome.err));
}

std::string describe(const Outcome& outcome)
{
    return "status " + std::to_string(outcome.status) + ", signal " +
           std::to_string(outcome.signal) + ", standard output \"" + outcome.out +
           "\", standard error \"" + outcome.err + "\"";
}

class MemoryLimits : public ::testing::TestWithParam<MemoryLimit> {};

// Once the run has started at one limit, it must start at every higher
// one, except under a limit on the stack (see starts_above_a_start). A
// failure to start at a higher limit would be the program's fault.
TEST_P(MemoryLimits, EitherDoesNotStartOrRunsAsUsual)
{
    if (under_build_emulator())
        GTEST_SKIP() << "the limit would be the emulator's";
    if (address_sanitizer)
        GTEST_SKIP() << "built for AddressSanitizer, which reserves more address space at "
                        "its start than any of these limits allow";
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
        ASSERT_TRUE(did_not_start(outcome)) << at << describe(outcome);
        ASSERT_FALSE(started && GetParam().starts_above_a_start)
            << at << "did not start, but started at a lower limit: " << describe(outcome);
    }
}

std::vector<MemoryLimit> limits()
{
    return {
        {"data", &Launch::data_limit},
        {"address_space", &Launch::address_space_limit},
        // A stack limit does not bind the heap. The input's block is static,
        // so it takes no stack either.
        {"stack", &Launch::stack_limit, false, false},
    };
}
INSTANTIATE_TEST_SUITE_P(Pages, MemoryLimits, ::testing::ValuesIn(limits()), CaseName());

} // namespace
} // namespace tarnwick::testing
