#pragma once

// The driver's inputs as one frame carries them, in one shape for both
// simulators: the raw and filtered pedals and clutch, steering, two sets of
// per-wheel brake pressures, the ABS and traction-control activity, force
// feedback and the steering lock. A reading the simulator does not publish
// stays not published (the default check); nothing is filled in.

#include <array>

#include "live/frame.hpp"

namespace zv::kernel {

struct DriverInputs {
    live::ChannelCheck throttle_raw;       // f32, 0 to 1
    live::ChannelCheck throttle_filtered;  // f32, 0 to 1
    live::ChannelCheck brake_raw;          // f32, 0 to 1
    live::ChannelCheck brake_filtered;     // f32, 0 to 1
    live::ChannelCheck clutch_raw;         // f32, 0 to 1: how far the pedal is pressed
    live::ChannelCheck clutch_filtered;    // f32, 0 to 1
    live::ChannelCheck steering;           // f32, -1 to 1
    // Per wheel (left front, right front, left rear, right rear); the second
    // set stands in where the first is incomplete.
    std::array<std::array<live::ChannelCheck, 4>, 2> brake_pressures{};
    live::ChannelCheck abs_active;               // u32 0 or 1
    live::ChannelCheck traction_control_active;  // u32 0 or 1
    live::ChannelCheck force_feedback;           // f32, signed share of the wheel's torque
    live::ChannelCheck steering_ratio;           // f32, the wheel's lock in radians

    bool operator==(const DriverInputs&) const = default;
};

// Which readings the frame's simulator publishes, whether or not this frame's
// value is usable.
struct DriverInputCapabilities {
    bool throttle_raw = false;
    bool throttle_filtered = false;
    bool brake_raw = false;
    bool brake_filtered = false;
    bool clutch_raw = false;
    bool clutch_filtered = false;
    bool steering = false;
    bool brake_pressure = false;  // all four wheels of at least one set
    bool abs_active = false;
    bool traction_control_active = false;
    bool force_feedback = false;
    bool steering_ratio = false;

    bool operator==(const DriverInputCapabilities&) const = default;
};

// A reading the source read at all, usable or not.
bool driver_input_published(const live::ChannelCheck& check);

DriverInputs driver_inputs_of(const live::LiveFrame& frame);
DriverInputCapabilities capabilities_of(const DriverInputs& inputs);

}  // namespace zv::kernel
