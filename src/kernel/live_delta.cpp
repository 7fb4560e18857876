/*
 * Turns the car's progress round the lap into a running time difference against a reference grid,
 * with a trend, braking zone deltas and segment deltas. A changed reference is taken up first,
 * then each frame compares elapsed time with the reference time at the same lap fraction, and
 * crossings are interpolated between the last sample and the current one. At the line the finished
 * lap is copied into a frozen result, which a later lap time can still correct. Everything works
 * on the shared DeltaSegmentTable inside the machine, so the lap must be frozen before the next
 * lap restarts its segments.
 */
#include "kernel/live_delta.hpp"

#include <algorithm>
#include <cmath>

#include "kernel/live_lap_machine.hpp"
#include "telemetry/lap_math.hpp"

namespace zv::kernel {

namespace {

// Seconds. A longer gap between two deltas is not smoothed across, and the new raw value stands
// alone.
constexpr double kDeltaSmoothingHorizon = 1.0;
constexpr double kTrendWindow = 1.0;
constexpr double kTrendShortestSpan = 0.5;
// Seconds of delta gained or lost per second driven; slopes within plus or minus this value count
// as steady.
constexpr double kTrendSlope = 0.02;
constexpr double kZoneLeadMetres = 50.0;
constexpr double kZoneTrailMetres = 100.0;

// The value, its time and the trend go together, so the next delta starts from its raw value
// instead of being blended with one from another reference or availability. The last sample is not
// touched; callers reset it themselves where crossings must not span the change.
void clear_running_delta(DeltaSegmentTable& table) {
    table.delta.reset();
    table.delta_time.reset();
    table.trend_history.clear();
    table.trend = DeltaTrend::unknown;
}

// Built from a fresh object, so without a selected grid just the kind is carried over and nothing
// of the previous reference lingers. The zone count comes from the braking set, which is why a
// change of either one calls for a refresh.
void refresh_reference_summary(LiveLapMachine& machine) {
    const ReferenceSelection& selection = machine.reference;
    ReferenceSummary summary;
    summary.kind = selection.kind;
    if (const ReferenceGrid* grid = selection.selected.get()) {
        summary.present = true;
        summary.length_known = grid->length_known;
        summary.length_unknown = grid->length_unknown;
        summary.track_length = grid->track_length;
        summary.spacing = grid->spacing;
        summary.digest = grid->digest;
        summary.lap_number = grid->lap.lap_number;
        summary.lap_time_ms = grid->lap.lap_time_ms;
        summary.revision = selection.revision;
        summary.braking_zones = machine.braking_set ? machine.braking_set->descriptors.size() : 0;
        summary.quality = selection.quality;
    }
    machine.summary = std::move(summary);
}

// Turns braking zones into timing windows, widened by 50 m before and 100 m after but not past the
// neighbouring zones or the line. On a 5000 m track a zone from 0.30 to 0.34 becomes 0.29 to 0.36.
// The clipping relies on zones being sorted along the lap. Without a metric set no windows are
// made, since metres could not be converted to fractions.
void build_zone_windows(DeltaSegmentTable& table) {
    table.windows.clear();
    table.zone_timing.clear();
    const ReferenceBrakingSet* set = table.braking_set.get();
    if (set == nullptr || !set->metric) return;
    const double length = set->track_length;
    const std::size_t zones = set->summaries.size();
    for (std::size_t i = 0; i < zones; ++i) {
        if (i >= set->descriptors.size()) continue;
        const BrakingZoneSummary& zone = set->summaries[i];
        const double previous_exit = i == 0 ? 0.0 : set->summaries[i - 1].exit;
        const double next_entry = i + 1 == zones ? 1.0 : set->summaries[i + 1].entry;
        double start = std::max(zone.entry - kZoneLeadMetres / length, previous_exit);
        double end = std::min(zone.exit + kZoneTrailMetres / length, next_entry);
        // std::max and std::min return their first argument when it is NaN, so a NaN must be
        // replaced by the neighbour's bound explicitly.
        if (std::isnan(start)) start = previous_exit;
        if (std::isnan(end)) end = next_entry;
        // Skipped zones leave no gap, so a window's index can differ from its zone's index; label
        // and zone number are therefore copied from the descriptor.
        if (!(end > start)) continue;
        const BrakingZoneDescriptor& descriptor = set->descriptors[i];
        table.windows.push_back(ZoneWindow{descriptor.label, descriptor.zone_number, start, end});
    }
    // zone_timing runs parallel to windows and is indexed with the same i, so both must be rebuilt
    // together.
    table.zone_timing.assign(table.windows.size(), ZoneTiming{});
}

// Elapsed time and frame time where the car crossed `at`, between the last sample and this frame.
struct Crossing {
    double time = 0.0;
    double elapsed = 0.0;
};

// Linear interpolation between two samples. With 0.24 at 20.0 s and 0.26 at 20.4 s, the crossing
// of 0.25 falls at 20.2 s. A span that is not positive yields the current frame's values and
// avoids a division by zero.
Crossing crossing_at(const DeltaSample& before, double fraction, double now, double elapsed, double at) {
    const double span = fraction - before.fraction;
    const double factor = span > 0.0 ? (at - before.fraction) / span : 1.0;
    return Crossing{before.time + (now - before.time) * factor, before.elapsed + (elapsed - before.elapsed) * factor};
}

// Half-open, so consecutive frames see a boundary once: with samples 0.24, 0.25 and 0.26, the
// boundary 0.25 is passed in the second step, not the first. A boundary at 1.0 needs a fraction
// beyond 1.0, which is why the line is handled in freeze_lap_at_line.
bool passes(double previous, double fraction, double at) { return previous <= at && at < fraction; }

// Slope from the oldest point still in the window to the current delta. Going from 0.30 to 0.27 in
// 0.8 s gives -0.0375, which is gaining. Under half a second of history the trend stays unknown,
// because a short span would magnify noise.
void update_trend(DeltaSegmentTable& table, double now, double delta) {
    while (const TrendPoint* oldest = table.trend_history.at(0)) {
        if (!(now - oldest->time > kTrendWindow)) break;
        table.trend_history.pop();
    }
    const TrendPoint* oldest = table.trend_history.at(0);
    if (oldest == nullptr) {
        table.trend = DeltaTrend::unknown;
        return;
    }
    const double span = now - oldest->time;
    if (!(span >= kTrendShortestSpan)) {
        table.trend = DeltaTrend::unknown;
        return;
    }
    const double slope = (delta - oldest->delta) / span;
    table.trend = slope < -kTrendSlope ? DeltaTrend::gaining : slope > kTrendSlope ? DeltaTrend::losing : DeltaTrend::steady;
}

// A zone delta is the car's time through the window minus the reference's time through it: 6.2 s
// against 6.1 s logs 0.1. Entry is tested before exit, so a window crossed whole within one frame
// is still timed.
void time_zones(DeltaSegmentTable& table, const ReferenceGrid& grid, const DeltaSample& before, double f, double now,
                double t) {
    for (std::size_t i = 0; i < table.windows.size(); ++i) {
        const ZoneWindow& window = table.windows[i];
        ZoneTiming& timing = table.zone_timing[i];
        if (passes(before.fraction, f, window.entry)) {
            const Crossing entry = crossing_at(before, f, now, t, window.entry);
            timing.entered = true;
            timing.entry_time = entry.time;
            timing.entry_elapsed = entry.elapsed;
            timing.entry_fraction = window.entry;
            timing.exit_fraction = window.exit;
        }
        if (passes(before.fraction, f, window.exit)) {
            // Clearing the flag on exit, even when no delta can be logged, keeps an old entry from
            // being paired with a later exit.
            const bool was_entered = std::exchange(timing.entered, false);
            const auto reference_entry = reference_time_at(grid, window.entry);
            const auto reference_exit = reference_time_at(grid, window.exit);
            if (was_entered && reference_entry && reference_exit) {
                const Crossing exit = crossing_at(before, f, now, t, window.exit);
                const double zone_delta =
                    (exit.elapsed - timing.entry_elapsed) - (*reference_exit - *reference_entry);
                log_segment(table, i, zone_delta, exit.time);
            }
        }
    }
}

// A segment's delta is the change of the gap between its two boundaries: 0.20 at the start and
// 0.35 at the end give 0.15. It uses interpolated elapsed times, not the smoothed running delta,
// so smoothing lag does not leak in. A segment whose start was missed, or whose end has no
// reference time, keeps its old value under status 4.
void time_segments(DeltaSegmentTable& table, const ReferenceGrid& grid, const DeltaSample& before, double f,
                   double now, double t) {
    for (std::size_t i = 0; i < table.segments.size(); ++i) {
        DeltaSegment& segment = table.segments[i];
        if (i > 0 && passes(before.fraction, f, segment.start)) {
            const auto reference = reference_time_at(grid, segment.start);
            segment.entered = reference.has_value();
            if (reference) segment.entry_delta = crossing_at(before, f, now, t, segment.start).elapsed - *reference;
        }
        // A segment ending at 1.0 is closed by freeze_lap_at_line from the lap time.
        if (segment.end < 1.0 && passes(before.fraction, f, segment.end)) {
            const auto reference = reference_time_at(grid, segment.end);
            if (reference && segment.entered) {
                const double elapsed = crossing_at(before, f, now, t, segment.end).elapsed;
                segment.delta = MachineValue{1, 7, elapsed - *reference - segment.entry_delta};
            } else {
                segment.delta = MachineValue{4, 7, segment.delta.value};
            }
        }
    }
}

std::vector<SegmentSnapshot> snapshot_segments(const DeltaSegmentTable& table) {
    std::vector<SegmentSnapshot> out;
    out.reserve(table.segments.size());
    for (std::size_t i = 0; i < table.segments.size(); ++i) {
        const MachineValue& value = table.segments[i].delta;
        out.push_back(SegmentSnapshot{value.status, value.detail, value.value, static_cast<std::uint32_t>(i + 1),
                                      table.default_thirds, false});
    }
    mark_best_segment(out);
    return out;
}

}  // namespace

// Does nothing unless a change flag is set, and clears both flags at the end. With from_input, a
// cue that is not idle keeps its current braking set and is marked for rearming, so the set is not
// swapped in the middle of a cue.
void rebuild_zone_windows(LiveLapMachine& machine, bool from_input) {
    if (!machine.reference_changed && !machine.braking_set_changed) return;
    DeltaSegmentTable& table = machine.delta;
    refresh_reference_summary(machine);
    if (machine.braking_set_changed) {
        table.braking_set = machine.braking_set;
        build_zone_windows(table);
        if (!from_input || machine.cue.phase == CuePhase::idle) {
            replace_reference(machine.cue, machine.braking_set);
            machine.cue_rearm_pending = false;
        } else {
            machine.cue_rearm_pending = true;
        }
    }
    if (machine.reference_changed) {
        const ReferenceSelection& selection = machine.reference;
        const bool present = selection.selected != nullptr;
        // Must be worked out before the table takes the new presence and revision. Selecting the
        // same revision again leaves the running lap undisturbed.
        const bool differs = present != table.reference_present || selection.revision != table.reference_revision;
        table.grid = selection.selected;
        table.reference_present = present;
        table.reference_revision = selection.revision;
        if (differs) {
            clear_running_delta(table);
            table.last_sample.reset();
            table.log.clear();
            // Entries timed against the old reference must not be closed against the new one.
            for (ZoneTiming& timing : table.zone_timing) timing.entered = false;
            for (DeltaSegment& segment : table.segments) {
                segment.entered = false;
                if (!(segment.delta.status == 4 && segment.delta.detail == 6)) segment.delta = MachineValue{4, 7, 0.0};
            }
        }
        if (!present) table.reason = DeltaReason::no_reference;
    }
    machine.reference_changed = false;
    machine.braking_set_changed = false;
}

void update_running_delta(LiveLapMachine& machine, const LapMachineInput& input) {
    DeltaSegmentTable& table = machine.delta;
    const double now = input.frame_time;

    // A new lap takes a changed reference and starts its segments.
    table.last_frame_time = now;
    if (input.rebuild) {
        rebuild_zone_windows(machine, true);
        rebuild_delta_segments(table, input.lap_timing_valid);
        if (input.lap_timing_valid && input.has_elapsed()) {
            // A sample at the line itself, with its time found by subtracting the elapsed time
            // from now. Boundaries between the line and the first frame of the lap are then still
            // crossed.
            table.last_sample = DeltaSample{0.0, now - input.lap_elapsed, 0.0};
        }
    }

    // Per-frame copies; an expired frozen lap goes.
    table.in_pit = input.in_pit;
    table.lap_validity = input.dirty              ? LapValidity::dirty
                         : input.surface_observed ? LapValidity::clean
                                                  : LapValidity::unknown;
    if (table.segments.empty()) rebuild_delta_segments(table, input.lap_timing_valid);
    if (machine.frozen && now >= machine.frozen->expiry) machine.frozen.reset();

    // Availability; a change restarts the smoothing and the trend.
    DeltaAvailability availability = DeltaAvailability::none;
    if (input.track_presence == TrackPresence::on_track) {
        if (input.out_lap) {
            availability = DeltaAvailability::lap_only;
        } else if (input.lap_timing_valid && !input.discontinuity) {
            availability = DeltaAvailability::continuous;
        }
    }
    if (availability != table.availability) {
        table.availability = availability;
        clear_running_delta(table);
    }

    // Why there is no running delta.
    switch (availability) {
        // This reason stays set even when a delta is stored below, so the presence of table.delta
        // tells whether there is one.
        case DeltaAvailability::continuous: table.reason = DeltaReason::unavailable; break;
        case DeltaAvailability::lap_only:
            table.reason = input.in_pit ? DeltaReason::in_pit : DeltaReason::out_lap;
            break;
        case DeltaAvailability::none:
            table.reason = input.track_presence == TrackPresence::undetermined ? DeltaReason::not_published
                           : input.track_presence == TrackPresence::on_track   ? DeltaReason::discontinuity
                                                                               : DeltaReason::in_pit;
            break;
    }

    const ReferenceGrid* grid = table.grid.get();
    if (grid == nullptr) {
        table.reason = DeltaReason::no_reference;
        table.last_sample.reset();
        return;
    }

    // Only a continuous lap with its elapsed time is compared.
    if (availability != DeltaAvailability::continuous || !input.has_elapsed()) {
        // Dropping the sample prevents interpolation across the interruption; crossings resume
        // once two compared frames follow each other.
        table.last_sample.reset();
        return;
    }

    // The raw delta, smoothed over frames at most a second apart.
    const double f = input.lap_fraction;
    const double t = input.lap_elapsed;
    bool stored = false;
    if (const auto reference = reference_time_at(*grid, f)) {
        double d = t - *reference;
        if (table.delta && table.delta_time) {
            const double gap = now - *table.delta_time;
            if (gap > 0.0 && gap <= kDeltaSmoothingHorizon) {
                // The weight depends on elapsed time, not on the number of frames. A gap equal to
                // smoothing_seconds keeps about 37 percent of the old delta and takes 63 percent
                // of the new one.
                const double w = std::exp(-gap / table.smoothing_seconds);
                d = d * (1.0 - w) + *table.delta * w;
            }
        }
        table.delta = d;
        table.delta_time = now;
        table.trend_history.push(TrendPoint{now, d});
        stored = true;
        update_trend(table, now, d);
    } else {
        table.delta.reset();
        table.delta_time.reset();
    }

    // Zone and segment crossings between the last sample and this frame.
    if (stored && table.last_sample) {
        time_zones(table, *grid, *table.last_sample, f, now, t);
        time_segments(table, *grid, *table.last_sample, f, now, t);
    }

    // Stored even when the reference has no time at f, so the next frame interpolates over its own
    // step alone.
    table.last_sample = DeltaSample{f, now, t};
}

// Reads availability, segments and zone entries as the closing lap left them. A lap that fails a
// condition returns early and leaves an earlier frozen lap in place until it expires.
void freeze_lap_at_line(LiveLapMachine& machine, const ClosedLapRecord& lap, double now) {
    DeltaSegmentTable& table = machine.delta;
    const std::optional<std::uint32_t> lap_time = machine_lap_time(lap, true);
    const LapRecorderFlags& flags = lap.flags;
    const ReferenceGrid* grid = table.grid.get();
    if (!lap.lap_sequence_at_start || !lap_time || grid == nullptr ||
        table.availability != DeltaAvailability::continuous || !flags.started_at_line || flags.trace_broken ||
        flags.incomplete || lap.trace.size() < 2 || lap.trace.size() > 65'535 || flags.pit_lane_seen) {
        return;
    }

    // Windows that run to the line close there.
    const LiveTracePoint& last = lap.trace.back();
    if (last.lap_fraction >= 1.0f) {
        for (std::size_t i = 0; i < table.windows.size(); ++i) {
            if (!(table.windows[i].exit >= 1.0)) continue;
            ZoneTiming& timing = table.zone_timing[i];
            const bool was_entered = std::exchange(timing.entered, false);
            const auto reference_entry = reference_time_at(*grid, table.windows[i].entry);
            const auto reference_line = reference_time_at(*grid, 1.0);
            if (was_entered && reference_entry && reference_line) {
                log_segment(table, i, (last.lap_time - timing.entry_elapsed) - (*reference_line - *reference_entry),
                            now);
            }
        }
    }

    const double reference_lap_s = static_cast<double>(grid->lap.lap_time_ms) / 1000.0;
    const double final_delta = static_cast<double>(*lap_time) / 1000.0 - reference_lap_s;

    // The last segment ends at the line.
    std::optional<double> last_entry;
    // The official lap time closes the last segment: 92.350 s against 92.000 s is 0.350 in total,
    // and with 0.200 at the segment's start the segment gets 0.150. The entry delta is kept so
    // that a corrected time can repeat this sum.
    if (!table.segments.empty() && table.segments.back().delta.status == 4) {
        DeltaSegment& segment = table.segments.back();
        if (segment.entered) {
            segment.delta = MachineValue{1, 7, final_delta - segment.entry_delta};
            last_entry = segment.entry_delta;
        } else {
            segment.delta = MachineValue{4, 7, segment.delta.value};
        }
    }

    FrozenLapDelta frozen;
    frozen.last_segment_entry_delta = last_entry;
    frozen.segments = snapshot_segments(table);
    frozen.zone_deltas.reserve(table.log.size());
    table.log.for_each([&](const SegmentLogEntry& entry) { frozen.zone_deltas.push_back(entry); });
    frozen.expiry = now + machine.frozen_hold_s;
    frozen.final_delta = final_delta;
    frozen.lap_number = *lap.lap_sequence_at_start;
    frozen.lap_time_ms = *lap_time;
    frozen.hold_ms = telemetry::lap_math::to_ms(machine.frozen_hold_s);
    frozen.reference_lap_time_s = reference_lap_s;
    machine.frozen = std::move(frozen);
}

// Applies a changed lap time to the frozen lap with the same number; a lap without a number never
// matches. Only the total and the last segment depend on the finishing time, so earlier segments
// stay as they are. The comparison uses the reference time saved at freezing, whatever reference
// is selected now, and the expiry is not extended.
void correct_frozen_lap(LiveLapMachine& machine, const ClosedLapRecord& lap) {
    if (!machine.frozen) return;
    FrozenLapDelta& frozen = *machine.frozen;
    const std::optional<std::uint32_t> lap_time = machine_lap_time(lap, false);
    if (!lap_time || lap.lap_sequence_at_start != frozen.lap_number || *lap_time == frozen.lap_time_ms) return;
    frozen.lap_time_ms = *lap_time;
    frozen.final_delta = static_cast<double>(*lap_time) / 1000.0 - frozen.reference_lap_time_s;
    if (frozen.last_segment_entry_delta && !frozen.segments.empty()) {
        SegmentSnapshot& last = frozen.segments.back();
        last.status = 1;
        last.delta = frozen.final_delta - *frozen.last_segment_entry_delta;
    }
    // The changed last segment may gain or lose the best mark, so it is worked out again.
    mark_best_segment(frozen.segments);
}

}  // namespace zv::kernel
