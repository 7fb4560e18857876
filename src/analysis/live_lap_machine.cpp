#include "analysis/live_lap_machine.hpp"

#include "core/log.hpp"
#include "live/counters.hpp"

namespace zv::analysis {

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
                      {"steward_verdict", "none"}});
}

void rebuild_braking_if_changed(LiveLapMachine& machine, bool changed) {
    if (changed) rebuild_reference_braking(machine);
}

}  // namespace

void reset_live_stint(LiveLapMachine& machine) {
    // The steward's summary lines and its counter baseline belong here once the steward keeps them.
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
    // The steward reset goes here once the steward is kept; the lap recorder
    // is reset by the per-frame analysis that owns it.
    reset_live_stint(machine);
    // The programme run's pending evaluation is flushed here once programme runs are kept.
}

void advance_live_lap_machine(LiveLapMachine& machine, LapMachineInput& input) {
    if (input.has_timing()) machine.last_frame_time = input.frame_time;
    const double now = input.has_timing() ? input.frame_time : machine.last_frame_time;

    // The steward's code of the current lap and its verdicts on the
    // closed laps come here, in this order, once the steward is kept; until
    // then no lap carries a mark.
    input.steward_code = kNoStewardMark;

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

}  // namespace zv::analysis
