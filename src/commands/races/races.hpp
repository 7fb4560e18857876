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

// The race's refreshed programme as its view, or null without one.
core::async::Task<CommandReply> get_race_programme(sync::SyncService& service, std::string race_event_id);

// Links the recorded session to the race in the cloud and locally; null.
core::async::Task<CommandReply> link_session_to_race(sync::SyncService& service, std::string session_id,
                                                     std::string race_event_id, std::string practice_type);

}  // namespace zv::commands
