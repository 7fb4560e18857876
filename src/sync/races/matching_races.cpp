/*
 * Turns the races matched to a track and car into the JSON array for the front end.
 * matching_races_for_names builds the session context, awaits the matching read and hands its
 * result to matching_races_reply, which drops races whose programme failed to load.
 */
#include "sync/races/matching_races.hpp"

#include "core/log_fmt.hpp"
#include "core/try.hpp"

#include <optional>
#include <utility>

namespace zv::sync {

std::expected<core::Json, SyncError> matching_races_reply(std::span<MatchedRace> races) {
    core::Json answer = core::Json::array();
    std::optional<SyncError> first_error;
    for (auto& race : races) {
        if (!race.programme) {
            core::log::event(core::log::logger<"sync::auxiliary">(), core::log::Level::warn,
                             "[programme] a matching race's preparation could not be read; it is left out: " +
                                 describe_sync_error(race.programme.error()),
                             {{"race", race.id}});
            // Comes after the log call, which still needs the error's text. The move empties the
            // error held in the caller's span.
            if (!first_error) first_error = std::move(race.programme.error());
            continue;
        }
        core::Json entry = core::Json::object();
        entry["id"] = race.id;
        entry["name"] = race.name;
        entry["raceDate"] = core::optional_json(race.race_date);
        entry["raceTime"] = core::optional_json(race.race_time);
        entry["track"] = race.track;
        entry["car"] = race.car;
        entry["fpTypes"] = race.fp_types;
        answer.push_back(std::move(entry));
    }
    // No matches at all is a valid empty array. With three matches and one readable, that one is
    // returned and the two errors are just logged.
    if (!races.empty() && answer.empty() && first_error) return std::unexpected(std::move(*first_error));
    return answer;
}

core::async::Task<std::expected<core::Json, SyncError>> matching_races_for_names(SyncService& service,
                                                                                 std::string track_name,
                                                                                 std::string car_name) {
    // No simulator is set here, so names alone decide.
    SessionRaceContext session;
    session.track_name = std::move(track_name);
    session.car_name = std::move(car_name);
    ZV_CO_TRY(auto matched, co_await read_matching_races(service, std::move(session)));
    co_return matching_races_reply(matched);
}

}  // namespace zv::sync
