#pragma once

// The signed-in account's races as the backend keeps them in `race_events`,
// each with whether the account has prepared it: read from the cloud with
// the races' preparations, cached per account (`race_lists` and the race
// programme cache) and served from that copy while a complete refresh is
// under a minute old or when the cloud cannot be read; grouped into
// upcoming, unscheduled and past races by the driver's local date.

#include "core/async.hpp"
#include "core/clock.hpp"
#include "core/sync_state.hpp"
#include "storage/connection.hpp"
#include "sync/races/programme_cache.hpp"
#include "sync/races/race_combo.hpp"
#include "sync/races/race_match.hpp"
#include "sync/service.hpp"
#include "sync/sync_error.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zv::sync {

inline constexpr std::string_view kRaceListColumnsFull =
    "id,name,series,priority,status,race_date,race_time,race_minutes,created_at,track,car,sim,iracing_track_id,"
    "source_car_id,source_track_id,source_layout_id";
inline constexpr std::string_view kRaceListColumnsNamesOnly =
    "id,name,series,priority,status,race_date,race_time,race_minutes,created_at,track,car,sim,iracing_track_id";
inline constexpr std::size_t kRaceListLimit = 200;
inline constexpr std::size_t kPreparationBatchSize = 40;
inline constexpr std::chrono::seconds kRaceListFreshFor{60};
// Past races older than this are neither asked for nor shown.
inline constexpr std::chrono::days kPastRaceWindow{30};

// One row of the `race_events` answer; also the first members of a cached entry.
struct RaceListRow {
    std::string id;
    std::string name;
    std::optional<std::string> series;
    std::optional<std::string> priority;
    std::optional<std::string> status;
    std::optional<std::string> race_date;
    std::optional<std::string> race_time;
    std::optional<std::int64_t> race_minutes;
    std::optional<std::string> created_at;
    std::optional<std::string> track;
    std::string car;
    std::optional<std::string> sim;
    std::optional<std::int64_t> iracing_track_id;
    std::optional<std::string> source_car_id;
    std::optional<std::string> source_track_id;
    std::optional<std::string> source_layout_id;

    friend bool operator==(const RaceListRow&, const RaceListRow&) = default;
};

// A race as the copy keeps it: true `no_preparation` when the last complete
// cloud read found no preparation for it.
struct CachedRaceEntry {
    RaceListRow row;
    bool no_preparation = false;

    friend bool operator==(const CachedRaceEntry&, const CachedRaceEntry&) = default;
};

// The preparations of one batch of races, or the batch's error.
struct PreparationBatch {
    std::vector<std::string> race_ids;
    std::expected<std::vector<RacePreparation>, SyncError> preparations;
};

struct RaceListFetch {
    std::vector<RaceListRow> rows;
    std::vector<PreparationBatch> batches;
};

// "present": a programme of the race is cached; "none": the last complete
// read found no preparation; "unknown": neither.
enum class PreparationState : std::uint8_t { present, none, unknown };
std::string_view preparation_state_text(PreparationState state);

// The cached races with their cached programmes, as served.
struct RaceListSource {
    struct Race {
        CachedRaceEntry entry;
        std::optional<CachedRaceProgramme> programme;
    };
    std::vector<Race> races;
    core::WallTime fetched_at;
    bool stale = false;
};

struct RaceListEntry {
    std::string id;
    std::string name;
    std::optional<std::string> series;
    std::optional<std::string> priority;
    std::optional<std::string> status;
    RaceSimKind sim = RaceSimKind::other;
    std::string car;
    std::optional<std::string> track;
    std::optional<std::string> race_date;
    std::optional<std::string> race_time;
    std::optional<std::int64_t> race_minutes;
    std::optional<std::string> created_at;
    PreparationState preparation_state = PreparationState::unknown;
    // The race's cached programme, the preparation the list shows.
    std::optional<CachedRaceProgramme> programme;
};

struct RaceList {
    core::WallTime fetched_at;
    bool stale = false;
    bool truncated = false;
    std::vector<RaceListEntry> upcoming;
    std::vector<RaceListEntry> unscheduled;
    std::vector<RaceListEntry> past;
};

// The rows of a `race_events` answer: unknown keys ignored; a repeated key,
// a wrong type or a missing required key refuses the whole answer.
std::expected<std::vector<RaceListRow>, std::string> read_race_list_rows(std::string_view body);
// The cached entries (a missing `no_preparation` reads as false), and their
// compact JSON text: the row's members in order, absent ones as null, then
// `no_preparation`.
std::expected<std::vector<CachedRaceEntry>, std::string> read_cached_race_entries(std::string_view text);
std::string cached_race_entries_text(std::span<const CachedRaceEntry> entries);

// The account's races read from the cloud with their preparations, 40 races
// a batch; a batch that fails keeps its error and does not stop the next.
core::async::Task<std::expected<RaceListFetch, SyncError>> fetch_race_list(SyncService& service,
                                                                           std::string access_token,
                                                                           std::string user_id,
                                                                           std::chrono::year_month_day today);

// The list the front end shows: the copy while fresh, else the cloud's
// (stored), else the copy marked stale, except for sign-in, cancel and
// version errors, which are returned. Cancelled when the account changed
// while the cloud was read.
core::async::Task<std::expected<RaceList, SyncError>> read_race_list(SyncService& service);

// The next read goes to the cloud.
void invalidate_race_list_cache(SyncService& service, std::string_view reason);

// The account's copy under the database lock, stale when `force_stale` or
// when a failed read is recorded; none (logged) when it is missing or unreadable.
std::optional<RaceListSource> read_cached_race_list(storage::Connection& connection, const core::AccountKey& account,
                                                    core::WallTime now, bool force_stale);

// Each entry with its cached programme, the primary items that this
// account's runs not yet uploaded met marked completed; a failed read of those
// runs leaves the programme as cached (logged). Under the database lock.
RaceListSource attach_race_programmes(storage::Connection& connection, const core::AccountKey& account,
                                      core::WallTime now, std::vector<CachedRaceEntry> entries,
                                      core::WallTime fetched_at, bool stale);

// Upcoming from `today` on, oldest first; past back to 30 days before
// `today`, newest first; undated (or not a calendar date) as listed.
RaceList group_race_list(RaceListSource source, std::chrono::year_month_day today);

}  // namespace zv::sync
