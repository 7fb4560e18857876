/*
 * Turns the changes between two snapshots of a practice programme run into call-out candidates.
 * evaluate first decides whether the new snapshot continues the stored one; if not, it moves to a
 * new run number and only stores the snapshot, so the first sight of a run raises nothing.
 * Otherwise raise compares the two and adds its candidates to the tick's list. The stored state is
 * replaced on each tick that has a run, even while nothing may be announced, so a change made
 * during a silent phase is not announced afterwards.
 */
#include "callouts/program_triggers.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "callouts/scheduler.hpp"
#include "callouts/triggers.hpp"
#include "live/counters.hpp"

namespace zv::callouts {

namespace {

// These values are compared with the raw bytes of the snapshot, so they must stay equal to the
// codes listed in programme_inputs.hpp.
constexpr std::uint8_t kStatusRunning = 1;
constexpr std::uint8_t kStatusMet = 2;
constexpr std::uint8_t kStatusBroken = 4;
constexpr std::uint8_t kMeasureLaps = 1;
constexpr std::uint8_t kMeasureCount = 4;
constexpr std::uint8_t kReasonNotTold = 5;
constexpr std::uint8_t kResultProgrammeDone = 2;

// True for a run on which nothing has happened yet: no current stage, no result, only the first
// stage marked and each stage on attempt 1. same_run uses it to notice a restart that keeps the
// same plan and stages.
bool at_run_start(const ProgrammeRunSnapshot& s) {
    if (s.current || s.complete || s.stage_index != 0) return false;
    for (std::size_t i = 0; i < s.stages.size(); ++i) {
        const ProgrammeStageState& stage = s.stages[i];
        if (stage.marked != (i == 0) || stage.attempt != 1) return false;
        for (const ProgrammeObjectiveState& o : stage.objectives) {
            if (o.status != 0 && o.status != 5 && o.status != 6) return false;
        }
    }
    return true;
}

std::uint32_t stage_number_of(const ProgrammeRunSnapshot& s) { return s.current ? s.current->number : 0; }

// An attempt that drops, a mark that disappears or a return to the untouched state means a new
// run. The stage number may not fall either: after stage 3, a snapshot with number 2, or without a
// current stage (number 0), is a new run.
bool same_run(const ProgrammeRunSnapshot& previous, const ProgrammeRunSnapshot& current, std::uint32_t last_stage) {
    if (previous.plan_id != current.plan_id || previous.stages.size() != current.stages.size()) return false;
    for (std::size_t i = 0; i < current.stages.size(); ++i) {
        const ProgrammeStageState& was = previous.stages[i];
        const ProgrammeStageState& now = current.stages[i];
        if (was.id != now.id || now.attempt < was.attempt || (was.marked && !now.marked)) return false;
    }
    if (at_run_start(current) && !at_run_start(previous)) return false;
    return stage_number_of(current) >= last_stage;
}

// Form 2 means no usable target and form 1 a range. An upper bound that is not finite is ignored,
// which leaves a target with a single value. Infinite and not-a-number targets therefore never
// reach the texts as numbers.
ObjectiveTarget summary_of(const ProgrammeObjectiveState& o) {
    ObjectiveTarget t;
    t.value_kind = o.unit;
    t.focus = o.focus;
    if (!o.target || !std::isfinite(o.target->value)) {
        t.form = 2;
        t.comparison = 255;
        return t;
    }
    t.value = o.target->value;
    t.comparison = o.target->comparison;
    if (o.target->upper && std::isfinite(*o.target->upper)) {
        t.form = 1;
        t.upper = *o.target->upper;
    }
    return t;
}

// Empty after the last stage, and also when the next stage has no open objective.
std::optional<ObjectiveTarget> next_stage_summary(const ProgrammeRunSnapshot& s, std::size_t index) {
    if (index + 1 >= s.stages.size()) return std::nullopt;
    return first_open_objective_summary(s.stages[index + 1].objectives);
}

ProgramStageComplete stage_complete(const ProgrammeStageOutcome& o, std::optional<ObjectiveTarget> next) {
    return {o.result, o.verdict, o.advancing, o.perfect, o.total, std::move(next)};
}

class ProgrammeFamily final : public TriggerFamily {
public:
    void evaluate(std::uint64_t, const TriggerContext& context, const CalloutScheduler&,
                  std::vector<CalloutCandidate>& out) override {
        const ProgrammeInputs& in = context.programme;
        if (!in.run) {
            // run_ is kept, so when a programme appears again it gets a new number and its keys
            // differ from those of the run before.
            previous_.reset();
            announced_.reset();
            return;
        }
        const ProgrammeRunSnapshot& current = *in.run;
        if (!previous_ || !same_run(*previous_, current, last_stage_)) {
            live::bump(run_);
        } else if (context.session_type == 0 && current.phase != 1 && current.phase != 2) {
            std::optional<ProgrammeStageResult> pending = in.pending_result;
            // A result can stay pending over several ticks; the one already seen on the last tick
            // is dropped here. Without this it would be raised on each tick, because a pending
            // result alone is enough to call raise.
            if (pending && announced_ == pending->id) pending.reset();
            if (!(*previous_ == current) || pending) raise(*previous_, current, pending, context, out);
        }
        last_stage_ = stage_number_of(current);
        // Recorded even when raise was not called, so a result first seen in a silent phase counts
        // as seen for as long as it stays pending.
        announced_ = in.pending_result ? std::optional<std::string>(in.pending_result->id) : std::nullopt;
        previous_ = current;
    }
    void start_over() override { *this = ProgrammeFamily{}; }

private:
    void raise(const ProgrammeRunSnapshot& previous, const ProgrammeRunSnapshot& current,
               const std::optional<ProgrammeStageResult>& pending, const TriggerContext& context,
               std::vector<CalloutCandidate>& out) const {
        const std::size_t index = current.stage_index;
        // Without an active stage (index 255) nothing is raised, not even a pending result.
        if (index >= current.stages.size()) return;
        // Remembers where this family's candidates begin, so that a pending result can be put
        // ahead of them but behind those of other families.
        const std::size_t first = out.size();
        const ProgrammeStageState& stage = current.stages[index];
        const std::uint32_t r = current.current ? current.current->number : last_stage_;
        const std::uint32_t c = current.current ? current.current->counter : 0;
        const auto add = [&](CalloutKind kind, std::string suffix, CalloutPayload payload) {
            const std::uint8_t urgency = kind == CalloutKind::PROGRAM_PROGRESS ? 4 : 3;
            out.push_back(make_callout_candidate(context, kind_byte(kind), urgency, suffix, std::move(payload)));
        };

        const std::optional<ObjectiveTarget> summary = first_open_objective_summary(stage.objectives);
        // A stage starts when its number differs from the last tick's or when there was no current
        // stage before. With all objectives closed there is no summary and the start is not
        // raised. Index 0 is spoken as stint 1.
        if (current.current && (!previous.current || previous.current->number != current.current->number) &&
            summary) {
            const auto stint = static_cast<std::uint8_t>(std::min<std::size_t>(index + 1, 255));
            add(CalloutKind::PROGRAM_STAGE_START, fmt::format("a{}-r{}", run_, r),
                ProgramStageStart{stint, stage.attempt, summary->focus, *summary});
        }

        // The index is valid in the previous snapshot too, because same_run requires equal stage
        // counts.
        const ProgrammeStageState& before = previous.stages[index];
        if (before.id == stage.id) {
            for (std::size_t i = 0; i < stage.objectives.size() && i < before.objectives.size(); ++i) {
                const ProgrammeObjectiveState& o = stage.objectives[i];
                const ProgrammeObjectiveState& was = before.objectives[i];
                if (o.id != was.id) continue;
                if (o.status == kStatusMet && was.status != kStatusMet) {
                    const bool counted = o.measure == kMeasureLaps || o.measure == kMeasureCount;
                    // Counted measures report their count and timed ones their value. When the one
                    // needed is missing, the candidate is still raised, but marked as having no
                    // detail.
                    const std::optional<double> value =
                        counted ? (o.counted ? std::optional<double>(*o.counted) : std::nullopt) : o.value;
                    add(CalloutKind::PROGRAM_OBJECTIVE_MET, fmt::format("a{}-r{}-o{}-met", run_, r, i),
                        ProgramObjectiveMet{value.has_value(), value.value_or(0.0), o.unit, o.focus});
                }
                const std::uint32_t was_count = was.counted.value_or(0);
                // The laps come from the previous snapshot, as the count before the break is the
                // one to announce. With 7 of 10 laps counted and then status 4 with reason 1, the
                // payload is 7, 10, 1. A break with no laps counted is not raised.
                if (o.status == kStatusBroken && o.reason != kReasonNotTold && was_count != 0 &&
                    was.status != kStatusBroken) {
                    add(CalloutKind::PROGRAM_RUN_BROKEN, fmt::format("a{}-r{}-o{}-b{}-l{}", run_, r, i, c, was_count),
                        ProgramRunBroken{was_count, o.required, o.reason});
                }
                // Raised at multiples of five below the requirement: for 12 laps at 5 and 10, for
                // 10 laps only at 5, since reaching the requirement is left to the objective met
                // call-out. A count that jumps from 4 to 6 raises nothing. The stage's counter is
                // in the key, so 5 laps in a later run of the stage give a new key.
                if (!o.closed && o.measure == kMeasureLaps && o.status == kStatusRunning && o.counted &&
                    was.counted && *o.counted != 0 && *o.counted != *was.counted && *o.counted % 5 == 0 &&
                    *o.counted < o.required) {
                    add(CalloutKind::PROGRAM_PROGRESS, fmt::format("a{}-r{}-o{}-p{}-c{}", run_, r, i, *o.counted, c),
                        ProgramProgress{*o.counted, o.required});
                }
            }
        }

        if (current.complete) {
            const std::uint8_t result = current.complete->outcome.result;
            const bool had = previous.complete.has_value();
            // Raised when a result first appears, and again if it later turns into programme
            // complete. The letters p and v keep those two keys apart.
            if (!had || (had && previous.complete->outcome.result != kResultProgrammeDone &&
                         result == kResultProgrammeDone)) {
                const bool done = result == kResultProgrammeDone;
                add(CalloutKind::PROGRAM_STAGE_COMPLETE, fmt::format("a{}-{}{}", run_, done ? 'p' : 'v', r),
                    stage_complete(current.complete->outcome, done ? std::nullopt : next_stage_summary(current, index)));
                return;
            }
        }
        // Reached only if no completion was raised above. The next stage is looked up from the
        // result's own index, because the run may already have moved on; inserting at first places
        // the result before the start of the next stint.
        if (pending) {
            CalloutCandidate result = make_callout_candidate(
                context, kind_byte(CalloutKind::PROGRAM_STAGE_COMPLETE), 3,
                fmt::format("a{}-v{}", run_, pending->stage_number),
                stage_complete(pending->outcome, next_stage_summary(current, pending->stage_index)));
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(first), std::move(result));
        }
    }

    std::optional<ProgrammeRunSnapshot> previous_;
    std::uint64_t run_ = 0;
    // The last tick's stage number, 0 without a current stage; same_run needs it before evaluate
    // overwrites it.
    std::uint32_t last_stage_ = 0;
    std::optional<std::string> announced_;
};

}  // namespace

std::optional<ObjectiveTarget> first_open_objective_summary(const std::vector<ProgrammeObjectiveState>& objectives) {
    const auto open = std::ranges::find_if(objectives, [](const ProgrammeObjectiveState& o) { return !o.closed; });
    if (open == objectives.end()) return std::nullopt;
    return summary_of(*open);
}

std::unique_ptr<TriggerFamily> make_programme_family() { return std::make_unique<ProgrammeFamily>(); }

}  // namespace zv::callouts
