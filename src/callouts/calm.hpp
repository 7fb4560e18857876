#pragma once

// When there is room to listen: the driving situation of a tick (off the
// brakes, throttle open, wheel nearly straight, not in or just before a zone
// of the lap), the lap time estimate every lap-based rule uses, and the
// speaking budget the dispatch pass asks before it starts a call-out.

#include <cstdint>
#include <optional>
#include <vector>

#include "callouts/calm_inputs.hpp"

namespace zv::callouts {

class CalloutScheduler;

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
