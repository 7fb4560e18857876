#pragma once

// The programme's per-lap step inside the live lap machine's frame: the two
// evaluation slots of a run (taken out while a lap is counted into them and
// stored back), counting one published lap into an evaluation, and judging
// an evaluation over the lap machine's pace window. The caller holds the
// kernel lock.

#include <cstdint>
#include <optional>
#include <vector>

#include "kernel/lap/live_lap_machine.hpp"
#include "kernel/programme/program_lap_evaluation.hpp"
#include "kernel/programme/program_run.hpp"

namespace zv::kernel {

enum class EvaluationSlot : std::uint8_t { current, alternative };

// Current: moves the content out. Alternative: none when empty, else moves
// the parked evaluation out and leaves a placeholder to store it back into.
std::optional<StintEvaluation> take_evaluation(ProgrammeRunState& run, EvaluationSlot slot);
// An alternative slot emptied meanwhile drops the evaluation instead of reviving it.
void store_evaluation(ProgrammeRunState& run, EvaluationSlot slot, StintEvaluation evaluation);

// Counts one published closed lap into an evaluation taken out of its slot
// and answers the objective events it raised (none for a stint the plan does
// not have).
std::vector<ObjectiveEvent> count_programme_lap(ProgrammeRunState& run, StintEvaluation& evaluation,
                                                const ClosedLapRecord& lap);

// A lap closed at the line enters the waiting-lap queue, tied to the current
// evaluation's run unless that evaluation skips it.
void queue_waiting_lap(ProgrammeRunState& run, const ClosedLapRecord& lap);

// Which evaluations a published lap was counted into, and their events.
struct PublishedLapCount {
    bool current = false;
    bool parked = false;
    std::vector<ObjectiveEvent> events;
};

// A published closed lap finds its waiting entry (the queue is drained up to
// it) and is counted into the current or parked evaluation of its run.
PublishedLapCount count_published_lap(ProgrammeRunState& run, const ClosedLapRecord& lap);

// The lap machine's pace records of the current stint as the judging reads them.
ProgrammePaceInput programme_pace_input(const LiveLapMachine& machine);

// Judges the evaluation in `slot` after laps were counted for it and stores
// it back; answers its met and progress events.
std::vector<ObjectiveEvent> evaluate_counted_lap(ProgrammeRunState& run, EvaluationSlot slot,
                                                 const LiveLapMachine& machine);

}  // namespace zv::kernel
