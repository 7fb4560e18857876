#pragma once

// Offline copies of the signed-in account's race list and of each race's
// programme (its preparation phases), so that a failed fetch does not wipe
// what is known. Every row is keyed by the account (owner and environment):
// one account never reads or changes another's rows.

#include "core/clock.hpp"
#include "storage/account_scope.hpp"
#include "storage/connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zv::storage {

struct RaceListCache {
    core::WallTime fetched_at;
    std::optional<core::WallTime> last_fetch_failed_at;
    std::string races_json;  // a JSON array

    friend bool operator==(const RaceListCache&, const RaceListCache&) = default;
};

struct RaceProgrammeRecord {
    std::string race_event_id;
    std::string preparation_id;
    std::string updated_at;  // as the backend gives it
    std::string phases_json;  // must be a JSON array
    core::WallTime fetched_at;
};

// The account's cached race list, or none. A time text that does not read
// ("YYYY-MM-DD", "T", "t" or a blank, "HH:MM:SS", optional fraction and
// offset) or a list that is not a JSON array fails the call with a
// conversion error of that column.
Result<std::optional<RaceListCache>> load_race_list_cache(Connection& connection, const AccountScope& scope);

// Stores or replaces the account's race list as fetched at `fetched_at` and
// clears its failure mark.
Result<void> store_race_list(Connection& connection, const AccountScope& scope, core::WallTime fetched_at,
                             std::string_view races_json);
// Stamps a failed read on the account's race list; false when it has none.
Result<bool> mark_race_list_fetch_failed(Connection& connection, const AccountScope& scope, core::WallTime failed_at);

// A cached programme as stored, with its failure mark.
struct StoredRaceProgramme {
    std::string preparation_id;
    std::string updated_at;
    core::WallTime fetched_at;
    std::optional<core::WallTime> last_fetch_failed_at;
    std::string phases_json;
};

// The account's cached programme of one race, or none. A time text that does
// not read (the forms `load_race_list_cache` takes) fails the call with a
// conversion error of that column.
Result<std::optional<StoredRaceProgramme>> load_race_programme(Connection& connection, const AccountScope& scope,
                                                               std::string_view race_event_id);

// Stores or replaces the programme of one race and clears an earlier failure
// mark. Phases that are not a JSON array are refused by the table (a
// constraint error) and the stored row stays as it was.
Result<void> store_race_programme(Connection& connection, const AccountScope& scope,
                                  const RaceProgrammeRecord& programme);

// The number of rows deleted (0 or 1).
Result<std::int64_t> delete_race_programme(Connection& connection, const AccountScope& scope,
                                           std::string_view race_event_id);

// Stamps a failed fetch on the cached programme, whose phases stay readable.
// False when the race has no cached programme; nothing is written then.
Result<bool> mark_race_programme_fetch_failed(Connection& connection, const AccountScope& scope,
                                              std::string_view race_event_id, core::WallTime failed_at);

// Drop every cached programme or race list of another account than `keep`,
// so that a new sign-in leaves nothing of the previous account readable; the
// number of rows deleted.
// The race whose newest cached programme is of the preparation, or none.
Result<std::optional<std::string>> race_of_cached_preparation(Connection& connection, const AccountScope& scope,
                                                              std::string_view preparation_id);

Result<int> purge_other_accounts_race_programmes(Connection& connection, const AccountScope& keep);
Result<int> purge_other_accounts_race_lists(Connection& connection, const AccountScope& keep);

}  // namespace zv::storage
