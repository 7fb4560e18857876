#pragma once

// Live braking: the braking zones of the reference lap, found with the offline
// braking-zone detection and named after the track's corners, and the braking
// cue that compares each braking of the driver with the matching reference
// zone (onset in metres, peak, release, trail braking, minimum speed) and
// holds a verdict for 2.5 s. Runs inside the live lap machine on the kernel
// thread, under the kernel lock.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/lap/live_reference_grid.hpp"

namespace zv::kernel {


struct BrakingZoneSummary {
    bool timed = false;
    double peak_to_release_s = 0.0;
    double entry = 0.0;
    double exit = 0.0;
    double peak_brake = 0.0;
    double min_speed = 0.0;  // m/s

    bool operator==(const BrakingZoneSummary&) const = default;
};

struct BrakingZoneDescriptor {
    std::optional<std::string> label;  // the corner's name
    std::uint32_t zone_number = 0;
    MachineValue release_distance_m;  // peak to release
    MachineValue release_slope;       // peak brake in percent per second
    double entry = 0.0;
    double exit = 0.0;
    double peak_brake = 0.0;
    double peak_fraction = 0.0;
    double min_speed = 0.0;

    bool operator==(const BrakingZoneDescriptor&) const = default;
};

// Immutable once built; shared read-only and replaced whole.
struct ReferenceBrakingSet {
    bool metric = false;
    double track_length = 0.0;
    std::vector<BrakingZoneDescriptor> descriptors;
    std::vector<BrakingZoneSummary> summaries;  // same order

    bool operator==(const ReferenceBrakingSet&) const = default;
};

// A corner of the track with its lap position, for the zone labels.
struct NamedCorner {
    std::string label;
    double position = 0.0;  // lap fraction
};

enum class CuePhase : std::uint8_t { tracking = 0, tracking_zone = 1, idle = 2, showing = 4 };
enum class CueStatus : std::uint8_t { no_reference = 0, out_lap = 1, in_pits = 2, on_track = 3 };
enum class BrakingVerdict : std::uint8_t { on_point = 0, slightly_early = 1, slightly_late = 2, early = 3, late = 4 };

std::string_view braking_verdict_name(BrakingVerdict verdict);

struct BrakingEvent {
    std::size_t zone = 0;  // with phase 1
    std::optional<double> release_time;
    double min_speed_at_release = 0.0;
    bool released = false;
    double release_start = 0.0;
    double onset_fraction = 0.0;
    float peak = 0.0f;
    double peak_time = 0.0;
    double min_speed = 0.0;
    double last_time = 0.0;
    float last_brake = 0.0f;
    double light_time = 0.0;
    double braking_time = 0.0;

    bool operator==(const BrakingEvent&) const = default;
};

struct BrakingResult {
    std::optional<std::string> label;
    std::uint32_t zone_number = 0;
    MachineValue peak_delta;       // percentage points
    MachineValue release_delta;    // seconds
    MachineValue trail_ratio;
    MachineValue min_speed_delta;  // km/h
    double onset_delta_m = 0.0;    // positive: later than the reference
    std::uint32_t hold_ms = 0;
    BrakingVerdict verdict = BrakingVerdict::on_point;
    double expiry = 0.0;

    bool operator==(const BrakingResult&) const = default;
};

struct BrakingCueSettings {
    double on_point_m = 5.0;
    double slight_m = 15.0;
    double match_radius_m = 40.0;
    double hold_s = 2.5;
    double release_confirm_s = 0.3;

    bool operator==(const BrakingCueSettings&) const = default;
};

struct BrakingCueState {
    std::optional<double> last_fraction;
    CueStatus computed = CueStatus::no_reference;
    CueStatus published = CueStatus::no_reference;
    CuePhase phase = CuePhase::idle;
    BrakingEvent event;
    std::optional<BrakingResult> result;
    BrakingCueSettings settings;
    SharedBrakingSet set;

    bool operator==(const BrakingCueState&) const = default;
};

// The cue goes idle, dropping its event and any result it shows.
void idle_braking_cue(BrakingCueState& cue);
// The cue takes a new reference braking set and goes idle.
void replace_reference(BrakingCueState& cue, SharedBrakingSet set);

// The reference braking set of a reference grid; `corners` name its zones.
SharedBrakingSet build_reference_braking(const ReferenceGrid& grid, const std::vector<NamedCorner>& corners);

// The per-frame cue step.
void advance_braking_cue(BrakingCueState& cue, const LapMachineInput& input);

}  // namespace zv::kernel
