// Impact detection over consecutive frames of the player's accelerations.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <vector>

#include "live/iracing/impact.hpp"
#include "support/log_capture.hpp"

namespace zv::live::iracing {
namespace {

constexpr std::uint8_t kOnTrack = 4;
constexpr std::uint8_t kPitStall = 2;
constexpr std::uint8_t kNotInWorld = 0;

// The channel value in m/s² whose reading in g is at least `g` in magnitude
// (f32 cannot hold most multiples of g exactly, and a threshold test needs the
// side it means).
ChannelCheck accel(double g) {
    auto ms2 = static_cast<float>(g * kStandardGravity);
    const float away = g < 0 ? -1000.0F : 1000.0F;
    while (std::abs(static_cast<double>(ms2) / kStandardGravity) < std::abs(g)) ms2 = std::nextafter(ms2, away);
    return ChannelCheck::valid_f32(ms2);
}

const ChannelCheck kOutOfRange = ChannelCheck::invalid_f32(ChannelIssue::out_of_range, 250.0F);

struct Frame {
    double t;
    double long_g = 0.0;
    double lat_g = 0.0;
    std::optional<std::uint8_t> surface = kOnTrack;
};

ImpactReading step(ImpactState& s, const Frame& f) {
    return step_impact(s, ChannelCheck::valid_f32(static_cast<float>(f.t)), f.t, accel(f.long_g), accel(f.lat_g),
                       f.surface);
}

std::uint32_t count_after(const std::vector<Frame>& frames) {
    ImpactState s;
    ImpactReading last;
    for (const Frame& f : frames) last = step(s, f);
    EXPECT_TRUE(last.is_valid());
    return last.u32();
}

TEST(IracingImpact, StepThresholdsByTimeBetweenFrames) {
    struct Case {
        double dt;
        double long_g;
        double lat_g;
        std::uint32_t count;
    };
    const Case cases[] = {
        {1.0 / 60, 4.5, 0.0, 1},  {1.0 / 60, 4.49, 0.0, 0}, {0.025, -4.5, 0.0, 1},
        {1.0 / 60, 3.2, 3.2, 1},  // Euclidean: 4.53 g
        {1.0 / 60, 3.1, 3.2, 0},  // 4.46 g
        {0.04, 5.4, 0.0, 1},      {0.04, 5.39, 0.0, 0},     {0.04, 4.6, 0.0, 0},
        {0.06, 0.0, 5.4, 1},      {0.07, 50.0, 0.0, 0},     {0.0, 50.0, 0.0, 0},
    };
    for (const Case& c : cases) {
        // From session time 0 the window edges 0.025 and 0.06 are exact.
        EXPECT_EQ(count_after({{0.0}, {c.dt, c.long_g, c.lat_g}}), c.count)
            << c.dt << " s, " << c.long_g << " g, " << c.lat_g << " g";
    }
}

// Steps a few f32 steps either side of each threshold, along one axis and on
// the diagonal: counted exactly when `hypot` of the step in g reaches the
// threshold, as it was decided before the sum of squares ruled out most steps.
TEST(IracingImpact, StepsAtTheThresholdAreDecidedAsHypotDecidesThem) {
    struct Window {
        double dt;
        double threshold;
    };
    const Window windows[] = {{1.0 / 60, 4.5}, {0.04, 5.3999999999999995}};
    for (const Window& w : windows) {
        for (const double share : {1.0, 1.0 / std::sqrt(2.0)}) {
            const auto base = static_cast<float>(w.threshold * share * kStandardGravity);
            float value = base;
            for (int i = 0; i < 4; ++i) value = std::nextafter(value, 0.0F);
            int counted = 0;
            for (int i = 0; i < 9; ++i, value = std::nextafter(value, 1000.0F)) {
                const float lat = share == 1.0 ? 0.0F : value;
                const double long_g = static_cast<double>(value) / kStandardGravity;
                const double lat_g = static_cast<double>(lat) / kStandardGravity;
                const std::uint32_t expected = std::hypot(long_g, lat_g) >= w.threshold ? 1 : 0;
                ImpactState s;
                const ChannelCheck still = ChannelCheck::valid_f32(0.0F);
                step_impact(s, ChannelCheck::valid_f32(0.0F), 0.0, still, still, kOnTrack);
                const ImpactReading r = step_impact(s, ChannelCheck::valid_f32(static_cast<float>(w.dt)), w.dt,
                                                    ChannelCheck::valid_f32(value), ChannelCheck::valid_f32(lat),
                                                    kOnTrack);
                ASSERT_TRUE(r.is_valid());
                EXPECT_EQ(r.u32(), expected) << w.dt << " s, " << value << " and " << lat << " m/s²";
                counted += static_cast<int>(expected);
            }
            // The steps lie on both sides of the threshold.
            EXPECT_GT(counted, 0);
            EXPECT_LT(counted, 9);
        }
    }
}

TEST(IracingImpact, QuietTimeAfterAnImpactAndAClockThatGoesBack) {
    // Times are binary fractions so that "0.5 s after" is exact.
    const double t0 = 1.015625;
    EXPECT_EQ(count_after({{1.0}, {t0, 5}, {1.3}, {1.3 + 0.015625, 5}}), 1U);
    EXPECT_EQ(count_after({{1.0}, {t0, 5}, {1.5}, {t0 + 0.5, 5}}), 2U);
    // A replay jump backwards clears the quiet time.
    EXPECT_EQ(count_after({{1.0}, {t0, 5}, {0.5}, {0.515625, 5}}), 2U);
}

TEST(IracingImpact, BeyondTheChannelCountsOnceAndStartsNoStep) {
    test::LogCapture capture;
    ImpactState s;
    const auto time = [](double t) { return ChannelCheck::valid_f32(static_cast<float>(t)); };
    step(s, {2.0});
    EXPECT_EQ(step_impact(s, time(2.015625), 2.015625, accel(0), kOutOfRange, kOnTrack).u32(), 1U);
    EXPECT_TRUE(capture.contains("[live] iRacing impact counted"));
    EXPECT_TRUE(capture.contains("step_g=-1 beyond_channel=true"));
    EXPECT_TRUE(capture.contains("zarnel_divuved::live::iracing::impact"));
    // The next frame pairs with a sample beyond the channel: nothing is measured.
    EXPECT_EQ(step(s, {2.6, 0, 40}).u32(), 1U);
    EXPECT_EQ(step(s, {2.615625, 0, 0}).u32(), 2U);  // a regular pair again
}

TEST(IracingImpact, PitStallAndUnusableInputsRestartThePairing) {
    // In the pit stall and outside the world the count stays and no pair spans the stop.
    for (std::uint8_t off : {kPitStall, kNotInWorld}) {
        ImpactState s;
        step(s, {1.0});
        step(s, {1.015625, 5});
        EXPECT_EQ(step(s, {1.6, 0, 0, off}).u32(), 1U);
        EXPECT_EQ(step(s, {1.615625, 5}).u32(), 1U);  // only starts a pair
        EXPECT_EQ(step(s, {1.63125, 0}).u32(), 2U);
    }
    // An unreadable surface does not suspend detection.
    EXPECT_EQ(count_after({{1.0, 0, 0, std::nullopt}, {1.015625, 5, 0, std::nullopt}}), 1U);

    struct Case {
        ChannelCheck time_check;
        double time;
        ChannelCheck long_accel;
        ChannelCheck lat_accel;
        ChannelIssue issue;
    };
    const ChannelCheck t = ChannelCheck::valid_f32(1.1F);
    const Case unusable[] = {
        {ChannelCheck::invalid(ChannelIssue::not_published), 1.1, accel(5), accel(0), ChannelIssue::not_published},
        {t, std::numeric_limits<double>::quiet_NaN(), accel(5), accel(0), ChannelIssue::non_finite},
        {t, 1.1, ChannelCheck::invalid(ChannelIssue::wrong_type), accel(0), ChannelIssue::wrong_type},
        {t, 1.1, accel(5), ChannelCheck::invalid(ChannelIssue::unreadable), ChannelIssue::unreadable},
        {t, 1.1, ChannelCheck::invalid(ChannelIssue::non_finite), ChannelCheck::invalid(ChannelIssue::unreadable),
         ChannelIssue::non_finite},
    };
    for (const Case& c : unusable) {
        ImpactState s;
        step(s, {1.09});
        const ImpactReading r = step_impact(s, c.time_check, c.time, c.long_accel, c.lat_accel, kOnTrack);
        EXPECT_FALSE(r.is_usable());
        EXPECT_EQ(r.issue(), c.issue);
        EXPECT_EQ(step(s, {1.11, 5}).u32(), 0U);  // the pairing starts again
    }
}

TEST(IracingImpact, CountSaturates) {
    ImpactState s;
    s.count = std::numeric_limits<std::uint32_t>::max();
    step(s, {1.0});
    EXPECT_EQ(step(s, {1.015625, 5}).u32(), std::numeric_limits<std::uint32_t>::max());
}

}  // namespace
}  // namespace zv::live::iracing
