#pragma once

// The trigger families that speak of the driving: the spotter, the name of
// the corner ahead, a change of the reference lap, the pace alerts on each
// completed lap (a drop, the consistency, back on target, degradation) and
// the braking verdict of a lap. They read the tick's `driving` inputs.

#include <array>
#include <optional>
#include <span>

#include "callouts/triggers.hpp"

namespace zv::callouts {

// Puts the spotter, named place, reference, pace and brake verdict families
// in their slots. The pace family starts a stint in the session families'
// stint book when the pace stint changes, if those families are installed.
void install_driving_triggers(TriggerState& state);

// A corner's identifier is 1 to 128 ASCII letters, digits, '_' or '-'; its
// display name, trimmed, 1 to 60 characters of valid text without control
// characters or line and paragraph separators; its presence count non-zero.
bool named_place_announceable(const NamedPlace& place);

// The least-squares slope of four lap times against x = -1.5, -0.5, 0.5, 1.5,
// in seconds per lap; none unless all four are finite.
std::optional<double> pace_slope_of_four(std::span<const double, 4> laps);

// Whether a spotter or corner call-out still says what the tick sees.
bool spotter_reading_holds(const Spotter& payload, const TriggerContext& context);
bool named_place_holds(const CornerName& payload, const TriggerContext& context);

}  // namespace zv::callouts
