/*
 * Translates the engine's view of a running programme into the card's own records, and builds a
 * frame's widget data from them. The translation runs top down, from the programme to its stages,
 * their objectives and each measure, and copies figures as the engine gives them without working
 * any out. A ProgrammeCardBlock holds the resulting plan; programme_card_data reads that block,
 * hides a card that may not show, and adds the lap being driven from the live frame.
 */
#include "readout/frame/runtime_programme.hpp"

#include <algorithm>
#include <cmath>

#include "readout/frame/programme_card.hpp"

namespace zv::readout {

namespace {

// The engine's enumerations and the card's are declared in the same order
// (the order of their JSON texts); the casts rely on it.
template <class To, class From>
To programme_enum(From value) {
    // Nothing checks the range, so an enumerator added or moved on one side alone shifts meanings
    // with no compile error: the value 2 here becomes whatever the other side numbers 2.
    return static_cast<To>(static_cast<std::uint8_t>(value));
}

// Optional arguments pick this overload because it is the more specialised one. Absent stays
// absent, instead of turning into the enumerator numbered 0.
template <class To, class From>
std::optional<To> programme_enum(const std::optional<From>& value) {
    if (!value) return std::nullopt;
    return programme_enum<To>(*value);
}

StageObjective programme_objective(const programme_model::ObjectiveStatus& o) {
    StageObjective out;
    out.id = o.id;
    out.role = programme_enum<ObjectiveRole>(o.role);
    out.kind = programme_enum<ObjectiveKind>(o.kind);
    out.label = o.label;
    out.state = programme_enum<ObjectiveState>(o.state);
    out.on_target = o.on_target;
    if (o.measure) {
        ObjectiveMeasure& m = out.measure.emplace();
        m.unit = programme_enum<MeasureUnit>(o.measure->unit);
        m.comparator = programme_enum<MeasureComparator>(o.measure->comparator);
        m.target = o.measure->target;
        m.target_high = o.measure->target_high;
        m.value = o.measure->value;
        if (o.measure->count) m.count = ObjectiveCount{o.measure->count->done, o.measure->count->required};
    }
    out.broken_by = programme_enum<StintBreakReason>(o.broken_by);
    out.personal_best = o.personal_best;
    out.ticked = o.ticked;
    return out;
}

ProgrammeStage programme_stage(const programme_model::StageView& s) {
    ProgrammeStage out;
    out.id = s.id;
    out.label = s.label;
    out.state = programme_enum<StageState>(s.state);
    out.attempt = s.attempt;
    out.objectives.reserve(s.objectives.size());
    for (const programme_model::ObjectiveStatus& o : s.objectives) out.objectives.push_back(programme_objective(o));
    out.carried = programme_enum<CarriedRating>(s.carried);
    return out;
}

RunLaps programme_run_laps(const programme_model::RunLapLedger& l) {
    RunLaps out;
    out.open = l.open;
    out.laps.reserve(l.laps.size());
    for (const programme_model::RunLap& lap : l.laps) {
        // The members are filled by position, so this order must follow RunLap's declaration; two
        // members of one type could trade places and still compile.
        out.laps.push_back(RunLap{lap.ms, programme_enum<RunLapMark>(lap.mark), lap.counting, lap.in_window, lap.closing});
    }
    out.driven = l.driven;
    out.window_mean_s = l.window_mean_s;
    if (l.current) {
        out.current = RunCurrentLap{programme_enum<RunPhase>(l.current->phase),
                                    programme_enum<StintBreakReason>(l.current->broken_by)};
    }
    return out;
}

}  // namespace

// Run, verdict, hold prompt and lap ledger are each converted only when the engine has them, so
// the card can tell a missing part from a zero.
ProgrammePlanView programme_plan_view(const programme_model::ProgrammeObjectiveView& v) {
    ProgrammePlanView plan;
    // Whatever is not a qualifying programme counts as practice, so a plan made here never has the
    // race phase.
    plan.phase = v.session_type == programme_model::PracticeType::quali ? SessionPhase::Qualify : SessionPhase::Practice;
    ProgrammeView& out = plan.view;
    out.origin = v.preset ? ProgrammeOrigin::preset : ProgrammeOrigin::preparation;
    out.title = v.title;
    // The engine counts its practice types from 1, the card from 0.
    out.session_type = static_cast<PracticeType>(static_cast<std::uint8_t>(v.session_type) - 1);
    out.plan.offline_fetched_at_ms = v.plan.offline_fetched_at_ms;
    out.status = programme_enum<ProgrammeRunState>(v.status);
    out.suspended_reason = programme_enum<SuspendedReason>(v.suspended_reason);
    out.stage_index = v.stage_index;
    out.stages.reserve(v.stages.size());
    for (const programme_model::StageView& s : v.stages) out.stages.push_back(programme_stage(s));
    out.on_miss = programme_enum<OnMiss>(v.on_miss);
    if (v.run) {
        ProgrammeRun& run = out.run.emplace();
        run.stint = v.run->stint;
        run.laps = v.run->laps;
        if (v.run->qualifying) {
            const programme_model::QualifyingRun& q = *v.run->qualifying;
            run.qualifying = QualifyingRun{q.attempt, q.attempts, q.last_valid, q.delta_ms,
                                           programme_enum<QualifyingDeltaAvailability>(q.delta_availability),
                                           q.calibrating};
        }
    }
    if (v.verdict) {
        out.verdict = RunVerdict{programme_enum<VerdictScope>(v.verdict->scope), v.verdict->met, v.verdict->total,
                                 programme_enum<VerdictRating>(v.verdict->rating), v.verdict->highlight_id,
                                 programme_enum<VerdictNext>(v.verdict->next)};
    }
    if (v.hold) out.hold = HoldPrompt{programme_enum<HoldAction>(v.hold->action), v.hold->progress};
    if (v.run_laps) out.run_laps = programme_run_laps(*v.run_laps);
    return plan;
}

std::optional<SessionProgramData> programme_card_data(const ProgrammeCardBlock& card, const live::LiveFrame* frame) {
    // A waiting card passes too: only the unavailable state, a missing plan or a view that fails
    // the check below gives none.
    if (card.state == ProgrammeCardState::unavailable || !card.plan) return std::nullopt;
    if (!programme_card_may_show(card.plan->view)) return std::nullopt;
    SessionProgramData data{card.plan->view, std::nullopt};
    // Only a car on track is driving a lap.
    if (frame && frame->on_track_tag != live::SignalTag::unknown && frame->on_track) {
        CurrentLap& lap = data.current.emplace();
        // Without a usable, finite fraction the lap is still given, with its progress left at the
        // default. A fraction of 1.02 becomes 1 and -0.01 becomes 0.
        if (frame->lap_fraction.is_usable() && std::isfinite(frame->lap_fraction.f32())) {
            lap.progress = std::clamp(frame->lap_fraction.f32(), 0.0f, 1.0f);
        }
        // An unknown pit road signal counts as not in the pits.
        lap.in_pits = frame->pit_road_tag != live::SignalTag::unknown && frame->on_pit_road;
    }
    return data;
}

}  // namespace zv::readout
