/*
 * Moves telemetry file rows between queue statuses and checks who owns a stored session. Every
 * command coroutine takes the database lock first and keeps it until it returns, so a row's status
 * cannot shift between a check and the write that relies on it, as long as other writers take the
 * same lock. The list commands hand a per-id function to run_for_each_file, where an empty
 * optional means the id went through and a text is its failure. The session refresh asks
 * require_session_owner before it touches a row.
 */
#include "commands/files/ibt_queue.hpp"

#include "core/command_error.hpp"
#include "core/log_fmt.hpp"
#include "storage/recordings/file_queue.hpp"
#include "storage/recordings/file_registry.hpp"
#include "storage/account/session_ownership.hpp"
#include "files/file_claims.hpp"
#include "core/try.hpp"

#include <fmt/format.h>

#include <utility>

namespace zv::commands {

namespace {

using storage::TelemetryFileStatus;

using core::log::logger;

// The text of one id's failure, or none when the id went through.
std::optional<std::string> skip_one(storage::Connection& connection, const std::string& file_id,
                                    const std::string& now) {
    // The update is tried first and the row is read only when nothing changed, so the usual case
    // costs one statement.
    auto changed = storage::skip_ibt_file_row(connection, file_id, now);
    if (!changed) return "Failed to skip file: " + changed.error().text();
    if (*changed > 0) return std::nullopt;
    // Zero changed rows has several causes: the row is gone, it is already skipped, or its status
    // forbids skipping. Reading it back on the same locked connection tells them apart.
    auto row = storage::get_ibt_file_by_id(connection, file_id);
    if (!row) return "Failed to skip file: " + row.error().text();
    if (!*row) return std::string("File no longer exists");
    // Makes skipping repeatable: an id listed twice changes the row the first time and ends here
    // the second time, with no failure either way.
    if ((*row)->status == TelemetryFileStatus::skipped) return std::nullopt;
    return fmt::format("File cannot be skipped while it is {}", storage::file_status_text((*row)->status));
}

// Reads before writing, unlike skip_one, because both the status and the stored error code decide
// whether a retry makes sense. The caller has to hold the database lock across the call, or the
// row could change after these checks.
std::optional<std::string> retry_one(storage::Connection& connection, const std::string& file_id,
                                     const core::Clock& clock) {
    auto row = storage::get_ibt_file_by_id(connection, file_id);
    if (!row) return "Database error: " + row.error().text();
    if (!*row) return "File not found: " + file_id;
    // Refers into `row`, so `row` must stay alive and unmoved while `file` is in use.
    const storage::IbtFileRecord& file = **row;
    if (file.status != TelemetryFileStatus::parse_error) {
        return fmt::format("File {} is not in an error state", file.file_name);
    }
    // The same lap would be refused again.
    if (file.error_code == storage::kLapTooLarge) {
        return fmt::format("File {} has a lap too long to store locally; retrying would fail again", file.file_name);
    }
    // No expected status is passed here, where retry_stalled_file passes `processing`; the
    // parse_error check above does that work.
    auto reset = storage::record_ibt_file_status(connection, file_id, std::nullopt, TelemetryFileStatus::discovered,
                                                 std::nullopt, std::nullopt, clock);
    if (!reset) return "Failed to reset status: " + reset.error().text();
    return std::nullopt;
}


}  // namespace

core::async::Task<std::string> skip_ibt_files(storage::LocalDatabase database, std::vector<std::string> file_ids,
                                              const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    // Taken once and after the wait for the lock, so all ids of one request carry the same time.
    const std::string now = storage::now_text(clock);
    co_return run_for_each_file(file_ids, [&](const std::string& id) { return skip_one(*lock, id, now); });
}

core::async::Task<CommandReply> skip_all_discovered_files(storage::LocalDatabase database) {
    auto lock = co_await database.lock_async();
    auto changed = storage::skip_all_discovered_ibt_files(*lock);
    if (!changed) co_return std::unexpected(database_error_text(std::move(changed.error())));
    // The reply is the bare number as JSON text: three changed rows answer 3.
    co_return core::write_json(core::Json(static_cast<std::uint32_t>(*changed)));
}

core::async::Task<std::string> unskip_ibt_files(storage::LocalDatabase database, std::vector<std::string> file_ids,
                                                const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    const std::string now = storage::now_text(clock);
    // The return type is spelled out because the body returns both a string and nullopt, from
    // which a lambda cannot deduce one type.
    co_return run_for_each_file(file_ids, [&](const std::string& id) -> std::optional<std::string> {
        // A row in another status is left alone and still counts as done.
        auto changed = storage::unskip_ibt_file_row(*lock, id, now);
        if (!changed) return "Failed to unskip file: " + changed.error().text();
        return std::nullopt;
    });
}

core::async::Task<std::string> retry_failed_ibt_files(storage::LocalDatabase database,
                                                      std::vector<std::string> file_ids, const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    // One lock hold covers the whole list, so each id's read and reset in retry_one happen without
    // another lock holder in between.
    co_return run_for_each_file(file_ids, [&](const std::string& id) { return retry_one(*lock, id, clock); });
}

// The id does not say which simulator it belongs to, so the iRacing rows are tried first and the
// LMU rows second. Being claimed or not matching in the first is no answer yet; only the LMU step
// can end with "false".
core::async::Task<CommandReply> retry_stalled_file(storage::LocalDatabase database,
                                                   const files::TelemetryFileRegistry& registry, std::string file_id,
                                                   const core::Clock& clock) {
    auto lock = co_await database.lock_async();
    // The status alone cannot show a stall, since a file being worked on is `processing` too. The
    // claim registry tells the two apart, and a claimed file must not go back to the queue while
    // its run goes on.
    if (!registry.is_claimed(core::SimulatorKind::iracing, file_id)) {
        // With `processing` as the expected status, a row that has meanwhile finished or failed is
        // not matched and control falls through to the LMU rows.
        auto changed = storage::record_ibt_file_status(*lock, file_id, TelemetryFileStatus::processing,
                                                       TelemetryFileStatus::discovered, std::nullopt, std::nullopt,
                                                       clock);
        if (!changed) co_return std::unexpected(database_error_text(std::move(changed.error())));
        if (*changed) co_return std::string("true");
    }
    if (registry.is_claimed(core::SimulatorKind::lmu, file_id)) co_return std::string("false");
    auto changed = storage::record_lmu_file_status(*lock, file_id, true, TelemetryFileStatus::discovered,
                                                   std::nullopt, std::nullopt, clock);
    if (!changed) co_return std::unexpected(database_error_text(std::move(changed.error())));
    co_return std::string(*changed ? "true" : "false");
}

// The result has two layers: an error means the database could not answer, a filled optional is a
// refusal to show, and an empty optional lets the caller go on. Callers must test both layers.
storage::Result<std::optional<std::string>> require_session_owner(storage::Connection& connection,
                                                                  std::string_view session_id,
                                                                  const std::optional<core::AccountKey>& account) {
    // Without an account there is no scope to compare with, so the refusal comes before any query.
    if (!account) return std::string(kNotSignedIn);
    auto owner = ZV_TRY(storage::session_owner(connection, session_id, storage::account_scope_of(*account)));
    switch (owner) {
        case storage::SessionOwnership::mine: return std::optional<std::string>{};
        // The two ownership refusals are JSON with a code, so that a front end can tell them
        // apart, while a missing sign-in or an unknown session gives plain text.
        case storage::SessionOwnership::other_account:
            return core::command_error_to_json(core::make_command_error(
                "SESSION_OWNED_BY_OTHER_ACCOUNT",
                "This session belongs to another account on this PC. Sign in with that account to manage it."));
        case storage::SessionOwnership::not_adopted:
            return core::command_error_to_json(core::make_command_error(
                "SESSION_NOT_ADOPTED", "This session is not assigned to an account yet. Assign it from History first."));
        // Leaves the switch for the "not found" text below, which thus also closes the function
        // for the compiler.
        case storage::SessionOwnership::not_found: break;
    }
    return fmt::format("Session not found: {}", session_id);
}

core::async::Task<CommandReply> refresh_session_analysis(storage::LocalDatabase database, const core::SyncState& sync,
                                                         std::string session_id, const core::Clock& clock) {
    const auto account = core::current_account(sync);
    auto lock = co_await database.lock_async();
    // The ownership check and both requeues share one lock hold, so the answer still applies when
    // the rows are written.
    auto refusal = require_session_owner(*lock, session_id, account);
    if (!refusal) co_return std::unexpected(database_error_text(std::move(refusal.error())));
    // First star opens the result, second the optional: this is a refusal, not a database failure,
    // though both reach the caller as an error reply.
    if (*refusal) co_return std::unexpected(std::move(**refusal));

    // Marker and time are fetched once, so the rows of both simulators are judged by the same lap
    // contract and stamped alike.
    const std::string marker = storage::lap_contract_marker();
    const std::string now = storage::now_text(clock);
    // Two statements: the iRacing rows stay back in the queue when the second one fails.
    auto ibt_rows = storage::requeue_ready_ibt_files_of_session(*lock, session_id, marker, now);
    if (!ibt_rows) co_return std::unexpected(database_error_text(std::move(ibt_rows.error())));
    auto lmu_rows = storage::requeue_ready_lmu_files_of_session(*lock, session_id, marker, now);
    if (!lmu_rows) co_return std::unexpected(database_error_text(std::move(lmu_rows.error())));
    // Counts both simulators together: two iRacing rows and one LMU row answer 3.
    const auto total = static_cast<std::uint32_t>(*ibt_rows + *lmu_rows);
    logger<"commands::ibt">()->info("[refresh-analysis] session {} — {} source file(s) back in the queue", session_id, total);
    co_return core::write_json(core::Json(total));
}

}  // namespace zv::commands
