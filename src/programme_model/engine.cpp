/*
 * Drives one activated programme of driving stints from activation to completion. The activation's
 * plan becomes runtime objectives, stored outcomes mark stints as already done, and laps feed two
 * baseline populations that give pending stints their targets. Opening a stint freezes its
 * references into a run, live calls update that run and its view copy, and closing it judges the
 * run and chooses between a retry, the next stint and completion. All functions share one
 * ProgrammeEngine, where objectives, stints and marks run parallel to the plan's stints, and
 * results leave through two bounded queues that the caller drains.
 */
#include "programme_model/engine.hpp"

#include "core/log.hpp"
#include "core/overloaded.hpp"
#include "core/try.hpp"
#include "programme_model/plan_check.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zv::programme_model {

namespace engine_detail {

using core::log::Level;
using core::log::logger;

// The largest integer a double holds exactly, 2^53 − 1, so a timestamp capped here survives being
// carried as a JSON number.
constexpr std::uint64_t kMaxSafeMs = 9'007'199'254'740'991ULL;

// Saturates instead of wrapping: 300 becomes 255, where a plain cast would give 44.
std::uint8_t cap_byte(std::size_t value) { return static_cast<std::uint8_t>(std::min<std::size_t>(value, 255)); }

// These two kinds are the ones that may be measured against an ideal lap, so they share the
// reference checks at opening.
bool is_best_lap_kind(RuntimeKind kind) { return kind == RuntimeKind::best_lap || kind == RuntimeKind::qualifying; }

// Laps are counted up to a target; the other kinds are times or spreads, where a smaller value is
// better. Comparators, on-target checks and progress ratios all take their direction from here.
bool higher_is_better(RuntimeKind kind) { return kind == RuntimeKind::laps; }

// (target − value)/|target|, turned round where more is better; 0 without a usable target.
double progress_ratio(const RuntimeObjective& objective, double value, double target) {
    // Guards the division, and keeps NaN out of the comparison in close_programme_stint, where it
    // would lose against every number.
    if (target == 0 || !std::isfinite(target) || !std::isfinite(value)) return 0;
    const double gap = higher_is_better(objective.kind) ? value - target : target - value;
    // Positive means past the target, and the unit cancels out, so laps and times can be ranked
    // together. A lap of 89.1 against 90 gives 0.9/90 = 0.01, and 12 laps against 10 give 0.2.
    return gap / std::abs(target);
}

void log_engine(Level level, std::string_view message, std::initializer_list<core::log::Field> fields) {
    core::log::event(logger<"program::engine">(), level, message, fields);
}

void emit(const ProgrammeEngine& engine, const core::RigDiagnostic& record) {
    core::emit_rig_diagnostic(record, *engine.clock);
}

// Run numbers restart with each engine, so the activation id in front keeps keys of different
// activations apart: activation "a1" and run 3 give "a1:3".
std::string run_key(const ProgrammeEngine& engine, std::uint32_t run) {
    return engine.activation_id + ":" + std::to_string(run);
}

core::RigDiagnostic run_diagnostic(const ProgrammeEngine& engine, core::RigReason reason, std::uint32_t run) {
    core::RigDiagnostic record = programme_rig_event(engine, core::RigBoundary::engine, reason);
    // programme_rig_event fills both id slots with the activation; the second is replaced here by
    // the run.
    record.ids[1] = core::rig_identifier("run", run_key(engine, run));
    return record;
}

// The first objective whose baseline choice decides the run's references.
const RuntimeObjective* reference_objective(const std::vector<RuntimeObjective>& objectives) {
    for (const RuntimeObjective& objective : objectives) {
        // Callers dereference ideal_conditions on the result without a check, so an objective
        // lacking it must not be returned.
        if (is_best_lap_kind(objective.kind) && objective.ideal_conditions) return &objective;
    }
    return nullptr;
}

// The number of clean laps a run needs before it can be judged. close_programme_stint compares it
// with clean_laps for every primary kind but qualifying, which is judged by its attempts instead.
std::uint32_t required_amount(const RuntimeObjective& primary, bool reference_missing) {
    switch (primary.kind) {
        case RuntimeKind::laps: return primary.lap_count;
        // Version 2 works on a fixed window of five laps, the same 5 that build_runtime_objective
        // stores as its lap count.
        case RuntimeKind::consistency: return primary.version == 2 ? 5 : primary.lap_count;
        case RuntimeKind::qualifying: return 1;
        // With no earlier lap to beat, a version 1 run has to supply its own comparison, so one
        // clean lap is not enough and two are asked for.
        case RuntimeKind::best_lap: return primary.version == 1 && reference_missing ? 2 : 1;
        case RuntimeKind::pace: return primary.lap_count;
    }
    return 1;
}

// Copies the values out, so a later refresh_programme_baseline cannot shift the reference of a run
// that is already under way.
FrozenBaseline frozen_baseline_of(const BaselinePopulation& population) {
    FrozenBaseline out{.winners = population.winners.value_or(std::vector<SectorWinner>{}),
                       .ideal_ms = population.ideal_ms,
                       .group_laps = population.group_laps};
    // Left unset without a best lap, so a reader can tell "no best" from a time of 0.
    if (population.best_present) out.best_ms = population.best_ms;
    return out;
}

// The plain form, used when a run has just opened: only a lap-count objective carries a target
// here. The overload taking the engine works targets out from the populations.
std::vector<ObjectiveStatus> pending_statuses(const std::vector<RuntimeObjective>& objectives) {
    std::vector<ObjectiveStatus> out;
    for (const RuntimeObjective& objective : objectives) out.push_back(objective_status(objective, nullptr));
    return out;
}

// What a stint not yet run would be judged against, in the engine's populations.
struct PendingReference {
    const BaselinePopulation& population;
    // The lap the percentage targets are taken of: the best in these conditions, else the session's.
    std::optional<double> reference_ms;
};

PendingReference pending_reference(const ProgrammeEngine& engine, std::optional<IdealConditions> conditions) {
    // The reference lap comes from the own-conditions population even when the objective asks for
    // any conditions; only the population handed back follows that choice.
    const BaselinePopulation& own = engine.own_population;
    std::optional<double> reference;
    if (own.best_present) {
        reference = own.best_ms;
    } else if (engine.session_best_ms) {
        reference = *engine.session_best_ms;
    }
    // An objective without a conditions choice compares unequal to any and so gets the
    // own-conditions population.
    return {conditions == IdealConditions::any ? engine.any_population : own, reference};
}

// The ideal lap and the best lap beside it, when the population has sector winners.
std::optional<std::pair<double, double>> ideal_and_best_ms(const BaselinePopulation& population) {
    // Both times are needed together, since the callers take midpoints and gaps between them; a
    // missing best lap therefore yields nothing even when winners exist.
    if (!population.winners || population.winners->empty() || !population.best_present) return std::nullopt;
    return std::pair<double, double>{population.ideal_ms, population.best_ms};
}

// Previews the target in milliseconds for each version 1 mode, or nothing when the mode's
// reference does not exist yet.
std::optional<double> pending_best_lap_ms(const BestLapV1& measure, const PendingReference& ref) {
    const BaselinePopulation& p = ref.population;
    const auto ideal = ideal_and_best_ms(p);
    const std::optional<double> best = p.best_present ? std::optional<double>(p.best_ms) : std::nullopt;
    return std::visit(
        core::Overloaded{
            [&](const IdealHalfway& m) -> std::optional<double> {
                // Takes half the gap off the best lap: ideal 89000 and best 90000 give 89500.
                // Should the ideal be slower than the best, the gap counts as 0 and the target
                // stays at the best.
                if (ideal) return ideal->second - std::max(ideal->second - ideal->first, 0.0) / 2;
                // Without an ideal lap a fixed margin stands in for the half gap, 200 ms unless
                // the measure sets one: best 90000 gives 89800.
                if (best) return *best - m.margin_ms.value_or(200);
                return std::nullopt;
            },
            [&](const AverageHalfway& m) -> std::optional<double> {
                if (!best || !p.average_present) return std::nullopt;
                // Without an ideal there is no midpoint to take, so the best lap plus the extra
                // allowance is used.
                if (!ideal) return *best + m.extra_ms;
                // Halfway between the average and the ideal, never below the best lap.
                const double halfway = (p.average_ms + ideal->first) / 2 + m.extra_ms;
                // Average 91000, ideal 89000 and extra 100 give 90100. With a best lap of 90000
                // that stands; with a best of 90500 the target is 90500.
                return *best <= halfway ? halfway : *best;
            },
            [&](const PreviousBestMinus& m) -> std::optional<double> {
                // Uses the shared reference lap rather than this population's best, so the session
                // best can serve before any lap matches the conditions.
                if (!ref.reference_ms) return std::nullopt;
                return *ref.reference_ms - m.margin_ms;
            },
            [&](const AbsoluteLap& m) -> std::optional<double> { return m.absolute_ms; },
        },
        measure.mode);
}

std::optional<double> pending_spread_s(const ConsistencyParams& params, const PendingReference& ref) {
    // A percentage limit takes precedence over one in milliseconds and scales with the reference
    // lap: 0.5 % of 90000 ms is 90 × 0.5 / 100 = 0.45 s. Without a reference lap there is no
    // target.
    if (params.max_sigma_pct) {
        if (!ref.reference_ms) return std::nullopt;
        return *ref.reference_ms / 1000.0 * *params.max_sigma_pct / 100.0;
    }
    return params.max_sigma_ms.value_or(0) / 1000.0;
}

// The target (seconds, or laps) and count of an objective not yet run; none
// when the reference it needs is missing. `planned` is null for the pace condition.
std::optional<ObjectiveProgress> pending_progress(const ProgrammeEngine& engine, const RuntimeObjective& objective,
                                                  const Measure* planned) {
    // The conditions choice is read from the runtime objective, which build_runtime_objective
    // filled from the same measure.
    const PendingReference ref = pending_reference(engine, objective.ideal_conditions);
    const auto seconds = [](std::optional<double> ms) {
        return ms ? std::optional<double>(*ms / 1000.0) : std::nullopt;
    };
    std::optional<double> target;
    std::optional<ProgressCount> count;
    if (planned == nullptr) {
        if (objective.pace_limit_pct && ref.reference_ms) {
            // A limit of 2 % on a reference of 90000 ms gives 1.02 × 90000 / 1000 = 91.8 s.
            target = (1 + *objective.pace_limit_pct / 100) * *ref.reference_ms / 1000.0;
        }
    } else {
        std::visit(core::Overloaded{
                       [&](const LapsV1& m) { target = m.params.min_laps; },
                       [&](const LapsV2& m) { target = m.params.min_laps; },
                       [&](const ConsistencyV1& m) { target = pending_spread_s(m.params, ref); },
                       [&](const ConsistencyV2& m) { target = pending_spread_s(m.params, ref); },
                       [&](const BestLapV1& m) { target = seconds(pending_best_lap_ms(m, ref)); },
                       [&](const BestLapV2& m) {
                           // Version 2 needs both the ideal and the best lap and has no fallback
                           // margin, so the target stays empty until the population has both.
                           if (const auto ideal = ideal_and_best_ms(ref.population)) {
                               target = seconds(halfway_best_lap_target_ms(m, ideal->first, ideal->second));
                           }
                       },
                       [&](const QualifyingV2& m) {
                           if (const auto ideal = ideal_and_best_ms(ref.population)) {
                               // The allowance is taken from the ideal lap: 1 % on 89000 ms gives
                               // 89.89 s.
                               target = ideal->first * (1 + m.params.max_delta_pct / 100) / 1000.0;
                           }
                       },
                   },
                   *planned);
        // Only these two kinds show progress as laps done out of laps required, so the others
        // leave the count empty.
        if (objective.kind == RuntimeKind::laps || objective.kind == RuntimeKind::consistency) {
            count = ProgressCount{.done = 0, .required = objective.lap_count};
        }
    }
    if (!target) return std::nullopt;
    // The dereference holds because objective_status fills the measure whenever its state is null;
    // its one early return without a measure needs a state.
    ObjectiveProgress out = *objective_status(objective, nullptr).measure;
    out.target = *target;
    out.count = count;
    return out;
}

// The statuses of a stint not yet run, against the engine's populations.
std::vector<ObjectiveStatus> pending_statuses(const ProgrammeEngine& engine, std::size_t stint) {
    const PlannedStint& planned = engine.plan.stints[stint];
    std::vector<ObjectiveStatus> out;
    for (std::size_t i = 0; i < engine.objectives[stint].size(); ++i) {
        const RuntimeObjective& objective = engine.objectives[stint][i];
        // Index 0 is the primary and index i is condition i − 1. An index past the plan's
        // conditions is the pace objective that build_programme_engine appends, which has no
        // planned measure, so null is passed on.
        const Measure* measure = i == 0                            ? &planned.primary.measure
                                 : i - 1 < planned.conditions.size() ? &planned.conditions[i - 1].measure
                                                                    : nullptr;
        ObjectiveStatus status = objective_status(objective, nullptr);
        status.measure = pending_progress(engine, objective, measure);
        // No target means the needed reference is missing; the stint is then shown as unmeasurable
        // instead of pending.
        if (!status.measure) status.state = ObjectiveState::unmeasurable;
        out.push_back(std::move(status));
    }
    return out;
}

// The delta shown is the one there is: the lap being driven against the
// ideal trace, else the latest attempt against the ideal lap.
void show_qualifying_delta(EngineQualifying& q, std::optional<std::int64_t> live_diff_ms) {
    // Searches from the newest attempt back and stops at the first one not excluded. If that
    // attempt has no lap time, older timed attempts are not used in its place.
    const auto latest = std::find_if(q.attempts.rbegin(), q.attempts.rend(),
                                     [](const QualifyingAttempt& a) { return !a.excluded; });
    // Assigned even when empty, so a difference left over from an earlier frame is cleared.
    q.live_delta_ms = live_diff_ms;
    if (live_diff_ms) {
        q.delta_availability = DeltaAvailability::continuous;
    } else if (latest != q.attempts.rend() && latest->lap_ms && q.frozen_ideal_ms) {
        q.delta_availability = DeltaAvailability::lap;
    } else {
        q.delta_availability = DeltaAvailability::unavailable;
    }
}

// The view's copy of the open run, kept in step with the run itself.
void sync_open_run(ProgrammeEngine& engine) {
    if (!engine.run) {
        engine.open_run.reset();
        return;
    }
    const ProgrammeRun& run = *engine.run;
    // The run's stint index starts at 0 while the view counts from 1, so index 0 is shown as stint
    // 1.
    EngineOpenRun open{.stint = static_cast<std::uint8_t>(run.stint_index + 1), .clean_laps_counted = run.clean_laps};
    const RuntimeObjective& primary = engine.objectives[run.stint_index].front();
    if (primary.kind == RuntimeKind::qualifying) {
        // An attempts value of 0 is raised to 1, so the view has a limit of at least one attempt.
        open.qualifying = EngineQualifying{.limit = std::max<std::uint8_t>(primary.attempts, 1),
                                           .attempts = run.qualifying_attempts,
                                           .reference_missing = run.reference_missing};
        // Without a baseline the ideal stays unset, and show_qualifying_delta then cannot offer
        // the lap-based delta.
        if (run.baseline) open.qualifying->frozen_ideal_ms = run.baseline->ideal_ms;
        show_qualifying_delta(*open.qualifying, run.live_ideal_diff_ms);
    }
    engine.open_run = open;
}

std::string_view stint_text(const ProgrammeEngine& engine, std::size_t index) {
    return index < engine.plan.stints.size() ? std::string_view(engine.plan.stints[index].id) : std::string_view();
}

}  // namespace engine_detail

using namespace engine_detail;

// Flattens the measure variants into one record, so later code can switch on kind and version.
// Fields that a measure does not set keep their defaults, and an empty ideal_conditions means the
// objective does not choose a population.
RuntimeObjective build_runtime_objective(const PlannedObjective& planned, bool is_condition) {
    RuntimeObjective out{.item_id = planned.item_id,
                         .label = planned.label,
                         .role = is_condition ? StatusRole::condition : StatusRole::primary,
                         .version = measure_version(planned.measure)};
    std::visit(core::Overloaded{
                   [&](const LapsV1& m) { out.kind = RuntimeKind::laps, out.lap_count = m.params.min_laps; },
                   [&](const LapsV2& m) { out.kind = RuntimeKind::laps, out.lap_count = m.params.min_laps; },
                   [&](const ConsistencyV1& m) {
                       // The window of last laps becomes the lap count, which serves both as the
                       // required amount and as the displayed total.
                       out.kind = RuntimeKind::consistency, out.lap_count = m.params.last_n;
                       out.pace_limit_pct = m.params.max_pace_delta_pct;
                   },
                   [&](const ConsistencyV2& m) {
                       // Version 2 has no window parameter; this 5 must agree with the one in
                       // required_amount, or the displayed total and the judging would differ.
                       out.kind = RuntimeKind::consistency, out.lap_count = 5;
                       out.pace_limit_pct = m.params.max_pace_delta_pct;
                   },
                   [&](const BestLapV1& m) {
                       out.kind = RuntimeKind::best_lap, out.lap_count = 1;
                       // Only the halfway-to-ideal mode measures against a population.
                       if (std::holds_alternative<IdealHalfway>(m.mode)) {
                           out.ideal_conditions = m.any_conditions ? IdealConditions::any : IdealConditions::similar;
                       }
                   },
                   [&](const BestLapV2& m) {
                       out.kind = RuntimeKind::best_lap, out.lap_count = 1;
                       out.ideal_conditions = m.ideal_conditions;
                   },
                   [&](const QualifyingV2& m) {
                       out.kind = RuntimeKind::qualifying, out.lap_count = 1, out.attempts = m.params.attempts;
                       out.ideal_conditions = m.params.ideal_conditions;
                   },
               },
               planned.measure);
    return out;
}

std::optional<double> halfway_best_lap_target_ms(const BestLapV2& measure, double ideal_ms, double best_ms) {
    // Written as a negated range test so that NaN in either time also yields no target. An ideal
    // slower than the best lap is refused as well.
    if (!(ideal_ms >= 1 && ideal_ms <= best_ms)) return std::nullopt;
    // Ideal 89000, best 90000 and tolerance 100 give 89600. A tolerance of 800 would give 90300,
    // so the best lap caps it at 90000.
    return std::min(measure.tolerance_ms + (ideal_ms + best_ms) / 2, best_ms);
}

// Turns an objective and its run state into what is shown. A null state means not yet run, and
// final_status means the run is over, so an unmet objective reads as missed rather than in
// progress or broken.
ObjectiveStatus objective_status(const RuntimeObjective& objective, const RunObjectiveState* state, bool final_status) {
    // Indexed by the numeric value of RuntimeKind, so the entries must stay in that enum's order;
    // a new kind needs an entry at its own position.
    static constexpr ObjectiveKind kKinds[] = {ObjectiveKind::laps, ObjectiveKind::consistency, ObjectiveKind::best_lap,
                                               ObjectiveKind::qualifying, ObjectiveKind::pace_window};
    ObjectiveStatus out{.id = objective.item_id,
                        .role = objective.role,
                        .kind = kKinds[static_cast<std::size_t>(objective.kind)],
                        .label = objective.label};
    ObjectiveProgress measure{.comparator = higher_is_better(objective.kind) ? MeasureComparator::at_least
                                                                             : MeasureComparator::at_most};
    switch (objective.kind) {
        case RuntimeKind::laps: measure.unit = MeasureUnit::laps; break;
        case RuntimeKind::consistency: measure.unit = MeasureUnit::seconds; break;
        default: measure.unit = MeasureUnit::lap_time; break;
    }
    // A lap count is known without any run, so it serves as the target until the state supplies
    // one.
    if (objective.kind == RuntimeKind::laps) measure.target = objective.lap_count;
    if (state == nullptr) {
        out.state = ObjectiveState::pending;
    } else if (!final_status && !state->met && !state->target && objective.kind != RuntimeKind::laps) {
        // Nothing to measure against yet: no target rather than a target of 0.
        out.state = ObjectiveState::unmeasurable;
        return out;
    } else {
        if (state->target) measure.target = *state->target;
        measure.value = state->value;
        std::uint32_t done = state->count;
        // While the run is live the running count replaces both the count and the value; the final
        // status goes back to the stored figures.
        if (!final_status && state->running_count) {
            done = *state->running_count;
            measure.value = done;
        }
        if (objective.kind == RuntimeKind::laps || objective.kind == RuntimeKind::consistency) {
            measure.count = ProgressCount{.done = done, .required = objective.lap_count};
        }
        // The order decides: met wins over broken, and a final status turns a broken objective
        // into a missed one.
        if (state->met) {
            out.state = ObjectiveState::met;
        } else if (final_status) {
            out.state = ObjectiveState::missed;
        } else if (state->broken_by) {
            out.state = ObjectiveState::broken;
            out.broken_by = state->broken_by;
        } else {
            // An objective that has neither been observed nor counted a lap stays pending even
            // though its run is open.
            out.state = state->observed || state->count > 0 ? ObjectiveState::in_progress : ObjectiveState::pending;
        }
        if (out.state == ObjectiveState::broken) {
            out.on_target = false;
        } else if (measure.value && state->target) {
            out.on_target = higher_is_better(objective.kind) ? *measure.value >= *state->target
                                                             : *measure.value <= *state->target;
        }
    }
    out.measure = measure;
    return out;
}

// Builds the common part of each diagnostic. The simulator is read from the prefix of the car key,
// and a missing key or another prefix leaves it as "unknown".
core::RigDiagnostic programme_rig_event(const ProgrammeEngine& engine, core::RigBoundary boundary,
                                        core::RigReason reason) {
    std::string sim = "unknown";
    if (engine.car_key && engine.car_key->starts_with("iracing:")) sim = "iracing";
    if (engine.car_key && engine.car_key->starts_with("lmu:")) sim = "lmu";
    const core::RigIdentifier activation = core::rig_identifier("activation", engine.activation_id);
    core::RigDiagnostic record;
    record.boundary = boundary;
    record.reason = reason;
    record.sim = std::move(sim);
    // Both slots get the activation so that neither is empty; callers with a run or an objective
    // to name overwrite the second.
    record.ids = {activation, activation};
    return record;
}

std::expected<ProgrammeEngine, std::string> build_programme_engine(ProgrammeActivation activation) {
    // Of two stored results for one item the later one stands.
    std::map<std::string, std::uint8_t> outcomes;
    for (const StoredItemOutcome& stored : activation.stored) outcomes[stored.item_id] = stored.outcome;

    // Validation comes before anything is moved out of the activation, and a failure returns its
    // error with no engine built.
    ZV_TRY(validate_plan(activation.plan));

    ProgrammeEngine engine;
    engine.activation_id = std::move(activation.activation_id);
    engine.car_key = std::move(activation.car_key);
    engine.combo = std::move(activation.combo);
    engine.plan = std::move(activation.plan);
    engine.plan_sync = activation.plan_sync;
    if (engine.plan_sync.offline_fetched_at_ms) {
        // Limits the fetch time to the range a double represents exactly; an absent time stays
        // absent.
        engine.plan_sync.offline_fetched_at_ms = std::min(*engine.plan_sync.offline_fetched_at_ms, kMaxSafeMs);
    }
    engine.stored_outcomes = std::move(outcomes);
    engine.supplied_laps = std::move(activation.laps);
    engine.traces = std::move(activation.traces);
    engine.live_conditions = std::move(activation.conditions);

    // Each pass adds one entry to objectives, stints and marks, so one stint index is valid in all
    // three and in the plan.
    for (const PlannedStint& planned : engine.plan.stints) {
        std::vector<RuntimeObjective> objectives{build_runtime_objective(planned.primary, false)};
        for (const PlannedObjective& condition : planned.conditions) {
            objectives.push_back(build_runtime_objective(condition, true));
        }
        // A copy, not a reference: the push_back below may reallocate the vector, which would
        // leave a reference to its front dangling.
        const RuntimeObjective primary = objectives.front();
        // A version 1 consistency stint with a pace limit and at most one planned condition gets
        // its pace limit as an extra condition. It goes last, after the planned conditions, so
        // their positions still match the plan.
        if (primary.kind == RuntimeKind::consistency && primary.version == 1 && primary.pace_limit_pct &&
            planned.conditions.size() <= 1) {
            // The suffix gives the extra objective an id of its own, apart from the primary's: "x"
            // becomes "x:pace".
            objectives.push_back(RuntimeObjective{.item_id = primary.item_id + ":pace",
                                                  .label = primary.label,
                                                  .role = StatusRole::condition,
                                                  .kind = RuntimeKind::pace,
                                                  .lap_count = primary.lap_count,
                                                  .pace_limit_pct = primary.pace_limit_pct});
        }
        engine.objectives.push_back(std::move(objectives));
        engine.stints.push_back(EngineStint{.state = StageState::pending, .attempt = 1});
        engine.marks.emplace_back();
    }
    // Runs after the loop because it fills pending statuses for the stints just added, and before
    // the restore, which builds its statuses from these populations.
    refresh_programme_baseline(engine);
    restore_stint_progress(engine);
    return engine;
}

// Marks stints with a stored outcome as done and makes the first one without an outcome current.
// With outcomes for stints 0 and 2 out of four, stint 1 becomes current and stint 2 stays done.
void restore_stint_progress(ProgrammeEngine& engine) {
    const std::size_t count = engine.stints.size();
    std::vector<std::optional<std::uint8_t>> outcome(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Outcomes are looked up by the primary's item id alone; results stored for conditions do
        // not decide whether a stint is done.
        const auto found = engine.stored_outcomes.find(engine.plan.stints[i].primary.item_id);
        if (found != engine.stored_outcomes.end()) outcome[i] = found->second;
    }
    const auto first_open = std::find(outcome.begin(), outcome.end(), std::nullopt);
    // When every stint has an outcome the programme begins again at stint 0, and the loop below
    // then carries none of the outcomes over.
    const bool starts_over = first_open == outcome.end();
    const std::size_t current = starts_over ? 0 : static_cast<std::size_t>(first_open - outcome.begin());
    for (std::size_t i = 0; i < count; ++i) {
        EngineStint& stint = engine.stints[i];
        stint.pending = pending_statuses(engine, i);
        if (!starts_over && outcome[i]) {
            stint.state = StageState::done;
            // Codes above 2 are limited to 2 before the cast, so a stored 7 is treated as 2.
            stint.restored = static_cast<CarriedRating>(std::min<std::uint8_t>(*outcome[i], 2));
            // A restored stint has no run in this engine, so its frozen statuses are the pending
            // ones, without measured values.
            stint.frozen = stint.pending;
        } else {
            stint.state = StageState::pending;
            stint.restored.reset();
            stint.frozen.reset();
        }
    }
    // An empty plan has no stint to make current, and the indexing below would be out of bounds.
    if (count == 0) return;
    engine.stints[current].state = StageState::active;
    engine.has_current = true;
    engine.current_stint = static_cast<std::uint8_t>(current);
    engine.current_attempt = std::max<std::uint8_t>(engine.stints[current].attempt, 1);
    engine.stage_index = engine.current_stint;
}

// Recomputes both populations from scratch. It must follow any change to the laps or the
// conditions key, since pending targets and the references frozen at opening are read from here.
void refresh_programme_baseline(ProgrammeEngine& engine) {
    std::vector<HistoryLap> laps = engine.live_laps;
    laps.insert(laps.end(), engine.supplied_laps.begin(), engine.supplied_laps.end());
    // Until a conditions key is set, a default-constructed one is used for the own-conditions
    // population.
    engine.own_population = compute_baseline_population(engine.conditions_key.value_or(ConditionsKey{}), laps);
    engine.any_population = compute_baseline_population(std::nullopt, laps);
    engine.session_best_ms.reset();
    // Only laps driven live count for the session best; supplied laps enter the populations but
    // not this figure. Laps without a usable time are skipped, and value_or lets the first timed
    // lap start the minimum.
    for (const HistoryLap& lap : engine.live_laps) {
        if (const auto ms = lap_time_of(lap)) engine.session_best_ms = std::min(engine.session_best_ms.value_or(*ms), *ms);
    }
    // Stints not yet run are shown against the populations as they are now.
    for (std::size_t i = 0; i < engine.stints.size() && i < engine.objectives.size(); ++i) {
        engine.stints[i].pending = pending_statuses(engine, i);
    }
}

// Trims traces captured in this activation and keeps those from elsewhere. A captured trace stays
// if a sector winner names it or if fewer than kUnnamedCapturedTraces captured ones lie behind it.
// With a limit of 2 and five captured traces of which the first is named, traces 1, 4 and 5 stay.
void keep_named_ideal_traces(ProgrammeEngine& engine) {
    const auto named = [&](const LapTrace& trace) {
        // Both populations are searched, because a stint opened later may freeze its ideal from
        // either of them.
        for (const BaselinePopulation* population : {&engine.own_population, &engine.any_population}) {
            if (!population->winners) continue;
            for (const SectorWinner& winner : *population->winners) {
                if (winner.session_id == trace.session_id && winner.lap == trace.lap) return true;
            }
        }
        return false;
    };
    std::size_t newer_captured = 0;
    std::vector<LapTrace> kept;
    for (auto it = engine.traces.rbegin(); it != engine.traces.rend(); ++it) {
        // Noted before the move below, since the trace's session id may no longer be readable
        // afterwards.
        const bool captured = it->session_id == engine.activation_id;
        if (!captured || named(*it) || newer_captured < kUnnamedCapturedTraces) kept.push_back(std::move(*it));
        // Named traces count here too, so a recent named trace uses up one of the places for
        // recent ones.
        if (captured) ++newer_captured;
    }
    // The walk went from back to front, so the kept traces are turned round to restore their
    // stored order.
    std::reverse(kept.begin(), kept.end());
    engine.traces = std::move(kept);
}

// Opens the current stint as a new run and returns whether it did. A false result leaves the
// engine unchanged, as both refusals come before the first write.
bool open_programme_stint(ProgrammeEngine& engine, bool by_action) {
    if (engine.complete || engine.suspended || engine.run || !engine.has_current ||
        engine.current_stint >= engine.stints.size()) {
        return false;
    }
    const std::size_t index = engine.current_stint;
    const std::vector<RuntimeObjective>& objectives = engine.objectives[index];
    const bool qualifying = std::ranges::any_of(
        objectives, [](const RuntimeObjective& o) { return o.kind == RuntimeKind::qualifying; });
    // A stint with a qualifying objective, primary or condition, cannot be opened by an action.
    if (by_action && qualifying) return false;

    EngineStint& stint = engine.stints[index];
    stint.state = StageState::active;
    stint.attempt = engine.current_attempt;
    // Dropping the frozen and restored results means a reopened stint is no longer counted as
    // carried over.
    stint.frozen.reset();
    stint.restored.reset();

    // Stops at the maximum rather than wrapping, as a wrap to 0 would reuse the numbers of early
    // runs.
    if (engine.run_counter != std::numeric_limits<std::uint32_t>::max()) ++engine.run_counter;
    engine.last_verdict.reset();
    engine.stage_index = static_cast<std::uint8_t>(index);

    // One state is created for each objective, in the same order; refreshing and closing pair them
    // by index.
    ProgrammeRun run{.stint_index = static_cast<std::uint8_t>(index),
                     .attempt = engine.current_attempt,
                     .run = engine.run_counter,
                     .by_action = by_action,
                     .objectives = std::vector<RunObjectiveState>(objectives.size()),
                     .conditions = divuved_stint_conditions(engine.live_conditions),
                     .opened_at_s = engine.session_time_s,
                     .native_validity = !(engine.car_key && engine.car_key->starts_with("lmu:")),
                     .v2_evidence = std::ranges::any_of(objectives, [](const RuntimeObjective& o) {
                         return o.version == 2 && o.kind != RuntimeKind::pace;
                     })};

    const BaselinePopulation* chosen = nullptr;
    if (const RuntimeObjective* choice = reference_objective(objectives)) {
        // The dereference is allowed because reference_objective returns only objectives that have
        // a conditions choice.
        chosen = *choice->ideal_conditions == IdealConditions::any ? &engine.any_population : &engine.own_population;
    }
    if (chosen != nullptr) {
        // The ideal trace needs the sector fractions while the baseline needs sector winners, so a
        // run may have either one without the other.
        if (engine.sector_fractions) run.ideal = freeze_ideal_trace(*chosen, *engine.sector_fractions, engine.traces);
        if (chosen->winners && !chosen->winners->empty()) run.baseline = frozen_baseline_of(*chosen);
    }
    // With no frozen baseline, the best lap known at this moment becomes the reference: the one in
    // these conditions first, then the session's.
    if (!run.baseline) {
        run.best_lap_reference_ms =
            engine.own_population.best_present ? std::optional(engine.own_population.best_ms) : engine.session_best_ms;
    }
    const RuntimeObjective& primary = objectives.front();
    if (is_best_lap_kind(primary.kind)) {
        const bool population_reference = primary.ideal_conditions.has_value();
        // An objective that chose a population needs something frozen from it, and a baseline or
        // an ideal trace is enough. One without a choice depends on the best-lap reference
        // instead.
        const bool available = population_reference ? (run.baseline.has_value() || run.ideal.has_value())
                                                    : run.best_lap_reference_ms.has_value();
        run.reference_missing = !available;
    }

    const PlannedStint& planned = engine.plan.stints[index];
    // The event carries the stint index counted from 0, while the log line below counts from 1.
    push_programme_event(engine, RunOpenedEvent{.stint_id = planned.id,
                                                .label = planned.label,
                                                .stint = cap_byte(index),
                                                .attempt = run.attempt,
                                                .run = run.run,
                                                .primary = objective_status(primary, &run.objectives.front())});
    log_engine(Level::info, "[programme] stint opened",
               {{"stint", static_cast<std::uint64_t>(index + 1)},
                {"attempt", static_cast<std::uint64_t>(run.attempt)},
                {"run", static_cast<std::uint64_t>(run.run)},
                {"opened_by", by_action ? "action" : "pitExit"}});
    emit(engine, run_diagnostic(engine, core::RigReason::run_opened, run.run));

    stint.running = pending_statuses(objectives);
    // The run moves in only after its last use here, and the view is synced after that because it
    // is copied from engine.run.
    engine.run = std::move(run);
    sync_open_run(engine);
    return true;
}

// Also serves a run already taken out of the engine: it counts as open only while engine.run holds
// the same run number, and only then shows a current lap.
StintRunSummary summarise_stint(const ProgrammeEngine& engine, const ProgrammeRun& run) {
    StintRunSummary out{.open = engine.run && engine.run->run == run.run,
                        .run = run.run,
                        .attempt = run.attempt,
                        .driven = run.laps_driven};
    for (const RunLapRecord& lap : run.laps) {
        out.laps.push_back(SummaryLap{.lap = lap.lap,
                                      .ms = lap.valid ? lap.ms : std::nullopt,
                                      .mark = lap.clean ? LapMark::clean : (lap.excluded ? LapMark::neutral
                                                                                         : LapMark::broken)});
        if (lap.clean) out.counted.insert(lap.lap);
    }
    if (out.open) out.current = run.current_lap;
    return out;
}

// Meant for frequent calls: it returns early when neither the lap nor the difference has changed,
// and otherwise does the least work that keeps summary and view current.
void note_live_lap(ProgrammeEngine& engine, std::optional<CurrentLap> lap, std::optional<std::int64_t> ideal_diff_ms) {
    if (!engine.run) return;
    ProgrammeRun& run = *engine.run;
    const bool lap_changed = run.current_lap != lap;
    if (!lap_changed && run.live_ideal_diff_ms == ideal_diff_ms) return;
    // Stored before the summary is touched, because summarise_stint reads the current lap from the
    // run.
    run.current_lap = lap;
    run.live_ideal_diff_ms = ideal_diff_ms;
    std::optional<StintRunSummary>& summary = engine.stints[run.stint_index].summary;
    // An open summary only needs its current lap replaced; a missing or closed one, such as that
    // of an earlier attempt, is rebuilt for this run.
    if (summary && summary->open) {
        summary->current = lap;
    } else {
        summary = summarise_stint(engine, run);
    }
    // Only a qualifying run shows the difference, which changes every frame: in place.
    if (lap_changed) {
        sync_open_run(engine);
    } else if (engine.open_run && engine.open_run->qualifying) {
        show_qualifying_delta(*engine.open_run->qualifying, ideal_diff_ms);
    }
}

// Gives the elapsed time of the ideal lap at a fraction of the lap from 0 to 1, or nothing where
// the trace does not cover it. The points must be sorted by fraction for the binary search.
std::optional<double> ideal_time_at(const FrozenIdeal& ideal, double fraction) {
    if (!std::isfinite(fraction) || fraction < 0.0 || fraction > 1.0) return std::nullopt;
    const auto after = std::lower_bound(ideal.points.begin(), ideal.points.end(), fraction,
                                        [](const IdealPoint& p, double f) { return p.fraction < f; });
    if (after == ideal.points.end()) return std::nullopt;
    // A point practically at the requested fraction is returned as it is, which also lets the
    // first point answer although nothing precedes it.
    if (after->fraction - fraction <= 1e-8) return after->elapsed_ms;
    // Before the first point there is nothing to interpolate from, and the trace is not
    // extrapolated.
    if (after == ideal.points.begin()) return std::nullopt;
    const IdealPoint& before = *(after - 1);
    const double span = after->fraction - before.fraction;
    // Refuses gaps wider than 1 % of the lap, where a straight line would hide what happens
    // between the points, and also a zero or NaN span.
    if (!(span > 0.0) || span > 0.01) return std::nullopt;
    // Points at 0.500 with 45000 ms and 0.504 with 45400 ms give 45100 ms at 0.501, a quarter of
    // the way between them.
    return before.elapsed_ms + (after->elapsed_ms - before.elapsed_ms) * (fraction - before.fraction) / span;
}

void note_live_conditions(ProgrammeEngine& engine, const LiveConditionsReading& reading) {
    if (engine.live_conditions == reading) return;
    engine.live_conditions = reading;
    // The open run follows each changed reading, even one that leaves the conditions key as it
    // was, because the key below holds wetness only as a class.
    if (engine.run) track_conditions(engine.run->conditions, reading);
    const ConditionsKey key{.track_temp_c = reading.track_temp_c, .wetness = wetness_class_of(reading.wetness)};
    // Recomputing the populations goes through all laps, so it is done only when the key itself
    // changes. A run already open keeps its frozen references.
    if (engine.conditions_key == key) return;
    engine.conditions_key = key;
    refresh_programme_baseline(engine);
}

// Rebuilds the running statuses, summary and view from the run. Code that changes the run's
// objective states or laps needs this call for the change to be shown.
void refresh_running_stint(ProgrammeEngine& engine) {
    if (!engine.run) return;
    const ProgrammeRun& run = *engine.run;
    const std::vector<RuntimeObjective>& objectives = engine.objectives[run.stint_index];
    EngineStint& stint = engine.stints[run.stint_index];
    stint.running.clear();
    for (std::size_t i = 0; i < objectives.size() && i < run.objectives.size(); ++i) {
        stint.running.push_back(objective_status(objectives[i], &run.objectives[i]));
    }
    stint.summary = summarise_stint(engine, run);
    sync_open_run(engine);
}

// Ends the open run in one of two ways: as interrupted, with no verdict and the same stint still
// current, or judged, with a rating and a next step. Both ways end by queuing a closed-stint
// record.
void close_programme_stint(ProgrammeEngine& engine, CloseReason reason) {
    if (!engine.run) return;
    // The run is taken out first, so the summary below is built as closed and the later sync
    // clears the view. It stays in a local because the statuses and the record still read from it.
    ProgrammeRun run = std::move(*engine.run);
    engine.run.reset();
    const std::size_t index = run.stint_index;
    EngineStint& stint = engine.stints[index];
    const std::vector<RuntimeObjective>& objectives = engine.objectives[index];
    const RuntimeObjective& primary = objectives.front();
    const RunObjectiveState& primary_state = run.objectives.front();

    const StintRunSummary summary = summarise_stint(engine, run);
    const std::uint32_t required = required_amount(primary, run.reference_missing);

    ClosedStintRecord record{.stint_number = cap_byte(index + 1),
                             .stint_id = engine.plan.stints[index].id,
                             .attempt = run.attempt,
                             .run = run.run,
                             .reason = reason,
                             .clean_laps = run.clean_laps,
                             .laps_driven = run.laps_driven,
                             .primary_kind = primary.kind,
                             .primary_value = primary_state.value,
                             .primary_target = primary_state.target,
                             .primary_met = primary_state.met,
                             .conditions_open = run.conditions.open,
                             .ideal = run.ideal,
                             .baseline = run.baseline,
                             .laps = run.laps,
                             .opened_at_s = run.opened_at_s,
                             .closed_at_s = engine.session_time_s};
    std::vector<ObjectiveStatus> final_statuses;
    std::optional<std::string> closest;
    // Starts below any real ratio, so the first objective with a value and a target is accepted
    // however far off it was.
    double closest_ratio = -std::numeric_limits<double>::infinity();
    bool every_met = true;
    std::size_t met = 0;
    std::size_t total = 0;
    for (std::size_t i = 0; i < objectives.size(); ++i) {
        const RuntimeObjective& objective = objectives[i];
        const RunObjectiveState& state = run.objectives[i];
        record.objectives.push_back(ObjectiveResultRecord{.item_id = objective.item_id,
                                                          .role = objective.role,
                                                          .kind = objective.kind,
                                                          .met = state.met,
                                                          .observed = state.observed,
                                                          .value = state.value,
                                                          .target = state.target});
        final_statuses.push_back(objective_status(objective, &state, true));
        every_met = every_met && state.met;
        // The primary always counts; a condition counts only if it was met or observed. A met
        // primary beside one unobserved condition gives 1 of 1, not 1 of 2.
        if (i == 0 || state.met || state.observed) {
            ++total;
            if (state.met) ++met;
        }
        if (state.value && state.target) {
            const double ratio = progress_ratio(objective, *state.value, *state.target);
            // The strict comparison keeps the earlier objective on a tie, so the primary wins
            // against an equal condition.
            if (ratio > closest_ratio) closest_ratio = ratio, closest = objective.item_id;
        }
    }
    for (const RuntimeObjective& objective : objectives) record.plan_items.push_back(objective.item_id);

    // Evidence is attached only when the run had a version 2 objective other than pace; otherwise
    // the record goes out without it.
    if (run.v2_evidence) {
        const RuntimeObjective* choice = reference_objective(objectives);
        EvidenceInputs evidence{.policy_version = "preparation-v2.1",
                                .combo = engine.combo,
                                .ideal = Json(nullptr),
                                .baseline = run.baseline,
                                .any_conditions = choice && *choice->ideal_conditions == IdealConditions::any,
                                .qualifying_attempts = static_cast<std::uint32_t>(run.qualifying_attempts.size())};
        if (run.ideal) {
            // Only digests and the number of points go into the evidence; the trace itself is
            // already in the record's ideal field.
            evidence.ideal = Json{{"digest", run.ideal->trace_digest},
                                  {"idealDigest", run.ideal->ideal_digest},
                                  {"coverage", "complete"},
                                  {"points", static_cast<std::uint64_t>(run.ideal->points.size())}};
        }
        record.evidence = std::move(evidence);
    }
    record.conditions_close = close_stint_conditions(run.conditions, engine.live_conditions);

    bool judged = false;
    if (primary.kind == RuntimeKind::qualifying) {
        // Judging needs at least one attempt, a primary that was observed or met, and a reference
        // to measure against; clean laps play no part.
        judged = !run.qualifying_attempts.empty() && (primary_state.observed || primary_state.met) &&
                 !run.reference_missing;
    } else {
        judged = run.clean_laps >= required;
        // Enough clean laps do not suffice for consistency: its primary must also have been
        // observed or met.
        if (primary.kind == RuntimeKind::consistency) judged = judged && (primary_state.observed || primary_state.met);
        // A missing reference rules out a verdict for runs with version 2 objectives. Version 1
        // runs are still judged, with best lap asking for an extra lap through required_amount.
        if (run.v2_evidence) judged = judged && !run.reference_missing;
    }
    const auto code = static_cast<std::uint8_t>(reason);
    // Close reasons with codes 3 to 6 discard the verdict unless every objective was met. This
    // test includes unobserved conditions, unlike the met and total counts. Reordering CloseReason
    // would change which reasons fall in the range.
    const bool interrupted = code >= 3 && code <= 6 && !every_met;
    stint.summary = summary;

    if (!judged || interrupted) {
        // The current stint and attempt are left alone, so opening again repeats this stint under
        // the same attempt number. Marks, last verdict and verdict count are not touched either.
        stint.state = StageState::interrupted;
        stint.running = final_statuses;
        engine.last_closed_stint = cap_byte(index + 1);
        engine.stage_index = static_cast<std::uint8_t>(index);
        engine.last_run = std::move(run);
        sync_open_run(engine);
        record_closed_stint(engine, std::move(record));
        return;
    }

    const bool primary_met = primary_state.met;
    // The primary is always in the total, so equality here also means that the primary was met.
    const bool all_counted_met = met == total;
    const VerdictRating rating = !primary_met      ? VerdictRating::missed
                                 : all_counted_met ? VerdictRating::perfect
                                                   : VerdictRating::partial;
    // Retry depends on all counted objectives, not just the primary: with on_miss set to retry, a
    // partial 1 of 2 sends the driver back into the same stint.
    const VerdictNext next = all_counted_met ? VerdictNext::done
                             : engine.plan.on_miss == OnMiss::retry ? VerdictNext::retry
                                                                   : VerdictNext::advance;
    record.rating = static_cast<std::uint8_t>(rating);
    record.met = cap_byte(met);
    record.total = cap_byte(total);

    stint.state = next == VerdictNext::retry ? StageState::active : StageState::done;
    stint.frozen = final_statuses;
    stint.running = final_statuses;
    // Must be stored before complete_programme runs, as that reads the marks of every stint, this
    // one included.
    engine.marks[index] = StintCloseMarks{.rating = rating, .closest = closest, .closest_ratio = closest_ratio};
    engine.last_verdict = StintVerdict{.scope = VerdictScope::stint,
                                       .met = record.met,
                                       .total = record.total,
                                       .rating = rating,
                                       .highlight_id = closest,
                                       .next = next};
    if (engine.verdict_count != std::numeric_limits<std::uint32_t>::max()) ++engine.verdict_count;
    engine.last_closed_stint = cap_byte(index + 1);
    engine.stage_index = static_cast<std::uint8_t>(index);

    log_engine(Level::info, "[programme] stint verdict",
               {{"stint", static_cast<std::uint64_t>(index + 1)},
                {"run", static_cast<std::uint64_t>(record.run)},
                {"rating", static_cast<std::uint64_t>(rating)},
                {"met", static_cast<std::uint64_t>(record.met)},
                {"total", static_cast<std::uint64_t>(record.total)},
                {"next", static_cast<std::uint64_t>(next)}});
    push_programme_event(engine, StintVerdictEvent{.stint = cap_byte(index),
                                                   .rating = rating,
                                                   .next = next,
                                                   .met = record.met,
                                                   .total = record.total,
                                                   .closest = closest});

    if (next == VerdictNext::retry) {
        // Only the attempt number advances; the current stint stays as it is, so the next opening
        // runs it again.
        engine.current_attempt = next_stint_attempt(run.attempt);
        stint.attempt = engine.current_attempt;
    } else {
        std::optional<std::size_t> later;
        // Looks only at later stints and passes over those done or restored. With stint 2
        // restored, closing stint 1 leads to stint 3; with none left, the programme completes.
        for (std::size_t j = index + 1; j < engine.stints.size(); ++j) {
            if (!engine.stints[j].restored && engine.stints[j].state != StageState::done) {
                later = j;
                break;
            }
        }
        if (later) {
            engine.current_stint = static_cast<std::uint8_t>(*later);
            engine.current_attempt = std::max<std::uint8_t>(engine.stints[*later].attempt, 1);
            engine.stints[*later].state = StageState::active;
        } else {
            complete_programme(engine);
        }
    }
    // Moved last, since references into the run's objectives were in use until the verdict was
    // settled.
    engine.last_run = std::move(run);
    sync_open_run(engine);
    record_closed_stint(engine, std::move(record));
}

// Sums up the stints' marks and carried outcomes into one programme verdict. Setting complete and
// clearing the current stint makes open_programme_stint refuse from here on.
void complete_programme(ProgrammeEngine& engine) {
    emit(engine, programme_rig_event(engine, core::RigBoundary::engine, core::RigReason::completed));
    engine.complete = true;
    engine.has_current = false;

    std::size_t perfect = 0;
    std::size_t below_missed = 0;
    std::size_t carried = 0;
    std::optional<std::string> closest;
    double closest_ratio = -std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < engine.stints.size(); ++i) {
        const StintCloseMarks& marks = engine.marks[i];
        std::uint8_t code = 3;
        if (marks.rating) {
            code = static_cast<std::uint8_t>(*marks.rating);
        } else if (const auto& restored = engine.stints[i].restored) {
            code = *restored == CarriedRating::partial ? 1 : 0;
        }
        if (engine.stints[i].restored) ++carried;
        if (code == 0) ++perfect;
        if (code < 2) ++below_missed;
        // Compares the stints' own closest objectives and keeps the best ratio of the whole
        // programme; on a tie the earlier stint stays.
        if (marks.closest && marks.closest_ratio > closest_ratio) closest_ratio = marks.closest_ratio, closest = marks.closest;
    }
    const std::size_t total = engine.stints.size();
    // Codes 0, 1 and 2 from three stints give 1 met of 3, and since two of them lie below 2 the
    // programme is rated partial. It is rated missed only when no code is below 2.
    const VerdictRating rating = perfect == total ? VerdictRating::perfect
                                 : below_missed > 0 ? VerdictRating::partial
                                                    : VerdictRating::missed;
    const ProgrammeCompleteEvent summary{.rating = rating, .met = cap_byte(perfect), .total = cap_byte(total),
                                         .closest = closest};
    log_engine(Level::info, "[programme] complete",
               {{"rating", static_cast<std::uint64_t>(rating)},
                {"met", static_cast<std::uint64_t>(summary.met)},
                {"total", static_cast<std::uint64_t>(summary.total)},
                {"carried", static_cast<std::uint64_t>(carried)}});
    engine.last_programme = summary;
    // Replaces the verdict the closing stint has just set; that stint's own result remains in its
    // marks and in the event queued before this one.
    engine.last_verdict = StintVerdict{.scope = VerdictScope::program,
                                       .met = summary.met,
                                       .total = summary.total,
                                       .rating = rating,
                                       .highlight_id = closest,
                                       .next = VerdictNext::done};
    push_programme_event(engine, summary);
}

// Takes the record by value, so callers can hand theirs over. An interrupted stint passes through
// here as well, with the rating, met and total fields as the record was created.
void record_closed_stint(ProgrammeEngine& engine, ClosedStintRecord record) {
    emit(engine, run_diagnostic(engine, core::RigReason::run_closed, record.run));
    std::string reasons;
    for (const ConditionsChangeReason reason : record.conditions_close.reasons) {
        // Separates the reasons with commas without a leading or trailing one; no reasons give an
        // empty text.
        if (!reasons.empty()) reasons += ",";
        reasons += conditions_change_reason_text(reason);
    }
    const auto surface = [](SurfaceState s) { return static_cast<std::uint64_t>(s); };
    log_engine(Level::info, "[programme] stint closed",
               {{"stint", static_cast<std::uint64_t>(record.stint_number)},
                {"attempt", static_cast<std::uint64_t>(record.attempt)},
                {"run", static_cast<std::uint64_t>(record.run)},
                {"reason", static_cast<std::uint64_t>(record.reason)},
                {"outcome", static_cast<std::uint64_t>(record.rating)},
                {"clean_laps", static_cast<std::uint64_t>(record.clean_laps)},
                {"laps_driven", static_cast<std::uint64_t>(record.laps_driven)},
                {"primary_kind", static_cast<std::uint64_t>(record.primary_kind)},
                {"primary_value", record.primary_value.value_or(std::nan(""))},
                {"primary_target", record.primary_target.value_or(std::nan(""))},
                {"primary_met", record.primary_met},
                {"surface", surface(record.conditions_close.surface_at_close)},
                {"surface_open", surface(record.conditions_close.surface_at_open)},
                {"surface_close", surface(record.conditions_close.surface_at_close)},
                {"conditions_changed", record.conditions_close.changed},
                {"changed_reasons", reasons}});
    // When the queue is full the oldest record is dropped, so a caller that does not drain in time
    // loses the earliest results while the queue stays bounded.
    if (engine.closed.size() >= kOutboxLimit) engine.closed.pop_front();
    // The queue takes a copy first, because the next line moves the record into the event. The
    // same result therefore reaches both queues.
    engine.closed.push_back(record);
    push_programme_event(engine, StintClosedEvent{std::move(record)});
}

void push_programme_event(ProgrammeEngine& engine, ProgrammeEvent event) {
    // A met objective also goes out as a diagnostic at once, so it is reported even if the queued
    // event is later dropped or not drained.
    if (const auto* met = std::get_if<ObjectiveMetEvent>(&event)) {
        core::RigDiagnostic record = programme_rig_event(engine, core::RigBoundary::objective,
                                                         core::RigReason::objective_met);
        // With no open run the last run number is used, so the objective is still tied to the run
        // it most likely belongs to.
        const std::uint32_t run = engine.run ? engine.run->run : engine.run_counter;
        // Activation, run and item together form the id, so the same objective met again in a
        // later run gets a different one: "a1:3:x", then "a1:4:x".
        record.ids[1] = core::rig_identifier("objective", run_key(engine, run) + ":" + met->item_id);
        emit(engine, record);
    }
    if (engine.events.size() >= kOutboxLimit) engine.events.pop_front();
    engine.events.push_back(std::move(event));
}

// Hands over the queued events, oldest first, and leaves the queue empty, so each event is
// delivered once.
std::vector<ProgrammeEvent> drain_programme_events(ProgrammeEngine& engine) {
    std::vector<ProgrammeEvent> out(std::make_move_iterator(engine.events.begin()),
                                    std::make_move_iterator(engine.events.end()));
    // Moving leaves hollow elements behind; without the clear, the next drain would return them
    // again.
    engine.events.clear();
    return out;
}

// Works on its own queue: draining events does not remove these records, nor the other way round.
std::vector<ClosedStintRecord> drain_closed_stints(ProgrammeEngine& engine) {
    std::vector<ClosedStintRecord> out(std::make_move_iterator(engine.closed.begin()),
                                       std::make_move_iterator(engine.closed.end()));
    engine.closed.clear();
    return out;
}

// Holds at 255, since a wrap to 0 would make a late retry look like an attempt before the first.
std::uint8_t next_stint_attempt(std::uint8_t attempt) {
    return attempt == 255 ? attempt : static_cast<std::uint8_t>(attempt + 1);
}

}  // namespace zv::programme_model
