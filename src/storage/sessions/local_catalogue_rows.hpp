#pragma once

// The rows of the local analysis catalogue: the counts, sessions and laps of
// one owner scope in the catalogue's order, each row's columns read as their
// types (another type is invalid data) and handed on one by one, the owner
// predicate the local reads of stored laps share, and the blob of one
// stored lap.

#include "core/owner_scope.hpp"
#include "storage/connection.hpp"
#include "storage/sessions/local_lap_rows.hpp"
#include "telemetry/read_budget.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zv::storage {

// The rows of a scope, with the owner key bound to ?m and the environment key
// to ?n (core::owner_scope_query_keys): a scope without owner selects the
// rows without owner_user_id; one with an owner only that owner's rows in
// that environment.
std::string owner_scope_predicate(std::string_view alias, int owner_param, int environment_param);

// The scope's sessions and their laps; a count that does not read, or is
// negative, is the budget's end or query failed.
struct CatalogueCounts {
    std::uint64_t sessions = 0;
    std::uint64_t laps = 0;
};
RowRead<CatalogueCounts> read_catalogue_counts(Connection& connection, const core::OwnerScope& scope,
                                               const telemetry::ReadBudget& budget);

// A session row: its id when it is 36 bytes of text, its sim when "iracing"
// or "lmu", its sync state.
struct CatalogueSessionRow {
    std::optional<std::string> id;
    std::optional<std::string> sim;
    std::int64_t is_synced = 0;
};
// A lap row: its id and session id when each is 36 bytes of text, its
// session's sim as above, the two sync states and whether it has a blob.
struct CatalogueLapRow {
    std::optional<std::string> id;
    std::optional<std::string> session_id;
    std::optional<std::string> sim;
    std::int64_t is_synced = 0;
    std::optional<std::int64_t> session_synced;
    bool has_blob = false;
};
// Up to `limit` rows: live sessions before removed ones, newest start first
// (a start that does not parse last), then id descending; laps live first,
// then in their sessions' order, then by id. The budget is checked before
// each row is handed to `take`; the first failure, of a row or of `take`,
// ends the read.
RowRead<void> read_catalogue_sessions(Connection& connection, const core::OwnerScope& scope, std::int64_t limit,
                                      const telemetry::ReadBudget& budget,
                                      const std::function<RowRead<void>(const CatalogueSessionRow&)>& take);
RowRead<void> read_catalogue_laps(Connection& connection, const core::OwnerScope& scope, std::int64_t limit,
                                  const telemetry::ReadBudget& budget,
                                  const std::function<RowRead<void>(const CatalogueLapRow&)>& take);

// The stored sample blob of one lap of one session, inside the caller's
// transaction: the no-row failure when the lap is not stored under that
// session, a type failure when the value is not a blob.
Result<std::vector<std::uint8_t>> read_local_lap_blob(Connection& connection, std::string_view lap_id,
                                                      std::string_view session_id);

}  // namespace zv::storage
