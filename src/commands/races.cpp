/*
 * Passes the track and car names to the sync layer's race matching and writes the answer as JSON
 * text, or turns its sync error into the command's error.
 */
#include "commands/races.hpp"

#include "commands/status.hpp"
#include "core/json.hpp"
#include "sync/matching_races.hpp"

#include <utility>

namespace zv::commands {

core::async::Task<CommandReply> get_matching_races(sync::SyncService& service, std::string track_name,
                                                   std::string car_name) {
    auto answer = co_await sync::matching_races_for_names(service, std::move(track_name), std::move(car_name));
    if (!answer) co_return std::unexpected(sync_error_reply(std::move(answer.error())));
    co_return core::write_json(*answer);
}

}  // namespace zv::commands
