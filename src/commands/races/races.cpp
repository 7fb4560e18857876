/*
 * Answers three race commands by awaiting a sync operation and turning its outcome into a command
 * reply. A sync error becomes the command error text, and a success becomes JSON text or the null
 * reply. Each coroutine borrows the service by reference, so it must outlive the task.
 */
#include "commands/races/races.hpp"

#include "commands/sync/status.hpp"
#include "core/json.hpp"
#include "sync/races/matching_races.hpp"
#include "sync/races/programme_cache.hpp"
#include "sync/races/programme_view.hpp"
#include "sync/races/session_race_link.hpp"

#include <utility>

namespace zv::commands {

core::async::Task<CommandReply> get_matching_races(sync::SyncService& service, std::string track_name,
                                                   std::string car_name) {
    auto answer = co_await sync::matching_races_for_names(service, std::move(track_name), std::move(car_name));
    if (!answer) co_return std::unexpected(sync_error_reply(std::move(answer.error())));
    co_return core::write_json(*answer);
}

core::async::Task<CommandReply> get_race_programme(sync::SyncService& service, std::string race_event_id) {
    auto programme = co_await sync::refresh_race_programme(service, std::move(race_event_id));
    if (!programme) co_return std::unexpected(sync_error_reply(std::move(programme.error())));
    // Two levels are unwrapped here: the outer result says whether the refresh worked, the inner
    // one whether the race has a programme. No programme is a successful null, not an error.
    if (!*programme) co_return std::string(kNullReply);
    co_return core::write_json(sync::race_programme_view_json(sync::build_race_programme_view(**programme)));
}

core::async::Task<CommandReply> link_session_to_race(sync::SyncService& service, std::string session_id,
                                                     std::string race_event_id, std::string practice_type) {
    auto linked = co_await sync::patch_session_race_link(service, std::move(session_id), std::move(race_event_id),
                                                         std::move(practice_type));
    // The link's success carries no data to the front end, so only a failure needs its own text.
    if (!linked) co_return std::unexpected(sync_error_reply(std::move(linked.error())));
    co_return std::string(kNullReply);
}

}  // namespace zv::commands
