#pragma once

// Checks every case of a range on a thread for each processor, for the
// exhaustive sweeps.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// One thread for each processor this process may run on: those of its
// affinity mask (as taskset or a container leaves it), or, where that cannot
// be read, all of the machine's.
inline std::uint64_t sweep_threads()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0)
        return static_cast<std::uint64_t>(CPU_COUNT(&allowed));
    return std::max(std::thread::hardware_concurrency(), 1U);
}

// Lowers `first` to `i` unless it is lower already.
inline void lower_to(std::atomic<std::uint64_t>& first, std::uint64_t i)
{
    std::uint64_t seen = first.load();
    while (i < seen && !first.compare_exchange_weak(seen, i)) {
    }
}

// Calls check(i) for every i in [from, to) on sweep_threads() threads. Each
// thread takes the next chunk of the range in turn. Returns the lowest i
// whose check failed, or none. Once a check has failed, no thread starts a
// chunk at or beyond that i, and chunks already begun stop there. So every i
// below the returned one has been checked.
// About 64 chunks a thread keep the threads busy to the end when other
// programs take some of the processors.
template <class Check>
std::optional<std::uint64_t> find_failure(std::uint64_t from, std::uint64_t to, Check check)
{
    if (from >= to)
        return std::nullopt;
    const std::uint64_t threads = std::min(sweep_threads(), to - from);
    const std::uint64_t chunk = std::max<std::uint64_t>((to - from) / (threads * 64), 1);
    std::atomic<std::uint64_t> next = from;
    std::atomic<std::uint64_t> failure = to;
    auto sweep = [&] {
        for (;;) {
            const std::uint64_t start = next.fetch_add(chunk, std::memory_order_relaxed);
            if (start >= failure.load(std::memory_order_relaxed))
                return;
            const std::uint64_t end = std::min(start + chunk, to);
            for (std::uint64_t i = start; i < end && i < failure.load(std::memory_order_relaxed);
                 ++i) {
                if (!check(i)) {
                    lower_to(failure, i);
                    return;
                }
            }
        }
    };
    {
        std::vector<std::jthread> others;
        for (std::uint64_t t = 1; t < threads; ++t)
            others.emplace_back(sweep);
        sweep();
    }
    if (failure.load() == to)
        return std::nullopt;
    return failure.load();
}

} // namespace tarnwick::testing
