/*
 * Turns the engine's state into a view and the view into JSON. build_programme_objective_view
 * makes the choices that depend on the engine: the overall status, the list of objectives each
 * stage shows, the clamped stage index and the laps listed. programme_view_json then needs only
 * the view, and write_programme_view serialises its result. The build does not set the view's
 * hold, so a caller that wants it shown must fill it in between the two steps. Enum values become
 * words through tables indexed by the enum's number.
 */
#include "programme_model/view.hpp"

#include <algorithm>
#include <limits>

namespace zv::programme_model {

namespace {

ProgrammeRunState run_state(const ProgrammeEngineState& engine) {
    // A pause outranks a suspension; completion outranks a pause.
    if (engine.paused && !engine.complete) return ProgrammeRunState::paused;
    // Tested before completion, so an engine that is both suspended and complete shows as
    // suspended.
    if (engine.suspended) return ProgrammeRunState::suspended;
    if (engine.complete) return ProgrammeRunState::complete;
    return ProgrammeRunState::active;
}

// Chooses one of three lists for a stage. A stint with the open run, or the one closed last, shows
// its running list even if a frozen one exists; otherwise the frozen list goes before the pending
// one.
std::vector<ObjectiveStatus> stage_objectives(const ProgrammeEngineState& engine, const EngineStint& stint,
                                              const PlannedStint& planned) {
    const bool runs_here = (engine.open_run && engine.open_run->stint == planned.index) ||
                           engine.last_closed_stint == planned.index;
    std::vector<ObjectiveStatus> out;
    if (runs_here) {
        out = stint.running;
    } else if (stint.frozen) {
        out = *stint.frozen;
    } else {
        out = stint.pending;
    }
    // Notes are added after the choice, so they appear whichever list was taken; their state is
    // fixed and only the tick varies.
    for (const auto& note : planned.notes) {
        out.push_back(ObjectiveStatus{.id = note.item_id,
                                      .role = StatusRole::note,
                                      .kind = ObjectiveKind::manual,
                                      .label = note.label,
                                      .state = ObjectiveState::manual,
                                      .ticked = note.done});
    }
    return out;
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturating_u32(std::uint64_t value) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

QualifyingRun qualifying_block(const EngineQualifying& q) {
    QualifyingRun out{.attempts = q.limit,
                      .delta_availability = q.delta_availability,
                      .calibrating = q.reference_missing};
    const std::size_t next = q.attempts.size() + 1;
    // Names the attempt now due, held at the limit. With a limit of 2, no attempts gives 1, and
    // both one and two attempts give 2. Excluded attempts count here, though the search below
    // passes over them.
    out.attempt = static_cast<std::uint8_t>(std::min<std::size_t>(next, q.limit));
    const auto latest = std::find_if(q.attempts.rbegin(), q.attempts.rend(),
                                     [](const QualifyingAttempt& a) { return !a.excluded; });
    if (latest != q.attempts.rend()) {
        out.last_valid = latest->valid;
        if (latest->lap_ms && q.frozen_ideal_ms) {
            // Both times are made signed before subtracting, so a lap faster than the ideal gives
            // a negative delta: 89800 against 90000 is -200.
            out.delta_ms = static_cast<std::int64_t>(*latest->lap_ms) - static_cast<std::int64_t>(*q.frozen_ideal_ms);
        }
    }
    // A live delta replaces that of the last lap, but only under continuous availability; without
    // a live value the lap's delta stays.
    if (q.delta_availability == DeltaAvailability::continuous && q.live_delta_ms) out.delta_ms = q.live_delta_ms;
    return out;
}

RunLapLedger lap_ledger(const StintRunSummary& summary) {
    RunLapLedger out{.open = summary.open,
                     .driven = summary.driven,
                     .window_mean_s = summary.window_mean_s,
                     .current = summary.current};
    // The comparison guards the unsigned subtraction, which would wrap for a short run. Only the
    // oldest laps are dropped.
    const std::size_t skip = summary.laps.size() > kRunLapsShown ? summary.laps.size() - kRunLapsShown : 0;
    for (std::size_t i = skip; i < summary.laps.size(); ++i) {
        const auto& lap = summary.laps[i];
        out.laps.push_back(RunLap{.ms = lap.ms,
                                  .mark = lap.mark,
                                  .counting = summary.counted.contains(lap.lap),
                                  .in_window = summary.window.contains(lap.lap),
                                  .closing = lap.closing});
    }
    return out;
}

// ---- JSON ----

template <std::size_t N>
Json word(const char* const (&words)[N], auto value) {
    // The enum's number is the index, and a value beyond the table is written as null instead of
    // reading past its end.
    const auto index = static_cast<std::size_t>(value);
    return index < N ? Json(words[index]) : Json(nullptr);
}

// Each table must keep the order of its enum's values. A value inserted in the enum without its
// word here would shift every later word, with no error to show it.
constexpr const char* kRunStates[] = {"active", "suspended", "paused", "complete"};
constexpr const char* kSuspendReasons[] = {"sessionType", "carOrTrack"};
constexpr const char* kStageStates[] = {"pending", "active", "interrupted", "done"};
constexpr const char* kCarried[] = {"perfect", "partial", "unrated"};
constexpr const char* kRoles[] = {"primary", "condition", "note"};
constexpr const char* kKinds[] = {"qualifying",    "laps",        "bestLap",    "consistency",
                                  "longRun",       "paceWindow",  "fuelRange",  "degradation",
                                  "brakingConsistency", "incidentFree", "manual"};
constexpr const char* kStates[] = {"pending", "inProgress", "met", "missed", "broken", "unmeasurable", "manual"};
constexpr const char* kUnits[] = {"laps", "lapTime", "seconds", "litresPerLap", "secondsPerLap", "metres"};
constexpr const char* kComparators[] = {"atMost", "atLeast", "within"};
constexpr const char* kBreaks[] = {"pit", "offTrack", "caution", "incident", "contact"};
constexpr const char* kDeltaAvailability[] = {"lap", "continuous", "unavailable"};
constexpr const char* kScopes[] = {"stint", "stage", "program"};
constexpr const char* kRatings[] = {"perfect", "partial", "missed"};
constexpr const char* kNext[] = {"retry", "advance", "done"};
constexpr const char* kHoldActions[] = {"repeat", "skip"};
constexpr const char* kLapMarks[] = {"clean", "broken", "neutral"};
constexpr const char* kPhases[] = {"outLap", "partial", "flying"};

template <class T, std::size_t N>
Json optional_word(const char* const (&words)[N], const std::optional<T>& value) {
    return value ? word(words, *value) : Json(nullptr);
}

}  // namespace

Json plan_sync_json(const PlanSync& sync) {
    // The fetch time doubles as the offline flag, so "fetchedAtMs" is present exactly when the
    // state is "offline".
    if (sync.offline_fetched_at_ms) return Json{{"state", "offline"}, {"fetchedAtMs", *sync.offline_fetched_at_ms}};
    return Json{{"state", "synced"}};
}

namespace {

// Keys are written even when there is no value, with null in its place, so a reader can rely on
// the same shape for each kind of objective.
Json progress_json(const ObjectiveProgress& p) {
    return Json{{"unit", word(kUnits, p.unit)},
                {"comparator", word(kComparators, p.comparator)},
                {"target", p.target},
                {"targetHigh", core::optional_json(p.target_high)},
                {"value", core::optional_json(p.value)},
                {"count", p.count ? Json{{"done", p.count->done}, {"required", p.count->required}} : Json(nullptr)}};
}

Json status_json(const ObjectiveStatus& s) {
    Json out{{"id", s.id},
             {"role", word(kRoles, s.role)},
             {"kind", word(kKinds, s.kind)},
             {"label", s.label},
             {"state", word(kStates, s.state)},
             {"onTarget", core::optional_json(s.on_target)},
             {"measure", s.measure ? progress_json(*s.measure) : Json(nullptr)},
             {"brokenBy", optional_word(kBreaks, s.broken_by)},
             {"personalBest", s.personal_best}};
    // Left out when false, unlike the keys above, which are always written.
    if (s.ticked) out["ticked"] = true;
    return out;
}

Json stage_json(const StageView& stage) {
    // Starts as an array so that a stage without objectives gives an empty list; a default Json
    // would be null.
    Json objectives = Json::array();
    for (const auto& status : stage.objectives) objectives.push_back(status_json(status));
    return Json{{"id", stage.id},
                {"label", stage.label},
                {"state", word(kStageStates, stage.state)},
                {"attempt", stage.attempt},
                {"objectives", std::move(objectives)},
                {"carried", optional_word(kCarried, stage.carried)}};
}

Json run_json(const RunCounters& run) {
    Json out{{"stint", run.stint}, {"laps", run.laps}};
    // The key exists only for a qualifying run; its absence, not a null, marks other runs.
    if (run.qualifying) {
        const auto& q = *run.qualifying;
        out["qualifying"] = Json{{"attempt", q.attempt},
                                 {"attempts", q.attempts},
                                 {"lastValid", core::optional_json(q.last_valid)},
                                 {"deltaMs", core::optional_json(q.delta_ms)},
                                 {"deltaAvailability", word(kDeltaAvailability, q.delta_availability)},
                                 {"calibrating", q.calibrating}};
    }
    return out;
}

Json verdict_json(const StintVerdict& v) {
    return Json{{"scope", word(kScopes, v.scope)},
                {"met", v.met},
                {"total", v.total},
                {"rating", word(kRatings, v.rating)},
                {"highlightId", core::optional_json(v.highlight_id)},
                {"next", word(kNext, v.next)}};
}

Json lap_ledger_json(const RunLapLedger& ledger) {
    Json laps = Json::array();
    for (const auto& lap : ledger.laps) {
        Json entry = Json::object();
        // An untimed lap has no "ms" key, and "closing" appears only when true, so readers of the
        // ledger must test for the key rather than for null.
        if (lap.ms) entry["ms"] = *lap.ms;
        entry["mark"] = word(kLapMarks, lap.mark);
        entry["counting"] = lap.counting;
        entry["inWindow"] = lap.in_window;
        if (lap.closing) entry["closing"] = true;
        laps.push_back(std::move(entry));
    }
    Json out{{"open", ledger.open}, {"laps", std::move(laps)}, {"driven", ledger.driven}};
    if (ledger.window_mean_s) out["windowMeanS"] = *ledger.window_mean_s;
    if (ledger.current) {
        Json current{{"phase", word(kPhases, ledger.current->phase)}};
        if (ledger.current->broken_by) current["brokenBy"] = word(kBreaks, *ledger.current->broken_by);
        out["current"] = std::move(current);
    }
    return out;
}

}  // namespace

// Works on a copy of what it needs and leaves the engine unchanged. Stages follow the plan, not
// the engine's list, so a planned stint appears even when the engine holds no entry for it.
ProgrammeObjectiveView build_programme_objective_view(const ProgrammeEngineState& engine) {
    const ProgramPlan& plan = engine.plan;
    ProgrammeObjectiveView view{.plan = engine.plan_sync,
                                .preset = std::holds_alternative<PresetOrigin>(plan.origin),
                                .title = plan.title,
                                .session_type = plan.session_type,
                                .status = run_state(engine),
                                .on_miss = plan.on_miss,
                                .verdict = engine.last_verdict};
    // A pause hides a suspension, so the reason is given only when the status shown is the
    // suspended one.
    if (view.status == ProgrammeRunState::suspended) view.suspended_reason = engine.suspend_reason;
    const std::size_t last = plan.stints.empty() ? 0 : plan.stints.size() - 1;
    // The engine's index may lie past the last stint: index 3 in a plan of three gives 2, and an
    // empty plan gives 0. The bound of 255 keeps the cast to eight bits from wrapping.
    view.stage_index = static_cast<std::uint8_t>(std::min<std::size_t>({engine.stage_index, last, 255}));
    // Nothing follows a verdict on the whole programme, so the view's copy says "done" whatever
    // the engine's verdict holds.
    if (view.verdict && view.verdict->scope == VerdictScope::program) view.verdict->next = VerdictNext::done;

    for (std::size_t j = 0; j < plan.stints.size(); ++j) {
        const PlannedStint& planned = plan.stints[j];
        // Static, so the reference below stays valid after this pass of the loop, and const, so
        // stages can share it.
        static const EngineStint kNotStarted{};
        const EngineStint& stint = j < engine.stints.size() ? engine.stints[j] : kNotStarted;
        view.stages.push_back(StageView{.id = planned.id,
                                        .label = planned.label,
                                        .state = stint.state,
                                        .attempt = stint.attempt,
                                        .objectives = stage_objectives(engine, stint, planned),
                                        .carried = stint.restored});
    }

    if (engine.open_run) {
        const auto& run = *engine.open_run;
        view.run = RunCounters{.stint = run.stint,
                               .laps = saturating_u32(run.clean_laps_counted + run.pending_laps_counting)};
        if (run.qualifying) view.run->qualifying = qualifying_block(*run.qualifying);
    }
    // The index was clamped to the plan, not to the engine's stints, so it needs its own check
    // before use.
    if (view.stage_index < engine.stints.size()) {
        if (const auto& summary = engine.stints[view.stage_index].summary) view.run_laps = lap_ledger(*summary);
    }
    return view;
}

// The view's parts keep their keys and are null when absent, except "runLaps", which is added only
// when there is a ledger.
Json programme_view_json(const ProgrammeObjectiveView& view) {
    Json stages = Json::array();
    for (const auto& stage : view.stages) stages.push_back(stage_json(stage));
    Json out{{"origin", view.preset ? "preset" : "preparation"},
             {"title", view.title},
             {"sessionType", practice_type_label(view.session_type)},
             {"plan", plan_sync_json(view.plan)},
             {"status", word(kRunStates, view.status)},
             {"suspendedReason", optional_word(kSuspendReasons, view.suspended_reason)},
             {"stageIndex", view.stage_index},
             {"stages", std::move(stages)},
             {"onMiss", on_miss_text(view.on_miss)},
             {"run", view.run ? run_json(*view.run) : Json(nullptr)},
             {"verdict", view.verdict ? verdict_json(*view.verdict) : Json(nullptr)},
             {"hold", view.hold ? Json{{"action", word(kHoldActions, view.hold->action)},
                                       {"progress", view.hold->progress}}
                                : Json(nullptr)}};
    if (view.run_laps) out["runLaps"] = lap_ledger_json(*view.run_laps);
    return out;
}

std::string write_programme_view(const ProgrammeObjectiveView& view) { return core::write_json(programme_view_json(view)); }

}  // namespace zv::programme_model
