/*
 * Keeps one race list per account and one programme per account and race, each with the time it
 * was fetched and the time of the last failed fetch. A store replaces the content and clears the
 * failure time, while a mark sets the failure time and leaves the content alone, so a reader can
 * show old data and still know that the newest attempt failed. Times are written as RFC 3339 text
 * and parsed back on load, where a text that does not parse fails the load. The two purges work
 * across accounts and are separate statements on separate tables.
 */
#include "storage/uploads/race_caches.hpp"

#include "core/try.hpp"
#include "storage/internal/row_reader.hpp"
#include "storage/time_text.hpp"

namespace zv::storage {

namespace {

// The last column tells whether the list is the JSON array the record promises.
constexpr std::string_view kLoadRaceList =
    "SELECT fetched_at, last_fetch_failed_at, races_json, CASE WHEN typeof(races_json) = 'text' "
    "AND json_valid(races_json) THEN json_type(races_json) = 'array' ELSE 0 END "
    "FROM race_lists WHERE owner_user_id = ?1 AND environment = ?2";
// The conflict target is the whole key, so a second store for the same race overwrites the row in
// place. The failure time is a literal NULL in both branches, which is why it is not among the
// bound values.
constexpr std::string_view kStoreRaceProgramme =
    "INSERT INTO race_programmes (owner_user_id, environment, race_event_id, preparation_id, updated_at, fetched_at, "
    "last_fetch_failed_at, phases_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7) "
    "ON CONFLICT (owner_user_id, environment, race_event_id) DO UPDATE SET preparation_id = excluded.preparation_id, "
    "updated_at = excluded.updated_at, fetched_at = excluded.fetched_at, last_fetch_failed_at = NULL, "
    "phases_json = excluded.phases_json";
constexpr std::string_view kLoadRaceProgramme =
    "SELECT preparation_id, updated_at, fetched_at, last_fetch_failed_at, phases_json FROM race_programmes "
    "WHERE owner_user_id = ?1 AND environment = ?2 AND race_event_id = ?3";
constexpr std::string_view kDeleteRaceProgramme =
    "DELETE FROM race_programmes WHERE owner_user_id = ?1 AND environment = ?2 AND race_event_id = ?3";
// The conditions are joined with OR, so a row of the same owner in another environment is deleted
// too; with AND it would survive the switch.
constexpr std::string_view kPurgeOtherRaceProgrammes =
    "DELETE FROM race_programmes WHERE owner_user_id <> ?1 OR environment <> ?2";
constexpr std::string_view kPurgeOtherRaceLists = "DELETE FROM race_lists WHERE owner_user_id <> ?1 OR environment <> ?2";
constexpr std::string_view kStoreRaceList =
    "INSERT INTO race_lists (owner_user_id, environment, fetched_at, last_fetch_failed_at, races_json) "
    "VALUES (?1, ?2, ?3, NULL, ?4) ON CONFLICT (owner_user_id, environment) DO UPDATE SET "
    "fetched_at = excluded.fetched_at, last_fetch_failed_at = NULL, races_json = excluded.races_json";
// A plain update: it creates no row for an account without a list, and fetched_at keeps the time
// of the last good fetch.
constexpr std::string_view kMarkRaceListFailed =
    "UPDATE race_lists SET last_fetch_failed_at = ?3 WHERE owner_user_id = ?1 AND environment = ?2";
constexpr std::string_view kMarkRaceProgrammeFailed =
    "UPDATE race_programmes SET last_fetch_failed_at = ?4 WHERE owner_user_id = ?1 AND environment = ?2 "
    "AND race_event_id = ?3";

// Names the column and table in the message, so that a failed load points at the stored value; the
// default table serves the race list loader.
DatabaseError cache_conversion_error(std::string_view column, std::string_view table = "race_lists") {
    return DatabaseError::other(OtherErrorKind::conversion_failed,
                                "Column " + std::string(column) + " of " + std::string(table) + " does not convert");
}

// Older writers left a blank for "T" or no offset (read as UTC).
std::optional<core::WallTime> read_cache_time(std::string text) {
    // The blank sits at index 10, right after the ten characters of the date: "2024-05-01
    // 10:00:00" becomes "2024-05-01T10:00:00". The length test comes first because a bare date has
    // no index 10.
    if (text.size() > 10 && text[10] == ' ') text[10] = 'T';
    // The text is tried as it stands first, so one that carries its own offset keeps it.
    if (auto t = core::parse_rfc3339(text)) return t;
    // "2024-05-01T10:00:00" fails above for want of an offset and parses here with the Z added. A
    // text that is malformed in another way fails again and gives no value, which the loaders turn
    // into an error.
    return core::parse_rfc3339(text + "Z");
}

}  // namespace

Result<std::optional<RaceListCache>> load_race_list_cache(Connection& connection, const AccountScope& scope) {
    auto stmt = ZV_TRY(connection.prepare(kLoadRaceList));
    ZV_TRY(stmt.bind_all(scope.owner, scope.environment));
    auto has_row = ZV_TRY(stmt.step());
    if (!has_row) return std::optional<RaceListCache>{};

    std::string fetched_at;
    std::optional<std::string> failed_at;
    RaceListCache cache;
    bool is_array = false;
    // The reads go into locals and the record without a check in between; their error is looked at
    // once, before any of the values is used.
    RowReader r(stmt);
    r.read(0, fetched_at);
    r.read(1, failed_at);
    r.read(2, cache.races_json);
    r.read(3, is_array);
    if (r.error()) return std::unexpected(*r.error());

    const auto fetched = read_cache_time(std::move(fetched_at));
    if (!fetched) return std::unexpected(cache_conversion_error("fetched_at"));
    cache.fetched_at = *fetched;
    // NULL means no failure since the last store and leaves the field empty. A text that is
    // present but does not parse must not look the same, so it is an error.
    if (failed_at) {
        cache.last_fetch_failed_at = read_cache_time(std::move(*failed_at));
        if (!cache.last_fetch_failed_at) return std::unexpected(cache_conversion_error("last_fetch_failed_at"));
    }
    // The select sets this flag to 0 for a value that is not text, for malformed JSON and for
    // valid JSON of another type such as {}. The query tests json_valid first because json_type
    // raises an error on malformed input, which would fail the whole select. The times are checked
    // before the list, so a row with both wrong reports the time.
    if (!is_array) return std::unexpected(cache_conversion_error("races_json"));
    return std::optional<RaceListCache>(std::move(cache));
}

Result<void> store_race_list(Connection& connection, const AccountScope& scope, core::WallTime fetched_at,
                             std::string_view races_json) {
    ZV_TRY(connection.execute(kStoreRaceList, scope.owner, scope.environment, rfc3339_text(fetched_at), races_json));
    return {};
}

Result<bool> mark_race_list_fetch_failed(Connection& connection, const AccountScope& scope, core::WallTime failed_at) {
    auto changed = ZV_TRY(connection.execute(kMarkRaceListFailed, scope.owner, scope.environment,
                                             rfc3339_text(failed_at)));
    // Owner and environment are the conflict key of the table, so the count is 0 or 1.
    return changed > 0;
}

Result<std::optional<StoredRaceProgramme>> load_race_programme(Connection& connection, const AccountScope& scope,
                                                               std::string_view race_event_id) {
    auto stmt = ZV_TRY(connection.prepare(kLoadRaceProgramme));
    ZV_TRY(stmt.bind_all(scope.owner, scope.environment, race_event_id));
    auto has_row = ZV_TRY(stmt.step());
    if (!has_row) return std::optional<StoredRaceProgramme>{};

    StoredRaceProgramme programme;
    std::string fetched_at;
    std::optional<std::string> failed_at;
    RowReader r(stmt);
    r.read(0, programme.preparation_id);
    r.read(1, programme.updated_at);
    r.read(2, fetched_at);
    r.read(3, failed_at);
    r.read(4, programme.phases_json);
    if (r.error()) return std::unexpected(*r.error());

    // Only the two fetch times are converted. The programme's updated_at is handed back as the
    // stored text, and its phases are not checked on this side.
    const auto fetched = read_cache_time(std::move(fetched_at));
    if (!fetched) return std::unexpected(cache_conversion_error("fetched_at", "race_programmes"));
    programme.fetched_at = *fetched;
    if (failed_at) {
        programme.last_fetch_failed_at = read_cache_time(std::move(*failed_at));
        if (!programme.last_fetch_failed_at) {
            return std::unexpected(cache_conversion_error("last_fetch_failed_at", "race_programmes"));
        }
    }
    return std::optional<StoredRaceProgramme>(std::move(programme));
}

Result<void> store_race_programme(Connection& connection, const AccountScope& scope,
                                  const RaceProgrammeRecord& programme) {
    // The values follow the numbering ?1 to ?7 of the statement; swapping two texts would still
    // compile and store them in the wrong columns.
    ZV_TRY(connection.execute(kStoreRaceProgramme, scope.owner, scope.environment, programme.race_event_id,
                              programme.preparation_id, programme.updated_at,
                              rfc3339_text(programme.fetched_at), programme.phases_json));
    return {};
}

Result<std::int64_t> delete_race_programme(Connection& connection, const AccountScope& scope,
                                           std::string_view race_event_id) {
    // The condition covers the full key, so at most one row goes, and a race without a programme
    // gives 0 and no error.
    auto deleted = ZV_TRY(connection.execute(kDeleteRaceProgramme, scope.owner, scope.environment, race_event_id));
    return deleted;
}

Result<bool> mark_race_programme_fetch_failed(Connection& connection, const AccountScope& scope,
                                              std::string_view race_event_id, core::WallTime failed_at) {
    auto changed = ZV_TRY(connection.execute(kMarkRaceProgrammeFailed, scope.owner, scope.environment, race_event_id,
                                             rfc3339_text(failed_at)));
    return changed > 0;
}

Result<std::optional<std::string>> race_of_cached_preparation(Connection& connection, const AccountScope& scope,
                                                              std::string_view preparation_id) {
    // The preparation is not part of the key, so rows of several races can hold the same one; the
    // sort by fetch time decides which race is returned.
    auto stmt = ZV_TRY(connection.prepare(
        "SELECT race_event_id FROM race_programmes WHERE owner_user_id = ?1 AND environment = ?2 "
        "AND preparation_id = ?3 ORDER BY fetched_at DESC LIMIT 1"));
    ZV_TRY(stmt.bind_all(scope.owner, scope.environment, preparation_id));
    const bool has_row = ZV_TRY(stmt.step());
    if (!has_row) return std::optional<std::string>{};
    std::string race_event_id;
    RowReader r(stmt);
    r.read(0, race_event_id);
    if (r.error()) return std::unexpected(*r.error());
    return std::optional<std::string>(std::move(race_event_id));
}

// Removes programmes only. The race lists need the call below, and a caller that wants both gone
// together has to wrap the two in one transaction.
Result<int> purge_other_accounts_race_programmes(Connection& connection, const AccountScope& keep) {
    return connection.execute(kPurgeOtherRaceProgrammes, keep.owner, keep.environment);
}

Result<int> purge_other_accounts_race_lists(Connection& connection, const AccountScope& keep) {
    return connection.execute(kPurgeOtherRaceLists, keep.owner, keep.environment);
}

}  // namespace zv::storage
