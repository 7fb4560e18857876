/*
 * Sorts the driver's pedals, steering and lap position into one driving situation, and limits how
 * often a call-out may start. The situation tests run in a fixed order and the first match is
 * returned, so braking inside a zone reports braking. The budget check and the spending share the
 * scheduler's counters: the check reads them, and spending after a start moves them on for the
 * next check.
 */
#include "callouts/calm.hpp"

#include <cmath>

#include "callouts/scheduler.hpp"

namespace zv::callouts {

namespace {

bool finite(const std::optional<double>& v) { return v && std::isfinite(*v); }

// The fractional part in [0, 1), also for negative values.
double fraction_of(double v) {
    const double f = v - std::trunc(v);
    return f < 0.0 ? f + 1.0 : f;
}

bool positive(const std::optional<double>& v) { return finite(v) && *v > 0.0; }

}  // namespace

TrackZoneList track_zone_list(const std::optional<CoachingFigures>& coaching) {
    if (!coaching) return {};
    return {coaching->zones, coaching->track_length_m};
}

DrivingCalm classify_driving_calm(const DriverInputs& in, const TrackZoneList& list) {
    if (!finite(in.brake) || !finite(in.throttle)) return DrivingCalm::no_data;
    if (*in.brake >= 0.05) return DrivingCalm::braking;
    if (*in.throttle <= 0.6) return DrivingCalm::throttle_lifted;
    if (finite(in.steering) && std::abs(*in.steering) >= 0.15) return DrivingCalm::steering;
    if (list.zones.empty()) return DrivingCalm::calm;
    if (!finite(in.lap_fraction)) return DrivingCalm::no_lap_position;
    const double m = fraction_of(*in.lap_fraction);
    // The 150 m as a share of the lap: 0.03 on a 5000 m track, capped at half a lap.
    const double window = positive(list.track_length_m) ? std::min(150.0 / *list.track_length_m, 0.5) : 0.04;
    for (const TrackZone& zone : list.zones) {
        // A zone from 0.95 to 0.05 wraps, so 0.97 matches through its start and 0.02 through its
        // end.
        const bool inside = zone.start <= zone.end ? (zone.start <= m && m <= zone.end)
                                                   : (m >= zone.start || m <= zone.end);
        if (inside) return DrivingCalm::inside_zone;
        // Wrapping keeps a zone across the line ahead: start 0.02 seen from 0.99 gives -0.97,
        // hence 0.03.
        const double ahead = fraction_of(zone.start - m);
        if (ahead > 0.0 && ahead <= window) return DrivingCalm::zone_ahead;
    }
    return DrivingCalm::calm;
}

std::optional<double> lap_time_estimate(const std::optional<CoachingFigures>& coaching) {
    if (!coaching) return std::nullopt;
    std::optional<double> chosen;
    if (finite(coaching->pace_estimate_s)) {
        chosen = coaching->pace_estimate_s;
    } else if (finite(coaching->second_lap_time_s)) {
        chosen = coaching->second_lap_time_s;
    } else if (coaching->reference_lap_ms) {
        chosen = static_cast<double>(*coaching->reference_lap_ms) / 1'000.0;
    }
    // A zero or negative first choice ends here as none; the later figures are not tried in its
    // place.
    if (!chosen || !(*chosen > 0.0)) return std::nullopt;
    return chosen;
}

bool may_speak_now(const CalloutScheduler& s, std::uint64_t now_ms, bool strict) {
    return !s.speech && speaking_budget_allows(s, now_ms, strict);
}

bool speaking_budget_allows(const CalloutScheduler& s, std::uint64_t now_ms, bool strict) {
    if (s.last_delivery_ms && elapsed_ms(now_ms, *s.last_delivery_ms) < s.settings.min_gap_ms) return false;
    const bool within_lap = s.counters.deliveries_this_lap < s.settings.deliveries_per_lap;
    if (!strict || !within_lap) return within_lap;
    // The window count belongs to an older calm window, so it does not hold this call-out back.
    if (s.calm.serial != s.counters.calm_serial_at_delivery) return true;
    return s.counters.deliveries_in_window < s.settings.deliveries_per_calm_window;
}

void spend_speaking_budget(CalloutScheduler& s, bool with_kind) {
    bump(s.counters.deliveries_this_lap);
    if (!with_kind) return;
    if (s.counters.calm_serial_at_delivery != s.calm.serial) {
        s.counters.calm_serial_at_delivery = s.calm.serial;
        s.counters.deliveries_in_window = 1;
    } else {
        bump(s.counters.deliveries_in_window);
    }
}

}  // namespace zv::callouts
