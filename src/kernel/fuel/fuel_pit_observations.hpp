#pragma once

// The native fuel and pit observations of the live session, read on the
// reader's thread from the competition record (copied under its mutex) for
// one published live status: the fuel readings, the fuel laps observed at the
// line, the pit passages and the session limits, gated by scope and
// freshness. A status the record does not belong to gives none.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/scoring/live_competition.hpp"
#include "live/frame_readings.hpp"
#include "live/publisher.hpp"

namespace zv::kernel {

inline constexpr std::string_view kFuelPitObservationsMethod = "divuved-native-fuel-pit-observations-v1";
inline constexpr std::string_view kFuelPitContinuityMethod =
    "observed-continuous-ontrack-outsidepit-iracing-caution-screened-v2";
inline constexpr std::uint8_t kFuelPitSchemaVersion = 1;

// A derived value, or unavailable with why.
struct FuelEstimate {
    std::optional<double> value;
    CompetitionLimitation reason = CompetitionLimitation::InsufficientObservations;

    bool operator==(const FuelEstimate&) const = default;
};

// One fuel lap observed at the line, with the live snapshot it was read under.
struct NativeFuelWindow {
    std::uint32_t lap_counter = 0;
    std::string_view population = kCompetitionFuelLapMethod;
    std::uint64_t observed_samples = 0;
    FuelEstimate consumed_litres;
    double start_fuel_litres = 0.0;
    double end_fuel_litres = 0.0;
    std::uint64_t snapshot_revision = 0;

    bool operator==(const NativeFuelWindow&) const = default;
};

struct FuelPitSessionLimits {
    live::SessionLimit duration_s;
    live::SessionLimit remaining_s;
    live::SessionLimit max_laps;
    live::SessionLimit laps_remaining;
    live::LiveChannelValue pit_service_requested_flags;
    live::LiveChannelValue pit_service_active;
};

struct FuelPitObservations {
    std::uint8_t schema_version = kFuelPitSchemaVersion;
    live::SimulatorKind sim = live::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::uint64_t snapshot_revision = 0;
    std::string_view algorithm = kFuelPitObservationsMethod;
    std::string_view policy = kFuelPitContinuityMethod;
    live::FreshnessLease telemetry_freshness;
    live::FreshnessLease session_freshness;
    live::AdapterDto adapter;
    bool continuity_unknown = true;
    live::GuardState coherence = live::GuardState::unknown;
    bool complete = true;
    // The status's source session record the observations were taken for.
    std::optional<live::LiveSession> source_session;
    bool suspended = false;

    live::LiveChannelValue current_litres;
    live::LiveChannelValue capacity_litres;
    live::LiveChannelValue virtual_energy_ratio;
    // The readings the strategy may use: present, finite and within 0 to 2000 litres.
    std::optional<float> current_fuel;
    std::optional<float> tank_capacity;
    FuelEstimate tank_fill_ratio;
    CompetitionLimitation energy_planning = CompetitionLimitation::ApplicabilityUnverified;
    FuelEstimate adjacent_observed_decrease;
    std::vector<NativeFuelWindow> windows;  // oldest first
    FuelEstimate mean_consumption;
    std::uint64_t observed_fuel_increases = 0;
    CompetitionLimitation refuel_event = CompetitionLimitation::NotPublished;
    CompetitionLimitation tyre_change_event = CompetitionLimitation::NotPublished;

    live::LiveChannelValue pit_current;
    std::vector<PitPassageRecord> pit_passages;  // oldest first
    std::uint64_t interrupted_windows = 0;
    std::optional<FuelPitSessionLimits> session_limits;
    std::vector<CompetitionLimitation> limitations;
};

// The observations of the competition record for `status`, read at `now_us`
// on the live clock; none when the record belongs to another epoch or
// session, its frame is newer than now, or the telemetry freshness is not
// tracked and current.
std::optional<FuelPitObservations> collect_fuel_pit_observations(SharedLiveCompetition& competition,
                                                                 const live::LiveStatusDto& status,
                                                                 std::uint64_t now_us);

}  // namespace zv::kernel
