/*
 * Builds and runs the SQL that counts and lists the sessions and laps of one owner scope, and
 * fetches the telemetry blob of a single lap. The count and list queries embed the text of
 * owner_scope_predicate, so they agree on which sessions are in scope. Both list reads go through
 * for_each_row, which binds the limit and owner keys, checks the budget and passes each row to a
 * lambda that decodes it and calls the caller's take. Columns are read by position, so a change to
 * a SELECT list must be matched in its reader.
 */
#include "storage/local_catalogue_rows.hpp"

#include <utility>

namespace zv::storage {

namespace {

using telemetry::LapReadFailure;

// Live sessions before removed ones, then newest start first (a start that
// does not parse counts as 0, so last), then id descending.
constexpr std::string_view kLocalSessionOrder = "s.is_synced=2,COALESCE(unixepoch(s.started_at),0) DESC,s.id DESC";

// The predicate text appears twice but reuses ?1 and ?2, so two bound values serve both
// subqueries. Laps are counted through their session, so a lap whose session is absent or out of
// scope is not counted.
std::string local_count_query() {
    const std::string predicate = owner_scope_predicate("s", 1, 2);
    return "SELECT (SELECT COUNT(*) FROM sessions s WHERE " + predicate +
           "),(SELECT COUNT(*) FROM laps l JOIN sessions s ON s.id=l.session_id WHERE " + predicate + ")";
}

// The owner keys start at ?2 because for_each_row puts the limit in ?1. A CASE without ELSE yields
// NULL, so a session with a malformed id or another sim still comes back as a row, with that value
// empty. The cast to BLOB makes LENGTH count bytes, not characters.
std::string local_session_query() {
    return "SELECT CASE WHEN typeof(s.id)='text' AND LENGTH(CAST(s.id AS BLOB))=36 THEN s.id END,"
           "CASE WHEN s.sim IN ('iracing','lmu') THEN s.sim END,s.is_synced FROM sessions s WHERE " +
           owner_scope_predicate("s", 2, 3) + " ORDER BY " + std::string(kLocalSessionOrder) + " LIMIT ?1";
}

// The scope's sessions are numbered once in the session order (ids are
// unique, so the number orders exactly as the session order does) and the laps
// sorted by that number: the session order's start time is then parsed once per
// session rather than once per lap, and the lap sort compares one integer.
std::string local_lap_query() {
    // Laps with is_synced=2 come after the others whatever their session; within each group the
    // session number decides, then the lap id. A live lap of session 2 thus precedes a removed lap
    // of session 1. The blob itself is not fetched, only whether it holds at least one byte, and a
    // NULL blob gives 0.
    return "WITH o AS MATERIALIZED (SELECT s.id AS sid,s.sim AS sim,s.is_synced AS synced,row_number() OVER "
           "(ORDER BY " +
           std::string(kLocalSessionOrder) + ") AS place FROM sessions s WHERE " + owner_scope_predicate("s", 2, 3) +
           ") SELECT CASE WHEN typeof(l.id)='text' AND LENGTH(CAST(l.id AS BLOB))=36 THEN l.id END,"
           "CASE WHEN typeof(l.session_id)='text' AND LENGTH(CAST(l.session_id AS BLOB))=36 THEN l.session_id END,"
           "CASE WHEN o.sim IN ('iracing','lmu') THEN o.sim END,l.is_synced,o.synced,"
           "CASE WHEN LENGTH(l.telemetry_blob)>0 THEN 1 ELSE 0 END FROM laps l JOIN o ON o.sid=l.session_id "
           "ORDER BY l.is_synced=2,o.place,l.id LIMIT ?1";
}

// One column of a fetched row, or invalidData when it is of another type.
template <class T>
RowRead<T> catalogue_column(const Statement& row, int index) {
    auto value = row.get<T>(index);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*value);
}

// Prepares `query` with the limit in ?1 and the owner keys in ?2 and ?3,
// then hands each fetched row to `on_row` after the budget check.
template <class OnRow>
RowRead<void> for_each_row(Connection& connection, const std::string& query, std::int64_t limit,
                           const core::OwnerScope& scope, const telemetry::ReadBudget& budget, OnRow on_row) {
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto statement = map_read_failure(connection.prepare(query), budget);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = map_read_failure(statement->bind_all(limit, keys.owner, keys.environment), budget); !bound) {
        return bound;
    }
    while (true) {
        auto row = map_read_failure(statement->step(), budget);
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        // Checked after the step and before the row is used, so a read past its budget stops
        // between rows even when each step succeeds.
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return in_time;
        // A failure from on_row ends the read at once; rows handed over earlier stay with the
        // receiver.
        if (auto taken = on_row(*statement); !taken) return taken;
    }
}

}  // namespace

// With a NULL owner key only sessions without an owner match; otherwise owner and environment must
// both be equal, and a NULL environment key then matches nothing. For places 2 and 3 the owner key
// is tested as ?2 in both branches and the environment as ?3. The alias goes into the SQL as plain
// text, and the outer brackets let a caller join further conditions to the result.
std::string owner_scope_predicate(std::string_view alias, int owner_param, int environment_param) {
    const std::string a(alias);
    const std::string m = std::to_string(owner_param);
    const std::string n = std::to_string(environment_param);
    return "(" + a + ".id IS NOT NULL AND ((?" + m + " IS NULL AND " + a + ".owner_user_id IS NULL) OR (" + a +
           ".owner_user_id=?" + m + " AND " + a + ".owner_environment=?" + n + ")))";
}

RowRead<CatalogueCounts> read_catalogue_counts(Connection& connection, const core::OwnerScope& scope,
                                               const telemetry::ReadBudget& budget) {
    static const std::string query = local_count_query();
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto statement = map_read_failure(connection.prepare(query), budget);
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = map_read_failure(statement->bind_all(keys.owner, keys.environment), budget); !bound) {
        return std::unexpected(bound.error());
    }
    // A SELECT of two counts gives exactly one row, so a missing row is handled like a failed
    // step.
    auto row = statement->step();
    if (!row || !*row) return std::unexpected(telemetry::failure_after_query_error(budget));
    auto sessions = statement->get<std::int64_t>(0);
    auto laps = statement->get<std::int64_t>(1);
    // Negative values are ruled out before the casts below, where -1 would turn into a huge
    // unsigned count.
    if (!sessions || !laps || *sessions < 0 || *laps < 0) {
        return std::unexpected(telemetry::failure_after_query_error(budget));
    }
    return CatalogueCounts{static_cast<std::uint64_t>(*sessions), static_cast<std::uint64_t>(*laps)};
}

RowRead<void> read_catalogue_sessions(Connection& connection, const core::OwnerScope& scope, std::int64_t limit,
                                      const telemetry::ReadBudget& budget,
                                      const std::function<RowRead<void>(const CatalogueSessionRow&)>& take) {
    static const std::string query = local_session_query();
    return for_each_row(connection, query, limit, scope, budget, [&take](const Statement& row) -> RowRead<void> {
        auto id_text = catalogue_column<std::optional<std::string>>(row, 0);
        auto sim = catalogue_column<std::optional<std::string>>(row, 1);
        auto synced = catalogue_column<std::int64_t>(row, 2);
        if (!id_text || !sim || !synced) return std::unexpected(LapReadFailure::invalid_data);
        return take(CatalogueSessionRow{std::move(*id_text), std::move(*sim), *synced});
    });
}

RowRead<void> read_catalogue_laps(Connection& connection, const core::OwnerScope& scope, std::int64_t limit,
                                  const telemetry::ReadBudget& budget,
                                  const std::function<RowRead<void>(const CatalogueLapRow&)>& take) {
    static const std::string query = local_lap_query();
    return for_each_row(connection, query, limit, scope, budget, [&take](const Statement& row) -> RowRead<void> {
        auto lap_text = catalogue_column<std::optional<std::string>>(row, 0);
        auto session_text = catalogue_column<std::optional<std::string>>(row, 1);
        auto sim = catalogue_column<std::optional<std::string>>(row, 2);
        auto lap_synced = catalogue_column<std::int64_t>(row, 3);
        auto session_synced = catalogue_column<std::optional<std::int64_t>>(row, 4);
        auto has_blob = catalogue_column<bool>(row, 5);
        if (!lap_text || !session_text || !sim || !lap_synced || !session_synced || !has_blob) {
            return std::unexpected(LapReadFailure::invalid_data);
        }
        return take(CatalogueLapRow{std::move(*lap_text), std::move(*session_text), std::move(*sim), *lap_synced,
                                    *session_synced, *has_blob});
    });
}

// Both ids must match the same row. This read takes no budget and passes on the database result
// itself instead of a LapReadFailure.
Result<std::vector<std::uint8_t>> read_local_lap_blob(Connection& connection, std::string_view lap_id,
                                                      std::string_view session_id) {
    return connection.query_value<std::vector<std::uint8_t>>(
        "SELECT telemetry_blob FROM laps WHERE id=?1 AND session_id=?2", lap_id, session_id);
}

}  // namespace zv::storage
