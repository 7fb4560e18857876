#include "kernel/overlay_params.hpp"

#include <memory>
#include <mutex>

#include "kernel/live_analysis_worker.hpp"
#include "kernel/live_lap_machine.hpp"

namespace zv::kernel {

void apply_overlay_kernel_config(LiveLapMachine& machine, const OverlayKernelConfig& config) {
    const bool reference_moves = config.delta_reference != machine.reference.kind;
    machine.overlay = config;
    machine.cue.settings = config.braking;
    if (!reference_moves) return;
    // Comparing the rest of this lap with the old reference would mix the two.
    reset_delta_reference(machine);
    machine.reference.kind = config.delta_reference;
    reselect_reference(machine.reference);
    rebuild_reference_braking(machine);
}

bool push_overlay_parameters(AnalysisKernel& kernel, const OverlayKernelConfig& config,
                             const TraceTapSwitches& switches) {
    if (kernel.stopped()) return false;
    std::shared_ptr<OverlayTraceCell> tap;
    {
        const std::scoped_lock lock(kernel.mutex());
        // The stop may have come while the lock was awaited.
        if (kernel.stopped()) return false;
        KernelState& state = kernel.state();
        apply_overlay_kernel_config(state.lap_machine, config);
        tap = state.frame_analysis.overlay_trace;
    }
    if (tap) write_trace_tap_switches(*tap, switches);
    return true;
}

}  // namespace zv::kernel
