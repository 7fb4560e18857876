#pragma once

// Read budgets and byte views shared by the suites of the budgeted readers.

#include "core/clock.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace zv::test {

// A budget that never runs out and is not cancelled.
inline telemetry::ReadBudget open_read_budget() {
    return telemetry::ReadBudget{.cancel = {}, .deadline = core::MonotonicTime::max(), .clock = nullptr};
}

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace zv::test
