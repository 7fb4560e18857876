/*
 * Serves the race list and the runs of one preparation as JSON text. Both commands await a read in
 * the sync layer, log a warning and return the translated error if it fails, and otherwise
 * serialise what came back. The helpers build the list from the inside out: a race entry, an array
 * of entries, then the object with its three groups.
 */
#include "commands/races/preparations.hpp"

#include "commands/sync/status.hpp"
#include "core/log.hpp"
#include "storage/time_text.hpp"
#include "sync/races/preparation_results.hpp"
#include "sync/races/programme_view.hpp"

#include <utility>

namespace zv::commands {

namespace {

const auto& preparations_log() { return core::log::logger<"commands::preparations">(); }

// The switch has no default, so a compiler can warn when a new enumerator lacks a text. The final
// return covers a value outside the enumerators.
std::string_view race_sim_text(sync::RaceSimKind sim) {
    switch (sim) {
        case sync::RaceSimKind::iracing: return "iracing";
        case sync::RaceSimKind::lmu: return "lmu";
        case sync::RaceSimKind::other: return "other";
    }
    return "other";
}

// Writes the same set of keys for each race, whatever values it lacks.
core::Json race_entry_json(const sync::RaceListEntry& race) {
    core::Json out = core::Json::object();
    out["id"] = race.id;
    out["name"] = race.name;
    out["series"] = core::optional_json(race.series);
    out["priority"] = core::optional_json(race.priority);
    out["status"] = core::optional_json(race.status);
    out["sim"] = race_sim_text(race.sim);
    out["car"] = race.car;
    out["track"] = core::optional_json(race.track);
    out["raceDate"] = core::optional_json(race.race_date);
    out["raceTime"] = core::optional_json(race.race_time);
    out["raceMinutes"] = core::optional_json(race.race_minutes);
    out["createdAt"] = core::optional_json(race.created_at);
    out["preparationState"] = sync::preparation_state_text(race.preparation_state);
    // The programme is dereferenced, and its view built, when the race has one.
    out["preparation"] = race.programme
                             ? sync::race_programme_view_json(sync::build_race_programme_view(*race.programme))
                             : core::Json(nullptr);
    return out;
}

// Keeps the order of the given list. An empty list gives an empty array, not null.
core::Json race_entries_json(const std::vector<sync::RaceListEntry>& races) {
    core::Json out = core::Json::array();
    for (const auto& race : races) out.push_back(race_entry_json(race));
    return out;
}

}  // namespace

core::Json race_list_json(const sync::RaceList& list) {
    core::Json out = core::Json::object();
    out["fetchedAt"] = storage::rfc3339_text(list.fetched_at);
    out["stale"] = list.stale;
    out["truncated"] = list.truncated;
    out["upcoming"] = race_entries_json(list.upcoming);
    out["unscheduled"] = race_entries_json(list.unscheduled);
    out["past"] = race_entries_json(list.past);
    return out;
}

core::async::Task<CommandReply> list_races(sync::SyncService& service) {
    auto list = co_await sync::read_race_list(service);
    if (!list) {
        // The error is described before it is moved into the reply below. Swapping the two would
        // log a moved-from error.
        preparations_log()->warn("[preparations] the race list could not be served: {}",
                                 sync::describe_sync_error(list.error()));
        co_return std::unexpected(sync_error_reply(std::move(list.error())));
    }
    co_return core::write_json(race_list_json(*list));
}

core::async::Task<CommandReply> program_results_for_preparation(sync::SyncService& service,
                                                                std::string preparation_id) {
    auto results = co_await sync::read_preparation_results(service, std::move(preparation_id));
    if (!results) {
        // As in `list_races`, the log line has to read the error before the return moves it away.
        preparations_log()->warn("[preparations] the preparation's runs could not be read: {}",
                                 sync::describe_sync_error(results.error()));
        co_return std::unexpected(sync_error_reply(std::move(results.error())));
    }
    co_return core::write_json(sync::preparation_results_json(*results));
}

}  // namespace zv::commands
