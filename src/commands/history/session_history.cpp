/*
 * Answers the History view's queries from the local database. Each read hands a lambda to one
 * shared frame, which takes the lock, realigns the stored account scope with the signed-in
 * account, reads that scope back and runs the lambda. The lambda queries with this scope, turns
 * storage records into rows and writes them as JSON. A failure at any of these steps ends the read
 * with an error text in place of the reply.
 */
#include "commands/history/session_history.hpp"

#include "commands/sync/status.hpp"
#include "core/log_fmt.hpp"
#include "core/try.hpp"
#include "storage/account_scope.hpp"
#include "storage/sessions/session_history.hpp"
#include "storage/sessions/session_queries.hpp"
#include "storage/time_text.hpp"
#include "sync/sync_error.hpp"

#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

constexpr std::uint32_t kRecentHistorySize = 20;

std::optional<storage::AccountScope> history_scope_of(const std::optional<core::AccountKey>& account) {
    if (!account) return std::nullopt;
    return storage::account_scope_of(*account);
}

// An uploaded lap has no text, so its row carries no state. The switch has no default, which lets
// the compiler warn when a new enumerator is left out.
std::optional<std::string> lap_upload_state_text(storage::LapUploadState state) {
    switch (state) {
        case storage::LapUploadState::stuck: return "stuck";
        case storage::LapUploadState::parked: return "parked";
        case storage::LapUploadState::pending: return "pending";
        case storage::LapUploadState::uploaded: break;
    }
    return std::nullopt;
}

// The common frame: the account read before the lock, then the stamp check
// and the active scope under it; `read` runs with the lock still held.
template <class Read>
core::async::Task<CommandReply> with_history_scope(const LocalRead& local, Read read) {
    const std::optional<core::AccountKey> account = core::current_account(*local.state);
    auto lock = co_await local.db.lock_async();
    ZV_CO_TRY_VOID(ensure_history_account_stamp(*lock, account));
    // Read after the stamp check, since that check may just have changed it.
    auto scope = storage::active_account_scope(*lock);
    if (!scope) co_return std::unexpected(database_error_text(std::move(scope.error())));
    // The lambda returns a finished reply, not a task, so nothing suspends while it uses the
    // connection and the scope, both held by this coroutine.
    co_return read(*lock, *scope);
}

storage::SessionHistoryRequest history_request(std::uint32_t limit, std::uint32_t offset, bool pending_only,
                                              const std::optional<storage::AccountScope>& scope) {
    storage::SessionHistoryRequest request;
    request.limit = limit;
    request.offset = offset;
    request.pending_only = pending_only;
    request.scope = scope;
    return request;
}

// Builds the rows for both the recent list and the paged one. The clock is read once after the
// query, so all rows are worked out against the same instant; fill_upload_complete comes last
// because it works on the finished rows.
std::expected<std::vector<SessionHistoryRow>, std::string> history_page_rows(
    storage::Connection& connection, const storage::SessionHistoryRequest& request, const core::Clock& clock) {
    auto page = storage::session_history_page(connection, request, clock);
    if (!page) return std::unexpected(database_error_text(std::move(page.error())));
    std::vector<SessionHistoryRow> rows;
    rows.reserve(page->size());
    const core::WallTime now = clock.wall_now();
    for (const auto& session : *page) rows.push_back(session_history_row(session, now));
    ZV_TRY(fill_upload_complete(connection, rows));
    return rows;
}

}  // namespace

std::expected<void, std::string> ensure_history_account_stamp(storage::Connection& connection,
                                                              const std::optional<core::AccountKey>& account) {
    auto stored = storage::active_account_scope(connection);
    if (!stored) return std::unexpected(database_error_text(std::move(stored.error())));
    const std::optional<storage::AccountScope> wanted = history_scope_of(account);
    // Equal scopes, including no account on both sides, return without a write.
    if (*stored == wanted) return {};
    logger<"commands::sessions">()->warn("[history] the account stamp disagreed with the signed-in account; realigned");
    // The caller's query must not run under another account's scope, so a stamp that cannot be set
    // ends the read with a CANCELLED command error that asks for a refresh.
    if (!storage::set_active_account_scope(connection, wanted)) {
        return std::unexpected(core::command_error_to_json(
            sync::command_error_from_texts("CANCELLED", "Account changed. Refresh History.")));
    }
    return {};
}

core::async::Task<CommandReply> get_session_history(LocalRead local) {
    // The lambda borrows `local` from this coroutine, which is sound because with_history_scope is
    // awaited here and finishes first.
    co_return co_await with_history_scope(
        local, [&](storage::Connection& connection, const std::optional<storage::AccountScope>& scope) -> CommandReply {
            auto rows =
                ZV_TRY(history_page_rows(connection, history_request(kRecentHistorySize, 0, false, scope),
                    local.clock));
            return core::write_json(session_history_rows_json(rows));
        });
}

core::async::Task<CommandReply> get_session_history_paginated(LocalRead local, std::uint32_t limit,
                                                              std::uint32_t offset, bool pending_only) {
    co_return co_await with_history_scope(
        local, [&](storage::Connection& connection, const std::optional<storage::AccountScope>& scope) -> CommandReply {
            auto rows =
                ZV_TRY(history_page_rows(connection, history_request(limit, offset, pending_only, scope), local.clock));
            // Counted with the same filter and scope as the page, and under the same lock, so no
            // other holder of the lock can change the sessions between the two queries.
            auto total = storage::count_history_sessions(connection, pending_only, scope);
            if (!total) return std::unexpected(database_error_text(std::move(total.error())));
            // Worked out before the rows are moved away below. Offset 40 with 20 rows out of 75
            // gives 60 < 75, so more remain; an offset past the end gives no rows and false. The
            // sum is 64-bit because a large offset plus the rows could wrap in 32 bits.
            const bool has_more = std::uint64_t{offset} + rows.size() < std::uint64_t{*total};
            return session_history_page_text(
                SessionHistoryPage{.sessions = std::move(rows), .total = *total, .has_more = has_more});
        });
}

core::async::Task<CommandReply> get_deleted_session_history(LocalRead local) {
    co_return co_await with_history_scope(
        local, [&](storage::Connection& connection, const std::optional<storage::AccountScope>& scope) -> CommandReply {
            auto sessions = storage::deleted_session_history(connection, scope, local.clock);
            if (!sessions) return std::unexpected(database_error_text(std::move(sessions.error())));
            std::vector<SessionHistoryRow> rows;
            const core::WallTime now = local.clock.wall_now();
            for (const auto& session : *sessions) {
                SessionHistoryRow row = session_history_row(session, now);
                // The query returns sessions removed in the cloud, so both flags are set here
                // whatever session_history_row worked out.
                row.is_synced = false;
                row.cloud_deleted = true;
                rows.push_back(std::move(row));
            }
            return core::write_json(session_history_rows_json(rows));
        });
}

core::async::Task<CommandReply> get_laps_for_session(LocalRead local, std::string session_id) {
    co_return co_await with_history_scope(
        local, [&](storage::Connection& connection, const std::optional<storage::AccountScope>& scope) -> CommandReply {
            // The scope goes into the query beside the session id, so the lookup is tied to the
            // active account too.
            auto laps = storage::session_lap_history(connection, session_id, scope);
            if (!laps) return std::unexpected(database_error_text(std::move(laps.error())));
            std::vector<LapHistoryRow> rows;
            rows.reserve(laps->size());
            for (const auto& lap : *laps) {
                rows.push_back(LapHistoryRow{.id = lap.id,
                                             .lap_number = lap.lap_number,
                                             .lap_time_ms = lap.lap_time_ms,
                                             .is_valid = lap.is_valid,
                                             .is_out_lap = lap.is_out_lap,
                                             .is_in_lap = lap.is_in_lap,
                                             .is_synced = lap.is_synced,
                                             .upload_state = lap_upload_state_text(lap.upload_state)});
            }
            return lap_history_rows_text(rows);
        });
}

}  // namespace zv::commands
