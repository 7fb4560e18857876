#pragma once

// Counters of the live spine saturate instead of wrapping: u64 counters and
// generations at 18446744073709551615, per-lap and reason counts at 4294967295.

#include <atomic>
#include <cstdint>
#include <limits>

namespace zv::live {

inline constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > kCounterMax - b ? kCounterMax : a + b;
}

constexpr void bump(std::uint64_t& counter, std::uint64_t by = 1) { counter = saturating_add(counter, by); }

constexpr void bump(std::uint32_t& counter) {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

// Adds 1 unless at the limit; answers the value before.
inline std::uint64_t saturating_increment(std::atomic<std::uint64_t>& counter) {
    std::uint64_t value = counter.load(std::memory_order_acquire);
    while (value != kCounterMax && !counter.compare_exchange_weak(value, value + 1, std::memory_order_acq_rel)) {
    }
    return value;
}

}  // namespace zv::live
