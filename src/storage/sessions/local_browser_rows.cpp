/*
 * Builds the SQL of the local history browser and streams its rows to the caller. A read picks a
 * text, binds the session or owner keys and the cursor, then runs for_each_browser_row, which
 * steps the statement and has a lambda decode the columns. Pages continue by comparing with the
 * last listed key instead of an offset, so the cursor's columns and the ORDER BY must stay the
 * same pair. Rows go out one at a time, so a caller may already hold some when a later one fails.
 */
#include "storage/sessions/local_browser_rows.hpp"

#include "storage/sessions/local_catalogue_rows.hpp"
#include "core/try.hpp"
#include "storage/schema/schema_sql.hpp"

#include <utility>

namespace zv::storage {

namespace {

// A lap counts when it is not removed in the cloud and holds samples.
constexpr std::string_view kListedLap = "l.is_synced IN (0,1) AND LENGTH(l.telemetry_blob)>0";

// COALESCE turns a start that does not parse into 0. A NULL would make the cursor comparison NULL
// too, and such a session would drop out of continued pages. The same expression is used for the
// filter, the sort and the returned epoch, so the key of a listed row fits the order it was listed
// in.
constexpr std::string_view kStartEpoch = "COALESCE(unixepoch(" ZV_SESSION_START_TIME "),0)";

// One text per scope kind and per first or later page, so that each can walk
// idx_sessions_owner_catalogue in its order (owner, live, start, id) from
// where the page starts: an OR on whether a parameter is NULL would leave
// every page sorting the scope's whole history. Owner keys in ?3 and ?4, the
// cursor's start and id in ?1 and ?2; the lap count is taken for the listed
// rows only.
std::string browser_sessions_text(bool owned, bool continued) {
    const std::string epoch(kStartEpoch);
    const std::string scope = owned ? "s.owner_user_id=?3 AND s.owner_environment=?4" : "s.owner_user_id IS NULL";
    // With the cursor at epoch 1000 and id "b", the next page takes epoch 999 with whatever id,
    // and epoch 1000 with id "a", but not the row "b" itself. The id breaks ties between sessions
    // that start in the same second.
    const std::string after =
        continued ? " AND (" + epoch + "<?1 OR (" + epoch + "=?1 AND s.id<?2))" : std::string();
    // The inner query filters and cuts the page before the outer one counts laps. EXISTS has to
    // stand inside, ahead of LIMIT, or sessions without listed laps would use up places on the
    // page. IN (0,1) already shuts out state 2 and NULL; the extra (s.is_synced=2)=0 pins the
    // index's live column to one value. The outer ORDER BY is needed because SQL does not promise
    // that a subquery's order survives.
    return "SELECT id,sim,track,car,started,epoch,(SELECT COUNT(*) FROM laps l WHERE l.session_id=page.id AND " +
           std::string(kListedLap) +
           ") FROM (SELECT s.id AS id,s.sim AS sim,"
           "CASE WHEN typeof(s.track_name)='text' THEN substr(s.track_name,1,512) ELSE '' END AS track,"
           "CASE WHEN typeof(s.car_name)='text' THEN substr(s.car_name,1,512) ELSE '' END AS car,"
           "CASE WHEN typeof(s.started_at)='text' THEN substr(s.started_at,1,128) END AS started," +
           epoch + " AS epoch FROM sessions s WHERE s.id IS NOT NULL AND " + scope +
           " AND (s.is_synced=2)=0 AND s.is_synced IN (0,1) AND s.sim IN ('iracing','lmu') AND "
           "typeof(s.id)='text' AND LENGTH(CAST(s.id AS BLOB))=36 AND "
           "EXISTS (SELECT 1 FROM laps l WHERE l.session_id=s.id AND " + std::string(kListedLap) + ")" + after +
           " ORDER BY " + epoch + " DESC,s.id DESC LIMIT " + std::to_string(kBrowserSessionRows) +
           ") AS page ORDER BY epoch DESC,id DESC";
}

// The four texts are built on the first call and live until the program ends, so the returned
// reference stays good. The first index is ownership, the second continuation.
const std::string& browser_sessions_query(bool owned, bool continued) {
    static const std::string texts[2][2] = {{browser_sessions_text(false, false), browser_sessions_text(false, true)},
                                            {browser_sessions_text(true, false), browser_sessions_text(true, true)}};
    return texts[owned ? 1 : 0][continued ? 1 : 0];
}

// SQLite columns can hold values of another type than declared, hence the typeof tests: a bad flag
// or time becomes NULL, while a bad id or lap number removes the row. An official time of 0 beside
// a lap time of 90000 gives 90000. A NULL in ?2 switches the cursor off; with lap 5 and id "b" the
// page goes on with lap 5, id "c", then lap 6.
const std::string& browser_laps_query() {
    static const std::string query =
        "SELECT l.id,l.lap_number,"
        "CASE WHEN typeof(l.official_lap_time_ms)='integer' AND l.official_lap_time_ms BETWEEN 1 AND 3599999 "
        "THEN l.official_lap_time_ms WHEN typeof(l.lap_time_ms)='integer' AND l.lap_time_ms BETWEEN 1 AND 3599999 "
        "THEN l.lap_time_ms END,"
        "CASE WHEN typeof(l.is_valid)='integer' AND l.is_valid IN (0,1) THEN l.is_valid END,"
        "CASE WHEN typeof(l.is_out_lap)='integer' AND l.is_out_lap IN (0,1) THEN l.is_out_lap END,"
        "CASE WHEN typeof(l.is_in_lap)='integer' AND l.is_in_lap IN (0,1) THEN l.is_in_lap END,"
        "CASE WHEN typeof(l.sim_clean)='integer' AND l.sim_clean IN (0,1) THEN l.sim_clean END "
        "FROM laps l WHERE l.session_id=?1 AND " + std::string(kListedLap) +
        " AND typeof(l.id)='text' AND LENGTH(CAST(l.id AS BLOB))=36 AND typeof(l.lap_number)='integer' AND "
        "l.lap_number BETWEEN 0 AND 4294967295 AND (?2 IS NULL OR l.lap_number>?2 OR (l.lap_number=?2 AND l.id>?3)) "
        "ORDER BY l.lap_number,l.id LIMIT " + std::to_string(kBrowserLapRows);
    return query;
}

// Steps `statement`, handing each row to `on_row` after the budget check.
template <class OnRow>
RowRead<void> for_each_browser_row(Statement& statement, const telemetry::ReadBudget& budget, OnRow on_row) {
    while (true) {
        auto row = ZV_TRY(map_read_failure(statement.step(), budget));
        if (!row) return {};
        // Checked after the step, so that time spent finding the row counts before it is handed
        // on. The end of the rows returns success above without this check.
        if (auto in_time = telemetry::check_read_budget(budget); !in_time) return in_time;
        if (auto taken = on_row(statement); !taken) return taken;
    }
}

// An absent cursor becomes NULL in both key parameters, which is what the laps text tests for on
// its first page.
std::optional<std::int64_t> key_order(const std::optional<BrowserKey>& key) {
    return key ? std::optional(key->order) : std::nullopt;
}
std::optional<std::string> key_id(const std::optional<BrowserKey>& key) {
    return key ? std::optional(key->id) : std::nullopt;
}

}  // namespace

RowRead<void> read_browser_sessions(Connection& connection, const core::OwnerScope& scope,
                                    const std::optional<BrowserKey>& after, const telemetry::ReadBudget& budget,
                                    const std::function<RowRead<void>(const BrowserSessionRow&)>& take) {
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    // The two flags chosen here decide which parameters the text contains, so the binding below
    // must branch on the same two conditions.
    const std::string& query = browser_sessions_query(keys.owner.has_value(), after.has_value());
    auto statement = ZV_TRY(map_read_failure(connection.prepare(query), budget));
    Result<void> bound;
    // An owned first page names just ?3 and ?4, yet SQLite still numbers four parameters, so the
    // absent cursor is bound as NULL to keep the owner keys in place. An unowned first page has no
    // parameters, and `bound` keeps its initial success.
    if (keys.owner) {
        bound = statement.bind_all(key_order(after), key_id(after), *keys.owner, keys.environment);
    } else if (after) {
        bound = statement.bind_all(after->order, after->id);
    }
    ZV_TRY(map_read_failure(std::move(bound), budget));
    return for_each_browser_row(statement, budget, [&take](const Statement& row) -> RowRead<void> {
        BrowserSessionRow session;
        session.id = ZV_TRY(read_text_column(row, 0));
        session.sim = ZV_TRY(read_text_column(row, 1));
        session.track_name = ZV_TRY(read_text_column(row, 2));
        session.car_name = ZV_TRY(read_text_column(row, 3));
        session.started_at = ZV_TRY(read_capped_text_column(row, 4, kTimeTextCap));
        session.start_epoch = ZV_TRY(read_integer_column(row, 5));
        session.lap_count = ZV_TRY(read_integer_column(row, 6));
        return take(session);
    });
}

RowRead<std::optional<BrowserSessionState>> read_browser_session(Connection& connection, std::string_view session_id,
                                                                 const core::OwnerScope& scope,
                                                                 const telemetry::ReadBudget& budget) {
    const core::OwnerScopeQueryKeys keys = core::owner_scope_query_keys(scope);
    // No condition is put on is_synced, so a removed session is found as well and shows state 2.
    // The sim is returned as stored, not limited to the two names the page query accepts.
    const std::string query = "SELECT CASE WHEN typeof(s.sim)='text' THEN s.sim END,"
                              "CASE WHEN typeof(s.is_synced)='integer' THEN s.is_synced END FROM sessions s "
                              "WHERE s.id=?1 AND " + owner_scope_predicate("s", 2, 3);
    auto statement =
        ZV_TRY(prepare_budgeted(connection, query, budget, std::string(session_id), keys.owner, keys.environment));
    std::optional<BrowserSessionState> found;
    ZV_TRY(for_each_browser_row(statement, budget, [&found](const Statement& row) -> RowRead<void> {
        BrowserSessionState state;
        auto sim = ZV_TRY(read_capped_text_column(row, 0, kSessionTextCap));
        state.sim = std::move(sim);
        state.is_synced = ZV_TRY(read_optional_integer_column(row, 1));
        found = std::move(state);
        return {};
    }));
    return found;
}

RowRead<std::int64_t> count_browser_laps(Connection& connection, std::string_view session_id,
                                         const telemetry::ReadBudget& budget) {
    // Counts by kListedLap alone, without the id and lap number conditions of browser_laps_query.
    const std::string query = "SELECT COUNT(*) FROM laps l WHERE l.session_id=?1 AND " + std::string(kListedLap);
    auto statement = ZV_TRY(prepare_budgeted(connection, query, budget, std::string(session_id)));
    // A value no count can have; if it is still there after the loop, no row was delivered and the
    // read fails.
    std::int64_t count = -1;
    ZV_TRY(for_each_browser_row(statement, budget, [&count](const Statement& row) -> RowRead<void> {
        count = ZV_TRY(read_integer_column(row, 0));
        return {};
    }));
    if (count < 0) return std::unexpected(telemetry::failure_after_query_error(budget));
    return count;
}

RowRead<void> read_browser_laps(Connection& connection, std::string_view session_id,
                                const std::optional<BrowserKey>& after, const telemetry::ReadBudget& budget,
                                const std::function<RowRead<void>(const BrowserLapRow&)>& take) {
    // The session is matched by id alone. Whether it belongs to the scope is answered by
    // read_browser_session.
    auto statement = ZV_TRY(prepare_budgeted(connection, browser_laps_query(), budget, std::string(session_id),
                                             key_order(after), key_id(after)));
    return for_each_browser_row(statement, budget, [&take](const Statement& row) -> RowRead<void> {
        BrowserLapRow lap;
        lap.id = ZV_TRY(read_text_column(row, 0));
        lap.lap_number = ZV_TRY(read_integer_column(row, 1));
        lap.lap_time_ms = ZV_TRY(read_optional_integer_column(row, 2));
        lap.is_valid = ZV_TRY(read_optional_integer_column(row, 3));
        lap.is_out_lap = ZV_TRY(read_optional_integer_column(row, 4));
        lap.is_in_lap = ZV_TRY(read_optional_integer_column(row, 5));
        lap.sim_clean = ZV_TRY(read_optional_integer_column(row, 6));
        return take(lap);
    });
}

}  // namespace zv::storage
