/*
 * Computes a fuel budget from the fuel state, the settings and an average consumption, then turns
 * it into the figures of the fuel widget. The budget comes first: it settles the consumption, the
 * laps still to drive and a result code, and goes on to the fuel figures when the code and the
 * measured level allow it. The widget step reads the budget's validity flags, not its code, and
 * gives each figure a value or a reason for its absence. Nothing is kept between calls.
 */
#include "readout/frame/fuel_budget.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zv::readout {

namespace {

// A longer horizon is not cut down to this limit; it makes the budget report
// settings_out_of_range.
constexpr double kMaxHorizonLaps = 100000.0;
constexpr double kMaxFuelLitres = 2000.0;
constexpr double kU32Max = static_cast<double>(std::numeric_limits<std::uint32_t>::max());

// Saturates before the cast, which would be undefined outside the target's range: -3.0 gives 0 and
// 5e9 gives 4294967295. A fraction is cut off, so 7.9 gives 7.
std::uint32_t clamp_u32(double v) { return static_cast<std::uint32_t>(std::clamp(v, 0.0, kU32Max)); }

bool lap_time_usable(const FuelState& state) {
    return state.lap_time_known && std::isfinite(state.lap_time_s) && state.lap_time_s >= 10.0 &&
           state.lap_time_s <= 3600.0;
}

// The laps still to drive, before the validity test: none without a horizon.
std::optional<std::pair<double, double>> horizon_of(const FuelState& state, const FuelSettings& settings) {
    // The first number of the pair is the bare lap count, which fuel_budget tests against the
    // limit; the second is the count it plans with. A bounded lap limit takes precedence over a
    // time limit.
    if (!state.limits) return std::nullopt;
    const auto& laps = state.limits->laps_remaining;
    if (laps.form == RemainingForm::bounded) {
        const double n = laps.value;
        return std::pair{n, n};
    }
    const auto& time = state.limits->remaining_s;
    if (time.form == RemainingForm::bounded && std::isfinite(time.value) && time.value > 0.0 &&
        lap_time_usable(state)) {
        // A lap that has been started counts whole: 1800 s at 95 s a lap is 18.9, so 19. With one
        // extra lap the pair is 19 and 20.
        const double n = std::ceil(time.value / state.lap_time_s);
        return std::pair{n, n + settings.extra_laps};
    }
    return std::nullopt;
}

// A stale value still counts as a value here.
bool has_value(const live::LiveChannelValue& v) { return v.status != live::ChannelStatus::absent; }

MeasuredNumber from_observation(const live::LiveChannelValue& v, std::uint32_t age_ms) {
    // An absent channel skips this test, so that its own reason can be reported at the end,
    // whatever number it holds.
    if (v.status != live::ChannelStatus::absent && !std::isfinite(v.value)) {
        return MeasuredNumber::absent(AbsentReason::unavailable);
    }
    switch (v.status) {
    case live::ChannelStatus::measured: return MeasuredNumber::measured(v.value);
    case live::ChannelStatus::derived: return MeasuredNumber::derived(v.value);
    // Only a stale value carries the observation's age.
    case live::ChannelStatus::stale: return MeasuredNumber{ValueStatus::stale, v.value, age_ms, {}};
    case live::ChannelStatus::absent: break;
    }
    return MeasuredNumber::absent(v.reason == live::ChannelIssue::not_published ? AbsentReason::not_published
                                                                                 : AbsentReason::unavailable);
}

}  // namespace

FuelBudget fuel_budget(const FuelState& state, const FuelSettings& settings, std::optional<double> window_average) {
    FuelBudget out;
    out.reserve_laps = settings.reserve_laps;
    // Zero is refused along with negative and non-finite averages, because the laps left are found
    // by dividing by this number.
    out.consumption_usable = !state.consumption_unusable && window_average && std::isfinite(*window_average) &&
                             *window_average > 0.0;
    if (out.consumption_usable) out.consumption_per_lap = *window_average;

    const auto horizon = horizon_of(state, settings);
    bool horizon_too_long = false;
    if (horizon) {
        out.horizon_valid = std::isfinite(horizon->first) && horizon->first <= kMaxHorizonLaps;
        horizon_too_long = !out.horizon_valid;
        out.horizon_laps = clamp_u32(horizon->second);
    }

    const double reserve = settings.reserve_laps;
    // The first match wins: settings outrank a block, and a block outranks missing consumption.
    // Having no horizon at all is no error, so the code can still be computed.
    if (!std::isfinite(reserve) || reserve < 0.0 || reserve > 100.0 || horizon_too_long) {
        out.code = FuelBudgetCode::settings_out_of_range;
    } else if (state.blocked) {
        out.code = FuelBudgetCode::blocked;
    } else if (!out.consumption_usable) {
        out.code = FuelBudgetCode::no_consumption;
    } else {
        out.code = FuelBudgetCode::computed;
    }

    const double f = state.fuel_level.value;
    // The code stays computed when the level is not measured or out of range. Callers must
    // therefore look at the validity flags before using a figure.
    if (out.code != FuelBudgetCode::computed || state.fuel_level.status != live::ChannelStatus::measured ||
        !std::isfinite(f) || f < 0.0 || f > kMaxFuelLitres) {
        return out;
    }
    const double c = out.consumption_per_lap;
    // With 20 laps to go, a reserve of 1 lap and 3 L a lap, this is 63 L. Without a horizon the
    // lap count is 0 and the reserve's 3 L remain.
    out.fuel_to_finish = (static_cast<double>(out.horizon_laps) + reserve) * c;
    out.fuel_to_finish_valid = std::isfinite(out.fuel_to_finish);
    const double capacity = state.tank_capacity.value;
    // Without laps to drive the fuel to the finish is the reserve alone:
    // whether that fits the tank says nothing.
    if (out.horizon_valid && state.tank_capacity.status == live::ChannelStatus::measured && std::isfinite(capacity) &&
        capacity > 0.0 && capacity <= kMaxFuelLitres && f <= capacity) {
        out.fits_tank = out.fuel_to_finish <= capacity ? FitsTank::yes : FitsTank::no;
    }
    // The reserve is taken off in laps: 40 L at 3 L a lap is 13.33, less 1 is 12.33, shown as 12
    // whole laps. Less fuel than the reserve gives 0, not a negative count.
    out.laps_left_exact = std::max(f / c - reserve, 0.0);
    out.laps_left = clamp_u32(std::floor(out.laps_left_exact));
    out.laps_left_valid = true;
    // Against 63 L needed, 40 L on board gives 23 L to add and a margin of -23. With a surplus the
    // amount to add stops at 0 while the margin turns positive.
    out.to_add = std::max(out.fuel_to_finish - f, 0.0);
    out.margin = f - out.fuel_to_finish;
    out.margin_valid = out.horizon_valid && out.fuel_to_finish_valid;
    return out;
}

FuelData fuel_widget_values(const FuelState& state, const FuelBudget& budget,
                            const std::optional<FuelLiveReading>& observation, std::uint32_t observation_age_ms) {
    using A = AbsentReason;
    FuelData v;
    v.current_l = from_observation(state.fuel_level, observation_age_ms);
    v.capacity_l = from_observation(state.tank_capacity, observation_age_ms);
    v.virtual_energy_ratio = from_observation(state.virtual_energy_ratio, observation_age_ms);
    // The estimate stands in only for an absent capacity channel; a stale capacity is kept. A
    // reading of 110 and a fraction of 0.5 give 55 L.
    if (!has_value(state.tank_capacity) && observation && observation->tank_reading && observation->tank_fraction) {
        const double estimate = *observation->tank_reading * *observation->tank_fraction;
        if (std::isfinite(estimate) && estimate > 0.0 && estimate <= kMaxFuelLitres) {
            v.capacity_l = MeasuredNumber::estimated(estimate);
        }
    }
    v.consumption_per_lap_l = budget.consumption_usable && std::isfinite(budget.consumption_per_lap)
                                  ? MeasuredNumber::derived(budget.consumption_per_lap)
                                  : MeasuredNumber::absent(A::unavailable);
    v.laps_left_fuel = budget.laps_left_valid ? MeasuredValue<std::uint32_t>::derived(budget.laps_left)
                                              : MeasuredValue<std::uint32_t>::absent(A::insufficient_laps);
    // Uses the whole laps left, not the exact figure: 12 laps of 95 s are 1140 s.
    v.time_left_s = budget.laps_left_valid && state.lap_time_known
                        ? MeasuredNumber::derived(state.lap_time_s * budget.laps_left)
                        : MeasuredNumber::absent(A::insufficient_laps);
    if (!budget.laps_left_valid) {
        v.box_lap = MeasuredValue<std::uint32_t>::absent(A::insufficient_laps);
    } else if (observation && observation->lap && *observation->lap <= 100000) {
        const std::uint32_t lap = *observation->lap;
        // The laps left can be as large as the type allows, so they are capped to the room above
        // the current lap and the sum cannot wrap.
        const std::uint32_t room = std::numeric_limits<std::uint32_t>::max() - lap;
        const std::uint32_t at = lap + std::min(budget.laps_left, room);
        // On lap 14 with 12 laps left this is lap 26. With none left it is lap 15, since the box
        // lap is at least the next one.
        v.box_lap = MeasuredValue<std::uint32_t>::derived(std::max(lap + 1, at));
    } else {
        v.box_lap = MeasuredValue<std::uint32_t>::absent(A::not_published);
    }
    v.horizon_laps = budget.horizon_valid ? MeasuredValue<std::uint32_t>::derived(budget.horizon_laps)
                                          : MeasuredValue<std::uint32_t>::absent(A::not_published);
    // The horizon is required as well, because without it the budget's figure covers the reserve
    // alone.
    v.fuel_to_finish_l = budget.horizon_valid && budget.fuel_to_finish_valid
                             ? MeasuredNumber::derived(budget.fuel_to_finish)
                             : MeasuredNumber::absent(A::insufficient_laps);
    v.margin_l = budget.margin_valid ? MeasuredNumber::derived(budget.margin) : MeasuredNumber::absent(A::insufficient_laps);
    v.to_add_l = MeasuredNumber::absent(A::unavailable);
    if (v.current_l.present() && v.capacity_l.present() && v.fuel_to_finish_l.status == ValueStatus::derived &&
        budget.consumption_usable) {
        const double need = std::max(budget.fuel_to_finish - v.current_l.value, 0.0);
        // One lap's consumption is allowed on top of the free room. A 60 L tank holding 40 L at 3
        // L a lap accepts a need of 23 L; a need of 24 L sets exceeds_tank and leaves the amount
        // absent.
        if (v.capacity_l.value - v.current_l.value + budget.consumption_per_lap >= need) {
            v.to_add_l = MeasuredNumber::derived(need);
        } else {
            v.exceeds_tank = true;
        }
    }
    v.eligible_laps = clamp_u32(static_cast<double>(state.laps.size()));
    // The size is compared first because the unsigned subtraction would wrap with fewer than ten
    // records.
    const std::size_t from = state.laps.size() > 10 ? state.laps.size() - 10 : 0;
    for (std::size_t i = from; i < state.laps.size(); ++i) {
        const FuelLapRecord& lap = state.laps[i];
        if (!lap.excluded && lap.litres >= 0.0) v.history.push_back({lap.lap, lap.litres, std::nullopt});
    }
    // The flag goes out once a second lap record exists, even if the refuel marker is still in the
    // list.
    v.reset_after_refuel = std::ranges::find(state.markers, kFuelMarkerRefuel) != state.markers.end() &&
                           state.laps.size() < 2;
    return v;
}

}  // namespace zv::readout
