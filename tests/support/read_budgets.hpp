#pragma once

// Read budgets and byte views shared by the suites of the budgeted readers.

#include "core/clock.hpp"
#include "telemetry/read_budget.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>

namespace zv::test {

// A budget that never runs out and is not cancelled.
inline telemetry::ReadBudget open_read_budget() {
    return telemetry::ReadBudget{.cancel = {}, .deadline = core::MonotonicTime::max(), .clock = nullptr};
}

// A clock that moves on by a millisecond every time it is read: a deadline a
// few reads away passes while a read is under way.
class TickingClock final : public core::Clock {
public:
    core::MonotonicTime monotonic_now() const override {
        return core::MonotonicTime{} + std::chrono::milliseconds(ticks_.fetch_add(1) + 1);
    }
    core::WallTime wall_now() const override { return core::WallTime{}; }
    core::WaitOutcome wait_until(core::MonotonicTime, std::stop_token) override { return core::WaitOutcome::reached; }

private:
    mutable std::atomic<std::int64_t> ticks_{0};
};

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zv::test
