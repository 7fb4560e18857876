/*
 * Deletes laps and sessions in the cloud first and then marks them deleted in the local database,
 * one at a time or as a background run. A single delete matches the account epoch with the
 * caller's revision, takes the sync exclusion, checks the owner of a stored row, asks the cloud
 * where it is involved, and marks the local row last. The bulk command checks the ids against the
 * cloud inventory, answers with an operation id and leaves the work to a spawned runner, which
 * takes the exclusion itself. The epoch confirmed at the start is compared again under the
 * database lock before a mark.
 */
#include "commands/account/deletion.hpp"

#include "commands/files/ibt_queue.hpp"
#include "commands/local_read.hpp"
#include "core/command_error.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_fmt.hpp"
#include "core/sync_state.hpp"
#include "core/try.hpp"
#include "storage/account_scope.hpp"
#include "storage/sessions/deletion_marks.hpp"
#include "storage/account/session_ownership.hpp"
#include "storage/uploads/sync_bookkeeping.hpp"
#include "sync/account/deletion.hpp"
#include "sync/sync_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <utility>

namespace zv::commands {

namespace {

using core::log::logger;

// Answers a single delete whose account moved before the local mark; the cloud copy may already be
// deleted by then.
constexpr std::string_view kAccountChangedDuringDeletion = "Account changed during deletion. Refresh History.";
constexpr std::string_view kAccountChangedBeforeDeletion = "Account changed before deletion. Refresh History.";
// Covers an empty selection, a repeated id and an id the fresh inventory does not list.
constexpr std::string_view kSelectionChanged = "Cloud selection changed. Refresh History and confirm again.";
// Why a bulk deletion did not mark a session the cloud had deleted.
constexpr std::string_view kBulkMarkAccountChanged = "the account changed before the session was marked here";

std::string sync_busy_text() {
    return core::command_error_to_json(
        core::make_command_error("SYNC_BUSY", "Telemetry sync is still running. Please retry when it finishes."));
}

std::string sync_failure_text(sync::SyncError error) {
    return core::command_error_to_json(sync::sync_command_error(std::move(error)));
}

// The opening of both single deletes: the revision, the signed-in flag and
// the sync exclusion. The confirmed epoch and the held exclusion, or the refusal.
struct DeletionStart {
    // The account epoch that matched the caller's revision; it is handed to the cloud calls and
    // compared before the local mark.
    std::uint64_t confirmed = 0;
    // Keeps the sync exclusion for as long as the caller's frame holds this struct, so it covers
    // both the cloud delete and the local mark.
    core::SyncExclusionGuard guard;
    std::optional<core::AccountKey> account;
};

// The services and the text views live in the caller's frame, so the task has to be awaited at
// once. The quick checks come before the wait: a stale revision or a signed-out user is refused
// without waiting for a running sync.
core::async::Task<std::expected<DeletionStart, std::string>> open_single_deletion(const DeletionServices& services,
                                                                                 std::string_view tag,
                                                                                 std::string_view expected) {
    sync::SyncService& service = *services.service;
    ZV_CO_TRY(auto confirmed, sync::ensure_account_unchanged(service.backend.account_epoch.load(), expected));
    if (!service.state->signed_in()) {
        logger<"commands::deletion">()->warn("[{}] Not authenticated", tag);
        co_return std::unexpected(std::string(kNotSignedIn));
    }
    // Waits at most exclusion_wait, 10 seconds by default; a sync still running after that yields
    // the SYNC_BUSY text.
    auto guard = co_await core::acquire_sync_exclusion(services.exclusion_wait, *service.state);
    if (!guard) co_return std::unexpected(sync_busy_text());
    co_return DeletionStart{confirmed, std::move(*guard), core::current_account(*service.state)};
}

enum class MarkTarget { lap, session };

// The local mark, made only while the account is still the confirmed one.
// An uploaded lap whose cloud copy is already gone when the account moved
// keeps a note saying so, so that it is marked later rather than shown as
// uploaded for good. None when marked, else the refusal.
core::async::Task<std::optional<std::string>> mark_deleted_here(const LocalRead& local, std::uint64_t confirmed,
                                                                MarkTarget target, const std::string& id,
                                                                bool gone_from_cloud) {
    // The lock comes before the epoch check, because the account can change while this task waits
    // for the lock.
    auto db = co_await local.db.lock_async();
    if (local.account_epoch->load() != confirmed) {
        // Say the epoch was 7 when confirmed and is 8 now: the row stays uploaded (1), but the
        // note lets a later delete_lap skip the cloud and only mark. A note that cannot be written
        // is logged, and the answer is the same refusal. Sessions get no note here.
        if (target == MarkTarget::lap && gone_from_cloud) {
            if (auto noted = storage::note_lap_gone_from_cloud(*db, id); !noted) {
                logger<"commands::deletion">()->warn("[cmd:delete-lap] could not note the cloud delete of {}: {}", id,
                                                     noted.error().text());
            }
        }
        co_return std::string(kAccountChangedDuringDeletion);
    }
    auto marked =
        target == MarkTarget::lap ? storage::tombstone_lap(*db, id) : storage::tombstone_session(*db, id, local.clock);
    if (!marked) co_return fmt::format("Local mark failed: {}", marked.error().text());
    co_return std::nullopt;
}

std::string delete_session_result(const sync::DeleteSessionOutcome& outcome) {
    core::Json result = core::Json::object();
    result["lapsDeleted"] = outcome.laps_deleted;
    result["blobsDeleted"] = outcome.blobs_deleted;
    result["errors"] = outcome.errors;
    return core::write_json(result);
}

// What one lap row says about the lap.
struct LapRow {
    // 1 is uploaded and 2 is a tombstone; delete_lap treats other values as local only.
    std::int64_t is_synced = 0;
    bool gone_from_cloud = false;
};

void send_deletion_progress(const DeletionServices& services, const core::OperationState& operation) {
    core::emit_operation_progress(services.emit, kDeleteProgressEvent, operation);
}

// Ends the run's current session with a failure: its text, one more failed
// item, the stop.
void fail_bulk_item(const DeletionServices& services, core::OperationState& operation, std::string text) {
    // The failure is counted and sent before the cancel flag is set. The flag does not leave the
    // loop by itself: the runner either breaks after this call or meets the flag at the next
    // session.
    operation.push_error(std::move(text));
    operation.add_failed();
    send_deletion_progress(services, operation);
    operation.cancel();
}

// The ownership step of the bulk run: a session without a row here is a
// cloud-only one and goes on. None when it may be deleted, else the refusal.
core::async::Task<std::optional<std::string>> bulk_owner_refusal(const storage::LocalDatabase& database,
                                                                 const std::optional<core::AccountKey>& account,
                                                                 const std::string& session_id) {
    auto db = co_await database.lock_async();
    // Only a clear not_found lets the session pass here. A failed owner lookup falls through to
    // require_session_owner, whose error or refusal then decides, and so does a missing account.
    if (account) {
        auto owner = storage::session_owner(*db, session_id, storage::account_scope_of(*account));
        if (owner && *owner == storage::SessionOwnership::not_found) co_return std::nullopt;
    }
    auto refusal = require_session_owner(*db, session_id, account);
    if (!refusal) co_return database_error_text(std::move(refusal.error()));
    co_return std::move(*refusal);
}

// The mark after the cloud delete of one bulk session; none when marked,
// else the reason.
core::async::Task<std::optional<std::string>> bulk_mark(const LocalRead& local, std::uint64_t confirmed,
                                                        const std::string& session_id) {
    // Lock first, then epoch, as in mark_deleted_here. A refusal here comes after the cloud delete
    // went through, so the runner reports it as a failure.
    auto db = co_await local.db.lock_async();
    if (local.account_epoch->load() != confirmed) co_return std::string(kBulkMarkAccountChanged);
    auto marked = storage::tombstone_session(*db, session_id, local.clock);
    if (!marked) co_return marked.error().text();
    co_return std::nullopt;
}

}  // namespace

core::async::Task<CommandReply> delete_lap(DeletionServices services, std::string lap_id,
                                           std::string expected_auth_scope_revision) {
    const auto log = logger<"commands::deletion">();
    log->info("[cmd:delete-lap] Requested: lap={}", lap_id);
    ZV_CO_TRY(auto start, co_await open_single_deletion(services, "cmd:delete-lap", expected_auth_scope_revision));
    sync::SyncService& service = *services.service;
    const LocalRead local = local_read_of(services.service);
    const std::uint64_t confirmed = start.confirmed;
    const auto& account = start.account;

    // Empty means no row for the lap is stored here, which leaves only a cloud copy to delete.
    std::optional<std::string> session_id;
    {
        // Each database block closes before the next cloud call, so the lock is not held across
        // the network wait.
        auto db = co_await service.db.lock_async();
        auto found = storage::stored_lap_session_id(*db, lap_id);
        if (!found) co_return std::unexpected(database_error_text(std::move(found.error())));
        session_id = std::move(*found);
    }
    if (!session_id) {
        // There is no local row whose owner could be checked, so an account must be present before
        // the cloud is asked.
        if (!account) co_return std::unexpected(std::string(kNotSignedIn));
        auto deleted = co_await sync::delete_cloud_lap(service, lap_id, confirmed);
        if (!deleted) co_return std::unexpected(sync_failure_text(std::move(deleted.error())));
        log->info("[cmd:delete-lap] Cloud-only lap {} deleted", lap_id);
        co_return std::string(kNullReply);
    }

    LapRow row;
    {
        // Ownership is settled before the lap's state is read, so another account's lap is
        // answered with the refusal and not with its state.
        auto db = co_await service.db.lock_async();
        auto refusal = require_session_owner(*db, *session_id, account);
        if (!refusal) co_return std::unexpected(database_error_text(std::move(refusal.error())));
        if (*refusal) co_return std::unexpected(std::move(**refusal));
        auto synced = storage::stored_lap_sync_state(*db, lap_id);
        if (!synced) co_return std::unexpected(fmt::format("Lap not found: {}", synced.error().text()));
        row.is_synced = *synced;
        auto gone = storage::lap_gone_from_cloud(*db, lap_id);
        if (!gone) co_return std::unexpected(database_error_text(std::move(gone.error())));
        row.gone_from_cloud = *gone;
    }

    if (row.is_synced == 2) co_return std::unexpected(std::string("Lap is already deleted."));
    // The cloud delete comes first and the mark last: a failed cloud call returns with the row
    // still at 1, so the command can be repeated.
    if (row.is_synced == 1) {
        if (row.gone_from_cloud) {
            // The cloud confirmed this delete earlier; only the mark here is missing.
            log->info("[cmd:delete-lap] Lap {} is already gone from the cloud; marking it here", lap_id);
        } else {
            auto deleted = co_await sync::delete_cloud_lap(service, lap_id, confirmed);
            if (!deleted) {
                log->warn("[cmd:delete-lap] Cloud delete failed for {}: {}", lap_id, sync::fmt_sync_error(deleted.error()));
                co_return std::unexpected(sync_failure_text(std::move(deleted.error())));
            }
        }
        // Passes true on both ways here, since the cloud copy is gone whether it was deleted just
        // now or earlier.
        if (auto refused = co_await mark_deleted_here(local, confirmed, MarkTarget::lap, lap_id, true)) {
            co_return std::unexpected(std::move(*refused));
        }
        log->info("[cmd:delete-lap] Done: lap={}", lap_id);
        co_return std::string(kNullReply);
    }
    if (auto refused = co_await mark_deleted_here(local, confirmed, MarkTarget::lap, lap_id, false)) {
        co_return std::unexpected(std::move(*refused));
    }
    log->info("[cmd:delete-lap] Local-only lap {} removed", lap_id);
    co_return std::string(kNullReply);
}

core::async::Task<CommandReply> delete_session(DeletionServices services, std::string session_id,
                                               std::string expected_auth_scope_revision) {
    const auto log = logger<"commands::deletion">();
    log->info("[cmd:delete-session] Requested: session={}", session_id);
    ZV_CO_TRY(auto start, co_await open_single_deletion(services, "cmd:delete-session", expected_auth_scope_revision));
    sync::SyncService& service = *services.service;
    const LocalRead local = local_read_of(services.service);
    const std::uint64_t confirmed = start.confirmed;
    const auto& account = start.account;

    std::int32_t state = 0;
    bool seen = false;
    bool unconfirmed = false;
    {
        auto db = co_await service.db.lock_async();
        auto refusal = require_session_owner(*db, session_id, account);
        if (!refusal) co_return std::unexpected(database_error_text(std::move(refusal.error())));
        if (*refusal) co_return std::unexpected(std::move(**refusal));
        auto synced = storage::session_sync_state(*db, session_id);
        if (!synced) co_return std::unexpected(fmt::format("Session not found: {}", synced.error().text()));
        state = *synced;
        auto cloud = storage::session_seen_by_cloud(*db, session_id);
        if (!cloud) co_return std::unexpected(database_error_text(std::move(cloud.error())));
        seen = *cloud;
        auto pending = storage::session_cloud_delete_unconfirmed(*db, session_id);
        if (!pending) co_return std::unexpected(database_error_text(std::move(pending.error())));
        unconfirmed = *pending;
    }

    // A tombstone alone is not enough to refuse: state 2 with an unconfirmed cloud delete goes on,
    // so the cloud can be asked again.
    if (state == 2 && !unconfirmed) co_return std::unexpected(std::string("Session is already deleted."));
    // Whether the cloud has seen the session decides the route, not its sync state; a session at
    // state 2 can therefore still reach the cloud delete.
    if (seen) {
        if (unconfirmed) {
            log->info("[cmd:delete-session] The cloud never confirmed deleting {}; sending it again", session_id);
        }
        auto inventory = co_await sync::read_deletion_inventory(service.backend);
        if (!inventory) co_return std::unexpected(sync_failure_text(std::move(inventory.error())));
        auto outcome = co_await sync::tombstone_and_delete_cloud_session(service, session_id, confirmed);
        if (!outcome) {
            log->warn("[cmd:delete-session] Cloud delete failed for {}: {}", session_id,
                      sync::fmt_sync_error(outcome.error()));
            co_return std::unexpected(sync_failure_text(std::move(outcome.error())));
        }
        // Once the cloud is done, a refused mark replaces the counts in the answer: the caller
        // gets the refusal text and not the deleted laps and blobs.
        if (auto refused = co_await mark_deleted_here(local, confirmed, MarkTarget::session, session_id, true)) {
            co_return std::unexpected(std::move(*refused));
        }
        log->info("[cmd:delete-session] Done: session={} laps={} blobs={} errors={}", session_id,
                  outcome->laps_deleted, outcome->blobs_deleted, outcome->errors.size());
        co_return delete_session_result(*outcome);
    }
    if (auto refused = co_await mark_deleted_here(local, confirmed, MarkTarget::session, session_id, false)) {
        co_return std::unexpected(std::move(*refused));
    }
    log->info("[cmd:delete-session] Local-only session {} removed", session_id);
    co_return delete_session_result(sync::DeleteSessionOutcome{});
}

core::async::Task<CommandReply> delete_sessions_bulk(DeletionServices services, std::vector<std::string> session_ids,
                                                     std::string expected_auth_scope_revision) {
    logger<"commands::deletion">()->info("[cmd:delete-bulk] Requested: {} sessions", session_ids.size());
    sync::SyncService& service = *services.service;
    ZV_CO_TRY(auto confirmed,
              sync::ensure_account_unchanged(service.backend.account_epoch.load(), expected_auth_scope_revision));
    if (!service.state->signed_in()) co_return std::unexpected(std::string(kNotSignedIn));
    auto inventory = co_await sync::read_deletion_inventory(service.backend);
    if (!inventory) co_return std::unexpected(sync_failure_text(std::move(inventory.error())));
    // The epoch was confirmed before the wait for the inventory, so it is compared again before
    // the rows are taken as this account's list.
    if (service.backend.account_epoch.load() != confirmed) {
        co_return std::unexpected(std::string(kAccountChangedBeforeDeletion));
    }

    const std::unordered_set<std::string> requested(session_ids.begin(), session_ids.end());
    std::unordered_set<std::string> listed;
    for (const core::Json& row : *inventory) listed.insert(row.at("id").get<std::string>());
    // The set drops repeats, so ids a, b, a give 2 against 3 and the selection is refused. The
    // empty case needs its own test, since 0 equals 0 and all_of is true for no elements.
    const bool accepted = !session_ids.empty() && requested.size() == session_ids.size() &&
                          std::ranges::all_of(session_ids, [&listed](const std::string& id) { return listed.contains(id); });
    if (!accepted) co_return std::unexpected(std::string(kSelectionChanged));

    const auto total = static_cast<std::uint32_t>(session_ids.size());
    core::OperationHandle operation = services.registry->create_operation(total);
    core::OperationBatchResult reply;
    reply.operation_id = operation->operation_id();
    reply.total = total;
    // Taken first: the runner's argument below moves the services away.
    const core::async::Executor executor = services.executor;
    // The reply does not wait for the run: its counts are those of a fresh result, and the outcome
    // is reported through progress events and the operation itself.
    core::async::spawn(executor, "delete_sessions_bulk",
                       run_bulk_session_deletion(std::move(services), std::move(operation), std::move(session_ids),
                                                 confirmed));
    co_return core::write_json(core::operation_batch_result_to_json(reply));
}

core::async::Task<void> run_bulk_session_deletion(DeletionServices services, core::OperationHandle operation,
                                                  std::vector<std::string> session_ids, std::uint64_t account_epoch) {
    const auto log = logger<"commands::deletion">();
    sync::SyncService& service = *services.service;
    const LocalRead local = local_read_of(services.service);
    co_await services.wait(kBulkDeletionStartDelay);
    auto guard = co_await core::acquire_sync_exclusion(services.exclusion_wait, *service.state);
    // There is no return here: the cancel flag makes the first loop pass stop before any delete,
    // and the run still sends its final event, lingers and leaves the registry.
    if (!guard) {
        operation->push_error(sync_busy_text());
        operation->add_failed();
        operation->cancel();
    }
    const auto account = core::current_account(*service.state);
    operation->set_phase(core::OperationPhase::deleting);
    send_deletion_progress(services, *operation);

    for (const std::string& session_id : session_ids) {
        // An account change becomes a cancellation, tested before each session. No failed item is
        // added for it.
        if (service.backend.account_epoch.load() != account_epoch) operation->cancel();
        if (operation->cancelled()) {
            operation->set_phase(core::OperationPhase::cancelled);
            send_deletion_progress(services, *operation);
            break;
        }
        if (auto refusal = co_await bulk_owner_refusal(service.db, account, session_id)) {
            fail_bulk_item(services, *operation, fmt::format("Delete {}: {}", session_id, *refusal));
            break;
        }
        operation->set_current_item(session_id);
        send_deletion_progress(services, *operation);

        auto outcome = co_await sync::tombstone_and_delete_cloud_session(service, session_id, account_epoch);
        if (!outcome) {
            fail_bulk_item(services, *operation,
                           fmt::format("Delete {}: {}", session_id, sync::fmt_sync_error(outcome.error())));
            continue;
        }
        // Here the cloud copy is deleted but the local row is not marked, hence the error log
        // besides the progress event.
        if (auto unmarked = co_await bulk_mark(local, account_epoch, session_id)) {
            const std::string text = fmt::format("Local mark {}: {}", session_id, *unmarked);
            log->error("{}", text);
            fail_bulk_item(services, *operation, text);
            continue;
        }
        // A session with errors in its outcome is already marked here, yet it counts as failed and
        // stops the run. With three ids and errors on the second, the run ends with 1 completed, 1
        // failed and the third untouched.
        if (outcome->errors.empty()) {
            operation->add_completed();
            send_deletion_progress(services, *operation);
            continue;
        }
        fail_bulk_item(services, *operation, fmt::format("{}", fmt::join(outcome->errors, "; ")));
    }

    // The flag decides, not the loop's end: a failure on the last session has no further pass to
    // notice it, and the phase still becomes cancelled.
    operation->set_phase(operation->cancelled() ? core::OperationPhase::cancelled : core::OperationPhase::complete);
    operation->set_current_item(std::nullopt);
    send_deletion_progress(services, *operation);
    // Released before the linger, so a sync does not have to wait out the 30 seconds.
    guard.reset();
    log->info("[cmd:delete-bulk] Operation {} ended: {} deleted, {} failed", operation->operation_id(),
              operation->completed(), operation->failed());
    co_await services.wait(std::chrono::duration_cast<std::chrono::milliseconds>(kDeletionOperationLinger));
    if (services.registry) services.registry->remove_operation(operation->operation_id());
}

}  // namespace zv::commands
