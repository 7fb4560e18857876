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
// live session. The live frame carries the fuel and the tank capacity (an
// estimate where the capacity is derived, not read); readings it does not
// carry (surface, wetness, temperatures) stay null.
core::Json live_conditions_json(const live::LiveStatusDto& status);

std::vector<CommandRow> preparation_command_rows();

}  // namespace zv::app
