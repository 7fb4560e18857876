/*
 * Feeds made-up frames to the wheel slip estimate and checks both the readings it returns and the
 * state it keeps between frames. A frame describes a car whose wheel rotations follow from chosen
 * radii, and a small driver steps it through with its own clock, so frame spacing is exact and
 * repeatable. About three seconds of free rolling must come first, because lock and spin need a
 * learned radius for the axle; standstill and the slip angle difference work without one. The
 * tests then disturb one input at a time, such as a rotation, the throttle or the clock.
 */
#include "kernel/lap/wheel_slip.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "live/lmu/decode.hpp"
#include "support/log_capture.hpp"

namespace zv::kernel {
namespace {

// A car rolling straight at `speed` whose front and rear wheels turn as radii
// `front_m` and `rear_m` would.
WheelSlipFrame rolling_frame(float speed, float front_m = 0.32F, float rear_m = 0.34F, float throttle = 0.0F,
                             float brake = 0.0F) {
    WheelSlipFrame frame;
    frame.speed_mps = speed;
    frame.brake = brake;
    frame.throttle = throttle;
    for (std::size_t i = 0; i < 4; ++i) {
        // Wheels 0 and 1 are the front axle, 2 and 3 the rear.
        const float radius = i < 2 ? front_m : rear_m;
        // Rotation is speed / radius: 30 m/s on 0.32 m gives 93.75 rad/s. There is no sideways
        // speed, and the lengthwise speed equals the car's, so the frame has no slip unless a test
        // changes a wheel.
        frame.wheels[i] = WheelSlipWheel{speed / radius, 0.0F, speed};
    }
    return frame;
}

// Keeps the estimate's state and a clock that moves together with it. Tests make a new one where
// learning must start from nothing.
struct Drive {
    WheelSlipState state;
    double clock = 100.0;

    WheelSlipReadings step(const WheelSlipFrame& frame, double dt = 0.1) {
        // The clock moves before the frame is handed over, so the first default frame is at 100.1
        // s. A dt of zero or below imitates a clock that stalls or runs back.
        clock += dt;
        return step_wheel_slip(state, frame, clock);
    }
    void roll(int frames, const WheelSlipFrame& frame, double dt = 0.1) {
        for (int i = 0; i < frames; ++i) step(frame, dt);
    }
};

TEST(WheelSlip, ThreeSecondsOfFreeRollingLearnBothAxlesAndAnnounceEachOnce) {
    test::LogCapture log("info");
    Drive drive;
    // Learning needs an earlier frame to take an acceleration from, so 30 frames give 29 steps of
    // 0.1 s, or 2.9 s. The 31st completes the 3 s.
    drive.roll(30, rolling_frame(30.0F));  // the first frame has no history yet
    EXPECT_EQ(drive.state.front_ready, 0);
    drive.roll(1, rolling_frame(30.0F));
    EXPECT_EQ(drive.state.front_ready, 1);
    EXPECT_EQ(drive.state.rear_ready, 1);
    EXPECT_NEAR(drive.state.front.radius_m, 0.32F, 1e-5F);
    EXPECT_NEAR(drive.state.rear.radius_m, 0.34F, 1e-5F);
    // Ten more frames on a ready estimate must not log again; the count of two is one line for
    // each axle.
    drive.roll(10, rolling_frame(30.0F));
    EXPECT_EQ(log.count("wheel slip estimate ready: rolling radius learned"), 2U);
    EXPECT_TRUE(log.contains("axle=front"));
    EXPECT_TRUE(log.contains("axle=rear"));
}

TEST(WheelSlip, ThrottleWeighsTheLearningDown) {
    Drive drive;
    drive.roll(31, rolling_frame(30.0F, 0.32F, 0.34F, 0.3F));
    EXPECT_EQ(drive.state.front_ready, 0);
    // 30 learning steps of 0.1 s count as 1.5 s instead of 3 s, so a throttle of 0.3 halves the
    // weight. Another 30 steps reach the 3 s.
    EXPECT_NEAR(drive.state.front.learned_s, 1.5F, 1e-4F);
    drive.roll(30, rolling_frame(30.0F, 0.32F, 0.34F, 0.3F));
    EXPECT_EQ(drive.state.front_ready, 1);
}

// Each case breaks one condition by a small margin while the rest of the frame would qualify. The
// accelerating case adds 0.16 m/s per 0.1 s, which is 1.6 m/s².
TEST(WheelSlip, FramesOutsideFreeRollingDoNotLearn) {
    struct Case {
        const char* name;
        float speed;
        float speed_step;  // m/s added each 0.1 s frame
        float throttle;
        float brake;
        float radius_m;
    };
    const Case cases[] = {
        {"slow", 7.9F, 0.0F, 0.0F, 0.0F, 0.32F},         {"braking", 30.0F, 0.0F, 0.0F, 0.03F, 0.32F},
        {"throttle", 30.0F, 0.0F, 0.61F, 0.0F, 0.32F},   {"accelerating", 30.0F, 0.16F, 0.0F, 0.0F, 0.32F},
        {"small radius", 30.0F, 0.0F, 0.0F, 0.0F, 0.14F}, {"large radius", 30.0F, 0.0F, 0.0F, 0.0F, 0.61F},
    };
    for (const Case& c : cases) {
        Drive drive;
        for (int i = 0; i < 60; ++i) {
            drive.step(rolling_frame(c.speed + c.speed_step * static_cast<float>(i), c.radius_m, c.radius_m,
                                     c.throttle, c.brake));
        }
        // Compared with exactly zero, since not even one of the 60 frames may add learning time.
        EXPECT_EQ(drive.state.front.learned_s, 0.0F) << c.name;
        EXPECT_EQ(drive.state.rear.learned_s, 0.0F) << c.name;
    }
}

TEST(WheelSlip, AxleWhoseWheelsDisagreeDoesNotLearn) {
    Drive drive;
    WheelSlipFrame frame = rolling_frame(30.0F);
    // The front right wheel turns as if its radius were 1 % larger, about 92.8 against 93.75
    // rad/s. That stops the front axle, while the rear learns on its own.
    frame.wheels[1].rotation_radps = 30.0F / (0.32F * 1.01F);
    drive.roll(40, frame);
    EXPECT_EQ(drive.state.front.learned_s, 0.0F);
    EXPECT_EQ(drive.state.rear_ready, 1);
}

TEST(WheelSlip, HistorySpacingDecidesWhetherThereIsAnAcceleration) {
    Drive close;
    close.roll(80, rolling_frame(30.0F), 0.05);  // the entry 0.1 s old gives the acceleration
    EXPECT_GT(close.state.front.learned_s, 0.0F);
    Drive sparse;
    sparse.roll(20, rolling_frame(30.0F), 0.5);  // nothing within 0.3 s
    EXPECT_EQ(sparse.state.front.learned_s, 0.0F);
}

TEST(WheelSlip, LearnedRadiusGivesSpinAndLock) {
    Drive drive;
    drive.roll(40, rolling_frame(30.0F));
    ASSERT_EQ(drive.state.front_ready, 1);

    // Half brake keeps the test frames from learning, so the radius stays as the free rolling left
    // it.
    WheelSlipFrame spinning = rolling_frame(30.0F, 0.32F, 0.34F, 0.0F, 0.5F);
    spinning.wheels[0].rotation_radps = 100.0F;
    const auto spin = drive.step(spinning);
    ASSERT_TRUE(spin.wheel_spin && spin.wheel_lock);
    // The wheel covers 100 * 0.32 = 32 m/s on a car doing 30, a spin of about 0.067. The other
    // three wheels read zero, so the result is the largest value over the wheels, not an average.
    EXPECT_NEAR(*spin.wheel_spin, 32.0 / 30.0 - 1.0, 1e-4);
    EXPECT_NEAR(*spin.wheel_lock, 0.0, 1e-4);

    WheelSlipFrame locking = rolling_frame(30.0F, 0.32F, 0.34F, 0.0F, 0.5F);
    locking.wheels[1].rotation_radps = 80.0F;
    const auto lock = drive.step(locking);
    ASSERT_TRUE(lock.wheel_lock);
    // 80 rad/s * 0.32 m is 25.6 m/s, which is about 0.147 short of the car's 30.
    EXPECT_NEAR(*lock.wheel_lock, 1.0 - 25.6 / 30.0, 1e-4);
}

TEST(WheelSlip, LearnedRadiusFollowsSlowlyAndIgnoresOutliers) {
    Drive drive;
    drive.roll(40, rolling_frame(30.0F));
    const float learned = drive.state.front.radius_m;
    drive.roll(1, rolling_frame(30.0F, 0.33F));  // 3 % away: ignored
    EXPECT_EQ(drive.state.front.radius_m, learned);
    drive.roll(1, rolling_frame(30.0F, 0.324F));  // followed with gain 0.1 / 60
    // The target is 0.004 m away, but one 0.1 s frame moves the radius by only about 0.0000067 m.
    // The tolerance is smaller than that step, so a radius that did not move would fail.
    EXPECT_NEAR(drive.state.front.radius_m, 0.32F + 0.004F * (0.1F / 60.0F), 1e-6F);
}

TEST(WheelSlip, StandstillReadsZeroBeforeAnyLearning) {
    Drive drive;
    WheelSlipFrame still = rolling_frame(0.0F);
    for (auto& wheel : still.wheels) wheel.rotation_radps = 0.0F;
    const auto readings = drive.step(still);
    // Comparing an optional with a number also requires it to hold a value, so an absent reading
    // would fail here.
    EXPECT_EQ(readings.wheel_lock, 0.0F);
    EXPECT_EQ(readings.wheel_spin, 0.0F);
    EXPECT_EQ(readings.slip_angle_difference, 0.0F);
}

TEST(WheelSlip, UnlearnedMovingCarHasNoLockOrSpin) {
    Drive drive;
    const auto readings = drive.step(rolling_frame(30.0F, 0.32F, 0.34F, 0.0F, 0.5F));
    EXPECT_FALSE(readings.wheel_lock);
    EXPECT_FALSE(readings.wheel_spin);
    // The slip angle comes from sideways and lengthwise speeds and needs no learned radius, so it
    // is present from the first frame.
    EXPECT_EQ(readings.slip_angle_difference, 0.0F);
}

TEST(WheelSlip, IncompleteRotationsGiveNoReadingsAndNoLearning) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        Drive drive;
        WheelSlipFrame frame = rolling_frame(30.0F);
        frame.wheels[3].rotation_radps = bad;
        drive.roll(40, frame);
        EXPECT_EQ(drive.step(frame), WheelSlipReadings{});
        // The bad rotation is on a rear wheel, yet the front axle does not learn either: the four
        // rotations count as one set.
        EXPECT_EQ(drive.state.front.learned_s, 0.0F);
    }
    Drive missing;
    WheelSlipFrame frame = rolling_frame(30.0F);
    frame.wheels[2].rotation_radps.reset();
    EXPECT_EQ(missing.step(frame), WheelSlipReadings{});
    EXPECT_EQ(missing.state.history_count, 1);  // the speed history still runs
}

TEST(WheelSlip, ClockThatDoesNotAdvanceEmptiesTheHistory) {
    Drive drive;
    drive.roll(5, rolling_frame(30.0F));
    EXPECT_EQ(drive.state.history_count, 5);
    drive.step(rolling_frame(30.0F), 0.0);
    // A repeated time stamp throws the five old entries away, and the frame itself becomes the new
    // first entry. Without this, an acceleration would be taken over a time step of zero.
    EXPECT_EQ(drive.state.history_count, 1);
    const float learned = drive.state.front.learned_s;
    drive.step(rolling_frame(30.0F), -1.0);
    // Going back 1 s empties the history again, so there is no acceleration and nothing is
    // learned.
    EXPECT_EQ(drive.state.front.learned_s, learned);
    drive.roll(30, rolling_frame(30.0F));
    // One entry plus 30 more would be 31, but old entries are dropped and 24 stay.
    EXPECT_EQ(drive.state.history_count, 24);
    EXPECT_GT(drive.state.front.learned_s, learned);  // resumes once the clock advances
}

TEST(WheelSlip, SlipAngleDifference) {
    Drive drive;
    WheelSlipFrame frame = rolling_frame(30.0F);
    frame.wheels[0].lateral_mps = 3.0F;  // front left slides
    frame.wheels[1].lateral_mps = 3.0F;
    frame.wheels[2].lateral_mps = -1.0F;
    frame.wheels[3].lateral_mps = -1.0F;
    const auto readings = drive.step(frame);
    ASSERT_TRUE(readings.slip_angle_difference);
    // 57.29578 turns radians into degrees. The front slides at about 5.71° and the rear at 1.91°,
    // a difference of 3.80°. The rear moves the opposite way, so the sizes are subtracted; signed
    // angles would give about 7.62°.
    const double front = std::atan(0.1) * 57.29578;
    const double rear = std::atan(1.0 / 30.0) * 57.29578;
    EXPECT_NEAR(*readings.slip_angle_difference, front - rear, 1e-4);

    // One missing sideways speed is enough to withhold the reading.
    frame.wheels[2].lateral_mps.reset();
    EXPECT_FALSE(drive.step(frame).slip_angle_difference);
    for (auto& wheel : frame.wheels) wheel.longitudinal_mps.reset();
    EXPECT_FALSE(drive.step(frame).slip_angle_difference);
}

TEST(WheelSlip, FramesWithoutWheelRecordsGiveAbsentReadings) {
    WheelSlipState state;
    live::LiveFrame iracing = live::new_iracing_frame();
    iracing.speed = live::ChannelCheck::valid_f32(30.0F);
    // This frame has a speed but no wheel data attached, so the readings equal a default result.
    EXPECT_EQ(step_wheel_slip(state, iracing, 10.0), WheelSlipReadings{});

    live::LiveFrame lmu = live::new_lmu_frame();
    auto detail = std::make_shared<live::lmu::FrameDetail>();
    for (auto& wheel : detail->player.wheels) {
        wheel.rotation = live::ChannelCheck::valid_f32(0.0F);
        wheel.lateral_speed = live::ChannelCheck::valid_f32(0.0F);
        wheel.longitudinal_speed = live::ChannelCheck::valid_f32(0.0F);
    }
    live::lmu::attach_detail(lmu, detail);
    lmu.speed = live::ChannelCheck::valid_f32(0.0F);
    // The same state serves both simulators, so the time goes on from 10.0 to 10.1 s. The standing
    // car gives zeros at once, without a learned radius.
    const auto readings = step_wheel_slip(state, lmu, 10.1);
    EXPECT_EQ(readings.wheel_lock, 0.0F);
    EXPECT_EQ(readings.slip_angle_difference, 0.0F);
}

}  // namespace
}  // namespace zv::kernel
