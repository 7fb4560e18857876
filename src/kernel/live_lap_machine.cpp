#include "kernel/live_lap_machine.hpp"

#include "core/log.hpp"
#include "live/counters.hpp"

namespace zv::kernel {

namespace {

using core::log::Level;
using core::log::logger;

// The class the lap being driven has earned so far.
LapClass current_lap_class(const LapMachineInput& input) {
    if (!input.has_timing() || input.out_lap) return LapClass::clean;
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
    return watch.lap_start > entry.lap_start || (watch.start_pending && watch.native_lap > entry.native_lap_at_start);
}

// Verdicts of laps the steward has left behind: a reported closure without
// an accepted time is withheld, then each is taken over once.
void settle_closed_verdicts(StewardState& steward, const std::vector<ClosedLapRecord>& laps) {
    if (!steward.watch) return;
    const StewardLapWatch& watch = *steward.watch;
    for (const ClosedLapRecord& lap : laps) {
        if (!lap.lap_sequence_at_start) continue;
        for (auto it = steward.queue.rbegin(); it != steward.queue.rend(); ++it) {
            StewardVerdictEntry& entry = *it;
            if (static_cast<std::int64_t>(entry.evidence.lap) != static_cast<std::int64_t>(*lap.lap_sequence_at_start) ||
                entry.identity != watch.identity || !steward_moved_on(watch, entry)) {
                continue;
            }
            if (!entry.processed && entry.closure_reported && entry.accepted_report.kind != NativeReportKind::time) {
                const std::uint8_t answer = revise_verdict_time_withheld(entry);
                move_outcome(steward.counters, answer, entry.evidence.reason);
            }
            entry.processed = true;
            break;
        }
    }
}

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
        before.off_track = off_track_label(before.validity, before.reason);
        apply_verdict(lap, before, entry->vouched);
        return;
    }
    apply_verdict(lap, entry->evidence, entry->vouched);
}

}  // namespace

const StewardVerdictEntry* find_verdict(const StewardState& steward, std::uint32_t lap_number) {
    for (auto it = steward.queue.rbegin(); it != steward.queue.rend(); ++it) {
        if (static_cast<std::int64_t>(it->evidence.lap) == static_cast<std::int64_t>(lap_number)) return &*it;
    }
    return nullptr;
}

void apply_verdict(ClosedLapRecord& lap, const StewardLapEvidence& verdict, bool vouched) {
    lap.steward_verdict = verdict;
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
    machine.delta.segments.clear();
    machine.frozen.reset();
    idle_braking_cue(machine.cue);
    rebuild_reference_braking(machine);
}

void reset_live_lap_machine(LiveLapMachine& machine) {
    machine.cue_rearm_pending = false;
    // The lap recorder is reset by the per-frame analysis that owns it.
    reset_steward(machine.steward);
    reset_live_stint(machine);
    // The programme run's pending evaluation is flushed here once programme runs are kept.
}

void advance_live_lap_machine(LiveLapMachine& machine, LapMachineInput& input) {
    if (input.has_timing()) machine.last_frame_time = input.frame_time;
    const double now = input.has_timing() ? input.frame_time : machine.last_frame_time;

    if (input.has_timing()) input.steward_code = current_lap_code(machine.steward, input.lap_number);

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
            live::bump(machine.laps_in_stint);
        }
        rebuild_braking_if_changed(machine, changed);
    }

    // The programme engine is fed here, in this order, while a programme run is kept.

    // The running delta and the braking cue, for a frame with timing.
    if (input.has_timing()) {
        update_running_delta(machine, input);
        advance_braking_cue(machine, input);
        if (machine.cue_rearm_pending && machine.cue.phase == CuePhase::idle) {
            replace_reference(machine.cue, machine.braking_set);
            machine.cue_rearm_pending = false;
        }
    }

    // The records are the machine's only for this frame.
    input.closed_laps.clear();
    input.closed_at_line.reset();
}

}  // namespace zv::kernel
