#pragma once

// The JSON of the native fuel and pit observations, as `get_live_competition`
// answers it and as the strategy digests its fuel windows: keys in their
// documented order, absent members and non-finite numbers as null.

#include <string>
#include <vector>

#include "kernel/fuel/fuel_pit_observations.hpp"
#include "core/json.hpp"

namespace zv::kernel {

// A number, or null when it is not finite.
core::Json finite_number_json(double value);

core::Json serialize_fuel_reason(CompetitionLimitation reason);
core::Json serialize_fuel_estimate(const FuelEstimate& estimate);
core::Json serialize_session_limit(const live::SessionLimit& limit);
core::Json serialize_lap_limit(const live::SessionLimit& limit);
core::Json serialize_lap_windows(const std::vector<NativeFuelWindow>& windows);
core::Json serialize_pit_observations(const std::vector<PitPassageRecord>& passages, std::uint64_t snapshot_revision);
core::Json serialize_session_limits(const FuelPitSessionLimits& limits);
core::Json serialize_fuel_limitations(const std::vector<CompetitionLimitation>& limitations);
core::Json serialize_fuel_observations(const FuelPitObservations& observations);
core::Json fuel_pit_observations_json(const FuelPitObservations& observations);

}  // namespace zv::kernel
