#pragma once

// What the delta bar, live compare, corner delta and braking cue widgets read
// of the live kernel, turned from the lap machine's raw state into
// display-ready records: the running delta with its phase, the sectors, the
// zone deltas with their ages, the reference in use and the braking cue
// phase. Read while the frame step holds the kernel lock; `now` is the
// kernel's time read under the same lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/lap/live_lap_machine.hpp"
#include "readout/frame/pace_statistics.hpp"
#include "programme_model/view.hpp"
#include "readout/frame/widget_values.hpp"

namespace zv::readout {

enum class DeltaPhase : std::uint8_t { no_reference, out_lap, running, frozen, awaiting_lap };
enum class DeltaTrend : std::uint8_t { gaining, losing, steady, unknown };
enum class LapValidity : std::uint8_t { valid, dirty, unknown };

struct FrozenDelta {
    std::uint32_t lap = 0;
    double final_delta_s = 0.0;
    std::uint32_t lap_time_ms = 0;
    std::uint32_t remaining_ms = 0;

    bool operator==(const FrozenDelta&) const = default;
};

struct DeltaStatus {
    DeltaPhase phase = DeltaPhase::no_reference;
    MeasuredNumber current_s;
    DeltaTrend trend = DeltaTrend::unknown;
    LapValidity lap_validity = LapValidity::unknown;
    MeasuredNumber predicted_lap_s;
    std::optional<FrozenDelta> frozen;

    bool operator==(const DeltaStatus&) const = default;
};

// Sectors from the simulator's split points, or three equal thirds.
enum class SectorSource : std::uint8_t { split_points, thirds };

struct SectorDelta {
    SectorSource source = SectorSource::split_points;
    std::uint8_t number = 0;  // from 1
    MeasuredNumber delta_s;
    bool best = false;

    bool operator==(const SectorDelta&) const = default;
};

struct ZoneRef {
    std::uint32_t zone_number = 0;
    std::optional<std::string> corner_name;

    bool operator==(const ZoneRef&) const = default;
};

struct ZoneDelta {
    ZoneRef zone;
    double delta_s = 0.0;
    std::uint32_t age_ms = 0;

    bool operator==(const ZoneDelta&) const = default;
};

enum class ReferenceUnavailable : std::uint8_t {
    no_eligible_lap,
    context_reset,
    historical_unresolved,
    objective_unavailable,
};
enum class ReferenceSource : std::uint8_t { session_best, stint_best, historical_best, objective };
enum class ReferenceQuality : std::uint8_t { clean, not_clean_verified };
enum class GridUnit : std::uint8_t { metres, lap_fraction };

struct ReferenceDescriptor {
    std::uint8_t schema_version = 1;
    std::uint64_t revision = 0;
    ReferenceSource source = ReferenceSource::session_best;
    ReferenceQuality quality = ReferenceQuality::not_clean_verified;
    std::optional<std::uint32_t> lap;
    std::uint32_t lap_time_ms = 0;
    std::optional<double> track_length_m;
    GridUnit grid_unit = GridUnit::lap_fraction;
    double grid_step = 0.0;
    std::string digest;
    std::uint32_t zone_count = 0;

    bool operator==(const ReferenceDescriptor&) const = default;
};

// Ready with its descriptor, or unavailable with why.
struct ReferenceState {
    std::optional<ReferenceDescriptor> reference;
    ReferenceUnavailable reason = ReferenceUnavailable::no_eligible_lap;

    bool operator==(const ReferenceState&) const = default;
};

enum class CuePhase : std::uint8_t { unavailable, idle, approach, braking, verdict };
enum class CueUnavailable : std::uint8_t { no_reference, out_lap, in_pit };
enum class OnsetVerdict : std::uint8_t { on_point, slightly_early, slightly_late, early, late };

// One phase of the cue with the members that phase carries.
struct BrakingCue {
    CuePhase phase = CuePhase::idle;
    CueUnavailable reason = CueUnavailable::no_reference;  // unavailable
    std::optional<ZoneRef> zone;                           // approach, braking (optional), verdict
    double distance_to_start_m = 0.0;                      // approach
    std::optional<double> ref_peak_ratio;                  // approach, braking (optional)
    double live_peak_ratio = 0.0;                          // braking
    OnsetVerdict onset = OnsetVerdict::on_point;           // verdict
    double onset_delta_m = 0.0;
    MeasuredNumber peak_delta_pp;
    MeasuredNumber release_delta_s;
    MeasuredNumber trail_ratio;
    MeasuredNumber min_speed_delta_kph;
    std::uint32_t remaining_ms = 0;

    bool operator==(const BrakingCue&) const = default;
};

// The braking cue widget's settings the approach search runs with.
struct CueApproachSearch {
    bool enabled = true;
    double look_ahead_m = 150.0;
};

struct KernelReadout {
    DeltaStatus delta;
    std::vector<SectorDelta> sectors;
    std::vector<ZoneDelta> zone_deltas;
    ReferenceState reference;
    BrakingCue cue;
    // The running delta for the live compare widget.
    MeasuredNumber compare_delta_s;
    PaceSnapshot pace;
    // The running programme's view; none while no programme runs.
    std::optional<programme_model::ProgrammeObjectiveView> programme;
};

KernelReadout read_kernel_readout(const kernel::LiveLapMachine& machine, double now, const CueApproachSearch& search);

// The lap machine's pace records and stint summaries in the form the
// statistics take, kept between frames so that a steady frame allocates none
// of these lists.
struct KernelPaceScratch {
    std::vector<PaceLapRecord> records;
    std::vector<PreviousStint> previous;
    PaceScratch statistics;
};

// The pace statistics of the lap machine's current stint, with the laps
// horizon the frame step last wrote into its pace state. The kernel keeps no
// lap time target, so the target figures say "not published".
PaceSnapshot kernel_pace_statistics(const kernel::LiveLapMachine& machine, KernelPaceScratch& scratch);

// The cue alone, for the frame step's cue read.
BrakingCue read_braking_cue(const kernel::BrakingCueState& cue, double now, const CueApproachSearch& search);

}  // namespace zv::readout
