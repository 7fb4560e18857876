/*
 * Finds the stretches of a lap where the brake is on and measures each as one braking zone.
 * find_brake_runs picks the sample ranges, and detect_braking_zones cuts each range out of the lap
 * and passes it to measure_zone, which sees nothing outside its own run. There a few passes find
 * the peaks, the split between initial and trail braking and the rotation point, and a last loop
 * gathers sums and counts. Fields without a matching sample keep their zero or stay absent.
 */
#include "telemetry/braking_zones.hpp"

#include <cmath>
#include <cstdint>
#include <optional>

namespace zv::telemetry {

namespace {

using namespace lap_math;

// Brake must be above this to count as on; a sample at exactly 0.05 does not.
constexpr float kBrakeOn = 0.05F;
// Reached at exactly 0.3, unlike the other levels here, which are compared strictly.
constexpr float kInitialBrake = 0.3F;
constexpr float kOverlapThrottle = 0.1F;
// Applies to both pedals. Overlap needs throttle above 0.1 and coasting needs it below, so no
// sample counts as both.
constexpr float kCoastLevel = 0.1F;

float mean_brake(std::span<const LapSample> part) {
    return static_cast<float>(mean_of(part, [](const LapSample& s) { return double{s.brake}; }));
}

// The rotation point: the strongest yaw from the first sample that yaws at
// least 0.05 rad/s on (later of equals); without any, the first slowest sample.
std::size_t rotation_point(std::span<const LapSample> run) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const float yaw = std::fabs(run[i].yaw_rate);
        // Written as a negated comparison so that a yaw rate that is not a number is skipped too.
        if (!(yaw >= kRotationYawRate)) continue;
        if (!best || yaw >= std::fabs(run[*best].yaw_rate)) best = i;
    }
    if (best) return *best;
    std::size_t slowest = 0;
    for (std::size_t i = 1; i < run.size(); ++i) {
        if (beats_min(run[i].speed, run[slowest].speed)) slowest = i;
    }
    return slowest;
}

// Time step of sample i within the run: forward for the first sample, backward
// for every other; steps that go back in time (or are not numbers) count as 0.
double time_step(std::span<const LapSample> run, std::size_t i) {
    // A run of one sample has no neighbour and keeps step 0. The first interval serves both of its
    // samples: at times 0.0, 0.1 and 0.2 the three steps add up to 0.3, though the run lasts 0.2.
    double step = 0.0;
    if (i == 0) {
        if (run.size() > 1) step = run[1].session_time - run[0].session_time;
    } else {
        step = run[i].session_time - run[i - 1].session_time;
    }
    return step > 0.0 ? step : 0.0;
}

// Needs at least one sample, since it takes the front and back at once. Positions are subtracted
// as they stand, so lengths come out as plain differences of lap fractions.
BrakingZone measure_zone(std::span<const LapSample> run, std::uint32_t number) {
    const LapSample& first = run.front();
    const LapSample& last = run.back();
    const auto n = static_cast<double>(run.size());

    BrakingZone z;
    z.zone_number = number;
    z.start_dist_pct = first.lap_dist_pct;
    z.end_dist_pct = last.lap_dist_pct;
    z.entry_speed = first.speed;
    z.exit_speed = last.speed;
    z.duration = static_cast<float>(last.session_time - first.session_time);

    std::size_t peak = 0;
    std::size_t slowest = 0;
    for (std::size_t i = 1; i < run.size(); ++i) {
        if (beats_max(run[i].brake, run[peak].brake, true)) peak = i;
        if (beats_min(run[i].speed, run[slowest].speed)) slowest = i;
    }
    z.max_brake = run[peak].brake;
    z.peak_brake_dist_pct = run[peak].lap_dist_pct;
    z.min_speed = run[slowest].speed;

    // Initial braking runs up to the last sample still at 0.3 or more; what
    // follows is the trail into the corner.
    std::optional<std::size_t> split;
    // Searches from the end, so a dip below 0.3 does not end initial braking. Brakes of 0.6, 0.2,
    // 0.4 and 0.1 split at index 2: the initial mean is 0.4 and the trail mean 0.1.
    for (std::size_t i = run.size(); i-- > 0;) {
        if (run[i].brake >= kInitialBrake) {
            split = i;
            break;
        }
    }
    if (split) {
        const float split_dist = run[*split].lap_dist_pct;
        // If the split is the last sample nothing is left to average, so both trail values are set
        // to 0.
        const bool has_trail = *split + 1 < run.size();
        z.initial_brake_dist_pct = split_dist - z.start_dist_pct;
        z.trail_brake_dist_pct = has_trail ? z.end_dist_pct - split_dist : 0.0F;
        z.avg_initial_brake = mean_brake(run.first(*split + 1));
        z.avg_trail_brake = has_trail ? mean_brake(run.subspan(*split + 1)) : 0.0F;
    } else {
        // The brake never reached 0.3: the whole run counts as trail, and the initial fields keep
        // their 0.
        z.trail_brake_dist_pct = z.end_dist_pct - z.start_dist_pct;
        z.avg_trail_brake = mean_brake(run);
    }

    const LapSample& mrp = run[rotation_point(run)];
    z.mrp_dist_pct = mrp.lap_dist_pct;
    // The yaw is stored without its direction, while the steering angle below keeps its sign.
    z.mrp_yaw_rate = std::fabs(mrp.yaw_rate);
    z.mrp_speed = mrp.speed;
    z.mrp_brake = mrp.brake;
    z.mrp_throttle = mrp.throttle;
    z.steering_at_mrp = mrp.steering_angle;

    double decel_sum = 0.0;
    std::size_t decel_count = 0;
    float decel_peak = 0.0F;
    float peak_lat = 0.0F;
    float peak_long = 0.0F;
    float peak_steer = 0.0F;
    std::size_t abs_count = 0;
    std::size_t tc_count = 0;
    std::size_t gear_changes = 0;
    float application_rate = 0.0F;
    std::size_t overlap_count = 0;
    std::size_t coast_count = 0;
    double overlap_seconds = 0.0;
    double coast_seconds = 0.0;

    for (std::size_t i = 0; i < run.size(); ++i) {
        const LapSample& s = run[i];
        // Just slowing samples enter the average. Accelerations of -4, 2 and -8 give a mean of 6
        // and a peak of 8; the 2 is left out of sum and count.
        if (s.long_accel < 0.0F) {
            const float decel = -s.long_accel;
            decel_sum += decel;
            ++decel_count;
            if (decel_count == 1 || decel > decel_peak) decel_peak = decel;
        }
        peak_lat = std::max(peak_lat, static_cast<float>(std::fabs(s.lat_accel) / kGravity));
        // Dividing by negative gravity makes braking positive. As the peak starts at 0, forward
        // acceleration never raises it.
        peak_long = std::max(peak_long, static_cast<float>(s.long_accel / -kGravity));
        peak_steer = std::max(peak_steer, std::fabs(s.steering_angle));
        if (s.abs_active) ++abs_count;
        if (s.tc_active) ++tc_count;
        // Changes need a predecessor inside the run, so a gear change just before the zone is not
        // counted. Gears 4, 0, 3 count as two changes.
        if (i > 0) {
            const LapSample& prev = run[i - 1];
            if (s.gear != prev.gear) ++gear_changes;
            const double dt = s.session_time - prev.session_time;
            // The time test keeps the division away from zero and from steps back in time. A rise
            // from 0.2 to 0.5 within 0.05 s gives a rate of 6 per second.
            if (dt > 0.0 && s.brake > prev.brake) {
                application_rate = std::max(application_rate, static_cast<float>((s.brake - prev.brake) / dt));
            }
        }
        const double step = time_step(run, i);
        if (s.brake > kBrakeOn && s.throttle > kOverlapThrottle) {
            ++overlap_count;
            overlap_seconds += step;
        }
        if (s.brake < kCoastLevel && s.throttle < kCoastLevel) {
            ++coast_count;
            coast_seconds += step;
        }
    }

    if (decel_count > 0) {
        z.decel_rate_avg = static_cast<float>(decel_sum / static_cast<double>(decel_count));
        z.decel_rate_peak = decel_peak;
    }
    z.peak_lat_g = peak_lat;
    z.peak_long_g = peak_long;
    z.peak_steering = peak_steer;
    z.abs_activation_pct = percent_of(abs_count, run.size());
    z.tc_activation_pct = percent_of(tc_count, run.size());
    z.gear_at_entry = static_cast<std::int8_t>(first.gear);
    z.gear_at_exit = static_cast<std::int8_t>(last.gear);
    z.gear_changes = saturating_count<std::uint8_t>(gear_changes);
    // Left absent when the brake never rises between two samples of the run.
    if (application_rate > 0.0F) z.brake_application_rate = application_rate;
    z.overlap_seconds = overlap_seconds;
    z.coast_seconds = coast_seconds;
    // The count decides, not the seconds, so an overlap whose steps are all 0 is still reported.
    // The share is a fraction of samples: 3 of 12 give 0.25.
    if (overlap_count > 0) {
        z.overlap_pct = static_cast<float>(static_cast<double>(overlap_count) / n);
        z.overlap_duration_ms = to_ms(overlap_seconds);
    }
    if (coast_count > 0) {
        z.coast_pct = static_cast<float>(static_cast<double>(coast_count) / n);
        z.coast_duration_ms = to_ms(coast_seconds);
    }
    return z;
}

}  // namespace

std::vector<SampleRange> find_brake_runs(std::span<const LapSample> samples, double sample_rate) {
    auto runs = lap_math::joined_runs(
        samples.size(), [&](std::size_t i) { return samples[i].brake > kBrakeOn; },
        lap_math::samples_for(0.5, sample_rate));
    const std::size_t shortest = lap_math::samples_for(0.2, sample_rate);
    // Both ends belong to the run, so the difference counts intervals, one fewer than the samples:
    // with shortest at 12, a run of 12 samples is dropped and one of 13 stays. Length is tested
    // after joining.
    std::erase_if(runs, [&](const SampleRange& r) { return r.last - r.first < shortest; });
    return runs;
}

std::vector<BrakingZone> detect_braking_zones(std::span<const LapSample> samples, double sample_rate) {
    const auto runs = find_brake_runs(samples, sample_rate);
    std::vector<BrakingZone> zones;
    zones.reserve(runs.size());
    for (const auto& r : runs) {
        // The added 1 takes in the last sample of the range. The number is taken before the zone
        // is appended, so zones count from 1 without gaps, dropped runs not included.
        zones.push_back(
            measure_zone(samples.subspan(r.first, r.last - r.first + 1), static_cast<std::uint32_t>(zones.size() + 1)));
    }
    return zones;
}

}  // namespace zv::telemetry
