#pragma once

// Closed laps and machine frames built by hand for the lap machine's suites:
// a lap whose elapsed time grows linearly with the lap fraction, optionally
// braking over one stretch of the lap.

#include <cstdint>
#include <optional>

#include "kernel/lap/live_lap_machine.hpp"

namespace zv::kernel::fixture {

struct LapShape {
    std::uint32_t lap_time_ms = 100'000;
    std::uint32_t points = 201;
    std::optional<std::uint32_t> lap_number = 5;
    std::uint32_t stint = 0;
    double brake_from = 2.0;  // lap fractions of the braking stretch; none by default
    double brake_to = 2.0;
};

inline ClosedLapRecord make_lap(const LapShape& shape) {
    ClosedLapRecord lap;
    const double seconds = shape.lap_time_ms / 1000.0;
    for (std::uint32_t i = 0; i < shape.points; ++i) {
        const double fraction = static_cast<double>(i) / (shape.points - 1);
        const bool braking = fraction >= shape.brake_from && fraction <= shape.brake_to;
        lap.trace.push_back(LiveTracePoint{
            .lap_time = fraction * seconds,
            .lap_fraction = static_cast<float>(fraction),
            .speed = braking ? 30.0f : 60.0f,
            .brake = braking ? 0.8f : 0.0f,
            .throttle = braking ? 0.0f : 1.0f,
            .status = Tristate::no,
        });
    }
    lap.lap_sequence_at_start = shape.lap_number;
    lap.derived_lap_time_ms = shape.lap_time_ms;
    lap.official_lap_time_ms = shape.lap_time_ms;
    lap.official_attached = true;
    lap.stint_number = shape.stint;
    lap.flags.started_at_line = true;
    lap.lap_number = shape.lap_number.value_or(0);
    return lap;
}

// An on-track frame of a timed lap.
inline LapMachineInput on_track(double now, double fraction, double elapsed, std::uint32_t stint = 0) {
    LapMachineInput input;
    input.timing = TimingTag::elapsed_present;
    input.frame_time = now;
    input.lap_fraction = fraction;
    input.lap_elapsed = elapsed;
    input.brake = 0.0f;
    input.speed = 60.0f;
    input.lap_timing_valid = true;
    input.surface_observed = true;
    input.track_presence = TrackPresence::on_track;
    input.stint_number = stint;
    return input;
}

// A machine whose reference is `lap`, offered as a published closed lap.
inline LiveLapMachine machine_with_reference(const ClosedLapRecord& lap, std::optional<double> track_length = {}) {
    LiveLapMachine machine;
    if (track_length) {
        machine.reference.metric = true;
        machine.reference.track_length = *track_length;
    }
    LapMachineInput input;
    input.closed_laps.push_back(lap);
    advance_live_lap_machine(machine, input);
    return machine;
}

}  // namespace zv::kernel::fixture
