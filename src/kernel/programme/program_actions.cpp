#include "kernel/programme/program_actions.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "kernel/programme/program_engine_step.hpp"

namespace zv::kernel {

namespace {

using programme_model::CloseReason;
using programme_model::EngineStint;
using programme_model::ProgrammeEngine;
using programme_model::StageState;

// Closes the open stint with the action's reason and puts back what the
// close's own verdict did to the other stages: the action picks the next one.
// Whether a stint was open.
bool close_for_action(ProgrammeRunState& run, std::size_t keep, CloseReason reason) {
    ProgrammeEngine& engine = run.engine;
    if (!engine.run && !run.current_evaluation) return false;
    std::vector<StageState> before;
    before.reserve(engine.stints.size());
    for (const EngineStint& stint : engine.stints) before.push_back(stint.state);
    flush_pending_evaluation(run, reason);
    for (std::size_t j = 0; j < engine.stints.size(); ++j) {
        if (j != keep) engine.stints[j].state = before[j];
    }
    return true;
}

// The stage the action is about: the open stint's, else the one waiting to open.
std::optional<std::size_t> acted_stage(const ProgrammeEngine& engine) {
    if (engine.run) return engine.run->stint_index;
    if (engine.has_current) return engine.current_stint;
    return std::nullopt;
}

void wait_at_stage(ProgrammeEngine& engine, std::size_t index) {
    engine.has_current = true;
    engine.current_stint = static_cast<std::uint8_t>(index);
    engine.current_attempt = std::max<std::uint8_t>(engine.stints[index].attempt, 1);
    engine.stints[index].state = StageState::active;
    engine.stage_index = static_cast<std::uint8_t>(index);
}

bool repeat_stage(ProgrammeRunState& run) {
    ProgrammeEngine& engine = run.engine;
    const std::optional<std::size_t> index = acted_stage(engine);
    const bool was_open = index && close_for_action(run, *index, CloseReason::repeat);
    if (!index || *index >= engine.stints.size()) return was_open && open_programme_run(run, true);

    EngineStint& stint = engine.stints[*index];
    // The attempt after the last closed one of this stage; without a result it stays.
    std::uint8_t attempt = std::max<std::uint8_t>(stint.attempt, 1);
    if (engine.last_run && engine.last_run->stint_index == *index) {
        attempt = programme_model::next_stint_attempt(engine.last_run->attempt);
    } else if (stint.restored) {
        attempt = programme_model::next_stint_attempt(attempt);
    }
    stint.attempt = attempt;
    stint.running.clear();
    stint.frozen.reset();
    stint.restored.reset();
    engine.marks[*index] = {};
    engine.complete = false;
    wait_at_stage(engine, *index);
    if (was_open) open_programme_run(run, true);
    return true;
}

bool skip_stage(ProgrammeRunState& run) {
    ProgrammeEngine& engine = run.engine;
    const std::optional<std::size_t> index = acted_stage(engine);
    if (!index || *index >= engine.stints.size()) return false;
    const bool was_open = close_for_action(run, *index, CloseReason::skip);

    EngineStint& stint = engine.stints[*index];
    stint.state = StageState::done;
    if (!stint.frozen) {
        // A skipped stage keeps the targets it was waiting with; what had none stays unmeasurable.
        std::vector<programme_model::ObjectiveStatus> missed = stint.pending;
        for (programme_model::ObjectiveStatus& status : missed) {
            if (status.measure) status.state = programme_model::ObjectiveState::missed;
        }
        stint.frozen = missed;
        stint.running = std::move(missed);
    }
    std::optional<std::size_t> later;
    for (std::size_t j = *index + 1; j < engine.stints.size(); ++j) {
        if (!engine.stints[j].restored && engine.stints[j].state != StageState::done) {
            later = j;
            break;
        }
    }
    if (later) {
        wait_at_stage(engine, *later);
    } else if (!engine.complete) {
        programme_model::complete_programme(engine);
    }
    if (was_open && !engine.complete) open_programme_run(run, true);
    return true;
}

}  // namespace

bool act_on_programme_run(ProgrammeRunState& run, StageAction action) {
    ProgrammeEngine& engine = run.engine;
    if (engine.paused || engine.suspended) return false;
    // A stint the engine closed but parked for its last lap's time is settled first.
    commit_alternative_evaluation(run);
    switch (action) {
        case StageAction::repeat: return repeat_stage(run);
        case StageAction::skip: return skip_stage(run);
        case StageAction::resume:
            if (engine.run || engine.complete) return false;
            return open_programme_run(run, true);
    }
    return false;
}

}  // namespace zv::kernel
