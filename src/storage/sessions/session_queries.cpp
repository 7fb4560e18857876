/*
 * Serves pages of the session history and a few small reads and writes keyed by session id. The
 * page query is put together from fixed fragments chosen by the request, while the request's
 * values are bound by name. Only the page can apply an owner condition; the other functions act on
 * the id they are given.
 */
#include "storage/sessions/session_queries.hpp"

#include "core/try.hpp"
#include "storage/internal/id_list.hpp"

#include <fmt/format.h>

namespace zv::storage {

Result<std::vector<SessionRecord>> session_history_page(Connection& connection, const SessionHistoryRequest& request,
                                                        const core::Clock& clock) {
    if (request.limit == 0 || request.limit > kMaxHistoryPageSize) {
        return std::unexpected(DatabaseError::other(
            OtherErrorKind::invalid_parameter, fmt::format("History limit must be between 1 and {}", kMaxHistoryPageSize)));
    }
    // The constant condition keeps the chain of ANDs valid when no owner is asked for. The clause
    // and the owner parameters below depend on the same flag and must change together.
    const std::string owner = request.owner_filter ? owner_scope_clause("sessions", request.scope) : "1=1";
    // With :pending at 0 the first half of the OR is true for each row; with 1 only is_synced = 0
    // passes. The id in the ordering breaks ties between equal starts, so a limit of 20 with
    // offset 20 continues where the first page ended.
    const std::string sql = fmt::format(
        "SELECT {} FROM sessions WHERE is_synced != 2 AND {} AND (:pending = 0 OR is_synced = 0) {}"
        "ORDER BY started_at DESC, id DESC LIMIT :limit OFFSET :offset",
        kSessionHistoryColumns, owner, request.ids ? "AND id IN (SELECT value FROM json_each(:ids)) " : "");

    std::vector<NamedParam> params;
    if (request.owner_filter) params = account_scope_params(request.scope);
    params.push_back({":limit", std::int64_t{request.limit}});
    params.push_back({":offset", std::int64_t{request.offset}});
    params.push_back({":pending", std::int64_t{request.pending_only ? 1 : 0}});
    // The whole list travels as one JSON value, so the SQL text does not grow with the number of
    // ids.
    if (request.ids) params.push_back({":ids", ids_json(*request.ids)});

    auto stmt = ZV_TRY(connection.prepare(sql));
    ZV_TRY(stmt.bind_named(params));
    std::vector<SessionRecord> page;
    while (true) {
        // This call steps the statement itself; another step in the loop would skip rows.
        auto next = ZV_TRY(map_session_row(stmt, clock));
        if (!next) break;
        page.push_back(std::move(*next));
    }
    return page;
}

Result<std::optional<core::WallTime>> session_started_at(Connection& connection, std::string_view session_id) {
    auto text = ZV_TRY(
        connection.query_optional<std::string>("SELECT started_at FROM sessions WHERE id = ?1", session_id));
    if (!text) return std::optional<core::WallTime>{};
    return std::optional<core::WallTime>(core::parse_rfc3339(*text).value_or(kEarliestTime));
}

Result<int> set_session_race_link(Connection& connection, std::string_view session_id,
                                  std::optional<std::string_view> race_event_id,
                                  std::optional<std::string_view> practice_type) {
    // Both columns are written on each call, so a caller that changes one has to pass the present
    // value of the other as well.
    return connection.execute("UPDATE sessions SET race_event_id = ?1, practice_type = ?2 WHERE id = ?3",
                              race_event_id, practice_type, session_id);
}

Result<void> upsert_session_race_facts(Connection& connection, std::string_view session_id,
                                       std::optional<std::string_view> facts_json, const core::Clock& clock) {
    if (!facts_json) return {};
    // A session holds one row of facts: a second call replaces both the text and the time instead
    // of adding a row.
    ZV_TRY(connection.execute(
        "INSERT INTO session_race_facts(session_id,facts_json,updated_at) VALUES (?1,?2,?3) "
        "ON CONFLICT(session_id) DO UPDATE SET facts_json=excluded.facts_json,updated_at=excluded.updated_at",
        session_id, *facts_json, now_text(clock)));
    return {};
}

}  // namespace zv::storage
