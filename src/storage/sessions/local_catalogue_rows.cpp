#include "storage/sessions/local_catalogue_rows.hpp"

#include "core/try.hpp"
#include "storage/schema/schema_sql.hpp"

#include <utility>

namespace zv::storage {

namespace {

using telemetry::LapReadFailure;

// Live sessions before removed ones, then newest start first (a start that
// does not parse, or "now", counts as 0, so last), then id descending; a lap
// listing adds the lap id. idx_sessions_owner_catalogue holds the session part in this order.
constexpr std::string_view kLocalSessionOrder =
    "s.is_synced=2,COALESCE(unixepoch(" ZV_SESSION_START_TIME "),0) DESC,s.id DESC";

// The scope's sessions in one of two texts, each of which the owner index can
// serve: a scope without owner has none bound, one with an owner binds its
// keys to ?m and ?n. One text for both (an OR on whether ?m is NULL) would
// leave the planner no index for the order and every list would sort the
// whole scope.
std::string scope_sessions(bool owned, int owner_param, int environment_param) {
    if (!owned) return "(s.id IS NOT NULL AND s.owner_user_id IS NULL)";
    return "(s.id IS NOT NULL AND s.owner_user_id=?" + std::to_string(owner_param) + " AND s.owner_environment=?" +
           std::to_string(environment_param) + ")";
}

std::string local_count_query(bool owned) {
    const std::string predicate = scope_sessions(owned, 1, 2);
    return "SELECT (SELECT COUNT(*) FROM sessions s WHERE " + predicate +
           "),(SELECT COUNT(*) FROM laps l JOIN sessions s ON s.id=l.session_id WHERE " + predicate + ")";
}

std::string local_session_query(bool owned) {
    return "SELECT CASE WHEN typeof(s.id)='text' AND LENGTH(CAST(s.id AS BLOB))=36 THEN s.id END,"
           "CASE WHEN s.sim IN ('iracing','lmu') THEN s.sim END,s.is_synced FROM sessions s WHERE " +
           scope_sessions(owned, 2, 3) + " ORDER BY " + std::string(kLocalSessionOrder) + " LIMIT ?1";
}

// The laps sort by their own removal first (`l.is_synced=2`: NULL, then
// false, then true), then in their sessions' order, then by id. Each of those
// three states is listed on its own, one after the other, until the limit: the
// live laps then come from the sessions walked in the index's order with their
// few laps sorted per session, so a listing reads only the sessions it lists;
// the other two are drawn from the laps of that state and sorted.
std::string local_lap_query(bool owned) {
    const std::string part = "SELECT CASE WHEN typeof(l.id)='text' AND LENGTH(CAST(l.id AS BLOB))=36 THEN l.id END,"
                             "CASE WHEN typeof(l.session_id)='text' AND LENGTH(CAST(l.session_id AS BLOB))=36 THEN "
                             "l.session_id END,CASE WHEN s.sim IN ('iracing','lmu') THEN s.sim END,l.is_synced,"
                             "s.is_synced,CASE WHEN LENGTH(l.telemetry_blob)>0 THEN 1 ELSE 0 END ";
    const std::string scope = scope_sessions(owned, 2, 3);
    const std::string order = " ORDER BY " + std::string(kLocalSessionOrder) + ",l.id LIMIT ?1)";
    return "SELECT * FROM (" + part + "FROM laps l JOIN sessions s ON s.id=l.session_id WHERE l.is_synced IS NULL AND " +
           scope + order + " UNION ALL SELECT * FROM (" + part +
           "FROM sessions s JOIN laps l ON l.session_id=s.id WHERE " + scope + " AND l.is_synced<>2" + order +
           " UNION ALL SELECT * FROM (" + part + "FROM laps l JOIN sessions s ON s.id=l.session_id WHERE " + scope +
           " AND l.is_synced=2" + order + " LIMIT ?1";
}

// The two texts of a statement, built once: for a scope without owner and for one with.
struct ScopeQueries {
    std::string unowned;
    std::string owned;
    explicit ScopeQueries(std::string (*build)(bool)) : unowned(build(false)), owned(build(true)) {}
    const std::string& of(const core::OwnerScopeQueryKeys& keys) const { return keys.owner ? owned : unowned; }
};

// Binds `leading` (none, or the limit in ?1) and, for a scope with an owner,
// its keys after it.
template <class... Leading>
Result<void> bind_scope(Statement& statement, const core::OwnerScopeQueryKeys& keys, const Leading&... leading) {
    if (keys.owner) return statement.bind_all(leading..., *keys.owner, keys.environment);
    if constexpr (sizeof...(Leading) == 0) {
        return {};
    } else {
        return statement.bind_all(leading...);
    }
}

// One column of a fetched row, or invalidData when it is of another type.
template <class T>
RowRead<T> catalogue_column(const Statement& row, int index) {
    auto value = row.get<T>(index);
    if (!value) return std::unexpected(LapReadFailure::invalid_data);
    return std::move(*value);
}

// Prepares the scope's text of `queries` with the limit in ?1 and the owner
// keys in ?2 and ?3, then hands each fetched row to `on_row` after the budget
// check.
template <class OnRow>
RowRead<void> for_each_row(Connection& connection, const ScopeQueries& queries, std::int64_t limit,
                           const core::OwnerScope& scope, const telemetry::ReadBudget& budget, OnRow on_row) {
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto statement = ZV_TRY(map_read_failure(connection.prepare(queries.of(keys)), budget));
    if (auto bound = map_read_failure(bind_scope(statement, keys, limit), budget); !bound) {
        return bound;
    }
    while (true) {
        auto row = ZV_TRY(map_read_failure(statement.step(), budget));
        if (!row) return {};
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return in_time;
        if (auto taken = on_row(statement); !taken) return taken;
    }
}

}  // namespace

std::string owner_scope_predicate(std::string_view alias, int owner_param, int environment_param) {
    const std::string a(alias);
    const std::string m = std::to_string(owner_param);
    const std::string n = std::to_string(environment_param);
    return "(" + a + ".id IS NOT NULL AND ((?" + m + " IS NULL AND " + a + ".owner_user_id IS NULL) OR (" + a +
           ".owner_user_id=?" + m + " AND " + a + ".owner_environment=?" + n + ")))";
}

RowRead<CatalogueCounts> read_catalogue_counts(Connection& connection, const core::OwnerScope& scope,
                                               const telemetry::ReadBudget& budget) {
    static const ScopeQueries queries(local_count_query);
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    auto statement = ZV_TRY(map_read_failure(connection.prepare(queries.of(keys)), budget));
    ZV_TRY(map_read_failure(bind_scope(statement, keys), budget));
    auto row = statement.step();
    if (!row || !*row) return std::unexpected(telemetry::failure_after_query_error(budget));
    auto sessions = statement.get<std::int64_t>(0);
    auto laps = statement.get<std::int64_t>(1);
    if (!sessions || !laps || *sessions < 0 || *laps < 0) {
        return std::unexpected(telemetry::failure_after_query_error(budget));
    }
    return CatalogueCounts{static_cast<std::uint64_t>(*sessions), static_cast<std::uint64_t>(*laps)};
}

RowRead<void> read_catalogue_sessions(Connection& connection, const core::OwnerScope& scope, std::int64_t limit,
                                      const telemetry::ReadBudget& budget,
                                      const std::function<RowRead<void>(const CatalogueSessionRow&)>& take) {
    static const ScopeQueries queries(local_session_query);
    return for_each_row(connection, queries, limit, scope, budget, [&take](const Statement& row) -> RowRead<void> {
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
    static const ScopeQueries queries(local_lap_query);
    return for_each_row(connection, queries, limit, scope, budget, [&take](const Statement& row) -> RowRead<void> {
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

Result<std::vector<std::uint8_t>> read_local_lap_blob(Connection& connection, std::string_view lap_id,
                                                      std::string_view session_id) {
    return connection.query_value<std::vector<std::uint8_t>>(
        "SELECT telemetry_blob FROM laps WHERE id=?1 AND session_id=?2", lap_id, session_id);
}

}  // namespace zv::storage
