/*
 * Estimates how far each wheel's surface speed departs from its ground speed and reduces the four
 * wheels to one lock, one spin and one slip-angle reading. Each call first enters the car's speed
 * in a ring of recent speeds, which yields the frame's weight and acceleration; these decide
 * whether the axles may learn from the frame. Slip is computed after learning, so the frame that
 * completes an axle's radius already uses it. Radii and history persist in the caller's
 * `WheelSlipState` between calls.
 */
#include "kernel/lap/wheel_slip.hpp"

#include <algorithm>
#include <cmath>

#include "core/log.hpp"
#include "live/frame_readings.hpp"

namespace zv::kernel {

namespace {

using core::log::logger;

constexpr double kSlipMinLearningSpeed = 8.0;
constexpr double kSlipMaxLearningBrake = 0.02;
constexpr double kSlipMaxLearningThrottle = 0.6;
constexpr double kSlipMaxLearningAcceleration = 1.5;
// Just under 0.1, so an entry 0.1 s old still counts when rounding leaves its age slightly short.
constexpr double kSlipAccelerationMinAge = 0.099999;
constexpr double kSlipAccelerationMaxAge = 0.3;
constexpr double kSlipMaxFrameWeight = 0.1;
constexpr double kSlipAxleAgreement = 0.005;
constexpr double kSlipMinRadius = 0.15;
constexpr double kSlipMaxRadius = 0.6;
constexpr double kSlipTrackingSeconds = 60.0;
constexpr double kSlipOutlierGate = 0.025;
constexpr double kSlipStandstill = 1.0;
constexpr double kSlipRotationStandstillFactor = 0.6;
constexpr double kSlipDegreesPerRadian = 57.29578;

std::optional<float> slip_usable_f32(const live::ChannelCheck& check) {
    if (!check.is_usable()) return std::nullopt;
    return check.f32();
}

bool slip_finite(const std::optional<float>& value) { return value.has_value() && std::isfinite(*value); }

// Learned time stops growing once it reaches the threshold and nothing here lowers it, so an axle
// stays learned until the state is reset.
bool axle_learned(const AxleRadiusLearning& axle) { return axle.learned_s >= kWheelSlipLearnedSeconds; }

struct SlipHistoryStep {
    double weight = 0.0;
    std::optional<double> acceleration;
};

// Weight of this frame and the longitudinal acceleration, then the frame's
// speed joins the history.
SlipHistoryStep step_slip_history(WheelSlipState& state, double now, float speed) {
    SlipHistoryStep step;
    if (state.history_count > 0) {
        // The newest entry sits one slot before the write position; adding the length first keeps
        // the unsigned index from wrapping below zero, so write position 0 gives slot 23.
        const std::size_t newest = (state.history_write + kWheelSlipHistoryLength - 1) % kWheelSlipHistoryLength;
        const double newest_time = state.history[newest].session_time_s;
        // A repeated or earlier time empties the ring and leaves the step with weight 0 and no
        // acceleration, which keeps this frame out of learning.
        if (!(now > newest_time)) {
            // The clock did not advance: what the history says no longer fits this frame.
            state.history_count = 0;
            state.history_write = 0;
        } else {
            step.weight = std::min(now - newest_time, kSlipMaxFrameWeight);
            // Walks from newest to oldest and decides on the first entry about 0.1 s old or older;
            // if that one is beyond 0.3 s, there is no acceleration. A speed of 20.0 m/s 0.1 s ago
            // and 20.1 now gives 1.0 m/s². The 24 entries must span that 0.1 s, so samples have to
            // average roughly 4.2 ms apart or more.
            for (std::size_t back = 0; back < state.history_count; ++back) {
                const auto& entry =
                    state.history[(newest + kWheelSlipHistoryLength - back) % kWheelSlipHistoryLength];
                const double age = now - entry.session_time_s;
                if (age < kSlipAccelerationMinAge) continue;
                if (age <= kSlipAccelerationMaxAge) {
                    step.acceleration = (static_cast<double>(speed) - static_cast<double>(entry.speed_mps)) / age;
                }
                break;
            }
        }
    }
    state.history[state.history_write] = WheelSlipSpeedEntry{now, speed};
    state.history_write = static_cast<std::uint8_t>((state.history_write + 1) % kWheelSlipHistoryLength);
    if (state.history_count < kWheelSlipHistoryLength) ++state.history_count;
    return step;
}

void learn_axle_radius(AxleRadiusLearning& axle, const char* name, float rotation_a, float rotation_b,
                       double ground_a, double ground_b, double weight, double tracking_gain) {
    // Requires both wheels to turn in the same direction; a product of zero or NaN fails too,
    // which keeps the divisions below from dividing by zero.
    if (!(static_cast<double>(rotation_a) * static_cast<double>(rotation_b) > 0.0)) return;
    const double radius_a = ground_a / std::fabs(static_cast<double>(rotation_a));
    const double radius_b = ground_b / std::fabs(static_cast<double>(rotation_b));
    const double mean = (radius_a + radius_b) / 2.0;
    // The finite check is needed because comparisons with NaN are false and would let it through.
    // Radii of 0.3333 and 0.3326 m agree, as their difference of 0.0007 is below 0.5% of the mean,
    // about 0.0017.
    if (!std::isfinite(mean) || std::fabs(radius_a - radius_b) > kSlipAxleAgreement * mean ||
        mean < kSlipMinRadius || mean > kSlipMaxRadius) {
        return;
    }
    // A first sample of weight 0 would make the running mean divide 0 by 0 and store NaN as the
    // radius.
    if (!(weight > 0.0)) return;
    const double radius = axle.radius_m;
    if (axle_learned(axle)) {
        // A learned radius follows slowly and ignores means more than 2.5% away. With 0.330 m
        // learned, 0.340 is dropped, while 0.336 at weight 0.1 moves it by 0.006 * 0.1 / 60, or
        // 0.00001 m.
        if (std::fabs(mean - radius) > kSlipOutlierGate * radius) return;
        axle.radius_m = static_cast<float>(radius + (mean - radius) * tracking_gain);
        return;
    }
    // Weighted running mean: 1.0 s at 0.330 m plus a sample of 0.341 m with weight 0.1 gives 0.330
    // + 0.1 / 1.1 * 0.011 = 0.331 m. The first sample has share 1 and so replaces the initial 0.
    axle.learned_s = static_cast<float>(static_cast<double>(axle.learned_s) + weight);
    axle.radius_m = static_cast<float>(radius + weight / static_cast<double>(axle.learned_s) * (mean - radius));
    if (axle_learned(axle)) {
        core::log::event(logger<"analysis::wheel_slip">(), core::log::Level::info,
                         "wheel slip estimate ready: rolling radius learned",
                         {{"axle", name}, {"radius_m", static_cast<double>(axle.radius_m)}});
    }
}

std::optional<double> wheel_slip_of(const AxleRadiusLearning& axle, float rotation, std::optional<double> ground) {
    if (!ground) return std::nullopt;
    const double turning = std::fabs(static_cast<double>(rotation));
    // Tested before the learned check so that a standing wheel reads 0 even without a radius. The
    // rotation must be below 1 / 0.6, about 1.67 rad/s.
    if (*ground < kSlipStandstill && turning * kSlipRotationStandstillFactor < kSlipStandstill) return 0.0;
    if (!axle_learned(axle)) return std::nullopt;
    const double surface = turning * static_cast<double>(axle.radius_m);
    // With radius 0.33 m at 30 m/s, 80 rad/s gives 26.4 / 30 - 1 = -0.12, a locking wheel, and 100
    // rad/s gives +0.10, a spinning one.
    if (*ground >= kSlipStandstill) return surface / *ground - 1.0;
    // Dividing by a ground speed near zero would blow up, so the divisor is held at 1 m/s. The
    // floor of 0 means no lock is reported at such speeds.
    return std::max(surface - 1.0, 0.0);
}

std::optional<float> slip_angle_difference_of(const WheelSlipFrame& frame) {
    const bool any_longitudinal = std::ranges::any_of(
        frame.wheels, [](const WheelSlipWheel& wheel) { return wheel.longitudinal_mps.has_value(); });
    if (!any_longitudinal) return std::nullopt;
    if (frame.speed_mps && *frame.speed_mps < kSlipStandstill) return 0.0F;
    std::array<double, 4> angles{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& wheel = frame.wheels[i];
        if (!slip_finite(wheel.lateral_mps) || !slip_finite(wheel.longitudinal_mps)) return std::nullopt;
        const double longitudinal = *wheel.longitudinal_mps;
        angles[i] = longitudinal == 0.0
                        ? 0.0
                        : std::atan(static_cast<double>(*wheel.lateral_mps) / longitudinal) * kSlipDegreesPerRadian;
    }
    // Averages the signed angles of an axle before taking the magnitude, so opposite angles
    // cancel. Front 4 and 6 with rear -2 and -4 gives 5 - 3 = 2 degrees.
    return static_cast<float>(std::fabs((angles[0] + angles[1]) / 2.0) - std::fabs((angles[2] + angles[3]) / 2.0));
}

WheelSlipReadings slip_readings_of(WheelSlipState& state, const WheelSlipFrame& frame, const SlipHistoryStep& step) {
    for (const auto& wheel : frame.wheels) {
        // One wheel without a finite rotation withholds all three readings, the slip angle
        // included, and skips learning for this frame.
        if (!slip_finite(wheel.rotation_radps)) return {};
    }
    const std::optional<float> speed = slip_finite(frame.speed_mps) ? frame.speed_mps : std::nullopt;
    std::array<std::optional<double>, 4> ground{};
    for (std::size_t i = 0; i < 4; ++i) {
        const auto& longitudinal = frame.wheels[i].longitudinal_mps;
        // The wheel's own ground speed comes first because in a corner it differs from the car's
        // speed, which is the fallback.
        if (slip_finite(longitudinal)) ground[i] = std::fabs(static_cast<double>(*longitudinal));
        else if (speed) ground[i] = *speed;
    }
    const auto rotation = [&](std::size_t i) { return *frame.wheels[i].rotation_radps; };

    // Braking, strong throttle or hard acceleration make the tyres slip, and a radius learned then
    // would hide that slip later. An absent reading blocks learning as well.
    if (speed && *speed >= kSlipMinLearningSpeed && slip_finite(frame.brake) &&
        *frame.brake <= kSlipMaxLearningBrake && slip_finite(frame.throttle) &&
        *frame.throttle <= kSlipMaxLearningThrottle && step.acceleration &&
        std::fabs(*step.acceleration) <= kSlipMaxLearningAcceleration) {
        // Throttle lowers the weight linearly: 0.3 halves it, and 0.6 brings it to 0, which
        // `learn_axle_radius` refuses.
        const double weight =
            step.weight * std::clamp(1.0 - static_cast<double>(*frame.throttle) / kSlipMaxLearningThrottle, 0.0, 1.0);
        const double gain = std::min(weight / kSlipTrackingSeconds, 1.0);
        if (ground[0] && ground[1]) {
            learn_axle_radius(state.front, "front", rotation(0), rotation(1), *ground[0], *ground[1], weight, gain);
        }
        if (ground[2] && ground[3]) {
            learn_axle_radius(state.rear, "rear", rotation(2), rotation(3), *ground[2], *ground[3], weight, gain);
        }
    }

    std::optional<double> smallest;
    std::optional<double> largest;
    bool some_missing = false;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto slip = wheel_slip_of(i < 2 ? state.front : state.rear, rotation(i), ground[i]);
        if (!slip) {
            some_missing = true;
            continue;
        }
        smallest = smallest ? std::min(*smallest, *slip) : *slip;
        largest = largest ? std::max(*largest, *slip) : *slip;
    }
    WheelSlipReadings readings;
    // One learned axle is enough to report lock and spin, from the wheels that have a slip value.
    // With neither learned, they are still reported if all four wheels have one, as at standstill.
    if (!(some_missing && !axle_learned(state.front) && !axle_learned(state.rear))) {
        readings.wheel_lock = smallest ? static_cast<float>(std::max(-*smallest, 0.0)) : 0.0F;
        readings.wheel_spin = largest ? static_cast<float>(std::max(*largest, 0.0)) : 0.0F;
    }
    readings.slip_angle_difference = slip_angle_difference_of(frame);
    return readings;
}

}  // namespace

WheelSlipFrame wheel_slip_frame_of(const live::LiveFrame& frame) {
    WheelSlipFrame out;
    out.speed_mps = slip_usable_f32(frame.speed);
    out.brake = slip_usable_f32(frame.brake_ratio);
    out.throttle = slip_usable_f32(frame.throttle_ratio);
    // Frames without these readings keep empty wheels, for which `slip_readings_of` returns
    // nothing.
    if (const live::FrameReadings* lmu = live::readings_from(frame, live::SimulatorKind::lmu)) {
        const auto& wheels = lmu->wheel_motion;
        for (std::size_t i = 0; i < 4; ++i) {
            out.wheels[i] = WheelSlipWheel{slip_usable_f32(wheels[i].rotation), slip_usable_f32(wheels[i].lateral_speed),
                                           slip_usable_f32(wheels[i].longitudinal_speed)};
        }
    }
    return out;
}

WheelSlipReadings step_wheel_slip(WheelSlipState& state, const WheelSlipFrame& frame,
                                  std::optional<double> session_time_s) {
    SlipHistoryStep step;
    // Without a finite clock and speed the history stays as it is and the step keeps weight 0, so
    // nothing is learned, though radii already learned can still give slip.
    if (session_time_s && std::isfinite(*session_time_s) && slip_finite(frame.speed_mps)) {
        step = step_slip_history(state, *session_time_s, *frame.speed_mps);
    }
    const WheelSlipReadings readings = slip_readings_of(state, frame, step);
    // Set after the readings, because learning within that call can make an axle ready.
    state.front_ready = axle_learned(state.front) ? 1 : 0;
    state.rear_ready = axle_learned(state.rear) ? 1 : 0;
    return readings;
}

WheelSlipReadings step_wheel_slip(WheelSlipState& state, const live::LiveFrame& frame,
                                  std::optional<double> session_time_s) {
    return step_wheel_slip(state, wheel_slip_frame_of(frame), session_time_s);
}

}  // namespace zv::kernel
