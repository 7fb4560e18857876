#pragma once

// The IPC rows of the live readings the front end takes while the driver
// prepares a race on track.

#include "app/command_row.hpp"
#include "core/json.hpp"
#include "live/publisher.hpp"

#include <vector>

namespace zv::app {

// {sim, surface, wetness, trackTempC, airTempC, fuelL, tankCapacityL,
// tankCapacityEstimated} of the published live status, or null without a
// live session. The surface is "wet" from wetness level 3; the tank capacity
// is an estimate where it is derived, not read; a reading the live frame
// does not carry (Le Mans Ultimate publishes no weather) stays null.
core::Json live_conditions_json(const live::LiveStatusDto& status);

std::vector<CommandRow> preparation_command_rows();

}  // namespace zv::app
