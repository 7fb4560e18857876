#pragma once

// Ids of raised call-outs that must never repeat in a process: a counter
// that stops at its largest value, after which nothing more is raised.

#include <atomic>
#include <cstdint>
#include <optional>

#include "live/counters.hpp"

namespace zv::callouts {

inline std::optional<std::uint64_t> next_call_id(std::atomic<std::uint64_t>& counter) {
    const std::uint64_t before = live::saturating_increment(counter);
    if (before == live::kCounterMax) return std::nullopt;
    return before + 1;
}

}  // namespace zv::callouts
