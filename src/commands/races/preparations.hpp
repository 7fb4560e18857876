#pragma once

// The front end's race list and the runs of a race preparation.

#include "commands/command_reply.hpp"
#include "core/async.hpp"
#include "core/json.hpp"
#include "sync/races/race_list.hpp"
#include "sync/service.hpp"

#include <string>

namespace zv::commands {

// {fetchedAt, stale, truncated, upcoming, unscheduled, past}, each race with
// its preparation's view or null.
core::Json race_list_json(const sync::RaceList& list);

core::async::Task<CommandReply> list_races(sync::SyncService& service);

core::async::Task<CommandReply> program_results_for_preparation(sync::SyncService& service,
                                                                std::string preparation_id);

}  // namespace zv::commands
