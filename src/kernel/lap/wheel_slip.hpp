#pragma once

// Wheel lock, wheel spin and the front-to-rear slip-angle difference of one
// live frame, for the trailing overlay. No simulator reports a wheel's rolling
// radius, so each axle learns it from frames in which the car rolls freely and
// only then can a wheel's surface speed be compared with its ground speed.
// Constant time, no allocation: two axles, four wheels, 24 speeds of history.

#include <array>
#include <cstdint>
#include <optional>

#include "live/frame.hpp"

namespace zv::kernel {

inline constexpr std::size_t kWheelSlipHistoryLength = 24;
// Seconds of weighted free rolling after which an axle's radius counts as learned.
inline constexpr float kWheelSlipLearnedSeconds = 2.999F;

struct AxleRadiusLearning {
    float radius_m = 0.0F;
    float learned_s = 0.0F;

    bool operator==(const AxleRadiusLearning&) const = default;
};

struct WheelSlipSpeedEntry {
    double session_time_s = 0.0;
    float speed_mps = 0.0F;

    bool operator==(const WheelSlipSpeedEntry&) const = default;
};

// Lives in the overlay trace state, so that resetting that state (a newer
// epoch) makes every axle learn its radius again.
struct WheelSlipState {
    AxleRadiusLearning front;
    AxleRadiusLearning rear;
    std::array<WheelSlipSpeedEntry, kWheelSlipHistoryLength> history{};
    std::uint8_t history_write = 0;
    std::uint8_t history_count = 0;  // 0 to 24
    // Published as `wheelSlipFrontReady` and `wheelSlipRearReady`.
    std::uint8_t front_ready = 0;
    std::uint8_t rear_ready = 0;

    bool operator==(const WheelSlipState&) const = default;
};

// One wheel's readings; absent where the frame does not carry them.
struct WheelSlipWheel {
    std::optional<float> rotation_radps;
    std::optional<float> lateral_mps;
    std::optional<float> longitudinal_mps;
};

// What the estimate reads of a frame. Wheels in the order front left, front
// right, rear left, rear right.
struct WheelSlipFrame {
    std::optional<float> speed_mps;
    std::optional<float> brake;
    std::optional<float> throttle;
    std::array<WheelSlipWheel, 4> wheels{};
};

// Le Mans Ultimate publishes each wheel's rotation and ground velocities;
// iRacing publishes none, so its frames give absent readings.
WheelSlipFrame wheel_slip_frame_of(const live::LiveFrame& frame);

struct WheelSlipReadings {
    std::optional<float> wheel_lock;
    std::optional<float> wheel_spin;
    // Degrees; positive when the front axle slides more than the rear.
    std::optional<float> slip_angle_difference;

    bool operator==(const WheelSlipReadings&) const = default;
};

// Once per trailing sample: updates the speed history, the learning and the
// readiness bytes and returns the three readings of this frame.
WheelSlipReadings step_wheel_slip(WheelSlipState& state, const WheelSlipFrame& frame,
                                  std::optional<double> session_time_s);
WheelSlipReadings step_wheel_slip(WheelSlipState& state, const live::LiveFrame& frame,
                                  std::optional<double> session_time_s);

}  // namespace zv::kernel
