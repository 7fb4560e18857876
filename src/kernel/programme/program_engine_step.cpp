/*
 * Carries a programme of stints through the lap machine's frames: it opens a run, counts laps into
 * an evaluation, passes the measurements to the engine and turns closed runs into stored records.
 * advance_programme_step is the entry for a frame and calls most of the rest. An evaluation sits
 * in the current slot while driven and may move to the parked slot until its last lap time
 * arrives. fill_engine_run has to come before the engine closes or refreshes a stint, because it
 * copies the evaluation into the engine's open run. Evaluations and runs are matched by run
 * number, so a stale evaluation changes nothing.
 */
#include "kernel/programme/program_engine_step.hpp"

#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "kernel/lap/live_reference.hpp"
#include "kernel/programme/program_lap_counting.hpp"
#include "programme_model/plan_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zv::kernel {

namespace engine_step_detail {

using core::log::Level;
using core::log::logger;
using programme_model::CloseReason;
using programme_model::RuntimeKind;

// The lap machine's code of a plan objective; best-lap targets are the run's, set at open.
ProgrammeObjective objective_of(const programme_model::PlannedObjective& planned, std::uint8_t role) {
    // The type of the measure picks the kind number that later switches test. Kinds 9 and 10 are
    // not chosen here: first_lap_target_mode turns a 4 into a 9 when a run opens, and
    // stint_objectives_of appends the 10.
    ProgrammeObjective out{.item_id = planned.item_id, .label = planned.label, .role = role};
    std::visit(core::Overloaded{
                   [&](const programme_model::LapsV1& m) {
                       out.kind = 2, out.min_laps = m.params.min_laps, out.consecutive = m.params.consecutive;
                   },
                   [&](const programme_model::LapsV2& m) {
                       out.kind = 6, out.min_laps = m.params.min_laps, out.consecutive = m.params.consecutive;
                   },
                   [&](const programme_model::ConsistencyV1& m) {
                       // An absolute spread limit decides the kind even when a percentage is given
                       // as well. A missing limit is stored as 0, so the kind tells which one
                       // applies.
                       out.kind = m.params.max_sigma_ms ? 0 : 1;
                       out.last_n = m.params.last_n;
                       out.max_sigma_ms = m.params.max_sigma_ms.value_or(0);
                       out.max_sigma_pct = m.params.max_sigma_pct.value_or(0);
                       out.max_pace_delta_pct = m.params.max_pace_delta_pct;
                   },
                   [&](const programme_model::ConsistencyV2& m) {
                       // The second version has no window length of its own here; it is fixed at 5
                       // laps.
                       out.kind = 3, out.last_n = 5;
                       out.max_sigma_pct = m.params.max_sigma_pct.value_or(0);
                       out.max_pace_delta_pct = m.params.max_pace_delta_pct.value_or(0);
                   },
                   [&](const programme_model::BestLapV1&) { out.kind = 4; },
                   [&](const programme_model::BestLapV2&) { out.kind = 4; },
                   [&](const programme_model::QualifyingV2& m) {
                       out.kind = 8, out.attempts = m.params.attempts, out.max_delta_pct = m.params.max_delta_pct;
                   },
               },
               planned.measure);
    return out;
}

// The objectives of a stint in the engine's order: primary, conditions, the pace condition.
std::vector<ProgrammeObjective> stint_objectives_of(const programme_model::PlannedStint& stint,
                                                    const std::vector<programme_model::RuntimeObjective>& runtime) {
    // The positions must line up with the runtime objectives and with evaluation.progress, since
    // fill_engine_run pairs the three by index.
    std::vector<ProgrammeObjective> out{objective_of(stint.primary, 0)};
    for (const programme_model::PlannedObjective& condition : stint.conditions) out.push_back(objective_of(condition, 1));
    // Runtime entries beyond the primary and its conditions have no planned counterpart. With a
    // primary, two conditions and four runtime entries, index 3 becomes the pace condition of kind
    // 10.
    for (std::size_t i = out.size(); i < runtime.size(); ++i) {
        out.push_back(ProgrammeObjective{.kind = 10, .item_id = runtime[i].item_id, .label = runtime[i].label,
                                         .role = 1});
    }
    return out;
}

// The time a best-lap objective must beat in this run, none without its reference.
std::optional<double> best_lap_target(const programme_model::Measure& measure, const programme_model::ProgrammeRun& run,
                                      const programme_model::ProgrammeEngine& engine) {
    // The best lap of the run's baseline comes first, then the separate reference. The ideal comes
    // from the baseline alone, so a run with only a reference has a best but no ideal. All times
    // here are milliseconds.
    const std::optional<double> best = run.baseline && run.baseline->best_ms
                                           ? std::optional<double>(*run.baseline->best_ms)
                                           : (run.best_lap_reference_ms ? std::optional<double>(*run.best_lap_reference_ms)
                                                                        : std::nullopt);
    const std::optional<double> ideal = run.baseline ? std::optional<double>(run.baseline->ideal_ms) : std::nullopt;
    const auto halfway = [&](double extra) -> std::optional<double> {
        if (!best || !ideal) return std::nullopt;
        // With an ideal of 90000, a best of 91000 and an extra of 100, the target is 90000 + 500 +
        // 100 = 90600 ms.
        return *ideal + (*best - *ideal) / 2 + extra;
    };
    if (const auto* v2 = std::get_if<programme_model::BestLapV2>(&measure)) {
        if (!best || !ideal) return std::nullopt;
        return programme_model::halfway_best_lap_target_ms(*v2, *ideal, *best);
    }
    const auto* v1 = std::get_if<programme_model::BestLapV1>(&measure);
    if (v1 == nullptr) return std::nullopt;
    // Each mode checks just what it needs: the halfway modes want two values, the previous best
    // wants one, and an absolute time wants none.
    return std::visit(core::Overloaded{
                          [&](const programme_model::IdealHalfway& m) { return halfway(m.margin_ms.value_or(0)); },
                          [&](const programme_model::AverageHalfway& m) -> std::optional<double> {
                              const programme_model::BaselinePopulation& own = engine.own_population;
                              if (!best || !own.average_present) return std::nullopt;
                              // The midpoint lies between the driver population's average and the
                              // best: an average of 92000 and a best of 91000 with no extra give
                              // 91500 ms.
                              return own.average_ms + (*best - own.average_ms) / 2 + m.extra_ms;
                          },
                          [&](const programme_model::PreviousBestMinus& m) -> std::optional<double> {
                              if (!best) return std::nullopt;
                              return *best - m.margin_ms;
                          },
                          [&](const programme_model::AbsoluteLap& m) -> std::optional<double> { return m.absolute_ms; },
                      },
                      v1->mode);
}

// Without its reference a version-1 best lap sets its target from the first clean lap.
void first_lap_target_mode(ProgrammeObjective& objective, const programme_model::BestLapV1& measure) {
    // Changes the objective in place, so open_programme_run rebuilds the list from the plan before
    // each attempt; otherwise a 9 left by an earlier attempt would hide a reference that has since
    // become available.
    objective.kind = 9;
    std::visit(core::Overloaded{
                   [&](const programme_model::IdealHalfway&) { objective.target_mode = 0; },
                   [&](const programme_model::AverageHalfway& m) { objective.target_mode = 1, objective.target_value_ms = m.extra_ms; },
                   [&](const programme_model::PreviousBestMinus& m) {
                       objective.target_mode = 3, objective.target_value_ms = m.margin_ms;
                   },
                   [&](const programme_model::AbsoluteLap&) { objective.target_mode = 4; },
               },
               measure.mode);
}

// Index 0 is the primary and index i the condition i - 1. Null marks the appended pace condition,
// which has no measure in the plan.
const programme_model::PlannedObjective* planned_objective(const programme_model::PlannedStint& stint, std::size_t i) {
    if (i == 0) return &stint.primary;
    if (i - 1 < stint.conditions.size()) return &stint.conditions[i - 1];
    return nullptr;
}

// What broke a lap (1 off track, 2 caution, 3 incident, 4 contact); none otherwise.
std::optional<programme_model::RunBreak> run_break_of(std::uint8_t reason) {
    switch (reason) {
        case 1: return programme_model::RunBreak::off_track;
        case 2: return programme_model::RunBreak::caution;
        case 3: return programme_model::RunBreak::incident;
        case 4: return programme_model::RunBreak::contact;
        default: return std::nullopt;
    }
}

// What the lap counting measured, as the engine's close reads it.
void fill_engine_run(ProgrammeRunState& run, const StintEvaluation& evaluation) {
    // The engine must have an open run and the evaluation a real stint index, since neither is
    // tested here. The callers compare run numbers beforehand or have just opened the run.
    programme_model::ProgrammeRun& open = *run.engine.run;
    open.clean_laps = evaluation.clean_lap_count;
    open.laps_driven = evaluation.lap_counter;
    // The lap list is rebuilt from the start, so calling this again after another counted lap does
    // not duplicate earlier ones.
    open.laps.clear();
    // A lap without a number is recorded as 0, and one without a time is kept but marked not
    // valid.
    for (const CleanLap& lap : evaluation.clean_laps) {
        open.laps.push_back(programme_model::RunLapRecord{.lap = lap.lap_number.value_or(0),
                                                  .ms = lap.lap_time_ms,
                                                  .valid = lap.lap_time_ms.has_value(),
                                                  .clean = lap.status == 0,
                                                  .excluded = false,
                                                  .incidents = lap.incidents,
                                                  .incidents_complete = lap.incidents_complete,
                                                  .out_lap = lap.out_lap,
                                                  .in_lap = lap.in_lap});
    }
    const std::vector<ProgrammeObjective>& objectives = run.stint_objectives[evaluation.stint_index];
    // The three lists are filled in different places; the shortest bounds the loop so that no
    // index runs past an end.
    const std::size_t n = std::min({objectives.size(), evaluation.progress.size(), open.objectives.size()});
    for (std::size_t i = 0; i < n; ++i) {
        const ProgrammeObjective& objective = objectives[i];
        const ObjectiveProgress& progress = evaluation.progress[i];
        programme_model::RunObjectiveState& state = open.objectives[i];
        state.met = progress.met;
        switch (objective.kind) {
            case 2:
            case 6: {
                // For consecutive laps the longest series counts, including the one in progress.
                // After a series of 4 that broke and 2 clean laps since, the value is 4.
                const std::uint32_t laps = objective.consecutive ? std::max(progress.longest_run, progress.current_run)
                                                                 : progress.clean_laps;
                state.value = laps, state.target = objective.min_laps, state.count = laps;
                state.observed = laps > 0;
                // While the target is unmet, the running count shows the live series, 2 in that
                // case. Once it is met, the count follows the value and no break is reported.
                state.running_count = objective.consecutive && !progress.met ? progress.current_run : laps;
                state.broken_by = progress.met || !progress.last_break ? std::nullopt : run_break_of(*progress.last_break);
                break;
            }
            case 4:
            case 5:
            case 9:
                // The view's lap times are seconds, as the pending statuses are.
                if (progress.best_lap_ms) state.value = *progress.best_lap_ms / 1000.0;
                // An objective without a known target shows none; a target of zero would read as a
                // real one.
                state.target = progress.lap_target_ms ? std::optional<double>(*progress.lap_target_ms / 1000.0)
                                                      : std::nullopt;
                state.observed = progress.best_lap_ms.has_value();
                break;
            case 10: {
                // The pace condition: the primary's window mean against the run baseline.
                const ObjectiveProgress& primary = evaluation.progress.front();
                // The window belongs to the primary, so this condition has no mean until the
                // primary has gathered its laps, whatever its own progress says.
                const std::optional<double> mean = primary.window ? primary.window->mean_s : std::nullopt;
                const auto& limit = run.engine.objectives[evaluation.stint_index][i].pace_limit_pct;
                state.value = mean;
                state.observed = mean.has_value();
                if (run.run_baseline_ms && limit) {
                    // The limit is a percentage over the baseline, converted to seconds: 90000 ms
                    // and 2 give 1.02 * 90000 / 1000 = 91.8. A mean of 91.8 or less meets it and a
                    // missing mean does not. Without a baseline or a limit, the state keeps the
                    // met flag from its progress.
                    state.target = (1 + *limit / 100) * *run.run_baseline_ms / 1000;
                    state.met = mean && *mean <= *state.target;
                }
                break;
            }
            default:
                state.value = progress.value, state.target = progress.target, state.count = progress.count;
                state.observed = progress.value.has_value();
                break;
        }
    }
    // Only the primary is asked. The attempts are rebuilt on each call from the laps that have a
    // time, and a lap that is not clean is kept as an invalid attempt.
    if (!objectives.empty() && objectives.front().kind == 8) {
        open.qualifying_attempts.clear();
        for (const CleanLap& lap : evaluation.clean_laps) {
            if (!lap.lap_time_ms) continue;
            open.qualifying_attempts.push_back(
                programme_model::QualifyingAttempt{.lap_ms = lap.lap_time_ms, .valid = lap.status == 0});
        }
    }
}

// Hands one finished evaluation to the engine's close and files the stint it closed.
void close_evaluation(ProgrammeRunState& run, const StintEvaluation& evaluation, CloseReason reason) {
    // An evaluation without a real stint, or whose run is not the one the engine has open, is
    // dropped here. Callers have already emptied its slot, so it is not tried again.
    programme_model::ProgrammeEngine& engine = run.engine;
    if (evaluation.stint_index == kPlaceholderStint || !engine.run || engine.run->run != evaluation.run_number) return;
    // The clock and the measurements have to be in place before the close, which works from the
    // engine's own state and not from the evaluation.
    engine.session_time_s = run.last_frame_time;
    fill_engine_run(run, evaluation);
    programme_model::close_programme_stint(engine, reason);
    // Draining empties the engine's list of closed stints, so a record is filed once.
    for (const programme_model::ClosedStintRecord& record : programme_model::drain_closed_stints(engine)) {
        append_closed_run_record(run, StintResult{closed_program_run(record, run.plan)});
    }
}

// Saturates where a plain cast would wrap: 300 becomes 255, not 44.
std::uint8_t stint_byte(std::uint64_t index) { return static_cast<std::uint8_t>(std::min<std::uint64_t>(index, 255)); }

// Only laps tied to a run can hold its evaluation back; other waiting laps are ignored.
bool waits_for_run(const ProgrammeRunState& run, std::uint32_t run_number) {
    return std::ranges::any_of(run.waiting_laps,
                               [&](const WaitingLap& lap) { return lap.tied && lap.run_number == run_number; });
}

// The switch has no default, so a compiler can warn when an enumerator is added. The final return
// covers a value outside the enumeration.
storage::ObjectiveKind stored_kind(RuntimeKind kind) {
    switch (kind) {
        case RuntimeKind::laps: return storage::ObjectiveKind::laps;
        case RuntimeKind::consistency: return storage::ObjectiveKind::consistency;
        case RuntimeKind::best_lap: return storage::ObjectiveKind::best_lap;
        case RuntimeKind::qualifying: return storage::ObjectiveKind::qualifying;
        case RuntimeKind::pace: return storage::ObjectiveKind::pace_window;
    }
    return storage::ObjectiveKind::manual;
}

// A consistency result is stored in seconds and a lap count as laps; the other kinds, the pace
// condition included, are shown as lap times.
storage::ObjectiveUnit stored_unit(RuntimeKind kind) {
    switch (kind) {
        case RuntimeKind::laps: return storage::ObjectiveUnit::laps;
        case RuntimeKind::consistency: return storage::ObjectiveUnit::seconds;
        default: return storage::ObjectiveUnit::lap_time;
    }
}

// Readings that are absent stay absent, so a missing value is not mistaken for a measured zero.
storage::ConditionsSnapshot stored_conditions(const programme_model::StintConditions& c) {
    return storage::ConditionsSnapshot{
        .track_temp_c = c.track_temp_c,
        .track_temp_crew_c = c.track_temp_crew_c,
        .air_temp_c = c.air_temp_c,
        .wetness = c.wetness ? std::optional<std::int64_t>(*c.wetness) : std::nullopt,
        .wet = c.wet,
        .declared_wet = c.declared_wet,
        .precipitation_pct = c.precipitation_pct,
        .skies = c.skies ? std::optional<std::int64_t>(*c.skies) : std::nullopt,
        .wind_speed_mps = c.wind_speed_mps,
        .wind_dir_deg = c.wind_dir_deg,
        .humidity_pct = c.humidity_pct,
        .fog_pct = c.fog_pct,
        .time_of_day_s = c.time_of_day_s,
        .rubber = c.rubber,
        .dynamic_track = c.dynamic_track,
        .fuel_l = c.fuel_l,
        .tyre_compound = c.tyre_compound};
}

// The key text after "<sim>:<part>:", when the key has that form.
std::optional<std::string> identity_key_rest(const live::IdentityPart& part, std::string_view sim,
                                             std::string_view kind) {
    // With the simulator "lmu" and the part "car", the key "lmu:car:abc" gives "abc". A key of
    // another simulator or part gives nothing.
    const std::string prefix = std::string(sim) + ":" + std::string(kind) + ":";
    if (!part.key || !part.key->starts_with(prefix)) return std::nullopt;
    return part.key->substr(prefix.size());
}

std::optional<programme_model::ComboKeys> session_combo(const live::SessionIdentityDto& identity) {
    if (!identity.car.key) return std::nullopt;
    // Anything that does not start with "lmu:" is tried as iRacing. A key of some other simulator
    // then fails the prefix test below and yields no combination.
    const std::string sim = identity.car.key->starts_with("lmu:") ? "lmu" : "iracing";
    auto car = identity_key_rest(identity.car, sim, "car");
    auto track = identity_key_rest(identity.track, sim, "track");
    if (!car || !track) return std::nullopt;
    programme_model::ComboKeys combo{.sim = sim, .car_id = std::move(*car), .track_id = std::move(*track), .layout_id = {}};
    // iRacing's track key names its configuration; only Le Mans Ultimate has layouts apart.
    if (sim == "lmu") combo.layout_id = identity_key_rest(identity.layout, sim, "layout");
    return combo;
}

// The simulator and the car are required; the track and layout may be missing. A value that is not
// a string counts as missing.
std::optional<programme_model::ComboKeys> run_combo(const core::Json& combo) {
    if (!combo.is_object()) return std::nullopt;
    const auto text = [&](const char* key) -> std::optional<std::string> {
        const auto found = combo.find(key);
        if (found == combo.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    auto sim = text("sim");
    auto car = text("carId");
    if (!sim || !car) return std::nullopt;
    return programme_model::ComboKeys{.sim = std::move(*sim), .car_id = std::move(*car), .track_id = text("trackId"),
                              .layout_id = text("layoutId")};
}

// 0 no usable session identity, 1 another car or track than the run's, 2 the run's (or a run without one).
std::uint8_t identity_state_of(const ProgrammeRunState& run, const live::SessionIdentityDto* identity) {
    // Both the car and the track must be known before the identity is compared at all; until then
    // the programme is suspended and not taken for a mismatch.
    if (identity == nullptr || !identity->car.key || !identity->track.key) return 0;
    const programme_model::ProgrammeEngine& engine = run.engine;
    if (engine.combo.is_null()) return 2;
    const auto live_combo = session_combo(*identity);
    const auto own = run_combo(engine.combo);
    // The full comparison needs both combinations to be readable. If either is not, only the car
    // keys are compared, and a run without a car key counts as another car.
    if (live_combo && own) return programme_model::combos_match(*live_combo, *own) ? 2 : 1;
    return engine.car_key && *engine.car_key == *identity->car.key ? 2 : 1;
}

// A clean lap the stewards judged, complete, and (where the simulator counts
// incidents natively) with a trustworthy count of none.
bool capturable_as_ideal(const ClosedLapRecord& lap, const programme_model::ProgrammeEngine& engine) {
    // Besides the flags, the trace needs at least two points and at most 65535.
    const bool complete = lap.flags.started_at_line && !lap.flags.trace_broken && !lap.flags.incomplete &&
                          lap.trace.size() >= 2 && lap.trace.size() <= 65'535;
    if (!complete || !lap.judged_clean) return false;
    // For these cars the steward's verdict is enough. For others a missing or doubtful incident
    // count refuses the lap, just as a count above zero does.
    if (engine.car_key && engine.car_key->starts_with("lmu:car:")) return true;
    return lap.incidents && lap.incidents_trustworthy && *lap.incidents == 0;
}

std::vector<programme_model::IdealPoint> ideal_points_of(const ClosedLapRecord& lap) {
    std::vector<programme_model::IdealPoint> points;
    points.reserve(lap.trace.size());
    // The trace holds seconds and the ideal points hold milliseconds.
    for (const LiveTracePoint& p : lap.trace) points.push_back({p.lap_fraction, p.lap_time * 1000.0});
    return points;
}

// The lap being driven against the run's frozen ideal trace, while the lap is timed from the line.
std::optional<std::int64_t> live_ideal_difference(const ProgrammeRunState& run, const LapMachineInput& input) {
    const programme_model::ProgrammeEngine& engine = run.engine;
    // An out lap, a jump in the data or a lap not timed from the line has no elapsed time
    // comparable with the ideal, so no difference is shown for it.
    if (!input.has_elapsed() || !input.lap_timing_valid || input.out_lap || input.discontinuity) return std::nullopt;
    if (!engine.run || !engine.run->ideal) return std::nullopt;
    const std::optional<double> ideal = programme_model::ideal_time_at(*engine.run->ideal, input.lap_fraction);
    if (!ideal) return std::nullopt;
    // Positive means slower than the ideal at this point of the lap: 45.2 s driven against 45000
    // ms gives 200.
    return std::llround(input.lap_elapsed * 1000.0 - *ideal);
}

// Why the lap so far cannot count, from what the frame says of it (5: nothing yet).
std::uint8_t lap_so_far_reason(const StintEvaluation& evaluation, const LapMachineInput& input, std::uint8_t carried) {
    // Incidents come before impacts, and only when the run counts them. Without a new cause the
    // reason found earlier in the lap stands.
    if (evaluation.incident_rule && input.incidents && *input.incidents > 0) return 3;
    if (input.impacts > 0) return 4;
    return carried;
}

void refresh_current_lap(StintEvaluation& evaluation, const LapMachineInput& input) {
    // A reason sticks for the rest of the lap: once off track, the lap stays broken after the car
    // has returned. A new lap number or a rebuild starts again with none.
    const std::uint8_t carried =
        input.rebuild || evaluation.current_lap_number != input.lap_number ? kLapReasonNone : evaluation.current_lap_reason;
    if (evaluation.skip_next_lap) {
        // A lap that is to be skipped is shown as partial and without a reason, since it cannot
        // count whatever happens on it.
        evaluation.current_lap_kind = 1;
        evaluation.current_lap_reason = kLapReasonNone;
    } else if (input.out_lap) {
        evaluation.current_lap_kind = 0;
        // Off-track and caution marks are not applied on an out lap; only incidents and impacts
        // are looked at.
        evaluation.current_lap_reason = lap_so_far_reason(evaluation, input, carried);
    } else {
        evaluation.current_lap_kind = 2;
        // The order decides which cause is shown when several hold: off track or a steward's mark,
        // then caution, then incidents, impacts and the carried reason.
        if (input.off_track_held || input.steward_code != kNoStewardMark) {
            evaluation.current_lap_reason = 1;
        } else if (input.caution_held) {
            evaluation.current_lap_reason = 2;
        } else {
            evaluation.current_lap_reason = lap_so_far_reason(evaluation, input, carried);
        }
    }
    // Stored last, because the carried reason above depends on the number from the previous frame.
    evaluation.current_lap_number = input.lap_number;
}

// The view's phase and break of the lap being driven.
programme_model::CurrentLap current_lap_view(const StintEvaluation& evaluation) {
    // The table follows the kinds set by refresh_current_lap: 0 out lap, 1 partial, 2 flying. A
    // larger value is shown as flying.
    static constexpr programme_model::LapPhase kPhases[] = {programme_model::LapPhase::out_lap, programme_model::LapPhase::partial,
                                                    programme_model::LapPhase::flying};
    return programme_model::CurrentLap{.phase = kPhases[std::min<std::uint8_t>(evaluation.current_lap_kind, 2)],
                                       .broken_by = run_break_of(evaluation.current_lap_reason)};
}

// The engine's open run shows the lap the current evaluation is driving.
void publish_current_lap(ProgrammeRunState& run) {
    const std::optional<StintEvaluation>& current = run.current_evaluation;
    // After an evaluation is parked, the engine may still hold its run while the current slot is
    // empty. Nothing is published then, so the view keeps what it last received.
    if (!current || !run.engine.run || run.engine.run->run != current->run_number) return;
    programme_model::note_live_lap(run.engine, current_lap_view(*current), current->live_ideal_diff_ms);
}

}  // namespace engine_step_detail

using namespace engine_step_detail;

// Builds the run state around an engine that already has its plan and runtime objectives, with one
// objectives entry per planned stint.
ProgrammeRunState programme_run_state(programme_model::ProgrammeEngine engine) {
    ProgrammeRunState run;
    run.activation_id = engine.activation_id;
    run.plan = engine.plan;
    for (std::size_t i = 0; i < engine.plan.stints.size(); ++i) {
        run.stint_objectives.push_back(stint_objectives_of(engine.plan.stints[i], engine.objectives[i]));
        run.stint_objective_kinds.push_back(run.stint_objectives.back().front().kind);
    }
    // The engine is moved last, as the loop above still reads its plan and objectives.
    run.engine = std::move(engine);
    return run;
}

// Opens the engine's next stint and prepares the evaluation that will count its laps. False means
// that the engine refused, in which case no evaluation is created or replaced.
bool open_programme_run(ProgrammeRunState& run, bool by_action) {
    programme_model::ProgrammeEngine& engine = run.engine;
    engine.session_time_s = run.last_frame_time;
    if (!programme_model::open_programme_stint(engine, by_action)) return false;
    const programme_model::ProgrammeRun& open = *engine.run;
    const std::size_t index = open.stint_index;
    const programme_model::PlannedStint& planned = engine.plan.stints[index];

    std::vector<ProgrammeObjective>& objectives = run.stint_objectives[index];
    // Rebuilt from the plan because an earlier attempt may have changed a best-lap objective to
    // kind 9.
    objectives = stint_objectives_of(planned, engine.objectives[index]);
    StintEvaluation evaluation{.stint_index = index, .run_number = open.run};
    evaluation.progress.resize(objectives.size());
    for (std::size_t i = 0; i < objectives.size(); ++i) {
        const programme_model::PlannedObjective* source = planned_objective(planned, i);
        // Only best-lap objectives need a target taken from this run's references. The appended
        // pace condition has no planned source and is passed over.
        if (source == nullptr || objectives[i].kind != 4) continue;
        if (const std::optional<double> target = best_lap_target(source->measure, open, engine)) {
            evaluation.progress[i].lap_target_ms = target;
        } else if (const auto* v1 = std::get_if<programme_model::BestLapV1>(&source->measure)) {
            // Only version 1 can take its target from the first clean lap. A version 2 objective
            // without references stays at kind 4 with no target.
            first_lap_target_mode(objectives[i], *v1);
        }
    }
    // The baseline's ideal lap is preferred, then the best-lap reference; with neither, pace
    // limits have nothing to be measured against. The evaluation keeps its own copy of the value.
    run.run_baseline_ms = open.baseline ? std::optional(open.baseline->ideal_ms) : open.best_lap_reference_ms;
    evaluation.frozen_baseline_ms = run.run_baseline_ms;
    // Native lap validity counts incidents; without it the steward's verdict decides.
    evaluation.incident_rule = open.native_validity;
    // Exactly one of the two rules is active in a run, so a lap is judged by its incidents or by
    // the steward, not by both.
    evaluation.judged_counting = !open.native_validity;
    // The running statuses show the targets known before any lap, as each counted lap refreshes them.
    for (std::size_t i = 0; i < objectives.size(); ++i) {
        evaluation.progress[i].target = pace_window_target(evaluation, objectives[i], run.run_baseline_ms);
    }
    run.current_evaluation = std::move(evaluation);
    // Filling comes first, because the refreshed statuses are read from the open run. With no laps
    // yet, this publishes targets and zero counts.
    fill_engine_run(run, *run.current_evaluation);
    programme_model::refresh_running_stint(engine);
    return true;
}

// Closes the parked evaluation with the reason saved when it was parked. Without one it does
// nothing, so callers need not check.
void commit_alternative_evaluation(ProgrammeRunState& run) {
    if (!run.parked_evaluation) return;
    // Moved out and the slot cleared before the close, so that the parked slot is already free
    // while the close runs.
    StintEvaluation parked = std::move(*run.parked_evaluation);
    run.parked_evaluation.reset();
    close_evaluation(run, parked, run.parked_reason);
}

// Ends the run being driven, but lets it wait in the parked slot while one of its laps still has
// no time. flush_pending_evaluation is the variant that does not wait. Calling this on every frame
// in the pits is harmless, as an empty slot returns at once.
void finalise_current_evaluation(ProgrammeRunState& run, CloseReason reason) {
    if (!run.current_evaluation) return;
    StintEvaluation evaluation = std::move(*run.current_evaluation);
    run.current_evaluation.reset();
    evaluation.current_lap_reason = kLapReasonNone;
    // There is one parked slot, so an older evaluation has to be closed before this one can take
    // its place.
    commit_alternative_evaluation(run);
    if (waits_for_run(run, evaluation.run_number)) {
        run.parked_evaluation = std::move(evaluation);
        // The deadline is counted on the session clock from the last timed frame, so the wait does
        // not advance while no timed frames arrive.
        run.parked_deadline = run.last_frame_time + kParkedEvaluationSeconds;
        run.parked_reason = reason;
        return;
    }
    close_evaluation(run, evaluation, reason);
}

// Closes the parked and the current evaluation at once, in that order, for cases where late lap
// times can no longer be used. The given reason applies to the current one; the parked one keeps
// its own.
void flush_pending_evaluation(ProgrammeRunState& run, CloseReason reason) {
    commit_alternative_evaluation(run);
    if (run.current_evaluation) {
        StintEvaluation evaluation = std::move(*run.current_evaluation);
        run.current_evaluation.reset();
        close_evaluation(run, evaluation, reason);
    }
    // Laps still waiting are dropped, so a late time cannot be added to a run opened afterwards.
    run.waiting_laps.clear();
}

// Turns the events of counted laps into stored records and, for a met objective, an engine event.
// Events that point outside the objective list are skipped.
void emit_run_events(ProgrammeRunState& run, const StintEvaluation& evaluation,
                     const std::vector<ObjectiveEvent>& events) {
    if (evaluation.stint_index >= run.stint_objectives.size()) return;
    const std::vector<ProgrammeObjective>& objectives = run.stint_objectives[evaluation.stint_index];
    const std::uint8_t stint = stint_byte(evaluation.stint_index);
    for (const ObjectiveEvent& event : events) {
        if (event.objective >= objectives.size()) continue;
        const ProgrammeObjective& objective = objectives[event.objective];
        switch (event.kind) {
            case ObjectiveEvent::Kind::met: {
                if (event.objective >= evaluation.progress.size()) continue;
                const ObjectiveProgress& progress = evaluation.progress[event.objective];
                core::Json status{{"itemId", objective.item_id}, {"label", objective.label}, {"state", "met"},
                                  {"role", objective.role == 0 ? "primary" : "condition"}};
                // An absent value or target is left out of the record, whereas the engine event
                // below reports a missing value as 0.
                if (progress.value) status["value"] = *progress.value;
                if (progress.target) status["target"] = *progress.target;
                append_closed_run_record(run, EngineRunRecord{kObjectiveStatusRecord,
                                                              core::Json{{"status", status}, {"stint", stint}}});
                programme_model::push_programme_event(run.engine,
                                              programme_model::ObjectiveMetEvent{.item_id = objective.item_id,
                                                                         .progress = progress.value.value_or(0)});
                break;
            }
            case ObjectiveEvent::Kind::run_broken:
                // In this log entry "met" carries the reason code of the break and "total" the
                // length of the broken series.
                core::log::event(logger<"program::engine">(), Level::info, "[programme] run of laps broken",
                                 {{"stint", evaluation.stint_index + 1},
                                  {"run", static_cast<std::uint64_t>(evaluation.run_number)},
                                  {"rating", objective.item_id},
                                  {"met", static_cast<std::uint64_t>(event.reason)},
                                  {"total", static_cast<std::uint64_t>(event.run_length)}});
                append_closed_run_record(run, EngineRunRecord{kRunBrokenRecord,
                                                              core::Json{{"itemId", objective.item_id},
                                                                         {"label", objective.label},
                                                                         {"runLength", event.run_length},
                                                                         {"reason", event.reason},
                                                                         {"stint", stint}}});
                break;
            case ObjectiveEvent::Kind::progress:
                // Progress is only recorded; it raises no engine event.
                append_closed_run_record(run, EngineRunRecord{kProgressRecord,
                                                              core::Json{{"itemId", objective.item_id},
                                                                         {"count", event.count},
                                                                         {"required", event.required},
                                                                         {"stint", stint}}});
                break;
        }
    }
}

// Takes one frame through the programme. The order is: session and identity, resets, closed laps,
// the evaluation of what was counted, closing in the pits, opening on the way out, and the view. A
// frame with the wrong identity stops after the second step, so its laps are not counted.
void advance_programme_step(ProgrammeRunState& run, const LiveLapMachine& machine, const LapMachineInput& input) {
    programme_model::ProgrammeEngine& engine = run.engine;
    if (run.source_lost) {
        run.source_lost = false;
        core::log::event(logger<"program::engine">(), Level::info, "[programme] resumed: the source is back", {});
    }
    // Another session closes the run being driven.
    if (input.session) {
        // The first session seen is only noted. A frame without a session keeps the noted one, so
        // a short gap does not close the run.
        if (run.noted_session && *run.noted_session != *input.session) {
            flush_pending_evaluation(run, CloseReason::context_change);
        }
        run.noted_session = input.session;
    }
    run.identity_state = identity_state_of(run, input.identity);
    if (run.identity_state != 2) {
        // The run is closed and the suspension logged on the first such frame only; later ones
        // just keep the clock moving.
        if (!engine.suspended) {
            core::log::event(logger<"program::engine">(), Level::info, "[programme] suspended",
                             {{"reason", static_cast<std::uint64_t>(run.identity_state)}});
            flush_pending_evaluation(run, CloseReason::suspended);
            engine.suspended = true;
            engine.suspend_reason = programme_model::SuspendReason::car_or_track;
            run.suspended_identity = run.identity_state;
        }
        // Frames without usable timing leave the clock alone, since stint times and the parked
        // deadline are taken from it.
        if (std::isfinite(input.frame_time) && input.has_timing()) run.last_frame_time = input.frame_time;
        return;
    }
    if (engine.suspended) {
        core::log::event(logger<"program::engine">(), Level::info, "[programme] suspension lifted",
                         {{"was", static_cast<std::uint64_t>(run.suspended_identity)}});
        // Lifting the suspension does not reopen a run by itself; this function opens one only on
        // a frame that carries programme_flush.
        engine.suspended = false;
    }

    programme_model::note_live_conditions(engine, input.conditions);
    // Done before the clock moves, so the closed stint ends at the time of the last frame that
    // belonged to it.
    if (input.stint_reset) flush_pending_evaluation(run, CloseReason::scope_reset);
    if (std::isfinite(input.frame_time) && input.has_timing()) run.last_frame_time = input.frame_time;
    if (run.current_evaluation) run.current_evaluation->live_ideal_diff_ms = live_ideal_difference(run, input);

    // Queued ahead of the pit checks, which look at the waiting laps to decide whether an
    // evaluation is parked or closed.
    if (input.closed_at_line) queue_waiting_lap(run, *input.closed_at_line);

    bool current_counted = false;
    bool parked_counted = false;
    bool session_laps_changed = false;
    for (const ClosedLapRecord& lap : input.closed_laps) {
        // The session's clean timed laps are the engine's own baseline laps.
        const std::optional<std::uint32_t> time = machine_lap_time(lap, false);
        // These laps feed the baseline whether or not a run is open; counting towards the stint is
        // a separate step below.
        if (time && classify_closed_lap(lap) == LapClass::clean) {
            const std::optional<std::vector<std::uint32_t>> sectors = valid_sector_ms(lap.sector_times);
            // The list is bounded by dropping its oldest lap before adding a new one.
            if (engine.live_laps.size() >= kSessionLapKeep) engine.live_laps.erase(engine.live_laps.begin());
            // The lap is kept under the conditions it was driven in.
            const programme_model::ConditionsKey conditions = engine.conditions_key.value_or(programme_model::ConditionsKey{});
            engine.live_laps.push_back(programme_model::HistoryLap{.session_id = engine.activation_id,
                                                           .lap = lap.lap_sequence_at_start,
                                                           .sector_ms = sectors.value_or(std::vector<std::uint32_t>{}),
                                                           .lap_ms = time,
                                                           .track_temp_c = conditions.track_temp_c,
                                                           .wetness = conditions.wetness});
            // A trace needs valid sectors and a stricter notion of clean than the lap history
            // does, so fewer laps supply one.
            if (sectors && capturable_as_ideal(lap, engine)) {
                if (auto trace = programme_model::divuved_ideal_trace(engine.activation_id, lap.lap_sequence_at_start, *time,
                                                              *sectors, ideal_points_of(lap))) {
                    engine.traces.push_back(std::move(*trace));
                }
            }
            session_laps_changed = true;
        }
        // The result tells which slot took the lap. A lap belonging to neither produces no events.
        PublishedLapCount counted = count_published_lap(run, lap);
        current_counted = current_counted || counted.current;
        parked_counted = parked_counted || counted.parked;
        const std::optional<StintEvaluation>& slot = counted.current ? run.current_evaluation : run.parked_evaluation;
        if ((counted.current || counted.parked) && slot) emit_run_events(run, *slot, counted.events);
    }
    // Evaluated once after all closed laps of the frame, so two laps arriving together give one
    // judgement over both.
    if (current_counted) {
        std::vector<ObjectiveEvent> events = evaluate_counted_lap(run, EvaluationSlot::current, machine);
        if (run.current_evaluation) {
            emit_run_events(run, *run.current_evaluation, events);
            const auto& objectives = run.stint_objectives[std::min<std::size_t>(run.current_evaluation->stint_index,
                                                                                run.stint_objectives.size() - 1)];
            // An attempt-limited primary ends its run as soon as the attempts are used up: with a
            // limit of 3, the third counted attempt closes it.
            if (!objectives.empty() && objectives.front().kind == 5 &&
                run.current_evaluation->attempt_count >= objectives.front().attempt_limit) {
                finalise_current_evaluation(run, CloseReason::attempts_exhausted);
            }
        }
    }
    if (parked_counted) {
        std::vector<ObjectiveEvent> events = evaluate_counted_lap(run, EvaluationSlot::alternative, machine);
        // The slot is tested again because the parked evaluation may have been closed or replaced
        // above, when the current one ran out of attempts.
        if (run.parked_evaluation) emit_run_events(run, *run.parked_evaluation, events);
    }
    // The baseline is refreshed once per frame and before the traces are sorted out, so the choice
    // of traces follows the new baseline.
    if (session_laps_changed) {
        programme_model::refresh_programme_baseline(engine);
        programme_model::keep_named_ideal_traces(engine);
    }
    // The view follows the run being driven.
    const std::optional<StintEvaluation>& counted = current_counted ? run.current_evaluation : run.parked_evaluation;
    // The slot can be empty here if the run has just been closed, and the parked evaluation may
    // belong to another run; both cases leave the view alone.
    if ((current_counted || parked_counted) && counted && run.engine.run && run.engine.run->run == counted->run_number) {
        fill_engine_run(run, *counted);
        programme_model::refresh_running_stint(run.engine);
    }

    // In the garage or the pit lane the run is over.
    if (input.in_garage) {
        // The garage is asked first, so it is the recorded reason when the frame also reports the
        // pit lane.
        finalise_current_evaluation(run, CloseReason::garage);
    } else if (input.in_pit || input.track_presence == TrackPresence::in_pits) {
        finalise_current_evaluation(run, CloseReason::pit_road);
    }
    // A parked evaluation closes once none of its laps is waiting, or when the session clock has
    // passed its deadline, whichever comes first.
    if (run.parked_evaluation &&
        (!waits_for_run(run, run.parked_evaluation->run_number) || run.last_frame_time > run.parked_deadline)) {
        commit_alternative_evaluation(run);
    }
    // The car left the pit lane: the next attempt opens.
    if (input.programme_flush) {
        finalise_current_evaluation(run, CloseReason::pit_road);
        // The finalise above may have parked the run instead of closing it. It must be closed now,
        // without its missing time, so that the old run is settled before the next one opens.
        commit_alternative_evaluation(run);
        open_programme_run(run, false);
    }
    // Runs after a possible opening, so a new run shows its first lap on the same frame.
    if (input.has_timing() && run.current_evaluation) refresh_current_lap(*run.current_evaluation, input);
    publish_current_lap(run);
}

// Converts an engine record into the stored form without touching run state. Only the origin comes
// from the plan; everything else is read from the record.
storage::ClosedProgramRun closed_program_run(const programme_model::ClosedStintRecord& record, const programme_model::ProgramPlan& plan) {
    storage::ClosedProgramRun out;
    out.origin = plan.origin;
    out.stage_id = record.stint_id;
    // Ratings above 3 are stored as 3. The casts here and for the close reason, surface and change
    // reasons depend on both enumerations using the same values.
    out.outcome = static_cast<storage::ProgramOutcome>(std::min<std::uint8_t>(record.rating, 3));
    out.close_reason = static_cast<storage::ProgramCloseReason>(record.reason);
    out.stint_index = record.stint_number;
    out.attempt = record.attempt;
    out.run = record.run;
    out.open_session_s = record.opened_at_s;
    out.close_session_s = record.closed_at_s;
    out.laps = record.clean_laps;
    out.laps_driven = record.laps_driven;
    for (const programme_model::ObjectiveResultRecord& objective : record.objectives) {
        storage::ObjectiveResult result;
        result.item_id = objective.item_id;
        result.kind = stored_kind(objective.kind);
        result.role = objective.role == programme_model::StatusRole::primary ? storage::ObjectiveRole::primary
                                                                     : storage::ObjectiveRole::condition;
        result.unit = stored_unit(objective.kind);
        result.value = objective.value;
        result.target = objective.target;
        result.met = objective.met;
        // Separates an objective that was judged and failed from one in a run that ended without a
        // verdict; met is false in the second case as well if it was not reached.
        result.judged = record.rating != programme_model::kNoVerdictRating;
        out.objectives.push_back(std::move(result));
    }
    if (record.baseline) out.ideal_lap_ms = record.baseline->ideal_ms;
    for (const programme_model::RunLapRecord& lap : record.laps) {
        // Laps without a time are left out of the splits, but the evidence below keeps them as
        // incomplete.
        if (!lap.ms) continue;
        storage::SectorSplit split;
        split.lap = lap.lap;
        split.lap_ms = *lap.ms;
        split.clean = lap.clean;
        out.sector_splits.push_back(std::move(split));
    }
    // Evidence is written only if the engine recorded its inputs; otherwise the stored run has
    // results but nothing to judge them by again.
    if (record.evidence) {
        const programme_model::EvidenceInputs& e = *record.evidence;
        storage::RunEvidence evidence;
        evidence.version = 2;
        evidence.policy_version = e.policy_version;
        evidence.complete = true;
        evidence.qualifying_attempts = e.qualifying_attempts;
        evidence.pit_exit_observed = true;
        evidence.ideal_conditions = e.any_conditions ? programme_model::IdealConditions::any : programme_model::IdealConditions::similar;
        evidence.combo = e.combo.is_null() ? core::Json(nullptr) : e.combo;
        evidence.ideal_trace = e.ideal;
        if (e.baseline) {
            // A missing best lap leaves this field unset, while the ideal below stores it as 0.
            if (e.baseline->best_ms) evidence.frozen_best_ms = *e.baseline->best_ms;
            storage::EvidenceIdeal ideal;
            ideal.ms = e.baseline->ideal_ms;
            ideal.laps = static_cast<std::int64_t>(e.baseline->group_laps);
            ideal.best_lap_ms = e.baseline->best_ms.value_or(0);
            for (const programme_model::SectorWinner& winner : e.baseline->winners) {
                storage::IdealWinner w;
                w.sector = static_cast<std::int64_t>(winner.sector);
                w.session_id = winner.session_id;
                if (winner.lap) w.lap = *winner.lap;
                ideal.winners.push_back(std::move(w));
            }
            evidence.ideal = std::move(ideal);
        }
        for (const programme_model::RunLapRecord& lap : record.laps) {
            storage::EvidenceLap entry;
            // Lap 7 of run 3 becomes "3:7". The run number alone is the continuity id, so laps of
            // one run share it.
            entry.lap_id = std::to_string(record.run) + ":" + std::to_string(lap.lap);
            entry.ordinal = lap.lap;
            entry.continuity_id = std::to_string(record.run);
            entry.complete = lap.ms.has_value();
            entry.outlap = lap.out_lap;
            entry.inlap = lap.in_lap;
            if (lap.ms) entry.time_ms = *lap.ms;
            // The programme's own verdict of the lap, which the stored evidence is judged by again.
            entry.valid = lap.clean;
            // A lap that is not clean may have been refused for another cause, so it is not
            // claimed to have been off track.
            entry.off_track = lap.clean ? "clean" : "unknown";
            if (lap.incidents) entry.incidents_delta = *lap.incidents;
            entry.incidents_coverage = lap.incidents_complete ? "complete" : "unknown";
            evidence.laps.push_back(std::move(entry));
        }
        out.evidence = std::move(evidence);
    }
    storage::RunConditions conditions;
    // An unknown surface is left unset, so it is not read as a known state.
    if (record.conditions_close.surface_at_close != programme_model::SurfaceState::unknown) {
        conditions.surface = static_cast<storage::TrackSurface>(record.conditions_close.surface_at_close);
    }
    conditions.changed = record.conditions_close.changed;
    conditions.start = stored_conditions(record.conditions_open);
    conditions.end = stored_conditions(record.conditions_close.close);
    for (const programme_model::ConditionsChangeReason reason : record.conditions_close.reasons) {
        conditions.changed_reasons.push_back(static_cast<storage::ConditionChangeReason>(reason));
    }
    out.conditions = std::move(conditions);
    return out;
}

}  // namespace zv::kernel
