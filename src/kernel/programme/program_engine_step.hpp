#pragma once

// The programme engine inside the live lap machine: installing an engine as
// the kernel's run state, opening a run with its evaluation, handing a
// finished evaluation to the engine's close (at once, or parked while its
// last lap waits for the official time), turning an evaluation's objective
// events into closed-run records, and the lap machine's per-frame programme
// step. Every call runs with the kernel lock held.

#include <vector>

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/lap/live_lap_machine.hpp"
#include "kernel/programme/program_lap_evaluation.hpp"
#include "kernel/programme/program_run.hpp"
#include "programme_model/engine.hpp"

namespace zv::kernel {

// How long a finished evaluation waits for the official time of its last lap.
inline constexpr double kParkedEvaluationSeconds = 3.0;
// The session's laps the engine's baselines are taken from, newest kept.
inline constexpr std::size_t kSessionLapKeep = 512;

// The kernel's run state around an activated engine.
ProgrammeRunState programme_run_state(programme_model::ProgrammeEngine engine);

// Opens a run at the engine's current stint with a fresh evaluation; false when the engine refuses.
bool open_programme_run(ProgrammeRunState& run, bool by_action);

// Closes a parked evaluation with the reason kept beside it.
void commit_alternative_evaluation(ProgrammeRunState& run);
// Takes the current evaluation out: parked while a lap of its run still waits, else closed.
void finalise_current_evaluation(ProgrammeRunState& run, programme_model::CloseReason reason);
// Parked first, then current; the waiting laps are forgotten.
void flush_pending_evaluation(ProgrammeRunState& run, programme_model::CloseReason reason);

// The objective events of an evaluation as closed-run records (met, run broken, progress).
void emit_run_events(ProgrammeRunState& run, const StintEvaluation& evaluation,
                     const std::vector<ObjectiveEvent>& events);

// The lap machine's programme step for one frame, after its closed laps were handled.
void advance_programme_step(ProgrammeRunState& run, const LiveLapMachine& machine, const LapMachineInput& input);

// The stored form of one closed stint.
storage::ClosedProgramRun closed_program_run(const programme_model::ClosedStintRecord& record, const programme_model::ProgramPlan& plan);

}  // namespace zv::kernel
