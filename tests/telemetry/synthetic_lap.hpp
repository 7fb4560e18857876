#pragma once

// Builds lap sample sequences for the lap-algorithm tests and benchmarks:
// straights, braking and corners at a fixed sample rate. Time advances by one
// sample period per sample; the lap position advances by the distance covered
// and wraps at the start/finish line.

#include <cmath>
#include <cstddef>
#include <vector>

#include "telemetry/lap_sample.hpp"

namespace zv::telemetry::testing {

class SyntheticLap {
public:
    explicit SyntheticLap(double rate = 60.0, double track_m = 4000.0, double start_time = 0.0, double start_pct = 0.0)
        : rate_(rate), track_m_(track_m), time_(start_time), pct_(start_pct) {
        base_.gear = 4;
        base_.on_track = true;
        base_.fuel_level = 40.0F;
    }

    // `seconds` of samples; `shape(sample, u)` fills a sample from the defaults
    // of the lap, with u running from 0 to just below 1 through the segment.
    template <class Shape>
    SyntheticLap& segment(double seconds, Shape shape) {
        const auto n = static_cast<std::size_t>(std::llround(seconds * rate_));
        for (std::size_t i = 0; i < n; ++i) {
            LapSample s = base_;
            s.session_time = time_;
            s.lap_dist_pct = static_cast<float>(pct_);
            shape(s, static_cast<double>(i) / static_cast<double>(n));
            samples.push_back(s);
            time_ += 1.0 / rate_;
            pct_ += s.speed / rate_ / track_m_;
            if (pct_ >= 1.0) pct_ -= 1.0;
        }
        return *this;
    }

    // Full throttle, wheel straight.
    SyntheticLap& straight(double seconds, float speed) {
        return segment(seconds, [&](LapSample& s, double) {
            s.speed = speed;
            s.throttle = 1.0F;
            s.long_accel = 1.5F;
        });
    }

    // Brake held at `brake` with speed falling linearly from `from` to `to`,
    // the last fifth trailed off to a quarter of the pressure.
    SyntheticLap& braking(double seconds, float from, float to, float brake) {
        const auto decel = static_cast<float>((from - to) / seconds);
        return segment(seconds, [&](LapSample& s, double u) {
            s.speed = static_cast<float>(from + (to - from) * u);
            s.brake = u < 0.8 ? brake : brake * 0.25F;
            s.long_accel = -decel;
            s.gear = u < 0.5 ? 4 : 3;
        });
    }

    // Steady cornering at `speed` with the wheel at `steering` (positive right).
    SyntheticLap& corner(double seconds, float speed, float steering) {
        return segment(seconds, [&](LapSample& s, double) {
            s.speed = speed;
            s.throttle = 0.3F;
            s.steering_angle = steering;
            s.yaw_rate = steering * 1.5F;
            s.lat_accel = speed * s.yaw_rate;
            s.gear = 3;
        });
    }

    // A lap of three braked corners and one flat-out kink: 84.3 s, 5.09 km of a
    // 5.1 km track, so the last sample lies just short of the line.
    static std::vector<LapSample> typical(double rate = 60.0, double start_time = 0.0) {
        SyntheticLap lap(rate, 5100.0, start_time);
        lap.straight(12.0, 70.0F).braking(2.5, 70.0F, 30.0F, 0.9F).corner(4.0, 30.0F, 0.35F);
        lap.straight(14.0, 65.0F).braking(1.8, 65.0F, 40.0F, 0.7F).corner(3.0, 40.0F, -0.3F);
        lap.straight(10.0, 62.0F).corner(2.0, 62.0F, 0.12F);
        lap.straight(12.0, 72.0F).braking(3.0, 72.0F, 22.0F, 1.0F).corner(5.0, 22.0F, -0.45F);
        lap.straight(15.0, 68.0F);
        return std::move(lap.samples);
    }

    std::vector<LapSample> samples;

private:
    double rate_;
    double track_m_;
    double time_;
    double pct_;
    LapSample base_;
};

}  // namespace zv::telemetry::testing
