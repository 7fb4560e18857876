/*
 * Enriches one lap in steps that build on each other: zones are matched to template corners by
 * brake point, their samples are found again to cut phases and collect events, and last the
 * summary is completed. Matching must come before the summary, which reads each zone's corner
 * index to tell matched zones from anomalies. The steps share the lap's own zone vector and change
 * it in place. Summary values that cannot be computed here stay as the lap analysis left them.
 */
#include "telemetry/zone_enrichment.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/log_fmt.hpp"
#include "telemetry/lap_math.hpp"

namespace zv::telemetry {

namespace {

using namespace lap_math;

constexpr double kMatchFactor = 1.5;
constexpr double kLeastMatchTolerance = 0.02;
constexpr float kSearchSlack = 0.001F;
constexpr float kZoneBrake = 0.03F;
// Zones with fewer samples still get their events, but no phases.
constexpr std::size_t kLeastPhaseSamples = 4;
constexpr float kThrottlePickUp = 0.1F;

using core::log::logger;

// The reach is at least 1.5 × 0.02 = 0.03 of a lap; an epsilon of 0.03 widens it to about 0.045.
// Distance is taken on the circle, so a zone starting at 0.995 matches a corner at 0.005. The
// first corner within reach wins, in the template's order.
void classify_zones(std::vector<BrakingZone>& zones, const TrackTemplate& tpl) {
    const double reach = kMatchFactor * std::max(double{tpl.epsilon}, kLeastMatchTolerance);
    for (auto& z : zones) {
        const auto hit = std::find_if(tpl.corners.begin(), tpl.corners.end(), [&](const TemplateCorner& c) {
            return circular_distance(c.brake_point_mean, z.start_dist_pct) < reach;
        });
        if (hit != tpl.corners.end()) {
            z.classification = hit->classification;
            z.template_corner_index = hit->index;
        } else {
            z.classification = "anomaly";
            // An index left from an earlier pass has to go, because complete_summary takes a zone
            // without one for an anomaly.
            z.template_corner_index.reset();
        }
    }
}

BrakingZonePhaseInfo phase(std::span<const LapSample> r, std::size_t from, std::size_t to) {
    return {r[from].lap_dist_pct, r[to].lap_dist_pct, to_ms(r[to].session_time - r[from].session_time)};
}

// Attack up to the peak brake, trail to the rotation point, rotation to the
// throttle pick-up, exit to the end; each phase starts where the previous ends.
BrakingZonePhases split_phases(std::span<const LapSample> r) {
    const std::size_t m = r.size();
    std::size_t peak = 0;
    for (std::size_t i = 1; i < m; ++i) {
        if (beats_max(r[i].brake, r[peak].brake, true)) peak = i;
    }
    // A peak on the first sample moves to the second, so the attack phase spans at least one
    // sample step.
    peak = std::max<std::size_t>(peak, 1);

    std::optional<std::size_t> rotation;
    for (std::size_t i = peak; i < m; ++i) {
        const float yaw = std::fabs(r[i].yaw_rate);
        // The strongest yaw in either direction wins, and of equal values the later one.
        if (yaw >= kRotationYawRate && (!rotation || yaw >= std::fabs(r[*rotation].yaw_rate))) rotation = i;
    }
    // When no sample from the peak on turns fast enough, the slowest one stands in for the
    // rotation point.
    if (!rotation) {
        rotation = peak;
        for (std::size_t i = peak + 1; i < m; ++i) {
            if (beats_min(r[i].speed, r[*rotation].speed)) rotation = i;
        }
    }
    std::size_t rot = *rotation;
    // Rotation at the peak itself would leave no trail phase, so it moves a third of the way to
    // the end: 10 samples with the peak at 3 give 3 + 7 / 3 = 5. With fewer than three samples
    // left the division yields 0 and the trail phase has no length.
    if (rot <= peak) rot = peak + (m - peak) / 3;
    rot = std::min(rot, m - 1);

    std::size_t pick_up = m - 1;
    for (std::size_t i = rot; i < m; ++i) {
        if (r[i].throttle > kThrottlePickUp) {
            pick_up = i;
            break;
        }
    }
    // The pick-up lies at least one sample after the rotation, even if the throttle is already
    // open there, but not past the last sample. Without any pick-up it is the last sample, and the
    // exit phase lasts 0 ms.
    pick_up = std::min(std::max(pick_up, rot + 1), m - 1);

    return {phase(r, 0, std::min(peak, m - 1)), phase(r, peak, rot), phase(r, rot, pick_up), phase(r, pick_up, m - 1)};
}

std::vector<BrakingZoneEvent> zone_events(std::span<const LapSample> r) {
    std::vector<BrakingZoneEvent> events;
    const double t0 = r.front().session_time;
    // Events are changes between neighbouring samples, so ABS already active on the first sample
    // adds none.
    for (std::size_t i = 1; i < r.size(); ++i) {
        const LapSample& prev = r[i - 1];
        const LapSample& s = r[i];
        const auto add = [&](const char* type, std::optional<float> value = std::nullopt) {
            events.push_back({type, s.lap_dist_pct, to_ms(s.session_time - t0), value});
        };
        if (s.abs_active && !prev.abs_active) add("abs_activation");
        if (s.tc_active && !prev.tc_active) add("tc_activation");
        if (s.gear > 0 && prev.gear > 0 && s.gear != prev.gear) add("gear_change", static_cast<float>(s.gear));
        if (prev.on_track && !s.on_track) add("off_track");
    }
    return events;
}

struct DetailCounts {
    std::size_t with_phases = 0;
    std::size_t events = 0;
};

// Finds each zone's samples again, walking forward through the lap, and gives
// the zone its phases and events.
DetailCounts detail_zones(std::vector<BrakingZone>& zones, std::span<const LapSample> samples) {
    DetailCounts counts;
    // Zones are expected in lap order, since the cursor does not move back. A skipped zone leaves
    // it in place, so the next zone searches the same samples.
    std::size_t cursor = 0;
    for (auto& z : zones) {
        std::size_t start = cursor;
        // The negated form makes a NaN distance or brake count as no match, and the search moves
        // on.
        while (start < samples.size() &&
               !(samples[start].lap_dist_pct >= z.start_dist_pct - kSearchSlack && samples[start].brake > kZoneBrake)) {
            ++start;
        }
        if (start == samples.size()) continue;
        const float bound = z.end_dist_pct + kSearchSlack;
        if (!(samples[start].lap_dist_pct <= bound)) continue;
        std::size_t end = start;
        while (end + 1 < samples.size() && samples[end + 1].lap_dist_pct <= bound) ++end;
        if (end == start) continue;

        const auto range = samples.subspan(start, end - start + 1);
        if (range.size() >= kLeastPhaseSamples) {
            z.phases = split_phases(range);
            ++counts.with_phases;
        } else {
            z.phases.reset();
        }
        auto events = zone_events(range);
        counts.events += events.size();
        if (!events.empty()) z.events = std::move(events);
        // The last sample stays in reach, so a zone that begins where this one ended can start on
        // it.
        cursor = end;
    }
    return counts;
}

// Milliseconds of the summed seconds; zones read back from storage carry no
// seconds, and then their rounded milliseconds are summed instead.
std::optional<std::uint32_t> zone_total_ms(const std::vector<BrakingZone>& zones,
                                           std::optional<std::uint32_t> BrakingZone::*ms,
                                           double BrakingZone::*seconds) {
    double sum_seconds = 0.0;
    std::uint32_t sum_ms = 0;
    bool stored = false;
    for (const auto& z : zones) {
        const auto& part = z.*ms;
        if (!part) continue;
        sum_seconds += z.*seconds;
        sum_ms = saturating_add(sum_ms, *part);
        // One zone with milliseconds but no seconds switches the whole lap to the millisecond sum,
        // as its share would be lost from the seconds.
        if (*part != 0 && !(z.*seconds > 0.0)) stored = true;
    }
    // Summing before rounding keeps the fractions: three zones of 10.4 ms give 31, where their
    // rounded values give 30.
    const std::uint32_t total = stored ? sum_ms : to_ms(sum_seconds);
    if (total == 0) return std::nullopt;
    return total;
}

LapSummary complete_summary(const LapIntelligenceInput& lap, const TrackTemplate& tpl) {
    const auto& zones = lap.analysis.zones;
    const auto samples = lap.samples;
    LapSummary out = lap.analysis.summary;

    double score_sum = 0.0;
    std::size_t scored = 0;
    double rate_sum = 0.0;
    std::size_t rated = 0;
    double brake_dev = 0.0;
    double speed_dev = 0.0;
    std::size_t matched = 0;
    std::vector<std::uint32_t> anomalies;
    for (const auto& z : zones) {
        const double braked = double{z.initial_brake_dist_pct} + z.trail_brake_dist_pct;
        // The score is the trail share of the braked distance: 0.03 initial and 0.01 trail give
        // 25. Zones without braked distance are left out, which also avoids dividing by zero.
        if (braked > 0.0) {
            score_sum += z.trail_brake_dist_pct / braked * 100.0;
            ++scored;
        }
        if (z.brake_application_rate) {
            rate_sum += *z.brake_application_rate;
            ++rated;
        }
        if (!z.template_corner_index) {
            anomalies.push_back(z.zone_number);
            continue;
        }
        const auto c = std::find_if(tpl.corners.begin(), tpl.corners.end(),
                                    [&](const TemplateCorner& t) { return t.index == *z.template_corner_index; });
        // An index the template does not hold counts neither as matched nor as an anomaly.
        if (c == tpl.corners.end()) continue;
        // A zone matched across the start/finish line lies a few thousandths from
        // its corner, not most of a lap.
        brake_dev += circular_distance(z.start_dist_pct, c->brake_point_mean);
        speed_dev += std::fabs(double{z.min_speed} - c->min_speed_mean);
        ++matched;
    }
    if (scored > 0) out.avg_trail_brake_score = static_cast<float>(score_sum / static_cast<double>(scored));
    if (rated > 0) out.avg_brake_application_rate = static_cast<float>(rate_sum / static_cast<double>(rated));
    if (matched > 0) {
        out.brake_point_deviation_avg = static_cast<float>(brake_dev / static_cast<double>(matched));
        out.min_speed_deviation_avg = static_cast<float>(speed_dev / static_cast<double>(matched));
    }
    // Without valid laps no zone was classified, and counting them all as anomalies would mean
    // nothing. The count is read before the list is moved away.
    if (tpl.valid_lap_count > 0) {
        out.anomaly_zone_count = saturating_count<std::uint32_t>(anomalies.size());
        if (!anomalies.empty()) out.anomaly_zone_indices = std::move(anomalies);
    }

    std::size_t abs_on = 0;
    std::size_t tc_on = 0;
    std::size_t gear_changes = 0;
    // Holds the last gear above 0 that the loop has seen, so passing through 0 between two gears
    // counts as one change, not two.
    std::optional<std::int32_t> gear;
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const LapSample& s = samples[i];
        if (s.abs_active && !samples[i - 1].abs_active) ++abs_on;
        if (s.tc_active && !samples[i - 1].tc_active) ++tc_on;
        if (s.gear > 0) {
            if (gear && *gear != s.gear) ++gear_changes;
            gear = s.gear;
        }
    }
    out.total_abs_activations = saturating_count<std::uint32_t>(abs_on);
    if (lap.analysis.has_tc_channel) out.total_tc_activations = saturating_count<std::uint32_t>(tc_on);
    out.total_gear_changes = saturating_count<std::uint32_t>(gear_changes);

    if (!samples.empty()) {
        // A level of 0 is taken as no reading and leaves the summary's value alone.
        if (samples.front().fuel_level > 0.0F) out.fuel_at_start = samples.front().fuel_level;
        if (samples.back().fuel_level > 0.0F) out.fuel_at_end = samples.back().fuel_level;
    }
    out.total_overlap_ms = zone_total_ms(zones, &BrakingZone::overlap_duration_ms, &BrakingZone::overlap_seconds);
    out.total_zone_coast_ms = zone_total_ms(zones, &BrakingZone::coast_duration_ms, &BrakingZone::coast_seconds);
    return out;
}

}  // namespace

EnrichedLap enrich_lap(LapIntelligenceInput& lap, const TrackTemplate& track_template) {
    auto& zones = lap.analysis.zones;
    // Against a template without valid laps, zones finding no corner would be labelled anomalies,
    // so matching is skipped.
    if (track_template.valid_lap_count > 0) classify_zones(zones, track_template);
    const auto counts = detail_zones(zones, lap.samples);
    logger<"telemetry::zone_enrichment">()->debug("[enrichment] {}/{} zones enriched with phases, {} events detected", counts.with_phases,
                    zones.size(), counts.events);
    return {complete_summary(lap, track_template), zones};
}

}  // namespace zv::telemetry
