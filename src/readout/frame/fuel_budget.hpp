#pragma once

// How long the fuel on board lasts and how much is needed to the finish: the
// fuel widget's budget over the consumption of its chosen window, and the
// figures the widget shows from it. A figure the inputs cannot support is
// absent with its reason, never guessed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "live/publisher.hpp"
#include "readout/frame/fuel_pit_payload.hpp"
#include "readout/scene/race_settings.hpp"
#include "readout/frame/widget_data_records.hpp"
#include "readout/frame/widget_values.hpp"

namespace zv::readout {

inline constexpr std::string_view kFuelBudgetMethod = "explicit-observed-fuel-budget-v1";

// One lap's consumption as the fuel state keeps it.
struct FuelLapRecord {
    bool excluded = false;
    double litres = 0.0;
    std::uint32_t lap = 0;
};

// The fuel marker of a refuel: the per-lap records start again after it.
inline constexpr std::uint8_t kFuelMarkerRefuel = 12;

// The strategy and fuel state the budget is computed from.
struct FuelState {
    live::LiveChannelValue fuel_level;
    live::LiveChannelValue tank_capacity;
    live::LiveChannelValue virtual_energy_ratio;
    std::optional<SessionLimits> limits;
    bool blocked = false;            // either of the state's blocking marks
    bool consumption_unusable = false;
    bool lap_time_known = false;
    double lap_time_s = 0.0;
    std::vector<FuelLapRecord> laps;
    std::vector<std::uint8_t> markers;
};

enum class FuelBudgetCode : std::uint8_t { computed = 7, blocked = 13, settings_out_of_range = 14, no_consumption = 15 };

enum class FitsTank : std::uint8_t { yes, no, unknown };

struct FuelBudget {
    bool horizon_valid = false;
    std::uint32_t horizon_laps = 0;
    bool laps_left_valid = false;
    std::uint32_t laps_left = 0;
    bool consumption_usable = false;
    double consumption_per_lap = 0.0;
    double laps_left_exact = 0.0;
    bool fuel_to_finish_valid = false;
    double fuel_to_finish = 0.0;
    double to_add = 0.0;
    bool margin_valid = false;
    double margin = 0.0;
    FitsTank fits_tank = FitsTank::unknown;
    double reserve_laps = 0.0;
    std::string_view method = kFuelBudgetMethod;
    FuelBudgetCode code = FuelBudgetCode::no_consumption;
};

// `window_average` is the fuel card's average consumption over the window the
// settings choose (last 3, last 5 or all kept laps), none when it has none.
FuelBudget fuel_budget(const FuelState& state, const FuelSettings& settings, std::optional<double> window_average);

// What the live observation adds: the lap the car is on and the tank reading
// of simulators that give the capacity as a reading and a fraction.
struct FuelLiveReading {
    std::optional<std::uint32_t> lap;  // none while the lap is not counted
    std::optional<double> tank_reading;
    std::optional<double> tank_fraction;
};

// The fuel widget's figures. `observation` is none without a live
// observation; `observation_age_ms` is the age stale values carry. The
// history keeps the last ten laps that count.
FuelData fuel_widget_values(const FuelState& state, const FuelBudget& budget,
                            const std::optional<FuelLiveReading>& observation, std::uint32_t observation_age_ms);

}  // namespace zv::readout
