/*
 * Carries the live lap state through each frame in two steps whose order matters.
 * advance_lap_machine_laps applies steward verdicts to the closed laps, freezes the lap that ended
 * at the line, and feeds the published laps to the reference choice and the pace records.
 * advance_lap_machine_delta then updates the running delta and the braking cue and empties the
 * input's lap records. A new reference is first noted in change flags and reaches the delta table
 * through rebuild_zone_windows, at a lap's start if the table already has a grid, so that a
 * running lap is not measured against two references.
 */
#include "kernel/lap/live_lap_machine.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/log.hpp"
#include "telemetry/lap_math.hpp"
#include "live/counters.hpp"

namespace zv::kernel {

namespace {

using core::log::Level;
using core::log::logger;

// The class the lap being driven has earned so far.
LapClass current_lap_class(const LapMachineInput& input) {
    if (!input.has_timing() || input.out_lap) return LapClass::clean;
    // The first match wins, so a lap with both a caution and an impact counts as a caution lap.
    if (input.caution_held) return LapClass::caution;
    if (input.off_track_held || input.steward_code != kNoStewardMark) return LapClass::off_track;
    if (input.impacts > 0) return LapClass::impact;
    if (input.incidents && *input.incidents > 0) return LapClass::incident;
    return LapClass::clean;
}

// The lap number the machine reads (the lap-sequence value at the start), -1 without one.
std::int64_t lap_field(const ClosedLapRecord& lap) {
    return lap.lap_sequence_at_start ? static_cast<std::int64_t>(*lap.lap_sequence_at_start) : -1;
}

void log_closed_at_line(const ClosedLapRecord& lap) {
    core::log::event(logger<"analysis::live_reference_hub">(), Level::info, "live lap closed at the line",
                     {{"lap", lap_field(lap)},
                      {"stint", static_cast<std::uint64_t>(lap.stint_number)},
                      {"points", static_cast<std::uint64_t>(lap.trace.size())},
                      {"gap", lap.flags.trace_broken},
                      {"missing_signal", lap.flags.incomplete},
                      {"pit", lap.flags.pit_lane_seen},
                      {"out_lap", lap.flags.started_in_pit_lane}});
}

void log_lap_timed(const ClosedLapRecord& lap) {
    const std::optional<std::uint32_t> time = machine_lap_time(lap, false);
    // A lap without a time or a number is logged with -1 in that field.
    core::log::event(logger<"analysis::live_reference_hub">(), Level::info, "live lap timed",
                     {{"lap", lap_field(lap)},
                      {"stint", static_cast<std::uint64_t>(lap.stint_number)},
                      {"duration_ms", time ? static_cast<std::int64_t>(*time) : -1},
                      {"excluded", static_cast<std::uint64_t>(classify_closed_lap(lap))},
                      {"steward_verdict", lap.steward_verdict ? reason_name(lap.steward_verdict->reason)
                                                              : std::string_view("none")}});
}

void rebuild_braking_if_changed(LiveLapMachine& machine, bool changed) {
    if (changed) rebuild_reference_braking(machine);
}

// The steward has moved on past the entry's lap: the entry is final.
bool steward_moved_on(const StewardLapWatch& watch, const StewardVerdictEntry& entry) {
    // Either the watch has started a later lap, or the next start is still pending while the
    // native lap number has already gone up.
    return watch.lap_start > entry.lap_start || (watch.start_pending && watch.native_lap > entry.native_lap_at_start);
}

// Verdicts of laps the steward has left behind: a reported closure without
// an accepted time is withheld, then each is taken over once.
void settle_closed_verdicts(StewardState& steward, const std::vector<ClosedLapRecord>& laps) {
    if (!steward.watch) return;
    const StewardLapWatch& watch = *steward.watch;
    for (const ClosedLapRecord& lap : laps) {
        if (!lap.lap_sequence_at_start) continue;
        // Searched from the newest entry back, and the first one that fits the lap, the identity
        // and the moved-on test is settled. The break leaves older entries with the same lap
        // number alone.
        for (auto it = steward.queue.rbegin(); it != steward.queue.rend(); ++it) {
            StewardVerdictEntry& entry = *it;
            if (static_cast<std::int64_t>(entry.evidence.lap) != static_cast<std::int64_t>(*lap.lap_sequence_at_start) ||
                entry.identity != watch.identity || !steward_moved_on(watch, entry)) {
                continue;
            }
            if (!entry.processed && entry.closure_reported && entry.accepted_report.kind != NativeReportKind::time) {
                const std::uint8_t answer = revise_verdict_time_withheld(entry);
                // The revision changes the entry's reason, so the outcome counters have to move
                // with it.
                move_outcome(steward.counters, answer, entry.evidence.reason);
            }
            // Set whether or not the verdict was revised, so a later pass does not revise and
            // count the entry again.
            entry.processed = true;
            break;
        }
    }
}

// Copies the steward's verdict to a closed lap, or leaves the lap untouched when it has no number
// or no entry. The lap is seen at the line and again when published; `at_line` tells the two
// apart.
void take_verdict(const StewardState& steward, ClosedLapRecord& lap, bool at_line) {
    if (!lap.lap_sequence_at_start) return;
    const StewardVerdictEntry* entry = find_verdict(steward, *lap.lap_sequence_at_start);
    if (entry == nullptr) return;
    if (at_line && !entry->processed && entry->evidence.reason == StewardReason::time_withheld &&
        entry->saved_validity != kNothingSaved) {
        // The line sees the verdict as it stood before the withheld time.
        StewardLapEvidence before = entry->evidence;
        before.validity = static_cast<StewardValidity>(entry->saved_validity);
        before.reason = static_cast<StewardReason>(entry->saved_reason);
        // The label follows from validity and reason, so it is worked out again after both are put
        // back.
        before.off_track = off_track_label(before.validity, before.reason);
        apply_verdict(lap, before, entry->vouched);
        return;
    }
    apply_verdict(lap, entry->evidence, entry->vouched);
}


// ---- the delta's and the pace's helpers


constexpr double kDeltaSmoothingHorizon = 1.0;
constexpr double kTrendWindow = 1.0;
constexpr double kTrendShortestSpan = 0.5;
// Seconds of delta gained or lost per second of driving; slopes between -0.02 and 0.02 count as
// steady.
constexpr double kTrendSlope = 0.02;
constexpr double kZoneLeadMetres = 50.0;
constexpr double kZoneTrailMetres = 100.0;

// Clears the smoothed delta and its trend but keeps the last sample and the zone and segment
// entries, which do not depend on the smoothing.
void clear_running_delta(DeltaSegmentTable& table) {
    table.delta.reset();
    table.delta_time.reset();
    table.trend_history.clear();
    table.trend = DeltaTrend::unknown;
}

// Everything the table measured against its reference.
void forget_reference_comparison(DeltaSegmentTable& table) {
    clear_running_delta(table);
    table.last_sample.reset();
    table.log.clear();
    for (ZoneTiming& timing : table.zone_timing) timing.entered = false;
    for (DeltaSegment& segment : table.segments) {
        segment.entered = false;
        // Status 4 with detail 6 is a mark of its own and stays. Other segments, measured ones
        // included, go back to unmeasured.
        if (!(segment.delta.status == 4 && segment.delta.detail == 6)) segment.delta = MachineValue{4, 7, 0.0};
    }
}

// Builds the summary anew from the selection. Without a selected grid only the kind is filled in.
// The zone count is read from the machine's braking set, so that set must be up to date before
// this runs.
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

// Gives each zone a window from 50 m before its entry to 100 m after its exit, cut at the previous
// zone's exit and the next one's entry. On 5000 m a zone from 0.30 to 0.33 gets 0.29 to 0.35, or
// 0.29 to 0.34 if the next zone begins at 0.34. Neighbouring windows can overlap between two
// zones, which is why each has its own timing.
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
        // With NaN as its first argument std::max returns that NaN, so the limit has to be put in
        // by hand. The same goes for std::min below.
        if (std::isnan(start)) start = previous_exit;
        if (std::isnan(end)) end = next_entry;
        // Written as a negation so that a limit that is itself NaN drops the window too.
        if (!(end > start)) continue;
        const BrakingZoneDescriptor& descriptor = set->descriptors[i];
        table.windows.push_back(ZoneWindow{descriptor.label, descriptor.zone_number, start, end});
    }
    // Timings match windows by index, and a dropped zone shifts those indexes against the braking
    // set. The zone number in the window keeps the link.
    table.zone_timing.assign(table.windows.size(), ZoneTiming{});
}

// Elapsed time and frame time where the car crossed `at`, between the last sample and this frame.
struct Crossing {
    double time = 0.0;
    double elapsed = 0.0;
};

// Assumes steady progress between the two frames. From 0.298 to 0.302 the point 0.299 lies a
// quarter of the way, so elapsed times of 24.00 and 24.08 s give 24.02 s. Without forward movement
// the current frame's times are returned.
Crossing crossing_at(const DeltaSample& before, double fraction, double now, double elapsed, double at) {
    const double span = fraction - before.fraction;
    const double factor = span > 0.0 ? (at - before.fraction) / span : 1.0;
    return Crossing{before.time + (now - before.time) * factor, before.elapsed + (elapsed - before.elapsed) * factor};
}

// The start of the interval counts and the end does not, so a point exactly on a frame's position
// is counted by the next frame and not by both. A point at 1.0 needs a fraction beyond it, so the
// end of the lap is handled by freeze_lap_at_line.
bool passes(double previous, double fraction, double at) { return previous <= at && at < fraction; }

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

void time_zones(DeltaSegmentTable& table, const ReferenceGrid& grid, const DeltaSample& before, double f, double now,
                double t) {
    for (std::size_t i = 0; i < table.windows.size(); ++i) {
        const ZoneWindow& window = table.windows[i];
        ZoneTiming& timing = table.zone_timing[i];
        // Entry is tested before exit, so a window crossed whole between two frames is still
        // timed.
        if (passes(before.fraction, f, window.entry)) {
            const Crossing entry = crossing_at(before, f, now, t, window.entry);
            timing.entered = true;
            timing.entry_time = entry.time;
            timing.entry_elapsed = entry.elapsed;
            timing.entry_fraction = window.entry;
            timing.exit_fraction = window.exit;
        }
        if (passes(before.fraction, f, window.exit)) {
            // The mark is cleared even if the reference gives no time, so that an old entry cannot
            // be paired with a later exit.
            const bool was_entered = std::exchange(timing.entered, false);
            const auto reference_entry = reference_time_at(grid, window.entry);
            const auto reference_exit = reference_time_at(grid, window.exit);
            if (was_entered && reference_entry && reference_exit) {
                const Crossing exit = crossing_at(before, f, now, t, window.exit);
                // The driver's time through the window minus the reference's: 6.40 s against 6.25
                // s is a loss of 0.15 s.
                const double zone_delta =
                    (exit.elapsed - timing.entry_elapsed) - (*reference_exit - *reference_entry);
                log_segment(table, i, zone_delta, exit.time);
            }
        }
    }
}

// A segment's result is the delta at its end minus the delta at its start. Both come from elapsed
// times interpolated at the boundary, not from the smoothed running delta. Entering at +0.20 and
// leaving at +0.35 costs 0.15 s.
void time_segments(DeltaSegmentTable& table, const ReferenceGrid& grid, const DeltaSample& before, double f,
                   double now, double t) {
    for (std::size_t i = 0; i < table.segments.size(); ++i) {
        DeltaSegment& segment = table.segments[i];
        // The first segment starts at the line, which is not a crossing within the lap, so its
        // entry is not looked for here.
        if (i > 0 && passes(before.fraction, f, segment.start)) {
            const auto reference = reference_time_at(grid, segment.start);
            segment.entered = reference.has_value();
            if (reference) segment.entry_delta = crossing_at(before, f, now, t, segment.start).elapsed - *reference;
        }
        // A segment that runs to the line is closed by freeze_lap_at_line, where the lap time is
        // known.
        if (segment.end < 1.0 && passes(before.fraction, f, segment.end)) {
            const auto reference = reference_time_at(grid, segment.end);
            if (reference && segment.entered) {
                const double elapsed = crossing_at(before, f, now, t, segment.end).elapsed;
                segment.delta = MachineValue{1, 7, elapsed - *reference - segment.entry_delta};
            } else {
                // The old number is kept, but status 4 says that it is not a measurement of this
                // lap.
                segment.delta = MachineValue{4, 7, segment.delta.value};
            }
        }
    }
}

constexpr std::size_t kPaceFilterLaps = 6;
constexpr double kHampelScale = 4.4478;
constexpr double kHampelFloorSeconds = 0.3;
constexpr double kShiftRelative = 0.01;
constexpr double kShiftFloorSeconds = 1.5;
constexpr std::uint8_t kPaceDetail = 5;

// Sorts its own copy, so the caller's list keeps its order.
double sorted_median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return median(values);
}

// The Hampel test of `t` against the earlier counting laps of its stint and pace group.
void judge_pace_lap(LiveLapMachine& machine, PaceLapRecord& record) {
    // Only counting laps of the same stint and pace group are compared, so laps from before a pace
    // shift do not make the new pace look wrong.
    std::vector<PaceLapRecord>& records = machine.pace.records;
    std::vector<double> window;
    window.reserve(kPaceFilterLaps + 1);
    for (const PaceLapRecord& earlier : records) {
        if (earlier.status == PaceStatus::counts && earlier.stint_number == record.stint_number &&
            earlier.pace_group == record.pace_group) {
            window.push_back(earlier.lap_time_s);
        }
    }
    // Records are stored oldest first, so cutting at the front keeps the six most recent laps.
    if (window.size() > kPaceFilterLaps) window.erase(window.begin(), window.end() - kPaceFilterLaps);
    const std::size_t earlier_count = window.size();
    const double t = record.lap_time_s;
    window.push_back(t);
    // Fewer than two earlier laps give no basis for a judgement, and the lap keeps the status it
    // came with.
    if (earlier_count <= 1) return;

    // The median includes the lap under test. With earlier laps of 90.0, 90.1, 90.2 and 90.3 s and
    // a new one of 92.0, the median is 90.2 and the median deviation 0.1. The threshold is then
    // 0.44 s, and the lap, 1.8 s off, is an outlier.
    const double m = sorted_median(window);
    std::vector<double> deviations;
    deviations.reserve(window.size());
    for (const double x : window) deviations.push_back(std::fabs(x - m));
    const double mad = sorted_median(std::move(deviations));
    // The floor matters for very even laps: with a median deviation of zero the smallest
    // difference would otherwise make an outlier.
    const double threshold = std::max(kHampelScale * mad, kHampelFloorSeconds);
    if (std::fabs(t - m) <= threshold) return;

    // An outlier, unless it confirms a lasting shift together with earlier outliers on its side.
    const std::int8_t side = t > m ? 1 : -1;
    std::vector<std::size_t> same_side;
    // Walks back over the unbroken run of outliers on the same side. Excluded laps are passed
    // over, while a counting lap, an outlier on the other side or another stint or group ends the
    // run.
    for (std::size_t i = records.size(); i-- > 0;) {
        const PaceLapRecord& earlier = records[i];
        if (earlier.stint_number != record.stint_number || earlier.pace_group != record.pace_group) break;
        if (earlier.status == PaceStatus::excluded) continue;
        if (earlier.status != PaceStatus::outlier || earlier.side != side) break;
        same_side.push_back(i);
    }
    // Two earlier outliers and this lap make at least three that agree.
    if (same_side.size() >= 2) {
        double lo = t;
        double hi = t;
        for (const std::size_t i : same_side) {
            lo = std::min(lo, records[i].lap_time_s);
            hi = std::max(hi, records[i].lap_time_s);
        }
        // The laps must also lie close together. Outliers of 92.0, 92.4 and 93.0 s span 1.0 s,
        // within the 1.5 s floor, and confirm a shift. At 200 s the one percent rule allows 2.0 s.
        if (hi - lo <= std::max(kShiftRelative * lo, kShiftFloorSeconds)) {
            // A fresh group number cuts the window off from the old pace, and the laps that
            // confirmed the shift become the first ones of the new group.
            live::bump(machine.pace_group);
            for (const std::size_t i : same_side) {
                records[i].status = PaceStatus::counts;
                records[i].lap_class = LapClass::clean;
                records[i].side = 0;
                records[i].pace_group = machine.pace_group;
            }
            record.pace_group = machine.pace_group;
            return;
        }
    }
    record.status = PaceStatus::outlier;
    record.lap_class = LapClass::hampel;
    record.side = side;
}

// Walks the current stint's counting laps, oldest first. With `gate` set, laps before `first_lap`
// and laps without a number are left out; otherwise `first_lap` is ignored.
template <class Visit>
void visit_stint_counting(const LiveLapMachine& machine, bool gate, std::uint32_t first_lap, Visit&& visit) {
    for (const PaceLapRecord& record : machine.pace.records) {
        if (record.status != PaceStatus::counts || record.stint_number != machine.stint_number) continue;
        if (gate && (!record.lap_number || *record.lap_number < first_lap)) continue;
        visit(record);
    }
}

MachineValue pace_value(std::optional<double> value) {
    if (value && std::isfinite(*value)) return MachineValue{1, kPaceDetail, *value};
    return MachineValue{4, kPaceDetail, 0.0};
}

}  // namespace

// Segments are numbered from 1, and the best one is marked once the list is complete.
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

// Searches from the newest entry, so a repeated lap number gives the latest verdict. The pointer
// leads into the queue and holds only while the queue is unchanged.
const StewardVerdictEntry* find_verdict(const StewardState& steward, std::uint32_t lap_number) {
    for (auto it = steward.queue.rbegin(); it != steward.queue.rend(); ++it) {
        if (static_cast<std::int64_t>(it->evidence.lap) == static_cast<std::int64_t>(lap_number)) return &*it;
    }
    return nullptr;
}

void apply_verdict(ClosedLapRecord& lap, const StewardLapEvidence& verdict, bool vouched) {
    lap.steward_verdict = verdict;
    // This flag and the off-track flag below are raised here but not lowered, so marks the lap
    // already carries survive a milder verdict. judged_clean is set afresh on each call.
    if (verdict.validity == StewardValidity::invalid) lap.official_flagged = true;
    if (verdict.off_track == "dirty") lap.flags.off_track_held = true;
    lap.judged_clean = verdict.validity != StewardValidity::unknown && vouched && lap.flags.started_at_line &&
                       !lap.flags.trace_broken;
}

void reset_live_stint(LiveLapMachine& machine) {
    summarise_steward_stint(machine.steward);
    machine.current_lap_class = LapClass::clean;
    machine.pace.records.clear();
    machine.pace.summaries.clear();
    machine.laps_in_stint = 0;
    live::bump(machine.stint_number);
    clear_reference_selection(machine.reference);
    reset_delta_segments(machine.delta);
    // An empty list makes update_running_delta build the segments again on its next frame.
    machine.delta.segments.clear();
    machine.frozen.reset();
    idle_braking_cue(machine.cue);
    // Comes last, so that it works from the cleared selection and the reset delta table.
    rebuild_reference_braking(machine);
}

void reset_live_lap_machine(LiveLapMachine& machine) {
    machine.cue_rearm_pending = false;
    // The lap recorder is reset by the per-frame analysis that owns it.
    reset_steward(machine.steward);
    reset_live_stint(machine);
}

void advance_lap_machine_laps(LiveLapMachine& machine, LapMachineInput& input) {
    if (input.has_timing()) machine.last_frame_time = input.frame_time;
    // A frame without timing uses the last known frame time, which keeps the expiry of a frozen
    // lap on the same clock.
    const double now = input.has_timing() ? input.frame_time : machine.last_frame_time;

    // Must come before current_lap_class, which reads the steward code from the input.
    if (input.has_timing()) input.steward_code = current_lap_code(machine.steward, input.lap_number);

    // Settling comes first, so that the published laps receive the revised verdict and not the one
    // before it.
    settle_closed_verdicts(machine.steward, input.closed_laps);
    if (input.closed_at_line) take_verdict(machine.steward, *input.closed_at_line, true);
    for (ClosedLapRecord& lap : input.closed_laps) take_verdict(machine.steward, lap, false);

    machine.current_lap_class = current_lap_class(input);

    // Resets the recorder asked for.
    if (input.stint_reset) {
        reset_live_stint(machine);
    } else if (input.sector_reset) {
        reset_delta_segments(machine.delta);
        idle_braking_cue(machine.cue);
    }

    // A new stint: the finished one is summarised.
    if (input.stint_number != machine.stint_number) {
        // Must run while machine.stint_number still names the finished stint, since it picks its
        // laps by that number.
        summarise_finished_stint(machine);
        machine.stint_number = input.stint_number;
        machine.laps_in_stint = 0;
    }

    // The stint-best reference follows the stint.
    if (input.stint_number != machine.reference.stint_number) {
        machine.reference.stint_number = input.stint_number;
        rebuild_braking_if_changed(machine, reselect_reference(machine.reference));
    }

    // The lap closed at the line in this frame.
    if (input.closed_at_line) {
        // Done before the published laps are handled and before the delta step rebuilds the
        // segments, so the table still holds the finished lap measured against its own reference.
        // A publication in this same frame can then correct the frozen time.
        freeze_lap_at_line(machine, *input.closed_at_line, now);
        log_closed_at_line(*input.closed_at_line);
    }

    // The laps published since the last frame, oldest first.
    for (const ClosedLapRecord& lap : input.closed_laps) {
        log_lap_timed(lap);
        correct_frozen_lap(machine, lap);
        offer_reference_candidate(machine.reference, lap);
        const bool changed = reselect_reference(machine.reference);
        if (const std::optional<std::uint32_t> time = machine_lap_time(lap, false)) {
            record_pace_lap(machine, lap, *time);
        } else if (lap.stint_number == machine.stint_number) {
            // A lap without a time still takes a place in the stint, so later laps keep their true
            // index for the slope fit.
            live::bump(machine.laps_in_stint);
        }
        rebuild_braking_if_changed(machine, changed);
    }
}

void advance_lap_machine_delta(LiveLapMachine& machine, LapMachineInput& input) {
    // The running delta and the braking cue, for a frame with timing.
    if (input.has_timing()) {
        update_running_delta(machine, input);
        advance_braking_cue(machine.cue, input);
        // A set that arrived during a braking or while a verdict was showing is handed over now,
        // as replace_reference would have cut either short.
        if (machine.cue_rearm_pending && machine.cue.phase == CuePhase::idle) {
            replace_reference(machine.cue, machine.braking_set);
            machine.cue_rearm_pending = false;
        }
    }

    // The records are the machine's only for this frame.
    input.closed_laps.clear();
    input.closed_at_line.reset();
}

void advance_live_lap_machine(LiveLapMachine& machine, LapMachineInput& input) {
    advance_lap_machine_laps(machine, input);
    advance_lap_machine_delta(machine, input);
}

// ---- the machine's steps on its parts

void rebuild_reference_braking(LiveLapMachine& machine) {
    const ReferenceSelection& selection = machine.reference;
    const ReferenceGrid* grid = selection.selected.get();
    if (grid == nullptr) {
        // The flag is raised only if there was a set to lose, so repeated calls without a
        // reference do not trigger more work.
        if (machine.braking_digest) machine.braking_set_changed = true;
        machine.braking_digest.reset();
        machine.braking_set.reset();
    } else if (machine.braking_digest != grid->digest) {
        // The digest identifies the grid the set was built from. Choosing the same grid again
        // skips the zone detection, while an empty digest differs from any grid's.
        machine.braking_digest = grid->digest;
        machine.braking_set = build_reference_braking(*grid, machine.corners);
        ++machine.braking_revision;
        machine.braking_set_changed = true;
    }

    // Whether or not a rebuild happened, a changed reference reaches the delta.
    const DeltaSegmentTable& table = machine.delta;
    const bool present = grid != nullptr;
    // Compared with what the delta table last took over, not with the previous selection, so a
    // change still waiting for its lap is noticed again.
    if (present != table.reference_present || selection.revision != table.reference_revision) {
        machine.reference_changed = true;
    }
    const bool marked = machine.reference_changed || machine.braking_set_changed;
    if (present) {
        // A table without a grid has nothing to mix and takes the reference at once. Otherwise the
        // flags stay up until update_running_delta starts a new lap.
        if (!table.grid && marked) rebuild_zone_windows(machine, false);
        const double seconds = static_cast<double>(grid->lap.lap_time_ms) / 1000.0;
        // A zero or non-finite time leaves the previous pace reference in place.
        if (seconds > 0.0 && std::isfinite(seconds)) machine.pace.reference_lap_time_s = seconds;
    } else {
        // A lost reference does not wait for the next lap.
        if (marked) rebuild_zone_windows(machine, false);
        machine.pace.reference_lap_time_s.reset();
    }
}


void reset_delta_reference(LiveLapMachine& machine) {
    DeltaSegmentTable& table = machine.delta;
    forget_reference_comparison(table);
    // Without a grid and with reference_present false, rebuild_reference_braking sees a selected
    // reference as a change and applies it at once, in the middle of the lap.
    table.grid.reset();
    table.reference_present = false;
    table.reason = DeltaReason::no_reference;
}

void apply_overlay_kernel_config(LiveLapMachine& machine, const OverlayKernelConfig& config) {
    const bool reference_moves = config.delta_reference != machine.reference.kind;
    machine.overlay = config;
    // New braking limits apply immediately, also to a braking already being tracked.
    machine.cue.settings = config.braking;
    if (!reference_moves) return;
    // Comparing the rest of this lap with the old reference would mix the two.
    reset_delta_reference(machine);
    machine.reference.kind = config.delta_reference;
    // The result can be ignored here, since the rebuild below runs in either case and checks for
    // changes itself.
    reselect_reference(machine.reference);
    rebuild_reference_braking(machine);
}

// Brings pending changes of the reference and the braking set into the delta table and does
// nothing when neither flag is up. `from_input` is true for the call at a lap's start, where a
// busy cue is left to finish; other callers replace the cue's set at once.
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
            // advance_lap_machine_delta hands the set over once the cue is idle. Until then the
            // cue's event indexes the old set, which the cue still holds.
            machine.cue_rearm_pending = true;
        }
    }
    if (machine.reference_changed) {
        const ReferenceSelection& selection = machine.reference;
        const bool present = selection.selected != nullptr;
        // Has to be worked out before the table's own values are overwritten below. If presence
        // and revision are the same after all, the measurements made so far are kept.
        const bool differs = present != table.reference_present || selection.revision != table.reference_revision;
        table.grid = selection.selected;
        table.reference_present = present;
        table.reference_revision = selection.revision;
        if (differs) forget_reference_comparison(table);
        if (!present) table.reason = DeltaReason::no_reference;
    }
    machine.reference_changed = false;
    machine.braking_set_changed = false;
}

// Computes the smoothed delta for one timed frame and times the zones and segments passed since
// the last one. The sample stored at the end is the starting point for the next frame's crossings,
// so a frame that cannot be compared drops it.
void update_running_delta(LiveLapMachine& machine, const LapMachineInput& input) {
    DeltaSegmentTable& table = machine.delta;
    const double now = input.frame_time;

    // A new lap takes a changed reference and starts its segments.
    table.last_frame_time = now;
    if (input.rebuild) {
        // Runs before the segments are rebuilt, because taking a new reference clears the
        // segments' entered marks.
        rebuild_zone_windows(machine, true);
        rebuild_delta_segments(table, input.lap_timing_valid);
        if (input.lap_timing_valid && input.has_elapsed()) {
            // A sample placed at the line itself, so that boundaries between the line and the
            // first frame are still found. At 500.10 s with 0.10 s elapsed it lies at 500.00 s.
            table.last_sample = DeltaSample{0.0, now - input.lap_elapsed, 0.0};
        }
    }

    // Per-frame copies; an expired frozen lap goes.
    table.in_pit = input.in_pit;
    // A dirty lap stays dirty whatever the surface says; without a surface observation the
    // validity is unknown and not clean.
    table.lap_validity = input.dirty              ? LapValidity::dirty
                         : input.surface_observed ? LapValidity::clean
                                                  : LapValidity::unknown;
    if (table.segments.empty()) rebuild_delta_segments(table, input.lap_timing_valid);
    if (machine.frozen && now >= machine.frozen->expiry) machine.frozen.reset();

    // Availability; a change restarts the smoothing and the trend.
    DeltaAvailability availability = DeltaAvailability::none;
    if (input.track_presence == TrackPresence::on_track) {
        // An out lap is tested first, so it remains lap_only even when its timing is invalid or
        // broken.
        if (input.out_lap) {
            availability = DeltaAvailability::lap_only;
        } else if (input.lap_timing_valid && !input.discontinuity) {
            availability = DeltaAvailability::continuous;
        }
    }
    // Smoothing across a change would carry an old delta into a lap state that it does not belong
    // to.
    if (availability != table.availability) {
        table.availability = availability;
        clear_running_delta(table);
    }

    // Why there is no running delta.
    switch (availability) {
        // Set even while a delta exists; it gives the reason should the reference have no time for
        // this position.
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
        // Keeping the sample would let the next comparable frame interpolate crossings over the
        // gap.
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
                // The old delta's weight fades with the time passed, so the smoothing does not
                // depend on the frame rate. With a gap of 0.1 s and a smoothing time of 0.5 s, w
                // is about 0.82, and a raw 0.30 after 0.20 becomes about 0.22.
                const double w = std::exp(-gap / machine.overlay.delta_smoothing_s);
                d = d * (1.0 - w) + *table.delta * w;
            }
        }
        table.delta = d;
        table.delta_time = now;
        // Pushed before update_trend runs, so the history holds at least this frame's smoothed
        // delta.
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

    // Stored even when the reference had no time here, so the next frame has a start for its
    // interval.
    table.last_sample = DeltaSample{f, now, t};
}

void freeze_lap_at_line(LiveLapMachine& machine, const ClosedLapRecord& lap, double now) {
    DeltaSegmentTable& table = machine.delta;
    const std::optional<std::uint32_t> lap_time = machine_lap_time(lap, true);
    const LapRecorderFlags& flags = lap.flags;
    const ReferenceGrid* grid = table.grid.get();
    // Freezes only a numbered, timed lap driven from line to line, with an unbroken and complete
    // trace and no pit lane. If a condition fails, an earlier frozen lap stays until its own
    // expiry.
    if (!lap.lap_sequence_at_start || !lap_time || grid == nullptr ||
        table.availability != DeltaAvailability::continuous || !flags.started_at_line || flags.trace_broken ||
        flags.incomplete || lap.trace.size() < 2 || lap.trace.size() > 65'535 || flags.pit_lane_seen) {
        return;
    }

    // Windows that run to the line close there.
    const LiveTracePoint& last = lap.trace.back();
    // The trace has to reach the line, because its last point supplies the time at which these
    // windows end.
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
    // A last segment that already has a measurement is left alone.
    if (!table.segments.empty() && table.segments.back().delta.status == 4) {
        DeltaSegment& segment = table.segments.back();
        if (segment.entered) {
            segment.delta = MachineValue{1, 7, final_delta - segment.entry_delta};
            // Kept for correct_frozen_lap, which needs it to work out this segment again. It stays
            // empty when the segment was not entered, and the correction then leaves the segment
            // as it is.
            last_entry = segment.entry_delta;
        } else {
            segment.delta = MachineValue{4, 7, segment.delta.value};
        }
    }

    FrozenLapDelta frozen;
    frozen.last_segment_entry_delta = last_entry;
    // Taken after the last segment is closed, so that the copy includes it. The table itself moves
    // on to the next lap.
    frozen.segments = snapshot_segments(table);
    frozen.zone_deltas.reserve(table.log.size());
    table.log.for_each([&](const SegmentLogEntry& entry) { frozen.zone_deltas.push_back(entry); });
    frozen.expiry = now + machine.overlay.delta_freeze_s;
    frozen.final_delta = final_delta;
    frozen.lap_number = *lap.lap_sequence_at_start;
    frozen.lap_time_ms = *lap_time;
    frozen.hold_ms = telemetry::lap_math::to_ms(machine.overlay.delta_freeze_s);
    // Stored with the frozen lap, so a reference chosen during the hold does not alter the
    // corrected delta.
    frozen.reference_lap_time_s = reference_lap_s;
    machine.frozen = std::move(frozen);
}

void correct_frozen_lap(LiveLapMachine& machine, const ClosedLapRecord& lap) {
    if (!machine.frozen) return;
    FrozenLapDelta& frozen = *machine.frozen;
    const std::optional<std::uint32_t> lap_time = machine_lap_time(lap, false);
    // Only the same lap with a different time needs correcting; a lap without a number does not
    // match.
    if (!lap_time || lap.lap_sequence_at_start != frozen.lap_number || *lap_time == frozen.lap_time_ms) return;
    frozen.lap_time_ms = *lap_time;
    // If 91.250 s becomes 91.262 s against a reference of 90.900 s, the delta goes from 0.350 to
    // 0.362. With an entry delta of 0.200 the last segment goes from 0.150 to 0.162. The expiry is
    // not extended.
    frozen.final_delta = static_cast<double>(*lap_time) / 1000.0 - frozen.reference_lap_time_s;
    if (frozen.last_segment_entry_delta && !frozen.segments.empty()) {
        SegmentSnapshot& last = frozen.segments.back();
        last.status = 1;
        last.delta = frozen.final_delta - *frozen.last_segment_entry_delta;
    }
    // The last segment may have changed, so the best one is chosen again.
    mark_best_segment(frozen.segments);
}


void record_pace_lap(LiveLapMachine& machine, const ClosedLapRecord& lap, std::uint32_t lap_time_ms) {
    PaceLapRecord record;
    record.lap_number = lap.lap_sequence_at_start;
    record.lap_time_s = static_cast<double>(lap_time_ms) / 1000.0;
    record.stint_number = lap.stint_number;
    record.pace_group = machine.pace_group;
    const LapClass lap_class = classify_closed_lap(lap);
    record.lap_class = lap_class;
    // A lap published after its stint has ended counts if it is clean, without the outlier test,
    // and takes no place in the current stint.
    if (lap.stint_number != machine.stint_number) {
        record.status = lap_class == LapClass::clean ? PaceStatus::counts : PaceStatus::excluded;
        record.index_in_stint = kIndexOutsideStint;
    } else {
        // The index starts at 0 and is taken before the counter moves. Excluded laps use one up
        // too.
        record.index_in_stint = machine.laps_in_stint;
        live::bump(machine.laps_in_stint);
        if (lap_class != LapClass::clean) {
            record.status = PaceStatus::excluded;
        } else {
            // The record is judged before it joins the list, so it is not found among its own
            // earlier laps. The call may also change the status and group of laps already stored.
            judge_pace_lap(machine, record);
        }
    }
    std::vector<PaceLapRecord>& records = machine.pace.records;
    records.push_back(record);
    // One record is added per call, so removing the oldest one is enough to hold the limit.
    if (records.size() > kMaxPaceRecords) records.erase(records.begin());
}

void summarise_finished_stint(LiveLapMachine& machine) {
    PaceState& pace = machine.pace;
    std::vector<double> times;
    std::vector<std::pair<double, double>> points;
    for (const PaceLapRecord& record : pace.records) {
        if (record.status != PaceStatus::counts || record.stint_number != machine.stint_number) continue;
        times.push_back(record.lap_time_s);
        points.emplace_back(static_cast<double>(record.index_in_stint), record.lap_time_s);
    }
    // The minimum below needs at least one time, so this relies on pace_ema giving nothing for an
    // empty list.
    const std::optional<double> ema = pace_ema(times, machine.overlay.pace_window);
    if (!ema) return;
    StintPaceSummary summary;
    summary.pace_s = *ema;
    summary.best_s = *std::min_element(times.begin(), times.end());
    const std::size_t tail = std::min<std::size_t>(machine.overlay.pace_window, times.size());
    const std::span<const double> last(times.data() + (times.size() - tail), tail);
    // The spread covers the laps of the pace window and needs at least three of them; the best
    // time and the slope use the whole stint.
    summary.spread = pace_value(tail >= 3 ? sample_sd(last) : std::nullopt);
    const std::optional<SlopeFit> fit = slope_fit(points);
    // The fit runs over the index in the stint, so it gives seconds per lap, and excluded laps
    // leave a gap and do not pull later ones closer.
    summary.degradation = pace_value(fit ? std::optional(fit->slope) : std::nullopt);
    summary.laps = static_cast<std::uint32_t>(std::min<std::size_t>(times.size(), UINT32_MAX));
    // The oldest summary makes room before the new one is added, so the list stays within its
    // limit.
    if (pace.summaries.size() >= kMaxStintSummaries) pace.summaries.erase(pace.summaries.begin());
    pace.summaries.push_back(summary);
}

std::optional<double> stint_pace_ema(LiveLapMachine& machine) {
    // Reuses one buffer of the machine to save an allocation on each call, which is why the
    // machine is not const here.
    std::vector<double>& times = machine.pace.scratch;
    times.clear();
    visit_stint_counting(machine, false, 0, [&](const PaceLapRecord& record) { times.push_back(record.lap_time_s); });
    return pace_ema(times, machine.overlay.pace_window);
}

std::vector<std::optional<std::uint32_t>> pace_window_laps(const LiveLapMachine& machine, std::size_t n, bool gate,
                                                           std::uint32_t first_lap) {
    std::vector<std::optional<std::uint32_t>> laps;
    visit_stint_counting(machine, gate, first_lap, [&](const PaceLapRecord& record) { laps.push_back(record.lap_number); });
    // Keeps the n most recent laps. pace_window_stats selects and cuts in the same way, so with
    // equal arguments both describe the same laps.
    if (laps.size() > n) laps.erase(laps.begin(), laps.end() - static_cast<std::ptrdiff_t>(n));
    return laps;
}

PaceWindowStats pace_window_stats(const LiveLapMachine& machine, std::size_t n, bool gate, std::uint32_t first_lap) {
    std::vector<double> times;
    visit_stint_counting(machine, gate, first_lap, [&](const PaceLapRecord& record) { times.push_back(record.lap_time_s); });
    if (times.size() > n) times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(n));
    PaceWindowStats stats;
    stats.count = static_cast<std::uint32_t>(std::min<std::size_t>(times.size(), UINT32_MAX));
    // With no laps the mean keeps its default, which avoids dividing by zero; the deviation needs
    // at least three.
    if (!times.empty()) {
        double sum = 0.0;
        for (const double t : times) sum += t;
        stats.mean = sum / static_cast<double>(times.size());
    }
    if (times.size() >= 3) stats.sd = sample_sd(times);
    return stats;
}

}  // namespace zv::kernel
