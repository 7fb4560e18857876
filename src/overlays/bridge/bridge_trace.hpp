#pragma once

// The bridge's fast lane: the trailing samples the kernel's trace cell took
// since the last pass, cut into runs at every gap and turned into the trace
// batches the scene window's trace lane delivers to the overlay page.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "core/simulator_kind.hpp"
#include "kernel/overlay_trace.hpp"
#include "overlays/delivery/trace_frame.hpp"

namespace zv::overlays {

// What the fast lane took last: the session it belongs to and the newest
// sample's time, so that each sample is handed over once.
struct TraceTake {
    std::optional<kernel::ObservationEpoch> epoch;
    std::optional<double> last_time;
    // Numbers the batches; the first is 1.
    std::uint64_t sequence = 0;
};

struct TraceDrain {
    core::SimulatorKind sim = core::SimulatorKind::iracing;
    std::uint64_t generation = 0;
    std::uint64_t context_revision = 0;
    std::vector<kernel::TrailingSample> samples;  // oldest first
};

// The samples newer than the last taken, under the cell's lock; none while
// the cell follows no simulator. A new session starts the count afresh.
std::optional<TraceDrain> drain_trace_cell(const kernel::OverlayTraceCell& cell, TraceTake& take);

// One batch per run of samples (a run starts at every sample after the first
// that follows a gap); the first batch's gap mark is its first sample's.
std::vector<OverlayTraceFrame> cut_trace_batches(const TraceDrain& drain, TraceTake& take);

// The same one run at a time: every run is numbered as a batch, and is built
// and handed to `take_batch` only when `wanted` says someone will take it.
void for_each_trace_batch(const TraceDrain& drain, TraceTake& take, const std::function<bool()>& wanted,
                          const std::function<void(OverlayTraceFrame)>& take_batch);

}  // namespace zv::overlays
