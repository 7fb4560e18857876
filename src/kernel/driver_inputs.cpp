/*
 * Turns one live frame into the same DriverInputs record for either simulator, then tells which of
 * its channels the source publishes at all. driver_inputs_of picks the converter by the detail the
 * frame carries. capabilities_of works from the finished record alone, so it needs no knowledge of
 * the simulator. A channel that a converter does not assign keeps the record's default.
 */
#include "kernel/driver_inputs.hpp"

#include <algorithm>

#include "live/iracing/decode.hpp"
#include "live/lmu/decode.hpp"

namespace zv::kernel {

namespace {

namespace ir = live::iracing;

DriverInputs iracing_driver_inputs(const ir::FrameDetail& detail) {
    const ir::CoreValues& core = detail.core;
    DriverInputs inputs;
    // The simulator's own pedal readings are the filtered ones; the raw
    // channels are the pedals as the driver pressed them.
    inputs.throttle_raw = core[ir::scalar_index("ThrottleRaw")];
    inputs.throttle_filtered = core[ir::scalar_index("Throttle")];
    inputs.brake_raw = core[ir::scalar_index("BrakeRaw")];
    inputs.brake_filtered = core[ir::scalar_index("Brake")];
    inputs.clutch_raw = core[ir::scalar_index("ClutchRaw")];
    inputs.clutch_filtered = core[ir::scalar_index("Clutch")];
    inputs.steering = core.steering_input;
    // Set 0 holds iRacing's line pressures in the order left front, right front, left rear, right
    // rear; set 1 keeps its default here.
    inputs.brake_pressures[0] = {core[ir::scalar_index("LFbrakeLinePress")], core[ir::scalar_index("RFbrakeLinePress")],
                                 core[ir::scalar_index("LRbrakeLinePress")], core[ir::scalar_index("RRbrakeLinePress")]};
    inputs.abs_active = core[ir::scalar_index("BrakeABSactive")];
    // The signed torque: a trace of the force needs its direction.
    inputs.force_feedback = core[ir::scalar_index("SteeringWheelPctTorqueSign")];
    inputs.steering_ratio = core[ir::scalar_index("SteeringWheelAngleMax")];
    return inputs;
}

DriverInputs lmu_driver_inputs(const live::lmu::FrameDetail& detail) {
    const live::lmu::LmuPlayerMeta& player = detail.player;
    DriverInputs inputs;
    // The first readings are the pedals as pressed, the second ones after
    // the game's filtering.
    inputs.throttle_raw = player.throttle;
    inputs.throttle_filtered = player.throttle_second;
    inputs.brake_raw = player.brake;
    inputs.brake_filtered = player.brake_second;
    inputs.clutch_raw = player.clutch[0];
    inputs.clutch_filtered = player.clutch[1];
    inputs.steering = player.steering;
    // These readings go into set 1, apart from the line pressures that iRacing puts in set 0.
    for (std::size_t wheel = 0; wheel < 4; ++wheel) inputs.brake_pressures[1][wheel] = player.wheels[wheel].brake;
    return inputs;
}

}  // namespace

// An unusable reading still counts as published unless its issue is not_published, so a channel
// that fails for another reason does not lose its capability.
bool driver_input_published(const live::ChannelCheck& check) {
    return check.is_usable() || check.issue() != live::ChannelIssue::not_published;
}

DriverInputs driver_inputs_of(const live::LiveFrame& frame) {
    // iRacing's detail wins if a frame carries both; a frame with neither gives a record of
    // defaults.
    if (frame.iracing_detail) return iracing_driver_inputs(*frame.iracing_detail);
    if (frame.lmu_detail) return lmu_driver_inputs(*frame.lmu_detail);
    return {};
}

DriverInputCapabilities capabilities_of(const DriverInputs& inputs) {
    // Brake pressure is offered when one whole set is published. Three wheels of one set and the
    // fourth of the other do not add up to it.
    const auto set_published = [](const std::array<live::ChannelCheck, 4>& set) {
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
