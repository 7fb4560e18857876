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

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/lap/live_braking.hpp"
#include "kernel/lap/live_delta.hpp"
#include "kernel/lap/live_pace.hpp"
#include "kernel/lap/live_reference.hpp"
#include "kernel/lap/live_reference_grid.hpp"
#include "kernel/lap/live_steward.hpp"
#include "kernel/overlay_params.hpp"

namespace zv::kernel {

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
    // What the overlays set for the delta, the pace and the braking cue.
    OverlayKernelConfig overlay;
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

// One frame of the machine in its two halves. The frame step runs a running
// programme's step between them: it reads what the closed laps left (the
// reference, the pace records, the stint) and sees the frame's closed laps,
// which the second half, after the running delta and the braking cue, clears.
void advance_lap_machine_laps(LiveLapMachine& machine, LapMachineInput& input);
void advance_lap_machine_delta(LiveLapMachine& machine, LapMachineInput& input);
// Both halves, for a frame without a programme.
void advance_live_lap_machine(LiveLapMachine& machine, LapMachineInput& input);
// The current lap's segments as a finished lap holds them, the best one marked.
std::vector<SegmentSnapshot> snapshot_segments(const DeltaSegmentTable& table);
// The record-side take-over of a steward verdict.
void apply_verdict(ClosedLapRecord& lap, const StewardLapEvidence& verdict, bool vouched);
// The newest queued verdict of a lap number, or null.
const StewardVerdictEntry* find_verdict(const StewardState& steward, std::uint32_t lap_number);
// The steward summary and reset, then the stint-scoped parts start over:
// pace, reference, delta, cue.
void reset_live_stint(LiveLapMachine& machine);
// A change of simulator session: the pending cue change, the steward and the
// stint go (the frame step closes a running programme's evaluations).
void reset_live_lap_machine(LiveLapMachine& machine);


// ---- the machine's steps on its parts ---------------------------------------------

// Rebuilds the set when the selected reference's digest changed, then hands
// a changed reference to the delta.
void rebuild_reference_braking(LiveLapMachine& machine);

// The delta forgets its reference and everything it compared with it; the
// next reference reaches it at once.
void reset_delta_reference(LiveLapMachine& machine);

// Takes a new block into the lap machine. A change of the delta reference
// first drops what the delta compared with the old reference, then selects
// the reference of the new kind, which the delta takes at once.
void apply_overlay_kernel_config(LiveLapMachine& machine, const OverlayKernelConfig& config);

// Refreshes the zone windows and the table's reference after the reference or
// its braking set changed; does nothing when neither did.
void rebuild_zone_windows(LiveLapMachine& machine, bool from_input);
// The per-frame step for a frame that carries timing.
void update_running_delta(LiveLapMachine& machine, const LapMachineInput& input);
void freeze_lap_at_line(LiveLapMachine& machine, const ClosedLapRecord& lap, double now);
void correct_frozen_lap(LiveLapMachine& machine, const ClosedLapRecord& lap);

// Runs the filter for one timed closed lap and appends its record.
void record_pace_lap(LiveLapMachine& machine, const ClosedLapRecord& lap, std::uint32_t lap_time_ms);
// The finished stint's summary, when it had at least 2 counting laps.
void summarise_finished_stint(LiveLapMachine& machine);

// The moving average of the stint's counting lap times (fewer than 2: none).
std::optional<double> stint_pace_ema(LiveLapMachine& machine);

std::vector<std::optional<std::uint32_t>> pace_window_laps(const LiveLapMachine& machine, std::size_t n, bool gate,
                                                           std::uint32_t first_lap);
PaceWindowStats pace_window_stats(const LiveLapMachine& machine, std::size_t n, bool gate, std::uint32_t first_lap);

}  // namespace zv::kernel
