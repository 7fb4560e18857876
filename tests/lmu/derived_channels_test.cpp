#include "lmu/internal/derived_channels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "lmu/internal/parser.hpp"
#include "lmu_files.hpp"

namespace zv::lmu {
namespace {

using testing::describe;
using testing::read_lmu;
using testing::TempFolder;
using testing::write_or_fail;

constexpr double kDt = 0.01;
constexpr double kMetresPerDegree = 111'320.0;

TEST(LmuMovingAverage, WindowShrinksAtBothEndsAndShortInputIsKept) {
    struct Case {
        std::vector<float> in;
        std::size_t window;
        std::vector<float> out;
    };
    const Case cases[] = {
        {{1, 2, 3, 4, 5}, 5, {1, 2, 3, 4, 5}},                  // no longer than the window: unchanged
        {{0, 3, 6, 9, 12, 15}, 5, {3, 4.5F, 6, 9, 10.5F, 12}},  // 0..2, 0..3, 0..4, 1..5, 2..5, 3..5
        {{2, 4, 6}, 1, {2, 4, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(centred_moving_average(c.in, c.window), c.out) << "window " << c.window;
    }
}

// A car driving round a circle of `radius` metres anticlockwise (seen from
// above) at `kmh`, `turns` times, starting heading north from the eastmost point.
struct Circle {
    std::vector<double> latitude;
    std::vector<double> longitude;
    std::vector<double> speed_kmh;
};

Circle circle(double radius, double kmh, double turns) {
    const double speed = kmh / 3.6;
    const double omega = speed / radius;
    const auto n = static_cast<std::size_t>(turns * 2.0 * std::numbers::pi / omega / kDt);
    Circle c;
    // On the equator a degree of longitude is as long as one of latitude.
    for (std::size_t i = 0; i < n; ++i) {
        const double angle = omega * static_cast<double>(i) * kDt;
        c.latitude.push_back(radius * std::sin(angle) / kMetresPerDegree);
        c.longitude.push_back(radius * std::cos(angle) / kMetresPerDegree);
        c.speed_kmh.push_back(kmh);
    }
    return c;
}

TEST(LmuYawRate, GpsHeadingGivesTheTurnRateOverSeveralLaps) {
    // 20 m/s on a 100 m radius: 0.2 rad/s. The heading passes ±180° once a
    // turn; neither that nor the completed turns may show as a spike.
    const Circle c = circle(100.0, 72.0, 3.2);
    const std::vector<double> no_lateral(c.speed_kmh.size(), 0.0);
    const auto yaw = derive_lmu_yaw_rate(nullptr, c.latitude, c.longitude, c.speed_kmh, no_lateral,
                                         c.speed_kmh.size(), kDt);
    ASSERT_EQ(yaw.size(), c.speed_kmh.size());
    // The ends see a shortened window and a repeated last heading.
    for (std::size_t i = 3; i + 5 < yaw.size(); ++i) {
        ASSERT_NEAR(yaw[i], 0.2F, 0.002F) << "sample " << i;
    }
}

TEST(LmuYawRate, GpsStandingStillOrSlowGivesNoRate) {
    // Three identical fixes in a straight run east keep the heading; a slow
    // car (18 km/h is not above 5 m/s) turning hard still reads 0.
    std::vector<double> lat(10, 0.0);
    std::vector<double> lon;
    for (double x : {0.0, 1.0, 2.0, 3.0, 3.0, 3.0, 4.0, 5.0, 6.0, 7.0}) lon.push_back(x * 0.2 / kMetresPerDegree);
    const std::vector<double> fast(10, 72.0);
    const std::vector<double> lateral(10, 1.0);
    for (float v : derive_lmu_yaw_rate(nullptr, lat, lon, fast, lateral, 10, kDt)) EXPECT_EQ(v, 0.0F);

    const Circle c = circle(10.0, 18.0, 0.5);
    for (float v : derive_lmu_yaw_rate(nullptr, c.latitude, c.longitude, c.speed_kmh,
                                       std::vector<double>(c.speed_kmh.size(), 1.0), c.speed_kmh.size(), kDt)) {
        EXPECT_EQ(v, 0.0F);
    }
    // Two samples or fewer: zeros, nothing to differentiate.
    EXPECT_EQ(derive_lmu_yaw_rate(nullptr, std::vector<double>{0.0, 1e-4}, std::vector<double>{0.0, 0.0},
                                  std::vector<double>{72.0, 72.0}, std::vector<double>{1.0, 1.0}, 2, kDt),
              (std::vector<float>{0.0F, 0.0F}));
}

TEST(LmuYawRate, MethodChoice) {
    const std::size_t n = 20;
    const Circle c = circle(100.0, 72.0, 0.1);
    ASSERT_GE(c.latitude.size(), n);
    const std::vector<double> lat(c.latitude.begin(), c.latitude.begin() + n);
    const std::vector<double> lon(c.longitude.begin(), c.longitude.begin() + n);
    const std::vector<double> speed(n, 36.0);  // 10 m/s
    const std::vector<double> lateral(n, 0.5);
    const float from_lateral = static_cast<float>(0.5 * 9.81 / 10.0);

    WheelSpeeds wheels;
    wheels.value1.assign(n, 30.0);
    wheels.value3.assign(n, 30.0);
    wheels.value2.assign(n, 30.37);
    wheels.value4.assign(n, 30.37);
    const float from_wheels = static_cast<float>(0.37 / 1.85);

    // Wheel speeds win even with GPS present.
    for (float v : derive_lmu_yaw_rate(&wheels, lat, lon, speed, lateral, n, kDt)) EXPECT_FLOAT_EQ(v, from_wheels);
    // Wheel speeds without one row per tick are not used: the GPS heading is.
    WheelSpeeds short_wheels = wheels;
    for (auto* column : {&short_wheels.value1, &short_wheels.value2, &short_wheels.value3, &short_wheels.value4}) {
        column->pop_back();
    }
    // The fixes move at 20 m/s round the 100 m circle; the speed channel only gates.
    const auto gps = derive_lmu_yaw_rate(&short_wheels, lat, lon, speed, lateral, n, kDt);
    EXPECT_NEAR(gps[n / 2], 0.2F, 0.002F);
    // Without GPS, or with GPS of the wrong length: lateral acceleration over speed.
    const std::vector<double> short_lat(lat.begin(), lat.end() - 1);
    for (const auto& yaw : {derive_lmu_yaw_rate(nullptr, std::nullopt, std::nullopt, speed, lateral, n, kDt),
                            derive_lmu_yaw_rate(nullptr, lat, std::nullopt, speed, lateral, n, kDt),
                            derive_lmu_yaw_rate(nullptr, short_lat, lon, speed, lateral, n, kDt)}) {
        ASSERT_EQ(yaw.size(), n);
        for (float v : yaw) EXPECT_FLOAT_EQ(v, from_lateral);
    }
    // The lateral method reads nothing at or below 5 m/s, and smooths over 11 samples.
    std::vector<double> mixed(n, 18.0);
    mixed[10] = 36.0;
    const auto smoothed = derive_lmu_yaw_rate(nullptr, std::nullopt, std::nullopt, mixed, lateral, n, kDt);
    EXPECT_FLOAT_EQ(smoothed[10], from_lateral / 11.0F);
    EXPECT_FLOAT_EQ(smoothed[4], 0.0F);
    EXPECT_FLOAT_EQ(smoothed[5], from_lateral / 11.0F);
}

TEST(LmuFuelRate, FallOverTheWindowPerHourNeverNegative) {
    const std::size_t n = 500;
    std::vector<double> clock;
    std::vector<double> burning;
    for (std::size_t i = 0; i < n; ++i) {
        clock.push_back(100.0 + static_cast<double>(i) * kDt);
        burning.push_back(80.0 - 0.03 * static_cast<double>(i) * kDt);  // 108 per hour
    }
    const auto rate = derive_fuel_use_rate(burning, clock);
    ASSERT_EQ(rate.size(), n);
    for (std::size_t i : {std::size_t{0}, std::size_t{50}, std::size_t{250}, n - 1}) {
        EXPECT_NEAR(rate[i], 108.0F, 0.01F) << "sample " << i;
    }

    std::vector<double> refuelled = burning;
    for (std::size_t i = 250; i < n; ++i) refuelled[i] += 30.0;
    const auto after_refuel = derive_fuel_use_rate(refuelled, clock);
    EXPECT_EQ(after_refuel[250], 0.0F);  // the window ends with more fuel than it began with
    EXPECT_NEAR(after_refuel[100], 108.0F, 0.01F);
    EXPECT_NEAR(after_refuel[400], 108.0F, 0.01F);

    const std::vector<double> standing(n, 50.0);
    for (float v : derive_fuel_use_rate(standing, clock)) EXPECT_EQ(v, 0.0F);
    EXPECT_EQ(derive_fuel_use_rate(std::vector<double>{50.0}, std::vector<double>{1.0}), std::vector<float>{0.0F});
}

// The reader fills both channels into every sample, by whichever yaw method
// the file's channels allow.
TEST(LmuDerivedChannels, ReaderFillsYawRateAndFuelUse) {
    TempFolder folder;
    auto plan = test::timed_laps(2, 20.0);
    plan.track_length_m = 1'500.0;
    plan.lead_in_seconds = 1.0;
    plan.tail_seconds = 1.0;
    enum class Method { wheels, gps, lateral };
    for (const Method method : {Method::wheels, Method::gps, Method::lateral}) {
        auto file = test::make_lmu_session(plan);
        if (method == Method::wheels) {
            // The right-hand pair 0.37 m/s faster: 0.2 rad/s to the left.
            for (auto& row : *file.wheel_speed) row = {30.0, 30.37, 30.0, 30.37};
        } else {
            file.wheel_speed.reset();
        }
        if (method == Method::lateral) {
            file.values.erase("GPS Latitude");
            file.values.erase("GPS Longitude");
        }
        const auto name = std::to_string(static_cast<int>(method));
        const auto parsed = read_lmu(write_or_fail(folder / (name + ".duckdb"), file));
        ASSERT_TRUE(parsed) << describe(parsed.error());
        const auto& lap = parsed->laps.samples.at(1);
        ASSERT_GT(lap.size(), 1'000U);
        const auto& middle = lap[lap.size() / 2];
        // The generated fuel falls 0.03 per second.
        EXPECT_NEAR(middle.fuel_use_per_hour, 108.0F, 0.1F) << name;
        switch (method) {
            case Method::wheels:
                for (const auto& s : lap) ASSERT_FLOAT_EQ(s.yaw_rate, 0.2F);
                break;
            case Method::gps: {
                // The generated position runs once round a loop clockwise each lap of 20 s.
                double sum = 0.0;
                for (const auto& s : lap) sum += s.yaw_rate;
                EXPECT_NEAR(sum / static_cast<double>(lap.size()), -2.0 * std::numbers::pi / 20.0, 0.01);
                break;
            }
            case Method::lateral:
                EXPECT_NEAR(middle.yaw_rate, middle.lat_accel / middle.speed, 0.01 * std::fabs(middle.yaw_rate));
                break;
        }
    }
}

}  // namespace
}  // namespace zv::lmu
