/*
 * Splits a lap's samples into corners and straights, measures each, and adds whole-lap figures.
 * Steering is smoothed first, and stretches where it stays large become inclusive index ranges;
 * straights are what lies between those ranges, so corners must be found before them. Braking
 * zones are detected ahead of both, because each corner is linked to a zone by lap position. The
 * helpers share no state: all results meet in the LapAnalysis that the last function fills.
 */
#include "telemetry/corners.hpp"

#include <cmath>
#include <cstdint>

#include "telemetry/braking_zones.hpp"
#include "telemetry/lap_math.hpp"

namespace zv::telemetry {

namespace {

using namespace lap_math;

constexpr double kCornerSteering = 0.05;
constexpr float kCorrectionStep = 0.02F;
// A fraction of the lap, as lap positions run from 0 to 1: 0.05 is five percent of its length.
constexpr double kZoneReach = 0.05;
constexpr float kPedalOn = 0.1F;
// Lower than the pedal threshold, so a brake of 0.07 enters the average pressure but not the
// braking time.
constexpr float kBrakePressureOn = 0.05F;
constexpr double kKmh = 3.6;

// Centred moving mean of the steering angle over w samples (w / 2 either side,
// cut at the lap's ends). Prefix sums keep it linear; non-finite angles are
// counted apart so one bad sample spoils only the windows that hold it.
std::vector<double> smoothed_steering(std::span<const LapSample> samples, std::size_t w) {
    const std::size_t n = samples.size();
    std::vector<double> sum(n + 1, 0.0);
    std::vector<std::uint32_t> nan(n + 1, 0), pos_inf(n + 1, 0), neg_inf(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = samples[i].steering_angle;
        const bool finite = std::isfinite(a);
        // A non-finite angle adds zero here, since one NaN or infinity in a prefix sum would spoil
        // every later difference.
        sum[i + 1] = sum[i] + (finite ? a : 0.0);
        nan[i + 1] = nan[i] + (std::isnan(a) ? 1 : 0);
        pos_inf[i + 1] = pos_inf[i] + (std::isinf(a) && a > 0 ? 1 : 0);
        neg_inf[i + 1] = neg_inf[i] + (std::isinf(a) && a < 0 ? 1 : 0);
    }
    const std::size_t half = w / 2;
    std::vector<double> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        // The window is lo up to but not including hi. With w = 10 and 100 samples, j = 50
        // averages the 11 samples 45 to 55, while j = 2 averages only the 8 samples 0 to 7, and
        // the divisor follows.
        const std::size_t lo = j >= half ? j - half : 0;
        const std::size_t hi = std::min(n - 1, j + half) + 1;
        const bool has_pos = pos_inf[hi] != pos_inf[lo];
        const bool has_neg = neg_inf[hi] != neg_inf[lo];
        // Gives what a direct mean would: NaN if the window holds a NaN or infinities of both
        // signs, otherwise the one infinity present.
        if (nan[hi] != nan[lo] || (has_pos && has_neg)) {
            out[j] = std::nan("");
        } else if (has_pos || has_neg) {
            out[j] = has_pos ? HUGE_VAL : -HUGE_VAL;
        } else {
            out[j] = (sum[hi] - sum[lo]) / static_cast<double>(hi - lo);
        }
    }
    return out;
}

// Requires 0 <= first < last <= 1. NaN fails, and so does a stretch across the start line, such as
// 0.98 to 0.02, or one where the position does not advance.
bool is_lap_range(float first, float last) {
    return std::isfinite(first) && first >= 0.0F && std::isfinite(last) && last <= 1.0F && first < last;
}

std::vector<SampleRange> find_corner_ranges(std::span<const LapSample> samples, double rate, std::size_t w) {
    const auto steering = smoothed_steering(samples, w);
    // The absolute value ignores direction, so a left and a right close together can join into one
    // corner. A NaN mean compares false and counts as not cornering.
    auto runs = joined_runs(
        samples.size(), [&](std::size_t i) { return std::fabs(steering[i]) > kCornerSteering; },
        samples_for(0.5, rate));
    const std::size_t shortest = samples_for(0.3, rate);
    // Both ends are inclusive, so last - first counts the steps between samples: 19 samples span
    // 18 steps.
    std::erase_if(runs, [&](const SampleRange& r) {
        return r.last - r.first < shortest ||
               !is_lap_range(samples[r.first].lap_dist_pct, samples[r.last].lap_dist_pct);
    });
    return runs;
}

// Reversals of the steering hand: steps of more than 0.02 rad whose sign flips
// against the last such step. Smaller steps neither count nor reset.
std::uint16_t steering_corrections(std::span<const LapSample> corner) {
    // Two samples give a single step, which has nothing to reverse against.
    if (corner.size() <= 2) return 0;
    std::size_t count = 0;
    float kept = 0.0F;
    bool have_kept = false;
    for (std::size_t i = 1; i < corner.size(); ++i) {
        const float d = corner[i].steering_angle - corner[i - 1].steering_angle;
        // Written as a negation so that a NaN step is skipped too. Angles 0, 0.03, 0.04, 0.01 give
        // steps 0.03, 0.01 and -0.03; the middle one is ignored and the last counts as one
        // reversal.
        if (!(std::fabs(d) > kCorrectionStep)) continue;
        if (have_kept && (d > 0.0F) != (kept > 0.0F)) ++count;
        kept = d;
        have_kept = true;
    }
    return saturating_count<std::uint16_t>(count);
}

// Needs at least one sample, as it reads the front and back. The zone link is left for the caller
// to set.
LapCorner measure_corner(std::span<const LapSample> c, std::uint16_t index) {
    LapCorner out;
    out.corner_index = index;
    out.start_dist_pct = c.front().lap_dist_pct;
    out.end_dist_pct = c.back().lap_dist_pct;
    out.entry_speed = c.front().speed;
    out.exit_speed = c.back().speed;
    out.duration = static_cast<float>(c.back().session_time - c.front().session_time);

    std::size_t apex = 0;
    double lat = 0.0;
    double decel = 0.0;
    float steer = 0.0F;
    double steer_sum = 0.0;
    std::size_t abs_count = 0;
    std::size_t tc_count = 0;
    for (std::size_t i = 0; i < c.size(); ++i) {
        const LapSample& s = c[i];
        // The apex is the slowest sample, kept as an index so that its speed and lap position come
        // from the same record.
        if (beats_min(s.speed, c[apex].speed)) apex = i;
        // The running maximum goes first because std::max returns its first argument when the
        // comparison is false, so a NaN reading leaves it unchanged.
        lat = std::max(lat, std::fabs(s.lat_accel) / kGravity);
        // Only negative values are slowing down; a corner without any keeps a peak of 0.
        if (s.long_accel < 0.0F) decel = std::max(decel, -s.long_accel / kGravity);
        steer = std::max(steer, std::fabs(s.steering_angle));
        steer_sum += std::fabs(s.steering_angle);
        if (s.abs_active) ++abs_count;
        if (s.tc_active) ++tc_count;
    }
    const auto n = static_cast<double>(c.size());
    out.apex_speed = c[apex].speed;
    out.apex_dist_pct = c[apex].lap_dist_pct;
    out.max_lateral_g = static_cast<float>(lat);
    out.peak_decel_g = static_cast<float>(decel);
    out.peak_steering = steer;
    out.avg_steering = static_cast<float>(steer_sum / n);
    out.abs_activation_pct = percent_of(abs_count, c.size());
    out.tc_activation_pct = percent_of(tc_count, c.size());
    out.steering_corrections = steering_corrections(c);
    return out;
}

// Needs at least one sample. The index stays unset here because the caller numbers only the
// straights it keeps.
LapStraight measure_straight(std::span<const LapSample> s) {
    LapStraight out;
    out.start_dist_pct = s.front().lap_dist_pct;
    out.end_dist_pct = s.back().lap_dist_pct;
    out.duration = static_cast<float>(s.back().session_time - s.front().session_time);
    float top = 0.0F;
    double sum = 0.0;
    for (const auto& x : s) {
        if (x.speed > top) top = x.speed;
        sum += x.speed;
    }
    out.max_speed = top;
    out.avg_speed = static_cast<float>(sum / static_cast<double>(s.size()));
    return out;
}

// The stretches before, between and after the corners; the whole lap when
// there are none. Stretches that do not form a forward lap range are dropped.
std::vector<LapStraight> find_straights(std::span<const LapSample> samples, const std::vector<SampleRange>& corners) {
    // Corners must be in ascending order and samples not empty, or size() - 1 would wrap. Corners
    // 10-20 and 30-40 in 50 samples leave gaps 0-9, 21-29 and 41-49; corners that touch leave
    // none.
    std::vector<SampleRange> gaps;
    if (corners.empty()) {
        gaps.push_back({0, samples.size() - 1});
    } else {
        if (corners.front().first > 0) gaps.push_back({0, corners.front().first - 1});
        for (std::size_t k = 1; k < corners.size(); ++k) {
            if (corners[k].first > corners[k - 1].last + 1)
                gaps.push_back({corners[k - 1].last + 1, corners[k].first - 1});
        }
        if (corners.back().last + 1 < samples.size()) gaps.push_back({corners.back().last + 1, samples.size() - 1});
    }
    std::vector<LapStraight> out;
    for (const auto& g : gaps) {
        // A gap of one sample is dropped here as well, its first and last position being equal.
        if (!is_lap_range(samples[g.first].lap_dist_pct, samples[g.last].lap_dist_pct)) continue;
        LapStraight s = measure_straight(samples.subspan(g.first, g.last - g.first + 1));
        // Taken from the kept count, so numbering starts at 0 and has no holes after a drop.
        s.straight_index = saturating_count<std::uint16_t>(out.size());
        out.push_back(s);
    }
    return out;
}

LapSummary summarize(std::span<const LapSample> samples, std::size_t zone_count) {
    LapSummary out;
    out.braking_zone_count = saturating_count<std::uint32_t>(zone_count);
    // The zone count is already set; the other fields keep their defaults, and the code below may
    // read front and back.
    if (samples.empty()) return out;

    float top = samples.front().speed;
    float bottom = samples.front().speed;
    float max_brake = samples.front().brake;
    double speed_sum = 0.0;
    double brake_on_sum = 0.0;
    std::size_t brake_on = 0;
    std::size_t throttle_time = 0;
    std::size_t brake_time = 0;
    std::size_t coast_time = 0;
    std::size_t off_tracks = 0;
    double lat = 0.0;
    double lng = 0.0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const LapSample& s = samples[i];
        speed_sum += s.speed;
        if (beats_max(s.speed, top, false)) top = s.speed;
        if (beats_min(s.speed, bottom)) bottom = s.speed;
        if (beats_max(s.brake, max_brake, false)) max_brake = s.brake;
        if (s.brake > kBrakePressureOn) {
            brake_on_sum += s.brake;
            ++brake_on;
        }
        if (s.throttle > kPedalOn) ++throttle_time;
        if (s.brake > kPedalOn) ++brake_time;
        // The three shares need not add up to 100: throttle 0.4 with brake 0.3 counts as both
        // throttle and brake time.
        if (s.throttle <= kPedalOn && s.brake <= kPedalOn) ++coast_time;
        // Counts the step from on track to off, so a long excursion is one, and a lap that begins
        // off track adds none for its start.
        if (i > 0 && samples[i - 1].on_track && !s.on_track) ++off_tracks;
        lat = std::max(lat, std::fabs(s.lat_accel) / kGravity);
        lng = std::max(lng, std::fabs(s.long_accel) / kGravity);
    }
    const auto n = static_cast<double>(samples.size());
    const auto share = [&](std::size_t k) { return percent_of(k, samples.size()); };
    out.avg_speed_kmh = static_cast<float>(speed_sum / n * kKmh);
    out.max_speed_kmh = static_cast<float>(top * kKmh);
    out.min_speed_kmh = static_cast<float>(bottom * kKmh);
    out.avg_brake_pressure = brake_on == 0 ? 0.0F : static_cast<float>(brake_on_sum / static_cast<double>(brake_on));
    out.max_brake_pressure = max_brake;
    out.throttle_time_pct = share(throttle_time);
    out.brake_time_pct = share(brake_time);
    out.coast_time_pct = share(coast_time);
    out.off_tracks = saturating_count<std::uint32_t>(off_tracks);
    // Widened to signed 64 bits so that a counter that went down gives a negative difference,
    // reported as 0.
    const std::int64_t gained = std::int64_t{samples.back().incident_count} - samples.front().incident_count;
    out.incidents = gained > 0 ? static_cast<std::uint32_t>(gained) : 0;
    out.max_lat_g = static_cast<float>(lat);
    out.max_long_g = static_cast<float>(lng);
    return out;
}

}  // namespace

// Picks the zone whose end lies closest to the position c, among zones that end within reach of it
// or contain it. For c = 0.30, zones 0.24-0.27 and 0.29-0.32 have gaps of 0.03 and 0.02, so the
// result is 2. On equal gaps the earlier zone stays.
std::optional<std::uint32_t> leading_braking_zone(const std::vector<BrakingZone>& zones, float c) {
    std::optional<std::size_t> held;
    float held_gap = 0.0F;
    for (std::size_t i = 0; i < zones.size(); ++i) {
        const BrakingZone& z = zones[i];
        if (!(z.start_dist_pct < z.end_dist_pct)) continue;
        const float gap = std::fabs(z.end_dist_pct - c);
        const bool near = gap < kZoneReach;
        // Admits a long zone that c falls inside although its end is further away than the reach.
        const bool contains = z.start_dist_pct <= c && c <= z.end_dist_pct;
        if (!near && !contains) continue;
        if (!held || gap < held_gap) {
            held = i;
            held_gap = gap;
        }
    }
    if (!held) return std::nullopt;
    // Zones are numbered from 1, hence the added one.
    return static_cast<std::uint32_t>(*held + 1);
}

LapAnalysis compute_corner_and_sector_metrics(std::span<const LapSample> samples, double sample_rate,
                                              std::span<const SectorBoundary> sector_boundaries,
                                              std::uint32_t lap_time_ms, bool has_tc_channel) {
    LapAnalysis out;
    out.has_tc_channel = has_tc_channel;
    out.zones = detect_braking_zones(samples, sample_rate);

    // A sixth of a second of samples: an effective rate of 60 Hz gives 10.
    const std::size_t w = count_at_least_one(effective_rate(sample_rate) / 6.0);
    // A lap shorter than two windows gets no corners or straights, but its zones, summary and
    // sector times are still computed.
    if (samples.size() >= 2 * w) {
        const auto ranges = find_corner_ranges(samples, sample_rate, w);
        out.corners.reserve(ranges.size());
        for (const auto& r : ranges) {
            LapCorner c = measure_corner(samples.subspan(r.first, r.last - r.first + 1),
                                         saturating_count<std::uint16_t>(out.corners.size()));
            c.braking_zone_index = leading_braking_zone(out.zones, c.start_dist_pct);
            out.corners.push_back(c);
        }
        out.straights = find_straights(samples, ranges);
    }
    out.segment_count = saturating_count<std::uint16_t>(out.corners.size() + out.straights.size());
    out.summary = summarize(samples, out.zones.size());
    out.sector_times = compute_sector_times(samples, sector_boundaries, lap_time_ms);

    // Must follow the measuring above, which fills these shares regardless; clearing them makes a
    // car without the channel read as unknown, not as 0 percent.
    if (!has_tc_channel) {
        for (auto& z : out.zones) z.tc_activation_pct.reset();
        for (auto& c : out.corners) c.tc_activation_pct.reset();
    }
    return out;
}

}  // namespace zv::telemetry
