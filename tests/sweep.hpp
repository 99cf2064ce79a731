#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

namespace tarnwick::testing {

// Calls check(i) for every i in [from, to), the lower half on this thread
// and the upper half on one more, until a check fails, and gives an i whose
// check failed.
template <class Check>
std::optional<std::uint64_t> find_failure(std::uint64_t from, std::uint64_t to, Check check)
{
    const std::uint64_t middle = from + (to - from) / 2;
    std::atomic<bool> failed = false;
    std::array<std::optional<std::uint64_t>, 2> found;
    auto sweep = [&](std::size_t half) {
        const std::uint64_t first = half == 0 ? from : middle;
        const std::uint64_t last = half == 0 ? middle : to;
        for (std::uint64_t i = first; i < last && !failed.load(std::memory_order_relaxed); ++i) {
            if (!check(i)) {
                found[half] = i;
                failed = true;
            }
        }
    };
    {
        const std::jthread upper(sweep, 1);
        sweep(0);
    }
    return found[0] ? found[0] : found[1];
}

} // namespace tarnwick::testing
