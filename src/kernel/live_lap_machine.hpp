#pragma once

// The live lap machine: the per-frame bookkeeping of laps in the kernel. The
// per-frame analysis calls it once for every frame with a `LapMachineInput`
// (the timing of the current lap, the laps closed since the last call, the lap
// closed at the line in this frame, the stint number and the reset requests).
// In one fixed order it keeps the reference candidates and the reference, the
// pace records and stint summaries, freezes the delta of a lap closed at the
// line, and advances the running delta and the braking cue. Everything it keeps
// lives in the kernel state under the kernel lock.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kernel/frame_analysis.hpp"
#include "kernel/live_braking.hpp"
#include "kernel/live_delta.hpp"
#include "kernel/live_pace.hpp"
#include "kernel/live_reference.hpp"
#include "kernel/live_reference_grid.hpp"
#include "kernel/live_steward.hpp"

namespace zv::kernel {

enum class TimingTag : std::uint32_t { elapsed_absent = 0, elapsed_present = 1, no_timing = 2 };
enum class TrackPresence : std::uint8_t { in_pits = 0, on_track = 1, undetermined = 2 };

// The steward code of a lap without a mark.
inline constexpr std::uint8_t kNoStewardMark = 9;

struct LapMachineInput {
    TimingTag timing = TimingTag::no_timing;
    double lap_elapsed = 0.0;  // seconds, with `elapsed_present`
    std::optional<float> brake;
    std::optional<float> speed;
    std::optional<std::uint32_t> incidents;
    std::optional<std::uint32_t> lap_number;
    double frame_time = 0.0;
    double lap_fraction = 0.0;
    std::uint32_t impacts = 0;
    bool in_pit = false;
    bool lap_timing_valid = false;
    bool out_lap = false;
    bool discontinuity = false;
    bool dirty = false;
    bool surface_observed = false;
    bool off_track_held = false;
    bool caution_held = false;
    TrackPresence track_presence = TrackPresence::undetermined;
    std::uint8_t steward_code = kNoStewardMark;
    std::vector<ClosedLapRecord> closed_laps;  // oldest first
    std::optional<ClosedLapRecord> closed_at_line;
    std::uint32_t stint_number = 0;
    bool rebuild = false;
    bool sector_reset = false;
    bool stint_reset = false;
    bool programme_flush = false;

    bool has_timing() const { return timing != TimingTag::no_timing; }
    bool has_elapsed() const { return timing == TimingTag::elapsed_present; }
};

// What the overlays read of the reference; with no reference only the kind.
struct ReferenceSummary {
    ReferenceKind kind = ReferenceKind::session_best;
    bool present = false;
    bool length_known = false;
    bool length_unknown = true;
    double track_length = 0.0;
    double spacing = 0.0;
    std::string digest;
    std::optional<std::uint32_t> lap_number;
    std::uint32_t lap_time_ms = 0;
    std::uint64_t revision = 0;
    std::size_t braking_zones = 0;
    ReferenceQuality quality = ReferenceQuality::none;

    bool operator==(const ReferenceSummary&) const = default;
};

struct LiveLapMachine {
    ReferenceSelection reference;
    DeltaSegmentTable delta;
    std::optional<FrozenLapDelta> frozen;
    double frozen_hold_s = kFrozenHoldSeconds;
    PaceState pace;
    // Stint bookkeeping.
    std::uint32_t stint_number = 0;
    std::uint32_t laps_in_stint = 0;
    std::uint32_t pace_group = 0;
    BrakingCueState cue;
    LapClass current_lap_class = LapClass::clean;
    double last_frame_time = 0.0;
    // The reference's braking zones, the digest they were built from, their revision.
    SharedBrakingSet braking_set;
    std::optional<std::string> braking_digest;
    std::uint64_t braking_revision = 0;
    std::vector<NamedCorner> corners;
    // The delta has a reference change or a braking-set change to take.
    bool reference_changed = false;
    bool braking_set_changed = false;
    // The cue takes the current braking set once it is idle.
    bool cue_rearm_pending = false;
    ReferenceSummary summary;
    // Written by the per-frame analysis after each call; read by the pace read.
    std::optional<PaceFrameIdentity> last_frame_identity;
    StewardState steward;
};

void advance_live_lap_machine(LiveLapMachine& machine, LapMachineInput& input);
// The record-side take-over of a steward verdict.
void apply_verdict(ClosedLapRecord& lap, const StewardLapEvidence& verdict, bool vouched);
// The newest queued verdict of a lap number, or null.
const StewardVerdictEntry* find_verdict(const StewardState& steward, std::uint32_t lap_number);
// The steward summary and reset, then the stint-scoped parts start over:
// pace, reference, delta, cue.
void reset_live_stint(LiveLapMachine& machine);
// A change of simulator session: the pending cue change, the steward and the stint go.
void reset_live_lap_machine(LiveLapMachine& machine);

}  // namespace zv::kernel
