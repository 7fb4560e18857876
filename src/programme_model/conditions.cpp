/*
 * Turns live readings into rounded snapshots and follows what changes between the opening and the
 * close of a stint. Opening creates the tracker, further readings update it, and closing feeds it
 * one last reading before the reasons are drawn up. Changes are judged on the raw readings, not on
 * the rounded snapshots, and a change once seen is kept even if the value later returns. Missing
 * or non-finite values leave the tracker as it was.
 */
#include "programme_model/conditions.hpp"

#include <cmath>
#include <numbers>

namespace zv::programme_model {

namespace {

// Levels 0 to 2 count as dry and 3 upwards as wet, the same boundary that wetness_class_of uses.
constexpr std::uint8_t kDryUpTo = 2;

std::optional<double> finite(std::optional<float> value) {
    if (!value || !std::isfinite(*value)) return std::nullopt;
    return static_cast<double>(*value);
}

// Half away from zero on value × 10; a rounded −0 is stored as 0.
double one_decimal(double value) {
    const double rounded = std::round(value * 10.0) / 10.0;
    return rounded == 0.0 ? 0.0 : rounded;
}

std::optional<double> rounded(std::optional<float> value) {
    const auto v = finite(value);
    if (!v) return std::nullopt;
    return one_decimal(*v);
}

// Scales before rounding, so the one decimal belongs to the percentage: 0.1234 becomes 12.3.
std::optional<double> percent(std::optional<float> fraction) {
    const auto v = finite(fraction);
    if (!v) return std::nullopt;
    return one_decimal(*v * 100.0);
}

std::optional<double> degrees(std::optional<float> radians) {
    const auto v = finite(radians);
    if (!v) return std::nullopt;
    double deg = std::fmod(*v * 180.0 / std::numbers::pi, 360.0);
    // fmod keeps the sign of its input, so a negative angle is moved up one turn: -90 becomes 270.
    if (deg < 0) deg += 360.0;
    deg = one_decimal(deg);
    // Rounding can reach a full turn, as 359.97 becomes 360.0, which is stored as 0 to keep the
    // result below 360.
    return deg >= 360.0 ? 0.0 : deg;
}

bool is_wet_level(std::uint8_t level) { return level > kDryUpTo; }

void widen(TemperatureRange& range, std::optional<float> value) {
    if (!value || !std::isfinite(*value)) return;
    // The first value sets both ends; otherwise the default zeros would count as a measured
    // temperature.
    if (!range.set) {
        range = TemperatureRange{true, *value, *value};
        return;
    }
    range.min = std::min(range.min, *value);
    range.max = std::max(range.max, *value);
}

// The limit itself counts: a stint that saw 28 and 31 degrees has changed, whatever its last
// temperature was.
bool spans_change(const TemperatureRange& range) {
    return range.set && range.max - range.min >= kTrackTempChangeC;
}

}  // namespace

std::string_view conditions_change_reason_text(ConditionsChangeReason reason) {
    switch (reason) {
        case ConditionsChangeReason::wetness: return "wetness";
        case ConditionsChangeReason::precipitation: return "precipitation";
        case ConditionsChangeReason::track_temp: return "trackTemp";
        case ConditionsChangeReason::declared_wet: return "declaredWet";
    }
    return "wetness";
}

StintConditions snapshot_conditions(const LiveConditionsReading& reading) {
    StintConditions s;
    s.track_temp_c = rounded(reading.track_temp_c);
    s.track_temp_crew_c = rounded(reading.track_temp_crew_c);
    s.air_temp_c = rounded(reading.air_temp_c);
    s.wetness = reading.wetness;
    // Without a wetness level `wet` stays absent rather than false, which lets the close tell
    // unknown from dry.
    if (reading.wetness) s.wet = is_wet_level(*reading.wetness);
    s.declared_wet = reading.declared_wet;
    s.precipitation_pct = percent(reading.precipitation);
    s.skies = reading.skies;
    s.wind_speed_mps = rounded(reading.wind_speed_mps);
    s.wind_dir_deg = degrees(reading.wind_dir_rad);
    s.humidity_pct = percent(reading.humidity);
    s.fog_pct = percent(reading.fog);
    if (const auto t = finite(reading.time_of_day_s)) {
        // Whole seconds here, not one decimal; as in one_decimal, a negative zero is stored as 0.
        const double whole = std::round(*t);
        s.time_of_day_s = whole == 0.0 ? 0.0 : whole;
    }
    s.rubber = reading.rubber;
    s.dynamic_track = reading.dynamic_track;
    s.fuel_l = rounded(reading.fuel_l);
    s.tyre_compound = reading.tyre_compound;
    return s;
}

void track_conditions(ConditionsTracker& tracker, const LiveConditionsReading& reading) {
    if (reading.wetness) {
        const SurfaceState now = is_wet_level(*reading.wetness) ? SurfaceState::wet : SurfaceState::dry;
        if (tracker.surface == SurfaceState::unknown) {
            tracker.surface = now;
        } else if (tracker.surface != now) {
            // Mixed is final: it differs from both dry and wet, so later readings land here again.
            tracker.surface = SurfaceState::mixed;
        }
        // The level is compared with the first one seen. A move from 1 to 2 marks the wetness as
        // changed while the surface stays dry.
        if (!tracker.wetness) {
            tracker.wetness = reading.wetness;
        } else if (*tracker.wetness != *reading.wetness) {
            tracker.wetness_changed = true;
        }
    }
    if (const auto p = finite(reading.precipitation)) {
        // Only the presence of precipitation matters, so rain growing from 0.1 to 0.5 is no
        // change, but going from 0 to 0.1 is.
        const bool raining = *p > 0;
        if (!tracker.raining) {
            tracker.raining = raining;
        } else if (*tracker.raining != raining) {
            tracker.precipitation_changed = true;
        }
    }
    if (reading.declared_wet) {
        if (!tracker.declared_wet) {
            tracker.declared_wet = reading.declared_wet;
        } else if (*tracker.declared_wet != *reading.declared_wet) {
            tracker.declared_wet_changed = true;
        }
    }
    widen(tracker.track_temp, reading.track_temp_c);
    widen(tracker.track_temp_crew, reading.track_temp_crew_c);
}

ConditionsTracker divuved_stint_conditions(const LiveConditionsReading& reading) {
    ConditionsTracker tracker;
    tracker.open = snapshot_conditions(reading);
    track_conditions(tracker, reading);
    return tracker;
}

ClosedConditions close_stint_conditions(ConditionsTracker& tracker, const LiveConditionsReading& reading) {
    ClosedConditions closed;
    // The open reading alone decided the surface at open.
    const auto& wet = tracker.open.wet;
    // Taken from the opening snapshot, because the tracker's surface may have become mixed since.
    // An opening without a level gives unknown, even if a later reading supplied one.
    closed.surface_at_open = !wet ? SurfaceState::unknown : *wet ? SurfaceState::wet : SurfaceState::dry;
    // Has to come before the flags are read, so that a change first visible in the closing reading
    // is still reported. It also alters the caller's tracker.
    track_conditions(tracker, reading);
    closed.close = snapshot_conditions(reading);
    if (tracker.wetness_changed) closed.reasons.push_back(ConditionsChangeReason::wetness);
    if (tracker.precipitation_changed) closed.reasons.push_back(ConditionsChangeReason::precipitation);
    // The two temperature readings keep separate ranges, so a constant offset between them is not
    // taken for a change. Both together add a single reason.
    if (spans_change(tracker.track_temp) || spans_change(tracker.track_temp_crew)) {
        closed.reasons.push_back(ConditionsChangeReason::track_temp);
    }
    if (tracker.declared_wet_changed) closed.reasons.push_back(ConditionsChangeReason::declared_wet);
    closed.changed = !closed.reasons.empty();
    closed.surface_at_close = tracker.surface;
    return closed;
}

}  // namespace zv::programme_model
