#pragma once

// The kernel's side of the overlay fast lane: the newest input samples of the
// driver (trailing samples, with the wheel-slip readings), the timing view and
// frame of the latest step and a few counters, behind a mutex of their own so
// that the overlay thread can copy them at any time without the kernel lock.
// The kernel step fills it once per input; nothing here allocates.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/wake_signal.hpp"
#include "kernel/lap/driver_inputs.hpp"
#include "kernel/kernel_types.hpp"
#include "kernel/native/observation_state.hpp"
#include "kernel/lap/wheel_slip.hpp"
#include "live/analysis_sink.hpp"
#include "live/frame.hpp"

namespace zv::kernel {

inline constexpr std::size_t kTrailingCapacity = 64;

// The trailing channels, in the order of the fast lane's sample.
enum class TrailingChannel : std::uint8_t {
    lap_fraction,
    throttle,
    brake,
    speed,
    steering,
    delta,
    brake_pressure,
    wheel_lock,
    wheel_spin,
    slip_angle_difference,
    abs_active,
    traction_control_active,
    clutch,
    throttle_raw,
    throttle_filtered,
    brake_raw,
    brake_filtered,
    clutch_raw,
    clutch_filtered,
    force_feedback,
    steering_ratio,
};
inline constexpr std::size_t kTrailingChannels = 21;

enum class ReadingStatus : std::uint8_t { not_provided = 0, invalid = 1, valid = 2 };

struct TrailingReading {
    ReadingStatus status = ReadingStatus::not_provided;
    float value = 0.0F;

    bool operator==(const TrailingReading&) const = default;
};

struct TrailingSample {
    double session_time = 0.0;
    bool gap_before = false;  // the sample does not follow the one before it smoothly
    std::array<TrailingReading, kTrailingChannels> channels{};

    const TrailingReading& operator[](TrailingChannel channel) const {
        return channels[static_cast<std::size_t>(channel)];
    }
    bool operator==(const TrailingSample&) const = default;
};

// The counter block the trace tap copies at the start of each period.
struct OverlayTraceCounters {
    bool session_flags_present = false;
    std::uint32_t session_flags = 0;
    std::uint64_t resets = 0;
    std::uint64_t lap_number_changes = 0;
    std::uint64_t reference_changes = 0;
    std::uint64_t clock_regressions = 0;

    bool operator==(const OverlayTraceCounters&) const = default;
};

// The newest samples, oldest first from `first`; fixed size.
struct TrailingBuffer {
    std::array<TrailingSample, kTrailingCapacity> slots{};
    std::size_t first = 0;
    std::size_t count = 0;
    std::uint64_t dropped = 0;  // saturating

    const TrailingSample& at(std::size_t index) const { return slots[(first + index) % kTrailingCapacity]; }
    const TrailingSample* newest() const { return count == 0 ? nullptr : &at(count - 1); }
};

struct OverlayTraceState {
    std::optional<ObservationEpoch> epoch;
    bool stale = false;
    OverlayTraceCounters counters;
    std::optional<TimingView> timing;
    live::SharedFrame frame;
    std::optional<std::int32_t> lap_sequence;
    // A stale mark since the last sample taken: the next one follows a gap.
    bool stale_since_sample = false;
    TrailingBuffer trailing;
    WheelSlipState wheel_slip;
    // Moves with every live frame taken, wrapping.
    std::uint32_t frame_sequence = 0;
};

// What the overlays want the tap to collect, beside the lap fraction,
// throttle, brake, speed and delta it always takes. The input trace takes
// steering with the wheel's lock, the clutch, the ABS activity and the raw or
// the filtered pedal its source names (a byte not 0 is raw); the pedal trace
// the filtered pedals and clutch, the brake pressure and force feedback; the
// trailing trace every channel, the wheel-slip readings among them.
struct TraceTapSwitches {
    std::uint8_t brake_raw = 1;
    std::uint8_t throttle_raw = 0;
    std::uint8_t clutch_shown = 1;
    std::uint8_t steering_shown = 1;
    std::uint8_t abs_marker = 1;
    bool pedal_trace = false;
    bool trailing_trace = false;

    bool operator==(const TraceTapSwitches&) const = default;
};

// Shared between the kernel (one lock per step) and the overlay fast lane.
// The switches outlive every reset of the state.
struct OverlayTraceCell {
    mutable std::mutex mutex;
    OverlayTraceState state;
    TraceTapSwitches switches;
    // Raised by an input that may have moved the trace stamp; whoever holds
    // the kernel's lock announces it once the lock is let go, so that the
    // overlay bridge, waiting for a new live frame, wakes to a free kernel.
    std::atomic<bool> unannounced{false};
    core::WakeSignal advanced;
};

// What one kernel input offers the overlay trace state. `frame` is set only
// for a frame the kernel observed (with its timing view); every other input
// counts as one without a live frame.
struct OverlayTraceInput {
    ObservationEpoch epoch;
    const live::LiveObservation* frame = nullptr;
    const TimingView* timing = nullptr;
    std::uint64_t reference_revision = 0;
    // The live delta, when it runs continuously against a reference grid.
    std::optional<double> delta;
    // The frame's driver inputs and which of them its simulator publishes,
    // as the kernel step read them; read from the frame when absent.
    const DriverInputs* driver_inputs = nullptr;
    const DriverInputCapabilities* capabilities = nullptr;
};

void advance_overlay_trace(OverlayTraceCell& cell, const OverlayTraceInput& input);

// Wakes the waiters of `advanced` when an input moved the stamp since the
// last announcement; call it without the kernel's lock.
void announce_overlay_trace(OverlayTraceCell& cell);

// Under the cell's lock; the samples taken from now on follow them.
void write_trace_tap_switches(OverlayTraceCell& cell, const TraceTapSwitches& switches);

// The counter block, copied under the cell's lock.
OverlayTraceCounters read_overlay_trace_counters(const OverlayTraceCell& cell);

// Which live frame the tap holds, so that a reader can tell a new frame from
// the one it saw: the sequence moves with every frame taken, the identity
// (generation, context revision, simulator, resets of the state) with every
// new observation.
struct TraceStamp {
    std::uint32_t presence = 0;  // 0 no live frame, 1 a live frame
    std::uint32_t sequence = 0;
    std::array<std::uint64_t, 4> identity{};

    bool operator==(const TraceStamp&) const = default;
};
TraceStamp read_trace_stamp(const OverlayTraceCell& cell);

}  // namespace zv::kernel
