/*
 * Derives yaw rate and fuel use from recorded channels. Yaw rate has three sources, tried in a
 * fixed order: the speed difference between right and left wheels, the change of heading between
 * GPS positions, and lateral acceleration divided by speed. All three end in the same centred
 * moving average, with a wider window for the last. The wheel speeds are read from the file
 * beforehand by a function here, and the derivations themselves work on plain arrays sharing one
 * sample index.
 */
#include "lmu/internal/derived_channels.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "core/log_fmt.hpp"
#include "lmu/internal/channels.hpp"
#include "lmu/internal/table_rows.hpp"

namespace zv::lmu {

namespace {

// One width serves for both axles, since the wheel method averages front and rear before dividing
// by it.
constexpr double kTrackWidthM = 1.85;
constexpr double kMetresPerDegree = 111'320.0;
constexpr double kLeastGpsStepM = 0.000001;
// The GPS and lateral methods report zero at or below this speed, which is 18 km/h (5 times 3.6).
// It also keeps the lateral method from dividing by a speed near zero.
constexpr float kLeastYawSpeedMs = 5.0F;
constexpr std::size_t kWheelGpsWindow = 5;
constexpr std::size_t kLateralWindow = 11;
// Unlike the two windows above, which are full widths, this counts samples on one side: away from
// the ends, the fuel rate spans 200 steps.
constexpr std::size_t kFuelHalfWindow = 100;

bool fast_enough(double ground_speed_kmh) { return static_cast<float>(ground_speed_kmh / 3.6) > kLeastYawSpeedMs; }

std::vector<float> wheel_yaw_rate(const WheelSpeeds& w) {
    std::vector<float> yaw(w.size());
    for (std::size_t i = 0; i < yaw.size(); ++i) {
        // Columns 2 and 4 are taken as the right side, 1 and 3 as the left. A faster right side
        // turns the car anticlockwise, so the result is positive, the same sign as the GPS method.
        // Averages of 31.85 and 30 differ by 1.85, which gives a rate of 1.
        const double right = (w.value2[i] + w.value4[i]) / 2.0;
        const double left = (w.value1[i] + w.value3[i]) / 2.0;
        yaw[i] = static_cast<float>((right - left) / kTrackWidthM);
    }
    return centred_moving_average(yaw, kWheelGpsWindow);
}

// Heading measured from east towards north, so that an anticlockwise turn
// seen from above is a positive rate.
std::vector<float> gps_yaw_rate(std::span<const double> latitude, std::span<const double> longitude,
                                std::span<const double> ground_speed_kmh, std::size_t n, double dt) {
    // Too few points for a useful derivative; returning here also keeps the n - 2 index below from
    // wrapping round.
    if (n <= 2) return std::vector<float>(n, 0.0F);

    double latitude_sum = 0.0;
    for (double v : latitude) latitude_sum += v;
    // A degree of longitude shrinks with the cosine of latitude: at 60 degrees it covers half the
    // distance it does at the equator. One factor from the mean latitude serves the whole
    // recording. The division by n needs latitude to hold exactly n values, which the caller
    // checks.
    const double longitude_scale = std::cos(latitude_sum / static_cast<double>(n) * std::numbers::pi / 180.0);

    std::vector<double> heading(n, 0.0);
    double previous = 0.0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const double north = (latitude[i + 1] - latitude[i]) * kMetresPerDegree;
        const double east = (longitude[i + 1] - longitude[i]) * longitude_scale * kMetresPerDegree;
        // A car standing still keeps its heading rather than reading noise as a turn.
        if (std::sqrt(north * north + east * east) >= kLeastGpsStepM) previous = std::atan2(north, east);
        heading[i] = previous;
    }
    // The last position has no successor, so it repeats the heading before it.
    heading[n - 1] = heading[n - 2];

    // Every step is taken the short way round. The difference is folded into
    // [-π, π] however far the unwrapped heading has run from the raw one, so
    // that each completed turn of a circuit adds no spike.
    for (std::size_t i = 1; i < n; ++i) {
        // A heading of 3.10 followed by -3.10 differs by -6.20; the remainder turns that into
        // about +0.083, so the unwrapped heading carries on to about 3.183.
        const double step = std::remainder(heading[i] - heading[i - 1], 2.0 * std::numbers::pi);
        heading[i] = heading[i - 1] + step;
    }

    std::vector<float> yaw(n, 0.0F);
    for (std::size_t i = 0; i < n; ++i) {
        // Slow samples stay at zero but still take part in the smoothing, so they pull down the
        // values of their neighbours.
        if (!fast_enough(ground_speed_kmh[i])) continue;
        double rate = 0.0;
        if (i == 0) {
            rate = (heading[1] - heading[0]) / dt;
        } else if (i == n - 1) {
            rate = (heading[n - 1] - heading[n - 2]) / dt;
        } else {
            // Inside the recording the rate is taken across both neighbours, two steps apart,
            // hence 2 dt; the two ends have one neighbour and use a single step.
            rate = (heading[i + 1] - heading[i - 1]) / (2.0 * dt);
        }
        yaw[i] = static_cast<float>(rate);
    }
    return centred_moving_average(yaw, kWheelGpsWindow);
}

std::vector<float> lateral_yaw_rate(std::span<const double> ground_speed_kmh, std::span<const double> lateral_g,
                                    std::size_t n) {
    std::vector<float> yaw(n, 0.0F);
    for (std::size_t i = 0; i < n; ++i) {
        const auto v = static_cast<float>(ground_speed_kmh[i] / 3.6);
        // On a steady curve lateral acceleration equals speed times yaw rate, so the rate is one
        // divided by the other. With gravity near 9.81, 1 g at 40 m/s gives about 0.245 rad/s.
        if (v > kLeastYawSpeedMs) yaw[i] = static_cast<float>(lateral_g[i] * kGravity / static_cast<double>(v));
    }
    return centred_moving_average(yaw, kLateralWindow);
}

}  // namespace

std::expected<WheelSpeeds, LmuParseError> read_lmu_wheel_speeds(engine::Connection& connection,
                                                                std::size_t expected_rows) {
    constexpr std::string_view channel = "Wheel Speed";
    WheelSpeeds speeds;
    std::vector<double>* columns[] = {&speeds.value1, &speeds.value2, &speeds.value3, &speeds.value4};
    for (std::vector<double>* column : columns) column->reserve(expected_rows);
    using engine::ValueKind;
    auto read = read_rows(
        connection, channel,
        "SELECT value1, value2, value3, value4 FROM " + channel_table(channel),
        {ValueKind::real, ValueKind::real, ValueKind::real, ValueKind::real},
        [&](const engine::Chunk& chunk, std::size_t i, std::size_t) -> std::expected<void, LmuParseError> {
            for (std::size_t c = 0; c < 4; ++c) {
                // A null cell becomes 0 instead of being left out, so that the four columns stay
                // the same length and row i means the same moment in each.
                double value = 0.0;
                if (!chunk.is_null(c, i)) {
                    auto v = chunk.real(c, i);
                    if (!v) return std::unexpected(engine_failure(channel, v.error()));
                    value = *v;
                }
                columns[c]->push_back(value);
            }
            return {};
        });
    if (!read) return std::unexpected(std::move(read.error()));
    return speeds;
}

std::vector<float> centred_moving_average(std::span<const float> values, std::size_t window) {
    const std::size_t n = values.size();
    // Input no longer than the window is returned unsmoothed.
    if (n <= window) return {values.begin(), values.end()};
    const std::size_t half = window / 2;
    std::vector<float> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        // At the ends the window is cut short and the sum divided by the values really used: with
        // a window of 5, the first output averages three values, the second four and the third
        // five. An even window would take in one extra value, since half is added on both sides.
        const std::size_t from = j > half ? j - half : 0;
        const std::size_t to = std::min(n, j + half + 1);
        float sum = 0.0F;
        for (std::size_t k = from; k < to; ++k) sum += values[k];
        out[j] = sum / static_cast<float>(to - from);
    }
    return out;
}

std::vector<float> derive_lmu_yaw_rate(const WheelSpeeds* wheels, std::optional<std::span<const double>> latitude,
                                       std::optional<std::span<const double>> longitude,
                                       std::span<const double> ground_speed_kmh, std::span<const double> lateral_g,
                                       std::size_t n, double dt) {
    static const auto logger = core::log::target("lmu::parser");
    // Wheel speeds are used only if they match the sample count; otherwise the choice moves on to
    // GPS without a message about the wheels.
    if (wheels != nullptr && wheels->size() == n) {
        logger->info("LMU: computing yaw_rate from Wheel Speed differential (100Hz native)");
        return wheel_yaw_rate(*wheels);
    }
    if (latitude && longitude) {
        if (latitude->size() == n && longitude->size() == n && ground_speed_kmh.size() >= n) {
            logger->info("LMU: computing yaw_rate from GPS heading derivative (100Hz)");
            return gps_yaw_rate(*latitude, *longitude, ground_speed_kmh, n, dt);
        }
        logger->warn("LMU: GPS length mismatch, falling back to a_lat/v for yaw_rate");
    } else {
        logger->warn("LMU: no Wheel Speed or GPS, falling back to a_lat/v for yaw_rate");
    }
    // The result is as long as the shortest input, so it can hold fewer than n values.
    return lateral_yaw_rate(ground_speed_kmh, lateral_g, std::min({n, ground_speed_kmh.size(), lateral_g.size()}));
}

std::vector<float> derive_fuel_use_rate(std::span<const double> fuel_level, std::span<const double> master_clock) {
    const std::size_t n = std::min(fuel_level.size(), master_clock.size());
    std::vector<float> rate(n, 0.0F);
    for (std::size_t j = 0; j < n; ++j) {
        // The window is clipped at both ends, so the first sample looks only ahead and the last
        // only back. Taking the level over a long span evens out small steps in the reading.
        const std::size_t lo = j > kFuelHalfWindow ? j - kFuelHalfWindow : 0;
        const std::size_t hi = std::min(n - 1, j + kFuelHalfWindow);
        const double span = master_clock[hi] - master_clock[lo];
        const double drop = fuel_level[lo] - fuel_level[hi];
        // The factor 3600 turns a drop per second into one per hour: 50.0 down to 49.9 over 2 s
        // gives 180. A rising level, as when refuelling, gives 0, and so does a span of no length.
        if (span > 0.0 && drop > 0.0) rate[j] = static_cast<float>(drop / span * 3600.0);
    }
    return rate;
}

}  // namespace zv::lmu
