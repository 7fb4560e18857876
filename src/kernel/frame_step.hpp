#pragma once

// The kernel's per-frame step: the frame's channels into the lap recorder,
// the live lap machine advanced on what the recorder makes of them, and the
// overlay trace state (trailing samples with the wheel slip) brought up to date.

#include "kernel/lap/frame_analysis.hpp"
#include "kernel/kernel_types.hpp"
#include "kernel/lap/live_lap_machine.hpp"
#include "live/analysis_sink.hpp"

namespace zv::kernel {

struct ProgrammeRunState;

// The whole per-frame step for an admitted input of `epoch`; `timing` is the
// timing view of a frame input (null for a source-lost notice). The live lap
// machine is advanced once for every frame it observes; the overlay trace
// state sees every input. `programme`: the running programme, null while none runs;
// `programme_judges_laps`: its plan judges laps (it waits out late windows and
// an off-track episode must outlast the debounce).
void advance_frame_analysis(FrameAnalysis& analysis, LiveLapMachine& machine, const live::SinkMessage& input,
                            const ObservationEpoch& epoch, const TimingView* timing,
                            ProgrammeRunState* programme = nullptr, bool programme_judges_laps = false);

}  // namespace zv::kernel
