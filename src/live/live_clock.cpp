#include "live/live_clock.hpp"

#include <chrono>

namespace zv::live {

MonotonicLiveClock::MonotonicLiveClock(std::shared_ptr<core::Clock> clock)
    : clock_(std::move(clock)), origin_(clock_->monotonic_now()) {}

std::uint64_t MonotonicLiveClock::now_us() const {
    // A signed 64-bit count of microseconds lasts 292,000 years: no saturation needed in practice.
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock_->monotonic_now() - origin_).count();
    return us <= 0 ? 0 : static_cast<std::uint64_t>(us);
}

}  // namespace zv::live
