/*
 * Counts closed laps into the practice programme's stint evaluations in two stages. A lap closed
 * at the line is queued with the run number of the current evaluation; once that lap is published,
 * its entry decides whether it counts for the current evaluation, the parked one or neither.
 * Counting takes the evaluation out of its slot, updates its lists and per-lap objectives, and
 * stores it back. Judging over pace windows is a separate pass through the same slots that hands
 * the work to judge_counted_laps. The slots and the queue in ProgrammeRunState are shared state,
 * so a lap has to be queued before its publication is handled.
 */
#include "kernel/programme/program_lap_counting.hpp"

#include <algorithm>
#include <string>

#include "kernel/lap/live_reference.hpp"
#include "core/log.hpp"
#include "live/counters.hpp"

namespace zv::kernel {

namespace {

using core::log::Level;
using core::log::logger;

// count_lap_class applies the same completeness test to excluded laps, so a change here has to be
// made there too.
bool counted_lap_complete(const ClosedLapRecord& lap) {
    return lap.flags.started_at_line && !lap.flags.trace_broken && !lap.flags.incomplete && lap.trace.size() >= 2 &&
           lap.trace.size() <= 65'535;
}

// Stricter than completeness: a lap that began in, passed through or ended in the pit lane is no
// flying lap, even with a whole trace.
bool complete_flying_lap(const ClosedLapRecord& lap) {
    return counted_lap_complete(lap) && !lap.flags.started_in_pit_lane && !lap.flags.pit_lane_seen &&
           !lap.flags.in_pit_lane_last;
}

// Stint 2, lap 7 gives the key "2:7". Laps without a number give "2:unknown", so several of them
// in one stint share a key.
LapEvidenceRecord lap_evidence_of(const ClosedLapRecord& lap, std::optional<std::uint32_t> time, bool clean) {
    const std::string stint = std::to_string(lap.stint_number);
    const std::string number = lap.lap_sequence_at_start ? std::to_string(*lap.lap_sequence_at_start) : "unknown";
    return LapEvidenceRecord{.key = stint + ":" + number,
                             .stint = "stint:" + stint,
                             .verdict = lap.steward_verdict,
                             .lap_time_ms = time,
                             .complete = counted_lap_complete(lap),
                             .clean = clean};
}

// Status and detail of a counted lap that is not clean.
std::pair<std::uint8_t, std::uint8_t> unclean_detail(const ClosedLapRecord& lap, std::uint8_t reason) {
    // Reasons 1 to 4 become status 1 with detail 0 to 3, so reason 3 gives {1, 2}. Without such a
    // reason the status is 2 and the detail separates the pit lane cases: 5 when the lap ended
    // there, 4 when it was only seen, 6 when it was not seen at all.
    if (reason >= 1 && reason <= 4) return {1, static_cast<std::uint8_t>(reason - 1)};
    if (lap.flags.pit_lane_seen) return {2, static_cast<std::uint8_t>(lap.flags.in_pit_lane_last ? 5 : 4)};
    return {2, 6};
}

void count_best_lap(ObjectiveProgress& progress, std::size_t index, std::uint32_t time,
                    std::vector<ObjectiveEvent>& events) {
    // The best time keeps falling after the objective is met, but the event is raised once. A time
    // equal to the target meets it; without a target only the best is kept.
    progress.best_lap_ms = progress.best_lap_ms ? std::min(*progress.best_lap_ms, time) : time;
    if (!progress.met && progress.lap_target_ms && static_cast<double>(time) <= *progress.lap_target_ms) {
        progress.met = true;
        events.push_back({.kind = ObjectiveEvent::Kind::met, .objective = index});
    }
}

// With a first lap of 90,000 ms and a value of 500, mode 0 gives 89,800 (the value is not read),
// modes 1 and 3 give 89,500, mode 2 gives 90,500 and other modes give 90,000.
double first_lap_target(const ProgrammeObjective& objective, std::uint32_t time) {
    const double t = time;
    switch (objective.target_mode) {
        case 0: return t - 200.0;
        case 1:
        case 3: return t - objective.target_value_ms;
        case 2: return t + objective.target_value_ms;
        default: return t;
    }
}

}  // namespace

std::optional<StintEvaluation> take_evaluation(ProgrammeRunState& run, EvaluationSlot slot) {
    std::optional<StintEvaluation>& held =
        slot == EvaluationSlot::current ? run.current_evaluation : run.parked_evaluation;
    std::optional<StintEvaluation> taken = std::move(held);
    // Moving from an optional leaves it engaged with a moved-from value, so the slot has to be
    // reset explicitly.
    held.reset();
    // The placeholder keeps the parked slot engaged, which is how store_evaluation tells a slot
    // still in use from one emptied meanwhile. The current slot stays empty until the store, so a
    // return between the two calls would lose the evaluation.
    if (slot == EvaluationSlot::alternative && taken) held = StintEvaluation{};
    return taken;
}

void store_evaluation(ProgrammeRunState& run, EvaluationSlot slot, StintEvaluation evaluation) {
    if (slot == EvaluationSlot::current) {
        run.current_evaluation = std::move(evaluation);
    } else if (run.parked_evaluation) {
        run.parked_evaluation = std::move(evaluation);
    }
}

std::vector<ObjectiveEvent> count_programme_lap(ProgrammeRunState& run, StintEvaluation& evaluation,
                                                const ClosedLapRecord& lap) {
    std::vector<ObjectiveEvent> events;
    // A placeholder evaluation also stops here, since its index is the largest 64-bit value.
    // Nothing has been changed yet, so the lap counter does not move.
    if (evaluation.stint_index >= run.stint_objectives.size()) return events;
    const std::vector<ProgrammeObjective>& objectives = run.stint_objectives[evaluation.stint_index];

    live::bump(evaluation.lap_counter);
    const std::uint32_t run_lap_index = evaluation.lap_counter;
    const LapCountClass c = count_lap_class(evaluation.incident_rule, evaluation.judged_counting, lap, lap.judged_clean);
    const std::optional<std::uint32_t> time = machine_lap_time(lap, false);

    // This list keeps its first 256 laps and is marked incomplete after that, whereas clean_laps
    // below gives up its oldest entry instead.
    if (evaluation.judged_counting) {
        if (evaluation.lap_evidence.size() < kEvaluationListCapacity) {
            evaluation.lap_evidence.push_back(lap_evidence_of(lap, time, c.clean));
        } else {
            evaluation.evidence_complete = false;
        }
    }
    if (c.clean && time) {
        evaluation.last_five.emplace_back(run_lap_index, *time);
        if (evaluation.last_five.size() > kLastFiveLaps) evaluation.last_five.pop_front();
    }
    // Only judged counting sets excluded. Such a lap empties the last-five window, so five new
    // clean laps are needed, and it restarts consecutive kind 2 runs even with reason 5, which
    // update_laps_objective passes over.
    if (c.excluded) {
        evaluation.last_five.clear();
        for (std::size_t i = 0; i < std::min(objectives.size(), evaluation.progress.size()); ++i) {
            if (objectives[i].kind == 2 && objectives[i].consecutive) evaluation.progress[i].current_run = 0;
        }
    }
    const bool attempts_counted =
        std::any_of(objectives.begin(), objectives.end(), [](const ProgrammeObjective& o) { return o.kind == 5; });
    // An attempt counts whether the lap was clean or not. The limit keeps the 8-bit counter from
    // wrapping to 0.
    if (attempts_counted && complete_flying_lap(lap) && evaluation.attempt_count < 255) ++evaluation.attempt_count;

    // Despite the type's name, each counted lap gets a record, clean or not; status and detail
    // tell them apart.
    CleanLap counted{.lap_number = lap.lap_sequence_at_start, .lap_time_ms = time, .run_lap_index = run_lap_index};
    counted.incidents = lap.incidents;
    counted.incidents_complete = lap.incidents.has_value() && lap.incidents_trustworthy;
    const LapClass lap_class = classify_closed_lap(lap);
    counted.out_lap = lap_class == LapClass::out_lap;
    counted.in_lap = lap_class == LapClass::in_lap;
    if (c.clean) {
        live::bump(evaluation.clean_lap_count);
        if (time) evaluation.best_clean_lap_ms = std::min(evaluation.best_clean_lap_ms.value_or(*time), *time);
        counted.status = 0;
        counted.detail = 7;
    } else {
        std::tie(counted.status, counted.detail) = unclean_detail(lap, c.reason);
    }
    if (evaluation.clean_laps.size() >= kEvaluationListCapacity) {
        evaluation.clean_laps.erase(evaluation.clean_laps.begin());
        evaluation.clean_laps_truncated = true;
    }
    evaluation.clean_laps.push_back(counted);

    const std::size_t judged = std::min(objectives.size(), evaluation.progress.size());
    for (std::size_t i = 0; i < judged; ++i) {
        const ProgrammeObjective& objective = objectives[i];
        ObjectiveProgress& progress = evaluation.progress[i];
        // Laps objectives see unclean laps too, because one may break a run; the lap-time kinds
        // need a clean lap with a time.
        if (objective.kind == 2 || objective.kind == 6) {
            if (auto event = update_laps_objective(progress, i, objective.role, objective.min_laps,
                                                   objective.consecutive, run_lap_index, c)) {
                events.push_back(*event);
            }
        } else if ((objective.kind == 4 || objective.kind == 5) && c.clean && time) {
            count_best_lap(progress, i, *time, events);
        } else if (objective.kind == 9 && c.clean && time) {
            // The lap that sets the target is not compared with it; otherwise modes 2 and 4 would
            // be met at once by that very lap.
            if (!progress.lap_target_ms) {
                progress.best_lap_ms = progress.best_lap_ms ? std::min(*progress.best_lap_ms, *time) : *time;
                progress.lap_target_ms = first_lap_target(objective, *time);
                progress.lap_target_from = lap.lap_sequence_at_start;
            } else {
                count_best_lap(progress, i, *time, events);
            }
        }
    }

    core::log::event(logger<"program::engine">(), Level::debug, "[programme] lap counted",
                     {{"stint", static_cast<std::uint64_t>(evaluation.stint_index) + 1},
                      {"run", static_cast<std::uint64_t>(evaluation.run_number)},
                      {"lap", lap.lap_sequence_at_start ? static_cast<std::int64_t>(*lap.lap_sequence_at_start) : -1},
                      {"lap_ms", time ? static_cast<std::int64_t>(*time) : -1},
                      {"clean", c.clean},
                      {"excluded", static_cast<std::uint64_t>(classify_closed_lap(lap))},
                      {"clean_laps", static_cast<std::uint64_t>(evaluation.clean_lap_count)}});
    return events;
}

void queue_waiting_lap(ProgrammeRunState& run, const ClosedLapRecord& lap) {
    WaitingLap entry{.lap_number = lap.lap_sequence_at_start, .points = lap.trace.size(), .stint_number = lap.stint_number};
    if (StintEvaluation* current = run.current_evaluation ? &*run.current_evaluation : nullptr) {
        // The skip is spent on one lap. That lap is still queued, untied, so its publication finds
        // an entry and counts nothing.
        if (current->skip_next_lap) {
            current->skip_next_lap = false;
        } else {
            entry.tied = true;
            entry.run_number = current->run_number;
            // This is the class as seen at the line; count_programme_lap classifies the lap again
            // when it is published.
            entry.count_class = count_lap_class(current->incident_rule, current->judged_counting, lap, lap.judged_clean);
        }
    }
    // With 8 laps waiting the oldest is dropped, and its later publication is then counted
    // nowhere.
    if (run.waiting_laps.size() == kWaitingLapCapacity) run.waiting_laps.pop_front();
    run.waiting_laps.push_back(entry);
}

PublishedLapCount count_published_lap(ProgrammeRunState& run, const ClosedLapRecord& lap) {
    PublishedLapCount counted;
    const auto found = std::find_if(run.waiting_laps.begin(), run.waiting_laps.end(), [&](const WaitingLap& entry) {
        return entry.stint_number == lap.stint_number && entry.lap_number == lap.lap_sequence_at_start &&
               entry.points == lap.trace.size();
    });
    if (found == run.waiting_laps.end()) return counted;
    // Copied first, because the erase invalidates the iterator. Older entries go with the match:
    // if the third of four matches, only the fourth stays.
    const WaitingLap entry = *found;
    run.waiting_laps.erase(run.waiting_laps.begin(), found + 1);
    if (!entry.tied) return counted;
    EvaluationSlot slot = EvaluationSlot::current;
    // The run number, not the slot, links lap and evaluation, so a lap queued before its
    // evaluation was parked still reaches it. A placeholder is passed over because its default run
    // number 0 names no run.
    if (run.current_evaluation && run.current_evaluation->run_number == entry.run_number) {
        counted.current = true;
    } else if (run.parked_evaluation && run.parked_evaluation->stint_index != kPlaceholderStint &&
               run.parked_evaluation->run_number == entry.run_number) {
        slot = EvaluationSlot::alternative;
        counted.parked = true;
    } else {
        return counted;
    }
    // The branches above found this slot engaged, so the evaluation taken out is present.
    std::optional<StintEvaluation> evaluation = take_evaluation(run, slot);
    counted.events = count_programme_lap(run, *evaluation, lap);
    store_evaluation(run, slot, std::move(*evaluation));
    return counted;
}

ProgrammePaceInput programme_pace_input(const LiveLapMachine& machine) {
    ProgrammePaceInput input;
    for (const PaceLapRecord& record : machine.pace.records) {
        if (record.stint_number == machine.stint_number && record.lap_number && record.status == PaceStatus::outlier) {
            input.outlier_laps.push_back(*record.lap_number);
        }
    }
    // Windows are measured when called, through a reference to the machine, so the input must not
    // outlive it.
    input.window = [&machine](std::uint32_t n, std::optional<std::uint32_t> gate) {
        const PaceWindowStats stats = pace_window_stats(machine, n, gate.has_value(), gate.value_or(0));
        ProgrammePaceWindow window{.count = stats.count, .spread_s = stats.sd, .mean_s = stats.mean};
        // Laps without a number are left out, so lap_numbers can be shorter than count.
        for (const auto& number : pace_window_laps(machine, n, gate.has_value(), gate.value_or(0))) {
            if (number) window.lap_numbers.push_back(*number);
        }
        return window;
    };
    return input;
}

std::vector<ObjectiveEvent> evaluate_counted_lap(ProgrammeRunState& run, EvaluationSlot slot,
                                                 const LiveLapMachine& machine) {
    std::optional<StintEvaluation> evaluation = take_evaluation(run, slot);
    if (!evaluation) return {};
    std::vector<ObjectiveEvent> events;
    // For a stint the plan does not have, judging is skipped but the evaluation still goes back to
    // its slot.
    if (evaluation->stint_index < run.stint_objectives.size()) {
        events = judge_counted_laps(*evaluation, run.stint_objectives[evaluation->stint_index], run.run_baseline_ms,
                                    programme_pace_input(machine));
    }
    store_evaluation(run, slot, std::move(*evaluation));
    return events;
}

}  // namespace zv::kernel
