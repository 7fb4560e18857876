#pragma once

// When there is room to listen: the driving situation of a tick (off the
// brakes, throttle open, wheel nearly straight, not in or just before a zone
// of the lap), the lap time estimate every lap-based rule uses, and the
// speaking budget the dispatch pass asks before it starts a call-out.

#include <cstdint>
#include <optional>
#include <vector>

namespace zv::callouts {

class CalloutScheduler;

// A zone of the lap as lap-distance fractions; an end below the start wraps
// past the start line.
struct TrackZone {
    double start = 0.0;
    double end = 0.0;
};

// What the calm test reads of the coaching record beside the pedals: the
// zones, the reference's track length and lap time, and the two pace figures.
struct CoachingFigures {
    std::vector<TrackZone> zones;
    std::optional<double> track_length_m;
    std::optional<std::uint32_t> reference_lap_ms;
    std::optional<double> pace_estimate_s;
    std::optional<double> second_lap_time_s;
};

// The tick's inputs for the calm test; the pedals and the lap fraction are
// the context's own fields.
struct CalmInputs {
    std::optional<double> steering;  // only its absolute value is compared
    std::optional<CoachingFigures> coaching;
};

// `DrivingCalm`: 0 no data, 1 braking, 2 throttle lifted, 3 steering, 4 no lap
// position, 5 zone ahead, 6 inside a zone, 7 calm.
enum class DrivingCalm : std::uint8_t {
    no_data = 0,
    braking = 1,
    throttle_lifted = 2,
    steering = 3,
    no_lap_position = 4,
    zone_ahead = 5,
    inside_zone = 6,
    calm = 7,
};

struct DriverInputs {
    std::optional<double> brake;
    std::optional<double> throttle;
    std::optional<double> steering;
    std::optional<double> lap_fraction;
};

struct TrackZoneList {
    std::vector<TrackZone> zones;
    std::optional<double> track_length_m;
};

TrackZoneList track_zone_list(const std::optional<CoachingFigures>& coaching);
DrivingCalm classify_driving_calm(const DriverInputs& inputs, const TrackZoneList& zones);

// Seconds; none without a record or without a positive figure.
std::optional<double> lap_time_estimate(const std::optional<CoachingFigures>& coaching);

// Whether a call-out may start now: nothing is spoken, the minimum gap since
// the last delivery has passed and the per-lap budget (strict: also the
// per-calm-window budget) is not spent.
bool may_speak_now(const CalloutScheduler& scheduler, std::uint64_t now_ms, bool strict);
// The same without the speech under way: what a call-out that interrupts it
// is held to.
bool speaking_budget_allows(const CalloutScheduler& scheduler, std::uint64_t now_ms, bool strict);
// The budget a started call-out spends: one more this lap and, for a call-out
// with a kind, one more in the current calm window (the first of a new window
// restarts the count).
void spend_speaking_budget(CalloutScheduler& scheduler, bool with_kind);

}  // namespace zv::callouts
