#pragma once

// Channels a Le Mans Ultimate file does not carry but the lap analysis needs,
// derived from those it does: the yaw rate (from the wheel-speed difference
// across the car, else the GPS heading, else lateral acceleration over speed)
// and the fuel use per hour (from the fuel level over a window of samples).
// Every input holds one value per master-clock tick. Pure and infallible:
// missing channels select a weaker method, degenerate input gives zeros.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "lmu/internal/engine.hpp"
#include "lmu/internal/parse_error.hpp"

namespace zv::lmu {

// "Wheel Speed" value1..value4 in row order, m/s.
struct WheelSpeeds {
    std::vector<double> value1;
    std::vector<double> value2;
    std::vector<double> value3;
    std::vector<double> value4;

    std::size_t size() const { return value1.size(); }
};

// NULL reads as 0; an engine failure (a missing table included) is DuckDb
// "Wheel Speed: {message}".
// Room for `expected_rows` rows is made at once (the clock's ticks: the
// table has a row on each).
std::expected<WheelSpeeds, LmuParseError> read_lmu_wheel_speeds(engine::Connection& connection,
                                                                std::size_t expected_rows);

// Each output the mean of the input within `window` / 2 on either side, the
// window shrinking at both ends; input no longer than the window is returned
// as it is.
std::vector<float> centred_moving_average(std::span<const float> values, std::size_t window);

// rad/s, one per tick. Wheel speeds count only with one row per tick.
// `ground_speed_kmh` and `lateral_g` are the channels in the file's own units;
// `dt` is the mean tick interval in seconds.
std::vector<float> derive_lmu_yaw_rate(const WheelSpeeds* wheels, std::optional<std::span<const double>> latitude,
                                       std::optional<std::span<const double>> longitude,
                                       std::span<const double> ground_speed_kmh, std::span<const double> lateral_g,
                                       std::size_t n, double dt);

// Fuel-level units per hour, one per tick: the fall of the fuel level over
// the 100 ticks either side. Refuelling and standing still give 0, never a
// negative rate.
std::vector<float> derive_fuel_use_rate(std::span<const double> fuel_level, std::span<const double> master_clock);

}  // namespace zv::lmu
