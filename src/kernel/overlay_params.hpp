#pragma once

// The parameters the overlays set for the kernel's live computations: which
// reference the delta compares with and how long a finished lap's delta is
// held, the pace target, window and lap strip, and the braking cue's
// look-ahead and on-point band, with the values the overlays never change.
// The block lives in the lap machine; the kernel's defaults are its own when
// nothing was pushed. The switches of the overlay trace tap travel with it
// (`push_overlay_parameters`, beside the kernel it takes the lock of); the
// lap machine takes a new block in (`apply_overlay_kernel_config`).

#include <cstdint>
#include <optional>

#include "kernel/lap/live_braking.hpp"
#include "kernel/lap/live_reference.hpp"
#include "kernel/overlay_trace.hpp"

namespace zv::kernel {

struct OverlayKernelConfig {
    ReferenceKind delta_reference = ReferenceKind::session_best;
    double delta_freeze_s = 4.0;
    std::optional<double> pace_target_s;    // a manual target lap time
    std::optional<double> pace_offset_pct;  // a target relative to the reference lap
    std::uint8_t pace_window = 5;           // 3, 5 or 8 laps
    std::uint8_t pace_strip_laps = 10;      // 1 to 15 laps
    double braking_lookahead_m = 150.0;
    // The braking cue's thresholds, which the cue keeps as its settings: the
    // overlays set the on-point band (the onset band); the slight band, the
    // zone match radius, the result hold and the release confirmation stay.
    BrakingCueSettings braking;
    // Never changed by the overlays.
    double delta_smoothing_s = 0.25;

    bool operator==(const OverlayKernelConfig&) const = default;
};

}  // namespace zv::kernel
