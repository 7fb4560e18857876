#pragma once

// Ids of raised call-outs that must never repeat in a process: a counter
// that stops at its largest value, after which nothing more is raised.

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>

namespace zv::callouts {

inline std::optional<std::uint64_t> next_call_id(std::atomic<std::uint64_t>& counter) {
    std::uint64_t value = counter.load();
    do {
        if (value == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    } while (!counter.compare_exchange_weak(value, value + 1));
    return value + 1;
}

}  // namespace zv::callouts
