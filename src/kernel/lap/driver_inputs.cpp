/*
 * Gathers a frame's control readings into one `DriverInputs` and derives from it which of them are
 * published. The second step works on the gathered inputs alone, so a frame without readings goes
 * through the same path with default checks.
 */
#include "kernel/lap/driver_inputs.hpp"

#include <algorithm>

#include "live/frame_readings.hpp"

namespace zv::kernel {

namespace {

DriverInputs inputs_of_controls(const live::DriverControls& controls) {
    DriverInputs inputs;
    inputs.throttle_raw = controls.throttle_raw;
    inputs.throttle_filtered = controls.throttle_filtered;
    inputs.brake_raw = controls.brake_raw;
    inputs.brake_filtered = controls.brake_filtered;
    inputs.clutch_raw = controls.clutch_raw;
    inputs.clutch_filtered = controls.clutch_filtered;
    inputs.steering = controls.steering;
    inputs.brake_pressures = {controls.brake_line_pressures, controls.wheel_brake_pressures};
    inputs.abs_active = controls.abs_active;
    inputs.force_feedback = controls.force_feedback;
    inputs.steering_ratio = controls.steering_ratio;
    return inputs;
}

}  // namespace

bool driver_input_published(const live::ChannelCheck& check) {
    // A reading refused for another issue still counts as published, so one bad value doesn't make
    // the channel look unsupported.
    return check.is_usable() || check.issue() != live::ChannelIssue::not_published;
}

DriverInputs driver_inputs_of(const live::LiveFrame& frame) {
    // `readings` may be null, so it is tested before `controls` is reached.
    return frame.readings ? inputs_of_controls(frame.readings->controls) : DriverInputs{};
}

DriverInputCapabilities capabilities_of(const DriverInputs& inputs) {
    const auto set_published = [](const std::array<live::ChannelCheck, 4>& set) {
        // Wheels are never combined across sets: three published in one and four in the other
        // pass, three in each do not.
        return std::ranges::all_of(set, driver_input_published);
    };
    return DriverInputCapabilities{
        .throttle_raw = driver_input_published(inputs.throttle_raw),
        .throttle_filtered = driver_input_published(inputs.throttle_filtered),
        .brake_raw = driver_input_published(inputs.brake_raw),
        .brake_filtered = driver_input_published(inputs.brake_filtered),
        .clutch_raw = driver_input_published(inputs.clutch_raw),
        .clutch_filtered = driver_input_published(inputs.clutch_filtered),
        .steering = driver_input_published(inputs.steering),
        .brake_pressure = std::ranges::any_of(inputs.brake_pressures, set_published),
        .abs_active = driver_input_published(inputs.abs_active),
        .traction_control_active = driver_input_published(inputs.traction_control_active),
        .force_feedback = driver_input_published(inputs.force_feedback),
        .steering_ratio = driver_input_published(inputs.steering_ratio),
    };
}

}  // namespace zv::kernel
