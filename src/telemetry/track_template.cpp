/*
 * Builds the corners of a track by pooling the braking zones of all laps, sorting them by start,
 * grouping neighbours and averaging each group. Groups are classified by how many racing laps
 * brake there, how hard and how long they brake, how much the car rotates, and whether a reference
 * lap has a corner nearby. Rarely seen groups are dropped unless they belong to the pit lane.
 * Nothing is copied on the way: clusters point into the pool and the pool points into the caller's
 * laps, so neither may change while clusters are in use.
 */
#include "telemetry/track_template.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "core/log_fmt.hpp"
#include "telemetry/lap_math.hpp"

namespace zv::telemetry {

namespace {

using namespace lap_math;

// Positions, and so epsilon, are fractions of a lap: 0.02 is 2 % of the distance.
constexpr float kDefaultEpsilon = 0.02F;
constexpr double kLightBrake = 0.3;
constexpr double kShortZone = 0.5;  // seconds
// Shares of the valid laps, from 0 up, whereas `kLeastConsistency` is in percent.
constexpr double kFrequent = 0.6;
constexpr double kRare = 0.3;
constexpr double kRotating = 0.05;
constexpr double kNotRotating = 0.03;
constexpr double kPitEntryAfter = 0.95;
constexpr double kPitExitBefore = 0.03;
constexpr double kLeastConsistency = 50.0;
constexpr double kReferenceReach = 0.05;
constexpr double kSteeringSide = 0.03;

using core::log::logger;

// Out-laps and in-laps are flagged rather than left out, because the pit classes are recognised by
// them.
struct Member {
    const BrakingZone* zone;
    std::size_t lap;
    bool out_lap;
    bool in_lap;
};

struct Cluster {
    std::vector<const Member*> members;
    double mean_start = 0.0;
    double mean_end = 0.0;

    // Has to run again after a change of `members`; until then the means describe the old group.
    void settle_means() {
        mean_start = lap_position_stats(members, [](const Member* m) { return double{m->zone->start_dist_pct}; }).mean;
        mean_end = lap_position_stats(members, [](const Member* m) { return double{m->zone->end_dist_pct}; }).mean;
    }
};

// Lap positions in ascending order; a position that is not a number sorts last.
bool position_before(double a, double b) {
    // Plain `<` on NaN would break the ordering `std::stable_sort` requires. Here two NaNs are
    // equivalent and a number precedes a NaN.
    if (std::isnan(a)) return false;
    return std::isnan(b) || a < b;
}

// The first reference-lap corner that starts near the end of [start, end] or inside it.
std::optional<std::uint16_t> reference_match(const LapIntelligenceInput* reference, double start, double end) {
    if (reference == nullptr) return std::nullopt;
    for (const auto& c : reference->analysis.corners) {
        const double s = c.start_dist_pct;
        // For a zone across the line, such as 0.98 to 0.01, the inside test cannot hold and the
        // distance to the end decides: a corner at 0.03 is 0.02 away and matches.
        if (circular_distance(s, end) < kReferenceReach || (start <= s && s <= end)) return c.corner_index;
    }
    return std::nullopt;
}

// The first rule that fits wins, so their order matters. Light, short braking at a share of 0.2 is
// "defensive", since that rule stands before "incident".
std::string classify(const Cluster& cluster, double share, bool matched, double brake_mean, double duration_mean,
                     double yaw_mean) {
    const bool from_in_lap =
        std::any_of(cluster.members.begin(), cluster.members.end(), [](const Member* m) { return m->in_lap; });
    const bool from_out_lap =
        std::any_of(cluster.members.begin(), cluster.members.end(), [](const Member* m) { return m->out_lap; });
    // One in-lap or out-lap member is enough, provided the group lies in the last 5 % or the first
    // 3 % of the lap.
    if (from_in_lap && cluster.mean_start > kPitEntryAfter) return "pit_entry";
    if (from_out_lap && cluster.mean_start < kPitExitBefore) return "pit_exit";
    if (share >= kFrequent && (matched || yaw_mean > kRotating)) return "corner";
    if (brake_mean < kLightBrake && duration_mean < kShortZone && share < kFrequent) return "defensive";
    if (share < kRare) return "incident";
    if (!matched && share >= kFrequent && yaw_mean < kNotRotating) return "unknown";
    // Takes what is left: shares from 0.3 to below 0.6 that are not defensive, and frequent
    // unmatched groups whose yaw rate lies between the two limits, for example 0.04.
    return "corner";
}

std::vector<Cluster> cluster_by_start(const std::vector<Member>& pooled, double epsilon) {
    std::vector<Cluster> clusters;
    const Member* seed = nullptr;
    for (const Member& m : pooled) {
        // The negated `<=` is also true for a NaN distance, so a zone without a usable position
        // gets a group of its own.
        if (seed == nullptr || !(circular_distance(m.zone->start_dist_pct, seed->zone->start_dist_pct) <= epsilon)) {
            clusters.emplace_back();
            seed = &m;
        }
        clusters.back().members.push_back(&m);
    }
    for (auto& c : clusters) c.settle_means();

    // A corner on the start/finish line splits into the first and the last
    // cluster; join them again.
    if (clusters.size() >= 2 && circular_distance(clusters.front().mean_start, clusters.back().mean_start) <= epsilon) {
        // With at least two clusters, `first` is not the one removed, and `pop_back` leaves the
        // reference valid.
        auto& first = clusters.front();
        first.members.insert(first.members.end(), clusters.back().members.begin(), clusters.back().members.end());
        clusters.pop_back();
        first.settle_means();
    }
    return clusters;
}

}  // namespace

float template_epsilon(std::optional<double> track_length_km) {
    // Written as a negation so that NaN takes the default along with zero and negative lengths.
    // Otherwise epsilon is 100 m as a fraction of the lap: 5 km gives 0.02, while 2 km gives 0.05
    // and is held to 0.03.
    if (!track_length_km || !(*track_length_km > 0.0)) return kDefaultEpsilon;
    return static_cast<float>(std::clamp(100.0 / (*track_length_km * 1000.0), 0.01, 0.03));
}

TrackTemplate build_track_template(std::span<const LapIntelligenceInput> laps, float epsilon) {
    TrackTemplate out;
    out.epsilon = epsilon;
    out.lap_count = saturating_count<std::uint16_t>(laps.size());

    std::size_t valid_laps = 0;
    const LapIntelligenceInput* reference = nullptr;
    for (const auto& lap : laps) {
        if (!lap.counts_as_valid()) continue;
        ++valid_laps;
        // The reference is the first valid lap that has corners. It may stay null, and then no
        // group is matched.
        if (reference == nullptr && lap.has_corners) reference = &lap;
    }
    // Leaving here also keeps the share below from dividing by zero.
    if (valid_laps == 0) {
        logger<"telemetry::track_template">()->info("[intelligence] L1 complete: 0 template corners from 0 valid laps");
        return out;
    }
    out.valid_lap_count = saturating_count<std::uint16_t>(valid_laps);

    std::vector<Member> pooled;
    for (std::size_t i = 0; i < laps.size(); ++i) {
        for (const auto& z : laps[i].analysis.zones) pooled.push_back({&z, i, laps[i].is_out_lap, laps[i].is_in_lap});
    }
    if (pooled.empty()) {
        logger<"telemetry::track_template">()->info("[template] No braking zones found across {} laps", laps.size());
        logger<"telemetry::track_template">()->info("[intelligence] L1 complete: 0 template corners from {} valid laps", valid_laps);
        return out;
    }
    logger<"telemetry::track_template">()->info("[template] Building from {} zones across {} valid laps (epsilon={:.4f})", pooled.size(), valid_laps,
                   epsilon);

    // Stable, so zones with equal starts keep their lap order and the same input gives the same
    // groups.
    std::stable_sort(pooled.begin(), pooled.end(), [](const Member& a, const Member& b) {
        return position_before(a.zone->start_dist_pct, b.zone->start_dist_pct);
    });
    const auto clusters = cluster_by_start(pooled, epsilon);
    logger<"telemetry::track_template">()->debug("[template] Clustered into {} groups", clusters.size());

    for (const Cluster& cluster : clusters) {
        const auto& members = cluster.members;
        // A set of lap indices, so two zones of one lap in the same group count once. With 6
        // racing laps out of 8 valid ones the share is 0.75 and the consistency 75 %.
        std::unordered_set<std::size_t> racing_laps;
        for (const Member* m : members) {
            if (!m->out_lap && !m->in_lap) racing_laps.insert(m->lap);
        }
        const double share = static_cast<double>(racing_laps.size()) / static_cast<double>(valid_laps);
        // Averages cover all members, out-laps and in-laps included; only the share leaves those
        // out.
        const auto zone_mean = [&](auto field) {
            return mean_of(members, [&](const Member* m) { return double{m->zone->*field}; });
        };
        const double brake_mean = zone_mean(&BrakingZone::max_brake);
        const double duration_mean = zone_mean(&BrakingZone::duration);
        const double yaw_mean = zone_mean(&BrakingZone::mrp_yaw_rate);

        bool matched = false;
        // Each member's own zone is tried here, while `reference_corner_index` is looked up from
        // the group's means, so a matched group can still end up without an index.
        for (const Member* m : members) {
            if (reference_match(reference, m->zone->start_dist_pct, m->zone->end_dist_pct)) {
                matched = true;
                break;
            }
        }

        std::string classification = classify(cluster, share, matched, brake_mean, duration_mean, yaw_mean);
        const double consistency = share * 100.0;
        // Pit groups are exempt because a group made of in-laps or out-laps alone has a share of
        // 0. An "incident", below 0.3, is always dropped, and "defensive" survives only from 0.5
        // to below 0.6.
        if (consistency < kLeastConsistency && classification != "pit_entry" && classification != "pit_exit") continue;

        const auto brake_point =
            lap_position_stats(members, [](const Member* m) { return double{m->zone->start_dist_pct}; });
        const double steering_mean = zone_mean(&BrakingZone::steering_at_mrp);
        TemplateCorner c;
        c.classification = std::move(classification);
        c.direction = steering_mean > kSteeringSide ? "right" : steering_mean < -kSteeringSide ? "left" : "straight";
        c.reference_corner_index = reference_match(reference, cluster.mean_start, cluster.mean_end);
        c.consistency = static_cast<float>(consistency);
        c.brake_point_mean = static_cast<float>(brake_point.mean);
        c.brake_point_std_dev = static_cast<float>(brake_point.std_dev);
        c.mean_start_dist_pct = static_cast<float>(cluster.mean_start);
        c.mean_end_dist_pct = static_cast<float>(cluster.mean_end);
        c.min_speed_mean = static_cast<float>(zone_mean(&BrakingZone::min_speed));
        c.min_speed_std_dev =
            static_cast<float>(sample_std_dev(members, [](const Member* m) { return double{m->zone->min_speed}; }));
        c.entry_speed_mean = static_cast<float>(zone_mean(&BrakingZone::entry_speed));
        c.exit_speed_mean = static_cast<float>(zone_mean(&BrakingZone::exit_speed));
        c.max_brake_mean = static_cast<float>(brake_mean);
        c.yaw_rate_mean = static_cast<float>(yaw_mean);
        c.has_rotation = yaw_mean > kRotating;
        logger<"telemetry::track_template">()->debug(
            "[template] Corner {}: {} at dist {:.3f}-{:.3f} (consistency={:.0f}%, entry={:.0f}km/h, min={:.0f}km/h, "
            "dir={})",
            out.corners.size(), c.classification, c.mean_start_dist_pct, c.mean_end_dist_pct, c.consistency,
            c.entry_speed_mean * 3.6, c.min_speed_mean * 3.6, c.direction);
        out.corners.push_back(std::move(c));
    }

    // Sorted again because a group joined across the line stays first in the list, though its mean
    // start may lie at the end of the lap.
    std::stable_sort(out.corners.begin(), out.corners.end(), [](const TemplateCorner& a, const TemplateCorner& b) {
        return position_before(a.mean_start_dist_pct, b.mean_start_dist_pct);
    });
    // Numbered after dropping and sorting, so indices run from 0 without gaps in track order; the
    // number in the debug line above is the one before sorting.
    for (std::size_t i = 0; i < out.corners.size(); ++i) out.corners[i].index = saturating_count<std::uint16_t>(i);
    logger<"telemetry::track_template">()->info("[intelligence] L1 complete: {} template corners from {} valid laps", out.corners.size(),
                   valid_laps);
    return out;
}

}  // namespace zv::telemetry
