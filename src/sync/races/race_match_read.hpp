#pragma once

// The races of the account's calendar that a session could be practice for:
// the account's upcoming races read from the backend's `race_events`, matched
// by the race matching rules, at most five kept, each with its refreshed
// programme. Also the read of one race by id for the programme commands, and
// a small process-wide cache of every race row read.

#include "core/async.hpp"
#include "sync/races/programme_cache.hpp"
#include "sync/races/race_match.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kRaceEventsPath = "/rest/v1/race_events";
inline constexpr std::string_view kRaceColumnsFull =
    "id,name,race_date,race_time,track,car,sim,iracing_track_id,source_car_id,source_track_id,source_layout_id";
inline constexpr std::string_view kRaceColumnsNamesOnly = "id,name,race_date,race_time,track,car,sim,iracing_track_id";
inline constexpr std::size_t kMatchingRaceLimit = 5;
inline constexpr std::size_t kRaceReadLimit = 200;
inline constexpr std::size_t kRaceMatchCacheLimit = 512;

// One matched race with the session types of its programme's practice phases
// (in programme order) and the outcome of its programme refresh.
struct MatchedRace {
    std::string id;
    std::string name;
    std::string track;
    std::string car;
    std::optional<std::string> race_date;
    std::optional<std::string> race_time;
    std::vector<std::string> fp_types;
    ProgrammeRefresh programme;
};

// The rows of a `race_events` answer (unknown keys ignored, a repeated key refused).
std::expected<std::vector<MatchingRaceRow>, std::string> read_matching_race_rows(std::string_view body);

// The account's upcoming races that match the session, at most five, in the
// order read; a programme that cannot be refreshed becomes that race's outcome.
core::async::Task<std::expected<std::vector<MatchedRace>, SyncError>> read_matching_races(
    SyncService& service, SessionRaceContext session);

// One race of the account by id; none (and out of the cache) when the cloud
// no longer has it.
core::async::Task<std::expected<std::optional<MatchingRaceRow>, SyncError>> read_race_for_combo_check(
    SyncService& service, std::string race_id);

// The race-match cache, keyed by (user id, race id). An insert into a full
// cache empties it first.
std::optional<MatchingRaceRow> cached_matching_race(std::string_view user_id, std::string_view race_id);
void remember_matching_race(std::string_view user_id, const MatchingRaceRow& row);
void remember_matching_races(std::string_view user_id, std::span<const MatchingRaceRow> rows);
void forget_matching_race(std::string_view user_id, std::string_view race_id);

// Builds a `race_events` query for the full column list or for names only.
using RaceQuery = std::function<std::string(bool full)>;
// One read of `race_events`: the 2xx body, asked again with names only (and
// the switch noted under `label`) when the backend lacks the canonical columns.
core::async::Task<std::expected<std::string, SyncError>> send_race_events_read(SyncService& service,
                                                                              std::string token, RaceQuery query,
                                                                              std::string_view label);

// HTTP 400 with the database code "42703" naming one of the canonical columns.
bool is_missing_canonical_columns_error(long status, std::string_view body);
// Switches every later race read to names only; logged once per service.
void note_no_canonical_race_ids(SyncService& service, std::string_view read_label);

}  // namespace zv::sync
