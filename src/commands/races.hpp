#pragma once

// The front end's race commands.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "sync/service.hpp"

#include <string>

namespace zv::commands {

// [{id, name, raceDate, raceTime, track, car, fpTypes}] of the account's
// upcoming races that the track and car could be practice for; a failure is
// the command error of the sync error.
core::async::Task<CommandReply> get_matching_races(sync::SyncService& service, std::string track_name,
                                                   std::string car_name);

}  // namespace zv::commands
