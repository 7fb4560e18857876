#pragma once

// A pit fuel request and its plan on the simulator's fuel grid: the
// simulator takes a raw setting from 1 to 32,767 and turns it into litres by
// its own step, offset and rounding, so the plan is the smallest setting that
// gives at least the litres wanted, and the litres it will read back as.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"

namespace zv::sim_controls {

enum class GridRounding : std::uint8_t { down = 0, nearest = 1, up = 2 };

struct FuelGrid {
    double step = 0.0;    // litres, 0 < step <= 32,767
    double offset = 0.0;  // litres, 0 <= offset < step
    GridRounding rounding = GridRounding::down;
};

inline constexpr std::uint32_t kMaxFuelSetting = 32767;

bool grid_valid(const FuelGrid& grid);
// The litres a raw setting gives on the grid; none when not finite.
std::optional<double> grid_value(const FuelGrid& grid, std::uint32_t setting);

// 4 units in the last place of the larger of the two as 32-bit floats: how
// far a reading may stray from a value the simulator keeps as a float.
double float_tolerance(double a, double b);

struct FuelRequest {
    double requested_litres = 0.0;
    // The request names the total in the tank: the amount to add is the
    // request minus the fuel at request time.
    bool total = false;
    double current_fuel = 0.0;
    std::uint64_t stamp = 0;
    core::MonotonicTime deadline{};
    std::optional<FuelGrid> grid;  // none while the grid is not known yet
    std::array<bool, 2> ready{true, true};
    std::optional<core::MonotonicTime> confirmed;
    bool replan = false;
    std::string mode_text;
    std::string reason_text;
};

// Why no plan can be made now.
enum class PlanRefusal : std::uint8_t {
    out_of_range = 1,
    no_request = 4,
    other_stamp = 5,
    not_ready = 10,
    already_confirmed = 11,
};

struct FuelPlan {
    double litres = 0.0;     // what the setting reads back as
    double tolerance = 0.0;  // of the read-back
    double target = 0.0;     // litres wanted
    std::uint32_t setting = 0;

    bool operator==(const FuelPlan&) const = default;
};

// The litres the request adds (never below 0).
double effective_target(const FuelRequest& request);

std::expected<FuelPlan, PlanRefusal> plan_fuel_amount(const std::optional<FuelRequest>& request, std::uint64_t stamp,
                                                     core::MonotonicTime now);

struct FuelRequestStatus {
    bool total = false;
    double requested_litres = 0.0;
    bool live = false;  // before the request's deadline
    double current_fuel = 0.0;
    double target = 0.0;
    std::uint64_t stamp = 0;
    std::array<bool, 2> ready{};
    std::string_view grid_state;  // "pendingWindows" or "qualified"
    std::string mode_text;
    std::string reason_text;
    bool plannable = false;
    bool replan = false;
    bool deadline_passed = false;
};

FuelRequestStatus fuel_request_status(const FuelRequest& request, core::MonotonicTime now);

// One option the adapter labels for the pit menu.
struct LabelledOption {
    std::uint8_t type = 0;  // below 64
    std::string text;

    bool operator==(const LabelledOption&) const = default;
};

// The options sorted by type; none when the list is empty or over 64
// entries, a type repeats or is 64 or more, or a text (trimmed) is empty,
// over 80 characters, or holds a control character.
std::optional<std::vector<LabelledOption>> labelled_options(const std::vector<LabelledOption>& options);

}  // namespace zv::sim_controls
